// Manifolds per second for the main pair kinds.
// Internal headers: the manifold routines measured are the engine's own, with no public API.
#include "collision/convex_manifold.h"
#include "collision/triangle_manifold.h"

#include "kelvo/hull.h"

#include <benchmark/benchmark.h>

#include <string.h>

static kvQuat AxisAngle(kvVec3 axis, float radians)
{
	float h = 0.5f * radians;
	return kvQuat{ axis.x * sinf(h), axis.y * sinf(h), axis.z * sinf(h), cosf(h) };
}

struct LocalBuffer
{
	kvLocalManifold m;
	kvLocalManifoldPoint points[32];
};

static void Reset(LocalBuffer* b)
{
	memset(b, 0, sizeof(*b));
	b->m.points = b->points;
}

// A box resting on a larger box, slightly turned, so the pair keeps a four-point face contact.
static void BM_BoxBox(benchmark::State& state)
{
	bool cached = state.range(0) != 0;
	kvBoxHull ground = kvMakeBoxHull(2.0f, 0.5f, 2.0f);
	kvBoxHull box = kvMakeCubeHull(0.5f);
	kvTransform xf = { { 0.1f, 0.995f, -0.2f }, AxisAngle(kvVec3_axisY, 0.3f) };
	kvSATCache cache = {};
	LocalBuffer b;
	// One call first so that the cached run starts warm.
	Reset(&b);
	kvCollideHulls(&b.m, 32, &ground.base, &box.base, &cache, xf);
	for (auto _ : state)
	{
		if (cached == false)
		{
			memset(&cache, 0, sizeof(cache));
		}
		Reset(&b);
		kvCollideHulls(&b.m, 32, &ground.base, &box.base, &cache, xf);
		benchmark::DoNotOptimize(b.m.pointCount);
	}
	if (cached && state.iterations() > 0 && cache.hit != 1)
	{
		state.SkipWithError("cached axis was not reused");
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoxBox)->Arg(1)->Arg(0)->ArgNames({ "cached" });

// Two cylinders in a tilted overlap, full query every time. A cylinder of n segments has 2n
// vertices; 42 segments (84 vertices) is the most that fits the 256-half-edge block limit.
static void BM_HullHull(benchmark::State& state)
{
	int32_t segments = (int32_t)state.range(0);
	kvHull* a = kvCreateCylinder(1.0f, 0.5f, -0.5f, segments);
	kvHull* b = kvCreateCylinder(1.0f, 0.5f, -0.5f, segments);
	if (a == nullptr || b == nullptr)
	{
		state.SkipWithError("hull not built");
		return;
	}
	kvTransform xf = { { 0.3f, 0.95f, 0.1f }, AxisAngle(kvNormalize(kvVec3{ 1.0f, 0.2f, 0.3f }), 0.2f) };
	kvSATCache cache = {};
	LocalBuffer buffer;
	for (auto _ : state)
	{
		memset(&cache, 0, sizeof(cache));
		Reset(&buffer);
		kvCollideHulls(&buffer.m, 32, a, b, &cache, xf);
		benchmark::DoNotOptimize(buffer.m.pointCount);
	}
	state.counters["vertices"] = (double)a->vertexCount;
	state.SetItemsProcessed(state.iterations());
	kvDestroyHull(a);
	kvDestroyHull(b);
}
BENCHMARK(BM_HullHull)->Arg(32)->Arg(42)->ArgNames({ "segments" });

static void BM_CapsuleHull(benchmark::State& state)
{
	kvBoxHull box = kvMakeBoxHull(1.0f, 0.5f, 1.0f);
	kvCapsule capsule = { { -0.5f, 0.0f, 0.0f }, { 0.5f, 0.0f, 0.0f }, 0.25f };
	kvTransform xf = { { 0.1f, 0.745f, 0.2f }, AxisAngle(kvVec3_axisY, 0.4f) };
	kvSimplexCache cache = {};
	LocalBuffer b;
	for (auto _ : state)
	{
		Reset(&b);
		kvCollideHullAndCapsule(&b.m, 32, &box.base, &capsule, &cache, xf);
		benchmark::DoNotOptimize(b.m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CapsuleHull);

static void BM_SphereTriangle(benchmark::State& state)
{
	const kvVec3 triangle[3] = { { -1.0f, 0.0f, -1.0f }, { -1.0f, 0.0f, 2.0f }, { 2.0f, 0.0f, -1.0f } };
	kvSphere sphere = { { 0.2f, 0.49f, 0.1f }, 0.5f };
	kvTriangleManifold m;
	kvLocalManifoldPoint points[4];
	for (auto _ : state)
	{
		memset(&m, 0, sizeof(m));
		m.points = points;
		kvCollideTriangleAndSphere(&m, 4, triangle, &sphere);
		benchmark::DoNotOptimize(m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SphereTriangle);

// A box resting on a large triangle; cached reuses the per-triangle axis.
static void BM_HullTriangle(benchmark::State& state)
{
	bool cached = state.range(0) != 0;
	kvBoxHull box = kvMakeTransformedBoxHull(0.5f, 0.5f, 0.5f, { kvVec3_zero, AxisAngle(kvVec3_axisY, 0.3f) });
	kvVec3 c0 = { -5.0f, -0.499f, -5.0f }, c1 = { -5.0f, -0.499f, 10.0f }, c2 = { 10.0f, -0.499f, -5.0f };
	kvSATCache cache = {};
	kvTriangleManifold m;
	kvLocalManifoldPoint points[32];
	for (auto _ : state)
	{
		if (cached == false)
		{
			memset(&cache, 0, sizeof(cache));
		}
		memset(&m, 0, sizeof(m));
		m.points = points;
		kvCollideTriangleAndHull(&m, 32, &box.base, &cache, true, c0, c1, c2);
		benchmark::DoNotOptimize(m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HullTriangle)->Arg(1)->Arg(0)->ArgNames({ "cached" });
