// Convex geometry queries: the records every geometry's queries share, GJK distance, shape cast,
// time of impact, and the sphere and capsule geometries.
#pragma once

#include "base.h"
#include "math_functions.h"

#include <stddef.h>
#include <stdint.h>

typedef struct kvHull kvHull;

// Proxies never hold more points than this; simplex-cache indices are one byte wide.
#define KV_MAX_PROXY_POINTS 128

// Query records. Field order and widths are fixed: the world casts and the recorder read them
// field by field.

// Convex hull of the points, inflated by radius. The points are borrowed.
typedef struct kvShapeProxy
{
	const kvVec3* points;
	int32_t count;
	float radius;
} kvShapeProxy;

static_assert(sizeof(kvShapeProxy) == 16);
static_assert(offsetof(kvShapeProxy, count) == 8);
static_assert(offsetof(kvShapeProxy, radius) == 12);

// A proxy swept through a geometry, given in the geometry's frame at t = 0.
typedef struct kvShapeCastInput
{
	kvShapeProxy proxy;
	kvVec3 translation;
	float maxFraction;
	// Lets a proxy that starts within the contact margin move closer.
	bool canEncroach;
} kvShapeCastInput;

static_assert(sizeof(kvShapeCastInput) == 40);
static_assert(offsetof(kvShapeCastInput, translation) == 16);
static_assert(offsetof(kvShapeCastInput, maxFraction) == 28);
static_assert(offsetof(kvShapeCastInput, canEncroach) == 32);

// Stationary proxy A in frame A, moving proxy B in frame B placed by transform at t = 0.
typedef struct kvShapeCastPairInput
{
	kvShapeProxy proxyA;
	kvShapeProxy proxyB;
	kvTransform transform;
	// Displacement of B for t = 1, in frame A.
	kvVec3 translationB;
	float maxFraction;
	bool canEncroach;
} kvShapeCastPairInput;

static_assert(sizeof(kvShapeCastPairInput) == 80);
static_assert(offsetof(kvShapeCastPairInput, proxyB) == 16);
static_assert(offsetof(kvShapeCastPairInput, transform) == 32);
static_assert(offsetof(kvShapeCastPairInput, translationB) == 60);
static_assert(offsetof(kvShapeCastPairInput, maxFraction) == 72);
static_assert(offsetof(kvShapeCastPairInput, canEncroach) == 76);

// Result of every ray cast and shape cast.
typedef struct kvCastOutput
{
	// Points out of the hit geometry; zero when the query started inside or overlapping.
	kvVec3 normal;
	kvVec3 point;
	float fraction;
	int32_t iterations;
	// -1 from kvShapeCast; meshes and height fields write the triangle hit.
	int32_t triangleIndex;
	int32_t childIndex;
	int32_t materialIndex;
	bool hit;
} kvCastOutput;

static_assert(sizeof(kvCastOutput) == 48);
static_assert(offsetof(kvCastOutput, point) == 12);
static_assert(offsetof(kvCastOutput, fraction) == 24);
static_assert(offsetof(kvCastOutput, iterations) == 28);
static_assert(offsetof(kvCastOutput, triangleIndex) == 32);
static_assert(offsetof(kvCastOutput, childIndex) == 36);
static_assert(offsetof(kvCastOutput, materialIndex) == 40);
static_assert(offsetof(kvCastOutput, hit) == 44);

// One collision plane of the character mover: the normal points from the geometry towards the
// mover, the offset is how far the mover must move along it to stop penetrating.
typedef struct kvPlaneResult
{
	kvPlane plane;
	// Reference point on the geometry's core.
	kvVec3 point;
} kvPlaneResult;

static_assert(sizeof(kvPlaneResult) == 28);
static_assert(offsetof(kvPlaneResult, point) == 16);

typedef struct kvMassData
{
	float mass;
	kvVec3 center;
	// About center.
	kvMatrix3 rotationalInertia;
} kvMassData;

static_assert(sizeof(kvMassData) == 52);
static_assert(offsetof(kvMassData, center) == 4);
static_assert(offsetof(kvMassData, rotationalInertia) == 16);

