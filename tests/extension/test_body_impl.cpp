// Bodies through the server, as Godot calls it: falling and resting, mass properties, forces and
// impulses, axis locks, contact reports, leaving and entering spaces, and the refusals.

#include "test_body_scene.h"

#include <cmath>
#include <functional>
#include <limits>

using Body = BodyScene;

// Drops one body of each shape from a height of 3 onto the floor, whose top is at y = 0. The
// longest fall, 2.6 m for the sphere, takes about 0.73 s, so 5 s leaves plenty of time to settle
// and fall asleep.
TEST_F(Body, BodiesOfEachShapeFallOntoAStaticFloorAndComeToRest)
{
	floor_body();
	struct Case
	{
		const char* name;
		RID shape;
		// Height of the body's origin above the floor once it lies still, which is half of the
		// shape's vertical extent.
		float rest_height;
	};
	const Case cases[] = {
		{ "box", box_shape(Vector3(0.5f, 0.5f, 0.5f)), 0.5f },
		{ "sphere", sphere_shape(0.4f), 0.4f },
		{ "cylinder", cylinder_shape(0.5f, 1.0f), 0.5f },
	};
	std::vector<RID> bodies;
	for (int i = 0; i < 3; ++i)
	{
		// The bodies stand 4 m apart, at x = -4, 0 and 4, so they cannot touch one another on the
		// way down.
		bodies.push_back(body(PhysicsServer3D::BODY_MODE_RIGID, cases[i].shape, Vector3(-4.0f + 4.0f * i, 3, 0)));
	}
	run(5.0);
	for (int i = 0; i < 3; ++i)
	{
		SCOPED_TRACE(cases[i].name);
		EXPECT_NEAR(origin(bodies[i]).y, cases[i].rest_height, 0.03f);
		EXPECT_LT(velocity(bodies[i]).length(), 0.05f);
		EXPECT_TRUE(sleeping(bodies[i]));
	}
	EXPECT_TRUE(host->messages().empty());
}

// Follows the mass properties through the server: inertia derived from the shape, a custom
// inertia, a custom centre of mass, and the reset. Then it checks by impulses that the engine
// really uses the final values.
TEST_F(Body, MassScalesTheShapesInertiaAndCustomValuesOverrideIt)
{
	// A 2 m cube at density 1 weighs 8 in the engine; the body imposes 2, so the inertia of each
	// axis is 2 * (2^2 + 2^2) / 12.
	const RID cube = rigid_box(Vector3(0, 5, 0), 1.0f);
	// Works out to 1.3333. The engine's own inertia for mass 8 would be 8 * 8 / 12 = 5.3333, and
	// imposing mass 2 scales it by 2 / 8.
	const float shape_inertia = 2.0f * 8.0f / 12.0f;
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_MASS, 2.0);
	// The lambdas ask the server again on every use, so each check sees the state after the latest
	// change and not a remembered copy.
	const auto inertia = [&]() { return Vector3(ps->_body_get_param(cube, PhysicsServer3D::BODY_PARAM_INERTIA)); };
	const auto center = [&]() {
		return Vector3(ps->_body_get_param(cube, PhysicsServer3D::BODY_PARAM_CENTER_OF_MASS));
	};
	EXPECT_TRUE(near_vector(inertia(), Vector3(shape_inertia, shape_inertia, shape_inertia), 1e-4f));

	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_INERTIA, Vector3(1, 2, 3));
	EXPECT_TRUE(near_vector(inertia(), Vector3(1, 2, 3), 1e-6f));
	// A zero vector is not stored as an inertia of zero: it drops the custom value, and the
	// inertia derived from the shape and the mass applies again.
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_INERTIA, Vector3());
	EXPECT_TRUE(near_vector(inertia(), Vector3(shape_inertia, shape_inertia, shape_inertia), 1e-4f));

	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_CENTER_OF_MASS, Vector3(0, 0.5f, 0));
	EXPECT_TRUE(near_vector(center(), Vector3(0, 0.5f, 0), 1e-6f));
	// A custom inertia is put back on top of the custom centre of mass, so the reset has both
	// overrides to remove.
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_INERTIA, Vector3(1, 2, 3));
	ps->_body_reset_mass_properties(cube);
	EXPECT_TRUE(near_vector(center(), Vector3(), 1e-6f));
	EXPECT_TRUE(near_vector(inertia(), Vector3(shape_inertia, shape_inertia, shape_inertia), 1e-4f));

	// The imposed mass is what an impulse meets.
	weightless(cube);
	// An impulse of 3 on mass 2 gives 1.5 m/s. At the shape's own mass of 8 it would give only
	// 0.375.
	ps->_body_apply_central_impulse(cube, Vector3(3, 0, 0));
	EXPECT_TRUE(near_vector(velocity(cube), Vector3(1.5f, 0, 0), 1e-5f));
	// Torque impulse over the principal moment.
	ps->_body_apply_torque_impulse(cube, Vector3(0, 0, shape_inertia));
	EXPECT_TRUE(near_vector(spin(cube), Vector3(0, 0, 1), 1e-4f));
}

