#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <godot_cpp/variant/packed_vector3_array.hpp>

class KelvoConvexPolygonShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoConvexPolygonShapeImpl3D() override;

	godot::PhysicsServer3D::ShapeType get_type() const override { return godot::PhysicsServer3D::SHAPE_CONVEX_POLYGON; }
	godot::Variant get_data() const override;
	void set_data(const godot::Variant& p_data) override;
	godot::AABB get_aabb() const override { return aabb; }

	godot::PackedVector3Array points;
	// Owned; null until points that make a hull arrive.
	kvHull* hull = nullptr;
	// The box of the points that last made a hull.
	godot::AABB aabb;

private:
	void _rebuild_hull();
};
