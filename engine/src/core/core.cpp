#include "core/core.h"

#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

float kv_lengthUnitsPerMeter = 1.0f;
float kv_stallThreshold = KV_FLT_MAX;
kvLogFcn* kvLogHandler = kvDefaultLogFcn;
kvAssertFcn* kvAssertHandler = kvDefaultAssertFcn;

static kvAllocFcn* kv_allocFcn = nullptr;
static kvFreeFcn* kv_freeFcn = nullptr;
static std::atomic<int32_t> kv_byteCount{ 0 };

// Sizes from 2^31 - 16 up wrap in the 32-bit rounding.
static const size_t kvMaxAllocSize = (size_t)KV_MAX_ALLOC_SIZE;

void kvSetAllocator(kvAllocFcn* allocFcn, kvFreeFcn* freeFcn)
{
	kv_allocFcn = allocFcn;
	kv_freeFcn = freeFcn;
}

// The step walks contacts, manifolds and constraint records of many megabytes at random; with
// 4 kB pages nearly every access misses the address cache, so the whole 2 MB pages inside a
// large block are offered to the kernel as huge pages. A fresh block's contents are undefined,
// so its pages are also dropped: memory the C library hands out again would otherwise keep the
// small pages it was first touched with. The block itself stays as allocated.
static void kvAdviseHugePages(void* memory, size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
	const uintptr_t page = (uintptr_t)1 << 21;
	if (size >= 2 * page)
	{
		uintptr_t first = ((uintptr_t)memory + page - 1) & ~(page - 1);
		uintptr_t last = ((uintptr_t)memory + size) & ~(page - 1);
		if (last > first)
		{
			if (madvise((void*)first, last - first, MADV_HUGEPAGE) == 0)
			{
				madvise((void*)first, last - first, MADV_DONTNEED);
			}
		}
	}
#else
	(void)memory;
	(void)size;
#endif
}

static void* kvAllocRounded(size_t size)
{
	uint32_t rounded = (((uint32_t)size - 1u) | 15u) + 1u;
	void* memory = nullptr;
	if (kv_allocFcn != nullptr)
	{
		memory = kv_allocFcn((int32_t)rounded, 16);
	}
	else
	{
		memory = aligned_alloc(16, rounded);
		if (memory != nullptr)
		{
			kvAdviseHugePages(memory, rounded);
		}
	}
	if (memory == nullptr)
	{
		// The engine never tests an allocation result; stopping here beats a later write through null.
		kvLog("out of memory allocating %u bytes", rounded);
		abort();
	}
	return memory;
}

void kvOutOfMemory(int64_t count, int64_t elementSize)
{
	kvLog("out of memory: %lld elements of %lld bytes do not fit one allocation", (long long)count,
	      (long long)elementSize);
	abort();
}

void* kvAlloc(size_t size)
{
	if (size == 0)
	{
		return nullptr;
	}
	if (size > kvMaxAllocSize)
	{
		kvLog("refused allocation of %zu bytes", size);
		return nullptr;
	}
	kv_byteCount.fetch_add((int32_t)(uint32_t)size, std::memory_order_relaxed);
	return kvAllocRounded(size);
}

void* kvAllocZeroed(size_t size)
{
	void* memory = kvAlloc(size);
	if (memory != nullptr)
	{
		memset(memory, 0, size);
	}
	return memory;
}

static void kvReleaseBlock(void* memory)
{
	if (kv_freeFcn != nullptr)
	{
		kv_freeFcn(memory);
	}
	else
	{
		free(memory);
	}
}

void kvFree(void* memory, int32_t size)
{
	if (memory == nullptr)
	{
		return;
	}
	kvReleaseBlock(memory);
	kv_byteCount.fetch_sub(size, std::memory_order_relaxed);
}

void* kvGrowAlloc(void* oldMemory, int32_t oldSize, int32_t newSize)
{
	void* memory = newSize > 0 ? kvAlloc((size_t)newSize) : nullptr;
	if (oldSize > 0)
	{
		if (memory != nullptr && oldMemory != nullptr)
		{
			memcpy(memory, oldMemory, (size_t)(oldSize < newSize ? oldSize : newSize));
		}
		if (oldMemory != nullptr)
		{
			kvReleaseBlock(oldMemory);
			kv_byteCount.fetch_sub(oldSize, std::memory_order_relaxed);
		}
	}
	return memory;
}

int32_t kvGetByteCount(void)
{
	return kv_byteCount.load(std::memory_order_relaxed);
}

void kvSetLogFcn(kvLogFcn* fcn)
{
	// Null gives the default printer back: the next log line must have somewhere to go.
	kvLogHandler = fcn != nullptr ? fcn : kvDefaultLogFcn;
}

void kvLog(const char* format, ...)
{
	char buffer[512];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof(buffer), format, args);
	va_end(args);
	kvLogHandler(buffer);
}

void kvSetAssertFcn(kvAssertFcn* fcn)
{
	kvAssertHandler = fcn != nullptr ? fcn : kvDefaultAssertFcn;
}

void kvDefaultLogFcn(const char* message)
{
	printf("Kelvo: %s\n", message);
}

int kvDefaultAssertFcn(const char* condition, const char* fileName, int32_t lineNumber)
{
	printf("KELVO ASSERTION: %s, %s, line %d\n", condition, fileName, (int)lineNumber);
	return 1;
}

void kvSetLengthUnitsPerMeter(float lengthUnits)
{
	// Every tolerance is a multiple of the scale: zero, negative or non-finite would poison them all.
	if (!(lengthUnits > 0.0f && lengthUnits <= KV_FLT_MAX))
	{
		kvLog("kvSetLengthUnitsPerMeter: lengthUnits is not positive and finite");
		return;
	}
	kv_lengthUnitsPerMeter = lengthUnits;
}

float kvGetLengthUnitsPerMeter(void)
{
	return kv_lengthUnitsPerMeter;
}

void kvSetStallThreshold(float seconds)
{
	// Infinity is allowed: it means never report a stall.
	if (!(seconds >= 0.0f))
	{
		kvLog("kvSetStallThreshold: seconds is negative or not a number");
		return;
	}
	kv_stallThreshold = seconds;
}

float kvGetStallThreshold(void)
{
	return kv_stallThreshold;
}

kvVersion kvGetVersion(void)
{
	return kvVersion{ 0, 1, 0 };
}

bool kvIsDoublePrecision(void)
{
	return false;
}

char* kvStrCpy(char* destination, int32_t capacity, const char* source)
{
	if (capacity <= 0)
	{
		return destination;
	}
	if (source == nullptr)
	{
		memset(destination, 0, (size_t)capacity);
		return destination;
	}
	strncpy(destination, source, (size_t)(capacity - 1));
	destination[capacity - 1] = 0;
	return destination;
}
