// Manifolds of spheres, capsules and hulls against single triangles of meshes and height fields.
#include "collision/triangle_manifold.h"

#include "core/core.h"
#include "kelvo/hull.h"

// Corner mask of a GJK simplex (bit i: triangle corner i is a simplex vertex) to feature code.
static const int32_t s_triangleFeatures[8] = { 0, 6, 7, 3, 8, 5, 4, 1 };

// Edge k starts at corner k, so edges[k] and corners[k] always describe the same side. The corner
// order also fixes the front: cross(edge, normal) points out of the triangle, and the clipping and
// edge tests below depend on that sign.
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
	// Subtracting this offset from dot(normal, p) gives the signed height of p over the triangle,
	// positive in front.
	f.offset = kvDot(f.normal, c0);
	return f;
}

// Turns the corners left in a distance query's simplex into a feature code. For example, corners 1
// and 2 give mask 2 | 4 = 6, and the table returns 4, the edge that runs between them.
int32_t kvGetSimplexTriangleFeature(const kvSimplexCache* cache)
{
	uint32_t mask = 0;
	int32_t count = kvMinInt(cache->count, 3);
	for (int32_t k = 0; k < count; ++k)
	{
		// A corner listed twice sets the same bit again, so duplicates do no harm. An index of 3
		// would set bit 3, which the & 7 below drops, keeping the lookup inside the table.
		mask |= 1u << (cache->indexA[k] & 3);
	}
	return s_triangleFeatures[mask & 7];
}

// Spheres

void kvCollideTriangleAndSphere(kvTriangleManifold* m, int32_t capacity, const kvVec3 triangle[3],
								const kvSphere* sphere)
{
	// Cleared before the first test, so an early return reports no contact even when m still holds
	// an older result.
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
	// Squared values keep the square root out of the rejecting path. A sphere that does not touch
	// yet but is within the speculative distance still gets a point, with a positive separation.
	if (distanceSquared > (r + speculativeDistance) * (r + speculativeDistance))
	{
		return;
	}

	float distance = sqrtf(distanceSquared);
	// The normal runs from the closest point to the centre, so it tilts away from the face normal
	// beside an edge or corner. With the centre practically on the triangle that difference has no
	// usable direction, and the face normal replaces it.
	kvVec3 normal = distanceSquared > KV_NORMALIZE_EPSILON ? kvMulSV(1.0f / distance, kvSub(c, q)) : f.normal;

	kvLocalManifoldPoint* mp = m->points + 0;
	// Midway between the sphere's surface point and the triangle. With r = 0.5 and distance 0.4
	// the surface point lies 0.1 behind q, so the contact point is 0.05 behind it and the
	// separation is -0.1.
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
	// The sides are taken as 2-0, 0-1, 1-2, and the segment is shortened in place. After a false
	// return it may already be partly cut, so the caller must not use it.
	static const int32_t starts[3] = { 2, 0, 1 };
	for (int32_t i = 0; i < 3; ++i)
	{
		kvVec3 start = triangle[starts[i]];
		kvVec3 end = triangle[(starts[i] + 1) % 3];
		// Outward side plane of the edge: d0 and d1 below are positive for an end outside the
		// triangle.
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
		// The signs differ here, so the divisor cannot be zero and t lies between 0 and 1. For d0
		// = 0.3 and d1 = -0.1, t is 0.75: the cut is three quarters of the way towards the second
		// end.
		float t = d0 / (d0 - d1);
		kvClipVertex x;
		x.point = kvAdd(kvMulSV(1.0f - t, segment[0].point), kvMulSV(t, segment[1].point));
		x.separation = 0.0f;
		if (d1 > 0.0f)
		{
			// The cut vertex inherits the id of the end it replaces, so both points keep distinct
			// ids that do not depend on how much was cut off.
			x.id = segment[1].id;
			segment[1] = x;
		}
		else
		{
			x.id = segment[0].id;
			// When the first end is cut, the surviving end moves to slot 0 and the cut vertex goes
			// to slot 1. The ids move along, so a point must be recognised by its id and not by
			// its slot.
			segment[0] = segment[1];
			segment[1] = x;
		}
	}
	return true;
}

// Gives the two capsule ends different ids, which the clip passes on to the final contact points.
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
		// With r = 0.5 and a centre line at height s = 0.3, the point drops by 0.4 to height -0.1.
		// That is halfway between the plane at 0 and the capsule surface at -0.2, and the
		// separation is -0.2.
		m->points[i].point = kvMulSub(p, 0.5f * (r + s), f->normal);
		m->points[i].separation = s - r;
		m->points[i].id = segment[i].id;
	}
	m->normal = f->normal;
	m->feature = KV_TRIANGLE_FACE;
	m->pointCount = 2;
}

