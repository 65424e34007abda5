/*
 * Stands in for the engine side of the GDExtension interface. The constructor publishes itself as
 * the one current host and points its own bindings at get_proc_address; load hands the same
 * function to the extension library. Calls from either side land in the free functions here, which
 * reach the live host's state through HostAccess. Objects, settings, registered servers and
 * excluded bodies live in Host::Impl, while captured messages sit behind a mutex. A run goes load,
 * levels upwards, create_server, _init, frames, finish_server, then shutdown, which drops whatever
 * may point into the library before closing it.
 */
#include <kelvo_host/host.hpp>

#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/variant/array.hpp>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kelvo_host {

using godot::Array;
using godot::Callable;
using godot::Dictionary;
using godot::RID;
using godot::String;
using godot::StringName;
using godot::Variant;

namespace {

// Set by the constructor and cleared by the destructor. Most interface functions reach their state
// through it without a check, so they need a living host; capture, get_proc_address and
// object_or_report also cope with none.
Host *current_host = nullptr;
// Library and token of the host's own use of the bindings; the extension's are distinct.
char host_token = 0;
// Only the address matters. The extension receives it as its library pointer, while the host's
// bindings use host_token, which lets object_get_instance_binding tell the two users apart.
char extension_library_token = 0;

// Godot's allocator. Live blocks stay listed in a set that is never released, so a block an
// extension never frees stays reachable (the leak checker reports only what nobody can reach).
std::mutex &allocation_mutex() {
	static std::mutex *mutex = new std::mutex;
	return *mutex;
}
// Reached only with allocation_mutex held, since allocation may come from several threads. The
// size of this set is what live_allocations reports and what shutdown compares to decide whether
// the library can be closed.
std::unordered_set<void *> &allocations() {
	static std::unordered_set<void *> *set = new std::unordered_set<void *>;
	return *set;
}

// A request for zero bytes is raised to one, so it too yields a distinct block that can be listed
// and freed.
void *mem_alloc(size_t p_bytes) {
	void *p = std::malloc(p_bytes ? p_bytes : 1);
	std::lock_guard<std::mutex> lock(allocation_mutex());
	allocations().insert(p);
	return p;
}

void mem_free(void *p_ptr) {
	if (p_ptr == nullptr) {
		return;
	}
	{
		// The block leaves the set before it is freed. In the other order another thread could be
		// given the same address and list it, and this erase would then remove the new block's
		// entry.
		std::lock_guard<std::mutex> lock(allocation_mutex());
		allocations().erase(p_ptr);
	}
	std::free(p_ptr);
}

void *mem_realloc(void *p_ptr, size_t p_bytes) {
	// The lock is held across realloc itself, because the old address is released inside that call
	// and could be handed to another thread at once. A null pointer acts as a plain allocation.
	std::lock_guard<std::mutex> lock(allocation_mutex());
	if (p_ptr) {
		allocations().erase(p_ptr);
	}
	void *p = std::realloc(p_ptr, p_bytes ? p_bytes : 1);
	allocations().insert(p);
	return p;
}

} // namespace

// A Godot object: the owner pointer the extension holds is the address of one of these.
struct HostObject {
	uint64_t id = 0;
	std::string godot_class;
	std::string extension_class;
	// The extension's own object behind this one, set by object_set_instance. Null for a plain
	// Godot object, and null again once destruction has begun.
	void *instance = nullptr;
	struct Binding {
		void *token;
		void *binding;
		const GDExtensionInstanceBindingCallbacks *callbacks;
	};
	// Wrapper objects made for this object, told apart by token, so the host and the extension can
	// each have their own.
	std::vector<Binding> bindings;
};

// An entry can exist without a value: setting an initial value, a restart flag or property info
// creates it, and has_setting stays false until a value is stored.
struct Setting {
	Variant value;
	bool has_value = false;
	Variant initial;
	bool restart_if_changed = false;
	Dictionary property_info;
	bool has_property_info = false;
};

struct Host::Impl {
	// Owns each object, keyed by its own address, so a pointer from outside can be looked up
	// without being dereferenced.
	std::unordered_map<HostObject *, std::unique_ptr<HostObject>> objects;
	std::unordered_map<uint64_t, HostObject *> objects_by_id;
	// Ids start above the 32-bit range, at 4294967297. An id cut to 32 bits would become 1, which
	// names no object here.
	uint64_t next_object_id = (uint64_t(1) << 32) + 1;
	HostObject *project_settings = nullptr;
	HostObject *server_manager = nullptr;
	std::map<std::string, Setting> settings;
	// A vector and not a map, so server_names returns the names in the order of registration.
	std::vector<std::pair<std::string, Callable>> servers;
	std::set<int64_t> motion_excluded_bodies;
	std::set<uint64_t> motion_excluded_objects;
	std::set<int64_t> query_excluded_bodies;

	// Compares the address only, so a null, stale or foreign pointer gives null instead of a bad
	// read. An address that was reused by a newer object finds that newer object.
	HostObject *find(GDExtensionConstObjectPtr p_object) const {
		auto it = objects.find((HostObject *)p_object);
		return it == objects.end() ? nullptr : it->second.get();
	}
	HostObject *make(const std::string &p_class) {
		std::unique_ptr<HostObject> object(new HostObject);
		object->id = next_object_id++;
		object->godot_class = p_class;
		// The raw pointer is taken before the unique_ptr is moved into the map, as it serves as
		// key, as value in the id index and as the result.
		HostObject *raw = object.get();
		objects_by_id[raw->id] = raw;
		objects[raw] = std::move(object);
		return raw;
	}
	void forget(HostObject *p_object) {
		// The id entry goes first, because erasing from objects deletes the object and
		// p_object->id could not be read afterwards.
		objects_by_id.erase(p_object->id);
		objects.erase(p_object);
	}
};

// A friend of Host, which lets the free functions below reach its private members. Each accessor
// dereferences current_host, so callers need a living host.
struct HostAccess {
	static Host &host() { return *current_host; }
	static Host::Impl &state() { return *current_host->state; }
	static std::vector<ClassRecord> &classes() { return current_host->class_records; }
	static std::vector<std::string> &unregistered() { return current_host->unregistered; }
	static std::string &default_server() { return current_host->default_server_name; }
	static const Options &options() { return current_host->options; }
	static void report(const std::string &p_text) { current_host->report(p_text); }
};

