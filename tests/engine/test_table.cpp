/*
 * Tests the open-addressing set of 64-bit keys by looking straight into its slots. The helpers
 * repeat the table's hash and also run it backwards, so a test can choose the home slot of a key
 * and force collisions, wraps and zero hashes. Small tests then check exact slot layouts, and a
 * long random run compares the set with a standard one. A shared soundness check ties these
 * together by verifying probe runs, cleared slots and counts after changes.
 */
#include "kv_test.h"

#include "core/table.h"

#include <random>
#include <unordered_set>
#include <vector>

namespace
{
// Both multipliers must be odd, or the multiplication would lose bits and could not be undone.
// They have to agree with the table's own hash, because stored hashes are compared with values
// computed here.
const uint64_t kMix1 = 0xff51afd7ed558ccdull;
const uint64_t kMix2 = 0xc4ceb9fe1a85ec53ull;

// Each step can be reversed. A shift by 33 is more than half of 64 bits, so the same xor applied
// twice restores the input, and multiplying by an odd number is undone by its inverse modulo 2^64.
uint64_t Finalize(uint64_t h)
{
	h ^= h >> 33;
	h *= kMix1;
	h ^= h >> 33;
	h *= kMix2;
	h ^= h >> 33;
	return h;
}

// Finds the inverse modulo 2^64 by Newton's iteration. An odd c is its own inverse in the lowest 3
// bits, and each round doubles the correct bits: 3, 6, 12, 24, 48, then all 64. For c = 3 the
// first round gives 3 * (2 - 9) = -21, and 3 * -21 = -63, which is 1 modulo 64. An even c has no
// inverse.
uint64_t InverseOdd(uint64_t c)
{
	uint64_t x = c;
	for (int i = 0; i < 6; ++i)
	{
		x *= 2 - c * x;
	}
	return x;
}

// The finaliser is a bijection, so keys with any wanted hash can be made by running it backwards.
uint64_t KeyWithHash(uint32_t hash, uint32_t highBits)
{
	// The table keeps only the low 32 bits as the hash, so different highBits give distinct keys
	// with the same hash.
	uint64_t h = ((uint64_t)highBits << 32) | hash;
	h ^= h >> 33;
	h *= InverseOdd(kMix2);
	h ^= h >> 33;
	h *= InverseOdd(kMix1);
	h ^= h >> 33;
	return h;
}

// A stored hash of 0 marks an empty slot, so a key that hashes to 0 is kept with 1 instead. Its
// home therefore moves to slot 1 as well.
uint32_t StoredHash(uint64_t key)
{
	uint32_t h = (uint32_t)Finalize(key);
	return h != 0 ? h : 1u;
}

// Compares raw bytes, so a key left behind in a slot whose hash was reset is noticed too.
bool SlotIsZero(const kvSetItem& item)
{
	const unsigned char* bytes = (const unsigned char*)&item;
	for (size_t i = 0; i < sizeof(item); ++i)
	{
		if (bytes[i] != 0)
		{
			return false;
		}
	}
	return true;
}

// Every stored key is reachable from its home without crossing an empty slot, empty slots are
// wholly zero, and the table holds exactly the model's keys.
::testing::AssertionResult TableIsSound(const kvHashSet& set, const std::unordered_set<uint64_t>& model)
{
	// Works as a mask only because the capacity is a power of two.
	uint32_t mask = set.capacity - 1;
	uint32_t occupied = 0;
	for (uint32_t i = 0; i < set.capacity; ++i)
	{
		const kvSetItem& item = set.items[i];
		if (item.hash == 0)
		{
			if (!SlotIsZero(item))
			{
				return ::testing::AssertionFailure() << "empty slot " << i << " is not zero";
			}
			continue;
		}
		occupied += 1;
		if (item.hash != StoredHash(item.key) || item.padding != 0)
		{
			return ::testing::AssertionFailure() << "slot " << i << " has a wrong hash or padding";
		}
		if (model.count(item.key) == 0)
		{
			return ::testing::AssertionFailure() << "slot " << i << " holds a removed key";
		}
		// Walks the probe path from the home slot to the entry, wrapping at the end. With 16
		// slots, an entry in slot 0 with home 14 has slots 14 and 15 checked. A lookup stops at
		// the first empty slot, so a gap on this path would hide the key.
		for (uint32_t j = item.hash & mask; j != i; j = (j + 1) & mask)
		{
			if (set.items[j].hash == 0)
			{
				return ::testing::AssertionFailure() << "slot " << i << " is cut off from its home by slot " << j;
			}
		}
	}
	// The checks above see only keys that are present; the totals reveal one that was lost.
	if (occupied != set.count || set.count != model.size())
	{
		return ::testing::AssertionFailure() << "count " << set.count << ", occupied " << occupied << ", model "
											 << model.size();
	}
	return ::testing::AssertionSuccess();
}

class HashSetTest : public KelvoTest
{
};
} // namespace

