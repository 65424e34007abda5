// Contacts: the shape-pair register table, creation, destruction, events and contact handles.
#include "world_checker.h"

#include <vector>

using namespace kvtest;

// The register table needs no world, so these tests stand on the plain fixture, while the ones
// further down that make bodies derive from KelvoWorldTest for its m_world and m_worldId.
class ContactRegisterTest : public KelvoTest
{
};

// Rows are the type of the first shape and columns that of the second. Each P off the diagonal
// faces an R across it, so a pair yields the same order whichever shape is named first: capsule
// then sphere is P, sphere then capsule is R.
TEST_F(ContactRegisterTest, EachShapeKindPairHasAFixedOrderOrNoContact)
{
	// P: made in this order, R: made with A and B exchanged, -: no contact.
	const char* expected[kvShapeType_count] = {
		"PRRRRPRR", // capsule
		"P--P-PP-", // compound
		"P--P-PP-", // height field
		"PRRPRPPR", // hull
		"P--P-PP-", // mesh
		"RRRRRPRR", // sphere
		"PRRRRPPR", // cylinder
		"P--P-PP-", // plane
	};
	kvInitializeContactRegisters();
	for (int32_t a = 0; a < kvShapeType_count; ++a)
	{
		for (int32_t b = 0; b < kvShapeType_count; ++b)
		{
			kvContactRegister reg = kvGetContactRegister((kvShapeType)a, (kvShapeType)b);
			// exists is tested first because primary means something only for a pair that can make
			// a contact.
			char code = reg.exists ? (reg.primary ? 'P' : 'R') : '-';
			EXPECT_EQ(code, expected[a][b]) << "row " << a << " column " << b;
		}
	}
	// A type one past the last has no row in the table, and the lookup must answer that no contact
	// exists.
	EXPECT_FALSE(kvGetContactRegister(kvShapeType_count, kvShapeType_sphere).exists);
}

class ContactTest : public KelvoWorldTest
{
};

// The sphere is passed first, but the table marks sphere against capsule as R, so the contact must
// come out with the capsule as shape A. The bodies are exchanged along with the shapes.
TEST_F(ContactTest, CapsuleIsShapeAAgainstASphere)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvShapeId sphere = AddSphere(a);
	kvShapeDef def = kvDefaultShapeDef();
	kvCapsule capsule = { kvVec3{ -1.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }, 0.25f };
	kvShapeId capsuleId = kvCreateCapsuleShape(b, &def, &capsule);
	kvContact* contact = Connect(m_worldId, sphere, capsuleId);
	ASSERT_NE(contact, nullptr);
	// Public ids are one-based, leaving index1 of 0 for null, while the contact stores zero-based
	// indices; hence the minus one.
	EXPECT_EQ(contact->shapeIdA, capsuleId.index1 - 1);
	EXPECT_EQ(contact->shapeIdB, sphere.index1 - 1);
	// Edge 0 belongs to the body of shape A, which after the exchange is the static body b.
	EXPECT_EQ(contact->edges[0].bodyId, b.index1 - 1);
	EXPECT_NE(contact->flags & KV_CONTACT_STATIC, 0u);
	EXPECT_NE(contact->flags & KV_CONTACT_RECYCLE, 0u);
	EXPECT_NE(contact->flags & KV_CONTACT_SPECULATIVE, 0u);
	EXPECT_EQ(contact->flags & (KV_CONTACT_EVENTS | KV_CONTACT_PRE_SOLVE | KV_CONTACT_MESH), 0u);
}

