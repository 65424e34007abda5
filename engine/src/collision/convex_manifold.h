// Collision routines for pairs of convex shapes: spheres, capsules and hulls. Each fills a
// kvLocalManifold in shape A's frame from B's pose in A's frame, normals from A to B.
#pragma once

#include "collision/manifold.h"
#include "core/simd.h"

// One candidate axis of the hull-hull separating-axis test, in A's frame.
typedef struct kvSATQuery
{
	// From A towards B.
	kvVec3 normal;
	float separation;
	// As the kvSATCache indices of the same type; -1 when no candidate was found.
	int32_t indexA;
	int32_t indexB;
	// KV_SAT_FACE_A, KV_SAT_FACE_B or KV_SAT_EDGES.
	int32_t type;
} kvSATQuery;

typedef struct kvSATResult
{
	kvSATQuery faceA;
	kvSATQuery faceB;
	kvSATQuery edge;
	// 0 when the query ran to the end, else the type of the candidate that ended it early.
	int32_t separatedType;
} kvSATResult;

// Spheres and capsules

void kvCollideSpheres(kvLocalManifold* m, int32_t capacity, const kvSphere* a, const kvSphere* b, kvTransform xf);
void kvCollideCapsuleAndSphere(kvLocalManifold* m, int32_t capacity, const kvCapsule* a, const kvSphere* b,
							   kvTransform xf);
void kvCollideCapsules(kvLocalManifold* m, int32_t capacity, const kvCapsule* a, const kvCapsule* b, kvTransform xf);

// Hull against sphere and capsule; cache is the contact's distance warm start.

void kvCollideHullAndSphere(kvLocalManifold* m, int32_t capacity, const kvHull* hull, const kvSphere* sphere,
							kvSimplexCache* cache, kvTransform xf);
void kvCollideHullAndCapsule(kvLocalManifold* m, int32_t capacity, const kvHull* hull, const kvCapsule* capsule,
							 kvSimplexCache* cache, kvTransform xf);
// Deep capsule path: one point on hull edge (half edge edge and its twin) against the segment b1-b2
// when the closest points lie inside both; false leaves m as it was.
bool kvBuildHullAndCapsuleEdgeContact(kvLocalManifold* m, const kvHull* hull, int32_t edge, kvVec3 axis, kvVec3 b1,
									  kvVec3 b2, float r);

// Keeps at most four of the candidates within the speculative distance: a deep extreme point, the
// one farthest from it, the one spanning the largest triangle with them and the one farthest
// outside that triangle. The candidates are reordered.
int32_t kvReduceToFourPoints(kvLocalManifoldPoint* out, kvLocalManifoldPoint* candidates, int32_t count, kvVec3 n);

// Hull against hull with the separating-axis cache.

void kvCollideHulls(kvLocalManifold* m, int32_t capacity, const kvHull* hullA, const kvHull* hullB, kvSATCache* cache,
					kvTransform xf);
kvSATResult kvComputeSeparatingAxis(const kvHull* hullA, const kvHull* hullB, kvTransform xf, bool earlyOut);
bool kvBuildFaceAContact(kvLocalManifold* m, int32_t capacity, const kvHull* reference, const kvHull* incident,
						 int32_t referenceFace, int32_t incidentVertex, kvTransform xf, kvSATCache* cache);
bool kvBuildFaceBContact(kvLocalManifold* m, int32_t capacity, const kvHull* hullA, const kvHull* hullB,
						 int32_t vertexA, int32_t faceB, kvTransform xf, kvSATCache* cache);
bool kvBuildEdgeContact(kvVec3 normal, kvLocalManifold* m, const kvHull* hullA, const kvHull* hullB, int32_t edgeA,
						int32_t edgeB, kvSATCache* cache, kvTransform xf);

// Index of the vertex with the smallest dot(v, direction), over structure-of-arrays coordinates
// padded to a multiple of 4 with copies of vertex 0 (count is the padded count, at most 128).
// center and extent are the points' bounds. Each key is made non-negative by the bound, so its
// float bits order like the float; the low 7 bits carry the vertex index and one min-reduction
// finds both. Keys equal in their upper 25 bits go to the lower index. Both forms of the vector
// wrapper give the same index.
template <typename Tag>
static inline int32_t kvFindPackedSupport(Tag tag, const float* xs, const float* ys, const float* zs, int32_t count,
										  int32_t vertexCount, kvVec3 direction, kvVec3 center, kvVec3 extent)
{
	typedef typename Tag::type W;
	float bound = 1.0625f * (kvAbsFloat(direction.x) * extent.x + kvAbsFloat(direction.y) * extent.y +
							 kvAbsFloat(direction.z) * extent.z) -
				  kvDot(center, direction);
	W b = kvSplatW(tag, bound);
	W nx = kvSplatW(tag, direction.x);
	W ny = kvSplatW(tag, direction.y);
	W nz = kvSplatW(tag, direction.z);
	W zero = kvZeroW(tag);
	W keyMask = kvSplatBitsW(tag, ~0x7Fu);
	W lanes = kvMakeBitsW(tag, 0, 1, 2, 3);

	// The start value has its index bits clear, so if nothing beats it the answer is vertex 0.
	W best = kvSplatW(tag, kvBitsFloat(kvFloatBits(KV_HUGE) & ~0x7Fu));
	for (int32_t i = 0; i < count; i += 4)
	{
		W x = kvLoadW(tag, xs + i);
		W y = kvLoadW(tag, ys + i);
		W z = kvLoadW(tag, zs + i);
		W dot = kvAddW(kvAddW(kvMulW(x, nx), kvMulW(y, ny)), kvMulW(z, nz));
		// Rounding can leave a key a hair below zero when the bounds are flat; negative bits would
		// order backwards.
		W key = kvMaxW(kvAddW(b, dot), zero);
		W index = kvOrW(kvSplatBitsW(tag, (uint32_t)i), lanes);
		best = kvMinW(best, kvOrW(kvAndW(key, keyMask), index));
	}

	int32_t found = (int32_t)(kvFloatBits(kvMinLaneW(best)) & 0x7Fu);
	// Padding lanes are copies of vertex 0.
	return found < vertexCount ? found : 0;
}
