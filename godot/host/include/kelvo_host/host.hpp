#pragma once

// The host plays Godot for the extension: it opens the library, hands it a get_proc_address,
// runs the initialization levels, keeps the project settings, the physics-server registry, the
// objects and the RIDs, captures every error and warning, and drives the server as Godot's physics
// loop does. One host lives at a time in a process. As in Godot, its allocator, RID allocation and
// error printer may be called from any thread.

#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/core/method_ptrcall.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/string_name.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <gdextension_interface.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo_host {

// One line of Godot's error printer, as the extension sent it.
struct Message {
	bool warning = false;
	std::string description; // "Parameter \"body\" is null.", "Method/function failed. Returning: RID()", ...
	std::string message; // the extra text of the *_MSG macros; empty without one
	std::string function;
	std::string file;
	int line = 0;
	bool editor_notify = false;
};

struct Options {
	std::string library_path;
	std::string entry_symbol = "godot_kelvo_main";
	// The Godot version the host claims to be.
	uint32_t godot_major = 4;
	uint32_t godot_minor = 3;
	uint32_t godot_patch = 0;
	// Print each captured error and warning to stderr as Godot would (also set by KELVO_HOST_ECHO=1).
	bool echo = false;
};

// A registered extension class.
struct ClassRecord {
	std::string name;
	std::string parent;
	GDExtensionClassCreationInfo3 info = {};
};

class Host {
public:
	explicit Host(Options p_options = Options());
	~Host();
	Host(const Host &) = delete;
	Host &operator=(const Host &) = delete;

	static Host *current();

	// Loading and initialization levels (0 core, 1 servers, 2 scene, 3 editor).
	bool load(); // opens the library and calls its entry; false on any failure (see load_error)
	const std::string &load_error() const { return load_error_text; }
	bool is_loaded() const { return library_handle != nullptr; }
	int minimum_initialization_level() const { return (int)initialization.minimum_initialization_level; }
	void initialize_level(int p_level); // calls the extension's initializer for that level, whatever it is
	void deinitialize_level(int p_level);
	// Godot's start-up: load, then every level from the library's minimum up to scene.
	bool start();
	// Godot's shut-down: finish and destroy the server, deinitialize the levels downwards, close the
	// library (unless blocks it allocated are still live: then it stays loaded for the process).
	void shutdown();

	// Project settings (the physics defaults of Godot 4.3 are present from the start).
	bool has_setting(const std::string &p_name) const;
	godot::Variant get_setting(const std::string &p_name) const;
	void set_setting(const std::string &p_name, const godot::Variant &p_value);
	godot::Variant setting_initial_value(const std::string &p_name) const;
	bool setting_restart_if_changed(const std::string &p_name) const;
	godot::Dictionary setting_property_info(const std::string &p_name) const; // empty when none was added

	// Extension classes, in registration order; unregistered names in the order they left.
	const std::vector<ClassRecord> &classes() const { return class_records; }
	const ClassRecord *find_class(const std::string &p_name) const;
	const std::vector<std::string> &unregistered_classes() const { return unregistered; }

	// The physics-server registry of PhysicsServer3DManager.
	std::vector<std::string> server_names() const;
	godot::Callable server_factory(const std::string &p_name) const;
	const std::string &default_server() const { return default_server_name; }

	// The server Godot would create for a project selecting p_name; null when none is registered.
	godot::PhysicsServer3DExtension *create_server(const std::string &p_name = "Kelvo Physics");
	godot::PhysicsServer3DExtension *server() const { return server_instance; }
	GDExtensionObjectPtr server_object() const { return server_owner; }
	// Godot's physics loop around the server.
	void init_server(); // _init
	void physics_frame(double p_delta); // Godot's order: _sync, _flush_queries, _end_sync, _step
	void step(double p_delta); // _step alone
	void flush_queries(); // _flush_queries alone
	void finish_server(); // _finish, then the server is destroyed

	// Objects: owners are the Godot objects; instances are the extension's objects behind them.
	GDExtensionObjectPtr instantiate(const std::string &p_class_name); // Godot's ClassDB.instantiate
	// A Godot object of a Godot class, such as the node a body's instance id names. Its address is
	// what object_get_instance_from_id returns; the bindings wrap it in an object of their own.
	GDExtensionObjectPtr make_object(const std::string &p_godot_class);
	void destroy_object(GDExtensionObjectPtr p_object);
	void *instance_of(GDExtensionObjectPtr p_object) const;
	template <typename T>
	T *instance_of(const godot::Variant &p_object) const {
		return reinterpret_cast<T *>(instance_of(p_object._get_object_owner()));
	}
	GDExtensionObjectPtr object_from_id(uint64_t p_id) const;
	uint64_t object_id(GDExtensionObjectPtr p_object) const;
	std::string class_of(GDExtensionObjectPtr p_object) const; // the extension class, else the Godot class
	size_t live_objects() const; // objects with an extension instance
	size_t live_allocations() const; // blocks from Godot's allocator not freed yet (process-wide)
	uint64_t rids_allocated() const { return next_rid.load() - 1; }

