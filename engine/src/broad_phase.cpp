// The broad phase: trees, proxies and the move buffer. Pair finding runs once per step.
#include "broad_phase.h"

#include "physics_world.h"

void kvCreateBroadPhase(kvBroadPhase* bp, const kvCapacities* capacities)
{
	// The floor of 16 covers zero or tiny requests: 5 becomes 16, 1000 stays 1000. Tree and move
	// bits of a type start from the same number because proxy ids index both.
	int32_t staticCapacity = kvMaxInt(capacities->staticShapeCapacity, 16);
	int32_t dynamicCapacity = kvMaxInt(capacities->dynamicShapeCapacity, 16);

	bp->trees[kvBodyType_static] = kvDynamicTree_Create(staticCapacity);
	bp->trees[kvBodyType_kinematic] = kvDynamicTree_Create(16);
	bp->trees[kvBodyType_dynamic] = kvDynamicTree_Create(dynamicCapacity);
	bp->moveSets[kvBodyType_static] = kvCreateBitSet((uint32_t)staticCapacity);
	bp->moveSets[kvBodyType_kinematic] = kvCreateBitSet(16);
	bp->moveSets[kvBodyType_dynamic] = kvCreateBitSet((uint32_t)dynamicCapacity);
	bp->moveArray = kvIntArray{};
	if (capacities->dynamicShapeCapacity > 0)
	{
		kvArrayReserve(&bp->moveArray, capacities->dynamicShapeCapacity);
	}
	// Two slots per expected contact, so 500 contacts ask for 1000.
	bp->pairSet = kvCreateSet(2 * capacities->contactCapacity);
	bp->moveResults = nullptr;
	bp->movePairs = nullptr;
	bp->movePairCapacity = 0;
	bp->movePairIndex = 0;
}

void kvDestroyBroadPhase(kvBroadPhase* bp)
{
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvDynamicTree_Destroy(bp->trees + i);
		kvDestroyBitSet(bp->moveSets + i);
	}
	kvArrayDestroy(&bp->moveArray);
	kvDestroySet(&bp->pairSet);
	// The trees, sets and array are already released, so clearing the struct leaves no dangling
	// pointers behind.
	memset((void*)bp, 0, sizeof(kvBroadPhase));
}

// Move buffer

static void kvBufferMove(kvBroadPhase* bp, int32_t proxyKey)
{
	// The move set tells at once whether a proxy is waiting; the array keeps the waiting keys in
	// order. Both must change together, or a key is queued twice or lost.
	kvBitSet* moveSet = bp->moveSets + KV_PROXY_TYPE(proxyKey);
	uint32_t proxyId = (uint32_t)KV_PROXY_ID(proxyKey);
	// Blocks hold 64 bits: proxy 130 lies in block 2, so the set needs at least 3 blocks before
	// the bit can be touched.
	uint32_t blockIndex = proxyId / 64;
	if (blockIndex >= moveSet->blockCount)
	{
		kvGrowBitSet(moveSet, blockIndex + 1);
	}
	if (kvGetBit(moveSet, proxyId))
	{
		return;
	}
	kvSetBit(moveSet, proxyId);
	kvArrayPush(&bp->moveArray, proxyKey, 8);
}

static void kvUnbufferMove(kvBroadPhase* bp, int32_t proxyKey)
{
	kvBitSet* moveSet = bp->moveSets + KV_PROXY_TYPE(proxyKey);
	uint32_t proxyId = (uint32_t)KV_PROXY_ID(proxyKey);
	// Unforced static proxies are usually not waiting, and the bit spares them the linear search
	// below.
	if (kvGetBit(moveSet, proxyId) == false)
	{
		return;
	}
	kvClearBit(moveSet, proxyId);
	for (int32_t i = 0; i < bp->moveArray.count; ++i)
	{
		// A key is in the array at most once, so the first match ends the search.
		if (bp->moveArray.data[i] == proxyKey)
		{
			kvArrayRemoveSwap(&bp->moveArray, i);
			break;
		}
	}
}

