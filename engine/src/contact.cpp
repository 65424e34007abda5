// Contacts: the shape-pair register table, contact creation and destruction, manifold pools and
// contact handles.
#include "contact.h"

#include "physics_world.h"
#include "timer.h"

#include "kelvo/compound.h"

// Shape-pair register table

#define KV_P { true, true }
// The pair collides, but its routine expects the shapes the other way round, so kvCreateContact
// swaps them.
#define KV_R { true, false }
#define KV_N { false, false }

// Row shape A's kind, column shape B's, in kind order capsule, compound, height field, hull, mesh,
// sphere. A contact's shape A is a compound, height field or mesh when one is involved, else a
// hull, else a capsule. A constant, so concurrent first uses cannot race.
static constexpr kvContactRegister kv_registers[kvShapeType_count][kvShapeType_count] = {
	{ KV_P, KV_R, KV_R, KV_R, KV_R, KV_P },
	{ KV_P, KV_N, KV_N, KV_P, KV_N, KV_P },
	{ KV_P, KV_N, KV_N, KV_P, KV_N, KV_P },
	{ KV_P, KV_R, KV_R, KV_P, KV_R, KV_P },
	{ KV_P, KV_N, KV_N, KV_P, KV_N, KV_P },
	{ KV_R, KV_R, KV_R, KV_R, KV_R, KV_P },
};

#undef KV_P
#undef KV_R
#undef KV_N

void kvInitializeContactRegisters(void)
{
}

kvContactRegister kvGetContactRegister(kvShapeType typeA, kvShapeType typeB)
{
	// The cast turns a negative kind into a huge unsigned value, so one comparison per kind
	// rejects both ends of the range before the table is indexed.
	if ((uint32_t)typeA >= kvShapeType_count || (uint32_t)typeB >= kvShapeType_count)
	{
		return kvContactRegister{ false, false };
	}
	return kv_registers[typeA][typeB];
}

// Manifold pools

static kvBlockAllocator* kvGetManifoldPool(kvWorld* world, int32_t manifoldCount)
{
	// The pool for arrays of n manifolds sits at index n - 1, so a count of 3 uses data[2], whose
	// elements are three manifolds long. Callers hold world->mutex, because a first request for a
	// length can grow the pool array and create the pool.
	KV_ASSERT(manifoldCount >= 1);
	while (world->blockAllocators.count < manifoldCount)
	{
		// Placeholder pools stay empty until an array of their length is first needed.
		kvArrayAddZeroed(&world->blockAllocators, 16);
	}
	kvBlockAllocator* pool = world->blockAllocators.data + (manifoldCount - 1);
	if (pool->elementSize == 0)
	{
		*pool = kvCreateBlockAllocator(manifoldCount * (int32_t)sizeof(kvManifold), 512);
	}
	return pool;
}

kvManifold* kvAllocateManifolds(kvWorld* world, int32_t manifoldCount)
{
	kvLockMutex(world->mutex);
	kvManifold* manifolds = (kvManifold*)kvAllocateElement(kvGetManifoldPool(world, manifoldCount));
	kvUnlockMutex(world->mutex);
	return manifolds;
}

// manifoldCount must be the count the array was allocated with, since it alone selects the pool
// that takes the block back.
void kvFreeManifolds(kvWorld* world, kvManifold* manifolds, int32_t manifoldCount)
{
	kvLockMutex(world->mutex);
	kvFreeElement(kvGetManifoldPool(world, manifoldCount), manifolds);
	kvUnlockMutex(world->mutex);
}

// Contact handles

kvContactId kvMakeContactId(kvWorld* world, const kvContact* contact)
{
	// The index is stored plus one, so contact 0 gets index1 = 1 and a zeroed id names no contact.
	// kvGetLiveContact subtracts the one again.
	return kvContactId{ contact->contactId + 1, world->worldId, 0, contact->generation };
}

