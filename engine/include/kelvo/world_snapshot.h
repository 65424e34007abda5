// World snapshots: the byte image of a world's whole simulation state, written at the start of a
// recording and read back into an empty world (the shell) by replay tools.
#pragma once

#include "base.h"

#include <stddef.h>

typedef struct kvWorld kvWorld;
typedef struct kvRecBuf kvRecBuf;
typedef struct kvRecording kvRecording;
typedef struct kvCompound kvCompound;

// One geometry block of a recording's registry, as the caller decoded it.
typedef struct kvDecodedGeometry
{
	// The registry's kind byte; the reader goes by the block's own kind tag instead.
	int32_t kind;
	int32_t length;
	// The block; need not be aligned.
	const uint8_t* bytes;
	// The checked block the reader uses, null until its first use: the live compound, or for the
	// other kinds an aligned copy, or bytes itself when those were aligned already.
	union
	{
		kvCompound* compound;
		void* checked;
	};
} kvDecodedGeometry;

static_assert(sizeof(kvDecodedGeometry) == 24, "decoded geometry layout");
static_assert(offsetof(kvDecodedGeometry, length) == 4, "decoded geometry layout");
static_assert(offsetof(kvDecodedGeometry, bytes) == 8, "decoded geometry layout");
static_assert(offsetof(kvDecodedGeometry, compound) == 16, "decoded geometry layout");

typedef struct kvDecodedRegistry
{
	kvDecodedGeometry* entries;
	uint32_t count;
} kvDecodedRegistry;

// Appends the snapshot of world to out and returns the bytes appended; hull, mesh, height-field
// and compound blocks go into the recording's geometry registry and the image keeps their index.
KV_API int32_t kvSerializeWorld(const kvWorld* world, kvRecBuf* out, kvRecording* recording);

// Loads a snapshot into shell, a world made by kvCreateWorld, taking geometry from registry (null
// when no shape needs it). True only when the whole image was read and the loaded world is whole.
// After false the shell holds a partial state that can be loaded again or destroyed. Meshes,
// height fields and compounds of the loaded shapes point into the registry, which must outlive
// them.
KV_API bool kvDeserializeIntoShell(const void* data, int32_t size, kvWorld* shell, kvDecodedRegistry* registry);

// Frees the checked copies the reader cached in the entries; call it once no world uses them.
KV_API void kvReleaseDecodedRegistry(kvDecodedRegistry* registry);