	// The thunk Godot finds for a virtual of an object's class, or null.
	GDExtensionClassCallVirtual find_virtual(GDExtensionObjectPtr p_object, const char *p_name) const;
	// Calls a virtual by its Godot name through the class's bind table, with Godot's pointer-call
	// encoding. Pointer results to Godot objects come back as the extension instance.
	template <typename R = void, typename... Args>
	R call(GDExtensionObjectPtr p_object, const char *p_name, const Args &...p_args);

	// A callable whose calls run p_function (arguments as Godot passes them).
	using CallableFunction = std::function<godot::Variant(const godot::Variant **p_args, int p_count)>;
	godot::Callable make_callable(CallableFunction p_function, int p_argument_count = -1);

	// Exclusions the motion test and the queries ask Godot about.
	void set_motion_excluded(const std::vector<godot::RID> &p_bodies, const std::vector<uint64_t> &p_objects);
	void set_query_excluded(const std::vector<godot::RID> &p_bodies);

	// Captured errors, warnings and printed lines (copies: other threads may be printing).
	std::vector<Message> messages() const;
	std::vector<Message> take_messages();
	void clear_messages();
	size_t count_messages(const std::string &p_description, const std::string &p_message = "") const;
	std::vector<std::string> printed() const;

	// GDExtension interface functions by name: those the host serves, and those asked for through
	// its get_proc_address since it was made (by the library and by the host's own bindings).
	static std::vector<std::string> served_interface_functions();
	std::vector<std::string> requested_interface_functions() const;

	// Used by the interface functions.
	struct Impl;
	Impl *impl() const { return state.get(); }
	void _capture(const Message &p_message);
	void _print_line(const std::string &p_line);
	int64_t _allocate_rid() { return (int64_t)next_rid.fetch_add(1); }
	void _note_request(const char *p_name);

private:
	void report(const std::string &p_text);
	template <typename R, size_t... I, typename... Args>
	R _call(GDExtensionClassCallVirtual p_thunk, void *p_instance, std::index_sequence<I...>, const Args &...p_args);

	Options options;
	std::unique_ptr<Impl> state;
	void *library_handle = nullptr;
	std::string load_error_text;
	GDExtensionInitialization initialization = {};
	int highest_level = -1;
	bool levels[4] = { false, false, false, false };
	std::vector<ClassRecord> class_records;
	std::vector<std::string> unregistered;
	std::string default_server_name;
	godot::PhysicsServer3DExtension *server_instance = nullptr;
	GDExtensionObjectPtr server_owner = nullptr;
	mutable std::mutex message_mutex; // guards captured, printed_lines and requested
	std::vector<Message> captured;
	std::vector<std::string> printed_lines;
	std::vector<std::string> requested;
	std::atomic<uint64_t> next_rid{ 1 };
	size_t allocations_before_load = 0;

	friend struct HostAccess;
};

template <typename R, size_t... I, typename... Args>
R Host::_call(GDExtensionClassCallVirtual p_thunk, void *p_instance, std::index_sequence<I...>, const Args &...p_args) {
	std::tuple<typename godot::PtrToArg<std::decay_t<Args>>::EncodeT...> encoded;
	(godot::PtrToArg<std::decay_t<Args>>::encode(p_args, &std::get<I>(encoded)), ...);
	GDExtensionConstTypePtr slots[sizeof...(Args) + 1] = { &std::get<I>(encoded)..., nullptr };
	if constexpr (std::is_void_v<R>) {
		p_thunk(p_instance, slots, nullptr);
	} else if constexpr (std::is_pointer_v<R> || std::is_arithmetic_v<R> || std::is_enum_v<R>) {
		typename godot::PtrToArg<R>::EncodeT ret{};
		p_thunk(p_instance, slots, &ret);
		return godot::PtrToArg<R>::convert(&ret);
	} else {
		R ret;
		p_thunk(p_instance, slots, &ret);
		return ret;
	}
}

template <typename R, typename... Args>
R Host::call(GDExtensionObjectPtr p_object, const char *p_name, const Args &...p_args) {
	GDExtensionClassCallVirtual thunk = find_virtual(p_object, p_name);
	if (thunk == nullptr) {
		report(std::string("no bound virtual ") + p_name + " on " + class_of(p_object));
		if constexpr (!std::is_void_v<R>) {
			return R();
		} else {
			return;
		}
	}
	return _call<R>(thunk, instance_of(p_object), std::index_sequence_for<Args...>(), p_args...);
}

} // namespace kelvo_host
