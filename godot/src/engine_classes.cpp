/*
 * Implements the C++ wrappers of several Godot classes and the global utility functions by
 * forwarding to Godot through its C interface. A class method looks up its method bind once, keeps
 * it in a local static and calls it on the object's _owner. The utility functions have no object:
 * they pass a return slot and an array of argument pointers straight to a function pointer.
 * Argument and return types have to match Godot's side, as nothing converts them on the way.
 */
#include <godot_cpp/classes/physics_direct_space_state3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d_manager.hpp>
#include <godot_cpp/classes/physics_server3d_rendering_server_handler.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/core/method_ptrcall.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

namespace godot {

namespace {

// The two names are locals because Godot reads them through pointers during the lookup. The hash
// goes along so that Godot can match the signature as well as the name.
GDExtensionMethodBindPtr method_bind(const char *p_class, const char *p_method, GDExtensionInt p_hash) {
	const StringName class_name(p_class);
	const StringName method_name(p_method);
	return internal::gdextension_interface_classdb_get_method_bind(&class_name, &method_name, p_hash);
}

// Godot returns its own object; the instance binding gives the C++ wrapper of type T that belongs
// to it. T must be the class that p_name names.
template <typename T>
T *singleton(const char *p_name) {
	const StringName name(p_name);
	GodotObject *owner = internal::gdextension_interface_global_get_singleton(&name);
	return internal::get_object_instance_binding<T>(owner);
}

GDExtensionPtrUtilityFunction utility(const char *p_name) {
	const StringName name(p_name);
	return internal::gdextension_interface_variant_get_ptr_utility_function(&name, 0);
}

} // namespace

// Godot method binds are stable for the life of the process, so each is looked up once; the
// singletons are asked for on every call, as they belong to the Godot that loaded the library.
#define KELVO_BIND(m_class, m_method, m_hash)                                      \
	static GDExtensionMethodBindPtr _gde_method_bind = nullptr;                    \
	if (_gde_method_bind == nullptr) {                                             \
		_gde_method_bind = method_bind(m_class, m_method, m_hash);                 \
	}

ProjectSettings *ProjectSettings::get_singleton() { return singleton<ProjectSettings>("ProjectSettings"); }

bool ProjectSettings::has_setting(const String &p_name) const {
	// The static lives in this method and is shared by all instances, which works because the
	// object is passed separately as _owner. A lookup that gave null is tried again on the next
	// call.
	KELVO_BIND("ProjectSettings", "has_setting", 0);
	return internal::call_method_bind<bool>(_gde_method_bind, _owner, p_name);
}
// Godot removes a setting when it is given a null value.
void ProjectSettings::set_setting(const String &p_name, const Variant &p_value) {
	KELVO_BIND("ProjectSettings", "set_setting", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_name, p_value);
}
// The default comes back only if the setting does not exist; a stored value wins even when it is
// empty or false.
Variant ProjectSettings::get_setting(const String &p_name, const Variant &p_default_value) const {
	KELVO_BIND("ProjectSettings", "get_setting", 0);
	return internal::call_method_bind<Variant>(_gde_method_bind, _owner, p_name, p_default_value);
}
// Takes a StringName where its neighbours take a String, because the bound method declares it so
// and the argument is passed without conversion.
Variant ProjectSettings::get_setting_with_override(const StringName &p_name) const {
	KELVO_BIND("ProjectSettings", "get_setting_with_override", 0);
	return internal::call_method_bind<Variant>(_gde_method_bind, _owner, p_name);
}
void ProjectSettings::clear(const String &p_name) {
	KELVO_BIND("ProjectSettings", "clear", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_name);
}
// Sets the value to which the setting reverts, not its current one. Godot expects the setting to
// exist, so call set_setting first.
void ProjectSettings::set_initial_value(const String &p_name, const Variant &p_value) {
	KELVO_BIND("ProjectSettings", "set_initial_value", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_name, p_value);
}
void ProjectSettings::set_restart_if_changed(const String &p_name, bool p_restart) {
	KELVO_BIND("ProjectSettings", "set_restart_if_changed", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_name, p_restart);
}
void ProjectSettings::set_as_basic(const String &p_name, bool p_basic) {
	KELVO_BIND("ProjectSettings", "set_as_basic", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_name, p_basic);
}
void ProjectSettings::set_as_internal(const String &p_name, bool p_internal) {
	KELVO_BIND("ProjectSettings", "set_as_internal", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_name, p_internal);
}
// Godot reads the keys "name" and "type" from the dictionary and needs both; "hint" and
// "hint_string" are optional.
void ProjectSettings::add_property_info(const Dictionary &p_hint) {
	KELVO_BIND("ProjectSettings", "add_property_info", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_hint);
}

PhysicsServer3DManager *PhysicsServer3DManager::get_singleton() { return singleton<PhysicsServer3DManager>("PhysicsServer3DManager"); }

// The callback does not run here. Godot calls it when it creates the chosen server, so what it
// refers to must still be there then.
void PhysicsServer3DManager::register_server(const String &p_name, const Callable &p_create_callback) {
	KELVO_BIND("PhysicsServer3DManager", "register_server", 2137474292);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_name, p_create_callback);
}
// The server must already be registered under this name. It becomes the default only if its
// priority is higher than that of the current default.
void PhysicsServer3DManager::set_default_server(const String &p_name, int32_t p_priority) {
	KELVO_BIND("PhysicsServer3DManager", "set_default_server", 2956805083);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_name, p_priority);
}

