// Internal helpers of the engine's core: assertion macros and the engine's array growth rule.
#pragma once

#include "kelvo/base.h"

#include <string.h>

#if !defined(NDEBUG) || defined(KV_ENABLE_ASSERT)
#define KV_ASSERT(condition) \
	do { \
		if (!(condition) && kvAssertHandler(#condition, __FILE__, (int32_t)__LINE__)) \
			__builtin_trap(); \
	} while (0)
#else
#define KV_ASSERT(condition) ((void)0)
#endif

#define KV_UNUSED(...) (void)sizeof((__VA_ARGS__, 0))
#define KV_ARRAY_COUNT(a) ((int32_t)(sizeof(a) / sizeof((a)[0])))

// Hints the cache lines of [p, p + byteCount) for reading soon. Random-access passes over
// contacts, shapes and bodies are bound by memory latency, so they fetch a few records ahead.
// Always inlined: a call to a function that only prefetches counts as free of effects and is dropped.
__attribute__((always_inline)) static inline void kvPrefetch(const void* p, int32_t byteCount)
{
	const char* c = (const char*)p;
	for (int32_t offset = 0; offset < byteCount; offset += 64)
	{
		__builtin_prefetch(c + offset);
	}
	__builtin_prefetch(c + byteCount - 1);
}

// The same for lines about to be written. A line another core wrote last arrives shared from a
// read prefetch, and the write then waits a second time to take it over; asked for as a write it
// arrives owned. x86-64 has the write hint as prefetchw (a no-op where the processor lacks it),
// which the compiler emits only for targets that name it, so it is written out here.
__attribute__((always_inline)) static inline void kvPrefetchForWrite(const void* p, int32_t byteCount)
{
	const char* c = (const char*)p;
	for (int32_t offset = 0; offset < byteCount; offset += 64)
	{
#if defined(__x86_64__) || defined(__i386__)
		__asm__ volatile("prefetchw %0" : : "m"(c[offset]));
#else
		__builtin_prefetch(c + offset, 1);
#endif
	}
#if defined(__x86_64__) || defined(__i386__)
	__asm__ volatile("prefetchw %0" : : "m"(c[byteCount - 1]));
#else
	__builtin_prefetch(c + byteCount - 1, 1);
#endif
}

// Growable engine arrays go 0 -> 8 -> doubling.
static inline int32_t kvNextCapacity(int32_t capacity)
{
	return capacity < 8 ? 8 : 2 * capacity;
}

// The largest block kvAlloc hands out; every byte size is computed in 64 bits against it.
#define KV_MAX_ALLOC_SIZE 0x7FFFFFEFll

// Bytes of count elements of elementSize, or -1 when negative or larger than one allocation.
static inline int32_t kvCheckedSize(int64_t count, int64_t elementSize)
{
	if (count < 0 || elementSize < 0 || (elementSize > 0 && count > KV_MAX_ALLOC_SIZE / elementSize))
	{
		return -1;
	}
	return (int32_t)(count * elementSize);
}

// Growth that no allocation can hold is treated like the allocator running dry: logged, then fatal.
// Inputs from outside are checked against kvCheckedSize before they reach a growth.
[[noreturn]] void kvOutOfMemory(int64_t count, int64_t elementSize);

// Consistency checks: on the first broken invariant, one log line naming it and false. The checks
// never change what they read; the validation hooks assert on them in debug builds.
#define KV_CHECK(condition, ...) \
	do { \
		if (!(condition)) \
		{ \
			kvLog(__VA_ARGS__); \
			return false; \
		} \
	} while (0)
