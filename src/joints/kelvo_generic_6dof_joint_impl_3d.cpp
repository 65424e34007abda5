#include "joints/kelvo_generic_6dof_joint_impl_3d.h"

#include "kelvo_type_conversions.h"
#include "objects/kelvo_body_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/basis.hpp>

#include <cfloat>
#include <cmath>

using namespace godot;

namespace
{

using P = PhysicsServer3D;

// The engine's ball joint twists about its frames' z axis and Godot's about the x axis: a quarter
// turn about y carries one onto the other.
const Quaternion TWIST_REMAP(Vector3(0, 1, 0), 1.5707964f);

// The larger of the two, NaN when either is.
double max_or_nan(double p_a, double p_b)
{
	return p_a != p_a || p_b != p_b ? NAN : (p_a > p_b ? p_a : p_b);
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
	mode = _classify();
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
			_apply_live();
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
	// Every flag can change the classification.
	rebuild();
	_apply_live();
}

// Classification

bool KelvoGeneric6DOFJointImpl3D::_linear_locked(int p_axis) const
{
	const Axis& axis = axes[p_axis];
	// A sprung or motored axis moves whatever its limits say.
	return axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT] &&
		   axis.params[P::G6DOF_JOINT_LINEAR_LOWER_LIMIT] >= axis.params[P::G6DOF_JOINT_LINEAR_UPPER_LIMIT] &&
		   !axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING] && !axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR];
}

bool KelvoGeneric6DOFJointImpl3D::_angular_locked(int p_axis) const
{
	const Axis& axis = axes[p_axis];
	return axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT] &&
		   axis.params[P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT] >= axis.params[P::G6DOF_JOINT_ANGULAR_UPPER_LIMIT];
}

bool KelvoGeneric6DOFJointImpl3D::_any_flag(P::G6DOFJointAxisFlag p_flag) const
{
	return axes[0].flags[p_flag] || axes[1].flags[p_flag] || axes[2].flags[p_flag];
}

double KelvoGeneric6DOFJointImpl3D::_max_param(P::G6DOFJointAxisParam p_param, P::G6DOFJointAxisFlag p_flag) const
{
	double result = 0.0;
	for (const Axis& axis : axes)
	{
		if (axis.flags[p_flag] && axis.params[p_param] > result)
		{
			result = axis.params[p_param];
		}
	}
	return result;
}

KelvoGeneric6DOFJointImpl3D::Mode KelvoGeneric6DOFJointImpl3D::_classify() const
{
	if (!_linear_locked(0) || !_linear_locked(1) || !_linear_locked(2))
	{
		return MODE_DRIVE;
	}
	// A spring or motor on any rotation needs the ball joint's rotation rows, even on locked axes.
	if (_any_flag(P::G6DOF_JOINT_FLAG_ENABLE_MOTOR) || _any_flag(P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING))
	{
		return MODE_BALL;
	}
	if (_angular_locked(0) && _angular_locked(1) && _angular_locked(2))
	{
		return MODE_WELD;
	}
	return MODE_BALL;
}

// Derived values

Quaternion KelvoGeneric6DOFJointImpl3D::_equilibrium_rotation() const
{
	const int p = P::G6DOF_JOINT_ANGULAR_SPRING_EQUILIBRIUM_POINT;
	Basis basis;
	basis.set_euler(Vector3((float)axes[0].params[p], (float)axes[1].params[p], (float)axes[2].params[p]),
			EULER_ORDER_YXZ);
	return basis.get_rotation_quaternion();
}

Vector3 KelvoGeneric6DOFJointImpl3D::_equilibrium_position() const
{
	const int p = P::G6DOF_JOINT_LINEAR_SPRING_EQUILIBRIUM_POINT;
	return Vector3((float)axes[0].params[p], (float)axes[1].params[p], (float)axes[2].params[p]);
}

Vector3 KelvoGeneric6DOFJointImpl3D::_motor_velocity(P::G6DOFJointAxisParam p_param, P::G6DOFJointAxisFlag p_flag) const
{
	Vector3 velocity;
	for (int i = 0; i < 3; ++i)
	{
		velocity[i] = axes[i].flags[p_flag] ? (float)axes[i].params[p_param] : 0.0f;
	}
	return velocity;
}

Vector3 KelvoGeneric6DOFJointImpl3D::_to_world_from_frame_a(const Vector3& p_vector) const
{
	Quaternion rotation = local_frame_a.basis.get_rotation_quaternion();
	// A body that is gone or out of every space lends no rotation: the frame's own is used.
	if (body_a != nullptr && body_a->body_id.index1 != 0 && kvBody_IsValid(body_a->body_id))
	{
		rotation = to_godot(kvBody_GetRotation(body_a->body_id)) * rotation;
	}
	return rotation.xform(p_vector);
}

Quaternion KelvoGeneric6DOFJointImpl3D::_ball_target_rotation() const
{
	return TWIST_REMAP.inverse() * _equilibrium_rotation() * TWIST_REMAP;
}

