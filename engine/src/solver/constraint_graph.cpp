// The constraint graph: colour choice, and adding and removing contacts and joints.
#include "solver/constraint_graph.h"

#include "world/physics_world.h"

void kvCreateGraph(kvConstraintGraph* graph, int32_t bodyCapacity)
{
	// Zeroing leaves every array empty. It also leaves the overflow colour's bodySet zeroed, as
	// the loop below stops before it.
	memset((void*)graph, 0, sizeof(kvConstraintGraph));
	// Only a starting size: kvAssignColor sets bits with kvSetBitGrow, so body ids past it still
	// fit.
	uint32_t bitCount = (uint32_t)kvMaxInt(8, bodyCapacity);
	for (int32_t i = 0; i < KV_OVERFLOW_INDEX; ++i)
	{
		kvGraphColor* color = graph->colors + i;
		color->bodySet = kvCreateBitSet(bitCount);
		kvSetBitCountAndClear(&color->bodySet, bitCount);
	}
}

void kvDestroyGraph(kvConstraintGraph* graph)
{
	for (int32_t i = 0; i < KV_GRAPH_COLOR_COUNT; ++i)
	{
		kvGraphColor* color = graph->colors + i;
		kvDestroyBitSet(&color->bodySet);
		kvArrayDestroy(&color->contactIds);
		kvArrayDestroy(&color->manifoldContacts);
		kvArrayDestroy(&color->jointSims);
	}
}

// Colour choice

// Pairs of dynamic bodies try the low colours, constraints with one dynamic body the high ones,
// so that the two kinds fill different colours first.
static int32_t kvAssignColor(kvConstraintGraph* graph, int32_t bodyIdA, int32_t bodyIdB, bool dynamicA, bool dynamicB)
{
	if (dynamicA && dynamicB)
	{
		// First fit: the lowest colour that holds neither body wins. With body 4 in colour 0 and
		// body 7 in colour 1, the pair (4, 7) lands in colour 2.
		for (int32_t i = 0; i < KV_DYNAMIC_COLOR_COUNT; ++i)
		{
			kvBitSet* set = &graph->colors[i].bodySet;
			if (kvGetBit(set, (uint32_t)bodyIdA) || kvGetBit(set, (uint32_t)bodyIdB))
			{
				continue;
			}
			kvSetBitGrow(set, (uint32_t)bodyIdA);
			kvSetBitGrow(set, (uint32_t)bodyIdB);
			return i;
		}
	}
	else if (dynamicA || dynamicB)
	{
		int32_t bodyId = dynamicA ? bodyIdA : bodyIdB;
		// Searches from 22 down to 1, leaving colour 0 to dynamic pairs. Only the dynamic body is
		// marked, so many constraints of one colour can share the same ground body.
		for (int32_t i = KV_OVERFLOW_INDEX - 1; i >= 1; --i)
		{
			kvBitSet* set = &graph->colors[i].bodySet;
			if (kvGetBit(set, (uint32_t)bodyId))
			{
				continue;
			}
			kvSetBitGrow(set, (uint32_t)bodyId);
			return i;
		}
	}

	// Reached when no colour in the range is free, or when neither body is dynamic. No bit is set,
	// which is why the removals skip the bits for this colour.
	return KV_OVERFLOW_INDEX;
}

static int32_t kvChooseColor(kvWorld* world, int32_t bodyIdA, int32_t bodyIdB)
{
	const kvBody* bodyA = world->bodies.data + bodyIdA;
	const kvBody* bodyB = world->bodies.data + bodyIdB;
	return kvAssignColor(&world->constraintGraph, bodyIdA, bodyIdB, bodyA->type == kvBodyType_dynamic,
						 bodyB->type == kvBodyType_dynamic);
}

// Contacts

void kvAddContactToGraph(kvWorld* world, kvContact* contact)
{
	// The removal does not reset colorIndex, so it must be set back to -1 before a contact is
	// added again.
	KV_ASSERT(contact->colorIndex == -1);
	int32_t bodyIdA = contact->edges[0].bodyId;
	int32_t bodyIdB = contact->edges[1].bodyId;
	int32_t colorIndex = kvChooseColor(world, bodyIdA, bodyIdB);
	kvGraphColor* color = world->constraintGraph.colors + colorIndex;

	const kvBody* bodyA = world->bodies.data + bodyIdA;
	const kvBody* bodyB = world->bodies.data + bodyIdB;
	// The contact solver loads index -1 as a body with zero inverse mass and zero velocity, so
	// impulses do not move it.
	contact->bodySimIndexA = bodyA->type == kvBodyType_static ? -1 : bodyA->localIndex;
	contact->bodySimIndexB = bodyB->type == kvBodyType_static ? -1 : bodyB->localIndex;

	contact->colorIndex = colorIndex;
	// This choice decides which array localIndex refers to. The removal repeats it from
	// perManifold and the colour, so perManifold must be true for a mesh contact.
	if (colorIndex != KV_OVERFLOW_INDEX && (contact->flags & KV_CONTACT_MESH) == 0)
	{
		contact->localIndex = color->contactIds.count;
		kvArrayPush(&color->contactIds, contact->contactId, 8);
	}
	else
	{
		contact->localIndex = color->manifoldContacts.count;
		kvManifoldContactRef ref = { contact->contactId, 0, (uint16_t)contact->manifoldCount };
		kvArrayPush(&color->manifoldContacts, ref, 8);
	}
}

