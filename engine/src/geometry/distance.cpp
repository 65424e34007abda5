// Convex distance (GJK), shape cast by conservative advancement, sweeps and time of impact.
#include "geometry/distance.h"

#include "core/core.h"

#include <string.h>

// Support

int32_t kvGetPointSupport(const kvVec3* points, int32_t count, kvVec3 direction)
{
	// Measured from point 0 so that a later point wins only when strictly farther.
	int32_t bestIndex = 0;
	float bestValue = 0.0f;
	// Read before the loop, so count must be at least 1. A single point or a zero direction
	// returns index 0.
	kvVec3 origin = points[0];
	for (int32_t i = 1; i < count; ++i)
	{
		float value = kvDot(kvSub(points[i], origin), direction);
		// Ties keep the lowest index, so equal directions give equal indices; the duplicate test
		// in kvShapeDistance relies on comparing them.
		if (value > bestValue)
		{
			bestIndex = i;
			bestValue = value;
		}
	}
	return bestIndex;
}

int32_t kvGetProxySupport(const kvShapeProxy* proxy, kvVec3 direction)
{
	return kvGetPointSupport(proxy->points, proxy->count, direction);
}

// Simplex

float kvGetMetric(const kvSimplex* simplex)
{
	const kvSimplexVertex* v = simplex->vertices;
	switch (simplex->count)
	{
		case 1:
			// A single vertex measures 0, below the epsilon that kvMakeInitialSimplex asks for, so
			// a cached single vertex leads to a cold start.
			return 0.0f;
		case 2:
			return kvDistance(v[0].w, v[1].w);
		case 3:
			return 0.5f * kvLength(kvCross(kvSub(v[1].w, v[0].w), kvSub(v[2].w, v[0].w)));
		case 4:
		{
			kvVec3 e12 = kvSub(v[1].w, v[0].w);
			kvVec3 e13 = kvSub(v[2].w, v[0].w);
			kvVec3 e14 = kvSub(v[3].w, v[0].w);
			// Signed: the volume is negative for one of the two vertex orders.
			return kvDot(e12, kvCross(e13, e14)) / 6.0f;
		}
		default:
			return 0.0f;
	}
}

void kvComputeWitnessPoints(kvVec3* pointA, kvVec3* pointB, const kvSimplex* simplex)
{
	const kvSimplexVertex* v = simplex->vertices;
	switch (simplex->count)
	{
		case 1:
			*pointA = v[0].wA;
			*pointB = v[0].wB;
			return;
		case 2:
		case 3:
		{
			kvVec3 a = kvVec3_zero;
			kvVec3 b = kvVec3_zero;
			for (int32_t i = 0; i < simplex->count; ++i)
			{
				// The weights were solved for w = wB - wA; applied to wA and wB separately they
				// give the matching points on the two shapes.
				a = kvMulAdd(a, v[i].a, v[i].wA);
				b = kvMulAdd(b, v[i].a, v[i].wB);
			}
			*pointA = a;
			*pointB = b;
			return;
		}
		case 4:
		{
			// The origin is inside: both shapes share the point.
			kvVec3 a = kvVec3_zero;
			for (int32_t i = 0; i < 4; ++i)
			{
				// The weighted sum of w is zero here, so summing wB would give the same point and
				// A's side is enough.
				a = kvMulAdd(a, v[i].a, v[i].wA);
			}
			*pointA = a;
			*pointB = a;
			return;
		}
		default:
			*pointA = kvVec3_zero;
			*pointB = kvVec3_zero;
			return;
	}
}

typedef struct kvBarycentric
{
	// The coordinates u, v and w belong to the triangle's first, second and third vertex; s is
	// their sum, and dividing by it makes them weights.
	float u, v, w, s;
} kvBarycentric;

// Unnormalised barycentric coordinates of the origin's projection onto triangle abc.
static kvBarycentric kvBarycentricCoordsTri(kvVec3 a, kvVec3 b, kvVec3 c)
{
	// The normal n equals a x b + b x c + c x a, which is why the three coordinates add up to n .
	// n. For the unit points on x, y and z, n is (1, 1, 1), the coordinates are 1, 1, 1 and s is
	// 3, so each weight is 1/3.
	kvVec3 n = kvCross(kvSub(b, a), kvSub(c, a));
	return kvBarycentric{ kvDot(n, kvCross(b, c)), kvDot(n, kvCross(c, a)), kvDot(n, kvCross(a, b)), kvDot(n, n) };
}

static void kvKeepVertex(kvSimplex* s, int32_t i)
{
	// The slots after the first keep stale data; count is what makes them unused.
	s->vertices[0] = s->vertices[i];
	s->vertices[0].a = 1.0f;
	s->count = 1;
}

// Keeps the edge (i, j) in that order; false when it has no length.
static bool kvKeepEdge(kvSimplex* s, int32_t i, int32_t j)
{
	// Both vertices are copied before anything is written, since the order may be reversed: for
	// the edge (2, 0), writing slot 0 first would destroy the vertex needed for slot 1.
	kvSimplexVertex vi = s->vertices[i];
	kvSimplexVertex vj = s->vertices[j];
	kvVec3 e = kvSub(vj.w, vi.w);
	float l = kvLengthSquared(e);
	if (l <= 0.0f)
	{
		return false;
	}
	// Projects the origin onto the edge. With vi.w = (-1, 1, 0) and vj.w = (3, 1, 0), e is (4, 0,
	// 0) and l is 16; the weights are 12/16 = 0.75 and 4/16 = 0.25, which gives the nearest point
	// (0, 1, 0).
	vi.a = kvDot(vj.w, e) / l;
	vj.a = -kvDot(vi.w, e) / l;
	s->vertices[0] = vi;
	s->vertices[1] = vj;
	s->count = 2;
	return true;
}

static bool kvKeepFace(kvSimplex* s, int32_t i, int32_t j, int32_t k, kvBarycentric bc)
{
	// Here s is the squared length of the face normal, zero when the three vertices lie on a line.
	// The division below needs it positive.
	if (bc.s <= 0.0f)
	{
		return false;
	}
	// Copied first for the same reason as in kvKeepEdge: kvSolve4 passes orders such as (0, 2, 1).
	kvSimplexVertex vi = s->vertices[i];
	kvSimplexVertex vj = s->vertices[j];
	kvSimplexVertex vk = s->vertices[k];
	float inv = 1.0f / bc.s;
	vi.a = bc.u * inv;
	vj.a = bc.v * inv;
	vk.a = bc.w * inv;
	s->vertices[0] = vi;
	s->vertices[1] = vj;
	s->vertices[2] = vk;
	s->count = 3;
	return true;
}

