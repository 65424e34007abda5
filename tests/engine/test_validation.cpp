// The engine's consistency checks: each passes on healthy worlds and trees, and fails, naming the
// broken invariant, on a deliberately corrupted one. The corruptions are undone before teardown.
#include "world_checker.h"

#include "core/core.h"
#include "geometry/dynamic_tree.h"
#include "kelvo/hull.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{

// Counts failed assertions instead of trapping, so the debug-build hooks can be watched.
int g_assertCount = 0;
// The engine takes a plain function here, so the count has to live in a global. Users reset it to
// 0 before each measurement.
int CountAssert(const char*, const char*, int32_t)
{
	g_assertCount += 1;
	return 0;
}

#ifdef NDEBUG
const int kHookAsserts = 0;
#else
// The number of asserts one failing hook should raise: one in a debug build, none when NDEBUG is
// defined.
const int kHookAsserts = 1;
#endif

kvBodyId AddBox(kvWorldId worldId, kvVec3 position)
{
	kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, position);
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(body, &def, &cube.base);
	return body;
}

// A world with everything the checks walk: a sleeping stack, an awake stack with a joint, a sensor,
// a kinematic and a disabled body, and destroyed bodies whose ids wait in the pool.
class ValidationTest : public KelvoTest
{
protected:
	// The order matters. The first stack is stepped alone until it sleeps, and only then is the
	// rest added. The second stack stands ten units away, so it does not touch the first, and it
	// gets only a few steps so that it is still awake when the tests begin.
	void SetUp() override
	{
		KelvoTest::SetUp();
		kvWorldDef def = kvDefaultWorldDef();
		def.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
		m_worldId = kvCreateWorld(&def);
		m_world = kvGetWorldFromId(m_worldId);

		kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
		kvBoxHull slab = kvMakeBoxHull(20.0f, 0.5f, 20.0f);
		kvShapeDef groundDef = kvDefaultShapeDef();
		kvCreateHullShape(ground, &groundDef, &slab.base);

		for (int32_t i = 0; i < 3; ++i)
		{
			m_sleepers.push_back(AddBox(m_worldId, kvVec3{ -5.0f, 0.5f + (float)i, 0.0f }));
		}
		// Stops as soon as the stack sleeps and gives up after 200 steps. Nothing is asserted
		// here; HealthyWorldPassesEveryCheck confirms that the stack did sleep.
		for (int32_t step = 0; step < 200 && kvBody_IsAwake(m_sleepers[0]); ++step)
		{
			kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
		}

		for (int32_t i = 0; i < 3; ++i)
		{
			m_stack.push_back(AddBox(m_worldId, kvVec3{ 5.0f, 0.5f + (float)i, 0.0f }));
		}
		kvBodyId sensorBody = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 5.0f, 1.0f, 0.0f });
		kvShapeDef sensorDef = kvDefaultShapeDef();
		sensorDef.isSensor = true;
		sensorDef.enableSensorEvents = true;
		kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 2.0f };
		kvCreateSphereShape(sensorBody, &sensorDef, &sphere);
		kvBodyId mover = MakeBody(m_worldId, kvBodyType_kinematic, kvVec3{ 0.0f, 3.0f, 8.0f });
		AddSphere(mover);
		kvBody_SetLinearVelocity(mover, kvVec3{ 1.0f, 0.0f, 0.0f });
		AddSphere(MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 3.0f, -8.0f }, true, false));
		for (int32_t i = 0; i < 3; ++i)
		{
			kvBodyId loose = AddBox(m_worldId, kvVec3{ -8.0f + 2.0f * (float)i, 0.5f, 6.0f });
			// The middle box stays and its neighbours go, which puts ids on the free list of the
			// body pool. Later tests read freeIds[0] and need at least one entry there.
			if (i != 1)
			{
				kvDestroyBody(loose);
			}
		}
		// The new bodies need some steps to form contacts, which then enter the constraint graph.
		// Without them TouchingGraphContact and SharedColor would return null.
		for (int32_t step = 0; step < 10; ++step)
		{
			kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
		}
		// Added last: the joint is only a record for the checks, nothing solves it.
		AddTestJoint(m_worldId, m_stack[1], m_stack[2], false);
	}

	void TearDown() override
	{
		// This has to run while the world still exists. It reports a test that left damage behind,
		// including one that ended early.
		EXPECT_EQ(CheckWorld(m_worldId), 0) << "the corruption was not undone";
		kvDestroyWorld(m_worldId);
		// The assert function is global, so the default is put back for the tests that follow.
		kvSetAssertFcn(kvDefaultAssertFcn);
		KelvoTest::TearDown();
	}

