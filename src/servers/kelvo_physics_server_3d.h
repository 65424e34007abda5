/*
 * Translates Godot's 3D physics calls into work on Kelvo objects, with RIDs as the only handles
 * Godot holds. A create call hands out a RID, later calls look that RID up in the owner for its
 * kind, and _free_rid ends its life. Joints take one more step, since a _joint_make_* call must
 * put an object behind the RID first. In each physics frame Godot calls _sync, _flush_queries,
 * _end_sync and then _step, so callbacks sent during a flush report the outcome of the step
 * before. Those callbacks may call back into the server, which is why freeing a space can be split
 * into two stages.
 */
#pragma once

#include "containers/rid_owner.h"
#include "kelvo_binding_types.h"

#include <godot_cpp/classes/physics_direct_body_state3d.hpp>
#include <godot_cpp/classes/physics_direct_space_state3d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d_rendering_server_handler.hpp>
#include <godot_cpp/templates/hash_set.hpp>
#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

// A Godot float of one of the server's virtuals, typed as the bindings declare it.
#define KELVO_SERVER_ARG(m_method, m_index) KELVO_VIRTUAL_ARGUMENT(godot::PhysicsServer3DExtension, m_method, m_index)
// The return type has to match the base virtual exactly, or the override does not compile. The
// index taken by the argument macro counts from zero over all parameters: in _body_test_motion,
// p_body is 0, p_from 1, p_motion 2, and so p_margin is 3. Inserting or moving a parameter means
// the index must be changed too.
#define KELVO_SERVER_RESULT(m_method) KELVO_VIRTUAL_RESULT(godot::PhysicsServer3DExtension, m_method)

// Only pointers to these classes and owners parameterised on them appear below, so forward
// declarations are enough here. Code that calls _get_joint_as needs the full definitions of
// KelvoJointImpl3D and of the requested class, because dynamic_cast does not compile on incomplete
// types.
class KelvoAreaImpl3D;
class KelvoBodyImpl3D;
class KelvoJointImpl3D;
class KelvoShapeImpl3D;
class KelvoShapedObjectImpl3D;
class KelvoSpace3D;

// The physics server Godot talks to once a project selects "Kelvo Physics". It owns every space,
// body, area, shape and joint through its RID owners; the overrides resolve a RID, forward to the
// object and return. Godot creates, fills and frees shapes on its loader threads while its main
// thread steps: the owners and each shape's data are locked for that; the rest of the server runs
// on the thread that steps, as Godot's own does.
class KelvoPhysicsServer3D : public godot::PhysicsServer3DExtension
{
	// Registers the class with godot-cpp, which finds the overridden virtuals by comparing member
	// pointers with those of the base. The overrides therefore have to stay public and keep the
	// base's names and signatures; one that is not seen as an override is never reached by Godot.
	GDCLASS(KelvoPhysicsServer3D, godot::PhysicsServer3DExtension)

public:
	// The server the factory made last. The Godot-side objects do not use it: each space keeps the
	// server that made it.
	static KelvoPhysicsServer3D* singleton;

	KelvoPhysicsServer3D();
	~KelvoPhysicsServer3D() override;

	// Shapes
	godot::RID _world_boundary_shape_create() override;
	godot::RID _separation_ray_shape_create() override;
	godot::RID _sphere_shape_create() override;
	godot::RID _box_shape_create() override;
	godot::RID _capsule_shape_create() override;
	godot::RID _cylinder_shape_create() override;
	godot::RID _convex_polygon_shape_create() override;
	godot::RID _concave_polygon_shape_create() override;
	godot::RID _heightmap_shape_create() override;
	godot::RID _custom_shape_create() override;
	// p_data has no fixed type: Godot sends a float radius for a sphere, a Vector3 of half extents
	// for a box and a Dictionary for a capsule. The create call has already settled the kind, so
	// the Variant has to be read according to it. As data arrives in a call of its own, a shape
	// can exist, and even be attached to a body, before it has any.
	void _shape_set_data(const godot::RID& p_shape, const godot::Variant& p_data) override;
	void _shape_set_custom_solver_bias(const godot::RID& p_shape, KELVO_SERVER_ARG(_shape_set_custom_solver_bias, 1) p_bias) override;
	void _shape_set_margin(const godot::RID& p_shape, KELVO_SERVER_ARG(_shape_set_margin, 1) p_margin) override;
	KELVO_SERVER_RESULT(_shape_get_margin) _shape_get_margin(const godot::RID& p_shape) const override;
	godot::PhysicsServer3D::ShapeType _shape_get_type(const godot::RID& p_shape) const override;
	godot::Variant _shape_get_data(const godot::RID& p_shape) const override;
	KELVO_SERVER_RESULT(_shape_get_custom_solver_bias) _shape_get_custom_solver_bias(const godot::RID& p_shape) const override;

