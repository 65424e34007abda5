// Shapes.
#include "shape.h"

#include "core.h"

// Triangle tests and local proxy

kvShapeProxy kvMakeLocalProxy(const kvShapeProxy* proxy, kvVec3* buffer, kvTransform transform)
{
	// Points beyond the buffer's room are dropped.
	int32_t count = kvMinInt(proxy->count, KV_MAX_PROXY_POINTS);
	for (int32_t i = 0; i < count; ++i)
	{
		buffer[i] = kvInvTransformPoint(transform, proxy->points[i]);
	}
	return kvShapeProxy{ buffer, count, proxy->radius };
}

kvAABB kvComputeProxyAABB(const kvShapeProxy* proxy)
{
	kvVec3 lower = proxy->points[0];
	kvVec3 upper = lower;
	for (int32_t i = 1; i < proxy->count; ++i)
	{
		lower = kvMin(lower, proxy->points[i]);
		upper = kvMax(upper, proxy->points[i]);
	}
	kvVec3 r = { proxy->radius, proxy->radius, proxy->radius };
	return kvAABB{ kvSub(lower, r), kvAdd(upper, r) };
}

// Separates when some component of |e x s| - |e x d| - 2r is positive: the projections of the
// edge's corners and of the third corner onto ui x e lie on the same side, beyond the box.
static bool kvEdgeAxesSeparate(kvVec3 e, kvVec3 p, kvVec3 q, kvVec3 h)
{
	kvVec3 s = kvCross(e, kvAdd(p, q));
	kvVec3 d = kvCross(e, kvSub(p, q));
	kvVec3 ae = kvAbs(e);
	kvVec3 r = { h.y * ae.z + h.z * ae.y, h.x * ae.z + h.z * ae.x, h.x * ae.y + h.y * ae.x };
	return kvAbsFloat(s.x) - kvAbsFloat(d.x) - 2.0f * r.x > 0.0f || kvAbsFloat(s.y) - kvAbsFloat(d.y) - 2.0f * r.y > 0.0f ||
		   kvAbsFloat(s.z) - kvAbsFloat(d.z) - 2.0f * r.z > 0.0f;
}

bool kvTestBoundsTriangleOverlap(kvVec3 center, kvVec3 halfExtents, kvVec3 a, kvVec3 b, kvVec3 c)
{
	kvVec3 h = halfExtents;
	kvVec3 a1 = kvSub(a, center);
	kvVec3 b1 = kvSub(b, center);
	kvVec3 c1 = kvSub(c, center);

	// Box axes
	kvVec3 lower = kvMin(a1, kvMin(b1, c1));
	kvVec3 upper = kvMax(a1, kvMax(b1, c1));
	if (lower.x > h.x || lower.y > h.y || lower.z > h.z || upper.x < -h.x || upper.y < -h.y || upper.z < -h.z)
	{
		return false;
	}

	// Triangle normal
	kvVec3 e0 = kvSub(b1, a1);
	kvVec3 e1 = kvSub(c1, b1);
	kvVec3 e2 = kvSub(a1, c1);
	kvVec3 n = kvCross(e0, e1);
	kvVec3 an = kvAbs(n);
	if (kvAbsFloat(kvDot(n, a1)) - (an.x * h.x + an.y * h.y + an.z * h.z) > 0.0f)
	{
		return false;
	}

	// Box axis x triangle edge
	if (kvEdgeAxesSeparate(e0, a1, c1, h) || kvEdgeAxesSeparate(e1, a1, b1, h) || kvEdgeAxesSeparate(e2, b1, c1, h))
	{
		return false;
	}

	return true;
}

float kvIntersectRayTriangle(kvVec3 origin, kvVec3 translation, kvVec3 a, kvVec3 b, kvVec3 c)
{
	// The ray must pass inside every edge, edges and corners included.
	kvVec3 corners[3] = { b, c, a };
	kvVec3 ends[3] = { c, a, b };
	for (int32_t i = 0; i < 3; ++i)
	{
		kvVec3 e = kvSub(ends[i], corners[i]);
		kvVec3 m = kvSub(kvLerp(corners[i], ends[i], 0.5f), origin);
		if (kvDot(translation, kvCross(e, m)) < 0.0f)
		{
			return 1.0f;
		}
	}

	// Front side only.
	kvVec3 n = kvCross(kvSub(b, a), kvSub(c, a));
	float d = kvDot(translation, n);
	if (d >= 0.0f)
	{
		return 1.0f;
	}

	float t = kvDot(kvSub(a, origin), n) / d;
	if (t <= 0.0f)
	{
		return 1.0f;
	}

	return kvMinFloat(t, 1.0f);
}
