// Generic six-degrees-of-freedom joints through the server: every axis Godot locks or limits is
// locked or limited here, whether body A stands still or turns; motors and springs act along body
// A's frame; an axis set that no engine joint holds exactly is held tighter, with one warning naming
// the axes; the per-axis values are kept, and bad indices and ids are refused.

#include "test_body_scene.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using godot::Quaternion;

namespace
{

using P = PhysicsServer3D;

constexpr Vector3::Axis X = Vector3::AXIS_X;
constexpr Vector3::Axis Y = Vector3::AXIS_Y;
constexpr Vector3::Axis Z = Vector3::AXIS_Z;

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

	void linear_range(const RID& p_joint, Vector3::Axis p_axis, double p_lower, double p_upper)
	{
		param(p_joint, p_axis, P::G6DOF_JOINT_LINEAR_LOWER_LIMIT, p_lower);
		param(p_joint, p_axis, P::G6DOF_JOINT_LINEAR_UPPER_LIMIT, p_upper);
	}

	void angular_range(const RID& p_joint, Vector3::Axis p_axis, double p_lower, double p_upper)
	{
		param(p_joint, p_axis, P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT, p_lower);
		param(p_joint, p_axis, P::G6DOF_JOINT_ANGULAR_UPPER_LIMIT, p_upper);
	}

	void angular_motor(const RID& p_joint, Vector3::Axis p_axis, double p_speed, double p_force)
	{
		flag(p_joint, p_axis, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR, true);
		param(p_joint, p_axis, P::G6DOF_JOINT_ANGULAR_MOTOR_TARGET_VELOCITY, p_speed);
		param(p_joint, p_axis, P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, p_force);
	}

	// A static anchor well away from a 0.5 m box whose centre is 0.5 m beyond the joint's pivot at
	// (0.5, 2, 0): held as a weld, the box stays where it is.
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

	Transform3D pose(const RID& p_body)
	{
		return Transform3D(ps->_body_get_state(p_body, P::BODY_STATE_TRANSFORM));
	}

	Basis basis(const RID& p_body) { return pose(p_body).basis; }
};

namespace
{

// Frame B as seen from frame A: where Godot's limits apply.
struct Relative
{
	Vector3 offset;
	// The turn as axis times angle, in frame A.
	Vector3 turn;
	// The angle between the two frames' X axes.
	float swing = 0.0f;
};

Relative relative(const Transform3D& p_frame_a, const Transform3D& p_frame_b)
{
	const Transform3D rel = p_frame_a.affine_inverse() * p_frame_b;
	Relative out;
	out.offset = rel.origin;
	Quaternion q = rel.basis.get_rotation_quaternion();
	if (q.w < 0)
	{
		q = Quaternion(-q.x, -q.y, -q.z, -q.w);
	}
	const float half = std::acos(std::fmin(1.0f, (float)q.w));
	const float scale = half > 1e-6f ? 2.0f * half / std::sin(half) : 2.0f;
	out.turn = Vector3(q.x, q.y, q.z) * scale;
	out.swing = std::acos(std::fmax(-1.0f, std::fmin(1.0f, (float)rel.basis.get_column(0).dot(Vector3(1, 0, 0)))));
	return out;
}

} // namespace

