// Body type changes, disabling and enabling, sleep and wake, motion locks and behaviour flags: every
// transition leaves each body in its row of the placement table, joints where their bodies put them,
// a world the checker accepts, and a world that steps on as physics says.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{
// Drives the body calls through public ids, then reads the engine's own tables through m_world to
// see where each body, shape and joint ended up. Most tests run a table of cases: make the call,
// compare the placement with ExpectPlaced or ExpectJointsPlaced, run the checker with
// ExpectConsistent, step, and check again. Log text flows from the hook set in SetUp through
// CaptureLine into g_lines. A test that provokes a refusal has to read that line and clear the
// list, because TearDown fails on whatever is left.
std::vector<std::string> g_lines;

void CaptureLine(const char* message)
{
	g_lines.push_back(message);
}

// Indexes the table by the enum value, so it takes just the three real types; the out-of-range
// value built in the refusal test must not be passed here.
const char* TypeName(kvBodyType type)
{
	static const char* names[] = { "static", "kinematic", "dynamic" };
	return names[type];
}

// Sixty steps make one simulated second, so Step(30) covers half a second and Step(10) a sixth.
const float kDt = 1.0f / 60.0f;
} // namespace

class BodyTypeTest : public KelvoWorldTest
{
protected:
	// The hook goes in after the base setup and after the list is emptied, so a test starts with
	// no lines from world creation or from an earlier test.
	void SetUp() override
	{
		KelvoWorldTest::SetUp();
		m_box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
		g_lines.clear();
		kvSetLogFcn(CaptureLine);
	}

	// The hook is taken out before the base teardown, so the check covers just what the test body
	// logged.
	void TearDown() override
	{
		kvSetLogFcn(nullptr);
		EXPECT_TRUE(g_lines.empty()) << "unexpected log line: " << (g_lines.empty() ? "" : g_lines[0]);
		KelvoWorldTest::TearDown();
	}

	// The hull has half extents of 0.5, a unit cube, so a body at y = 0.5 rests on Ground and one
	// at y = 1.5 sits exactly on top of it.
	kvBodyId Box(kvBodyType type, kvVec3 position, bool awake = true)
	{
		kvBodyId body = MakeBody(m_worldId, type, position, awake);
		kvShapeDef def = kvDefaultShapeDef();
		kvCreateHullShape(body, &def, &m_box.base);
		return body;
	}

	// The centre at y = -0.5 plus the half height of 0.5 puts the top face at y = 0, which the
	// resting heights in the tests rely on.
	kvBodyId Ground()
	{
		kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
		kvBoxHull slab = kvMakeBoxHull(20.0f, 0.5f, 20.0f);
		kvShapeDef def = kvDefaultShapeDef();
		kvCreateHullShape(ground, &def, &slab.base);
		return ground;
	}

	void Step(int32_t count = 1)
	{
		for (int32_t i = 0; i < count; ++i)
		{
			kvWorld_Step(m_worldId, kDt, 4);
		}
	}

	// The body's row of the placement table, its flags copied into sim and state, and its proxies.
	void ExpectPlaced(kvBodyId bodyId, const std::string& what)
	{
		const kvBody* body = BodyOf(bodyId);
		bool dynamicFlag = (body->flags & kvBodyFlag_isDynamic) != 0;
		EXPECT_EQ(dynamicFlag, body->type == kvBodyType_dynamic) << what << ": isDynamic follows the type";
		// Per-step bits are masked out of the body's flags but not out of the copies, so a sim or
		// state that still carries such a bit between steps fails the comparison.
		uint32_t flags = body->flags & ~(uint32_t)kvBodyFlag_perStep;
		EXPECT_EQ(kvGetBodySim(m_world, body)->flags, flags) << what << ": sim flags";
		const kvBodyState* state = kvGetBodyState(m_world, body);
		if (state != nullptr)
		{
			EXPECT_EQ(state->flags, flags) << what << ": state flags";
		}

		bool disabled = body->setIndex == kv_disabledSet;
		// Disabled is tested before the type because a disabled body keeps its type: a disabled
		// static body belongs in the disabled set, not the static one.
		if (disabled)
		{
			EXPECT_EQ(body->islandId, -1) << what;
		}
		else if (body->type == kvBodyType_static)
		{
			EXPECT_EQ(body->setIndex, kv_staticSet) << what;
			EXPECT_EQ(body->islandId, -1) << what;
		}
		else
		{
			EXPECT_TRUE(body->setIndex == kv_awakeSet || body->setIndex >= kv_firstSleepingSet) << what;
			// The next line indexes the island array with this id, so -1 has to stop here. An
			// ASSERT leaves this helper only; the calling test carries on.
			ASSERT_NE(body->islandId, -1) << what;
			EXPECT_EQ(m_world->islands.data[body->islandId].setIndex, body->setIndex) << what;
			EXPECT_EQ(state != nullptr, body->setIndex == kv_awakeSet) << what;
		}
		// The shapes form a linked list through nextShapeId that ends at -1; a body without shapes
		// skips the loop.
		for (int32_t shapeId = body->headShapeId; shapeId != -1;)
		{
			const kvShape* shape = m_world->shapes.data + shapeId;
			if (disabled)
			{
				EXPECT_EQ(shape->proxyKey, -1) << what << ": a disabled body has no proxies";
			}
			else
			{
				// The proxy type is decoded from the key below, which means something only for a
				// real key, so -1 ends the helper first.
				ASSERT_NE(shape->proxyKey, -1) << what;
				EXPECT_EQ(KV_PROXY_TYPE(shape->proxyKey), body->type) << what << ": proxy in the tree of the type";
			}
			shapeId = shape->nextShapeId;
		}
	}

