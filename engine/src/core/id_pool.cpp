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

void kvFreeId(kvIdPool* pool, int32_t id)
{
	KV_ASSERT(0 <= id && id < pool->nextIndex);
	if (pool->freeCount == pool->freeCapacity)
	{
		int32_t oldCapacity = pool->freeCapacity;
		pool->freeCapacity = kvNextCapacity(oldCapacity);
		pool->freeIds = (int32_t*)kvGrowAlloc(pool->freeIds, oldCapacity * (int32_t)sizeof(int32_t),
											  pool->freeCapacity * (int32_t)sizeof(int32_t));
	}
	pool->freeIds[pool->freeCount] = id;
	pool->freeCount += 1;
}

void kvValidateFreeId(kvIdPool* pool, int32_t id)
{
	KV_UNUSED(pool, id);
}
