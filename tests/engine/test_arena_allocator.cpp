/*
 * Exercises two allocators by calling them and then reading their struct fields. The stack
 * allocator hands out blocks that are freed newest first. The arena frees nothing singly and
 * starts over at a sync. Both turn to the heap when their buffer is full, and the tests detect
 * this by comparing kvGetByteCount before and after a call. Growth is checked by running a step
 * that overflows, growing between steps, then repeating the step and expecting no heap use.
 */
#include "kv_test.h"

#include "core/arena_allocator.h"

#include <stdint.h>

namespace
{
// Tests the half-open range from base to base + capacity: with a capacity of 256, offset 255 is
// inside and 256 is not. The comparison uses integers because ordering pointers into unrelated
// blocks has no dependable result in C++.
bool InBuffer(const void* buffer, int32_t capacity, const void* p)
{
	uintptr_t base = (uintptr_t)buffer;
	uintptr_t q = (uintptr_t)p;
	return q >= base && q < base + (uintptr_t)capacity;
}
} // namespace

// Stack allocator

TEST_F(KelvoTest, StackRoundsSizesTo16AndCountsThem)
{
	struct Case
	{
		int32_t request;
		int32_t rounded;
	};
	const Case cases[] = { { 0, 0 }, { 1, 16 }, { 15, 16 }, { 16, 16 }, { 17, 32 }, { 100, 112 } };

	kvStackAllocator stack = kvCreateStack(1024);
	EXPECT_EQ(kvGetStackCapacity(&stack), 1024);
	// Running sum of the rounded sizes. It ends at 192, well under 1024, so every case stays in
	// the buffer and the pointer check below holds.
	int32_t expectedIndex = 0;
	for (const Case& c : cases)
	{
		char* p = (char*)kvStackAlloc(&stack, c.request, "case");
		EXPECT_EQ(p, stack.data + expectedIndex) << "request " << c.request;
		EXPECT_EQ(stack.entries[stack.entryCount - 1].size, c.rounded) << "request " << c.request;
		expectedIndex += c.rounded;
		EXPECT_EQ(stack.index, expectedIndex) << "request " << c.request;
		EXPECT_EQ(kvGetStackAllocation(&stack), expectedIndex) << "request " << c.request;
	}
	EXPECT_EQ(kvGetMaxStackAllocation(&stack), expectedIndex);

	// Frees run newest first. Entry i belongs to case i because even the zero-size request took an
	// entry. The index is signed so that the loop can end below 0.
	for (int32_t i = KV_ARRAY_COUNT(cases) - 1; i >= 0; --i)
	{
		kvStackFree(&stack, stack.entries[i].data);
	}
	EXPECT_EQ(stack.index, 0);
	EXPECT_EQ(kvGetStackAllocation(&stack), 0);
	EXPECT_EQ(kvGetMaxStackAllocation(&stack), expectedIndex) << "the peak is never reset";
	kvDestroyStack(&stack);
}

TEST_F(KelvoTest, StackZeroSizeGivesCurrentPosition)
{
	kvStackAllocator stack = kvCreateStack(256);
	void* a = kvStackAlloc(&stack, 40, "a");
	void* empty = kvStackAlloc(&stack, 0, "empty");
	// The 40 bytes of a round up to 48, which is where the next block would start.
	EXPECT_EQ(empty, (char*)a + 48);
	EXPECT_EQ(stack.entryCount, 2);
	EXPECT_EQ(stack.entries[1].size, 0);
	EXPECT_FALSE(stack.entries[1].usedMalloc);
	EXPECT_STREQ(stack.entries[1].name, "empty");
	// An empty block still holds an entry, so it must be freed, and before the older a.
	kvStackFree(&stack, empty);
	kvStackFree(&stack, a);
	kvDestroyStack(&stack);
}

