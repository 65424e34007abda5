// The world step without the solver: pair finding, the collide stage, contact and sensor events,
// settings and statistics; and the bound on a step's substeps. Every scene is checked whole after
// each step.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

using namespace kvtest;

namespace
{

// Only the worker count differs from the default definition. The caller owns the world and must
// destroy it.
kvWorldId MakeWorld(int32_t workerCount)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workerCount;
	return kvCreateWorld(&def);
}

kvShapeId AddBox(kvBodyId bodyId, float halfExtent, kvShapeDef def = kvDefaultShapeDef())
{
	kvBoxHull box = kvMakeCubeHull(halfExtent);
	return kvCreateHullShape(bodyId, &def, &box.base);
}

kvShapeId AddSphereWith(kvBodyId bodyId, float radius, const kvShapeDef& def)
{
	kvSphere sphere = { kvVec3_zero, radius };
	return kvCreateSphereShape(bodyId, &def, &sphere);
}

// Puts a body somewhere else as a solver would: new transform, new boxes, proxies moved when they
// leave their fat boxes.
void Teleport(kvBodyId bodyId, kvVec3 position)
{
	kvWorld* world = kvGetWorld(bodyId.world0);
	kvBody* body = BodyOf(bodyId);
	kvBodySim* sim = kvGetBodySim(world, body);
	// The transform must be set before the centre and the boxes, since both are computed from it.
	// Only the position changes; the rotation stays as it was.
	sim->transform.p = position;
	sim->center = kvTransformPoint(sim->transform, sim->localCenter);
	// A body's shapes form a linked list by index that ends at -1. A shape whose proxyKey is -1
	// has no proxy to move, but its boxes are still brought up to date.
	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		kvShape* shape = world->shapes.data + shapeId;
		kvUpdateShapeAABBs(shape, body->type, sim->transform);
		if (shape->proxyKey != -1)
		{
			kvBroadPhase_MoveProxy(&world->broadPhase, shape->proxyKey, shape->fatAABB);
		}
		shapeId = shape->nextShapeId;
	}
}

// A small linear congruential generator whose state wraps modulo 2^32. The same seed gives the
// same sequence, so a scene can be rebuilt exactly for another worker count.
struct Rng
{
	uint32_t state;
	float Next()
	{
		state = state * 1664525u + 1013904223u;
		// Keeps the upper 24 bits, which a float holds exactly. The largest result is 16777215 /
		// 16777216, so it stays below 1 and can be scaled to an index.
		return (float)(state >> 8) / 16777216.0f;
	}
};

using ContactKey = std::tuple<int32_t, int32_t, int32_t, uint32_t>;

// Walks the contact array in slot order and skips free slots, whose contactId is -1. The result is
// left unsorted on purpose: comparing two lists with == then checks ids and order, not just the
// set of pairs. Of the flags only the touching bit is compared.
std::vector<ContactKey> LiveContacts(kvWorldId worldId)
{
	kvWorld* world = WorldOf(worldId);
	std::vector<ContactKey> keys;
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		const kvContact* c = world->contacts.data + i;
		if (c->contactId != -1)
		{
			keys.emplace_back(c->contactId, c->shapeIdA, c->shapeIdB, c->flags & KV_CONTACT_TOUCHING);
		}
	}
	return keys;
}

// Thousands of spheres and boxes in a crowded field, dynamic, kinematic and static.
void BuildCrowd(kvWorldId worldId, uint32_t seed, int32_t count)
{
	Rng rng = { seed };
	for (int32_t i = 0; i < count; ++i)
	{
		float pick = rng.Next();
		// One draw picks the type: 0.05 gives static, 0.15 kinematic and 0.5 dynamic, so about
		// eight in ten bodies are dynamic.
		kvBodyType type = pick < 0.1f ? kvBodyType_static : (pick < 0.2f ? kvBodyType_kinematic : kvBodyType_dynamic);
		// A braced list is evaluated from left to right, so x, y and z take their draws in a fixed
		// order. The whole sequence of draws must stay the same for equal seeds to give equal
		// crowds.
		kvVec3 p = { 30.0f * rng.Next(), 6.0f * rng.Next(), 30.0f * rng.Next() };
		kvBodyId body = MakeBody(worldId, type, p);
		if (rng.Next() < 0.5f)
		{
			AddSphereWith(body, 0.3f + 0.3f * rng.Next(), kvDefaultShapeDef());
		}
		else
		{
			AddBox(body, 0.25f + 0.3f * rng.Next());
		}
	}
}

class WorldStepTest : public KelvoTest
{
};

} // namespace

// The run with one worker records its contact list after each step. The other runs rebuild the
// same crowd, make the same moves and must give equal lists step by step.
TEST_F(WorldStepTest, ContactIdsAndOrderDoNotDependOnWorkerCount)
{
	std::vector<std::vector<ContactKey>> reference;
	for (int32_t workers : { 1, 2, 4, 8 })
	{
		kvWorldId worldId = MakeWorld(workers);
		BuildCrowd(worldId, 77, 3000);
		std::vector<std::vector<ContactKey>> steps;
		// Seeded again for each worker count, so that every run moves the same bodies to the same
		// places.
		Rng rng = { 5 };
		for (int32_t step = 0; step < 4; ++step)
		{
			// A step of zero time still finds pairs and collides, but it moves no body. Teleport
			// is therefore the only thing that changes positions between the lists.
			kvWorld_Step(worldId, 0.0f, 4);
			ASSERT_EQ(CheckWorld(worldId), 0) << workers << " workers, step " << step;
			steps.push_back(LiveContacts(worldId));
			// Shuffle a few hundred bodies so pairs come and go.
			kvWorld* world = WorldOf(worldId);
			for (int32_t k = 0; k < 300; ++k)
			{
				int32_t index = (int32_t)(rng.Next() * (float)world->bodies.count);
				kvBody* body = world->bodies.data + index;
				// Bodies outside the awake set stay where they are. A skipped body also takes no
				// position draws, so the runs keep in step only while the same bodies are awake in
				// each of them.
				if (body->setIndex == kv_awakeSet)
				{
					kvBodyId id = kvMakeBodyId(world, index);
					Teleport(id, kvVec3{ 30.0f * rng.Next(), 6.0f * rng.Next(), 30.0f * rng.Next() });
				}
			}
		}
		if (reference.empty())
		{
			reference = steps;
			// Guards against a crowd so thin that equal lists would prove little.
			EXPECT_GT(reference[0].size(), 1000u) << "the crowd should make many contacts";
		}
		else
		{
			for (size_t s = 0; s < steps.size(); ++s)
			{
				EXPECT_TRUE(steps[s] == reference[s]) << workers << " workers differ at step " << s;
			}
		}
		kvDestroyWorld(worldId);
	}
}

