// Capsule geometry: mass, bounds, overlap, ray and shape casts, mover planes.
#include "core/core.h"
#include "geometry/distance.h"
#include "geometry/sphere.h"

// Mass and bounds

kvMassData kvComputeCapsuleMass(const kvCapsule* shape, float density)
{
	float r = shape->radius;
	kvVec3 e = kvSub(shape->center2, shape->center1);
	float lengthSquared = kvLengthSquared(e);
	float length = sqrtf(lengthSquared);

	// A cylinder between the two centres plus one whole sphere made of the two half-sphere ends;
	// 4.1887903 is 4/3 pi.
	float cylinderMass = density * 3.1415927f * r * r * length;
	float sphereMass = density * 4.1887903f * r * r * r;

	kvMassData massData = {};
	massData.mass = cylinderMass + sphereMass;
	massData.center = kvLerp(shape->center1, shape->center2, 0.5f);

	// About the centre, with the axis along y; the hemispheres sit off the centre.
	kvMatrix3 inertia = kvAddMM(kvCylinderInertia(cylinderMass, r, length), kvSphereInertia(sphereMass, r));
	// Each hemisphere's centre of mass lies 3r/8 beyond its end of the cylinder. Moving both out
	// by L/2 adds m * L * (2L + 3r) / 8 about x and z, and nothing about y. With L = 2 and r = 1
	// that is 1.75 m.
	float offsetTerm = sphereMass * length * (2.0f * length + 3.0f * r) / 8.0f;
	inertia.cx.x += offsetTerm;
	inertia.cz.z += offsetTerm;

	// A near-zero axis has no direction to normalise, and the shape is then almost a sphere, so
	// the rotation can be skipped.
	if (lengthSquared > KV_NORMALIZE_EPSILON)
	{
		kvQuat q = kvComputeQuatBetweenUnitVectors(kvVec3_axisY, kvNormalize(e));
		inertia = kvRotateInertia(q, inertia);
	}

	massData.rotationalInertia = inertia;
	return massData;
}

kvAABB kvComputeCapsuleAABB(const kvCapsule* shape, kvTransform transform)
{
	kvVec3 v1 = kvTransformPoint(transform, shape->center1);
	kvVec3 v2 = kvTransformPoint(transform, shape->center2);
	kvVec3 r = { shape->radius, shape->radius, shape->radius };
	return kvAABB{ kvSub(kvMin(v1, v2), r), kvAdd(kvMax(v1, v2), r) };
}

kvAABB kvComputeSweptCapsuleAABB(const kvCapsule* shape, kvTransform xf1, kvTransform xf2)
{
	// The box holds the capsule at both transforms and along straight paths of its centres between
	// them.
	kvVec3 a1 = kvTransformPoint(xf1, shape->center1);
	kvVec3 b1 = kvTransformPoint(xf1, shape->center2);
	kvVec3 a2 = kvTransformPoint(xf2, shape->center1);
	kvVec3 b2 = kvTransformPoint(xf2, shape->center2);
	kvVec3 r = { shape->radius, shape->radius, shape->radius };
	kvVec3 lower = kvMin(kvMin(a1, b1), kvMin(a2, b2));
	kvVec3 upper = kvMax(kvMax(a1, b1), kvMax(a2, b2));
	return kvAABB{ kvSub(lower, r), kvAdd(upper, r) };
}

// Overlap

bool kvOverlapCapsule(const kvCapsule* shape, kvTransform shapeTransform, const kvShapeProxy* proxy)
{
	// The proxy reads two points starting at center1, so center2 must directly follow it in
	// kvCapsule.
	return kvOverlapConvexProxy(kvShapeProxy{ &shape->center1, 2, shape->radius }, shapeTransform, proxy);
}

// Ray cast

static kvCastOutput kvRayCastCapsuleEnd(kvVec3 center, float radius, const kvRayCastInput* input)
{
	kvSphere sphere = { center, radius };
	return kvRayCastSphere(&sphere, input);
}

