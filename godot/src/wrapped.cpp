/*
 * Ties each C++ wrapper to the Godot object it stands for, in both directions. A wrapper built
 * from a class name constructs its Godot object and registers itself as that object's binding; one
 * built from an existing object only stores the pointer. The binding callbacks create and free
 * plain Object wrappers, and _destroy_wrapped tears down the pair.
 */
#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/core/memory.hpp>

namespace godot {

// Both pointers must be set on the constructing thread beforehand; the class-name constructor uses
// each once and clears it, so the next wrapper can't inherit them.
thread_local const StringName *Wrapped::_constructing_extension_class_name = nullptr;
thread_local const GDExtensionInstanceBindingCallbacks *Wrapped::_constructing_class_binding_callbacks = nullptr;

Wrapped::Wrapped(const StringName &p_godot_class) {
	_owner = internal::gdextension_interface_classdb_construct_object(&p_godot_class);
	if (_constructing_extension_class_name) {
		internal::gdextension_interface_object_set_instance(_owner, _constructing_extension_class_name, this);
		_constructing_extension_class_name = nullptr;
	}
	// Without callbacks set for the class, the binding falls back to those of plain Object.
	const GDExtensionInstanceBindingCallbacks *callbacks = _constructing_class_binding_callbacks ? _constructing_class_binding_callbacks : Object::_gde_binding_callbacks();
	_constructing_class_binding_callbacks = nullptr;
	internal::gdextension_interface_object_set_instance_binding(_owner, internal::token, this, callbacks);
}

Wrapped::Wrapped(GodotObject *p_godot_object) { _owner = p_godot_object; }

void _destroy_wrapped(Wrapped *p_object) {
	if (p_object->_is_extension_class()) {
		// Godot calls the class's free callback, which runs the destructor and frees the memory.
		internal::gdextension_interface_object_destroy(p_object->_owner);
	} else {
		// Copied first: freeing the binding can delete p_object, after which its _owner can't be
		// read.
		GodotObject *owner = p_object->_owner;
		internal::gdextension_interface_object_free_instance_binding(owner, internal::token);
		internal::gdextension_interface_object_destroy(owner);
	}
}

void *Object::_gde_binding_create_callback(void *p_token, void *p_instance) {
	(void)p_token;
	return new (Memory::alloc_static(sizeof(Object))) Object((GodotObject *)p_instance);
}

void Object::_gde_binding_free_callback(void *p_token, void *p_instance, void *p_binding) {
	(void)p_token;
	(void)p_instance;
	// Placement new built this object in alloc_static memory, so destruction and release are
	// separate steps, in this order.
	reinterpret_cast<Object *>(p_binding)->~Object();
	Memory::free_static(p_binding);
}

GDExtensionBool Object::_gde_binding_reference_callback(void *p_token, void *p_instance, GDExtensionBool p_ref) {
	(void)p_token;
	(void)p_instance;
	(void)p_ref;
	return true;
}

const GDExtensionInstanceBindingCallbacks *Object::_gde_binding_callbacks() {
	// Static, so the returned pointer outlives the call.
	static const GDExtensionInstanceBindingCallbacks callbacks = { _gde_binding_create_callback, _gde_binding_free_callback, _gde_binding_reference_callback };
	return &callbacks;
}

uint64_t Object::get_instance_id() const { return internal::gdextension_interface_object_get_instance_id(_owner); }

String Object::get_class() const {
	StringName name;
	if (internal::gdextension_interface_object_get_class_name(_owner, internal::library, &name)) {
		return name;
	}
	return String();
}

Object *ObjectDB::get_instance(uint64_t p_object_id) {
	GodotObject *owner = internal::gdextension_interface_object_get_instance_from_id(p_object_id);
	return internal::get_object_instance_binding<Object>(owner);
}

} // namespace godot
