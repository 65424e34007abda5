// The world table and the world record: everything one simulation owns, its allocators, id pools,
// event buffers, settings, callbacks and task hooks.
#pragma once

#include "core/arena_allocator.h"
#include "core/array.h"
#include "core/bitset.h"
#include "core/block_allocator.h"
#include "world/body.h"
#include "collision/broad_phase.h"
#include "solver/constraint_graph.h"
#include "solver/home.h"
#include "collision/contact.h"
#include "core/id_pool.h"
#include "solver/island.h"
#include "joints/joint.h"
#include "core/name_cache.h"
#include "world/sensor.h"
#include "world/shape.h"
#include "solver/solver_set.h"

#include "kelvo/kelvo.h"

#define KV_MAX_WORLDS 128
// The 16-bit world field of body, shape, joint and contact handles: the world slot in the low
// bits, the low bits of the world's generation above it. An id of a destroyed world then fails
// in the world that takes its slot next; lookups mask the slot out.
#define KV_WORLD_SLOT_BITS 7
#define KV_WORLD_SLOT_MASK ((1 << KV_WORLD_SLOT_BITS) - 1)
static_assert(KV_MAX_WORLDS == 1 << KV_WORLD_SLOT_BITS, "the world field holds every slot");

typedef struct kvMutex kvMutex;
typedef struct kvScheduler kvScheduler;
typedef struct kvRecording kvRecording;
// Hull -> reference count, keyed by content; instantiated in the world's source.
typedef struct kvHullMap kvHullMap;

typedef struct kvSensorHit
{
	int32_t sensorId;
	int32_t visitorId;
} kvSensorHit;

KV_DECLARE_ARRAY(kvSensorHit);

// Per-worker scratch; only its own worker writes it during a parallel stage.
typedef struct kvWorkerContext
{
	kvArena arena;
	kvSensorHitArray sensorHits;
	kvBitSet contactStateBitSet;
	kvBitSet jointStateBitSet;
	kvBitSet hitContactBitSet;
	bool hasHitContacts;
	kvBitSet enlargedSimBitSet;
	kvBitSet awakeIslandBitSet;
	float splitSleepTime;
	int32_t splitIslandId;
	int32_t hullCollideCount;
	int32_t satCacheHitCount;
	// Mesh contacts: triangle-versus-hull collisions, and those whose cached axis held.
	int32_t triangleHullCount;
	int32_t triangleHullHitCount;
	int32_t maxDistanceIterations;
	int32_t maxPushBackIterations;
	int32_t maxRootIterations;
	int32_t recycledContactCount;
	int32_t manifoldCountHistogram[8];
	// Workers bump their counters and arena on every contact: keep each one's last cache line
	// apart from the next worker's first.
	char padding[64];
} kvWorkerContext;

typedef struct kvSensorTaskContext
{
	kvBitSet eventBits;
} kvSensorTaskContext;

KV_DECLARE_ARRAY(kvBlockAllocator);
KV_DECLARE_ARRAY(kvWorkerContext);
KV_DECLARE_ARRAY(kvSensorTaskContext);
KV_DECLARE_ARRAY(kvBodyMoveEvent);
KV_DECLARE_ARRAY(kvSensorBeginTouchEvent);
KV_DECLARE_ARRAY(kvSensorEndTouchEvent);
KV_DECLARE_ARRAY(kvContactBeginTouchEvent);
KV_DECLARE_ARRAY(kvContactEndTouchEvent);
KV_DECLARE_ARRAY(kvContactHitEvent);
KV_DECLARE_ARRAY(kvJointEvent);

#define KV_WORKER_ARENA_SIZE 131072
#define KV_EVENT_CAPACITY 8

