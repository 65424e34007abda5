// Generic six-degrees-of-freedom joints through the server: which engine joint the per-axis settings
// make (weld, ball or drive), what each mode does to the bodies, the per-axis values kept, and the
// refusals of bad indices and ids.

#include "test_body_scene.h"

#include <cmath>
#include <functional>
#include <limits>

using godot::Quaternion;

namespace
{

using P = PhysicsServer3D;

constexpr Vector3::Axis X = Vector3::AXIS_X;
constexpr Vector3::Axis Y = Vector3::AXIS_Y;
constexpr Vector3::Axis Z = Vector3::AXIS_Z;

const char* const kDriveWarning = "Kelvo: Generic6DOFJoint3D drive mode does not enforce linear limits.";
const char* const kConeWarning =
		"Kelvo: Generic6DOFJoint3D ball mode uses one symmetric swing cone; angular Y/Z limits are merged.";

} // namespace

class Generic6DOF : public BodyScene
{
public:
	RID joint(const RID& p_a, const Transform3D& p_frame_a, const RID& p_b, const Transform3D& p_frame_b)
	{
		const RID rid = keep(ps->_joint_create());
		ps->_joint_make_generic_6dof(rid, p_a, p_frame_a, p_b, p_frame_b);
		return rid;
	}

	void param(const RID& p_joint, Vector3::Axis p_axis, P::G6DOFJointAxisParam p_param, double p_value)
	{
		ps->_generic_6dof_joint_set_param(p_joint, p_axis, p_param, p_value);
	}

	void flag(const RID& p_joint, Vector3::Axis p_axis, P::G6DOFJointAxisFlag p_flag, bool p_value)
	{
		ps->_generic_6dof_joint_set_flag(p_joint, p_axis, p_flag, p_value);
	}

	// A static anchor well away from a 0.5 m box whose centre is 0.5 m beyond the joint's pivot at
	// (0.5, 2, 0): held as a weld, the box stays where it is; on a ball it swings down about the pivot.
	struct Arm
	{
		RID anchor;
		RID box;
		RID joint;
	};
	Arm arm()
	{
		Arm out;
		out.anchor = body(P::BODY_MODE_STATIC, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Vector3(-2, 2, 0));
		out.box = rigid_box(Vector3(1, 2, 0), 0.25f);
		out.joint = joint(out.anchor, Transform3D(Basis(), Vector3(2.5f, 0, 0)), out.box,
				Transform3D(Basis(), Vector3(-0.5f, 0, 0)));
		return out;
	}

	// Frees the last p_count RIDs made, newest first.
	void release(size_t p_count)
	{
		for (size_t i = 0; i < p_count; ++i)
		{
			ps->_free_rid(made.back());
			made.pop_back();
		}
	}

	float angle_between(const Basis& p_a, const Basis& p_b)
	{
		const Quaternion q = (p_a.transposed() * p_b).get_rotation_quaternion();
		return 2.0f * std::acos(std::min(1.0f, (float)std::abs(q.w)));
	}

	Basis basis(const RID& p_body)
	{
		return Transform3D(ps->_body_get_state(p_body, P::BODY_STATE_TRANSFORM)).basis;
	}
};

