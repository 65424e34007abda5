#include "joints/kelvo_generic_6dof_joint_impl_3d.h"

#include "kelvo_type_conversions.h"
#include "objects/kelvo_body_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/basis.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

using namespace godot;

namespace
{

using P = PhysicsServer3D;

constexpr float kPi = 3.14159265f;
// Angular ranges reaching this far both ways hold nothing: the engine's angles wrap at a half turn.
constexpr float kWholeRange = 0.99f * kPi;
// Linear limits beyond this are taken as this far: the engine takes finite values only.
constexpr double kFar = 1.0e6;
// The cost of a degree of freedom locked though Godot keeps it free or within a range.
constexpr int32_t kLockCost = 4;

float finite_or_zero(double p_value)
{
	return std::isfinite(p_value) ? (float)p_value : 0.0f;
}

// An infinite force limit holds without limit; NaN holds nothing.
float force_limit(double p_value)
{
	return p_value > (double)FLT_MAX ? FLT_MAX : finite_or_zero(p_value);
}

float clamped(double p_value, double p_low, double p_high)
{
	return (float)(p_value < p_low ? p_low : (p_value > p_high ? p_high : p_value));
}

const Vector3 kAxes[3] = { Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1) };
const char* const kFreedomNames[6] = { "linear X", "linear Y", "linear Z", "angular X", "angular Y", "angular Z" };

// Turns about X, then Y, then Z of frame A, as Godot's generic joint measures its angles.
Quaternion euler_xyz(float p_x, float p_y, float p_z)
{
	return Quaternion(kAxes[0], p_x) * Quaternion(kAxes[1], p_y) * Quaternion(kAxes[2], p_z);
}

} // namespace

KelvoGeneric6DOFJointImpl3D::KelvoGeneric6DOFJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b,
		const Transform3D& p_local_frame_a, const Transform3D& p_local_frame_b) :
		KelvoJointImpl3D(p_body_a, p_body_b, p_local_frame_a, p_local_frame_b)
{
	for (Axis& axis : axes)
	{
		for (double& param : axis.params)
		{
			param = 0.0;
		}
		for (bool& flag : axis.flags)
		{
			flag = false;
		}
		// Godot's node starts with every axis limited to nothing: a weld until it says otherwise.
		axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT] = true;
		axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT] = true;
	}
}

KelvoGeneric6DOFJointImpl3D::~KelvoGeneric6DOFJointImpl3D() = default;

// Settings

double KelvoGeneric6DOFJointImpl3D::get_param(Vector3::Axis p_axis, P::G6DOFJointAxisParam p_param) const
{
	ERR_FAIL_INDEX_V((int)p_axis, 3, 0.0);
	ERR_FAIL_INDEX_V((int)p_param, (int)PhysicsServer3D::G6DOF_JOINT_MAX, 0.0);
	return axes[p_axis].params[p_param];
}

void KelvoGeneric6DOFJointImpl3D::set_param(Vector3::Axis p_axis, P::G6DOFJointAxisParam p_param, double p_value)
{
	ERR_FAIL_INDEX((int)p_axis, 3);
	ERR_FAIL_INDEX((int)p_param, (int)PhysicsServer3D::G6DOF_JOINT_MAX);
	double& stored = axes[p_axis].params[p_param];
	// A NaN never equals anything, so it is always taken.
	if (stored == p_value)
	{
		return;
	}
	stored = p_value;
	switch (p_param)
	{
		case P::G6DOF_JOINT_LINEAR_LOWER_LIMIT:
		case P::G6DOF_JOINT_LINEAR_UPPER_LIMIT:
		case P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT:
		case P::G6DOF_JOINT_ANGULAR_UPPER_LIMIT:
			// Limits decide which engine joint fits.
			rebuild();
			break;
		case P::G6DOF_JOINT_LINEAR_LIMIT_SOFTNESS:
		case P::G6DOF_JOINT_LINEAR_RESTITUTION:
		case P::G6DOF_JOINT_LINEAR_DAMPING:
		case P::G6DOF_JOINT_ANGULAR_LIMIT_SOFTNESS:
		case P::G6DOF_JOINT_ANGULAR_DAMPING:
		case P::G6DOF_JOINT_ANGULAR_RESTITUTION:
		case P::G6DOF_JOINT_ANGULAR_FORCE_LIMIT:
		case P::G6DOF_JOINT_ANGULAR_ERP:
			// No engine joint has a use for these; they are kept for Godot to read back.
			break;
		default:
			_apply_live();
			break;
	}
}

