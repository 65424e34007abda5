// Contacts: the shape-pair register table, contact creation and destruction, manifold pools,
// contact handles, the collide stage and the begin and end of touching.
#include "collision/contact.h"

#include "collision/cylinder_manifold.h"
#include "collision/mesh_contact.h"
#include "core/parallel_for.h"
#include "geometry/plane.h"
#include "world/physics_world.h"
#include "core/timer.h"

#include "kelvo/compound.h"

// Shape-pair register table

#define KV_P { true, true }
// The pair collides, but only with its shapes exchanged: kvCreateContact swaps them when it meets
// this entry. A capsule given first with a hull reads this value, so the hull becomes shape A.
#define KV_R { true, false }
// No contact is created for such a pair; kvCreateContact returns before it takes an id or touches
// either body.
#define KV_N { false, false }

// Row shape A's kind, column shape B's, in kind order capsule, compound, height field, hull, mesh,
// sphere, cylinder, plane. A contact's shape A is a plane, compound, height field or mesh when one
// is involved, else a hull, else a cylinder, else a capsule; a plane meets only the convex kinds.
// A constant, so concurrent first uses cannot race.
static constexpr kvContactRegister kv_registers[kvShapeType_count][kvShapeType_count] = {
	{ KV_P, KV_R, KV_R, KV_R, KV_R, KV_P, KV_R, KV_R },
	{ KV_P, KV_N, KV_N, KV_P, KV_N, KV_P, KV_P, KV_N },
	{ KV_P, KV_N, KV_N, KV_P, KV_N, KV_P, KV_P, KV_N },
	{ KV_P, KV_R, KV_R, KV_P, KV_R, KV_P, KV_P, KV_R },
	{ KV_P, KV_N, KV_N, KV_P, KV_N, KV_P, KV_P, KV_N },
	{ KV_R, KV_R, KV_R, KV_R, KV_R, KV_P, KV_R, KV_R },
	{ KV_P, KV_R, KV_R, KV_R, KV_R, KV_P, KV_P, KV_R },
	{ KV_P, KV_N, KV_N, KV_P, KV_N, KV_P, KV_P, KV_N },
};

#undef KV_P
#undef KV_R
#undef KV_N

// Nothing is left to set up, because the table is built at compile time and can be read before
// this is called.
void kvInitializeContactRegisters(void)
{
}

// Looks up whether two kinds collide and whether they are already in the order the collision
// routines expect. Callers test exists first, since a missing pair also reads as not primary.
kvContactRegister kvGetContactRegister(kvShapeType typeA, kvShapeType typeB)
{
	// The cast to unsigned folds both bounds into one comparison: a negative kind such as -1
	// becomes a huge number and is turned away along with kinds past the end of the table.
	if ((uint32_t)typeA >= kvShapeType_count || (uint32_t)typeB >= kvShapeType_count)
	{
		return kvContactRegister{ false, false };
	}
	return kv_registers[typeA][typeB];
}

// Manifold pools

static kvBlockAllocator* kvGetManifoldPool(kvWorld* world, int32_t manifoldCount)
{
	// A length of 0 would index the slot before the first pool, so contacts without manifolds have
	// to stay out of here.
	KV_ASSERT(manifoldCount >= 1);
	while (world->blockAllocators.count < manifoldCount)
	{
		// Placeholder pools stay empty until an array of their length is first needed.
		kvArrayAddZeroed(&world->blockAllocators, 16);
	}
	// Arrays of n manifolds live in pool n - 1, so a request for 3 manifolds grows the list to at
	// least three pools and uses index 2. The pointer leads into an array that may move when it
	// grows, so it is used while the caller holds world->mutex.
	kvBlockAllocator* pool = world->blockAllocators.data + (manifoldCount - 1);
	// An element size of zero marks a placeholder pool; it becomes a real allocator the first time
	// its length is asked for.
	if (pool->elementSize == 0)
	{
		// Long arrays are rare; their pools start empty so a block is carved only when needed.
		int32_t initialCount = manifoldCount <= KV_MAX_MANIFOLD_POINTS ? 512 : 0;
		*pool = kvCreateBlockAllocator(manifoldCount * (int32_t)sizeof(kvManifold), initialCount);
	}
	return pool;
}

// Returns an array of manifoldCount manifolds from the pool of that length. Collide workers call
// this at the same time, and both the pool list and the pools change, so the lookup and the
// allocation share one lock. The memory is not cleared here; kvUpdateConvexContact zeroes a new
// manifold itself.
kvManifold* kvAllocateManifolds(kvWorld* world, int32_t manifoldCount)
{
	kvLockMutex(world->mutex);
	kvManifold* manifolds = (kvManifold*)kvAllocateElement(kvGetManifoldPool(world, manifoldCount));
	kvUnlockMutex(world->mutex);
	return manifolds;
}

// The count must be the one the array was allocated with, since it alone selects the pool the
// memory goes back to. Freeing a two-manifold array with a count of 1 would put it in the pool of
// another element size.
void kvFreeManifolds(kvWorld* world, kvManifold* manifolds, int32_t manifoldCount)
{
	kvLockMutex(world->mutex);
	kvFreeElement(kvGetManifoldPool(world, manifoldCount), manifolds);
	kvUnlockMutex(world->mutex);
}

// Contact handles

kvContactId kvMakeContactId(kvWorld* world, const kvContact* contact)
{
	// The index is stored plus one, so contact 0 gets index 1 and an index of zero is left free.
	// kvGetLiveContact takes the one off again. The generation tells this contact from earlier
	// ones that used the same slot.
	return kvContactId{ contact->contactId + 1, world->worldId, 0, contact->generation };
}

// Resolves a handle to its contact and world. For an invalid handle it returns null and leaves
// worldOut unwritten, so callers start with a null world and look at the returned pointer first.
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

// Fills a snapshot for the user. An invalid handle gives a zeroed result. The manifolds are not
// copied: data points at the contact's own array, which is released or rewritten when the contact
// is updated or destroyed.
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
		data.manifolds = contact->manifolds;
		data.manifoldCount = contact->manifoldCount;
	}
	return data;
}

// Contact creation and destruction

static const kvSurfaceMaterial* kvGetFirstMaterial(const kvShape* shape)
{
	// A shape has either an array of materials or the single one stored inside it. The compound
	// code relies on this choice: it clears materials in its copied shape so that the child's own
	// material is used.
	return shape->materials != nullptr ? shape->materials : &shape->material;
}

// The radius that scales rolling resistance when a contact is created. Kinds without a single
// radius give 0, so a contact between two of them starts with no rolling resistance, whatever its
// materials say.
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
	if (shape->type == kvShapeType_cylinder)
	{
		return shape->cylinder.radius;
	}
	return 0.0f;
}

// Tells whether a shape rolls as a sphere or capsule does. For a compound the answer comes from
// the child the contact is about, not from the compound. Cylinders are left out here because
// kvUpdateCylinderRoundFlag decides about them at each update from the manifolds.
static bool kvIsRoundShape(const kvShape* shape, int32_t childIndex)
{
	kvShapeType type = shape->type;
	if (type == kvShapeType_compound)
	{
		type = kvGetCompoundChild(shape->compound, childIndex).type;
	}
	return type == kvShapeType_sphere || type == kvShapeType_capsule;
}

// Tells whether the contact takes the triangle path, which gives it a triangle cache and possibly
// several manifolds. Asking about shape A is enough, because the register table puts meshes,
// height fields and compounds first.
static bool kvIsMeshContact(const kvShape* shapeA, int32_t childIndex)
{
	if (shapeA->type == kvShapeType_compound)
	{
		return kvGetCompoundChild(shapeA->compound, childIndex).type == kvShapeType_mesh;
	}
	return shapeA->type == kvShapeType_mesh || shapeA->type == kvShapeType_heightField;
}

