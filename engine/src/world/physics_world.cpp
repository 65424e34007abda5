// The world table, world creation and destruction, handles and the hull database.
#include "world/physics_world.h"

#include "core/hash_map.h"
#include "core/parallel_for.h"
#include "core/scheduler.h"
#include "solver/solver.h"
#include "core/timer.h"
#include "geometry/dynamic_tree.h"
#include "joints/joint_draw.h"
#include "recording/recording.h"

#include <atomic>
#include <stdio.h>

// Keeps a fixed table of physics worlds and carries the public calls that create, step, tune,
// inspect, draw, query and destroy them. An id names a slot and a generation; a call turns it into
// a world pointer and answers with nothing when the id is stale or, for many calls, while the
// world is locked. A step locks the world, finds new pairs, collides, solves, updates sensors and
// then swaps the end-event buffers that the event getters read. Queries walk one broad-phase tree
// per body type and hand matching shapes to callbacks. The check functions test the cross-links
// between bodies, contacts, joints, islands and solver sets.
KV_HASH_MAP(kvHullMap, const kvHull*, int32_t, kvHashHullData, kvCompareHullData)

// World table

static kvWorld kv_worlds[KV_MAX_WORLDS];
// Worlds alive now. Creation adds one after it has found a slot and destruction takes one away,
// both with relaxed order, so the number is a plain statistic and orders no other memory.
static std::atomic<int32_t> kv_worldCount{ 0 };
// The highest value kv_worldCount has reached in a creation; destroying worlds does not lower it.
static int32_t kv_maxWorldCount = 0;

// Checks the range alone, not the generation, so a stale id yields whatever world holds the slot
// now. Use kvGetLiveWorld for ids that come from outside. index1 is one-based: index1 1 is slot 0.
kvWorld* kvGetWorldFromId(kvWorldId id)
{
	KV_ASSERT(1 <= id.index1 && id.index1 <= KV_MAX_WORLDS);
	return kv_worlds + (id.index1 - 1);
}

// Null means locked here, not stale: the id must already be in range, as kvGetWorldFromId asserts.
kvWorld* kvGetUnlockedWorldFromId(kvWorldId id)
{
	kvWorld* world = kvGetWorldFromId(id);
	return world->locked ? nullptr : world;
}

// Takes a full 16-bit world value as well as a bare slot number, since the mask drops the
// generation bits above the slot.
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

// The lookup for ids from callers: kvWorld_IsValid tests range, slot, generation and use before
// the pointer is formed, so a stale or zeroed id gives null.
kvWorld* kvGetLiveWorld(kvWorldId id)
{
	return kvWorld_IsValid(id) ? kv_worlds + (id.index1 - 1) : nullptr;
}

// Null for a stale id and for a locked world alike, with no log line. The getters that hand out
// event arrays or statistics use it, as those are being rewritten during a step.
kvWorld* kvGetLiveWorldUnlocked(kvWorldId id)
{
	kvWorld* world = kvGetLiveWorld(id);
	return world != nullptr && world->locked == false ? world : nullptr;
}

// The stale and the locked case both end in null, but the log names the stale id only; a change
// asked for while the world is locked is dropped silently.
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

// Rebuilds the id kvCreateWorld returned: the slot comes from the low bits of worldId, plus one,
// and the generation from its own full 16-bit field, because worldId keeps only part of it.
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
	// Runs the task to its end on the calling thread. The null handle tells that nothing is left
	// to wait for, which is why the matching finish hook is empty.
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
	// Geometric mean, so a frictionless surface wins over any other: 0.25 with 1.0 gives 0.5, and
	// 0 with 1.0 gives 0.
	return sqrtf(frictionA * frictionB);
}

float kvDefaultRestitutionCallback(float restitutionA, uint64_t userMaterialIdA, float restitutionB,
										  uint64_t userMaterialIdB)
{
	KV_UNUSED(userMaterialIdA, userMaterialIdB);
	// The bouncier surface decides: 0.1 against 0.8 gives 0.8.
	return restitutionA > restitutionB ? restitutionA : restitutionB;
}

// Worker contexts

static void kvCreateWorkerContexts(kvWorld* world)
{
	// Reads the count from the world, so world->workerCount must be set before this runs. Both
	// arrays are expected to be empty: it appends one worker context and one sensor context per
	// worker, keeping equal indices for the same worker.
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
		// Zeroed memory would name island 0 as a candidate for splitting, so the empty value has
		// to be written out.
		context->splitIslandId = -1;

		kvSensorTaskContext* sensorContext = kvArrayAddZeroed(&world->sensorTaskContexts, count);
		sensorContext->eventBits = kvCreateBitSet(128);
	}
}

static void kvDestroyWorkerContexts(kvWorld* world)
{
	// Walks the arrays' own counts, not world->workerCount. The members must be released before
	// the two arrays that hold them, as the contexts lie inside those arrays.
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
	// The id pool and the array must grow in step, so that a set's id is its index. That holds
	// while the world is being built, when no set id has been freed; the assert catches a call
	// made later.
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
	// The names and the values below are parallel: the same position in both must stay the same
	// capacity, or the log names the wrong field.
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

	// Widened before any sum or product. Two int32 capacities of 2000000000 would overflow when
	// added as int32, while the 64-bit sum of 4000000000 is compared correctly.
	int64_t staticShapes = c->staticShapeCapacity, dynamicShapes = c->dynamicShapeCapacity;
	int64_t staticBodies = c->staticBodyCapacity, dynamicBodies = c->dynamicBodyCapacity;
	int64_t contacts = c->contactCapacity;
	// The limit is on both shape kinds together, since static and dynamic shapes share one array
	// and one id pool.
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
	// The factors are upper bounds. A contact capacity of 1000 asks the pair set for 2000 slots,
	// rounded up to 2048, and 4 * 1000 covers that because rounding up to a power of two less than
	// doubles. The first entry that does not fit is logged and ends the check.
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
	// The finite test has to come before the clamp: a comparison with NaN is false, so NaN would
	// pass through the clamp unchanged.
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
	// The marker is a field the default maker fills, so a definition that was merely zeroed or
	// left uninitialised is refused before any of its values is used.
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
	// The tuning values are corrected in the copy, never in the caller's definition. The chain
	// stops at the first value that is not finite, which gives a single log line.
	if (kvCheckTuning(&checked->restitutionThreshold, "restitutionThreshold") == false ||
		kvCheckTuning(&checked->hitEventThreshold, "hitEventThreshold") == false ||
		kvCheckTuning(&checked->contactHertz, "contactHertz") == false ||
		kvCheckTuning(&checked->contactDampingRatio, "contactDampingRatio") == false ||
		kvCheckTuning(&checked->contactPushSpeed, "contactPushSpeed") == false)
	{
		return false;
	}
	// Unlike the tuning values a negative limit is refused and not raised to 0, the same rule
	// kvWorld_SetMaximumLinearSpeed follows. Zero is accepted.
	if (kvIsValidFloat(def->maximumLinearSpeed) == false || def->maximumLinearSpeed < 0.0f)
	{
		kvLog("kvCreateWorld: worldDef.maximumLinearSpeed is negative or not finite");
		return false;
	}
	return kvCheckCapacities(&def->capacities);
}

// Builds a world in the lowest free slot and returns its id, or the null id after a log line when
// the definition is refused or the table is full. Nothing is counted or allocated before both
// tests have passed, so a refusal leaves no trace.
kvWorldId kvCreateWorld(const kvWorldDef* userDef)
{
	kvWorldDef checkedDef;
	if (kvCheckWorldDef(&checkedDef, userDef) == false)
	{
		return kv_nullWorldId;
	}
	const kvWorldDef* def = &checkedDef;

	int32_t slot = -1;
	// The lowest free slot is taken, so a slot is reused soon after its world is destroyed. The
	// generation kept in the slot is what tells the new world's id from the old one.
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

	// fetch_add returns the value before the addition, hence the + 1 to get the count with this
	// world in it.
	int32_t count = kv_worldCount.fetch_add(1, std::memory_order_relaxed) + 1;
	kv_maxWorldCount = count > kv_maxWorldCount ? count : kv_maxWorldCount;

	kvInitializeContactRegisters();

	kvWorld* world = kv_worlds + slot;
	// The generation must outlive the memset. kvDestroyWorld raised it when the slot was last
	// released, and resetting it to 0 here would make old ids valid again.
	uint16_t generation = world->generation;
	memset((void*)world, 0, sizeof(kvWorld));
	world->generation = generation;
	// Object handles carry this one 16-bit value: the slot in the low bits and the generation
	// above it. The cast cuts off the generation bits that do not fit.
	world->worldId = (uint16_t)(slot | (generation << KV_WORLD_SLOT_BITS));
	world->inUse = true;

	world->stack = kvCreateStack(2048);
	kvArrayReserve(&world->blockAllocators, 16);
	world->mutex = kvCreateMutex();

	const kvCapacities* capacities = &def->capacities;
	kvCreateBroadPhase(&world->broadPhase, capacities);
	kvCreateGraph(&world->constraintGraph, 16);

	world->bodyIdPool = kvCreateIdPool();
	// Sixteen is the floor for a definition without capacities. With 100 static and 50 dynamic
	// bodies the array is reserved for 150, as both kinds share it.
	kvArrayReserve(&world->bodies,
				   kvMaxInt(16, capacities->staticBodyCapacity + capacities->dynamicBodyCapacity));

	kvArrayReserve(&world->solverSets, 8);
	// The three permanent sets are added in the order static, disabled, awake, giving them the ids
	// 0, 1 and 2 that the rest of the engine indexes directly. Changing the order of these blocks
	// changes what each id means.
	world->solverSetIdPool = kvCreateIdPool();
	{
		kvSolverSet* set = kvAddPermanentSet(world);
		kvArrayReserve(&set->bodySims, kvMaxInt(16, capacities->staticBodyCapacity));
	}
	// The disabled set gets no reservation; its arrays grow when the first body is disabled.
	kvAddPermanentSet(world);
	{
		// The awake set is the one that holds velocity states. They run parallel to the sims, so
		// both get the same reservation.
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

	// Selects the end-event buffer being filled; the getters read the other one. kvWorld_Step
	// swaps the two.
	world->endEventArrayIndex = 0;
	world->stepIndex = 0;
	// No island is waiting to be split; the zero left by the memset would name island 0.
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
	world->timeToSleep = 0.5f;
	world->angularSleepThreshold = 0.0f;
	// The defaults stand in for null, so the two mixing callbacks can be called without a test.
	// The setters keep the same rule.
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
	// Both hooks are needed: a definition that gives only one of them is treated as if it gave
	// none, since a task that was added must also be finished by the same system.
	bool userHooks = def->addTaskFcn != nullptr && def->finishTaskFcn != nullptr;
	// Three cases. A count of 0, or 1 without hooks, runs tasks inline. With hooks a count of 1
	// still goes to the caller's task system. Without hooks a count of 8 makes the world start its
	// own scheduler with 8 workers, and 100 is cut to KV_MAX_WORKERS.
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
		// The scheduler is passed as the task context, so its two hooks get it back as their last
		// argument. It is owned by the world, and a null scheduler elsewhere means that tasks run
		// inline or in the caller's system.
		world->workerCount = kvMinInt(workerCount, KV_MAX_WORKERS);
		world->scheduler = kvCreateScheduler(world->workerCount);
		world->enqueueTaskFcn = kvSchedulerEnqueueTask;
		world->finishTaskFcn = kvSchedulerFinishTask;
		world->userTaskContext = world->scheduler;
	}

	// Has to follow the choice above, which settles world->workerCount.
	kvCreateWorkerContexts(world);

	world->drawnBodySet = kvCreateBitSet(256);
	world->drawnJointSet = kvCreateBitSet(256);
	world->drawnContactSet = kvCreateBitSet(256);
	world->drawnIslandSet = kvCreateBitSet(256);

	world->createDebugShapeFcn = def->createDebugShapeFcn;
	world->destroyDebugShapeFcn = def->destroyDebugShapeFcn;
	world->debugShapeContext = def->debugShapeContext;

	// The index is one-based, so a zeroed id has index 0 and kvWorld_IsValid turns it down.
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
	// Recording ends while the world is still whole, before any of its arrays is released.
	kvStopRecordingInternal(world);

	kv_worldCount.fetch_sub(1, std::memory_order_relaxed);
	// From here on the lookups that refuse a locked world answer null, should a callback call back
	// into the world during the teardown. The memset at the end clears the flag.
	world->locked = true;

	// The worker threads' scheduler goes first, ahead of the worker contexts and arrays that tasks
	// work on.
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

	// Shapes give back what they own while the hull database, the name cache and the shape array
	// still exist, so this loop must stay ahead of those releases. Records with id -1 are free and
	// own nothing.
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		kvShape* shape = world->shapes.data + i;
		if (shape->id != -1)
		{
			kvDestroyShapeAllocations(world, shape);
		}
	}
	// Triangle caches belong to mesh contacts alone; the flag is tested before the cache is
	// touched. kvFree wants the allocated size, which is the capacity in entries times the entry
	// size.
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
	// Goes over each island record, free ones too, since the three link arrays lie inside the
	// records and must be released before the island array.
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		kvIsland* island = world->islands.data + i;
		kvArrayDestroy(&island->bodyIds);
		kvArrayDestroy(&island->contacts);
		kvArrayDestroy(&island->joints);
	}
	kvArrayDestroy(&world->islands);

	// A free set has setIndex -1 and has already lost its arrays, a rule kvCheckSetRecords tests,
	// so only live sets are destroyed here.
	for (int32_t i = 0; i < world->solverSets.count; ++i)
	{
		if (world->solverSets.data[i].setIndex != -1)
		{
			kvDestroySolverSet(world, i);
		}
	}
	kvArrayDestroy(&world->solverSets);
	kvDestroyGraph(&world->constraintGraph);
	kvDestroyHomeMap(&world->homes);
	kvDestroyBroadPhase(&world->broadPhase);

	kvDestroyIdPool(&world->bodyIdPool);
	kvDestroyIdPool(&world->shapeIdPool);
	kvDestroyIdPool(&world->contactIdPool);
	kvDestroyIdPool(&world->jointIdPool);
	kvDestroyIdPool(&world->islandIdPool);
	kvDestroyIdPool(&world->solverSetIdPool);

	// The block allocators provide the manifold storage, so they are released after the contacts
	// that point into it.
	for (int32_t i = 0; i < world->blockAllocators.count; ++i)
	{
		kvDestroyBlockAllocator(world->blockAllocators.data + i);
	}
	kvArrayDestroy(&world->blockAllocators);
	kvDestroyMutex(world->mutex);
	kvDestroyStack(&world->stack);

	// Raising the generation makes every id and handle of the destroyed world stale before the
	// slot is used again. It is 16 bits wide and wraps from 65535 to 0.
	uint16_t generation = world->generation;
	memset((void*)world, 0, sizeof(kvWorld));
	world->generation = (uint16_t)(generation + 1);
}

