// Bodies: the persistent record, the simulation record held in the body's solver set and the
// velocity record of awake bodies.
#pragma once

#include "core/array.h"

#include "kelvo/types.h"

#include <stddef.h>

typedef struct kvWorld kvWorld;

enum kvBodyFlags
{
	kvBodyFlag_lockLinearX = 0x1,
	kvBodyFlag_lockLinearY = 0x2,
	kvBodyFlag_lockLinearZ = 0x4,
	kvBodyFlag_lockAngularX = 0x8,
	kvBodyFlag_lockAngularY = 0x10,
	kvBodyFlag_lockAngularZ = 0x20,
	kvBodyFlag_isFast = 0x40,
	kvBodyFlag_isBullet = 0x80,
	kvBodyFlag_isSpeedCapped = 0x100,
	kvBodyFlag_hadTimeOfImpact = 0x200,
	kvBodyFlag_allowFastRotation = 0x400,
	kvBodyFlag_enlargeBounds = 0x800,
	kvBodyFlag_isDynamic = 0x1000,
	kvBodyFlag_enableSleep = 0x2000,
	kvBodyFlag_enableContactRecycling = 0x4000,
	kvBodyFlag_dirtyMass = 0x8000,

	kvBodyFlag_allLocks = 0x3f,
	kvBodyFlag_allAngularLocks = 0x38,
	// Results of one step: dropped whenever the flags are copied into a sim or state.
	kvBodyFlag_perStep = 0x340,
};

// Stored raw by world snapshots: the field order is part of that format.
typedef struct kvBody
{
	void* userData;
	// 0 static, 1 disabled, 2 awake, 3 and up a sleeping set; -1 while free.
	int32_t setIndex;
	// Index of the sim in that set (and of the state in the awake set); -1 while free.
	int32_t localIndex;
	// Keys are contact id * 2 + edge.
	int32_t headContactKey;
	int32_t contactCount;
	int32_t headShapeId;
	int32_t shapeCount;
	int32_t reservedListHead;
	// Keys are joint id * 2 + edge.
	int32_t headJointKey;
	int32_t jointCount;
	int32_t islandId;
	int32_t islandIndex;
	// Length units per second.
	float sleepThreshold;
	float sleepTime;
	float sleepVelocity;
	float mass;
	// About the centre of mass, body coordinates.
	kvMatrix3 rotationalInertia;
	int32_t bodyMoveIndex;
	// Own index in the body array; -1 while free.
	int32_t id;
	uint32_t flags;
	uint32_t nameId;
	kvBodyType type;
	// Raised each time a new body takes the record.
	uint16_t generation;
} kvBody;

static_assert(sizeof(kvBody) == 128, "body layout is stored raw");
static_assert(offsetof(kvBody, setIndex) == 8, "body layout");
static_assert(offsetof(kvBody, localIndex) == 12, "body layout");
static_assert(offsetof(kvBody, headContactKey) == 16, "body layout");
static_assert(offsetof(kvBody, contactCount) == 20, "body layout");
static_assert(offsetof(kvBody, headShapeId) == 24, "body layout");
static_assert(offsetof(kvBody, shapeCount) == 28, "body layout");
static_assert(offsetof(kvBody, reservedListHead) == 32, "body layout");
static_assert(offsetof(kvBody, headJointKey) == 36, "body layout");
static_assert(offsetof(kvBody, jointCount) == 40, "body layout");
static_assert(offsetof(kvBody, islandId) == 44, "body layout");
static_assert(offsetof(kvBody, islandIndex) == 48, "body layout");
static_assert(offsetof(kvBody, sleepThreshold) == 52, "body layout");
static_assert(offsetof(kvBody, sleepTime) == 56, "body layout");
static_assert(offsetof(kvBody, sleepVelocity) == 60, "body layout");
static_assert(offsetof(kvBody, mass) == 64, "body layout");
static_assert(offsetof(kvBody, rotationalInertia) == 68, "body layout");
static_assert(offsetof(kvBody, bodyMoveIndex) == 104, "body layout");
static_assert(offsetof(kvBody, id) == 108, "body layout");
static_assert(offsetof(kvBody, flags) == 112, "body layout");
static_assert(offsetof(kvBody, nameId) == 116, "body layout");
static_assert(offsetof(kvBody, type) == 120, "body layout");
static_assert(offsetof(kvBody, generation) == 124, "body layout");

typedef struct kvBodySim
{
	// Body origin.
	kvTransform transform;
	// World centre of mass.
	kvVec3 center;
	// Pose at the start of the step, for continuous collision.
	kvQuat rotation0;
	kvVec3 center0;
	kvVec3 localCenter;
	kvVec3 force;
	kvVec3 torque;
	float invMass;
	kvMatrix3 invInertiaLocal;
	kvMatrix3 invInertiaWorld;
	// Least and per-axis largest extent of the shapes about the centre of mass.
	float minExtent;
	kvVec3 maxExtent;
	float linearDamping;
	float angularDamping;
	float gravityScale;
	int32_t bodyId;
	uint32_t flags;
} kvBodySim;

