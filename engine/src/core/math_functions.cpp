/*
 * Supplies the geometric helpers that are too long to inline: input validation, angle and
 * quaternion conversions, closest points on lines, segments and triangles, and inertia tensors.
 * The functions keep no state and work on values alone. Angles use polynomial or rational
 * approximations built from basic arithmetic, square roots and remainders. The closest-point
 * routines test for vanishing lengths or areas before they divide, and fall back to a simpler
 * shape when one is found.
 */
#include "core/core.h"
#include "kelvo/math_functions.h"

// Validity checks

bool kvIsValidWorldTransform(kvTransform t)
{
	return kvIsValidTransform(t);
}

bool kvIsValidMatrix3(kvMatrix3 m)
{
	return kvIsValidVec3(m.cx) && kvIsValidVec3(m.cy) && kvIsValidVec3(m.cz);
}

bool kvIsValidPlane(kvPlane plane)
{
	// The tolerance applies to the squared length, so the normal's length may be off by only about
	// 6e-6: a length of 1.00001 squares to 1.00002 and is rejected.
	return kvIsValidVec3(plane.normal) && kvAbsFloat(1.0f - kvLengthSquared(plane.normal)) < 1.1920929e-05f &&
		   kvIsValidFloat(plane.offset);
}

bool kvIsValidRay(const kvRayCastInput* input)
{
	// maxFraction must lie in [0, KV_HUGE), and a zero translation is accepted.
	float huge = KV_HUGE;
	return kvIsValidVec3(input->origin) && kvIsValidVec3(input->translation) && kvIsValidFloat(input->maxFraction) &&
		   0.0f <= input->maxFraction && input->maxFraction < huge;
}

// Angles

float kvAtan2(float y, float x)
{
	// Without this the ratio below would be 0 / 0.
	if (x == 0.0f && y == 0.0f)
	{
		return 0.0f;
	}
	float ax = kvAbsFloat(x);
	float ay = kvAbsFloat(y);
	// Dividing the smaller magnitude by the larger keeps the ratio in [0, 1], the range the
	// polynomial covers. The three steps after it unfold the result into the full circle, and the
	// sign of y must come last because the reflection about pi / 2 and pi assumes a positive
	// angle. For y = -1, x = -1 the ratio 1 gives 0.7854, then 2.3562, then -2.3562.
	float a = kvMinFloat(ay, ax) / kvMaxFloat(ay, ax);
	float s = a * a;
	float r = a + a * s * (-0.33213073f + 0.186814174f * s - 0.0940979496f * s * s + 0.0248402841f * s * s * s);
	if (ay > ax)
	{
		r = 1.57079637f - r;
	}
	if (x < 0.0f)
	{
		r = 3.14159274f - r;
	}
	if (y < 0.0f)
	{
		r = -r;
	}
	return r;
}

kvCosSin kvComputeCosSin(float radians)
{
	const float pi = 3.14159274f;
	const float piSquared = 9.86960506f;
	const float fivePiSquared = 49.3480263f;
	// Brings the angle into [-pi, pi], which both rational approximations rely on. An infinite or
	// NaN angle becomes NaN here and comes out as NaN in both results.
	float x = remainderf(radians, 6.28318548f);

	float c;
	// The cosine formula holds on [-pi/2, pi/2] only, so angles outside are shifted by half a turn
	// and the result negated. The sine below does the same for negative angles, as its formula
	// holds on [0, pi].
	if (x < -1.57079637f)
	{
		float y = x + pi;
		float y2 = y * y;
		c = -(piSquared - 4.0f * y2) / (piSquared + y2);
	}
	else if (x > 1.57079637f)
	{
		float y = x - pi;
		float y2 = y * y;
		c = -(piSquared - 4.0f * y2) / (piSquared + y2);
	}
	else
	{
		float x2 = x * x;
		c = (piSquared - 4.0f * x2) / (piSquared + x2);
	}

	float s;
	if (x < 0.0f)
	{
		float y = x + pi;
		s = -16.0f * y * (pi - y) / (fivePiSquared - 4.0f * y * (pi - y));
	}
	else
	{
		s = 16.0f * x * (pi - x) / (fivePiSquared - 4.0f * x * (pi - x));
	}

	// The two approximations are not exactly on the unit circle, so they are rescaled together. At
	// pi / 4 both give 0.70588, and the rescaling brings them to 0.70711.
	float m = sqrtf(s * s + c * c);
	if (m == 0.0f)
	{
		return kvCosSin{ 0.0f, 0.0f };
	}
	float inv = 1.0f / m;
	return kvCosSin{ c * inv, s * inv };
}