public:
	// Public: the corruption table reaches the scene through a fixture pointer.
	kvContact* TouchingGraphContact()
	{
		// Takes the first contact of the lowest colour in use, with the overflow colour included.
		// The result points into the world's contact array.
		for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
		{
			const kvGraphColor* color = m_world->constraintGraph.colors + c;
			if (color->contactIds.count > 0)
			{
				return m_world->contacts.data + color->contactIds.data[0];
			}
		}
		return nullptr;
	}

	// A regular colour holding two convex contacts, or null.
	const kvGraphColor* SharedColor()
	{
		// The overflow colour is left out. It keeps no body bits, while in a regular colour each
		// dynamic body may appear only once, which is the rule the caller wants to break.
		for (int32_t c = 0; c < KV_OVERFLOW_INDEX; ++c)
		{
			if (m_world->constraintGraph.colors[c].contactIds.count >= 2)
			{
				return m_world->constraintGraph.colors + c;
			}
		}
		return nullptr;
	}

	// The edge of a contact that names its dynamic body.
	kvContactEdge* DynamicEdge(kvContact* contact)
	{
		// If both bodies are dynamic this picks edge 0. If edge 0 is not dynamic, edge 1 is
		// returned without a check, so the contact must have at least one dynamic body.
		bool first = m_world->bodies.data[contact->edges[0].bodyId].type == kvBodyType_dynamic;
		return contact->edges + (first ? 0 : 1);
	}

	// The body must belong to an island, since its islandId is used as an index without a check.
	kvIsland* IslandOf(kvBodyId bodyId)
	{
		return m_world->islands.data + BodyOf(bodyId)->islandId;
	}

	kvWorldId m_worldId = {};
	kvWorld* m_world = nullptr;
	// Boxes from the bottom up, in the order they were created. Index 0 rests on the ground.
	std::vector<kvBodyId> m_sleepers;
	std::vector<kvBodyId> m_stack;
};

// Every check passes, in any build.
void ExpectHealthy(const kvWorld* world)
{
	// Collects everything the checks log. The failure messages quote the last line, and the end of
	// the function requires that there were no lines at all.
	LogCapture capture;
	EXPECT_TRUE(kvCheckSolverSets(world)) << LogCapture::Last();
	EXPECT_TRUE(kvCheckContacts(world)) << LogCapture::Last();
	EXPECT_TRUE(kvCheckConnectivity(world)) << LogCapture::Last();
	EXPECT_TRUE(kvCheckBroadPhase(&world->broadPhase)) << LogCapture::Last();
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		// Free slots stay in the array with an id of -1 and have no island to check.
		if (world->islands.data[i].islandId != -1)
		{
			EXPECT_TRUE(kvCheckIsland(world, i)) << LogCapture::Last();
			EXPECT_TRUE(kvCheckIslandWhole(world, i)) << LogCapture::Last();
		}
	}
	for (const kvIdPool* pool : { &world->bodyIdPool, &world->shapeIdPool, &world->contactIdPool, &world->islandIdPool,
								  &world->solverSetIdPool, &world->jointIdPool })
	{
		EXPECT_TRUE(kvCheckIdPool(pool)) << LogCapture::Last();
		for (int32_t i = 0; i < pool->freeCount; ++i)
		{
			// Every id on the free list must also pass as free when it is looked up by itself.
			EXPECT_TRUE(kvCheckFreeId(pool, pool->freeIds[i])) << LogCapture::Last();
		}
	}
	EXPECT_TRUE(LogCapture::Lines().empty()) << "a passing check logged: " << LogCapture::Last();
}

} // namespace

TEST_F(ValidationTest, HealthyWorldPassesEveryCheck)
{
	// The scene holds what it promises.
	EXPECT_FALSE(kvBody_IsAwake(m_sleepers[0])) << "the first stack should sleep";
	EXPECT_TRUE(kvBody_IsAwake(m_stack[0]));
	// Sleeping bodies are kept in sets from kv_firstSleepingSet on, so there must be at least one
	// set beyond the fixed ones.
	EXPECT_GE(m_world->solverSets.count, kv_firstSleepingSet + 1);
	EXPECT_GT(m_world->sensors.count, 0);
	EXPECT_GT(m_world->bodyIdPool.freeCount, 0) << "destroyed bodies leave free ids";
	EXPECT_NE(TouchingGraphContact(), nullptr);
	EXPECT_NE(SharedColor(), nullptr) << "two bodies on the ground should share a colour";
	ExpectHealthy(m_world);

	// And after the sleeping stack is woken into the awake set and the graph.
	EXPECT_TRUE(kvWakeBody(m_world, BodyOf(m_sleepers[0])));
	EXPECT_TRUE(kvBody_IsAwake(m_sleepers[0]));
	// Waking moves bodies, contacts and the island between sets, so every index that links them
	// has been rewritten and is checked again.
	ExpectHealthy(m_world);
}