	// Every joint where creation would put it between its bodies as they are now.
	void ExpectJointsPlaced(const std::string& what)
	{
		for (int32_t i = 0; i < m_world->joints.count; ++i)
		{
			const kvJoint* joint = m_world->joints.data + i;
			// Destroyed joints leave free slots in the array, marked by a jointId of -1, and their
			// edges must not be followed.
			if (joint->jointId == -1)
			{
				continue;
			}
			const kvBody* bodyA = m_world->bodies.data + joint->edges[0].bodyId;
			const kvBody* bodyB = m_world->bodies.data + joint->edges[1].bodyId;
			std::string where = what + ", joint " + std::to_string(i);
			// One disabled end is enough to disable the joint, whatever the other end is, so this
			// case comes before the types are looked at.
			if (bodyA->setIndex == kv_disabledSet || bodyB->setIndex == kv_disabledSet)
			{
				EXPECT_EQ(joint->setIndex, kv_disabledSet) << where;
				EXPECT_EQ(joint->islandId, -1) << where;
			}
			else if (bodyA->type == kvBodyType_dynamic || bodyB->type == kvBodyType_dynamic)
			{
				// A static body neither sleeps nor wakes, so the other end decides. With a static
				// anchor and a sleeping box, the joint is expected in the box's sleeping set. With
				// no static end, body A's set is used, as linked bodies have to share one set.
				int32_t expected = bodyA->setIndex == kv_staticSet ? bodyB->setIndex : bodyA->setIndex;
				EXPECT_EQ(joint->setIndex, expected) << where;
				EXPECT_EQ(joint->colorIndex != -1, joint->setIndex == kv_awakeSet) << where << ": in the graph when awake";
				EXPECT_NE(joint->islandId, -1) << where << ": linked";
			}
			else
			{
				EXPECT_EQ(joint->setIndex, kv_staticSet) << where << ": no dynamic body";
				EXPECT_EQ(joint->islandId, -1) << where;
			}
		}
	}

	void ExpectConsistent(const std::string& what)
	{
		EXPECT_EQ(CheckWorld(m_worldId), 0) << what;
		EXPECT_FALSE(m_world->locked) << what << ": the lock flag is cleared";
	}

	int32_t LiveSetCount()
	{
		return LiveIdCount(&m_world->solverSetIdPool);
	}

	// The count stops at the 16 entries of the buffer, which is enough because callers ask only
	// whether it is above zero.
	int32_t TouchingContactCount(kvBodyId bodyId)
	{
		kvContactData data[16];
		return kvBody_GetContactData(bodyId, data, 16);
	}

	// Gives up after ten simulated seconds by default and then returns false, so callers assert on
	// the result. A body already asleep returns true without a step.
	bool StepUntilAsleep(kvBodyId bodyId, int32_t maxSteps = 600)
	{
		for (int32_t i = 0; i < maxSteps && kvBody_IsAwake(bodyId); ++i)
		{
			Step();
		}
		return kvBody_IsAwake(bodyId) == false;
	}

	kvBoxHull m_box;
};

// Types