bool KelvoGeneric6DOFJointImpl3D::get_flag(Vector3::Axis p_axis, P::G6DOFJointAxisFlag p_flag) const
{
	ERR_FAIL_INDEX_V((int)p_axis, 3, false);
	ERR_FAIL_INDEX_V((int)p_flag, (int)PhysicsServer3D::G6DOF_JOINT_FLAG_MAX, false);
	return axes[p_axis].flags[p_flag];
}

void KelvoGeneric6DOFJointImpl3D::set_flag(Vector3::Axis p_axis, P::G6DOFJointAxisFlag p_flag, bool p_value)
{
	ERR_FAIL_INDEX((int)p_axis, 3);
	ERR_FAIL_INDEX((int)p_flag, (int)PhysicsServer3D::G6DOF_JOINT_FLAG_MAX);
	bool& stored = axes[p_axis].flags[p_flag];
	if (stored == p_value)
	{
		return;
	}
	stored = p_value;
	// Limit flags choose the engine joint; the others switch its motors and springs.
	rebuild();
}

void KelvoGeneric6DOFJointImpl3D::pre_step(float p_step)
{
	(void)p_step;
	// Godot's node sets the axes one by one, each set building the joint anew: only the joint that
	// meets a step is the one it asked for.
	if (warning_due)
	{
		warning_due = false;
		_warn_tighter(plan);
	}
	const bool motors = _any_flag(P::G6DOF_JOINT_FLAG_ENABLE_MOTOR) || _any_flag(P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR);
	if (motors && (plan.form == FORM_SPHERICAL || plan.form == FORM_FREE) && _is_live())
	{
		_apply_motor_velocities();
	}
}

// Limits and the engine joint that holds them

KelvoGeneric6DOFJointImpl3D::Limit KelvoGeneric6DOFJointImpl3D::_limit(int p_freedom) const
{
	const bool linear = p_freedom < 3;
	const Axis& axis = axes[p_freedom % 3];
	const bool on = axis.flags[linear ? P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT : P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT];
	const double lower = axis.params[linear ? P::G6DOF_JOINT_LINEAR_LOWER_LIMIT : P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT];
	const double upper = axis.params[linear ? P::G6DOF_JOINT_LINEAR_UPPER_LIMIT : P::G6DOF_JOINT_ANGULAR_UPPER_LIMIT];
	Limit limit;
	// As in Godot, a lower limit above the upper one (or a NaN) leaves the axis free.
	if (!on || !(lower <= upper))
	{
		return limit;
	}
	const double reach = linear ? kFar : (double)kPi;
	if (!linear && lower <= -kWholeRange && upper >= kWholeRange)
	{
		return limit;
	}
	limit.lower = clamped(lower, -reach, reach);
	limit.upper = clamped(upper, -reach, reach);
	limit.freedom = lower == upper ? FREEDOM_LOCKED : FREEDOM_RANGE;
	return limit;
}

