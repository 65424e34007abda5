// Prismatic joint: body B slides against body A along frame A's x axis; the two perpendicular
// directions and the relative rotation are held.
#pragma once

#include "joints/joint.h"

kvVec3 kvGetPrismaticJointForce(kvWorld* world, const kvJointSim* sim);
kvVec3 kvGetPrismaticJointTorque(kvWorld* world, const kvJointSim* sim);
// Distance of frame B's origin from the slide line, with how far it lies beyond an enabled limit.
float kvGetPrismaticJointSeparation(kvWorld* world, const kvJointSim* sim);
void kvPreparePrismaticJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartPrismaticJoint(kvJointSim* sim, kvStepContext* context);
void kvSolvePrismaticJoint(kvJointSim* sim, kvStepContext* context, bool useBias);
void kvDrawPrismaticJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
						  float drawSize);
