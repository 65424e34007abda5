// Contact manifolds of cylinders, and of convex shapes against a plane.
#include "collision/cylinder_manifold.h"

#include "core/core.h"
#include "geometry/cylinder.h"
#include "geometry/support.h"
#include "kelvo/hull.h"

// Flat features meet when their normals lie within about 3.6 degrees.
#define KV_FLAT_COSINE 0.998f
// A normal within about 2.9 degrees of square with the axis meets the side.
#define KV_SIDE_SINE 0.05f
// A cap faces a reference plane tilted less than 45 degrees from it; the side faces it otherwise.
#define KV_CAP_FACING 0.70710677f
// Cores closer than this overlap: the normal then comes from the axis search.
#define KV_CORE_CONTACT 1.1920929e-05f
// The rounded core gives up this much of the rim, at most 0.42 of the rounding.
#define KV_RIM_LOSS 0.42f
// A single point this far apart is measured on the true shapes.
#define KV_TRUE_GAP (0.1f * KV_LINEAR_SLOP)

// The rim as a regular 16-gon: its corners lie on the true rim, so a point taken from one, or
// clipped along an edge between two, lies on the cylinder's surface.
#define KV_RIM_POINTS 16
static const float kv_rimCos[KV_RIM_POINTS] = { 1.0f,		   0.92387950f,	 0.70710677f,  0.38268343f,
												0.0f,		   -0.38268343f, -0.70710677f, -0.92387950f,
												-1.0f,		   -0.92387950f, -0.70710677f, -0.38268343f,
												0.0f,		   0.38268343f,	 0.70710677f,  0.92387950f };
static const float kv_rimSin[KV_RIM_POINTS] = { 0.0f,		   0.38268343f,	 0.70710677f,  0.92387950f,
												1.0f,		   0.92387950f,	 0.70710677f,  0.38268343f,
												0.0f,		   -0.38268343f, -0.70710677f, -0.92387950f,
												-1.0f,		   -0.92387950f, -0.70710677f, -0.38268343f };
// Outward normals of the 16-gon's edges, edge k from corner k to corner k + 1, and their distance
// from the centre for a unit rim.
static const float kv_rimEdgeCos[KV_RIM_POINTS] = { 0.98078525f,  0.83146960f,	0.55557024f,  0.19509032f,
													-0.19509032f, -0.55557024f, -0.83146960f, -0.98078525f,
													-0.98078525f, -0.83146960f, -0.55557024f, -0.19509032f,
													0.19509032f,  0.55557024f,	0.83146960f,  0.98078525f };
static const float kv_rimEdgeSin[KV_RIM_POINTS] = { 0.19509032f,  0.55557024f,	0.83146960f,  0.98078525f,
													0.98078525f,  0.83146960f,	0.55557024f,  0.19509032f,
													-0.19509032f, -0.55557024f, -0.83146960f, -0.98078525f,
													-0.98078525f, -0.83146960f, -0.55557024f, -0.19509032f };
static const float kv_rimEdgeDistance = 0.98078525f;

// Feature bytes of the cylinder: the side line's ends, and cap c's rim corner or edge k.
#define KV_SIDE_FEATURE 32
#define KV_RIM_FEATURE(cap, k) ((uint8_t)(64 + 16 * (cap) + (k)))

bool kvIsCylinderSideNormal(kvVec3 axis, kvVec3 normal)
{
	return kvAbsFloat(kvDot(axis, normal)) < KV_SIDE_SINE;
}

// The cache

static void kvCacheNormal(kvCylinderCache* cache, kvVec3 n)
{
	cache->type = kvCylinderCache_normal;
	cache->negativeZ = n.z < 0.0f ? 1 : 0;
	cache->normalX = n.x;
	cache->normalY = n.y;
}

static void kvCacheFeature(kvCylinderCache* cache, uint8_t type, int32_t index, const kvLocalManifold* m)
{
	float least = KV_FLT_MAX;
	for (int32_t i = 0; i < m->pointCount; ++i)
	{
		least = kvMinFloat(least, m->points[i].separation);
	}
	cache->type = type;
	cache->index = (uint8_t)index;
	cache->separation = least;
}

// The cached normal, zero when none is kept; a record from outside may hold any bits.
static kvVec3 kvGetCachedNormal(const kvCylinderCache* cache)
{
	if (cache->type != kvCylinderCache_normal)
	{
		return kvVec3_zero;
	}
	kvVec3 n = { cache->normalX, cache->normalY, 0.0f };
	float zz = 1.0f - kvLengthSquared(n);
	if ((zz >= 0.0f) == false)
	{
		return kvVec3_zero;
	}
	n.z = cache->negativeZ != 0 ? -sqrtf(zz) : sqrtf(zz);
	return n;
}

// A contact rebuilt on the cached feature stands when its least separation moved less than a slop.
static bool kvAcceptCachedFeature(kvCylinderCache* cache, const kvLocalManifold* m)
{
	float least = KV_FLT_MAX;
	for (int32_t i = 0; i < m->pointCount; ++i)
	{
		least = kvMinFloat(least, m->points[i].separation);
	}
	if (m->pointCount > 0 && kvAbsFloat(least - cache->separation) < KV_LINEAR_SLOP)
	{
		cache->separation = least;
		cache->hit = 1;
		return true;
	}
	return false;
}

// The cylinder where the routine works

typedef struct kvCylinderView
{
	kvCylinderAxis shape;
	kvVec3 centers[2];
	// Square to the axis and turning with the body.
	kvVec3 u, v;
} kvCylinderView;

static kvCylinderView kvMakeCylinderView(const kvCylinder* cylinder, kvTransform xf)
{
	kvCylinderView view;
	kvVec3 localAxis = kvNormalize(kvSub(cylinder->center2, cylinder->center1));
	view.centers[0] = kvTransformPoint(xf, cylinder->center1);
	view.centers[1] = kvTransformPoint(xf, cylinder->center2);
	view.shape.center = kvLerp(view.centers[0], view.centers[1], 0.5f);
	view.shape.axis = kvRotateVector(xf.q, localAxis);
	view.shape.halfLength = 0.5f * kvDistance(cylinder->center1, cylinder->center2);
	view.shape.radius = cylinder->radius;
	view.u = kvRotateVector(xf.q, kvPerp(localAxis));
	view.v = kvCross(view.shape.axis, view.u);
	return view;
}

// Across the axis towards where the cylinder reaches deepest against a reference plane whose normal
// points into the cylinder: the side line lies there, and the rim's first corner. A level cap has
// no deepest point: for the rim, a small lean towards the body's own u keeps the corners turning
// with the body however little the cap tilts.
static void kvGetRimBasis(const kvCylinderView* c, kvVec3 referenceNormal, bool lean, kvVec3* d0, kvVec3* d1)
{
	kvVec3 a = c->shape.axis;
	kvVec3 deep = kvSub(kvMulSV(kvDot(referenceNormal, a), a), referenceNormal);
	if (lean)
	{
		deep = kvMulAdd(deep, 0.0044f, c->u);
	}
	kvVec3 first = kvNormalize(kvMulSub(deep, kvDot(deep, a), a));
	*d0 = kvLengthSquared(first) > 0.0f ? first : c->u;
	*d1 = kvCross(a, *d0);
}

static kvVec3 kvGetRimPoint(const kvCylinderView* c, int32_t cap, kvVec3 d0, kvVec3 d1, int32_t k)
{
	kvVec3 radial = kvAdd(kvMulSV(kv_rimCos[k], d0), kvMulSV(kv_rimSin[k], d1));
	return kvMulAdd(c->centers[cap], c->shape.radius, radial);
}

// The lowest value of dot(n, y) over the cylinder, n unit.
static float kvGetCylinderLowest(const kvCylinderAxis* c, kvVec3 n)
{
	float t = kvDot(n, c->axis);
	return kvDot(n, c->center) - c->halfLength * kvAbsFloat(t) - c->radius * sqrtf(kvMaxFloat(1.0f - t * t, 0.0f));
}

// The point of the cylinder's surface reached from a point of its rounded core along -n.
static kvVec3 kvGetTrueSurfacePoint(const kvCylinderAxis* c, kvVec3 coreSurfacePoint, kvVec3 n)
{
	kvVec3 outward = kvNeg(n);
	return kvMulAdd(coreSurfacePoint, kvGetCylinderExitDistance(c, coreSurfacePoint, outward), outward);
}

