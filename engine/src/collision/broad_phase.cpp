// The broad phase: trees, proxies and the move buffer. Pair finding runs once per step.
#include "collision/broad_phase.h"

#include "core/parallel_for.h"
#include "geometry/dynamic_tree.h"
#include "kelvo/compound.h"
#include "world/physics_world.h"

#include <atomic>

// Two pair-set slots per expected contact keep the set at most half full. The product is taken in
// 64 bits; a reservation no allocation can hold falls back to the smallest set, which grows by
// itself as pairs come.
static int32_t kvPairSetReservation(int32_t contactCapacity)
{
	int64_t slots = 2 * (int64_t)kvMaxInt(contactCapacity, 0);
	int64_t rounded = 16;
	while (rounded < slots)
	{
		rounded *= 2;
	}
	if (kvCheckedSize(rounded, (int64_t)sizeof(kvSetItem)) < 0)
	{
		kvLog("contact capacity %d needs a pair set larger than one allocation; the set starts small and grows",
			  contactCapacity);
		return 0;
	}
	return (int32_t)slots;
}

void kvCreateBroadPhase(kvBroadPhase* bp, const kvCapacities* capacities)
{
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
	bp->pairSet = kvCreateSet(kvPairSetReservation(capacities->contactCapacity));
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
	memset((void*)bp, 0, sizeof(kvBroadPhase));
}

// Move buffer

void kvBufferMove(kvBroadPhase* bp, int32_t proxyKey)
{
	kvBitSet* moveSet = bp->moveSets + KV_PROXY_TYPE(proxyKey);
	uint32_t proxyId = (uint32_t)KV_PROXY_ID(proxyKey);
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
	if (kvGetBit(moveSet, proxyId) == false)
	{
		return;
	}
	kvClearBit(moveSet, proxyId);
	for (int32_t i = 0; i < bp->moveArray.count; ++i)
	{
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
	int32_t proxyId = kvDynamicTree_CreateProxy(bp->trees + proxyType, aabb, categoryBits, (uint64_t)shapeIndex);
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
	kvUnbufferMove(bp, proxyKey);
	kvDynamicTree_DestroyProxy(bp->trees + KV_PROXY_TYPE(proxyKey), KV_PROXY_ID(proxyKey));
}

void kvBroadPhase_MoveProxy(kvBroadPhase* bp, int32_t proxyKey, kvAABB aabb)
{
	kvDynamicTree_MoveProxy(bp->trees + KV_PROXY_TYPE(proxyKey), KV_PROXY_ID(proxyKey), aabb);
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
	const kvTreeNode* nodeA = bp->trees[KV_PROXY_TYPE(proxyKeyA)].nodes + KV_PROXY_ID(proxyKeyA);
	const kvTreeNode* nodeB = bp->trees[KV_PROXY_TYPE(proxyKeyB)].nodes + KV_PROXY_ID(proxyKeyB);
	return kvAABB_Overlaps(nodeA->aabb, nodeB->aabb);
}

int32_t kvBroadPhase_GetShapeIndex(const kvBroadPhase* bp, int32_t proxyKey)
{
	const kvTreeNode* node = bp->trees[KV_PROXY_TYPE(proxyKey)].nodes + KV_PROXY_ID(proxyKey);
	return (int32_t)node->userData;
}

// Consistency checks

bool kvCheckBroadPhase(const kvBroadPhase* bp)
{
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		if (kvCheckDynamicTree(bp->trees + t) == false)
		{
			kvLog("invalid broad phase: tree %d is broken", t);
			return false;
		}
	}

	// The move array and the move bits name the same proxies, each once, each a live leaf.
	int32_t moveCount = bp->moveArray.count;
	for (int32_t i = 0; i < moveCount; ++i)
	{
		int32_t proxyKey = bp->moveArray.data[i];
		const kvDynamicTree* tree = bp->trees + KV_PROXY_TYPE(proxyKey);
		int32_t proxyId = KV_PROXY_ID(proxyKey);
		KV_CHECK(0 <= proxyId && proxyId < tree->nodeCapacity && (tree->nodes[proxyId].flags & KV_TREE_NODE_LEAF) != 0,
				 "invalid broad phase: buffered key %d names no proxy", proxyKey);
		KV_CHECK(kvBroadPhase_IsBuffered(bp, proxyKey), "invalid broad phase: buffered key %d without its move bit",
				 proxyKey);
	}
	int32_t moveBitCount = 0;
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		moveBitCount += (int32_t)kvCountSetBits(bp->moveSets + t);
	}
	KV_CHECK(moveBitCount == moveCount, "invalid broad phase: %d move bits for %d buffered keys", moveBitCount, moveCount);
	KV_CHECK(bp->moveResults == nullptr && bp->movePairs == nullptr, "invalid broad phase: pair buffers outside an update");
	return true;
}

