// Revolute joint: a hinge about the z axis of frame A, with a spring, a motor and angle limits.
#pragma once

#include "joints/joint.h"

kvVec3 kvGetRevoluteJointForce(kvWorld* world, const kvJointSim* sim);
kvVec3 kvGetRevoluteJointTorque(kvWorld* world, const kvJointSim* sim);
void kvPrepareRevoluteJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartRevoluteJoint(kvJointSim* sim, kvStepContext* context);
void kvSolveRevoluteJoint(kvJointSim* sim, kvStepContext* context, bool useBias);
void kvDrawRevoluteJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
						 float drawSize);
