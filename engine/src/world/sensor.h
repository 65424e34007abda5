// Sensor records: which shapes overlap a sensor shape, as of the last sensor pass.
#pragma once

#include "core/array.h"

#include "kelvo/math_functions.h"

#include <stddef.h>

typedef struct kvWorld kvWorld;
typedef struct kvShape kvShape;

// One visitor: the shape index and the generation it had when found.
typedef struct kvSensorVisitor
{
	int32_t shapeId;
	uint16_t generation;
} kvSensorVisitor;

static_assert(sizeof(kvSensorVisitor) == 8 && offsetof(kvSensorVisitor, generation) == 4,
			  "visitor layout is stored raw");

KV_DECLARE_ARRAY(kvSensorVisitor);

typedef struct kvSensor
{
	kvSensorVisitorArray continuousHits;
	kvSensorVisitorArray previousVisitors;
	kvSensorVisitorArray currentVisitors;
	int32_t shapeId;
} kvSensor;

KV_DECLARE_ARRAY(kvSensor);

// Appends the sensor of a shape and returns its index.
int32_t kvCreateSensor(kvWorld* world, int32_t shapeId);
// End events for every current visitor, then removal; the caller resets the shape's sensorIndex.
void kvDestroySensor(kvWorld* world, kvShape* sensorShape);
void kvDestroySensorArrays(kvSensor* sensor);

// The sensor pass of a step: finds every sensor's visitors and writes begin and end events.
void kvOverlapSensors(kvWorld* world);
// Visitors by shape index, then generation.
int kvCompareVisitors(const void* a, const void* b);
bool kvOverlapSensor(const kvShape* sensorShape, const kvShape* visitorShape, kvTransform sensorTransform,
					 kvTransform visitorTransform);
