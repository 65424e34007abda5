// Joint records: the persistent joint and its simulation record. The joint types fill the
// per-type block of the sim.
#pragma once

#include "core/array.h"

#include "kelvo/types.h"

#include <stddef.h>

typedef struct kvWorld kvWorld;

typedef enum kvJointType
{
	kv_parallelJoint = 0,
	kv_distanceJoint = 1,
	kv_filterJoint = 2,
	kv_motorJoint = 3,
	kv_prismaticJoint = 4,
	kv_revoluteJoint = 5,
	kv_sphericalJoint = 6,
	kv_weldJoint = 7,
	kv_wheelJoint = 8,
} kvJointType;

typedef struct kvSoftness
{
	float biasRate;
	float massScale;
	float impulseScale;
} kvSoftness;

// Links the joint into one body's joint list; keys are joint id * 2 + edge.
typedef struct kvJointEdge
{
	int32_t bodyId;
	int32_t prevKey;
	int32_t nextKey;
} kvJointEdge;

// Stored raw by world snapshots.
typedef struct kvJoint
{
	void* userData;
	// -1 while free.
	int32_t setIndex;
	int32_t colorIndex;
	// Index of the sim in its set or colour.
	int32_t localIndex;
	kvJointEdge edges[2];
	// Own index; -1 while free.
	int32_t jointId;
	int32_t islandId;
	int32_t islandIndex;
	float drawScale;
	kvJointType type;
	uint16_t generation;
	bool collideConnected;
} kvJoint;

static_assert(sizeof(kvJoint) == 72, "joint layout is stored raw");
static_assert(offsetof(kvJoint, setIndex) == 8, "joint layout");
static_assert(offsetof(kvJoint, edges) == 20, "joint layout");
static_assert(offsetof(kvJoint, jointId) == 44, "joint layout");
static_assert(offsetof(kvJoint, islandId) == 48, "joint layout");
static_assert(offsetof(kvJoint, drawScale) == 56, "joint layout");
static_assert(offsetof(kvJoint, type) == 60, "joint layout");
static_assert(offsetof(kvJoint, generation) == 64, "joint layout");
static_assert(offsetof(kvJoint, collideConnected) == 66, "joint layout");

#define KV_JOINT_TYPE_DATA_SIZE 260

// Stored raw by world snapshots. The first field is the joint id, so a moved sim finds its joint.
typedef struct kvJointSim
{
	int32_t jointId;
	int32_t bodyIdA;
	int32_t bodyIdB;
	kvJointType type;
	kvTransform localFrameA;
	kvTransform localFrameB;
	float invMassA;
	float invMassB;
	kvMatrix3 invIA;
	kvMatrix3 invIB;
	float constraintHertz;
	float constraintDampingRatio;
	kvSoftness constraintSoftness;
	float forceThreshold;
	float torqueThreshold;
	bool fixedRotation;
	// Parameters and solver state of the joint's type.
	float typeData[KV_JOINT_TYPE_DATA_SIZE / 4];
} kvJointSim;

static_assert(sizeof(kvJointSim) == 444, "joint sim layout is stored raw");
static_assert(offsetof(kvJointSim, localFrameA) == 16, "joint sim layout");
static_assert(offsetof(kvJointSim, localFrameB) == 44, "joint sim layout");
static_assert(offsetof(kvJointSim, invMassA) == 72, "joint sim layout");
static_assert(offsetof(kvJointSim, invIA) == 80, "joint sim layout");
static_assert(offsetof(kvJointSim, invIB) == 116, "joint sim layout");
static_assert(offsetof(kvJointSim, constraintHertz) == 152, "joint sim layout");
static_assert(offsetof(kvJointSim, constraintSoftness) == 160, "joint sim layout");
static_assert(offsetof(kvJointSim, forceThreshold) == 172, "joint sim layout");
static_assert(offsetof(kvJointSim, fixedRotation) == 180, "joint sim layout");
static_assert(offsetof(kvJointSim, typeData) == 184, "joint sim layout");

KV_DECLARE_ARRAY(kvJoint);
KV_DECLARE_ARRAY(kvJointSim);

// Jointsims grow 0 -> 16 -> doubling.
#define KV_JOINT_SIM_CAPACITY 16

// The sim of a live joint, in its graph colour or its set.
kvJointSim* kvGetJointSim(kvWorld* world, kvJoint* joint);
// Unlinks and frees a joint; optionally wakes both bodies.
void kvDestroyJointInternal(kvWorld* world, kvJoint* joint, bool wakeBodies);
