#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include "kelvo/collision.h"

#include <godot_cpp/variant/transform3d.hpp>

// Upright along y and centred on the origin; the engine holds it as its own exact cylinder.
class KelvoCylinderShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoCylinderShapeImpl3D() override = default;

	godot::PhysicsServer3D::ShapeType get_type() const override { return godot::PhysicsServer3D::SHAPE_CYLINDER; }
	godot::Variant get_data() const override;
	void set_data(const godot::Variant& p_data) override;
	godot::AABB get_aabb() const override;

	// The cylinder the transform puts in its parent's frame: the one definition bodies and
	// queries both collide with.
	kvCylinder make_cylinder(const godot::Transform3D& p_at) const;

	float radius = 0.5f;
	float height = 2.0f;
};
