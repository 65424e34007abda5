// Spherical joint: a ball and socket with a rotational spring, a motor, a cone and twist limits.
#pragma once

#include "joints/joint.h"

kvVec3 kvGetSphericalJointForce(kvWorld* world, const kvJointSim* sim);
kvVec3 kvGetSphericalJointTorque(kvWorld* world, const kvJointSim* sim);
// The angular impulse the rows apply to body B, with the twist along zB and the cone along zA x zB
// of the bodies' current transforms.
kvVec3 kvGetSphericalJointAngularImpulse(kvWorld* world, const kvJointSim* sim);
void kvPrepareSphericalJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartSphericalJoint(kvJointSim* sim, kvStepContext* context);
void kvSolveSphericalJoint(kvJointSim* sim, kvStepContext* context, bool useBias);
void kvDrawSphericalJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
						  float drawSize);
