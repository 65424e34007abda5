// The joint calls of the server: what each kind stores and returns, which calls resolve which
// joints, and how a make call replaces, fails and refuses.

#include "test_joint_scene.h"

#include <functional>
#include <vector>

using JointCalls = JointScene;

namespace
{
// The test for missing joints compares this with the file recorded in each error, so those errors
// must be raised from the server's own source.
constexpr const char* kServerFile = "src/servers/kelvo_physics_server_3d.cpp";
}

// A table drives parameters of all four joint kinds through the same get, set, get sequence, then
// the hinge flags get the same treatment. No simulation step is run, so this covers stored values
// and not their effect on the bodies.
TEST_F(JointCalls, EachKindStartsFromItsDefaultsAndReturnsWhatWasSetAsAFloat)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	const RID pin = joint();
	const RID hinge = joint();
	const RID slider = joint();
	const RID cone = joint();
	ps->_joint_make_pin(pin, a, Vector3(), b, Vector3(0, 1, 0));
	ps->_joint_make_hinge(hinge, a, Transform3D(), b, Transform3D());
	ps->_joint_make_slider(slider, a, Transform3D(), b, Transform3D());
	ps->_joint_make_cone_twist(cone, a, Transform3D(), b, Transform3D());

	using Get = std::function<double(int)>;
	using Set = std::function<void(int, double)>;
	// The parameter enums differ by kind, so these wrappers take a plain int and cast it. That
	// lets one loop serve every kind and lets rows pass indices beyond an enum's end, such as 3
	// for a pin.
	const Get pin_get = [&](int p) { return ps->_pin_joint_get_param(pin, (PhysicsServer3D::PinJointParam)p); };
	const Set pin_set = [&](int p, double v) { ps->_pin_joint_set_param(pin, (PhysicsServer3D::PinJointParam)p, v); };
	const Get hinge_get = [&](int p) { return ps->_hinge_joint_get_param(hinge, (PhysicsServer3D::HingeJointParam)p); };
	const Set hinge_set = [&](int p, double v) { ps->_hinge_joint_set_param(hinge, (PhysicsServer3D::HingeJointParam)p, v); };
	const Get slider_get = [&](int p) { return ps->_slider_joint_get_param(slider, (PhysicsServer3D::SliderJointParam)p); };
	const Set slider_set = [&](int p, double v) { ps->_slider_joint_set_param(slider, (PhysicsServer3D::SliderJointParam)p, v); };
	const Get cone_get = [&](int p) { return ps->_cone_twist_joint_get_param(cone, (PhysicsServer3D::ConeTwistJointParam)p); };
	const Set cone_set = [&](int p, double v) { ps->_cone_twist_joint_set_param(cone, (PhysicsServer3D::ConeTwistJointParam)p, v); };

	// Rows point at the wrappers above instead of copying them, so the wrappers must outlive the
	// table.
	struct Case
	{
		const char* name;
		const Get* get;
		const Set* set;
		int param;
		double before;
		double value;
		// What reads back after the set: the value narrowed to float, or what the kind keeps.
		double after;
	};
	// EXPECT_EQ compares doubles exactly. 0.1 stored as a float and widened again is about
	// 0.1000000015, not 0.1, so the expected value has to go through the same narrowing.
	const double f01 = (double)0.1f;
	// No row repeats a parameter of the same joint, so each default is still untouched when its
	// row runs. Past the last parameter, pin, hinge and cone drop the value and read 0, while the
	// slider keeps it: index 40 reads back 0.1f.
	const Case cases[] = {
		{ "pin bias", &pin_get, &pin_set, 0, (double)0.3f, 0.1, f01 },
		{ "pin damping", &pin_get, &pin_set, 1, 1.0, 0.1, f01 },
		{ "pin impulse clamp", &pin_get, &pin_set, 2, 0.0, 0.1, f01 },
		{ "pin past the last parameter", &pin_get, &pin_set, 3, 0.0, 0.1, 0.0 },
		{ "hinge bias", &hinge_get, &hinge_set, 0, (double)0.3f, 0.1, f01 },
		{ "hinge upper limit", &hinge_get, &hinge_set, 1, (double)1.5707964f, 0.1, f01 },
		{ "hinge lower limit", &hinge_get, &hinge_set, 2, (double)-1.5707964f, 0.1, f01 },
		{ "hinge limit bias", &hinge_get, &hinge_set, 3, (double)0.3f, 0.1, f01 },
		{ "hinge limit softness", &hinge_get, &hinge_set, 4, (double)0.9f, 0.1, f01 },
		{ "hinge limit relaxation", &hinge_get, &hinge_set, 5, 1.0, 0.1, f01 },
		{ "hinge motor target velocity", &hinge_get, &hinge_set, 6, 0.0, 0.1, f01 },
		{ "hinge motor max impulse", &hinge_get, &hinge_set, 7, 1.0, 0.1, f01 },
		{ "hinge past the last parameter", &hinge_get, &hinge_set, 8, 0.0, 0.1, 0.0 },
		{ "slider upper limit", &slider_get, &slider_set, 0, 1.0, 0.1, f01 },
		{ "slider lower limit", &slider_get, &slider_set, 1, -1.0, 0.1, f01 },
		{ "slider angular limit upper, kept aside", &slider_get, &slider_set, 5, 0.0, 0.5, 0.5 },
		{ "slider parameter far past the list, kept aside", &slider_get, &slider_set, 40, 0.0, 0.1, f01 },
		{ "cone swing span", &cone_get, &cone_set, 0, (double)6.2831855f, 0.1, f01 },
		{ "cone twist span", &cone_get, &cone_set, 1, (double)6.2831855f, 0.1, f01 },
		{ "cone bias", &cone_get, &cone_set, 2, (double)0.3f, 0.1, f01 },
		{ "cone softness", &cone_get, &cone_set, 3, (double)0.8f, 0.1, f01 },
		{ "cone relaxation", &cone_get, &cone_set, 4, 1.0, 0.1, f01 },
		{ "cone past the last parameter", &cone_get, &cone_set, 5, 0.0, 0.1, 0.0 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ((*c.get)(c.param), c.before);
		(*c.set)(c.param, c.value);
		EXPECT_EQ((*c.get)(c.param), c.after);
	}
	// A slider parameter never set reads as 0 even after others were kept.
	EXPECT_EQ(slider_get(7), 0.0);

	struct FlagCase
	{
		PhysicsServer3D::HingeJointFlag flag;
		const char* name;
	};
	// Both real flags start false and read true once set. Value 2 is out of range, so its set is
	// ignored and it still reads false, which is what c.flag < 2 expresses.
	for (const FlagCase& c : { FlagCase{ PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT, "use limit" },
				 FlagCase{ PhysicsServer3D::HINGE_JOINT_FLAG_ENABLE_MOTOR, "enable motor" },
				 FlagCase{ (PhysicsServer3D::HingeJointFlag)2, "past the last flag" } })
	{
		SCOPED_TRACE(c.name);
		EXPECT_FALSE(ps->_hinge_joint_get_flag(hinge, c.flag));
		ps->_hinge_joint_set_flag(hinge, c.flag, true);
		EXPECT_EQ(ps->_hinge_joint_get_flag(hinge, c.flag), c.flag < 2);
	}
	// The out-of-range sets and gets above are expected to be silent as well as without effect.
	EXPECT_EQ(error_count(), 0u);
}

