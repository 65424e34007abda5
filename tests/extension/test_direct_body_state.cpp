// The direct body state Godot hands to scripts: what each of its calls reads or changes on the
// body, its space and its engine body.

#include "test_body_scene.h"

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/physics_direct_space_state3d.hpp>

#include <cmath>
#include <functional>

using DirectBodyState = BodyScene;
using godot::PhysicsDirectBodyState3DExtension;

// Checks the state object through which scripts read and change a body, mostly against values
// worked out by hand. A test makes a body, sets it up through the physics server, fetches its
// state and then compares answers, sometimes after stepping the space, because step length and
// contacts come from a step. A body keeps the same state object for its whole life, even while it
// is outside every space. Calls that cannot be answered, for a bad contact index or a state with
// no body, must return a default and log exactly one error.
TEST_F(DirectBodyState, InverseMassAndInertiaAreZeroForBodiesForcesDoNotMove)
{
	struct Case
	{
		const char* name;
		PhysicsServer3D::BodyMode mode;
		double inverse_mass;
		// Whether torque can turn the body. The rigid-linear mode separates this from mass: it has
		// an inverse mass but no inverse inertia.
		bool turns;
	};
	const Case cases[] = {
		{ "static", PhysicsServer3D::BODY_MODE_STATIC, 0.0, false },
		{ "kinematic", PhysicsServer3D::BODY_MODE_KINEMATIC, 0.0, false },
		{ "rigid", PhysicsServer3D::BODY_MODE_RIGID, 0.25, true },
		{ "rigid-linear", PhysicsServer3D::BODY_MODE_RIGID_LINEAR, 0.25, false },
	};
	float x = 0.0f;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Each cube is 1 m wide and placed 3 m from the last, so they never touch.
		const RID rid = body(c.mode, box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(x += 3.0f, 0, 0));
		ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_MASS, 4.0);
		PhysicsDirectBodyState3DExtension* s = state(rid);
		ASSERT_NE(s, nullptr);
		// The inverse of 4 is 0.25, which is exact in binary, so no tolerance is needed.
		EXPECT_EQ(s->_get_inverse_mass(), c.inverse_mass);
		// A 1 m cube of mass 4: 4 * 2 / 12 about each axis.
		const float inverse = c.turns ? 1.0f / (4.0f * 2.0f / 12.0f) : 0.0f;
		// No inertia was set, so it follows from shape and mass: 8 / 12 is 0.667, whose inverse is
		// 1.5 about each axis that can turn.
		EXPECT_TRUE(near_vector(s->_get_inverse_inertia(), Vector3(inverse, inverse, inverse), 1e-4f));
	}
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(DirectBodyState, InverseInertiaTensorTurnsWithTheBody)
{
	const RID rid = rigid_box(Vector3(0, 5, 0));
	// The z moment is zero on purpose: its inverse has to come out as zero, not as a division by
	// zero.
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_INERTIA, Vector3(2, 4, 0));
	PhysicsDirectBodyState3DExtension* s = state(rid);
	const Basis identity_tensor = s->_get_inverse_inertia_tensor();
	EXPECT_TRUE(near_vector(identity_tensor.rows[0], Vector3(0.5f, 0, 0), 1e-6f));
	EXPECT_TRUE(near_vector(identity_tensor.rows[1], Vector3(0, 0.25f, 0), 1e-6f));
	EXPECT_TRUE(near_vector(identity_tensor.rows[2], Vector3(0, 0, 0), 1e-6f));

	// A quarter turn about z swaps the x and y moments in world space.
	s->_set_transform(Transform3D(Basis(Vector3(0, 0, 1), (float)M_PI / 2.0f), Vector3(0, 5, 0)));
	const Basis turned = s->_get_inverse_inertia_tensor();
	// World x now lies along the body's y axis, whose moment is 4, hence 0.25 here and 0.5 in the
	// next row.
	EXPECT_TRUE(near_vector(turned.rows[0], Vector3(0.25f, 0, 0), 1e-5f));
	EXPECT_TRUE(near_vector(turned.rows[1], Vector3(0, 0.5f, 0), 1e-5f));
	EXPECT_TRUE(near_vector(s->_get_principal_inertia_axes().xform(Vector3(1, 0, 0)), Vector3(0, 1, 0), 1e-5f));

	// With every moment set, turned anyhow: the axes times the inverse moments times the axes
	// transposed, the tensor the body turns with.
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_INERTIA, Vector3(2, 4, 8));
	// Two turns about all three axes at once, so that a transposed or wrongly ordered product
	// cannot pass by symmetry as it might after a quarter turn.
	for (const Vector3& euler : { Vector3(0.3f, -1.2f, 2.5f), Vector3(-2.9f, 0.01f, 0.7f) })
	{
		s->_set_transform(Transform3D(Basis::from_euler(euler), Vector3(0, 5, 0)));
		const Basis axes = s->_get_principal_inertia_axes();
		// The inverse moments of 2, 4 and 8 are 0.5, 0.25 and 0.125. The transposed axes take a
		// world vector into the principal frame, the scale applies there, and the axes bring it
		// back.
		const Basis expected = axes * Basis::from_scale(Vector3(0.5f, 0.25f, 0.125f)) * axes.transposed();
		const Basis tensor = s->_get_inverse_inertia_tensor();
		for (int i = 0; i < 3; ++i)
		{
			EXPECT_TRUE(near_vector(tensor.rows[i], expected.rows[i], 1e-6f)) << "row " << i << " turned by " << euler.x;
		}
	}
}