// Candidate points

// The clipped incident points below the limit, each moved halfway to the reference plane.
static int32_t kvGatherCandidates(kvLocalManifoldPoint* out, const kvClipVertex* in, int32_t count, kvPlane reference,
								  float limit)
{
	int32_t written = 0;
	for (int32_t i = 0; i < count; ++i)
	{
		float s = kvDot(reference.normal, in[i].point) - reference.offset;
		if (s < limit)
		{
			out[written].point = kvMulSub(in[i].point, 0.5f * s, reference.normal);
			out[written].separation = s;
			out[written].id = in[i].id;
			out[written].triangleIndex = 0;
			written += 1;
		}
	}
	return written;
}

static bool kvWriteCandidates(kvLocalManifold* m, kvLocalManifoldPoint* candidates, int32_t count, kvVec3 normal)
{
	if (count == 0)
	{
		return false;
	}
	m->normal = normal;
	if (count <= KV_MAX_MANIFOLD_POINTS)
	{
		for (int32_t i = 0; i < count; ++i)
		{
			m->points[i] = candidates[i];
		}
		m->pointCount = count;
	}
	else
	{
		m->pointCount = kvReduceToFourPoints(m->points, candidates, count, normal);
	}
	return m->pointCount > 0;
}

// A line contact: its two ends and, first, its middle. The solver meets the points in order, so the
// middle takes a fast approach through the line's own middle before the ends can tip the body.
static bool kvWriteLineCandidates(kvLocalManifold* m, const kvLocalManifoldPoint ends[2], kvVec3 normal)
{
	kvLocalManifoldPoint points[3];
	points[0].point = kvLerp(ends[0].point, ends[1].point, 0.5f);
	points[0].separation = 0.5f * (ends[0].separation + ends[1].separation);
	points[0].id = (ends[0].id & 0x00FF00FFu) | kvMakeFeaturePair(0, KV_SIDE_FEATURE + 8, 0, KV_SIDE_FEATURE + 8);
	points[0].triangleIndex = 0;
	points[1] = ends[0];
	points[2] = ends[1];
	return kvWriteCandidates(m, points, 3, normal);
}

static void kvWriteSinglePoint(kvLocalManifold* m, kvVec3 point, float separation, kvFeaturePair id, kvVec3 normal)
{
	m->points[0].point = point;
	m->points[0].separation = separation;
	m->points[0].id = id;
	m->points[0].triangleIndex = 0;
	m->normal = normal;
	m->pointCount = 1;
}

// A rim that no side cut keeps four corners a quarter turn apart, the points a standing cylinder
// rests on; a cut rim keeps what the cut left.
static int32_t kvTakeQuarterCorners(kvClipVertex* rim, int32_t count, const kvFeaturePair* rimIds)
{
	if (count != KV_RIM_POINTS)
	{
		return count;
	}
	for (int32_t k = 0; k < KV_RIM_POINTS; ++k)
	{
		if (rim[k].id != rimIds[k])
		{
			return count;
		}
	}
	for (int32_t k = 0; k < KV_MAX_MANIFOLD_POINTS; ++k)
	{
		rim[k] = rim[4 * k];
	}
	return KV_MAX_MANIFOLD_POINTS;
}

// Incident features against a reference plane: the rim that faces it or the side line under it,
// in the order of the incident polygon (ids of shape B's features).

static int32_t kvMakeIncidentFeature(kvClipVertex* out, const kvCylinderView* c, kvVec3 referenceNormal, int32_t owner)
{
	float t = kvDot(referenceNormal, c->shape.axis);
	bool rim = kvAbsFloat(t) >= KV_CAP_FACING;
	kvVec3 d0, d1;
	kvGetRimBasis(c, referenceNormal, rim, &d0, &d1);
	if (rim)
	{
		// The cap whose outward normal opposes the reference normal.
		int32_t cap = t > 0.0f ? 0 : 1;
		for (int32_t k = 0; k < KV_RIM_POINTS; ++k)
		{
			out[k].point = kvGetRimPoint(c, cap, d0, d1, k);
			out[k].separation = 0.0f;
			out[k].id = kvMakeFeaturePair((uint8_t)owner, KV_RIM_FEATURE(cap, k), (uint8_t)owner, KV_RIM_FEATURE(cap, k));
		}
		return KV_RIM_POINTS;
	}
	for (int32_t i = 0; i < 2; ++i)
	{
		out[i].point = kvMulAdd(c->centers[i], c->shape.radius, d0);
		out[i].separation = 0.0f;
		out[i].id = kvMakeFeaturePair((uint8_t)owner, (uint8_t)(KV_SIDE_FEATURE + i), (uint8_t)owner,
									  (uint8_t)(KV_SIDE_FEATURE + i));
	}
	return 2;
}

// The side planes of the rim's 16-gon on a cap, outward.
static kvPlane kvGetRimSidePlane(const kvCylinderView* c, int32_t cap, int32_t k)
{
	kvVec3 w = kvAdd(kvMulSV(kv_rimEdgeCos[k], c->u), kvMulSV(kv_rimEdgeSin[k], c->v));
	return kvPlane{ w, kvDot(w, c->centers[cap]) + kv_rimEdgeDistance * c->shape.radius };
}

#define KV_CYLINDER_CLIP_BUFFER (KV_HULL_MAX_VERTICES + KV_RIM_POINTS + 4)

// Clips a polygon by the rim sides of a cap; the survivors, or 0.
static int32_t kvClipByRim(kvClipVertex* buffer1, kvClipVertex* buffer2, int32_t count, const kvCylinderView* c,
						   int32_t cap, kvPlane reference, kvClipVertex** result)
{
	kvClipVertex* in = buffer1;
	kvClipVertex* out = buffer2;
	for (int32_t k = 0; k < KV_RIM_POINTS && count > 0; ++k)
	{
		count = kvClipPolygon(out, in, count, KV_RIM_FEATURE(cap, k), kvGetRimSidePlane(c, cap, k), reference);
		kvClipVertex* swap = in;
		in = out;
		out = swap;
	}
	*result = in;
	return count;
}

// Keeps the part of a segment over a cap's disc, exactly: false when none of it is.
static bool kvClipSegmentToDisc(kvClipVertex segment[2], const kvCylinderView* c, int32_t cap)
{
	kvVec3 a = c->shape.axis;
	kvVec3 center = c->centers[cap];
	kvVec3 p = kvSub(segment[0].point, center);
	kvVec3 d = kvSub(segment[1].point, segment[0].point);
	p = kvMulSub(p, kvDot(p, a), a);
	d = kvMulSub(d, kvDot(d, a), a);
	float r = c->shape.radius;
	float dd = kvLengthSquared(d);
	float pd = kvDot(p, d);
	float pp = kvLengthSquared(p) - r * r;
	float lower = 0.0f, upper = 1.0f;
	if (dd > 1.0e-12f * (r * r))
	{
		float disc = pd * pd - dd * pp;
		if (disc < 0.0f)
		{
			return false;
		}
		float root = sqrtf(disc);
		lower = kvMaxFloat((-pd - root) / dd, 0.0f);
		upper = kvMinFloat((-pd + root) / dd, 1.0f);
	}
	else if (pp > 0.0f)
	{
		return false;
	}
	if (lower > upper)
	{
		return false;
	}
	kvVec3 start = segment[0].point;
	kvVec3 e = kvSub(segment[1].point, start);
	segment[0].point = kvMulAdd(start, lower, e);
	segment[1].point = kvMulAdd(start, upper, e);
	return true;
}

// Polytopes: a hull, or one triangle seen from its front

typedef struct kvPolytope
{
	// Null for the triangle.
	const kvHull* hull;
	const kvVec3* points;
	int32_t count;
	kvTriangleFrame triangle;
} kvPolytope;

static kvPolytope kvMakeHullPolytope(const kvHull* hull)
{
	kvPolytope p;
	memset(&p, 0, sizeof(p));
	p.hull = hull;
	p.points = kvGetHullPoints(hull);
	p.count = hull->vertexCount;
	return p;
}

