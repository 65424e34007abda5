/*
 * Ties each C++ object to a Godot object and supplies, through two macros, the boilerplate that
 * both kinds of class need. GDEXTENSION_CLASS is for wrappers of engine classes: its constructors
 * hand a class name or an existing Godot object up to Wrapped, and its binding callbacks create
 * and free a wrapper on request. GDCLASS is for the extension's own classes, whose binding
 * callbacks create nothing. The name of an extension class does not travel through the
 * constructors; it goes through two thread-local pointers set by _set_constructing_class, so that
 * call has to come before the construction it describes.
 */
#pragma once

#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <gdextension_interface.h>

namespace godot {

// Being void, this is an opaque handle that C++ code cannot dereference. Overloads need care: a
// string literal is const and so cannot convert to GodotObject *, but a non-const char * passed to
// Wrapped would pick the pointer constructor over the StringName one, because a standard
// conversion beats a user-defined one.
typedef void GodotObject;

// The friend line below needs no more than this declaration, which spares this header from
// including class_db.hpp.
class ClassDB;

// The extension-side face of a Godot object: _owner is the Godot object it stands for.
class Wrapped {
	// Lets ClassDB reach the construction state and the protected constructors and destructor. The
	// macros repeat this line in each class because friendship is not inherited.
	friend class ClassDB;
	// The destructor is protected, so outside code cannot delete through a Wrapped pointer; this
	// function is granted that access.
	friend void _destroy_wrapped(Wrapped *p_object);

	// Name of the extension class under construction on this thread, or null for an engine class.
	// It is needed because a default-constructed engine base passes its own name upwards: an
	// extension class built on PhysicsServer3DManager reaches Wrapped as "PhysicsServer3DManager",
	// and its real name is found here. Being per thread, constructions on different threads do not
	// overwrite each other.
	static thread_local const StringName *_constructing_extension_class_name;
	// Belongs with the name above: the two are set together, and both are null for an engine
	// class, so neither should be changed alone.
	static thread_local const GDExtensionInstanceBindingCallbacks *_constructing_class_binding_callbacks;

protected:
	// Each macro wraps this in a static _set_constructing_class, callable before an instance
	// exists. GDCLASS passes its class name and callback table. GDEXTENSION_CLASS passes two
	// nulls, which matters after an extension class was made on the same thread: without that
	// reset, the next engine wrapper would be built while the previous extension class's name was
	// still in place.
	static void _set_constructing(const StringName *p_class_name, const GDExtensionInstanceBindingCallbacks *p_callbacks) {
		// Stores the pointers without copying what they point to. That holds because the macros
		// pass addresses of function-local statics, which outlive the construction; the address of
		// a temporary StringName would dangle.
		_constructing_extension_class_name = p_class_name;
		_constructing_class_binding_callbacks = p_callbacks;
	}

	// An extension class makes its Godot object of p_godot_class; a binding wraps an existing one.
	Wrapped(const StringName &p_godot_class);
	// Reached from the binding create callback of GDEXTENSION_CLASS, which allocates raw memory
	// with alloc_static and constructs the wrapper in place around the Godot object it was given.
	// The matching free callback runs the destructor and then free_static, so a wrapper made this
	// way must not be released with plain delete.
	Wrapped(GodotObject *p_godot_object);
	// Virtual, so that destroying an object through a base pointer runs the most derived
	// destructor. The empty body leaves _owner alone: ending the C++ side does not by itself
	// destroy the Godot object.
	virtual ~Wrapped() {}

public:
	// Null until a constructor sets it. ClassDB's creation function returns this pointer to Godot
	// instead of the C++ instance, so it has to be set by the time construction ends. It is a
	// plain pointer, and copying it transfers no ownership.
	GodotObject *_owner = nullptr;

	// The macros generate a function of the same name in each class, hiding this one, and take the
	// parent's name by calling it on m_inherits. A class declared with Wrapped as its parent
	// therefore gets its parent name from here.
	static const StringName &get_class_static() {
		// Built on the first call and not at library load, then kept. Callers may hold on to its
		// address, as _set_constructing does with the names of extension classes.
		static const StringName string_name = StringName("Wrapped");
		return string_name;
	}
	// GDCLASS overrides this to return true. GDEXTENSION_CLASS does not, so a plain engine wrapper
	// keeps this answer.
	virtual bool _is_extension_class() const { return false; }
	// Ignores the notification, as does the override that GDCLASS generates. The default for
	// p_reversed is repeated there because default arguments follow the static type of the call,
	// not the override that runs.
	virtual void _notificationv(int32_t p_what, bool p_reversed = false) {
		(void)p_what;
		(void)p_reversed;
	}
	// Not virtual: a derived class that declares the same name hides it, and a call through a
	// Wrapped pointer still ends up here and does nothing.
	void _postinitialize() {}
};

} // namespace godot

// Engine classes: wrappers of Godot's own classes.
#define GDEXTENSION_CLASS(m_class, m_inherits)                                                                          \
	friend class ::godot::ClassDB;                                                                                      \
	friend class ::godot::Wrapped;                                                                                      \
                                                                                                                        \
