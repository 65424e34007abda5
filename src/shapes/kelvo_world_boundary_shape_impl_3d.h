#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include <godot_cpp/variant/plane.hpp>

// An infinite plane; slots build it as a large slab whose top face lies on the plane.
class KelvoWorldBoundaryShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoWorldBoundaryShapeImpl3D() override = default;

	godot::PhysicsServer3D::ShapeType get_type() const override { return godot::PhysicsServer3D::SHAPE_WORLD_BOUNDARY; }
	godot::Variant get_data() const override;
	void set_data(const godot::Variant& p_data) override;
	godot::AABB get_aabb() const override;

	godot::Plane plane = godot::Plane(godot::Vector3(0, 1, 0), 0);
};
