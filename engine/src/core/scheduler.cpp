#include "core/scheduler.h"

#include "core/core.h"
#include "core/simd.h"

#include <stdio.h>
#include <string.h>

kvScheduler* kvCreateScheduler(int32_t workerCount)
{
	// The thread and worker tables are fixed; a count outside them would write past their end.
	int32_t n = workerCount < 1 ? 1 : (workerCount > KV_MAX_WORKERS ? KV_MAX_WORKERS : workerCount);

	kvScheduler* scheduler = (kvScheduler*)kvAllocZeroed(sizeof(kvScheduler));
	scheduler->semaphore = kvCreateSemaphore(0);
	scheduler->exitFlag.store(0);
	scheduler->taskCount.store(0);
	scheduler->sleeperCount.store(0);

	// Threads that could not wait on anything must not start: without its semaphore the
	// scheduler is the stepping thread alone, which runs every task it finishes.
	int32_t threadLimit = scheduler->semaphore != nullptr ? n - 1 : 0;

	// The calling thread is worker 0 and needs no thread of its own. A thread the system refused
	// (reported by the thread call) leaves no gap: the scheduler runs with the threads it has.
	int32_t started = 0;
	for (int32_t i = 1; i <= threadLimit; ++i)
	{
		kvSchedulerWorker* worker = scheduler->workers + started;
		worker->scheduler = scheduler;
		worker->workerIndex = started + 1;

		char name[16];
		snprintf(name, sizeof(name), "trisk_worker_%02d", (int)i);

		kvThread* thread = kvCreateThread(kvSchedulerWorkerMain, worker, name);
		if (thread != nullptr)
		{
			scheduler->threads[started] = thread;
			started += 1;
		}
	}
	scheduler->threadCount = started;
	scheduler->workerCount = started + 1;

	return scheduler;
}

void kvDestroyScheduler(kvScheduler* scheduler)
{
	scheduler->exitFlag.store(1);

	// One wake per thread; each woken thread sees the flag and ends without draining.
	for (int32_t i = 0; i < scheduler->threadCount; ++i)
	{
		kvSignalSemaphore(scheduler->semaphore);
	}

	for (int32_t i = 0; i < scheduler->threadCount; ++i)
	{
		kvJoinThread(scheduler->threads[i]);
		scheduler->threads[i] = nullptr;
	}

	kvDestroySemaphore(scheduler->semaphore);
	scheduler->semaphore = nullptr;
	kvFree(scheduler, sizeof(kvScheduler));
}

void kvResetScheduler(kvScheduler* scheduler)
{
	scheduler->taskCount.exchange(0);
}

// Counts one sleeper out; false when none is left to count.
static bool kvTakeSleeper(kvScheduler* scheduler)
{
	int32_t count = scheduler->sleeperCount.load();
	while (count > 0)
	{
		if (scheduler->sleeperCount.compare_exchange_weak(count, count - 1))
		{
			return true;
		}
	}
	return false;
}

// Whether any slot is queued; claims nothing.
static bool kvHasQueuedTask(kvScheduler* scheduler)
{
	int32_t count = scheduler->taskCount.load();
	for (int32_t i = 0; i < count; ++i)
	{
		if (scheduler->tasks[i].state.load() == kvTaskState_queued)
		{
			return true;
		}
	}
	return false;
}

void* kvSchedulerEnqueueTask(kvTaskCallback* task, void* taskContext, void* userContext, const char* name)
{
	KV_UNUSED(name);
	kvScheduler* scheduler = (kvScheduler*)userContext;

	// Claim a slot without ever counting past the table, so no later claim can wrap into a slot
	// that is still in use.
	int32_t index = scheduler->taskCount.load();
	do
	{
		if (index >= KV_MAX_TASKS)
		{
			// The hook contract allows running the task here; a null handle says it already ran.
			task(taskContext);
			return nullptr;
		}
	} while (scheduler->taskCount.compare_exchange_weak(index, index + 1) == false);

	kvSchedulerTask* slot = scheduler->tasks + index;
	slot->task = task;
	slot->taskContext = taskContext;

	// Publishes the function and context: a scanner claims the slot only after seeing this. Both
	// this and the sleeper count below are sequentially consistent, and so are a sleeping
	// worker's count and its last scan: either that scan sees this task or this sees the worker.
	slot->state.exchange(kvTaskState_queued);

	if (scheduler->threadCount > 0 && kvTakeSleeper(scheduler))
	{
		kvSignalSemaphore(scheduler->semaphore);
	}
	return slot;
}

// Claims the first queued slot and runs it. Returns false when a whole scan claimed nothing.
static bool kvRunQueuedTask(kvScheduler* scheduler)
{
	int32_t count = scheduler->taskCount.load();
	for (int32_t i = 0; i < count; ++i)
	{
		kvSchedulerTask* slot = scheduler->tasks + i;
		int32_t expected = kvTaskState_queued;
		if (slot->state.load() == kvTaskState_queued &&
			slot->state.compare_exchange_strong(expected, kvTaskState_running))
		{
			slot->task(slot->taskContext);
			slot->state.exchange(kvTaskState_done);
			return true;
		}
	}
	return false;
}

// How long a worker keeps polling for work after its last task before it sleeps: the phases of a
// step follow each other closer than a thread wakes, and an idle world still sleeps soon.
#define KV_WORKER_SPIN_MILLISECONDS 0.1f
// Pauses between two looks at the clock.
#define KV_WORKER_SPIN_PAUSES 16

void kvSchedulerWorkerMain(void* worker)
{
	kvScheduler* scheduler = ((kvSchedulerWorker*)worker)->scheduler;
	for (;;)
	{
		// Going to sleep: count in, then look once more, so a task queued meanwhile is either
		// seen here or signals this worker.
		scheduler->sleeperCount.fetch_add(1);
		bool sleep = true;
		if (kvHasQueuedTask(scheduler) || scheduler->exitFlag.load() != 0)
		{
			// Counted out again unless an enqueue took the count already; then its signal is owed
			// to this worker and the wait below returns at once.
			sleep = kvTakeSleeper(scheduler) == false;
		}
		if (sleep)
		{
			kvWaitSemaphore(scheduler->semaphore);
		}

		// Drain everything queued, then keep polling a bounded while.
		uint64_t idleStart = kvGetTicks();
		for (;;)
		{
			if (scheduler->exitFlag.load(std::memory_order_relaxed) != 0)
			{
				return;
			}
			if (kvRunQueuedTask(scheduler))
			{
				idleStart = kvGetTicks();
				continue;
			}
			for (int32_t i = 0; i < KV_WORKER_SPIN_PAUSES; ++i)
			{
				kvSpinPause();
			}
			// Ticks are not nanoseconds everywhere (Mach time on macOS): convert.
			if (kvGetMilliseconds(idleStart) > KV_WORKER_SPIN_MILLISECONDS)
			{
				break;
			}
		}
	}
}

void kvSchedulerFinishTask(void* taskHandle, void* userContext)
{
	if (taskHandle == nullptr)
	{
		return;
	}

	kvScheduler* scheduler = (kvScheduler*)userContext;
	kvSchedulerTask* slot = (kvSchedulerTask*)taskHandle;

	// The stepping thread helps instead of sleeping while work is queued.
	while (slot->state.load() != kvTaskState_done)
	{
		if (kvRunQueuedTask(scheduler) == false)
		{
			kvYield();
		}
	}
}
