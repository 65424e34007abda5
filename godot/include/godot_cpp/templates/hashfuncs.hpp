/*
 * Supplies the default hash and equality for the hash containers. Ids, pointers, integers and
 * enums are widened to 64 bits and mixed down to 32, while strings use their own hash(). Keys that
 * compare equal must hash equal, or a lookup misses them.
 */
#pragma once

#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <cstdint>
#include <type_traits>

namespace godot {

inline uint32_t hash_fmix32(uint32_t h) {
	h ^= h >> 16;
	h *= 0x85ebca6b;
	h ^= h >> 13;
	h *= 0xc2b2ae35;
	h ^= h >> 16;
	return h;
}

inline uint32_t hash_one_uint64(uint64_t p_int) {
	uint64_t v = p_int;
	v = (~v) + (v << 18);
	v = v ^ (v >> 31);
	v = v * 21;
	v = v ^ (v >> 11);
	v = v + (v << 6);
	v = v ^ (v >> 22);
	return uint32_t(v);
}

// Mixes one word into a running hash: pass the previous result as p_seed to chain several. The
// shift pairs are left rotations, by 15 and 13 bits.
inline uint32_t hash_murmur3_one_32(uint32_t p_in, uint32_t p_seed = 0x7F07C65) {
	p_in *= 0xcc9e2d51;
	p_in = (p_in << 15) | (p_in >> 17);
	p_in *= 0x1b873593;
	p_seed ^= p_in;
	p_seed = (p_seed << 13) | (p_seed >> 19);
	p_seed = p_seed * 5 + 0xe6546b64;
	return p_seed;
}

struct HashMapHasherDefault {
	static uint32_t hash(const String &p_string) { return p_string.hash(); }
	static uint32_t hash(const StringName &p_string_name) { return p_string_name.hash(); }
	static uint32_t hash(const RID &p_rid) { return hash_one_uint64((uint64_t)p_rid.get_id()); }
	static uint32_t hash(const ObjectID &p_id) { return hash_one_uint64((uint64_t)p_id); }
	// As a non-template, this overload wins over the pointer template, so a C string hashes by its
	// text and other pointers by address.
	static uint32_t hash(const char *p_cstr) { return String(p_cstr).hash(); }
	template <typename T>
	static uint32_t hash(const T *p_pointer) { return hash_one_uint64((uint64_t)(uintptr_t)p_pointer); }
	template <typename T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
	static uint32_t hash(T p_value) { return hash_one_uint64((uint64_t)p_value); }
};

template <typename T>
struct HashMapComparatorDefault {
	static bool compare(const T &p_lhs, const T &p_rhs) { return p_lhs == p_rhs; }
};

} // namespace godot
