// Open-addressing set of 64-bit keys with linear probing and backward-shift removal.
#pragma once

#include "core/core.h"

#include <stddef.h>

// One slot. The snapshot writes the slot array raw, so the layout is fixed and every byte is defined:
// an empty slot is all zero, and a stored key never has hash 0.
typedef struct kvSetItem
{
	uint64_t key;
	uint32_t hash;
	uint32_t padding;
} kvSetItem;

static_assert(sizeof(kvSetItem) == 16, "kvSetItem layout");
static_assert(offsetof(kvSetItem, key) == 0, "kvSetItem layout");
static_assert(offsetof(kvSetItem, hash) == 8, "kvSetItem layout");
static_assert(offsetof(kvSetItem, padding) == 12, "kvSetItem layout");

typedef struct kvHashSet
{
	kvSetItem* items;
	// A power of two, at least 16 (0 once destroyed).
	uint32_t capacity;
	uint32_t count;
} kvHashSet;

kvHashSet kvCreateSet(int32_t capacity);
void kvDestroySet(kvHashSet* set);
void kvClearSet(kvHashSet* set);

bool kvContainsKey(const kvHashSet* set, uint64_t key);
// Asks for the line of the key's home slot, ahead of a lookup.
void kvPrefetchKey(const kvHashSet* set, uint64_t key);
// Returns true when the key was already present; the set is unchanged then.
bool kvAddKey(kvHashSet* set, uint64_t key);
// Returns true when the key was present.
bool kvRemoveKey(kvHashSet* set, uint64_t key);

int32_t kvGetHashSetBytes(const kvHashSet* set);
