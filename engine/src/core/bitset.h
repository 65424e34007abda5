// Membership bits over a dense index range: bit i lives in block i / 64 at position i % 64.
#pragma once

#include "core/core.h"

typedef struct kvBitSet
{
	uint64_t* bits;
	uint32_t blockCapacity;
	// Blocks in use; a bit whose block lies beyond this reads as clear.
	uint32_t blockCount;
} kvBitSet;

kvBitSet kvCreateBitSet(uint32_t bitCapacity);
void kvDestroyBitSet(kvBitSet* bitSet);
void kvSetBitCountAndClear(kvBitSet* bitSet, uint32_t bitCount);
void kvGrowBitSet(kvBitSet* bitSet, uint32_t blockCount);
void kvInPlaceUnion(kvBitSet* setA, const kvBitSet* setB);
uint32_t kvCountSetBits(const kvBitSet* bitSet);

// Single-bit access, inline for the hot loops. The plain setters require the bit's block to be in use.
static inline void kvSetBit(kvBitSet* bitSet, uint32_t bitIndex)
{
	uint32_t blockIndex = bitIndex / 64;
	KV_ASSERT(blockIndex < bitSet->blockCount);
	bitSet->bits[blockIndex] |= (uint64_t)1 << (bitIndex % 64);
}

static inline void kvSetBitGrow(kvBitSet* bitSet, uint32_t bitIndex)
{
	uint32_t blockIndex = bitIndex / 64;
	if (blockIndex >= bitSet->blockCount)
	{
		kvGrowBitSet(bitSet, blockIndex + 1);
	}
	bitSet->bits[blockIndex] |= (uint64_t)1 << (bitIndex % 64);
}

static inline void kvClearBit(kvBitSet* bitSet, uint32_t bitIndex)
{
	uint32_t blockIndex = bitIndex / 64;
	if (blockIndex < bitSet->blockCount)
	{
		bitSet->bits[blockIndex] &= ~((uint64_t)1 << (bitIndex % 64));
	}
}

static inline bool kvGetBit(const kvBitSet* bitSet, uint32_t bitIndex)
{
	uint32_t blockIndex = bitIndex / 64;
	if (blockIndex >= bitSet->blockCount)
	{
		return false;
	}
	return (bitSet->bits[blockIndex] & ((uint64_t)1 << (bitIndex % 64))) != 0;
}
