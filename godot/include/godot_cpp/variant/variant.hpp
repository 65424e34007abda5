/*
 * Holds one value of any Godot type as a type tag plus bytes stored in place, and converts C++
 * values to and from that form. Constructors set the value, get_type tells what is held and the
 * conversion operators take it out again. The second half holds the variadic templates, which pack
 * their arguments into Variants and pass an array of pointers on to a function that is not a
 * template.
 */
#pragma once

#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/packed_arrays.hpp>
#include <godot_cpp/variant/plane.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/string_name.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <gdextension_interface.h>

#include <cstddef>
#include <cstdint>

namespace godot {

// Declared by name only, since their headers are included after the class, where Variant is
// already complete. Declaring operators that return them by value needs no more than this.
class Array;
class Callable;
class Dictionary;
class Object;

class Variant {
public:
	// The order gives the numbers that Godot's own interface uses for its types, from NIL = 0 to
	// VARIANT_MAX = 39, so an entry put in the middle would shift the ones after it.
	enum Type {
		NIL,
		BOOL,
		INT,
		FLOAT,
		STRING,
		VECTOR2,
		VECTOR2I,
		RECT2,
		RECT2I,
		VECTOR3,
		VECTOR3I,
		TRANSFORM2D,
		VECTOR4,
		VECTOR4I,
		PLANE,
		QUATERNION,
		AABB,
		BASIS,
		TRANSFORM3D,
		PROJECTION,
		COLOR,
		STRING_NAME,
		NODE_PATH,
		RID,
		OBJECT,
		CALLABLE,
		SIGNAL,
		DICTIONARY,
		ARRAY,
		PACKED_BYTE_ARRAY,
		PACKED_INT32_ARRAY,
		PACKED_INT64_ARRAY,
		PACKED_FLOAT32_ARRAY,
		PACKED_FLOAT64_ARRAY,
		PACKED_STRING_ARRAY,
		PACKED_VECTOR2_ARRAY,
		PACKED_VECTOR3_ARRAY,
		PACKED_COLOR_ARRAY,
		PACKED_VECTOR4_ARRAY,
		VARIANT_MAX
	};

private:
	Type type = NIL;
	// Large enough for a Transform3D (twelve reals) and for every container this stand-in carries
	// in place.
	alignas(8) unsigned char mem[12 * sizeof(real_t) < 48 ? 48 : 12 * sizeof(real_t)];

	// Reinterprets the bytes without looking at the tag, so the caller must know from type that a
	// T lives there. The buffer has 48 bytes with 4-byte reals and 96 with 8-byte ones; a larger T
	// would not fit.
	template <typename T>
	T &_as() { return *reinterpret_cast<T *>(mem); }
	template <typename T>
	const T &_as() const { return *reinterpret_cast<const T *>(mem); }
	void _clear();
	void _copy_from(const Variant &p_other);

public:
	Variant() {}
	// Makes nullptr a NIL value; without it the call would be ambiguous between the const char and
	// Object pointer constructors.
	Variant(std::nullptr_t) {}
	Variant(const Variant &p_other);
	Variant(Variant &&p_other);
	~Variant() { _clear(); }
	Variant &operator=(const Variant &p_other);
	Variant &operator=(Variant &&p_other);

