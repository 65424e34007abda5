// The step solver on bodies without contacts: sub-stepped integration, motion locks and speed
// caps, the stage and block machinery on many workers, the task budget, and sleep; and one box
// pyramid for the colour stages on many workers.
#include "solver_harness.h"
#include "world_checker.h"

#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers run ten times slower: fewer bodies make the same point.
const int32_t kSpinnerCount = 64;
const int32_t kShortStepBodies = 400;
const int32_t kPyramidBase = 7;
const int32_t kPyramidSteps = 30;
const int32_t kPileSide = 10;
const int32_t kPileLayers = 6;
const int32_t kPileSteps = 60;
#else
const int32_t kSpinnerCount = 240;
const int32_t kShortStepBodies = 1500;
const int32_t kPyramidBase = 10;
const int32_t kPyramidSteps = 90;
const int32_t kPileSide = 12;
const int32_t kPileLayers = 8;
const int32_t kPileSteps = 120;
#endif

kvWorldId MakeWorld(int32_t workerCount, kvVec3 gravity = kvVec3{ 0.0f, -10.0f, 0.0f })
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workerCount;
	def.gravity = gravity;
	return kvCreateWorld(&def);
}

kvBodyDef BallDef(kvVec3 position, kvVec3 velocity)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.position = position;
	def.linearVelocity = velocity;
	return def;
}

kvBodyId AddBall(kvWorldId worldId, const kvBodyDef& def, float radius = 0.5f)
{
	kvBodyId bodyId = kvCreateBody(worldId, &def);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, radius };
	kvCreateSphereShape(bodyId, &shapeDef, &sphere);
	return bodyId;
}

// The highest body centre of the world.
float TopBoxHeight(kvWorld* world)
{
	float top = -1.0e9f;
	for (int32_t i = 0; i < world->bodies.count; ++i)
	{
		const kvBody* body = world->bodies.data + i;
		if (body->setIndex != -1)
		{
			top = std::fmax(top, kvGetBodyTransformQuick(world, body).p.y);
		}
	}
	return top;
}

} // namespace

class SolverTest : public KelvoTest
{
};

TEST_F(SolverTest, FreeFallMatchesTheSubSteppedScheme)
{
	const float dt = 1.0f / 60.0f;
	const int32_t subSteps = 4;
	const kvVec3 g = { 0.0f, -10.0f, 0.0f };
	kvWorldId worldId = MakeWorld(1, g);
	kvWorld* world = kvGetWorldFromId(worldId);
	kvBodyId ball = AddBall(worldId, BallDef(kvVec3{ 0.0f, 100.0f, 0.0f }, kvVec3{ 1.0f, 2.0f, 0.0f }));

	// Symplectic Euler per substep: velocity first, then position with the new velocity.
	double v[3] = { 1.0, 2.0, 0.0 }, p[3] = { 0.0, 100.0, 0.0 };
	double h = (double)dt / subSteps;
	for (int32_t step = 0; step < 60; ++step)
	{
		SolveStep(world, dt, subSteps);
		for (int32_t s = 0; s < subSteps; ++s)
		{
			v[1] += h * g.y;
			for (int32_t k = 0; k < 3; ++k)
			{
				p[k] += h * v[k];
			}
		}
	}
	kvVec3 position = kvBody_GetPosition(ball);
	kvVec3 velocity = kvBody_GetLinearVelocity(ball);
	EXPECT_NEAR(position.x, p[0], 1e-4);
	EXPECT_NEAR(position.y, p[1], 1e-3);
	EXPECT_NEAR(velocity.y, v[1], 1e-4);
	// The scheme, not the exact parabola: 0.5 g t h lower than the continuous answer.
	double exact = 100.0 + 2.0 - 5.0;
	EXPECT_NEAR(p[1] - exact, -0.5 * 10.0 * 1.0 * h, 1e-6);
	EXPECT_EQ(world->bodyMoveEvents.count, 1);
	EXPECT_EQ(world->stepIndex, 60u);
	kvDestroyWorld(worldId);
}