// A missed pair makes the contact count too low and a pair found twice makes it too high, so one
// equality covers both errors.
TEST_F(WorldStepTest, EveryPairIsFoundOnceEvenPastTheSlotsOfOneProxy)
{
	struct Case
	{
		const char* name;
		kvBodyType moverType;
		kvBodyType othersType;
		int32_t others;
	};
	// All bodies of a case are new in the same step, so in the first case both sides of a pair are
	// new dynamic shapes. The last two cases put many partners on a single dynamic shape.
	const Case cases[] = {
		{ "dynamic among buffered dynamic", kvBodyType_dynamic, kvBodyType_dynamic, 5 },
		{ "kinematic among buffered dynamic", kvBodyType_kinematic, kvBodyType_dynamic, 5 },
		{ "one dynamic over 20 static, past 16 slots", kvBodyType_dynamic, kvBodyType_static, 20 },
		{ "one dynamic over 40 kinematic", kvBodyType_dynamic, kvBodyType_kinematic, 40 },
	};
	for (const Case& c : cases)
	{
		kvWorldId worldId = MakeWorld(4);
		for (int32_t i = 0; i < c.others; ++i)
		{
			// The others sit on a circle of radius 0.6. The mover's radius of 0.6 plus their 0.1
			// is 0.7, so each one overlaps the mover by 0.1.
			float angle = 6.2831853f * (float)i / (float)c.others;
			kvBodyId body = MakeBody(worldId, c.othersType, kvVec3{ 0.6f * cosf(angle), 0.0f, 0.6f * sinf(angle) });
			AddSphereWith(body, 0.1f, kvDefaultShapeDef());
		}
		kvBodyId mover = MakeBody(worldId, c.moverType, kvVec3_zero);
		AddSphereWith(mover, 0.6f, kvDefaultShapeDef());
		kvWorld_Step(worldId, 0.0f, 4);
		EXPECT_EQ(CheckWorld(worldId), 0) << c.name;

		// Pairs among the others do not count: the ring is wide enough for them to stay apart.
		EXPECT_EQ(kvWorld_GetCounters(worldId).contactCount, c.others) << c.name;
		// The mover's own count must agree with the world's, so the contacts are also linked to
		// the body.
		EXPECT_EQ(BodyOf(mover)->contactCount, c.others) << c.name;
		kvDestroyWorld(worldId);
	}
}

namespace
{
// Refuses each pair it is asked about. A pair refused here gets no contact at all, unlike one
// refused by VetoAll further down.
bool RejectAll(kvShapeId, kvShapeId, void*)
{
	return false;
}
} // namespace

TEST_F(WorldStepTest, FilterTableDecidesWhichPairsGetContacts)
{
	struct Case
	{
		const char* name;
		kvFilter filterA;
		kvFilter filterB;
		bool sameBody;
		bool sensor;
		bool customReject;
		bool expected;
	};
	kvFilter all = kvDefaultFilter();
	kvFilter groupMinus = all;
	groupMinus.groupIndex = -3;
	// The fields are category bits, mask bits and group index. Here 0x1 is not in the mask 0x8,
	// and 0x4 is not in the mask 0x2, so the masks alone would refuse the pair; the shared group 4
	// lets it through.
	kvFilter groupPlusExcluding = { 0x1, 0x2, 4 };
	kvFilter groupPlusExcluding2 = { 0x4, 0x8, 4 };
	kvFilter cat1 = { 0x1, 0x2, 0 };
	kvFilter cat2 = { 0x2, 0x1, 0 };
	// Its category 0x2 passes the mask of cat1, but its own empty mask refuses 0x1. Both
	// directions must agree, so there is no contact.
	kvFilter cat2NoMask = { 0x2, 0x0, 0 };
	// Its mask accepts everything, yet a category of 0 has no bit in common with the other shape's
	// mask.
	kvFilter noCategory = { 0x0, ~0ull, 0 };
	const Case cases[] = {
		{ "defaults", all, all, false, false, false, true },
		{ "same body", all, all, true, false, false, false },
		{ "sensor shape", all, all, false, true, false, false },
		{ "equal negative groups", groupMinus, groupMinus, false, false, false, false },
		{ "equal positive groups override masks", groupPlusExcluding, groupPlusExcluding2, false, false, false, true },
		{ "categories and masks match both ways", cat1, cat2, false, false, false, true },
		{ "mask misses one way", cat1, cat2NoMask, false, false, false, false },
		{ "no category bits", noCategory, all, false, false, false, false },
		{ "custom filter says no", all, all, false, false, true, false },
	};
	for (const Case& c : cases)
	{
		kvWorldId worldId = MakeWorld(2);
		if (c.customReject)
		{
			kvWorld_SetCustomFilterCallback(worldId, RejectAll, nullptr);
		}
		kvBodyId bodyA = MakeBody(worldId, kvBodyType_dynamic, kvVec3_zero);
		// Spheres of radius 0.5 with centres 0.5 apart, or on one body at the same point, overlap
		// deeply. When a contact is missing, the filter is the reason and not the geometry.
		kvBodyId bodyB = c.sameBody ? bodyA : MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.5f, 0.0f, 0.0f });
		kvShapeDef defA = kvDefaultShapeDef();
		defA.filter = c.filterA;
		// Only the first shape asks for custom filtering, so the case also shows that one of the
		// two is enough for the callback to be used.
		defA.enableCustomFiltering = c.customReject;
		kvShapeDef defB = kvDefaultShapeDef();
		defB.filter = c.filterB;
		defB.isSensor = c.sensor;
		AddSphereWith(bodyA, 0.5f, defA);
		AddSphereWith(bodyB, 0.5f, defB);
		kvWorld_Step(worldId, 0.0f, 4);
		EXPECT_EQ(CheckWorld(worldId), 0) << c.name;
		EXPECT_EQ(kvWorld_GetCounters(worldId).contactCount, c.expected ? 1 : 0) << c.name;
		kvDestroyWorld(worldId);
	}
}

