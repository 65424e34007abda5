// The world's store of body and shape names: each distinct text kept once under its 32-bit id.
#pragma once

#include "core/core.h"

#include <stddef.h>

typedef struct kvNameMap kvNameMap;

typedef struct kvNameEntry
{
	uint32_t id;
	// Characters, without the terminator.
	int32_t length;
	// Owned by the cache, length + 1 bytes.
	char* text;
} kvNameEntry;

typedef struct kvNameEntryArray
{
	kvNameEntry* data;
	int32_t count;
	int32_t capacity;
} kvNameEntryArray;

typedef struct kvNameCache
{
	kvNameEntryArray names;
	// Name id -> index into names.
	kvNameMap* map;
} kvNameCache;

kvNameCache kvCreateNameCache(void);
void kvDestroyNameCache(kvNameCache* cache);

// Id 0 means no name: null and empty texts get it and store nothing.
uint32_t kvAddName(kvNameCache* cache, const char* text);
const char* kvFindName(const kvNameCache* cache, uint32_t id);

// Adopts a text made with the engine allocator (length + 1 bytes) under a given id, as the
// snapshot reader makes them; a text that is not kept is released.
void kvLoadName(kvNameCache* cache, uint32_t id, char* text, int32_t length);
