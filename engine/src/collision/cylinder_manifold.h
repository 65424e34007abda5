// Contact manifolds of cylinders against spheres, capsules, hulls, cylinders and single triangles,
// and of spheres, capsules, hulls and cylinders against a plane. Each fills a kvLocalManifold in
// shape A's frame from B's pose (or the plane) given there, normals from A to B, points midway
// between the surfaces, as the convex routines do.
//
// A cylinder's contact is found by GJK on its core (the cylinder with rounded rims), which keeps
// its distance through the small overlaps of resting contacts; the points then come from the true
// features the normal selects: a flat face of the other shape, a cap disc, the side line, or the one
// point where the surfaces meet. Overlaps deeper than the rounding fall back to a search over axes.
#pragma once

#include "collision/triangle_manifold.h"

// Warm start of a pair with a cylinder, kept raw in the contact record or a triangle cache entry:
// the flat feature the last contact was built on, whose contact is rebuilt and kept while its
// separation holds within a slop, or else the last normal, where GJK starts from.
enum kvCylinderCacheType
{
	kvCylinderCache_none = 0,
	kvCylinderCache_normal = 1,
	// A face of the polytope or of shape A's cylinder.
	kvCylinderCache_face = 2,
	// A cap of shape B's cylinder.
	kvCylinderCache_cap = 3,
};

typedef struct kvCylinderCache
{
	uint8_t type;
	// The face or cap the type names.
	uint8_t index;
	// 1 when the cached feature answered the last call.
	uint8_t hit;
	// 1 when the normal's z is negative.
	uint8_t negativeZ;
	// Least separation of the contact last built on the feature.
	float separation;
	// The normal's x and y; z follows from them.
	float normalX, normalY;
} kvCylinderCache;

static_assert(sizeof(kvCylinderCache) == 16);
static_assert(offsetof(kvCylinderCache, separation) == 4);
static_assert(offsetof(kvCylinderCache, normalX) == 8);

void kvCollideCylinderAndSphere(kvLocalManifold* m, int32_t capacity, const kvCylinder* a, const kvSphere* b,
								kvTransform xf);
void kvCollideCylinderAndCapsule(kvLocalManifold* m, int32_t capacity, const kvCylinder* a, const kvCapsule* b,
								 kvCylinderCache* cache, kvTransform xf);
void kvCollideHullAndCylinder(kvLocalManifold* m, int32_t capacity, const kvHull* a, const kvCylinder* b,
							  kvCylinderCache* cache, kvTransform xf);
void kvCollideCylinders(kvLocalManifold* m, int32_t capacity, const kvCylinder* a, const kvCylinder* b,
						kvCylinderCache* cache, kvTransform xf);

// A triangle (in the cylinder's frame) against the cylinder, as the other triangle routines: normal
// from the triangle to the cylinder, nothing for a cylinder whose centre lies behind the triangle.
void kvCollideTriangleAndCylinder(kvTriangleManifold* m, int32_t capacity, const kvCylinder* cylinder,
								  kvCylinderCache* cache, bool speculative, kvVec3 c0, kvVec3 c1, kvVec3 c2);

// Shape A against a plane given in A's frame (its normal out of the solid); the normal points from
// A into the plane.
void kvCollideSphereAndPlane(kvLocalManifold* m, int32_t capacity, const kvSphere* a, kvPlane plane);
void kvCollideCapsuleAndPlane(kvLocalManifold* m, int32_t capacity, const kvCapsule* a, kvPlane plane);
void kvCollideHullAndPlane(kvLocalManifold* m, int32_t capacity, const kvHull* a, kvPlane plane);
void kvCollideCylinderAndPlane(kvLocalManifold* m, int32_t capacity, const kvCylinder* a, kvPlane plane);

// A normal this close to square with a cylinder's axis makes a side contact: the contact point then
// stays under the axis however the cylinder rolls.
bool kvIsCylinderSideNormal(kvVec3 axis, kvVec3 normal);
