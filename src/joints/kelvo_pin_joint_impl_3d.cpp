/*
 * Realises the pin as one of two engine joints, picked by the impulse clamp: a spherical joint
 * without one, a motor joint with one. Setters store the value first and then send it to the live
 * joint; while there is none, _create_joint_id() reads the stored fields at the next rebuild().
 * The clamp is an impulse but the engine takes a force, so clamp_step remembers the step length
 * used for the division and pre_step() repeats it when that length changes.
 */
#include "joints/kelvo_pin_joint_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;

KelvoPinJointImpl3D::KelvoPinJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b,
		const Transform3D& p_local_frame_a, const Transform3D& p_local_frame_b)
	: KelvoJointImpl3D(p_body_a, p_body_b, p_local_frame_a, p_local_frame_b)
{
}

float KelvoPinJointImpl3D::get_param(PhysicsServer3D::PinJointParam p_param) const
{
	switch (p_param)
	{
		case PhysicsServer3D::PIN_JOINT_BIAS:
			return bias;
		case PhysicsServer3D::PIN_JOINT_DAMPING:
			return damping;
		case PhysicsServer3D::PIN_JOINT_IMPULSE_CLAMP:
			return impulse_clamp;
		default:
			return 0.0f;
	}
}

void KelvoPinJointImpl3D::set_param(PhysicsServer3D::PinJointParam p_param, float p_value)
{
	switch (p_param)
	{
		case PhysicsServer3D::PIN_JOINT_BIAS:
			bias = p_value;
			_apply_tuning();
			break;
		case PhysicsServer3D::PIN_JOINT_DAMPING:
			damping = p_value;
			_apply_tuning();
			break;
		case PhysicsServer3D::PIN_JOINT_IMPULSE_CLAMP:
		{
			// Read before the assignment, because _clamped() looks at impulse_clamp itself.
			const bool was_clamped = _clamped();
			impulse_clamp = p_value;
			// With and without a clamp the pin is another engine joint.
			if (was_clamped != _clamped())
			{
				// A change from 0 to 5 needs a motor joint in place of the spherical one, which no
				// setter can do.
				if (_is_live())
				{
					rebuild();
				}
				break;
			}
			// Marks the force as out of date until it is worked out from the new clamp.
			clamp_step = 0.0f;
			_apply_tuning();
			break;
		}
		default:
			break;
	}
}

void KelvoPinJointImpl3D::pre_step(float p_step)
{
	// Force is impulse over time: a clamp of 2 gives 120 at a step of 1/60 s and 240 at 1/120 s.
	if (_clamped() && p_step != clamp_step && _is_live())
	{
		clamp_step = p_step;
		kvMotorJoint_SetMaxSpringForce(joint_id, impulse_clamp / p_step);
	}
}

void KelvoPinJointImpl3D::_apply_tuning()
{
	if (!_is_live())
	{
		return;
	}
	// These setters must match the kind of joint_id, so a clamp that crosses 0 goes through
	// rebuild() and not through here.
	if (_clamped())
	{
		kvMotorJoint_SetLinearHertz(joint_id, _hertz_from_bias(bias));
		kvMotorJoint_SetLinearDampingRatio(joint_id, _damping_ratio_from(damping));
		clamp_step = _physics_step();
		kvMotorJoint_SetMaxSpringForce(joint_id, impulse_clamp / clamp_step);
	}
	else
	{
		kvJoint_SetConstraintTuning(joint_id, _hertz_from_bias(bias), _damping_ratio_from(damping));
	}
	kvJoint_WakeBodies(joint_id);
}

kvJointId KelvoPinJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	if (_clamped())
	{
		// A spring between the pivots and nothing on the rotation.
		kvMotorJointDef def = kvDefaultMotorJointDef();
		def.base.bodyIdA = p_body_a;
		def.base.bodyIdB = p_body_b;
		def.base.localFrameA = p_frame_a;
		def.base.localFrameB = p_frame_b;
		def.linearHertz = _hertz_from_bias(bias);
		def.linearDampingRatio = _damping_ratio_from(damping);
		clamp_step = _physics_step();
		def.maxSpringForce = impulse_clamp / clamp_step;
		return kvCreateMotorJoint(p_world, &def);
	}
	kvSphericalJointDef def = kvDefaultSphericalJointDef();
	def.base.bodyIdA = p_body_a;
	def.base.bodyIdB = p_body_b;
	def.base.localFrameA = p_frame_a;
	def.base.localFrameB = p_frame_b;
	def.base.constraintHertz = _hertz_from_bias(bias);
	def.base.constraintDampingRatio = _damping_ratio_from(damping);
	return kvCreateSphericalJoint(p_world, &def);
}
