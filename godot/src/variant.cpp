/*
 * Implements a tagged value type and the shared array and dictionary containers that hold such
 * values. A Variant keeps its payload in an inline buffer, and its type tag decides which
 * destructor, copy constructor or conversion applies, so the tag and the buffer have to change
 * together. Array and Dictionary are handles to reference-counted records: copying a handle, also
 * inside a Variant, shares the contents, and duplicate() makes a separate record. Printing and
 * comparing recurse between the two sides, since containers handle their elements as Variants. The
 * counts are atomic, but changes to the contents are not locked.
 */
#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/templates/hashfuncs.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace godot {

// Stops the build when one of these payloads outgrows its limit, because placement new into the
// buffer would not notice.
static_assert(sizeof(Transform3D) <= 12 * sizeof(real_t) && sizeof(String) <= 48 && sizeof(PackedVector3Array) <= 48,
		"Variant storage too small");

// Arrays and dictionaries are shared records; each side frees them with its own code (no virtual
// deleters), so a record made by one library may die in another.
struct Array::Data {
	// Starts at 1 for the handle that creates the record; the handle that takes it from 1 to 0
	// deletes it.
	std::atomic<int> refcount{ 1 };
	std::vector<Variant> items;
	// NIL marks an untyped array, which is what is_typed() tests for.
	uint32_t typed_builtin = Variant::NIL;
	StringName typed_class_name;
};

// Pairs stay in insertion order, so keys(), values() and the printed text follow that order.
// Lookup is a linear scan and does not use Variant::hash().
struct Dictionary::Data {
	std::atomic<int> refcount{ 1 };
	std::vector<std::pair<Variant, Variant>> items;

	// Returns the position of the matching key, or -1. It compares with hash_compare instead of
	// ==, so the rules for what counts as the same key are found there.
	int64_t find(const Variant &p_key) const {
		for (size_t i = 0; i < items.size(); i++) {
			if (items[i].first.hash_compare(p_key)) {
				return (int64_t)i;
			}
		}
		return -1;
	}
};

// ---- Variant ----

void Variant::_clear() {
	// The payloads sit in a raw buffer, so those that own memory need their destructor called by
	// hand. A type that gets a placement new in _copy_from needs its case here too, or its memory
	// is never released.
	switch (type) {
		case STRING: _as<String>().~String(); break;
		case STRING_NAME: _as<StringName>().~StringName(); break;
		case CALLABLE: _as<Callable>().~Callable(); break;
		case DICTIONARY: _as<Dictionary>().~Dictionary(); break;
		case ARRAY: _as<Array>().~Array(); break;
		case PACKED_BYTE_ARRAY: _as<PackedByteArray>().~PackedByteArray(); break;
		case PACKED_INT32_ARRAY: _as<PackedInt32Array>().~PackedInt32Array(); break;
		case PACKED_INT64_ARRAY: _as<PackedInt64Array>().~PackedInt64Array(); break;
		case PACKED_FLOAT32_ARRAY: _as<PackedFloat32Array>().~PackedFloat32Array(); break;
		case PACKED_FLOAT64_ARRAY: _as<PackedFloat64Array>().~PackedFloat64Array(); break;
		case PACKED_STRING_ARRAY: _as<PackedStringArray>().~PackedStringArray(); break;
		case PACKED_VECTOR3_ARRAY: _as<PackedVector3Array>().~PackedVector3Array(); break;
		default: break;
	}
	// Makes a second _clear() harmless, since the payload can then not be destroyed twice.
	type = NIL;
}

// Builds the copy without destroying what the buffer held, so it may be called only on a new or
// cleared Variant. Copies of arrays and dictionaries share their record with the source.
void Variant::_copy_from(const Variant &p_other) {
	switch (p_other.type) {
		case STRING: new (mem) String(p_other._as<String>()); break;
		case STRING_NAME: new (mem) StringName(p_other._as<StringName>()); break;
		case CALLABLE: new (mem) Callable(p_other._as<Callable>()); break;
		case DICTIONARY: new (mem) Dictionary(p_other._as<Dictionary>()); break;
		case ARRAY: new (mem) Array(p_other._as<Array>()); break;
		case PACKED_BYTE_ARRAY: new (mem) PackedByteArray(p_other._as<PackedByteArray>()); break;
		case PACKED_INT32_ARRAY: new (mem) PackedInt32Array(p_other._as<PackedInt32Array>()); break;
		case PACKED_INT64_ARRAY: new (mem) PackedInt64Array(p_other._as<PackedInt64Array>()); break;
		case PACKED_FLOAT32_ARRAY: new (mem) PackedFloat32Array(p_other._as<PackedFloat32Array>()); break;
		case PACKED_FLOAT64_ARRAY: new (mem) PackedFloat64Array(p_other._as<PackedFloat64Array>()); break;
		case PACKED_STRING_ARRAY: new (mem) PackedStringArray(p_other._as<PackedStringArray>()); break;
		case PACKED_VECTOR3_ARRAY: new (mem) PackedVector3Array(p_other._as<PackedVector3Array>()); break;
		// Plain values are copied as bytes. OBJECT is one of them: the engine pointer is copied
		// and no reference is taken, so a Variant does not keep an object alive.
		default: std::memcpy(mem, p_other.mem, sizeof(mem)); break;
	}
	// Set last, so the tag does not name a payload whose construction failed.
	type = p_other.type;
}