	// Spaces
	godot::RID _space_create() override;
	// Acts on one space, whereas _set_active acts on the whole server. The two are kept apart in
	// active_spaces and active, so switching the server off and on does not need to lose which
	// spaces were running.
	void _space_set_active(const godot::RID& p_space, bool p_active) override;
	bool _space_is_active(const godot::RID& p_space) const override;
	void _space_set_param(const godot::RID& p_space, godot::PhysicsServer3D::SpaceParameter p_param, KELVO_SERVER_ARG(_space_set_param, 2) p_value) override;
	KELVO_SERVER_RESULT(_space_get_param) _space_get_param(const godot::RID& p_space, godot::PhysicsServer3D::SpaceParameter p_param) const override;
	// The caller borrows the returned object and must not delete it. It stands for the space
	// behind the RID, so a pointer kept beyond the freeing of that space is of no use.
	godot::PhysicsDirectSpaceState3D* _space_get_direct_state(const godot::RID& p_space) override;
	void _space_set_debug_contacts(const godot::RID& p_space, int32_t p_max_contacts) override;
	godot::PackedVector3Array _space_get_contacts(const godot::RID& p_space) const override;
	// Godot asks for the count apart from the array and reads that many entries from it, so the
	// count must not exceed the size of what _space_get_contacts returns.
	int32_t _space_get_contact_count(const godot::RID& p_space) const override;

	// Areas
	godot::RID _area_create() override;
	// An empty p_space is a normal argument: Godot passes one to take the area out of its space
	// when the node leaves the world. The RID and the area's settings have to survive that, since
	// the same area can be put into a space again.
	void _area_set_space(const godot::RID& p_area, const godot::RID& p_space) override;
	godot::RID _area_get_space(const godot::RID& p_area) const override;
	void _area_add_shape(const godot::RID& p_area, const godot::RID& p_shape, const godot::Transform3D& p_transform, bool p_disabled) override;
	// Shapes on an area are addressed by position in its list, not by shape RID, because one shape
	// may be attached several times with different transforms. Replacing a shape leaves the
	// indices of the others as they are.
	void _area_set_shape(const godot::RID& p_area, int32_t p_shape_idx, const godot::RID& p_shape) override;
	void _area_set_shape_transform(const godot::RID& p_area, int32_t p_shape_idx, const godot::Transform3D& p_transform) override;
	void _area_set_shape_disabled(const godot::RID& p_area, int32_t p_shape_idx, bool p_disabled) override;
	int32_t _area_get_shape_count(const godot::RID& p_area) const override;
	godot::RID _area_get_shape(const godot::RID& p_area, int32_t p_shape_idx) const override;
	godot::Transform3D _area_get_shape_transform(const godot::RID& p_area, int32_t p_shape_idx) const override;
	// Godot's nodes expect the later shapes to move down by one: with shapes 0, 1 and 2, removing
	// 1 makes the old 2 the new 1. An index held from before the removal then names another shape,
	// or none if it was the last.
	void _area_remove_shape(const godot::RID& p_area, int32_t p_shape_idx) override;
	void _area_clear_shapes(const godot::RID& p_area) override;
	// The id is that of the Godot object that stands for this area, usually its node. Query
	// results and monitor callbacks carry it so that the receiver can find the node without a
	// table from RIDs to nodes.
	void _area_attach_object_instance_id(const godot::RID& p_area, uint64_t p_id) override;
	uint64_t _area_get_object_instance_id(const godot::RID& p_area) const override;
	// p_area may be a space RID here. Godot sets a world's default gravity and damping that way,
	// and _resolve_area_rid turns such a RID into that of the space's default area. The type of
	// p_value depends on p_param, for example a float for the gravity strength and a Vector3 for
	// its direction.
	void _area_set_param(const godot::RID& p_area, godot::PhysicsServer3D::AreaParameter p_param, const godot::Variant& p_value) override;
	void _area_set_transform(const godot::RID& p_area, const godot::Transform3D& p_transform) override;
	godot::Variant _area_get_param(const godot::RID& p_area, godot::PhysicsServer3D::AreaParameter p_param) const override;
	godot::Transform3D _area_get_transform(const godot::RID& p_area) const override;
	void _area_set_collision_layer(const godot::RID& p_area, uint32_t p_layer) override;
	uint32_t _area_get_collision_layer(const godot::RID& p_area) const override;
	void _area_set_collision_mask(const godot::RID& p_area, uint32_t p_mask) override;
	uint32_t _area_get_collision_mask(const godot::RID& p_area) const override;
	void _area_set_monitorable(const godot::RID& p_area, bool p_monitorable) override;
	void _area_set_ray_pickable(const godot::RID& p_area, bool p_enable) override;
	// Bodies and other areas are reported through two separate callables, this one for bodies and
	// the next for areas. An empty callable means that Godot no longer wants the reports. The
	// receiving code may itself call the server, including to free objects.
	void _area_set_monitor_callback(const godot::RID& p_area, const godot::Callable& p_callback) override;
	void _area_set_area_monitor_callback(const godot::RID& p_area, const godot::Callable& p_callback) override;

