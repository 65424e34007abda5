// Body records: placement into solver sets, handles and reuse, lists, the collision rule, the mass
// update and safety on stale handles.
#include "world_checker.h"

#include <vector>

using namespace kvtest;

// Adds no state of its own; it gives these tests their suite name, and the world they work on
// comes from the base class.
class BodyTest : public KelvoWorldTest
{
};

TEST_F(BodyTest, NewBodyLandsInTheSetOfItsTypeEnabledAndAwakeState)
{
	struct Case
	{
		const char* name;
		bool enabled;
		kvBodyType type;
		bool awake;
		bool enableSleep;
		// 0 static, 1 disabled, 2 awake, 3 a new sleeping set
		int32_t expectedSet;
	};
	// The rows pin down which property wins. Disabled beats type and sleep state, static beats
	// sleep state, and a body starts asleep only when isAwake is false and enableSleep is true.
	const Case cases[] = {
		{ "disabled static", false, kvBodyType_static, true, true, kv_disabledSet },
		{ "disabled dynamic", false, kvBodyType_dynamic, true, true, kv_disabledSet },
		{ "disabled kinematic asleep", false, kvBodyType_kinematic, false, true, kv_disabledSet },
		{ "static", true, kvBodyType_static, true, true, kv_staticSet },
		{ "static asleep", true, kvBodyType_static, false, true, kv_staticSet },
		{ "kinematic awake", true, kvBodyType_kinematic, true, true, kv_awakeSet },
		{ "dynamic awake", true, kvBodyType_dynamic, true, true, kv_awakeSet },
		{ "dynamic asleep without sleep", true, kvBodyType_dynamic, false, false, kv_awakeSet },
		{ "dynamic asleep", true, kvBodyType_dynamic, false, true, kv_firstSleepingSet },
		{ "kinematic asleep", true, kvBodyType_kinematic, false, true, kv_firstSleepingSet },
	};

	for (const Case& c : cases)
	{
		kvBodyDef def = kvDefaultBodyDef();
		def.type = c.type;
		def.isEnabled = c.enabled;
		def.isAwake = c.awake;
		def.enableSleep = c.enableSleep;
		def.linearVelocity = kvVec3{ 1.0f, 2.0f, 3.0f };
		// Ids handed out minus ids returned gives the number of sets in use. It is read per case
		// because bodies of earlier cases stay in the world.
		int32_t setCountBefore = m_world->solverSetIdPool.nextIndex - m_world->solverSetIdPool.freeCount;
		kvBodyId bodyId = kvCreateBody(m_worldId, &def);
		ASSERT_TRUE(kvBody_IsValid(bodyId)) << c.name;
		const kvBody* body = BodyOf(bodyId);

		// kv_firstSleepingSet stands here for a new sleeping set rather than an exact index: the
		// second sleeping case finds the first one's set still in use and gets a higher index.
		if (c.expectedSet == kv_firstSleepingSet)
		{
			EXPECT_GE(body->setIndex, kv_firstSleepingSet) << c.name;
			const kvSolverSet* set = m_world->solverSets.data + body->setIndex;
			EXPECT_EQ(set->bodySims.count, 1) << c.name;
			EXPECT_EQ(set->islandIds.count, 1) << c.name;
			EXPECT_EQ(m_world->solverSetIdPool.nextIndex - m_world->solverSetIdPool.freeCount, setCountBefore + 1)
				<< c.name;
		}
		else
		{
			EXPECT_EQ(body->setIndex, c.expectedSet) << c.name;
		}

		// Static and disabled bodies belong to no island; awake and sleeping ones each start with
		// one.
		bool inIsland = body->setIndex == kv_awakeSet || body->setIndex >= kv_firstSleepingSet;
		EXPECT_EQ(body->islandId != -1, inIsland) << c.name;
		// Only bodies in the awake set have a kvBodyState, so code that fetches one must expect
		// null for the rest.
		EXPECT_EQ(kvGetBodyState(m_world, body) != nullptr, body->setIndex == kv_awakeSet) << c.name;
		kvVec3 v = kvBody_GetLinearVelocity(bodyId);
		EXPECT_EQ(v.y, body->setIndex == kv_awakeSet ? 2.0f : 0.0f) << c.name << ": a body made asleep keeps no velocity";
		EXPECT_EQ(CheckWorld(m_worldId), 0) << c.name;
	}
}

