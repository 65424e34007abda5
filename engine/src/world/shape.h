// Internal interface of the shape component.
#pragma once

#include "kelvo/collision.h"

#include "geometry/support.h"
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
		kvCylinder cylinder;
		// In the body's frame; static bodies only.
		kvPlane plane;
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
static_assert(offsetof(kvShape, cylinder) == 200 && offsetof(kvShape, plane) == 200, "shape layout");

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
// The point cloud of a sphere, capsule or hull; none (count 0) for every other kind, a cylinder
// included: no point cloud is a cylinder, and every query of one takes kvMakeShapeSupport.
kvShapeProxy kvMakeShapeProxy(const kvShape* shape);
kvSupportShape kvMakeShapeSupport(const kvShape* shape);
kvMassData kvComputeShapeMass(const kvShape* shape);
kvShapeExtent kvComputeShapeExtent(const kvShape* shape, kvVec3 center);
// Surface area; 0 for meshes, height fields and compounds.
float kvGetShapeArea(const kvShape* shape);
// Area of the shadow along a unit direction; 0 for meshes, height fields and compounds.
float kvGetShapeProjectedArea(const kvShape* shape, kvVec3 direction);
// The user material id of the material a child and triangle select; indices outside the
// geometry select the first material.
uint64_t kvGetShapeUserMaterialId(const kvShape* shape, int32_t childIndex, int32_t triangleIndex);

// Earliest fraction of the step, below maxFraction, at which the moving convex shape B touches
// target A, each following its body's sweep. Meshes and height fields are tried triangle by
// triangle and compounds child by child; a target missed before maxFraction gives the separated
// state with fraction maxFraction whatever its kind, and fraction 0 is an overlap at the start.
kvTOIOutput kvShapeTimeOfImpact(const kvShape* shapeA, const kvShape* shapeB, const kvSweep* sweepA,
								const kvSweep* sweepB, float maxFraction);

kvShapeId kvMakeShapeId(kvWorld* world, const kvShape* shape);
// The shape behind a handle that names a live shape of a live world, else null.
kvShape* kvGetLiveShape(kvWorld** worldOut, kvShapeId shapeId);

// Per-shape queries: the query and the shape's body transform in the caller's frame (world
// coordinates, or shifted by a query origin); answers come back in that frame.
kvCastOutput kvRayCastShape(const kvShape* shape, const kvRayCastInput* input, kvTransform transform);
// Proxies of more than 128 points are cast with their first 128.
kvCastOutput kvShapeCastShape(const kvShape* shape, const kvShapeCastInput* input, kvTransform transform);
bool kvOverlapShape(const kvShape* shape, const kvShapeProxy* proxy, kvTransform transform);
// Whether a cylinder shape touches a shape of any kind, each placed by its transform.
bool kvOverlapShapeAndCylinder(const kvShape* shape, kvTransform transform, const kvShape* cylinder,
							   kvTransform cylinderTransform);
// Writes at most capacity planes; the plane offsets are separations and need no moving.
int32_t kvCollideMover(kvPlaneResult* planes, int32_t capacity, const kvShape* shape, const kvCapsule* mover,
					   kvTransform transform);
// Distance from the target to the shape's surface (radii included) and the closest surface
// point, both in the caller's frame; the distance is 0 inside a convex shape or child. Geometry
// without triangles gives the largest float and the transform's position.
float kvShapeClosestPoint(const kvShape* shape, kvTransform transform, kvVec3 target, kvVec3* closestPoint);
// The user material id of a cast hit on the shape.
uint64_t kvGetShapeHitMaterialId(const kvShape* shape, int32_t materialIndex);
// Query input: the proxy as queried (its first 128 points; at least one, all finite) and a
// finite mover; each refusal logs one line naming the query.
bool kvMakeQueryProxy(kvShapeProxy* out, const kvShapeProxy* proxy, const char* name);
bool kvIsValidQueryMover(const kvCapsule* mover, const char* name);
// Both ways: the shape's category meets the filter's mask and the shape's mask the filter's category.
static inline bool kvShouldQueryShape(const kvShape* shape, kvQueryFilter filter)
{
	return (shape->filter.categoryBits & filter.maskBits) != 0 && (shape->filter.maskBits & filter.categoryBits) != 0;
}