namespace {

// Reads the pointer as a StringName of the host's bindings; a null pointer becomes an empty
// string.
std::string name_of(GDExtensionConstStringNamePtr p_name) {
	return p_name ? reinterpret_cast<const StringName *>(p_name)->str().std_str() : std::string();
}

// Turns an object pointer from outside into its record. A pointer that is not live is reported
// under the calling function's name and gives null, so callers return early; with no host it gives
// null without a report.
HostObject *object_or_report(GDExtensionConstObjectPtr p_object, const char *p_function) {
	HostObject *object = current_host ? HostAccess::state().find(p_object) : nullptr;
	if (object == nullptr && current_host) {
		HostAccess::report(std::string(p_function) + ": not a live object");
	}
	return object;
}

// ---- interface functions ----

void get_godot_version(GDExtensionGodotVersion *r_version) {
	// Static because the caller keeps a pointer to the text after this returns. A later call
	// writes into the same buffer.
	static char text[64];
	const Options &o = HostAccess::options();
	std::snprintf(text, sizeof(text), "Godot Engine v%u.%u.%u.stable.kelvo_host", o.godot_major, o.godot_minor, o.godot_patch);
	r_version->major = o.godot_major;
	r_version->minor = o.godot_minor;
	r_version->patch = o.godot_patch;
	r_version->string = text;
}

// Common end of the four print functions and the two push utilities. Null strings become empty
// ones, and all text is copied, so the caller's buffers may go away after the call. Without a host
// the line goes to stderr and is not kept.
void capture(bool p_warning, const char *p_description, const char *p_message, const char *p_function, const char *p_file, int32_t p_line, GDExtensionBool p_notify) {
	Message m;
	m.warning = p_warning;
	m.description = p_description ? p_description : "";
	m.message = p_message ? p_message : "";
	m.function = p_function ? p_function : "";
	m.file = p_file ? p_file : "";
	m.line = p_line;
	m.editor_notify = p_notify;
	if (current_host) {
		current_host->_capture(m);
	} else {
		std::fprintf(stderr, "%s: %s %s\n", p_warning ? "WARNING" : "ERROR", m.description.c_str(), m.message.c_str());
	}
}

void print_error(const char *p_description, const char *p_function, const char *p_file, int32_t p_line, GDExtensionBool p_notify) {
	capture(false, p_description, nullptr, p_function, p_file, p_line, p_notify);
}
void print_error_with_message(const char *p_description, const char *p_message, const char *p_function, const char *p_file, int32_t p_line, GDExtensionBool p_notify) {
	capture(false, p_description, p_message, p_function, p_file, p_line, p_notify);
}
void print_warning(const char *p_description, const char *p_function, const char *p_file, int32_t p_line, GDExtensionBool p_notify) {
	capture(true, p_description, nullptr, p_function, p_file, p_line, p_notify);
}
void print_warning_with_message(const char *p_description, const char *p_message, const char *p_function, const char *p_file, int32_t p_line, GDExtensionBool p_notify) {
	capture(true, p_description, p_message, p_function, p_file, p_line, p_notify);
}

// Utility functions.
void utility_rid_allocate_id(GDExtensionTypePtr r_return, const GDExtensionConstTypePtr *, int) {
	*reinterpret_cast<int64_t *>(r_return) = current_host->_allocate_rid();
}
// Writes the id over the RID's native storage, since a RID is just its 64-bit id; the result reads
// back through get_id.
void utility_rid_from_int64(GDExtensionTypePtr r_return, const GDExtensionConstTypePtr *p_args, int) {
	int64_t id = *reinterpret_cast<const int64_t *>(p_args[0]);
	std::memcpy(reinterpret_cast<RID *>(r_return)->_native_ptr(), &id, sizeof(id));
}
void utility_is_instance_id_valid(GDExtensionTypePtr r_return, const GDExtensionConstTypePtr *p_args, int) {
	uint64_t id = (uint64_t) * reinterpret_cast<const int64_t *>(p_args[0]);
	*reinterpret_cast<uint8_t *>(r_return) = HostAccess::state().objects_by_id.count(id) ? 1 : 0;
}
// Variants are joined without a separator, so the arguments "a" and 1 come out as "a1".
std::string joined(const GDExtensionConstTypePtr *p_args, int p_count) {
	std::string text;
	for (int i = 0; i < p_count; i++) {
		text += reinterpret_cast<const Variant *>(p_args[i])->stringify().std_str();
	}
	return text;
}
void utility_print(GDExtensionTypePtr, const GDExtensionConstTypePtr *p_args, int p_count) {
	current_host->_print_line(joined(p_args, p_count));
}
void utility_push_error(GDExtensionTypePtr, const GDExtensionConstTypePtr *p_args, int p_count) {
	std::string text = joined(p_args, p_count);
	capture(false, text.c_str(), nullptr, "push_error", "", 0, true);
}
void utility_push_warning(GDExtensionTypePtr, const GDExtensionConstTypePtr *p_args, int p_count) {
	std::string text = joined(p_args, p_count);
	capture(true, text.c_str(), nullptr, "push_warning", "", 0, true);
}

// The hash argument is ignored and the name alone decides. An unknown name is reported, so a need
// of the bindings that the host does not meet appears among the captured messages, and null is
// returned.
GDExtensionPtrUtilityFunction variant_get_ptr_utility_function(GDExtensionConstStringNamePtr p_function, GDExtensionInt) {
	const std::string name = name_of(p_function);
	if (name == "rid_allocate_id") return utility_rid_allocate_id;
	if (name == "rid_from_int64") return utility_rid_from_int64;
	if (name == "is_instance_id_valid") return utility_is_instance_id_valid;
	if (name == "print" || name == "print_verbose" || name == "printerr" || name == "print_rich") return utility_print;
	if (name == "push_error") return utility_push_error;
	if (name == "push_warning") return utility_push_warning;
	HostAccess::report("no utility function " + name);
	return nullptr;
}

// The pointers come from Impl and are replaced by shutdown, so one kept across a shutdown no
// longer names a live object.
GDExtensionObjectPtr global_get_singleton(GDExtensionConstStringNamePtr p_name) {
	const std::string name = name_of(p_name);
	if (name == "ProjectSettings") return HostAccess::state().project_settings;
	if (name == "PhysicsServer3DManager") return HostAccess::state().server_manager;
	HostAccess::report("no singleton " + name);
	return nullptr;
}

// Method binds of the Godot classes the extension calls, in their pointer-call form.
template <typename T>
const T &arg(const GDExtensionConstTypePtr *p_args, int p_index) {
	return *reinterpret_cast<const T *>(p_args[p_index]);
}
bool arg_bool(const GDExtensionConstTypePtr *p_args, int p_index) { return arg<uint8_t>(p_args, p_index) != 0; }
std::string arg_string(const GDExtensionConstTypePtr *p_args, int p_index) { return arg<String>(p_args, p_index).std_str(); }

// Creates the entry when the name is new, which suits the setters. The readers use find instead,
// so that asking for a setting does not add it.
Setting &setting(const std::string &p_name) { return HostAccess::state().settings[p_name]; }

// One callable engine method. The address of a table entry is itself the method bind handed to the
// extension, so the table has static lifetime and call finds its function without another lookup.
struct MethodBind {
	const char *class_name;
	const char *method;
	void (*call)(HostObject *p_object, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_ret);
};

// Each lambda captures nothing and so converts to a plain function pointer. Arguments arrive in
// pointer-call form, with booleans as one byte, and results are assigned to storage that must
// already hold a constructed value.
const MethodBind method_binds[] = {
	{ "ProjectSettings", "has_setting", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr r) {
		 auto it = HostAccess::state().settings.find(arg_string(a, 0));
		 *reinterpret_cast<uint8_t *>(r) = (it != HostAccess::state().settings.end() && it->second.has_value) ? 1 : 0;
	 } },
	{ "ProjectSettings", "set_setting", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr) {
		 Setting &s = setting(arg_string(a, 0));
		 // A deep copy, so an array or dictionary the caller goes on changing does not change the
		 // stored setting. Reading through get_setting copies again for the same reason.
		 s.value = arg<Variant>(a, 1).duplicate(true);
		 s.has_value = true;
	 } },
	{ "ProjectSettings", "get_setting", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr r) {
		 auto it = HostAccess::state().settings.find(arg_string(a, 0));
		 // An entry without a value counts as missing here, so the caller gets its own default,
		 // the second argument, even if an initial value was set.
		 const bool found = it != HostAccess::state().settings.end() && it->second.has_value;
		 *reinterpret_cast<Variant *>(r) = found ? it->second.value.duplicate(true) : arg<Variant>(a, 1);
	 } },
	{ "ProjectSettings", "get_setting_with_override", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr r) {
		 auto it = HostAccess::state().settings.find(arg<StringName>(a, 0).str().std_str());
		 const bool found = it != HostAccess::state().settings.end() && it->second.has_value;
		 *reinterpret_cast<Variant *>(r) = found ? it->second.value.duplicate(true) : Variant();
	 } },
	{ "ProjectSettings", "clear", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr) {
		 HostAccess::state().settings.erase(arg_string(a, 0));
	 } },
	{ "ProjectSettings", "set_initial_value", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr) {
		 // Leaves value and has_value alone, so registering an initial value does not by itself
		 // make the setting present.
		 setting(arg_string(a, 0)).initial = arg<Variant>(a, 1).duplicate(true);
	 } },
	{ "ProjectSettings", "set_restart_if_changed", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr) {
		 setting(arg_string(a, 0)).restart_if_changed = arg_bool(a, 1);
	 } },
	{ "ProjectSettings", "set_as_basic", [](HostObject *, const GDExtensionConstTypePtr *, GDExtensionTypePtr) {} },
	{ "ProjectSettings", "set_as_internal", [](HostObject *, const GDExtensionConstTypePtr *, GDExtensionTypePtr) {} },
	{ "ProjectSettings", "add_property_info", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr) {
		 const Dictionary &info = arg<Dictionary>(a, 0);
		 if (!info.has("name")) {
			 capture(false, "Condition \"!p_info.has(\"name\")\" is true.", nullptr, "add_property_info", "core/config/project_settings.cpp", 0, false);
			 return;
		 }
		 Setting &s = setting(String(info["name"]).std_str());
		 s.property_info = info.duplicate(true);
		 s.has_property_info = true;
	 } },
	{ "PhysicsServer3DManager", "register_server", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr) {
		 const std::string name = arg_string(a, 0);
		 // The first registration of a name wins: a second one is captured as an error, and the
		 // stored factory stays as it was.
		 for (auto &entry : HostAccess::state().servers) {
			 if (entry.first == name) {
				 capture(false, ("Condition \"find_server_id(p_name) != -1\" is true."), nullptr, "register_server", "servers/physics_server_3d.cpp", 0, false);
				 return;
			 }
		 }
		 HostAccess::state().servers.emplace_back(name, arg<Callable>(a, 1));
	 } },
	{ "PhysicsServer3DManager", "set_default_server", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr) {
		 HostAccess::default_server() = arg_string(a, 0);
	 } },
	{ "PhysicsServer3DExtension", "body_test_motion_is_excluding_body", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr r) {
		 *reinterpret_cast<uint8_t *>(r) = HostAccess::state().motion_excluded_bodies.count(arg<RID>(a, 0).get_id()) ? 1 : 0;
	 } },
	{ "PhysicsServer3DExtension", "body_test_motion_is_excluding_object", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr r) {
		 *reinterpret_cast<uint8_t *>(r) = HostAccess::state().motion_excluded_objects.count(arg<uint64_t>(a, 0)) ? 1 : 0;
	 } },
	{ "PhysicsDirectSpaceState3DExtension", "is_body_excluded_from_query", [](HostObject *, const GDExtensionConstTypePtr *a, GDExtensionTypePtr r) {
		 *reinterpret_cast<uint8_t *>(r) = HostAccess::state().query_excluded_bodies.count(arg<RID>(a, 0).get_id()) ? 1 : 0;
	 } },
	{ "PhysicsServer3DRenderingServerHandler", "set_vertex", [](HostObject *, const GDExtensionConstTypePtr *, GDExtensionTypePtr) {} },
	{ "PhysicsServer3DRenderingServerHandler", "set_normal", [](HostObject *, const GDExtensionConstTypePtr *, GDExtensionTypePtr) {} },
	{ "PhysicsServer3DRenderingServerHandler", "set_aabb", [](HostObject *, const GDExtensionConstTypePtr *, GDExtensionTypePtr) {} },
};

