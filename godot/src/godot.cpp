/*
 * Connects the extension library to the engine: it keeps a table of engine function pointers,
 * fills it by name at load time, and installs the callbacks that the engine runs for its
 * initialization levels. An InitObject collects the callbacks and the minimum level in one static
 * record, and its init() hands that record to the static init(), which checks the engine version,
 * loads the table and fills in the engine's structure. The record's address travels as userdata,
 * so the level callbacks find it again later. Callbacks have to be registered before init() runs,
 * because a missing initialization callback makes it fail.
 */
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/godot.hpp>

#include <cstdio>

namespace godot {
namespace internal {

// Assigned before the first lookup in load_interface, so it is set even when that function goes on
// to report failure.
GDExtensionInterfaceGetProcAddress gdextension_interface_get_proc_address = nullptr;
// Null until init() has passed the version check and loaded the whole table.
GDExtensionClassLibraryPtr library = nullptr;
// Holds the same pointer as library; init() assigns the two together.
void *token = nullptr;
// Zeros until init() has the engine fill it in, before any other engine function is called.
GDExtensionGodotVersion godot_version = { 0, 0, 0, nullptr };

// Each pointer from here to the end of the table starts as null and has a matching load() line in
// load_interface. A new entry needs both, because a pointer without its load() line stays null and
// the completeness check does not notice.
GDExtensionInterfaceGetGodotVersion gdextension_interface_get_godot_version = nullptr;
// This pointer and the next two are tested for null by the Memory functions, which use the C
// library until they are loaded.
GDExtensionInterfaceMemAlloc gdextension_interface_mem_alloc = nullptr;
GDExtensionInterfaceMemRealloc gdextension_interface_mem_realloc = nullptr;
GDExtensionInterfaceMemFree gdextension_interface_mem_free = nullptr;
GDExtensionInterfacePrintError gdextension_interface_print_error = nullptr;
GDExtensionInterfacePrintErrorWithMessage gdextension_interface_print_error_with_message = nullptr;
GDExtensionInterfacePrintWarning gdextension_interface_print_warning = nullptr;
GDExtensionInterfacePrintWarningWithMessage gdextension_interface_print_warning_with_message = nullptr;
GDExtensionInterfaceVariantGetPtrUtilityFunction gdextension_interface_variant_get_ptr_utility_function = nullptr;
GDExtensionInterfaceGlobalGetSingleton gdextension_interface_global_get_singleton = nullptr;
GDExtensionInterfaceClassdbGetMethodBind gdextension_interface_classdb_get_method_bind = nullptr;
GDExtensionInterfaceObjectMethodBindPtrcall gdextension_interface_object_method_bind_ptrcall = nullptr;
GDExtensionInterfaceClassdbConstructObject gdextension_interface_classdb_construct_object = nullptr;
GDExtensionInterfaceObjectDestroy gdextension_interface_object_destroy = nullptr;
GDExtensionInterfaceObjectSetInstance gdextension_interface_object_set_instance = nullptr;
GDExtensionInterfaceObjectGetInstanceBinding gdextension_interface_object_get_instance_binding = nullptr;
GDExtensionInterfaceObjectSetInstanceBinding gdextension_interface_object_set_instance_binding = nullptr;
GDExtensionInterfaceObjectFreeInstanceBinding gdextension_interface_object_free_instance_binding = nullptr;
GDExtensionInterfaceObjectGetInstanceId gdextension_interface_object_get_instance_id = nullptr;
GDExtensionInterfaceObjectGetInstanceFromId gdextension_interface_object_get_instance_from_id = nullptr;
GDExtensionInterfaceObjectGetClassName gdextension_interface_object_get_class_name = nullptr;
GDExtensionInterfaceClassdbRegisterExtensionClass3 gdextension_interface_classdb_register_extension_class3 = nullptr;
GDExtensionInterfaceClassdbUnregisterExtensionClass gdextension_interface_classdb_unregister_extension_class = nullptr;
GDExtensionInterfaceCallableCustomCreate2 gdextension_interface_callable_custom_create2 = nullptr;
GDExtensionInterfaceCallableCustomGetUserData gdextension_interface_callable_custom_get_userdata = nullptr;

// Looks up the full list even after a miss, so the entries that do exist are still usable, and
// returns false if at least one came back null.
bool load_interface(GDExtensionInterfaceGetProcAddress p_get_proc_address) {
	gdextension_interface_get_proc_address = p_get_proc_address;
	bool complete = true;
	// The generic reference lets one lambda serve pointers of different function types. The cast
	// target is deduced from the variable, so nothing but its declared type ties it to the
	// signature behind the name.
	auto load = [&](auto &r_function, const char *p_name) {
		r_function = reinterpret_cast<std::remove_reference_t<decltype(r_function)>>(p_get_proc_address(p_name));
		if (r_function == nullptr) {
			complete = false;
		}
	};
	load(gdextension_interface_get_godot_version, "get_godot_version");
	load(gdextension_interface_mem_alloc, "mem_alloc");
	load(gdextension_interface_mem_realloc, "mem_realloc");
	load(gdextension_interface_mem_free, "mem_free");
	load(gdextension_interface_print_error, "print_error");
	load(gdextension_interface_print_error_with_message, "print_error_with_message");
	load(gdextension_interface_print_warning, "print_warning");
	load(gdextension_interface_print_warning_with_message, "print_warning_with_message");
	load(gdextension_interface_variant_get_ptr_utility_function, "variant_get_ptr_utility_function");
	load(gdextension_interface_global_get_singleton, "global_get_singleton");
	load(gdextension_interface_classdb_get_method_bind, "classdb_get_method_bind");
	load(gdextension_interface_object_method_bind_ptrcall, "object_method_bind_ptrcall");
	load(gdextension_interface_classdb_construct_object, "classdb_construct_object");
	load(gdextension_interface_object_destroy, "object_destroy");
	load(gdextension_interface_object_set_instance, "object_set_instance");
	load(gdextension_interface_object_get_instance_binding, "object_get_instance_binding");
	load(gdextension_interface_object_set_instance_binding, "object_set_instance_binding");
	load(gdextension_interface_object_free_instance_binding, "object_free_instance_binding");
	load(gdextension_interface_object_get_instance_id, "object_get_instance_id");
	load(gdextension_interface_object_get_instance_from_id, "object_get_instance_from_id");
	load(gdextension_interface_object_get_class_name, "object_get_class_name");
	// The engine offers numbered revisions under separate names, so the 3 in this string and the 3
	// in the pointer's type have to change together.
	load(gdextension_interface_classdb_register_extension_class3, "classdb_register_extension_class3");
	load(gdextension_interface_classdb_unregister_extension_class, "classdb_unregister_extension_class");
	load(gdextension_interface_callable_custom_create2, "callable_custom_create2");
	load(gdextension_interface_callable_custom_get_userdata, "callable_custom_get_userdata");
	return complete;
}

} // namespace internal

namespace {
// Static because its address outlives the InitObject: the engine hands it back to the level
// callbacks long after init() has returned.
GDExtensionBinding::InitData init_data_storage;
}

// Writes r_initialization last, so every failing path leaves it untouched. The version is checked
// before the table is loaded, since an older engine may lack some of the functions and would
// otherwise fail with a less helpful message.
GDExtensionBool GDExtensionBinding::init(GDExtensionInterfaceGetProcAddress p_get_proc_address, GDExtensionClassLibraryPtr p_library, InitData *p_init_data, GDExtensionInitialization *r_initialization) {
	if (p_get_proc_address == nullptr || r_initialization == nullptr) {
		return false;
	}
	// Looked up directly because the table is not loaded yet.
	GDExtensionInterfaceGetGodotVersion get_godot_version = reinterpret_cast<GDExtensionInterfaceGetGodotVersion>(p_get_proc_address("get_godot_version"));
	if (get_godot_version == nullptr) {
		std::fprintf(stderr, "ERROR: Unable to load GDExtension interface function get_godot_version().\n");
		return false;
	}
	get_godot_version(&internal::godot_version);
	// The minor number counts only when major is 4, so 4.3 and 5.0 pass while 4.2 and 3.6 do not.
	const bool new_enough = internal::godot_version.major > 4 || (internal::godot_version.major == 4 && internal::godot_version.minor >= 3);
	// Fetched apart from the table so that a version or loading failure can still be reported
	// through the engine. It may be null, hence the tests before its use.
	GDExtensionInterfacePrintError print_error = reinterpret_cast<GDExtensionInterfacePrintError>(p_get_proc_address("print_error"));
	if (!new_enough) {
		char text[160];
		std::snprintf(text, sizeof(text), "Cannot load a GDExtension built for Godot 4.3 or later in Godot %u.%u.%u.",
				internal::godot_version.major, internal::godot_version.minor, internal::godot_version.patch);
		if (print_error) {
			print_error(text, __FUNCTION__, __FILE__, __LINE__, false);
		} else {
			std::fprintf(stderr, "ERROR: %s\n", text);
		}
		return false;
	}
	if (!internal::load_interface(p_get_proc_address)) {
		if (print_error) {
			print_error("Unable to load every GDExtension interface function.", __FUNCTION__, __FILE__, __LINE__, false);
		}
		return false;
	}
	internal::library = p_library;
	internal::token = p_library;
	// The table is complete from here on, so the error can go through it without a null test. The
	// terminate callback is optional and is not checked.
	if (p_init_data == nullptr || p_init_data->init_callback == nullptr) {
		internal::gdextension_interface_print_error("Initialization callback must be defined.", __FUNCTION__, __FILE__, __LINE__, false);
		return false;
	}
	r_initialization->minimum_initialization_level = p_init_data->minimum_initialization_level;
	r_initialization->userdata = p_init_data;
	r_initialization->initialize = initialize_level;
	r_initialization->deinitialize = deinitialize_level;
	return true;
}

// Sets current_level first so that code run from the callback sees the level being entered.
// ClassDB::initialize comes after the callback has done its work for that level.
void GDExtensionBinding::initialize_level(void *p_userdata, GDExtensionInitializationLevel p_level) {
	InitData *init_data = static_cast<InitData *>(p_userdata);
	ClassDB::current_level = p_level;
	if (init_data && init_data->init_callback) {
		init_data->init_callback(static_cast<ModuleInitializationLevel>(p_level));
	}
	ClassDB::initialize(p_level);
}

// The terminate callback runs before ClassDB::deinitialize, so the user's cleanup comes ahead of
// the class database's own for the same level.
void GDExtensionBinding::deinitialize_level(void *p_userdata, GDExtensionInitializationLevel p_level) {
	InitData *init_data = static_cast<InitData *>(p_userdata);
	ClassDB::current_level = p_level;
	if (init_data && init_data->terminate_callback) {
		init_data->terminate_callback(static_cast<ModuleInitializationLevel>(p_level));
	}
	ClassDB::deinitialize(p_level);
}

// Resets the shared record, which drops whatever an earlier InitObject had registered.
GDExtensionBinding::InitObject::InitObject(GDExtensionInterfaceGetProcAddress p_get_proc_address, GDExtensionClassLibraryPtr p_library, GDExtensionInitialization *r_initialization) :
		get_proc_address(p_get_proc_address), library(p_library), initialization(r_initialization) {
	init_data = &init_data_storage;
	*init_data = InitData();
}

// The setters can be const because they change the record behind init_data, not the InitObject.
void GDExtensionBinding::InitObject::register_initializer(Callback p_init) const { init_data->init_callback = p_init; }
void GDExtensionBinding::InitObject::register_terminator(Callback p_terminate) const { init_data->terminate_callback = p_terminate; }
void GDExtensionBinding::InitObject::set_minimum_library_initialization_level(ModuleInitializationLevel p_level) const {
	init_data->minimum_initialization_level = static_cast<GDExtensionInitializationLevel>(p_level);
}

GDExtensionBool GDExtensionBinding::InitObject::init() const {
	return GDExtensionBinding::init(get_proc_address, library, init_data, initialization);
}

} // namespace godot
