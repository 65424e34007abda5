// Contact manifolds of convex pairs: spheres, capsules and hulls.
#include "collision/convex_manifold.h"

#include "core/core.h"
#include "kelvo/hull.h"

// Spheres and capsules

// Shared tail of the sphere-like pairs: one point midway between the surfaces, no margin.
static void kvMakeSpherePoint(kvLocalManifold* m, kvVec3 cA, float rA, kvVec3 cB, float rB)
{
	// The squared distance is tested first, so a separated pair leaves before the square root.
	// Touching exactly, where d2 equals the squared radius sum, still makes a point, with
	// separation zero.
	kvVec3 v = kvSub(cB, cA);
	float d2 = kvLengthSquared(v);
	if (d2 > (rA + rB) * (rA + rB))
	{
		return;
	}

	float distance = sqrtf(d2);
	// Coincident centres give no direction and dividing by their distance would blow up, so the
	// normal falls back to the y axis and the pair still gets pushed apart.
	kvVec3 n = distance * distance > KV_NORMALIZE_EPSILON ? kvMulSV(1.0f / distance, v) : kvVec3_axisY;
	kvLocalManifoldPoint* mp = m->points + 0;
	// The mean of the two surface points along n. With A at x = 0, B at x = 1.5 and both radii 1,
	// the surfaces lie at 1 and 0.5, so the point is at 0.75 and the separation is 1.5 - 2 = -0.5.
	mp->point = kvMulSV(0.5f, kvAdd(kvMulAdd(cA, rA, n), kvMulSub(cB, rB, n)));
	mp->separation = distance - (rA + rB);
	mp->id = 0;
	m->normal = n;
	m->pointCount = 1;
}

// Works in A's frame: xf carries B's centre there while A's is used as stored, so the point and
// the normal, which runs from A to B, come out in A's frame too. The other pair functions keep
// this convention.
void kvCollideSpheres(kvLocalManifold* m, int32_t capacity, const kvSphere* a, const kvSphere* b, kvTransform xf)
{
	if (capacity <= 0)
	{
		return;
	}
	kvVec3 cB = kvTransformPoint(xf, b->center);
	kvMakeSpherePoint(m, a->center, a->radius, cB, b->radius);
}

// Reduces the pair to two spheres: the point of the capsule's axis nearest the sphere centre
// stands in for a sphere of the capsule's radius. A sphere beyond an end meets the rounded cap in
// the same way, since the nearest axis point is then that end.
void kvCollideCapsuleAndSphere(kvLocalManifold* m, int32_t capacity, const kvCapsule* a, const kvSphere* b,
							   kvTransform xf)
{
	m->pointCount = 0;
	if (capacity <= 0)
	{
		return;
	}
	kvVec3 cB = kvTransformPoint(xf, b->center);
	kvVec3 c = kvPointToSegmentDistance(a->center1, a->center2, cB);
	kvMakeSpherePoint(m, c, a->radius, cB, b->radius);
}

// One point from the closest points of the two axes. When the axes cross or touch there is no
// direction between them, so the normal is perpendicular to both, turned to point from A's centre
// towards B's.
static void kvMakeCapsulePoint(kvLocalManifold* m, kvVec3 c1, float rA, kvVec3 c2, float rB, kvVec3 uA, kvVec3 uB,
							   kvVec3 centerA, kvVec3 centerB)
{
	float linearSlop = KV_LINEAR_SLOP;
	kvVec3 v = kvSub(c2, c1);
	float d2 = kvLengthSquared(v);
	float distance = sqrtf(d2);
	kvVec3 n;
	// Both tests must pass: the first rejects gaps so short that their direction is mostly
	// rounding noise, the second protects the division by the distance.
	if (distance >= 0.01f * linearSlop && d2 > KV_NORMALIZE_EPSILON)
	{
		n = kvMulSV(1.0f / distance, v);
	}
	else
	{
		n = kvNormalize(kvCross(uA, uB));
		if (kvLengthSquared(n) == 0.0f)
		{
			// Parallel axes, or a capsule collapsed to a sphere: any perpendicular of the axis there is.
			kvVec3 axis = kvLengthSquared(uA) > 0.0f ? uA : uB;
			n = kvLengthSquared(axis) > 0.0f ? kvPerp(axis) : kvVec3_axisY;
		}
		// The cross product's sign depends on the order in which the capsules list their ends, so
		// it can point either way. The centres settle it; a wrong sign would pull the capsules
		// further into each other.
		if (kvDot(n, kvSub(centerB, centerA)) < 0.0f)
		{
			n = kvNeg(n);
		}
	}

	kvLocalManifoldPoint* mp = m->points + 0;
	mp->point = kvMulSV(0.5f, kvAdd(kvMulAdd(c1, rA, n), kvMulSub(c2, rB, n)));
	mp->separation = distance - (rA + rB);
	mp->id = 0;
	m->normal = n;
	m->pointCount = 1;
}