// Creates the contact of a shape pair and enters it in the solver set, both bodies' contact lists
// and the pair set. It starts without touching and without a colour; the collide stage works out
// its manifolds and kvUpdateContactStates later moves it into the constraint graph. Pairs that the
// table does not know leave everything unchanged.
void kvCreateContact(kvWorld* world, kvShape* shapeA, kvShape* shapeB, int32_t childIndex)
{
	kvContactRegister reg = kvGetContactRegister(shapeA->type, shapeB->type);
	if (reg.exists == false)
	{
		return;
	}
	if (reg.primary == false)
	{
		kvShape* swap = shapeA;
		shapeA = shapeB;
		shapeB = swap;
	}

	kvBody* bodyA = world->bodies.data + shapeA->bodyId;
	kvBody* bodyB = world->bodies.data + shapeB->bodyId;

	// One awake body is enough to put the contact in the awake set, where kvCollide gathers it.
	// With neither body awake it waits in the disabled set.
	int32_t setIndex =
		bodyA->setIndex == kv_awakeSet || bodyB->setIndex == kv_awakeSet ? kv_awakeSet : kv_disabledSet;
	kvSolverSet* set = world->solverSets.data + setIndex;

	// The pool either hands back a freed id or the next one after the end of the array. In the
	// second case the array grows by one, and the contact pointer is taken only after that, since
	// growing may move the records.
	int32_t contactId = kvAllocId(&world->contactIdPool);
	if (contactId == world->contacts.count)
	{
		kvArrayAddZeroed(&world->contacts, 8);
	}

	kvContact* contact = world->contacts.data + contactId;
	// The generation has to outlive the clearing of the record: it is read first and stored back
	// one higher, so a handle from the slot's previous contact no longer matches the new one.
	uint32_t generation = contact->generation;
	memset((void*)contact, 0, sizeof(kvContact));
	contact->generation = generation + 1;
	contact->contactId = contactId;
	contact->setIndex = setIndex;
	contact->colorIndex = -1;
	// This is the position the id will take when it is pushed to set->contactIds further down.
	// Nothing may be added to that list in between, or localIndex would point at another contact.
	contact->localIndex = set->contactIds.count;
	contact->islandId = -1;
	contact->islandIndex = -1;
	contact->shapeIdA = shapeA->id;
	contact->shapeIdB = shapeB->id;
	contact->childIndex = childIndex;
	contact->bodySimIndexA = -1;
	contact->bodySimIndexB = -1;

	uint32_t flags = 0;
	// Recycling needs the consent of both bodies, as triangle speculation further down needs that
	// of both shapes. Contact events and pre-solve events are switched on by either shape alone.
	if ((bodyA->flags & bodyB->flags & kvBodyFlag_enableContactRecycling) != 0)
	{
		flags |= KV_CONTACT_RECYCLE;
	}
	if (kvIsMeshContact(shapeA, childIndex))
	{
		flags |= KV_CONTACT_MESH;
	}
	if (kvIsRoundShape(shapeA, childIndex))
	{
		flags |= KV_CONTACT_ROUND_A;
	}
	// Child 0 is a harmless argument here: the table has no pair with a compound as shape B, so
	// the index is not looked at.
	if (kvIsRoundShape(shapeB, 0))
	{
		flags |= KV_CONTACT_ROUND_B;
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
		// An edge key packs the contact id and the side into one integer, so lists can link edges
		// instead of contacts. Contact 5 on side 1 gives key 11; 11 >> 1 is 5 again and 11 & 1 is
		// 1. The value -1 ends a list.
		int32_t key = (contactId << 1) | edgeIndex;
		edge->bodyId = body->id;
		edge->prevKey = -1;
		edge->nextKey = body->headContactKey;
		// The old head gets a link back to the new edge before the body's head changes. Without
		// it, kvUnlinkContactEdge could not take the new edge out of the middle of the list
		// correctly.
		if (body->headContactKey != -1)
		{
			kvContact* headContact = world->contacts.data + (body->headContactKey >> 1);
			headContact->edges[body->headContactKey & 1].prevKey = key;
		}
		body->headContactKey = key;
		body->contactCount += 1;
	}

	// The key does not depend on the order of the two shapes, so the swap above changes nothing.
	// kvDestroyContact builds the same key from the stored ids to remove it.
	kvAddKey(&world->broadPhase.pairSet, kvPairKey(shapeA->id, shapeB->id, childIndex));
	kvArrayPush(&set->contactIds, contactId, KV_SET_CONTACT_CAPACITY);

	// The larger resistance times the larger radius: resistances 0.1 and 0.3 with radii 0.5 and 0
	// give 0.15. The first convex update replaces this value.
	float rollingA = kvGetFirstMaterial(shapeA)->rollingResistance;
	float rollingB = kvGetFirstMaterial(shapeB)->rollingResistance;
	contact->rollingResistance =
		kvMaxFloat(rollingA, rollingB) * kvMaxFloat(kvGetRollingRadius(shapeA), kvGetRollingRadius(shapeB));
}

// Takes one side of a contact out of its body's doubly linked list by joining its neighbours. The
// edge's own links keep their old values, so this runs once per side and the edge is not followed
// afterwards.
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
	// The first edge of a list has no predecessor to patch, so the body's head moves on to the
	// next edge, or to -1 when the list is now empty.
	if (body->headContactKey == key)
	{
		body->headContactKey = edge->nextKey;
	}
	body->contactCount -= 1;
}