// A free spin turns by exactly its rate times the time: each substep turns the body by h |w| about
// w. Measured in double from frame to frame, so several turns add up.
TEST_F(SolverTest, SpinningBodiesTurnByTheirRateTimesTheTime)
{
	struct Case
	{
		float rate;
		int32_t frames;
		double tolerance;
		bool fast;
	};
	const Case cases[] = {
		{ 3.0f, 20, 1e-5, false },
		{ 40.0f, 60, 1e-4, false },
		{ 100.0f, 60, 1e-4, true },
	};
	const kvVec3 axis = { 0.48f, 0.6f, 0.64f };
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.rate);
		kvWorldId worldId = MakeWorld(1, kvVec3{ 0.0f, 0.0f, 0.0f });
		kvBodyDef def = BallDef(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 0.0f, 0.0f, 0.0f });
		def.angularVelocity = kvMulSV(c.rate, axis);
		def.angularDamping = 0.0f;
		def.allowFastRotation = c.fast;
		kvBodyId bodyId = AddBall(worldId, def);
		kvQuat before = kvBody_GetRotation(bodyId);
		double turned = 0.0;
		for (int32_t frame = 0; frame < c.frames; ++frame)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
			kvQuat q = kvBody_GetRotation(bodyId);
			// q conj(before) in double: the frame's turn about axis.
			double w = (double)q.w * before.w + (double)q.x * before.x + (double)q.y * before.y + (double)q.z * before.z;
			double x = (double)before.w * q.x - (double)q.w * before.x - ((double)q.y * before.z - (double)q.z * before.y);
			double y = (double)before.w * q.y - (double)q.w * before.y - ((double)q.z * before.x - (double)q.x * before.z);
			double z = (double)before.w * q.z - (double)q.w * before.z - ((double)q.x * before.y - (double)q.y * before.x);
			double along = x * axis.x + y * axis.y + z * axis.z;
			turned += 2.0 * std::atan2(along, w);
			before = q;
		}
		EXPECT_NEAR(turned, (double)c.rate * c.frames / 60.0, c.tolerance);
		kvDestroyWorld(worldId);
	}
}

TEST_F(SolverTest, SoftnessFollowsTheContactTuning)
{
	kvWorldId worldId = MakeWorld(1);
	kvWorld* world = kvGetWorldFromId(worldId);
	std::unique_ptr<kvStepContext> context(new kvStepContext());

	struct Case
	{
		const char* name;
		float hertz;
		float damping;
		float dt;
		int32_t subSteps;
	};
	const Case cases[] = {
		{ "default 60 Hz, 4 substeps", 30.0f, 10.0f, 1.0f / 60.0f, 4 },
		{ "stiff capped by the substep rate", 1000.0f, 1.0f, 1.0f / 60.0f, 1 },
		{ "soft", 2.0f, 0.5f, 1.0f / 30.0f, 8 },
	};
	for (const Case& c : cases)
	{
		world->contactHertz = c.hertz;
		world->contactDampingRatio = c.damping;
		kvPrepareStepContext(world, context.get(), c.dt, c.subSteps);
		double h = (double)c.dt / c.subSteps;
		double hertz = std::min((double)c.hertz, 0.125 * c.subSteps / c.dt);
		const struct
		{
			kvSoftness soft;
			double f, z;
		} pairs[2] = { { context->contactSoftness, hertz, c.damping }, { context->staticSoftness, 2 * hertz, 0.5 * c.damping } };
		for (const auto& pair : pairs)
		{
			double omega = 2.0 * M_PI * pair.f;
			double a1 = 2.0 * pair.z + h * omega;
			double a2 = h * omega * a1;
			EXPECT_NEAR(pair.soft.biasRate, omega / a1, 1e-4 * omega / a1) << c.name;
			EXPECT_NEAR(pair.soft.massScale, a2 / (1.0 + a2), 1e-5) << c.name;
			EXPECT_NEAR(pair.soft.impulseScale, 1.0 / (1.0 + a2), 1e-5) << c.name;
		}
	}

	world->contactHertz = 0.0f;
	kvPrepareStepContext(world, context.get(), 1.0f / 60.0f, 4);
	EXPECT_EQ(context->contactSoftness.massScale, 0.0f);
	EXPECT_EQ(context->staticSoftness.impulseScale, 0.0f);
	kvDestroyWorld(worldId);
}

