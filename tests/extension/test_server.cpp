// The server object: RIDs and their owners, freeing, errors on RIDs that resolve to nothing, the
// per-frame gate and the report of objects never freed.

#include "test_server_harness.h"

#include <godot_cpp/variant/utility_functions.hpp>

#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

// Drives the server object through its virtual calls and checks two things after each step: the
// value it answers and the messages the host captured. Silence is tested as strictly as errors, so
// a call expected to succeed must leave nothing printed. RIDs link the tests together: the same
// RID is passed to calls of its own type, to calls of other types and to calls made after it was
// freed. The last test destroys the server itself and reads what its owners print on the way out.
const char* const kServerSource = "src/servers/kelvo_physics_server_3d.cpp";

} // namespace

TEST_F(ServerTest, RidsOfEachKindResolveOnlyInTheirOwnCalls)
{
	const RID space = keep(server->_space_create());
	const RID area = keep(server->_area_create());
	const RID joint = keep(server->_joint_create());
	// Not passed to keep() like the others, because the test frees it itself on the next line and
	// needs it to be stale.
	const RID freed = server->_space_create();
	server->_free_rid(freed);
	EXPECT_NE(space, area);
	EXPECT_NE(area, joint);
	EXPECT_TRUE(printed().empty());

	struct Case
	{
		const char* name;
		// Void calls have no answer to compare, so their lambdas return true and only the message
		// checks below judge them.
		std::function<bool()> call; // true when the call answered its type's default
		const char* error;
		const char* function;
	};
	const Case cases[] = {
		{ "space param of an area", [&] { return server->_space_get_param(area, PhysicsServer3D::SPACE_PARAM_SOLVER_ITERATIONS) == 0.0; },
		  "Parameter \"space\" is null.", "_space_get_param" },
		{ "activity of a freed space", [&] { return server->_space_is_active(freed) == false; },
		  "Parameter \"space\" is null.", "_space_is_active" },
		{ "direct state of a joint", [&] { return server->_space_get_direct_state(joint) == nullptr; },
		  "Parameter \"space\" is null.", "_space_get_direct_state" },
		{ "activating an empty RID", [&] { server->_space_set_active(RID(), true); return true; },
		  "Parameter \"space\" is null.", "_space_set_active" },
		{ "space param set on a freed space", [&] { server->_space_set_param(freed, PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS, 1.0); return true; },
		  "Parameter \"space\" is null.", "_space_set_param" },
		// A space RID names the default area only in the area parameter calls.
		{ "space given as an area", [&] { server->_area_set_space(space, space); return true; },
		  "Parameter \"area\" is null.", "_area_set_space" },
		{ "area given as a body", [&] { server->_body_set_space(area, space); return true; },
		  "Parameter \"body\" is null.", "_body_set_space" },
	};
	// The lambdas run here, not while the table is built, so each error belongs to one case.
	// Taking the messages on every pass leaves the next case an empty list, and exactly one is
	// required: a silent call fails as surely as one that reports twice.
	for (const Case& c : cases)
	{
		EXPECT_TRUE(c.call()) << c.name;
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		// Must be an ASSERT: with no message, reading messages[0] below would be out of bounds.
		ASSERT_EQ(messages.size(), 1u) << c.name;
		EXPECT_EQ(messages[0].description, c.error) << c.name;
		EXPECT_EQ(messages[0].function, c.function) << c.name;
		EXPECT_EQ(messages[0].file, kServerSource) << c.name;
		EXPECT_FALSE(messages[0].warning) << c.name;
	}
}

TEST_F(ServerTest, FreeingWhatNoOwnerHoldsIsSilent)
{
	const RID joint = server->_joint_create();
	const RID area = server->_area_create();
	server->_free_rid(joint);
	server->_free_rid(area);
	// Four ways to be unowned: the empty RID, two RIDs whose objects are already gone, and a fresh
	// id that was allocated without any object being registered under it.
	const RID cases[] = { RID(), joint, area, UtilityFunctions::rid_from_int64(UtilityFunctions::rid_allocate_id()) };
	for (const RID& rid : cases)
	{
		server->_free_rid(rid);
		EXPECT_TRUE(printed().empty()) << "RID " << rid.get_id();
	}
}

