/*
 * Stores a cylinder's radius and full height and places it in a parent's frame on request. Both
 * sizes are checked before the owners are released, so bad input changes nothing.
 */
#include "shapes/kelvo_cylinder_shape_impl_3d.h"

#include "kelvo_type_conversions.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/dictionary.hpp>

using namespace godot;

Variant KelvoCylinderShapeImpl3D::get_data() const
{
	Dictionary data;
	data["radius"] = radius;
	data["height"] = height;
	return data;
}

void KelvoCylinderShapeImpl3D::set_data(const Variant& p_data)
{
	ERR_FAIL_COND(p_data.get_type() != Variant::DICTIONARY);
	const Dictionary data = p_data;
	ERR_FAIL_COND(!data.has("radius"));
	ERR_FAIL_COND(!data.has("height"));
	const float new_radius = data["radius"];
	const float new_height = data["height"];
	ERR_FAIL_COND_MSG(!is_valid_shape_size(new_radius) || !is_valid_shape_size(new_height),
			"Kelvo: a cylinder's radius and height must be finite numbers of 0 or more.");
	_release_owners();
	radius = new_radius;
	height = new_height;
	_restore_owners();
}

AABB KelvoCylinderShapeImpl3D::get_aabb() const
{
	// Radius 0.5 and height 2 give corner (-0.5, -1, -0.5) and size (1, 2, 1), before any
	// transform.
	return AABB(Vector3(-radius, -0.5f * height, -radius), Vector3(2.0f * radius, height, 2.0f * radius));
}

kvCylinder KelvoCylinderShapeImpl3D::make_cylinder(const Transform3D& p_at) const
{
	const KelvoRoundScale scale = get_round_scale(p_at.basis, KelvoRoundKind::cylinder);
	// The ends are flat, so the radius is not taken off: height 2 unscaled reaches 1 each way from
	// the origin.
	const Vector3 reach = scale.axis * (0.5f * height * scale.height);
	return kvCylinder{ to_kv(p_at.origin - reach), to_kv(p_at.origin + reach), radius * scale.radius };
}