// Handles

bool kvWorld_IsValid(kvWorldId id)
{
	// The range is tested first because index1 is used to index the table below. Index 0, as in a
	// zeroed id, ends here.
	if (id.index1 < 1 || KV_MAX_WORLDS < id.index1)
	{
		return false;
	}
	const kvWorld* world = kv_worlds + (id.index1 - 1);
	// inUse is needed beside the other two tests. An untouched slot 0 has worldId 0 and generation
	// 0, so the id with index1 1 and generation 0 would match it although no world was created
	// there.
	return (world->worldId & KV_WORLD_SLOT_MASK) == id.index1 - 1 && world->generation == id.generation && world->inUse;
}

// The world of an object handle, when its slot holds the world that made the handle.
static kvWorld* kvGetHandleWorld(uint16_t world0)
{
	kvWorld* world = kv_worlds + (world0 & KV_WORLD_SLOT_MASK);
	// Compares the whole packed value, not just the slot, so a handle made by an earlier world in
	// the same slot fails. inUse again rules out a zeroed slot.
	return world->worldId == world0 && world->inUse ? world : nullptr;
}

// Valid when the world that made the handle still lives, the index lies in the array, the record
// is in a set and its generation matches. The generation is raised when a new body takes the
// record, so a handle to the earlier body stays invalid after the reuse.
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

// Same scheme as for bodies, except that a free shape record is known by its id of -1.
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

// Contacts come and go as shapes move, so a stored contact handle goes stale often; test it here
// before use. A record reused for another contact fails on the generation.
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
	// The map finds hulls by content, not by address. Adding two equal hulls leaves one stored
	// copy with a count of 2, and both callers get the same pointer. The caller has to keep the
	// returned pointer and not its own.
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	if (kvHullMap_is_end(itr) == false)
	{
		itr.data->value += 1;
		return itr.data->key;
	}

	// The caller's hull stays the caller's; the database holds a clone and frees it when the last
	// reference goes.
	kvHull* copy = kvCloneHull(hull);
	kvHullMap_insert(world->hullDatabase, copy, 1);
	return copy;
}

// Takes over the hull: it either becomes the stored one with a count of 1, or is destroyed because
// an equal hull is already stored. After the call the caller may use only the returned pointer.
const kvHull* kvAddOwnedHullToDatabase(kvWorld* world, kvHull* hull)
{
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	if (kvHullMap_is_end(itr) == false)
	{
		itr.data->value += 1;
		const kvHull* stored = itr.data->key;
		// When the hull passed in is the stored one itself, destroying it would leave the map with
		// a dangling key, so just the count rises.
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
	// With asserts compiled out an unknown hull is ignored, where going on would write through the
	// end iterator.
	if (kvHullMap_is_end(itr))
	{
		return;
	}

	itr.data->value -= 1;
	if (itr.data->value > 0)
	{
		return;
	}

	// The pointer is read before the erase, because the entry the iterator refers to is gone
	// afterwards. The hull is destroyed last, so the key stays readable for as long as the map
	// holds it.
	kvHull* stored = (kvHull*)itr.data->key;
	kvHullMap_erase_itr_raw(world->hullDatabase, itr.metadatum, itr.homeBucket);
	kvDestroyHull(stored);
}

// Counts references to this very object. An equal hull that is not the stored copy gives 0, as
// does one the database does not know.
int32_t kvGetHullReferenceCount(kvWorld* world, const kvHull* hull)
{
	kvHullMapItr itr = kvHullMap_get(world->hullDatabase, hull);
	return kvHullMap_is_end(itr) || itr.data->key != hull ? 0 : itr.data->value;
}

// Consistency checks
//
// Three layers, so a hook called inside an operation checks only what holds there: the solver sets
// place every record exactly once; the contacts agree with their shapes, bodies and the pair set;
// connectivity adds what holds between operations only (touching state, islands, shapes, proxies).

static int32_t kvLiveIdCount(const kvIdPool* pool)
{
	// nextIndex is how many ids were ever opened and freeCount how many of those were given back:
	// 10 opened with 3 free leaves 7 live.
	return pool->nextIndex - pool->freeCount;
}

// The range test guards the array access. A live set names its own index and a free one holds -1,
// so one comparison settles both.
static bool kvIsLiveSet(const kvWorld* world, int32_t setIndex)
{
	return 0 <= setIndex && setIndex < world->solverSets.count && world->solverSets.data[setIndex].setIndex == setIndex;
}

// Walks from the sets to the records and counts what it finds: bodies in placedCounts[0], then
// contacts, joints and islands, with the live sets in [4]. The counts are compared with the live
// records later, in kvCheckSolverSets.
static bool kvCheckSetRecords(const kvWorld* world, int32_t* placedCounts)
{
	for (int32_t s = 0; s < world->solverSets.count; ++s)
	{
		const kvSolverSet* set = world->solverSets.data + s;
		if (set->setIndex == -1)
		{
			// Free sets occur among the sleeping ones only, as static, disabled and awake exist
			// for the whole life of the world.
			KV_CHECK(s >= kv_firstSleepingSet, "invalid solver sets: permanent set %d is free", s);
			KV_CHECK(set->bodySims.count == 0 && set->bodyStates.count == 0 && set->contactIds.count == 0 &&
						 set->jointSims.count == 0 && set->islandIds.count == 0 && set->bodySims.data == nullptr,
					 "invalid solver sets: free set %d keeps arrays", s);
			continue;
		}
		placedCounts[4] += 1;
		KV_CHECK(set->setIndex == s, "invalid solver sets: set %d names itself %d", s, set->setIndex);
		// A sleeping set is made for bodies and must go when it has none; the permanent sets may
		// be empty.
		KV_CHECK(s < kv_firstSleepingSet || set->bodySims.count > 0, "invalid solver sets: sleeping set %d has no bodies",
				 s);
		// The awake set keeps one velocity state per sim at the same index. Its joints lie in the
		// constraint graph colours instead of the set's own list.
		if (s == kv_awakeSet)
		{
			KV_CHECK(set->bodyStates.count == set->bodySims.count, "invalid solver sets: %d awake states for %d sims",
					 set->bodyStates.count, set->bodySims.count);
			KV_CHECK(set->jointSims.count == 0, "invalid solver sets: awake joints must live in the graph");
		}
		else
		{
			KV_CHECK(set->bodyStates.count == 0, "invalid solver sets: set %d keeps velocity states", s);
		}
		KV_CHECK(set->islandIds.count == 0 || s == kv_awakeSet || s >= kv_firstSleepingSet,
				 "invalid solver sets: static or disabled set %d holds islands", s);

		for (int32_t i = 0; i < set->bodySims.count; ++i)
		{
			int32_t bodyId = set->bodySims.data[i].bodyId;
			KV_CHECK(0 <= bodyId && bodyId < world->bodies.count && world->bodies.data[bodyId].id == bodyId,
					 "invalid solver sets: set %d sim %d names body %d, which is not live", s, i, bodyId);
			const kvBody* body = world->bodies.data + bodyId;
			// The pointer back is what makes placement unique. A body stores one set and one
			// index, so it cannot match two sims, and a body listed twice fails at the second
			// place.
			KV_CHECK(body->setIndex == s && body->localIndex == i,
					 "invalid solver sets: body %d does not point back at its sim %d in set %d", bodyId, i, s);
			placedCounts[0] += 1;
		}
		for (int32_t i = 0; i < set->contactIds.count; ++i)
		{
			int32_t contactId = set->contactIds.data[i];
			KV_CHECK(0 <= contactId && contactId < world->contacts.count &&
						 world->contacts.data[contactId].contactId == contactId,
					 "invalid solver sets: set %d lists contact %d, which is not live", s, contactId);
			const kvContact* contact = world->contacts.data + contactId;
			// Contacts listed in a set have no colour. Those in the constraint graph are counted
			// by kvCheckColor into the same counter, so the sum covers both places.
			KV_CHECK(contact->setIndex == s && contact->colorIndex == -1 && contact->localIndex == i,
					 "invalid solver sets: contact %d does not point back at %d in set %d", contactId, i, s);
			placedCounts[1] += 1;
		}
		for (int32_t i = 0; i < set->jointSims.count; ++i)
		{
			int32_t jointId = set->jointSims.data[i].jointId;
			KV_CHECK(0 <= jointId && jointId < world->joints.count && world->joints.data[jointId].jointId == jointId,
					 "invalid solver sets: set %d lists joint %d, which is not live", s, jointId);
			const kvJoint* joint = world->joints.data + jointId;
			KV_CHECK(joint->setIndex == s && joint->colorIndex == -1 && joint->localIndex == i,
					 "invalid solver sets: joint %d does not point back at %d in set %d", jointId, i, s);
			placedCounts[2] += 1;
		}
		for (int32_t i = 0; i < set->islandIds.count; ++i)
		{
			int32_t islandId = set->islandIds.data[i];
			KV_CHECK(0 <= islandId && islandId < world->islands.count &&
						 world->islands.data[islandId].islandId == islandId,
					 "invalid solver sets: set %d lists island %d, which is not live", s, islandId);
			const kvIsland* island = world->islands.data + islandId;
			KV_CHECK(island->setIndex == s && island->localIndex == i,
					 "invalid solver sets: island %d does not point back at %d in set %d", islandId, i, s);
			placedCounts[3] += 1;
		}
	}
	return true;
}

// The other direction: from each body record to its set and island. Together with
// kvCheckSetRecords it shows that record and sim agree both ways.
static bool kvCheckBodyPlacement(const kvWorld* world, int32_t* liveBodyCount)
{
	for (int32_t b = 0; b < world->bodies.count; ++b)
	{
		const kvBody* body = world->bodies.data + b;
		if (body->id == -1)
		{
			KV_CHECK(body->setIndex == -1 && body->localIndex == -1, "invalid solver sets: free body %d keeps indices", b);
			continue;
		}
		*liveBodyCount += 1;
		KV_CHECK(body->id == b, "invalid solver sets: body %d names itself %d", b, body->id);
		KV_CHECK(kvIsLiveSet(world, body->setIndex), "invalid solver sets: body %d lies in no live set (%d)", b,
				 body->setIndex);
		KV_CHECK(0 <= body->type && body->type < kvBodyType_count, "invalid solver sets: body %d has type %d", b,
				 (int)body->type);
		// Static bodies lie in the static set and others do not, in both directions. The disabled
		// set is the exception, as it takes bodies of any type.
		KV_CHECK((body->setIndex == kv_staticSet) == (body->type == kvBodyType_static) ||
					 body->setIndex == kv_disabledSet,
				 "invalid solver sets: body %d of type %d lies in set %d", b, (int)body->type, body->setIndex);

		// Bodies of the awake set and of sleeping sets each belong to an island, kinematic ones
		// included; static and disabled bodies have none and keep -1 in both fields.
		bool wantsIsland = body->setIndex == kv_awakeSet || body->setIndex >= kv_firstSleepingSet;
		if (wantsIsland == false)
		{
			KV_CHECK(body->islandId == -1 && body->islandIndex == -1,
					 "invalid solver sets: static or disabled body %d is in island %d", b, body->islandId);
			continue;
		}
		int32_t islandId = body->islandId;
		KV_CHECK(0 <= islandId && islandId < world->islands.count && world->islands.data[islandId].islandId == islandId,
				 "invalid solver sets: body %d has no live island (%d)", b, islandId);
		const kvIsland* island = world->islands.data + islandId;
		KV_CHECK(island->setIndex == body->setIndex, "invalid solver sets: body %d lies in set %d, its island in %d", b,
				 body->setIndex, island->setIndex);
		// islandIndex is the body's place in the island's list, which lets a body be swap-removed
		// without a search. A stale index here would remove some other body.
		KV_CHECK(0 <= body->islandIndex && body->islandIndex < island->bodyIds.count &&
					 island->bodyIds.data[body->islandIndex] == b,
				 "invalid solver sets: island index of body %d does not point back", b);
	}
	return true;
}

// Whether a colour may hold a constraint with this many dynamic bodies.
static bool kvColorTakes(int32_t colorIndex, int32_t dynamicCount)
{
	// The overflow colour takes what found no place elsewhere, so it has no rule on the bodies.
	if (colorIndex == KV_OVERFLOW_INDEX)
	{
		return true;
	}
	// Colour 0 is kept for pairs of dynamic bodies. Colours from KV_DYNAMIC_COLOR_COUNT up hold
	// constraints with exactly one dynamic body, and those between take one or two. A constraint
	// without a dynamic body fits no regular colour.
	if (colorIndex == 0)
	{
		return dynamicCount == 2;
	}
	if (colorIndex >= KV_DYNAMIC_COLOR_COUNT)
	{
		return dynamicCount == 1;
	}
	return dynamicCount >= 1;
}

// A graph constraint's two bodies: live, awake or static. Each dynamic one is stamped with the
// colour, so a regular colour finds a second use at once; its first use needs the colour's bit.
static bool kvUseGraphBodies(const kvWorld* world, int32_t colorIndex, const char* what, int32_t id, int32_t bodyIdA,
							 int32_t bodyIdB, int32_t* stamps, uint32_t* usedCount)
{
	int32_t dynamicCount = 0;
	for (int32_t bodyId : { bodyIdA, bodyIdB })
	{
		KV_CHECK(0 <= bodyId && bodyId < world->bodies.count && world->bodies.data[bodyId].id == bodyId,
				 "invalid solver sets: colour %d %s %d uses body %d, which is not live", colorIndex, what, id, bodyId);
		const kvBody* body = world->bodies.data + bodyId;
		KV_CHECK(body->setIndex == kv_awakeSet || body->type == kvBodyType_static,
				 "invalid solver sets: colour %d %s %d uses body %d, neither awake nor static", colorIndex, what, id,
				 bodyId);
		// Static and kinematic bodies are not reserved by a colour, so many constraints of one
		// colour may share the same ground body.
		if (body->type != kvBodyType_dynamic)
		{
			continue;
		}
		dynamicCount += 1;
		if (colorIndex == KV_OVERFLOW_INDEX)
		{
			continue;
		}
		// Within a regular colour no two constraints may share a dynamic body. Colour 3 stamps 4
		// and colour 4 stamps 5, so a stamp of 4 met in colour 4 is old and is overwritten, while
		// one met in colour 3 is a second use. The zeroed array means not used yet.
		KV_CHECK(stamps[bodyId] != colorIndex + 1, "invalid solver sets: colour %d uses dynamic body %d twice", colorIndex,
				 bodyId);
		// Counted once per body, because a repeat has failed just above. kvCheckColor relies on
		// that when it compares this count with the number of set bits.
		stamps[bodyId] = colorIndex + 1;
		*usedCount += 1;
		KV_CHECK(kvGetBit(&world->constraintGraph.colors[colorIndex].bodySet, (uint32_t)bodyId),
				 "invalid solver sets: colour %d misses the bit of dynamic body %d", colorIndex, bodyId);
	}
	KV_CHECK(kvColorTakes(colorIndex, dynamicCount), "invalid solver sets: colour %d holds %s %d with %d dynamic bodies",
			 colorIndex, what, id, dynamicCount);
	return true;
}

// Checks both contact lists and the joints of one colour, then its body bits. It adds to the same
// counters as kvCheckSetRecords, so each record ends up counted in a set or in a colour.
static bool kvCheckColor(const kvWorld* world, int32_t c, int32_t* stamps, int32_t* placedCounts)
{
	const kvGraphColor* color = world->constraintGraph.colors + c;
	uint32_t usedCount = 0;
	// One loop covers two lists laid end to end. With 5 entries in contactIds and 3 in
	// manifoldContacts, k = 6 is entry 1 of the second list.
	int32_t listCount = color->contactIds.count + color->manifoldContacts.count;
	for (int32_t k = 0; k < listCount; ++k)
	{
		bool perManifold = k >= color->contactIds.count;
		int32_t i = perManifold ? k - color->contactIds.count : k;
		int32_t contactId = perManifold ? color->manifoldContacts.data[i].contactId : color->contactIds.data[i];
		KV_CHECK(0 <= contactId && contactId < world->contacts.count &&
					 world->contacts.data[contactId].contactId == contactId,
				 "invalid solver sets: colour %d lists contact %d, which is not live", c, contactId);
		const kvContact* contact = world->contacts.data + contactId;
		KV_CHECK(contact->setIndex == kv_awakeSet && contact->colorIndex == c && contact->localIndex == i,
				 "invalid solver sets: contact %d does not point back at %d in colour %d", contactId, i, c);
		bool mesh = (contact->flags & KV_CONTACT_MESH) != 0;
		// Mesh contacts, and any contact in the overflow colour, belong in manifoldContacts; the
		// rest belong in contactIds. The test works both ways, so an entry in either wrong list is
		// found.
		KV_CHECK(perManifold == (mesh || c == KV_OVERFLOW_INDEX),
				 "invalid solver sets: contact %d in the wrong list of colour %d", contactId, c);
		if (kvUseGraphBodies(world, c, "contact", contactId, contact->edges[0].bodyId, contact->edges[1].bodyId, stamps,
							 &usedCount) == false)
		{
			return false;
		}
		placedCounts[1] += 1;
	}
	for (int32_t i = 0; i < color->jointSims.count; ++i)
	{
		int32_t jointId = color->jointSims.data[i].jointId;
		KV_CHECK(0 <= jointId && jointId < world->joints.count && world->joints.data[jointId].jointId == jointId,
				 "invalid solver sets: colour %d lists joint %d, which is not live", c, jointId);
		const kvJoint* joint = world->joints.data + jointId;
		KV_CHECK(joint->setIndex == kv_awakeSet && joint->colorIndex == c && joint->localIndex == i,
				 "invalid solver sets: joint %d does not point back at %d in colour %d", jointId, i, c);
		if (kvUseGraphBodies(world, c, "joint", jointId, joint->edges[0].bodyId, joint->edges[1].bodyId, stamps,
							 &usedCount) == false)
		{
			return false;
		}
		placedCounts[2] += 1;
	}

	// Every used body has its bit; no bit is left of a body the colour does not use.
	uint32_t bitCount = kvCountSetBits(&color->bodySet);
	// Overflow constraints may share bodies and so must not reserve them.
	KV_CHECK(c != KV_OVERFLOW_INDEX || bitCount == 0, "invalid solver sets: the overflow colour keeps %u body bits", bitCount);
	// Each used body was seen to have its bit, so equal numbers also prove that no bit is left
	// over. A leftover would keep new constraints of that body out of the colour for no reason.
	KV_CHECK(c == KV_OVERFLOW_INDEX || bitCount == usedCount,
			 "invalid solver sets: colour %d keeps %u body bits for %u used bodies", c, bitCount, usedCount);
	return true;
}

static bool kvCheckGraph(const kvWorld* world, int32_t* placedCounts)
{
	// Stamps are colour + 1, so no pass between colours clears them: the check costs what the
	// graph holds, not colours times bodies.
	int32_t stampCount = world->bodies.count > 0 ? world->bodies.count : 1;
	// One stamp per body record, indexed by body id. An empty world still gets one element, so the
	// allocator is not asked for zero bytes.
	int32_t* stamps = (int32_t*)kvAllocZeroed((size_t)stampCount * sizeof(int32_t));
	bool valid = true;
	// A failure ends the loop through its condition and not by a return, so the stamps are freed
	// on both paths.
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT && valid; ++c)
	{
		valid = kvCheckColor(world, c, stamps, placedCounts);
	}
	kvFree(stamps, stampCount * (int32_t)sizeof(int32_t));
	return valid;
}