TEST_F(BodyTypeTest, EveryTypeChangeInsideATouchingStackRebuildsContactsAndKeepsTheStackStanding)
{
	// Pairing the list with itself and skipping equal types gives six transitions, each run in a
	// world of its own.
	const kvBodyType types[] = { kvBodyType_static, kvBodyType_kinematic, kvBodyType_dynamic };
	for (kvBodyType from : types)
	{
		for (kvBodyType to : types)
		{
			if (from == to)
			{
				continue;
			}
			std::string name = std::string(TypeName(from)) + " to " + TypeName(to);
			Ground();
			kvBodyId middle = Box(from, kvVec3{ 0.0f, 0.5f, 0.0f });
			kvBodyId top = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 1.5f, 0.0f });
			Step(10);
			// Without a real contact before the change, the check that the contacts are dropped
			// would pass for nothing.
			ASSERT_GT(TouchingContactCount(top), 0) << name;
			int32_t islandsBefore = LiveIdCount(&m_world->islandIdPool);

			kvBody_SetType(middle, to);
			EXPECT_EQ(kvBody_GetType(middle), to) << name;
			EXPECT_EQ(BodyOf(middle)->contactCount, 0) << name << ": every contact of the body is dropped";
			EXPECT_TRUE(kvBody_IsAwake(top)) << name;
			ExpectPlaced(middle, name);
			ExpectPlaced(top, name);
			ExpectConsistent(name);
			// A static body has no island. Once retyped it needs one, and as its contacts were
			// just dropped it is not yet merged with the top box, so the count rises by exactly
			// one.
			if (from == kvBodyType_static)
			{
				EXPECT_EQ(LiveIdCount(&m_world->islandIdPool), islandsBefore + 1) << name << ": a new island";
			}
			bool hasMass = to == kvBodyType_dynamic;
			EXPECT_EQ(kvBody_GetMass(middle) > 0.0f, hasMass) << name;

			// The change dropped the pair, so these steps must find it again before the top box
			// can sink; the height limits below would show a late or missing contact.
			Step(60);
			ExpectConsistent(name + ", stepped");
			EXPECT_GT(TouchingContactCount(top), 0) << name << ": the next steps find the pair again";
			// Whatever the middle box now is, the stack still stands: nothing sinks or flies away.
			EXPECT_NEAR(kvBody_GetPosition(middle).y, 0.5f, 0.05f) << name;
			EXPECT_NEAR(kvBody_GetPosition(top).y, 1.5f, 0.08f) << name;

			// A new world keeps the bodies and island counts of one case out of the next. m_world
			// must be fetched again along with the id, since the helpers read through that
			// pointer.
			kvDestroyWorld(m_worldId);
			kvWorldDef def = kvDefaultWorldDef();
			m_worldId = kvCreateWorld(&def);
			m_world = kvGetWorldFromId(m_worldId);
		}
	}
}

TEST_F(BodyTypeTest, TypeChangesRefuseBadTypesAndCompoundsAndChangeNothingForTheSameType)
{
	kvBodyId body = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 2.0f, 0.0f });
	// This is a copy, not a pointer, so the later memcmp compares the old bytes with the body as
	// it is after the call.
	const kvBody before = *BodyOf(body);
	kvBody_SetType(body, kvBodyType_dynamic);
	EXPECT_EQ(memcmp(&before, BodyOf(body), sizeof(kvBody)), 0) << "the current type changes nothing";

	kvBodyType bad;
	int32_t seven = 7;
	// Copies the raw bytes of 7 into the enum, a value past the three types, so that the range
	// check in kvBody_SetType is reached.
	memcpy(&bad, &seven, sizeof(bad));
	kvBody_SetType(body, bad);
	ASSERT_EQ(g_lines.size(), 1u);
	EXPECT_NE(g_lines[0].find("kvBody_SetType: type is not a body type"), std::string::npos);
	g_lines.clear();

	kvMesh* mesh = kvCreateBoxMesh(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	kvCompoundMeshDef meshDef = {};
	meshDef.mesh = mesh;
	meshDef.transform = kvTransform_identity;
	meshDef.scale = kvVec3{ 1.0f, 1.0f, 1.0f };
	kvCompoundDef compoundDef = {};
	compoundDef.meshes = &meshDef;
	compoundDef.meshCount = 1;
	kvCompound* compound = kvCreateCompound(&compoundDef);
	kvBodyId holder = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 5.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	ASSERT_TRUE(kvShape_IsValid(kvCreateBakedCompoundShape(holder, &def, compound)));
	// Static is left out because it is the holder's current type, and setting that changes nothing
	// and logs nothing.
	for (kvBodyType type : { kvBodyType_kinematic, kvBodyType_dynamic })
	{
		kvBody_SetType(holder, type);
		ASSERT_EQ(g_lines.size(), 1u) << TypeName(type);
		EXPECT_NE(g_lines[0].find("compound or height-field shape must stay static"), std::string::npos);
		g_lines.clear();
		EXPECT_EQ(kvBody_GetType(holder), kvBodyType_static) << TypeName(type);
		ExpectPlaced(holder, TypeName(type));
		ExpectConsistent(TypeName(type));
	}
	Step(5);
	ExpectConsistent("stepped after the refusals");

	// Taken down in reverse order of creation: the body with its shape, then the compound, then
	// the mesh, so nothing is freed while something built from it still exists.
	kvDestroyBody(holder);
	kvDestroyCompound(compound);
	kvDestroyMesh(mesh);
}

// Sleeping islands