Variant::Variant(const Variant &p_other) { _copy_from(p_other); }
// Moves by copying and clearing, so the source is always NIL afterwards.
Variant::Variant(Variant &&p_other) {
	_copy_from(p_other);
	p_other._clear();
}
Variant &Variant::operator=(const Variant &p_other) {
	if (this != &p_other) {
		// The copy comes first because p_other may live inside this Variant's own contents.
		// Setting a Variant to an element of the array it holds would otherwise free that element
		// before it is read.
		Variant copy(p_other);
		_clear();
		_copy_from(copy);
	}
	return *this;
}
Variant &Variant::operator=(Variant &&p_other) {
	if (this != &p_other) {
		// Takes the value out of the source before _clear(), for the same reason as in the copying
		// assignment.
		Variant copy(std::move(p_other));
		_clear();
		_copy_from(copy);
	}
	return *this;
}

Variant::Variant(bool p_bool) {
	type = BOOL;
	_as<bool>() = p_bool;
}
// Stored as 64 bits whatever the width of long on the platform, so readers of an INT deal with one
// payload size.
Variant::Variant(long p_int) {
	type = INT;
	_as<int64_t>() = (int64_t)p_int;
}
Variant::Variant(double p_float) {
	type = FLOAT;
	_as<double>() = p_float;
}
Variant::Variant(const String &p_string) {
	// Placement new is needed because the buffer holds no live String that could be assigned to.
	new (mem) String(p_string);
	type = STRING;
}
Variant::Variant(const StringName &p_name) {
	new (mem) StringName(p_name);
	type = STRING_NAME;
}
Variant::Variant(const Vector3 &p_vector) {
	new (mem) Vector3(p_vector);
	type = VECTOR3;
}
Variant::Variant(const Plane &p_plane) {
	new (mem) Plane(p_plane);
	type = PLANE;
}
Variant::Variant(const Quaternion &p_quaternion) {
	new (mem) Quaternion(p_quaternion);
	type = QUATERNION;
}
// Inside Variant the bare name AABB is the enum value, so the class has to be written with its
// full name. The same goes for RID.
Variant::Variant(const ::godot::AABB &p_aabb) {
	new (mem)::godot::AABB(p_aabb);
	type = AABB;
}
Variant::Variant(const Basis &p_basis) {
	new (mem) Basis(p_basis);
	type = BASIS;
}
Variant::Variant(const Transform3D &p_transform) {
	new (mem) Transform3D(p_transform);
	type = TRANSFORM3D;
}
Variant::Variant(const ::godot::RID &p_rid) {
	new (mem)::godot::RID(p_rid);
	type = RID;
}
// Stores the engine's pointer, not the wrapper. A null object still gives the type OBJECT, which
// is distinct from NIL.
Variant::Variant(const Object *p_object) {
	_as<GDExtensionObjectPtr>() = p_object ? p_object->_owner : nullptr;
	type = OBJECT;
}
Variant::Variant(const Callable &p_callable) {
	new (mem) Callable(p_callable);
	type = CALLABLE;
}
Variant::Variant(const Dictionary &p_dictionary) {
	new (mem) Dictionary(p_dictionary);
	type = DICTIONARY;
}
Variant::Variant(const Array &p_array) {
	new (mem) Array(p_array);
	type = ARRAY;
}
// The packed array constructors differ only in class and tag. A type added to this list also needs
// its cases in the switches that destroy, copy, convert and compare.
#define KELVO_PACKED_CTOR(m_class, m_type)        \
	Variant::Variant(const m_class &p_array) {    \
		new (mem) m_class(p_array);               \
		type = m_type;                            \
	}
KELVO_PACKED_CTOR(PackedByteArray, PACKED_BYTE_ARRAY)
KELVO_PACKED_CTOR(PackedInt32Array, PACKED_INT32_ARRAY)
KELVO_PACKED_CTOR(PackedInt64Array, PACKED_INT64_ARRAY)
KELVO_PACKED_CTOR(PackedFloat32Array, PACKED_FLOAT32_ARRAY)
KELVO_PACKED_CTOR(PackedFloat64Array, PACKED_FLOAT64_ARRAY)
KELVO_PACKED_CTOR(PackedStringArray, PACKED_STRING_ARRAY)
KELVO_PACKED_CTOR(PackedVector3Array, PACKED_VECTOR3_ARRAY)
#undef KELVO_PACKED_CTOR

