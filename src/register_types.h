#pragma once

#include <godot_cpp/godot.hpp>

class KelvoPhysicsServer3D;

void initialize_kelvo_module(godot::ModuleInitializationLevel level);
void uninitialize_kelvo_module(godot::ModuleInitializationLevel level);

// The factory registered under "Kelvo Physics": every call builds a new server.
KelvoPhysicsServer3D* _create_kelvo_physics_server();
