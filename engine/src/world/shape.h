// Internal interface of the shape component.
#pragma once

#include "kelvo/collision.h"

#include "geometry/triangle.h"

// Shape records

#include "core/array.h"

#include "kelvo/hull.h"
#include "kelvo/mesh.h"
#include "kelvo/types.h"

#include <stddef.h>

typedef struct kvWorld kvWorld;
typedef struct kvBody kvBody;
typedef struct kvBroadPhase kvBroadPhase;
typedef struct kvHeightField kvHeightField;
typedef struct kvCompound kvCompound;

enum kvShapeFlags
{
	kvShapeFlag_enableSensorEvents = 0x01,
	kvShapeFlag_enableContactEvents = 0x02,
	kvShapeFlag_enableCustomFiltering = 0x04,
	kvShapeFlag_enableHitEvents = 0x08,
	kvShapeFlag_enablePreSolveEvents = 0x10,
	// Per step: the fat box grew and the proxy waits to be enlarged.
	kvShapeFlag_enlargedAABB = 0x20,
	kvShapeFlag_enableTriangleSpeculation = 0x40,
};

// Stored raw by world snapshots: the field order is part of that format.
typedef struct kvShape
{
	// Own index while in use; -1 while free.
	int32_t id;
	int32_t bodyId;
	int32_t prevShapeId;
	int32_t nextShapeId;
	// -1: not a sensor.
	int32_t sensorIndex;
	// -1: no proxy (the body is disabled).
	int32_t proxyKey;
	kvShapeType type;
	float density;
	float explosionScale;
	float margin;
	// Geometry box grown by the speculative distance.
	kvAABB aabb;
	// The proxy's box; contains aabb after every update.
	kvAABB fatAABB;
	// Body coordinates.
	kvVec3 localCentroid;
	int32_t materialCount;
	// Used when materials is null.
	kvSurfaceMaterial material;
	kvSurfaceMaterial* materials;
	kvFilter filter;
	void* userData;
	void* debugShape;
	uint32_t nameId;
	uint16_t generation;
	uint8_t flags;
	union
	{
		kvCapsule capsule;
		kvSphere sphere;
		const kvHull* hull;
		kvScaledMesh mesh;
		const kvHeightField* heightField;
		const kvCompound* compound;
	};
} kvShape;

static_assert(sizeof(kvShape) == 232, "shape layout is stored raw");
static_assert(offsetof(kvShape, bodyId) == 4, "shape layout");
static_assert(offsetof(kvShape, prevShapeId) == 8, "shape layout");
static_assert(offsetof(kvShape, nextShapeId) == 12, "shape layout");
static_assert(offsetof(kvShape, sensorIndex) == 16, "shape layout");
static_assert(offsetof(kvShape, proxyKey) == 20, "shape layout");
static_assert(offsetof(kvShape, type) == 24, "shape layout");
static_assert(offsetof(kvShape, density) == 28, "shape layout");
static_assert(offsetof(kvShape, explosionScale) == 32, "shape layout");
static_assert(offsetof(kvShape, margin) == 36, "shape layout");
static_assert(offsetof(kvShape, aabb) == 40, "shape layout");
static_assert(offsetof(kvShape, fatAABB) == 64, "shape layout");
static_assert(offsetof(kvShape, localCentroid) == 88, "shape layout");
static_assert(offsetof(kvShape, materialCount) == 100, "shape layout");
static_assert(offsetof(kvShape, material) == 104, "shape layout");
static_assert(offsetof(kvShape, materials) == 144, "shape layout");
static_assert(offsetof(kvShape, filter) == 152, "shape layout");
static_assert(offsetof(kvShape, userData) == 176, "shape layout");
static_assert(offsetof(kvShape, debugShape) == 184, "shape layout");
static_assert(offsetof(kvShape, nameId) == 192, "shape layout");
static_assert(offsetof(kvShape, generation) == 196, "shape layout");
static_assert(offsetof(kvShape, flags) == 198, "shape layout");
static_assert(offsetof(kvShape, capsule) == 200, "shape layout");
static_assert(offsetof(kvShape, mesh) == 200 && offsetof(kvShape, mesh.scale) == 208, "shape layout");

KV_DECLARE_ARRAY(kvShape);

// Shape indices must fit the 22 bits a pair key gives them.
#define KV_MAX_SHAPES 0x400000

kvShape* kvCreateShapeInternal(kvWorld* world, kvBody* body, const kvShapeDef* def, const void* geometry,
							   kvShapeType shapeType, bool transformHull, kvVec3 scale, kvTransform bodyTransform,
							   kvTransform hullTransform);
// Gives back what a shape owns outside its record: hull reference, debug shape, materials.
void kvDestroyShapeAllocations(kvWorld* world, kvShape* shape);

void kvCreateShapeProxy(kvShape* shape, kvBroadPhase* bp, kvBodyType proxyType, bool forcePairCreation,
						kvTransform transform);
void kvDestroyShapeProxy(kvShape* shape, kvBroadPhase* bp);
void kvResetProxy(kvWorld* world, kvShape* shape);
void kvUpdateShapeAABBs(kvShape* shape, kvBodyType proxyType, kvTransform transform);

kvAABB kvComputeShapeAABB(const kvShape* shape, kvTransform transform);
kvAABB kvComputeFatShapeAABB(const kvShape* shape, kvTransform transform, float margin);
// The union of the shape's boxes at the sweep's start and at the given time; other kinds than
// capsules, spheres and hulls give the point box at the start.
kvAABB kvComputeSweptShapeAABB(const kvShape* shape, const kvSweep* sweep, float time);
float kvComputeShapeMargin(const kvShape* shape);
kvVec3 kvGetShapeCentroid(const kvShape* shape);
kvShapeProxy kvMakeShapeProxy(const kvShape* shape);
kvMassData kvComputeShapeMass(const kvShape* shape);
kvShapeExtent kvComputeShapeExtent(const kvShape* shape, kvVec3 center);

// Earliest fraction of the step, below maxFraction, at which the moving convex shape B touches
// target A, each following its body's sweep. Meshes and height fields are tried triangle by
// triangle and compounds child by child; a target missed before maxFraction gives the separated
// state with fraction maxFraction whatever its kind, and fraction 0 is an overlap at the start.
kvTOIOutput kvShapeTimeOfImpact(const kvShape* shapeA, const kvShape* shapeB, const kvSweep* sweepA,
								const kvSweep* sweepB, float maxFraction);

kvShapeId kvMakeShapeId(kvWorld* world, const kvShape* shape);
// The shape behind a handle that names a live shape of a live world, else null.
kvShape* kvGetLiveShape(kvWorld** worldOut, kvShapeId shapeId);