// Follows 200 spheres on a slab through four steps: begin touching, keep touching, half of them
// leave, nothing changes. Each change must be reported in its own step and not again in the next.
TEST_F(WorldStepTest, TouchingBeginsAndEndsExactlyOnceWhateverTheWorkerCount)
{
	for (int32_t workers : { 1, 2, 4, 8 })
	{
		kvWorldId worldId = MakeWorld(workers);
		kvShapeDef def = kvDefaultShapeDef();
		def.enableContactEvents = true;
		std::vector<kvBodyId> movers;
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvBoxHull slab = kvMakeBoxHull(40.0f, 0.5f, 40.0f);
		kvCreateHullShape(ground, &def, &slab.base);
		for (int32_t i = 0; i < 200; ++i)
		{
			// Twenty columns and ten rows, 2 apart, so spheres of radius 0.5 never meet each
			// other. The slab's top is at 0.5 and the spheres' lowest points are at 0.49, which
			// makes each touch the ground by 0.01.
			kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ (float)(i % 20) * 2.0f - 19.0f, 0.99f,
																		  (float)(i / 20) * 2.0f - 9.0f });
			AddSphereWith(body, 0.5f, def);
			movers.push_back(body);
		}

		kvWorld_Step(worldId, 0.0f, 4);
		kvContactEvents events = kvWorld_GetContactEvents(worldId);
		EXPECT_EQ(events.beginCount, 200) << workers << " workers";
		EXPECT_EQ(events.endCount, 0) << workers << " workers";
		ASSERT_EQ(CheckWorld(worldId), 0);

		kvWorld_Step(worldId, 0.0f, 4);
		// The counts are a snapshot taken by value, so they must be fetched again after each step.
		events = kvWorld_GetContactEvents(worldId);
		EXPECT_EQ(events.beginCount, 0) << "still touching: no new event, " << workers << " workers";

		// Lift half of them past the recycle distance: they stop touching, their fat boxes still overlap.
		for (size_t i = 0; i < movers.size(); i += 2)
		{
			kvVec3 p = kvBody_GetPosition(movers[i]);
			// The lowest point rises from 0.49 to 0.57, which is 0.07 above the slab. Even indices
			// from 0 to 198 give the 100 end events expected below; the other 100 spheres keep
			// touching.
			Teleport(movers[i], kvVec3{ p.x, p.y + 0.08f, p.z });
		}
		kvWorld_Step(worldId, 0.0f, 4);
		events = kvWorld_GetContactEvents(worldId);
		EXPECT_EQ(events.beginCount, 0) << workers << " workers";
		EXPECT_EQ(events.endCount, 100) << workers << " workers";
		EXPECT_EQ(kvWorld_GetCounters(worldId).contactCount, 200) << "contacts live on while the boxes overlap";
		ASSERT_EQ(CheckWorld(worldId), 0);

		kvWorld_Step(worldId, 0.0f, 4);
		events = kvWorld_GetContactEvents(worldId);
		EXPECT_EQ(events.endCount, 0) << "reported once only, " << workers << " workers";
		kvDestroyWorld(worldId);
	}
}

// Impulses are written into the manifold by hand, as the zero time steps leave them alone, and
// then followed through a recycled step and a recomputed one.
TEST_F(WorldStepTest, ImpulsesCarryOverByFeatureIdAndRecyclingIsCounted)
{
	kvWorldId worldId = MakeWorld(2);
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
	kvBoxHull slab = kvMakeBoxHull(5.0f, 0.5f, 5.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(ground, &def, &slab.base);
	// The box's bottom face is at 0.499, 0.001 inside the slab's top at 0.5, so the two faces meet
	// in four points.
	kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.999f, 0.0f });
	AddBox(box, 0.5f);

	kvWorld_Step(worldId, 0.0f, 4);
	kvWorld* world = WorldOf(worldId);
	ASSERT_EQ(kvWorld_GetCounters(worldId).contactCount, 1);
	// The pointer is used across several steps. That works because the scene has a single contact
	// and the test adds no other, so the array has no reason to grow or to reuse the slot.
	kvContact* contact = world->contacts.data + 0;
	ASSERT_EQ(contact->manifoldCount, 1);
	ASSERT_EQ(contact->manifolds[0].pointCount, 4);
	for (int32_t i = 0; i < 4; ++i)
	{
		EXPECT_FALSE(contact->manifolds[0].points[i].persisted);
		// Four different values, 2 to 5, so that impulses swapped between points would be noticed.
		contact->manifolds[0].points[i].normalImpulse = 2.0f + (float)i;
	}

	// Barely moved: the manifold is kept as it is.
	Teleport(box, kvVec3{ 0.0001f, 0.999f, 0.0f });
	kvWorld_Step(worldId, 0.0f, 4);
	EXPECT_EQ(kvWorld_GetCounters(worldId).recycledContactCount, 1);
	EXPECT_TRUE(contact->manifolds[0].points[0].persisted);

	// Without recycling the manifold is recomputed and the impulses follow the feature ids.
	kvWorld_SetContactRecycleDistance(worldId, -1.0f);
	// A negative distance is clamped to zero, and at zero no contact is recycled, as the count
	// after the next step shows.
	EXPECT_EQ(kvWorld_GetContactRecycleDistance(worldId), 0.0f);
	std::vector<std::pair<uint32_t, float>> before;
	for (int32_t i = 0; i < 4; ++i)
	{
		// Pairs each feature id with its impulse. The recomputed manifold may list its points in
		// another order, so they are looked up by id and not by position.
		before.emplace_back(contact->manifolds[0].points[i].id, contact->manifolds[0].points[i].normalImpulse);
	}
	Teleport(box, kvVec3{ 0.0002f, 0.999f, 0.0f });
	kvWorld_Step(worldId, 0.0f, 4);
	EXPECT_EQ(kvWorld_GetCounters(worldId).recycledContactCount, 0);
	ASSERT_EQ(contact->manifolds[0].pointCount, 4);
	for (int32_t i = 0; i < 4; ++i)
	{
		const kvManifoldPoint& p = contact->manifolds[0].points[i];
		EXPECT_TRUE(p.persisted) << "point " << i;
		auto it = std::find_if(before.begin(), before.end(), [&p](const auto& b) { return b.first == p.id; });
		ASSERT_NE(it, before.end());
		// Exact equality is meant: the value is carried over, not computed again.
		EXPECT_EQ(p.normalImpulse, it->second) << "point " << i;
	}
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
}

TEST_F(WorldStepTest, StepAfterTheLastContactWentAwayChangesNoContact)
{
	kvWorldId worldId = MakeWorld(2);
	kvBodyId a = MakeBody(worldId, kvBodyType_dynamic, kvVec3_zero);
	kvBodyId b = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 1.02f, 0.0f, 0.0f });
	AddSphere(a);
	AddSphere(b);
	kvWorld_Step(worldId, 0.0f, 4);
	ASSERT_EQ(kvWorld_GetCounters(worldId).contactCount, 1) << "fat boxes overlap, spheres apart";

	// The contact becomes disjoint and goes; the step after has no contact to collide at all.
	Teleport(b, kvVec3{ 10.0f, 0.0f, 0.0f });
	kvWorld_Step(worldId, 0.0f, 4);
	EXPECT_EQ(kvWorld_GetCounters(worldId).contactCount, 0);
	// The second round starts from a step that already had no contacts, so both the change to an
	// empty world and the steady empty state are checked.
	for (int32_t step = 0; step < 2; ++step)
	{
		kvWorld_Step(worldId, 0.0f, 4);
		ASSERT_EQ(CheckWorld(worldId), 0) << "step " << step;
	}
	EXPECT_EQ(kvWorld_GetCounters(worldId).contactCount, 0);
	kvDestroyWorld(worldId);
}