// Makes up to two points in A's frame. Nearly parallel capsules get one at either end of their
// overlap, so they can rest without rocking; other pairs, and parallel ones whose two points can't
// be built, get a single point from the closest points of the axes. A capacity below two yields
// nothing, even where one point would do.
void kvCollideCapsules(kvLocalManifold* m, int32_t capacity, const kvCapsule* a, const kvCapsule* b, kvTransform xf)
{
	m->pointCount = 0;
	if (capacity < 2)
	{
		return;
	}

	float linearSlop = KV_LINEAR_SLOP;
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;

	kvVec3 a1 = a->center1;
	kvVec3 a2 = a->center2;
	kvVec3 b1 = kvTransformPoint(xf, b->center1);
	kvVec3 b2 = kvTransformPoint(xf, b->center2);
	float rA = a->radius;
	float rB = b->radius;
	float rSum = rA + rB;
	float maxDistance = rSum + speculativeDistance;

	kvVec3 centerA = kvMulSV(0.5f, kvAdd(a1, a2));
	kvVec3 centerB = kvMulSV(0.5f, kvAdd(b1, b2));

	// A segment shorter than the slop has no usable direction: it collides as a sphere at its centre.
	float lenA, lenB;
	// The directions are cleared for degenerate segments because later code reads a zero vector as
	// "no axis": kvMakeCapsulePoint then takes a perpendicular of the other capsule's axis, or the
	// y axis when both are zero.
	kvVec3 uA = kvGetLengthAndNormalize(&lenA, kvSub(a2, a1));
	kvVec3 uB = kvGetLengthAndNormalize(&lenB, kvSub(b2, b1));
	if (lenA < KV_FLT_EPSILON)
	{
		uA = kvVec3_zero;
	}
	if (lenB < KV_FLT_EPSILON)
	{
		uB = kvVec3_zero;
	}
	bool shortA = lenA < linearSlop;
	bool shortB = lenB < linearSlop;
	if (shortA)
	{
		a1 = a2 = centerA;
		uA = kvVec3_zero;
	}
	if (shortB)
	{
		b1 = b2 = centerB;
		uB = kvVec3_zero;
	}

	kvSegmentDistanceResult result = kvSegmentDistance(a1, a2, b1, b2);
	// This reach includes the speculative distance, so a pair with a small gap still gets a point
	// with positive separation. The two-point path below is stricter and wants both ends within
	// the radius sum.
	float d2 = kvDistanceSquared(result.closest1, result.closest2);
	if (d2 > maxDistance * maxDistance)
	{
		return;
	}

	float minDistance = 0.01f * linearSlop;
	if (shortA == false && shortB == false && d2 >= minDistance * minDistance)
	{
		kvVec3 cross = kvCross(uA, uB);
		// For unit directions the squared cross product is the squared sine of the angle between
		// them; 0.0025 is 0.05 squared, so the two-point path covers angles up to about 2.9
		// degrees.
		if (kvLengthSquared(cross) < 0.0025000002f)
		{
			// Nearly parallel: try two points at the ends of the overlap of B's segment with A's.
			kvClipVertex segment[2];
			segment[0].point = b1;
			segment[0].separation = 0.0f;
			segment[0].id = kvMakeFeaturePair(0, 0, 0, 0);
			segment[1].point = b2;
			segment[1].separation = 0.0f;
			segment[1].id = kvMakeFeaturePair(0, 1, 0, 1);

			// Two clips against planes through A's ends, facing outwards, leave the part of B's
			// segment that lies between them. With A from x = 0 to 4 and B from x = 3 to 9, the
			// piece from 3 to 4 survives. If B lies wholly beyond one end, fewer than two points
			// remain and the single point is used.
			bool clipped = kvClipSegment(segment, kvNeg(uA), -kvDot(uA, a1)) == 2 &&
						   kvClipSegment(segment, uA, kvDot(uA, a2)) == 2;
			if (clipped)
			{
				kvVec3 q1 = segment[0].point;
				kvVec3 q2 = segment[1].point;
				kvVec3 p1 = kvPointToSegmentDistance(a1, a2, q1);
				kvVec3 p2 = kvPointToSegmentDistance(a1, a2, q2);
				float dist1 = kvDistance(p1, q1);
				float dist2 = kvDistance(p2, q2);

				// A clipped end on A's axis has no direction; the single point below handles it.
				if (dist1 <= rSum && dist2 <= rSum && dist1 >= minDistance && dist2 >= minDistance)
				{
					kvVec3 u1 = kvMulSV(1.0f / dist1, kvSub(q1, p1));
					kvVec3 u2 = kvMulSV(1.0f / dist2, kvSub(q2, p2));
					// The manifold has one normal for both points, so the two directions are
					// averaged; for nearly parallel axes on one side of each other they differ
					// little. Each separation still uses its own end's distance.
					kvVec3 n = kvNormalize(kvAdd(u1, u2));

					m->points[0].point = kvMulSV(0.5f, kvAdd(kvMulAdd(p1, rA, u1), kvMulSub(q1, rB, n)));
					m->points[0].separation = dist1 - rSum;
					m->points[0].id = segment[0].id;
					m->points[1].point = kvMulSV(0.5f, kvAdd(kvMulAdd(p2, rA, u2), kvMulSub(q2, rB, n)));
					m->points[1].separation = dist2 - rSum;
					m->points[1].id = segment[1].id;
					m->normal = n;
					m->pointCount = 2;
					return;
				}
			}
		}
	}

	kvMakeCapsulePoint(m, result.closest1, rA, result.closest2, rB, uA, uB, centerA, centerB);
}

// Hull against sphere and capsule

void kvCollideHullAndSphere(kvLocalManifold* m, int32_t capacity, const kvHull* hull, const kvSphere* sphere,
							kvSimplexCache* cache, kvTransform xf)
{
	m->pointCount = 0;
	if (capacity <= 0)
	{
		return;
	}

	kvVec3 c = kvTransformPoint(xf, sphere->center);
	float r = sphere->radius;

	kvDistanceInput input;
	input.proxyA = kvShapeProxy{ kvGetHullPoints(hull), hull->vertexCount, 0.0f };
	input.proxyB = kvShapeProxy{ &c, 1, 0.0f };
	input.transform = kvTransform_identity;
	input.useRadii = false;
	kvDistanceOutput output = kvShapeDistance(&input, cache, nullptr, 0);
	if (output.distance > r + KV_SPECULATIVE_DISTANCE)
	{
		// A pair out of reach gives up its simplex, so the next query starts afresh instead of
		// from features chosen for a distant pose.
		memset(cache, 0, sizeof(kvSimplexCache));
		return;
	}

	kvVec3 n;
	float separation;
	if (output.distance > 1.1920929e-05f)
	{
		n = kvNormalize(kvSub(output.pointB, output.pointA));
		separation = output.distance - r;
	}
	else
	{
		// The centre is on or inside the hull: push out through the nearest face.
		const kvPlane* planes = kvGetHullPlanes(hull);
		// Signed distances to the face planes are zero or negative for a centre inside, and the
		// largest belongs to the face that needs the shortest push. Distances of -0.3 and -0.1
		// pick the second; with radius 0.5 the separation becomes -0.6.
		float best = -KV_FLT_MAX;
		int32_t bestFace = 0;
		for (int32_t i = 0; i < hull->faceCount; ++i)
		{
			float s = kvDot(planes[i].normal, c) - planes[i].offset;
			if (s > best)
			{
				best = s;
				bestFace = i;
			}
		}
		n = planes[bestFace].normal;
		separation = best - r;
	}

	// Subtracting k along n drops the centre onto the plane through pointA. Outside the hull, with
	// the centre 0.3 away and radius 0.5, the hull surface is 0.3 back along n and the sphere
	// surface 0.5 back, so the point lies 0.4 back and the separation is -0.2.
	float k = kvDot(kvSub(c, output.pointA), n);
	kvLocalManifoldPoint* mp = m->points + 0;
	mp->point = kvMulSV(0.5f, kvAdd(kvMulSub(c, k, n), kvMulSub(c, r, n)));
	mp->separation = separation;
	mp->id = 0;
	m->normal = n;
	m->pointCount = 1;
}

// Gives the segment's ends distinct ids before clipping, so that the two contact points made from
// them can be told apart.
static void kvMakeSegment(kvClipVertex segment[2], kvVec3 b1, kvVec3 b2)
{
	segment[0].point = b1;
	segment[0].separation = 0.0f;
	segment[0].id = kvMakeFeaturePair(0, 0, 0, 0);
	segment[1].point = b2;
	segment[1].separation = 0.0f;
	segment[1].id = kvMakeFeaturePair(0, 1, 0, 1);
}

// Two points midway between the face plane and the capsule surface.
static void kvWriteHullFaceSegment(kvLocalManifold* m, const kvClipVertex segment[2], kvPlane plane, float r)
{
	// For an end at signed distance s from the plane, the plane is s back along the normal and the
	// capsule surface r back, so the midpoint is half of s + r back. With s = 0.2 and r = 0.5 the
	// point moves 0.35 and the separation is -0.3.
	for (int32_t i = 0; i < 2; ++i)
	{
		float s = kvDot(plane.normal, segment[i].point) - plane.offset;
		m->points[i].point = kvMulSub(segment[i].point, 0.5f * (s + r), plane.normal);
		m->points[i].separation = s - r;
		m->points[i].id = segment[i].id;
	}
	m->normal = plane.normal;
	m->pointCount = 2;
}

