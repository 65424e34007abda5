// Constraint graph: the colouring rules, the overflow colour and removal.
#include "world_checker.h"

#include <string>
#include <vector>

using namespace kvtest;

// No test here steps the world. Contacts are made and ended by direct calls, so colours depend on
// body kinds and call order.
class ConstraintGraphTest : public KelvoWorldTest
{
protected:
	// Each call makes a new body with one sphere. Tests that need several contacts between the
	// same two bodies call MakeBody and AddSphere themselves.
	kvShapeId Shape(kvBodyType type, bool awake = true)
	{
		kvBodyId bodyId = MakeBody(m_worldId, type, kvVec3{ 0.0f, 0.0f, 0.0f }, awake);
		return AddSphere(bodyId);
	}

	kvContact* Touch(kvShapeId a, kvShapeId b)
	{
		kvContact* contact = Connect(m_worldId, a, b);
		// EXPECT rather than ASSERT, because a fatal assertion needs a void function and this one
		// returns the contact.
		EXPECT_NE(contact, nullptr);
		if (contact != nullptr)
		{
			BeginTouch(m_world, contact);
		}
		return contact;
	}
};

TEST_F(ConstraintGraphTest, ColoursFollowTheBodyKindsAndFillInOrder)
{
	struct Case
	{
		const char* name;
		// Body kinds of the two shapes, and how many contacts the same two bodies get.
		kvBodyType typeA;
		kvBodyType typeB;
		int32_t contactCount;
		std::vector<int32_t> expectedColors;
	};
	// Two dynamic bodies take colours from 0 upwards and stop at 19, so the 21st contact on the
	// pair is the first to overflow.
	std::vector<int32_t> dynamicPairColors;
	for (int32_t i = 0; i < 20; ++i)
	{
		dynamicPairColors.push_back(i);
	}
	dynamicPairColors.push_back(KV_OVERFLOW_INDEX);
	// With one dynamic body the search runs downwards from 22 and stops at 1. That gives 22
	// colours, and the 23rd contact overflows.
	std::vector<int32_t> staticColors;
	for (int32_t i = 22; i >= 1; --i)
	{
		staticColors.push_back(i);
	}
	staticColors.push_back(KV_OVERFLOW_INDEX);

	// Only dynamic bodies claim a place in a colour. A static or kinematic partner adds no
	// conflict, and a pair without any dynamic body goes straight to overflow.
	const Case cases[] = {
		{ "dynamic on static", kvBodyType_dynamic, kvBodyType_static, 3, { 22, 21, 20 } },
		{ "dynamic on kinematic", kvBodyType_dynamic, kvBodyType_kinematic, 2, { 22, 21 } },
		{ "one dynamic body fills 22 down to 1, then overflows", kvBodyType_dynamic, kvBodyType_static, 23,
		  staticColors },
		{ "two dynamic bodies fill 0 to 19, then overflow", kvBodyType_dynamic, kvBodyType_dynamic, 21,
		  dynamicPairColors },
		{ "kinematic on static", kvBodyType_kinematic, kvBodyType_static, 2,
		  { KV_OVERFLOW_INDEX, KV_OVERFLOW_INDEX } },
		{ "two kinematic bodies", kvBodyType_kinematic, kvBodyType_kinematic, 1, { KV_OVERFLOW_INDEX } },
	};

	for (const Case& c : cases)
	{
		kvBodyId a = MakeBody(m_worldId, c.typeA, kvVec3{ 0.0f, 0.0f, 0.0f });
		kvBodyId b = MakeBody(m_worldId, c.typeB, kvVec3{ 0.0f, 0.0f, 0.0f });
		kvShapeId shapeB = AddSphere(b);
		std::vector<int32_t> contacts;
		for (int32_t i = 0; i < c.contactCount; ++i)
		{
			// A new sphere on the first body makes a new shape pair while the body pair stays the
			// same, so every contact conflicts with the earlier ones and needs the next colour.
			contacts.push_back(Touch(AddSphere(a), shapeB)->contactId);
		}
		for (int32_t i = 0; i < c.contactCount; ++i)
		{
			// Records move as the contact array grows: look them up by id.
			kvContact* contact = m_world->contacts.data + contacts[i];
			EXPECT_EQ(contact->colorIndex, c.expectedColors[i]) << c.name << ", contact " << i;
			const kvGraphColor* color = m_world->constraintGraph.colors + contact->colorIndex;
			// These contacts lack the mesh flag, so in a regular colour they are listed by id,
			// while overflow keeps them in the manifold list. localIndex is a position in
			// whichever list applies.
			bool inManifoldList = contact->colorIndex == KV_OVERFLOW_INDEX;
			const int32_t listCount = inManifoldList ? color->manifoldContacts.count : color->contactIds.count;
			EXPECT_LT(contact->localIndex, listCount) << c.name << ", contact " << i;
			if (inManifoldList)
			{
				EXPECT_EQ(color->manifoldContacts.data[contact->localIndex].contactId, contact->contactId) << c.name;
			}
		}
		EXPECT_EQ(CheckWorld(m_worldId), 0) << c.name;
		// Destroying both bodies must also free their colours, otherwise the next case would not
		// start at 22 or 0. The second world check covers the state after that cleanup.
		kvDestroyBody(a);
		kvDestroyBody(b);
		EXPECT_EQ(CheckWorld(m_worldId), 0) << c.name;
	}
}

