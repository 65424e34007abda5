// Runs the solver on a world the way the step does, for tests that come before the full step.
#pragma once

#include "world/physics_world.h"
#include "core/scheduler.h"
#include "solver/solver.h"

#include <memory>

namespace kvtest
{

inline void SolveStep(kvWorld* world, float dt, int32_t subSteps, int32_t usedTasks = 0)
{
	std::unique_ptr<kvStepContext> context(new kvStepContext());
	world->locked = true;
	world->bodyMoveEvents.count = 0;
	world->contactHitEvents.count = 0;
	world->jointEvents.count = 0;
	world->pendingTaskCount = 0;
	world->taskCount = usedTasks;
	if (world->scheduler != nullptr)
	{
		kvResetScheduler(world->scheduler);
	}
	kvPrepareStepContext(world, context.get(), dt, subSteps);
	kvSolve(world, context.get());
	kvGrowStack(&world->stack);
	world->locked = false;
}

} // namespace kvtest
