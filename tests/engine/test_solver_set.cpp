// Solver sets: sleep, wake, merge, transfer, and randomized sequences of all of them checked whole
// after every operation.
#include "world_checker.h"

#include <random>
#include <vector>

using namespace kvtest;

// Moves bodies, contacts, joints and islands between solver sets and checks the bookkeeping after
// each move. The fixed scenes build a few bodies through the fixture, call one engine operation
// and compare set indices, color indices and counts. The random part drives the same world through
// TopologyDriver, which picks operations from a seeded generator and runs CheckWorld after each
// step. Islands must exist before they can sleep, and a sleeping set's index has to be read from a
// body after the sleep.
class SolverSetTest : public KelvoWorldTest
{
protected:
	// Two dynamic bodies touching each other, one of them also touching static ground.
	void MakePair()
	{
		m_ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
		m_a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
		m_b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.0f, 0.0f });
		m_groundShape = AddSphere(m_ground);
		m_shapeA = AddSphere(m_a);
		m_shapeB = AddSphere(m_b);
		m_ab = Connect(m_worldId, m_shapeA, m_shapeB);
		m_groundA = Connect(m_worldId, m_groundShape, m_shapeA);
		// Connect only creates the contact. Touching is a separate step that gives it a graph
		// color, and tests that need a non-touching contact leave this call out.
		BeginTouch(m_world, m_ab);
		BeginTouch(m_world, m_groundA);
	}

	kvBodyId m_ground{}, m_a{}, m_b{};
	kvShapeId m_groundShape{}, m_shapeA{}, m_shapeB{};
	// Null until MakePair runs; tests that place their own bodies leave these unset.
	kvContact* m_ab = nullptr;
	kvContact* m_groundA = nullptr;
};

TEST_F(SolverSetTest, IslandWithRemovalsIsRefusedUnlessItHasOneBody)
{
	MakePair();
	kvBodyId c = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 2.0f, 0.0f });
	kvContact* bc = Connect(m_worldId, m_shapeB, AddSphere(c));
	BeginTouch(m_world, bc);
	EndTouch(m_world, bc);
	int32_t islandId = BodyOf(m_a)->islandId;
	// Ending the b-c touch leaves one pending removal on an island that still lists a, b and c.
	// Sleeping it now could put bodies to sleep together that no longer belong together, so the
	// attempt must leave them awake.
	ASSERT_EQ(m_world->islands.data[islandId].constraintRemoveCount, 1);
	kvTrySleepIsland(m_world, islandId);
	EXPECT_TRUE(kvBody_IsAwake(m_a));
	EXPECT_TRUE(kvBody_IsAwake(c));
	CheckWorld(m_worldId);

	// A lone body with a removed link sleeps.
	kvBodyId d = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 5.0f, 0.0f, 0.0f });
	// The link to static ground also counts as a removal once it ends, but with d alone in its
	// island there is nothing left to split.
	kvContact* groundD = Connect(m_worldId, m_groundShape, AddSphere(d));
	BeginTouch(m_world, groundD);
	EndTouch(m_world, groundD);
	int32_t loneIsland = BodyOf(d)->islandId;
	ASSERT_EQ(m_world->islands.data[loneIsland].constraintRemoveCount, 1);
	kvTrySleepIsland(m_world, loneIsland);
	// The set's index depends on which slot is free, so only the lower bound for sleeping sets is
	// tested.
	EXPECT_GE(BodyOf(d)->setIndex, kv_firstSleepingSet);
}