// A mass set on a body that does not react to forces is kept for reading back, but its inertia
// reads as exactly zero.
TEST_F(Body, StaticAndKinematicBodiesKeepTheEngineMassButStoreTheirOwn)
{
	const RID slab = body(PhysicsServer3D::BODY_MODE_STATIC, box_shape(Vector3(1, 1, 1)), Vector3());
	const RID mover = body(PhysicsServer3D::BODY_MODE_KINEMATIC, box_shape(Vector3(1, 1, 1)), Vector3(5, 0, 0));
	for (const RID& rid : { slab, mover })
	{
		ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_MASS, 5.0);
		EXPECT_EQ(double(ps->_body_get_param(rid, PhysicsServer3D::BODY_PARAM_MASS)), 5.0);
		EXPECT_TRUE(near_vector(ps->_body_get_param(rid, PhysicsServer3D::BODY_PARAM_INERTIA), Vector3(), 0.0f));
	}
}

// The refusals include NaN, which the condition catches because it is written as a negated
// comparison: NaN > 0 is false, so its negation is true. Written as p_mass <= 0 it would let NaN
// through. Both signs of zero are refused as well.
TEST_F(Body, MassThatIsNotPositiveIsRefusedAndChangesNothing)
{
	const RID cube = rigid_box(Vector3(0, 5, 0));
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_MASS, 3.0);
	const double refused[] = { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), -0.0 };
	for (double mass : refused)
	{
		SCOPED_TRACE(mass);
		// Each value has to produce exactly one message, so what the previous round logged is
		// removed first.
		host->clear_messages();
		ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_MASS, mass);
		ASSERT_EQ(host->messages().size(), 1u);
		EXPECT_EQ(host->messages()[0].description, "Condition \"!(p_mass > 0.0f)\" is true.");
		EXPECT_EQ(host->messages()[0].message, "The mass of a body must be greater than 0.");
		EXPECT_FALSE(host->messages()[0].warning);
		EXPECT_EQ(double(ps->_body_get_param(cube, PhysicsServer3D::BODY_PARAM_MASS)), 3.0);
	}
	// The body still weighs 3.
	weightless(cube);
	// An impulse of 3 on mass 3 gives 1 m/s. This looks past the stored parameter at the mass the
	// engine works with.
	ps->_body_apply_central_impulse(cube, Vector3(0, 3, 0));
	EXPECT_TRUE(near_vector(velocity(cube), Vector3(0, 1, 0), 1e-5f));
}

// Each case sets up one kind of force before the first step and compares the velocity after one
// and after three steps. A force that is given once stays at 0.1 m/s, a constant one goes on to
// 0.3.
TEST_F(Body, GivenForcesActInTheNextStepOnlyAndConstantForcesInEvery)
{
	// Mass 2, no gravity, no damping: a force of 12 changes the velocity by 12 / 2 / 60 = 0.1 per step.
	undamped();
	struct Case
	{
		const char* name;
		// Takes the scene and the body as arguments, so the table can be built before any of the
		// bodies exists.
		std::function<void(BodyScene&, const RID&)> before_first_step;
		bool omit_force_integration;
		float after_one_step;
		float after_three_steps;
	};
	const Case cases[] = {
		{ "central force", [](BodyScene& s, const RID& b) { s.ps->_body_apply_central_force(b, Vector3(12, 0, 0)); },
				false, 0.1f, 0.1f },
		{ "two forces add up",
				[](BodyScene& s, const RID& b) {
					s.ps->_body_apply_central_force(b, Vector3(6, 0, 0));
					// The second force acts at a zero offset, so it adds 6 to the first one's 6
					// without any turning effect, and the result matches a single force of 12.
					s.ps->_body_apply_force(b, Vector3(6, 0, 0), Vector3());
				},
				false, 0.1f, 0.1f },
		{ "constant force", [](BodyScene& s, const RID& b) { s.ps->_body_add_constant_central_force(b, Vector3(12, 0, 0)); },
				false, 0.1f, 0.3f },
		{ "set constant force", [](BodyScene& s, const RID& b) { s.ps->_body_set_constant_force(b, Vector3(12, 0, 0)); },
				false, 0.1f, 0.3f },
		{ "omitted integration drops both",
				[](BodyScene& s, const RID& b) {
					s.ps->_body_apply_central_force(b, Vector3(12, 0, 0));
					s.ps->_body_add_constant_central_force(b, Vector3(12, 0, 0));
				},
				true, 0.0f, 0.0f },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RID cube = rigid_box(Vector3(0, 10, 0));
		ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_MASS, 2.0);
		weightless(cube);
		// Set before the forces are given, so no step can run with integration still on and let
		// part of them through.
		ps->_body_set_omit_force_integration(cube, c.omit_force_integration);
		c.before_first_step(*this, cube);
		frame();
		EXPECT_NEAR(velocity(cube).x, c.after_one_step, 1e-5f);
		frame();
		frame();
		EXPECT_NEAR(velocity(cube).x, c.after_three_steps, 1e-5f);
		// The next case puts its cube at the same place. Left in the space, this one would overlap
		// it and the contact would change the measured velocity.
		ps->_body_set_space(cube, RID());
	}
}

