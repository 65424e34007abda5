// The world table, world creation and destruction, handles and the hull database.
#include "world/physics_world.h"

#include "core/hash_map.h"
#include "core/parallel_for.h"
#include "core/scheduler.h"
#include "solver/solver.h"
#include "core/timer.h"

#include <atomic>

KV_HASH_MAP(kvHullMap, const kvHull*, int32_t, kvHashHullData, kvCompareHullData)

// World table

static kvWorld kv_worlds[KV_MAX_WORLDS];
static std::atomic<int32_t> kv_worldCount{ 0 };
static int32_t kv_maxWorldCount = 0;

kvWorld* kvGetWorldFromId(kvWorldId id)
{
	KV_ASSERT(1 <= id.index1 && id.index1 <= KV_MAX_WORLDS);
	return kv_worlds + (id.index1 - 1);
}

kvWorld* kvGetUnlockedWorldFromId(kvWorldId id)
{
	kvWorld* world = kvGetWorldFromId(id);
	return world->locked ? nullptr : world;
}

kvWorld* kvGetWorld(int32_t slot)
{
	KV_ASSERT(0 <= slot && slot < KV_MAX_WORLDS);
	return kv_worlds + slot;
}

kvWorld* kvGetUnlockedWorld(int32_t slot)
{
	kvWorld* world = kvGetWorld(slot);
	return world->locked ? nullptr : world;
}

kvWorld* kvGetLiveWorld(kvWorldId id)
{
	return kvWorld_IsValid(id) ? kv_worlds + (id.index1 - 1) : nullptr;
}

kvWorld* kvGetLiveWorldUnlocked(kvWorldId id)
{
	kvWorld* world = kvGetLiveWorld(id);
	return world != nullptr && world->locked == false ? world : nullptr;
}

int32_t kvGetWorldCount(void)
{
	return kv_worldCount.load(std::memory_order_relaxed);
}

int32_t kvGetMaxWorldCount(void)
{
	return kv_maxWorldCount;
}

// Task hooks

void* kvDefaultAddTaskFcn(kvTaskCallback* task, void* taskContext, void* userTaskContext, const char* name)
{
	KV_UNUSED(userTaskContext, name);
	task(taskContext);
	return nullptr;
}

void kvDefaultFinishTaskFcn(void* taskHandle, void* userTaskContext)
{
	KV_UNUSED(taskHandle, userTaskContext);
}

// Default material mixing

float kvDefaultFrictionCallback(float frictionA, uint64_t userMaterialIdA, float frictionB, uint64_t userMaterialIdB)
{
	KV_UNUSED(userMaterialIdA, userMaterialIdB);
	return sqrtf(frictionA * frictionB);
}

float kvDefaultRestitutionCallback(float restitutionA, uint64_t userMaterialIdA, float restitutionB,
										  uint64_t userMaterialIdB)
{
	KV_UNUSED(userMaterialIdA, userMaterialIdB);
	return restitutionA > restitutionB ? restitutionA : restitutionB;
}

// Worker contexts

static void kvCreateWorkerContexts(kvWorld* world)
{
	int32_t count = world->workerCount;
	kvArrayReserve(&world->workerContexts, count);
	kvArrayReserve(&world->sensorTaskContexts, count);
	for (int32_t i = 0; i < count; ++i)
	{
		kvWorkerContext* context = kvArrayAddZeroed(&world->workerContexts, count);
		context->arena = kvCreateArena(KV_WORKER_ARENA_SIZE);
		kvArrayReserve(&context->sensorHits, 8);
		context->contactStateBitSet = kvCreateBitSet(1024);
		context->jointStateBitSet = kvCreateBitSet(1024);
		context->hitContactBitSet = kvCreateBitSet(1024);
		context->enlargedSimBitSet = kvCreateBitSet(256);
		context->awakeIslandBitSet = kvCreateBitSet(256);
		context->splitIslandId = -1;

		kvSensorTaskContext* sensorContext = kvArrayAddZeroed(&world->sensorTaskContexts, count);
		sensorContext->eventBits = kvCreateBitSet(128);
	}
}

static void kvDestroyWorkerContexts(kvWorld* world)
{
	for (int32_t i = 0; i < world->workerContexts.count; ++i)
	{
		kvWorkerContext* context = world->workerContexts.data + i;
		kvDestroyArena(&context->arena);
		kvArrayDestroy(&context->sensorHits);
		kvDestroyBitSet(&context->contactStateBitSet);
		kvDestroyBitSet(&context->jointStateBitSet);
		kvDestroyBitSet(&context->hitContactBitSet);
		kvDestroyBitSet(&context->enlargedSimBitSet);
		kvDestroyBitSet(&context->awakeIslandBitSet);
	}
	for (int32_t i = 0; i < world->sensorTaskContexts.count; ++i)
	{
		kvDestroyBitSet(&world->sensorTaskContexts.data[i].eventBits);
	}
	kvArrayDestroy(&world->workerContexts);
	kvArrayDestroy(&world->sensorTaskContexts);
}

// World creation and destruction

static kvSolverSet* kvAddPermanentSet(kvWorld* world)
{
	int32_t setId = kvAllocId(&world->solverSetIdPool);
	KV_ASSERT(setId == world->solverSets.count);
	kvSolverSet* set = kvArrayAddZeroed(&world->solverSets, 8);
	set->setIndex = setId;
	return set;
}

kvWorldId kvCreateWorld(const kvWorldDef* def)
{
	int32_t slot = -1;
	for (int32_t i = 0; i < KV_MAX_WORLDS; ++i)
	{
		if (kv_worlds[i].inUse == false)
		{
			slot = i;
			break;
		}
	}

	if (slot == -1)
	{
		kvLog("KV_MAX_WORLDS of %d exceeded!!!", KV_MAX_WORLDS);
		return kv_nullWorldId;
	}

	int32_t count = kv_worldCount.fetch_add(1, std::memory_order_relaxed) + 1;
	kv_maxWorldCount = count > kv_maxWorldCount ? count : kv_maxWorldCount;

	kvInitializeContactRegisters();

	kvWorld* world = kv_worlds + slot;
	uint16_t generation = world->generation;
	memset((void*)world, 0, sizeof(kvWorld));
	world->generation = generation;
	world->worldId = (uint16_t)slot;
	world->inUse = true;

	world->stack = kvCreateStack(2048);
	kvArrayReserve(&world->blockAllocators, 16);
	world->mutex = kvCreateMutex();

	const kvCapacities* capacities = &def->capacities;
	kvCreateBroadPhase(&world->broadPhase, capacities);
	kvCreateGraph(&world->constraintGraph, 16);

	world->bodyIdPool = kvCreateIdPool();
	kvArrayReserve(&world->bodies,
				   kvMaxInt(16, capacities->staticBodyCapacity + capacities->dynamicBodyCapacity));

	kvArrayReserve(&world->solverSets, 8);
	world->solverSetIdPool = kvCreateIdPool();
	{
		kvSolverSet* set = kvAddPermanentSet(world);
		kvArrayReserve(&set->bodySims, kvMaxInt(16, capacities->staticBodyCapacity));
	}
	kvAddPermanentSet(world);
	{
		kvSolverSet* set = kvAddPermanentSet(world);
		int32_t dynamicCapacity = kvMaxInt(16, capacities->dynamicBodyCapacity);
		kvArrayReserve(&set->bodySims, dynamicCapacity);
		kvArrayReserve(&set->bodyStates, dynamicCapacity);
		kvArrayReserve(&set->contactIds, kvMaxInt(16, capacities->contactCapacity));
	}

	world->shapeIdPool = kvCreateIdPool();
	kvArrayReserve(&world->shapes, kvMaxInt(16, capacities->staticShapeCapacity + capacities->dynamicShapeCapacity));

	world->hullDatabase = (kvHullMap*)kvAlloc(sizeof(kvHullMap));
	kvHullMap_init(world->hullDatabase);
	world->nameCache = kvCreateNameCache();

	world->contactIdPool = kvCreateIdPool();
	kvArrayReserve(&world->contacts, kvMaxInt(16, capacities->contactCapacity));
	world->jointIdPool = kvCreateIdPool();
	kvArrayReserve(&world->joints, 16);
	world->islandIdPool = kvCreateIdPool();
	kvArrayReserve(&world->islands, kvMaxInt(16, capacities->dynamicBodyCapacity));

	kvArrayReserve(&world->sensors, 4);
	kvArrayReserve(&world->bodyMoveEvents, 4);
	kvArrayReserve(&world->sensorBeginEvents, 4);
	kvArrayReserve(&world->sensorEndEvents[0], 4);
	kvArrayReserve(&world->sensorEndEvents[1], 4);
	kvArrayReserve(&world->contactBeginEvents, 4);
	kvArrayReserve(&world->contactEndEvents[0], 4);
	kvArrayReserve(&world->contactEndEvents[1], 4);
	kvArrayReserve(&world->contactHitEvents, 4);
	kvArrayReserve(&world->jointEvents, 4);

	world->endEventArrayIndex = 0;
	world->stepIndex = 0;
	world->splitIslandId = -1;
	world->gravity = def->gravity;
	world->hitEventThreshold = def->hitEventThreshold;
	world->restitutionThreshold = def->restitutionThreshold;
	world->maxLinearSpeed = def->maximumLinearSpeed;
	world->contactPushSpeed = def->contactPushSpeed;
	world->contactHertz = def->contactHertz;
	world->contactDampingRatio = def->contactDampingRatio;
	world->pendingTaskCount = 0;
	world->taskCount = 0;
	world->contactRecycleDistance = (kvGetLengthUnitsPerMeter() * 0.005f) * 10.0f;
	world->frictionCallback = def->frictionCallback != nullptr ? def->frictionCallback : kvDefaultFrictionCallback;
	world->restitutionCallback =
		def->restitutionCallback != nullptr ? def->restitutionCallback : kvDefaultRestitutionCallback;
	world->enableSleep = def->enableSleep;
	world->enableContinuous = def->enableContinuous;
	world->locked = false;
	world->enableWarmStarting = true;
	world->enableSpeculative = true;
	world->treeRebuildTask = nullptr;
	world->userData = def->userData;

	// A worker count outside 1..32 is brought into that range.
	int32_t workerCount = def->workerCount;
	bool userHooks = def->addTaskFcn != nullptr && def->finishTaskFcn != nullptr;
	if (workerCount < 1 || (workerCount == 1 && userHooks == false))
	{
		world->workerCount = 1;
		world->enqueueTaskFcn = kvDefaultAddTaskFcn;
		world->finishTaskFcn = kvDefaultFinishTaskFcn;
		world->userTaskContext = nullptr;
	}
	else if (userHooks)
	{
		world->workerCount = kvMinInt(workerCount, KV_MAX_WORKERS);
		world->enqueueTaskFcn = def->addTaskFcn;
		world->finishTaskFcn = def->finishTaskFcn;
		world->userTaskContext = def->userTaskContext;
	}
	else
	{
		world->workerCount = kvMinInt(workerCount, KV_MAX_WORKERS);
		world->scheduler = kvCreateScheduler(world->workerCount);
		world->enqueueTaskFcn = kvSchedulerEnqueueTask;
		world->finishTaskFcn = kvSchedulerFinishTask;
		world->userTaskContext = world->scheduler;
	}

	kvCreateWorkerContexts(world);

	world->drawnBodySet = kvCreateBitSet(256);
	world->drawnJointSet = kvCreateBitSet(256);
	world->drawnContactSet = kvCreateBitSet(256);
	world->drawnIslandSet = kvCreateBitSet(256);

	world->createDebugShapeFcn = def->createDebugShapeFcn;
	world->destroyDebugShapeFcn = def->destroyDebugShapeFcn;
	world->debugShapeContext = def->debugShapeContext;

	return kvWorldId{ (uint16_t)(slot + 1), world->generation };
}

