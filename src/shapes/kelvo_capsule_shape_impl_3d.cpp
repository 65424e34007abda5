/*
 * Stores a capsule's radius and full height, upright along y, and places it in a parent's frame on
 * request. set_data changes the sizes only between releasing and restoring the owners, after both
 * have passed their checks.
 */
#include "shapes/kelvo_capsule_shape_impl_3d.h"

#include "kelvo_type_conversions.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <algorithm>

using namespace godot;

Variant KelvoCapsuleShapeImpl3D::get_data() const
{
	Dictionary data;
	data["radius"] = radius;
	data["height"] = height;
	return data;
}

void KelvoCapsuleShapeImpl3D::set_data(const Variant& p_data)
{
	ERR_FAIL_COND(p_data.get_type() != Variant::DICTIONARY);
	const Dictionary data = p_data;
	ERR_FAIL_COND(!data.has("radius"));
	ERR_FAIL_COND(!data.has("height"));
	const float new_radius = data["radius"];
	const float new_height = data["height"];
	ERR_FAIL_COND_MSG(!is_valid_shape_size(new_radius) || !is_valid_shape_size(new_height),
			"Kelvo: a capsule's radius and height must be finite numbers of 0 or more.");
	_release_owners();
	radius = new_radius;
	height = new_height;
	_restore_owners();
}

AABB KelvoCapsuleShapeImpl3D::get_aabb() const
{
	return AABB(Vector3(-radius, -0.5f * height, -radius), Vector3(2.0f * radius, height, 2.0f * radius));
}

kvCapsule KelvoCapsuleShapeImpl3D::make_capsule(const Transform3D& p_at) const
{
	const KelvoRoundScale scale = get_round_scale(p_at.basis, KelvoRoundKind::capsule);
	const float scaled_radius = radius * scale.radius;
	// The height includes both round caps, so the scaled radius comes off each half: height 2 and
	// radius 0.5 leave 0.5 unscaled. A height of 0.6 would give -0.2; the clamp makes that 0, a
	// sphere.
	const float half_segment = std::max(0.0f, 0.5f * height * scale.height - scaled_radius);
	const Vector3 reach = scale.axis * half_segment;
	return kvCapsule{ to_kv(p_at.origin + reach), to_kv(p_at.origin - reach), scaled_radius };
}
