// Joints as physics: a hinged door swings to its limits and stops, a hinge motor lifts its arm, a
// slider keeps to its rail and limits, a pin chain hangs and a pin pendulum swings freely, a cone
// twist keeps within its spans, and the live changes of limits, motors, anchors and collisions act
// on the next steps.

#include "test_joint_scene.h"

#include <cmath>
#include <vector>

using JointPhysics = JointScene;

TEST_F(JointPhysics, AHingedDoorSwingsToItsLimitStopsThereAndFollowsLiveLimitsAndMotor)
{
	const Vector3 hinge(0, 1, 0);
	const RID post = anchor(hinge);
	const RID door = body(PhysicsServer3D::BODY_MODE_RIGID, box_shape(Vector3(0.5f, 1, 0.05f)), hinge + Vector3(0.5f, 0, 0));
	weightless(door);
	// A door closer's drag, so the door comes to rest once it has swung.
	ps->_body_set_param(door, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP, 1.0);
	const RID j = joint();
	ps->_joint_make_hinge_simple(j, post, Vector3(), Vector3(0, 1, 0), door, Vector3(-0.5f, 0, 0), Vector3(0, 1, 0));
	ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_LIMIT_LOWER, -0.5);
	ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER, 0.5);
	ps->_hinge_joint_set_flag(j, PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT, true);
	// A push on the free edge, away from the hinge.
	ps->_body_apply_impulse(door, Vector3(0, 0, -2), Vector3(0.5f, 0, 0));

	expect_door_swings_within_its_limits(door, hinge);
	EXPECT_LT(spin(door).length(), 0.05f);

	// Live: a wider limit and a motor driving the door on until the new limit stops it.
	ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER, 1.2);
	ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_MOTOR_TARGET_VELOCITY, 1.0);
	ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_MOTOR_MAX_IMPULSE, 1.0);
	ps->_hinge_joint_set_flag(j, PhysicsServer3D::HINGE_JOINT_FLAG_ENABLE_MOTOR, true);
	run(0.25);
	EXPECT_NEAR(spin(door).y, 1.0f, 0.05f);
	run(1.5);
	EXPECT_NEAR(door_angle(origin(door), hinge), 1.2f, 0.03f);
	// Without its limit the motor turns the door on past it.
	ps->_hinge_joint_set_flag(j, PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT, false);
	run(0.5);
	EXPECT_GT(door_angle(origin(door), hinge), 1.35f);
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, ASimpleHingeTurnsAboutTheAxisItWasGiven)
{
	struct Case
	{
		const char* name;
		Vector3 axis;
		// The world axis the body turns about.
		Vector3 turn_axis;
	};
	const Case cases[] = {
		{ "+Z", Vector3(0, 0, 1), Vector3(0, 0, 1) },
		{ "-Z", Vector3(0, 0, -1), Vector3(0, 0, -1) },
		{ "+X", Vector3(1, 0, 0), Vector3(1, 0, 0) },
		{ "-Y, not unit length", Vector3(0, -3, 0), Vector3(0, -1, 0) },
		{ "slanted", Vector3(1, 2, -2), Vector3(1, 2, -2).normalized() },
		{ "zero, taken as +Z", Vector3(), Vector3(0, 0, 1) },
	};
	std::vector<RID> wheels;
	for (int i = 0; i < 6; ++i)
	{
		const Vector3 at(-10.0f + 4.0f * i, 3, 0);
		const RID a = anchor(at);
		const RID wheel = ball(at, 0.3f);
		weightless(wheel);
		const RID j = joint();
		ps->_joint_make_hinge_simple(j, a, Vector3(), cases[i].axis, wheel, Vector3(), cases[i].axis);
		ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_LIMIT_LOWER, 0.0);
		ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER, 0.5);
		ps->_hinge_joint_set_flag(j, PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT, true);
		ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_MOTOR_TARGET_VELOCITY, 2.0);
		ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_MOTOR_MAX_IMPULSE, 0.5);
		ps->_hinge_joint_set_flag(j, PhysicsServer3D::HINGE_JOINT_FLAG_ENABLE_MOTOR, true);
		wheels.push_back(wheel);
	}
	run(1.0);
	for (int i = 0; i < 6; ++i)
	{
		SCOPED_TRACE(cases[i].name);
		EXPECT_LT(basis_difference(basis(wheels[i]), Basis(cases[i].turn_axis, 0.5f)), 0.03f);
	}
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, AHingeMotorsLimitIsAnImpulsePerStep)
{
	// A 1 kg, 1 m arm hinged at one end about Z, starting level: lifting it takes up to 4.9 N m. A
	// limit of 1 per step at 60 Hz is 60 N m; 0.05 per step is 3 N m, too weak to hold it up.
	struct Case
	{
		const char* name;
		double max_impulse;
		bool lifts;
	};
	const Case cases[] = { { "impulse 1", 1.0, true }, { "impulse 0.05", 0.05, false } };
	RID arms[2];
	for (int i = 0; i < 2; ++i)
	{
		const Vector3 pivot(0, 2, 3.0f * i);
		const RID post = anchor(pivot);
		arms[i] = body(PhysicsServer3D::BODY_MODE_RIGID, box_shape(Vector3(0.5f, 0.05f, 0.05f)), pivot + Vector3(0.5f, 0, 0));
		const RID j = joint();
		ps->_joint_make_hinge_simple(j, post, Vector3(), Vector3(0, 0, 1), arms[i], Vector3(-0.5f, 0, 0), Vector3(0, 0, 1));
		ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_MOTOR_TARGET_VELOCITY, 1.0);
		ps->_hinge_joint_set_param(j, PhysicsServer3D::HINGE_JOINT_MOTOR_MAX_IMPULSE, cases[i].max_impulse);
		ps->_hinge_joint_set_flag(j, PhysicsServer3D::HINGE_JOINT_FLAG_ENABLE_MOTOR, true);
	}
	run(0.2);
	// Over the first quarter turn the arm's weight pulls hardest.
	for (int f = 0; f < 60; ++f)
	{
		frame();
		for (int i = 0; i < 2; ++i)
		{
			SCOPED_TRACE(cases[i].name);
			if (cases[i].lifts)
			{
				ASSERT_NEAR(spin(arms[i]).z, 1.0f, 0.05f) << "frame " << f;
			}
			else
			{
				ASSERT_LT(origin(arms[i]).y, 2.0f) << "frame " << f;
			}
		}
	}
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, ASliderKeepsToItsAxisWithinItsLimitsAndTakesNewLimitsLive)
{
	const RID rail = anchor(Vector3(0, 2, 0));
	const RID carriage = rigid_box(Vector3(0, 2, 0), 0.25f);
	weightless(carriage);
	const RID j = joint();
	ps->_joint_make_slider(j, rail, Transform3D(), carriage, Transform3D());

	struct Leg
	{
		const char* name;
		Vector3 force;
		int param;
		double limit;
		float end_x;
	};
	const Leg legs[] = {
		{ "pushed up to the default upper limit", Vector3(20, 5, 3), -1, 0.0, 1.0f },
		{ "pushed back to a lower limit set live", Vector3(-20, -5, 3), PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_LOWER, -2.0, -2.0f },
		{ "pushed on to an upper limit set live", Vector3(20, 0, -4), PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_UPPER, 0.5, 0.5f },
		// As in Godot, a lower limit above the upper one holds the carriage on the rail only.
		{ "pushed on past a lower limit set above the upper", Vector3(20, 0, -4),
				PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_LOWER, 1.0, 10.0f },
	};
	for (const Leg& leg : legs)
	{
		SCOPED_TRACE(leg.name);
		if (leg.param >= 0)
		{
			ps->_slider_joint_set_param(j, (PhysicsServer3D::SliderJointParam)leg.param, leg.limit);
		}
		ps->_body_set_constant_force(carriage, leg.force);
		float low = (float)ps->_slider_joint_get_param(j, PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_LOWER);
		float high = (float)ps->_slider_joint_get_param(j, PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_UPPER);
		const bool free = low > high;
		if (free)
		{
			low = -1e9f;
			high = 1e9f;
		}
		for (int i = 0; i < 150; ++i)
		{
			frame();
			const Vector3 at = origin(carriage);
			ASSERT_GE(at.x, low - 0.03f) << "frame " << i;
			ASSERT_LE(at.x, high + 0.03f) << "frame " << i;
			ASSERT_NEAR(at.y, 2.0f, 0.01f) << "frame " << i;
			ASSERT_NEAR(at.z, 0.0f, 0.01f) << "frame " << i;
			ASSERT_LT(basis_difference(basis(carriage), Basis()), 0.01f) << "frame " << i;
		}
		if (free)
		{
			EXPECT_GT(origin(carriage).x, leg.end_x);
		}
		else
		{
			EXPECT_NEAR(origin(carriage).x, leg.end_x, 0.03f);
		}
	}
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, APinChainHangsBelowItsAnchorWithEveryPinHeld)
{
	// Pivot i sits at 5 - 0.5 i; link i hangs from pivot i, its centre a quarter below.
	constexpr int kLinks = 5;
	const RID top = anchor(Vector3(0, 5, 0));
	std::vector<RID> links;
	for (int i = 0; i < kLinks; ++i)
	{
		links.push_back(ball(Vector3(0, 5 - 0.25f - 0.5f * i, 0), 0.1f));
		// Air drag, so the swing dies down within the run.
		ps->_body_set_param(links.back(), PhysicsServer3D::BODY_PARAM_LINEAR_DAMP, 1.0);
		const RID j = joint();
		if (i == 0)
		{
			ps->_joint_make_pin(j, top, Vector3(), links[0], Vector3(0, 0.25f, 0));
		}
		else
		{
			ps->_joint_make_pin(j, links[i - 1], Vector3(0, -0.25f, 0), links[i], Vector3(0, 0.25f, 0));
		}
	}
	ps->_body_set_state(links.back(), PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(3, 0, 1));

	float widest = 0.0f;
	for (int f = 0; f < 720; ++f)
	{
		frame();
		ASSERT_LT(world_point(links[0], Vector3(0, 0.25f, 0)).distance_to(Vector3(0, 5, 0)), 0.02f) << "frame " << f;
		for (int i = 1; i < kLinks; ++i)
		{
			const Vector3 above = world_point(links[i - 1], Vector3(0, -0.25f, 0));
			const Vector3 below = world_point(links[i], Vector3(0, 0.25f, 0));
			ASSERT_LT(above.distance_to(below), 0.02f) << "pin " << i << ", frame " << f;
		}
		widest = std::fmax(widest, std::fabs(origin(links.back()).x));
	}
	EXPECT_GT(widest, 0.2f);
	for (int i = 0; i < kLinks; ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_TRUE(near_vector(origin(links[i]), Vector3(0, 5 - 0.25f - 0.5f * i, 0), 0.05f));
		EXPECT_LT(velocity(links[i]).length(), 0.05f);
	}
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, AMovedPinAnchorMovesWhereTheBodyHangs)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	const RID j = joint();
	ps->_joint_make_pin(j, a, Vector3(), b, Vector3(0, 1, 0));
	run(1.0);
	EXPECT_TRUE(near_vector(origin(b), Vector3(0, 4, 0), 0.02f));
	ps->_pin_joint_set_local_b(j, Vector3(0, 2, 0));
	ps->_pin_joint_set_local_a(j, Vector3(1, 0, 0));
	// The pin holds no rotation, so only drag calms the swing.
	ps->_body_set_param(b, PhysicsServer3D::BODY_PARAM_LINEAR_DAMP, 4.0);
	run(1.0);
	// The new anchors meet at once, and the ball settles under the new pivot.
	for (int f = 0; f < 480; ++f)
	{
		frame();
		ASSERT_LT(world_point(b, Vector3(0, 2, 0)).distance_to(Vector3(1, 5, 0)), 0.03f) << "frame " << f;
	}
	EXPECT_TRUE(near_vector(origin(b), Vector3(1, 3, 0), 0.03f));
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, AConeTwistKeepsItsSwingAndTwistWithinTheirSpans)
{
	// A bar hangs 0.5 m below its pivot, on a cone twist whose X axis (the twist axis) points down on
	// both sides. It is flung sideways and spun about its length.
	constexpr float kDegree = 3.14159265f / 180.0f;
	struct Case
	{
		const char* name;
		float swing_span;
		float twist_span;
		// Spans set before the bar enters the space reach the joint when it is built.
		bool set_first;
		bool swing_free;
		bool twist_free;
	};
	const Case cases[] = {
		{ "45 and 20 degrees", 45 * kDegree, 20 * kDegree, false, false, false },
		{ "45 and 20 degrees, set first", 45 * kDegree, 20 * kDegree, true, false, false },
		{ "a swing past a quarter turn", 120 * kDegree, 10 * kDegree, false, false, false },
		// Godot's cone holds nothing below 0.05 rad, and a half turn of twist is no limit.
		{ "spans that hold nothing", 0.02f, 180 * kDegree, false, true, true },
	};
	const Basis down(Vector3(0, 0, 1), -1.5707964f);
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.name);
		const Vector3 pivot(4.0f * (float)i, 5, 0);
		const RID a = anchor(pivot);
		const RID bar = body(PhysicsServer3D::BODY_MODE_RIGID, box_shape(Vector3(0.05f, 0.5f, 0.05f)), pivot - Vector3(0, 0.5f, 0));
		const RID j = joint();
		if (c.set_first)
		{
			ps->_body_set_space(bar, RID());
		}
		ps->_joint_make_cone_twist(j, a, Transform3D(down, Vector3()), bar, Transform3D(down, Vector3(0, 0.5f, 0)));
		ps->_cone_twist_joint_set_param(j, PhysicsServer3D::CONE_TWIST_JOINT_SWING_SPAN, c.swing_span);
		ps->_cone_twist_joint_set_param(j, PhysicsServer3D::CONE_TWIST_JOINT_TWIST_SPAN, c.twist_span);
		if (c.set_first)
		{
			ps->_body_set_space(bar, space);
		}
		ps->_body_set_state(bar, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(5, 0, 2));
		ps->_body_set_state(bar, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, Vector3(0, 4, 0));
		float widest_swing = 0.0f, widest_twist = 0.0f;
		for (int f = 0; f < 120; ++f)
		{
			frame();
			ASSERT_LT(world_point(bar, Vector3(0, 0.5f, 0)).distance_to(pivot), 0.02f) << "frame " << f;
			// The bar's own turn from hanging straight down, split into the swing of its long axis
			// and the twist about it.
			const Basis turn = basis(bar);
			const float swing = std::acos(std::fmin(1.0f, (float)turn.get_column(1).dot(Vector3(0, 1, 0))));
			const godot::Quaternion q = turn.get_rotation_quaternion();
			const float twist = std::fabs(2.0f * std::atan2((float)q.y, (float)q.w));
			widest_swing = std::fmax(widest_swing, swing);
			widest_twist = std::fmax(widest_twist, std::fmin(twist, 6.2831855f - twist));
			if (!c.swing_free)
			{
				ASSERT_LT(swing, c.swing_span + 2 * kDegree) << "frame " << f;
			}
			if (!c.twist_free)
			{
				ASSERT_LT(widest_twist, c.twist_span + 2 * kDegree) << "frame " << f;
			}
		}
		if (c.swing_free)
		{
			EXPECT_GT(widest_swing, 60 * kDegree);
		}
		else
		{
			EXPECT_GT(widest_swing, c.swing_span - 5 * kDegree);
		}
		EXPECT_GT(widest_twist, c.twist_free ? 60 * kDegree : c.twist_span - 3 * kDegree);
	}
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, JoinedBodiesCollideUntilCollisionsBetweenThemAreDisabled)
{
	const RID ground = floor_body();
	const RID box = rigid_box(Vector3(0, 0.5f, 0));
	const RID j = joint();
	// A vertical slider from the floor: its axis (X of the frames) turned onto -Y.
	const Basis down(Vector3(0, 0, 1), -1.5707964f);
	ps->_joint_make_slider(j, ground, Transform3D(down, Vector3(0, 1, 0)), box, Transform3D(down, Vector3()));
	ps->_slider_joint_set_param(j, PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_LOWER, -3.0);
	ps->_slider_joint_set_param(j, PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_UPPER, 3.0);
	run(1.0);
	EXPECT_NEAR(origin(box).y, 0.5f, 0.03f);
	ps->_joint_disable_collisions_between_bodies(j, true);
	run(2.0);
	// Through the floor, down to the far end of the rail.
	EXPECT_NEAR(origin(box).y, 0.5f - 3.0f, 0.05f);
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, APinPendulumSwingsThroughAsHighAsAHingePendulum)
{
	// Two 1 m pendulums released from the horizontal, one on a pin and one on a hinge about Z: the pin
	// holds the point only, so its bob loses no more height than the hinge's.
	const Vector3 pivots[] = { Vector3(-3, 5, 0), Vector3(3, 5, 0) };
	RID bobs[2];
	for (int i = 0; i < 2; ++i)
	{
		const RID a = anchor(pivots[i]);
		bobs[i] = ball(pivots[i] + Vector3(1, 0, 0), 0.1f);
		const RID j = joint();
		if (i == 0)
		{
			ps->_joint_make_pin(j, a, Vector3(), bobs[i], Vector3(-1, 0, 0));
		}
		else
		{
			ps->_joint_make_hinge_simple(j, a, Vector3(), Vector3(0, 0, 1), bobs[i], Vector3(-1, 0, 0), Vector3(0, 0, 1));
		}
	}
	// The highest each bob climbs on the far side, above its lowest point.
	float highest[2] = { 0.0f, 0.0f };
	for (int f = 0; f < 90; ++f)
	{
		frame();
		for (int i = 0; i < 2; ++i)
		{
			const Vector3 d = origin(bobs[i]) - pivots[i];
			ASSERT_NEAR(d.length(), 1.0f, 0.02f) << "bob " << i << ", frame " << f;
			if (d.x < 0.0f)
			{
				highest[i] = std::fmax(highest[i], (float)d.y + 1.0f);
			}
		}
	}
	// Released at the pivot's height: the hinge's bob comes most of the way back up under Godot's
	// default air drag.
	EXPECT_GT(highest[1], 0.75f);
	EXPECT_NEAR(highest[0] / highest[1], 1.0f, 0.05f);
	EXPECT_EQ(error_count(), 0u);
}