void kvDestroyWorld(kvWorldId worldId)
{
	// A stale id must not reach the world that now holds the slot.
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr || world->locked)
	{
		return;
	}

	kv_worldCount.fetch_sub(1, std::memory_order_relaxed);
	world->locked = true;

	if (world->scheduler != nullptr)
	{
		kvDestroyScheduler(world->scheduler);
		world->scheduler = nullptr;
	}

	kvDestroyBitSet(&world->drawnBodySet);
	kvDestroyBitSet(&world->drawnJointSet);
	kvDestroyBitSet(&world->drawnContactSet);
	kvDestroyBitSet(&world->drawnIslandSet);
	kvDestroyWorkerContexts(world);

	kvArrayDestroy(&world->bodyMoveEvents);
	kvArrayDestroy(&world->sensorBeginEvents);
	kvArrayDestroy(&world->sensorEndEvents[0]);
	kvArrayDestroy(&world->sensorEndEvents[1]);
	kvArrayDestroy(&world->contactBeginEvents);
	kvArrayDestroy(&world->contactEndEvents[0]);
	kvArrayDestroy(&world->contactEndEvents[1]);
	kvArrayDestroy(&world->contactHitEvents);
	kvArrayDestroy(&world->jointEvents);

	for (int32_t i = 0; i < world->sensors.count; ++i)
	{
		kvDestroySensorArrays(world->sensors.data + i);
	}
	kvArrayDestroy(&world->sensors);
	kvArrayDestroy(&world->bodies);

	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		kvShape* shape = world->shapes.data + i;
		if (shape->id != -1)
		{
			kvDestroyShapeAllocations(world, shape);
		}
	}
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		kvContact* contact = world->contacts.data + i;
		if (contact->contactId != -1 && (contact->flags & KV_CONTACT_MESH) != 0)
		{
			kvFree(contact->triangleCache.entries, contact->triangleCache.capacity * KV_TRIANGLE_CACHE_ENTRY_SIZE);
		}
	}

	kvHullMap_cleanup(world->hullDatabase);
	kvFree(world->hullDatabase, (int32_t)sizeof(kvHullMap));
	world->hullDatabase = nullptr;
	kvDestroyNameCache(&world->nameCache);

	kvArrayDestroy(&world->shapes);
	kvArrayDestroy(&world->contacts);
	kvArrayDestroy(&world->joints);
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		kvIsland* island = world->islands.data + i;
		kvArrayDestroy(&island->bodyIds);
		kvArrayDestroy(&island->contacts);
		kvArrayDestroy(&island->joints);
	}
	kvArrayDestroy(&world->islands);

	for (int32_t i = 0; i < world->solverSets.count; ++i)
	{
		if (world->solverSets.data[i].setIndex != -1)
		{
			kvDestroySolverSet(world, i);
		}
	}
	kvArrayDestroy(&world->solverSets);
	kvDestroyGraph(&world->constraintGraph);
	kvDestroyBroadPhase(&world->broadPhase);

	kvDestroyIdPool(&world->bodyIdPool);
	kvDestroyIdPool(&world->shapeIdPool);
	kvDestroyIdPool(&world->contactIdPool);
	kvDestroyIdPool(&world->jointIdPool);
	kvDestroyIdPool(&world->islandIdPool);
	kvDestroyIdPool(&world->solverSetIdPool);

	for (int32_t i = 0; i < world->blockAllocators.count; ++i)
	{
		kvDestroyBlockAllocator(world->blockAllocators.data + i);
	}
	kvArrayDestroy(&world->blockAllocators);
	kvDestroyMutex(world->mutex);
	kvDestroyStack(&world->stack);

	uint16_t generation = world->generation;
	memset((void*)world, 0, sizeof(kvWorld));
	world->generation = (uint16_t)(generation + 1);
}

// Handles

bool kvWorld_IsValid(kvWorldId id)
{
	if (id.index1 < 1 || KV_MAX_WORLDS < id.index1)
	{
		return false;
	}
	const kvWorld* world = kv_worlds + (id.index1 - 1);
	return world->worldId == id.index1 - 1 && world->generation == id.generation && world->inUse;
}

// The world of an object handle, when the slot holds a world.
static kvWorld* kvGetHandleWorld(uint16_t world0)
{
	if (world0 >= KV_MAX_WORLDS)
	{
		return nullptr;
	}
	kvWorld* world = kv_worlds + world0;
	return world->worldId == world0 && world->inUse ? world : nullptr;
}

bool kvBody_IsValid(kvBodyId id)
{
	kvWorld* world = kvGetHandleWorld(id.world0);
	if (world == nullptr || id.index1 < 1 || world->bodies.count < id.index1)
	{
		return false;
	}
	const kvBody* body = world->bodies.data + (id.index1 - 1);
	return body->setIndex != -1 && body->generation == id.generation;
}

bool kvShape_IsValid(kvShapeId id)
{
	kvWorld* world = kvGetHandleWorld(id.world0);
	if (world == nullptr || id.index1 < 1 || world->shapes.count < id.index1)
	{
		return false;
	}
	const kvShape* shape = world->shapes.data + (id.index1 - 1);
	return shape->id != -1 && shape->generation == id.generation;
}

bool kvJoint_IsValid(kvJointId id)
{
	kvWorld* world = kvGetHandleWorld(id.world0);
	if (world == nullptr || id.index1 < 1 || world->joints.count < id.index1)
	{
		return false;
	}
	const kvJoint* joint = world->joints.data + (id.index1 - 1);
	return joint->jointId != -1 && joint->generation == id.generation;
}

bool kvContact_IsValid(kvContactId id)
{
	kvWorld* world = kvGetHandleWorld(id.world0);
	if (world == nullptr || id.index1 < 1 || world->contacts.count < id.index1)
	{
		return false;
	}
	const kvContact* contact = world->contacts.data + (id.index1 - 1);
	return contact->contactId != -1 && contact->generation == id.generation;
}

// Hull database

const kvHull* kvAddHullToDatabase(kvWorld* world, const kvHull* hull)
{
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	if (kvHullMap_is_end(itr) == false)
	{
		itr.data->value += 1;
		return itr.data->key;
	}

	kvHull* copy = kvCloneHull(hull);
	kvHullMap_insert(world->hullDatabase, copy, 1);
	return copy;
}

const kvHull* kvAddOwnedHullToDatabase(kvWorld* world, kvHull* hull)
{
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	if (kvHullMap_is_end(itr) == false)
	{
		itr.data->value += 1;
		const kvHull* stored = itr.data->key;
		if (stored != hull)
		{
			kvDestroyHull(hull);
		}
		return stored;
	}

	kvHullMap_insert(world->hullDatabase, hull, 1);
	return hull;
}

