// World snapshots: the writer that copies a world's records into an image, and the reader that loads
// an image into a shell world and refuses anything that would leave it unsafe to step.
#include "recording/world_snapshot.h"

#include "recording/recording.h"

#include "collision/mesh_contact.h"
#include "geometry/cylinder.h"
#include "geometry/height_field.h"
#include "geometry/hull.h"
#include "geometry/dynamic_tree.h"
#include "world/physics_world.h"

#include "kelvo/compound.h"
#include "kelvo/mesh.h"

#include <initializer_list>

// Raw records whose bytes the image copies; the field offsets are pinned beside each record.
static_assert(sizeof(kvSolverSet) == 88, "solver set record");
// kvPutIslands writes the members of this record one by one. A member that changes the size stops
// the build here until the writer and kvDesIslands both deal with it.
static_assert(sizeof(kvIsland) == 64, "island record");
static_assert(sizeof(kvSensor) == 56, "sensor record");
// The writer and kvDesTriangleCache step through entry arrays in units of
// KV_TRIANGLE_CACHE_ENTRY_SIZE, while the memory is typed as kvTriangleCacheEntry. If the two
// sizes differed, allocations and copies would no longer line up with the entries.
static_assert(sizeof(kvTriangleCacheEntry) == KV_TRIANGLE_CACHE_ENTRY_SIZE, "triangle cache entry");

// Largest count of items of a record size that one 32-bit image can hold.
#define KV_DES_LIMIT(size) ((int32_t)(0x7FFFFFFF / (size)))

// An enum field of a record from an image may hold any bits; it is read as the integer it is stored as.
template <typename E>
static int32_t kvStoredInt(const E* field)
{
	// The copy below takes four bytes, so a narrower enum would make it read past the field into
	// its neighbours.
	static_assert(sizeof(E) == 4, "enums are stored as 32-bit integers");
	int32_t value;
	memcpy(&value, field, sizeof(value));
	return value;
}

// Writer

static void kvPutBytes(kvRecBuf* out, const void* bytes, int64_t length)
{
	kvRecBufAppend(out, bytes, (int32_t)length);
}

// Numbers go out in the byte order of the host and are copied back the same way, so an image
// carries the byte order of the machine that wrote it.
static void kvPutI32(kvRecBuf* out, int32_t value)
{
	kvPutBytes(out, &value, 4);
}

static void kvPutU32(kvRecBuf* out, uint32_t value)
{
	kvPutBytes(out, &value, 4);
}

static void kvPutF32(kvRecBuf* out, float value)
{
	kvPutBytes(out, &value, 4);
}

// A count and then count items of size bytes, copied as one run.
static void kvPutArray(kvRecBuf* out, const void* items, int32_t count, int32_t size)
{
	// The count is written even when it is zero, because the reader expects one in every case; the
	// run itself is skipped, so items may then be null. Three 4-byte ids take 4 + 12 = 16 bytes.
	kvPutI32(out, count);
	if (count > 0)
	{
		kvPutBytes(out, items, (int64_t)count * size);
	}
}

// Callers pass a private copy of a record. Clearing padding and host values there leaves the live
// world as it is and keeps leftover memory out of the image.
static void kvZeroBytes(void* record, int32_t offset, int32_t length)
{
	memset((uint8_t*)record + offset, 0, (size_t)length);
}

// The free ids keep their stored order. kvDesIdPool reads the same two parts in the same sequence:
// the next index, then the counted run.
static void kvPutIdPool(kvRecBuf* out, const kvIdPool* pool)
{
	kvPutI32(out, pool->nextIndex);
	kvPutArray(out, pool->freeIds, pool->freeCount, 4);
}

// Only the blocks in use are written, not the capacity; kvDesBitSet works out a capacity of its
// own from the count.
static void kvPutBitSet(kvRecBuf* out, const kvBitSet* bitSet)
{
	kvPutArray(out, bitSet->bits, (int32_t)bitSet->blockCount, 8);
}

// Joint sims carry three bytes of padding after fixedRotation.
static void kvPutJointSims(kvRecBuf* out, const kvJointSimArray* sims)
{
	kvPutI32(out, sims->count);
	for (int32_t i = 0; i < sims->count; ++i)
	{
		// The padding is cleared in a local copy because the world is const here. The reader loads
		// these sims with kvDesArray as one run, so the records must follow the count with nothing
		// between them.
		kvJointSim sim = sims->data[i];
		kvZeroBytes(&sim, offsetof(kvJointSim, fixedRotation) + 1, 3);
		kvPutBytes(out, &sim, sizeof(sim));
	}
}

static void kvPutVisitors(kvRecBuf* out, const kvSensorVisitorArray* visitors)
{
	kvPutI32(out, visitors->count);
	for (int32_t i = 0; i < visitors->count; ++i)
	{
		// The two bytes after generation hold no visitor data. Clearing them makes the written
		// bytes depend on the visitor alone and not on what the memory held before.
		kvSensorVisitor visitor = visitors->data[i];
		kvZeroBytes(&visitor, offsetof(kvSensorVisitor, generation) + 2, 2);
		kvPutBytes(out, &visitor, sizeof(visitor));
	}
}

static void kvPutMaterial(kvRecBuf* out, const kvSurfaceMaterial* material)
{
	kvSurfaceMaterial copy = *material;
	// kvMaskShape clears the same four bytes in the material embedded in a shape record, so both
	// forms of a material are written alike.
	kvZeroBytes(&copy, 36, 4);
	kvPutBytes(out, &copy, sizeof(copy));
}

// The values carry no tags or lengths, so kvDesWorldBlock must read them in exactly this order.
// The two sleep values come last and are read only from images of version 3 or later.
static void kvPutWorldBlock(kvRecBuf* out, const kvWorld* world)
{
	kvPutBytes(out, &world->gravity, sizeof(kvVec3));
	kvPutF32(out, world->hitEventThreshold);
	kvPutF32(out, world->restitutionThreshold);
	kvPutF32(out, world->maxLinearSpeed);
	kvPutF32(out, world->contactPushSpeed);
	kvPutF32(out, world->contactHertz);
	kvPutF32(out, world->contactDampingRatio);
	kvPutF32(out, world->contactRecycleDistance);
	kvPutBytes(out, &world->stepIndex, 8);
	kvPutI32(out, world->splitIslandId);
	kvPutF32(out, world->inv_h);
	kvPutF32(out, world->inv_dt);
	kvPutI32(out, world->endEventArrayIndex);
	kvPutBytes(out, world->maxCapacity, sizeof(world->maxCapacity));
	// Four switches share one byte, one bit each. With sleep and continuous on and the other two
	// off, the byte is 1 + 4 = 5.
	uint8_t flags = (uint8_t)((world->enableSleep ? 1 : 0) | (world->enableWarmStarting ? 2 : 0) |
							  (world->enableContinuous ? 4 : 0) | (world->enableSpeculative ? 8 : 0));
	kvPutBytes(out, &flags, 1);
	kvPutF32(out, world->timeToSleep);
	kvPutF32(out, world->angularSleepThreshold);
}

// A set takes at least 24 bytes: its index and five counts of 4 bytes each. kvDesSolverSets relies
// on that minimum, so a further array here means a larger number there.
static void kvPutSolverSets(kvRecBuf* out, const kvWorld* world)
{
	kvPutI32(out, world->solverSets.count);
	for (int32_t i = 0; i < world->solverSets.count; ++i)
	{
		const kvSolverSet* set = world->solverSets.data + i;
		kvPutI32(out, set->setIndex);
		kvPutArray(out, set->bodySims.data, set->bodySims.count, sizeof(kvBodySim));
		kvPutArray(out, set->bodyStates.data, set->bodyStates.count, sizeof(kvBodyState));
		kvPutJointSims(out, &set->jointSims);
		kvPutArray(out, set->contactIds.data, set->contactIds.count, 4);
		kvPutArray(out, set->islandIds.data, set->islandIds.count, 4);
	}
}

// Free slots are written as well as live ones. Slot i of the image is therefore slot i of the
// loaded world, and the ids that records keep of one another need no translation.
static void kvPutBodies(kvRecBuf* out, const kvWorld* world)
{
	kvPutI32(out, world->bodies.count);
	for (int32_t i = 0; i < world->bodies.count; ++i)
	{
		kvBody body = world->bodies.data[i];
		body.userData = nullptr;
		// The index points into the last step's move events, which the image does not carry.
		body.bodyMoveIndex = -1;
		kvZeroBytes(&body, offsetof(kvBody, generation) + 2, 2);
		kvPutBytes(out, &body, sizeof(body));
	}
}

// Replaces a geometry pointer by an index into the recording, since a pointer means nothing in
// another process. Without a recording the result is -1, which the reader refuses, so such an
// image loads only when no live shape is a compound, height field, hull or mesh.
static int32_t kvInternShapeGeometry(kvRecording* recording, const kvShape* shape)
{
	if (recording == nullptr)
	{
		return -1;
	}
	switch (shape->type)
	{
		case kvShapeType_compound:
			return kvRecInternCompound(recording, shape->compound);
		case kvShapeType_heightField:
			return kvRecInternHeightField(recording, shape->heightField);
		case kvShapeType_hull:
			return kvRecInternHull(recording, shape->hull);
		case kvShapeType_mesh:
			return kvRecInternMesh(recording, shape->mesh.mesh);
		default:
			return -1;
	}
}