TEST_F(WorldStepTest, ZeroTimeStepReportsEventsAndMovesNothing)
{
	// NaN and infinity must act like a zero time step, not reach the positions.
	for (float dt : { 0.0f, NAN, INFINITY })
	{
		kvWorldId worldId = MakeWorld(1);
		kvShapeDef def = kvDefaultShapeDef();
		def.enableContactEvents = true;
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvBoxHull slab = kvMakeBoxHull(5.0f, 0.5f, 5.0f);
		kvCreateHullShape(ground, &def, &slab.base);
		kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.999f, 0.0f });
		kvBoxHull cube = kvMakeCubeHull(0.5f);
		kvCreateHullShape(box, &def, &cube.base);
		kvTransform before = kvBody_GetTransform(box);
		kvWorld_Step(worldId, dt, 4);
		kvTransform after = kvBody_GetTransform(box);
		// The begin event shows that the collide stage did run, so the unchanged transform is not
		// merely the result of a step that returned early.
		EXPECT_EQ(kvWorld_GetContactEvents(worldId).beginCount, 1) << "dt " << dt;
		EXPECT_EQ(kvWorld_GetBodyEvents(worldId).moveCount, 0) << "dt " << dt;
		// Compares the bits, which is stricter than comparing floats: even a change from 0.0 to
		// -0.0 would fail.
		EXPECT_EQ(memcmp(&before, &after, sizeof(kvTransform)), 0) << "dt " << dt;
		EXPECT_EQ(CheckWorld(worldId), 0);
		kvDestroyWorld(worldId);
	}
}

TEST_F(WorldStepTest, BoxOnMeshShapeGetsOneManifold)
{
	kvMesh* mesh = kvCreateGridMesh(10, 10, 0, true, 1.0f);
	ASSERT_NE(mesh, nullptr);
	kvWorldId worldId = MakeWorld(2);
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateMeshShape(ground, &def, mesh, kvVec3_one);
	// Builds the id of the first shape in a fresh world by hand. Shape and world indices in public
	// ids start at 1, while the world0 field starts at 0, hence the subtraction. It holds only
	// while the mesh is the first shape created here.
	kvAABB bounds = kvShape_GetAABB(kvShapeId{ 1, worldId.index1 == 0 ? (uint16_t)0 : (uint16_t)(worldId.index1 - 1), 1 });
	// Takes the middle of the bounds as the surface height. This fits a flat mesh whose box has
	// the same margin above and below. The box body is then placed to sink 0.001 into it.
	float top = 0.5f * (bounds.lowerBound.y + bounds.upperBound.y);
	kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.3f, top + 0.499f, 0.2f });
	AddBox(box, 0.5f);
	kvWorld_Step(worldId, 0.0f, 4);
	kvWorld* world = WorldOf(worldId);
	ASSERT_EQ(kvWorld_GetCounters(worldId).contactCount, 1);
	const kvContact* contact = world->contacts.data + 0;
	EXPECT_NE(contact->flags & KV_CONTACT_MESH, 0u);
	EXPECT_NE(contact->flags & KV_CONTACT_TOUCHING, 0u);
	EXPECT_EQ(contact->manifoldCount, 1);
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
	kvDestroyMesh(mesh);
}

// Makes ten random changes before each step. On average five add a body and two remove one, so the
// scene grows by about three bodies a step while slots are freed and used again.
TEST_F(WorldStepTest, RandomScenesStayConsistentAfterEveryStep)
{
	for (uint32_t seed : { 11u, 12u, 13u })
	{
		kvWorldId worldId = MakeWorld(4);
		Rng rng = { seed };
		std::vector<kvBodyId> bodies;
		for (int32_t step = 0; step < 30; ++step)
		{
			for (int32_t k = 0; k < 10; ++k)
			{
				float action = rng.Next();
				// An empty list always leads to creation. The other branches take a remainder by
				// the list's size and would divide by zero.
				if (action < 0.5f || bodies.empty())
				{
					kvBodyType type = rng.Next() < 0.2f ? kvBodyType_static : kvBodyType_dynamic;
					// Shapes about 1 wide in a cube of side 5 crowd quickly, so most changes are
					// likely to make or break pairs.
					kvBodyId body = MakeBody(worldId, type, kvVec3{ 5.0f * rng.Next(), 5.0f * rng.Next(), 5.0f * rng.Next() });
					kvShapeDef def = kvDefaultShapeDef();
					def.enableContactEvents = rng.Next() < 0.5f;
					def.enableSensorEvents = true;
					def.isSensor = rng.Next() < 0.1f;
					if (rng.Next() < 0.5f)
					{
						AddSphereWith(body, 0.5f, def);
					}
					else
					{
						kvBoxHull cube = kvMakeCubeHull(0.5f);
						kvCreateHullShape(body, &def, &cube.base);
					}
					bodies.push_back(body);
				}
				else if (action < 0.7f)
				{
					size_t index = (size_t)(rng.Next() * (float)bodies.size()) % bodies.size();
					kvDestroyBody(bodies[index]);
					// Erasing in place keeps the order of the rest, so later index draws pick the
					// same bodies each time a seed is run.
					bodies.erase(bodies.begin() + (long)index);
				}
				else
				{
					size_t index = (size_t)(rng.Next() * (float)bodies.size()) % bodies.size();
					// Only awake dynamic bodies are moved; a static one that is drawn uses up the
					// action without effect.
					if (kvBody_GetType(bodies[index]) == kvBodyType_dynamic && kvBody_IsAwake(bodies[index]))
					{
						Teleport(bodies[index], kvVec3{ 5.0f * rng.Next(), 5.0f * rng.Next(), 5.0f * rng.Next() });
					}
				}
			}
			kvWorld_Step(worldId, 0.0f, 4);
			ASSERT_EQ(CheckWorld(worldId), 0) << "seed " << seed << ", step " << step;
		}
		kvDestroyWorld(worldId);
	}
}

// The count is held between 1 and 32. The last call asks for 33 when the count is already 32:
// clamped first, it is no change, while the raw value would look like one. The crowd is then
// stepped to show that the world still works with 32 workers.
TEST_F(WorldStepTest, WorkerCountIsClampedBeforeItIsCompared)
{
	kvWorldId worldId = MakeWorld(1);
	kvWorld_SetWorkerCount(worldId, 0);
	EXPECT_EQ(kvWorld_GetWorkerCount(worldId), 1);
	kvWorld_SetWorkerCount(worldId, 100);
	EXPECT_EQ(kvWorld_GetWorkerCount(worldId), 32);
	kvWorld_SetWorkerCount(worldId, 33);
	EXPECT_EQ(kvWorld_GetWorkerCount(worldId), 32);
	BuildCrowd(worldId, 3, 200);
	kvWorld_Step(worldId, 0.0f, 4);
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
}

