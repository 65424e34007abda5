/*
 * Released ids form a stack that is used up before nextIndex mints a new id, so allocating takes
 * constant time and touches no allocator. Releasing pushes the id and enlarges the list when it is
 * full. The checks at the end read the same three counters and the list, and debug builds run one
 * of them after each release.
 */
#include "core/id_pool.h"

kvIdPool kvCreateIdPool(void)
{
	kvIdPool pool = {};
	pool.freeCapacity = 32;
	pool.freeIds = (int32_t*)kvAlloc((size_t)pool.freeCapacity * sizeof(int32_t));
	return pool;
}

void kvDestroyIdPool(kvIdPool* pool)
{
	// kvFree is given the block's size in bytes, so freeCapacity must still match the allocation
	// and is cleared only afterwards.
	kvFree(pool->freeIds, pool->freeCapacity * (int32_t)sizeof(int32_t));
	*pool = {};
}

int32_t kvAllocId(kvIdPool* pool)
{
	if (pool->freeCount > 0)
	{
		pool->freeCount -= 1;
		return pool->freeIds[pool->freeCount];
	}
	int32_t id = pool->nextIndex;
	pool->nextIndex += 1;
	return id;
}

static int32_t kvCountFreeId(const kvIdPool* pool, int32_t id)
{
	int32_t count = 0;
	for (int32_t i = 0; i < pool->freeCount; ++i)
	{
		count += pool->freeIds[i] == id ? 1 : 0;
	}
	return count;
}

void kvFreeId(kvIdPool* pool, int32_t id)
{
	KV_ASSERT(0 <= id && id < pool->nextIndex);
	// A double release would hand the id out twice; the search costs a walk, so debug builds only.
	KV_ASSERT(kvCountFreeId(pool, id) == 0);
	// Must precede the write below. The first growth goes from 32 to 64 entries, and the old size
	// is kept because the reallocation takes both.
	if (pool->freeCount == pool->freeCapacity)
	{
		int32_t oldCapacity = pool->freeCapacity;
		pool->freeCapacity = kvNextCapacity(oldCapacity);
		pool->freeIds = (int32_t*)kvGrowAlloc(pool->freeIds, oldCapacity * (int32_t)sizeof(int32_t),
											  pool->freeCapacity * (int32_t)sizeof(int32_t));
	}
	pool->freeIds[pool->freeCount] = id;
	pool->freeCount += 1;
	kvValidateFreeId(pool, id);
}

// Consistency checks

bool kvCheckFreeId(const kvIdPool* pool, int32_t id)
{
	KV_CHECK(0 <= id && id < pool->nextIndex, "invalid id pool: id %d was never handed out (next %d)", id,
			 pool->nextIndex);
	int32_t count = kvCountFreeId(pool, id);
	KV_CHECK(count == 1, "invalid id pool: id %d is on the free list %d times", id, count);
	return true;
}

bool kvCheckIdPool(const kvIdPool* pool)
{
	KV_CHECK(0 <= pool->freeCount && pool->freeCount <= pool->freeCapacity && pool->nextIndex >= 0,
			 "invalid id pool: %d free ids in a list of %d", pool->freeCount, pool->freeCapacity);
	KV_CHECK(pool->freeCount <= pool->nextIndex, "invalid id pool: %d free ids of %d handed out", pool->freeCount,
			 pool->nextIndex);
	// Past this point nextIndex is at least 1, so the block of marks is never empty.
	if (pool->freeCount == 0)
	{
		return true;
	}
	uint8_t* seen = (uint8_t*)kvAllocZeroed((size_t)pool->nextIndex);
	int32_t broken = -1;
	for (int32_t i = 0; i < pool->freeCount && broken == -1; ++i)
	{
		int32_t id = pool->freeIds[i];
		// The range test comes first because it keeps seen[id] inside the block.
		if (id < 0 || id >= pool->nextIndex || seen[id] != 0)
		{
			broken = i;
			break;
		}
		seen[id] = 1;
	}
	// Freed before the check, since KV_CHECK returns on failure and would leak the block.
	kvFree(seen, pool->nextIndex);
	KV_CHECK(broken == -1, "invalid id pool: free id %d at %d is out of range or released twice",
			 broken == -1 ? 0 : pool->freeIds[broken], broken);
	return true;
}

void kvValidateFreeId(kvIdPool* pool, int32_t id)
{
	KV_ASSERT(kvCheckFreeId(pool, id));
	KV_UNUSED(pool, id);
}