	// Bodies
	godot::RID _body_create() override;
	// As with areas, an empty p_space takes the body out of the simulation without freeing it.
	void _body_set_space(const godot::RID& p_body, const godot::RID& p_space) override;
	godot::RID _body_get_space(const godot::RID& p_body) const override;
	void _body_set_mode(const godot::RID& p_body, godot::PhysicsServer3D::BodyMode p_mode) override;
	godot::PhysicsServer3D::BodyMode _body_get_mode(const godot::RID& p_body) const override;
	void _body_add_shape(const godot::RID& p_body, const godot::RID& p_shape, const godot::Transform3D& p_transform, bool p_disabled) override;
	void _body_set_shape(const godot::RID& p_body, int32_t p_shape_idx, const godot::RID& p_shape) override;
	void _body_set_shape_transform(const godot::RID& p_body, int32_t p_shape_idx, const godot::Transform3D& p_transform) override;
	void _body_set_shape_disabled(const godot::RID& p_body, int32_t p_shape_idx, bool p_disabled) override;
	int32_t _body_get_shape_count(const godot::RID& p_body) const override;
	godot::RID _body_get_shape(const godot::RID& p_body, int32_t p_shape_idx) const override;
	godot::Transform3D _body_get_shape_transform(const godot::RID& p_body, int32_t p_shape_idx) const override;
	// Later indices move down by one here too, so code that removes several shapes by index should
	// go from the highest to the lowest.
	void _body_remove_shape(const godot::RID& p_body, int32_t p_shape_idx) override;
	void _body_clear_shapes(const godot::RID& p_body) override;
	void _body_attach_object_instance_id(const godot::RID& p_body, uint64_t p_id) override;
	uint64_t _body_get_object_instance_id(const godot::RID& p_body) const override;
	void _body_set_enable_continuous_collision_detection(const godot::RID& p_body, bool p_enable) override;
	bool _body_is_continuous_collision_detection_enabled(const godot::RID& p_body) const override;
	void _body_set_collision_layer(const godot::RID& p_body, uint32_t p_layer) override;
	uint32_t _body_get_collision_layer(const godot::RID& p_body) const override;
	void _body_set_collision_mask(const godot::RID& p_body, uint32_t p_mask) override;
	uint32_t _body_get_collision_mask(const godot::RID& p_body) const override;
	void _body_set_collision_priority(const godot::RID& p_body, KELVO_SERVER_ARG(_body_set_collision_priority, 1) p_priority) override;
	KELVO_SERVER_RESULT(_body_get_collision_priority) _body_get_collision_priority(const godot::RID& p_body) const override;
	void _body_set_user_flags(const godot::RID& p_body, uint32_t p_flags) override;
	uint32_t _body_get_user_flags(const godot::RID& p_body) const override;
	// The Variant's type follows p_param: mass is a float, while inertia and centre of mass are
	// Vector3 values. Setting either of the last two replaces what would be derived from the
	// shapes, until _body_reset_mass_properties restores the derived values.
	void _body_set_param(const godot::RID& p_body, godot::PhysicsServer3D::BodyParameter p_param, const godot::Variant& p_value) override;
	godot::Variant _body_get_param(const godot::RID& p_body, godot::PhysicsServer3D::BodyParameter p_param) const override;
	void _body_reset_mass_properties(const godot::RID& p_body) override;
	// Transform, linear and angular velocity, sleeping and whether sleep is allowed all pass
	// through this one call, so p_value must be read by p_state: a Transform3D, a Vector3 or a
	// bool.
	void _body_set_state(const godot::RID& p_body, godot::PhysicsServer3D::BodyState p_state, const godot::Variant& p_value) override;
	godot::Variant _body_get_state(const godot::RID& p_body, godot::PhysicsServer3D::BodyState p_state) const override;
	// An impulse changes velocity at once and does not depend on the step length: 10 on a body of
	// 2 kg adds 5 m/s. That makes it right for single events and wrong for a call repeated each
	// frame.
	void _body_apply_central_impulse(const godot::RID& p_body, const godot::Vector3& p_impulse) override;
	// p_position is an offset from the body's origin along the world's axes, not a point in the
	// body's local space. An impulse whose line misses the centre of mass also adds spin.
	void _body_apply_impulse(const godot::RID& p_body, const godot::Vector3& p_impulse, const godot::Vector3& p_position) override;
	void _body_apply_torque_impulse(const godot::RID& p_body, const godot::Vector3& p_impulse) override;
	// A force acts over the coming step only and has to be applied again in each frame to last.
	// With a step of 1/60 s, 10 N on a body of 2 kg adds 10 / 2 / 60, about 0.083 m/s.
	void _body_apply_central_force(const godot::RID& p_body, const godot::Vector3& p_force) override;
	void _body_apply_force(const godot::RID& p_body, const godot::Vector3& p_force, const godot::Vector3& p_position) override;
	void _body_apply_torque(const godot::RID& p_body, const godot::Vector3& p_torque) override;
	// Constant forces and torques stay on the body from step to step and add up over calls. They
	// end only when the set calls below overwrite them, with zero to remove them.
	void _body_add_constant_central_force(const godot::RID& p_body, const godot::Vector3& p_force) override;
	// A force off the centre also feeds the constant torque, so clearing the effect of this call
	// takes both _body_set_constant_force and _body_set_constant_torque.
	void _body_add_constant_force(const godot::RID& p_body, const godot::Vector3& p_force, const godot::Vector3& p_position) override;
	void _body_add_constant_torque(const godot::RID& p_body, const godot::Vector3& p_torque) override;
	void _body_set_constant_force(const godot::RID& p_body, const godot::Vector3& p_force) override;
	godot::Vector3 _body_get_constant_force(const godot::RID& p_body) const override;
	void _body_set_constant_torque(const godot::RID& p_body, const godot::Vector3& p_torque) override;
	godot::Vector3 _body_get_constant_torque(const godot::RID& p_body) const override;
	// Replaces only the part of the velocity that lies along the given vector: a body moving at
	// (3, -2, 0) that is given (0, 5, 0) goes on at (3, 5, 0). A jump can thus be set without
	// losing sideways speed.
	void _body_set_axis_velocity(const godot::RID& p_body, const godot::Vector3& p_axis_velocity) override;
	// BodyAxis values are bits, not indices: the linear axes are 1, 2 and 4 and the angular ones
	// 8, 16 and 32. Each call changes one axis and leaves the other locks alone.
	void _body_set_axis_lock(const godot::RID& p_body, godot::PhysicsServer3D::BodyAxis p_axis, bool p_lock) override;
	bool _body_is_axis_locked(const godot::RID& p_body, godot::PhysicsServer3D::BodyAxis p_axis) const override;
	void _body_add_collision_exception(const godot::RID& p_body, const godot::RID& p_excepted_body) override;
	void _body_remove_collision_exception(const godot::RID& p_body, const godot::RID& p_excepted_body) override;
	godot::TypedArray<godot::RID> _body_get_collision_exceptions(const godot::RID& p_body) const override;
	// Zero is a valid amount and means that no contacts are to be reported for this body.
	void _body_set_max_contacts_reported(const godot::RID& p_body, int32_t p_amount) override;
	int32_t _body_get_max_contacts_reported(const godot::RID& p_body) const override;
	void _body_set_contacts_reported_depth_threshold(const godot::RID& p_body, KELVO_SERVER_ARG(_body_set_contacts_reported_depth_threshold, 1) p_threshold) override;
	KELVO_SERVER_RESULT(_body_get_contacts_reported_depth_threshold) _body_get_contacts_reported_depth_threshold(const godot::RID& p_body) const override;
	void _body_set_omit_force_integration(const godot::RID& p_body, bool p_enable) override;
	bool _body_is_omitting_force_integration(const godot::RID& p_body) const override;
	void _body_set_state_sync_callback(const godot::RID& p_body, const godot::Callable& p_callable) override;
	// Godot's contract is that the callable receives the body's direct state, followed by
	// p_userdata when that is not null. It is separate from _body_set_omit_force_integration, so a
	// callback can add to the built-in integration or take its place.
	void _body_set_force_integration_callback(const godot::RID& p_body, const godot::Callable& p_callable, const godot::Variant& p_userdata) override;
	void _body_set_ray_pickable(const godot::RID& p_body, bool p_enable) override;
	// Tests a motion from p_from, which need not be where the body is now, and does not move the
	// body. The return value tells whether something was hit; details go into p_result, which is
	// null when the caller wants only the answer. Excluded bodies and objects are not among the
	// arguments: the extension base class has query methods for them.
	bool _body_test_motion(const godot::RID& p_body, const godot::Transform3D& p_from, const godot::Vector3& p_motion, KELVO_SERVER_ARG(_body_test_motion, 3) p_margin, int32_t p_max_collisions, bool p_collide_separation_ray, bool p_recovery_as_collision, godot::PhysicsServer3DExtensionMotionResult* p_result) const override;
	godot::PhysicsDirectBodyState3D* _body_get_direct_state(const godot::RID& p_body) override;

