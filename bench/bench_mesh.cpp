// Mesh build time and peak memory for a million triangles, and ray casts against 100k triangles.
#include "kelvo/mesh.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace
{
// Allocation hooks that track the peak of live engine bytes; the size rides in a 16-byte header.
std::atomic<int64_t> g_live{ 0 };
std::atomic<int64_t> g_peak{ 0 };

// The header is as long as the alignment, so the returned block + 16 stays 16-byte aligned.
void* PeakAlloc(int32_t size, int32_t alignment)
{
	(void)alignment;
	uint8_t* block = (uint8_t*)aligned_alloc(16, (size_t)size + 16);
	memcpy(block, &size, sizeof(size));
	// fetch_add returns the total before the addition, so size is added again to count this block.
	int64_t live = g_live.fetch_add(size) + size;
	int64_t peak = g_peak.load();
	// A failed exchange reloads peak, so the loop ends once this thread stores its total or
	// another has stored one at least as high.
	while (live > peak && !g_peak.compare_exchange_weak(peak, live))
	{
	}
	return block + 16;
}

void PeakFree(void* memory)
{
	uint8_t* block = (uint8_t*)memory - 16;
	int32_t size;
	memcpy(&size, block, sizeof(size));
	g_live.fetch_sub(size);
	free(block);
}

// A rolling terrain of countX x countZ cells, two triangles each.
void MakeTerrain(int32_t countX, int32_t countZ, std::vector<kvVec3>* vertices, std::vector<int32_t>* indices)
{
	vertices->clear();
	indices->clear();
	for (int32_t i = 0; i <= countX; ++i)
		for (int32_t j = 0; j <= countZ; ++j)
			vertices->push_back({ (float)i, 2.0f * sinf(0.05f * i) * cosf(0.07f * j), (float)j });
	for (int32_t i = 0; i < countX; ++i)
	{
		for (int32_t j = 0; j < countZ; ++j)
		{
			// Vertices lie in rows of countZ + 1 along z, so k + 1 is the next in z and k + countZ
			// + 1 the next in x. With countZ = 500, cell (1, 0) has k = 501 and gives triangles
			// 501, 502, 1003 and 1003, 1002, 501, both facing up.
			int32_t k = i * (countZ + 1) + j;
			indices->insert(indices->end(), { k, k + 1, k + countZ + 2, k + countZ + 2, k + countZ + 1, k });
		}
	}
}

void BM_MeshBuild(benchmark::State& state)
{
	std::vector<kvVec3> vertices;
	std::vector<int32_t> indices;
	// 1000 x 500 cells of two triangles make the million.
	MakeTerrain(1000, 500, &vertices, &indices);

	kvMeshDef def;
	memset(&def, 0, sizeof(def));
	def.vertices = vertices.data();
	def.indices = indices.data();
	def.vertexCount = (int32_t)vertices.size();
	def.triangleCount = (int32_t)(indices.size() / 3);
	def.useMidpointSplit = state.range(0) == 1;
	def.identifyEdges = state.range(1) == 1;
	def.weldVertices = state.range(1) == 1;
	def.weldTolerance = 0.001f;

	// Set only around the loop: each mesh is created and destroyed inside it, so PeakFree meets
	// only blocks with PeakAlloc's header. The vectors above use the standard allocator and are
	// not counted.
	kvSetAllocator(PeakAlloc, PeakFree);
	int64_t blockBytes = 0;
	for (auto _ : state)
	{
		// The peak restarts from the live bytes for each build, so peakMB reports the last one.
		g_peak = g_live.load();
		kvMesh* mesh = kvCreateMesh(&def, nullptr, 0);
		blockBytes = mesh->byteCount;
		kvDestroyMesh(mesh);
	}
	kvSetAllocator(nullptr, nullptr);

	state.counters["triangles"] = (double)def.triangleCount;
	state.counters["blockMB"] = (double)blockBytes / (1024.0 * 1024.0);
	state.counters["peakMB"] = (double)g_peak.load() / (1024.0 * 1024.0);
}

void BM_MeshRayCast(benchmark::State& state)
{
	// 250 x 200 segments: 100,000 triangles.
	kvMesh* mesh = kvCreateTorusMesh(250, 200, 10.0f, 3.0f);
	kvScaledMesh scaled = { mesh, { 1.0f, 1.0f, 1.0f } };
	std::mt19937 rng(1);
	std::uniform_real_distribution<float> pos(-14.0f, 14.0f);
	std::vector<kvRayCastInput> rays(1024);
	for (kvRayCastInput& ray : rays)
	{
		kvVec3 a = { pos(rng), pos(rng), pos(rng) };
		kvVec3 b = { pos(rng), pos(rng), pos(rng) };
		ray = { a, kvSub(b, a), 1.0f };
	}

	int64_t hits = 0;
	size_t i = 0;
	for (auto _ : state)
	{
		// The mask wraps the index because there are 1024 rays, a power of two: 1024 & 1023 is 0.
		kvCastOutput out = kvRayCastMesh(&scaled, &rays[i++ & 1023]);
		hits += out.hit ? 1 : 0;
	}
	benchmark::DoNotOptimize(hits);
	state.SetItemsProcessed(state.iterations());
	kvDestroyMesh(mesh);
}
} // namespace

// Arguments: split (0 SAH, 1 midpoint), welding and edge identification (0 off, 1 on).
BENCHMARK(BM_MeshBuild)->Args({ 0, 0 })->Args({ 1, 0 })->Args({ 0, 1 })->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshRayCast);
