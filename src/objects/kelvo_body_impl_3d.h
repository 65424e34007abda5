#pragma once

#include "objects/kelvo_shaped_object_impl_3d.h"

#include "kelvo/kelvo.h"

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/templates/hash_map.hpp>
#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

class KelvoFilterJointImpl3D;
class KelvoJointImpl3D;
class KelvoPhysicsDirectBodyState3D;

// One contact point a body reports after a step. Both positions are world points.
struct KelvoContactPoint3D
{
	// The point on this body.
	godot::Vector3 local_position;
	// Points toward this body.
	godot::Vector3 local_normal;
	// Along local_normal: the impulse the contact gave over the step.
	godot::Vector3 impulse;
	godot::Vector3 local_velocity_at_position;
	// The point on the other body.
	godot::Vector3 collider_position;
	// Zero, empty and 0 when the other side is not a body.
	godot::Vector3 collider_velocity_at_position;
	godot::RID collider;
	godot::ObjectID collider_id;
	// Slot indices, as Godot numbers them, of the shape on this body and on the other.
	int32_t local_shape = 0;
	int32_t collider_shape = 0;
};

// A Godot physics body: static, kinematic, rigid or rigid-linear. It keeps its own copy of every
// setting, so an engine body made when it enters a space starts from them, and forwards each change
// to the engine body while it has one.
class KelvoBodyImpl3D : public KelvoShapedObjectImpl3D
{
public:
	KelvoBodyImpl3D() :
			KelvoShapedObjectImpl3D(KIND_BODY) {}
	~KelvoBodyImpl3D() override;

	// Takes the body out of its space's set and puts it into the new one's. The engine velocities
	// carry over when the body leaves a space, so it comes back moving as it left.
	void set_space(KelvoSpace3D* p_space) override;

	// Godot's body parameters and states. A value of the wrong Variant type is refused: converted,
	// it would become a default (a transform at the origin, a zero vector, a mass of 0).
	void set_param(godot::PhysicsServer3D::BodyParameter p_param, const godot::Variant& p_value);
	godot::Variant get_param(godot::PhysicsServer3D::BodyParameter p_param) const;
	void set_state(godot::PhysicsServer3D::BodyState p_state, const godot::Variant& p_value);
	godot::Variant get_state(godot::PhysicsServer3D::BodyState p_state) const;
	// Replaces the velocity's component along the axis and keeps the components across it.
	void set_axis_velocity(const godot::Vector3& p_axis_velocity);

	// This body ignores collisions with the excepted one through a filter joint of its own. The joint
	// is known to both bodies, so it is built again whenever either enters a space, and freeing
	// either body ends the exception. Adding one that exists does nothing.
	void add_collision_exception(KelvoBodyImpl3D* p_excepted);
	// Only this body's side: an exception the other body holds stays.
	void remove_collision_exception(const godot::RID& p_excepted);
	// The excepted bodies, in the order they were added.
	godot::TypedArray<godot::RID> get_collision_exceptions() const;

	void set_mode(godot::PhysicsServer3D::BodyMode p_mode);
	bool is_rigid() const;
	// The transform Godot gives as the body's state; a non-finite one is refused, as the engine
	// would refuse the body it next builds from it. A rigid body wakes where it is put; a kinematic
	// one is placed by its first transform and then moves to each new one in the next step, with
	// the velocity that takes it there; a static one wakes what rests on it.
	void teleport(const godot::Transform3D& p_transform);

	// Mass properties: the engine's come from the shapes; the body imposes its mass, and its inertia
	// and centre of mass where they were set.
	void set_mass(float p_mass);
	void set_inertia(const godot::Vector3& p_inertia);
	void set_center_of_mass(const godot::Vector3& p_center_of_mass);
	void apply_mass_from_shapes();
	godot::Vector3 get_inertia() const;
	// Body space.
	godot::Vector3 get_center_of_mass() const;

	// Surface values reach the engine shapes the body already has, not only later ones.
	void set_bounce(float p_bounce);
	void set_friction(float p_friction);

	void set_linear_damping(float p_damping);
	void set_angular_damping(float p_damping);
	void set_gravity_scale(float p_scale);
	void set_omit_force_integration(bool p_omit);
	// Godot's per-step gravity and damping of a rigid body: the velocity is damped by
	// max(0, 1 - damp * step) and then given the gravity the engine does not apply itself. The
	// engine applies the world gravity (scaled) only when `p_world_gravity` is set. A sleeping body
	// is left at rest.
	void apply_gravity_and_damping(const godot::Vector3& p_extra_gravity, bool p_world_gravity, float p_linear_damp,
			float p_angular_damp, float p_step);

	godot::Vector3 get_linear_velocity() const;
	void set_linear_velocity(const godot::Vector3& p_velocity);
	godot::Vector3 get_angular_velocity() const;
	void set_angular_velocity(const godot::Vector3& p_velocity);

	bool is_sleeping() const;
	void set_sleeping(bool p_sleeping);
	void set_sleep_enabled(bool p_enabled);
	void set_ccd_enabled(bool p_enabled);

	bool get_axis_lock(godot::PhysicsServer3D::BodyAxis p_axis) const;
	void set_axis_lock(godot::PhysicsServer3D::BodyAxis p_axis, bool p_lock);
	void apply_axis_locks();