bool kvCheckNoEnlarged(const kvBroadPhase* bp)
{
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		if (kvCheckTreeNoEnlarged(bp->trees + t) == false)
		{
			kvLog("invalid broad phase: tree %d keeps enlarged nodes", t);
			return false;
		}
	}
	return true;
}

void kvValidateBroadPhase(const kvBroadPhase* bp)
{
	KV_ASSERT(kvCheckBroadPhase(bp));
	KV_UNUSED(bp);
}

void kvValidateNoEnlarged(const kvBroadPhase* bp)
{
	KV_ASSERT(kvCheckNoEnlarged(bp));
	KV_UNUSED(bp);
}

// Pair finding

// A new pair found by the query of one buffered proxy; lists are threaded through the slots.
struct kvMovePair
{
	// The shape found in a tree.
	int32_t shapeIndexA;
	// The buffered proxy's shape.
	int32_t shapeIndexB;
	int32_t childIndex;
	kvMovePair* next;
};

// Slots reserved per buffered proxy.
#define KV_PAIRS_PER_PROXY 16

typedef struct kvQueryPairContext
{
	kvWorld* world;
	kvMovePair** pairList;
	// Set when a slot claim failed: the list is incomplete and the proxy is queried again serially.
	uint8_t* overflow;
	// Serial form: pairs are appended here instead of claiming slots.
	kvMovePair** overflowPairs;
	int32_t* overflowCount;
	int32_t* overflowCapacity;
	kvAABB queryBox;
	kvBodyType queryTreeType;
	int32_t queryProxyKey;
	int32_t queryShapeIndex;
	// While a compound's children are walked: the compound's proxy and shape, else -1.
	int32_t compoundProxyId;
	int32_t compoundShapeIndex;
	// The found shape a buffered compound's children are matched against.
	int32_t otherShapeIndex;
} kvQueryPairContext;

static bool kvShouldShapesCollide(kvFilter a, kvFilter b)
{
	if (a.groupIndex == b.groupIndex && a.groupIndex != 0)
	{
		return a.groupIndex > 0;
	}
	return (a.maskBits & b.categoryBits) != 0 && (a.categoryBits & b.maskBits) != 0;
}

// The box of a shape's proxy in the frame of a compound's body.
static kvAABB kvToBodyFrame(kvWorld* world, const kvShape* compoundShape, kvAABB box)
{
	return kvInvTransformAABB(kvGetBodyTransform(world, compoundShape->bodyId), box);
}

