// Feature pairs and the clipping routines shared by the face-based collision routines.
#include "manifold.h"

#include "core.h"

// Segment clipping

int32_t kvClipSegment(kvClipVertex segment[2], kvVec3 normal, float offset)
{
	kvClipVertex v0 = segment[0];
	kvClipVertex v1 = segment[1];
	float d0 = kvDot(normal, v0.point) - offset;
	float d1 = kvDot(normal, v1.point) - offset;

	int32_t count = 0;
	if (d0 <= 0.0f)
	{
		segment[count++] = v0;
	}
	if (d1 <= 0.0f)
	{
		segment[count++] = v1;
	}

	// An end exactly on the plane is inside and adds no crossing point.
	if (d0 * d1 < 0.0f)
	{
		float t = d0 / (d0 - d1);
		kvClipVertex x;
		x.point = kvAdd(kvMulSV(1.0f - t, v0.point), kvMulSV(t, v1.point));
		x.separation = 0.0f;
		x.id = d0 > 0.0f ? v0.id : v1.id;
		segment[count++] = x;
	}
	return count;
}

// Polygon clipping

int32_t kvClipPolygon(kvClipVertex* out, const kvClipVertex* in, int32_t count, uint8_t edgeId, kvPlane clipPlane,
					  kvPlane referencePlane)
{
	if (count <= 0)
	{
		return 0;
	}

	// A convex polygon gains at most one vertex per pass; a nearly flat one can flip sign more
	// often from rounding, so the output is capped at count + 1 and callers size buffers by that.
	int32_t capacity = count + 1;
	int32_t outCount = 0;
	kvClipVertex prev = in[count - 1];
	float dPrev = kvDot(clipPlane.normal, prev.point) - clipPlane.offset;
	for (int32_t i = 0; i < count; ++i)
	{
		kvClipVertex cur = in[i];
		float dCur = kvDot(clipPlane.normal, cur.point) - clipPlane.offset;
		if (outCount == capacity)
		{
			break;
		}
		if (dPrev <= 0.0f && dCur <= 0.0f)
		{
			out[outCount++] = cur;
		}
		else if (dPrev <= 0.0f || dCur <= 0.0f)
		{
			float t = dPrev / (dPrev - dCur);
			kvClipVertex x;
			x.point = kvMulAdd(prev.point, t, kvSub(cur.point, prev.point));
			x.separation = kvDot(referencePlane.normal, x.point) - referencePlane.offset;
			if (dCur > 0.0f)
			{
				// Leaving: the cut edge names the incident feature it came from.
				x.id = kvMakeFeaturePair((uint8_t)(cur.id & 0xFF), (uint8_t)((cur.id >> 8) & 0xFF), 0, edgeId);
				out[outCount++] = x;
			}
			else
			{
				x.id = kvMakeFeaturePair(0, edgeId, (uint8_t)((prev.id >> 16) & 0xFF), (uint8_t)(prev.id >> 24));
				out[outCount++] = x;
				if (outCount < capacity)
				{
					out[outCount++] = cur;
				}
			}
		}
		prev = cur;
		dPrev = dCur;
	}
	return outCount;
}
