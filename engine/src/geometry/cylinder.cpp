// Cylinder geometry: mass, bounds, overlap, ray and shape casts, mover planes. The cylinder is
// exact everywhere: its cap centres swept by its rim disc, as a support mapping.
#include "geometry/cylinder.h"

#include "core/core.h"
#include "geometry/support.h"

// Measures

kvCylinderAxis kvGetCylinderAxis(const kvCylinder* cylinder)
{
	kvCylinderAxis c;
	float length;
	// The axis comes out unit and its length is kept, so both come from one square root. The other
	// functions use this axis as a unit vector in projections such as z = q . axis.
	c.axis = kvGetLengthAndNormalize(&length, kvSub(cylinder->center2, cylinder->center1));
	c.center = kvLerp(cylinder->center1, cylinder->center2, 0.5f);
	c.halfLength = 0.5f * length;
	c.radius = cylinder->radius;
	return c;
}

bool kvIsValidCylinder(const kvCylinder* cylinder)
{
	float minLength = 0.1f * KV_LINEAR_SLOP;
	// Compared squared against minLength squared, which needs no square root. Overflowing centres
	// give an infinite value that kvIsValidFloat has to reject, so finite centres alone are not
	// enough.
	float lengthSquared = kvDistanceSquared(cylinder->center1, cylinder->center2);
	return kvIsValidVec3(cylinder->center1) && kvIsValidVec3(cylinder->center2) && kvIsValidFloat(cylinder->radius) &&
		   cylinder->radius > 0.0f && kvIsValidFloat(lengthSquared) && lengthSquared > minLength * minLength;
}

kvVec3 kvGetDiscExtents(kvVec3 axis, float radius)
{
	// Rounding can leave a component of a unit axis slightly above 1; the clamp at 0 keeps the
	// square root from giving NaN. For axis (0, 1, 0) and radius 2 the extents are (2, 0, 2).
	return kvVec3{ radius * sqrtf(kvMaxFloat(1.0f - axis.x * axis.x, 0.0f)),
				   radius * sqrtf(kvMaxFloat(1.0f - axis.y * axis.y, 0.0f)),
				   radius * sqrtf(kvMaxFloat(1.0f - axis.z * axis.z, 0.0f)) };
}

float kvGetCylinderCoreRounding(const kvCylinder* cylinder)
{
	float halfLength = 0.5f * kvDistance(cylinder->center1, cylinder->center2);
	// The rounding is at most half of the smaller of radius and half length, so a core shrunk by
	// it keeps a positive size.
	return kvMinFloat(0.5f * kvMinFloat(cylinder->radius, halfLength), KV_LINEAR_SLOP);
}

float kvGetCylinderExitDistance(const kvCylinderAxis* c, kvVec3 point, kvVec3 direction)
{
	kvVec3 q = kvSub(point, c->center);
	float z = kvDot(q, c->axis);
	float dz = kvDot(direction, c->axis);
	// A direction with no axial part meets no cap, so the exit stays at the maximum and the side
	// decides.
	float exit = KV_FLT_MAX;
	// The caps.
	if (dz > 0.0f)
	{
		// Distance to the cap ahead: with half length 1, z = 0.25 and dz = 0.5 it is 0.75 / 0.5 =
		// 1.5.
		exit = (c->halfLength - z) / dz;
	}
	else if (dz < 0.0f)
	{
		exit = (-c->halfLength - z) / dz;
	}
	// The side: |qr + t dr| = r, the larger root.
	kvVec3 qr = kvMulSub(q, z, c->axis);
	kvVec3 dr = kvMulSub(direction, dz, c->axis);
	float a = kvLengthSquared(dr);
	// For a unit direction this is the squared sine of its angle to the axis. Near zero the ray
	// runs along the side, and dividing by it would be meaningless; the cap distance stands.
	if (a > 1.0e-12f)
	{
		float b = kvDot(qr, dr);
		float cc = kvLengthSquared(qr) - c->radius * c->radius;
		float disc = b * b - a * cc;
		// A point within the radius has cc <= 0, so disc is at least b * b and the larger root is
		// not negative.
		float side = disc > 0.0f ? (sqrtf(disc) - b) / a : 0.0f;
		exit = kvMinFloat(exit, side);
	}
	// A point that rounding put just beyond the cap it heads for gives a small negative value,
	// reported as 0.
	return kvMaxFloat(exit, 0.0f);
}