// Every test of a candidate pair after the tree walk: buffering, existing contacts, bodies,
// sensors, filters and the user's veto; then the slot.
static void kvAddCandidatePair(kvQueryPairContext* query, int32_t proxyId, kvBodyType treeType, int32_t shapeIndex,
							   int32_t childIndex)
{
	kvWorld* world = query->world;
	kvBroadPhase* bp = &world->broadPhase;

	// Pairs of two buffered proxies are found once, by the dynamic one with the smaller key.
	int32_t queryProxyType = KV_PROXY_TYPE(query->queryProxyKey);
	if (queryProxyType == kvBodyType_dynamic)
	{
		int32_t proxyKey = KV_PROXY_KEY(proxyId, treeType);
		if (treeType == kvBodyType_dynamic && proxyKey < query->queryProxyKey &&
			kvGetBit(bp->moveSets + treeType, (uint32_t)proxyId))
		{
			return;
		}
	}
	else if (kvGetBit(bp->moveSets + treeType, (uint32_t)proxyId))
	{
		return;
	}

	uint64_t pairKey = kvPairKey(shapeIndex, query->queryShapeIndex, childIndex);
	if (kvContainsKey(&bp->pairSet, pairKey))
	{
		return;
	}

	kvShape* shapeA = world->shapes.data + shapeIndex;
	kvShape* shapeB = world->shapes.data + query->queryShapeIndex;
	if (shapeA->bodyId == shapeB->bodyId || shapeA->sensorIndex != -1 || shapeB->sensorIndex != -1)
	{
		return;
	}
	if (kvShouldShapesCollide(shapeA->filter, shapeB->filter) == false)
	{
		return;
	}

	kvBody* bodyA = world->bodies.data + shapeA->bodyId;
	kvBody* bodyB = world->bodies.data + shapeB->bodyId;
	if (kvShouldBodiesCollide(world, bodyA, bodyB) == false)
	{
		return;
	}

	if (((shapeA->flags | shapeB->flags) & kvShapeFlag_enableCustomFiltering) != 0 && world->customFilterFcn != nullptr)
	{
		kvShapeId idA = kvMakeShapeId(world, shapeA);
		kvShapeId idB = kvMakeShapeId(world, shapeB);
		if (world->customFilterFcn(idA, idB, world->customFilterContext) == false)
		{
			return;
		}
	}

	kvMovePair pair = { shapeIndex, query->queryShapeIndex, childIndex, nullptr };
	if (query->overflowPairs != nullptr)
	{
		int32_t count = *query->overflowCount;
		if (count == *query->overflowCapacity)
		{
			int32_t pairSize = (int32_t)sizeof(kvMovePair);
			int32_t capacity = count == 0 ? 8 : kvGrownCapacity(count, pairSize);
			*query->overflowPairs = (kvMovePair*)kvGrowAlloc(*query->overflowPairs, kvCheckedSize(count, pairSize),
															 kvCheckedSize(capacity, pairSize));
			*query->overflowCapacity = capacity;
		}
		(*query->overflowPairs)[count] = pair;
		*query->overflowCount = count + 1;
		return;
	}

	int32_t slot = std::atomic_ref<int32_t>(bp->movePairIndex).fetch_add(1, std::memory_order_relaxed);
	if (slot >= bp->movePairCapacity)
	{
		*query->overflow = 1;
		return;
	}
	kvMovePair* movePair = bp->movePairs + slot;
	*movePair = pair;
	movePair->next = *query->pairList;
	*query->pairList = movePair;
}

// A child of a compound found in a tree.
static bool kvCompoundChildCallback(const kvCompound* compound, int32_t childIndex, void* context)
{
	KV_UNUSED(compound);
	kvQueryPairContext* query = (kvQueryPairContext*)context;
	kvAddCandidatePair(query, query->compoundProxyId, query->queryTreeType, query->compoundShapeIndex, childIndex);
	return true;
}

// A child of the buffered compound itself, against the shape its proxy found.
static bool kvOwnChildCallback(const kvCompound* compound, int32_t childIndex, void* context)
{
	KV_UNUSED(compound);
	kvQueryPairContext* query = (kvQueryPairContext*)context;
	kvAddCandidatePair(query, query->compoundProxyId, query->queryTreeType, query->otherShapeIndex, childIndex);
	return true;
}

static bool kvPairQueryCallback(int32_t proxyId, uint64_t userData, void* context)
{
	kvQueryPairContext* query = (kvQueryPairContext*)context;
	kvWorld* world = query->world;
	int32_t shapeIndex = (int32_t)userData;
	if (shapeIndex == query->queryShapeIndex)
	{
		return true;
	}

	const kvShape* found = world->shapes.data + shapeIndex;
	const kvShape* queryShape = world->shapes.data + query->queryShapeIndex;
	if (found->type == kvShapeType_compound)
	{
		if (queryShape->type == kvShapeType_compound)
		{
			return true;
		}
		// One pair per child whose box overlaps the query box in the compound body's frame.
		query->compoundProxyId = proxyId;
		query->compoundShapeIndex = shapeIndex;
		kvQueryCompound(found->compound, kvToBodyFrame(world, found, query->queryBox), kvCompoundChildCallback, query);
		query->compoundProxyId = -1;
		query->compoundShapeIndex = -1;
		return true;
	}

	if (queryShape->type == kvShapeType_compound)
	{
		// A buffered compound pairs through each of its children that the found shape overlaps.
		query->compoundProxyId = proxyId;
		query->otherShapeIndex = shapeIndex;
		kvQueryCompound(queryShape->compound, kvToBodyFrame(world, queryShape, found->fatAABB), kvOwnChildCallback, query);
		query->compoundProxyId = -1;
		query->otherShapeIndex = -1;
		return true;
	}

	kvAddCandidatePair(query, proxyId, query->queryTreeType, shapeIndex, 0);
	return true;
}