TEST_F(SolverTest, LockedAxesAndSpeedCaps)
{
	kvWorldId worldId = MakeWorld(1, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvWorld* world = kvGetWorldFromId(worldId);
	kvBodyDef lockedDef = BallDef(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 2.0f, 3.0f });
	lockedDef.motionLocks.linearY = true;
	kvBodyId locked = AddBall(worldId, lockedDef);
	kvBodyId fast = AddBall(worldId, BallDef(kvVec3{ 10.0f, 0.0f, 0.0f }, kvVec3{ 2.0f * world->maxLinearSpeed, 0.0f, 0.0f }));
	kvBodyDef spinnerDef = BallDef(kvVec3{ -10.0f, 0.0f, 0.0f }, kvVec3{ 0.0f, 0.0f, 0.0f });
	spinnerDef.angularVelocity = kvVec3{ 0.0f, 1000.0f, 0.0f };
	kvBodyId spinner = AddBall(worldId, spinnerDef);
	kvBodyDef freeDef = spinnerDef;
	freeDef.position = kvVec3{ -20.0f, 0.0f, 0.0f };
	freeDef.allowFastRotation = true;
	kvBodyId freeSpinner = AddBall(worldId, freeDef);

	const float dt = 1.0f / 60.0f;
	SolveStep(world, dt, 4);

	kvVec3 p = kvBody_GetPosition(locked);
	EXPECT_FLOAT_EQ(p.x, dt * 1.0f);
	EXPECT_EQ(p.y, 0.0f);
	EXPECT_EQ(kvBody_GetLinearVelocity(locked).y, 0.0f);

	float speed = kvLength(kvBody_GetLinearVelocity(fast));
	EXPECT_NEAR(speed, world->maxLinearSpeed, 1e-3f * world->maxLinearSpeed);
	EXPECT_NE(world->bodies.data[fast.index1 - 1].flags & kvBodyFlag_isSpeedCapped, 0u);

	// At most an eighth of a turn per step without fast rotation.
	float w = kvLength(kvBody_GetAngularVelocity(spinner));
	EXPECT_NEAR(w, 0.25f * 3.14159265f * 60.0f, 1e-3f);
	EXPECT_NEAR(kvLength(kvBody_GetAngularVelocity(freeSpinner)), 1000.0f, 1e-2f);
	kvDestroyWorld(worldId);
}

TEST_F(SolverTest, AnyWorkerCountGivesBitIdenticalMotion)
{
	// Spinning, damped bodies exercise every integration term; the blocks are cut differently for
	// every worker count, so a skipped or repeated block shows as a different hash.
	uint64_t reference = 0;
	const int32_t workerCounts[] = { 1, 2, 4, 8, 15 };
	for (int32_t workers : workerCounts)
	{
		kvWorldId worldId = MakeWorld(workers);
		kvWorld* world = kvGetWorldFromId(worldId);
		for (int32_t i = 0; i < kSpinnerCount; ++i)
		{
			kvVec3 p = { (float)(i % 30), (float)(i / 30), 0.0f };
			kvBodyDef def = BallDef(p, kvVec3{ 0.1f * (i % 7), 0.0f, -0.05f * (i % 5) });
			def.angularVelocity = kvVec3{ 0.3f * (i % 3), 1.0f, 0.7f * (i % 4) };
			def.angularDamping = 0.1f * (i % 3);
			def.linearDamping = 0.05f * (i % 2);
			AddBall(worldId, def, 0.25f + 0.01f * (i % 9));
		}
		for (int32_t step = 0; step < 300; ++step)
		{
			SolveStep(world, 1.0f / 60.0f, 4);
		}
		uint64_t hash = HashBodyStates(world);
		if (workers == 1)
		{
			reference = hash;
		}
		EXPECT_EQ(hash, reference) << workers << " workers";
		kvDestroyWorld(worldId);
	}
}