String Variant::get_type_name(Type p_type) {
	// Indexed by the enum's numeric value, so the order here must match Type exactly. A value
	// outside the enum gives an empty string.
	static const char *const names[VARIANT_MAX] = {
		"Nil", "bool", "int", "float", "String", "Vector2", "Vector2i", "Rect2", "Rect2i", "Vector3",
		"Vector3i", "Transform2D", "Vector4", "Vector4i", "Plane", "Quaternion", "AABB", "Basis", "Transform3D", "Projection",
		"Color", "StringName", "NodePath", "RID", "Object", "Callable", "Signal", "Dictionary", "Array", "PackedByteArray",
		"PackedInt32Array", "PackedInt64Array", "PackedFloat32Array", "PackedFloat64Array", "PackedStringArray", "PackedVector2Array", "PackedVector3Array", "PackedColorArray", "PackedVector4Array"
	};
	return (p_type >= 0 && p_type < VARIANT_MAX) ? String(names[p_type]) : String("");
}

// Null for every other type as well as for an OBJECT that holds null, so the result alone does not
// tell the two apart.
GDExtensionObjectPtr Variant::_get_object_owner() const { return type == OBJECT ? _as<GDExtensionObjectPtr>() : nullptr; }

bool Variant::booleanize() const { return (bool)*this; }

// Numbers are false at zero and containers when empty. Geometry values are compared with a
// default-constructed one, so whatever Basis() or Quaternion() builds counts as false, even if it
// is not all zeros.
Variant::operator bool() const {
	switch (type) {
		case NIL: return false;
		case BOOL: return _as<bool>();
		case INT: return _as<int64_t>() != 0;
		case FLOAT: return _as<double>() != 0.0;
		case STRING: return !_as<String>().is_empty();
		case STRING_NAME: return !_as<StringName>().is_empty();
		case VECTOR3: return _as<Vector3>() != Vector3();
		case PLANE: return _as<Plane>() != Plane();
		case QUATERNION: return _as<Quaternion>() != Quaternion();
		case AABB: return _as<::godot::AABB>() != ::godot::AABB();
		case BASIS: return _as<Basis>() != Basis();
		case TRANSFORM3D: return _as<Transform3D>() != Transform3D();
		case RID: return _as<::godot::RID>().is_valid();
		case OBJECT: return _as<GDExtensionObjectPtr>() != nullptr;
		case CALLABLE: return !_as<Callable>().is_null();
		case DICTIONARY: return !_as<Dictionary>().is_empty();
		case ARRAY: return !_as<Array>().is_empty();
		case PACKED_BYTE_ARRAY: return !_as<PackedByteArray>().is_empty();
		case PACKED_INT32_ARRAY: return !_as<PackedInt32Array>().is_empty();
		case PACKED_INT64_ARRAY: return !_as<PackedInt64Array>().is_empty();
		case PACKED_FLOAT32_ARRAY: return !_as<PackedFloat32Array>().is_empty();
		case PACKED_FLOAT64_ARRAY: return !_as<PackedFloat64Array>().is_empty();
		case PACKED_STRING_ARRAY: return !_as<PackedStringArray>().is_empty();
		case PACKED_VECTOR3_ARRAY: return !_as<PackedVector3Array>().is_empty();
		default: return false;
	}
}

// A FLOAT loses its fraction toward zero, so -2.7 gives -2. Text goes through to_int, which picks
// digits out of mixed text. Types without a case, STRING_NAME among them, give 0.
Variant::operator int64_t() const {
	switch (type) {
		case BOOL: return _as<bool>() ? 1 : 0;
		case INT: return _as<int64_t>();
		case FLOAT: return (int64_t)_as<double>();
		case STRING: return _as<String>().to_int();
		default: return 0;
	}
}
// The star belongs to *this: the line casts the Variant to int64_t and then narrows the result,
// and nothing is multiplied. Values that do not fit wrap around, so 300 read as uint8_t in the
// last of these gives 44.
Variant::operator int32_t() const { return (int32_t)(int64_t) * this; }
Variant::operator int16_t() const { return (int16_t)(int64_t) * this; }
Variant::operator int8_t() const { return (int8_t)(int64_t) * this; }
// A negative INT wraps as well: -1 becomes the largest uint64_t.
Variant::operator uint64_t() const { return (uint64_t)(int64_t) * this; }
Variant::operator uint32_t() const { return (uint32_t)(int64_t) * this; }
Variant::operator uint16_t() const { return (uint16_t)(int64_t) * this; }
Variant::operator uint8_t() const { return (uint8_t)(int64_t) * this; }

Variant::operator double() const {
	switch (type) {
		case BOOL: return _as<bool>() ? 1.0 : 0.0;
		case INT: return (double)_as<int64_t>();
		case FLOAT: return _as<double>();
		case STRING: return _as<String>().to_float();
		default: return 0.0;
	}
}
Variant::operator float() const { return (float)(double)*this; }

