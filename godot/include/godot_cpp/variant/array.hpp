/*
 * Declares the array handle, a single pointer to a Data block through which copies reach the same
 * elements. Array and Variant name each other, so Variant is only declared ahead of the class and
 * its full header follows at the end.
 */
#pragma once

#include <godot_cpp/variant/string_name.hpp>

#include <cstdint>

namespace godot {

// Still incomplete inside the class: methods can take it by reference or name it as a return type,
// but an inline body here cannot use its members.
class Variant;

// A shared list of Variants: copies of an Array refer to the same elements, as in Godot.
class Array {
	// Left undefined here, so code that touches the elements must be where Data is complete.
	struct Data;
	Data *data = nullptr;

	Data *_write();
	friend class Variant;

public:
	Array();
	Array(const Array &p_from);
	Array(const Array &p_base, uint32_t p_type, const StringName &p_class_name, const Variant &p_script);
	Array &operator=(const Array &p_from);
	~Array();

	int64_t size() const;
	bool is_empty() const;
	void clear();
	int64_t resize(int64_t p_size);
	void push_back(const Variant &p_value);
	void append(const Variant &p_value);
	void append_array(const Array &p_array);
	void insert(int64_t p_position, const Variant &p_value);
	void remove_at(int64_t p_position);
	void erase(const Variant &p_value);
	bool has(const Variant &p_value) const;
	int64_t find(const Variant &p_what, int64_t p_from = 0) const;
	Variant front() const;
	Variant back() const;
	Variant pop_back();
	Variant pop_front();
	void set(int64_t p_index, const Variant &p_value);
	Variant get(int64_t p_index) const;
	const Variant &operator[](int64_t p_index) const;
	Variant &operator[](int64_t p_index);
	Array duplicate(bool p_deep = false) const;
	void reverse();

	void set_typed(uint32_t p_type, const StringName &p_class_name, const Variant &p_script);
	bool is_typed() const;
	bool is_same_typed(const Array &p_array) const;
	uint32_t get_typed_builtin() const;
	StringName get_typed_class_name() const;
	// A fixed answer: it does not look at data.
	bool is_read_only() const { return false; }

	bool operator==(const Array &p_array) const;
	bool operator!=(const Array &p_array) const { return !(*this == p_array); }
};

} // namespace godot

#include <godot_cpp/variant/variant.hpp>
