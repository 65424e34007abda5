// The step's pair finding and collide stage: 10,000 moving boxes and a resting pile of 4,000 boxes,
// at 1, 2, 4 and 8 workers, with the share of recycled contacts.
// Internal header: bodies are moved by hand, boxes and proxies as the finalize stage moves them.
#include "world/physics_world.h"

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{

// Moves a body as the solver's finalize stage would: new pose, new boxes, proxy moved.
void Place(kvWorld* world, kvBodyId bodyId, kvVec3 position)
{
	// The id's index1 counts from one, so id 1 names slot 0 of the bodies array and one is taken
	// off before indexing.
	kvBody* body = world->bodies.data + (bodyId.index1 - 1);
	kvBodySim* sim = kvGetBodySim(world, body);
	sim->transform.p = position;
	// The centre is derived from the transform, so the new position must be written first. The
	// rotation is left as it was.
	sim->center = kvTransformPoint(sim->transform, sim->localCenter);
	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		kvShape* shape = world->shapes.data + shapeId;
		// Kept aside because the update below rewrites fatAABB together with the tight box, and
		// the test needs the box the broad phase still holds.
		kvAABB oldFat = shape->fatAABB;
		kvUpdateShapeAABBs(shape, body->type, sim->transform);
		// While the tight box stays inside the old fat box, the old one is put back so that shape
		// and broad phase agree, and the proxy is not touched. Only a shape that left its fat box
		// pays for a proxy move.
		if (kvAABB_Contains(oldFat, shape->aabb))
		{
			shape->fatAABB = oldFat;
		}
		else
		{
			kvBroadPhase_MoveProxy(&world->broadPhase, shape->proxyKey, shape->fatAABB);
		}
		shapeId = shape->nextShapeId;
	}
}

// The two vectors run in parallel: positions[i] belongs to bodies[i], and AddBox appends to both.
// The moving scene advances the positions, while the pile keeps them as fixed rest points.
struct Scene
{
	kvWorldId worldId;
	std::vector<kvBodyId> bodies;
	std::vector<kvVec3> positions;
};

Scene MakeScene(int32_t workers)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workers;
	def.capacities.dynamicShapeCapacity = 10000;
	def.capacities.contactCapacity = 40000;
	Scene scene;
	scene.worldId = kvCreateWorld(&def);
	return scene;
}

void AddBox(Scene* scene, kvBodyType type, kvVec3 p, kvVec3 h)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = p;
	kvBodyId body = kvCreateBody(scene->worldId, &def);
	kvBoxHull box = kvMakeBoxHull(h.x, h.y, h.z);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvCreateHullShape(body, &shapeDef, &box.base);
	scene->bodies.push_back(body);
	scene->positions.push_back(p);
}

// The sums are averaged per step, but the recycled share is a ratio of sums, so steps with more
// contacts weigh more: 10 of 100 and then 270 of 300 give 0.7, not 0.5. Must run before the world
// is destroyed, as the contact count is read from it.
void Report(benchmark::State& state, kvWorldId worldId, double pairs, double collide, double recycled, double total)
{
	double steps = (double)state.iterations();
	state.counters["pairs_ms"] = pairs / steps;
	state.counters["collide_ms"] = collide / steps;
	state.counters["recycled"] = total > 0.0 ? recycled / total : 0.0;
	state.counters["contacts"] = (double)kvWorld_GetCounters(worldId).contactCount;
}