TEST_F(BodyTypeTest, EachCallOnABodyOfASleepingStackLeavesItPlacedAndWakesTheSetWhenItShould)
{
	// The call acts on the lower box. partnerAwake is what the upper box must report right
	// afterwards, and subjectAwake what the lower one must report.
	struct Case
	{
		const char* name;
		std::function<void(kvBodyId)> call;
		bool partnerAwake;
		bool subjectAwake;
	};
	// A subject made static or disabled reports not awake even though its set was woken, so the
	// two flags differ in those rows. Switching sleep on again, setting asleep, flags and motion
	// locks must leave the whole set sleeping. The lock row holds x and z and leaves y free.
	const Case cases[] = {
		{ "made static", [](kvBodyId b) { kvBody_SetType(b, kvBodyType_static); }, true, false },
		{ "made kinematic", [](kvBodyId b) { kvBody_SetType(b, kvBodyType_kinematic); }, true, true },
		{ "disabled", [](kvBodyId b) { kvBody_Disable(b); }, true, false },
		{ "woken", [](kvBodyId b) { kvBody_SetAwake(b, true); }, true, true },
		{ "sleep switched off", [](kvBodyId b) { kvBody_EnableSleep(b, false); }, true, true },
		{ "sleep switched on again", [](kvBodyId b) { kvBody_EnableSleep(b, true); }, false, false },
		{ "set asleep", [](kvBodyId b) { kvBody_SetAwake(b, false); }, false, false },
		{ "given a flag", [](kvBodyId b) { kvBody_SetBullet(b, true); }, false, false },
		{ "given motion locks", [](kvBodyId b) { kvBody_SetMotionLocks(b, kvMotionLocks{ true, false, true, false, false, false }); },
		  false, false },
	};
	for (const Case& c : cases)
	{
		Ground();
		kvBodyId lower = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f });
		kvBodyId upper = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 1.5f, 0.0f });
		ASSERT_TRUE(StepUntilAsleep(upper)) << c.name;
		ASSERT_FALSE(kvBody_IsAwake(lower)) << c.name;
		// Both boxes must share one sleeping set; otherwise the upper box could not show whether a
		// call on the lower one woke that set.
		ASSERT_EQ(BodyOf(lower)->setIndex, BodyOf(upper)->setIndex) << c.name;

		c.call(lower);
		EXPECT_EQ(kvBody_IsAwake(upper), c.partnerAwake) << c.name;
		EXPECT_EQ(kvBody_IsAwake(lower), c.subjectAwake) << c.name;
		ExpectPlaced(lower, c.name);
		ExpectPlaced(upper, c.name);
		ExpectConsistent(c.name);

		Step(60);
		ExpectConsistent(std::string(c.name) + ", stepped");
		// A disabled lower box leaves the upper one to fall onto the ground.
		float upperY = std::string(c.name) == "disabled" ? 0.5f : 1.5f;
		EXPECT_NEAR(kvBody_GetPosition(upper).y, upperY, 0.08f) << c.name;

		kvDestroyWorld(m_worldId);
		kvWorldDef def = kvDefaultWorldDef();
		m_worldId = kvCreateWorld(&def);
		m_world = kvGetWorldFromId(m_worldId);
	}
}

TEST_F(BodyTypeTest, DisablingTheLastBodyOfASleepingSetReleasesTheSet)
{
	// Created asleep and alone, the body is the sole member of its sleeping set, so taking it out
	// must free the set's id.
	kvBodyId sleeper = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 5.0f, 0.0f }, false);
	ASSERT_GE(BodyOf(sleeper)->setIndex, kv_firstSleepingSet);
	int32_t sets = LiveSetCount();

	kvBody_Disable(sleeper);
	EXPECT_EQ(LiveSetCount(), sets - 1) << "no empty sleeping set is left behind";
	EXPECT_FALSE(kvBody_IsEnabled(sleeper));
	ExpectPlaced(sleeper, "disabled");
	ExpectConsistent("disabled");

	kvBody_Enable(sleeper);
	EXPECT_TRUE(kvBody_IsEnabled(sleeper));
	EXPECT_TRUE(kvBody_IsAwake(sleeper)) << "an enabled body starts awake";
	ExpectPlaced(sleeper, "enabled");
	ExpectConsistent("enabled");
	// The bound asks for a drop of more than 0.5 in half a second, which a body placed in the
	// awake set but not integrated would miss.
	Step(30);
	EXPECT_LT(kvBody_GetPosition(sleeper).y, 4.5f) << "it falls";
	ExpectConsistent("stepped");
}

TEST_F(BodyTypeTest, DisabledBodiesDropContactsAndProxiesAndComeBackWithForcedPairs)
{
	Ground();
	kvBodyId box = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f });
	Step(10);
	ASSERT_GT(TouchingContactCount(box), 0);

	kvBody_Disable(box);
	float restingY = kvBody_GetPosition(box).y;
	EXPECT_EQ(BodyOf(box)->contactCount, 0);
	EXPECT_EQ(kvBody_GetShapeCount(box), 1) << "the shapes stay";
	ExpectPlaced(box, "disabled");
	Step(30);
	// Compared exactly, without a tolerance, because no part of the step may write to a disabled
	// body.
	EXPECT_EQ(kvBody_GetPosition(box).y, restingY) << "a disabled body does not move";
	ExpectConsistent("disabled and stepped");

	// A disabled body takes a new type and is placed by it when enabled.
	kvBody_SetType(box, kvBodyType_static);
	EXPECT_FALSE(kvBody_IsEnabled(box));
	ExpectPlaced(box, "retyped while disabled");
	kvBody_SetType(box, kvBodyType_dynamic);
	kvBody_Enable(box);
	ExpectPlaced(box, "enabled");
	// Looked up after enabling, since disabling removed the proxy and the key read here belongs to
	// a new one. It must already be buffered before the step: the box has not moved, so movement
	// alone would not prompt a search for pairs.
	const kvShape* shape = m_world->shapes.data + BodyOf(box)->headShapeId;
	EXPECT_TRUE(kvBroadPhase_IsBuffered(&m_world->broadPhase, shape->proxyKey)) << "pairs are forced";
	EXPECT_GT(kvBody_GetMass(box), 0.0f);
	Step();
	EXPECT_GT(TouchingContactCount(box), 0) << "the ground is found again at once";
	ExpectConsistent("enabled and stepped");
}

