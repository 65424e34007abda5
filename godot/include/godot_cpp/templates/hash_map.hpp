/*
 * Keeps each pair in a heap-allocated Element on a doubly linked list, while an unordered_map
 * finds the Element by its key. Lookups go through the index; iteration, copying and clearing walk
 * the list. An entry must be in both, so _insert and erase change the two together. Elements do
 * not move when others come or go, so a pointer or iterator stays good until its own entry is
 * erased or the map is cleared.
 */
#pragma once

#include <godot_cpp/templates/hashfuncs.hpp>
#include <godot_cpp/templates/pair.hpp>

#include <cstdint>
#include <unordered_map>

namespace godot {

// A hash map that iterates in insertion order; erasing keeps the order of the others.
template <typename TKey, typename TValue, typename Hasher = HashMapHasherDefault, typename Comparator = HashMapComparatorDefault<TKey>>
class HashMap {
public:
	struct Element {
		Element *next = nullptr;
		Element *prev = nullptr;
		KeyValue<TKey, TValue> data;
		Element(const TKey &p_key, const TValue &p_value) : data(p_key, p_value) {}
	};

private:
	struct StdHash {
		size_t operator()(const TKey &p_key) const { return Hasher::hash(p_key); }
	};
	struct StdEqual {
		bool operator()(const TKey &p_a, const TKey &p_b) const { return Comparator::compare(p_a, p_b); }
	};

	// Holds a second copy of the key and does not own the Elements: erase and clear delete them.
	std::unordered_map<TKey, Element *, StdHash, StdEqual> index;
	Element *head = nullptr;
	Element *tail = nullptr;

	Element *_lookup(const TKey &p_key) const {
		auto it = index.find(p_key);
		return it == index.end() ? nullptr : it->second;
	}
	Element *_insert(const TKey &p_key, const TValue &p_value, bool p_front_insert = false) {
		Element *e = _lookup(p_key);
		// A key already present keeps its place in the order: only the value is replaced, and
		// p_front_insert has no effect.
		if (e) {
			e->data.value = p_value;
			return e;
		}
		e = new Element(p_key, p_value);
		if (p_front_insert) {
			// With A, B in the list, a front insert of C gives C, A, B; in an empty map the new
			// element becomes both head and tail.
			e->next = head;
			if (head) {
				head->prev = e;
			} else {
				tail = e;
			}
			head = e;
		} else {
			e->prev = tail;
			if (tail) {
				tail->next = e;
			} else {
				head = e;
			}
			tail = e;
		}
		index.emplace(p_key, e);
		return e;
	}

public:
	struct Iterator {
		Element *E = nullptr;
		KeyValue<TKey, TValue> &operator*() const { return E->data; }
		KeyValue<TKey, TValue> *operator->() const { return &E->data; }
		Iterator &operator++() {
			E = E ? E->next : nullptr;
			return *this;
		}
		Iterator &operator--() {
			// Stepping back from end() stays at end(), as null has no prev; a reverse walk starts
			// at last().
			E = E ? E->prev : nullptr;
			return *this;
		}
		bool operator==(const Iterator &p_it) const { return E == p_it.E; }
		bool operator!=(const Iterator &p_it) const { return E != p_it.E; }
		explicit operator bool() const { return E != nullptr; }
	};
	struct ConstIterator {
		const Element *E = nullptr;
		const KeyValue<TKey, TValue> &operator*() const { return E->data; }
		const KeyValue<TKey, TValue> *operator->() const { return &E->data; }
		ConstIterator &operator++() {
			E = E ? E->next : nullptr;
			return *this;
		}
		ConstIterator &operator--() {
			E = E ? E->prev : nullptr;
			return *this;
		}
		bool operator==(const ConstIterator &p_it) const { return E == p_it.E; }
		bool operator!=(const ConstIterator &p_it) const { return E != p_it.E; }
		explicit operator bool() const { return E != nullptr; }
	};

	HashMap() {}
	// Builds new elements in list order, so the copy shares none with p_other and iterates the
	// same way.
	HashMap(const HashMap &p_other) {
		for (const Element *e = p_other.head; e; e = e->next) {
			_insert(e->data.key, e->data.value);
		}
	}
	HashMap &operator=(const HashMap &p_other) {
		// Without this test, assigning a map to itself would clear it before the copy.
		if (this != &p_other) {
			clear();
			for (const Element *e = p_other.head; e; e = e->next) {
				_insert(e->data.key, e->data.value);
			}
		}
		return *this;
	}
	~HashMap() { clear(); }

	uint32_t size() const { return (uint32_t)index.size(); }
	bool is_empty() const { return index.empty(); }
	void clear() {
		Element *e = head;
		while (e) {
			// The link lives in the element, so it is read before the delete.
			Element *next = e->next;
			delete e;
			e = next;
		}
		head = tail = nullptr;
		index.clear();
	}
	void reserve(uint32_t p_new_capacity) { index.reserve(p_new_capacity); }

	bool has(const TKey &p_key) const { return _lookup(p_key) != nullptr; }
	// The key must be present, as the lookup result is used without a test; getptr returns null
	// for a missing key instead.
	const TValue &get(const TKey &p_key) const { return _lookup(p_key)->data.value; }
	TValue &get(const TKey &p_key) { return _lookup(p_key)->data.value; }
	const TValue *getptr(const TKey &p_key) const {
		Element *e = _lookup(p_key);
		return e ? &e->data.value : nullptr;
	}
	TValue *getptr(const TKey &p_key) {
		Element *e = _lookup(p_key);
		return e ? &e->data.value : nullptr;
	}

	bool erase(const TKey &p_key) {
		auto it = index.find(p_key);
		if (it == index.end()) {
			return false;
		}
		Element *e = it->second;
		index.erase(it);
		if (e->prev) {
			e->prev->next = e->next;
		} else {
			head = e->next;
		}
		if (e->next) {
			e->next->prev = e->prev;
		} else {
			tail = e->prev;
		}
		// When called from remove, p_key refers to the key inside this element, so it must not be
		// read after the delete.
		delete e;
		return true;
	}

	Iterator insert(const TKey &p_key, const TValue &p_value, bool p_front_insert = false) {
		return Iterator{ _insert(p_key, p_value, p_front_insert) };
	}
	Iterator find(const TKey &p_key) { return Iterator{ _lookup(p_key) }; }
	ConstIterator find(const TKey &p_key) const { return ConstIterator{ _lookup(p_key) }; }
	void remove(const Iterator &p_iter) {
		if (p_iter.E) {
			erase(p_iter.E->data.key);
		}
	}

	Iterator begin() { return Iterator{ head }; }
	Iterator end() { return Iterator{ nullptr }; }
	Iterator last() { return Iterator{ tail }; }
	ConstIterator begin() const { return ConstIterator{ head }; }
	ConstIterator end() const { return ConstIterator{ nullptr }; }
	ConstIterator last() const { return ConstIterator{ tail }; }

	const TValue &operator[](const TKey &p_key) const { return _lookup(p_key)->data.value; }
	TValue &operator[](const TKey &p_key) {
		Element *e = _lookup(p_key);
		// A missing key is added with a default value, so even a read can grow a non-const map;
		// the const overload needs a key that is present.
		if (!e) {
			e = _insert(p_key, TValue());
		}
		return e->data.value;
	}
};

} // namespace godot
