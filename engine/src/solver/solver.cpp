#include "solver/solver.h"

#include "core/bitset.h"
#include "world/body.h"
#include "collision/broad_phase.h"
#include "geometry/dynamic_tree.h"
#include "solver/constraint_graph.h"
#include "collision/contact.h"
#include "solver/contact_solver.h"
#include "core/core.h"
#include "solver/island.h"
#include "core/parallel_for.h"
#include "world/physics_world.h"
#include "world/sensor.h"
#include "world/shape.h"
#include "solver/solver_set.h"
#include "core/simd.h"
#include "core/timer.h"

#include "kelvo/base.h"
#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/mesh.h"

#include <stdio.h>

#define KV_SOLVER_TASK_BUDGET 256
#define KV_DET_EPSILON 1.1754944e-35f

void kvPrepareStepContext(kvWorld* world, kvStepContext* context, float timeStep, int32_t subStepCount)
{
	context->world = world;
	context->dt = timeStep;
	context->subStepCount = subStepCount > 1 ? subStepCount : 1;
	if (context->subStepCount > KV_MAX_SUBSTEP_COUNT)
	{
		kvLog("kvWorld_Step: %d substeps, more than the %d one step can hold; using %d", subStepCount,
			  KV_MAX_SUBSTEP_COUNT, KV_MAX_SUBSTEP_COUNT);
		context->subStepCount = KV_MAX_SUBSTEP_COUNT;
	}
	if (timeStep > 0.0f)
	{
		context->inv_dt = 1.0f / timeStep;
		context->h = timeStep / (float)context->subStepCount;
		context->inv_h = (float)context->subStepCount * context->inv_dt;
	}
	else
	{
		context->inv_dt = 0.0f;
		context->h = 0.0f;
		context->inv_h = 0.0f;
	}
	float hertz = kvMinFloat(world->contactHertz, 0.125f * context->inv_h);
	if (hertz == 0.0f)
	{
		context->contactSoftness = kvSoftness{ 0.0f, 0.0f, 0.0f };
		context->staticSoftness = kvSoftness{ 0.0f, 0.0f, 0.0f };
	}
	else
	{
		context->contactSoftness = kvMakeSoft(hertz, world->contactDampingRatio, context->h);
		context->staticSoftness = kvMakeSoft(2.0f * hertz, 0.5f * world->contactDampingRatio, context->h);
	}
	context->maxLinearSpeed = world->maxLinearSpeed;
}

// Integration

static kvMatrix3 kvSkew(kvVec3 a)
{
	return kvMatrix3{ { 0.0f, a.z, -a.y }, { -a.z, 0.0f, a.x }, { a.y, -a.x, 0.0f } };
}

// The inverse of m from a determinant already formed (and known to be far from zero):
// the same cofactors as kvInvertMatrix, without a second determinant and call per body.
__attribute__((always_inline)) static inline kvMatrix3 kvInvertWithDeterminant(kvMatrix3 m, float det)
{
	float inv = 1.0f / det;
	kvVec3 r0 = kvMulSV(inv, kvCross(m.cy, m.cz));
	kvVec3 r1 = kvMulSV(inv, kvCross(m.cz, m.cx));
	kvVec3 r2 = kvMulSV(inv, kvCross(m.cx, m.cy));
	return kvTransposeMatrix(kvMatrix3{ r0, r1, r2 });
}

// Isotropic to within a few float roundings: what is left of w x (I w) is below the rounding of the
// implicit step itself. A zero inertia (no rotation response) counts as isotropic.
static bool kvIsIsotropic(const kvMatrix3& m)
{
	float a = m.cx.x, b = m.cy.y, c = m.cz.z;
	float tolerance = 4.0e-7f * (kvAbsFloat(a) + kvAbsFloat(b) + kvAbsFloat(c));
	float spread = kvMaxFloat(kvAbsFloat(a - b), kvMaxFloat(kvAbsFloat(b - c), kvAbsFloat(a - c)));
	float shear = kvMaxFloat(kvAbsFloat(m.cy.x), kvMaxFloat(kvAbsFloat(m.cz.x), kvAbsFloat(m.cz.y)));
	return spread <= tolerance && shear <= tolerance;
}

void kvIntegrateVelocities(kvStepContext* context, int32_t startIndex, int32_t count)
{
	kvVec3 gravity = context->world->gravity;
	float h = context->h;
	kvBodySim* sims = context->sims;
	kvBodyState* states = context->states;
	// A caller without the step's cache forms every entry afresh.
	kvIntegrationCache* cache = context->integrationCache;
	bool ready = cache != nullptr && context->integrationCacheReady;
	kvIntegrationCache scratch;
	for (int32_t i = startIndex; i < startIndex + count; ++i)
	{
		kvBodyState* state = states + i;
		kvIntegrationCache* entry = cache != nullptr ? cache + i : &scratch;
		if (ready == false)
		{
			const kvBodySim* sim = sims + (context->bodyOrder != nullptr ? context->bodyOrder[i] : i);
			entry->linearFactor = 1.0f / (1.0f + h * sim->linearDamping);
			entry->angularFactor = 1.0f / (1.0f + h * sim->angularDamping);
			entry->inertiaLocal = kvMat3_zero;
			if (kvAbsFloat(kvDeterminant(sim->invInertiaLocal)) > KV_DET_EPSILON)
			{
				kvMatrix3 inertia = kvInvertMatrix(sim->invInertiaLocal);
				// Symmetric by construction: mirror the upper triangle.
				inertia.cx.y = inertia.cy.x;
				inertia.cx.z = inertia.cz.x;
				inertia.cy.z = inertia.cz.y;
				entry->inertiaLocal = inertia;
			}
			entry->gyroscopic = kvIsIsotropic(entry->inertiaLocal) ? 0u : 1u;
			// Formed as the sums below would form them, so the bits do not depend on the cache.
			entry->forceStep = kvMulSV(h * sim->invMass, sim->force);
			entry->gravityStep = sim->invMass > 0.0f ? kvMulSV(h * sim->gravityScale, gravity) : kvVec3_zero;
			entry->torqueStep = kvMulSV(h, kvMulMV(sim->invInertiaWorld, sim->torque));
			entry->rotation = sim->transform.q;
		}
		float linearFactor = entry->linearFactor;
		float angularFactor = entry->angularFactor;
		kvVec3 v = kvAdd(kvAdd(kvMulSV(linearFactor, state->linearVelocity), entry->forceStep), entry->gravityStep);
		kvVec3 w = kvAdd(kvMulSV(angularFactor, state->angularVelocity), entry->torqueStep);

		// Gyroscopic term: one implicit Newton step in body coordinates keeps spinning bodies stable.
		if (entry->gyroscopic != 0u)
		{
			kvQuat q = kvMulQuat(state->deltaRotation, entry->rotation);
			kvMatrix3 inertia = entry->inertiaLocal;
			kvVec3 b = kvInvRotateVector(q, w);
			kvVec3 L = kvMulMV(inertia, b);
			kvVec3 f = kvMulSV(h, kvCross(b, L));
			kvMatrix3 J = kvAddMM(inertia, kvMulSM(h, kvSubMM(kvMulMM(kvSkew(b), inertia), kvSkew(L))));
			float det = kvDeterminant(J);
			if (kvAbsFloat(det) > KV_DET_EPSILON)
			{
				b = kvSub(b, kvMulMV(kvInvertWithDeterminant(J, det), f));
				w = kvRotateVector(q, b);
			}
		}
		state->linearVelocity = v;
		state->angularVelocity = w;
	}
}

void kvIntegratePositions(kvStepContext* context, int32_t startIndex, int32_t count)
{
	float h = context->h;
	float maxLinear = context->maxLinearSpeed;
	float maxAngular = 0.25f * 3.14159265f * context->inv_dt;
	float halfH = 0.5f * h;
	float quarterHH = halfH * halfH;
	kvBodyState* states = context->states;
	for (int32_t i = startIndex; i < startIndex + count; ++i)
	{
		kvBodyState* state = states + i;
		uint32_t flags = state->flags;
		kvVec3 v = state->linearVelocity;
		kvVec3 w = state->angularVelocity;
		v.x = (flags & kvBodyFlag_lockLinearX) ? 0.0f : v.x;
		v.y = (flags & kvBodyFlag_lockLinearY) ? 0.0f : v.y;
		v.z = (flags & kvBodyFlag_lockLinearZ) ? 0.0f : v.z;
		w.x = (flags & kvBodyFlag_lockAngularX) ? 0.0f : w.x;
		w.y = (flags & kvBodyFlag_lockAngularY) ? 0.0f : w.y;
		w.z = (flags & kvBodyFlag_lockAngularZ) ? 0.0f : w.z;
		float vv = kvLengthSquared(v);
		if (vv > maxLinear * maxLinear)
		{
			v = kvMulSV(maxLinear / sqrtf(vv), v);
			flags |= kvBodyFlag_isSpeedCapped;
		}
		float ww = kvLengthSquared(w);
		if (ww > maxAngular * maxAngular && (flags & kvBodyFlag_allowFastRotation) == 0)
		{
			w = kvMulSV(maxAngular / sqrtf(ww), w);
			ww = kvLengthSquared(w);
			flags |= kvBodyFlag_isSpeedCapped;
		}
		state->flags = flags;
		state->linearVelocity = v;
		state->angularVelocity = w;
		state->deltaPosition = kvMulAdd(state->deltaPosition, h, v);

		// The exact turn by h |w| about w. Its factor is unit, so the product stays unit to a few
		// roundings over the step's substeps, and finalize normalises what it folds in.
		float x = quarterHH * ww;
		kvQuat turn;
		if (x <= KV_ROTATION_SERIES_LIMIT)
		{
			float s = halfH * kvSincSeries(x);
			turn = kvQuat{ s * w.x, s * w.y, s * w.z, kvCosSeries(x) };
		}
		else
		{
			turn = kvMakeQuatFromLargeRotationVector(kvMulSV(h, w));
		}
		state->deltaRotation = kvMulQuat(turn, state->deltaRotation);
	}
}

// The awake states of [start, start + count) of the step's order into the step's copy.
static void kvGatherStates(kvStepContext* context, int32_t startIndex, int32_t count)
{
	const kvBodyState* awake = context->world->solverSets.data[kv_awakeSet].bodyStates.data;
	const int32_t* order = context->bodyOrder;
	kvBodyState* states = context->states;
	for (int32_t k = startIndex; k < startIndex + count; ++k)
	{
		if (k + 8 < startIndex + count)
		{
			kvPrefetch(awake + order[k + 8], (int32_t)sizeof(kvBodyState));
		}
		states[k] = awake[order[k]];
	}
}

// Active colour a's convex contacts (graph colour colorIndex) into the order its prepare packs them:
// by home, in their own order within each home.
static void kvSortColorByHome(kvStepContext* context, int32_t a, int32_t colorIndex)
{
	const kvHomeMap* map = &context->world->homes;
	const kvIntArray* list = &context->graph->colors[colorIndex].contactIds;
	const int32_t* ids = list->data;
	int32_t count = list->count;
	int32_t* sorted = (int32_t*)context->colorConvexSlices[a].items;
	int32_t last = map->homeCount - 1;
	int32_t cursor[KV_MAX_HOMES + 1] = {};
	for (int32_t k = 0; k < count; ++k)
	{
		int32_t home = kvGetContactHome(map, ids[k]);
		cursor[(home < last ? home : last) + 1] += 1;
	}
	for (int32_t h = 0; h < last; ++h)
	{
		cursor[h + 1] += cursor[h];
	}
	for (int32_t k = 0; k < count; ++k)
	{
		int32_t home = kvGetContactHome(map, ids[k]);
		sorted[cursor[home < last ? home : last]++] = ids[k];
	}
}

