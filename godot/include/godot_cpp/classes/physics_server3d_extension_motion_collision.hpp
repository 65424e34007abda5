#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// A record Godot hands the server to fill.
struct PhysicsServer3DExtensionMotionCollision {
	Vector3 position;
	Vector3 normal;
	Vector3 collider_velocity;
	Vector3 collider_angular_velocity;
	real_t depth;
	int local_shape;
	ObjectID collider_id;
	RID collider;
	int collider_shape;
};

} // namespace godot
