#include "core/parallel_for.h"

#include "core/core.h"
#include "world/world.h"

#define KV_PARALLEL_FOR_MAX_TASKS 32
#define KV_TASKS_PER_STEP 256
// Blocks per worker: enough for uneven blocks to balance out.
#define KV_BLOCKS_PER_WORKER 32

void kvParallelForTrampoline(void* parallelForTask)
{
	kvParallelForTask* task = (kvParallelForTask*)parallelForTask;
	kvParallelForContext* shared = task->shared;
	uint32_t workerIndex = (uint32_t)task->taskIndex;

	int32_t k = shared->nextBlock.fetch_add(1);
	while (k < shared->blockCount)
	{
		// 64-bit so that the last block's end cannot wrap near the top of the index range.
		int64_t start = (int64_t)k * shared->blockSize;
		int64_t end = start + shared->blockSize;
		if (end > shared->itemCount)
		{
			end = shared->itemCount;
		}
		shared->fcn((int32_t)start, (int32_t)end, workerIndex, shared->context);
		k = shared->nextBlock.fetch_add(1);
	}
}

void kvParallelFor(kvWorld* world, kvTaskFcn* fcn, int32_t itemCount, int32_t minRange, void* context,
				   const char* name)
{
	if (itemCount < 1)
	{
		return;
	}

	// A minimum below 1 would make empty blocks and divide by zero.
	int64_t minSize = minRange < 1 ? 1 : minRange;

	// The task records below are sized for the largest worker count a world can have.
	int64_t w = world->workerCount;
	w = w < 1 ? 1 : (w > KV_PARALLEL_FOR_MAX_TASKS ? KV_PARALLEL_FOR_MAX_TASKS : w);

	int64_t blockSize = minSize;
	int64_t maxBlockCount = KV_BLOCKS_PER_WORKER * w;
	if (maxBlockCount * minSize < itemCount)
	{
		blockSize = (itemCount + maxBlockCount - 1) / maxBlockCount;
	}
	int64_t blockCount = (itemCount + blockSize - 1) / blockSize;
	int32_t taskCount = (int32_t)(w < blockCount ? w : blockCount);

	kvParallelForContext shared;
	shared.nextBlock.store(0);
	shared.blockCount = (int32_t)blockCount;
	shared.blockSize = (int32_t)blockSize;
	shared.itemCount = itemCount;
	shared.fcn = fcn;
	shared.context = context;

	kvParallelForTask tasks[KV_PARALLEL_FOR_MAX_TASKS];
	void* handles[KV_PARALLEL_FOR_MAX_TASKS];

	for (int32_t i = 0; i < taskCount; ++i)
	{
		tasks[i].shared = &shared;
		tasks[i].taskIndex = i;

		if (world->taskCount < KV_TASKS_PER_STEP)
		{
			handles[i] = world->enqueueTaskFcn(kvParallelForTrampoline, tasks + i, world->userTaskContext, name);
			world->taskCount += 1;
		}
		else
		{
			// The step's task budget is spent: do this task's share here.
			handles[i] = nullptr;
			kvParallelForTrampoline(tasks + i);
		}
	}

	// The task records live on this stack frame, so every queued task must end before returning.
	for (int32_t i = 0; i < taskCount; ++i)
	{
		if (handles[i] != nullptr)
		{
			world->finishTaskFcn(handles[i], world->userTaskContext);
		}
	}
}