TEST_F(SolverSetTest, SleepMovesTheWholeIslandAndMarksMoveEvents)
{
	MakePair();
	kvBody* a = BodyOf(m_a);
	kvBodyMoveEvent event = {};
	// Index 0 refers to the event pushed on the next line, which is the first in the array.
	// Sleeping has to follow this index, flag the event and then reset the index to -1.
	a->bodyMoveIndex = 0;
	kvArrayPush(&m_world->bodyMoveEvents, event, KV_EVENT_CAPACITY);

	int32_t islandId = a->islandId;
	kvTrySleepIsland(m_world, islandId);
	int32_t setIndex = a->setIndex;
	ASSERT_GE(setIndex, kv_firstSleepingSet);
	EXPECT_EQ(BodyOf(m_b)->setIndex, setIndex);
	EXPECT_EQ(m_world->islands.data[islandId].setIndex, setIndex);
	EXPECT_TRUE(m_world->bodyMoveEvents.data[0].fellAsleep);
	EXPECT_EQ(a->bodyMoveIndex, -1);
	const kvSolverSet* set = m_world->solverSets.data + setIndex;
	// The two are a-b and ground-a; the ground itself stays behind in the static set.
	EXPECT_EQ(set->contactIds.count, 2) << "both touching contacts sleep with the island";
	EXPECT_EQ(m_ab->colorIndex, -1);
	// a and b were the only awake bodies, so no sims may remain after the island leaves.
	EXPECT_EQ(m_world->solverSets.data[kv_awakeSet].bodySims.count, 0);
}

TEST_F(SolverSetTest, WokenBodiesStartAtRest)
{
	MakePair();
	// The velocity and the sleep time below are made nonzero so that a wake that kept old values
	// would show up.
	kvGetBodyState(m_world, BodyOf(m_a))->linearVelocity = kvVec3{ 3.0f, 0.0f, 0.0f };
	BodyOf(m_a)->sleepTime = 2.0f;
	kvTrySleepIsland(m_world, BodyOf(m_a)->islandId);
	kvWakeSolverSet(m_world, BodyOf(m_a)->setIndex);
	for (kvBodyId id : { m_a, m_b })
	{
		const kvBody* body = BodyOf(id);
		const kvBodyState* state = kvGetBodyState(m_world, body);
		ASSERT_NE(state, nullptr);
		EXPECT_EQ(state->linearVelocity.x, 0.0f);
		EXPECT_EQ(state->angularVelocity.x, 0.0f);
		// A w of 1 is what the identity rotation has, so no leftover rotation carries into the
		// first step after waking.
		EXPECT_EQ(state->deltaRotation.w, 1.0f);
		EXPECT_EQ(body->sleepTime, 0.0f);
	}
	// Sleeping took both touching contacts out of the graph, and waking must assign them colors
	// again.
	EXPECT_NE(m_ab->colorIndex, -1);
	EXPECT_NE(m_groundA->colorIndex, -1);
}

TEST_F(SolverSetTest, NonTouchingContactsParkOnlyWithoutAnAwakeBody)
{
	MakePair();
	kvBodyId awake = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 3.0f, 0.0f, 0.0f });
	// Neither of these two contacts begins touching, so they join no islands and the third body
	// stays in its own, outside the sleep below.
	kvContact* withAwake = Connect(m_worldId, m_shapeB, AddSphere(awake));
	kvContact* withGround = Connect(m_worldId, m_groundShape, m_shapeB);

	kvTrySleepIsland(m_world, BodyOf(m_a)->islandId);
	EXPECT_EQ(withAwake->setIndex, kv_awakeSet) << "its other body is awake";
	EXPECT_EQ(withGround->setIndex, kv_disabledSet) << "parked between a sleeping and a static body";
	CheckWorld(m_worldId);

	kvWakeSolverSet(m_world, BodyOf(m_a)->setIndex);
	// b is awake again, so the parked contact has a moving body once more and returns to the awake
	// set.
	EXPECT_EQ(withGround->setIndex, kv_awakeSet);
}

