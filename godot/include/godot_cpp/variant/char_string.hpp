#pragma once

#include <string>

namespace godot {

// Bytes of a String in some encoding, NUL-terminated.
class CharString {
	std::string data;

public:
	CharString() {}
	explicit CharString(std::string p_data) : data(std::move(p_data)) {}
	const char *get_data() const { return data.c_str(); }
	const char *ptr() const { return data.c_str(); }
	int64_t length() const { return (int64_t)data.size(); }
	int64_t size() const { return (int64_t)data.size() + 1; }
};

} // namespace godot
