/*
 * Checks an id pool that hands out numbers upward from 0 and reuses released ones, newest first,
 * before making a new one. Each test creates and destroys its own pool, reading freeCount,
 * freeCapacity and nextIndex between calls. Fixed sequences pin the order, memory use and growth;
 * a random run then compares the pool with a vector used as a stack.
 */
#include "kv_test.h"

#include "core/id_pool.h"

#include <random>
#include <vector>

class IdPoolTest : public KelvoTest
{
};

TEST_F(IdPoolTest, ReleasedIdsComeBackLastReleasedFirst)
{
	kvIdPool pool = kvCreateIdPool();
	EXPECT_EQ(pool.freeCapacity, 32);
	EXPECT_EQ(pool.freeCount, 0);
	EXPECT_EQ(kvAllocId(&pool), 0);
	EXPECT_EQ(kvAllocId(&pool), 1);
	EXPECT_EQ(kvAllocId(&pool), 2);
	kvFreeId(&pool, 1);
	kvFreeId(&pool, 2);
	EXPECT_EQ(kvAllocId(&pool), 2);
	EXPECT_EQ(kvAllocId(&pool), 1);
	EXPECT_EQ(kvAllocId(&pool), 3);
	EXPECT_EQ(pool.nextIndex, 4);
	kvDestroyIdPool(&pool);
}

TEST_F(IdPoolTest, CreateAllocatesThirtyTwoSlotsAndDestroyZeroesThePool)
{
	int32_t before = kvGetByteCount();
	kvIdPool pool = kvCreateIdPool();
	// Only the free array is allocated: 32 slots of 4-byte ids, 128 bytes.
	EXPECT_EQ(kvGetByteCount() - before, 32 * 4);
	kvAllocId(&pool);
	kvFreeId(&pool, 0);
	kvDestroyIdPool(&pool);
	EXPECT_EQ(pool.freeIds, nullptr);
	EXPECT_EQ(pool.freeCount, 0);
	EXPECT_EQ(pool.freeCapacity, 0);
	EXPECT_EQ(pool.nextIndex, 0);
	EXPECT_EQ(kvGetByteCount(), before);
}

TEST_F(IdPoolTest, FreeArrayDoublesWhenFullAndKeepsItsIds)
{
	kvIdPool pool = kvCreateIdPool();
	for (int32_t i = 0; i < 100; ++i)
	{
		kvAllocId(&pool);
	}
	for (int32_t i = 0; i < 33; ++i)
	{
		kvFreeId(&pool, i);
	}
	// The 33rd release does not fit in 32 slots, so the capacity doubles to 64.
	EXPECT_EQ(pool.freeCapacity, 64);
	for (int32_t i = 32; i >= 0; --i)
	{
		EXPECT_EQ(kvAllocId(&pool), i);
	}
	EXPECT_EQ(kvAllocId(&pool), 100);
	kvDestroyIdPool(&pool);
}

TEST_F(IdPoolTest, MatchesAStackModelOnRandomTraffic)
{
	const uint32_t seed = 20261221;
	std::mt19937 rng(seed);
	kvIdPool pool = kvCreateIdPool();
	std::vector<int32_t> live, freed;
	int32_t next = 0;
	for (int step = 0; step < 20000; ++step)
	{
		if (live.empty() || rng() % 3 != 0)
		{
			int32_t expected = freed.empty() ? next++ : freed.back();
			if (!freed.empty())
			{
				freed.pop_back();
			}
			int32_t id = kvAllocId(&pool);
			ASSERT_EQ(id, expected) << "seed " << seed << " step " << step;
			live.push_back(id);
		}
		else
		{
			// Release a random live id, filling its gap with the last entry.
			size_t k = rng() % live.size();
			int32_t id = live[k];
			live[k] = live.back();
			live.pop_back();
			kvFreeId(&pool, id);
			freed.push_back(id);
		}
		ASSERT_EQ(pool.nextIndex, next) << "seed " << seed << " step " << step;
		ASSERT_EQ(pool.freeCount, (int32_t)freed.size()) << "seed " << seed << " step " << step;
	}
	// The pool's own checks agree with the model: every released id is free, no live one is.
	EXPECT_TRUE(kvCheckIdPool(&pool));
	for (int32_t id : freed)
	{
		EXPECT_TRUE(kvCheckFreeId(&pool, id)) << "released id " << id;
		kvValidateFreeId(&pool, id);
	}
	// Asking whether a live id is free must fail, so log output is dropped until the default
	// function is restored.
	kvSetLogFcn([](const char*) {});
	for (int32_t id : live)
	{
		EXPECT_FALSE(kvCheckFreeId(&pool, id)) << "live id " << id;
	}
	kvSetLogFcn(kvDefaultLogFcn);
	kvDestroyIdPool(&pool);
}