// Builds one point where a hull edge and the capsule's axis pass closest, taking both as infinite
// lines. It returns false and leaves the manifold untouched when either closest point falls
// outside its segment, so a caller may keep face points it wrote earlier. The edge must be the
// first of a half-edge pair: edge + 1 is its twin, whose origin is the other end.
bool kvBuildHullAndCapsuleEdgeContact(kvLocalManifold* m, const kvHull* hull, int32_t edge, kvVec3 axis, kvVec3 b1,
									  kvVec3 b2, float r)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	kvVec3 p = points[edges[edge].origin];
	kvVec3 q = points[edges[edge + 1].origin];
	kvLineDistanceResult line = kvLineDistance(p, kvSub(q, p), b1, kvSub(b2, b1));
	if (0.0f <= line.fraction1 && line.fraction1 <= 1.0f && 0.0f <= line.fraction2 && line.fraction2 <= 1.0f)
	{
		m->normal = axis;
		m->points[0].point = kvMulSV(0.5f, kvMulSub(kvAdd(line.closest1, line.closest2), r, axis));
		m->points[0].separation = kvDot(kvSub(line.closest2, line.closest1), axis) - r;
		m->points[0].id = kvMakeFeaturePair(0, 0, 1, (uint8_t)edge);
		m->pointCount = 1;
		return true;
	}
	return false;
}

// Deep path of the capsule: the segment touches or enters the hull.
static void kvCollideHullAndCapsuleDeep(kvLocalManifold* m, const kvHull* hull, kvVec3 b1, kvVec3 b2, float r)
{
	float linearSlop = KV_LINEAR_SLOP;
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	kvVec3 ends[2] = { b1, b2 };

	// Separating-axis search over the hull's faces: for each normal the lower end of the segment
	// is measured, and the face with the greatest separation wins. That end is remembered for the
	// last-resort point. A separation above the radius proves the capsule clear of the hull.
	int32_t faceIndex = 0;
	int32_t faceEnd = 0;
	float faceSeparation = -KV_FLT_MAX;
	for (int32_t i = 0; i < hull->faceCount; ++i)
	{
		int32_t k = kvGetPointSupport(ends, 2, kvNeg(planes[i].normal));
		float s = kvDot(planes[i].normal, ends[k]) - planes[i].offset;
		if (s > faceSeparation)
		{
			faceSeparation = s;
			faceIndex = i;
			faceEnd = k;
		}
	}
	if (faceSeparation > r)
	{
		return;
	}

	kvVec3 e = kvSub(b2, b1);
	// The square of 0.005 times the segment's length. If neither adjacent face normal has a larger
	// component along the segment, the segment is almost parallel to the hull edge and their
	// common perpendicular is too ill-defined to use.
	float edgeTolerance = 2.5e-05f * kvLengthSquared(e);
	int32_t edgeIndex = -1;
	float edgeSeparation = -KV_FLT_MAX;
	kvVec3 edgeAxis = kvVec3_zero;
	for (int32_t h = 0; h + 1 < hull->edgeCount; h += 2)
	{
		kvVec3 nL = planes[edges[h].face].normal;
		kvVec3 nR = planes[edges[h + 1].face].normal;
		float d1 = kvDot(nL, e);
		float d2 = kvDot(nR, e);
		// An edge counts only if the segment direction lies on opposite sides of its two face
		// normals; then some direction between those normals is perpendicular to the segment. A
		// zero-length segment gives zero products, so it skips the edges and is handled by faces
		// alone.
		if (d1 * d2 >= 0.0f || kvMaxFloat(d1 * d1, d2 * d2) < edgeTolerance)
		{
			continue;
		}
		// Blends the normals so the result has no component along the segment. With d1 = 0.6 and
		// d2 = -0.2, t is 0.75 and 0.25 * 0.6 - 0.75 * 0.2 = 0. Both normals are perpendicular to
		// the hull edge, so the axis is too, and one point from each line is enough to measure the
		// separation.
		float t = d1 / (d1 - d2);
		kvVec3 axis = kvNormalize(kvAdd(kvMulSV(1.0f - t, nL), kvMulSV(t, nR)));
		float s = kvDot(axis, kvSub(b2, points[edges[h + 1].origin]));
		if (s > edgeSeparation)
		{
			edgeSeparation = s;
			edgeIndex = h;
			edgeAxis = axis;
		}
	}
	if (edgeSeparation > r)
	{
		return;
	}

	kvClipVertex segment[2];
	kvMakeSegment(segment, b1, b2);
	float faceContactSeparation = faceSeparation - r;
	if (kvClipSegmentToHullFace(segment, hull, faceIndex) == 2)
	{
		kvPlane plane = planes[faceIndex];
		float s1 = kvDot(plane.normal, segment[0].point) - plane.offset;
		float s2 = kvDot(plane.normal, segment[1].point) - plane.offset;
		if (s1 <= speculativeDistance || s2 <= speculativeDistance)
		{
			kvWriteHullFaceSegment(m, segment, plane, r);
			faceContactSeparation = kvMinFloat(m->points[0].separation, m->points[1].separation);
		}
	}

	// Faces are preferred because they can give two points; the edge must be better by more than a
	// slop. Without that bias nearly equal axes could swap from step to step and change the point
	// count. If the edge build fails, the face points are still there and stand.
	if (edgeIndex != -1 && (m->pointCount == 0 || linearSlop + faceContactSeparation < edgeSeparation - r))
	{
		if (kvBuildHullAndCapsuleEdgeContact(m, hull, edgeIndex, edgeAxis, b1, b2, r))
		{
			return;
		}
	}

	if (m->pointCount > 0)
	{
		return;
	}

	// Every clip failed although the segment is inside the hull: one point from the best axis.
	if (edgeIndex != -1 && edgeSeparation > faceSeparation)
	{
		kvVec3 p = points[edges[edgeIndex].origin];
		kvVec3 q = points[edges[edgeIndex + 1].origin];
		kvSegmentDistanceResult closest = kvSegmentDistance(p, q, b1, b2);
		m->normal = edgeAxis;
		m->points[0].point = kvMulSV(0.5f, kvMulSub(kvAdd(closest.closest1, closest.closest2), r, edgeAxis));
		m->points[0].separation = edgeSeparation - r;
		m->points[0].id = kvMakeFeaturePair(0, 0, 1, (uint8_t)edgeIndex);
	}
	else
	{
		kvVec3 n = planes[faceIndex].normal;
		m->normal = n;
		m->points[0].point = kvMulSub(ends[faceEnd], 0.5f * (faceSeparation + r), n);
		m->points[0].separation = faceSeparation - r;
		m->points[0].id = kvMakeFeaturePair(0, (uint8_t)faceEnd, 0, (uint8_t)faceEnd);
	}
	m->pointCount = 1;
}