static bool kvSolve2(kvSimplex* s)
{
	kvVec3 w1 = s->vertices[0].w;
	kvVec3 w2 = s->vertices[1].w;
	kvVec3 e12 = kvSub(w2, w1);
	// The origin lies behind w1, seen along the edge, so w1 is nearest. Two coinciding vertices
	// give 0 and also end here, so the edge kept below has a length.
	if (kvDot(w1, e12) >= 0.0f)
	{
		kvKeepVertex(s, 0);
		return true;
	}
	if (kvDot(w2, e12) <= 0.0f)
	{
		kvKeepVertex(s, 1);
		return true;
	}
	return kvKeepEdge(s, 0, 1);
}

static bool kvSolve3(kvSimplex* s)
{
	kvVec3 w1 = s->vertices[0].w;
	kvVec3 w2 = s->vertices[1].w;
	kvVec3 w3 = s->vertices[2].w;
	kvVec3 e12 = kvSub(w2, w1);
	kvVec3 e13 = kvSub(w3, w1);
	kvVec3 e23 = kvSub(w3, w2);
	kvVec3 e31 = kvSub(w1, w3);

	// A vertex is nearest when moving along either of its edges does not bring the point closer to
	// the origin. The signs differ between the three tests because the edge vectors do not all
	// start at the tested vertex.
	if (kvDot(w1, e12) >= 0.0f && kvDot(w1, e13) >= 0.0f)
	{
		kvKeepVertex(s, 0);
		return true;
	}
	if (kvDot(w2, e12) <= 0.0f && kvDot(w2, e23) >= 0.0f)
	{
		kvKeepVertex(s, 1);
		return true;
	}
	if (kvDot(w3, e13) <= 0.0f && kvDot(w3, e23) <= 0.0f)
	{
		kvKeepVertex(s, 2);
		return true;
	}

	kvBarycentric bc = kvBarycentricCoordsTri(w1, w2, w3);
	// The coordinate w belongs to w3, so w <= 0 puts the origin's projection across the edge w1-w2
	// from w3. The two dot products then check that the projection falls strictly between the
	// edge's ends.
	if (bc.w <= 0.0f && kvDot(w2, e12) > 0.0f && kvDot(w1, e12) < 0.0f)
	{
		return kvKeepEdge(s, 0, 1);
	}
	if (bc.u <= 0.0f && kvDot(w3, e23) > 0.0f && kvDot(w2, e23) < 0.0f)
	{
		return kvKeepEdge(s, 1, 2);
	}
	if (bc.v <= 0.0f && kvDot(w1, e31) > 0.0f && kvDot(w3, e31) < 0.0f)
	{
		return kvKeepEdge(s, 2, 0);
	}
	// No vertex or edge claimed the origin, so its projection is taken to lie in the triangle; a
	// triangle without area is refused there.
	return kvKeepFace(s, 0, 1, 2, bc);
}

static bool kvSolve4(kvSimplex* s)
{
	// Copies of the differences, so the region tests do not depend on the simplex that the keep
	// functions rewrite.
	kvVec3 w[4] = { s->vertices[0].w, s->vertices[1].w, s->vertices[2].w, s->vertices[3].w };

	// Vertex regions: vertex i when w_i . (w_j - w_i) >= 0 for every other j.
	static const int32_t others[4][3] = { { 1, 2, 3 }, { 0, 2, 3 }, { 0, 1, 3 }, { 0, 2, 1 } };
	for (int32_t i = 0; i < 4; ++i)
	{
		bool inside = true;
		for (int32_t k = 0; k < 3 && inside; ++k)
		{
			// The inner loop stops at the first edge that leads closer to the origin, which rules
			// this vertex out.
			inside = kvDot(w[i], kvSub(w[others[i][k]], w[i])) >= 0.0f;
		}
		if (inside)
		{
			kvKeepVertex(s, i);
			return true;
		}
	}

	// Faces, each in its vertex order: F132, F124, F143, F234.
	kvBarycentric f132 = kvBarycentricCoordsTri(w[0], w[2], w[1]);
	kvBarycentric f124 = kvBarycentricCoordsTri(w[0], w[1], w[3]);
	kvBarycentric f143 = kvBarycentricCoordsTri(w[0], w[3], w[2]);
	kvBarycentric f234 = kvBarycentricCoordsTri(w[1], w[2], w[3]);

	// Edges: both faces holding the edge put their third vertex at a non-positive coordinate.
	struct EdgeRegion
	{
		int32_t i, j;
		// The coordinates that the edge's two faces give to their third vertex. For edge (0, 1)
		// these are f132.v, which belongs to vertex 2, and f124.w, which belongs to vertex 3.
		// Changing a face's vertex order means changing this table too.
		float c1, c2;
	};
	EdgeRegion edges[6] = {
		{ 0, 1, f132.v, f124.w }, { 0, 2, f132.w, f143.v }, { 0, 3, f124.v, f143.w },
		{ 1, 2, f132.u, f234.w }, { 2, 3, f143.u, f234.u }, { 3, 1, f124.u, f234.v },
	};
	for (int32_t k = 0; k < 6; ++k)
	{
		const EdgeRegion* er = edges + k;
		kvVec3 e = kvSub(w[er->j], w[er->i]);
		if (er->c1 <= 0.0f && er->c2 <= 0.0f && kvDot(w[er->j], e) > 0.0f && kvDot(w[er->i], e) < 0.0f)
		{
			return kvKeepEdge(s, er->i, er->j);
		}
	}

	// Six times the signed volume. Its sign depends on the order in which the vertices arrived,
	// and sigma cancels that in the face tests, so the tetrahedron needs no reordering.
	float D = kvDot(kvSub(w[1], w[0]), kvCross(kvSub(w[2], w[0]), kvSub(w[3], w[0])));
	float sigma = D >= 0.0f ? 1.0f : -1.0f;
	float V = kvAbsFloat(D);

	// Triple products of the faces, opposite vertices 4, 3, 2 and 1.
	float t132 = kvDot(w[0], kvCross(w[2], w[1]));
	float t124 = kvDot(w[0], kvCross(w[1], w[3]));
	float t143 = kvDot(w[0], kvCross(w[3], w[2]));
	float t234 = kvDot(w[1], kvCross(w[2], w[3]));

	struct FaceRegion
	{
		int32_t i, j, k;
		float triple;
		kvBarycentric bc;
	};
	FaceRegion faces[4] = {
		{ 0, 2, 1, t132, f132 },
		{ 0, 1, 3, t124, f124 },
		{ 0, 3, 2, t143, f143 },
		{ 1, 2, 3, t234, f234 },
	};
	for (int32_t k = 0; k < 4; ++k)
	{
		const FaceRegion* fr = faces + k;
		// The triple product has the sign opposite to D when the origin is on the far side of the
		// face from the fourth vertex. The positive coordinates then require its projection to
		// fall inside the face.
		if (sigma * fr->triple < 0.0f && fr->bc.u > 0.0f && fr->bc.v > 0.0f && fr->bc.w > 0.0f)
		{
			return kvKeepFace(s, fr->i, fr->j, fr->k, fr->bc);
		}
	}

	// A flat tetrahedron whose regions all refused the origin cannot be divided by its volume;
	// false tells the caller to fall back to its backup.
	if (V <= 0.0f)
	{
		return false;
	}

	// The four triple products add up to D, so multiplying by sigma / V, which is 1 / D, gives
	// weights that sum to 1. Each vertex takes the product of the face opposite to it. The count
	// stays 4, which kvShapeDistance reads as overlap.
	float inv = sigma / V;
	s->vertices[0].a = t234 * inv;
	s->vertices[1].a = t143 * inv;
	s->vertices[2].a = t124 * inv;
	s->vertices[3].a = t132 * inv;
	return true;
}