TEST_F(ContactTest, CreationAndDestructionRestoreListsPairSetAndSet)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_kinematic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvShapeId shapeA = AddSphere(a);
	kvShapeId shapeB = AddSphere(b);
	// An earlier contact on the same two bodies gives the lists a neighbour, so linking and
	// unlinking at the head can be seen in its prevKey.
	kvContact* older = Connect(m_worldId, shapeA, AddSphere(b));

	kvContact* contact = Connect(m_worldId, shapeA, shapeB);
	ASSERT_NE(contact, nullptr);
	EXPECT_EQ(contact->generation, 1u);
	EXPECT_EQ(contact->setIndex, kv_awakeSet);
	EXPECT_EQ(contact->flags & KV_CONTACT_STATIC, 0u);
	EXPECT_EQ(BodyOf(a)->contactCount, 2);
	// A contact key is the contact id times two plus the edge: contact 1 has key 2 on body A's
	// list and key 3 on body B's.
	EXPECT_EQ(BodyOf(a)->headContactKey, contact->contactId * 2) << "new contacts go to the head";
	EXPECT_EQ(BodyOf(b)->headContactKey, contact->contactId * 2 + 1);
	EXPECT_EQ(older->edges[0].prevKey, contact->contactId * 2);
	EXPECT_TRUE(kvContainsKey(&m_world->broadPhase.pairSet, kvPairKey(shapeA.index1 - 1, shapeB.index1 - 1, 0)));
	// The id is taken while the contact lives, since its record is given up by the destruction
	// below.
	kvContactId id = kvMakeContactId(m_world, contact);

	kvDestroyContact(m_world, contact, true);
	// Destruction has to undo each part of creation: the count, the list head, the neighbour's
	// back link, the pair key and the entry in the awake set. A pair key left behind would make
	// the pair look connected still.
	EXPECT_EQ(BodyOf(a)->contactCount, 1);
	EXPECT_EQ(BodyOf(a)->headContactKey, older->contactId * 2);
	EXPECT_EQ(older->edges[0].prevKey, -1);
	EXPECT_FALSE(kvContainsKey(&m_world->broadPhase.pairSet, kvPairKey(shapeA.index1 - 1, shapeB.index1 - 1, 0)));
	EXPECT_EQ(m_world->solverSets.data[kv_awakeSet].contactIds.count, 1);
	EXPECT_FALSE(kvContact_IsValid(id));

	// The new contact takes the freed slot, so only the generation, now 2, tells it from the old
	// id, which carries 1.
	kvContact* again = Connect(m_worldId, shapeA, shapeB);
	EXPECT_EQ(again->contactId + 1, id.index1);
	EXPECT_EQ(again->generation, 2u);
}

// The trailing false makes the dynamic body start asleep. Against a static body that leaves
// nothing awake to simulate the contact, so it goes to the disabled set rather than the awake one.
TEST_F(ContactTest, ContactsBetweenSleepingBodiesStartParked)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f }, false);
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvContact* contact = Connect(m_worldId, AddSphere(a), AddSphere(ground));
	EXPECT_EQ(contact->setIndex, kv_disabledSet);
}

// One shape pair is connected three times: destroyed before touching, destroyed while asleep
// without a wake, and destroyed while asleep with one.
TEST_F(ContactTest, DestroyingATouchingContactReportsItsEndAndWakesOnRequest)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.enableContactEvents = true;
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f };
	kvShapeId shape = kvCreateSphereShape(a, &def, &sphere);
	kvShapeId groundShape = AddSphere(ground);

	kvContact* quiet = Connect(m_worldId, shape, groundShape);
	kvDestroyContact(m_world, quiet, true);
	EXPECT_EQ(m_world->contactEndEvents[m_world->endEventArrayIndex].count, 0) << "not touching: no event";

	kvContact* contact = Connect(m_worldId, shape, groundShape);
	EXPECT_NE(contact->flags & KV_CONTACT_EVENTS, 0u);
	// The touch has to begin while the body is awake; the island is put to sleep only afterwards,
	// so the contact is destroyed as a touching one in a sleeping set.
	BeginTouch(m_world, contact);
	kvTrySleepIsland(m_world, BodyOf(a)->islandId);
	ASSERT_FALSE(kvBody_IsAwake(a));
	// Read before the destruction, because the end event must carry the generation the contact had
	// while it lived.
	uint32_t generation = contact->generation;
	kvDestroyContact(m_world, contact, false);
	EXPECT_FALSE(kvBody_IsAwake(a)) << "no wake asked";
	// End events are kept in more than one array, and endEventArrayIndex picks the one being
	// written now.
	const kvContactEndTouchEventArray* events = m_world->contactEndEvents + m_world->endEventArrayIndex;
	ASSERT_EQ(events->count, 1);
	EXPECT_EQ(events->data[0].contactId.generation, generation);
	EXPECT_TRUE(KV_ID_EQUALS(events->data[0].shapeIdA, shape));
	EXPECT_TRUE(KV_ID_EQUALS(events->data[0].shapeIdB, groundShape));

	// Body a still sleeps after the quiet destruction, so this contact starts parked and the set
	// must be woken before a touch can begin.
	kvContact* third = Connect(m_worldId, shape, groundShape);
	ASSERT_EQ(third->setIndex, kv_disabledSet);
	kvWakeSolverSet(m_world, BodyOf(a)->setIndex);
	BeginTouch(m_world, third);
	kvTrySleepIsland(m_world, BodyOf(a)->islandId);
	kvDestroyContact(m_world, third, true);
	EXPECT_TRUE(kvBody_IsAwake(a));
}

