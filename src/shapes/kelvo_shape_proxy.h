#pragma once

#include "kelvo/collision.h"
#include "kelvo/id.h"
#include "kelvo/manifold.h"

#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/transform3d.hpp>

class KelvoShapeImpl3D;

// One Godot shape at one world transform as the engine's query shape: world-space points and a
// rounding radius, and for a cylinder the exact cylinder besides. Built on the stack for a query.
// Only convex kinds can be expressed; any other kind, or a null shape, leaves the proxy invalid,
// which callers treat as a query that finds nothing.
class KelvoShapeProxy3D
{
public:
	// A negative margin acts as 0; the margin only rounds the shape, it is never transformed. The
	// transform's scale sizes the shape as it sizes the same shape on a body.
	KelvoShapeProxy3D(const KelvoShapeImpl3D* p_shape, const godot::Transform3D& p_transform, double p_margin);
	~KelvoShapeProxy3D() = default;
	KelvoShapeProxy3D(const KelvoShapeProxy3D&) = delete;
	KelvoShapeProxy3D& operator=(const KelvoShapeProxy3D&) = delete;

	// Whether the query shape, relative to the origin (moved by it), overlaps the engine shape; a
	// cylinder is tested as itself.
	bool overlaps(kvShapeId p_shape, const kvVec3& p_origin) const;
	// The contact manifolds of the query shape, relative to the origin, against the engine shape,
	// as kvShape_CollideProxy gives them.
	int32_t collide(kvShapeId p_shape, float p_max_separation, const kvVec3& p_origin, kvManifold* r_manifolds,
			int32_t p_capacity) const;
	// Shapes one by one take the shape cheaply: a sphere, a capsule or a cylinder, with no hull to build.
	bool collides_cheaply() const { return is_cylinder || proxy.count <= 2; }

	// Owns the points proxy.points looks at.
	godot::LocalVector<kvVec3> storage;
	// Never more than KV_MAX_PROXY_POINTS points: the engine would read only the first ones. For a
	// cylinder, a prism around it, which the world's queries take to find every shape the cylinder
	// may reach; the shapes found are then tested against the cylinder itself.
	kvShapeProxy proxy = { nullptr, 0, 0.0f };
	bool is_cylinder = false;
	kvCylinder cylinder = {};
	bool valid = false;
};
