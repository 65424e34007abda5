/*
 * Tests axis-aligned boxes, casts segments against them and carries them into other frames. The
 * ray cast works in distance along the segment and converts to fractions only on a hit. Both frame
 * changes end in one routine that encloses the turned box.
 */
#include "core/core.h"
#include "kelvo/math_functions.h"

bool kvIsValidAABB(kvAABB a)
{
	if (!kvIsValidVec3(a.lowerBound) || !kvIsValidVec3(a.upperBound))
	{
		return false;
	}
	return a.lowerBound.x <= a.upperBound.x && a.lowerBound.y <= a.upperBound.y && a.lowerBound.z <= a.upperBound.z;
}

bool kvIsBoundedAABB(kvAABB a)
{
	float huge = KV_HUGE;
	return a.lowerBound.x >= -huge && a.lowerBound.y >= -huge && a.lowerBound.z >= -huge && a.upperBound.x <= huge &&
		   a.upperBound.y <= huge && a.upperBound.z <= huge;
}

bool kvIsSaneAABB(kvAABB a)
{
	return kvIsValidAABB(a) && kvIsBoundedAABB(a);
}

static bool kvPointInBox(kvVec3 p, kvAABB box)
{
	return box.lowerBound.x <= p.x && p.x <= box.upperBound.x && box.lowerBound.y <= p.y && p.y <= box.upperBound.y &&
		   box.lowerBound.z <= p.z && p.z <= box.upperBound.z;
}

bool kvRayCastAABB(float* minFraction, float* maxFraction, kvVec3 p1, kvVec3 p2, kvAABB box)
{
	kvVec3 d = kvSub(p2, p1);
	float length = kvLength(d);
	// Too short to give a direction, so the segment counts as a point; a miss leaves the outputs
	// untouched.
	if (length < KV_FLT_EPSILON)
	{
		if (kvPointInBox(p1, box))
		{
			*minFraction = 0.0f;
			*maxFraction = 0.0f;
			return true;
		}
		return false;
	}

	kvVec3 n = kvMulSV(1.0f / length, d);
	float tmin = 0.0f;
	float tmax = length;
	const float origin[3] = { p1.x, p1.y, p1.z };
	const float direction[3] = { n.x, n.y, n.z };
	const float lower[3] = { box.lowerBound.x, box.lowerBound.y, box.lowerBound.z };
	const float upper[3] = { box.upperBound.x, box.upperBound.y, box.upperBound.z };
	for (int32_t axis = 0; axis < 3; ++axis)
	{
		// Parallel to these two faces: the division below would blow up, so the start must already
		// lie between them.
		if (kvAbsFloat(direction[axis]) < KV_FLT_EPSILON)
		{
			if (origin[axis] < lower[axis] || upper[axis] < origin[axis])
			{
				return false;
			}
			continue;
		}
		float t1 = (upper[axis] - origin[axis]) / direction[axis];
		float t2 = (lower[axis] - origin[axis]) / direction[axis];
		// The direction's sign decides which face comes first. From x = -2 to 2 against [-1, 1],
		// t1 = 3 and t2 = 1, giving fractions 0.25 and 0.75.
		tmin = kvMaxFloat(tmin, kvMinFloat(t1, t2));
		tmax = kvMinFloat(tmax, kvMaxFloat(t1, t2));
		if (tmin > tmax)
		{
			return false;
		}
	}

	if (tmax < 0.0f)
	{
		return false;
	}
	*minFraction = kvClampFloat(tmin / length, 0.0f, 1.0f);
	*maxFraction = kvMinFloat(tmax / length, 1.0f);
	return true;
}

// Boxes in another frame

kvAABB kvMakeRotatedAABB(kvVec3 center, kvMatrix3 rotation, kvVec3 halfExtents)
{
	// Absolute entries add up the reach of the half extents, so no corner sticks out: extents of 1
	// turned 45 degrees about z reach about 1.414 in x and y.
	kvMatrix3 absR = { kvAbs(rotation.cx), kvAbs(rotation.cy), kvAbs(rotation.cz) };
	kvVec3 extent = kvMulMV(absR, halfExtents);
	return kvAABB{ kvSub(center, extent), kvAdd(center, extent) };
}

kvAABB kvTransformAABB(kvTransform transform, kvAABB box)
{
	kvVec3 center = kvTransformPoint(transform, kvAABB_Center(box));
	return kvMakeRotatedAABB(center, kvMakeMatrixFromQuat(transform.q), kvAABB_Extents(box));
}

kvAABB kvInvTransformAABB(kvTransform transform, kvAABB box)
{
	kvVec3 center = kvInvTransformPoint(transform, kvAABB_Center(box));
	// The transpose of a rotation matrix is its inverse.
	kvMatrix3 inverse = kvTransposeMatrix(kvMakeMatrixFromQuat(transform.q));
	return kvMakeRotatedAABB(center, inverse, kvAABB_Extents(box));
}