// Measures the distance between hull and bare axis, then chooses: no contact when out of reach,
// the separating-axis path when the axis touches the hull and the distance has no direction,
// otherwise a contact along the query's normal. The capsule stays in its own frame for the query,
// so xf goes in with it and center1 and center2 must lie next to each other in memory.
void kvCollideHullAndCapsule(kvLocalManifold* m, int32_t capacity, const kvHull* hull, const kvCapsule* capsule,
							 kvSimplexCache* cache, kvTransform xf)
{
	m->pointCount = 0;
	if (capacity < 2)
	{
		return;
	}

	float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	float r = capsule->radius;

	kvDistanceInput input;
	input.proxyA = kvShapeProxy{ kvGetHullPoints(hull), hull->vertexCount, 0.0f };
	input.proxyB = kvShapeProxy{ &capsule->center1, 2, 0.0f };
	input.transform = xf;
	input.useRadii = false;
	kvDistanceOutput output = kvShapeDistance(&input, cache, nullptr, 0);
	if (output.distance > r + speculativeDistance)
	{
		memset(cache, 0, sizeof(kvSimplexCache));
		return;
	}

	kvVec3 b1 = kvTransformPoint(xf, capsule->center1);
	kvVec3 b2 = kvTransformPoint(xf, capsule->center2);
	if (output.distance <= 1.1920929e-05f)
	{
		kvCollideHullAndCapsuleDeep(m, hull, b1, b2, r);
		return;
	}

	kvVec3 n = output.normal;
	int32_t face = kvFindHullSupportFace(hull, n);
	if (face >= 0)
	{
		kvPlane plane = kvGetHullPlanes(hull)[face];
		// 0.998 is the cosine of about 3.6 degrees. Within that, the separation direction is taken
		// to be the face's own and the plane's normal replaces it, so both points share one exact
		// normal.
		if (kvAbsFloat(kvDot(n, plane.normal)) > 0.998f)
		{
			// Lying flat on the face: two points from the part of the segment over it.
			kvClipVertex segment[2];
			kvMakeSegment(segment, b1, b2);
			if (kvClipSegmentToHullFace(segment, hull, face) == 2)
			{
				float s1 = kvDot(plane.normal, segment[0].point) - plane.offset;
				float s2 = kvDot(plane.normal, segment[1].point) - plane.offset;
				// One end within reach is enough; the other is written as well, with its own,
				// possibly large, positive separation. If neither qualifies or clipping loses an
				// end, the single closest point below is used.
				if (s1 <= r + speculativeDistance || s2 <= r + speculativeDistance)
				{
					kvWriteHullFaceSegment(m, segment, plane, r);
					return;
				}
			}
		}
	}

	m->normal = n;
	m->points[0].point = kvMulSV(0.5f, kvMulSub(kvAdd(output.pointA, output.pointB), r, n));
	m->points[0].separation = output.distance - r;
	m->points[0].id = 0;
	m->pointCount = 1;
}

// Hull against hull

// Vertex with the smallest dot(v, direction), four at a time over the hull's four-wide copy.
static int32_t kvFindDeepestVertex(const kvHull* hull, kvVec3 direction)
{
	const float* soa = kvGetHullSoaPoints(hull);
	// The copy holds x, then y, then z, each run rounded up to a multiple of four: 10 vertices
	// take 12 slots, so y starts at 12 and z at 24. This must match the layout the hull was built
	// with.
	int32_t padded = (hull->vertexCount + 3) & ~3;
	kvVec3 center = kvAABB_Center(hull->aabb);
	kvVec3 extent = kvAABB_Extents(hull->aabb);
	return kvFindPackedSupport(kvFloatTag{}, soa, soa + padded, soa + 2 * padded, padded, hull->vertexCount, direction,
							   center, extent);
}

static kvSATQuery kvEmptyQuery(int32_t type)
{
	kvSATQuery q;
	// Minus infinity lets the first measured axis win whatever its value, and index -1 tells
	// callers that no axis of this kind was found, which is common for edges.
	q.normal = kvVec3_zero;
	q.separation = -INFINITY;
	q.indexA = -1;
	q.indexB = -1;
	q.type = type;
	return q;
}

// Separating-axis test in A's frame, with normals kept pointing from A to B. It records the best
// axis of each kind: A's faces, B's faces, then edge pairs, the costliest, last. With earlyOut it
// stops at the first axis separated by more than the speculative distance and names it in
// separatedType; the later queries may then be empty and must not be compared.
kvSATResult kvComputeSeparatingAxis(const kvHull* hullA, const kvHull* hullB, kvTransform xf, bool earlyOut)
{
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	kvSATResult result;
	result.faceA = kvEmptyQuery(KV_SAT_FACE_A);
	result.faceB = kvEmptyQuery(KV_SAT_FACE_B);
	result.edge = kvEmptyQuery(KV_SAT_EDGES);
	result.separatedType = 0;

	kvQuat q = xf.q;
	kvVec3 t = xf.p;
	const kvVec3* pointsA = kvGetHullPoints(hullA);
	const kvVec3* pointsB = kvGetHullPoints(hullB);
	const kvPlane* planesA = kvGetHullPlanes(hullA);
	const kvPlane* planesB = kvGetHullPlanes(hullB);

	// Faces of A against B's deepest vertex.
	for (int32_t i = 0; i < hullA->faceCount; ++i)
	{
		kvVec3 n = planesA[i].normal;
		// The normal is rotated into B's frame once, rather than all of B's vertices into A's. The
		// dot product is unchanged by rotation, so the separation is the face's distance to B's
		// origin plus the vertex's extent along nB.
		kvVec3 nB = kvInvRotateVector(q, n);
		int32_t v = kvFindDeepestVertex(hullB, nB);
		float s = (kvDot(n, t) - planesA[i].offset) + kvDot(nB, pointsB[v]);
		if (s > result.faceA.separation)
		{
			result.faceA = kvSATQuery{ n, s, i, v, KV_SAT_FACE_A };
			if (earlyOut && s > speculativeDistance)
			{
				result.separatedType = KV_SAT_FACE_A;
				return result;
			}
		}
	}

	// Faces of B against A's deepest vertex.
	for (int32_t j = 0; j < hullB->faceCount; ++j)
	{
		kvVec3 k = kvRotateVector(q, planesB[j].normal);
		int32_t u = kvFindDeepestVertex(hullA, k);
		float s = kvDot(k, kvSub(pointsA[u], t)) - planesB[j].offset;
		if (s > result.faceB.separation)
		{
			// k points out of B, so it is negated to run from A to B. The indices keep their sides
			// as well: indexA is a vertex here and indexB the face, the reverse of a face A query.
			result.faceB = kvSATQuery{ kvNeg(k), s, u, j, KV_SAT_FACE_B };
			if (earlyOut && s > speculativeDistance)
			{
				result.separatedType = KV_SAT_FACE_B;
				return result;
			}
		}
	}

	if (hullB->edgeCount < 2)
	{
		return result;
	}

	// Edge pairs whose Gauss-map arcs cross are faces of the Minkowski difference. A's edges are
	// gathered once into four-wide arrays; most pairs fail the arc test, which runs four A edges
	// against one B edge at a time, and the few that pass are measured one by one in order.
	const kvHullHalfEdge* edgesA = kvGetHullEdges(hullA);
	const kvHullHalfEdge* edgesB = kvGetHullEdges(hullB);
	enum
	{
		capacityA = KV_HULL_MAX_EDGES / 2
	};
	float n1x[capacityA], n1y[capacityA], n1z[capacityA];
	float n2x[capacityA], n2y[capacityA], n2z[capacityA];
	float ex[capacityA], ey[capacityA], ez[capacityA];
	float tol[capacityA];
	// Half-edges come in twin pairs, so there are half as many edges: a box has 24 half-edges and
	// 12 edges. The count is rounded up to a multiple of four so the loads below read whole
	// groups.
	int32_t countA = hullA->edgeCount / 2;
	int32_t paddedA = (countA + 3) & ~3;
	for (int32_t i = 0; i < paddedA; ++i)
	{
		// Padding lanes have zero vectors, so their products never pass the sign tests.
		kvVec3 nA1 = kvVec3_zero, nA2 = kvVec3_zero, eA = kvVec3_zero;
		if (i < countA)
		{
			int32_t a = 2 * i;
			nA1 = planesA[edgesA[a].face].normal;
			nA2 = planesA[edgesA[a + 1].face].normal;
			eA = kvSub(pointsA[edgesA[a + 1].origin], pointsA[edgesA[a].origin]);
		}
		n1x[i] = nA1.x, n1y[i] = nA1.y, n1z[i] = nA1.z;
		n2x[i] = nA2.x, n2y[i] = nA2.y, n2z[i] = nA2.z;
		ex[i] = eA.x, ey[i] = eA.y, ez[i] = eA.z;
		tol[i] = 2.5e-05f * kvLengthSquared(eA);
	}

	kvFloatTag w;
	kvFloatW margin = kvSplatW(w, -0.0001f);
	int32_t countB = hullB->edgeCount / 2;
	for (int32_t jb = 0; jb < countB; ++jb)
	{
		int32_t b = 2 * jb;
		kvVec3 nB1 = kvRotateVector(q, planesB[edgesB[b].face].normal);
		kvVec3 nB2 = kvRotateVector(q, planesB[edgesB[b + 1].face].normal);
		kvVec3 xB1 = kvTransformPoint(xf, pointsB[edgesB[b].origin]);
		kvVec3 eB = kvSub(kvTransformPoint(xf, pointsB[edgesB[b + 1].origin]), xB1);
		kvFloatW b1x = kvSplatW(w, nB1.x), b1y = kvSplatW(w, nB1.y), b1z = kvSplatW(w, nB1.z);
		kvFloatW b2x = kvSplatW(w, nB2.x), b2y = kvSplatW(w, nB2.y), b2z = kvSplatW(w, nB2.z);
		kvFloatW ebx = kvSplatW(w, eB.x), eby = kvSplatW(w, eB.y), ebz = kvSplatW(w, eB.z);
		for (int32_t i = 0; i < paddedA; i += 4)
		{
			kvFloatW eax = kvLoadW(w, ex + i), eay = kvLoadW(w, ey + i), eaz = kvLoadW(w, ez + i);
			// Same operation order as kvDot, so every lane equals the scalar value.
			kvFloatW c1 = kvAddW(kvAddW(kvMulW(b1x, eax), kvMulW(b1y, eay)), kvMulW(b1z, eaz));
			kvFloatW c2 = kvAddW(kvAddW(kvMulW(b2x, eax), kvMulW(b2y, eay)), kvMulW(b2z, eaz));
			kvFloatW a1 = kvAddW(kvAddW(kvMulW(kvLoadW(w, n1x + i), ebx), kvMulW(kvLoadW(w, n1y + i), eby)),
								 kvMulW(kvLoadW(w, n1z + i), ebz));
			kvFloatW a2 = kvAddW(kvAddW(kvMulW(kvLoadW(w, n2x + i), ebx), kvMulW(kvLoadW(w, n2y + i), eby)),
								 kvMulW(kvLoadW(w, n2z + i), ebz));
			// The first two tests ask that each edge's direction separates the other edge's two
			// face normals, so the arcs cross each other's great circles. The third rejects arcs
			// that do so on opposite sides of the sphere. The last drops nearly parallel edges,
			// whose axis would be noise.
			kvFloatW pass = kvAndW(kvLessW(kvMulW(c1, c2), margin), kvLessW(kvMulW(a1, a2), margin));
			pass = kvAndW(pass, kvLessW(kvMulW(c1, a2), margin));
			pass = kvAndW(pass, kvGreaterW(kvMaxW(kvMulW(c1, c1), kvMulW(c2, c2)), kvLoadW(w, tol + i)));
			int32_t mask = kvMoveMaskW(pass);
			// Takes the passing lanes from lowest to highest, clearing one bit a turn. As a new
			// axis must be strictly better, ties keep the earlier edge pair and the outcome
			// doesn't depend on the lane width.
			while (mask != 0)
			{
				int32_t lane = __builtin_ctz((uint32_t)mask);
				mask &= mask - 1;
				int32_t k = i + lane;
				float d1 = kvGetLaneW(c1, lane);
				float d2 = kvGetLaneW(c2, lane);
				// The blend of B's two normals that is perpendicular to A's edge, found from where
				// the dot product changes sign. It points out of B, hence the negation. Both edges
				// are perpendicular to it, so their first vertices suffice for the separation.
				float u = d1 / (d1 - d2);
				kvVec3 axis = kvNeg(kvNormalize(kvAdd(nB1, kvMulSV(u, kvSub(nB2, nB1)))));
				float s = kvDot(axis, kvSub(xB1, pointsA[edgesA[2 * k].origin]));
				if (s > result.edge.separation)
				{
					result.edge = kvSATQuery{ axis, s, 2 * k, b, KV_SAT_EDGES };
					if (earlyOut && s > speculativeDistance)
					{
						result.separatedType = KV_SAT_EDGES;
						return result;
					}
				}
			}
		}
	}
	return result;
}