TEST_F(DirectBodyState, CentreOfMassIsReportedInWorldAndBodySpace)
{
	const RID rid = rigid_box(Vector3(1, 2, 3));
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_CENTER_OF_MASS, Vector3(0, 0.25f, 0));
	PhysicsDirectBodyState3DExtension* s = state(rid);
	EXPECT_TRUE(near_vector(s->_get_center_of_mass_local(), Vector3(0, 0.25f, 0), 1e-6f));
	// The body is not turned, so the world position is its origin plus the local offset: 2 + 0.25
	// = 2.25.
	EXPECT_TRUE(near_vector(s->_get_center_of_mass(), Vector3(1, 2.25f, 3), 1e-6f));
}

TEST_F(DirectBodyState, TotalGravityAndDampingFollowTheSpaceAndTheBody)
{
	const RID rid = rigid_box(Vector3(0, 50, 0));
	// Halves the space's 9.8, which gives the 4.9 downwards expected below.
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_GRAVITY_SCALE, 0.5);
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_LINEAR_DAMP, 0.25);
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP, 0.75);
	frame();
	PhysicsDirectBodyState3DExtension* s = state(rid);
	// The body's own damping adds to the space's default of 0.1.
	EXPECT_TRUE(near_vector(s->_get_total_gravity(), Vector3(0, -4.9f, 0), 1e-5f));
	// 0.25 + 0.1 here, and 0.75 + 0.1 for the angular damping.
	EXPECT_NEAR(s->_get_total_linear_damp(), 0.35, 1e-7);
	EXPECT_NEAR(s->_get_total_angular_damp(), 0.85, 1e-7);
}

TEST_F(DirectBodyState, IntegrateForcesAddsGravityAndDampingStopsRatherThanReverses)
{
	struct Case
	{
		const char* name;
		double damp;
		Vector3 expected;
	};
	// One step of 0.1 s from (2, 0, 0) under 9.8 down, in a space without damping of its own.
	undamped();
	// Gravity is added first, giving (2, -0.98, 0), and the sum is then scaled by 1 - damp * step.
	// Damping 5 gives a factor of 0.5; damping 20 would give -1, which is held at zero so that the
	// body stops instead of turning back.
	const Case cases[] = {
		{ "undamped", 0.0, Vector3(2, -0.98f, 0) },
		{ "half damped", 5.0, Vector3(1, -0.49f, 0) },
		{ "overdamped", 20.0, Vector3() },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RID rid = rigid_box(Vector3(0, 50, 0));
		// Keeps the space's own step from applying gravity and damping, so that the explicit call
		// below is the only one that does.
		ps->_body_set_omit_force_integration(rid, true);
		ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_LINEAR_DAMP, c.damp);
		// This frame is what sets the step length that _integrate_forces uses.
		host->physics_frame(0.1);
		PhysicsDirectBodyState3DExtension* s = state(rid);
		// The step is held as a float, so the exact match is with 0.1f widened to double, not with
		// 0.1.
		EXPECT_NEAR(s->_get_step(), (double)0.1f, 0.0);
		// Set after the frame, so the integration starts from exactly this velocity.
		s->_set_linear_velocity(Vector3(2, 0, 0));
		s->_set_angular_velocity(Vector3(0, 0, 4));
		s->_integrate_forces();
		EXPECT_TRUE(near_vector(s->_get_linear_velocity(), c.expected, 1e-5f));
		// All cases use the same spot, so each body leaves the space before the next one arrives.
		ps->_body_set_space(rid, RID());
	}
}