// Writes m only on success. The deep path relies on this as well as on the edge builder doing the
// same, since one may fail after the other has filled m.
bool kvBuildTriangleAndCapsuleFaceContact(kvTriangleManifold* m, const kvTriangleFrame* f, kvVec3 c1, kvVec3 c2,
										  float r, bool deep)
{
	kvClipVertex segment[2];
	kvMakeCapsuleSegment(segment, c1, c2);
	if (kvClipSegmentToTriangleFace(segment, f->corners, f->normal) == false)
	{
		return false;
	}
	// The shallow caller has already bounded the distance. In the deep case only the lower end of
	// the whole capsule was tested, and clipping may have removed that end, so the remaining part
	// is measured again.
	if (deep)
	{
		// Both points are written once either end is in range.
		float limit = r + KV_SPECULATIVE_DISTANCE;
		float s1 = kvDot(f->normal, segment[0].point) - f->offset;
		float s2 = kvDot(f->normal, segment[1].point) - f->offset;
		if (s1 > limit && s2 > limit)
		{
			return false;
		}
	}
	kvWriteTriangleCapsuleFacePoints(m, segment, f, r);
	return true;
}

// Builds one point where the capsule's segment passes triangle edge k. The axis must be
// perpendicular to both the edge and the capsule, as kvGetTriangleEdgeAxis makes it; m stays
// untouched on failure.
bool kvBuildTriangleAndCapsuleEdgeContact(kvTriangleManifold* m, const kvTriangleFrame* f, int32_t k, kvVec3 axis,
										  kvVec3 c1, kvVec3 c2, float r)
{
	kvVec3 start = f->corners[k];
	kvVec3 e = f->edges[k];
	kvVec3 d = kvSub(c2, c1);
	kvVec3 side = kvNormalize(kvCross(e, f->normal));
	float q = kvDot(d, f->normal);
	float w = kvDot(d, side);
	// q and w are the parts of d across the edge, so this rejects a capsule whose angle to the
	// edge has a sine below 0.005. The closest points of two nearly parallel lines are not well
	// defined.
	if (2.5e-5f * kvLengthSquared(d) > q * q + w * w)
	{
		return false;
	}
	kvLineDistanceResult line = kvLineDistance(start, e, c1, d);
	// The lines are infinite, so a closest point beyond either end means that the edge and the
	// segment do not really cross there.
	if (line.fraction1 < 0.0f || line.fraction1 > 1.0f || line.fraction2 < 0.0f || line.fraction2 > 1.0f)
	{
		return false;
	}
	kvLocalManifoldPoint* mp = m->points + 0;
	mp->point = kvMulSV(0.5f, kvMulSub(kvAdd(line.closest1, line.closest2), r, axis));
	// Since the axis is perpendicular to both lines, any pair of points on them gives the same
	// projection, and the two start points will do.
	mp->separation = kvDot(kvSub(c1, start), axis) - r;
	mp->id = kvMakeFeaturePair(0, (uint8_t)k, 1, 0);
	m->normal = axis;
	m->feature = KV_TRIANGLE_EDGE0 + k;
	m->pointCount = 1;
	return true;
}

