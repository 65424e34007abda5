// Per-triangle manifolds of spheres, capsules and hulls.
#include "kv_test.h"

#include "collision/triangle_manifold.h"
#include "kelvo/hull.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

class TriangleManifoldTest : public KelvoTest
{
};

// The manifold only points at its contact points, so the storage travels with it. A copied result
// would still point into the source's array. No test may pass a capacity above the 32 slots held
// here.
struct TriangleResult
{
	kvTriangleManifold m;
	kvLocalManifoldPoint points[32];
};

// Call this before every collide call. It gives pointCount and feature a known zero, so a routine
// that returns early still leaves a readable result. The points pointer has to be set after the
// memset, which would otherwise clear it.
static void Reset(TriangleResult* r)
{
	memset(r, 0, sizeof(*r));
	r->m.points = r->points;
}

// Right triangle in the xz plane with its front normal +y. Edge 0 lies on x = 0, edge 2 on z = 0.
static const kvVec3 s_triangle[3] = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 4.0f }, { 4.0f, 0.0f, 0.0f } };

// The table fixes the feature numbers: 1 is the face, 3 to 5 are edges 0 to 2, and 6 to 8 are
// corners 0 to 2. With radius 0.5, a gap of 0.01 still gives a point and a gap of 0.03 does not. A
// centre behind the plane gives none, even when the sphere overlaps the triangle.
TEST_F(TriangleManifoldTest, SphereTakesTheClosestFeature)
{
	struct Case
	{
		const char* name;
		kvVec3 center;
		int32_t pointCount;
		int32_t feature;
	} cases[] = {
		{ "over the face", { 1.0f, 0.4f, 1.0f }, 1, 1 },
		{ "beside edge 0", { -0.3f, 0.3f, 1.0f }, 1, 3 },
		{ "beside edge 1", { 2.2f, 0.1f, 2.2f }, 1, 4 },
		{ "beside edge 2", { 1.0f, 0.3f, -0.3f }, 1, 5 },
		{ "beyond corner 0", { -0.2f, 0.1f, -0.2f }, 1, 6 },
		{ "beyond corner 1", { -0.2f, 0.1f, 4.2f }, 1, 7 },
		{ "beyond corner 2", { 4.2f, 0.1f, -0.2f }, 1, 8 },
		{ "behind the plane, overlapping", { 1.0f, -0.1f, 1.0f }, 0, 0 },
		{ "beyond the speculative distance", { 1.0f, 0.53f, 1.0f }, 0, 0 },
		{ "within the speculative distance", { 1.0f, 0.51f, 1.0f }, 1, 1 },
	};
	for (const Case& c : cases)
	{
		kvSphere sphere = { c.center, 0.5f };
		TriangleResult r;
		Reset(&r);
		kvCollideTriangleAndSphere(&r.m, 1, s_triangle, &sphere);
		ASSERT_EQ(r.m.pointCount, c.pointCount) << c.name;
		if (c.pointCount == 0)
		{
			continue;
		}
		EXPECT_EQ(r.m.feature, c.feature) << c.name;
		// The expected values come from a separate closest-point query. For "over the face" that
		// point is (1, 0, 1), so the distance is 0.4, the separation -0.1 and distanceSquared
		// 0.16.
		kvTriangleClosestPoint q = kvClosestPointOnTriangle(s_triangle[0], s_triangle[1], s_triangle[2], c.center);
		float distance = kvDistance(q.point, c.center);
		EXPECT_NEAR(r.points[0].separation, distance - 0.5f, 1e-6f) << c.name;
		EXPECT_NEAR(r.m.distanceSquared, distance * distance, 1e-6f) << c.name;
		EXPECT_NEAR(kvLength(r.m.normal), 1.0f, 1e-6f) << c.name;
		// A unit length alone would also accept a flipped normal, so the sign is checked against
		// the direction from the triangle to the centre.
		EXPECT_GT(kvDot(r.m.normal, kvSub(c.center, q.point)), 0.0f) << c.name << ": normal points to the sphere";
	}
}

TEST_F(TriangleManifoldTest, SphereCentreOnTheFaceUsesTheTriangleNormal)
{
	// The centre lies in the triangle's plane, so the closest point coincides with it and gives no
	// direction to normalise. The normal must then come from the winding, which is +y here, and
	// the separation is 0 - 0.5.
	kvSphere sphere = { { 1.0f, 0.0f, 1.0f }, 0.5f };
	TriangleResult r;
	Reset(&r);
	kvCollideTriangleAndSphere(&r.m, 1, s_triangle, &sphere);
	ASSERT_EQ(r.m.pointCount, 1);
	EXPECT_TRUE(kvVec3_IsEqual(r.m.normal, kvVec3_axisY));
	EXPECT_FLOAT_EQ(r.points[0].separation, -0.5f);
	EXPECT_EQ(r.m.feature, 1);
}

