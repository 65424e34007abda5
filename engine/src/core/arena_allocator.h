// Step scratch memory: the world's LIFO stack allocator and the per-worker bump arena.
#pragma once

#include "core/core.h"

#define KV_MAX_STACK_ENTRIES 32

typedef struct kvStackEntry
{
	char* data;
	// A label such as "move results", kept for reports.
	const char* name;
	// Rounded size in bytes.
	int32_t size;
	// The buffer was full, so the memory came from the heap.
	bool usedMalloc;
} kvStackEntry;

// Serves the step's large temporary arrays in strict last-in-first-out order and learns its
// size from the peak of earlier steps.
typedef struct kvStackAllocator
{
	char* data;
	int32_t capacity;
	// Bytes of the buffer in use.
	int32_t index;
	// Bytes handed out now, heap entries included.
	int32_t allocation;
	// Peak of allocation since creation, never reset.
	int32_t maxAllocation;
	kvStackEntry entries[KV_MAX_STACK_ENTRIES];
	int32_t entryCount;
} kvStackAllocator;

kvStackAllocator kvCreateStack(int32_t capacity);
void kvDestroyStack(kvStackAllocator* stack);
void* kvStackAlloc(kvStackAllocator* stack, int32_t size, const char* name);
void kvStackFree(kvStackAllocator* stack, void* memory);
void kvGrowStack(kvStackAllocator* stack);
int32_t kvGetStackCapacity(const kvStackAllocator* stack);
int32_t kvGetStackAllocation(const kvStackAllocator* stack);
int32_t kvGetMaxStackAllocation(const kvStackAllocator* stack);

typedef struct kvArenaBlock
{
	void* memory;
	int32_t size;
} kvArenaBlock;

typedef struct kvArenaOverflow
{
	// Heap blocks taken since the last sync.
	kvArenaBlock* blocks;
	int32_t count;
	int32_t capacity;
	// Highest end offset reached in the buffer since the last sync.
	int32_t peak;
	// Bytes taken from the heap since the last sync.
	int32_t overflowTotal;
	// Largest peak + overflowTotal seen by any sync.
	int32_t maxNeed;
} kvArenaOverflow;

// Lock-free bump allocator owned by one worker; everything is given back at once by kvArenaSync.
typedef struct kvArena
{
	void* data;
	int32_t capacity;
	int32_t allocation;
	kvArenaOverflow* overflow;
} kvArena;

kvArena kvCreateArena(int32_t capacity);
void kvDestroyArena(kvArena* arena);
void* kvArenaOverflowAlloc(kvArena* arena, int32_t size);
void kvArenaSync(kvArena* arena);

// Inline because collision code calls it per triangle; only a full buffer leaves the fast path.
static inline void* kvArenaAlloc(kvArena* arena, int32_t size)
{
	int32_t offset = (arena->allocation + 15) & ~15;
	if (offset + size > arena->capacity)
	{
		return kvArenaOverflowAlloc(arena, size);
	}

	int32_t end = offset + size;
	arena->allocation = end;
	if (end > arena->overflow->peak)
	{
		arena->overflow->peak = end;
	}
	return (char*)arena->data + offset;
}