// Axis of edge k leaning out of the triangle and perpendicular to the capsule direction d; false
// when the capsule runs along the edge.
static bool kvGetTriangleEdgeAxis(kvVec3* axis, const kvTriangleFrame* f, int32_t k, kvVec3 d)
{
	kvVec3 n = f->normal;
	kvVec3 side = kvNormalize(kvCross(f->edges[k], n));
	float q = kvDot(n, d);
	float r = kvDot(side, d);
	if (2.5e-5f * kvLengthSquared(d) > q * q + r * r)
	{
		return false;
	}
	kvVec3 a;
	if (q * r <= 0.0f)
	{
		// Picks the mix of n and side that cancels along d. For q = 1 and r = -3, t is 0.75, and
		// 0.75 * 1 + 0.25 * -3 = 0. Opposite signs keep t within 0 and 1, so side never gets a
		// negative weight.
		float t = r / (r - q);
		a = kvAdd(kvMulSV(t, n), kvMulSV(1.0f - t, side));
	}
	else
	{
		// With equal signs, n has to enter negatively to cancel. For q = 1 and r = 3, t is 0.75,
		// and 0.25 * 3 - 0.75 * 1 = 0. The axis still leans outward, but below the triangle's
		// plane.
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
	// The face builder writes two points without checking, so room for both is required up front.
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
	// The midpoint decides which side the capsule is on: one end may dip behind the plane and the
	// contact is still made.
	if (kvDot(n, kvMulSV(0.5f, kvAdd(c1, c2))) - f.offset < 0.0f)
	{
		return;
	}

	float linearSlop = KV_LINEAR_SLOP;
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;

	kvDistanceInput input;
	input.proxyA = kvShapeProxy{ triangle, 3, 0.0f };
	// The proxy reads the two centres as an array of two points, so center2 has to follow center1
	// directly in kvCapsule.
	input.proxyB = kvShapeProxy{ &capsule->center1, 2, 0.0f };
	input.transform = kvTransform_identity;
	// The query measures the bare segment against the triangle; r is applied by hand afterwards.
	// This keeps a usable direction while only the rounded surface overlaps.
	input.useRadii = false;
	kvDistanceOutput output = kvShapeDistance(&input, cache, nullptr, 0);
	if (output.distance > r + speculativeDistance)
	{
		return;
	}

	// Below this distance the difference of the closest points is too short to give a reliable
	// direction, and the axis tests further down take over.
	if (output.distance > 1.1920929e-5f)
	{
		kvVec3 u = kvNormalize(kvSub(output.pointB, output.pointA));
		// A face contact is tried only if the closest direction rises more than about 11.5 degrees
		// out of the triangle's plane. Flatter directions come from an edge or corner and use the
		// closest points.
		if (kvLengthSquared(u) > 0.0f && kvAbsFloat(kvDot(u, n)) > 0.2f)
		{
			if (kvBuildTriangleAndCapsuleFaceContact(m, &f, c1, c2, r, false))
			{
				// When the capsule overlaps beside the face (its closest point lies outside the
				// prism of the triangle), the clipped part can float above the face: then the
				// closest points push instead, so an overlap never goes without a push.
				bool overlapping = output.distance < r;
				bool floating = m->points[0].separation > 0.0f && m->points[1].separation > 0.0f;
				if (overlapping == false || floating == false)
				{
					return;
				}
				m->pointCount = 0;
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
	// The segment's lower end is already more than r above the plane, so the face normal separates
	// the pair.
	if (r < faceSeparation)
	{
		return;
	}

	// Ties keep the earlier edge in this order, because a later axis must be strictly greater.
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
		// Gap between the edge and the capsule's centre line along the axis. The largest value is
		// the edge direction that needs the shortest push, and one above r separates the pair.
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

	bool faceWritten = kvBuildTriangleAndCapsuleFaceContact(m, &f, c1, c2, r, true);
	// The two-point face result is preferred. An edge axis replaces it only when its separation,
	// best - r, is greater by more than the slop, which keeps the choice from flickering between
	// nearly equal axes.
	if (faceWritten && best - r <= kvMinFloat(m->points[0].separation, m->points[1].separation) + linearSlop)
	{
		return;
	}

	if (bestEdge >= 0 && kvBuildTriangleAndCapsuleEdgeContact(m, &f, bestEdge, bestAxis, c1, c2, r))
	{
		return;
	}

	// The edge builder failed without touching m, so the face points written before it, if there
	// were any, are still valid and are kept.
	if (m->pointCount > 0)
	{
		return;
	}

	// Every clip failed although the segment touches the triangle: one point from the best axis,
	// so the capsule is still pushed out.
	kvLocalManifoldPoint* mp = m->points + 0;
	if (bestEdge >= 0 && best > faceSeparation)
	{
		// Distance between the bounded segments, so unlike the line test in the edge builder this
		// yields a point even when the lines pass outside the edge.
		kvSegmentDistanceResult closest = kvSegmentDistance(f.corners[bestEdge], kvAdd(f.corners[bestEdge], f.edges[bestEdge]), c1, c2);
		mp->point = kvMulSV(0.5f, kvMulSub(kvAdd(closest.closest1, closest.closest2), r, bestAxis));
		mp->separation = best - r;
		mp->id = kvMakeFeaturePair(0, (uint8_t)bestEdge, 1, 0);
		m->normal = bestAxis;
		m->feature = KV_TRIANGLE_EDGE0 + bestEdge;
	}
	else
	{
		kvVec3 p = s1 <= s2 ? c1 : c2;
		mp->point = kvMulSub(p, 0.5f * (r + faceSeparation), n);
		mp->separation = faceSeparation - r;
		// The same ids that kvMakeCapsuleSegment gives these ends, so the point is identified like
		// the matching face point.
		mp->id = s1 <= s2 ? kvMakeFeaturePair(0, 0, 0, 0) : kvMakeFeaturePair(0, 1, 0, 1);
		m->normal = n;
		m->feature = KV_TRIANGLE_FACE;
	}
	m->pointCount = 1;
}

// Hulls

kvSATQuery kvQueryHullFace(const kvTriangleFrame* frame, const kvHull* hull)
{
	// Finds the hull face with the greatest separation from the triangle: for each face the lowest
	// corner counts, and the best face is the maximum of those. Corner heights 0.3, -0.1 and 0.2
	// give a face -0.1, and another face at 0.05 would beat it.
	kvSATQuery best = { kvVec3_zero, -INFINITY, -1, -1, KV_SAT_FACE_B };
	const kvPlane* planes = kvGetHullPlanes(hull);
	for (int32_t f = 0; f < hull->faceCount; ++f)
	{
		kvVec3 nf = planes[f].normal;
		float d0 = kvDot(nf, frame->corners[0]);
		float d1 = kvDot(nf, frame->corners[1]);
		float d2 = kvDot(nf, frame->corners[2]);
		int32_t corner = 0;
		float d = d0;
		if (d1 < d0)
		{
			corner = 1;
			d = d1;
		}
		if (d2 < d0 && d2 < d1)
		{
			corner = 2;
			d = d2;
		}
		float sigma = d - planes[f].offset;
		if (sigma > best.separation)
		{
			// The hull's outward normal is negated so that the axis points from the triangle to
			// the hull, as in the other queries and manifolds.
			best = kvSATQuery{ kvNeg(nf), sigma, corner, f, KV_SAT_FACE_B };
		}
	}
	return best;
}

// Axis of triangle edge k against hull edge e (with its twin e + 1); false when the pair is not a
// face of the Minkowski difference or the edges are nearly parallel.
static bool kvGetTriangleHullEdgeAxis(kvVec3* w, const kvTriangleFrame* frame, const kvHull* hull, int32_t k, int32_t e)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	kvVec3 p = points[edges[e].origin];
	kvVec3 q = points[edges[e + 1].origin];
	kvVec3 nA = planes[edges[e].face].normal;
	kvVec3 nB = planes[edges[e + 1].face].normal;
	float h = kvDot(kvSub(q, p), frame->normal);
	kvVec3 ek = frame->edges[k];
	float a = kvDot(ek, nA);
	float b = kvDot(ek, nB);
	// The first test needs the two face normals on opposite sides of the plane across the triangle
	// edge; otherwise no blend of them is perpendicular to it. The second keeps only axes whose
	// negation leans outward over edge k. The last rejects an edge almost parallel to the hull
	// edge.
	if (a * b >= 0.0f || h * a <= 0.0f || kvMaxFloat(a * a, b * b) < 2.5e-5f * kvLengthSquared(ek))
	{
		return false;
	}
	// For a = 0.3 and b = -0.1, t is 0.75, and 0.25 * 0.3 + 0.75 * -0.1 = 0, so w is perpendicular
	// to the triangle edge. Both normals are perpendicular to the hull edge, so w is too.
	float t = a / (a - b);
	*w = kvNormalize(kvAdd(kvMulSV(1.0f - t, nA), kvMulSV(t, nB)));
	return true;
}

kvSATQuery kvQueryTriangleAndHullEdges(const kvTriangleFrame* frame, const kvHull* hull)
{
	kvSATQuery best = { kvVec3_zero, -INFINITY, -1, -1, KV_SAT_EDGES };
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	// Half-edges are stored in twin pairs, so a step of two visits each hull edge once.
	for (int32_t e = 0; e + 1 < hull->edgeCount; e += 2)
	{
		kvVec3 p = points[edges[e].origin];
		for (int32_t k = 0; k < 3; ++k)
		{
			kvVec3 w;
			if (kvGetTriangleHullEdgeAxis(&w, frame, hull, k, e) == false)
			{
				continue;
			}
			// Measured along the hull's outward direction w, so a positive value is a gap and a
			// negative one an overlap.
			float sigma = kvDot(kvSub(frame->corners[k], p), w);
			if (sigma > best.separation)
			{
				best = kvSATQuery{ kvNeg(w), sigma, k, e, KV_SAT_EDGES };
			}
		}
	}
	return best;
}

// The incident hull polygon clipped by the three triangle sides gains at most one vertex per side.
#define KV_TRIANGLE_CLIP_BUFFER_SIZE (KV_HULL_MAX_VERTICES + 3)

float kvCollideTriangleFace(kvTriangleManifold* m, int32_t capacity, const kvTriangleFrame* frame, const kvHull* hull,
							uint8_t indexA, int32_t supportVertex, kvSATCache* out, bool speculative)
{
	kvVec3 n = frame->normal;
	float d = frame->offset;
	// The hull face that meets the triangle is looked up from the support vertex and then cut to
	// the triangle's outline.
	int32_t face = kvFindIncidentFace(hull, supportVertex, n);

	kvClipVertex buffer1[KV_TRIANGLE_CLIP_BUFFER_SIZE];
	kvClipVertex buffer2[KV_TRIANGLE_CLIP_BUFFER_SIZE];
	kvClipVertex* in = buffer1;
	kvClipVertex* clipped = buffer2;

	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	int32_t f0 = kvGetHullFaceEdges(hull)[face];
	int32_t f = f0;
	int32_t count = 0;
	// Walks the face loop from its second vertex and finishes with the first. Each id names the
	// half-edges that meet at the vertex; the count limit protects the buffer if the loop does not
	// close.
	while (count < KV_HULL_MAX_VERTICES)
	{
		int32_t g = edges[f].next;
		kvVec3 p = points[edges[g].origin];
		in[count].point = p;
		in[count].separation = kvDot(n, p) - d;
		in[count].id = kvMakeFeaturePair(1, (uint8_t)f, 1, (uint8_t)g);
		count += 1;
		if (g == f0)
		{
			break;
		}
		f = g;
	}

	for (int32_t j = 0; j < 3 && count > 0; ++j)
	{
		kvVec3 side = kvNormalize(kvCross(frame->edges[j], n));
		kvPlane clipPlane = { side, kvDot(side, frame->corners[j]) };
		count = kvClipPolygon(clipped, in, count, (uint8_t)j, clipPlane, kvPlane{ n, d });
		// The output of one clip is the input of the next; after the swap, in always holds the
		// current polygon.
		kvClipVertex* swap = in;
		in = clipped;
		clipped = swap;
	}

	if (count == 0)
	{
		// A cleared record holds no axis, so it will not be taken for a cached one on the next
		// call.
		memset(out, 0, sizeof(kvSATCache));
		return KV_FLT_MAX;
	}

	int32_t considered = kvMinInt(capacity, count);
	float threshold = speculative ? KV_SPECULATIVE_DISTANCE : 0.0f;
	float result = KV_FLT_MAX;
	int32_t written = 0;
	for (int32_t i = 0; i < considered; ++i)
	{
		float s = in[i].separation;
		result = kvMinFloat(result, s);
		if (speculative || s <= 0.0f)
		{
			m->points[written].point = in[i].point;
			m->points[written].separation = s;
			m->points[written].id = in[i].id;
			written += 1;
		}
	}

	// The points array may already have been written, but pointCount has not, so the caller must
	// have set it to zero before the call.
	if (result >= threshold)
	{
		memset(out, 0, sizeof(kvSATCache));
		return result;
	}

	m->normal = n;
	m->pointCount = written;
	m->feature = KV_TRIANGLE_FACE;
	out->separation = result;
	out->type = KV_SAT_FACE_A;
	out->indexA = indexA;
	// The record holds the separation reached this time; the cached path later compares its new
	// result with it.
	out->indexB = (uint8_t)supportVertex;
	return result;
}

float kvCollideHullFace(kvTriangleManifold* m, int32_t capacity, const kvTriangleFrame* frame, const kvHull* hull,
						int32_t corner, int32_t face, float faceSeparation, kvSATCache* out, bool speculative)
{
	kvPlane plane = kvGetHullPlanes(hull)[face];
	kvVec3 nf = plane.normal;

	kvClipVertex buffer1[KV_TRIANGLE_CLIP_BUFFER_SIZE];
	kvClipVertex buffer2[KV_TRIANGLE_CLIP_BUFFER_SIZE];
	kvClipVertex* in = buffer1;
	kvClipVertex* clipped = buffer2;
	// Each corner is named by the triangle edge that ends there and the one that starts there;
	// corner 0 lies between edges 2 and 0.
	const kvFeaturePair cornerIds[3] = { kvMakeFeaturePair(1, 2, 1, 0), kvMakeFeaturePair(1, 0, 1, 1),
										 kvMakeFeaturePair(1, 1, 1, 2) };
	for (int32_t i = 0; i < 3; ++i)
	{
		in[i].point = frame->corners[i];
		in[i].separation = kvDot(nf, frame->corners[i]) - plane.offset;
		in[i].id = cornerIds[i];
	}
	int32_t count = 3;

	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	int32_t first = kvGetHullFaceEdges(hull)[face];
	int32_t e = first;
	for (int32_t guard = 0; guard < hull->edgeCount; ++guard)
	{
		int32_t next = edges[e].next;
		kvVec3 start = points[edges[e].origin];
		kvVec3 end = points[edges[next].origin];
		// Outward side plane of the hull face. The triangle is cut by one such plane per face edge
		// until the walk returns to its first edge.
		kvVec3 side = kvCross(kvNormalize(kvSub(end, start)), nf);
		count = kvClipPolygon(clipped, in, count, (uint8_t)e, kvPlane{ side, kvDot(side, start) }, plane);
		kvClipVertex* swap = in;
		in = clipped;
		clipped = swap;
		// Fewer than three vertices leave no area over the face, so the face gives no contact and
		// the separation passed in is returned.
		if (count < 3)
		{
			memset(out, 0, sizeof(kvSATCache));
			return faceSeparation;
		}
		e = next;
		if (e == first)
		{
			break;
		}
	}

	int32_t considered = kvMinInt(capacity, count);
	float threshold = speculative ? KV_SPECULATIVE_DISTANCE : 0.0f;
	float result = KV_FLT_MAX;
	int32_t written = 0;
	for (int32_t i = 0; i < considered; ++i)
	{
		float s = in[i].separation;
		result = kvMinFloat(result, s);
		if (speculative || s <= 0.0f)
		{
			// Each point is moved along the normal onto the hull face, so it lies on the hull as
			// it does in kvCollideTriangleFace.
			m->points[written].point = kvMulSub(in[i].point, s, nf);
			m->points[written].separation = s;
			// Here the triangle was the polygon being clipped, the reverse of
			// kvCollideTriangleFace, so the ids are flipped to put the shapes back in the same
			// order.
			m->points[written].id = kvFlipPair(in[i].id);
			written += 1;
		}
	}

	if (result > threshold)
	{
		memset(out, 0, sizeof(kvSATCache));
		return result;
	}

	// The hull's normal points towards the triangle, while a manifold normal points from the
	// triangle to the hull.
	m->normal = kvNeg(nf);
	m->pointCount = written;
	m->feature = KV_TRIANGLE_HULL_FACE;
	out->separation = result;
	out->type = KV_SAT_FACE_B;
	out->indexA = (uint8_t)corner;
	out->indexB = (uint8_t)face;
	return result;
}

void kvCollideTriangleAndHullEdges(kvTriangleManifold* m, int32_t capacity, const kvHull* hull, kvSATCache* out,
								   kvVec3 corner, kvVec3 edge, kvSATQuery query)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	int32_t e = query.indexB;
	int32_t k = query.indexA;
	kvVec3 p = points[edges[e].origin];
	kvVec3 q = points[edges[edges[e].twin].origin];
	kvLineDistanceResult line = kvLineDistance(corner, edge, p, kvSub(q, p));
	// A crossing outside either edge is no edge contact. Only the cache record is cleared;
	// pointCount stays as the caller left it, so it must be zero beforehand.
	if (capacity <= 0 || line.fraction1 < 0.0f || line.fraction1 > 1.0f || line.fraction2 < 0.0f || line.fraction2 > 1.0f)
	{
		memset(out, 0, sizeof(kvSATCache));
		return;
	}

	float sigma = kvDot(kvSub(p, corner), query.normal);
	m->points[0].point = kvMulSV(0.5f, kvAdd(line.closest1, line.closest2));
	m->points[0].separation = sigma;
	m->points[0].id = kvMakeFeaturePair(0, (uint8_t)k, 1, (uint8_t)e);
	m->normal = query.normal;
	m->pointCount = 1;
	m->feature = KV_TRIANGLE_EDGE0 + k;
	out->separation = sigma;
	out->type = KV_SAT_EDGES;
	out->indexA = (uint8_t)k;
	out->indexB = (uint8_t)e;
}

// Re-tests the cached axis; true when the call is answered.
static bool kvCollideTriangleAndHullCached(kvTriangleManifold* m, int32_t capacity, const kvTriangleFrame* frame,
										   const kvHull* hull, kvSATCache* cache, bool speculative, float margin)
{
	float linearSlop = KV_LINEAR_SLOP;
	// The builders write their cache record here, so the stored separation stays the one from the
	// last full search. Small changes therefore cannot add up unnoticed over many steps.
	kvSATCache scratch = {};
	kvVec3 n = frame->normal;

	// Indices may come from a snapshot; use them only when they name real features.
	if (cache->type == KV_SAT_FACE_A)
	{
		int32_t v = kvFindHullSupportVertex(hull, kvNeg(n));
		if (v < 0)
		{
			return false;
		}
		if (kvDot(n, kvGetHullPoints(hull)[v]) - frame->offset > margin)
		{
			// Still separated along the cached axis: that answers the call with no points, and the
			// full search is skipped.
			return true;
		}
		float result = kvCollideTriangleFace(m, capacity, frame, hull, cache->indexA, v, &scratch, speculative);
		// The cached axis counts only if it gave points and the separation moved by less than the
		// slop. On false, m may hold a rejected result, which the caller resets.
		return m->pointCount > 0 && kvAbsFloat(cache->separation - result) < linearSlop;
	}

	if (cache->type == KV_SAT_FACE_B && cache->indexB < hull->faceCount)
	{
		int32_t f = cache->indexB;
		kvPlane plane = kvGetHullPlanes(hull)[f];
		float d0 = kvDot(plane.normal, frame->corners[0]);
		float d1 = kvDot(plane.normal, frame->corners[1]);
		float d2 = kvDot(plane.normal, frame->corners[2]);
		int32_t corner = 0;
		float d = d0;
		if (d1 < d0)
		{
			corner = 1;
			d = d1;
		}
		if (d2 < d0 && d2 < d1)
		{
			corner = 2;
			d = d2;
		}
		float sigma = d - plane.offset;
		if (sigma > margin)
		{
			return true;
		}
		// A cached hull face that has sunk deeper than this is no longer trusted.
		if (sigma < -2.0f * linearSlop)
		{
			return false;
		}
		float result = kvCollideHullFace(m, capacity, frame, hull, corner, f, sigma, &scratch, speculative);
		return m->pointCount > 0 && kvAbsFloat(cache->separation - result) < linearSlop;
	}

	if (cache->type == KV_SAT_EDGES && cache->indexA < 3 && cache->indexB + 1 < hull->edgeCount)
	{
		int32_t k = cache->indexA;
		int32_t e = cache->indexB;
		kvVec3 w;
		// The pair may have turned so far that these two edges no longer form a valid axis, so
		// this is checked before the separation is used.
		if (kvGetTriangleHullEdgeAxis(&w, frame, hull, k, e) == false)
		{
			return false;
		}
		kvVec3 p = kvGetHullPoints(hull)[kvGetHullEdges(hull)[e].origin];
		float sigma = kvDot(kvSub(frame->corners[k], p), w);
		if (sigma > margin)
		{
			return true;
		}
		if (kvAbsFloat(cache->separation - sigma) < linearSlop)
		{
			kvSATQuery query = { kvNeg(w), sigma, k, e, KV_SAT_EDGES };
			kvCollideTriangleAndHullEdges(m, capacity, hull, &scratch, frame->corners[k], frame->edges[k], query);
			return m->pointCount > 0;
		}
	}
	return false;
}

// Last resort for an overlapping pair that every clip missed: one point on the best axis.
static void kvMakeTriangleAxisPoint(kvTriangleManifold* m, const kvTriangleFrame* frame, const kvHull* hull,
									int32_t supportVertex, float faceSeparation, const kvSATQuery* hullFace,
									const kvSATQuery* edge)
{
	const kvVec3* points = kvGetHullPoints(hull);
	kvLocalManifoldPoint* mp = m->points + 0;
	// Uses the axis with the greatest separation, the one needing the shortest push. With face
	// -0.05, hull face -0.03 and edge -0.01, the edge is chosen; on a tie the face axes come
	// first.
	if (edge->indexB != -1 && edge->separation > faceSeparation && edge->separation > hullFace->separation)
	{
		const kvHullHalfEdge* edges = kvGetHullEdges(hull);
		int32_t k = edge->indexA;
		kvSegmentDistanceResult closest =
			kvSegmentDistance(frame->corners[k], kvAdd(frame->corners[k], frame->edges[k]),
							  points[edges[edge->indexB].origin], points[edges[edge->indexB + 1].origin]);
		mp->point = kvMulSV(0.5f, kvAdd(closest.closest1, closest.closest2));
		mp->separation = edge->separation;
		mp->id = kvMakeFeaturePair(0, (uint8_t)k, 1, (uint8_t)edge->indexB);
		m->normal = edge->normal;
		m->feature = KV_TRIANGLE_EDGE0 + k;
	}
	else if (hullFace->indexB != -1 && hullFace->separation > faceSeparation)
	{
		// The triangle corner deepest below the hull face, moved onto the face.
		kvVec3 corner = frame->corners[hullFace->indexA];
		mp->point = kvMulAdd(corner, hullFace->separation, hullFace->normal);
		mp->separation = hullFace->separation;
		mp->id = kvMakeFeaturePair(0, (uint8_t)hullFace->indexA, 1, (uint8_t)hullFace->indexB);
		m->normal = hullFace->normal;
		m->feature = KV_TRIANGLE_HULL_FACE;
	}
	else
	{
		// The deepest hull vertex always exists, which makes this branch the one that needs no
		// successful query.
		mp->point = points[supportVertex];
		mp->separation = faceSeparation;
		mp->id = kvMakeFeaturePair(1, 0, 1, (uint8_t)supportVertex);
		m->normal = frame->normal;
		m->feature = KV_TRIANGLE_FACE;
	}
	m->pointCount = 1;
}

void kvCollideTriangleAndHull(kvTriangleManifold* m, int32_t capacity, const kvHull* hull, kvSATCache* cache,
							  bool speculative, kvVec3 c0, kvVec3 c1, kvVec3 c2)
{
	m->pointCount = 0;
	m->feature = KV_TRIANGLE_NO_FEATURE;
	if (capacity < 4)
	{
		return;
	}

	kvTriangleFrame frame = kvMakeTriangleFrame(c0, c1, c2);
	// A zero-area triangle has no normal to push along.
	if (kvLengthSquared(frame.normal) == 0.0f)
	{
		return;
	}

	float linearSlop = KV_LINEAR_SLOP;
	kvVec3 n = frame.normal;
	float centroidSeparation = kvDot(n, hull->centroid) - frame.offset;

	// A hull whose centre sits behind the triangle belongs to the faces in front of it.
	if (cache->type == 1)
	{
		// The stored value was below -slop, so a change smaller than the slop still leaves the
		// centroid behind the plane, and one dot product settles the call.
		if (kvAbsFloat(cache->separation - centroidSeparation) < linearSlop)
		{
			return;
		}
		cache->type = 0;
	}
	if (centroidSeparation < -linearSlop)
	{
		cache->type = 1;
		cache->separation = centroidSeparation;
		return;
	}

	float margin = speculative ? KV_SPECULATIVE_DISTANCE : 0.0f;
	// Set before the attempt: the mark survives when the cached axis answers, and the memset below
	// removes it on a miss.
	cache->hit = 1;
	if (kvCollideTriangleAndHullCached(m, capacity, &frame, hull, cache, speculative, margin))
	{
		return;
	}
	memset(cache, 0, sizeof(kvSATCache));
	m->pointCount = 0;
	m->feature = KV_TRIANGLE_NO_FEATURE;

	// Full search.
	int32_t v = kvFindHullSupportVertex(hull, kvNeg(n));
	if (v < 0)
	{
		return;
	}
	float triangleSeparation = kvDot(n, kvGetHullPoints(hull)[v]) - frame.offset;
	// Each separating axis is stored without any points, so the next call can reject the pair with
	// a single test. The queries run from cheap to expensive: triangle plane, hull faces, then
	// edge pairs.
	if (triangleSeparation > margin)
	{
		*cache = kvSATCache{ triangleSeparation, KV_SAT_FACE_A, 0, (uint8_t)v, 0 };
		return;
	}

	kvSATQuery hullFace = kvQueryHullFace(&frame, hull);
	if (hullFace.separation > margin)
	{
		*cache = kvSATCache{ hullFace.separation, KV_SAT_FACE_B, (uint8_t)hullFace.indexA, (uint8_t)hullFace.indexB, 0 };
		return;
	}

	kvSATQuery edge = kvQueryTriangleAndHullEdges(&frame, hull);
	if (edge.separation > margin)
	{
		*cache = kvSATCache{ edge.separation, KV_SAT_EDGES, (uint8_t)edge.indexA, (uint8_t)edge.indexB, 0 };
		return;
	}

	float faceResult;
	// The hull face wins ties, but only if its push direction dips no more than about 14 degrees
	// below the triangle's plane. Otherwise it would drive the hull through to the back, and the
	// triangle's own face is used instead.
	if (hullFace.separation >= triangleSeparation && kvDot(n, hullFace.normal) >= -0.25f)
	{
		faceResult = kvCollideHullFace(m, capacity, &frame, hull, hullFace.indexA, hullFace.indexB, hullFace.separation,
									   cache, speculative);
	}
	else
	{
		faceResult = kvCollideTriangleFace(m, capacity, &frame, hull, 0, v, cache, speculative);
	}

	if (edge.indexB != -1)
	{
		// A face result with several points is kept because it supports the hull better than one
		// edge point. A single point yields to a clearly shallower edge, and if the face gave
		// nothing, the edge has to beat both face axes.
		bool useEdge = m->pointCount > 0 ? (m->pointCount == 1 && edge.separation > faceResult + linearSlop)
										 : edge.separation > kvMaxFloat(triangleSeparation, hullFace.separation);
		if (useEdge)
		{
			// The edge builder does not reset the count when it fails, so it is zeroed here; a
			// failure then leads on to the closest points below.
			m->pointCount = 0;
			kvCollideTriangleAndHullEdges(m, capacity, hull, cache, frame.corners[edge.indexA], frame.edges[edge.indexA],
										  edge);
		}
	}

	if (m->pointCount > 0)
	{
		return;
	}

	// Closest points when the face and edge builders found nothing in range.
	kvDistanceInput input;
	input.proxyA = kvShapeProxy{ frame.corners, 3, 0.0f };
	input.proxyB = kvShapeProxy{ kvGetHullPoints(hull), hull->vertexCount, 0.0f };
	input.transform = kvTransform_identity;
	input.useRadii = false;
	kvSimplexCache simplex = {};
	kvDistanceOutput output = kvShapeDistance(&input, &simplex, nullptr, 0);
	// A positive distance gives a real closest pair and direction. At zero the shapes overlap and
	// no direction can be taken from it, so the best axis already found supplies the point.
	if (output.distance > 0.0f)
	{
		m->points[0].point = output.pointB;
		m->points[0].separation = output.distance;
		m->points[0].id = 0;
		m->normal = output.normal;
		m->feature = kvGetSimplexTriangleFeature(&simplex);
		m->pointCount = 1;
	}
	else
	{
		kvMakeTriangleAxisPoint(m, &frame, hull, v, triangleSeparation, &hullFace, &edge);
	}
	// A fallback point has no axis worth testing again, so the next call starts with the full
	// search.
	memset(cache, 0, sizeof(kvSATCache));
}
