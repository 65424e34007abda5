// The engine's value types and their inline operations, plus the shared numeric routines.
#pragma once

#include "base.h"

#include <math.h>

typedef struct kvVec3
{
	float x, y, z;
} kvVec3;

typedef struct kvQuat
{
	float x, y, z, w;
} kvQuat;

typedef struct kvTransform
{
	kvVec3 p;
	kvQuat q;
} kvTransform;

// Three column vectors.
typedef struct kvMatrix3
{
	kvVec3 cx, cy, cz;
} kvMatrix3;

typedef struct kvAABB
{
	kvVec3 lowerBound;
	kvVec3 upperBound;
} kvAABB;

typedef struct kvPlane
{
	kvVec3 normal;
	float offset;
} kvPlane;

typedef struct kvCosSin
{
	float cosine;
	float sine;
} kvCosSin;

typedef struct kvRayCastInput
{
	kvVec3 origin;
	kvVec3 translation;
	float maxFraction;
} kvRayCastInput;

typedef struct kvSegmentDistanceResult
{
	kvVec3 closest1;
	float fraction1;
	kvVec3 closest2;
	float fraction2;
} kvSegmentDistanceResult;

typedef struct kvLineDistanceResult
{
	kvVec3 closest1;
	float fraction1;
	kvVec3 closest2;
	float fraction2;
} kvLineDistanceResult;

// Feature codes: 1 face, 3 edge ab, 4 edge bc, 5 edge ca, 6 vertex a, 7 vertex b, 8 vertex c.
typedef struct kvTriangleClosestPoint
{
	kvVec3 point;
	int32_t feature;
} kvTriangleClosestPoint;

#define KV_PI 3.14159265359f

static const kvVec3 kvVec3_zero = { 0.0f, 0.0f, 0.0f };
static const kvVec3 kvVec3_one = { 1.0f, 1.0f, 1.0f };
static const kvVec3 kvVec3_axisX = { 1.0f, 0.0f, 0.0f };
static const kvVec3 kvVec3_axisY = { 0.0f, 1.0f, 0.0f };
static const kvVec3 kvVec3_axisZ = { 0.0f, 0.0f, 1.0f };
static const kvQuat kvQuat_identity = { 0.0f, 0.0f, 0.0f, 1.0f };
static const kvTransform kvTransform_identity = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f, 1.0f } };
static const kvMatrix3 kvMat3_zero = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f } };
static const kvMatrix3 kvMat3_identity = { { 1.0f, 0.0f, 0.0f }, { 0.0f, 1.0f, 0.0f }, { 0.0f, 0.0f, 1.0f } };

// Scalars

