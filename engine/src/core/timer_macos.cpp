// The macOS form of the engine's clock and threading primitives: Mach absolute time, Grand Central
// Dispatch semaphores and POSIX threads and mutexes.
#include "core/timer.h"

#include "core/core.h"
#include "core/platform_math.h"

#include <dispatch/dispatch.h>
#include <mach/mach_time.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

// Clock

// Milliseconds per Mach tick; 0 until the first measure reads the timebase. Threads that meet it
// unset at once each read the same timebase and store the same value, so no lock is needed.
static std::atomic<double> s_invFrequency{ 0.0 };

static double kvGetInvFrequency(void)
{
	double invFrequency = s_invFrequency.load(std::memory_order_acquire);
	if (invFrequency == 0.0)
	{
		mach_timebase_info_data_t timebase = { 0, 0 };
		mach_timebase_info(&timebase);
		invFrequency = kvMillisecondsPerTick(timebase.numer, timebase.denom);
		s_invFrequency.store(invFrequency, std::memory_order_release);
	}
	return invFrequency;
}

uint64_t kvGetTicks(void)
{
	return mach_absolute_time();
}

float kvGetMilliseconds(uint64_t ticks)
{
	double invFrequency = kvGetInvFrequency();
	return kvTicksToMilliseconds(invFrequency, ticks, mach_absolute_time());
}

float kvGetMillisecondsAndReset(uint64_t* ticks)
{
	double invFrequency = kvGetInvFrequency();
	uint64_t now = mach_absolute_time();
	float milliseconds = kvTicksToMilliseconds(invFrequency, *ticks, now);
	*ticks = now;
	return milliseconds;
}

// Semaphore

struct kvSemaphore
{
	dispatch_semaphore_t handle;
	int32_t initialCount;
};

kvSemaphore* kvCreateSemaphore(int32_t initialCount)
{
	kvSemaphore* semaphore = (kvSemaphore*)kvAllocZeroed(sizeof(kvSemaphore));
	// Dispatch answers null for a negative count.
	semaphore->handle = dispatch_semaphore_create((long)initialCount);
	if (semaphore->handle == nullptr)
	{
		kvLog("could not create a semaphore with count %d", (int)initialCount);
		kvFree(semaphore, sizeof(kvSemaphore));
		return nullptr;
	}
	semaphore->initialCount = initialCount;
	return semaphore;
}

void kvDestroySemaphore(kvSemaphore* semaphore)
{
	if (semaphore == nullptr)
	{
		return;
	}
	// Dispatch refuses to release a semaphore whose count is below the one it was made with.
	for (int32_t i = 0; i < semaphore->initialCount; ++i)
	{
		dispatch_semaphore_signal(semaphore->handle);
	}
	dispatch_release(semaphore->handle);
	memset(semaphore, 0, sizeof(kvSemaphore));
	kvFree(semaphore, sizeof(kvSemaphore));
}

void kvWaitSemaphore(kvSemaphore* semaphore)
{
	dispatch_semaphore_wait(semaphore->handle, DISPATCH_TIME_FOREVER);
}

void kvSignalSemaphore(kvSemaphore* semaphore)
{
	dispatch_semaphore_signal(semaphore->handle);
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
		// macOS names only the calling thread.
		pthread_setname_np(thread->name);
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