TEST_F(SolverTest, SettlingBoxPyramidIsBitIdenticalOnAnyWorkerCount)
{
	// A square box pyramid fills many colours with enough contacts that every colour stage, and
	// the prepare and store stages, are cut into blocks shared out differently for each worker
	// count, including counts that do not divide the blocks: a block run twice or left out shows
	// as a different hash.
	uint64_t reference = 0;
	const int32_t workerCounts[] = { 1, 2, 3, 8, 15 };
	for (int32_t workers : workerCounts)
	{
		kvWorldId worldId = MakeWorld(workers);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvBodyDef groundDef = kvDefaultBodyDef();
		groundDef.position = kvVec3{ 0.0f, -0.5f, 0.0f };
		kvBoxHull slab = kvMakeBoxHull(20.0f, 0.5f, 20.0f);
		kvCreateHullShape(kvCreateBody(worldId, &groundDef), &shapeDef, &slab.base);
		kvBoxHull cube = kvMakeCubeHull(0.5f);
		for (int32_t layer = 0; layer < kPyramidBase; ++layer)
		{
			int32_t side = kPyramidBase - layer;
			for (int32_t k = 0; k < side * side; ++k)
			{
				float x = (float)(k % side) - 0.5f * (float)(side - 1);
				float z = (float)(k / side) - 0.5f * (float)(side - 1);
				kvBodyDef def = BallDef(kvVec3{ x, 0.5f + (float)layer, z }, kvVec3{ 0.0f, 0.0f, 0.0f });
				// Awake to the end, so the last steps still run the colour stages.
				def.enableSleep = false;
				kvCreateHullShape(kvCreateBody(worldId, &def), &shapeDef, &cube.base);
			}
		}
		for (int32_t step = 0; step < kPyramidSteps; ++step)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		}
		kvWorld* world = kvGetWorldFromId(worldId);
		EXPECT_GT(world->constraintGraph.colors[0].contactIds.count, 16) << workers << " workers";
		// Settled, not thrown about: the top box still stands above the base.
		EXPECT_GT(TopBoxHeight(world), (float)kPyramidBase - 1.0f) << workers << " workers";
		uint64_t hash = HashBodyStates(world);
		if (workers == 1)
		{
			reference = hash;
		}
		EXPECT_EQ(hash, reference) << workers << " workers";
		kvDestroyWorld(worldId);
	}
}

TEST_F(SolverTest, APileMadeOutOfOrderIsBitIdenticalOnAnyWorkerCount)
{
	// Bodies made in shuffled order lie far from their neighbours in the awake order, so with
	// several workers the solver works on its states laid out by home and packs the colours in
	// home order; joints and the mesh ground's contacts reach the states through that layout too.
	// None of it may change a bit.
	kvMesh* floor = kvCreateBoxMesh(kvVec3{ 0.0f, -0.5f, 0.0f }, kvVec3{ 20.0f, 0.5f, 20.0f }, false);
	ASSERT_NE(floor, nullptr);
	const int32_t count = kPileSide * kPileSide * kPileLayers;
	uint64_t reference = 0;
	const int32_t workerCounts[] = { 1, 2, 3, 8, 15 };
	for (int32_t workers : workerCounts)
	{
		kvWorldId worldId = MakeWorld(workers);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvBodyDef groundDef = kvDefaultBodyDef();
		kvCreateMeshShape(kvCreateBody(worldId, &groundDef), &shapeDef, floor, kvVec3_one);
		kvBoxHull cube = kvMakeCubeHull(0.45f);
		std::vector<kvBodyId> bodies;
		for (int32_t i = 0; i < count; ++i)
		{
			// 7919 is prime to every count here: each grid cell is taken once, out of order.
			int32_t cell = (int32_t)(((int64_t)i * 7919) % count);
			int32_t layer = cell / (kPileSide * kPileSide);
			int32_t column = cell % (kPileSide * kPileSide);
			float shift = 0.5f * (float)(layer % 2);
			kvVec3 p = { 1.2f * ((float)(column % kPileSide) + shift), 1.0f + 1.2f * (float)layer,
						 1.2f * ((float)(column / kPileSide) + shift) };
			kvBodyDef def = BallDef(p, kvVec3{ 0.0f, 0.0f, 0.0f });
			def.enableSleep = false;
			kvBodyId body = kvCreateBody(worldId, &def);
			if (i % 2 == 0)
			{
				kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.45f };
				kvCreateSphereShape(body, &shapeDef, &sphere);
			}
			else
			{
				kvCreateHullShape(body, &shapeDef, &cube.base);
			}
			bodies.push_back(body);
		}
		// Pairs made one after the other sit apart in the pile: a ball joint holds each pair.
		for (int32_t i = 0; i + 1 < count; i += 24)
		{
			kvSphericalJointDef joint = kvDefaultSphericalJointDef();
			joint.base.bodyIdA = bodies[(size_t)i];
			joint.base.bodyIdB = bodies[(size_t)i + 1];
			joint.base.localFrameB.p = kvSub(kvBody_GetPosition(bodies[(size_t)i]), kvBody_GetPosition(bodies[(size_t)i + 1]));
			kvCreateSphericalJoint(worldId, &joint);
		}
		for (int32_t step = 0; step < kPileSteps; ++step)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		}
		kvWorld* world = kvGetWorldFromId(worldId);
		if (workers > 1 && workers <= 8)
		{
			// The layout under test is taken (with 15 homes the pile cuts too many contacts).
			EXPECT_TRUE(world->homes.inUse) << workers << " workers";
		}
		uint64_t hash = HashBodyStates(world);
		if (workers == 1)
		{
			reference = hash;
		}
		EXPECT_EQ(hash, reference) << workers << " workers";
		kvDestroyWorld(worldId);
	}
	kvDestroyMesh(floor);
}

TEST_F(SolverTest, ManyShortStepsOnManyWorkersNeverSkipABlock)
{
	kvWorldId serialId = MakeWorld(1);
	kvWorldId parallelId = MakeWorld(15);
	for (kvWorldId worldId : { serialId, parallelId })
	{
		for (int32_t i = 0; i < kShortStepBodies; ++i)
		{
			AddBall(worldId, BallDef(kvVec3{ (float)(i % 50), (float)(i / 50), 0.0f }, kvVec3{ 0.0f, 0.0f, 0.0f }), 0.2f);
		}
	}
	kvWorld* serial = kvGetWorldFromId(serialId);
	kvWorld* parallel = kvGetWorldFromId(parallelId);
	for (int32_t step = 0; step < 120; ++step)
	{
		SolveStep(serial, 1.0e-4f, 8);
		SolveStep(parallel, 1.0e-4f, 8);
		ASSERT_EQ(HashBodyStates(serial), HashBodyStates(parallel)) << "step " << step;
	}
	kvDestroyWorld(serialId);
	kvDestroyWorld(parallelId);
}

TEST_F(SolverTest, SpentTaskBudgetStillRunsEveryStage)
{
	kvWorldId freshId = MakeWorld(8);
	kvWorldId spentId = MakeWorld(8);
	for (kvWorldId worldId : { freshId, spentId })
	{
		for (int32_t i = 0; i < 2000; ++i)
		{
			AddBall(worldId, BallDef(kvVec3{ (float)(i % 40), (float)(i / 40), 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }), 0.2f);
		}
	}
	kvWorld* fresh = kvGetWorldFromId(freshId);
	kvWorld* spent = kvGetWorldFromId(spentId);
	for (int32_t usedTasks : { 250, 255, 256, 300 })
	{
		SolveStep(fresh, 1.0f / 60.0f, 4);
		SolveStep(spent, 1.0f / 60.0f, 4, usedTasks);
		EXPECT_EQ(HashBodyStates(fresh), HashBodyStates(spent)) << usedTasks << " tasks used before";
		EXPECT_EQ(spent->pendingTaskCount, 0) << usedTasks;
	}
	kvDestroyWorld(freshId);
	kvDestroyWorld(spentId);
}

TEST_F(SolverTest, RestingBodyFallsAsleepAfterHalfASecond)
{
	kvWorldId worldId = MakeWorld(2, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvWorld* world = kvGetWorldFromId(worldId);
	kvBodyId resting = AddBall(worldId, BallDef(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 0.0f, 0.0f, 0.0f }));
	kvBodyId moving = AddBall(worldId, BallDef(kvVec3{ 5.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }));
	for (int32_t step = 0; step < 25; ++step)
	{
		SolveStep(world, 1.0f / 60.0f, 4);
	}
	EXPECT_TRUE(kvBody_IsAwake(resting));
	for (int32_t step = 0; step < 10; ++step)
	{
		SolveStep(world, 1.0f / 60.0f, 4);
	}
	EXPECT_FALSE(kvBody_IsAwake(resting));
	EXPECT_TRUE(kvBody_IsAwake(moving));
	CheckWorld(worldId);
	kvDestroyWorld(worldId);
}

