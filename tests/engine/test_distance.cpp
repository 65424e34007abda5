/*
 * Checks closest-distance, shape-cast and time-of-impact queries on point sets with an optional
 * rounding radius. Distance results are compared first with a slow double-precision search over
 * the Minkowski difference. The cast and impact tests then use the distance query itself as their
 * ruler, sampling the gap along the motion up to the reported fraction. Contact there means a gap
 * between the point hulls within a quarter slop of a target, the radius sum less one slop but at
 * least one slop. Random inputs come from fixed seeds, which failure messages print with the trial
 * number.
 */
#include "kv_test.h"

#include "geometry/distance.h"
#include "kelvo/collision.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Length units and the log function are process-wide settings that some tests here change. They
// are put back after each test, even one that a failed ASSERT ended early, so later tests don't
// inherit a different slop or a log callback that collects text.
class DistanceTest : public KelvoTest
{
protected:
	void TearDown() override
	{
		kvSetLengthUnitsPerMeter(1.0f);
		kvSetLogFcn(kvDefaultLogFcn);
		KelvoTest::TearDown();
	}
};

// Double-precision reference geometry

struct V3d
{
	double x, y, z;
};

// Widening float to double is exact, so the reference starts from the same values the library
// sees.
V3d ToD(kvVec3 v)
{
	return V3d{ v.x, v.y, v.z };
}
V3d Sub(V3d a, V3d b)
{
	return V3d{ a.x - b.x, a.y - b.y, a.z - b.z };
}
V3d Add(V3d a, V3d b)
{
	return V3d{ a.x + b.x, a.y + b.y, a.z + b.z };
}
V3d Mul(double s, V3d a)
{
	return V3d{ s * a.x, s * a.y, s * a.z };
}
double Dot(V3d a, V3d b)
{
	return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3d Cross(V3d a, V3d b)
{
	return V3d{ a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}
double Len(V3d a)
{
	return std::sqrt(Dot(a, a));
}

// Closest point to the origin on a segment.
V3d ClosestOnSegment(V3d a, V3d b)
{
	V3d e = Sub(b, a);
	double ee = Dot(e, e);
	// Setting the derivative of |a + t e|² to zero gives t = -a·e / e·e. For a = (-1,1,0) and b =
	// (3,1,0), e = (4,0,0) and t = 4/16 = 0.25, so the closest point is (0,1,0). Two equal points
	// make ee zero, and t = 0 then returns a. The clamp that follows keeps the point between the
	// ends.
	double t = ee > 0.0 ? -Dot(a, e) / ee : 0.0;
	t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
	return Add(a, Mul(t, e));
}

// Closest point to the origin on a triangle of non-zero area.
V3d ClosestOnTriangle(V3d a, V3d b, V3d c)
{
	// Tests the regions around the triangle in turn: corner a, corner b, edge ab, corner c, edge
	// ac, edge bc, then the inside. The order matters, because each edge test relies on the
	// corners at its ends having been ruled out where they apply. The products d1 to d6 are the
	// edges ab and ac dotted with the vectors from each corner to the origin.
	V3d p = { 0, 0, 0 };
	V3d ab = Sub(b, a), ac = Sub(c, a), ap = Sub(p, a);
	double d1 = Dot(ab, ap), d2 = Dot(ac, ap);
	if (d1 <= 0 && d2 <= 0)
		return a;
	V3d bp = Sub(p, b);
	double d3 = Dot(ab, bp), d4 = Dot(ac, bp);
	if (d3 >= 0 && d4 <= d3)
		return b;
	// vc, vb and va are scaled barycentric weights of c, b and a. A weight of zero or less puts
	// the origin's projection on or beyond the opposite edge. The divisors in the edge cases are
	// squared edge lengths, for example d1 - d3 = |ab|², so they can't be zero for a triangle with
	// area.
	double vc = d1 * d4 - d3 * d2;
	if (vc <= 0 && d1 >= 0 && d3 <= 0)
		return Add(a, Mul(d1 / (d1 - d3), ab));
	V3d cp = Sub(p, c);
	double d5 = Dot(ab, cp), d6 = Dot(ac, cp);
	if (d6 >= 0 && d5 <= d6)
		return c;
	double vb = d5 * d2 - d1 * d6;
	if (vb <= 0 && d2 >= 0 && d6 <= 0)
		return Add(a, Mul(d2 / (d2 - d6), ac));
	double va = d3 * d6 - d5 * d4;
	if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
		return Add(b, Mul((d4 - d3) / ((d4 - d3) + (d5 - d6)), Sub(c, b)));
	// The three weights sum to |ab x ac|², which is why the triangle must have area. Corner a
	// needs no term of its own, since its share is what the weights of b and c leave over.
	double denom = 1.0 / (va + vb + vc);
	return Add(a, Add(Mul(vb * denom, ab), Mul(vc * denom, ac)));
}

// Distance from the origin to the convex hull of points that does not contain the origin: the
// closest point lies on a boundary face, and every point, segment and triangle of the set lies
// inside the hull, so the minimum over all of them is exact.
double BruteForceHullDistance(const std::vector<V3d>& w)
{
	// The work grows with the cube of the point count: two clouds of 8 give 64 differences and
	// 41664 triangles. That is why the tests using this reference keep their clouds small. An
	// empty set returns the starting value 1e300.
	size_t n = w.size();
	double best = 1e300;
	for (size_t i = 0; i < n; ++i)
	{
		best = std::fmin(best, Len(w[i]));
		for (size_t j = i + 1; j < n; ++j)
		{
			best = std::fmin(best, Len(ClosestOnSegment(w[i], w[j])));
			for (size_t k = j + 1; k < n; ++k)
			{
				V3d nrm = Cross(Sub(w[j], w[i]), Sub(w[k], w[i]));
				// Skips triangles with almost no area, which would divide by nearly zero in the
				// triangle routine. Nothing is lost, as such a sliver is covered by its three
				// edges, and those are measured as segments.
				if (Dot(nrm, nrm) > 1e-18)
				{
					best = std::fmin(best, Len(ClosestOnTriangle(w[i], w[j], w[k])));
				}
			}
		}
	}
	return best;
}

// Test inputs

kvVec3 RandomInBall(std::mt19937& rng, float radius)
{
	// Draws from the cube and rejects what falls outside the unit ball, which keeps the points
	// uniform in the ball. About half the draws (pi/6) are kept, so the number of values taken
	// from rng varies. Adding or moving a call therefore changes all later inputs of that test.
	std::uniform_real_distribution<float> d(-1.0f, 1.0f);
	for (;;)
	{
		kvVec3 v = { d(rng), d(rng), d(rng) };
		if (kvLengthSquared(v) <= 1.0f)
		{
			return kvMulSV(radius, v);
		}
	}
}

kvQuat RandomRotation(std::mt19937& rng)
{
	// Four independent normal values have no preferred direction in 4D, so normalising them gives
	// uniformly distributed rotations. Uniform values from a cube would favour its corners.
	std::normal_distribution<float> d(0.0f, 1.0f);
	return kvNormalizeQuat(kvQuat{ d(rng), d(rng), d(rng), d(rng) });
}

std::vector<kvVec3> RandomCloud(std::mt19937& rng, int count, float radius)
{
	std::vector<kvVec3> points(count);
	for (kvVec3& p : points)
	{
		p = RandomInBall(rng, radius);
	}
	return points;
}

std::vector<kvVec3> BoxPoints(kvVec3 h)
{
	// The bits of the index choose the signs: bit 0 for x, bit 1 for y, bit 2 for z. Index 5 is
	// (+x, -y, +z), for example, and indices 4 to 7 form the +z face. The cache tests depend on
	// this order.
	std::vector<kvVec3> points;
	for (int i = 0; i < 8; ++i)
	{
		points.push_back(kvVec3{ (i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z });
	}
	return points;
}

// The proxy is built from the vector's data pointer, so the vector must outlive it and must not
// grow meanwhile. Don't pass a temporary vector if the proxy is kept beyond the expression.
kvShapeProxy Proxy(const std::vector<kvVec3>& points, float radius)
{
	return kvShapeProxy{ points.data(), (int32_t)points.size(), radius };
}

// Minkowski difference B - A in frame A.
std::vector<V3d> MinkowskiDifference(const std::vector<kvVec3>& a, const std::vector<kvVec3>& b, kvTransform xf)
{
	// The distance between the two hulls equals the distance from the origin to the hull of these
	// differences. B's points are first moved into A's frame by xf, in float, and only the
	// subtraction runs in double. The result has |A| times |B| entries.
	std::vector<V3d> w;
	for (kvVec3 pb : b)
	{
		V3d qb = ToD(kvTransformPoint(xf, pb));
		for (kvVec3 pa : a)
		{
			w.push_back(Sub(qb, ToD(pa)));
		}
	}
	return w;
}

kvDistanceOutput Distance(const kvShapeProxy& a, const kvShapeProxy& b, kvTransform xf, bool useRadii,
						  kvSimplexCache* cache, kvSimplex* simplexes = nullptr, int32_t capacity = 0)
{
	// The cache is both input and output: the call may start from it and writes its final simplex
	// back for the next call. With the default null array and zero capacity no intermediate
	// simplexes are recorded.
	kvDistanceInput input = {};
	input.proxyA = a;
	input.proxyB = b;
	input.transform = xf;
	input.useRadii = useRadii;
	return kvShapeDistance(&input, cache, simplexes, capacity);
}

// Distance

TEST_F(DistanceTest, SeparatedCloudsMatchBruteForce)
{
	const unsigned seed = 20261221;
	std::mt19937 rng(seed);
	const int counts[] = { 1, 2, 3, 4, 6, 8 };
	std::uniform_int_distribution<int> pick(0, 5);
	std::uniform_real_distribution<float> gap(0.02f, 2.0f);
	std::uniform_real_distribution<float> radius(0.0f, 0.5f);

	for (int trial = 0; trial < 400; ++trial)
	{
		std::vector<kvVec3> a = RandomCloud(rng, counts[pick(rng)], 1.0f);
		std::vector<kvVec3> b = RandomCloud(rng, counts[pick(rng)], 1.0f);
		// Both clouds lie in unit balls whose centres are more than 2 apart: the hulls are disjoint.
		kvVec3 direction = kvNormalize(RandomInBall(rng, 1.0f));
		kvTransform xf = { kvMulSV(2.0f + gap(rng), direction), RandomRotation(rng) };
		bool useRadii = (trial & 1) != 0;
		// Each radius can reach 0.5 while the hulls may be as little as 0.02 apart, so some
		// rounded shapes overlap although their point hulls don't. With a reference of 0.5 and
		// radii 0.4 and 0.3, the expected distance is clamped from -0.2 to 0.
		float rA = useRadii ? radius(rng) : 0.0f;
		float rB = useRadii ? radius(rng) : 0.0f;

		double reference = BruteForceHullDistance(MinkowskiDifference(a, b, xf));
		double expected = useRadii ? std::fmax(0.0, reference - rA - rB) : reference;

		kvSimplexCache cache = {};
		kvDistanceOutput out = Distance(Proxy(a, rA), Proxy(b, rB), xf, useRadii, &cache);

		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial) + " counts " +
							std::to_string(a.size()) + "x" + std::to_string(b.size());
		ASSERT_NEAR(out.distance, expected, 2e-4 + 1e-4 * reference) << where;
		ASSERT_NEAR(kvLength(out.normal), 1.0f, 1e-5f) << where;

		// The witness points span the point-hull distance along the normal.
		kvVec3 span = kvSub(out.pointB, out.pointA);
		// With radii the witness points sit on the rounded surfaces, so the signed span along the
		// normal is the hull distance less both radii. Adding them back recovers it even in
		// overlap: -0.2 + 0.4 + 0.3 = 0.5.
		float core = useRadii ? kvDot(span, out.normal) + rA + rB : kvDot(span, out.normal);
		ASSERT_NEAR(core, reference, 2e-4 + 1e-4 * reference) << where;
		// The plain length is compared only without radii. In overlap the points have crossed, and
		// a length would turn the signed -0.2 into 0.2.
		if (useRadii == false)
		{
			ASSERT_NEAR(kvLength(span), reference, 2e-4 + 1e-4 * reference) << where;
		}
		// For disjoint hulls the closest feature is a corner, an edge or a triangle, so the final
		// simplex has one to three vertices. Four would mean a tetrahedron around the origin,
		// which is overlap.
		ASSERT_GE(cache.count, 1) << where;
		ASSERT_LE(cache.count, 3) << where;
	}
}

TEST_F(DistanceTest, WarmStartNeverTakesMoreIterationsThanColdStart)
{
	const unsigned seed = 777;
	std::mt19937 rng(seed);
	const int counts[] = { 3, 8, 32, 128 };
	std::uniform_real_distribution<float> gap(0.01f, 1.0f);
	int reused = 0;

	for (int trial = 0; trial < 200; ++trial)
	{
		// The two index expressions step through all 16 pairings of cloud sizes every 16 trials.
		std::vector<kvVec3> a = RandomCloud(rng, counts[trial % 4], 1.0f);
		std::vector<kvVec3> b = RandomCloud(rng, counts[(trial / 4) % 4], 1.0f);
		kvTransform xf = { kvMulSV(2.0f + gap(rng), kvNormalize(RandomInBall(rng, 1.0f))), RandomRotation(rng) };

		kvSimplexCache cache = {};
		// The order of these two calls is the test: the first starts from a zero cache and fills
		// it, the second gets the same problem with that filled cache.
		kvDistanceOutput cold = Distance(Proxy(a, 0.0f), Proxy(b, 0.0f), xf, false, &cache);
		kvDistanceOutput warm = Distance(Proxy(a, 0.0f), Proxy(b, 0.0f), xf, false, &cache);

		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
		ASSERT_LE(warm.iterations, cold.iterations) << where;
		ASSERT_NEAR(warm.distance, cold.distance, 1e-5f) << where;
		// Zero iterations mean the cached simplex was accepted as final without adding a support
		// point.
		if (warm.iterations == 0)
		{
			reused += 1;
		}
	}
	// Most warm starts are already final.
	EXPECT_GT(reused, 100);
}

TEST_F(DistanceTest, ZeroFilledCacheIsAColdStart)
{
	std::mt19937 rng(5);
	std::vector<kvVec3> a = RandomCloud(rng, 8, 1.0f);
	std::vector<kvVec3> b = RandomCloud(rng, 8, 1.0f);
	kvTransform xf = { { 2.5f, 0.3f, -0.2f }, RandomRotation(rng) };

	kvSimplex simplexes[40];
	// A count of zero marks the cache as empty. The recorded simplexes then show the start, a
	// single vertex made from point 0 of each cloud.
	kvSimplexCache cache = {};
	kvDistanceOutput out = Distance(Proxy(a, 0.0f), Proxy(b, 0.0f), xf, false, &cache, simplexes, 40);
	// Must stop the test on failure, since the array is uninitialised and its first entry is read
	// next.
	ASSERT_GE(out.simplexCount, 1);
	EXPECT_EQ(simplexes[0].count, 1);
	EXPECT_EQ(simplexes[0].vertices[0].indexA, 0);
	EXPECT_EQ(simplexes[0].vertices[0].indexB, 0);
	EXPECT_GT(out.iterations, 0);
}

// Each bad cache must give the cold start's initial simplex and its result.
TEST_F(DistanceTest, UnusableCachesFallBackToTheColdStart)
{
	std::vector<kvVec3> big = BoxPoints({ 1.0f, 1.0f, 1.0f });
	kvTransform xf = { { 2.6f, 0.4f, 0.3f }, kvMakeQuatFromAxisAngle(kvNormalize({ 1, 2, 3 }), 0.4f) };

	kvSimplexCache fromBig = {};
	Distance(Proxy(big, 0.0f), Proxy(big, 0.0f), xf, false, &fromBig);
	// A one-vertex cache is rejected by the rule tested in the last case. With fewer than two
	// vertices here, the other cases could pass for that reason instead of their own.
	ASSERT_GE(fromBig.count, 2);

	struct Case
	{
		const char* name;
		kvSimplexCache cache;
		// Fewer points than the cache was made with: stale indices still reach valid memory.
		int32_t countA;
	};
	// The first case cuts A down to its first four points, the -z face. The cache is stale for
	// that shape only if it names one of the indices 4 to 7, so this is confirmed before the cases
	// run.
	bool reachesBeyondFour = false;
	for (int32_t k = 0; k < fromBig.count; ++k)
	{
		reachesBeyondFour = reachesBeyondFour || fromBig.indexA[k] >= 4;
	}
	ASSERT_TRUE(reachesBeyondFour);
	// The names describe the real metric relative to the cached one. Scaling the cached value by
	// 0.45 makes the real one 1/0.45 = 2.2 times as large, beyond the factor of two. Scaling by
	// 2.05 makes it 0.49 times, just under a half.
	kvSimplexCache tooLarge = fromBig;
	tooLarge.metric *= 0.45f;
	kvSimplexCache tooSmall = fromBig;
	tooSmall.metric *= 2.05f;
	// Both indices are in range for eight points, so the vertex count is what makes this cache
	// unusable.
	kvSimplexCache oneVertex = {};
	oneVertex.count = 1;
	oneVertex.indexA[0] = 3;
	oneVertex.indexB[0] = 5;
	oneVertex.metric = 1.0f;

	const Case cases[] = {
		{ "index beyond the point count", fromBig, 4 },
		{ "metric more than twice the cached one", tooLarge, 8 },
		{ "metric less than half the cached one", tooSmall, 8 },
		{ "one cached vertex", oneVertex, 8 },
	};

	for (const Case& c : cases)
	{
		kvShapeProxy a = { big.data(), c.countA, 0.0f };
		kvSimplexCache coldCache = {};
		// The comparison run uses the same possibly shortened A, so both calls solve the same
		// problem.
		kvDistanceOutput cold = Distance(a, Proxy(big, 0.0f), xf, false, &coldCache);

		// Works on a copy, because the call overwrites the cache and the cases are const.
		kvSimplexCache cache = c.cache;
		kvSimplex simplexes[40];
		kvDistanceOutput out = Distance(a, Proxy(big, 0.0f), xf, false, &cache, simplexes, 40);
		EXPECT_EQ(simplexes[0].count, 1) << c.name;
		EXPECT_EQ(simplexes[0].vertices[0].indexA, 0) << c.name;
		EXPECT_EQ(simplexes[0].vertices[0].indexB, 0) << c.name;
		// Exact equality is intended, for floats too: after a real fallback both calls perform the
		// same steps on the same data.
		EXPECT_EQ(out.iterations, cold.iterations) << c.name;
		EXPECT_EQ(out.distance, cold.distance) << c.name;
		EXPECT_EQ(cache.count, coldCache.count) << c.name;
		EXPECT_EQ(cache.metric, coldCache.metric) << c.name;
	}
}

TEST_F(DistanceTest, UnitSpheresThreeApart)
{
	kvVec3 centerA = { 0.0f, 0.0f, 0.0f };
	kvVec3 centerB = { 0.0f, 0.0f, 0.0f };
	kvShapeProxy a = { &centerA, 1, 1.0f };
	kvShapeProxy b = { &centerB, 1, 1.0f };
	// The centre offset (1.8, 2.4, 0) has length 3 and direction (0.6, 0.8, 0). Each surface point
	// lies one radius from its centre along it: A's at (0.6, 0.8) and B's at (1.8 - 0.6, 2.4 -
	// 0.8) = (1.2, 1.6). The distance is 3 - 1 - 1 = 1.
	kvTransform xf = { { 1.8f, 2.4f, 0.0f }, kvQuat_identity };

	kvSimplexCache cache = {};
	kvDistanceOutput rounded = Distance(a, b, xf, true, &cache);
	EXPECT_FLOAT_EQ(rounded.distance, 1.0f);
	EXPECT_NEAR(rounded.normal.x, 0.6f, 1e-6f);
	EXPECT_NEAR(rounded.normal.y, 0.8f, 1e-6f);
	EXPECT_NEAR(rounded.pointA.x, 0.6f, 1e-6f);
	EXPECT_NEAR(rounded.pointA.y, 0.8f, 1e-6f);
	EXPECT_NEAR(rounded.pointB.x, 1.2f, 1e-6f);
	EXPECT_NEAR(rounded.pointB.y, 1.6f, 1e-6f);
	// One point each: the first pass finds its own support point again.
	EXPECT_EQ(rounded.iterations, 0);

	// Clears the cache so the second query is independent of the first. Without radii the same
	// spheres count as bare points, 3 apart.
	cache = {};
	kvDistanceOutput core = Distance(a, b, xf, false, &cache);
	EXPECT_FLOAT_EQ(core.distance, 3.0f);
}

TEST_F(DistanceTest, OverlappingRoundedShapesReportZeroWithCrossedPoints)
{
	kvVec3 center = { 0.0f, 0.0f, 0.0f };
	kvShapeProxy a = { &center, 1, 1.0f };
	kvShapeProxy b = { &center, 1, 1.0f };
	// Centres 1.5 apart with radii summing to 2 overlap by 0.5. The distance is clamped to 0, but
	// the witness points are not: A's is at 1 and B's at 1.5 - 1 = 0.5, so their order along the
	// normal shows the depth.
	kvTransform xf = { { 1.5f, 0.0f, 0.0f }, kvQuat_identity };

	kvSimplexCache cache = {};
	kvDistanceOutput out = Distance(a, b, xf, true, &cache);
	EXPECT_EQ(out.distance, 0.0f);
	EXPECT_FLOAT_EQ(out.normal.x, 1.0f);
	EXPECT_FLOAT_EQ(out.pointA.x, 1.0f);
	EXPECT_FLOAT_EQ(out.pointB.x, 0.5f);
}

TEST_F(DistanceTest, InterpenetratingBoxesReportZeroAndKeepTheCache)
{
	std::vector<kvVec3> box = BoxPoints({ 1.0f, 0.5f, 0.8f });
	kvQuat q = kvMakeQuatFromAxisAngle(kvNormalize({ 0.3f, 1.0f, -0.2f }), 0.7f);

	kvSimplexCache cache = {};
	// Fills the cache from a separated pose first. The later comparison would say little if the
	// cache were empty to begin with.
	Distance(Proxy(box, 0.0f), Proxy(box, 0.0f), { { 3.0f, 0.2f, 0.1f }, q }, false, &cache);
	ASSERT_GT(cache.count, 0);

	const kvVec3 offsets[] = { { 1.2f, 0.2f, 0.1f }, { 0.0f, 0.0f, 0.0f }, { 0.3f, -0.6f, 0.4f } };
	for (kvVec3 offset : offsets)
	{
		// An overlapping query must leave the caller's cache as it was, so the last separated
		// simplex can still warm-start a later call. The whole struct is compared, indices and
		// metric included. The zero normal tells the caller that no separating direction exists.
		kvSimplexCache before = cache;
		kvDistanceOutput out = Distance(Proxy(box, 0.0f), Proxy(box, 0.0f), { offset, q }, false, &cache);
		EXPECT_EQ(out.distance, 0.0f) << offset.x;
		EXPECT_EQ(out.normal.x, 0.0f);
		EXPECT_EQ(out.normal.y, 0.0f);
		EXPECT_EQ(out.normal.z, 0.0f);
		EXPECT_EQ(std::memcmp(&before, &cache, sizeof(cache)), 0) << offset.x;
	}
}

TEST_F(DistanceTest, OverlappingCloudsReportZero)
{
	const unsigned seed = 99;
	std::mt19937 rng(seed);
	for (int trial = 0; trial < 200; ++trial)
	{
		// Points on spheres around a shared core: each hull contains the ball of radius 0.5.
		auto shell = [&](int count) {
			// The eight corners alone enclose a ball of radius 0.6, and extra points on the unit
			// sphere can only enlarge the hull. Even a count of zero therefore gives a solid
			// shape.
			std::vector<kvVec3> points = BoxPoints({ 0.6f, 0.6f, 0.6f });
			for (int i = 0; i < count; ++i)
			{
				points.push_back(kvMulSV(1.0f, kvNormalize(RandomInBall(rng, 1.0f))));
			}
			return points;
		};
		std::vector<kvVec3> a = shell(trial % 20);
		std::vector<kvVec3> b = shell((trial / 3) % 20);
		// The offset stays within 0.9, less than the sum 0.5 + 0.5 of the two inner balls, so the
		// hulls overlap for any rotation.
		kvTransform xf = { RandomInBall(rng, 0.9f), RandomRotation(rng) };
		kvSimplexCache cache = {};
		kvDistanceOutput out = Distance(Proxy(a, 0.0f), Proxy(b, 0.0f), xf, trial & 1, &cache);
		ASSERT_EQ(out.distance, 0.0f) << "seed " << seed << " trial " << trial;
	}
}

TEST_F(DistanceTest, SupportPicksTheFirstMaximum)
{
	const kvVec3 points[] = { { 1, 0, 0 }, { 2, 0, 0 }, { 2, 1, 0 }, { -3, 0, 0 } };
	// Points 1 and 2 both project to 2 along +x, and the lower index must win the tie. The
	// single-point call below must return 0 even though that point's projection is negative.
	EXPECT_EQ(kvGetPointSupport(points, 4, { 1, 0, 0 }), 1);
	EXPECT_EQ(kvGetPointSupport(points, 4, { -1, 0, 0 }), 3);
	EXPECT_EQ(kvGetPointSupport(points, 1, { -1, 0, 0 }), 0);
	kvShapeProxy proxy = { points, 4, 0.0f };
	EXPECT_EQ(kvGetProxySupport(&proxy, { 0, 1, 0 }), 2);
}

TEST_F(DistanceTest, SimplexMetricAndWitnessPoints)
{
	kvSimplex s = {};
	s.count = 3;
	s.vertices[0].w = { 0, 0, 0 };
	s.vertices[1].w = { 2, 0, 0 };
	s.vertices[2].w = { 0, 3, 0 };
	// The metric depends on the vertex count: length for two, area for three, volume for four.
	// Here the area is 2 * 3 / 2 = 3, the first edge has length 2, and the tetrahedron's volume is
	// 2 * 3 * 6 / 6 = 6.
	EXPECT_FLOAT_EQ(kvGetMetric(&s), 3.0f);
	s.count = 2;
	EXPECT_FLOAT_EQ(kvGetMetric(&s), 2.0f);
	s.count = 4;
	s.vertices[3].w = { 0, 0, 6 };
	EXPECT_FLOAT_EQ(kvGetMetric(&s), 6.0f);

	// Witness points are the wA and wB positions averaged with the weights a, which must sum to 1.
	// For x that is 0.25 * 0 + 0.75 * 4 = 3.
	s.count = 2;
	s.vertices[0].wA = { 0, 0, 0 };
	s.vertices[0].wB = { 0, 2, 0 };
	s.vertices[0].a = 0.25f;
	s.vertices[1].wA = { 4, 0, 0 };
	s.vertices[1].wB = { 4, 2, 0 };
	s.vertices[1].a = 0.75f;
	kvVec3 pA, pB;
	kvComputeWitnessPoints(&pA, &pB, &s);
	EXPECT_FLOAT_EQ(pA.x, 3.0f);
	EXPECT_FLOAT_EQ(pB.x, 3.0f);
	EXPECT_FLOAT_EQ(pB.y, 2.0f);
}

// Shape cast

kvShapeCastPairInput CastInput(const kvShapeProxy& a, const kvShapeProxy& b, kvVec3 start, kvVec3 translation,
							   float maxFraction = 1.0f, bool canEncroach = false)
{
	// A stands still and B moves: the transform is B's starting pose in A's frame and the
	// translation is B's full path. Rotation starts as identity, and a caller that wants another
	// one sets it afterwards.
	kvShapeCastPairInput input = {};
	input.proxyA = a;
	input.proxyB = b;
	input.transform = { start, kvQuat_identity };
	input.translationB = translation;
	input.maxFraction = maxFraction;
	input.canEncroach = canEncroach;
	return input;
}

// The band follows the length units: it is recomputed from the slop on every call.
TEST_F(DistanceTest, HeadOnSpheresStopWithinTheTargetBand)
{
	const float units[] = { 1.0f, 8.0f };
	const float radii[] = { 0.05f, 0.5f, 2.0f };
	kvVec3 center = { 0.0f, 0.0f, 0.0f };
	for (int k = 0; k < 6; ++k)
	{
		kvSetLengthUnitsPerMeter(units[k / 3]);
		// Read only after the units are set, so that the test's band and the cast's use the same
		// slop.
		const float slop = KV_LINEAR_SLOP;
		float r = radii[k % 3];
		kvShapeProxy sphere = { &center, 1, r };
		// The translation is -2 times the start, so B's centre would pass through A's at fraction
		// 0.5. The centre distance at fraction t is |start| * (1 - 2t) before that, and contact
		// comes a little earlier than halfway.
		kvShapeCastPairInput input = CastInput(sphere, sphere, { 10.0f, 1.0f, -2.0f }, { -20.0f, -2.0f, 4.0f });
		kvCastOutput out = kvShapeCast(&input);
		ASSERT_TRUE(out.hit) << r;

		// The target lets rounded shapes sink in by one slop. The lower limit of one slop takes
		// over when the radii sum to less than two slops, so sharp shapes stop before touching.
		float target = kvMaxFloat(slop, 2.0f * r - slop);
		kvVec3 centerB = kvMulAdd(input.transform.p, out.fraction, input.translationB);
		float gap = kvLength(centerB);
		EXPECT_GE(gap, target - 0.25f * slop) << r;
		EXPECT_LE(gap, target + 0.25f * slop) << r;

		kvVec3 axis = kvNormalize(centerB);
		EXPECT_NEAR(kvDot(out.normal, axis), 1.0f, 1e-5f) << r;
		// The reported point lies on A's surface, one radius from A's centre toward B.
		EXPECT_NEAR(out.point.x, r * axis.x, 1e-4f) << r;
		EXPECT_NEAR(out.point.y, r * axis.y, 1e-4f) << r;
		EXPECT_NEAR(out.point.z, r * axis.z, 1e-4f) << r;
		EXPECT_EQ(out.triangleIndex, -1);
	}
}

// Random rounded clouds cast past each other: a hit lies in the target band and no earlier
// sampled time is closer than the band; a miss never comes that close within the limit.
TEST_F(DistanceTest, ShapeCastFindsTheFirstContactOfRandomClouds)
{
	const unsigned seed = 6502;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> radius(0.0f, 0.4f);
	std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
	const float slop = KV_LINEAR_SLOP;
	int hits = 0, misses = 0;

	for (int trial = 0; trial < 300; ++trial)
	{
		std::vector<kvVec3> a = RandomCloud(rng, 1 + trial % 8, 1.0f);
		std::vector<kvVec3> b = RandomCloud(rng, 1 + (trial / 8) % 8, 1.0f);
		kvShapeProxy proxyA = Proxy(a, radius(rng));
		kvShapeProxy proxyB = Proxy(b, radius(rng));
		kvVec3 direction = kvNormalize(RandomInBall(rng, 1.0f));
		kvVec3 start = kvMulSV(3.5f, direction);
		// B starts 3.5 out and travels 7 back through the middle, with up to 1 of sideways drift
		// on each axis. That makes some trials hit and others pass by.
		kvVec3 translation = kvMulAdd(kvVec3{ spread(rng), spread(rng), spread(rng) }, -7.0f, direction);
		kvShapeCastPairInput input = CastInput(proxyA, proxyB, start, translation, 0.9f);
		input.transform.q = RandomRotation(rng);
		kvCastOutput out = kvShapeCast(&input);

		float target = kvMaxFloat(slop, proxyA.radius + proxyB.radius - slop);
		// useRadii stays false, so this measures between the bare point hulls, the quantity the
		// target is stated in. A fresh cache on each call keeps the samples independent of one
		// another and of the cast.
		auto gapAt = [&](float t) {
			kvDistanceInput di = {};
			di.proxyA = proxyA;
			di.proxyB = proxyB;
			di.transform = { kvMulAdd(start, t, translation), input.transform.q };
			kvSimplexCache cache = {};
			return kvShapeDistance(&di, &cache, nullptr, 0).distance;
		};

		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
		// Holds by construction: the clouds lie in unit balls with centres 3.5 apart, leaving at
		// least 1.5, while the target stays below 0.4 + 0.4.
		ASSERT_GT(gapAt(0.0f), target + 0.25f * slop) << where;
		// A miss reports fraction 0, so its samples must run to the limit instead.
		float end = out.hit ? out.fraction : input.maxFraction;
		if (out.hit)
		{
			hits += 1;
			ASSERT_GT(out.fraction, 0.0f) << where;
			ASSERT_LE(out.fraction, input.maxFraction) << where;
			ASSERT_NEAR(gapAt(out.fraction), target, 0.25f * slop + 1e-5f) << where;
			ASSERT_NEAR(kvLength(out.normal), 1.0f, 1e-5f) << where;
		}
		else
		{
			misses += 1;
			ASSERT_LT(out.iterations, 20) << where;
		}
		for (int k = 0; k < 400; ++k)
		{
			// Samples cover [0, end) and leave out the end itself, where a hit has already been
			// checked against the band.
			float t = end * (float)k / 400.0f;
			ASSERT_GE(gapAt(t), target - 0.25f * slop) << where << " at t = " << t;
		}
	}
	// Guards the test's own coverage: without these counts a change to the inputs could leave one
	// branch nearly unused unnoticed.
	EXPECT_GT(hits, 50);
	EXPECT_GT(misses, 50);
}

TEST_F(DistanceTest, ShapeCastStartAndLimitCases)
{
	const float slop = KV_LINEAR_SLOP;
	kvVec3 center = { 0.0f, 0.0f, 0.0f };
	kvShapeProxy sphere = { &center, 1, 0.5f };
	const float target = 1.0f - slop;

	// The cast advances exactly to the contact in one step from a gap of 3 at speed 2.
	const float contactFraction = (target - 3.0f) / -2.0f;

	// Iterations separate the ways out: a case settled from the starting gap takes 1, one that
	// advances and then measures contact takes 2. Without encroachment a start inside the margin
	// is an immediate hit. With it, a start more than two slops apart may move on.
	struct Case
	{
		const char* name;
		kvVec3 start;
		kvVec3 translation;
		float maxFraction;
		bool canEncroach;
		bool hit;
		bool atStart;
		int iterations;
	};
	const Case cases[] = {
		{ "penetrating at the start", { 0.9f, 0, 0 }, { -1, 0, 0 }, 1.0f, false, true, true, 1 },
		{ "within the margin at the start", { target + 0.2f * slop, 0, 0 }, { -1, 0, 0 }, 1.0f, false, true, true, 1 },
		{ "encroaching from just inside the margin", { target + 0.2f * slop, 0, 0 }, { -1, 0, 0 }, 1.0f, true, true,
		  false, 2 },
		{ "encroaching from two slops or less", { 2.0f * slop, 0, 0 }, { -1, 0, 0 }, 1.0f, true, true, true, 1 },
		{ "moving away", { 3, 0, 0 }, { 1, 0, 0 }, 1.0f, false, false, false, 1 },
		{ "moving parallel to the separating normal's plane", { 3, 0, 0 }, { 0, 5, 0 }, 1.0f, false, false, false, 1 },
		{ "contact exactly at the limit", { 3, 0, 0 }, { -2, 0, 0 }, contactFraction, false, false, false, 1 },
		{ "contact just before the limit", { 3, 0, 0 }, { -2, 0, 0 }, contactFraction * 1.001f, false, true, false, 2 },
	};

	for (const Case& c : cases)
	{
		kvShapeCastPairInput input = CastInput(sphere, sphere, c.start, c.translation, c.maxFraction, c.canEncroach);
		kvCastOutput out = kvShapeCast(&input);
		EXPECT_EQ(out.hit, c.hit) << c.name;
		EXPECT_EQ(out.iterations, c.iterations) << c.name;
		EXPECT_EQ(out.triangleIndex, -1) << c.name;
		if (c.hit && c.atStart)
		{
			// An immediate hit carries no direction, so callers must expect a zero normal despite
			// hit being true.
			EXPECT_EQ(out.fraction, 0.0f) << c.name;
			EXPECT_EQ(kvLengthSquared(out.normal), 0.0f) << c.name;
			// Midway between the two surfaces on the centre line.
			EXPECT_NEAR(out.point.x, 0.5f * c.start.x, 1e-5f) << c.name;
		}
		else if (c.hit)
		{
			EXPECT_GT(out.fraction, 0.0f) << c.name;
			EXPECT_NEAR(kvLength(out.normal), 1.0f, 1e-5f) << c.name;
		}
		else
		{
			// A miss also reports fraction 0, as an immediate hit does, so only the hit flag tells
			// the two apart.
			EXPECT_EQ(out.fraction, 0.0f) << c.name;
			EXPECT_EQ(kvLengthSquared(out.normal), 0.0f) << c.name;
		}
	}

	// Encroaching: the target becomes the initial gap less one slop.
	float startGap = target + 0.2f * slop;
	kvShapeCastPairInput input = CastInput(sphere, sphere, { startGap, 0, 0 }, { -1, 0, 0 }, 1.0f, true);
	kvCastOutput out = kvShapeCast(&input);
	// The translation has length 1, so the fraction equals the distance travelled: startGap -
	// (startGap - slop) = slop.
	EXPECT_NEAR(out.fraction, slop, 1e-6f);
}

TEST_F(DistanceTest, ShapeCastFailureDumpText)
{
	// The log callback is a plain function pointer, so the lambda can't capture anything. A static
	// can be used without capture, but it keeps its text between runs of the test and has to be
	// cleared first.
	static std::string s_log;
	s_log.clear();
	kvSetLogFcn([](const char* message) {
		s_log += message;
		s_log += "|";
	});
	// Values such as 0.25 and 0.125 are exact in binary and print cleanly. 0.6f and 0.8f are not,
	// and nine decimals show the nearest floats, 0.600000024 and 0.800000012.
	const kvVec3 pointsA[] = { { 1, 2, 3 }, { -0.5f, 0, 0.25f } };
	const kvVec3 pointB = { 0, -1, 0.125f };
	kvShapeCastPairInput input = {};
	input.proxyA = { pointsA, 2, 0.5f };
	input.proxyB = { &pointB, 1, 0.25f };
	input.transform = { { 1, 0, -2 }, { 0, 0, 0.6f, 0.8f } };
	input.translationB = { -3, 0.5f, 0 };
	input.maxFraction = 0.75f;
	input.canEncroach = true;
	kvDumpShapeCastInput(&input);

	EXPECT_EQ(s_log, "pointA[0] = {1.000000000, 2.000000000, 3.000000000}|"
					 "pointA[1] = {-0.500000000, 0.000000000, 0.250000000}|"
					 "radiusA = 0.500000000|"
					 "pointB[0] = {0.000000000, -1.000000000, 0.125000000}|"
					 "radiusB = 0.250000000|"
					 "transform = {{1.000000000, 0.000000000, -2.000000000}, {{0.000000000, 0.000000000, 0.600000024}, "
					 "0.800000012}|"
					 "t = {-3.000000000, 0.500000000, 0.000000000}|"
					 "maxFraction = 0.750000000, canEncroach = 1|");
}

// Far from the origin the advanced position rounds by more than the target gap, so the final
// distance call may find the point hulls touching; the hit must still carry a unit normal.
TEST_F(DistanceTest, ShapeCastHitAtZeroDistanceKeepsAUnitNormal)
{
	std::vector<kvVec3> box = BoxPoints({ 1.0f, 1.0f, 1.0f });
	kvShapeProxy proxy = Proxy(box, 0.0f);
	int zeroDistanceHits = 0;

	for (int k = 0; k < 200; ++k)
	{
		// Floats between 32768 and 65536 are 1/256, about 0.004, apart. That rounding carries over
		// into the final offset, which is only about 2. Changing the start by 0.37 per pass gives
		// each case a different rounding error.
		kvVec3 start = { 60000.0f + 0.37f * (float)k, 0.25f, 0.0f };
		kvShapeCastPairInput input = CastInput(proxy, proxy, start, { -2.0f * start.x, 0.0f, 0.0f });
		kvCastOutput out = kvShapeCast(&input);
		ASSERT_TRUE(out.hit) << k;
		ASSERT_NEAR(kvLength(out.normal), 1.0f, 1e-5f) << k;
		EXPECT_GT(out.normal.x, 0.99f) << k;

		// Measures again at the reported fraction to learn whether the rounded position leaves the
		// hulls touching. At least one case must do so, or the test would not have reached the
		// situation it is about.
		kvDistanceInput di = {};
		di.proxyA = proxy;
		di.proxyB = proxy;
		di.transform = { kvMulAdd(start, out.fraction, input.translationB), kvQuat_identity };
		kvSimplexCache cache = {};
		if (kvShapeDistance(&di, &cache, nullptr, 0).distance == 0.0f)
		{
			zeroDistanceHits += 1;
		}
	}
	EXPECT_GT(zeroDistanceHits, 0) << "no case reached a zero final distance";
}

// Time of impact

kvSweep StillSweep(kvVec3 c, kvQuat q = kvQuat_identity)
{
	// Equal end points and rotations keep the body in one pose for the whole sweep, and a zero
	// local centre makes its origin coincide with c.
	return kvSweep{ kvVec3_zero, c, c, q, q };
}

TEST_F(DistanceTest, SweepTransformEndsAndShortArc)
{
	kvQuat q1 = kvMakeQuatFromAxisAngle({ 0, 0, 1 }, 0.3f);
	kvQuat q2 = kvMakeQuatFromAxisAngle({ 0, 0, 1 }, 0.9f);
	kvSweep sweep = { { 0.5f, 0.25f, 0.0f }, { 1, 2, 3 }, { 4, 5, 6 }, q1, q2 };

	kvTransform start = kvGetSweepTransform(&sweep, 0.0f);
	// A sweep stores the path of the centre, not of the body's origin. The origin is found by
	// going back from the centre by the rotated local centre. The nonzero localCenter here makes a
	// missing rotation or subtraction show.
	kvVec3 expected = kvSub(sweep.c1, kvRotateVector(q1, sweep.localCenter));
	EXPECT_NEAR(start.p.x, expected.x, 1e-6f);
	EXPECT_NEAR(start.p.y, expected.y, 1e-6f);
	EXPECT_NEAR(start.q.z, q1.z, 1e-6f);

	kvTransform end = kvGetSweepTransform(&sweep, 1.0f);
	expected = kvSub(sweep.c2, kvRotateVector(q2, sweep.localCenter));
	EXPECT_NEAR(end.p.x, expected.x, 1e-6f);
	EXPECT_NEAR(end.p.y, expected.y, 1e-6f);
	EXPECT_NEAR(end.q.w, q2.w, 1e-6f);

	// q2 and -q2 are the same rotation; the midpoint must lie on the short arc either way.
	sweep.q1 = kvQuat{ -q1.x, -q1.y, -q1.z, -q1.w };
	kvTransform mid = kvGetSweepTransform(&sweep, 0.5f);
	kvQuat q = kvMakeQuatFromAxisAngle({ 0, 0, 1 }, 0.6f);
	// Halfway between 0.3 and 0.9 is 0.6 radians. The absolute value is needed because q and -q
	// are the same rotation. Blending -q1 with q2 without a sign flip would give a quaternion
	// perpendicular to the right one, and a dot product near 0.
	EXPECT_NEAR(std::fabs(kvDotQuat(mid.q, q)), 1.0f, 1e-5f);
}

// Unlike the cast input, both shapes carry a full motion of their own, rotation included.
kvTOIInput TOIInput(const kvShapeProxy& a, const kvShapeProxy& b, kvSweep sweepA, kvSweep sweepB,
					float maxFraction = 1.0f)
{
	kvTOIInput input = {};
	input.proxyA = a;
	input.proxyB = b;
	input.sweepA = sweepA;
	input.sweepB = sweepB;
	input.maxFraction = maxFraction;
	return input;
}

TEST_F(DistanceTest, TimeOfImpactStates)
{
	const float slop = KV_LINEAR_SLOP;
	std::vector<kvVec3> box = BoxPoints({ 0.5f, 0.5f, 0.5f });
	kvShapeProxy proxy = Proxy(box, 0.0f);

	struct Case
	{
		const char* name;
		kvSweep sweepB;
		int state;
		bool atStart;
	};
	const Case cases[] = {
		{ "overlapping at the start", kvSweep{ kvVec3_zero, { 0.5f, 0, 0 }, { 3, 0, 0 }, kvQuat_identity, kvQuat_identity },
		  kv_toiStateOverlapped, true },
		{ "within the margin at the start",
		  kvSweep{ kvVec3_zero, { 1.0f + 0.5f * slop, 0, 0 }, { 5, 0, 0 }, kvQuat_identity, kvQuat_identity },
		  kv_toiStateHit, true },
		{ "never approaching", kvSweep{ kvVec3_zero, { 3, 0, 0 }, { 3, 4, 0 }, kvQuat_identity, kvQuat_identity },
		  kv_toiStateSeparated, false },
		{ "closing", kvSweep{ kvVec3_zero, { 4, 0.2f, 0 }, { -4, 0.2f, 0 }, kvQuat_identity, kvQuat_identity },
		  kv_toiStateHit, false },
	};

	for (const Case& c : cases)
	{
		// Limits the search to 0.8 of the sweep. The closing case covers 8 units from x = 4 and
		// meets the box near (3 - slop) / 8, about 0.37, well inside the limit. A separated result
		// must return the limit itself, not 1.
		kvTOIInput input = TOIInput(proxy, proxy, StillSweep({ 0, 0, 0 }), c.sweepB, 0.8f);
		kvTOIOutput out = kvTimeOfImpact(&input);
		EXPECT_EQ(out.state, c.state) << c.name;
		EXPECT_FALSE(out.flag) << c.name;
		EXPECT_GE(out.distanceIterations, 1) << c.name;
		if (c.state == kv_toiStateOverlapped)
		{
			EXPECT_EQ(out.fraction, 0.0f) << c.name;
			EXPECT_EQ(kvLengthSquared(out.point), 0.0f) << c.name;
			EXPECT_EQ(kvLengthSquared(out.normal), 0.0f) << c.name;
		}
		else if (c.state == kv_toiStateSeparated)
		{
			EXPECT_EQ(out.fraction, 0.8f) << c.name;
		}
		else if (c.atStart)
		{
			EXPECT_EQ(out.fraction, 0.0f) << c.name;
		}
		else
		{
			// A face contact: the gap at the fraction is within the target band.
			kvVec3 centerB = kvLerp(c.sweepB.c1, c.sweepB.c2, out.fraction);
			// Both boxes have half extent 0.5, so the centre offset less 1 is the gap between the
			// faces. The impact point lies midway across it, at A's face 0.5 plus half the
			// distance.
			EXPECT_NEAR(centerB.x - 1.0f, slop, 0.25f * slop) << c.name;
			EXPECT_NEAR(out.normal.x, 1.0f, 1e-5f) << c.name;
			EXPECT_NEAR(out.point.x, 0.5f + 0.5f * out.distance, 1e-4f) << c.name;
		}
	}
}

// Random clouds on sweeps that move fast and turn a little: a hit lies in the target
// band with no earlier sampled time deeper than it; a separated result stays clear throughout.
TEST_F(DistanceTest, TimeOfImpactOfRandomSweepsIsConservative)
{
	const unsigned seed = 1701;
	// At most this many radians per sweep: the root finder tracks one axis between its end points,
	// which larger turns within a single sweep can outrun.
	const float turn = 0.25f;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> radius(0.0f, 0.3f);
	std::uniform_real_distribution<float> angle(-1.0f, 1.0f);
	const float slop = KV_LINEAR_SLOP;
	int hits = 0, separated = 0;

	for (int trial = 0; trial < 300; ++trial)
	{
		std::vector<kvVec3> a = RandomCloud(rng, 4 + trial % 8, 1.0f);
		std::vector<kvVec3> b = RandomCloud(rng, 2 + (trial / 8) % 8, 1.0f);
		kvShapeProxy proxyA = Proxy(a, radius(rng));
		kvShapeProxy proxyB = Proxy(b, radius(rng));
		kvVec3 axisA = kvNormalize(RandomInBall(rng, 1.0f));
		kvVec3 axisB = kvNormalize(RandomInBall(rng, 1.0f));
		float a0 = 3.0f * angle(rng), b0 = 3.0f * angle(rng);
		kvSweep sweepA = { RandomInBall(rng, 0.3f), RandomInBall(rng, 0.5f), RandomInBall(rng, 0.5f),
						   kvMakeQuatFromAxisAngle(axisA, a0), kvMakeQuatFromAxisAngle(axisA, a0 + turn * angle(rng)) };
		kvVec3 direction = kvNormalize(RandomInBall(rng, 1.0f));
		// B starts 3.8 out and ends about 7.6 out on the other side, shifted by up to 3 so that
		// some sweeps miss.
		kvVec3 c1 = kvMulSV(3.8f, direction);
		kvVec3 c2 = kvAdd(kvMulSV(-2.0f, c1), RandomInBall(rng, 3.0f));
		kvSweep sweepB = { RandomInBall(rng, 0.3f), c1, c2, kvMakeQuatFromAxisAngle(axisB, b0),
						   kvMakeQuatFromAxisAngle(axisB, b0 + turn * angle(rng)) };
		kvTOIInput input = TOIInput(proxyA, proxyB, sweepA, sweepB, 1.0f);
		kvTOIOutput out = kvTimeOfImpact(&input);

		float target = kvMaxFloat(slop, proxyA.radius + proxyB.radius - slop);
		auto gapAt = [&](float t) {
			kvDistanceInput di = {};
			di.proxyA = proxyA;
			di.proxyB = proxyB;
			// The distance query wants B's pose in A's frame. As both bodies move, it is rebuilt
			// from both sweeps at each sampled time.
			di.transform = kvInvMulTransforms(kvGetSweepTransform(&sweepA, t), kvGetSweepTransform(&sweepB, t));
			kvSimplexCache cache = {};
			return kvShapeDistance(&di, &cache, nullptr, 0).distance;
		};

		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
		// At least 3.8 - 0.5 - 1.3 - 1.3 = 0.7 remains: the start distance less A's centre offset
		// and, for each cloud, its unit radius plus the local centre's 0.3. The target is below
		// 0.3 + 0.3.
		ASSERT_GT(gapAt(0.0f), target + 0.25f * slop) << where;
		ASSERT_TRUE(out.state == kv_toiStateHit || out.state == kv_toiStateSeparated) << where << " state " << out.state;
		if (out.state == kv_toiStateHit)
		{
			hits += 1;
			ASSERT_LE(gapAt(out.fraction), target + 0.25f * slop) << where;
			ASSERT_NEAR(kvLength(out.normal), 1.0f, 1e-5f) << where;
		}
		else
		{
			separated += 1;
			ASSERT_EQ(out.fraction, 1.0f) << where;
		}
		for (int k = 0; k < 400; ++k)
		{
			float t = out.fraction * (float)k / 400.0f;
			ASSERT_GE(gapAt(t), target - 0.25f * slop) << where << " at t = " << t << " state " << out.state;
		}
	}
	EXPECT_GT(hits, 50);
	EXPECT_GT(separated, 20);
}

// A rounded bar tumbling past a box along a sweep on which the advancement stalls.
TEST_F(DistanceTest, TimeOfImpactGivesUpAfter25DistanceCalls)
{
	std::vector<kvVec3> box = BoxPoints({ 1.0f, 1.0f, 1.0f });
	std::vector<kvVec3> bar = BoxPoints({ 2.0f, 0.05f, 0.05f });
	// Hexadecimal literals fix these floats bit for bit. The stall depends on this particular
	// path, so rounding the values to short decimals could make the query succeed and the test
	// fail.
	kvSweep sweepB = { kvVec3_zero,
					   { 0x1.e69f4p-1f, -0x1.ef237p-1f, 0x1.7965fcp+1f },
					   { 0x1.b5b32p-2f, -0x1.932abcp+0f, 0x1.7ff6cp-2f },
					   { -0x1.b7c94ep-2f, 0x1.ed1beap-3f, -0x1.b9cc4ap-1f, 0x1.d30a9ep-4f },
					   { -0x1.abfab2p-2f, 0x1.dfded4p-3f, -0x1.adefdap-1f, -0x1.05a506p-2f } };
	kvTOIInput input = TOIInput(Proxy(box, 0.0f), Proxy(bar, 0.2f), StillSweep({ 0, 0, 0 }), sweepB);
	kvTOIOutput out = kvTimeOfImpact(&input);
	EXPECT_EQ(out.state, kv_toiStateFailed);
	// Failure still returns a usable partial answer: the fraction is how far the search had
	// advanced, and the distance is the hull gap there.
	EXPECT_EQ(out.distanceIterations, 25);
	EXPECT_GT(out.fraction, 0.0f);
	EXPECT_LT(out.fraction, 1.0f);

	// It stops where the bar is still clear of the box.
	kvDistanceInput di = {};
	di.proxyA = input.proxyA;
	di.proxyB = input.proxyB;
	// A stands at the origin without rotation, so B's world transform is already its pose in A's
	// frame.
	di.transform = kvGetSweepTransform(&sweepB, out.fraction);
	kvSimplexCache cache = {};
	EXPECT_NEAR(kvShapeDistance(&di, &cache, nullptr, 0).distance, out.distance, 1e-4f);
	EXPECT_GT(out.distance, 0.2f - KV_LINEAR_SLOP);
}

TEST_F(DistanceTest, HeadOnSpheresTimeOfImpact)
{
	const float slop = KV_LINEAR_SLOP;
	kvVec3 center = { 0.0f, 0.0f, 0.0f };
	kvShapeProxy sphere = { &center, 1, 0.5f };
	// Far from the origin: the call works in coordinates shifted to A's start.
	kvVec3 base = { 1000.0f, -200.0f, 50.0f };
	// Contact can be worked out by hand: the centres start 6 apart and close at 1 + 9 = 10 per
	// sweep, so they reach 1 - slop near t = 0.5, with A at about base.x + 0.5 and B at about
	// base.x + 1.5.
	kvSweep sweepA = { kvVec3_zero, base, kvAdd(base, { 1.0f, 0, 0 }), kvQuat_identity, kvQuat_identity };
	kvSweep sweepB = { kvVec3_zero, kvAdd(base, { 6.0f, 0, 0 }), kvAdd(base, { -3.0f, 0, 0 }), kvQuat_identity,
					   kvQuat_identity };
	kvTOIInput input = TOIInput(sphere, sphere, sweepA, sweepB);
	kvTOIOutput out = kvTimeOfImpact(&input);
	ASSERT_EQ(out.state, kv_toiStateHit);

	kvVec3 cA = kvLerp(sweepA.c1, sweepA.c2, out.fraction);
	kvVec3 cB = kvLerp(sweepB.c1, sweepB.c2, out.fraction);
	float gap = kvDistance(cA, cB);
	float target = 1.0f - slop;
	EXPECT_GE(gap, target - 0.25f * slop);
	EXPECT_LE(gap, target + 0.25f * slop);
	EXPECT_NEAR(out.normal.x, 1.0f, 1e-6f);
	// The point is reported in world coordinates, not shifted ones. Floats near 1000 are much
	// coarser than near 0, hence a wider tolerance than for the normal.
	EXPECT_NEAR(out.point.x, 0.5f * (cA.x + cB.x), 2e-3f);
	EXPECT_NEAR(out.point.y, base.y, 1e-3f);
}

// A thin bar spinning past a box: an earlier sampled time must never be deeper than the target.
TEST_F(DistanceTest, FastSpinningBarIsCaughtBeforeItTunnels)
{
	const float slop = KV_LINEAR_SLOP;
	// Both radii are zero, so the lower limit of one slop is the target.
	const float target = slop;
	std::vector<kvVec3> box = BoxPoints({ 1.0f, 1.0f, 1.0f });
	std::vector<kvVec3> bar = BoxPoints({ 2.0f, 0.02f, 0.02f });
	kvShapeProxy proxyA = Proxy(box, 0.0f);
	kvShapeProxy proxyB = Proxy(bar, 0.0f);

	// In the first case the centre doesn't move at all: it hovers 1.3 above the box's top face,
	// and only the swinging bar, with its half length of 2, can reach down that far.
	struct Case
	{
		const char* name;
		kvVec3 c1, c2;
		kvVec3 axis;
		float angle1, angle2;
	};
	// Rotations stay below a half turn per sweep, as the solver's rotation limit keeps them.
	const Case cases[] = {
		{ "spinning in place above", { 0.3f, 2.3f, 0 }, { 0.3f, 2.3f, 0 }, { 0.1f, 0.2f, 1.0f }, 0.0f, 1.5f },
		{ "spinning while passing over", { -3.0f, 2.2f, 0.1f }, { 3.0f, 2.2f, 0.1f }, { 0, 0, 1 }, -2.4f, -0.8f },
		{ "tumbling off axis", { -4.0f, 2.4f, -0.5f }, { 4.0f, 1.9f, 0.5f }, { 0.3f, -0.4f, 1.0f }, 0.4f, 1.9f },
	};

	for (const Case& c : cases)
	{
		kvVec3 axis = kvNormalize(c.axis);
		kvSweep sweepB = { kvVec3_zero, c.c1, c.c2, kvMakeQuatFromAxisAngle(axis, c.angle1),
						   kvMakeQuatFromAxisAngle(axis, c.angle2) };
		kvSweep sweepA = StillSweep({ 0, 0, 0 });
		kvTOIInput input = TOIInput(proxyA, proxyB, sweepA, sweepB);
		kvTOIOutput out = kvTimeOfImpact(&input);
		ASSERT_EQ(out.state, kv_toiStateHit) << c.name;
		ASSERT_LT(out.fraction, 1.0f) << c.name;

		auto gapAt = [&](float t) {
			kvDistanceInput di = {};
			di.proxyA = proxyA;
			di.proxyB = proxyB;
			di.transform = kvInvMulTransforms(kvGetSweepTransform(&sweepA, t), kvGetSweepTransform(&sweepB, t));
			kvSimplexCache cache = {};
			return kvShapeDistance(&di, &cache, nullptr, 0).distance;
		};

		EXPECT_LE(gapAt(out.fraction), target + 0.25f * slop) << c.name;
		// The third case moves up to 8 units per sweep, so 400 samples could be 0.02 apart, the
		// bar's half thickness, before counting its spin. With 2000 the spacing from translation
		// falls to about 0.004.
		const int samples = 2000;
		for (int i = 0; i < samples; ++i)
		{
			float t = out.fraction * (float)i / (float)samples;
			ASSERT_GE(gapAt(t), target - 0.25f * slop) << c.name << " at t = " << t;
		}
	}
}

} // namespace