kvQuat kvMakeQuatFromAxisAngle(kvVec3 axis, float radians)
{
	// The axis must have unit length, because the final normalisation changes the angle instead of
	// undoing the scale: an axis of length 2 with a 90 degree angle would turn by about 127
	// degrees.
	kvCosSin cs = kvComputeCosSin(0.5f * radians);
	kvVec3 v = kvMulSV(cs.sine, axis);
	return kvNormalizeQuat(kvQuat{ v.x, v.y, v.z, cs.cosine });
}

// Rotation vectors

kvQuat kvMakeQuatFromLargeRotationVector(kvVec3 rotation)
{
	// Half angle a, brought into [-pi, pi], then a quarter turn k and the rest r in [-pi/4, pi/4].
	float angle = kvLength(rotation);
	float a = remainderf(0.5f * angle, 6.28318548f);
	float k = floorf(a * 0.636619747f + 0.5f);
	// The float 1.57079637 is about 4.37e-8 above pi / 2, and the second term gives that excess
	// back for each quarter turn removed.
	float r = (a - k * 1.57079637f) + k * 4.37113883e-8f;
	// Two terms more than the short series: the rest stays below 2e-9 up to pi / 4.
	float x = r * r;
	float s = r * (1.0f + x * (-1.0f / 6.0f + x * (1.0f / 120.0f + x * (-1.0f / 5040.0f + x * (1.0f / 362880.0f)))));
	float c = 1.0f + x * (-0.5f + x * (1.0f / 24.0f + x * (-1.0f / 720.0f + x * (1.0f / 40320.0f + x * (-1.0f / 3628800.0f)))));
	// A state gone non-finite (a hostile image) turns by a NaN quaternion, not by an undefined cast.
	int32_t quarter = (int32_t)(kvIsValidFloat(k) ? k : 0.0f) & 3;
	// Adding k quarter turns swaps sine and cosine and flips signs; the mask maps k = -1 to 3 and
	// k = -2 to 2. A vector of length 4 has half angle 2, so k = 1 and r = 0.4292, giving sine =
	// cos(r) = 0.9093 and cosine = -sin(r) = -0.4161.
	float sine = quarter == 0 ? s : (quarter == 1 ? c : (quarter == 2 ? -s : -c));
	float cosine = quarter == 0 ? c : (quarter == 1 ? -s : (quarter == 2 ? -c : s));
	// Divides by the vector's length to get the axis, so the rotation must not be zero.
	kvVec3 v = kvMulSV(sine / angle, rotation);
	return kvQuat{ v.x, v.y, v.z, cosine };
}