// The larger resistance, 0.2 from the capsule, times the larger radius, 0.5 from the sphere, gives
// 0.1. Either shape's own product would be 0.05.
TEST_F(ContactTest, RollingResistanceTakesTheLargerValueAndRadius)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.material.rollingResistance = 0.1f;
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f };
	kvShapeId sphereId = kvCreateSphereShape(a, &def, &sphere);
	def.material.rollingResistance = 0.2f;
	kvCapsule capsule = { kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, 0.25f };
	kvShapeId capsuleId = kvCreateCapsuleShape(b, &def, &capsule);
	kvContact* contact = Connect(m_worldId, sphereId, capsuleId);
	EXPECT_FLOAT_EQ(contact->rollingResistance, 0.1f);
}

// A good id returns the contact's data, and an id wrong in any one part returns zeroed data
// instead of failing.
TEST_F(ContactTest, GetDataChecksEveryPartOfTheId)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvShapeId shape = AddSphere(a);
	kvShapeId groundShape = AddSphere(ground);
	kvContact* contact = Connect(m_worldId, shape, groundShape);
	kvContactId id = kvMakeContactId(m_world, contact);

	kvContactData data = kvContact_GetData(id);
	EXPECT_EQ(data.contactId.index1, id.index1);
	EXPECT_TRUE(KV_ID_EQUALS(data.shapeIdA, shape));
	EXPECT_TRUE(KV_ID_EQUALS(data.shapeIdB, groundShape));
	EXPECT_EQ(data.manifolds, nullptr) << "no manifold yet";
	EXPECT_EQ(data.manifoldCount, 0);

	struct Case
	{
		const char* name;
		kvContactId id;
	};
	// Apart from null, each id spoils one field of the good one. As index1 is one-based, the
	// contact count itself is still a valid value and count + 1 is the first past the array.
	const Case cases[] = {
		{ "null", kv_nullContactId },
		{ "index past the array", kvContactId{ m_world->contacts.count + 1, id.world0, 0, id.generation } },
		{ "negative index", kvContactId{ -4, id.world0, 0, id.generation } },
		{ "another generation", kvContactId{ id.index1, id.world0, 0, id.generation + 1 } },
		{ "an empty world slot", kvContactId{ id.index1, (uint16_t)(id.world0 + 1), 0, id.generation } },
		{ "a slot past the table", kvContactId{ id.index1, KV_MAX_WORLDS + 5, 0, id.generation } },
	};
	for (const Case& c : cases)
	{
		kvContactData bad = kvContact_GetData(c.id);
		EXPECT_EQ(bad.contactId.index1, 0) << c.name;
		EXPECT_EQ(bad.manifolds, nullptr) << c.name;
		EXPECT_TRUE(KV_IS_NULL(bad.shapeIdA)) << c.name;
	}

	// The id that worked above must stop working once its contact is gone.
	kvDestroyContact(m_world, contact, false);
	EXPECT_EQ(kvContact_GetData(id).contactId.index1, 0) << "freed";
}

TEST_F(ContactTest, ManifoldArraysComeBackToTheirPool)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvContact* contact = Connect(m_worldId, AddSphere(a), AddSphere(ground));
	// The manifolds are attached by hand. Pointer and count go together, since the count decides
	// which pool the array returns to.
	contact->manifolds = kvAllocateManifolds(m_world, 3);
	contact->manifoldCount = 3;
	// Pools are indexed by manifold count minus one, so three manifolds come from entry 2; the
	// table must reach that far before it is read.
	ASSERT_GE(m_world->blockAllocators.count, 3);
	EXPECT_EQ(m_world->blockAllocators.data[2].liveCount, 1);
	kvContactData data = kvContact_GetData(kvMakeContactId(m_world, contact));
	// The data lends the contact's own array rather than a copy.
	EXPECT_EQ(data.manifolds, contact->manifolds);
	EXPECT_EQ(data.manifoldCount, 3);
	kvDestroyContact(m_world, contact, false);
	EXPECT_EQ(m_world->blockAllocators.data[2].liveCount, 0);
}