TEST_F(BodyTypeTest, ADisabledGroundLetsASleepingBoxFallAndCatchesItWhenEnabled)
{
	kvBodyId ground = Ground();
	kvBodyId box = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f });
	ASSERT_TRUE(StepUntilAsleep(box));

	kvBody_Disable(ground);
	EXPECT_TRUE(kvBody_IsAwake(box)) << "losing a touching contact wakes the box";
	ExpectPlaced(ground, "ground disabled");
	ExpectConsistent("ground disabled");
	// Ten steps are a sixth of a second. With gravity near 10 the drop is about 0.5 * 10 / 36 =
	// 0.14, which takes the box from 0.5 to about 0.36, below the limit of 0.4.
	Step(10);
	float fallen = kvBody_GetPosition(box).y;
	EXPECT_LT(fallen, 0.4f) << "nothing holds the box";

	kvBody_SetLinearVelocity(box, kvVec3{ 0.0f, 0.0f, 0.0f });
	// The box has fallen into the space of the disabled slab. At y = 0.6 its underside is 0.1
	// above the surface, and with its velocity cleared it lands gently instead of starting in
	// overlap.
	kvBody_SetTransform(box, kvVec3{ 0.0f, 0.6f, 0.0f }, kvQuat_identity);
	kvBody_Enable(ground);
	ExpectPlaced(ground, "ground enabled");
	ExpectConsistent("ground enabled");
	Step(60);
	EXPECT_NEAR(kvBody_GetPosition(box).y, 0.5f, 0.03f) << "the ground is back";
	ExpectConsistent("ground enabled and stepped");
}

TEST_F(BodyTypeTest, SettingABodyAsleepTakesOnlyTheConnectedPartOfItsIsland)
{
	// Without gravity the spheres stay where they are put, so only the contact decides whether
	// they belong together.
	kvWorld_SetGravity(m_worldId, kvVec3{ 0.0f, 0.0f, 0.0f });
	struct Case
	{
		const char* name;
		bool separated;
	};
	const Case cases[] = { { "still touching", false }, { "touch ended since", true } };
	for (const Case& c : cases)
	{
		kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
		kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.9f, 0.0f, 0.0f });
		kvShapeId sa = AddSphere(a);
		kvShapeId sb = AddSphere(b);
		kvContact* contact = Connect(m_worldId, sa, sb);
		ASSERT_NE(contact, nullptr);
		// The touch is begun by hand instead of by stepping, which links the two islands at a
		// known moment.
		BeginTouch(m_world, contact);
		if (c.separated)
		{
			EndTouch(m_world, contact);
			kvBody_SetTransform(b, kvVec3{ 5.0f, 0.0f, 0.0f }, kvQuat_identity);
		}
		kvBody_SetLinearVelocity(b, kvVec3{ 0.0f, 0.0f, 0.0f });
		// Ending a touch does not split the island at once, so both cases start with a shared
		// island. kvBody_SetAwake therefore cannot put the whole island to sleep; it has to find
		// the part still connected to the body.
		ASSERT_EQ(BodyOf(a)->islandId, BodyOf(b)->islandId) << c.name;

		kvBody_SetAwake(a, false);
		EXPECT_FALSE(kvBody_IsAwake(a)) << c.name;
		EXPECT_EQ(kvBody_IsAwake(b), c.separated) << c.name << ": only a connected partner sleeps along";
		ExpectPlaced(a, c.name);
		ExpectPlaced(b, c.name);
		ExpectConsistent(c.name);
		Step(3);
		ExpectConsistent(std::string(c.name) + ", stepped");
		// The world is kept between these cases, so the bodies are destroyed to leave nothing for
		// the next pair to meet.
		kvDestroyBody(a);
		kvDestroyBody(b);
	}
}

// Joints