KelvoGeneric6DOFJointImpl3D::Plan KelvoGeneric6DOFJointImpl3D::_plan() const
{
	Limit limits[6];
	for (int i = 0; i < 6; ++i)
	{
		limits[i] = _limit(i);
	}
	const auto lock = [&](Plan& p_plan, uint32_t p_freedoms) {
		for (int i = 0; i < 6; ++i)
		{
			if ((p_freedoms & (1u << i)) && limits[i].freedom != FREEDOM_LOCKED)
			{
				p_plan.cost += kLockCost;
				p_plan.locked_tighter |= 1u << i;
			}
		}
	};
	Plan best;
	best.cost = INT32_MAX;
	// The first of equal cost wins: the simpler engine joint.
	const auto consider = [&](const Plan& p_plan) {
		if (p_plan.cost < best.cost)
		{
			best = p_plan;
		}
	};

	Plan weld;
	weld.form = FORM_WELD;
	lock(weld, 0x3F);
	consider(weld);

	for (int a = 0; a < 3; ++a)
	{
		Plan revolute;
		revolute.form = FORM_REVOLUTE;
		revolute.axis = a;
		lock(revolute, 0x3F & ~(1u << (3 + a)));
		consider(revolute);
	}

	for (int k = 0; k < 3; ++k)
	{
		Plan prismatic;
		prismatic.form = FORM_PRISMATIC;
		prismatic.axis = k;
		lock(prismatic, 0x3F & ~(1u << k));
		consider(prismatic);
	}

	// The wheel's spin has no limit: only a free rotation takes it.
	for (int k = 0; k < 3; ++k)
	{
		for (int j = 0; j < 3; ++j)
		{
			if (j == k || limits[3 + j].freedom != FREEDOM_FREE)
			{
				continue;
			}
			Plan wheel;
			wheel.form = FORM_WHEEL;
			wheel.axis = k;
			wheel.spin = j;
			lock(wheel, 0x3F & ~(1u << k) & ~(1u << (3 + j)));
			consider(wheel);
		}
	}

	// One cone holds both swings: exact when both are free or locked; a locked one closes the cone on
	// the other; ranges take the cone that fits inside all of them, which also holds a free swing.
	for (int t = 0; t < 3; ++t)
	{
		Plan spherical;
		spherical.form = FORM_SPHERICAL;
		spherical.axis = t;
		lock(spherical, 0x7);
		const int swings[2] = { 3 + (t + 1) % 3, 3 + (t + 2) % 3 };
		const Freedom f0 = limits[swings[0]].freedom;
		const Freedom f1 = limits[swings[1]].freedom;
		if (f0 == FREEDOM_LOCKED || f1 == FREEDOM_LOCKED)
		{
			lock(spherical, (1u << swings[0]) | (1u << swings[1]));
		}
		else if (f0 != FREEDOM_FREE || f1 != FREEDOM_FREE)
		{
			for (int s : swings)
			{
				spherical.cost += limits[s].freedom == FREEDOM_RANGE ? 1 : 2;
				spherical.in_cone |= 1u << s;
			}
		}
		consider(spherical);
	}

	bool all_free = true;
	for (const Limit& limit : limits)
	{
		all_free = all_free && limit.freedom == FREEDOM_FREE;
	}
	if (all_free)
	{
		Plan free;
		free.form = FORM_FREE;
		consider(free);
	}
	return best;
}

float KelvoGeneric6DOFJointImpl3D::_cone_angle(int p_twist) const
{
	float angle = -1.0f;
	for (int s : { 3 + (p_twist + 1) % 3, 3 + (p_twist + 2) % 3 })
	{
		const Limit limit = _limit(s);
		if (limit.freedom == FREEDOM_FREE)
		{
			continue;
		}
		const float half = 0.5f * (limit.upper - limit.lower);
		angle = angle < 0.0f ? half : std::fmin(angle, half);
	}
	return angle;
}

