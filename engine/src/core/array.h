// Dense growable arrays of plain records: {data, count, capacity}, swap-remove, growth by doubling.
#pragma once

#include "core/core.h"

#define KV_DECLARE_ARRAY(Type) \
	typedef struct Type##Array \
	{ \
		Type* data; \
		int32_t count; \
		int32_t capacity; \
	} Type##Array

typedef struct kvIntArray
{
	int32_t* data;
	int32_t count;
	int32_t capacity;
} kvIntArray;

// Doubles a capacity in 64 bits, held to what one allocation of such elements can hold.
static inline int32_t kvGrownCapacity(int32_t capacity, int32_t elementSize)
{
	int64_t limit = KV_MAX_ALLOC_SIZE / (elementSize > 0 ? elementSize : 1);
	int64_t grown = 2 * (int64_t)capacity;
	if (capacity >= limit)
	{
		kvOutOfMemory(grown, elementSize);
	}
	return (int32_t)(grown < limit ? grown : limit);
}

template <typename A>
static inline void kvArrayReserve(A* a, int32_t capacity)
{
	if (capacity <= a->capacity)
	{
		return;
	}
	int32_t elementSize = (int32_t)sizeof(*a->data);
	int32_t newSize = kvCheckedSize(capacity, elementSize);
	if (newSize < 0)
	{
		kvOutOfMemory(capacity, elementSize);
	}
	a->data = (decltype(a->data))kvGrowAlloc(a->data, a->capacity * elementSize, newSize);
	a->capacity = capacity;
}

// Appends one uninitialised element; an empty array first gets initialCapacity, a full one doubles.
template <typename A>
static inline decltype(A::data) kvArrayAdd(A* a, int32_t initialCapacity)
{
	if (a->count == a->capacity)
	{
		kvArrayReserve(a, a->capacity == 0 ? initialCapacity : kvGrownCapacity(a->capacity, (int32_t)sizeof(*a->data)));
	}
	a->count += 1;
	return a->data + (a->count - 1);
}

// Appends one zero-filled element.
template <typename A>
static inline decltype(A::data) kvArrayAddZeroed(A* a, int32_t initialCapacity)
{
	decltype(A::data) element = kvArrayAdd(a, initialCapacity);
	memset((void*)element, 0, sizeof(*element));
	return element;
}

template <typename A, typename T>
static inline void kvArrayPush(A* a, T value, int32_t initialCapacity)
{
	*kvArrayAdd(a, initialCapacity) = value;
}

// Moves the last element into the hole. Returns the index the moved element came from, or -1 when
// the removed element was the last.
template <typename A>
static inline int32_t kvArrayRemoveSwap(A* a, int32_t index)
{
	KV_ASSERT(0 <= index && index < a->count);
	int32_t last = a->count - 1;
	if (index != last)
	{
		a->data[index] = a->data[last];
		a->count = last;
		return last;
	}
	a->count = last;
	return -1;
}

template <typename A>
static inline void kvArrayDestroy(A* a)
{
	kvFree(a->data, a->capacity * (int32_t)sizeof(*a->data));
	a->data = nullptr;
	a->count = 0;
	a->capacity = 0;
}