// Sensors

namespace
{
struct SensorScene
{
	kvWorldId worldId;
	kvBodyId sensorBody;
	kvShapeId sensor;
};

// The sensor is a cube of half extent 2 around the origin. A visitor of radius 0.25 is thus well
// inside at x = 1 and well outside at x = 5 or 9. The caller destroys the world.
SensorScene MakeSensorScene(int32_t workers)
{
	SensorScene scene;
	scene.worldId = MakeWorld(workers);
	scene.sensorBody = MakeBody(scene.worldId, kvBodyType_kinematic, kvVec3_zero);
	kvShapeDef def = kvDefaultShapeDef();
	def.isSensor = true;
	def.enableSensorEvents = true;
	kvBoxHull box = kvMakeCubeHull(2.0f);
	scene.sensor = kvCreateHullShape(scene.sensorBody, &def, &box.base);
	return scene;
}

// Sensor events must be enabled on the visitor as well as on the sensor. The body id is handed out
// only when the caller wants to move the body later.
kvShapeId AddVisitor(kvWorldId worldId, kvVec3 position, kvBodyId* bodyOut = nullptr)
{
	kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, position);
	kvShapeDef def = kvDefaultShapeDef();
	def.enableSensorEvents = true;
	if (bodyOut != nullptr)
	{
		*bodyOut = body;
	}
	return AddSphereWith(body, 0.25f, def);
}

// The generation has to be compared too, because a new shape can take over the index of a
// destroyed one.
bool SameShape(kvShapeId a, kvShapeId b)
{
	return a.index1 == b.index1 && a.world0 == b.world0 && a.generation == b.generation;
}
} // namespace

TEST_F(WorldStepTest, SensorReportsEnterOnceAndLeaveInTheStepAfter)
{
	for (int32_t workers : { 1, 4 })
	{
		SensorScene scene = MakeSensorScene(workers);
		kvBodyId visitorBody;
		kvShapeId visitor = AddVisitor(scene.worldId, kvVec3{ 5.0f, 0.0f, 0.0f }, &visitorBody);
		kvWorld_Step(scene.worldId, 0.0f, 4);
		EXPECT_EQ(kvWorld_GetSensorEvents(scene.worldId).beginCount, 0);

		// The sphere now spans x from 0.75 to 1.25, inside the sensor, and the very next step
		// reports it.
		Teleport(visitorBody, kvVec3{ 1.0f, 0.0f, 0.0f });
		kvWorld_Step(scene.worldId, 0.0f, 4);
		kvSensorEvents events = kvWorld_GetSensorEvents(scene.worldId);
		ASSERT_EQ(events.beginCount, 1) << workers << " workers";
		EXPECT_TRUE(SameShape(events.beginEvents[0].sensorShapeId, scene.sensor));
		EXPECT_TRUE(SameShape(events.beginEvents[0].visitorShapeId, visitor));
		EXPECT_EQ(kvWorld_GetCounters(scene.worldId).contactCount, 0) << "sensors make no contacts";

		// Nothing moved, so the visitor is in both the old and the new overlap set and neither
		// event is due.
		kvWorld_Step(scene.worldId, 0.0f, 4);
		events = kvWorld_GetSensorEvents(scene.worldId);
		EXPECT_EQ(events.beginCount, 0);
		EXPECT_EQ(events.endCount, 0);

		Teleport(visitorBody, kvVec3{ 9.0f, 0.0f, 0.0f });
		kvWorld_Step(scene.worldId, 0.0f, 4);
		events = kvWorld_GetSensorEvents(scene.worldId);
		ASSERT_EQ(events.endCount, 1) << workers << " workers";
		EXPECT_TRUE(SameShape(events.endEvents[0].visitorShapeId, visitor));
		EXPECT_EQ(CheckWorld(scene.worldId), 0);
		kvDestroyWorld(scene.worldId);
	}
}

TEST_F(WorldStepTest, ReusedShapeSlotEndsTheOldGenerationAndBeginsTheNew)
{
	SensorScene scene = MakeSensorScene(2);
	kvBodyId visitorBody;
	kvShapeId first = AddVisitor(scene.worldId, kvVec3{ 1.0f, 0.0f, 0.0f }, &visitorBody);
	kvWorld_Step(scene.worldId, 0.0f, 4);
	ASSERT_EQ(kvWorld_GetSensorEvents(scene.worldId).beginCount, 1);

	// Destroying and replacing the shape between two steps means that the sensor has a visitor at
	// the same index in both. Only the generation tells them apart; compared by index alone, the
	// change would go unseen.
	kvDestroyShape(first, false);
	kvShapeDef def = kvDefaultShapeDef();
	def.enableSensorEvents = true;
	kvShapeId second = AddSphereWith(visitorBody, 0.25f, def);
	ASSERT_EQ(second.index1, first.index1) << "the slot is reused";
	ASSERT_NE(second.generation, first.generation);

	kvWorld_Step(scene.worldId, 0.0f, 4);
	kvSensorEvents events = kvWorld_GetSensorEvents(scene.worldId);
	ASSERT_EQ(events.endCount, 1);
	ASSERT_EQ(events.beginCount, 1);
	// The end event still carries the old generation, so the id it gives no longer names a live
	// shape.
	EXPECT_TRUE(SameShape(events.endEvents[0].visitorShapeId, first));
	EXPECT_TRUE(SameShape(events.beginEvents[0].visitorShapeId, second));
	EXPECT_EQ(CheckWorld(scene.worldId), 0);
	kvDestroyWorld(scene.worldId);
}

