/*
 * Routes Godot's body state virtuals to one KelvoBodyImpl3D: Godot calls an override, and `body`
 * says which body the call is about. That pointer starts null, so there is nothing to report on
 * until the body has filled it in. The contact getters work as a group, with _get_contact_count()
 * giving the bound for the index the others take.
 */
#pragma once

#include "kelvo_binding_types.h"

#include <godot_cpp/classes/physics_direct_body_state3d_extension.hpp>
#include <godot_cpp/classes/physics_direct_space_state3d.hpp>
#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/vector3.hpp>

// A Godot float of one of the body state's virtuals, typed as the bindings declare it.
#define KELVO_BODY_STATE_ARG(m_method, m_index) KELVO_VIRTUAL_ARGUMENT(godot::PhysicsDirectBodyState3DExtension, m_method, m_index)
// An override must return exactly the type of the virtual it replaces, so a scalar written as
// float would not compile against bindings that declare double, or the other way round.
#define KELVO_BODY_STATE_RESULT(m_method) KELVO_VIRTUAL_RESULT(godot::PhysicsDirectBodyState3DExtension, m_method)

// A forward declaration is enough because only a pointer is kept; code that uses the body's
// members needs its full header.
class KelvoBodyImpl3D;

// What Godot hands to scripts as a body's PhysicsDirectBodyState3D. It holds no state: every call
// reads or changes its body, the body's space or the engine body at the moment of the call.
class KelvoPhysicsDirectBodyState3D : public godot::PhysicsDirectBodyState3DExtension
{
	GDCLASS(KelvoPhysicsDirectBodyState3D, godot::PhysicsDirectBodyState3DExtension)

public:
	godot::Vector3 _get_total_gravity() const override;
	KELVO_BODY_STATE_RESULT(_get_total_linear_damp) _get_total_linear_damp() const override;
	KELVO_BODY_STATE_RESULT(_get_total_angular_damp) _get_total_angular_damp() const override;
	godot::Vector3 _get_center_of_mass() const override;
	godot::Vector3 _get_center_of_mass_local() const override;
	godot::Basis _get_principal_inertia_axes() const override;
	KELVO_BODY_STATE_RESULT(_get_inverse_mass) _get_inverse_mass() const override;
	godot::Vector3 _get_inverse_inertia() const override;
	godot::Basis _get_inverse_inertia_tensor() const override;
	void _set_linear_velocity(const godot::Vector3& p_velocity) override;
	godot::Vector3 _get_linear_velocity() const override;
	void _set_angular_velocity(const godot::Vector3& p_velocity) override;
	godot::Vector3 _get_angular_velocity() const override;
	void _set_transform(const godot::Transform3D& p_transform) override;
	godot::Transform3D _get_transform() const override;
	godot::Vector3 _get_velocity_at_local_position(const godot::Vector3& p_local_position) const override;
	void _apply_central_impulse(const godot::Vector3& p_impulse) override;
	// By Godot's contract p_position is an offset from the body's origin along global axes. With
	// the center of mass at the origin, offset (1, 0, 0) and impulse (0, 2, 0) give an angular
	// impulse of (0, 0, 2).
	void _apply_impulse(const godot::Vector3& p_impulse, const godot::Vector3& p_position) override;
	void _apply_torque_impulse(const godot::Vector3& p_impulse) override;
	void _apply_central_force(const godot::Vector3& p_force) override;
	void _apply_force(const godot::Vector3& p_force, const godot::Vector3& p_position) override;
	void _apply_torque(const godot::Vector3& p_torque) override;
	// By Godot's contract constant forces add up and last across steps until _set_constant_force()
	// replaces the total.
	void _add_constant_central_force(const godot::Vector3& p_force) override;
	void _add_constant_force(const godot::Vector3& p_force, const godot::Vector3& p_position) override;
	void _add_constant_torque(const godot::Vector3& p_torque) override;
	void _set_constant_force(const godot::Vector3& p_force) override;
	godot::Vector3 _get_constant_force() const override;
	void _set_constant_torque(const godot::Vector3& p_torque) override;
	godot::Vector3 _get_constant_torque() const override;
	void _set_sleep_state(bool p_enabled) override;
	bool _is_sleeping() const override;
	// Valid contact indices run from 0 to this count minus one; at 0 there is no index to ask
	// about.
	int32_t _get_contact_count() const override;
	godot::Vector3 _get_contact_local_position(int32_t p_index) const override;
	godot::Vector3 _get_contact_local_normal(int32_t p_index) const override;
	godot::Vector3 _get_contact_impulse(int32_t p_index) const override;
	// Shape indices are slot positions, and remove_shape() closes the gap: removing slot 1 of 0,
	// 1, 2 turns slot 2 into 1.
	int32_t _get_contact_local_shape(int32_t p_index) const override;
	godot::Vector3 _get_contact_local_velocity_at_position(int32_t p_index) const override;
	godot::RID _get_contact_collider(int32_t p_index) const override;
	godot::Vector3 _get_contact_collider_position(int32_t p_index) const override;
	// An instance id can still be checked after the collider is freed, unlike the raw pointer from
	// _get_contact_collider_object().
	uint64_t _get_contact_collider_id(int32_t p_index) const override;
	godot::Object* _get_contact_collider_object(int32_t p_index) const override;
	int32_t _get_contact_collider_shape(int32_t p_index) const override;
	godot::Vector3 _get_contact_collider_velocity_at_position(int32_t p_index) const override;
	KELVO_BODY_STATE_RESULT(_get_step) _get_step() const override;
	void _integrate_forces() override;
	// Not const, since the base virtual is not and an override must match it.
	godot::PhysicsDirectSpaceState3D* _get_space_state() override;

	// The body it reports on; set once by the body, which owns this object.
	KelvoBodyImpl3D* body = nullptr;

protected:
	// Needed though empty: GDCLASS registers the virtual overrides only for a class with its own
	// _bind_methods().
	static void _bind_methods() {}
};