TEST_F(TriangleManifoldTest, DegenerateTriangleOrNoRoomGivesNoPoint)
{
	// Three corners on one line, and below them three equal corners. Both have a zero cross
	// product and so no face normal.
	const kvVec3 sliver[3] = { { 0.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, { 2.0f, 0.0f, 0.0f } };
	const kvVec3 point[3] = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f } };
	kvSphere onLine = { { 1.0f, 0.0f, 0.0f }, 0.5f };
	kvSphere above = { { 1.0f, 0.1f, 0.0f }, 0.5f };
	kvCapsule lying = { { 0.5f, 0.0f, 0.0f }, { 1.5f, 0.0f, 0.0f }, 0.25f };
	kvCapsule onFace = { { 0.5f, 0.3f, 1.0f }, { 2.0f, 0.3f, 1.0f }, 0.25f };
	kvSphere onFaceSphere = { { 1.0f, 0.3f, 1.0f }, 0.5f };

	TriangleResult r;
	// Each zero-area triangle is met by a sphere centred on its line, one centred 0.1 above it and
	// a capsule lying along it. An answer of no points is expected instead of a normal built from
	// a zero vector.
	for (const kvVec3* tri : { sliver, point })
	{
		Reset(&r);
		kvCollideTriangleAndSphere(&r.m, 1, tri, &onLine);
		EXPECT_EQ(r.m.pointCount, 0) << "sphere centre on a zero-area triangle";
		Reset(&r);
		kvCollideTriangleAndSphere(&r.m, 1, tri, &above);
		EXPECT_EQ(r.m.pointCount, 0) << "sphere near a zero-area triangle";
		Reset(&r);
		kvSimplexCache cache = {};
		kvCollideTriangleAndCapsule(&r.m, 2, tri, &lying, &cache);
		EXPECT_EQ(r.m.pointCount, 0) << "capsule on a zero-area triangle";
	}

	Reset(&r);
	// This sphere overlaps the face by 0.2 (height 0.3 less radius 0.5), so the capacity of 0 is
	// the only reason for an empty result.
	kvCollideTriangleAndSphere(&r.m, 0, s_triangle, &onFaceSphere);
	EXPECT_EQ(r.m.pointCount, 0) << "sphere with capacity 0";
	Reset(&r);
	kvSimplexCache cache = {};
	kvCollideTriangleAndCapsule(&r.m, 1, s_triangle, &onFace, &cache);
	EXPECT_EQ(r.m.pointCount, 0) << "capsule with capacity 1";
}

