// Islands: linking, merging, unlinking and the union-find split against a breadth-first reference.
#include "world_checker.h"

#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <vector>

using namespace kvtest;

// Fixture that pairs dynamic bodies with sphere shapes, so tests can connect and touch them by
// index instead of simulating.
class IslandTest : public KelvoWorldTest
{
protected:
	// Creates bodies one unit apart along x, each with one sphere, and appends the shapes to
	// m_shapes. Shape i belongs to body i only if m_shapes was empty before the call.
	std::vector<kvBodyId> MakeBodies(int32_t count)
	{
		std::vector<kvBodyId> ids;
		for (int32_t i = 0; i < count; ++i)
		{
			ids.push_back(MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ (float)i, 0.0f, 0.0f }));
			m_shapes.push_back(AddSphere(ids.back()));
		}
		return ids;
	}

	std::vector<kvShapeId> m_shapes;
};

// Builds the chain A-B-C, cuts B-C and checks exactly which ids, order and set positions the split
// produces.
TEST_F(IslandTest, ChainSplitGivesTheNewIslandsInBodyOrderWithNewIds)
{
	std::vector<kvBodyId> bodies = MakeBodies(3);
	kvContact* ab = Connect(m_worldId, m_shapes[0], m_shapes[1]);
	kvContact* bc = Connect(m_worldId, m_shapes[1], m_shapes[2]);
	BeginTouch(m_world, ab);
	BeginTouch(m_world, bc);

	// Equal islands merge into the first: A's island 0 took B's (1), then C's (2).
	int32_t baseId = BodyOf(bodies[0])->islandId;
	ASSERT_EQ(baseId, 0);
	ASSERT_EQ(BodyOf(bodies[2])->islandId, 0);
	const kvIsland* base = m_world->islands.data + baseId;
	ASSERT_EQ(base->bodyIds.data[0], BodyOf(bodies[0])->id);

	// Ending a touch only counts the removal; the bodies stay in one island until kvSplitIsland
	// runs.
	EndTouch(m_world, bc);
	EXPECT_EQ(m_world->islands.data[baseId].constraintRemoveCount, 1);
	kvSplitIsland(m_world, baseId);

	// New ids come from the pool before the old one is freed: 2 for {A, B}, then 1 for {C}.
	int32_t islandAB = BodyOf(bodies[0])->islandId;
	int32_t islandC = BodyOf(bodies[2])->islandId;
	// The merges released id 1 and then 2, and the pool reuses the newest first, so the first
	// component gets 2 and the second gets 1.
	EXPECT_EQ(islandAB, 2);
	EXPECT_EQ(islandC, 1);
	EXPECT_EQ(BodyOf(bodies[1])->islandId, islandAB);
	EXPECT_EQ(m_world->islands.data[baseId].islandId, -1);
	const kvIsland* first = m_world->islands.data + islandAB;
	ASSERT_EQ(first->bodyIds.count, 2);
	EXPECT_EQ(first->bodyIds.data[0], BodyOf(bodies[0])->id);
	EXPECT_EQ(first->bodyIds.data[1], BodyOf(bodies[1])->id);
	EXPECT_EQ(first->contacts.count, 1);
	EXPECT_EQ(first->constraintRemoveCount, 0);
	EXPECT_EQ(m_world->islands.data[islandC].bodyIds.count, 1);
	EXPECT_EQ(m_world->islands.data[islandC].setIndex, kv_awakeSet);

	const kvSolverSet* awakeSet = m_world->solverSets.data + kv_awakeSet;
	ASSERT_EQ(awakeSet->islandIds.count, 2);
	// This order fits appending 2 and then 1 behind the old 0, and then filling the place of 0
	// with the last entry: {0, 2, 1} becomes {1, 2}.
	EXPECT_EQ(awakeSet->islandIds.data[0], 1);
	EXPECT_EQ(awakeSet->islandIds.data[1], 2);
	// Allocating here is a probe: it returns the id released last. The id is given back at once so
	// the pool ends as it was.
	EXPECT_EQ(kvAllocId(&m_world->islandIdPool), baseId) << "the old id was freed last";
	kvFreeId(&m_world->islandIdPool, baseId);
}