// Searched in order by class and method name; the hash is ignored. A method that is missing from
// the table is reported by its full name, which shows what has to be added there.
GDExtensionMethodBindPtr classdb_get_method_bind(GDExtensionConstStringNamePtr p_class, GDExtensionConstStringNamePtr p_method, GDExtensionInt) {
	const std::string class_name = name_of(p_class);
	const std::string method = name_of(p_method);
	for (const MethodBind &bind : method_binds) {
		if (class_name == bind.class_name && method == bind.method) {
			return &bind;
		}
	}
	HostAccess::report("no method bind " + class_name + "::" + method);
	return nullptr;
}

// With a dead object or a null bind the method is not run and r_ret is left untouched, so the
// caller sees whatever it put there before the call.
void object_method_bind_ptrcall(GDExtensionMethodBindPtr p_method_bind, GDExtensionObjectPtr p_object, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_ret) {
	HostObject *object = object_or_report(p_object, "object_method_bind_ptrcall");
	if (object == nullptr || p_method_bind == nullptr) {
		return;
	}
	reinterpret_cast<const MethodBind *>(p_method_bind)->call(object, p_args, r_ret);
}

// Makes a record for whatever class name it is given, without checking that the class exists. The
// extension instance is attached later, through object_set_instance.
GDExtensionObjectPtr classdb_construct_object(GDExtensionConstStringNamePtr p_class) {
	return HostAccess::state().make(name_of(p_class));
}

const ClassRecord *class_record(const std::string &p_name) {
	for (const ClassRecord &record : HostAccess::classes()) {
		if (record.name == p_name) {
			return &record;
		}
	}
	return nullptr;
}

