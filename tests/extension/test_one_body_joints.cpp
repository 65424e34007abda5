// Joints made with one body, as Godot's Joint3D makes them with only node A: an empty RID for body B
// and frame B in world space. The body is held to that world frame: a door hinged to the world
// swings within its limits, a lamp on a pin hangs, a carriage on a world rail stays on it.

#include "test_joint_scene.h"

#include <cmath>
#include <functional>

using OneBodyJoints = JointScene;

namespace
{
constexpr float kHalfPi = 1.5707964f;
} // namespace

TEST_F(OneBodyJoints, ADoorHingedToTheWorldSwingsWithinItsLimits)
{
	const Vector3 hinge(0, 1, 0);
	const Vector3 start = hinge + Vector3(0.5f, 0, 0);
	const RID door = body(PhysicsServer3D::BODY_MODE_RIGID, box_shape(Vector3(0.5f, 1, 0.05f)), start);
	ps->_body_set_param(door, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP, 1.0);
	// The joint node's frame: its Z axis, the hinge axis, stands up; node B is missing.
	const Transform3D joint_frame(Basis(Vector3(1, 0, 0), -kHalfPi), hinge);
	const RID j = joint();
	ps->_joint_make_hinge(j, door, Transform3D(Basis(), start).affine_inverse() * joint_frame, RID(), joint_frame);
	ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_LIMIT_LOWER, -0.5);
	ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER, 0.5);
	ps->_hinge_joint_set_flag(j, PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT, true);
	ps->_body_apply_impulse(door, Vector3(0, 0, -2), Vector3(0.5f, 0, 0));

	// Its own weight does not pull the door off the hinge.
	expect_door_swings_within_its_limits(door, hinge);
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(OneBodyJoints, ALampOnAPinHangsFromItsWorldPointAndSwingsAboutIt)
{
	const Vector3 ceiling(0, 5, 0);
	const RID lamp = ball(Vector3(0, 4, 0));
	ps->_body_set_param(lamp, PhysicsServer3D::BODY_PARAM_LINEAR_DAMP, 0.5);
	const RID j = joint();
	ps->_joint_make_pin(j, lamp, Vector3(0, 1, 0), RID(), ceiling);
	EXPECT_TRUE(ps->_pin_joint_get_local_b(j) == ceiling);
	ps->_body_set_state(lamp, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(2, 0, 1));
	float widest = 0.0f;
	for (int i = 0; i < 600; ++i)
	{
		frame();
		ASSERT_LT(world_point(lamp, Vector3(0, 1, 0)).distance_to(ceiling), 0.02f) << "frame " << i;
		widest = std::fmax(widest, Vector3(origin(lamp).x, 0, origin(lamp).z).length());
	}
	EXPECT_GT(widest, 0.4f);
	EXPECT_TRUE(near_vector(origin(lamp), Vector3(0, 4, 0), 0.05f));
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(OneBodyJoints, ACarriageOnAWorldRailStaysOnItWithinItsLimits)
{
	// The rail runs along world X through (0, 2, 0); the carriage starts on it.
	const RID carriage = rigid_box(Vector3(0, 2, 0), 0.25f);
	const RID j = joint();
	ps->_joint_make_slider(j, carriage, Transform3D(), RID(), Transform3D(Basis(), Vector3(0, 2, 0)));
	ps->_body_set_constant_force(carriage, Vector3(20, 5, 3));
	for (int i = 0; i < 120; ++i)
	{
		frame();
		const Vector3 at = origin(carriage);
		ASSERT_NEAR(at.y, 2.0f, 0.02f) << "frame " << i;
		ASSERT_NEAR(at.z, 0.0f, 0.02f) << "frame " << i;
		ASSERT_LT(std::fabs(at.x), 1.0f + 0.03f) << "frame " << i;
		ASSERT_LT(basis_difference(basis(carriage), Basis()), 0.01f) << "frame " << i;
	}
	// Pushed to the end of the rail: the carriage is at frame B's side of the range, 1 m away.
	EXPECT_NEAR(std::fabs(origin(carriage).x), 1.0f, 0.03f);
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(OneBodyJoints, EveryKindHoldsBodyAAloneAndKeepsHoldingItThroughASpaceChange)
{
	struct Case
	{
		const char* name;
		// Joins the box, whose centre starts at (x, 2, 0), to the world at that centre.
		std::function<void(const RID&, const RID&, const Vector3&)> make;
	};
	const Case cases[] = {
		{ "pin", [&](const RID& j, const RID& b, const Vector3& at) { ps->_joint_make_pin(j, b, Vector3(), RID(), at); } },
		{ "hinge",
				[&](const RID& j, const RID& b, const Vector3& at) {
					ps->_joint_make_hinge(j, b, Transform3D(), RID(), Transform3D(Basis(), at));
				} },
		{ "simple hinge",
				[&](const RID& j, const RID& b, const Vector3& at) {
					ps->_joint_make_hinge_simple(j, b, Vector3(), Vector3(1, 0, 0), RID(), at, Vector3(1, 0, 0));
				} },
		{ "slider",
				[&](const RID& j, const RID& b, const Vector3& at) {
					ps->_joint_make_slider(j, b, Transform3D(), RID(), Transform3D(Basis(), at));
				} },
		{ "cone twist",
				[&](const RID& j, const RID& b, const Vector3& at) {
					ps->_joint_make_cone_twist(j, b, Transform3D(), RID(), Transform3D(Basis(), at));
				} },
		{ "generic 6dof",
				[&](const RID& j, const RID& b, const Vector3& at) {
					ps->_joint_make_generic_6dof(j, b, Transform3D(), RID(), Transform3D(Basis(), at));
				} },
	};
	const int before = ps->_get_process_info(PhysicsServer3D::INFO_ACTIVE_OBJECTS);
	std::vector<RID> boxes;
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const Vector3 at(-6.0f + 2.5f * (float)i, 2, 0);
		boxes.push_back(rigid_box(at, 0.25f));
		const RID j = joint();
		cases[i].make(j, boxes.back(), at);
	}
	// The world anchor the joints share is no Godot object.
	EXPECT_EQ(ps->_get_process_info(PhysicsServer3D::INFO_ACTIVE_OBJECTS), before + (int)std::size(cases));
	const auto check = [&](const char* p_when) {
		for (size_t i = 0; i < std::size(cases); ++i)
		{
			SCOPED_TRACE(std::string(cases[i].name) + ", " + p_when);
			EXPECT_TRUE(near_vector(origin(boxes[i]), Vector3(-6.0f + 2.5f * (float)i, 2, 0), 0.03f));
		}
	};
	run(2.0);
	check("hanging");
	// Out of the space the box falls nowhere; back in, its joint holds it again.
	for (const RID& b : boxes)
	{
		ps->_body_set_space(b, RID());
		ps->_body_set_space(b, space);
	}
	run(1.0);
	check("back in the space");
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(OneBodyJoints, AStaticBodyJoinedToTheWorldStaysAndReportsNothing)
{
	const RID post = anchor(Vector3(0, 1, 0));
	const RID j = joint();
	ps->_joint_make_hinge(j, post, Transform3D(), RID(), Transform3D(Basis(), Vector3(0, 1, 0)));
	run(0.5);
	EXPECT_TRUE(near_vector(origin(post), Vector3(0, 1, 0), 1e-6f));
	EXPECT_TRUE(host->messages().empty());
}
