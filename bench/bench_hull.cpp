// Hull costs: building from clouds, reducing clouds past the block limits, ray casts against a
// 64-face hull, and GJK distance between convex pairs of 8, 32 and 128 points, from a cold cache
// and warm-started along a slow motion.
#include "kelvo/collision.h"
#include "kelvo/hull.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <random>
#include <vector>

static std::vector<kvVec3> SphereCloud(int count, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::normal_distribution<float> g(0.0f, 1.0f);
	std::vector<kvVec3> points;
	while ((int)points.size() < count)
	{
		kvVec3 p = kvNormalize(kvVec3{ g(rng), g(rng), g(rng) });
		if (kvLengthSquared(p) > 0.0f)
		{
			points.push_back(kvMulVV(p, kvVec3{ 1.0f, 0.7f, 1.3f }));
		}
	}
	return points;
}

// Points filling an ellipsoid: most fall inside the first hulls and are dropped early.
static std::vector<kvVec3> BallCloud(int count, uint32_t seed)
{
	std::vector<kvVec3> points = SphereCloud(count, seed);
	std::mt19937 rng(seed + 100);
	std::uniform_real_distribution<float> u(0.0f, 1.0f);
	for (kvVec3& p : points)
	{
		p = kvMulSV(cbrtf(u(rng)), p);
	}
	return points;
}