// Blocks and stages

void kvExecuteBlock(kvSolverStageType stageType, kvStepContext* context, uint64_t blockWord, int32_t workerIndex)
{
	int32_t count = kvBlockCount(blockWord);
	if (count == 0)
	{
		return;
	}
	int32_t blockType = kvBlockType(blockWord);
	switch (stageType)
	{
		case kvStagePrepareJoints:
			kvPrepareJoints_Block(blockWord, context);
			break;
		case kvStagePrepareContacts:
			kvPrepareContacts_Convex(blockWord, context);
			break;
		case kvStagePrepareManifolds:
			kvPrepareContacts_Mesh(blockWord, context);
			break;
		case kvStageIntegrateVelocities:
			kvIntegrateVelocities(context, kvBlockStart(blockWord), count);
			break;
		case kvStageWarmStart:
			if (blockType == kvBlockGraphJoint)
			{
				kvWarmStartJoints_Block(blockWord, context);
			}
			else if (blockType == kvBlockGraphConvex)
			{
				kvWarmStartContacts_Convex(blockWord, context);
			}
			else
			{
				kvWarmStartContacts_Mesh(blockWord, context);
			}
			break;
		case kvStageSolve:
			if (blockType == kvBlockGraphJoint)
			{
				kvSolveJoints_Block(blockWord, context, true, workerIndex);
			}
			else if (blockType == kvBlockGraphConvex)
			{
				kvSolveContacts_Convex(blockWord, context, true);
			}
			else
			{
				kvSolveContacts_Mesh(blockWord, context, true);
			}
			break;
		case kvStageIntegratePositions:
			kvIntegratePositions(context, kvBlockStart(blockWord), count);
			break;
		case kvStageRelax:
			if (blockType == kvBlockGraphJoint)
			{
				kvSolveJoints_Block(blockWord, context, false, workerIndex);
			}
			else if (blockType == kvBlockGraphConvex)
			{
				kvSolveContacts_Convex(blockWord, context, false);
			}
			else
			{
				kvSolveContacts_Mesh(blockWord, context, false);
			}
			break;
		case kvStageRestitution:
			if (blockType == kvBlockGraphConvex)
			{
				kvApplyRestitution_Convex(blockWord, context);
			}
			else if (blockType == kvBlockGraphManifold)
			{
				kvApplyRestitution_Mesh(blockWord, context);
			}
			break;
		case kvStageStoreImpulses:
			kvStoreImpulses_Convex(blockWord, context, workerIndex);
			break;
		case kvStageStoreManifoldImpulses:
			kvStoreImpulses_Mesh(blockWord, context, workerIndex);
			break;
		case kvStageHomeOrder:
			if (blockType == kvBlockBody)
			{
				kvGatherStates(context, kvBlockStart(blockWord), count);
			}
			else
			{
				kvSortColorByHome(context, kvBlockStart(blockWord), kvBlockColor(blockWord));
			}
			break;
		default:
			break;
	}
}

static inline uint64_t kvGetBlockWord(const kvSolverBlock* block)
{
	return kvMakeBlockWord(block->startIndex, block->count, block->blockType, block->colorIndex);
}

// Claims one block of this run: a block whose syncIndex is not syncIndex - 1 was taken by another
// runner. A plain read first, so a taken block fails without pulling its line from its runner.
static inline bool kvClaimBlock(kvSolverBlock* block, int32_t syncIndex)
{
	int32_t expected = syncIndex - 1;
	return block->syncIndex.load(std::memory_order_relaxed) == expected &&
		   block->syncIndex.compare_exchange_strong(expected, syncIndex, std::memory_order_acq_rel);
}

// Runs blocks forward from startBlock until one is taken, then backward from startBlock - 1 until
// one is taken. Every runner stops only at a taken block, so the blocks between two runners'
// starts are shared out between them and none is left over; a runner that finished early takes
// from the end of its neighbour's share, away from where that neighbour works.
static int32_t kvClaimBlocks(kvSolverStage* stage, kvStepContext* context, int32_t startBlock, int32_t syncIndex,
							 int32_t workerIndex)
{
	int32_t blockCount = stage->blockCount;
	int32_t done = 0;
	for (int32_t i = startBlock; i < blockCount && kvClaimBlock(stage->blocks + i, syncIndex); ++i)
	{
		kvExecuteBlock(stage->type, context, kvGetBlockWord(stage->blocks + i), workerIndex);
		done += 1;
	}
	for (int32_t i = startBlock - 1; i >= 0 && kvClaimBlock(stage->blocks + i, syncIndex); --i)
	{
		kvExecuteBlock(stage->type, context, kvGetBlockWord(stage->blocks + i), workerIndex);
		done += 1;
	}
	return done;
}

// Waits until the counter reaches the target. Stages follow each other within microseconds: spin
// through that gap, and only past about 50 us give the core away, so a stalled runner does not
// hold the core of one that waits for it.
#define KV_SOLVER_SPINS_BEFORE_YIELD 2000

static inline void kvWaitFor(const std::atomic<int32_t>* counter, int32_t target)
{
	int32_t spins = 0;
	while (counter->load(std::memory_order_acquire) < target)
	{
		kvSpinPause();
		spins += 1;
		if (spins >= KV_SOLVER_SPINS_BEFORE_YIELD)
		{
			kvYield();
		}
	}
}

static inline void kvWaitForWord(const std::atomic<uint32_t>* word, uint32_t target)
{
	int32_t spins = 0;
	while (word->load(std::memory_order_acquire) < target)
	{
		kvSpinPause();
		spins += 1;
		if (spins >= KV_SOLVER_SPINS_BEFORE_YIELD)
		{
			kvYield();
		}
	}
}

// One run of the walk on the main runner: its blocks from the first on, then the wait for the
// others'. A single block runs here alone without atomics; workers do not wait for it, since
// the run after it is opened by the main runner's word.
void kvExecuteMainStage(kvSolverStage* stage, kvStepContext* context, int32_t runIndex)
{
	int32_t blockCount = stage->blockCount;
	if (blockCount == 0)
	{
		return;
	}
	if (blockCount == 1)
	{
		kvExecuteBlock(stage->type, context, kvGetBlockWord(stage->blocks), 0);
		return;
	}
	const kvStageRun* run = context->runs + runIndex;
	if (run->gated)
	{
		context->atomicSyncBits.store((uint32_t)runIndex + 1, std::memory_order_release);
	}
	int32_t done = kvClaimBlocks(stage, context, 0, run->syncIndex, 0);
	std::atomic<int32_t>* finished = context->runDone + runIndex;
	finished->fetch_add(done, std::memory_order_acq_rel);
	kvWaitFor(finished, blockCount);
}

// The main runner's part of the overflow colour and the other work it does alone between runs.
static void kvRunMainAction(kvStepContext* context, int32_t action)
{
	switch (action)
	{
		case kvRunAction_overflowPrepare:
			kvPrepareJoints_Overflow(context);
			kvPrepareContacts_Overflow(context);
			break;
		case kvRunAction_cacheReady:
			context->integrationCacheReady = true;
			break;
		case kvRunAction_overflowWarmStart:
			kvWarmStartJoints_Overflow(context);
			kvWarmStartContacts_Overflow(context);
			break;
		case kvRunAction_overflowSolve:
			kvSolveJoints_Overflow(context, true);
			kvSolveContacts_Overflow(context, true);
			break;
		case kvRunAction_overflowRelax:
			kvSolveJoints_Overflow(context, false);
			kvSolveContacts_Overflow(context, false);
			break;
		case kvRunAction_overflowRestitution:
			kvApplyRestitution_Overflow(context);
			break;
		case kvRunAction_overflowStore:
			kvStoreImpulses_Overflow(context);
			break;
		default:
			break;
	}
}

// Every runner reads the flag after the prepare runs have finished, so all of them agree.
static inline bool kvSkipsRun(const kvStepContext* context, const kvStageRun* run)
{
	return run->phase == kvRunPhase_restitution && context->hasRestitution.load(std::memory_order_relaxed) == 0;
}

// The main runner walks the runs in order, doing the overflow colour and the other work it does
// alone where the walk says, and adds each phase's time to the profile.
static void kvRunMain(kvStepContext* context)
{
	kvProfile* profile = &context->world->profile;
	float* phases[kvRunPhaseCount] = { &profile->prepareConstraints, &profile->integrateVelocities, &profile->warmStart,
									   &profile->solveImpulses,		  &profile->integratePositions,	 &profile->relaxImpulses,
									   &profile->applyRestitution,	  &profile->storeImpulses };
	uint64_t ticks = kvGetTicks();
	for (int32_t e = 0; e < context->runCount; ++e)
	{
		const kvStageRun* run = context->runs + e;
		if (run->stageIndex < 0)
		{
			kvRunMainAction(context, run->action);
		}
		else if (kvSkipsRun(context, run) == false)
		{
			kvExecuteMainStage(context->stages + run->stageIndex, context, e);
		}
		if (e + 1 == context->runCount || context->runs[e + 1].phase != run->phase)
		{
			*phases[run->phase] += kvGetMillisecondsAndReset(&ticks);
		}
	}
}

