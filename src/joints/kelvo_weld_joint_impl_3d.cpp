#include "joints/kelvo_weld_joint_impl_3d.h"

#include "kelvo_type_conversions.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/quaternion.hpp>

using namespace godot;

namespace
{

// The engine's spherical joint swings and twists about its frames' Z axis and Godot's cone twist
// about their X axis: a quarter turn about Y carries one onto the other.
const Quaternion TWIST_REMAP(Vector3(0, 1, 0), 1.5707964f);

// Godot's cone holds nothing below this swing span.
constexpr float kSmallestSwingSpan = 0.05f;
// The engine's twist limits stop short of a half turn, where the twist angle wraps; a twist span
// there or beyond is no limit at all, as in Godot.
constexpr float kLargestTwistSpan = 3.1101768f;

kvTransform remapped(const kvTransform& p_frame)
{
	return kvTransform{ p_frame.p, to_kv(to_godot(p_frame.q) * TWIST_REMAP) };
}

} // namespace

KelvoWeldJointImpl3D::KelvoWeldJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b,
		const Transform3D& p_local_frame_a, const Transform3D& p_local_frame_b)
	: KelvoJointImpl3D(p_body_a, p_body_b, p_local_frame_a, p_local_frame_b)
{
}

float KelvoWeldJointImpl3D::get_param(PhysicsServer3D::ConeTwistJointParam p_param) const
{
	switch (p_param)
	{
		case PhysicsServer3D::CONE_TWIST_JOINT_SWING_SPAN:
			return swing_span;
		case PhysicsServer3D::CONE_TWIST_JOINT_TWIST_SPAN:
			return twist_span;
		case PhysicsServer3D::CONE_TWIST_JOINT_BIAS:
			return bias;
		case PhysicsServer3D::CONE_TWIST_JOINT_SOFTNESS:
			return softness;
		case PhysicsServer3D::CONE_TWIST_JOINT_RELAXATION:
			return relaxation;
		default:
			return 0.0f;
	}
}

void KelvoWeldJointImpl3D::set_param(PhysicsServer3D::ConeTwistJointParam p_param, float p_value)
{
	switch (p_param)
	{
		case PhysicsServer3D::CONE_TWIST_JOINT_SWING_SPAN:
			swing_span = p_value;
			_apply_swing();
			break;
		case PhysicsServer3D::CONE_TWIST_JOINT_TWIST_SPAN:
			twist_span = p_value;
			_apply_twist();
			break;
		case PhysicsServer3D::CONE_TWIST_JOINT_BIAS:
			bias = p_value;
			_apply_tuning();
			break;
		case PhysicsServer3D::CONE_TWIST_JOINT_SOFTNESS:
			softness = p_value;
			WARN_PRINT_ONCE("Kelvo: ConeTwistJoint3D's SOFTNESS parameter has no Kelvo equivalent and is ignored.");
			break;
		case PhysicsServer3D::CONE_TWIST_JOINT_RELAXATION:
			relaxation = p_value;
			_apply_tuning();
			break;
		default:
			break;
	}
}

bool KelvoWeldJointImpl3D::_swing_limited() const
{
	return swing_span >= kSmallestSwingSpan;
}

bool KelvoWeldJointImpl3D::_twist_limited() const
{
	// Also false for NaN, and for a negative span, which Godot leaves free.
	return twist_span >= 0.0f && twist_span < kLargestTwistSpan;
}

void KelvoWeldJointImpl3D::_apply_swing()
{
	if (!_is_live())
	{
		return;
	}
	kvSphericalJoint_EnableConeLimit(joint_id, _swing_limited());
	if (_swing_limited())
	{
		kvSphericalJoint_SetConeLimit(joint_id, swing_span);
	}
	kvJoint_WakeBodies(joint_id);
}

void KelvoWeldJointImpl3D::_apply_twist()
{
	if (!_is_live())
	{
		return;
	}
	kvSphericalJoint_EnableTwistLimit(joint_id, _twist_limited());
	if (_twist_limited())
	{
		kvSphericalJoint_SetTwistLimits(joint_id, -twist_span, twist_span);
	}
	kvJoint_WakeBodies(joint_id);
}

void KelvoWeldJointImpl3D::_apply_tuning()
{
	if (_is_live())
	{
		kvJoint_SetConstraintTuning(joint_id, _hertz_from_bias(bias), _damping_ratio_from(relaxation));
		kvJoint_WakeBodies(joint_id);
	}
}

kvJointId KelvoWeldJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	kvSphericalJointDef def = kvDefaultSphericalJointDef();
	def.base.bodyIdA = p_body_a;
	def.base.bodyIdB = p_body_b;
	def.base.localFrameA = remapped(p_frame_a);
	def.base.localFrameB = remapped(p_frame_b);
	def.base.constraintHertz = _hertz_from_bias(bias);
	def.base.constraintDampingRatio = _damping_ratio_from(relaxation);
	def.enableConeLimit = _swing_limited();
	def.enableTwistLimit = _twist_limited();
	if (def.enableTwistLimit)
	{
		def.lowerTwistAngle = -twist_span;
		def.upperTwistAngle = twist_span;
	}
	const kvJointId joint = kvCreateSphericalJoint(p_world, &def);
	// The engine's creation keeps a cone within a quarter turn; Godot's cone opens up to a half turn.
	if (def.enableConeLimit && KV_IS_NON_NULL(joint))
	{
		kvSphericalJoint_SetConeLimit(joint, swing_span);
	}
	return joint;
}
