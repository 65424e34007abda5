#pragma once

#include "joints/kelvo_joint_impl_3d.h"

#include "kelvo/kelvo.h"

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/vector3.hpp>

class KelvoBodyImpl3D;

// Godot's generic joint, described per axis by limits, springs and motors. The engine has no joint
// of that shape, so the settings pick one of three: a rigid weld when nothing may move, a ball
// joint when only rotation may, and a motor joint (springs and velocity motors) once any axis may
// translate. Every setting that can change that choice rebuilds the engine joint.
class KelvoGeneric6DOFJointImpl3D : public KelvoJointImpl3D
{
public:
	enum Mode : int32_t
	{
		MODE_BALL = 0,
		MODE_WELD = 1,
		MODE_DRIVE = 2,
	};

	struct Axis
	{
		double params[godot::PhysicsServer3D::G6DOF_JOINT_MAX];
		bool flags[godot::PhysicsServer3D::G6DOF_JOINT_FLAG_MAX];
	};

	KelvoGeneric6DOFJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b, const godot::Transform3D& p_local_frame_a,
			const godot::Transform3D& p_local_frame_b);
	~KelvoGeneric6DOFJointImpl3D() override;

	int32_t get_type() const override { return godot::PhysicsServer3D::JOINT_TYPE_6DOF; }

	double get_param(godot::Vector3::Axis p_axis, godot::PhysicsServer3D::G6DOFJointAxisParam p_param) const;
	void set_param(godot::Vector3::Axis p_axis, godot::PhysicsServer3D::G6DOFJointAxisParam p_param, double p_value);
	bool get_flag(godot::Vector3::Axis p_axis, godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag) const;
	void set_flag(godot::Vector3::Axis p_axis, godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag, bool p_value);

	Mode get_mode() const { return mode; }

protected:
	kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b, kvTransform p_frame_a,
			kvTransform p_frame_b) override;

private:
	bool _linear_locked(int p_axis) const;
	bool _angular_locked(int p_axis) const;
	bool _any_flag(godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag) const;
	double _max_param(godot::PhysicsServer3D::G6DOFJointAxisParam p_param, godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag) const;
	Mode _classify() const;
	godot::Quaternion _equilibrium_rotation() const;
	godot::Vector3 _equilibrium_position() const;
	godot::Vector3 _motor_velocity(godot::PhysicsServer3D::G6DOFJointAxisParam p_param, godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag) const;
	godot::Vector3 _to_world_from_frame_a(const godot::Vector3& p_vector) const;
	godot::Quaternion _ball_target_rotation() const;
	kvTransform _drive_frame_a() const;
	void _apply_live();

	Axis axes[3];
	Mode mode = MODE_WELD;
};
