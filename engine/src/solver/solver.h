// The step solver: stages of blocks over bodies and graph colours, run by a main runner and the
// world's other workers, then body finalize, events, refit and sleep.
#pragma once

#include "world/body.h"
#include "solver/constraint_graph.h"
#include "joints/joint.h"

#include <stddef.h>

#include <atomic>
#include <stdint.h>

typedef struct kvWorld kvWorld;
typedef struct kvSolverStage kvSolverStage;
typedef struct kvContactConstraintWide kvContactConstraintWide;
typedef struct kvManifoldConstraint kvManifoldConstraint;
typedef struct kvContactConstraint kvContactConstraint;

typedef enum kvSolverStageType
{
	kvStagePrepareJoints = 0,
	kvStagePrepareContacts = 1,
	kvStagePrepareManifolds = 2,
	kvStageIntegrateVelocities = 3,
	kvStageWarmStart = 4,
	kvStageSolve = 5,
	kvStageIntegratePositions = 6,
	kvStageRelax = 7,
	kvStageRestitution = 8,
	kvStageStoreImpulses = 9,
	kvStageStoreManifoldImpulses = 10,
	// With several workers, first of all: the awake states copied into the step's home order, and
	// the large colours' contacts put in home order for the prepare.
	kvStageHomeOrder = 11,
	kvStageTypeCount = 12,
} kvSolverStageType;

typedef enum kvSolverBlockType
{
	kvBlockBody = 0,
	kvBlockJoint = 1,
	kvBlockConvex = 2,
	kvBlockManifold = 3,
	kvBlockGraphJoint = 4,
	kvBlockGraphConvex = 5,
	kvBlockGraphManifold = 6,
	kvBlockOverflow = 7,
} kvSolverBlockType;

// A block's count is 16 bits: larger lists get more blocks, never wider ones.
#define KV_MAX_BLOCK_SIZE 65535

typedef struct kvSolverBlock
{
	int32_t startIndex;
	uint16_t count;
	uint8_t blockType;
	uint8_t colorIndex;
	// Runs claimed over this block's array; a claim with a stale index fails.
	std::atomic<int32_t> syncIndex;
} kvSolverBlock;

static_assert(offsetof(kvSolverBlock, count) == 4 && offsetof(kvSolverBlock, syncIndex) == 8, "block word layout");

typedef struct kvSolverStage
{
	kvSolverBlock* blocks;
	kvSolverStageType type;
	int32_t blockCount;
	uint8_t colorIndex;
} kvSolverStage;

// Work the main runner does alone between runs of the walk.
typedef enum kvRunAction
{
	kvRunAction_none,
	kvRunAction_overflowPrepare,
	// The integration cache is filled: later substeps read it.
	kvRunAction_cacheReady,
	kvRunAction_overflowWarmStart,
	kvRunAction_overflowSolve,
	kvRunAction_overflowRelax,
	kvRunAction_overflowRestitution,
	kvRunAction_overflowStore,
} kvRunAction;

// The profile field a run's time goes to.
typedef enum kvRunPhase
{
	kvRunPhase_prepare,
	kvRunPhase_integrateVelocities,
	kvRunPhase_warmStart,
	kvRunPhase_solve,
	kvRunPhase_integratePositions,
	kvRunPhase_relax,
	kvRunPhase_restitution,
	kvRunPhase_store,
	kvRunPhaseCount,
} kvRunPhase;

// One entry of the step's walk, laid out before the tasks start: a run of a stage, or an action of
// the main runner alone (stageIndex -1).
typedef struct kvStageRun
{
	int32_t stageIndex;
	// The claim index of this run over the stage's blocks: one past the runs they had before.
	int32_t syncIndex;
	int16_t action;
	int16_t phase;
	// Workers wait for the main runner's word before this run: work it did alone comes first.
	bool gated;
} kvStageRun;

// Where each stage type sits in the stage list: one place, or one per active colour for the
// colour stages. The builder lays the list out from it and the main runner walks it.
typedef struct kvStagePlan
{
	int32_t firstStage[kvStageTypeCount];
	int32_t activeColorCount;
	int32_t stageCount;
} kvStagePlan;

// A block's claim index counts the runs of its array and stays within 16 bits. A colour's graph
// blocks run most often, three times per substep and once more for restitution, which bounds the
// substeps.
#define KV_MAX_SYNC_INDEX 0xFFFF
#define KV_MAX_SUBSTEP_COUNT ((KV_MAX_SYNC_INDEX - 1) / 3)

typedef struct kvColorSlice
{
	int32_t first;
	int32_t count;
	void* items;
} kvColorSlice;

// What velocity integration derives from a body's constant mass data, formed in the first substep
// and read back in the others.
typedef struct kvIntegrationCache
{
	kvMatrix3 inertiaLocal;
	float linearFactor;
	float angularFactor;
	// The step's constant velocity changes per substep: force, gravity and torque. With the
	// rotation at the step's start they spare the substeps every other read of the body sim.
	kvVec3 forceStep;
	kvVec3 gravityStep;
	kvVec3 torqueStep;
	kvQuat rotation;
	// Zero for a body whose inertia is a multiple of the identity (spheres, cubes): its
	// gyroscopic torque w x (I w) is zero, so the implicit step is skipped.
	uint32_t gyroscopic;
} kvIntegrationCache;