TEST_F(Generic6DOF, SettingsPickAWeldABallOrADrive)
{
	enum Outcome
	{
		HELD,
		SWUNG,
		FELL
	};
	struct Case
	{
		const char* name;
		std::function<void(Generic6DOF&, const RID&)> setup;
		Outcome outcome;
	};
	// Limits whose lower end lies above the upper one lock an axis, yet open into a 1 rad cone and
	// twist once the joint is a ball.
	const auto reversed_angles = [](Generic6DOF& t, const RID& j) {
		for (Vector3::Axis axis : { X, Y, Z })
		{
			t.param(j, axis, P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT, 1.0);
			t.param(j, axis, P::G6DOF_JOINT_ANGULAR_UPPER_LIMIT, -1.0);
		}
	};
	const Case cases[] = {
		{ "as made", [](Generic6DOF&, const RID&) {}, HELD },
		{ "reversed angular limits", reversed_angles, HELD },
		{ "equal linear limits apart from zero",
				[](Generic6DOF& t, const RID& j) {
					t.param(j, Y, P::G6DOF_JOINT_LINEAR_LOWER_LIMIT, 0.5);
					t.param(j, Y, P::G6DOF_JOINT_LINEAR_UPPER_LIMIT, 0.5);
				},
				HELD },
		{ "no angular limit on Y and Z",
				[](Generic6DOF& t, const RID& j) {
					t.flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
					t.flag(j, Z, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
				},
				SWUNG },
		// The one cone stands for both swings, so Y's closed range keeps Z from swinging too.
		{ "no angular limit on Z alone",
				[](Generic6DOF& t, const RID& j) { t.flag(j, Z, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false); }, HELD },
		{ "angular range on Y and Z",
				[](Generic6DOF& t, const RID& j) {
					for (Vector3::Axis axis : { Y, Z })
					{
						t.param(j, axis, P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT, -1.0);
						t.param(j, axis, P::G6DOF_JOINT_ANGULAR_UPPER_LIMIT, 1.0);
					}
				},
				SWUNG },
		{ "angular motor on locked angles",
				[&](Generic6DOF& t, const RID& j) {
					reversed_angles(t, j);
					t.flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR, true);
				},
				SWUNG },
		{ "angular spring on locked angles",
				[&](Generic6DOF& t, const RID& j) {
					reversed_angles(t, j);
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING, true);
				},
				SWUNG },
		// A NaN end opens the twist alone; the closed cone still holds the arm up.
		{ "NaN twist limit",
				[](Generic6DOF& t, const RID& j) {
					t.param(j, X, P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT, std::numeric_limits<double>::quiet_NaN());
				},
				HELD },
		{ "no linear limit on Y",
				[](Generic6DOF& t, const RID& j) { t.flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT, false); }, FELL },
		{ "linear spring between equal limits",
				[](Generic6DOF& t, const RID& j) { t.flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING, true); }, FELL },
		{ "linear motor between equal limits",
				[](Generic6DOF& t, const RID& j) { t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR, true); }, FELL },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Arm a = arm();
		c.setup(*this, a.joint);
		const Vector3 pivot(0.5f, 2, 0);
		float lowest = 2.0f, farthest = 0.0f, nearest = 1.0f;
		for (int i = 0; i < 120; ++i)
		{
			frame();
			const Vector3 at = origin(a.box);
			lowest = std::min(lowest, (float)at.y);
			farthest = std::max(farthest, (float)at.distance_to(pivot));
			nearest = std::min(nearest, (float)at.distance_to(pivot));
		}
		const Vector3 at = origin(a.box);
		switch (c.outcome)
		{
			case HELD:
				EXPECT_TRUE(near_vector(at, Vector3(1, 2, 0), 0.02f));
				EXPECT_GT(lowest, 1.98f);
				EXPECT_LT(angle_between(basis(a.box), Basis()), 0.03f);
				break;
			case SWUNG:
				// The pivot holds while the box swings down about it under its weight.
				EXPECT_LT(farthest, 0.53f);
				EXPECT_GT(nearest, 0.47f);
				EXPECT_LT(lowest, 1.7f);
				break;
			case FELL:
				// Nothing sprung or driven holds it: it falls as if free.
				EXPECT_LT(at.y, -10.0f);
				break;
		}
		release(5);
		EXPECT_EQ(host->count_messages(kDriveWarning), 0u);
	}
}