Variant::operator String() const { return stringify(); }
// Types other than STRING_NAME go through their text form, so the INT 5 becomes the name 5.
Variant::operator StringName() const {
	if (type == STRING_NAME) {
		return _as<StringName>();
	}
	return StringName(stringify());
}

Variant::operator Vector3() const { return type == VECTOR3 ? _as<Vector3>() : Vector3(); }
Variant::operator Plane() const { return type == PLANE ? _as<Plane>() : Plane(); }
// Quaternion, Basis and Transform3D convert into one another. Coming from a transform only the
// rotation part is used and the origin is dropped.
Variant::operator Quaternion() const {
	switch (type) {
		case QUATERNION: return _as<Quaternion>();
		case BASIS: return _as<Basis>().get_quaternion();
		case TRANSFORM3D: return _as<Transform3D>().basis.get_quaternion();
		default: return Quaternion();
	}
}
Variant::operator ::godot::AABB() const { return type == AABB ? _as<::godot::AABB>() : ::godot::AABB(); }
Variant::operator Basis() const {
	switch (type) {
		case BASIS: return _as<Basis>();
		case QUATERNION: return Basis(_as<Quaternion>());
		case TRANSFORM3D: return _as<Transform3D>().basis;
		default: return Basis();
	}
}
Variant::operator Transform3D() const {
	switch (type) {
		case TRANSFORM3D: return _as<Transform3D>();
		// A bare rotation carries no position, so the origin is the default vector.
		case BASIS: return Transform3D(_as<Basis>(), Vector3());
		case QUATERNION: return Transform3D(Basis(_as<Quaternion>()), Vector3());
		default: return Transform3D();
	}
}
Variant::operator ::godot::RID() const { return type == RID ? _as<::godot::RID>() : ::godot::RID(); }
// An INT is taken as the id itself. For an OBJECT the engine is asked, which requires the stored
// pointer to refer to a living object; a null pointer yields the default id instead.
Variant::operator ObjectID() const {
	if (type == INT) {
		return ObjectID((uint64_t)_as<int64_t>());
	}
	if (type == OBJECT && _as<GDExtensionObjectPtr>()) {
		return ObjectID(internal::gdextension_interface_object_get_instance_id(_as<GDExtensionObjectPtr>()));
	}
	return ObjectID();
}
Variant::operator Object *() const {
	if (type != OBJECT) {
		return nullptr;
	}
	// Finds the wrapper that belongs to the stored engine pointer, reversing what the constructor
	// from Object did.
	return internal::get_object_instance_binding<Object>(_as<GDExtensionObjectPtr>());
}
Variant::operator Callable() const { return type == CALLABLE ? _as<Callable>() : Callable(); }
Variant::operator Dictionary() const { return type == DICTIONARY ? _as<Dictionary>() : Dictionary(); }

// For an ARRAY the result is another handle to the same record, so changes made through it show up
// in this Variant. From a packed array a new Array is built on each call, and changes to that one
// do not come back.
Variant::operator Array() const {
	switch (type) {
		case ARRAY: return _as<Array>();
#define KELVO_PACKED_TO_ARRAY(m_class, m_type)              \
	case m_type: {                                          \
		Array a;                                            \
		for (const auto &item : _as<m_class>()) {           \
			a.push_back(Variant(item));                     \
		}                                                   \
		return a;                                           \
	}
			// The conversions between packed types and stringify() both pass through this list. A
			// packed type that is absent from it takes the default branch and turns into an empty
			// Array.
			KELVO_PACKED_TO_ARRAY(PackedByteArray, PACKED_BYTE_ARRAY)
			KELVO_PACKED_TO_ARRAY(PackedInt32Array, PACKED_INT32_ARRAY)
			KELVO_PACKED_TO_ARRAY(PackedInt64Array, PACKED_INT64_ARRAY)
			KELVO_PACKED_TO_ARRAY(PackedFloat32Array, PACKED_FLOAT32_ARRAY)
			KELVO_PACKED_TO_ARRAY(PackedFloat64Array, PACKED_FLOAT64_ARRAY)
			KELVO_PACKED_TO_ARRAY(PackedStringArray, PACKED_STRING_ARRAY)
			KELVO_PACKED_TO_ARRAY(PackedVector3Array, PACKED_VECTOR3_ARRAY)
#undef KELVO_PACKED_TO_ARRAY
		default: return Array();
	}
}

// A packed array from its own type, or element by element from an Array or another packed array.
#define KELVO_TO_PACKED(m_class, m_type, m_elem)               \
	Variant::operator m_class() const {                        \
		if (type == m_type) {                                  \
			return _as<m_class>();                             \
		}                                                      \
		m_class r;                                             \
		if (type == ARRAY || (type >= PACKED_BYTE_ARRAY && type <= PACKED_VECTOR4_ARRAY)) { \
			Array a = *this;                                   \
			for (int64_t i = 0; i < a.size(); i++) {           \
				r.push_back((m_elem)a[i]);                     \
			}                                                  \
		}                                                      \
		return r;                                              \
	}
