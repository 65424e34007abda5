// Support-mapping queries: GJK distance, shape cast and time of impact for convex shapes given by
// a support mapping, such as cylinders, whose surfaces no point cloud can follow exactly.
#include "geometry/support.h"

#include "core/core.h"
#include "geometry/distance.h"

// Shapes

kvSupportShape kvMakeCylinderCore(const kvCylinder* cylinder, float rounding, kvVec3 corePoints[2])
{
	float length;
	kvVec3 axis = kvGetLengthAndNormalize(&length, kvSub(cylinder->center2, cylinder->center1));
	// Never more than the cylinder has, so the rounded core stays inside it.
	float inset = kvMaxFloat(kvMinFloat(rounding, kvMinFloat(0.5f * length, cylinder->radius)), 0.0f);
	corePoints[0] = kvMulAdd(cylinder->center1, inset, axis);
	corePoints[1] = kvMulSub(cylinder->center2, inset, axis);
	return kvSupportShape{ corePoints, 2, inset, axis, cylinder->radius - inset };
}

kvVec3 kvGetSupportPoint(const kvSupportShape* shape, kvVec3 direction, int32_t* index)
{
	int32_t i = kvGetPointSupport(shape->points, shape->count, direction);
	*index = i;
	kvVec3 p = shape->points[i];
	if (shape->discRadius > 0.0f)
	{
		kvVec3 radial = kvMulSub(direction, kvDot(direction, shape->axis), shape->axis);
		float rr = kvLengthSquared(radial);
		// Along the axis every point of the disc is as far: its centre stands for them all.
		if (rr > 1.0e-12f * kvLengthSquared(direction))
		{
			p = kvMulAdd(p, shape->discRadius / sqrtf(rr), radial);
		}
	}
	return p;
}

float kvGetSupportReach(const kvSupportShape* shape, kvVec3 point)
{
	float farthest = 0.0f;
	for (int32_t i = 0; i < shape->count; ++i)
	{
		farthest = kvMaxFloat(farthest, kvDistanceSquared(shape->points[i], point));
	}
	return sqrtf(farthest) + shape->discRadius;
}

float kvGetSweepTurnRate(const kvSweep* sweep)
{
	// The normalised lerp between quaternions half an angle phi apart turns fastest midway, at
	// 4 tan(phi / 2) radians per unit parameter.
	float c = kvMinFloat(kvAbsFloat(kvDotQuat(sweep->q1, sweep->q2)), 1.0f);
	float s = sqrtf(kvMaxFloat(1.0f - c * c, 0.0f));
	return 4.0f * s / (1.0f + c);
}

// Distance

static kvSimplexVertex kvMakeSupportVertex(const kvSupportShape* shapeA, const kvSupportShape* shapeB, kvMatrix3 r,
										   kvVec3 p, kvVec3 direction)
{
	// The point of the difference B - A farthest along the direction.
	kvSimplexVertex v;
	int32_t indexA, indexB;
	v.wA = kvGetSupportPoint(shapeA, kvNeg(direction), &indexA);
	v.wB = kvAdd(kvMulMV(r, kvGetSupportPoint(shapeB, kvMulMTV(r, direction), &indexB)), p);
	v.w = kvSub(v.wB, v.wA);
	v.a = 1.0f;
	v.indexA = indexA;
	v.indexB = indexB;
	return v;
}

static void kvStoreFeatures(kvSimplexCache* features, const kvSimplex* simplex)
{
	if (features == nullptr)
	{
		return;
	}
	memset(features, 0, sizeof(kvSimplexCache));
	int32_t count = simplex->count < 4 ? simplex->count : 0;
	features->count = (uint16_t)count;
	for (int32_t i = 0; i < count; ++i)
	{
		features->indexA[i] = (uint8_t)simplex->vertices[i].indexA;
		features->indexB[i] = (uint8_t)simplex->vertices[i].indexB;
	}
}