kvVec3 kvGetRotationVector(kvQuat q)
{
	// q and -q are the same rotation. Choosing w >= 0 keeps the half angle within pi / 2, so the
	// returned vector is never longer than about pi.
	if (q.w < 0.0f)
	{
		q = kvQuat{ -q.x, -q.y, -q.z, -q.w };
	}
	kvVec3 v = { q.x, q.y, q.z };
	float s = kvLength(v);
	float r = sqrtf(s * s + q.w * q.w);
	if (s == 0.0f || r + q.w == 0.0f)
	{
		return kvVec3_zero;
	}
	// The half angle a = atan2(s, w) from the tangent of a / 8: a / 2 by the half-angle identity of
	// atan2, then two more halvings of the tangent leave it below 0.2, where the series is short.
	float t = s / (r + q.w);
	t = t / (1.0f + sqrtf(1.0f + t * t));
	t = t / (1.0f + sqrtf(1.0f + t * t));
	float z = t * t;
	float series = 1.0f / 9.0f + z * (-1.0f / 11.0f + z * (1.0f / 13.0f));
	float eighth = t * (1.0f + z * (-1.0f / 3.0f + z * (1.0f / 5.0f + z * (-1.0f / 7.0f + z * series))));
	// The full turn is twice the half angle, hence 16 eighths, and dividing by s makes v a unit
	// axis. For q = (1, 0, 0, 0) t goes 1, 0.4142, 0.1989, whose arctangent 0.19635 times 16 is
	// pi.
	return kvMulSV(16.0f * eighth / s, v);
}

// Quaternion constructors

kvQuat kvMakeQuatFromMatrix(const kvMatrix3* m)
{
	// m_rc: row r, column c; columns are cx, cy, cz.
	float m00 = m->cx.x, m10 = m->cx.y, m20 = m->cx.z;
	float m01 = m->cy.x, m11 = m->cy.y, m21 = m->cy.z;
	float m02 = m->cz.x, m12 = m->cz.y, m22 = m->cz.z;
	float trace = m00 + m11 + m22;

	kvQuat q;
	// Each branch builds the quaternion multiplied by four times one of its components, a factor
	// the normalisation removes. The branch is picked so that this component is not near zero,
	// where the differences would cancel to noise. The identity has trace 3 and gives (0, 0, 0,
	// 4); a half turn about x has trace -1 and gives (4, 0, 0, 0). The matrix must be a pure
	// rotation.
	if (trace >= 0.0f)
	{
		q = kvQuat{ m21 - m12, m02 - m20, m10 - m01, trace + 1.0f };
	}
	else if (m00 > m11 && m00 > m22)
	{
		q = kvQuat{ m00 - m11 - m22 + 1.0f, m10 + m01, m20 + m02, m21 - m12 };
	}
	else if (m11 > m22)
	{
		q = kvQuat{ m10 + m01, m11 - m22 - m00 + 1.0f, m21 + m12, m02 - m20 };
	}
	else
	{
		q = kvQuat{ m20 + m02, m21 + m12, m22 - m00 - m11 + 1.0f, m10 - m01 };
	}
	return kvNormalizeQuat(q);
}

kvQuat kvComputeQuatBetweenUnitVectors(kvVec3 a, kvVec3 b)
{
	// The midpoint h points along the bisector, so crossing and dotting a with it yields the half
	// angle without trigonometry. For a = x and b = y, h is (0.5, 0.5, 0) and q is (0, 0, 0.5,
	// 0.5) before normalising, a quarter turn about z.
	kvVec3 h = kvAdd(kvMulSV(0.5f, a), kvMulSV(0.5f, b));
	kvQuat q;
	if (kvLengthSquared(h) > 1.42108547e-10f)
	{
		kvVec3 v = kvCross(a, h);
		q = kvQuat{ v.x, v.y, v.z, kvDot(a, h) };
	}
	else if (kvAbsFloat(a.x) > 0.5f)
	{
		// Opposite vectors have no bisector, so this is a half turn about an axis perpendicular to
		// a. The test on a.x selects the axis whose length cannot vanish.
		q = kvQuat{ a.y, -a.x, 0.0f, 0.0f };
	}
	else
	{
		q = kvQuat{ 0.0f, a.z, -a.y, 0.0f };
	}
	return kvNormalizeQuat(q);
}

// Closest points