TEST_F(DirectBodyState, StepIsTheLengthOfTheSpacesLastStep)
{
	const RID rid = rigid_box(Vector3(0, 50, 0));
	PhysicsDirectBodyState3DExtension* s = state(rid);
	// A space that has not stepped yet reports a step of zero.
	EXPECT_EQ(s->_get_step(), 0.0);
	frame();
	EXPECT_EQ(s->_get_step(), (double)(float)kStep);
	EXPECT_EQ(s->_get_space_state(), ps->_space_get_direct_state(space));
}

TEST_F(DirectBodyState, VelocityAtALocalPointIncludesTheSpin)
{
	const RID rid = rigid_box(Vector3(0, 50, 0));
	weightless(rid);
	// Puts the centre at (1, 0, 0), the same numbers as the local point asked for below. If that
	// point were taken as a world position, the lever arm would be zero and the spin would be
	// missing from the answer.
	ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(1, 0, 0)));
	PhysicsDirectBodyState3DExtension* s = state(rid);
	s->_set_linear_velocity(Vector3(0, 0, 1));
	// The spin adds (0, 0, 2) x (1, 0, 0) = (0, 2, 0) to the linear (0, 0, 1), giving (0, 2, 1).
	s->_set_angular_velocity(Vector3(0, 0, 2));
	// The point (1, 0, 0) of the body lies 1 m from its centre along x.
	EXPECT_TRUE(near_vector(s->_get_velocity_at_local_position(Vector3(1, 0, 0)), Vector3(0, 2, 1), 1e-5f));
	// The same state once the body is out of every space: nothing moves there.
	ps->_body_set_space(rid, RID());
	EXPECT_TRUE(near_vector(s->_get_velocity_at_local_position(Vector3(1, 0, 0)), Vector3(), 0.0f));
	EXPECT_EQ(s->_get_step(), 0.0);
	EXPECT_EQ(s->_get_space_state(), nullptr);
	// One state for the body's whole life, also across spaces.
	ps->_body_set_space(rid, space);
	// The pointer itself is compared, so a caller may keep it while the body leaves and re-enters
	// a space.
	EXPECT_EQ(state(rid), s);
}