// Both forces are given while the body has no space. The one-time force would show as 1 m/s along
// x if it were saved up for the first step; the constant force is part of the body's settings and
// begins to act on entry.
TEST_F(Body, ForceGivenOutsideASpaceIsLostButAConstantForceActsOnceInside)
{
	const RID cube = keep(ps->_body_create());
	ps->_body_add_shape(cube, box_shape(Vector3(0.5f, 0.5f, 0.5f)), Transform3D(), false);
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_GRAVITY_SCALE, 0.0);
	ps->_body_apply_central_force(cube, Vector3(60, 0, 0));
	ps->_body_add_constant_central_force(cube, Vector3(0, 0, 6));
	ps->_body_set_state(cube, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(0, 10, 0)));
	// Entering the space comes last, after shape, gravity scale, forces and transform, so all of
	// these are taken over from the stored settings.
	ps->_body_set_space(cube, space);
	frame();
	// Mass 1: 6 / 60 per step along z, nothing along x.
	EXPECT_TRUE(near_vector(velocity(cube), Vector3(0, 0, 0.1f), 1e-5f));
}

// Pushes off the centre and checks both effects of the same force: the body turns, and it also
// moves as if pushed at the centre.
TEST_F(Body, ForceOffTheCentreTurnsTheBody)
{
	// A force F at lever arm r gives the torque r x F: (0, 0, 1) x (6, 0, 0) = (0, 6, 0).
	const RID cube = rigid_box(Vector3(0, 10, 0));
	weightless(cube);
	// With a moment of 1 about each axis, the torque of 6 gives 6 / 60 = 0.1 rad/s after one step.
	// The velocity gets the same number from a force of 6 on mass 1.
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_INERTIA, Vector3(1, 1, 1));
	ps->_body_apply_force(cube, Vector3(6, 0, 0), Vector3(0, 0, 1));
	frame();
	EXPECT_TRUE(near_vector(spin(cube), Vector3(0, 0.1f, 0), 1e-4f));
	EXPECT_NEAR(velocity(cube).x, 0.1f, 1e-4f);
}

