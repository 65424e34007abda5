/*
 * Wraps a String as a distinct name type whose comparisons, hash and length all go to that text.
 */
#pragma once

#include <godot_cpp/variant/string.hpp>

namespace godot {

// A name; compares by its text.
class StringName {
	String name;

public:
	StringName() {}
	// p_static is accepted but changes nothing: the text is stored in the name either way. A null
	// p_from gives an empty name.
	StringName(const char *p_from, bool p_static = false) : name(p_from) { (void)p_static; }
	StringName(const String &p_from) : name(p_from) {}
	StringName(const StringName &p_from) = default;
	StringName &operator=(const StringName &p_from) = default;

	const String &str() const { return name; }
	bool is_empty() const { return name.is_empty(); }
	uint32_t hash() const { return name.hash(); }
	int64_t length() const { return name.length(); }

	bool operator==(const StringName &p_other) const { return name == p_other.name; }
	bool operator!=(const StringName &p_other) const { return name != p_other.name; }
	bool operator==(const String &p_other) const { return name == p_other; }
	bool operator!=(const String &p_other) const { return name != p_other; }
	bool operator==(const char *p_other) const { return name == p_other; }
	bool operator!=(const char *p_other) const { return name != p_other; }
	bool operator<(const StringName &p_other) const { return name < p_other.name; }

	void *_native_ptr() { return this; }
	const void *_native_ptr() const { return this; }
};

// Defined here because it calls str(), which needs the complete StringName; inline lets several
// source files include this header without duplicate definitions.
inline String::String(const StringName &p_name) : String(p_name.str()) {}

} // namespace godot