// All rows share one world, so each must put back exactly what it changed. A row corrupts, expects
// its check to fail with the right message, undoes the change and expects the same check to pass
// before the next row starts.
TEST_F(ValidationTest, EachCorruptionFailsItsCheckAndNamesTheInvariant)
{
	using Undo = std::function<void()>;
	struct Case
	{
		const char* name;
		// Damages the world through the fixture and returns the function that reverses it.
		std::function<Undo(ValidationTest*)> corrupt;
		std::function<bool(const kvWorld*)> check;
		const char* message;
	};
	auto placement = [](const kvWorld* w) { return kvCheckSolverSets(w); };
	auto contacts = [](const kvWorld* w) { return kvCheckContacts(w); };
	auto connectivity = [](const kvWorld* w) { return kvCheckConnectivity(w); };
	auto broadPhase = [](const kvWorld* w) { return kvCheckBroadPhase(&w->broadPhase); };
	// Swaps a value for a corrupt one; the undo puts it back.
	auto swap = [](int32_t* field, int32_t value) {
		// The old value is captured by copy, because the undo runs after this function has
		// returned. The field is kept as a raw pointer, so its array must not be reallocated in
		// between.
		int32_t old = *field;
		*field = value;
		return Undo([field, old] { *field = old; });
	};

	const Case cases[] = {
		{ "body points at another sim",
		  [&](ValidationTest* t) { return swap(&BodyOf(t->m_stack[0])->localIndex, BodyOf(t->m_stack[1])->localIndex); },
		  placement, "does not point back at its sim" },
		{ "sim names a destroyed body",
		  [&](ValidationTest* t) {
			  kvSolverSet* awake = t->m_world->solverSets.data + kv_awakeSet;
			  // The first free id belongs to a destroyed body. It is within range, so only a check
			  // that the body is live can catch it.
			  return swap(&awake->bodySims.data[0].bodyId, t->m_world->bodyIdPool.freeIds[0]);
		  },
		  placement, "which is not live" },
		{ "awake set loses a velocity state",
		  [&](ValidationTest* t) {
			  kvSolverSet* awake = t->m_world->solverSets.data + kv_awakeSet;
			  // Only the count changes. The last state stays in memory, so restoring the number is
			  // enough.
			  return swap(&awake->bodyStates.count, awake->bodyStates.count - 1);
		  },
		  placement, "awake states" },
		{ "graph contact also listed in the awake set",
		  [&](ValidationTest* t) {
			  kvSolverSet* awake = t->m_world->solverSets.data + kv_awakeSet;
			  // The contact is already listed by a graph colour, and its own indices can only
			  // point at one place. The second listing therefore cannot be pointed back at.
			  kvArrayPush(&awake->contactIds, t->TouchingGraphContact()->contactId, 8);
			  return Undo([awake] { awake->contactIds.count -= 1; });
		  },
		  placement, "does not point back" },
		{ "colour loses the bit of a body it uses",
		  [&](ValidationTest* t) {
			  kvContact* contact = t->TouchingGraphContact();
			  kvBitSet* bits = &t->m_world->constraintGraph.colors[contact->colorIndex].bodySet;
			  // The colour marks the dynamic bodies it uses, so the bit to clear is that of the
			  // dynamic body, which can be on either edge.
			  int32_t bodyId = t->m_world->bodies.data[contact->edges[0].bodyId].type == kvBodyType_dynamic
								   ? contact->edges[0].bodyId
								   : contact->edges[1].bodyId;
			  kvClearBit(bits, (uint32_t)bodyId);
			  return Undo([bits, bodyId] { kvSetBit(bits, (uint32_t)bodyId); });
		  },
		  placement, "misses the bit" },
		{ "colour uses one dynamic body twice",
		  [&](ValidationTest* t) {
			  const kvGraphColor* color = t->SharedColor();
			  kvContact* first = t->m_world->contacts.data + color->contactIds.data[0];
			  kvContact* second = t->m_world->contacts.data + color->contactIds.data[1];
			  // Both contacts are in one colour. After this their dynamic edges name the same
			  // body, which a regular colour must not allow.
			  return swap(&t->DynamicEdge(second)->bodyId, t->DynamicEdge(first)->bodyId);
		  },
		  placement, "twice" },
		{ "overflow colour keeps a body bit",
		  [&](ValidationTest* t) {
			  kvBitSet* bits = &t->m_world->constraintGraph.colors[KV_OVERFLOW_INDEX].bodySet;
			  // The overflow set may have no storage yet, so a block is added before bit 1 is set.
			  // The undo clears the bit and leaves the block in place.
			  if (bits->blockCount == 0)
			  {
				  kvGrowBitSet(bits, 1);
			  }
			  kvSetBit(bits, 1);
			  return Undo([bits] { kvClearBit(bits, 1); });
		  },
		  placement, "overflow colour" },
		{ "contact id pool counts one id too many",
		  [&](ValidationTest* t) { return swap(&t->m_world->contactIdPool.nextIndex, t->m_world->contactIdPool.nextIndex + 1); },
		  placement, "contact ids handed out" },
		{ "split candidate names a free island",
		  [&](ValidationTest* t) { return swap(&t->m_world->splitIslandId, t->m_world->islands.count); },
		  placement, "split candidate" },
		{ "contact missing from the pair set",
		  [&](ValidationTest* t) {
			  kvContact* c = t->TouchingGraphContact();
			  // The key is built before the removal and captured by value, so the undo adds back
			  // exactly the same pair.
			  uint64_t key = kvPairKey(c->shapeIdA, c->shapeIdB, c->childIndex);
			  kvHashSet* set = &t->m_world->broadPhase.pairSet;
			  kvRemoveKey(set, key);
			  return Undo([set, key] { kvAddKey(set, key); });
		  },
		  contacts, "missing from the pair set" },
		{ "body contact count off by one",
		  [&](ValidationTest* t) { return swap(&BodyOf(t->m_stack[0])->contactCount, BodyOf(t->m_stack[0])->contactCount + 1); },
		  contacts, "contacts, counts" },
		{ "contact edge names another body",
		  [&](ValidationTest* t) {
			  kvContact* c = t->TouchingGraphContact();
			  // Both edges now name one body, which cannot match the two bodies that own the
			  // contact's shapes.
			  return swap(&c->edges[1].bodyId, c->edges[0].bodyId);
		  },
		  contacts, "do not name its shapes' bodies" },
		{ "graph contact is not touching",
		  [&](ValidationTest* t) {
			  kvContact* c = t->TouchingGraphContact();
			  // The flags are unsigned, so the swap helper does not fit. The whole word is saved
			  // and only the touching bit is cleared.
			  uint32_t flags = c->flags;
			  c->flags &= ~(uint32_t)KV_CONTACT_TOUCHING;
			  return Undo([c, flags] { c->flags = flags; });
		  },
		  connectivity, "is not touching" },
		{ "body shape count off by one",
		  [&](ValidationTest* t) { return swap(&BodyOf(t->m_stack[0])->shapeCount, 2); },
		  connectivity, "shapes, counts" },
		{ "proxy names another shape",
		  [&](ValidationTest* t) {
			  kvShape* shape = t->m_world->shapes.data + BodyOf(t->m_stack[0])->headShapeId;
			  // The proxy key holds two parts: the type picks the tree and the id picks the node
			  // in it. The leaf's user data leads back to the shape, and that is the link broken
			  // here.
			  kvTreeNode* leaf = t->m_world->broadPhase.trees[KV_PROXY_TYPE(shape->proxyKey)].nodes +
								 KV_PROXY_ID(shape->proxyKey);
			  uint64_t old = leaf->userData;
			  leaf->userData = old + 1;
			  return Undo([leaf, old] { leaf->userData = old; });
		  },
		  connectivity, "does not name the shape" },
		{ "sensor names another shape",
		  [&](ValidationTest* t) { return swap(&t->m_world->sensors.data[0].shapeId, -5); },
		  connectivity, "sensor" },
		{ "joint in the awake set is not linked",
		  [&](ValidationTest* t) {
			  kvJoint* joint = t->m_world->joints.data;
			  // Both island fields are cleared, so the joint looks consistently unlinked while it
			  // still connects two awake bodies. The two undos are independent and may run in
			  // either order.
			  Undo a = swap(&joint->islandId, -1);
			  Undo b = swap(&joint->islandIndex, -1);
			  return Undo([a, b] { a(); b(); });
		  },
		  connectivity, "is not linked" },
		{ "whole island split in two",
		  [&](ValidationTest* t) {
			  kvIsland* island = t->IslandOf(t->m_sleepers[0]);
			  // The contacts are what hold the three boxes together. With an empty list the island
			  // falls apart into separate pieces.
			  Undo a = swap(&island->contacts.count, 0);
			  Undo b = swap(&island->constraintRemoveCount, 0);
			  // The contacts still claim their island slots; only the island's own list is cut.
			  return Undo([a, b] { a(); b(); });
		  },
		  [&](const kvWorld* w) { return kvCheckIslandWhole(w, BodyOf(m_sleepers[0])->islandId); }, "parts" },
		{ "island body points at another slot",
		  [&](ValidationTest* t) { return swap(&BodyOf(t->m_stack[0])->islandIndex, BodyOf(t->m_stack[1])->islandIndex); },
		  [&](const kvWorld* w) { return kvCheckIsland(w, BodyOf(m_stack[0])->islandId); }, "does not point back" },
		{ "island not listed by its set",
		  [&](ValidationTest* t) {
			  kvIsland* island = t->IslandOf(t->m_sleepers[0]);
			  // The island now claims the next slot of its set, and that slot does not hold it.
			  return swap(&island->localIndex, island->localIndex + 1);
		  },
		  [&](const kvWorld* w) { return kvCheckIsland(w, BodyOf(m_sleepers[0])->islandId); }, "does not list it" },
		{ "move bit without a buffered key",
		  [&](ValidationTest* t) {
			  kvBroadPhase* bp = &t->m_world->broadPhase;
			  kvBitSet* bits = bp->moveSets + kvBodyType_static;
			  // The ground's proxy is static and never buffered after creation.
			  int32_t groundKey = t->m_world->shapes.data[0].proxyKey;
			  uint32_t id = (uint32_t)KV_PROXY_ID(groundKey);
			  // Each block holds 64 bits, so an id of 70 is in block 1 and needs two blocks. The
			  // static set may never have grown that far.
			  if (id / 64 >= bits->blockCount)
			  {
				  kvGrowBitSet(bits, id / 64 + 1);
			  }
			  kvSetBit(bits, id);
			  return Undo([bits, id] { kvClearBit(bits, id); });
		  },
		  broadPhase, "move bits" },
		{ "tree box no longer contains its children",
		  [&](ValidationTest* t) {
			  kvDynamicTree* tree = t->m_world->broadPhase.trees + kvBodyType_dynamic;
			  kvTreeNode* root = tree->nodes + tree->root;
			  kvAABB old = root->aabb;
			  // Flattens the root box to zero height, so it can no longer enclose the boxes below
			  // it. The complete old box is kept for the undo.
			  root->aabb.upperBound.y = root->aabb.lowerBound.y;
			  return Undo([root, old] { root->aabb = old; });
		  },
		  broadPhase, "tree 2 is broken" },
	};

	for (const Case& c : cases)
	{
		// Adds the row's name to any failure below, since all rows run through the same
		// assertions.
		SCOPED_TRACE(c.name);
		Undo undo = c.corrupt(this);
		{
			LogCapture capture;
			EXPECT_FALSE(c.check(m_world)) << "the corruption went unnoticed";
			ASSERT_FALSE(LogCapture::Lines().empty()) << "no log line";
			// The check has to fail for the intended reason. Another broken rule would also return
			// false but would log a different message.
			EXPECT_NE(LogCapture::Last().find(c.message), std::string::npos)
				<< "expected \"" << c.message << "\" in: " << LogCapture::Last();
			// One line for the first broken invariant; a broken tree adds which tree it is.
			size_t lines = std::string(c.message).find("tree") != std::string::npos ? 2u : 1u;
			EXPECT_EQ(LogCapture::Lines().size(), lines);
		}
		undo();
		LogCapture quiet;
		// The same check must pass again, which shows that the undo was exact and that the next
		// row starts from a healthy world.
		EXPECT_TRUE(c.check(m_world)) << "undo left the world broken: " << LogCapture::Last();
	}
}