// Picks up to four points that keep the contact area wide and the deep points in: an extreme one,
// the farthest from it, the one spanning the largest triangle, and the one lying farthest outside
// that triangle. Chosen entries are overwritten by the last one, so the candidate array is
// consumed. Fewer points come back when the rest add too little.
int32_t kvReduceToFourPoints(kvLocalManifoldPoint* out, kvLocalManifoldPoint* candidates, int32_t count,
									kvVec3 n)
{
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	kvVec3 w;
	// Builds a direction in the contact plane; each branch gives a vector whose dot product with n
	// cancels to zero and which is not itself zero. For n = (0, 1, 0) it is (0.67, 0, 0.42) before
	// normalising. Fixed factors make the starting corner depend on the normal alone.
	if (n.x < -0.5f || n.x > 0.5f)
	{
		w = kvVec3{ 0.67f * n.y - 0.42f * n.z, -0.67f * n.x, 0.42f * n.x };
	}
	else if (n.y < -0.5f || n.y > 0.5f)
	{
		w = kvVec3{ 0.67f * n.y, -0.67f * n.x - 0.42f * n.z, 0.42f * n.y };
	}
	else
	{
		w = kvVec3{ 0.67f * n.z, -0.42f * n.z, 0.42f * n.y - 0.67f * n.x };
	}
	w = kvNormalize(w);

	int32_t best = -1;
	float bestScore = -KV_FLT_MAX;
	for (int32_t i = 0; i < count; ++i)
	{
		if (candidates[i].separation > speculativeDistance)
		{
			continue;
		}
		float score = kvDot(candidates[i].point, w) - candidates[i].separation;
		if (bestScore < 0.95f * score)
		{
			bestScore = score;
			best = i;
		}
	}
	if (best < 0)
	{
		return 0;
	}
	out[0] = candidates[best];
	candidates[best] = candidates[--count];
	kvVec3 p1 = out[0].point;

	best = -1;
	bestScore = 0.0f;
	for (int32_t i = 0; i < count; ++i)
	{
		kvVec3 d = kvSub(candidates[i].point, p1);
		d = kvMulSub(d, kvDot(d, n), n);
		float deep = kvMaxFloat(-candidates[i].separation, 0.0f);
		float score = kvLengthSquared(d) + 4.0f * deep * deep;
		// A later candidate must win by about five percent, so tiny changes don't alter the choice
		// among equals: against a best of 2.0, a score of 2.1 gives 1.995 and loses, 2.2 gives
		// 2.09 and wins. Depth counts here beside distance in the plane, so a deep point can beat
		// a farther shallow one.
		if (bestScore < 0.95f * score)
		{
			bestScore = score;
			best = i;
		}
	}
	if (best < 0 || bestScore < speculativeDistance * speculativeDistance)
	{
		return 1;
	}
	out[1] = candidates[best];
	candidates[best] = candidates[--count];
	kvVec3 p2 = out[1].point;

	best = -1;
	bestScore = speculativeDistance * speculativeDistance;
	float bestArea = 0.0f;
	for (int32_t i = 0; i < count; ++i)
	{
		// Twice the signed area of the triangle with p1 and p2. Its size picks the third point;
		// its sign tells which way round the three run, and the last step needs that.
		float area = kvDot(n, kvCross(kvSub(p2, p1), kvSub(candidates[i].point, p1)));
		if (bestScore <= 0.95f * kvAbsFloat(area))
		{
			bestScore = kvAbsFloat(area);
			bestArea = area;
			best = i;
		}
	}
	if (best < 0)
	{
		return 2;
	}
	out[2] = candidates[best];
	candidates[best] = candidates[--count];
	kvVec3 p3 = out[2].point;
	float sigma = bestArea >= 0.0f ? 1.0f : -1.0f;

	best = -1;
	bestScore = speculativeDistance * speculativeDistance;
	for (int32_t i = 0; i < count; ++i)
	{
		kvVec3 p = candidates[i].point;
		// Positive when the candidate lies beyond that side of the triangle, whichever way it
		// winds, thanks to sigma. With n along z, corners (0,0), (2,0), (0,2) and a candidate at
		// (2,2), the three values are -4, 4 and -4, so it scores 4. Points inside score negative
		// and are refused.
		float s1 = sigma * kvDot(n, kvCross(kvSub(p, p1), kvSub(p2, p1)));
		float s2 = sigma * kvDot(n, kvCross(kvSub(p, p2), kvSub(p3, p2)));
		float s3 = sigma * kvDot(n, kvCross(kvSub(p, p3), kvSub(p1, p3)));
		float score = kvMaxFloat(s1, kvMaxFloat(s2, s3));
		if (bestScore < 0.95f * score)
		{
			bestScore = score;
			best = i;
		}
	}
	if (best < 0)
	{
		return 3;
	}
	out[3] = candidates[best];
	return 4;
}