// Everything of a shape record but its geometry pointer, padding and host handles.
static kvShape kvMaskShape(const kvShape* shape, bool live)
{
	kvShape copy = *shape;
	copy.materials = nullptr;
	copy.userData = nullptr;
	copy.debugShape = nullptr;
	kvZeroBytes(&copy, offsetof(kvShape, material) + 36, 4);
	kvZeroBytes(&copy, offsetof(kvShape, filter) + 20, 4);
	kvZeroBytes(&copy, offsetof(kvShape, flags) + 1, 1);
	kvZeroBytes(&copy, offsetof(kvShape, capsule) + 28, 4);
	// keep is how many bytes of geometry stored in the record itself survive. A live sphere keeps
	// 16 and loses 28 - 16 = 12; a hull, a compound, a height field or a free slot keeps 0, which
	// also removes the geometry pointer.
	int32_t keep = 0;
	if (live && copy.type == kvShapeType_capsule)
	{
		keep = 28;
	}
	else if (live && copy.type == kvShapeType_sphere)
	{
		keep = 16;
	}
	else if (live && copy.type == kvShapeType_cylinder)
	{
		keep = 28;
	}
	else if (live && copy.type == kvShapeType_plane)
	{
		keep = 16;
	}
	if (live && copy.type == kvShapeType_mesh)
	{
		// The scale stays; the block pointer before it and the bytes after it go.
		kvZeroBytes(&copy, offsetof(kvShape, mesh), 8);
		kvZeroBytes(&copy, offsetof(kvShape, mesh.scale) + 12, 8);
	}
	else
	{
		kvZeroBytes(&copy, offsetof(kvShape, capsule) + keep, 28 - keep);
	}
	return copy;
}

static void kvPutShapes(kvRecBuf* out, const kvWorld* world, kvRecording* recording)
{
	kvPutI32(out, world->shapes.count);
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		const kvShape* shape = world->shapes.data + i;
		// A slot is live when its record carries its own index as id. kvDesShapes repeats this
		// test on the loaded record, so both sides agree on what follows it.
		bool live = shape->id == i;
		kvShape copy = kvMaskShape(shape, live);
		kvPutBytes(out, &copy, sizeof(copy));
		if (live == false)
		{
			// These two integers are the 8 bytes that kvDesShapes skips after a free slot. Writing
			// more or fewer here would shift every later read.
			kvPutI32(out, 0);
			kvPutI32(out, -1);
			continue;
		}

		if (shape->materials != nullptr)
		{
			kvPutI32(out, shape->materialCount);
			for (int32_t m = 0; m < shape->materialCount; ++m)
			{
				kvPutMaterial(out, shape->materials + m);
			}
		}
		else
		{
			kvPutI32(out, 0);
		}

		// An unknown kind goes out as -1. kvDesShapeGeometry refuses negative kinds, so the image
		// of such a world does not load.
		bool known = 0 <= shape->type && shape->type < kvShapeType_count;
		kvPutI32(out, known ? (int32_t)shape->type : -1);
		// Geometry held in the record is written a second time here. The reader wipes the geometry
		// bytes of the record it loaded and fills them from this copy, so this is the copy that
		// counts.
		switch (shape->type)
		{
			case kvShapeType_capsule:
				kvPutBytes(out, &shape->capsule, sizeof(kvCapsule));
				break;
			case kvShapeType_sphere:
				kvPutBytes(out, &shape->sphere, sizeof(kvSphere));
				break;
			case kvShapeType_cylinder:
				kvPutBytes(out, &shape->cylinder, sizeof(kvCylinder));
				break;
			case kvShapeType_plane:
				kvPutBytes(out, &shape->plane, sizeof(kvPlane));
				break;
			case kvShapeType_compound:
			case kvShapeType_heightField:
			case kvShapeType_hull:
				kvPutI32(out, kvInternShapeGeometry(recording, shape));
				break;
			case kvShapeType_mesh:
				kvPutI32(out, kvInternShapeGeometry(recording, shape));
				// The scale belongs to the shape and not to the shared mesh, so it travels beside
				// the index.
				kvPutBytes(out, &shape->mesh.scale, sizeof(kvVec3));
				break;
			default:
				break;
		}
	}
}

static void kvPutManifold(kvRecBuf* out, const kvManifold* manifold)
{
	kvManifold copy = *manifold;
	// With a pointCount of 2, the points from index 2 on are blanked whole. The bytes after
	// persisted are then cleared in each point, used or not.
	for (int32_t p = 0; p < KV_MAX_MANIFOLD_POINTS; ++p)
	{
		if (p >= copy.pointCount)
		{
			// Points past the count are stale; they mean nothing to the solver.
			memset((void*)(copy.points + p), 0, sizeof(kvManifoldPoint));
		}
		kvZeroBytes(copy.points + p, offsetof(kvManifoldPoint, persisted) + 1, 3);
	}
	kvPutBytes(out, &copy, sizeof(copy));
}

static void kvPutContacts(kvRecBuf* out, const kvWorld* world)
{
	kvPutI32(out, world->contacts.count);
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		const kvContact* contact = world->contacts.data + i;
		// The flag tells whether triangleCache is the contact's cache. Only then is it reset in
		// the copy and only then does a run of entries follow the manifolds; kvDesContacts makes
		// both choices from the same flag.
		bool mesh = (contact->flags & KV_CONTACT_MESH) != 0;
		kvContact copy = *contact;
		copy.manifolds = nullptr;
		// Body sim indices are not carried over. The writer stores -1 and kvDesContacts stores -1
		// again, whatever the image says.
		copy.bodySimIndexA = -1;
		copy.bodySimIndexB = -1;
		kvZeroBytes(&copy, offsetof(kvContact, friction) + 4, 4);
		if (mesh)
		{
			copy.triangleCache = kvTriangleCache{ nullptr, 0, 0 };
		}
		kvPutBytes(out, &copy, sizeof(copy));

		if (contact->contactId != i)
		{
			// A free slot is followed by this zero alone, even when its stale flags still say
			// mesh. The reader matches that by reading a triangle cache only for live contacts.
			kvPutI32(out, 0);
			continue;
		}
		int32_t manifoldCount = contact->manifolds != nullptr ? contact->manifoldCount : 0;
		kvPutI32(out, manifoldCount);
		for (int32_t m = 0; m < manifoldCount; ++m)
		{
			kvPutManifold(out, contact->manifolds + m);
		}
		if (mesh)
		{
			const kvTriangleCache* cache = &contact->triangleCache;
			kvPutArray(out, cache->entries, cache->entries != nullptr ? cache->count : 0, KV_TRIANGLE_CACHE_ENTRY_SIZE);
		}
	}
}

static void kvPutJoints(kvRecBuf* out, const kvWorld* world)
{
	kvPutI32(out, world->joints.count);
	for (int32_t i = 0; i < world->joints.count; ++i)
	{
		kvJoint joint = world->joints.data[i];
		joint.userData = nullptr;
		// The five bytes behind collideConnected are padding. The flag itself stays and is checked
		// as a bool by kvCheckLoadedRecords.
		kvZeroBytes(&joint, offsetof(kvJoint, collideConnected) + 1, 5);
		kvPutBytes(out, &joint, sizeof(joint));
	}
}

static void kvPutSensors(kvRecBuf* out, const kvWorld* world)
{
	kvPutI32(out, world->sensors.count);
	for (int32_t i = 0; i < world->sensors.count; ++i)
	{
		const kvSensor* sensor = world->sensors.data + i;
		kvPutI32(out, sensor->shapeId);
		kvPutVisitors(out, &sensor->continuousHits);
		kvPutVisitors(out, &sensor->previousVisitors);
		kvPutVisitors(out, &sensor->currentVisitors);
	}
}

static void kvPutIslands(kvRecBuf* out, const kvWorld* world)
{
	kvPutI32(out, world->islands.count);
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		const kvIsland* island = world->islands.data + i;
		kvPutI32(out, island->setIndex);
		kvPutI32(out, island->localIndex);
		kvPutI32(out, island->islandId);
		kvPutI32(out, island->constraintRemoveCount);
		kvPutArray(out, island->bodyIds.data, island->bodyIds.count, 4);
		kvPutArray(out, island->contacts.data, island->contacts.count, sizeof(kvIslandLink));
		kvPutArray(out, island->joints.data, island->joints.count, sizeof(kvIslandLink));
	}
}

static void kvPutTree(kvRecBuf* out, const kvDynamicTree* tree)
{
	kvPutBytes(out, &tree->magic, 8);
	kvPutI32(out, tree->root);
	kvPutI32(out, tree->nodeCount);
	kvPutI32(out, tree->nodeCapacity);
	kvPutI32(out, tree->freeList);
	kvPutI32(out, tree->proxyCount);
	if (tree->nodes != nullptr && tree->nodeCapacity > 0)
	{
		// The block covers the full capacity, free nodes included, because root and freeList are
		// positions in it. Writing only the nodes in use would leave the free list pointing at
		// nothing.
		kvPutBytes(out, tree->nodes, (int64_t)tree->nodeCapacity * sizeof(kvTreeNode));
	}
}

// The table is written slot by slot with its empty slots. Every key keeps its place, and the
// reader can take the table over without inserting the keys again.
static void kvPutPairSet(kvRecBuf* out, const kvHashSet* set)
{
	int32_t capacity = set->items != nullptr ? (int32_t)set->capacity : 0;
	kvPutI32(out, capacity);
	kvPutU32(out, set->count);
	for (int32_t i = 0; i < capacity; ++i)
	{
		kvSetItem item = set->items[i];
		item.padding = 0;
		kvPutBytes(out, &item, sizeof(item));
	}
}

// The body set of a colour is not written here, because the overflow colour also passes through
// and the image holds no body set for it. The other colours get theirs from kvSerializeWorld just
// before this call.
static void kvPutColor(kvRecBuf* out, const kvGraphColor* color)
{
	kvPutJointSims(out, &color->jointSims);
	kvPutArray(out, color->contactIds.data, color->contactIds.count, 4);
	kvPutI32(out, color->manifoldContacts.count);
	for (int32_t i = 0; i < color->manifoldContacts.count; ++i)
	{
		kvManifoldContactRef ref = color->manifoldContacts.data[i];
		kvZeroBytes(&ref, offsetof(kvManifoldContactRef, manifoldCount) + 2, 2);
		kvPutBytes(out, &ref, sizeof(ref));
	}
}