TEST_F(ServerTest, ASpaceComesInactiveWithItsOwnQueryObject)
{
	const RID a = keep(server->_space_create());
	const RID b = keep(server->_space_create());
	EXPECT_FALSE(server->_space_is_active(a));
	PhysicsDirectSpaceState3D* state = server->_space_get_direct_state(a);
	ASSERT_NE(state, nullptr);
	// The query object belongs to the space, so asking again gives the same pointer, and so does
	// asking after activation below.
	EXPECT_EQ(server->_space_get_direct_state(a), state);
	EXPECT_NE(server->_space_get_direct_state(b), state);
	server->_space_set_active(a, true);
	EXPECT_TRUE(server->_space_is_active(a));
	EXPECT_EQ(server->_space_get_direct_state(a), state);
	server->_space_set_active(a, false);
	EXPECT_FALSE(server->_space_is_active(a));
	EXPECT_TRUE(printed().empty());
}

TEST_F(ServerTest, FreeingASpaceFreesItsDefaultArea)
{
	// Area calls given a space RID reach the space's default area.
	const RID space = server->_space_create();
	// Gravity is compared with the float 9.8f widened to double, which is about 9.8000002 and
	// differs from the double 9.8. The 3.5 below is exact in both types and needs no such care.
	EXPECT_EQ((double)server->_area_get_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY), (double)9.8f);
	server->_area_set_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY, 3.5);
	EXPECT_EQ((double)server->_area_get_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY), 3.5);
	EXPECT_TRUE(printed().empty());

	server->_free_rid(space);
	// The type is checked rather than the number, since a nil Variant converts to 0 and would look
	// like an area without gravity.
	EXPECT_EQ(server->_area_get_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY).get_type(), Variant::NIL);
	EXPECT_EQ(printed(), std::vector<std::string>{ "Parameter \"area\" is null." });
}

TEST_F(ServerTest, ProcessInfoCountsTheAwakeMovingBodiesOfTheActiveSpaces)
{
	const RID a = active_space();
	const RID b = active_space();
	const RID idle = keep(server->_space_create());
	const RID box = keep(server->_box_shape_create());
	server->_shape_set_data(box, Vector3(0.5f, 0.5f, 0.5f));
	// Shape and transform are set before the space, so a body enters its space complete and
	// already in place.
	const auto make = [&](PhysicsServer3D::BodyMode p_mode, const RID& p_space, const Vector3& p_origin) {
		const RID body = keep(server->_body_create());
		server->_body_set_mode(body, p_mode);
		server->_body_add_shape(body, box, Transform3D(), false);
		server->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), p_origin));
		server->_body_set_space(body, p_space);
		return body;
	};
	// Space a: a box resting on a static one, and a kinematic box; space b: an area and a sleeping
	// box; the idle space's box is not stepped.
	make(PhysicsServer3D::BODY_MODE_STATIC, a, Vector3(0, -0.5f, 0));
	// The static box spans y from -1 to 0 and this one from 0 to 1, so they touch and form the
	// single collision pair. The kinematic box starts at x = 4.5, clear of both.
	make(PhysicsServer3D::BODY_MODE_RIGID, a, Vector3(0, 0.5f, 0));
	make(PhysicsServer3D::BODY_MODE_KINEMATIC, a, Vector3(5, 0, 0));
	const RID area = keep(server->_area_create());
	server->_area_add_shape(area, box, Transform3D(), false);
	server->_area_set_space(area, b);
	// At y = 20 it is far above the area at the origin, so space b adds no pair.
	const RID sleeper = make(PhysicsServer3D::BODY_MODE_RIGID, b, Vector3(0, 20, 0));
	server->_body_set_state(sleeper, PhysicsServer3D::BODY_STATE_SLEEPING, true);
	make(PhysicsServer3D::BODY_MODE_RIGID, idle, Vector3());
	frame();
	frame();
	// The two are the resting rigid box and the kinematic box of space a; static, sleeping and
	// idle-space bodies and the area are left out.
	EXPECT_EQ(server->_get_process_info(PhysicsServer3D::INFO_ACTIVE_OBJECTS), 2);
	EXPECT_EQ(server->_get_process_info(PhysicsServer3D::INFO_COLLISION_PAIRS), 1);
	EXPECT_GT(server->_get_process_info(PhysicsServer3D::INFO_ISLAND_COUNT), 0);
	// The enum's values run from 0 to 2, so 3 stands for an unknown query, which answers 0.
	EXPECT_EQ(server->_get_process_info((PhysicsServer3D::ProcessInfo)3), 0);
	// Not gated by the server's own activity.
	server->_set_active(false);
	EXPECT_EQ(server->_get_process_info(PhysicsServer3D::INFO_ACTIVE_OBJECTS), 2);
	server->_set_active(true);
	// Space b stays active, but holds only the area and the sleeper, so both counts drop to 0.
	server->_space_set_active(a, false);
	EXPECT_EQ(server->_get_process_info(PhysicsServer3D::INFO_ACTIVE_OBJECTS), 0);
	EXPECT_EQ(server->_get_process_info(PhysicsServer3D::INFO_COLLISION_PAIRS), 0);
}