// Two tables split the calls by how they treat a RID that does not resolve to the right joint: the
// first group reports one error each, the second says nothing. Both groups' getters still return a
// neutral value.
TEST_F(JointCalls, AJointOfAnotherKindOrNoneIsReportedAsMissingExceptByTheQuietCalls)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	const RID pin = joint();
	ps->_joint_make_pin(pin, a, Vector3(), b, Vector3(0, 1, 0));
	const RID hinge = joint();
	ps->_joint_make_hinge(hinge, a, Transform3D(), b, Transform3D());
	// A joint RID that no make call has filled. It differs from RID(), which names nothing at all;
	// both are used below.
	const RID empty = joint();
	// Each row counts exactly one message, so anything left from the setup would spoil the first
	// count.
	host->clear_messages();

	struct Case
	{
		const char* function;
		std::function<void()> call;
	};
	// Getter rows check their fallback, 0.0 or false, inside the lambda, so the loop only has to
	// look at the message.
	const std::vector<Case> reported = {
		{ "_hinge_joint_set_param", [&] { ps->_hinge_joint_set_param(pin, PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER, 0.2); } },
		{ "_hinge_joint_get_param", [&] { EXPECT_EQ(ps->_hinge_joint_get_param(pin, PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER), 0.0); } },
		{ "_hinge_joint_set_flag", [&] { ps->_hinge_joint_set_flag(pin, PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT, true); } },
		{ "_hinge_joint_get_flag", [&] { EXPECT_FALSE(ps->_hinge_joint_get_flag(empty, PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT)); } },
		{ "_slider_joint_set_param", [&] { ps->_slider_joint_set_param(hinge, PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_UPPER, 2.0); } },
		{ "_slider_joint_get_param", [&] { EXPECT_EQ(ps->_slider_joint_get_param(pin, PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_UPPER), 0.0); } },
		{ "_cone_twist_joint_set_param", [&] { ps->_cone_twist_joint_set_param(pin, PhysicsServer3D::CONE_TWIST_JOINT_BIAS, 0.5); } },
		{ "_cone_twist_joint_get_param", [&] { EXPECT_EQ(ps->_cone_twist_joint_get_param(hinge, PhysicsServer3D::CONE_TWIST_JOINT_BIAS), 0.0); } },
		{ "_pin_joint_set_param", [&] { ps->_pin_joint_set_param(hinge, PhysicsServer3D::PIN_JOINT_BIAS, 0.5); } },
		{ "_pin_joint_get_param", [&] { EXPECT_EQ(ps->_pin_joint_get_param(empty, PhysicsServer3D::PIN_JOINT_BIAS), 0.0); } },
		{ "_joint_disable_collisions_between_bodies", [&] { ps->_joint_disable_collisions_between_bodies(empty, true); } },
		{ "_joint_is_disabled_collisions_between_bodies", [&] { EXPECT_FALSE(ps->_joint_is_disabled_collisions_between_bodies(RID())); } },
	};
	for (const Case& c : reported)
	{
		SCOPED_TRACE(c.function);
		c.call();
		// Taking the messages also empties the list for the next row. The size is asserted, not
		// just expected, because messages[0] is read right after.
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		ASSERT_EQ(messages.size(), 1u);
		EXPECT_FALSE(messages[0].warning);
		EXPECT_EQ(messages[0].description, "Parameter \"joint\" is null.");
		EXPECT_EQ(messages[0].function, c.function);
		EXPECT_EQ(messages[0].file, kServerFile);
	}
	// Nothing was changed by the refused calls.
	EXPECT_EQ(ps->_hinge_joint_get_param(hinge, PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER), (double)1.5707964f);
	EXPECT_FALSE(ps->_hinge_joint_get_flag(hinge, PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT));
	EXPECT_EQ(ps->_pin_joint_get_param(pin, PhysicsServer3D::PIN_JOINT_BIAS), (double)0.3f);

	// These fall back to a zero vector or JOINT_TYPE_MAX without an error, whether the RID holds
	// another kind, holds nothing yet or is empty.
	const std::vector<Case> quiet = {
		{ "_pin_joint_set_local_a", [&] { ps->_pin_joint_set_local_a(hinge, Vector3(1, 2, 3)); } },
		{ "_pin_joint_get_local_a", [&] { EXPECT_EQ(ps->_pin_joint_get_local_a(hinge), Vector3()); } },
		{ "_pin_joint_set_local_b", [&] { ps->_pin_joint_set_local_b(empty, Vector3(1, 2, 3)); } },
		{ "_pin_joint_get_local_b", [&] { EXPECT_EQ(ps->_pin_joint_get_local_b(RID()), Vector3()); } },
		{ "_joint_get_type", [&] { EXPECT_EQ(ps->_joint_get_type(empty), PhysicsServer3D::JOINT_TYPE_MAX); } },
		{ "_joint_clear", [&] { ps->_joint_clear(empty); } },
	};
	for (const Case& c : quiet)
	{
		SCOPED_TRACE(c.function);
		c.call();
		EXPECT_TRUE(host->take_messages().empty());
	}
}

