// Whole steps at 60 Hz with four substeps, sleeping off: the base-20 box pyramid, sixteen
// pyramids of base 10 and 4,000 spheres dropped as a pile, at 1, 2, 4 and 8 workers. Each scene
// is built and warmed up once per worker count; an iteration is one step.
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

// Sleep is off on each body here and on the world in MakeScene, so settled bodies keep costing
// solver time.
kvBodyId MakeBody(kvWorldId worldId, kvBodyType type, kvVec3 position)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	def.enableSleep = false;
	return kvCreateBody(worldId, &def);
}

// Layers hold base², (base-1)², ... 1 boxes: 2,870 for base 20 and 385 for base 10.
void AddPyramid(kvWorldId worldId, int32_t base, kvVec3 origin)
{
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvShapeDef def = kvDefaultShapeDef();
	for (int32_t layer = 0; layer < base; ++layer)
	{
		int32_t n = base - layer;
		// Centres the layer on the origin: n = 20 starts at -9.5 and n = 19 at -9, so each box
		// straddles four below.
		float offset = -0.5f * (float)(n - 1);
		for (int32_t i = 0; i < n; ++i)
		{
			for (int32_t k = 0; k < n; ++k)
			{
				kvVec3 p = { origin.x + offset + (float)i, 0.5f + (float)layer, origin.z + offset + (float)k };
				kvCreateHullShape(MakeBody(worldId, kvBodyType_dynamic, p), &def, &cube.base);
			}
		}
	}
}

kvWorldId MakeScene(int32_t scene, int32_t workers)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	worldDef.workerCount = workers;
	worldDef.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
	worldDef.enableSleep = false;
	kvWorldId worldId = kvCreateWorld(&worldDef);
	// Centre -0.5 with half height 0.5 puts the slab's top at y = 0, where the lowest boxes start
	// in contact.
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(100.0f, 0.5f, 100.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(ground, &def, &slab.base);
	if (scene == 0)
	{
		AddPyramid(worldId, 20, kvVec3_zero);
	}
	else if (scene == 1)
	{
		for (int32_t i = 0; i < 16; ++i)
		{
			// Centres fall at -36, -12, 12 and 36 on both axes, leaving 14 m between the 10 m wide
			// bases.
			AddPyramid(worldId, 10, kvVec3{ -36.0f + 24.0f * (float)(i % 4), 0.0f, -36.0f + 24.0f * (float)(i / 4) });
		}
	}
	else
	{
		kvSphere sphere = { kvVec3_zero, 0.5f };
		for (int32_t i = 0; i < 4000; ++i)
		{
			// Ten layers of 20 x 20; the 1.05 spacing leaves 0.05 between spheres of diameter 1,
			// so none overlap at the start.
			kvVec3 p = { -10.0f + 1.05f * (float)(i % 20), 1.0f + 1.05f * (float)(i / 400), -10.0f + 1.05f * (float)((i / 20) % 20) };
			kvCreateSphereShape(MakeBody(worldId, kvBodyType_dynamic, p), &def, &sphere);
		}
	}
	return worldId;
}

void BM_Step(benchmark::State& state)
{
	int32_t scene = (int32_t)state.range(0);
	int32_t workers = (int32_t)state.range(1);
	kvWorldId worldId = MakeScene(scene, workers);
	// One untimed simulated second, long enough for the lowest spheres to fall their 0.5 m and
	// land.
	for (int32_t i = 0; i < 60; ++i)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	for (auto _ : state)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	// Must be read before the world is destroyed; it gives the count after the last step, not an
	// average.
	kvCounters counters = kvWorld_GetCounters(worldId);
	state.counters["contacts"] = (double)counters.contactCount;
	kvDestroyWorld(worldId);
}


} // namespace

// Wall-clock time is used because the main thread's CPU time would miss work done on other
// threads.
BENCHMARK(BM_Step)
	->ArgNames({ "scene", "workers" })
	->ArgsProduct({ { 0, 1, 2 }, { 1, 2, 4, 8 } })
	->Unit(benchmark::kMillisecond)
	->MinTime(1.0)
	->UseRealTime();
