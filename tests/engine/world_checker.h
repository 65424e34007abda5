// Consistency checker of a whole world, and the contact state changes a step makes, for tests that
// drive the world's topology directly.
//
// CheckWorld runs the engine's own checks, in any build: every body, shape, contact, joint and
// island lies in exactly one place (its solver set, or a graph colour) and every index points back
// at its owner; islands hold exactly the non-static bodies of their set and the links that name
// them, and are connected when nothing was removed; regular graph colours hold no dynamic body twice
// and their body bits match their constraints; body lists, the pair set, the trees, the move buffer
// and the id pools agree with the records.
#pragma once

#include "kv_test.h"
#include "world/physics_world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtest
{

inline int32_t LiveIdCount(const kvIdPool* pool)
{
	return pool->nextIndex - pool->freeCount;
}

// Collects the engine's log lines while it lives, then puts the previous log hook back.
class LogCapture
{
public:
	LogCapture()
		: m_previous(kvLogHandler)
	{
		Lines().clear();
		kvSetLogFcn(Capture);
	}
	~LogCapture()
	{
		kvSetLogFcn(m_previous);
	}
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;

	static std::vector<std::string>& Lines()
	{
		static std::vector<std::string> lines;
		return lines;
	}
	// The last line logged, empty when none.
	static std::string Last()
	{
		return Lines().empty() ? std::string() : Lines().back();
	}

private:
	static void Capture(const char* message)
	{
		Lines().push_back(message);
	}
	kvLogFcn* m_previous;
};

// Fails the current test with the engine's message for each check that fails; returns the number
// of failed checks.
inline int CheckWorld(kvWorldId worldId)
{
	if (!kvWorld_IsValid(worldId))
	{
		ADD_FAILURE() << "world id is not valid";
		return 1;
	}
	const kvWorld* world = kvGetWorldFromId(worldId);
	struct PoolCheck
	{
		const char* name;
		const kvIdPool* pool;
	} pools[] = {
		{ "body ids", &world->bodyIdPool },
		{ "solver set ids", &world->solverSetIdPool },
		{ "joint ids", &world->jointIdPool },
		{ "contact ids", &world->contactIdPool },
		{ "island ids", &world->islandIdPool },
		{ "shape ids", &world->shapeIdPool },
	};

	int failures = 0;
	LogCapture capture;
	auto run = [&](const char* name, bool valid) {
		if (!valid)
		{
			failures += 1;
			ADD_FAILURE() << name << ": " << LogCapture::Last();
		}
		return valid;
	};
	bool placed = run("solver sets", kvCheckSolverSets(world));
	bool contacts = run("contacts", kvCheckContacts(world));
	// Connectivity repeats the two above first; run it only when they passed.
	if (placed && contacts)
	{
		run("connectivity", kvCheckConnectivity(world));
	}
	run("broad phase", kvCheckBroadPhase(&world->broadPhase));
	for (const PoolCheck& entry : pools)
	{
		run(entry.name, kvCheckIdPool(entry.pool));
	}
	return failures;
}

// The determinism tests' one hash of body state: FNV-1a over the raw bits of every live body's
// transform and, for awake bodies, its linear and angular velocity, in body order. Any difference
// in any bit changes it. Most tests compare it within one run; the pinned-scene test stores it.
inline uint64_t HashBodyStates(kvWorld* world)
{
	uint64_t hash = 14695981039346656037ull;
	auto mix = [&hash](const void* data, size_t size) {
		const unsigned char* p = (const unsigned char*)data;
		for (size_t i = 0; i < size; ++i)
		{
			hash = (hash ^ p[i]) * 1099511628211ull;
		}
	};
	for (int32_t i = 0; i < world->bodies.count; ++i)
	{
		const kvBody* body = world->bodies.data + i;
		if (body->setIndex == -1)
		{
			continue;
		}
		kvTransform transform = kvGetBodyTransformQuick(world, body);
		mix(&transform, sizeof(transform));
		const kvBodyState* state = kvGetBodyState(world, body);
		if (state != nullptr)
		{
			mix(&state->linearVelocity, sizeof(kvVec3));
			mix(&state->angularVelocity, sizeof(kvVec3));
		}
	}
	return hash;
}

inline uint64_t HashBodyStates(kvWorldId worldId)
{
	return HashBodyStates(kvGetWorldFromId(worldId));
}

// What a step does to a contact that began touching: it must lie in the awake set.
inline void BeginTouch(kvWorld* world, kvContact* contact)
{
	ASSERT_EQ(contact->setIndex, kv_awakeSet);
	ASSERT_EQ(contact->colorIndex, -1);
	contact->flags |= KV_CONTACT_TOUCHING | KV_CONTACT_MANIFOLD_TOUCHING;
	kvLinkContact(world, contact);
	int32_t localIndex = contact->localIndex;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	kvAddContactToGraph(world, contact);
	if (kvArrayRemoveSwap(&awakeSet->contactIds, localIndex) != -1)
	{
		world->contacts.data[awakeSet->contactIds.data[localIndex]].localIndex = localIndex;
	}
}

// What a step does to a contact that stopped touching.
inline void EndTouch(kvWorld* world, kvContact* contact)
{
	ASSERT_NE(contact->colorIndex, -1);
	contact->flags &= ~(uint32_t)(KV_CONTACT_TOUCHING | KV_CONTACT_MANIFOLD_TOUCHING);
	int32_t colorIndex = contact->colorIndex;
	int32_t localIndex = contact->localIndex;
	kvUnlinkContact(world, contact);
	contact->colorIndex = -1;
	contact->bodySimIndexA = -1;
	contact->bodySimIndexB = -1;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	contact->localIndex = awakeSet->contactIds.count;
	kvArrayPush(&awakeSet->contactIds, contact->contactId, KV_SET_CONTACT_CAPACITY);
	kvRemoveContactFromGraph(world, contact->edges[0].bodyId, contact->edges[1].bodyId, colorIndex, localIndex,
							 (contact->flags & KV_CONTACT_MESH) != 0);
}

// Test scenes

inline kvBodyId MakeBody(kvWorldId worldId, kvBodyType type, kvVec3 position, bool awake = true, bool enabled = true)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	def.isAwake = awake;
	def.isEnabled = enabled;
	return kvCreateBody(worldId, &def);
}