TEST_F(ValidationTest, HooksAssertOnACorruptWorldInDebugBuildsOnly)
{
	kvSetAssertFcn(CountAssert);
	struct Hook
	{
		const char* name;
		std::function<void()> call;
	};
	// Three kinds of damage are set up together, so between them the world, island and broad-phase
	// hooks each have something to find. The free-id hook needs none, because it is handed the id
	// of a live body.
	kvBody* body = BodyOf(m_stack[0]);
	int32_t islandId = body->islandId;
	int32_t oldIndex = body->islandIndex;
	body->islandIndex = oldIndex + 1;
	kvBody* sleeper = BodyOf(m_sleepers[0]);
	sleeper->contactCount += 1;
	kvDynamicTree* tree = m_world->broadPhase.trees + kvBodyType_dynamic;
	tree->proxyCount += 1;

	const Hook hooks[] = {
		{ "solver sets", [&] { kvValidateSolverSets(m_world); } },
		{ "contacts", [&] { kvValidateContacts(m_world); } },
		{ "connectivity", [&] { kvValidateConnectivity(m_world); } },
		{ "island", [&] { kvValidateIsland(m_world, islandId); } },
		{ "broad phase", [&] { kvValidateBroadPhase(&m_world->broadPhase); } },
		{ "free id", [&] { kvValidateFreeId(&m_world->bodyIdPool, body->id); } },
	};
	for (const Hook& hook : hooks)
	{
		// Counted per hook, so each must assert exactly once in a debug build and cannot hide
		// behind another.
		g_assertCount = 0;
		LogCapture capture;
		hook.call();
		EXPECT_EQ(g_assertCount, kHookAsserts) << hook.name;
	}

	// The public tree validators report in every build.
	{
		g_assertCount = 0;
		LogCapture capture;
		kvDynamicTree_Validate(tree);
		EXPECT_EQ(g_assertCount, kHookAsserts);
		// The log line is expected in every build, while the assert is raised only in debug
		// builds.
		EXPECT_NE(LogCapture::Last().find("leaves"), std::string::npos) << LogCapture::Last();
	}
	// The undo is done by hand before the healthy pass, which reads the same body, sleeper and
	// tree.
	body->islandIndex = oldIndex;
	sleeper->contactCount -= 1;
	tree->proxyCount -= 1;

	// Healthy: no hook asserts, nothing is logged.
	g_assertCount = 0;
	LogCapture capture;
	kvValidateSolverSets(m_world);
	kvValidateContacts(m_world);
	kvValidateConnectivity(m_world);
	kvValidateIsland(m_world, islandId);
	kvValidateBroadPhase(&m_world->broadPhase);
	// Now an id that really is free, in contrast to the live one used above.
	kvValidateFreeId(&m_world->bodyIdPool, m_world->bodyIdPool.freeIds[0]);
	kvDynamicTree_Validate(tree);
	EXPECT_EQ(g_assertCount, 0);
	EXPECT_TRUE(LogCapture::Lines().empty()) << LogCapture::Last();
}