static kvPlane kvGetPolytopePlane(const kvPolytope* p, int32_t face)
{
	return p->hull != nullptr ? kvGetHullPlanes(p->hull)[face] : kvPlane{ p->triangle.normal, p->triangle.offset };
}

static int32_t kvGetPolytopeSupport(const kvPolytope* p, kvVec3 direction)
{
	int32_t best = 0;
	float bestValue = -KV_FLT_MAX;
	for (int32_t i = 0; i < p->count; ++i)
	{
		float value = kvDot(p->points[i], direction);
		if (value > bestValue)
		{
			bestValue = value;
			best = i;
		}
	}
	return best;
}

static float kvGetPolytopeHighest(const kvPolytope* p, kvVec3 direction)
{
	return kvDot(p->points[kvGetPolytopeSupport(p, direction)], direction);
}

// The face most along the direction; -1 when the triangle faces away.
static int32_t kvGetPolytopeSupportFace(const kvPolytope* p, kvVec3 direction)
{
	if (p->hull != nullptr)
	{
		return kvFindHullSupportFace(p->hull, direction);
	}
	return kvDot(p->triangle.normal, direction) > 0.0f ? 0 : -1;
}

// The loop of a face with the ids the face clip gives its corners.
static int32_t kvGetPolytopeFaceLoop(const kvPolytope* p, int32_t face, kvClipVertex* out)
{
	if (p->hull == nullptr)
	{
		static const uint8_t previous[3] = { 2, 0, 1 };
		for (int32_t k = 0; k < 3; ++k)
		{
			out[k].point = p->triangle.corners[k];
			out[k].separation = 0.0f;
			out[k].id = kvMakeFeaturePair(0, previous[k], 0, (uint8_t)k);
		}
		return 3;
	}
	const kvHull* hull = p->hull;
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	int32_t first = kvGetHullFaceEdges(hull)[face];
	int32_t count = 0;
	int32_t e = first;
	while (count < KV_HULL_MAX_VERTICES)
	{
		int32_t next = edges[e].next;
		out[count].point = p->points[edges[next].origin];
		out[count].separation = 0.0f;
		out[count].id = kvMakeFeaturePair(0, (uint8_t)e, 0, (uint8_t)next);
		count += 1;
		if (next == first)
		{
			break;
		}
		e = next;
	}
	return count;
}

// The outward side planes of a face, each with the byte its cuts are named by.
static int32_t kvGetPolytopeSidePlanes(const kvPolytope* p, int32_t face, kvPlane* sides, uint8_t* ids)
{
	kvVec3 n = kvGetPolytopePlane(p, face).normal;
	if (p->hull == nullptr)
	{
		for (int32_t k = 0; k < 3; ++k)
		{
			kvVec3 side = kvNormalize(kvCross(p->triangle.edges[k], n));
			sides[k] = kvPlane{ side, kvDot(side, p->triangle.corners[k]) };
			ids[k] = (uint8_t)k;
		}
		return 3;
	}
	const kvHull* hull = p->hull;
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	int32_t first = kvGetHullFaceEdges(hull)[face];
	int32_t count = 0;
	int32_t e = first;
	while (count < KV_HULL_MAX_VERTICES)
	{
		int32_t next = edges[e].next;
		kvVec3 start = p->points[edges[e].origin];
		kvVec3 end = p->points[edges[next].origin];
		kvVec3 side = kvCross(kvNormalize(kvSub(end, start)), n);
		sides[count] = kvPlane{ side, kvDot(side, start) };
		ids[count] = (uint8_t)e;
		count += 1;
		e = next;
		if (e == first)
		{
			break;
		}
	}
	return count;
}

// The face that meets a cap whose outward normal is given.
static int32_t kvGetPolytopeIncidentFace(const kvPolytope* p, kvVec3 capNormal)
{
	if (p->hull == nullptr)
	{
		return 0;
	}
	int32_t v = kvFindHullSupportVertex(p->hull, kvNeg(capNormal));
	return kvFindIncidentFace(p->hull, v < 0 ? 0 : v, capNormal);
}

static int32_t kvGetPolytopeEdgeCount(const kvPolytope* p)
{
	return p->hull != nullptr ? p->hull->edgeCount / 2 : 3;
}

// Edge i by its corner indices; its id is the half edge for hulls, the edge for the triangle.
static void kvGetPolytopeEdge(const kvPolytope* p, int32_t i, int32_t* start, int32_t* end, uint8_t* id)
{
	if (p->hull == nullptr)
	{
		*start = i;
		*end = i == 2 ? 0 : i + 1;
		*id = (uint8_t)i;
		return;
	}
	const kvHullHalfEdge* edges = kvGetHullEdges(p->hull);
	*start = edges[2 * i].origin;
	*end = edges[2 * i + 1].origin;
	*id = (uint8_t)(2 * i);
}

// What a polytope contact was built from, for the triangles' ghost filtering.
typedef enum kvPolytopeFeature
{
	kvPolytopeFeature_face = 1,
	kvPolytopeFeature_cap = 2,
	kvPolytopeFeature_edge = 3,
	kvPolytopeFeature_vertex = 4,
	kvPolytopeFeature_closest = 5,
} kvPolytopeFeature;

typedef struct kvPolytopeContact
{
	int32_t feature;
	// Edge or vertex of the polytope for those features.
	int32_t index;
	// The closest-point simplex, for the closest feature.
	kvSimplexCache simplex;
} kvPolytopeContact;

// A face of the polytope as reference, the cylinder's rim or side line clipped by its sides.
static bool kvBuildPolytopeFaceContact(kvLocalManifold* m, const kvPolytope* p, int32_t face, const kvCylinderView* c,
									   float limit)
{
	kvPlane reference = kvGetPolytopePlane(p, face);
	kvPlane sides[KV_HULL_MAX_VERTICES];
	uint8_t sideIds[KV_HULL_MAX_VERTICES];
	int32_t sideCount = kvGetPolytopeSidePlanes(p, face, sides, sideIds);

	kvClipVertex buffer1[KV_CYLINDER_CLIP_BUFFER];
	kvClipVertex buffer2[KV_CYLINDER_CLIP_BUFFER];
	int32_t count = kvMakeIncidentFeature(buffer1, c, reference.normal, 1);
	kvClipVertex* in = buffer1;
	if (count == 2)
	{
		for (int32_t i = 0; i < sideCount; ++i)
		{
			if (kvClipSegment(in, sides[i].normal, sides[i].offset) < 2)
			{
				return false;
			}
		}
		float s0 = kvDot(reference.normal, in[0].point) - reference.offset;
		float s1 = kvDot(reference.normal, in[1].point) - reference.offset;
		if (kvMinFloat(s0, s1) >= limit)
		{
			return false;
		}
		// Both ends, as a capsule lying on a face: the line keeps two supports.
		kvLocalManifoldPoint candidates[2];
		for (int32_t i = 0; i < 2; ++i)
		{
			float s = i == 0 ? s0 : s1;
			candidates[i].point = kvMulSub(in[i].point, 0.5f * s, reference.normal);
			candidates[i].separation = s;
			candidates[i].id = in[i].id;
			candidates[i].triangleIndex = 0;
		}
		return kvWriteLineCandidates(m, candidates, reference.normal);
	}

	kvFeaturePair rimIds[KV_RIM_POINTS];
	for (int32_t i = 0; i < count; ++i)
	{
		rimIds[i] = in[i].id;
	}
	kvClipVertex* out = buffer2;
	for (int32_t i = 0; i < sideCount && count > 0; ++i)
	{
		count = kvClipPolygon(out, in, count, sideIds[i], sides[i], reference);
		kvClipVertex* swap = in;
		in = out;
		out = swap;
	}
	count = kvTakeQuarterCorners(in, count, rimIds);
	kvLocalManifoldPoint candidates[KV_CYLINDER_CLIP_BUFFER];
	int32_t found = kvGatherCandidates(candidates, in, count, reference, limit);
	return kvWriteCandidates(m, candidates, found, reference.normal);
}