// Counts the live contacts, joints and islands into liveCounts[1..3].
static bool kvCheckFreeRecords(const kvWorld* world, int32_t* liveCounts)
{
	// Free records must be fully reset: a leftover index would look like a placement when the
	// record is used again.
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		const kvContact* contact = world->contacts.data + i;
		liveCounts[1] += contact->contactId != -1 ? 1 : 0;
		KV_CHECK(contact->contactId == -1 || contact->contactId == i, "invalid solver sets: contact %d names itself %d",
				 i, contact->contactId);
		KV_CHECK(contact->contactId != -1 ||
					 (contact->setIndex == -1 && contact->colorIndex == -1 && contact->localIndex == -1),
				 "invalid solver sets: free contact %d keeps indices", i);
	}
	for (int32_t i = 0; i < world->joints.count; ++i)
	{
		const kvJoint* joint = world->joints.data + i;
		liveCounts[2] += joint->jointId != -1 ? 1 : 0;
		KV_CHECK(joint->jointId == -1 || joint->jointId == i, "invalid solver sets: joint %d names itself %d", i,
				 joint->jointId);
	}
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		const kvIsland* island = world->islands.data + i;
		liveCounts[3] += island->islandId != -1 ? 1 : 0;
		KV_CHECK(island->islandId == -1 || island->islandId == i, "invalid solver sets: island %d names itself %d", i,
				 island->islandId);
		KV_CHECK(island->islandId != -1 || (island->setIndex == -1 && island->bodyIds.count == 0),
				 "invalid solver sets: free island %d keeps contents", i);
	}
	return true;
}

// Shows that each live record is placed exactly once. The parts check links in both directions and
// count as they go; afterwards the counts must agree with each other and with the id pools.
bool kvCheckSolverSets(const kvWorld* world)
{
	KV_CHECK(world->solverSets.count >= kv_firstSleepingSet, "invalid solver sets: only %d sets",
			 world->solverSets.count);
	// Bodies, contacts, joints and islands placed, and live sets; then the live records themselves.
	int32_t placedCounts[5] = {};
	int32_t liveCounts[4] = {};
	// The order matters. The first two fill placedCounts and the last two liveCounts, with bodies
	// in liveCounts[0], and a failure stops the chain before totals are compared.
	if (kvCheckSetRecords(world, placedCounts) == false || kvCheckGraph(world, placedCounts) == false ||
		kvCheckFreeRecords(world, liveCounts) == false || kvCheckBodyPlacement(world, liveCounts) == false)
	{
		return false;
	}
	int32_t liveBodyCount = liveCounts[0];
	int32_t liveContactCount = liveCounts[1];
	int32_t liveJointCount = liveCounts[2];
	int32_t liveIslandCount = liveCounts[3];
	// Placements point back uniquely, so equal totals mean that no live body is without a sim. The
	// three tests after it do the same for contacts, joints and islands.
	KV_CHECK(liveBodyCount == placedCounts[0], "invalid solver sets: %d live bodies, %d sims", liveBodyCount,
			 placedCounts[0]);
	KV_CHECK(liveContactCount == placedCounts[1], "invalid solver sets: %d live contacts, %d placed", liveContactCount,
			 placedCounts[1]);
	KV_CHECK(liveJointCount == placedCounts[2], "invalid solver sets: %d live joints, %d placed", liveJointCount,
			 placedCounts[2]);
	KV_CHECK(liveIslandCount == placedCounts[3], "invalid solver sets: %d live islands, %d listed", liveIslandCount,
			 placedCounts[3]);

	struct PoolCount
	{
		const char* name;
		const kvIdPool* pool;
		int32_t live;
	} pools[] = {
		{ "body", &world->bodyIdPool, liveBodyCount },
		{ "contact", &world->contactIdPool, liveContactCount },
		{ "joint", &world->jointIdPool, liveJointCount },
		{ "island", &world->islandIdPool, liveIslandCount },
		{ "solver set", &world->solverSetIdPool, placedCounts[4] },
	};
	// Catches ids that leaked: one still handed out with no live record, or a live record whose id
	// has already been returned and could be given to a second object.
	for (const PoolCount& entry : pools)
	{
		KV_CHECK(kvLiveIdCount(entry.pool) == entry.live, "invalid solver sets: %d %s ids handed out, %d live",
				 kvLiveIdCount(entry.pool), entry.name, entry.live);
	}

	int32_t splitId = world->splitIslandId;
	// The candidate is kept by id between operations, so an island that is destroyed must also be
	// cleared from here.
	KV_CHECK(splitId == -1 || (0 <= splitId && splitId < world->islands.count &&
							   world->islands.data[splitId].islandId == splitId),
			 "invalid solver sets: split candidate %d is not a live island", splitId);
	return true;
}

// Walks a body's contact list with a bound, so a cycle ends as a broken count.
static bool kvCheckBodyContactList(const kvWorld* world, const kvBody* body)
{
	// The links are followed from the head with two guards: the position may not pass
	// contactCount, and each edge must name the key it was reached from. The head's own prevKey is
	// -1.
	int32_t count = 0;
	int32_t prevKey = -1;
	for (int32_t key = body->headContactKey; key != -1; ++count)
	{
		// A key packs the contact id and the side: key 7 is contact 3, edge 1. The low bit picks
		// the edge that belongs to this body.
		int32_t contactId = key >> 1;
		KV_CHECK(count < body->contactCount && 0 <= contactId && contactId < world->contacts.count,
				 "invalid contacts: list of body %d runs past its %d contacts at key %d", body->id, body->contactCount,
				 key);
		const kvContact* contact = world->contacts.data + contactId;
		const kvContactEdge* edge = contact->edges + (key & 1);
		KV_CHECK(contact->contactId == contactId && edge->bodyId == body->id && edge->prevKey == prevKey,
				 "invalid contacts: list of body %d broken at key %d", body->id, key);
		prevKey = key;
		key = edge->nextKey;
	}
	// The loop's bound catches a list that is too long; this catches one that ends early.
	KV_CHECK(count == body->contactCount, "invalid contacts: body %d lists %d contacts, counts %d", body->id, count,
			 body->contactCount);
	return true;
}

