#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/transform3d.hpp>

// A triangle soup, three points per triangle; slots without a transform share its mesh.
class KelvoConcavePolygonShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoConcavePolygonShapeImpl3D() override;

	godot::PhysicsServer3D::ShapeType get_type() const override { return godot::PhysicsServer3D::SHAPE_CONCAVE_POLYGON; }
	godot::Variant get_data() const override;
	void set_data(const godot::Variant& p_data) override;
	godot::AABB get_aabb() const override { return aabb; }

	// Every point through the full transform, scale included; null when the faces make no mesh.
	// Owned by the caller.
	static kvMesh* build_mesh(const godot::PackedVector3Array& p_faces, const godot::Transform3D& p_transform);

	godot::PackedVector3Array faces;
	// Owned; null until faces that make a mesh arrive.
	kvMesh* mesh = nullptr;
	godot::AABB aabb;

private:
	void _rebuild_mesh();
};