static void kvPutNames(kvRecBuf* out, const kvWorld* world)
{
	const kvNameEntryArray* names = &world->nameCache.names;
	kvPutI32(out, names->count);
	for (int32_t i = 0; i < names->count; ++i)
	{
		const kvNameEntry* entry = names->data + i;
		kvPutU32(out, entry->id);
		// The text follows without a terminator; kvDesNames adds one. A name of four characters
		// takes 4 + 4 + 4 = 12 bytes with its id and length.
		kvPutI32(out, entry->length);
		kvPutBytes(out, entry->text, entry->length);
	}
}

// Appends to whatever out already holds and returns only the number of bytes added, or 0 for a
// null world or buffer. The sections have no tags or lengths, so their order is a contract with
// kvDesBody: moving one here means moving it there.
int32_t kvSerializeWorld(const kvWorld* world, kvRecBuf* out, kvRecording* recording)
{
	if (world == nullptr || out == nullptr)
	{
		return 0;
	}
	int32_t start = out->size;

	// The last word holds flags and is zero here. The reader tests it for the double precision bit
	// and refuses an image that has it set.
	uint32_t header[4] = { KV_SNAPSHOT_MAGIC, KV_SNAPSHOT_VERSION, KV_SNAPSHOT_LAYOUT_HASH, 0 };
	kvPutBytes(out, header, sizeof(header));
	kvPutWorldBlock(out, world);

	kvPutIdPool(out, &world->bodyIdPool);
	kvPutIdPool(out, &world->shapeIdPool);
	kvPutIdPool(out, &world->contactIdPool);
	kvPutIdPool(out, &world->jointIdPool);
	kvPutIdPool(out, &world->islandIdPool);
	kvPutIdPool(out, &world->solverSetIdPool);

	kvPutSolverSets(out, world);
	kvPutBodies(out, world);
	kvPutShapes(out, world, recording);
	kvPutContacts(out, world);
	kvPutJoints(out, world);
	kvPutSensors(out, world);
	kvPutIslands(out, world);

	const kvBroadPhase* bp = &world->broadPhase;
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		kvPutTree(out, bp->trees + t);
	}
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		kvPutBitSet(out, bp->moveSets + t);
	}
	kvPutArray(out, bp->moveArray.data, bp->moveArray.count, 4);
	kvPutPairSet(out, &bp->pairSet);

	for (int32_t c = 0; c < KV_OVERFLOW_INDEX; ++c)
	{
		kvPutBitSet(out, &world->constraintGraph.colors[c].bodySet);
		kvPutColor(out, world->constraintGraph.colors + c);
	}
	kvPutColor(out, world->constraintGraph.colors + KV_OVERFLOW_INDEX);

	kvPutNames(out, world);
	return out->size - start;
}

// Reader primitives

static int64_t kvDesRemaining(const kvDesCursor* c)
{
	// The subtraction is done in 64 bits, so callers can compare it with byte lengths that would
	// not fit in 32.
	return (int64_t)c->size - c->pos;
}

// Copies length bytes when they are all there; otherwise clears ok and leaves dst alone.
static bool kvDesRaw(kvDesCursor* c, void* dst, int64_t length)
{
	// Once ok is cleared it stays cleared, and later reads fail here without moving the cursor.
	// Callers can therefore read several values in a row and test ok once at the end.
	if (c->ok == 0 || length < 0 || length > kvDesRemaining(c))
	{
		c->ok = 0;
		return false;
	}
	// An empty run may come with a null destination, for example an array that allocated nothing,
	// so memcpy is not called for it.
	if (length > 0)
	{
		memcpy(dst, c->data + c->pos, (size_t)length);
	}
	c->pos += (int32_t)length;
	return true;
}

static bool kvDesSkip(kvDesCursor* c, int64_t length)
{
	if (c->ok == 0 || length > kvDesRemaining(c))
	{
		c->ok = 0;
		return false;
	}
	c->pos += (int32_t)length;
	return true;
}

// A failed read gives 0, which is also a valid value. Where the difference matters the caller must
// look at ok.
static int32_t kvDesI32(kvDesCursor* c)
{
	int32_t value = 0;
	return kvDesRaw(c, &value, 4) ? value : 0;
}

static uint32_t kvDesU32(kvDesCursor* c)
{
	uint32_t value = 0;
	return kvDesRaw(c, &value, 4) ? value : 0;
}

static uint8_t kvDesU8(kvDesCursor* c)
{
	uint8_t value = 0;
	return kvDesRaw(c, &value, 1) ? value : 0;
}

// A count that is not negative, within the limit for items of size bytes and backed by at least
// minimum bytes per item; otherwise ok is cleared.
static bool kvDesCountFits(kvDesCursor* c, int32_t count, int32_t size, int32_t minimum)
{
	// The limit keeps count times size within 32 bits; for the 56-byte kvSensor it is 38347922.
	// The test against the remaining bytes ties allocations to real input: 1000 sensors of at
	// least 16 bytes need 16000 bytes still unread, or nothing is allocated.
	if (c->ok == 0 || count < 0 || count > KV_DES_LIMIT(size) || (int64_t)count * minimum > kvDesRemaining(c))
	{
		c->ok = 0;
		return false;
	}
	return true;
}

// A counted run into a growable array: capacity grows to the count when smaller, a larger one stays.
template <typename A>
static bool kvDesArray(kvDesCursor* c, A* a)
{
	int32_t size = (int32_t)sizeof(*a->data);
	int32_t count = kvDesI32(c);
	if (kvDesCountFits(c, count, size, size) == false)
	{
		return false;
	}
	// The reserve comes after the count test, so a corrupt count cannot ask for more memory than
	// the image could fill. Old items are overwritten and not released, so their own allocations
	// must be gone already.
	kvArrayReserve(a, count);
	a->count = count;
	return kvDesRaw(c, a->data, (int64_t)count * size);
}

// A counted run into an array made for exactly that many items; an empty run allocates nothing.
template <typename A>
static bool kvDesExactArray(kvDesCursor* c, A* a)
{
	int32_t size = (int32_t)sizeof(*a->data);
	int32_t count = kvDesI32(c);
	if (kvDesCountFits(c, count, size, size) == false)
	{
		return false;
	}
	// The old data pointer is overwritten without being freed. This is meant for arrays that are
	// still zeroed, as the callers have them after a zeroed allocation of their parent records.
	if (count > 0)
	{
		a->data = (decltype(a->data))kvAlloc((size_t)count * (size_t)size);
		a->capacity = count;
		a->count = count;
	}
	return kvDesRaw(c, a->data, (int64_t)count * size);
}

void kvDesIdPool(kvDesCursor* c, kvIdPool* pool)
{
	// The next index is stored before the count is tested. When the count does not fit, the pool
	// keeps its old free list, and the cleared ok makes the whole load fail.
	pool->nextIndex = kvDesI32(c);
	int32_t count = kvDesI32(c);
	if (kvDesCountFits(c, count, 4, 4) == false)
	{
		return;
	}
	// An empty list keeps the memory the pool already has; only the count says that no id is free.
	if (count == 0)
	{
		pool->freeCount = 0;
		return;
	}
	if (pool->freeCapacity < count)
	{
		pool->freeIds = (int32_t*)kvGrowAlloc(pool->freeIds, pool->freeCapacity * 4, count * 4);
		pool->freeCapacity = count;
	}
	pool->freeCount = count;
	kvDesRaw(c, pool->freeIds, (int64_t)count * 4);
}

void kvDesBitSet(kvDesCursor* c, kvBitSet* bitSet)
{
	int32_t count = kvDesI32(c);
	// The count is read and judged first, but the old set is destroyed either way. A failed read
	// thus leaves no bits of the old world behind.
	bool fits = kvDesCountFits(c, count, 8, 8);
	kvDestroyBitSet(bitSet);
	if (fits == false)
	{
		return;
	}
	// At least one block is allocated, so a set with a count of 0 still has memory and a capacity
	// of 1.
	int32_t capacity = count > 1 ? count : 1;
	bitSet->bits = (uint64_t*)kvAllocZeroed((size_t)capacity * 8);
	bitSet->blockCapacity = (uint32_t)capacity;
	bitSet->blockCount = (uint32_t)count;
	kvDesRaw(c, bitSet->bits, (int64_t)count * 8);
}

// Registry geometry

static uint64_t kvKindTagOf(kvShapeType type)
{
	// The kinds whose geometry sits in the shape record have no tag and give 0. kvDesShapeGeometry
	// has returned for those kinds before it asks the registry for a block.
	switch (type)
	{
		case kvShapeType_compound:
			return KV_COMPOUND_KIND_TAG;
		case kvShapeType_heightField:
			return KV_HEIGHT_FIELD_KIND_TAG;
		case kvShapeType_hull:
			return KV_HULL_KIND_TAG;
		case kvShapeType_mesh:
			return KV_MESH_KIND_TAG;
		default:
			return 0;
	}
}

