/*
 * Measures elapsed time with the monotonic clock, in nanoseconds, and wraps POSIX semaphores and
 * threads in zeroed heap records. A caller keeps the pointer that a create function returns and
 * ends with the matching destroy or join, which frees the record. A thread shares its record with
 * the thread that made it, so the record stays allocated until the join.
 */
#include "core/timer.h"

#include "core/core.h"
#include "core/platform_math.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// Clock

uint64_t kvGetTicks(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

float kvGetMilliseconds(uint64_t ticks)
{
	// The subtraction is unsigned, so ticks must not be later than now or the result wraps to a
	// huge value. 1500000 elapsed ticks give 1.5 ms.
	uint64_t elapsed = kvGetTicks() - ticks;
	return (float)((double)elapsed / 1000000.0);
}

float kvGetMillisecondsAndReset(uint64_t* ticks)
{
	// One clock read ends this interval and starts the next, so no time is lost between calls.
	uint64_t now = kvGetTicks();
	uint64_t elapsed = now - *ticks;
	*ticks = now;
	return (float)((double)elapsed / 1000000.0);
}

// Semaphore

struct kvSemaphore
{
	sem_t semaphore;
};

kvSemaphore* kvCreateSemaphore(int32_t initialCount)
{
	kvSemaphore* semaphore = (kvSemaphore*)kvAllocZeroed(sizeof(kvSemaphore));
	// A negative count reads as one above the system's limit, which sem_init refuses.
	if (initialCount < 0 || sem_init(&semaphore->semaphore, 0, (unsigned)initialCount) != 0)
	{
		kvLog("could not create a semaphore with count %d", (int)initialCount);
		kvFree(semaphore, sizeof(kvSemaphore));
		return nullptr;
	}
	return semaphore;
}

void kvDestroySemaphore(kvSemaphore* semaphore)
{
	if (semaphore == nullptr)
	{
		return;
	}
	// No thread may still be waiting here; POSIX leaves that undefined.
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
		// The creator may not have stored the handle yet, so the thread asks for its own.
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
		// Cut to 15 characters plus the terminator, the longest name Linux accepts.
		snprintf(thread->name, sizeof(thread->name), "%s", name);
	}

	// The record is filled first because the new thread may read it before pthread_create returns.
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
