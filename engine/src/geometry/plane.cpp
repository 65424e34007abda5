// Plane geometry: the solid half-space below a plane, with its bounds, overlap, ray and shape
// casts and mover planes.
#include "geometry/plane.h"

#include "core/core.h"
#include "geometry/cylinder.h"
#include "geometry/support.h"

kvPlane kvGetPlaneInFrame(const kvPlane* plane, kvTransform source, kvTransform target)
{
	kvVec3 normal = kvRotateVector(source.q, plane->normal);
	// The offset of the plane seen from the target's origin: the difference of the two origins is
	// small next to their size for bodies resting on the plane far out.
	float offset = plane->offset - kvDot(normal, kvSub(target.p, source.p));
	return kvPlane{ kvInvRotateVector(target.q, normal), offset };
}

kvAABB kvComputePlaneAABB(const kvPlane* shape, kvTransform transform)
{
	float extent = KV_PLANE_EXTENT;
	kvVec3 n = kvRotateVector(transform.q, shape->normal);
	kvVec3 top = kvTransformPoint(transform, kvMulSV(shape->offset, shape->normal));
	kvVec3 bottom = kvMulSub(top, extent, n);
	// A square in the plane, seen along each axis: as wide as the disc it holds.
	kvVec3 e = kvGetDiscExtents(n, extent);
	return kvAABB{ kvSub(kvMin(top, bottom), e), kvAdd(kvMax(top, bottom), e) };
}

// Height of the lowest point of the cloud above the plane, and that point.
static float kvGetLowestHeight(const kvPlane* plane, const kvVec3* points, int32_t count, int32_t* lowest)
{
	float best = KV_FLT_MAX;
	*lowest = 0;
	for (int32_t i = 0; i < count; ++i)
	{
		float s = kvDot(plane->normal, points[i]) - plane->offset;
		if (s < best)
		{
			best = s;
			*lowest = i;
		}
	}
	return best;
}

bool kvOverlapPlane(const kvPlane* shape, kvTransform shapeTransform, const kvShapeProxy* proxy)
{
	kvVec3 n = kvRotateVector(shapeTransform.q, shape->normal);
	float lowest = KV_FLT_MAX;
	for (int32_t i = 0; i < proxy->count; ++i)
	{
		lowest = kvMinFloat(lowest, kvDot(n, kvSub(proxy->points[i], shapeTransform.p)));
	}
	return lowest - shape->offset - proxy->radius < 0.1f * KV_LINEAR_SLOP;
}

kvCastOutput kvRayCastPlane(const kvPlane* shape, const kvRayCastInput* input)
{
	kvCastOutput output = {};
	float s = kvDot(shape->normal, input->origin) - shape->offset;
	if (s < 0.0f)
	{
		output.point = input->origin;
		output.hit = true;
		return output;
	}
	float speed = kvDot(shape->normal, input->translation);
	if (speed >= 0.0f)
	{
		return output;
	}
	float t = -s / speed;
	if (t > input->maxFraction)
	{
		return output;
	}
	output.point = kvMulAdd(input->origin, t, input->translation);
	output.normal = shape->normal;
	output.fraction = t;
	output.hit = true;
	return output;
}

kvCastOutput kvShapeCastPlane(const kvPlane* shape, const kvShapeCastInput* input)
{
	// The same targets as the convex cast: the point cloud stops a slop short of the rounded surface.
	float linearSlop = KV_LINEAR_SLOP;
	float radius = input->proxy.radius;
	float target = kvMaxFloat(linearSlop, radius - linearSlop);
	float tolerance = 0.25f * linearSlop;
	kvVec3 n = shape->normal;

	kvCastOutput output = {};
	output.triangleIndex = -1;
	output.iterations = 1;
	int32_t lowest;
	float height = kvGetLowestHeight(shape, input->proxy.points, input->proxy.count, &lowest);
	kvVec3 p = input->proxy.points[lowest];
	if (height < target + tolerance)
	{
		if (input->canEncroach == false || height <= 2.0f * linearSlop)
		{
			// Started within the margin.
			kvVec3 surfaceA = kvMulSub(p, height, n);
			kvVec3 surfaceB = kvMulSub(p, radius, n);
			output.point = kvLerp(surfaceA, surfaceB, 0.5f);
			output.hit = true;
			return output;
		}
		target = height - linearSlop;
	}

	float speed = kvDot(n, input->translation);
	if (speed >= 0.0f)
	{
		return output;
	}
	float fraction = (target - height) / speed;
	if (fraction >= input->maxFraction)
	{
		return output;
	}
	// The lowest point stays the lowest while the cloud only translates.
	output.point = kvMulSub(kvMulAdd(p, fraction, input->translation), target, n);
	output.normal = n;
	output.fraction = fraction;
	output.iterations = 2;
	output.hit = true;
	return output;
}

