#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"

#include "kelvo_type_conversions.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/local_vector.hpp>

#include <algorithm>
#include <cmath>

using namespace godot;

namespace
{
// Every hull of this many vertices fits the engine's block, whatever its faces: a hull whose
// faces are all triangles has 3V - 6 edges, and 44 is the most that stays within the edge limit.
constexpr int32_t always_fitting_vertex_count = 44;

void drop_log_line(const char*) {}

// Hulls that are too large for a block are expected here and handled by building smaller ones, so
// the engine's report of each refused attempt would only mislead.
class QuietEngineLog
{
public:
	QuietEngineLog() : saved(kvLogHandler) { kvSetLogFcn(drop_log_line); }
	~QuietEngineLog() { kvSetLogFcn(saved); }
	QuietEngineLog(const QuietEngineLog&) = delete;
	QuietEngineLog& operator=(const QuietEngineLog&) = delete;

private:
	kvLogFcn* saved;
};
} // namespace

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
	bool finite = true;
	for (int64_t i = 0; i < count; ++i)
	{
		const Vector3 point = points[i];
		cloud[(uint32_t)i] = to_kv(point);
		finite = finite && std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z);
		lower = Vector3(std::min(lower.x, point.x), std::min(lower.y, point.y), std::min(lower.z, point.z));
		upper = Vector3(std::max(upper.x, point.x), std::max(upper.y, point.y), std::max(upper.z, point.z));
	}
	aabb = AABB(lower, upper - lower);

	const int32_t n = (int32_t)count;
	const int32_t first_limit = std::min(n, 255);
	if (!finite)
	{
		// The engine refuses the cloud and says which point is wrong.
		hull = kvCreateHull(cloud.ptr(), n, first_limit);
		return;
	}
	QuietEngineLog quiet;
	hull = kvCreateHull(cloud.ptr(), n, first_limit);
	if (hull != nullptr || std::min(first_limit, KV_HULL_MAX_VERTICES) <= always_fitting_vertex_count)
	{
		return;
	}

	// Round clouds of many points make hulls with more faces or edges than a block holds. Keep the
	// most vertices that still fit: the engine takes the farthest points first, so fewer vertices
	// only shave the hull. A cloud that fails even at the always-fitting count is flat or degenerate.
	kvHull* fitting = kvCreateHull(cloud.ptr(), n, always_fitting_vertex_count);
	if (fitting == nullptr)
	{
		return;
	}
	int32_t fits = always_fitting_vertex_count;
	int32_t fails = std::min(first_limit, KV_HULL_MAX_VERTICES);
	while (fails - fits > 1)
	{
		const int32_t middle = fits + (fails - fits) / 2;
		kvHull* candidate = kvCreateHull(cloud.ptr(), n, middle);
		if (candidate == nullptr)
		{
			fails = middle;
			continue;
		}
		kvDestroyHull(fitting);
		fitting = candidate;
		fits = middle;
	}
	hull = fitting;
}
