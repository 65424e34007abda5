#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include <godot_cpp/variant/plane.hpp>

// An infinite plane; slots build it as a large slab whose top face lies on the plane.
class KelvoWorldBoundaryShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoWorldBoundaryShapeImpl3D() override = default;

	PhysicsServer3D::ShapeType get_type() const override { return PhysicsServer3D::SHAPE_WORLD_BOUNDARY; }
	Variant get_data() const override;
	void set_data(const Variant& p_data) override;
	AABB get_aabb() const override;

	Plane plane = Plane(Vector3(0, 1, 0), 0);
};
