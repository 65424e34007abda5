#pragma once

#include "joints/kelvo_joint_impl_3d.h"

#include <godot_cpp/classes/physics_server3d.hpp>

// Godot's cone-twist joint, held by an engine spherical joint whose cone keeps frame B's X axis
// within the swing span of frame A's and whose twist limits hold the turn about it within the twist
// span. The bias and relaxation set how stiffly and how damped the limits push back.
class KelvoWeldJointImpl3D : public KelvoJointImpl3D
{
public:
	KelvoWeldJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b, const godot::Transform3D& p_local_frame_a,
			const godot::Transform3D& p_local_frame_b);
	~KelvoWeldJointImpl3D() override = default;

	int32_t get_type() const override { return godot::PhysicsServer3D::JOINT_TYPE_CONE_TWIST; }

	float get_param(godot::PhysicsServer3D::ConeTwistJointParam p_param) const;
	void set_param(godot::PhysicsServer3D::ConeTwistJointParam p_param, float p_value);

	// Godot's server starts with spans that hold nothing; its node sets all five.
	float swing_span = 6.2831855f;
	float twist_span = 6.2831855f;
	float bias = 0.3f;
	float softness = 0.8f;
	float relaxation = 1.0f;

protected:
	kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b, kvTransform p_frame_a,
			kvTransform p_frame_b) override;

private:
	bool _swing_limited() const;
	bool _twist_limited() const;
	void _apply_swing();
	void _apply_twist();
	void _apply_tuning();
};
