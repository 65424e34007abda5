/*
 * Keeps the hinge's settings in fields and mirrors the limit and motor to an engine revolute
 * joint. Settings may arrive before that joint exists: they are then only stored, and
 * _create_joint_id reads them when the base class builds the joint, so a rebuild loses nothing.
 * Once the joint is live, a change is sent at once and wakes the bodies. The motor's torque limit
 * also depends on the step length, so motor_step remembers the length last used and pre_step
 * converts again when it differs.
 */
#include "joints/kelvo_hinge_joint_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/math.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/quaternion.hpp>

using namespace godot;

KelvoHingeJointImpl3D::KelvoHingeJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b,
		const Transform3D& p_local_frame_a, const Transform3D& p_local_frame_b)
	: KelvoJointImpl3D(p_body_a, p_body_b, p_local_frame_a, p_local_frame_b)
{
}

float KelvoHingeJointImpl3D::get_param(PhysicsServer3D::HingeJointParam p_param) const
{
	switch (p_param)
	{
		case PhysicsServer3D::HINGE_JOINT_BIAS:
			return bias;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER:
			return limit_upper;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_LOWER:
			return limit_lower;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_BIAS:
			return limit_bias;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_SOFTNESS:
			return limit_softness;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_RELAXATION:
			return limit_relaxation;
		case PhysicsServer3D::HINGE_JOINT_MOTOR_TARGET_VELOCITY:
			return motor_target_velocity;
		case PhysicsServer3D::HINGE_JOINT_MOTOR_MAX_IMPULSE:
			return motor_max_impulse;
		default:
			return 0.0f;
	}
}

// Each value is stored first, so get_param gives it back even when the engine joint has no use for
// it or does not exist yet.
void KelvoHingeJointImpl3D::set_param(PhysicsServer3D::HingeJointParam p_param, float p_value)
{
	switch (p_param)
	{
		case PhysicsServer3D::HINGE_JOINT_BIAS:
			bias = p_value;
			WARN_PRINT_ONCE("Kelvo: HingeJoint3D's BIAS parameter has no Kelvo equivalent and is ignored.");
			break;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_UPPER:
			limit_upper = p_value;
			_apply_limit();
			break;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_LOWER:
			limit_lower = p_value;
			_apply_limit();
			break;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_BIAS:
			limit_bias = p_value;
			WARN_PRINT_ONCE("Kelvo: HingeJoint3D's LIMIT_BIAS parameter has no Kelvo equivalent and is ignored.");
			break;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_SOFTNESS:
			limit_softness = p_value;
			WARN_PRINT_ONCE("Kelvo: HingeJoint3D's LIMIT_SOFTNESS parameter has no Kelvo equivalent and is ignored.");
			break;
		case PhysicsServer3D::HINGE_JOINT_LIMIT_RELAXATION:
			limit_relaxation = p_value;
			WARN_PRINT_ONCE("Kelvo: HingeJoint3D's LIMIT_RELAXATION parameter has no Kelvo equivalent and is ignored.");
			break;
		case PhysicsServer3D::HINGE_JOINT_MOTOR_TARGET_VELOCITY:
			motor_target_velocity = p_value;
			_apply_motor();
			break;
		case PhysicsServer3D::HINGE_JOINT_MOTOR_MAX_IMPULSE:
			motor_max_impulse = p_value;
			_apply_motor();
			break;
		default:
			break;
	}
}

bool KelvoHingeJointImpl3D::get_flag(PhysicsServer3D::HingeJointFlag p_flag) const
{
	switch (p_flag)
	{
		case PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT:
			return use_limit;
		case PhysicsServer3D::HINGE_JOINT_FLAG_ENABLE_MOTOR:
			return enable_motor;
		default:
			return false;
	}
}

