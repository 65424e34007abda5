// Motor joint: four force-limited rows that drive body B relative to body A.
#pragma once

#include "joints/joint.h"

kvVec3 kvGetMotorJointForce(kvWorld* world, const kvJointSim* sim);
kvVec3 kvGetMotorJointTorque(kvWorld* world, const kvJointSim* sim);
void kvPrepareMotorJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartMotorJoint(kvJointSim* sim, kvStepContext* context);
void kvSolveMotorJoint(kvJointSim* sim, kvStepContext* context);