// Every runner walks the same runs: a run starts once the one before it has finished all its
// blocks, or, after work the main runner did alone, once the main runner's word opens it.
// Workers do not wait for a hand-over per run, only for the blocks to be done.
void kvSolverTask(void* taskContext)
{
	kvSolverTaskContext* task = (kvSolverTaskContext*)taskContext;
	kvStepContext* context = task->context;
	int32_t workerIndex = task->workerIndex;

	if (workerIndex == 0)
	{
		int32_t expected = 0;
		if (context->atomicMainClaim.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
		{
			kvRunMain(context);
		}
		return;
	}

	int32_t workerCount = context->workerCount;
	for (int32_t e = 0; e < context->runCount; ++e)
	{
		const kvStageRun* run = context->runs + e;
		if (run->stageIndex < 0 || kvSkipsRun(context, run))
		{
			continue;
		}
		kvSolverStage* stage = context->stages + run->stageIndex;
		int32_t blockCount = stage->blockCount;
		if (blockCount <= 1)
		{
			continue;
		}
		if (run->gated)
		{
			kvWaitForWord(&context->atomicSyncBits, (uint32_t)e + 1);
		}
		int32_t startBlock = -1;
		if (blockCount > workerCount)
		{
			int32_t share = blockCount / workerCount;
			int32_t rest = blockCount % workerCount;
			startBlock = workerIndex * share + (workerIndex < rest ? workerIndex : rest);
		}
		else if (workerIndex < blockCount)
		{
			startBlock = workerIndex;
		}
		std::atomic<int32_t>* finished = context->runDone + e;
		if (startBlock >= 0)
		{
			int32_t done = kvClaimBlocks(stage, context, startBlock, run->syncIndex, workerIndex);
			if (done > 0)
			{
				finished->fetch_add(done, std::memory_order_acq_rel);
			}
		}
		kvWaitFor(finished, blockCount);
	}
}

// Continuous collision

#define KV_MAX_CONTINUOUS_SENSOR_HITS 8

// One fast body's sweep against the shapes around it; on the stack of its call.
typedef struct kvContinuousContext
{
	kvWorld* world;
	kvBodySim* fastBodySim;
	kvShape* fastShape;
	// Relative to origin, so the maths stays near zero far from the world origin.
	kvSweep sweep;
	kvVec3 origin;
	// Earliest accepted time of impact.
	float fraction;
	kvSensorHit sensorHits[KV_MAX_CONTINUOUS_SENSOR_HITS];
	float sensorFractions[KV_MAX_CONTINUOUS_SENSOR_HITS];
	int32_t sensorHitCount;
	int32_t visitCount;
	int32_t maxDistanceIterations;
	int32_t maxPushBackIterations;
	int32_t maxRootIterations;
} kvContinuousContext;

static kvSweep kvMakeRelativeSweep(const kvBodySim* sim, kvVec3 origin)
{
	kvSweep sweep;
	sweep.localCenter = sim->localCenter;
	sweep.c1 = kvSub(sim->center0, origin);
	sweep.c2 = kvSub(sim->center, origin);
	sweep.q1 = sim->rotation0;
	sweep.q2 = sim->transform.q;
	return sweep;
}

static const char* kvGetBodyNameOrNull(kvWorld* world, const kvBody* body)
{
	const char* name = kvFindName(&world->nameCache, body->nameId);
	return name != nullptr ? name : "NULL";
}

static bool kvContinuousQueryCallback(int32_t proxyId, uint64_t userData, void* userContext)
{
	(void)proxyId;
	kvContinuousContext* context = (kvContinuousContext*)userContext;
	kvWorld* world = context->world;
	kvShape* fastShape = context->fastShape;
	kvBodySim* fastBodySim = context->fastBodySim;
	int32_t shapeId = (int32_t)userData;
	context->visitCount += 1;

	if (shapeId == fastShape->id)
	{
		return true;
	}
	const kvShape* shape = world->shapes.data + shapeId;
	if (shape->bodyId == fastShape->bodyId)
	{
		return true;
	}

	// Bullets are never targets. Their flag is read from the body record, which no task writes
	// while bullets are swept; a bullet's sim flags and shapes belong to its own task. Tested before
	// anything else of the candidate is read for the same reason.
	const kvBody* body = world->bodies.data + shape->bodyId;
	if (body->flags & kvBodyFlag_isBullet)
	{
		return true;
	}

	bool isSensor = shape->sensorIndex != -1;
	if (isSensor && (shape->flags & fastShape->flags & kvShapeFlag_enableSensorEvents) == 0)
	{
		return true;
	}

	kvFilter a = shape->filter;
	kvFilter b = fastShape->filter;
	if (a.groupIndex == b.groupIndex && a.groupIndex != 0)
	{
		if (a.groupIndex < 0)
		{
			return true;
		}
	}
	else if ((a.categoryBits & b.maskBits) == 0 || (b.categoryBits & a.maskBits) == 0)
	{
		return true;
	}

	const kvBody* fastBody = world->bodies.data + fastBodySim->bodyId;
	if (kvShouldBodiesCollide(world, fastBody, body) == false)
	{
		return true;
	}

	if (((shape->flags | fastShape->flags) & kvShapeFlag_enableCustomFiltering) != 0 &&
		world->customFilterFcn != nullptr)
	{
		kvShapeId idA = kvMakeShapeId(world, shape);
		kvShapeId idB = kvMakeShapeId(world, fastShape);
		if (world->customFilterFcn(idA, idB, world->customFilterContext) == false)
		{
			return true;
		}
	}

	uint64_t ticks = kvGetTicks();
	const kvBodySim* sim = kvGetBodySim(world, body);
	kvSweep sweep = kvMakeRelativeSweep(sim, context->origin);
	kvTOIOutput output = kvShapeTimeOfImpact(shape, fastShape, &sweep, &context->sweep, context->fraction);

	if (isSensor)
	{
		// A miss comes back at the current fraction: only a hit or an overlap takes a slot.
		if (output.fraction < context->fraction && context->sensorHitCount < KV_MAX_CONTINUOUS_SENSOR_HITS)
		{
			int32_t index = context->sensorHitCount;
			context->sensorHits[index] = kvSensorHit{ shapeId, fastShape->id };
			context->sensorFractions[index] = output.fraction;
			context->sensorHitCount += 1;
		}
	}
	else if (0.0f < output.fraction && output.fraction < context->fraction)
	{
		bool accept = true;
		if (((shape->flags | fastShape->flags) & kvShapeFlag_enablePreSolveEvents) != 0 && world->preSolveFcn != nullptr)
		{
			kvShapeId idA = kvMakeShapeId(world, shape);
			kvShapeId idB = kvMakeShapeId(world, fastShape);
			kvVec3 point = kvAdd(output.point, context->origin);
			accept = world->preSolveFcn(idA, idB, point, output.normal, world->preSolveContext);
		}
		if (accept)
		{
			fastBodySim->flags |= kvBodyFlag_hadTimeOfImpact;
			context->fraction = output.fraction;
			context->maxDistanceIterations = kvMaxInt(context->maxDistanceIterations, output.distanceIterations);
			context->maxPushBackIterations = kvMaxInt(context->maxPushBackIterations, output.pushBackIterations);
			context->maxRootIterations = kvMaxInt(context->maxRootIterations, output.rootIterations);
		}
	}

	float milliseconds = kvGetMilliseconds(ticks);
	if (milliseconds > kvGetStallThreshold() * 1000.0f)
	{
		kvLog("CCD stall: duration %.1f ms for %s versus %s", (double)milliseconds, kvGetBodyNameOrNull(world, fastBody),
			  kvGetBodyNameOrNull(world, body));
	}
	return true;
}

// A shape's proxy grows to hold its new box, and the body is marked for the refit.
static void kvEnlargeFastShape(kvBodySim* sim, kvShape* shape)
{
	if (kvAABB_Contains(shape->fatAABB, shape->aabb) == false)
	{
		kvVec3 margin = { shape->margin, shape->margin, shape->margin };
		shape->fatAABB = kvAABB{ kvSub(shape->aabb.lowerBound, margin), kvAdd(shape->aabb.upperBound, margin) };
		shape->flags |= kvShapeFlag_enlargedAABB;
		sim->flags |= kvBodyFlag_enlargeBounds;
	}
}

// Sweeps one fast body of the awake set from its start to its end pose and moves it back to its
// earliest time of impact. Writes only that body's sim, shapes and move event and the worker's own
// context: non-bullets meet static shapes only, bullets also the finalized non-bullet bodies.
static void kvSolveContinuous(kvWorld* world, int32_t bodySimIndex, kvWorkerContext* worker)
{
	uint64_t ticks = kvGetTicks();
	kvBodySim* fastBodySim = world->solverSets.data[kv_awakeSet].bodySims.data + bodySimIndex;
	kvBody* fastBody = world->bodies.data + fastBodySim->bodyId;

	kvContinuousContext context;
	memset((void*)&context, 0, sizeof(context));
	context.world = world;
	context.fastBodySim = fastBodySim;
	context.origin = fastBodySim->center0;
	context.sweep = kvMakeRelativeSweep(fastBodySim, context.origin);
	context.fraction = 1.0f;
	const kvSweep* sweep = &context.sweep;

	bool isBullet = (fastBodySim->flags & kvBodyFlag_isBullet) != 0;
	kvDynamicTree* trees = world->broadPhase.trees;
	kvTransform endTransform = { kvAdd(kvSub(sweep->c2, kvRotateVector(sweep->q2, sweep->localCenter)), context.origin),
								 sweep->q2 };

	for (int32_t shapeId = fastBody->headShapeId; shapeId != -1;)
	{
		kvShape* fastShape = world->shapes.data + shapeId;
		shapeId = fastShape->nextShapeId;
		context.fastShape = fastShape;

		// Finalize leaves a fast body's boxes alone, so this box is still where the step began.
		kvAABB startBox = fastShape->aabb;
		kvAABB endBox = kvComputeShapeAABB(fastShape, endTransform);
		fastShape->aabb = endBox;

		if (fastShape->sensorIndex != -1 || fastShape->type == kvShapeType_mesh ||
			fastShape->type == kvShapeType_heightField)
		{
			continue;
		}

		kvAABB box = kvAABB_Union(startBox, endBox);
		kvDynamicTree_Query(trees + kvBodyType_static, box, UINT64_MAX, false, kvContinuousQueryCallback, &context);
		if (isBullet)
		{
			kvDynamicTree_Query(trees + kvBodyType_kinematic, box, UINT64_MAX, false, kvContinuousQueryCallback,
								&context);
			kvDynamicTree_Query(trees + kvBodyType_dynamic, box, UINT64_MAX, false, kvContinuousQueryCallback,
								&context);
		}
	}

	if (context.fraction < 1.0f)
	{
		// Back to the time of impact; the velocity stays, so contacts take over next step.
		float t = context.fraction;
		float s = 1.0f - t;
		kvQuat q1 = sweep->q1;
		kvQuat q2 = sweep->q2;
		if (kvDotQuat(q1, q2) < 0.0f)
		{
			q1 = kvQuat{ -q1.x, -q1.y, -q1.z, -q1.w };
		}
		kvQuat q = { s * q1.x + t * q2.x, s * q1.y + t * q2.y, s * q1.z + t * q2.z, s * q1.w + t * q2.w };
		float qq = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
		if (qq > KV_DET_EPSILON)
		{
			float inv = 1.0f / sqrtf(qq);
			q = kvQuat{ inv * q.x, inv * q.y, inv * q.z, inv * q.w };
		}
		else
		{
			q = kvQuat_identity;
		}
		kvVec3 c = kvAdd(kvAdd(kvMulSV(s, sweep->c1), kvMulSV(t, sweep->c2)), context.origin);

		kvTransform transform = { kvSub(c, kvRotateVector(q, sweep->localCenter)), q };
		fastBodySim->transform = transform;
		fastBodySim->center = c;
		fastBodySim->rotation0 = q;
		fastBodySim->center0 = c;
		world->bodyMoveEvents.data[bodySimIndex].transform = transform;

		float speculative = KV_SPECULATIVE_DISTANCE;
		for (int32_t shapeId = fastBody->headShapeId; shapeId != -1;)
		{
			kvShape* shape = world->shapes.data + shapeId;
			shapeId = shape->nextShapeId;
			shape->aabb = kvComputeFatShapeAABB(shape, transform, speculative);
			kvEnlargeFastShape(fastBodySim, shape);
		}
	}
	else
	{
		fastBodySim->rotation0 = fastBodySim->transform.q;
		fastBodySim->center0 = fastBodySim->center;
		for (int32_t shapeId = fastBody->headShapeId; shapeId != -1;)
		{
			kvShape* shape = world->shapes.data + shapeId;
			shapeId = shape->nextShapeId;
			kvEnlargeFastShape(fastBodySim, shape);
		}
	}

	// Sensors passed before the body stopped.
	for (int32_t i = 0; i < context.sensorHitCount; ++i)
	{
		if (context.fraction > context.sensorFractions[i])
		{
			kvArrayPush(&worker->sensorHits, context.sensorHits[i], 8);
		}
	}

	worker->maxDistanceIterations = kvMaxInt(worker->maxDistanceIterations, context.maxDistanceIterations);
	worker->maxPushBackIterations = kvMaxInt(worker->maxPushBackIterations, context.maxPushBackIterations);
	worker->maxRootIterations = kvMaxInt(worker->maxRootIterations, context.maxRootIterations);

	float milliseconds = kvGetMilliseconds(ticks);
	if (milliseconds > kvGetStallThreshold() * 1000.0f)
	{
		kvLog("CCD stall: duration %.1f ms and visit count %d for %s: c1 = (%g, %g, %g), c2 = (%g, %g, %g)",
			  (double)milliseconds, context.visitCount, kvGetBodyNameOrNull(world, fastBody), (double)sweep->c1.x,
			  (double)sweep->c1.y, (double)sweep->c1.z, (double)sweep->c2.x, (double)sweep->c2.y, (double)sweep->c2.z);
	}
}

// Finalize

__attribute__((always_inline)) static inline float kvMotionBound(kvVec3 a, kvVec3 e)
{
	kvVec3 b = { kvAbsFloat(a.y) * e.z + kvAbsFloat(a.z) * e.y, kvAbsFloat(a.x) * e.z + kvAbsFloat(a.z) * e.x,
				 kvAbsFloat(a.y) * e.x + kvAbsFloat(a.x) * e.y };
	return kvLength(b);
}

typedef struct kvFinalizeContext
{
	kvStepContext* step;
	// The awake set's states, which finalize writes from the step's copy.
	kvBodyState* awakeStates;
	// The first unstable body of the step, -1 none; reported once after the task.
	std::atomic<int32_t> unstableBody;
} kvFinalizeContext;

void kvFinalizeBodiesTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* taskContext)
{
	kvFinalizeContext* finalize = (kvFinalizeContext*)taskContext;
	kvStepContext* context = finalize->step;
	kvWorld* world = context->world;
	kvWorkerContext* worker = world->workerContexts.data + workerIndex;
	float dt = context->dt;
	float inv_dt = context->inv_dt;
	float speculative = KV_SPECULATIVE_DISTANCE;
	bool worldSleep = world->enableSleep;
	float timeToSleep = world->timeToSleep;
	float angularThreshold = world->angularSleepThreshold;
	bool enableContinuous = world->enableContinuous;
	uint16_t worldId = world->worldId;
	kvHomeMap* homes = &world->homes;

	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		kvBodySim* sim = context->sims + i;
		kvBodyState* state = finalize->awakeStates + i;
		if (context->stateSlots != nullptr)
		{
			*state = context->states[context->stateSlots[i]];
		}
		kvBody* body = world->bodies.data + sim->bodyId;

		kvQuat q0 = sim->transform.q;
		kvVec3 v = state->linearVelocity;
		kvVec3 wl = kvInvRotateVector(q0, state->angularVelocity);
		kvVec3 rl = kvInvRotateVector(q0, kvVec3{ state->deltaRotation.x, state->deltaRotation.y, state->deltaRotation.z });
		kvVec3 dp = state->deltaPosition;

		if (kvIsValidVec3(v) == false || kvIsValidVec3(state->angularVelocity) == false)
		{
			int32_t none = -1;
			finalize->unstableBody.compare_exchange_strong(none, sim->bodyId, std::memory_order_relaxed);
		}

		sim->center = kvAdd(sim->center, dp);
		kvQuat q = kvMulQuat(state->deltaRotation, q0);
		float qq = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
		if (qq > KV_DET_EPSILON)
		{
			float inv = 1.0f / sqrtf(qq);
			q = kvQuat{ inv * q.x, inv * q.y, inv * q.z, inv * q.w };
		}
		else
		{
			q = kvQuat_identity;
		}
		sim->transform.q = q;
		state->deltaPosition = kvVec3_zero;
		state->deltaRotation = kvQuat_identity;

		kvVec3 e = sim->maxExtent;
		float speedBound = kvLength(v) + kvMotionBound(wl, e);
		float motionBound = kvLength(dp) + 2.0f * kvMotionBound(rl, e);
		float sleepThreshold = body->sleepThreshold;
		bool slow;
		if (angularThreshold > 0.0f)
		{
			// Centre and turn on their own: the speeds at the step's end, or half the step's mean
			// speeds where its motion was larger.
			float linear = kvMaxFloat(kvLength(v), 0.5f * inv_dt * kvLength(dp));
			float angular = kvMaxFloat(kvLength(wl), inv_dt * kvLength(rl));
			slow = linear <= sleepThreshold && angular <= angularThreshold;
			// Shown against the body's threshold: the larger share of either.
			body->sleepVelocity = kvMaxFloat(linear, angular * (sleepThreshold / angularThreshold));
		}
		else
		{
			body->sleepVelocity = kvMaxFloat(speedBound, 0.5f * inv_dt * motionBound);
			slow = body->sleepVelocity <= sleepThreshold;
		}

		sim->transform.p = kvSub(sim->center, kvRotateVector(q, sim->localCenter));

		kvBodyMoveEvent* event = world->bodyMoveEvents.data + i;
		event->userData = body->userData;
		event->transform = sim->transform;
		event->bodyId = kvBodyId{ sim->bodyId + 1, worldId, body->generation };
		event->fellAsleep = false;
		body->bodyMoveIndex = i;

		const uint32_t stepBits = kvBodyFlag_isFast | kvBodyFlag_isSpeedCapped | kvBodyFlag_hadTimeOfImpact;
		uint32_t carried = (sim->flags | state->flags) & (kvBodyFlag_isSpeedCapped | kvBodyFlag_hadTimeOfImpact);
		body->flags = (body->flags & ~stepBits) | carried;
		sim->flags &= ~stepBits;
		state->flags &= ~stepBits;

		sim->force = kvVec3_zero;
		sim->torque = kvVec3_zero;

		float sleepTime = 0.0f;
		bool isFast = false;
		if (worldSleep && (body->flags & kvBodyFlag_enableSleep) && slow)
		{
			body->sleepTime += dt;
			sleepTime = body->sleepTime;
			sim->center0 = sim->center;
			sim->rotation0 = q;
		}
		else
		{
			body->sleepTime = 0.0f;
			// A body that moved more than half its thinnest extent could pass through something.
			// One that blew up is not swept: its boxes must stay finite.
			isFast = body->type == kvBodyType_dynamic && enableContinuous &&
					 kvMaxFloat(motionBound, dt * speedBound) > 0.5f * sim->minExtent &&
					 kvIsValidTransform(sim->transform);
			if (isFast)
			{
				sim->flags |= kvBodyFlag_isFast;
				if (sim->flags & kvBodyFlag_isBullet)
				{
					// Bullets wait until every other body has its end pose.
					int32_t slot = context->bulletBodyCount.fetch_add(1, std::memory_order_relaxed);
					context->bulletBodies[slot] = i;
				}
				else
				{
					kvSolveContinuous(world, i, worker);
					q = sim->transform.q;
				}
			}
			else
			{
				sim->center0 = sim->center;
				sim->rotation0 = q;
			}
		}

		sim->invInertiaWorld = kvRotateInertia(q, sim->invInertiaLocal);
		if (homes->homeCount > 0)
		{
			// The home it takes into the next step's collide stage and solve.
			homes->bodyHomes[i] = (uint8_t)kvFindHome(homes, sim->center);
		}

		if (body->islandId != -1)
		{
			kvIsland* island = world->islands.data + body->islandId;
			if (sleepTime < timeToSleep)
			{
				kvSetBitGrow(&worker->awakeIslandBitSet, (uint32_t)island->localIndex);
			}
			else if (island->constraintRemoveCount > 0)
			{
				if (sleepTime > worker->splitSleepTime ||
					(sleepTime == worker->splitSleepTime && body->islandId > worker->splitIslandId))
				{
					worker->splitIslandId = body->islandId;
					worker->splitSleepTime = sleepTime;
				}
			}
		}

		// Continuous collision has set a fast body's boxes already; the refit still has to see it.
		if (isFast)
		{
			if (body->headShapeId != -1)
			{
				kvSetBitGrow(&worker->enlargedSimBitSet, (uint32_t)i);
			}
			continue;
		}

		// A body that blew up keeps its old boxes: a non-finite box would poison the tree.
		if (kvIsValidTransform(sim->transform) == false)
		{
			continue;
		}
		bool enlarged = false;
		for (int32_t shapeId = body->headShapeId; shapeId != -1;)
		{
			kvShape* shape = world->shapes.data + shapeId;
			kvAABB aabb = kvComputeFatShapeAABB(shape, sim->transform, speculative);
			shape->aabb = aabb;
			kvAABB fat = shape->fatAABB;
			if (kvAABB_Contains(fat, aabb) == false)
			{
				kvVec3 margin = { shape->margin, shape->margin, shape->margin };
				shape->fatAABB = kvAABB{ kvSub(aabb.lowerBound, margin), kvAdd(aabb.upperBound, margin) };
				shape->flags |= kvShapeFlag_enlargedAABB;
				enlarged = true;
			}
			shapeId = shape->nextShapeId;
		}
		if (enlarged)
		{
			kvSetBitGrow(&worker->enlargedSimBitSet, (uint32_t)i);
		}
	}
}