// Lets a cube fall asleep on the floor, applies a constant force or torque through each of the
// five calls, and expects it awake in the next frame and moving soon after.
TEST_F(Body, ConstantForceOrTorqueWakesASleepingBody)
{
	floor_body();
	struct Case
	{
		const char* name;
		std::function<void(BodyScene&, const RID&)> push;
	};
	const Case cases[] = {
		{ "add constant central force",
				[](BodyScene& s, const RID& b) { s.ps->_body_add_constant_central_force(b, Vector3(0, 30, 0)); } },
		{ "add constant force",
				[](BodyScene& s, const RID& b) { s.ps->_body_add_constant_force(b, Vector3(0, 30, 0), Vector3()); } },
		{ "set constant force",
				[](BodyScene& s, const RID& b) { s.ps->_body_set_constant_force(b, Vector3(0, 30, 0)); } },
		{ "add constant torque",
				[](BodyScene& s, const RID& b) { s.ps->_body_add_constant_torque(b, Vector3(0, 50, 0)); } },
		{ "set constant torque",
				[](BodyScene& s, const RID& b) { s.ps->_body_set_constant_torque(b, Vector3(0, 50, 0)); } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RID cube = rigid_box(Vector3(0, 0.5f, 0));
		run(3.0);
		// Without this the test would prove nothing, since a cube that never slept would also pass
		// the check for being awake.
		ASSERT_TRUE(sleeping(cube));
		c.push(*this, cube);
		frame();
		EXPECT_FALSE(sleeping(cube));
		run(0.25);
		// One measure serves both kinds of push. A cube at rest gives 0.5 + 0; a lifted one gains
		// height and a twisted one gains spin, so either takes the sum past 0.6.
		EXPECT_GT(origin(cube).y + spin(cube).length(), 0.6f);
		ps->_body_set_space(cube, RID());
	}
}

// Covers three things: a lock stops its own axis only, a mode that holds the rotation does not
// pretend to be a set of locks, and axis values that are not a single axis are ignored.
TEST_F(Body, AxisLocksHoldTheLockedMotionOnly)
{
	undamped();
	const RID held = rigid_box(Vector3(0, 10, 0));
	// Gravity stays on for this body. Without the lock it would drop about 4.9 m in the second
	// that follows, while the motion along x must go on freely.
	ps->_body_set_axis_lock(held, PhysicsServer3D::BODY_AXIS_LINEAR_Y, true);
	ps->_body_set_state(held, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(1, 0, 0));
	run(1.0);
	EXPECT_NEAR(origin(held).y, 10.0f, 1e-4f);
	EXPECT_NEAR(origin(held).x, 1.0f, 0.02f);
	EXPECT_TRUE(ps->_body_is_axis_locked(held, PhysicsServer3D::BODY_AXIS_LINEAR_Y));

	// Rigid-linear holds every angular axis in the engine but reports only the stored flags.
	const RID linear = rigid_box(Vector3(5, 10, 0));
	weightless(linear);
	ps->_body_set_mode(linear, PhysicsServer3D::BODY_MODE_RIGID_LINEAR);
	ps->_body_apply_torque_impulse(linear, Vector3(1, 1, 1));
	EXPECT_TRUE(near_vector(spin(linear), Vector3(), 0.0f));
	EXPECT_FALSE(ps->_body_is_axis_locked(linear, PhysicsServer3D::BODY_AXIS_ANGULAR_X));
	// Going back to the rigid mode must release the rotation again, which shows that the hold came
	// from the mode and left nothing behind in the locks.
	ps->_body_set_mode(linear, PhysicsServer3D::BODY_MODE_RIGID);
	ps->_body_apply_torque_impulse(linear, Vector3(0, 0, 1));
	EXPECT_GT(spin(linear).z, 0.0f);

	// Values that name no single axis store nothing.
	for (int axis : { 3, 64, 0 })
	{
		// 3 combines the bits of linear x and linear y, 64 lies just past the last axis bit, and 0
		// names no axis at all.
		ps->_body_set_axis_lock(linear, (PhysicsServer3D::BodyAxis)axis, true);
		EXPECT_FALSE(ps->_body_is_axis_locked(linear, (PhysicsServer3D::BodyAxis)axis)) << axis;
	}
	// Makes sure that the combined value 3 was not taken apart and stored as separate locks on x
	// and y.
	EXPECT_FALSE(ps->_body_is_axis_locked(linear, PhysicsServer3D::BODY_AXIS_LINEAR_X));
}

// A cube rests on the floor with four contact points, one at each lower corner, and either body
// can be the one that reports them. The table varies the reporter and the cap on the number of
// reports.
TEST_F(Body, ContactReportsAreCappedAndPointTowardTheReportingBody)
{
	const RID ground = floor_body();
	// The two bodies get different ids, so a report that named the reporting body as its own
	// collider would be noticed.
	ps->_body_attach_object_instance_id(ground, 77);
	const RID cube = rigid_box(Vector3(0, 0.5f, 0));
	ps->_body_attach_object_instance_id(cube, 78);
	run(1.0);

	struct Case
	{
		const char* name;
		RID reporter;
		RID other;
		uint64_t other_id;
		int cap;
		int expected;
		// Direction of the reported normal, which points toward the reporter: up for the cube
		// standing on the floor, down for the floor below the cube.
		float normal_y;
	};
	const Case cases[] = {
		{ "no reports by default", cube, ground, 77, 0, 0, 1 },
		{ "cut at the cap", cube, ground, 77, 3, 3, 1 },
		{ "all four corners", cube, ground, 77, 8, 4, 1 },
		{ "the floor sees the cube above", ground, cube, 78, 8, 4, -1 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ps->_body_set_max_contacts_reported(c.reporter, c.cap);
		// Contacts are gathered during a step, so the new cap needs one frame before the state
		// object is read.
		frame();
		godot::PhysicsDirectBodyState3DExtension* s = state(c.reporter);
		ASSERT_NE(s, nullptr);
		// Stops the test when the count is off, because the loop below reads the contacts by index
		// up to the expected count.
		ASSERT_EQ(s->_get_contact_count(), c.expected);
		float impulse = 0.0f;
		for (int i = 0; i < c.expected; ++i)
		{
			EXPECT_TRUE(near_vector(s->_get_contact_local_normal(i), Vector3(0, c.normal_y, 0), 1e-3f));
			EXPECT_EQ(s->_get_contact_collider(i), c.other);
			EXPECT_EQ(s->_get_contact_collider_id(i), c.other_id);
			EXPECT_NEAR(s->_get_contact_local_position(i).y, 0.0f, 0.02f);
			EXPECT_NEAR(s->_get_contact_collider_position(i).y, 0.0f, 0.02f);
			EXPECT_TRUE(near_vector(s->_get_contact_collider_velocity_at_position(i), Vector3(), 1e-3f));
			// Multiplying by the sign of the normal makes the sum positive for both reporters, so
			// one expected weight fits either side.
			impulse += s->_get_contact_impulse(i).y * c.normal_y;
		}
		// The sum equals the full weight only when no contact was cut off; with the cap of 3, one
		// corner's share would be missing. For mass 1 the expected value is 9.8 / 60 = 0.163.
		if (c.expected == 4)
		{
			// The four corners carry the cube's weight for one step: m g dt.
			EXPECT_NEAR(impulse, 9.8f / 60.0f, 0.02f);
		}
		ps->_body_set_max_contacts_reported(c.reporter, 0);
	}
}

// Compares the velocities before leaving, while outside, and after coming back. No frame runs in
// between, so neither gravity nor damping can account for a difference.
TEST_F(Body, LeavingAndReenteringASpaceKeepsTheEngineVelocities)
{
	const RID cube = rigid_box(Vector3(0, 50, 0));
	ps->_body_set_state(cube, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, Vector3(0, 2, 0));
	run(0.5);
	const Vector3 falling = velocity(cube);
	const Vector3 turning = spin(cube);
	// Half a second of falling gives about 4.9 m/s, and default damping takes the spin from 2 to
	// about 1.9. The bounds only make sure there is real motion to preserve.
	ASSERT_LT(falling.y, -4.0f);
	ASSERT_GT(turning.y, 1.8f);
	ps->_body_set_space(cube, RID());
	EXPECT_TRUE(near_vector(velocity(cube), falling, 1e-6f));
	EXPECT_TRUE(near_vector(spin(cube), turning, 1e-6f));
	ps->_body_set_space(cube, space);
	EXPECT_TRUE(near_vector(velocity(cube), falling, 1e-6f));
	EXPECT_TRUE(near_vector(spin(cube), turning, 1e-6f));
	EXPECT_EQ(ps->_body_get_space(cube), space);
}

// Each part changes a setting on a body that is already in the space and looks for the effect in
// the motion, since a setting that was merely stored would still read back correctly.
TEST_F(Body, FilterAndSurfaceChangesReachShapesAlreadyInTheWorld)
{
	const RID ground = floor_body();
	ps->_body_set_param(ground, PhysicsServer3D::BODY_PARAM_BOUNCE, 1.0);

	// A layer and mask that no longer meet the floor's let the cube fall through it.
	const RID ghost = rigid_box(Vector3(-6, 0.5f, 0));
	run(0.5);
	ps->_body_set_collision_layer(ghost, 2);
	ps->_body_set_collision_mask(ghost, 2);
	run(1.0);
	// In the second after the change, free fall covers 4.9 m. A cube still held by the floor would
	// remain at 0.5.
	EXPECT_LT(origin(ghost).y, -1.0f);

	// Bounce given after the ball is in the world makes it rebound.
	const RID ball = body(PhysicsServer3D::BODY_MODE_RIGID, sphere_shape(0.5f), Vector3(0, 3, 0));
	ps->_body_set_param(ball, PhysicsServer3D::BODY_PARAM_BOUNCE, 1.0);
	float highest_after_bounce = 0.0f;
	bool bounced = false;
	// 150 frames are 2.5 s. The ball needs about 0.7 s to fall 2.5 m and as long to rise again, so
	// the top of the first rebound falls well inside the loop.
	for (int i = 0; i < 150; ++i)
	{
		frame();
		bounced = bounced || velocity(ball).y > 0.0f;
		// Heights count only once the ball has moved upwards. Its starting height of 3 would
		// otherwise satisfy the check below without any bounce.
		if (bounced)
		{
			highest_after_bounce = std::max(highest_after_bounce, (float)origin(ball).y);
		}
	}
	EXPECT_GT(highest_after_bounce, 2.0f);

	// Friction taken away after the box is in the world lets it slide on.
	undamped();
	ps->_body_set_param(ground, PhysicsServer3D::BODY_PARAM_FRICTION, 0.0);
	const RID slider = rigid_box(Vector3(6, 0.5f, -10));
	run(0.2);
	ps->_body_set_param(slider, PhysicsServer3D::BODY_PARAM_FRICTION, 0.0);
	ps->_body_set_state(slider, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(0, 0, 4));
	run(1.0);
	// The tolerance is tight for a slide of one second: a friction coefficient of just 0.02 would
	// take off 9.8 * 0.02 = 0.2 m/s and fail.
	EXPECT_NEAR(velocity(slider).z, 4.0f, 0.1f);
}

// Each case passes a Variant of a type the setting does not take and expects one error naming the
// failed condition, with no conversion and no change to the body.
TEST_F(Body, ValuesOfTheWrongVariantTypeAreRefusedAndChangeNothing)
{
	// The position is away from the origin on every axis, so a refused transform that fell back to
	// the identity would be seen.
	const RID cube = rigid_box(Vector3(1, 2, 3));
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_MASS, 2.0);
	struct Case
	{
		const char* name;
		std::function<void(BodyScene&, const RID&)> call;
		const char* description;
	};
	const Case cases[] = {
		{ "transform given a vector",
				[](BodyScene& s, const RID& b) {
					s.ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_TRANSFORM, Vector3(9, 9, 9));
				},
				"Condition \"p_value.get_type() != Variant::TRANSFORM3D\" is true." },
		{ "transform given nil",
				[](BodyScene& s, const RID& b) { s.ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_TRANSFORM, Variant()); },
				"Condition \"p_value.get_type() != Variant::TRANSFORM3D\" is true." },
		{ "linear velocity given a transform",
				[](BodyScene& s, const RID& b) {
					s.ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Transform3D());
				},
				"Condition \"p_value.get_type() != Variant::VECTOR3\" is true." },
		{ "angular velocity given a number",
				[](BodyScene& s, const RID& b) { s.ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, 1.0); },
				"Condition \"p_value.get_type() != Variant::VECTOR3\" is true." },
		{ "inertia given a number",
				[](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, PhysicsServer3D::BODY_PARAM_INERTIA, 4.0); },
				"Condition \"p_value.get_type() != Variant::VECTOR3\" is true." },
		{ "centre of mass given a string",
				[](BodyScene& s, const RID& b) {
					s.ps->_body_set_param(b, PhysicsServer3D::BODY_PARAM_CENTER_OF_MASS, godot::String("up"));
				},
				"Condition \"p_value.get_type() != Variant::VECTOR3\" is true." },
		{ "mass given a vector",
				[](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, PhysicsServer3D::BODY_PARAM_MASS, Vector3(1, 1, 1)); },
				"Condition \"!is_number(p_value)\" is true." },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		host->clear_messages();
		c.call(*this, cube);
		ASSERT_EQ(host->messages().size(), 1u);
		EXPECT_EQ(host->messages()[0].description, c.description);
		// No frame runs in this test, so gravity cannot move the cube and the comparisons can use
		// a tolerance of 0.
		EXPECT_TRUE(near_vector(origin(cube), Vector3(1, 2, 3), 0.0f));
		EXPECT_TRUE(near_vector(velocity(cube), Vector3(), 0.0f));
		EXPECT_TRUE(near_vector(spin(cube), Vector3(), 0.0f));
		EXPECT_EQ(double(ps->_body_get_param(cube, PhysicsServer3D::BODY_PARAM_MASS)), 2.0);
		EXPECT_TRUE(near_vector(ps->_body_get_param(cube, PhysicsServer3D::BODY_PARAM_CENTER_OF_MASS), Vector3(), 0.0f));
	}
	// Whole numbers are numbers.
	host->clear_messages();
	// An integer Variant passes the number check and reads back as 4.0, so the refusals above are
	// about the kind of value and not about requiring a float.
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_MASS, (int64_t)4);
	EXPECT_TRUE(host->messages().empty());
	EXPECT_EQ(double(ps->_body_get_param(cube, PhysicsServer3D::BODY_PARAM_MASS)), 4.0);
}

