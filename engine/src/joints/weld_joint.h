// Weld joint: frame B held onto frame A by three linear and three angular rows.
#pragma once

#include "joints/joint.h"

kvVec3 kvGetWeldJointForce(kvWorld* world, const kvJointSim* sim);
kvVec3 kvGetWeldJointTorque(kvWorld* world, const kvJointSim* sim);
void kvPrepareWeldJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartWeldJoint(kvJointSim* sim, kvStepContext* context);
void kvSolveWeldJoint(kvJointSim* sim, kvStepContext* context, bool useBias);
void kvDrawWeldJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
					 float drawSize);
