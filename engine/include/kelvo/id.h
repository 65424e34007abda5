// Handles to engine objects. Passed by value; a zero index means null and a stale generation makes
// a handle invalid.
#pragma once

#include <stdint.h>

// Small plain-value handles for worlds, bodies, shapes, joints and contacts, with null constants
// and comparison macros. Body, shape and joint handles also convert to a single 64-bit integer and
// back without loss; no such pair exists for worlds or contacts. Nothing here looks an object up,
// so these helpers cannot tell a stale handle from a live one.
typedef struct kvWorldId
{
	uint16_t index1;
	uint16_t generation;
} kvWorldId;

typedef struct kvBodyId
{
	int32_t index1;
	uint16_t world0;
	uint16_t generation;
} kvBodyId;

typedef struct kvShapeId
{
	int32_t index1;
	uint16_t world0;
	uint16_t generation;
} kvShapeId;

typedef struct kvJointId
{
	int32_t index1;
	uint16_t world0;
	uint16_t generation;
} kvJointId;

typedef struct kvContactId
{
	int32_t index1;
	uint16_t world0;
	// Fills the two bytes before the 4-byte generation by name: 4 + 2 + 2 + 4 = 12.
	int16_t padding;
	uint32_t generation;
} kvContactId;

static_assert(sizeof(kvWorldId) == 4, "world id is 32 bits");
static_assert(sizeof(kvBodyId) == 8 && sizeof(kvShapeId) == 8 && sizeof(kvJointId) == 8, "object ids are 64 bits");
static_assert(sizeof(kvContactId) == 12, "contact id layout");

static const kvWorldId kv_nullWorldId = { 0, 0 };
static const kvBodyId kv_nullBodyId = { 0, 0, 0 };
static const kvShapeId kv_nullShapeId = { 0, 0, 0 };
static const kvJointId kv_nullJointId = { 0, 0, 0 };
static const kvContactId kv_nullContactId = { 0, 0, 0, 0 };

// Tests index1 alone, so world0 and generation play no part in being null.
#define KV_IS_NULL(id) ((id).index1 == 0)
#define KV_IS_NON_NULL(id) ((id).index1 != 0)
// Reads world0, so it does not compile for kvWorldId; each argument is evaluated up to three
// times.
#define KV_ID_EQUALS(id1, id2) ((id1).index1 == (id2).index1 && (id1).world0 == (id2).world0 && (id1).generation == (id2).generation)

// Index 5, world0 2, generation 3 pack to 0x0000000500020003; the null id packs to 0.
static inline uint64_t kvStoreBodyId(kvBodyId id)
{
	return ((uint64_t)(uint32_t)id.index1 << 32) | ((uint64_t)id.world0 << 16) | (uint64_t)id.generation;
}

static inline kvBodyId kvLoadBodyId(uint64_t x)
{
	// The narrowing casts drop the higher fields, so no masks are needed.
	return kvBodyId{ (int32_t)(x >> 32), (uint16_t)(x >> 16), (uint16_t)x };
}

static inline uint64_t kvStoreShapeId(kvShapeId id)
{
	return ((uint64_t)(uint32_t)id.index1 << 32) | ((uint64_t)id.world0 << 16) | (uint64_t)id.generation;
}

static inline kvShapeId kvLoadShapeId(uint64_t x)
{
	return kvShapeId{ (int32_t)(x >> 32), (uint16_t)(x >> 16), (uint16_t)x };
}

static inline uint64_t kvStoreJointId(kvJointId id)
{
	return ((uint64_t)(uint32_t)id.index1 << 32) | ((uint64_t)id.world0 << 16) | (uint64_t)id.generation;
}

static inline kvJointId kvLoadJointId(uint64_t x)
{
	return kvJointId{ (int32_t)(x >> 32), (uint16_t)(x >> 16), (uint16_t)x };
}