// Trees

namespace
{

class TreeValidationTest : public KelvoTest
{
};

// A unit cube with its lower corner at (x, y, 0). The tests place these 1.5 apart, which leaves
// gaps of 0.5 between neighbours.
kvAABB BoxAt(float x, float y)
{
	return kvAABB{ { x, y, 0.0f }, { x + 1.0f, y + 1.0f, 1.0f } };
}

// A leaf, an internal node below the root, and the root of a tree of twelve proxies.
struct TreeNodes
{
	int32_t leaf;
	int32_t inner;
	int32_t root;
};

TreeNodes FindNodes(const kvDynamicTree* tree)
{
	// The value -1 means not found, and the caller asserts on it. The inner node must have a
	// parent that is not marked enlarged, because one corruption marks the node and relies on its
	// parent being unmarked.
	TreeNodes found = { -1, -1, tree->root };
	for (int32_t i = 0; i < tree->nodeCapacity; ++i)
	{
		const kvTreeNode* node = tree->nodes + i;
		if ((node->flags & KV_TREE_NODE_ALLOCATED) == 0)
			continue;
		if (node->flags & KV_TREE_NODE_LEAF)
			found.leaf = found.leaf == -1 ? i : found.leaf;
		else if (i != tree->root && found.inner == -1 && (tree->nodes[node->parent].flags & KV_TREE_NODE_ENLARGED) == 0)
			found.inner = i;
	}
	return found;
}

} // namespace