// A cap of the cylinder as reference, the polytope's face against it clipped by the rim.
static bool kvBuildCapContact(kvLocalManifold* m, const kvPolytope* p, int32_t cap, const kvCylinderView* c,
							  float limit)
{
	kvVec3 capNormal = cap == 0 ? kvNeg(c->shape.axis) : c->shape.axis;
	kvPlane reference = { capNormal, kvDot(capNormal, c->centers[cap]) };
	int32_t face = kvGetPolytopeIncidentFace(p, capNormal);

	kvClipVertex buffer1[KV_CYLINDER_CLIP_BUFFER];
	kvClipVertex buffer2[KV_CYLINDER_CLIP_BUFFER];
	int32_t count = kvGetPolytopeFaceLoop(p, face, buffer1);
	kvClipVertex* clipped = nullptr;
	count = kvClipByRim(buffer1, buffer2, count, c, cap, reference, &clipped);
	kvLocalManifoldPoint candidates[KV_CYLINDER_CLIP_BUFFER];
	int32_t found = kvGatherCandidates(candidates, clipped, count, reference, limit);
	return kvWriteCandidates(m, candidates, found, kvNeg(capNormal));
}

// A line along the cylinder's axis clipped to its length, each end measured against its side: the
// candidate points sit half-way between the surfaces, the line's side lying towards `outward`.
// False when the clip leaves less than both ends.
static bool kvClipLineToSide(kvClipVertex segment[2], const kvCylinderView* c, kvVec3 outward,
							 kvLocalManifoldPoint candidates[2], float* lowest)
{
	kvVec3 a = c->shape.axis;
	if (kvClipSegment(segment, a, kvDot(a, c->centers[1])) < 2 ||
		kvClipSegment(segment, kvNeg(a), -kvDot(a, c->centers[0])) < 2)
	{
		return false;
	}
	*lowest = KV_FLT_MAX;
	for (int32_t i = 0; i < 2; ++i)
	{
		kvVec3 q = kvSub(segment[i].point, c->shape.center);
		float s = kvLength(kvMulSub(q, kvDot(q, a), a)) - c->shape.radius;
		candidates[i].point = kvMulAdd(segment[i].point, 0.5f * s, outward);
		candidates[i].separation = s;
		candidates[i].id = segment[i].id;
		candidates[i].triangleIndex = 0;
		*lowest = kvMinFloat(*lowest, s);
	}
	return true;
}

// The polytope's edge along the cylinder's axis against the side: the part between the caps.
static bool kvBuildSideEdgeContact(kvLocalManifold* m, const kvPolytope* p, const kvCylinderView* c, kvVec3 n,
								   float limit, int32_t* edgeIndex)
{
	kvVec3 a = c->shape.axis;
	int32_t v = kvGetPolytopeSupport(p, n);
	int32_t edgeCount = kvGetPolytopeEdgeCount(p);
	for (int32_t i = 0; i < edgeCount; ++i)
	{
		int32_t start, end;
		uint8_t id;
		kvGetPolytopeEdge(p, i, &start, &end, &id);
		if (start != v && end != v)
		{
			continue;
		}
		kvVec3 e = kvNormalize(kvSub(p->points[end], p->points[start]));
		if (kvAbsFloat(kvDot(e, a)) <= KV_FLAT_COSINE)
		{
			continue;
		}
		kvClipVertex segment[2];
		segment[0].point = p->points[start];
		segment[0].separation = 0.0f;
		segment[0].id = kvMakeFeaturePair(0, id, 1, KV_SIDE_FEATURE + 2);
		segment[1].point = p->points[end];
		segment[1].separation = 0.0f;
		segment[1].id = kvMakeFeaturePair(0, id, 1, KV_SIDE_FEATURE + 3);
		kvLocalManifoldPoint candidates[2];
		float lowest;
		if (kvClipLineToSide(segment, c, n, candidates, &lowest) == false)
		{
			return false;
		}
		if (lowest >= limit)
		{
			return false;
		}
		*edgeIndex = i;
		return kvWriteLineCandidates(m, candidates, n);
	}
	return false;
}

// The best of the axes that can part a polytope from a cylinder: the polytope's faces, the caps,
// the polytope's edges across the axis and the directions from its corners to the axis.
typedef struct kvCylinderAxisQuery
{
	// From the polytope towards the cylinder.
	kvVec3 normal;
	float separation;
	int32_t feature;
	int32_t index;
} kvCylinderAxisQuery;

static void kvTryPolytopeAxis(kvCylinderAxisQuery* best, const kvPolytope* p, const kvCylinderView* c, kvVec3 n,
							  int32_t feature, int32_t index)
{
	// A triangle is one-sided: nothing pushes the cylinder through its back.
	if (p->hull == nullptr && kvDot(n, p->triangle.normal) < 0.0f)
	{
		return;
	}
	float s = kvGetCylinderLowest(&c->shape, n) - kvGetPolytopeHighest(p, n);
	if (s > best->separation)
	{
		*best = kvCylinderAxisQuery{ n, s, feature, index };
	}
}

static kvCylinderAxisQuery kvQueryPolytopeAxes(const kvPolytope* p, const kvCylinderView* c)
{
	kvCylinderAxisQuery best = { kvVec3_zero, -KV_FLT_MAX, 0, -1 };
	kvVec3 a = c->shape.axis;
	int32_t faceCount = p->hull != nullptr ? p->hull->faceCount : 1;
	for (int32_t f = 0; f < faceCount; ++f)
	{
		kvPlane plane = kvGetPolytopePlane(p, f);
		float s = kvGetCylinderLowest(&c->shape, plane.normal) - plane.offset;
		if (s > best.separation)
		{
			best = kvCylinderAxisQuery{ plane.normal, s, kvPolytopeFeature_face, f };
		}
	}
	kvTryPolytopeAxis(&best, p, c, a, kvPolytopeFeature_cap, 0);
	kvTryPolytopeAxis(&best, p, c, kvNeg(a), kvPolytopeFeature_cap, 1);
	int32_t edgeCount = kvGetPolytopeEdgeCount(p);
	for (int32_t i = 0; i < edgeCount; ++i)
	{
		int32_t start, end;
		uint8_t id;
		kvGetPolytopeEdge(p, i, &start, &end, &id);
		kvVec3 e = kvSub(p->points[end], p->points[start]);
		kvVec3 d = kvCross(e, a);
		if (kvLengthSquared(d) <= 1.0e-6f * kvLengthSquared(e))
		{
			continue;
		}
		kvVec3 n = kvNormalize(d);
		if (kvDot(n, kvSub(c->shape.center, p->points[start])) < 0.0f)
		{
			n = kvNeg(n);
		}
		kvTryPolytopeAxis(&best, p, c, n, kvPolytopeFeature_edge, i);
	}
	for (int32_t i = 0; i < p->count; ++i)
	{
		kvVec3 w = kvSub(c->shape.center, p->points[i]);
		w = kvMulSub(w, kvDot(w, a), a);
		if (kvLengthSquared(w) <= KV_NORMALIZE_EPSILON)
		{
			continue;
		}
		kvTryPolytopeAxis(&best, p, c, kvNormalize(w), kvPolytopeFeature_vertex, i);
	}
	return best;
}

// Re-tests the cached face or cap; true when the call is answered (apart along it, or its contact
// rebuilt within a slop).
static bool kvCollidePolytopeAndCylinderCached(kvLocalManifold* m, const kvPolytope* p, const kvCylinderView* c,
											   kvCylinderCache* cache, float limit, kvPolytopeContact* info)
{
	int32_t faceCount = p->hull != nullptr ? p->hull->faceCount : 1;
	if (cache->type == kvCylinderCache_face && cache->index < faceCount)
	{
		kvPlane plane = kvGetPolytopePlane(p, cache->index);
		if (kvGetCylinderLowest(&c->shape, plane.normal) - plane.offset >= limit)
		{
			cache->hit = 1;
			return true;
		}
		if (kvBuildPolytopeFaceContact(m, p, cache->index, c, limit) && kvAcceptCachedFeature(cache, m))
		{
			info->feature = kvPolytopeFeature_face;
			return true;
		}
	}
	else if (cache->type == kvCylinderCache_cap && cache->index < 2)
	{
		kvVec3 capNormal = cache->index == 0 ? kvNeg(c->shape.axis) : c->shape.axis;
		float lowest = -kvGetPolytopeHighest(p, kvNeg(capNormal)) - kvDot(capNormal, c->centers[cache->index]);
		if (lowest >= limit)
		{
			cache->hit = 1;
			return true;
		}
		if (kvBuildCapContact(m, p, cache->index, c, limit) && kvAcceptCachedFeature(cache, m))
		{
			info->feature = kvPolytopeFeature_cap;
			return true;
		}
	}
	m->pointCount = 0;
	return false;
}

