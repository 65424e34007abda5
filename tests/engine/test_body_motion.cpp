// Body motion, loads and mass: wake rules of velocities and loads, the speed clamp, teleports and
// their proxies, and the mass data of shapeless, static and locked bodies.
#include "world_checker.h"

#include "kelvo/hull.h"

#include <cmath>

using namespace kvtest;

class BodyMotionTest : public KelvoWorldTest
{
protected:
	kvBodyId Ball(kvBodyType type, bool awake, kvVec3 position = kvVec3{ 0.0f, 0.0f, 0.0f })
	{
		kvBodyDef def = kvDefaultBodyDef();
		def.type = type;
		def.isAwake = awake;
		def.position = position;
		kvBodyId bodyId = kvCreateBody(m_worldId, &def);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f };
		kvCreateSphereShape(bodyId, &shapeDef, &sphere);
		return bodyId;
	}
};

TEST_F(BodyMotionTest, LoadsMoveTheBodyAsTheyShouldWakeOnlyWhenAskedAndLeaveStaticBodiesStill)
{
	// Each load on a ball at the origin, with the change of linear momentum and of angular momentum
	// about the centre of mass it gives over one step of dt without gravity.
	const float dt = 1.0f / 60.0f;
	struct Case
	{
		const char* name;
		void (*apply)(kvBodyId, bool);
		kvVec3 momentum;
		kvVec3 angularMomentum;
	};
	const Case cases[] = {
		{ "force", [](kvBodyId b, bool wake) { kvBody_ApplyForce(b, kvVec3{ 1, 0, 0 }, kvVec3{ 0, 1, 0 }, wake); },
		  kvVec3{ dt, 0, 0 }, kvVec3{ 0, 0, -dt } },
		{ "force at centre", [](kvBodyId b, bool wake) { kvBody_ApplyForceToCenter(b, kvVec3{ 1, 0, 0 }, wake); },
		  kvVec3{ dt, 0, 0 }, kvVec3{ 0, 0, 0 } },
		{ "torque", [](kvBodyId b, bool wake) { kvBody_ApplyTorque(b, kvVec3{ 0, 1, 0 }, wake); }, kvVec3{ 0, 0, 0 },
		  kvVec3{ 0, dt, 0 } },
		{ "impulse", [](kvBodyId b, bool wake) { kvBody_ApplyLinearImpulse(b, kvVec3{ 1, 0, 0 }, kvVec3{ 0, 1, 0 }, wake); },
		  kvVec3{ 1, 0, 0 }, kvVec3{ 0, 0, -1 } },
		{ "impulse at centre", [](kvBodyId b, bool wake) { kvBody_ApplyLinearImpulseToCenter(b, kvVec3{ 1, 0, 0 }, wake); },
		  kvVec3{ 1, 0, 0 }, kvVec3{ 0, 0, 0 } },
		{ "angular impulse", [](kvBodyId b, bool wake) { kvBody_ApplyAngularImpulse(b, kvVec3{ 0, 1, 0 }, wake); },
		  kvVec3{ 0, 0, 0 }, kvVec3{ 0, 1, 0 } },
	};
	kvWorld_SetGravity(m_worldId, kvVec3{ 0, 0, 0 });
	for (const Case& c : cases)
	{
		kvBodyId sleeper = Ball(kvBodyType_dynamic, false);
		c.apply(sleeper, false);
		EXPECT_FALSE(kvBody_IsAwake(sleeper)) << c.name;
		c.apply(sleeper, true);
		EXPECT_TRUE(kvBody_IsAwake(sleeper)) << c.name;
		EXPECT_FALSE(m_world->locked) << c.name;

		// A static body takes no load: its sim, which would accumulate one, stays as it was.
		kvBodyId still = Ball(kvBodyType_static, true, kvVec3{ 5, 0, 0 });
		const kvBodySim stillBefore = *kvGetBodySim(m_world, BodyOf(still));
		c.apply(still, true);
		EXPECT_EQ(memcmp(&stillBefore, kvGetBodySim(m_world, BodyOf(still)), sizeof(kvBodySim)), 0) << c.name;
		EXPECT_EQ(BodyOf(still)->setIndex, kv_staticSet) << c.name;

		kvWorld_Step(m_worldId, dt, 4);
		float invMass = kvBody_GetInverseMass(sleeper);
		kvMatrix3 invInertia = kvBody_GetWorldInverseRotationalInertia(sleeper);
		kvVec3 v = kvBody_GetLinearVelocity(sleeper);
		kvVec3 w = kvBody_GetAngularVelocity(sleeper);
		kvVec3 expectedV = kvMulSV(invMass, c.momentum);
		kvVec3 expectedW = kvMulMV(invInertia, c.angularMomentum);
		float toleranceV = 1e-4f * kvMaxFloat(kvLength(expectedV), invMass * dt);
		float toleranceW = 1e-4f * kvMaxFloat(kvLength(expectedW), 1e-6f);
		EXPECT_NEAR(v.x, expectedV.x, toleranceV) << c.name;
		EXPECT_NEAR(v.y, expectedV.y, toleranceV) << c.name;
		EXPECT_NEAR(v.z, expectedV.z, toleranceV) << c.name;
		EXPECT_NEAR(w.x, expectedW.x, toleranceW) << c.name;
		EXPECT_NEAR(w.y, expectedW.y, toleranceW) << c.name;
		EXPECT_NEAR(w.z, expectedW.z, toleranceW) << c.name;
		EXPECT_TRUE(kvVec3_IsEqual(kvBody_GetPosition(still), kvVec3{ 5, 0, 0 })) << c.name;
		kvDestroyBody(sleeper);
		kvDestroyBody(still);
	}
}