void KelvoGeneric6DOFJointImpl3D::_held_values(const Plan& p_plan, float r_values[6]) const
{
	// Where each degree of freedom the engine joint holds is held: at a locked axis's value, or
	// within a range at the point nearest the rest pose; a cone's range turns about its centre.
	for (int i = 0; i < 6; ++i)
	{
		const Limit limit = _limit(i);
		if (limit.freedom == FREEDOM_FREE)
		{
			r_values[i] = 0.0f;
		}
		else if (p_plan.in_cone & (1u << i))
		{
			r_values[i] = 0.5f * (limit.lower + limit.upper);
		}
		else
		{
			r_values[i] = clamped(0.0, limit.lower, limit.upper);
		}
	}
	// The engine joint keeps its own axis's range itself.
	switch (p_plan.form)
	{
		case FORM_REVOLUTE:
		case FORM_SPHERICAL:
			r_values[3 + p_plan.axis] = 0.0f;
			break;
		case FORM_PRISMATIC:
			r_values[p_plan.axis] = 0.0f;
			break;
		case FORM_WHEEL:
		{
			// The suspension spring rests where frame A's origin is: at the equilibrium point.
			const Drive drive = _drive(p_plan.axis);
			r_values[p_plan.axis] = drive.spring ? drive.target : 0.0f;
			r_values[3 + p_plan.spin] = 0.0f;
			break;
		}
		default:
			break;
	}
}

Transform3D KelvoGeneric6DOFJointImpl3D::_frame_a_offset(const Plan& p_plan) const
{
	float values[6];
	_held_values(p_plan, values);
	Basis turn;
	turn.set_quaternion(euler_xyz(values[3], values[4], values[5]));
	return Transform3D(turn, Vector3(values[0], values[1], values[2]));
}

Basis KelvoGeneric6DOFJointImpl3D::_form_basis(const Plan& p_plan)
{
	const int a = p_plan.axis;
	switch (p_plan.form)
	{
		case FORM_REVOLUTE:
		case FORM_SPHERICAL:
			// The engine's hinge and twist axis is its Z.
			return Basis(kAxes[(a + 1) % 3], kAxes[(a + 2) % 3], kAxes[a]);
		case FORM_PRISMATIC:
			// The engine's slide axis is its X.
			return Basis(kAxes[a], kAxes[(a + 1) % 3], kAxes[(a + 2) % 3]);
		case FORM_WHEEL:
		{
			// The wheel slides along its X and spins about its Z.
			const Vector3 z = kAxes[p_plan.spin];
			return Basis(kAxes[a], z.cross(kAxes[a]), z);
		}
		default:
			return Basis();
	}
}

kvTransform KelvoGeneric6DOFJointImpl3D::_engine_frame_a(const Plan& p_plan) const
{
	if (p_plan.form == FORM_FREE)
	{
		return _free_frame_a();
	}
	return to_kv(local_frame_a * _frame_a_offset(p_plan) * Transform3D(_form_basis(p_plan), Vector3()));
}

kvTransform KelvoGeneric6DOFJointImpl3D::_engine_frame_b(const Plan& p_plan) const
{
	return to_kv(local_frame_b * Transform3D(_form_basis(p_plan), Vector3()));
}

// Motors and springs

KelvoGeneric6DOFJointImpl3D::Drive KelvoGeneric6DOFJointImpl3D::_drive(int p_freedom) const
{
	const Axis& axis = axes[p_freedom % 3];
	Drive drive;
	if (p_freedom < 3)
	{
		drive.motor = axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR];
		drive.speed = finite_or_zero(axis.params[P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY]);
		drive.max_force = force_limit(axis.params[P::G6DOF_JOINT_LINEAR_MOTOR_FORCE_LIMIT]);
		drive.spring = axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING];
		drive.hertz = finite_or_zero(axis.params[P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS]);
		drive.damping = finite_or_zero(axis.params[P::G6DOF_JOINT_LINEAR_SPRING_DAMPING]);
		drive.target = finite_or_zero(axis.params[P::G6DOF_JOINT_LINEAR_SPRING_EQUILIBRIUM_POINT]);
	}
	else
	{
		drive.motor = axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_MOTOR];
		drive.speed = finite_or_zero(axis.params[P::G6DOF_JOINT_ANGULAR_MOTOR_TARGET_VELOCITY]);
		drive.max_force = force_limit(axis.params[P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT]);
		drive.spring = axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING];
		drive.hertz = finite_or_zero(axis.params[P::G6DOF_JOINT_ANGULAR_SPRING_STIFFNESS]);
		drive.damping = finite_or_zero(axis.params[P::G6DOF_JOINT_ANGULAR_SPRING_DAMPING]);
		drive.target = finite_or_zero(axis.params[P::G6DOF_JOINT_ANGULAR_SPRING_EQUILIBRIUM_POINT]);
	}
	return drive;
}

