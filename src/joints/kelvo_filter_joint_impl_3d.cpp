#include "joints/kelvo_filter_joint_impl_3d.h"

using namespace godot;

KelvoFilterJointImpl3D::KelvoFilterJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b)
	: KelvoJointImpl3D(p_body_a, p_body_b, Transform3D(), Transform3D())
{
	// No engine joint exists yet: this only stores the flag that rebuild() hands the engine.
	set_collision_disabled(true);
}

kvJointId KelvoFilterJointImpl3D::_create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
		kvTransform p_frame_a, kvTransform p_frame_b)
{
	kvFilterJointDef def = kvDefaultFilterJointDef();
	def.base.bodyIdA = p_body_a;
	def.base.bodyIdB = p_body_b;
	def.base.localFrameA = p_frame_a;
	def.base.localFrameB = p_frame_b;
	return kvCreateFilterJoint(p_world, &def);
}