TEST_F(Generic6DOF, BallConeFollowsTheWiderSwingLimitAndWarnsOnceWhenOnlyOneIsGiven)
{
	// A 1 m pendulum hung from the joint's X axis (turned to point down on both sides), kicked
	// sideways at 3 m/s: free, it would swing out about 1 rad.
	struct Case
	{
		const char* name;
		bool limit_y;
		double y_range;
		bool limit_z;
		double z_range;
		float largest_swing;
		size_t warnings;
	};
	const Case cases[] = {
		{ "no cone", false, 0.0, false, 0.0, 1.2f, 0 },
		{ "Y and Z", true, 0.1, true, 0.3, 0.35f, 0 },
		{ "Y alone", true, 0.3, false, 0.0, 0.35f, 1 },
		{ "Z alone after Y alone", false, 0.0, true, 0.3, 0.35f, 1 },
	};
	const Basis down(Vector3(0, 0, 1), -1.5707964f);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RID anchor = body(P::BODY_MODE_STATIC, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Vector3(-3, 2, 0));
		const RID bob = rigid_box(Vector3(0, 1, 0), 0.2f);
		const RID j = joint(anchor, Transform3D(down, Vector3(3, 0, 0)), bob, Transform3D(down, Vector3(0, 1, 0)));
		// Set up while the bob is out of the space, the joint is built once, when the bob comes back.
		ps->_body_set_space(bob, RID());
		const struct
		{
			Vector3::Axis axis;
			bool on;
			double range;
		} swings[] = { { Y, c.limit_y, c.y_range }, { Z, c.limit_z, c.z_range } };
		for (const auto& s : swings)
		{
			// Lower and upper of unequal size: the cone takes the larger magnitude.
			param(j, s.axis, P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT, -s.range);
			param(j, s.axis, P::G6DOF_JOINT_ANGULAR_UPPER_LIMIT, s.range * 0.5);
			flag(j, s.axis, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, s.on);
		}
		ps->_body_set_space(bob, space);
		ps->_body_set_state(bob, P::BODY_STATE_LINEAR_VELOCITY, Vector3(3, 0, 0));
		float largest = 0.0f;
		for (int i = 0; i < 90; ++i)
		{
			frame();
			const Vector3 arm = (origin(bob) - Vector3(0, 2, 0)).normalized();
			largest = std::max(largest, std::acos(std::min(1.0f, (float)-arm.y)));
		}
		if (c.largest_swing > 1.0f)
		{
			EXPECT_GT(largest, 0.9f);
		}
		else
		{
			EXPECT_LT(largest, c.largest_swing);
			EXPECT_GT(largest, 0.2f);
		}
		EXPECT_EQ(host->count_messages(kConeWarning), c.warnings);
		release(5);
	}
	for (const kelvo_host::Message& m : host->messages())
	{
		EXPECT_TRUE(m.warning) << m.description;
		EXPECT_EQ(m.function, "_create_joint_id");
	}
}

TEST_F(Generic6DOF, DriveSpringHoldsTheBodyAtTheEquilibriumPointAndWarnsOnceAboutLimits)
{
	// The pivot is the box's own centre: only the linear spring on Y acts, towards a point 0.3 m above
	// frame A's origin. A 4 Hz spring lets gravity pull it g / (2 pi 4)^2 below that.
	const RID anchor = body(P::BODY_MODE_STATIC, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Vector3(-3, 2, 0));
	const RID box = rigid_box(Vector3(0, 2, 0), 0.25f);
	const RID j = joint(anchor, Transform3D(Basis(), Vector3(3, 0, 0)), box, Transform3D());
	param(j, Y, P::G6DOF_JOINT_LINEAR_UPPER_LIMIT, 1.0);
	EXPECT_EQ(host->count_messages(kDriveWarning), 1u);
	flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING, true);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS, 4.0);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_DAMPING, 1.0);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_EQUILIBRIUM_POINT, 0.3);
	param(j, Y, P::G6DOF_JOINT_LINEAR_UPPER_LIMIT, 2.0);
	run(3.0);
	const float omega = 2.0f * 3.14159265f * 4.0f;
	EXPECT_TRUE(near_vector(origin(box), Vector3(0, 2.3f - 9.8f / (omega * omega), 0), 0.01f));
	EXPECT_LT(velocity(box).length(), 0.01f);
	EXPECT_EQ(host->count_messages(kDriveWarning), 1u);
	for (const kelvo_host::Message& m : host->messages())
	{
		EXPECT_TRUE(m.warning);
		EXPECT_EQ(m.function, "_create_joint_id");
	}
}