kvLineDistanceResult kvLineDistance(kvVec3 p1, kvVec3 d1, kvVec3 p2, kvVec3 d2)
{
	float b = kvDot(d1, d2);
	float c = kvDot(d2, d2);
	float a = kvDot(d1, d1);
	kvVec3 r = kvSub(p1, p2);
	float dr1 = kvDot(r, d1);
	float dr2 = kvDot(r, d2);
	float denominator = b * b - a * c;

	kvLineDistanceResult result;
	// The denominator is zero or negative, up to rounding, so its square is compared. It also
	// vanishes when either direction is zero.
	if (denominator * denominator < KV_NORMALIZE_EPSILON)
	{
		// Parallel lines; a zero first direction has no parameter to solve for.
		float s = a > 0.0f ? kvDot(kvSub(p2, p1), d1) / a : 0.0f;
		result.closest1 = kvMulAdd(p1, s, d1);
		result.fraction1 = s;
		result.closest2 = p2;
		result.fraction2 = 0.0f;
		return result;
	}

	float s = (c * dr1 - dr2 * b) / denominator;
	float t = (dr1 * b - dr2 * a) / denominator;
	result.closest1 = kvMulAdd(p1, s, d1);
	result.fraction1 = s;
	result.closest2 = kvMulAdd(p2, t, d2);
	result.fraction2 = t;
	return result;
}

kvSegmentDistanceResult kvSegmentDistance(kvVec3 p1, kvVec3 q1, kvVec3 p2, kvVec3 q2)
{
	// Compared with squared lengths, so a segment shorter than about 0.0035 counts as a point.
	const float limit = 1.1920929e-05f;
	kvVec3 d1 = kvSub(q1, p1);
	kvVec3 d2 = kvSub(q2, p2);
	kvVec3 r = kvSub(p1, p2);
	float dd1 = kvDot(d1, d1);
	float dd2 = kvDot(d2, d2);
	float rd1 = kvDot(r, d1);
	float rd2 = kvDot(r, d2);

	kvSegmentDistanceResult result;
	if (dd1 < limit)
	{
		result.fraction1 = 0.0f;
		result.closest1 = p1;
		if (dd2 < limit)
		{
			result.fraction2 = 0.0f;
			result.closest2 = p2;
		}
		else
		{
			result.fraction2 = kvClampFloat(rd2 / dd2, 0.0f, 1.0f);
			result.closest2 = kvMulAdd(p2, result.fraction2, d2);
		}
		return result;
	}

	if (dd2 < limit)
	{
		result.fraction1 = kvClampFloat(-rd1 / dd1, 0.0f, 1.0f);
		result.closest1 = kvMulAdd(p1, result.fraction1, d1);
		result.fraction2 = 0.0f;
		result.closest2 = p2;
		return result;
	}

	float d12 = kvDot(d1, d2);
	float denominator = dd1 * dd2 - d12 * d12;
	// Solves for the first segment's fraction and then projects that point onto the second. If f2
	// leaves [0, 1] it is clamped and f1 solved again for that endpoint. Parallel segments have no
	// unique answer and start from f1 = 0.
	float f1 = denominator > KV_NORMALIZE_EPSILON ? kvClampFloat((d12 * rd2 - rd1 * dd2) / denominator, 0.0f, 1.0f) : 0.0f;
	float f2 = (d12 * f1 + rd2) / dd2;
	if (f2 < 0.0f)
	{
		f2 = 0.0f;
		f1 = kvClampFloat(-rd1 / dd1, 0.0f, 1.0f);
	}
	else if (f2 > 1.0f)
	{
		f2 = 1.0f;
		f1 = kvClampFloat((d12 - rd1) / dd1, 0.0f, 1.0f);
	}
	result.closest1 = kvMulAdd(p1, f1, d1);
	result.fraction1 = f1;
	result.closest2 = kvMulAdd(p2, f2, d2);
	result.fraction2 = f2;
	return result;
}