// The step solver

// Step scratch is sized in 64 bits; a step whose counts no allocation can hold cannot run.
static void* kvStepAlloc(kvStackAllocator* stack, int64_t count, int64_t elementSize, const char* name)
{
	int32_t size = kvCheckedSize(count, elementSize);
	if (size < 0)
	{
		kvOutOfMemory(count, elementSize);
	}
	return kvStackAlloc(stack, size, name);
}

// Elements per block: small lists in blocks of minSize, large ones in about partsPerWorker blocks
// per worker, never more than a block's 16-bit count holds.
static int32_t kvBlockSize(int32_t total, int32_t minSize, int32_t perWorker, int32_t partsPerWorker,
						   int32_t workerCount)
{
	int32_t size = minSize;
	if (total > perWorker * workerCount)
	{
		int32_t parts = partsPerWorker * workerCount;
		size = (total + parts - 1) / parts;
	}
	return size < KV_MAX_BLOCK_SIZE ? size : KV_MAX_BLOCK_SIZE;
}

static int32_t kvCeilDiv(int32_t a, int32_t b) { return a > 0 ? (a + b - 1) / b : 0; }

// A colour list this short costs less to solve on the main runner alone than to hand to the
// workers and wait for: it gets one block, and a stage of one block never wakes them.
#define KV_SMALL_COLOR_LIST 16

static void kvFillBlocks(kvSolverBlock* blocks, int32_t blockCount, int32_t total, int32_t size, int32_t blockType,
						 int32_t colorIndex)
{
	for (int32_t k = 0; k < blockCount; ++k)
	{
		kvSolverBlock* block = blocks + k;
		int32_t start = k * size;
		int32_t count = total - start < size ? total - start : size;
		block->startIndex = start;
		block->count = (uint16_t)count;
		block->blockType = (uint8_t)blockType;
		block->colorIndex = (uint8_t)colorIndex;
		block->syncIndex.store(0, std::memory_order_relaxed);
	}
}

// Calls fcn(index) for every set bit in ascending order.
template <typename F> static void kvForEachBit(const kvBitSet* set, F fcn)
{
	for (uint32_t k = 0; k < set->blockCount; ++k)
	{
		uint64_t word = set->bits[k];
		while (word != 0)
		{
			uint32_t bit = (uint32_t)__builtin_ctzll(word);
			fcn(64 * k + bit);
			word &= word - 1;
		}
	}
}

// The block arrays a stage can run over; the colour stages each take their colour's graph blocks.
typedef enum kvStageBlocks
{
	kvStageBlocks_joint,
	kvStageBlocks_convex,
	kvStageBlocks_mesh,
	kvStageBlocks_body,
	// The body blocks again for the gather, and one block per colour the first stage sorts.
	kvStageBlocks_home,
	kvStageBlocks_flatCount,
	kvStageBlocks_color = kvStageBlocks_flatCount,
} kvStageBlocks;

typedef struct kvStageLayout
{
	kvSolverStageType type;
	kvStageBlocks blocks;
} kvStageLayout;

