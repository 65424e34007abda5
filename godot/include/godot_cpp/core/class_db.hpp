/*
 * Describes each extension class to Godot as a table of callbacks and binds its virtual methods by
 * name. The GDREGISTER macros choose the flags and lead to _register_class, which fills the table,
 * adds the class, and then lets the class bind its methods and virtuals. Godot later creates and
 * frees instances through the per-class templates, while the remaining callbacks are shared by all
 * classes.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/method_ptrcall.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <gdextension_interface.h>

#include <type_traits>

namespace godot {

// Registers the extension's classes with Godot and keeps each class's table of bound virtuals,
// through which Godot finds an override by its name.
class ClassDB {
public:
	static GDExtensionInitializationLevel current_level;

	static void bind_virtual_method(const StringName &p_class, const StringName &p_method, GDExtensionClassCallVirtual p_call);
	static GDExtensionClassCallVirtual get_virtual_func(void *p_userdata, GDExtensionConstStringNamePtr p_name);
	static void initialize(GDExtensionInitializationLevel p_level);
	static void deinitialize(GDExtensionInitializationLevel p_level);

	template <typename T, bool is_abstract>
	static void _register_class(bool p_virtual = false, bool p_exposed = true, bool p_runtime = false);
	template <typename T>
	static void register_class(bool p_virtual = false) { _register_class<T, false>(p_virtual, true, false); }
	template <typename T>
	static void register_abstract_class() { _register_class<T, true>(false, true, false); }
	template <typename T>
	static void register_runtime_class() { _register_class<T, false>(false, true, true); }

private:
	static void _add_class(const StringName &p_name, const StringName &p_parent, const GDExtensionClassCreationInfo3 &p_info);

	template <typename T>
	static GDExtensionObjectPtr _create_instance_func(void *p_class_userdata) {
		(void)p_class_userdata;
		// Tests the C++ type, not the is_abstract flag. With if constexpr the memnew branch is
		// discarded for a class with pure virtuals, which would otherwise fail to compile.
		if constexpr (std::is_abstract_v<T>) {
			return nullptr;
		} else {
			T *instance = memnew(T);
			// Godot receives its own object here, not the C++ instance wrapped around it.
			return instance->_owner;
		}
	}
	template <typename T>
	static void _free_instance_func(void *p_class_userdata, GDExtensionClassInstancePtr p_instance) {
		(void)p_class_userdata;
		if (p_instance == nullptr) {
			return;
		}
		T *instance = reinterpret_cast<T *>(p_instance);
		// The destructor is called explicitly because free_static releases raw memory without
		// running one; the order cannot be swapped.
		instance->~T();
		Memory::free_static(instance);
	}
	static GDExtensionClassInstancePtr _recreate_instance_func(void *p_class_userdata, GDExtensionObjectPtr p_object);
	static void _notification_bind(GDExtensionClassInstancePtr p_instance, int32_t p_what, GDExtensionBool p_reversed);
	static GDExtensionBool _set_bind(GDExtensionClassInstancePtr p_instance, GDExtensionConstStringNamePtr p_name, GDExtensionConstVariantPtr p_value);
	static GDExtensionBool _get_bind(GDExtensionClassInstancePtr p_instance, GDExtensionConstStringNamePtr p_name, GDExtensionVariantPtr r_ret);
	static const GDExtensionPropertyInfo *_get_property_list_bind(GDExtensionClassInstancePtr p_instance, uint32_t *r_count);
	static void _free_property_list_bind(GDExtensionClassInstancePtr p_instance, const GDExtensionPropertyInfo *p_list, uint32_t p_count);
	static GDExtensionBool _property_can_revert_bind(GDExtensionClassInstancePtr p_instance, GDExtensionConstStringNamePtr p_name);
	static GDExtensionBool _property_get_revert_bind(GDExtensionClassInstancePtr p_instance, GDExtensionConstStringNamePtr p_name, GDExtensionVariantPtr r_ret);
	static GDExtensionBool _validate_property_bind(GDExtensionClassInstancePtr p_instance, GDExtensionPropertyInfo *p_property);
	static void _to_string_bind(GDExtensionClassInstancePtr p_instance, GDExtensionBool *r_is_valid, GDExtensionStringPtr r_out);
};

template <typename T, bool is_abstract>
void ClassDB::_register_class(bool p_virtual, bool p_exposed, bool p_runtime) {
	static_assert(std::is_base_of_v<Object, T>, "a registered class derives from Object");
	// Zeroed first, so any callback not assigned below stays null instead of holding garbage.
	GDExtensionClassCreationInfo3 info = {};
	info.is_virtual = p_virtual;
	info.is_abstract = is_abstract;
	info.is_exposed = p_exposed;
	info.is_runtime = p_runtime;
	info.set_func = &_set_bind;
	info.get_func = &_get_bind;
	info.get_property_list_func = &_get_property_list_bind;
	info.free_property_list_func = &_free_property_list_bind;
	info.property_can_revert_func = &_property_can_revert_bind;
	info.property_get_revert_func = &_property_get_revert_bind;
	info.validate_property_func = &_validate_property_bind;
	info.notification_func = &_notification_bind;
	info.to_string_func = &_to_string_bind;
	info.create_instance_func = &_create_instance_func<T>;
	info.free_instance_func = &_free_instance_func<T>;
	info.recreate_instance_func = &_recreate_instance_func;
	info.get_virtual_func = &get_virtual_func;
	// Points at the class's static name, which stays valid after this function returns. Godot
	// hands it back as p_userdata, which tells the shared get_virtual_func which class is being
	// asked about.
	info.class_userdata = (void *)&T::get_class_static();
	// Adding the class comes first, so that the bindings that follow refer to a class already
	// registered.
	_add_class(T::get_class_static(), T::get_parent_class_static(), info);
	T::_bind_methods();
	// T is passed even when register_virtuals is inherited, so that a base class binds its
	// virtuals under the name of T and not under its own.
	T::template register_virtuals<T>();
}

} // namespace godot

#define GDREGISTER_CLASS(m_class) ::godot::ClassDB::register_class<m_class>();
#define GDREGISTER_VIRTUAL_CLASS(m_class) ::godot::ClassDB::register_class<m_class>(true);
#define GDREGISTER_ABSTRACT_CLASS(m_class) ::godot::ClassDB::register_abstract_class<m_class>();
#define GDREGISTER_RUNTIME_CLASS(m_class) ::godot::ClassDB::register_runtime_class<m_class>();

// Binds m_method of m_base under its own name for class m_class.
#define BIND_VIRTUAL_METHOD_OF(m_class, m_base, m_method) \
	::godot::ClassDB::bind_virtual_method(m_class::get_class_static(), #m_method, &::godot::internal::VirtualThunk<m_class, &m_base::m_method>::call)
// For a method named through m_class itself: BIND_VIRTUAL_METHOD(A, _b) binds &A::_b for class A
// under the name "_b".
#define BIND_VIRTUAL_METHOD(m_class, m_method) BIND_VIRTUAL_METHOD_OF(m_class, m_class, m_method)