TEST_F(DirectBodyState, ForwardedCallsActOnTheBody)
{
	floor_body();
	const RID rid = rigid_box(Vector3(0, 0.5f, 0));
	// The box starts resting on the floor, and three seconds let it fall asleep.
	run(3.0);
	PhysicsDirectBodyState3DExtension* s = state(rid);
	// Waking the body proves nothing unless it was asleep first.
	ASSERT_TRUE(s->_is_sleeping());
	s->_set_sleep_state(false);
	EXPECT_FALSE(s->_is_sleeping());

	s->_set_constant_force(Vector3(1, 0, 0));
	// Adds to the force set above instead of replacing it. With the off-centre force that follows,
	// the sum is (1, 0, 0) + (1, 0, 0) + (0, 0, 1) = (2, 0, 1).
	s->_add_constant_central_force(Vector3(1, 0, 0));
	s->_add_constant_force(Vector3(0, 0, 1), Vector3(0, 1, 0));
	EXPECT_TRUE(near_vector(s->_get_constant_force(), Vector3(2, 0, 1), 0.0f));
	// The lever arm from the centre of mass: (0, 1, 0) x (0, 0, 1) = (1, 0, 0).
	EXPECT_TRUE(near_vector(s->_get_constant_torque(), Vector3(1, 0, 0), 1e-6f));
	// Clears the torque left by the off-centre force, so that only the 3 about y remains.
	s->_set_constant_torque(Vector3());
	s->_add_constant_torque(Vector3(0, 3, 0));
	// Read through the server instead of the state, to show that both act on the same body.
	EXPECT_TRUE(near_vector(ps->_body_get_constant_torque(rid), Vector3(0, 3, 0), 0.0f));

	s->_set_transform(Transform3D(Basis(), Vector3(4, 2, 0)));
	EXPECT_TRUE(near_vector(s->_get_transform().origin, Vector3(4, 2, 0), 1e-6f));
	s->_apply_central_impulse(Vector3(0, 0, 1));
	// No frame has run since the constant force was set, so the velocity comes from the impulse
	// alone.
	EXPECT_TRUE(near_vector(s->_get_linear_velocity(), Vector3(0, 0, 1), 1e-5f));
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(DirectBodyState, ContactIndicesOutOfRangeReportGodotsIndexError)
{
	const RID rid = rigid_box(Vector3(0, 50, 0));
	PhysicsDirectBodyState3DExtension* s = state(rid);
	// With no contacts, even index 0 is out of range, which the cases rely on.
	ASSERT_EQ(s->_get_contact_count(), 0);
	struct Case
	{
		const char* function;
		// Makes the call and also checks that it returns the default for its type.
		std::function<void(int)> call;
		// The extra text that goes with the error; only the collider id call gives one.
		const char* message;
	};
	const Case cases[] = {
		{ "_get_contact_local_position", [&](int i) { EXPECT_EQ(s->_get_contact_local_position(i), Vector3()); }, "" },
		{ "_get_contact_local_normal", [&](int i) { EXPECT_EQ(s->_get_contact_local_normal(i), Vector3()); }, "" },
		{ "_get_contact_impulse", [&](int i) { EXPECT_EQ(s->_get_contact_impulse(i), Vector3()); }, "" },
		{ "_get_contact_local_velocity_at_position",
				[&](int i) { EXPECT_EQ(s->_get_contact_local_velocity_at_position(i), Vector3()); }, "" },
		{ "_get_contact_collider", [&](int i) { EXPECT_EQ(s->_get_contact_collider(i), RID()); }, "" },
		{ "_get_contact_collider_position", [&](int i) { EXPECT_EQ(s->_get_contact_collider_position(i), Vector3()); }, "" },
		{ "_get_contact_collider_id", [&](int i) { EXPECT_EQ(s->_get_contact_collider_id(i), 0u); },
				"Contact index out of range." },
		{ "_get_contact_collider_object", [&](int i) { EXPECT_EQ(s->_get_contact_collider_object(i), nullptr); }, "" },
		{ "_get_contact_collider_velocity_at_position",
				[&](int i) { EXPECT_EQ(s->_get_contact_collider_velocity_at_position(i), Vector3()); }, "" },
		{ "_get_contact_local_shape", [&](int i) { EXPECT_EQ(s->_get_contact_local_shape(i), 0); }, "" },
		{ "_get_contact_collider_shape", [&](int i) { EXPECT_EQ(s->_get_contact_collider_shape(i), 0); }, "" },
	};
	for (const Case& c : cases)
	{
		// One index below the range and one equal to the size, the first past its end.
		for (int index : { -1, 0 })
		{
			SCOPED_TRACE(std::string(c.function) + " " + std::to_string(index));
			host->clear_messages();
			c.call(index);
			ASSERT_EQ(host->messages().size(), 1u);
			const kelvo_host::Message m = host->messages()[0];
			EXPECT_EQ(m.description, "Index p_index = " + std::to_string(index) +
											 " is out of bounds ((int32_t)contacts.size() = 0).");
			EXPECT_EQ(m.message, c.message);
			EXPECT_EQ(m.function, c.function);
		}
	}
}

TEST_F(DirectBodyState, ContactsNameTheShapesThatTouchAsGodotNumbersThem)
{
	// Three floor slabs in one body and three shapes on the box; a disabled shape keeps its number.
	const RID ground = keep(ps->_body_create());
	ps->_body_set_mode(ground, PhysicsServer3D::BODY_MODE_STATIC);
	const RID slab = box_shape(Vector3(1, 0.5f, 1));
	for (int i = 0; i < 3; ++i)
	{
		// The slabs are centred at x = -3, 0 and 3 with their tops at y = 0. The first is disabled
		// but still takes number 0.
		ps->_body_add_shape(ground, slab, Transform3D(Basis(), Vector3(-3.0f + 3.0f * i, -0.5f, 0)), i == 0);
	}
	ps->_body_set_space(ground, space);
	const RID rid = keep(ps->_body_create());
	// Shape 0 sits a metre above the body's origin, so it stays clear of the floor.
	ps->_body_add_shape(rid, sphere_shape(0.2f), Transform3D(Basis(), Vector3(0, 1, 0)), false);
	// Shape 1 is disabled. It reaches lower than shape 2 and would touch first if it counted.
	ps->_body_add_shape(rid, box_shape(Vector3(0.3f, 0.3f, 0.3f)), Transform3D(), true);
	ps->_body_add_shape(rid, box_shape(Vector3(0.4f, 0.2f, 0.4f)), Transform3D(), false);
	// Over the third slab, so shape 2 meets shape 2. Numbering that skipped disabled shapes would
	// report 1 on either side.
	ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(3, 0.5f, 0)));
	// Contacts are recorded only up to this limit, so it is set before the body starts falling.
	ps->_body_set_max_contacts_reported(rid, 8);
	ps->_body_set_space(rid, space);
	run(1.0);
	PhysicsDirectBodyState3DExtension* s = state(rid);
	// Without a contact the loop below would pass without checking anything.
	ASSERT_GT(s->_get_contact_count(), 0);
	for (int i = 0; i < s->_get_contact_count(); ++i)
	{
		EXPECT_EQ(s->_get_contact_collider(i), ground) << i;
		EXPECT_EQ(s->_get_contact_local_shape(i), 2) << i;
		EXPECT_EQ(s->_get_contact_collider_shape(i), 2) << i;
	}
	// From the floor's side the numbers swap places.
	ps->_body_set_max_contacts_reported(ground, 8);
	// The floor has only just been given a limit, so one more step is needed to record its
	// contacts.
	run(1.0 / 60.0);
	PhysicsDirectBodyState3DExtension* g = state(ground);
	ASSERT_GT(g->_get_contact_count(), 0);
	EXPECT_EQ(g->_get_contact_local_shape(0), 2);
	EXPECT_EQ(g->_get_contact_collider_shape(0), 2);
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(DirectBodyState, ContactColliderObjectIsTheGodotObjectOfTheOtherBody)
{
	const RID ground = floor_body();
	// Any Godot object will do as the floor's node; the host makes extension objects.
	const GDExtensionObjectPtr node = host->instantiate("KelvoPhysicsDirectBodyState3D");
	ASSERT_NE(node, nullptr);
	ps->_body_attach_object_instance_id(ground, host->object_id(node));
	const RID rid = rigid_box(Vector3(0, 0.5f, 0));
	// A box lying flat can touch at several points; the limit of one makes the count below exact.
	ps->_body_set_max_contacts_reported(rid, 1);
	run(0.5);
	PhysicsDirectBodyState3DExtension* s = state(rid);
	ASSERT_EQ(s->_get_contact_count(), 1);
	godot::Object* collider = s->_get_contact_collider_object(0);
	ASSERT_NE(collider, nullptr);
	// Matched by instance id, the value that was attached to the floor.
	EXPECT_EQ(collider->get_instance_id(), host->object_id(node));
	host->destroy_object(node);
	// No step has run, so the contact is still listed, but its object is gone. The answer has to
	// be null and not a pointer obtained earlier.
	EXPECT_EQ(s->_get_contact_collider_object(0), nullptr);
}

TEST_F(DirectBodyState, AStateWithoutABodyAnswersDefaultsWithAnError)
{
	// Created by the host directly instead of being fetched for a body, so nothing ties it to one.
	const GDExtensionObjectPtr orphan = host->instantiate("KelvoPhysicsDirectBodyState3D");
	ASSERT_NE(orphan, nullptr);
	struct Case
	{
		const char* function;
		std::function<void()> call;
	};
	const Case cases[] = {
		{ "_get_total_gravity", [&]() { EXPECT_EQ(host->call<Vector3>(orphan, "_get_total_gravity"), Vector3()); } },
		{ "_get_inverse_mass", [&]() { EXPECT_EQ(host->call<double>(orphan, "_get_inverse_mass"), 0.0); } },
		{ "_get_transform", [&]() { EXPECT_EQ(host->call<Transform3D>(orphan, "_get_transform"), Transform3D()); } },
		{ "_set_linear_velocity", [&]() { host->call(orphan, "_set_linear_velocity", Vector3(1, 0, 0)); } },
		{ "_apply_central_impulse", [&]() { host->call(orphan, "_apply_central_impulse", Vector3(1, 0, 0)); } },
		{ "_get_contact_count", [&]() { EXPECT_EQ(host->call<int32_t>(orphan, "_get_contact_count"), 0); } },
		{ "_get_contact_collider", [&]() { EXPECT_EQ(host->call<RID>(orphan, "_get_contact_collider", 0), RID()); } },
		{ "_is_sleeping", [&]() { EXPECT_FALSE(host->call<bool>(orphan, "_is_sleeping")); } },
		{ "_integrate_forces", [&]() { host->call(orphan, "_integrate_forces"); } },
		{ "_get_space_state", [&]() { EXPECT_EQ(host->call<godot::PhysicsDirectSpaceState3D*>(orphan, "_get_space_state"), nullptr); } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.function);
		host->clear_messages();
		c.call();
		ASSERT_EQ(host->messages().size(), 1u);
		// Every call gives the same text; the function name is what tells them apart.
		EXPECT_EQ(host->messages()[0].description, "Parameter \"body\" is null.");
		EXPECT_EQ(host->messages()[0].function, c.function);
	}
	// The server does not own this object, so the test destroys it.
	host->destroy_object(orphan);
}

