// Manifolds of spheres, capsules and hulls against single triangles of meshes and height fields.
#include "triangle_manifold.h"

#include "core.h"

// Corner mask of a GJK simplex (bit i: triangle corner i is a simplex vertex) to feature code.
static const int32_t s_triangleFeatures[8] = { 0, 6, 7, 3, 8, 5, 4, 1 };

// Edge k runs from corner k to corner (k + 1) % 3, so edges[2] closes the loop from c2 back to c0.
// The normal follows the winding c0, c1, c2 and sets which side counts as the front. It comes out
// with zero length for a zero-area triangle, which both collide functions test before using the
// frame.
kvTriangleFrame kvMakeTriangleFrame(kvVec3 c0, kvVec3 c1, kvVec3 c2)
{
	kvTriangleFrame f;
	f.corners[0] = c0;
	f.corners[1] = c1;
	f.corners[2] = c2;
	f.edges[0] = kvSub(c1, c0);
	f.edges[1] = kvSub(c2, c1);
	f.edges[2] = kvSub(c0, c2);
	f.normal = kvNormalize(kvCross(f.edges[0], kvSub(c2, c0)));
	f.offset = kvDot(f.normal, c0);
	return f;
}

// The triangle must have been proxy A of the distance query, since indexA is read. A corner that
// occurs twice in the simplex sets the same bit again, so vertices 0, 2, 2 give mask 1 | 4 = 5,
// the same entry as the edge between corners 0 and 2.
int32_t kvGetSimplexTriangleFeature(const kvSimplexCache* cache)
{
	uint32_t mask = 0;
	int32_t count = kvMinInt(cache->count, 3);
	for (int32_t k = 0; k < count; ++k)
	{
		mask |= 1u << (cache->indexA[k] & 3);
	}
	return s_triangleFeatures[mask & 7];
}

// Spheres

void kvCollideTriangleAndSphere(kvTriangleManifold* m, int32_t capacity, const kvVec3 triangle[3],
								const kvSphere* sphere)
{
	m->pointCount = 0;
	if (capacity <= 0)
	{
		return;
	}

	kvTriangleFrame f = kvMakeTriangleFrame(triangle[0], triangle[1], triangle[2]);
	// A zero-area triangle has no normal to push along.
	if (kvLengthSquared(f.normal) == 0.0f)
	{
		return;
	}

	kvVec3 c = sphere->center;
	float r = sphere->radius;
	// A centre behind the plane gives no contact, however deep: the front triangle owns it.
	if (kvDot(f.normal, c) - f.offset < 0.0f)
	{
		return;
	}

	kvTriangleClosestPoint closest = kvClosestPointOnTriangle(triangle[0], triangle[1], triangle[2], c);
	kvVec3 q = closest.point;
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	float distanceSquared = kvDistanceSquared(c, q);
	// Compared squared, so a sphere out of range costs no square root.
	if (distanceSquared > (r + speculativeDistance) * (r + speculativeDistance))
	{
		return;
	}

	float distance = sqrtf(distanceSquared);
	// With the centre practically on the triangle, c - q has no usable direction and the division
	// would blow up. The face normal takes over, which is valid since the centre is known not to
	// be behind the plane.
	kvVec3 normal = distanceSquared > KV_NORMALIZE_EPSILON ? kvMulSV(1.0f / distance, kvSub(c, q)) : f.normal;

	kvLocalManifoldPoint* mp = m->points + 0;
	// Midway between the sphere's surface point c - r * normal and the triangle point q. With r =
	// 1 and distance 0.8 the surface lies 0.2 past q, so the point sits 0.1 past it and the
	// separation is -0.2.
	mp->point = kvMulSV(0.5f, kvAdd(kvMulSub(c, r, normal), q));
	mp->separation = distance - r;
	mp->id = 0;
	m->normal = normal;
	m->feature = closest.feature;
	m->distanceSquared = distanceSquared;
	m->pointCount = 1;
}

// Capsules

