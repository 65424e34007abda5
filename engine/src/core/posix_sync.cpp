#include "core/timer.h"

#include "core/core.h"
#include "core/platform_math.h"

#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <time.h>

// Yield, sleep and the mutex are plain POSIX on every platform the engine is built for; only the
// clock, the semaphore and thread naming differ (timer.cpp, timer_macos.cpp).

void kvYield(void)
{
	sched_yield();
}

void kvSleep(int32_t milliseconds)
{
	kvSleepSpan span = kvSplitSleep(milliseconds);
	struct timespec ts;
	ts.tv_sec = (time_t)span.seconds;
	ts.tv_nsec = (long)span.nanoseconds;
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