TEST_F(BodyMotionTest, VelocitySettersWakeOnlyForRealMotion)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.isAwake = false;
	def.motionLocks.angularZ = true;
	kvBodyId body = kvCreateBody(m_worldId, &def);
	kvBody_SetLinearVelocity(body, kvVec3{ 0, 0, 0 });
	EXPECT_FALSE(kvBody_IsAwake(body));
	kvBody_SetAngularVelocity(body, kvVec3{ 0, 0, 3 });
	EXPECT_FALSE(kvBody_IsAwake(body)) << "a locked axis alone does not wake";
	kvBody_SetAngularVelocity(body, kvVec3{ 1, 0, 3 });
	EXPECT_TRUE(kvBody_IsAwake(body));
	EXPECT_EQ(kvBody_GetAngularVelocity(body).z, 0.0f);

	// Inside a locked step nothing wakes, and the lock flag survives.
	kvBodyId sleeper = Ball(kvBodyType_dynamic, false, kvVec3{ 3, 0, 0 });
	m_world->locked = true;
	kvBody_SetLinearVelocity(sleeper, kvVec3{ 1, 0, 0 });
	EXPECT_TRUE(m_world->locked);
	m_world->locked = false;
	EXPECT_FALSE(kvBody_IsAwake(sleeper));
}