bool kvClipSegmentToTriangleFace(kvClipVertex segment[2], const kvVec3 triangle[3], kvVec3 n)
{
	static const int32_t starts[3] = { 2, 0, 1 };
	for (int32_t i = 0; i < 3; ++i)
	{
		// The edges are taken in the order 2-0, 0-1, 1-2. The plane through each edge stands
		// upright along n and its normal s points out of the triangle, so a positive d0 or d1
		// means that this end lies outside. On a false return the segment may already be partly
		// clipped and must not be used.
		kvVec3 start = triangle[starts[i]];
		kvVec3 end = triangle[(starts[i] + 1) % 3];
		kvVec3 s = kvCross(kvNormalize(kvSub(end, start)), n);
		float o = kvDot(s, start);
		float d0 = kvDot(s, segment[0].point) - o;
		float d1 = kvDot(s, segment[1].point) - o;
		if (d0 <= 0.0f && d1 <= 0.0f)
		{
			continue;
		}
		if (d0 > 0.0f && d1 > 0.0f)
		{
			return false;
		}
		// One end out; the other exactly on the side plane leaves no segment.
		if (d0 * d1 >= 0.0f)
		{
			return false;
		}
		// For d0 = 3 and d1 = -1, t = 3 / 4: the crossing lies three quarters of the way from the
		// outer end to the inner one. The signs differ strictly here, so the divisor cannot be
		// zero.
		float t = d0 / (d0 - d1);
		kvClipVertex x;
		x.point = kvAdd(kvMulSV(1.0f - t, segment[0].point), kvMulSV(t, segment[1].point));
		x.separation = 0.0f;
		// The crossing inherits the id of the end it replaces, so the contact keeps its identity
		// while the capsule slides over an edge. When end 0 was cut, the two ends also trade
		// places; the ids travel with the points.
		if (d1 > 0.0f)
		{
			x.id = segment[1].id;
			segment[1] = x;
		}
		else
		{
			x.id = segment[0].id;
			segment[0] = segment[1];
			segment[1] = x;
		}
	}
	return true;
}

static void kvMakeCapsuleSegment(kvClipVertex segment[2], kvVec3 c1, kvVec3 c2)
{
	segment[0].point = c1;
	segment[0].separation = 0.0f;
	segment[0].id = kvMakeFeaturePair(0, 0, 0, 0);
	segment[1].point = c2;
	segment[1].separation = 0.0f;
	segment[1].id = kvMakeFeaturePair(0, 1, 0, 1);
}

// Two points from the clipped segment, each midway between the plane and the capsule surface.
static void kvWriteTriangleCapsuleFacePoints(kvTriangleManifold* m, const kvClipVertex segment[2],
											 const kvTriangleFrame* f, float r)
{
	for (int32_t i = 0; i < 2; ++i)
	{
		kvVec3 p = segment[i].point;
		float s = kvDot(f->normal, p) - f->offset;
		m->points[i].point = kvMulSub(p, 0.5f * (r + s), f->normal);
		m->points[i].separation = s - r;
		m->points[i].id = segment[i].id;
	}
	m->normal = f->normal;
	m->feature = KV_TRIANGLE_FACE;
	m->pointCount = 2;
}

// Axis of edge k leaning out of the triangle and perpendicular to the capsule direction d; false
// when the capsule runs along the edge.
static bool kvGetTriangleEdgeAxis(kvVec3* axis, const kvTriangleFrame* f, int32_t k, kvVec3 d)
{
	kvVec3 n = f->normal;
	kvVec3 side = kvNormalize(kvCross(f->edges[k], n));
	float q = kvDot(n, d);
	float r = kvDot(side, d);
	// q * q + r * r is the squared length of d across the edge. Below 0.005 of the length of d the
	// two directions are nearly parallel and their cross axis is badly conditioned.
	if (2.5e-5f * kvLengthSquared(d) > q * q + r * r)
	{
		return false;
	}
	kvVec3 a;
	if (q * r <= 0.0f)
	{
		// The weights solve dot(a, d) = 0 and stay between 0 and 1. For q = -1 and r = 3, t = 3 /
		// 4, and 0.75 * -1 + 0.25 * 3 = 0. When q and r share a sign, the normal's part is
		// subtracted instead, so the weight of side never turns negative.
		float t = r / (r - q);
		a = kvAdd(kvMulSV(t, n), kvMulSV(1.0f - t, side));
	}
	else
	{
		float t = r / (q + r);
		a = kvSub(kvMulSV(1.0f - t, side), kvMulSV(t, n));
	}
	*axis = kvNormalize(a);
	return true;
}