// The checked block of a registry entry for a shape of the given kind, or null. Each block passes
// its kind's validator once, in a copy on an 8-byte boundary when its bytes are not on one; the
// entry keeps the result for every later use.
static const void* kvGetRegistryBlock(kvDecodedRegistry* registry, int32_t index, kvShapeType type)
{
	// The index comes straight from the image. Negative values are refused before the cast, which
	// would otherwise turn them into large unsigned numbers.
	if (registry == nullptr || registry->entries == nullptr || index < 0 || (uint32_t)index >= registry->count)
	{
		return nullptr;
	}
	kvDecodedGeometry* entry = registry->entries + index;
	uint64_t tag = kvKindTagOf(type);
	if (entry->checked != nullptr)
	{
		// A block checked for one kind serves no other.
		return *(const uint64_t*)entry->checked == tag ? entry->checked : nullptr;
	}
	// A block must hold at least an 8-byte tag and a 4-byte integer, so lengths under 12 are
	// refused before the tag is read.
	int32_t length = entry->length;
	if (entry->bytes == nullptr || length < (int32_t)sizeof(uint64_t) + (int32_t)sizeof(int32_t))
	{
		return nullptr;
	}
	uint64_t storedTag;
	// The bytes may start at any address, so the tag is copied out and not read through a 64-bit
	// pointer.
	memcpy(&storedTag, entry->bytes, sizeof(storedTag));
	if (storedTag != tag)
	{
		return nullptr;
	}

	// Compounds are made live in place, so they always get a copy of their own.
	bool aligned = ((uintptr_t)entry->bytes & 7) == 0;
	// copy stays null when the entry's own bytes can be used directly. The code below relies on
	// that to tell a block it allocated from one it borrowed.
	uint8_t* copy = nullptr;
	const uint8_t* block = entry->bytes;
	if (aligned == false || type == kvShapeType_compound)
	{
		copy = (uint8_t*)kvAlloc((size_t)length);
		if (copy == nullptr)
		{
			return nullptr;
		}
		memcpy(copy, entry->bytes, (size_t)length);
		block = copy;
	}

	bool valid = false;
	switch (type)
	{
		case kvShapeType_compound:
			// The conversion works inside the copy and counts as successful only when it returns
			// that same address.
			valid = kvConvertBytesToCompound(copy, length) == (kvCompound*)copy;
			break;
		case kvShapeType_heightField:
			valid = kvIsValidHeightFieldBytes(block, length);
			break;
		case kvShapeType_hull:
			valid = kvIsValidHullBlock((const kvHull*)block, length);
			break;
		case kvShapeType_mesh:
			valid = kvIsValidMeshBytes(block, length);
			break;
		default:
			break;
	}
	if (valid == false)
	{
		kvFree(copy, length);
		return nullptr;
	}
	// When checked equals bytes the block is borrowed; any other address is a copy owned by the
	// registry. kvReleaseDecodedRegistry makes the same comparison to decide what to free.
	entry->checked = copy != nullptr ? (void*)copy : (void*)entry->bytes;
	return entry->checked;
}

// Frees the aligned copies made by kvGetRegistryBlock and leaves the original bytes to their
// owner. Loaded compound, height field and mesh shapes point straight into the checked blocks, so
// the registry must outlive their use. A second call frees nothing, since checked has been
// cleared.
void kvReleaseDecodedRegistry(kvDecodedRegistry* registry)
{
	if (registry == nullptr || registry->entries == nullptr)
	{
		return;
	}
	for (uint32_t i = 0; i < registry->count; ++i)
	{
		kvDecodedGeometry* entry = registry->entries + i;
		if (entry->checked != nullptr && entry->checked != (const void*)entry->bytes)
		{
			kvFree(entry->checked, entry->length);
		}
		entry->checked = nullptr;
	}
}

// Release of what the image replaces

static void kvReleaseShellRecords(kvWorld* world)
{
	// Every record that is not marked free may hold allocations, as world destruction assumes.
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		kvShape* shape = world->shapes.data + i;
		if (shape->id == -1)
		{
			continue;
		}
		// The size passed to kvFree comes from materialCount. Pointer and count must therefore
		// change together, as they do in the two resets below.
		if (shape->materials != nullptr)
		{
			kvFree(shape->materials, shape->materialCount * (int32_t)sizeof(kvSurfaceMaterial));
		}
		shape->materials = nullptr;
		shape->materialCount = 0;
		// The kind is read as an integer because an earlier failed load may have left any bits in
		// it. The removal pairs with kvAddHullToDatabase, which kvDesShapeGeometry calls for each
		// loaded hull.
		if (kvStoredInt(&shape->type) == kvShapeType_hull && shape->hull != nullptr)
		{
			kvRemoveHullFromDatabase(world, shape->hull);
			shape->hull = nullptr;
		}
	}

	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		kvContact* contact = world->contacts.data + i;
		if (contact->contactId == -1)
		{
			continue;
		}
		// Manifold arrays go back to the world's pools by count, so the count must still be the
		// one they were allocated with.
		if (contact->manifolds != nullptr && contact->manifoldCount > 0)
		{
			kvFreeManifolds(world, contact->manifolds, contact->manifoldCount);
		}
		contact->manifolds = nullptr;
		contact->manifoldCount = 0;
		if ((contact->flags & KV_CONTACT_MESH) != 0)
		{
			kvTriangleCache* cache = &contact->triangleCache;
			kvFree(cache->entries, cache->capacity * KV_TRIANGLE_CACHE_ENTRY_SIZE);
			*cache = kvTriangleCache{ nullptr, 0, 0 };
		}
	}

	for (int32_t i = 0; i < world->sensors.count; ++i)
	{
		kvDestroySensorArrays(world->sensors.data + i);
	}
	for (int32_t i = 0; i < world->islands.count; ++i)
	{
		kvIsland* island = world->islands.data + i;
		// The arrays inside each island go first. kvDesIslands later destroys the outer array, and
		// after that these pointers could no longer be reached.
		kvArrayDestroy(&island->bodyIds);
		kvArrayDestroy(&island->contacts);
		kvArrayDestroy(&island->joints);
	}
}

// Blocks

static void kvDesWorldBlock(kvDesCursor* c, kvWorld* world, uint32_t version)
{
	kvDesRaw(c, &world->gravity, sizeof(kvVec3));
	kvDesRaw(c, &world->hitEventThreshold, 4);
	kvDesRaw(c, &world->restitutionThreshold, 4);
	kvDesRaw(c, &world->maxLinearSpeed, 4);
	kvDesRaw(c, &world->contactPushSpeed, 4);
	kvDesRaw(c, &world->contactHertz, 4);
	kvDesRaw(c, &world->contactDampingRatio, 4);
	kvDesRaw(c, &world->contactRecycleDistance, 4);
	kvDesRaw(c, &world->stepIndex, 8);
	world->splitIslandId = kvDesI32(c);
	kvDesRaw(c, &world->inv_h, 4);
	kvDesRaw(c, &world->inv_dt, 4);
	world->endEventArrayIndex = kvDesI32(c);
	kvDesRaw(c, world->maxCapacity, sizeof(world->maxCapacity));
	uint8_t flags = kvDesU8(c);
	world->enableSleep = (flags & 1) != 0;
	world->enableWarmStarting = (flags & 2) != 0;
	world->enableContinuous = (flags & 4) != 0;
	world->enableSpeculative = (flags & 8) != 0;
	// Images older than version 3 do not hold the two sleep values, so they load with these
	// defaults. For newer images the reads below replace them.
	world->timeToSleep = 0.5f;
	world->angularSleepThreshold = 0.0f;
	if (version >= 3)
	{
		kvDesRaw(c, &world->timeToSleep, 4);
		kvDesRaw(c, &world->angularSleepThreshold, 4);
	}
}

static bool kvDesSolverSets(kvDesCursor* c, kvWorld* world)
{
	for (int32_t i = 0; i < world->solverSets.count; ++i)
	{
		kvSolverSet* set = world->solverSets.data + i;
		kvArrayDestroy(&set->bodySims);
		kvArrayDestroy(&set->bodyStates);
		kvArrayDestroy(&set->jointSims);
		kvArrayDestroy(&set->contactIds);
		kvArrayDestroy(&set->islandIds);
	}
	int32_t count = kvDesI32(c);
	// The minimum of 24 bytes is what an empty set takes in the image: 4 for its index and 5 × 4
	// for its counts. sizeof(kvSolverSet) serves only to bound the allocation.
	if (kvDesCountFits(c, count, sizeof(kvSolverSet), 24) == false)
	{
		return false;
	}
	kvArrayReserve(&world->solverSets, count);
	world->solverSets.count = count;
	// The arrays of the old sets were destroyed above, so wiping their pointers loses nothing. The
	// zeroed sets are valid empty arrays for kvDesArray, and sets not reached after a failure hold
	// no stray pointers.
	memset((void*)world->solverSets.data, 0, (size_t)count * sizeof(kvSolverSet));
	for (int32_t i = 0; i < count && c->ok != 0; ++i)
	{
		kvSolverSet* set = world->solverSets.data + i;
		set->setIndex = kvDesI32(c);
		kvDesArray(c, &set->bodySims);
		kvDesArray(c, &set->bodyStates);
		kvDesArray(c, &set->jointSims);
		kvDesArray(c, &set->contactIds);
		kvDesArray(c, &set->islandIds);
	}
	return c->ok != 0;
}

// Records of a slot array copied whole; whatever the image does not reach loses its host value and,
// in memory the array just grew into, every byte.
template <typename A>
static bool kvDesRecords(kvDesCursor* c, A* a, int32_t count)
{
	int32_t size = (int32_t)sizeof(*a->data);
	int32_t oldCount = a->count;
	kvArrayReserve(a, count);
	// If the array had 3 records and the image has 5, slots 3 and 4 are cleared before anything is
	// read. The memory just reserved has no defined content, and a short image would leave it that
	// way.
	if (count > oldCount)
	{
		memset((void*)(a->data + oldCount), 0, (size_t)(count - oldCount) * (size_t)size);
	}
	a->count = count;
	// The loop does not stop when a read fails. The remaining slots still lose their userData, so
	// no host pointer of the old world survives in them.
	for (int32_t i = 0; i < count; ++i)
	{
		kvDesRaw(c, a->data + i, size);
		a->data[i].userData = nullptr;
	}
	return c->ok != 0;
}

static bool kvDesBodies(kvDesCursor* c, kvWorld* world)
{
	int32_t count = kvDesI32(c);
	if (kvDesCountFits(c, count, sizeof(kvBody), sizeof(kvBody)) == false)
	{
		return false;
	}
	// The result is kept and not returned at once, so the move indices are reset after a failed
	// read too.
	bool read = kvDesRecords(c, &world->bodies, count);
	// The shell has no move events yet for an index to point at.
	for (int32_t i = 0; i < count; ++i)
	{
		world->bodies.data[i].bodyMoveIndex = -1;
	}
	return read;
}