typedef struct kvShapeExtent
{
	// Smallest distance from the centre of mass to the surface.
	float minExtent;
	// Per axis, the largest distance of the geometry from a given centre.
	kvVec3 maxExtent;
} kvShapeExtent;

static_assert(sizeof(kvShapeExtent) == 16);
static_assert(offsetof(kvShapeExtent, maxExtent) == 4);

typedef struct kvDistanceInput
{
	kvShapeProxy proxyA;
	kvShapeProxy proxyB;
	// Pose of frame B in frame A.
	kvTransform transform;
	// False: distance between the point hulls; true: between the rounded shapes.
	bool useRadii;
} kvDistanceInput;

static_assert(sizeof(kvDistanceInput) == 64);
static_assert(offsetof(kvDistanceInput, proxyB) == 16);
static_assert(offsetof(kvDistanceInput, transform) == 32);
static_assert(offsetof(kvDistanceInput, useRadii) == 60);

// All in frame A.
typedef struct kvDistanceOutput
{
	kvVec3 pointA;
	kvVec3 pointB;
	// Unit vector from A towards B; zero when the shapes overlap or touch.
	kvVec3 normal;
	float distance;
	int32_t iterations;
	int32_t simplexCount;
} kvDistanceOutput;

static_assert(sizeof(kvDistanceOutput) == 48);
static_assert(offsetof(kvDistanceOutput, pointB) == 12);
static_assert(offsetof(kvDistanceOutput, normal) == 24);
static_assert(offsetof(kvDistanceOutput, distance) == 36);
static_assert(offsetof(kvDistanceOutput, iterations) == 40);
static_assert(offsetof(kvDistanceOutput, simplexCount) == 44);

// Warm start of kvShapeDistance, kept by the caller between calls on the same pair.
// A zero-filled cache is a cold cache. Contacts keep it raw in 16 bytes.
typedef struct kvSimplexCache
{
	float metric;
	uint16_t count;
	uint8_t indexA[4];
	uint8_t indexB[4];
} kvSimplexCache;

static_assert(sizeof(kvSimplexCache) == 16);
static_assert(offsetof(kvSimplexCache, count) == 4);
static_assert(offsetof(kvSimplexCache, indexA) == 6);
static_assert(offsetof(kvSimplexCache, indexB) == 10);

typedef struct kvSimplexVertex
{
	// Support point of A.
	kvVec3 wA;
	// Support point of B, in frame A.
	kvVec3 wB;
	// wB - wA
	kvVec3 w;
	// Barycentric weight.
	float a;
	int32_t indexA;
	int32_t indexB;
} kvSimplexVertex;

static_assert(sizeof(kvSimplexVertex) == 48);
static_assert(offsetof(kvSimplexVertex, wB) == 12);
static_assert(offsetof(kvSimplexVertex, w) == 24);
static_assert(offsetof(kvSimplexVertex, a) == 36);
static_assert(offsetof(kvSimplexVertex, indexA) == 40);
static_assert(offsetof(kvSimplexVertex, indexB) == 44);

typedef struct kvSimplex
{
	kvSimplexVertex vertices[4];
	int32_t count;
} kvSimplex;

static_assert(sizeof(kvSimplex) == 196);
static_assert(offsetof(kvSimplex, count) == 192);

// The motion of a body over one step.
typedef struct kvSweep
{
	// Centre of mass in body coordinates.
	kvVec3 localCenter;
	// World centre of mass at t = 0 and t = 1.
	kvVec3 c1, c2;
	// Rotation at t = 0 and t = 1.
	kvQuat q1, q2;
} kvSweep;

static_assert(sizeof(kvSweep) == 68);
static_assert(offsetof(kvSweep, c1) == 12);
static_assert(offsetof(kvSweep, c2) == 24);
static_assert(offsetof(kvSweep, q1) == 36);
static_assert(offsetof(kvSweep, q2) == 52);

typedef struct kvTOIInput
{
	// Each in its body's frame.
	kvShapeProxy proxyA;
	kvShapeProxy proxyB;
	kvSweep sweepA;
	kvSweep sweepB;
	float maxFraction;
} kvTOIInput;

