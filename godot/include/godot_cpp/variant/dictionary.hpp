/*
 * Declares a map whose copies share their contents, with all state behind one pointer to Data.
 */
#pragma once

#include <godot_cpp/variant/array.hpp>

#include <cstdint>

namespace godot {

class Variant;

// A shared map from Variant to Variant that keeps its insertion order, as in Godot.
class Dictionary {
	// Left incomplete here, so code that reaches into it must be placed where Data is defined.
	struct Data;
	Data *data = nullptr;

	Data *_write();

public:
	Dictionary();
	Dictionary(const Dictionary &p_from);
	Dictionary &operator=(const Dictionary &p_from);
	~Dictionary();

	int64_t size() const;
	bool is_empty() const;
	void clear();
	bool has(const Variant &p_key) const;
	bool has_all(const Array &p_keys) const;
	bool erase(const Variant &p_key);
	Variant get(const Variant &p_key, const Variant &p_default) const;
	Variant get_or_add(const Variant &p_key, const Variant &p_default);
	Array keys() const;
	Array values() const;
	void merge(const Dictionary &p_dictionary, bool p_overwrite = false);
	Dictionary duplicate(bool p_deep = false) const;
	const Variant &operator[](const Variant &p_key) const;
	// Overload choice follows the constness of the dictionary, not the use: even a plain read of
	// d[key] on a non-const Dictionary picks this one.
	Variant &operator[](const Variant &p_key);
	bool is_read_only() const { return false; }

	bool operator==(const Dictionary &p_dictionary) const;
	bool operator!=(const Dictionary &p_dictionary) const { return !(*this == p_dictionary); }
};

} // namespace godot

#include <godot_cpp/variant/variant.hpp>