	// Impulses act at once; forces are gathered until the next step. Positions are relative to the
	// body origin in world orientation.
	void apply_central_impulse(const godot::Vector3& p_impulse);
	void apply_impulse(const godot::Vector3& p_impulse, const godot::Vector3& p_position);
	void apply_torque_impulse(const godot::Vector3& p_impulse);
	void apply_central_force(const godot::Vector3& p_force);
	void apply_force(const godot::Vector3& p_force, const godot::Vector3& p_position);
	void apply_torque(const godot::Vector3& p_torque);
	void add_constant_central_force(const godot::Vector3& p_force);
	void add_constant_force(const godot::Vector3& p_force, const godot::Vector3& p_position);
	void add_constant_torque(const godot::Vector3& p_torque);
	void set_constant_force(const godot::Vector3& p_force);
	void set_constant_torque(const godot::Vector3& p_torque);

	// The space calls these around each engine step.
	void pre_step();
	void post_step();
	void refresh_contacts();

	// Made on first use; never null.
	KelvoPhysicsDirectBodyState3D* get_direct_state_or_null();

	// What the space reads or writes of every body in every step and flush comes first, together,
	// so that its passes over thousands of bodies touch few cache lines of each.
	godot::PhysicsServer3D::BodyMode mode = godot::PhysicsServer3D::BODY_MODE_RIGID;
	bool omit_force_integration = false;
	bool state_changed = false;
	// Set by the step's pre-step work when the kinematic body moves in it.
	bool kinematic_moving = false;
	// 0 or less collects no contacts.
	int32_t max_contacts_reported = 0;
	float linear_damping = 0.0f;
	float angular_damping = 0.0f;
	// How the body's own damping meets the areas' total: added to it or in place of it.
	godot::PhysicsServer3D::BodyDampMode linear_damp_mode = godot::PhysicsServer3D::BODY_DAMP_MODE_COMBINE;
	godot::PhysicsServer3D::BodyDampMode angular_damp_mode = godot::PhysicsServer3D::BODY_DAMP_MODE_COMBINE;
	float gravity_scale = 1.0f;
	// The gravity scale the engine body was last given.
	float engine_gravity_scale = 1.0f;
	// Its space's override pass in which the body was inside an area that overrides something.
	uint64_t override_pass = 0;
	godot::Callable state_sync_callback;
	godot::Callable force_integration_callback;
	KelvoPhysicsDirectBodyState3D* direct_state = nullptr;
	godot::Vector3 constant_force;
	godot::Vector3 constant_torque;
	// Gathered since the last step.
	godot::Vector3 applied_force;
	godot::Vector3 applied_torque;
	godot::LocalVector<KelvoContactPoint3D> contacts;

	float mass = 1.0f;
	godot::Vector3 inertia;
	bool custom_inertia = false;
	bool custom_center_of_mass = false;
	godot::Vector3 center_of_mass;
	float bounce = 0.0f;
	float friction = 1.0f;
	bool can_sleep = true;
	bool ccd_enabled = false;
	// Every joint that joins this body (not owned); each is rebuilt when the body enters or leaves
	// a space and told when the body goes.
	godot::LocalVector<KelvoJointImpl3D*> joints;
	// The velocities a new engine body starts with: the last given, or the engine's when the body left
	// its space.
	godot::Vector3 linear_velocity;
	godot::Vector3 angular_velocity;
	// The velocities last given, which a kinematic body keeps on top of the motion to its target,
	// as a conveyor does: it is placed where it was put all the same.
	godot::Vector3 constant_linear_velocity;
	godot::Vector3 constant_angular_velocity;
	// Where Godot last put a kinematic body; with a target pending, it gets there in the next step.
	godot::Transform3D kinematic_pose;
	bool kinematic_target_pending = false;
	// Only the first transform after the body became kinematic places it directly.
	bool kinematic_placed = false;
	bool lock_linear_x = false;
	bool lock_linear_y = false;
	bool lock_linear_z = false;
	bool lock_angular_x = false;
	bool lock_angular_y = false;
	bool lock_angular_z = false;
	godot::Variant force_integration_userdata;
	// The engine's contact report; kept between steps so it grows only when a step needs more.
	godot::LocalVector<kvContactData> contact_data;
	godot::HashMap<godot::RID, KelvoFilterJointImpl3D*> collision_exceptions;

protected:
	kvBodyId _create_body_id(kvWorldId p_world) override;
	void _shapes_changed() override;
	void _placed_bodies_changed() override;
	float _get_shape_friction() const override { return friction; }
	float _get_shape_restitution() const override { return bounce; }

private:
	void _refresh_mass_data();
	void _sync_force_integration_settings();
	void _set_engine_gravity_scale(float p_scale);
	void _update_motion_locks();
	// Lever arm of a force given at a position relative to the body origin.
	godot::Vector3 _lever_arm(const godot::Vector3& p_position) const;
	// A sleeping body would drop forces handed over without waking it.
	void _wake();
	// Gives a kinematic body the velocity of its motion for the coming step.
	void _drive_kinematic();
	// Wakes every sleeping body touching this one, which is moving under them, its placed bodies
	// included.
	void _wake_touching();
	void _wake_touching(kvBodyId p_body);
	// Ends this body's exceptions and those other bodies hold against it.
	void _clear_collision_exceptions();
};

inline KelvoBodyImpl3D* KelvoShapedObjectImpl3D::as_body()
{
	return is_body() ? static_cast<KelvoBodyImpl3D*>(this) : nullptr;
}

inline const KelvoBodyImpl3D* KelvoShapedObjectImpl3D::as_body() const
{
	return is_body() ? static_cast<const KelvoBodyImpl3D*>(this) : nullptr;
}