// Runs the free callback of each wrapper except the extension instance itself, which its class's
// free function is responsible for. The list is swapped out first, so a callback that comes back
// to this object finds no bindings and cannot disturb the loop.
void free_bindings(HostObject *p_object) {
	std::vector<HostObject::Binding> bindings;
	bindings.swap(p_object->bindings);
	for (const HostObject::Binding &b : bindings) {
		if (b.binding != p_object->instance && b.callbacks && b.callbacks->free_callback) {
			b.callbacks->free_callback(b.token, p_object, b.binding);
		}
	}
}

void object_destroy(GDExtensionObjectPtr p_object) {
	HostObject *object = object_or_report(p_object, "object_destroy");
	if (object == nullptr) {
		return;
	}
	// Godot frees the extension instance first (its class's free callback), then the bindings.
	if (object->instance) {
		const ClassRecord *record = class_record(object->extension_class);
		void *instance = object->instance;
		// Cleared before the free function runs, so calls made from inside it no longer find an
		// instance on this object.
		object->instance = nullptr;
		if (record && record->info.free_instance_func) {
			record->info.free_instance_func(record->info.class_userdata, instance);
		}
		// A binding that is the instance has just been freed with it. Setting it to null makes it
		// equal to object->instance, now null as well, so the comparison in free_bindings skips it
		// and its callback is not run on freed memory.
		for (HostObject::Binding &b : object->bindings) {
			if (b.binding == instance) {
				b.binding = nullptr;
			}
		}
	}
	free_bindings(object);
	HostAccess::state().forget(object);
}

// Ties the extension's object to the Godot object. The class name stored here is what find_virtual
// and object_destroy later use to find the class record and its callbacks.
void object_set_instance(GDExtensionObjectPtr p_object, GDExtensionConstStringNamePtr p_class, GDExtensionClassInstancePtr p_instance) {
	HostObject *object = object_or_report(p_object, "object_set_instance");
	if (object) {
		object->extension_class = name_of(p_class);
		object->instance = p_instance;
	}
}

void *object_get_instance_binding(GDExtensionObjectPtr p_object, void *p_token, const GDExtensionInstanceBindingCallbacks *p_callbacks) {
	HostObject *object = object_or_report(p_object, "object_get_instance_binding");
	if (object == nullptr) {
		return nullptr;
	}
	// An existing wrapper is returned first, so repeated requests with one token give the same
	// pointer. An entry holding null does not count and falls through to creation.
	for (const HostObject::Binding &b : object->bindings) {
		if (b.token == p_token && b.binding) {
			return b.binding;
		}
	}
	// The host sees an extension object as the extension's instance itself.
	if (p_token == &host_token && object->instance) {
		return object->instance;
	}
	// A null callbacks pointer makes this a pure lookup: the caller gets null when no wrapper
	// exists and nothing is created.
	if (p_callbacks == nullptr || p_callbacks->create_callback == nullptr) {
		return nullptr;
	}
	void *binding = p_callbacks->create_callback(p_token, object);
	if (binding) {
		object->bindings.push_back({ p_token, binding, p_callbacks });
	}
	return binding;
}

// An entry with the same token is overwritten in place, callbacks included, so a token keeps a
// single entry here. No free callback runs for the pointer that was there.
void object_set_instance_binding(GDExtensionObjectPtr p_object, void *p_token, void *p_binding, const GDExtensionInstanceBindingCallbacks *p_callbacks) {
	HostObject *object = object_or_report(p_object, "object_set_instance_binding");
	if (object == nullptr) {
		return;
	}
	for (HostObject::Binding &b : object->bindings) {
		if (b.token == p_token) {
			b.binding = p_binding;
			b.callbacks = p_callbacks;
			return;
		}
	}
	object->bindings.push_back({ p_token, p_binding, p_callbacks });
}

void object_free_instance_binding(GDExtensionObjectPtr p_object, void *p_token) {
	HostObject *object = object_or_report(p_object, "object_free_instance_binding");
	if (object == nullptr) {
		return;
	}
	for (size_t i = 0; i < object->bindings.size(); i++) {
		if (object->bindings[i].token == p_token) {
			// Copied out and erased before the callback runs, so the callback does not find the
			// entry any more and the reference into the vector is not used after the erase.
			HostObject::Binding b = object->bindings[i];
			object->bindings.erase(object->bindings.begin() + (long)i);
			if (b.binding != object->instance && b.callbacks && b.callbacks->free_callback) {
				b.callbacks->free_callback(b.token, object, b.binding);
			}
			return;
		}
	}
}

GDObjectInstanceID object_get_instance_id(GDExtensionConstObjectPtr p_object) {
	HostObject *object = object_or_report(p_object, "object_get_instance_id");
	return object ? object->id : 0;
}

// An id that names nothing gives null without a report, since asking about an object that is gone
// is a normal question.
GDExtensionObjectPtr object_get_instance_from_id(GDObjectInstanceID p_id) {
	auto &by_id = HostAccess::state().objects_by_id;
	auto it = by_id.find(p_id);
	return it == by_id.end() ? nullptr : it->second;
}

GDExtensionBool object_get_class_name(GDExtensionConstObjectPtr p_object, GDExtensionClassLibraryPtr, void *r_class_name) {
	HostObject *object = object_or_report(p_object, "object_get_class_name");
	if (object == nullptr) {
		return false;
	}
	*reinterpret_cast<StringName *>(r_class_name) = StringName(String(object->extension_class.empty() ? object->godot_class : object->extension_class));
	return true;
}

void classdb_register_extension_class3(GDExtensionClassLibraryPtr, GDExtensionConstStringNamePtr p_class, GDExtensionConstStringNamePtr p_parent, const GDExtensionClassCreationInfo3 *p_info) {
	ClassRecord record;
	record.name = name_of(p_class);
	record.parent = name_of(p_parent);
	record.info = *p_info;
	// A second class of the same name is captured as an error and dropped; the first record and
	// its callbacks stay in use.
	if (class_record(record.name)) {
		capture(false, ("Class '" + record.name + "' is already registered.").c_str(), nullptr, "classdb_register_extension_class3", "core/extension/gdextension.cpp", 0, false);
		return;
	}
	HostAccess::classes().push_back(record);
}

void classdb_unregister_extension_class(GDExtensionClassLibraryPtr, GDExtensionConstStringNamePtr p_class) {
	const std::string name = name_of(p_class);
	auto &records = HostAccess::classes();
	for (size_t i = 0; i < records.size(); i++) {
		if (records[i].name == name) {
			records.erase(records.begin() + (long)i);
			HostAccess::unregistered().push_back(name);
			return;
		}
	}
}