// Where the face is the reference, a separation is the end's height above the plane less the
// radius of 0.25. "Piercing the face" has ends at -0.5 and 0.6 and so expects -0.75 and 0.35.
// "Standing upright" expects 0.01 and 2.01, which shows that the far end is kept although it is
// well clear of the face.
TEST_F(TriangleManifoldTest, CapsuleCases)
{
	const float r = 0.25f;
	// The ids expected for the first and second point of every two-point result. They pin the
	// order of the points as well as their identity.
	const kvFeaturePair end0 = kvMakeFeaturePair(0, 0, 0, 0);
	const kvFeaturePair end1 = kvMakeFeaturePair(0, 1, 0, 1);
	struct Case
	{
		const char* name;
		kvVec3 c1, c2;
		int32_t pointCount;
		// 0: not checked.
		int32_t feature;
		// A zero vector means that the direction is not compared. The length is still checked.
		kvVec3 normal;
		// Of the points in order; checked when not NaN.
		float separations[2];
	} cases[] = {
		{ "lying flat above the face", { 0.5f, 0.26f, 1.0f }, { 2.0f, 0.26f, 1.0f }, 2, 1, kvVec3_axisY, { 0.01f, 0.01f } },
		{ "standing upright", { 1.0f, 0.26f, 1.0f }, { 1.0f, 2.26f, 1.0f }, 2, 1, kvVec3_axisY, { 0.01f, 2.01f } },
		{ "leaning steeply beside edge 0", { -0.2f, 0.03f, 1.0f }, { -2.0f, 0.03f, 1.0f }, 1, 3, kvVec3_zero,
		  { sqrtf(0.04f + 0.0009f) - 0.25f, NAN } },
		{ "one end on a side plane, the other out", { 0.0f, 0.1f, 1.0f }, { -1.0f, 0.1f, 1.0f }, 1, 0, kvVec3_axisY,
		  { 0.1f - 0.25f, NAN } },
		{ "piercing the face", { 1.0f, -0.5f, 1.0f }, { 1.0f, 0.6f, 1.0f }, 2, 1, kvVec3_axisY, { -0.75f, 0.35f } },
		{ "crossing edge 0 through the plane", { -0.5f, 0.1f, 1.0f }, { 0.5f, -0.1f, 1.0f }, 1, 3, kvVec3_zero,
		  { -0.25f, NAN } },
		{ "middle behind the plane", { 1.0f, -0.3f, 1.0f }, { 2.0f, -0.1f, 1.0f }, 0, 0, kvVec3_zero, { NAN, NAN } },
		{ "beyond the speculative distance", { 0.5f, 0.28f, 1.0f }, { 2.0f, 0.28f, 1.0f }, 0, 0, kvVec3_zero,
		  { NAN, NAN } },
	};
	for (const Case& c : cases)
	{
		kvCapsule capsule = { c.c1, c.c2, r };
		kvSimplexCache cache = {};
		// A new result and an empty simplex cache for each row, so no row can start from the
		// simplex of the one before.
		TriangleResult res;
		Reset(&res);
		kvCollideTriangleAndCapsule(&res.m, 32, s_triangle, &capsule, &cache);
		ASSERT_EQ(res.m.pointCount, c.pointCount) << c.name;
		if (c.pointCount == 0)
		{
			continue;
		}
		if (c.feature != 0)
		{
			EXPECT_EQ(res.m.feature, c.feature) << c.name;
		}
		if (kvLengthSquared(c.normal) > 0.0f)
		{
			// Two unit vectors have a dot product of 1 only when they are parallel, so one
			// comparison covers all three components.
			EXPECT_NEAR(kvDot(res.m.normal, c.normal), 1.0f, 1e-5f) << c.name;
		}
		EXPECT_NEAR(kvLength(res.m.normal), 1.0f, 1e-5f) << c.name;
		for (int32_t i = 0; i < c.pointCount; ++i)
		{
			// NaN marks a separation the table leaves open. It has to be filtered out first,
			// because a comparison with NaN is false and EXPECT_NEAR would fail.
			if (std::isnan(c.separations[i]) == false)
			{
				EXPECT_NEAR(res.points[i].separation, c.separations[i], 1e-4f) << c.name << " point " << i;
			}
		}
		if (c.pointCount == 2)
		{
			EXPECT_EQ(res.points[0].id, end0) << c.name;
			EXPECT_EQ(res.points[1].id, end1) << c.name;
		}
	}
}

TEST_F(TriangleManifoldTest, CapsuleParallelToAnEdgeSkipsOnlyThatEdge)
{
	// Deep, running along edge 2 (z = 0) just inside it and dipping through the plane: edge 2's axis
	// is skipped, edges 0 and 1 are still measured and the face contact stands.
	kvCapsule capsule = { { 1.0f, 0.05f, 0.1f }, { 3.0f, -0.04f, 0.1f }, 0.25f };
	kvSimplexCache cache = {};
	TriangleResult r;
	Reset(&r);
	kvCollideTriangleAndCapsule(&r.m, 32, s_triangle, &capsule, &cache);
	ASSERT_GE(r.m.pointCount, 1);
	// With a single point the second operand is 0, so the minimum is negative only if a reported
	// point really penetrates.
	EXPECT_LT(kvMinFloat(r.points[0].separation, r.m.pointCount > 1 ? r.points[1].separation : 0.0f), 0.0f);
}

// The number of distinct triangle vertices in the simplex decides the feature: one gives corner 6
// + index, two give an edge and three give the face. The last row repeats vertex 1, so a count of
// 2 must still map to corner 7 and not to an edge. An empty simplex maps to 0.
TEST_F(TriangleManifoldTest, CapsuleSimplexMapsToTheTriangleFeatureItTouches)
{
	struct Case
	{
		uint16_t count;
		uint8_t indexA[3];
		int32_t feature;
	} cases[] = {
		{ 0, { 0, 0, 0 }, 0 }, { 1, { 0, 0, 0 }, 6 }, { 1, { 1, 0, 0 }, 7 }, { 1, { 2, 0, 0 }, 8 },
		{ 2, { 0, 1, 0 }, 3 }, { 2, { 1, 2, 0 }, 4 }, { 2, { 2, 0, 0 }, 5 }, { 3, { 0, 1, 2 }, 1 },
		{ 2, { 1, 1, 0 }, 7 },
	};
	for (const Case& c : cases)
	{
		kvSimplexCache cache = {};
		cache.count = c.count;
		for (int32_t i = 0; i < 3; ++i)
		{
			cache.indexA[i] = c.indexA[i];
		}
		EXPECT_EQ(kvGetSimplexTriangleFeature(&cache), c.feature) << "count " << c.count;
	}
}

