// Sensor records: creation with a sensor shape and removal with its end events.
#include "world/sensor.h"

#include "core/parallel_for.h"
#include "world/physics_world.h"

#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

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

void kvDestroySensorArrays(kvSensor* sensor)
{
	kvArrayDestroy(&sensor->continuousHits);
	kvArrayDestroy(&sensor->previousVisitors);
	kvArrayDestroy(&sensor->currentVisitors);
}

void kvDestroySensor(kvWorld* world, kvShape* sensorShape)
{
	int32_t sensorIndex = sensorShape->sensorIndex;
	kvSensor* sensor = world->sensors.data + sensorIndex;
	kvShapeId sensorId = kvShapeId{ sensorShape->id + 1, world->worldId, sensorShape->generation };

	kvSensorEndTouchEventArray* endEvents = world->sensorEndEvents + world->endEventArrayIndex;
	for (int32_t i = 0; i < sensor->currentVisitors.count; ++i)
	{
		const kvSensorVisitor* visitor = sensor->currentVisitors.data + i;
		kvShapeId visitorId = kvShapeId{ visitor->shapeId + 1, world->worldId, visitor->generation };
		kvArrayPush(endEvents, kvSensorEndTouchEvent{ sensorId, visitorId }, KV_EVENT_CAPACITY);
	}

	kvDestroySensorArrays(sensor);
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

bool kvOverlapSensor(const kvShape* sensorShape, const kvShape* visitorShape, kvTransform sensorTransform,
					 kvTransform visitorTransform)
{
	if (visitorShape->type == kvShapeType_cylinder)
	{
		return kvOverlapShapeAndCylinder(sensorShape, sensorTransform, visitorShape, visitorTransform);
	}
	kvVec3 buffer[128];
	kvShapeProxy proxy = kvMakeShapeProxy(visitorShape);
	// The sensor's pose in the visitor's frame carries the visitor's points into the sensor's frame.
	kvTransform sensorInVisitor = kvInvMulTransforms(visitorTransform, sensorTransform);
	kvShapeProxy local = kvMakeLocalProxy(&proxy, buffer, sensorInVisitor);
	switch (sensorShape->type)
	{
		case kvShapeType_capsule:
			return kvOverlapCapsule(&sensorShape->capsule, kvTransform_identity, &local);
		case kvShapeType_heightField:
			return kvOverlapHeightField(sensorShape->heightField, kvTransform_identity, &local);
		case kvShapeType_hull:
			return kvOverlapHull(sensorShape->hull, kvTransform_identity, &local);
		case kvShapeType_mesh:
			return kvOverlapMesh(&sensorShape->mesh, kvTransform_identity, &local);
		case kvShapeType_sphere:
			return kvOverlapSphere(&sensorShape->sphere, kvTransform_identity, &local);
		case kvShapeType_cylinder:
			return kvOverlapCylinder(&sensorShape->cylinder, kvTransform_identity, &local);
		case kvShapeType_plane:
			return kvOverlapPlane(&sensorShape->plane, kvTransform_identity, &local);
		default:
			return false;
	}
}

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
	if (visitor->type != kvShapeType_capsule && visitor->type != kvShapeType_hull && visitor->type != kvShapeType_sphere &&
		visitor->type != kvShapeType_cylinder)
	{
		return true;
	}
	if ((visitor->flags & kvShapeFlag_enableSensorEvents) == 0 || visitor->bodyId == sensorShape->bodyId)
	{
		return true;
	}

	kvFilter a = sensorShape->filter;
	kvFilter b = visitor->filter;
	bool pass = a.groupIndex == b.groupIndex && a.groupIndex != 0
					? a.groupIndex > 0
					: (a.maskBits & b.categoryBits) != 0 && (a.categoryBits & b.maskBits) != 0;
	if (pass == false)
	{
		return true;
	}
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

	kvSensorVisitor entry = { visitorIndex, visitor->generation };
	kvArrayPush(&query->sensor->currentVisitors, entry, 16);
	return true;
}

static void kvSortVisitors(kvSensorVisitor* visitors, int32_t count)
{
	// Lists are short and mostly sorted already from the tree order.
	for (int32_t i = 1; i < count; ++i)
	{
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

static void kvSensorTask(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	kvWorld* world = (kvWorld*)context;
	kvBitSet* eventBits = &world->sensorTaskContexts.data[workerIndex].eventBits;
	for (int32_t s = startIndex; s < endIndex; ++s)
	{
		kvSensor* sensor = world->sensors.data + s;
		kvSensorVisitorArray swap = sensor->previousVisitors;
		sensor->previousVisitors = sensor->currentVisitors;
		sensor->currentVisitors = swap;
		sensor->currentVisitors.count = 0;

		int32_t hitCount = sensor->continuousHits.count;
		if (hitCount > 0)
		{
			if (sensor->currentVisitors.capacity < hitCount)
			{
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

void kvOverlapSensors(kvWorld* world)
{
	int32_t sensorCount = world->sensors.count;
	if (sensorCount == 0)
	{
		return;
	}

	for (int32_t w = 0; w < world->workerCount; ++w)
	{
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
			int32_t s = (int32_t)(64 * block + (uint32_t)__builtin_ctzll(word));
			word &= word - 1;
			const kvSensor* sensor = world->sensors.data + s;
			const kvShape* sensorShape = world->shapes.data + sensor->shapeId;
			kvShapeId sensorId = kvShapeId{ sensor->shapeId + 1, world->worldId, sensorShape->generation };
			const kvSensorVisitorArray* previous = &sensor->previousVisitors;
			const kvSensorVisitorArray* current = &sensor->currentVisitors;
			int32_t k = 0;
			int32_t l = 0;
			while (k < previous->count || l < current->count)
			{
				const kvSensorVisitor* p = k < previous->count ? previous->data + k : nullptr;
				const kvSensorVisitor* c = l < current->count ? current->data + l : nullptr;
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
