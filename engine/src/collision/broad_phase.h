// The broad phase: one dynamic tree per body type, the buffer of proxies that moved since the last
// pair update, and the set of shape pairs that already have a contact.
#pragma once

#include "core/array.h"
#include "core/bitset.h"
#include "core/table.h"

#include "kelvo/dynamic_tree.h"
#include "kelvo/types.h"

typedef struct kvMovePair kvMovePair;
typedef struct kvWorld kvWorld;

// proxyKey = proxyId << 2 | body type.
#define KV_PROXY_TYPE(KEY) ((kvBodyType)((KEY) & 3))
#define KV_PROXY_ID(KEY) ((KEY) >> 2)
#define KV_PROXY_KEY(ID, TYPE) (((ID) << 2) | (TYPE))

// Unique per shape pair and child: shape indices stay below 0x400000, child indices below 0x100000.
static inline uint64_t kvPairKey(int32_t shapeIndexA, int32_t shapeIndexB, int32_t childIndex)
{
	uint64_t a = (uint64_t)(uint32_t)shapeIndexA;
	uint64_t b = (uint64_t)(uint32_t)shapeIndexB;
	uint64_t lower = a < b ? a : b;
	uint64_t upper = a < b ? b : a;
	return lower << 42 | (upper & 0x3FFFFF) << 20 | ((uint64_t)(uint32_t)childIndex & 0xFFFFF);
}

typedef struct kvBroadPhase
{
	kvDynamicTree trees[kvBodyType_count];
	// Bit proxyId is set while the proxy's key is in moveArray.
	kvBitSet moveSets[kvBodyType_count];
	kvIntArray moveArray;
	// Only during a pair update.
	kvMovePair** moveResults;
	kvMovePair* movePairs;
	int32_t movePairCapacity;
	// One flag per buffered proxy: its slots ran out, so it is queried again serially.
	uint8_t* moveOverflow;
	// Next unclaimed slot; claimed through std::atomic_ref while pair finding runs.
	int32_t movePairIndex;
	kvHashSet pairSet;
} kvBroadPhase;

void kvCreateBroadPhase(kvBroadPhase* bp, const kvCapacities* capacities);
void kvDestroyBroadPhase(kvBroadPhase* bp);
int32_t kvBroadPhase_CreateProxy(kvBroadPhase* bp, kvAABB aabb, kvBodyType proxyType, uint64_t categoryBits,
								 int32_t shapeIndex, bool forcePairCreation);
void kvBroadPhase_DestroyProxy(kvBroadPhase* bp, int32_t proxyKey);
// Puts the proxy in the move buffer, once, so the next pair update looks for its pairs again.
void kvBufferMove(kvBroadPhase* bp, int32_t proxyKey);
void kvBroadPhase_MoveProxy(kvBroadPhase* bp, int32_t proxyKey, kvAABB aabb);
void kvBroadPhase_EnlargeProxy(kvBroadPhase* bp, int32_t proxyKey, kvAABB aabb);
bool kvBroadPhase_TestOverlap(const kvBroadPhase* bp, int32_t proxyKeyA, int32_t proxyKeyB);
int32_t kvBroadPhase_GetShapeIndex(const kvBroadPhase* bp, int32_t proxyKey);
// True while the proxy's key waits in the move buffer.
bool kvBroadPhase_IsBuffered(const kvBroadPhase* bp, int32_t proxyKey);
// Finds the new pairs of every buffered proxy on the workers, creates their contacts in buffer
// order and starts the tree rebuild.
void kvUpdateBroadPhasePairs(kvWorld* world);
// The three trees are whole and the move buffer agrees with the move bits; false and one log line
// naming the first broken invariant otherwise.
bool kvCheckBroadPhase(const kvBroadPhase* bp);
// No tree node is marked enlarged, as after the trees were rebuilt.
bool kvCheckNoEnlarged(const kvBroadPhase* bp);
// Debug builds assert the checks above; release builds do nothing.
void kvValidateBroadPhase(const kvBroadPhase* bp);
void kvValidateNoEnlarged(const kvBroadPhase* bp);