#define KV_MAX_INCIDENT_POINTS 64
// An incident face clipped by every edge of a reference face gains at most one vertex per edge.
#define KV_CLIP_BUFFER_SIZE (KV_MAX_INCIDENT_POINTS + KV_HULL_MAX_VERTICES)

// Clips the face of the incident hull that best opposes the reference face against the reference
// face's sides, and turns what is left into points. It works in the reference hull's frame; xf
// brings the incident hull there. On success it fills the manifold and cache; on failure it clears
// the cache and leaves the manifold as it was.
bool kvBuildFaceAContact(kvLocalManifold* m, int32_t capacity, const kvHull* reference, const kvHull* incident,
						 int32_t referenceFace, int32_t incidentVertex, kvTransform xf, kvSATCache* cache)
{
	const kvPlane plane = kvGetHullPlanes(reference)[referenceFace];
	kvVec3 n = plane.normal;
	int32_t face = kvFindIncidentFace(incident, incidentVertex, kvInvRotateVector(xf.q, n));

	kvClipVertex buffer1[KV_CLIP_BUFFER_SIZE];
	kvClipVertex buffer2[KV_CLIP_BUFFER_SIZE];
	kvClipVertex* in = buffer1;
	kvClipVertex* out = buffer2;

	const kvVec3* incidentPoints = kvGetHullPoints(incident);
	const kvHullHalfEdge* incidentEdges = kvGetHullEdges(incident);
	int32_t first = kvGetHullFaceEdges(incident)[face];
	int32_t count = 0;
	int32_t e = first;
	// Walks the face's ring, storing the end vertex of each half-edge with an id made from the two
	// half-edges that meet there. The limit keeps a long ring within the buffer.
	while (count < KV_MAX_INCIDENT_POINTS)
	{
		int32_t next = incidentEdges[e].next;
		kvVec3 p = kvTransformPoint(xf, incidentPoints[incidentEdges[next].origin]);
		in[count].point = p;
		in[count].separation = kvDot(n, p) - plane.offset;
		in[count].id = kvMakeFeaturePair(1, (uint8_t)e, 1, (uint8_t)next);
		count += 1;
		if (next == first)
		{
			break;
		}
		e = next;
	}

	const kvVec3* referencePoints = kvGetHullPoints(reference);
	const kvHullHalfEdge* referenceEdges = kvGetHullEdges(reference);
	int32_t firstRef = kvGetHullFaceEdges(reference)[referenceFace];
	int32_t h = firstRef;
	bool failed = false;
	for (int32_t guard = 0; guard < reference->edgeCount; ++guard)
	{
		int32_t next = referenceEdges[h].next;
		kvVec3 p = referencePoints[referenceEdges[h].origin];
		kvVec3 q = referencePoints[referenceEdges[next].origin];
		// With the ring counter-clockwise seen from outside, edge direction cross normal points
		// away from the face: for an edge along +x and a normal along +z it is -y, while the
		// interior lies at +y. What lies behind this plane is kept.
		kvVec3 side = kvCross(kvNormalize(kvSub(q, p)), n);
		kvPlane clipPlane = { side, kvDot(side, p) };
		count = kvClipPolygon(out, in, count, (uint8_t)h, clipPlane, plane);
		// The buffers change places after each clip, so the newest polygon is in the input one for
		// the next side and for the code after the loop. Fewer than three vertices means no area
		// is left over the reference face.
		kvClipVertex* swap = in;
		in = out;
		out = swap;
		if (count < 3)
		{
			failed = true;
			break;
		}
		h = next;
		if (h == firstRef)
		{
			break;
		}
	}

	if (failed == false)
	{
		count = kvMinInt(count, KV_MAX_INCIDENT_POINTS);
		kvLocalManifoldPoint candidates[KV_MAX_INCIDENT_POINTS];
		float minSeparation = KV_FLT_MAX;
		for (int32_t i = 0; i < count; ++i)
		{
			float s = in[i].separation;
			// Moves the vertex half its separation back, to midway between the two surfaces. A
			// vertex 0.02 below the reference plane rises by 0.01.
			candidates[i].point = kvMulSub(in[i].point, 0.5f * s, n);
			candidates[i].separation = s;
			candidates[i].id = in[i].id;
			candidates[i].triangleIndex = 0;
			minSeparation = kvMinFloat(minSeparation, s);
		}

		if (minSeparation < KV_SPECULATIVE_DISTANCE && capacity >= KV_MAX_MANIFOLD_POINTS)
		{
			m->normal = n;
			if (count <= KV_MAX_MANIFOLD_POINTS)
			{
				for (int32_t i = 0; i < count; ++i)
				{
					m->points[i] = candidates[i];
				}
				m->pointCount = count;
			}
			else
			{
				m->pointCount = kvReduceToFourPoints(m->points, candidates, count, n);
			}
			cache->separation = minSeparation;
			cache->type = KV_SAT_FACE_A;
			cache->indexA = (uint8_t)referenceFace;
			cache->indexB = (uint8_t)incidentVertex;
			return true;
		}
	}

	memset(cache, 0, sizeof(kvSATCache));
	return false;
}