bool KelvoGeneric6DOFJointImpl3D::_any_flag(P::G6DOFJointAxisFlag p_flag) const
{
	return axes[0].flags[p_flag] || axes[1].flags[p_flag] || axes[2].flags[p_flag];
}

float KelvoGeneric6DOFJointImpl3D::_max_param(P::G6DOFJointAxisParam p_param, P::G6DOFJointAxisFlag p_flag) const
{
	// NaN is passed over; the engine takes finite values only.
	double result = 0.0;
	for (const Axis& axis : axes)
	{
		if (axis.flags[p_flag] && axis.params[p_param] > result)
		{
			result = axis.params[p_param];
		}
	}
	return result < (double)FLT_MAX ? (float)result : FLT_MAX;
}

Vector3 KelvoGeneric6DOFJointImpl3D::_motor_velocity(P::G6DOFJointAxisParam p_param, P::G6DOFJointAxisFlag p_flag) const
{
	Vector3 velocity;
	for (int i = 0; i < 3; ++i)
	{
		velocity[i] = axes[i].flags[p_flag] ? finite_or_zero(axes[i].params[p_param]) : 0.0f;
	}
	return velocity;
}

Vector3 KelvoGeneric6DOFJointImpl3D::_to_world_from_frame_a(const Vector3& p_vector) const
{
	Quaternion rotation = local_frame_a.basis.get_rotation_quaternion();
	// A body that is gone or out of every space lends no rotation: the frame's own is used.
	if (body_a != nullptr && KV_IS_NON_NULL(body_a->body_id) && kvBody_IsValid(body_a->body_id))
	{
		rotation = to_godot(kvBody_GetRotation(body_a->body_id)) * rotation;
	}
	return rotation.xform(p_vector);
}

Quaternion KelvoGeneric6DOFJointImpl3D::_spherical_target(const Plan& p_plan) const
{
	// The rest pose of the sprung axes; the others rest where the joint holds them.
	float held[6];
	_held_values(p_plan, held);
	float angles[3];
	for (int i = 0; i < 3; ++i)
	{
		const Drive drive = _drive(3 + i);
		angles[i] = drive.spring ? drive.target : held[3 + i];
	}
	const Quaternion form = _form_basis(p_plan).get_rotation_quaternion();
	const Quaternion offset = euler_xyz(held[3], held[4], held[5]);
	const Quaternion rest = euler_xyz(angles[0], angles[1], angles[2]);
	return form.inverse() * offset.inverse() * rest * form;
}

kvTransform KelvoGeneric6DOFJointImpl3D::_free_frame_a() const
{
	// The springs pull frame B onto frame A turned and shifted to the equilibrium.
	float angles[3];
	Vector3 shift;
	for (int i = 0; i < 3; ++i)
	{
		angles[i] = _drive(3 + i).target;
		shift[i] = _drive(i).target;
	}
	Basis turn;
	turn.set_quaternion(euler_xyz(angles[0], angles[1], angles[2]));
	return to_kv(local_frame_a * Transform3D(turn, shift));
}

