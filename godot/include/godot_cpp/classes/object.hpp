/*
 * Gives the extension side its root object class, the checked casts between wrappers and the
 * lookup of objects by id. An engine pointer becomes a wrapper through
 * get_object_instance_binding, which hands the engine the callbacks of the requested class; from
 * there cast_to narrows it by its C++ type.
 */
#pragma once

#include <godot_cpp/classes/global_constants.hpp>
#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/string.hpp>

#include <type_traits>

namespace godot {

class Object : public Wrapped {
	friend class ClassDB;
	friend class Wrapped;

protected:
	Object(const char *p_godot_class) : Wrapped(StringName(p_godot_class)) {}
	Object(const StringName &p_godot_class) : Wrapped(p_godot_class) {}
	Object(GodotObject *p_godot_object) : Wrapped(p_godot_object) {}
	static void _bind_methods() {}

public:
	static void _set_constructing_class() { Wrapped::_set_constructing(nullptr, nullptr); }
	typedef Object self_type;
	typedef Wrapped parent_type;
	Object() : Object("Object") {}

	static const StringName &get_class_static() {
		// Built on the first call rather than at library load, because a StringName needs engine
		// functions that arrive only with the entry call.
		static const StringName string_name = StringName("Object");
		return string_name;
	}
	static const StringName &get_parent_class_static() { return Wrapped::get_class_static(); }
	static void *_gde_binding_create_callback(void *p_token, void *p_instance);
	static void _gde_binding_free_callback(void *p_token, void *p_instance, void *p_binding);
	static GDExtensionBool _gde_binding_reference_callback(void *p_token, void *p_instance, GDExtensionBool p_ref);
	static const GDExtensionInstanceBindingCallbacks *_gde_binding_callbacks();

	// The virtuals an extension class may bind; Object itself has none worth binding here.
	template <typename T>
	static void register_virtuals() {}

	uint64_t get_instance_id() const;
	String get_class() const;

	template <typename T>
	static T *cast_to(Object *p_object) {
		// Tests the wrapper's C++ type, so a wrapper made as a base class gives null even if the
		// engine object is of a more derived class.
		return p_object ? dynamic_cast<T *>(p_object) : nullptr;
	}
	template <typename T>
	static const T *cast_to(const Object *p_object) {
		return p_object ? dynamic_cast<const T *>(p_object) : nullptr;
	}
};

class ObjectDB {
public:
	static Object *get_instance(uint64_t p_object_id);
	template <typename T>
	static T *get_instance(uint64_t p_object_id) {
		// Calls the plain overload, since T cannot be deduced from an id, and so returns null for
		// a wrong type too.
		return Object::cast_to<T>(get_instance(p_object_id));
	}
};

namespace internal {
// The extension-side wrapper of a Godot object, made with T's binding callbacks when it has none.
template <typename T>
T *get_object_instance_binding(GodotObject *p_engine_object) {
	if (p_engine_object == nullptr) {
		return nullptr;
	}
	// The cast from void pointer checks nothing: T has to fit the binding already stored under
	// this token.
	return reinterpret_cast<T *>(gdextension_interface_object_get_instance_binding(p_engine_object, token, T::_gde_binding_callbacks()));
}
} // namespace internal

} // namespace godot
