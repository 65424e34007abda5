// Point clouds from outside (a Godot convex polygon's points): whatever the cloud, the builder
// gives null or a block the validator takes, within the block limits and the vertex limit, with
// reduction and without.
#include "fuzz_common.h"

#include "geometry/hull.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	kvfuzz::Silence();
	return 0;
}

// Byte 0: bit 0 reduces, bit 1 is quiet; byte 1: the vertex limit; then x, y, z floats per point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 2 || size > 1 << 20)
	{
		return 0;
	}
	int32_t before = kvGetByteCount();
	int32_t count = (int32_t)((size - 2) / sizeof(kvVec3));
	kvVec3* points = (kvVec3*)malloc((size_t)count * sizeof(kvVec3) + 1);
	memcpy(points, data + 2, (size_t)count * sizeof(kvVec3));

	kvHullDef def = kvDefaultHullDef();
	def.points = points;
	def.count = count;
	def.maxVertexCount = data[1];
	def.reduce = (data[0] & 1) != 0;
	def.quiet = (data[0] & 2) != 0;
	kvHull* hull = kvCreateHullFromDef(&def);
	if (hull != nullptr)
	{
		int32_t limit = def.maxVertexCount < 4 ? 4 : (def.maxVertexCount > KV_HULL_MAX_VERTICES ? KV_HULL_MAX_VERTICES : def.maxVertexCount);
		if (kvIsValidHullBlock(hull, hull->byteCount) == false || hull->vertexCount > limit)
		{
			abort();
		}
		kvDestroyHull(hull);
	}
	free(points);
	kvfuzz::CheckBytesReturn(before);
	return 0;
}