TEST_F(BodyMotionTest, ScaledVelocitiesAreWhatTheSettersWouldSetOnAwakeBodiesOnly)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.motionLocks.angularZ = true;
	def.linearVelocity = kvVec3{ 1.5f, -2.0f, -0.0f };
	def.angularVelocity = kvVec3{ 0.5f, 3.0f, 0.0f };
	const kvBodyId scaled = kvCreateBody(m_worldId, &def);
	def.position = kvVec3{ 3.0f, 0.0f, 0.0f };
	const kvBodyId set = kvCreateBody(m_worldId, &def);

	struct Case
	{
		const char* name;
		float linearScale;
		kvVec3 linearDelta;
		float angularScale;
	};
	const Case cases[] = {
		{ "damped and pulled", 0.9983333f, kvVec3{ 0.0f, -0.1633333f, 0.0f }, 0.75f },
		{ "stopped", 0.0f, kvVec3{ 0.0f, 0.0f, 0.0f }, 0.0f },
		{ "pulled only", 1.0f, kvVec3{ 0.25f, 0.0f, 0.0f }, 1.0f },
	};
	for (const Case& c : cases)
	{
		kvBody_SetLinearVelocity(scaled, def.linearVelocity);
		kvBody_SetAngularVelocity(scaled, kvVec3{ 0.5f, 3.0f, -2.0f });
		EXPECT_TRUE(kvBody_ScaleVelocities(scaled, c.linearScale, c.linearDelta, c.angularScale)) << c.name;
		const kvVec3 v = def.linearVelocity;
		kvBody_SetLinearVelocity(set, kvVec3{ v.x * c.linearScale + c.linearDelta.x, v.y * c.linearScale + c.linearDelta.y,
											  v.z * c.linearScale + c.linearDelta.z });
		kvBody_SetAngularVelocity(set, kvMulSV(c.angularScale, kvVec3{ 0.5f, 3.0f, -2.0f }));
		const kvVec3 lv = kvBody_GetLinearVelocity(scaled);
		const kvVec3 av = kvBody_GetAngularVelocity(scaled);
		const kvVec3 lvSet = kvBody_GetLinearVelocity(set);
		const kvVec3 avSet = kvBody_GetAngularVelocity(set);
		EXPECT_EQ(memcmp(&lv, &lvSet, sizeof(kvVec3)), 0) << c.name;
		EXPECT_EQ(memcmp(&av, &avSet, sizeof(kvVec3)), 0) << c.name;
		EXPECT_EQ(av.z, 0.0f) << c.name << ": the locked axis stays still";
	}

	// A scale of 1 with nothing added leaves a velocity exactly as it was, its signed zero too.
	kvBody_SetLinearVelocity(scaled, kvVec3{ 1.0f, 0.0f, -0.0f });
	EXPECT_TRUE(kvBody_ScaleVelocities(scaled, 1.0f, kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f));
	EXPECT_TRUE(std::signbit(kvBody_GetLinearVelocity(scaled).z));

	// A sleeping body is left asleep.
	kvBody_SetAwake(set, false);
	EXPECT_FALSE(kvBody_ScaleVelocities(set, 0.5f, kvVec3{ 0.0f, -1.0f, 0.0f }, 0.5f));
	EXPECT_FALSE(kvBody_IsAwake(set));
}

// A kinematic body given a target transform reaches it in one step: the velocities it gets turn
// and move it exactly that far over the step's substeps.
TEST_F(BodyMotionTest, KinematicBodyReachesItsTargetTransformInOneStep)
{
	struct Case
	{
		double angle;
		bool fast;
	};
	// Up to the eighth of a turn per step that bodies may spin at, and a faster one allowed to.
	const Case cases[] = { { 0.002, false }, { 0.7, false }, { 3.0, true } };
	const double axis[3] = { 0.48, 0.6, 0.64 };
	const float dt = 1.0f / 60.0f;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.angle);
		kvBodyId body = Ball(kvBodyType_kinematic, true, kvVec3{ 1.0f, 2.0f, 3.0f });
		if (c.fast)
		{
			kvBody_AllowFastRotation(body, true);
		}
		double s = std::sin(0.5 * c.angle);
		kvTransform target = { { 1.5f, 1.75f, 3.0f },
							   { (float)(s * axis[0]), (float)(s * axis[1]), (float)(s * axis[2]), (float)std::cos(0.5 * c.angle) } };
		kvBody_SetTargetTransform(body, target, dt, true);
		kvWorld_Step(m_worldId, dt, 4);
		kvTransform reached = kvBody_GetTransform(body);
		EXPECT_NEAR(kvDistance(reached.p, target.p), 0.0f, 1e-5f);
		EXPECT_NEAR(kvDotQuat(reached.q, target.q), 1.0f, 1e-6f);
		EXPECT_NEAR(kvLength(kvBody_GetAngularVelocity(body)), (float)(c.angle / dt), 1e-4f * (float)(c.angle / dt));
		kvDestroyBody(body);
	}
}

// A sleeping kinematic body wakes for a target only when reaching it is faster than the world
// lets a body sleep at: under an angular threshold of its own, a long plank turned slowly stays
// asleep although its ends move fast, and one turned faster than the threshold wakes.
TEST_F(BodyMotionTest, TargetWakesASleepingKinematicBodyOnlyAboveItsSleepThresholds)
{
	kvWorld_SetSleepTuning(m_worldId, 0.5f, 0.14f);
	const float dt = 1.0f / 60.0f;
	for (float rate : { 0.1f, 0.2f })
	{
		kvBodyDef def = kvDefaultBodyDef();
		def.type = kvBodyType_kinematic;
		def.isAwake = false;
		kvBodyId plank = kvCreateBody(m_worldId, &def);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvBoxHull box = kvMakeBoxHull(10.0f, 0.1f, 0.5f);
		kvCreateHullShape(plank, &shapeDef, &box.base);
		ASSERT_FALSE(kvBody_IsAwake(plank));
		float half = 0.5f * rate * dt;
		kvBody_SetTargetTransform(plank, kvTransform{ kvVec3_zero, kvQuat{ 0.0f, std::sin(half), 0.0f, std::cos(half) } }, dt, true);
		EXPECT_EQ(kvBody_IsAwake(plank), rate > 0.14f) << rate << " rad/s";
		kvDestroyBody(plank);
	}
}

TEST_F(BodyMotionTest, ImpulseIsClampedToTheMaximumSpeed)
{
	kvBodyId body = Ball(kvBodyType_dynamic, true);
	float maxSpeed = m_world->maxLinearSpeed;
	kvBody_ApplyLinearImpulseToCenter(body, kvVec3{ 0, 10.0f * maxSpeed / kvBody_GetInverseMass(body), 0 }, true);
	EXPECT_NEAR(kvLength(kvBody_GetLinearVelocity(body)), maxSpeed, 1e-3f * maxSpeed);
}

TEST_F(BodyMotionTest, TeleportMovesTheProxyOnlyOutsideItsFatBox)
{
	kvBodyId body = Ball(kvBodyType_dynamic, true);
	const kvShape* shape = m_world->shapes.data + m_world->bodies.data[body.index1 - 1].headShapeId;
	kvAABB fat = shape->fatAABB;
	kvBody_SetTransform(body, kvVec3{ 0.001f, 0, 0 }, kvQuat_identity);
	EXPECT_EQ(memcmp(&fat, &shape->fatAABB, sizeof(fat)), 0);
	kvBody_SetTransform(body, kvVec3{ 10, 0, 0 }, kvQuat_identity);
	EXPECT_GT(shape->fatAABB.lowerBound.x, 9.0f);
	EXPECT_TRUE(kvBroadPhase_IsBuffered(&m_world->broadPhase, shape->proxyKey));
	EXPECT_EQ(kvBody_GetWorldCenter(body).x, 10.0f);
}

TEST_F(BodyMotionTest, MassDataOfShapelessStaticAndLockedBodies)
{
	// The last shape gone: the centre comes back to the origin.
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.position = kvVec3{ 1, 2, 3 };
	kvBodyId body = kvCreateBody(m_worldId, &def);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3{ 1, 0, 0 }, 0.5f };
	kvShapeId shape = kvCreateSphereShape(body, &shapeDef, &sphere);
	EXPECT_EQ(kvBody_GetWorldCenter(body).x, 2.0f);
	kvDestroyShape(shape, true);
	kvVec3 center = kvBody_GetWorldCenter(body);
	EXPECT_EQ(center.x, 1.0f);
	EXPECT_EQ(center.y, 2.0f);

	kvMassData mass = { 2.0f, kvVec3{ 0, 0, 0 }, kvMatrix3{ { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } };
	kvBodyId ground = Ball(kvBodyType_static, true, kvVec3{ 5, 0, 0 });
	kvBody_SetMassData(ground, mass);
	EXPECT_EQ(kvBody_GetInverseMass(ground), 0.0f);
	EXPECT_EQ(kvBody_GetWorldInverseRotationalInertia(ground).cx.x, 0.0f);

	kvBodyDef lockedDef = kvDefaultBodyDef();
	lockedDef.type = kvBodyType_dynamic;
	lockedDef.motionLocks.angularX = lockedDef.motionLocks.angularY = lockedDef.motionLocks.angularZ = true;
	kvBodyId locked = kvCreateBody(m_worldId, &lockedDef);
	kvBody_SetMassData(locked, mass);
	EXPECT_EQ(kvBody_GetInverseMass(locked), 0.5f);
	EXPECT_EQ(kvBody_GetLocalRotationalInertia(locked).cy.y, 0.0f);
	EXPECT_EQ(kvBody_GetWorldInverseRotationalInertia(locked).cy.y, 0.0f);
}