void kvRemoveHullFromDatabase(kvWorld* world, const kvHull* hull)
{
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	KV_ASSERT(kvHullMap_is_end(itr) == false);
	if (kvHullMap_is_end(itr))
	{
		return;
	}

	itr.data->value -= 1;
	if (itr.data->value > 0)
	{
		return;
	}

	kvHull* stored = (kvHull*)itr.data->key;
	kvHullMap_erase_itr_raw(world->hullDatabase, itr.metadatum, itr.homeBucket);
	kvDestroyHull(stored);
}

int32_t kvGetHullReferenceCount(kvWorld* world, const kvHull* hull)
{
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	return kvHullMap_is_end(itr) || itr.data->key != hull ? 0 : itr.data->value;
}

// Consistency hooks

void kvValidateConnectivity(kvWorld* world)
{
	KV_UNUSED(world);
}

void kvValidateSolverSets(kvWorld* world)
{
	KV_UNUSED(world);
}

void kvValidateContacts(kvWorld* world)
{
	KV_UNUSED(world);
}

// Events

kvBodyEvents kvWorld_GetBodyEvents(kvWorldId worldId)
{
	kvBodyEvents events = {};
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr)
	{
		return events;
	}
	events.moveEvents = world->bodyMoveEvents.data;
	events.moveCount = world->bodyMoveEvents.count;
	return events;
}

kvSensorEvents kvWorld_GetSensorEvents(kvWorldId worldId)
{
	kvSensorEvents events = {};
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr)
	{
		return events;
	}
	const kvSensorEndTouchEventArray* endEvents = world->sensorEndEvents + (1 - world->endEventArrayIndex);
	events.beginEvents = world->sensorBeginEvents.data;
	events.beginCount = world->sensorBeginEvents.count;
	events.endEvents = endEvents->data;
	events.endCount = endEvents->count;
	return events;
}

kvContactEvents kvWorld_GetContactEvents(kvWorldId worldId)
{
	kvContactEvents events = {};
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr)
	{
		return events;
	}
	const kvContactEndTouchEventArray* endEvents = world->contactEndEvents + (1 - world->endEventArrayIndex);
	events.beginEvents = world->contactBeginEvents.data;
	events.beginCount = world->contactBeginEvents.count;
	events.endEvents = endEvents->data;
	events.endCount = endEvents->count;
	events.hitEvents = world->contactHitEvents.data;
	events.hitCount = world->contactHitEvents.count;
	return events;
}

kvJointEvents kvWorld_GetJointEvents(kvWorldId worldId)
{
	kvJointEvents events = {};
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr)
	{
		return events;
	}
	events.jointEvents = world->jointEvents.data;
	events.count = world->jointEvents.count;
	return events;
}

// World step

typedef struct kvCollideContext
{
	kvWorld* world;
	// Contact ids of the collide stage, in colour order and then the awake set's.
	const int32_t* contacts;
} kvCollideContext;

static int32_t kvLiveCount(const kvIdPool* pool)
{
	return pool->nextIndex - pool->freeCount;
}

// The sim a contact's body has while the collide stage runs.
static kvBodySim* kvGetCollideSim(kvWorld* world, const kvBody* body, bool manifoldTouching)
{
	int32_t setIndex = body->setIndex;
	if (manifoldTouching)
	{
		setIndex = body->type == kvBodyType_static ? kv_staticSet : kv_awakeSet;
	}
	return world->solverSets.data[setIndex].bodySims.data + body->localIndex;
}

static void kvCountManifolds(kvWorkerContext* worker, const kvContact* contact)
{
	if (contact->manifoldCount > 0)
	{
		int32_t entry = contact->manifoldCount < 7 ? contact->manifoldCount : 7;
		worker->manifoldCountHistogram[entry - 1] += 1;
	}
}

// Keeps the manifolds of a contact whose bodies moved less than the budget since the last full
// update; the separations follow the bodies' motion.
static bool kvTryRecycleContact(kvWorld* world, kvContact* contact, const kvBodySim* simA, const kvBodySim* simB,
								bool staticA, bool staticB, float budget, kvQuat qr, kvVec3 r)
{
	kvQuat qA = simA->transform.q;
	kvQuat qB = simB->transform.q;
	float dotA = kvDotQuat(contact->rotationA, qA);
	float dotB = kvDotQuat(contact->rotationB, qB);
	if (kvMinFloat(dotA * dotA, dotB * dotB) <= 0.99240386f)
	{
		return false;
	}
	kvVec3 drift = kvSub(contact->relativePosition, r);
	float d2 = kvDot(drift, drift);
	if (d2 >= budget * budget)
	{
		return false;
	}
	float remaining = budget - sqrtf(d2);
	kvQuat turn = kvMulQuat(kvConjugate(contact->relativeRotation), qr);
	kvVec3 v = { kvAbsFloat(turn.x), kvAbsFloat(turn.y), kvAbsFloat(turn.z) };
	kvVec3 eA = staticA ? kvVec3_zero : simA->maxExtent;
	kvVec3 eB = staticB ? kvVec3_zero : simB->maxExtent;
	kvVec3 e = kvMax(eA, eB);
	float s1 = e.y * v.z + e.z * v.y;
	float s2 = e.x * v.z + e.z * v.x;
	float s3 = e.y * v.x + e.x * v.y;
	if (4.0f * (s1 * s1 + s2 * s2 + s3 * s3) >= remaining * remaining)
	{
		return false;
	}

	kvQuat turnA = kvMulQuat(qA, kvConjugate(contact->rotationA));
	kvQuat turnB = kvMulQuat(qB, kvConjugate(contact->rotationB));
	kvVec3 cA = simA->center;
	kvVec3 cB = simB->center;
	for (int32_t i = 0; i < contact->manifoldCount; ++i)
	{
		kvManifold* manifold = contact->manifolds + i;
		for (int32_t j = 0; j < manifold->pointCount; ++j)
		{
			kvManifoldPoint* mp = manifold->points + j;
			kvVec3 pA = kvAdd(cA, kvRotateVector(turnA, mp->anchorA));
			kvVec3 pB = kvAdd(cB, kvRotateVector(turnB, mp->anchorB));
			mp->separation = kvDot(manifold->normal, kvSub(pB, pA)) + mp->reserved;
			mp->persisted = 1;
		}
	}
	KV_UNUSED(world);
	return true;
}