// The geometry of a live shape: its kind must be the record's own.
static bool kvDesShapeGeometry(kvDesCursor* c, kvWorld* world, kvShape* shape, kvDecodedRegistry* registry)
{
	int32_t kind = kvDesI32(c);
	// The kind stands in the image twice, in the record and in front of the geometry. The two must
	// agree, because the record's type later decides how the geometry bytes are interpreted.
	if (c->ok == 0 || kind != kvStoredInt(&shape->type) || kind < 0 || kind >= kvShapeType_count)
	{
		c->ok = 0;
		return false;
	}
	if (kind == kvShapeType_capsule)
	{
		return kvDesRaw(c, &shape->capsule, sizeof(kvCapsule));
	}
	if (kind == kvShapeType_sphere)
	{
		return kvDesRaw(c, &shape->sphere, sizeof(kvSphere));
	}
	// The kinds whose queries need their geometry sound: a cylinder with an axis, a unit plane
	// normal on a static body.
	if (kind == kvShapeType_cylinder)
	{
		bool valid = kvDesRaw(c, &shape->cylinder, sizeof(kvCylinder)) && kvIsValidCylinder(&shape->cylinder);
		// A valid shape leaves ok as it was; an invalid one clears it, which ends the shape loop
		// and with it the load.
		c->ok = valid ? c->ok : 0;
		return valid;
	}
	if (kind == kvShapeType_plane)
	{
		bool read = kvDesRaw(c, &shape->plane, sizeof(kvPlane));
		// The body id comes unchecked from the image, so its range is tested before it is used as
		// an index. The bodies are already loaded at this point, which is one reason why they come
		// before the shapes.
		int32_t bodyId = shape->bodyId;
		bool staticBody = 0 <= bodyId && bodyId < world->bodies.count &&
						  kvStoredInt(&world->bodies.data[bodyId].type) == kvBodyType_static;
		bool valid = read && kvIsValidPlane(shape->plane) && staticBody;
		c->ok = valid ? c->ok : 0;
		return valid;
	}

	int32_t index = kvDesI32(c);
	kvVec3 scale = {};
	if (kind == kvShapeType_mesh)
	{
		kvDesRaw(c, &scale, sizeof(scale));
	}
	// The registry is asked only when the index, and for a mesh the scale, has been read. After a
	// failed read the index would be 0 and could name a real but wrong entry.
	const void* block = c->ok != 0 ? kvGetRegistryBlock(registry, index, shape->type) : nullptr;
	if (block == nullptr)
	{
		c->ok = 0;
		return false;
	}
	switch (kind)
	{
		case kvShapeType_compound:
			shape->compound = (const kvCompound*)block;
			break;
		case kvShapeType_heightField:
			shape->heightField = (const kvHeightField*)block;
			break;
		case kvShapeType_hull:
			// A hull goes through the world's database and the shape keeps the pointer it returns.
			// The other kinds keep the registry block itself, so their geometry stays owned by the
			// registry.
			shape->hull = kvAddHullToDatabase(world, (const kvHull*)block);
			break;
		default:
			shape->mesh.mesh = (const kvMesh*)block;
			shape->mesh.scale = scale;
			break;
	}
	return true;
}

static bool kvDesShapeMaterials(kvDesCursor* c, kvShape* shape, bool live)
{
	int32_t count = kvDesI32(c);
	if (c->ok == 0 || live == false || count <= 0)
	{
		return c->ok != 0;
	}
	int32_t size = (int32_t)sizeof(kvSurfaceMaterial);
	if (kvDesCountFits(c, count, size, size) == false)
	{
		return false;
	}
	// Pointer and count are set before the copy. Whatever happens next, the release code finds an
	// array and the size it was allocated with.
	shape->materials = (kvSurfaceMaterial*)kvAlloc((size_t)count * (size_t)size);
	shape->materialCount = count;
	return kvDesRaw(c, shape->materials, (int64_t)count * size);
}

// Debug-draw handles of the shell's shapes, offered back to the slots that keep their shape.
typedef struct kvSavedHandles
{
	void** handles;
	uint16_t* generations;
	int32_t count;
} kvSavedHandles;

static kvSavedHandles kvSaveDebugHandles(kvWorld* world)
{
	kvSavedHandles saved = {};
	saved.count = world->shapes.count;
	if (saved.count == 0)
	{
		return saved;
	}
	saved.handles = (void**)kvAlloc((size_t)saved.count * sizeof(void*));
	saved.generations = (uint16_t*)kvAlloc((size_t)saved.count * sizeof(uint16_t));
	for (int32_t i = 0; i < saved.count; ++i)
	{
		const kvShape* shape = world->shapes.data + i;
		// Only live slots hand over their handle. kvReleaseShellRecords has run before this but
		// leaves ids, generations and debug handles alone, so they can still be read here.
		saved.handles[i] = shape->id == i ? shape->debugShape : nullptr;
		saved.generations[i] = shape->generation;
	}
	return saved;
}

// Handles that a loaded shape took over have been set to null in the list. What is left belongs to
// shapes that no longer exist, so those are given to the host's callback, if there is one, before
// the lists are freed.
static void kvDropDebugHandles(kvWorld* world, kvSavedHandles* saved)
{
	for (int32_t i = 0; i < saved->count; ++i)
	{
		if (saved->handles[i] != nullptr && world->destroyDebugShapeFcn != nullptr)
		{
			world->destroyDebugShapeFcn(saved->handles[i], world->debugShapeContext);
		}
	}
	kvFree(saved->handles, saved->count * (int32_t)sizeof(void*));
	kvFree(saved->generations, saved->count * (int32_t)sizeof(uint16_t));
}

static bool kvDesShapes(kvDesCursor* c, kvWorld* world, kvDecodedRegistry* registry)
{
	int32_t count = kvDesI32(c);
	if (kvDesCountFits(c, count, sizeof(kvShape), sizeof(kvShape)) == false)
	{
		return false;
	}
	// The handles must be saved before the memset below, which would wipe the only pointers to
	// them.
	kvSavedHandles saved = kvSaveDebugHandles(world);
	kvArrayReserve(&world->shapes, count);
	world->shapes.count = count;
	memset((void*)world->shapes.data, 0, (size_t)count * sizeof(kvShape));

	for (int32_t i = 0; i < count && c->ok != 0; ++i)
	{
		kvShape* shape = world->shapes.data + i;
		if (kvDesRaw(c, shape, sizeof(kvShape)) == false)
		{
			memset((void*)shape, 0, sizeof(kvShape));
			break;
		}
		shape->userData = nullptr;
		shape->debugShape = nullptr;
		shape->materials = nullptr;
		// The geometry bytes in the image may look like a pointer. They are wiped before anything
		// can fail, so a shape whose geometry is refused holds null, and later release code does
		// not follow an address from the image.
		memset((void*)&shape->capsule, 0, 28);
		bool live = shape->id == i;
		// The old handle is reused only when both slot and generation match. A slot 4 that had
		// generation 7 and is loaded with generation 8 is a different shape, so its old handle
		// stays in the list and is destroyed below.
		if (live && i < saved.count && saved.handles[i] != nullptr && saved.generations[i] == shape->generation)
		{
			shape->debugShape = saved.handles[i];
			saved.handles[i] = nullptr;
		}
		if (live == false)
		{
			// A free slot is followed by a material count of 0 and the kind -1.
			kvDesSkip(c, 8);
			continue;
		}
		// The material run stands before the geometry in the image, so the geometry is read only
		// when the materials were read in full.
		if (kvDesShapeMaterials(c, shape, live))
		{
			kvDesShapeGeometry(c, world, shape, registry);
		}
	}

	kvDropDebugHandles(world, &saved);
	return c->ok != 0;
}

// Manifold arrays come from the pools the contact code uses; it never makes more than one for a
// convex pair, nor more than one per gathered triangle for a mesh pair.
static bool kvDesContactManifolds(kvDesCursor* c, kvWorld* world, kvContact* contact, bool live)
{
	int32_t count = kvDesI32(c);
	if (c->ok == 0)
	{
		return false;
	}
	if (live == false || count <= 0)
	{
		contact->manifoldCount = 0;
		return true;
	}
	bool mesh = (contact->flags & KV_CONTACT_MESH) != 0;
	// A contact without the mesh flag may bring one manifold and no more: a count of 2 fails the
	// load even when the bytes are there. The flag is still unproven here; kvCheckLoadedContacts
	// compares it with shape A later.
	int32_t cap = mesh ? KV_MESH_TRIANGLE_CAPACITY : 1;
	int32_t size = (int32_t)sizeof(kvManifold);
	if (count > cap || kvDesCountFits(c, count, size, size) == false)
	{
		c->ok = 0;
		return false;
	}
	contact->manifolds = kvAllocateManifolds(world, count);
	// Pool memory is cleared first, and the count is set before the copy, so release returns
	// exactly what was taken from the pool.
	memset((void*)contact->manifolds, 0, (size_t)count * (size_t)size);
	contact->manifoldCount = count;
	return kvDesRaw(c, contact->manifolds, (int64_t)count * size);
}

static bool kvDesTriangleCache(kvDesCursor* c, kvContact* contact)
{
	int32_t count = kvDesI32(c);
	if (c->ok == 0)
	{
		return false;
	}
	if (count == 0)
	{
		return true;
	}
	// The capacity limit is tested before the byte count, and a negative count falls to
	// kvDesCountFits. An empty cache returned above and keeps its null entries.
	if (count > KV_MESH_TRIANGLE_CAPACITY ||
		kvDesCountFits(c, count, KV_TRIANGLE_CACHE_ENTRY_SIZE, KV_TRIANGLE_CACHE_ENTRY_SIZE) == false)
	{
		c->ok = 0;
		return false;
	}
	kvTriangleCache* cache = &contact->triangleCache;
	cache->entries = (kvTriangleCacheEntry*)kvAlloc((size_t)count * KV_TRIANGLE_CACHE_ENTRY_SIZE);
	cache->capacity = count;
	cache->count = count;
	return kvDesRaw(c, cache->entries, (int64_t)count * KV_TRIANGLE_CACHE_ENTRY_SIZE);
}

