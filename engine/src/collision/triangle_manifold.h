// Per-triangle manifolds of convex shapes against the triangles of meshes and height fields. All
// in the convex shape's frame; normals point from the triangle towards the convex shape.
#pragma once

#include "collision/convex_manifold.h"

// Triangle feature codes.
#define KV_TRIANGLE_NO_FEATURE 0
#define KV_TRIANGLE_FACE 1
#define KV_TRIANGLE_HULL_FACE 2
#define KV_TRIANGLE_EDGE0 3
#define KV_TRIANGLE_CORNER0 6

typedef struct kvTriangleManifold
{
	// Unit, from the triangle towards the convex shape, in the convex shape's frame.
	kvVec3 normal;
	// Front normal of the triangle; zero for a degenerate one. Written by the mesh contact.
	kvVec3 triangleNormal;
	// The caller's point buffer for this triangle.
	kvLocalManifoldPoint* points;
	int32_t pointCount;
	int32_t triangleIndex;
	int32_t vertexIndices[3];
	// Sphere routine only: squared distance from the centre to the triangle.
	float distanceSquared;
	int32_t feature;
	uint32_t edgeFlags;
} kvTriangleManifold;

static_assert(sizeof(kvTriangleManifold) == 64);
static_assert(offsetof(kvTriangleManifold, triangleNormal) == 12);
static_assert(offsetof(kvTriangleManifold, points) == 24);
static_assert(offsetof(kvTriangleManifold, pointCount) == 32);
static_assert(offsetof(kvTriangleManifold, triangleIndex) == 36);
static_assert(offsetof(kvTriangleManifold, vertexIndices) == 40);
static_assert(offsetof(kvTriangleManifold, distanceSquared) == 52);
static_assert(offsetof(kvTriangleManifold, feature) == 56);
static_assert(offsetof(kvTriangleManifold, edgeFlags) == 60);

// The triangle as the routines see it, built once per call.
typedef struct kvTriangleFrame
{
	kvVec3 corners[3];
	// edges[k] runs from corner k to corner (k + 1) % 3.
	kvVec3 edges[3];
	// Unit front normal, zero for a degenerate triangle.
	kvVec3 normal;
	float offset;
} kvTriangleFrame;

kvTriangleFrame kvMakeTriangleFrame(kvVec3 c0, kvVec3 c1, kvVec3 c2);

// Feature code of the triangle part held by a GJK simplex whose proxy A was the triangle.
int32_t kvGetSimplexTriangleFeature(const kvSimplexCache* cache);

// Spheres and capsules

void kvCollideTriangleAndSphere(kvTriangleManifold* m, int32_t capacity, const kvVec3 triangle[3],
								const kvSphere* sphere);
void kvCollideTriangleAndCapsule(kvTriangleManifold* m, int32_t capacity, const kvVec3 triangle[3],
								 const kvCapsule* capsule, kvSimplexCache* cache);
bool kvClipSegmentToTriangleFace(kvClipVertex segment[2], const kvVec3 triangle[3], kvVec3 n);
// The capsule's two-point face contact from its clipped segment; the deep form also needs one end
// within the radius and the speculative distance of the plane.
bool kvBuildTriangleAndCapsuleFaceContact(kvTriangleManifold* m, const kvTriangleFrame* f, kvVec3 c1, kvVec3 c2,
										  float r, bool deep);
// The capsule's one-point contact on triangle edge k along axis; false when the capsule runs along
// the edge or the closest points fall outside either segment.
bool kvBuildTriangleAndCapsuleEdgeContact(kvTriangleManifold* m, const kvTriangleFrame* f, int32_t k, kvVec3 axis,
										  kvVec3 c1, kvVec3 c2, float r);

// Hulls; cache is the first 8 bytes of the triangle's cache entry.

void kvCollideTriangleAndHull(kvTriangleManifold* m, int32_t capacity, const kvHull* hull, kvSATCache* cache,
							  bool speculative, kvVec3 c0, kvVec3 c1, kvVec3 c2);

kvSATQuery kvQueryHullFace(const kvTriangleFrame* frame, const kvHull* hull);
kvSATQuery kvQueryTriangleAndHullEdges(const kvTriangleFrame* frame, const kvHull* hull);
float kvCollideTriangleFace(kvTriangleManifold* m, int32_t capacity, const kvTriangleFrame* frame, const kvHull* hull,
							uint8_t indexA, int32_t supportVertex, kvSATCache* out, bool speculative);
float kvCollideHullFace(kvTriangleManifold* m, int32_t capacity, const kvTriangleFrame* frame, const kvHull* hull,
						int32_t corner, int32_t face, float faceSeparation, kvSATCache* out, bool speculative);
void kvCollideTriangleAndHullEdges(kvTriangleManifold* m, int32_t capacity, const kvHull* hull, kvSATCache* out,
								   kvVec3 corner, kvVec3 edge, kvSATQuery query);
