// Parallel-for over the world's task hooks: an index range cut into blocks that at most one task
// per worker claims from a shared counter.
#pragma once

#include "kelvo/types.h"

#include <atomic>

typedef struct kvWorld kvWorld;

// Shared by the tasks of one call; lives on the caller's stack.
typedef struct kvParallelForContext
{
	std::atomic<int32_t> nextBlock;
	int32_t blockCount;
	int32_t blockSize;
	int32_t itemCount;
	kvTaskFcn* fcn;
	void* context;
} kvParallelForContext;

typedef struct kvParallelForTask
{
	kvParallelForContext* shared;
	int32_t taskIndex;
} kvParallelForTask;

// Runs fcn over [0, itemCount) in blocks of at least minRange items (below 1 counts as 1) and
// returns when every block has run. Worker indices passed to fcn are task indices, below the
// world's worker count. Past the world's 256 tasks of a step the blocks run on the calling thread.
void kvParallelFor(kvWorld* world, kvTaskFcn* fcn, int32_t itemCount, int32_t minRange, void* context,
				   const char* name);

// The task that kvParallelFor hands to the add-task hook.
void kvParallelForTrampoline(void* parallelForTask);