	// Soft bodies
	godot::RID _soft_body_create() override;
	void _soft_body_update_rendering_server(const godot::RID& p_body, godot::PhysicsServer3DRenderingServerHandler* p_rendering_server_handler) override;
	void _soft_body_set_space(const godot::RID& p_body, const godot::RID& p_space) override;
	godot::RID _soft_body_get_space(const godot::RID& p_body) const override;
	void _soft_body_set_ray_pickable(const godot::RID& p_body, bool p_enable) override;
	void _soft_body_set_collision_layer(const godot::RID& p_body, uint32_t p_layer) override;
	uint32_t _soft_body_get_collision_layer(const godot::RID& p_body) const override;
	void _soft_body_set_collision_mask(const godot::RID& p_body, uint32_t p_mask) override;
	uint32_t _soft_body_get_collision_mask(const godot::RID& p_body) const override;
	void _soft_body_add_collision_exception(const godot::RID& p_body, const godot::RID& p_body_b) override;
	void _soft_body_remove_collision_exception(const godot::RID& p_body, const godot::RID& p_body_b) override;
	godot::TypedArray<godot::RID> _soft_body_get_collision_exceptions(const godot::RID& p_body) const override;
	void _soft_body_set_state(const godot::RID& p_body, godot::PhysicsServer3D::BodyState p_state, const godot::Variant& p_variant) override;
	godot::Variant _soft_body_get_state(const godot::RID& p_body, godot::PhysicsServer3D::BodyState p_state) const override;
	void _soft_body_set_transform(const godot::RID& p_body, const godot::Transform3D& p_transform) override;
	void _soft_body_set_simulation_precision(const godot::RID& p_body, int32_t p_simulation_precision) override;
	int32_t _soft_body_get_simulation_precision(const godot::RID& p_body) const override;
	void _soft_body_set_total_mass(const godot::RID& p_body, KELVO_SERVER_ARG(_soft_body_set_total_mass, 1) p_total_mass) override;
	KELVO_SERVER_RESULT(_soft_body_get_total_mass) _soft_body_get_total_mass(const godot::RID& p_body) const override;
	void _soft_body_set_linear_stiffness(const godot::RID& p_body, KELVO_SERVER_ARG(_soft_body_set_linear_stiffness, 1) p_linear_stiffness) override;
	KELVO_SERVER_RESULT(_soft_body_get_linear_stiffness) _soft_body_get_linear_stiffness(const godot::RID& p_body) const override;
	void _soft_body_set_pressure_coefficient(const godot::RID& p_body, KELVO_SERVER_ARG(_soft_body_set_pressure_coefficient, 1) p_pressure_coefficient) override;
	KELVO_SERVER_RESULT(_soft_body_get_pressure_coefficient) _soft_body_get_pressure_coefficient(const godot::RID& p_body) const override;
	void _soft_body_set_damping_coefficient(const godot::RID& p_body, KELVO_SERVER_ARG(_soft_body_set_damping_coefficient, 1) p_damping_coefficient) override;
	KELVO_SERVER_RESULT(_soft_body_get_damping_coefficient) _soft_body_get_damping_coefficient(const godot::RID& p_body) const override;
	void _soft_body_set_drag_coefficient(const godot::RID& p_body, KELVO_SERVER_ARG(_soft_body_set_drag_coefficient, 1) p_drag_coefficient) override;
	KELVO_SERVER_RESULT(_soft_body_get_drag_coefficient) _soft_body_get_drag_coefficient(const godot::RID& p_body) const override;
	void _soft_body_set_mesh(const godot::RID& p_body, const godot::RID& p_mesh) override;
	godot::AABB _soft_body_get_bounds(const godot::RID& p_body) const override;
	void _soft_body_move_point(const godot::RID& p_body, int32_t p_point_index, const godot::Vector3& p_global_position) override;
	godot::Vector3 _soft_body_get_point_global_position(const godot::RID& p_body, int32_t p_point_index) const override;
	void _soft_body_remove_all_pinned_points(const godot::RID& p_body) override;
	void _soft_body_pin_point(const godot::RID& p_body, int32_t p_point_index, bool p_pin) override;
	bool _soft_body_is_point_pinned(const godot::RID& p_body, int32_t p_point_index) const override;