protected:                                                                                                              \
	m_class(const char *p_godot_class) : m_inherits(p_godot_class) {}                                                   \
	m_class(const ::godot::StringName &p_godot_class) : m_inherits(p_godot_class) {}                                    \
	m_class(::godot::GodotObject *p_godot_object) : m_inherits(p_godot_object) {}                                       \
	static void _bind_methods() {}                                                                                      \
                                                                                                                        \
public:                                                                                                                 \
	static void _set_constructing_class() { ::godot::Wrapped::_set_constructing(nullptr, nullptr); }                   \
	typedef m_class self_type;                                                                                          \
	typedef m_inherits parent_type;                                                                                     \
	m_class() : m_class(#m_class) {}                                                                                    \
	static const ::godot::StringName &get_class_static() {                                                              \
		static const ::godot::StringName string_name = ::godot::StringName(#m_class);                                   \
		return string_name;                                                                                             \
	}                                                                                                                   \
	static const ::godot::StringName &get_parent_class_static() { return m_inherits::get_class_static(); }              \
	static void *_gde_binding_create_callback(void *p_token, void *p_instance) {                                        \
		(void)p_token;                                                                                                  \
		return new (::godot::Memory::alloc_static(sizeof(m_class))) m_class((::godot::GodotObject *)p_instance);        \
	}                                                                                                                   \
	static void _gde_binding_free_callback(void *p_token, void *p_instance, void *p_binding) {                          \
		(void)p_token;                                                                                                  \
		(void)p_instance;                                                                                               \
		reinterpret_cast<m_class *>(p_binding)->~m_class();                                                             \
		::godot::Memory::free_static(p_binding);                                                                        \
	}                                                                                                                   \
	static GDExtensionBool _gde_binding_reference_callback(void *p_token, void *p_instance, GDExtensionBool p_ref) {    \
		(void)p_token;                                                                                                  \
		(void)p_instance;                                                                                               \
		(void)p_ref;                                                                                                    \
		return true;                                                                                                    \
	}                                                                                                                   \
	static const GDExtensionInstanceBindingCallbacks *_gde_binding_callbacks() {                                        \
		static const GDExtensionInstanceBindingCallbacks callbacks = {                                                  \
			_gde_binding_create_callback, _gde_binding_free_callback, _gde_binding_reference_callback                   \
		};                                                                                                              \
		return &callbacks;                                                                                              \
	}                                                                                                                   \
                                                                                                                        \
private:

// Extension classes: their instance is its own binding.
#define GDCLASS(m_class, m_inherits)                                                                                    \
private:                                                                                                                \
	friend class ::godot::ClassDB;                                                                                      \
	friend class ::godot::Wrapped;                                                                                      \
                                                                                                                        \
public:                                                                                                                 \
	static void _set_constructing_class() {                                                                             \
		::godot::Wrapped::_set_constructing(&m_class::get_class_static(), m_class::_gde_binding_callbacks());           \
	}                                                                                                                   \
                                                                                                                        \
public:                                                                                                                 \
	typedef m_class self_type;                                                                                          \
	typedef m_inherits parent_type;                                                                                     \
	static const ::godot::StringName &get_class_static() {                                                              \
		static const ::godot::StringName string_name = ::godot::StringName(#m_class);                                   \
		return string_name;                                                                                             \
	}                                                                                                                   \
	static const ::godot::StringName &get_parent_class_static() { return m_inherits::get_class_static(); }              \
	bool _is_extension_class() const override { return true; }                                                          \
	void _notificationv(int32_t p_what, bool p_reversed = false) override {                                             \
		(void)p_what;                                                                                                   \
		(void)p_reversed;                                                                                               \
	}                                                                                                                   \
	static void *_gde_binding_create_callback(void *p_token, void *p_instance) {                                        \
		(void)p_token;                                                                                                  \
		(void)p_instance;                                                                                               \
		return nullptr;                                                                                                 \
	}                                                                                                                   \
	static void _gde_binding_free_callback(void *p_token, void *p_instance, void *p_binding) {                          \
		(void)p_token;                                                                                                  \
		(void)p_instance;                                                                                               \
		(void)p_binding;                                                                                                \
	}                                                                                                                   \
	static GDExtensionBool _gde_binding_reference_callback(void *p_token, void *p_instance, GDExtensionBool p_ref) {    \
		(void)p_token;                                                                                                  \
		(void)p_instance;                                                                                               \
		(void)p_ref;                                                                                                    \
		return true;                                                                                                    \
	}                                                                                                                   \
	static const GDExtensionInstanceBindingCallbacks *_gde_binding_callbacks() {                                        \
		static const GDExtensionInstanceBindingCallbacks callbacks = {                                                  \
			_gde_binding_create_callback, _gde_binding_free_callback, _gde_binding_reference_callback                   \
		};                                                                                                              \
		return &callbacks;                                                                                              \
	}                                                                                                                   \
                                                                                                                        \
private:
