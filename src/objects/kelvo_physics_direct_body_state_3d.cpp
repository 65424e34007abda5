/*
 * Answers Godot's direct body state calls for one body, mostly by handing them on to its
 * KelvoBodyImpl3D or reading that body's fields. Total gravity and damping come from the space's
 * area overrides and are worked out again on each call, so nothing is cached here. Contact getters
 * read the list the body holds from its last step, with the contact count as the bound for their
 * index. The force integration at the end is built from the getters and setters above it: it reads
 * the velocities, gravity, damping and step, then writes the velocities back.
 */
#include "objects/kelvo_physics_direct_body_state_3d.h"

#include "kelvo_type_conversions.h"
#include "objects/kelvo_body_impl_3d.h"
#include "spaces/kelvo_physics_direct_space_state_3d.h"
#include "spaces/kelvo_space_3d.h"

#include "kelvo/kelvo.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;

// A state whose body is gone (or was never set) answers defaults with an error rather than crash.

Vector3 KelvoPhysicsDirectBodyState3D::_get_total_gravity() const
{
	ERR_FAIL_NULL_V(body, Vector3());
	const KelvoSpace3D* space = body->space;
	// A body can be asked while it is in no space. That is a normal state, so the answer is zero
	// without an error.
	if (space == nullptr)
	{
		return Vector3();
	}
	// The body's scale is applied on top of what the areas leave: a gravity of (0, -10, 0) with a
	// scale of 0.5 gives (0, -5, 0).
	return space->compute_area_overrides(body).gravity * body->gravity_scale;
}

KELVO_BODY_STATE_RESULT(_get_total_linear_damp) KelvoPhysicsDirectBodyState3D::_get_total_linear_damp() const
{
	ERR_FAIL_NULL_V(body, 0.0);
	// Without a space there are no areas to add to the body's own damping or replace it, so that
	// value is the whole total.
	if (body->space == nullptr)
	{
		return body->linear_damping;
	}
	return body->space->compute_area_overrides(body).linear_damp;
}

