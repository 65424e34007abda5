// Contact manifolds of convex pairs: spheres, capsules and hulls.
#include "convex_manifold.h"

#include "core.h"

// Spheres and capsules

// Shared tail of the sphere-like pairs: one point midway between the surfaces, no margin.
static void kvMakeSpherePoint(kvLocalManifold* m, kvVec3 cA, float rA, kvVec3 cB, float rB)
{
	kvVec3 v = kvSub(cB, cA);
	float d2 = kvLengthSquared(v);
	if (d2 > (rA + rB) * (rA + rB))
	{
		return;
	}

	float distance = sqrtf(d2);
	kvVec3 n = distance * distance > KV_NORMALIZE_EPSILON ? kvMulSV(1.0f / distance, v) : kvVec3_axisY;
	kvLocalManifoldPoint* mp = m->points + 0;
	mp->point = kvMulSV(0.5f, kvAdd(kvMulAdd(cA, rA, n), kvMulSub(cB, rB, n)));
	mp->separation = distance - (rA + rB);
	mp->id = 0;
	m->normal = n;
	m->pointCount = 1;
}

void kvCollideSpheres(kvLocalManifold* m, int32_t capacity, const kvSphere* a, const kvSphere* b, kvTransform xf)
{
	if (capacity <= 0)
	{
		return;
	}
	kvVec3 cB = kvTransformPoint(xf, b->center);
	kvMakeSpherePoint(m, a->center, a->radius, cB, b->radius);
}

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

void kvCollideCapsules(kvLocalManifold* m, int32_t capacity, const kvCapsule* a, const kvCapsule* b, kvTransform xf)
{
	m->pointCount = 0;
	if (capacity < 2)
	{
		return;
	}

	float linearSlop = KV_LINEAR_SLOP;
	float speculativeDistance = 4.0f * linearSlop;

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
	float d2 = kvDistanceSquared(result.closest1, result.closest2);
	if (d2 > maxDistance * maxDistance)
	{
		return;
	}

	float minDistance = 0.01f * linearSlop;
	if (shortA == false && shortB == false && d2 >= minDistance * minDistance)
	{
		kvVec3 cross = kvCross(uA, uB);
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