// Callables the extension makes carry its functions. The host forwards to them through a record of
// its own, so that shutting down can release them before the library goes; a copy kept after that
// is an invalid callable that frees nothing of the library's.
struct ForeignCallable {
	GDExtensionCallableCustomInfo2 original;
	bool released = false;
};

// Lists each forwarding record until its Callable frees it, so shutdown can reach callables that
// are still held somewhere.
std::unordered_set<ForeignCallable *> &foreign_callables() {
	static std::unordered_set<ForeignCallable *> *set = new std::unordered_set<ForeignCallable *>;
	return *set;
}

// Gives the extension's userdata back while its code is still loaded. The records stay alive,
// since Callables still point at them; foreign_free deletes each one later and, seeing released,
// does not free the userdata twice.
void release_foreign_callables() {
	for (ForeignCallable *c : foreign_callables()) {
		if (!c->released && c->original.free_func) {
			c->original.free_func(c->original.callable_userdata);
		}
		c->released = true;
	}
}

void foreign_call(void *p_userdata, const GDExtensionConstVariantPtr *p_args, GDExtensionInt p_count, GDExtensionVariantPtr r_return, GDExtensionCallError *r_error) {
	ForeignCallable *c = static_cast<ForeignCallable *>(p_userdata);
	if (c->released || c->original.call_func == nullptr) {
		// A callable whose extension side is gone answers like one whose object has been deleted.
		// r_return is not written in that case.
		r_error->error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
		return;
	}
	c->original.call_func(c->original.callable_userdata, p_args, p_count, r_return, r_error);
}
GDExtensionBool foreign_is_valid(void *p_userdata) {
	ForeignCallable *c = static_cast<ForeignCallable *>(p_userdata);
	if (c->released) {
		return false;
	}
	// The validity function is optional in the table; without one, a callable that has not been
	// released counts as valid.
	return c->original.is_valid_func ? c->original.is_valid_func(c->original.callable_userdata) : true;
}
void foreign_free(void *p_userdata) {
	ForeignCallable *c = static_cast<ForeignCallable *>(p_userdata);
	if (!c->released && c->original.free_func) {
		c->original.free_func(c->original.callable_userdata);
	}
	foreign_callables().erase(c);
	delete c;
}
uint32_t foreign_hash(void *p_userdata) {
	ForeignCallable *c = static_cast<ForeignCallable *>(p_userdata);
	// Falls back to the record's address when the extension gives no hash function or its side has
	// been released.
	return (!c->released && c->original.hash_func) ? c->original.hash_func(c->original.callable_userdata) : (uint32_t)(uintptr_t)c;
}
GDExtensionBool foreign_equal(void *p_a, void *p_b) {
	ForeignCallable *a = static_cast<ForeignCallable *>(p_a);
	ForeignCallable *b = static_cast<ForeignCallable *>(p_b);
	if (a == b) {
		return true;
	}
	// equal_func reads both userdata pointers as its own type. Matching call functions are taken
	// as proof that both come from the same kind of callable; otherwise the two are unequal
	// without asking.
	if (a->released || b->released || a->original.call_func != b->original.call_func || a->original.equal_func == nullptr) {
		return false;
	}
	return a->original.equal_func(a->original.callable_userdata, b->original.callable_userdata);
}
GDExtensionBool foreign_less_than(void *p_a, void *p_b) {
	ForeignCallable *a = static_cast<ForeignCallable *>(p_a);
	ForeignCallable *b = static_cast<ForeignCallable *>(p_b);
	if (!a->released && !b->released && a->original.call_func == b->original.call_func && a->original.less_than_func) {
		return a->original.less_than_func(a->original.callable_userdata, b->original.callable_userdata);
	}
	// Address order is the fallback for mixed kinds, for released callables and for tables without
	// a comparison.
	return a < b;
}
GDExtensionInt foreign_argument_count(void *p_userdata, GDExtensionBool *r_is_valid) {
	ForeignCallable *c = static_cast<ForeignCallable *>(p_userdata);
	if (c->released || c->original.get_argument_count_func == nullptr) {
		*r_is_valid = false;
		return 0;
	}
	return c->original.get_argument_count_func(c->original.callable_userdata, r_is_valid);
}

// The new Callable carries the forwarding functions, with the record as its userdata; other
// fields, such as the token, are passed on as given. The string function is cleared because there
// is no forwarder for it, and the extension's own one would be handed the wrong userdata.
void callable_custom_create2(GDExtensionUninitializedTypePtr r_callable, GDExtensionCallableCustomInfo2 *p_info) {
	ForeignCallable *c = new ForeignCallable{ *p_info, false };
	foreign_callables().insert(c);
	GDExtensionCallableCustomInfo2 info = *p_info;
	info.callable_userdata = c;
	info.call_func = &foreign_call;
	info.is_valid_func = &foreign_is_valid;
	info.free_func = &foreign_free;
	info.hash_func = &foreign_hash;
	info.equal_func = &foreign_equal;
	info.less_than_func = &foreign_less_than;
	info.to_string_func = nullptr;
	info.get_argument_count_func = &foreign_argument_count;
	// The target is uninitialized storage, so the Callable is constructed in place; an assignment
	// would first treat the raw bytes as a live Callable.
	new (r_callable) Callable(Callable::_from_custom(info));
}

void *callable_custom_get_userdata(GDExtensionConstTypePtr p_callable, void *p_token) {
	const Callable *callable = reinterpret_cast<const Callable *>(p_callable);
	// The Callable holds a forwarding record, not the extension's userdata, so the record is found
	// first and then unwrapped. The original pointer is given only for the matching token and only
	// before release.
	for (ForeignCallable *c : foreign_callables()) {
		if (callable->_custom_userdata(c->original.token) == c) {
			return (c->original.token == p_token && !c->released) ? c->original.callable_userdata : nullptr;
		}
	}
	// No record matched, so this is not a forwarded callable, and the pointer it holds is the
	// answer as it stands.
	return callable->_custom_userdata(p_token);
}

// Builds name and address from one identifier, so the name an extension asks for is the function's
// name here. Renaming one of these functions therefore changes the interface the host serves.
#define KELVO_PROC(m_name) { #m_name, reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&m_name) }

const struct {
	const char *name;
	GDExtensionInterfaceFunctionPtr function;
} interface_functions[] = {
	KELVO_PROC(get_godot_version),
	KELVO_PROC(mem_alloc),
	KELVO_PROC(mem_realloc),
	KELVO_PROC(mem_free),
	KELVO_PROC(print_error),
	KELVO_PROC(print_error_with_message),
	KELVO_PROC(print_warning),
	KELVO_PROC(print_warning_with_message),
	KELVO_PROC(variant_get_ptr_utility_function),
	KELVO_PROC(global_get_singleton),
	KELVO_PROC(classdb_get_method_bind),
	KELVO_PROC(object_method_bind_ptrcall),
	KELVO_PROC(classdb_construct_object),
	KELVO_PROC(object_destroy),
	KELVO_PROC(object_set_instance),
	KELVO_PROC(object_get_instance_binding),
	KELVO_PROC(object_set_instance_binding),
	KELVO_PROC(object_free_instance_binding),
	KELVO_PROC(object_get_instance_id),
	KELVO_PROC(object_get_instance_from_id),
	KELVO_PROC(object_get_class_name),
	KELVO_PROC(classdb_register_extension_class3),
	KELVO_PROC(classdb_unregister_extension_class),
	KELVO_PROC(callable_custom_create2),
	KELVO_PROC(callable_custom_get_userdata),
};

