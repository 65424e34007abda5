#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include <godot_cpp/variant/vector3.hpp>

class KelvoBoxShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoBoxShapeImpl3D() override = default;

	PhysicsServer3D::ShapeType get_type() const override { return PhysicsServer3D::SHAPE_BOX; }
	Variant get_data() const override;
	void set_data(const Variant& p_data) override;
	AABB get_aabb() const override;

	Vector3 half_extents = Vector3(0.5f, 0.5f, 0.5f);
};