	// Joints
	godot::RID _joint_create() override;
	void _joint_clear(const godot::RID& p_joint) override;
	// Godot passes an empty p_body_B when the joint holds one body to the world. p_local_A is in
	// the space of body A, and p_local_B is in that of body B or, without a body B, in world
	// space.
	void _joint_make_pin(const godot::RID& p_joint, const godot::RID& p_body_A, const godot::Vector3& p_local_A, const godot::RID& p_body_B, const godot::Vector3& p_local_B) override;
	void _pin_joint_set_param(const godot::RID& p_joint, godot::PhysicsServer3D::PinJointParam p_param, KELVO_SERVER_ARG(_pin_joint_set_param, 2) p_value) override;
	KELVO_SERVER_RESULT(_pin_joint_get_param) _pin_joint_get_param(const godot::RID& p_joint, godot::PhysicsServer3D::PinJointParam p_param) const override;
	void _pin_joint_set_local_a(const godot::RID& p_joint, const godot::Vector3& p_local_A) override;
	godot::Vector3 _pin_joint_get_local_a(const godot::RID& p_joint) const override;
	void _pin_joint_set_local_b(const godot::RID& p_joint, const godot::Vector3& p_local_B) override;
	godot::Vector3 _pin_joint_get_local_b(const godot::RID& p_joint) const override;
	void _joint_make_hinge(const godot::RID& p_joint, const godot::RID& p_body_A, const godot::Transform3D& p_hinge_A, const godot::RID& p_body_B, const godot::Transform3D& p_hinge_B) override;
	// A pivot and an axis leave the rotation around the axis open, while _joint_make_hinge
	// receives whole frames. The missing direction has to be chosen here, and it decides where
	// angle zero lies for the limits.
	void _joint_make_hinge_simple(const godot::RID& p_joint, const godot::RID& p_body_A, const godot::Vector3& p_pivot_A, const godot::Vector3& p_axis_A, const godot::RID& p_body_B, const godot::Vector3& p_pivot_B, const godot::Vector3& p_axis_B) override;
	void _hinge_joint_set_param(const godot::RID& p_joint, godot::PhysicsServer3D::HingeJointParam p_param, KELVO_SERVER_ARG(_hinge_joint_set_param, 2) p_value) override;
	KELVO_SERVER_RESULT(_hinge_joint_get_param) _hinge_joint_get_param(const godot::RID& p_joint, godot::PhysicsServer3D::HingeJointParam p_param) const override;
	// Whether the limit or the motor is on is a flag of its own, apart from the values set through
	// _hinge_joint_set_param, so values can be given before the feature is switched on.
	void _hinge_joint_set_flag(const godot::RID& p_joint, godot::PhysicsServer3D::HingeJointFlag p_flag, bool p_enabled) override;
	bool _hinge_joint_get_flag(const godot::RID& p_joint, godot::PhysicsServer3D::HingeJointFlag p_flag) const override;
	void _joint_make_slider(const godot::RID& p_joint, const godot::RID& p_body_A, const godot::Transform3D& p_local_ref_A, const godot::RID& p_body_B, const godot::Transform3D& p_local_ref_B) override;
	void _slider_joint_set_param(const godot::RID& p_joint, godot::PhysicsServer3D::SliderJointParam p_param, KELVO_SERVER_ARG(_slider_joint_set_param, 2) p_value) override;
	KELVO_SERVER_RESULT(_slider_joint_get_param) _slider_joint_get_param(const godot::RID& p_joint, godot::PhysicsServer3D::SliderJointParam p_param) const override;
	void _joint_make_cone_twist(const godot::RID& p_joint, const godot::RID& p_body_A, const godot::Transform3D& p_local_ref_A, const godot::RID& p_body_B, const godot::Transform3D& p_local_ref_B) override;
	void _cone_twist_joint_set_param(const godot::RID& p_joint, godot::PhysicsServer3D::ConeTwistJointParam p_param, KELVO_SERVER_ARG(_cone_twist_joint_set_param, 2) p_value) override;
	KELVO_SERVER_RESULT(_cone_twist_joint_get_param) _cone_twist_joint_get_param(const godot::RID& p_joint, godot::PhysicsServer3D::ConeTwistJointParam p_param) const override;
	void _joint_make_generic_6dof(const godot::RID& p_joint, const godot::RID& p_body_A, const godot::Transform3D& p_local_ref_A, const godot::RID& p_body_B, const godot::Transform3D& p_local_ref_B) override;
	// Each axis keeps its own set of values, so giving all three axes the same limit takes three
	// calls.
	void _generic_6dof_joint_set_param(const godot::RID& p_joint, godot::Vector3::Axis p_axis, godot::PhysicsServer3D::G6DOFJointAxisParam p_param, KELVO_SERVER_ARG(_generic_6dof_joint_set_param, 3) p_value) override;
	KELVO_SERVER_RESULT(_generic_6dof_joint_get_param) _generic_6dof_joint_get_param(const godot::RID& p_joint, godot::Vector3::Axis p_axis, godot::PhysicsServer3D::G6DOFJointAxisParam p_param) const override;
	void _generic_6dof_joint_set_flag(const godot::RID& p_joint, godot::Vector3::Axis p_axis, godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag, bool p_enable) override;
	bool _generic_6dof_joint_get_flag(const godot::RID& p_joint, godot::Vector3::Axis p_axis, godot::PhysicsServer3D::G6DOFJointAxisFlag p_flag) const override;
	godot::PhysicsServer3D::JointType _joint_get_type(const godot::RID& p_joint) const override;
	void _joint_set_solver_priority(const godot::RID& p_joint, int32_t p_priority) override;
	int32_t _joint_get_solver_priority(const godot::RID& p_joint) const override;
	void _joint_disable_collisions_between_bodies(const godot::RID& p_joint, bool p_disable) override;
	bool _joint_is_disabled_collisions_between_bodies(const godot::RID& p_joint) const override;