TEST_F(SolverSetTest, MergingEqualSetsKeepsTheFirst)
{
	// The final false creates the body asleep, and each such body gets a sleeping set of its own.
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f }, false);
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f }, false);
	int32_t setA = BodyOf(a)->setIndex;
	int32_t setB = BodyOf(b)->setIndex;
	ASSERT_NE(setA, setB);
	// Both sets hold one body, so the tie goes to the first argument, here setB.
	kvMergeSolverSets(m_world, setB, setA);
	EXPECT_EQ(BodyOf(a)->setIndex, setB);
	EXPECT_EQ(BodyOf(b)->setIndex, setB);
	// A setIndex of -1 marks a freed slot, the same sign SleepingSets uses to skip it.
	EXPECT_EQ(m_world->solverSets.data[setA].setIndex, -1);
	// Merging sets does not merge islands: the two bodies keep separate ones inside the surviving
	// set.
	EXPECT_EQ(m_world->solverSets.data[setB].islandIds.count, 2);

	// The larger set survives whatever the order.
	kvBodyId c = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f }, false);
	int32_t setC = BodyOf(c)->setIndex;
	// setC holds one body and setB two, so setB survives although it is passed second.
	kvMergeSolverSets(m_world, setC, setB);
	EXPECT_EQ(BodyOf(c)->setIndex, setB);
}

TEST_F(SolverSetTest, TransfersMoveOneBodyAndItsVelocityState)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBody* body = BodyOf(bodyId);
	kvSolverSet* awakeSet = m_world->solverSets.data + kv_awakeSet;
	kvSolverSet* disabledSet = m_world->solverSets.data + kv_disabledSet;
	kvGetBodyState(m_world, body)->linearVelocity = kvVec3{ 1.0f, 0.0f, 0.0f };
	kvGetBodySim(m_world, body)->flags |= kvBodyFlag_isFast | kvBodyFlag_hadTimeOfImpact;

	// Source and target are the same set, so this must do nothing; the velocity of 1 has to
	// survive.
	kvTransferBody(m_world, awakeSet, awakeSet, body);
	EXPECT_EQ(body->setIndex, kv_awakeSet);
	EXPECT_EQ(kvGetBodyState(m_world, body)->linearVelocity.x, 1.0f);

	// Disabling takes the body out of its island first, as the type and enable calls do.
	kvDestroyIsland(m_world, body->islandId);
	// With the island gone, both fields must say "no island", or later code would index a freed
	// slot.
	body->islandId = -1;
	body->islandIndex = -1;
	kvTransferBody(m_world, disabledSet, awakeSet, body);
	EXPECT_EQ(body->setIndex, kv_disabledSet);
	EXPECT_EQ(awakeSet->bodyStates.count, 0);
	EXPECT_EQ(kvGetBodySim(m_world, body)->flags & kvBodyFlag_perStep, 0u);

	// The velocity set earlier is not restored: a body entering the awake set gets a fresh state,
	// hence the 0 expected below.
	kvTransferBody(m_world, awakeSet, disabledSet, body);
	// The transfer moves the body but gives it no island, so one is created once the body is in
	// the awake set.
	kvCreateIslandForBody(m_world, kv_awakeSet, body);
	EXPECT_EQ(body->setIndex, kv_awakeSet);
	EXPECT_EQ(kvGetBodyState(m_world, body)->linearVelocity.x, 0.0f);
}

// Randomized topology

namespace
{
// Performs random operations on a live world. Each method first checks that its operation is legal
// in the current state and otherwise does nothing, so a failed world check points at the engine's
// handling of a valid sequence.
struct TopologyDriver
{
	kvWorldId worldId;
	kvWorld* world;
	// Seeding makes a failing run repeatable with the same build. The order in which arguments
	// draw numbers and the distribution's algorithm are left to the implementation, so another
	// toolchain may produce a different sequence from the same seed.
	std::mt19937 rng;
	// Holds ids of existing bodies, disabled ones included. DestroyBody prunes it, because the
	// other methods look up entries without checking them.
	std::vector<kvBodyId> bodies;