void KelvoGeneric6DOFJointImpl3D::_apply_motor_velocities()
{
	const Vector3 angular = _to_world_from_frame_a(
			_motor_velocity(P::G6DOF_JOINT_ANGULAR_MOTOR_TARGET_VELOCITY, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR));
	if (plan.form == FORM_SPHERICAL)
	{
		kvSphericalJoint_SetMotorVelocity(joint_id, to_kv(angular));
		return;
	}
	kvMotorJoint_SetAngularVelocity(joint_id, to_kv(angular));
	kvMotorJoint_SetLinearVelocity(joint_id, to_kv(_to_world_from_frame_a(_motor_velocity(
			P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR))));
}

void KelvoGeneric6DOFJointImpl3D::_apply_live()
{
	if (!_is_live())
	{
		return;
	}
	switch (plan.form)
	{
		case FORM_WELD:
			return;
		case FORM_REVOLUTE:
		{
			const Drive drive = _drive(3 + plan.axis);
			kvRevoluteJoint_EnableMotor(joint_id, drive.motor);
			kvRevoluteJoint_SetMotorSpeed(joint_id, drive.speed);
			kvRevoluteJoint_SetMaxMotorTorque(joint_id, drive.max_force);
			kvRevoluteJoint_EnableSpring(joint_id, drive.spring);
			kvRevoluteJoint_SetSpringHertz(joint_id, drive.hertz);
			kvRevoluteJoint_SetSpringDampingRatio(joint_id, drive.damping);
			kvRevoluteJoint_SetTargetAngle(joint_id, drive.target);
			break;
		}
		case FORM_PRISMATIC:
		{
			const Drive drive = _drive(plan.axis);
			kvPrismaticJoint_EnableMotor(joint_id, drive.motor);
			kvPrismaticJoint_SetMotorSpeed(joint_id, drive.speed);
			kvPrismaticJoint_SetMaxMotorForce(joint_id, drive.max_force);
			kvPrismaticJoint_EnableSpring(joint_id, drive.spring);
			kvPrismaticJoint_SetSpringHertz(joint_id, drive.hertz);
			kvPrismaticJoint_SetSpringDampingRatio(joint_id, drive.damping);
			kvPrismaticJoint_SetTargetTranslation(joint_id, drive.target);
			break;
		}
		case FORM_WHEEL:
		{
			const Drive spin = _drive(3 + plan.spin);
			kvWheelJoint_EnableSpinMotor(joint_id, spin.motor);
			kvWheelJoint_SetSpinMotorSpeed(joint_id, spin.speed);
			kvWheelJoint_SetMaxSpinTorque(joint_id, spin.max_force);
			const Drive suspension = _drive(plan.axis);
			kvWheelJoint_EnableSuspension(joint_id, suspension.spring);
			kvWheelJoint_SetSuspensionHertz(joint_id, suspension.hertz);
			kvWheelJoint_SetSuspensionDampingRatio(joint_id, suspension.damping);
			// The equilibrium point moves frame A, and the limits with it.
			kvJoint_SetLocalFrameA(joint_id, _engine_frame_a(plan));
			const Limit limit = _limit(plan.axis);
			const float shift = suspension.spring ? suspension.target : 0.0f;
			if (limit.freedom != FREEDOM_FREE)
			{
				kvWheelJoint_SetSuspensionLimits(joint_id, limit.lower - shift, limit.upper - shift);
			}
			break;
		}
		case FORM_SPHERICAL:
		{
			const P::G6DOFJointAxisFlag spring = P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING;
			const P::G6DOFJointAxisFlag motor = P::G6DOF_JOINT_FLAG_ENABLE_MOTOR;
			kvSphericalJoint_EnableSpring(joint_id, _any_flag(spring));
			kvSphericalJoint_SetSpringHertz(joint_id, _max_param(P::G6DOF_JOINT_ANGULAR_SPRING_STIFFNESS, spring));
			kvSphericalJoint_SetSpringDampingRatio(joint_id, _max_param(P::G6DOF_JOINT_ANGULAR_SPRING_DAMPING, spring));
			kvSphericalJoint_SetTargetRotation(joint_id, to_kv(_spherical_target(plan)));
			kvSphericalJoint_EnableMotor(joint_id, _any_flag(motor));
			kvSphericalJoint_SetMaxMotorTorque(joint_id, _max_param(P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, motor));
			_apply_motor_velocities();
			break;
		}
		case FORM_FREE:
		{
			// Springs pull frame B onto the equilibrium with the motor's force limit, or as hard as they
			// must without one; nothing sprung, nothing pulls.
			const P::G6DOFJointAxisFlag linear_spring = P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING;
			const P::G6DOFJointAxisFlag angular_spring = P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING;
			const float force = _max_param(P::G6DOF_JOINT_LINEAR_MOTOR_FORCE_LIMIT, linear_spring);
			const float torque = _max_param(P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, angular_spring);
			kvMotorJoint_SetLinearHertz(joint_id, _max_param(P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS, linear_spring));
			kvMotorJoint_SetLinearDampingRatio(joint_id, _max_param(P::G6DOF_JOINT_LINEAR_SPRING_DAMPING, linear_spring));
			kvMotorJoint_SetMaxSpringForce(joint_id, _any_flag(linear_spring) ? (force > 0.0f ? force : FLT_MAX) : 0.0f);
			kvMotorJoint_SetAngularHertz(joint_id, _max_param(P::G6DOF_JOINT_ANGULAR_SPRING_STIFFNESS, angular_spring));
			kvMotorJoint_SetAngularDampingRatio(joint_id, _max_param(P::G6DOF_JOINT_ANGULAR_SPRING_DAMPING, angular_spring));
			kvMotorJoint_SetMaxSpringTorque(joint_id, _any_flag(angular_spring) ? (torque > 0.0f ? torque : FLT_MAX) : 0.0f);
			kvMotorJoint_SetMaxVelocityForce(joint_id,
					_max_param(P::G6DOF_JOINT_LINEAR_MOTOR_FORCE_LIMIT, P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR));
			kvMotorJoint_SetMaxVelocityTorque(joint_id,
					_max_param(P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR));
			_apply_motor_velocities();
			kvJoint_SetLocalFrameA(joint_id, _free_frame_a());
			break;
		}
	}
	// Both bodies, not only B: body A may be the one that moves.
	kvJoint_WakeBodies(joint_id);
}