// The proxies a walk finds are handled in batches: the shape record and the pair-set slot of each
// are asked for all at once, then the batch is handled in the order the walk found it. The misses
// overlap instead of following one another, and the order, so every pair and contact id, stays.
#define KV_FOUND_BATCH 32

typedef struct kvFoundBatch
{
	kvQueryPairContext* query;
	int32_t count;
	int32_t proxyIds[KV_FOUND_BATCH];
	int32_t shapeIndices[KV_FOUND_BATCH];
} kvFoundBatch;

static void kvHandleFoundBatch(kvFoundBatch* batch)
{
	kvQueryPairContext* query = batch->query;
	kvWorld* world = query->world;
	const kvHashSet* pairSet = &world->broadPhase.pairSet;
	for (int32_t k = 0; k < batch->count; ++k)
	{
		int32_t shapeIndex = batch->shapeIndices[k];
		// Its id, body, sensor and type: the first 28 bytes.
		kvPrefetch(world->shapes.data + shapeIndex, 28);
		kvPrefetchKey(pairSet, kvPairKey(shapeIndex, query->queryShapeIndex, 0));
	}
	for (int32_t k = 0; k < batch->count; ++k)
	{
		kvPairQueryCallback(batch->proxyIds[k], (uint64_t)batch->shapeIndices[k], query);
	}
	batch->count = 0;
}

static bool kvGatherFoundProxy(int32_t proxyId, uint64_t userData, void* context)
{
	kvFoundBatch* batch = (kvFoundBatch*)context;
	batch->proxyIds[batch->count] = proxyId;
	batch->shapeIndices[batch->count] = (int32_t)userData;
	batch->count += 1;
	if (batch->count == KV_FOUND_BATCH)
	{
		kvHandleFoundBatch(batch);
	}
	return true;
}

// A dynamic proxy queries every tree; the others only the dynamic tree.
static void kvQueryProxyPairs(kvQueryPairContext* query)
{
	kvBroadPhase* bp = &query->world->broadPhase;
	int32_t proxyType = KV_PROXY_TYPE(query->queryProxyKey);
	static const kvBodyType dynamicOrder[3] = { kvBodyType_kinematic, kvBodyType_static, kvBodyType_dynamic };
	int32_t treeCount = proxyType == kvBodyType_dynamic ? 3 : 1;
	kvFoundBatch batch;
	batch.query = query;
	batch.count = 0;
	for (int32_t t = 0; t < treeCount; ++t)
	{
		kvBodyType treeType = proxyType == kvBodyType_dynamic ? dynamicOrder[t] : kvBodyType_dynamic;
		query->queryTreeType = treeType;
		kvDynamicTree_Query(bp->trees + treeType, query->queryBox, ~0ull, false, kvGatherFoundProxy, &batch);
		// The tree type is part of what the handling reads.
		kvHandleFoundBatch(&batch);
	}
}

static kvQueryPairContext kvMakeQueryContext(kvWorld* world, int32_t moveIndex)
{
	kvBroadPhase* bp = &world->broadPhase;
	int32_t proxyKey = bp->moveArray.data[moveIndex];
	const kvTreeNode* node = bp->trees[KV_PROXY_TYPE(proxyKey)].nodes + KV_PROXY_ID(proxyKey);
	kvQueryPairContext query;
	memset(&query, 0, sizeof(query));
	query.world = world;
	query.queryBox = node->aabb;
	query.queryProxyKey = proxyKey;
	query.queryShapeIndex = (int32_t)node->userData;
	query.compoundProxyId = -1;
	query.compoundShapeIndex = -1;
	query.otherShapeIndex = -1;
	return query;
}

static void kvFindPairsTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	KV_UNUSED(workerIndex);
	kvWorld* world = (kvWorld*)context;
	kvBroadPhase* bp = &world->broadPhase;
	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		bp->moveResults[i] = nullptr;
		kvQueryPairContext query = kvMakeQueryContext(world, i);
		query.pairList = bp->moveResults + i;
		query.overflow = bp->moveOverflow + i;
		kvQueryProxyPairs(&query);
	}
}

static void kvUpdateTreesTask(void* context)
{
	kvWorld* world = (kvWorld*)context;
	kvDynamicTree_Rebuild(world->broadPhase.trees + kvBodyType_dynamic, false);
	kvDynamicTree_Rebuild(world->broadPhase.trees + kvBodyType_kinematic, false);
}

