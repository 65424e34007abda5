// Sensor records: creation with a sensor shape and removal with its end events.
#include "world/sensor.h"

#include "core/parallel_for.h"
#include "world/physics_world.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

// Appends a zeroed record and returns its index in world->sensors. The shape's own sensorIndex is
// not written here, yet kvDestroySensor finds the record through it, so it must be set to this
// value before the sensor can be removed.
int32_t kvCreateSensor(kvWorld* world, int32_t shapeId)
{
	int32_t sensorIndex = world->sensors.count;
	kvSensor* sensor = kvArrayAddZeroed(&world->sensors, 16);
	kvArrayReserve(&sensor->continuousHits, 4);
	kvArrayReserve(&sensor->previousVisitors, 16);
	kvArrayReserve(&sensor->currentVisitors, 16);
	sensor->shapeId = shapeId;
	return sensorIndex;
}

// Frees only the three lists the record owns; the record keeps its place in world->sensors.
// kvDestroySensor calls this before its swap removal, while the record still holds these lists.
void kvDestroySensorArrays(kvSensor* sensor)
{
	kvArrayDestroy(&sensor->continuousHits);
	kvArrayDestroy(&sensor->previousVisitors);
	kvArrayDestroy(&sensor->currentVisitors);
}

// Reports an end for each visitor still inside, then frees the record. The shape's id, generation
// and sensorIndex must still be intact, since the event handles and the lookup are built from
// them.
void kvDestroySensor(kvWorld* world, kvShape* sensorShape)
{
	int32_t sensorIndex = sensorShape->sensorIndex;
	kvSensor* sensor = world->sensors.data + sensorIndex;
	kvShapeId sensorId = kvShapeId{ sensorShape->id + 1, world->worldId, sensorShape->generation };

	kvSensorEndTouchEventArray* endEvents = world->sensorEndEvents + world->endEventArrayIndex;
	// currentVisitors is the outcome of the last pass, whose begins are already reported, so each
	// entry is owed one end. previousVisitors needs no walk: its differences were reported by that
	// same pass.
	for (int32_t i = 0; i < sensor->currentVisitors.count; ++i)
	{
		const kvSensorVisitor* visitor = sensor->currentVisitors.data + i;
		kvShapeId visitorId = kvShapeId{ visitor->shapeId + 1, world->worldId, visitor->generation };
		kvArrayPush(endEvents, kvSensorEndTouchEvent{ sensorId, visitorId }, KV_EVENT_CAPACITY);
	}

	kvDestroySensorArrays(sensor);
	// The last record fills the hole, so its shape must learn the new index. With five sensors,
	// removing index 1 moves record 4 to 1; without the update that shape would still point at 4,
	// past the end.
	if (kvArrayRemoveSwap(&world->sensors, sensorIndex) != -1)
	{
		kvSensor* movedSensor = world->sensors.data + sensorIndex;
		world->shapes.data[movedSensor->shapeId].sensorIndex = sensorIndex;
	}
}

// Sensor pass

typedef struct kvSensorQueryContext
{
	kvWorld* world;
	// Receives the result: the query callback pushes onto this record's currentVisitors.
	kvSensor* sensor;
	const kvShape* sensorShape;
	kvTransform transform;
} kvSensorQueryContext;

// Orders by shape index, then generation: a strict weak order, so any sort gives one result.
int kvCompareVisitors(const void* a, const void* b)
{
	const kvSensorVisitor* va = (const kvSensorVisitor*)a;
	const kvSensorVisitor* vb = (const kvSensorVisitor*)b;
	if (va->shapeId != vb->shapeId)
	{
		return va->shapeId < vb->shapeId ? -1 : 1;
	}
	if (va->generation != vb->generation)
	{
		return va->generation < vb->generation ? -1 : 1;
	}
	return 0;
}

// Concave visitors against a concave sensor: every convex piece of the visitor near the sensor
// (a triangle, or a compound child) is tested against the sensor's own geometry.
typedef struct kvSensorPieceContext
{
	const kvShape* sensorShape;
	// The sensor's pose in the frame of the pieces being walked.
	kvTransform sensorInPieces;
	// Set at the first piece that touches; the callbacks then return false to ask the walk to end.
	bool overlaps;
} kvSensorPieceContext;