// Reduces the simplex to the sub-simplex whose region holds the origin; false when degenerate.
bool kvSolveSimplex(kvSimplex* s)
{
	switch (s->count)
	{
		case 1:
			s->vertices[0].a = 1.0f;
			return true;
		case 2:
			return kvSolve2(s);
		case 3:
			return kvSolve3(s);
		case 4:
			return kvSolve4(s);
		default:
			return false;
	}
}

// Direction from the solved simplex towards the origin.
kvVec3 kvComputeSearchDirection(const kvSimplex* s)
{
	const kvSimplexVertex* v = s->vertices;
	switch (s->count)
	{
		case 1:
			return kvNeg(v[0].w);
		case 2:
		{
			kvVec3 e = kvSub(v[1].w, v[0].w);
			// The part of -w perpendicular to the edge, scaled by the squared edge length. For w =
			// (0, 1, 0) and e = (1, 0, 0) the inner product is (0, 0, -1) and the result (0, -1,
			// 0), straight at the origin.
			return kvCross(kvCross(v[0].w, e), e);
		}
		case 3:
		{
			kvVec3 n = kvCross(kvSub(v[1].w, v[0].w), kvSub(v[2].w, v[0].w));
			// The vertex order does not fix which way n points, so the sign is chosen to face the
			// origin.
			return kvDot(n, v[0].w) < 0.0f ? n : kvNeg(n);
		}
		default:
			return kvVec3_zero;
	}
}

static kvSimplexVertex kvMakeSimplexVertex(const kvShapeProxy* proxyA, const kvShapeProxy* proxyB, kvMatrix3 r,
										   kvVec3 p, int32_t indexA, int32_t indexB)
{
	kvSimplexVertex v;
	v.wA = proxyA->points[indexA];
	// B's point is brought into A's frame, so wA, wB and w share one frame and the search
	// direction is in that frame too.
	v.wB = kvAdd(kvMulMV(r, proxyB->points[indexB]), p);
	v.w = kvSub(v.wB, v.wA);
	v.a = 1.0f;
	v.indexA = indexA;
	v.indexB = indexB;
	return v;
}

// The cached simplex, or the cold start from points 0 and 0. Cached indices that do not fit the
// proxies (the cache belongs to other geometry) force the cold start.
static kvSimplex kvMakeInitialSimplex(const kvSimplexCache* cache, const kvShapeProxy* proxyA,
									  const kvShapeProxy* proxyB, kvMatrix3 r, kvVec3 p)
{
	kvSimplex s = {};
	// Bounds the loops below, since a simplex has at most four vertices.
	int32_t count = kvMinInt(cache->count, 4);
	bool fits = count > 0;
	for (int32_t k = 0; k < count && fits; ++k)
	{
		fits = cache->indexA[k] < proxyA->count && cache->indexB[k] < proxyB->count;
	}

	if (fits)
	{
		for (int32_t k = 0; k < count; ++k)
		{
			s.vertices[k] = kvMakeSimplexVertex(proxyA, proxyB, r, p, cache->indexA[k], cache->indexB[k]);
			// Placeholder weights: kvSolveSimplex must run before they are used.
			s.vertices[k].a = 0.0f;
		}
		s.count = count;

		float metric = kvGetMetric(&s);
		// The same indices may now span a very different shape because the bodies moved. A cached
		// metric of 1 accepts 0.5 to 2; outside that, or when nearly degenerate, the search
		// restarts from one vertex.
		if (metric <= 2.0f * cache->metric && metric >= 0.5f * cache->metric && metric >= KV_FLT_EPSILON)
		{
			return s;
		}
	}

	s = {};
	s.vertices[0] = kvMakeSimplexVertex(proxyA, proxyB, r, p, 0, 0);
	s.count = 1;
	return s;
}

// Distance