TEST_F(Generic6DOF, CommonSetsOfAxesHoldTheirLimitsUnderGravityAndAPushWithBodyAStillOrTurning)
{
	// A 0.4 m box hangs 0.5 m out along frame A's X from the pivot; gravity pulls it round Z, and a
	// push sends it along and about every axis. Each degree of freedom (linear X, Y, Z, then angular
	// X, Y, Z in frame A) is locked, kept in a range or free; a range must be reached, a lock held.
	enum Kind
	{
		LOCK,
		RANGE,
		FREE,
		CONE,
	};
	struct Freedom
	{
		Kind kind = LOCK;
		float lower = 0.0f;
		float upper = 0.0f;
	};
	struct Case
	{
		const char* name;
		std::function<void(Generic6DOF&, const RID&)> setup;
		Freedom freedoms[6];
		// The angular X speed of B against A the motor holds, if any.
		float spin = 0.0f;
	};
	const Freedom lock;
	const Freedom free_axis{ FREE };
	const Case cases[] = {
		{ "all locked", [](Generic6DOF&, const RID&) {}, { lock, lock, lock, lock, lock, lock } },
		{ "slider-like: linear X free",
				[](Generic6DOF& t, const RID& j) { t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT, false); },
				{ free_axis, lock, lock, lock, lock, lock } },
		{ "linear X within [-1, 1], the rest locked",
				[](Generic6DOF& t, const RID& j) { t.linear_range(j, X, -1.0, 1.0); },
				{ { RANGE, -1.0f, 1.0f }, lock, lock, lock, lock, lock } },
		{ "hinge-like: angular Z within [-0.5, 0.5]",
				[](Generic6DOF& t, const RID& j) { t.angular_range(j, Z, -0.5, 0.5); },
				{ lock, lock, lock, lock, lock, { RANGE, -0.5f, 0.5f } } },
		{ "ball with a cone: twist within 0.3, swings within 0.6",
				[](Generic6DOF& t, const RID& j) {
					t.angular_range(j, X, -0.3, 0.3);
					t.angular_range(j, Y, -0.6, 0.6);
					t.angular_range(j, Z, -0.6, 0.6);
				},
				{ lock, lock, lock, { RANGE, -0.3f, 0.3f }, { CONE, 0.0f, 0.6f }, { CONE, 0.0f, 0.6f } } },
		{ "one free angular axis with a motor",
				[](Generic6DOF& t, const RID& j) {
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
					t.angular_motor(j, X, 2.0, 50.0);
				},
				{ lock, lock, lock, free_axis, lock, lock }, 2.0f },
		{ "free rotation with a motor on X",
				[](Generic6DOF& t, const RID& j) {
					for (Vector3::Axis axis : { X, Y, Z })
					{
						t.flag(j, axis, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
					}
					t.angular_motor(j, X, 2.0, 50.0);
				},
				{ lock, lock, lock, free_axis, free_axis, free_axis }, 2.0f },
		{ "wheel-like: sprung linear Y within [-0.2, 0.2], free spin about X",
				[](Generic6DOF& t, const RID& j) {
					t.linear_range(j, Y, -0.2, 0.2);
					t.flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING, true);
					t.param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS, 2.0);
					t.param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_DAMPING, 0.5);
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
					t.angular_motor(j, X, 2.0, 50.0);
				},
				{ lock, { RANGE, -0.2f, 0.2f }, lock, free_axis, lock, lock }, 2.0f },
		{ "locked away from zero",
				[](Generic6DOF& t, const RID& j) {
					t.linear_range(j, Y, 0.3, 0.3);
					t.angular_range(j, Z, 0.4, 0.4);
				},
				{ lock, { LOCK, 0.3f, 0.3f }, lock, lock, lock, { LOCK, 0.4f, 0.4f } } },
	};
	const float kLinearSlop = 0.02f;
	const float kAngularSlop = 0.035f;
	for (bool turning : { false, true })
	{
		for (const Case& c : cases)
		{
			SCOPED_TRACE(std::string(c.name) + (turning ? ", body A turning" : ", body A still"));
			host->clear_messages();
			// Body A: a static post, or a turntable on a world hinge about Y driven at 1 rad/s.
			const RID a = turning ? body(P::BODY_MODE_RIGID, sphere_shape(0.1f), Vector3(0, 2, 0))
								  : body(P::BODY_MODE_STATIC, sphere_shape(0.1f), Vector3(0, 2, 0));
			RID table_joint;
			if (turning)
			{
				ps->_body_set_param(a, P::BODY_PARAM_MASS, 20.0);
				table_joint = keep(ps->_joint_create());
				ps->_joint_make_hinge_simple(table_joint, a, Vector3(), Vector3(0, 1, 0), RID(), Vector3(0, 2, 0), Vector3(0, 1, 0));
				ps->_hinge_joint_set_param(table_joint, P::HINGE_JOINT_MOTOR_TARGET_VELOCITY, 1.0);
				ps->_hinge_joint_set_param(table_joint, P::HINGE_JOINT_MOTOR_MAX_IMPULSE, 100.0);
				ps->_hinge_joint_set_flag(table_joint, P::HINGE_JOINT_FLAG_ENABLE_MOTOR, true);
				run(0.5);
			}
			const Transform3D frame_a;
			const Transform3D frame_b(Basis(), Vector3(-0.5f, 0, 0));
			const RID b = rigid_box(pose(a).xform(Vector3(0.5f, 0, 0)), 0.2f);
			// Frame B starts where the locks hold it.
			Vector3 offset, turn;
			for (int i = 0; i < 6; ++i)
			{
				(i < 3 ? offset[i] : turn[i - 3]) = c.freedoms[i].kind == LOCK ? c.freedoms[i].lower : 0.0f;
			}
			const Basis start_turn = turn.length() > 0 ? Basis(turn.normalized(), turn.length()) : Basis();
			ps->_body_set_state(b, P::BODY_STATE_TRANSFORM,
					pose(a) * frame_a * Transform3D(start_turn, offset) * frame_b.affine_inverse());
			const RID j = joint(a, frame_a, b, frame_b);
			ps->_joint_disable_collisions_between_bodies(j, true);
			c.setup(*this, j);
			ps->_body_apply_impulse(b, Vector3(1.5f, 2.0f, -1.0f), Vector3(0.1f, 0.1f, 0.1f));
			ps->_body_apply_torque_impulse(b, Vector3(0.05f, 0.08f, -0.06f));

			float reached[6] = {};
			float spin_seen = 0.0f;
			for (int f = 0; f < 120; ++f)
			{
				frame();
				const Relative r = relative(pose(a) * frame_a, pose(b) * frame_b);
				for (int i = 0; i < 6; ++i)
				{
					const Freedom& d = c.freedoms[i];
					const float value = i < 3 ? (float)r.offset[i] : (float)r.turn[i - 3];
					const float slop = i < 3 ? kLinearSlop : kAngularSlop;
					reached[i] = std::fmax(reached[i], std::fabs(value));
					if (d.kind == LOCK || d.kind == RANGE)
					{
						ASSERT_GE(value, d.lower - slop) << "freedom " << i << ", frame " << f;
						ASSERT_LE(value, d.upper + slop) << "freedom " << i << ", frame " << f;
					}
					else if (d.kind == CONE)
					{
						ASSERT_LE(r.swing, d.upper + slop) << "frame " << f;
					}
				}
				// The motor turns B against A about frame A's current X axis.
				const Vector3 axis = pose(a).basis.xform(Vector3(1, 0, 0));
				spin_seen = (float)(spin(b) - spin(a)).dot(axis);
			}
			for (int i = 0; i < 6; ++i)
			{
				if (c.freedoms[i].kind == RANGE)
				{
					// Gravity and the push carry it at least most of the way to an end.
					EXPECT_GT(reached[i], 0.5f * std::fmax(-c.freedoms[i].lower, c.freedoms[i].upper)) << "freedom " << i;
				}
			}
			if (c.spin != 0.0f)
			{
				EXPECT_NEAR(spin_seen, c.spin, 0.1f);
			}
			// Every set of axes here has an engine joint that holds it exactly, but for the cone.
			const size_t warnings = host->count_messages(
					"Kelvo: Generic6DOFJoint3D cannot hold its axes exactly as set; it holds angular Y, angular Z within one cone.");
			EXPECT_EQ(host->messages().size(), warnings);
			ps->_free_rid(j);
			ps->_free_rid(b);
			if (turning)
			{
				ps->_free_rid(table_joint);
			}
			ps->_free_rid(a);
		}
	}
}

