// The host loads the extension as Godot does and drives the server through its bind table.

#include <kelvo_host/host.hpp>

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <string>
#include <vector>

using godot::PhysicsServer3D;
using godot::PhysicsServer3DExtension;
using godot::RID;
using godot::Variant;
using kelvo_host::Host;
using kelvo_host::Options;

namespace {

// Each test takes these options by value, so one that needs a refused load changes a single field,
// such as the path, the entry symbol or the minor version, and leaves the rest as a working load
// has it.
Options extension_options() {
	Options options;
	options.library_path = KELVO_EXTENSION_PATH;
	return options;
}

// Keeps the order of host.classes(), so comparing the result with a list checks the order of
// registration as well as the names.
std::vector<std::string> class_names(const Host &host) {
	std::vector<std::string> names;
	for (const kelvo_host::ClassRecord &record : host.classes()) {
		names.push_back(record.name);
	}
	return names;
}

// Joins the captured messages into one text, a line for each, to be streamed into a failed
// expectation.
std::string described(const Host &host) {
	std::string text;
	for (const kelvo_host::Message &m : host.messages()) {
		text += (m.warning ? "WARNING " : "ERROR ") + m.function + ": " + m.description + " " + m.message + "\n";
	}
	return text;
}

} // namespace

TEST(HostLoading, StartRegistersTheThreeClassesAndTheServerAtTheServersLevel) {
	Host host(extension_options());
	// Loading alone registers nothing; classes appear only as the levels are initialized one by
	// one below. The ASSERT leaves the test on failure, since the later calls need a loaded
	// library.
	ASSERT_TRUE(host.load()) << host.load_error();
	EXPECT_EQ(host.minimum_initialization_level(), GDEXTENSION_INITIALIZATION_SERVERS);
	EXPECT_TRUE(host.classes().empty());

	// Core lies below the extension's minimum level, so passing through it must leave both the
	// classes and the servers empty.
	host.initialize_level(GDEXTENSION_INITIALIZATION_CORE);
	EXPECT_TRUE(host.classes().empty());
	EXPECT_TRUE(host.server_names().empty());

	host.initialize_level(GDEXTENSION_INITIALIZATION_SERVERS);
	// The order is part of the check: the two state classes come first and the server last, and
	// the unregistration list at the end of this test is its exact reverse.
	EXPECT_EQ(class_names(host), (std::vector<std::string>{ "KelvoPhysicsDirectBodyState3D", "KelvoPhysicsDirectSpaceState3D", "KelvoPhysicsServer3D" }));
	const struct {
		const char *name;
		const char *parent;
	} parents[] = {
		{ "KelvoPhysicsDirectBodyState3D", "PhysicsDirectBodyState3DExtension" },
		{ "KelvoPhysicsDirectSpaceState3D", "PhysicsDirectSpaceState3DExtension" },
		{ "KelvoPhysicsServer3D", "PhysicsServer3DExtension" },
	};
	for (const auto &expected : parents) {
		const kelvo_host::ClassRecord *record = host.find_class(expected.name);
		// Stops the test before the null record would be dereferenced below.
		ASSERT_NE(record, nullptr) << expected.name;
		EXPECT_EQ(record->parent, expected.parent) << expected.name;
		EXPECT_TRUE(record->info.is_virtual) << expected.name;
		EXPECT_FALSE(record->info.is_abstract) << expected.name;
		EXPECT_TRUE(record->info.is_exposed) << expected.name;
		EXPECT_FALSE(record->info.is_runtime) << expected.name;
		// The function pointer itself must be set, as it is called here directly; given a null
		// object it has to answer null.
		EXPECT_EQ(record->info.recreate_instance_func(record->info.class_userdata, nullptr), nullptr) << expected.name;
	}
	EXPECT_EQ(host.server_names(), std::vector<std::string>{ "Kelvo Physics" });
	EXPECT_TRUE(host.messages().empty());

	// Levels go down in the reverse order of going up. Scene adds and removes no class, so three
	// remain until the servers level is taken down.
	host.initialize_level(GDEXTENSION_INITIALIZATION_SCENE);
	host.deinitialize_level(GDEXTENSION_INITIALIZATION_SCENE);
	EXPECT_EQ(host.classes().size(), 3u);
	host.deinitialize_level(GDEXTENSION_INITIALIZATION_SERVERS);
	EXPECT_EQ(host.unregistered_classes(), (std::vector<std::string>{ "KelvoPhysicsServer3D", "KelvoPhysicsDirectSpaceState3D", "KelvoPhysicsDirectBodyState3D" }));
}