inline kvShapeId AddSphere(kvBodyId bodyId, float radius = 0.5f, kvVec3 center = kvVec3{ 0.0f, 0.0f, 0.0f })
{
	kvShapeDef def = kvDefaultShapeDef();
	kvSphere sphere = { center, radius };
	return kvCreateSphereShape(bodyId, &def, &sphere);
}

inline kvWorld* WorldOf(kvWorldId worldId)
{
	return kvGetWorldFromId(worldId);
}

inline kvBody* BodyOf(kvBodyId bodyId)
{
	return kvGetWorld(bodyId.world0)->bodies.data + (bodyId.index1 - 1);
}

inline kvShape* ShapeOf(kvShapeId shapeId)
{
	return kvGetWorld(shapeId.world0)->shapes.data + (shapeId.index1 - 1);
}

// The contact the broad phase would make for two shapes; null when none was made. The pointer
// stays valid until the contact array grows (worlds reserve 16 records).
inline kvContact* Connect(kvWorldId worldId, kvShapeId shapeIdA, kvShapeId shapeIdB)
{
	kvWorld* world = WorldOf(worldId);
	int32_t before = world->contactIdPool.nextIndex - world->contactIdPool.freeCount;
	int32_t nextId = world->contactIdPool.freeCount > 0
						 ? world->contactIdPool.freeIds[world->contactIdPool.freeCount - 1]
						 : world->contactIdPool.nextIndex;
	kvCreateContact(world, ShapeOf(shapeIdA), ShapeOf(shapeIdB), 0);
	int32_t after = world->contactIdPool.nextIndex - world->contactIdPool.freeCount;
	return after > before ? world->contacts.data + nextId : nullptr;
}

