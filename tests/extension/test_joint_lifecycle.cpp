// A joint follows its bodies: it acts once both are in one space, comes back after either leaves
// and returns, refuses to join bodies of two spaces, and outlives a freed body without touching it.

#include "test_joint_scene.h"

#include <algorithm>

using JointLifecycle = JointScene;

namespace
{
constexpr const char* kDifferentSpaces =
		"Kelvo: the two bodies of a joint are in different spaces; the joint acts once they share one.";
}

TEST_F(JointLifecycle, AJointActsOnceBothBodiesShareASpaceAndAgainAfterEveryMove)
{
	const RID a = anchor(Vector3(0, 5, 0));
	// Made outside every space: there is nothing to join yet, and nothing to say about it.
	const RID b = keep(ps->_body_create());
	ps->_body_add_shape(b, sphere_shape(0.2f), Transform3D(), false);
	ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(0, 4, 0)));
	const RID j = joint();
	ps->_joint_make_pin(j, a, Vector3(), b, Vector3(0, 1, 0));
	EXPECT_TRUE(host->messages().empty());

	const RID other = ps->_space_create();
	ps->_space_set_active(other, true);
	ps->_body_set_space(b, other);
	EXPECT_EQ(host->count_messages("Condition \"body_a->space != body_b->space\" is true.", kDifferentSpaces), 1u);
	host->clear_messages();
	run(0.5);
	EXPECT_LT(origin(b).y, 4.0f - 1.0f) << "no joint reaches across two worlds";

	struct Move
	{
		const char* name;
		RID body;
		RID to;
	};
	const Move moves[] = {
		{ "the ball joins the anchor's space", b, space },
		{ "the ball leaves and comes back", b, RID() },
		{ "", b, space },
		{ "the anchor leaves and comes back", a, RID() },
		{ "", a, space },
	};
	for (const Move& m : moves)
	{
		SCOPED_TRACE(m.name);
		ps->_body_set_space(m.body, m.to);
		if (m.to == RID())
		{
			continue;
		}
		ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(0.3f, 4, 0)));
		ps->_body_set_state(b, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3());
		run(1.0);
		EXPECT_LT(world_point(b, Vector3(0, 1, 0)).distance_to(Vector3(0, 5, 0)), 0.02f);
	}
	EXPECT_TRUE(host->messages().empty());
	ps->_free_rid(other);
}

TEST_F(JointLifecycle, AFreedBodyLeavesItsJointsHarmlessAndTheOtherBodyFree)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	const RID c = ball(Vector3(2, 4, 0));
	const RID pin = joint();
	const RID hinge = joint();
	ps->_joint_make_pin(pin, a, Vector3(), b, Vector3(0, 1, 0));
	ps->_joint_make_hinge(hinge, b, Transform3D(Basis(), Vector3(2, 0, 0)), c, Transform3D());
	run(0.5);
	const float c_before = origin(c).y;

	// The ball in the middle goes: the hinge's other body falls, the pin holds nothing.
	ps->_free_rid(b);
	made.erase(std::find(made.begin(), made.end(), b));
	run(1.0);
	EXPECT_LT(origin(c).y, c_before - 3.0f);

	// Every call on the joints of the freed body still works on what they kept.
	ps->_pin_joint_set_param(pin, PhysicsServer3D::PIN_JOINT_BIAS, 0.5);
	ps->_pin_joint_set_local_b(pin, Vector3(0, 2, 0));
	ps->_hinge_joint_set_flag(hinge, PhysicsServer3D::HINGE_JOINT_FLAG_ENABLE_MOTOR, true);
	ps->_joint_disable_collisions_between_bodies(hinge, true);
	EXPECT_EQ(ps->_joint_get_type(pin), PhysicsServer3D::JOINT_TYPE_PIN);
	EXPECT_EQ(ps->_pin_joint_get_param(pin, PhysicsServer3D::PIN_JOINT_BIAS), 0.5);
	// The body left in the space moves about without a joint reaching for the freed one.
	ps->_body_set_space(c, RID());
	ps->_body_set_space(c, space);
	ps->_body_set_space(a, RID());
	ps->_body_set_space(a, space);
	run(0.5);
	ps->_joint_clear(hinge);
	ps->_free_rid(pin);
	made.erase(std::find(made.begin(), made.end(), pin));
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(JointLifecycle, ABodyJoinedToItselfGetsNoEngineJoint)
{
	const RID b = ball(Vector3(0, 4, 0));
	const RID j = joint();
	ps->_joint_make_pin(j, b, Vector3(), b, Vector3(0, 1, 0));
	EXPECT_EQ(host->count_messages("Condition \"body_a == body_b\" is true.", "Kelvo: a joint needs two different bodies."), 1u);
	EXPECT_EQ(ps->_joint_get_type(j), PhysicsServer3D::JOINT_TYPE_PIN);
	run(0.5);
	EXPECT_LT(origin(b).y, 4.0f - 1.0f);
}

TEST_F(JointLifecycle, FreeingAJointLetsItsBodiesGo)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	const RID j = ps->_joint_create();
	ps->_joint_make_pin(j, a, Vector3(), b, Vector3(0, 1, 0));
	run(1.0);
	EXPECT_NEAR(origin(b).y, 4.0f, 0.02f);
	ps->_free_rid(j);
	run(1.0);
	EXPECT_LT(origin(b).y, 4.0f - 3.0f);
	// The body forgot the joint: leaving and entering a space touches nothing freed.
	ps->_body_set_space(b, RID());
	ps->_body_set_space(b, space);
	EXPECT_TRUE(host->messages().empty());
}