static bool kvDesContacts(kvDesCursor* c, kvWorld* world)
{
	int32_t count = kvDesI32(c);
	if (kvDesCountFits(c, count, sizeof(kvContact), sizeof(kvContact)) == false)
	{
		return false;
	}
	kvArrayReserve(&world->contacts, count);
	world->contacts.count = count;
	memset((void*)world->contacts.data, 0, (size_t)count * sizeof(kvContact));
	for (int32_t i = 0; i < count; ++i)
	{
		kvContact* contact = world->contacts.data + i;
		if (kvDesRaw(c, contact, sizeof(kvContact)) == false)
		{
			memset((void*)contact, 0, sizeof(kvContact));
			return false;
		}
		contact->manifolds = nullptr;
		// The count in the record is dropped together with the pointer. It becomes nonzero again
		// only when kvDesContactManifolds has allocated an array of that size.
		contact->manifoldCount = 0;
		contact->bodySimIndexA = -1;
		contact->bodySimIndexB = -1;
		bool mesh = (contact->flags & KV_CONTACT_MESH) != 0;
		if (mesh)
		{
			contact->triangleCache = kvTriangleCache{ nullptr, 0, 0 };
		}
		bool live = contact->contactId == i;
		if (kvDesContactManifolds(c, world, contact, live) == false)
		{
			return false;
		}
		if (live && mesh && kvDesTriangleCache(c, contact) == false)
		{
			return false;
		}
	}
	return true;
}

static bool kvDesJoints(kvDesCursor* c, kvWorld* world)
{
	int32_t count = kvDesI32(c);
	if (kvDesCountFits(c, count, sizeof(kvJoint), sizeof(kvJoint)) == false)
	{
		return false;
	}
	return kvDesRecords(c, &world->joints, count);
}

static bool kvDesSensors(kvDesCursor* c, kvWorld* world)
{
	kvArrayDestroy(&world->sensors);
	int32_t count = kvDesI32(c);
	// The smallest sensor takes 16 bytes in the image: 4 for its shape id and 3 × 4 for three
	// empty visitor counts.
	if (kvDesCountFits(c, count, sizeof(kvSensor), 16) == false)
	{
		return false;
	}
	if (count > 0)
	{
		// Zeroed memory is required here: kvDesExactArray overwrites the array members without
		// freeing them, and an empty run leaves them as they are.
		world->sensors.data = (kvSensor*)kvAllocZeroed((size_t)count * sizeof(kvSensor));
		world->sensors.capacity = count;
		world->sensors.count = count;
	}
	for (int32_t i = 0; i < count && c->ok != 0; ++i)
	{
		kvSensor* sensor = world->sensors.data + i;
		sensor->shapeId = kvDesI32(c);
		kvDesExactArray(c, &sensor->continuousHits);
		kvDesExactArray(c, &sensor->previousVisitors);
		kvDesExactArray(c, &sensor->currentVisitors);
	}
	return c->ok != 0;
}

static bool kvDesIslands(kvDesCursor* c, kvWorld* world)
{
	// This releases only the outer array. kvReleaseShellRecords must have destroyed the lists
	// inside the islands before, as kvDesBody arranges.
	kvArrayDestroy(&world->islands);
	int32_t count = kvDesI32(c);
	// The minimum of 28 bytes is four integers and three empty counts, 7 × 4, as kvPutIslands
	// writes them.
	if (kvDesCountFits(c, count, sizeof(kvIsland), 28) == false)
	{
		return false;
	}
	if (count > 0)
	{
		world->islands.data = (kvIsland*)kvAllocZeroed((size_t)count * sizeof(kvIsland));
		world->islands.capacity = count;
		world->islands.count = count;
	}
	for (int32_t i = 0; i < count && c->ok != 0; ++i)
	{
		kvIsland* island = world->islands.data + i;
		island->setIndex = kvDesI32(c);
		island->localIndex = kvDesI32(c);
		island->islandId = kvDesI32(c);
		island->constraintRemoveCount = kvDesI32(c);
		kvDesExactArray(c, &island->bodyIds);
		kvDesArray(c, &island->contacts);
		kvDesArray(c, &island->joints);
	}
	return c->ok != 0;
}

static void kvDesTree(kvDesCursor* c, kvDynamicTree* tree)
{
	uint64_t magic = 0;
	kvDesRaw(c, &magic, 8);
	int32_t root = kvDesI32(c);
	int32_t nodeCount = kvDesI32(c);
	int32_t nodeCapacity = kvDesI32(c);
	// A capacity that cannot fit clears ok here, and the code below sees it after the old tree is
	// gone. The two reads that follow then give 0 and do no harm, because their values are
	// dropped.
	kvDesCountFits(c, nodeCapacity, sizeof(kvTreeNode), sizeof(kvTreeNode));
	int32_t freeList = kvDesI32(c);
	int32_t proxyCount = kvDesI32(c);

	// What stays after a failure is an empty tree, which every tree function accepts.
	kvDynamicTree_Destroy(tree);
	tree->root = -1;
	tree->freeList = -1;
	// The first test ran while the free list and the proxy count were still unread, so it counted
	// 8 bytes too many as available. The nodes must fit in what is left now.
	if (c->ok == 0 || (int64_t)nodeCapacity * (int64_t)sizeof(kvTreeNode) > kvDesRemaining(c))
	{
		c->ok = 0;
		return;
	}
	tree->magic = magic;
	tree->root = root;
	tree->nodeCount = nodeCount;
	tree->freeList = freeList;
	tree->proxyCount = proxyCount;
	if (nodeCapacity > 0)
	{
		tree->nodes = (kvTreeNode*)kvAlloc((size_t)nodeCapacity * sizeof(kvTreeNode));
		tree->nodeCapacity = nodeCapacity;
		kvDesRaw(c, tree->nodes, (int64_t)nodeCapacity * sizeof(kvTreeNode));
	}
}

static void kvDesMoveArray(kvDesCursor* c, kvIntArray* moveArray)
{
	kvArrayDestroy(moveArray);
	int32_t count = kvDesI32(c);
	// An empty run stops here and leaves the array destroyed, with nothing allocated.
	if (kvDesCountFits(c, count, 4, 4) == false || count == 0)
	{
		return;
	}
	moveArray->data = (int32_t*)kvAlloc((size_t)count * 4);
	moveArray->capacity = count;
	moveArray->count = count;
	kvDesRaw(c, moveArray->data, (int64_t)count * 4);
}

static void kvDesPairSet(kvDesCursor* c, kvHashSet* set)
{
	int32_t capacity = kvDesI32(c);
	int32_t count = kvDesI32(c);
	kvDestroySet(set);
	bool fits = kvDesCountFits(c, capacity, sizeof(kvSetItem), sizeof(kvSetItem));
	// capacity & (capacity - 1) is zero only for 0 and powers of two: 64 & 63 is 0, while 48 & 47
	// is 32 and is refused. A capacity of 0 passes and is handled below.
	if (fits == false || (capacity & (capacity - 1)) != 0 || count < 0 || count > capacity)
	{
		c->ok = 0;
		return;
	}
	if (capacity == 0)
	{
		// Insertion needs a table: an empty image set becomes an empty table of the smallest size.
		*set = kvCreateSet(0);
		return;
	}
	set->items = (kvSetItem*)kvAlloc((size_t)capacity * sizeof(kvSetItem));
	set->capacity = (uint32_t)capacity;
	set->count = (uint32_t)count;
	if (kvDesRaw(c, set->items, (int64_t)capacity * sizeof(kvSetItem)) == false)
	{
		memset((void*)set->items, 0, (size_t)capacity * sizeof(kvSetItem));
		set->count = 0;
	}
}

static void kvDesColor(kvDesCursor* c, kvGraphColor* color)
{
	kvDesArray(c, &color->jointSims);
	kvDesArray(c, &color->contactIds);
	kvDesArray(c, &color->manifoldContacts);
}

static bool kvDesNames(kvDesCursor* c, kvWorld* world)
{
	int32_t count = kvDesI32(c);
	// The smallest name takes 8 bytes, an id and a length with no text. The length of each text is
	// tested separately in the loop.
	if (kvDesCountFits(c, count, 16, 8) == false)
	{
		return false;
	}
	kvArrayReserve(&world->nameCache.names, count);
	for (int32_t i = 0; i < count; ++i)
	{
		uint32_t id = kvDesU32(c);
		int32_t length = kvDesI32(c);
		if (c->ok == 0 || length < 0 || length > kvDesRemaining(c))
		{
			c->ok = 0;
			return false;
		}
		// The extra byte is for the terminator, which the image does not store. A name of length 0
		// still gets this one byte.
		char* text = (char*)kvAlloc((size_t)length + 1);
		kvDesRaw(c, text, length);
		text[length] = 0;
		kvLoadName(&world->nameCache, id, text, length);
	}
	return true;
}

// Checks of the loaded world
//
// The image is trusted for nothing: before the shell may step, every index one record keeps of
// another must name a record that points back, every walk must end, and every count must match
// what it counts.

// A pool agrees with its slot array when it hands out exactly the live slots: its next id is the
// slot count and its free list names each free slot once.
static bool kvCheckPoolSlots(const kvIdPool* pool, int32_t slotCount, const uint8_t* freeSlots)
{
	// Take 5 slots with 1 and 3 free: the next id must be 5 and the free list must hold two ids.
	// The list 3, 1 passes; 3, 3 fails because the second 3 has been seen, and 3, 2 fails because
	// slot 2 is live.
	if (pool->nextIndex != slotCount || pool->freeCount < 0 || pool->freeCount > slotCount)
	{
		return false;
	}
	int32_t freeSlotCount = 0;
	for (int32_t i = 0; i < slotCount; ++i)
	{
		freeSlotCount += freeSlots[i] != 0 ? 1 : 0;
	}
	if (freeSlotCount != pool->freeCount)
	{
		return false;
	}
	uint8_t* seen = (uint8_t*)kvAllocZeroed((size_t)(slotCount > 0 ? slotCount : 1));
	bool valid = true;
	for (int32_t i = 0; i < pool->freeCount && valid; ++i)
	{
		int32_t id = pool->freeIds[i];
		// The range test comes first, since the id is used as an index into both byte arrays right
		// after it.
		valid = 0 <= id && id < slotCount && freeSlots[id] != 0 && seen[id] == 0;
		if (valid)
		{
			seen[id] = 1;
		}
	}
	kvFree(seen, slotCount > 0 ? slotCount : 1);
	return valid;
}

