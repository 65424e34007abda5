// Dense integer ids for world records, recycling released ids last-released-first.
#pragma once

#include "core/core.h"

typedef struct kvIdPool
{
	// Released ids, the most recently released on top.
	int32_t* freeIds;
	int32_t freeCount;
	int32_t freeCapacity;
	// The next id never handed out; it never decreases, so it bounds every live id.
	int32_t nextIndex;
} kvIdPool;

kvIdPool kvCreateIdPool(void);
void kvDestroyIdPool(kvIdPool* pool);
int32_t kvAllocId(kvIdPool* pool);
// The id must be live: 0 <= id < nextIndex and not released yet. Only debug builds catch a double
// release.
void kvFreeId(kvIdPool* pool, int32_t id);

// The id is released: inside [0, nextIndex) and on the free list exactly once.
bool kvCheckFreeId(const kvIdPool* pool, int32_t id);
// Every released id lies inside [0, nextIndex), none twice, and the list fits its capacity.
bool kvCheckIdPool(const kvIdPool* pool);
// Debug builds assert kvCheckFreeId; release builds do nothing.
void kvValidateFreeId(kvIdPool* pool, int32_t id);