TEST_F(BodyTest, FirstHandleAndReusedRecordGenerations)
{
	// Handles count from 1 while records count from 0, so index1 1 refers to bodies.data[0], the
	// record dirtied below.
	kvBodyId first = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	EXPECT_EQ(first.index1, 1);
	EXPECT_EQ(first.generation, 1);
	kvDestroyBody(first);

	// Dirty the free record: a new body must not see any of it.
	kvBody* record = m_world->bodies.data;
	record->userData = (void*)0x1234;
	record->mass = 7.0f;
	record->sleepTime = 3.0f;
	record->contactCount = 9;
	record->nameId = 77;

	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	kvBodyId second = kvCreateBody(m_worldId, &def);
	EXPECT_EQ(second.index1, 1);
	// The record and its index are the same as before; the higher generation alone makes the first
	// handle invalid.
	EXPECT_EQ(second.generation, 2);
	EXPECT_FALSE(kvBody_IsValid(first));
	const kvBody* body = BodyOf(second);
	EXPECT_EQ(body->userData, nullptr);
	EXPECT_EQ(body->mass, 0.0f);
	EXPECT_EQ(body->sleepTime, 0.0f);
	EXPECT_EQ(body->contactCount, 0);
	EXPECT_EQ(body->nameId, 0u);
	// Index fields must be reset to -1, since 0 would point at a real first entry.
	EXPECT_EQ(body->reservedListHead, -1);
	EXPECT_EQ(body->bodyMoveIndex, -1);
}

TEST_F(BodyTest, NewRecordsTakeTheDefinitionAndStartAtRest)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.position = kvVec3{ 1.0f, 2.0f, 3.0f };
	def.linearDamping = 0.25f;
	def.gravityScale = 2.0f;
	def.motionLocks.angularZ = true;
	def.isBullet = true;
	kvBodyId bodyId = kvCreateBody(m_worldId, &def);
	const kvBody* body = BodyOf(bodyId);
	const kvBodySim* sim = kvGetBodySim(m_world, body);
	const kvBodyState* state = kvGetBodyState(m_world, body);
	// An exact comparison, so a stray flag fails as well. The sleep and contact recycling flags
	// come from the default definition and isDynamic from the type; the other two are set above.
	EXPECT_EQ(body->flags, (uint32_t)(kvBodyFlag_lockAngularZ | kvBodyFlag_isBullet | kvBodyFlag_enableSleep |
									  kvBodyFlag_enableContactRecycling | kvBodyFlag_isDynamic));
	// The flags are held three times, in the body, its sim and its state, and the copies have to
	// agree.
	EXPECT_EQ(sim->flags, body->flags);
	EXPECT_EQ(state->flags, body->flags);
	EXPECT_EQ(sim->center.z, 3.0f);
	// Without shapes there is no extent yet, so the minimum starts at KV_HUGE and the first shape
	// can only lower it.
	EXPECT_EQ(sim->minExtent, KV_HUGE);
	EXPECT_EQ(sim->linearDamping, 0.25f);
	EXPECT_EQ(sim->gravityScale, 2.0f);
	// The rotation change starts as the identity quaternion, whose w is 1, not as all zeros.
	EXPECT_EQ(state->deltaRotation.w, 1.0f);
	// A dynamic body has no mass of its own before it gets a shape.
	EXPECT_EQ(body->mass, 0.0f);
}

TEST_F(BodyTest, DestroyingTheOnlyBodyOfASleepingSetFreesTheSet)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f }, false);
	int32_t setIndex = BodyOf(bodyId)->setIndex;
	ASSERT_GE(setIndex, kv_firstSleepingSet);
	kvDestroyBody(bodyId);
	EXPECT_EQ(m_world->solverSets.data[setIndex].setIndex, -1);
	// Getting the same index back shows that the id really returned to the pool; it is then freed
	// so that the pool does not count a set nobody uses.
	EXPECT_EQ(kvAllocId(&m_world->solverSetIdPool), setIndex);
	kvFreeId(&m_world->solverSetIdPool, setIndex);
}

