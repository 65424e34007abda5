// Solver sets: 0 static, 1 disabled, 2 awake, 3 and up one per group of sleeping islands. Every
// body, contact, joint and island lies in exactly one.
#pragma once

#include "core/array.h"
#include "world/body.h"
#include "joints/joint.h"

typedef struct kvWorld kvWorld;

enum kvSetType
{
	kv_staticSet = 0,
	kv_disabledSet = 1,
	kv_awakeSet = 2,
	kv_firstSleepingSet = 3,
};

// Snapshots store a set as its setIndex followed by its arrays in this order.
typedef struct kvSolverSet
{
	kvBodySimArray bodySims;
	// Awake set only: one per body sim, at the same index.
	kvBodyStateArray bodyStates;
	// Empty in the awake set, whose joints live in the graph colours.
	kvJointSimArray jointSims;
	// Awake set: non-touching contacts; disabled set: parked non-touching contacts; sleeping set:
	// the touching contacts of its islands.
	kvIntArray contactIds;
	kvIntArray islandIds;
	// Own id; -1 while the record is free.
	int32_t setIndex;
} kvSolverSet;

KV_DECLARE_ARRAY(kvSolverSet);

// Initial capacities of a set's arrays.
#define KV_SET_BODY_CAPACITY 16
#define KV_SET_CONTACT_CAPACITY 8

void kvDestroySolverSet(kvWorld* world, int32_t setIndex);
void kvWakeSolverSet(kvWorld* world, int32_t setIndex);
void kvTrySleepIsland(kvWorld* world, int32_t islandId);
void kvMergeSolverSets(kvWorld* world, int32_t setId1, int32_t setId2);
void kvTransferBody(kvWorld* world, kvSolverSet* targetSet, kvSolverSet* sourceSet, kvBody* body);
void kvTransferJoint(kvWorld* world, kvSolverSet* targetSet, kvSolverSet* sourceSet, kvJoint* joint);