// Slot i is free when its own id is -1 and live when it is i; anything else is refused.
template <typename A, typename F>
static bool kvCheckSlots(const kvIdPool* pool, const A* slots, F ownId)
{
	int32_t count = slots->count;
	uint8_t* freeSlots = (uint8_t*)kvAllocZeroed((size_t)(count > 0 ? count : 1));
	bool valid = true;
	for (int32_t i = 0; i < count && valid; ++i)
	{
		int32_t id = ownId(slots->data[i]);
		// In slot 4 only the ids 4 and -1 are accepted. Later checks can then take an id that
		// equals its index as the sign of a live record.
		valid = id == -1 || id == i;
		freeSlots[i] = id == -1 ? 1 : 0;
	}
	valid = valid && kvCheckPoolSlots(pool, count, freeSlots);
	kvFree(freeSlots, count > 0 ? count : 1);
	return valid;
}

static bool kvCheckIdPools(const kvWorld* world)
{
	return kvCheckSlots(&world->bodyIdPool, &world->bodies, [](const kvBody& b) { return b.id; }) &&
		   kvCheckSlots(&world->shapeIdPool, &world->shapes, [](const kvShape& s) { return s.id; }) &&
		   kvCheckSlots(&world->contactIdPool, &world->contacts, [](const kvContact& c) { return c.contactId; }) &&
		   kvCheckSlots(&world->jointIdPool, &world->joints, [](const kvJoint& j) { return j.jointId; }) &&
		   kvCheckSlots(&world->islandIdPool, &world->islands, [](const kvIsland& i) { return i.islandId; }) &&
		   kvCheckSlots(&world->solverSetIdPool, &world->solverSets, [](const kvSolverSet& s) { return s.setIndex; });
}

static bool kvIsLiveShapeIndex(const kvWorld* world, int32_t shapeId)
{
	return 0 <= shapeId && shapeId < world->shapes.count && world->shapes.data[shapeId].id == shapeId;
}

// Trees: nodes that every traversal can walk, each leaf the proxy of the shape it names, and move
// keys that name a tree and a leaf.
static bool kvCheckLoadedBroadPhase(const kvWorld* world)
{
	const kvBroadPhase* bp = &world->broadPhase;
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		const kvDynamicTree* tree = bp->trees + t;
		if (kvIsValidTreeNodes(tree->nodes, tree->nodeCapacity, tree->root, tree->nodeCount, tree->proxyCount,
							   tree->freeList) == false)
		{
			return false;
		}
		for (int32_t n = 0; n < tree->nodeCapacity; ++n)
		{
			const kvTreeNode* node = tree->nodes + n;
			// Both flags must be set for a node to count as a leaf in use. Free nodes and inner
			// nodes name no shape and are passed over.
			if ((node->flags & (KV_TREE_NODE_ALLOCATED | KV_TREE_NODE_LEAF)) != (KV_TREE_NODE_ALLOCATED | KV_TREE_NODE_LEAF))
			{
				continue;
			}
			uint64_t shapeId = node->userData;
			// The id is compared in 64 bits before it is narrowed. A value of 4294967297 would
			// turn into 1 by the cast and could pass as a live shape. The key test then requires
			// the shape to name this node in this tree.
			if (shapeId >= (uint64_t)world->shapes.count || kvIsLiveShapeIndex(world, (int32_t)shapeId) == false ||
				world->shapes.data[shapeId].proxyKey != KV_PROXY_KEY(n, t))
			{
				return false;
			}
		}
	}
	for (int32_t i = 0; i < bp->moveArray.count; ++i)
	{
		int32_t key = bp->moveArray.data[i];
		// The type taken from a key selects one of the trees, so a key whose type lies past the
		// last body type is refused before kvCheckBroadPhase uses the list.
		if (key < 0 || KV_PROXY_TYPE(key) >= kvBodyType_count)
		{
			return false;
		}
	}
	return kvCheckBroadPhase(bp);
}

// The pair set: a table more than half empty, as insertion keeps it, whose count is its filled
// slots, each key found from its own home.
static bool kvCheckLoadedPairSet(const kvHashSet* set)
{
	if (set->capacity < 16 || 2 * set->count > set->capacity)
	{
		return false;
	}
	uint32_t filled = 0;
	for (uint32_t i = 0; i < set->capacity; ++i)
	{
		const kvSetItem* item = set->items + i;
		if (item->hash == 0)
		{
			if (item->key != 0)
			{
				return false;
			}
			continue;
		}
		filled += 1;
		if (kvContainsKey(set, item->key) == false)
		{
			return false;
		}
	}
	return filled == set->count;
}

// A stored bool is read as a byte: only 0 and 1 are a bool.
static bool kvIsStoredBool(const void* record, size_t offset)
{
	uint8_t value;
	memcpy(&value, (const uint8_t*)record + offset, 1);
	return value <= 1;
}

// The switches of each joint type, by offset in the sim; every other type-block byte is a number.
static bool kvCheckJointSimSwitches(const kvJointSim* sim, int32_t type)
{
	size_t first = 0, count = 0;
	switch (type)
	{
		case kv_distanceJoint:
			first = offsetof(kvJointSim, distanceJoint.enableSpring), count = 3;
			break;
		case kv_prismaticJoint:
			first = offsetof(kvJointSim, prismaticJoint.enableSpring), count = 3;
			break;
		case kv_revoluteJoint:
			first = offsetof(kvJointSim, revoluteJoint.enableSpring), count = 3;
			break;
		case kv_sphericalJoint:
			first = offsetof(kvJointSim, sphericalJoint.enableSpring), count = 4;
			break;
		case kv_wheelJoint:
			first = offsetof(kvJointSim, wheelJoint.enableSpinMotor), count = 5;
			break;
		default:
			break;
	}
	bool valid = kvIsStoredBool(sim, offsetof(kvJointSim, fixedRotation));
	for (size_t i = 0; i < count; ++i)
	{
		// The switches of a type lie in consecutive bytes from the first one named above. With a
		// count of 3, the bytes at first, first + 1 and first + 2 are checked, so a switch moved
		// elsewhere in the struct would escape this test.
		valid = valid && kvIsStoredBool(sim, first + i);
	}
	return valid;
}

static bool kvCheckJointSim(const kvWorld* world, const kvJointSim* sim)
{
	// Placement checks have found the joint live; the sim must describe the same joint.
	const kvJoint* joint = world->joints.data + sim->jointId;
	int32_t type = kvStoredInt(&sim->type);
	// Edge 0 of the joint belongs to body A and edge 1 to body B. The type must match as well,
	// since it decides which block of the sim is read.
	return type == kvStoredInt(&joint->type) && sim->bodyIdA == joint->edges[0].bodyId &&
		   sim->bodyIdB == joint->edges[1].bodyId && kvCheckJointSimSwitches(sim, type);
}

static bool kvCheckLoadedRecords(const kvWorld* world)
{
	for (int32_t i = 0; i < world->bodies.count; ++i)
	{
		int32_t type = kvStoredInt(&world->bodies.data[i].type);
		// Only live slots are tested. A free slot may hold any type, because its record is not in
		// use.
		if (world->bodies.data[i].id == i && (type < 0 || type >= kvBodyType_count))
		{
			return false;
		}
	}
	for (int32_t i = 0; i < world->joints.count; ++i)
	{
		const kvJoint* joint = world->joints.data + i;
		int32_t type = kvStoredInt(&joint->type);
		if (joint->jointId == i &&
			(type < 0 || type >= kv_jointTypeCount || kvIsStoredBool(joint, offsetof(kvJoint, collideConnected)) == false))
		{
			return false;
		}
	}
	return true;
}

static bool kvCheckLoadedJointSims(const kvWorld* world)
{
	for (int32_t s = 0; s < world->solverSets.count; ++s)
	{
		const kvJointSimArray* sims = &world->solverSets.data[s].jointSims;
		for (int32_t i = 0; i < sims->count; ++i)
		{
			if (kvCheckJointSim(world, sims->data + i) == false)
			{
				return false;
			}
		}
	}
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		const kvJointSimArray* sims = &world->constraintGraph.colors[c].jointSims;
		for (int32_t i = 0; i < sims->count; ++i)
		{
			if (kvCheckJointSim(world, sims->data + i) == false)
			{
				return false;
			}
		}
	}
	return true;
}

// Contacts: the mesh flag says which collide path the contact takes, so it must agree with shape
// A's kind; a compound contact names one of its children; manifolds hold at most four points; the
// per-manifold list of a colour counts the contact's manifolds.
static bool kvCheckLoadedContacts(const kvWorld* world)
{
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		const kvContact* contact = world->contacts.data + i;
		if (contact->contactId != i)
		{
			continue;
		}
		const kvShape* shapeA = world->shapes.data + contact->shapeIdA;
		kvShapeType typeA = shapeA->type;
		if (typeA == kvShapeType_compound)
		{
			const kvCompound* compound = shapeA->compound;
			// Children are numbered across the four kinds together. With 2 capsules, 1 hull and 3
			// spheres the valid child indices are 0 to 5. The range must hold before
			// kvGetCompoundChild is called with the index.
			int32_t childCount = compound->capsuleCount + compound->hullCount + compound->meshCount + compound->sphereCount;
			if (contact->childIndex < 0 || contact->childIndex >= childCount)
			{
				return false;
			}
			typeA = kvGetCompoundChild(compound, contact->childIndex).type;
		}
		bool mesh = typeA == kvShapeType_mesh || typeA == kvShapeType_heightField;
		// A flag set without a mesh or height field, or missing with one, would send the contact
		// down a path that reads the wrong data, so both mismatches are refused.
		if (mesh != ((contact->flags & KV_CONTACT_MESH) != 0))
		{
			return false;
		}
		for (int32_t m = 0; m < contact->manifoldCount; ++m)
		{
			int32_t pointCount = contact->manifolds[m].pointCount;
			if (pointCount < 0 || pointCount > KV_MAX_MANIFOLD_POINTS)
			{
				return false;
			}
		}
	}
	for (int32_t c = 0; c < KV_GRAPH_COLOR_COUNT; ++c)
	{
		// The loop covers the overflow colour as well. Each reference repeats the manifold count
		// of its contact, and a larger number here would lead past the end of the contact's array.
		const kvManifoldContactRefArray* refs = &world->constraintGraph.colors[c].manifoldContacts;
		for (int32_t i = 0; i < refs->count; ++i)
		{
			const kvContact* contact = world->contacts.data + refs->data[i].contactId;
			if (refs->data[i].manifoldCount != contact->manifoldCount)
			{
				return false;
			}
		}
	}
	return true;
}