// The shared static ground sets no bit, so 22 different dynamic bodies all fit in one colour.
// Their local indices run from 0 to 21 in the order of touching.
TEST_F(ConstraintGraphTest, ManyBodiesOnOneGroundShareColour22)
{
	kvShapeId ground = Shape(kvBodyType_static);
	std::vector<int32_t> contacts;
	for (int32_t i = 0; i < 22; ++i)
	{
		contacts.push_back(Touch(Shape(kvBodyType_dynamic), ground)->contactId);
	}
	for (int32_t i = 0; i < 22; ++i)
	{
		const kvContact* contact = m_world->contacts.data + contacts[i];
		EXPECT_EQ(contact->colorIndex, 22) << "contact " << i;
		EXPECT_EQ(contact->localIndex, i);
	}
}

TEST_F(ConstraintGraphTest, SimIndicesNameAwakeBodiesAndMinusOneForStatic)
{
	kvShapeId ground = Shape(kvBodyType_static);
	kvShapeId kinematic = Shape(kvBodyType_kinematic);
	kvShapeId dynamic = Shape(kvBodyType_dynamic);
	kvContact* kinematicGround = Touch(kinematic, ground);
	kvContact* dynamicKinematic = Touch(dynamic, kinematic);
	int32_t kinematicIndex = BodyOf(kvShape_GetBody(kinematic))->localIndex;
	int32_t dynamicIndex = BodyOf(kvShape_GetBody(dynamic))->localIndex;
	EXPECT_EQ(kinematicGround->colorIndex, KV_OVERFLOW_INDEX);
	// A kinematic body has a sim index even though it takes no part in colouring; only the static
	// side gets -1.
	EXPECT_EQ(kinematicGround->bodySimIndexA, kinematicIndex);
	EXPECT_EQ(kinematicGround->bodySimIndexB, -1);
	EXPECT_EQ(dynamicKinematic->bodySimIndexA, dynamicIndex);
	EXPECT_EQ(dynamicKinematic->bodySimIndexB, kinematicIndex);
	EXPECT_EQ(kvCountSetBits(&m_world->constraintGraph.colors[22].bodySet), 1u) << "only the dynamic body has a bit";
}

TEST_F(ConstraintGraphTest, MeshContactsUseTheManifoldListOfARegularColour)
{
	kvShapeId a = Shape(kvBodyType_dynamic);
	kvShapeId b = Shape(kvBodyType_dynamic);
	kvContact* contact = Connect(m_worldId, a, b);
	// The flag has to be set before BeginTouch, which chooses the list while adding the contact.
	// That is why this test calls Connect directly instead of Touch.
	contact->flags |= KV_CONTACT_MESH;
	BeginTouch(m_world, contact);
	const kvGraphColor* color = m_world->constraintGraph.colors + contact->colorIndex;
	EXPECT_EQ(contact->colorIndex, 0);
	EXPECT_EQ(color->contactIds.count, 0);
	ASSERT_EQ(color->manifoldContacts.count, 1);
	EXPECT_TRUE(kvGetBit(&color->bodySet, (uint32_t)contact->edges[0].bodyId));
	EXPECT_TRUE(kvGetBit(&color->bodySet, (uint32_t)contact->edges[1].bodyId));
	EndTouch(m_world, contact);
	// Both bodies were dynamic and each had set a bit, so ending the touch must clear two bits,
	// not one.
	EXPECT_EQ(kvCountSetBits(&m_world->constraintGraph.colors[0].bodySet), 0u);
}