TEST_F(BodyTest, DestroyingATouchingBodyWakesTheOtherSetAndFreesEverything)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvShapeId shapeA = AddSphere(a);
	kvShapeId shapeB = AddSphere(b);
	kvContact* contact = Connect(m_worldId, shapeA, shapeB);
	ASSERT_NE(contact, nullptr);
	BeginTouch(m_world, contact);
	// Touching put both bodies into one island, so putting a's island to sleep also takes b along,
	// as the next assertion confirms.
	int32_t islandId = BodyOf(a)->islandId;
	kvTrySleepIsland(m_world, islandId);
	ASSERT_GE(BodyOf(b)->setIndex, kv_firstSleepingSet);

	// The destroy has to remove a's shape and contact and wake b, which would otherwise sleep on
	// without the neighbour it was resting against.
	kvDestroyBody(a);
	EXPECT_TRUE(kvBody_IsAwake(b));
	EXPECT_FALSE(kvShape_IsValid(shapeA));
	EXPECT_EQ(BodyOf(b)->contactCount, 0);
	// This was the world's only pair, so its key must be gone from the set.
	EXPECT_EQ(m_world->broadPhase.pairSet.count, 0u);
}

TEST_F(BodyTest, ContactCapacityCountsEveryContactButDataOnlyTouchingOnes)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeId shape = AddSphere(body);
	std::vector<kvContact*> contacts;
	for (int32_t i = 0; i < 3; ++i)
	{
		kvBodyId other = MakeBody(m_worldId, kvBodyType_static, kvVec3{ (float)i, -1.0f, 0.0f });
		contacts.push_back(Connect(m_worldId, shape, AddSphere(other)));
	}
	// Three contacts exist but only the middle one touches, which separates the capacity (3) from
	// the data returned (1).
	BeginTouch(m_world, contacts[1]);

	EXPECT_EQ(kvBody_GetContactCapacity(body), 3);
	kvContactData data[4] = {};
	EXPECT_EQ(kvBody_GetContactData(body, data, 4), 1);
	// The public contact handle is one-based while contactId is zero-based.
	EXPECT_EQ(data[0].contactId.index1, contacts[1]->contactId + 1);
	EXPECT_EQ(data[0].contactId.generation, contacts[1]->generation);
	// A capacity of 0 writes nothing and returns 0, even with a touching contact present.
	EXPECT_EQ(kvBody_GetContactData(body, data, 0), 0);
	EXPECT_EQ(kvShape_GetContactCapacity(shape), 3);
	EXPECT_EQ(kvShape_GetContactData(shape, data, 4), 1);

	// A second shape of the body sees none of the first shape's contacts.
	kvShapeId quietShape = AddSphere(body);
	EXPECT_EQ(kvShape_GetContactData(quietShape, data, 4), 0);
	EXPECT_EQ(kvShape_GetContactCapacity(quietShape), 3) << "an upper bound: the body's count";

	// Sets by hand the flag that marks a world as locked. Queries then answer 0 instead of reading
	// the contacts, and the flag is cleared again so that the teardown works on an unlocked world.
	m_world->locked = true;
	EXPECT_EQ(kvBody_GetContactCapacity(body), 0);
	EXPECT_EQ(kvShape_GetContactData(shape, data, 4), 0);
	EXPECT_EQ(kvBody_GetContactData(body, data, 4), 0);
	m_world->locked = false;
}

TEST_F(BodyTest, ShapeAndJointListsComeBackNewestFirst)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeId s1 = AddSphere(body);
	kvShapeId s2 = AddSphere(body);
	kvShapeId s3 = AddSphere(body);
	kvShapeId out[4] = {};
	EXPECT_EQ(kvBody_GetShapeCount(body), 3);
	ASSERT_EQ(kvBody_GetShapes(body, out, 4), 3);
	EXPECT_TRUE(KV_ID_EQUALS(out[0], s3));
	EXPECT_TRUE(KV_ID_EQUALS(out[1], s2));
	EXPECT_TRUE(KV_ID_EQUALS(out[2], s1));
	// The return value is the number written, cut to the capacity, and not the total of 3.
	EXPECT_EQ(kvBody_GetShapes(body, out, 2), 2);
	kvJointId joints[2] = {};
	EXPECT_EQ(kvBody_GetJointCount(body), 0);
	EXPECT_EQ(kvBody_GetJoints(body, joints, 2), 0);

	kvWorldId worldId = kvBody_GetWorld(body);
	EXPECT_EQ(worldId.index1, m_worldId.index1);
	EXPECT_EQ(worldId.generation, m_worldId.generation);
}