kvTransform KelvoGeneric6DOFJointImpl3D::_drive_frame_a() const
{
	Basis rotation;
	rotation.set_quaternion(_equilibrium_rotation());
	const Transform3D frame = local_frame_a * Transform3D(rotation, _equilibrium_position());
	return to_kv(frame);
}

// Engine joint

kvJointId KelvoGeneric6DOFJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	mode = _classify();
	switch (mode)
	{
		case MODE_WELD:
		{
			kvWeldJointDef def = kvDefaultWeldJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = p_frame_a;
			def.base.localFrameB = p_frame_b;
			// Hertz 0: rigid.
			return kvCreateWeldJoint(p_world, &def);
		}
		case MODE_DRIVE:
		{
			kvMotorJointDef def = kvDefaultMotorJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = _drive_frame_a();
			def.base.localFrameB = p_frame_b;
			// The springs and motors arrive with the first live update.
			const kvJointId joint = kvCreateMotorJoint(p_world, &def);
			if (_any_flag(P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT))
			{
				for (int i = 0; i < 3; ++i)
				{
					const Axis& axis = axes[i];
					if (axis.flags[P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_LIMIT] && !_linear_locked(i) &&
							axis.params[P::G6DOF_JOINT_LINEAR_UPPER_LIMIT] > axis.params[P::G6DOF_JOINT_LINEAR_LOWER_LIMIT])
					{
						static bool first_print = true;
						if (first_print)
						{
							first_print = false;
							_err_print_error("_create_joint_id", __FILE__, __LINE__,
									"Kelvo: Generic6DOFJoint3D drive mode does not enforce linear limits.", false, true);
						}
						break;
					}
				}
			}
			return joint;
		}
		case MODE_BALL:
		default:
		{
			kvSphericalJointDef def = kvDefaultSphericalJointDef();
			def.base.bodyIdA = p_body_a;
			def.base.bodyIdB = p_body_b;
			def.base.localFrameA = kvTransform{ p_frame_a.p, to_kv(to_godot(p_frame_a.q) * TWIST_REMAP) };
			def.base.localFrameB = kvTransform{ p_frame_b.p, to_kv(to_godot(p_frame_b.q) * TWIST_REMAP) };

			const int lower = P::G6DOF_JOINT_ANGULAR_LOWER_LIMIT;
			const int upper = P::G6DOF_JOINT_ANGULAR_UPPER_LIMIT;
			const int limit = P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_LIMIT;
			// The engine orders and clamps the twist range itself, but would refuse the whole joint
			// for a NaN end: such a range leaves the twist free, as a NaN swing leaves the cone.
			if (axes[0].flags[limit] && !std::isnan(axes[0].params[lower]) && !std::isnan(axes[0].params[upper]))
			{
				def.enableTwistLimit = true;
				def.lowerTwistAngle = (float)axes[0].params[lower];
				def.upperTwistAngle = (float)axes[0].params[upper];
			}
			// One symmetric cone stands for both swing axes.
			const bool limit_y = axes[1].flags[limit];
			const bool limit_z = axes[2].flags[limit];
			if (limit_y || limit_z)
			{
				const double swing_y = max_or_nan(std::fabs(axes[1].params[lower]), std::fabs(axes[1].params[upper]));
				const double swing_z = max_or_nan(std::fabs(axes[2].params[lower]), std::fabs(axes[2].params[upper]));
				const double cone = limit_y && limit_z ? max_or_nan(swing_y, swing_z) : (limit_y ? swing_y : swing_z);
				// A NaN limit leaves the swing free.
				if (cone >= 0.0)
				{
					def.enableConeLimit = true;
					def.coneAngle = (float)(cone < Math_PI ? cone : Math_PI);
				}
				if (limit_y != limit_z)
				{
					static bool first_print = true;
					if (first_print)
					{
						first_print = false;
						_err_print_error("_create_joint_id", __FILE__, __LINE__,
								"Kelvo: Generic6DOFJoint3D ball mode uses one symmetric swing cone; angular Y/Z limits are merged.",
								false, true);
					}
				}
			}

			def.enableSpring = _any_flag(P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING);
			def.springHertz = (float)_max_param(P::G6DOF_JOINT_ANGULAR_SPRING_STIFFNESS, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING);
			def.springDampingRatio =
					(float)_max_param(P::G6DOF_JOINT_ANGULAR_SPRING_DAMPING, P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING);
			def.targetRotation = to_kv(_ball_target_rotation());

			def.enableMotor = _any_flag(P::G6DOF_JOINT_FLAG_ENABLE_MOTOR);
			def.maxMotorTorque = (float)_max_param(P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR);
			def.motorVelocity = to_kv(_to_world_from_frame_a(
					_motor_velocity(P::G6DOF_JOINT_ANGULAR_MOTOR_TARGET_VELOCITY, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR)));
			return kvCreateSphericalJoint(p_world, &def);
		}
	}
}