// In a triangle, losing B-C leaves B and C joined through A, so the island keeps its id and two of
// its three contacts.
TEST_F(IslandTest, SplitOfAStillConnectedIslandOnlyResetsTheCount)
{
	std::vector<kvBodyId> bodies = MakeBodies(3);
	kvContact* ab = Connect(m_worldId, m_shapes[0], m_shapes[1]);
	kvContact* bc = Connect(m_worldId, m_shapes[1], m_shapes[2]);
	kvContact* ac = Connect(m_worldId, m_shapes[0], m_shapes[2]);
	BeginTouch(m_world, ab);
	BeginTouch(m_world, bc);
	BeginTouch(m_world, ac);
	EndTouch(m_world, bc);
	int32_t islandId = BodyOf(bodies[0])->islandId;
	kvSplitIsland(m_world, islandId);
	EXPECT_EQ(BodyOf(bodies[2])->islandId, islandId);
	EXPECT_EQ(m_world->islands.data[islandId].constraintRemoveCount, 0);
	EXPECT_EQ(m_world->islands.data[islandId].contacts.count, 2);
}

// A contact with the ground belongs to the dynamic body's island and links nothing. If the ground
// did link bodies, everything resting on it would be one island.
TEST_F(IslandTest, StaticContactsJoinNoIslandsAndFollowTheirBodyInASplit)
{
	std::vector<kvBodyId> bodies = MakeBodies(2);
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvShapeId groundShape = AddSphere(ground, 5.0f);
	kvContact* g0 = Connect(m_worldId, groundShape, m_shapes[0]);
	kvContact* g1 = Connect(m_worldId, groundShape, m_shapes[1]);
	BeginTouch(m_world, g0);
	BeginTouch(m_world, g1);
	EXPECT_NE(BodyOf(bodies[0])->islandId, BodyOf(bodies[1])->islandId) << "the ground joins nothing";
	EXPECT_EQ(BodyOf(ground)->islandId, -1);
	EXPECT_EQ(g0->islandId, BodyOf(bodies[0])->islandId);

	// A link that begins and ends merges the two bodies and leaves a removal behind, so the split
	// has to part them and send each ground contact with its own body.
	kvContact* link = Connect(m_worldId, m_shapes[0], m_shapes[1]);
	BeginTouch(m_world, link);
	EndTouch(m_world, link);
	kvSplitIsland(m_world, BodyOf(bodies[0])->islandId);
	EXPECT_EQ(g0->islandId, BodyOf(bodies[0])->islandId);
	EXPECT_EQ(g1->islandId, BodyOf(bodies[1])->islandId);
	EXPECT_NE(g0->islandId, g1->islandId);
}

// Bodies 1 and 2 are put to sleep as one island, then body 0 touches body 1. Body 2 must wake as
// well, although nothing touches it directly.
TEST_F(IslandTest, TouchWithASleepingBodyWakesItsSetBeforeMerging)
{
	std::vector<kvBodyId> bodies = MakeBodies(3);
	kvContact* sleepers = Connect(m_worldId, m_shapes[1], m_shapes[2]);
	BeginTouch(m_world, sleepers);
	kvTrySleepIsland(m_world, BodyOf(bodies[1])->islandId);
	ASSERT_GE(BodyOf(bodies[2])->setIndex, kv_firstSleepingSet);

	kvContact* contact = Connect(m_worldId, m_shapes[0], m_shapes[1]);
	// The pair has one awake body, so its contact is already in the awake set before the touch
	// begins.
	ASSERT_EQ(contact->setIndex, kv_awakeSet);
	BeginTouch(m_world, contact);
	EXPECT_TRUE(kvBody_IsAwake(bodies[1]));
	EXPECT_TRUE(kvBody_IsAwake(bodies[2]));
	EXPECT_EQ(BodyOf(bodies[0])->islandId, BodyOf(bodies[2])->islandId);
	EXPECT_EQ(m_world->islands.data[BodyOf(bodies[0])->islandId].bodyIds.count, 3);
}