kvDistanceOutput kvShapeDistance(const kvDistanceInput* input, kvSimplexCache* cache, kvSimplex* simplexes,
								 int32_t simplexCapacity)
{
	// The zeroed output is what the early returns rely on: distance 0 and a zero normal stand for
	// overlap or touching.
	kvDistanceOutput output = {};

	const kvShapeProxy* proxyA = &input->proxyA;
	const kvShapeProxy* proxyB = &input->proxyB;
	kvMatrix3 r = kvMakeMatrixFromQuat(input->transform.q);
	kvVec3 p = input->transform.p;

	kvSimplex simplex = kvMakeInitialSimplex(cache, proxyA, proxyB, r, p);
	int32_t simplexIndex = 0;
	if (simplexes != nullptr && simplexIndex < simplexCapacity)
	{
		simplexes[simplexIndex++] = simplex;
	}

	// The last solved simplex and its direction, restored when a step makes things worse.
	kvSimplex backup = {};
	kvVec3 backupDirection = kvVec3_zero;
	float bestDistanceSquared = KV_FLT_MAX;
	kvVec3 d = kvVec3_zero;

	const int32_t maxIterations = 32;
	int32_t k = 0;
	bool restore = false;

	for (;;)
	{
		// Solving comes first, so below this the simplex is the smallest one nearest to the
		// origin, with valid weights.
		if (kvSolveSimplex(&simplex) == false)
		{
			restore = true;
			break;
		}

		if (simplexes != nullptr && simplexIndex < simplexCapacity)
		{
			simplexes[simplexIndex++] = simplex;
		}

		if (simplex.count == 4)
		{
			// Overlap: the tetrahedron holds the origin. The cache is kept as it was.
			kvComputeWitnessPoints(&output.pointA, &output.pointB, &simplex);
			output.iterations = k;
			output.simplexCount = simplexIndex;
			return output;
		}

		kvVec3 closest = kvVec3_zero;
		for (int32_t i = 0; i < simplex.count; ++i)
		{
			closest = kvMulAdd(closest, simplex.vertices[i].a, simplex.vertices[i].w);
		}
		float distanceSquared = kvLengthSquared(closest);
		// The distance has to fall strictly on each pass, otherwise rounding could make the search
		// cycle. The negated comparison also stops on NaN.
		if (!(distanceSquared < bestDistanceSquared))
		{
			restore = true;
			break;
		}
		bestDistanceSquared = distanceSquared;

		d = kvComputeSearchDirection(&simplex);
		if (kvLengthSquared(d) < KV_NORMALIZE_EPSILON)
		{
			// Touching: the origin lies on the simplex. The cache is kept as it was.
			kvComputeWitnessPoints(&output.pointA, &output.pointB, &simplex);
			output.iterations = k;
			output.simplexCount = simplexIndex;
			return output;
		}

		// The vertex wB - wA farthest along d comes from B's farthest point along d and A's
		// farthest point against it. B's points are stored in B's frame, so d is rotated back by
		// the transposed matrix.
		int32_t indexA = kvGetProxySupport(proxyA, kvNeg(d));
		int32_t indexB = kvGetProxySupport(proxyB, kvMulMTV(r, d));

		bool duplicate = false;
		for (int32_t i = 0; i < simplex.count; ++i)
		{
			if (simplex.vertices[i].indexA == indexA && simplex.vertices[i].indexB == indexB)
			{
				duplicate = true;
				break;
			}
		}
		// The best new vertex is already in the simplex, so no point of the difference lies closer
		// to the origin. The current simplex is solved and needs no restore.
		if (duplicate)
		{
			break;
		}

		k += 1;
		// Saved before the new vertex goes in, so the backup and its direction belong to the same
		// solved simplex.
		backup = simplex;
		backupDirection = d;
		// Four vertices returned above, so count is at most 3 here and the new vertex fits.
		simplex.vertices[simplex.count] = kvMakeSimplexVertex(proxyA, proxyB, r, p, indexA, indexB);
		simplex.count += 1;

		if (k == maxIterations)
		{
			// The newest vertex was never solved: finish from the last solved simplex so the
			// witness points never use stale weights.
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
	output.simplexCount = simplexIndex;

	// Without a usable direction there is no normal; the output keeps distance 0 and the cache is
	// left untouched.
	if (kvLengthSquared(d) <= KV_NORMALIZE_EPSILON)
	{
		return output;
	}

	// As w is B minus A, d leads from B towards A; negated, the normal points from A to B.
	kvVec3 normal = kvNormalize(kvNeg(d));
	if (kvAbsFloat(1.0f - kvLengthSquared(normal)) >= 100.0f * KV_FLT_EPSILON)
	{
		return output;
	}

	kvVec3 pointA, pointB;
	kvComputeWitnessPoints(&pointA, &pointB, &simplex);

	// The cache is written just on this path, after the simplex is settled. kvTimeOfImpact reads
	// these indices to choose its separating feature.
	cache->metric = kvGetMetric(&simplex);
	cache->count = (uint16_t)simplex.count;
	for (int32_t i = 0; i < simplex.count; ++i)
	{
		// Stored in eight bits, so the indices of a proxy's points must stay below 256.
		cache->indexA[i] = (uint8_t)simplex.vertices[i].indexA;
		cache->indexB[i] = (uint8_t)simplex.vertices[i].indexB;
	}

	float distance = kvDistance(pointA, pointB);
	if (input->useRadii)
	{
		// Cores 1 apart with radii 0.25 and 0.5 leave 0.25. Overlapping radii give 0, while the
		// points still move out to their own surfaces and can pass each other.
		distance = kvMaxFloat(0.0f, distance - proxyA->radius - proxyB->radius);
		pointA = kvMulAdd(pointA, proxyA->radius, normal);
		pointB = kvMulSub(pointB, proxyB->radius, normal);
	}

	output.pointA = pointA;
	output.pointB = pointB;
	output.normal = normal;
	output.distance = distance;
	return output;
}

// Shape cast

void kvDumpShapeCastInput(const kvShapeCastPairInput* input)
{
	for (int32_t i = 0; i < input->proxyA.count; ++i)
	{
		kvVec3 v = input->proxyA.points[i];
		kvLog("pointA[%d] = {%.9f, %.9f, %.9f}", i, (double)v.x, (double)v.y, (double)v.z);
	}
	kvLog("radiusA = %.9f", (double)input->proxyA.radius);
	for (int32_t i = 0; i < input->proxyB.count; ++i)
	{
		kvVec3 v = input->proxyB.points[i];
		kvLog("pointB[%d] = {%.9f, %.9f, %.9f}", i, (double)v.x, (double)v.y, (double)v.z);
	}
	kvLog("radiusB = %.9f", (double)input->proxyB.radius);
	kvTransform xf = input->transform;
	kvLog("transform = {{%.9f, %.9f, %.9f}, {{%.9f, %.9f, %.9f}, %.9f}", (double)xf.p.x, (double)xf.p.y,
		  (double)xf.p.z, (double)xf.q.x, (double)xf.q.y, (double)xf.q.z, (double)xf.q.w);
	kvVec3 t = input->translationB;
	kvLog("t = {%.9f, %.9f, %.9f}", (double)t.x, (double)t.y, (double)t.z);
	kvLog("maxFraction = %.9f, canEncroach = %d", (double)input->maxFraction, input->canEncroach ? 1 : 0);
}

static kvCastOutput kvMakeCastMiss(int32_t iterations)
{
	kvCastOutput output = {};
	output.iterations = iterations;
	// A pair cast involves no mesh, so the index is -1 in misses and hits alike.
	output.triangleIndex = -1;
	return output;
}

kvCastOutput kvShapeCast(const kvShapeCastPairInput* input)
{
	float linearSlop = KV_LINEAR_SLOP;
	float radiusA = input->proxyA.radius;
	float radiusB = input->proxyB.radius;
	// The cast stops with the rounded surfaces one slop into each other, or with the cores one
	// slop apart when the radii are small. Radii of 0.5 and 0.5 give 1 minus a slop; two zero
	// radii give one slop.
	float target = kvMaxFloat(linearSlop, radiusA + radiusB - linearSlop);
	float tolerance = 0.25f * linearSlop;

	kvDistanceInput distanceInput = {};
	distanceInput.proxyA = input->proxyA;
	distanceInput.proxyB = input->proxyB;
	distanceInput.transform = input->transform;
	// The loop needs the distance between the cores, because target already contains the radii.
	distanceInput.useRadii = false;

	// Shared by the iterations, so each distance query after the first can start from the previous
	// simplex.
	kvSimplexCache cache = {};
	float fraction = 0.0f;
	// A touching finish reports a zero normal; the hit then keeps the last unit normal seen.
	kvVec3 lastNormal = kvVec3_zero;

	const int32_t maxIterations = 20;
	for (int32_t iteration = 1;; ++iteration)
	{
		kvDistanceOutput output = kvShapeDistance(&distanceInput, &cache, nullptr, 0);
		float distance = output.distance;
		kvVec3 normal = output.normal;
		bool unitNormal = kvAbsFloat(1.0f - kvLengthSquared(normal)) < 100.0f * KV_FLT_EPSILON;
		if (unitNormal)
		{
			lastNormal = normal;
		}

		if (distance < target + tolerance)
		{
			if (iteration == 1)
			{
				if (input->canEncroach && distance > 2.0f * linearSlop)
				{
					// Started inside the margin: it may move closer by up to one slop.
					target = distance - linearSlop;
				}
				else
				{
					// Touching or overlapping at the start: a hit at fraction 0 whose normal stays
					// zero. Its point is midway between the two surfaces.
					kvCastOutput result = {};
					kvVec3 surfaceA = kvMulAdd(output.pointA, radiusA, normal);
					kvVec3 surfaceB = kvMulSub(output.pointB, radiusB, normal);
					result.point = kvLerp(surfaceA, surfaceB, 0.5f);
					result.fraction = 0.0f;
					result.iterations = 1;
					result.triangleIndex = -1;
					result.hit = true;
					return result;
				}
			}
			else
			{
				// A positive distance should come with a unit normal. Without one neither the
				// point nor the next step can be computed, so the input is logged and the cast
				// reports a miss.
				if (distance > 0.0f && unitNormal == false)
				{
					kvDumpShapeCastInput(input);
					return kvMakeCastMiss(iteration);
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

		// The change of the separation along the normal per unit of fraction; negative means
		// approaching. Zero or more means this direction of motion cannot close the gap, and the
		// exit also keeps zero out of the division below.
		float speed = kvDot(normal, input->translationB);
		if (speed >= 0.0f)
		{
			return kvMakeCastMiss(iteration);
		}

		// Both terms are negative, so the fraction grows. Distance 3, target 1 and speed -4
		// advance it by 0.5. The plane along the normal separates the cores, so the step cannot
		// carry them past the target.
		fraction += (target - distance) / speed;
		if (fraction >= input->maxFraction)
		{
			return kvMakeCastMiss(iteration);
		}

		// Computed from the starting transform and the total fraction, so rounding does not build
		// up over the steps.
		distanceInput.transform.p = kvMulAdd(input->transform.p, fraction, input->translationB);

		if (iteration == maxIterations)
		{
			return kvMakeCastMiss(iteration);
		}
	}
}

// Sweep

kvTransform kvGetSweepTransform(const kvSweep* sweep, float time)
{
	kvQuat q1 = sweep->q1;
	kvQuat q2 = sweep->q2;
	// A quaternion and its negative are the same rotation. Flipping one when the dot product is
	// negative makes the blend take the shorter arc and keeps it away from zero length.
	if (kvDotQuat(q1, q2) < 0.0f)
	{
		q1 = kvQuat{ -q1.x, -q1.y, -q1.z, -q1.w };
	}

	float s = 1.0f - time;
	// A linear blend that is normalised afterwards: it follows the right arc, though not at
	// constant angular speed.
	kvQuat q = { s * q1.x + time * q2.x, s * q1.y + time * q2.y, s * q1.z + time * q2.z, s * q1.w + time * q2.w };
	q = kvNormalizeQuat(q);

	kvVec3 c = kvAdd(kvMulSV(s, sweep->c1), kvMulSV(time, sweep->c2));
	kvTransform xf;
	// The sweep moves the centre c in a straight line while the body turns about it, so the
	// frame's origin is found by stepping back from c by the rotated local centre.
	xf.p = kvSub(c, kvRotateVector(q, sweep->localCenter));
	xf.q = q;
	return xf;
}

// Separation function

float kvFindMinSeparation(const kvSeparationFunction* f, int32_t* indexA, int32_t* indexB, float t)
{
	kvTransform xfA = kvGetSweepTransform(&f->sweepA, t);
	kvTransform xfB = kvGetSweepTransform(&f->sweepB, t);

	switch (f->type)
	{
		case kv_separationPoints:
		case kv_separationEdges:
		{
			kvVec3 n = f->axis;
			if (f->type == kv_separationEdges)
			{
				// For edges, axis holds A's edge and localPoint holds B's edge, both as local
				// directions. The normal is rebuilt at time t because both edges turn with their
				// bodies.
				n = kvNormalize(kvCross(kvRotateVector(xfA.q, f->axis), kvRotateVector(xfB.q, f->localPoint)));
			}
			*indexA = kvGetProxySupport(f->proxyA, kvInvRotateVector(xfA.q, n));
			*indexB = kvGetProxySupport(f->proxyB, kvInvRotateVector(xfB.q, kvNeg(n)));
			// The support points are the deepest pair along n, so the value returned is the
			// smallest separation on this axis at time t.
			kvVec3 pA = kvTransformPoint(xfA, f->proxyA->points[*indexA]);
			kvVec3 pB = kvTransformPoint(xfB, f->proxyB->points[*indexB]);
			return kvDot(kvSub(pB, pA), n);
		}

		case kv_separationFaceA:
		{
			// The axis is a face normal in A's frame and localPoint a point on that face. Just B's
			// deepest point is searched; -1 marks the side that has no index.
			kvVec3 n = kvRotateVector(xfA.q, f->axis);
			kvVec3 c = kvTransformPoint(xfA, f->localPoint);
			*indexA = -1;
			*indexB = kvGetProxySupport(f->proxyB, kvInvRotateVector(xfB.q, kvNeg(n)));
			kvVec3 pB = kvTransformPoint(xfB, f->proxyB->points[*indexB]);
			return kvDot(kvSub(pB, c), n);
		}

		case kv_separationFaceB:
		{
			// Mirrors face A with the roles swapped: the normal belongs to B and points towards A,
			// so the separation is measured from B's face to A's point.
			kvVec3 n = kvRotateVector(xfB.q, f->axis);
			kvVec3 c = kvTransformPoint(xfB, f->localPoint);
			*indexB = -1;
			*indexA = kvGetProxySupport(f->proxyA, kvInvRotateVector(xfA.q, kvNeg(n)));
			kvVec3 pA = kvTransformPoint(xfA, f->proxyA->points[*indexA]);
			return kvDot(kvSub(pA, c), n);
		}

		default:
			*indexA = -1;
			*indexB = -1;
			return 0.0f;
	}
}

float kvEvaluateSeparation(const kvSeparationFunction* f, int32_t indexA, int32_t indexB, float t)
{
	// Takes the points from an earlier kvFindMinSeparation instead of searching again, so the root
	// finder follows one continuous function of time. The formulas must stay equal to those in
	// that function, or the bracket it hands over would not hold.
	kvTransform xfA = kvGetSweepTransform(&f->sweepA, t);
	kvTransform xfB = kvGetSweepTransform(&f->sweepB, t);

	switch (f->type)
	{
		case kv_separationPoints:
		case kv_separationEdges:
		{
			kvVec3 n = f->axis;
			if (f->type == kv_separationEdges)
			{
				n = kvNormalize(kvCross(kvRotateVector(xfA.q, f->axis), kvRotateVector(xfB.q, f->localPoint)));
			}
			kvVec3 pA = kvTransformPoint(xfA, f->proxyA->points[indexA]);
			kvVec3 pB = kvTransformPoint(xfB, f->proxyB->points[indexB]);
			return kvDot(kvSub(pB, pA), n);
		}

		case kv_separationFaceA:
		{
			kvVec3 n = kvRotateVector(xfA.q, f->axis);
			kvVec3 c = kvTransformPoint(xfA, f->localPoint);
			kvVec3 pB = kvTransformPoint(xfB, f->proxyB->points[indexB]);
			return kvDot(kvSub(pB, c), n);
		}

		case kv_separationFaceB:
		{
			kvVec3 n = kvRotateVector(xfB.q, f->axis);
			kvVec3 c = kvTransformPoint(xfB, f->localPoint);
			kvVec3 pA = kvTransformPoint(xfA, f->proxyA->points[indexA]);
			return kvDot(kvSub(pA, c), n);
		}

		default:
			return 0.0f;
	}
}

// Time of impact

static int32_t kvCountDistinct(const uint8_t* indices, int32_t count)
{
	int32_t distinct = 0;
	for (int32_t i = 0; i < count; ++i)
	{
		bool seen = false;
		for (int32_t j = 0; j < i; ++j)
		{
			// Looks at earlier entries only, so a value counts at its first appearance: {3, 3, 5}
			// gives 2.
			seen = seen || indices[j] == indices[i];
		}
		distinct += seen ? 0 : 1;
	}
	return distinct;
}

// Edge from the first cached point to the next cached point with another index; zero when all
// cached points are the same.
static kvVec3 kvGetCachedEdge(const kvShapeProxy* proxy, const uint8_t* indices, int32_t count)
{
	for (int32_t i = 1; i < count; ++i)
	{
		if (indices[i] != indices[0])
		{
			return kvSub(proxy->points[indices[i]], proxy->points[indices[0]]);
		}
	}
	return kvVec3_zero;
}

// Edge axis when the edges are far enough from parallel (threshold on the squared sine), else the
// distance normal.
static void kvMakeEdgeSeparation(kvSeparationFunction* f, kvTransform xfA, kvTransform xfB, kvVec3 edgeA, kvVec3 edgeB,
								 kvVec3 pointA, kvVec3 pointB, kvVec3 worldNormal, float threshold)
{
	kvVec3 eA = kvNormalize(edgeA);
	kvVec3 eB = kvNormalize(edgeB);
	kvVec3 n = kvCross(kvRotateVector(xfA.q, eA), kvRotateVector(xfB.q, eB));
	// With unit edges this is the squared sine of the angle between them. The callers pass 0.0025,
	// a sine of 0.05 or about 2.9 degrees, and 2.5e-5, a sine of 0.005 or about 0.29 degrees.
	if (kvLengthSquared(n) < threshold)
	{
		f->type = kv_separationPoints;
		f->axis = worldNormal;
		return;
	}

	// The axis must lead from A to B so that a gap counts as positive. Since the stored edges are
	// crossed again at later times, eB is negated along with n to keep that sign.
	if (kvDot(kvSub(kvTransformPoint(xfB, pointB), kvTransformPoint(xfA, pointA)), n) < 0.0f)
	{
		n = kvNeg(n);
		eB = kvNeg(eB);
	}

	// Edges that swap over by the end of the sweep cannot track a cross-product axis.
	kvVec3 nEnd = kvCross(kvRotateVector(f->sweepA.q2, eA), kvRotateVector(f->sweepB.q2, eB));
	// Uses the end rotations of the sweeps stored in f, so those must be filled in before this
	// call.
	if (kvDot(nEnd, n) < 0.0f)
	{
		f->type = kv_separationPoints;
		// Here n is still as long as the sine of the angle, so it is scaled to unit length.
		f->axis = kvMulSV(1.0f / kvLength(n), n);
		return;
	}

	f->type = kv_separationEdges;
	f->axis = eA;
	f->localPoint = eB;
}

static kvVec3 kvTriangleCentroid(kvVec3 a, kvVec3 b, kvVec3 c)
{
	const float third = 0.33333334f;
	return kvVec3{ (a.x + b.x + c.x) * third, (a.y + b.y + c.y) * third, (a.z + b.z + c.z) * third };
}

static kvSeparationFunction kvMakeSeparationFunction(const kvSimplexCache* cache, const kvShapeProxy* proxyA,
													 const kvSweep* sweepA, const kvShapeProxy* proxyB,
													 const kvSweep* sweepB, kvTransform xfA, kvTransform xfB,
													 kvVec3 localNormal)
{
	kvSeparationFunction f = {};
	f.proxyA = proxyA;
	f.proxyB = proxyB;
	f.sweepA = *sweepA;
	f.sweepB = *sweepB;
	// The fallback is the distance normal, fixed in world space. It stays for a single cached
	// vertex and for two vertices that do not span an edge on both shapes.
	f.type = kv_separationPoints;
	f.axis = kvRotateVector(xfA.q, localNormal);

	int32_t count = cache->count;
	const uint8_t* iA = cache->indexA;
	const uint8_t* iB = cache->indexB;

	if (count == 2)
	{
		// With a single point on one side the contact is a vertex against an edge, and the
		// distance normal already describes it.
		if (kvCountDistinct(iA, 2) == 2 && kvCountDistinct(iB, 2) == 2)
		{
			kvVec3 edgeA = kvSub(proxyA->points[iA[1]], proxyA->points[iA[0]]);
			kvVec3 edgeB = kvSub(proxyB->points[iB[1]], proxyB->points[iB[0]]);
			kvMakeEdgeSeparation(&f, xfA, xfB, edgeA, edgeB, proxyA->points[iA[0]], proxyB->points[iB[0]], f.axis,
								 0.0025000002f);
		}
		return f;
	}

	if (count == 3)
	{
		// Three different points of A span a face, whose normal turns with A and so follows the
		// motion better than a fixed axis.
		if (kvCountDistinct(iA, 3) == 3)
		{
			kvVec3 a = proxyA->points[iA[0]], b = proxyA->points[iA[1]], c = proxyA->points[iA[2]];
			f.type = kv_separationFaceA;
			f.axis = kvNormalize(kvCross(kvSub(b, a), kvSub(c, a)));
			f.localPoint = kvTriangleCentroid(a, b, c);
			kvVec3 pB = kvTransformPoint(xfB, proxyB->points[iB[0]]);
			kvVec3 centroid = kvTransformPoint(xfA, f.localPoint);
			// The order of the cached points does not tell which way the normal faces, so a cached
			// point of B decides; the separation must start out positive.
			if (kvDot(kvSub(pB, centroid), kvRotateVector(xfA.q, f.axis)) < 0.0f)
			{
				f.axis = kvNeg(f.axis);
			}
			return f;
		}

		if (kvCountDistinct(iB, 3) == 3)
		{
			kvVec3 a = proxyB->points[iB[0]], b = proxyB->points[iB[1]], c = proxyB->points[iB[2]];
			f.type = kv_separationFaceB;
			f.axis = kvNormalize(kvCross(kvSub(b, a), kvSub(c, a)));
			f.localPoint = kvTriangleCentroid(a, b, c);
			kvVec3 pA = kvTransformPoint(xfA, proxyA->points[iA[0]]);
			kvVec3 centroid = kvTransformPoint(xfB, f.localPoint);
			if (kvDot(kvSub(pA, centroid), kvRotateVector(xfB.q, f.axis)) < 0.0f)
			{
				f.axis = kvNeg(f.axis);
			}
			return f;
		}

		// The cached index pairs differ from each other, so with three different points on neither
		// side, both sides have exactly two. Both edges are therefore found and not zero.
		kvVec3 edgeA = kvGetCachedEdge(proxyA, iA, 3);
		kvVec3 edgeB = kvGetCachedEdge(proxyB, iB, 3);
		kvMakeEdgeSeparation(&f, xfA, xfB, edgeA, edgeB, proxyA->points[iA[0]], proxyB->points[iB[0]], f.axis, 2.5e-5f);
		return f;
	}

	return f;
}

kvTOIOutput kvTimeOfImpact(const kvTOIInput* input)
{
	kvTOIOutput output = {};

	// Work near the origin: both sweeps shifted by A's start centre.
	kvVec3 origin = input->sweepA.c1;
	kvSweep sweepA = input->sweepA;
	kvSweep sweepB = input->sweepB;
	sweepA.c1 = kvSub(sweepA.c1, origin);
	sweepA.c2 = kvSub(sweepA.c2, origin);
	sweepB.c1 = kvSub(sweepB.c1, origin);
	sweepB.c2 = kvSub(sweepB.c2, origin);

	const kvShapeProxy* proxyA = &input->proxyA;
	const kvShapeProxy* proxyB = &input->proxyB;

	float linearSlop = KV_LINEAR_SLOP;
	// The same target as in kvShapeCast, again compared with core distances because useRadii is
	// off.
	float target = kvMaxFloat(linearSlop, proxyA->radius + proxyB->radius - linearSlop);
	float tolerance = 0.25f * linearSlop;
	float tMax = input->maxFraction;

	float t1 = 0.0f;
	// Serves twice: it warm-starts the next distance query, and its indices tell
	// kvMakeSeparationFunction which features are closest.
	kvSimplexCache cache = {};
	int32_t distanceIterations = 0;
	int32_t pushBackIterations = 0;
	int32_t rootIterations = 0;

	const int32_t maxDistanceIterations = 25;
	const int32_t maxPushBackIterations = proxyA->count + proxyB->count;
	const int32_t maxRootIterations = 50;

	kvDistanceInput distanceInput = {};
	distanceInput.proxyA = *proxyA;
	distanceInput.proxyB = *proxyB;
	distanceInput.useRadii = false;

	kvDistanceOutput distanceOutput = {};
	kvTransform xfA = kvTransform_identity;
	int32_t state = kv_toiStateUnknown;

	while (state == kv_toiStateUnknown)
	{
		xfA = kvGetSweepTransform(&sweepA, t1);
		kvTransform xfB = kvGetSweepTransform(&sweepB, t1);
		distanceInput.transform = kvInvMulTransforms(xfA, xfB);
		distanceOutput = kvShapeDistance(&distanceInput, &cache, nullptr, 0);
		distanceIterations += 1;

		float distance = distanceOutput.distance;
		// Touching cores give no separating axis to follow. The fraction reported is 0, whatever
		// t1 had been reached.
		if (distance <= 0.0f)
		{
			output.state = kv_toiStateOverlapped;
			output.fraction = 0.0f;
			output.distance = distance;
			output.distanceIterations = distanceIterations;
			output.pushBackIterations = pushBackIterations;
			output.rootIterations = rootIterations;
			return output;
		}

		if (distance <= target + tolerance)
		{
			state = kv_toiStateHit;
			output.fraction = t1;
			break;
		}

		// This limit also ends the search when the push-back passes run out without moving t1,
		// since the same distance query would then repeat.
		if (distanceIterations == maxDistanceIterations)
		{
			state = kv_toiStateFailed;
			output.fraction = t1;
			break;
		}

		kvSeparationFunction f =
			kvMakeSeparationFunction(&cache, proxyA, &sweepA, proxyB, &sweepB, xfA, xfB, distanceOutput.normal);

		// Push the far end back until it reaches the target separation along this axis.
		float t2 = tMax;
		for (int32_t pass = 0; pass < maxPushBackIterations; ++pass)
		{
			int32_t indexA, indexB;
			float s2 = kvFindMinSeparation(&f, &indexA, &indexB, t2);

			// Even the deepest points stay beyond the target along this axis at t2, so the outer
			// loop ends with no impact.
			if (s2 - target > tolerance)
			{
				state = kv_toiStateSeparated;
				output.fraction = tMax;
				break;
			}

			// At t2 the deepest points are at the target, so the shapes may be moved there. The
			// next distance query checks whether it is a real contact or whether another axis
			// still separates them.
			if (s2 >= target - tolerance)
			{
				t1 = t2;
				break;
			}

			float s1 = kvEvaluateSeparation(&f, indexA, indexB, t1);
			// The pair is already closer than the target at t1, so the interval does not bracket a
			// crossing and the search gives up there.
			if (s1 < target - tolerance)
			{
				state = kv_toiStateFailed;
				output.fraction = t1;
				break;
			}

			if (s1 <= target + tolerance)
			{
				state = kv_toiStateHit;
				output.fraction = t1;
				break;
			}

			// Alternate bisection and secant steps on [t1, t2].
			float a1 = t1, a2 = t2;
			// The checks above leave s1 above the target and s2 below it, so a crossing lies
			// between a1 and a2. The loop keeps that bracket.
			int32_t evaluations = 0;
			while (evaluations < maxRootIterations)
			{
				float t;
				if (evaluations & 1)
				{
					// Where the straight line through both ends meets the target: from 0 to 1 with
					// s1 = 3, s2 = -5 and target 1 it is -2 / -8 = 0.25. Even evaluations bisect,
					// which guarantees progress when the line is a poor guess.
					t = a1 + (target - s1) * (a2 - a1) / (s2 - s1);
				}
				else
				{
					t = 0.5f * (a1 + a2);
				}
				evaluations += 1;

				float s = kvEvaluateSeparation(&f, indexA, indexB, t);
				if (kvAbsFloat(s - target) <= tolerance)
				{
					if (evaluations == maxRootIterations - 1 && f.type == kv_separationEdges)
					{
						// Slow convergence on an edge axis: track the fixed axis it had at t1.
						kvVec3 n = kvCross(kvRotateVector(xfA.q, f.axis), kvRotateVector(xfB.q, f.localPoint));
						f.type = kv_separationPoints;
						f.axis = kvNormalize(n);
						f.localPoint = kvVec3_zero;
						t2 = tMax;
					}
					else
					{
						// The pair meets the target at t, but other points may lie deeper there,
						// so the next pass searches the supports again at this earlier end.
						t2 = t;
					}
					break;
				}

				// The side that t replaces depends on the sign, so a1 stays above the target and
				// a2 at or below it.
				if (s > target)
				{
					a1 = t;
					s1 = s;
				}
				else
				{
					a2 = t;
					s2 = s;
				}
			}

			rootIterations += evaluations;
			pushBackIterations += 1;
		}
	}

	// The point sits midway between the rounded surfaces of the last distance result.
	kvVec3 normal = distanceOutput.normal;
	kvVec3 surfaceA = kvMulAdd(distanceOutput.pointA, proxyA->radius, normal);
	kvVec3 surfaceB = kvMulSub(distanceOutput.pointB, proxyB->radius, normal);
	kvVec3 localPoint = kvAdd(kvMulSV(0.5f, surfaceA), kvMulSV(0.5f, surfaceB));

	output.state = state;
	// The distance query worked in A's frame, so its results are turned by xfA, the pose at the
	// last t1 examined.
	output.normal = kvRotateVector(xfA.q, normal);
	// Undoes the shift made at the start; without it the point would be relative to A's start
	// centre.
	output.point = kvAdd(kvTransformPoint(xfA, localPoint), origin);
	output.distance = distanceOutput.distance;
	output.distanceIterations = distanceIterations;
	output.pushBackIterations = pushBackIterations;
	output.rootIterations = rootIterations;
	output.flag = false;
	return output;
}

// Convex queries through a proxy

bool kvOverlapConvexProxy(kvShapeProxy shape, kvTransform transform, const kvShapeProxy* proxy)
{
	kvDistanceInput input = {};
	input.proxyA = shape;
	input.proxyB = *proxy;
	// The distance function wants B's pose in A's frame. The shape is A and carries the transform,
	// so its inverse brings the proxy over.
	input.transform = kvInvertTransform(transform);
	input.useRadii = true;

	kvSimplexCache cache = {};
	kvDistanceOutput output = kvShapeDistance(&input, &cache, nullptr, 0);
	// The radii are already taken off, so overlapping shapes give 0; the small margin lets
	// rounding at a touching contact still count as overlap.
	return output.distance < 0.1f * KV_LINEAR_SLOP;
}

kvCastOutput kvShapeCastConvexProxy(kvShapeProxy shape, const kvShapeCastInput* input)
{
	kvShapeCastPairInput pairInput = {};
	pairInput.proxyA = shape;
	pairInput.proxyB = input->proxy;
	// The proxy's points and the translation are taken to be in the shape's own frame, so no
	// relative pose is needed.
	pairInput.transform = kvTransform_identity;
	pairInput.translationB = input->translation;
	pairInput.maxFraction = input->maxFraction;
	pairInput.canEncroach = input->canEncroach;
	return kvShapeCast(&pairInput);
}