TEST_F(Generic6DOF, MotorsDriveAlongFrameAAsTurnedByBodyA)
{
	// Body A turned a quarter about X (Y onto Z), frame A a quarter about Z (X onto Y): frame A's X
	// axis points along world Z. Turned the other way round it would point along Y.
	struct Case
	{
		const char* name;
		std::function<void(Generic6DOF&, const RID&)> setup;
		bool linear;
	};
	const Case cases[] = {
		{ "linear motor on X (drive)",
				[](Generic6DOF& t, const RID& j) {
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR, true);
					t.param(j, X, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, 2.0);
					t.param(j, X, P::G6DOF_JOINT_LINEAR_MOTOR_FORCE_LIMIT, 1000.0);
				},
				true },
		{ "angular motor on X (ball)",
				[](Generic6DOF& t, const RID& j) {
					for (Vector3::Axis axis : { X, Y, Z })
					{
						t.flag(j, axis, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
					}
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR, true);
					t.param(j, X, P::G6DOF_JOINT_ANGULAR_MOTOR_TARGET_VELOCITY, 2.0);
					t.param(j, X, P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, 1000.0);
				},
				false },
		{ "angular motor on X (drive)",
				[](Generic6DOF& t, const RID& j) {
					t.flag(j, Z, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT, false);
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR, true);
					t.param(j, X, P::G6DOF_JOINT_ANGULAR_MOTOR_TARGET_VELOCITY, 2.0);
					t.param(j, X, P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, 1000.0);
				},
				false },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RID anchor = body(P::BODY_MODE_STATIC, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Vector3(-3, 2, 0));
		ps->_body_set_state(anchor, P::BODY_STATE_TRANSFORM,
				Transform3D(Basis(Vector3(1, 0, 0), 1.5707964f), Vector3(-3, 2, 0)));
		const RID box = rigid_box(Vector3(0, 2, 0), 0.25f);
		weightless(box);
		const RID j = joint(anchor, Transform3D(Basis(Vector3(0, 0, 1), 1.5707964f), Vector3(3, 0, 0)), box, Transform3D());
		c.setup(*this, j);
		run(0.5);
		EXPECT_TRUE(near_vector(c.linear ? velocity(box) : spin(box), Vector3(0, 0, 2), 0.05f));
		EXPECT_TRUE(near_vector(c.linear ? spin(box) : velocity(box), Vector3(), 0.05f));
		release(5);
	}
}

TEST_F(Generic6DOF, KeepsEveryAxisValueAndStartsLockedEverywhere)
{
	const Arm a = arm();
	for (Vector3::Axis axis : { X, Y, Z })
	{
		for (int p = 0; p < P::G6DOF_JOINT_MAX; ++p)
		{
			EXPECT_EQ(ps->_generic_6dof_joint_get_param(a.joint, axis, (P::G6DOFJointAxisParam)p), 0.0) << axis << " " << p;
		}
		for (int f = 0; f < P::G6DOF_JOINT_FLAG_MAX; ++f)
		{
			EXPECT_EQ(ps->_generic_6dof_joint_get_flag(a.joint, axis, (P::G6DOFJointAxisFlag)f), f <= 1) << axis << " " << f;
		}
	}
	// Values travel as doubles, unrounded to floats; each axis keeps its own.
	const auto value = [](int axis, int p) { return 0.1 + axis * 100.0 + p + 1e-9; };
	for (Vector3::Axis axis : { X, Y, Z })
	{
		for (int p = 0; p < P::G6DOF_JOINT_MAX; ++p)
		{
			param(a.joint, axis, (P::G6DOFJointAxisParam)p, value(axis, p));
		}
		for (int f = 0; f < P::G6DOF_JOINT_FLAG_MAX; ++f)
		{
			flag(a.joint, axis, (P::G6DOFJointAxisFlag)f, (f + axis) % 2 == 0);
		}
	}
	for (Vector3::Axis axis : { X, Y, Z })
	{
		for (int p = 0; p < P::G6DOF_JOINT_MAX; ++p)
		{
			// Exact in the bindings' own float type, double or float.
			auto kept = ps->_generic_6dof_joint_get_param(a.joint, axis, (P::G6DOFJointAxisParam)p);
			EXPECT_EQ(kept, (decltype(kept))value(axis, p)) << axis << " " << p;
		}
		for (int f = 0; f < P::G6DOF_JOINT_FLAG_MAX; ++f)
		{
			EXPECT_EQ(ps->_generic_6dof_joint_get_flag(a.joint, axis, (P::G6DOFJointAxisFlag)f), (f + axis) % 2 == 0)
					<< axis << " " << f;
		}
	}
	EXPECT_EQ(ps->_joint_get_type(a.joint), P::JOINT_TYPE_6DOF);
}