TEST_F(TreeValidationTest, EachCorruptionOfATreeIsNamed)
{
	struct Case
	{
		const char* name;
		// Unlike the world corruptions these return no undo. The test restores the tree from a
		// saved copy of its nodes.
		std::function<void(kvDynamicTree*, TreeNodes)> corrupt;
		const char* message;
	};
	// Twelve leaves need eleven internal nodes, 23 in all. The free-list rows write through
	// t->freeList, so the node array must also have at least one spare slot.
	const Case cases[] = {
		{ "child names another parent", [](kvDynamicTree* t, TreeNodes n) { t->nodes[t->nodes[n.root].child1].parent = n.leaf; },
		  "do not name it as parent" },
		{ "root height off by one", [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.root].height += 1; }, "has height" },
		// The leaf's parent is reached first and sees the wrong sum.
		{ "leaf with a height", [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.leaf].height = 1; }, "has height" },
		{ "box does not contain its children",
		  [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.root].aabb.upperBound.x -= 2.0f; }, "does not contain" },
		{ "category bits are not the children's",
		  [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.inner].categoryBits ^= 0x100; }, "category bits" },
		{ "free list loops", [](kvDynamicTree* t, TreeNodes) { t->nodes[t->freeList].next = t->freeList; }, "free list broken" },
		{ "free slot keeps flags", [](kvDynamicTree* t, TreeNodes) { t->nodes[t->freeList].flags = KV_TREE_NODE_ALLOCATED; },
		  "free slot" },
		{ "enlarged leaf", [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.leaf].flags |= KV_TREE_NODE_ENLARGED; },
		  "marked enlarged" },
		{ "enlarged node below an unmarked parent",
		  [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.inner].flags |= KV_TREE_NODE_ENLARGED; }, "unmarked parent" },
		{ "shared child",
		  [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.root].child2 = t->nodes[n.root].child1; }, "reached twice" },
		{ "child out of range", [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.inner].child1 = t->nodeCapacity; },
		  "out of range" },
		{ "one proxy too many counted", [](kvDynamicTree* t, TreeNodes) { t->proxyCount += 1; }, "leaves" },
		{ "one node too many counted", [](kvDynamicTree* t, TreeNodes) { t->nodeCount += 1; }, "free slots" },
		{ "root with a parent", [](kvDynamicTree* t, TreeNodes n) { t->nodes[n.root].parent = n.leaf; }, "has a parent" },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		kvDynamicTree tree = kvDynamicTree_Create(0);
		for (int32_t i = 0; i < 12; ++i)
		{
			// Fills a grid of four columns and three rows. The categories use five bits with
			// values 1 to 16, so the 0x100 flipped by one corruption cannot come from any leaf.
			kvDynamicTree_CreateProxy(&tree, BoxAt(1.5f * (float)(i % 4), 1.5f * (float)(i / 4)), 1ull << (i % 5),
									  (uint64_t)i);
		}
		{
			LogCapture capture;
			// The tree has to be valid first, or the failure below would prove nothing about the
			// corruption.
			ASSERT_TRUE(kvCheckDynamicTree(&tree)) << LogCapture::Last();
		}
		TreeNodes nodes = FindNodes(&tree);
		ASSERT_NE(nodes.leaf, -1);
		ASSERT_NE(nodes.inner, -1);
		// Keep the node array to restore it; the record's counts are plain values.
		std::vector<kvTreeNode> saved(tree.nodes, tree.nodes + tree.nodeCapacity);
		// This copy shares the node array with the tree but has its own counts and root. A
		// corruption can damage the shared nodes and the tree's counts, but not the counts here.
		kvDynamicTree record = tree;

		c.corrupt(&tree, nodes);
		{
			LogCapture capture;
			EXPECT_FALSE(kvCheckDynamicTree(&tree)) << "the corruption went unnoticed";
			EXPECT_EQ(LogCapture::Lines().size(), 1u);
			EXPECT_NE(LogCapture::Last().find(c.message), std::string::npos)
				<< "expected \"" << c.message << "\" in: " << LogCapture::Last();
		}
		// Once the nodes are restored the record describes the tree as it was built. The tree is
		// destroyed through it, and only once, because both structs point at the same memory.
		std::copy(saved.begin(), saved.end(), record.nodes);
		kvDynamicTree_Destroy(&record);
	}
}

