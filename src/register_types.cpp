#include "register_types.h"

#include "kelvo_globals.h"
#include "objects/kelvo_physics_direct_body_state_3d.h"
#include "servers/kelvo_physics_server_3d.h"
#include "spaces/kelvo_physics_direct_space_state_3d.h"

#include <godot_cpp/classes/physics_server3d_manager.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>

#include "kelvo/base.h"

#include <cstdio>
#include <cstring>

using namespace godot;

namespace
{
// The engine's log lines (each a refusal of a bad value) go to Godot's output as warnings. Worlds
// log from their worker threads as well; Godot's error printer may be called from any thread.
void print_engine_message(const char* message)
{
	char line[640];
	snprintf(line, sizeof(line), "Kelvo: %s", message != nullptr ? message : "");
	// One message, one line of Godot's output.
	size_t length = strlen(line);
	while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
	{
		line[--length] = 0;
	}
	for (size_t i = 0; i < length; ++i)
	{
		if (line[i] == '\n' || line[i] == '\r')
		{
			line[i] = ' ';
		}
	}
	WARN_PRINT(line);
}
} // namespace

KelvoPhysicsServer3D* _create_kelvo_physics_server()
{
	KelvoPhysicsServer3D* server = memnew(KelvoPhysicsServer3D);
	KelvoPhysicsServer3D::singleton = server;
	return server;
}

void initialize_kelvo_module(ModuleInitializationLevel level)
{
	// A physics server must be known before Godot creates its servers; later levels add nothing.
	if (level != MODULE_INITIALIZATION_LEVEL_SERVERS)
	{
		return;
	}
	kvSetLogFcn(print_engine_message);
	kelvo_initialize();
	GDREGISTER_VIRTUAL_CLASS(KelvoPhysicsDirectBodyState3D);
	GDREGISTER_VIRTUAL_CLASS(KelvoPhysicsDirectSpaceState3D);
	GDREGISTER_VIRTUAL_CLASS(KelvoPhysicsServer3D);
	PhysicsServer3DManager::get_singleton()->register_server("Kelvo Physics", callable_mp_static(&_create_kelvo_physics_server));
}

void uninitialize_kelvo_module(ModuleInitializationLevel level)
{
	if (level != MODULE_INITIALIZATION_LEVEL_SERVERS)
	{
		return;
	}
	kelvo_deinitialize();
	// Godot's printer may be gone after this level: the engine prints its own lines again.
	kvSetLogFcn(nullptr);
}

extern "C" GDExtensionBool GDE_EXPORT godot_kelvo_main(GDExtensionInterfaceGetProcAddress get_proc_address,
		GDExtensionClassLibraryPtr library, GDExtensionInitialization* initialization)
{
	GDExtensionBinding::InitObject init(get_proc_address, library, initialization);
	init.register_initializer(initialize_kelvo_module);
	init.register_terminator(uninitialize_kelvo_module);
	init.set_minimum_library_initialization_level(MODULE_INITIALIZATION_LEVEL_SERVERS);
	return init.init();
}
