// Feature pairs and the clipping routines shared by the face-based collision routines.
#include "collision/manifold.h"

#include "core/core.h"
#include "kelvo/hull.h"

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

// Hull face clipping

int32_t kvClipSegmentToHullFace(kvClipVertex segment[2], const kvHull* hull, int32_t face)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	kvVec3 n = kvGetHullPlanes(hull)[face].normal;
	int32_t first = kvGetHullFaceEdges(hull)[face];
	int32_t e = first;
	// A loop never has more half edges than the hull; the bound keeps a damaged block finite.
	for (int32_t guard = 0; guard < hull->edgeCount; ++guard)
	{
		int32_t next = edges[e].next;
		kvVec3 start = points[edges[e].origin];
		kvVec3 end = points[edges[next].origin];
		kvVec3 side = kvCross(kvNormalize(kvSub(end, start)), n);
		// A segment cut down to one point is no segment.
		if (kvClipSegment(segment, side, kvDot(side, start)) < 2)
		{
			return 0;
		}
		e = next;
		if (e == first)
		{
			break;
		}
	}
	return 2;
}

// Incident face

int32_t kvFindIncidentFace(const kvHull* hull, int32_t vertex, kvVec3 direction)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	kvVec3 origin = points[vertex];

	// The edge leaving the vertex most perpendicular to the direction borders the face to take.
	int32_t e0 = kvGetHullVertexEdges(hull)[vertex];
	int32_t e = e0;
	int32_t bestEdge = e0;
	float bestScore = KV_FLT_MAX;
	for (int32_t guard = 0; guard < hull->edgeCount; ++guard)
	{
		int32_t twin = edges[e].twin;
		kvVec3 u = kvSub(points[edges[twin].origin], origin);
		float score = 0.0f;
		if (kvLengthSquared(u) > KV_NORMALIZE_EPSILON)
		{
			score = kvAbsFloat(kvDot(kvNormalize(u), direction));
		}
		if (score < bestScore)
		{
			bestScore = score;
			bestEdge = e;
		}
		e = edges[twin].next;
		if (e == e0)
		{
			break;
		}
	}

	int32_t face1 = edges[bestEdge].face;
	int32_t face2 = edges[edges[bestEdge].twin].face;
	return kvDot(planes[face2].normal, direction) <= kvDot(planes[face1].normal, direction) ? face2 : face1;
}