TEST_F(HashSetTest, InverseHashHelperProducesTheWantedHash)
{
	EXPECT_EQ((uint32_t)Finalize(KeyWithHash(0x12345678u, 0x9u)), 0x12345678u);
	EXPECT_EQ(Finalize(0), 0u);
}

TEST_F(HashSetTest, CreateRoundsTheCapacityToAPowerOfTwoOfAtLeastSixteen)
{
	struct Case
	{
		int32_t request;
		uint32_t capacity;
	} cases[] = { { 0, 16 }, { 1, 16 }, { 16, 16 }, { 17, 32 }, { 1000, 1024 }, { 1024, 1024 } };
	for (const Case& c : cases)
	{
		int32_t before = kvGetByteCount();
		kvHashSet set = kvCreateSet(c.request);
		EXPECT_EQ(set.capacity, c.capacity) << "request " << c.request;
		EXPECT_EQ(set.count, 0u) << "request " << c.request;
		EXPECT_EQ(kvGetHashSetBytes(&set), (int32_t)(16 * c.capacity)) << "request " << c.request;
		// The allocator's total is compared as a difference, since other memory may be in use
		// already. Each slot takes 16 bytes.
		EXPECT_EQ(kvGetByteCount() - before, (int32_t)(16 * c.capacity)) << "request " << c.request;
		EXPECT_TRUE(TableIsSound(set, {})) << "request " << c.request;
		kvDestroySet(&set);
		EXPECT_EQ(set.items, nullptr);
		EXPECT_EQ(set.capacity, 0u);
		// A destroyed set has no slots to probe, yet lookup and removal must still answer false.
		EXPECT_FALSE(kvContainsKey(&set, 5));
		EXPECT_FALSE(kvRemoveKey(&set, 5));
	}
}

TEST_F(HashSetTest, NinthKeyGrowsSixteenSlotsToThirtyTwoBeforeItIsStored)
{
	kvHashSet set = kvCreateSet(16);
	std::unordered_set<uint64_t> model;
	for (uint64_t key = 1; key <= 8; ++key)
	{
		EXPECT_FALSE(kvAddKey(&set, key * 977));
		model.insert(key * 977);
	}
	EXPECT_EQ(set.capacity, 16u);
	// Growth comes when twice the count has reached the capacity before the new key goes in: 2 * 8
	// = 16, so this key doubles the table.
	EXPECT_FALSE(kvAddKey(&set, 9 * 977));
	model.insert(9 * 977);
	EXPECT_EQ(set.capacity, 32u);
	EXPECT_EQ(kvGetHashSetBytes(&set), 512);
	EXPECT_TRUE(TableIsSound(set, model));
	kvDestroySet(&set);
}

TEST_F(HashSetTest, AddingAKeyTwiceStoresItOnce)
{
	kvHashSet set = kvCreateSet(0);
	// The result says whether the key was there already, so a first insertion returns false.
	EXPECT_FALSE(kvAddKey(&set, 42));
	EXPECT_TRUE(kvAddKey(&set, 42));
	EXPECT_EQ(set.count, 1u);
	EXPECT_TRUE(kvContainsKey(&set, 42));
	EXPECT_TRUE(kvRemoveKey(&set, 42));
	EXPECT_FALSE(kvRemoveKey(&set, 42));
	EXPECT_FALSE(kvContainsKey(&set, 42));
	EXPECT_EQ(set.count, 0u);
	kvDestroySet(&set);
}

