/*
 * Stores a sphere's radius and builds the engine sphere from it, with any scale applied at that
 * point rather than to the stored value.
 */
#include "shapes/kelvo_sphere_shape_impl_3d.h"

#include "kelvo_type_conversions.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;

Variant KelvoSphereShapeImpl3D::get_data() const
{
	return radius;
}

void KelvoSphereShapeImpl3D::set_data(const Variant& p_data)
{
	ERR_FAIL_COND(p_data.get_type() != Variant::FLOAT && p_data.get_type() != Variant::INT);
	const float new_radius = p_data;
	ERR_FAIL_COND_MSG(!is_valid_shape_size(new_radius),
			"Kelvo: a sphere's radius must be a finite number of 0 or more.");
	// Checks come first, so a rejected value leaves the old radius and the holders' engine shapes
	// untouched.
	_release_owners();
	radius = new_radius;
	_restore_owners();
}

AABB KelvoSphereShapeImpl3D::get_aabb() const
{
	return AABB(Vector3(-radius, -radius, -radius), Vector3(2.0f * radius, 2.0f * radius, 2.0f * radius));
}

kvSphere KelvoSphereShapeImpl3D::make_sphere(const Transform3D& p_at) const
{
	// A radius of 0.5 under scale (1, 3, 2) becomes 1.5.
	return kvSphere{ to_kv(p_at.origin), radius * get_round_scale(p_at.basis, KelvoRoundKind::sphere).radius };
}