// One RID is passed through every make call without being cleared in between, then cleared twice,
// then used for make calls that fail.
TEST_F(JointCalls, MakeCallsGiveTheirTypeAndReplaceOrClearWhatTheRidHeld)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	const RID j = joint();
	// JOINT_TYPE_MAX is the answer for a RID that holds no joint, so it serves below as the sign
	// that a joint is gone.
	EXPECT_EQ(ps->_joint_get_type(j), PhysicsServer3D::JOINT_TYPE_MAX);

	struct Case
	{
		const char* name;
		std::function<void()> make;
		PhysicsServer3D::JointType type;
	};
	// The order matters little except that the simple hinge follows a hinge: that row replaces a
	// joint of the same type, where the type alone could not show that a new one was built.
	const Case cases[] = {
		{ "pin", [&] { ps->_joint_make_pin(j, a, Vector3(), b, Vector3(0, 1, 0)); }, PhysicsServer3D::JOINT_TYPE_PIN },
		{ "hinge", [&] { ps->_joint_make_hinge(j, a, Transform3D(), b, Transform3D()); }, PhysicsServer3D::JOINT_TYPE_HINGE },
		{ "simple hinge",
				[&] { ps->_joint_make_hinge_simple(j, a, Vector3(), Vector3(1, 0, 0), b, Vector3(), Vector3(1, 0, 0)); },
				PhysicsServer3D::JOINT_TYPE_HINGE },
		{ "slider", [&] { ps->_joint_make_slider(j, a, Transform3D(), b, Transform3D()); }, PhysicsServer3D::JOINT_TYPE_SLIDER },
		{ "cone twist", [&] { ps->_joint_make_cone_twist(j, a, Transform3D(), b, Transform3D()); },
				PhysicsServer3D::JOINT_TYPE_CONE_TWIST },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		c.make();
		EXPECT_EQ(ps->_joint_get_type(j), c.type);
		// A new joint starts from its kind's defaults, whatever the last one was given.
		EXPECT_FALSE(ps->_joint_is_disabled_collisions_between_bodies(j));
		// Leaves a non-default setting behind, so the false check at the top of the next round
		// fails if the replacement inherits it.
		ps->_joint_disable_collisions_between_bodies(j, true);
		EXPECT_TRUE(ps->_joint_is_disabled_collisions_between_bodies(j));
	}
	EXPECT_EQ(error_count(), 0u);

	ps->_joint_clear(j);
	EXPECT_EQ(ps->_joint_get_type(j), PhysicsServer3D::JOINT_TYPE_MAX);
	// Clearing an already empty RID is allowed and stays silent.
	ps->_joint_clear(j);
	EXPECT_TRUE(host->messages().empty());

	// A failed make call leaves the RID empty: the pin before it is gone too. An empty body B is no
	// failure (the joint holds body A to the world); a body B that is not a body is.
	const RID gone = ps->_body_create();
	// Freed at once, so gone is a non-empty RID that no longer resolves to a body, unlike RID().
	ps->_free_rid(gone);
	ps->_joint_make_pin(j, a, Vector3(), b, Vector3(0, 1, 0));
	struct Failure
	{
		const char* name;
		RID body_a;
		RID body_b;
		const char* description;
	};
	// Body A is checked before body B and the first failure ends the call: with both wrong, only
	// the body_a error appears.
	for (const Failure& f : { Failure{ "a freed body B", a, gone, "Parameter \"body_b\" is null." },
				 Failure{ "no body A", RID(), b, "Parameter \"body_a\" is null." },
				 Failure{ "no body A and a freed body B", RID(), gone, "Parameter \"body_a\" is null." },
				 Failure{ "neither", RID(), RID(), "Parameter \"body_a\" is null." } })
	{
		SCOPED_TRACE(f.name);
		// Rebuilds a good pin each round. Without it, later rows would find the RID already empty
		// and could not show that the failing call removed a joint.
		ps->_joint_make_pin(j, a, Vector3(), b, Vector3(0, 1, 0));
		ps->_joint_make_pin(j, f.body_a, Vector3(), f.body_b, Vector3());
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		// The count covers both make calls, so the good one must add no message of its own.
		ASSERT_EQ(messages.size(), 1u);
		EXPECT_EQ(messages[0].description, f.description);
		EXPECT_EQ(messages[0].function, "_joint_make_pin");
		EXPECT_EQ(ps->_joint_get_type(j), PhysicsServer3D::JOINT_TYPE_MAX);
	}
}