void KelvoGeneric6DOFJointImpl3D::_apply_live()
{
	if (!_is_live())
	{
		return;
	}
	if (mode == MODE_WELD)
	{
		return;
	}
	const Vector3 angular_velocity = _to_world_from_frame_a(
			_motor_velocity(P::G6DOF_JOINT_ANGULAR_MOTOR_TARGET_VELOCITY, P::G6DOF_JOINT_FLAG_ENABLE_MOTOR));
	if (mode == MODE_BALL)
	{
		const P::G6DOFJointAxisFlag spring = P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING;
		const P::G6DOFJointAxisFlag motor = P::G6DOF_JOINT_FLAG_ENABLE_MOTOR;
		kvSphericalJoint_EnableSpring(joint_id, _any_flag(spring));
		kvSphericalJoint_SetSpringHertz(joint_id, (float)_max_param(P::G6DOF_JOINT_ANGULAR_SPRING_STIFFNESS, spring));
		kvSphericalJoint_SetSpringDampingRatio(joint_id, (float)_max_param(P::G6DOF_JOINT_ANGULAR_SPRING_DAMPING, spring));
		kvSphericalJoint_SetTargetRotation(joint_id, to_kv(_ball_target_rotation()));
		kvSphericalJoint_EnableMotor(joint_id, _any_flag(motor));
		kvSphericalJoint_SetMaxMotorTorque(joint_id, (float)_max_param(P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, motor));
		kvSphericalJoint_SetMotorVelocity(joint_id, to_kv(angular_velocity));
		// The engine's setters leave a sleeping pair asleep; a new spring or motor must act at once.
		kvJoint_WakeBodies(joint_id);
		return;
	}

	// Drive. A spring without a force limit of its own pushes as hard as it must.
	const P::G6DOFJointAxisFlag linear_spring = P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_SPRING;
	if (_any_flag(linear_spring))
	{
		const double force = _max_param(P::G6DOF_JOINT_LINEAR_MOTOR_FORCE_LIMIT, linear_spring);
		kvMotorJoint_SetLinearHertz(joint_id, (float)_max_param(P::G6DOF_JOINT_LINEAR_SPRING_STIFFNESS, linear_spring));
		kvMotorJoint_SetLinearDampingRatio(joint_id, (float)_max_param(P::G6DOF_JOINT_LINEAR_SPRING_DAMPING, linear_spring));
		kvMotorJoint_SetMaxSpringForce(joint_id, force > 0.0 ? (float)force : FLT_MAX);
	}
	else
	{
		kvMotorJoint_SetLinearHertz(joint_id, 0.0f);
		kvMotorJoint_SetLinearDampingRatio(joint_id, 0.0f);
		kvMotorJoint_SetMaxSpringForce(joint_id, 0.0f);
	}
	const P::G6DOFJointAxisFlag angular_spring = P::G6DOF_JOINT_FLAG_ENABLE_ANGULAR_SPRING;
	if (_any_flag(angular_spring))
	{
		const double torque = _max_param(P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, angular_spring);
		kvMotorJoint_SetAngularHertz(joint_id, (float)_max_param(P::G6DOF_JOINT_ANGULAR_SPRING_STIFFNESS, angular_spring));
		kvMotorJoint_SetAngularDampingRatio(joint_id, (float)_max_param(P::G6DOF_JOINT_ANGULAR_SPRING_DAMPING, angular_spring));
		kvMotorJoint_SetMaxSpringTorque(joint_id, torque > 0.0 ? (float)torque : FLT_MAX);
	}
	else
	{
		kvMotorJoint_SetAngularHertz(joint_id, 0.0f);
		kvMotorJoint_SetAngularDampingRatio(joint_id, 0.0f);
		kvMotorJoint_SetMaxSpringTorque(joint_id, 0.0f);
	}

	const P::G6DOFJointAxisFlag linear_motor = P::G6DOF_JOINT_FLAG_ENABLE_LINEAR_MOTOR;
	kvMotorJoint_SetLinearVelocity(joint_id, to_kv(_to_world_from_frame_a(
			_motor_velocity(P::G6DOF_JOINT_LINEAR_MOTOR_TARGET_VELOCITY, linear_motor))));
	kvMotorJoint_SetMaxVelocityForce(joint_id,
			_any_flag(linear_motor) ? (float)_max_param(P::G6DOF_JOINT_LINEAR_MOTOR_FORCE_LIMIT, linear_motor) : 0.0f);

	const P::G6DOFJointAxisFlag motor = P::G6DOF_JOINT_FLAG_ENABLE_MOTOR;
	kvMotorJoint_SetAngularVelocity(joint_id, to_kv(angular_velocity));
	kvMotorJoint_SetMaxVelocityTorque(joint_id,
			_any_flag(motor) ? (float)_max_param(P::G6DOF_JOINT_ANGULAR_MOTOR_FORCE_LIMIT, motor) : 0.0f);

	kvJoint_SetLocalFrameA(joint_id, _drive_frame_a());
	// Both bodies, not only B: body A may be the one that moves.
	kvJoint_WakeBodies(joint_id);
}