// Any other packed type is first expanded to an Array and then cast element by element, so floats
// 1.9 and 2.2 become the integers 1 and 2. A source that is no array at all gives an empty result.
KELVO_TO_PACKED(PackedByteArray, PACKED_BYTE_ARRAY, uint8_t)
KELVO_TO_PACKED(PackedInt32Array, PACKED_INT32_ARRAY, int32_t)
KELVO_TO_PACKED(PackedInt64Array, PACKED_INT64_ARRAY, int64_t)
KELVO_TO_PACKED(PackedFloat32Array, PACKED_FLOAT32_ARRAY, float)
KELVO_TO_PACKED(PackedFloat64Array, PACKED_FLOAT64_ARRAY, double)
KELVO_TO_PACKED(PackedStringArray, PACKED_STRING_ARRAY, String)
KELVO_TO_PACKED(PackedVector3Array, PACKED_VECTOR3_ARRAY, Vector3)
#undef KELVO_TO_PACKED

String Variant::stringify() const {
	// This text is more than display output: the conversion to StringName and the hash of types
	// without their own case are built on it, so a changed format changes those too.
	switch (type) {
		case NIL: return "<null>";
		case BOOL: return _as<bool>() ? "true" : "false";
		case INT: return itos(_as<int64_t>());
		case FLOAT: return String::num_real(_as<double>());
		case STRING: return _as<String>();
		case STRING_NAME: return _as<StringName>();
		case VECTOR3: return _as<Vector3>();
		case PLANE: return _as<Plane>();
		case QUATERNION: return _as<Quaternion>();
		case AABB: return _as<::godot::AABB>();
		case BASIS: return _as<Basis>();
		case TRANSFORM3D: return _as<Transform3D>();
		case RID: return "RID(" + itos(_as<::godot::RID>().get_id()) + ")";
		case OBJECT: {
			GDExtensionObjectPtr owner = _as<GDExtensionObjectPtr>();
			// Caught here so that the engine is not asked for the id of a null object.
			if (owner == nullptr) {
				return "<Object#null>";
			}
			return "<Object#" + itos((int64_t)internal::gdextension_interface_object_get_instance_id(owner)) + ">";
		}
		case CALLABLE: return _as<Callable>().is_null() ? "null::null" : "<Callable>";
		case DICTIONARY: {
			// The const reference makes d[key] below pick the const operator, which does not
			// insert anything while printing.
			const Dictionary &d = _as<Dictionary>();
			Array keys = d.keys();
			String s = "{ ";
			for (int64_t i = 0; i < keys.size(); i++) {
				if (i > 0) {
					s += ", ";
				}
				const Variant &key = keys[i];
				String k = key.stringify();
				// Quotes are put around text keys only, not around text values: key a with value b
				// prints as { "a": b }.
				if (key.get_type() == STRING) {
					k = "\"" + k + "\"";
				} else if (key.get_type() == STRING_NAME) {
					k = "&\"" + k + "\"";
				}
				s += k + ": " + d[key].stringify();
			}
			return keys.size() == 0 ? String("{  }") : s + " }";
		}
		default: {
			if (type == ARRAY || (type >= PACKED_BYTE_ARRAY && type <= PACKED_VECTOR4_ARRAY)) {
				// A packed array is expanded to an Array first, so one loop serves them all.
				// Elements print without quotes, as in [a, 1].
				Array a = *this;
				String s = "[";
				for (int64_t i = 0; i < a.size(); i++) {
					if (i > 0) {
						s += ", ";
					}
					s += a[i].stringify();
				}
				return s + "]";
			}
			return "";
		}
	}
}

// Types without a case hash their text form, so two such values that print alike get the same
// hash.
uint32_t Variant::hash() const {
	switch (type) {
		case NIL: return 0;
		case BOOL: return _as<bool>() ? 1 : 0;
		case INT: return hash_one_uint64((uint64_t)_as<int64_t>());
		case FLOAT: {
			uint64_t bits;
			double v = _as<double>();
			// Copies the bit pattern, so the fraction takes part in the hash. A conversion to an
			// integer would make 1.2 and 1.7 collide.
			std::memcpy(&bits, &v, sizeof(bits));
			return hash_one_uint64(bits);
		}
		case STRING: return _as<String>().hash();
		case STRING_NAME: return _as<StringName>().hash();
		case RID: return hash_one_uint64((uint64_t)_as<::godot::RID>().get_id());
		// Follows the identity of the object, not its contents.
		case OBJECT: return hash_one_uint64((uint64_t)(uintptr_t)_as<GDExtensionObjectPtr>());
		default: return stringify().hash();
	}
}

