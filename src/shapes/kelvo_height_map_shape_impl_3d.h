#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include "kelvo/height_field.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <cstdint>

// A width x depth grid of heights one unit apart, centred on the origin in x and z.
class KelvoHeightMapShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoHeightMapShapeImpl3D() override;

	godot::PhysicsServer3D::ShapeType get_type() const override { return godot::PhysicsServer3D::SHAPE_HEIGHTMAP; }
	godot::Variant get_data() const override;
	void set_data(const godot::Variant& p_data) override;
	godot::AABB get_aabb() const override { return aabb; }

	// The grid as triangles placed by the transform (scale included), centred as the bounds say;
	// null without a grid. Owned by the caller.
	kvMesh* build_mesh(const godot::Transform3D& p_transform) const;

	// Sample (x, z) at x + z * width.
	godot::PackedFloat32Array heights;
	int32_t width = 0;
	int32_t depth = 0;
	// Owned; null until a grid of at least 2 x 2 arrives.
	kvHeightField* height_field = nullptr;
	godot::AABB aabb;

private:
	void _rebuild();
};