static_assert(sizeof(kvTOIInput) == 176);
static_assert(offsetof(kvTOIInput, proxyB) == 16);
static_assert(offsetof(kvTOIInput, sweepA) == 32);
static_assert(offsetof(kvTOIInput, sweepB) == 100);
static_assert(offsetof(kvTOIInput, maxFraction) == 168);

typedef enum kvTOIState
{
	kv_toiStateUnknown = 0,
	kv_toiStateFailed = 1,
	kv_toiStateOverlapped = 2,
	kv_toiStateHit = 3,
	kv_toiStateSeparated = 4,
} kvTOIState;

typedef struct kvTOIOutput
{
	// kvTOIState
	int32_t state;
	// World contact point and world unit normal from A towards B; zero when overlapped.
	kvVec3 point;
	kvVec3 normal;
	float fraction;
	// Point-hull distance of the last distance call.
	float distance;
	int32_t distanceIterations;
	int32_t pushBackIterations;
	int32_t rootIterations;
	// Always false from kvTimeOfImpact; callers copy it through unchanged.
	bool flag;
} kvTOIOutput;

static_assert(sizeof(kvTOIOutput) == 52);
static_assert(offsetof(kvTOIOutput, point) == 4);
static_assert(offsetof(kvTOIOutput, normal) == 16);
static_assert(offsetof(kvTOIOutput, fraction) == 28);
static_assert(offsetof(kvTOIOutput, distance) == 32);
static_assert(offsetof(kvTOIOutput, distanceIterations) == 36);
static_assert(offsetof(kvTOIOutput, pushBackIterations) == 40);
static_assert(offsetof(kvTOIOutput, rootIterations) == 44);
static_assert(offsetof(kvTOIOutput, flag) == 48);

typedef struct kvSphere
{
	kvVec3 center;
	float radius;
} kvSphere;

static_assert(sizeof(kvSphere) == 16);
static_assert(offsetof(kvSphere, radius) == 12);

// The two centres are adjacent so that they form a two-point proxy in place.
typedef struct kvCapsule
{
	kvVec3 center1;
	kvVec3 center2;
	float radius;
} kvCapsule;

static_assert(sizeof(kvCapsule) == 28);
static_assert(offsetof(kvCapsule, center2) == 12);
static_assert(offsetof(kvCapsule, radius) == 24);

// A solid cylinder: the disc of radius about the axis from center1 to center2, swept from one
// centre to the other. The two centres are adjacent, as a capsule's are.
typedef struct kvCylinder
{
	kvVec3 center1;
	kvVec3 center2;
	float radius;
} kvCylinder;

static_assert(sizeof(kvCylinder) == 28);
static_assert(offsetof(kvCylinder, center2) == 12);
static_assert(offsetof(kvCylinder, radius) == 24);

// One triangle taken out of a mesh or height field, scale applied, in the geometry's frame.
// Edge k joins corner k to corner (k + 1) % 3. Bit k marks edge k concave or flat, bit 4 + k
// convex or flat; boundary edges carry neither.
typedef struct kvMeshTriangle
{
	kvVec3 vertices[3];
	int32_t indices[3];
	uint32_t flags;
} kvMeshTriangle;

static_assert(sizeof(kvMeshTriangle) == 52);
static_assert(offsetof(kvMeshTriangle, indices) == 36);
static_assert(offsetof(kvMeshTriangle, flags) == 48);

// Distance

// Index of the point that maximises dot(point, direction); the first maximum wins.
KV_API int32_t kvGetProxySupport(const kvShapeProxy* proxy, kvVec3 direction);
KV_API int32_t kvGetPointSupport(const kvVec3* points, int32_t count, kvVec3 direction);

// Closest points of two convex proxies. The cache is required (zero-filled for a cold start);
// simplexes may be null.
KV_API kvDistanceOutput kvShapeDistance(const kvDistanceInput* input, kvSimplexCache* cache, kvSimplex* simplexes,
										int32_t simplexCapacity);

