/*
 * Wraps the engine's 3D space query object as a base adding no virtuals itself.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>

namespace godot {

class PhysicsDirectSpaceState3D : public Object {
	GDEXTENSION_CLASS(PhysicsDirectSpaceState3D, Object)

public:
	template <typename T>
	static void register_virtuals() {
		Object::register_virtuals<T>();
	}
};

} // namespace godot