	// Returns 0 to count - 1. The count must be at least 1, since an empty range is not valid for
	// the distribution; callers test for emptiness first.
	int32_t Pick(int32_t count)
	{
		return std::uniform_int_distribution<int32_t>(0, count - 1)(rng);
	}

	void LiveBodies()
	{
		std::vector<kvBodyId> live;
		for (kvBodyId id : bodies)
		{
			if (kvBody_IsValid(id))
			{
				live.push_back(id);
			}
		}
		bodies.swap(live);
	}

	void CreateBody()
	{
		// Dynamic is listed twice, so half of the bodies are dynamic and a quarter each static and
		// kinematic.
		kvBodyType types[] = { kvBodyType_static, kvBodyType_kinematic, kvBodyType_dynamic, kvBodyType_dynamic };
		kvBodyType type = types[Pick(4)];
		kvBodyId id = MakeBody(worldId, type, kvVec3{ (float)Pick(20), 0.0f, 0.0f }, Pick(3) != 0, Pick(8) != 0);
		int32_t shapeCount = 1 + Pick(2);
		for (int32_t i = 0; i < shapeCount; ++i)
		{
			AddSphere(id, 0.5f, kvVec3{ 0.0f, (float)i, 0.0f });
		}
		bodies.push_back(id);
	}

	// Returns null for a disabled body, whose proxies Transfer has removed, and for one without
	// shapes. Callers treat null as a skipped operation.
	kvShape* RandomShape()
	{
		if (bodies.empty())
		{
			return nullptr;
		}
		kvBody* body = BodyOf(bodies[Pick((int32_t)bodies.size())]);
		if (body->setIndex == kv_disabledSet || body->shapeCount == 0)
		{
			return nullptr;
		}
		int32_t shapeId = body->headShapeId;
		// Walks the linked list from its head: with three shapes and a skip of 2, it follows two
		// links and ends on the last one. This relies on shapeCount matching the list's length.
		for (int32_t skip = Pick(body->shapeCount); skip > 0; --skip)
		{
			shapeId = world->shapes.data[shapeId].nextShapeId;
		}
		return world->shapes.data + shapeId;
	}

	void ConnectShapes()
	{
		kvShape* a = RandomShape();
		kvShape* b = RandomShape();
		if (a == nullptr || b == nullptr || a->bodyId == b->bodyId)
		{
			return;
		}
		// A pair has at most one contact, so a pair already in the set is skipped.
		if (kvContainsKey(&world->broadPhase.pairSet, kvPairKey(a->id, b->id, 0)))
		{
			return;
		}
		if (!kvShouldBodiesCollide(world, world->bodies.data + a->bodyId, world->bodies.data + b->bodyId))
		{
			return;
		}
		kvCreateContact(world, a, b, 0);
	}

	// Freed slots stay in the array with a contactId of -1. Hitting one gives null even if other
	// contacts exist, which merely wastes a step.
	kvContact* RandomContact()
	{
		if (world->contacts.count == 0)
		{
			return nullptr;
		}
		kvContact* contact = world->contacts.data + Pick(world->contacts.count);
		return contact->contactId != -1 ? contact : nullptr;
	}

	void Touch()
	{
		kvContact* contact = RandomContact();
		if (contact == nullptr)
		{
			return;
		}
		// An awake contact without a color is not touching yet, so it begins; a colored one is
		// touching, so it ends. Contacts in sleeping sets or the disabled set have neither
		// property and are left alone.
		if (contact->setIndex == kv_awakeSet && contact->colorIndex == -1)
		{
			BeginTouch(world, contact);
		}
		else if (contact->colorIndex != -1)
		{
			EndTouch(world, contact);
		}
	}

	void DestroyContact()
	{
		kvContact* contact = RandomContact();
		if (contact != nullptr)
		{
			// The last argument is a coin flip so that both variants of the call get exercised.
			kvDestroyContact(world, contact, Pick(2) == 0);
		}
	}