TEST(HostLoading, ConfigurationNamesTheEntryTheVersionAndTheLibraries) {
	std::ifstream file(KELVO_GDEXTENSION_FILE);
	ASSERT_TRUE(file.good());
	// Keys are the section header and the setting's name joined, as in
	// "[configuration]entry_symbol", so equal names in two sections stay apart.
	std::map<std::string, std::string> values;
	std::string line, section;
	while (std::getline(file, line)) {
		if (!line.empty() && line[0] == '[') {
			section = line;
		} else if (line.find(" = ") != std::string::npos) {
			// Splits at the first " = " and skips its three characters. The value keeps its own
			// quotes, which is why the expected strings hold escaped ones. Lines that are neither
			// headers nor settings are dropped.
			values[section + line.substr(0, line.find(" = "))] = line.substr(line.find(" = ") + 3);
		}
	}
	// Indexing the map adds an empty string for a missing key, so an absent entry fails the
	// comparison instead of throwing.
	EXPECT_EQ(values["[configuration]entry_symbol"], "\"godot_kelvo_main\"");
	EXPECT_EQ(values["[configuration]compatibility_minimum"], "\"4.3\"");
	// The libraries of the platforms built here, each where its install puts it.
	std::map<std::string, std::string> libraries;
	for (const auto &entry : values) {
		// rfind from position 0 can match only at the start, so this asks for a prefix.
		// "[libraries]" has 11 characters, and cutting them leaves the platform, as in
		// "linux.arm64".
		if (entry.first.rfind("[libraries]", 0) == 0) {
			libraries[entry.first.substr(11)] = entry.second;
		}
	}
	// Comparing whole maps makes an additional platform fail just as a missing one does.
	EXPECT_EQ(libraries, (std::map<std::string, std::string>{
								 { "linux.arm64", "\"res://addons/kelvo/bin/linux.arm64/libgodot-kelvo.so\"" },
								 { "linux.x86_64", "\"res://addons/kelvo/bin/linux.x86_64/libgodot-kelvo.so\"" } }));
	// The entry it names is the one symbol the built library shows.
	void *library = dlopen(KELVO_EXTENSION_PATH, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(library, nullptr);
	EXPECT_NE(dlsym(library, "godot_kelvo_main"), nullptr);
	// The mangled name is godot::Variant::_clear(). The lookup covers the library and its
	// dependencies, not this test program, so null means that the library doesn't export this
	// binding function.
	EXPECT_EQ(dlsym(library, "_ZN5godot7Variant6_clearEv"), nullptr);
	dlclose(library);
}

// Godot 4.3 serves its interface under these names only; a name spelt otherwise gets null from a
// real Godot, however well the host answers it.
TEST(HostLoading, EveryInterfaceFunctionAskedForOrServedIsOneOfGodots) {
	std::ifstream file(KELVO_GDEXTENSION_INTERFACE_FILE);
	ASSERT_TRUE(file.good());
	std::stringstream text;
	text << file.rdbuf();
	const std::string json = text.str();
	std::set<std::string> godot_names;
	// Every "name": "..." entry; std::regex trips g++ 12's uninitialised-use warning under the sanitizers.
	const std::string key = "\"name\": \"";
	// Each pass moves past the key to the first letter of the name, and the next search resumes
	// from there, so the scan always advances. The key has exactly one space after the colon; an
	// entry spaced otherwise isn't found.
	for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
		at += key.size();
		const size_t end = json.find('"', at);
		// Without a closing quote the length below would be computed from npos and take in the
		// rest of the file.
		if (end == std::string::npos) {
			break;
		}
		// Names from any section of the file go in, and the set drops repeats, so count() below
		// gives 0 or 1.
		godot_names.insert(json.substr(at, end - at));
	}
	// Catches a file whose layout the scan no longer matches, before every lookup below fails for
	// that reason.
	ASSERT_GT(godot_names.size(), 100u);

	Host host(extension_options());
	ASSERT_TRUE(host.start()) << host.load_error();
	// Runs a server from creation to finish before the list of requests is read, so functions
	// first asked for during a frame or at the end are included.
	ASSERT_NE(host.create_server(), nullptr);
	host.init_server();
	host.physics_frame(1.0 / 60.0);
	host.finish_server();

	const std::vector<std::string> served = Host::served_interface_functions();
	for (const std::string &name : served) {
		EXPECT_EQ(godot_names.count(name), 1u) << "served: " << name;
	}
	const std::vector<std::string> asked = host.requested_interface_functions();
	// An empty or nearly empty list would let the loop below pass without checking much.
	EXPECT_GT(asked.size(), 20u);
	for (const std::string &name : asked) {
		EXPECT_EQ(godot_names.count(name), 1u) << "asked for: " << name;
		EXPECT_NE(std::find(served.begin(), served.end(), name), served.end()) << "asked for but not served: " << name;
	}
}