TEST_F(KelvoTest, StackRefusesThe33rdLiveEntryAndStaysUnchanged)
{
	kvStackAllocator stack = kvCreateStack(4096);
	void* blocks[KV_MAX_STACK_ENTRIES];
	for (int32_t i = 0; i < KV_MAX_STACK_ENTRIES; ++i)
	{
		blocks[i] = kvStackAlloc(&stack, 16, "entry");
		ASSERT_NE(blocks[i], nullptr) << "entry " << i;
	}
	int32_t index = stack.index;
	int32_t allocation = stack.allocation;
	int32_t bytes = kvGetByteCount();

	// The 4096-byte buffer has room for 256 blocks of 16 bytes, so this null comes from the entry
	// limit and not from lack of space.
	EXPECT_EQ(kvStackAlloc(&stack, 16, "one too many"), nullptr);
	// This size could only come from the heap. The unchanged byte count below shows that a refused
	// request leaves no heap block behind.
	EXPECT_EQ(kvStackAlloc(&stack, 100000, "heap-sized too"), nullptr);
	EXPECT_EQ(stack.entryCount, KV_MAX_STACK_ENTRIES);
	EXPECT_EQ(stack.index, index);
	EXPECT_EQ(stack.allocation, allocation);
	EXPECT_EQ(kvGetByteCount(), bytes);

	for (int32_t i = KV_MAX_STACK_ENTRIES - 1; i >= 0; --i)
	{
		kvStackFree(&stack, blocks[i]);
	}
	kvDestroyStack(&stack);
}

TEST_F(KelvoTest, StackFallsBackToHeapWhenBufferIsFull)
{
	kvStackAllocator stack = kvCreateStack(256);
	void* inBuffer = kvStackAlloc(&stack, 200, "fits");
	EXPECT_TRUE(InBuffer(stack.data, stack.capacity, inBuffer));
	EXPECT_EQ(stack.index, 208);

	int32_t bytes = kvGetByteCount();
	// 100 rounds to 112, but only 256 - 208 = 48 bytes are left.
	void* onHeap = kvStackAlloc(&stack, 100, "too big");
	ASSERT_NE(onHeap, nullptr);
	EXPECT_FALSE(InBuffer(stack.data, stack.capacity, onHeap));
	EXPECT_TRUE(stack.entries[1].usedMalloc);
	EXPECT_EQ(stack.index, 208) << "a heap entry does not move the buffer position";
	// Unlike the index, this total includes heap entries: 208 + 112 = 320. The peak therefore
	// records the full need, which growth relies on.
	EXPECT_EQ(kvGetStackAllocation(&stack), 320);
	EXPECT_EQ(kvGetMaxStackAllocation(&stack), 320);
	EXPECT_EQ(kvGetByteCount(), bytes + 112);

	// The heap entry's memory must be usable in full.
	memset(onHeap, 0xab, 112);

	// A later small request that would fit still follows the buffer rule.
	void* after = kvStackAlloc(&stack, 32, "fits again");
	EXPECT_EQ(after, stack.data + 208);
	// The newest entry goes first, although it lies in the buffer and the one before it on the
	// heap.
	kvStackFree(&stack, after);

	kvStackFree(&stack, onHeap);
	EXPECT_EQ(kvGetByteCount(), bytes) << "the heap entry goes back to the heap";
	EXPECT_EQ(kvGetStackAllocation(&stack), 208);
	kvStackFree(&stack, inBuffer);
	EXPECT_EQ(kvGetStackAllocation(&stack), 0);
	EXPECT_EQ(stack.index, 0);
	kvDestroyStack(&stack);
}