	void DestroyBody()
	{
		if (!bodies.empty())
		{
			kvDestroyBody(bodies[Pick((int32_t)bodies.size())]);
			LiveBodies();
		}
	}

	void DestroyShape()
	{
		kvShape* shape = RandomShape();
		if (shape != nullptr)
		{
			kvDestroyShape(kvMakeShapeId(world, shape), Pick(2) == 0);
		}
	}

	void Sleep()
	{
		kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
		if (awakeSet->islandIds.count == 0)
		{
			return;
		}
		int32_t islandId = awakeSet->islandIds.data[Pick(awakeSet->islandIds.count)];
		kvIsland* island = world->islands.data + islandId;
		// An island with removals and several bodies would be refused, so it is split instead, and
		// a later step may put the pieces to sleep. One removal with three bodies splits; one
		// removal with a single body goes on to sleep.
		if (island->constraintRemoveCount > 0 && island->bodyIds.count > 1)
		{
			kvSplitIsland(world, islandId);
			return;
		}
		kvTrySleepIsland(world, islandId);
	}

	std::vector<int32_t> SleepingSets()
	{
		std::vector<int32_t> sets;
		for (int32_t i = kv_firstSleepingSet; i < world->solverSets.count; ++i)
		{
			// A live slot stores its own index, while a freed one stores -1.
			if (world->solverSets.data[i].setIndex == i)
			{
				sets.push_back(i);
			}
		}
		return sets;
	}

	void Wake()
	{
		std::vector<int32_t> sets = SleepingSets();
		if (!sets.empty())
		{
			kvWakeSolverSet(world, sets[Pick((int32_t)sets.size())]);
		}
	}

	void Merge()
	{
		std::vector<int32_t> sets = SleepingSets();
		if (sets.size() >= 2)
		{
			int32_t i = Pick((int32_t)sets.size());
			int32_t j = Pick((int32_t)sets.size() - 1);
			// Shifting j past i gives two different sets with equal chance. With three sets and i
			// = 1, a draw of 0 stays 0 and a draw of 1 becomes 2.
			j += j >= i ? 1 : 0;
			kvMergeSolverSets(world, sets[i], sets[j]);
		}
	}

	// Disabling and enabling as the body calls do it, through single-body transfers.
	void Transfer()
	{
		if (bodies.empty())
		{
			return;
		}
		kvBody* body = BodyOf(bodies[Pick((int32_t)bodies.size())]);
		if (body->setIndex != kv_disabledSet)
		{
			// A key packs the joint's index and the body's side of it: key 7 is joint 3, edge 1.
			// Contacts below use the same scheme. The next key is read before the destroy call,
			// which releases the entry that holds it.
			int32_t jointKey = body->headJointKey;
			while (jointKey != -1)
			{
				kvJoint* joint = world->joints.data + (jointKey >> 1);
				jointKey = joint->edges[jointKey & 1].nextKey;
				kvDestroyJointInternal(world, joint, true);
			}
			int32_t key = body->headContactKey;
			while (key != -1)
			{
				kvContact* contact = world->contacts.data + (key >> 1);
				key = contact->edges[key & 1].nextKey;
				kvDestroyContact(world, contact, true);
			}
			if (body->islandId != -1)
			{
				kvIsland* island = world->islands.data + body->islandId;
				int32_t index = body->islandIndex;
				// The last body fills the gap, so its stored index must follow. Removing index 1
				// of four moves the body at 3 into slot 1; a result of -1 means the removed body
				// was last and nothing moved.
				if (kvArrayRemoveSwap(&island->bodyIds, index) != -1)
				{
					world->bodies.data[island->bodyIds.data[index]].islandIndex = index;
				}
				if (island->bodyIds.count == 0)
				{
					kvDestroyIsland(world, island->islandId);
				}
				body->islandId = -1;
				body->islandIndex = -1;
			}
			// The shapes stay on the body and only lose their broad-phase proxies, which the
			// enabling branch creates again.
			for (int32_t shapeId = body->headShapeId; shapeId != -1; shapeId = world->shapes.data[shapeId].nextShapeId)
			{
				kvDestroyShapeProxy(world->shapes.data + shapeId, &world->broadPhase);
			}
			int32_t setIndex = body->setIndex;
			kvSolverSet* source = world->solverSets.data + setIndex;
			kvTransferBody(world, world->solverSets.data + kv_disabledSet, source, body);
			// A sleeping set lasts only while it holds bodies. The lower-numbered fixed sets are
			// kept even when empty.
			if (setIndex >= kv_firstSleepingSet && source->bodySims.count == 0)
			{
				kvDestroySolverSet(world, setIndex);
			}
		}
		else
		{
			// A non-static body always returns awake, even if it was asleep when it was disabled.
			int32_t target = body->type == kvBodyType_static ? kv_staticSet : kv_awakeSet;
			kvTransferBody(world, world->solverSets.data + target, world->solverSets.data + kv_disabledSet, body);
			if (target == kv_awakeSet)
			{
				kvCreateIslandForBody(world, kv_awakeSet, body);
			}
			kvTransform transform = kvGetBodyTransformQuick(world, body);
			for (int32_t shapeId = body->headShapeId; shapeId != -1; shapeId = world->shapes.data[shapeId].nextShapeId)
			{
				kvCreateShapeProxy(world->shapes.data + shapeId, &world->broadPhase, body->type, true, transform);
			}
		}
	}

