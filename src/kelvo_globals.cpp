#include "kelvo_globals.h"

#if defined(__APPLE__)
#include "core/platform_math.h"
#else
#include "kelvo_cpu_topology.h"
#endif

#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/string_name.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cmath>
#include <thread>

using namespace godot;

void kelvo_initialize()
{
	ProjectSettings* settings = ProjectSettings::get_singleton();
	// A value from project.godot stays; only a project without one gets the default.
	if (!settings->has_setting(KELVO_WORKER_COUNT_SETTING))
	{
		settings->set_setting(KELVO_WORKER_COUNT_SETTING, 0);
	}
	settings->set_initial_value(KELVO_WORKER_COUNT_SETTING, 0);
	settings->set_restart_if_changed(KELVO_WORKER_COUNT_SETTING, true);

	Dictionary info;
	info["name"] = KELVO_WORKER_COUNT_SETTING;
	info["type"] = Variant::INT;
	info["hint"] = PROPERTY_HINT_RANGE;
	info["hint_string"] = "0,32,1";
	settings->add_property_info(info);
}

void kelvo_deinitialize()
{
}

int kelvo_worker_count_for_setting(int32_t setting, int automatic)
{
	if (setting <= 0)
	{
		return automatic;
	}
	return setting > KELVO_MAX_WORKERS ? KELVO_MAX_WORKERS : (int)setting;
}

int kelvo_default_worker_count()
{
	static const int count = []
	{
#if defined(__APPLE__)
		// macOS has no sysfs: the engine's probe asks sysctl and already falls back to half the logical processors.
		int n = (int)kvDefaultWorkerCount();
#else
		int n = kelvo_detect_core_count(nullptr);
#endif
		if (n <= 0)
		{
			n = (int)(std::thread::hardware_concurrency() / 2u);
		}
		if (n <= 0)
		{
			n = 1;
		}
		return n > KELVO_MAX_WORKERS ? KELVO_MAX_WORKERS : n;
	}();
	return count;
}

int kelvo_worker_count()
{
	// Read once: worlds made later in the same process keep the count the first one got.
	static const int count = []
	{
		const Variant setting =
				ProjectSettings::get_singleton()->get_setting_with_override(StringName(KELVO_WORKER_COUNT_SETTING));
		const int32_t value = setting;
		return value <= 0 ? kelvo_default_worker_count() : kelvo_worker_count_for_setting(value, 1);
	}();
	return count;
}

// A project setting that holds an amount (0 or more, finite), else the given default.
static double setting_amount(const char* p_name, double p_default)
{
	const Variant value = ProjectSettings::get_singleton()->get_setting_with_override(StringName(p_name));
	if (value.get_type() != Variant::FLOAT && value.get_type() != Variant::INT)
	{
		return p_default;
	}
	const double amount = value;
	return std::isfinite(amount) && amount >= 0.0 ? amount : p_default;
}

const KelvoPhysicsDefaults& kelvo_physics_defaults()
{
	static const KelvoPhysicsDefaults defaults = []
	{
		KelvoPhysicsDefaults d;
		d.linear_damp = (float)setting_amount("physics/3d/default_linear_damp", d.linear_damp);
		d.angular_damp = (float)setting_amount("physics/3d/default_angular_damp", d.angular_damp);
		d.sleep_threshold_linear = setting_amount("physics/3d/sleep_threshold_linear", d.sleep_threshold_linear);
		d.sleep_threshold_angular = setting_amount("physics/3d/sleep_threshold_angular", d.sleep_threshold_angular);
		d.time_before_sleep = setting_amount("physics/3d/time_before_sleep", d.time_before_sleep);
		return d;
	}();
	return defaults;
}
