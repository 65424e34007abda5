// Contacts: one per shape pair (and compound child) whose fat boxes overlap, with its links into
// both bodies' contact lists, its place in a solver set or graph colour, and its manifolds; and the
// collide stage that keeps them up to date.
#pragma once

#include "core/arena_allocator.h"
#include "core/array.h"

#include "kelvo/manifold.h"
#include "kelvo/types.h"

#include <stddef.h>

typedef struct kvWorld kvWorld;
typedef struct kvShape kvShape;

enum kvContactFlags
{
	// Touching as islands, the graph and events see it.
	KV_CONTACT_TOUCHING = 0x1,
	KV_CONTACT_EVENTS = 0x4,
	// Either body is static.
	KV_CONTACT_STATIC = 0x8,
	// Both bodies allowed contact recycling when the contact was made.
	KV_CONTACT_RECYCLE = 0x10,
	KV_CONTACT_MANIFOLD_TOUCHING = 0x10000,
	KV_CONTACT_DISJOINT = 0x20000,
	KV_CONTACT_STARTED = 0x40000,
	KV_CONTACT_STOPPED = 0x80000,
	KV_CONTACT_HIT_EVENTS = 0x100000,
	KV_CONTACT_PRE_SOLVE = 0x200000,
	// Several manifolds and a triangle cache; solved per manifold.
	KV_CONTACT_MESH = 0x400000,
	KV_CONTACT_RECYCLE_SNAPSHOT = 0x800000,
	KV_CONTACT_SPECULATIVE = 0x1000000,
	// Shape A (or its compound child) and shape B are spheres or capsules: their contact point
	// stays where the normal meets the surface as the body turns.
	KV_CONTACT_ROUND_A = 0x2000000,
	KV_CONTACT_ROUND_B = 0x4000000,
};

typedef struct kvContactEdge
{
	int32_t bodyId;
	int32_t prevKey;
	int32_t nextKey;
} kvContactEdge;

// Per-triangle cache entries of a mesh contact.
typedef struct kvTriangleCacheEntry kvTriangleCacheEntry;

typedef struct kvTriangleCache
{
	kvTriangleCacheEntry* entries;
	int32_t count;
	int32_t capacity;
} kvTriangleCache;

#define KV_TRIANGLE_CACHE_ENTRY_SIZE 20

// Stored raw by world snapshots: field order and widths are part of that format.
typedef struct kvContact
{
	// 1 disabled, 2 awake, 3 and up a sleeping set; -1 while free.
	int32_t setIndex;
	// Graph colour while touching and awake, else -1.
	int32_t colorIndex;
	// Index in the set's contact ids or in the colour's list; -1 while free.
	int32_t localIndex;
	// Edge 0 links body A's contact list, edge 1 body B's.
	kvContactEdge edges[2];
	int32_t shapeIdA;
	int32_t shapeIdB;
	// Compound child of shape A.
	int32_t childIndex;
	int32_t islandId;
	int32_t islandIndex;
	// Own index; -1 while free.
	int32_t contactId;
	// Awake-set sim index of each body, -1 for a static body.
	int32_t bodySimIndexA;
	int32_t bodySimIndexB;
	uint32_t flags;
	kvManifold* manifolds;
	int32_t manifoldCount;
	// Recycling snapshot: both rotations, B's origin in A's frame and B's rotation relative to A,
	// as they were at the last full update.
	kvQuat rotationA;
	kvQuat rotationB;
	kvVec3 relativePosition;
	kvQuat relativeRotation;
	float friction;
	// Convex pairs: the separating-axis or simplex cache; mesh contacts: the triangle cache and
	// the box within which its triangles stay valid.
	union
	{
		uint8_t contactCache[16];
		kvTriangleCache triangleCache;
	};
	kvAABB meshQueryBox;
	float restitution;
	float rollingResistance;
	kvVec3 tangentSpeed;
	// Raised each time a contact takes the record.
	uint32_t generation;
} kvContact;