// Undoes kvCreateContact and everything the contact gained since: manifolds, triangle cache,
// island link and graph place. The record stays in the array with its id set to -1 until the slot
// is reused. With wakeBodies set, bodies that were touching are woken once the contact is gone.
void kvDestroyContact(kvWorld* world, kvContact* contact, bool wakeBodies)
{
	kvRemoveKey(&world->broadPhase.pairSet, kvPairKey(contact->shapeIdA, contact->shapeIdB, contact->childIndex));

	if (contact->manifoldCount != 0)
	{
		kvFreeManifolds(world, contact->manifolds, contact->manifoldCount);
	}
	contact->manifolds = nullptr;
	contact->manifoldCount = 0;

	// The flags and, below, the body ids are copied out early, because the decisions about events,
	// memory and waking come at different points of the teardown.
	uint32_t flags = contact->flags;
	if ((flags & KV_CONTACT_TOUCHING) != 0 && (flags & KV_CONTACT_EVENTS) != 0)
	{
		kvContactEndTouchEvent event;
		event.shapeIdA = kvMakeShapeId(world, world->shapes.data + contact->shapeIdA);
		event.shapeIdB = kvMakeShapeId(world, world->shapes.data + contact->shapeIdB);
		// The event carries the contact's id and generation, so it has to be built before
		// contactId is reset to -1.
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

	// A contact is held in one of two places. Without a colour, localIndex is its slot in its
	// solver set's list; with a colour, localIndex is its slot within that graph colour. Using the
	// wrong one would remove somebody else's entry.
	if (contact->colorIndex == -1)
	{
		kvSolverSet* set = world->solverSets.data + contact->setIndex;
		int32_t localIndex = contact->localIndex;
		KV_ASSERT(set->contactIds.data[localIndex] == contact->contactId);
		// Removal moves the last id into the gap. If something moved, that contact's localIndex
		// must follow: taking slot 2 out of a list of five puts the contact from slot 4 at slot 2.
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
	contact->contactId = -1;
	contact->setIndex = -1;
	contact->colorIndex = -1;
	contact->localIndex = -1;

	if ((flags & KV_CONTACT_TOUCHING) != 0 && wakeBodies)
	{
		kvWakeBody(world, world->bodies.data + bodyIdA);
		kvWakeBody(world, world->bodies.data + bodyIdB);
	}

	kvValidateContacts(world);
}

// Contact update

#define KV_CONVEX_SCRATCH_POINTS 32

// Gives the manifolds back and leaves the contact as if it had never had them. With the count at
// zero, calling it again does nothing, and the next touching update allocates afresh without old
// impulses.
static void kvReleaseContactManifolds(kvWorld* world, kvContact* contact)
{
	if (contact->manifoldCount > 0)
	{
		kvFreeManifolds(world, contact->manifolds, contact->manifoldCount);
	}
	contact->manifolds = nullptr;
	contact->manifoldCount = 0;
}

// Creation leaves hulls at 0; the update counts a quarter of their inner radius.
static float kvGetUpdateRollingRadius(const kvShape* shape)
{
	switch (shape->type)
	{
		case kvShapeType_sphere:
			return shape->sphere.radius;
		case kvShapeType_capsule:
			return shape->capsule.radius;
		case kvShapeType_hull:
			return 0.25f * shape->hull->innerRadius;
		case kvShapeType_cylinder:
			return shape->cylinder.radius;
		default:
			return 0.0f;
	}
}

// A cylinder whose every manifold meets its side rolls on it as a capsule does: the solver then
// follows its points from the axis. Its caps and rims turn with the body, so other contacts clear
// the flag; spheres and capsules keep the flags they got at creation.
static void kvUpdateCylinderRoundFlag(kvContact* contact, const kvShape* shape, kvTransform transform, uint32_t flag)
{
	if (shape->type != kvShapeType_cylinder)
	{
		return;
	}
	kvVec3 axis = kvRotateVector(transform.q, kvNormalize(kvSub(shape->cylinder.center2, shape->cylinder.center1)));
	// A cylinder with no manifolds does not count as rolling, so losing contact clears the flag
	// too.
	bool side = contact->manifoldCount > 0;
	for (int32_t i = 0; i < contact->manifoldCount && side; ++i)
	{
		side = kvIsCylinderSideNormal(axis, contact->manifolds[i].normal);
	}
	contact->flags = side ? (contact->flags | flag) : (contact->flags & ~flag);
}

// The convex routine of the pair, first and second in register order; cache is the pair's
// 16-byte separating-axis, simplex or cylinder-feature warm start.
static inline void kvCollideConvexPair(kvLocalManifold* local, const kvShape* first, const kvShape* second,
									   uint8_t* cache, kvTransform firstTransform, kvTransform secondTransform)
{
	// This is the second shape's pose in the first shape's frame, so the points and the normal
	// come out in the first shape's frame and callers have to rotate them into the world. Pairs
	// without a branch leave the manifold as it was passed in; callers zero it beforehand, so that
	// reads as no contact.
	kvTransform relative = kvInvMulTransforms(firstTransform, secondTransform);
	kvShapeType typeA = first->type;
	kvShapeType typeB = second->type;
	// All three views share the same 16 bytes. That works because a contact's pair of kinds does
	// not change during its life, so its bytes are read back as the same type that wrote them.
	kvSATCache* satCache = (kvSATCache*)(void*)cache;
	kvSimplexCache* simplexCache = (kvSimplexCache*)(void*)cache;
	kvCylinderCache* cylinderCache = (kvCylinderCache*)(void*)cache;
	if (typeA == kvShapeType_sphere && typeB == kvShapeType_sphere)
	{
		kvCollideSpheres(local, KV_CONVEX_SCRATCH_POINTS, &first->sphere, &second->sphere, relative);
	}
	else if (typeA == kvShapeType_capsule && typeB == kvShapeType_sphere)
	{
		kvCollideCapsuleAndSphere(local, KV_CONVEX_SCRATCH_POINTS, &first->capsule, &second->sphere, relative);
	}
	else if (typeA == kvShapeType_capsule && typeB == kvShapeType_capsule)
	{
		kvCollideCapsules(local, KV_CONVEX_SCRATCH_POINTS, &first->capsule, &second->capsule, relative);
	}
	else if (typeA == kvShapeType_hull && typeB == kvShapeType_sphere)
	{
		kvCollideHullAndSphere(local, KV_CONVEX_SCRATCH_POINTS, first->hull, &second->sphere, simplexCache, relative);
	}
	else if (typeA == kvShapeType_hull && typeB == kvShapeType_capsule)
	{
		kvCollideHullAndCapsule(local, KV_CONVEX_SCRATCH_POINTS, first->hull, &second->capsule, simplexCache, relative);
	}
	else if (typeA == kvShapeType_hull && typeB == kvShapeType_hull)
	{
		kvCollideHulls(local, KV_CONVEX_SCRATCH_POINTS, first->hull, second->hull, satCache, relative);
	}
	else if (typeA == kvShapeType_cylinder && typeB == kvShapeType_sphere)
	{
		kvCollideCylinderAndSphere(local, KV_CONVEX_SCRATCH_POINTS, &first->cylinder, &second->sphere, relative);
	}
	else if (typeA == kvShapeType_cylinder && typeB == kvShapeType_capsule)
	{
		kvCollideCylinderAndCapsule(local, KV_CONVEX_SCRATCH_POINTS, &first->cylinder, &second->capsule, cylinderCache,
									relative);
	}
	else if (typeA == kvShapeType_hull && typeB == kvShapeType_cylinder)
	{
		kvCollideHullAndCylinder(local, KV_CONVEX_SCRATCH_POINTS, first->hull, &second->cylinder, cylinderCache, relative);
	}
	else if (typeA == kvShapeType_cylinder && typeB == kvShapeType_cylinder)
	{
		kvCollideCylinders(local, KV_CONVEX_SCRATCH_POINTS, &first->cylinder, &second->cylinder, cylinderCache, relative);
	}
	else if (typeB == kvShapeType_plane)
	{
		// Taken straight into A's frame: the relative pose would lose the offset's precision for a
		// body far out on the plane.
		kvPlane plane = kvGetPlaneInFrame(&second->plane, secondTransform, firstTransform);
		switch (typeA)
		{
			case kvShapeType_sphere:
				kvCollideSphereAndPlane(local, KV_CONVEX_SCRATCH_POINTS, &first->sphere, plane);
				break;
			case kvShapeType_capsule:
				kvCollideCapsuleAndPlane(local, KV_CONVEX_SCRATCH_POINTS, &first->capsule, plane);
				break;
			case kvShapeType_hull:
				kvCollideHullAndPlane(local, KV_CONVEX_SCRATCH_POINTS, first->hull, plane);
				break;
			case kvShapeType_cylinder:
				kvCollideCylinderAndPlane(local, KV_CONVEX_SCRATCH_POINTS, &first->cylinder, plane);
				break;
			default:
				break;
		}
	}
}

static kvShapeId kvMakeShapeIdFromIndex(kvWorld* world, int32_t shapeIndex)
{
	// Builds the id from the index stored in the contact. In a compound's contact this names the
	// compound itself rather than the temporary shape standing in for its child.
	const kvShape* shape = world->shapes.data + shapeIndex;
	return kvShapeId{ shapeIndex + 1, world->worldId, shape->generation };
}

// Runs the convex routine and turns its result into the contact's single manifold, with impulses
// carried over from the last one. first and second follow the order of the routine; flip says that
// this is the reverse of the contact's own A and B. Returns whether the shapes touch. Anchors come
// out relative to the two transforms' origins; kvUpdateContact moves them to the centres of mass.
bool kvUpdateConvexContact(kvWorld* world, int32_t workerIndex, kvContact* contact, kvShape* first, kvShape* second,
						   bool flip, kvTransform firstTransform, kvTransform secondTransform, kvArena arena)
{
	// The arena is passed by value, so the scratch taken here does not advance the caller's arena
	// and the next contact starts from the same place.
	kvLocalManifoldPoint* scratch = (kvLocalManifoldPoint*)kvArenaAlloc(
		&arena, KV_CONVEX_SCRATCH_POINTS * (int32_t)sizeof(kvLocalManifoldPoint));

	kvLocalManifold local;
	memset(&local, 0, sizeof(local));
	local.points = scratch;
	kvCollideConvexPair(&local, first, second, contact->contactCache, firstTransform, secondTransform);
	if (first->type == kvShapeType_hull && second->type == kvShapeType_hull)
	{
		kvSATCache* satCache = (kvSATCache*)(void*)contact->contactCache;
		kvWorkerContext* worker = world->workerContexts.data + workerIndex;
		worker->hullCollideCount += 1;
		worker->satCacheHitCount += satCache->hit;
	}

	// No points means no touching: the manifold and its impulses are dropped, and a contact that
	// comes back later starts cold.
	if (local.pointCount == 0)
	{
		kvReleaseContactManifolds(world, contact);
		return false;
	}

	kvManifoldPoint oldPoints[KV_MAX_MANIFOLD_POINTS];
	int32_t oldCount = 0;
	if (contact->manifoldCount == 0)
	{
		contact->manifolds = kvAllocateManifolds(world, 1);
		memset(contact->manifolds, 0, sizeof(kvManifold));
		contact->manifoldCount = 1;
	}
	else
	{
		// The old points are copied aside because the new ones are written over them in the same
		// array, and their impulses are still needed for the matching below.
		oldCount = contact->manifolds[0].pointCount;
		memcpy(oldPoints, contact->manifolds[0].points, (size_t)oldCount * sizeof(kvManifoldPoint));
	}

	kvManifold* manifold = contact->manifolds;
	// The routine may deliver up to 32 points, but a manifold stores KV_MAX_MANIFOLD_POINTS at
	// most; points beyond that are left out.
	int32_t pointCount = local.pointCount < KV_MAX_MANIFOLD_POINTS ? local.pointCount : KV_MAX_MANIFOLD_POINTS;
	manifold->pointCount = pointCount;
	manifold->normal = kvRotateVector(firstTransform.q, local.normal);
	// Adding this offset expresses the same world point from the second origin. With origins at x
	// = 10 and x = 12 and p at x = 1, the point lies at 11 and anchorB becomes 1 + 10 - 12 = -1,
	// which again gives 11.
	kvVec3 offset = kvSub(firstTransform.p, secondTransform.p);
	bool matched[KV_MAX_MANIFOLD_POINTS] = {};
	for (int32_t i = 0; i < pointCount; ++i)
	{
		const kvLocalManifoldPoint* lp = local.points + i;
		kvManifoldPoint* mp = manifold->points + i;
		kvVec3 p = kvRotateVector(firstTransform.q, lp->point);
		mp->anchorA = p;
		mp->anchorB = kvAdd(p, offset);
		mp->separation = lp->separation;
		mp->normalVelocity = 0.0f;
		mp->id = kvStoredPointId(lp->id);
		mp->triangleIndex = -1;
		mp->totalNormalImpulse = 0.0f;
		mp->persisted = 0;
		mp->normalImpulse = 0.0f;
		// A point with the same id as an old one inherits its normal impulse as a warm start. The
		// matched flags let each old point pass on its impulse once, so two new points sharing an
		// id cannot both claim it. Points without a match start from zero.
		for (int32_t j = 0; j < oldCount; ++j)
		{
			if (matched[j] == false && oldPoints[j].id == mp->id)
			{
				mp->normalImpulse = oldPoints[j].normalImpulse;
				mp->persisted = 1;
				matched[j] = true;
				break;
			}
		}
	}

	kvShape* shapeA = first;
	kvShape* shapeB = second;
	kvTransform transformA = firstTransform;
	kvTransform transformB = secondTransform;
	// From here on the results follow the contact's own order. The normal must point from shape A
	// to shape B and anchorA must belong to A, so both are exchanged, along with the shapes and
	// transforms used for materials and events.
	if (flip)
	{
		manifold->normal = kvNeg(manifold->normal);
		for (int32_t i = 0; i < pointCount; ++i)
		{
			kvManifoldPoint* mp = manifold->points + i;
			kvVec3 t = mp->anchorA;
			mp->anchorA = mp->anchorB;
			mp->anchorB = t;
		}
		shapeA = second;
		shapeB = first;
		transformA = secondTransform;
		transformB = firstTransform;
	}

	const kvSurfaceMaterial* ma = kvGetFirstMaterial(shapeA);
	const kvSurfaceMaterial* mb = kvGetFirstMaterial(shapeB);
	contact->friction = world->frictionCallback(ma->friction, ma->userMaterialId, mb->friction, mb->userMaterialId);
	contact->restitution =
		world->restitutionCallback(ma->restitution, ma->userMaterialId, mb->restitution, mb->userMaterialId);
	// Unlike at creation, hulls count here with part of their inner radius. The result is
	// overwritten at every update, so a change of a shape's material shows at the next one.
	if (ma->rollingResistance > 0.0f || mb->rollingResistance > 0.0f)
	{
		float rr = kvMaxFloat(ma->rollingResistance, mb->rollingResistance);
		contact->rollingResistance = rr * kvMaxFloat(kvGetUpdateRollingRadius(shapeA), kvGetUpdateRollingRadius(shapeB));
	}
	else
	{
		contact->rollingResistance = 0.0f;
	}
	// Each material's surface speed is given in its shape's frame, so both are rotated to the
	// world before subtracting. What is stored is A's speed relative to B's.
	contact->tangentSpeed =
		kvSub(kvRotateVector(transformA.q, ma->tangentSpeed), kvRotateVector(transformB.q, mb->tangentSpeed));

	// The user may refuse the contact for this step. This runs inside the collide tasks, so the
	// callback can be called from several workers at once. A refusal releases the manifolds, which
	// also loses the warm-start impulses.
	if (world->preSolveFcn != nullptr && (contact->flags & KV_CONTACT_PRE_SOLVE) != 0)
	{
		kvShapeId idA = kvMakeShapeIdFromIndex(world, contact->shapeIdA);
		kvShapeId idB = kvMakeShapeIdFromIndex(world, contact->shapeIdB);
		kvVec3 point = kvAdd(transformA.p, manifold->points[0].anchorA);
		if (world->preSolveFcn(idA, idB, point, manifold->normal, world->preSolveContext) == false)
		{
			kvReleaseContactManifolds(world, contact);
			return false;
		}
	}

	if (((shapeA->flags | shapeB->flags) & kvShapeFlag_enableHitEvents) != 0)
	{
		contact->flags |= KV_CONTACT_HIT_EVENTS;
	}
	else
	{
		contact->flags &= ~KV_CONTACT_HIT_EVENTS;
	}
	kvUpdateCylinderRoundFlag(contact, shapeA, transformA, KV_CONTACT_ROUND_A);
	kvUpdateCylinderRoundFlag(contact, shapeB, transformB, KV_CONTACT_ROUND_B);
	return true;
}

// A compound child stands in for shape A through a copy of its record with the child's kind,
// geometry and material; anchors are moved back to the compound body's origin afterwards.
static bool kvUpdateCompoundChildContact(kvWorld* world, int32_t workerIndex, kvContact* contact, const kvShape* shapeA,
										 kvTransform transformA, kvShape* shapeB, kvTransform transformB, bool isFast,
										 kvArena arena, bool* meshPath)
{
	// The routine is picked by the child's kind. Meshes and hulls are posed by the child's
	// transform on top of the body's, while capsules and spheres are used directly in the body's
	// frame.
	kvCompoundChild child = kvGetCompoundChild(shapeA->compound, contact->childIndex);
	kvShape childShape = *shapeA;
	childShape.type = child.type;
	bool touching = false;
	if (child.type == kvShapeType_mesh)
	{
		childShape.mesh = child.mesh;
		kvTransform xf = kvMulTransforms(transformA, child.transform);
		*meshPath = true;
		touching = kvComputeMeshManifolds(world, workerIndex, contact, &childShape, child.materialIndices, shapeB, xf,
										  transformB, isFast, arena);
	}
	else
	{
		// A child uses one material of the compound's list. When there is no list or the index
		// falls outside it, the copy keeps the compound's own single material.
		int32_t materialIndex = child.materialIndices[0];
		const kvSurfaceMaterial* materials = shapeA->materials;
		if (materials != nullptr && materialIndex >= 0 && materialIndex < shapeA->materialCount)
		{
			childShape.material = materials[materialIndex];
		}
		// With the array pointer cleared, kvGetFirstMaterial returns the material chosen above
		// instead of the first in the compound's list.
		childShape.materials = nullptr;
		childShape.materialCount = 1;
		bool convexB = shapeB->type == kvShapeType_hull || shapeB->type == kvShapeType_capsule ||
					   shapeB->type == kvShapeType_cylinder;
		if (child.type == kvShapeType_hull)
		{
			childShape.hull = child.hull;
			kvTransform xf = kvMulTransforms(transformA, child.transform);
			touching = kvUpdateConvexContact(world, workerIndex, contact, &childShape, shapeB, false, xf, transformB, arena);
		}
		else if (child.type == kvShapeType_capsule)
		{
			// Hulls and cylinders come before capsules in the routines, so against them shape B
			// goes first and the result is flipped. Against a capsule or a sphere the child goes
			// first.
			childShape.capsule = child.capsule;
			touching = shapeB->type == kvShapeType_hull || shapeB->type == kvShapeType_cylinder
						   ? kvUpdateConvexContact(world, workerIndex, contact, shapeB, &childShape, true, transformB,
												   transformA, arena)
						   : kvUpdateConvexContact(world, workerIndex, contact, &childShape, shapeB, false, transformA,
												   transformB, arena);
		}
		else if (child.type == kvShapeType_sphere)
		{
			childShape.sphere = child.sphere;
			// A sphere comes last in every routine except sphere against sphere, so any other
			// convex B goes first and the result is flipped.
			touching = convexB ? kvUpdateConvexContact(world, workerIndex, contact, shapeB, &childShape, true, transformB,
													   transformA, arena)
							   : kvUpdateConvexContact(world, workerIndex, contact, &childShape, shapeB, false, transformA,
													   transformB, arena);
		}
	}

	// For hull and mesh children the anchors were measured from the child's own origin. Adding the
	// child's rotated position measures them from the compound's: an anchor at x = 1 on a child
	// placed at x = 3 of an unrotated body becomes 4.
	kvVec3 offset = kvRotateVector(transformA.q, child.transform.p);
	for (int32_t i = 0; i < contact->manifoldCount; ++i)
	{
		kvManifold* manifold = contact->manifolds + i;
		for (int32_t j = 0; j < manifold->pointCount; ++j)
		{
			manifold->points[j].anchorA = kvAdd(manifold->points[j].anchorA, offset);
		}
	}
	return touching;
}

// Recomputes a contact's manifolds by the path its shape A calls for, then expresses the anchors
// from the bodies' centres of mass. It sets or clears KV_CONTACT_MANIFOLD_TOUCHING and returns the
// same answer. The contact must have its shapes in register order, as kvCreateContact leaves them.
bool kvUpdateContact(kvWorld* world, int32_t workerIndex, kvContact* contact, kvShape* shapeA, kvTransform transformA,
					 kvVec3 localCenterA, kvShape* shapeB, kvTransform transformB, kvVec3 localCenterB, bool isFast,
					 kvArena arena)
{
	bool touching = false;
	bool meshPath = false;
	if (shapeA->type == kvShapeType_mesh || shapeA->type == kvShapeType_heightField)
	{
		meshPath = true;
		touching =
			kvComputeMeshManifolds(world, workerIndex, contact, shapeA, nullptr, shapeB, transformA, transformB, isFast, arena);
	}
	else if (shapeA->type == kvShapeType_compound)
	{
		touching = kvUpdateCompoundChildContact(world, workerIndex, contact, shapeA, transformA, shapeB, transformB, isFast,
												arena, &meshPath);
	}
	else if (shapeA->type == kvShapeType_plane)
	{
		// Worked in B's frame, where the points keep their precision however far out B rests.
		touching = kvUpdateConvexContact(world, workerIndex, contact, shapeB, shapeA, true, transformB, transformA, arena);
	}
	else
	{
		touching = kvUpdateConvexContact(world, workerIndex, contact, shapeA, shapeB, false, transformA, transformB, arena);
	}

	// kvUpdateConvexContact sets the hit-event and round flags on its own path; the triangle path
	// leaves them to this block. Only shape B can be a cylinder here.
	if (meshPath)
	{
		bool hits = touching && ((shapeA->flags | shapeB->flags) & kvShapeFlag_enableHitEvents) != 0;
		contact->flags = hits ? (contact->flags | KV_CONTACT_HIT_EVENTS) : (contact->flags & ~KV_CONTACT_HIT_EVENTS);
		kvUpdateCylinderRoundFlag(contact, shapeB, transformB, KV_CONTACT_ROUND_B);
	}

	if (touching == false)
	{
		contact->flags &= ~KV_CONTACT_MANIFOLD_TOUCHING;
		return false;
	}

	// The routines measure anchors from the body origins, but the solver data and
	// kvTryRecycleContact measure them from the centres. An anchor of (0, -1, 0) on a body whose
	// rotated centre is (0, -0.25, 0) becomes (0, -0.75, 0).
	kvVec3 centerA = kvRotateVector(transformA.q, localCenterA);
	kvVec3 centerB = kvRotateVector(transformB.q, localCenterB);
	for (int32_t i = 0; i < contact->manifoldCount; ++i)
	{
		kvManifold* manifold = contact->manifolds + i;
		for (int32_t j = 0; j < manifold->pointCount; ++j)
		{
			manifold->points[j].anchorA = kvSub(manifold->points[j].anchorA, centerA);
			manifold->points[j].anchorB = kvSub(manifold->points[j].anchorB, centerB);
		}
	}
	contact->flags |= KV_CONTACT_MANIFOLD_TOUCHING;
	return true;
}

// Contacts of query shapes

static kvManifold* kvAcquireQueryManifolds(void* context, int32_t count)
{
	KV_UNUSED(context);
	// Query manifolds come from the general allocator instead of the world's pools, so a query
	// takes no world lock for them. The array must be released with the same count, from which its
	// size is computed.
	return (kvManifold*)kvAlloc((size_t)count * sizeof(kvManifold));
}

static void kvReleaseQueryManifolds(void* context, kvManifold* manifolds, int32_t count)
{
	KV_UNUSED(context);
	kvFree(manifolds, count * (int32_t)sizeof(kvManifold));
}

// The mesh contact keeps bodies a slop off meshes by lowering its separations; a query answers
// the geometry as it is. Normals come out from the query shape towards the mesh.
// A cylinder's points deepest against a face's normal, as a cloud: on each cap the rim point
// lowest towards the face, or the cap's centre when the cap lies level with it and its middle
// stands for the whole disc.
static kvShapeProxy kvMakeCylinderLowPoints(const kvCylinder* cylinder, kvVec3 face, kvVec3 points[2])
{
	// The part of -face that lies across the axis points to the lowest place on the rim. With the
	// axis along y, radius 0.5 and face (0.6, 0.8, 0), across is (-0.6, 0, 0) with length 0.6, and
	// the rim offset is (-0.5, 0, 0). The returned proxy refers to the caller's points array,
	// which must outlive it.
	kvVec3 axis = kvNormalize(kvSub(cylinder->center2, cylinder->center1));
	kvVec3 across = kvMulSub(kvNeg(face), kvDot(kvNeg(face), axis), axis);
	float length = kvLength(across);
	kvVec3 rim = length > 1.0e-4f ? kvMulSV(cylinder->radius / length, across) : kvVec3_zero;
	points[0] = kvAdd(cylinder->center1, rim);
	points[1] = kvAdd(cylinder->center2, rim);
	return kvShapeProxy{ points, 2, 0.0f };
}

// Answers a query against a mesh or height field by running the mesh contact once on a temporary
// state. The manifolds it finds are copied out with normals turned round and separations
// corrected, and those caused by inner edges of flat areas are replaced or dropped. Returns the
// number written, at most capacity.
static int32_t kvCollideQueryMesh(kvWorld* world, const kvShape* query, kvTransform queryTransform, const kvShape* mesh,
								  kvTransform meshTransform, kvArena arena, kvManifold* manifolds, int32_t capacity)
{
	kvMeshPair pair;
	memset(&pair, 0, sizeof(pair));
	pair.typeA = mesh->type;
	if (mesh->type == kvShapeType_mesh)
	{
		pair.mesh = mesh->mesh;
	}
	else
	{
		pair.heightField = mesh->heightField;
	}
	pair.materialsA = mesh->materials != nullptr ? mesh->materials : &mesh->material;
	pair.materialCountA = mesh->materialCount;
	pair.typeB = query->type;
	pair.sphere = query->type == kvShapeType_sphere ? query->sphere : kvSphere{};
	pair.capsule = query->type == kvShapeType_capsule ? query->capsule : kvCapsule{};
	pair.hull = query->type == kvShapeType_hull ? query->hull : nullptr;
	pair.cylinder = query->type == kvShapeType_cylinder ? query->cylinder : kvCylinder{};
	pair.materialB = query->material;
	pair.boundsB = kvComputeShapeAABB(query, queryTransform);
	pair.transformA = meshTransform;
	pair.transformB = queryTransform;
	pair.fast = false;
	// Points short of touching are what a query within a separation asks for.
	pair.speculative = true;

	// The hooks expect somewhere to count; a query has no use for the totals, so they go to
	// locals.
	int32_t triangleHullCount = 0;
	int32_t triangleHullHitCount = 0;
	kvMeshContactHooks hooks;
	hooks.acquireManifolds = kvAcquireQueryManifolds;
	hooks.releaseManifolds = kvReleaseQueryManifolds;
	hooks.poolContext = nullptr;
	hooks.frictionCallback = world->frictionCallback;
	hooks.restitutionCallback = world->restitutionCallback;
	hooks.triangleHullCount = &triangleHullCount;
	hooks.triangleHullHitCount = &triangleHullHitCount;

	kvMeshContactState state;
	memset(&state, 0, sizeof(state));
	// An inverted box contains nothing, so the triangles are gathered.
	state.queryBox = kvAABB{ { KV_HUGE, KV_HUGE, KV_HUGE }, { -KV_HUGE, -KV_HUGE, -KV_HUGE } };
	kvUpdateMeshContact(&state, &pair, &hooks, arena);

	int32_t count = 0;
	float linearSlop = KV_LINEAR_SLOP;
	kvShapeProxy proxy = kvMakeShapeProxy(query);
	for (int32_t i = 0; i < state.manifoldCount && count < capacity; ++i)
	{
		const kvManifold* m = state.manifolds + i;
		kvManifold* out = manifolds + count;
		memset(out, 0, sizeof(kvManifold));
		// The mesh contact has the mesh as shape A, so its normals point at the query shape. A
		// query reports them pointing away from itself.
		out->normal = kvNeg(m->normal);
		out->pointCount = m->pointCount;
		for (int32_t j = 0; j < m->pointCount; ++j)
		{
			kvManifoldPoint* mp = out->points + j;
			mp->separation = m->points[j].separation + linearSlop;
			mp->id = m->points[j].id;
			mp->triangleIndex = m->points[j].triangleIndex;
			// The triangle routines place a point on the convex shape or midway, which is all one to the
			// solver; a query answers the point midway between the surfaces, from the triangle's.
			kvVec3 point = kvAdd(queryTransform.p, m->points[j].anchorB);
			kvMeshTriangle touched = mesh->type == kvShapeType_mesh
										 ? kvGetMeshTriangle(&mesh->mesh, mp->triangleIndex)
										 : kvGetHeightFieldTriangle(mesh->heightField, mp->triangleIndex);
			kvVec3 onMesh = kvClosestPointOnTriangle(kvTransformPoint(meshTransform, touched.vertices[0]),
													 kvTransformPoint(meshTransform, touched.vertices[1]),
													 kvTransformPoint(meshTransform, touched.vertices[2]), point)
								.point;
			// Half the separation back from the surface lies between the two shapes. With the mesh
			// below, normal (0, -1, 0) and a gap of 0.1, the point is 0.05 above the mesh; with an
			// overlap of 0.1 it is 0.05 below. Both anchors hold this world position.
			mp->anchorA = kvMulSub(onMesh, 0.5f * mp->separation, out->normal);
			mp->anchorB = mp->anchorA;
		}

		// Inside a flat stretch of the mesh, a contact along a face of the query shape is the ghost of
		// a neighbouring triangle's edge: the query touches the plane the stretch lies in. It is kept
		// as that plane's contact where the query's deepest point lies over the triangle.
		kvMeshTriangle triangle = mesh->type == kvShapeType_mesh
									  ? kvGetMeshTriangle(&mesh->mesh, m->points[0].triangleIndex)
									  : kvGetHeightFieldTriangle(mesh->heightField, m->points[0].triangleIndex);
		kvVec3 a = kvTransformPoint(meshTransform, triangle.vertices[0]);
		kvVec3 b = kvTransformPoint(meshTransform, triangle.vertices[1]);
		kvVec3 c = kvTransformPoint(meshTransform, triangle.vertices[2]);
		kvVec3 face = kvNormalize(kvCross(kvSub(b, a), kvSub(c, a)));
		bool flat = (triangle.flags & 0x77u) == 0x77u;
		// The manifold stays as it is outside flat stretches, when its normal is within about 1.15
		// degrees of the triangle's, or when the triangle has no area and so no usable normal.
		if (flat == false || kvDot(m->normal, face) > 0.9998f || kvLengthSquared(face) == 0.0f)
		{
			count += 1;
			continue;
		}
		kvVec3 rims[2];
		if (query->type == kvShapeType_cylinder)
		{
			proxy = kvMakeCylinderLowPoints(&query->cylinder, kvInvRotateVector(queryTransform.q, face), rims);
		}
		// The query's deepest points towards the plane: a vertex, or the corners of an edge or face
		// lying level with it, whose middle stands for the whole.
		float separation = KV_FLT_MAX;
		// Finds the smallest signed distance of the query's core points from the triangle's plane.
		// The proxy's radius is taken off later, because it would shift all points equally and not
		// change which of them are lowest.
		for (int32_t k = 0; k < proxy.count; ++k)
		{
			separation = kvMinFloat(separation, kvDot(face, kvSub(kvTransformPoint(queryTransform, proxy.points[k]), a)));
		}
		kvVec3 level[KV_MAX_PROXY_POINTS + 1];
		// Slot 0 is kept for the mean of the level points, so the list starts at 1. A box face
		// lying flat fills slots 1 to 4, levelCount ends at 5 and the sum is divided by 4. That is
		// also why the array has one place more than a proxy has points.
		int32_t levelCount = 1;
		level[0] = kvVec3_zero;
		for (int32_t k = 0; k < proxy.count; ++k)
		{
			kvVec3 p = kvTransformPoint(queryTransform, proxy.points[k]);
			if (kvDot(face, kvSub(p, a)) < separation + 0.01f * linearSlop)
			{
				level[levelCount++] = p;
				level[0] = kvAdd(level[0], p);
			}
		}
		level[0] = kvMulSV(1.0f / (float)(levelCount - 1), level[0]);
		separation -= proxy.radius;
		// The first of them whose foot lies on the triangle, with a slop of room at the edges.
		bool over = false;
		kvVec3 deepest = kvVec3_zero;
		// The mean is tried first, then the single points. A large box standing over the edge of a
		// triangle can thus still count through one of its corners.
		for (int32_t k = 0; k < levelCount && over == false; ++k)
		{
			kvVec3 foot = kvMulSub(level[k], kvDot(face, kvSub(level[k], a)), face);
			// Each cross product with an edge gives the foot's distance inside that edge
			// multiplied by the edge's length. The slop is multiplied by the same length, so the
			// three tests compare plain distances however long the edges are.
			over = kvDot(kvCross(kvSub(b, a), kvSub(foot, a)), face) >= -linearSlop * kvLength(kvSub(b, a)) &&
				   kvDot(kvCross(kvSub(c, b), kvSub(foot, b)), face) >= -linearSlop * kvLength(kvSub(c, b)) &&
				   kvDot(kvCross(kvSub(a, c), kvSub(foot, c)), face) >= -linearSlop * kvLength(kvSub(a, c));
			deepest = kvMulSub(level[k], proxy.radius, face);
		}
		// The deepest place lies over another triangle. Skipping without raising count lets the
		// next manifold overwrite this output slot.
		if (over == false)
		{
			continue;
		}
		// The manifold is cut down to one point on the plane. Its id and triangle index are still
		// those of the manifold's first point, copied above.
		out->normal = kvNeg(face);
		out->pointCount = 1;
		out->points[0].anchorA = kvMulSub(deepest, 0.5f * separation, face);
		out->points[0].anchorB = out->points[0].anchorA;
		out->points[0].separation = separation;
		count += 1;
	}
	// The manifolds were acquired through the query hooks, so they go back the same way. The
	// copies in the output array do not refer to them.
	if (state.manifoldCount > 0)
	{
		kvReleaseQueryManifolds(nullptr, state.manifolds, state.manifoldCount);
	}
	kvFreeTriangleCache(&state);
	return count;
}

// Answers a query against a convex shape or a plane with no more than one manifold, written to
// manifolds[0]; the caller has made sure there is room for it. Afterwards the deepest overlap
// along the normal is checked and added as a point if the routine left it out.
static int32_t kvCollideQueryConvex(const kvShape* query, kvTransform queryTransform, const kvShape* other,
									kvTransform otherTransform, kvArena arena, kvManifold* manifolds)
{
	kvContactRegister reg = kvGetContactRegister(query->type, other->type);
	if (reg.exists == false)
	{
		return 0;
	}
	// A plane's contacts are computed in the other shape's frame, the plane second, as the
	// world's contacts compute them.
	reg.primary = reg.primary || other->type == kvShapeType_plane;
	const kvShape* first = reg.primary ? query : other;
	const kvShape* second = reg.primary ? other : query;
	kvTransform firstTransform = reg.primary ? queryTransform : otherTransform;
	kvTransform secondTransform = reg.primary ? otherTransform : queryTransform;

	kvLocalManifold local;
	memset(&local, 0, sizeof(local));
	local.points = (kvLocalManifoldPoint*)kvArenaAlloc(
		&arena, KV_CONVEX_SCRATCH_POINTS * (int32_t)sizeof(kvLocalManifoldPoint));
	// A query keeps nothing between calls, so the warm start begins as zeroes and is thrown away.
	uint8_t cache[16] = {};
	kvCollideConvexPair(&local, first, second, cache, firstTransform, secondTransform);
	if (local.pointCount == 0)
	{
		return 0;
	}

	memset(manifolds, 0, sizeof(kvManifold));
	kvVec3 normal = kvRotateVector(firstTransform.q, local.normal);
	// The routine's normal points from first to second. If the query was second, it is turned
	// round so that it still points out of the query shape.
	manifolds->normal = reg.primary ? normal : kvNeg(normal);
	manifolds->pointCount = kvMinInt(local.pointCount, KV_MAX_MANIFOLD_POINTS);
	for (int32_t i = 0; i < manifolds->pointCount; ++i)
	{
		kvManifoldPoint* mp = manifolds->points + i;
		// Unlike in the world's contacts, both anchors hold the point's world position rather than
		// an offset from a body.
		mp->anchorA = kvTransformPoint(firstTransform, local.points[i].point);
		mp->anchorB = mp->anchorA;
		mp->separation = local.points[i].separation;
		mp->id = kvStoredPointId(local.points[i].id);
		mp->triangleIndex = -1;
	}

	// The four points a face contact keeps need not hold the deepest one, which is what a query
	// asks for: the depth along the normal follows from both shapes' support points.
	// A cylinder answers through its support mapping; a plane's depth is the query's deepest point's.
	kvVec3 n = manifolds->normal;
	kvVec3 pointQuery;
	if (query->type == kvShapeType_cylinder)
	{
		kvSupportShape supportQuery = kvMakeShapeSupport(query);
		int32_t index;
		pointQuery = kvTransformPoint(queryTransform,
									  kvGetSupportPoint(&supportQuery, kvInvRotateVector(queryTransform.q, n), &index));
	}
	else
	{
		kvShapeProxy proxyQuery = kvMakeShapeProxy(query);
		int32_t supportQuery = kvGetProxySupport(&proxyQuery, kvInvRotateVector(queryTransform.q, n));
		// The support point lies on the proxy's core; the radius carries it along the normal to
		// the actual surface.
		pointQuery = kvMulAdd(kvTransformPoint(queryTransform, proxyQuery.points[supportQuery]), proxyQuery.radius, n);
	}
	float depth;
	if (other->type == kvShapeType_plane)
	{
		kvPlane plane = kvGetPlaneInFrame(&other->plane, otherTransform, kvTransform_identity);
		depth = kvDot(plane.normal, pointQuery) - plane.offset;
	}
	else if (other->type == kvShapeType_cylinder)
	{
		kvSupportShape supportOther = kvMakeShapeSupport(other);
		int32_t index;
		kvVec3 farthest = kvGetSupportPoint(&supportOther, kvInvRotateVector(otherTransform.q, kvNeg(n)), &index);
		depth = kvDot(kvSub(kvTransformPoint(otherTransform, farthest), pointQuery), n);
	}
	else
	{
		kvShapeProxy proxyOther = kvMakeShapeProxy(other);
		int32_t supportOther = kvGetProxySupport(&proxyOther, kvInvRotateVector(otherTransform.q, kvNeg(n)));
		kvVec3 pointOther = kvMulSub(kvTransformPoint(otherTransform, proxyOther.points[supportOther]), proxyOther.radius, n);
		// The signed distance between the two facing support points along n, negative when they
		// overlap. With n = (0, -1, 0), the query's lowest point at y = -0.1 and the other's top
		// at y = 0, it is -0.1.
		depth = kvDot(kvSub(pointOther, pointQuery), n);
	}
	int32_t shallowest = 0;
	float deepest = KV_FLT_MAX;
	for (int32_t i = 0; i < manifolds->pointCount; ++i)
	{
		deepest = kvMinFloat(deepest, manifolds->points[i].separation);
		if (manifolds->points[i].separation > manifolds->points[shallowest].separation)
		{
			shallowest = i;
		}
	}
	// Only a clearly greater depth, by a tenth of the slop, adds a point; otherwise rounding would
	// duplicate the deepest one. A full manifold gives up its shallowest point, whose loss matters
	// least to a query about depth.
	if (depth < deepest - 0.1f * KV_LINEAR_SLOP)
	{
		int32_t slot = manifolds->pointCount < KV_MAX_MANIFOLD_POINTS ? manifolds->pointCount++ : shallowest;
		kvManifoldPoint* mp = manifolds->points + slot;
		memset(mp, 0, sizeof(kvManifoldPoint));
		// Half the depth along the normal from the query's deepest point lies midway between the
		// surfaces. In the case of -0.1 above, the point moves from y = -0.1 to y = -0.05.
		mp->anchorA = kvMulAdd(pointQuery, 0.5f * depth, n);
		mp->anchorB = mp->anchorA;
		mp->separation = depth;
		mp->triangleIndex = -1;
	}
	return 1;
}

// Collides a free-standing query shape with one shape and returns the manifolds whose points are
// closer than maxSeparation. Queries may be spheres, capsules, hulls or cylinders; other kinds, a
// capacity of zero and compound targets give 0.
int32_t kvCollideQueryShape(kvWorld* world, const kvShape* query, kvTransform queryTransform, const kvShape* other,
							kvTransform otherTransform, float maxSeparation, kvManifold* manifolds, int32_t capacity)
{
	bool round = query->type == kvShapeType_sphere || query->type == kvShapeType_capsule;
	if (capacity <= 0 || (round == false && query->type != kvShapeType_hull && query->type != kvShapeType_cylinder))
	{
		return 0;
	}

	// The sphere routines report overlap only: a round query is grown by the separation asked for
	// and its answers shrunk back. Hulls and cylinders report up to the speculative distance by
	// themselves.
	kvShape grown = *query;
	// A limit of zero or less leaves the shape its own size, and the filter at the end then keeps
	// only points that overlap by more than the limit asks.
	float growth = round && maxSeparation > 0.0f ? maxSeparation : 0.0f;
	if (query->type == kvShapeType_sphere)
	{
		grown.sphere.radius += growth;
	}
	else if (query->type == kvShapeType_capsule)
	{
		grown.capsule.radius += growth;
	}

	// Scratch memory for the collision routines starts on the call stack. Requests that do not fit
	// are recorded in overflow, whose blocks and block list are freed once the routines are done
	// with them.
	alignas(16) char buffer[8192];
	kvArenaOverflow overflow;
	memset(&overflow, 0, sizeof(overflow));
	kvArena arena = { buffer, (int32_t)sizeof(buffer), 0, &overflow };

	int32_t count = 0;
	if (other->type == kvShapeType_mesh || other->type == kvShapeType_heightField)
	{
		count = kvCollideQueryMesh(world, &grown, queryTransform, other, otherTransform, arena, manifolds, capacity);
	}
	else if (other->type != kvShapeType_compound)
	{
		count = kvCollideQueryConvex(&grown, queryTransform, other, otherTransform, arena, manifolds);
	}

	for (int32_t i = 0; i < overflow.count; ++i)
	{
		kvFree(overflow.blocks[i].memory, overflow.blocks[i].size);
	}
	kvFree(overflow.blocks, overflow.capacity * (int32_t)sizeof(kvArenaBlock));

	// Back to the query's own surface, and only the points within the separation asked for.
	int32_t kept = 0;
	for (int32_t i = 0; i < count; ++i)
	{
		// Works on a copy, since the kept manifolds are packed towards the front of the same
		// array; kept is never ahead of i, so nothing unread is overwritten.
		kvManifold m = manifolds[i];
		int32_t points = 0;
		for (int32_t j = 0; j < m.pointCount; ++j)
		{
			kvManifoldPoint p = m.points[j];
			// Shrinking back moves the query's surface away by growth and the midpoint by half of
			// it. A sphere of radius 0.5 with a limit of 0.2 is tested at 0.7; a true gap of 0.05
			// shows as -0.15 and becomes 0.05 again. A point exactly at the limit is dropped.
			p.separation += growth;
			p.anchorA = kvMulSub(p.anchorA, 0.5f * growth, m.normal);
			p.anchorB = p.anchorA;
			if (p.separation < maxSeparation)
			{
				m.points[points++] = p;
			}
		}
		m.pointCount = points;
		if (points > 0)
		{
			manifolds[kept++] = m;
		}
	}
	return kept;
}

// Collide stage

typedef struct kvCollideContext
{
	kvWorld* world;
	// Contact ids of the collide stage, in colour order and then the awake set's.
	const int32_t* contacts;
} kvCollideContext;

// The sim a contact's body has while the collide stage runs.
static kvBodySim* kvGetCollideSim(kvWorld* world, const kvBody* body, bool manifoldTouching)
{
	// A contact that is not touching can join an awake body to one in another set, so the body's
	// own set is used. For a touching contact a moving body is looked up in the awake set. In both
	// cases localIndex is the slot within that set.
	int32_t setIndex = body->setIndex;
	if (manifoldTouching)
	{
		setIndex = body->type == kvBodyType_static ? kv_staticSet : kv_awakeSet;
	}
	return world->solverSets.data[setIndex].bodySims.data + body->localIndex;
}

// Adds the contact to its worker's histogram: 1 to 6 manifolds count in slots 0 to 5, and 7 or
// more share slot 6. Contacts without manifolds are not counted. Workers count separately and
// kvCollide adds the results.
static void kvCountManifolds(kvWorkerContext* worker, const kvContact* contact)
{
	if (contact->manifoldCount > 0)
	{
		int32_t entry = contact->manifoldCount < 7 ? contact->manifoldCount : 7;
		worker->manifoldCountHistogram[entry - 1] += 1;
	}
}

// A kept manifold is turned to its bodies' rotation once either turned by more than this many
// radians since it was last expressed: its anchors and normal then stay within that angle of their
// bodies. Resting contacts, which barely turn, keep theirs untouched.
#define KV_RECYCLE_TURN 0.002f

// Turns a kept manifold's normal and anchors to where its bodies have turned them. The pair barely
// turned against each other, so A's turn carries the normal.
__attribute__((noinline)) static void kvTurnManifolds(kvContact* contact, kvQuat turnA, kvQuat pointTurnB, kvQuat qA, kvQuat qB)
{
	for (int32_t i = 0; i < contact->manifoldCount; ++i)
	{
		kvManifold* manifold = contact->manifolds + i;
		manifold->normal = kvNormalize(kvRotateVector(turnA, manifold->normal));
		for (int32_t j = 0; j < manifold->pointCount; ++j)
		{
			kvManifoldPoint* mp = manifold->points + j;
			mp->anchorA = kvRotateVector(turnA, mp->anchorA);
			mp->anchorB = kvRotateVector(pointTurnB, mp->anchorB);
		}
	}
	// The manifold is now expressed at these rotations, so later turns are measured from here. The
	// relative pose is left alone, so drift still adds up from the last full update.
	contact->rotationA = qA;
	contact->rotationB = qB;
}

// Keeps the manifolds of a contact whose bodies moved less than the budget against each other since
// the last full update; the separations follow the bodies' motion. The pair may still turn as a whole
// (a box riding a turning platform), and the anchors and normal are world vectors: they turn with
// their bodies, or the friction rows would hold the box to where the platform's surface was, and the
// box would slide outward. The rotations kept are the ones the manifold is expressed at.
static bool kvTryRecycleContact(kvContact* contact, const kvBodySim* simA, const kvBodySim* simB, bool staticA,
								bool staticB, float budget, kvQuat qr, kvVec3 r)
{
	kvQuat qA = simA->transform.q;
	kvQuat qB = simB->transform.q;
	// The dot product of two unit quaternions is the cosine of half the angle between them;
	// squaring makes the sign of either quaternion irrelevant. The limit below refuses the contact
	// when either body has turned about 10 degrees or more since the stored rotation.
	float dotA = kvDotQuat(contact->rotationA, qA);
	float dotB = kvDotQuat(contact->rotationB, qB);
	float turned = kvMinFloat(dotA * dotA, dotB * dotB);
	if (turned <= 0.99240386f)
	{
		return false;
	}
	kvVec3 drift = kvSub(contact->relativePosition, r);
	float d2 = kvDot(drift, drift);
	if (d2 >= budget * budget)
	{
		return false;
	}
	// Whatever sliding has used up is no longer available to turning, so the two motions together
	// stay within one budget.
	float remaining = budget - sqrtf(d2);
	kvQuat turn = kvMulQuat(kvConjugate(contact->relativeRotation), qr);
	kvVec3 v = { kvAbsFloat(turn.x), kvAbsFloat(turn.y), kvAbsFloat(turn.z) };
	kvVec3 eA = staticA ? kvVec3_zero : simA->maxExtent;
	kvVec3 eB = staticB ? kvVec3_zero : simB->maxExtent;
	kvVec3 e = kvMax(eA, eB);
	// Twice the turn's vector part crossed with a point bounds how far the turn moves it; the
	// three sums bound that cross product for points within the extents. With 0.004 remaining,
	// extents of 1 and a turn of 0.001 radians about y, the left side is 0.000002 against
	// 0.000016, so the contact is kept.
	float s1 = e.y * v.z + e.z * v.y;
	float s2 = e.x * v.z + e.z * v.x;
	float s3 = e.y * v.x + e.x * v.y;
	if (4.0f * (s1 * s1 + s2 * s2 + s3 * s3) >= remaining * remaining)
	{
		return false;
	}

	// Each is the turn from the rotation the manifold is expressed at to the present one. Applied
	// to the stored anchors, it gives where the contact points are now.
	kvQuat turnA = kvMulQuat(qA, kvConjugate(contact->rotationA));
	kvQuat turnB = kvMulQuat(qB, kvConjugate(contact->rotationB));
	// The contact point of a round shape B stays where the normal meets it: it follows the normal,
	// not B's turn.
	if (contact->flags & KV_CONTACT_ROUND_B)
	{
		turnB = turnA;
	}
	// The squared cosine of half the larger turn.
	if (turned < 1.0f - 0.25f * KV_RECYCLE_TURN * KV_RECYCLE_TURN)
	{
		kvTurnManifolds(contact, turnA, turnB, qA, qB);
		// The stored anchors are now up to date, so the loop below must not turn them a second
		// time.
		turnA = kvQuat_identity;
		turnB = kvQuat_identity;
	}
	kvVec3 cA = simA->center;
	kvVec3 cB = simB->center;
	for (int32_t i = 0; i < contact->manifoldCount; ++i)
	{
		kvManifold* manifold = contact->manifolds + i;
		for (int32_t j = 0; j < manifold->pointCount; ++j)
		{
			kvManifoldPoint* mp = manifold->points + j;
			kvVec3 pA = kvAdd(cA, kvRotateVector(turnA, mp->anchorA));
			kvVec3 pB = kvAdd(cB, kvRotateVector(turnB, mp->anchorB));
			// The reserved field holds the separation from the last full update, when a convex
			// contact's two anchors marked the same world point. How far they have since moved
			// apart along the normal is added: 0.003 apart on a reserved -0.005 gives -0.002.
			mp->separation = kvDot(manifold->normal, kvSub(pB, pA)) + mp->reserved;
			mp->persisted = 1;
		}
	}
	return true;
}

// Updates one range of contacts on a worker. Each contact is found disjoint, recycled or fully
// recomputed. Changes of state are only noted in the contact's flags and the worker's bit set,
// because islands, the graph and the contact lists are shared; kvUpdateContactStates carries them
// out afterwards on one thread.
static void kvCollideTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	kvCollideContext* collide = (kvCollideContext*)context;
	kvWorld* world = collide->world;
	kvWorkerContext* worker = world->workerContexts.data + workerIndex;
	kvShape* shapes = world->shapes.data;
	kvBody* bodies = world->bodies.data;
	float budgetCap = 4.0f * KV_LINEAR_SLOP;

	const int32_t* ids = collide->contacts;
	kvContact* contacts = world->contacts.data;
	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		// Each contact chains contact -> shapes -> bodies -> sims -> manifolds, all at random
		// addresses: fetch each link a few contacts ahead.
		if (i + 12 < endIndex)
		{
			// The distances are staggered so that each stage reads what an earlier one fetched:
			// the contact read at i + 8 was requested when the loop stood four places earlier. The
			// checks against endIndex also keep the look-ahead within this worker's own range,
			// where no other worker is writing.
			kvPrefetch(contacts + ids[i + 12], (int32_t)sizeof(kvContact));
		}
		if (i + 8 < endIndex)
		{
			const kvContact* ahead = contacts + ids[i + 8];
			kvPrefetch(shapes + ahead->shapeIdA, (int32_t)sizeof(kvShape));
			kvPrefetch(shapes + ahead->shapeIdB, (int32_t)sizeof(kvShape));
			if (ahead->manifoldCount > 0)
			{
				kvPrefetch(ahead->manifolds, ahead->manifoldCount * (int32_t)sizeof(kvManifold));
			}
		}
		if (i + 4 < endIndex)
		{
			const kvContact* ahead = contacts + ids[i + 4];
			kvPrefetch(bodies + shapes[ahead->shapeIdA].bodyId, (int32_t)sizeof(kvBody));
			kvPrefetch(bodies + shapes[ahead->shapeIdB].bodyId, (int32_t)sizeof(kvBody));
		}
		if (i + 2 < endIndex)
		{
			const kvContact* ahead = contacts + ids[i + 2];
			bool aheadTouching = (ahead->flags & KV_CONTACT_MANIFOLD_TOUCHING) != 0;
			kvPrefetch(kvGetCollideSim(world, bodies + shapes[ahead->shapeIdA].bodyId, aheadTouching),
					   (int32_t)sizeof(kvBodySim));
			kvPrefetch(kvGetCollideSim(world, bodies + shapes[ahead->shapeIdB].bodyId, aheadTouching),
					   (int32_t)sizeof(kvBodySim));
		}
		int32_t contactId = ids[i];
		kvContact* contact = world->contacts.data + contactId;
		kvShape* shapeA = shapes + contact->shapeIdA;
		kvShape* shapeB = shapes + contact->shapeIdB;
		uint32_t flags = contact->flags;

		// Once the enlarged boxes part, the pair is over. Destroying it here would change lists
		// other workers are reading, so it is marked and its bit set instead.
		if (kvAABB_Overlaps(shapeA->fatAABB, shapeB->fatAABB) == false)
		{
			contact->flags = (flags & ~KV_CONTACT_MANIFOLD_TOUCHING) | KV_CONTACT_DISJOINT;
			kvSetBit(&worker->contactStateBitSet, (uint32_t)contactId);
			continue;
		}

		bool wasTouching = (flags & KV_CONTACT_MANIFOLD_TOUCHING) != 0;
		const kvBody* bodyA = bodies + shapeA->bodyId;
		const kvBody* bodyB = bodies + shapeB->bodyId;
		kvBodySim* simA = kvGetCollideSim(world, bodyA, wasTouching);
		kvBodySim* simB = kvGetCollideSim(world, bodyB, wasTouching);
		bool staticA = bodyA->type == kvBodyType_static;
		bool staticB = bodyB->type == kvBodyType_static;
		// A static body has no sim index here, which -1 expresses. The indices are refreshed at
		// each update, since bodies can change slots between steps.
		contact->bodySimIndexA = staticA ? -1 : bodyA->localIndex;
		contact->bodySimIndexB = staticB ? -1 : bodyB->localIndex;
		kvNoteContactHome(&world->homes, contactId, contact->bodySimIndexA, contact->bodySimIndexB);
		bool eitherFast = ((simA->flags | simB->flags) & kvBodyFlag_isFast) != 0;

		float recycleDistance = world->contactRecycleDistance;
		// A recycled contact is not tested for touching. One that was apart therefore gets a
		// budget of at most four slops, so that it cannot come close and go unnoticed for long.
		float budget = wasTouching ? recycleDistance : kvMinFloat(recycleDistance, budgetCap);
		kvTransform xfA = simA->transform;
		kvTransform xfB = simB->transform;
		kvQuat qr = kvInvMulQuat(xfA.q, xfB.q);
		// B's position and rotation seen from A. A pair moving as one leaves these unchanged, so
		// only motion of the bodies against each other uses up the budget.
		kvVec3 r = kvInvRotateVector(xfA.q, kvSub(xfB.p, xfA.p));

		bool isMesh = (flags & KV_CONTACT_MESH) != 0;
		// Recycling also needs a snapshot to compare with. A new contact has none, so its first
		// update is a full one. Triangle contacts of a fast body are recomputed each time.
		bool mayRecycle = (isMesh == false || eitherFast == false) && recycleDistance > 0.0f &&
						  (flags & KV_CONTACT_RECYCLE) != 0 && (flags & KV_CONTACT_RECYCLE_SNAPSHOT) != 0;
		if (mayRecycle && kvTryRecycleContact(contact, simA, simB, staticA, staticB, budget, qr, r))
		{
			worker->recycledContactCount += 1;
			kvCountManifolds(worker, contact);
			continue;
		}

		// The snapshot describes the pose the coming update is computed at. It is stored even when
		// the shapes turn out not to touch, so a pair at rest just apart can be recycled too. The
		// local flags copy is out of date from here on; later changes go to contact->flags.
		contact->flags |= KV_CONTACT_RECYCLE_SNAPSHOT;
		contact->rotationA = xfA.q;
		contact->rotationB = xfB.q;
		contact->relativePosition = r;
		contact->relativeRotation = qr;
		bool touching = kvUpdateContact(world, (int32_t)workerIndex, contact, shapeA, xfA, simA->localCenter, shapeB, xfB,
										simB->localCenter, eitherFast, worker->arena);
		kvCountManifolds(worker, contact);

		// Only a change needs the serial stage. A contact that keeps touching, or stays apart,
		// sets no bit and keeps its place in the graph or the awake set.
		if (wasTouching == false && touching)
		{
			contact->flags |= KV_CONTACT_STARTED;
			kvSetBit(&worker->contactStateBitSet, (uint32_t)contactId);
		}
		else if (wasTouching && touching == false)
		{
			contact->flags |= KV_CONTACT_STOPPED;
			kvSetBit(&worker->contactStateBitSet, (uint32_t)contactId);
		}
		else if (wasTouching && touching && isMesh && contact->colorIndex != -1)
		{
			kvGraphColor* color = world->constraintGraph.colors + contact->colorIndex;
			// The graph keeps its own copy of a triangle contact's manifold count, and the update
			// may have changed it. A contact that stops or starts touching is moved between lists
			// later instead.
			color->manifoldContacts.data[contact->localIndex].manifoldCount = (uint16_t)contact->manifoldCount;
		}

		for (int32_t m = 0; m < contact->manifoldCount; ++m)
		{
			kvManifold* manifold = contact->manifolds + m;
			for (int32_t j = 0; j < manifold->pointCount; ++j)
			{
				// Remembered as the base from which kvTryRecycleContact works out separations in
				// later steps, so recycling does not accumulate error from one step to the next.
				manifold->points[j].reserved = manifold->points[j].separation;
			}
		}
	}
}

