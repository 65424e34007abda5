// Stored contact manifolds: the records the contact update writes, the solver reads and the world
// snapshot copies raw.
#pragma once

#include "math_functions.h"

#include <stddef.h>
#include <stdint.h>

#define KV_MAX_MANIFOLD_POINTS 4

typedef struct kvManifoldPoint
{
	// Contact point relative to each body's centre of mass, world orientation.
	kvVec3 anchorA;
	kvVec3 anchorB;
	// Along the normal; negative means overlap.
	float separation;
	// Zero when the manifold is allocated; keeps its place in the raw record.
	float reserved;
	// Carried over from the previous step when the id matches.
	float normalImpulse;
	float totalNormalImpulse;
	float normalVelocity;
	// Feature pair of the collision routine with its four bytes reversed.
	uint32_t id;
	// -1 for convex pairs.
	int32_t triangleIndex;
	// 1 when the id matched a point of the previous step.
	uint8_t persisted;
} kvManifoldPoint;

static_assert(sizeof(kvManifoldPoint) == 56);
static_assert(offsetof(kvManifoldPoint, anchorB) == 12);
static_assert(offsetof(kvManifoldPoint, separation) == 24);
static_assert(offsetof(kvManifoldPoint, reserved) == 28);
static_assert(offsetof(kvManifoldPoint, normalImpulse) == 32);
static_assert(offsetof(kvManifoldPoint, totalNormalImpulse) == 36);
static_assert(offsetof(kvManifoldPoint, normalVelocity) == 40);
static_assert(offsetof(kvManifoldPoint, id) == 44);
static_assert(offsetof(kvManifoldPoint, triangleIndex) == 48);
static_assert(offsetof(kvManifoldPoint, persisted) == 52);

typedef struct kvManifold
{
	// The first pointCount are valid.
	kvManifoldPoint points[KV_MAX_MANIFOLD_POINTS];
	// Unit, world orientation, from shape A towards shape B.
	kvVec3 normal;
	// Solver warm-start values, zero when created; collision code never touches them.
	float twistImpulse;
	kvVec3 frictionImpulse;
	kvVec3 rollingImpulse;
	int32_t pointCount;
} kvManifold;

static_assert(sizeof(kvManifold) == 268);
static_assert(offsetof(kvManifold, normal) == 224);
static_assert(offsetof(kvManifold, twistImpulse) == 236);
static_assert(offsetof(kvManifold, frictionImpulse) == 240);
static_assert(offsetof(kvManifold, rollingImpulse) == 252);
static_assert(offsetof(kvManifold, pointCount) == 264);
