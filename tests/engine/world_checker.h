// Consistency checker of a whole world, and the contact state changes a step makes, for tests that
// drive the world's topology directly.
//
// CheckWorld verifies: every body, shape, contact, joint and island lies in exactly one place (its
// solver set, or a graph colour) and every index points back at its owner; islands hold exactly
// the non-static bodies of their set and the links that name them; regular graph colours hold no
// dynamic body twice and their body bits match their constraints; body lists, the pair set and the
// move buffer agree with the records.
#pragma once

#include "kv_test.h"
#include "world/physics_world.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvtest
{

inline int32_t LiveIdCount(const kvIdPool* pool)
{
	return pool->nextIndex - pool->freeCount;
}

// Fails the current test with a message for each broken rule; returns the number of failures.
inline int CheckWorld(kvWorldId worldId)
{
	int failures = 0;
	auto fail = [&failures](const std::string& message) {
		failures += 1;
		if (failures <= 20)
		{
			ADD_FAILURE() << message;
		}
	};
#define KV_CHECK(condition, message) \
	do \
	{ \
		if (!(condition)) \
		{ \
			fail(std::string(#condition) + ": " + (message)); \
		} \
	} while (0)

	if (!kvWorld_IsValid(worldId))
	{
		fail("world id is not valid");
		return failures;
	}
	kvWorld* world = kvGetWorldFromId(worldId);
	const int32_t setCount = world->solverSets.count;
	const int32_t bodyCapacity = world->bodies.count;

	// Solver sets and what they hold.
	int32_t simCount = 0;
	int32_t setContactCount = 0;
	int32_t setJointCount = 0;
	int32_t setIslandCount = 0;
	int32_t liveSetCount = 0;
	for (int32_t s = 0; s < setCount; ++s)
	{
		const kvSolverSet* set = world->solverSets.data + s;
		std::string where = "set " + std::to_string(s);
		if (set->setIndex == -1)
		{
			KV_CHECK(s >= kv_firstSleepingSet, where + " permanent set freed");
			KV_CHECK(set->bodySims.count == 0 && set->contactIds.count == 0 && set->jointSims.count == 0 &&
						 set->islandIds.count == 0 && set->bodySims.data == nullptr,
					 where + " free set keeps arrays");
			continue;
		}
		liveSetCount += 1;
		KV_CHECK(set->setIndex == s, where + " setIndex");
		if (s >= kv_firstSleepingSet)
		{
			KV_CHECK(set->bodySims.count > 0, where + " sleeping set without bodies");
		}
		if (s == kv_awakeSet)
		{
			KV_CHECK(set->bodyStates.count == set->bodySims.count, where + " states and sims differ");
			KV_CHECK(set->jointSims.count == 0, where + " awake joints must live in the graph");
		}
		else
		{
			KV_CHECK(set->bodyStates.count == 0, where + " states outside the awake set");
		}

		for (int32_t i = 0; i < set->bodySims.count; ++i)
		{
			int32_t bodyId = set->bodySims.data[i].bodyId;
			KV_CHECK(0 <= bodyId && bodyId < bodyCapacity, where + " sim body id out of range");
			if (bodyId < 0 || bodyId >= bodyCapacity)
			{
				continue;
			}
			const kvBody* body = world->bodies.data + bodyId;
			KV_CHECK(body->id == bodyId, where + " sim names a free body " + std::to_string(bodyId));
			KV_CHECK(body->setIndex == s && body->localIndex == i,
					 where + " body " + std::to_string(bodyId) + " does not point back at its sim");
			simCount += 1;
		}
		for (int32_t i = 0; i < set->contactIds.count; ++i)
		{
			int32_t contactId = set->contactIds.data[i];
			KV_CHECK(0 <= contactId && contactId < world->contacts.count, where + " contact id out of range");
			if (contactId < 0 || contactId >= world->contacts.count)
			{
				continue;
			}
			const kvContact* contact = world->contacts.data + contactId;
			KV_CHECK(contact->contactId == contactId, where + " lists a free contact");
			KV_CHECK(contact->setIndex == s && contact->colorIndex == -1 && contact->localIndex == i,
					 where + " contact " + std::to_string(contactId) + " does not point back");
			bool touching = (contact->flags & KV_CONTACT_TOUCHING) != 0;
			if (s == kv_disabledSet || s == kv_awakeSet)
			{
				KV_CHECK(touching == false, where + " holds a touching contact outside the graph");
			}
			else
			{
				KV_CHECK(touching, where + " sleeping set holds a non-touching contact");
			}
			setContactCount += 1;
		}
		for (int32_t i = 0; i < set->jointSims.count; ++i)
		{
			int32_t jointId = set->jointSims.data[i].jointId;
			KV_CHECK(0 <= jointId && jointId < world->joints.count, where + " joint id out of range");
			if (jointId < 0 || jointId >= world->joints.count)
			{
				continue;
			}
			const kvJoint* joint = world->joints.data + jointId;
			KV_CHECK(joint->jointId == jointId && joint->setIndex == s && joint->colorIndex == -1 &&
						 joint->localIndex == i,
					 where + " joint does not point back");
			setJointCount += 1;
		}
		for (int32_t i = 0; i < set->islandIds.count; ++i)
		{
			int32_t islandId = set->islandIds.data[i];
			KV_CHECK(0 <= islandId && islandId < world->islands.count, where + " island id out of range");
			if (islandId < 0 || islandId >= world->islands.count)
			{
				continue;
			}
			const kvIsland* island = world->islands.data + islandId;
			KV_CHECK(island->islandId == islandId && island->setIndex == s && island->localIndex == i,
					 where + " island " + std::to_string(islandId) + " does not point back");
			KV_CHECK(s == kv_awakeSet || s >= kv_firstSleepingSet, where + " static or disabled set holds islands");
			setIslandCount += 1;
		}
	}
	KV_CHECK(liveSetCount == LiveIdCount(&world->solverSetIdPool), "solver set id pool count");

	// Bodies and their lists.
	int32_t liveBodyCount = 0;
	int32_t listedShapeCount = 0;
	for (int32_t b = 0; b < bodyCapacity; ++b)
	{
		const kvBody* body = world->bodies.data + b;
		std::string where = "body " + std::to_string(b);
		if (body->id == -1)
		{
			KV_CHECK(body->setIndex == -1 && body->localIndex == -1, where + " free record keeps indices");
			continue;
		}
		liveBodyCount += 1;
		KV_CHECK(body->id == b, where + " id");
		KV_CHECK(0 <= body->setIndex && body->setIndex < setCount &&
					 world->solverSets.data[body->setIndex].setIndex == body->setIndex,
				 where + " lies in no live set");

		bool wantsIsland = body->setIndex == kv_awakeSet || body->setIndex >= kv_firstSleepingSet;
		if (wantsIsland)
		{
			KV_CHECK(body->type != kvBodyType_static, where + " static body outside the static set");
		}
		if (body->setIndex == kv_staticSet)
		{
			KV_CHECK(body->type == kvBodyType_static, where + " non-static body in the static set");
		}
		if (wantsIsland)
		{
			KV_CHECK(0 <= body->islandId && body->islandId < world->islands.count, where + " has no island");
			if (0 <= body->islandId && body->islandId < world->islands.count)
			{
				const kvIsland* island = world->islands.data + body->islandId;
				KV_CHECK(island->islandId == body->islandId, where + " island is free");
				KV_CHECK(island->setIndex == body->setIndex, where + " island lies in another set");
				KV_CHECK(0 <= body->islandIndex && body->islandIndex < island->bodyIds.count &&
							 island->bodyIds.data[body->islandIndex] == b,
						 where + " island index does not point back");
			}
		}
		else
		{
			KV_CHECK(body->islandId == -1 && body->islandIndex == -1, where + " static or disabled body in an island");
		}

		int32_t count = 0;
		int32_t prev = -1;
		for (int32_t shapeId = body->headShapeId; shapeId != -1 && count <= world->shapes.count;)
		{
			const kvShape* shape = world->shapes.data + shapeId;
			KV_CHECK(shape->id == shapeId && shape->bodyId == b && shape->prevShapeId == prev,
					 where + " shape list broken at " + std::to_string(shapeId));
			prev = shapeId;
			shapeId = shape->nextShapeId;
			count += 1;
		}
		KV_CHECK(count == body->shapeCount, where + " shape count");
		listedShapeCount += count;

		count = 0;
		int32_t prevKey = -1;
		for (int32_t key = body->headContactKey; key != -1 && count <= world->contacts.count;)
		{
			const kvContact* contact = world->contacts.data + (key >> 1);
			const kvContactEdge* edge = contact->edges + (key & 1);
			KV_CHECK(contact->contactId == (key >> 1) && edge->bodyId == b && edge->prevKey == prevKey,
					 where + " contact list broken at key " + std::to_string(key));
			prevKey = key;
			key = edge->nextKey;
			count += 1;
		}
		KV_CHECK(count == body->contactCount, where + " contact count");

		count = 0;
		prevKey = -1;
		for (int32_t key = body->headJointKey; key != -1 && count <= world->joints.count;)
		{
			const kvJoint* joint = world->joints.data + (key >> 1);
			const kvJointEdge* edge = joint->edges + (key & 1);
			KV_CHECK(joint->jointId == (key >> 1) && edge->bodyId == b && edge->prevKey == prevKey,
					 where + " joint list broken at key " + std::to_string(key));
			prevKey = key;
			key = edge->nextKey;
			count += 1;
		}
		KV_CHECK(count == body->jointCount, where + " joint count");
	}
	KV_CHECK(liveBodyCount == simCount, "every live body has exactly one sim");
	KV_CHECK(liveBodyCount == LiveIdCount(&world->bodyIdPool), "body id pool count");

	// Shapes and proxies.
	int32_t liveShapeCount = 0;
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		const kvShape* shape = world->shapes.data + i;
		std::string where = "shape " + std::to_string(i);
		if (shape->id == -1)
		{
			continue;
		}
		liveShapeCount += 1;
		KV_CHECK(shape->id == i, where + " id");
		KV_CHECK(0 <= shape->bodyId && shape->bodyId < bodyCapacity && world->bodies.data[shape->bodyId].id != -1,
				 where + " body is not live");
		if (shape->bodyId < 0 || shape->bodyId >= bodyCapacity)
		{
			continue;
		}
		const kvBody* body = world->bodies.data + shape->bodyId;
		if (body->setIndex == kv_disabledSet)
		{
			KV_CHECK(shape->proxyKey == -1, where + " of a disabled body has a proxy");
		}
		else
		{
			KV_CHECK(shape->proxyKey != -1, where + " has no proxy");
			if (shape->proxyKey != -1)
			{
				KV_CHECK(KV_PROXY_TYPE(shape->proxyKey) == body->type, where + " proxy in the wrong tree");
				KV_CHECK(kvBroadPhase_GetShapeIndex(&world->broadPhase, shape->proxyKey) == i,
						 where + " proxy does not name the shape");
			}
		}
		if (shape->sensorIndex != -1)
		{
			KV_CHECK(shape->sensorIndex < world->sensors.count &&
						 world->sensors.data[shape->sensorIndex].shapeId == i,
					 where + " sensor does not point back");
		}
		KV_CHECK(shape->materialCount >= 1, where + " has no material");
		KV_CHECK(shape->materialCount == 1 || shape->materials != nullptr, where + " material count without array");
	}
	KV_CHECK(liveShapeCount == listedShapeCount, "every live shape lies in its body's list");
	KV_CHECK(liveShapeCount == LiveIdCount(&world->shapeIdPool), "shape id pool count");

	int32_t proxyCount = 0;
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		proxyCount += world->broadPhase.trees[t].proxyCount;
	}
	int32_t shapesWithProxy = 0;
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		shapesWithProxy += world->shapes.data[i].id != -1 && world->shapes.data[i].proxyKey != -1 ? 1 : 0;
	}
	KV_CHECK(proxyCount == shapesWithProxy, "tree proxies and shape proxies differ");

	for (int32_t i = 0; i < world->broadPhase.moveArray.count; ++i)
	{
		int32_t key = world->broadPhase.moveArray.data[i];
		KV_CHECK(kvBroadPhase_IsBuffered(&world->broadPhase, key), "buffered key without its move bit");
	}
	int32_t moveBitCount = 0;
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		moveBitCount += (int32_t)kvCountSetBits(world->broadPhase.moveSets + t);
	}
	KV_CHECK(moveBitCount == world->broadPhase.moveArray.count, "move bits and move array differ");

	// Graph colours.
	int32_t graphContactCount = 0;
	int32_t graphJointCount = 0;
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		const kvGraphColor* color = world->constraintGraph.colors + c;
		std::string where = "colour " + std::to_string(c);
		std::map<int32_t, int32_t> dynamicUse;
		auto useBodies = [&](int32_t bodyIdA, int32_t bodyIdB, const std::string& what) {
			int32_t dynamicCount = 0;
			for (int32_t bodyId : { bodyIdA, bodyIdB })
			{
				const kvBody* body = world->bodies.data + bodyId;
				KV_CHECK(body->setIndex == kv_awakeSet || body->type == kvBodyType_static,
						 where + " " + what + " uses a body that is neither awake nor static");
				if (body->type == kvBodyType_dynamic)
				{
					dynamicUse[bodyId] += 1;
					dynamicCount += 1;
				}
			}
			if (c == 0)
			{
				KV_CHECK(dynamicCount == 2, where + " " + what + " is not between two dynamic bodies");
			}
			else if (c >= KV_DYNAMIC_COLOR_COUNT && c < KV_OVERFLOW_INDEX)
			{
				KV_CHECK(dynamicCount == 1, where + " " + what + " must have exactly one dynamic body");
			}
			else if (c < KV_OVERFLOW_INDEX)
			{
				KV_CHECK(dynamicCount >= 1, where + " " + what + " without a dynamic body");
			}
		};

		auto checkContact = [&](int32_t contactId, int32_t i, bool perManifold) {
			KV_CHECK(0 <= contactId && contactId < world->contacts.count, where + " contact id out of range");
			if (contactId < 0 || contactId >= world->contacts.count)
			{
				return;
			}
			const kvContact* contact = world->contacts.data + contactId;
			std::string what = "contact " + std::to_string(contactId);
			KV_CHECK(contact->contactId == contactId && contact->setIndex == kv_awakeSet && contact->colorIndex == c &&
						 contact->localIndex == i,
					 where + " " + what + " does not point back");
			KV_CHECK((contact->flags & KV_CONTACT_TOUCHING) != 0, where + " " + what + " is not touching");
			bool mesh = (contact->flags & KV_CONTACT_MESH) != 0;
			KV_CHECK(perManifold == (mesh || c == KV_OVERFLOW_INDEX), where + " " + what + " in the wrong list");
			useBodies(contact->edges[0].bodyId, contact->edges[1].bodyId, what);
			graphContactCount += 1;
		};

		for (int32_t i = 0; i < color->contactIds.count; ++i)
		{
			checkContact(color->contactIds.data[i], i, false);
		}
		for (int32_t i = 0; i < color->manifoldContacts.count; ++i)
		{
			checkContact(color->manifoldContacts.data[i].contactId, i, true);
		}
		for (int32_t i = 0; i < color->jointSims.count; ++i)
		{
			int32_t jointId = color->jointSims.data[i].jointId;
			const kvJoint* joint = world->joints.data + jointId;
			std::string what = "joint " + std::to_string(jointId);
			KV_CHECK(joint->jointId == jointId && joint->setIndex == kv_awakeSet && joint->colorIndex == c &&
						 joint->localIndex == i,
					 where + " " + what + " does not point back");
			useBodies(joint->edges[0].bodyId, joint->edges[1].bodyId, what);
			graphJointCount += 1;
		}

		if (c == KV_OVERFLOW_INDEX)
		{
			KV_CHECK(kvCountSetBits(&color->bodySet) == 0, where + " overflow colour keeps body bits");
			continue;
		}
		for (const auto& use : dynamicUse)
		{
			KV_CHECK(use.second == 1, where + " uses dynamic body " + std::to_string(use.first) + " " +
										  std::to_string(use.second) + " times");
			KV_CHECK(kvGetBit(&color->bodySet, (uint32_t)use.first), where + " misses the bit of a used body");
		}
		KV_CHECK(kvCountSetBits(&color->bodySet) == dynamicUse.size(), where + " keeps bits of unused bodies");
	}

	// Contacts: exactly one place, lists, islands and the pair set.
	int32_t liveContactCount = 0;
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		const kvContact* contact = world->contacts.data + i;
		std::string where = "contact " + std::to_string(i);
		if (contact->contactId == -1)
		{
			KV_CHECK(contact->setIndex == -1 && contact->colorIndex == -1 && contact->localIndex == -1,
					 where + " free record keeps indices");
			continue;
		}
		liveContactCount += 1;
		const kvShape* shapeA = world->shapes.data + contact->shapeIdA;
		const kvShape* shapeB = world->shapes.data + contact->shapeIdB;
		KV_CHECK(shapeA->id == contact->shapeIdA && shapeB->id == contact->shapeIdB, where + " names a free shape");
		KV_CHECK(contact->edges[0].bodyId == shapeA->bodyId && contact->edges[1].bodyId == shapeB->bodyId,
				 where + " edges do not name the shapes' bodies");
		KV_CHECK(kvContainsKey(&world->broadPhase.pairSet,
							   kvPairKey(contact->shapeIdA, contact->shapeIdB, contact->childIndex)),
				 where + " missing from the pair set");
		KV_CHECK(kvGetContactRegister(shapeA->type, shapeB->type).primary, where + " shapes in the wrong order");

		const kvBody* bodyA = world->bodies.data + contact->edges[0].bodyId;
		const kvBody* bodyB = world->bodies.data + contact->edges[1].bodyId;
		bool touching = (contact->flags & KV_CONTACT_TOUCHING) != 0;
		if (contact->setIndex == kv_awakeSet && touching)
		{
			KV_CHECK(contact->colorIndex != -1, where + " touching awake contact outside the graph");
		}
		if (contact->setIndex == kv_awakeSet && touching == false)
		{
			KV_CHECK(bodyA->setIndex == kv_awakeSet || bodyB->setIndex == kv_awakeSet,
					 where + " non-touching awake contact without an awake body");
		}
		if (contact->setIndex == kv_disabledSet)
		{
			KV_CHECK(bodyA->setIndex != kv_awakeSet && bodyB->setIndex != kv_awakeSet,
					 where + " parked although a body is awake");
		}

		bool hasIsland = bodyA->islandId != -1 || bodyB->islandId != -1;
		if (touching && hasIsland)
		{
			int32_t islandId = contact->islandId;
			KV_CHECK(islandId != -1, where + " touching contact not linked");
			if (islandId != -1)
			{
				const kvIsland* island = world->islands.data + islandId;
				KV_CHECK(0 <= contact->islandIndex && contact->islandIndex < island->contacts.count &&
							 island->contacts.data[contact->islandIndex].id == i,
						 where + " island index does not point back");
				KV_CHECK(islandId == bodyA->islandId || islandId == bodyB->islandId,
						 where + " linked to an island of neither body");
				if (bodyA->islandId != -1 && bodyB->islandId != -1)
				{
					KV_CHECK(bodyA->islandId == bodyB->islandId, where + " joins two islands");
				}
				KV_CHECK(island->setIndex == contact->setIndex, where + " island lies in another set");
			}
		}
		else
		{
			KV_CHECK(contact->islandId == -1, where + " linked although not touching");
		}
	}
	KV_CHECK(liveContactCount == setContactCount + graphContactCount, "every live contact lies in exactly one place");
	KV_CHECK(liveContactCount == LiveIdCount(&world->contactIdPool), "contact id pool count");
	KV_CHECK((int32_t)world->broadPhase.pairSet.count == liveContactCount, "pair set holds keys without contacts");

	// Joints.
	int32_t liveJointCount = 0;
	for (int32_t i = 0; i < world->joints.count; ++i)
	{
		const kvJoint* joint = world->joints.data + i;
		if (joint->jointId == -1)
		{
			continue;
		}
		liveJointCount += 1;
		std::string where = "joint " + std::to_string(i);
		if (joint->setIndex == kv_awakeSet || joint->setIndex >= kv_firstSleepingSet)
		{
			KV_CHECK(0 <= joint->islandId && joint->islandId < world->islands.count, where + " not linked");
			if (0 <= joint->islandId && joint->islandId < world->islands.count)
			{
				const kvIsland* island = world->islands.data + joint->islandId;
				KV_CHECK(island->setIndex == joint->setIndex, where + " island lies in another set");
				KV_CHECK(0 <= joint->islandIndex && joint->islandIndex < island->joints.count &&
							 island->joints.data[joint->islandIndex].id == i,
						 where + " island index does not point back");
			}
		}
		else
		{
			KV_CHECK(joint->islandId == -1, where + " linked outside the awake and sleeping sets");
		}
	}
	KV_CHECK(liveJointCount == setJointCount + graphJointCount, "every live joint lies in exactly one place");

	// Islands.
	int32_t liveIslandCount = 0;
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		const kvIsland* island = world->islands.data + i;
		std::string where = "island " + std::to_string(i);
		if (island->islandId == -1)
		{
			KV_CHECK(island->setIndex == -1 && island->bodyIds.count == 0, where + " free record keeps contents");
			continue;
		}
		liveIslandCount += 1;
		KV_CHECK(island->bodyIds.count > 0, where + " without bodies");
		for (int32_t n = 0; n < island->bodyIds.count; ++n)
		{
			const kvBody* body = world->bodies.data + island->bodyIds.data[n];
			KV_CHECK(body->islandId == i && body->islandIndex == n, where + " body does not point back");
		}
		for (int32_t n = 0; n < island->contacts.count; ++n)
		{
			const kvIslandLink* link = island->contacts.data + n;
			const kvContact* contact = world->contacts.data + link->id;
			KV_CHECK(contact->islandId == i && contact->islandIndex == n, where + " contact does not point back");
			KV_CHECK(link->bodyIdA == contact->edges[0].bodyId && link->bodyIdB == contact->edges[1].bodyId,
					 where + " link bodies differ from the contact's");
		}
		for (int32_t n = 0; n < island->joints.count; ++n)
		{
			const kvIslandLink* link = island->joints.data + n;
			const kvJoint* joint = world->joints.data + link->id;
			KV_CHECK(joint->islandId == i && joint->islandIndex == n, where + " joint does not point back");
		}
		if (island->constraintRemoveCount == 0)
		{
			// Whole islands are connected through their own links.
			std::map<int32_t, int32_t> parent;
			for (int32_t n = 0; n < island->bodyIds.count; ++n)
			{
				parent[island->bodyIds.data[n]] = island->bodyIds.data[n];
			}
			auto find = [&parent](int32_t x) {
				while (parent[x] != x)
				{
					x = parent[x];
				}
				return x;
			};
			auto unite = [&](const kvIslandLinkArray* links) {
				for (int32_t n = 0; n < links->count; ++n)
				{
					const kvIslandLink* link = links->data + n;
					if (parent.count(link->bodyIdA) && parent.count(link->bodyIdB))
					{
						parent[find(link->bodyIdA)] = find(link->bodyIdB);
					}
				}
			};
			unite(&island->contacts);
			unite(&island->joints);
			std::set<int32_t> roots;
			for (const auto& entry : parent)
			{
				roots.insert(find(entry.first));
			}
			KV_CHECK(roots.size() == 1, where + " is whole by its count but not connected");
		}
	}
	KV_CHECK(liveIslandCount == setIslandCount, "every live island lies in exactly one set");
	KV_CHECK(liveIslandCount == LiveIdCount(&world->islandIdPool), "island id pool count");
	KV_CHECK(world->splitIslandId == -1 || (world->splitIslandId < world->islands.count &&
											 world->islands.data[world->splitIslandId].islandId != -1),
			 "split candidate names a free island");

#undef KV_CHECK
	return failures;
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

// A bare joint between two bodies, placed as joint creation places one between awake or static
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
	joint->type = kv_weldJoint;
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
	sim->type = kv_weldJoint;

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