bool PhysicsServer3DExtension::body_test_motion_is_excluding_body(const RID &p_body) const {
	KELVO_BIND("PhysicsServer3DExtension", "body_test_motion_is_excluding_body", 0);
	return internal::call_method_bind<bool>(_gde_method_bind, _owner, p_body);
}
// Takes an object's 64-bit id and not a pointer, whereas the body query above takes an RID.
bool PhysicsServer3DExtension::body_test_motion_is_excluding_object(uint64_t p_object) const {
	KELVO_BIND("PhysicsServer3DExtension", "body_test_motion_is_excluding_object", 0);
	return internal::call_method_bind<bool>(_gde_method_bind, _owner, p_object);
}
bool PhysicsDirectSpaceState3DExtension::is_body_excluded_from_query(const RID &p_body) const {
	KELVO_BIND("PhysicsDirectSpaceState3DExtension", "is_body_excluded_from_query", 0);
	return internal::call_method_bind<bool>(_gde_method_bind, _owner, p_body);
}

// Sets one vertex per call, so a mesh update calls this and set_normal for each index.
void PhysicsServer3DRenderingServerHandler::set_vertex(int32_t p_vertex_id, const Vector3 &p_vertex) {
	KELVO_BIND("PhysicsServer3DRenderingServerHandler", "set_vertex", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_vertex_id, p_vertex);
}
void PhysicsServer3DRenderingServerHandler::set_normal(int32_t p_vertex_id, const Vector3 &p_normal) {
	KELVO_BIND("PhysicsServer3DRenderingServerHandler", "set_normal", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_vertex_id, p_normal);
}
void PhysicsServer3DRenderingServerHandler::set_aabb(const AABB &p_aabb) {
	KELVO_BIND("PhysicsServer3DRenderingServerHandler", "set_aabb", 0);
	internal::call_method_bind<void>(_gde_method_bind, _owner, p_aabb);
}

#undef KELVO_BIND

int64_t UtilityFunctions::rid_allocate_id() {
	// The name is fixed, so the lookup runs on the first call only and later calls reuse the
	// pointer.
	static GDExtensionPtrUtilityFunction function = utility("rid_allocate_id");
	int64_t ret = 0;
	// Godot writes the result through the first pointer; with no arguments the array may be null.
	function(&ret, nullptr, 0);
	return ret;
}

RID UtilityFunctions::rid_from_int64(int64_t p_base) {
	static GDExtensionPtrUtilityFunction function = utility("rid_from_int64");
	RID ret;
	// Arguments go as pointers to the raw values, so p_base must have exactly the 64-bit type that
	// Godot reads.
	GDExtensionConstTypePtr args[1] = { &p_base };
	function(&ret, args, 1);
	return ret;
}

bool UtilityFunctions::is_instance_id_valid(int64_t p_id) {
	static GDExtensionPtrUtilityFunction function = utility("is_instance_id_valid");
	// Godot writes a bool as a single byte, so the slot is one byte wide and is then tested
	// against zero.
	uint8_t ret = 0;
	GDExtensionConstTypePtr args[1] = { &p_id };
	function(&ret, args, 1);
	return ret != 0;
}

Object *UtilityFunctions::instance_from_id(int64_t p_instance_id) {
	// Goes through ObjectDB and not the utility function, since the caller wants the C++ wrapper.
	// The cast keeps the bits, so an id that is negative as a signed number still matches.
	return ObjectDB::get_instance((uint64_t)p_instance_id);
}

void UtilityFunctions::_print(const char *p_function, const Variant **p_args, int p_count) {
	// Not a static, because the name differs between calls: a pointer kept from a first "print"
	// would also serve a later "push_error".
	GDExtensionPtrUtilityFunction function = utility(p_function);
	if (function) {
		// These functions return nothing, hence the null slot. They are variadic, so each argument
		// pointer must lead to a whole Variant and not to a raw value.
		function(nullptr, reinterpret_cast<const GDExtensionConstTypePtr *>(p_args), p_count);
	}
}

} // namespace godot