void kvRemoveContactFromGraph(kvWorld* world, int32_t bodyIdA, int32_t bodyIdB, int32_t colorIndex, int32_t localIndex,
							  bool perManifold)
{
	KV_ASSERT(0 <= colorIndex && colorIndex < KV_GRAPH_COLOR_COUNT);
	kvGraphColor* color = world->constraintGraph.colors + colorIndex;

	if (colorIndex != KV_OVERFLOW_INDEX)
	{
		// A dynamic body serves at most one constraint per regular colour, contacts and joints
		// together, so no other constraint still needs these bits.
		kvClearBit(&color->bodySet, (uint32_t)bodyIdA);
		kvClearBit(&color->bodySet, (uint32_t)bodyIdB);
	}

	if (perManifold || colorIndex == KV_OVERFLOW_INDEX)
	{
		// The last entry moves into the hole, and its contact must follow or its own later removal
		// would take out the wrong entry.
		if (kvArrayRemoveSwap(&color->manifoldContacts, localIndex) != -1)
		{
			world->contacts.data[color->manifoldContacts.data[localIndex].contactId].localIndex = localIndex;
		}
	}
	else
	{
		if (kvArrayRemoveSwap(&color->contactIds, localIndex) != -1)
		{
			world->contacts.data[color->contactIds.data[localIndex]].localIndex = localIndex;
		}
	}
}

// Joints

kvJointSim* kvCreateJointInGraph(kvWorld* world, kvJoint* joint)
{
	// Joints mark the same body sets as contacts, so a joint and a contact on one dynamic body
	// never share a regular colour.
	int32_t colorIndex = kvChooseColor(world, joint->edges[0].bodyId, joint->edges[1].bodyId);
	kvGraphColor* color = world->constraintGraph.colors + colorIndex;
	joint->colorIndex = colorIndex;
	joint->localIndex = color->jointSims.count;
	// The caller must fill in jointId, since kvRemoveJointFromGraph finds a moved joint through
	// it. The pointer leads into the colour's array, so do not keep it across later adds or
	// removals.
	return kvArrayAddZeroed(&color->jointSims, KV_JOINT_SIM_CAPACITY);
}

void kvAddJointToGraph(kvWorld* world, const kvJointSim* jointSim, kvJoint* joint)
{
	kvJointSim* slot = kvCreateJointInGraph(world, joint);
	memcpy((void*)slot, (const void*)jointSim, sizeof(kvJointSim));
}

void kvRemoveJointFromGraph(kvWorld* world, int32_t bodyIdA, int32_t bodyIdB, int32_t colorIndex, int32_t localIndex)
{
	KV_ASSERT(0 <= colorIndex && colorIndex < KV_GRAPH_COLOR_COUNT);
	kvGraphColor* color = world->constraintGraph.colors + colorIndex;

	if (colorIndex != KV_OVERFLOW_INDEX)
	{
		kvClearBit(&color->bodySet, (uint32_t)bodyIdA);
		kvClearBit(&color->bodySet, (uint32_t)bodyIdB);
	}

	if (kvArrayRemoveSwap(&color->jointSims, localIndex) != -1)
	{
		world->joints.data[color->jointSims.data[localIndex].jointId].localIndex = localIndex;
	}
}

// Debug colours

static const uint32_t kv_graphColors[KV_GRAPH_COLOR_COUNT] = {
	0xff0000, 0xffa500, 0xffff00, 0x32cd32, 0x00ff7f, 0x00ffff, 0x1e90ff, 0x8a2be2,
	0xff00ff, 0xff1493, 0xdc143c, 0xff7f50, 0xffd700, 0xadff2f, 0x3cb371, 0x40e0d0,
	0x00bfff, 0x6495ed, 0x7b68ee, 0xba55d3, 0xff69b4, 0xff6347, 0xf0e68c, 0xc0c0c0,
};

uint32_t kvGetGraphColor(int32_t colorIndex)
{
	// An index outside 0 to 23, such as -1 for a contact not in the graph, gets the overflow
	// colour's grey instead of reading past the table.
	if (colorIndex < 0 || KV_GRAPH_COLOR_COUNT <= colorIndex)
	{
		return kv_graphColors[KV_OVERFLOW_INDEX];
	}
	return kv_graphColors[colorIndex];
}