TEST_F(Generic6DOF, IndicesOutsideEitherBoundAreRefusedWithGodotsIndexError)
{
	const Arm a = arm();
	host->clear_messages();
	struct Case
	{
		int axis;
		int index;
		bool is_flag;
		const char* text;
	};
	const Case cases[] = {
		{ -1, 0, false, "Index (int)p_axis = -1 is out of bounds (3 = 3)." },
		{ 3, 0, false, "Index (int)p_axis = 3 is out of bounds (3 = 3)." },
		{ 0, -1, false, "Index (int)p_param = -1 is out of bounds ((int)PhysicsServer3D::G6DOF_JOINT_MAX = 22)." },
		{ 2, 22, false, "Index (int)p_param = 22 is out of bounds ((int)PhysicsServer3D::G6DOF_JOINT_MAX = 22)." },
		{ -1, 0, true, "Index (int)p_axis = -1 is out of bounds (3 = 3)." },
		{ 3, 0, true, "Index (int)p_axis = 3 is out of bounds (3 = 3)." },
		{ 0, -1, true, "Index (int)p_flag = -1 is out of bounds ((int)PhysicsServer3D::G6DOF_JOINT_FLAG_MAX = 6)." },
		{ 2, 6, true, "Index (int)p_flag = 6 is out of bounds ((int)PhysicsServer3D::G6DOF_JOINT_FLAG_MAX = 6)." },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		const Vector3::Axis axis = (Vector3::Axis)c.axis;
		if (c.is_flag)
		{
			flag(a.joint, axis, (P::G6DOFJointAxisFlag)c.index, false);
			EXPECT_FALSE(ps->_generic_6dof_joint_get_flag(a.joint, axis, (P::G6DOFJointAxisFlag)c.index));
		}
		else
		{
			param(a.joint, axis, (P::G6DOFJointAxisParam)c.index, 5.0);
			EXPECT_EQ(ps->_generic_6dof_joint_get_param(a.joint, axis, (P::G6DOFJointAxisParam)c.index), 0.0);
		}
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		ASSERT_EQ(messages.size(), 2u);
		const char* const functions[] = { c.is_flag ? "set_flag" : "set_param", c.is_flag ? "get_flag" : "get_param" };
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_EQ(messages[i].description, c.text);
			EXPECT_EQ(messages[i].function, functions[i]);
			EXPECT_FALSE(messages[i].warning);
		}
	}
	// Nothing in range moved: every value is still as made, and the box is still welded.
	for (Vector3::Axis axis : { X, Y, Z })
	{
		for (int p = 0; p < P::G6DOF_JOINT_MAX; ++p)
		{
			EXPECT_EQ(ps->_generic_6dof_joint_get_param(a.joint, axis, (P::G6DOFJointAxisParam)p), 0.0);
		}
		for (int f = 0; f < P::G6DOF_JOINT_FLAG_MAX; ++f)
		{
			EXPECT_EQ(ps->_generic_6dof_joint_get_flag(a.joint, axis, (P::G6DOFJointAxisFlag)f), f <= 1);
		}
	}
	run(1.0);
	EXPECT_TRUE(near_vector(origin(a.box), Vector3(1, 2, 0), 0.02f));
}

