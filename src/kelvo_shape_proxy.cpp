/*
 * Turns a Godot shape under a transform into the engine's proxy form: a cloud of points with a
 * radius around it. Each kind of shape pushes its transformed points into storage, and the proxy
 * then borrows that array. Round shapes put their own radius into the proxy's radius and the
 * margin is added on top, while the others have the margin alone. A null shape, an unsupported
 * kind or an empty hull returns early, before valid is set.
 */
#include "kelvo_shape_proxy.h"

#include "shapes/kelvo_box_shape_impl_3d.h"
#include "shapes/kelvo_capsule_shape_impl_3d.h"
#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"
#include "shapes/kelvo_cylinder_shape_impl_3d.h"
#include "shapes/kelvo_sphere_shape_impl_3d.h"

#include "kelvo/hull.h"
#include "kelvo/math_functions.h"

#include <algorithm>

namespace
{
constexpr int32_t kCylinderSides = 24;

void push_point(LocalVector<kvVec3>& p_points, const Transform3D& p_transform, const Vector3& p_local)
{
	const Vector3 world = p_transform.xform(p_local);
	p_points.push_back(kvVec3{ (float)world.x, (float)world.y, (float)world.z });
}
} // namespace

KelvoShapeProxy3D::KelvoShapeProxy3D(const KelvoShapeImpl3D* p_shape, const Transform3D& p_transform, double p_margin)
{
	if (p_shape == nullptr)
	{
		return;
	}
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
			const KelvoSphereShapeImpl3D* sphere = static_cast<const KelvoSphereShapeImpl3D*>(p_shape);
			push_point(storage, p_transform, Vector3());
			radius = sphere->radius + margin;
			break;
		}
		case PhysicsServer3D::SHAPE_BOX:
		{
			const Vector3 h = static_cast<const KelvoBoxShapeImpl3D*>(p_shape)->half_extents;
			// The bits of i pick the signs: i = 5 (binary 101) is the corner +x, -y, +z.
			for (int32_t i = 0; i < 8; ++i)
			{
				push_point(storage, p_transform,
						Vector3((i & 4) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 1) ? h.z : -h.z));
			}
			break;
		}
		case PhysicsServer3D::SHAPE_CAPSULE:
		{
			const KelvoCapsuleShapeImpl3D* capsule = static_cast<const KelvoCapsuleShapeImpl3D*>(p_shape);
			// Half the distance between the cap centres: height 2 and radius 0.5 give 0.5. A
			// height of twice the radius or less gives 0, so both points coincide and the capsule
			// acts as a sphere.
			const float k = std::max(capsule->height * 0.5f - capsule->radius, 0.0f);
			push_point(storage, p_transform, Vector3(0.0f, k, 0.0f));
			push_point(storage, p_transform, Vector3(0.0f, -k, 0.0f));
			radius = capsule->radius + margin;
			break;
		}
		case PhysicsServer3D::SHAPE_CYLINDER:
		{
			const KelvoCylinderShapeImpl3D* cylinder = static_cast<const KelvoCylinderShapeImpl3D*>(p_shape);
			const float r = cylinder->radius;
			const float half = cylinder->height * 0.5f;
			// Each turn of 15 degrees adds a bottom and a top point, 48 in all. The points lie on
			// the circle, so the flats between them run up to about 0.9% of the radius inside it.
			for (int32_t i = 0; i < kCylinderSides; ++i)
			{
				float c = 1.0f;
				float s = 0.0f;
				if (i > 0)
				{
					const float angle = (float)((double)(float)i * 6.283185307179586 / (double)kCylinderSides);
					const kvCosSin cs = kvComputeCosSin(angle);
					c = cs.cosine;
					s = cs.sine;
				}
				push_point(storage, p_transform, Vector3(r * c, -half, r * s));
				push_point(storage, p_transform, Vector3(r * c, half, r * s));
			}
			break;
		}
		case PhysicsServer3D::SHAPE_CONVEX_POLYGON:
		{
			const kvHull* hull = static_cast<const KelvoConvexPolygonShapeImpl3D*>(p_shape)->hull;
			if (hull == nullptr || hull->vertexCount <= 0)
			{
				return;
			}
			const kvVec3* points = kvGetHullPoints(hull);
			for (int32_t i = 0; i < hull->vertexCount; ++i)
			{
				push_point(storage, p_transform, Vector3(points[i].x, points[i].y, points[i].z));
			}
			break;
		}
		default:
			return;
	}
	// Taken after the last push_point(), since a growing array may move its memory and leave an
	// earlier pointer dangling.
	proxy.points = storage.ptr();
	proxy.count = (int32_t)storage.size();
	proxy.radius = radius;
	valid = true;
}