// Polytope against cylinder, in the polytope's frame; false when nothing is within the limit.
static bool kvCollidePolytopeAndCylinderFull(kvLocalManifold* m, const kvPolytope* p, const kvCylinder* cylinder,
											 const kvCylinderView& c, kvTransform xf, kvCylinderCache* cache,
											 float limit, kvPolytopeContact* info)
{
	float rounding = kvGetCylinderCoreRounding(cylinder);
	kvVec3 corePoints[2];
	kvSupportShape core = kvMakeCylinderCore(cylinder, rounding, corePoints);
	kvSupportShape shapeA = { p->points, p->count, 0.0f, kvVec3_zero, 0.0f };
	kvDistanceOutput output = kvSupportDistance(&shapeA, &core, xf, false, kvGetCachedNormal(cache), &info->simplex);
	if (output.distance - rounding > limit + KV_RIM_LOSS * rounding)
	{
		kvCacheNormal(cache, output.normal);
		return false;
	}

	if (output.distance > KV_CORE_CONTACT)
	{
		kvVec3 n = output.normal;
		kvCacheNormal(cache, n);
		kvVec3 a = c.shape.axis;
		float capDot = kvDot(n, a);
		int32_t face = kvGetPolytopeSupportFace(p, n);
		float faceDot = face >= 0 ? kvDot(kvGetPolytopePlane(p, face).normal, n) : -1.0f;
		// A triangle's face stands for the surface its neighbours continue: a cap lying flat on it
		// meets it where the rim covers it, or not at all, and near its normal it is the reference
		// even where a cap lies flatter.
		if (p->hull == nullptr && face >= 0 && kvAbsFloat(kvDot(p->triangle.normal, a)) > KV_FLAT_COSINE)
		{
			info->feature = kvPolytopeFeature_face;
			info->index = face;
			return kvBuildPolytopeFaceContact(m, p, face, &c, limit);
		}
		bool faceFirst = p->hull == nullptr || faceDot >= kvAbsFloat(capDot);
		if (faceDot > KV_FLAT_COSINE && faceFirst && kvBuildPolytopeFaceContact(m, p, face, &c, limit))
		{
			info->feature = kvPolytopeFeature_face;
			info->index = face;
			return true;
		}
		if (kvAbsFloat(capDot) > KV_FLAT_COSINE && kvBuildCapContact(m, p, capDot > 0.0f ? 0 : 1, &c, limit))
		{
			info->feature = kvPolytopeFeature_cap;
			info->index = capDot > 0.0f ? 0 : 1;
			return true;
		}
		if (kvAbsFloat(capDot) < KV_SIDE_SINE && kvBuildSideEdgeContact(m, p, &c, n, limit, &info->index))
		{
			info->feature = kvPolytopeFeature_edge;
			return true;
		}
		kvVec3 pA = output.pointA;
		kvVec3 pB = kvGetTrueSurfacePoint(&c.shape, kvMulSub(output.pointB, rounding, n), n);
		float s = kvDot(n, kvSub(pB, pA));
		if (s > KV_TRUE_GAP)
		{
			// Apart: the true cylinder gives the exact closest points, which the core's rounded rim
			// only comes near.
			kvSupportShape exact = kvMakeCylinderSupport(cylinder);
			kvDistanceOutput closest = kvSupportDistance(&shapeA, &exact, xf, false, n, &info->simplex);
			if (closest.distance > 0.0f)
			{
				n = closest.normal;
				pA = closest.pointA;
				pB = closest.pointB;
				s = closest.distance;
				kvCacheNormal(cache, n);
			}
		}
		if (s >= limit)
		{
			return false;
		}
		kvWriteSinglePoint(m, kvLerp(pA, pB, 0.5f), s, 0, n);
		info->feature = kvPolytopeFeature_closest;
		return true;
	}

	// The cores overlap: the axis search gives the way out.
	cache->type = kvCylinderCache_none;
	kvCylinderAxisQuery axis = kvQueryPolytopeAxes(p, &c);
	if (axis.feature == 0 || axis.separation >= limit)
	{
		return false;
	}
	kvVec3 n = axis.normal;
	info->feature = axis.feature;
	info->index = axis.index;
	if (axis.feature == kvPolytopeFeature_face && kvBuildPolytopeFaceContact(m, p, axis.index, &c, limit))
	{
		return true;
	}
	if (axis.feature == kvPolytopeFeature_cap && kvBuildCapContact(m, p, axis.index, &c, limit))
	{
		return true;
	}
	int32_t edge = -1;
	if (kvAbsFloat(kvDot(n, c.shape.axis)) < KV_SIDE_SINE && kvBuildSideEdgeContact(m, p, &c, n, limit, &edge))
	{
		info->feature = kvPolytopeFeature_edge;
		info->index = edge;
		return true;
	}
	// Every clip failed: one point on the best axis, so the pair is still pushed apart.
	int32_t v = kvGetPolytopeSupport(p, n);
	kvWriteSinglePoint(m, kvMulAdd(p->points[v], 0.5f * axis.separation, n), axis.separation,
					   kvMakeFeaturePair(0, (uint8_t)v, 1, 0), n);
	if (axis.feature == kvPolytopeFeature_face || axis.feature == kvPolytopeFeature_cap)
	{
		info->feature = kvPolytopeFeature_vertex;
		info->index = v;
	}
	return true;
}

static bool kvCollidePolytopeAndCylinder(kvLocalManifold* m, const kvPolytope* p, const kvCylinder* cylinder,
										 kvTransform xf, kvCylinderCache* cache, float limit, kvPolytopeContact* info)
{
	kvCylinderView c = kvMakeCylinderView(cylinder, xf);
	cache->hit = 0;
	if (kvCollidePolytopeAndCylinderCached(m, p, &c, cache, limit, info))
	{
		return m->pointCount > 0;
	}
	bool touching = kvCollidePolytopeAndCylinderFull(m, p, cylinder, c, xf, cache, limit, info);
	// A contact built on a flat feature is kept by it while it holds.
	if (touching && info->feature == kvPolytopeFeature_face)
	{
		kvCacheFeature(cache, kvCylinderCache_face, info->index, m);
	}
	else if (touching && info->feature == kvPolytopeFeature_cap)
	{
		kvCacheFeature(cache, kvCylinderCache_cap, info->index, m);
	}
	return touching;
}

// Hull against cylinder

void kvCollideHullAndCylinder(kvLocalManifold* m, int32_t capacity, const kvHull* a, const kvCylinder* b,
							  kvCylinderCache* cache, kvTransform xf)
{
	m->pointCount = 0;
	if (capacity < KV_MAX_MANIFOLD_POINTS)
	{
		return;
	}
	kvPolytope p = kvMakeHullPolytope(a);
	kvPolytopeContact info = {};
	kvCollidePolytopeAndCylinder(m, &p, b, xf, cache, KV_SPECULATIVE_DISTANCE, &info);
}

// Triangle against cylinder

