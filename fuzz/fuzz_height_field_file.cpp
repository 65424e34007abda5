// The height-field text loader over arbitrary files: a field it makes is a block the block check
// takes, and it answers ray casts, box queries and triangle lookups.
#include "fuzz_common.h"

#include "geometry/height_field.h"

namespace
{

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
	int32_t before = kvGetByteCount();
	const char* path = kvfuzz::ScratchPath();
	if (kvfuzz::WriteFile(path, data, size) == false)
	{
		return 0;
	}
	kvHeightField* field = kvLoadHeightField(path);
	if (field != nullptr)
	{
		if (kvIsValidHeightFieldBytes(field, field->byteCount) == false)
		{
			abort();
		}
		kvAABB box = field->aabb;
		kvVec3 mid = kvMulSV(0.5f, kvAdd(box.lowerBound, box.upperBound));
		kvRayCastInput ray = { kvVec3{ mid.x, box.upperBound.y + 1.0f, mid.z }, kvVec3{ 0.1f, -100.0f, 0.1f }, 1.0f };
		kvRayCastHeightField(field, &ray);
		int32_t count = 0;
		kvQueryHeightField(field, CountTriangle, &count, box);
		int32_t triangleCount = 2 * (field->countX - 1) * (field->countZ - 1);
		kvGetHeightFieldTriangle(field, triangleCount - 1);
		kvGetHeightFieldMaterial(field, triangleCount / 2);
		kvDestroyHeightField(field);
	}
	kvfuzz::CheckBytesReturn(before);
	return 0;
}
