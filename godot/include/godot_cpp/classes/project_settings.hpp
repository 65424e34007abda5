/*
 * Lets an extension define and read Godot's project settings through one singleton, with the
 * setting's name as the key that ties value, initial value and flags together.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/string_name.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot {

class ProjectSettings : public Object {
	GDEXTENSION_CLASS(ProjectSettings, Object)

public:
	static ProjectSettings *get_singleton();

	bool has_setting(const String &p_name) const;
	void set_setting(const String &p_name, const Variant &p_value);
	Variant get_setting(const String &p_name, const Variant &p_default_value = nullptr) const;
	Variant get_setting_with_override(const StringName &p_name) const;
	void clear(const String &p_name);
	// Godot rejects a name that has no value yet, so set_setting comes first.
	void set_initial_value(const String &p_name, const Variant &p_value);
	void set_restart_if_changed(const String &p_name, bool p_restart);
	void set_as_basic(const String &p_name, bool p_basic);
	void set_as_internal(const String &p_name, bool p_internal);
	// The setting is named inside the dictionary, under "name"; Godot also requires "type".
	void add_property_info(const Dictionary &p_hint);
};

} // namespace godot