// The stage list, in order.
static const kvStageLayout kv_stageLayout[kvStageTypeCount] = {
	{ kvStageHomeOrder, kvStageBlocks_home },
	{ kvStagePrepareJoints, kvStageBlocks_joint },
	{ kvStagePrepareContacts, kvStageBlocks_convex },
	{ kvStagePrepareManifolds, kvStageBlocks_mesh },
	{ kvStageIntegrateVelocities, kvStageBlocks_body },
	{ kvStageWarmStart, kvStageBlocks_color },
	{ kvStageSolve, kvStageBlocks_color },
	{ kvStageIntegratePositions, kvStageBlocks_body },
	{ kvStageRelax, kvStageBlocks_color },
	{ kvStageRestitution, kvStageBlocks_color },
	{ kvStageStoreImpulses, kvStageBlocks_convex },
	{ kvStageStoreManifoldImpulses, kvStageBlocks_mesh },
};

static kvStagePlan kvMakeStagePlan(int32_t activeColorCount)
{
	kvStagePlan plan;
	int32_t index = 0;
	for (int32_t k = 0; k < kvStageTypeCount; ++k)
	{
		plan.firstStage[kv_stageLayout[k].type] = index;
		index += kv_stageLayout[k].blocks == kvStageBlocks_color ? activeColorCount : 1;
	}
	plan.activeColorCount = activeColorCount;
	plan.stageCount = index;
	return plan;
}

typedef struct kvColorPlan
{
	int32_t colorIndex;
	// The colour's convex contacts in the order the step packs them: in home order when the
	// colour is large and there are homes, else the colour's own list.
	const int32_t* contactIds;
	bool sortedByHome;
	int32_t wideCount;
	int32_t blockSize[3];
	int32_t blockCount[3];
} kvColorPlan;

// What the builder lays out for one solve; on kvSolve's frame.
typedef struct kvSolveFrame
{
	int32_t bodyCount;
	int32_t workerCount;
	int32_t activeColorCount;
	kvColorPlan colors[KV_OVERFLOW_INDEX];
	// Totals over the active colours; manifoldTotal counts manifolds, the others constraints.
	int32_t wideTotal;
	int32_t manifoldContactTotal;
	int32_t manifoldTotal;
	int32_t jointTotal;
	int32_t graphBlockTotal;
	int32_t overflowManifoldTotal;
	int32_t flatTotal[kvStageBlocks_flatCount];
	int32_t flatBlockSize[kvStageBlocks_flatCount];
	int32_t flatBlockCount[kvStageBlocks_flatCount];

	kvIntegrationCache* integrationCache;
	// With homes: the step's state copy and its order, and room for the colours' contacts in
	// home order; all null with one worker.
	int32_t homeCount;
	int32_t* bodyOrder;
	int32_t* stateSlots;
	kvBodyState* stepStates;
	int32_t* contactOrder;
	int32_t sortedColorCount;
	kvContactConstraintWide* wideConstraints;
	kvContactConstraint* contactConstraints;
	kvManifoldConstraint* manifoldConstraints;
	kvSolverStage* stages;
	kvStageRun* runs;
	std::atomic<int32_t>* runDone;
	kvSolverBlock* flatBlocks[kvStageBlocks_flatCount];
	kvSolverBlock* graphBlocks;
	kvSolverBlock* colorBlocks[KV_OVERFLOW_INDEX];
	int32_t colorBlockCounts[KV_OVERFLOW_INDEX];

	kvColorSlice colorJointSlices[KV_OVERFLOW_INDEX + 1];
	kvColorSlice colorConvexSlices[KV_OVERFLOW_INDEX + 1];
	kvColorSlice colorManifoldSlices[KV_OVERFLOW_INDEX + 1];
	kvColorSlice overflowManifoldSlice[2];

	kvSolverTaskContext taskContexts[64];
	void* splitTask;
} kvSolveFrame;

#define KV_HOME_RENEWAL 16

// Every awake body's home (from the last finalize, found here for bodies new to the awake set),
// the step's order of the states by home and the copy the stages work on.
static void kvPlanHomes(kvWorld* world, kvStepContext* context, kvSolveFrame* frame)
{
	kvHomeMap* map = &world->homes;
	int32_t n = frame->bodyCount;
	int32_t homeCount = frame->workerCount < KV_MAX_HOMES ? frame->workerCount : KV_MAX_HOMES;
	int32_t known = map->homeCount == homeCount ? kvMinInt(map->bodyCount, n) : 0;
	// Bodies move little from one step to the next: the cuts and the choice are renewed every
	// KV_HOME_RENEWAL steps, and at once when the worker count changed.
	bool renew = known == 0 || world->stepIndex % KV_HOME_RENEWAL == 0;
	if (renew)
	{
		kvCutHomes(map, context->sims, n, homeCount);
	}
	if (map->homeCount == 0)
	{
		map->bodyCount = 0;
		map->inUse = false;
		return;
	}
	kvReserveBodyHomes(map, n);
	uint8_t* homes = map->bodyHomes;
	for (int32_t i = known; i < n; ++i)
	{
		homes[i] = (uint8_t)kvFindHome(map, context->sims[i].center);
	}
	map->bodyCount = n;
	if (renew)
	{
		map->inUse = kvHomesPay(map, world, n);
	}
	if (map->inUse == false)
	{
		return;
	}

	kvStackAllocator* stack = &world->stack;
	frame->homeCount = homeCount;
	frame->bodyOrder = (int32_t*)kvStepAlloc(stack, n, sizeof(int32_t), "body order");
	frame->stateSlots = (int32_t*)kvStepAlloc(stack, n, sizeof(int32_t), "state slots");
	frame->stepStates = (kvBodyState*)kvStepAlloc(stack, n, sizeof(kvBodyState), "step states");
	int32_t cursor[KV_MAX_HOMES + 1] = {};
	for (int32_t i = 0; i < n; ++i)
	{
		cursor[homes[i] + 1] += 1;
	}
	for (int32_t h = 0; h < homeCount; ++h)
	{
		cursor[h + 1] += cursor[h];
	}
	for (int32_t i = 0; i < n; ++i)
	{
		int32_t slot = cursor[homes[i]]++;
		frame->stateSlots[i] = slot;
		frame->bodyOrder[slot] = i;
	}
	// Filled by the first stage.
	context->states = frame->stepStates;
	context->bodyOrder = frame->bodyOrder;
	context->stateSlots = frame->stateSlots;
}

// Active colours in order, their block sizes and the running manifold numbering.
static void kvPlanColors(kvConstraintGraph* graph, kvSolveFrame* frame)
{
	int32_t workerCount = frame->workerCount;
	int32_t orderBase = 0;
	for (int32_t i = 0; i < KV_OVERFLOW_INDEX; ++i)
	{
		kvGraphColor* color = graph->colors + i;
		int32_t convexCount = color->contactIds.count;
		int32_t meshCount = color->manifoldContacts.count;
		int32_t jointCount = color->jointSims.count;
		if (convexCount == 0 && meshCount == 0 && jointCount == 0)
		{
			continue;
		}
		kvColorPlan* plan = frame->colors + frame->activeColorCount++;
		plan->colorIndex = i;
		plan->contactIds = color->contactIds.data;
		plan->wideCount = kvCeilDiv(convexCount, 4);
		// A small colour runs on the main runner alone: its order does not matter. The first stage
		// sorts the others into their room here.
		if (frame->homeCount > 0 && plan->wideCount > KV_SMALL_COLOR_LIST)
		{
			plan->contactIds = frame->contactOrder + orderBase;
			plan->sortedByHome = true;
			frame->sortedColorCount += 1;
			orderBase += convexCount;
		}
		for (int32_t k = 0; k < meshCount; ++k)
		{
			kvManifoldContactRef* ref = color->manifoldContacts.data + k;
			ref->constraintIndex = frame->manifoldTotal;
			frame->manifoldTotal += ref->manifoldCount;
		}
		int32_t counts[3] = { jointCount, plan->wideCount, meshCount };
		for (int32_t k = 0; k < 3; ++k)
		{
			// Mesh contacts may carry many manifolds each: their lists are never taken as small.
			bool small = k != 2 && counts[k] <= KV_SMALL_COLOR_LIST;
			plan->blockSize[k] = small ? (counts[k] > 0 ? counts[k] : 1) : kvBlockSize(counts[k], 4, 16, 4, workerCount);
			plan->blockCount[k] = kvCeilDiv(counts[k], plan->blockSize[k]);
			frame->graphBlockTotal += plan->blockCount[k];
		}
		frame->wideTotal += plan->wideCount;
		frame->manifoldContactTotal += meshCount;
		frame->jointTotal += jointCount;
	}

	frame->flatTotal[kvStageBlocks_joint] = frame->jointTotal;
	frame->flatTotal[kvStageBlocks_convex] = frame->wideTotal;
	frame->flatTotal[kvStageBlocks_mesh] = frame->manifoldContactTotal;
	frame->flatTotal[kvStageBlocks_body] = frame->bodyCount;
	for (int32_t k = 0; k < kvStageBlocks_home; ++k)
	{
		bool bodies = k == kvStageBlocks_body;
		// Preparing a constraint costs far more than a block claim, and its blocks are run once per
		// step: cut finely, so the stage does not wait on one worker's last large block.
		frame->flatBlockSize[k] =
			kvBlockSize(frame->flatTotal[k], bodies ? 32 : 4, bodies ? 128 : 16, bodies ? 4 : 16, workerCount);
		frame->flatBlockCount[k] = kvCeilDiv(frame->flatTotal[k], frame->flatBlockSize[k]);
	}
	frame->flatBlockCount[kvStageBlocks_home] =
		frame->homeCount > 0 ? frame->flatBlockCount[kvStageBlocks_body] + frame->sortedColorCount : 0;
}

// The overflow colour's manifolds are numbered apart, from 0.
static void kvPlanOverflow(kvGraphColor* overflow, kvSolveFrame* frame)
{
	for (int32_t k = 0; k < overflow->manifoldContacts.count; ++k)
	{
		kvManifoldContactRef* ref = overflow->manifoldContacts.data + k;
		ref->constraintIndex = frame->overflowManifoldTotal;
		frame->overflowManifoldTotal += ref->manifoldCount;
	}
}

// Each active colour's part of the flat constraint lists, and the slice tables that find it.
static void kvFillColorSlices(kvConstraintGraph* graph, kvSolveFrame* frame)
{
	int32_t wideBase = 0, meshBase = 0, jointBase = 0;
	int32_t c = frame->activeColorCount;
	for (int32_t a = 0; a < c; ++a)
	{
		kvColorPlan* plan = frame->colors + a;
		kvGraphColor* color = graph->colors + plan->colorIndex;
		int32_t convexCount = color->contactIds.count;
		int32_t meshCount = color->manifoldContacts.count;
		frame->colorJointSlices[a] = kvColorSlice{ jointBase, color->jointSims.count, color->jointSims.data };
		frame->colorConvexSlices[a] = kvColorSlice{ wideBase, convexCount, (void*)plan->contactIds };
		frame->colorManifoldSlices[a] = kvColorSlice{ meshBase, meshCount, color->manifoldContacts.data };
		color->wideConstraints = plan->wideCount > 0 ? frame->wideConstraints + wideBase : nullptr;
		color->wideConstraintCount = plan->wideCount;
		// The empty lanes of a colour's last record are zeroed by prepare, which writes whole records.
		color->contactConstraints = meshCount > 0 ? frame->contactConstraints + meshBase : nullptr;
		color->contactConstraintCount = meshCount;
		wideBase += plan->wideCount;
		meshBase += meshCount;
		jointBase += color->jointSims.count;
	}
	frame->colorJointSlices[c] = kvColorSlice{ frame->jointTotal, 0, nullptr };
	frame->colorConvexSlices[c] = kvColorSlice{ frame->wideTotal, 0, nullptr };
	frame->colorManifoldSlices[c] = kvColorSlice{ frame->manifoldContactTotal, 0, nullptr };

	kvGraphColor* overflow = graph->colors + KV_OVERFLOW_INDEX;
	int32_t overflowCount = overflow->manifoldContacts.count;
	frame->overflowManifoldSlice[0] = kvColorSlice{ 0, overflowCount, overflow->manifoldContacts.data };
	frame->overflowManifoldSlice[1] = kvColorSlice{ overflowCount, 0, nullptr };
}