// Compares contacts with shapes, bodies and the pair set, without asking where they are placed or
// whether they touch, so it can be used where those two are still in flux.
bool kvCheckContacts(const kvWorld* world)
{
	int32_t liveContactCount = 0;
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		const kvContact* contact = world->contacts.data + i;
		if (contact->contactId == -1)
		{
			continue;
		}
		liveContactCount += 1;
		KV_CHECK(contact->contactId == i, "invalid contacts: contact %d names itself %d", i, contact->contactId);
		int32_t shapeIdA = contact->shapeIdA;
		int32_t shapeIdB = contact->shapeIdB;
		KV_CHECK(0 <= shapeIdA && shapeIdA < world->shapes.count && world->shapes.data[shapeIdA].id == shapeIdA &&
					 0 <= shapeIdB && shapeIdB < world->shapes.count && world->shapes.data[shapeIdB].id == shapeIdB,
				 "invalid contacts: contact %d names shapes %d and %d, not both live", i, shapeIdA, shapeIdB);
		const kvShape* shapeA = world->shapes.data + shapeIdA;
		const kvShape* shapeB = world->shapes.data + shapeIdB;
		// Edge 0 goes with shape A and edge 1 with shape B. The contact lists of the bodies and
		// the contact's own shape order both rest on this.
		KV_CHECK(contact->edges[0].bodyId == shapeA->bodyId && contact->edges[1].bodyId == shapeB->bodyId,
				 "invalid contacts: edges of contact %d do not name its shapes' bodies", i);
		// A pair of shape types has a collide function for one order only, so a contact must be
		// stored with the shapes in the order the register calls primary.
		KV_CHECK(kvGetContactRegister(shapeA->type, shapeB->type).primary,
				 "invalid contacts: shapes of contact %d are in the wrong order", i);
		// A contact missing from the pair set would let the broad phase create a second contact
		// for the same two shapes.
		KV_CHECK(kvContainsKey(&world->broadPhase.pairSet, kvPairKey(shapeIdA, shapeIdB, contact->childIndex)),
				 "invalid contacts: contact %d is missing from the pair set", i);
		// The manifold array exists exactly when there are manifolds; code may test either the
		// count or the pointer.
		KV_CHECK((contact->manifoldCount == 0) == (contact->manifolds == nullptr) && contact->manifoldCount >= 0,
				 "invalid contacts: contact %d has %d manifolds at %p", i, contact->manifoldCount,
				 (const void*)contact->manifolds);
	}
	// Each contact's key was found in the set, so equal sizes rule out keys left behind by
	// destroyed contacts. Such a key would keep the pair from ever getting a contact again.
	KV_CHECK((int32_t)world->broadPhase.pairSet.count == liveContactCount,
			 "invalid contacts: the pair set holds %d keys for %d contacts", (int)world->broadPhase.pairSet.count,
			 liveContactCount);
	KV_CHECK(kvLiveIdCount(&world->contactIdPool) == liveContactCount, "invalid contacts: %d ids handed out, %d live",
			 kvLiveIdCount(&world->contactIdPool), liveContactCount);

	for (int32_t b = 0; b < world->bodies.count; ++b)
	{
		const kvBody* body = world->bodies.data + b;
		if (body->id != -1 && kvCheckBodyContactList(world, body) == false)
		{
			return false;
		}
	}
	return true;
}

// Touching state against placement and islands, for contacts at rest between operations.
static bool kvCheckContactState(const kvWorld* world, const kvContact* contact)
{
	// Reads the body and island arrays without range tests, relying on kvCheckSolverSets and
	// kvCheckContacts having passed first, as kvCheckConnectivity arranges.
	int32_t i = contact->contactId;
	const kvBody* bodyA = world->bodies.data + contact->edges[0].bodyId;
	const kvBody* bodyB = world->bodies.data + contact->edges[1].bodyId;
	bool touching = (contact->flags & KV_CONTACT_TOUCHING) != 0;
	// Placement follows from touching. A contact with a colour touches; one listed in the awake or
	// the disabled set does not; one in a sleeping set does, as contacts that do not touch are not
	// put to sleep with the island.
	if (contact->colorIndex != -1)
	{
		KV_CHECK(touching, "invalid connectivity: contact %d in colour %d is not touching", i, contact->colorIndex);
	}
	else if (contact->setIndex == kv_awakeSet || contact->setIndex == kv_disabledSet)
	{
		KV_CHECK(touching == false, "invalid connectivity: touching contact %d lies outside the graph in set %d", i,
				 contact->setIndex);
	}
	else
	{
		KV_CHECK(touching, "invalid connectivity: sleeping set %d holds non-touching contact %d", contact->setIndex, i);
	}
	// A contact without an awake body has no reason to be tested each step and should not be in
	// the awake set.
	if (contact->setIndex == kv_awakeSet && touching == false)
	{
		KV_CHECK(bodyA->setIndex == kv_awakeSet || bodyB->setIndex == kv_awakeSet,
				 "invalid connectivity: non-touching awake contact %d has no awake body", i);
	}
	// The disabled set also parks contacts that do not touch while neither body is awake. When a
	// body wakes, such contacts must return to the awake set.
	if (contact->setIndex == kv_disabledSet)
	{
		KV_CHECK(bodyA->setIndex != kv_awakeSet && bodyB->setIndex != kv_awakeSet,
				 "invalid connectivity: contact %d is parked although a body is awake", i);
	}

	// A static body has no island, so one island among the two bodies is enough to link the
	// contact. With none, or without touching, the contact must stay unlinked.
	bool hasIsland = bodyA->islandId != -1 || bodyB->islandId != -1;
	if (touching == false || hasIsland == false)
	{
		KV_CHECK(contact->islandId == -1, "invalid connectivity: contact %d is linked although %s", i,
				 touching ? "neither body has an island" : "not touching");
		return true;
	}
	int32_t islandId = contact->islandId;
	KV_CHECK(islandId != -1, "invalid connectivity: touching contact %d is not linked", i);
	KV_CHECK(islandId == bodyA->islandId || islandId == bodyB->islandId,
			 "invalid connectivity: contact %d is linked to island %d of neither body", i, islandId);
	// Touching merges islands: two bodies that both have an island must share it, or the solver
	// could put one half of a resting pile to sleep without the other.
	KV_CHECK(bodyA->islandId == -1 || bodyB->islandId == -1 || bodyA->islandId == bodyB->islandId,
			 "invalid connectivity: contact %d joins islands %d and %d", i, bodyA->islandId, bodyB->islandId);
	const kvIsland* island = world->islands.data + islandId;
	KV_CHECK(0 <= contact->islandIndex && contact->islandIndex < island->contacts.count &&
				 island->contacts.data[contact->islandIndex].id == i,
			 "invalid connectivity: island index of contact %d does not point back", i);
	KV_CHECK(island->setIndex == contact->setIndex, "invalid connectivity: contact %d lies in set %d, its island in %d",
			 i, contact->setIndex, island->setIndex);
	return true;
}

// Walks the body's shapes and its joints with the same guards as the contact list: a bound from
// the stored count, and a back link that must name the previous entry.
static bool kvCheckBodyLists(const kvWorld* world, const kvBody* body, int32_t* listedShapeCount)
{
	int32_t count = 0;
	int32_t prev = -1;
	for (int32_t shapeId = body->headShapeId; shapeId != -1; ++count)
	{
		KV_CHECK(count < body->shapeCount && 0 <= shapeId && shapeId < world->shapes.count,
				 "invalid connectivity: shape list of body %d runs past its %d shapes", body->id, body->shapeCount);
		const kvShape* shape = world->shapes.data + shapeId;
		KV_CHECK(shape->id == shapeId && shape->bodyId == body->id && shape->prevShapeId == prev,
				 "invalid connectivity: shape list of body %d broken at shape %d", body->id, shapeId);
		prev = shapeId;
		shapeId = shape->nextShapeId;
	}
	KV_CHECK(count == body->shapeCount, "invalid connectivity: body %d lists %d shapes, counts %d", body->id, count,
			 body->shapeCount);
	*listedShapeCount += count;

	count = 0;
	int32_t prevKey = -1;
	for (int32_t key = body->headJointKey; key != -1; ++count)
	{
		int32_t jointId = key >> 1;
		KV_CHECK(count < body->jointCount && 0 <= jointId && jointId < world->joints.count,
				 "invalid connectivity: joint list of body %d runs past its %d joints", body->id, body->jointCount);
		const kvJoint* joint = world->joints.data + jointId;
		const kvJointEdge* edge = joint->edges + (key & 1);
		KV_CHECK(joint->jointId == jointId && edge->bodyId == body->id && edge->prevKey == prevKey,
				 "invalid connectivity: joint list of body %d broken at key %d", body->id, key);
		prevKey = key;
		key = edge->nextKey;
	}
	KV_CHECK(count == body->jointCount, "invalid connectivity: body %d lists %d joints, counts %d", body->id, count,
			 body->jointCount);
	return true;
}

// Checks the owner, the broad-phase proxy, the sensor link and the materials of one live shape.
static bool kvCheckShape(const kvWorld* world, const kvShape* shape)
{
	int32_t i = shape->id;
	KV_CHECK(0 <= shape->bodyId && shape->bodyId < world->bodies.count && world->bodies.data[shape->bodyId].id != -1,
			 "invalid connectivity: body %d of shape %d is not live", shape->bodyId, i);
	const kvBody* body = world->bodies.data + shape->bodyId;
	// Disabled bodies are out of the broad phase, so queries and pair finding cannot reach their
	// shapes; shapes of other bodies must have a proxy.
	if (body->setIndex == kv_disabledSet)
	{
		KV_CHECK(shape->proxyKey == -1, "invalid connectivity: shape %d of a disabled body has a proxy", i);
	}
	else
	{
		KV_CHECK(shape->proxyKey != -1, "invalid connectivity: shape %d has no proxy", i);
		// The key packs tree and proxy. There is one tree per body type, so a body that changes
		// its type has to have its proxies moved, and a missed move shows up here.
		KV_CHECK(KV_PROXY_TYPE(shape->proxyKey) == body->type, "invalid connectivity: proxy of shape %d in the wrong tree",
				 i);
		const kvDynamicTree* tree = world->broadPhase.trees + KV_PROXY_TYPE(shape->proxyKey);
		int32_t proxyId = KV_PROXY_ID(shape->proxyKey);
		KV_CHECK(0 <= proxyId && proxyId < tree->nodeCapacity && (tree->nodes[proxyId].flags & KV_TREE_NODE_LEAF) != 0 &&
					 kvBroadPhase_GetShapeIndex(&world->broadPhase, shape->proxyKey) == i,
				 "invalid connectivity: proxy of shape %d does not name the shape", i);
	}
	KV_CHECK(shape->sensorIndex == -1 || (0 <= shape->sensorIndex && shape->sensorIndex < world->sensors.count &&
										  world->sensors.data[shape->sensorIndex].shapeId == i),
			 "invalid connectivity: sensor %d of shape %d does not point back", shape->sensorIndex, i);
	KV_CHECK(shape->materialCount >= 1, "invalid connectivity: shape %d has no material", i);
	// A single material is stored in the shape itself; an array is needed from two on.
	// kvGetShapeDrawColor reads the two places in the same way.
	KV_CHECK(shape->materialCount == 1 || shape->materials != nullptr,
			 "invalid connectivity: shape %d counts %d materials without an array", i, shape->materialCount);
	return true;
}

static bool kvCheckJointLink(const kvWorld* world, const kvJoint* joint)
{
	int32_t i = joint->jointId;
	// Joints are linked to an island while awake or asleep. In the static and disabled sets there
	// are no islands to link to.
	if (joint->setIndex != kv_awakeSet && joint->setIndex < kv_firstSleepingSet)
	{
		KV_CHECK(joint->islandId == -1, "invalid connectivity: joint %d is linked outside the awake and sleeping sets", i);
		return true;
	}
	int32_t islandId = joint->islandId;
	KV_CHECK(0 <= islandId && islandId < world->islands.count, "invalid connectivity: joint %d is not linked", i);
	const kvIsland* island = world->islands.data + islandId;
	KV_CHECK(island->setIndex == joint->setIndex, "invalid connectivity: joint %d lies in set %d, its island in %d", i,
			 joint->setIndex, island->setIndex);
	KV_CHECK(0 <= joint->islandIndex && joint->islandIndex < island->joints.count &&
				 island->joints.data[joint->islandIndex].id == i,
			 "invalid connectivity: island index of joint %d does not point back", i);
	return true;
}

// The full check, for the points between operations when no list is half updated. It is the one
// that covers touching state, shapes and proxies.
bool kvCheckConnectivity(const kvWorld* world)
{
	// The per-record rules below index through ids the placement check has verified.
	if (kvCheckSolverSets(world) == false || kvCheckContacts(world) == false)
	{
		return false;
	}

	int32_t listedShapeCount = 0;
	for (int32_t b = 0; b < world->bodies.count; ++b)
	{
		const kvBody* body = world->bodies.data + b;
		if (body->id != -1 && kvCheckBodyLists(world, body, &listedShapeCount) == false)
		{
			return false;
		}
	}

	int32_t liveShapeCount = 0;
	int32_t shapesWithProxy = 0;
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		const kvShape* shape = world->shapes.data + i;
		if (shape->id == -1)
		{
			continue;
		}
		KV_CHECK(shape->id == i, "invalid connectivity: shape %d names itself %d", i, shape->id);
		if (kvCheckShape(world, shape) == false)
		{
			return false;
		}
		liveShapeCount += 1;
		shapesWithProxy += shape->proxyKey != -1 ? 1 : 0;
	}
	// The body lists hold live shapes and a shape names one body, so equal totals mean that no
	// live shape hangs loose outside its body's list.
	KV_CHECK(liveShapeCount == listedShapeCount, "invalid connectivity: %d live shapes, %d in body lists",
			 liveShapeCount, listedShapeCount);
	KV_CHECK(liveShapeCount == kvLiveIdCount(&world->shapeIdPool), "invalid connectivity: %d shape ids handed out, %d live",
			 kvLiveIdCount(&world->shapeIdPool), liveShapeCount);
	// Counts the proxies from the side of the trees. A proxy left behind by a destroyed shape
	// makes this sum larger than the number of shapes that have one.
	int32_t proxyCount = 0;
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		proxyCount += world->broadPhase.trees[t].proxyCount;
	}
	KV_CHECK(proxyCount == shapesWithProxy, "invalid connectivity: %d tree proxies for %d shapes with a proxy", proxyCount,
			 shapesWithProxy);

	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		const kvContact* contact = world->contacts.data + i;
		if (contact->contactId != -1 && kvCheckContactState(world, contact) == false)
		{
			return false;
		}
	}
	for (int32_t i = 0; i < world->joints.count; ++i)
	{
		const kvJoint* joint = world->joints.data + i;
		if (joint->jointId != -1 && kvCheckJointLink(world, joint) == false)
		{
			return false;
		}
	}
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		if (world->islands.data[i].islandId != -1 && kvCheckIslandWhole(world, i) == false)
		{
			return false;
		}
	}
	return true;
}