// Works on a body that never enters a space, so all the answers come from its stored settings.
TEST_F(Body, ParametersAndStatesReadBackAsStored)
{
	const RID cube = keep(ps->_body_create());
	ps->_body_set_param(cube, PhysicsServer3D::BODY_PARAM_FRICTION, 0.3);
	// The value is kept in single precision: 0.3 comes back as the double nearest to 0.3f, about
	// 0.30000001, and not as 0.3.
	EXPECT_EQ(double(ps->_body_get_param(cube, PhysicsServer3D::BODY_PARAM_FRICTION)), (double)0.3f);
	for (auto mode : { PhysicsServer3D::BODY_PARAM_LINEAR_DAMP_MODE, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP_MODE })
	{
		EXPECT_EQ(int64_t(ps->_body_get_param(cube, mode)), PhysicsServer3D::BODY_DAMP_MODE_COMBINE);
		ps->_body_set_param(cube, mode, (int64_t)PhysicsServer3D::BODY_DAMP_MODE_REPLACE);
		const Variant value = ps->_body_get_param(cube, mode);
		EXPECT_EQ(value.get_type(), Variant::INT);
		EXPECT_EQ(int64_t(value), PhysicsServer3D::BODY_DAMP_MODE_REPLACE);
		// A mode Godot does not have is refused.
		for (const Variant& bad : { Variant((int64_t)2), Variant((int64_t)-1), Variant(1.0) })
		{
			// 2 and -1 lie outside the two modes. 1.0 equals the replace mode in value but is a
			// float, so it is refused for its type; as that mode is already stored, only the error
			// count can show the refusal.
			ps->_body_set_param(cube, mode, bad);
			EXPECT_EQ(int64_t(ps->_body_get_param(cube, mode)), PhysicsServer3D::BODY_DAMP_MODE_REPLACE);
			EXPECT_EQ(host->count_messages("Condition \"!is_damp_mode(p_value)\" is true."), 1u);
			host->clear_messages();
		}
	}
	// Parameters and states that do not exist answer NIL, and writing to one does nothing. None of
	// this logs an error, as the check for an empty log further down confirms.
	EXPECT_EQ(ps->_body_get_param(cube, PhysicsServer3D::BODY_PARAM_MAX).get_type(), Variant::NIL);
	EXPECT_EQ(ps->_body_get_state(cube, (PhysicsServer3D::BodyState)5).get_type(), Variant::NIL);
	ps->_body_set_state(cube, (PhysicsServer3D::BodyState)-1, Vector3(1, 1, 1));

	ps->_body_set_state(cube, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(3, -2, 1));
	// Only the part of the velocity along the given axis is replaced: from (3, -2, 1) the y part
	// -2 becomes 5, and x and z stay.
	ps->_body_set_axis_velocity(cube, Vector3(0, 5, 0));
	EXPECT_TRUE(near_vector(velocity(cube), Vector3(3, 5, 1), 1e-6f));
	// A zero vector has no direction, so there is no axis to replace and the velocity must stay as
	// it is, without turning into NaN.
	ps->_body_set_axis_velocity(cube, Vector3());
	EXPECT_TRUE(near_vector(velocity(cube), Vector3(3, 5, 1), 1e-6f));

	ps->_body_set_state(cube, PhysicsServer3D::BODY_STATE_CAN_SLEEP, false);
	EXPECT_FALSE(bool(ps->_body_get_state(cube, PhysicsServer3D::BODY_STATE_CAN_SLEEP)));
	// Sleep outside a space is not stored.
	ps->_body_set_state(cube, PhysicsServer3D::BODY_STATE_SLEEPING, true);
	EXPECT_FALSE(sleeping(cube));
	EXPECT_EQ(ps->_body_get_direct_state(cube), nullptr);
	EXPECT_TRUE(host->messages().empty());

	// Slots past the end answer an empty RID and the identity after the slot list's index error.
	ps->_body_add_shape(cube, sphere_shape(0.5f), Transform3D(Basis(), Vector3(1, 0, 0)), false);
	ps->_body_add_shape(cube, sphere_shape(0.5f), Transform3D(), false);
	EXPECT_EQ(ps->_body_get_shape_count(cube), 2);
	EXPECT_EQ(ps->_body_get_shape(cube, 7), RID());
	EXPECT_EQ(ps->_body_get_shape_transform(cube, 7), Transform3D());
	// One error for each of the two reads past the end; the count and the reads within range add
	// none.
	EXPECT_EQ(host->messages().size(), 2u);
	EXPECT_TRUE(near_vector(ps->_body_get_shape_transform(cube, 0).origin, Vector3(1, 0, 0), 0.0f));
}