// The blocks of every array, then the stage list laid out by the plan.
static void kvBuildStages(const kvStagePlan* plan, kvSolveFrame* frame)
{
	const int32_t types[kvStageBlocks_home] = { kvBlockJoint, kvBlockConvex, kvBlockManifold, kvBlockBody };
	for (int32_t k = 0; k < kvStageBlocks_home; ++k)
	{
		kvFillBlocks(frame->flatBlocks[k], frame->flatBlockCount[k], frame->flatTotal[k], frame->flatBlockSize[k], types[k],
					 255);
	}
	if (frame->homeCount > 0)
	{
		// The sorts first: they are the longer blocks.
		kvSolverBlock* home = frame->flatBlocks[kvStageBlocks_home];
		int32_t sorts = 0;
		for (int32_t a = 0; a < frame->activeColorCount; ++a)
		{
			if (frame->colors[a].sortedByHome)
			{
				kvSolverBlock* block = home + sorts++;
				block->startIndex = a;
				block->count = 1;
				block->blockType = kvBlockGraphConvex;
				block->colorIndex = (uint8_t)frame->colors[a].colorIndex;
				block->syncIndex.store(0, std::memory_order_relaxed);
			}
		}
		kvFillBlocks(home + sorts, frame->flatBlockCount[kvStageBlocks_body], frame->flatTotal[kvStageBlocks_body],
					 frame->flatBlockSize[kvStageBlocks_body], kvBlockBody, 255);
	}

	kvSolverBlock* cursor = frame->graphBlocks;
	for (int32_t a = 0; a < frame->activeColorCount; ++a)
	{
		kvColorPlan* color = frame->colors + a;
		const kvColorSlice* joints = frame->colorJointSlices + a;
		const kvColorSlice* meshes = frame->colorManifoldSlices + a;
		int32_t counts[3] = { joints->count, color->wideCount, meshes->count };
		const int32_t graphTypes[3] = { kvBlockGraphJoint, kvBlockGraphConvex, kvBlockGraphManifold };
		frame->colorBlocks[a] = cursor;
		for (int32_t k = 0; k < 3; ++k)
		{
			kvFillBlocks(cursor, color->blockCount[k], counts[k], color->blockSize[k], graphTypes[k], color->colorIndex);
			cursor += color->blockCount[k];
		}
		frame->colorBlockCounts[a] = (int32_t)(cursor - frame->colorBlocks[a]);
	}

	for (int32_t k = 0; k < kvStageTypeCount; ++k)
	{
		kvStageLayout layout = kv_stageLayout[k];
		bool perColor = layout.blocks == kvStageBlocks_color;
		int32_t places = perColor ? plan->activeColorCount : 1;
		for (int32_t i = 0; i < places; ++i)
		{
			kvSolverStage* stage = frame->stages + plan->firstStage[layout.type] + i;
			stage->blocks = perColor ? frame->colorBlocks[i] : frame->flatBlocks[layout.blocks];
			stage->type = layout.type;
			stage->blockCount = perColor ? frame->colorBlockCounts[i] : frame->flatBlockCount[layout.blocks];
			stage->colorIndex = (uint8_t)(perColor ? frame->colors[i].colorIndex : 255);
		}
	}
}

// The walk every runner takes through the stages, in the order of the substeps. Runs of stages
// without blocks are left out. A run after work the main runner does alone (its actions and the
// stages of a single block, which it runs inline) is gated.
typedef struct kvRunBuilder
{
	kvStepContext* context;
	kvStageRun* runs;
	int32_t count;
	bool gateNext;
	int32_t phase;
	// Runs each block array has had, to number the claims.
	const kvSolverBlock* arrays[KV_OVERFLOW_INDEX + 4];
	int32_t arrayRuns[KV_OVERFLOW_INDEX + 4];
	int32_t arrayCount;
} kvRunBuilder;

static void kvAddStageRun(kvRunBuilder* b, kvSolverStageType type, int32_t colorSlot)
{
	int32_t stageIndex = b->context->stagePlan.firstStage[type] + colorSlot;
	const kvSolverStage* stage = b->context->stages + stageIndex;
	if (stage->blockCount == 0)
	{
		return;
	}
	kvStageRun* run = b->runs + b->count++;
	run->stageIndex = stageIndex;
	run->syncIndex = 0;
	run->action = kvRunAction_none;
	run->phase = (int16_t)b->phase;
	run->gated = false;
	if (stage->blockCount == 1)
	{
		b->gateNext = true;
		return;
	}
	int32_t k = 0;
	while (k < b->arrayCount && b->arrays[k] != stage->blocks)
	{
		++k;
	}
	if (k == b->arrayCount)
	{
		b->arrays[k] = stage->blocks;
		b->arrayRuns[k] = 0;
		b->arrayCount += 1;
	}
	b->arrayRuns[k] += 1;
	KV_ASSERT(b->arrayRuns[k] < KV_MAX_SYNC_INDEX);
	run->syncIndex = b->arrayRuns[k];
	run->gated = b->gateNext;
	b->gateNext = false;
}

static void kvAddColorRuns(kvRunBuilder* b, kvSolverStageType type)
{
	for (int32_t i = 0; i < b->context->stagePlan.activeColorCount; ++i)
	{
		kvAddStageRun(b, type, i);
	}
}

static void kvAddAction(kvRunBuilder* b, kvRunAction action)
{
	kvStageRun* run = b->runs + b->count++;
	run->stageIndex = -1;
	run->syncIndex = 0;
	run->action = (int16_t)action;
	run->phase = (int16_t)b->phase;
	run->gated = false;
	b->gateNext = true;
}

static int32_t kvMaxRunCount(int32_t activeColorCount, int32_t subStepCount)
{
	return 8 + subStepCount * (3 * activeColorCount + 8) + activeColorCount + 4;
}

static void kvPlanRuns(kvStepContext* context, kvStageRun* runs, bool overflow)
{
	kvRunBuilder b;
	memset(&b, 0, sizeof(b));
	b.context = context;
	b.runs = runs;
	b.gateNext = true;
	b.phase = kvRunPhase_prepare;
	if (context->stateSlots != nullptr)
	{
		kvAddStageRun(&b, kvStageHomeOrder, 0);
	}
	kvAddStageRun(&b, kvStagePrepareJoints, 0);
	kvAddStageRun(&b, kvStagePrepareContacts, 0);
	kvAddStageRun(&b, kvStagePrepareManifolds, 0);
	if (overflow)
	{
		kvAddAction(&b, kvRunAction_overflowPrepare);
	}
	for (int32_t j = 0; j < context->subStepCount; ++j)
	{
		b.phase = kvRunPhase_integrateVelocities;
		kvAddStageRun(&b, kvStageIntegrateVelocities, 0);
		if (j == 0)
		{
			kvAddAction(&b, kvRunAction_cacheReady);
		}
		b.phase = kvRunPhase_warmStart;
		if (overflow)
		{
			kvAddAction(&b, kvRunAction_overflowWarmStart);
		}
		kvAddColorRuns(&b, kvStageWarmStart);
		b.phase = kvRunPhase_solve;
		if (overflow)
		{
			kvAddAction(&b, kvRunAction_overflowSolve);
		}
		kvAddColorRuns(&b, kvStageSolve);
		b.phase = kvRunPhase_integratePositions;
		kvAddStageRun(&b, kvStageIntegratePositions, 0);
		b.phase = kvRunPhase_relax;
		if (overflow)
		{
			kvAddAction(&b, kvRunAction_overflowRelax);
		}
		kvAddColorRuns(&b, kvStageRelax);
	}
	b.phase = kvRunPhase_restitution;
	if (overflow)
	{
		kvAddAction(&b, kvRunAction_overflowRestitution);
	}
	kvAddColorRuns(&b, kvStageRestitution);
	// The restitution runs may all be left out at run time, gates with them: the main runner
	// opens the store after whatever it did alone before them.
	b.gateNext = true;
	b.phase = kvRunPhase_store;
	if (overflow)
	{
		kvAddAction(&b, kvRunAction_overflowStore);
	}
	kvAddStageRun(&b, kvStageStoreImpulses, 0);
	kvAddStageRun(&b, kvStageStoreManifoldImpulses, 0);
	context->runCount = b.count;
	for (int32_t e = 0; e < b.count; ++e)
	{
		context->runDone[e].store(0, std::memory_order_relaxed);
	}
}