TEST_F(WorldStepTest, DestroyedSensorEndsAllItsVisitorsAndManyVisitorsSort)
{
	SensorScene scene = MakeSensorScene(4);
	std::vector<kvShapeId> visitors;
	for (int32_t i = 0; i < 30; ++i)
	{
		// The centres run from -1.5 to 1.4 in x and take -1, 0 or 1 in z. With the radius of 0.25
		// added they all stay within the sensor's reach of 2.
		visitors.push_back(AddVisitor(scene.worldId, kvVec3{ -1.5f + 0.1f * (float)i, 0.0f, (float)(i % 3) - 1.0f }));
	}
	// One without sensor events: never a visitor.
	kvBodyId quiet = MakeBody(scene.worldId, kvBodyType_dynamic, kvVec3_zero);
	AddSphereWith(quiet, 0.25f, kvDefaultShapeDef());

	kvWorld_Step(scene.worldId, 0.0f, 4);
	kvSensorEvents events = kvWorld_GetSensorEvents(scene.worldId);
	ASSERT_EQ(events.beginCount, 30);
	for (int32_t i = 1; i < events.beginCount; ++i)
	{
		// Strictly rising indices mean that the visitors are sorted and that none is reported
		// twice.
		EXPECT_LT(events.beginEvents[i - 1].visitorShapeId.index1, events.beginEvents[i].visitorShapeId.index1);
	}
	kvWorld* world = WorldOf(scene.worldId);
	const kvSensor* sensor = world->sensors.data + 0;
	ASSERT_EQ(sensor->currentVisitors.count, 30);

	kvWorld_Step(scene.worldId, 0.0f, 4);
	EXPECT_EQ(kvWorld_GetSensorEvents(scene.worldId).beginCount, 0) << "a steady crowd gives no events";

	// The sensor is gone before the step, yet each of its 30 visitors must still get an end event,
	// so that a listener's begin and end events balance.
	kvDestroyShape(scene.sensor, false);
	kvWorld_Step(scene.worldId, 0.0f, 4);
	events = kvWorld_GetSensorEvents(scene.worldId);
	EXPECT_EQ(events.endCount, 30);
	EXPECT_EQ(events.beginCount, 0);
	EXPECT_EQ(CheckWorld(scene.worldId), 0);
	kvDestroyWorld(scene.worldId);
}

// Statistics

TEST_F(WorldStepTest, CountersDescribeAKnownScene)
{
	kvWorldId worldId = MakeWorld(2);
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
	kvBoxHull slab = kvMakeBoxHull(10.0f, 0.5f, 10.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(ground, &def, &slab.base);
	for (int32_t i = 0; i < 3; ++i)
	{
		// The boxes are 3 apart and 1 wide, so each touches only the ground. That gives three
		// contacts, and four islands for the four dynamic bodies.
		kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 3.0f * (float)i, 0.999f, 0.0f });
		AddBox(box, 0.5f);
	}
	kvBodyId far = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 20.0f, 0.0f });
	AddSphereWith(far, 0.5f, def);

	// Without recycling the second step has to collide the hulls again, which is what the hull and
	// cache counters measure. The first step fills the cache and the second one finds it.
	kvWorld_SetContactRecycleDistance(worldId, 0.0f);
	kvWorld_Step(worldId, 0.0f, 4);
	kvWorld_Step(worldId, 0.0f, 4);
	kvCounters c = kvWorld_GetCounters(worldId);
	EXPECT_EQ(c.bodyCount, 5);
	EXPECT_EQ(c.shapeCount, 5);
	EXPECT_EQ(c.contactCount, 3);
	EXPECT_EQ(c.islandCount, 4) << "contacts with the static ground join no islands";
	EXPECT_EQ(c.awakeContactCount, 3);
	EXPECT_EQ(c.manifoldCountHistogram[0], 3);
	EXPECT_EQ(c.manifoldCountHistogram[7], 0);
	EXPECT_EQ(c.hullCollideCount, 3);
	EXPECT_EQ(c.satCacheHitCount, 3) << "unmoved boxes reuse their axes";
	EXPECT_EQ(c.recycledContactCount, 0);
	// The contacts are summed over all colours, as the test does not depend on which colour each
	// one is given.
	int32_t colored = 0;
	for (int32_t k = 0; k < 24; ++k)
	{
		colored += c.colorCounts[k];
	}
	EXPECT_EQ(colored, 3);
	// The byte count is asked for without naming a world, so both values agree only if nothing is
	// allocated or freed between the two calls.
	EXPECT_EQ(c.byteCount, kvGetByteCount());

	// One static and four dynamic bodies with one shape each, and three contacts, give the marks
	// 1, 4, 1, 4 and 3.
	int32_t marks[5];
	kvWorld_GetMaxCapacity(worldId, marks);
	EXPECT_EQ(marks[0], 1);
	EXPECT_EQ(marks[1], 4);
	EXPECT_EQ(marks[2], 1);
	EXPECT_EQ(marks[3], 4);
	EXPECT_EQ(marks[4], 3);
	kvDestroyWorld(worldId);
}

namespace
{
// The log callback receives only the message, so the captured lines are kept in a static. Each
// test clears it before it installs the callback.
std::vector<std::string> s_lines;
void CaptureLine(const char* message)
{
	s_lines.push_back(message);
}
} // namespace

TEST_F(WorldStepTest, MemoryReportListsEveryItemAndItsTotal)
{
	kvWorldId worldId = MakeWorld(2);
	BuildCrowd(worldId, 9, 100);
	kvWorld_Step(worldId, 0.0f, 4);
	s_lines.clear();
	kvSetLogFcn(CaptureLine);
	kvWorld_DumpMemoryStats(worldId);
	// The default logger is put back before the checks, so no other message can join the captured
	// lines.
	kvSetLogFcn(kvDefaultLogFcn);

	// The prefixes in the order of the report. Entries without a colon are section headings and
	// carry no number.
	const char* expected[] = { "id pools", "body ids: ", "solver set ids: ", "joint ids: ", "contact ids: ",
							   "island ids: ", "shape ids: ", "world arrays", "bodies: ", "solver sets: ", "joints: ",
							   "contacts: ", "islands: ", "island links: ", "shapes: ", "sensors: ", "owned arrays",
							   "sensor overlaps: ", "hulls", "database: ", "hull data: ", "broad-phase", "static tree: ",
							   "kinematic tree: ", "dynamic tree: ", "movedProxies: ", "moveArray: ", "pairSet: ",
							   "manifold allocators", "allocator array: ", "blocks: ", "solver sets", "body sim: ",
							   "body state: ", "joint sim: ", "contact sim: ", "island sim: ", "constraint graph",
							   "body bit sets: ", "joint sim: ", "contact sim: ", "task contexts", "worker: ",
							   "sensor: ", "events: ", "debug draw: ", "stack allocator: ", "total: " };
	// Must stop the test on a mismatch, because the loop below uses one index for both lists.
	ASSERT_EQ(s_lines.size(), sizeof(expected) / sizeof(expected[0]));
	long sum = 0;
	for (size_t i = 0; i < s_lines.size(); ++i)
	{
		// A reverse search starting at position 0 can match only there, so this tests whether the
		// line starts with the expected text.
		EXPECT_EQ(s_lines[i].rfind(expected[i], 0), 0u) << "line " << i << ": " << s_lines[i];
		size_t colon = s_lines[i].find(": ");
		// The last line is the total itself and must stay out of the sum.
		if (colon != std::string::npos && i + 1 < s_lines.size())
		{
			sum += atol(s_lines[i].c_str() + colon + 2);
		}
	}
	char total[64];
	// Integer division drops the remainder: a sum of 5000 bytes is expected as 4 KB.
	snprintf(total, sizeof(total), "total: %u KB", (unsigned)(sum / 1024));
	EXPECT_EQ(s_lines.back(), total);
	EXPECT_GT(sum, 0);
	kvDestroyWorld(worldId);
}