TEST_F(DirectBodyState, TotalGravityAndDampingTakeTheOverridesOfAreasAroundTheBody)
{
	struct Case
	{
		const char* name;
		// One mode serves both gravity and linear damping.
		int mode;
		Vector3 gravity;
		double linear_damp;
	};
	// An area pulling along +x with strength 2 and damping 3, around a body of gravity scale 0.5
	// and damping 1, in a space whose own gravity is 9.8 down and damping 0.1. The body's damping
	// adds to whatever the areas leave.
	const Case cases[] = {
		{ "combine", PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE, Vector3(1, -4.9f, 0), 4.1 },
		{ "replace", PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE, Vector3(1, 0, 0), 4.0 },
	};
	float x = 0.0f;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Areas are 10 m wide and 20 m apart, so a body lies only in its own.
		const Vector3 at(x += 20.0f, 50, 0);
		const RID area = keep(ps->_area_create());
		ps->_area_add_shape(area, box_shape(Vector3(5, 5, 5)), Transform3D(), false);
		ps->_area_set_transform(area, Transform3D(Basis(), at));
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE, (int64_t)c.mode);
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, Vector3(1, 0, 0));
		// Direction and strength are separate parameters: 2 along +x, halved by the body's gravity
		// scale, gives the 1 expected. Combining keeps the space's 9.8 as well, halved to 4.9
		// downwards.
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY, 2.0);
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_LINEAR_DAMP_OVERRIDE_MODE, (int64_t)c.mode);
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_LINEAR_DAMP, 3.0);
		ps->_area_set_space(area, space);
		const RID rid = rigid_box(at);
		ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_GRAVITY_SCALE, 0.5);
		// Combined damping is 0.1 + 3 + 1 = 4.1; replacing drops the space's 0.1 and leaves 4.
		ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_LINEAR_DAMP, 1.0);
		frame();
		frame();
		PhysicsDirectBodyState3DExtension* s = state(rid);
		EXPECT_TRUE(near_vector(s->_get_total_gravity(), c.gravity, 1e-5f));
		EXPECT_NEAR(s->_get_total_linear_damp(), c.linear_damp, 1e-6);
		// The area sets no override for angular damping, so the space's default still applies in
		// both cases.
		EXPECT_NEAR(s->_get_total_angular_damp(), 0.1, 1e-7);
	}
}
