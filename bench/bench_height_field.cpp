// Ray casts and box queries on a 1024 x 1024 height field.
#include "kelvo/height_field.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{

// Times ray casts, box queries and the building of a wave-shaped field. The two query benchmarks
// share one Terrain, which holds the field and 4096 prepared rays and boxes, and each walks its
// list in a circle. The build benchmark leaves that terrain alone and makes its own field on each
// pass.
struct Terrain
{
	kvHeightField* field = nullptr;
	std::vector<kvRayCastInput> rays;
	std::vector<kvAABB> boxes;

	Terrain()
	{
		field = kvCreateWave(1024, 1024, true, kvVec3{ 1.0f, 4.0f, 1.0f }, 0.01f, 0.013f);
		std::mt19937 rng(12345);
		std::uniform_real_distribution<float> u(0.0f, 1023.0f);
		std::uniform_real_distribution<float> d(-1.0f, 1.0f);
		for (int i = 0; i < 4096; ++i)
		{
			// Mostly downward rays from above the terrain, a few long grazing ones.
			kvVec3 origin = { u(rng), 6.0f, u(rng) };
			// Every eighth ray, 512 in all, may run up to 400 along x and z while dropping 8; the
			// rest drop 12 and drift at most 4.
			kvVec3 translation = i % 8 == 0 ? kvVec3{ 400.0f * d(rng), -8.0f, 400.0f * d(rng) }
											: kvVec3{ 4.0f * d(rng), -12.0f, 4.0f * d(rng) };
			rays.push_back({ origin, translation, 1.0f });
			kvVec3 c = { u(rng), 4.0f * d(rng), u(rng) };
			kvVec3 h = { 2.0f, 1.0f, 2.0f };
			boxes.push_back({ kvSub(c, h), kvAdd(c, h) });
		}
	}

	~Terrain() { kvDestroyHeightField(field); }
};

Terrain& GetTerrain()
{
	// Built on the first call and kept until the program exits. Callers fetch it before their
	// timed loop, so the build is not counted.
	static Terrain terrain;
	return terrain;
}

// The context must point to an int64_t; the box benchmark passes one total that grows over all its
// iterations.
bool CountTriangle(int32_t, void* context, kvVec3, kvVec3, kvVec3)
{
	*(int64_t*)context += 1;
	return true;
}

} // namespace

static void BM_HeightFieldRayCast(benchmark::State& state)
{
	Terrain& terrain = GetTerrain();
	size_t i = 0;
	int64_t hits = 0;
	for (auto _ : state)
	{
		kvCastOutput out = kvRayCastHeightField(terrain.field, &terrain.rays[i]);
		hits += out.hit ? 1 : 0;
		// The mask wraps 4095 to 0. It needs a power of two and must match the number of rays made
		// in Terrain.
		i = (i + 1) & 4095;
	}
	state.counters["hitRate"] = benchmark::Counter((double)hits / (double)state.iterations());
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeightFieldRayCast);

static void BM_HeightFieldBoxQuery(benchmark::State& state)
{
	Terrain& terrain = GetTerrain();
	size_t i = 0;
	int64_t triangles = 0;
	for (auto _ : state)
	{
		kvQueryHeightField(terrain.field, CountTriangle, &triangles, terrain.boxes[i]);
		i = (i + 1) & 4095;
	}
	state.counters["trianglesPerQuery"] = benchmark::Counter((double)triangles / (double)state.iterations());
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeightFieldBoxQuery);

static void BM_HeightFieldBuild(benchmark::State& state)
{
	for (auto _ : state)
	{
		kvHeightField* field = kvCreateWave(1024, 1024, false, kvVec3{ 1.0f, 4.0f, 1.0f }, 0.01f, 0.013f);
		benchmark::DoNotOptimize(field);
		// Destroyed inside the loop, so the time covers both making and freeing a field.
		kvDestroyHeightField(field);
	}
}
BENCHMARK(BM_HeightFieldBuild)->Unit(benchmark::kMillisecond);
