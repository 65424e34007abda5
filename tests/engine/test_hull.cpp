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
