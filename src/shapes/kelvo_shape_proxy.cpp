#include "shapes/kelvo_shape_proxy.h"

#include "kelvo_type_conversions.h"
#include "shapes/kelvo_box_shape_impl_3d.h"
#include "shapes/kelvo_capsule_shape_impl_3d.h"
#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"
#include "shapes/kelvo_cylinder_shape_impl_3d.h"
#include "shapes/kelvo_sphere_shape_impl_3d.h"

#include "kelvo/hull.h"
#include "kelvo/math_functions.h"

#include <algorithm>

using namespace godot;

namespace
{
// The same 24-gon as the slots' cylinder hulls, so a query sees what the bodies collide with.
constexpr int32_t cylinder_segment_count = 24;

void add_local_point(LocalVector<kvVec3>& r_storage, const Transform3D& p_transform, const Vector3& p_local)
{
	r_storage.push_back(to_kv(p_transform.xform(p_local)));
}

// A cloud the engine would only read the start of is reduced to the vertices of a hull within the
// proxy's point limit that stays close to the cloud's whole hull. False when no hull can be made.
bool fit_proxy_point_limit(LocalVector<kvVec3>& r_storage)
{
	if (r_storage.size() <= (uint32_t)KV_MAX_PROXY_POINTS)
	{
		return true;
	}
	kvHullDef def = kvDefaultHullDef();
	def.points = r_storage.ptr();
	def.count = (int32_t)std::min(r_storage.size(), (uint32_t)INT32_MAX);
	def.maxVertexCount = KV_MAX_PROXY_POINTS;
	def.reduce = true;
	kvHull* fitted = kvCreateHullFromDef(&def);
	if (fitted == nullptr)
	{
		return false;
	}
	const kvVec3* points = kvGetHullPoints(fitted);
	const int32_t count = std::min(fitted->vertexCount, (int32_t)KV_MAX_PROXY_POINTS);
	LocalVector<kvVec3> kept;
	for (int32_t i = 0; points != nullptr && i < count; ++i)
	{
		kept.push_back(points[i]);
	}
	kvDestroyHull(fitted);
	r_storage.clear();
	for (uint32_t i = 0; i < kept.size(); ++i)
	{
		r_storage.push_back(kept[i]);
	}
	return r_storage.size() > 0;
}
} // namespace

KelvoShapeProxy3D::KelvoShapeProxy3D(const KelvoShapeImpl3D* p_shape, const Transform3D& p_transform, double p_margin)
{
	if (p_shape == nullptr)
	{
		return;
	}
	const KelvoShapeImpl3D::DataLock lock(*p_shape);
	float margin = (float)p_margin;
	if (margin < 0.0f)
	{
		margin = 0.0f;
	}

	float radius = margin;
	switch (p_shape->get_type())
	{
		case PhysicsServer3D::SHAPE_SPHERE:
		{
			const auto* sphere = static_cast<const KelvoSphereShapeImpl3D*>(p_shape);
			add_local_point(storage, p_transform, Vector3());
			radius = sphere->radius + margin;
			break;
		}
		case PhysicsServer3D::SHAPE_BOX:
		{
			const Vector3 h = static_cast<const KelvoBoxShapeImpl3D*>(p_shape)->half_extents;
			// Bit 2 picks the sign of x, bit 1 of y, bit 0 of z.
			for (int32_t i = 0; i < 8; ++i)
			{
				add_local_point(storage, p_transform,
						Vector3((i & 4) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 1) ? h.z : -h.z));
			}
			break;
		}
		case PhysicsServer3D::SHAPE_CAPSULE:
		{
			const auto* capsule = static_cast<const KelvoCapsuleShapeImpl3D*>(p_shape);
			const float k = std::max(capsule->height * 0.5f - capsule->radius, 0.0f);
			add_local_point(storage, p_transform, Vector3(0.0f, k, 0.0f));
			add_local_point(storage, p_transform, Vector3(0.0f, -k, 0.0f));
			radius = capsule->radius + margin;
			break;
		}
		case PhysicsServer3D::SHAPE_CYLINDER:
		{
			const auto* cylinder = static_cast<const KelvoCylinderShapeImpl3D*>(p_shape);
			const float r = cylinder->radius;
			const float half = cylinder->height / 2.0f;
			for (int32_t i = 0; i < cylinder_segment_count; ++i)
			{
				float c = 1.0f;
				float s = 0.0f;
				if (i != 0)
				{
					const float angle = (float)((double)(float)i * 6.283185307179586 / (double)cylinder_segment_count);
					const kvCosSin cs = kvComputeCosSin(angle);
					c = cs.cosine;
					s = cs.sine;
				}
				add_local_point(storage, p_transform, Vector3(r * c, -half, r * s));
				add_local_point(storage, p_transform, Vector3(r * c, half, r * s));
			}
			break;
		}
		case PhysicsServer3D::SHAPE_CONVEX_POLYGON:
		{
			const kvHull* hull = static_cast<const KelvoConvexPolygonShapeImpl3D*>(p_shape)->hull;
			const kvVec3* points = hull != nullptr ? kvGetHullPoints(hull) : nullptr;
			if (points == nullptr || hull->vertexCount <= 0)
			{
				return;
			}
			storage.reserve((uint32_t)hull->vertexCount);
			for (int32_t i = 0; i < hull->vertexCount; ++i)
			{
				add_local_point(storage, p_transform, to_godot(points[i]));
			}
			break;
		}
		default:
			return;
	}

	if (!fit_proxy_point_limit(storage))
	{
		storage.clear();
		return;
	}
	proxy.points = storage.ptr();
	proxy.count = (int32_t)storage.size();
	proxy.radius = radius;
	valid = true;
}
