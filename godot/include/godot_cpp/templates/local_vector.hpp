#pragma once

#include <godot_cpp/core/error_macros.hpp>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

// Sanitizer builds fill what resize leaves unset, so a read before the first write shows a wrong
// value (NaN, -1, a wild pointer, an invalid bool) instead of a lucky zero.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GODOT_LOCAL_VECTOR_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GODOT_LOCAL_VECTOR_POISON 1
#endif
#endif

namespace godot {

namespace internal {

// New elements as Godot's LocalVector makes them: plain (trivially constructible) ones, or all with
// force_trivial, are left unset; others are default-constructed.
template <typename T, bool force_trivial>
struct LocalVectorAllocator : std::allocator<T> {
	template <typename V>
	struct rebind {
		using other = LocalVectorAllocator<V, force_trivial>;
	};
	LocalVectorAllocator() = default;
	template <typename V>
	LocalVectorAllocator(const LocalVectorAllocator<V, force_trivial> &) {}

	template <typename V>
	void construct(V *p_item) {
		if constexpr (force_trivial || std::is_trivially_constructible_v<V>) {
#ifdef GODOT_LOCAL_VECTOR_POISON
			std::memset((void *)p_item, 0xFF, sizeof(V));
#endif
		} else {
			::new ((void *)p_item) V;
		}
	}
	template <typename V, typename... Args>
	void construct(V *p_item, Args &&...p_args) {
		::new ((void *)p_item) V(std::forward<Args>(p_args)...);
	}
};

} // namespace internal

// A growable array with unsigned indices and no copy-on-write.
template <typename T, typename U = uint32_t, bool force_trivial = false, bool tight = false>
class LocalVector {
	std::vector<T, internal::LocalVectorAllocator<T, force_trivial>> items;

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
	// New plain elements are unset, as in Godot: write them before reading them.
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
