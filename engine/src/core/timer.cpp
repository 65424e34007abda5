#include "core/timer.h"

#include "core/core.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "kvHash reads words in the machine's order");

// Clock

uint64_t kvGetTicks(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

float kvGetMilliseconds(uint64_t ticks)
{
	uint64_t elapsed = kvGetTicks() - ticks;
	return (float)((double)elapsed / 1000000.0);
}

float kvGetMillisecondsAndReset(uint64_t* ticks)
{
	uint64_t now = kvGetTicks();
	uint64_t elapsed = now - *ticks;
	*ticks = now;
	return (float)((double)elapsed / 1000000.0);
}

void kvYield(void)
{
	sched_yield();
}

void kvSleep(int32_t milliseconds)
{
	struct timespec ts;
	ts.tv_sec = milliseconds / 1000;
	ts.tv_nsec = (long)(milliseconds % 1000) * 1000000l;
	nanosleep(&ts, nullptr);
}

// Mutex

struct kvMutex
{
	pthread_mutex_t mutex;
};

kvMutex* kvCreateMutex(void)
{
	kvMutex* mutex = (kvMutex*)kvAllocZeroed(sizeof(kvMutex));
	pthread_mutex_init(&mutex->mutex, nullptr);
	return mutex;
}

void kvDestroyMutex(kvMutex* mutex)
{
	pthread_mutex_destroy(&mutex->mutex);
	memset(mutex, 0, sizeof(kvMutex));
	kvFree(mutex, sizeof(kvMutex));
}

void kvLockMutex(kvMutex* mutex)
{
	pthread_mutex_lock(&mutex->mutex);
}

void kvUnlockMutex(kvMutex* mutex)
{
	pthread_mutex_unlock(&mutex->mutex);
}

// Semaphore

struct kvSemaphore
{
	sem_t semaphore;
};

kvSemaphore* kvCreateSemaphore(int32_t initialCount)
{
	kvSemaphore* semaphore = (kvSemaphore*)kvAllocZeroed(sizeof(kvSemaphore));
	sem_init(&semaphore->semaphore, 0, (unsigned)initialCount);
	return semaphore;
}

void kvDestroySemaphore(kvSemaphore* semaphore)
{
	sem_destroy(&semaphore->semaphore);
	memset(semaphore, 0, sizeof(kvSemaphore));
	kvFree(semaphore, sizeof(kvSemaphore));
}

void kvWaitSemaphore(kvSemaphore* semaphore)
{
	// A signal arriving during the wait interrupts it without taking the count; wait again.
	while (sem_wait(&semaphore->semaphore) != 0)
	{
	}
}

void kvSignalSemaphore(kvSemaphore* semaphore)
{
	sem_post(&semaphore->semaphore);
}

// Thread

struct kvThread
{
	pthread_t handle;
	kvThreadFcn* fcn;
	void* context;
	char name[16];
};

static void* kvThreadStart(void* argument)
{
	kvThread* thread = (kvThread*)argument;
	if (thread->name[0] != 0)
	{
		char name[16];
		snprintf(name, sizeof(name), "%s", thread->name);
		pthread_setname_np(pthread_self(), name);
	}
	thread->fcn(thread->context);
	return nullptr;
}

kvThread* kvCreateThread(kvThreadFcn* fcn, void* context, const char* name)
{
	kvThread* thread = (kvThread*)kvAllocZeroed(sizeof(kvThread));
	thread->fcn = fcn;
	thread->context = context;
	if (name != nullptr)
	{
		snprintf(thread->name, sizeof(thread->name), "%s", name);
	}

	int error = pthread_create(&thread->handle, nullptr, kvThreadStart, thread);
	if (error != 0)
	{
		// A handle that was never started must not be joined; the caller gets null instead.
		kvLog("could not start thread \"%s\" (error %d)", thread->name, error);
		memset(thread, 0, sizeof(kvThread));
		kvFree(thread, sizeof(kvThread));
		return nullptr;
	}
	return thread;
}

void kvJoinThread(kvThread* thread)
{
	if (thread == nullptr)
	{
		return;
	}
	pthread_join(thread->handle, nullptr);
	memset(thread, 0, sizeof(kvThread));
	kvFree(thread, sizeof(kvThread));
}

// Hashes

uint32_t kvHash32(const uint8_t* bytes, size_t length)
{
	if (length == 0)
	{
		return 0xab3e7c0bu;
	}

	// FNV-1a over the bytes.
	uint32_t h = 0x811c9dc5u;
	for (size_t i = 0; i < length; ++i)
	{
		h ^= bytes[i];
		h *= 16777619u;
	}

	// Finaliser so that texts differing in one late byte spread over all bits.
	h ^= h >> 16;
	h *= 0x85ebca6bu;
	h ^= h >> 13;
	h *= 0xc2b2ae35u;
	h ^= h >> 16;
	return h;
}

uint32_t kvHash(uint32_t seed, const uint8_t* bytes, int32_t length)
{
	uint32_t h = seed;
	int32_t i = 0;
	for (; length - i >= 8; i += 8)
	{
		uint64_t word;
		memcpy(&word, bytes + i, sizeof(word));
		h = h * 33u + (uint32_t)word;
		h = h * 33u + (uint32_t)(word >> 32);
	}
	for (; i < length; ++i)
	{
		h = h * 33u + bytes[i];
	}
	return h;
}
