#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include "kelvo/height_field.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <godot_cpp/templates/local_vector.hpp>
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

	// Every slot that holds the grid shares what the engine makes of it, each built once per data:
	// the height field (static bodies) at the scale a slot gives it, or the grid's mesh in the
	// shape's own space. Called with the data lock held; null without a grid.
	const kvHeightField* acquire_height_field(const godot::Vector3& p_scale);
	// Hands back a height field acquire_height_field gave.
	void release_height_field(const kvHeightField* p_field);
	const kvMesh* get_shared_mesh();
	// The offset along x and z from the grid's first sample to the shape's origin, in samples.
	godot::Vector3 get_grid_origin() const;

	// Sample (x, z) at x + z * width.
	godot::PackedFloat32Array heights;
	int32_t width = 0;
	int32_t depth = 0;
	// Owned; null until a grid of at least 2 x 2 arrives. The unit scale, kept while the data is.
	kvHeightField* height_field = nullptr;
	godot::AABB aabb;

private:
	void _rebuild();
	void _free_shared_geometry();

	// Owned: the height fields of other scales, each for as long as a slot uses it.
	struct ScaledField
	{
		godot::Vector3 scale;
		kvHeightField* field = nullptr;
		int32_t users = 0;
	};
	godot::LocalVector<ScaledField> scaled_fields;
	float min_height = 0.0f;
	float max_height = 0.0f;
	// Owned; built on first use.
	kvMesh* shared_mesh = nullptr;
};
