// The world record. It holds the task-system members that parallel-for reads and writes; the
// world's other members belong in this same record.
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