// The points are read back first as the make call gave them, then after a set on each side. The
// two sides get different values, so a mix-up of A and B would show, and all components are exact
// in float, so no tolerance is needed.
TEST_F(JointCalls, PinLocalPointsMoveOnlyTheOriginOfTheirFrame)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	const RID j = joint();
	ps->_joint_make_pin(j, a, Vector3(0.5f, 0, 0), b, Vector3(0, 1, 0));
	EXPECT_EQ(ps->_pin_joint_get_local_a(j), Vector3(0.5f, 0, 0));
	EXPECT_EQ(ps->_pin_joint_get_local_b(j), Vector3(0, 1, 0));
	ps->_pin_joint_set_local_a(j, Vector3(1, 2, 3));
	ps->_pin_joint_set_local_b(j, Vector3(-1, 0, 2));
	EXPECT_EQ(ps->_pin_joint_get_local_a(j), Vector3(1, 2, 3));
	EXPECT_EQ(ps->_pin_joint_get_local_b(j), Vector3(-1, 0, 2));
	EXPECT_TRUE(host->messages().empty());
}

// The bodies passed are valid in every row, so the joint RID is the only reason for a refusal. The
// fall at the end checks that the refusal came before anything was attached to the ball.
TEST_F(JointCalls, AMakeCallOnARidThatJointCreateDidNotMakeIsRefusedAndJoinsNothing)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	// Created straight from the server because it is freed on the next line; what remains is a RID
	// that once named a joint.
	const RID freed = ps->_joint_create();
	ps->_free_rid(freed);
	struct Case
	{
		const char* name;
		RID rid;
	};
	for (const Case& c : { Case{ "a body's RID", b }, Case{ "a freed joint RID", freed }, Case{ "the empty RID", RID() } })
	{
		SCOPED_TRACE(c.name);
		ps->_joint_make_pin(c.rid, a, Vector3(), b, Vector3(0, 1, 0));
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		ASSERT_EQ(messages.size(), 1u);
		EXPECT_EQ(messages[0].description, "Condition \"!joint_owner.owns(p_joint)\" is true.");
		EXPECT_EQ(messages[0].function, "_joint_make_pin");
		// The type query runs after the messages were taken, so it must be silent too: an error
		// from it would make the next row count two, or fail the last check.
		EXPECT_EQ(ps->_joint_get_type(c.rid), PhysicsServer3D::JOINT_TYPE_MAX);
	}
	// No joint was built behind anyone's back: the ball falls freely.
	const float start = origin(b).y;
	run(1.0);
	// Free fall for 1 s covers about 9.8 / 2 = 4.9 m, and the tolerance leaves room for stepping
	// and drag. A pin would have kept the ball 1 m below the anchor, where it started, for a drop
	// near 0.
	EXPECT_NEAR(start - origin(b).y, 4.9f, 0.3f);
	EXPECT_TRUE(host->messages().empty());
}