// The corners arrive in the frame of the mesh or height field, so the sensor is posed in that
// frame and the triangle is used as it is, a three-point proxy of radius 0.
static bool kvOverlapSensorTriangle(int32_t triangleIndex, void* context, kvVec3 a, kvVec3 b, kvVec3 c)
{
	KV_UNUSED(triangleIndex);
	kvSensorPieceContext* pieces = (kvSensorPieceContext*)context;
	if (pieces->overlaps)
	{
		// The height-field walk does not stop when asked.
		return false;
	}
	kvVec3 corners[3] = { a, b, c };
	kvShapeProxy triangle = { corners, 3, 0.0f };
	pieces->overlaps = kvOverlapShape(pieces->sensorShape, &triangle, pieces->sensorInPieces);
	return pieces->overlaps == false;
}

// Uses a context of its own because the sensor's pose differs for each mesh: a mesh inside a
// compound has its own frame. The sensor's box is computed in that frame too, so it selects the
// right triangles.
static bool kvOverlapSensorMeshPieces(const kvShape* sensorShape, const kvScaledMesh* mesh, kvTransform sensorInMesh)
{
	kvSensorPieceContext pieces = { sensorShape, sensorInMesh, false };
	kvQueryMesh(mesh, kvOverlapSensorTriangle, &pieces, kvComputeShapeAABB(sensorShape, sensorInMesh));
	return pieces.overlaps;
}

static bool kvOverlapSensorChild(const kvCompound* compound, int32_t childIndex, void* context)
{
	kvSensorPieceContext* pieces = (kvSensorPieceContext*)context;
	kvCompoundChild child = kvGetCompoundChild(compound, childIndex);
	// The child's geometry is in its own frame, so the pose goes one level further down. Without
	// rotation, a sensor at x = 7 in a compound whose child sits at x = 5 is at x = 2 for that
	// child.
	kvTransform sensorInChild = kvInvMulTransforms(child.transform, pieces->sensorInPieces);
	kvShapeProxy proxy;
	switch (child.type)
	{
		case kvShapeType_capsule:
			// Two points are read starting at center1, so the capsule's second centre must
			// directly follow it in memory. The proxy points into the local child, which stays
			// alive until the overlap test below.
			proxy = kvShapeProxy{ &child.capsule.center1, 2, child.capsule.radius };
			break;
		case kvShapeType_hull:
			proxy = kvShapeProxy{ kvGetHullPoints(child.hull), child.hull->vertexCount, 0.0f };
			break;
		case kvShapeType_mesh:
			// A mesh child needs a nested walk over its triangles; its answer is copied into the
			// outer context, where kvOverlapSensorPieces reads it.
			pieces->overlaps = kvOverlapSensorMeshPieces(pieces->sensorShape, &child.mesh, sensorInChild);
			return pieces->overlaps == false;
		case kvShapeType_sphere:
			proxy = kvShapeProxy{ &child.sphere.center, 1, child.sphere.radius };
			break;
		default:
			return true;
	}
	pieces->overlaps = kvOverlapShape(pieces->sensorShape, &proxy, sensorInChild);
	return pieces->overlaps == false;
}

// Both shapes concave: the visitor's pieces within the sensor's box, each against the sensor.
static bool kvOverlapSensorPieces(const kvShape* sensorShape, const kvShape* visitorShape, kvTransform sensorInVisitor)
{
	kvSensorPieceContext pieces = { sensorShape, sensorInVisitor, false };
	switch (visitorShape->type)
	{
		case kvShapeType_compound:
			kvQueryCompound(visitorShape->compound, kvComputeShapeAABB(sensorShape, sensorInVisitor),
							kvOverlapSensorChild, &pieces);
			return pieces.overlaps;
		case kvShapeType_heightField:
			kvQueryHeightField(visitorShape->heightField, kvOverlapSensorTriangle, &pieces,
							   kvComputeShapeAABB(sensorShape, sensorInVisitor));
			return pieces.overlaps;
		case kvShapeType_mesh:
			return kvOverlapSensorMeshPieces(sensorShape, &visitorShape->mesh, sensorInVisitor);
		default:
			return false;
	}
}

