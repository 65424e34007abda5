#pragma once

#include "joints/kelvo_joint_impl_3d.h"

#include <godot_cpp/classes/physics_server3d.hpp>

// Godot's cone-twist joint, realised as an engine weld that holds the bodies' relative rotation of
// the moment it is built; the cone and twist spans are not honoured, the bias softens the weld.
class KelvoWeldJointImpl3D : public KelvoJointImpl3D
{
public:
	KelvoWeldJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b, const godot::Transform3D& p_local_frame_a,
			const godot::Transform3D& p_local_frame_b);
	~KelvoWeldJointImpl3D() override = default;

	int32_t get_type() const override { return godot::PhysicsServer3D::JOINT_TYPE_CONE_TWIST; }

	float get_param(godot::PhysicsServer3D::ConeTwistJointParam p_param) const;
	void set_param(godot::PhysicsServer3D::ConeTwistJointParam p_param, float p_value);

	// 0 is a rigid weld.
	float bias = 0.0f;

protected:
	kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b, kvTransform p_frame_a,
			kvTransform p_frame_b) override;
};