KELVO_BODY_STATE_RESULT(_get_total_angular_damp) KelvoPhysicsDirectBodyState3D::_get_total_angular_damp() const
{
	ERR_FAIL_NULL_V(body, 0.0);
	if (body->space == nullptr)
	{
		return body->angular_damping;
	}
	return body->space->compute_area_overrides(body).angular_damp;
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_center_of_mass() const
{
	ERR_FAIL_NULL_V(body, Vector3());
	return body->get_transform().xform(body->get_center_of_mass());
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_center_of_mass_local() const
{
	ERR_FAIL_NULL_V(body, Vector3());
	return body->get_center_of_mass();
}

Basis KelvoPhysicsDirectBodyState3D::_get_principal_inertia_axes() const
{
	ERR_FAIL_NULL_V(body, Basis());
	// The body's own axes, turned into the world, are taken as the principal axes. Scale has to be
	// removed here: the inertia tensor fallback uses the transpose of this basis as its inverse,
	// which holds only for an orthonormal one.
	return body->get_transform().basis.orthonormalized();
}

// Static and kinematic bodies are not moved by forces: to whoever solves against them they are
// infinitely heavy, and rigid-linear bodies cannot be turned.
static bool has_linear_response(const KelvoBodyImpl3D* p_body)
{
	return p_body->mode == PhysicsServer3D::BODY_MODE_RIGID || p_body->mode == PhysicsServer3D::BODY_MODE_RIGID_LINEAR;
}

KELVO_BODY_STATE_RESULT(_get_inverse_mass) KelvoPhysicsDirectBodyState3D::_get_inverse_mass() const
{
	ERR_FAIL_NULL_V(body, 0.0);
	// Written as a negated comparison so that a NaN mass ends here too, along with zero and
	// negative ones. A rigid body of mass 4 gives 0.25.
	if (!has_linear_response(body) || !(body->mass > 0.0f))
	{
		return 0.0;
	}
	return 1.0 / (double)body->mass;
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_inverse_inertia() const
{
	ERR_FAIL_NULL_V(body, Vector3());
	// Stricter than the test for the inverse mass: a rigid-linear body has an inverse mass but no
	// inverse inertia, because no torque may turn it.
	if (body->mode != PhysicsServer3D::BODY_MODE_RIGID)
	{
		return Vector3();
	}
	const Vector3 inertia = body->get_inertia();
	// Each moment is inverted on its own, in body space, and one that is not positive gives 0
	// instead of an infinity: (2, 0, 4) becomes (0.5, 0, 0.25).
	return Vector3(inertia.x > 0.0f ? 1.0f / inertia.x : 0.0f, inertia.y > 0.0f ? 1.0f / inertia.y : 0.0f,
			inertia.z > 0.0f ? 1.0f / inertia.z : 0.0f);
}

Basis KelvoPhysicsDirectBodyState3D::_get_inverse_inertia_tensor() const
{
	ERR_FAIL_NULL_V(body, Basis());
	// RigidBody3D reads this after every step. While the inertia has an inverse, it is the world
	// tensor the engine keeps up to date as the body turns, products of inertia included, as
	// Godot's own bodies report it; otherwise the moments without one count as 0.
	if (KV_IS_NON_NULL(body->body_id) && body->mode == PhysicsServer3D::BODY_MODE_RIGID)
	{
		const kvMatrix3 local = kvBody_GetLocalRotationalInertia(body->body_id);
		// One moment of 0 leaves the whole matrix without an inverse, which would also lose the
		// response about the other two axes. Such a body takes the fallback below, where the
		// remaining axes keep theirs.
		if (local.cx.x > 0.0f && local.cy.y > 0.0f && local.cz.z > 0.0f)
		{
			const kvMatrix3 world = kvBody_GetWorldInverseRotationalInertia(body->body_id);
			// The engine keeps no inverse of an inertia whose determinant is not positive.
			if (world.cx.x != 0.0f || world.cy.y != 0.0f || world.cz.z != 0.0f)
			{
				return to_godot(world);
			}
		}
	}
	// Reached without an engine body, for modes other than rigid, and when the engine has no
	// usable inverse. The moments are turned from body axes to world axes as R * D * R^T. With
	// inverse moments (0.5, 0.25, 1) and a quarter turn about z, the world diagonal is (0.25, 0.5,
	// 1). For modes other than rigid D is zero, and so is the result.
	const Basis axes = _get_principal_inertia_axes();
	return axes * Basis::from_scale(_get_inverse_inertia()) * axes.transposed();
}

void KelvoPhysicsDirectBodyState3D::_set_linear_velocity(const Vector3& p_velocity)
{
	ERR_FAIL_NULL(body);
	body->set_linear_velocity(p_velocity);
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_linear_velocity() const
{
	ERR_FAIL_NULL_V(body, Vector3());
	return body->get_linear_velocity();
}

void KelvoPhysicsDirectBodyState3D::_set_angular_velocity(const Vector3& p_velocity)
{
	ERR_FAIL_NULL(body);
	body->set_angular_velocity(p_velocity);
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_angular_velocity() const
{
	ERR_FAIL_NULL_V(body, Vector3());
	return body->get_angular_velocity();
}

void KelvoPhysicsDirectBodyState3D::_set_transform(const Transform3D& p_transform)
{
	ERR_FAIL_NULL(body);
	// Goes through teleport, so its refusal of non-finite transforms and its handling of each mode
	// apply here as well.
	body->teleport(p_transform);
}

Transform3D KelvoPhysicsDirectBodyState3D::_get_transform() const
{
	ERR_FAIL_NULL_V(body, Transform3D());
	return body->get_transform();
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_velocity_at_local_position(const Vector3& p_local_position) const
{
	ERR_FAIL_NULL_V(body, Vector3());
	if (KV_IS_NULL(body->body_id))
	{
		return Vector3();
	}
	const Vector3 point = body->get_transform().xform(p_local_position);
	return to_godot(kvBody_GetWorldPointVelocity(body->body_id, to_kv(point)));
}

void KelvoPhysicsDirectBodyState3D::_apply_central_impulse(const Vector3& p_impulse)
{
	ERR_FAIL_NULL(body);
	body->apply_central_impulse(p_impulse);
}

void KelvoPhysicsDirectBodyState3D::_apply_impulse(const Vector3& p_impulse, const Vector3& p_position)
{
	ERR_FAIL_NULL(body);
	body->apply_impulse(p_impulse, p_position);
}

void KelvoPhysicsDirectBodyState3D::_apply_torque_impulse(const Vector3& p_impulse)
{
	ERR_FAIL_NULL(body);
	body->apply_torque_impulse(p_impulse);
}

void KelvoPhysicsDirectBodyState3D::_apply_central_force(const Vector3& p_force)
{
	ERR_FAIL_NULL(body);
	// Gathered until the next step, so a velocity read right after this call does not show it yet,
	// while one read after an impulse does.
	body->apply_central_force(p_force);
}

void KelvoPhysicsDirectBodyState3D::_apply_force(const Vector3& p_force, const Vector3& p_position)
{
	ERR_FAIL_NULL(body);
	body->apply_force(p_force, p_position);
}

void KelvoPhysicsDirectBodyState3D::_apply_torque(const Vector3& p_torque)
{
	ERR_FAIL_NULL(body);
	body->apply_torque(p_torque);
}

void KelvoPhysicsDirectBodyState3D::_add_constant_central_force(const Vector3& p_force)
{
	ERR_FAIL_NULL(body);
	body->add_constant_central_force(p_force);
}

void KelvoPhysicsDirectBodyState3D::_add_constant_force(const Vector3& p_force, const Vector3& p_position)
{
	ERR_FAIL_NULL(body);
	body->add_constant_force(p_force, p_position);
}

void KelvoPhysicsDirectBodyState3D::_add_constant_torque(const Vector3& p_torque)
{
	ERR_FAIL_NULL(body);
	body->add_constant_torque(p_torque);
}

void KelvoPhysicsDirectBodyState3D::_set_constant_force(const Vector3& p_force)
{
	ERR_FAIL_NULL(body);
	body->set_constant_force(p_force);
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_constant_force() const
{
	ERR_FAIL_NULL_V(body, Vector3());
	// Read from the body's own copy, so the answer is the same whether or not the body is in a
	// space.
	return body->constant_force;
}

void KelvoPhysicsDirectBodyState3D::_set_constant_torque(const Vector3& p_torque)
{
	ERR_FAIL_NULL(body);
	body->set_constant_torque(p_torque);
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_constant_torque() const
{
	ERR_FAIL_NULL_V(body, Vector3());
	return body->constant_torque;
}

void KelvoPhysicsDirectBodyState3D::_set_sleep_state(bool p_enabled)
{
	ERR_FAIL_NULL(body);
	// True puts the body to sleep now and false wakes it. Whether the body may fall asleep by
	// itself is a separate setting, can_sleep.
	body->set_sleeping(p_enabled);
}

bool KelvoPhysicsDirectBodyState3D::_is_sleeping() const
{
	ERR_FAIL_NULL_V(body, false);
	return body->is_sleeping();
}

// Contacts of the body's last step. The index checks name the list as `contacts`, as Godot's own
// messages do.

int32_t KelvoPhysicsDirectBodyState3D::_get_contact_count() const
{
	ERR_FAIL_NULL_V(body, 0);
	// Stays 0 while max_contacts_reported is 0 or less, as the body then collects no contacts.
	return (int32_t)body->contacts.size();
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_contact_local_position(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, Vector3());
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	// The size is cast to a signed type so that a negative index is compared as negative and
	// refused, like one past the end.
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), Vector3());
	return contacts[p_index].local_position;
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_contact_local_normal(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, Vector3());
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), Vector3());
	return contacts[p_index].local_normal;
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_contact_impulse(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, Vector3());
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), Vector3());
	return contacts[p_index].impulse;
}

// Contacts are not told apart by shape slot.
int32_t KelvoPhysicsDirectBodyState3D::_get_contact_local_shape(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, 0);
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), 0);
	// The slot index stored with this contact, in Godot's numbering of this body's shapes.
	return contacts[p_index].local_shape;
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_contact_local_velocity_at_position(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, Vector3());
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), Vector3());
	return contacts[p_index].local_velocity_at_position;
}