// Meshes, height fields and compounds are surfaces and parts, not volumes: a sensor wholly inside a
// closed mesh touches none of its triangles and does not overlap it.
bool kvOverlapSensor(const kvShape* sensorShape, const kvShape* visitorShape, kvTransform sensorTransform,
					 kvTransform visitorTransform)
{
	// The side that is one convex proxy has its first 128 points carried into the other's frame and
	// tested against the other's geometry at the identity, whatever its kind; the exact tests walk
	// only the triangles or children in range.
	if (visitorShape->type == kvShapeType_cylinder)
	{
		// A cylinder is no point cloud: it meets every kind through its exact support mapping.
		return kvOverlapShapeAndCylinder(sensorShape, sensorTransform, visitorShape, visitorTransform);
	}
	// Storage for the points carried into the other frame; the local proxies below use it, so it
	// has to outlive the overlap tests.
	kvVec3 buffer[KV_MAX_PROXY_POINTS];
	kvShapeProxy visitorProxy = kvMakeShapeProxy(visitorShape);
	if (visitorProxy.count > 0)
	{
		// The sensor's pose in the visitor's frame carries the visitor's points into the sensor's frame.
		kvTransform sensorInVisitor = kvInvMulTransforms(visitorTransform, sensorTransform);
		// The points go through the inverse of the pose. With the sensor at x = 1 and the visitor
		// at x = 3, sensorInVisitor is -2, and a visitor point at its origin lands at +2 in the
		// sensor's frame.
		kvShapeProxy local = kvMakeLocalProxy(&visitorProxy, buffer, sensorInVisitor);
		return kvOverlapShape(sensorShape, &local, kvTransform_identity);
	}
	// A visitor without a proxy is concave, so the roles swap: the sensor becomes the point set
	// and the visitor the geometry that is walked.
	kvShapeProxy sensorProxy = kvMakeShapeProxy(sensorShape);
	if (sensorProxy.count > 0)
	{
		kvTransform visitorInSensor = kvInvMulTransforms(sensorTransform, visitorTransform);
		kvShapeProxy local = kvMakeLocalProxy(&sensorProxy, buffer, visitorInSensor);
		return kvOverlapShape(visitorShape, &local, kvTransform_identity);
	}
	return kvOverlapSensorPieces(sensorShape, visitorShape, kvInvMulTransforms(visitorTransform, sensorTransform));
}

// Called for each tree candidate, with the cheap rejections ahead of the exact overlap test. It
// returns true on every path, so a rejected or accepted shape never ends the query. Sensors are
// handled by several workers, so it appends only to its own sensor's list.
static bool kvSensorQueryCallback(int32_t proxyId, uint64_t shapeIndex, void* context)
{
	KV_UNUSED(proxyId);
	kvSensorQueryContext* query = (kvSensorQueryContext*)context;
	kvWorld* world = query->world;
	const kvShape* sensorShape = query->sensorShape;
	int32_t visitorIndex = (int32_t)shapeIndex;
	if (visitorIndex == sensorShape->id)
	{
		return true;
	}
	const kvShape* visitor = world->shapes.data + visitorIndex;
	// Both sides must have sensor events enabled: the visitor is checked here, the sensor in
	// kvSensorTask before the query. Shapes on the sensor's own body are never visitors.
	if ((visitor->flags & kvShapeFlag_enableSensorEvents) == 0 || visitor->bodyId == sensorShape->bodyId)
	{
		return true;
	}

	kvFilter a = sensorShape->filter;
	kvFilter b = visitor->filter;
	// A shared nonzero group decides alone by its sign: both at -2 reject, both at 3 accept,
	// whatever the masks say. Otherwise each side must accept the other: sensor category 1, mask 6
	// against visitor category 2, mask 1 passes; with visitor mask 4 it fails, as 1 & 4 is 0.
	bool pass = a.groupIndex == b.groupIndex && a.groupIndex != 0
					? a.groupIndex > 0
					: (a.maskBits & b.categoryBits) != 0 && (a.categoryBits & b.maskBits) != 0;
	if (pass == false)
	{
		return true;
	}
	// One flagged shape is enough to ask the user. The callback runs after the built-in filter, so
	// it can only reject more pairs, and it runs inside the parallel pass, so it may be entered
	// from several threads at once.
	if (((sensorShape->flags | visitor->flags) & kvShapeFlag_enableCustomFiltering) != 0 &&
		world->customFilterFcn != nullptr)
	{
		kvShapeId sensorId = kvMakeShapeId(world, sensorShape);
		kvShapeId visitorId = kvMakeShapeId(world, visitor);
		if (world->customFilterFcn(sensorId, visitorId, world->customFilterContext) == false)
		{
			return true;
		}
	}

	kvTransform visitorTransform = kvGetBodyTransform(world, visitor->bodyId);
	if (kvOverlapSensor(sensorShape, visitor, query->transform, visitorTransform) == false)
	{
		return true;
	}

	// The generation is kept with the index so that a new shape in a reused slot counts as a
	// different visitor. The shape may already be listed from a continuous hit; kvSensorTask drops
	// such duplicates after sorting.
	kvSensorVisitor entry = { visitorIndex, visitor->generation };
	kvArrayPush(&query->sensor->currentVisitors, entry, 16);
	return true;
}