void kvCollideTriangleAndCylinder(kvTriangleManifold* m, int32_t capacity, const kvCylinder* cylinder,
								  kvCylinderCache* cache, bool speculative, kvVec3 c0, kvVec3 c1, kvVec3 c2)
{
	m->pointCount = 0;
	m->feature = KV_TRIANGLE_NO_FEATURE;
	if (capacity < KV_MAX_MANIFOLD_POINTS)
	{
		return;
	}
	kvPolytope p;
	memset(&p, 0, sizeof(p));
	p.triangle = kvMakeTriangleFrame(c0, c1, c2);
	if (kvLengthSquared(p.triangle.normal) == 0.0f)
	{
		return;
	}
	// A cylinder whose centre sits behind the triangle belongs to the faces in front of it.
	kvVec3 center = kvLerp(cylinder->center1, cylinder->center2, 0.5f);
	if (kvDot(p.triangle.normal, center) - p.triangle.offset < 0.0f)
	{
		return;
	}
	p.points = p.triangle.corners;
	p.count = 3;

	kvLocalManifold local = {};
	local.points = m->points;
	kvPolytopeContact info = {};
	float limit = speculative ? KV_SPECULATIVE_DISTANCE : 0.0f;
	if (kvCollidePolytopeAndCylinder(&local, &p, cylinder, kvTransform_identity, cache, limit, &info) == false)
	{
		return;
	}
	m->normal = local.normal;
	m->pointCount = local.pointCount;
	switch (info.feature)
	{
		case kvPolytopeFeature_face:
			m->feature = KV_TRIANGLE_FACE;
			break;
		case kvPolytopeFeature_cap:
			m->feature = KV_TRIANGLE_HULL_FACE;
			break;
		case kvPolytopeFeature_edge:
			m->feature = KV_TRIANGLE_EDGE0 + info.index;
			break;
		case kvPolytopeFeature_vertex:
			m->feature = KV_TRIANGLE_CORNER0 + info.index;
			break;
		default:
			m->feature = kvGetSimplexTriangleFeature(&info.simplex);
			break;
	}
}

// Cylinder against sphere

void kvCollideCylinderAndSphere(kvLocalManifold* m, int32_t capacity, const kvCylinder* a, const kvSphere* b,
								kvTransform xf)
{
	m->pointCount = 0;
	if (capacity <= 0)
	{
		return;
	}
	kvCylinderAxis c = kvGetCylinderAxis(a);
	kvVec3 center = kvTransformPoint(xf, b->center);
	float rB = b->radius;
	kvVec3 q = kvSub(center, c.center);
	float z = kvDot(q, c.axis);
	kvVec3 radial = kvMulSub(q, z, c.axis);
	float rr = kvLengthSquared(radial);
	kvVec3 surface, n;
	float distance;
	if (kvAbsFloat(z) <= c.halfLength && rr <= c.radius * c.radius)
	{
		// The centre is inside: out through the nearer of the side and the cap.
		float radialLength = sqrtf(rr);
		float sideDepth = c.radius - radialLength;
		float capDepth = c.halfLength - kvAbsFloat(z);
		if (sideDepth < capDepth)
		{
			n = radialLength > KV_FLT_EPSILON * c.radius ? kvMulSV(1.0f / radialLength, radial) : kvPerp(c.axis);
			surface = kvAdd(kvMulAdd(c.center, z, c.axis), kvMulSV(c.radius, n));
			distance = -sideDepth;
		}
		else
		{
			n = z >= 0.0f ? c.axis : kvNeg(c.axis);
			surface = kvMulAdd(center, capDepth, n);
			distance = -capDepth;
		}
	}
	else
	{
		surface = kvGetCylinderClosestPoint(&c, center);
		kvVec3 d = kvSub(center, surface);
		distance = kvLength(d);
		n = distance > 0.0f ? kvMulSV(1.0f / distance, d) : c.axis;
	}
	float s = distance - rB;
	if (s > KV_SPECULATIVE_DISTANCE)
	{
		return;
	}
	kvWriteSinglePoint(m, kvLerp(surface, kvMulSub(center, rB, n), 0.5f), s, 0, n);
}

// Cylinder against capsule

// The part of the segment between the caps against the side, when it runs along the axis.
static bool kvBuildCapsuleSideContact(kvLocalManifold* m, const kvCylinderAxis* c, kvVec3 b1, kvVec3 b2, float rB,
									  kvVec3 n)
{
	kvVec3 a = c->axis;
	kvClipVertex segment[2];
	segment[0].point = b1;
	segment[0].separation = 0.0f;
	segment[0].id = kvMakeFeaturePair(0, KV_SIDE_FEATURE, 1, 0);
	segment[1].point = b2;
	segment[1].separation = 0.0f;
	segment[1].id = kvMakeFeaturePair(0, KV_SIDE_FEATURE, 1, 1);
	kvVec3 top = kvMulAdd(c->center, c->halfLength, a);
	kvVec3 bottom = kvMulSub(c->center, c->halfLength, a);
	if (kvClipSegment(segment, a, kvDot(a, top)) < 2 || kvClipSegment(segment, kvNeg(a), -kvDot(a, bottom)) < 2)
	{
		return false;
	}
	kvLocalManifoldPoint candidates[2];
	float lowest = KV_FLT_MAX;
	for (int32_t i = 0; i < 2; ++i)
	{
		kvVec3 q = kvSub(segment[i].point, c->center);
		float s = kvLength(kvMulSub(q, kvDot(q, a), a)) - c->radius - rB;
		candidates[i].point = kvMulSub(segment[i].point, rB + 0.5f * s, n);
		candidates[i].separation = s;
		candidates[i].id = segment[i].id;
		candidates[i].triangleIndex = 0;
		lowest = kvMinFloat(lowest, s);
	}
	return lowest < KV_SPECULATIVE_DISTANCE && kvWriteLineCandidates(m, candidates, n);
}

// The part of the segment over a cap's disc, when it lies along the cap.
static bool kvBuildCapsuleCapContact(kvLocalManifold* m, const kvCylinderView* c, int32_t cap, kvVec3 b1, kvVec3 b2,
									 float rB)
{
	kvVec3 capNormal = cap == 0 ? kvNeg(c->shape.axis) : c->shape.axis;
	kvClipVertex segment[2];
	segment[0].point = b1;
	segment[0].separation = 0.0f;
	segment[0].id = kvMakeFeaturePair(0, KV_RIM_FEATURE(cap, 0), 1, 0);
	segment[1].point = b2;
	segment[1].separation = 0.0f;
	segment[1].id = kvMakeFeaturePair(0, KV_RIM_FEATURE(cap, 0), 1, 1);
	if (kvClipSegmentToDisc(segment, c, cap) == false)
	{
		return false;
	}
	kvLocalManifoldPoint candidates[2];
	float lowest = KV_FLT_MAX;
	for (int32_t i = 0; i < 2; ++i)
	{
		float d = kvDot(capNormal, kvSub(segment[i].point, c->centers[cap]));
		float s = d - rB;
		candidates[i].point = kvMulSub(segment[i].point, 0.5f * (rB + d), capNormal);
		candidates[i].separation = s;
		candidates[i].id = segment[i].id;
		candidates[i].triangleIndex = 0;
		lowest = kvMinFloat(lowest, s);
	}
	return lowest < KV_SPECULATIVE_DISTANCE && kvWriteLineCandidates(m, candidates, capNormal);
}

