// Wheel joint: body B rides frame A's x axis on a suspension and spins about frame B's z axis;
// with steering the axle also turns about the suspension axis.
#pragma once

#include "joints/joint.h"

kvVec3 kvGetWheelJointForce(kvWorld* world, const kvJointSim* sim);
kvVec3 kvGetWheelJointTorque(kvWorld* world, const kvJointSim* sim);
// Distance of frame B's origin from the suspension line, with how far it lies beyond an enabled limit.
float kvGetWheelJointSeparation(kvWorld* world, const kvJointSim* sim);
void kvPrepareWheelJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartWheelJoint(kvJointSim* sim, kvStepContext* context);
void kvSolveWheelJoint(kvJointSim* sim, kvStepContext* context, bool useBias);
void kvDrawWheelJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
					  float drawSize);