TEST_F(KelvoTest, StackGrowsToOneAndHalfItsPeakSoTheNextStepFits)
{
	kvStackAllocator stack = kvCreateStack(2048);

	// One step that overflows: peak 2000 + 1008 bytes.
	void* a = kvStackAlloc(&stack, 2000, "a");
	void* b = kvStackAlloc(&stack, 1000, "b");
	EXPECT_TRUE(stack.entries[1].usedMalloc);
	EXPECT_EQ(kvGetMaxStackAllocation(&stack), 3008);
	kvStackFree(&stack, b);
	kvStackFree(&stack, a);

	// Grow only with no live entries, as here: replacing the buffer would leave earlier pointers
	// dangling.
	kvGrowStack(&stack);
	EXPECT_EQ(kvGetStackCapacity(&stack), 3008 + 1504);

	// The same step again stays in the buffer.
	int32_t bytes = kvGetByteCount();
	a = kvStackAlloc(&stack, 2000, "a");
	b = kvStackAlloc(&stack, 1000, "b");
	EXPECT_FALSE(stack.entries[0].usedMalloc);
	EXPECT_FALSE(stack.entries[1].usedMalloc);
	EXPECT_EQ(kvGetByteCount(), bytes);
	kvStackFree(&stack, b);
	kvStackFree(&stack, a);

	// A buffer already large enough is kept.
	char* data = stack.data;
	// The peak is still 3008, below the capacity of 4512, so nothing is reallocated.
	kvGrowStack(&stack);
	EXPECT_EQ(stack.data, data);
	EXPECT_EQ(kvGetStackCapacity(&stack), 4512);
	kvDestroyStack(&stack);
}

TEST_F(KelvoTest, StackGrowthFromPeakOf3000Gives4500)
{
	kvStackAllocator stack = kvCreateStack(2048);
	// Peaks are multiples of 16 in use; the growth rule itself takes any peak.
	stack.maxAllocation = 3000;
	kvGrowStack(&stack);
	// 3000 + 1500; the new capacity is not rounded to 16.
	EXPECT_EQ(kvGetStackCapacity(&stack), 4500);
	kvDestroyStack(&stack);
}

// Arena

TEST_F(KelvoTest, ArenaHasAtLeastEightBytes)
{
	const int32_t capacities[] = { -5, 0, 1, 8, 9, 1000 };
	for (int32_t capacity : capacities)
	{
		int32_t bytes = kvGetByteCount();
		kvArena arena = kvCreateArena(capacity);
		int32_t expected = capacity > 8 ? capacity : 8;
		EXPECT_EQ(arena.capacity, expected) << "capacity " << capacity;
		EXPECT_EQ(arena.allocation, 0) << "capacity " << capacity;
		ASSERT_NE(arena.overflow, nullptr);
		EXPECT_EQ(arena.overflow->count, 0);
		// Creation takes two heap blocks, the buffer and the overflow record.
		EXPECT_EQ(kvGetByteCount(), bytes + expected + (int32_t)sizeof(kvArenaOverflow)) << "capacity " << capacity;
		kvDestroyArena(&arena);
		EXPECT_EQ(arena.data, nullptr);
		EXPECT_EQ(arena.overflow, nullptr);
	}
}

TEST_F(KelvoTest, ArenaAlignsEachAllocationTo16)
{
	// The start is rounded up, not the size: 100 bytes at 16 end at 116, so the next block starts
	// at 128. An empty block moves nothing, so two cases share 144.
	struct Case
	{
		int32_t size;
		int32_t offset;
	};
	// An allocation of 100 after one of 8 starts at 16.
	const Case cases[] = { { 8, 0 }, { 100, 16 }, { 1, 128 }, { 0, 144 }, { 16, 144 }, { 5, 160 } };

	kvArena arena = kvCreateArena(1024);
	for (const Case& c : cases)
	{
		char* p = (char*)kvArenaAlloc(&arena, c.size);
		EXPECT_EQ(p - (char*)arena.data, c.offset) << "size " << c.size;
		EXPECT_EQ(arena.allocation, c.offset + c.size) << "size " << c.size;
		EXPECT_EQ((uintptr_t)p % 16, 0u) << "size " << c.size;
	}
	// The last block ends at 160 + 5, and that end is not rounded.
	EXPECT_EQ(arena.overflow->peak, 165);
	EXPECT_EQ(arena.overflow->count, 0);
	kvDestroyArena(&arena);
}

