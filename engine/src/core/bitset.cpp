#include "core/bitset.h"

static uint32_t kvBlocksForBits(uint64_t bitCount)
{
	return (uint32_t)((bitCount + 63) / 64);
}

kvBitSet kvCreateBitSet(uint32_t bitCapacity)
{
	kvBitSet bitSet = {};
	bitSet.blockCapacity = kvBlocksForBits(bitCapacity);
	bitSet.bits = (uint64_t*)kvAllocZeroed((size_t)bitSet.blockCapacity * sizeof(uint64_t));
	return bitSet;
}

void kvDestroyBitSet(kvBitSet* bitSet)
{
	kvFree(bitSet->bits, (int32_t)(bitSet->blockCapacity * sizeof(uint64_t)));
	*bitSet = {};
}

void kvSetBitCountAndClear(kvBitSet* bitSet, uint32_t bitCount)
{
	uint32_t blockCount = kvBlocksForBits(bitCount);
	if (blockCount > bitSet->blockCapacity)
	{
		kvFree(bitSet->bits, (int32_t)(bitSet->blockCapacity * sizeof(uint64_t)));
		// Room for half as many bits again, so a slowly rising count does not reallocate every step.
		uint64_t spareBits = (uint64_t)bitCount + bitCount / 2;
		bitSet->blockCapacity = kvBlocksForBits(spareBits);
		bitSet->bits = (uint64_t*)kvAllocZeroed((size_t)bitSet->blockCapacity * sizeof(uint64_t));
	}
	bitSet->blockCount = blockCount;
	if (blockCount > 0)
	{
		memset(bitSet->bits, 0, (size_t)blockCount * sizeof(uint64_t));
	}
}

void kvGrowBitSet(kvBitSet* bitSet, uint32_t blockCount)
{
	if (blockCount > bitSet->blockCapacity)
	{
		uint32_t oldCapacity = bitSet->blockCapacity;
		uint32_t newCapacity = blockCount + blockCount / 2;
		uint64_t* newBits = (uint64_t*)kvAllocZeroed((size_t)newCapacity * sizeof(uint64_t));
		// Only the blocks in use carry bits; the rest of the old array may hold stale ones from a shrink.
		if (bitSet->blockCount > 0)
		{
			memcpy(newBits, bitSet->bits, (size_t)bitSet->blockCount * sizeof(uint64_t));
		}
		kvFree(bitSet->bits, (int32_t)(oldCapacity * sizeof(uint64_t)));
		bitSet->bits = newBits;
		bitSet->blockCapacity = newCapacity;
	}
	else if (blockCount > bitSet->blockCount)
	{
		// A shrink kept the memory with whatever bits it had; blocks brought back into use start clear.
		memset(bitSet->bits + bitSet->blockCount, 0, (size_t)(blockCount - bitSet->blockCount) * sizeof(uint64_t));
	}
	bitSet->blockCount = blockCount;
}

void kvInPlaceUnion(kvBitSet* setA, const kvBitSet* setB)
{
	// Blocks of b beyond its count read as clear, so they leave a unchanged.
	uint32_t blockCount = setA->blockCount < setB->blockCount ? setA->blockCount : setB->blockCount;
	for (uint32_t i = 0; i < blockCount; ++i)
	{
		setA->bits[i] |= setB->bits[i];
	}
}

uint32_t kvCountSetBits(const kvBitSet* bitSet)
{
	uint32_t popCount = 0;
	for (uint32_t i = 0; i < bitSet->blockCount; ++i)
	{
		popCount += (uint32_t)__builtin_popcountll(bitSet->bits[i]);
	}
	return popCount;
}