// The world's sleep tuning: how long bodies must stay slow, and an angular threshold of their
// own. Free bodies in zero gravity keep their speeds, under a linear threshold of 0.1 m/s: with
// the angular threshold 0 the speed of a body's extents counts against the linear one, so a
// small ball spinning fast sleeps and a large one turning slowly does not; with 0.14 rad/s each
// is held to its own threshold and it is the other way round.
TEST_F(SolverTest, SleepTuningSetsTheTimeToSleepAndHoldsTurnsToTheirOwnThreshold)
{
	struct Case
	{
		const char* name;
		float radius, speed, spin, angularThreshold;
		bool sleeps;
	};
	const Case cases[] = {
		{ "small ball spinning at 0.3 rad/s, by its extents", 0.1f, 0.0f, 0.3f, 0.0f, true },
		{ "small ball spinning at 0.3 rad/s, on its own", 0.1f, 0.0f, 0.3f, 0.14f, false },
		{ "large ball turning at 0.1 rad/s, by its extents", 4.0f, 0.0f, 0.1f, 0.0f, false },
		{ "large ball turning at 0.1 rad/s, on its own", 4.0f, 0.0f, 0.1f, 0.14f, true },
		{ "drifting at 0.05 m/s", 0.5f, 0.05f, 0.0f, 0.14f, true },
		{ "drifting at 0.15 m/s", 0.5f, 0.15f, 0.0f, 0.14f, false },
	};
	for (const Case& c : cases)
	{
		kvWorldId worldId = MakeWorld(1, kvVec3{ 0.0f, 0.0f, 0.0f });
		kvWorld_SetSleepTuning(worldId, 1.0f, c.angularThreshold);
		kvBodyDef def = BallDef(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ c.speed, 0.0f, 0.0f });
		def.angularVelocity = kvVec3{ 0.0f, 0.0f, c.spin };
		def.sleepThreshold = 0.1f;
		kvBodyId ball = AddBall(worldId, def, c.radius);
		for (int32_t step = 0; step < 58; ++step)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		}
		EXPECT_TRUE(kvBody_IsAwake(ball)) << c.name << ": awake before a second";
		for (int32_t step = 0; step < 4; ++step)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		}
		EXPECT_EQ(kvBody_IsAwake(ball), !c.sleeps) << c.name;
		kvDestroyWorld(worldId);
	}
}

// A ball left rolling at 0.03 m/s on a floor, with linear damping 0.1 and thresholds of 0.1 m/s
// and 8 degrees per second for half a second, sleeps within 3 s: it is slow enough from the start.
TEST_F(SolverTest, BallLeftRollingSlowlySleepsUnderItsLinearAndAngularThresholds)
{
	kvWorldId worldId = MakeWorld(1);
	kvWorld_SetSleepTuning(worldId, 0.5f, 8.0f * 3.14159265f / 180.0f);
	kvBodyDef floorDef = kvDefaultBodyDef();
	floorDef.position = kvVec3{ 0.0f, -0.5f, 0.0f };
	kvBodyId floor = kvCreateBody(worldId, &floorDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvBoxHull slab = kvMakeBoxHull(20.0f, 0.5f, 20.0f);
	kvCreateHullShape(floor, &shapeDef, &slab.base);
	kvBodyDef def = BallDef(kvVec3{ 0.0f, 0.5f, 0.0f }, kvVec3{ 0.03f, 0.0f, 0.0f });
	def.angularVelocity = kvVec3{ 0.0f, 0.0f, -0.06f };
	def.linearDamping = 0.1f;
	def.sleepThreshold = 0.1f;
	kvBodyId ball = AddBall(worldId, def);
	int32_t steps = 0;
	while (kvBody_IsAwake(ball) && steps < 180)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		steps += 1;
	}
	EXPECT_FALSE(kvBody_IsAwake(ball)) << "still awake after 3 s";
	EXPECT_GE(steps, 30) << "not before half a second";
	kvDestroyWorld(worldId);
}

TEST_F(SolverTest, EmptyAwakeSetOnlyCountsTheStep)
{
	kvWorldId worldId = MakeWorld(4);
	kvWorld* world = kvGetWorldFromId(worldId);
	world->splitIslandId = 7;
	SolveStep(world, 1.0f / 60.0f, 4);
	EXPECT_EQ(world->stepIndex, 1u);
	EXPECT_EQ(world->taskCount, 0);
	EXPECT_EQ(world->bodyMoveEvents.count, 0);
	EXPECT_EQ(world->splitIslandId, 7);
	world->splitIslandId = -1;
	kvDestroyWorld(worldId);
}

namespace
{
std::vector<std::string>* g_logLines = nullptr;
void CaptureLog(const char* message) { g_logLines->push_back(message); }
} // namespace