bool kvBuildFaceBContact(kvLocalManifold* m, int32_t capacity, const kvHull* hullA, const kvHull* hullB,
						 int32_t vertexA, int32_t faceB, kvTransform xf, kvSATCache* cache)
{
	// Swaps the roles: B's face becomes the reference, in B's frame, with the inverse transform.
	// The result is then turned back: points go into A's frame, the normal is rotated and negated
	// to run from A to B again, and the feature pairs are flipped. The cache keeps its separation,
	// but its type and indices must be rewritten because they were stored with the hulls
	// exchanged.
	kvTransform xfInv = kvInvertTransform(xf);
	if (kvBuildFaceAContact(m, capacity, hullB, hullA, faceB, vertexA, xfInv, cache) == false)
	{
		return false;
	}

	m->normal = kvNeg(kvRotateVector(xf.q, m->normal));
	for (int32_t i = 0; i < m->pointCount; ++i)
	{
		m->points[i].point = kvTransformPoint(xf, m->points[i].point);
		m->points[i].id = kvFlipPair(m->points[i].id);
	}
	cache->type = KV_SAT_FACE_B;
	cache->indexA = (uint8_t)vertexA;
	cache->indexB = (uint8_t)faceB;
	return true;
}

bool kvBuildEdgeContact(kvVec3 normal, kvLocalManifold* m, const kvHull* hullA, const kvHull* hullB, int32_t edgeA,
						int32_t edgeB, kvSATCache* cache, kvTransform xf)
{
	const kvVec3* pointsA = kvGetHullPoints(hullA);
	const kvVec3* pointsB = kvGetHullPoints(hullB);
	const kvHullHalfEdge* edgesA = kvGetHullEdges(hullA);
	const kvHullHalfEdge* edgesB = kvGetHullEdges(hullB);
	kvVec3 a1 = pointsA[edgesA[edgeA].origin];
	kvVec3 a2 = pointsA[edgesA[edgeA + 1].origin];
	kvVec3 b1 = kvTransformPoint(xf, pointsB[edgesB[edgeB].origin]);
	kvVec3 b2 = kvTransformPoint(xf, pointsB[edgesB[edgeB + 1].origin]);
	// The closest points are found on the infinite lines, so they may fall beyond an edge's end;
	// such a pair has no true crossing and is refused, with the manifold untouched and the cache
	// cleared. The normal is supplied by the caller and must point from A to B.
	kvLineDistanceResult line = kvLineDistance(a1, kvSub(a2, a1), b1, kvSub(b2, b1));
	if (line.fraction1 < 0.0f || line.fraction1 > 1.0f || line.fraction2 < 0.0f || line.fraction2 > 1.0f)
	{
		memset(cache, 0, sizeof(kvSATCache));
		return false;
	}

	float separation = kvDot(kvSub(line.closest2, line.closest1), normal);
	m->normal = normal;
	m->points[0].point = kvMulSV(0.5f, kvAdd(line.closest1, line.closest2));
	m->points[0].separation = separation;
	m->points[0].id = kvMakeFeaturePair(0, (uint8_t)edgeA, 1, (uint8_t)edgeB);
	m->points[0].triangleIndex = 0;
	m->pointCount = 1;
	cache->separation = separation;
	cache->type = KV_SAT_EDGES;
	cache->indexA = (uint8_t)edgeA;
	cache->indexB = (uint8_t)edgeB;
	return true;
}

// The cached axis is accepted when the rebuilt contact stays within a slop of the stored one.
static bool kvAcceptCachedContact(const kvSATCache* cache, const kvSATCache* rebuilt)
{
	// The stored separation comes from the last full query and isn't refreshed by cache hits, so
	// slow drift adds up and ends in a full query once it reaches a slop. Comparing with the
	// previous step instead would let a stale axis live on.
	return kvAbsFloat(cache->separation - rebuilt->separation) < KV_LINEAR_SLOP;
}

// Re-tests the cached axis; true when the call is answered (separated or contact rebuilt).
static bool kvCollideHullsCached(kvLocalManifold* m, int32_t capacity, const kvHull* hullA, const kvHull* hullB,
								 kvSATCache* cache, kvTransform xf)
{
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	kvQuat q = xf.q;
	kvVec3 t = xf.p;
	// The builders write here and not into the caller's cache, because they clear it on failure
	// and would otherwise replace the stored separation that acceptance compares against.
	kvSATCache rebuilt = {};

	// Indices may come from a snapshot; use them only when they name real features.
	if (cache->type == KV_SAT_FACE_A && cache->indexA < hullA->faceCount)
	{
		kvPlane plane = kvGetHullPlanes(hullA)[cache->indexA];
		int32_t v = kvFindHullSupportVertex(hullB, kvNeg(kvInvRotateVector(q, plane.normal)));
		if (v < 0)
		{
			return false;
		}
		float s = kvDot(plane.normal, kvTransformPoint(xf, kvGetHullPoints(hullB)[v])) - plane.offset;
		// An axis that still separates the hulls settles the call with no points, however much its
		// separation has changed since it was stored. This is the cheap route for pairs that stay
		// near each other without touching.
		if (s >= speculativeDistance)
		{
			cache->hit = 1;
			return true;
		}
		if (kvBuildFaceAContact(m, capacity, hullA, hullB, cache->indexA, v, xf, &rebuilt) &&
			kvAcceptCachedContact(cache, &rebuilt))
		{
			cache->hit = 1;
			return true;
		}
	}
	else if (cache->type == KV_SAT_FACE_B && cache->indexB < hullB->faceCount)
	{
		kvPlane plane = kvGetHullPlanes(hullB)[cache->indexB];
		int32_t u = kvFindHullSupportVertex(hullA, kvNeg(kvRotateVector(q, plane.normal)));
		if (u < 0)
		{
			return false;
		}
		float s = kvDot(plane.normal, kvInvRotateVector(q, kvSub(kvGetHullPoints(hullA)[u], t))) - plane.offset;
		if (s >= speculativeDistance)
		{
			cache->hit = 1;
			return true;
		}
		// A rebuilt contact that isn't accepted has already been written to the manifold; the
		// caller must drop those points before it goes on.
		if (kvBuildFaceBContact(m, capacity, hullA, hullB, u, cache->indexB, xf, &rebuilt) &&
			kvAcceptCachedContact(cache, &rebuilt))
		{
			cache->hit = 1;
			return true;
		}
	}
	else if (cache->type == KV_SAT_EDGES && cache->indexA + 1 < hullA->edgeCount && cache->indexB + 1 < hullB->edgeCount)
	{
		int32_t a = cache->indexA;
		int32_t b = cache->indexB;
		const kvVec3* pointsA = kvGetHullPoints(hullA);
		const kvVec3* pointsB = kvGetHullPoints(hullB);
		const kvHullHalfEdge* edgesA = kvGetHullEdges(hullA);
		const kvHullHalfEdge* edgesB = kvGetHullEdges(hullB);
		const kvPlane* planesA = kvGetHullPlanes(hullA);
		const kvPlane* planesB = kvGetHullPlanes(hullB);

		kvVec3 vA1 = pointsA[edgesA[a].origin];
		kvVec3 vA2 = pointsA[edgesA[a + 1].origin];
		kvVec3 eA = kvSub(vA2, vA1);
		kvVec3 nB1 = kvRotateVector(q, planesB[edgesB[b].face].normal);
		kvVec3 nB2 = kvRotateVector(q, planesB[edgesB[b + 1].face].normal);
		kvVec3 xB1 = kvTransformPoint(xf, pointsB[edgesB[b].origin]);
		kvVec3 xB2 = kvTransformPoint(xf, pointsB[edgesB[b + 1].origin]);
		kvVec3 eB = kvSub(xB2, xB1);
		kvVec3 nA1 = planesA[edgesA[a].face].normal;
		kvVec3 nA2 = planesA[edgesA[a + 1].face].normal;
		float c1 = kvDot(nB1, eA);
		float c2 = kvDot(nB2, eA);
		float a1 = kvDot(nA1, eB);
		float a2 = kvDot(nA2, eB);
		// The same arc test as in the full query, but against plain zero instead of a small
		// negative margin, so a stored pair isn't lost for being close to the limit. If the hulls
		// have turned so that the arcs no longer cross, the axis means nothing and the full query
		// runs.
		if (c1 * c2 < 0.0f && a1 * a2 < 0.0f && a2 * c1 < 0.0f &&
			kvMaxFloat(c1 * c1, c2 * c2) >= 2.5e-05f * kvLengthSquared(eA))
		{
			float u = c1 / (c1 - c2);
			kvVec3 axis = kvNormalize(kvAdd(kvMulSV(1.0f - u, nB1), kvMulSV(u, nB2)));
			float s = kvDot(kvSub(vA2, xB2), axis);
			if (s > speculativeDistance)
			{
				cache->hit = 1;
				return true;
			}
			// The blended axis points out of B, so it is negated to give the builder the A to B
			// direction it expects.
			if (kvBuildEdgeContact(kvNeg(axis), m, hullA, hullB, a, b, &rebuilt, xf) &&
				kvAcceptCachedContact(cache, &rebuilt))
			{
				cache->hit = 1;
				return true;
			}
		}
	}
	return false;
}

