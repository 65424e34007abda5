#pragma once

#include "joints/kelvo_joint_impl_3d.h"

#include <godot_cpp/classes/physics_server3d.hpp>

// Godot's hinge joint: an engine revolute joint about the frames' Z axis, with its limit and motor.
// The motor's limit is an impulse per physics step, so its torque follows the step's length.
class KelvoHingeJointImpl3D : public KelvoJointImpl3D
{
public:
	KelvoHingeJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b, const godot::Transform3D& p_local_frame_a,
			const godot::Transform3D& p_local_frame_b);
	~KelvoHingeJointImpl3D() override = default;

	int32_t get_type() const override { return godot::PhysicsServer3D::JOINT_TYPE_HINGE; }

	// The frame at the pivot whose Z axis, the hinge axis, is the given axis.
	static godot::Transform3D frame_from_axis(const godot::Vector3& p_pivot, const godot::Vector3& p_axis);

	float get_param(godot::PhysicsServer3D::HingeJointParam p_param) const;
	void set_param(godot::PhysicsServer3D::HingeJointParam p_param, float p_value);
	bool get_flag(godot::PhysicsServer3D::HingeJointFlag p_flag) const;
	void set_flag(godot::PhysicsServer3D::HingeJointFlag p_flag, bool p_enabled);

	void pre_step(float p_step) override;

	float bias = 0.3f;
	float limit_upper = 1.5707964f;
	float limit_lower = -1.5707964f;
	float limit_bias = 0.3f;
	float limit_softness = 0.9f;
	float limit_relaxation = 1.0f;
	float motor_target_velocity = 0.0f;
	float motor_max_impulse = 1.0f;
	bool use_limit = false;
	bool enable_motor = false;

protected:
	kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b, kvTransform p_frame_a,
			kvTransform p_frame_b) override;

private:
	void _apply_limit();
	void _apply_motor();
	float _max_motor_torque(float p_step) const;

	// The step the motor's torque limit was last worked out for.
	float motor_step = 0.0f;
};
