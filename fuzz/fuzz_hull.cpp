// Hull blocks from outside: a block the validator takes answers every hull query, clones and
// compares equal to its clone.
#include "fuzz_common.h"

#include "geometry/hull.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	kvfuzz::Silence();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	// The block is read through a kvHull pointer, so an input shorter than that struct is dropped
	// first; the upper bound keeps the size inside the positive int32_t range.
	if (size < sizeof(kvHull) || size > 0x7FFFFFF0)
	{
		return 0;
	}
	int32_t before = kvGetByteCount();
	// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 100
	// bytes become 112. The validator is still given the true size, so the padding does not count
	// as part of the block.
	kvHull* hull = (kvHull*)aligned_alloc(16, (size + 15) & ~(size_t)15);
	memcpy(hull, data, size);
	if (kvIsValidHullBlock(hull, (int64_t)size))
	{
		kvComputeHullMass(hull, 1.0f);
		kvComputeHullAABB(hull, kvTransform_identity);
		kvComputeHullExtent(hull, hull->centroid);
		kvComputeHullProjectedArea(hull, kvVec3{ 0.3f, 0.9f, 0.1f });
		kvFindHullSupportVertex(hull, kvVec3{ 1.0f, 2.0f, 3.0f });
		kvFindHullSupportFace(hull, kvVec3{ -1.0f, 0.5f, 0.2f });
		kvRayCastInput ray = { kvVec3{ -50.0f, 0.1f, 0.05f }, kvVec3{ 100.0f, 0.0f, 0.0f }, 1.0f };
		kvRayCastHull(hull, &ray);
		kvVec3 point = hull->centroid;
		kvShapeProxy proxy = { &point, 1, 0.25f };
		kvOverlapHull(hull, kvTransform_identity, &proxy);
		kvHull* clone = kvCloneHull(hull);
		if (kvCompareHullData(hull, clone) == false)
		{
			abort();
		}
		kvDestroyHull(clone);
	}
	free(hull);
	kvfuzz::CheckBytesReturn(before);
	return 0;
}
