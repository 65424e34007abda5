/*
 * Gives Godot's typed arrays a C++ element type. variant_type_of maps T to a Variant type at
 * compile time, and the TypedArray constructors record that type on the array before they add
 * elements.
 */
#pragma once

#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <type_traits>

namespace godot {

namespace internal {
template <typename T>
constexpr Variant::Type variant_type_of() {
	// bool must be tested before the integers, as is_integral holds for it too. An unlisted T, not
	// just an object pointer, falls through to OBJECT, so a new value type needs its own branch.
	if constexpr (std::is_same_v<T, bool>) return Variant::BOOL;
	else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return Variant::INT;
	else if constexpr (std::is_floating_point_v<T>) return Variant::FLOAT;
	else if constexpr (std::is_same_v<T, String>) return Variant::STRING;
	else if constexpr (std::is_same_v<T, StringName>) return Variant::STRING_NAME;
	else if constexpr (std::is_same_v<T, Vector3>) return Variant::VECTOR3;
	else if constexpr (std::is_same_v<T, Plane>) return Variant::PLANE;
	else if constexpr (std::is_same_v<T, Quaternion>) return Variant::QUATERNION;
	else if constexpr (std::is_same_v<T, ::godot::AABB>) return Variant::AABB;
	else if constexpr (std::is_same_v<T, Basis>) return Variant::BASIS;
	else if constexpr (std::is_same_v<T, Transform3D>) return Variant::TRANSFORM3D;
	else if constexpr (std::is_same_v<T, ::godot::RID>) return Variant::RID;
	else if constexpr (std::is_same_v<T, Callable>) return Variant::CALLABLE;
	else if constexpr (std::is_same_v<T, Dictionary>) return Variant::DICTIONARY;
	else if constexpr (std::is_same_v<T, Array>) return Variant::ARRAY;
	else if constexpr (std::is_same_v<T, PackedVector3Array>) return Variant::PACKED_VECTOR3_ARRAY;
	else if constexpr (std::is_same_v<T, PackedFloat32Array>) return Variant::PACKED_FLOAT32_ARRAY;
	else if constexpr (std::is_same_v<T, PackedFloat64Array>) return Variant::PACKED_FLOAT64_ARRAY;
	else if constexpr (std::is_same_v<T, PackedInt32Array>) return Variant::PACKED_INT32_ARRAY;
	else if constexpr (std::is_same_v<T, PackedInt64Array>) return Variant::PACKED_INT64_ARRAY;
	else if constexpr (std::is_same_v<T, PackedByteArray>) return Variant::PACKED_BYTE_ARRAY;
	else if constexpr (std::is_same_v<T, PackedStringArray>) return Variant::PACKED_STRING_ARRAY;
	else if constexpr (std::is_same_v<T, Variant>) return Variant::NIL;
	else return Variant::OBJECT;
}
} // namespace internal

// An Array whose elements are all of type T (the array records the type, as Godot's typed arrays do).
template <typename T>
class TypedArray : public Array {
public:
	// The class name stays empty, so for object pointers only OBJECT is recorded, not which class
	// T points to.
	TypedArray() { set_typed(internal::variant_type_of<T>(), StringName(), Variant()); }
	// Delegates first so the type is set, then pushes the elements into a new array; later
	// additions to p_array do not appear here. Copying a TypedArray of the same T uses the
	// implicit copy constructor instead of this loop.
	TypedArray(const Array &p_array) : TypedArray() {
		for (int64_t i = 0; i < p_array.size(); i++) {
			push_back(p_array[i]);
		}
	}
	TypedArray(const Variant &p_variant) : TypedArray(Array(p_variant)) {}
};

} // namespace godot