// Runs the same calls with three RIDs that are not bodies: one already freed, one that belongs to
// an area, and an empty one. All must give the same single error and the default answer of the
// call.
TEST_F(Body, CallsOnAnUnknownBodyReportItAndAnswerDefaults)
{
	const RID gone = ps->_body_create();
	ps->_free_rid(gone);
	const RID area = keep(ps->_area_create());
	for (const RID& rid : { gone, area, RID() })
	{
		struct Case
		{
			// Serves as the trace label and also as the function name that the error must carry.
			const char* function;
			std::function<void()> call;
		};
		const Case cases[] = {
			{ "_body_set_mode", [&]() { ps->_body_set_mode(rid, PhysicsServer3D::BODY_MODE_STATIC); } },
			{ "_body_get_mode", [&]() { EXPECT_EQ(ps->_body_get_mode(rid), PhysicsServer3D::BODY_MODE_STATIC); } },
			{ "_body_get_param",
					[&]() { EXPECT_EQ(ps->_body_get_param(rid, PhysicsServer3D::BODY_PARAM_MASS).get_type(), Variant::NIL); } },
			{ "_body_get_state",
					[&]() {
						EXPECT_EQ(ps->_body_get_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM).get_type(), Variant::NIL);
					} },
			{ "_body_apply_impulse", [&]() { ps->_body_apply_impulse(rid, Vector3(1, 0, 0), Vector3()); } },
			{ "_body_get_shape_transform",
					[&]() { EXPECT_EQ(ps->_body_get_shape_transform(rid, 0), Transform3D()); } },
			{ "_body_get_direct_state", [&]() { EXPECT_EQ(ps->_body_get_direct_state(rid), nullptr); } },
			{ "_body_test_motion",
					[&]() {
						EXPECT_FALSE(ps->_body_test_motion(rid, Transform3D(), Vector3(), 0.0, 1, false, false, nullptr));
					} },
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.function);
			host->clear_messages();
			c.call();
			ASSERT_EQ(host->messages().size(), 1u);
			EXPECT_EQ(host->messages()[0].description, "Parameter \"body\" is null.");
			// The error has to name the virtual that was called, so the lookup must report from
			// there and not from a shared helper whose name would tell the user nothing.
			EXPECT_EQ(host->messages()[0].function, c.function);
			EXPECT_EQ(host->messages()[0].file, "src/servers/kelvo_physics_server_3d.cpp");
		}
	}

	// A shape that is gone is reported after the body resolved, and adds nothing.
	const RID cube = keep(ps->_body_create());
	const RID shape = ps->_sphere_shape_create();
	ps->_free_rid(shape);
	host->clear_messages();
	ps->_body_add_shape(cube, shape, Transform3D(), false);
	ASSERT_EQ(host->messages().size(), 1u);
	// The message speaks of the shape and not of the body, which shows the order of the two
	// lookups.
	EXPECT_EQ(host->messages()[0].description, "Parameter \"shape\" is null.");
	EXPECT_EQ(ps->_body_get_shape_count(cube), 0);

	// The motion test needs a space.
	host->clear_messages();
	// The body itself is valid here but was never put into a space, so the call gets one step
	// further than in the table above before it fails.
	EXPECT_FALSE(ps->_body_test_motion(cube, Transform3D(), Vector3(0, -1, 0), 0.0, 1, true, false, nullptr));
	ASSERT_EQ(host->messages().size(), 1u);
	EXPECT_EQ(host->messages()[0].description, "Parameter \"space\" is null.");
}

