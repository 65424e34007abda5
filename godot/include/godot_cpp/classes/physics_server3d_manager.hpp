#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/string.hpp>

namespace godot {

// Godot's registry of physics servers: a project selects one by its registered name.
class PhysicsServer3DManager : public Object {
	GDEXTENSION_CLASS(PhysicsServer3DManager, Object)

public:
	static PhysicsServer3DManager *get_singleton();

	void register_server(const String &p_name, const Callable &p_create_callback);
	void set_default_server(const String &p_name, int32_t p_priority);
};

} // namespace godot