void kvCollideTriangleAndCapsule(kvTriangleManifold* m, int32_t capacity, const kvVec3 triangle[3],
								 const kvCapsule* capsule, kvSimplexCache* cache)
{
	m->pointCount = 0;
	if (capacity < 2)
	{
		return;
	}

	kvTriangleFrame f = kvMakeTriangleFrame(triangle[0], triangle[1], triangle[2]);
	if (kvLengthSquared(f.normal) == 0.0f)
	{
		return;
	}

	kvVec3 c1 = capsule->center1;
	kvVec3 c2 = capsule->center2;
	float r = capsule->radius;
	kvVec3 n = f.normal;
	if (kvDot(n, kvMulSV(0.5f, kvAdd(c1, c2))) - f.offset < 0.0f)
	{
		return;
	}

	float linearSlop = KV_LINEAR_SLOP;
	float speculativeDistance = 4.0f * linearSlop;

	kvDistanceInput input;
	input.proxyA = kvShapeProxy{ triangle, 3, 0.0f };
	// The two centres are read as an array of two points, so center2 must directly follow center1
	// in kvCapsule. Radii stay out of the query: the distance is measured to the core segment and
	// r is subtracted afterwards.
	input.proxyB = kvShapeProxy{ &capsule->center1, 2, 0.0f };
	input.transform = kvTransform_identity;
	input.useRadii = false;
	kvDistanceOutput output = kvShapeDistance(&input, cache, nullptr, 0);
	if (output.distance > r + speculativeDistance)
	{
		return;
	}

	kvClipVertex segment[2];
	if (output.distance > 1.1920929e-5f)
	{
		kvVec3 u = kvNormalize(kvSub(output.pointB, output.pointA));
		// A separation direction within about 78 degrees of the normal line is tried as a face
		// contact first, whose two points hold a lying capsule steadier than one. If clipping
		// leaves nothing, the closest points below give a single contact.
		if (kvLengthSquared(u) > 0.0f && kvAbsFloat(kvDot(u, n)) > 0.2f)
		{
			kvMakeCapsuleSegment(segment, c1, c2);
			if (kvClipSegmentToTriangleFace(segment, triangle, n))
			{
				kvWriteTriangleCapsuleFacePoints(m, segment, &f, r);
				return;
			}
		}

		kvLocalManifoldPoint* mp = m->points + 0;
		mp->point = kvMulSV(0.5f, kvMulSub(kvAdd(output.pointA, output.pointB), r, u));
		mp->separation = output.distance - r;
		mp->id = 0;
		m->normal = u;
		m->feature = kvGetSimplexTriangleFeature(cache);
		m->pointCount = 1;
		return;
	}

	// Deep: the segment touches or crosses the triangle.
	kvVec3 d = kvSub(c2, c1);
	float s1 = kvDot(n, c1) - f.offset;
	float s2 = kvDot(n, c2) - f.offset;
	float faceSeparation = kvMinFloat(s1, s2);
	if (r < faceSeparation)
	{
		return;
	}

	static const int32_t edgeOrder[3] = { 2, 0, 1 };
	float best = -KV_FLT_MAX;
	kvVec3 bestAxis = kvVec3_zero;
	int32_t bestEdge = -1;
	for (int32_t i = 0; i < 3; ++i)
	{
		int32_t k = edgeOrder[i];
		kvVec3 axis;
		if (kvGetTriangleEdgeAxis(&axis, &f, k, d) == false)
		{
			continue;
		}
		// The axis is perpendicular to both the edge and the capsule, so any point of either line
		// gives the same value. The largest value is the axis of least penetration, and the strict
		// comparison lets the earlier edge in edgeOrder win a tie.
		float sigma = kvDot(axis, kvSub(c1, f.corners[k]));
		if (sigma > best)
		{
			best = sigma;
			bestAxis = axis;
			bestEdge = k;
		}
	}
	if (best > r)
	{
		return;
	}

	// Face contact.
	kvMakeCapsuleSegment(segment, c1, c2);
	bool faceWritten = false;
	float faceValue = KV_FLT_MAX;
	if (kvClipSegmentToTriangleFace(segment, triangle, n))
	{
		float t1 = kvDot(n, segment[0].point) - f.offset;
		float t2 = kvDot(n, segment[1].point) - f.offset;
		if (t1 <= r + speculativeDistance || t2 <= r + speculativeDistance)
		{
			kvWriteTriangleCapsuleFacePoints(m, segment, &f, r);
			faceWritten = true;
			faceValue = kvMinFloat(m->points[0].separation, m->points[1].separation);
		}
	}
	// The face is preferred: an edge must be shallower by more than linearSlop to replace it,
	// which keeps the contact from flipping between the two when their depths are nearly equal.
	if (faceWritten && best - r <= faceValue + linearSlop)
	{
		return;
	}

	// Edge contact.
	if (bestEdge >= 0)
	{
		kvVec3 start = f.corners[bestEdge];
		kvVec3 e = f.edges[bestEdge];
		kvVec3 side = kvNormalize(kvCross(e, n));
		float q = kvDot(d, n);
		float w = kvDot(d, side);
		if (2.5e-5f * kvLengthSquared(d) <= q * q + w * w)
		{
			kvLineDistanceResult line = kvLineDistance(start, e, c1, d);
			// The closest points of the infinite lines count only when they fall within both the
			// edge and the capsule segment. Otherwise face points written above stay in place.
			if (0.0f <= line.fraction1 && line.fraction1 <= 1.0f && 0.0f <= line.fraction2 && line.fraction2 <= 1.0f)
			{
				kvLocalManifoldPoint* mp = m->points + 0;
				mp->point = kvMulSV(0.5f, kvMulSub(kvAdd(line.closest1, line.closest2), r, bestAxis));
				mp->separation = kvDot(kvSub(c1, start), bestAxis) - r;
				mp->id = kvMakeFeaturePair(0, (uint8_t)bestEdge, 1, 0);
				m->normal = bestAxis;
				m->feature = KV_TRIANGLE_EDGE0 + bestEdge;
				// Drops the second face point, if one was written, as the edge contact replaces
				// the whole manifold.
				m->pointCount = 1;
				return;
			}
		}
	}

	if (m->pointCount > 0)
	{
		return;
	}

	// Every clip failed although the segment touches the triangle: one point from the best axis,
	// so the capsule is still pushed out.
	kvLocalManifoldPoint* mp = m->points + 0;
	if (bestEdge >= 0 && best > faceSeparation)
	{
		kvSegmentDistanceResult closest = kvSegmentDistance(f.corners[bestEdge], kvAdd(f.corners[bestEdge], f.edges[bestEdge]), c1, c2);
		mp->point = kvMulSV(0.5f, kvMulSub(kvAdd(closest.closest1, closest.closest2), r, bestAxis));
		mp->separation = best - r;
		mp->id = kvMakeFeaturePair(0, (uint8_t)bestEdge, 1, 0);
		m->normal = bestAxis;
		m->feature = KV_TRIANGLE_EDGE0 + bestEdge;
	}
	else
	{
		// The deeper end carries the contact, with the same id that kvMakeCapsuleSegment gives
		// that end.
		kvVec3 p = s1 <= s2 ? c1 : c2;
		mp->point = kvMulSub(p, 0.5f * (r + faceSeparation), n);
		mp->separation = faceSeparation - r;
		mp->id = s1 <= s2 ? kvMakeFeaturePair(0, 0, 0, 0) : kvMakeFeaturePair(0, 1, 0, 1);
		m->normal = n;
		m->feature = KV_TRIANGLE_FACE;
	}
	m->pointCount = 1;
}