// The hooks run after structural changes; each checks what holds at its callers. Debug builds only.
void kvValidateConnectivity(kvWorld* world)
{
	KV_ASSERT(kvCheckConnectivity(world));
	// When the assert expands to nothing the parameter is unused, and the call costs nothing.
	KV_UNUSED(world);
}

void kvValidateSolverSets(kvWorld* world)
{
	KV_ASSERT(kvCheckSolverSets(world));
	KV_UNUSED(world);
}

void kvValidateContacts(kvWorld* world)
{
	KV_ASSERT(kvCheckContacts(world));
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
	// The record points into the world's own array and copies nothing. The next step empties and
	// refills that array, so events have to be read or copied before then.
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
	// After a step endEventArrayIndex already names the buffer for the next one, so the finished
	// events are in the other: with index 1 they are in buffer 0.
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
	// Begin and hit events have one buffer that a step clears at its start. End events come from
	// the finished one of two buffers, as for sensors.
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

// Folds the bit sets of all workers into worker 0's set, which holds the result afterwards. The
// member pointer picks which set, so one function serves each kind. It must not run while workers
// are still setting bits.
void kvMergeWorkerBitSets(kvWorld* world, kvBitSet kvWorkerContext::*bitSet)
{
	kvWorkerContext* workers = world->workerContexts.data;
	for (int32_t i = 1; i < world->workerContexts.count; ++i)
	{
		kvInPlaceUnion(&(workers[0].*bitSet), &(workers[i].*bitSet));
	}
}

// May be called more than once: the handle is cleared after the wait, so a later call finds
// nothing to do. It has to have run before the tree is read or changed by others.
void kvFinishTreeRebuild(kvWorld* world)
{
	if (world->treeRebuildTask != nullptr)
	{
		world->finishTaskFcn(world->treeRebuildTask, world->userTaskContext);
		world->pendingTaskCount -= 1;
		world->treeRebuildTask = nullptr;
	}
}

// Advances the world by one time step and leaves its events and statistics ready to read. A stale
// id or a step asked for from inside another one returns without any effect.
void kvWorld_Step(kvWorldId worldId, float timeStep, int32_t subStepCount)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr || world->locked)
	{
		return;
	}
	// Written with the arguments as passed, before they are corrected, so a replay makes the same
	// call and goes through the same correction.
	if (world->recorder) kvRecWrite_Step(world->recorder, worldId, timeStep, subStepCount);
	// A time step that is not finite moves nothing, like zero.
	if (kvIsValidFloat(timeStep) == false)
	{
		timeStep = 0.0f;
	}

	// Held for the length of the step. Calls from callbacks that would change the world or read
	// half-built results are refused until it is cleared.
	world->locked = true;
	world->bodyMoveEvents.count = 0;
	world->sensorBeginEvents.count = 0;
	world->contactBeginEvents.count = 0;
	world->contactHitEvents.count = 0;
	world->jointEvents.count = 0;
	world->pendingTaskCount = 0;
	world->taskCount = 0;
	memset(&world->profile, 0, sizeof(world->profile));
	// Worlds using the caller's hooks or running tasks inline have no scheduler of their own.
	if (world->scheduler != nullptr)
	{
		kvResetScheduler(world->scheduler);
	}

	uint64_t stepTicks = kvGetTicks();

	kvBroadPhase* bp = &world->broadPhase;
	int32_t staticBodies = world->solverSets.data[kv_staticSet].bodySims.count;
	// The marks follow the order of the capacities: static shapes, dynamic shapes, static bodies,
	// other bodies, contacts. With 50 live bodies of which 20 are in the static set, the fourth
	// mark is 30, and that includes kinematic, sleeping and disabled ones. Shapes are counted by
	// their proxies.
	int32_t marks[5] = { kvDynamicTree_GetProxyCount(bp->trees + kvBodyType_static),
						 kvDynamicTree_GetProxyCount(bp->trees + kvBodyType_dynamic), staticBodies,
						 kvLiveCount(&world->bodyIdPool) - staticBodies, kvLiveCount(&world->contactIdPool) };
	// High-water marks over the steps taken so far, to be fed back as capacities for the next
	// world through kvWorld_GetMaxCapacity.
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
	world->inv_dt = context.inv_dt;
	world->inv_h = context.inv_h;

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

	// With index 0, this step's end events are in buffer 0. The index becomes 1 and buffer 1 is
	// emptied, so the getters read buffer 0, and events raised between steps gather in buffer 1
	// and are reported after the next step.
	world->endEventArrayIndex = 1 - world->endEventArrayIndex;
	world->sensorEndEvents[world->endEventArrayIndex].count = 0;
	world->contactEndEvents[world->endEventArrayIndex].count = 0;
	// Unlocked before the recorder's end-of-step work, and after the buffers have been swapped.
	world->locked = false;
	kvRecordStepEnd(world);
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
	// Creation reads world->workerCount, so the new value has to be stored before this call.
	// Whatever the old contexts held is lost.
	kvCreateWorkerContexts(world);
}

// A live world has at least one worker, so 0 always means that the id was stale or the world is
// locked.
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
	// Gravity and user data are the settings that pass true; the others are dropped while the
	// world is locked, so that they cannot change halfway through a step.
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

// NaN passes through unchanged, as its comparison is false; callers test with kvIsFiniteSetting
// first.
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
	// Recorded before the value is judged, so a refused value is in the recording too and is
	// refused again on replay.
	if (world->recorder) kvRecWrite_WorldSetGravity(world->recorder, worldId, gravity);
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

// Turning sleep off wakes whatever sleeps now; turning it on just allows bodies to fall asleep in
// later steps. Setting the value it already has is recorded and otherwise does nothing.
void kvWorld_EnableSleeping(kvWorldId worldId, bool flag)
{
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_EnableSleeping", false);
	if (world != nullptr && world->recorder) kvRecWrite_WorldEnableSleeping(world->recorder, worldId, flag);
	if (world == nullptr || flag == world->enableSleep)
	{
		return;
	}
	world->enableSleep = flag;
	if (flag == false)
	{
		// Waking frees sleeping sets but leaves their slots in the array, so the count is taken
		// once. Free slots hold no bodies and are passed over.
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
		if (world->recorder) kvRecWrite_WorldEnableWarmStarting(world->recorder, worldId, flag);
		// Warm starting is on in a new world, and the choice has an effect from the next step on.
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
		if (world->recorder) kvRecWrite_WorldEnableContinuous(world->recorder, worldId, flag);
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
		if (world->recorder) kvRecWrite_WorldEnableSpeculative(world->recorder, worldId, flag);
		world->enableSpeculative = flag;
	}
}

void kvWorld_SetRestitutionThreshold(kvWorldId worldId, float value)
{
	const char* caller = "kvWorld_SetRestitutionThreshold";
	kvWorld* world = kvGetWorldToSet(worldId, caller, false);
	if (world != nullptr && world->recorder) kvRecWrite_WorldSetRestitutionThreshold(world->recorder, worldId, value);
	if (world != nullptr && kvIsFiniteSetting(value, caller, "value"))
	{
		// Negative input becomes 0, as it does in the world definition; input that is not finite
		// leaves the old threshold in place.
		world->restitutionThreshold = kvClampNonNegative(value);
	}
}

// Answers 0 for a stale id, which is also a valid threshold. It may be read while the world is
// locked, as the matching setter is then refused.
float kvWorld_GetRestitutionThreshold(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->restitutionThreshold : 0.0f;
}

void kvWorld_SetHitEventThreshold(kvWorldId worldId, float value)
{
	const char* caller = "kvWorld_SetHitEventThreshold";
	kvWorld* world = kvGetWorldToSet(worldId, caller, false);
	if (world != nullptr && world->recorder) kvRecWrite_WorldSetHitEventThreshold(world->recorder, worldId, value);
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
	if (world->recorder) kvRecWrite_WorldSetContactTuning(world->recorder, worldId, hertz, dampingRatio, pushSpeed);
	// All three or none.
	if (kvIsFiniteSetting(hertz, caller, "hertz") == false ||
		kvIsFiniteSetting(dampingRatio, caller, "dampingRatio") == false ||
		kvIsFiniteSetting(pushSpeed, caller, "pushSpeed") == false)
	{
		return;
	}
	// Reached only when the three values are finite, so a single bad argument leaves the whole
	// earlier tuning untouched.
	world->contactHertz = kvClampNonNegative(hertz);
	world->contactDampingRatio = kvClampNonNegative(dampingRatio);
	world->contactPushSpeed = kvClampNonNegative(pushSpeed);
}

void kvWorld_SetContactRecycleDistance(kvWorldId worldId, float distance)
{
	const char* caller = "kvWorld_SetContactRecycleDistance";
	kvWorld* world = kvGetWorldToSet(worldId, caller, false);
	if (world != nullptr && world->recorder)
	{
		kvRecWrite_WorldSetContactRecycleDistance(world->recorder, worldId, distance);
	}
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

void kvWorld_SetSleepTuning(kvWorldId worldId, float timeToSleep, float angularThreshold)
{
	const char* caller = "kvWorld_SetSleepTuning";
	kvWorld* world = kvGetWorldToSet(worldId, caller, false);
	if (world == nullptr)
	{
		return;
	}
	if (world->recorder) kvRecWrite_WorldSetSleepTuning(world->recorder, worldId, timeToSleep, angularThreshold);
	// Both or neither.
	if (kvIsFiniteSetting(timeToSleep, caller, "timeToSleep") == false ||
		kvIsFiniteSetting(angularThreshold, caller, "angularThreshold") == false)
	{
		return;
	}
	// Stored after both tests. A new world starts with half a second and an angular threshold of
	// 0.
	world->timeToSleep = kvClampNonNegative(timeToSleep);
	world->angularSleepThreshold = kvClampNonNegative(angularThreshold);
}

float kvWorld_GetTimeToSleep(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->timeToSleep : 0.0f;
}

float kvWorld_GetAngularSleepThreshold(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	return world != nullptr ? world->angularSleepThreshold : 0.0f;
}

void kvWorld_SetMaximumLinearSpeed(kvWorldId worldId, float maximumLinearSpeed)
{
	kvWorld* world = kvGetWorldToSet(worldId, "kvWorld_SetMaximumLinearSpeed", false);
	if (world == nullptr)
	{
		return;
	}
	if (world->recorder) kvRecWrite_WorldSetMaximumLinearSpeed(world->recorder, worldId, maximumLinearSpeed);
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

// Counts bodies in the awake set, which takes in kinematic ones. Zero may also mean a stale id or
// a locked world.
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
		// Null brings the default back, so the pointer is never null and the mixing code need not
		// test it. Callbacks are not written to the recording, as a function address means nothing
		// in a replay.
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
		// The function and its context are replaced together, because a context belongs to the
		// function it was given with.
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
		if (world->recorder) kvRecWrite_WorldRebuildStaticTree(world->recorder, worldId);
		kvDynamicTree_Rebuild(world->broadPhase.trees + kvBodyType_static, true);
	}
}

// Statistics

kvProfile kvWorld_GetProfile(kvWorldId worldId)
{
	kvWorld* world = kvGetLiveWorldUnlocked(worldId);
	// A copy, unlike the event records, so the caller may keep it. It stays zero for a stale id or
	// a locked world.
	kvProfile profile = {};
	if (world != nullptr)
	{
		profile = world->profile;
	}
	return profile;
}

// Gathers the numbers on demand from pools, trees, colours and workers. A stale or locked world
// gives a zeroed record.
kvCounters kvWorld_GetCounters(kvWorldId worldId)
{
	kvCounters counters;
	// The zeros are needed beyond the early return: the worker loop below takes maxima and sums on
	// top of them.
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
	// The taller of the two trees that hold moving bodies; the static tree is given apart, as it
	// changes for other reasons.
	counters.treeHeight = kvMaxInt(kvDynamicTree_GetHeight(bp->trees + kvBodyType_kinematic),
								   kvDynamicTree_GetHeight(bp->trees + kvBodyType_dynamic));
	counters.hullCollideCount = world->hullCollideCount;
	counters.satCacheHitCount = world->satCacheHitCount;
	counters.byteCount = kvGetByteCount();
	counters.taskCount = world->taskCount;
	memcpy(counters.manifoldCountHistogram, world->manifoldCountHistogram, sizeof(counters.manifoldCountHistogram));

	// Contacts that do not touch are listed in the awake set, touching ones in the colours, so the
	// awake total needs both places.
	int32_t awake = world->solverSets.data[kv_awakeSet].contactIds.count;
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		const kvGraphColor* color = world->constraintGraph.colors + c;
		// The count per colour includes joints and the awake total does not. A colour with 2
		// joints, 3 contacts and 1 per-manifold contact counts 6 here and adds 4 to the total.
		counters.colorCounts[c] = color->jointSims.count + color->contactIds.count + color->manifoldContacts.count;
		awake += color->contactIds.count + color->manifoldContacts.count;
	}
	counters.awakeContactCount = awake;

	for (int32_t w = 0; w < world->workerContexts.count; ++w)
	{
		const kvWorkerContext* worker = world->workerContexts.data + w;
		// The largest need of any single worker, since each has its own arena. Iteration counts
		// are maxima as well, while recycled contacts are added up.
		counters.arenaUsed = kvMaxInt(counters.arenaUsed, worker->arena.overflow->maxNeed);
		counters.recycledContactCount += worker->recycledContactCount;
		counters.maxDistanceIterations = kvMaxInt(counters.maxDistanceIterations, worker->maxDistanceIterations);
		counters.maxPushBackIterations = kvMaxInt(counters.maxPushBackIterations, worker->maxPushBackIterations);
		counters.maxRootIterations = kvMaxInt(counters.maxRootIterations, worker->maxRootIterations);
	}
	return counters;
}