TEST_F(Generic6DOF, OnlyAChangedSettingReachesTheEngine)
{
	// A drive joint whose linear spring holds the box still until it sleeps. Rebuilding the engine
	// joint or updating a drive wakes the box, so a sleeping box shows that nothing reached the engine.
	const RID anchor = body(P::BODY_MODE_STATIC, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Vector3(-3, 2, 0));
	const RID box = rigid_box(Vector3(0, 2, 0), 0.25f);
	const RID j = joint(anchor, Transform3D(Basis(), Vector3(3, 0, 0)), box, Transform3D());
	flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING, true);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS, 4.0);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_DAMPING, 1.0);
	const auto settle = [&]() {
		for (int i = 0; i < 600 && !sleeping(box); ++i)
		{
			frame();
		}
		ASSERT_TRUE(sleeping(box));
	};
	struct Case
	{
		const char* name;
		std::function<void()> change;
		bool wakes;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const Case cases[] = {
		{ "flag to its value", [&]() { flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING, true); }, false },
		{ "limit to its value", [&]() { param(j, X, P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT, 0.0); }, false },
		{ "drive value to its value", [&]() { param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS, 4.0); }, false },
		{ "angular damping", [&]() { param(j, X, P::G6DOF_JOINT_ANGULAR_DAMPING, 0.5); }, false },
		{ "new motor velocity", [&]() { param(j, Z, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, 1.0); }, true },
		{ "same motor velocity", [&]() { param(j, Z, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, 1.0); }, false },
		{ "NaN motor velocity", [&]() { param(j, Z, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, nan); }, true },
		{ "NaN motor velocity again", [&]() { param(j, Z, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, nan); }, true },
		{ "flag changed", [&]() { flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING, true); }, true },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		settle();
		c.change();
		EXPECT_EQ(sleeping(box), !c.wakes);
	}
	EXPECT_EQ(ps->_generic_6dof_joint_get_param(j, X, P::G6DOF_JOINT_ANGULAR_DAMPING), 0.5);
	EXPECT_TRUE(std::isnan(ps->_generic_6dof_joint_get_param(j, Z, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY)));
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(Generic6DOF, CallsOnIdsWithoutAGenericJointAreRefused)
{
	const Arm a = arm();
	const RID fresh = keep(ps->_joint_create());
	host->clear_messages();
	for (const RID& rid : { fresh, a.box, RID() })
	{
		param(rid, X, P::G6DOF_JOINT_LINEAR_LOWER_LIMIT, 1.0);
		EXPECT_EQ(ps->_generic_6dof_joint_get_param(rid, X, P::G6DOF_JOINT_LINEAR_LOWER_LIMIT), 0.0);
		flag(rid, X, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR, true);
		EXPECT_FALSE(ps->_generic_6dof_joint_get_flag(rid, X, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR));
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		ASSERT_EQ(messages.size(), 4u);
		const char* const functions[] = { "_generic_6dof_joint_set_param", "_generic_6dof_joint_get_param",
			"_generic_6dof_joint_set_flag", "_generic_6dof_joint_get_flag" };
		for (int i = 0; i < 4; ++i)
		{
			EXPECT_EQ(messages[i].description, "Parameter \"joint\" is null.");
			EXPECT_EQ(messages[i].function, functions[i]);
			EXPECT_EQ(messages[i].file, "src/servers/kelvo_physics_server_3d.cpp");
		}
	}

	// A make call on an id the joint calls never made builds nothing at all.
	const size_t before = host->live_allocations();
	ps->_joint_make_generic_6dof(a.box, a.anchor, Transform3D(), a.box, Transform3D());
	EXPECT_EQ(host->live_allocations(), before);
	EXPECT_EQ(host->count_messages("Condition \"!joint_owner.owns(p_joint)\" is true.",
					  "Kelvo: joints are made only on RIDs from joint_create."),
			1u);
	host->clear_messages();

	// A missing body leaves the id without a joint, whatever it held before.
	struct Case
	{
		const char* name;
		RID body_a;
		RID body_b;
		const char* text;
	};
	const Case cases[] = {
		{ "body A", RID(), a.box, "Parameter \"body_a\" is null." },
		{ "body B", a.anchor, RID(), "Parameter \"body_b\" is null." },
		{ "both", RID(), RID(), "Parameter \"body_a\" is null." },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ps->_joint_make_generic_6dof(a.joint, a.anchor, Transform3D(), a.box, Transform3D());
		ASSERT_EQ(ps->_joint_get_type(a.joint), P::JOINT_TYPE_6DOF);
		ps->_joint_make_generic_6dof(a.joint, c.body_a, Transform3D(), c.body_b, Transform3D());
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		ASSERT_EQ(messages.size(), 1u);
		EXPECT_EQ(messages[0].description, c.text);
		EXPECT_EQ(messages[0].function, "_joint_make_generic_6dof");
		EXPECT_EQ(ps->_joint_get_type(a.joint), P::JOINT_TYPE_MAX);
	}
	// Without a joint the box just falls.
	run(1.0);
	EXPECT_LT(origin(a.box).y, 0.0f);
}