// Runs the narrow phase for the step: lists the contacts, updates them in parallel and merges what
// the workers counted and marked. kvUpdateContactStates must follow to carry out the marked
// changes.
void kvCollide(kvWorld* world)
{
	kvConstraintGraph* graph = &world->constraintGraph;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	int32_t count = awakeSet->contactIds.count;
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		count += graph->colors[c].contactIds.count + graph->colors[c].manifoldContacts.count;
	}
	uint32_t contactCapacity = (uint32_t)world->contactIdPool.nextIndex;
	// Without contacts no task runs, so last step's totals are reset here. Clearing worker 0's
	// bits is enough, since those are the ones kvUpdateContactStates reads.
	if (count == 0)
	{
		// No contact is marked: the state update that follows must not see the last step's marks.
		kvSetBitCountAndClear(&world->workerContexts.data[0].contactStateBitSet, contactCapacity);
		memset(world->manifoldCountHistogram, 0, sizeof(world->manifoldCountHistogram));
		world->hullCollideCount = 0;
		world->satCacheHitCount = 0;
		return;
	}

	// Guards against a byte count that does not fit in 32 bits: 536870912 ids of 4 bytes would
	// need 2147483648, one more than the largest int32_t.
	int32_t contactBytes = kvCheckedSize(count, sizeof(int32_t));
	if (contactBytes < 0)
	{
		kvOutOfMemory(count, sizeof(int32_t));
	}
	int32_t* contactIds = (int32_t*)kvStackAlloc(&world->stack, contactBytes, "contact indices");
	int32_t index = 0;
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		kvGraphColor* color = graph->colors + c;
		for (int32_t i = 0; i < color->contactIds.count; ++i)
		{
			contactIds[index++] = color->contactIds.data[i];
		}
		for (int32_t i = 0; i < color->manifoldContacts.count; ++i)
		{
			contactIds[index++] = color->manifoldContacts.data[i].contactId;
		}
	}
	for (int32_t i = 0; i < awakeSet->contactIds.count; ++i)
	{
		contactIds[index + i] = awakeSet->contactIds.data[i];
	}

	for (int32_t w = 0; w < world->workerCount; ++w)
	{
		kvWorkerContext* worker = world->workerContexts.data + w;
		// The bits must cover each id handed out so far, because workers set them by contact id
		// and not by position in the list.
		kvSetBitCountAndClear(&worker->contactStateBitSet, contactCapacity);
		worker->hullCollideCount = 0;
		worker->satCacheHitCount = 0;
		worker->triangleHullCount = 0;
		worker->triangleHullHitCount = 0;
		worker->recycledContactCount = 0;
		memset(worker->manifoldCountHistogram, 0, sizeof(worker->manifoldCountHistogram));
	}

	if (world->homes.homeCount > 0)
	{
		// Room is made before the tasks start, because they note contact homes from several
		// workers at once.
		kvReserveContactHomes(&world->homes, (int32_t)contactCapacity);
	}

	kvCollideContext context = { world, contactIds };
	// The context and the id list belong to this function, so the tasks must all be finished when
	// this returns; the list is given back on the next line.
	kvParallelFor(world, kvCollideTask, count, 20, &context, "collide");
	kvStackFree(&world->stack, contactIds);

	// Every worker's counts are summed, in worker order, whatever the time step.
	memset(world->manifoldCountHistogram, 0, sizeof(world->manifoldCountHistogram));
	world->hullCollideCount = 0;
	world->satCacheHitCount = 0;
	for (int32_t w = 0; w < world->workerCount; ++w)
	{
		kvWorkerContext* worker = world->workerContexts.data + w;
		for (int32_t k = 0; k < 8; ++k)
		{
			world->manifoldCountHistogram[k] += worker->manifoldCountHistogram[k];
		}
		world->hullCollideCount += worker->hullCollideCount;
		world->satCacheHitCount += worker->satCacheHitCount;
		kvArenaSync(&worker->arena);
	}
	// Merging brings all workers' marks together in worker 0's set, where the next stage looks.
	// Which worker handled which contact then no longer matters.
	kvMergeWorkerBitSets(world, &kvWorkerContext::contactStateBitSet);
}


