// World queries through the public interface: closest ray casts, shape casts and the character
// mover's sweep against 10,000 and 100,000 mixed shapes, on one thread and on eight at once.
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace
{

// Shapes a metre or so across scattered over a square whose side grows with the count (two metres
// per shape along each side of its root), 0 to 10 m high: about the density of a game level. Seven
// in ten are static, the rest dynamic and never stepped.
struct QueryScene
{
	kvWorldId worldId = kv_nullWorldId;
	kvBoxHull box;
	kvHull* rock = nullptr;
	kvMesh* mesh = nullptr;
	float side = 0.0f;

	explicit QueryScene(int32_t count)
	{
		box = kvMakeBoxHull(0.5f, 0.4f, 0.6f);
		rock = kvCreateRock(0.6f);
		mesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 0.7f, 0.5f, 0.7f }, false);

		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.capacities.staticShapeCapacity = count;
		worldDef.capacities.dynamicShapeCapacity = count;
		worldDef.capacities.staticBodyCapacity = count;
		worldDef.capacities.dynamicBodyCapacity = count;
		worldId = kvCreateWorld(&worldDef);

		side = 2.0f * std::sqrt((float)count);
		std::mt19937 rng(12345);
		std::uniform_real_distribution<float> across(0.0f, side);
		std::uniform_real_distribution<float> up(0.0f, 10.0f);
		std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
		for (int32_t i = 0; i < count; ++i)
		{
			kvBodyDef bodyDef = kvDefaultBodyDef();
			bodyDef.type = i % 10 < 7 ? kvBodyType_static : kvBodyType_dynamic;
			bodyDef.position = kvVec3{ across(rng), up(rng), across(rng) };
			bodyDef.rotation = kvNormalizeQuat(kvQuat{ unit(rng), unit(rng), unit(rng), unit(rng) + 1.5f });
			kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
			kvShapeDef shapeDef = kvDefaultShapeDef();
			switch (i % 10)
			{
				case 0:
				case 1:
				case 2:
				case 3:
					kvCreateHullShape(bodyId, &shapeDef, &box.base);
					break;
				case 4:
				case 5:
				{
					kvSphere sphere = { kvVec3_zero, 0.5f };
					kvCreateSphereShape(bodyId, &shapeDef, &sphere);
					break;
				}
				case 6:
				case 7:
				{
					kvCapsule capsule = { kvVec3{ 0.0f, -0.4f, 0.0f }, kvVec3{ 0.0f, 0.4f, 0.0f }, 0.3f };
					kvCreateCapsuleShape(bodyId, &shapeDef, &capsule);
					break;
				}
				case 8:
					kvCreateHullShape(bodyId, &shapeDef, rock);
					break;
				default:
					kvCreateMeshShape(bodyId, &shapeDef, mesh, kvVec3_one);
					break;
			}
		}
		kvWorld_RebuildStaticTree(worldId);
	}

	~QueryScene()
	{
		kvDestroyWorld(worldId);
		kvDestroyHull(rock);
		kvDestroyMesh(mesh);
	}
};

// Built once per size and shared by every thread of a threaded run.
QueryScene* GetScene(int32_t count)
{
	static std::mutex mutex;
	static std::map<int32_t, QueryScene*> scenes;
	std::lock_guard<std::mutex> lock(mutex);
	QueryScene*& scene = scenes[count];
	if (scene == nullptr)
	{
		scene = new QueryScene(count);
	}
	return scene;
}

struct Ray
{
	kvVec3 origin;
	kvVec3 translation;
};

// Rays of 20 m from inside the level in random directions, most of them level or sloping down.
std::vector<Ray> MakeRays(const QueryScene* scene, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> across(0.0f, scene->side);
	std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
	std::vector<Ray> rays(4096);
	for (Ray& ray : rays)
	{
		ray.origin = kvVec3{ across(rng), 1.5f + 8.0f * std::abs(unit(rng)), across(rng) };
		kvVec3 d = { unit(rng), -0.5f + 0.5f * unit(rng), unit(rng) };
		ray.translation = kvMulSV(20.0f, kvNormalize(d));
	}
	return rays;
}

