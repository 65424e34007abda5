/*
 * Checks a pool that carves equal-sized elements out of 256-element blocks and hands freed
 * elements out again. The tests read the pool's counters and block pointers directly and compare
 * element addresses with them. They also measure kvGetByteCount before and after a step, so a
 * hidden allocation shows up as a wrong difference. The later tests cover random allocate and free
 * sequences, the state left by a destroy, and refused element sizes.
 */
#include "kv_test.h"

#include "core/block_allocator.h"

#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{
// The log hook is a plain function pointer without a context argument, so the captured messages
// have to live at file scope.
std::vector<std::string> g_logs;

void CaptureLog(const char* message)
{
	g_logs.push_back(message);
}

// Scans the blocks for the one whose address range holds the element. The range is half-open, so
// the address just past a block does not belong to it; -1 means that no block matches.
int32_t BlockOf(const kvBlockAllocator& pool, const void* element)
{
	int32_t blockSize = KV_BLOCK_ELEMENT_COUNT * pool.elementSize;
	for (int32_t i = 0; i < pool.blockCount; ++i)
	{
		const char* base = (const char*)pool.blocks[i];
		if ((const char*)element >= base && (const char*)element < base + blockSize)
		{
			return i;
		}
	}
	return -1;
}
} // namespace

TEST_F(KelvoTest, BlockAllocatorRoundsElementSizeTo16)
{
	struct Case
	{
		int32_t request;
		int32_t rounded;
	};
	const Case cases[] = { { 1, 16 }, { 15, 16 }, { 16, 16 }, { 17, 32 }, { 40, 48 }, { 48, 48 }, { 200, 208 } };
	for (const Case& c : cases)
	{
		// Read anew for every case, so that each difference covers one pool only.
		int32_t bytes = kvGetByteCount();
		kvBlockAllocator pool = kvCreateBlockAllocator(c.request, 1);
		EXPECT_EQ(pool.elementSize, c.rounded) << "request " << c.request;
		// One slot in the block pointer array plus one block. A request of 17 rounds to 32, which
		// gives 8 + 256 * 32 = 8200 bytes where pointers take 8.
		EXPECT_EQ(kvGetByteCount(), bytes + (int32_t)sizeof(void*) + 256 * c.rounded) << "request " << c.request;
		kvDestroyBlockAllocator(&pool);
	}
}

TEST_F(KelvoTest, BlockAllocatorPreallocatesWholeBlocksAndAddsOneWhenFull)
{
	// 300 elements need 2 blocks of 256 x 48 bytes.
	kvBlockAllocator pool = kvCreateBlockAllocator(40, 300);
	EXPECT_EQ(pool.elementSize, 48);
	EXPECT_EQ(pool.blockCount, 2);
	EXPECT_EQ(pool.blockCapacity, 2);
	EXPECT_EQ(pool.elementCount, 0);

	int32_t bytes = kvGetByteCount();
	std::vector<char*> elements;
	for (int32_t i = 0; i < 512; ++i)
	{
		char* e = (char*)kvAllocateElement(&pool);
		// Elements are carved in address order: element 300 is slot 44 of block 1, at byte offset
		// 44 * 48 = 2112.
		EXPECT_EQ(e, (char*)pool.blocks[i / 256] + (i % 256) * 48) << "element " << i;
		elements.push_back(e);
	}
	EXPECT_EQ(kvGetByteCount(), bytes) << "the first 512 elements come from the preallocated blocks";
	EXPECT_EQ(pool.blockCount, 2);

	// Two blocks hold 512 elements, so the 513th is the first that needs a third block.
	char* e512 = (char*)kvAllocateElement(&pool);
	EXPECT_EQ(pool.blockCount, 3);
	EXPECT_EQ(pool.blockCapacity, 3);
	EXPECT_EQ(e512, (char*)pool.blocks[2]);
	EXPECT_EQ(BlockOf(pool, elements[0]), 0) << "earlier blocks stay where they were";
	EXPECT_EQ(BlockOf(pool, elements[511]), 1);
	EXPECT_EQ(pool.elementCount, 513);
	EXPECT_EQ(pool.liveCount, 513);
	// The net cost is one block and one pointer slot: the pointer array grows by exactly one
	// entry.
	EXPECT_EQ(kvGetByteCount(), bytes + 256 * 48 + (int32_t)sizeof(void*));
	kvDestroyBlockAllocator(&pool);
}

TEST_F(KelvoTest, BlockAllocatorWithoutInitialCountTakesNoMemoryUntilUsed)
{
	int32_t bytes = kvGetByteCount();
	kvBlockAllocator pool = kvCreateBlockAllocator(24, 0);
	EXPECT_EQ(kvGetByteCount(), bytes);
	EXPECT_EQ(pool.blocks, nullptr);
	EXPECT_EQ(pool.blockCount, 0);

	void* e = kvAllocateElement(&pool);
	EXPECT_EQ(e, pool.blocks[0]);
	EXPECT_EQ(pool.blockCount, 1);
	EXPECT_EQ(pool.blockCapacity, 1);
	kvFreeElement(&pool, e);
	kvDestroyBlockAllocator(&pool);
}