// The equality used for dictionary keys. Unlike ==, it keeps INT 1 and FLOAT 1.0 apart as two
// keys, but a STRING and a STRING_NAME with the same text are one key.
bool Variant::hash_compare(const Variant &p_variant) const {
	const bool a_text = type == STRING || type == STRING_NAME;
	const bool b_text = p_variant.type == STRING || p_variant.type == STRING_NAME;
	if (a_text && b_text) {
		return stringify() == p_variant.stringify();
	}
	if (type != p_variant.type) {
		return false;
	}
	if (type == FLOAT) {
		double a = _as<double>(), b = p_variant._as<double>();
		// Only NaN differs from itself, so this treats two NaN values as the same key. With ==
		// alone, an entry stored under NaN could not be found again.
		return a == b || (a != a && b != b);
	}
	return *this == p_variant;
}

bool Variant::operator==(const Variant &p_other) const {
	if (type != p_other.type) {
		// Numbers compare by value, and text by text, across their types.
		if ((type == INT || type == FLOAT) && (p_other.type == INT || p_other.type == FLOAT)) {
			// Both sides become double, so an INT beyond 2 to the power of 53 is rounded first:
			// 9007199254740993 equals the FLOAT 9007199254740992.0.
			return (double)*this == (double)p_other;
		}
		if ((type == STRING || type == STRING_NAME) && (p_other.type == STRING || p_other.type == STRING_NAME)) {
			return stringify() == p_other.stringify();
		}
		return false;
	}
	switch (type) {
		case NIL: return true;
		case BOOL: return _as<bool>() == p_other._as<bool>();
		case INT: return _as<int64_t>() == p_other._as<int64_t>();
		case FLOAT: return _as<double>() == p_other._as<double>();
		case STRING: return _as<String>() == p_other._as<String>();
		case STRING_NAME: return _as<StringName>() == p_other._as<StringName>();
		case VECTOR3: return _as<Vector3>() == p_other._as<Vector3>();
		case PLANE: return _as<Plane>() == p_other._as<Plane>();
		case QUATERNION: return _as<Quaternion>() == p_other._as<Quaternion>();
		case AABB: return _as<::godot::AABB>() == p_other._as<::godot::AABB>();
		case BASIS: return _as<Basis>() == p_other._as<Basis>();
		case TRANSFORM3D: return _as<Transform3D>() == p_other._as<Transform3D>();
		case RID: return _as<::godot::RID>() == p_other._as<::godot::RID>();
		case OBJECT: return _as<GDExtensionObjectPtr>() == p_other._as<GDExtensionObjectPtr>();
		case CALLABLE: return _as<Callable>() == p_other._as<Callable>();
		case DICTIONARY: return _as<Dictionary>() == p_other._as<Dictionary>();
		case ARRAY: return _as<Array>() == p_other._as<Array>();
		case PACKED_BYTE_ARRAY: return _as<PackedByteArray>() == p_other._as<PackedByteArray>();
		case PACKED_INT32_ARRAY: return _as<PackedInt32Array>() == p_other._as<PackedInt32Array>();
		case PACKED_INT64_ARRAY: return _as<PackedInt64Array>() == p_other._as<PackedInt64Array>();
		case PACKED_FLOAT32_ARRAY: return _as<PackedFloat32Array>() == p_other._as<PackedFloat32Array>();
		case PACKED_FLOAT64_ARRAY: return _as<PackedFloat64Array>() == p_other._as<PackedFloat64Array>();
		case PACKED_STRING_ARRAY: return _as<PackedStringArray>() == p_other._as<PackedStringArray>();
		case PACKED_VECTOR3_ARRAY: return _as<PackedVector3Array>() == p_other._as<PackedVector3Array>();
		default: return false;
	}
}

// Only dictionaries and arrays get a new record. An object stays the same object, even in a deep
// copy.
Variant Variant::duplicate(bool p_deep) const {
	switch (type) {
		case DICTIONARY: return _as<Dictionary>().duplicate(p_deep);
		case ARRAY: return _as<Array>().duplicate(p_deep);
		default: return *this;
	}
}

// ---- Array ----

Array::Array() : data(new Data) {}
// The new handle shares the record, so a change through either handle is seen through both.
Array::Array(const Array &p_from) : data(p_from.data) { data->refcount.fetch_add(1); }
// Fills a record of its own instead of sharing the one of p_base, so setting the type leaves the
// source array as it was. The delegated constructor creates that record before set_typed writes to
// it.
Array::Array(const Array &p_base, uint32_t p_type, const StringName &p_class_name, const Variant &p_script) : Array() {
	set_typed(p_type, p_class_name, p_script);
	for (const Variant &v : p_base.data->items) {
		push_back(v);
	}
}
Array &Array::operator=(const Array &p_from) {
	if (data != p_from.data) {
		p_from.data->refcount.fetch_add(1);
		// fetch_sub returns the count before the subtraction, so 1 means that this was the last
		// handle.
		if (data->refcount.fetch_sub(1) == 1) {
			delete data;
		}
		data = p_from.data;
	}
	return *this;
}
Array::~Array() {
	if (data && data->refcount.fetch_sub(1) == 1) {
		delete data;
	}
}
Array::Data *Array::_write() { return data; }

