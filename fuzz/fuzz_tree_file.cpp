// The dynamic-tree file loader over arbitrary files: a tree it takes answers queries, takes and
// drops a proxy, rebuilds and is destroyed.
#include "fuzz_common.h"

#include "kelvo/dynamic_tree.h"

namespace
{

bool CountProxy(int32_t, uint64_t, void* context)
{
	*(int32_t*)context += 1;
	return true;
}

// Returns half the fraction it is called with, so a call at 1.0 answers 0.5 and asks for a shorter
// ray.
float ClipRay(const kvRayCastInput* input, int32_t, uint64_t, void*)
{
	return input->maxFraction * 0.5f;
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
	kvDynamicTree tree = kvDynamicTree_Load(path, 1.0f);
	if (tree.nodes != nullptr)
	{
		kvAABB box = { kvVec3{ -10.0f, -10.0f, -10.0f }, kvVec3{ 10.0f, 10.0f, 10.0f } };
		int32_t count = 0;
		kvDynamicTree_Query(&tree, box, ~0ull, false, CountProxy, &count);
		kvRayCastInput ray = { kvVec3{ -20.0f, 0.5f, 0.25f }, kvVec3{ 40.0f, 0.0f, 0.0f }, 1.0f };
		kvDynamicTree_RayCast(&tree, &ray, ~0ull, false, ClipRay, nullptr);
		kvDynamicTree_GetHeight(&tree);
		kvDynamicTree_GetRootBounds(&tree);
		// The id is taken before the rebuild and used after it, so the rebuild has to leave the
		// ids of existing proxies usable.
		int32_t proxy = kvDynamicTree_CreateProxy(&tree, box, 1, 7);
		kvDynamicTree_Rebuild(&tree, true);
		kvDynamicTree_DestroyProxy(&tree, proxy);
	}
	// Runs for a refused file too, where nodes is null; the byte count must come back to its start
	// on both paths.
	kvDynamicTree_Destroy(&tree);
	kvfuzz::CheckBytesReturn(before);
	return 0;
}