// A field of boxes drifting through each other: many pairs begin and end every step.
void BM_MovingBoxes(benchmark::State& state)
{
	int32_t workers = (int32_t)state.range(0);
	Scene scene = MakeScene(workers);
	std::mt19937 rng(42);
	std::uniform_real_distribution<float> pos(0.0f, 60.0f);
	for (int32_t i = 0; i < 10000; ++i)
	{
		// Heights are squeezed to 0 to 6, so 10,000 unit boxes share about 60 x 6 x 60 = 21,600
		// cubic units and many overlap from the start.
		AddBox(&scene, kvBodyType_dynamic, kvVec3{ pos(rng), 0.1f * pos(rng), pos(rng) }, kvVec3{ 0.5f, 0.5f, 0.5f });
	}
	kvWorld* world = kvGetWorldFromId(scene.worldId);
	// An untimed first step keeps the initial pairing of the whole scene out of the measurement.
	// The time step is zero, so the boxes travel by Place alone.
	kvWorld_Step(scene.worldId, 0.0f, 4);

	std::vector<kvVec3> velocity(scene.bodies.size());
	// A distance per step on each axis, not per second, as it is added straight to the position.
	std::uniform_real_distribution<float> speed(-0.05f, 0.05f);
	for (kvVec3& v : velocity)
	{
		v = { speed(rng), speed(rng), speed(rng) };
	}
	double pairs = 0.0, collide = 0.0, recycled = 0.0, total = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		for (size_t i = 0; i < scene.bodies.size(); ++i)
		{
			scene.positions[i] = kvAdd(scene.positions[i], velocity[i]);
			Place(world, scene.bodies[i], scene.positions[i]);
		}
		state.ResumeTiming();
		kvWorld_Step(scene.worldId, 0.0f, 4);
		// The benchmark's own clock covers the whole step, so the two stages are taken from the
		// profile of the step just made.
		kvProfile profile = kvWorld_GetProfile(scene.worldId);
		kvCounters counters = kvWorld_GetCounters(scene.worldId);
		pairs += profile.pairs;
		collide += profile.collide;
		recycled += counters.recycledContactCount;
		total += counters.awakeContactCount;
	}
	Report(state, scene.worldId, pairs, collide, recycled, total);
	kvDestroyWorld(scene.worldId);
}

// A pile of 4,000 boxes at rest, 20 x 20 columns of 10, jittering by far less than the recycle
// distance: recycling keeps most manifolds.
void BM_RestingPile(benchmark::State& state)
{
	int32_t workers = (int32_t)state.range(0);
	Scene scene = MakeScene(workers);
	// Added first, so the ground is body 0. Its top face lies at -0.5 + 0.5 = 0.
	AddBox(&scene, kvBodyType_static, kvVec3{ 10.0f, -0.5f, 10.0f }, kvVec3{ 30.0f, 0.5f, 30.0f });
	for (int32_t i = 0; i < 20; ++i)
	{
		for (int32_t j = 0; j < 20; ++j)
		{
			for (int32_t k = 0; k < 10; ++k)
			{
				// Boxes one unit high stand 0.999 apart, so each sinks 0.001 into the one below,
				// and the lowest reaches -0.001 into the ground. Neighbouring columns are exactly
				// one width apart.
				AddBox(&scene, kvBodyType_dynamic, kvVec3{ 1.0f * (float)i, 0.499f + 0.999f * (float)k, 1.0f * (float)j },
					   kvVec3{ 0.5f, 0.5f, 0.5f });
			}
		}
	}
	kvWorld* world = kvGetWorldFromId(scene.worldId);
	kvWorld_Step(scene.worldId, 0.0f, 4);

	std::mt19937 rng(7);
	std::uniform_real_distribution<float> jitter(-0.0005f, 0.0005f);
	double pairs = 0.0, collide = 0.0, recycled = 0.0, total = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		// Starts at 1 to leave the static ground where it is.
		for (size_t i = 1; i < scene.bodies.size(); ++i)
		{
			// The jitter is added to the rest position and never stored, so it cannot build up: a
			// box stays within 0.0005 of rest on x and z, and its height is unchanged.
			kvVec3 p = scene.positions[i];
			Place(world, scene.bodies[i], kvVec3{ p.x + jitter(rng), p.y, p.z + jitter(rng) });
		}
		state.ResumeTiming();
		kvWorld_Step(scene.worldId, 0.0f, 4);
		kvProfile profile = kvWorld_GetProfile(scene.worldId);
		kvCounters counters = kvWorld_GetCounters(scene.worldId);
		pairs += profile.pairs;
		collide += profile.collide;
		recycled += counters.recycledContactCount;
		total += counters.awakeContactCount;
	}
	Report(state, scene.worldId, pairs, collide, recycled, total);
	kvDestroyWorld(scene.worldId);
}

} // namespace

// The argument is the worker count. Wall time is used because the work is spread over threads,
// which the main thread's CPU time would not show.
BENCHMARK(BM_MovingBoxes)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestingPile)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
