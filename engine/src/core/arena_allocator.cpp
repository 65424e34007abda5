/*
 * Hands out scratch memory from one preallocated buffer, either as a stack freed in reverse order
 * or as an arena emptied in one go. Both fall back to the heap when the buffer is full and keep
 * count of the total demand. kvGrowStack and kvArenaSync use that count to enlarge the buffer at a
 * point where nothing may still be using it.
 */
#include "core/arena_allocator.h"

// Stack allocator

kvStackAllocator kvCreateStack(int32_t capacity)
{
	kvStackAllocator stack;
	memset(&stack, 0, sizeof(stack));
	stack.data = (char*)kvAlloc((size_t)(capacity > 0 ? capacity : 0));
	stack.capacity = capacity;
	return stack;
}

void kvDestroyStack(kvStackAllocator* stack)
{
	KV_ASSERT(stack->entryCount == 0);
	kvFree(stack->data, stack->capacity);
	memset(stack, 0, sizeof(*stack));
}

void* kvStackAlloc(kvStackAllocator* stack, int32_t size, const char* name)
{
	// Refused before any counter changes, so a null result must not be passed to kvStackFree.
	if (stack->entryCount == KV_MAX_STACK_ENTRIES)
	{
		return nullptr;
	}

	// A multiple of 16; 0 stays 0.
	size = ((size - 1) | 15) + 1;

	kvStackEntry* entry = stack->entries + stack->entryCount;
	entry->name = name;
	entry->size = size;
	// A heap entry leaves index alone but still takes a slot, so the order of frees is the same
	// for both kinds.
	if (stack->index + size > stack->capacity)
	{
		// The buffer is full for this step; kvGrowStack makes later steps fit.
		entry->data = (char*)kvAlloc((size_t)size);
		entry->usedMalloc = true;
	}
	else
	{
		entry->data = stack->data + stack->index;
		entry->usedMalloc = false;
		stack->index += size;
	}

	// Heap bytes count too, so the peak is the size a buffer would need to hold everything.
	stack->allocation += size;
	if (stack->allocation > stack->maxAllocation)
	{
		stack->maxAllocation = stack->allocation;
	}
	stack->entryCount += 1;
	return entry->data;
}

void kvStackFree(kvStackAllocator* stack, void* memory)
{
	KV_ASSERT(stack->entryCount > 0);
	// The top entry decides how to free, so memory must be the latest pointer handed out and not
	// yet freed.
	kvStackEntry* entry = stack->entries + stack->entryCount - 1;
	if (entry->usedMalloc)
	{
		kvFree(memory, entry->size);
	}
	else
	{
		stack->index -= entry->size;
	}
	stack->allocation -= entry->size;
	stack->entryCount -= 1;
}

void kvGrowStack(kvStackAllocator* stack)
{
	// Only between steps: no entry may point into the buffer being replaced.
	KV_ASSERT(stack->entryCount == 0);
	if (stack->capacity < stack->maxAllocation)
	{
		kvFree(stack->data, stack->capacity);
		// Half as much again as the peak: a peak of 1024 bytes gives 1536. Nothing is copied, as
		// no entry is live.
		stack->capacity = stack->maxAllocation + stack->maxAllocation / 2;
		stack->data = (char*)kvAlloc((size_t)stack->capacity);
	}
}

int32_t kvGetStackCapacity(const kvStackAllocator* stack)
{
	return stack->capacity;
}

int32_t kvGetStackAllocation(const kvStackAllocator* stack)
{
	return stack->allocation;
}

int32_t kvGetMaxStackAllocation(const kvStackAllocator* stack)
{
	return stack->maxAllocation;
}

// Arena

kvArena kvCreateArena(int32_t capacity)
{
	kvArena arena;
	// At least 8 bytes, because kvAlloc returns null for a size of 0.
	arena.capacity = capacity > 8 ? capacity : 8;
	arena.data = kvAlloc((size_t)arena.capacity);
	arena.allocation = 0;
	arena.overflow = (kvArenaOverflow*)kvAllocZeroed(sizeof(kvArenaOverflow));
	return arena;
}

void kvDestroyArena(kvArena* arena)
{
	kvArenaOverflow* overflow = arena->overflow;
	// Null after an earlier destroy, which zeroes the arena.
	if (overflow != nullptr)
	{
		for (int32_t i = 0; i < overflow->count; ++i)
		{
			kvFree(overflow->blocks[i].memory, overflow->blocks[i].size);
		}
		kvFree(overflow->blocks, overflow->capacity * (int32_t)sizeof(kvArenaBlock));
		kvFree(overflow, (int32_t)sizeof(kvArenaOverflow));
	}
	kvFree(arena->data, arena->capacity);
	memset(arena, 0, sizeof(*arena));
}

void* kvArenaOverflowAlloc(kvArena* arena, int32_t size)
{
	kvArenaOverflow* overflow = arena->overflow;
	// The bump offset does not move, so a smaller request may still fit in the buffer afterwards.
	void* memory = kvAlloc((size_t)(size > 0 ? size : 0));
	if (overflow->count == overflow->capacity)
	{
		int32_t capacity = kvNextCapacity(overflow->capacity);
		overflow->blocks = (kvArenaBlock*)kvGrowAlloc(overflow->blocks, overflow->capacity * (int32_t)sizeof(kvArenaBlock),
													  capacity * (int32_t)sizeof(kvArenaBlock));
		overflow->capacity = capacity;
	}
	overflow->blocks[overflow->count] = kvArenaBlock{ memory, size };
	overflow->count += 1;
	overflow->overflowTotal += size;
	return memory;
}

void kvArenaSync(kvArena* arena)
{
	kvArenaOverflow* overflow = arena->overflow;
	for (int32_t i = 0; i < overflow->count; ++i)
	{
		kvFree(overflow->blocks[i].memory, overflow->blocks[i].size);
	}
	// The block list keeps its memory for the next stage; only the entries are dropped.
	overflow->count = 0;

	// Sized so that a stage like the last one fits in the buffer alone.
	int32_t need = overflow->peak + overflow->overflowTotal;
	if (need > overflow->maxNeed)
	{
		overflow->maxNeed = need;
	}
	if (arena->capacity < need)
	{
		kvFree(arena->data, arena->capacity);
		// With a peak of 900 and 300 bytes of overflow, need is 1200 and the new capacity 1800.
		// The old contents are discarded, so no pointer from before the sync may be used.
		arena->capacity = need + need / 2;
		arena->data = kvAlloc((size_t)arena->capacity);
	}

	arena->allocation = 0;
	overflow->peak = 0;
	overflow->overflowTotal = 0;
}
