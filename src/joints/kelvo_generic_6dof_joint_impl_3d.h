#pragma once

#include "joints/kelvo_joint_impl_3d.h"

#include "kelvo/kelvo.h"

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/vector3.hpp>

class KelvoBodyImpl3D;

// Godot's generic joint, described per axis of frame A by limits, springs and motors: each of its
// six degrees of freedom (three linear, three angular) is locked (equal limits), kept within a range
// or free (no limit flag, or a lower limit above the upper). The engine has no joint of that shape,
// so the joint picks the engine joint that holds what Godot holds: a weld when nothing moves, a
// revolute joint for one free rotation, a prismatic joint for one free translation, a wheel joint
// for one translation with one free spin, a spherical joint (twist and one cone) for free rotations
// and a motor joint when everything is free. Where no engine joint holds the axes exactly, it takes
// the one that holds the least more than Godot would and says which axes it holds tighter, once.
// Locked axes at other values than 0 and the centres of the cone's ranges turn and shift frame A.
class KelvoGeneric6DOFJointImpl3D : public KelvoJointImpl3D
{
public:
	// The engine joint the settings ask for.
	enum Form : int32_t
	{
		FORM_WELD,
		FORM_REVOLUTE,
		FORM_PRISMATIC,
		FORM_WHEEL,
		FORM_SPHERICAL,
		FORM_FREE,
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

	// The motors of the spherical and motor joints drive world axes: they follow body A's turn.
	void pre_step(float p_step) override;

protected:
	kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b, kvTransform p_frame_a,
			kvTransform p_frame_b) override;
	void _joint_made() override;

private:
	// Degrees of freedom: 0 to 2 along frame A's X, Y, Z; 3 to 5 about them.
	enum Freedom : uint8_t
	{
		FREEDOM_LOCKED,
		FREEDOM_RANGE,
		FREEDOM_FREE,
	};
	struct Limit
	{
		Freedom freedom = FREEDOM_FREE;
		float lower = 0.0f;
		float upper = 0.0f;
	};

	// The engine joint for the current settings: its form, the Godot axis it keeps free (the hinge,
	// slide or twist axis), the spin axis of a wheel, the degrees of freedom it locks though Godot
	// does not and those it holds within one cone (bit i for degree of freedom i), and what that
	// costs against Godot's limits (4 for each degree of freedom lost, less for a cone).
	struct Plan
	{
		Form form = FORM_WELD;
		int32_t axis = 0;
		int32_t spin = 0;
		uint32_t locked_tighter = 0;
		uint32_t in_cone = 0;
		int32_t cost = 0;
	};

	// What one axis's motor and spring ask for, NaN read as 0.
	struct Drive
	{
		bool motor = false;
		float speed = 0.0f;
		float max_force = 0.0f;
		bool spring = false;
		float hertz = 0.0f;
		float damping = 0.0f;
		float target = 0.0f;
	};

	Plan _plan() const;
	Limit _limit(int p_freedom) const;
	Drive _drive(int p_freedom) const;
	bool _any_flag(godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag) const;
	// The largest value of the parameter over the axes with the flag, 0 for none.
	float _max_param(godot::PhysicsServer3D::G6DOFJointAxisParam p_param, godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag) const;

	// The angle of a spherical joint's cone about twist axis p_twist (negative for none): the half
	// width of the narrowest swing range, about its centre.
	float _cone_angle(int p_twist) const;
	// Frame A's turn and shift to the values where locked axes sit and to the cone's centre.
	void _held_values(const Plan& p_plan, float r_values[6]) const;
	godot::Transform3D _frame_a_offset(const Plan& p_plan) const;
	// The turn that takes the engine joint's own axes onto the Godot axes of the plan.
	static godot::Basis _form_basis(const Plan& p_plan);
	kvTransform _engine_frame_a(const Plan& p_plan) const;
	kvTransform _engine_frame_b(const Plan& p_plan) const;
	godot::Quaternion _spherical_target(const Plan& p_plan) const;
	kvTransform _free_frame_a() const;
	godot::Vector3 _motor_velocity(godot::PhysicsServer3D::G6DOFJointAxisParam p_param, godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag) const;
	godot::Vector3 _to_world_from_frame_a(const godot::Vector3& p_vector) const;
	void _warn_tighter(const Plan& p_plan) const;
	void _apply_live();
	void _apply_motor_velocities();

	Axis axes[3];
	// The plan the current engine joint was made from, and whether its warning, if any, waits for
	// the next step.
	Plan plan;
	bool warning_due = false;
};
