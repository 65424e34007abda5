#include "core/table.h"

// The 64-bit murmur3 finaliser, truncated to 32 bits. Hash 0 marks an empty slot, so a key that
// hashes to 0 is stored, and homed, with hash 1 instead; every reader goes through this function.
static uint32_t kvKeyHash(uint64_t key)
{
	uint64_t h = key;
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdull;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ull;
	h ^= h >> 33;
	uint32_t hash = (uint32_t)h;
	return hash != 0 ? hash : 1u;
}

kvHashSet kvCreateSet(int32_t capacity)
{
	kvHashSet set = {};
	uint32_t slotCount = 16;
	while ((int64_t)slotCount < (int64_t)capacity)
	{
		slotCount *= 2;
	}
	set.capacity = slotCount;
	set.items = (kvSetItem*)kvAllocZeroed((size_t)slotCount * sizeof(kvSetItem));
	return set;
}

void kvDestroySet(kvHashSet* set)
{
	kvFree(set->items, (int32_t)(set->capacity * sizeof(kvSetItem)));
	*set = {};
}

void kvClearSet(kvHashSet* set)
{
	set->count = 0;
	if (set->capacity > 0)
	{
		memset(set->items, 0, (size_t)set->capacity * sizeof(kvSetItem));
	}
}

// Walks from the home slot over occupied slots holding other keys; returns where the walk stops,
// which is either the key's slot or the first empty slot of the run.
static uint32_t kvFindSlot(const kvHashSet* set, uint64_t key, uint32_t hash)
{
	uint32_t mask = set->capacity - 1;
	uint32_t index = hash & mask;
	const kvSetItem* items = set->items;
	while (items[index].hash != 0 && items[index].key != key)
	{
		index = (index + 1) & mask;
	}
	return index;
}

bool kvContainsKey(const kvHashSet* set, uint64_t key)
{
	if (set->capacity == 0)
	{
		return false;
	}
	uint32_t index = kvFindSlot(set, key, kvKeyHash(key));
	// An empty slot holds key 0 too, so occupancy decides, not the key alone.
	return set->items[index].hash != 0;
}

void kvPrefetchKey(const kvHashSet* set, uint64_t key)
{
	if (set->capacity > 0)
	{
		__builtin_prefetch(set->items + (kvKeyHash(key) & (set->capacity - 1)));
	}
}

static void kvStoreItem(kvSetItem* item, uint64_t key, uint32_t hash)
{
	item->key = key;
	item->hash = hash;
	item->padding = 0;
}

static void kvGrowSet(kvHashSet* set)
{
	uint32_t oldCapacity = set->capacity;
	kvSetItem* oldItems = set->items;
	uint32_t newCapacity = 2 * oldCapacity;
	kvSetItem* newItems = (kvSetItem*)kvAllocZeroed((size_t)newCapacity * sizeof(kvSetItem));
	uint32_t mask = newCapacity - 1;
	for (uint32_t i = 0; i < oldCapacity; ++i)
	{
		const kvSetItem* item = oldItems + i;
		if (item->hash == 0)
		{
			continue;
		}
		uint32_t index = item->hash & mask;
		while (newItems[index].hash != 0)
		{
			index = (index + 1) & mask;
		}
		kvStoreItem(newItems + index, item->key, item->hash);
	}
	kvFree(oldItems, (int32_t)(oldCapacity * sizeof(kvSetItem)));
	set->items = newItems;
	set->capacity = newCapacity;
}

bool kvAddKey(kvHashSet* set, uint64_t key)
{
	KV_ASSERT(set->capacity > 0);
	uint32_t hash = kvKeyHash(key);
	uint32_t index = kvFindSlot(set, key, hash);
	if (set->items[index].hash != 0)
	{
		return true;
	}
	// Keep the table at most half full after every insertion.
	if (2 * set->count >= set->capacity)
	{
		kvGrowSet(set);
		index = kvFindSlot(set, key, hash);
	}
	kvStoreItem(set->items + index, key, hash);
	set->count += 1;
	return false;
}

bool kvRemoveKey(kvHashSet* set, uint64_t key)
{
	if (set->capacity == 0)
	{
		return false;
	}
	uint32_t mask = set->capacity - 1;
	kvSetItem* items = set->items;
	uint32_t i = kvFindSlot(set, key, kvKeyHash(key));
	if (items[i].hash == 0)
	{
		return false;
	}
	kvStoreItem(items + i, 0, 0);
	set->count -= 1;

	// Backward shift: pull later entries of the run into the hole unless that would put them before
	// their home, so lookups never need tombstones.
	uint32_t j = (i + 1) & mask;
	while (items[j].hash != 0)
	{
		uint32_t k = items[j].hash & mask;
		bool stays = i <= j ? (i < k && k <= j) : (k > i || k <= j);
		if (!stays)
		{
			items[i] = items[j];
			kvStoreItem(items + j, 0, 0);
			i = j;
		}
		j = (j + 1) & mask;
	}
	return true;
}

int32_t kvGetHashSetBytes(const kvHashSet* set)
{
	return (int32_t)(set->capacity * sizeof(kvSetItem));
}