TEST_F(BodyTypeTest, JointsFollowTheirBodiesThroughTypeChangesDisablingAndEnabling)
{
	kvBodyId anchor = Box(kvBodyType_static, kvVec3{ 0.0f, 3.0f, 0.0f });
	kvBodyId swing = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 1.0f, 0.0f });
	// Made static first, so the pair's joint starts where creation puts it.
	kvBodyId k1 = Box(kvBodyType_static, kvVec3{ 10.0f, 1.0f, 0.0f });
	kvBodyId k2 = Box(kvBodyType_static, kvVec3{ 12.0f, 1.0f, 0.0f });
	int32_t hanger = AddTestJoint(m_worldId, anchor, swing, false);
	int32_t pair = AddTestJoint(m_worldId, k1, k2, false);
	kvBody_SetType(k1, kvBodyType_kinematic);
	kvBody_SetType(k2, kvBodyType_kinematic);
	EXPECT_EQ(m_world->joints.data[pair].setIndex, kv_staticSet) << "two kinematic bodies keep it static";
	ExpectJointsPlaced("created");

	// This local type hides the fixture's Step method for the rest of the test, which is why the
	// loop below calls kvWorld_Step directly.
	struct Step
	{
		const char* name;
		std::function<void()> call;
		int32_t joint;
		int32_t set;
	};
	// The rows build on each other, so their order matters. The hanger is awake with a kinematic
	// anchor and a dynamic swing, turns static once both are kinematic, and returns to the awake
	// set when the swing is dynamic again. The last row needs k1 enabled again by the row before
	// it.
	const Step steps[] = {
		{ "anchor made kinematic", [&] { kvBody_SetType(anchor, kvBodyType_kinematic); }, hanger, kv_awakeSet },
		{ "swing made kinematic", [&] { kvBody_SetType(swing, kvBodyType_kinematic); }, hanger, kv_staticSet },
		{ "swing made dynamic again", [&] { kvBody_SetType(swing, kvBodyType_dynamic); }, hanger, kv_awakeSet },
		{ "anchor made static", [&] { kvBody_SetType(anchor, kvBodyType_static); }, hanger, kv_awakeSet },
		{ "swing disabled", [&] { kvBody_Disable(swing); }, hanger, kv_disabledSet },
		{ "anchor retyped while the swing is off", [&] { kvBody_SetType(anchor, kvBodyType_kinematic); }, hanger,
		  kv_disabledSet },
		{ "swing enabled", [&] { kvBody_Enable(swing); }, hanger, kv_awakeSet },
		{ "kinematic partner disabled", [&] { kvBody_Disable(k1); }, pair, kv_disabledSet },
		{ "kinematic partner enabled", [&] { kvBody_Enable(k1); }, pair, kv_staticSet },
		{ "kinematic partner made dynamic", [&] { kvBody_SetType(k2, kvBodyType_dynamic); }, pair, kv_awakeSet },
	};
	for (const Step& s : steps)
	{
		s.call();
		EXPECT_EQ(m_world->joints.data[s.joint].setIndex, s.set) << s.name;
		ExpectJointsPlaced(s.name);
		ExpectPlaced(anchor, s.name);
		ExpectPlaced(swing, s.name);
		ExpectPlaced(k1, s.name);
		ExpectPlaced(k2, s.name);
		ExpectConsistent(s.name);
		// Stepping between rows makes each call meet a world that has been simulated, not just one
		// fresh from the previous call.
		kvWorld_Step(m_worldId, kDt, 4);
		ExpectConsistent(std::string(s.name) + ", stepped");
	}
	EXPECT_EQ(BodyOf(k1)->islandId, BodyOf(k2)->islandId) << "a joint with a dynamic body links the islands";
}

TEST_F(BodyTypeTest, AJointBesideASleepingBodyEnablesIntoItsSetWithoutWakingIt)
{
	kvBodyId anchor = Box(kvBodyType_static, kvVec3{ 0.0f, 3.0f, 0.0f });
	kvBodyId sleeper = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 1.0f, 0.0f });
	AddTestJoint(m_worldId, anchor, sleeper, false);
	// The anchor goes first, so the joint is already disabled when the sleeper is put to sleep and
	// has to be placed into an existing sleeping set on enabling.
	kvBody_Disable(anchor);
	kvBody_SetAwake(sleeper, false);
	ASSERT_FALSE(kvBody_IsAwake(sleeper));

	kvBody_Enable(anchor);
	EXPECT_FALSE(kvBody_IsAwake(sleeper)) << "a static body wakes no one";
	// Requires the joint to be in the sleeper's own set, linked to an island but without a graph
	// colour, as it is not awake.
	ExpectJointsPlaced("enabled beside a sleeper");
	ExpectConsistent("enabled beside a sleeper");

	kvBody_SetType(anchor, kvBodyType_kinematic);
	EXPECT_TRUE(kvBody_IsAwake(sleeper)) << "a type change wakes the joint's bodies";
	ExpectJointsPlaced("anchor made kinematic");
	ExpectConsistent("anchor made kinematic");
}

// Motion locks and flags