TEST_F(HashSetTest, KeysWhoseHashIsZeroAreStoredAndHomedWithHashOne)
{
	// Key 0 hashes to 0 by itself; the second key is nonzero but has the same low 32 bits in its
	// hash.
	const uint64_t zeroHashKeys[] = { 0, KeyWithHash(0, 0xBEEFu) };
	const uint64_t hashOneKey = KeyWithHash(1, 0x77u);
	for (uint64_t key : zeroHashKeys)
	{
		kvHashSet set = kvCreateSet(16);
		// An empty slot reads as key 0 with hash 0: it must not pass for the key.
		EXPECT_FALSE(kvContainsKey(&set, key)) << key;
		EXPECT_FALSE(kvRemoveKey(&set, key)) << key;

		EXPECT_FALSE(kvAddKey(&set, key)) << key;
		EXPECT_EQ(set.items[1].key, key);
		EXPECT_EQ(set.items[1].hash, 1u);
		EXPECT_TRUE(kvContainsKey(&set, key)) << key;
		EXPECT_TRUE(kvAddKey(&set, key)) << key;

		// Shares its home with a key of true hash 1; removal shifts that one back home.
		EXPECT_FALSE(kvAddKey(&set, hashOneKey));
		EXPECT_EQ(set.items[2].key, hashOneKey);
		EXPECT_TRUE(kvRemoveKey(&set, key)) << key;
		EXPECT_FALSE(kvContainsKey(&set, key)) << key;
		EXPECT_EQ(set.items[1].key, hashOneKey);
		EXPECT_TRUE(TableIsSound(set, { hashOneKey })) << key;
		kvDestroySet(&set);
	}
}

TEST_F(HashSetTest, RemovalShiftsEntriesBackAcrossTheEndOfTheArray)
{
	kvHashSet set = kvCreateSet(16);
	// Hash 30 differs from 14 but has the same home in 16 slots, as 30 & 15 = 14. The order of
	// insertion matters: c wraps only because a and b already fill slots 14 and 15.
	uint64_t a = KeyWithHash(14, 1), b = KeyWithHash(15, 2), c = KeyWithHash(14 + 16, 3), d = KeyWithHash(0, 4);
	kvAddKey(&set, a);
	kvAddKey(&set, b);
	kvAddKey(&set, c);
	kvAddKey(&set, d);
	// Home 14: a at 14, b (home 15) at 15, c (home 14) wraps to 0, d (home 0; hash 0 is stored as 1) at 1.
	EXPECT_EQ(set.items[14].key, a);
	EXPECT_EQ(set.items[15].key, b);
	EXPECT_EQ(set.items[0].key, c);
	EXPECT_EQ(set.items[1].key, d);

	EXPECT_TRUE(kvRemoveKey(&set, a));
	// b stays at its home, c moves back to 14 across the wrap; d's home is 1, so it stays.
	EXPECT_EQ(set.items[14].key, c);
	EXPECT_EQ(set.items[15].key, b);
	EXPECT_TRUE(SlotIsZero(set.items[0]));
	EXPECT_EQ(set.items[1].key, d);
	EXPECT_TRUE(TableIsSound(set, { b, c, d }));

	// An entry past the wrap whose home is also past it stays put when the hole is before the wrap.
	uint64_t e = KeyWithHash(32, 5);
	kvAddKey(&set, e);
	EXPECT_EQ(set.items[0].key, e);
	// Home 0 is e's own slot. Pulled back into the hole at 15, it would sit behind the place where
	// its probe starts.
	EXPECT_TRUE(kvRemoveKey(&set, b));
	EXPECT_EQ(set.items[0].key, e);
	EXPECT_TRUE(SlotIsZero(set.items[15]));
	EXPECT_TRUE(TableIsSound(set, { c, d, e }));
	kvDestroySet(&set);
}

TEST_F(HashSetTest, RemovingFromTheMiddleOfARunKeepsTheRunFindable)
{
	kvHashSet set = kvCreateSet(16);
	// Homes 3, 3, 4, 3, 6 and 5 fill slots 3 to 8 in this order, each key taking the next free
	// slot. Removing the second opens slot 4, which would cut off the later key of home 3 if
	// nothing moved back.
	std::vector<uint64_t> keys = { KeyWithHash(3, 1), KeyWithHash(3, 2), KeyWithHash(4, 3), KeyWithHash(3, 4),
								   KeyWithHash(6, 5), KeyWithHash(5, 6) };
	std::unordered_set<uint64_t> model(keys.begin(), keys.end());
	for (uint64_t key : keys)
	{
		kvAddKey(&set, key);
	}
	for (uint32_t i = 0; i < 6; ++i)
	{
		EXPECT_EQ(set.items[3 + i].key, keys[i]) << "slot " << 3 + i;
	}
	EXPECT_TRUE(kvRemoveKey(&set, keys[1]));
	model.erase(keys[1]);
	EXPECT_TRUE(TableIsSound(set, model));
	for (uint64_t key : model)
	{
		EXPECT_TRUE(kvContainsKey(&set, key)) << key;
	}
	kvDestroySet(&set);
}

