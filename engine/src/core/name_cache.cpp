/*
 * Names live in a growing array of entries, and a hash map turns an id into an index into that
 * array. Adding hashes the text to get its id, while loading takes the id it is given; both look
 * the id up first and append only when it is absent. Entries are not removed one by one, so an
 * index in the map holds until the whole cache is destroyed.
 */
#include "core/name_cache.h"

#include "core/hash_map.h"
#include "core/timer.h"

static inline uint64_t kvHashNameId(uint32_t id)
{
	return kvHashMapIntegerHash((uint64_t)id);
}

KV_HASH_MAP(kvNameMap, uint32_t, int32_t, kvHashNameId, kvHashMapEqualKeys)
static_assert(sizeof(kvNameMapBucket) == 8, "name map buckets are {u32 id; i32 index}");

static int32_t kvFindNameIndex(const kvNameCache* cache, uint32_t id)
{
	kvNameMapItr itr = kvNameMap_get(cache->map, id);
	// Index 0 is a real entry, so a miss has to be negative.
	return kvNameMap_is_end(itr) ? -1 : itr.data->value;
}

// Takes ownership of text and does not check for duplicates: callers must have found the id
// absent.
static void kvAppendName(kvNameCache* cache, uint32_t id, int32_t length, char* text)
{
	kvNameEntryArray* names = &cache->names;
	if (names->count == names->capacity)
	{
		int32_t capacity = kvNextCapacity(names->capacity);
		// Growing may move the entries but not the texts, which are separate allocations, so
		// pointers returned by kvFindName stay valid.
		names->data = (kvNameEntry*)kvGrowAlloc(names->data, names->capacity * (int32_t)sizeof(kvNameEntry),
												capacity * (int32_t)sizeof(kvNameEntry));
		names->capacity = capacity;
	}
	names->data[names->count] = kvNameEntry{ id, length, text };
	// The count before the increment is the new entry's index: the first name maps to 0.
	kvNameMap_insert(cache->map, id, names->count);
	names->count += 1;
}

kvNameCache kvCreateNameCache(void)
{
	kvNameCache cache;
	memset(&cache, 0, sizeof(cache));
	cache.map = (kvNameMap*)kvAlloc(sizeof(kvNameMap));
	kvNameMap_init(cache.map);
	return cache;
}

void kvDestroyNameCache(kvNameCache* cache)
{
	kvNameEntryArray* names = &cache->names;
	for (int32_t i = 0; i < names->count; ++i)
	{
		// The size includes the terminator: a 3-character name frees 4 bytes.
		kvFree(names->data[i].text, names->data[i].length + 1);
	}
	kvFree(names->data, names->capacity * (int32_t)sizeof(kvNameEntry));
	if (cache->map != nullptr)
	{
		kvNameMap_cleanup(cache->map);
		kvFree(cache->map, (int32_t)sizeof(kvNameMap));
	}
	memset(cache, 0, sizeof(*cache));
}

uint32_t kvAddName(kvNameCache* cache, const char* text)
{
	if (text == nullptr || text[0] == '\0')
	{
		return 0;
	}

	size_t length = strlen(text);
	uint32_t id = kvHash32((const uint8_t*)text, length);
	// 0 is reserved for "no name".
	id = id == 0 ? 1 : id;

	int32_t index = kvFindNameIndex(cache, id);
	if (index >= 0)
	{
		// The first text keeps the id; a second text under it can only be reported.
		const kvNameEntry* entry = cache->names.data + index;
		// Comparing lengths first keeps memcmp inside both texts.
		if ((size_t)entry->length != length || memcmp(entry->text, text, length) != 0)
		{
			kvLog("Hash collision on %s", text);
		}
		return id;
	}

	char* copy = (char*)kvAlloc(length + 1);
	memcpy(copy, text, length + 1);
	kvAppendName(cache, id, (int32_t)length, copy);
	return id;
}

const char* kvFindName(const kvNameCache* cache, uint32_t id)
{
	if (id == 0)
	{
		return nullptr;
	}
	int32_t index = kvFindNameIndex(cache, id);
	return index >= 0 ? cache->names.data[index].text : nullptr;
}

void kvLoadName(kvNameCache* cache, uint32_t id, char* text, int32_t length)
{
	if (text == nullptr)
	{
		return;
	}

	if (id == 0 || length == 0 || text[0] == '\0' || kvFindNameIndex(cache, id) >= 0)
	{
		// Ownership has already passed to the cache, so a rejected or duplicate text is freed
		// here.
		kvFree(text, length + 1);
		return;
	}

	// The id is taken as written; recomputing it could split a name from its owners.
	kvAppendName(cache, id, length, text);
}