kvVec3 kvGetCylinderClosestPoint(const kvCylinderAxis* c, kvVec3 point)
{
	kvVec3 q = kvSub(point, c->center);
	float z = kvClampFloat(kvDot(q, c->axis), -c->halfLength, c->halfLength);
	// Uses the unclamped projection: with the clamped z, a point beyond a cap would leave its
	// axial excess in the radial part. With axis y, half length 1, radius 1 and q = (3, 5, 0), z
	// is 1 and radial (3, 0, 0) shortens to (1, 0, 0), giving the rim point (1, 1, 0).
	kvVec3 radial = kvMulSub(q, kvDot(q, c->axis), c->axis);
	float rr = kvLengthSquared(radial);
	if (rr > c->radius * c->radius)
	{
		radial = kvMulSV(c->radius / sqrtf(rr), radial);
	}
	return kvAdd(kvMulAdd(c->center, z, c->axis), radial);
}

kvDistanceOutput kvCylinderProxyDistance(const kvCylinder* cylinder, const kvShapeProxy* proxy)
{
	kvSupportShape a = kvMakeCylinderSupport(cylinder);
	kvSupportShape b = kvMakeProxySupport(*proxy);
	// The identity transform is right because the proxy's points are already in the cylinder's
	// frame.
	return kvSupportDistance(&a, &b, kvTransform_identity, true, kvVec3_zero, nullptr);
}

// Mass and bounds

kvMassData kvComputeCylinderMass(const kvCylinder* shape, float density)
{
	float r = shape->radius;
	kvVec3 e = kvSub(shape->center2, shape->center1);
	float lengthSquared = kvLengthSquared(e);
	float length = sqrtf(lengthSquared);

	kvMassData massData = {};
	massData.mass = density * 3.1415927f * r * r * length;
	massData.center = kvLerp(shape->center1, shape->center2, 0.5f);
	kvMatrix3 inertia = kvCylinderInertia(massData.mass, r, length);
	// The inertia is built about the Y axis and then turned onto the cylinder's axis. A nearly
	// zero axis has no usable direction, so the tensor stays unrotated.
	if (lengthSquared > KV_NORMALIZE_EPSILON)
	{
		kvQuat q = kvComputeQuatBetweenUnitVectors(kvVec3_axisY, kvNormalize(e));
		inertia = kvRotateInertia(q, inertia);
	}
	massData.rotationalInertia = inertia;
	return massData;
}

kvAABB kvComputeCylinderAABB(const kvCylinder* shape, kvTransform transform)
{
	kvVec3 p1 = kvTransformPoint(transform, shape->center1);
	kvVec3 p2 = kvTransformPoint(transform, shape->center2);
	kvVec3 axis = kvNormalize(kvSub(p2, p1));
	kvVec3 e = kvGetDiscExtents(axis, shape->radius);
	// The box of the two centres grows by the rim's extents at both ends. Centres (0, -1, 0) and
	// (0, 1, 0) with radius 2 give (-2, -1, -2) to (2, 1, 2).
	return kvAABB{ kvSub(kvMin(p1, p2), e), kvAdd(kvMax(p1, p2), e) };
}

kvAABB kvComputeSweptCylinderAABB(const kvCylinder* shape, kvTransform xf1, kvTransform xf2)
{
	return kvAABB_Union(kvComputeCylinderAABB(shape, xf1), kvComputeCylinderAABB(shape, xf2));
}

// Overlap

bool kvOverlapCylinder(const kvCylinder* shape, kvTransform shapeTransform, const kvShapeProxy* proxy)
{
	kvSupportShape a = kvMakeCylinderSupport(shape);
	kvSupportShape b = kvMakeProxySupport(*proxy);
	// The inverse transform carries the proxy's points into the cylinder's frame, where the
	// support shape a is defined.
	kvDistanceOutput output = kvSupportDistance(&a, &b, kvInvertTransform(shapeTransform), true, kvVec3_zero, nullptr);
	return output.distance < 0.1f * KV_LINEAR_SLOP;
}

// Ray cast

