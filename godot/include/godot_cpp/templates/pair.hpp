/*
 * Defines two plain value pairs, one with both members writable and one whose key is fixed once
 * built.
 */
#pragma once

namespace godot {

template <typename F, typename S>
struct Pair {
	F first;
	S second;

	Pair() : first(), second() {}
	Pair(F p_first, const S &p_second) : first(p_first), second(p_second) {}
};

template <typename K, typename V>
struct KeyValue {
	// Const, so code iterating a map cannot change a key under its index.
	const K key;
	V value;

	void operator=(const KeyValue &p_kv) = delete;
	KeyValue(const KeyValue &p_kv) : key(p_kv.key), value(p_kv.value) {}
	KeyValue(const K &p_key, const V &p_value) : key(p_key), value(p_value) {}
};

} // namespace godot
