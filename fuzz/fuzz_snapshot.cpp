// The snapshot reader over arbitrary images, with the geometry registry of the seed scene: every
// image is loaded into a fresh shell and loaded again over what the first load left; a world taken
// whole is stepped and written back out; then the shell is destroyed.
#include "fuzz_common.h"

#include "recording/recording.h"
#include "recording/world_snapshot.h"
#include "world/physics_world.h"

#include <vector>

namespace
{

kvRecording* g_recording = nullptr;
// Receives the geometry of loaded worlds written back out; emptied after every input.
kvRecording* g_scratch = nullptr;
std::vector<kvDecodedGeometry> g_entries;
kvDecodedRegistry g_registry = {};

void BuildRegistry()
{
	kvfuzz::SceneGeometry geometry;
	kvWorldId worldId = kvfuzz::BuildScene(&geometry);
	g_recording = kvCreateRecording(0);
	kvRecBuf buffer = {};
	kvSerializeWorld(kvGetWorldFromId(worldId), &buffer, g_recording);
	kvDestroyWorld(worldId);
	for (int32_t i = 0; i < g_recording->registry.count; ++i)
	{
		const kvGeometryEntry* entry = g_recording->registry.entries + i;
		kvDecodedGeometry decoded = {};
		decoded.kind = entry->kind;
		decoded.length = entry->length;
		decoded.bytes = entry->bytes;
		g_entries.push_back(decoded);
	}
	g_registry = { g_entries.data(), (uint32_t)g_entries.size() };
	g_scratch = kvCreateRecording(64);

	// Loading the scene once checks every entry, so inputs find the registry's copies made and the
	// byte counter only moves for what an input itself allocates.
	kvWorldDef def = kvDefaultWorldDef();
	kvWorldId shellId = kvCreateWorld(&def);
	if (kvDeserializeIntoShell(buffer.data, buffer.size, kvGetWorldFromId(shellId), &g_registry) == false)
	{
		abort();
	}
	kvDestroyWorld(shellId);
	kvRecBufFree(&buffer);
	atexit([] { kvReleaseDecodedRegistry(&g_registry); });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	kvfuzz::Silence();
	BuildRegistry();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size > 0x7FFFFFFF)
	{
		return 0;
	}
	int32_t before = kvGetByteCount();
	kvWorldDef def = kvDefaultWorldDef();
	kvWorldId shellId = kvCreateWorld(&def);
	kvWorld* shell = kvGetWorldFromId(shellId);

	bool loaded = kvDeserializeIntoShell(data, (int32_t)size, shell, &g_registry);
	bool reloaded = kvDeserializeIntoShell(data, (int32_t)size, shell, &g_registry);
	if (loaded != reloaded)
	{
		// The verdict depends on the image and the registry, not on what the shell held.
		abort();
	}
	if (loaded)
	{
		// A world the reader took whole must be safe to step and to write out again.
		kvWorld_Step(shellId, 1.0f / 60.0f, 2);
		kvRecBuf buffer = {};
		kvSerializeWorld(shell, &buffer, g_scratch);
		kvRecBufFree(&buffer);
		kvFreeRegistry(&g_scratch->registry);
	}
	kvDestroyWorld(shellId);
	kvfuzz::CheckBytesReturn(before);
	return 0;
}