// Fills five numbers in the order static shapes, dynamic shapes, static bodies, other bodies,
// contacts. They are taken at the start of each step, so a world that was never stepped reports
// zeros.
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
	// The sum of the lines so far, in bytes; kept in 64 bits and turned into kilobytes for the
	// last line.
	int64_t total;
} kvMemoryReport;

// Use this for a line of plain bytes. Lines with a different format, such as the hull map and the
// pair set, log themselves and must add to the total on their own.
static void kvReportLine(kvMemoryReport* report, const char* label, int64_t bytes)
{
	kvLog("%s: %d", label, (int)bytes);
	report->total += bytes;
}

template <typename A>
static int64_t kvArrayBytes(const A* a)
{
	// Reserved and not used size: an array with room for 16 elements of 128 bytes counts 2048,
	// even when it is empty.
	return (int64_t)a->capacity * (int64_t)sizeof(*a->data);
}

static int64_t kvBitSetBytes(const kvBitSet* set)
{
	// Blocks are 64-bit words, thus 8 bytes each.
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
	// An id pool's storage is its list of returned ids, 4 bytes apiece; ids that were never
	// returned take none.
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
	// Goes over free island records too, because a record can keep the capacity of its link
	// arrays.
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
	// The map's own bytes are just entries and pointers. The hull data lies outside it and is
	// found by walking the entries; a hull shared by many shapes is counted once.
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
	// Counts slots and not keys, since a hash set keeps empty slots; the log line shows both
	// numbers in brackets.
	int64_t pairSetBytes = (int64_t)bp->pairSet.capacity * (int64_t)sizeof(kvSetItem);
	kvLog("pairSet: %d (%d, %d)", (int)pairSetBytes, (int)bp->pairSet.count, (int)bp->pairSet.capacity);
	report.total += pairSetBytes;

	kvLog("manifold allocators");
	kvReportLine(&report, "allocator array", kvArrayBytes(&world->blockAllocators));
	int64_t blocks = 0;
	for (int32_t i = 0; i < world->blockAllocators.count; ++i)
	{
		const kvBlockAllocator* pool = world->blockAllocators.data + i;
		// Per allocator, 8 bytes for each entry of its block table plus the blocks themselves,
		// which hold KV_BLOCK_ELEMENT_COUNT elements each.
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

// Debug drawing

// Contact points and joints by graph colour; the last entry is the overflow colour.
const uint32_t kv_drawGraphColors[KV_GRAPH_COLOR_COUNT] = {
	0xFF0000, 0xFFA500, 0xFFFF00, 0x008000, 0x00FFFF, 0x0000FF, 0xEE82EE, 0xFFC0CB,
	0xD2691E, 0xDAA520, 0xFF7F50, 0xBC8F8F, 0x00FFFF, 0xCD853F, 0x00FF00, 0xFFD700,
	0xDDA0DD, 0xFFFAFA, 0x008080, 0xF0E68C, 0xFA8072, 0xFFDAB9, 0xF0FFF0, 0x000000,
};

// What the tree walk hands to kvDrawQueryCallback. draw points to the checked copy made by
// kvWorld_Draw, so the callbacks in it can be called without a test for null.
typedef struct kvDrawContext
{
	kvWorld* world;
	kvDebugDraw* draw;
} kvDrawContext;

// Labels are cut to 31 characters.
#define KV_DRAW_LABEL_SIZE 32

// The first surface material's colour, else one by the body's state; the high byte of the state
// colours is a category a renderer may use or mask off.
static uint32_t kvGetShapeDrawColor(kvWorld* world, const kvShape* shape, const kvBody* body)
{
	// A shape with several materials keeps them in an array, otherwise the one inside the shape
	// counts. A custom colour of 0 means that none was set, so pure black cannot be chosen.
	const kvSurfaceMaterial* material = shape->materials != nullptr ? shape->materials : &shape->material;
	if (material->customColor != 0)
	{
		return material->customColor;
	}
	uint32_t simFlags = kvGetBodySim(world, body)->flags;
	bool awake = body->setIndex == kv_awakeSet;
	// The tests run from the most telling state to the most general and the first match wins: a
	// dynamic body without mass is red even when it is also a sensor or asleep. A value such as
	// 0x04FFA500 is colour FFA500 with category 4 in the high byte.
	if (body->type == kvBodyType_dynamic && body->mass == 0.0f)
	{
		return 0xFF0000;
	}
	if (body->setIndex == kv_disabledSet)
	{
		return 0x708090;
	}
	if (shape->sensorIndex != -1)
	{
		return 0xF5DEB3;
	}
	if ((body->flags & kvBodyFlag_hadTimeOfImpact) != 0)
	{
		return 0x00FF00;
	}
	if ((simFlags & kvBodyFlag_isBullet) != 0 && awake)
	{
		return 0x40E0D0;
	}
	if ((body->flags & kvBodyFlag_isSpeedCapped) != 0)
	{
		return 0xFFFF00;
	}
	if ((simFlags & kvBodyFlag_isFast) != 0)
	{
		return 0x04FFA500;
	}
	if (body->type == kvBodyType_static)
	{
		return 0x01A9A9A9;
	}
	if (body->type == kvBodyType_kinematic)
	{
		return awake ? 0x054682B4 : 0x01B0C4DE;
	}
	return awake ? 0x02D2B48C : 0x03778899;
}

// Answers a pointer into the shape for the kinds stored inside it, and the stored pointer for
// hulls, compounds and height fields, which live elsewhere. The meaning of the pointer follows
// from the shape type passed along with it.
static const void* kvGetShapeGeometry(const kvShape* shape)
{
	switch (shape->type)
	{
		case kvShapeType_capsule:
			return &shape->capsule;
		case kvShapeType_compound:
			return shape->compound;
		case kvShapeType_heightField:
			return shape->heightField;
		case kvShapeType_hull:
			return shape->hull;
		case kvShapeType_mesh:
			return &shape->mesh;
		case kvShapeType_sphere:
			return &shape->sphere;
		case kvShapeType_cylinder:
			return &shape->cylinder;
		case kvShapeType_plane:
			return &shape->plane;
		default:
			return nullptr;
	}
}

// Marks the shape's body for the body pass, and draws the shape and its fat box.
static bool kvDrawQueryCallback(int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvDrawContext* drawContext = (kvDrawContext*)context;
	kvWorld* world = drawContext->world;
	kvDebugDraw* draw = drawContext->draw;
	// The trees carry the shape's index as user data, which is how a leaf leads back to its shape.
	kvShape* shape = world->shapes.data + (int32_t)userData;
	const kvBody* body = world->bodies.data + shape->bodyId;
	// A body with several shapes in view is reached several times. The bit makes it one entry for
	// the body pass, which runs after the walk.
	kvSetBit(&world->drawnBodySet, (uint32_t)shape->bodyId);

	if (draw->drawShapes)
	{
		uint32_t color = kvGetShapeDrawColor(world, shape, body);
		kvTransform transform = kvGetBodyTransformQuick(world, body);
		// A create callback that answers null is asked again next time.
		if (shape->debugShape == nullptr && world->createDebugShapeFcn != nullptr)
		{
			kvDebugShapeInfo info = { kvMakeShapeId(world, shape), shape->type, kvGetShapeGeometry(shape) };
			shape->debugShape = world->createDebugShapeFcn(&info, world->debugShapeContext);
		}
		// Shapes without a debug shape are passed over here; their body is still drawn by the
		// second pass.
		if (shape->debugShape != nullptr)
		{
			draw->DrawShapeFcn(shape->debugShape, transform, color, draw->context);
		}
	}

	if (draw->drawBounds)
	{
		draw->DrawBoundsFcn(shape->fatAABB, 0xFFD700, draw->context);
	}
	// True keeps the walk going to the next leaf.
	return true;
}

static void kvDrawLabel(kvDebugDraw* draw, kvVec3 p, uint32_t color, const char* format, double value)
{
	char buffer[KV_DRAW_LABEL_SIZE];
	// snprintf cuts a long number to the buffer and still ends it with a zero.
	snprintf(buffer, sizeof(buffer), format, value);
	draw->DrawStringFcn(p, buffer, color, draw->context);
}

// The colour of a sleep velocity against its threshold. The ratio is tested before it is turned
// into an index, so a NaN or huge ratio never reaches the integer conversion.
static uint32_t kvGetSleepColor(float sleepVelocity, float sleepThreshold)
{
	static const uint32_t colors[4] = { 0x0000FF, 0x87CEEB, 0xFFA500, 0xFF0000 };
	// Written as a negated comparison so that a NaN threshold is caught along with zero and
	// negative ones, before the division.
	if ((sleepThreshold > 0.0f) == false)
	{
		return 0x000000;
	}
	float ratio = sleepVelocity / sleepThreshold;
	if ((ratio >= 1.0f) == false)
	{
		return colors[0];
	}
	// Velocity 0.1 against threshold 0.04 is a ratio of 2.5, which gives index 2, orange. Below 1
	// the body may fall asleep and is blue; from 3 on the colour stays red, which also keeps the
	// index within the four entries.
	return ratio >= 3.0f ? colors[3] : colors[(int32_t)ratio];
}

// Each manifold's points, normals or forces, and its friction arrow.
static void kvDrawContact(kvWorld* world, kvDebugDraw* draw, const kvContact* contact)
{
	const kvBody* bodyA = world->bodies.data + contact->edges[0].bodyId;
	const kvBody* bodyB = world->bodies.data + contact->edges[1].bodyId;
	bool fromA = draw->drawContactsFromBodyA;
	// Anchors are measured from a body's centre of mass, so the base must come from the same body
	// as the anchors picked in the loop; fromA decides both.
	kvVec3 base = kvGetBodySim(world, fromA ? bodyA : bodyB)->center;
	float lengthUnits = kvGetLengthUnitsPerMeter();
	// Four linear slops: the speculative distance.
	float speculative = 4.0f * 0.005f * lengthUnits;
	// Turns impulses into forces. Before the first step, or after one with a zero time step,
	// inv_dt is 0 and 60 steps a second is assumed, so that arrows do not vanish.
	float rate = world->inv_dt > 0.0f ? world->inv_dt : 60.0f;
	void* context = draw->context;

	for (int32_t m = 0; m < contact->manifoldCount; ++m)
	{
		const kvManifold* manifold = contact->manifolds + m;
		kvVec3 n = manifold->normal;
		float weightSum = 0.0f;
		kvVec3 weightedAnchor = kvVec3_zero;
		for (int32_t j = 0; j < manifold->pointCount; ++j)
		{
			const kvManifoldPoint* mp = manifold->points + j;
			kvVec3 anchor = fromA ? mp->anchorA : mp->anchorB;
			kvVec3 p = kvAdd(base, anchor);
			// The weight is 1 up to the speculative distance and falls to almost 0 at twice that
			// distance. At 0.02 for the distance, a separation of 0.03 gives 2 - 1.5 = 0.5. The
			// tiny lower bound keeps the sum above zero when no point is close.
			float w = kvClampFloat(2.0f - mp->separation / speculative, 1e-10f, 1.0f);
			weightSum += w;
			weightedAnchor = kvMulAdd(weightedAnchor, w, anchor);

			// One label per point: normals go before forces and forces before feature ids, so that
			// texts do not cover each other when several options are on.
			if (draw->drawContactNormals)
			{
				draw->DrawSegmentFcn(p, kvMulAdd(p, 0.3f * lengthUnits, n), 0xD3D3D3, context);
				kvDrawLabel(draw, p, 0xFFFFFF, "   %.2f", 100.0f * mp->separation);
			}
			else if (draw->drawContactForces)
			{
				// An impulse of 2 at 60 steps a second shows as 0.5 * 2 * 60 = 60. The friction
				// arrow below uses the same factor, so the two can be compared.
				float force = 0.5f * mp->totalNormalImpulse * rate;
				draw->DrawSegmentFcn(p, kvMulAdd(p, force * draw->forceScale, n), 0xFF00FF, context);
				kvDrawLabel(draw, p, 0xFFFFFF, "  %.1f", force);
			}
			else if (draw->drawContactFeatures)
			{
				char buffer[KV_DRAW_LABEL_SIZE];
				snprintf(buffer, sizeof(buffer), "   %#X", mp->id);
				draw->DrawStringFcn(p, buffer, 0xFFFFFF, context);
			}

			// Indexes the table with the contact's colour, which must not be -1; kvDrawBody passes
			// on only contacts that have one. Without this option the point's colour tells its
			// state: new, beyond the speculative distance, separated or overlapping.
			if (draw->drawGraphColors)
			{
				int32_t colorIndex = contact->colorIndex;
				float size = colorIndex == KV_OVERFLOW_INDEX ? 15.0f : 10.0f;
				draw->DrawPointFcn(p, size, kv_drawGraphColors[colorIndex], context);
			}
			else if (mp->persisted == 0)
			{
				draw->DrawPointFcn(p, 20.0f, 0x32CD32, context);
			}
			else if (mp->separation > speculative)
			{
				draw->DrawPointFcn(p, 10.0f, 0x00008B, context);
			}
			else if (mp->separation > 0.0f)
			{
				draw->DrawPointFcn(p, 10.0f, 0x0000FF, context);
			}
			else
			{
				draw->DrawPointFcn(p, 10.0f, 0xADD8E6, context);
			}
		}

		// A manifold without points leaves the sum at 0 and is passed over, which avoids the
		// division. The arrow starts at the weighted mean of the anchors, so points that barely
		// touch hardly pull it.
		if (draw->drawContactForces && weightSum > 0.0f)
		{
			kvVec3 a = kvMulAdd(base, 1.0f / weightSum, weightedAnchor);
			kvVec3 friction = kvMulSV(0.5f * rate, manifold->frictionImpulse);
			draw->DrawSegmentFcn(a, kvMulAdd(a, draw->forceScale, friction), 0xFFFF00, context);
			draw->DrawPointFcn(a, 5.0f, 0xFFFF00, context);
			kvDrawLabel(draw, kvMulAdd(a, 0.05f * lengthUnits, n), 0xFFFFFF, "%.2f", kvLength(friction));
		}
	}
}

// The union of the fat boxes of every shape of the island's bodies, when it has a shape.
static void kvDrawIsland(kvWorld* world, kvDebugDraw* draw, const kvIsland* island)
{
	// The zeroed box is only a placeholder. The first shape replaces it instead of being joined to
	// it, or the result would always reach to the world origin.
	kvAABB box = {};
	bool any = false;
	for (int32_t i = 0; i < island->bodyIds.count; ++i)
	{
		const kvBody* body = world->bodies.data + island->bodyIds.data[i];
		for (int32_t shapeId = body->headShapeId; shapeId != -1;)
		{
			const kvShape* shape = world->shapes.data + shapeId;
			box = any ? kvAABB_Union(box, shape->fatAABB) : shape->fatAABB;
			any = true;
			shapeId = shape->nextShapeId;
		}
	}
	if (any)
	{
		draw->DrawBoundsFcn(box, 0xFF4500, draw->context);
	}
}

// Name, mass, sleep velocity, joints, contacts and island of one body reached by the tree walk.
static void kvDrawBody(kvWorld* world, kvDebugDraw* draw, kvBody* body)
{
	kvBodySim* sim = kvGetBodySim(world, body);
	kvQuat q = sim->transform.q;
	// Set off from the centre along the body's own axes, so the label turns with the body and does
	// not lie on the centre marker.
	kvVec3 labelPoint = kvAdd(sim->center, kvRotateVector(q, kvVec3{ 0.05f, 0.05f, 0.05f }));
	bool awake = body->setIndex == kv_awakeSet;
	void* context = draw->context;

	if (draw->drawBodyNames && body->nameId != 0)
	{
		const char* name = kvFindName(&world->nameCache, body->nameId);
		if (name != nullptr)
		{
			draw->DrawStringFcn(labelPoint, name, 0xFFFFFF, context);
		}
	}

	if (draw->drawMass && body->type == kvBodyType_dynamic)
	{
		draw->DrawTransformFcn(kvTransform{ sim->center, q }, context);
		kvDrawLabel(draw, labelPoint, 0xFFFFFF, "%.2f", body->mass);
	}

	// Sleeping bodies are left out, since their sleep velocity is no longer updated.
	if (draw->drawSleep && awake)
	{
		uint32_t color = kvGetSleepColor(body->sleepVelocity, body->sleepThreshold);
		draw->DrawPointFcn(sim->center, 10.0f, color, context);
		kvDrawLabel(draw, kvAdd(sim->center, kvVec3{ 0.1f, 0.1f, 0.1f }), color, "  %.3f", body->sleepVelocity);
	}

	if (draw->drawJoints)
	{
		// Follows the body's own joint list. A joint hangs in the lists of both its bodies, so the
		// bit set lets the first body reached draw it and the second skip it.
		for (int32_t key = body->headJointKey; key != -1;)
		{
			const kvJoint* joint = world->joints.data + (key >> 1);
			if (kvGetBit(&world->drawnJointSet, (uint32_t)joint->jointId) == false)
			{
				kvDrawJoint(draw, world, joint);
				kvSetBit(&world->drawnJointSet, (uint32_t)joint->jointId);
			}
			// The next key comes from the edge on this body's side; the other edge would lead into
			// the other body's list.
			key = joint->edges[key & 1].nextKey;
		}
	}

	// Contacts are reached from awake dynamic bodies only; touching ones carry a graph colour.
	if (draw->drawContacts && body->type == kvBodyType_dynamic && awake)
	{
		for (int32_t key = body->headContactKey; key != -1;)
		{
			const kvContact* contact = world->contacts.data + (key >> 1);
			if (contact->setIndex == kv_awakeSet && contact->colorIndex != -1 &&
				kvGetBit(&world->drawnContactSet, (uint32_t)contact->contactId) == false)
			{
				kvDrawContact(world, draw, contact);
				kvSetBit(&world->drawnContactSet, (uint32_t)contact->contactId);
			}
			key = contact->edges[key & 1].nextKey;
		}
	}

	if (draw->drawIslands && body->islandId != -1 &&
		kvGetBit(&world->drawnIslandSet, (uint32_t)body->islandId) == false)
	{
		const kvIsland* island = world->islands.data + body->islandId;
		// The bit is set whether or not the island was drawn, so the other bodies of the island do
		// not come back to it.
		if (island->setIndex != -1)
		{
			kvDrawIsland(world, draw, island);
		}
		kvSetBit(&world->drawnIslandSet, (uint32_t)body->islandId);
	}
}

// Refuses a record the walk cannot use; a missing callback is replaced by one that draws nothing.
static bool kvTakeDebugDraw(kvDebugDraw* out, const kvDebugDraw* draw)
{
	if (draw == nullptr)
	{
		kvLog("kvWorld_Draw: draw is null");
		return false;
	}
	// The box test comes before the copy. An inverted or infinite box would make the tree walk
	// pointless or endless in extent, so the drawing is refused as a whole.
	if (kvIsValidAABB(draw->drawingBounds) == false)
	{
		kvLog("kvWorld_Draw: drawingBounds is not a finite box");
		return false;
	}
	if (kvIsValidFloat(draw->forceScale) == false || kvIsValidFloat(draw->jointScale) == false)
	{
		kvLog("kvWorld_Draw: forceScale or jointScale is not finite");
		return false;
	}
	*out = *draw;
	out->DrawShapeFcn = out->DrawShapeFcn != nullptr ? out->DrawShapeFcn : kvEmptyDrawShape;
	out->DrawSegmentFcn = out->DrawSegmentFcn != nullptr ? out->DrawSegmentFcn : kvEmptyDrawSegment;
	out->DrawTransformFcn = out->DrawTransformFcn != nullptr ? out->DrawTransformFcn : kvEmptyDrawTransform;
	out->DrawPointFcn = out->DrawPointFcn != nullptr ? out->DrawPointFcn : kvEmptyDrawPoint;
	out->DrawSphereFcn = out->DrawSphereFcn != nullptr ? out->DrawSphereFcn : kvEmptyDrawSphere;
	out->DrawCapsuleFcn = out->DrawCapsuleFcn != nullptr ? out->DrawCapsuleFcn : kvEmptyDrawCapsule;
	out->DrawBoundsFcn = out->DrawBoundsFcn != nullptr ? out->DrawBoundsFcn : kvEmptyDrawBounds;
	out->DrawBoxFcn = out->DrawBoxFcn != nullptr ? out->DrawBoxFcn : kvEmptyDrawBox;
	out->DrawStringFcn = out->DrawStringFcn != nullptr ? out->DrawStringFcn : kvEmptyDrawString;
	return true;
}

// Draws in two passes: a walk of the trees draws the shapes in view and marks their bodies, then
// the marked bodies draw names, joints, contacts and islands. A body out of view brings none of
// these along.
void kvWorld_Draw(kvWorldId worldId, kvDebugDraw* draw, uint64_t maskBits)
{
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr)
	{
		kvLog("kvWorld_Draw: worldId is not a live world");
		return;
	}
	kvDebugDraw checked;
	// The record is checked before the lock, so a bad one is logged even when the world is locked.
	if (kvTakeDebugDraw(&checked, draw) == false || world->locked)
	{
		return;
	}

	// Sized by nextIndex, the bound of the ids opened so far, so any live id fits. Clearing is
	// what lets things drawn in the last call be drawn again.
	kvSetBitCountAndClear(&world->drawnBodySet, (uint32_t)world->bodyIdPool.nextIndex);
	kvSetBitCountAndClear(&world->drawnJointSet, (uint32_t)world->jointIdPool.nextIndex);
	kvSetBitCountAndClear(&world->drawnContactSet, (uint32_t)world->contactIdPool.nextIndex);
	kvSetBitCountAndClear(&world->drawnIslandSet, (uint32_t)world->islandIdPool.nextIndex);

	kvDrawContext context = { world, &checked };
	for (int32_t type = 0; type < kvBodyType_count; ++type)
	{
		kvDynamicTree_Query(world->broadPhase.trees + type, checked.drawingBounds, maskBits, false,
							kvDrawQueryCallback, &context);
	}

	// Bodies in increasing index: the bit set's words in order, lowest bit first.
	const kvBitSet* bodies = &world->drawnBodySet;
	for (uint32_t block = 0; block < bodies->blockCount; ++block)
	{
		// Works on a copy of the word. If it holds bits 3 and 5, ctz gives 3, the last line clears
		// that bit, and 5 follows. In block 2, bit 5 is body 2 * 64 + 5 = 133. A word of 0 must
		// not reach __builtin_ctzll, whose result is then undefined.
		uint64_t word = bodies->bits[block];
		while (word != 0)
		{
			uint32_t bit = (uint32_t)__builtin_ctzll(word);
			kvDrawBody(world, &checked, world->bodies.data + (64 * block + bit));
			word &= word - 1;
		}
	}
}

// The union of the root boxes of the three trees, so it is built from the proxies' boxes and may
// be larger than the shapes. A world without proxies, a locked world and a stale id give a zeroed
// box.
kvAABB kvWorld_GetBounds(kvWorldId worldId)
{
	kvAABB box = {};
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr)
	{
		kvLog("kvWorld_GetBounds: worldId is not a live world");
		return box;
	}
	if (world->locked)
	{
		return box;
	}
	bool any = false;
	for (int32_t type = 0; type < kvBodyType_count; ++type)
	{
		const kvDynamicTree* tree = world->broadPhase.trees + type;
		// An empty tree has no root box; joining a placeholder would pull the result towards the
		// origin.
		if (kvDynamicTree_GetProxyCount(tree) == 0)
		{
			continue;
		}
		kvAABB treeBox = kvDynamicTree_GetRootBounds(tree);
		box = any ? kvAABB_Union(box, treeBox) : treeBox;
		any = true;
	}
	return box;
}