TEST_F(SolverTest, UnstableBodiesAreReportedOncePerStepAndKeepTheirBoxes)
{
	kvWorldId worldId = MakeWorld(2);
	kvWorld* world = kvGetWorldFromId(worldId);
	std::vector<kvBodyId> bodies;
	for (int32_t i = 0; i < 3; ++i)
	{
		kvBodyDef def = BallDef(kvVec3{ 3.0f * (float)i, 0.0f, 0.0f }, kvVec3{ 0.0f, 0.0f, 0.0f });
		def.name = "wobbly";
		bodies.push_back(AddBall(worldId, def));
	}
	for (kvBodyId body : bodies)
	{
		kvGetBodyState(world, world->bodies.data + body.index1 - 1)->linearVelocity.x = NAN;
	}
	const kvShape* shape = world->shapes.data + world->bodies.data[bodies[0].index1 - 1].headShapeId;
	kvAABB fat = shape->fatAABB;

	std::vector<std::string> lines;
	g_logLines = &lines;
	kvLogFcn* previous = kvLogHandler;
	kvSetLogFcn(CaptureLog);
	SolveStep(world, 1.0f / 60.0f, 4);
	kvSetLogFcn(previous);
	g_logLines = nullptr;

	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find("unstable: wobbly"), std::string::npos) << lines[0];
	EXPECT_EQ(memcmp(&fat, &shape->fatAABB, sizeof(fat)), 0) << "a non-finite pose leaves the tree alone";
	kvDestroyWorld(worldId);
}

// A free body keeps its angular momentum. Spheres and cubes have no gyroscopic torque, so their
// spin stays exactly as set; a flat box spun off its axes tumbles, and its momentum holds while
// its angular velocity wanders.
TEST_F(SolverTest, FreeBodiesKeepTheirAngularMomentum)
{
	struct Case
	{
		const char* name;
		kvVec3 halfExtents; // zero: a ball
		bool tumbles;
	};
	const Case cases[] = {
		{ "ball", kvVec3{ 0.0f, 0.0f, 0.0f }, false },
		{ "cube", kvVec3{ 0.5f, 0.5f, 0.5f }, false },
		{ "flat box", kvVec3{ 1.0f, 0.4f, 0.1f }, true },
	};
	const kvVec3 spin = kvVec3{ 0.3f, 4.0f, 0.5f };
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		kvWorldId worldId = MakeWorld(1, kvVec3{ 0.0f, 0.0f, 0.0f });
		kvBodyDef def = BallDef(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 0.0f, 0.0f, 0.0f });
		def.angularVelocity = spin;
		def.angularDamping = 0.0f;
		def.allowFastRotation = true;
		kvBodyId bodyId;
		if (c.halfExtents.x == 0.0f)
		{
			bodyId = AddBall(worldId, def);
		}
		else
		{
			bodyId = kvCreateBody(worldId, &def);
			kvShapeDef shapeDef = kvDefaultShapeDef();
			kvBoxHull box = kvMakeBoxHull(c.halfExtents.x, c.halfExtents.y, c.halfExtents.z);
			kvCreateHullShape(bodyId, &shapeDef, &box.base);
		}
		kvMatrix3 inertia = kvBody_GetMassData(bodyId).rotationalInertia;
		auto momentum = [&]() {
			kvQuat q = kvBody_GetRotation(bodyId);
			kvVec3 local = kvInvRotateVector(q, kvBody_GetAngularVelocity(bodyId));
			return kvRotateVector(q, kvMulMV(inertia, local));
		};
		kvVec3 start = momentum();
		float wander = 0.0f;
		for (int32_t i = 0; i < 240; ++i)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
			wander = std::fmax(wander, kvLength(kvSub(kvBody_GetAngularVelocity(bodyId), spin)));
		}
		kvVec3 end = momentum();
		// The implicit step trades a little momentum for stability: 3% after four seconds of tumbling.
		EXPECT_LT(kvLength(kvSub(end, start)), 0.05f * kvLength(start));
		if (c.tumbles)
		{
			EXPECT_GT(wander, 0.5f);
		}
		else
		{
			kvVec3 w = kvBody_GetAngularVelocity(bodyId);
			EXPECT_EQ(w.x, spin.x);
			EXPECT_EQ(w.y, spin.y);
			EXPECT_EQ(w.z, spin.z);
		}
		kvDestroyWorld(worldId);
	}
}
