// Internal side of world snapshots: the image header and the reader's cursor and primitives.
#pragma once

#include "kelvo/world_snapshot.h"

#include "core/bitset.h"
#include "core/id_pool.h"

#define KV_SNAPSHOT_MAGIC 0x4457564bu // "KVWD" read as a little-endian u32
#define KV_SNAPSHOT_VERSION 3u
// Version 2 images lack the sleep tuning at the end of the world block; they load with the
// defaults.
#define KV_SNAPSHOT_OLDEST_VERSION 2u
// Tag of the raw record layouts the image copies; the reader refuses any other.
#define KV_SNAPSHOT_LAYOUT_HASH 0x7D4E0252u
#define KV_SNAPSHOT_DOUBLE_PRECISION 2u
#define KV_SNAPSHOT_HEADER_SIZE 16
#define KV_SNAPSHOT_WORLD_BLOCK_SIZE 93

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "snapshots copy records in host byte order");

// Reads move pos forward only while ok holds; the first read past the end clears ok for good.
typedef struct kvDesCursor
{
	const uint8_t* data;
	int32_t pos;
	int32_t size;
	uint8_t ok;
} kvDesCursor;

// Free ids: the count must fit its limit and the bytes left; the array keeps a larger capacity.
void kvDesIdPool(kvDesCursor* cursor, kvIdPool* pool);
// The set is replaced in every case; a block count too large for the bytes left clears ok.
void kvDesBitSet(kvDesCursor* cursor, kvBitSet* bitSet);
