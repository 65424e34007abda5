/*
 * Turns one Godot shape at a transform into the points and rounding radius that the engine's
 * queries take. The constructor fills storage by shape type, cuts it to the engine's point limit,
 * then aims proxy at it and sets valid last, so an early return leaves the object invalid. A
 * cylinder gets two forms: a surrounding prism in proxy and the exact cylinder, which overlaps and
 * collide use when is_cylinder is set.
 */
#include "shapes/kelvo_shape_proxy.h"

#include "kelvo_type_conversions.h"
#include "shapes/kelvo_box_shape_impl_3d.h"
#include "shapes/kelvo_capsule_shape_impl_3d.h"
#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"
#include "shapes/kelvo_cylinder_shape_impl_3d.h"
#include "shapes/kelvo_sphere_shape_impl_3d.h"

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/math_functions.h"

#include <godot_cpp/core/math.hpp>

#include <algorithm>

using namespace godot;

namespace
{
// The sides of the prism around a cylinder; its corners stand outside the rims by 1 / cos(pi / n).
constexpr int32_t cylinder_prism_sides = 24;

// The transform, scale included, is applied to the point here; the margin stays out of it and goes
// into the radius instead.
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
	// The hull is built from r_storage in place, so the cloud must stay untouched until
	// kvCreateHullFromDef returns.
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
	// The points are read out of the hull, so they are copied before it is destroyed.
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
	// Held to the end of the constructor, since the cases read the shape's data and its hull. What
	// they need is copied, so later queries do not need the lock.
	const KelvoShapeImpl3D::DataLock lock(*p_shape);
	float margin = (float)p_margin;
	if (margin < 0.0f)
	{
		margin = 0.0f;
	}

	// Box, cylinder and convex hull keep the bare margin as their rounding; sphere and capsule add
	// their own radius to it, as their points are only centres.
	float radius = margin;
	switch (p_shape->get_type())
	{
		case PhysicsServer3D::SHAPE_SPHERE:
		{
			const kvSphere sphere = static_cast<const KelvoSphereShapeImpl3D*>(p_shape)->make_sphere(p_transform);
			storage.push_back(sphere.center);
			radius = sphere.radius + margin;
			break;
		}
		case PhysicsServer3D::SHAPE_BOX:
		{
			const Vector3 h = static_cast<const KelvoBoxShapeImpl3D*>(p_shape)->half_extents;
			// Bit 2 picks the sign of x, bit 1 of y, bit 0 of z.
			for (int32_t i = 0; i < 8; ++i)
			{
				// For example, i = 5 is binary 101 and gives the corner (h.x, -h.y, h.z).
				add_local_point(storage, p_transform,
						Vector3((i & 4) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 1) ? h.z : -h.z));
			}
			break;
		}
		case PhysicsServer3D::SHAPE_CAPSULE:
		{
			const kvCapsule capsule = static_cast<const KelvoCapsuleShapeImpl3D*>(p_shape)->make_capsule(p_transform);
			storage.push_back(capsule.center1);
			storage.push_back(capsule.center2);
			radius = capsule.radius + margin;
			break;
		}
		case PhysicsServer3D::SHAPE_CYLINDER:
		{
			cylinder = static_cast<const KelvoCylinderShapeImpl3D*>(p_shape)->make_cylinder(p_transform);
			const Vector3 bottom = to_godot(cylinder.center1);
			const Vector3 top = to_godot(cylinder.center2);
			const Vector3 axis = (top - bottom).normalized();
			// The engine takes no cylinder shorter than its least length; the prism stands in for it.
			is_cylinder = cylinder.radius > 0.0f && (top - bottom).length() > 0.1f * KV_LINEAR_SLOP && axis.is_finite();
			// The helper axis must not be near parallel to the cylinder's, or the cross product
			// would vanish. An upright axis (0, 1, 0) crosses with x and gives u = (0, 0, -1) and
			// v = (-1, 0, 0).
			const Vector3 u = axis.cross(Math::abs(axis.x) < 0.9f ? Vector3(1, 0, 0) : Vector3(0, 1, 0)).normalized();
			const Vector3 v = axis.cross(u);
			// The engine's own trigonometry, so the prism is the same on every machine.
			const float half_side = (float)(Math_PI / (double)cylinder_prism_sides);
			// Puts the middle of each prism side on the cylinder's surface, so the prism encloses
			// it: with 24 sides a radius of 2 gives a reach of about 2.017.
			const float reach = cylinder.radius / kvComputeCosSin(half_side).cosine;
			for (int32_t i = 0; i < cylinder_prism_sides; ++i)
			{
				const kvCosSin cs = kvComputeCosSin((float)(Math_TAU * (double)i / (double)cylinder_prism_sides));
				const Vector3 rim = (u * cs.cosine + v * cs.sine) * reach;
				storage.push_back(to_kv(bottom + rim));
				storage.push_back(to_kv(top + rim));
			}
			break;
		}
		case PhysicsServer3D::SHAPE_CONVEX_POLYGON:
		{
			const kvHull* hull = static_cast<const KelvoConvexPolygonShapeImpl3D*>(p_shape)->hull;
			const kvVec3* points = hull != nullptr ? kvGetHullPoints(hull) : nullptr;
			// A shape without a hull has nothing to query with, so valid stays false.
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
		// Kinds with no convex form, such as meshes, height maps and world boundaries, end here
		// with the proxy invalid.
		default:
			return;
	}

	if (!fit_proxy_point_limit(storage))
	{
		storage.clear();
		return;
	}
	// Taken only once storage is final, because adding points may move its buffer. The pointer
	// into this object's own storage is also why the proxy cannot be copied.
	proxy.points = storage.ptr();
	proxy.count = (int32_t)storage.size();
	proxy.radius = radius;
	valid = true;
}

bool KelvoShapeProxy3D::overlaps(kvShapeId p_shape, const kvVec3& p_origin) const
{
	if (is_cylinder)
	{
		// For a cylinder proxy.radius is just the margin; its own radius is inside cylinder.
		return kvShape_OverlapCylinder(p_shape, p_origin, &cylinder, proxy.radius);
	}
	return kvShape_OverlapProxy(p_shape, p_origin, &proxy);
}

int32_t KelvoShapeProxy3D::collide(kvShapeId p_shape, float p_max_separation, const kvVec3& p_origin,
		kvManifold* r_manifolds, int32_t p_capacity) const
{
	// Makes the same choice as overlaps, so both judge the same surface; contacts taken from the
	// prism could lie off the cylinder.
	if (is_cylinder)
	{
		return kvShape_CollideCylinder(p_shape, &cylinder, proxy.radius, p_max_separation, p_origin, r_manifolds, p_capacity);
	}
	return kvShape_CollideProxy(p_shape, &proxy, p_max_separation, p_origin, r_manifolds, p_capacity);
}