// Last resort when an overlapping pair got no point because every clip failed: one point on the
// best axis, so the pair is still pushed apart.
static void kvMakeAxisPoint(kvLocalManifold* m, const kvHull* hullA, const kvHull* hullB, const kvSATResult* r,
							kvTransform xf)
{
	// The greatest separation is the shallowest overlap, so it needs the smallest push. Ties
	// favour A's faces, then B's.
	const kvSATQuery* best = &r->faceA;
	if (r->faceB.separation > best->separation)
	{
		best = &r->faceB;
	}
	if (r->edge.indexA != -1 && r->edge.separation > best->separation)
	{
		best = &r->edge;
	}

	kvVec3 n = best->normal;
	float s = best->separation;
	kvVec3 point;
	kvFeaturePair id;
	if (best->type == KV_SAT_FACE_A)
	{
		kvVec3 pB = kvTransformPoint(xf, kvGetHullPoints(hullB)[best->indexB]);
		// Half the separation along the axis puts the point midway between vertex and face plane.
		// The sign differs in the next branch because there the vertex belongs to A and the normal
		// points towards B's face, not away from A's.
		point = kvMulSub(pB, 0.5f * s, n);
		id = kvMakeFeaturePair(0, (uint8_t)best->indexA, 1, (uint8_t)best->indexB);
	}
	else if (best->type == KV_SAT_FACE_B)
	{
		kvVec3 pA = kvGetHullPoints(hullA)[best->indexA];
		point = kvMulAdd(pA, 0.5f * s, n);
		id = kvMakeFeaturePair(0, (uint8_t)best->indexA, 1, (uint8_t)best->indexB);
	}
	else
	{
		const kvHullHalfEdge* edgesA = kvGetHullEdges(hullA);
		const kvHullHalfEdge* edgesB = kvGetHullEdges(hullB);
		const kvVec3* pointsA = kvGetHullPoints(hullA);
		const kvVec3* pointsB = kvGetHullPoints(hullB);
		kvSegmentDistanceResult closest = kvSegmentDistance(
			pointsA[edgesA[best->indexA].origin], pointsA[edgesA[best->indexA + 1].origin],
			kvTransformPoint(xf, pointsB[edgesB[best->indexB].origin]),
			kvTransformPoint(xf, pointsB[edgesB[best->indexB + 1].origin]));
		point = kvMulSV(0.5f, kvAdd(closest.closest1, closest.closest2));
		id = kvMakeFeaturePair(0, (uint8_t)best->indexA, 1, (uint8_t)best->indexB);
	}

	m->normal = n;
	m->points[0].point = point;
	m->points[0].separation = s;
	m->points[0].id = id;
	m->points[0].triangleIndex = 0;
	m->pointCount = 1;
}

// Tries the axis cached by the previous call first and runs the full query only when that gives no
// answer. A face contact is then built, an edge contact replaces it if clearly better, and an
// overlapping pair left without points gets one from the best axis. The cache has to stay with its
// pair between calls, in the same hull order.
void kvCollideHulls(kvLocalManifold* m, int32_t capacity, const kvHull* hullA, const kvHull* hullB, kvSATCache* cache,
					kvTransform xf)
{
	m->pointCount = 0;
	if (capacity < KV_MAX_MANIFOLD_POINTS)
	{
		return;
	}

	cache->hit = 0;
	if (kvCollideHullsCached(m, capacity, hullA, hullB, cache, xf))
	{
		return;
	}

	// Full query.
	m->pointCount = 0;
	// Clears what a rejected cached attempt may have left, so that the point count tested below
	// reflects this query alone.
	memset(cache, 0, sizeof(kvSATCache));
	kvSATResult r = kvComputeSeparatingAxis(hullA, hullB, xf, true);

	if (r.separatedType != 0)
	{
		const kvSATQuery* axis = r.separatedType == KV_SAT_FACE_A ? &r.faceA : (r.separatedType == KV_SAT_FACE_B ? &r.faceB : &r.edge);
		// Stores the separating axis although there is no contact; on the next call it is the
		// first thing tested and may end the call at once.
		cache->separation = axis->separation;
		cache->type = (uint8_t)r.separatedType;
		cache->indexA = (uint8_t)axis->indexA;
		cache->indexB = (uint8_t)axis->indexB;
		return;
	}

	if (r.faceA.separation > r.faceB.separation)
	{
		kvBuildFaceAContact(m, capacity, hullA, hullB, r.faceA.indexA, r.faceA.indexB, xf, cache);
	}
	else
	{
		kvBuildFaceBContact(m, capacity, hullA, hullB, r.faceB.indexA, r.faceB.indexB, xf, cache);
	}

	// The comparison uses the separation of the clipped face contact, which the builder left in
	// the cache, not that of the face axis. When no face point was made, the edge is tried without
	// the slop bias.
	if (r.edge.indexA != -1 && (m->pointCount == 0 || KV_LINEAR_SLOP + cache->separation < r.edge.separation))
	{
		// Built in a separate manifold and cache, so that a failed edge leaves the face contact
		// and its cache entry intact.
		kvLocalManifoldPoint edgePoint = {};
		kvLocalManifold edgeManifold = {};
		edgeManifold.points = &edgePoint;
		kvSATCache edgeCache = {};
		kvBuildEdgeContact(r.edge.normal, &edgeManifold, hullA, hullB, r.edge.indexA, r.edge.indexB, &edgeCache, xf);
		if (edgeManifold.pointCount == 1)
		{
			m->normal = edgeManifold.normal;
			m->points[0] = edgePoint;
			m->pointCount = 1;
			*cache = edgeCache;
		}
	}

	float bestSeparation = kvMaxFloat(r.faceA.separation, kvMaxFloat(r.faceB.separation, r.edge.separation));
	// A pair with a gap may end without points, but an overlapping one must not, or the bodies
	// would sink further. The cache is cleared afterwards because this point wasn't made by a
	// builder that could rebuild it, so the next call starts with a full query.
	if (m->pointCount == 0 && bestSeparation < 0.0f)
	{
		kvMakeAxisPoint(m, hullA, hullB, &r, xf);
		memset(cache, 0, sizeof(kvSATCache));
	}
}