kvCastOutput kvRayCastCylinder(const kvCylinder* shape, const kvRayCastInput* input)
{
	kvCastOutput output = {};
	kvCylinderAxis c = kvGetCylinderAxis(shape);
	float h = c.halfLength;
	float r = c.radius;
	kvVec3 u = c.axis;
	kvVec3 q = kvSub(input->origin, c.center);
	float z = kvDot(q, u);
	kvVec3 qr = kvMulSub(q, z, u);
	float qq = kvLengthSquared(qr);
	// A strictly interior origin hits at fraction 0 with a zero normal. An origin on the surface
	// goes on to the tests below.
	if (kvAbsFloat(z) < h && qq < r * r)
	{
		output.point = input->origin;
		output.hit = true;
		return output;
	}

	kvVec3 d = input->translation;
	float dz = kvDot(d, u);
	kvVec3 dr = kvMulSub(d, dz, u);
	float best = input->maxFraction;
	kvVec3 normal = kvVec3_zero;
	bool hit = false;

	// A cap faced from outside: the cap plane crossed within the rim.
	float capSide = z >= h ? 1.0f : (z <= -h ? -1.0f : 0.0f);
	// The second condition also rules out dz = 0 before the division.
	if (capSide != 0.0f && capSide * dz < 0.0f)
	{
		float t = (capSide * h - z) / dz;
		kvVec3 radial = kvMulAdd(qr, t, dr);
		// The limit best starts at maxFraction and shrinks with a hit, so the side test below can
		// replace the cap only at an equal or smaller fraction.
		if (t >= 0.0f && t <= best && kvLengthSquared(radial) <= r * r)
		{
			best = t;
			normal = kvMulSV(capSide, u);
			hit = true;
		}
	}

	// The side entered from outside the infinite cylinder.
	float a = kvLengthSquared(dr);
	float b = kvDot(qr, dr);
	float cc = qq - r * r;
	if (cc >= 0.0f && b < 0.0f && a > 0.0f)
	{
		// With qr = (-3, 0, 0), dr = (4, 0, 0) and radius 1: a = 16, b = -12, cc = 8, disc = 16,
		// so t = 8 / (4 + 12) = 0.5, which is x = -1. As b is negative, the denominator stays
		// positive.
		float disc = b * b - a * cc;
		if (disc >= 0.0f)
		{
			// The entry root in the form that keeps its precision.
			float t = cc / (sqrtf(disc) - b);
			float zt = z + t * dz;
			if (t >= 0.0f && t <= best && kvAbsFloat(zt) <= h)
			{
				best = t;
				normal = kvNormalize(kvMulAdd(qr, t, dr));
				hit = true;
			}
		}
	}

	if (hit == false)
	{
		return output;
	}
	// The fraction counts in lengths of the translation, which is not normalised.
	output.point = kvMulAdd(input->origin, best, d);
	output.normal = normal;
	output.fraction = best;
	output.hit = true;
	return output;
}

// Shape cast

kvCastOutput kvShapeCastCylinder(const kvCylinder* shape, const kvShapeCastInput* input)
{
	kvSupportShape a = kvMakeCylinderSupport(shape);
	kvSupportShape b = kvMakeProxySupport(input->proxy);
	return kvSupportShapeCast(&a, &b, kvTransform_identity, input->translation, input->maxFraction,
							  input->canEncroach);
}

// Mover

bool kvCollideMoverAndCylinder(kvPlaneResult* result, const kvCylinder* shape, const kvCapsule* mover)
{
	kvSupportShape a = kvMakeCylinderSupport(shape);
	// Reads center1 and center2 as an array of two points, so they must stay adjacent in
	// kvCapsule. The mover's radius is left out here and compared by hand below.
	kvSupportShape b = { &mover->center1, 2, 0.0f, kvVec3_zero, 0.0f };
	kvDistanceOutput output = kvSupportDistance(&a, &b, kvTransform_identity, false, kvVec3_zero, nullptr);
	// A segment that reaches the cylinder gives no direction to push along.
	if (output.distance == 0.0f || output.distance > mover->radius)
	{
		return false;
	}
	result->plane.normal = output.normal;
	// The offset is the penetration depth: radius 0.3 at distance 0.25 gives 0.05.
	result->plane.offset = mover->radius - output.distance;
	result->point = output.pointA;
	return true;
}