	// Miscellaneous
	void _free_rid(const godot::RID& p_rid) override;
	// Switches the whole server, as Godot's tools may do, and leaves the spaces' own active state
	// as a separate matter.
	void _set_active(bool p_active) override;
	void _init() override;
	// p_step is the simulated time in seconds, with Godot's time scale already applied, so it need
	// not equal one over the tick rate.
	void _step(KELVO_SERVER_ARG(_step, 0) p_step) override;
	void _sync() override;
	// Sends the state sync and monitor callbacks, so user code runs inside this call and can reach
	// nearly every other method of the server before it returns.
	void _flush_queries() override;
	void _end_sync() override;
	void _finish() override;
	// Godot's nodes ask this before changes that must not happen inside a callback and refuse them
	// while it is true, so it has to hold for the full length of the flush.
	bool _is_flushing_queries() const override;
	int32_t _get_process_info(godot::PhysicsServer3D::ProcessInfo p_process_info) override;

	// A space RID names the space's default area; any other RID is returned unchanged.
	godot::RID _resolve_area_rid(const godot::RID& p_rid) const;
	// The body with that RID, else the area with it, else null.
	KelvoShapedObjectImpl3D* _get_shaped_object(const godot::RID& p_rid) const;
	// The joint behind a joint RID; null for an unknown RID or one no make call has filled.
	KelvoJointImpl3D* _get_joint(const godot::RID& p_joint) const;
	// The joint when it is of that class, else null.
	template <typename T>
	T* _get_joint_as(const godot::RID& p_joint) const
	{
		// A null from _get_joint stays null through the cast, so an unknown RID, an unfilled one
		// and a joint of another class all give the same result. One null check covers the three
		// cases: asking for a hinge with the RID of a slider yields null, not a wrongly typed
		// pointer.
		return dynamic_cast<T*>(_get_joint(p_joint));
	}
	// Ends a make call: the new joint gets the RID, stands behind it and builds its engine joint.
	void _install_joint(const godot::RID& p_joint, KelvoJointImpl3D* p_new_joint);