static void kvSortVisitors(kvSensorVisitor* visitors, int32_t count)
{
	// Lists are short and mostly sorted already from the tree order.
	for (int32_t i = 1; i < count; ++i)
	{
		// Insertion sort: larger entries shift right until v fits. In 3, 5, 4 the 4 passes only
		// the 5.
		kvSensorVisitor v = visitors[i];
		int32_t j = i - 1;
		while (j >= 0 && kvCompareVisitors(&v, visitors + j) < 0)
		{
			visitors[j + 1] = visitors[j];
			j -= 1;
		}
		visitors[j + 1] = v;
	}
}

// Compares position by position, so both lists must already be sorted and free of duplicates; the
// same visitors in another order would count as a change.
static bool kvSameVisitors(const kvSensorVisitorArray* a, const kvSensorVisitorArray* b)
{
	if (a->count != b->count)
	{
		return false;
	}
	for (int32_t i = 0; i < a->count; ++i)
	{
		if (a->data[i].shapeId != b->data[i].shapeId || a->data[i].generation != b->data[i].generation)
		{
			return false;
		}
	}
	return true;
}

// Rebuilds the visitor list of each sensor in the range and sets a bit where it changed. No event
// is pushed here because the event arrays are shared between workers; kvOverlapSensors does that
// afterwards in sensor order.
static void kvSensorTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	kvWorld* world = (kvWorld*)context;
	kvBitSet* eventBits = &world->sensorTaskContexts.data[workerIndex].eventBits;
	for (int32_t s = startIndex; s < endIndex; ++s)
	{
		kvSensor* sensor = world->sensors.data + s;
		// Swaps the lists by exchanging their headers: the last result becomes the previous list,
		// and the older buffer is reused with its count at 0 instead of allocating.
		kvSensorVisitorArray swap = sensor->previousVisitors;
		sensor->previousVisitors = sensor->currentVisitors;
		sensor->currentVisitors = swap;
		sensor->currentVisitors.count = 0;

		// Recorded hits seed the new list without an overlap test, so a shape that has already
		// left again still counts as a visitor for this pass. Clearing the count uses each hit
		// once.
		int32_t hitCount = sensor->continuousHits.count;
		if (hitCount > 0)
		{
			if (sensor->currentVisitors.capacity < hitCount)
			{
				// Grows with headroom for the query's own pushes: 2 hits reserve 8 entries, 10
				// hits reserve 15.
				kvArrayReserve(&sensor->currentVisitors, hitCount <= 2 ? 8 : hitCount + hitCount / 2);
			}
			memcpy(sensor->currentVisitors.data, sensor->continuousHits.data, (size_t)hitCount * sizeof(kvSensorVisitor));
			sensor->currentVisitors.count = hitCount;
			sensor->continuousHits.count = 0;
		}

		const kvShape* sensorShape = world->shapes.data + sensor->shapeId;
		const kvBody* body = world->bodies.data + sensorShape->bodyId;
		if (body->setIndex == kv_disabledSet || (sensorShape->flags & kvShapeFlag_enableSensorEvents) == 0)
		{
			// No visitors at all, hits included: nothing is reported here, so nothing may end later.
			sensor->currentVisitors.count = 0;
			// The bit makes the event pass compare the old list with an empty one, which ends
			// every former visitor. On the next pass both lists are empty and the sensor stays
			// silent.
			if (sensor->previousVisitors.count != 0)
			{
				kvSetBit(eventBits, (uint32_t)s);
			}
			continue;
		}

		kvSensorQueryContext query = { world, sensor, sensorShape, kvGetBodyTransform(world, sensorShape->bodyId) };
		for (int32_t t = 0; t < kvBodyType_count; ++t)
		{
			kvDynamicTree_Query(world->broadPhase.trees + t, sensorShape->aabb, sensorShape->filter.maskBits, false,
								kvSensorQueryCallback, &query);
		}

		kvSensorVisitorArray* current = &sensor->currentVisitors;
		kvSortVisitors(current->data, current->count);
		// Sorting put equal shapes side by side, so comparing with the last kept entry is enough:
		// 3, 3, 7 becomes 3, 7. The write position never passes the read position, so compacting
		// in place loses nothing.
		int32_t unique = 0;
		for (int32_t i = 0; i < current->count; ++i)
		{
			if (unique == 0 || current->data[unique - 1].shapeId != current->data[i].shapeId)
			{
				current->data[unique++] = current->data[i];
			}
		}
		current->count = unique;

		if (kvSameVisitors(current, &sensor->previousVisitors) == false)
		{
			kvSetBit(eventBits, (uint32_t)s);
		}
	}
}

