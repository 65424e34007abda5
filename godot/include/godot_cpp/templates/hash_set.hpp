/*
 * Stores the keys in one vector and maps each key to its position there, so a membership test is
 * one hash lookup and iteration runs over contiguous memory. For each key k, keys[index[k]] must
 * be k, which is why insert and erase update both containers. Iterators hold a raw pointer and the
 * count at their creation, so adding or erasing a key makes earlier ones stale.
 */
#pragma once

#include <godot_cpp/templates/hashfuncs.hpp>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace godot {

// A hash set over a dense key array: it iterates in insertion order until an erase, which moves the
// last key into the erased key's place.
template <typename TKey, typename Hasher = HashMapHasherDefault, typename Comparator = HashMapComparatorDefault<TKey>>
class HashSet {
	struct StdHash {
		size_t operator()(const TKey &p_key) const { return Hasher::hash(p_key); }
	};
	struct StdEqual {
		bool operator()(const TKey &p_a, const TKey &p_b) const { return Comparator::compare(p_a, p_b); }
	};

	std::vector<TKey> keys;
	std::unordered_map<TKey, uint32_t, StdHash, StdEqual> index;

public:
	struct Iterator {
		const TKey *keys = nullptr;
		int32_t position = 0;
		int32_t count = 0;
		const TKey &operator*() const { return keys[position]; }
		const TKey *operator->() const { return &keys[position]; }
		Iterator &operator++() {
			position++;
			// Past the last key the iterator takes the same values as end(), since == compares
			// both the pointer and the position.
			if (position >= count) {
				position = -1;
				keys = nullptr;
				count = 0;
			}
			return *this;
		}
		bool operator==(const Iterator &p_it) const { return keys == p_it.keys && position == p_it.position; }
		bool operator!=(const Iterator &p_it) const { return !(*this == p_it); }
		explicit operator bool() const { return keys != nullptr; }
	};
	typedef Iterator ConstIterator;

	uint32_t size() const { return (uint32_t)keys.size(); }
	bool is_empty() const { return keys.empty(); }
	void clear() {
		keys.clear();
		index.clear();
	}
	void reserve(uint32_t p_new_capacity) {
		keys.reserve(p_new_capacity);
		index.reserve(p_new_capacity);
	}
	bool has(const TKey &p_key) const { return index.find(p_key) != index.end(); }
	// The key at a position of the dense array, in iteration order.
	const TKey &get_key(uint32_t p_index) const { return keys[p_index]; }

	Iterator insert(const TKey &p_key) {
		auto it = index.find(p_key);
		uint32_t pos;
		// A duplicate changes nothing; the iterator returned points at the key already stored.
		if (it != index.end()) {
			pos = it->second;
		} else {
			pos = (uint32_t)keys.size();
			keys.push_back(p_key);
			index.emplace(p_key, pos);
		}
		return Iterator{ keys.data(), (int32_t)pos, (int32_t)keys.size() };
	}
	bool erase(const TKey &p_key) {
		auto it = index.find(p_key);
		if (it == index.end()) {
			return false;
		}
		// p_key may refer into keys, as it does from remove, so it is not read again once elements
		// move.
		uint32_t pos = it->second;
		index.erase(it);
		uint32_t last = (uint32_t)keys.size() - 1;
		// Erasing A from A, B, C copies C to position 0, sets its index to 0 and drops the last
		// slot, leaving C, B. The last key itself needs no move.
		if (pos != last) {
			keys[pos] = keys[last];
			index[keys[pos]] = pos;
		}
		keys.pop_back();
		return true;
	}
	void remove(const Iterator &p_iter) {
		if (p_iter.keys) {
			erase(*p_iter);
		}
	}
	Iterator find(const TKey &p_key) const {
		auto it = index.find(p_key);
		if (it == index.end()) {
			return end();
		}
		return Iterator{ keys.data(), (int32_t)it->second, (int32_t)keys.size() };
	}

	Iterator begin() const { return keys.empty() ? end() : Iterator{ keys.data(), 0, (int32_t)keys.size() }; }
	Iterator end() const { return Iterator{ nullptr, -1, 0 }; }
};

} // namespace godot