kvDistanceOutput kvSupportDistance(const kvSupportShape* shapeA, const kvSupportShape* shapeB, kvTransform transform,
								   bool useRadii, kvVec3 guess, kvSimplexCache* features)
{
	kvDistanceOutput output = {};
	kvMatrix3 r = kvMakeMatrixFromQuat(transform.q);
	kvVec3 p = transform.p;

	// The first vertex is the point of the difference nearest along the guess.
	kvVec3 start = kvLengthSquared(guess) > KV_NORMALIZE_EPSILON ? kvNeg(guess) : kvNeg(p);
	if (kvLengthSquared(start) <= KV_NORMALIZE_EPSILON)
	{
		start = kvVec3_axisX;
	}
	kvSimplex simplex = {};
	simplex.vertices[0] = kvMakeSupportVertex(shapeA, shapeB, r, p, start);
	simplex.count = 1;

	bool curved = shapeA->discRadius > 0.0f || shapeB->discRadius > 0.0f;
	// Curved surfaces are approached, never reached: stop once a step gains less than this.
	float absoluteTolerance = 1.0e-6f * kvGetLengthUnitsPerMeter();

	kvSimplex backup = {};
	kvVec3 backupDirection = kvVec3_zero;
	float bestDistanceSquared = KV_FLT_MAX;
	kvVec3 d = kvVec3_zero;
	const int32_t maxIterations = 32;
	int32_t k = 0;
	bool restore = false;

	for (;;)
	{
		if (kvSolveSimplex(&simplex) == false)
		{
			restore = true;
			break;
		}

		if (simplex.count == 4)
		{
			kvComputeWitnessPoints(&output.pointA, &output.pointB, &simplex);
			output.iterations = k;
			kvStoreFeatures(features, &simplex);
			return output;
		}

		kvVec3 closest = kvVec3_zero;
		for (int32_t i = 0; i < simplex.count; ++i)
		{
			closest = kvMulAdd(closest, simplex.vertices[i].a, simplex.vertices[i].w);
		}
		float distanceSquared = kvLengthSquared(closest);
		if (!(distanceSquared < bestDistanceSquared))
		{
			restore = true;
			break;
		}
		bestDistanceSquared = distanceSquared;

		d = kvComputeSearchDirection(&simplex);
		float dd = kvLengthSquared(d);
		if (dd < KV_NORMALIZE_EPSILON)
		{
			// Touching: the origin lies on the simplex.
			kvComputeWitnessPoints(&output.pointA, &output.pointB, &simplex);
			output.iterations = k;
			kvStoreFeatures(features, &simplex);
			return output;
		}

		kvSimplexVertex vertex = kvMakeSupportVertex(shapeA, shapeB, r, p, d);
		bool duplicate = false;
		for (int32_t i = 0; i < simplex.count && curved == false; ++i)
		{
			duplicate = duplicate || (simplex.vertices[i].indexA == vertex.indexA &&
									  simplex.vertices[i].indexB == vertex.indexB);
		}
		// How much nearer the origin the new vertex reaches than the simplex: the distance is known
		// to within it.
		float gain = kvDot(kvSub(vertex.w, closest), d) / sqrtf(dd);
		if (duplicate || gain <= 1.0e-5f * sqrtf(distanceSquared) + absoluteTolerance)
		{
			break;
		}

		k += 1;
		backup = simplex;
		backupDirection = d;
		simplex.vertices[simplex.count] = vertex;
		simplex.count += 1;
		if (k == maxIterations)
		{
			restore = true;
			break;
		}
	}

	if (restore)
	{
		simplex = backup;
		d = backupDirection;
	}
	output.iterations = k;

	if (kvLengthSquared(d) <= KV_NORMALIZE_EPSILON)
	{
		return output;
	}
	kvVec3 normal = kvNormalize(kvNeg(d));
	if (kvAbsFloat(1.0f - kvLengthSquared(normal)) >= 100.0f * KV_FLT_EPSILON)
	{
		return output;
	}

	kvVec3 pointA, pointB;
	kvComputeWitnessPoints(&pointA, &pointB, &simplex);
	kvStoreFeatures(features, &simplex);

	float distance = kvDistance(pointA, pointB);
	if (useRadii)
	{
		distance = kvMaxFloat(0.0f, distance - shapeA->radius - shapeB->radius);
		pointA = kvMulAdd(pointA, shapeA->radius, normal);
		pointB = kvMulSub(pointB, shapeB->radius, normal);
	}
	output.pointA = pointA;
	output.pointB = pointB;
	output.normal = normal;
	output.distance = distance;
	return output;
}

// Shape cast

static kvCastOutput kvMakeSupportCastMiss(int32_t iterations)
{
	kvCastOutput output = {};
	output.iterations = iterations;
	output.triangleIndex = -1;
	return output;
}