RID KelvoPhysicsDirectBodyState3D::_get_contact_collider(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, RID());
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), RID());
	// An empty RID is a valid answer: the other side of the contact is then not a body.
	return contacts[p_index].collider;
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_contact_collider_position(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, Vector3());
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), Vector3());
	return contacts[p_index].collider_position;
}

uint64_t KelvoPhysicsDirectBodyState3D::_get_contact_collider_id(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, 0);
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V_MSG(p_index, (int32_t)contacts.size(), 0, "Contact index out of range.");
	return (uint64_t)contacts[p_index].collider_id;
}

Object* KelvoPhysicsDirectBodyState3D::_get_contact_collider_object(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, nullptr);
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), nullptr);
	const uint64_t id = (uint64_t)contacts[p_index].collider_id;
	// The contact stores an id, not a pointer, and the object is looked up at the time of the
	// call. An object freed since the step therefore gives null rather than a dangling pointer. An
	// id of 0 names no object and skips the lookup.
	return id == 0 ? nullptr : ObjectDB::get_instance(id);
}

int32_t KelvoPhysicsDirectBodyState3D::_get_contact_collider_shape(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, 0);
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), 0);
	return contacts[p_index].collider_shape;
}

Vector3 KelvoPhysicsDirectBodyState3D::_get_contact_collider_velocity_at_position(int32_t p_index) const
{
	ERR_FAIL_NULL_V(body, Vector3());
	const LocalVector<KelvoContactPoint3D>& contacts = body->contacts;
	ERR_FAIL_INDEX_V(p_index, (int32_t)contacts.size(), Vector3());
	return contacts[p_index].collider_velocity_at_position;
}

