#include "kv_test.h"

#include "core/bitset.h"

#include <random>
#include <vector>

class BitSetTest : public KelvoTest
{
};

TEST_F(BitSetTest, CreateAllocatesZeroedBlocksButUsesNone)
{
	struct Case
	{
		uint32_t bits;
		uint32_t blocks;
	} cases[] = { { 0, 0 }, { 1, 1 }, { 64, 1 }, { 65, 2 }, { 1024, 16 } };
	for (const Case& c : cases)
	{
		int32_t before = kvGetByteCount();
		kvBitSet set = kvCreateBitSet(c.bits);
		EXPECT_EQ(set.blockCapacity, c.blocks) << c.bits << " bits";
		EXPECT_EQ(set.blockCount, 0u) << c.bits << " bits";
		EXPECT_EQ(kvGetByteCount() - before, (int32_t)(8 * c.blocks)) << c.bits << " bits";
		for (uint32_t i = 0; i < c.blocks; ++i)
		{
			EXPECT_EQ(set.bits[i], 0u) << c.bits << " bits, block " << i;
		}
		EXPECT_EQ(kvCountSetBits(&set), 0u) << c.bits << " bits";
		kvDestroyBitSet(&set);
		EXPECT_EQ(set.bits, nullptr);
		EXPECT_EQ(set.blockCapacity, 0u);
		EXPECT_EQ(set.blockCount, 0u);
	}
}

TEST_F(BitSetTest, SetBitCountAndClearReallocatesWithHalfAgainAndClearsUsedBlocks)
{
	kvBitSet set = kvCreateBitSet(64);
	kvSetBitCountAndClear(&set, 100);
	EXPECT_EQ(set.blockCapacity, 3u);
	EXPECT_EQ(set.blockCount, 2u);

	set.bits[0] = ~0ull;
	set.bits[1] = ~0ull;
	set.bits[2] = ~0ull;
	// Within the capacity: no reallocation, only the used blocks are cleared.
	kvSetBitCountAndClear(&set, 129);
	EXPECT_EQ(set.blockCapacity, 3u);
	EXPECT_EQ(set.blockCount, 3u);
	EXPECT_EQ(kvCountSetBits(&set), 0u);

	kvSetBitCountAndClear(&set, 0);
	EXPECT_EQ(set.blockCount, 0u);
	EXPECT_EQ(kvCountSetBits(&set), 0u);
	kvDestroyBitSet(&set);
}

TEST_F(BitSetTest, GrowingBringsBlocksIntoUseCleared)
{
	kvBitSet set = kvCreateBitSet(6 * 64);
	kvSetBitCountAndClear(&set, 4 * 64);
	for (uint32_t i = 0; i < 4; ++i)
	{
		set.bits[i] = 0xA5A5A5A5A5A5A5A5ull;
	}

	// A shrink keeps the memory and the bits in it, but they must not come back on a later grow.
	kvGrowBitSet(&set, 1);
	EXPECT_EQ(set.blockCount, 1u);
	EXPECT_EQ(set.blockCapacity, 6u);
	kvGrowBitSet(&set, 3);
	EXPECT_EQ(set.bits[0], 0xA5A5A5A5A5A5A5A5ull);
	EXPECT_EQ(set.bits[1], 0u);
	EXPECT_EQ(set.bits[2], 0u);

	// Past the capacity: new array of 1.5 times the count, only blocks in use carried over.
	set.bits[3] = ~0ull;
	set.bits[5] = ~0ull;
	kvGrowBitSet(&set, 8);
	EXPECT_EQ(set.blockCapacity, 12u);
	EXPECT_EQ(set.blockCount, 8u);
	EXPECT_EQ(set.bits[0], 0xA5A5A5A5A5A5A5A5ull);
	for (uint32_t i = 1; i < 12; ++i)
	{
		EXPECT_EQ(set.bits[i], 0u) << "block " << i;
	}
	kvDestroyBitSet(&set);
}

TEST_F(BitSetTest, UnionReadsOnlyTheBlocksBothSetsUse)
{
	kvBitSet a = kvCreateBitSet(4 * 64);
	kvSetBitCountAndClear(&a, 4 * 64);
	a.bits[3] = 0x10;

	// b owns exactly one block, so reading its second block would leave the allocation.
	kvBitSet b = kvCreateBitSet(64);
	kvSetBitCountAndClear(&b, 64);
	b.bits[0] = 0x3;
	kvInPlaceUnion(&a, &b);
	EXPECT_EQ(a.bits[0], 0x3u);
	EXPECT_EQ(a.bits[1], 0u);
	EXPECT_EQ(a.bits[3], 0x10u);

	// Stale bits beyond b's count read as clear.
	kvBitSet c = kvCreateBitSet(4 * 64);
	kvSetBitCountAndClear(&c, 4 * 64);
	c.bits[2] = ~0ull;
	kvGrowBitSet(&c, 1);
	kvInPlaceUnion(&a, &c);
	EXPECT_EQ(a.bits[2], 0u);

	// a shorter than b: a's count bounds the loop.
	kvGrowBitSet(&c, 4);
	c.bits[3] = ~0ull;
	kvGrowBitSet(&a, 2);
	kvInPlaceUnion(&a, &c);
	EXPECT_EQ(a.blockCount, 2u);
	EXPECT_EQ(kvCountSetBits(&a), 2u);

	kvDestroyBitSet(&a);
	kvDestroyBitSet(&b);
	kvDestroyBitSet(&c);
}

TEST_F(BitSetTest, SingleBitAccessMatchesABoolVectorModel)
{
	const uint32_t seed = 7331;
	std::mt19937 rng(seed);
	kvBitSet set = kvCreateBitSet(0);
	std::vector<bool> model;
	for (int step = 0; step < 20000; ++step)
	{
		uint32_t bit = rng() % 2000;
		switch (rng() % 4)
		{
			case 0:
			case 1:
				kvSetBitGrow(&set, bit);
				if (model.size() <= bit)
				{
					model.resize(bit + 1, false);
				}
				model[bit] = true;
				break;
			case 2:
				kvClearBit(&set, bit);
				if (bit < model.size())
				{
					model[bit] = false;
				}
				break;
			default:
				ASSERT_EQ(kvGetBit(&set, bit), bit < model.size() && model[bit]) << "seed " << seed << " step " << step;
				break;
		}
	}
	uint32_t expected = 0;
	for (bool b : model)
	{
		expected += b ? 1u : 0u;
	}
	EXPECT_EQ(kvCountSetBits(&set), expected) << "seed " << seed;
	EXPECT_FALSE(kvGetBit(&set, 64 * set.blockCount + 5));
	kvDestroyBitSet(&set);
}