// Explosions

kvExplosionDef kvDefaultExplosionDef(void)
{
	kvExplosionDef def;
	memset(&def, 0, sizeof(def));
	// Reaches every category by default. Radius, falloff and impulse are 0, so the caller has to
	// fill them for anything to happen.
	def.maskBits = UINT64_MAX;
	return def;
}

// The explosion as the tree callback sees it. The position is in world coordinates and is moved
// into each body's frame there.
typedef struct kvExplosionContext
{
	kvWorld* world;
	kvVec3 position;
	float radius;
	float falloff;
	float impulsePerArea;
} kvExplosionContext;

// One radial impulse per shape reached, at the shape's point closest to the explosion.
static bool kvExplosionCallback(int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvExplosionContext* explosion = (kvExplosionContext*)context;
	kvWorld* world = explosion->world;
	kvShape* shape = world->shapes.data + (int32_t)userData;
	// A scale of 0 takes the shape out of explosions, before any distance work is done.
	if (shape->explosionScale == 0.0f)
	{
		return true;
	}
	// A mesh on a dynamic body has no convex proxy for the distance routine: the blast passes it.
	kvShapeProxy proxy = kvMakeShapeProxy(shape);
	if (proxy.count == 0 && shape->type != kvShapeType_cylinder)
	{
		return true;
	}

	kvBody* body = world->bodies.data + shape->bodyId;
	kvTransform transform = kvGetBodyTransformQuick(world, body);
	// The explosion's position in the body's frame, the frame the shape geometry is given in. This
	// spares moving the shape, and both distance calls can use the identity transform.
	kvVec3 c = kvInvRotateVector(transform.q, kvSub(explosion->position, transform.p));

	kvDistanceOutput output;
	// The cylinder has no proxy made of points and a radius, so it goes through its support
	// function. Either way the first shape is the body's, so pointA is on it and distance has the
	// same meaning below.
	if (shape->type == kvShapeType_cylinder)
	{
		kvSupportShape cylinder = kvMakeShapeSupport(shape);
		kvSupportShape point = { &c, 1, 0.0f, kvVec3_zero, 0.0f };
		output = kvSupportDistance(&cylinder, &point, kvTransform_identity, true, kvVec3_zero, nullptr);
	}
	else
	{
		kvDistanceInput input = {};
		input.proxyA = proxy;
		input.proxyB = kvShapeProxy{ &c, 1, 0.0f };
		input.transform = kvTransform_identity;
		// Lets the radius of rounded shapes count, so the distance is to the real surface and not
		// to the core points inside.
		input.useRadii = true;
		kvSimplexCache cache = {};
		output = kvShapeDistance(&input, &cache, nullptr, 0);
	}
	float d = output.distance;
	float reach = explosion->radius + explosion->falloff;
	// The query box has corners further away than its half width, so shapes outside the sphere do
	// arrive here and are dropped.
	if (d > reach)
	{
		return true;
	}

	kvWakeBody(world, body);
	// Waking does nothing for a disabled body. Such a body has no velocity state, so it is left
	// before one is asked for.
	if (body->setIndex != kv_awakeSet)
	{
		return true;
	}

	// Inside the shape the push goes from the point through the centroid.
	kvVec3 x = d == 0.0f ? kvGetShapeCentroid(shape) : output.pointA;
	kvVec3 u = kvSub(x, c);
	float uu = kvLengthSquared(u);
	// When the centroid and the explosion coincide there is no direction to take, and the x axis
	// is used instead of dividing by nearly zero.
	u = uu > 1.4210855e-12f ? kvMulSV(1.0f / sqrtf(uu), u) : kvVec3{ 1.0f, 0.0f, 0.0f };

	float area = kvGetShapeProjectedArea(shape, u);
	float scale = 1.0f;
	// Full strength up to the radius, then a linear fade. With radius 5 and falloff 2, a distance
	// of 6 gives (7 - 6) / 2 = 0.5. The test on falloff also avoids dividing by 0.
	if (d > explosion->radius && explosion->falloff > 0.0f)
	{
		scale = kvClampFloat((reach - d) / explosion->falloff, 0.0f, 1.0f);
	}
	// Scales with the area the shape turns towards the blast, so a plate seen edge-on gets less
	// than one seen flat. A negative impulsePerArea pulls shapes in.
	float magnitude = explosion->impulsePerArea * area * scale * shape->explosionScale;
	kvVec3 impulse = kvMulSV(magnitude, kvRotateVector(transform.q, u));

	// Looked up after the wake, because waking moves the sim into another set and an earlier
	// pointer would be stale.
	kvBodySim* sim = kvGetBodySim(world, body);
	kvBodyState* state = kvGetBodyState(world, body);
	kvVec3 v = kvMulAdd(state->linearVelocity, sim->invMass, impulse);
	// Held to the world's speed limit as any impulse is, so a huge blast cannot make a speed overflow.
	float vv = kvLengthSquared(v);
	float maxSpeed = world->maxLinearSpeed;
	// Keeps the direction and cuts the length: at a limit of 100, a speed of 400 is multiplied by
	// 0.25. The square root is taken only when the limit is passed.
	state->linearVelocity = vv > maxSpeed * maxSpeed ? kvMulSV(maxSpeed / sqrtf(vv), v) : v;
	// The lever arm from the centre of mass to the point of impact, turned into world axes to
	// match the impulse and the world inertia. A push through the centre gives no spin.
	kvVec3 r = kvRotateVector(transform.q, kvSub(x, sim->localCenter));
	state->angularVelocity = kvAdd(state->angularVelocity, kvMulMV(sim->invInertiaWorld, kvCross(r, impulse)));
	return true;
}

