/*
 * Hands out equal-sized elements, reusing the most recently freed one first and otherwise carving
 * the next slot from a block. Blocks stay where they are until the pool is destroyed, so element
 * pointers remain valid while the pool grows.
 */
#include "core/block_allocator.h"

static void kvAllocateBlocks(kvBlockAllocator* pool, int32_t first, int32_t end)
{
	int32_t blockSize = KV_BLOCK_ELEMENT_COUNT * pool->elementSize;
	for (int32_t i = first; i < end; ++i)
	{
		pool->blocks[i] = kvAlloc((size_t)blockSize);
	}
}

kvBlockAllocator kvCreateBlockAllocator(int32_t elementSize, int32_t initialCount)
{
	kvBlockAllocator pool;
	memset(&pool, 0, sizeof(pool));
	if (elementSize < 1)
	{
		// A zero-sized element would hand out one address many times and has no room for the
		// free-list link; the zeroed pool refuses every allocation.
		kvLog("refused block allocator with element size %d", (int)elementSize);
		return pool;
	}

	// Rounding keeps elements 16 bytes apart and leaves room for the free-list link: 20 becomes
	// 32.
	pool.elementSize = ((elementSize - 1) | 15) + 1;
	if (initialCount > 0)
	{
		// Rounds up to whole blocks, so 300 elements reserve 2. They are only reserved;
		// elementCount stays 0.
		int32_t n = (initialCount + KV_BLOCK_ELEMENT_COUNT - 1) / KV_BLOCK_ELEMENT_COUNT;
		pool.blocks = (void**)kvAlloc((size_t)n * sizeof(void*));
		pool.blockCapacity = n;
		kvAllocateBlocks(&pool, 0, n);
		pool.blockCount = n;
	}
	return pool;
}

void kvDestroyBlockAllocator(kvBlockAllocator* pool)
{
	int32_t blockSize = KV_BLOCK_ELEMENT_COUNT * pool->elementSize;
	for (int32_t i = 0; i < pool->blockCount; ++i)
	{
		kvFree(pool->blocks[i], blockSize);
	}
	kvFree(pool->blocks, pool->blockCapacity * (int32_t)sizeof(void*));

	// The free list and counts point into the released blocks; none of them may survive.
	memset(pool, 0, sizeof(*pool));
}

void* kvAllocateElement(kvBlockAllocator* pool)
{
	if (pool->elementSize < 1)
	{
		return nullptr;
	}

	pool->liveCount += 1;
	if (pool->freeList != nullptr)
	{
		// The link sits in the element's own first word, so a reused element comes back with stale
		// contents.
		void* element = pool->freeList;
		pool->freeList = *(void**)element;
		return element;
	}

	int32_t n = pool->elementCount;
	pool->elementCount += 1;
	// Slot 255 still needs 1 block, slot 256 needs 2.
	int32_t needed = n / KV_BLOCK_ELEMENT_COUNT + 1;
	if (needed > pool->blockCount)
	{
		if (needed > pool->blockCapacity)
		{
			// Only the table of block pointers moves here, not the elements.
			pool->blocks = (void**)kvGrowAlloc(pool->blocks, pool->blockCapacity * (int32_t)sizeof(void*),
											   needed * (int32_t)sizeof(void*));
			pool->blockCapacity = needed;
		}
		kvAllocateBlocks(pool, pool->blockCount, needed);
		pool->blockCount = needed;
	}

	return (char*)pool->blocks[n / KV_BLOCK_ELEMENT_COUNT] + (n % KV_BLOCK_ELEMENT_COUNT) * pool->elementSize;
}

void kvFreeElement(kvBlockAllocator* pool, void* element)
{
	// The element must be a live one from this pool, since its first word is overwritten with the
	// link.
	pool->liveCount -= 1;
	*(void**)element = pool->freeList;
	pool->freeList = element;
}