TEST_F(WorldStepTest, SubstepsBeyondWhatOneStepHoldsAreClampedAndTheStepReturns)
{
	// Twenty boxes on the ground fill one colour with more than one block, so every colour stage
	// goes through the stage word and its 16-bit sync index.
	kvWorldId worldId = MakeWorld(2);
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(20.0f, 0.5f, 20.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(ground, &def, &slab.base);
	std::vector<kvBodyId> boxes;
	for (int32_t i = 0; i < 20; ++i)
	{
		// The slab's top is at 0 and the boxes' centres are at 0.5, so they start at rest on it.
		// With a spacing of 1.5 they stay 0.5 apart and touch only the ground; no two contacts
		// share a dynamic body, so they can share a colour.
		boxes.push_back(MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 1.5f * (float)(i % 5), 0.5f, 1.5f * (float)(i / 5) }));
		AddBox(boxes.back(), 0.5f);
	}
	kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	int32_t fullest = 0;
	for (const kvGraphColor& color : WorldOf(worldId)->constraintGraph.colors)
	{
		fullest = std::max(fullest, color.contactIds.count);
	}
	// A precondition of the scene and not the result under test: with a smaller colour the large
	// step below would not take the path it is meant to cover.
	ASSERT_GT(fullest, 16) << "one colour needs more than one block";

	s_lines.clear();
	kvSetLogFcn(CaptureLine);
	kvWorld_Step(worldId, 1.0f / 60.0f, 32768);
	kvSetLogFcn(kvDefaultLogFcn);
	ASSERT_EQ(s_lines.size(), 1u);
	// The one message must name the count that was asked for, not the clamped one.
	EXPECT_NE(s_lines[0].find("32768 substeps"), std::string::npos) << s_lines[0];

	// Ordinary steps afterwards show that the large step left the bodies and the solver's data in
	// a usable state.
	for (int32_t step = 0; step < 10; ++step)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	for (kvBodyId box : boxes)
	{
		EXPECT_NEAR(kvBody_GetPosition(box).y, 0.5f, KV_LINEAR_SLOP) << "the boxes still rest on the ground";
		EXPECT_LT(kvLength(kvBody_GetLinearVelocity(box)), 0.01f);
	}
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
}

namespace
{
kvWorldId s_lockedWorld;
kvCounters s_countersInCallback;
float s_frictionSeen;
// Runs inside a step and calls back into the same world. The counters must read as zeros there,
// and the nested step must be turned away; if it ran, it would collide the same pair and end up
// here again. The fixed result of 0.25 differs from the shapes' own 0.3, so its source can be
// told.
float RecordingFriction(float a, uint64_t, float b, uint64_t)
{
	s_countersInCallback = kvWorld_GetCounters(s_lockedWorld);
	kvWorld_Step(s_lockedWorld, 1.0f, 4);
	s_frictionSeen = a + b;
	return 0.25f;
}
} // namespace

TEST_F(WorldStepTest, SettingsClampAndCallbacksSeeALockedWorld)
{
	// One worker is enough here, and it keeps the callback's plain statics from being written by
	// several threads at once.
	kvWorldId worldId = MakeWorld(1);
	// Must be set before the first step, because the callback has no other way to reach the world.
	s_lockedWorld = worldId;
	kvWorld_SetRestitutionThreshold(worldId, -2.0f);
	EXPECT_EQ(kvWorld_GetRestitutionThreshold(worldId), 0.0f);
	kvWorld_SetHitEventThreshold(worldId, 7.0f);
	kvWorld_SetHitEventThreshold(worldId, INFINITY);
	EXPECT_EQ(kvWorld_GetHitEventThreshold(worldId), 7.0f) << "a non-finite threshold is refused";
	float speedLimit = kvWorld_GetMaximumLinearSpeed(worldId);
	kvWorld_SetMaximumLinearSpeed(worldId, -3.0f);
	// Out-of-range values are treated in two ways: a negative restitution threshold becomes zero,
	// while a refused value leaves the earlier setting in place.
	EXPECT_EQ(kvWorld_GetMaximumLinearSpeed(worldId), speedLimit) << "a negative speed limit is refused";

	kvWorld_SetFrictionCallback(worldId, RecordingFriction);
	kvBodyId a = MakeBody(worldId, kvBodyType_dynamic, kvVec3_zero);
	kvBodyId b = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.9f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.material.friction = 0.3f;
	AddSphereWith(a, 0.5f, def);
	AddSphereWith(b, 0.5f, def);
	kvWorld_Step(worldId, 0.0f, 4);
	kvWorld* world = WorldOf(worldId);
	EXPECT_EQ(world->contacts.data[0].friction, 0.25f);
	EXPECT_EQ(s_countersInCallback.contactCount, 0) << "statistics read as zeros inside the step";
	EXPECT_EQ(s_countersInCallback.bodyCount, 0);

	kvWorld_SetFrictionCallback(worldId, nullptr);
	// With recycling off the contact is computed again, so the default mixing can replace the 0.25
	// left by the callback. For two equal shapes it gives sqrt(0.3 * 0.3) = 0.3.
	kvWorld_SetContactRecycleDistance(worldId, 0.0f);
	kvWorld_Step(worldId, 0.0f, 4);
	EXPECT_FLOAT_EQ(world->contacts.data[0].friction, 0.3f) << "the default mixes by square root";
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
}

// Compounds

namespace
{
// Three spheres along x at -2, 0 and 2.
kvCompound* MakeSphereRow()
{
	kvCompoundSphereDef spheres[3];
	for (int32_t i = 0; i < 3; ++i)
	{
		// Child i lies at x = 2 * (i - 1), so the child indices 0, 1 and 2 run from left to right.
		// The caller destroys the compound.
		spheres[i].sphere = kvSphere{ kvVec3{ 2.0f * (float)(i - 1), 0.0f, 0.0f }, 0.5f };
		spheres[i].material = kvDefaultSurfaceMaterial();
	}
	kvCompoundDef def = {};
	def.spheres = spheres;
	def.sphereCount = 3;
	return kvCreateCompound(&def);
}

// Sorted because the order of the contacts is not the point here. Duplicates are kept, so a child
// paired twice would show up.
std::vector<int32_t> ChildIndices(kvWorldId worldId)
{
	kvWorld* world = WorldOf(worldId);
	std::vector<int32_t> children;
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		if (world->contacts.data[i].contactId != -1)
		{
			children.push_back(world->contacts.data[i].childIndex);
		}
	}
	std::sort(children.begin(), children.end());
	return children;
}
} // namespace

