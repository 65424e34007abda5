/*
 * Declares the per-body view of a 3D physics state that an extension implements by deriving from
 * it and overriding virtuals. Each virtual has a do-nothing or empty-value default, so a subclass
 * compiles with just the overrides it needs. register_virtuals then binds the whole set for the
 * concrete class, which is how the engine's calls by method name reach the overrides. Four getters
 * change their return type with KELVO_GODOT_BRANCH_FORM, so that macro must be set alike in all
 * sources that include this header.
 */
#pragma once

#include <godot_cpp/classes/physics_direct_body_state3d.hpp>
#include <godot_cpp/classes/physics_direct_space_state3d.hpp>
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
class PhysicsDirectBodyState3DExtension : public PhysicsDirectBodyState3D {
	GDEXTENSION_CLASS(PhysicsDirectBodyState3DExtension, PhysicsDirectBodyState3D)

public:
	// The empty braces give a value-initialised result in whatever type the method returns: false
	// for a bool, 0 for a number, null for a pointer. A missing override therefore shows up as an
	// empty answer, not as an error.
	virtual Vector3 _get_total_gravity() const { return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// An override must repeat this return type exactly. A double here would be rejected by the
	// compiler, as float and double are not interchangeable in an override.
	virtual float _get_total_linear_damp() const { return {}; }
	virtual float _get_total_angular_damp() const { return {}; }
#else
	// The same two getters in the tag form. Code that has to build in both forms needs the same
	// switch around its overrides.
	virtual double _get_total_linear_damp() const { return {}; }
	virtual double _get_total_angular_damp() const { return {}; }
#endif
	virtual Vector3 _get_center_of_mass() const { return {}; }
	virtual Vector3 _get_center_of_mass_local() const { return {}; }
	virtual Basis _get_principal_inertia_axes() const { return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	virtual float _get_inverse_mass() const { return {}; }
#else
	// The default 0.0 is not neutral: by the usual convention an inverse mass of zero means a body
	// that no force can move. A body of 4 kg would return 0.25.
	virtual double _get_inverse_mass() const { return {}; }
#endif
	virtual Vector3 _get_inverse_inertia() const { return {}; }
	virtual Basis _get_inverse_inertia_tensor() const { return {}; }
	// The cast to void only marks the parameter as used, which keeps unused-parameter warnings
	// quiet. The velocity is dropped unless a subclass overrides this.
	virtual void _set_linear_velocity(const Vector3 &p_velocity) { (void)p_velocity; }
	virtual Vector3 _get_linear_velocity() const { return {}; }
	virtual void _set_angular_velocity(const Vector3 &p_velocity) { (void)p_velocity; }
	virtual Vector3 _get_angular_velocity() const { return {}; }
	virtual void _set_transform(const Transform3D &p_transform) { (void)p_transform; }
	virtual Transform3D _get_transform() const { return {}; }
	virtual Vector3 _get_velocity_at_local_position(const Vector3 &p_local_position) const { (void)p_local_position; return {}; }
	// Impulses change momentum at once, independent of the step length, while the force methods
	// below act over time: 10 N over a step of 0.02 s adds the same momentum as an impulse of 0.2.
	virtual void _apply_central_impulse(const Vector3 &p_impulse) { (void)p_impulse; }
	virtual void _apply_impulse(const Vector3 &p_impulse, const Vector3 &p_position) { (void)p_impulse; (void)p_position; }
	virtual void _apply_torque_impulse(const Vector3 &p_impulse) { (void)p_impulse; }
	virtual void _apply_central_force(const Vector3 &p_force) { (void)p_force; }
	virtual void _apply_force(const Vector3 &p_force, const Vector3 &p_position) { (void)p_force; (void)p_position; }
	virtual void _apply_torque(const Vector3 &p_torque) { (void)p_torque; }
	// The constant forms are a separate, lasting amount that the set and get pair below replaces
	// and reads, so an override needs stored state for them.
	virtual void _add_constant_central_force(const Vector3 &p_force) { (void)p_force; }
	virtual void _add_constant_force(const Vector3 &p_force, const Vector3 &p_position) { (void)p_force; (void)p_position; }
	virtual void _add_constant_torque(const Vector3 &p_torque) { (void)p_torque; }
	virtual void _set_constant_force(const Vector3 &p_force) { (void)p_force; }
	virtual Vector3 _get_constant_force() const { return {}; }
	virtual void _set_constant_torque(const Vector3 &p_torque) { (void)p_torque; }
	virtual Vector3 _get_constant_torque() const { return {}; }
	// Setter and query are independent defaults: without overrides, setting sleep to true still
	// leaves _is_sleeping returning false.
	virtual void _set_sleep_state(bool p_enabled) { (void)p_enabled; }
	virtual bool _is_sleeping() const { return {}; }
	// Bounds the index taken by the contact getters below. The default of 0 means a caller looping
	// from 0 to count - 1 asks for no contact at all.
	virtual int32_t _get_contact_count() const { return {}; }
	// The defaults ignore the index, so nothing here checks its range. An override that reads an
	// array has to reject negative values and those at or above the count; with 3 contacts, 0 to 2
	// are valid.
	virtual Vector3 _get_contact_local_position(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual Vector3 _get_contact_local_normal(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual Vector3 _get_contact_impulse(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual int32_t _get_contact_local_shape(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual Vector3 _get_contact_local_velocity_at_position(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual RID _get_contact_collider(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual Vector3 _get_contact_collider_position(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	// The default 0 is an id that names no object, in line with the null returned by
	// _get_contact_collider_object. Overrides should keep the two in agreement.
	virtual uint64_t _get_contact_collider_id(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual Object *_get_contact_collider_object(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual int32_t _get_contact_collider_shape(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
	virtual Vector3 _get_contact_collider_velocity_at_position(int32_t p_contact_idx) const { (void)p_contact_idx; return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	virtual float _get_step() const { return {}; }
#else
	// Left at its default the step is 0.0, so a caller that divides by it to get a rate needs an
	// override that returns the real step.
	virtual double _get_step() const { return {}; }
#endif
	virtual void _integrate_forces() { }
	// Not const, unlike the getters above, so an override must leave const out too. The default is
	// null.
	virtual PhysicsDirectSpaceState3D *_get_space_state() { return {}; }

	// T is the concrete class being registered, not this one, so a subclass passes itself down and
	// its own overrides are the ones bound.
	template <typename T>
	static void register_virtuals() {
		// Binds what the parent classes declare before adding this class's own set, so the chain
		// is covered from the base down.
		PhysicsDirectBodyState3D::register_virtuals<T>();
		// The macro is given both the registering class and the class that declares the virtual. A
		// virtual added above needs a line here as well, since declaring it alone does not bind
		// it.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_total_gravity);
		// Names the method without its type, so one line serves both the float and the double form
		// and no switch is needed here.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_total_linear_damp);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_total_angular_damp);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_center_of_mass);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_center_of_mass_local);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_principal_inertia_axes);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_inverse_mass);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_inverse_inertia);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_inverse_inertia_tensor);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _set_linear_velocity);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_linear_velocity);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _set_angular_velocity);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_angular_velocity);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _set_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_transform);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_velocity_at_local_position);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _apply_central_impulse);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _apply_impulse);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _apply_torque_impulse);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _apply_central_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _apply_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _apply_torque);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _add_constant_central_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _add_constant_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _add_constant_torque);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _set_constant_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_constant_force);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _set_constant_torque);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_constant_torque);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _set_sleep_state);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _is_sleeping);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_count);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_local_position);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_local_normal);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_impulse);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_local_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_local_velocity_at_position);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_collider);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_collider_position);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_collider_id);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_collider_object);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_collider_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_contact_collider_velocity_at_position);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_step);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _integrate_forces);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectBodyState3DExtension, _get_space_state);
	}
};

} // namespace godot