static void kvCollideTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	kvCollideContext* collide = (kvCollideContext*)context;
	kvWorld* world = collide->world;
	kvWorkerContext* worker = world->workerContexts.data + workerIndex;
	kvShape* shapes = world->shapes.data;
	kvBody* bodies = world->bodies.data;
	float budgetCap = 4.0f * KV_LINEAR_SLOP;

	const int32_t* ids = collide->contacts;
	kvContact* contacts = world->contacts.data;
	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		// Each contact chains contact -> shapes -> bodies -> sims -> manifolds, all at random
		// addresses: fetch each link a few contacts ahead.
		if (i + 12 < endIndex)
		{
			kvPrefetch(contacts + ids[i + 12], (int32_t)sizeof(kvContact));
		}
		if (i + 8 < endIndex)
		{
			const kvContact* ahead = contacts + ids[i + 8];
			kvPrefetch(shapes + ahead->shapeIdA, (int32_t)sizeof(kvShape));
			kvPrefetch(shapes + ahead->shapeIdB, (int32_t)sizeof(kvShape));
			if (ahead->manifoldCount > 0)
			{
				kvPrefetch(ahead->manifolds, ahead->manifoldCount * (int32_t)sizeof(kvManifold));
			}
		}
		if (i + 4 < endIndex)
		{
			const kvContact* ahead = contacts + ids[i + 4];
			kvPrefetch(bodies + shapes[ahead->shapeIdA].bodyId, (int32_t)sizeof(kvBody));
			kvPrefetch(bodies + shapes[ahead->shapeIdB].bodyId, (int32_t)sizeof(kvBody));
		}
		if (i + 2 < endIndex)
		{
			const kvContact* ahead = contacts + ids[i + 2];
			bool aheadTouching = (ahead->flags & KV_CONTACT_MANIFOLD_TOUCHING) != 0;
			kvPrefetch(kvGetCollideSim(world, bodies + shapes[ahead->shapeIdA].bodyId, aheadTouching),
					   (int32_t)sizeof(kvBodySim));
			kvPrefetch(kvGetCollideSim(world, bodies + shapes[ahead->shapeIdB].bodyId, aheadTouching),
					   (int32_t)sizeof(kvBodySim));
		}
		int32_t contactId = ids[i];
		kvContact* contact = world->contacts.data + contactId;
		kvShape* shapeA = shapes + contact->shapeIdA;
		kvShape* shapeB = shapes + contact->shapeIdB;
		uint32_t flags = contact->flags;

		if (kvAABB_Overlaps(shapeA->fatAABB, shapeB->fatAABB) == false)
		{
			contact->flags = (flags & ~KV_CONTACT_MANIFOLD_TOUCHING) | KV_CONTACT_DISJOINT;
			kvSetBit(&worker->contactStateBitSet, (uint32_t)contactId);
			continue;
		}

		bool wasTouching = (flags & KV_CONTACT_MANIFOLD_TOUCHING) != 0;
		const kvBody* bodyA = bodies + shapeA->bodyId;
		const kvBody* bodyB = bodies + shapeB->bodyId;
		kvBodySim* simA = kvGetCollideSim(world, bodyA, wasTouching);
		kvBodySim* simB = kvGetCollideSim(world, bodyB, wasTouching);
		bool staticA = bodyA->type == kvBodyType_static;
		bool staticB = bodyB->type == kvBodyType_static;
		contact->bodySimIndexA = staticA ? -1 : bodyA->localIndex;
		contact->bodySimIndexB = staticB ? -1 : bodyB->localIndex;
		bool eitherFast = ((simA->flags | simB->flags) & kvBodyFlag_isFast) != 0;

		float recycleDistance = world->contactRecycleDistance;
		float budget = wasTouching ? recycleDistance : kvMinFloat(recycleDistance, budgetCap);
		kvTransform xfA = simA->transform;
		kvTransform xfB = simB->transform;
		kvQuat qr = kvInvMulQuat(xfA.q, xfB.q);
		kvVec3 r = kvInvRotateVector(xfA.q, kvSub(xfB.p, xfA.p));

		bool isMesh = (flags & KV_CONTACT_MESH) != 0;
		bool mayRecycle = (isMesh == false || eitherFast == false) && recycleDistance > 0.0f &&
						  (flags & KV_CONTACT_RECYCLE) != 0 && (flags & KV_CONTACT_RECYCLE_SNAPSHOT) != 0;
		if (mayRecycle && kvTryRecycleContact(world, contact, simA, simB, staticA, staticB, budget, qr, r))
		{
			worker->recycledContactCount += 1;
			kvCountManifolds(worker, contact);
			continue;
		}

		contact->flags |= KV_CONTACT_RECYCLE_SNAPSHOT;
		contact->rotationA = xfA.q;
		contact->rotationB = xfB.q;
		contact->relativePosition = r;
		contact->relativeRotation = qr;
		bool touching = kvUpdateContact(world, (int32_t)workerIndex, contact, shapeA, xfA, simA->localCenter, shapeB, xfB,
										simB->localCenter, eitherFast, worker->arena);
		kvCountManifolds(worker, contact);

		if (wasTouching == false && touching)
		{
			contact->flags |= KV_CONTACT_STARTED;
			kvSetBit(&worker->contactStateBitSet, (uint32_t)contactId);
		}
		else if (wasTouching && touching == false)
		{
			contact->flags |= KV_CONTACT_STOPPED;
			kvSetBit(&worker->contactStateBitSet, (uint32_t)contactId);
		}
		else if (wasTouching && touching && isMesh && contact->colorIndex != -1)
		{
			kvGraphColor* color = world->constraintGraph.colors + contact->colorIndex;
			color->manifoldContacts.data[contact->localIndex].manifoldCount = (uint16_t)contact->manifoldCount;
		}

		for (int32_t m = 0; m < contact->manifoldCount; ++m)
		{
			kvManifold* manifold = contact->manifolds + m;
			for (int32_t j = 0; j < manifold->pointCount; ++j)
			{
				manifold->points[j].reserved = manifold->points[j].separation;
			}
		}
	}
}

static kvShapeId kvStepShapeId(kvWorld* world, int32_t shapeIndex)
{
	return kvShapeId{ shapeIndex + 1, world->worldId, world->shapes.data[shapeIndex].generation };
}

// Begin and end of touching: events, islands and graph membership, in ascending contact id.
static void kvUpdateContactStates(kvWorld* world)
{
	kvBitSet* bits = &world->workerContexts.data[0].contactStateBitSet;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	for (uint32_t block = 0; block < bits->blockCount; ++block)
	{
		uint64_t word = bits->bits[block];
		while (word != 0)
		{
			uint32_t ctz = (uint32_t)__builtin_ctzll(word);
			int32_t contactId = (int32_t)(64 * block + ctz);
			word &= word - 1;

			kvContact* contact = world->contacts.data + contactId;
			uint32_t flags = contact->flags;
			if ((flags & KV_CONTACT_DISJOINT) != 0)
			{
				kvDestroyContact(world, contact, false);
			}
			else if ((flags & KV_CONTACT_STARTED) != 0)
			{
				if ((flags & KV_CONTACT_EVENTS) != 0)
				{
					kvContactBeginTouchEvent event = { kvStepShapeId(world, contact->shapeIdA),
													   kvStepShapeId(world, contact->shapeIdB),
													   kvMakeContactId(world, contact) };
					kvArrayPush(&world->contactBeginEvents, event, KV_EVENT_CAPACITY);
				}
				contact->flags = (flags & ~KV_CONTACT_STARTED) | KV_CONTACT_TOUCHING;
				kvLinkContact(world, contact);
				int32_t localIndex = contact->localIndex;
				kvAddContactToGraph(world, contact);
				if (kvArrayRemoveSwap(&awakeSet->contactIds, localIndex) != -1)
				{
					world->contacts.data[awakeSet->contactIds.data[localIndex]].localIndex = localIndex;
				}
			}
			else if ((flags & KV_CONTACT_STOPPED) != 0)
			{
				contact->flags = flags & ~(KV_CONTACT_STOPPED | KV_CONTACT_TOUCHING);
				if ((flags & KV_CONTACT_EVENTS) != 0)
				{
					kvContactEndTouchEvent event = { kvStepShapeId(world, contact->shapeIdA),
													 kvStepShapeId(world, contact->shapeIdB),
													 kvMakeContactId(world, contact) };
					kvArrayPush(world->contactEndEvents + world->endEventArrayIndex, event, KV_EVENT_CAPACITY);
				}
				int32_t colorIndex = contact->colorIndex;
				int32_t localIndex = contact->localIndex;
				kvUnlinkContact(world, contact);
				contact->colorIndex = -1;
				contact->bodySimIndexA = -1;
				contact->bodySimIndexB = -1;
				contact->localIndex = awakeSet->contactIds.count;
				kvArrayPush(&awakeSet->contactIds, contactId, KV_SET_CONTACT_CAPACITY);
				kvRemoveContactFromGraph(world, contact->edges[0].bodyId, contact->edges[1].bodyId, colorIndex, localIndex,
										 (flags & KV_CONTACT_MESH) != 0);
			}
		}
	}
}

static void kvCollide(kvWorld* world, float timeStep)
{
	kvConstraintGraph* graph = &world->constraintGraph;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	int32_t count = awakeSet->contactIds.count;
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		count += graph->colors[c].contactIds.count + graph->colors[c].manifoldContacts.count;
	}
	if (count == 0)
	{
		memset(world->manifoldCountHistogram, 0, sizeof(world->manifoldCountHistogram));
		world->hullCollideCount = 0;
		world->satCacheHitCount = 0;
		return;
	}

	int32_t* contactIds = (int32_t*)kvStackAlloc(&world->stack, count * (int32_t)sizeof(int32_t), "contact indices");
	int32_t index = 0;
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		kvGraphColor* color = graph->colors + c;
		for (int32_t i = 0; i < color->contactIds.count; ++i)
		{
			contactIds[index++] = color->contactIds.data[i];
		}
		for (int32_t i = 0; i < color->manifoldContacts.count; ++i)
		{
			contactIds[index++] = color->manifoldContacts.data[i].contactId;
		}
	}
	for (int32_t i = 0; i < awakeSet->contactIds.count; ++i)
	{
		contactIds[index + i] = awakeSet->contactIds.data[i];
	}

	uint32_t contactCapacity = (uint32_t)world->contactIdPool.nextIndex;
	for (int32_t w = 0; w < world->workerCount; ++w)
	{
		kvWorkerContext* worker = world->workerContexts.data + w;
		kvSetBitCountAndClear(&worker->contactStateBitSet, contactCapacity);
		worker->hullCollideCount = 0;
		worker->satCacheHitCount = 0;
		worker->triangleHullCount = 0;
		worker->triangleHullHitCount = 0;
		worker->recycledContactCount = 0;
		memset(worker->manifoldCountHistogram, 0, sizeof(worker->manifoldCountHistogram));
	}

	kvCollideContext context = { world, contactIds };
	kvParallelFor(world, kvCollideTask, count, 20, &context, "collide");
	kvStackFree(&world->stack, contactIds);

	// Every worker's counts are summed, in worker order, whatever the time step.
	memset(world->manifoldCountHistogram, 0, sizeof(world->manifoldCountHistogram));
	world->hullCollideCount = 0;
	world->satCacheHitCount = 0;
	kvWorkerContext* first = world->workerContexts.data;
	for (int32_t w = 0; w < world->workerCount; ++w)
	{
		kvWorkerContext* worker = world->workerContexts.data + w;
		for (int32_t k = 0; k < 8; ++k)
		{
			world->manifoldCountHistogram[k] += worker->manifoldCountHistogram[k];
		}
		world->hullCollideCount += worker->hullCollideCount;
		world->satCacheHitCount += worker->satCacheHitCount;
		if (w > 0)
		{
			kvInPlaceUnion(&first->contactStateBitSet, &worker->contactStateBitSet);
		}
		kvArenaSync(&worker->arena);
	}
	KV_UNUSED(timeStep);

	kvUpdateContactStates(world);
}