// The same overlap is found from either side: once by a new box over the compound, once by the
// compound's own proxy after a reset. Both must give one contact for each child that the box
// reaches.
TEST_F(WorldStepTest, CompoundPairsOncePerOverlappingChild)
{
	kvCompound* compound = MakeSphereRow();
	ASSERT_NE(compound, nullptr);
	struct Case
	{
		const char* name;
		bool compoundBuffered;
	};
	for (const Case& c : { Case{ "moving box over a resting compound", false }, Case{ "compound proxy rebuilt", true } })
	{
		kvWorldId worldId = MakeWorld(2);
		kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
		if (c.compoundBuffered)
		{
			AddBox(box, 0.8f);
			// This step lets the box's proxy settle before the compound exists, so that the search
			// starts from the compound.
			kvWorld_Step(worldId, 0.0f, 4);
		}
		kvBodyId holder = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvShapeDef def = kvDefaultShapeDef();
		kvShapeId compoundShape = kvCreateBakedCompoundShape(holder, &def, compound);
		if (c.compoundBuffered)
		{
			// As a filter or geometry change does: the compound's own proxy looks for pairs.
			kvResetProxy(WorldOf(worldId), ShapeOf(compoundShape));
		}
		else
		{
			AddBox(box, 0.8f);
		}
		kvWorld_Step(worldId, 0.0f, 4);
		EXPECT_EQ(CheckWorld(worldId), 0) << c.name;
		// The box spans x in [0.2, 1.8]: the children at 0 and 2 only.
		EXPECT_EQ(ChildIndices(worldId), (std::vector<int32_t>{ 1, 2 })) << c.name;

		kvWorld_Step(worldId, 0.0f, 4);
		int32_t touching = 0;
		kvWorld* world = WorldOf(worldId);
		for (int32_t i = 0; i < world->contacts.count; ++i)
		{
			const kvContact* contact = world->contacts.data + i;
			if (contact->contactId != -1 && (contact->flags & KV_CONTACT_TOUCHING) != 0)
			{
				touching += 1;
				// Anchors are relative to the compound body (here its origin): the child's sphere lies
				// around x = 2 * (child - 1).
				float x = contact->manifolds[0].points[0].anchorA.x;
				// The sphere's radius is 0.5 and the rest is tolerance. Child 1 must have its
				// anchor near 0 and child 2 near 2, which shows that the child's offset is
				// included.
				EXPECT_NEAR(x, 2.0f * (float)(contact->childIndex - 1), 0.6f) << c.name;
			}
		}
		EXPECT_EQ(touching, 2) << c.name;
		kvDestroyWorld(worldId);
	}
	// Both cases build their shape from this one compound, so it is freed only after the last
	// world is gone.
	kvDestroyCompound(compound);
}

namespace
{
// Refuses each contact it is asked about. The contact itself lives on without a manifold and stops
// touching.
bool VetoAll(kvShapeId, kvShapeId, kvVec3, kvVec3, void*)
{
	return false;
}
} // namespace

TEST_F(WorldStepTest, PreSolveVetoAndFastMeshBodiesSkipTheShortcuts)
{
	kvMesh* mesh = kvCreateGridMesh(4, 4, 0, true, 1.0f);
	ASSERT_NE(mesh, nullptr);
	kvWorldId worldId = MakeWorld(2);
	kvShapeDef groundDef = kvDefaultShapeDef();
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
	kvShapeId meshShape = kvCreateMeshShape(ground, &groundDef, mesh, kvVec3_one);
	kvAABB bounds = kvShape_GetAABB(meshShape);
	float top = 0.5f * (bounds.lowerBound.y + bounds.upperBound.y);

	kvShapeDef def = kvDefaultShapeDef();
	// Set on the box on the mesh as well, so that the check at the end shows that mesh contacts
	// are left out even when their shape asks for the callback.
	def.enablePreSolveEvents = true;
	kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.3f, top + 0.499f, 0.2f });
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvCreateHullShape(box, &def, &cube.base);

	kvWorld_Step(worldId, 0.0f, 4);
	ASSERT_EQ(kvWorld_GetCounters(worldId).contactCount, 1);
	kvWorld_Step(worldId, 0.0f, 4);
	EXPECT_EQ(kvWorld_GetCounters(worldId).recycledContactCount, 1) << "a resting box on a mesh is recycled";

	// A fast body's mesh contact is always recomputed.
	kvWorld* world = WorldOf(worldId);
	// Set by hand, since a step of zero time gives no body any speed. It is cleared again below so
	// that it does not affect the later steps.
	kvGetBodySim(world, BodyOf(box))->flags |= kvBodyFlag_isFast;
	kvWorld_Step(worldId, 0.0f, 4);
	EXPECT_EQ(kvWorld_GetCounters(worldId).recycledContactCount, 0);
	kvGetBodySim(world, BodyOf(box))->flags &= ~(uint32_t)kvBodyFlag_isFast;

	// A veto makes a convex contact stop touching though the shapes overlap.
	kvBodyId slab = MakeBody(worldId, kvBodyType_static, kvVec3{ 20.0f, 0.0f, 0.0f });
	kvBoxHull slabHull = kvMakeBoxHull(2.0f, 0.5f, 2.0f);
	kvCreateHullShape(slab, &groundDef, &slabHull.base);
	kvBodyId other = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 20.0f, 0.999f, 0.0f });
	kvCreateHullShape(other, &def, &cube.base);
	kvWorld_Step(worldId, 0.0f, 4);
	ASSERT_EQ(kvWorld_GetCounters(worldId).contactCount, 2);
	const kvContact* contact = world->contacts.data + 1;
	ASSERT_NE(contact->flags & KV_CONTACT_TOUCHING, 0u);
	kvWorld_SetPreSolveCallback(worldId, VetoAll, nullptr);
	// Nothing has moved since the last step, so with recycling on the old manifold could be kept.
	// Turning it off makes sure that the contact is computed again and the callback is asked.
	kvWorld_SetContactRecycleDistance(worldId, 0.0f);
	kvWorld_Step(worldId, 0.0f, 4);
	EXPECT_EQ(contact->flags & KV_CONTACT_TOUCHING, 0u);
	EXPECT_EQ(contact->manifoldCount, 0);
	EXPECT_NE(world->contacts.data[0].flags & KV_CONTACT_TOUCHING, 0u) << "mesh contacts are not asked";
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
	kvDestroyMesh(mesh);
}
