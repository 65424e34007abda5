// The built-in task scheduler: worker threads that drain a fixed table of task slots. A world
// without task hooks of its own installs it as its add-task and finish-task hooks.
#pragma once

#include "kelvo/types.h"
#include "core/timer.h"

#include <atomic>

// Workers per scheduler, the stepping thread included.
#define KV_MAX_WORKERS 32
// Task slots handed out between two resets.
#define KV_MAX_TASKS 256

typedef struct kvScheduler kvScheduler;

typedef struct kvSchedulerWorker
{
	kvScheduler* scheduler;
	int32_t workerIndex;
} kvSchedulerWorker;

enum kvTaskState
{
	kvTaskState_unused = 0,
	kvTaskState_queued = 1,
	kvTaskState_running = 2,
	kvTaskState_done = 3,
};

typedef struct kvSchedulerTask
{
	kvTaskCallback* task;
	void* taskContext;
	std::atomic<int32_t> state;
} kvSchedulerTask;

struct kvScheduler
{
	kvThread* threads[KV_MAX_WORKERS];
	kvSchedulerWorker workers[KV_MAX_WORKERS];
	// Workers including the thread that steps the world.
	int32_t workerCount;
	int32_t threadCount;
	kvSchedulerTask tasks[KV_MAX_TASKS];
	// Slots handed out since the last reset; never above KV_MAX_TASKS.
	std::atomic<int32_t> taskCount;
	kvSemaphore* semaphore;
	// Workers about to sleep or asleep that no enqueue has signalled yet: a signal goes out only
	// for one of them, so no signal is left over to wake a worker into an empty poll.
	std::atomic<int32_t> sleeperCount;
	std::atomic<int32_t> exitFlag;
};

kvScheduler* kvCreateScheduler(int32_t workerCount);
void kvDestroyScheduler(kvScheduler* scheduler);
void kvResetScheduler(kvScheduler* scheduler);

// The scheduler's add-task hook. With every slot taken it runs the task at once and returns null.
void* kvSchedulerEnqueueTask(kvTaskCallback* task, void* taskContext, void* scheduler, const char* name);
// The scheduler's finish-task hook: the caller runs queued tasks until the handle's task is done.
void kvSchedulerFinishTask(void* taskHandle, void* scheduler);

void kvSchedulerWorkerMain(void* worker);