	Variant(bool p_bool);
	Variant(signed char p_int) : Variant((int64_t)p_int) {}
	Variant(unsigned char p_int) : Variant((int64_t)p_int) {}
	Variant(short p_int) : Variant((int64_t)p_int) {}
	Variant(unsigned short p_int) : Variant((int64_t)p_int) {}
	Variant(int p_int) : Variant((int64_t)p_int) {}
	Variant(unsigned int p_int) : Variant((int64_t)p_int) {}
	// The other integer constructors end here, directly or through the int64_t cast, so integers
	// of each width share one stored form. Where long has 64 bits, the largest unsigned 64-bit
	// value arrives as -1 with its bits kept.
	Variant(long p_int);
	Variant(unsigned long p_int) : Variant((long)p_int) {}
	Variant(long long p_int) : Variant((long)p_int) {}
	Variant(unsigned long long p_int) : Variant((long)p_int) {}
	Variant(float p_float) : Variant((double)p_float) {}
	Variant(double p_float);
	// Without this overload a string literal would pick the bool constructor, as pointer to bool
	// is a built-in conversion.
	Variant(const char *p_string) : Variant(String(p_string)) {}
	Variant(const String &p_string);
	Variant(const StringName &p_name);
	Variant(const Vector3 &p_vector);
	Variant(const Plane &p_plane);
	Variant(const Quaternion &p_quaternion);
	// The enumerators AABB and RID hide the classes of the same name inside Variant, hence the
	// ::godot:: prefix here and below.
	Variant(const ::godot::AABB &p_aabb);
	Variant(const Basis &p_basis);
	Variant(const Transform3D &p_transform);
	Variant(const ::godot::RID &p_rid);
	Variant(const ObjectID &p_id) : Variant((int64_t)(uint64_t)p_id) {}
	// Pass pointers to complete types: if the compiler cannot see that a class derives from
	// Object, its pointer converts to bool instead.
	Variant(const Object *p_object);
	Variant(const Callable &p_callable);
	Variant(const Dictionary &p_dictionary);
	Variant(const Array &p_array);
	Variant(const PackedByteArray &p_array);
	Variant(const PackedInt32Array &p_array);
	Variant(const PackedInt64Array &p_array);
	Variant(const PackedFloat32Array &p_array);
	Variant(const PackedFloat64Array &p_array);
	Variant(const PackedStringArray &p_array);
	Variant(const PackedVector3Array &p_array);

	Type get_type() const { return type; }
	static String get_type_name(Type p_type);
	bool is_null() const { return type == NIL; }
	bool booleanize() const;
	String stringify() const;
	uint32_t hash() const;
	Variant duplicate(bool p_deep = false) const;
	// Same type and value; Strings and StringNames of equal text are equal, as dictionary keys are.
	bool hash_compare(const Variant &p_variant) const;
	// The Godot object this Variant holds (the object's owner pointer), or null.
	GDExtensionObjectPtr _get_object_owner() const;

	operator bool() const;
	operator int64_t() const;
	operator int32_t() const;
	operator int16_t() const;
	operator int8_t() const;
	operator uint64_t() const;
	operator uint32_t() const;
	operator uint16_t() const;
	operator uint8_t() const;
	operator double() const;
	operator float() const;
	operator String() const;
	operator StringName() const;
	operator Vector3() const;
	operator Plane() const;
	operator Quaternion() const;
	operator ::godot::AABB() const;
	operator Basis() const;
	operator Transform3D() const;
	operator ::godot::RID() const;
	operator ObjectID() const;
	operator Object *() const;
	operator Callable() const;
	operator Dictionary() const;
	operator Array() const;
	operator PackedByteArray() const;
	operator PackedInt32Array() const;
	operator PackedInt64Array() const;
	operator PackedFloat32Array() const;
	operator PackedFloat64Array() const;
	operator PackedStringArray() const;
	operator PackedVector3Array() const;

	bool operator==(const Variant &p_other) const;
	bool operator!=(const Variant &p_other) const { return !(*this == p_other); }
};

} // namespace godot

#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/dictionary.hpp>

namespace godot {

// Defined here and not with Callable because the body needs a complete Variant.
template <typename... VarArgs>
Variant Callable::call(const VarArgs &...p_args) const {
	// The extra Variant keeps the array from having size zero when there are no arguments. It is
	// not counted: call(1, 2) builds three Variants but passes two pointers and a count of 2.
	const Variant args[sizeof...(p_args) + 1] = { Variant(p_args)..., Variant() };
	const Variant *argptrs[sizeof...(p_args) + 1];
	for (size_t i = 0; i < sizeof...(p_args); i++) {
		argptrs[i] = &args[i];
	}
	// The error stays local, so a caller sees just the returned Variant, which is NIL for an empty
	// Callable.
	GDExtensionCallError error;
	return _call(argptrs, (int)sizeof...(p_args), error);
}

template <typename... VarArgs>
String vformat(const String &p_text, const VarArgs... p_args) {
	const Variant args[sizeof...(p_args) + 1] = { Variant(p_args)..., Variant() };
	const Variant *argptrs[sizeof...(p_args) + 1];
	for (size_t i = 0; i < sizeof...(p_args); i++) {
		argptrs[i] = &args[i];
	}
	return vformat_impl(p_text, argptrs, (int)sizeof...(p_args));
}

} // namespace godot
