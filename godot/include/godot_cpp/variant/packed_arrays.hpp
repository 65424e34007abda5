/*
 * Provides Godot's packed arrays as thin classes over one std::vector template. The template holds
 * the storage and the element operations, and a macro then derives a named class per element type,
 * adding construction from a list, duplicate() and slice(). Copying an array copies its elements,
 * so a change to one copy does not show in another. Named accessors such as get() and set() check
 * their index, while operator[] and the raw pointers do not.
 */
#pragma once

#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace godot {

namespace internal {

// The common body of the packed arrays: a plain value-semantics array of one element type.
template <typename T>
class PackedArray {
protected:
	std::vector<T> items;

public:
	// Iterators are raw pointers into the vector, so an operation that reallocates it, such as a
	// growing push_back, leaves them dangling.
	typedef T *Iterator;
	typedef const T *ConstIterator;

	int64_t size() const { return (int64_t)items.size(); }
	bool is_empty() const { return items.empty(); }
	void clear() { items.clear(); }
	int64_t resize(int64_t p_new_size) {
		// A negative size counts as 0. Added numeric elements start at 0.
		items.resize(p_new_size < 0 ? 0 : (size_t)p_new_size);
		return 0;
	}
	bool push_back(const T &p_value) {
		items.push_back(p_value);
		return true;
	}
	bool append(const T &p_value) { return push_back(p_value); }
	void append_array(const PackedArray &p_array) { items.insert(items.end(), p_array.items.begin(), p_array.items.end()); }
	int64_t insert(int64_t p_at_index, const T &p_value) {
		// An index equal to size() is allowed and appends; anything beyond returns 1 and changes
		// nothing.
		if (p_at_index < 0 || p_at_index > size()) {
			return 1;
		}
		items.insert(items.begin() + p_at_index, p_value);
		return 0;
	}
	void remove_at(int64_t p_index) {
		if (p_index >= 0 && p_index < size()) {
			items.erase(items.begin() + p_index);
		}
	}
	void set(int64_t p_index, const T &p_value) {
		if (p_index >= 0 && p_index < size()) {
			items[(size_t)p_index] = p_value;
		}
	}
	// Out of range gives T(), which a caller can't tell from a stored default such as 0.
	T get(int64_t p_index) const { return (p_index >= 0 && p_index < size()) ? items[(size_t)p_index] : T(); }
	bool has(const T &p_value) const { return find(p_value) != -1; }
	int64_t find(const T &p_value, int64_t p_from = 0) const {
		for (int64_t i = p_from < 0 ? 0 : p_from; i < size(); i++) {
			if (items[(size_t)i] == p_value) {
				return i;
			}
		}
		return -1;
	}
	void fill(const T &p_value) {
		for (T &item : items) {
			item = p_value;
		}
	}
	void reverse() {
		// j is one past the element to swap, so an empty array (j = 0) never computes j - 1. With
		// five elements it swaps 0 with 4 and 1 with 3, then stops at i = 2, j = 3.
		for (size_t i = 0, j = items.size(); i + 1 < j; i++, j--) {
			T t = items[i];
			items[i] = items[j - 1];
			items[j - 1] = t;
		}
	}

	const T &operator[](int64_t p_index) const { return items[(size_t)p_index]; }
	T &operator[](int64_t p_index) { return items[(size_t)p_index]; }
	const T *ptr() const { return items.data(); }
	T *ptrw() { return items.data(); }
	Iterator begin() { return items.data(); }
	Iterator end() { return items.data() + items.size(); }
	ConstIterator begin() const { return items.data(); }
	ConstIterator end() const { return items.data() + items.size(); }

	bool operator==(const PackedArray &p_other) const { return items == p_other.items; }
	bool operator!=(const PackedArray &p_other) const { return items != p_other.items; }
};

} // namespace internal

// slice() takes the half-open range from p_begin to p_end, clamped to the array: slice(1, 3) of
// {5, 6, 7, 8} gives {6, 7}. Negative positions do not count from the end; a negative p_end gives
// an empty array.
#define KELVO_PACKED_ARRAY(m_name, m_type)                         \
	class m_name : public internal::PackedArray<m_type> {          \
	public:                                                        \
		m_name() {}                                                \
		m_name(std::initializer_list<m_type> p_init) {             \
			items.assign(p_init.begin(), p_init.end());            \
		}                                                          \
		m_name duplicate() const { return *this; }                 \
		m_name slice(int64_t p_begin, int64_t p_end = 0x7FFFFFFF) const { \
			m_name r;                                              \
			if (p_begin < 0) p_begin = 0;                          \
			if (p_end > size()) p_end = size();                    \
			for (int64_t i = p_begin; i < p_end; i++)              \
				r.push_back(items[(size_t)i]);                     \
			return r;                                              \
		}                                                          \
	};

// Separate classes rather than aliases, so overloads and std::is_same tests can tell them apart
// from the shared base.
KELVO_PACKED_ARRAY(PackedByteArray, uint8_t)
KELVO_PACKED_ARRAY(PackedInt32Array, int32_t)
KELVO_PACKED_ARRAY(PackedInt64Array, int64_t)
KELVO_PACKED_ARRAY(PackedFloat32Array, float)
KELVO_PACKED_ARRAY(PackedFloat64Array, double)
KELVO_PACKED_ARRAY(PackedStringArray, String)
KELVO_PACKED_ARRAY(PackedVector3Array, Vector3)

#undef KELVO_PACKED_ARRAY

} // namespace godot
