#pragma once

#include "kelvo/collision.h"

#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/transform3d.hpp>

class KelvoShapeImpl3D;

// One Godot shape at one world transform as the engine's convex query shape: world-space points
// and a rounding radius. Built on the stack for one engine call. Only convex kinds can be
// expressed; any other kind, or a null shape, leaves the proxy invalid, which callers treat as a
// query that finds nothing.
class KelvoShapeProxy3D
{
public:
	// A negative margin acts as 0; the margin only rounds the shape, it is never transformed.
	KelvoShapeProxy3D(const KelvoShapeImpl3D* p_shape, const godot::Transform3D& p_transform, double p_margin);
	~KelvoShapeProxy3D() = default;
	KelvoShapeProxy3D(const KelvoShapeProxy3D&) = delete;
	KelvoShapeProxy3D& operator=(const KelvoShapeProxy3D&) = delete;

	// Owns the points proxy.points looks at.
	godot::LocalVector<kvVec3> storage;
	// Never more than KV_MAX_PROXY_POINTS points: the engine would read only the first ones.
	kvShapeProxy proxy = { nullptr, 0, 0.0f };
	bool valid = false;
};