TEST_F(BodyTest, OnlyPairsWithADynamicBodyCollide)
{
	kvBodyType types[] = { kvBodyType_static, kvBodyType_kinematic, kvBodyType_dynamic };
	std::vector<kvBodyId> bodies;
	for (kvBodyType type : types)
	{
		bodies.push_back(MakeBody(m_worldId, type, kvVec3{ 0.0f, 0.0f, 0.0f }));
	}
	for (int32_t i = 0; i < 3; ++i)
	{
		// Runs both argument orders, so the rule must be symmetric. On the diagonal a body meets
		// itself, and the dynamic one still gets true: this function does not rule out self pairs.
		for (int32_t j = 0; j < 3; ++j)
		{
			bool expected = types[i] == kvBodyType_dynamic || types[j] == kvBodyType_dynamic;
			EXPECT_EQ(kvShouldBodiesCollide(m_world, BodyOf(bodies[i]), BodyOf(bodies[j])), expected)
				<< "types " << types[i] << " and " << types[j];
		}
	}
}

TEST_F(BodyTest, MassComesFromTheShapes)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	AddSphere(bodyId, 0.5f, kvVec3{ 1.0f, 0.0f, 0.0f });
	AddSphere(bodyId, 0.5f, kvVec3{ -1.0f, 0.0f, 0.0f });
	const kvBody* body = BodyOf(bodyId);
	const kvBodySim* sim = kvGetBodySim(m_world, body);

	// Density 1000 times the volume of a sphere of radius 0.5 gives about 523.6, so the body
	// weighs about 1047.2.
	float sphereMass = 1000.0f * 4.0f / 3.0f * KV_PI * 0.125f;
	EXPECT_NEAR(kvBody_GetMass(bodyId), 2.0f * sphereMass, 1e-2f);
	EXPECT_NEAR(sim->invMass, 1.0f / (2.0f * sphereMass), 1e-6f);
	EXPECT_NEAR(sim->localCenter.x, 0.0f, 1e-6f);
	// The two equal spheres balance at the local origin, so the world centre is the body position,
	// x = 1.
	EXPECT_NEAR(sim->center.x, 1.0f, 1e-6f);
	// Each sphere: 2/5 m r^2 about its centre, plus m d^2 off the axis.
	float expectedIyy = 2.0f * (0.4f * sphereMass * 0.25f + sphereMass);
	EXPECT_NEAR(body->rotationalInertia.cy.y, expectedIyy, 1e-1f);
	// The x axis runs through both sphere centres, so the offset term drops out: about 104.7,
	// against about 1151.9 around y.
	EXPECT_NEAR(body->rotationalInertia.cx.x, 2.0f * 0.4f * sphereMass * 0.25f, 1e-1f);
	EXPECT_NEAR(sim->invInertiaLocal.cy.y, 1.0f / expectedIyy, 1e-6f);
	EXPECT_NEAR(sim->minExtent, 0.5f, 1e-6f);
	// The sphere's offset of 1 plus its radius of 0.5.
	EXPECT_NEAR(sim->maxExtent.x, 1.5f, 1e-6f);
	EXPECT_EQ(body->flags & kvBodyFlag_dirtyMass, 0u);
}

TEST_F(BodyTest, ZeroDensityShapesGiveNoMassAndTheOriginAsCentre)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.density = 0.0f;
	kvSphere sphere = { kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f };
	kvCreateSphereShape(bodyId, &def, &sphere);
	const kvBodySim* sim = kvGetBodySim(m_world, BodyOf(bodyId));
	EXPECT_EQ(kvBody_GetMass(bodyId), 0.0f);
	// The inverse of a zero mass is stored as 0, not as infinity, so forces cannot move the body.
	EXPECT_EQ(sim->invMass, 0.0f);
	EXPECT_EQ(sim->invInertiaLocal.cx.x, 0.0f);
	// A mass-weighted centre would be 0 / 0 here. The body falls back to its origin, x = 2, and
	// ignores the sphere at local x = 1.
	EXPECT_EQ(sim->center.x, 2.0f);
}