TEST(HostLoading, RefusesMissingLibrariesEntriesAndOlderGodots) {
	{
		Options options = extension_options();
		options.library_path = "/nonexistent/libgodot-kelvo.so";
		Host host(options);
		EXPECT_FALSE(host.load());
		EXPECT_FALSE(host.load_error().empty());
	}
	{
		Options options = extension_options();
		options.entry_symbol = "no_such_entry";
		Host host(options);
		EXPECT_FALSE(host.load());
		// The text carries the symbol that was asked for, so it must change together with the
		// option above.
		EXPECT_EQ(host.load_error(), "no entry symbol no_such_entry");
	}
	{
		Options options = extension_options();
		options.godot_minor = 2;
		Host host(options);
		EXPECT_FALSE(host.load());
		// A version refusal arrives as a captured message, and the size is asserted before the
		// first one is indexed. Only the minor version was changed, which gives the 4.2.0 in the
		// text.
		ASSERT_EQ(host.messages().size(), 1u);
		EXPECT_EQ(host.messages()[0].description, "Cannot load a GDExtension built for Godot 4.3 or later in Godot 4.2.0.");
	}
}

TEST(HostLoading, ClosingTheHostUnloadsTheLibrary) {
	{
		// The end of this block destroys the host with its server still alive. The dlopen that
		// follows uses RTLD_NOLOAD, which loads nothing and returns a handle only if the library
		// is still in memory, so null shows that it was unloaded.
		Host host(extension_options());
		ASSERT_TRUE(host.start());
		ASSERT_NE(host.create_server(), nullptr);
	}
	// A fresh host gets a fresh copy: nothing of the first one's state survives.
	EXPECT_EQ(dlopen(KELVO_EXTENSION_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
	Host host(extension_options());
	ASSERT_TRUE(host.start());
	EXPECT_EQ(host.server_names(), std::vector<std::string>{ "Kelvo Physics" });
}

TEST(HostLoading, CallablesOfTheLibraryKeptPastShutdownTurnInvalid) {
	// Declared outside the block so that it outlives the host and the library that made it.
	godot::Callable factory;
	{
		Host host(extension_options());
		ASSERT_TRUE(host.start());
		factory = host.server_factory("Kelvo Physics");
		ASSERT_TRUE(factory.is_valid());
	}
	// The code behind the factory is unloaded by now. The callable has to know this itself and
	// answer with nil and zero arguments instead of jumping into unmapped memory.
	EXPECT_FALSE(factory.is_valid());
	EXPECT_EQ(factory.call().get_type(), Variant::NIL);
	EXPECT_EQ(factory.get_argument_count(), 0);
}

TEST(HostServer, FactoryMakesADistinctServerEachCallWithoutArguments) {
	Host host(extension_options());
	ASSERT_TRUE(host.start());
	godot::Callable factory = host.server_factory("Kelvo Physics");
	ASSERT_TRUE(factory.is_valid());
	EXPECT_EQ(factory.get_argument_count(), 0);
	// The factory isn't bound to any object, so its object id is zero.
	EXPECT_EQ(factory.get_object_id(), 0u);

	// The factory reports no arguments, yet callv passes two here; the server must still be made,
	// and no message raised.
	godot::Array arguments;
	arguments.push_back(1);
	arguments.push_back("ignored");
	Variant first = factory.callv(arguments);
	Variant second = factory.call();
	ASSERT_EQ(first.get_type(), Variant::OBJECT);
	ASSERT_NE(host.instance_of(first._get_object_owner()), nullptr);
	EXPECT_NE(first._get_object_owner(), second._get_object_owner());
	EXPECT_EQ(host.class_of(first._get_object_owner()), "KelvoPhysicsServer3D");
	EXPECT_TRUE(host.messages().empty());
	// A Variant doesn't own a plain object, so both servers are destroyed by hand before the count
	// of live objects can reach zero.
	host.destroy_object(second._get_object_owner());
	host.destroy_object(first._get_object_owner());
	EXPECT_EQ(host.live_objects(), 0u);
}

TEST(HostServer, EveryVirtualOfTheThreeBaseClassesIsBound) {
	Host host(extension_options());
	ASSERT_TRUE(host.start());
	ASSERT_NE(host.create_server(), nullptr);
	const char *server_virtuals[] = { "_world_boundary_shape_create", "_shape_get_custom_solver_bias", "_space_create", "_space_get_contact_count",
		"_area_create", "_area_set_area_monitor_callback", "_body_create", "_body_test_motion", "_body_get_direct_state", "_soft_body_create",
		"_soft_body_is_point_pinned", "_joint_create", "_joint_is_disabled_collisions_between_bodies", "_free_rid", "_init", "_step", "_sync",
		"_flush_queries", "_end_sync", "_finish", "_is_flushing_queries", "_get_process_info" };
	for (const char *name : server_virtuals) {
		EXPECT_NE(host.find_virtual(host.server_object(), name), nullptr) << name;
	}
	// A lookup that answered every name would pass the loop above; this shows that an unknown name
	// gets null.
	EXPECT_EQ(host.find_virtual(host.server_object(), "_no_such_virtual"), nullptr);

	const struct {
		const char *class_name;
		std::vector<const char *> virtuals;
	} states[] = {
		{ "KelvoPhysicsDirectBodyState3D", { "_get_total_gravity", "_get_transform", "_integrate_forces", "_get_space_state" } },
		{ "KelvoPhysicsDirectSpaceState3D", { "_intersect_ray", "_collide_shape", "_get_closest_point_to_object_volume" } },
	};
	for (const auto &state : states) {
		// The state objects are made straight from their class names, without a space or body
		// behind them, so their virtuals are only looked up here and never called.
		GDExtensionObjectPtr object = host.instantiate(state.class_name);
		ASSERT_NE(object, nullptr) << state.class_name;
		for (const char *name : state.virtuals) {
			EXPECT_NE(host.find_virtual(object, name), nullptr) << state.class_name << "::" << name;
		}
		host.destroy_object(object);
	}
}

TEST(HostServer, CallsByNameAndThroughTheClassReachTheSameServer) {
	Host host(extension_options());
	ASSERT_TRUE(host.start());
	PhysicsServer3DExtension *server = host.create_server();
	ASSERT_NE(server, nullptr);
	host.init_server();

	const RID space = host.call<RID>(host.server_object(), "_space_create");
	ASSERT_TRUE(space.is_valid());
	// Read before the change, so that the true values below can come only from the call by name.
	// That call writes, then both routes read the same space.
	EXPECT_FALSE(server->_space_is_active(space));
	host.call(host.server_object(), "_space_set_active", space, true);
	EXPECT_TRUE(host.call<bool>(host.server_object(), "_space_is_active", space));
	EXPECT_TRUE(server->_space_is_active(space));
	EXPECT_GT(host.rids_allocated(), 0u);

	// A RID that names nothing: the server's error arrives captured, with its function.
	RID nothing = godot::UtilityFunctions::rid_from_int64(987654321);
	server->_space_set_active(nothing, true);
	// Exactly one message also shows that none of the calls before this one raised any.
	ASSERT_EQ(host.messages().size(), 1u);
	EXPECT_EQ(host.messages()[0].description, "Parameter \"space\" is null.");
	EXPECT_EQ(host.messages()[0].function, "_space_set_active");
	EXPECT_FALSE(host.messages()[0].warning);
	// Emptied so that the loop at the end of the test sees only what comes after the expected
	// error.
	host.clear_messages();

	// Each encoding of Godot's pointer calls, both ways: 64-bit ids, doubles, enumerations, objects.
	const RID body = host.call<RID>(host.server_object(), "_body_create");
	// Uses the top and the lowest of the 64 bits, so passing through a 32-bit value or a double
	// would change it.
	const uint64_t id = 0x8123456789ABCDEFull;
	host.call(host.server_object(), "_body_attach_object_instance_id", body, id);
	EXPECT_EQ(host.call<uint64_t>(host.server_object(), "_body_get_object_instance_id", body), id);
	// The two routes are compared with each other and not with 0.25, so the check is about how the
	// value is passed, not about what the server does with the parameter.
	host.call(host.server_object(), "_space_set_param", space, PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS, 0.25);
	EXPECT_EQ(host.call<double>(host.server_object(), "_space_get_param", space, PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS),
			server->_space_get_param(space, PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS));
	EXPECT_EQ(host.call<int32_t>(host.server_object(), "_get_process_info", PhysicsServer3D::INFO_ISLAND_COUNT),
			server->_get_process_info(PhysicsServer3D::INFO_ISLAND_COUNT));
	godot::PhysicsDirectSpaceState3D *state = host.call<godot::PhysicsDirectSpaceState3D *>(host.server_object(), "_space_get_direct_state", space);
	ASSERT_NE(state, nullptr);
	EXPECT_EQ(state, server->_space_get_direct_state(space));
	// The pointer has the base type; the class of its owner object shows that it is the
	// extension's own subclass.
	EXPECT_EQ(host.class_of(state->_owner), "KelvoPhysicsDirectSpaceState3D");
	host.call(host.server_object(), "_free_rid", body);

	for (int frame = 0; frame < 3; frame++) {
		host.physics_frame(1.0 / 60.0);
	}
	host.step(1.0 / 60.0);
	host.flush_queries();
	// The space goes while the server still runs. After finish_server the server and state
	// pointers taken above must not be used, as the host then has no live objects.
	host.call(host.server_object(), "_free_rid", space);
	host.finish_server();
	EXPECT_EQ(host.server(), nullptr);
	EXPECT_EQ(host.live_objects(), 0u);
	for (const kelvo_host::Message &m : host.messages()) {
		EXPECT_TRUE(m.warning) << described(host);
	}
}

TEST(HostSettings, PhysicsDefaultsAndWrittenSettingsAreKept) {
	Host host(extension_options());
	EXPECT_EQ((double)host.get_setting("physics/3d/default_gravity"), 9.8);
	EXPECT_EQ((godot::Vector3)host.get_setting("physics/3d/default_gravity_vector"), godot::Vector3(0, -1, 0));
	EXPECT_EQ((int64_t)host.get_setting("physics/3d/solver/solver_iterations"), 16);
	EXPECT_FALSE(host.has_setting("physics/kelvo/worker_count"));
	// Written before the start, so whatever the extension registers for this setting at startup
	// must keep the 8 and not replace it with a default.
	host.set_setting("physics/kelvo/worker_count", 8);
	ASSERT_TRUE(host.start());
	EXPECT_EQ((int64_t)host.get_setting("physics/kelvo/worker_count"), 8);
	EXPECT_TRUE(host.setting_restart_if_changed("physics/kelvo/worker_count"));
	EXPECT_EQ(host.setting_property_info("physics/kelvo/worker_count")["hint_string"], Variant("0,32,1"));
}

TEST(HostCallables, CustomCallablesRunTheirFunctionWithTheArguments) {
	// This host is never started: its callables work without the library being loaded.
	Host host(extension_options());
	std::vector<int64_t> seen;
	// The lambda holds seen by reference, so the vector must live as long as the callable may be
	// called. It returns the number of arguments it received, which the results below are checked
	// against.
	godot::Callable callable = host.make_callable([&](const Variant **args, int count) {
		for (int i = 0; i < count; i++) {
			seen.push_back((int64_t)*args[i]);
		}
		return Variant(count);
	}, 2);
	EXPECT_TRUE(callable.is_valid());
	EXPECT_EQ(callable.get_argument_count(), 2);
	EXPECT_EQ((int64_t)callable.call(4, 5), 2);
	godot::Array arguments;
	arguments.push_back(6);
	// The declared count of 2 is only reported, not enforced: one argument still reaches the
	// function, which returns 1 and appends 6 after the earlier 4 and 5.
	EXPECT_EQ((int64_t)callable.callv(arguments), 1);
	EXPECT_EQ(seen, (std::vector<int64_t>{ 4, 5, 6 }));
	godot::Callable copy = callable;
	EXPECT_TRUE(copy == callable);
	EXPECT_FALSE(godot::Callable().is_valid());
}
