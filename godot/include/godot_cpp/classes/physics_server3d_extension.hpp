/*
 * Gives a physics server written as a GDExtension something to derive from: a wide set of
 * do-nothing virtuals plus the template that binds them for a concrete class. Control comes in
 * from the engine through the bound virtuals, reaches the subclass's override if it has one, and
 * otherwise ends in the stub here. The class holds no state, so resources are known to callers
 * only by the RIDs that the create methods hand out, and mapping an RID back to an object is the
 * subclass's work. Numeric virtuals come in a float and a double form chosen at compile time,
 * while the binding list is common to both.
 */
#pragma once

#include <godot_cpp/classes/physics_direct_body_state3d.hpp>
#include <godot_cpp/classes/physics_direct_space_state3d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension_motion_result.hpp>
#include <godot_cpp/classes/physics_server3d_rendering_server_handler.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// The bindings declare the virtuals' Godot floats as double at their 4.3 tag and as float on
// their later 4.3 branch; KELVO_GODOT_BRANCH_FORM selects the branch form.
//
// Godot's physics server as an extension implements it: every virtual answers its type's default
// until a subclass overrides it.
class PhysicsServer3DExtension : public PhysicsServer3D {
	// Names this class and its direct parent for the binding layer. The second argument has to
	// stay the same as the base in the class head, because the engine-side class chain is taken
	// from it. The explicit public: after it is needed for subclasses and callers to reach the
	// virtuals, as a class body is private by default.
	GDEXTENSION_CLASS(PhysicsServer3DExtension, PhysicsServer3D)

public:
	// Each shape kind has its own create method and none takes a kind argument, so the kind is
	// settled here for the life of the RID. The default answer is an empty RID, which Godot treats
	// as invalid. An override has to return an RID it can look up later, since the other shape
	// calls identify the shape by that RID alone.
	virtual RID _world_boundary_shape_create() { return {}; }
	virtual RID _separation_ray_shape_create() { return {}; }
	virtual RID _sphere_shape_create() { return {}; }
	virtual RID _box_shape_create() { return {}; }
	virtual RID _capsule_shape_create() { return {}; }
	virtual RID _cylinder_shape_create() { return {}; }
	virtual RID _convex_polygon_shape_create() { return {}; }
	virtual RID _concave_polygon_shape_create() { return {}; }
	virtual RID _heightmap_shape_create() { return {}; }
	virtual RID _custom_shape_create() { return {}; }
	// The data travels as a Variant because its layout depends on the shape's kind: a sphere takes
	// a single number for its radius, a box a Vector3. An override therefore has to find the
	// shape's kind before it unpacks the value. The (void) casts, here and throughout, keep the
	// parameter names visible without unused-parameter warnings.
	virtual void _shape_set_data(const RID &p_shape, const Variant &p_data) { (void)p_shape; (void)p_data; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// In this form the number is a float, and a subclass must declare the same type. A subclass
	// method taking double would not override this one but hide it as a separate function, and
	// calls through the base would still land in the empty stub. Writing override in the subclass
	// turns that mismatch into a compile error.
	virtual void _shape_set_custom_solver_bias(const RID &p_shape, float p_bias) { (void)p_shape; (void)p_bias; }
	virtual void _shape_set_margin(const RID &p_shape, float p_margin) { (void)p_shape; (void)p_margin; }
	// Getters fail differently from setters when the form is wrong. Here the parameter list is the
	// same in both forms and only the return type changes, so a subclass returning double against
	// this float is rejected by the compiler even without the override keyword.
	virtual float _shape_get_margin(const RID &p_shape) const { (void)p_shape; return {}; }
#else
	// The double form, used when the macro is not defined. The macro has to have the same setting
	// in every translation unit that includes this header, or two units would see different
	// definitions of one class, with different virtual signatures.
	virtual void _shape_set_custom_solver_bias(const RID &p_shape, double p_bias) { (void)p_shape; (void)p_bias; }
	virtual void _shape_set_margin(const RID &p_shape, double p_margin) { (void)p_shape; (void)p_margin; }
	virtual double _shape_get_margin(const RID &p_shape) const { (void)p_shape; return {}; }
#endif
	// For an enum, {} means the enumerator with value 0, not "unknown". In Godot's ShapeType that
	// is the world boundary, so an RID that has not been looked up still appears to have a real
	// type. The default can't be used as an error signal.
	virtual PhysicsServer3D::ShapeType _shape_get_type(const RID &p_shape) const { (void)p_shape; return {}; }
	// The default is a nil Variant. An override returns the data in the same layout that
	// _shape_set_data accepts for that kind, so that a value read from one shape can be given to
	// another of the same kind.
	virtual Variant _shape_get_data(const RID &p_shape) const { (void)p_shape; return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// Stands in a conditional block of its own because the two getters before it have the same
	// signature in both forms. Only methods with a plain floating-point number in their signature
	// need the split; those using Variant, Vector3 or Transform3D are declared once.
	virtual float _shape_get_custom_solver_bias(const RID &p_shape) const { (void)p_shape; return {}; }
#else
	virtual double _shape_get_custom_solver_bias(const RID &p_shape) const { (void)p_shape; return {}; }
#endif
	// A space is the world that bodies and areas are put into with their _set_space calls.
	// Creating it and activating it are separate steps, and the default _space_is_active answers
	// false whatever was passed to _space_set_active, because the stubs store nothing.
	virtual RID _space_create() { return {}; }
	virtual void _space_set_active(const RID &p_space, bool p_active) { (void)p_space; (void)p_active; }
	virtual bool _space_is_active(const RID &p_space) const { (void)p_space; return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// Space parameters are plain numbers picked by an enum, unlike the area and body parameters,
	// which are Variants. That is why this pair is split by form and those are not.
	virtual void _space_set_param(const RID &p_space, PhysicsServer3D::SpaceParameter p_param, float p_value) { (void)p_space; (void)p_param; (void)p_value; }
	virtual float _space_get_param(const RID &p_space, PhysicsServer3D::SpaceParameter p_param) const { (void)p_space; (void)p_param; return {}; }
#else
	virtual void _space_set_param(const RID &p_space, PhysicsServer3D::SpaceParameter p_param, double p_value) { (void)p_space; (void)p_param; (void)p_value; }
	virtual double _space_get_param(const RID &p_space, PhysicsServer3D::SpaceParameter p_param) const { (void)p_space; (void)p_param; return {}; }
#endif
	// Returns a raw pointer, null by default. It is not const, unlike most of the getters around
	// it, and constness is part of the signature: an override declared const would be a different
	// function and this stub would still be the one called.
	virtual PhysicsDirectSpaceState3D *_space_get_direct_state(const RID &p_space) { (void)p_space; return {}; }
	// Sets how many contact points the space may record for debug drawing. The limit ties the next
	// two getters together: the points come from one call and their number from the other. The
	// defaults agree with each other, an empty array and 0, and an override has to keep the count
	// within the array's length, or a caller looping up to the count would read past the end.
	virtual void _space_set_debug_contacts(const RID &p_space, int32_t p_max_contacts) { (void)p_space; (void)p_max_contacts; }
	virtual PackedVector3Array _space_get_contacts(const RID &p_space) const { (void)p_space; return {}; }
	virtual int32_t _space_get_contact_count(const RID &p_space) const { (void)p_space; return {}; }
	// Areas have their own create method and their own family of calls, even where these mirror
	// the body calls almost word for word. An area RID is meant for the _area_ methods and a body
	// RID for the _body_ ones.
	virtual RID _area_create() { return {}; }
	// Godot passes an empty RID as p_space to take the area out of its space, so an override has
	// to accept that as a normal request and not reject it as an unknown space. _area_get_space
	// then answers an empty RID, which is also the default.
	virtual void _area_set_space(const RID &p_area, const RID &p_space) { (void)p_area; (void)p_space; }
	virtual RID _area_get_space(const RID &p_area) const { (void)p_area; return {}; }
	// Adding a shape returns nothing, so the caller has to know its index by counting: the new
	// shape goes at the end of the area's list. With two shapes present, at 0 and 1, the next one
	// is reached as p_shape_idx 2. The transform places the shape relative to the area, which lets
	// one shape RID be shared by several owners at different offsets.
	virtual void _area_add_shape(const RID &p_area, const RID &p_shape, const Transform3D &p_transform, bool p_disabled) { (void)p_area; (void)p_shape; (void)p_transform; (void)p_disabled; }
	virtual void _area_set_shape(const RID &p_area, int32_t p_shape_idx, const RID &p_shape) { (void)p_area; (void)p_shape_idx; (void)p_shape; }
	virtual void _area_set_shape_transform(const RID &p_area, int32_t p_shape_idx, const Transform3D &p_transform) { (void)p_area; (void)p_shape_idx; (void)p_transform; }
	// The disabled flag can be set here and at _area_add_shape, but no virtual reads it back, so
	// an override has to keep it with the list entry. Disabling leaves the entry in place and the
	// other indices unchanged, which removing does not.
	virtual void _area_set_shape_disabled(const RID &p_area, int32_t p_shape_idx, bool p_disabled) { (void)p_area; (void)p_shape_idx; (void)p_disabled; }
	virtual int32_t _area_get_shape_count(const RID &p_area) const { (void)p_area; return {}; }
	virtual RID _area_get_shape(const RID &p_area, int32_t p_shape_idx) const { (void)p_area; (void)p_shape_idx; return {}; }
	// The default is a default-constructed Transform3D, which is the identity and not a matrix of
	// zeros. A caller using it would see the shape sitting exactly on its owner.
	virtual Transform3D _area_get_shape_transform(const RID &p_area, int32_t p_shape_idx) const { (void)p_area; (void)p_shape_idx; return {}; }
	// Removal closes the gap in the list, and Godot's collision nodes lower their own stored
	// indices to match. With shapes A, B and C at 0, 1 and 2, removing index 1 leaves C at index
	// 1. An override that left a hole would make later calls by index hit the wrong shape.
	virtual void _area_remove_shape(const RID &p_area, int32_t p_shape_idx) { (void)p_area; (void)p_shape_idx; }
	virtual void _area_clear_shapes(const RID &p_area) { (void)p_area; }
	// Links the area to the Godot object that owns it, by instance id and not by pointer, so the
	// link can't dangle if the object is freed first. Id 0, the default answer of the getter,
	// stands for no object.
	virtual void _area_attach_object_instance_id(const RID &p_area, uint64_t p_id) { (void)p_area; (void)p_id; }
	virtual uint64_t _area_get_object_instance_id(const RID &p_area) const { (void)p_area; return {}; }
	// The enum decides what type the Variant holds: the gravity strength is a number, the gravity
	// direction a Vector3, and the point-gravity switch a bool. An override has to convert
	// according to p_param, and the getter has to return the same type for the same parameter.
	virtual void _area_set_param(const RID &p_area, PhysicsServer3D::AreaParameter p_param, const Variant &p_value) { (void)p_area; (void)p_param; (void)p_value; }
	virtual void _area_set_transform(const RID &p_area, const Transform3D &p_transform) { (void)p_area; (void)p_transform; }
	virtual Variant _area_get_param(const RID &p_area, PhysicsServer3D::AreaParameter p_param) const { (void)p_area; (void)p_param; return {}; }
	virtual Transform3D _area_get_transform(const RID &p_area) const { (void)p_area; return {}; }
	// Layers and masks are 32-bit sets, one bit for each layer. A mask sees a layer when the two
	// share a bit: mask 6 (layers 2 and 3) and layer 4 (layer 3) give 6 & 4 = 4, a match, while
	// layer 1 gives 0. The default getters answer 0, which matches nothing.
	virtual void _area_set_collision_layer(const RID &p_area, uint32_t p_layer) { (void)p_area; (void)p_layer; }
	virtual uint32_t _area_get_collision_layer(const RID &p_area) const { (void)p_area; return {}; }
	virtual void _area_set_collision_mask(const RID &p_area, uint32_t p_mask) { (void)p_area; (void)p_mask; }
	virtual uint32_t _area_get_collision_mask(const RID &p_area) const { (void)p_area; return {}; }
	virtual void _area_set_monitorable(const RID &p_area, bool p_monitorable) { (void)p_area; (void)p_monitorable; }
	virtual void _area_set_ray_pickable(const RID &p_area, bool p_enable) { (void)p_area; (void)p_enable; }
	// There are two callback slots, this one for bodies entering or leaving and the next for other
	// areas, so an override has to store them apart. The Callable arrives by const reference and
	// has to be copied to be called later. An empty Callable means that the reports are no longer
	// wanted.
	virtual void _area_set_monitor_callback(const RID &p_area, const Callable &p_callback) { (void)p_area; (void)p_callback; }
	virtual void _area_set_area_monitor_callback(const RID &p_area, const Callable &p_callback) { (void)p_area; (void)p_callback; }
	// Creates a body without a mode, shape or space as arguments; those come in later calls and no
	// order is fixed here. An override therefore needs sensible starting values, and must cope
	// with a body that has a space but no shapes yet.
	virtual RID _body_create() { return {}; }
	virtual void _body_set_space(const RID &p_body, const RID &p_space) { (void)p_body; (void)p_space; }
	virtual RID _body_get_space(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _body_set_mode(const RID &p_body, PhysicsServer3D::BodyMode p_mode) { (void)p_body; (void)p_mode; }
	// Value 0 of BodyMode is the static mode, so the default getter describes a body that does not
	// move, whatever mode was last passed to _body_set_mode.
	virtual PhysicsServer3D::BodyMode _body_get_mode(const RID &p_body) const { (void)p_body; return {}; }
	// The body's shape list follows the same index rules as the area's: new shapes go at the end
	// and removal moves the later ones down. The two lists belong to different RIDs and their
	// indices are independent.
	virtual void _body_add_shape(const RID &p_body, const RID &p_shape, const Transform3D &p_transform, bool p_disabled) { (void)p_body; (void)p_shape; (void)p_transform; (void)p_disabled; }
	virtual void _body_set_shape(const RID &p_body, int32_t p_shape_idx, const RID &p_shape) { (void)p_body; (void)p_shape_idx; (void)p_shape; }
	virtual void _body_set_shape_transform(const RID &p_body, int32_t p_shape_idx, const Transform3D &p_transform) { (void)p_body; (void)p_shape_idx; (void)p_transform; }
	virtual void _body_set_shape_disabled(const RID &p_body, int32_t p_shape_idx, bool p_disabled) { (void)p_body; (void)p_shape_idx; (void)p_disabled; }
	virtual int32_t _body_get_shape_count(const RID &p_body) const { (void)p_body; return {}; }
	virtual RID _body_get_shape(const RID &p_body, int32_t p_shape_idx) const { (void)p_body; (void)p_shape_idx; return {}; }
	virtual Transform3D _body_get_shape_transform(const RID &p_body, int32_t p_shape_idx) const { (void)p_body; (void)p_shape_idx; return {}; }
	virtual void _body_remove_shape(const RID &p_body, int32_t p_shape_idx) { (void)p_body; (void)p_shape_idx; }
	virtual void _body_clear_shapes(const RID &p_body) { (void)p_body; }
	// The id given here is what ties a body in a query or contact back to a scene object. It is
	// also the kind of id that body_test_motion_is_excluding_object takes, so an override can pass
	// the stored value straight to it.
	virtual void _body_attach_object_instance_id(const RID &p_body, uint64_t p_id) { (void)p_body; (void)p_id; }
	virtual uint64_t _body_get_object_instance_id(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _body_set_enable_continuous_collision_detection(const RID &p_body, bool p_enable) { (void)p_body; (void)p_enable; }
	virtual bool _body_is_continuous_collision_detection_enabled(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _body_set_collision_layer(const RID &p_body, uint32_t p_layer) { (void)p_body; (void)p_layer; }
	virtual uint32_t _body_get_collision_layer(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _body_set_collision_mask(const RID &p_body, uint32_t p_mask) { (void)p_body; (void)p_mask; }
	virtual uint32_t _body_get_collision_mask(const RID &p_body) const { (void)p_body; return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// Setter and getter change type together. If only one were switched, the subclass would need
	// mixed types for a single value, and a number stored as a double and returned as a float
	// would come back rounded.
	virtual void _body_set_collision_priority(const RID &p_body, float p_priority) { (void)p_body; (void)p_priority; }
	virtual float _body_get_collision_priority(const RID &p_body) const { (void)p_body; return {}; }
#else
	virtual void _body_set_collision_priority(const RID &p_body, double p_priority) { (void)p_body; (void)p_priority; }
	virtual double _body_get_collision_priority(const RID &p_body) const { (void)p_body; return {}; }
#endif
	// The flags are a plain 32-bit value that the interface attaches to the body without giving
	// the bits a meaning, so an override needs only to store them and return them unchanged.
	virtual void _body_set_user_flags(const RID &p_body, uint32_t p_flags) { (void)p_body; (void)p_flags; }
	virtual uint32_t _body_get_user_flags(const RID &p_body) const { (void)p_body; return {}; }
	// As with areas, the value's type follows the enum: mass is a number, the centre of mass a
	// Vector3. Parameters describe what the body is, whereas _body_set_state carries what changes
	// as it moves.
	virtual void _body_set_param(const RID &p_body, PhysicsServer3D::BodyParameter p_param, const Variant &p_value) { (void)p_body; (void)p_param; (void)p_value; }
	virtual Variant _body_get_param(const RID &p_body, PhysicsServer3D::BodyParameter p_param) const { (void)p_body; (void)p_param; return {}; }
	// Drops custom mass properties set through _body_set_param, so that inertia and centre of mass
	// are again worked out from the body's shapes. An override thus has to remember whether a
	// value was set by the user or computed, or it could not tell what to recompute when the
	// shapes change.
	virtual void _body_reset_mass_properties(const RID &p_body) { (void)p_body; }
	// Transform, velocities and the sleep flags all pass through this one entry, so the Variant
	// may hold a Transform3D, a Vector3 or a bool depending on p_state. A state written here is
	// expected to be readable through _body_get_state under the same enumerator.
	virtual void _body_set_state(const RID &p_body, PhysicsServer3D::BodyState p_state, const Variant &p_value) { (void)p_body; (void)p_state; (void)p_value; }
	virtual Variant _body_get_state(const RID &p_body, PhysicsServer3D::BodyState p_state) const { (void)p_body; (void)p_state; return {}; }
	// Central variants have no position because they act through the centre of mass and cause no
	// spin. An impulse changes velocity at once and does not depend on the step length: an impulse
	// of 10 on a mass of 2 adds 5 to the speed.
	virtual void _body_apply_central_impulse(const RID &p_body, const Vector3 &p_impulse) { (void)p_body; (void)p_impulse; }
	virtual void _body_apply_impulse(const RID &p_body, const Vector3 &p_impulse, const Vector3 &p_position) { (void)p_body; (void)p_impulse; (void)p_position; }
	virtual void _body_apply_torque_impulse(const RID &p_body, const Vector3 &p_impulse) { (void)p_body; (void)p_impulse; }
	// Forces act over the coming step, so their effect scales with its length: 10 on a mass of 2
	// for 0.5 seconds adds 10 / 2 * 0.5 = 2.5 to the speed. They are not kept after that step, so
	// a caller wanting a lasting push repeats the call or uses the constant-force methods.
	virtual void _body_apply_central_force(const RID &p_body, const Vector3 &p_force) { (void)p_body; (void)p_force; }
	// p_position is an offset from the body's origin, in global axes, at which the force acts. The
	// further the line of force passes from the centre of mass, the more torque results.
	virtual void _body_apply_force(const RID &p_body, const Vector3 &p_force, const Vector3 &p_position) { (void)p_body; (void)p_force; (void)p_position; }
	virtual void _body_apply_torque(const RID &p_body, const Vector3 &p_torque) { (void)p_body; (void)p_torque; }
	// Constant forces persist from step to step and add up: adding (1, 0, 0) twice leaves (2, 0,
	// 0). The _set_ variants replace the total instead, so setting a zero vector is the way to
	// clear it. Force and torque are two separate totals with a getter for each.
	virtual void _body_add_constant_central_force(const RID &p_body, const Vector3 &p_force) { (void)p_body; (void)p_force; }
	virtual void _body_add_constant_force(const RID &p_body, const Vector3 &p_force, const Vector3 &p_position) { (void)p_body; (void)p_force; (void)p_position; }
	virtual void _body_add_constant_torque(const RID &p_body, const Vector3 &p_torque) { (void)p_body; (void)p_torque; }
	virtual void _body_set_constant_force(const RID &p_body, const Vector3 &p_force) { (void)p_body; (void)p_force; }
	virtual Vector3 _body_get_constant_force(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _body_set_constant_torque(const RID &p_body, const Vector3 &p_torque) { (void)p_body; (void)p_torque; }
	virtual Vector3 _body_get_constant_torque(const RID &p_body) const { (void)p_body; return {}; }
	// Changes the velocity along one direction only and keeps the rest. The vector gives both the
	// direction and the new speed: a body moving at (3, 5, 0) that is given (0, 2, 0) ends at (3,
	// 2, 0). A zero vector has no direction, so an override that normalizes it needs a case for
	// that.
	virtual void _body_set_axis_velocity(const RID &p_body, const Vector3 &p_axis_velocity) { (void)p_body; (void)p_axis_velocity; }
	// The axes are single-bit values in Godot, linear X, Y, Z as 1, 2, 4 and angular X, Y, Z as 8,
	// 16, 32, so the locks fit in one mask. Locking linear X and angular Y gives 1 | 16 = 17. Each
	// call changes the given axis and should leave the other bits alone.
	virtual void _body_set_axis_lock(const RID &p_body, PhysicsServer3D::BodyAxis p_axis, bool p_lock) { (void)p_body; (void)p_axis; (void)p_lock; }
	virtual bool _body_is_axis_locked(const RID &p_body, PhysicsServer3D::BodyAxis p_axis) const { (void)p_body; (void)p_axis; return {}; }
	// Exceptions name a second body by RID, and that body may be freed while still listed. An
	// override has to decide what happens to such entries, and keeping them as a set stops a
	// repeated add from needing two removals.
	virtual void _body_add_collision_exception(const RID &p_body, const RID &p_excepted_body) { (void)p_body; (void)p_excepted_body; }
	virtual void _body_remove_collision_exception(const RID &p_body, const RID &p_excepted_body) { (void)p_body; (void)p_excepted_body; }
	virtual TypedArray<RID> _body_get_collision_exceptions(const RID &p_body) const { (void)p_body; return {}; }
	// The limit is also the on switch for contact reporting: at 0, which is the default answer, a
	// body reports no contacts. A larger number costs memory and time per body, which is why it is
	// asked for and not fixed.
	virtual void _body_set_max_contacts_reported(const RID &p_body, int32_t p_amount) { (void)p_body; (void)p_amount; }
	virtual int32_t _body_get_max_contacts_reported(const RID &p_body) const { (void)p_body; return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	virtual void _body_set_contacts_reported_depth_threshold(const RID &p_body, float p_threshold) { (void)p_body; (void)p_threshold; }
	virtual float _body_get_contacts_reported_depth_threshold(const RID &p_body) const { (void)p_body; return {}; }
#else
	virtual void _body_set_contacts_reported_depth_threshold(const RID &p_body, double p_threshold) { (void)p_body; (void)p_threshold; }
	virtual double _body_get_contacts_reported_depth_threshold(const RID &p_body) const { (void)p_body; return {}; }
#endif
	// Tells the server to leave gravity and damping out for this body, so that its velocity is
	// governed by the user's own force integration callback.
	virtual void _body_set_omit_force_integration(const RID &p_body, bool p_enable) { (void)p_body; (void)p_enable; }
	virtual bool _body_is_omitting_force_integration(const RID &p_body) const { (void)p_body; return {}; }
	// Lets the owner learn of the body's new state after a step. The callback runs user code, so
	// Godot's servers call it while flushing queries and not in the middle of the solver's work.
	virtual void _body_set_state_sync_callback(const RID &p_body, const Callable &p_callable) { (void)p_body; (void)p_callable; }
	// Unlike the state sync callback, this one carries user data that has to be handed back when
	// it is called. Both the Callable and the Variant come by reference, so an override copies the
	// two and replaces them as a pair.
	virtual void _body_set_force_integration_callback(const RID &p_body, const Callable &p_callable, const Variant &p_userdata) { (void)p_body; (void)p_callable; (void)p_userdata; }
	virtual void _body_set_ray_pickable(const RID &p_body, bool p_enable) { (void)p_body; (void)p_enable; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// Asks what would happen if the body moved by p_motion from p_from, without moving it, which
	// is why the method is const. The return value says whether something was hit and the details
	// go through p_result, a raw pointer that should be checked before it is written. While it
	// runs, an override asks the two body_test_motion_is_excluding_ methods which candidates to
	// skip. The default answers false and leaves p_result as it was.
	virtual bool _body_test_motion(const RID &p_body, const Transform3D &p_from, const Vector3 &p_motion, float p_margin, int32_t p_max_collisions, bool p_collide_separation_ray, bool p_recovery_as_collision, PhysicsServer3DExtensionMotionResult *p_result) const { (void)p_body; (void)p_from; (void)p_motion; (void)p_margin; (void)p_max_collisions; (void)p_collide_separation_ray; (void)p_recovery_as_collision; (void)p_result; return {}; }
#else
	// Differs from the form above in the type of p_margin alone. A change to any other parameter
	// has to be made in both, as only one of them is compiled in a given build.
	virtual bool _body_test_motion(const RID &p_body, const Transform3D &p_from, const Vector3 &p_motion, double p_margin, int32_t p_max_collisions, bool p_collide_separation_ray, bool p_recovery_as_collision, PhysicsServer3DExtensionMotionResult *p_result) const { (void)p_body; (void)p_from; (void)p_motion; (void)p_margin; (void)p_max_collisions; (void)p_collide_separation_ray; (void)p_recovery_as_collision; (void)p_result; return {}; }
#endif
	// Null by default and not const, like _space_get_direct_state. The pointer gives callers a
	// live view of the body and not a copy, so an override has to keep the object valid for as
	// long as callers may use it.
	virtual PhysicsDirectBodyState3D *_body_get_direct_state(const RID &p_body) { (void)p_body; return {}; }
	// Soft bodies come from their own create method, yet the parameter in the methods that follow
	// is still called p_body. These RIDs are not interchangeable with those of _body_create.
	virtual RID _soft_body_create() { return {}; }
	// The way simulated points get back to the screen: the override writes vertices, normals and
	// bounds into the handler it is given. The handler is a raw pointer supplied for the call, so
	// there is no reason to keep it afterwards.
	virtual void _soft_body_update_rendering_server(const RID &p_body, PhysicsServer3DRenderingServerHandler *p_rendering_server_handler) { (void)p_body; (void)p_rendering_server_handler; }
	virtual void _soft_body_set_space(const RID &p_body, const RID &p_space) { (void)p_body; (void)p_space; }
	virtual RID _soft_body_get_space(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_ray_pickable(const RID &p_body, bool p_enable) { (void)p_body; (void)p_enable; }
	virtual void _soft_body_set_collision_layer(const RID &p_body, uint32_t p_layer) { (void)p_body; (void)p_layer; }
	virtual uint32_t _soft_body_get_collision_layer(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_collision_mask(const RID &p_body, uint32_t p_mask) { (void)p_body; (void)p_mask; }
	virtual uint32_t _soft_body_get_collision_mask(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_add_collision_exception(const RID &p_body, const RID &p_body_b) { (void)p_body; (void)p_body_b; }
	virtual void _soft_body_remove_collision_exception(const RID &p_body, const RID &p_body_b) { (void)p_body; (void)p_body_b; }
	virtual TypedArray<RID> _soft_body_get_collision_exceptions(const RID &p_body) const { (void)p_body; return {}; }
	// Reuses the BodyState enum of rigid bodies. A soft body has no single rigid motion, so an
	// override has to decide for each enumerator whether it means anything here.
	virtual void _soft_body_set_state(const RID &p_body, PhysicsServer3D::BodyState p_state, const Variant &p_variant) { (void)p_body; (void)p_state; (void)p_variant; }
	virtual Variant _soft_body_get_state(const RID &p_body, PhysicsServer3D::BodyState p_state) const { (void)p_body; (void)p_state; return {}; }
	// Has no matching getter. The points themselves carry the soft body's position, read one at a
	// time through _soft_body_get_point_global_position or as a whole through
	// _soft_body_get_bounds.
	virtual void _soft_body_set_transform(const RID &p_body, const Transform3D &p_transform) { (void)p_body; (void)p_transform; }
	// A whole number, so it stands outside the conditional blocks. A higher value buys a more
	// exact result with more solver work per step.
	virtual void _soft_body_set_simulation_precision(const RID &p_body, int32_t p_simulation_precision) { (void)p_body; (void)p_simulation_precision; }
	virtual int32_t _soft_body_get_simulation_precision(const RID &p_body) const { (void)p_body; return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// The five set and get pairs down to the drag coefficient appear again in the #else half with
	// double. A pair added to one half only would break the other build, because the binding list
	// names each method without looking at the macro.
	virtual void _soft_body_set_total_mass(const RID &p_body, float p_total_mass) { (void)p_body; (void)p_total_mass; }
	virtual float _soft_body_get_total_mass(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_linear_stiffness(const RID &p_body, float p_linear_stiffness) { (void)p_body; (void)p_linear_stiffness; }
	virtual float _soft_body_get_linear_stiffness(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_pressure_coefficient(const RID &p_body, float p_pressure_coefficient) { (void)p_body; (void)p_pressure_coefficient; }
	virtual float _soft_body_get_pressure_coefficient(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_damping_coefficient(const RID &p_body, float p_damping_coefficient) { (void)p_body; (void)p_damping_coefficient; }
	virtual float _soft_body_get_damping_coefficient(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_drag_coefficient(const RID &p_body, float p_drag_coefficient) { (void)p_body; (void)p_drag_coefficient; }
	virtual float _soft_body_get_drag_coefficient(const RID &p_body) const { (void)p_body; return {}; }
#else
	// With double here and float above, the stubs behave the same in both halves. What changes is
	// the signature that a subclass has to match.
	virtual void _soft_body_set_total_mass(const RID &p_body, double p_total_mass) { (void)p_body; (void)p_total_mass; }
	virtual double _soft_body_get_total_mass(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_linear_stiffness(const RID &p_body, double p_linear_stiffness) { (void)p_body; (void)p_linear_stiffness; }
	virtual double _soft_body_get_linear_stiffness(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_pressure_coefficient(const RID &p_body, double p_pressure_coefficient) { (void)p_body; (void)p_pressure_coefficient; }
	virtual double _soft_body_get_pressure_coefficient(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_damping_coefficient(const RID &p_body, double p_damping_coefficient) { (void)p_body; (void)p_damping_coefficient; }
	virtual double _soft_body_get_damping_coefficient(const RID &p_body) const { (void)p_body; return {}; }
	virtual void _soft_body_set_drag_coefficient(const RID &p_body, double p_drag_coefficient) { (void)p_body; (void)p_drag_coefficient; }
	virtual double _soft_body_get_drag_coefficient(const RID &p_body) const { (void)p_body; return {}; }
#endif
	// The mesh RID comes from the rendering server and not from this one, so it can't be found
	// among the RIDs created here. An override has to ask the rendering server for the geometry
	// and derive its points from it.
	virtual void _soft_body_set_mesh(const RID &p_body, const RID &p_mesh) { (void)p_body; (void)p_mesh; }
	// The default is a box of zero size at the origin. An override's box has to enclose the moved
	// points and not the rest pose, since the body deforms.
	virtual AABB _soft_body_get_bounds(const RID &p_body) const { (void)p_body; return {}; }
	// Point indices refer to the vertices of the mesh given to _soft_body_set_mesh, so they mean
	// nothing before that call and may mean something else after the mesh is replaced.
	virtual void _soft_body_move_point(const RID &p_body, int32_t p_point_index, const Vector3 &p_global_position) { (void)p_body; (void)p_point_index; (void)p_global_position; }
	virtual Vector3 _soft_body_get_point_global_position(const RID &p_body, int32_t p_point_index) const { (void)p_body; (void)p_point_index; return {}; }
	virtual void _soft_body_remove_all_pinned_points(const RID &p_body) { (void)p_body; }
	// One method both pins and releases, according to p_pin. Releasing a point that is not pinned,
	// or pinning one twice, should change nothing, so that _soft_body_is_point_pinned reflects the
	// last call.
	virtual void _soft_body_pin_point(const RID &p_body, int32_t p_point_index, bool p_pin) { (void)p_body; (void)p_point_index; (void)p_pin; }
	virtual bool _soft_body_is_point_pinned(const RID &p_body, int32_t p_point_index) const { (void)p_body; (void)p_point_index; return {}; }
	// A joint begins without a kind. The RID is made first and one of the _joint_make_ calls then
	// turns it into a pin, hinge, slider or other joint, which lets a caller change the kind later
	// and keep the same RID. Until then an override has to accept a joint that connects nothing.
	virtual RID _joint_create() { return {}; }
	// Undoes a _joint_make_ call but does not free the joint: the RID remains usable and can be
	// configured again. Giving the RID up is left to _free_rid.
	virtual void _joint_clear(const RID &p_joint) { (void)p_joint; }
	// Each anchor is given in the space of its own body, so the same world point usually has two
	// different values. For bodies at x = 0 and x = 4 without rotation, a pin at x = 1 is (1, 0,
	// 0) for A and (-3, 0, 0) for B.
	virtual void _joint_make_pin(const RID &p_joint, const RID &p_body_A, const Vector3 &p_local_A, const RID &p_body_B, const Vector3 &p_local_B) { (void)p_joint; (void)p_body_A; (void)p_local_A; (void)p_body_B; (void)p_local_B; }
#ifdef KELVO_GODOT_BRANCH_FORM
	virtual void _pin_joint_set_param(const RID &p_joint, PhysicsServer3D::PinJointParam p_param, float p_value) { (void)p_joint; (void)p_param; (void)p_value; }
	virtual float _pin_joint_get_param(const RID &p_joint, PhysicsServer3D::PinJointParam p_param) const { (void)p_joint; (void)p_param; return {}; }
#else
	virtual void _pin_joint_set_param(const RID &p_joint, PhysicsServer3D::PinJointParam p_param, double p_value) { (void)p_joint; (void)p_param; (void)p_value; }
	virtual double _pin_joint_get_param(const RID &p_joint, PhysicsServer3D::PinJointParam p_param) const { (void)p_joint; (void)p_param; return {}; }
#endif
	// Moves one anchor of an existing pin without making the joint again, so parameters set
	// earlier can stay. The method name ends in a small a while the parameter has a capital A; the
	// method name is the one that is bound.
	virtual void _pin_joint_set_local_a(const RID &p_joint, const Vector3 &p_local_A) { (void)p_joint; (void)p_local_A; }
	virtual Vector3 _pin_joint_get_local_a(const RID &p_joint) const { (void)p_joint; return {}; }
	virtual void _pin_joint_set_local_b(const RID &p_joint, const Vector3 &p_local_B) { (void)p_joint; (void)p_local_B; }
	virtual Vector3 _pin_joint_get_local_b(const RID &p_joint) const { (void)p_joint; return {}; }
	// The full form gives each body a whole frame, which fixes both the hinge axis and the angle
	// that counts as zero.
	virtual void _joint_make_hinge(const RID &p_joint, const RID &p_body_A, const Transform3D &p_hinge_A, const RID &p_body_B, const Transform3D &p_hinge_B) { (void)p_joint; (void)p_body_A; (void)p_hinge_A; (void)p_body_B; (void)p_hinge_B; }
	// The short form gives only a pivot and an axis for each body. That leaves the rotation about
	// the axis open, so an override has to choose the two remaining frame directions itself, and
	// consistently for A and B, or the hinge would start at an angle other than the expected one.
	virtual void _joint_make_hinge_simple(const RID &p_joint, const RID &p_body_A, const Vector3 &p_pivot_A, const Vector3 &p_axis_A, const RID &p_body_B, const Vector3 &p_pivot_B, const Vector3 &p_axis_B) { (void)p_joint; (void)p_body_A; (void)p_pivot_A; (void)p_axis_A; (void)p_body_B; (void)p_pivot_B; (void)p_axis_B; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// Each joint kind has its own parameter enum, and values of different enums may share a
	// number. An override has to check that the joint really is a hinge before it uses p_param as
	// an index.
	virtual void _hinge_joint_set_param(const RID &p_joint, PhysicsServer3D::HingeJointParam p_param, float p_value) { (void)p_joint; (void)p_param; (void)p_value; }
	virtual float _hinge_joint_get_param(const RID &p_joint, PhysicsServer3D::HingeJointParam p_param) const { (void)p_joint; (void)p_param; return {}; }
#else
	virtual void _hinge_joint_set_param(const RID &p_joint, PhysicsServer3D::HingeJointParam p_param, double p_value) { (void)p_joint; (void)p_param; (void)p_value; }
	virtual double _hinge_joint_get_param(const RID &p_joint, PhysicsServer3D::HingeJointParam p_param) const { (void)p_joint; (void)p_param; return {}; }
#endif
	// Switches such as whether the limit or the motor is in use are kept apart from the numeric
	// parameters, so a limit can be turned off and on again without losing its values.
	virtual void _hinge_joint_set_flag(const RID &p_joint, PhysicsServer3D::HingeJointFlag p_flag, bool p_enabled) { (void)p_joint; (void)p_flag; (void)p_enabled; }
	virtual bool _hinge_joint_get_flag(const RID &p_joint, PhysicsServer3D::HingeJointFlag p_flag) const { (void)p_joint; (void)p_flag; return {}; }
	virtual void _joint_make_slider(const RID &p_joint, const RID &p_body_A, const Transform3D &p_local_ref_A, const RID &p_body_B, const Transform3D &p_local_ref_B) { (void)p_joint; (void)p_body_A; (void)p_local_ref_A; (void)p_body_B; (void)p_local_ref_B; }
#ifdef KELVO_GODOT_BRANCH_FORM
	virtual void _slider_joint_set_param(const RID &p_joint, PhysicsServer3D::SliderJointParam p_param, float p_value) { (void)p_joint; (void)p_param; (void)p_value; }
	virtual float _slider_joint_get_param(const RID &p_joint, PhysicsServer3D::SliderJointParam p_param) const { (void)p_joint; (void)p_param; return {}; }
#else
	virtual void _slider_joint_set_param(const RID &p_joint, PhysicsServer3D::SliderJointParam p_param, double p_value) { (void)p_joint; (void)p_param; (void)p_value; }
	virtual double _slider_joint_get_param(const RID &p_joint, PhysicsServer3D::SliderJointParam p_param) const { (void)p_joint; (void)p_param; return {}; }
#endif
	// Has the same parameter list as the slider and 6DOF makers. Swapping their names by mistake
	// would still compile, so the method name is the only thing that sets the joint's kind.
	virtual void _joint_make_cone_twist(const RID &p_joint, const RID &p_body_A, const Transform3D &p_local_ref_A, const RID &p_body_B, const Transform3D &p_local_ref_B) { (void)p_joint; (void)p_body_A; (void)p_local_ref_A; (void)p_body_B; (void)p_local_ref_B; }
#ifdef KELVO_GODOT_BRANCH_FORM
	virtual void _cone_twist_joint_set_param(const RID &p_joint, PhysicsServer3D::ConeTwistJointParam p_param, float p_value) { (void)p_joint; (void)p_param; (void)p_value; }
	virtual float _cone_twist_joint_get_param(const RID &p_joint, PhysicsServer3D::ConeTwistJointParam p_param) const { (void)p_joint; (void)p_param; return {}; }
#else
	virtual void _cone_twist_joint_set_param(const RID &p_joint, PhysicsServer3D::ConeTwistJointParam p_param, double p_value) { (void)p_joint; (void)p_param; (void)p_value; }
	virtual double _cone_twist_joint_get_param(const RID &p_joint, PhysicsServer3D::ConeTwistJointParam p_param) const { (void)p_joint; (void)p_param; return {}; }
#endif
	virtual void _joint_make_generic_6dof(const RID &p_joint, const RID &p_body_A, const Transform3D &p_local_ref_A, const RID &p_body_B, const Transform3D &p_local_ref_B) { (void)p_joint; (void)p_body_A; (void)p_local_ref_A; (void)p_body_B; (void)p_local_ref_B; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// Parameters are chosen by axis and enumerator together, so an override stores a table and not
	// a list: the same p_param for X and for Z are two separate values. p_axis is Vector3::Axis,
	// numbered 0 to 2, and not the single-bit BodyAxis used for body locks.
	virtual void _generic_6dof_joint_set_param(const RID &p_joint, Vector3::Axis p_axis, PhysicsServer3D::G6DOFJointAxisParam p_param, float p_value) { (void)p_joint; (void)p_axis; (void)p_param; (void)p_value; }
	virtual float _generic_6dof_joint_get_param(const RID &p_joint, Vector3::Axis p_axis, PhysicsServer3D::G6DOFJointAxisParam p_param) const { (void)p_joint; (void)p_axis; (void)p_param; return {}; }
#else
	virtual void _generic_6dof_joint_set_param(const RID &p_joint, Vector3::Axis p_axis, PhysicsServer3D::G6DOFJointAxisParam p_param, double p_value) { (void)p_joint; (void)p_axis; (void)p_param; (void)p_value; }
	virtual double _generic_6dof_joint_get_param(const RID &p_joint, Vector3::Axis p_axis, PhysicsServer3D::G6DOFJointAxisParam p_param) const { (void)p_joint; (void)p_axis; (void)p_param; return {}; }
#endif
	virtual void _generic_6dof_joint_set_flag(const RID &p_joint, Vector3::Axis p_axis, PhysicsServer3D::G6DOFJointAxisFlag p_flag, bool p_enable) { (void)p_joint; (void)p_axis; (void)p_flag; (void)p_enable; }
	virtual bool _generic_6dof_joint_get_flag(const RID &p_joint, Vector3::Axis p_axis, PhysicsServer3D::G6DOFJointAxisFlag p_flag) const { (void)p_joint; (void)p_axis; (void)p_flag; return {}; }
	// Value 0 of JointType is the pin joint, so the default getter does not mean "no joint". An
	// override has to track the kind last chosen by a _joint_make_ call.
	virtual PhysicsServer3D::JointType _joint_get_type(const RID &p_joint) const { (void)p_joint; return {}; }
	virtual void _joint_set_solver_priority(const RID &p_joint, int32_t p_priority) { (void)p_joint; (void)p_priority; }
	virtual int32_t _joint_get_solver_priority(const RID &p_joint) const { (void)p_joint; return {}; }
	// Despite the verb in the name this works in both directions: true stops the two joined bodies
	// from colliding with each other and false allows it again. The setting belongs to the joint,
	// so it should end when the joint is cleared or freed.
	virtual void _joint_disable_collisions_between_bodies(const RID &p_joint, bool p_disable) { (void)p_joint; (void)p_disable; }
	virtual bool _joint_is_disabled_collisions_between_bodies(const RID &p_joint) const { (void)p_joint; return {}; }
	// The single release call for every kind of RID handed out above, with no hint of which kind
	// it is. An override has to look through its shapes, spaces, areas, bodies and joints to find
	// the owner. It also has to detach the object from whatever still refers to it, for example a
	// shape from the bodies that list it.
	virtual void _free_rid(const RID &p_rid) { (void)p_rid; }
	virtual void _set_active(bool p_active) { (void)p_active; }
	// Called by the engine before the server is put to use, with _finish as its counterpart at
	// shutdown. Work that needs other engine servers belongs here and not in the constructor,
	// which can run when the class is merely instantiated.
	virtual void _init() { }
#ifdef KELVO_GODOT_BRANCH_FORM
	// p_step is the time to simulate, in seconds: at 60 physics ticks a second it is about 0.0167.
	// In each tick the engine calls _sync, _flush_queries, _end_sync and then _step, so the
	// results of one step are delivered to user code in the next tick.
	virtual void _step(float p_step) { (void)p_step; }
#else
	virtual void _step(double p_step) { (void)p_step; }
#endif
	// Opens the part of the tick in which user code may read physics state, and _end_sync closes
	// it. A server that simulates on another thread has to wait here for that work to finish.
	virtual void _sync() { }
	// Delivers the stored callbacks, such as area monitoring and body state sync. These run user
	// code that may call back into the server, so an override must not assume that its lists stay
	// unchanged while it loops over them.
	virtual void _flush_queries() { }
	virtual void _end_sync() { }
	virtual void _finish() { }
	// Should be true exactly while _flush_queries is running. Godot uses it to refuse changes that
	// can't be made during callbacks and tells the user to defer them, so an override has to clear
	// the flag again when the flush ends.
	virtual bool _is_flushing_queries() const { return {}; }
	// Returns a counter for the profiler, chosen by the enum, and 0 by default. It is not const,
	// so an override must leave const off as well.
	virtual int32_t _get_process_info(PhysicsServer3D::ProcessInfo p_process_info) { (void)p_process_info; return {}; }

	// True for a body (or object id) that the running motion test must ignore.
	bool body_test_motion_is_excluding_body(const RID &p_body) const;
	// Both checks are needed, because a motion test may exclude by body RID or by owning object,
	// and one object can own several bodies. Neither method is virtual or bound below: they are
	// called by the subclass, from inside _body_test_motion, and not overridden by it.
	bool body_test_motion_is_excluding_object(uint64_t p_object) const;

	// Binds every virtual of this class for T, under its Godot name.
	template <typename T>
	static void register_virtuals() {
		// The parent's virtuals are bound first, and each class in the chain passes T on in the
		// same way. Without this call, those declared further up would not be bound for T. The
		// PhysicsServer3D:: qualifier is essential, since the bare name would find this same
		// template and call it without end.
		PhysicsServer3D::register_virtuals<T>();
		// Each line pairs the registering class T with the class that declares the virtual. Godot
		// finds a virtual by its name, so the spelling has to match the declaration exactly. The
		// list follows the order of the declarations, which makes it easy to see where a new
		// virtual belongs; one declared above but not added here would not be reached by the
		// engine.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _world_boundary_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _separation_ray_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _sphere_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _box_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _capsule_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _cylinder_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _convex_polygon_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _concave_polygon_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _heightmap_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _custom_shape_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _shape_set_data);
		// Methods with two forms are listed once, with no #ifdef, because a line gives only the
		// name and not the signature. Whichever form was compiled is the one that gets bound.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _shape_set_custom_solver_bias);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _shape_set_margin);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _shape_get_margin);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _shape_get_type);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _shape_get_data);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _shape_get_custom_solver_bias);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_set_active);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_is_active);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_set_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_get_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_get_direct_state);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_set_debug_contacts);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_get_contacts);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _space_get_contact_count);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_space);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_space);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_add_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_shape_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_shape_disabled);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_shape_count);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_shape_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_remove_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_clear_shapes);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_attach_object_instance_id);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_object_instance_id);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_collision_layer);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_collision_layer);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_collision_mask);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_get_collision_mask);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_monitorable);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_ray_pickable);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_monitor_callback);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _area_set_area_monitor_callback);
		// The body and area entries differ only in their prefix, so a wrong prefix in a copied
		// line would still compile: it would bind one method twice and leave the other out.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_space);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_space);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_mode);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_mode);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_add_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_shape_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_shape_disabled);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_shape_count);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_shape_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_remove_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_clear_shapes);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_attach_object_instance_id);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_object_instance_id);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_enable_continuous_collision_detection);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_is_continuous_collision_detection_enabled);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_collision_layer);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_collision_layer);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_collision_mask);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_collision_mask);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_collision_priority);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_collision_priority);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_user_flags);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_user_flags);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_reset_mass_properties);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_state);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_state);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_apply_central_impulse);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_apply_impulse);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_apply_torque_impulse);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_apply_central_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_apply_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_apply_torque);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_add_constant_central_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_add_constant_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_add_constant_torque);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_constant_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_constant_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_constant_torque);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_constant_torque);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_axis_velocity);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_axis_lock);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_is_axis_locked);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_add_collision_exception);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_remove_collision_exception);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_collision_exceptions);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_max_contacts_reported);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_max_contacts_reported);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_contacts_reported_depth_threshold);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_contacts_reported_depth_threshold);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_omit_force_integration);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_is_omitting_force_integration);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_state_sync_callback);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_force_integration_callback);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_set_ray_pickable);
		// Binds only the test itself. The two exclusion checks it relies on run the other way,
		// from the subclass to the engine, and so have no place in this list.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_test_motion);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _body_get_direct_state);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_update_rendering_server);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_space);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_space);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_ray_pickable);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_collision_layer);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_collision_layer);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_collision_mask);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_collision_mask);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_add_collision_exception);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_remove_collision_exception);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_collision_exceptions);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_state);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_state);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_simulation_precision);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_simulation_precision);
		// From here to the drag coefficient are the names declared in both halves of the long
		// conditional block. If one half lacked a name, this list would stop that build from
		// compiling.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_total_mass);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_total_mass);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_linear_stiffness);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_linear_stiffness);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_pressure_coefficient);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_pressure_coefficient);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_damping_coefficient);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_damping_coefficient);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_drag_coefficient);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_drag_coefficient);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_set_mesh);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_bounds);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_move_point);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_get_point_global_position);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_remove_all_pinned_points);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_pin_point);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _soft_body_is_point_pinned);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_create);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_clear);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_make_pin);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _pin_joint_set_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _pin_joint_get_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _pin_joint_set_local_a);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _pin_joint_get_local_a);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _pin_joint_set_local_b);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _pin_joint_get_local_b);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_make_hinge);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_make_hinge_simple);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _hinge_joint_set_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _hinge_joint_get_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _hinge_joint_set_flag);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _hinge_joint_get_flag);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_make_slider);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _slider_joint_set_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _slider_joint_get_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_make_cone_twist);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _cone_twist_joint_set_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _cone_twist_joint_get_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_make_generic_6dof);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _generic_6dof_joint_set_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _generic_6dof_joint_get_param);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _generic_6dof_joint_set_flag);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _generic_6dof_joint_get_flag);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_get_type);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_set_solver_priority);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_get_solver_priority);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_disable_collisions_between_bodies);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _joint_is_disabled_collisions_between_bodies);
		// The lifecycle and frame calls end the list. The order of the lines has no bearing on
		// when the engine calls the methods; it only mirrors the class body.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _free_rid);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _set_active);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _init);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _step);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _sync);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _flush_queries);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _end_sync);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _finish);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _is_flushing_queries);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsServer3DExtension, _get_process_info);
	}
};

} // namespace godot
