// Collision exceptions: a body may ignore chosen other bodies. Each exception is held on the side that
// added it, yet keeps both bodies from colliding, and follows the bodies through spaces and frees.

#include "test_body_scene.h"

#include <godot_cpp/classes/physics_server3d_extension_motion_result.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <algorithm>
#include <functional>
#include <vector>

namespace
{

// Drops a small box onto a slab above a floor and tells from where it ends up whether the pair
// still collides; a kinematic motion test asks the same without stepping. make_scene fills the
// three RIDs the tests share, so it has to run before anything reads them. Each test then changes
// exceptions through the physics server and checks the outcome by rest height, by the listed
// exceptions or by the collider hit. The host's message log is part of the result, because an
// unexpected error fails a test just as a wrong position does.
class CollisionException : public BodyScene
{
public:
	// A thin static slab with its top face at y = 2.1 over the floor, and a small box dropped onto it.
	void make_scene(bool p_box_in_space = true)
	{
		floor = floor_body();
		// Shapes take half extents: 0.1 around y = 2 puts the top at 2.1, so a box of half height
		// 0.25 rests with its centre at 2.35.
		slab = body(PhysicsServer3D::BODY_MODE_STATIC, box_shape(Vector3(2, 0.1f, 2)), Vector3(0, 2, 0));
		box = keep(ps->_body_create());
		ps->_body_add_shape(box, box_shape(Vector3(0.25f, 0.25f, 0.25f)), Transform3D(), false);
		ps->_body_set_state(box, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(0, 3, 0)));
		if (p_box_in_space)
		{
			ps->_body_set_space(box, space);
		}
	}

	// Copies the server's array into a vector in the same order, so that a test can compare the
	// whole list at once. A body the server does not know gives an empty list.
	std::vector<RID> exceptions_of(const RID& p_body)
	{
		const godot::Array listed = ps->_body_get_collision_exceptions(p_body);
		std::vector<RID> rids;
		for (int64_t i = 0; i < listed.size(); ++i)
		{
			rids.push_back(listed[i]);
		}
		return rids;
	}

	// Where the box comes to rest: on the slab (about 2.35) or through it on the floor (about 0.25).
	bool box_passed_through_slab()
	{
		// Two seconds leave ample time: the longest fall, from 3 to 0.25, takes about 0.75 s under
		// normal gravity.
		run(2.0);
		// The threshold only has to lie between the two rest heights, so small settling errors do
		// not matter.
		return origin(box).y < 1.0f;
	}

	RID floor;
	RID slab;
	RID box;
};

} // namespace

// One exception on either side is enough to part the pair; they collide again only when neither
// side holds one.
TEST_F(CollisionException, ExceptedBodiesPassThroughEachOtherWhereverTheExceptionWasMade)
{
	struct Case
	{
		const char* name;
		// Takes the fixture as an argument and reads its RIDs when called, because make_scene
		// replaces them for each case after the table is built.
		std::function<void(CollisionException&)> arrange;
		bool passes;
	};
	const Case cases[] = {
		{ "no exception", [](CollisionException&) {}, false },
		{ "box excepts the slab", [](CollisionException& t) { t.ps->_body_add_collision_exception(t.box, t.slab); }, true },
		{ "slab excepts the box", [](CollisionException& t) { t.ps->_body_add_collision_exception(t.slab, t.box); }, true },
		{ "added then removed",
				[](CollisionException& t) {
					t.ps->_body_add_collision_exception(t.box, t.slab);
					t.ps->_body_remove_collision_exception(t.box, t.slab);
				},
				false },
		{ "removed from the side that never held it",
				[](CollisionException& t) {
					t.ps->_body_add_collision_exception(t.box, t.slab);
					// The slab's list has no such entry, so this removes nothing and the box's own
					// exception keeps working.
					t.ps->_body_remove_collision_exception(t.slab, t.box);
				},
				true },
		{ "both sides, one removed",
				[](CollisionException& t) {
					t.ps->_body_add_collision_exception(t.box, t.slab);
					t.ps->_body_add_collision_exception(t.slab, t.box);
					// Only the box's entry goes; the one the slab holds still parts them.
					t.ps->_body_remove_collision_exception(t.box, t.slab);
				},
				true },
		{ "box outside any space when added",
				[](CollisionException& t) {
					// An empty RID takes the body out of its space, so the exception is added
					// while the pair shares none and has to take effect on return.
					t.ps->_body_set_space(t.box, RID());
					t.ps->_body_add_collision_exception(t.box, t.slab);
					t.ps->_body_set_space(t.box, t.space);
				},
				true },
		{ "slab left and came back",
				[](CollisionException& t) {
					t.ps->_body_add_collision_exception(t.box, t.slab);
					// Leaving the space must not drop an exception that the other body holds.
					t.ps->_body_set_space(t.slab, RID());
					t.ps->_body_set_space(t.slab, t.space);
				},
				true },
		{ "box moved to another space and back",
				[](CollisionException& t) {
					t.ps->_body_add_collision_exception(t.box, t.slab);
					const RID other = t.keep(t.ps->_space_create());
					t.ps->_body_set_space(t.box, other);
					t.ps->_body_set_space(t.box, t.space);
					// While apart the joint reports that its bodies are in different spaces.
					t.host->clear_messages();
				},
				true },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A fresh server and space for each case.
		TearDown();
		// The fixture was already set up for the first case, so it is torn down and rebuilt by
		// hand. The framework's own teardown then handles the last case.
		host.reset();
		// The recorded RIDs belong to the server that has just gone and must not carry over to the
		// next one.
		made.clear();
		SetUp();
		make_scene();
		c.arrange(*this);
		EXPECT_EQ(box_passed_through_slab(), c.passes);
		EXPECT_TRUE(host->messages().empty());
	}
}