TEST_F(JointPhysics, APinsBiasSetsHowFastItsGapClosesAndItsClampCapsTheImpulse)
{
	struct Case
	{
		const char* name;
		double bias;
		double damping;
		double clamp;
		bool weighted;
		// Frames until a 0.3 m gap is under 0.1 m (-1: never within the run).
		int closed_by_low;
		int closed_by_high;
	};
	const Case cases[] = {
		{ "Godot's default bias", 0.3, 1.0, 0.0, false, 1, 2 },
		{ "a tenth of it", 0.03, 1.0, 0.0, false, 16, 30 },
		// Less damping lets the correction spring back faster.
		{ "a tenth of it, lightly damped", 0.03, 0.1, 0.0, false, 8, 15 },
		{ "a clamp above the weight", 0.3, 1.0, 0.5, true, 1, 10 },
		{ "a clamp below the weight", 0.3, 1.0, 0.05, true, -1, -1 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RID a = anchor(Vector3(0, 5, 0));
		const RID b = ball(Vector3(0, 4, 0), 0.1f);
		if (!c.weighted)
		{
			weightless(b);
		}
		const RID j = joint();
		ps->_joint_make_pin(j, a, Vector3(), b, Vector3(0, 1, 0));
		ps->_pin_joint_set_param(j, PhysicsServer3D::PIN_JOINT_BIAS, c.bias);
		ps->_pin_joint_set_param(j, PhysicsServer3D::PIN_JOINT_DAMPING, c.damping);
		ps->_pin_joint_set_param(j, PhysicsServer3D::PIN_JOINT_IMPULSE_CLAMP, c.clamp);
		run(0.5);
		ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(0.3f, 4, 0)));
		ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_SLEEPING, false);
		int closed = -1;
		float widest = 0.0f;
		for (int f = 0; f < 120; ++f)
		{
			frame();
			const float gap = world_point(b, Vector3(0, 1, 0)).distance_to(Vector3(0, 5, 0));
			widest = std::fmax(widest, gap);
			if (closed < 0 && gap < 0.1f)
			{
				closed = f + 1;
			}
		}
		if (c.closed_by_low < 0)
		{
			EXPECT_EQ(closed, -1);
			EXPECT_GT(widest, 1.0f);
		}
		else
		{
			EXPECT_GE(closed, c.closed_by_low);
			EXPECT_LE(closed, c.closed_by_high);
			EXPECT_LT(world_point(b, Vector3(0, 1, 0)).distance_to(Vector3(0, 5, 0)), 0.02f);
		}
		ps->_free_rid(j);
	}
	EXPECT_EQ(error_count(), 0u);
}