TEST_F(ConstraintGraphTest, RemovingTheMiddleContactMovesTheLastIntoItsPlace)
{
	kvShapeId ground = Shape(kvBodyType_static);
	kvContact* first = Touch(Shape(kvBodyType_dynamic), ground);
	kvContact* middle = Touch(Shape(kvBodyType_dynamic), ground);
	kvContact* last = Touch(Shape(kvBodyType_dynamic), ground);
	// Three separate dynamic bodies on static ground share colour 22 at positions 0, 1 and 2,
	// which sets up a removal from the middle.
	ASSERT_EQ(last->localIndex, 2);
	EndTouch(m_world, middle);
	EXPECT_EQ(first->localIndex, 0);
	// Removal fills the gap with the last entry, so the moved contact's own localIndex must change
	// from 2 to 1 along with the list.
	EXPECT_EQ(last->localIndex, 1);
	EXPECT_EQ(m_world->constraintGraph.colors[22].contactIds.data[1], last->contactId);
	EXPECT_FALSE(kvGetBit(&m_world->constraintGraph.colors[22].bodySet, (uint32_t)middle->edges[0].bodyId));
}

TEST_F(ConstraintGraphTest, BodyIdsPastTheFirstBlockGrowTheColourSets)
{
	kvShapeId ground = Shape(kvBodyType_static);
	// The fillers only use up body ids. With the ground they make 71 bodies, enough to push the
	// next id past the 64 bits of the first block.
	for (int32_t i = 0; i < 70; ++i)
	{
		Shape(kvBodyType_static);
	}
	kvShapeId late = Shape(kvBodyType_dynamic);
	uint32_t bodyId = (uint32_t)BodyOf(kvShape_GetBody(late))->id;
	ASSERT_GE(bodyId, 64u);
	const kvBitSet* set = &m_world->constraintGraph.colors[22].bodySet;
	EXPECT_EQ(set->blockCount, 1u) << "the world makes one block per colour";
	// Reading a bit beyond the allocated blocks gives false and does not grow the set.
	EXPECT_FALSE(kvGetBit(set, bodyId));
	Touch(late, ground);
	// The set grows just far enough to hold the bit: body id 71, for example, gives 71 / 64 + 1 =
	// 2 blocks.
	EXPECT_EQ(set->blockCount, bodyId / 64 + 1);
	EXPECT_TRUE(kvGetBit(set, bodyId));
}

TEST_F(ConstraintGraphTest, EachColourHasAFixedDebugRgb)
{
	// Entries are in colour index order, so a changed or reordered colour in the engine needs the
	// same change here.
	const uint32_t expected[KV_GRAPH_COLOR_COUNT] = {
		0xff0000, 0xffa500, 0xffff00, 0x32cd32, 0x00ff7f, 0x00ffff, 0x1e90ff, 0x8a2be2,
		0xff00ff, 0xff1493, 0xdc143c, 0xff7f50, 0xffd700, 0xadff2f, 0x3cb371, 0x40e0d0,
		0x00bfff, 0x6495ed, 0x7b68ee, 0xba55d3, 0xff69b4, 0xff6347, 0xf0e68c, 0xc0c0c0,
	};
	for (int32_t i = 0; i < KV_GRAPH_COLOR_COUNT; ++i)
	{
		EXPECT_EQ(kvGetGraphColor(i), expected[i]) << "colour " << i;
	}
}

// Joints and contacts mark the same body bits. Taking turns on one dynamic pair, round i gives the
// joint colour 2i and the contact 2i + 1, so ten rounds use up 0 to 19.
TEST_F(ConstraintGraphTest, JointsAndContactsOnOnePairNeverShareAColour)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvShapeId shapeB = AddSphere(b);
	std::vector<int32_t> colors;
	for (int32_t i = 0; i < 10; ++i)
	{
		int32_t jointId = AddTestJoint(m_worldId, a, b, true);
		colors.push_back(m_world->joints.data[jointId].colorIndex);
		colors.push_back(Touch(AddSphere(a), shapeB)->colorIndex);
	}
	for (size_t i = 0; i < colors.size(); ++i)
	{
		EXPECT_EQ(colors[i], (int32_t)i) << "constraint " << i;
	}
	// The 21st constraint finds no free colour, which shows that joints overflow at the same limit
	// as contacts.
	int32_t overflowJoint = AddTestJoint(m_worldId, a, b, true);
	EXPECT_EQ(m_world->joints.data[overflowJoint].colorIndex, KV_OVERFLOW_INDEX);
}
