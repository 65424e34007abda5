// Mesh blocks from outside: a block the validator takes answers ray casts, box queries, overlaps,
// mover collision and triangle lookups.
#include "fuzz_common.h"

#include <stdlib.h>

namespace
{

// Counts the triangles the box query reports. The 4095th call still returns true, the 4096th
// returns false.
bool CountTriangle(int32_t, void* context, kvVec3, kvVec3, kvVec3)
{
	*(int32_t*)context += 1;
	return *(int32_t*)context < 4096;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	kvfuzz::Silence();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size > 0x7FFFFFF0)
	{
		return 0;
	}
	int32_t before = kvGetByteCount();
	// Adding 16 instead of 15 keeps the request above zero for an empty input: size 0 gives 16 and
	// size 20 gives 32. The result stays a multiple of the alignment.
	uint8_t* bytes = (uint8_t*)aligned_alloc(16, (size + 16) & ~(size_t)15);
	memcpy(bytes, data, size);
	if (kvIsValidMeshBytes(bytes, (int64_t)size))
	{
		const kvMesh* mesh = (const kvMesh*)bytes;
		// The scale is uneven and negative in y, so the queries below work on a mirrored mesh and
		// not just on a resized one.
		kvScaledMesh scaled = { mesh, kvVec3{ 1.0f, -2.0f, 0.5f } };
		kvAABB box = kvComputeMeshAABB(mesh, scaled.scale, kvTransform_identity);
		kvVec3 mid = kvMulSV(0.5f, kvAdd(box.lowerBound, box.upperBound));
		kvRayCastInput ray = { kvAdd(mid, kvVec3{ 0.1f, 50.0f, 0.05f }), kvVec3{ 0.0f, -100.0f, 0.0f }, 1.0f };
		kvRayCastMesh(&scaled, &ray);
		int32_t count = 0;
		kvQueryMesh(&scaled, CountTriangle, &count, box);
		kvShapeProxy proxy = { &mid, 1, 0.5f };
		kvOverlapMesh(&scaled, kvTransform_identity, &proxy);
		kvCapsule mover = { mid, kvAdd(mid, kvVec3{ 0.0f, 1.0f, 0.0f }), 0.3f };
		kvPlaneResult planes[8];
		kvCollideMoverAndMesh(planes, 8, &scaled, &mover);
		if (mesh->triangleCount > 0)
		{
			kvGetMeshTriangle(&scaled, mesh->triangleCount - 1);
		}
	}
	free(bytes);
	kvfuzz::CheckBytesReturn(before);
	return 0;
}