static_assert(sizeof(kvBodySim) == 216, "body sim layout is stored raw");
static_assert(offsetof(kvBodySim, center) == 28, "body sim layout");
static_assert(offsetof(kvBodySim, rotation0) == 40, "body sim layout");
static_assert(offsetof(kvBodySim, center0) == 56, "body sim layout");
static_assert(offsetof(kvBodySim, localCenter) == 68, "body sim layout");
static_assert(offsetof(kvBodySim, force) == 80, "body sim layout");
static_assert(offsetof(kvBodySim, torque) == 92, "body sim layout");
static_assert(offsetof(kvBodySim, invMass) == 104, "body sim layout");
static_assert(offsetof(kvBodySim, invInertiaLocal) == 108, "body sim layout");
static_assert(offsetof(kvBodySim, invInertiaWorld) == 144, "body sim layout");
static_assert(offsetof(kvBodySim, minExtent) == 180, "body sim layout");
static_assert(offsetof(kvBodySim, maxExtent) == 184, "body sim layout");
static_assert(offsetof(kvBodySim, linearDamping) == 196, "body sim layout");
static_assert(offsetof(kvBodySim, angularDamping) == 200, "body sim layout");
static_assert(offsetof(kvBodySim, gravityScale) == 204, "body sim layout");
static_assert(offsetof(kvBodySim, bodyId) == 208, "body sim layout");
static_assert(offsetof(kvBodySim, flags) == 212, "body sim layout");

typedef struct kvBodyState
{
	kvVec3 linearVelocity;
	kvVec3 angularVelocity;
	// Accumulated over the current step.
	kvVec3 deltaPosition;
	kvQuat deltaRotation;
	uint32_t flags;
} kvBodyState;

static_assert(sizeof(kvBodyState) == 56, "body state layout is stored raw");
static_assert(offsetof(kvBodyState, angularVelocity) == 12, "body state layout");
static_assert(offsetof(kvBodyState, deltaPosition) == 24, "body state layout");
static_assert(offsetof(kvBodyState, deltaRotation) == 36, "body state layout");
static_assert(offsetof(kvBodyState, flags) == 52, "body state layout");

KV_DECLARE_ARRAY(kvBody);
KV_DECLARE_ARRAY(kvBodySim);
KV_DECLARE_ARRAY(kvBodyState);

// A state at rest: zero velocities and deltas, identity rotation delta.
static inline kvBodyState kvMakeBodyState(uint32_t bodyFlags)
{
	kvBodyState state;
	memset(&state, 0, sizeof(state));
	state.deltaRotation = kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f };
	state.flags = bodyFlags & ~(uint32_t)kvBodyFlag_perStep;
	return state;
}

kvBody* kvGetBodyFullId(kvWorld* world, int32_t index1);
kvBodyId kvMakeBodyId(kvWorld* world, int32_t bodyId);
kvBodySim* kvGetBodySim(kvWorld* world, const kvBody* body);
// Null when the body is not awake.
kvBodyState* kvGetBodyState(kvWorld* world, const kvBody* body);
kvTransform kvGetBodyTransform(kvWorld* world, int32_t bodyId);
kvTransform kvGetBodyTransformQuick(kvWorld* world, const kvBody* body);
void kvSyncBodyFlags(kvWorld* world, const kvBody* body);
bool kvIsBodyAwake(kvWorld* world, const kvBody* body);
// Wakes the body's whole sleeping set; false when the body was not asleep.
bool kvWakeBody(kvWorld* world, const kvBody* body);
bool kvWakeBodyWithLock(kvWorld* world, const kvBody* body);
void kvCreateIslandForBody(kvWorld* world, int32_t setIndex, kvBody* body);
// Swap-removes the body from its island, destroying an island left without bodies.
void kvRemoveBodyFromIsland(kvWorld* world, kvBody* body);
bool kvShouldBodiesCollide(kvWorld* world, const kvBody* bodyA, const kvBody* bodyB);
void kvUpdateBodyMassData(kvWorld* world, kvBody* body);
// Refolds the sim's extents from the shapes about the current centre of mass; the mass stays.
void kvUpdateBodyExtents(kvWorld* world, kvBody* body);

// The body behind a handle that names a live body of a live world, else null.
kvBody* kvGetLiveBody(kvWorld** worldOut, kvBodyId bodyId);
// The same for a public call that changes something: a stale id is logged under the caller's name.
kvBody* kvGetBodyToChange(kvWorld** worldOut, kvBodyId bodyId, const char* caller);

// A rotation handed in from outside: true and unchanged when unit, normalised when within rounding
// of unit length; false when zero, far from unit or not finite.
bool kvTakeRotation(kvQuat* rotation);