// Sends negative, infinite and NaN values to the settings and checks for one error each. Then it
// rebuilds the body in the engine and lets it fall, which would go wrong if one of the values had
// been stored despite the error.
TEST_F(Body, ValuesTheEngineCannotUseAreRefusedAndTheBodyKeepsColliding)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	using P = PhysicsServer3D;
	struct Case
	{
		const char* name;
		std::function<void(BodyScene&, const RID&)> call;
		const char* message;
	};
	const Case cases[] = {
		{ "negative bounce", [](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, P::BODY_PARAM_BOUNCE, -0.5); },
				"The bounce of a body must be a finite number of 0 or more." },
		{ "friction NaN", [=](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, P::BODY_PARAM_FRICTION, nan); },
				"The friction of a body must be a finite number of 0 or more." },
		{ "negative linear damping",
				[](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, P::BODY_PARAM_LINEAR_DAMP, -1.0); },
				"The linear damping of a body must be a finite number of 0 or more." },
		{ "infinite angular damping",
				[=](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, P::BODY_PARAM_ANGULAR_DAMP, inf); },
				"The angular damping of a body must be a finite number of 0 or more." },
		{ "gravity scale NaN", [=](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, P::BODY_PARAM_GRAVITY_SCALE, nan); },
				"The gravity scale of a body must be finite." },
		{ "negative inertia",
				[](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, P::BODY_PARAM_INERTIA, Vector3(-1, 1, 1)); },
				"The inertia of a body must be finite and 0 or more on each axis." },
		{ "centre of mass NaN",
				[=](BodyScene& s, const RID& b) { s.ps->_body_set_param(b, P::BODY_PARAM_CENTER_OF_MASS, Vector3(0, nan, 0)); },
				"The center of mass of a body must be finite." },
		{ "linear velocity NaN",
				[=](BodyScene& s, const RID& b) { s.ps->_body_set_state(b, P::BODY_STATE_LINEAR_VELOCITY, Vector3(nan, 0, 0)); },
				"The linear velocity of a body must be finite." },
		{ "infinite angular velocity",
				[=](BodyScene& s, const RID& b) { s.ps->_body_set_state(b, P::BODY_STATE_ANGULAR_VELOCITY, Vector3(0, inf, 0)); },
				"The angular velocity of a body must be finite." },
		{ "transform NaN",
				[=](BodyScene& s, const RID& b) {
					s.ps->_body_set_state(b, P::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(0, nan, 0)));
				},
				"The transform of a body must be finite." },
		{ "constant force NaN",
				[=](BodyScene& s, const RID& b) { s.ps->_body_add_constant_central_force(b, Vector3(nan, 0, 0)); },
				"A force on a body must be finite." },
		{ "infinite torque", [=](BodyScene& s, const RID& b) { s.ps->_body_set_constant_torque(b, Vector3(inf, 0, 0)); },
				"A torque on a body must be finite." },
	};
	floor_body();
	const RID cube = rigid_box(Vector3(0, 2, 0));
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		host->clear_messages();
		c.call(*this, cube);
		// No frame runs between the cases, so the one message can only come from the call itself.
		ASSERT_EQ(host->messages().size(), 1u);
		EXPECT_EQ(host->messages()[0].message, c.message);
	}
	// A new engine body and new engine shapes are built from the stored settings: the cube still
	// falls onto the floor and stays on it.
	ps->_body_set_space(cube, RID());
	// Entering the space again hands all stored settings to the engine at once. A bad value that
	// was kept would surface here, as a refusal in the log or as a cube that does not land.
	ps->_body_set_space(cube, space);
	host->clear_messages();
	run(2.0);
	// From y = 2 the cube falls 1.5 m in about 0.55 s, so after 2 s it must be lying on the floor
	// at half its height.
	EXPECT_NEAR(origin(cube).y, 0.5f, 0.03f);
	EXPECT_TRUE(host->messages().empty());
	EXPECT_TRUE(host->printed().empty());
}