	void Join()
	{
		if (bodies.size() < 2)
		{
			return;
		}
		kvBodyId a = bodies[Pick((int32_t)bodies.size())];
		kvBodyId b = bodies[Pick((int32_t)bodies.size())];
		kvBody* bodyA = BodyOf(a);
		kvBody* bodyB = BodyOf(b);
		bool placeable = bodyA->setIndex != kv_disabledSet && bodyB->setIndex != kv_disabledSet &&
						 (bodyA->type != kvBodyType_static || bodyB->type != kvBodyType_static);
		// The two draws may pick the same body, which cannot be joined to itself. Disabled bodies
		// and pairs of two statics are left out as well.
		if (a.index1 != b.index1 && placeable)
		{
			AddTestJoint(worldId, a, b, Pick(2) == 0);
		}
	}

	void DestroyJoint()
	{
		if (world->joints.count == 0)
		{
			return;
		}
		kvJoint* joint = world->joints.data + Pick(world->joints.count);
		if (joint->jointId != -1)
		{
			kvDestroyJointInternal(world, joint, Pick(2) == 0);
		}
	}

	void Step()
	{
		// Creating, connecting and touching take two of the fourteen values each, so the world
		// keeps gaining material for the rarer operations. Value 11 falls to the default and is
		// shared between destroying a contact and destroying a shape.
		switch (Pick(14))
		{
			case 12:
				Join();
				break;
			case 13:
				DestroyJoint();
				break;
			case 0:
			case 1:
				CreateBody();
				break;
			case 2:
				DestroyBody();
				break;
			case 3:
			case 4:
				ConnectShapes();
				break;
			case 5:
			case 6:
				Touch();
				break;
			case 7:
				Sleep();
				break;
			case 8:
				Wake();
				break;
			case 9:
				Merge();
				break;
			case 10:
				Transfer();
				break;
			default:
				if (Pick(2) == 0)
				{
					DestroyContact();
				}
				else
				{
					DestroyShape();
				}
				break;
		}
	}
};
} // namespace

