#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// A record Godot hands the server to fill, with the values Godot's own record starts with.
struct PhysicsServer3DExtensionMotionCollision {
	Vector3 position;
	Vector3 normal;
	Vector3 collider_velocity;
	Vector3 collider_angular_velocity;
	real_t depth = 0;
	int local_shape = 0;
	ObjectID collider_id;
	RID collider;
	int collider_shape = 0;
};

} // namespace godot