// Hulls

// Large triangle in the plane y = height with its front normal +y.
static void GroundTriangle(kvVec3 out[3], float height)
{
	// The order of the corners sets the normal: (0, 0, 15) cross (15, 0, 0) points along +y. The
	// slanted side runs along x + z = 5, so a cube of half width 0.5 at the origin stays well
	// inside all three edges.
	out[0] = { -5.0f, height, -5.0f };
	out[1] = { -5.0f, height, 10.0f };
	out[2] = { 10.0f, height, -5.0f };
}

// Clears the result but leaves the cache alone, so successive calls can show how a cached axis is
// reused. The default capacity matches the storage in TriangleResult.
static void CollideHull(TriangleResult* r, const kvHull* hull, kvSATCache* cache, bool speculative, const kvVec3 t[3],
						int32_t capacity = 32)
{
	Reset(r);
	kvCollideTriangleAndHull(&r->m, capacity, hull, cache, speculative, t[0], t[1], t[2]);
}

// The axis must have unit length, or the quaternion will not. A turn of 45 degrees about z gives
// roughly (0, 0, 0.383, 0.924).
static kvQuat AxisAngle(kvVec3 axis, float radians)
{
	float h = 0.5f * radians;
	return kvQuat{ axis.x * sinf(h), axis.y * sinf(h), axis.z * sinf(h), cosf(h) };
}

// The cube's bottom is at -0.5 and the plane at -0.499, so the overlap is 0.001 along both face
// normals. The calls below share one cache and depend on their order: fill it, hit it, outgrow it,
// then run short of capacity.
TEST_F(TriangleManifoldTest, BoxRestingOnATriangleReusesItsFace)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	kvVec3 tri[3];
	GroundTriangle(tri, -0.499f);
	kvSATCache cache = {};
	TriangleResult r;
	CollideHull(&r, &box.base, &cache, false, tri);
	ASSERT_EQ(r.m.pointCount, 4);
	// Both face axes tie, so the hull's bottom face is the reference.
	EXPECT_EQ(r.m.feature, KV_TRIANGLE_HULL_FACE);
	EXPECT_EQ(cache.type, KV_SAT_FACE_B);
	EXPECT_EQ(cache.hit, 0);
	EXPECT_NEAR(kvDot(r.m.normal, kvVec3_axisY), 1.0f, 1e-6f);
	for (int32_t i = 0; i < 4; ++i)
	{
		EXPECT_NEAR(r.points[i].separation, -0.001f, 1e-5f);
		EXPECT_NEAR(r.points[i].point.y, -0.5f, 1e-5f) << "moved onto the hull face";
	}

	// The snapshot is taken after the full search. Only its hit flag is then raised, so the byte
	// comparison proves that the cached path changes nothing else.
	kvSATCache before = cache;
	CollideHull(&r, &box.base, &cache, false, tri);
	ASSERT_EQ(r.m.pointCount, 4);
	EXPECT_EQ(cache.hit, 1);
	before.hit = 1;
	EXPECT_EQ(memcmp(&before, &cache, sizeof(cache)), 0) << "cached test leaves the bytes";

	// Sunk deeper than two slops: the cached face is dropped and the full search runs.
	GroundTriangle(tri, -0.479f);
	// The overlap has grown from 0.001 to 0.021, so the stored axis no longer describes the pose.
	// A hit of 0 shows the search ran again, and it still finds all four corners.
	CollideHull(&r, &box.base, &cache, false, tri);
	EXPECT_EQ(cache.hit, 0);
	EXPECT_EQ(r.m.pointCount, 4);

	// Capacity 3: nothing, and the cache keeps its bytes.
	before = cache;
	CollideHull(&r, &box.base, &cache, false, tri, 3);
	EXPECT_EQ(r.m.pointCount, 0);
	EXPECT_EQ(memcmp(&before, &cache, sizeof(cache)), 0);
}

