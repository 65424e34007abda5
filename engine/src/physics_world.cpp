// The world table, world creation and destruction, handles and the hull database.
#include "physics_world.h"

#include "hash_map.h"
#include "scheduler.h"
#include "timer.h"

#include <atomic>

// Keeps a fixed table of worlds in static storage and hands out handles to their slots, each a
// one-based index plus a generation. kvCreateWorld claims a free slot and fills it, and
// kvDestroyWorld frees what it holds and raises the generation, so older handles stop matching.
// The handle checks and event getters rest on that pairing, and the getters also return nothing
// while a world is locked. Each world also has a map, declared here, from hull contents to a
// reference count, so shapes with equal hulls can share one stored copy.
KV_HASH_MAP(kvHullMap, const kvHull*, int32_t, kvHashHullData, kvCompareHullData)

// World table

static kvWorld kv_worlds[KV_MAX_WORLDS];
static std::atomic<int32_t> kv_worldCount{ 0 };
// High-water mark, raised in kvCreateWorld and not lowered when a world is destroyed.
static int32_t kv_maxWorldCount = 0;

// Checks only the index range, and only by assertion; the generation is not compared. Code holding
// a handle that may be stale goes through kvGetLiveWorld instead.
kvWorld* kvGetWorldFromId(kvWorldId id)
{
	KV_ASSERT(1 <= id.index1 && id.index1 <= KV_MAX_WORLDS);
	return kv_worlds + (id.index1 - 1);
}

// Null means the world is locked, so a caller must test the result before changing anything.
kvWorld* kvGetUnlockedWorldFromId(kvWorldId id)
{
	kvWorld* world = kvGetWorldFromId(id);
	return world->locked ? nullptr : world;
}

// Takes a zero-based slot, unlike the one-based index1 of a kvWorldId: slot 0 here is the world
// whose handle has index1 1.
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

// Validates range, generation and use before forming the pointer, so an out-of-range or outdated
// id gives null rather than an assertion.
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
	// Runs the task to completion on the calling thread, so there is nothing left to wait for and
	// the returned handle is null.
	task(taskContext);
	return nullptr;
}

void kvDefaultFinishTaskFcn(void* taskHandle, void* userTaskContext)
{
	KV_UNUSED(taskHandle, userTaskContext);
}

// Default material mixing

static float kvDefaultFrictionCallback(float frictionA, uint64_t userMaterialIdA, float frictionB, uint64_t userMaterialIdB)
{
	KV_UNUSED(userMaterialIdA, userMaterialIdB);
	// Geometric mean, so a frictionless surface wins: 0.2 with 0.8 gives sqrt(0.16) = 0.4, while 0
	// with anything gives 0.
	return sqrtf(frictionA * frictionB);
}

static float kvDefaultRestitutionCallback(float restitutionA, uint64_t userMaterialIdA, float restitutionB,
										  uint64_t userMaterialIdB)
{
	KV_UNUSED(userMaterialIdA, userMaterialIdB);
	// The bouncier surface decides: 0.1 against 0.6 gives 0.6.
	return restitutionA > restitutionB ? restitutionA : restitutionB;
}

// Worker contexts

static void kvCreateWorkerContexts(kvWorld* world)
{
	// world->workerCount must already hold its final value, since one worker context and one
	// sensor context are made per worker.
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
		// Zeroed memory would read as island 0, so "no island" has to be written explicitly.
		context->splitIslandId = -1;

		kvSensorTaskContext* sensorContext = kvArrayAddZeroed(&world->sensorTaskContexts, count);
		sensorContext->eventBits = kvCreateBitSet(128);
	}
}

// Frees the storage inside each context before the arrays that hold the contexts; the reverse
// order would lose the inner pointers.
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
	// A set's id doubles as its index in solverSets. This holds here because permanent sets are
	// added to a fresh pool and an empty array, giving ids 0, 1 and 2 in call order.
	KV_ASSERT(setId == world->solverSets.count);
	kvSolverSet* set = kvArrayAddZeroed(&world->solverSets, 8);
	set->setIndex = setId;
	return set;
}

