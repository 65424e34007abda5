// Internal interface of the support-mapping queries: GJK distance, shape cast and time of impact for
// convex shapes that are no point cloud (cylinders), in the forms the point-cloud routines have.
#pragma once

#include "kelvo/collision.h"

// A convex shape given by its support mapping: the hull of the points, swept by a disc of
// discRadius about the unit axis, rounded by radius. A point-cloud proxy has no disc; a cylinder is
// its two cap centres swept by its disc.
typedef struct kvSupportShape
{
	// Borrowed, 1 to 128 of them.
	const kvVec3* points;
	int32_t count;
	float radius;
	kvVec3 axis;
	// 0: no disc.
	float discRadius;
} kvSupportShape;

static inline kvSupportShape kvMakeProxySupport(kvShapeProxy proxy)
{
	return kvSupportShape{ proxy.points, proxy.count, proxy.radius, kvVec3_zero, 0.0f };
}

// The cap centres of a cylinder are adjacent, so they serve as the shape's two points.
static inline kvSupportShape kvMakeCylinderSupport(const kvCylinder* cylinder)
{
	kvVec3 axis = kvNormalize(kvSub(cylinder->center2, cylinder->center1));
	return kvSupportShape{ &cylinder->center1, 2, 0.0f, axis, cylinder->radius };
}

// The cylinder shrunk by rounding on every side and rounded back by it: the same shape but for its
// rims, which become quarter tori. The core's cap centres go to corePoints.
kvSupportShape kvMakeCylinderCore(const kvCylinder* cylinder, float rounding, kvVec3 corePoints[2]);

// The shape's point farthest along direction, its radius left out; index names the point of the
// cloud it came from.
kvVec3 kvGetSupportPoint(const kvSupportShape* shape, kvVec3 direction, int32_t* index);

// Closest points of two support shapes, B placed in A's frame by transform, all results in A's
// frame as kvShapeDistance gives them. guess is a direction from A towards B to start from (zero
// picks one). features, when not null, receives the final simplex's point indices (count 0 for an
// overlap), as a distance cache would hold them.
kvDistanceOutput kvSupportDistance(const kvSupportShape* shapeA, const kvSupportShape* shapeB, kvTransform transform,
								   bool useRadii, kvVec3 guess, kvSimplexCache* features);

// kvShapeCast for support shapes: B moves by translationB (in A's frame) from its pose transform.
kvCastOutput kvSupportShapeCast(const kvSupportShape* shapeA, const kvSupportShape* shapeB, kvTransform transform,
								kvVec3 translationB, float maxFraction, bool canEncroach);

// kvTimeOfImpact for support shapes, by conservative advancement: the states, fraction, point and
// normal mean what they mean there.
kvTOIOutput kvSupportTimeOfImpact(const kvSupportShape* shapeA, const kvSweep* sweepA, const kvSupportShape* shapeB,
								  const kvSweep* sweepB, float maxFraction);

// Largest distance of the shape's core (points and disc, radius left out) from a point.
float kvGetSupportReach(const kvSupportShape* shape, kvVec3 point);
// The most the sweep's interpolated rotation turns, in radians per unit of the sweep parameter.
float kvGetSweepTurnRate(const kvSweep* sweep);
