// Distance joint: a rod between two anchors, or a spring with length limits and a motor.
#pragma once

#include "joints/joint.h"

kvVec3 kvGetDistanceJointForce(kvWorld* world, const kvJointSim* sim);
void kvPrepareDistanceJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartDistanceJoint(kvJointSim* sim, kvStepContext* context);
void kvSolveDistanceJoint(kvJointSim* sim, kvStepContext* context, bool useBias);
void kvDrawDistanceJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB);