void kvWorld_Step(kvWorldId worldId, float timeStep, int32_t subStepCount)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr || world->locked)
	{
		return;
	}
	// A time step that is not finite moves nothing, like zero.
	if (kvIsValidFloat(timeStep) == false)
	{
		timeStep = 0.0f;
	}

	world->locked = true;
	world->bodyMoveEvents.count = 0;
	world->sensorBeginEvents.count = 0;
	world->contactBeginEvents.count = 0;
	world->contactHitEvents.count = 0;
	world->jointEvents.count = 0;
	world->pendingTaskCount = 0;
	world->taskCount = 0;
	memset(&world->profile, 0, sizeof(world->profile));
	if (world->scheduler != nullptr)
	{
		kvResetScheduler(world->scheduler);
	}

	uint64_t stepTicks = kvGetTicks();

	kvBroadPhase* bp = &world->broadPhase;
	int32_t staticBodies = world->solverSets.data[kv_staticSet].bodySims.count;
	int32_t marks[5] = { kvDynamicTree_GetProxyCount(bp->trees + kvBodyType_static),
						 kvDynamicTree_GetProxyCount(bp->trees + kvBodyType_dynamic), staticBodies,
						 kvLiveCount(&world->bodyIdPool) - staticBodies, kvLiveCount(&world->contactIdPool) };
	for (int32_t i = 0; i < 5; ++i)
	{
		world->maxCapacity[i] = kvMaxInt(world->maxCapacity[i], marks[i]);
	}

	// New pairs first, so their contacts are collided in this same step.
	uint64_t pairTicks = kvGetTicks();
	kvUpdateBroadPhasePairs(world);
	world->profile.pairs = kvGetMilliseconds(pairTicks);

	kvStepContext context{};
	kvPrepareStepContext(world, &context, timeStep, subStepCount);
	context.states = world->solverSets.data[kv_awakeSet].bodyStates.data;
	world->inv_dt = context.inv_dt;
	world->inv_h = context.inv_h;

	// Manifolds of every awake contact, then begin and end of touching.
	uint64_t collideTicks = kvGetTicks();
	kvCollide(world, timeStep);
	world->profile.collide = kvGetMilliseconds(collideTicks);

	// Bodies move only on a positive time step.
	if (context.dt > 0.0f)
	{
		uint64_t solveTicks = kvGetTicks();
		kvSolve(world, &context);
		world->profile.solve = kvGetMilliseconds(solveTicks);
	}

	if (world->treeRebuildTask != nullptr)
	{
		world->finishTaskFcn(world->treeRebuildTask, world->userTaskContext);
		world->pendingTaskCount -= 1;
		world->treeRebuildTask = nullptr;
	}

	// Sensors see the poses the step ends with.
	uint64_t sensorTicks = kvGetTicks();
	kvOverlapSensors(world);
	world->profile.sensors = kvGetMilliseconds(sensorTicks);

	world->profile.step = kvGetMilliseconds(stepTicks);
	kvGrowStack(&world->stack);

	world->endEventArrayIndex = 1 - world->endEventArrayIndex;
	world->sensorEndEvents[world->endEventArrayIndex].count = 0;
	world->contactEndEvents[world->endEventArrayIndex].count = 0;
	world->locked = false;
}

void kvWorld_SetWorkerCount(kvWorldId worldId, int32_t count)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr)
	{
		return;
	}
	// Clamp first, so an out-of-range request equal to the current count after clamping is a no-op.
	int32_t workerCount = count < 1 ? 1 : (count > 32 ? 32 : count);
	if (workerCount == world->workerCount)
	{
		return;
	}
	kvDestroyWorkerContexts(world);
	world->workerCount = workerCount;
	kvCreateWorkerContexts(world);
}

int32_t kvWorld_GetWorkerCount(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr || world->locked)
	{
		return 0;
	}
	return world->workerCount;
}

// World settings

static float kvClampNonNegative(float value)
{
	// NaN is kept as passed.
	if (value < 0.0f)
	{
		return 0.0f;
	}
	return value > KV_FLT_MAX ? KV_FLT_MAX : value;
}

void kvWorld_SetGravity(kvWorldId worldId, kvVec3 gravity)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world != nullptr)
	{
		world->gravity = gravity;
	}
}

kvVec3 kvWorld_GetGravity(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->gravity : kvVec3_zero;
}

void kvWorld_EnableSleeping(kvWorldId worldId, bool flag)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr || flag == world->enableSleep)
	{
		return;
	}
	world->enableSleep = flag;
	if (flag == false)
	{
		int32_t setCount = world->solverSets.count;
		for (int32_t i = kv_firstSleepingSet; i < setCount; ++i)
		{
			if (world->solverSets.data[i].bodySims.count > 0)
			{
				kvWakeSolverSet(world, i);
			}
		}
	}
}

bool kvWorld_IsSleepingEnabled(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr && world->enableSleep;
}

void kvWorld_EnableWarmStarting(kvWorldId worldId, bool flag)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->enableWarmStarting = flag;
	}
}

bool kvWorld_IsWarmStartingEnabled(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr && world->enableWarmStarting;
}

void kvWorld_EnableContinuous(kvWorldId worldId, bool flag)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->enableContinuous = flag;
	}
}

bool kvWorld_IsContinuousEnabled(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr && world->enableContinuous;
}

void kvWorld_EnableSpeculative(kvWorldId worldId, bool flag)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->enableSpeculative = flag;
	}
}

void kvWorld_SetRestitutionThreshold(kvWorldId worldId, float value)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->restitutionThreshold = kvClampNonNegative(value);
	}
}

float kvWorld_GetRestitutionThreshold(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->restitutionThreshold : 0.0f;
}

void kvWorld_SetHitEventThreshold(kvWorldId worldId, float value)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->hitEventThreshold = kvClampNonNegative(value);
	}
}

float kvWorld_GetHitEventThreshold(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->hitEventThreshold : 0.0f;
}

void kvWorld_SetContactTuning(kvWorldId worldId, float hertz, float dampingRatio, float pushSpeed)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->contactHertz = kvClampNonNegative(hertz);
		world->contactDampingRatio = kvClampNonNegative(dampingRatio);
		world->contactPushSpeed = kvClampNonNegative(pushSpeed);
	}
}

void kvWorld_SetContactRecycleDistance(kvWorldId worldId, float distance)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->contactRecycleDistance = kvClampNonNegative(distance);
	}
}

float kvWorld_GetContactRecycleDistance(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->contactRecycleDistance : 0.0f;
}

void kvWorld_SetMaximumLinearSpeed(kvWorldId worldId, float maximumLinearSpeed)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->maxLinearSpeed = maximumLinearSpeed;
	}
}

float kvWorld_GetMaximumLinearSpeed(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->maxLinearSpeed : 0.0f;
}

int32_t kvWorld_GetAwakeBodyCount(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	return world != nullptr ? world->solverSets.data[kv_awakeSet].bodySims.count : 0;
}

void kvWorld_SetUserData(kvWorldId worldId, void* userData)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world != nullptr)
	{
		world->userData = userData;
	}
}

void* kvWorld_GetUserData(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->userData : nullptr;
}

void kvWorld_SetFrictionCallback(kvWorldId worldId, kvFrictionCallback* callback)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->frictionCallback = callback != nullptr ? callback : kvDefaultFrictionCallback;
	}
}

void kvWorld_SetRestitutionCallback(kvWorldId worldId, kvRestitutionCallback* callback)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->restitutionCallback = callback != nullptr ? callback : kvDefaultRestitutionCallback;
	}
}

void kvWorld_SetCustomFilterCallback(kvWorldId worldId, kvCustomFilterCallback* fcn, void* context)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->customFilterFcn = fcn;
		world->customFilterContext = context;
	}
}

void kvWorld_SetPreSolveCallback(kvWorldId worldId, kvPreSolveCallback* fcn, void* context)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		world->preSolveFcn = fcn;
		world->preSolveContext = context;
	}
}

void kvWorld_RebuildStaticTree(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world != nullptr)
	{
		kvDynamicTree_Rebuild(world->broadPhase.trees + kvBodyType_static, true);
	}
}

// Statistics

kvProfile kvWorld_GetProfile(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	kvProfile profile = {};
	if (world != nullptr)
	{
		profile = world->profile;
	}
	return profile;
}

