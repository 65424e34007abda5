// Fixed-size element pool carved from blocks of 256 elements; the world keeps one per manifold
// array length.
#pragma once

#include "core/core.h"

#define KV_BLOCK_ELEMENT_COUNT 256

typedef struct kvBlockAllocator
{
	// One pointer per block of 256 elements.
	void** blocks;
	int32_t blockCount;
	// Length of the pointer array.
	int32_t blockCapacity;
	// Released elements, linked through their first word.
	void* freeList;
	// Requested size rounded up to a multiple of 16; 0 for a refused pool.
	int32_t elementSize;
	// Elements ever carved from blocks: the index of the next one to carve.
	int32_t elementCount;
	// Elements handed out now.
	int32_t liveCount;
} kvBlockAllocator;

kvBlockAllocator kvCreateBlockAllocator(int32_t elementSize, int32_t initialCount);
void kvDestroyBlockAllocator(kvBlockAllocator* pool);
void* kvAllocateElement(kvBlockAllocator* pool);
void kvFreeElement(kvBlockAllocator* pool, void* element);
