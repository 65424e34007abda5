#pragma once

#include "kelvo/collision.h"

#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/transform3d.hpp>

using namespace godot;

class KelvoShapeImpl3D;

// One Godot shape at one world transform as the engine's convex point cloud, built on the stack
// for one query. Kinds that are not convex (meshes, height maps, planes, rays) are invalid.
class KelvoShapeProxy3D
{
public:
	KelvoShapeProxy3D(const KelvoShapeImpl3D* p_shape, const Transform3D& p_transform, double p_margin);
	~KelvoShapeProxy3D() = default;
	KelvoShapeProxy3D(const KelvoShapeProxy3D&) = delete;
	KelvoShapeProxy3D& operator=(const KelvoShapeProxy3D&) = delete;

	LocalVector<kvVec3> storage;
	kvShapeProxy proxy = { nullptr, 0, 0.0f };
	bool valid = false;
};