TEST_F(Generic6DOF, AnAxisSetNoEngineJointHoldsExactlyIsHeldTighterWithOneWarningNamingTheAxes)
{
	// Linear X and Y free with the rest locked: no engine joint slides two ways without turning, so
	// the joint slides along X alone and holds Y, as Godot's limits never would; it says so once.
	const char* const text = "Kelvo: Generic6DOFJoint3D cannot hold its axes exactly as set; it locks linear Y.";
	for (int i = 0; i < 2; ++i)
	{
		SCOPED_TRACE(i);
		const Arm a = arm();
		flag(a.joint, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT, false);
		flag(a.joint, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT, false);
		ps->_body_apply_central_impulse(a.box, Vector3(1, 0, 0));
		run(1.0);
		// Slid along X, held on Y against gravity.
		EXPECT_GT(origin(a.box).x, 1.5f);
		EXPECT_NEAR(origin(a.box).y, 2.0f, 0.02f);
		EXPECT_EQ(host->count_messages(text), 1u);
		release(5);
	}
	for (const kelvo_host::Message& m : host->messages())
	{
		EXPECT_TRUE(m.warning);
		EXPECT_EQ(m.function, "_warn_tighter");
	}
	EXPECT_EQ(host->messages().size(), 1u);
}

TEST_F(Generic6DOF, ALinearSpringHoldsTheBodyAtItsEquilibriumPointWithinItsRange)
{
	// The pivot is the box's own centre: only the linear spring on Y acts, towards a point 0.3 m above
	// frame A's origin. A 4 Hz spring lets gravity pull it g / (2 pi 4)^2 below that.
	const RID anchor = body(P::BODY_MODE_STATIC, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Vector3(-3, 2, 0));
	const RID box = rigid_box(Vector3(0, 2, 0), 0.25f);
	const RID j = joint(anchor, Transform3D(Basis(), Vector3(3, 0, 0)), box, Transform3D());
	linear_range(j, Y, 0.0, 1.0);
	flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING, true);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS, 4.0);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_DAMPING, 1.0);
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_EQUILIBRIUM_POINT, 0.3);
	run(3.0);
	const float omega = 2.0f * 3.14159265f * 4.0f;
	EXPECT_TRUE(near_vector(origin(box), Vector3(0, 2.3f - 9.8f / (omega * omega), 0), 0.01f));
	EXPECT_LT(velocity(box).length(), 0.01f);
	// An equilibrium past the range's end rests at the end.
	param(j, Y, P::G6DOF_JOINT_LINEAR_SPRING_EQUILIBRIUM_POINT, 1.5);
	run(2.0);
	EXPECT_NEAR(origin(box).y, 3.0f, 0.02f);
	EXPECT_TRUE(host->messages().empty());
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
	const auto free_all = [](Generic6DOF& t, const RID& j) {
		for (Vector3::Axis axis : { X, Y, Z })
		{
			t.flag(j, axis, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT, false);
			t.flag(j, axis, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
		}
	};
	const Case cases[] = {
		{ "linear motor on a free X",
				[](Generic6DOF& t, const RID& j) {
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT, false);
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR, true);
					t.param(j, X, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, 2.0);
					t.param(j, X, P::G6DOF_JOINT_LINEAR_MOTOR_FORCE_LIMIT, 1000.0);
				},
				true },
		{ "linear motor on X, all free",
				[&](Generic6DOF& t, const RID& j) {
					free_all(t, j);
					t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR, true);
					t.param(j, X, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, 2.0);
					t.param(j, X, P::G6DOF_JOINT_LINEAR_MOTOR_FORCE_LIMIT, 1000.0);
				},
				true },
		{ "angular motor on a free X", [](Generic6DOF& t, const RID& j) {
			 t.flag(j, X, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
			 t.angular_motor(j, X, 2.0, 1000.0);
		 },
				false },
		{ "angular motor on X, free rotation",
				[](Generic6DOF& t, const RID& j) {
					for (Vector3::Axis axis : { X, Y, Z })
					{
						t.flag(j, axis, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT, false);
					}
					t.angular_motor(j, X, 2.0, 1000.0);
				},
				false },
		{ "angular motor on X, all free", [&](Generic6DOF& t, const RID& j) {
			 free_all(t, j);
			 t.angular_motor(j, X, 2.0, 1000.0);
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
	// A slider on Y whose spring holds the box still until it sleeps. Rebuilding the engine joint or
	// updating a drive wakes the box, so a sleeping box shows that nothing reached the engine.
	const RID anchor = body(P::BODY_MODE_STATIC, box_shape(Vector3(0.1f, 0.1f, 0.1f)), Vector3(-3, 2, 0));
	const RID box = rigid_box(Vector3(0, 2, 0), 0.25f);
	const RID j = joint(anchor, Transform3D(Basis(), Vector3(3, 0, 0)), box, Transform3D());
	flag(j, Y, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT, false);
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
		{ "new motor velocity", [&]() { param(j, Y, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, 1.0); }, true },
		{ "same motor velocity", [&]() { param(j, Y, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, 1.0); }, false },
		{ "NaN motor velocity", [&]() { param(j, Y, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, nan); }, true },
		{ "NaN motor velocity again", [&]() { param(j, Y, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, nan); }, true },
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
	EXPECT_TRUE(std::isnan(ps->_generic_6dof_joint_get_param(j, Y, P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY)));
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
		{ "body B", a.anchor, a.joint, "Parameter \"body_b\" is null." },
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