// Plan the stages: counts, scratch, blocks and slice tables, all before any task starts.
static void kvPlanStages(kvWorld* world, kvStepContext* context, kvSolveFrame* frame)
{
	kvStackAllocator* stack = &world->stack;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	int32_t bodyCount = frame->bodyCount;

	context->bulletBodyCount.store(0, std::memory_order_relaxed);
	context->bulletBodies = (int32_t*)kvStepAlloc(stack, bodyCount, sizeof(int32_t), "bullet bodies");
	frame->integrationCache =
		(kvIntegrationCache*)kvStepAlloc(stack, bodyCount, sizeof(kvIntegrationCache), "integration cache");
	context->integrationCache = frame->integrationCache;
	context->integrationCacheReady = false;
	context->states = awakeSet->bodyStates.data;
	context->sims = awakeSet->bodySims.data;
	kvArrayReserve(&world->bodyMoveEvents, bodyCount);
	world->bodyMoveEvents.count = bodyCount;

	kvConstraintGraph* graph = &world->constraintGraph;
	kvGraphColor* overflow = graph->colors + KV_OVERFLOW_INDEX;
	context->bodyOrder = nullptr;
	context->stateSlots = nullptr;
	kvPlanHomes(world, context, frame);
	if (frame->homeCount > 0)
	{
		int32_t convexTotal = 0;
		for (int32_t i = 0; i < KV_OVERFLOW_INDEX; ++i)
		{
			convexTotal += graph->colors[i].contactIds.count;
		}
		frame->contactOrder = (int32_t*)kvStepAlloc(stack, convexTotal, sizeof(int32_t), "contact order");
	}
	kvPlanColors(graph, frame);
	kvPlanOverflow(overflow, frame);

	frame->wideConstraints = (kvContactConstraintWide*)kvStepAlloc(stack, frame->wideTotal,
																	 kvGetWideContactConstraintByteCount(), "wide contacts");
	frame->contactConstraints = (kvContactConstraint*)kvStepAlloc(stack, frame->manifoldContactTotal,
																   sizeof(kvContactConstraint), "contacts");
	frame->manifoldConstraints = (kvManifoldConstraint*)kvStepAlloc(stack, frame->manifoldTotal,
																	 sizeof(kvManifoldConstraint), "manifold constraints");
	overflow->contactConstraints = (kvContactConstraint*)kvStepAlloc(stack, overflow->manifoldContacts.count,
																	  sizeof(kvContactConstraint), "overflow contacts");
	overflow->contactConstraintCount = overflow->manifoldContacts.count;
	overflow->manifoldConstraints = (kvManifoldConstraint*)kvStepAlloc(stack, frame->overflowManifoldTotal,
																		sizeof(kvManifoldConstraint), "overflow manifolds");
	kvFillColorSlices(graph, frame);

	context->stagePlan = kvMakeStagePlan(frame->activeColorCount);
	frame->stages = (kvSolverStage*)kvStepAlloc(stack, context->stagePlan.stageCount, sizeof(kvSolverStage), "stages");
	const char* blockNames[kvStageBlocks_flatCount] = { "joint blocks", "convex blocks", "mesh blocks", "body blocks",
														"home blocks" };
	const kvStageBlocks takeOrder[kvStageBlocks_flatCount] = { kvStageBlocks_body, kvStageBlocks_convex, kvStageBlocks_mesh,
															   kvStageBlocks_joint, kvStageBlocks_home };
	for (int32_t k = 0; k < kvStageBlocks_flatCount; ++k)
	{
		kvStageBlocks b = takeOrder[k];
		frame->flatBlocks[b] = (kvSolverBlock*)kvStepAlloc(stack, frame->flatBlockCount[b], sizeof(kvSolverBlock),
															blockNames[b]);
	}
	frame->graphBlocks =
		(kvSolverBlock*)kvStepAlloc(stack, frame->graphBlockTotal, sizeof(kvSolverBlock), "graph blocks");
	kvBuildStages(&context->stagePlan, frame);
	int32_t maxRuns = kvMaxRunCount(frame->activeColorCount, context->subStepCount);
	frame->runs = (kvStageRun*)kvStepAlloc(stack, maxRuns, sizeof(kvStageRun), "stage runs");
	frame->runDone = (std::atomic<int32_t>*)kvStepAlloc(stack, maxRuns, sizeof(std::atomic<int32_t>), "run counts");
	context->stages = frame->stages;
	context->runs = frame->runs;
	context->runDone = frame->runDone;
	kvGraphColor* overflowColor = graph->colors + KV_OVERFLOW_INDEX;
	kvPlanRuns(context, frame->runs, overflowColor->manifoldContacts.count > 0 || overflowColor->jointSims.count > 0);

	context->graph = graph;
	context->workerCount = frame->workerCount;
	context->stages = frame->stages;
	context->wideConstraints = frame->wideConstraints;
	context->wideConstraintCount = frame->wideTotal;
	context->manifoldConstraints = frame->manifoldConstraints;
	context->manifoldContactConstraints = frame->contactConstraints;
	context->colorJointSlices = frame->colorJointSlices;
	context->colorConvexSlices = frame->colorConvexSlices;
	context->colorManifoldSlices = frame->colorManifoldSlices;
	context->overflowManifoldSlice = frame->overflowManifoldSlice;
	context->atomicSyncBits.store(0, std::memory_order_relaxed);
	context->atomicMainClaim.store(0, std::memory_order_relaxed);
	context->hasRestitution.store(0, std::memory_order_relaxed);
}

// The split runs alongside the solver; it only touches the island being split.
static void kvStartSplitTask(kvWorld* world, kvSolveFrame* frame)
{
	frame->splitTask = nullptr;
	if (world->splitIslandId == -1)
	{
		return;
	}
	if (world->taskCount < KV_SOLVER_TASK_BUDGET)
	{
		frame->splitTask = world->enqueueTaskFcn(kvSplitIslandTask, world, world->userTaskContext, "split");
		world->taskCount += 1;
		world->pendingTaskCount += frame->splitTask != nullptr ? 1 : 0;
	}
	else
	{
		kvSplitIslandTask(world);
	}
}

// Run the constraint stages on the workers: one solver task per worker, worker 0 driving.
static void kvRunConstraintStages(kvWorld* world, kvStepContext* context, kvSolveFrame* frame)
{
	kvStartSplitTask(world, frame);

	// Past the task budget a worker other than 0 is not run at all: run inline it would spin on
	// stage words that no runner may ever write, and the main runner can finish every block alone.
	int32_t workerCount = frame->workerCount;
	KV_ASSERT(workerCount <= 64);
	uint32_t jointCapacity = (uint32_t)world->jointIdPool.nextIndex;
	uint32_t contactCapacity = (uint32_t)world->contactIdPool.nextIndex;
	for (int32_t i = 0; i < workerCount; ++i)
	{
		kvWorkerContext* worker = world->workerContexts.data + i;
		kvSetBitCountAndClear(&worker->jointStateBitSet, jointCapacity);
		kvSetBitCountAndClear(&worker->hitContactBitSet, contactCapacity);
		worker->hasHitContacts = false;
		kvSolverTaskContext* task = frame->taskContexts + i;
		task->context = context;
		task->workerIndex = i;
		task->taskHandle = nullptr;
		if (world->taskCount < KV_SOLVER_TASK_BUDGET)
		{
			char name[16];
			snprintf(name, sizeof(name), "solve[%d]", i & 0xFF);
			task->taskHandle = world->enqueueTaskFcn(kvSolverTask, task, world->userTaskContext, name);
			world->taskCount += 1;
			world->pendingTaskCount += task->taskHandle != nullptr ? 1 : 0;
		}
		else if (i == 0)
		{
			kvSolverTask(task);
		}
	}

	// Whichever worker-0 run claims first drives the stages.
	kvSolverTaskContext mainTask = { context, 0, nullptr };
	kvSolverTask(&mainTask);

	for (int32_t i = 0; i < workerCount; ++i)
	{
		if (frame->taskContexts[i].taskHandle != nullptr)
		{
			world->finishTaskFcn(frame->taskContexts[i].taskHandle, world->userTaskContext);
			world->pendingTaskCount -= 1;
		}
	}
	if (frame->splitTask != nullptr)
	{
		world->finishTaskFcn(frame->splitTask, world->userTaskContext);
		world->pendingTaskCount -= 1;
	}
	world->splitIslandId = -1;
}

// Finalize bodies in parallel: new transforms, move events, sleep times, islands to keep awake and
// enlarged boxes, gathered per worker.
static void kvFinalizeBodies(kvWorld* world, kvStepContext* context, kvSolveFrame* frame)
{
	int32_t bodyCount = frame->bodyCount;
	int32_t islandCount = world->solverSets.data[kv_awakeSet].islandIds.count;
	for (int32_t i = 0; i < world->workerContexts.count; ++i)
	{
		kvWorkerContext* worker = world->workerContexts.data + i;
		worker->sensorHits.count = 0;
		kvSetBitCountAndClear(&worker->enlargedSimBitSet, (uint32_t)bodyCount);
		kvSetBitCountAndClear(&worker->awakeIslandBitSet, (uint32_t)islandCount);
		worker->splitSleepTime = 0.0f;
		worker->splitIslandId = -1;
	}
	kvFinalizeContext finalize;
	finalize.step = context;
	finalize.awakeStates = world->solverSets.data[kv_awakeSet].bodyStates.data;
	finalize.unstableBody.store(-1, std::memory_order_relaxed);
	kvParallelFor(world, kvFinalizeBodiesTask, bodyCount, 16, &finalize, "ccd");
	int32_t unstable = finalize.unstableBody.load(std::memory_order_relaxed);
	if (unstable != -1)
	{
		const char* name = kvFindName(&world->nameCache, world->bodies.data[unstable].nameId);
		kvLog("unstable: %s", name != nullptr ? name : "NULL");
	}
}

// The stage scratch goes back in reverse order of taking; the bullet list stays for continuous
// collision.
static void kvFreeStageScratch(kvWorld* world, kvSolveFrame* frame)
{
	kvStackAllocator* stack = &world->stack;
	kvGraphColor* overflow = world->constraintGraph.colors + KV_OVERFLOW_INDEX;
	kvStackFree(stack, frame->runDone);
	kvStackFree(stack, frame->runs);
	kvStackFree(stack, frame->graphBlocks);
	kvStackFree(stack, frame->flatBlocks[kvStageBlocks_home]);
	kvStackFree(stack, frame->flatBlocks[kvStageBlocks_joint]);
	kvStackFree(stack, frame->flatBlocks[kvStageBlocks_mesh]);
	kvStackFree(stack, frame->flatBlocks[kvStageBlocks_convex]);
	kvStackFree(stack, frame->flatBlocks[kvStageBlocks_body]);
	kvStackFree(stack, frame->stages);
	kvStackFree(stack, overflow->manifoldConstraints);
	kvStackFree(stack, overflow->contactConstraints);
	kvStackFree(stack, frame->manifoldConstraints);
	kvStackFree(stack, frame->contactConstraints);
	kvStackFree(stack, frame->wideConstraints);
	if (frame->homeCount > 0)
	{
		kvStackFree(stack, frame->contactOrder);
		kvStackFree(stack, frame->stepStates);
		kvStackFree(stack, frame->stateSlots);
		kvStackFree(stack, frame->bodyOrder);
	}
	kvStackFree(stack, frame->integrationCache);
}

// Joint events: joints past a force or torque threshold in any substep. The joints land here.
static void kvReportJointEvents(kvWorld* world)
{
	kvMergeWorkerBitSets(world, &kvWorkerContext::jointStateBitSet);
	kvForEachBit(&world->workerContexts.data[0].jointStateBitSet, [world](uint32_t jointId) {
		kvJoint* joint = world->joints.data + jointId;
		kvJointEvent event = { kvJointId{ (int32_t)jointId + 1, world->worldId, joint->generation }, joint->userData };
		kvArrayPush(&world->jointEvents, event, KV_EVENT_CAPACITY);
	});
}

// Hit events: per contact the point that approached fastest, above the world's threshold.
static void kvReportHitEvents(kvWorld* world)
{
	bool anyHits = false;
	for (int32_t i = 0; i < world->workerContexts.count; ++i)
	{
		anyHits = anyHits || world->workerContexts.data[i].hasHitContacts;
	}
	if (anyHits == false)
	{
		return;
	}
	kvMergeWorkerBitSets(world, &kvWorkerContext::hitContactBitSet);
	kvForEachBit(&world->workerContexts.data[0].hitContactBitSet, [world](uint32_t contactId) {
		kvContact* contact = world->contacts.data + contactId;
		kvShape* shapeA = world->shapes.data + contact->shapeIdA;
		kvShape* shapeB = world->shapes.data + contact->shapeIdB;
		kvBody* bodyA = world->bodies.data + shapeA->bodyId;
		kvBody* bodyB = world->bodies.data + shapeB->bodyId;
		kvVec3 centerA = kvGetBodySim(world, bodyA)->center;
		kvVec3 centerB = kvGetBodySim(world, bodyB)->center;
		float best = world->hitEventThreshold;
		bool found = false;
		kvVec3 point = kvVec3_zero, normal = kvVec3_zero;
		int32_t triangleIndex = -1;
		for (int32_t m = 0; m < contact->manifoldCount; ++m)
		{
			const kvManifold* manifold = contact->manifolds + m;
			for (int32_t p = 0; p < manifold->pointCount; ++p)
			{
				const kvManifoldPoint* mp = manifold->points + p;
				float approach = -mp->normalVelocity;
				if (approach > best && mp->totalNormalImpulse > 0.0f)
				{
					best = approach;
					point = kvAdd(kvMulSV(0.5f, kvAdd(mp->anchorA, mp->anchorB)), kvMulSV(0.5f, kvAdd(centerA, centerB)));
					normal = manifold->normal;
					triangleIndex = mp->triangleIndex;
					found = true;
				}
			}
		}
		if (found)
		{
			kvContactHitEvent event;
			memset(&event, 0, sizeof(event));
			event.shapeIdA = kvMakeShapeId(world, shapeA);
			event.shapeIdB = kvMakeShapeId(world, shapeB);
			event.contactId = kvMakeContactId(world, contact);
			event.point = point;
			event.normal = normal;
			event.approachSpeed = best;
			event.userMaterialIdA = kvGetShapeUserMaterialId(shapeA, contact->childIndex, triangleIndex);
			event.userMaterialIdB = kvGetShapeUserMaterialId(shapeB, 0, -1);
			kvArrayPush(&world->contactHitEvents, event, KV_EVENT_CAPACITY);
		}
	});
}