kvCounters kvWorld_GetCounters(kvWorldId worldId)
{
	kvCounters counters;
	memset(&counters, 0, sizeof(counters));
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr)
	{
		return counters;
	}

	counters.bodyCount = kvLiveCount(&world->bodyIdPool);
	counters.shapeCount = kvLiveCount(&world->shapeIdPool);
	counters.contactCount = kvLiveCount(&world->contactIdPool);
	counters.jointCount = kvLiveCount(&world->jointIdPool);
	counters.islandCount = kvLiveCount(&world->islandIdPool);
	counters.stackUsed = kvGetMaxStackAllocation(&world->stack);
	const kvBroadPhase* bp = &world->broadPhase;
	counters.staticTreeHeight = kvDynamicTree_GetHeight(bp->trees + kvBodyType_static);
	counters.treeHeight = kvMaxInt(kvDynamicTree_GetHeight(bp->trees + kvBodyType_kinematic),
								   kvDynamicTree_GetHeight(bp->trees + kvBodyType_dynamic));
	counters.hullCollideCount = world->hullCollideCount;
	counters.satCacheHitCount = world->satCacheHitCount;
	counters.byteCount = kvGetByteCount();
	counters.taskCount = world->taskCount;
	memcpy(counters.manifoldCountHistogram, world->manifoldCountHistogram, sizeof(counters.manifoldCountHistogram));

	int32_t awake = world->solverSets.data[kv_awakeSet].contactIds.count;
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		const kvGraphColor* color = world->constraintGraph.colors + c;
		counters.colorCounts[c] = color->jointSims.count + color->contactIds.count + color->manifoldContacts.count;
		awake += color->contactIds.count + color->manifoldContacts.count;
	}
	counters.awakeContactCount = awake;

	for (int32_t w = 0; w < world->workerContexts.count; ++w)
	{
		const kvWorkerContext* worker = world->workerContexts.data + w;
		counters.arenaUsed = kvMaxInt(counters.arenaUsed, worker->arena.overflow->maxNeed);
		counters.recycledContactCount += worker->recycledContactCount;
		counters.maxDistanceIterations = kvMaxInt(counters.maxDistanceIterations, worker->maxDistanceIterations);
		counters.maxPushBackIterations = kvMaxInt(counters.maxPushBackIterations, worker->maxPushBackIterations);
		counters.maxRootIterations = kvMaxInt(counters.maxRootIterations, worker->maxRootIterations);
	}
	return counters;
}

void kvWorld_GetMaxCapacity(kvWorldId worldId, int32_t capacities[5])
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	for (int32_t i = 0; i < 5; ++i)
	{
		capacities[i] = world != nullptr ? world->maxCapacity[i] : 0;
	}
}

// Memory report

typedef struct kvMemoryReport
{
	int64_t total;
} kvMemoryReport;

static void kvReportLine(kvMemoryReport* report, const char* label, int64_t bytes)
{
	kvLog("%s: %d", label, (int)bytes);
	report->total += bytes;
}

template <typename A>
static int64_t kvArrayBytes(const A* a)
{
	return (int64_t)a->capacity * (int64_t)sizeof(*a->data);
}

static int64_t kvBitSetBytes(const kvBitSet* set)
{
	return 8 * (int64_t)set->blockCapacity;
}

void kvWorld_DumpMemoryStats(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr)
	{
		return;
	}
	kvMemoryReport report = { 0 };

	kvLog("id pools");
	kvReportLine(&report, "body ids", 4 * (int64_t)world->bodyIdPool.freeCapacity);
	kvReportLine(&report, "solver set ids", 4 * (int64_t)world->solverSetIdPool.freeCapacity);
	kvReportLine(&report, "joint ids", 4 * (int64_t)world->jointIdPool.freeCapacity);
	kvReportLine(&report, "contact ids", 4 * (int64_t)world->contactIdPool.freeCapacity);
	kvReportLine(&report, "island ids", 4 * (int64_t)world->islandIdPool.freeCapacity);
	kvReportLine(&report, "shape ids", 4 * (int64_t)world->shapeIdPool.freeCapacity);

	kvLog("world arrays");
	kvReportLine(&report, "bodies", kvArrayBytes(&world->bodies));
	kvReportLine(&report, "solver sets", kvArrayBytes(&world->solverSets));
	kvReportLine(&report, "joints", kvArrayBytes(&world->joints));
	kvReportLine(&report, "contacts", kvArrayBytes(&world->contacts));
	kvReportLine(&report, "islands", kvArrayBytes(&world->islands));
	int64_t links = 0;
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		const kvIsland* island = world->islands.data + i;
		links += kvArrayBytes(&island->bodyIds) + kvArrayBytes(&island->contacts) + kvArrayBytes(&island->joints);
	}
	kvReportLine(&report, "island links", links);
	kvReportLine(&report, "shapes", kvArrayBytes(&world->shapes));
	kvReportLine(&report, "sensors", kvArrayBytes(&world->sensors));

	kvLog("owned arrays");
	int64_t overlaps = 0;
	for (int32_t i = 0; i < world->sensors.count; ++i)
	{
		const kvSensor* sensor = world->sensors.data + i;
		overlaps += kvArrayBytes(&sensor->continuousHits) + kvArrayBytes(&sensor->previousVisitors) +
					kvArrayBytes(&sensor->currentVisitors);
	}
	kvReportLine(&report, "sensor overlaps", overlaps);

	kvLog("hulls");
	int64_t databaseBytes = (int64_t)kvHullMapByteCount(world->hullDatabase);
	kvLog("database: %d (%d, %d)", (int)databaseBytes, (int)kvHullMap_size(world->hullDatabase),
		  (int)kvHullMap_bucket_count(world->hullDatabase));
	report.total += databaseBytes;
	int64_t hullBytes = 0;
	for (kvHullMapItr it = kvHullMap_first(world->hullDatabase); kvHullMap_is_end(it) == false; it = kvHullMap_next(it))
	{
		hullBytes += it.data->key->byteCount;
	}
	kvReportLine(&report, "hull data", hullBytes);

	kvLog("broad-phase");
	const kvBroadPhase* bp = &world->broadPhase;
	kvReportLine(&report, "static tree", kvDynamicTree_GetByteCount(bp->trees + kvBodyType_static));
	kvReportLine(&report, "kinematic tree", kvDynamicTree_GetByteCount(bp->trees + kvBodyType_kinematic));
	kvReportLine(&report, "dynamic tree", kvDynamicTree_GetByteCount(bp->trees + kvBodyType_dynamic));
	kvReportLine(&report, "movedProxies",
				 kvBitSetBytes(bp->moveSets + 0) + kvBitSetBytes(bp->moveSets + 1) + kvBitSetBytes(bp->moveSets + 2));
	kvReportLine(&report, "moveArray", kvArrayBytes(&bp->moveArray));
	int64_t pairSetBytes = (int64_t)bp->pairSet.capacity * (int64_t)sizeof(kvSetItem);
	kvLog("pairSet: %d (%d, %d)", (int)pairSetBytes, (int)bp->pairSet.count, (int)bp->pairSet.capacity);
	report.total += pairSetBytes;

	kvLog("manifold allocators");
	kvReportLine(&report, "allocator array", kvArrayBytes(&world->blockAllocators));
	int64_t blocks = 0;
	for (int32_t i = 0; i < world->blockAllocators.count; ++i)
	{
		const kvBlockAllocator* pool = world->blockAllocators.data + i;
		blocks += 8 * (int64_t)pool->blockCapacity +
				  (int64_t)pool->blockCount * (int64_t)pool->elementSize * KV_BLOCK_ELEMENT_COUNT;
	}
	kvReportLine(&report, "blocks", blocks);

	kvLog("solver sets");
	int64_t sims = 0, states = 0, jointSims = 0, contactSims = 0, islandSims = 0;
	for (int32_t i = 0; i < world->solverSets.count; ++i)
	{
		const kvSolverSet* set = world->solverSets.data + i;
		if (set->setIndex == -1)
		{
			continue;
		}
		sims += kvArrayBytes(&set->bodySims);
		states += kvArrayBytes(&set->bodyStates);
		jointSims += kvArrayBytes(&set->jointSims);
		contactSims += kvArrayBytes(&set->contactIds);
		islandSims += kvArrayBytes(&set->islandIds);
	}
	kvReportLine(&report, "body sim", sims);
	kvReportLine(&report, "body state", states);
	kvReportLine(&report, "joint sim", jointSims);
	kvReportLine(&report, "contact sim", contactSims);
	kvReportLine(&report, "island sim", islandSims);

	kvLog("constraint graph");
	int64_t bodyBits = 0, graphJoints = 0, graphContacts = 0;
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		const kvGraphColor* color = world->constraintGraph.colors + c;
		bodyBits += kvBitSetBytes(&color->bodySet);
		graphJoints += kvArrayBytes(&color->jointSims);
		graphContacts += kvArrayBytes(&color->contactIds) + kvArrayBytes(&color->manifoldContacts);
	}
	kvReportLine(&report, "body bit sets", bodyBits);
	kvReportLine(&report, "joint sim", graphJoints);
	kvReportLine(&report, "contact sim", graphContacts);

	kvLog("task contexts");
	int64_t workers = kvArrayBytes(&world->workerContexts);
	for (int32_t w = 0; w < world->workerContexts.count; ++w)
	{
		const kvWorkerContext* worker = world->workerContexts.data + w;
		workers += 8 * (int64_t)worker->sensorHits.capacity + kvBitSetBytes(&worker->contactStateBitSet) +
				   kvBitSetBytes(&worker->jointStateBitSet) + kvBitSetBytes(&worker->hitContactBitSet) +
				   kvBitSetBytes(&worker->enlargedSimBitSet) + kvBitSetBytes(&worker->awakeIslandBitSet);
	}
	kvReportLine(&report, "worker", workers);
	int64_t sensorContexts = kvArrayBytes(&world->sensorTaskContexts);
	for (int32_t w = 0; w < world->sensorTaskContexts.count; ++w)
	{
		sensorContexts += kvBitSetBytes(&world->sensorTaskContexts.data[w].eventBits);
	}
	kvReportLine(&report, "sensor", sensorContexts);
	int64_t events = kvArrayBytes(&world->bodyMoveEvents) + kvArrayBytes(&world->sensorBeginEvents) +
					 kvArrayBytes(&world->contactBeginEvents) + kvArrayBytes(world->sensorEndEvents + 0) +
					 kvArrayBytes(world->sensorEndEvents + 1) + kvArrayBytes(world->contactEndEvents + 0) +
					 kvArrayBytes(world->contactEndEvents + 1) + kvArrayBytes(&world->contactHitEvents) +
					 kvArrayBytes(&world->jointEvents);
	kvReportLine(&report, "events", events);
	kvReportLine(&report, "debug draw",
				 kvBitSetBytes(&world->drawnBodySet) + kvBitSetBytes(&world->drawnJointSet) +
					 kvBitSetBytes(&world->drawnContactSet) + kvBitSetBytes(&world->drawnIslandSet));
	kvReportLine(&report, "stack allocator", kvGetStackCapacity(&world->stack));
	kvLog("total: %u KB", (unsigned)(report.total / 1024));
}

