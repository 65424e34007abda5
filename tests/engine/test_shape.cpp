#include "kv_test.h"

#include "kelvo/collision.h"
#include "shape.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace
{

class TriangleTest : public KelvoTest
{
};

kvVec3 RandomVec(std::mt19937& rng, float extent)
{
	std::uniform_real_distribution<float> d(-extent, extent);
	return kvVec3{ d(rng), d(rng), d(rng) };
}

TEST_F(TriangleTest, LocalProxyKeepsAtMost128PointsAndTheRadius)
{
	std::mt19937 rng(11);
	std::vector<kvVec3> points(200);
	for (kvVec3& p : points)
	{
		p = RandomVec(rng, 3.0f);
	}
	kvShapeProxy proxy = { points.data(), 200, 0.3f };
	std::vector<kvVec3> buffer(KV_MAX_PROXY_POINTS);

	kvShapeProxy copy = kvMakeLocalProxy(&proxy, buffer.data(), kvTransform_identity);
	EXPECT_EQ(copy.count, 128);
	EXPECT_EQ(copy.radius, 0.3f);
	EXPECT_EQ(copy.points, buffer.data());
	for (int i = 0; i < 128; ++i)
	{
		ASSERT_EQ(buffer[i].x, points[i].x) << i;
		ASSERT_EQ(buffer[i].z, points[i].z) << i;
	}

	// The geometry sits at transform in the proxy's frame: the points come back in its frame.
	kvTransform xf = { { 1, -2, 0.5f }, kvMakeQuatFromAxisAngle(kvNormalize({ 1, 1, 0 }), 0.8f) };
	kvShapeProxy local = kvMakeLocalProxy(&proxy, buffer.data(), xf);
	EXPECT_EQ(local.count, 128);
	for (int i = 0; i < 128; ++i)
	{
		kvVec3 back = kvTransformPoint(xf, buffer[i]);
		ASSERT_NEAR(kvDistance(back, points[i]), 0.0f, 1e-5f) << i;
	}

	kvShapeProxy few = { points.data(), 5, 0.0f };
	EXPECT_EQ(kvMakeLocalProxy(&few, buffer.data(), xf).count, 5);
}

TEST_F(TriangleTest, ProxyBoundsIncludeTheRadius)
{
	kvVec3 one = { 1, 2, 3 };
	kvShapeProxy point = { &one, 1, 0.5f };
	kvAABB box = kvComputeProxyAABB(&point);
	EXPECT_EQ(box.lowerBound.x, 0.5f);
	EXPECT_EQ(box.upperBound.z, 3.5f);

	const kvVec3 cloud[] = { { 0, 0, 0 }, { -1, 4, 2 }, { 3, -2, 1 } };
	kvShapeProxy proxy = { cloud, 3, 0.0f };
	box = kvComputeProxyAABB(&proxy);
	EXPECT_EQ(box.lowerBound.x, -1.0f);
	EXPECT_EQ(box.lowerBound.y, -2.0f);
	EXPECT_EQ(box.upperBound.x, 3.0f);
	EXPECT_EQ(box.upperBound.y, 4.0f);
	EXPECT_EQ(box.upperBound.z, 2.0f);
}

TEST_F(TriangleTest, BoxTriangleOverlapCases)
{
	const kvVec3 c = { 1, 2, 3 };
	const kvVec3 h = { 1, 0.5f, 2 };
	auto at = [&](float x, float y, float z) { return kvVec3{ c.x + x, c.y + y, c.z + z }; };
	const float eps = 1e-4f;
	struct Case
	{
		const char* name;
		kvVec3 a, b, cc;
		bool overlap;
	};
	const Case cases[] = {
		{ "through the middle", at(-3, 0, 0), at(3, -1, 0), at(0, 1, 1), true },
		{ "touching the +x face along an edge", at(1, -0.2f, -1), at(1, 0.2f, 1), at(3, 0, 0), true },
		{ "touching at a single corner", at(1, 0.5f, 2), at(3, 2, 2), at(2, 0.5f, 5), true },
		{ "in the plane just beyond the +x face", at(1 + eps, -5, -5), at(1 + eps, 5, -5), at(1 + eps, 0, 5), false },
		{ "in the plane of the +x face", at(1, -5, -5), at(1, 5, -5), at(1, 0, 5), true },
		{ "cutting past a corner", at(1.2f, 0.6f, 0), at(0.6f, 1.2f, 0), at(0.9f, 0.9f, 0.5f), false },
		{ "cutting across a corner", at(1.2f, 0.2f, 0), at(0.8f, 0.8f, 0), at(1.0f, 0.5f, 0.5f), true },
		{ "containing the box in its plane", at(-10, -10, 0), at(10, -10, 0), at(0, 10, 0), true },
		{ "zero area inside", at(0, 0, 0), at(0.5f, 0, 0), at(0.25f, 0, 0), true },
		{ "inside the box", at(0.1f, 0.1f, 0.1f), at(0.2f, 0.1f, 0.1f), at(0.1f, 0.2f, 0.1f), true },
		{ "beside along z", at(0, 0, 2.5f), at(1, 0, 3), at(0, 1, 2.2f), false },
	};
	for (const Case& k : cases)
	{
		EXPECT_EQ(kvTestBoundsTriangleOverlap(c, h, k.a, k.b, k.cc), k.overlap) << k.name;
		// Corner order does not matter.
		EXPECT_EQ(kvTestBoundsTriangleOverlap(c, h, k.cc, k.b, k.a), k.overlap) << k.name << " reversed";
	}
}

// The separating-axis test against GJK on the box's corners and the triangle.
TEST_F(TriangleTest, BoxTriangleOverlapAgreesWithDistance)
{
	const unsigned seed = 8080;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> half(0.1f, 1.5f);
	int overlaps = 0, separated = 0;

	for (int trial = 0; trial < 5000; ++trial)
	{
		kvVec3 center = RandomVec(rng, 1.0f);
		kvVec3 h = { half(rng), half(rng), half(rng) };
		kvVec3 base = RandomVec(rng, 2.5f);
		kvVec3 tri[3] = { base, kvAdd(base, RandomVec(rng, 2.0f)), kvAdd(base, RandomVec(rng, 2.0f)) };

		kvVec3 corners[8];
		for (int i = 0; i < 8; ++i)
		{
			corners[i] = { center.x + ((i & 1) ? h.x : -h.x), center.y + ((i & 2) ? h.y : -h.y),
						   center.z + ((i & 4) ? h.z : -h.z) };
		}
		kvDistanceInput input = {};
		input.proxyA = { corners, 8, 0.0f };
		input.proxyB = { tri, 3, 0.0f };
		input.transform = kvTransform_identity;
		kvSimplexCache cache = {};
		float distance = kvShapeDistance(&input, &cache, nullptr, 0).distance;

		bool result = kvTestBoundsTriangleOverlap(center, h, tri[0], tri[1], tri[2]);
		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
		if (distance == 0.0f)
		{
			ASSERT_TRUE(result) << where;
			overlaps += 1;
		}
		else if (distance > 1e-4f)
		{
			ASSERT_FALSE(result) << where << " distance " << distance;
			separated += 1;
		}
	}
	EXPECT_GT(overlaps, 500);
	EXPECT_GT(separated, 500);
}

TEST_F(TriangleTest, RayTriangleCases)
{
	const kvVec3 a = { 0, 0, 0 }, b = { 2, 0, 0 }, c = { 0, 2, 0 };
	struct Case
	{
		const char* name;
		kvVec3 origin, translation;
		float fraction;
	};
	const Case cases[] = {
		{ "through the front", { 0.5f, 0.5f, 2 }, { 0, 0, -4 }, 0.5f },
		{ "from the back", { 0.5f, 0.5f, -2 }, { 0, 0, 4 }, 1.0f },
		{ "through corner a", { 0, 0, 1 }, { 0, 0, -2 }, 0.5f },
		{ "through corner b", { 2, 0, 1 }, { 0, 0, -4 }, 0.25f },
		{ "along the edge line into the face", { -1, 1, 1 }, { 2, 0, -2 }, 0.5f },
		{ "through the middle of edge bc", { 1, 1, 2 }, { 0, 0, -8 }, 0.25f },
		{ "outside edge bc", { 1.1f, 1.1f, 1 }, { 0, 0, -2 }, 1.0f },
		{ "origin in the plane", { 0.5f, 0.5f, 0 }, { 0, 0, -1 }, 1.0f },
		{ "would reach it at 1.5", { 0.5f, 0.5f, 3 }, { 0, 0, -2 }, 1.0f },
		{ "slanted hit", { -1, 0.5f, 1 }, { 2, 0, -1.5f }, 2.0f / 3.0f },
		{ "running along the plane", { -1, 0.5f, 0.5f }, { 4, 0, 0 }, 1.0f },
	};
	for (const Case& k : cases)
	{
		EXPECT_NEAR(kvIntersectRayTriangle(k.origin, k.translation, a, b, c), k.fraction, 1e-6f) << k.name;
	}
}

// Against the barycentric form: hits strictly inside, misses clearly outside.
TEST_F(TriangleTest, RayTriangleAgreesWithBarycentricReference)
{
	const unsigned seed = 515;
	std::mt19937 rng(seed);
	int hits = 0;
	for (int trial = 0; trial < 5000; ++trial)
	{
		kvVec3 a = RandomVec(rng, 2.0f), b = RandomVec(rng, 2.0f), c = RandomVec(rng, 2.0f);
		kvVec3 origin = RandomVec(rng, 3.0f);
		kvVec3 translation = kvMulSV(2.0f, kvSub(kvLerp(a, kvLerp(b, c, 0.5f), 0.5f), origin));
		translation = kvAdd(translation, RandomVec(rng, 1.5f));

		double n[3], e1[3] = { b.x - a.x, b.y - a.y, b.z - a.z }, e2[3] = { c.x - a.x, c.y - a.y, c.z - a.z };
		n[0] = e1[1] * e2[2] - e1[2] * e2[1];
		n[1] = e1[2] * e2[0] - e1[0] * e2[2];
		n[2] = e1[0] * e2[1] - e1[1] * e2[0];
		double d = translation.x * n[0] + translation.y * n[1] + translation.z * n[2];
		double nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
		double tl = std::sqrt(kvLengthSquared(translation));
		if (nn < 1e-2 || std::fabs(d) < 1e-2 * nn * tl)
		{
			continue;
		}
		double t = ((a.x - origin.x) * n[0] + (a.y - origin.y) * n[1] + (a.z - origin.z) * n[2]) / d;
		double p[3] = { origin.x + t * translation.x - a.x, origin.y + t * translation.y - a.y,
						origin.z + t * translation.z - a.z };
		// Solve p = u e1 + v e2 in the plane.
		double g11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2], g12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
		double g22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
		double r1 = p[0] * e1[0] + p[1] * e1[1] + p[2] * e1[2], r2 = p[0] * e2[0] + p[1] * e2[1] + p[2] * e2[2];
		double det = g11 * g22 - g12 * g12;
		double u = (r1 * g22 - r2 * g12) / det, v = (r2 * g11 - r1 * g12) / det;
		double margin = 1e-3;
		bool inside = u > margin && v > margin && u + v < 1.0 - margin;
		bool outside = u < -margin || v < -margin || u + v > 1.0 + margin;
		bool front = d < 0.0;
		if ((inside == false && outside == false) || std::fabs(t - 1.0) < 1e-3 || std::fabs(t) < 1e-3)
		{
			continue;
		}

		float expected = (inside && front && t > 0.0 && t < 1.0) ? (float)t : 1.0f;
		float result = kvIntersectRayTriangle(origin, translation, a, b, c);
		ASSERT_NEAR(result, expected, 1e-4f) << "seed " << seed << " trial " << trial;
		hits += expected < 1.0f ? 1 : 0;
	}
	EXPECT_GT(hits, 300);
}

} // namespace