// Sensors and the shapes that carry them name each other; visitors name shape slots.
static bool kvCheckLoadedSensors(const kvWorld* world)
{
	int32_t sensorShapeCount = 0;
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		const kvShape* shape = world->shapes.data + i;
		// Each sensor must name a live shape that names it back, so no two sensors can share a
		// shape. With equal totals, this leaves no sensor shape without its sensor.
		sensorShapeCount += shape->id == i && shape->sensorIndex != -1 ? 1 : 0;
	}
	if (sensorShapeCount != world->sensors.count)
	{
		return false;
	}
	for (int32_t s = 0; s < world->sensors.count; ++s)
	{
		const kvSensor* sensor = world->sensors.data + s;
		if (kvIsLiveShapeIndex(world, sensor->shapeId) == false ||
			world->shapes.data[sensor->shapeId].sensorIndex != s)
		{
			return false;
		}
		for (const kvSensorVisitorArray* visitors :
			 { &sensor->continuousHits, &sensor->previousVisitors, &sensor->currentVisitors })
		{
			for (int32_t v = 0; v < visitors->count; ++v)
			{
				// Visitors need only a slot inside the array. The slot may be free, so code that
				// uses a visitor cannot take the shape for granted.
				int32_t shapeId = visitors->data[v].shapeId;
				if (shapeId < 0 || shapeId >= world->shapes.count)
				{
					return false;
				}
			}
		}
	}
	return true;
}

// The island the next step splits, when there is one, is awake: only awake islands are split.
static bool kvCheckSplitIsland(const kvWorld* world)
{
	int32_t splitId = world->splitIslandId;
	return splitId == -1 || world->islands.data[splitId].setIndex == kv_awakeSet;
}

static bool kvCheckLoadedWorld(const kvWorld* world)
{
	// The index chooses between two event arrays, so only 0 and 1 are accepted.
	if (world->endEventArrayIndex != 0 && world->endEventArrayIndex != 1)
	{
		return false;
	}
	// As the setter leaves them: finite and not negative.
	if (kvIsValidFloat(world->timeToSleep) == false || world->timeToSleep < 0.0f ||
		kvIsValidFloat(world->angularSleepThreshold) == false || world->angularSleepThreshold < 0.0f)
	{
		return false;
	}
	// Order matters: each check may index through what the ones before it have proven.
	return kvCheckIdPools(world) && kvCheckLoadedRecords(world) && kvCheckLoadedPairSet(&world->broadPhase.pairSet) &&
		   kvCheckLoadedBroadPhase(world) && kvCheckConnectivity(world) && kvCheckLoadedJointSims(world) &&
		   kvCheckLoadedContacts(world) && kvCheckLoadedSensors(world) && kvCheckSplitIsland(world);
}

// After a failed load, what world destruction and the next load rely on: destruction releases
// the arrays of every solver set not marked free and gives its id back, so a set marked free, or
// one the pool does not hold as handed out, is emptied and marked free here instead.
static void kvSettleFailedShell(kvWorld* world)
{
	kvIdPool* pool = &world->solverSetIdPool;
	int32_t count = world->solverSets.count;
	uint8_t* handedOut = (uint8_t*)kvAllocZeroed((size_t)(count > 0 ? count : 1));
	// The ids below nextIndex count as handed out until the free list takes them back. With 5
	// sets, a next index of 3 and 1 on the free list, sets 0 and 2 stay, while 1, 3 and 4 are
	// emptied.
	for (int32_t i = 0; i < count && i < pool->nextIndex; ++i)
	{
		handedOut[i] = 1;
	}
	for (int32_t i = 0; i < pool->freeCount; ++i)
	{
		int32_t id = pool->freeIds[i];
		// This runs on a pool that may have failed its checks, so ids outside the array are
		// ignored here.
		if (0 <= id && id < count)
		{
			handedOut[id] = 0;
		}
	}
	for (int32_t i = 0; i < count; ++i)
	{
		kvSolverSet* set = world->solverSets.data + i;
		// Free slots are skipped by destruction, so they must not keep arrays either.
		if (set->setIndex == -1 || handedOut[i] == 0)
		{
			kvArrayDestroy(&set->bodySims);
			kvArrayDestroy(&set->bodyStates);
			kvArrayDestroy(&set->jointSims);
			kvArrayDestroy(&set->contactIds);
			kvArrayDestroy(&set->islandIds);
			set->setIndex = -1;
		}
	}
	kvFree(handedOut, count > 0 ? count : 1);

	// Destruction reads the kind of every shape not marked free; one the image left unreadable is
	// given a kind that holds nothing.
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		kvShape* shape = world->shapes.data + i;
		int32_t type = kvStoredInt(&shape->type);
		if (shape->id != -1 && (type < 0 || type >= kvShapeType_count))
		{
			shape->type = kvShapeType_sphere;
		}
	}
}

// Reader

static bool kvDesBody(kvDesCursor* c, kvWorld* world, kvDecodedRegistry* registry, uint32_t version)
{
	// The old records hold the only pointers to their allocations, so they are released before any
	// section overwrites them. From here on the shell's former content is gone, even if the load
	// fails at the next byte.
	kvReleaseShellRecords(world);
	kvDesWorldBlock(c, world, version);
	kvDesIdPool(c, &world->bodyIdPool);
	kvDesIdPool(c, &world->shapeIdPool);
	kvDesIdPool(c, &world->contactIdPool);
	kvDesIdPool(c, &world->jointIdPool);
	kvDesIdPool(c, &world->islandIdPool);
	kvDesIdPool(c, &world->solverSetIdPool);

	// The order is that of the writer, and it also serves the checks: a plane shape looks up the
	// type of its body, so the bodies must be loaded first. A failure ends the load at once.
	if (kvDesSolverSets(c, world) == false || kvDesBodies(c, world) == false || kvDesShapes(c, world, registry) == false)
	{
		return false;
	}

	if (kvDesContacts(c, world) == false)
	{
		return false;
	}
	// These results are not tested one by one. After a failure ok stays cleared, so the calls that
	// follow read nothing more from the image, and the test after the colours catches it. The
	// calls still empty the old sensors, islands, trees and sets.
	kvDesJoints(c, world);
	kvDesSensors(c, world);
	kvDesIslands(c, world);

	kvBroadPhase* bp = &world->broadPhase;
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		kvDesTree(c, bp->trees + t);
	}
	for (int32_t t = 0; t < kvBodyType_count; ++t)
	{
		kvDesBitSet(c, bp->moveSets + t);
	}
	kvDesMoveArray(c, &bp->moveArray);
	kvDesPairSet(c, &bp->pairSet);

	for (int32_t i = 0; i < KV_OVERFLOW_INDEX; ++i)
	{
		kvGraphColor* color = world->constraintGraph.colors + i;
		kvDesBitSet(c, &color->bodySet);
		kvDesColor(c, color);
	}
	// The overflow colour has no body set in the image, so it is read outside the loop and without
	// that step.
	kvDesColor(c, world->constraintGraph.colors + KV_OVERFLOW_INDEX);
	if (c->ok == 0)
	{
		return false;
	}
	return kvDesNames(c, world) && c->ok != 0;
}

bool kvDeserializeIntoShell(const void* data, int32_t size, kvWorld* shell, kvDecodedRegistry* registry)
{
	// A null argument, a size smaller than the header or a locked shell is refused before anything
	// is touched. The same holds for the header tests below: a shell refused there keeps its old
	// content.
	if (data == nullptr || size < KV_SNAPSHOT_HEADER_SIZE || shell == nullptr || shell->locked)
	{
		return false;
	}
	uint32_t header[4];
	memcpy(header, data, sizeof(header));
	const char* refusal = nullptr;
	if (header[0] != KV_SNAPSHOT_MAGIC || header[1] < KV_SNAPSHOT_OLDEST_VERSION || header[1] > KV_SNAPSHOT_VERSION)
	{
		refusal = "bad magic/version";
	}
	else if ((header[3] & KV_SNAPSHOT_DOUBLE_PRECISION) != 0)
	{
		refusal = "precision mismatch";
	}
	else if (header[2] != KV_SNAPSHOT_LAYOUT_HASH)
	{
		refusal = "layout hash mismatch";
	}
	if (refusal != nullptr)
	{
		kvLog("kvDeserializeIntoShell: %s", refusal);
		return false;
	}

	// Reading starts behind the header with ok set to 1. The cursor borrows the data, so the bytes
	// must stay in place until the load is done.
	kvDesCursor cursor = { (const uint8_t*)data, KV_SNAPSHOT_HEADER_SIZE, size, 1 };
	// The checks run only after every section was read, since they follow indices that a partial
	// load would leave undefined. The version goes along for the world block, whose last two
	// values depend on it.
	bool loaded = kvDesBody(&cursor, shell, registry, header[1]) && kvCheckLoadedWorld(shell);
	if (loaded == false)
	{
		// A failed load does not bring the old world back. The shell is only put in order so that
		// it can be destroyed or loaded again, and it must not be stepped.
		kvSettleFailedShell(shell);
	}
	return loaded;
}