static_assert(sizeof(kvContact) == 216, "contact layout is stored raw");
static_assert(offsetof(kvContact, colorIndex) == 4, "contact layout");
static_assert(offsetof(kvContact, localIndex) == 8, "contact layout");
static_assert(offsetof(kvContact, edges) == 12, "contact layout");
static_assert(offsetof(kvContact, shapeIdA) == 36, "contact layout");
static_assert(offsetof(kvContact, shapeIdB) == 40, "contact layout");
static_assert(offsetof(kvContact, childIndex) == 44, "contact layout");
static_assert(offsetof(kvContact, islandId) == 48, "contact layout");
static_assert(offsetof(kvContact, islandIndex) == 52, "contact layout");
static_assert(offsetof(kvContact, contactId) == 56, "contact layout");
static_assert(offsetof(kvContact, bodySimIndexA) == 60, "contact layout");
static_assert(offsetof(kvContact, bodySimIndexB) == 64, "contact layout");
static_assert(offsetof(kvContact, flags) == 68, "contact layout");
static_assert(offsetof(kvContact, manifolds) == 72, "contact layout");
static_assert(offsetof(kvContact, manifoldCount) == 80, "contact layout");
static_assert(offsetof(kvContact, rotationA) == 84, "contact layout");
static_assert(offsetof(kvContact, rotationB) == 100, "contact layout");
static_assert(offsetof(kvContact, relativePosition) == 116, "contact layout");
static_assert(offsetof(kvContact, relativeRotation) == 128, "contact layout");
static_assert(offsetof(kvContact, friction) == 144, "contact layout");
static_assert(offsetof(kvContact, contactCache) == 152, "contact layout");
static_assert(offsetof(kvContact, triangleCache) == 152, "contact layout");
static_assert(offsetof(kvContact, meshQueryBox) == 168, "contact layout");
static_assert(offsetof(kvContact, restitution) == 192, "contact layout");
static_assert(offsetof(kvContact, rollingResistance) == 196, "contact layout");
static_assert(offsetof(kvContact, tangentSpeed) == 200, "contact layout");
static_assert(offsetof(kvContact, generation) == 212, "contact layout");

KV_DECLARE_ARRAY(kvContact);

// Which kind pairs make contacts and in which order: row shape A's type, column shape B's.
typedef struct kvContactRegister
{
	bool exists;
	// False: the contact is made with A and B exchanged.
	bool primary;
} kvContactRegister;

// The table is a constant; kept callable because world creation calls it.
void kvInitializeContactRegisters(void);
kvContactRegister kvGetContactRegister(kvShapeType typeA, kvShapeType typeB);

void kvCreateContact(kvWorld* world, kvShape* shapeA, kvShape* shapeB, int32_t childIndex);
void kvDestroyContact(kvWorld* world, kvContact* contact, bool wakeBodies);

// Manifold arrays come from the world's pools, one per array length, under the world mutex.
kvManifold* kvAllocateManifolds(kvWorld* world, int32_t manifoldCount);
void kvFreeManifolds(kvWorld* world, kvManifold* manifolds, int32_t manifoldCount);

kvContactId kvMakeContactId(kvWorld* world, const kvContact* contact);

// Recomputes the contact's manifolds from the bodies' transforms; true when touching. The arena
// arrives by value, so its scratch vanishes at return.
bool kvUpdateContact(kvWorld* world, int32_t workerIndex, kvContact* contact, kvShape* shapeA, kvTransform transformA,
					 kvVec3 localCenterA, kvShape* shapeB, kvTransform transformB, kvVec3 localCenterB, bool isFast,
					 kvArena arena);
bool kvUpdateConvexContact(kvWorld* world, int32_t workerIndex, kvContact* contact, kvShape* first, kvShape* second,
						   bool flip, kvTransform firstTransform, kvTransform secondTransform, kvArena arena);
// The manifolds a convex query shape (sphere, capsule or hull) placed by queryTransform would have
// with the other shape, both transforms in one frame: normals from the query towards the other
// shape, both anchors the point midway between the surfaces in that frame, separations those of
// the geometry, and only points whose separation is below maxSeparation (hull queries see at most
// the speculative distance). Meshes and height fields give several manifolds, compounds none.
int32_t kvCollideQueryShape(kvWorld* world, const kvShape* query, kvTransform queryTransform, const kvShape* other,
							kvTransform otherTransform, float maxSeparation, kvManifold* manifolds, int32_t capacity);
// The contact behind a handle only when slot, index, liveness and generation all match.
kvContact* kvGetLiveContact(kvWorld** worldOut, kvContactId contactId);

// The collide stage: every awake contact's manifolds brought up to date in parallel blocks; the
// contacts whose touching changed are marked in worker 0's contact state bits.
void kvCollide(kvWorld* world);
// Begin and end of touching for the marked contacts, in ascending contact id: events, islands and
// graph membership.
void kvUpdateContactStates(kvWorld* world);