// A bare joint between two bodies (a filter joint: no solver rows), placed as joint creation places one between awake or static
// bodies: in a graph colour when either body is awake, linked into their islands. Sleeping bodies
// are woken first. Returns the joint id.
inline int32_t AddTestJoint(kvWorldId worldId, kvBodyId bodyIdA, kvBodyId bodyIdB, bool collideConnected)
{
	kvWorld* world = WorldOf(worldId);
	kvBody* bodyA = BodyOf(bodyIdA);
	kvBody* bodyB = BodyOf(bodyIdB);
	kvWakeBody(world, bodyA);
	kvWakeBody(world, bodyB);

	int32_t jointId = kvAllocId(&world->jointIdPool);
	if (jointId == world->joints.count)
	{
		kvArrayAddZeroed(&world->joints, 16);
	}
	kvJoint* joint = world->joints.data + jointId;
	uint16_t generation = joint->generation;
	memset((void*)joint, 0, sizeof(kvJoint));
	joint->generation = (uint16_t)(generation + 1);
	joint->jointId = jointId;
	joint->type = kv_filterJoint;
	joint->collideConnected = collideConnected;
	joint->islandId = -1;
	joint->islandIndex = -1;

	kvBody* bodies[2] = { bodyA, bodyB };
	for (int32_t edgeIndex = 0; edgeIndex < 2; ++edgeIndex)
	{
		kvBody* body = bodies[edgeIndex];
		kvJointEdge* edge = joint->edges + edgeIndex;
		int32_t key = (jointId << 1) | edgeIndex;
		edge->bodyId = body->id;
		edge->prevKey = -1;
		edge->nextKey = body->headJointKey;
		if (body->headJointKey != -1)
		{
			world->joints.data[body->headJointKey >> 1].edges[body->headJointKey & 1].prevKey = key;
		}
		body->headJointKey = key;
		body->jointCount += 1;
	}

	kvJointSim* sim = nullptr;
	if (bodyA->setIndex == kv_awakeSet || bodyB->setIndex == kv_awakeSet)
	{
		joint->setIndex = kv_awakeSet;
		sim = kvCreateJointInGraph(world, joint);
	}
	else
	{
		// Neither body awake: both static here.
		kvSolverSet* set = world->solverSets.data + kv_staticSet;
		joint->setIndex = kv_staticSet;
		joint->colorIndex = -1;
		joint->localIndex = set->jointSims.count;
		sim = kvArrayAddZeroed(&set->jointSims, KV_JOINT_SIM_CAPACITY);
	}
	sim->jointId = jointId;
	sim->bodyIdA = bodyA->id;
	sim->bodyIdB = bodyB->id;
	sim->type = kv_filterJoint;

	if (joint->setIndex == kv_awakeSet && (bodyA->islandId != -1 || bodyB->islandId != -1))
	{
		kvLinkJoint(world, joint);
	}
	return jointId;
}

} // namespace kvtest

// A fresh world per test, checked whole before it is destroyed.
class KelvoWorldTest : public KelvoTest
{
protected:
	void SetUp() override
	{
		KelvoTest::SetUp();
		kvWorldDef def = kvDefaultWorldDef();
		m_worldId = kvCreateWorld(&def);
		ASSERT_TRUE(kvWorld_IsValid(m_worldId));
		m_world = kvGetWorldFromId(m_worldId);
	}

	void TearDown() override
	{
		if (kvWorld_IsValid(m_worldId))
		{
			kvtest::CheckWorld(m_worldId);
			kvDestroyWorld(m_worldId);
		}
		KelvoTest::TearDown();
	}

	kvWorldId m_worldId = {};
	kvWorld* m_world = nullptr;
};