TEST_F(BodyTypeTest, MotionLocksZeroLockedVelocitiesAndAllAngularLocksTakeTheInertia)
{
	kvBodyId box = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 5.0f, 0.0f });
	kvBody_SetLinearVelocity(box, kvVec3{ 1.0f, 2.0f, 3.0f });
	kvBody_SetAngularVelocity(box, kvVec3{ 4.0f, 5.0f, 6.0f });
	// One diagonal entry stands for the whole tensor in the checks below; it must be above zero
	// here, or its drop to zero would prove nothing.
	float inertia = kvBody_GetLocalRotationalInertia(box).cx.x;
	ASSERT_GT(inertia, 0.0f);

	// The fields run linear x, y, z and then angular x, y, z, so this locks y and all rotation
	// while x and z stay free to move.
	kvBody_SetMotionLocks(box, kvMotionLocks{ false, true, false, true, true, true });
	kvMotionLocks locks = kvBody_GetMotionLocks(box);
	EXPECT_TRUE(!locks.linearX && locks.linearY && !locks.linearZ && locks.angularX && locks.angularY && locks.angularZ);
	kvVec3 v = kvBody_GetLinearVelocity(box);
	kvVec3 w = kvBody_GetAngularVelocity(box);
	// Exact comparison holds because the setter zeroes the locked part at once and leaves the free
	// parts alone: (1, 2, 3) becomes (1, 0, 3).
	EXPECT_TRUE(v.x == 1.0f && v.y == 0.0f && v.z == 3.0f);
	EXPECT_TRUE(w.x == 0.0f && w.y == 0.0f && w.z == 0.0f);
	EXPECT_EQ(kvBody_GetLocalRotationalInertia(box).cx.x, 0.0f);
	ExpectPlaced(box, "locked");

	Step(30);
	EXPECT_FLOAT_EQ(kvBody_GetPosition(box).y, 5.0f) << "a body locked along y does not fall";
	// At speed 1 for half a second the box covers about 0.5 along x; the lower bound leaves room
	// for some slowing and shows that the free axis still moves.
	EXPECT_GT(kvBody_GetPosition(box).x, 0.4f);

	// Only angular x is free now, yet the full inertia must return: it is removed for all three
	// angular locks together, not axis by axis.
	kvBody_SetMotionLocks(box, kvMotionLocks{ false, false, false, false, true, true });
	EXPECT_FLOAT_EQ(kvBody_GetLocalRotationalInertia(box).cx.x, inertia) << "one free axis gives the inertia back";
	Step(10);
	EXPECT_LT(kvBody_GetPosition(box).y, 5.0f) << "freed, it falls";
	ExpectConsistent("unlocked");
}

TEST_F(BodyTypeTest, FlagSettersReachSimAndStateWithoutWakingAnyone)
{
	kvBodyId sleeper = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 5.0f, 0.0f }, false);
	kvBodyId awake = Box(kvBodyType_dynamic, kvVec3{ 5.0f, 5.0f, 0.0f });
	struct Case
	{
		const char* name;
		std::function<void(kvBodyId, bool)> set;
		std::function<bool(kvBodyId)> get;
		uint32_t flag;
	};
	const Case cases[] = {
		{ "bullet", kvBody_SetBullet, kvBody_IsBullet, kvBodyFlag_isBullet },
		{ "fast rotation", kvBody_AllowFastRotation, kvBody_IsFastRotationAllowed, kvBodyFlag_allowFastRotation },
		{ "contact recycling", kvBody_EnableContactRecycling, kvBody_IsContactRecyclingEnabled,
		  kvBodyFlag_enableContactRecycling },
		{ "sleep", kvBody_EnableSleep, kvBody_IsSleepEnabled, kvBodyFlag_enableSleep },
	};
	for (const Case& c : cases)
	{
		for (kvBodyId body : { sleeper, awake })
		{
			bool start = c.get(body);
			EXPECT_EQ(start, (BodyOf(body)->flags & c.flag) != 0) << c.name;
			// Flips the flag and then puts it back, so each row starts from the flags the body was
			// created with and both directions are tested.
			for (bool value : { !start, start })
			{
				// Switching sleep off is the one flag that wakes.
				bool wakes = c.flag == kvBodyFlag_enableSleep && value == false;
				bool wasAwake = kvBody_IsAwake(body);
				c.set(body, value);
				EXPECT_EQ(c.get(body), value) << c.name;
				EXPECT_EQ(kvBody_IsAwake(body), wasAwake || wakes) << c.name;
				ExpectPlaced(body, c.name);
			}
			// Switching sleep off wakes the sleeper, so it is put back to sleep here; otherwise a
			// later row would no longer test a sleeping body.
			kvBody_SetAwake(sleeper, false);
		}
	}
	ExpectConsistent("flags");

	kvShapeDef def = kvDefaultShapeDef();
	// A second shape shows that the hit event switch reaches the body's whole shape list and not
	// just its first entry.
	kvCreateHullShape(awake, &def, &m_box.base);
	kvShapeId shapes[2];
	ASSERT_EQ(kvBody_GetShapes(awake, shapes, 2), 2);
	for (bool value : { true, false })
	{
		kvBody_EnableHitEvents(awake, value);
		EXPECT_EQ(kvShape_AreHitEventsEnabled(shapes[0]), value);
		EXPECT_EQ(kvShape_AreHitEventsEnabled(shapes[1]), value);
	}

	kvBody_SetSleepThreshold(awake, 0.25f);
	EXPECT_EQ(kvBody_GetSleepThreshold(awake), 0.25f);
	EXPECT_STREQ(kvBody_GetName(awake), "") << "an unnamed body gives the empty text";
	kvBody_SetName(awake, "crate");
	EXPECT_STREQ(kvBody_GetName(awake), "crate");
	kvBody_SetName(awake, nullptr);
	EXPECT_STREQ(kvBody_GetName(awake), "");
	int value = 3;
	kvBody_SetUserData(awake, &value);
	EXPECT_EQ(kvBody_GetUserData(awake), &value);
}