TEST_F(TreeValidationTest, EnlargedNodesPassTheTreeCheckButNotTheRebuiltOne)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	std::vector<int32_t> ids;
	for (int32_t i = 0; i < 12; ++i)
	{
		ids.push_back(kvDynamicTree_CreateProxy(&tree, BoxAt(1.5f * (float)(i % 4), 1.5f * (float)(i / 4)), 1, (uint64_t)i));
	}
	LogCapture capture;
	EXPECT_TRUE(kvCheckDynamicTree(&tree));
	EXPECT_TRUE(kvCheckTreeNoEnlarged(&tree));

	// The new box covers the whole grid, so the boxes above the leaf must grow and are marked.
	// Marks are legal until a rebuild, so the general check passes while the stricter one fails.
	kvDynamicTree_EnlargeProxy(&tree, ids[5], kvAABB{ { -3.0f, -3.0f, -3.0f }, { 9.0f, 9.0f, 9.0f } });
	EXPECT_TRUE(kvCheckDynamicTree(&tree)) << LogCapture::Last();
	EXPECT_FALSE(kvCheckTreeNoEnlarged(&tree));
	EXPECT_NE(LogCapture::Last().find("still marked enlarged"), std::string::npos) << LogCapture::Last();

	kvDynamicTree_Rebuild(&tree, false);
	// The expected failure above has logged a line. It is removed so that the final test for an
	// empty log covers only the calls from here on.
	LogCapture::Lines().clear();
	EXPECT_TRUE(kvCheckDynamicTree(&tree)) << LogCapture::Last();
	EXPECT_TRUE(kvCheckTreeNoEnlarged(&tree)) << LogCapture::Last();

	// An empty tree, a destroyed (all-zero) one and a fresh one are all valid.
	kvDynamicTree fresh = kvDynamicTree_Create(4);
	EXPECT_TRUE(kvCheckDynamicTree(&fresh));
	kvDynamicTree_Destroy(&fresh);
	// Destroying leaves a zeroed record, which must read as a valid empty tree.
	EXPECT_TRUE(kvCheckDynamicTree(&fresh));
	EXPECT_TRUE(LogCapture::Lines().empty()) << LogCapture::Last();
	kvDynamicTree_Destroy(&tree);
}

// Id pools

