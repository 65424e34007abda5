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