typedef struct kvRefitContext
{
	kvWorld* world;
	kvBodySim* sims;
	// Awake-set indices of the enlarged bodies that are not bullets.
	const int32_t* simIndices;
} kvRefitContext;

// Grows the tree leaves (and their ancestors) of the enlarged shapes of a range of bodies. No two
// bodies share a shape, and the shared ancestors end the same in any order.
static void kvRefitTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* taskContext)
{
	KV_UNUSED(workerIndex);
	kvRefitContext* refit = (kvRefitContext*)taskContext;
	kvWorld* world = refit->world;
	kvBroadPhase* bp = &world->broadPhase;
	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		kvBodySim* sim = refit->sims + refit->simIndices[i];
		kvBody* body = world->bodies.data + sim->bodyId;
		sim->flags &= ~(uint32_t)kvBodyFlag_enlargeBounds;
		for (int32_t shapeId = body->headShapeId; shapeId != -1;)
		{
			kvShape* shape = world->shapes.data + shapeId;
			if (shape->flags & kvShapeFlag_enlargedAABB)
			{
				int32_t proxyKey = shape->proxyKey;
				KV_ASSERT(proxyKey != -1);
				kvEnlargeProxyShared(bp->trees + KV_PROXY_TYPE(proxyKey), KV_PROXY_ID(proxyKey), shape->fatAABB);
				shape->flags &= (uint8_t)~kvShapeFlag_enlargedAABB;
			}
			shapeId = shape->nextShapeId;
		}
	}
}

// Refit: proxies of shapes whose boxes left their fat boxes, once the tree rebuild is done with
// the trees. The move buffer is filled serially in body order, so pair finding sees the same order;
// the tree boxes grow on the workers.
static void kvRefit(kvWorld* world, kvStepContext* context)
{
	kvFinishTreeRebuild(world);
	kvMergeWorkerBitSets(world, &kvWorkerContext::enlargedSimBitSet);
	const kvBitSet* enlarged = &world->workerContexts.data[0].enlargedSimBitSet;
	int32_t enlargedCount = (int32_t)kvCountSetBits(enlarged);
	if (enlargedCount == 0)
	{
		return;
	}

	kvStackAllocator* stack = &world->stack;
	int32_t* simIndices = (int32_t*)kvStepAlloc(stack, enlargedCount, sizeof(int32_t), "refit bodies");
	int32_t index = 0;
	kvForEachBit(enlarged, [simIndices, &index](uint32_t simIndex) { simIndices[index++] = (int32_t)simIndex; });

	// Each body chains sim -> body -> shape at random addresses: fetch each link a few bodies ahead.
	// The list is compacted in place to the bodies that are not bullets.
	int32_t listCount = 0;
	kvBodySim* sims = context->sims;
	kvBody* bodies = world->bodies.data;
	kvShape* shapes = world->shapes.data;
	kvBroadPhase* bp = &world->broadPhase;
	for (int32_t i = 0; i < enlargedCount; ++i)
	{
		if (i + 16 < enlargedCount)
		{
			kvPrefetch(&sims[simIndices[i + 16]].bodyId, 8);
		}
		if (i + 8 < enlargedCount)
		{
			kvPrefetch(bodies + sims[simIndices[i + 8]].bodyId, (int32_t)sizeof(kvBody));
		}
		if (i + 4 < enlargedCount)
		{
			int32_t headShapeId = bodies[sims[simIndices[i + 4]].bodyId].headShapeId;
			if (headShapeId != -1)
			{
				kvPrefetch(shapes + headShapeId, (int32_t)sizeof(kvShape));
			}
		}
		int32_t simIndex = simIndices[i];
		kvBodySim* sim = sims + simIndex;
		kvBody* body = bodies + sim->bodyId;
		const uint32_t fastBullet = kvBodyFlag_isFast | kvBodyFlag_isBullet;
		// A bullet is swept after the refit: its pairs are searched again, its boxes wait.
		bool bullet = (sim->flags & fastBullet) == fastBullet;
		for (int32_t shapeId = body->headShapeId; shapeId != -1;)
		{
			kvShape* shape = shapes + shapeId;
			if (bullet || (shape->flags & kvShapeFlag_enlargedAABB) != 0)
			{
				kvBufferMove(bp, shape->proxyKey);
			}
			shapeId = shape->nextShapeId;
		}
		if (bullet == false)
		{
			simIndices[listCount++] = simIndex;
		}
	}

	kvRefitContext refit = { world, sims, simIndices };
	kvParallelFor(world, kvRefitTask, listCount, 64, &refit, "refit");
	kvStackFree(stack, simIndices);
}

static void kvBulletBodyTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* taskContext)
{
	kvStepContext* context = (kvStepContext*)taskContext;
	kvWorld* world = context->world;
	kvWorkerContext* worker = world->workerContexts.data + workerIndex;
	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		kvSolveContinuous(world, context->bulletBodies[i], worker);
	}
}

// Continuous collision of bullets: swept against the finalized world in parallel, then their grown
// proxies enlarged serially, then their list given back.
static void kvSolveBullets(kvWorld* world, kvStepContext* context)
{
	int32_t bulletCount = context->bulletBodyCount.load(std::memory_order_relaxed);
	if (bulletCount > 0)
	{
		kvParallelFor(world, kvBulletBodyTask, bulletCount, 8, context, "bullets");

		// Bullets are dynamic; their moves were buffered by the refit.
		kvDynamicTree* tree = world->broadPhase.trees + kvBodyType_dynamic;
		for (int32_t k = 0; k < bulletCount; ++k)
		{
			kvBodySim* sim = context->sims + context->bulletBodies[k];
			if ((sim->flags & kvBodyFlag_enlargeBounds) == 0)
			{
				continue;
			}
			sim->flags &= ~(uint32_t)kvBodyFlag_enlargeBounds;
			const kvBody* body = world->bodies.data + sim->bodyId;
			for (int32_t shapeId = body->headShapeId; shapeId != -1;)
			{
				kvShape* shape = world->shapes.data + shapeId;
				if (shape->flags & kvShapeFlag_enlargedAABB)
				{
					shape->flags &= (uint8_t)~kvShapeFlag_enlargedAABB;
					kvDynamicTree_EnlargeProxy(tree, KV_PROXY_ID(shape->proxyKey), shape->fatAABB);
				}
				shapeId = shape->nextShapeId;
			}
		}
	}
	kvStackFree(&world->stack, context->bulletBodies);
	context->bulletBodies = nullptr;
	context->bulletBodyCount.store(0, std::memory_order_relaxed);
}

// Continuous sensor hits found by the finalize stage go to their sensors, in worker order.
static void kvMoveSensorHits(kvWorld* world)
{
	for (int32_t i = 0; i < world->workerContexts.count; ++i)
	{
		kvWorkerContext* worker = world->workerContexts.data + i;
		for (int32_t k = 0; k < worker->sensorHits.count; ++k)
		{
			kvSensorHit hit = worker->sensorHits.data[k];
			kvShape* sensorShape = world->shapes.data + hit.sensorId;
			kvSensor* sensor = world->sensors.data + sensorShape->sensorIndex;
			kvSensorVisitor visitor = { hit.visitorId, world->shapes.data[hit.visitorId].generation };
			kvArrayPush(&sensor->continuousHits, visitor, 8);
		}
	}
}

// Islands at rest go to sleep, and the next step's split candidate is chosen.
static void kvSleepIslands(kvWorld* world)
{
	if (world->enableSleep == false)
	{
		return;
	}
	float bestTime = 0.0f;
	int32_t candidate = -1;
	for (int32_t i = 0; i < world->workerContexts.count; ++i)
	{
		kvWorkerContext* worker = world->workerContexts.data + i;
		if (worker->splitIslandId != -1 && worker->splitSleepTime >= bestTime)
		{
			if (worker->splitSleepTime > bestTime || worker->splitIslandId >= candidate)
			{
				candidate = worker->splitIslandId;
				bestTime = worker->splitSleepTime;
			}
		}
	}
	world->splitIslandId = candidate;
	kvMergeWorkerBitSets(world, &kvWorkerContext::awakeIslandBitSet);
	const kvBitSet* awakeIslands = &world->workerContexts.data[0].awakeIslandBitSet;
	int32_t count = world->solverSets.data[kv_awakeSet].islandIds.count;
	for (int32_t i = count - 1; i >= 0; --i)
	{
		if (kvGetBit(awakeIslands, (uint32_t)i) == false)
		{
			// A sleeping island leaves the awake set by a swap that only moves visited entries.
			kvSolverSet* set = world->solverSets.data + kv_awakeSet;
			kvTrySleepIsland(world, set->islandIds.data[i]);
		}
	}
}

void kvSolve(kvWorld* world, kvStepContext* context)
{
	world->stepIndex += 1;
	int32_t bodyCount = world->solverSets.data[kv_awakeSet].bodySims.count;
	if (bodyCount == 0)
	{
		return;
	}
	kvProfile* profile = &world->profile;
	uint64_t ticks = kvGetTicks();

	kvSolveFrame frame;
	memset((void*)&frame, 0, sizeof(frame));
	frame.bodyCount = bodyCount;
	frame.workerCount = world->workerCount > 0 ? world->workerCount : 1;

	// Every stage's blocks and scratch are laid out before a task starts.
	kvPlanStages(world, context, &frame);
	profile->prepareStages = kvGetMillisecondsAndReset(&ticks);

	// The substeps: constraints and integration, in parallel blocks.
	kvRunConstraintStages(world, context, &frame);
	profile->solveConstraints = kvGetMillisecondsAndReset(&ticks);

	// Bodies take their new transforms; sleep, islands and enlarged boxes are gathered per worker.
	kvFinalizeBodies(world, context, &frame);
	kvFreeStageScratch(world, &frame);
	profile->finalizeBodies = kvGetMillisecondsAndReset(&ticks);

	// Joints past their thresholds tell the user.
	kvReportJointEvents(world);
	profile->jointEvents = kvGetMillisecondsAndReset(&ticks);

	// Contacts that struck hard enough tell the user.
	kvReportHitEvents(world);
	profile->hitEvents = kvGetMillisecondsAndReset(&ticks);

	// The broad-phase follows the bodies that left their fat boxes.
	kvRefit(world, context);
	profile->refit = kvGetMillisecondsAndReset(&ticks);

	// Fast bodies are swept so they do not tunnel.
	kvSolveBullets(world, context);
	profile->bullets = kvGetMillisecondsAndReset(&ticks);

	// Sensors learn of the visitors that continuous collision saw pass.
	kvMoveSensorHits(world);
	profile->sensorHits = kvGetMillisecondsAndReset(&ticks);

	// Islands at rest stop costing anything.
	kvSleepIslands(world);
	profile->sleepIslands = kvGetMillisecondsAndReset(&ticks);
}