KELVO_BODY_STATE_RESULT(_get_step) KelvoPhysicsDirectBodyState3D::_get_step() const
{
	ERR_FAIL_NULL_V(body, 0.0);
	// A step of 0 outside a space makes the force integration below leave the velocities as they
	// are: gravity adds nothing and both damping factors are 1.
	return body->space != nullptr ? (double)body->space->last_step : 0.0;
}

void KelvoPhysicsDirectBodyState3D::_integrate_forces()
{
	ERR_FAIL_NULL(body);
	const float step = (float)_get_step();
	// Gravity is added before damping, so the damping also reduces this step's gravity; the body's
	// apply_gravity_and_damping works in the other order. With velocity (10, 0, 0), gravity (0,
	// -10, 0), damp 1 and step 0.1, the sum is (10, -1, 0) and the result (9, -0.9, 0). Damping
	// first would give (9, -1, 0).
	const Vector3 linear = _get_linear_velocity() + _get_total_gravity() * step;
	const Vector3 angular = _get_angular_velocity();
	// Damping of a step longer than its time constant stops the body rather than turning it round.
	double linear_keep = 1.0 - _get_total_linear_damp() * step;
	double angular_keep = 1.0 - _get_total_angular_damp() * step;
	// With a damp of 15 and a step of 0.1 the factor is -0.5, which becomes 0.
	linear_keep = linear_keep < 0.0 ? 0.0 : linear_keep;
	angular_keep = angular_keep < 0.0 ? 0.0 : angular_keep;
	_set_linear_velocity(linear * (float)linear_keep);
	_set_angular_velocity(angular * (float)angular_keep);
}

PhysicsDirectSpaceState3D* KelvoPhysicsDirectBodyState3D::_get_space_state()
{
	ERR_FAIL_NULL_V(body, nullptr);
	// Taken from the body's current space on each call, so a pointer obtained earlier does not
	// follow the body into another space.
	return body->space != nullptr ? body->space->direct_state : nullptr;
}