// Returns null for an id that fails validation and then leaves worldOut unwritten. The result
// points into the contacts array, which kvCreateContact can grow, so don't hold it across contact
// creation.
kvContact* kvGetLiveContact(kvWorld** worldOut, kvContactId contactId)
{
	if (kvContact_IsValid(contactId) == false)
	{
		return nullptr;
	}
	kvWorld* world = kvGetWorld(contactId.world0);
	*worldOut = world;
	return world->contacts.data + (contactId.index1 - 1);
}

kvContactData kvContact_GetData(kvContactId contactId)
{
	kvContactData data = {};
	kvWorld* world = nullptr;
	const kvContact* contact = kvGetLiveContact(&world, contactId);
	if (contact == nullptr)
	{
		return data;
	}

	data.contactId = contactId;
	data.shapeIdA = kvMakeShapeId(world, world->shapes.data + contact->shapeIdA);
	data.shapeIdB = kvMakeShapeId(world, world->shapes.data + contact->shapeIdB);
	if (contact->manifoldCount > 0)
	{
		// The manifolds are lent, not copied: this is the contact's own array, which goes back to
		// its pool when the contact is destroyed.
		data.manifolds = contact->manifolds;
		data.manifoldCount = contact->manifoldCount;
	}
	return data;
}

// Contact creation and destruction

static const kvSurfaceMaterial* kvGetFirstMaterial(const kvShape* shape)
{
	return shape->materials != nullptr ? shape->materials : &shape->material;
}

static float kvGetRollingRadius(const kvShape* shape)
{
	if (shape->type == kvShapeType_sphere)
	{
		return shape->sphere.radius;
	}
	if (shape->type == kvShapeType_capsule)
	{
		return shape->capsule.radius;
	}
	return 0.0f;
}

// childIndex is read only for a compound, where the child's type decides. Only shape A is
// examined, which relies on the table placing the mesh-like shape first.
static bool kvIsMeshContact(const kvShape* shapeA, int32_t childIndex)
{
	if (shapeA->type == kvShapeType_compound)
	{
		return kvGetCompoundChild(shapeA->compound, childIndex).type == kvShapeType_mesh;
	}
	return shapeA->type == kvShapeType_mesh || shapeA->type == kvShapeType_heightField;
}