TEST_F(KelvoTest, BlockAllocatorReusesFreedElementsFirst)
{
	kvBlockAllocator pool = kvCreateBlockAllocator(32, 0);
	void* a = kvAllocateElement(&pool);
	void* b = kvAllocateElement(&pool);
	void* c = kvAllocateElement(&pool);

	kvFreeElement(&pool, b);
	EXPECT_EQ(pool.liveCount, 2);
	EXPECT_EQ(kvAllocateElement(&pool), b) << "a freed element is the next one handed out";

	// The free list is last-in-first-out.
	kvFreeElement(&pool, a);
	kvFreeElement(&pool, c);
	EXPECT_EQ(kvAllocateElement(&pool), c);
	EXPECT_EQ(kvAllocateElement(&pool), a);
	EXPECT_EQ(pool.elementCount, 3) << "no element was carved while freed ones were available";
	EXPECT_EQ(pool.liveCount, 3);

	// Churn of a full block costs no memory.
	int32_t bytes = kvGetByteCount();
	std::vector<void*> live;
	for (int32_t round = 0; round < 3; ++round)
	{
		// 253 plus the three elements still held is 256, exactly one block. Only the first round
		// carves; the later ones live off the free list.
		for (int32_t i = 0; i < 253; ++i)
		{
			live.push_back(kvAllocateElement(&pool));
		}
		for (void* e : live)
		{
			kvFreeElement(&pool, e);
		}
		live.clear();
	}
	EXPECT_EQ(pool.elementCount, 256);
	EXPECT_EQ(pool.blockCount, 1);
	EXPECT_EQ(kvGetByteCount(), bytes);
	kvDestroyBlockAllocator(&pool);
}

TEST_F(KelvoTest, BlockAllocatorLiveElementsNeverOverlap)
{
	// A fixed seed replays the same sequence on every run, and the messages print it with the
	// step.
	const uint32_t seed = 20261221u;
	std::mt19937 rng(seed);
	kvBlockAllocator pool = kvCreateBlockAllocator(20, 100);
	const int32_t size = pool.elementSize;

	// Each live element is filled with its own tag; an overlap or a stale reuse breaks a tag.
	std::vector<std::pair<unsigned char*, unsigned char>> live;
	std::set<unsigned char*> addresses;
	// Tags run from 1 to 255 and skip 0, so zeroed memory cannot pass for a tag.
	unsigned char nextTag = 1;
	for (int32_t step = 0; step < 5000; ++step)
	{
		// Allocating 55% of the time adds about 0.1 live elements per step, some 500 by the end,
		// which takes the pool past its first block.
		bool allocate = live.empty() || rng() % 100 < 55;
		if (allocate)
		{
			unsigned char* e = (unsigned char*)kvAllocateElement(&pool);
			// Tags repeat once more than 255 elements are live, so the address set is what catches
			// an element handed out twice.
			ASSERT_TRUE(addresses.insert(e).second) << "seed " << seed << " step " << step;
			memset(e, nextTag, (size_t)size);
			live.push_back({ e, nextTag });
			nextTag = (unsigned char)(nextTag == 255 ? 1 : nextTag + 1);
		}
		else
		{
			size_t pick = rng() % live.size();
			// A copy, so e and tag stay valid when live[pick] is overwritten below.
			auto [e, tag] = live[pick];
			for (int32_t k = 0; k < size; ++k)
			{
				ASSERT_EQ(e[k], tag) << "seed " << seed << " step " << step << " byte " << k;
			}
			addresses.erase(e);
			live[pick] = live.back();
			live.pop_back();
			kvFreeElement(&pool, e);
		}
		ASSERT_EQ(pool.liveCount, (int32_t)live.size()) << "seed " << seed << " step " << step;
	}
	EXPECT_LE(pool.elementCount, 5000);
	kvDestroyBlockAllocator(&pool);
}

TEST_F(KelvoTest, BlockAllocatorDestroyLeavesAZeroedRecord)
{
	kvBlockAllocator pool = kvCreateBlockAllocator(64, 10);
	void* a = kvAllocateElement(&pool);
	kvAllocateElement(&pool);
	kvFreeElement(&pool, a);
	ASSERT_NE(pool.freeList, nullptr);

	kvDestroyBlockAllocator(&pool);
	kvBlockAllocator zero;
	memset(&zero, 0, sizeof(zero));
	// Compares padding too, which is why the reference record is cleared with memset.
	EXPECT_EQ(memcmp(&pool, &zero, sizeof(pool)), 0);

	// A destroyed pool hands out nothing from released memory, and a second destroy is harmless.
	EXPECT_EQ(kvAllocateElement(&pool), nullptr);
	kvDestroyBlockAllocator(&pool);
}

TEST_F(KelvoTest, BlockAllocatorRefusesElementSizesBelowOne)
{
	g_logs.clear();
	kvSetLogFcn(CaptureLog);
	// -16 is already a multiple of 16, so rounding alone would not turn it into something else.
	const int32_t sizes[] = { 0, -1, -16, INT32_MIN };
	for (int32_t elementSize : sizes)
	{
		int32_t bytes = kvGetByteCount();
		size_t logs = g_logs.size();
		kvBlockAllocator pool = kvCreateBlockAllocator(elementSize, 300);
		kvBlockAllocator zero;
		memset(&zero, 0, sizeof(zero));
		EXPECT_EQ(memcmp(&pool, &zero, sizeof(pool)), 0) << "element size " << elementSize;
		EXPECT_EQ(kvGetByteCount(), bytes) << "element size " << elementSize;
		EXPECT_EQ(g_logs.size(), logs + 1) << "element size " << elementSize;

		EXPECT_EQ(kvAllocateElement(&pool), nullptr) << "element size " << elementSize;
		EXPECT_EQ(pool.liveCount, 0) << "element size " << elementSize;
		EXPECT_EQ(kvGetByteCount(), bytes) << "element size " << elementSize;
		kvDestroyBlockAllocator(&pool);
	}
	// The hook is shared by the whole process, so later tests would otherwise keep logging into
	// g_logs.
	kvSetLogFcn(kvDefaultLogFcn);
}