kvCastOutput kvSupportShapeCast(const kvSupportShape* shapeA, const kvSupportShape* shapeB, kvTransform transform,
								kvVec3 translationB, float maxFraction, bool canEncroach)
{
	float linearSlop = KV_LINEAR_SLOP;
	float radiusA = shapeA->radius;
	float radiusB = shapeB->radius;
	float target = kvMaxFloat(linearSlop, radiusA + radiusB - linearSlop);
	float tolerance = 0.25f * linearSlop;

	kvTransform pose = transform;
	float fraction = 0.0f;
	kvVec3 lastNormal = kvVec3_zero;
	kvVec3 guess = kvVec3_zero;

	const int32_t maxIterations = 20;
	for (int32_t iteration = 1;; ++iteration)
	{
		kvDistanceOutput output = kvSupportDistance(shapeA, shapeB, pose, false, guess, nullptr);
		float distance = output.distance;
		kvVec3 normal = output.normal;
		bool unitNormal = kvAbsFloat(1.0f - kvLengthSquared(normal)) < 100.0f * KV_FLT_EPSILON;
		if (unitNormal)
		{
			lastNormal = normal;
			guess = normal;
		}

		if (distance < target + tolerance)
		{
			if (iteration == 1)
			{
				if (canEncroach && distance > 2.0f * linearSlop)
				{
					// Started inside the margin: it may move closer by up to one slop.
					target = distance - linearSlop;
				}
				else
				{
					kvCastOutput result = {};
					kvVec3 surfaceA = kvMulAdd(output.pointA, radiusA, normal);
					kvVec3 surfaceB = kvMulSub(output.pointB, radiusB, normal);
					result.point = kvLerp(surfaceA, surfaceB, 0.5f);
					result.iterations = 1;
					result.triangleIndex = -1;
					result.hit = true;
					return result;
				}
			}
			else
			{
				if (distance > 0.0f && unitNormal == false)
				{
					return kvMakeSupportCastMiss(iteration);
				}
				kvCastOutput result = {};
				result.normal = distance > 0.0f ? normal : lastNormal;
				result.point = kvMulAdd(output.pointA, radiusA, result.normal);
				result.fraction = fraction;
				result.iterations = iteration;
				result.triangleIndex = -1;
				result.hit = true;
				return result;
			}
		}

		float speed = kvDot(normal, translationB);
		if (speed >= 0.0f)
		{
			return kvMakeSupportCastMiss(iteration);
		}
		fraction += (target - distance) / speed;
		if (fraction >= maxFraction)
		{
			return kvMakeSupportCastMiss(iteration);
		}
		pose.p = kvMulAdd(transform.p, fraction, translationB);
		if (iteration == maxIterations)
		{
			return kvMakeSupportCastMiss(iteration);
		}
	}
}

// Time of impact

kvTOIOutput kvSupportTimeOfImpact(const kvSupportShape* shapeA, const kvSweep* sweepA, const kvSupportShape* shapeB,
								  const kvSweep* sweepB, float maxFraction)
{
	kvTOIOutput output = {};

	// Work near the origin: both sweeps shifted by A's start centre.
	kvVec3 origin = sweepA->c1;
	kvSweep a = *sweepA;
	kvSweep b = *sweepB;
	a.c1 = kvSub(a.c1, origin);
	a.c2 = kvSub(a.c2, origin);
	b.c1 = kvSub(b.c1, origin);
	b.c2 = kvSub(b.c2, origin);

	float linearSlop = KV_LINEAR_SLOP;
	float target = kvMaxFloat(linearSlop, shapeA->radius + shapeB->radius - linearSlop);
	float tolerance = 0.25f * linearSlop;

	// Conservative advancement: no point of either core moves along the last normal faster than
	// the centres' closing speed plus each turn rate times its core's reach.
	float turnSpeed = kvGetSweepTurnRate(&a) * kvGetSupportReach(shapeA, a.localCenter) +
					  kvGetSweepTurnRate(&b) * kvGetSupportReach(shapeB, b.localCenter);
	kvVec3 motion = kvSub(kvSub(b.c2, b.c1), kvSub(a.c2, a.c1));

	const int32_t maxIterations = 50;
	float t = 0.0f;
	kvVec3 guess = kvVec3_zero;
	kvDistanceOutput distance = {};
	kvTransform xfA = kvTransform_identity;
	int32_t state = kv_toiStateUnknown;
	int32_t iterations = 0;
	while (state == kv_toiStateUnknown)
	{
		xfA = kvGetSweepTransform(&a, t);
		kvTransform xfB = kvGetSweepTransform(&b, t);
		distance = kvSupportDistance(shapeA, shapeB, kvInvMulTransforms(xfA, xfB), false, guess, nullptr);
		iterations += 1;
		guess = distance.normal;

		if (distance.distance <= 0.0f)
		{
			if (t == 0.0f)
			{
				output.state = kv_toiStateOverlapped;
				output.distanceIterations = iterations;
				return output;
			}
			state = kv_toiStateHit;
			break;
		}
		if (distance.distance <= target + tolerance)
		{
			state = kv_toiStateHit;
			break;
		}
		if (iterations == maxIterations)
		{
			state = kv_toiStateFailed;
			break;
		}

		kvVec3 n = kvRotateVector(xfA.q, distance.normal);
		float closing = turnSpeed - kvDot(n, motion);
		if (closing <= 0.0f)
		{
			state = kv_toiStateSeparated;
			t = maxFraction;
			break;
		}
		t += (distance.distance - target) / closing;
		if (t >= maxFraction)
		{
			state = kv_toiStateSeparated;
			t = maxFraction;
			break;
		}
	}

	// The point sits midway between the rounded surfaces of the last distance result.
	kvVec3 normal = distance.normal;
	kvVec3 surfaceA = kvMulAdd(distance.pointA, shapeA->radius, normal);
	kvVec3 surfaceB = kvMulSub(distance.pointB, shapeB->radius, normal);
	kvVec3 localPoint = kvAdd(kvMulSV(0.5f, surfaceA), kvMulSV(0.5f, surfaceB));

	output.state = state;
	output.fraction = t;
	output.normal = kvRotateVector(xfA.q, normal);
	output.point = kvAdd(kvTransformPoint(xfA, localPoint), origin);
	output.distance = distance.distance;
	output.distanceIterations = iterations;
	return output;
}