#undef KELVO_PROC

GDExtensionInterfaceFunctionPtr get_proc_address(const char *p_name) {
	if (current_host && p_name) {
		// Noted before the search, so names the host does not serve are listed as well. Comparing
		// the requested list with the served one shows what is missing.
		current_host->_note_request(p_name);
	}
	for (const auto &entry : interface_functions) {
		if (std::strcmp(entry.name, p_name) == 0) {
			return entry.function;
		}
	}
	return nullptr;
}

// Custom callables made by the host for tests.
struct HostCallable {
	Host::CallableFunction function;
	int argument_count;
};

// The error is set to OK before the function runs, and the result is assigned to r_return, which
// must already hold a constructed Variant.
void host_callable_call(void *p_userdata, const GDExtensionConstVariantPtr *p_args, GDExtensionInt p_count, GDExtensionVariantPtr r_return, GDExtensionCallError *r_error) {
	HostCallable *c = static_cast<HostCallable *>(p_userdata);
	r_error->error = GDEXTENSION_CALL_OK;
	*reinterpret_cast<Variant *>(r_return) = c->function(reinterpret_cast<const Variant **>(const_cast<GDExtensionConstVariantPtr *>(p_args)), (int)p_count);
}
void host_callable_free(void *p_userdata) { delete static_cast<HostCallable *>(p_userdata); }
// A negative count means the number is unknown: the default of -1 gives not valid and 0, while 2
// gives valid and 2.
GDExtensionInt host_callable_argument_count(void *p_userdata, GDExtensionBool *r_is_valid) {
	HostCallable *c = static_cast<HostCallable *>(p_userdata);
	*r_is_valid = c->argument_count >= 0;
	return c->argument_count < 0 ? 0 : c->argument_count;
}

// The default physics settings of a Godot 4.3 project.
void add_godot_defaults(std::map<std::string, Setting> &r_settings) {
	// Value and initial value start out equal, and has_value makes the setting visible to
	// has_setting from the beginning.
	auto put = [&](const char *p_name, const Variant &p_value) {
		Setting &s = r_settings[p_name];
		s.value = p_value;
		s.initial = p_value;
		s.has_value = true;
	};
	put("physics/3d/default_angular_damp", 0.1);
	put("physics/3d/default_gravity", 9.8);
	put("physics/3d/default_gravity_vector", godot::Vector3(0, -1, 0));
	put("physics/3d/default_linear_damp", 0.1);
	put("physics/3d/physics_engine", "DEFAULT");
	put("physics/3d/run_on_separate_thread", false);
	put("physics/3d/sleep_threshold_angular", 0.139626);
	put("physics/3d/sleep_threshold_linear", 0.1);
	put("physics/3d/solver/contact_max_allowed_penetration", 0.01);
	put("physics/3d/solver/contact_max_separation", 0.05);
	put("physics/3d/solver/contact_recycle_radius", 0.01);
	put("physics/3d/solver/default_contact_bias", 0.8);
	put("physics/3d/solver/solver_iterations", 16);
	put("physics/3d/time_before_sleep", 0.5);
	put("physics/common/enable_object_picking", true);
	put("physics/common/max_physics_steps_per_frame", 8);
	put("physics/common/physics_interpolation", false);
	put("physics/common/physics_jitter_fix", 0.5);
	put("physics/common/physics_ticks_per_second", 60);
}

} // namespace

// ---- Host ----

Host::Host(Options p_options) : options(std::move(p_options)), state(new Impl) {
	const char *echo = std::getenv("KELVO_HOST_ECHO");
	// The variable can switch echo on but not off: unset, empty or starting with 0, it leaves the
	// option as the caller gave it.
	if (echo && echo[0] && echo[0] != '0') {
		options.echo = true;
	}
	if (current_host != nullptr) {
		std::fprintf(stderr, "kelvo_host: only one host may live at a time\n");
		std::abort();
	}
	// Published before the bindings load, because loading them calls get_proc_address, which notes
	// each request on the current host.
	current_host = this;
	// The host's own use of the bindings goes straight to these functions.
	godot::internal::load_interface(&get_proc_address);
	godot::internal::library = &host_token;
	godot::internal::token = &host_token;
	// These two are objects of the table like any other, so the extension can ask for their ids
	// and bindings; they just have no extension instance.
	state->project_settings = state->make("ProjectSettings");
	state->server_manager = state->make("PhysicsServer3DManager");
	add_godot_defaults(state->settings);
}

// current_host is cleared only after shutdown, since the extension's clean-up calls come back into
// interface functions that need the host.
Host::~Host() {
	shutdown();
	current_host = nullptr;
}

Host *Host::current() { return current_host; }

// For the host's own complaints. They join the captured messages as errors with the prefix
// "kelvo_host: ", so a check for no messages also notices a misuse of the host.
void Host::report(const std::string &p_text) {
	Message m;
	m.description = "kelvo_host: " + p_text;
	m.function = "kelvo_host";
	_capture(m);
}

void Host::_capture(const Message &p_message) {
	// Held while echoing too, which keeps the output in the same order as the captured list.
	std::lock_guard<std::mutex> lock(message_mutex);
	if (options.echo) {
		// Echo shows the extra message where there is one and the description otherwise; the
		// stored copy keeps both.
		const std::string &details = p_message.message.empty() ? p_message.description : p_message.message;
		std::fprintf(stderr, "%s: %s\n   at: %s (%s:%d)\n", p_message.warning ? "WARNING" : "ERROR", details.c_str(), p_message.function.c_str(), p_message.file.c_str(), p_message.line);
	}
	captured.push_back(p_message);
}

void Host::_print_line(const std::string &p_line) {
	std::lock_guard<std::mutex> lock(message_mutex);
	if (options.echo) {
		std::printf("%s\n", p_line.c_str());
	}
	printed_lines.push_back(p_line);
}

