#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/vector3.hpp>
#include <godot_cpp/classes/physics_server3d_extension_motion_collision.hpp>

namespace godot {

// A record Godot hands the server to fill, with the values Godot's own record starts with.
struct PhysicsServer3DExtensionMotionResult {
	Vector3 travel;
	Vector3 remainder;
	real_t collision_depth = 0;
	real_t collision_safe_fraction = 0;
	real_t collision_unsafe_fraction = 0;
	PhysicsServer3DExtensionMotionCollision collisions[32];
	int collision_count = 0;
};

} // namespace godot
