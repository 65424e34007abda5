#pragma once

#include "joints/kelvo_joint_impl_3d.h"

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/templates/hash_map.hpp>

// Godot's slider joint: an engine prismatic joint along the frames' X axis, within its limits unless
// the lower one lies above the upper.
class KelvoSliderJointImpl3D : public KelvoJointImpl3D
{
public:
	KelvoSliderJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b, const godot::Transform3D& p_local_frame_a,
			const godot::Transform3D& p_local_frame_b);
	~KelvoSliderJointImpl3D() override = default;

	int32_t get_type() const override { return godot::PhysicsServer3D::JOINT_TYPE_SLIDER; }

	float get_param(godot::PhysicsServer3D::SliderJointParam p_param) const;
	void set_param(godot::PhysicsServer3D::SliderJointParam p_param, float p_value);

	float linear_limit_upper = 1.0f;
	float linear_limit_lower = -1.0f;
	// Parameters the prismatic joint has no use for, kept so Godot reads back what it set.
	godot::HashMap<int, float> other_params;

protected:
	kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b, kvTransform p_frame_a,
			kvTransform p_frame_b) override;

private:
	bool _limited() const;
	void _apply_limit();
};
