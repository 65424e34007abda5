// Convex hulls: the relocatable hull block, its builder, queries and makers.
#pragma once

#include "base.h"
#include "collision.h"
#include "math_functions.h"

#include <stddef.h>
#include <stdint.h>

#define KV_HULL_KIND_TAG 0xda5150191b994c01ull
#define KV_HULL_MAX_VERTICES 128
#define KV_HULL_MAX_FACES 128
#define KV_HULL_MAX_EDGES 256
#define KV_BOX_HULL_BYTE_COUNT 648

// The destination of a half edge is the origin of its twin and of its next half edge.
typedef struct kvHullHalfEdge
{
	uint8_t next;
	uint8_t twin;
	uint8_t origin;
	uint8_t face;
} kvHullHalfEdge;

static_assert(sizeof(kvHullHalfEdge) == 4);

// One self-contained block: this header, then the arrays it locates by byte offsets from the
// block start (0 means absent). The block holds no pointers, so it is copied, compared, hashed
// and stored as raw bytes; the layout is a storage format.
typedef struct kvHull
{
	uint64_t kindTag;
	int32_t byteCount;
	// Content hash of the whole block with this field read as zero; never 0.
	uint32_t hash;
	kvAABB aabb;
	float surfaceArea;
	float volume;
	// Least distance from the centroid to any face plane.
	float innerRadius;
	kvVec3 centroid;
	// About the centroid, for density 1.
	kvMatrix3 centralInertia;
	int32_t vertexCount;
	// u8 per vertex: a half edge leaving it.
	int32_t vertexEdgeOffset;
	// kvVec3 per vertex.
	int32_t pointOffset;
	// Half edges, even; the twin of e is e ^ 1 in builder hulls.
	int32_t edgeCount;
	int32_t edgeOffset;
	int32_t faceCount;
	// kvPlane per face: outward unit normal and offset.
	int32_t planeOffset;
	// u8 per face: the first half edge of its loop.
	int32_t faceEdgeOffset;
	// x[P], y[P], z[P] with P the vertex count rounded up to 4; filler slots repeat vertex 0.
	int32_t soaPointOffset;
	// x[Q], y[Q], z[Q] with Q the face count rounded up to 4; filler slots are 0.
	int32_t soaNormalOffset;
	int32_t reserved;
} kvHull;

static_assert(sizeof(kvHull) == 144);
static_assert(offsetof(kvHull, byteCount) == 8);
static_assert(offsetof(kvHull, hash) == 12);
static_assert(offsetof(kvHull, aabb) == 16);
static_assert(offsetof(kvHull, surfaceArea) == 40);
static_assert(offsetof(kvHull, volume) == 44);
static_assert(offsetof(kvHull, innerRadius) == 48);
static_assert(offsetof(kvHull, centroid) == 52);
static_assert(offsetof(kvHull, centralInertia) == 64);
static_assert(offsetof(kvHull, vertexCount) == 100);
static_assert(offsetof(kvHull, vertexEdgeOffset) == 104);
static_assert(offsetof(kvHull, pointOffset) == 108);
static_assert(offsetof(kvHull, edgeCount) == 112);
static_assert(offsetof(kvHull, edgeOffset) == 116);
static_assert(offsetof(kvHull, faceCount) == 120);
static_assert(offsetof(kvHull, planeOffset) == 124);
static_assert(offsetof(kvHull, faceEdgeOffset) == 128);
static_assert(offsetof(kvHull, soaPointOffset) == 132);
static_assert(offsetof(kvHull, soaNormalOffset) == 136);
static_assert(offsetof(kvHull, reserved) == 140);

// The fixed-topology box block written by the box makers into caller storage. Its face-edge
// area is 16 bytes, so it does not follow the builder's placement rule; readers always go
// through the header's offsets.
typedef struct kvBoxHull
{
	kvHull base;
	uint8_t vertexEdges[8];
	kvVec3 points[8];
	kvHullHalfEdge edges[24];
	kvPlane planes[6];
	uint8_t faceEdges[16];
	float soaPoints[24];
	float soaNormals[24];
} kvBoxHull;

static_assert(sizeof(kvBoxHull) == KV_BOX_HULL_BYTE_COUNT);
static_assert(offsetof(kvBoxHull, vertexEdges) == 144);
static_assert(offsetof(kvBoxHull, points) == 152);
static_assert(offsetof(kvBoxHull, edges) == 248);
static_assert(offsetof(kvBoxHull, planes) == 344);
static_assert(offsetof(kvBoxHull, faceEdges) == 440);
static_assert(offsetof(kvBoxHull, soaPoints) == 456);
static_assert(offsetof(kvBoxHull, soaNormals) == 552);

// Array access through the header's offsets; null for an absent array.

static inline const uint8_t* kvGetHullVertexEdges(const kvHull* hull)
{
	return hull->vertexEdgeOffset != 0 ? (const uint8_t*)hull + hull->vertexEdgeOffset : nullptr;
}

static inline const kvVec3* kvGetHullPoints(const kvHull* hull)
{
	return hull->pointOffset != 0 ? (const kvVec3*)((const uint8_t*)hull + hull->pointOffset) : nullptr;
}

static inline const kvHullHalfEdge* kvGetHullEdges(const kvHull* hull)
{
	return hull->edgeOffset != 0 ? (const kvHullHalfEdge*)((const uint8_t*)hull + hull->edgeOffset) : nullptr;
}

static inline const kvPlane* kvGetHullPlanes(const kvHull* hull)
{
	return hull->planeOffset != 0 ? (const kvPlane*)((const uint8_t*)hull + hull->planeOffset) : nullptr;
}