TEST_F(ServerTest, SoftBodiesAreRefusedWithAKelvoMessage)
{
	EXPECT_EQ(server->_soft_body_create(), RID());
	const std::vector<kelvo_host::Message> messages = host->take_messages();
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].description, "Method/function failed. Returning: RID()");
	EXPECT_EQ(messages[0].message, "Kelvo: SoftBody3D is not supported in this version of the Kelvo extension.");
	EXPECT_EQ(messages[0].function, "_soft_body_create");
	EXPECT_FALSE(messages[0].warning);
}

TEST_F(ServerTest, DestroyedServerCountsWhatEachOwnerStillHolds)
{
	{
#if defined(__SANITIZE_ADDRESS__)
		// Objects never freed stay allocated on purpose: Godot's report is all that happens.
		__lsan::ScopedDisabler leaks_are_the_point;
#endif
		// No space: its world's worker threads would outlive the library once the host unloads it.
		server->_sphere_shape_create();
		// None of these RIDs goes through keep(), so all are still owned when the server is
		// destroyed.
		server->_area_create();
		server->_area_create();
		for (int i = 0; i < 4; ++i)
		{
			server->_body_create();
		}
		server->_joint_create();
	}
	// The warnings come from the owners' destructors, so the messages can be taken only after this
	// call.
	host->finish_server();
	std::vector<std::pair<std::string, std::string>> warnings;
	for (const kelvo_host::Message& message : host->take_messages())
	{
		EXPECT_TRUE(message.warning) << message.description;
		warnings.emplace_back(message.function, message.description);
	}
	const std::string tail = " RIDs in Godot Kelvo were found to not have been freed. This is likely caused by "
							 "orphaned nodes. If not, consider reporting this issue.";
	// Owners go in reverse order of declaration: joints, shapes, areas, bodies (then spaces).
	const std::vector<std::pair<std::string, std::string>> expected = {
		{ "~KelvoRIDOwner", "1" + tail },
		{ "~KelvoRIDOwner", "1" + tail },
		{ "~KelvoRIDOwner", "2" + tail },
		{ "~KelvoRIDOwner", "4" + tail },
	};
	// Comparing whole vectors checks order, counts and text together. No entry for spaces is
	// expected, as an owner left empty prints nothing.
	EXPECT_EQ(warnings, expected);
}
