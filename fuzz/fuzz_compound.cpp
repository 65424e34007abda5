// Compound bytes from outside: a block the converter takes, on or off an 8-byte boundary, answers
// bounds, ray casts, overlaps and box queries over all its children.
#include "fuzz_common.h"

namespace
{

bool CountChild(const kvCompound* compound, int32_t childIndex, void* context)
{
	kvGetCompoundChild(compound, childIndex);
	*(int32_t*)context += 1;
	return true;
}

void Exercise(const kvCompound* compound)
{
	kvAABB box = kvComputeCompoundAABB(compound, kvTransform_identity);
	kvVec3 mid = kvMulSV(0.5f, kvAdd(box.lowerBound, box.upperBound));
	kvRayCastInput ray = { kvAdd(mid, kvVec3{ -50.0f, 0.1f, 0.05f }), kvVec3{ 100.0f, 0.0f, 0.0f }, 1.0f };
	kvRayCastCompound(compound, &ray);
	int32_t count = 0;
	kvQueryCompound(compound, box, CountChild, &count);
	kvVec3 point = mid;
	kvShapeProxy proxy = { &point, 1, 0.5f };
	kvOverlapCompound(compound, kvTransform_identity, &proxy);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	kvfuzz::Silence();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size == 0 || size > 0x7FFFFFF0)
	{
		return 0;
	}
	int32_t before = kvGetByteCount();
	// The first byte picks the boundary; the rest is the block.
	bool shifted = (data[0] & 1) != 0;
	int32_t length = (int32_t)size - 1;
	uint8_t* storage = (uint8_t*)malloc((size_t)length + 8);
	uint8_t* bytes = storage + (shifted ? 1 : 0);
	memcpy(bytes, data + 1, (size_t)length);
	kvCompound* compound = kvConvertBytesToCompound(bytes, length);
	if (compound != nullptr)
	{
		Exercise(compound);
		if ((uint8_t*)compound != bytes)
		{
			kvDestroyCompound(compound);
		}
	}
	free(storage);
	kvfuzz::CheckBytesReturn(before);
	return 0;
}