// One step's values and tables; on the step's stack, zeroed at its start.
typedef struct kvStepContext
{
	float dt;
	float inv_dt;
	float h;
	float inv_h;
	int32_t subStepCount;
	kvSoftness contactSoftness;
	kvSoftness staticSoftness;
	float maxLinearSpeed;
	kvWorld* world;
	kvConstraintGraph* graph;
	kvBodyState* states;
	kvBodySim* sims;
	kvIntegrationCache* integrationCache;
	// With several workers the stages work on a copy of the awake states laid out by home (see
	// solver/home.h): states is the copy, its entry k belongs to awake body bodyOrder[k] and
	// awake body i sits at stateSlots[i]. The integration cache follows the copy. Both null when
	// states is the awake set's own array.
	const int32_t* bodyOrder;
	const int32_t* stateSlots;
	// Set by the main runner once the first substep's velocities are integrated.
	bool integrationCacheReady;
	int32_t* bulletBodies;
	std::atomic<int32_t> bulletBodyCount;
	kvContactConstraintWide* wideConstraints;
	kvColorSlice* colorConvexSlices;
	int32_t wideConstraintCount;
	kvManifoldConstraint* manifoldConstraints;
	kvContactConstraint* manifoldContactConstraints;
	kvColorSlice* colorManifoldSlices;
	kvColorSlice* overflowManifoldSlice;
	kvColorSlice* colorJointSlices;
	int32_t workerCount;
	kvSolverStage* stages;
	kvStagePlan stagePlan;
	const kvStageRun* runs;
	int32_t runCount;
	// Blocks finished per run; a run is done when its count reaches the stage's block count.
	std::atomic<int32_t>* runDone;
	// Set by the prepare stages when a contact has restitution; without one, the restitution runs,
	// which would change nothing, are left out by every runner.
	std::atomic<int32_t> hasRestitution;
	// One past the last run the main runner opened; workers wait on it before a gated run. Alone
	// on its cache line.
	alignas(64) std::atomic<uint32_t> atomicSyncBits;
	alignas(64) std::atomic<int32_t> atomicMainClaim;
} kvStepContext;

typedef struct kvSolverTaskContext
{
	kvStepContext* context;
	int32_t workerIndex;
	void* taskHandle;
} kvSolverTaskContext;

// Soft constraint coefficients for a stiffness in hertz, a damping ratio and the substep h.
static inline kvSoftness kvMakeSoft(float hertz, float zeta, float h)
{
	if (hertz == 0.0f)
	{
		return kvSoftness{ 0.0f, 0.0f, 0.0f };
	}
	float omega = 6.2831855f * hertz;
	float a1 = 2.0f * zeta + h * omega;
	float a2 = h * omega * a1;
	float a3 = 1.0f / (1.0f + a2);
	return kvSoftness{ omega / a1, a2 * a3, a3 };
}

// Fills the context's time step, substep and contact softness fields from the world's settings.
void kvPrepareStepContext(kvWorld* world, kvStepContext* context, float timeStep, int32_t subStepCount);

static inline uint64_t kvMakeBlockWord(int32_t startIndex, int32_t count, int32_t blockType, int32_t colorIndex)
{
	return (uint64_t)(uint32_t)startIndex | ((uint64_t)(uint16_t)count << 32) | ((uint64_t)(uint8_t)blockType << 48) |
		   ((uint64_t)(uint8_t)colorIndex << 56);
}
static inline int32_t kvBlockStart(uint64_t word) { return (int32_t)(uint32_t)word; }
static inline int32_t kvBlockCount(uint64_t word) { return (int32_t)((word >> 32) & 0xFFFF); }
static inline int32_t kvBlockType(uint64_t word) { return (int32_t)((word >> 48) & 0xFF); }
static inline int32_t kvBlockColor(uint64_t word) { return (int32_t)(word >> 56); }

void kvSolve(kvWorld* world, kvStepContext* context);
void kvSolverTask(void* taskContext);
void kvExecuteMainStage(kvSolverStage* stage, kvStepContext* context, int32_t runIndex);
void kvExecuteBlock(kvSolverStageType stageType, kvStepContext* context, uint64_t blockWord, int32_t workerIndex);
void kvFinalizeBodiesTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context);

// Substep integration of awake states [start, start + count).
void kvIntegrateVelocities(kvStepContext* context, int32_t startIndex, int32_t count);
void kvIntegratePositions(kvStepContext* context, int32_t startIndex, int32_t count);

// Where an awake body's state sits in the step's states; -1 (no body) stays -1.
static inline int32_t kvStateIndex(const kvStepContext* context, int32_t awakeIndex)
{
	return context->stateSlots != nullptr && awakeIndex >= 0 ? context->stateSlots[awakeIndex] : awakeIndex;
}

// The slice holding a flat index; the closing entry's first is the total, so the scan stops.
static inline int32_t kvFindColorSlice(const kvColorSlice* slices, int32_t flatIndex)
{
	int32_t k = 0;
	while (slices[k + 1].first <= flatIndex)
	{
		++k;
	}
	return k;
}