kvVec3 kvPointToSegmentDistance(kvVec3 a, kvVec3 b, kvVec3 q)
{
	// Returns the closest point on ab, not a distance. When a equals b, t is zero and a is
	// returned, so the division at the end is reached only with a positive ee.
	kvVec3 e = kvSub(b, a);
	float t = kvDot(kvSub(q, a), e);
	if (t <= 0.0f)
	{
		return a;
	}
	float ee = kvDot(e, e);
	if (t > ee)
	{
		return b;
	}
	return kvMulAdd(a, t / ee, e);
}

// Nearest vertex or edge point of a triangle whose area vanished, where the region tests divide by zero.
static kvTriangleClosestPoint kvClosestPointOnDegenerateTriangle(kvVec3 a, kvVec3 b, kvVec3 c, kvVec3 q)
{
	kvVec3 corners[3] = { a, b, c };
	kvTriangleClosestPoint best = { a, 6 };
	float bestDistance = kvDistanceSquared(a, q);
	for (int32_t i = 1; i < 3; ++i)
	{
		float d = kvDistanceSquared(corners[i], q);
		// The strict comparison keeps the earlier corner on a tie.
		if (d < bestDistance)
		{
			bestDistance = d;
			best = kvTriangleClosestPoint{ corners[i], 6 + i };
		}
	}

	// Edges ab, bc, ca have codes 3, 4, 5; an edge point only wins when strictly closer than every corner.
	for (int32_t i = 0; i < 3; ++i)
	{
		kvVec3 p1 = corners[i];
		kvVec3 p2 = corners[(i + 1) % 3];
		kvVec3 e = kvSub(p2, p1);
		float ee = kvDot(e, e);
		if (ee <= 0.0f)
		{
			continue;
		}
		float t = kvDot(kvSub(q, p1), e) / ee;
		if (t <= 0.0f || t >= 1.0f)
		{
			continue;
		}
		kvVec3 p = kvMulAdd(p1, t, e);
		float d = kvDistanceSquared(p, q);
		if (d < bestDistance)
		{
			bestDistance = d;
			best = kvTriangleClosestPoint{ p, 3 + i };
		}
	}
	return best;
}

kvTriangleClosestPoint kvClosestPointOnTriangle(kvVec3 a, kvVec3 b, kvVec3 c, kvVec3 q)
{
	// Tests the regions of corners and edges in turn and reaches the face last. The result's code
	// is 1 for the face, 3 to 5 for edges ab, bc, ca and 6 to 8 for corners a, b, c.
	kvVec3 ab = kvSub(b, a);
	kvVec3 ac = kvSub(c, a);

	kvVec3 aq = kvSub(q, a);
	float d1 = kvDot(ab, aq);
	float d2 = kvDot(ac, aq);
	if (d1 <= 0.0f && d2 <= 0.0f)
	{
		return kvTriangleClosestPoint{ a, 6 };
	}

	kvVec3 bq = kvSub(q, b);
	float d3 = kvDot(ab, bq);
	float d4 = kvDot(ac, bq);
	if (d3 > 0.0f && d3 >= d4)
	{
		return kvTriangleClosestPoint{ b, 7 };
	}
	float vc = d1 * d4 - d2 * d3;
	if (d3 <= 0.0f && vc <= 0.0f && d1 >= 0.0f)
	{
		float denominator = d1 - d3;
		if (denominator <= 0.0f)
		{
			return kvClosestPointOnDegenerateTriangle(a, b, c, q);
		}
		return kvTriangleClosestPoint{ kvMulAdd(a, d1 / denominator, ab), 3 };
	}

	kvVec3 cq = kvSub(q, c);
	float d5 = kvDot(ab, cq);
	float d6 = kvDot(ac, cq);
	if (d6 >= 0.0f && d6 >= d5)
	{
		return kvTriangleClosestPoint{ c, 8 };
	}
	float vb = d2 * d5 - d1 * d6;
	if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
	{
		float denominator = d2 - d6;
		if (denominator <= 0.0f)
		{
			return kvClosestPointOnDegenerateTriangle(a, b, c, q);
		}
		return kvTriangleClosestPoint{ kvMulAdd(a, d2 / denominator, ac), 5 };
	}

	float va = d3 * d6 - d4 * d5;
	if (va <= 0.0f && d4 >= d3 && d5 >= d6)
	{
		float denominator = (d4 - d3) + (d5 - d6);
		if (denominator <= 0.0f)
		{
			return kvClosestPointOnDegenerateTriangle(a, b, c, q);
		}
		float w = (d4 - d3) / denominator;
		return kvTriangleClosestPoint{ kvMulAdd(b, w, kvSub(c, b)), 4 };
	}

	// Corners on one line up to rounding leave va, vb and vc as cancellation noise, which would put the
	// point anywhere along that line; such a triangle is treated as the collinear one it is.
	const float flatness = 100.0f * KV_FLT_EPSILON;
	// Compares the squared sine of the angle at a with the limit, so the test does not depend on
	// the triangle's size.
	if (kvLengthSquared(kvCross(ab, ac)) <= flatness * flatness * kvLengthSquared(ab) * kvLengthSquared(ac))
	{
		return kvClosestPointOnDegenerateTriangle(a, b, c, q);
	}
	float sum = va + vb + vc;
	// The negated comparison also catches NaN.
	if (!(kvAbsFloat(sum) > 0.0f) || !kvIsValidFloat(sum))
	{
		return kvClosestPointOnDegenerateTriangle(a, b, c, q);
	}
	// va, vb and vc are the unscaled weights of the corners. For a = (0, 0, 0), b = (4, 0, 0), c =
	// (0, 4, 0), q = (1, 1, 5) they are 128, 64, 64, so v = w = 0.25 and the point is (1, 1, 0).
	float v = vb / sum;
	float w = vc / sum;
	return kvTriangleClosestPoint{ kvAdd(a, kvAdd(kvMulSV(v, ab), kvMulSV(w, ac))), 1 };
}

