#pragma once

#include "joints/kelvo_joint_impl_3d.h"

#include <godot_cpp/classes/physics_server3d.hpp>

// Godot's pin joint: the two pivots are held together and the rotation is free. Godot's bias is the
// share of the gap closed per step and its damping that of the pivots' relative velocity; they set
// the engine joint's own stiffness and damping. An impulse clamp above 0 caps the impulse per step:
// the pin is then a spring whose force stops at the clamp over the step.
class KelvoPinJointImpl3D : public KelvoJointImpl3D
{
public:
	KelvoPinJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b, const godot::Transform3D& p_local_frame_a,
			const godot::Transform3D& p_local_frame_b);
	~KelvoPinJointImpl3D() override = default;

	int32_t get_type() const override { return godot::PhysicsServer3D::JOINT_TYPE_PIN; }

	// The pivot on each body: the origin of its frame, whose basis stays.
	godot::Vector3 get_local_a() const { return local_frame_a.origin; }
	godot::Vector3 get_local_b() const { return local_frame_b.origin; }
	void set_local_a(const godot::Vector3& p_local) { set_local_frame_a(godot::Transform3D(local_frame_a.basis, p_local)); }
	void set_local_b(const godot::Vector3& p_local) { set_local_frame_b(godot::Transform3D(local_frame_b.basis, p_local)); }

	float get_param(godot::PhysicsServer3D::PinJointParam p_param) const;
	void set_param(godot::PhysicsServer3D::PinJointParam p_param, float p_value);

	void pre_step(float p_step) override;

	float damping = 1.0f;
	float bias = 0.3f;
	float impulse_clamp = 0.0f;

protected:
	kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b, kvTransform p_frame_a,
			kvTransform p_frame_b) override;

private:
	bool _clamped() const { return impulse_clamp > 0.0f; }
	void _apply_tuning();

	// The step the clamp's force was last worked out for.
	float clamp_step = 0.0f;
};
