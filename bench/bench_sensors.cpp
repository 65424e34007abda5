// Cost of a world step with sensor boxes sweeping over level geometry, as Godot areas over a level:
// a 256 x 256 cell wave mesh (131,072 triangles) or a height field of the same size and shape.
// Internal header: how many sensors touch the terrain is read from the sensor records.
#include "world/physics_world.h"

#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

constexpr int32_t kCells = 256;
constexpr float kAmplitude = 1.0f;
constexpr float kFrequency = 0.05f;

// Arguments: terrain (0 mesh, 1 height field); sensor count; whether the terrain's shape asks for
// sensor events (0 gives the same step with the terrain refused before the exact test, the cost
// of the sensors alone); placement (0: boxes of half size 1 cutting the surface at y = 0, touching
// all the time; 1: boxes of half size 1 skimming the crests from y = 0.5, inside the terrain's box
// but touching only now and then, so the test walks every triangle in range; 2: boxes of half
// size 8, some 500 triangles in range each, skimming from y = 0.9).
void BM_SensorsOverTerrain(benchmark::State& state)
{
	const bool field = state.range(0) == 1;
	const int32_t sensorCount = (int32_t)state.range(1);
	const bool terrainEvents = state.range(2) == 1;
	const int64_t placement = state.range(3);
	const float halfSize = placement == 2 ? 8.0f : 1.0f;
	const float height = placement == 0 ? 0.0f : (placement == 1 ? 0.5f : 0.9f) + halfSize;

	kvWorldDef worldDef = kvDefaultWorldDef();
	worldDef.workerCount = 1;
	kvWorldId worldId = kvCreateWorld(&worldDef);

	kvMesh* mesh = nullptr;
	kvHeightField* heightField = nullptr;
	kvBodyDef groundDef = kvDefaultBodyDef();
	kvShapeDef terrainDef = kvDefaultShapeDef();
	terrainDef.enableSensorEvents = terrainEvents;
	if (field)
	{
		// The height field starts at its body's origin; the wave mesh is centred on it.
		groundDef.position = kvVec3{ -0.5f * (float)kCells, 0.0f, -0.5f * (float)kCells };
		heightField = kvCreateWave(kCells + 1, kCells + 1, false, kvVec3{ 1.0f, kAmplitude, 1.0f }, kFrequency,
								   kFrequency);
		kvCreateHeightFieldShape(kvCreateBody(worldId, &groundDef), &terrainDef, heightField);
	}
	else
	{
		mesh = kvCreateWaveMesh(kCells, kCells, 1.0f, kAmplitude, kFrequency, kFrequency);
		kvCreateMeshShape(kvCreateBody(worldId, &groundDef), &terrainDef, mesh, kvVec3{ 1.0f, 1.0f, 1.0f });
	}

	// Sensors on kinematic bodies start on a grid over the terrain and sweep along x.
	std::vector<kvBodyId> sensors;
	std::vector<kvVec3> starts;
	kvBodyDef sensorDef = kvDefaultBodyDef();
	sensorDef.type = kvBodyType_kinematic;
	kvShapeDef boxDef = kvDefaultShapeDef();
	boxDef.isSensor = true;
	boxDef.enableSensorEvents = true;
	kvBoxHull box = kvMakeCubeHull(halfSize);
	int32_t side = 1;
	while (side * side < sensorCount)
	{
		side += 1;
	}
	for (int32_t i = 0; i < sensorCount; ++i)
	{
		float spacing = 0.8f * (float)kCells / (float)side;
		kvVec3 start = { -0.4f * (float)kCells + spacing * (float)(i % side), height,
						 -0.4f * (float)kCells + spacing * (float)(i / side) + 0.37f };
		sensorDef.position = start;
		kvBodyId bodyId = kvCreateBody(worldId, &sensorDef);
		kvCreateHullShape(bodyId, &boxDef, &box.base);
		sensors.push_back(bodyId);
		starts.push_back(start);
	}

	kvWorld* world = kvGetWorldFromId(worldId);
	int64_t step = 0;
	int64_t touching = 0;
	int64_t begins = 0;
	for (auto _ : state)
	{
		// 0.1 m a step, back to the start every 200 steps: the boxes cross crests and troughs.
		float offset = 0.1f * (float)(step % 200);
		for (size_t i = 0; i < sensors.size(); ++i)
		{
			kvVec3 p = starts[i];
			p.x += offset;
			kvBody_SetTransform(sensors[i], p, kvQuat_identity);
		}
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		begins += kvWorld_GetSensorEvents(worldId).beginCount;
		for (int32_t s = 0; s < world->sensors.count; ++s)
		{
			touching += world->sensors.data[s].currentVisitors.count;
		}
		step += 1;
	}
	state.SetItemsProcessed(state.iterations() * sensorCount);
	state.counters["touching"] = (double)touching / (double)(state.iterations() * sensorCount);
	state.counters["begins/step"] = (double)begins / (double)state.iterations();

	kvDestroyWorld(worldId);
	kvDestroyMesh(mesh);
	kvDestroyHeightField(heightField);
}

} // namespace

BENCHMARK(BM_SensorsOverTerrain)
	->ArgNames({ "field", "sensors", "events", "placement" })
	->ArgsProduct({ { 0, 1 }, { 1, 64 }, { 0, 1 }, { 0, 1, 2 } })
	->Unit(benchmark::kMicrosecond);