TEST_F(Generic6DOF, AJointOutlivingABodyKeepsItsSettingsAndHoldsNothing)
{
	// A sprung drive that holds the box up until its anchor is freed; after that every kind of
	// setting (a rebuild, a live update, a stored value) is only kept.
	const RID anchor = ps->_body_create();
	ps->_body_set_mode(anchor, P::BODY_MODE_STATIC);
	ps->_body_add_shape(anchor, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Transform3D(), false);
	ps->_body_set_state(anchor, P::BODY_STATE_TRANSFORM, Transform3D(Basis(Vector3(0, 1, 0), 1.0f), Vector3(-3, 2, 0)));
	ps->_body_set_space(anchor, space);
	const RID box = rigid_box(Vector3(0, 2, 0), 0.25f);
	const RID j = joint(anchor, Transform3D(Basis(), Vector3(3, 0, 0)), box, Transform3D());
	flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING, true);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS, 4.0);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_DAMPING, 1.0);
	run(1.0);
	EXPECT_GT(origin(box).y, 1.9f);

	ps->_free_rid(anchor);
	host->clear_messages();
	flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR, true);
	param(j, X, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, 3.0);
	param(j, X, P::G6DOF_JOINT_LINEAR_UPPER_LIMIT, 1.0);
	param(j, Z, P::G6DOF_JOINT_ANGULAR_ERP, 0.25);
	EXPECT_EQ(ps->_generic_6dof_joint_get_param(j, X, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY), 3.0);
	EXPECT_TRUE(ps->_generic_6dof_joint_get_flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR));
	EXPECT_EQ(ps->_generic_6dof_joint_get_param(j, Z, P::G6DOF_JOINT_ANGULAR_ERP), 0.25);
	EXPECT_EQ(ps->_joint_get_type(j), P::JOINT_TYPE_6DOF);
	run(1.0);
	EXPECT_LT(origin(box).y, -2.0f);
	EXPECT_TRUE(near_vector(Vector3(velocity(box).x, 0, velocity(box).z), Vector3(), 0.01f));
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(Generic6DOF, ALiveChangeReachesASleepingPair)
{
	// A ball pendulum hangs still under a motor held at zero speed until it sleeps; a new motor
	// speed alone (no rebuild) must set it turning.
	const RID anchor = body(P::BODY_MODE_STATIC, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Vector3(-3, 2, 0));
	const RID bob = rigid_box(Vector3(0, 1, 0), 0.2f);
	const RID j = joint(anchor, Transform3D(Basis(), Vector3(3, 0, 0)), bob, Transform3D(Basis(), Vector3(0, 1, 0)));
	for (Vector3::Axis axis : { X, Y, Z })
	{
		flag(j, axis, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
	}
	flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR, true);
	param(j, Y, P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, 100.0);
	for (int i = 0; i < 600 && !sleeping(bob); ++i)
	{
		frame();
	}
	ASSERT_TRUE(sleeping(bob));
	param(j, Y, P::G6DOF_JOINT_ANGULAR_MOTOR_TARGET_VELOCITY, 2.0);
	run(0.5);
	EXPECT_TRUE(near_vector(spin(bob), Vector3(0, 2, 0), 0.05f));
	EXPECT_NEAR(origin(bob).distance_to(Vector3(0, 2, 0)), 1.0f, 0.02f);
}