kvWorldId kvCreateWorld(const kvWorldDef* def)
{
	int32_t slot = -1;
	// The lowest free slot is taken, so a destroyed world's slot is soon reused; the generation is
	// what tells the two worlds apart.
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

	// fetch_add returns the value before the addition, hence the + 1 to get the count including
	// this world.
	int32_t count = kv_worldCount.fetch_add(1, std::memory_order_relaxed) + 1;
	kv_maxWorldCount = count > kv_maxWorldCount ? count : kv_maxWorldCount;

	kvInitializeContactRegisters();

	kvWorld* world = kv_worlds + slot;
	// The generation must survive the clear below. Resetting it to 0 would let handles from an
	// earlier world in this slot match again.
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
	// Capacities from the definition are only starting sizes with a floor of 16: 100 static and
	// 500 dynamic bodies reserve 600, while 0 and 0 reserve 16.
	kvArrayReserve(&world->bodies,
				   kvMaxInt(16, capacities->staticBodyCapacity + capacities->dynamicBodyCapacity));

	kvArrayReserve(&world->solverSets, 8);
	world->solverSetIdPool = kvCreateIdPool();
	{
		// The order of these three sets fixes their ids. Set 0 is sized for static bodies, set 1
		// gets no reservation, and set 2 is sized for dynamic bodies, their states and contacts.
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
	// End events have two buffers, selected by endEventArrayIndex; begin events have one. The
	// getters read the buffer that the index does not select.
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
	// Scales with the length unit: 0.05 at one unit per meter, 5 at 100 units per meter.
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
	// User hooks count only as a pair; with one of them missing, the definition is treated as
	// having none.
	bool userHooks = def->addTaskFcn != nullptr && def->finishTaskFcn != nullptr;
	// A count of 0 or less runs serially even when hooks are given, and so does 1 without hooks. A
	// count of 1 with hooks uses the hooks, and 4 without hooks starts the built-in scheduler with
	// 4 workers.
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
		// The scheduler is passed back to its own enqueue and finish functions as the task
		// context. The world also owns it and destroys it in kvDestroyWorld.
		world->userTaskContext = world->scheduler;
	}

	// Must follow the branches above, which settle workerCount.
	kvCreateWorkerContexts(world);

	world->drawnBodySet = kvCreateBitSet(256);
	world->drawnJointSet = kvCreateBitSet(256);
	world->drawnContactSet = kvCreateBitSet(256);
	world->drawnIslandSet = kvCreateBitSet(256);

	world->createDebugShapeFcn = def->createDebugShapeFcn;
	world->destroyDebugShapeFcn = def->destroyDebugShapeFcn;
	world->debugShapeContext = def->debugShapeContext;

	// The index is stored one-based so that a zero-filled handle is invalid: slot 0 becomes index1
	// 1.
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
	// While teardown runs, the unlocked lookups return null for this world.
	world->locked = true;

	// Set only when the built-in scheduler was chosen; otherwise it is still null from the clear
	// at creation.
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
		// Each sensor owns arrays of its own, which must go before the array of sensors.
		kvDestroySensorArrays(world->sensors.data + i);
	}
	kvArrayDestroy(&world->sensors);
	kvArrayDestroy(&world->bodies);

	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		kvShape* shape = world->shapes.data + i;
		// Id -1 marks a free slot in the array, which has no allocations to release.
		if (shape->id != -1)
		{
			// Receives the world, so it runs while the hull database and name cache still exist.
			kvDestroyShapeAllocations(world, shape);
		}
	}
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		kvContact* contact = world->contacts.data + i;
		// Only mesh contacts have a triangle cache to free. The byte size is rebuilt from
		// capacity, not from the number of entries in use.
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
		// Unused entries carry setIndex -1 and are skipped. The set id pool is destroyed only
		// after this loop.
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

	// Bumping the generation retires every handle to this world. A first world in slot 0 has
	// handle (1, 0); once destroyed, the slot holds generation 1 and that handle fails. The 16-bit
	// value wraps from 65535 to 0. Clearing the rest also resets inUse, which frees the slot.
	uint16_t generation = world->generation;
	memset((void*)world, 0, sizeof(kvWorld));
	world->generation = (uint16_t)(generation + 1);
}