void kvWorld_Explode(kvWorldId worldId, const kvExplosionDef* def)
{
	kvWorld* world = kvGetWorldToChange(worldId, "kvWorld_Explode");
	if (world == nullptr)
	{
		return;
	}
	if (def == nullptr)
	{
		kvLog("kvWorld_Explode: def is null");
		return;
	}
	// Recorded after the null test, as the recorder needs a definition to write, but before the
	// values are judged.
	if (world->recorder) kvRecWrite_WorldExplode(world->recorder, worldId, def);
	if (kvIsValidVec3(def->position) == false || kvIsValidFloat(def->impulsePerArea) == false)
	{
		kvLog("kvWorld_Explode: position or impulsePerArea is not finite");
		return;
	}
	// The sum is tested too: two huge finite distances may still overflow the query box.
	if ((def->radius >= 0.0f) == false || (def->falloff >= 0.0f) == false ||
		kvIsValidFloat(def->radius + def->falloff) == false)
	{
		kvLog("kvWorld_Explode: radius and falloff must be finite and not negative");
		return;
	}

	// Keeps other changes out while the tree is being walked, since the callback wakes bodies and
	// writes velocities.
	world->locked = true;
	kvExplosionContext context = { world, def->position, def->radius, def->falloff, def->impulsePerArea };
	// The box reaches as far as the fade does. Only the dynamic tree is asked, as static and
	// kinematic bodies are not moved by impulses.
	float e = def->radius + def->falloff;
	kvVec3 extent = { e, e, e };
	kvAABB box = { kvSub(def->position, extent), kvAdd(def->position, extent) };
	kvDynamicTree_Query(world->broadPhase.trees + kvBodyType_dynamic, box, def->maskBits, false, kvExplosionCallback,
						&context);
	world->locked = false;
}

// World queries. Every exact test runs relative to the query origin: the body transforms are
// shifted by it and the query geometry is given relative to it, so answers do not lose precision
// far from the world origin.

typedef struct kvQueryContext
{
	// One record serves all the queries: each sets the callback and the geometry it needs and
	// leaves the rest zeroed.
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
	// The locked case has no log line, unlike the stale id, since it is an ordinary state during a
	// step.
	return world->locked ? nullptr : world;
}

// The body's transform read in place (kvGetBodyTransformQuick without the call): it runs for every
// leaf a walk reaches.
static inline kvTransform kvGetQueryTransform(const kvWorld* world, const kvShape* shape, kvVec3 origin)
{
	const kvBody* body = world->bodies.data + shape->bodyId;
	// Valid for a body in any set, as setIndex and localIndex always name its sim. Only the
	// position is shifted; the rotation is the same in both frames.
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
	// The capsule's box relative to the origin, grown by the radius on each side. The origin is
	// added last, because the trees hold world coordinates while the capsule is given relative to
	// it.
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
	// The tree has already tested the mask bits; this applies the rest of the query filter to the
	// shape.
	if (kvShouldQueryShape(shape, query->filter) == false)
	{
		return true;
	}
	return query->overlapFcn(kvMakeShapeId(world, shape), query->userContext);
}

// Reports shapes whose proxy boxes meet the box, without an exact test, so a shape slightly
// outside may be reported. Use kvWorld_OverlapShape where that matters.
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

	kvRecQuery rec = {};
	// The callback and its context are passed by address, so the recorder may put its own in their
	// place. The query record must therefore be filled after this call and not before.
	kvRecOpenOverlapAABB(&rec, world, worldId, box, filter, &fcn, &context);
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
	kvRecCloseQuery(&rec, world, total, 0.0f);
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
	// The exact test, done relative to the origin: the proxy is already relative and the shape's
	// transform is shifted to match.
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
	// Declared before the checks because kvMakeQueryProxy writes the checked proxy straight into
	// it.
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

	kvRecQuery rec = {};
	kvRecOpenOverlapShape(&rec, world, worldId, origin, proxy, filter, &fcn, &context);
	query.world = world;
	query.overlapFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.userContext = context;
	kvAABB box = kvComputeProxyAABB(&query.proxy);
	// The tree walk needs world coordinates, so the box is moved by the origin, while the proxy in
	// the query stays relative for the exact test.
	box = kvAABB{ kvAdd(box.lowerBound, origin), kvAdd(box.upperBound, origin) };
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvAddTreeStats(&total, kvDynamicTree_Query(world->broadPhase.trees + i, box, filter.maskBits, false,
												   kvTreeOverlapCallback, &query));
	}
	kvRecCloseQuery(&rec, world, total, 0.0f);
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
	// Overwrites the earlier hit without comparing. Returning the fraction shortens the ray to
	// this hit, so whatever is reported later is at least as close.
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

// The same closest-hit rule as a public callback; context must point to a kvRayResult.
// kvWorld_CastRay recognises this function by its address and takes a shorter path.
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
	// The ray starts at zero because the shape's transform is shifted by the query origin. The
	// fraction is the current clipped one, so a shape behind the best hit counts as a miss.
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
		// Handing back the fraction that came in leaves the ray as long as it was.
		return input->maxFraction;
	}
	float value = query->castFcn(kvMakeShapeId(query->world, shape), kvAdd(output.point, query->origin), output.normal,
								 output.fraction, kvGetShapeHitMaterialId(shape, output.materialIndex),
								 output.triangleIndex, output.childIndex, query->userContext);
	// Values from 0 to 1 clip the ray for the trees still to come. A value outside, such as -1 for
	// ignoring the shape, leaves the stored fraction as it was; NaN fails both comparisons and is
	// treated alike.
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
	// The ray is in world coordinates here, as the tree's boxes are; just the exact shape test
	// works relative to the origin.
	kvTreeStats total = {};
	kvRayCastInput input = { origin, translation, 1.0f };
	query->fraction = 1.0f;
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvAddTreeStats(&total, kvDynamicTree_RayCastFetching(query->world->broadPhase.trees + i, &input,
															 query->filter.maskBits, false, fcn, query,
															 query->world->shapes.data, (int32_t)sizeof(kvShape)));
		// The tree stops its own walk, but this loop has to be told as well, or the next tree
		// would be walked with a ray of no length.
		if (query->fraction == 0.0f)
		{
			break;
		}
		input.maxFraction = query->fraction;
	}
	return total;
}

// Finite alone is asked for: a translation of zero is let through, and the name goes into the log
// so the line shows which query was refused.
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

	kvRecQuery rec = {};
	kvRecOpenCastRay(&rec, world, worldId, origin, translation, filter, &fcn, &context);
	kvQueryContext query = {};
	query.world = world;
	query.castFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.userContext = context;
	// Both callbacks give the same result; with the closest-hit function known in advance, the
	// indirect call per shape is saved. The comparison is made after the recorder had its chance
	// to replace fcn.
	kvTreeRayCastFcn* treeFcn = fcn == kvRayCastClosestFcn ? kvRayCastClosestCallback : kvRayCastCallback;
	kvTreeStats total = kvWalkRay(&query, origin, translation, treeFcn);
	kvRecCloseQuery(&rec, world, total, 0.0f);
	return total;
}

// No callback is needed: the result record is the context of the walk. hit stays false for a miss,
// a refused input, a locked world or a stale id.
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
	// Written after the walk, since the recording holds the result along with the question.
	if (world->recorder) kvRecWriteCastRayClosest(world->recorder, worldId, origin, translation, filter, &result);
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

	// A copy per shape, with the shortened fraction put in, so the shared input keeps its full
	// length for the next shape.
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
	// The box is already in world coordinates. As with rays, a hit in one tree shortens the sweep
	// through the next, and a fraction of 0 ends it.
	kvTreeStats total = {};
	kvBoxCastInput input = { box, translation, 1.0f };
	query->fraction = 1.0f;
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvAddTreeStats(&total, kvDynamicTree_BoxCastFetching(query->world->broadPhase.trees + i, &input,
															 query->filter.maskBits, false, fcn, query,
															 query->world->shapes.data, (int32_t)sizeof(kvShape)));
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
	// Filled in part by the checks below: the proxy goes directly into castInput, so the record
	// must exist before they run.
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

	kvRecQuery rec = {};
	kvRecOpenCastShape(&rec, world, worldId, origin, proxy, translation, filter, &fcn, &context);
	query.world = world;
	query.castFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.userContext = context;
	query.castInput.translation = translation;
	query.castInput.maxFraction = 1.0f;
	query.castInput.canEncroach = false;
	kvAABB box = kvComputeProxyAABB(&query.castInput.proxy);
	// The swept box must be in world coordinates for the trees, while castInput.proxy stays
	// relative to the origin for the exact cast.
	box = kvAABB{ kvAdd(box.lowerBound, origin), kvAdd(box.upperBound, origin) };
	kvTreeStats total = kvWalkBoxCast(&query, box, translation, kvShapeCastCallback);
	kvRecCloseQuery(&rec, world, total, 0.0f);
	return total;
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

	// Room for 64 planes per shape, on the stack and reused for each shape; the planes passed to
	// the callback are gone when it returns, so it has to copy what it wants to keep.
	kvPlaneResult planes[64];
	int32_t count = kvCollideMover(planes, KV_ARRAY_COUNT(planes), shape, &query->mover,
								   kvGetQueryTransform(world, shape, query->origin));
	if (count == 0)
	{
		return true;
	}
	return query->planeFcn(kvMakeShapeId(world, shape), planes, count, query->userContext);
}

// Reports the planes of shapes the mover touches where it stands, one callback per shape. Nothing
// is moved; the caller combines the planes into a correction.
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

	kvRecQuery rec = {};
	kvRecOpenCollideMover(&rec, world, worldId, origin, mover, filter, &fcn, &context);
	kvQueryContext query = {};
	query.world = world;
	query.planeFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	// Copied, so the callbacks do not depend on the caller's capsule staying unchanged during the
	// walk.
	query.mover = *mover;
	query.userContext = context;
	kvAABB box = kvMoverAABB(mover, origin);
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		kvDynamicTree_Query(world->broadPhase.trees + i, box, filter.maskBits, false, kvTreeCollideCallback, &query);
	}
	kvRecCloseQuery(&rec, world, kvTreeStats{}, 0.0f);
}

// Unlike the other casts this one keeps the smallest fraction itself. Each path returns
// query->fraction, so a shape that is filtered out or missed leaves the sweep at the best length
// so far.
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
	// The callback is a filter here, asked before the exact cast: false lets the mover pass
	// through the shape. A null callback accepts whatever the query filter lets through.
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
	// The minimum guards against a hit further away than an earlier one; the stored fraction can
	// only shrink during a walk.
	query->fraction = kvMinFloat(query->fraction, output.fraction);
	return query->fraction;
}

// Returns how much of the translation the mover can make: 0.3 of a translation of 10 units is 3
// units, and 1 means that the way is clear.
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
		// A locked world answers as if nothing were in the way, unlike refused input, so a caller
		// that must not pass through walls has to avoid asking during a step.
		return 1.0f;
	}
	// Refused input moves the mover nowhere.
	if (kvIsValidQueryMover(mover, "kvWorld_CastMover") == false ||
		kvIsValidQueryRay(origin, translation, "kvWorld_CastMover") == false)
	{
		return 0.0f;
	}

	kvRecQuery rec = {};
	kvRecOpenCastMover(&rec, world, worldId, origin, mover, translation, filter, &fcn, &context);
	kvQueryContext query = {};
	query.world = world;
	query.overlapFcn = fcn;
	query.filter = filter;
	query.origin = origin;
	query.mover = *mover;
	query.userContext = context;
	// Points at the copy in the query and reads two points from center1 on, so center1 and center2
	// must stay next to each other in kvCapsule, and the query must live until the walk has ended.
	query.castInput.proxy = kvShapeProxy{ &query.mover.center1, 2, mover->radius };
	query.castInput.translation = translation;
	query.castInput.maxFraction = 1.0f;
	query.castInput.canEncroach = mover->radius > 0.0f;
	kvWalkBoxCast(&query, kvMoverAABB(mover, origin), translation, kvMoverCastCallback);
	// The one query that passes its answer on to the recorder as a fraction; the others hand over
	// 0 there.
	kvRecCloseQuery(&rec, world, kvTreeStats{}, query.fraction);
	return query.fraction;
}
