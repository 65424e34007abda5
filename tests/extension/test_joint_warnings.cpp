// Parameters the engine's joints cannot honour are announced once per process, each with its own
// text (the slider's share one), whatever values and joints follow.
// One test, so the first print of every warning falls inside it.

#include "test_joint_scene.h"

#include <functional>
#include <vector>

using JointWarnings = JointScene;

// Checks that a warning's once-only state is shared across joints and values: each case is set
// once and must print, then set four more times over two joints and must stay silent. The space is
// never stepped, so only creating joints and setting parameters can print here.
TEST_F(JointWarnings, EachUnhonouredParameterWarnsOnceWithItsText)
{
	const RID a = anchor(Vector3(0, 5, 0));
	const RID b = ball(Vector3(0, 4, 0));
	std::vector<RID> pins, hinges, sliders, cones;
	// Two joints of each kind, so that the second can show that a warning already given through
	// the first is not repeated for it.
	for (int i = 0; i < 2; ++i)
	{
		pins.push_back(joint());
		// The ball sits 1 below the anchor, so its local point (0, 1, 0) lands on the anchor's
		// origin at (0, 5, 0) and the pin starts without any stretch.
		ps->_joint_make_pin(pins.back(), a, Vector3(), b, Vector3(0, 1, 0));
		hinges.push_back(joint());
		ps->_joint_make_hinge(hinges.back(), a, Transform3D(), b, Transform3D());
		sliders.push_back(joint());
		ps->_joint_make_slider(sliders.back(), a, Transform3D(), b, Transform3D());
		cones.push_back(joint());
		ps->_joint_make_cone_twist(cones.back(), a, Transform3D(), b, Transform3D());
	}
	// Making the joints must print nothing, or the first case below would count those messages as
	// its own.
	ASSERT_TRUE(host->messages().empty());

	struct Case
	{
		const char* text;
		// Called on each of the two joints, with a default value and then another; the first call warns.
		std::function<void(int, double)> set;
	};
	const std::vector<Case> cases = {
		{ "Kelvo: HingeJoint3D's BIAS parameter has no Kelvo equivalent and is ignored.",
				[&](int i, double v) { ps->_hinge_joint_set_param(hinges[i], PhysicsServer3D::HINGE_JOINT_BIAS, v); } },
		{ "Kelvo: HingeJoint3D's LIMIT_BIAS parameter has no Kelvo equivalent and is ignored.",
				[&](int i, double v) { ps->_hinge_joint_set_param(hinges[i], PhysicsServer3D::HINGE_JOINT_LIMIT_BIAS, v); } },
		{ "Kelvo: HingeJoint3D's LIMIT_SOFTNESS parameter has no Kelvo equivalent and is ignored.",
				[&](int i, double v) { ps->_hinge_joint_set_param(hinges[i], PhysicsServer3D::HINGE_JOINT_LIMIT_SOFTNESS, v); } },
		{ "Kelvo: HingeJoint3D's LIMIT_RELAXATION parameter has no Kelvo equivalent and is ignored.",
				[&](int i, double v) { ps->_hinge_joint_set_param(hinges[i], PhysicsServer3D::HINGE_JOINT_LIMIT_RELAXATION, v); } },
		{ "Kelvo: this SliderJoint3D parameter has no Kelvo equivalent (Kelvo's prismatic joint is a pure 1-DOF slider) "
		  "and is ignored.",
				[&](int i, double v) {
					// Both parameters go through one call because they share a text: the first
					// prints it, and the second must already be silent for the count of one to
					// hold.
					ps->_slider_joint_set_param(sliders[i], PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_SOFTNESS, v);
					ps->_slider_joint_set_param(sliders[i], PhysicsServer3D::SLIDER_JOINT_ANGULAR_LIMIT_UPPER, v);
				} },
		{ "Kelvo: ConeTwistJoint3D's SOFTNESS parameter has no Kelvo equivalent and is ignored.",
				[&](int i, double v) { ps->_cone_twist_joint_set_param(cones[i], PhysicsServer3D::CONE_TWIST_JOINT_SOFTNESS, v); } },
	};
	// Matched to the cases by index, so a case added or moved needs its value here at the same
	// place.
	const double defaults[] = { 0.3, 0.3, 0.9, 1.0, 1.0, 0.8 };
	for (size_t k = 0; k < cases.size(); ++k)
	{
		SCOPED_TRACE(cases[k].text);
		// Even a default value must warn.
		cases[k].set(0, defaults[k]);
		const std::vector<kelvo_host::Message> first = host->take_messages();
		// Stops the test here if nothing was printed, since the lines below read the first
		// element.
		ASSERT_EQ(first.size(), 1u);
		EXPECT_TRUE(first[0].warning);
		EXPECT_EQ(first[0].description, cases[k].text);
		EXPECT_EQ(first[0].function, "set_param");
		for (int i = 0; i < 2; ++i)
		{
			// 0.25 differs from every entry in defaults, so each joint sees a changed value and
			// then the default again.
			cases[k].set(i, 0.25);
			cases[k].set(i, defaults[k]);
		}
		EXPECT_TRUE(host->take_messages().empty());
	}

	// Honoured parameters never warn.
	ps->_pin_joint_set_param(pins[0], PhysicsServer3D::PIN_JOINT_BIAS, 0.5);
	ps->_pin_joint_set_param(pins[0], PhysicsServer3D::PIN_JOINT_DAMPING, 0.5);
	ps->_pin_joint_set_param(pins[0], PhysicsServer3D::PIN_JOINT_IMPULSE_CLAMP, 0.5);
	ps->_hinge_joint_set_param(hinges[0], PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER, 0.5);
	ps->_hinge_joint_set_param(hinges[0], PhysicsServer3D::HINGE_JOINT_MOTOR_TARGET_VELOCITY, 0.5);
	ps->_slider_joint_set_param(sliders[0], PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_LOWER, -0.5);
	ps->_cone_twist_joint_set_param(cones[0], PhysicsServer3D::CONE_TWIST_JOINT_BIAS, 0.5);
	ps->_cone_twist_joint_set_param(cones[0], PhysicsServer3D::CONE_TWIST_JOINT_RELAXATION, 0.5);
	ps->_cone_twist_joint_set_param(cones[0], PhysicsServer3D::CONE_TWIST_JOINT_SWING_SPAN, 0.5);
	ps->_cone_twist_joint_set_param(cones[0], PhysicsServer3D::CONE_TWIST_JOINT_TWIST_SPAN, 0.5);
	// The last take in the loop left the list empty, so anything found here, warning or error,
	// comes from the honoured parameters.
	EXPECT_TRUE(host->messages().empty());
}