// Handles

bool kvWorld_IsValid(kvWorldId id)
{
	// The range test has to come before the table is indexed; index1 0 is the null case.
	if (id.index1 < 1 || KV_MAX_WORLDS < id.index1)
	{
		return false;
	}
	const kvWorld* world = kv_worlds + (id.index1 - 1);
	// inUse is needed besides the other two tests: an untouched slot 0 has worldId 0 and
	// generation 0, which would match the handle (1, 0).
	return world->worldId == id.index1 - 1 && world->generation == id.generation && world->inUse;
}

// The world of an object handle, when the slot holds a world.
static kvWorld* kvGetHandleWorld(uint16_t world0)
{
	// Object handles store the slot zero-based, so 0 is a usable value here.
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
	// index1 is one-based, so with 3 entries the values 1 to 3 pass and 0 or 4 fail.
	if (world == nullptr || id.index1 < 1 || world->bodies.count < id.index1)
	{
		return false;
	}
	const kvBody* body = world->bodies.data + (id.index1 - 1);
	// setIndex -1 marks a freed body slot, and the generation rejects a handle whose slot has
	// since been given to another body.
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
	// The lookup compares hull contents, not addresses, so a separately built but equal hull finds
	// the stored one.
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	if (kvHullMap_is_end(itr) == false)
	{
		itr.data->value += 1;
		// The stored hull may differ from the argument, so callers must keep the returned pointer.
		return itr.data->key;
	}

	// The database stores its own copy; the caller's hull stays with the caller.
	kvHull* copy = kvCloneHull(hull);
	kvHullMap_insert(world->hullDatabase, copy, 1);
	return copy;
}

// Takes ownership of the hull: it is either stored or destroyed as a duplicate, so the caller may
// only use the returned pointer afterwards.
const kvHull* kvAddOwnedHullToDatabase(kvWorld* world, kvHull* hull)
{
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	if (kvHullMap_is_end(itr) == false)
	{
		itr.data->value += 1;
		const kvHull* stored = itr.data->key;
		// Passing the stored hull itself just adds a reference; destroying it here would leave the
		// map with a dangling key.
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

	// Each add needs one matching remove. A hull added twice has count 2, so the first remove
	// leaves 1 and keeps it, and the second destroys it.
	itr.data->value -= 1;
	if (itr.data->value > 0)
	{
		return;
	}

	// The key is read out first because the iterator is not usable after the erase, and the hull
	// is destroyed last so the map never holds a freed key.
	kvHull* stored = (kvHull*)itr.data->key;
	kvHullMap_erase_itr_raw(world->hullDatabase, itr.metadatum, itr.homeBucket);
	kvDestroyHull(stored);
}

int32_t kvGetHullReferenceCount(kvWorld* world, const kvHull* hull)
{
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	// The address must match too: an equal hull that is not the stored one reports 0.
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
	// An invalid or locked world yields null pointers and zero counts, so callers can loop without
	// a separate check.
	kvBodyEvents events = {};
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	if (world == nullptr)
	{
		return events;
	}
	// Points straight into the world's array without copying, so the data must not be kept past a
	// change to that array or the world's destruction.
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
	// Picks the buffer not currently selected: index 0 reads buffer 1, and index 1 reads buffer 0.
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
	// Same buffer choice as for sensors; both kinds of end event share the one index, so they
	// switch together.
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
