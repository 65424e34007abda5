/*
 * Puts the maps generated by KV_HASH_MAP through hand-worked layouts and long random traffic. The
 * layout tests use a hash that returns the key itself, so they can state which bucket and which
 * metadata value an entry must get. RunModel applies the same operations to a map and a
 * std::unordered_map; MapMatches then has MapIsSound walk the raw chains before it compares
 * lookups and iteration with the model. The Api structs give the u64-keyed instances one set of
 * names, so the same templates serve the identity, integer and constant hashes.
 */
#include "kv_test.h"

#include "core/hash_map.h"

#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
// The key is its own hash: tests place entries at chosen homes with chosen fragments.
uint64_t IdentityHash(uint64_t key)
{
	// The low bits pick the home bucket and the top four bits the fragment: key 0xA000000000000005
	// in a map of 8 buckets has home 5 and fragment 0xA000.
	return key;
}

uint64_t ConstantHash(uint64_t)
{
	// Each key gets home 3 and fragment 0x5000 at any bucket count from 8 up, so growth cannot
	// split the chain and only the key comparison tells two entries apart.
	return 0x5000000000000003ull;
}

uint64_t SmallKeyHash(uint32_t key)
{
	return kvHashMapIntegerHash(key);
}

// A relocatable block compared by content, the way geometry blocks are keyed.
struct TestBlock
{
	// Length in bytes from the start of the block, this field included. Hash and comparison read
	// that many bytes, so it must not exceed the block's real size; a full block has 4 + 3 * 4 =
	// 16.
	int32_t byteCount;
	int32_t payload[3];
};

// Hashes the content and not the address. It has to agree with CompareBlocks: blocks that compare
// equal must hash alike, or a lookup through an equal copy would search the wrong chain.
uint64_t HashBlock(const TestBlock* block)
{
	uint64_t h = 1469598103934665603ull;
	const unsigned char* bytes = (const unsigned char*)block;
	for (int32_t i = 0; i < block->byteCount; ++i)
	{
		h = (h ^ bytes[i]) * 1099511628211ull;
	}
	return h;
}

bool CompareBlocks(const TestBlock* a, const TestBlock* b)
{
	// The address test settles the same block at once. Sizes must match before memcmp runs,
	// because the length of a is used to read both blocks.
	return a == b || (a->byteCount == b->byteCount && memcmp(a, b, (size_t)a->byteCount) == 0);
}
} // namespace

// The arguments are name, key type, value type, hash and equality. The block map stores pointers,
// so a block used as a key must outlive its entry.
KV_HASH_MAP(kvTestIdentityMap, uint64_t, int32_t, IdentityHash, kvHashMapEqualKeys)
KV_HASH_MAP(kvTestWordMap, uint64_t, int32_t, kvHashMapIntegerHash, kvHashMapEqualKeys)
KV_HASH_MAP(kvTestConstantMap, uint64_t, int32_t, ConstantHash, kvHashMapEqualKeys)
KV_HASH_MAP(kvTestSmallMap, uint32_t, int32_t, SmallKeyHash, kvHashMapEqualKeys)
KV_HASH_MAP(kvTestBlockMap, const TestBlock*, int32_t, HashBlock, CompareBlocks)

static_assert(sizeof(kvTestWordMapBucket) == 16, "8-byte keys with i32 values use 16-byte buckets");
// Bucket size sets the block size: n buckets take n * (bucket size + 2) + 8 bytes, so 8 buckets
// need 88 bytes here and 152 with 16-byte buckets.
static_assert(sizeof(kvTestSmallMapBucket) == 8, "u32 keys with i32 values use 8-byte buckets");
static_assert(sizeof(kvTestBlockMapBucket) == 16, "pointer keys use 16-byte buckets");

