#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"

#include "kelvo_type_conversions.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/local_vector.hpp>

#include <algorithm>

using namespace godot;

KelvoConvexPolygonShapeImpl3D::~KelvoConvexPolygonShapeImpl3D()
{
	_detach_owners();
	if (hull != nullptr)
	{
		kvDestroyHull(hull);
		hull = nullptr;
	}
}

Variant KelvoConvexPolygonShapeImpl3D::get_data() const
{
	return points;
}

void KelvoConvexPolygonShapeImpl3D::set_data(const Variant& p_data)
{
	ERR_FAIL_COND(p_data.get_type() != Variant::PACKED_VECTOR3_ARRAY);
	_release_owners();
	points = p_data;
	_rebuild_hull();
	_restore_owners();
}

void KelvoConvexPolygonShapeImpl3D::_rebuild_hull()
{
	if (hull != nullptr)
	{
		kvDestroyHull(hull);
		hull = nullptr;
	}
	const int64_t count = points.size();
	if (count <= 3 || count > INT32_MAX)
	{
		return;
	}

	LocalVector<kvVec3> cloud;
	cloud.resize((uint32_t)count);
	Vector3 lower = points[0];
	Vector3 upper = points[0];
	for (int64_t i = 0; i < count; ++i)
	{
		const Vector3 point = points[i];
		cloud[(uint32_t)i] = to_kv(point);
		lower = Vector3(std::min(lower.x, point.x), std::min(lower.y, point.y), std::min(lower.z, point.z));
		upper = Vector3(std::max(upper.x, point.x), std::max(upper.y, point.y), std::max(upper.z, point.z));
	}
	aabb = AABB(lower, upper - lower);

	// Godot collides with the whole hull of any number of points; a cloud whose hull is beyond the
	// engine's block limits is reduced to one within them, so it is never refused for its size. A
	// point that is not finite is refused with the engine's line saying which.
	kvHullDef def = kvDefaultHullDef();
	def.points = cloud.ptr();
	def.count = (int32_t)count;
	def.maxVertexCount = KV_HULL_MAX_VERTICES;
	def.reduce = true;
	hull = kvCreateHullFromDef(&def);
}