bool kvCollideMoverAndPlane(kvPlaneResult* result, const kvPlane* shape, const kvCapsule* mover)
{
	int32_t lowest;
	float height = kvGetLowestHeight(shape, &mover->center1, 2, &lowest);
	if (height > mover->radius)
	{
		return false;
	}
	kvVec3 p = lowest == 0 ? mover->center1 : mover->center2;
	result->plane.normal = shape->normal;
	result->plane.offset = mover->radius - height;
	result->point = kvMulSub(p, height, shape->normal);
	return true;
}

kvTOIOutput kvPlaneTimeOfImpact(const kvPlane* plane, const kvSweep* sweepA, const kvSupportShape* shapeB,
								const kvSweep* sweepB, float maxFraction)
{
	kvTOIOutput output = {};
	// Work near the origin: around B's start centre, the plane carried there.
	kvVec3 origin = sweepB->c1;
	kvTransform xfA = { kvSub(sweepA->c1, kvRotateVector(sweepA->q1, sweepA->localCenter)), sweepA->q1 };
	kvVec3 n = kvRotateVector(xfA.q, plane->normal);
	float offset = plane->offset - kvDot(n, kvSub(origin, xfA.p));
	kvSweep b = *sweepB;
	b.c1 = kvSub(b.c1, origin);
	b.c2 = kvSub(b.c2, origin);

	float linearSlop = KV_LINEAR_SLOP;
	float target = kvMaxFloat(linearSlop, shapeB->radius - linearSlop);
	float tolerance = 0.25f * linearSlop;
	// No point of B's core moves towards the plane faster than this per unit of the sweep.
	float closing = kvGetSweepTurnRate(&b) * kvGetSupportReach(shapeB, b.localCenter) - kvDot(n, kvSub(b.c2, b.c1));

	const int32_t maxIterations = 50;
	float t = 0.0f;
	int32_t state = kv_toiStateUnknown;
	int32_t iterations = 0;
	kvVec3 lowest = kvVec3_zero;
	float height = 0.0f;
	while (state == kv_toiStateUnknown)
	{
		kvTransform xfB = kvGetSweepTransform(&b, t);
		int32_t index;
		lowest = kvTransformPoint(xfB, kvGetSupportPoint(shapeB, kvInvRotateVector(xfB.q, kvNeg(n)), &index));
		height = kvDot(n, lowest) - offset;
		iterations += 1;
		if (height <= 0.0f && t == 0.0f)
		{
			output.state = kv_toiStateOverlapped;
			output.distanceIterations = iterations;
			return output;
		}
		if (height <= target + tolerance)
		{
			state = kv_toiStateHit;
		}
		else if (iterations == maxIterations)
		{
			state = kv_toiStateFailed;
		}
		else if (closing <= 0.0f)
		{
			state = kv_toiStateSeparated;
			t = maxFraction;
		}
		else
		{
			t += (height - target) / closing;
			if (t >= maxFraction)
			{
				state = kv_toiStateSeparated;
				t = maxFraction;
			}
		}
	}

	output.state = state;
	output.fraction = t;
	output.normal = n;
	output.point = kvAdd(kvMulSub(lowest, 0.5f * (height + shapeB->radius), n), origin);
	output.distance = height;
	output.distanceIterations = iterations;
	return output;
}