// Contact begin and end

void kvUpdateContactStates(kvWorld* world)
{
	kvBitSet* bits = &world->workerContexts.data[0].contactStateBitSet;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	for (uint32_t block = 0; block < bits->blockCount; ++block)
	{
		// Works on a copy of the word, taking the lowest set bit each time, so contacts are
		// handled in ascending id order. The order of events and graph insertions therefore does
		// not depend on how the work was shared out.
		uint64_t word = bits->bits[block];
		while (word != 0)
		{
			uint32_t ctz = (uint32_t)__builtin_ctzll(word);
			// Bit 5 of block 2 stands for contact 64 * 2 + 5 = 133. The next line clears the
			// lowest set bit.
			int32_t contactId = (int32_t)(64 * block + ctz);
			word &= word - 1;

			kvContact* contact = world->contacts.data + contactId;
			uint32_t flags = contact->flags;
			// Disjoint is tested first because the contact ceases to exist. If it was touching,
			// kvDestroyContact reports the end of touching itself.
			if ((flags & KV_CONTACT_DISJOINT) != 0)
			{
				kvDestroyContact(world, contact, false);
			}
			else if ((flags & KV_CONTACT_STARTED) != 0)
			{
				if ((flags & KV_CONTACT_EVENTS) != 0)
				{
					kvContactBeginTouchEvent event = { kvMakeShapeId(world, world->shapes.data + contact->shapeIdA),
													   kvMakeShapeId(world, world->shapes.data + contact->shapeIdB),
													   kvMakeContactId(world, contact) };
					kvArrayPush(&world->contactBeginEvents, event, KV_EVENT_CAPACITY);
				}
				contact->flags = (flags & ~KV_CONTACT_STARTED) | KV_CONTACT_TOUCHING;
				kvLinkContact(world, contact);
				// Saved before the contact joins the graph, where localIndex takes on its slot in
				// the colour. The old value is still needed to take the id out of the awake set's
				// list, whose last entry moves into the gap.
				int32_t localIndex = contact->localIndex;
				kvAddContactToGraph(world, contact);
				if (kvArrayRemoveSwap(&awakeSet->contactIds, localIndex) != -1)
				{
					world->contacts.data[awakeSet->contactIds.data[localIndex]].localIndex = localIndex;
				}
			}
			else if ((flags & KV_CONTACT_STOPPED) != 0)
			{
				contact->flags = flags & ~(KV_CONTACT_STOPPED | KV_CONTACT_TOUCHING);
				if ((flags & KV_CONTACT_EVENTS) != 0)
				{
					kvContactEndTouchEvent event = { kvMakeShapeId(world, world->shapes.data + contact->shapeIdA),
													 kvMakeShapeId(world, world->shapes.data + contact->shapeIdB),
													 kvMakeContactId(world, contact) };
					kvArrayPush(world->contactEndEvents + world->endEventArrayIndex, event, KV_EVENT_CAPACITY);
				}
				// The graph position is kept aside because the fields are overwritten with the
				// contact's place in the awake set before the graph entry is removed.
				int32_t colorIndex = contact->colorIndex;
				int32_t localIndex = contact->localIndex;
				kvUnlinkContact(world, contact);
				contact->colorIndex = -1;
				contact->bodySimIndexA = -1;
				contact->bodySimIndexB = -1;
				// Being apart again, the contact returns to the end of the awake set's list, so
				// kvCollide keeps testing it until the boxes part or it touches once more.
				contact->localIndex = awakeSet->contactIds.count;
				kvArrayPush(&awakeSet->contactIds, contactId, KV_SET_CONTACT_CAPACITY);
				kvRemoveContactFromGraph(world, contact->edges[0].bodyId, contact->edges[1].bodyId, colorIndex, localIndex,
										 (flags & KV_CONTACT_MESH) != 0);
			}
		}
	}
}