// The triangle's plane sees the box 0.002 deep. The box's bottom face would see the triangle
// corner at y = -0.46 as 0.04 deep. The shallower axis wins, so the triangle's face is the
// expected reference.
TEST_F(TriangleManifoldTest, SpeculativeFlagKeepsPointsWithinTheMargin)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	// Slope of 0.004: the box's +x bottom corners sink 0.002, the -x ones float 0.002 above.
	kvVec3 tri[3] = { { -5.0f, -0.5f - 0.02f, -5.0f }, { -5.0f, -0.5f - 0.02f, 10.0f }, { 10.0f, -0.5f + 0.04f, -5.0f } };
	for (bool speculative : { false, true })
	{
		// A new cache for each pass, so the second one cannot reuse the axis found by the first.
		kvSATCache cache = {};
		TriangleResult r;
		CollideHull(&r, &box.base, &cache, speculative, tri);
		// Without the flag only the two sinking corners remain. With it the two corners floating
		// 0.002 above the plane are kept as well.
		ASSERT_EQ(r.m.pointCount, speculative ? 4 : 2) << "speculative " << speculative;
		EXPECT_EQ(r.m.feature, KV_TRIANGLE_FACE);
		for (int32_t i = 0; i < r.m.pointCount; ++i)
		{
			EXPECT_LE(r.points[i].separation, speculative ? 4.0f * KV_LINEAR_SLOP : 0.0f);
		}
	}
}

TEST_F(TriangleManifoldTest, HullEdgeAcrossATriangleEdgeGivesTheEdgePoint)
{
	// A ridge: triangle edge 0 runs along x at the top of a slope; the box, turned 45 degrees about
	// z, lies across it with its bottom edge along z, dipping 0.01 below the ridge.
	const float h = 0.5f;
	// Distance from the cube's centre to an edge after the turn, about 0.7071. The ridge is placed
	// at y = -0.6971, so the lowest edge passes 0.01 below it.
	float reach = h * sqrtf(2.0f);
	kvBoxHull box = kvMakeTransformedBoxHull(h, h, h, { kvVec3_zero, AxisAngle(kvVec3_axisZ, 0.25f * KV_PI) });
	float y = -(reach - 0.01f);
	kvVec3 tri[3] = { { -2.0f, y, 0.0f }, { 2.0f, y, 0.0f }, { 0.0f, y - 1.0f, -1.0f } };
	kvSATCache cache = {};
	TriangleResult r;
	CollideHull(&r, &box.base, &cache, false, tri);
	ASSERT_EQ(r.m.pointCount, 1);
	// The ridge runs along x and the box edge along z, so their cross product is vertical. That is
	// why the normal is expected along +y although the triangle itself slopes.
	EXPECT_EQ(r.m.feature, KV_TRIANGLE_EDGE0 + 0);
	EXPECT_EQ(cache.type, KV_SAT_EDGES);
	EXPECT_NEAR(r.points[0].separation, -0.01f, 1e-4f);
	EXPECT_NEAR(r.m.normal.y, 1.0f, 1e-4f);
	// Only the low 16 bits are compared, which leaves the upper half of the id open.
	EXPECT_EQ(r.points[0].id & 0xFFFFu, kvMakeFeaturePair(0, 0, 1, 0) & 0xFFFFu);

	// Same pose and same cache, so the stored edge pair must be reused and still give its single
	// point.
	CollideHull(&r, &box.base, &cache, false, tri);
	ASSERT_EQ(r.m.pointCount, 1);
	EXPECT_EQ(cache.hit, 1);
}

TEST_F(TriangleManifoldTest, HullBehindTheTriangleWaitsOnItsPlaneDistance)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	kvVec3 tri[3];
	GroundTriangle(tri, 0.3f);
	kvSATCache cache = {};
	TriangleResult r;
	CollideHull(&r, &box.base, &cache, false, tri);
	EXPECT_EQ(r.m.pointCount, 0);
	EXPECT_EQ(cache.type, 1);
	EXPECT_NEAR(cache.separation, -0.3f, 1e-6f);

	// Within a slop of the stored distance the call returns at once.
	kvSATCache before = cache;
	GroundTriangle(tri, 0.302f);
	// The plane moved by 0.002 only. If the distance had been worked out again, the cache would
	// hold -0.302 and the byte comparison would fail.
	CollideHull(&r, &box.base, &cache, false, tri);
	EXPECT_EQ(r.m.pointCount, 0);
	EXPECT_EQ(memcmp(&before, &cache, sizeof(cache)), 0);

	// A move of 0.1 is too large for the early return, so the distance is measured and stored
	// again. It is still negative, and the type stays 1.
	GroundTriangle(tri, 0.4f);
	CollideHull(&r, &box.base, &cache, false, tri);
	EXPECT_EQ(cache.type, 1);
	EXPECT_NEAR(cache.separation, -0.4f, 1e-6f);
}