void KelvoHingeJointImpl3D::set_flag(PhysicsServer3D::HingeJointFlag p_flag, bool p_enabled)
{
	switch (p_flag)
	{
		case PhysicsServer3D::HINGE_JOINT_FLAG_USE_LIMIT:
			use_limit = p_enabled;
			// The angles were sent when they were set or when the joint was made, so the switch
			// alone is enough here.
			if (_is_live())
			{
				kvRevoluteJoint_EnableLimit(joint_id, p_enabled);
				kvJoint_WakeBodies(joint_id);
			}
			break;
		case PhysicsServer3D::HINGE_JOINT_FLAG_ENABLE_MOTOR:
			enable_motor = p_enabled;
			if (_is_live())
			{
				kvRevoluteJoint_EnableMotor(joint_id, p_enabled);
				kvJoint_WakeBodies(joint_id);
			}
			break;
		default:
			break;
	}
}

// The engine takes both bounds in one call, so a change to either sends the other again from its
// field.
void KelvoHingeJointImpl3D::_apply_limit()
{
	if (_is_live())
	{
		kvRevoluteJoint_SetLimits(joint_id, limit_lower, limit_upper);
		kvJoint_WakeBodies(joint_id);
	}
}

void KelvoHingeJointImpl3D::_apply_motor()
{
	if (_is_live())
	{
		kvRevoluteJoint_SetMotorSpeed(joint_id, motor_target_velocity);
		motor_step = _physics_step();
		kvRevoluteJoint_SetMaxMotorTorque(joint_id, _max_motor_torque(motor_step));
		kvJoint_WakeBodies(joint_id);
	}
}

void KelvoHingeJointImpl3D::pre_step(float p_step)
{
	// Runs before each step but calls the engine only when the length changed. It wakes no bodies,
	// since the setting itself is the same and only its conversion differs.
	if (p_step != motor_step && _is_live())
	{
		motor_step = p_step;
		kvRevoluteJoint_SetMaxMotorTorque(joint_id, _max_motor_torque(p_step));
	}
}

// An impulse of 1 gives a torque of 60 at a step of 1/60 s and 120 at 1/120 s, so the push per
// step stays the same. The step must not be 0.
float KelvoHingeJointImpl3D::_max_motor_torque(float p_step) const
{
	// Godot's limit is an impulse per physics step; the engine's is a torque.
	return motor_max_impulse / p_step;
}

kvJointId KelvoHingeJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	kvRevoluteJointDef def = kvDefaultRevoluteJointDef();
	def.base.bodyIdA = p_body_a;
	def.base.bodyIdB = p_body_b;
	def.base.localFrameA = p_frame_a;
	def.base.localFrameB = p_frame_b;
	def.enableLimit = use_limit;
	def.lowerAngle = limit_lower;
	def.upperAngle = limit_upper;
	def.enableMotor = enable_motor;
	motor_step = _physics_step();
	def.maxMotorTorque = _max_motor_torque(motor_step);
	def.motorSpeed = motor_target_velocity;
	return kvCreateRevoluteJoint(p_world, &def);
}

// The shortest turn from +Z onto the axis.
Transform3D KelvoHingeJointImpl3D::frame_from_axis(const Vector3& p_pivot, const Vector3& p_axis)
{
	const Vector3 n = p_axis.normalized();
	const real_t d = n.z;
	Quaternion rotation;
	// Near -Z, s below goes to 0 and the cross product vanishes, so the division would fail. A
	// half turn about Y takes +Z to -Z instead.
	if (d < (real_t)(-1.0f + 0.00001f))
	{
		rotation = Quaternion(0, 1, 0, 0);
	}
	else
	{
		// The length of c is the sine of the angle and s is twice the cosine of half of it, which
		// gives the half-angle quaternion without trigonometry. For the axis +X, d is 0, c is (0,
		// 1, 0) and s is 1.414, so the result is (0, 0.707, 0, 0.707), a quarter turn about Y.
		const Vector3 c = Vector3(0, 0, 1).cross(n);
		const real_t s = Math::sqrt((1 + d) * 2);
		rotation = Quaternion(c.x / s, c.y / s, c.z / s, s * (real_t)0.5);
	}
	Basis basis;
	// Divides by the squared length: the quaternion of a zero axis gives the identity.
	basis.set_quaternion(rotation);
	return Transform3D(basis, p_pivot);
}
