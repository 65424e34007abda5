// Cost of the world's topology work: body creation and destruction, putting an island of a pile
// to sleep and waking it, and splitting a chain island.
// Internal header: sleeping, waking and splitting an island are world internals with no public API.
#include "world/physics_world.h"

#include <benchmark/benchmark.h>

#include <vector>

// Builds each world once outside the timed loop. Balls come from the public creation calls, but
// the chain benchmarks create and link contacts by hand through the world's internal arrays, with
// no simulation step. Each loop pass undoes its own change (destroy after create, wake after
// sleep, join after split), so the next pass starts from an equivalent state.
static kvBodyId MakeBall(kvWorldId worldId, float x, bool awake = true)
{
	kvBodyDef bodyDef = kvDefaultBodyDef();
	bodyDef.type = kvBodyType_dynamic;
	bodyDef.position = kvVec3{ x, 0.0f, 0.0f };
	bodyDef.isAwake = awake;
	kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f };
	kvCreateSphereShape(bodyId, &shapeDef, &sphere);
	return bodyId;
}

// What the step does to a contact that begins touching.
static void Touch(kvWorld* world, kvContact* contact)
{
	contact->flags |= KV_CONTACT_TOUCHING;
	kvLinkContact(world, contact);
	// Saved before the contact enters the graph, where localIndex becomes a slot in a graph color;
	// here it is still the slot in the awake set's contactIds.
	int32_t localIndex = contact->localIndex;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	kvAddContactToGraph(world, contact);
	// The last id fills the hole, so that contact's stored index must follow it. With ids 4, 7, 9
	// and index 0, contact 9 moves to slot 0; removing the last entry moves nothing and gives -1.
	if (kvArrayRemoveSwap(&awakeSet->contactIds, localIndex) != -1)
	{
		world->contacts.data[awakeSet->contactIds.data[localIndex]].localIndex = localIndex;
	}
}

// A chain of touching balls, all in one island.
static std::vector<kvBodyId> MakeChain(kvWorldId worldId, int32_t count)
{
	kvWorld* world = kvGetWorldFromId(worldId);
	std::vector<kvBodyId> bodies;
	for (int32_t i = 0; i < count; ++i)
	{
		bodies.push_back(MakeBall(worldId, (float)i));
		if (i > 0)
		{
			kvShape* a = world->shapes.data + world->bodies.data[bodies[i - 1].index1 - 1].headShapeId;
			kvShape* b = world->shapes.data + world->bodies.data[bodies[i].index1 - 1].headShapeId;
			// The id must be worked out before kvCreateContact takes it: the top of the pool's
			// free list, or nextIndex when that list is empty.
			int32_t contactId = world->contactIdPool.freeCount > 0
									? world->contactIdPool.freeIds[world->contactIdPool.freeCount - 1]
									: world->contactIdPool.nextIndex;
			kvCreateContact(world, a, b, 0);
			Touch(world, world->contacts.data + contactId);
		}
	}
	return bodies;
}

static void BM_CreateAndDestroyBodies(benchmark::State& state)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	std::vector<kvBodyId> bodies((size_t)state.range(0));
	for (auto _ : state)
	{
		for (size_t i = 0; i < bodies.size(); ++i)
		{
			bodies[i] = MakeBall(worldId, (float)i, i % 2 == 0);
		}
		for (kvBodyId bodyId : bodies)
		{
			kvDestroyBody(bodyId);
		}
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
	kvDestroyWorld(worldId);
}
BENCHMARK(BM_CreateAndDestroyBodies)->Arg(100)->Arg(1000);

static void BM_SleepAndWakeIsland(benchmark::State& state)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvWorld* world = kvGetWorldFromId(worldId);
	std::vector<kvBodyId> bodies = MakeChain(worldId, (int32_t)state.range(0));
	const kvBody* first = world->bodies.data + (bodies[0].index1 - 1);
	for (auto _ : state)
	{
		kvTrySleepIsland(world, first->islandId);
		// setIndex is read only now because going to sleep moves the body to another set.
		kvWakeSolverSet(world, first->setIndex);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
	kvDestroyWorld(worldId);
}
BENCHMARK(BM_SleepAndWakeIsland)->Arg(100)->Arg(1000);

static void BM_SplitChainInHalf(benchmark::State& state)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvWorld* world = kvGetWorldFromId(worldId);
	int32_t count = (int32_t)state.range(0);
	std::vector<kvBodyId> bodies = MakeChain(worldId, count);
	for (auto _ : state)
	{
		// Unlink the middle link, split, then join the halves again.
		const kvBody* middle = world->bodies.data + (bodies[count / 2].index1 - 1);
		// A key holds the contact id and, in its low bit, the edge: key 7 is contact 3, edge 1.
		// The walk skips the link to the higher body id, relying on ids that rise along the chain;
		// with 100 balls it stops at the link between balls 49 and 50.
		int32_t key = middle->headContactKey;
		kvContact* contact = world->contacts.data + (key >> 1);
		while (contact->edges[0].bodyId > middle->id || contact->edges[1].bodyId > middle->id)
		{
			key = contact->edges[key & 1].nextKey;
			contact = world->contacts.data + (key >> 1);
		}
		int32_t colorIndex = contact->colorIndex;
		int32_t localIndex = contact->localIndex;
		kvUnlinkContact(world, contact);
		kvRemoveContactFromGraph(world, contact->edges[0].bodyId, contact->edges[1].bodyId, colorIndex, localIndex,
								 false);
		contact->colorIndex = -1;
		// The count before the push is the slot the push fills, and Touch later needs it to take
		// the contact out again.
		contact->localIndex = world->solverSets.data[kv_awakeSet].contactIds.count;
		kvArrayPush(&world->solverSets.data[kv_awakeSet].contactIds, contact->contactId, KV_SET_CONTACT_CAPACITY);
		kvSplitIsland(world, middle->islandId);
		Touch(world, contact);
	}
	state.SetItemsProcessed(state.iterations() * count);
	kvDestroyWorld(worldId);
}
BENCHMARK(BM_SplitChainInHalf)->Arg(100)->Arg(1000);