// Shape cast

// First time at which proxy B, translated, comes within contact distance of proxy A.
KV_API kvCastOutput kvShapeCast(const kvShapeCastPairInput* input);

// Sweep and time of impact

KV_API kvTransform kvGetSweepTransform(const kvSweep* sweep, float time);
KV_API kvTOIOutput kvTimeOfImpact(const kvTOIInput* input);

// Sphere

KV_API kvMassData kvComputeSphereMass(const kvSphere* shape, float density);
KV_API kvAABB kvComputeSphereAABB(const kvSphere* shape, kvTransform transform);
KV_API kvAABB kvComputeSweptSphereAABB(const kvSphere* shape, kvTransform xf1, kvTransform xf2);
KV_API bool kvOverlapSphere(const kvSphere* shape, kvTransform shapeTransform, const kvShapeProxy* proxy);
KV_API kvCastOutput kvRayCastSphere(const kvSphere* shape, const kvRayCastInput* input);
// The sphere as a thin shell; fractions are distances along the unit ray direction.
KV_API kvCastOutput kvRayCastHollowSphere(const kvSphere* shape, const kvRayCastInput* input);
KV_API kvCastOutput kvShapeCastSphere(const kvSphere* shape, const kvShapeCastInput* input);
KV_API bool kvCollideMoverAndSphere(kvPlaneResult* result, const kvSphere* shape, const kvCapsule* mover);

// Capsule

KV_API kvMassData kvComputeCapsuleMass(const kvCapsule* shape, float density);
KV_API kvAABB kvComputeCapsuleAABB(const kvCapsule* shape, kvTransform transform);
KV_API kvAABB kvComputeSweptCapsuleAABB(const kvCapsule* shape, kvTransform xf1, kvTransform xf2);
KV_API bool kvOverlapCapsule(const kvCapsule* shape, kvTransform shapeTransform, const kvShapeProxy* proxy);
KV_API kvCastOutput kvRayCastCapsule(const kvCapsule* shape, const kvRayCastInput* input);
KV_API kvCastOutput kvShapeCastCapsule(const kvCapsule* shape, const kvShapeCastInput* input);
KV_API bool kvCollideMoverAndCapsule(kvPlaneResult* result, const kvCapsule* shape, const kvCapsule* mover);

// Cylinder

KV_API kvMassData kvComputeCylinderMass(const kvCylinder* shape, float density);
KV_API kvAABB kvComputeCylinderAABB(const kvCylinder* shape, kvTransform transform);
KV_API kvAABB kvComputeSweptCylinderAABB(const kvCylinder* shape, kvTransform xf1, kvTransform xf2);
KV_API bool kvOverlapCylinder(const kvCylinder* shape, kvTransform shapeTransform, const kvShapeProxy* proxy);
KV_API kvCastOutput kvRayCastCylinder(const kvCylinder* shape, const kvRayCastInput* input);
KV_API kvCastOutput kvShapeCastCylinder(const kvCylinder* shape, const kvShapeCastInput* input);
// At most one plane; none when the mover's segment reaches into the cylinder.
KV_API bool kvCollideMoverAndCylinder(kvPlaneResult* result, const kvCylinder* shape, const kvCapsule* mover);

// Plane: the solid half-space below it, dot(normal, x) <= offset, with a unit normal. Its bounds
// are finite: a square 2e9 length units wide in the plane, as deep below it.

KV_API kvAABB kvComputePlaneAABB(const kvPlane* shape, kvTransform transform);
KV_API bool kvOverlapPlane(const kvPlane* shape, kvTransform shapeTransform, const kvShapeProxy* proxy);
KV_API kvCastOutput kvRayCastPlane(const kvPlane* shape, const kvRayCastInput* input);
KV_API kvCastOutput kvShapeCastPlane(const kvPlane* shape, const kvShapeCastInput* input);
// One plane whenever the mover comes within its radius, however deep it reaches.
KV_API bool kvCollideMoverAndPlane(kvPlaneResult* result, const kvPlane* shape, const kvCapsule* mover);