void KelvoGeneric6DOFJointImpl3D::_warn_tighter(const Plan& p_plan) const
{
	if (p_plan.locked_tighter == 0 && p_plan.in_cone == 0)
	{
		return;
	}
	// Once per set of axes: each says what the joint holds beyond Godot.
	static uint64_t printed[64] = {};
	const uint32_t key = p_plan.locked_tighter | (p_plan.in_cone << 6);
	if (printed[key >> 6] & (1ull << (key & 63)))
	{
		return;
	}
	printed[key >> 6] |= 1ull << (key & 63);

	char text[256];
	int length = snprintf(text, sizeof(text), "Kelvo: Generic6DOFJoint3D cannot hold its axes exactly as set; it");
	const auto list = [&](uint32_t p_mask) {
		bool first = true;
		for (int i = 0; i < 6; ++i)
		{
			if (p_mask & (1u << i))
			{
				length += snprintf(text + length, sizeof(text) - (size_t)length, "%s%s", first ? " " : ", ", kFreedomNames[i]);
				first = false;
			}
		}
	};
	if (p_plan.locked_tighter != 0)
	{
		length += snprintf(text + length, sizeof(text) - (size_t)length, " locks");
		list(p_plan.locked_tighter);
	}
	if (p_plan.in_cone != 0)
	{
		length += snprintf(text + length, sizeof(text) - (size_t)length, "%s holds", p_plan.locked_tighter != 0 ? " and" : "");
		list(p_plan.in_cone);
		length += snprintf(text + length, sizeof(text) - (size_t)length, " within one cone");
	}
	snprintf(text + length, sizeof(text) - (size_t)length, ".");
	_err_print_error(__FUNCTION__, __FILE__, __LINE__, text, false, true);
}

