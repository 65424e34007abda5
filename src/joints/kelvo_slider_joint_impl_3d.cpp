/*
 * Drives an engine prismatic joint from Godot's slider parameters, of which just the two linear
 * limits reach the engine. A changed limit is stored and then passed on by _apply_limit() if the
 * joint is live; otherwise _create_joint_id() picks it up at the next rebuild(). Both ask
 * _limited() whether the pair of limits holds at all.
 */
#include "joints/kelvo_slider_joint_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;

KelvoSliderJointImpl3D::KelvoSliderJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b,
		const Transform3D& p_local_frame_a, const Transform3D& p_local_frame_b)
	: KelvoJointImpl3D(p_body_a, p_body_b, p_local_frame_a, p_local_frame_b)
{
}

float KelvoSliderJointImpl3D::get_param(PhysicsServer3D::SliderJointParam p_param) const
{
	switch (p_param)
	{
		case PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_UPPER:
			return linear_limit_upper;
		case PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_LOWER:
			return linear_limit_lower;
		default:
		{
			// A parameter that was never set reads as 0, not as Godot's default for it.
			const HashMap<int, float>::ConstIterator found = other_params.find((int)p_param);
			return found == other_params.end() ? 0.0f : found->value;
		}
	}
}

void KelvoSliderJointImpl3D::set_param(PhysicsServer3D::SliderJointParam p_param, float p_value)
{
	switch (p_param)
	{
		case PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_UPPER:
			linear_limit_upper = p_value;
			_apply_limit();
			break;
		case PhysicsServer3D::SLIDER_JOINT_LINEAR_LIMIT_LOWER:
			linear_limit_lower = p_value;
			_apply_limit();
			break;
		default:
			other_params[(int)p_param] = p_value;
			WARN_PRINT_ONCE("Kelvo: this SliderJoint3D parameter has no Kelvo equivalent (Kelvo's prismatic joint is "
							"a pure 1-DOF slider) and is ignored.");
			break;
	}
}

// Equal limits still count as limited and hold the slider at that one position.
bool KelvoSliderJointImpl3D::_limited() const
{
	// As in Godot, a lower limit above the upper one (or a NaN) lets the slider run free.
	return linear_limit_lower <= linear_limit_upper;
}

void KelvoSliderJointImpl3D::_apply_limit()
{
	if (_is_live())
	{
		// Limits arrive one at a time, so a pair may be out of order for a while. From -1 and 1, a
		// lower limit of 2 frees the slider; an upper limit of 5 then turns the limit back on as 2
		// to 5.
		kvPrismaticJoint_EnableLimit(joint_id, _limited());
		if (_limited())
		{
			kvPrismaticJoint_SetLimits(joint_id, linear_limit_lower, linear_limit_upper);
		}
		kvJoint_WakeBodies(joint_id);
	}
}

kvJointId KelvoSliderJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	kvPrismaticJointDef def = kvDefaultPrismaticJointDef();
	def.base.bodyIdA = p_body_a;
	def.base.bodyIdB = p_body_b;
	def.base.localFrameA = p_frame_a;
	def.base.localFrameB = p_frame_b;
	def.enableLimit = _limited();
	// A free slider keeps the definition's default translations, so a reversed or NaN pair never
	// reaches the engine.
	if (def.enableLimit)
	{
		def.lowerTranslation = linear_limit_lower;
		def.upperTranslation = linear_limit_upper;
	}
	return kvCreatePrismaticJoint(p_world, &def);
}
