#include "hull_checker.h"
#include "kv_test.h"

#include "core.h"

#include <algorithm>
#include <random>
#include <vector>

class HullTest : public KelvoTest
{
};

TEST_F(HullTest, BoxCornersGiveEightVerticesAndSixQuads)
{
	std::vector<kvVec3> points;
	for (int i = 0; i < 8; ++i)
	{
		points.push_back(kvVec3{ (i & 1) ? 1.0f : -1.0f, (i & 2) ? 2.0f : -2.0f, (i & 4) ? 3.0f : -3.0f });
	}
	kvHull* hull = kvCreateHull(points.data(), 8, 128);
	ASSERT_NE(hull, nullptr);
	EXPECT_TRUE(kvCheckHull(hull));
	EXPECT_EQ(hull->vertexCount, 8);
	EXPECT_EQ(hull->faceCount, 6);
	EXPECT_EQ(hull->edgeCount, 24);
	EXPECT_NEAR(hull->volume, 48.0f, 1e-3f);
	kvDestroyHull(hull);
}

static std::vector<kvVec3> MakeCloud(std::mt19937& rng, int kind, int count)
{
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	std::normal_distribution<float> g(0.0f, 1.0f);
	std::vector<kvVec3> points;
	for (int i = 0; i < count; ++i)
	{
		kvVec3 p;
		switch (kind)
		{
			case 0:
				p = { u(rng), u(rng), u(rng) };
				break;
			case 1:
				p = kvNormalize(kvVec3{ g(rng), g(rng), g(rng) });
				break;
			case 2:
				p = { 5.0f * u(rng), 0.2f * u(rng), u(rng) };
				break;
			default:
			{
				// Grid points: many coplanar and collinear subsets.
				std::uniform_int_distribution<int> k(-2, 2);
				p = { 0.5f * k(rng), 0.5f * k(rng), 0.5f * k(rng) };
				break;
			}
		}
		points.push_back(p);
	}
	return points;
}

TEST_F(HullTest, RandomCloudsGiveValidHullsContainingEveryPoint)
{
	const uint32_t seed = 12345;
	std::mt19937 rng(seed);
	int built = 0;
	for (int trial = 0; trial < 2000; ++trial)
	{
		int kind = trial % 4;
		int count = 4 + (int)(rng() % 60);
		std::vector<kvVec3> points = MakeCloud(rng, kind, count);
		kvVec3 offset = { 0.0f, 0.0f, 0.0f };
		if (trial % 3 == 0)
		{
			offset = { 100.0f, -50.0f, 20.0f };
		}
		for (kvVec3& p : points)
		{
			p = kvAdd(p, offset);
		}
		kvHull* hull = kvCreateHull(points.data(), count, 128);
		if (hull == nullptr)
		{
			continue;
		}
		built += 1;
		ASSERT_TRUE(kvCheckHull(hull)) << "seed " << seed << " trial " << trial << " kind " << kind << " count " << count;
		const kvPlane* planes = kvGetHullPlanes(hull);
		for (const kvVec3& p : points)
		{
			for (int f = 0; f < hull->faceCount; ++f)
			{
				ASSERT_LE(kvDot(planes[f].normal, p) - planes[f].offset, 1e-4f * (1.0f + kvLength(offset)))
					<< "seed " << seed << " trial " << trial;
			}
		}
		kvDestroyHull(hull);
	}
	EXPECT_GT(built, 1500);
}