TEST_F(HashSetTest, ClearKeepsTheCapacityAndZeroesEverySlot)
{
	kvHashSet set = kvCreateSet(16);
	// Twenty keys force growth from 16 to 32 and then 64, so the clear is tested on a grown table.
	// Key 0 is among them, and a zeroed slot must not pass for it afterwards.
	for (uint64_t key = 0; key < 20; ++key)
	{
		kvAddKey(&set, key);
	}
	uint32_t capacity = set.capacity;
	kvClearSet(&set);
	EXPECT_EQ(set.capacity, capacity);
	EXPECT_TRUE(TableIsSound(set, {}));
	EXPECT_FALSE(kvContainsKey(&set, 0));
	kvDestroySet(&set);
}

TEST_F(HashSetTest, MatchesAReferenceSetUnderCollidingKeys)
{
	const uint32_t seed = 424242;
	std::mt19937 rng(seed);

	// Keys whose homes crowd the last slots and slot 0 at every table size, so runs wrap, merge and
	// split under removal; plus both kinds of zero-hash key.
	std::vector<uint64_t> pool = { 0, KeyWithHash(0, 1), KeyWithHash(0, 2) };
	const uint32_t lowHomes[] = { 0, 1, 13, 14, 15 };
	while (pool.size() < 400)
	{
		// The low four bits pick one of five homes, the next three one of eight blocks of sixteen
		// slots, and the bits from 12 up are random. Hashes thus differ widely while their homes
		// stay crowded.
		uint32_t hash = lowHomes[rng() % 5] | ((rng() % 8) << 4) | (rng() & 0xFFFFF000u);
		pool.push_back(KeyWithHash(hash, rng()));
	}

	kvHashSet set = kvCreateSet(16);
	std::unordered_set<uint64_t> model;
	for (int step = 0; step < 30000; ++step)
	{
		uint64_t key = pool[rng() % pool.size()];
		uint32_t op = rng() % 100;
		// Of 100 steps about 55 add, 35 remove and 9 look up. The last one clears only once in 20,
		// which leaves long stretches for the table to fill.
		if (op < 55)
		{
			// Count and capacity are read before the call because growth is decided on the old
			// count, and only for a key that is absent.
			uint32_t count = set.count, capacity = set.capacity;
			bool present = model.count(key) != 0;
			ASSERT_EQ(kvAddKey(&set, key), present) << "seed " << seed << " step " << step;
			model.insert(key);
			uint32_t expectedCapacity = !present && 2 * count >= capacity ? 2 * capacity : capacity;
			ASSERT_EQ(set.capacity, expectedCapacity) << "seed " << seed << " step " << step;
			ASSERT_LE(2 * set.count, set.capacity) << "seed " << seed << " step " << step;
		}
		else if (op < 90)
		{
			// The erase returns how many keys it removed, so this comparison also updates the
			// model.
			ASSERT_EQ(kvRemoveKey(&set, key), model.erase(key) != 0) << "seed " << seed << " step " << step;
		}
		else if (op < 99)
		{
			ASSERT_EQ(kvContainsKey(&set, key), model.count(key) != 0) << "seed " << seed << " step " << step;
		}
		else if (rng() % 20 == 0)
		{
			kvClearSet(&set);
			model.clear();
		}
		// Checking after each step makes the first failure point at the operation that caused it.
		ASSERT_TRUE(TableIsSound(set, model)) << "seed " << seed << " step " << step;
	}
	// Ends with the whole pool, including keys that may be absent.
	for (uint64_t key : pool)
	{
		ASSERT_EQ(kvContainsKey(&set, key), model.count(key) != 0) << "seed " << seed;
	}
	kvDestroySet(&set);
}