// The engine's own refusals reach Godot's output as a warning named as the system's; a transform
// the engine refuses is refused on Godot's side too, with Godot's error, so both keep the old one.
TEST_F(Body, AnEngineRefusalReachesGodotAsOneWarning)
{
	// Run for a moving and a fixed mode, since both have to refuse the same transform in the same
	// way.
	for (PhysicsServer3D::BodyMode mode : { PhysicsServer3D::BODY_MODE_RIGID, PhysicsServer3D::BODY_MODE_STATIC })
	{
		const Vector3 start(10.0f * (float)mode, 0, 0);
		// The radius of 1e38 is itself within the float range. Only together with the later
		// position does it overflow: 3e38 + 1e38 = 4e38, above the largest float of about 3.4e38.
		const RID ball = body(mode, sphere_shape(1e38f), start);
		host->clear_messages();
		// Finite for Godot, but the ball's box would overflow the engine's floats out there.
		ps->_body_set_state(ball, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(3e38f, 0, 0)));
		const std::vector<kelvo_host::Message> messages = host->messages();
		// Two messages in a fixed order: first the engine's warning, then the error raised on
		// Godot's side because the engine said no.
		ASSERT_EQ(messages.size(), 2u) << mode;
		EXPECT_TRUE(messages[0].warning);
		EXPECT_EQ(messages[0].description, "Kelvo: kvBody_SetTransform: position takes a shape beyond the float range");
		EXPECT_EQ(messages[0].message, "");
		EXPECT_FALSE(messages[1].warning);
		EXPECT_EQ(messages[1].function, "set_transform");
		EXPECT_EQ(messages[1].message,
				"Kelvo: the transform would take the object's shapes beyond the float range, so it is refused.");
		EXPECT_EQ(origin(ball), start) << mode;
		ps->_body_set_space(ball, RID());
		// Outside the space the answer no longer depends on a body in the world, so this checks
		// that the refused position was not kept for later either.
		EXPECT_EQ(origin(ball), start) << mode;
		EXPECT_TRUE(host->printed().empty());
	}
}
