// Parallel joint: a soft angular spring that turns frame B's z axis parallel to frame A's.
#pragma once

#include "joints/joint.h"

kvVec3 kvGetParallelJointTorque(kvWorld* world, const kvJointSim* sim);
void kvPrepareParallelJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartParallelJoint(kvJointSim* sim, kvStepContext* context);
void kvSolveParallelJoint(kvJointSim* sim, kvStepContext* context);
void kvDrawParallelJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
						 float drawSize);