// Clouds capped at 32 vertices: the farthest-first build over the whole cloud. Surface clouds
// keep every point in play; ball clouds shed most of them at the seed.
static void BM_HullBuild(benchmark::State& state)
{
	int count = (int)state.range(0);
	std::vector<kvVec3> points = state.range(1) != 0 ? SphereCloud(count, 1) : BallCloud(count, 1);
	for (auto _ : state)
	{
		kvHull* hull = kvCreateHull(points.data(), (int32_t)points.size(), 32);
		benchmark::DoNotOptimize(hull);
		kvDestroyHull(hull);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HullBuild)->ArgNames({ "points", "surface" })->ArgsProduct({ { 1000, 100000 }, { 0, 1 } })->Unit(benchmark::kMicrosecond);

// Clouds whose whole hull is past the block limits, reduced to one within them: the whole-hull
// attempt, the fine hull that stands for the cloud, and the candidates grown from it.
static void BM_HullReduce(benchmark::State& state)
{
	int count = (int)state.range(0);
	std::vector<kvVec3> points = state.range(1) != 0 ? SphereCloud(count, 1) : BallCloud(count, 1);
	kvHullDef def = kvDefaultHullDef();
	def.points = points.data();
	def.count = (int32_t)points.size();
	def.reduce = true;
	for (auto _ : state)
	{
		kvHull* hull = kvCreateHullFromDef(&def);
		benchmark::DoNotOptimize(hull);
		kvDestroyHull(hull);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HullReduce)->ArgNames({ "points", "surface" })->ArgsProduct({ { 1000, 100000 }, { 0, 1 } })->Unit(benchmark::kMillisecond);

// 34 points in general position on an ellipsoid triangulate into 64 faces, within the block's
// 256 half edges (a 62-sided prism would need 372).
static void BM_HullRayCast64Faces(benchmark::State& state)
{
	kvHull* hull = nullptr;
	for (uint32_t seed = 10; seed < 40 && (hull == nullptr || hull->faceCount != 64); ++seed)
	{
		kvDestroyHull(hull);
		std::vector<kvVec3> points = SphereCloud(34, seed);
		hull = kvCreateHull(points.data(), 34, 34);
	}
	if (hull == nullptr || hull->faceCount != 64)
	{
		state.SkipWithError("no 64-face hull");
		kvDestroyHull(hull);
		return;
	}
	std::mt19937 rng(2);
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	std::vector<kvRayCastInput> rays;
	for (int i = 0; i < 1024; ++i)
	{
		kvVec3 origin = kvMulSV(4.0f, kvNormalize(kvVec3{ u(rng), u(rng), u(rng) }));
		kvVec3 target = kvMulSV(1.5f, kvVec3{ u(rng), u(rng), u(rng) });
		rays.push_back(kvRayCastInput{ origin, kvSub(target, origin), 1.0f });
	}
	size_t i = 0;
	int64_t hits = 0;
	for (auto _ : state)
	{
		kvCastOutput output = kvRayCastHull(hull, &rays[i++ & 1023]);
		hits += output.hit ? 1 : 0;
		benchmark::DoNotOptimize(output);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["hitRate"] = (double)hits / (double)state.iterations();
	kvDestroyHull(hull);
}
BENCHMARK(BM_HullRayCast64Faces);

// Proxies of the given point count. Hull blocks cap at 256 half edges, which no hull of 128
// vertices fits, so the largest case is a 128-point cloud proxy.
struct DistancePair
{
	kvHull* hullA = nullptr;
	kvHull* hullB = nullptr;
	std::vector<kvVec3> cloudA, cloudB;
	kvShapeProxy proxyA, proxyB;
	std::vector<kvTransform> poses;

	explicit DistancePair(int count)
	{
		if (count <= 64)
		{
			kvBoxHull boxA = kvMakeBoxHull(0.5f, 0.7f, 0.9f);
			kvBoxHull boxB = kvMakeBoxHull(0.6f, 0.4f, 0.8f);
			std::vector<kvVec3> a = SphereCloud(count, 3);
			std::vector<kvVec3> b = SphereCloud(count, 4);
			hullA = count == 8 ? kvCloneHull(&boxA.base) : kvCreateHull(a.data(), count, count);
			hullB = count == 8 ? kvCloneHull(&boxB.base) : kvCreateHull(b.data(), count, count);
			proxyA = { kvGetHullPoints(hullA), hullA->vertexCount, 0.0f };
			proxyB = { kvGetHullPoints(hullB), hullB->vertexCount, 0.0f };
		}
		else
		{
			cloudA = SphereCloud(count, 3);
			cloudB = SphereCloud(count, 4);
			proxyA = { cloudA.data(), count, 0.0f };
			proxyB = { cloudB.data(), count, 0.0f };
		}
		// B circles A slowly, a little apart, turning as it goes: what a contact sees step to step.
		for (int i = 0; i < 1024; ++i)
		{
			float angle = 0.01f * (float)i;
			kvCosSin cs = kvComputeCosSin(angle);
			kvVec3 p = { 3.0f * cs.cosine, 0.3f * cs.sine, 3.0f * cs.sine };
			poses.push_back(kvTransform{ p, kvMakeQuatFromAxisAngle(kvNormalize(kvVec3{ 1, 2, 3 }), 0.7f * angle) });
		}
	}
	~DistancePair()
	{
		kvDestroyHull(hullA);
		kvDestroyHull(hullB);
	}
};

static void BM_HullDistance(benchmark::State& state)
{
	DistancePair pair((int)state.range(0));
	bool warm = state.range(1) != 0;
	kvDistanceInput input = {};
	input.proxyA = pair.proxyA;
	input.proxyB = pair.proxyB;
	input.useRadii = false;
	kvSimplexCache cache = {};
	size_t i = 0;
	int64_t iterations = 0;
	for (auto _ : state)
	{
		if (warm == false)
		{
			cache = kvSimplexCache{};
		}
		input.transform = pair.poses[i++ & 1023];
		kvDistanceOutput output = kvShapeDistance(&input, &cache, nullptr, 0);
		iterations += output.iterations;
		benchmark::DoNotOptimize(output);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["gjkIterations"] = (double)iterations / (double)state.iterations();
}
BENCHMARK(BM_HullDistance)->ArgNames({ "points", "warm" })->ArgsProduct({ { 8, 32, 128 }, { 0, 1 } });