// Does nothing for pairs the table excludes, such as mesh against height field. Otherwise the new
// contact starts without manifolds, outside any island and graph colour, listed in a solver set
// and on both bodies.
void kvCreateContact(kvWorld* world, kvShape* shapeA, kvShape* shapeB, int32_t childIndex)
{
	kvContactRegister reg = kvGetContactRegister(shapeA->type, shapeB->type);
	if (reg.exists == false)
	{
		return;
	}
	// Sphere against hull, for example, becomes hull against sphere. Everything below depends on
	// this order: the mesh test, the edge indices and the pair key.
	if (reg.primary == false)
	{
		kvShape* swap = shapeA;
		shapeA = shapeB;
		shapeB = swap;
	}

	kvBody* bodyA = world->bodies.data + shapeA->bodyId;
	kvBody* bodyB = world->bodies.data + shapeB->bodyId;

	// One awake body is enough to put the contact in the awake set; with none it waits in the
	// disabled set.
	int32_t setIndex =
		bodyA->setIndex == kv_awakeSet || bodyB->setIndex == kv_awakeSet ? kv_awakeSet : kv_disabledSet;
	kvSolverSet* set = world->solverSets.data + setIndex;

	int32_t contactId = kvAllocId(&world->contactIdPool);
	// An id equal to the count is a new slot, while a smaller one reuses a freed slot. The array
	// grows before the contact pointer is taken, as growth may move the storage.
	if (contactId == world->contacts.count)
	{
		kvArrayAddZeroed(&world->contacts, 8);
	}

	kvContact* contact = world->contacts.data + contactId;
	// The generation survives the clearing and goes up by one, so ids made for the slot's previous
	// contact no longer match.
	uint32_t generation = contact->generation;
	memset((void*)contact, 0, sizeof(kvContact));
	contact->generation = generation + 1;
	contact->contactId = contactId;
	contact->setIndex = setIndex;
	contact->colorIndex = -1;
	// This is the position the push into set->contactIds further down will fill, so nothing may be
	// added to that list in between.
	contact->localIndex = set->contactIds.count;
	contact->islandId = -1;
	contact->islandIndex = -1;
	contact->shapeIdA = shapeA->id;
	contact->shapeIdB = shapeB->id;
	contact->childIndex = childIndex;
	contact->bodySimIndexA = -1;
	contact->bodySimIndexB = -1;

	uint32_t flags = 0;
	// Recycling and triangle speculation need the flag on both sides, hence the AND; contact
	// events and pre-solve events need it on just one, hence the OR.
	if ((bodyA->flags & bodyB->flags & kvBodyFlag_enableContactRecycling) != 0)
	{
		flags |= KV_CONTACT_RECYCLE;
	}
	if (kvIsMeshContact(shapeA, childIndex))
	{
		flags |= KV_CONTACT_MESH;
	}
	if (bodyA->type == kvBodyType_static || bodyB->type == kvBodyType_static)
	{
		flags |= KV_CONTACT_STATIC;
	}
	if (((shapeA->flags | shapeB->flags) & kvShapeFlag_enableContactEvents) != 0)
	{
		flags |= KV_CONTACT_EVENTS;
	}
	if ((shapeA->flags & shapeB->flags & kvShapeFlag_enableTriangleSpeculation) != 0)
	{
		flags |= KV_CONTACT_SPECULATIVE;
	}
	if (((shapeA->flags | shapeB->flags) & kvShapeFlag_enablePreSolveEvents) != 0)
	{
		flags |= KV_CONTACT_PRE_SOLVE;
	}
	contact->flags = flags;

	// New contacts go to the head of both bodies' lists.
	for (int32_t edgeIndex = 0; edgeIndex < 2; ++edgeIndex)
	{
		kvBody* body = edgeIndex == 0 ? bodyA : bodyB;
		kvContactEdge* edge = contact->edges + edgeIndex;
		// A key packs contact id and edge index: contact 5, edge 1 gives 11, and 11 >> 1 = 5, 11 &
		// 1 = 1 recover them. A key of -1 ends the list.
		int32_t key = (contactId << 1) | edgeIndex;
		edge->bodyId = body->id;
		edge->prevKey = -1;
		edge->nextKey = body->headContactKey;
		if (body->headContactKey != -1)
		{
			kvContact* headContact = world->contacts.data + (body->headContactKey >> 1);
			headContact->edges[body->headContactKey & 1].prevKey = key;
		}
		body->headContactKey = key;
		body->contactCount += 1;
	}

	// kvDestroyContact rebuilds this key from the contact's stored shape ids and child index, so
	// those must stay unchanged while the contact lives.
	kvAddKey(&world->broadPhase.pairSet, kvPairKey(shapeA->id, shapeB->id, childIndex));
	kvArrayPush(&set->contactIds, contactId, KV_SET_CONTACT_CAPACITY);

	float rollingA = kvGetFirstMaterial(shapeA)->rollingResistance;
	float rollingB = kvGetFirstMaterial(shapeB)->rollingResistance;
	// Resistances 0.1 and 0.3 with a sphere of radius 0.5 against a hull give 0.3 * 0.5 = 0.15.
	// Two shapes without a rolling radius give zero.
	contact->rollingResistance =
		kvMaxFloat(rollingA, rollingB) * kvMaxFloat(kvGetRollingRadius(shapeA), kvGetRollingRadius(shapeB));
}