static inline const uint8_t* kvGetHullFaceEdges(const kvHull* hull)
{
	return hull->faceEdgeOffset != 0 ? (const uint8_t*)hull + hull->faceEdgeOffset : nullptr;
}

// Three arrays of vertexCount rounded up to 4 floats: x, then y, then z. Only 8-byte aligned.
static inline const float* kvGetHullSoaPoints(const kvHull* hull)
{
	return hull->soaPointOffset != 0 ? (const float*)((const uint8_t*)hull + hull->soaPointOffset) : nullptr;
}

// Three arrays of faceCount rounded up to 4 floats: x, then y, then z. Only 8-byte aligned.
static inline const float* kvGetHullSoaNormals(const kvHull* hull)
{
	return hull->soaNormalOffset != 0 ? (const float*)((const uint8_t*)hull + hull->soaNormalOffset) : nullptr;
}

// Block

KV_API kvHull* kvCloneHull(const kvHull* hull);
KV_API void kvDestroyHull(kvHull* hull);
// A block every hull query can read: the hull tag, arrays inside the stored size, closed
// topology and finite numbers. The block must hold its stored byte count of readable bytes.
KV_API bool kvIsValidHull(const kvHull* hull);
// Hull-map hash: the content hash spread over 64 bits.
KV_API uint64_t kvHashHullData(const kvHull* hull);
// Same pointer, or the same byte count and bytes.
KV_API bool kvCompareHullData(const kvHull* a, const kvHull* b);

// Builder

typedef struct kvHullDef
{
	const kvVec3* points;
	int32_t count;
	// Clamped to 4..128.
	int32_t maxVertexCount;
	// A cloud whose whole hull has more vertices than maxVertexCount or breaks the block limits
	// is reduced to a hull within them whose surface stays close to the whole hull's: about it
	// rather than inside it, so vertices may stand a little off the cloud. A cloud with mirror
	// symmetry in the axis planes through its box centre keeps it. Clouds whose whole hull fits
	// are built exactly as without reduction.
	bool reduce;
	// No log line for a hull refused for the block limits. Null or non-finite points are still
	// reported.
	bool quiet;
} kvHullDef;

// No reduction, not quiet, at most 128 vertices.
KV_API kvHullDef kvDefaultHullDef(void);
// Null for fewer than 4 points, flat or degenerate clouds, clouds too large for float sums (some
// 10^8 across) and, without reduction, hulls over the block limits; null with a log line for a
// null def, null points or a point that is not finite.
KV_API kvHull* kvCreateHullFromDef(const kvHullDef* def);
// Quickhull of a point cloud, keeping at most maxVertexCount (clamped to 4..128) vertices,
// farthest first: the default def with these points.
KV_API kvHull* kvCreateHull(const kvVec3* points, int32_t count, int32_t maxVertexCount);
// Recomputes area, volume, inner radius, centroid and central inertia from the topology; false
// unless all are finite and area, volume and inner radius positive.
KV_API bool kvUpdateHullBulkProperties(kvHull* hull);

// Makers and transforms

KV_API kvHull* kvCreateCylinder(float height, float radius, float baseHeight, int32_t segmentCount);
KV_API kvHull* kvCreateCone(float height, float bottomRadius, float topRadius, int32_t segmentCount);
KV_API kvHull* kvCreateRock(float radius);
KV_API kvBoxHull kvMakeTransformedBoxHull(float hx, float hy, float hz, kvTransform transform);
KV_API kvBoxHull kvMakeBoxHull(float hx, float hy, float hz);
KV_API kvBoxHull kvMakeOffsetBoxHull(float hx, float hy, float hz, kvVec3 offset);
KV_API kvBoxHull kvMakeCubeHull(float halfExtent);
// Folds a scale (possibly mirroring) into a box's half extents and placement.
KV_API void kvScaleBox(kvVec3* halfExtents, kvTransform* transform, kvVec3 scale, float minHalfExtent);
KV_API kvBoxHull kvMakeScaledBoxHull(kvVec3 halfExtents, kvTransform transform, kvVec3 scale);
// A copy with the scale and then the transform baked in; mirroring scales keep the loops
// counter-clockwise.
KV_API kvHull* kvCloneAndTransformHull(const kvHull* hull, kvTransform transform, kvVec3 scale);

// Queries, in the hull's frame unless a transform is passed. The hull's proxy is its vertices
// with no radius.

KV_API kvMassData kvComputeHullMass(const kvHull* hull, float density);
// From the stored local box: may be larger than the tight box of the rotated vertices.
KV_API kvAABB kvComputeHullAABB(const kvHull* hull, kvTransform transform);
KV_API kvAABB kvComputeSweptHullAABB(const kvHull* hull, kvTransform xf1, kvTransform xf2);
KV_API kvShapeExtent kvComputeHullExtent(const kvHull* hull, kvVec3 center);
// Area of the hull's shadow on a plane perpendicular to a unit direction.
KV_API float kvComputeHullProjectedArea(const kvHull* hull, kvVec3 direction);
// First vertex (face) farthest along the direction; -1 for a NaN direction.
KV_API int32_t kvFindHullSupportVertex(const kvHull* hull, kvVec3 direction);
KV_API int32_t kvFindHullSupportFace(const kvHull* hull, kvVec3 direction);
// The proxy is given in the frame in which transform places the hull.
KV_API bool kvOverlapHull(const kvHull* hull, kvTransform transform, const kvShapeProxy* proxy);
KV_API kvCastOutput kvRayCastHull(const kvHull* hull, const kvRayCastInput* input);
KV_API kvCastOutput kvShapeCastHull(const kvHull* hull, const kvShapeCastInput* input);
// At most one plane; none when the mover's segment reaches into the hull.
KV_API bool kvCollideMoverAndHull(kvPlaneResult* result, const kvHull* hull, const kvCapsule* mover);
