// Brute-force references of the per-triangle queries: one plain distance call per triangle, no
// tree, no cell walk and no box test, for comparing the queries that prune.
#pragma once

#include "kelvo/collision.h"

namespace kvtest
{

// Distance from triangle a, b, c (frame A) to a proxy whose frame has pose proxyPose in frame A.
inline kvDistanceOutput TriangleDistance(kvVec3 a, kvVec3 b, kvVec3 c, const kvShapeProxy& proxy, kvTransform proxyPose,
										 bool useRadii)
{
	kvVec3 corners[3] = { a, b, c };
	kvDistanceInput input = {};
	input.proxyA = kvShapeProxy{ corners, 3, 0.0f };
	input.proxyB = proxy;
	input.transform = proxyPose;
	input.useRadii = useRadii;
	kvSimplexCache cache = {};
	return kvShapeDistance(&input, &cache, nullptr, 0);
}

// Whether the rounded proxy overlaps the triangle, by the queries' tolerance of a tenth of the slop.
inline bool TriangleOverlaps(kvVec3 a, kvVec3 b, kvVec3 c, const kvShapeProxy& proxy, kvTransform proxyPose)
{
	return TriangleDistance(a, b, c, proxy, proxyPose, true).distance < 0.1f * KV_LINEAR_SLOP;
}

// The push-out offset of a mover from the triangle; false when its core segment touches the
// triangle or lies beyond its radius.
inline bool TriangleMoverOffset(kvVec3 a, kvVec3 b, kvVec3 c, const kvCapsule& mover, float* offset)
{
	kvShapeProxy segment = { &mover.center1, 2, 0.0f };
	float distance = TriangleDistance(a, b, c, segment, kvTransform_identity, false).distance;
	if (distance == 0.0f || distance > mover.radius)
	{
		return false;
	}
	*offset = mover.radius - distance;
	return true;
}

} // namespace kvtest