static void kvUnlinkContactEdge(kvWorld* world, kvContact* contact, int32_t edgeIndex)
{
	kvContactEdge* edge = contact->edges + edgeIndex;
	kvBody* body = world->bodies.data + edge->bodyId;
	if (edge->prevKey != -1)
	{
		kvContact* prevContact = world->contacts.data + (edge->prevKey >> 1);
		prevContact->edges[edge->prevKey & 1].nextKey = edge->nextKey;
	}
	if (edge->nextKey != -1)
	{
		kvContact* nextContact = world->contacts.data + (edge->nextKey >> 1);
		nextContact->edges[edge->nextKey & 1].prevKey = edge->prevKey;
	}
	int32_t key = (contact->contactId << 1) | edgeIndex;
	// Without a previous edge this one was the head, so the list now starts at its successor, or
	// at -1 when it was the only one.
	if (body->headContactKey == key)
	{
		body->headContactKey = edge->nextKey;
	}
	body->contactCount -= 1;
}

void kvDestroyContact(kvWorld* world, kvContact* contact, bool wakeBodies)
{
	kvRemoveKey(&world->broadPhase.pairSet, kvPairKey(contact->shapeIdA, contact->shapeIdB, contact->childIndex));

	if (contact->manifoldCount != 0)
	{
		// Must run before manifoldCount is cleared, because the count selects the pool.
		kvFreeManifolds(world, contact->manifolds, contact->manifoldCount);
	}
	contact->manifolds = nullptr;
	contact->manifoldCount = 0;

	uint32_t flags = contact->flags;
	if ((flags & KV_CONTACT_TOUCHING) != 0 && (flags & KV_CONTACT_EVENTS) != 0)
	{
		kvContactEndTouchEvent event;
		event.shapeIdA = kvMakeShapeId(world, world->shapes.data + contact->shapeIdA);
		event.shapeIdB = kvMakeShapeId(world, world->shapes.data + contact->shapeIdB);
		// The id is built while contactId still holds its value; it is set to -1 near the end.
		event.contactId = kvMakeContactId(world, contact);
		kvArrayPush(world->contactEndEvents + world->endEventArrayIndex, event, KV_EVENT_CAPACITY);
	}

	int32_t bodyIdA = contact->edges[0].bodyId;
	int32_t bodyIdB = contact->edges[1].bodyId;
	kvUnlinkContactEdge(world, contact, 0);
	kvUnlinkContactEdge(world, contact, 1);

	if ((flags & KV_CONTACT_MESH) != 0)
	{
		kvFree(contact->triangleCache.entries, contact->triangleCache.capacity * KV_TRIANGLE_CACHE_ENTRY_SIZE);
		contact->triangleCache = kvTriangleCache{};
	}

	if (contact->islandId != -1)
	{
		kvUnlinkContact(world, contact);
	}

	// Colour -1 means the contact is listed in its solver set; any other value means the
	// constraint graph holds it, and localIndex refers to that place instead.
	if (contact->colorIndex == -1)
	{
		kvSolverSet* set = world->solverSets.data + contact->setIndex;
		int32_t localIndex = contact->localIndex;
		KV_ASSERT(set->contactIds.data[localIndex] == contact->contactId);
		// The last id fills the gap, so its contact must learn its new position. Removing index 1
		// from 7, 4, 9 leaves 7, 9, and contact 9 gets localIndex 1. A result of -1 means nothing
		// moved.
		if (kvArrayRemoveSwap(&set->contactIds, localIndex) != -1)
		{
			world->contacts.data[set->contactIds.data[localIndex]].localIndex = localIndex;
		}
	}
	else
	{
		kvRemoveContactFromGraph(world, bodyIdA, bodyIdB, contact->colorIndex, contact->localIndex,
								 (flags & KV_CONTACT_MESH) != 0);
	}

	kvFreeId(&world->contactIdPool, contact->contactId);
	// The generation is left alone, since the next contact in this slot counts on from it.
	contact->contactId = -1;
	contact->setIndex = -1;
	contact->colorIndex = -1;
	contact->localIndex = -1;

	// Waking comes last, once the contact is off both body lists and out of its set or colour. The
	// flags copied earlier still tell whether it was touching.
	if ((flags & KV_CONTACT_TOUCHING) != 0 && wakeBodies)
	{
		kvWakeBody(world, world->bodies.data + bodyIdA);
		kvWakeBody(world, world->bodies.data + bodyIdB);
	}

	kvValidateContacts(world);
}