void kvCollideCylinderAndCapsule(kvLocalManifold* m, int32_t capacity, const kvCylinder* a, const kvCapsule* b,
								 kvCylinderCache* cache, kvTransform xf)
{
	m->pointCount = 0;
	if (capacity < KV_MAX_MANIFOLD_POINTS)
	{
		return;
	}
	float speculative = KV_SPECULATIVE_DISTANCE;
	kvCylinderView c = kvMakeCylinderView(a, kvTransform_identity);
	// The capsule's radius keeps its segment clear of the true cylinder in every resting contact, so
	// the true shapes give the exact normal.
	kvSupportShape cylinder = kvMakeCylinderSupport(a);
	kvSupportShape segment = { &b->center1, 2, 0.0f, kvVec3_zero, 0.0f };
	float rB = b->radius;
	kvDistanceOutput output = kvSupportDistance(&cylinder, &segment, xf, false, kvGetCachedNormal(cache), nullptr);
	if (output.distance - rB > speculative)
	{
		kvCacheNormal(cache, output.normal);
		return;
	}
	kvVec3 b1 = kvTransformPoint(xf, b->center1);
	kvVec3 b2 = kvTransformPoint(xf, b->center2);
	kvVec3 axisB = kvNormalize(kvSub(b2, b1));
	kvVec3 axis = c.shape.axis;

	if (output.distance > KV_CORE_CONTACT)
	{
		kvVec3 n = output.normal;
		kvCacheNormal(cache, n);
		float capDot = kvDot(n, axis);
		if (kvAbsFloat(capDot) > KV_FLAT_COSINE && kvBuildCapsuleCapContact(m, &c, capDot > 0.0f ? 1 : 0, b1, b2, rB))
		{
			return;
		}
		if (kvAbsFloat(capDot) < KV_SIDE_SINE && kvAbsFloat(kvDot(axisB, axis)) > KV_FLAT_COSINE &&
			kvBuildCapsuleSideContact(m, &c.shape, b1, b2, rB, n))
		{
			return;
		}
		kvVec3 surfaceB = kvMulSub(output.pointB, rB, n);
		kvWriteSinglePoint(m, kvLerp(output.pointA, surfaceB, 0.5f), output.distance - rB, 0, n);
		return;
	}

	// The segment reaches into the core: out through a cap, or out from the axis to the segment.
	cache->type = kvCylinderCache_none;
	kvVec3 ends[2] = { b1, b2 };
	kvSegmentDistanceResult closest = kvSegmentDistance(c.centers[0], c.centers[1], b1, b2);
	kvVec3 w = kvSub(closest.closest2, closest.closest1);
	w = kvMulSub(w, kvDot(w, axis), axis);
	kvVec3 candidates[3] = { axis, kvNeg(axis), kvLengthSquared(w) > KV_NORMALIZE_EPSILON ? kvNormalize(w) : kvPerp(axis) };
	kvVec3 bestNormal = axis;
	float best = -KV_FLT_MAX;
	for (int32_t i = 0; i < 3; ++i)
	{
		kvVec3 n = candidates[i];
		float s = kvMinFloat(kvDot(n, b1), kvDot(n, b2)) - rB + kvGetCylinderLowest(&c.shape, kvNeg(n));
		if (s > best)
		{
			best = s;
			bestNormal = n;
		}
	}
	if (best > speculative)
	{
		return;
	}
	float capDot = kvDot(bestNormal, axis);
	if (kvAbsFloat(capDot) > KV_FLAT_COSINE && kvBuildCapsuleCapContact(m, &c, capDot > 0.0f ? 1 : 0, b1, b2, rB))
	{
		return;
	}
	if (kvAbsFloat(kvDot(axisB, axis)) > KV_FLAT_COSINE && kvBuildCapsuleSideContact(m, &c.shape, b1, b2, rB, bestNormal))
	{
		return;
	}
	kvVec3 deep = kvDot(bestNormal, ends[0]) <= kvDot(bestNormal, ends[1]) ? ends[0] : ends[1];
	kvVec3 surfaceB = kvMulSub(deep, rB, bestNormal);
	kvWriteSinglePoint(m, kvMulSub(surfaceB, 0.5f * best, bestNormal), best, 0, bestNormal);
}

// Cylinder against cylinder

// Reference cap of one cylinder; the other's rim or side line, clipped to the disc, as incident.
// Works in A's frame; reference says which of the two owns the cap.
static bool kvBuildCylinderCapContact(kvLocalManifold* m, const kvCylinderView* reference, int32_t cap,
									  const kvCylinderView* incident, bool referenceIsA)
{
	float speculative = KV_SPECULATIVE_DISTANCE;
	kvVec3 capNormal = cap == 0 ? kvNeg(reference->shape.axis) : reference->shape.axis;
	kvPlane plane = { capNormal, kvDot(capNormal, reference->centers[cap]) };
	kvClipVertex buffer1[KV_CYLINDER_CLIP_BUFFER];
	kvClipVertex buffer2[KV_CYLINDER_CLIP_BUFFER];
	int32_t count = kvMakeIncidentFeature(buffer1, incident, capNormal, referenceIsA ? 1 : 0);
	kvVec3 normal = referenceIsA ? capNormal : kvNeg(capNormal);
	kvLocalManifoldPoint candidates[KV_CYLINDER_CLIP_BUFFER];
	if (count == 2)
	{
		if (kvClipSegmentToDisc(buffer1, reference, cap) == false)
		{
			return false;
		}
		int32_t found = kvGatherCandidates(candidates, buffer1, 2, plane, speculative);
		if (found == 0)
		{
			return false;
		}
		// Both ends, so the line keeps two supports.
		found = 0;
		for (int32_t i = 0; i < 2; ++i)
		{
			float s = kvDot(capNormal, buffer1[i].point) - plane.offset;
			candidates[found].point = kvMulSub(buffer1[i].point, 0.5f * s, capNormal);
			candidates[found].separation = s;
			candidates[found].id = buffer1[i].id;
			candidates[found].triangleIndex = 0;
			found += 1;
		}
		return kvWriteLineCandidates(m, candidates, normal);
	}
	kvFeaturePair rimIds[KV_RIM_POINTS];
	for (int32_t i = 0; i < count; ++i)
	{
		rimIds[i] = buffer1[i].id;
	}
	kvClipVertex* clipped = nullptr;
	count = kvClipByRim(buffer1, buffer2, count, reference, cap, plane, &clipped);
	count = kvTakeQuarterCorners(clipped, count, rimIds);
	int32_t found = kvGatherCandidates(candidates, clipped, count, plane, speculative);
	return kvWriteCandidates(m, candidates, found, normal);
}

// Two cylinders lying side by side with parallel axes: B's side line clipped to A's length.
static bool kvBuildCylinderSideContact(kvLocalManifold* m, const kvCylinderView* a, const kvCylinderView* b, kvVec3 n)
{
	kvVec3 d0, d1;
	kvGetRimBasis(b, n, false, &d0, &d1);
	kvClipVertex segment[2];
	for (int32_t i = 0; i < 2; ++i)
	{
		segment[i].point = kvMulAdd(b->centers[i], b->shape.radius, d0);
		segment[i].separation = 0.0f;
		segment[i].id = kvMakeFeaturePair(0, KV_SIDE_FEATURE, 1, (uint8_t)(KV_SIDE_FEATURE + i));
	}
	kvLocalManifoldPoint candidates[2];
	float lowest;
	if (kvClipLineToSide(segment, a, kvNeg(n), candidates, &lowest) == false)
	{
		return false;
	}
	return lowest < KV_SPECULATIVE_DISTANCE && kvWriteLineCandidates(m, candidates, n);
}

// The contact along a normal from A to B: flat caps first, then parallel sides, else one point.
static bool kvBuildCylindersContact(kvLocalManifold* m, const kvCylinderView* a, const kvCylinderView* b, kvVec3 n)
{
	float dotA = kvDot(n, a->shape.axis);
	float dotB = kvDot(n, b->shape.axis);
	bool capA = kvAbsFloat(dotA) > KV_FLAT_COSINE;
	bool capB = kvAbsFloat(dotB) > KV_FLAT_COSINE;
	if (capA && (capB == false || kvAbsFloat(dotA) >= kvAbsFloat(dotB)) &&
		kvBuildCylinderCapContact(m, a, dotA > 0.0f ? 1 : 0, b, true))
	{
		return true;
	}
	if (capB && kvBuildCylinderCapContact(m, b, dotB > 0.0f ? 0 : 1, a, false))
	{
		return true;
	}
	if (capA && kvBuildCylinderCapContact(m, a, dotA > 0.0f ? 1 : 0, b, true))
	{
		return true;
	}
	bool parallel = kvAbsFloat(kvDot(a->shape.axis, b->shape.axis)) > KV_FLAT_COSINE;
	return parallel && kvAbsFloat(dotA) < KV_SIDE_SINE && kvBuildCylinderSideContact(m, a, b, n);
}