TEST_F(CollisionException, OnlyTheAddingSideListsTheExceptionOnceInOrder)
{
	make_scene();
	const RID other = rigid_box(Vector3(5, 1, 5));
	ps->_body_add_collision_exception(box, slab);
	// Adding the same pair twice must leave a single entry, at its first place in the list.
	ps->_body_add_collision_exception(box, slab);
	ps->_body_add_collision_exception(box, other);
	EXPECT_EQ(exceptions_of(box), (std::vector<RID>{ slab, other }));
	EXPECT_TRUE(exceptions_of(slab).empty());
	EXPECT_TRUE(exceptions_of(other).empty());

	// Godot receives an array typed to RID, through the bind table as well.
	const godot::Array by_name = host->call<godot::Array>(host->server_object(), "_body_get_collision_exceptions", box);
	EXPECT_TRUE(by_name.is_typed());
	EXPECT_EQ(by_name.get_typed_builtin(), (uint32_t)Variant::RID);
	EXPECT_EQ(by_name.size(), 2);

	ps->_body_remove_collision_exception(box, slab);
	EXPECT_EQ(exceptions_of(box), (std::vector<RID>{ other }));
	// Removing an exception that is no longer there changes nothing and reports nothing, as the
	// empty log below confirms.
	ps->_body_remove_collision_exception(box, slab);
	ps->_body_remove_collision_exception(box, other);
	EXPECT_TRUE(exceptions_of(box).empty());
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(CollisionException, BadRidsAreReportedWithGodotsMessages)
{
	make_scene();
	// Not null, yet unknown to the server, so the lookup itself has to fail.
	const RID nothing = godot::UtilityFunctions::rid_from_int64(987654321);
	struct Case
	{
		const char* name;
		std::function<void()> call;
		const char* function;
		const char* description;
	};
	const Case cases[] = {
		{ "add on an unknown body", [&] { ps->_body_add_collision_exception(nothing, slab); }, "_body_add_collision_exception",
				"Parameter \"body\" is null." },
		{ "add of an unknown excepted body", [&] { ps->_body_add_collision_exception(box, nothing); },
				"_body_add_collision_exception", "Parameter \"excepted\" is null." },
		{ "add of a space as the excepted body", [&] { ps->_body_add_collision_exception(box, space); },
				"_body_add_collision_exception", "Parameter \"excepted\" is null." },
		{ "add of the body itself", [&] { ps->_body_add_collision_exception(box, box); }, "_body_add_collision_exception",
				"Condition \"body == excepted\" is true." },
		{ "remove on an unknown body", [&] { ps->_body_remove_collision_exception(nothing, slab); },
				"_body_remove_collision_exception", "Parameter \"body\" is null." },
		{ "list of an unknown body", [&] { EXPECT_TRUE(exceptions_of(nothing).empty()); },
				"_body_get_collision_exceptions", "Parameter \"body\" is null." },
	};
	for (const Case& c : cases)
	{
		c.call();
		// Taking the messages also empties the log, so each case counts only its own.
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		ASSERT_EQ(messages.size(), 1u) << c.name;
		EXPECT_FALSE(messages[0].warning) << c.name;
		EXPECT_EQ(messages[0].function, c.function) << c.name;
		EXPECT_EQ(messages[0].description, c.description) << c.name;
	}
	// The refused calls left no trace: nothing is listed, and the box still lands on the slab.
	EXPECT_TRUE(exceptions_of(box).empty());
	EXPECT_FALSE(box_passed_through_slab());
}

TEST_F(CollisionException, FreeingEitherBodyEndsItsExceptionsOnBothSides)
{
	make_scene();
	const RID third = rigid_box(Vector3(5, 1, 5));
	// The slab ends up on both ends: two bodies name it, and it names both of them.
	ps->_body_add_collision_exception(box, slab);
	ps->_body_add_collision_exception(slab, box);
	ps->_body_add_collision_exception(third, slab);
	ps->_body_add_collision_exception(slab, third);

	// The slab goes: every exception naming it goes with it, the others stay.
	ps->_free_rid(slab);
	// A RID freed by hand has to leave the list of things to free at teardown, or it would be
	// freed twice.
	made.erase(std::find(made.begin(), made.end(), slab));
	EXPECT_TRUE(exceptions_of(box).empty());
	EXPECT_TRUE(exceptions_of(third).empty());
	// Naming a freed body in a removal is accepted silently, and the next add shows that the box's
	// list still works.
	ps->_body_remove_collision_exception(box, slab);
	ps->_body_add_collision_exception(box, third);
	EXPECT_EQ(exceptions_of(box), (std::vector<RID>{ third }));

	// The box goes while holding an exception; the third body still collides with the floor.
	ps->_free_rid(box);
	made.erase(std::find(made.begin(), made.end(), box));
	EXPECT_TRUE(exceptions_of(third).empty());
	run(1.0);
	EXPECT_NEAR(origin(third).y, 0.5f, 0.05f);
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(CollisionException, TheMotionTestSkipsBodiesTheMoverExcepts)
{
	make_scene();
	// Kinematic, so that the box is moved by the query alone; this test never steps the space.
	ps->_body_set_mode(box, PhysicsServer3D::BODY_MODE_KINEMATIC);
	struct Case
	{
		const char* name;
		bool box_excepts_slab;
		bool slab_excepts_box;
		float stop_y;
	};
	// Falling 3 from y = 3: onto the slab's top at 2.1, or past it to the floor at 0.
	const Case cases[] = {
		{ "no exception", false, false, 2.35f },
		{ "the mover excepts the slab", true, false, 0.25f },
		// An exception holds from either side, as between the bodies themselves.
		{ "the slab excepts the mover", false, true, 0.25f },
	};
	for (const Case& c : cases)
	{
		if (c.box_excepts_slab)
		{
			ps->_body_add_collision_exception(box, slab);
		}
		if (c.slab_excepts_box)
		{
			ps->_body_add_collision_exception(slab, box);
		}
		godot::PhysicsServer3DExtensionMotionResult r = godot::PhysicsServer3DExtensionMotionResult();
		// The start is passed in rather than read from the body, so every case falls from y = 3.
		ASSERT_TRUE(ps->_body_test_motion(box, Transform3D(Basis(), Vector3(0, 3, 0)), Vector3(0, -3, 0), 0.001, 32, false,
				false, &r))
				<< c.name;
		// Travel is relative to the start: -0.65 gives 2.35 on the slab, -2.75 gives 0.25 on the
		// floor.
		EXPECT_NEAR(3.0f + r.travel.y, c.stop_y, 0.02f) << c.name;
		ASSERT_GE(r.collision_count, 1) << c.name;
		EXPECT_EQ(r.collisions[0].collider, c.stop_y < 1.0f ? floor : slab) << c.name;
		// Both sides are cleared whichever was set, since removing an absent exception is silent.
		// The next case starts with none.
		ps->_body_remove_collision_exception(box, slab);
		ps->_body_remove_collision_exception(slab, box);
	}
	EXPECT_TRUE(host->messages().empty());
}