TEST_F(TriangleManifoldTest, HullOverlapThatEveryClipMissesStillGetsAPoint)
{
	// A triangle cutting through a cube's corner region where neither face clip keeps a point and no
	// edge pair qualifies: GJK reports touching cores, and the best axis gives the push.
	kvBoxHull box = kvMakeCubeHull(0.5f);
	const kvVec3 c0 = { 0.201021925f, -0.74605912f, 0.132377684f };
	const kvVec3 c1 = { -0.420620471f, 0.0867356285f, 0.118855193f };
	const kvVec3 c2 = { -1.02962887f, 0.0544681549f, 0.63687104f };
	kvSATCache cache = {};
	TriangleResult r;
	Reset(&r);
	kvCollideTriangleAndHull(&r.m, 32, &box.base, &cache, false, c0, c1, c2);
	ASSERT_EQ(r.m.pointCount, 1);
	// Only a lower bound on the depth is asked for, so the test does not depend on which axis the
	// fallback picks.
	EXPECT_LT(r.points[0].separation, -0.1f);
	EXPECT_NEAR(kvLength(r.m.normal), 1.0f, 1e-5f);
	kvSATCache zero = {};
	EXPECT_EQ(memcmp(&cache, &zero, sizeof(cache)), 0) << "a fallback leaves no cached axis";
}

TEST_F(TriangleManifoldTest, HullAgainstDegenerateTriangleOrStaleCache)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	TriangleResult r;
	kvSATCache cache = {};
	Reset(&r);
	// The three corners lie on one line in the plane of the cube's bottom face, so the box touches
	// them but there is no triangle normal to use.
	kvCollideTriangleAndHull(&r.m, 32, &box.base, &cache, true, { 0, -0.5f, 0 }, { 1, -0.5f, 0 }, { 2, -0.5f, 0 });
	EXPECT_EQ(r.m.pointCount, 0) << "zero-area triangle";

	kvVec3 tri[3];
	GroundTriangle(tri, -0.499f);
	// Every entry stores the true separation of -0.001, so the depth gives no reason to reject it.
	// The indices have to be checked instead: a cube has six faces and cannot have a face 200, and
	// a triangle has no edge 7.
	const kvSATCache stale[] = {
		{ -0.001f, KV_SAT_FACE_B, 0, 200, 0 }, { -0.001f, KV_SAT_EDGES, 7, 0, 0 }, { -0.001f, KV_SAT_EDGES, 0, 255, 0 },
		{ -0.001f, KV_SAT_EDGES, 1, 23, 0 },
	};
	for (const kvSATCache& c : stale)
	{
		cache = c;
		CollideHull(&r, &box.base, &cache, false, tri);
		// The full search must give the same four corners as a run with an empty cache.
		EXPECT_EQ(r.m.pointCount, 4) << "type " << (int)c.type << " index " << (int)c.indexB;
		EXPECT_EQ(cache.hit, 0);
	}
}

// Random triangles against random convex shapes

static kvQuat RandomRotation(std::mt19937& rng)
{
	// Normalising four independent normal samples spreads the rotations evenly, so no axis is
	// favoured.
	std::normal_distribution<float> g(0.0f, 1.0f);
	return kvNormalizeQuat(kvQuat{ g(rng), g(rng), g(rng), g(rng) });
}

// One random trial. kind selects the shape in use: 0 sphere, 1 capsule, 2 hull, which is also the
// index into s_convexNames. The struct owns its hull and destroys it, so copying is disabled to
// avoid destroying the hull twice.
struct TriangleCase
{
	int32_t kind = 0;
	kvVec3 corners[3] = {};
	kvSphere sphere = {};
	kvCapsule capsule = {};
	kvHull* hull = nullptr;

	TriangleCase() = default;
	TriangleCase(const TriangleCase&) = delete;
	TriangleCase& operator=(const TriangleCase&) = delete;
	~TriangleCase()
	{
		if (hull != nullptr)
		{
			kvDestroyHull(hull);
		}
	}
};

static const char* s_convexNames[] = { "sphere", "capsule", "hull" };