kvJointId KelvoGeneric6DOFJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	(void)p_frame_a;
	(void)p_frame_b;
	plan = _plan();
	warning_due = true;
	const kvTransform frame_a = _engine_frame_a(plan);
	const kvTransform frame_b = _engine_frame_b(plan);
	kvJointId joint = kv_nullJointId;
	switch (plan.form)
	{
		case FORM_WELD:
		{
			kvWeldJointDef def = kvDefaultWeldJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = frame_a;
			def.base.localFrameB = frame_b;
			// Hertz 0: rigid.
			joint = kvCreateWeldJoint(p_world, &def);
			break;
		}
		case FORM_REVOLUTE:
		{
			kvRevoluteJointDef def = kvDefaultRevoluteJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = frame_a;
			def.base.localFrameB = frame_b;
			const Limit limit = _limit(3 + plan.axis);
			def.enableLimit = limit.freedom != FREEDOM_FREE;
			def.lowerAngle = limit.lower;
			def.upperAngle = limit.upper;
			joint = kvCreateRevoluteJoint(p_world, &def);
			break;
		}
		case FORM_PRISMATIC:
		{
			kvPrismaticJointDef def = kvDefaultPrismaticJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = frame_a;
			def.base.localFrameB = frame_b;
			const Limit limit = _limit(plan.axis);
			def.enableLimit = limit.freedom != FREEDOM_FREE;
			def.lowerTranslation = limit.lower;
			def.upperTranslation = limit.upper;
			joint = kvCreatePrismaticJoint(p_world, &def);
			break;
		}
		case FORM_WHEEL:
		{
			kvWheelJointDef def = kvDefaultWheelJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = frame_a;
			def.base.localFrameB = frame_b;
			// The suspension spring, if any, arrives with the drives.
			def.enableSuspension = false;
			const Limit limit = _limit(plan.axis);
			const Drive suspension = _drive(plan.axis);
			const float shift = suspension.spring ? suspension.target : 0.0f;
			def.enableSuspensionLimit = limit.freedom != FREEDOM_FREE;
			def.lowerSuspensionLimit = limit.lower - shift;
			def.upperSuspensionLimit = limit.upper - shift;
			joint = kvCreateWheelJoint(p_world, &def);
			break;
		}
		case FORM_SPHERICAL:
		{
			kvSphericalJointDef def = kvDefaultSphericalJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = frame_a;
			def.base.localFrameB = frame_b;
			const Limit twist = _limit(3 + plan.axis);
			def.enableTwistLimit = twist.freedom != FREEDOM_FREE;
			def.lowerTwistAngle = twist.lower;
			def.upperTwistAngle = twist.upper;
			const float cone = _cone_angle(plan.axis);
			def.enableConeLimit = cone >= 0.0f;
			def.coneAngle = def.enableConeLimit ? cone : 0.0f;
			joint = kvCreateSphericalJoint(p_world, &def);
			// The engine's creation keeps a cone within a quarter turn; Godot's ranges open wider.
			if (def.enableConeLimit && KV_IS_NON_NULL(joint))
			{
				kvSphericalJoint_SetConeLimit(joint, cone);
			}
			break;
		}
		case FORM_FREE:
		{
			kvMotorJointDef def = kvDefaultMotorJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = frame_a;
			def.base.localFrameB = frame_b;
			joint = kvCreateMotorJoint(p_world, &def);
			break;
		}
	}
	return joint;
}

void KelvoGeneric6DOFJointImpl3D::_joint_made()
{
	// The motors and springs reach the new joint as any later change does.
	_apply_live();
}