TEST_F(KelvoTest, ArenaOverflowsToHeapWithoutMovingItsOffset)
{
	kvArena arena = kvCreateArena(64);
	void* a = kvArenaAlloc(&arena, 40);
	EXPECT_EQ(a, arena.data);

	int32_t bytes = kvGetByteCount();
	// The aligned start would be 48, and 48 + 100 exceeds 64.
	void* big = kvArenaAlloc(&arena, 100);
	ASSERT_NE(big, nullptr);
	EXPECT_FALSE(InBuffer(arena.data, arena.capacity, big));
	EXPECT_EQ(arena.allocation, 40);
	// The peak covers the buffer only; overflow bytes are summed separately, and unrounded.
	EXPECT_EQ(arena.overflow->peak, 40);
	EXPECT_EQ(arena.overflow->count, 1);
	EXPECT_EQ(arena.overflow->overflowTotal, 100);
	EXPECT_EQ(kvGetByteCount(), bytes + 100 + 8 * (int32_t)sizeof(kvArenaBlock)) << "the block plus a first list of 8";
	memset(big, 0xcd, 100);

	// What still fits after the overflow comes from the buffer.
	void* small = kvArenaAlloc(&arena, 16);
	// 48 + 16 fills the 64 bytes exactly, so ending at the capacity still counts as fitting. Every
	// later request in this test must overflow.
	EXPECT_EQ((char*)small, (char*)arena.data + 48);

	// More overflow blocks than the first block list holds; destroy releases them unsynced.
	for (int32_t i = 0; i < 20; ++i)
	{
		memset(kvArenaAlloc(&arena, 64 + i), i, (size_t)(64 + i));
	}
	EXPECT_EQ(arena.overflow->count, 21);
	EXPECT_EQ(arena.overflow->capacity, 32);
	kvDestroyArena(&arena);
}

TEST_F(KelvoTest, ArenaSyncGrowsToOneAndHalfTheStageNeed)
{
	kvArena arena = kvCreateArena(131072);
	kvArenaAlloc(&arena, 100000);
	void* over = kvArenaAlloc(&arena, 60000);
	EXPECT_FALSE(InBuffer(arena.data, arena.capacity, over));
	EXPECT_EQ(arena.overflow->peak, 100000);
	EXPECT_EQ(arena.overflow->overflowTotal, 60000);

	int32_t bytesBefore = kvGetByteCount();
	// The need is buffer peak plus overflow, 100000 + 60000 = 160000, and half again gives 240000.
	// The sync also frees the overflow block, so over must not be used afterwards.
	kvArenaSync(&arena);
	EXPECT_EQ(arena.capacity, 240000);
	EXPECT_EQ(kvGetByteCount(), bytesBefore - 60000 - 131072 + 240000);
	EXPECT_EQ(arena.allocation, 0);
	EXPECT_EQ(arena.overflow->count, 0);
	EXPECT_EQ(arena.overflow->peak, 0);
	EXPECT_EQ(arena.overflow->overflowTotal, 0);
	// The largest need outlives the sync, while the per-stage counters restart at 0.
	EXPECT_EQ(arena.overflow->maxNeed, 160000);

	// The same stage now fits in the buffer alone.
	kvArenaAlloc(&arena, 100000);
	kvArenaAlloc(&arena, 60000);
	EXPECT_EQ(arena.overflow->count, 0);

	// A smaller stage keeps the buffer and the largest need seen.
	void* data = arena.data;
	// Closes the repeated 160000-byte stage, so that the next one holds only 10 bytes.
	kvArenaSync(&arena);
	kvArenaAlloc(&arena, 10);
	kvArenaSync(&arena);
	EXPECT_EQ(arena.data, data);
	EXPECT_EQ(arena.capacity, 240000);
	EXPECT_EQ(arena.overflow->maxNeed, 160000);
	kvDestroyArena(&arena);
}