TEST_F(IslandTest, MergingKeepsTheLargerIslandAndTheFirstOnEqualCounts)
{
	std::vector<kvBodyId> bodies = MakeBodies(3);
	int32_t i0 = BodyOf(bodies[0])->islandId;
	int32_t i1 = BodyOf(bodies[1])->islandId;
	int32_t i2 = BodyOf(bodies[2])->islandId;
	// One body each, so the first argument wins. In the next call i1 holds two bodies against one
	// and wins as the second argument.
	EXPECT_EQ(kvMergeIslands(m_world, i1, i0), i1);
	EXPECT_EQ(kvMergeIslands(m_world, i2, i1), i1) << "the larger survives";
	// An id of -1 stands for no island: the other one is returned. Merging an island with itself
	// changes nothing.
	EXPECT_EQ(kvMergeIslands(m_world, -1, i1), i1);
	EXPECT_EQ(kvMergeIslands(m_world, i1, -1), i1);
	EXPECT_EQ(kvMergeIslands(m_world, i1, i1), i1);
	EXPECT_EQ(m_world->islands.data[i1].bodyIds.count, 3);
	// Merged without links: only a split may call it whole.
	m_world->islands.data[i1].constraintRemoveCount = 1;
}

// Twenty seeded graphs are cut at random, and each split is compared with components found
// independently, including the order of bodies inside them.
TEST_F(IslandTest, RandomGraphSplitsMatchABreadthFirstReference)
{
	for (uint32_t seed = 1; seed <= 20; ++seed)
	{
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937 rng(seed);
		int32_t bodyCount = 2 + (int32_t)(rng() % 30);
		// MakeBodies appends, so shapes of the previous seed must go first or m_shapes[i] would no
		// longer belong to body i.
		m_shapes.clear();
		std::vector<kvBodyId> bodies = MakeBodies(bodyCount);
		kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -5.0f, 0.0f });
		kvShapeId groundShape = AddSphere(ground, 50.0f);

		// A random graph made of one connected island, then random removals.
		std::vector<int32_t> contacts;
		std::set<std::pair<int32_t, int32_t>> used;
		for (int32_t i = 1; i < bodyCount; ++i)
		{
			// Linking each body to an earlier one gives a spanning tree, so all bodies are
			// connected whatever the seed.
			int32_t j = (int32_t)(rng() % i);
			used.insert({ j, i });
			// Ids are stored instead of pointers and resolved at use, so the list does not depend
			// on where the contacts lie in memory.
			contacts.push_back(Connect(m_worldId, m_shapes[j], m_shapes[i])->contactId);
		}
		int32_t extra = (int32_t)(rng() % (bodyCount + 1));
		for (int32_t k = 0; k < extra; ++k)
		{
			int32_t i = (int32_t)(rng() % bodyCount);
			int32_t j = (int32_t)(rng() % bodyCount);
			// Skips self pairs and pairs already linked. Pairs are stored smaller index first, so
			// (4, 2) and (2, 4) count as one.
			if (i == j || used.count({ std::min(i, j), std::max(i, j) }))
			{
				continue;
			}
			used.insert({ std::min(i, j), std::max(i, j) });
			contacts.push_back(Connect(m_worldId, m_shapes[i], m_shapes[j])->contactId);
		}
		std::set<int32_t> grounded;
		for (int32_t k = 0; k < bodyCount / 3; ++k)
		{
			int32_t i = (int32_t)(rng() % bodyCount);
			if (grounded.insert(i).second)
			{
				contacts.push_back(Connect(m_worldId, groundShape, m_shapes[i])->contactId);
			}
		}
		for (int32_t contactId : contacts)
		{
			BeginTouch(m_world, m_world->contacts.data + contactId);
		}
		int32_t islandId = BodyOf(bodies[0])->islandId;
		ASSERT_EQ(m_world->islands.data[islandId].bodyIds.count, bodyCount);

		std::shuffle(contacts.begin(), contacts.end(), rng);
		// At least one contact goes and possibly all of them. With two or more bodies the list is
		// never empty, so the modulo is valid.
		size_t removeCount = 1 + rng() % contacts.size();
		for (size_t k = 0; k < removeCount; ++k)
		{
			EndTouch(m_world, m_world->contacts.data + contacts[k]);
		}

		// Reference components by breadth-first search over the touching contacts between bodies.
		std::map<int32_t, std::vector<int32_t>> adjacency;
		for (int32_t contactId : contacts)
		{
			const kvContact* contact = m_world->contacts.data + contactId;
			int32_t a = contact->edges[0].bodyId;
			int32_t b = contact->edges[1].bodyId;
			// Ground contacts are left out, since they would join all grounded bodies in the
			// reference but not in the world.
			bool dynamicPair = BodyOf(ground)->id != a && BodyOf(ground)->id != b;
			if ((contact->flags & KV_CONTACT_TOUCHING) != 0 && dynamicPair)
			{
				adjacency[a].push_back(b);
				adjacency[b].push_back(a);
			}
		}
		// The body order is copied before the split, because the split may free this island and
		// its array.
		std::vector<int32_t> order;
		const kvIsland* island = m_world->islands.data + islandId;
		for (int32_t n = 0; n < island->bodyIds.count; ++n)
		{
			order.push_back(island->bodyIds.data[n]);
		}
		std::map<int32_t, int32_t> component;
		std::vector<std::vector<int32_t>> components;
		// Starting searches in island order numbers the components by their earliest body. The
		// search itself visits bodies in another order, so the lists are filled in a separate
		// pass.
		for (int32_t start : order)
		{
			if (component.count(start))
			{
				continue;
			}
			int32_t index = (int32_t)components.size();
			components.emplace_back();
			std::queue<int32_t> queue;
			queue.push(start);
			component[start] = index;
			while (!queue.empty())
			{
				int32_t x = queue.front();
				queue.pop();
				for (int32_t y : adjacency[x])
				{
					if (!component.count(y))
					{
						component[y] = index;
						queue.push(y);
					}
				}
			}
		}
		// Bodies keep their old order within each new island.
		for (int32_t bodyId : order)
		{
			components[component[bodyId]].push_back(bodyId);
		}

		kvSplitIsland(m_world, islandId);
		ASSERT_EQ(CheckWorld(m_worldId), 0);

		std::set<int32_t> islandIds;
		for (size_t c = 0; c < components.size(); ++c)
		{
			int32_t id = BodyOf(kvMakeBodyId(m_world, components[c][0]))->islandId;
			// Gathering ids in a set shows that no two components share an island: its size must
			// equal the number of components.
			islandIds.insert(id);
			const kvIsland* result = m_world->islands.data + id;
			ASSERT_EQ(result->bodyIds.count, (int32_t)components[c].size()) << "component " << c;
			for (size_t n = 0; n < components[c].size(); ++n)
			{
				EXPECT_EQ(result->bodyIds.data[n], components[c][n]) << "component " << c;
			}
			EXPECT_EQ(result->constraintRemoveCount, 0);
		}
		EXPECT_EQ(islandIds.size(), components.size());
		if (components.size() == 1)
		{
			EXPECT_EQ(*islandIds.begin(), islandId) << "a whole island keeps its id";
		}

		// All seeds share one world, so this round's bodies are removed before the next one builds
		// its graph.
		for (kvBodyId id : bodies)
		{
			kvDestroyBody(id);
		}
		kvDestroyBody(ground);
		ASSERT_EQ(CheckWorld(m_worldId), 0);
	}
}
