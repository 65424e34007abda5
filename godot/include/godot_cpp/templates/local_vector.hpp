#pragma once

#include <godot_cpp/core/error_macros.hpp>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace godot {

// A growable array with unsigned indices and no copy-on-write.
template <typename T, typename U = uint32_t, bool force_trivial = false, bool tight = false>
class LocalVector {
	std::vector<T> items;

public:
	typedef T *Iterator;
	typedef const T *ConstIterator;

	LocalVector() {}
	LocalVector(std::initializer_list<T> p_init) : items(p_init) {}

	T *ptr() { return items.data(); }
	const T *ptr() const { return items.data(); }
	U size() const { return (U)items.size(); }
	bool is_empty() const { return items.empty(); }
	void clear() { items.clear(); }
	void reset() {
		items.clear();
		items.shrink_to_fit();
	}
	void reserve(U p_size) { items.reserve(p_size); }
	void resize(U p_size) { items.resize(p_size); }
	void push_back(const T &p_elem) { items.push_back(p_elem); }
	void push_back(T &&p_elem) { items.push_back(std::move(p_elem)); }
	void remove_at(U p_index) {
		ERR_FAIL_UNSIGNED_INDEX(p_index, size());
		items.erase(items.begin() + p_index);
	}
	// Moves the last element into the hole: O(1), order not kept.
	void remove_at_unordered(U p_index) {
		ERR_FAIL_UNSIGNED_INDEX(p_index, size());
		if (p_index + 1 != size()) {
			items[p_index] = std::move(items.back());
		}
		items.pop_back();
	}
	void erase(const T &p_val) {
		int64_t idx = find(p_val);
		if (idx >= 0) {
			remove_at((U)idx);
		}
	}
	void erase_unordered(const T &p_val) {
		int64_t idx = find(p_val);
		if (idx >= 0) {
			remove_at_unordered((U)idx);
		}
	}
	void insert(U p_pos, const T &p_val) {
		ERR_FAIL_UNSIGNED_INDEX(p_pos, size() + 1);
		items.insert(items.begin() + p_pos, p_val);
	}
	int64_t find(const T &p_val, U p_from = 0) const {
		for (U i = p_from; i < size(); i++) {
			if (items[i] == p_val) {
				return (int64_t)i;
			}
		}
		return -1;
	}
	bool has(const T &p_val) const { return find(p_val) != -1; }
	void fill(const T &p_val) {
		for (T &item : items) {
			item = p_val;
		}
	}
	void invert() {
		for (U i = 0; i < size() / 2; i++) {
			std::swap(items[i], items[size() - i - 1]);
		}
	}

	const T &operator[](U p_index) const {
		CRASH_BAD_INDEX(p_index, size());
		return items[p_index];
	}
	T &operator[](U p_index) {
		CRASH_BAD_INDEX(p_index, size());
		return items[p_index];
	}

	Iterator begin() { return items.data(); }
	Iterator end() { return items.data() + items.size(); }
	ConstIterator begin() const { return items.data(); }
	ConstIterator end() const { return items.data() + items.size(); }
};

} // namespace godot
