#pragma once

#include "objects/kelvo_shaped_object_impl_3d.h"

#include "kelvo/kelvo.h"

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/templates/hash_map.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

// A Godot area: a kinematic engine body with sensor shapes, the gravity and damping it imposes on
// what overlaps it, its monitor callables and the per-object count of touching shape pairs that
// decides which bodies its overrides reach.
class KelvoAreaImpl3D : public KelvoShapedObjectImpl3D
{
public:
	KelvoAreaImpl3D() :
			KelvoShapedObjectImpl3D(KIND_AREA) {}
	~KelvoAreaImpl3D() override;

	// Takes the area out of its space's set and puts it into the new one's, unless it is that
	// space's default area, which takes no part in the overrides.
	void set_space(KelvoSpace3D* p_space) override;
	bool is_default_area() const { return default_area_of != nullptr; }

	godot::Variant get_param(godot::PhysicsServer3D::AreaParameter p_param) const;
	void set_param(godot::PhysicsServer3D::AreaParameter p_param, const godot::Variant& p_value);

	// The area's gravity at a world position.
	godot::Vector3 compute_gravity(const godot::Vector3& p_position) const;

	// Godot's rule for what an area reports: an object whose layer meets the area's mask, whatever
	// the object's mask, and another area only while that area is monitorable.
	bool sees(const KelvoShapedObjectImpl3D* p_object) const;
	// Each change reaches the overlaps at once: the pairs it starts or ends enter or leave.
	void set_monitorable(bool p_monitorable);
	// A new callable hears every pair already inside; the calls queued for the old one are dropped.
	void set_body_monitor_callback(const godot::Callable& p_callback);
	void set_area_monitor_callback(const godot::Callable& p_callback);

	// Count one touching shape pair in or out; true when the object entered (first pair) or left (last pair).
	bool add_overlap(KelvoShapedObjectImpl3D* p_object);
	bool remove_overlap(KelvoShapedObjectImpl3D* p_object);
	bool has_overlap(const KelvoShapedObjectImpl3D* p_object) const { return overlaps.has(p_object->rid); }
	// Some override mode is not Godot's disabled one.
	bool overrides_anything() const { return gravity_mode != 0 || linear_damp_mode != 0 || angular_damp_mode != 0; }

	struct Overlap
	{
		KelvoShapedObjectImpl3D* object = nullptr;
		int32_t count = 0;
	};

	godot::Callable body_monitor_callback;
	godot::Callable area_monitor_callback;
	// Keyed by RID, which is never given out twice, so an object made where a freed one lived starts
	// with no count. The space ends every entry when its object leaves or is freed.
	godot::HashMap<godot::RID, Overlap> overlaps;
	// A direction, or the gravity centre in the area's own space when gravity_is_point is set.
	godot::Vector3 gravity_vector = godot::Vector3(0, -1, 0);
	float gravity = 9.8f;
	// Point gravity has its full strength at this distance; 0 or less means no fall-off.
	float gravity_point_unit_distance = 0.0f;
	float linear_damp = 0.1f;
	float angular_damp = 0.1f;
	float priority = 0.0f;
	// Godot's area space override modes, stored as given.
	int32_t gravity_mode = 0;
	int32_t linear_damp_mode = 0;
	int32_t angular_damp_mode = 0;
	// Other areas report this one only while it is set.
	bool monitorable = false;
	bool gravity_is_point = false;
	// The space whose default area this is; its gravity is that world's gravity.
	KelvoSpace3D* default_area_of = nullptr;

protected:
	kvBodyId _create_body_id(kvWorldId p_world) override;
	bool _is_sensor_body() const override { return true; }
};

inline KelvoAreaImpl3D* KelvoShapedObjectImpl3D::as_area()
{
	return is_area() ? static_cast<KelvoAreaImpl3D*>(this) : nullptr;
}

inline const KelvoAreaImpl3D* KelvoShapedObjectImpl3D::as_area() const
{
	return is_area() ? static_cast<const KelvoAreaImpl3D*>(this) : nullptr;
}