int64_t Array::size() const { return (int64_t)data->items.size(); }
bool Array::is_empty() const { return data->items.empty(); }
void Array::clear() { data->items.clear(); }
// A negative size counts as zero, and added elements are NIL. The result is 0 in every case.
int64_t Array::resize(int64_t p_size) {
	data->items.resize(p_size < 0 ? 0 : (size_t)p_size);
	return 0;
}
void Array::push_back(const Variant &p_value) { data->items.push_back(p_value); }
void Array::append(const Variant &p_value) { push_back(p_value); }
void Array::append_array(const Array &p_array) {
	// Copied first so that an array can be appended to itself; a vector must not insert a range of
	// its own elements.
	std::vector<Variant> copy = p_array.data->items;
	data->items.insert(data->items.end(), copy.begin(), copy.end());
}
void Array::insert(int64_t p_position, const Variant &p_value) {
	// A position equal to size() is valid and appends. Other positions out of range are ignored
	// without an error.
	if (p_position >= 0 && p_position <= size()) {
		data->items.insert(data->items.begin() + p_position, p_value);
	}
}
void Array::remove_at(int64_t p_position) {
	if (p_position >= 0 && p_position < size()) {
		data->items.erase(data->items.begin() + p_position);
	}
}
// Removes the first match only. The search uses ==, so erasing 1.0 also removes an INT 1.
void Array::erase(const Variant &p_value) {
	int64_t at = find(p_value);
	if (at >= 0) {
		remove_at(at);
	}
}
bool Array::has(const Variant &p_value) const { return find(p_value) >= 0; }
// A negative start means the beginning; it is not counted from the end.
int64_t Array::find(const Variant &p_what, int64_t p_from) const {
	for (int64_t i = p_from < 0 ? 0 : p_from; i < size(); i++) {
		if (data->items[(size_t)i] == p_what) {
			return i;
		}
	}
	return -1;
}
Variant Array::front() const { return is_empty() ? Variant() : data->items.front(); }
Variant Array::back() const { return is_empty() ? Variant() : data->items.back(); }
Variant Array::pop_back() {
	if (is_empty()) {
		return Variant();
	}
	// Copied out before the element is destroyed, since a reference to it would be left dangling.
	Variant v = data->items.back();
	data->items.pop_back();
	return v;
}
Variant Array::pop_front() {
	if (is_empty()) {
		return Variant();
	}
	Variant v = data->items.front();
	// The remaining elements all move down by one, so the cost grows with the length of the array.
	data->items.erase(data->items.begin());
	return v;
}
void Array::set(int64_t p_index, const Variant &p_value) {
	if (p_index >= 0 && p_index < size()) {
		data->items[(size_t)p_index] = p_value;
	}
}
// Answers NIL for an index out of range, which looks the same as a stored NIL.
Variant Array::get(int64_t p_index) const { return (p_index >= 0 && p_index < size()) ? data->items[(size_t)p_index] : Variant(); }
// Unlike get(), this does no range check, so the index must lie between 0 and size() - 1. The
// reference holds only until a change to the array moves its elements.
const Variant &Array::operator[](int64_t p_index) const { return data->items[(size_t)p_index]; }
Variant &Array::operator[](int64_t p_index) { return data->items[(size_t)p_index]; }
Array Array::duplicate(bool p_deep) const {
	Array a;
	a.data->typed_builtin = data->typed_builtin;
	a.data->typed_class_name = data->typed_class_name;
	for (const Variant &v : data->items) {
		// A shallow copy takes nested containers as handles, so these stay shared with the source.
		// A deep copy goes through Variant::duplicate and separates them at each level.
		a.data->items.push_back(p_deep ? v.duplicate(true) : v);
	}
	return a;
}
void Array::reverse() {
	std::vector<Variant> &v = data->items;
	// j is one past the right-hand element, which keeps the unsigned index from dropping below
	// zero. An empty array stops at once, and with three elements only the first and last are
	// swapped.
	for (size_t i = 0, j = v.size(); i + 1 < j; i++, j--) {
		std::swap(v[i], v[j - 1]);
	}
}
void Array::set_typed(uint32_t p_type, const StringName &p_class_name, const Variant &p_script) {
	(void)p_script;
	data->typed_builtin = p_type;
	data->typed_class_name = p_class_name;
}
bool Array::is_typed() const { return data->typed_builtin != Variant::NIL; }
// The class name counts too, so two arrays typed as objects of different classes are not the same
// type.
bool Array::is_same_typed(const Array &p_array) const {
	return data->typed_builtin == p_array.data->typed_builtin && data->typed_class_name == p_array.data->typed_class_name;
}
uint32_t Array::get_typed_builtin() const { return data->typed_builtin; }
StringName Array::get_typed_class_name() const { return data->typed_class_name; }
bool Array::operator==(const Array &p_array) const {
	// The same record is equal without a look at the elements, so an array holding NaN equals
	// itself although the NaN does not.
	if (data == p_array.data) {
		return true;
	}
	if (size() != p_array.size()) {
		return false;
	}
	// Elements are compared with ==, so [1] equals [1.0]. The element type set by set_typed plays
	// no part.
	for (int64_t i = 0; i < size(); i++) {
		if (!(data->items[(size_t)i] == p_array.data->items[(size_t)i])) {
			return false;
		}
	}
	return true;
}