TEST_F(BodyTypeTest, TurningRecyclingOffLeavesExistingContactsRecycling)
{
	Ground();
	// Built by hand because Box offers no way to set the recycling flag, which has to be on before
	// the contact is made.
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.position = kvVec3{ 0.0f, 0.5f, 0.0f };
	def.enableContactRecycling = true;
	kvBodyId box = kvCreateBody(m_worldId, &def);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvCreateHullShape(box, &shapeDef, &m_box.base);
	Step();
	ASSERT_GT(BodyOf(box)->contactCount, 0);
	// The key's lowest bit is not part of the contact index, so the shift removes it: keys 6 and 7
	// both lead to contact 3. The pointer is used only before the next step, which may change the
	// contact array.
	const kvContact* contact = m_world->contacts.data + (BodyOf(box)->headContactKey >> 1);
	uint32_t recycle = contact->flags & KV_CONTACT_RECYCLE;
	ASSERT_NE(recycle, 0u) << "both bodies allow recycling";

	kvBody_EnableContactRecycling(box, false);
	EXPECT_EQ(contact->flags & KV_CONTACT_RECYCLE, recycle) << "the contact keeps what it was made with";
	Step(5);
	ExpectConsistent("stepped");
}

TEST_F(BodyTypeTest, CallsOnStaleBodiesAndBadValuesAreRefusedWithOneLine)
{
	kvBodyId body = Box(kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	// Destroyed at once, but its id is kept: it once named a real body and must now be recognised
	// as stale, unlike the null id used in the locks row.
	kvBodyId gone = Box(kvBodyType_dynamic, kvVec3{ 3.0f, 0.0f, 0.0f });
	kvDestroyBody(gone);
	struct Case
	{
		const char* name;
		std::function<void()> call;
		const char* line;
	};
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const Case cases[] = {
		{ "type", [&] { kvBody_SetType(gone, kvBodyType_static); }, "kvBody_SetType: bodyId is not a live body" },
		{ "disable", [&] { kvBody_Disable(gone); }, "kvBody_Disable: bodyId is not a live body" },
		{ "enable", [&] { kvBody_Enable(gone); }, "kvBody_Enable: bodyId is not a live body" },
		{ "awake", [&] { kvBody_SetAwake(gone, true); }, "kvBody_SetAwake: bodyId is not a live body" },
		{ "sleep switch", [&] { kvBody_EnableSleep(gone, false); }, "kvBody_EnableSleep: bodyId is not a live body" },
		{ "locks", [&] { kvBody_SetMotionLocks(kv_nullBodyId, kvMotionLocks{}); },
		  "kvBody_SetMotionLocks: bodyId is not a live body" },
		{ "bullet", [&] { kvBody_SetBullet(gone, true); }, "kvBody_SetBullet: bodyId is not a live body" },
		{ "hit events", [&] { kvBody_EnableHitEvents(gone, true); }, "kvBody_EnableHitEvents: bodyId is not a live body" },
		{ "name", [&] { kvBody_SetName(gone, "x"); }, "kvBody_SetName: bodyId is not a live body" },
		{ "NaN threshold", [&] { kvBody_SetSleepThreshold(body, nan); },
		  "kvBody_SetSleepThreshold: sleepThreshold is not finite" },
	};
	// Read before the cases run, so the check after the loop can show that the refused NaN left
	// the stored threshold as it was.
	float threshold = kvBody_GetSleepThreshold(body);
	for (const Case& c : cases)
	{
		c.call();
		// Exactly one line is wanted: silence and a repeated message both fail. Clearing the list
		// afterwards lets the next case count from zero.
		ASSERT_EQ(g_lines.size(), 1u) << c.name;
		EXPECT_NE(g_lines[0].find(c.line), std::string::npos) << c.name << ": " << g_lines[0];
		g_lines.clear();
	}
	EXPECT_EQ(kvBody_GetSleepThreshold(body), threshold);
	// Asking a stale id is allowed and answers false; a line logged here would be caught in
	// TearDown.
	EXPECT_FALSE(kvBody_IsEnabled(gone));
	Step();
	ExpectConsistent("after the refusals");
}
