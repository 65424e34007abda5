#include "joints/kelvo_pin_joint_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;

// Godot's bias is a fraction of the error corrected per step; at 60 Hz 30 times it is a spring of
// comparable stiffness.
static constexpr float kBiasToHertz = 30.0f;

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
			if (_is_live())
			{
				kvSphericalJoint_SetSpringHertz(joint_id, p_value * kBiasToHertz);
				kvJoint_WakeBodies(joint_id);
			}
			break;
		case PhysicsServer3D::PIN_JOINT_DAMPING:
			damping = p_value;
			if (_is_live())
			{
				kvSphericalJoint_SetSpringDampingRatio(joint_id, p_value);
				kvJoint_WakeBodies(joint_id);
			}
			break;
		case PhysicsServer3D::PIN_JOINT_IMPULSE_CLAMP:
			impulse_clamp = p_value;
			WARN_PRINT_ONCE("Kelvo: PinJoint3D's IMPULSE_CLAMP parameter has no Kelvo equivalent and is ignored.");
			break;
		default:
			break;
	}
}

kvJointId KelvoPinJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	kvSphericalJointDef def = kvDefaultSphericalJointDef();
	def.base.bodyIdA = p_body_a;
	def.base.bodyIdB = p_body_b;
	def.base.localFrameA = p_frame_a;
	def.base.localFrameB = p_frame_b;
	def.enableSpring = true;
	def.springHertz = kBiasToHertz * bias;
	def.springDampingRatio = damping;
	return kvCreateSphericalJoint(p_world, &def);
}
