/*
 * Declares a box shape whose whole state is one vector of half extents.
 */
#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include <godot_cpp/variant/vector3.hpp>

class KelvoBoxShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoBoxShapeImpl3D() override = default;

	godot::PhysicsServer3D::ShapeType get_type() const override { return godot::PhysicsServer3D::SHAPE_BOX; }
	godot::Variant get_data() const override;
	void set_data(const godot::Variant& p_data) override;
	godot::AABB get_aabb() const override;

	/* Half the size on each axis, so the default is a unit cube. */
	godot::Vector3 half_extents = godot::Vector3(0.5f, 0.5f, 0.5f);
};
