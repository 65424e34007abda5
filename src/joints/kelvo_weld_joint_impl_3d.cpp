#include "joints/kelvo_weld_joint_impl_3d.h"

#include "kelvo/math_functions.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;

static constexpr float kBiasToHertz = 30.0f;

KelvoWeldJointImpl3D::KelvoWeldJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b,
		const Transform3D& p_local_frame_a, const Transform3D& p_local_frame_b)
	: KelvoJointImpl3D(p_body_a, p_body_b, p_local_frame_a, p_local_frame_b)
{
}

float KelvoWeldJointImpl3D::get_param(PhysicsServer3D::ConeTwistJointParam p_param) const
{
	return p_param == PhysicsServer3D::CONE_TWIST_JOINT_BIAS ? bias : 0.0f;
}

void KelvoWeldJointImpl3D::set_param(PhysicsServer3D::ConeTwistJointParam p_param, float p_value)
{
	switch (p_param)
	{
		case PhysicsServer3D::CONE_TWIST_JOINT_SWING_SPAN:
		case PhysicsServer3D::CONE_TWIST_JOINT_TWIST_SPAN:
			// A span of 0 or less is what the weld does anyway.
			if (p_value > 0.0f)
			{
				WARN_PRINT_ONCE("Kelvo: ConeTwistJoint3D's swing/twist spans have no Kelvo equivalent (the weld joint "
								"has no limits) and are treated as fully rigid.");
			}
			break;
		case PhysicsServer3D::CONE_TWIST_JOINT_BIAS:
			bias = p_value;
			if (_is_live())
			{
				kvWeldJoint_SetLinearHertz(joint_id, p_value * kBiasToHertz);
				kvWeldJoint_SetAngularHertz(joint_id, kBiasToHertz * bias);
				kvJoint_WakeBodies(joint_id);
			}
			break;
		case PhysicsServer3D::CONE_TWIST_JOINT_SOFTNESS:
			WARN_PRINT_ONCE("Kelvo: ConeTwistJoint3D's SOFTNESS parameter has no Kelvo equivalent and is ignored; use "
							"BIAS to soften the weld.");
			break;
		case PhysicsServer3D::CONE_TWIST_JOINT_RELAXATION:
			WARN_PRINT_ONCE("Kelvo: ConeTwistJoint3D's RELAXATION parameter has no Kelvo equivalent and is ignored.");
			break;
		default:
			break;
	}
}

kvJointId KelvoWeldJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	kvWeldJointDef def = kvDefaultWeldJointDef();
	def.base.bodyIdA = p_body_a;
	def.base.bodyIdB = p_body_b;
	def.base.localFrameA = p_frame_a;
	// Frame B turns with the bodies' present relative rotation, so the weld holds it rather than
	// snapping the bodies to Godot's frames.
	const kvQuat q_a = kvBody_GetRotation(p_body_a);
	const kvQuat q_b = kvBody_GetRotation(p_body_b);
	def.base.localFrameB.p = p_frame_b.p;
	def.base.localFrameB.q = kvMulQuat(kvMulQuat(kvConjugate(q_b), q_a), p_frame_a.q);
	def.linearHertz = kBiasToHertz * bias;
	def.angularHertz = kBiasToHertz * bias;
	def.linearDampingRatio = 1.0f;
	def.angularDampingRatio = 1.0f;
	return kvCreateWeldJoint(p_world, &def);
}