	// Each kind of object has its own owner, and lookups such as _get_shaped_object try one after
	// another. That works only as long as a RID is present in no more than one of them.
	KelvoRIDOwner<KelvoSpace3D> space_owner;
	KelvoRIDOwner<KelvoBodyImpl3D> body_owner;
	// Also holds the default area of every space.
	KelvoRIDOwner<KelvoAreaImpl3D> area_owner;
	// This is the owner that loader threads use while the main thread steps, so access to it has
	// to go through its locked methods.
	KelvoRIDOwner<KelvoShapeImpl3D> shape_owner;
	// Null from _joint_create until a _joint_make_* call fills the entry.
	KelvoRIDOwner<KelvoJointImpl3D> joint_owner;
	// The spaces stepped and flushed every frame.
	godot::HashSet<KelvoSpace3D*> active_spaces;
	// Starts true, so the server runs without waiting for a _set_active call.
	bool active = true;

protected:
	// godot-cpp requires this function from a GDCLASS type. It is empty because the class adds no
	// methods of its own for scripts; the overridden virtuals are registered without it.
	static void _bind_methods() {}

private:
	void _free_body(KelvoBodyImpl3D* p_body, const godot::RID& p_rid);
	void _free_area(KelvoAreaImpl3D* p_area, const godot::RID& p_rid);
	// A space is known in more places than space_owner: its default area has an entry in
	// area_owner, and active_spaces may hold a raw pointer to it. Both have to be cleared before
	// the object is deleted, or a later lookup or step would follow a dangling pointer.
	void _free_space(KelvoSpace3D* p_space, const godot::RID& p_rid);
	// Second stage of freeing a space. Deleting it inside its own callback would destroy the
	// object whose flush is still on the call stack, and that flush would then continue in freed
	// memory. This must therefore run only after the flush has returned.
	void _delete_spaces_freed_while_flushing();

	// Spaces freed from a callback of their own flush; deleted once that flush has returned.
	godot::LocalVector<KelvoSpace3D*> spaces_freed_while_flushing;
};
