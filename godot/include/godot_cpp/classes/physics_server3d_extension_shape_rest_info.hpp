#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// A record Godot hands the server to fill, with the values Godot's own record starts with.
struct PhysicsServer3DExtensionShapeRestInfo {
	Vector3 point;
	Vector3 normal;
	RID rid;
	ObjectID collider_id;
	int shape = 0;
	Vector3 linear_velocity;
};

} // namespace godot