// Finds where the ray enters the infinite cylinder around the axis, then keeps that side hit or
// hands over to the sphere at the end it lies beyond. An origin inside the capsule is a hit at
// fraction 0 with a zero normal.
kvCastOutput kvRayCastCapsule(const kvCapsule* shape, const kvRayCastInput* input)
{
	kvCastOutput output = {};

	kvVec3 a = shape->center1;
	kvVec3 b = shape->center2;
	float r = shape->radius;
	float rr = r * r;
	float linearSlop = KV_LINEAR_SLOP;

	kvVec3 axis = kvSub(b, a);
	float axisLengthSquared = kvLengthSquared(axis);
	if (axisLengthSquared < (0.01f * linearSlop) * (0.01f * linearSlop))
	{
		return kvRayCastCapsuleEnd(kvLerp(a, b, 0.5f), r, input);
	}

	float axisLength = sqrtf(axisLengthSquared);
	kvVec3 u = kvMulSV(1.0f / axisLength, axis);
	kvVec3 q = kvSub(input->origin, a);
	float qa = kvDot(q, u);
	kvVec3 qp = kvMulSub(q, qa, u);
	float qpqp = kvLengthSquared(qp);

	if (qpqp < rr)
	{
		// Inside the infinite cylinder: inside the capsule or beyond one of its ends.
		float c = kvClampFloat(qa, 0.0f, axisLength);
		if (kvLengthSquared(kvMulSub(q, c, u)) < rr)
		{
			output.point = input->origin;
			output.hit = true;
			return output;
		}
		// The origin is past an end but within the radius of the axis line, so the ray can enter
		// only through that end's sphere.
		return kvRayCastCapsuleEnd(kvMulAdd(a, c, u), r, input);
	}

	kvVec3 translation = input->translation;
	float length = kvLength(translation);
	if (length == 0.0f)
	{
		return output;
	}
	kvVec3 n = length < KV_FLT_EPSILON ? kvVec3_zero : kvMulSV(1.0f / length, translation);

	// Both ends of the ray beyond the same end cap.
	float qe = qa + kvDot(translation, u) * input->maxFraction;
	if ((qa < -r && qe < -r) || (qa > axisLength + r && qe > axisLength + r))
	{
		return output;
	}

	float nu = kvDot(n, u);
	float delta = 1.0f - nu * nu;
	float nq = kvDot(n, q);
	float t;
	if (delta >= KV_FLT_EPSILON)
	{
		// tc and sc are the distances along the ray and the axis where the two lines come closest,
		// and w joins those points. From (-2, 1, 0) towards +x, with the axis from (0, 0, 0) to
		// (0, 2, 0) and r = 0.5: tc = 2, sc = 1, ww = 0 and t = 1.5.
		float tc = (qa * nu - nq) / delta;
		float sc = (qa - nu * nq) / delta;
		kvVec3 w = kvMulSub(kvMulAdd(q, tc, n), sc, u);
		float ww = kvLengthSquared(w);
		if (ww > rr)
		{
			return output;
		}
		t = tc - sqrtf((rr - ww) / delta);
	}
	else
	{
		// Nearly parallel to the axis: solve in the radial plane.
		kvVec3 np = kvMulSub(n, nu, u);
		float bq = kvDot(qp, np);
		if (bq >= 0.0f)
		{
			return output;
		}
		float disc = bq * bq - kvLengthSquared(np) * (qpqp - rr);
		if (disc < 0.0f)
		{
			return output;
		}
		// The smaller root, in a form that avoids dividing by the tiny squared length of np. bq is
		// negative here, so the divisor is positive.
		t = (qpqp - rr) / (sqrtf(disc) - bq);
	}

	// t is a distance along the ray, so its limit is maxFraction * length.
	if (t < 0.0f || t > input->maxFraction * length)
	{
		return output;
	}

	// Where the entry point lies along the axis; outside 0 to axisLength the side wall is absent
	// and the end sphere decides.
	float z = qa + nu * t;
	if (z < 0.0f)
	{
		return kvRayCastCapsuleEnd(a, r, input);
	}
	if (z > axisLength)
	{
		return kvRayCastCapsuleEnd(b, r, input);
	}

	output.point = kvMulAdd(input->origin, t, n);
	output.normal = kvNormalize(kvMulSub(kvMulAdd(q, t, n), z, u));
	output.fraction = kvClampFloat(t / length, 0.0f, input->maxFraction);
	output.hit = true;
	return output;
}

// Shape cast

kvCastOutput kvShapeCastCapsule(const kvCapsule* shape, const kvShapeCastInput* input)
{
	return kvShapeCastConvexProxy(kvShapeProxy{ &shape->center1, 2, shape->radius }, input);
}

// Mover

bool kvCollideMoverAndCapsule(kvPlaneResult* result, const kvCapsule* shape, const kvCapsule* mover)
{
	kvSegmentDistanceResult segments =
		kvSegmentDistance(shape->center1, shape->center2, mover->center1, mover->center2);
	// The closest points lie on the bare segments, so both radii are passed as one sum.
	return kvMakeMoverCorePlane(result, segments.closest1, segments.closest2, mover->radius + shape->radius, mover);
}