class IdPoolValidationTest : public KelvoTest
{
};

TEST_F(IdPoolValidationTest, IdPoolCorruptionsAreNamed)
{
	kvIdPool pool = kvCreateIdPool();
	for (int32_t i = 0; i < 10; ++i)
	{
		kvAllocId(&pool);
	}
	// Ids 0 to 9 have been handed out, and the free list now holds 3 and 7 in that order. The rows
	// below overwrite these slots by position and put the same values back.
	kvFreeId(&pool, 3);
	kvFreeId(&pool, 7);
	LogCapture capture;
	EXPECT_TRUE(kvCheckIdPool(&pool));
	EXPECT_TRUE(kvCheckFreeId(&pool, 3));
	EXPECT_TRUE(kvCheckFreeId(&pool, 7));
	EXPECT_TRUE(LogCapture::Lines().empty()) << LogCapture::Last();

	struct Case
	{
		const char* name;
		// Each row repairs the pool before it returns, so no separate undo is needed.
		std::function<bool()> check;
		const char* message;
	};
	const Case cases[] = {
		{ "live id is not free", [&] { return kvCheckFreeId(&pool, 4); }, "0 times" },
		{ "id never handed out", [&] { return kvCheckFreeId(&pool, 10); }, "never handed out" },
		{ "negative id", [&] { return kvCheckFreeId(&pool, -1); }, "never handed out" },
		{ "released twice",
		  [&] {
			  // The free list now reads 3, 3. Both the pool check and the check of that id should
			  // object, and the row returns false only if both of them do.
			  pool.freeIds[1] = 3;
			  bool pooled = kvCheckIdPool(&pool);
			  bool twice = kvCheckFreeId(&pool, 3);
			  pool.freeIds[1] = 7;
			  return pooled || twice;
		  },
		  "released twice" },
		{ "free id out of range",
		  [&] {
			  // Only ten ids were ever handed out, so 12 cannot be on the free list.
			  pool.freeIds[0] = 12;
			  bool valid = kvCheckIdPool(&pool);
			  pool.freeIds[0] = 3;
			  return valid;
		  },
		  "out of range" },
	};
	for (const Case& c : cases)
	{
		// The log is cleared for each row, so a message from an earlier row cannot satisfy this
		// one.
		LogCapture::Lines().clear();
		EXPECT_FALSE(c.check()) << c.name;
		bool named = false;
		for (const std::string& line : LogCapture::Lines())
		{
			// Any line may carry the message, because a row can run two checks and log more than
			// one line.
			named = named || line.find(c.message) != std::string::npos;
		}
		EXPECT_TRUE(named) << c.name << ": expected \"" << c.message << "\" in: " << LogCapture::Last();
	}
	LogCapture::Lines().clear();
	EXPECT_TRUE(kvCheckIdPool(&pool)) << LogCapture::Last();
	kvDestroyIdPool(&pool);
}

// Broad-phase sizes

class BroadPhaseSizeTest : public KelvoTest
{
};

// For 1000 contacts the reservation is 2000 slots, rounded up to 2048. Zero and negative
// capacities give the minimum of 16 without a log line, while one that is too large also gives 16
// but logs once.
TEST_F(BroadPhaseSizeTest, PairSetReservationIsSizedInSixtyFourBits)
{
	struct Case
	{
		int32_t contactCapacity;
		uint32_t slots;
		bool logs;
	};
	// Two slots per contact, rounded up to a power of two; a reservation that no allocation holds
	// starts small instead of wrapping or asking for gigabytes.
	const Case cases[] = {
		{ 0, 16, false },
		{ -5, 16, false },
		{ 1000, 2048, false },
		{ 1 << 12, 8192, false },
		// 2^26 + 2 slots round up to 2^27 of 16 bytes: past one allocation.
		{ (1 << 25) + 1, 16, true },
		{ 1 << 27, 16, true },
		// 32-bit doubling would wrap here.
		{ 1 << 30, 16, true },
		{ INT32_MAX, 16, true },
	};
	for (const Case& c : cases)
	{
		kvCapacities capacities = {};
		capacities.contactCapacity = c.contactCapacity;
		kvBroadPhase bp = {};
		LogCapture capture;
		kvCreateBroadPhase(&bp, &capacities);
		EXPECT_EQ(bp.pairSet.capacity, c.slots) << "contact capacity " << c.contactCapacity;
		EXPECT_EQ(LogCapture::Lines().size(), c.logs ? 1u : 0u) << "contact capacity " << c.contactCapacity;
		// The new broad phase must be valid in every row, including those where the reservation
		// was refused.
		EXPECT_TRUE(kvCheckBroadPhase(&bp)) << LogCapture::Last();
		kvDestroyBroadPhase(&bp);
	}
}
