#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// A record Godot hands the server to fill, with the values Godot's own record starts with.
struct PhysicsServer3DExtensionShapeResult {
	RID rid;
	ObjectID collider_id;
	Object *collider = nullptr;
	int shape = 0;
};

} // namespace godot