void BM_CastRayClosest(benchmark::State& state)
{
	QueryScene* scene = GetScene((int32_t)state.range(0));
	std::vector<Ray> rays = MakeRays(scene, 100u + (uint32_t)state.thread_index());
	kvQueryFilter filter = kvDefaultQueryFilter();
	size_t i = 0;
	int64_t hits = 0;
	int64_t leaves = 0;
	int64_t nodes = 0;
	for (auto _ : state)
	{
		const Ray& ray = rays[i++ & 4095];
		kvRayResult result = kvWorld_CastRayClosest(scene->worldId, ray.origin, ray.translation, filter);
		hits += result.hit ? 1 : 0;
		leaves += result.treeStats.leafVisits;
		nodes += result.treeStats.nodeVisits;
		benchmark::DoNotOptimize(result);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["hit%"] = benchmark::Counter(100.0 * (double)hits / (double)state.iterations(), benchmark::Counter::kAvgThreads);
	state.counters["leaves"] = benchmark::Counter((double)leaves / (double)state.iterations(), benchmark::Counter::kAvgThreads);
	state.counters["nodes"] = benchmark::Counter((double)nodes / (double)state.iterations(), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CastRayClosest)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_CastRayClosest)->Arg(10000)->Arg(100000)->Threads(8)->UseRealTime();

float ClipToHit(kvShapeId, kvVec3, kvVec3, float fraction, uint64_t, int32_t, int32_t, void* context)
{
	*(float*)context = fraction;
	return fraction;
}

// A sphere and a box-shaped proxy of 8 points swept along the same rays.
void BM_CastShape(benchmark::State& state)
{
	QueryScene* scene = GetScene((int32_t)state.range(0));
	std::vector<Ray> rays = MakeRays(scene, 200u + (uint32_t)state.thread_index());
	kvVec3 corners[8];
	for (int k = 0; k < 8; ++k)
	{
		corners[k] = kvVec3{ k & 1 ? 0.3f : -0.3f, k & 2 ? 0.3f : -0.3f, k & 4 ? 0.3f : -0.3f };
	}
	kvVec3 center = kvVec3_zero;
	kvShapeProxy proxy = state.range(1) == 0 ? kvShapeProxy{ &center, 1, 0.4f } : kvShapeProxy{ corners, 8, 0.0f };
	kvQueryFilter filter = kvDefaultQueryFilter();
	size_t i = 0;
	for (auto _ : state)
	{
		const Ray& ray = rays[i++ & 4095];
		float fraction = 1.0f;
		kvWorld_CastShape(scene->worldId, ray.origin, &proxy, ray.translation, filter, ClipToHit, &fraction);
		benchmark::DoNotOptimize(fraction);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CastShape)->ArgNames({ "shapes", "box" })->Args({ 10000, 0 })->Args({ 10000, 1 })->Args({ 100000, 0 });
BENCHMARK(BM_CastShape)->ArgNames({ "shapes", "box" })->Args({ 10000, 0 })->Args({ 100000, 0 })->Threads(8)->UseRealTime();

// A character-sized capsule moved 2 m per query, as a character mover's sweep.
void BM_CastMover(benchmark::State& state)
{
	QueryScene* scene = GetScene((int32_t)state.range(0));
	std::vector<Ray> rays = MakeRays(scene, 300u + (uint32_t)state.thread_index());
	kvCapsule mover = { kvVec3{ 0.0f, -0.5f, 0.0f }, kvVec3{ 0.0f, 0.5f, 0.0f }, 0.4f };
	kvQueryFilter filter = kvDefaultQueryFilter();
	size_t i = 0;
	for (auto _ : state)
	{
		const Ray& ray = rays[i++ & 4095];
		float fraction =
			kvWorld_CastMover(scene->worldId, ray.origin, &mover, kvMulSV(0.1f, ray.translation), filter, nullptr, nullptr);
		benchmark::DoNotOptimize(fraction);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CastMover)->Arg(10000)->Arg(100000);
BENCHMARK(BM_CastMover)->Arg(10000)->Arg(100000)->Threads(8)->UseRealTime();

bool CountPlanes(kvShapeId, const kvPlaneResult*, int32_t count, void* context)
{
	*(int32_t*)context += count;
	return true;
}

// The planes around the same capsule, placed among the shapes.
void BM_CollideMover(benchmark::State& state)
{
	QueryScene* scene = GetScene((int32_t)state.range(0));
	std::vector<Ray> rays = MakeRays(scene, 400u + (uint32_t)state.thread_index());
	kvCapsule mover = { kvVec3{ 0.0f, -0.5f, 0.0f }, kvVec3{ 0.0f, 0.5f, 0.0f }, 0.4f };
	kvQueryFilter filter = kvDefaultQueryFilter();
	size_t i = 0;
	int64_t planes = 0;
	for (auto _ : state)
	{
		const Ray& ray = rays[i++ & 4095];
		int32_t count = 0;
		kvWorld_CollideMover(scene->worldId, ray.origin, &mover, filter, CountPlanes, &count);
		planes += count;
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["planes"] = benchmark::Counter((double)planes / (double)state.iterations());
}
BENCHMARK(BM_CollideMover)->Arg(10000)->Arg(100000);

} // namespace