// ---- Dictionary ----

Dictionary::Dictionary() : data(new Data) {}
Dictionary::Dictionary(const Dictionary &p_from) : data(p_from.data) { data->refcount.fetch_add(1); }
Dictionary &Dictionary::operator=(const Dictionary &p_from) {
	if (data != p_from.data) {
		p_from.data->refcount.fetch_add(1);
		if (data->refcount.fetch_sub(1) == 1) {
			delete data;
		}
		data = p_from.data;
	}
	return *this;
}
Dictionary::~Dictionary() {
	if (data && data->refcount.fetch_sub(1) == 1) {
		delete data;
	}
}
Dictionary::Data *Dictionary::_write() { return data; }

int64_t Dictionary::size() const { return (int64_t)data->items.size(); }
bool Dictionary::is_empty() const { return data->items.empty(); }
void Dictionary::clear() { data->items.clear(); }
bool Dictionary::has(const Variant &p_key) const { return data->find(p_key) >= 0; }
// An empty list of keys gives true.
bool Dictionary::has_all(const Array &p_keys) const {
	for (int64_t i = 0; i < p_keys.size(); i++) {
		if (!has(p_keys[i])) {
			return false;
		}
	}
	return true;
}
bool Dictionary::erase(const Variant &p_key) {
	int64_t at = data->find(p_key);
	if (at < 0) {
		return false;
	}
	// The pairs behind it move up, so the insertion order of the rest is kept.
	data->items.erase(data->items.begin() + at);
	return true;
}
Variant Dictionary::get(const Variant &p_key, const Variant &p_default) const {
	int64_t at = data->find(p_key);
	return at < 0 ? p_default : data->items[(size_t)at].second;
}
// A key that is present keeps its value, even if that is NIL; the default is stored only when the
// key is missing.
Variant Dictionary::get_or_add(const Variant &p_key, const Variant &p_default) {
	int64_t at = data->find(p_key);
	if (at < 0) {
		data->items.emplace_back(p_key, p_default);
		return p_default;
	}
	return data->items[(size_t)at].second;
}
// Builds a separate Array, so a caller may walk through it while changing the dictionary.
Array Dictionary::keys() const {
	Array a;
	for (const auto &item : data->items) {
		a.push_back(item.first);
	}
	return a;
}
Array Dictionary::values() const {
	Array a;
	for (const auto &item : data->items) {
		a.push_back(item.second);
	}
	return a;
}
void Dictionary::merge(const Dictionary &p_dictionary, bool p_overwrite) {
	// Working on a copy allows a dictionary to be merged into itself, and new pairs cannot disturb
	// the loop.
	std::vector<std::pair<Variant, Variant>> other = p_dictionary.data->items;
	for (const auto &item : other) {
		if (p_overwrite || !has(item.first)) {
			(*this)[item.first] = item.second;
		}
	}
}
Dictionary Dictionary::duplicate(bool p_deep) const {
	Dictionary d;
	for (const auto &item : data->items) {
		// Appends without a lookup, since the keys of the source are already distinct. Even a deep
		// copy duplicates only the values; a container used as a key stays shared.
		d.data->items.emplace_back(item.first, p_deep ? item.second.duplicate(true) : item.second);
	}
	return d;
}
const Variant &Dictionary::operator[](const Variant &p_key) const {
	// A missing key is answered with this one shared NIL, so a reference can be returned without
	// inserting anything.
	static const Variant nil;
	int64_t at = data->find(p_key);
	return at < 0 ? nil : data->items[(size_t)at].second;
}
// Adds a missing key with a NIL value, so even reading through this form makes the dictionary
// grow. The reference lasts only until the next insertion or removal.
Variant &Dictionary::operator[](const Variant &p_key) {
	int64_t at = data->find(p_key);
	if (at < 0) {
		data->items.emplace_back(p_key, Variant());
		return data->items.back().second;
	}
	return data->items[(size_t)at].second;
}
bool Dictionary::operator==(const Dictionary &p_dictionary) const {
	if (data == p_dictionary.data) {
		return true;
	}
	if (size() != p_dictionary.size()) {
		return false;
	}
	// Checking one direction is enough, because the sizes match and the keys are distinct. The
	// order of the pairs does not matter. Keys follow hash_compare but values follow ==, so a
	// value of 1 equals 1.0 while a key of 1 does not match 1.0.
	for (const auto &item : data->items) {
		int64_t at = p_dictionary.data->find(item.first);
		if (at < 0 || !(p_dictionary.data->items[(size_t)at].second == item.second)) {
			return false;
		}
	}
	return true;
}

} // namespace godot