typedef struct kvWorld
{
	kvStackAllocator stack;
	kvBroadPhase broadPhase;
	kvConstraintGraph constraintGraph;
	// Which worker keeps which bodies and contacts from step to step.
	kvHomeMap homes;
	// Entry k - 1 serves manifold arrays of k manifolds; guarded by mutex.
	kvBlockAllocatorArray blockAllocators;
	kvMutex* mutex;

	kvIdPool bodyIdPool;
	kvBodyArray bodies;
	kvIdPool solverSetIdPool;
	kvSolverSetArray solverSets;
	kvIdPool jointIdPool;
	kvJointArray joints;
	kvIdPool contactIdPool;
	kvContactArray contacts;
	kvIdPool islandIdPool;
	kvIslandArray islands;
	kvIdPool shapeIdPool;
	kvShapeArray shapes;
	kvHullMap* hullDatabase;
	kvNameCache nameCache;
	kvSensorArray sensors;

	kvWorkerContextArray workerContexts;
	kvSensorTaskContextArray sensorTaskContexts;

	kvBodyMoveEventArray bodyMoveEvents;
	kvSensorBeginTouchEventArray sensorBeginEvents;
	kvContactBeginTouchEventArray contactBeginEvents;
	// End events are double-buffered: filled at endEventArrayIndex, read from the other one.
	kvSensorEndTouchEventArray sensorEndEvents[2];
	kvContactEndTouchEventArray contactEndEvents[2];
	int32_t endEventArrayIndex;
	kvContactHitEventArray contactHitEvents;
	kvJointEventArray jointEvents;

	// Debug drawing: what was drawn already.
	kvBitSet drawnBodySet;
	kvBitSet drawnJointSet;
	kvBitSet drawnContactSet;
	kvBitSet drawnIslandSet;
	kvCreateDebugShapeFcn* createDebugShapeFcn;
	kvDestroyDebugShapeFcn* destroyDebugShapeFcn;
	void* debugShapeContext;

	uint64_t stepIndex;
	// Island chosen for splitting, -1 none.
	int32_t splitIslandId;
	kvVec3 gravity;
	float hitEventThreshold;
	float restitutionThreshold;
	float maxLinearSpeed;
	float contactPushSpeed;
	float contactHertz;
	float contactDampingRatio;
	float contactRecycleDistance;
	// Sleep tuning: how long an island's bodies must stay slow, and, when above 0, the angular
	// speed a body must stay under on its own (its linear threshold then holds its centre only).
	float timeToSleep;
	float angularSleepThreshold;
	// Inverse time step and substep rate of the last step, 0 after one of zero length: debug
	// drawing turns impulses into forces with the first, joint reactions are read at the second.
	float inv_dt;
	float inv_h;
	kvFrictionCallback* frictionCallback;
	kvRestitutionCallback* restitutionCallback;
	// Survives reuse of the slot.
	uint16_t generation;
	kvProfile profile;
	int32_t hullCollideCount;
	int32_t satCacheHitCount;
	int32_t manifoldCountHistogram[8];
	// High-water marks: static shapes, dynamic shapes, static bodies, non-static bodies, contacts.
	int32_t maxCapacity[5];
	kvPreSolveCallback* preSolveFcn;
	void* preSolveContext;
	kvCustomFilterCallback* customFilterFcn;
	void* customFilterContext;

	// Tasks one parallel-for may make: 1 to 32.
	int32_t workerCount;
	kvAddTaskFcn* enqueueTaskFcn;
	kvFinishTaskFcn* finishTaskFcn;
	void* userTaskContext;
	// The broad-phase rebuild task still to be finished, null none.
	void* treeRebuildTask;
	// The built-in scheduler this world owns, null none.
	kvScheduler* scheduler;
	void* userData;
	// Attached recording, null when not recording.
	kvRecording* recorder;
	// Tasks handed to the enqueue hook and not yet finished.
	int32_t pendingTaskCount;
	// Tasks handed to the enqueue hook in the current step; at most 256 go to the hook per step.
	int32_t taskCount;
	// The world field of the handles this world makes: its slot and generation bits.
	uint16_t worldId;
	bool enableSleep;
	// Set during a step and around restructuring calls; a re-entry guard, not a mutex.
	bool locked;
	bool enableWarmStarting;
	bool enableContinuous;
	bool enableSpeculative;
	bool inUse;
} kvWorld;

// Lookups that trust the handle: callers test it first.
kvWorld* kvGetWorldFromId(kvWorldId id);
kvWorld* kvGetUnlockedWorldFromId(kvWorldId id);
// Take the world field of a handle (or a plain slot); the generation bits are masked off.
kvWorld* kvGetWorld(int32_t slot);
kvWorld* kvGetUnlockedWorld(int32_t slot);

// The world behind a valid handle, else null. The *Unlocked form is also null while locked.
kvWorld* kvGetLiveWorld(kvWorldId id);
kvWorld* kvGetLiveWorldUnlocked(kvWorldId id);
// The world a public call changes: a stale id is logged under the caller's name; a locked world
// answers null quietly (a callback inside a step, not a caller error).
kvWorld* kvGetWorldToChange(kvWorldId id, const char* caller);
// The world id of an object handle's world field.
kvWorldId kvMakeWorldId(const kvWorld* world);

const kvHull* kvAddHullToDatabase(kvWorld* world, const kvHull* hull);
const kvHull* kvAddOwnedHullToDatabase(kvWorld* world, kvHull* hull);
void kvRemoveHullFromDatabase(kvWorld* world, const kvHull* hull);
// Reference count of a hull the database holds, 0 for any other.
int32_t kvGetHullReferenceCount(kvWorld* world, const kvHull* hull);

// Worker 0's set becomes the union of every worker's, folded in worker order.
void kvMergeWorkerBitSets(kvWorld* world, kvBitSet kvWorkerContext::*bitSet);
// Waits for the broad-phase tree rebuild of this step, when one is still running.
void kvFinishTreeRebuild(kvWorld* world);

// Consistency checks: false and one log line naming the first broken invariant. The solver sets
// place every body, contact, joint and island exactly once, with back indices, graph colours and id
// pool counts; the contacts agree with their shapes, body lists and the pair set; connectivity
// includes both and adds what holds only between operations: touching state, island links and
// whole islands, body shape and joint lists, shapes and their proxies.
bool kvCheckSolverSets(const kvWorld* world);
bool kvCheckContacts(const kvWorld* world);
bool kvCheckConnectivity(const kvWorld* world);

// Hooks called after structural changes: debug builds assert the checks above, release builds do
// nothing.
// The debug-draw colour of contact points and joints by graph colour (the overflow colour last).
extern const uint32_t kv_drawGraphColors[KV_GRAPH_COLOR_COUNT];

void kvValidateConnectivity(kvWorld* world);
void kvValidateSolverSets(kvWorld* world);
void kvValidateContacts(kvWorld* world);

void* kvDefaultAddTaskFcn(kvTaskCallback* task, void* taskContext, void* userTaskContext, const char* name);
void kvDefaultFinishTaskFcn(void* taskHandle, void* userTaskContext);