TEST_F(BodyTest, AllAngularLocksGiveZeroInertia)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.motionLocks.angularX = def.motionLocks.angularY = def.motionLocks.angularZ = true;
	kvBodyId bodyId = kvCreateBody(m_worldId, &def);
	AddSphere(bodyId);
	// The locks affect rotation only; the mass still comes from the shape.
	EXPECT_GT(kvBody_GetMass(bodyId), 0.0f);
	kvMatrix3 inertia = kvBody_GetLocalRotationalInertia(bodyId);
	kvMatrix3 inverse = kvBody_GetWorldInverseRotationalInertia(bodyId);
	EXPECT_EQ(inertia.cx.x, 0.0f);
	EXPECT_EQ(inverse.cy.y, 0.0f);
}

TEST_F(BodyTest, MassUpdateKeepsThePointVelocitiesOfARotatingBody)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	AddSphere(bodyId, 0.5f);
	kvBody* body = BodyOf(bodyId);
	kvBodyState* state = kvGetBodyState(m_world, body);
	state->angularVelocity = kvVec3{ 0.0f, 0.0f, 2.0f };
	state->linearVelocity = kvVec3{ 0.0f, 0.0f, 0.0f };

	// The origin moves with the centre at first; the new shape shifts the centre to x = 0.5.
	kvShapeDef def = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f };
	kvCreateSphereShape(bodyId, &def, &sphere);
	const kvBodySim* sim = kvGetBodySim(m_world, body);
	ASSERT_NEAR(sim->center.x, 0.5f, 1e-6f);
	// The velocity of a point is v + w x (p - centre). At the new centre x = 0.5 the linear
	// velocity has to become (0, 1, 0), because w x (-0.5, 0, 0) is (0, -1, 0) and the origin was
	// at rest. Leaving the velocity at zero would make the origin jump to -1.
	kvVec3 originVelocity = kvAdd(state->linearVelocity, kvCross(state->angularVelocity, kvSub(kvVec3{ 0.0f, 0.0f, 0.0f }, sim->center)));
	EXPECT_NEAR(originVelocity.x, 0.0f, 1e-6f);
	EXPECT_NEAR(originVelocity.y, 0.0f, 1e-6f);
}

TEST_F(BodyTest, ShapesWithoutMassUpdateMarkTheMassStale)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.updateBodyMass = false;
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f };
	kvShapeId shapeId = kvCreateSphereShape(bodyId, &def, &sphere);
	const kvBody* body = BodyOf(bodyId);
	EXPECT_EQ(body->mass, 0.0f);
	// The stale mark has to be set in the body and in its sim, and kvBody_ApplyMassFromShapes
	// clears it once the mass is current.
	EXPECT_NE(body->flags & kvBodyFlag_dirtyMass, 0u);
	EXPECT_NE(kvGetBodySim(m_world, body)->flags & kvBodyFlag_dirtyMass, 0u);
	kvBody_ApplyMassFromShapes(bodyId);
	EXPECT_GT(body->mass, 0.0f);
	EXPECT_EQ(body->flags & kvBodyFlag_dirtyMass, 0u);

	// Destruction without mass update neither changes the mass nor marks it stale.
	float mass = body->mass;
	kvDestroyShape(shapeId, false);
	EXPECT_EQ(body->mass, mass);
	EXPECT_EQ(body->flags & kvBodyFlag_dirtyMass, 0u);
}

TEST_F(BodyTest, StaleAndForeignHandlesAreIgnored)
{
	kvBodyId live = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 5.0f, 0.0f, 0.0f });
	AddSphere(live);
	kvBodyId stale = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvDestroyBody(stale);
	kvBodyId reused = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f });
	// The test depends on the record being reused: stale and reused now differ in generation only.
	ASSERT_EQ(reused.index1, stale.index1);
	// The index and generation match a live body and only the world differs, so a check that
	// skipped the world would hit the wrong body.
	kvBodyId foreign = { live.index1, (uint16_t)(live.world0 + 3), live.generation };
	// An index far beyond the body array, which must be caught before the array is read.
	kvBodyId pastEnd = { 1000, live.world0, 1 };

	for (kvBodyId id : { stale, foreign, pastEnd, kv_nullBodyId })
	{
		kvDestroyBody(id);
		kvShapeDef def = kvDefaultShapeDef();
		kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 1.0f };
		EXPECT_TRUE(KV_IS_NULL(kvCreateSphereShape(id, &def, &sphere)));
		EXPECT_EQ(kvBody_GetShapeCount(id), 0);
		EXPECT_EQ(kvBody_GetContactCapacity(id), 0);
		EXPECT_EQ(kvBody_GetMass(id), 0.0f);
		EXPECT_EQ(kvBody_GetPosition(id).x, 0.0f);
		EXPECT_TRUE(KV_IS_NULL(kvBody_GetWorld(id)));
		kvBody_SetUserData(id, (void*)0x1);
		EXPECT_EQ(kvBody_GetUserData(id), nullptr);
		kvBody_ApplyMassFromShapes(id);
	}
	// Destroying through the stale handle must not have hit the body that now holds its record.
	EXPECT_TRUE(kvBody_IsValid(live));
	EXPECT_TRUE(kvBody_IsValid(reused));
	EXPECT_EQ(kvBody_GetPosition(reused).x, 2.0f);
	EXPECT_EQ(kvBody_GetShapeCount(live), 1);
	// No sphere created through a bad handle ended up on the reused body; its count would be above
	// 0.
	EXPECT_EQ(BodyOf(reused)->shapeCount, 0);

	// The right world slot with the wrong generation is refused in the same way.
	kvWorldId staleWorld = { m_worldId.index1, (uint16_t)(m_worldId.generation + 1) };
	EXPECT_TRUE(KV_IS_NULL(MakeBody(staleWorld, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f })));
}

