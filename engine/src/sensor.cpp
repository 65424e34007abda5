// Sensor records: creation with a sensor shape and removal with its end events.
#include "sensor.h"

#include "physics_world.h"

// The count before the append is the new record's index. kvDestroySensor finds the record through
// the shape's sensorIndex, which is not written here.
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

	// The end events are built from currentVisitors, so this loop must run before
	// kvDestroySensorArrays frees that array.
	kvSensorEndTouchEventArray* endEvents = world->sensorEndEvents + world->endEventArrayIndex;
	for (int32_t i = 0; i < sensor->currentVisitors.count; ++i)
	{
		const kvSensorVisitor* visitor = sensor->currentVisitors.data + i;
		kvShapeId visitorId = kvShapeId{ visitor->shapeId + 1, world->worldId, visitor->generation };
		kvArrayPush(endEvents, kvSensorEndTouchEvent{ sensorId, visitorId }, KV_EVENT_CAPACITY);
	}

	kvDestroySensorArrays(sensor);
	// The last record fills the hole, so its shape must learn the new index. Removing sensor 1 of
	// 4 moves record 3 to slot 1 and sets that shape's sensorIndex to 1; -1 means nothing moved.
	if (kvArrayRemoveSwap(&world->sensors, sensorIndex) != -1)
	{
		kvSensor* movedSensor = world->sensors.data + sensorIndex;
		world->shapes.data[movedSensor->shapeId].sensorIndex = sensorIndex;
	}
}
