#pragma once

#include "shapes/kelvo_shape_impl_3d.h"

#include "kelvo/collision.h"

#include <godot_cpp/variant/transform3d.hpp>

class KelvoSphereShapeImpl3D final : public KelvoShapeImpl3D
{
public:
	~KelvoSphereShapeImpl3D() override = default;

	godot::PhysicsServer3D::ShapeType get_type() const override { return godot::PhysicsServer3D::SHAPE_SPHERE; }
	godot::Variant get_data() const override;
	void set_data(const godot::Variant& p_data) override;
	godot::AABB get_aabb() const override;

	// The sphere the transform puts in its parent's frame, for bodies and queries alike.
	kvSphere make_sphere(const godot::Transform3D& p_at) const;

	float radius = 0.5f;
};