TEST_F(BodyTest, LockedWorldRefusesCreationAndDestruction)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	m_world->locked = true;
	EXPECT_TRUE(KV_IS_NULL(MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f })));
	EXPECT_TRUE(KV_IS_NULL(AddSphere(bodyId)));
	kvDestroyBody(bodyId);
	// Unlocked before the check, which then shows that the refused destroy was dropped and not
	// merely delayed.
	m_world->locked = false;
	EXPECT_TRUE(kvBody_IsValid(bodyId));
}

TEST_F(BodyTest, JointsWithoutCollideConnectedStopCollision)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvBodyId c = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f });
	AddTestJoint(m_worldId, a, b, true);
	EXPECT_TRUE(kvShouldBodiesCollide(m_world, BodyOf(a), BodyOf(b))) << "collide-connected joints are passed over";
	AddTestJoint(m_worldId, b, c, false);
	// The joint that allows collision is added last and so comes first in the list. The search
	// must go past it to the older one that forbids collision.
	AddTestJoint(m_worldId, b, c, true);
	EXPECT_FALSE(kvShouldBodiesCollide(m_world, BodyOf(b), BodyOf(c)));
	EXPECT_FALSE(kvShouldBodiesCollide(m_world, BodyOf(c), BodyOf(b)));
	AddTestJoint(m_worldId, a, b, false);
	EXPECT_FALSE(kvShouldBodiesCollide(m_world, BodyOf(a), BodyOf(b))) << "one more joint without it stops it";
	// Both are jointed to b but not to each other, and only a direct joint stops a pair.
	EXPECT_TRUE(kvShouldBodiesCollide(m_world, BodyOf(a), BodyOf(c)));

	kvJointId joints[4] = {};
	EXPECT_EQ(kvBody_GetJointCount(b), 4);
	ASSERT_EQ(kvBody_GetJoints(b, joints, 4), 4);
	// The fourth joint created has the one-based index 4.
	EXPECT_EQ(joints[0].index1, 4) << "newest first";
	EXPECT_TRUE(kvJoint_IsValid(joints[0]));
}

TEST_F(BodyTest, DestroyingABodyJoinedToASleeperWakesItsSet)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvBodyId c = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f });
	AddTestJoint(m_worldId, a, b, false);
	AddTestJoint(m_worldId, b, c, false);
	// The joints link all three bodies into one island, so they fall asleep together and both
	// joints move into the sleeping set.
	kvTrySleepIsland(m_world, BodyOf(a)->islandId);
	ASSERT_FALSE(kvBody_IsAwake(c));
	EXPECT_EQ(m_world->solverSets.data[BodyOf(c)->setIndex].jointSims.count, 2);

	kvDestroyBody(a);
	EXPECT_TRUE(kvBody_IsAwake(b));
	// c has no joint to a, yet it wakes too, because the whole set wakes and not just the direct
	// neighbour.
	EXPECT_TRUE(kvBody_IsAwake(c));
	EXPECT_EQ(BodyOf(b)->jointCount, 1);
	// The joint between a and b was the first created, so it sits in record 0; it goes with a, and
	// -1 marks the record as free.
	EXPECT_EQ(m_world->joints.data[0].jointId, -1);
}
