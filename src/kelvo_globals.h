#pragma once

#include <cstdint>

// The project setting that fixes how many workers (the calling thread included) each space's world uses.
#define KELVO_WORKER_COUNT_SETTING "physics/kelvo/worker_count"

// Workers of one world: the engine's scheduler holds at most this many.
static const int KELVO_MAX_WORKERS = 32;

// Declares the worker-count setting with its range, default and restart flag.
void kelvo_initialize();
void kelvo_deinitialize();

// The worker count every new space gives its world: the setting read once per process, 0 or less
// meaning automatic, clamped to KELVO_MAX_WORKERS.
int kelvo_worker_count();

// The automatic worker count: the probed core count, else half the logical processors, in 1..32.
// Probed once per process.
int kelvo_default_worker_count();

// How a setting value becomes a worker count, given the automatic count.
int kelvo_worker_count_for_setting(int32_t setting, int automatic);

// Godot's own physics settings that every new space starts from: the default area's damping
// (`physics/3d/default_linear_damp`, `default_angular_damp`) and the sleep rule
// (`sleep_threshold_linear` in m/s, `sleep_threshold_angular` in rad/s, `time_before_sleep` in s).
struct KelvoPhysicsDefaults
{
	float linear_damp = 0.1f;
	float angular_damp = 0.1f;
	double sleep_threshold_linear = 0.1;
	double sleep_threshold_angular = 0.139626;
	double time_before_sleep = 0.5;
};

// Read once per process, as the worker count is; a missing, non-numeric, negative or non-finite
// setting keeps Godot's default.
const KelvoPhysicsDefaults& kelvo_physics_defaults();
