// Manifolds per second for the main pair kinds.
// Internal headers: the manifold routines measured are the engine's own, with no public API.
#include "collision/convex_manifold.h"
#include "collision/cylinder_manifold.h"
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

// Cylinders against what the 24-sided hull prism that stood in for them costs in the same place:
// lying on a box, standing on it, stacked cap on cap, and lying on a triangle. The cached runs keep
// the pair's warm start as a contact does from step to step.
static const float kCylinderRadius = 0.5f;
static const float kCylinderHalfLength = 0.5f;

static kvHull* MakePrism()
{
	return kvCreateCylinder(2.0f * kCylinderHalfLength, kCylinderRadius, -kCylinderHalfLength, 24);
}

// The pose of a cylinder (or prism) whose axis is y in its own frame, resting on a top face at y = 0.
static kvTransform RestingPose(bool lying)
{
	if (lying)
	{
		return kvTransform{ { 0.1f, kCylinderRadius - 0.001f, -0.2f }, AxisAngle(kvVec3_axisX, 1.5707964f) };
	}
	return kvTransform{ { 0.1f, kCylinderHalfLength - 0.001f, -0.2f }, AxisAngle(kvVec3_axisY, 0.3f) };
}

static void BM_CylinderOnBox(benchmark::State& state)
{
	bool lying = state.range(0) != 0;
	bool cached = state.range(1) != 0;
	kvBoxHull ground = kvMakeBoxHull(2.0f, 0.5f, 2.0f);
	kvCylinder cylinder = { { 0.0f, -kCylinderHalfLength, 0.0f }, { 0.0f, kCylinderHalfLength, 0.0f }, kCylinderRadius };
	kvTransform xf = RestingPose(lying);
	xf.p.y += 0.5f;
	kvCylinderCache cache = {};
	LocalBuffer b;
	Reset(&b);
	kvCollideHullAndCylinder(&b.m, 32, &ground.base, &cylinder, &cache, xf);
	for (auto _ : state)
	{
		if (cached == false)
		{
			memset(&cache, 0, sizeof(cache));
		}
		Reset(&b);
		kvCollideHullAndCylinder(&b.m, 32, &ground.base, &cylinder, &cache, xf);
		benchmark::DoNotOptimize(b.m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CylinderOnBox)->Args({ 1, 1 })->Args({ 1, 0 })->Args({ 0, 1 })->Args({ 0, 0 })->ArgNames({ "lying", "cached" });

static void BM_PrismOnBox(benchmark::State& state)
{
	bool lying = state.range(0) != 0;
	bool cached = state.range(1) != 0;
	kvBoxHull ground = kvMakeBoxHull(2.0f, 0.5f, 2.0f);
	kvHull* prism = MakePrism();
	kvTransform xf = RestingPose(lying);
	xf.p.y += 0.5f;
	kvSATCache cache = {};
	LocalBuffer b;
	Reset(&b);
	kvCollideHulls(&b.m, 32, &ground.base, prism, &cache, xf);
	for (auto _ : state)
	{
		if (cached == false)
		{
			memset(&cache, 0, sizeof(cache));
		}
		Reset(&b);
		kvCollideHulls(&b.m, 32, &ground.base, prism, &cache, xf);
		benchmark::DoNotOptimize(b.m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
	kvDestroyHull(prism);
}
BENCHMARK(BM_PrismOnBox)->Args({ 1, 1 })->Args({ 1, 0 })->Args({ 0, 1 })->Args({ 0, 0 })->ArgNames({ "lying", "cached" });

// One cylinder standing on another, a little off centre and turned.
static void BM_CylinderOnCylinder(benchmark::State& state)
{
	kvCylinder cylinder = { { 0.0f, -kCylinderHalfLength, 0.0f }, { 0.0f, kCylinderHalfLength, 0.0f }, kCylinderRadius };
	kvTransform xf = { { 0.1f, 2.0f * kCylinderHalfLength - 0.001f, -0.05f }, AxisAngle(kvVec3_axisY, 0.3f) };
	kvCylinderCache cache = {};
	LocalBuffer b;
	for (auto _ : state)
	{
		Reset(&b);
		kvCollideCylinders(&b.m, 32, &cylinder, &cylinder, &cache, xf);
		benchmark::DoNotOptimize(b.m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CylinderOnCylinder);

static void BM_PrismOnPrism(benchmark::State& state)
{
	kvHull* prism = MakePrism();
	kvTransform xf = { { 0.1f, 2.0f * kCylinderHalfLength - 0.001f, -0.05f }, AxisAngle(kvVec3_axisY, 0.3f) };
	kvSATCache cache = {};
	LocalBuffer b;
	for (auto _ : state)
	{
		Reset(&b);
		kvCollideHulls(&b.m, 32, prism, prism, &cache, xf);
		benchmark::DoNotOptimize(b.m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
	kvDestroyHull(prism);
}
BENCHMARK(BM_PrismOnPrism);

// Lying on a large triangle, in the cylinder's frame as the mesh contact gives it.
static void BM_CylinderTriangle(benchmark::State& state)
{
	kvCylinder cylinder = { { 0.0f, 0.0f, -kCylinderHalfLength }, { 0.0f, 0.0f, kCylinderHalfLength }, kCylinderRadius };
	float y = -kCylinderRadius + 0.001f;
	kvVec3 c0 = { -5.0f, y, -5.0f }, c1 = { -5.0f, y, 10.0f }, c2 = { 10.0f, y, -5.0f };
	kvCylinderCache cache = {};
	kvTriangleManifold m;
	kvLocalManifoldPoint points[32];
	for (auto _ : state)
	{
		memset(&m, 0, sizeof(m));
		m.points = points;
		kvCollideTriangleAndCylinder(&m, 32, &cylinder, &cache, true, c0, c1, c2);
		benchmark::DoNotOptimize(m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CylinderTriangle);

static void BM_PrismTriangle(benchmark::State& state)
{
	kvHull* lying = kvCreateCylinder(2.0f * kCylinderHalfLength, kCylinderRadius, -kCylinderHalfLength, 24);
	kvHull* prism = kvCloneAndTransformHull(lying, kvTransform{ kvVec3_zero, AxisAngle(kvVec3_axisX, 1.5707964f) },
											kvVec3_one);
	float y = -kCylinderRadius + 0.001f;
	kvVec3 c0 = { -5.0f, y, -5.0f }, c1 = { -5.0f, y, 10.0f }, c2 = { 10.0f, y, -5.0f };
	kvSATCache cache = {};
	kvTriangleManifold m;
	kvLocalManifoldPoint points[32];
	for (auto _ : state)
	{
		memset(&m, 0, sizeof(m));
		m.points = points;
		kvCollideTriangleAndHull(&m, 32, prism, &cache, true, c0, c1, c2);
		benchmark::DoNotOptimize(m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
	kvDestroyHull(prism);
	kvDestroyHull(lying);
}
BENCHMARK(BM_PrismTriangle);

// A box and a cylinder resting on a plane, against the box on a box floor above.
static void BM_BoxOnPlane(benchmark::State& state)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	kvTransform xf = { { 0.1f, 0.499f, -0.2f }, AxisAngle(kvVec3_axisY, 0.3f) };
	kvPlane plane = { kvInvRotateVector(xf.q, kvVec3_axisY), -xf.p.y };
	LocalBuffer b;
	for (auto _ : state)
	{
		Reset(&b);
		kvCollideHullAndPlane(&b.m, 32, &box.base, plane);
		benchmark::DoNotOptimize(b.m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoxOnPlane);

static void BM_CylinderOnPlane(benchmark::State& state)
{
	bool lying = state.range(0) != 0;
	kvCylinder cylinder = { { 0.0f, -kCylinderHalfLength, 0.0f }, { 0.0f, kCylinderHalfLength, 0.0f }, kCylinderRadius };
	kvTransform xf = RestingPose(lying);
	kvPlane plane = { kvInvRotateVector(xf.q, kvVec3_axisY), -xf.p.y };
	LocalBuffer b;
	for (auto _ : state)
	{
		Reset(&b);
		kvCollideCylinderAndPlane(&b.m, 32, &cylinder, plane);
		benchmark::DoNotOptimize(b.m.pointCount);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CylinderOnPlane)->Arg(1)->Arg(0)->ArgNames({ "lying" });
