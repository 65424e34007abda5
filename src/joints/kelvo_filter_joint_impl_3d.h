#pragma once

#include "joints/kelvo_joint_impl_3d.h"

// The invisible joint of a collision exception: it only keeps its two bodies from colliding. It has
// no RID and no Godot joint type; the excepting body owns it.
class KelvoFilterJointImpl3D : public KelvoJointImpl3D
{
public:
	KelvoFilterJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b);
	~KelvoFilterJointImpl3D() override = default;

	bool is_collision_exception() const override { return true; }

protected:
	kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b, kvTransform p_frame_a,
			kvTransform p_frame_b) override;
};