// Does nothing when a library is already open. Each failure leaves the handle null and a reason in
// load_error_text, so is_loaded stays false and load can be tried again.
bool Host::load() {
	if (library_handle) {
		return true;
	}
	// The baseline for shutdown. Blocks the host or an earlier library still holds are counted
	// here and so are not blamed on this library.
	allocations_before_load = live_allocations();
	// RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call.
	// RTLD_LOCAL keeps the library's symbols from serving libraries that are opened afterwards.
	library_handle = dlopen(options.library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (library_handle == nullptr) {
		const char *error = dlerror();
		load_error_text = error ? error : "cannot open the library";
		return false;
	}
	auto entry = reinterpret_cast<GDExtensionInitializationFunction>(dlsym(library_handle, options.entry_symbol.c_str()));
	if (entry == nullptr) {
		load_error_text = "no entry symbol " + options.entry_symbol;
		dlclose(library_handle);
		library_handle = nullptr;
		return false;
	}
	initialization = GDExtensionInitialization();
	if (!entry(&get_proc_address, &extension_library_token, &initialization)) {
		load_error_text = "the entry refused to initialize";
		dlclose(library_handle);
		library_handle = nullptr;
		return false;
	}
	return true;
}

void Host::initialize_level(int p_level) {
	if (library_handle == nullptr || initialization.initialize == nullptr || p_level < 0 || p_level > 3) {
		return;
	}
	initialization.initialize(initialization.userdata, (GDExtensionInitializationLevel)p_level);
	// Remembered so that shutdown takes down just the levels that were brought up, including one a
	// caller initialized by hand.
	levels[p_level] = true;
}

void Host::deinitialize_level(int p_level) {
	if (library_handle == nullptr || initialization.deinitialize == nullptr || p_level < 0 || p_level > 3) {
		return;
	}
	initialization.deinitialize(initialization.userdata, (GDExtensionInitializationLevel)p_level);
	levels[p_level] = false;
}

bool Host::start() {
	if (!load()) {
		return false;
	}
	// Starts at the level the library asked for: a minimum of 1 runs levels 1 and 2. The editor
	// level is left for the caller to run through initialize_level.
	for (int level = minimum_initialization_level(); level <= GDEXTENSION_INITIALIZATION_SCENE; level++) {
		initialize_level(level);
	}
	return true;
}

// The order matters. The server goes while its class is still registered, then the levels from the
// top down, then registered factories and callables, then bindings, and last the library whose
// code all of those may call. The destructor runs this again; after an explicit shutdown it finds
// no server, level or library left to take down.
void Host::shutdown() {
	if (server_owner) {
		finish_server();
	}
	for (int level = 3; level >= 0; level--) {
		if (levels[level]) {
			deinitialize_level(level);
		}
	}
	// Everything that may hold the library's code goes before the library does.
	state->servers.clear();
	if (library_handle) {
		release_foreign_callables();
	}
	// The pointers are collected first because a free callback may come back and change the object
	// table, which would spoil an iterator over it.
	std::vector<HostObject *> left;
	for (auto &entry : state->objects) {
		left.push_back(entry.first);
	}
	size_t never_destroyed = 0;
	for (HostObject *object : left) {
		if (object->instance) {
			// Objects that still have an instance were not destroyed by their users. They are
			// counted for one report and their instance is forgotten.
			never_destroyed++;
			object->instance = nullptr;
		}
		free_bindings(object);
	}
	if (never_destroyed && library_handle) {
		report(std::to_string(never_destroyed) + " extension objects were never destroyed");
	}
	if (library_handle) {
		// What the library never freed may still run its code (a leaked world's worker threads), so
		// such a library stays loaded for the rest of the process, as every library does in Godot.
		if (live_allocations() <= allocations_before_load) {
			dlclose(library_handle);
		}
		// Cleared whether or not the library was closed, so the host counts as unloaded and a
		// later load starts afresh.
		library_handle = nullptr;
	}
	state->objects.clear();
	state->objects_by_id.clear();
	// The singletons went with the object table, so new ones are made for the next load. Project
	// settings keep their values, as they live in a separate map.
	state->project_settings = state->make("ProjectSettings");
	state->server_manager = state->make("PhysicsServer3DManager");
	class_records.clear();
}

bool Host::has_setting(const std::string &p_name) const {
	auto it = state->settings.find(p_name);
	return it != state->settings.end() && it->second.has_value;
}

Variant Host::get_setting(const std::string &p_name) const {
	auto it = state->settings.find(p_name);
	// Returns the stored Variant without the deep copy the extension's get_setting makes. A name
	// without a value gives an empty Variant, which has_setting can tell apart from a stored null.
	return (it != state->settings.end() && it->second.has_value) ? it->second.value : Variant();
}

void Host::set_setting(const std::string &p_name, const Variant &p_value) {
	Setting &s = state->settings[p_name];
	s.value = p_value.duplicate(true);
	s.has_value = true;
}

Variant Host::setting_initial_value(const std::string &p_name) const {
	auto it = state->settings.find(p_name);
	return it != state->settings.end() ? it->second.initial : Variant();
}

bool Host::setting_restart_if_changed(const std::string &p_name) const {
	auto it = state->settings.find(p_name);
	return it != state->settings.end() && it->second.restart_if_changed;
}

Dictionary Host::setting_property_info(const std::string &p_name) const {
	auto it = state->settings.find(p_name);
	return (it != state->settings.end() && it->second.has_property_info) ? it->second.property_info : Dictionary();
}

const ClassRecord *Host::find_class(const std::string &p_name) const {
	for (const ClassRecord &record : class_records) {
		if (record.name == p_name) {
			return &record;
		}
	}
	return nullptr;
}

std::vector<std::string> Host::server_names() const {
	std::vector<std::string> names;
	for (const auto &entry : state->servers) {
		names.push_back(entry.first);
	}
	return names;
}

Callable Host::server_factory(const std::string &p_name) const {
	for (const auto &entry : state->servers) {
		if (entry.first == p_name) {
			return entry.second;
		}
	}
	return Callable();
}

// Runs the registered factory with no arguments and keeps both sides of the result: the owner,
// through which virtuals are called, and the extension instance behind it. One server exists at a
// time, so an existing one has to be finished first. Each refusal is reported and returns null.
godot::PhysicsServer3DExtension *Host::create_server(const std::string &p_name) {
	Callable factory = server_factory(p_name);
	if (factory.is_null()) {
		report("no physics server registered as " + p_name);
		return nullptr;
	}
	if (server_owner) {
		report("a server exists already; finish it first");
		return nullptr;
	}
	Variant made = factory.callv(Array());
	GDExtensionObjectPtr owner = made._get_object_owner();
	void *instance = instance_of(owner);
	// Catches a factory that returned nothing, a plain Godot object or an object that is not in
	// the table.
	if (instance == nullptr) {
		report("the factory of " + p_name + " returned no extension object");
		return nullptr;
	}
	server_owner = owner;
	server_instance = reinterpret_cast<godot::PhysicsServer3DExtension *>(instance);
	return server_instance;
}

void Host::init_server() {
	if (server_owner) {
		call(server_owner, "_init");
	}
}

// The step comes last, so whatever it leaves queued waits for the flush of the next frame. To see
// the callbacks of the latest step at once, call flush_queries after it.
void Host::physics_frame(double p_delta) {
	if (server_owner == nullptr) {
		return;
	}
	call(server_owner, "_sync");
	call(server_owner, "_flush_queries");
	call(server_owner, "_end_sync");
	call(server_owner, "_step", p_delta);
}

void Host::step(double p_delta) {
	if (server_owner) {
		call(server_owner, "_step", p_delta);
	}
}

void Host::flush_queries() {
	if (server_owner) {
		call(server_owner, "_flush_queries");
	}
}

void Host::finish_server() {
	if (server_owner == nullptr) {
		return;
	}
	call(server_owner, "_finish");
	// The members are cleared before the object is destroyed, so server() and server_object() give
	// null while the extension's destructor runs, and shutdown does not finish the server a second
	// time.
	GDExtensionObjectPtr owner = server_owner;
	server_owner = nullptr;
	server_instance = nullptr;
	object_destroy(owner);
}

GDExtensionObjectPtr Host::instantiate(const std::string &p_class_name) {
	const ClassRecord *record = find_class(p_class_name);
	if (record == nullptr || record->info.create_instance_func == nullptr) {
		report("no extension class " + p_class_name);
		return nullptr;
	}
	// The extension's creation function makes the object and returns its owner; the host adds
	// nothing of its own. A class without such a function is reported like an unknown one.
	return record->info.create_instance_func(record->info.class_userdata);
}

GDExtensionObjectPtr Host::make_object(const std::string &p_godot_class) {
	return state->make(p_godot_class);
}

void Host::destroy_object(GDExtensionObjectPtr p_object) {
	// Destroying the server this way skips _finish but still drops the kept pointers, so later
	// frames do nothing instead of calling into a freed object.
	if (p_object == server_owner) {
		server_owner = nullptr;
		server_instance = nullptr;
	}
	object_destroy(p_object);
}

// Gives null both for an unknown object and for a Godot object without an extension side, and
// reports neither.
void *Host::instance_of(GDExtensionObjectPtr p_object) const {
	HostObject *object = state->find(p_object);
	return object ? object->instance : nullptr;
}

GDExtensionObjectPtr Host::object_from_id(uint64_t p_id) const { return object_get_instance_from_id(p_id); }

uint64_t Host::object_id(GDExtensionObjectPtr p_object) const {
	HostObject *object = state->find(p_object);
	return object ? object->id : 0;
}

std::string Host::class_of(GDExtensionObjectPtr p_object) const {
	HostObject *object = state->find(p_object);
	if (object == nullptr) {
		return std::string();
	}
	return object->extension_class.empty() ? object->godot_class : object->extension_class;
}

size_t Host::live_objects() const {
	size_t count = 0;
	for (const auto &entry : state->objects) {
		count += entry.second->instance ? 1 : 0;
	}
	return count;
}

size_t Host::live_allocations() const {
	std::lock_guard<std::mutex> lock(allocation_mutex());
	return allocations().size();
}

// Finds the thunk through the class registered for the object's extension_class, so once that
// class is unregistered its objects have no virtuals to call. call() turns a null from here into a
// report.
GDExtensionClassCallVirtual Host::find_virtual(GDExtensionObjectPtr p_object, const char *p_name) const {
	HostObject *object = state->find(p_object);
	if (object == nullptr || object->instance == nullptr) {
		return nullptr;
	}
	const ClassRecord *record = find_class(object->extension_class);
	if (record == nullptr || record->info.get_virtual_func == nullptr) {
		return nullptr;
	}
	// A named local, because get_virtual_func takes its address and the StringName has to last for
	// the whole call.
	const StringName name(p_name);
	return record->info.get_virtual_func(record->info.class_userdata, &name);
}

Callable Host::make_callable(CallableFunction p_function, int p_argument_count) {
	GDExtensionCallableCustomInfo2 info = {};
	// The Callable takes over this allocation, and host_callable_free deletes it. Table entries
	// not set below stay null from the zeroed info.
	info.callable_userdata = new HostCallable{ std::move(p_function), p_argument_count };
	info.token = &host_token;
	info.call_func = &host_callable_call;
	info.free_func = &host_callable_free;
	info.get_argument_count_func = &host_callable_argument_count;
	return Callable::_from_custom(info);
}

// Replaces both lists, so two empty vectors lift all motion exclusions. Bodies are kept by RID id,
// the form in which the extension's question is looked up.
void Host::set_motion_excluded(const std::vector<RID> &p_bodies, const std::vector<uint64_t> &p_objects) {
	state->motion_excluded_bodies.clear();
	state->motion_excluded_objects.clear();
	for (const RID &rid : p_bodies) {
		state->motion_excluded_bodies.insert(rid.get_id());
	}
	state->motion_excluded_objects.insert(p_objects.begin(), p_objects.end());
}

void Host::set_query_excluded(const std::vector<RID> &p_bodies) {
	state->query_excluded_bodies.clear();
	for (const RID &rid : p_bodies) {
		state->query_excluded_bodies.insert(rid.get_id());
	}
}

// Keeps each name once, in the order of first request, since a library and the host's own bindings
// may ask for the same function.
void Host::_note_request(const char *p_name) {
	std::lock_guard<std::mutex> lock(message_mutex);
	for (const std::string &name : requested) {
		if (name == p_name) {
			return;
		}
	}
	requested.push_back(p_name);
}

std::vector<std::string> Host::served_interface_functions() {
	std::vector<std::string> names;
	for (const auto &entry : interface_functions) {
		names.push_back(entry.name);
	}
	return names;
}

std::vector<std::string> Host::requested_interface_functions() const {
	std::lock_guard<std::mutex> lock(message_mutex);
	return requested;
}

std::vector<Message> Host::messages() const {
	std::lock_guard<std::mutex> lock(message_mutex);
	return captured;
}

std::vector<std::string> Host::printed() const {
	std::lock_guard<std::mutex> lock(message_mutex);
	return printed_lines;
}

void Host::clear_messages() {
	std::lock_guard<std::mutex> lock(message_mutex);
	captured.clear();
}

// Copies nothing and leaves no gap: the swap happens under the lock, so a message printed by
// another thread lands either in this result or in the next one.
std::vector<Message> Host::take_messages() {
	std::lock_guard<std::mutex> lock(message_mutex);
	std::vector<Message> taken;
	taken.swap(captured);
	return taken;
}

// The description must match exactly. An empty p_message accepts any extra text, so with two
// errors of one description and the texts "a" and "b", the default counts 2 and "a" counts 1.
size_t Host::count_messages(const std::string &p_description, const std::string &p_message) const {
	std::lock_guard<std::mutex> lock(message_mutex);
	size_t count = 0;
	for (const Message &m : captured) {
		if (m.description == p_description && (p_message.empty() || m.message == p_message)) {
			count++;
		}
	}
	return count;
}

} // namespace kelvo_host