TEST_F(SolverSetTest, RandomTopologySequencesStayConsistent)
{
	for (uint32_t seed = 1; seed <= 8; ++seed)
	{
		SCOPED_TRACE("seed " + std::to_string(seed));
		// The generator and body list start afresh for each seed, but the world is shared, so each
		// round has to empty it before the next.
		TopologyDriver driver{ m_worldId, m_world, std::mt19937(seed), {} };
		for (int32_t i = 0; i < 30; ++i)
		{
			driver.CreateBody();
		}
		for (int32_t i = 0; i < 600; ++i)
		{
			driver.Step();
			// Stops at the first broken operation, so the reported index names the step that
			// caused the damage.
			ASSERT_EQ(CheckWorld(m_worldId), 0) << "after operation " << i;
		}
		for (kvBodyId id : driver.bodies)
		{
			kvDestroyBody(id);
		}
		ASSERT_EQ(CheckWorld(m_worldId), 0);
		// Destroying the bodies must take their contacts along, leaving no pair keys behind.
		EXPECT_EQ(m_world->broadPhase.pairSet.count, 0u);
	}
}

TEST_F(SolverSetTest, JointsSleepWakeAndTransferWithTheirSets)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	int32_t jointId = AddTestJoint(m_worldId, a, b, false);
	kvJoint* joint = m_world->joints.data + jointId;
	ASSERT_EQ(joint->setIndex, kv_awakeSet);
	// This is the only constraint in the graph, so it lands in the first color.
	ASSERT_EQ(joint->colorIndex, 0);

	kvTrySleepIsland(m_world, BodyOf(a)->islandId);
	int32_t sleepSet = BodyOf(a)->setIndex;
	EXPECT_EQ(joint->setIndex, sleepSet);
	EXPECT_EQ(joint->colorIndex, -1);
	// Both bodies' bits must be cleared from the color, or it would still count them as occupied.
	EXPECT_EQ(kvCountSetBits(&m_world->constraintGraph.colors[0].bodySet), 0u);
	CheckWorld(m_worldId);

	kvWakeSolverSet(m_world, sleepSet);
	EXPECT_EQ(joint->setIndex, kv_awakeSet);
	EXPECT_EQ(joint->colorIndex, 0);
	CheckWorld(m_worldId);

	// Parking the joint, as a disable does, and bringing it back.
	kvSolverSet* awakeSet = m_world->solverSets.data + kv_awakeSet;
	kvSolverSet* disabledSet = m_world->solverSets.data + kv_disabledSet;
	kvTransferJoint(m_world, awakeSet, awakeSet, joint);
	EXPECT_EQ(joint->colorIndex, 0) << "same set: nothing changes";
	// The island link is separate from the set, so it is dropped before the joint leaves and
	// restored by kvLinkJoint after it returns.
	kvUnlinkJoint(m_world, joint);
	kvTransferJoint(m_world, disabledSet, awakeSet, joint);
	EXPECT_EQ(joint->setIndex, kv_disabledSet);
	EXPECT_EQ(joint->colorIndex, -1);
	// localIndex must point at the joint's new slot in the target set, not its old place in the
	// color.
	EXPECT_EQ(disabledSet->jointSims.data[joint->localIndex].jointId, jointId);
	EXPECT_EQ(m_world->constraintGraph.colors[0].jointSims.count, 0);
	kvTransferJoint(m_world, awakeSet, disabledSet, joint);
	EXPECT_EQ(joint->setIndex, kv_awakeSet);
	EXPECT_EQ(joint->colorIndex, 0);
	EXPECT_EQ(disabledSet->jointSims.count, 0);
	kvLinkJoint(m_world, joint);
	kvUnlinkJoint(m_world, joint);
	kvUnlinkJoint(m_world, joint);
	// The two removals are the unlink before parking and the first one here. Linking in between
	// does not lower the count, and unlinking an unlinked joint adds nothing.
	EXPECT_EQ(m_world->islands.data[BodyOf(a)->islandId].constraintRemoveCount, 2) << "a second unlink changes nothing";
	kvLinkJoint(m_world, joint);
	// The joint is linked again, so the leftover count is cleared by hand and the island no longer
	// claims a pending removal.
	m_world->islands.data[BodyOf(a)->islandId].constraintRemoveCount = 0;
}