static void MakeTriangleCase(TriangleCase* c, int32_t kind, std::mt19937& rng)
{
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	std::uniform_real_distribution<float> unit(0.0f, 1.0f);
	c->kind = kind;
	for (kvVec3& v : c->corners)
	{
		// The corners surround the origin, where the shapes are placed too, so many trials
		// overlap. The smaller y range tends to keep the triangles flat.
		v = { 1.5f * u(rng), 0.6f * u(rng), 1.5f * u(rng) };
	}
	if (kind == 0)
	{
		c->sphere = { { 0.3f * u(rng), 0.3f * u(rng), 0.3f * u(rng) }, 0.1f + 0.5f * unit(rng) };
	}
	else if (kind == 1)
	{
		kvVec3 c1 = { 0.3f * u(rng), 0.3f * u(rng), 0.3f * u(rng) };
		kvVec3 d = kvNormalize(kvVec3{ u(rng), u(rng), u(rng) });
		// Braced lists evaluate from left to right, so the random draws keep a fixed order. As
		// function arguments they could be drawn in another order and change every later trial.
		c->capsule = { c1, kvMulAdd(c1, 0.1f + unit(rng), d), 0.05f + 0.4f * unit(rng) };
	}
	else
	{
		// kvCreateHull can return null for a point cloud, so new clouds of 6 to 25 points are
		// drawn until one works.
		while (c->hull == nullptr)
		{
			std::vector<kvVec3> points(6 + rng() % 20u);
			float size = 0.2f + 0.5f * unit(rng);
			for (kvVec3& p : points)
			{
				p = { size * u(rng), size * u(rng), size * u(rng) };
			}
			c->hull = kvCreateHull(points.data(), (int32_t)points.size(), 40);
		}
	}
}

// Only hulls use the SAT cache and the speculative flag. The simplex cache is local, so every
// capsule call starts cold.
static void CollideCase(TriangleResult* r, const TriangleCase& c, kvSATCache* sat, bool speculative)
{
	Reset(r);
	kvSimplexCache cache = {};
	if (c.kind == 0)
	{
		kvCollideTriangleAndSphere(&r->m, 32, c.corners, &c.sphere);
	}
	else if (c.kind == 1)
	{
		kvCollideTriangleAndCapsule(&r->m, 32, c.corners, &c.capsule, &cache);
	}
	else
	{
		kvCollideTriangleAndHull(&r->m, 32, c.hull, sat, speculative, c.corners[0], c.corners[1], c.corners[2]);
	}
}

// The routines work in the convex shape's frame; giving that frame another pose moves the result
// with it and keeps separations, ids and features.
TEST_F(TriangleManifoldTest, TriangleManifoldsFollowRigidMotion)
{
	const uint32_t seed = 31337u;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(-3.0f, 3.0f);
	int32_t compared = 0;
	for (int32_t trial = 0; trial < 1500; ++trial)
	{
		TriangleCase c;
		MakeTriangleCase(&c, trial % 3, rng);
		// The flag changes every four trials and the shape every trial in a cycle of three, so
		// each shape meets both settings.
		bool speculative = (trial & 4) != 0;
		kvSATCache sat = {};
		TriangleResult base;
		CollideCase(&base, c, &sat, speculative);
		if (base.m.pointCount == 0)
		{
			continue;
		}

		kvTransform l = { { u(rng), u(rng), u(rng) }, RandomRotation(rng) };
		TriangleCase moved;
		moved.kind = c.kind;
		for (int32_t i = 0; i < 3; ++i)
		{
			moved.corners[i] = kvTransformPoint(l, c.corners[i]);
		}
		// The sphere and capsule are moved whatever the kind, since they are plain values. The
		// hull is moved only if there is one. The moved case owns its clone.
		moved.sphere = { kvTransformPoint(l, c.sphere.center), c.sphere.radius };
		moved.capsule = { kvTransformPoint(l, c.capsule.center1), kvTransformPoint(l, c.capsule.center2), c.capsule.radius };
		if (c.hull != nullptr)
		{
			moved.hull = kvCloneAndTransformHull(c.hull, l, kvVec3_one);
		}
		// The moved run starts with an empty cache, just as the first did. A cache already filled
		// could lead it to another axis.
		kvSATCache sat2 = {};
		TriangleResult r;
		CollideCase(&r, moved, &sat2, speculative);

		std::string what = std::string(s_convexNames[c.kind]) + " trial " + std::to_string(trial) + " seed " + std::to_string(seed);
		ASSERT_EQ(r.m.pointCount, base.m.pointCount) << what;
		EXPECT_EQ(r.m.feature, base.m.feature) << what;
		compared += 1;
		// A normal is only rotated, while the contact points below take the full transform with
		// its translation.
		kvVec3 n = kvRotateVector(l.q, base.m.normal);
		EXPECT_NEAR(kvDot(n, r.m.normal), 1.0f, 1e-4f) << what;
		for (int32_t i = 0; i < r.m.pointCount; ++i)
		{
			EXPECT_EQ(r.points[i].id, base.points[i].id) << what << " point " << i;
			EXPECT_NEAR(r.points[i].separation, base.points[i].separation, 2e-4f) << what << " point " << i;
			EXPECT_LT(kvDistance(r.points[i].point, kvTransformPoint(l, base.points[i].point)), 5e-4f) << what << " point " << i;
		}
	}
	// Trials without contact are skipped, so this count keeps the test from passing on empty
	// comparisons.
	EXPECT_GT(compared, 300);
}

