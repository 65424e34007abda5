// Debug drawing of one joint through the caller's callbacks.
#pragma once

#include "kelvo/types.h"

typedef struct kvWorld kvWorld;
typedef struct kvJoint kvJoint;

// The callbacks are all set (empty ones stand in for those the caller left null).
void kvDrawJoint(const kvDebugDraw* draw, kvWorld* world, const kvJoint* joint);