// World queries. Every exact test runs relative to the query origin: the body transforms are
// shifted by it and the query geometry is given relative to it, so answers do not lose precision
// far from the world origin.

typedef struct kvQueryContext
{
	kvWorld* world;
	kvOverlapResultFcn* overlapFcn;
	kvCastResultFcn* castFcn;
	kvPlaneResultFcn* planeFcn;
	kvQueryFilter filter;
	// Cast queries: the last value in [0, 1] a callback returned, 1 at the start.
	float fraction;
	kvVec3 origin;
	kvShapeProxy proxy;
	kvShapeCastInput castInput;
	kvCapsule mover;
	void* userContext;
} kvQueryContext;

// Null while locked: a query from inside a step's callbacks answers empty.
static kvWorld* kvGetQueryWorld(kvWorldId worldId, const char* name)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr)
	{
		kvLog("%s: invalid world id", name);
		return nullptr;
	}
	return world->locked ? nullptr : world;
}

// The body's transform read in place (kvGetBodyTransformQuick without the call): it runs for every
// leaf a walk reaches.
static inline kvTransform kvGetQueryTransform(const kvWorld* world, const kvShape* shape, kvVec3 origin)
{
	const kvBody* body = world->bodies.data + shape->bodyId;
	kvTransform transform = world->solverSets.data[body->setIndex].bodySims.data[body->localIndex].transform;
	transform.p = kvSub(transform.p, origin);
	return transform;
}

static void kvAddTreeStats(kvTreeStats* total, kvTreeStats stats)
{
	total->nodeVisits += stats.nodeVisits;
	total->leafVisits += stats.leafVisits;
}

static kvAABB kvMoverAABB(const kvCapsule* mover, kvVec3 origin)
{
	kvVec3 r = { mover->radius, mover->radius, mover->radius };
	kvVec3 lower = kvSub(kvMin(mover->center1, mover->center2), r);
	kvVec3 upper = kvAdd(kvMax(mover->center1, mover->center2), r);
	return kvAABB{ kvAdd(lower, origin), kvAdd(upper, origin) };
}

static bool kvTreeQueryCallback(int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvQueryContext* query = (kvQueryContext*)context;
	kvWorld* world = query->world;
	const kvShape* shape = world->shapes.data + (int32_t)userData;
	if (kvShouldQueryShape(shape, query->filter) == false)
	{
		return true;
	}
	return query->overlapFcn(kvMakeShapeId(world, shape), query->userContext);
}

kvTreeStats kvWorld_OverlapAABB(kvWorldId worldId, kvAABB box, kvQueryFilter filter, kvOverlapResultFcn* fcn,
								void* context)
{
	kvTreeStats total = {};
	kvWorld* world = kvGetQueryWorld(worldId, "kvWorld_OverlapAABB");
	if (world == nullptr)
	{
		return total;
	}
	if (kvIsValidAABB(box) == false || fcn == nullptr)
	{
		kvLog("kvWorld_OverlapAABB: %s", fcn == nullptr ? "callback is null" : "box is not finite or inverted");
		return total;
	}

	kvQueryContext query = {};
	query.world = world;
	query.overlapFcn = fcn;
	query.filter = filter;
	query.userContext = context;
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvAddTreeStats(&total, kvDynamicTree_Query(world->broadPhase.trees + i, box, filter.maskBits, false,
												   kvTreeQueryCallback, &query));
	}
	return total;
}

static bool kvTreeOverlapCallback(int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvQueryContext* query = (kvQueryContext*)context;
	kvWorld* world = query->world;
	const kvShape* shape = world->shapes.data + (int32_t)userData;
	if (kvShouldQueryShape(shape, query->filter) == false)
	{
		return true;
	}
	if (kvOverlapShape(shape, &query->proxy, kvGetQueryTransform(world, shape, query->origin)) == false)
	{
		return true;
	}
	return query->overlapFcn(kvMakeShapeId(world, shape), query->userContext);
}

kvTreeStats kvWorld_OverlapShape(kvWorldId worldId, kvVec3 origin, const kvShapeProxy* proxy, kvQueryFilter filter,
								 kvOverlapResultFcn* fcn, void* context)
{
	kvTreeStats total = {};
	kvWorld* world = kvGetQueryWorld(worldId, "kvWorld_OverlapShape");
	kvQueryContext query = {};
	if (world == nullptr || kvMakeQueryProxy(&query.proxy, proxy, "kvWorld_OverlapShape") == false)
	{
		return total;
	}
	if (kvIsValidVec3(origin) == false || fcn == nullptr)
	{
		kvLog("kvWorld_OverlapShape: %s", fcn == nullptr ? "callback is null" : "origin is not finite");
		return total;
	}

	query.world = world;
	query.overlapFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.userContext = context;
	kvAABB box = kvComputeProxyAABB(&query.proxy);
	box = kvAABB{ kvAdd(box.lowerBound, origin), kvAdd(box.upperBound, origin) };
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvAddTreeStats(&total, kvDynamicTree_Query(world->broadPhase.trees + i, box, filter.maskBits, false,
												   kvTreeOverlapCallback, &query));
	}
	return total;
}

// Ray casts

static float kvStoreClosestHit(kvRayResult* result, kvShapeId shapeId, kvVec3 point, kvVec3 normal, float fraction,
							   uint64_t userMaterialId, int32_t triangleIndex, int32_t childIndex)
{
	// A ray that starts inside a shape looks past it.
	if (fraction == 0.0f)
	{
		return -1.0f;
	}
	result->shapeId = shapeId;
	result->point = point;
	result->normal = normal;
	result->userMaterialId = userMaterialId;
	result->fraction = fraction;
	result->triangleIndex = triangleIndex;
	result->childIndex = childIndex;
	result->hit = true;
	return fraction;
}

float kvRayCastClosestFcn(kvShapeId shapeId, kvVec3 point, kvVec3 normal, float fraction, uint64_t userMaterialId,
						  int32_t triangleIndex, int32_t childIndex, void* context)
{
	return kvStoreClosestHit((kvRayResult*)context, shapeId, point, normal, fraction, userMaterialId, triangleIndex,
							 childIndex);
}

// The shape's hit, in the query's frame, or a miss.
static inline bool kvCastQueryShape(kvQueryContext* query, const kvShape* shape, const kvRayCastInput* input,
									kvCastOutput* output)
{
	if (kvShouldQueryShape(shape, query->filter) == false)
	{
		return false;
	}
	kvRayCastInput local = { kvVec3_zero, input->translation, input->maxFraction };
	*output = kvRayCastShape(shape, &local, kvGetQueryTransform(query->world, shape, query->origin));
	return output->hit;
}

static float kvRayCastCallback(const kvRayCastInput* input, int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvQueryContext* query = (kvQueryContext*)context;
	const kvShape* shape = query->world->shapes.data + (int32_t)userData;
	kvCastOutput output;
	if (kvCastQueryShape(query, shape, input, &output) == false)
	{
		return input->maxFraction;
	}
	float value = query->castFcn(kvMakeShapeId(query->world, shape), kvAdd(output.point, query->origin), output.normal,
								 output.fraction, kvGetShapeHitMaterialId(shape, output.materialIndex),
								 output.triangleIndex, output.childIndex, query->userContext);
	if (0.0f <= value && value <= 1.0f)
	{
		query->fraction = value;
	}
	return value;
}

// kvRayCastCallback with kvRayCastClosestFcn inlined.
static float kvRayCastClosestCallback(const kvRayCastInput* input, int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvQueryContext* query = (kvQueryContext*)context;
	const kvShape* shape = query->world->shapes.data + (int32_t)userData;
	kvCastOutput output;
	if (kvCastQueryShape(query, shape, input, &output) == false)
	{
		return input->maxFraction;
	}
	float value = kvStoreClosestHit((kvRayResult*)query->userContext, kvMakeShapeId(query->world, shape),
									kvAdd(output.point, query->origin), output.normal, output.fraction,
									kvGetShapeHitMaterialId(shape, output.materialIndex), output.triangleIndex,
									output.childIndex);
	if (0.0f <= value && value <= 1.0f)
	{
		query->fraction = value;
	}
	return value;
}