TEST_F(TriangleManifoldTest, OverlapInFrontOfATriangleAlwaysPushes)
{
	const uint32_t seed = 2718u;
	std::mt19937 rng(seed);
	const float slop = KV_LINEAR_SLOP;
	int32_t overlapping = 0, distant = 0;
	for (int32_t trial = 0; trial < 3000; ++trial)
	{
		TriangleCase c;
		MakeTriangleCase(&c, trial % 3, rng);
		kvTriangleFrame frame = kvMakeTriangleFrame(c.corners[0], c.corners[1], c.corners[2]);
		// The shape reduced to its points, with the rounding radius held apart. A sphere has one
		// point, a capsule two, and a hull all its vertices with radius 0.
		std::vector<kvVec3> core;
		float radius = 0.0f;
		kvVec3 center;
		if (c.kind == 0)
		{
			core = { c.sphere.center };
			radius = c.sphere.radius;
			center = c.sphere.center;
		}
		else if (c.kind == 1)
		{
			core = { c.capsule.center1, c.capsule.center2 };
			radius = c.capsule.radius;
			center = kvMulSV(0.5f, kvAdd(c.capsule.center1, c.capsule.center2));
		}
		else
		{
			const kvVec3* p = kvGetHullPoints(c.hull);
			core.assign(p, p + c.hull->vertexCount);
			center = c.hull->centroid;
		}
		// Only shapes whose centre is clearly in front are the triangle's to push.
		if (kvDot(frame.normal, center) - frame.offset < 2.0f * slop)
		{
			continue;
		}

		kvSATCache sat = {};
		TriangleResult r;
		CollideCase(&r, c, &sat, (trial & 8) != 0);
		float deepest = KV_FLT_MAX;
		for (int32_t i = 0; i < r.m.pointCount; ++i)
		{
			deepest = kvMinFloat(deepest, r.points[i].separation);
		}

		kvDistanceInput input;
		// Both proxies have radius 0, so the result is the bare distance between the triangle and
		// the core points. The radius is brought in later, when overlap is decided.
		input.proxyA = { c.corners, 3, 0.0f };
		input.proxyB = { core.data(), (int32_t)core.size(), 0.0f };
		input.transform = kvTransform_identity;
		input.useRadii = false;
		kvSimplexCache cache = {};
		float distance = kvShapeDistance(&input, &cache, nullptr, 0).distance;

		// Hull cores shrunk by 1% must still meet for a clear overlap.
		std::vector<kvVec3> shrunk = core;
		if (c.kind == 2)
		{
			for (kvVec3& p : shrunk)
			{
				// Pulls every vertex towards the centroid, for example from 0.5 away to 0.495, so
				// hulls that barely touch do not count as overlapping.
				p = kvAdd(center, kvMulSV(0.99f, kvSub(p, center)));
			}
		}
		input.proxyB = { shrunk.data(), (int32_t)shrunk.size(), 0.0f };
		// The old simplex belongs to the unshrunk points, so the second query starts from an empty
		// cache.
		cache = {};
		float shrunkDistance = kvShapeDistance(&input, &cache, nullptr, 0).distance;

		std::string what = std::string(s_convexNames[c.kind]) + " trial " + std::to_string(trial) + " seed " + std::to_string(seed);
		// Round shapes count as overlapping only when at least 0.002 deep. With radius 0.3 a
		// distance of 0.297 qualifies and 0.299 does not. Trials between this limit and the
		// distant one below are not judged, because rounding could tip them either way.
		bool overlap = c.kind == 2 ? shrunkDistance == 0.0f : distance < radius - 0.002f;
		if (overlap)
		{
			overlapping += 1;
			ASSERT_GE(r.m.pointCount, 1) << what;
			EXPECT_LT(deepest, 0.0f) << what << " feature " << r.m.feature << " count " << r.m.pointCount << " distance " << distance << " r " << radius;
			EXPECT_NEAR(kvLength(r.m.normal), 1.0f, 1e-4f) << what;
		}
		else if (c.kind != 2 && distance > radius + 4.0f * slop + 1e-4f)
		{
			distant += 1;
			EXPECT_EQ(r.m.pointCount, 0) << what;
		}
	}
	// Both outcomes must turn up often enough, or the assertions above would have checked very
	// little.
	EXPECT_GT(overlapping, 300);
	EXPECT_GT(distant, 300);
}