bool kvBroadPhase_IsBuffered(const kvBroadPhase* bp, int32_t proxyKey)
{
	return kvGetBit(bp->moveSets + KV_PROXY_TYPE(proxyKey), (uint32_t)KV_PROXY_ID(proxyKey));
}

// Proxies

int32_t kvBroadPhase_CreateProxy(kvBroadPhase* bp, kvAABB aabb, kvBodyType proxyType, uint64_t categoryBits,
								 int32_t shapeIndex, bool forcePairCreation)
{
	KV_ASSERT(0 <= proxyType && proxyType < kvBodyType_count);
	// The shape index rides along as the leaf's user data, where kvBroadPhase_GetShapeIndex reads
	// it back.
	int32_t proxyId = kvDynamicTree_CreateProxy(bp->trees + proxyType, aabb, categoryBits, (uint64_t)shapeIndex);
	// The key packs id and type together, so later calls can find the right tree from the key
	// alone.
	int32_t proxyKey = KV_PROXY_KEY(proxyId, proxyType);
	// A static proxy looks for pairs only when forced; moving ones find it.
	if (proxyType != kvBodyType_static || forcePairCreation)
	{
		kvBufferMove(bp, proxyKey);
	}
	return proxyKey;
}

void kvBroadPhase_DestroyProxy(kvBroadPhase* bp, int32_t proxyKey)
{
	// Must come before the leaf is destroyed: a key left in the buffer would name a dead leaf, or
	// another shape once the id is reused.
	kvUnbufferMove(bp, proxyKey);
	kvDynamicTree_DestroyProxy(bp->trees + KV_PROXY_TYPE(proxyKey), KV_PROXY_ID(proxyKey));
}

void kvBroadPhase_MoveProxy(kvBroadPhase* bp, int32_t proxyKey, kvAABB aabb)
{
	kvDynamicTree_MoveProxy(bp->trees + KV_PROXY_TYPE(proxyKey), KV_PROXY_ID(proxyKey), aabb);
	// Static proxies are buffered here too, unlike at creation, since a new place can bring new
	// pairs.
	kvBufferMove(bp, proxyKey);
}

void kvBroadPhase_EnlargeProxy(kvBroadPhase* bp, int32_t proxyKey, kvAABB aabb)
{
	KV_ASSERT(proxyKey != -1);
	kvDynamicTree_EnlargeProxy(bp->trees + KV_PROXY_TYPE(proxyKey), KV_PROXY_ID(proxyKey), aabb);
	kvBufferMove(bp, proxyKey);
}

bool kvBroadPhase_TestOverlap(const kvBroadPhase* bp, int32_t proxyKeyA, int32_t proxyKeyB)
{
	// The keys may belong to different trees. The boxes compared are those stored in the leaves,
	// so an overlap here does not prove that the shapes touch.
	const kvTreeNode* nodeA = bp->trees[KV_PROXY_TYPE(proxyKeyA)].nodes + KV_PROXY_ID(proxyKeyA);
	const kvTreeNode* nodeB = bp->trees[KV_PROXY_TYPE(proxyKeyB)].nodes + KV_PROXY_ID(proxyKeyB);
	return kvAABB_Overlaps(nodeA->aabb, nodeB->aabb);
}

int32_t kvBroadPhase_GetShapeIndex(const kvBroadPhase* bp, int32_t proxyKey)
{
	const kvTreeNode* node = bp->trees[KV_PROXY_TYPE(proxyKey)].nodes + KV_PROXY_ID(proxyKey);
	return (int32_t)node->userData;
}

void kvValidateBroadPhase(const kvBroadPhase* bp)
{
	kvDynamicTree_Validate(bp->trees + kvBodyType_dynamic);
	kvDynamicTree_Validate(bp->trees + kvBodyType_kinematic);
}

void kvValidateNoEnlarged(const kvBroadPhase* bp)
{
	KV_UNUSED(bp);
}
