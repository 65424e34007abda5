#pragma once

#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <gdextension_interface.h>

#include <cstdint>

namespace godot {

class Array;
class Object;
class Variant;

// A callable value. Custom callables (made through Godot's callable_custom_create2) carry the
// functions of whoever made them; copies share one reference-counted record.
class Callable {
	struct Data;
	Data *data = nullptr;

	Variant _call(const Variant **p_args, int p_count, GDExtensionCallError &r_error) const;

public:
	Callable() {}
	Callable(const Callable &p_from);
	Callable &operator=(const Callable &p_from);
	~Callable();

	// The custom callable of p_info, as Godot's callable_custom_create2 builds it.
	static Callable _from_custom(const GDExtensionCallableCustomInfo2 &p_info);
	void *_custom_userdata(void *p_token) const;

	bool is_null() const { return data == nullptr; }
	bool is_custom() const { return data != nullptr; }
	bool is_standard() const { return false; }
	bool is_valid() const;
	Object *get_object() const;
	uint64_t get_object_id() const;
	StringName get_method() const { return StringName(); }
	int64_t get_argument_count() const;
	uint32_t hash() const;

	template <typename... VarArgs>
	Variant call(const VarArgs &...p_args) const;
	Variant callv(const Array &p_arguments) const;

	bool operator==(const Callable &p_other) const;
	bool operator!=(const Callable &p_other) const { return !(*this == p_other); }
};

} // namespace godot

#include <godot_cpp/variant/variant.hpp>
