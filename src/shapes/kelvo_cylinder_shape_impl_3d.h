#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

// Upright along y and centred on the origin; slots build it as a 24-sided hull.
class KelvoCylinderShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoCylinderShapeImpl3D() override = default;

	godot::PhysicsServer3D::ShapeType get_type() const override { return godot::PhysicsServer3D::SHAPE_CYLINDER; }
	godot::Variant get_data() const override;
	void set_data(const godot::Variant& p_data) override;
	godot::AABB get_aabb() const override;

	float radius = 0.5f;
	float height = 2.0f;
};
