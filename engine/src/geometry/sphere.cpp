// Sphere geometry: mass, bounds, overlap, ray and shape casts, mover planes.
#include "geometry/sphere.h"
#include "geometry/distance.h"

#include "core/core.h"

// Mass and bounds

kvMassData kvComputeSphereMass(const kvSphere* shape, float density)
{
	float r = shape->radius;
	kvMassData massData = {};
	// 4.1887903 is 4 pi / 3.
	massData.mass = density * 4.1887903f * r * r * r;
	massData.center = shape->center;
	float inertia = 0.4f * massData.mass * r * r;
	massData.rotationalInertia = kvMat3_zero;
	massData.rotationalInertia.cx.x = inertia;
	massData.rotationalInertia.cy.y = inertia;
	massData.rotationalInertia.cz.z = inertia;
	return massData;
}

kvAABB kvComputeSphereAABB(const kvSphere* shape, kvTransform transform)
{
	kvVec3 c = kvTransformPoint(transform, shape->center);
	kvVec3 r = { shape->radius, shape->radius, shape->radius };
	return kvAABB{ kvSub(c, r), kvAdd(c, r) };
}

kvAABB kvComputeSweptSphereAABB(const kvSphere* shape, kvTransform xf1, kvTransform xf2)
{
	kvVec3 c1 = kvTransformPoint(xf1, shape->center);
	kvVec3 c2 = kvTransformPoint(xf2, shape->center);
	kvVec3 r = { shape->radius, shape->radius, shape->radius };
	return kvAABB{ kvSub(kvMin(c1, c2), r), kvAdd(kvMax(c1, c2), r) };
}

// Overlap

bool kvOverlapSphere(const kvSphere* shape, kvTransform shapeTransform, const kvShapeProxy* proxy)
{
	return kvOverlapConvexProxy(kvShapeProxy{ &shape->center, 1, shape->radius }, shapeTransform, proxy);
}

// Ray casts

static kvCastOutput kvMakeInsideHit(kvVec3 origin)
{
	kvCastOutput output = {};
	output.point = origin;
	output.hit = true;
	return output;
}

kvCastOutput kvRayCastSphere(const kvSphere* shape, const kvRayCastInput* input)
{
	kvCastOutput output = {};

	float r = shape->radius;
	float rr = r * r;
	kvVec3 s = kvSub(input->origin, shape->center);
	float length = kvLength(input->translation);

	kvVec3 d = kvVec3_zero;
	if (length < KV_FLT_EPSILON)
	{
		if (length == 0.0f)
		{
			return kvLengthSquared(s) < rr ? kvMakeInsideHit(input->origin) : output;
		}
		// A tiny but non-zero ray is cast with no direction: inside, miss or a surface touch.
	}
	else
	{
		d = kvMulSV(1.0f / length, input->translation);
	}

	// Closest approach of the ray line to the centre.
	float tc = -kvDot(s, d);
	kvVec3 c = kvMulAdd(s, tc, d);
	float cc = kvLengthSquared(c);
	if (cc > rr)
	{
		return output;
	}

	float h = rr - cc;
	float t = tc - sqrtf(h);

	if (t < 0.0f || t > input->maxFraction * length)
	{
		return kvLengthSquared(s) < rr ? kvMakeInsideHit(input->origin) : output;
	}

	float fraction = t / length;
	if (fraction > input->maxFraction)
	{
		kvLog("sphere input fraction = %g, output fraction = %g", (double)input->maxFraction, (double)fraction);
		fraction = input->maxFraction;
	}

	kvVec3 hitPoint = kvMulAdd(s, t, d);
	output.normal = kvNormalize(hitPoint);
	output.point = kvMulAdd(shape->center, r, output.normal);
	output.fraction = fraction;
	output.hit = true;
	return output;
}

kvCastOutput kvRayCastHollowSphere(const kvSphere* shape, const kvRayCastInput* input)
{
	kvCastOutput output = {};

	float r = shape->radius;
	float rr = r * r;
	kvVec3 s = kvSub(input->origin, shape->center);
	kvVec3 d = kvNormalize(input->translation);

	float tc = -kvDot(s, d);
	kvVec3 c = kvMulAdd(s, tc, d);
	float cc = kvLengthSquared(c);
	if (cc > rr)
	{
		return output;
	}

	float root = sqrtf(rr - cc);
	float t = tc - root;
	if (t < 0.0f)
	{
		// The origin is inside the shell: take the exit point.
		t = tc + root;
		if (t < 0.0f)
		{
			return output;
		}
	}

	// Measured along the unit direction, unlike the solid cast.
	if (t > input->maxFraction)
	{
		return output;
	}

	output.normal = kvNormalize(kvMulAdd(s, t, d));
	output.point = kvMulAdd(shape->center, r, output.normal);
	output.fraction = t;
	output.hit = true;
	return output;
}

// Shape cast

kvCastOutput kvShapeCastSphere(const kvSphere* shape, const kvShapeCastInput* input)
{
	return kvShapeCastConvexProxy(kvShapeProxy{ &shape->center, 1, shape->radius }, input);
}

// Mover

// Sideways push direction for a mover whose axis runs through the geometry's core: perpendicular
// to the mover's axis, or +y for a mover no longer than the linear slop.
static kvVec3 kvGetMoverPerpendicular(const kvCapsule* mover)
{
	kvVec3 axis = kvSub(mover->center2, mover->center1);
	float length = kvLength(axis);
	if (length <= KV_LINEAR_SLOP)
	{
		return kvVec3_axisY;
	}

	return kvMakeTangent(kvMulSV(1.0f / length, axis));
}

bool kvMakeMoverCorePlane(kvPlaneResult* result, kvVec3 corePoint, kvVec3 moverPoint, float totalRadius,
						  const kvCapsule* mover)
{
	kvVec3 delta = kvSub(moverPoint, corePoint);
	float distance = kvLength(delta);
	kvVec3 normal = distance < KV_FLT_EPSILON ? kvVec3_zero : kvMulSV(1.0f / distance, delta);

	if (distance > totalRadius)
	{
		return false;
	}

	float offset;
	if (distance < KV_LINEAR_SLOP)
	{
		// The mover's axis runs through the core: push sideways.
		normal = kvGetMoverPerpendicular(mover);
		offset = totalRadius;
	}
	else
	{
		offset = totalRadius - distance;
	}

	result->plane.normal = normal;
	result->plane.offset = offset;
	result->point = corePoint;
	return true;
}

bool kvCollideMoverAndSphere(kvPlaneResult* result, const kvSphere* shape, const kvCapsule* mover)
{
	kvVec3 closest = kvPointToSegmentDistance(mover->center1, mover->center2, shape->center);
	return kvMakeMoverCorePlane(result, shape->center, closest, mover->radius + shape->radius, mover);
}
