// The world record. Only the task-system members exist so far: the ones parallel-for reads and
// writes. The rest of the world joins this record, in its own order, when the world lands.
#pragma once

#include "kelvo/types.h"

typedef struct kvWorld
{
	// Tasks one parallel-for may make: 1 to 32.
	int32_t workerCount;
	kvAddTaskFcn* enqueueTaskFcn;
	kvFinishTaskFcn* finishTaskFcn;
	void* userTaskContext;
	// Tasks handed to the enqueue hook in the current step; at most 256 go to the hook per step.
	int32_t taskCount;
} kvWorld;