static inline float kvMinFloat(float a, float b) { return a < b ? a : b; }
static inline float kvMaxFloat(float a, float b) { return a > b ? a : b; }
static inline float kvAbsFloat(float a) { return a < 0.0f ? -a : a; }
static inline float kvClampFloat(float a, float lower, float upper) { return a < lower ? lower : (a > upper ? upper : a); }
static inline int32_t kvMinInt(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t kvMaxInt(int32_t a, int32_t b) { return a > b ? a : b; }
static inline int32_t kvAbsInt(int32_t a) { return a < 0 ? -a : a; }
static inline int32_t kvClampInt(int32_t a, int32_t lower, int32_t upper) { return a < lower ? lower : (a > upper ? upper : a); }
static inline float kvSquareFloat(float a) { return a * a; }

// Vectors

static inline kvVec3 kvMakeVec3(float x, float y, float z) { return kvVec3{ x, y, z }; }
static inline kvVec3 kvAdd(kvVec3 a, kvVec3 b) { return kvVec3{ a.x + b.x, a.y + b.y, a.z + b.z }; }
static inline kvVec3 kvSub(kvVec3 a, kvVec3 b) { return kvVec3{ a.x - b.x, a.y - b.y, a.z - b.z }; }
static inline kvVec3 kvNeg(kvVec3 a) { return kvVec3{ -a.x, -a.y, -a.z }; }
static inline kvVec3 kvMulSV(float s, kvVec3 v) { return kvVec3{ s * v.x, s * v.y, s * v.z }; }
static inline kvVec3 kvMulVS(kvVec3 v, float s) { return kvVec3{ s * v.x, s * v.y, s * v.z }; }
// a + s * b
static inline kvVec3 kvMulAdd(kvVec3 a, float s, kvVec3 b) { return kvVec3{ a.x + s * b.x, a.y + s * b.y, a.z + s * b.z }; }
// a - s * b
static inline kvVec3 kvMulSub(kvVec3 a, float s, kvVec3 b) { return kvVec3{ a.x - s * b.x, a.y - s * b.y, a.z - s * b.z }; }
// Component-wise product.
static inline kvVec3 kvMulVV(kvVec3 a, kvVec3 b) { return kvVec3{ a.x * b.x, a.y * b.y, a.z * b.z }; }
static inline float kvDot(kvVec3 a, kvVec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static inline kvVec3 kvCross(kvVec3 a, kvVec3 b)
{
	return kvVec3{ a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}
static inline float kvLengthSquared(kvVec3 v) { return v.x * v.x + v.y * v.y + v.z * v.z; }
static inline float kvLength(kvVec3 v) { return sqrtf(kvLengthSquared(v)); }
static inline float kvDistanceSquared(kvVec3 a, kvVec3 b) { return kvLengthSquared(kvSub(b, a)); }
static inline float kvDistance(kvVec3 a, kvVec3 b) { return sqrtf(kvDistanceSquared(a, b)); }
static inline kvVec3 kvAbs(kvVec3 a) { return kvVec3{ kvAbsFloat(a.x), kvAbsFloat(a.y), kvAbsFloat(a.z) }; }
static inline kvVec3 kvMin(kvVec3 a, kvVec3 b) { return kvVec3{ kvMinFloat(a.x, b.x), kvMinFloat(a.y, b.y), kvMinFloat(a.z, b.z) }; }
static inline kvVec3 kvMax(kvVec3 a, kvVec3 b) { return kvVec3{ kvMaxFloat(a.x, b.x), kvMaxFloat(a.y, b.y), kvMaxFloat(a.z, b.z) }; }
static inline kvVec3 kvClamp(kvVec3 v, kvVec3 lower, kvVec3 upper) { return kvMax(lower, kvMin(v, upper)); }
static inline kvVec3 kvLerp(kvVec3 a, kvVec3 b, float t)
{
	return kvVec3{ (1.0f - t) * a.x + t * b.x, (1.0f - t) * a.y + t * b.y, (1.0f - t) * a.z + t * b.z };
}
static inline bool kvVec3_IsEqual(kvVec3 a, kvVec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
static inline float kvMinElement(kvVec3 a) { return kvMinFloat(a.x, kvMinFloat(a.y, a.z)); }
static inline float kvMaxElement(kvVec3 a) { return kvMaxFloat(a.x, kvMaxFloat(a.y, a.z)); }
static inline float kvGetComponent(kvVec3 v, int32_t axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

// Unit vector, or zero when the squared length is too small to normalise.
static inline kvVec3 kvNormalize(kvVec3 v)
{
	float lengthSquared = kvLengthSquared(v);
	if (lengthSquared <= KV_NORMALIZE_EPSILON)
	{
		return kvVec3_zero;
	}
	float inv = 1.0f / sqrtf(lengthSquared);
	return kvVec3{ inv * v.x, inv * v.y, inv * v.z };
}

static inline kvVec3 kvGetLengthAndNormalize(float* length, kvVec3 v)
{
	float lengthSquared = kvLengthSquared(v);
	if (lengthSquared <= KV_NORMALIZE_EPSILON)
	{
		*length = 0.0f;
		return kvVec3_zero;
	}
	*length = sqrtf(lengthSquared);
	float inv = 1.0f / *length;
	return kvVec3{ inv * v.x, inv * v.y, inv * v.z };
}

static inline bool kvIsNormalized(kvVec3 v)
{
	float aa = kvLengthSquared(v);
	return kvAbsFloat(1.0f - aa) < 100.0f * KV_FLT_EPSILON;
}

// Some unit vector perpendicular to a unit vector.
static inline kvVec3 kvPerp(kvVec3 v)
{
	if (kvAbsFloat(v.x) >= 0.57735f)
	{
		return kvNormalize(kvVec3{ v.y, -v.x, 0.0f });
	}
	return kvNormalize(kvVec3{ 0.0f, v.z, -v.y });
}

// A unit tangent of a unit normal, the same rule as the contact solver's friction basis: drop the
// x component only when it is small (|x| <= 0.5).
static inline kvVec3 kvMakeTangent(kvVec3 n)
{
	if (n.x < -0.5f || n.x > 0.5f)
	{
		return kvNormalize(kvVec3{ n.y, -n.x, 0.0f });
	}
	return kvNormalize(kvVec3{ 0.0f, n.z, -n.y });
}

// Quaternions

static inline kvQuat kvMakeQuat(float x, float y, float z, float w) { return kvQuat{ x, y, z, w }; }
static inline kvQuat kvConjugate(kvQuat q) { return kvQuat{ -q.x, -q.y, -q.z, q.w }; }
static inline float kvDotQuat(kvQuat a, kvQuat b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

static inline kvQuat kvMulQuat(kvQuat a, kvQuat b)
{
	return kvQuat{ a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
				   a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z };
}

// conj(a) * b
static inline kvQuat kvInvMulQuat(kvQuat a, kvQuat b) { return kvMulQuat(kvConjugate(a), b); }

static inline kvQuat kvNormalizeQuat(kvQuat q)
{
	float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
	if (lengthSquared <= KV_NORMALIZE_EPSILON)
	{
		return kvQuat_identity;
	}
	float inv = 1.0f / sqrtf(lengthSquared);
	return kvQuat{ inv * q.x, inv * q.y, inv * q.z, inv * q.w };
}

static inline kvVec3 kvRotateVector(kvQuat q, kvVec3 v)
{
	// v + 2w (u x v) + 2 u x (u x v), with u the vector part
	kvVec3 u = { q.x, q.y, q.z };
	kvVec3 t = kvMulSV(2.0f, kvCross(u, v));
	return kvAdd(kvAdd(v, kvMulSV(q.w, t)), kvCross(u, t));
}

static inline kvVec3 kvInvRotateVector(kvQuat q, kvVec3 v) { return kvRotateVector(kvConjugate(q), v); }

// Rotation by angle about a unit axis; uses the engine's own cosine and sine.
kvQuat kvMakeQuatFromAxisAngle(kvVec3 axis, float radians);

// Shortest-path interpolation followed by normalisation.
static inline kvQuat kvNLerpQuat(kvQuat a, kvQuat b, float t)
{
	if (kvDotQuat(a, b) < 0.0f)
	{
		b = kvQuat{ -b.x, -b.y, -b.z, -b.w };
	}
	float s = 1.0f - t;
	return kvNormalizeQuat(kvQuat{ s * a.x + t * b.x, s * a.y + t * b.y, s * a.z + t * b.z, s * a.w + t * b.w });
}

// Rotation vectors: an angular velocity times a time, turning by its length about itself.

// sin(a) / a and cos(a) as series in x = a * a, the engine's own in place of the platform's sine
// and cosine so every build turns a body to the same bits. For a <= pi / 8 (x <= this limit) the
// first terms left out are below 2e-9.
#define KV_ROTATION_SERIES_LIMIT 0.15421257f
static inline float kvSincSeries(float x)
{
	return 1.0f + x * (-1.0f / 6.0f + x * (1.0f / 120.0f + x * (-1.0f / 5040.0f)));
}
static inline float kvCosSeries(float x)
{
	return 1.0f + x * (-0.5f + x * (1.0f / 24.0f + x * (-1.0f / 720.0f + x * (1.0f / 40320.0f))));
}

// Half angles above pi / 8, where the series above would need more terms.
kvQuat kvMakeQuatFromLargeRotationVector(kvVec3 rotation);

// The rotation by the angle |rotation| about rotation, exact to a few roundings; no square root
// for half angles up to pi / 8.
static inline kvQuat kvMakeQuatFromRotationVector(kvVec3 rotation)
{
	float x = 0.25f * kvLengthSquared(rotation);
	if (x > KV_ROTATION_SERIES_LIMIT)
	{
		return kvMakeQuatFromLargeRotationVector(rotation);
	}
	float s = 0.5f * kvSincSeries(x);
	return kvQuat{ s * rotation.x, s * rotation.y, s * rotation.z, kvCosSeries(x) };
}

// The rotation vector of a rotation, the shorter way round: the inverse of the above.
kvVec3 kvGetRotationVector(kvQuat q);

// Integrate a rotation by an angular displacement (angular velocity times time): the exact turn
// about the displacement's axis, applied in the outer frame.
static inline kvQuat kvIntegrateRotation(kvQuat q, kvVec3 deltaAngle)
{
	return kvNormalizeQuat(kvMulQuat(kvMakeQuatFromRotationVector(deltaAngle), q));
}

static inline bool kvQuat_IsEqual(kvQuat a, kvQuat b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Transforms

static inline kvTransform kvMakeTransform(kvVec3 p, kvQuat q) { return kvTransform{ p, q }; }
static inline kvVec3 kvTransformPoint(kvTransform t, kvVec3 p) { return kvAdd(kvRotateVector(t.q, p), t.p); }
static inline kvVec3 kvInvTransformPoint(kvTransform t, kvVec3 p) { return kvInvRotateVector(t.q, kvSub(p, t.p)); }

// a * b: first b, then a.
static inline kvTransform kvMulTransforms(kvTransform a, kvTransform b)
{
	return kvTransform{ kvAdd(kvRotateVector(a.q, b.p), a.p), kvMulQuat(a.q, b.q) };
}

// inv(a) * b: the pose of b in a's frame.
static inline kvTransform kvInvMulTransforms(kvTransform a, kvTransform b)
{
	return kvTransform{ kvInvRotateVector(a.q, kvSub(b.p, a.p)), kvInvMulQuat(a.q, b.q) };
}

static inline kvTransform kvInvertTransform(kvTransform t)
{
	kvQuat qi = kvConjugate(t.q);
	return kvTransform{ kvNeg(kvRotateVector(qi, t.p)), qi };
}

// Matrices

static inline kvMatrix3 kvMakeMatrixFromQuat(kvQuat q)
{
	float x2 = q.x + q.x, y2 = q.y + q.y, z2 = q.z + q.z;
	float xx = q.x * x2, yy = q.y * y2, zz = q.z * z2;
	float xy = q.x * y2, xz = q.x * z2, yz = q.y * z2;
	float wx = q.w * x2, wy = q.w * y2, wz = q.w * z2;
	kvMatrix3 m;
	m.cx = kvVec3{ 1.0f - (yy + zz), xy + wz, xz - wy };
	m.cy = kvVec3{ xy - wz, 1.0f - (xx + zz), yz + wx };
	m.cz = kvVec3{ xz + wy, yz - wx, 1.0f - (xx + yy) };
	return m;
}

static inline kvVec3 kvMulMV(kvMatrix3 m, kvVec3 v)
{
	return kvVec3{ m.cx.x * v.x + m.cy.x * v.y + m.cz.x * v.z, m.cx.y * v.x + m.cy.y * v.y + m.cz.y * v.z,
				   m.cx.z * v.x + m.cy.z * v.y + m.cz.z * v.z };
}

// transpose(m) * v
static inline kvVec3 kvMulMTV(kvMatrix3 m, kvVec3 v) { return kvVec3{ kvDot(m.cx, v), kvDot(m.cy, v), kvDot(m.cz, v) }; }

static inline kvMatrix3 kvMulMM(kvMatrix3 a, kvMatrix3 b) { return kvMatrix3{ kvMulMV(a, b.cx), kvMulMV(a, b.cy), kvMulMV(a, b.cz) }; }

static inline kvMatrix3 kvTransposeMatrix(kvMatrix3 m)
{
	return kvMatrix3{ { m.cx.x, m.cy.x, m.cz.x }, { m.cx.y, m.cy.y, m.cz.y }, { m.cx.z, m.cy.z, m.cz.z } };
}

static inline kvMatrix3 kvAddMM(kvMatrix3 a, kvMatrix3 b) { return kvMatrix3{ kvAdd(a.cx, b.cx), kvAdd(a.cy, b.cy), kvAdd(a.cz, b.cz) }; }
static inline kvMatrix3 kvSubMM(kvMatrix3 a, kvMatrix3 b) { return kvMatrix3{ kvSub(a.cx, b.cx), kvSub(a.cy, b.cy), kvSub(a.cz, b.cz) }; }
static inline kvMatrix3 kvMulSM(float s, kvMatrix3 m) { return kvMatrix3{ kvMulSV(s, m.cx), kvMulSV(s, m.cy), kvMulSV(s, m.cz) }; }

static inline float kvDeterminant(kvMatrix3 m) { return kvDot(m.cx, kvCross(m.cy, m.cz)); }

// Inverse, or zero when singular.
static inline kvMatrix3 kvInvertMatrix(kvMatrix3 m)
{
	float det = kvDeterminant(m);
	if (det == 0.0f)
	{
		return kvMat3_zero;
	}
	float inv = 1.0f / det;
	kvVec3 r0 = kvMulSV(inv, kvCross(m.cy, m.cz));
	kvVec3 r1 = kvMulSV(inv, kvCross(m.cz, m.cx));
	kvVec3 r2 = kvMulSV(inv, kvCross(m.cx, m.cy));
	return kvTransposeMatrix(kvMatrix3{ r0, r1, r2 });
}

// Solve m * x = b, or zero when singular.
static inline kvVec3 kvSolve3(kvMatrix3 m, kvVec3 b) { return kvMulMV(kvInvertMatrix(m), b); }

// R * I * R^T: an inertia moved into another frame.
static inline kvMatrix3 kvRotateInertia(kvQuat q, kvMatrix3 inertia)
{
	kvMatrix3 r = kvMakeMatrixFromQuat(q);
	return kvMulMM(r, kvMulMM(inertia, kvTransposeMatrix(r)));
}

// Boxes

static inline kvAABB kvAABB_Union(kvAABB a, kvAABB b) { return kvAABB{ kvMin(a.lowerBound, b.lowerBound), kvMax(a.upperBound, b.upperBound) }; }

// Touching boxes overlap.
static inline bool kvAABB_Overlaps(kvAABB a, kvAABB b)
{
	return !(b.lowerBound.x > a.upperBound.x || b.lowerBound.y > a.upperBound.y || b.lowerBound.z > a.upperBound.z ||
			 a.lowerBound.x > b.upperBound.x || a.lowerBound.y > b.upperBound.y || a.lowerBound.z > b.upperBound.z);
}

// Whether a contains b.
static inline bool kvAABB_Contains(kvAABB a, kvAABB b)
{
	return a.lowerBound.x <= b.lowerBound.x && a.lowerBound.y <= b.lowerBound.y && a.lowerBound.z <= b.lowerBound.z &&
		   b.upperBound.x <= a.upperBound.x && b.upperBound.y <= a.upperBound.y && b.upperBound.z <= a.upperBound.z;
}

static inline kvVec3 kvAABB_Center(kvAABB a) { return kvMulSV(0.5f, kvAdd(a.lowerBound, a.upperBound)); }
static inline kvVec3 kvAABB_Extents(kvAABB a) { return kvMulSV(0.5f, kvSub(a.upperBound, a.lowerBound)); }

// Half the surface area, the cost measure of the trees.
static inline float kvPerimeter(kvAABB a)
{
	float wx = a.upperBound.x - a.lowerBound.x;
	float wy = a.upperBound.y - a.lowerBound.y;
	float wz = a.upperBound.z - a.lowerBound.z;
	return wx * wy + wy * wz + wz * wx;
}

// Validity checks

// Inline: every body is checked in every step.
inline bool kvIsValidFloat(float a)
{
	// NaN fails both comparisons.
	return a >= -KV_FLT_MAX && a <= KV_FLT_MAX;
}

inline bool kvIsValidVec3(kvVec3 v)
{
	return kvIsValidFloat(v.x) && kvIsValidFloat(v.y) && kvIsValidFloat(v.z);
}

inline bool kvIsValidPosition(kvVec3 p)
{
	return kvIsValidVec3(p);
}

inline bool kvIsValidQuat(kvQuat q)
{
	if (!kvIsValidFloat(q.x) || !kvIsValidFloat(q.y) || !kvIsValidFloat(q.z) || !kvIsValidFloat(q.w))
	{
		return false;
	}
	float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
	return 0.999997616f < lengthSquared && lengthSquared < 1.00000238f;
}

inline bool kvIsValidTransform(kvTransform t)
{
	return kvIsValidPosition(t.p) && kvIsValidQuat(t.q);
}

bool kvIsValidWorldTransform(kvTransform t);
bool kvIsValidMatrix3(kvMatrix3 m);
bool kvIsValidAABB(kvAABB a);
bool kvIsBoundedAABB(kvAABB a);
bool kvIsSaneAABB(kvAABB a);
bool kvIsValidPlane(kvPlane plane);
bool kvIsValidRay(const kvRayCastInput* input);

// Numeric routines

float kvAtan2(float y, float x);
kvCosSin kvComputeCosSin(float radians);
kvQuat kvMakeQuatFromMatrix(const kvMatrix3* m);
kvQuat kvComputeQuatBetweenUnitVectors(kvVec3 a, kvVec3 b);
kvLineDistanceResult kvLineDistance(kvVec3 p1, kvVec3 d1, kvVec3 p2, kvVec3 d2);
kvSegmentDistanceResult kvSegmentDistance(kvVec3 p1, kvVec3 q1, kvVec3 p2, kvVec3 q2);
kvVec3 kvPointToSegmentDistance(kvVec3 a, kvVec3 b, kvVec3 q);
kvTriangleClosestPoint kvClosestPointOnTriangle(kvVec3 a, kvVec3 b, kvVec3 c, kvVec3 q);
kvMatrix3 kvSphereInertia(float mass, float radius);
kvMatrix3 kvCylinderInertia(float mass, float radius, float height);
kvMatrix3 kvBoxInertia(float mass, kvVec3 lower, kvVec3 upper);
kvMatrix3 kvSteiner(float mass, kvVec3 offset);
bool kvRayCastAABB(float* minFraction, float* maxFraction, kvVec3 p1, kvVec3 p2, kvAABB box);

// Boxes in another frame

// Bounds of a box of the given half extents turned by rotation about center: center +- |R| h.
kvAABB kvMakeRotatedAABB(kvVec3 center, kvMatrix3 rotation, kvVec3 halfExtents);
// Bounds, in the outer frame, of a box given in the frame whose pose is transform.
kvAABB kvTransformAABB(kvTransform transform, kvAABB box);
// Bounds, in the frame whose pose is transform, of a box given in the outer frame.
kvAABB kvInvTransformAABB(kvTransform transform, kvAABB box);