// Runs the parallel overlap pass, then turns its changes into events on one thread. Walking the
// merged bits in ascending order makes the event order independent of which worker handled which
// sensor.
void kvOverlapSensors(kvWorld* world)
{
	int32_t sensorCount = world->sensors.count;
	if (sensorCount == 0)
	{
		return;
	}

	for (int32_t w = 0; w < world->workerCount; ++w)
	{
		// Resized on each pass because the number of sensors can change, and cleared so that no
		// bit of an earlier pass reports a sensor again.
		kvSetBitCountAndClear(&world->sensorTaskContexts.data[w].eventBits, (uint32_t)sensorCount);
	}
	kvParallelFor(world, kvSensorTask, sensorCount, 16, world, "sensors");

	kvBitSet* bits = &world->sensorTaskContexts.data[0].eventBits;
	for (int32_t w = 1; w < world->workerCount; ++w)
	{
		kvInPlaceUnion(bits, &world->sensorTaskContexts.data[w].eventBits);
	}

	kvSensorEndTouchEventArray* endEvents = world->sensorEndEvents + world->endEventArrayIndex;
	for (uint32_t block = 0; block < bits->blockCount; ++block)
	{
		uint64_t word = bits->bits[block];
		while (word != 0)
		{
			// Takes the lowest set bit, and the next line clears it. In block 1, a word with bits
			// 1 and 3 set yields sensors 65 and 67.
			int32_t s = (int32_t)(64 * block + (uint32_t)__builtin_ctzll(word));
			word &= word - 1;
			const kvSensor* sensor = world->sensors.data + s;
			const kvShape* sensorShape = world->shapes.data + sensor->shapeId;
			kvShapeId sensorId = kvShapeId{ sensor->shapeId + 1, world->worldId, sensorShape->generation };
			const kvSensorVisitorArray* previous = &sensor->previousVisitors;
			const kvSensorVisitorArray* current = &sensor->currentVisitors;
			int32_t k = 0;
			int32_t l = 0;
			// Merges two sorted lists. Previous 2, 5 against current 5, 9 gives an end for 2,
			// nothing for 5 and a begin for 9.
			while (k < previous->count || l < current->count)
			{
				const kvSensorVisitor* p = k < previous->count ? previous->data + k : nullptr;
				const kvSensorVisitor* c = l < current->count ? current->data + l : nullptr;
				// An exhausted list loses to the other: without p the rest are begins, without c
				// the rest are ends. For slot 7 going from generation 2 to 3, p sorts first, so
				// the end comes before the begin.
				int32_t order = p == nullptr ? 1 : (c == nullptr ? -1 : kvCompareVisitors(p, c));
				if (order == 0)
				{
					k += 1;
					l += 1;
				}
				else if (order < 0)
				{
					// Gone, or replaced by a newer shape in the same slot.
					kvShapeId visitorId = kvShapeId{ p->shapeId + 1, world->worldId, p->generation };
					// The handle comes from the stored index and generation, not from the shape
					// table, because the visitor's slot may by now hold another shape.
					kvArrayPush(endEvents, kvSensorEndTouchEvent{ sensorId, visitorId }, KV_EVENT_CAPACITY);
					k += 1;
				}
				else
				{
					kvShapeId visitorId = kvShapeId{ c->shapeId + 1, world->worldId, c->generation };
					kvArrayPush(&world->sensorBeginEvents, kvSensorBeginTouchEvent{ sensorId, visitorId },
								KV_EVENT_CAPACITY);
					l += 1;
				}
			}
		}
	}
}