namespace
{
// One face for every u64-keyed instance, so the model driver runs over each hash.
#define KV_TEST_MAP_API(Name, hashFcn) \
	struct Name##Api \
	{ \
		typedef Name Map; \
		typedef Name##Itr Itr; \
		static uint64_t hash(uint64_t key) { return hashFcn(key); } \
		static void init(Map* m) { Name##_init(m); } \
		static bool initClone(Map* d, const Map* s) { return Name##_init_clone(d, s); } \
		static size_t size(const Map* m) { return Name##_size(m); } \
		static size_t bucketCount(const Map* m) { return Name##_bucket_count(m); } \
		static bool isEnd(Itr i) { return Name##_is_end(i); } \
		static Itr insert(Map* m, uint64_t k, int32_t v) { return Name##_insert(m, k, v); } \
		static Itr getOrInsert(Map* m, uint64_t k, int32_t v) { return Name##_get_or_insert(m, k, v); } \
		static Itr get(const Map* m, uint64_t k) { return Name##_get(m, k); } \
		static bool erase(Map* m, uint64_t k) { return Name##_erase(m, k); } \
		static bool eraseRaw(Map* m, uint16_t* md, size_t home) { return Name##_erase_itr_raw(m, md, home); } \
		static Itr first(const Map* m) { return Name##_first(m); } \
		static Itr next(Itr i) { return Name##_next(i); } \
		static bool reserve(Map* m, size_t c) { return Name##_reserve(m, c); } \
		static bool shrink(Map* m) { return Name##_shrink(m); } \
		static void clear(Map* m) { Name##_clear(m); } \
		static void cleanup(Map* m) { Name##_cleanup(m); } \
		static size_t byteCount(const Map* m) { return Name##ByteCount(m); } \
	};

// The hash named here must be the one the instance was generated with, since MapIsSound recomputes
// homes and fragments through Api::hash.
KV_TEST_MAP_API(kvTestIdentityMap, IdentityHash)
KV_TEST_MAP_API(kvTestWordMap, kvHashMapIntegerHash)
KV_TEST_MAP_API(kvTestConstantMap, ConstantHash)

const uint16_t kInHome = KV_HASH_MAP_IN_HOME;
// Serves as the mask for the displacement bits and as the end marker: a masked value equal to kEnd
// means no further entry. That leaves 1 to 2046 for real displacements.
const uint16_t kEnd = KV_HASH_MAP_CHAIN_END;

// Moves bits 60 to 63 of the hash to bits 12 to 15 of a metadatum. Homes come from the low bits,
// so entries of one chain can still differ in their fragment.
uint16_t Fragment(uint64_t hash)
{
	return (uint16_t)((hash >> 48) & 0xF000u);
}

// Steps grow as triangular numbers, which visit each bucket of a power-of-two table once before
// repeating. From home 3 with mask 7, displacements 1, 2 and 3 give buckets 4, 6 and 9 & 7 = 1.
uint64_t Probe(uint64_t home, uint64_t d, uint64_t mask)
{
	return (home + d * (d + 1) / 2) & mask;
}

// Reads the raw metadata: every chain starts at its home, holds only keys of that home with their
// fragments, links displacements in increasing order, and together the chains cover every occupied
// bucket exactly once; the sentinel is in place and the load is at most 0.9.
template <typename Api>
::testing::AssertionResult MapIsSound(const typename Api::Map& map)
{
	size_t n = Api::bucketCount(&map);
	if (n == 0)
	{
		// A map without buckets must still point to a readable metadatum of value zero; a null
		// metadata pointer counts as broken.
		if (map.size != 0 || map.buckets != nullptr || map.metadata == nullptr || map.metadata[0] != 0)
		{
			return ::testing::AssertionFailure() << "broken empty state";
		}
		return ::testing::AssertionSuccess();
	}
	// Homes are taken with a mask of n - 1, which works only for powers of two. Eight is the
	// smallest block.
	if ((n & (n - 1)) != 0 || n < 8)
	{
		return ::testing::AssertionFailure() << "bucket count " << n;
	}
	// Buckets and metadata share one allocation. The extra nonzero entry at index n gives a scan
	// for occupied buckets a place to stop.
	if (map.metadata != (const uint16_t*)(map.buckets + n) || map.metadata[n] != 1)
	{
		return ::testing::AssertionFailure() << "metadata not behind the buckets or sentinel missing";
	}
	if ((double)map.size > 0.9 * (double)n)
	{
		return ::testing::AssertionFailure() << "load " << map.size << " / " << n;
	}
	uint64_t mask = n - 1;
	// Counts how many chains lead to each bucket; the second pass demands exactly one for a full
	// bucket and none for an empty one.
	std::vector<int> reached(n, 0);
	for (uint64_t home = 0; home < n; ++home)
	{
		// Without the flag no chain starts here, although the bucket may hold a member of some
		// other home's chain.
		if ((map.metadata[home] & kInHome) == 0)
		{
			continue;
		}
		uint64_t index = home;
		uint16_t lastDisplacement = 0;
		// Ends even on damaged links: displacements must rise strictly and may not pass 2046, so a
		// loop in the chain is reported instead of followed forever.
		for (;;)
		{
			uint16_t md = map.metadata[index];
			uint64_t hash = Api::hash(map.buckets[index].key);
			if (md == 0 || (hash & mask) != home || (md & 0xF000u) != Fragment(hash))
			{
				return ::testing::AssertionFailure() << "bucket " << index << " in chain of " << home;
			}
			if (index != home && (md & kInHome) != 0)
			{
				return ::testing::AssertionFailure() << "bucket " << index << " flagged in-home inside a chain";
			}
			reached[index] += 1;
			uint16_t d = md & kEnd;
			if (d == kEnd)
			{
				break;
			}
			if (d <= lastDisplacement || d > 2046)
			{
				return ::testing::AssertionFailure() << "displacements not increasing in chain of " << home;
			}
			lastDisplacement = d;
			// Displacements count from the home and not from the current bucket, so each link can
			// be followed without adding up the earlier ones.
			index = Probe(home, d, mask);
		}
	}
	size_t occupied = 0;
	for (uint64_t i = 0; i < n; ++i)
	{
		bool full = map.metadata[i] != 0;
		occupied += full ? 1 : 0;
		// Zero visits to a full bucket mean an entry no lookup can find; two mean that chains run
		// into each other.
		if (reached[i] != (full ? 1 : 0))
		{
			return ::testing::AssertionFailure() << "bucket " << i << " reached " << reached[i] << " times";
		}
	}
	if (occupied != map.size)
	{
		return ::testing::AssertionFailure() << "size " << map.size << ", occupied " << occupied;
	}
	return ::testing::AssertionSuccess();
}

// Compares in both directions: each model key must be found with its value, and each entry met by
// iteration must be in the model. The final count catches an iteration that stops early.
template <typename Api>
::testing::AssertionResult MapMatches(const typename Api::Map& map, const std::unordered_map<uint64_t, int32_t>& model)
{
	::testing::AssertionResult sound = MapIsSound<Api>(map);
	// Structure comes first, because lookups on a broken chain could fail in ways that hide the
	// real cause.
	if (!sound)
	{
		return sound;
	}
	if (Api::size(&map) != model.size())
	{
		return ::testing::AssertionFailure() << "size " << Api::size(&map) << ", model " << model.size();
	}
	for (const auto& entry : model)
	{
		typename Api::Itr itr = Api::get(&map, entry.first);
		if (Api::isEnd(itr) || itr.data->key != entry.first || itr.data->value != entry.second)
		{
			return ::testing::AssertionFailure() << "key " << entry.first << " lost or wrong";
		}
	}
	size_t visited = 0;
	for (typename Api::Itr itr = Api::first(&map); !Api::isEnd(itr); itr = Api::next(itr))
	{
		auto found = model.find(itr.data->key);
		if (found == model.end() || found->second != itr.data->value)
		{
			return ::testing::AssertionFailure() << "iteration met key " << itr.data->key;
		}
		visited += 1;
	}
	if (visited != model.size())
	{
		return ::testing::AssertionFailure() << "iteration visited " << visited;
	}
	return ::testing::AssertionSuccess();
}

// Random traffic against a reference map. Every step checks the raw structure and the contents.
template <typename Api>
void RunModel(uint32_t seed, const std::vector<uint64_t>& pool, int steps)
{
	// The output of mt19937 is fixed by the standard, so the seed and step in a failure message
	// are enough to replay the run.
	std::mt19937 rng(seed);
	typename Api::Map map;
	Api::init(&map);
	std::unordered_map<uint64_t, int32_t> model;
	for (int step = 0; step < steps; ++step)
	{
		uint64_t key = pool[rng() % pool.size()];
		int32_t value = (int32_t)(rng() & 0xFFFF);
		// Out of 100 rolls about 30 insert, 20 get or insert, 20 erase by key, 10 erase by
		// iterator, 10 look up, 3 erase while iterating, 2 reserve, 2 shrink and 1 clones; the
		// last two may clear.
		uint32_t op = rng() % 100;
		std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
		if (op < 30)
		{
			typename Api::Itr itr = Api::insert(&map, key, value);
			model[key] = value;
			ASSERT_FALSE(Api::isEnd(itr)) << where;
			ASSERT_EQ(itr.data->key, key) << where;
			ASSERT_EQ(itr.data->value, value) << where;
			// The mask is read after the insert, which may have grown the map and so changed the
			// home.
			ASSERT_EQ(itr.homeBucket, Api::hash(key) & map.bucketMask) << where;
		}
		else if (op < 50)
		{
			// emplace leaves an existing value alone, so its result holds the old value for a
			// known key and the new one otherwise, which is what getOrInsert must return.
			auto emplaced = model.emplace(key, value);
			typename Api::Itr itr = Api::getOrInsert(&map, key, value);
			ASSERT_FALSE(Api::isEnd(itr)) << where;
			ASSERT_EQ(itr.data->value, emplaced.first->second) << where;
		}
		else if (op < 70)
		{
			ASSERT_EQ(Api::erase(&map, key), model.erase(key) != 0) << where;
		}
		else if (op < 80)
		{
			// Erase through the iterator that a lookup returned.
			typename Api::Itr itr = Api::get(&map, key);
			ASSERT_EQ(!Api::isEnd(itr), model.count(key) != 0) << where;
			if (!Api::isEnd(itr))
			{
				// The result tells an iteration whether to move on; with a single erase it has no
				// use.
				Api::eraseRaw(&map, itr.metadatum, itr.homeBucket);
				model.erase(key);
			}
		}
		else if (op < 90)
		{
			typename Api::Itr itr = Api::get(&map, key);
			ASSERT_EQ(!Api::isEnd(itr), model.count(key) != 0) << where;
		}
		else if (op < 93)
		{
			// Erase a third of the entries while iterating; each survivor and each erased entry is seen once.
			std::multiset<uint64_t> seen;
			size_t sizeBefore = model.size();
			typename Api::Itr itr = Api::first(&map);
			while (!Api::isEnd(itr))
			{
				uint64_t k = itr.data->key;
				seen.insert(k);
				// The step number rotates which third of the keys is removed.
				if (k % 3 == (uint64_t)(step % 3))
				{
					model.erase(k);
					// False means that the erase pulled a later entry into this bucket. The loop
					// then looks at the same iterator again, since moving on would skip that
					// entry.
					if (!Api::eraseRaw(&map, itr.metadatum, itr.homeBucket))
					{
						continue;
					}
				}
				itr = Api::next(itr);
			}
			ASSERT_EQ(seen.size(), sizeBefore) << where;
			for (uint64_t k : seen)
			{
				ASSERT_EQ(seen.count(k), 1u) << where << " key " << k;
			}
		}
		else if (op < 95)
		{
			size_t count = rng() % 400;
			size_t before = Api::bucketCount(&map);
			ASSERT_TRUE(Api::reserve(&map, count)) << where;
			ASSERT_GE(Api::bucketCount(&map), before) << where;
			// Reserve must leave room at a load of 0.9: 399 entries need 512 buckets, because 256
			// hold only 230.
			ASSERT_GE(0.9 * (double)Api::bucketCount(&map), (double)count) << where;
		}
		else if (op < 97)
		{
			ASSERT_TRUE(Api::shrink(&map)) << where;
		}
		else if (op < 98)
		{
			typename Api::Map clone;
			ASSERT_TRUE(Api::initClone(&clone, &map)) << where;
			ASSERT_EQ(Api::byteCount(&clone), Api::byteCount(&map)) << where;
			ASSERT_TRUE(MapMatches<Api>(clone, model)) << where << " (clone)";
			// Cleaned up before the original is checked at the end of the step, so storage shared
			// by the two would show there.
			Api::cleanup(&clone);
		}
		else if (rng() % 40 == 0)
		{
			// Reached about once in 2000 steps, which lets the map fill up between two clears.
			Api::clear(&map);
			model.clear();
		}
		ASSERT_TRUE(MapMatches<Api>(map, model)) << where;
	}
	Api::cleanup(&map);
	// Cleanup has to bring back the empty state of a new map, which the zero-bucket branch of
	// MapIsSound checks.
	ASSERT_TRUE(MapIsSound<Api>(map));
}

class HashMapTest : public KelvoTest
{
};
} // namespace

TEST_F(HashMapTest, FreshMapFindsNothingAndAllocatesNothing)
{
	int32_t before = kvGetByteCount();
	kvTestWordMap map;
	kvTestWordMap_init(&map);
	EXPECT_EQ(kvTestWordMap_size(&map), 0u);
	EXPECT_EQ(kvTestWordMap_bucket_count(&map), 0u);
	// An empty map points to a shared placeholder, so it needs no allocation for its metadata.
	EXPECT_EQ(map.metadata, &vt_empty_placeholder_metadatum);
	EXPECT_TRUE(kvTestWordMap_is_end(kvTestWordMap_get(&map, 12)));
	EXPECT_FALSE(kvTestWordMap_erase(&map, 12));
	kvTestWordMapItr first = kvTestWordMap_first(&map);
	EXPECT_TRUE(kvTestWordMap_is_end(first));
	EXPECT_EQ(first.data, nullptr);
	EXPECT_EQ(first.metadatum, nullptr);
	EXPECT_TRUE(kvTestWordMap_reserve(&map, 0));
	EXPECT_TRUE(kvTestWordMap_shrink(&map));
	kvTestWordMap_clear(&map);
	kvTestWordMap_cleanup(&map);
	// Without a block just the fixed 32 bytes count. The calls before and after this line also
	// show that a cleaned-up map stays usable.
	EXPECT_EQ(kvTestWordMapByteCount(&map), 32u);
	kvTestWordMap clone;
	EXPECT_TRUE(kvTestWordMap_init_clone(&clone, &map));
	EXPECT_EQ(kvTestWordMap_bucket_count(&clone), 0u);
	EXPECT_EQ(kvGetByteCount(), before);
}

TEST_F(HashMapTest, FirstInsertAllocatesEightBucketsWithSentinel)
{
	int32_t before = kvGetByteCount();
	kvTestIdentityMap wide;
	kvTestIdentityMap_init(&wide);
	const uint64_t key = 0xA000000000000005ull;
	kvTestIdentityMapItr itr = kvTestIdentityMap_insert(&wide, key, 7);
	// Eight buckets of 16 bytes with 2 bytes of metadata each, then 8 bytes that begin with the
	// sentinel: 152 in all, and 184 with the fixed 32.
	EXPECT_EQ(kvGetByteCount() - before, 18 * 8 + 8);
	EXPECT_EQ(kvTestIdentityMapByteCount(&wide), 184u);
	EXPECT_EQ(kvTestIdentityMap_bucket_count(&wide), 8u);
	EXPECT_EQ(itr.data, wide.buckets + 5);
	EXPECT_EQ(itr.metadatum, wide.metadata + 5);
	EXPECT_EQ(itr.metadataEnd, wide.metadata + 8);
	EXPECT_EQ(itr.homeBucket, 5u);
	// Fragment A, the in-home flag and the end marker: a chain of one entry.
	EXPECT_EQ(wide.metadata[5], 0xA000 | 0x800 | 0x7FF);
	EXPECT_EQ(wide.metadata[8], 1);
	kvTestIdentityMap_cleanup(&wide);
	EXPECT_EQ(kvGetByteCount(), before);

	kvTestSmallMap small;
	kvTestSmallMap_init(&small);
	kvTestSmallMap_insert(&small, 3, 1);
	EXPECT_EQ(kvGetByteCount() - before, 10 * 8 + 8);
	EXPECT_EQ(kvTestSmallMapByteCount(&small), 32u + 88u);
	EXPECT_EQ(kvTestSmallMap_get(&small, 3).data->value, 1);
	kvTestSmallMap_cleanup(&small);
	EXPECT_EQ(kvGetByteCount(), before);
}

TEST_F(HashMapTest, GrowsBeforeTheEntryThatWouldPassNineTenths)
{
	// The limit is 0.9 * buckets rounded down: 7 of 8, 14 of 16, 28 of 32 and 921 of 1024. Each
	// pair of cases sits on both sides of such a step.
	struct Case
	{
		int entries;
		size_t buckets;
	} cases[] = { { 1, 8 }, { 7, 8 }, { 8, 16 }, { 14, 16 }, { 15, 32 }, { 28, 32 }, { 29, 64 }, { 921, 1024 }, { 922, 2048 } };
	for (const Case& c : cases)
	{
		kvTestWordMap map;
		kvTestWordMap_init(&map);
		for (int i = 0; i < c.entries; ++i)
		{
			kvTestWordMap_insert(&map, (uint64_t)i * 31, i);
		}
		EXPECT_EQ(kvTestWordMap_bucket_count(&map), c.buckets) << c.entries << " entries";
		EXPECT_TRUE(MapIsSound<kvTestWordMapApi>(map)) << c.entries << " entries";
		kvTestWordMap_cleanup(&map);
	}
}

TEST_F(HashMapTest, ReserveAndShrinkPickTheSmallestBucketCountHoldingTheEntries)
{
	struct Case
	{
		size_t count;
		size_t buckets;
	} cases[] = { { 1, 8 }, { 7, 8 }, { 8, 16 }, { 14, 16 }, { 15, 32 }, { 900, 1024 }, { 922, 2048 } };
	for (const Case& c : cases)
	{
		kvTestWordMap map;
		kvTestWordMap_init(&map);
		EXPECT_TRUE(kvTestWordMap_reserve(&map, c.count)) << c.count;
		EXPECT_EQ(kvTestWordMap_bucket_count(&map), c.buckets) << c.count;
		for (size_t i = 0; i < c.count; ++i)
		{
			kvTestWordMap_insert(&map, i, (int32_t)i);
		}
		EXPECT_EQ(kvTestWordMap_bucket_count(&map), c.buckets) << c.count << ": reserved room must suffice";
		// Reserve never shrinks.
		EXPECT_TRUE(kvTestWordMap_reserve(&map, 1));
		EXPECT_EQ(kvTestWordMap_bucket_count(&map), c.buckets) << c.count;
		kvTestWordMap_cleanup(&map);
	}

	kvTestWordMap map;
	kvTestWordMap_init(&map);
	for (uint64_t i = 0; i < 100; ++i)
	{
		kvTestWordMap_insert(&map, i, (int32_t)i);
	}
	// 64 buckets hold 57 entries and 128 hold 115, so 100 entries need 128.
	EXPECT_EQ(kvTestWordMap_bucket_count(&map), 128u);
	for (uint64_t i = 10; i < 100; ++i)
	{
		kvTestWordMap_erase(&map, i);
	}
	EXPECT_TRUE(kvTestWordMap_shrink(&map));
	// Ten entries are too many for 8 buckets, which hold 7, so shrink stops at 16.
	EXPECT_EQ(kvTestWordMap_bucket_count(&map), 16u);
	EXPECT_TRUE(MapIsSound<kvTestWordMapApi>(map));
	for (uint64_t i = 0; i < 10; ++i)
	{
		EXPECT_EQ(kvTestWordMap_get(&map, i).data->value, (int32_t)i);
	}
	kvTestWordMap_clear(&map);
	EXPECT_EQ(kvTestWordMap_bucket_count(&map), 16u);
	EXPECT_TRUE(MapIsSound<kvTestWordMapApi>(map));
	// Clear kept the block. Shrinking an empty map gives it back, which is why no cleanup follows.
	EXPECT_TRUE(kvTestWordMap_shrink(&map));
	EXPECT_EQ(kvTestWordMap_bucket_count(&map), 0u);
	EXPECT_EQ(map.metadata, &vt_empty_placeholder_metadatum);
}

TEST_F(HashMapTest, ErasingTheHomeMovesTheChainsLastEntryIntoIt)
{
	kvTestIdentityMap map;
	kvTestIdentityMap_init(&map);
	// The added 8 and 16 vanish under the mask 7, so all three keys have home 3, while their top
	// digits give fragments 1, 2 and 3.
	const uint64_t a = 0x1000000000000003ull, b = 0x2000000000000003ull + 8, c = 0x3000000000000003ull + 16;
	kvTestIdentityMap_insert(&map, a, 1);
	kvTestIdentityMap_insert(&map, b, 2);
	kvTestIdentityMap_insert(&map, c, 3);
	// Home 3; displacements 1 and 2 are buckets 4 and 6.
	EXPECT_EQ(map.metadata[3], 0x1000 | 0x800 | 1);
	EXPECT_EQ(map.metadata[4], 0x2000 | 2);
	EXPECT_EQ(map.metadata[6], 0x3000 | 0x7FF);

	// Erasing the head moves the last member c into the home; the home keeps flag and link.
	EXPECT_TRUE(kvTestIdentityMap_erase(&map, a));
	EXPECT_EQ(map.buckets[3].key, c);
	EXPECT_EQ(map.metadata[3], 0x3000 | 0x800 | 1);
	// With c gone from the end, b becomes the last member and takes the end marker.
	EXPECT_EQ(map.metadata[4], 0x2000 | 0x7FF);
	EXPECT_EQ(map.metadata[6], 0);

	EXPECT_TRUE(kvTestIdentityMap_erase(&map, c));
	// The chain was c in the home and b in bucket 4, so the same rule now moves b.
	EXPECT_EQ(map.buckets[3].key, b);
	EXPECT_EQ(map.metadata[3], 0x2000 | 0x800 | 0x7FF);
	EXPECT_EQ(map.metadata[4], 0);
	EXPECT_EQ(kvTestIdentityMap_get(&map, b).data->value, 2);
	EXPECT_TRUE(kvTestIdentityMap_is_end(kvTestIdentityMap_get(&map, a)));
	EXPECT_TRUE(MapIsSound<kvTestIdentityMapApi>(map));
	kvTestIdentityMap_cleanup(&map);
}

TEST_F(HashMapTest, ANewKeyTakesItsHomeBackFromAForeignOccupant)
{
	kvTestIdentityMap map;
	kvTestIdentityMap_init(&map);
	// Key 11 has home 3 as well and lands in bucket 4, the home of c.
	const uint64_t a = 3, b = 3 + 8, c = 4;
	kvTestIdentityMap_insert(&map, a, 1);
	kvTestIdentityMap_insert(&map, b, 2);
	EXPECT_EQ(map.buckets[4].key, b);
	kvTestIdentityMapItr itr = kvTestIdentityMap_insert(&map, c, 3);
	// b moves to the next free bucket of home 3 (displacement 2, bucket 6); c heads its own chain.
	EXPECT_EQ(itr.data, map.buckets + 4);
	EXPECT_EQ(map.buckets[4].key, c);
	EXPECT_EQ(map.metadata[4], 0x800 | 0x7FF);
	EXPECT_EQ(map.buckets[6].key, b);
	EXPECT_EQ(map.metadata[6], 0x7FF);
	// The link of home 3 changes from 1 to 2 because b moved from bucket 4 to bucket 6.
	EXPECT_EQ(map.metadata[3], 0x800 | 2);
	EXPECT_EQ(kvTestIdentityMap_get(&map, a).data->value, 1);
	EXPECT_EQ(kvTestIdentityMap_get(&map, b).data->value, 2);
	EXPECT_EQ(kvTestIdentityMap_get(&map, c).data->value, 3);
	EXPECT_TRUE(MapIsSound<kvTestIdentityMapApi>(map));
	kvTestIdentityMap_cleanup(&map);
}

TEST_F(HashMapTest, AFreedBucketInsideAChainIsLinkedInDisplacementOrder)
{
	kvTestIdentityMap map;
	kvTestIdentityMap_init(&map);
	// 16 buckets hold just 14 entries, so 20 give 32. The few inserts below then cause no growth
	// that would change the homes.
	kvTestIdentityMap_reserve(&map, 20);
	ASSERT_EQ(kvTestIdentityMap_bucket_count(&map), 32u);
	// Home 30 probes buckets 31, 1, 4, 8 (displacements 1..4), wrapping past the end; bucket 1 is
	// taken by a key of home 1, so the third member of home 30 lands at displacement 3.
	kvTestIdentityMap_insert(&map, 30, 0);
	kvTestIdentityMap_insert(&map, 30 + 32, 1);
	kvTestIdentityMap_insert(&map, 1, 2);
	kvTestIdentityMap_insert(&map, 30 + 64, 3);
	EXPECT_EQ(map.buckets[4].key, 30u + 64);
	EXPECT_EQ(map.metadata[31] & 0x7FF, 3);

	// Freeing bucket 1 opens displacement 2, which the next member takes, linked between 1 and 3.
	EXPECT_TRUE(kvTestIdentityMap_erase(&map, 1));
	kvTestIdentityMap_insert(&map, 30 + 96, 4);
	EXPECT_EQ(map.buckets[1].key, 30u + 96);
	// The links now read 1, 2, 3 and end through buckets 30, 31, 1 and 4, although the entry in
	// bucket 1 came last.
	EXPECT_EQ(map.metadata[30], 0x800 | 1);
	EXPECT_EQ(map.metadata[31], 2);
	EXPECT_EQ(map.metadata[1], 3);
	EXPECT_EQ(map.metadata[4], 0x7FF);
	EXPECT_TRUE(MapIsSound<kvTestIdentityMapApi>(map));
	for (uint64_t i = 0; i < 4; ++i)
	{
		EXPECT_FALSE(kvTestIdentityMap_is_end(kvTestIdentityMap_get(&map, 30 + 32 * i))) << i;
	}
	kvTestIdentityMap_cleanup(&map);
}

TEST_F(HashMapTest, InsertOverwritesKeyAndValueWhileGetOrInsertKeepsThem)
{
	TestBlock first = { (int32_t)sizeof(TestBlock), { 1, 2, 3 } };
	TestBlock twin = first;
	TestBlock other = { (int32_t)sizeof(TestBlock), { 1, 2, 4 } };

	kvTestBlockMap map;
	kvTestBlockMap_init(&map);
	EXPECT_EQ(kvTestBlockMap_get_or_insert(&map, &first, 10).data->value, 10);
	kvTestBlockMapItr kept = kvTestBlockMap_get_or_insert(&map, &twin, 20);
	// The twin matched by content, and the map still holds the first pointer. Insert below swaps
	// in the twin's address, which changes the block that must stay alive.
	EXPECT_EQ(kept.data->key, &first);
	EXPECT_EQ(kept.data->value, 10);
	EXPECT_EQ(kvTestBlockMap_size(&map), 1u);

	kvTestBlockMapItr written = kvTestBlockMap_insert(&map, &twin, 30);
	EXPECT_EQ(written.data->key, &twin);
	EXPECT_EQ(written.data->value, 30);
	EXPECT_EQ(kvTestBlockMap_size(&map), 1u);

	kvTestBlockMap_insert(&map, &other, 40);
	EXPECT_EQ(kvTestBlockMap_size(&map), 2u);
	EXPECT_EQ(kvTestBlockMap_get(&map, &first).data->value, 30);
	EXPECT_EQ(kvTestBlockMap_get(&map, &other).data->value, 40);
	kvTestBlockMap_cleanup(&map);
}

TEST_F(HashMapTest, ErasingEveryEntryWhileIteratingVisitsEachOnce)
{
	// One chain of 300 entries under a constant hash, plus a crowded identity map.
	kvTestConstantMap chain;
	kvTestConstantMap_init(&chain);
	kvTestIdentityMap crowd;
	kvTestIdentityMap_init(&crowd);
	for (uint64_t i = 0; i < 300; ++i)
	{
		kvTestConstantMap_insert(&chain, i * 7919, (int32_t)i);
		// 300 entries need 512 buckets, where these keys share 40 homes with 7 or 8 entries each,
		// and the top bits give three fragments.
		kvTestIdentityMap_insert(&crowd, (i % 5) + 64 * (i / 5) + ((i % 3) << 60), (int32_t)i);
	}
	ASSERT_TRUE(MapIsSound<kvTestConstantMapApi>(chain));
	ASSERT_TRUE(MapIsSound<kvTestIdentityMapApi>(crowd));

	std::vector<int> visits(300, 0);
	int repeats = 0;
	kvTestConstantMapItr itr = kvTestConstantMap_first(&chain);
	while (!kvTestConstantMap_is_end(itr))
	{
		visits[itr.data->value] += 1;
		if (kvTestConstantMap_erase_itr_raw(&chain, itr.metadatum, itr.homeBucket))
		{
			itr = kvTestConstantMap_next(itr);
		}
		else
		{
			repeats += 1;
		}
	}
	// Without at least one such case the branch that stays on the iterator would go untested.
	EXPECT_GT(repeats, 0) << "no erase pulled an entry from a later bucket";
	EXPECT_EQ(kvTestConstantMap_size(&chain), 0u);
	for (int i = 0; i < 300; ++i)
	{
		EXPECT_EQ(visits[i], 1) << "constant map, entry " << i;
	}

	std::fill(visits.begin(), visits.end(), 0);
	kvTestIdentityMapItr crowdItr = kvTestIdentityMap_first(&crowd);
	while (!kvTestIdentityMap_is_end(crowdItr))
	{
		visits[crowdItr.data->value] += 1;
		if (kvTestIdentityMap_erase_itr_raw(&crowd, crowdItr.metadatum, crowdItr.homeBucket))
		{
			crowdItr = kvTestIdentityMap_next(crowdItr);
		}
	}
	EXPECT_EQ(kvTestIdentityMap_size(&crowd), 0u);
	for (int i = 0; i < 300; ++i)
	{
		EXPECT_EQ(visits[i], 1) << "identity map, entry " << i;
	}
	EXPECT_TRUE(MapIsSound<kvTestIdentityMapApi>(crowd));
	kvTestConstantMap_cleanup(&chain);
	kvTestIdentityMap_cleanup(&crowd);
}

TEST_F(HashMapTest, DisplacementLimitGrowsTheMapInsteadOfFailing)
{
	kvTestIdentityMap map;
	kvTestIdentityMap_init(&map);
	ASSERT_TRUE(kvTestIdentityMap_reserve(&map, 7000));
	ASSERT_EQ(kvTestIdentityMap_bucket_count(&map), 8192u);
	// All keys share home 0 at 8192 buckets: the head plus displacements 1..2046.
	for (uint64_t i = 0; i < 2047; ++i)
	{
		// The low 13 bits are zero, so under the mask 8191 each key has home 0.
		ASSERT_FALSE(kvTestIdentityMap_is_end(kvTestIdentityMap_insert(&map, i << 13, (int32_t)i)));
	}
	// The load is only about a quarter here, so the growth that follows comes from the
	// displacement limit alone.
	EXPECT_EQ(kvTestIdentityMap_bucket_count(&map), 8192u);
	ASSERT_FALSE(kvTestIdentityMap_is_end(kvTestIdentityMap_insert(&map, (uint64_t)2047 << 13, 2047)));
	// Doubling brings bit 13 into the mask, which splits the 2048 keys into two chains of 1024.
	EXPECT_GT(kvTestIdentityMap_bucket_count(&map), 8192u);
	EXPECT_EQ(kvTestIdentityMap_size(&map), 2048u);
	EXPECT_TRUE(MapIsSound<kvTestIdentityMapApi>(map));
	for (uint64_t i = 0; i < 2048; ++i)
	{
		kvTestIdentityMapItr itr = kvTestIdentityMap_get(&map, i << 13);
		ASSERT_FALSE(kvTestIdentityMap_is_end(itr)) << i;
		EXPECT_EQ(itr.data->value, (int32_t)i);
	}
	kvTestIdentityMap_cleanup(&map);
}

TEST_F(HashMapTest, RehashThatCannotAllocateLeavesTheMapUnchanged)
{
	// Drops log messages during the two calls that must fail; the default function is put back
	// right after them.
	kvSetLogFcn([](const char*) {});
	kvTestWordMap map;
	kvTestWordMap_init(&map);
	for (uint64_t i = 0; i < 20; ++i)
	{
		kvTestWordMap_insert(&map, i, (int32_t)i);
	}
	size_t buckets = kvTestWordMap_bucket_count(&map);
	int32_t bytes = kvGetByteCount();
	// At 18 bytes a bucket this asks for 18 GiB. The reserve below needs 2^32 buckets, or 72 GiB,
	// because 2^31 buckets hold too few entries at 0.9.
	EXPECT_FALSE(kvTestWordMap_rehash(&map, (size_t)1 << 30));
	EXPECT_FALSE(kvTestWordMap_reserve(&map, (size_t)1 << 31));
	kvSetLogFcn(kvDefaultLogFcn);
	EXPECT_EQ(kvGetByteCount(), bytes);
	EXPECT_EQ(kvTestWordMap_bucket_count(&map), buckets);
	EXPECT_EQ(kvTestWordMap_size(&map), 20u);
	EXPECT_TRUE(MapIsSound<kvTestWordMapApi>(map));
	// A rehash below what the entries need keeps doubling until they fit.
	EXPECT_TRUE(kvTestWordMap_rehash(&map, 8));
	// 20 entries pass the limits of 7 and 14, so the count goes from 8 over 16 to 32.
	EXPECT_EQ(kvTestWordMap_bucket_count(&map), 32u);
	EXPECT_TRUE(MapIsSound<kvTestWordMapApi>(map));
	kvTestWordMap_cleanup(&map);
}

TEST_F(HashMapTest, CloneCopiesTheWholeBlockAndStaysIndependent)
{
	kvTestIdentityMap map;
	kvTestIdentityMap_init(&map);
	for (uint64_t i = 0; i < 50; ++i)
	{
		// Entry 1 gets key 3 + 64 = 67, the one erased from the original below.
		kvTestIdentityMap_insert(&map, i * 3 % 17 + 64 * i, (int32_t)i);
	}
	kvTestIdentityMap clone;
	ASSERT_TRUE(kvTestIdentityMap_init_clone(&clone, &map));
	size_t n = kvTestIdentityMap_bucket_count(&map);
	EXPECT_NE(clone.buckets, map.buckets);
	// 18 bytes a bucket plus the 8 at the end cover buckets, metadata and sentinel.
	EXPECT_EQ(memcmp(clone.buckets, map.buckets, n * 18 + 8), 0);
	EXPECT_TRUE(MapIsSound<kvTestIdentityMapApi>(clone));
	kvTestIdentityMap_erase(&map, 67);
	EXPECT_FALSE(kvTestIdentityMap_is_end(kvTestIdentityMap_get(&clone, 67)));
	EXPECT_EQ(kvTestIdentityMap_size(&clone), 50u);
	EXPECT_TRUE(kvTestIdentityMap_is_end(kvTestIdentityMap_get(&map, 67)));
	kvTestIdentityMap_cleanup(&map);
	kvTestIdentityMap_cleanup(&clone);
}

TEST_F(HashMapTest, MatchesAReferenceMapUnderAdversarialHashes)
{
	// Identity hash: homes crowd a few low values (and the last buckets at every size), fragments
	// repeat so keys are compared, and middle bits decide how chains split on growth.
	const uint32_t seed = 91011;
	std::mt19937 rng(seed);
	std::vector<uint64_t> pool;
	const uint64_t lowHomes[] = { 0, 1, 5, 6, 7, 31, 63 };
	while (pool.size() < 700)
	{
		// Bits 0 to 5 choose the low home and bits 6 to 9 matter once the map has more than 64
		// buckets. Bit 60 gives one of two fragments. Bits 20 and 21 lie above the masks reached
		// here, so such keys differ only by comparison.
		uint64_t key = lowHomes[rng() % 7] | ((uint64_t)(rng() % 16) << 6) | ((uint64_t)(rng() % 2) << 60) |
					   ((uint64_t)(rng() % 4) << 20);
		pool.push_back(key);
	}
	RunModel<kvTestIdentityMapApi>(seed, pool, 20000);
}

TEST_F(HashMapTest, MatchesAReferenceMapUnderOneChain)
{
	std::vector<uint64_t> pool;
	for (uint64_t i = 0; i < 200; ++i)
	{
		// An odd multiplier maps different numbers to different 64-bit products, so the 200 keys
		// are distinct.
		pool.push_back(i * 0x9E3779B97F4A7C15ull);
	}
	RunModel<kvTestConstantMapApi>(5150, pool, 10000);
}

TEST_F(HashMapTest, MatchesAReferenceMapUnderTheIntegerMix)
{
	std::mt19937_64 rng(777);
	std::vector<uint64_t> pool;
	for (int i = 0; i < 1500; ++i)
	{
		// About a fifth of the keys are small consecutive numbers, the rest random 64-bit values.
		pool.push_back(rng() % 5 == 0 ? (uint64_t)i : rng());
	}
	RunModel<kvTestWordMapApi>(777, pool, 20000);
}

TEST_F(HashMapTest, IntegerMixHasItsKnownValues)
{
	// The second hash is written as a constant xored with its own top 17 bits, so the last step of
	// the mix can be read from it.
	struct Case
	{
		uint64_t key;
		uint64_t hash;
	} cases[] = {
		{ 0, 0 },
		{ 1, 0x2127599bf4325c37ull ^ (0x2127599bf4325c37ull >> 47) },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(kvHashMapIntegerHash(c.key), c.hash) << c.key;
	}
}