// Static, kinematic, dynamic: each tree starts from the fraction the previous ones left, and a
// fraction of 0 ends the query.
static kvTreeStats kvWalkRay(kvQueryContext* query, kvVec3 origin, kvVec3 translation, kvTreeRayCastFcn* fcn)
{
	kvTreeStats total = {};
	kvRayCastInput input = { origin, translation, 1.0f };
	query->fraction = 1.0f;
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvAddTreeStats(&total, kvDynamicTree_RayCast(query->world->broadPhase.trees + i, &input,
													 query->filter.maskBits, false, fcn, query));
		if (query->fraction == 0.0f)
		{
			break;
		}
		input.maxFraction = query->fraction;
	}
	return total;
}

static bool kvIsValidQueryRay(kvVec3 origin, kvVec3 translation, const char* name)
{
	if (kvIsValidVec3(origin) == false || kvIsValidVec3(translation) == false)
	{
		kvLog("%s: origin or translation is not finite", name);
		return false;
	}
	return true;
}

kvTreeStats kvWorld_CastRay(kvWorldId worldId, kvVec3 origin, kvVec3 translation, kvQueryFilter filter,
							kvCastResultFcn* fcn, void* context)
{
	kvWorld* world = kvGetQueryWorld(worldId, "kvWorld_CastRay");
	if (world == nullptr || kvIsValidQueryRay(origin, translation, "kvWorld_CastRay") == false)
	{
		return kvTreeStats{};
	}
	if (fcn == nullptr)
	{
		kvLog("kvWorld_CastRay: callback is null");
		return kvTreeStats{};
	}

	kvQueryContext query = {};
	query.world = world;
	query.castFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.userContext = context;
	kvTreeRayCastFcn* treeFcn = fcn == kvRayCastClosestFcn ? kvRayCastClosestCallback : kvRayCastCallback;
	return kvWalkRay(&query, origin, translation, treeFcn);
}

kvRayResult kvWorld_CastRayClosest(kvWorldId worldId, kvVec3 origin, kvVec3 translation, kvQueryFilter filter)
{
	kvRayResult result = {};
	kvWorld* world = kvGetQueryWorld(worldId, "kvWorld_CastRayClosest");
	if (world == nullptr || kvIsValidQueryRay(origin, translation, "kvWorld_CastRayClosest") == false)
	{
		return result;
	}

	kvQueryContext query = {};
	query.world = world;
	query.castFcn = kvRayCastClosestFcn;
	query.filter = filter;
	query.origin = origin;
	query.userContext = &result;
	result.treeStats = kvWalkRay(&query, origin, translation, kvRayCastClosestCallback);
	return result;
}

// Shape casts

static float kvShapeCastCallback(const kvBoxCastInput* input, int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvQueryContext* query = (kvQueryContext*)context;
	kvWorld* world = query->world;
	const kvShape* shape = world->shapes.data + (int32_t)userData;
	if (kvShouldQueryShape(shape, query->filter) == false)
	{
		return input->maxFraction;
	}

	kvShapeCastInput castInput = query->castInput;
	castInput.maxFraction = input->maxFraction;
	kvCastOutput output = kvShapeCastShape(shape, &castInput, kvGetQueryTransform(world, shape, query->origin));
	if (output.hit == false)
	{
		return input->maxFraction;
	}

	float value = query->castFcn(kvMakeShapeId(world, shape), kvAdd(output.point, query->origin), output.normal,
								 output.fraction, kvGetShapeHitMaterialId(shape, output.materialIndex),
								 output.triangleIndex, output.childIndex, query->userContext);
	if (0.0f <= value && value <= 1.0f)
	{
		query->fraction = value;
	}
	return value;
}

// As kvWalkRay, for a box swept through the trees.
static kvTreeStats kvWalkBoxCast(kvQueryContext* query, kvAABB box, kvVec3 translation, kvTreeBoxCastFcn* fcn)
{
	kvTreeStats total = {};
	kvBoxCastInput input = { box, translation, 1.0f };
	query->fraction = 1.0f;
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvAddTreeStats(&total, kvDynamicTree_BoxCast(query->world->broadPhase.trees + i, &input,
													 query->filter.maskBits, false, fcn, query));
		if (query->fraction == 0.0f)
		{
			break;
		}
		input.maxFraction = query->fraction;
	}
	return total;
}

kvTreeStats kvWorld_CastShape(kvWorldId worldId, kvVec3 origin, const kvShapeProxy* proxy, kvVec3 translation,
							  kvQueryFilter filter, kvCastResultFcn* fcn, void* context)
{
	kvWorld* world = kvGetQueryWorld(worldId, "kvWorld_CastShape");
	kvQueryContext query = {};
	if (world == nullptr || kvMakeQueryProxy(&query.castInput.proxy, proxy, "kvWorld_CastShape") == false ||
		kvIsValidQueryRay(origin, translation, "kvWorld_CastShape") == false)
	{
		return kvTreeStats{};
	}
	if (fcn == nullptr)
	{
		kvLog("kvWorld_CastShape: callback is null");
		return kvTreeStats{};
	}

	query.world = world;
	query.castFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.userContext = context;
	query.castInput.translation = translation;
	query.castInput.maxFraction = 1.0f;
	query.castInput.canEncroach = false;
	kvAABB box = kvComputeProxyAABB(&query.castInput.proxy);
	box = kvAABB{ kvAdd(box.lowerBound, origin), kvAdd(box.upperBound, origin) };
	return kvWalkBoxCast(&query, box, translation, kvShapeCastCallback);
}

// Character mover

static bool kvTreeCollideCallback(int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvQueryContext* query = (kvQueryContext*)context;
	kvWorld* world = query->world;
	const kvShape* shape = world->shapes.data + (int32_t)userData;
	if (kvShouldQueryShape(shape, query->filter) == false)
	{
		return true;
	}

	kvPlaneResult planes[64];
	int32_t count = kvCollideMover(planes, KV_ARRAY_COUNT(planes), shape, &query->mover,
								   kvGetQueryTransform(world, shape, query->origin));
	if (count == 0)
	{
		return true;
	}
	return query->planeFcn(kvMakeShapeId(world, shape), planes, count, query->userContext);
}

void kvWorld_CollideMover(kvWorldId worldId, kvVec3 origin, const kvCapsule* mover, kvQueryFilter filter,
						  kvPlaneResultFcn* fcn, void* context)
{
	kvWorld* world = kvGetQueryWorld(worldId, "kvWorld_CollideMover");
	if (world == nullptr || kvIsValidQueryMover(mover, "kvWorld_CollideMover") == false)
	{
		return;
	}
	if (kvIsValidVec3(origin) == false || fcn == nullptr)
	{
		kvLog("kvWorld_CollideMover: %s", fcn == nullptr ? "callback is null" : "origin is not finite");
		return;
	}

	kvQueryContext query = {};
	query.world = world;
	query.planeFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.mover = *mover;
	query.userContext = context;
	kvAABB box = kvMoverAABB(mover, origin);
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvDynamicTree_Query(world->broadPhase.trees + i, box, filter.maskBits, false, kvTreeCollideCallback, &query);
	}
}

static float kvMoverCastCallback(const kvBoxCastInput* input, int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvQueryContext* query = (kvQueryContext*)context;
	kvWorld* world = query->world;
	const kvShape* shape = world->shapes.data + (int32_t)userData;
	if (kvShouldQueryShape(shape, query->filter) == false)
	{
		return query->fraction;
	}
	if (query->overlapFcn != nullptr && query->overlapFcn(kvMakeShapeId(world, shape), query->userContext) == false)
	{
		return query->fraction;
	}

	kvShapeCastInput castInput = query->castInput;
	castInput.maxFraction = input->maxFraction;
	kvCastOutput output = kvShapeCastShape(shape, &castInput, kvGetQueryTransform(world, shape, query->origin));
	// A shape touched at the start does not hold the mover back; it may move away from it.
	if (output.hit == false || output.fraction == 0.0f)
	{
		return query->fraction;
	}
	query->fraction = kvMinFloat(query->fraction, output.fraction);
	return query->fraction;
}

float kvWorld_CastMover(kvWorldId worldId, kvVec3 origin, const kvCapsule* mover, kvVec3 translation,
						kvQueryFilter filter, kvOverlapResultFcn* fcn, void* context)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr)
	{
		kvLog("kvWorld_CastMover: invalid world id");
		return 0.0f;
	}
	if (world->locked)
	{
		return 1.0f;
	}
	// Refused input moves the mover nowhere.
	if (kvIsValidQueryMover(mover, "kvWorld_CastMover") == false ||
		kvIsValidQueryRay(origin, translation, "kvWorld_CastMover") == false)
	{
		return 0.0f;
	}

	kvQueryContext query = {};
	query.world = world;
	query.overlapFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.mover = *mover;
	query.userContext = context;
	query.castInput.proxy = kvShapeProxy{ &query.mover.center1, 2, mover->radius };
	query.castInput.translation = translation;
	query.castInput.maxFraction = 1.0f;
	query.castInput.canEncroach = mover->radius > 0.0f;
	kvWalkBoxCast(&query, kvMoverAABB(mover, origin), translation, kvMoverCastCallback);
	return query.fraction;
}
