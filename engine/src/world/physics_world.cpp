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
	KV_ASSERT(0 <= slot && slot <= UINT16_MAX);
	return kv_worlds + (slot & KV_WORLD_SLOT_MASK);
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

kvWorld* kvGetWorldToChange(kvWorldId id, const char* caller)
{
	kvWorld* world = kvGetLiveWorld(id);
	if (world == nullptr)
	{
		kvLog("%s: worldId is not a live world", caller);
		return nullptr;
	}
	return world->locked ? nullptr : world;
}

kvWorldId kvMakeWorldId(const kvWorld* world)
{
	return kvWorldId{ (uint16_t)((world->worldId & KV_WORLD_SLOT_MASK) + 1), world->generation };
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

// Definition checks

// One capacity's storage: count elements of elementSize must fit one allocation.
typedef struct kvCapacityUse
{
	const char* field;
	int64_t count;
	int64_t elementSize;
} kvCapacityUse;

static bool kvCheckCapacities(const kvCapacities* c)
{
	const char* names[5] = { "staticShapeCapacity", "dynamicShapeCapacity", "staticBodyCapacity", "dynamicBodyCapacity",
							 "contactCapacity" };
	const int32_t values[5] = { c->staticShapeCapacity, c->dynamicShapeCapacity, c->staticBodyCapacity,
								c->dynamicBodyCapacity, c->contactCapacity };
	for (int32_t i = 0; i < 5; ++i)
	{
		if (values[i] < 0)
		{
			kvLog("kvCreateWorld: worldDef.capacities.%s is negative", names[i]);
			return false;
		}
	}

	int64_t staticShapes = c->staticShapeCapacity, dynamicShapes = c->dynamicShapeCapacity;
	int64_t staticBodies = c->staticBodyCapacity, dynamicBodies = c->dynamicBodyCapacity;
	int64_t contacts = c->contactCapacity;
	if (staticShapes + dynamicShapes > KV_MAX_SHAPES)
	{
		kvLog("kvCreateWorld: worldDef.capacities hold more shapes than a world can have (%d)", KV_MAX_SHAPES);
		return false;
	}

	// Every reservation made from the capacities, in 64 bits; the pair set rounds twice the contact
	// capacity up to a power of two.
	const kvCapacityUse uses[] = {
		{ "staticShapeCapacity", 2 * staticShapes, (int64_t)sizeof(kvTreeNode) },
		{ "dynamicShapeCapacity", 2 * dynamicShapes, (int64_t)sizeof(kvTreeNode) },
		{ "staticShapeCapacity + dynamicShapeCapacity", staticShapes + dynamicShapes, (int64_t)sizeof(kvShape) },
		{ "staticBodyCapacity", staticBodies, (int64_t)sizeof(kvBodySim) },
		{ "dynamicBodyCapacity", dynamicBodies, (int64_t)sizeof(kvBodySim) },
		{ "dynamicBodyCapacity", dynamicBodies, (int64_t)sizeof(kvIsland) },
		{ "staticBodyCapacity + dynamicBodyCapacity", staticBodies + dynamicBodies, (int64_t)sizeof(kvBody) },
		{ "contactCapacity", contacts, (int64_t)sizeof(kvContact) },
		{ "contactCapacity", 4 * contacts, (int64_t)sizeof(kvSetItem) },
	};
	for (const kvCapacityUse& use : uses)
	{
		if (kvCheckedSize(use.count, use.elementSize) < 0)
		{
			kvLog("kvCreateWorld: worldDef.capacities.%s is too large", use.field);
			return false;
		}
	}
	return true;
}

// Tuning values: finite, negatives brought to 0 as their setters do.
static bool kvCheckTuning(float* value, const char* field)
{
	if (kvIsValidFloat(*value) == false)
	{
		kvLog("kvCreateWorld: worldDef.%s is not finite", field);
		return false;
	}
	*value = *value < 0.0f ? 0.0f : *value;
	return true;
}

// A checked copy of the definition, or false after one log line naming the field.
static bool kvCheckWorldDef(kvWorldDef* checked, const kvWorldDef* def)
{
	if (def == nullptr)
	{
		kvLog("kvCreateWorld: worldDef is null");
		return false;
	}
	if (def->defMarker != KV_SECRET_COOKIE)
	{
		kvLog("kvCreateWorld: worldDef was not made by kvDefaultWorldDef");
		return false;
	}
	*checked = *def;
	if (kvIsValidVec3(def->gravity) == false)
	{
		kvLog("kvCreateWorld: worldDef.gravity is not finite");
		return false;
	}
	if (kvCheckTuning(&checked->restitutionThreshold, "restitutionThreshold") == false ||
		kvCheckTuning(&checked->hitEventThreshold, "hitEventThreshold") == false ||
		kvCheckTuning(&checked->contactHertz, "contactHertz") == false ||
		kvCheckTuning(&checked->contactDampingRatio, "contactDampingRatio") == false ||
		kvCheckTuning(&checked->contactPushSpeed, "contactPushSpeed") == false)
	{
		return false;
	}
	if (kvIsValidFloat(def->maximumLinearSpeed) == false || def->maximumLinearSpeed < 0.0f)
	{
		kvLog("kvCreateWorld: worldDef.maximumLinearSpeed is negative or not finite");
		return false;
	}
	return kvCheckCapacities(&def->capacities);
}

kvWorldId kvCreateWorld(const kvWorldDef* userDef)
{
	kvWorldDef checkedDef;
	if (kvCheckWorldDef(&checkedDef, userDef) == false)
	{
		return kv_nullWorldId;
	}
	const kvWorldDef* def = &checkedDef;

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
	world->worldId = (uint16_t)(slot | (generation << KV_WORLD_SLOT_BITS));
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
	world->contactRecycleDistance = 10.0f * KV_LINEAR_SLOP;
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
	kvWorld* world = kvGetWorldToChange(worldId, "kvDestroyWorld");
	if (world == nullptr)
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
	return (world->worldId & KV_WORLD_SLOT_MASK) == id.index1 - 1 && world->generation == id.generation && world->inUse;
}

// The world of an object handle, when its slot holds the world that made the handle.
static kvWorld* kvGetHandleWorld(uint16_t world0)
{
	kvWorld* world = kv_worlds + (world0 & KV_WORLD_SLOT_MASK);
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

static int32_t kvLiveCount(const kvIdPool* pool)
{
	return pool->nextIndex - pool->freeCount;
}

void kvMergeWorkerBitSets(kvWorld* world, kvBitSet kvWorkerContext::*bitSet)
{
	kvWorkerContext* workers = world->workerContexts.data;
	for (int32_t i = 1; i < world->workerContexts.count; ++i)
	{
		kvInPlaceUnion(&(workers[0].*bitSet), &(workers[i].*bitSet));
	}
}

void kvFinishTreeRebuild(kvWorld* world)
{
	if (world->treeRebuildTask != nullptr)
	{
		world->finishTaskFcn(world->treeRebuildTask, world->userTaskContext);
		world->pendingTaskCount -= 1;
		world->treeRebuildTask = nullptr;
	}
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

	// Manifolds of every awake contact, then begin and end of touching.
	uint64_t collideTicks = kvGetTicks();
	kvCollide(world);
	kvUpdateContactStates(world);
	world->profile.collide = kvGetMilliseconds(collideTicks);

	// Bodies move only on a positive time step.
	if (context.dt > 0.0f)
	{
		uint64_t solveTicks = kvGetTicks();
		kvSolve(world, &context);
		world->profile.solve = kvGetMilliseconds(solveTicks);
	}

	// The solver's refit finishes the tree rebuild; without a solve it is finished here.
	kvFinishTreeRebuild(world);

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
	kvWorld* world = kvGetWorldToChange(worldId, "kvWorld_SetWorkerCount");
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

// The world a setting goes to; the setters that act while locked pass evenWhenLocked.
static kvWorld* kvGetWorldToSet(kvWorldId worldId, const char* caller, bool evenWhenLocked)
{
	if (evenWhenLocked == false)
	{
		return kvGetWorldToChange(worldId, caller);
	}
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr)
	{
		kvLog("%s: worldId is not a live world", caller);
	}
	return world;
}

// Non-finite values are refused with a log line naming the argument.
static bool kvIsFiniteSetting(float value, const char* caller, const char* argument)
{
	if (kvIsValidFloat(value) == false)
	{
		kvLog("%s: %s is not finite", caller, argument);
		return false;
	}
	return true;
}

static float kvClampNonNegative(float value)
{
	return value < 0.0f ? 0.0f : value;
}

void kvWorld_SetGravity(kvWorldId worldId, kvVec3 gravity)
{
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_SetGravity", true);
	if (world == nullptr)
	{
		return;
	}
	if (kvIsValidVec3(gravity) == false)
	{
		kvLog("kvWorld_SetGravity: gravity is not finite");
		return;
	}
	world->gravity = gravity;
}

kvVec3 kvWorld_GetGravity(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->gravity : kvVec3_zero;
}

void kvWorld_EnableSleeping(kvWorldId worldId, bool flag)
{
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_EnableSleeping", false);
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
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_EnableWarmStarting", false);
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
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_EnableContinuous", false);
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
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_EnableSpeculative", false);
	if (world != nullptr)
	{
		world->enableSpeculative = flag;
	}
}

void kvWorld_SetRestitutionThreshold(kvWorldId worldId, float value)
{
	const char* caller = "kvWorld_SetRestitutionThreshold";
	kvWorld* world = kvGetWorldToSet(worldId, caller, false);
	if (world != nullptr && kvIsFiniteSetting(value, caller, "value"))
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
	const char* caller = "kvWorld_SetHitEventThreshold";
	kvWorld* world = kvGetWorldToSet(worldId, caller, false);
	if (world != nullptr && kvIsFiniteSetting(value, caller, "value"))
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
	const char* caller = "kvWorld_SetContactTuning";
	kvWorld* world = kvGetWorldToSet(worldId, caller, false);
	if (world == nullptr)
	{
		return;
	}
	// All three or none.
	if (kvIsFiniteSetting(hertz, caller, "hertz") == false ||
		kvIsFiniteSetting(dampingRatio, caller, "dampingRatio") == false ||
		kvIsFiniteSetting(pushSpeed, caller, "pushSpeed") == false)
	{
		return;
	}
	world->contactHertz = kvClampNonNegative(hertz);
	world->contactDampingRatio = kvClampNonNegative(dampingRatio);
	world->contactPushSpeed = kvClampNonNegative(pushSpeed);
}

void kvWorld_SetContactRecycleDistance(kvWorldId worldId, float distance)
{
	const char* caller = "kvWorld_SetContactRecycleDistance";
	kvWorld* world = kvGetWorldToSet(worldId, caller, false);
	if (world != nullptr && kvIsFiniteSetting(distance, caller, "distance"))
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
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_SetMaximumLinearSpeed", false);
	if (world == nullptr)
	{
		return;
	}
	// A negative limit would flip every velocity the clamp touches.
	if (kvIsValidFloat(maximumLinearSpeed) == false || maximumLinearSpeed < 0.0f)
	{
		kvLog("kvWorld_SetMaximumLinearSpeed: maximumLinearSpeed is negative or not finite");
		return;
	}
	world->maxLinearSpeed = maximumLinearSpeed;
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
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_SetUserData", true);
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
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_SetFrictionCallback", false);
	if (world != nullptr)
	{
		world->frictionCallback = callback != nullptr ? callback : kvDefaultFrictionCallback;
	}
}

void kvWorld_SetRestitutionCallback(kvWorldId worldId, kvRestitutionCallback* callback)
{
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_SetRestitutionCallback", false);
	if (world != nullptr)
	{
		world->restitutionCallback = callback != nullptr ? callback : kvDefaultRestitutionCallback;
	}
}

void kvWorld_SetCustomFilterCallback(kvWorldId worldId, kvCustomFilterCallback* fcn, void* context)
{
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_SetCustomFilterCallback", false);
	if (world != nullptr)
	{
		world->customFilterFcn = fcn;
		world->customFilterContext = context;
	}
}

void kvWorld_SetPreSolveCallback(kvWorldId worldId, kvPreSolveCallback* fcn, void* context)
{
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_SetPreSolveCallback", false);
	if (world != nullptr)
	{
		world->preSolveFcn = fcn;
		world->preSolveContext = context;
	}
}

void kvWorld_RebuildStaticTree(kvWorldId worldId)
{
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_RebuildStaticTree", false);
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
	if (capacities == nullptr)
	{
		kvLog("kvWorld_GetMaxCapacity: capacities is null");
		return;
	}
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
