/*
 * Stores a world boundary's plane, taking a new one only if its numbers are finite and its normal
 * is not zero.
 */
#include "shapes/kelvo_world_boundary_shape_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>

#include <cmath>

using namespace godot;

Variant KelvoWorldBoundaryShapeImpl3D::get_data() const
{
	return plane;
}

void KelvoWorldBoundaryShapeImpl3D::set_data(const Variant& p_data)
{
	ERR_FAIL_COND(p_data.get_type() != Variant::PLANE);
	const Plane new_plane = p_data;
	// A zero normal gives the slab no orientation; infinities would poison the world's bounds.
	ERR_FAIL_COND_MSG(new_plane.normal.length_squared() == 0.0f,
			"Kelvo: a world boundary's plane needs a normal that is not zero.");
	ERR_FAIL_COND_MSG(!std::isfinite(new_plane.normal.x) || !std::isfinite(new_plane.normal.y) ||
					!std::isfinite(new_plane.normal.z) || !std::isfinite(new_plane.d),
			"Kelvo: a world boundary's plane must be made of finite numbers.");
	// Holders rebuild from the plane during the restore, so it must be assigned before that call.
	_release_owners();
	plane = new_plane;
	_restore_owners();
}

AABB KelvoWorldBoundaryShapeImpl3D::get_aabb() const
{
	// A fixed box whatever the plane: x and z run from -5000 to 5000, y from -5 to 5.
	return AABB(Vector3(-5000, -5, -5000), Vector3(10000, 10, 10000));
}
