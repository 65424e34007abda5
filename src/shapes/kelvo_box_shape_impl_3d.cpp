/*
 * Keeps a box as half extents around its own origin. New data is checked in full first, so a
 * refused call leaves the old box and its owners untouched.
 */
#include "shapes/kelvo_box_shape_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;

Variant KelvoBoxShapeImpl3D::get_data() const
{
	return half_extents;
}

void KelvoBoxShapeImpl3D::set_data(const Variant& p_data)
{
	ERR_FAIL_COND(p_data.get_type() != Variant::VECTOR3);
	const Vector3 new_half_extents = p_data;
	ERR_FAIL_COND_MSG(!is_valid_shape_size(new_half_extents.x) || !is_valid_shape_size(new_half_extents.y) ||
					!is_valid_shape_size(new_half_extents.z),
			"Kelvo: a box's half extents must be finite numbers of 0 or more.");
	_release_owners();
	half_extents = new_half_extents;
	_restore_owners();
}

AABB KelvoBoxShapeImpl3D::get_aabb() const
{
	// Half extents (1, 2, 3) give corner (-1, -2, -3) and size (2, 4, 6).
	return AABB(-half_extents, half_extents * 2.0f);
}