void kvUpdateBroadPhasePairs(kvWorld* world)
{
	kvBroadPhase* bp = &world->broadPhase;
	int32_t moveCount = bp->moveArray.count;
	if (moveCount == 0)
	{
		return;
	}

	kvStackAllocator* stack = &world->stack;
	int32_t resultBytes = kvCheckedSize(moveCount, (int64_t)sizeof(kvMovePair*));
	if (resultBytes < 0)
	{
		kvOutOfMemory(moveCount, (int64_t)sizeof(kvMovePair*));
	}
	bp->moveResults = (kvMovePair**)kvStackAlloc(stack, resultBytes, "move results");
	// The slots are a budget, not a limit: a proxy whose slots ran out is queried again serially,
	// so the budget is held to what one allocation can take.
	int64_t pairCapacity = KV_PAIRS_PER_PROXY * (int64_t)moveCount;
	int64_t pairLimit = KV_MAX_ALLOC_SIZE / (int64_t)sizeof(kvMovePair);
	bp->movePairCapacity = (int32_t)(pairCapacity < pairLimit ? pairCapacity : pairLimit);
	bp->movePairs = (kvMovePair*)kvStackAlloc(stack, kvCheckedSize(bp->movePairCapacity, (int64_t)sizeof(kvMovePair)),
											  "move pairs");
	bp->moveOverflow = (uint8_t*)kvStackAlloc(stack, moveCount, "move overflow");
	memset(bp->moveOverflow, 0, (size_t)moveCount);
	std::atomic_ref<int32_t>(bp->movePairIndex).store(0, std::memory_order_relaxed);

	kvParallelFor(world, kvFindPairsTask, moveCount, 16, world, "pairs");

	// The tree rebuild overlaps contact creation; nothing else touches those two trees meanwhile.
	if (world->taskCount > 255)
	{
		kvUpdateTreesTask(world);
		world->treeRebuildTask = nullptr;
	}
	else
	{
		world->treeRebuildTask = world->enqueueTaskFcn(kvUpdateTreesTask, world, world->userTaskContext, "rebuild tree");
		world->taskCount += 1;
		world->pendingTaskCount += world->treeRebuildTask != nullptr ? 1 : 0;
	}

	// Serial and in buffer order, so contact ids do not depend on the thread schedule. A proxy whose
	// slots ran out is queried again here into a growable buffer, so no pair is lost.
	kvMovePair* overflowPairs = nullptr;
	int32_t overflowCount = 0;
	int32_t overflowCapacity = 0;
	kvShape* shapes = world->shapes.data;
	for (int32_t i = 0; i < moveCount; ++i)
	{
		if (bp->moveOverflow[i] == 0)
		{
			for (kvMovePair* pair = bp->moveResults[i]; pair != nullptr; pair = pair->next)
			{
				kvCreateContact(world, shapes + pair->shapeIndexA, shapes + pair->shapeIndexB, pair->childIndex);
			}
			continue;
		}

		kvQueryPairContext query = kvMakeQueryContext(world, i);
		query.overflowPairs = &overflowPairs;
		query.overflowCount = &overflowCount;
		query.overflowCapacity = &overflowCapacity;
		overflowCount = 0;
		kvQueryProxyPairs(&query);
		// Newest first, as the slot lists are.
		for (int32_t j = overflowCount - 1; j >= 0; --j)
		{
			kvMovePair* pair = overflowPairs + j;
			kvCreateContact(world, shapes + pair->shapeIndexA, shapes + pair->shapeIndexB, pair->childIndex);
		}
	}
	kvFree(overflowPairs, kvCheckedSize(overflowCapacity, (int64_t)sizeof(kvMovePair)));

	for (int32_t i = 0; i < moveCount; ++i)
	{
		int32_t proxyKey = bp->moveArray.data[i];
		kvBitSet* moveSet = bp->moveSets + KV_PROXY_TYPE(proxyKey);
		uint32_t proxyId = (uint32_t)KV_PROXY_ID(proxyKey);
		if (proxyId / 64 < moveSet->blockCount)
		{
			kvClearBit(moveSet, proxyId);
		}
	}
	bp->moveArray.count = 0;

	kvStackFree(stack, bp->moveOverflow);
	kvStackFree(stack, bp->movePairs);
	kvStackFree(stack, bp->moveResults);
	bp->moveOverflow = nullptr;
	bp->movePairs = nullptr;
	bp->moveResults = nullptr;
}