// Inertia

kvMatrix3 kvSphereInertia(float mass, float radius)
{
	float i = 0.4f * mass * radius * radius;
	return kvMatrix3{ { i, 0.0f, 0.0f }, { 0.0f, i, 0.0f }, { 0.0f, 0.0f, i } };
}

kvMatrix3 kvCylinderInertia(float mass, float radius, float height)
{
	// The cylinder is solid, centred and aligned with y.
	float ixx = mass * (height * height + 3.0f * radius * radius) / 12.0f;
	float iyy = mass * radius * radius / 2.0f;
	return kvMatrix3{ { ixx, 0.0f, 0.0f }, { 0.0f, iyy, 0.0f }, { 0.0f, 0.0f, ixx } };
}

kvMatrix3 kvBoxInertia(float mass, kvVec3 lower, kvVec3 upper)
{
	// Only the extents count, so the result is about the box's own centre wherever it lies. Mass
	// 12 and extents 1, 2, 3 give the diagonal 13, 10, 5.
	kvVec3 e = kvSub(upper, lower);
	float ex2 = e.x * e.x, ey2 = e.y * e.y, ez2 = e.z * e.z;
	return kvMatrix3{ { mass * (ey2 + ez2) / 12.0f, 0.0f, 0.0f },
					  { 0.0f, mass * (ex2 + ez2) / 12.0f, 0.0f },
					  { 0.0f, 0.0f, mass * (ex2 + ey2) / 12.0f } };
}

kvMatrix3 kvSteiner(float mass, kvVec3 offset)
{
	// Gives only the parallel axis term, to be added to an inertia about the centre of mass. The
	// offset's sign does not matter, as each entry is a product of two coordinates.
	float x = offset.x, y = offset.y, z = offset.z;
	kvMatrix3 m;
	m.cx = kvVec3{ mass * (y * y + z * z), -mass * x * y, -mass * x * z };
	m.cy = kvVec3{ -mass * x * y, mass * (z * z + x * x), -mass * y * z };
	m.cz = kvVec3{ -mass * x * z, -mass * y * z, mass * (x * x + y * y) };
	return m;
}