void kvCollideCylinders(kvLocalManifold* m, int32_t capacity, const kvCylinder* a, const kvCylinder* b,
						kvCylinderCache* cache, kvTransform xf)
{
	m->pointCount = 0;
	if (capacity < KV_MAX_MANIFOLD_POINTS)
	{
		return;
	}
	float speculative = KV_SPECULATIVE_DISTANCE;
	kvCylinderView viewA = kvMakeCylinderView(a, kvTransform_identity);
	kvCylinderView viewB = kvMakeCylinderView(b, xf);
	float roundingA = kvGetCylinderCoreRounding(a);
	float roundingB = kvGetCylinderCoreRounding(b);
	kvVec3 pointsA[2], pointsB[2];
	kvSupportShape coreA = kvMakeCylinderCore(a, roundingA, pointsA);
	kvSupportShape coreB = kvMakeCylinderCore(b, roundingB, pointsB);
	kvDistanceOutput output = kvSupportDistance(&coreA, &coreB, xf, false, kvGetCachedNormal(cache), nullptr);
	float rounding = roundingA + roundingB;
	if (output.distance - rounding > speculative + KV_RIM_LOSS * rounding)
	{
		kvCacheNormal(cache, output.normal);
		return;
	}

	if (output.distance > KV_CORE_CONTACT)
	{
		kvVec3 n = output.normal;
		kvCacheNormal(cache, n);
		if (kvBuildCylindersContact(m, &viewA, &viewB, n))
		{
			return;
		}
		kvVec3 pA = kvMulAdd(output.pointA, roundingA, n);
		pA = kvMulAdd(pA, kvGetCylinderExitDistance(&viewA.shape, pA, n), n);
		kvVec3 pB = kvGetTrueSurfacePoint(&viewB.shape, kvMulSub(output.pointB, roundingB, n), n);
		float s = kvDot(n, kvSub(pB, pA));
		if (s > KV_TRUE_GAP)
		{
			kvSupportShape exactA = kvMakeCylinderSupport(a);
			kvSupportShape exactB = kvMakeCylinderSupport(b);
			kvDistanceOutput closest = kvSupportDistance(&exactA, &exactB, xf, false, n, nullptr);
			if (closest.distance > 0.0f)
			{
				n = closest.normal;
				pA = closest.pointA;
				pB = closest.pointB;
				s = closest.distance;
				kvCacheNormal(cache, n);
			}
		}
		if (s <= speculative)
		{
			kvWriteSinglePoint(m, kvLerp(pA, pB, 0.5f), s, 0, n);
		}
		return;
	}

	// Deep: the caps of both, the cross of the axes and the line between the centres.
	cache->type = kvCylinderCache_none;
	kvVec3 candidates[7];
	int32_t count = 0;
	candidates[count++] = viewA.shape.axis;
	candidates[count++] = kvNeg(viewA.shape.axis);
	candidates[count++] = viewB.shape.axis;
	candidates[count++] = kvNeg(viewB.shape.axis);
	kvVec3 cross = kvCross(viewA.shape.axis, viewB.shape.axis);
	if (kvLengthSquared(cross) > 1.0e-6f)
	{
		candidates[count++] = kvNormalize(cross);
	}
	kvVec3 between = kvSub(viewB.shape.center, viewA.shape.center);
	kvVec3 side = kvMulSub(between, kvDot(between, viewA.shape.axis), viewA.shape.axis);
	if (kvLengthSquared(side) > KV_NORMALIZE_EPSILON)
	{
		candidates[count++] = kvNormalize(side);
	}
	if (kvLengthSquared(between) > KV_NORMALIZE_EPSILON)
	{
		candidates[count++] = kvNormalize(between);
	}
	kvVec3 best = viewA.shape.axis;
	float bestSeparation = -KV_FLT_MAX;
	for (int32_t i = 0; i < count; ++i)
	{
		kvVec3 n = kvDot(candidates[i], between) < 0.0f ? kvNeg(candidates[i]) : candidates[i];
		float s = kvGetCylinderLowest(&viewB.shape, n) + kvGetCylinderLowest(&viewA.shape, kvNeg(n));
		if (s > bestSeparation)
		{
			bestSeparation = s;
			best = n;
		}
	}
	if (bestSeparation > speculative)
	{
		return;
	}
	if (kvBuildCylindersContact(m, &viewA, &viewB, best))
	{
		return;
	}
	// One point on A's surface under B's deepest point along the axis.
	kvSupportShape shapeB = kvMakeCylinderSupport(b);
	int32_t index;
	kvVec3 deepB = kvTransformPoint(xf, kvGetSupportPoint(&shapeB, kvInvRotateVector(xf.q, kvNeg(best)), &index));
	kvWriteSinglePoint(m, kvMulSub(deepB, 0.5f * bestSeparation, best), bestSeparation, 0, best);
}

// Convex shapes against a plane

void kvCollideSphereAndPlane(kvLocalManifold* m, int32_t capacity, const kvSphere* a, kvPlane plane)
{
	m->pointCount = 0;
	if (capacity <= 0)
	{
		return;
	}
	float d = kvDot(plane.normal, a->center) - plane.offset;
	float s = d - a->radius;
	if (s > KV_SPECULATIVE_DISTANCE)
	{
		return;
	}
	kvWriteSinglePoint(m, kvMulSub(a->center, 0.5f * (a->radius + d), plane.normal), s, 0, kvNeg(plane.normal));
}

// The points below the limit, each halfway between the shape's surface (a radius below the point)
// and the plane.
static bool kvWritePlanePoints(kvLocalManifold* m, const kvVec3* points, const kvFeaturePair* ids, int32_t count,
							   float radius, kvPlane plane)
{
	kvLocalManifoldPoint candidates[KV_HULL_MAX_VERTICES];
	int32_t found = 0;
	for (int32_t i = 0; i < count; ++i)
	{
		float d = kvDot(plane.normal, points[i]) - plane.offset;
		float s = d - radius;
		if (s < KV_SPECULATIVE_DISTANCE)
		{
			candidates[found].point = kvMulSub(points[i], 0.5f * (radius + d), plane.normal);
			candidates[found].separation = s;
			candidates[found].id = ids[i];
			candidates[found].triangleIndex = 0;
			found += 1;
		}
	}
	return kvWriteCandidates(m, candidates, found, kvNeg(plane.normal));
}

void kvCollideCapsuleAndPlane(kvLocalManifold* m, int32_t capacity, const kvCapsule* a, kvPlane plane)
{
	m->pointCount = 0;
	if (capacity < 2)
	{
		return;
	}
	kvFeaturePair ids[2] = { kvMakeFeaturePair(0, 0, 0, 0), kvMakeFeaturePair(0, 1, 0, 1) };
	kvWritePlanePoints(m, &a->center1, ids, 2, a->radius, plane);
}

void kvCollideHullAndPlane(kvLocalManifold* m, int32_t capacity, const kvHull* a, kvPlane plane)
{
	m->pointCount = 0;
	if (capacity < KV_MAX_MANIFOLD_POINTS)
	{
		return;
	}
	// The face of the deepest vertex that faces the plane most.
	int32_t v = kvFindHullSupportVertex(a, kvNeg(plane.normal));
	if (v < 0)
	{
		return;
	}
	int32_t face = kvFindIncidentFace(a, v, plane.normal);
	kvPolytope p = kvMakeHullPolytope(a);
	kvClipVertex loop[KV_HULL_MAX_VERTICES];
	int32_t count = kvGetPolytopeFaceLoop(&p, face, loop);
	kvVec3 points[KV_HULL_MAX_VERTICES];
	kvFeaturePair ids[KV_HULL_MAX_VERTICES];
	for (int32_t i = 0; i < count; ++i)
	{
		points[i] = loop[i].point;
		ids[i] = loop[i].id;
	}
	kvWritePlanePoints(m, points, ids, count, 0.0f, plane);
}

void kvCollideCylinderAndPlane(kvLocalManifold* m, int32_t capacity, const kvCylinder* a, kvPlane plane)
{
	m->pointCount = 0;
	if (capacity < KV_MAX_MANIFOLD_POINTS)
	{
		return;
	}
	kvCylinderView c = kvMakeCylinderView(a, kvTransform_identity);
	kvClipVertex feature[KV_RIM_POINTS];
	int32_t count = kvMakeIncidentFeature(feature, &c, plane.normal, 0);
	kvFeaturePair rimIds[KV_RIM_POINTS];
	for (int32_t i = 0; i < count; ++i)
	{
		rimIds[i] = feature[i].id;
	}
	count = kvTakeQuarterCorners(feature, count, rimIds);
	kvVec3 points[KV_MAX_MANIFOLD_POINTS];
	kvFeaturePair ids[KV_MAX_MANIFOLD_POINTS];
	int32_t written = 0;
	if (count == 2)
	{
		// The side line, its middle first as for every line contact.
		points[written] = kvLerp(feature[0].point, feature[1].point, 0.5f);
		ids[written++] = kvMakeFeaturePair(0, KV_SIDE_FEATURE + 8, 0, KV_SIDE_FEATURE + 8);
	}
	for (int32_t i = 0; i < count; ++i)
	{
		points[written] = feature[i].point;
		ids[written++] = feature[i].id;
	}
	kvWritePlanePoints(m, points, ids, written, 0.0f, plane);
}
