/*
 * Checks triangle geometry routines and the shape records of a physics world. The first group
 * passes plain vectors, proxies and triangles straight to the geometry functions, using either
 * small tables with hand-worked answers or seeded random input compared with a second calculation.
 * The second group builds bodies and shapes through the creation calls, then looks at the internal
 * records through ShapeOf, BodyOf and m_world to see what was stored, shared, woken or released.
 * Handles carry one-based indices while internal ids are zero-based, so comparisons between the
 * two subtract one. Failing random trials print their seed and trial number so they can be
 * replayed.
 */
#include "kv_test.h"
#include "triangle_reference.h"

#include "kelvo/collision.h"
#include "kelvo/compound.h"
#include "geometry/triangle.h"
#include "world/shape.h"
#include "world_checker.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Groups the pure geometry tests, none of which creates a body or touches a world.
class TriangleTest : public KelvoTest
{
};

// Draws each component on its own from -extent to extent, so results fill a cube rather than a
// ball. The braces fix the order of the draws as x, y, z, and each call advances rng by all three,
// so adding or moving a call changes the data of every later trial.
kvVec3 RandomVec(std::mt19937& rng, float extent)
{
	std::uniform_real_distribution<float> d(-extent, extent);
	return kvVec3{ d(rng), d(rng), d(rng) };
}

TEST_F(TriangleTest, LocalProxyKeepsAtMost128PointsAndTheRadius)
{
	std::mt19937 rng(11);
	// 200 points exceed the 128 that a copy may hold, which forces the count down. The loop after
	// the first copy shows that the leading points are the ones kept, in their original order.
	std::vector<kvVec3> points(200);
	for (kvVec3& p : points)
	{
		p = RandomVec(rng, 3.0f);
	}
	kvShapeProxy proxy = { points.data(), 200, 0.3f };
	std::vector<kvVec3> buffer(KV_MAX_PROXY_POINTS);

	// An identity transform must not disturb the values, so the results are compared exactly
	// instead of with a tolerance.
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
		// Moving the copied point forward by xf restores the source point, so the copy holds
		// points taken through the inverse of xf. The rotation rounds, hence the tolerance.
		kvVec3 back = kvTransformPoint(xf, buffer[i]);
		ASSERT_NEAR(kvDistance(back, points[i]), 0.0f, 1e-5f) << i;
	}

	// Below the cap the count passes through unchanged, even though the buffer still holds 128
	// older points.
	kvShapeProxy few = { points.data(), 5, 0.0f };
	EXPECT_EQ(kvMakeLocalProxy(&few, buffer.data(), xf).count, 5);
}

TEST_F(TriangleTest, ProxyBoundsIncludeTheRadius)
{
	// The radius widens the box on both sides: 1 - 0.5 = 0.5 for the lower x and 3 + 0.5 = 3.5 for
	// the upper z. These floats are exact, so equality is fair.
	kvVec3 one = { 1, 2, 3 };
	kvShapeProxy point = { &one, 1, 0.5f };
	kvAABB box = kvComputeProxyAABB(&point);
	EXPECT_EQ(box.lowerBound.x, 0.5f);
	EXPECT_EQ(box.upperBound.z, 3.5f);

	// No single point supplies a whole corner of the box: the lower x comes from the second point
	// and the lower y from the third, so each axis has to be reduced separately.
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
	// Cases are written relative to the box centre, so they compare directly with the half extents
	// 1, 0.5 and 2. The centre itself is off the origin, so a test that ignored it would fail.
	auto at = [&](float x, float y, float z) { return kvVec3{ c.x + x, c.y + y, c.z + z }; };
	const float eps = 1e-4f;
	struct Case
	{
		const char* name;
		kvVec3 a, b, cc;
		bool overlap;
	};
	// Contact counts as overlap, so the boundary is inclusive. The +x face lies at offset 1: a
	// triangle in that plane overlaps, and one at 1 + eps does not. "Cutting past a corner" has
	// its lowest y at 0.6, above the half extent 0.5, so it is separate. "Cutting across a corner"
	// has its third point at (1, 0.5, 0.5), right on a box edge, so it overlaps.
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
		// Both other corners are offsets from base, which keeps the triangle near the box and
		// gives a useful mix of overlapping and separated pairs.
		kvVec3 tri[3] = { base, kvAdd(base, RandomVec(rng, 2.0f)), kvAdd(base, RandomVec(rng, 2.0f)) };

		kvVec3 corners[8];
		// The three low bits of i choose the sign on x, y and z. For i = 5 (binary 101) the corner
		// is +x, -y, +z, and the eight values together give each corner once.
		for (int i = 0; i < 8; ++i)
		{
			corners[i] = { center.x + ((i & 1) ? h.x : -h.x), center.y + ((i & 2) ? h.y : -h.y),
						   center.z + ((i & 4) ? h.z : -h.z) };
		}
		kvDistanceInput input = {};
		input.proxyA = { corners, 8, 0.0f };
		input.proxyB = { tri, 3, 0.0f };
		input.transform = kvTransform_identity;
		// A fresh empty cache for every trial keeps one result from depending on the simplex left
		// by the trial before.
		kvSimplexCache cache = {};
		float distance = kvShapeDistance(&input, &cache, nullptr, 0).distance;

		bool result = kvTestBoundsTriangleOverlap(center, h, tri[0], tri[1], tri[2]);
		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
		// A distance of exactly zero means GJK found an overlap. Distances above zero but no more
		// than 1e-4 are left unjudged, because rounding can make the two methods disagree about
		// near contact.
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
	// Without these floors the loop could pass while checking almost nothing, for example if a
	// change to the ranges pushed all triangles away from the box.
	EXPECT_GT(overlaps, 500);
	EXPECT_GT(separated, 500);
}

TEST_F(TriangleTest, RayTriangleCases)
{
	// The corners run counter-clockwise seen from +z, so the front faces +z and only rays
	// travelling towards -z can hit.
	const kvVec3 a = { 0, 0, 0 }, b = { 2, 0, 0 }, c = { 0, 2, 0 };
	struct Case
	{
		const char* name;
		kvVec3 origin, translation;
		float fraction;
	};
	// The fraction is the part of the translation covered before the hit, and 1 stands for a miss.
	// From z = 2 with a step of -4 the plane is reached at 2/4 = 0.5. The slanted ray needs 1/1.5
	// = 2/3 and arrives at x = 1/3, y = 0.5, inside the triangle. Hits on corners and edges count,
	// but a start in the plane, a ray from behind and a ray parallel to the plane all give 1.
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
		// The nested lerps give the interior point a/2 + b/4 + c/4, and doubling the way there
		// puts it at fraction 0.5. The random offset added next spoils the aim enough to produce
		// misses as well.
		kvVec3 translation = kvMulSV(2.0f, kvSub(kvLerp(a, kvLerp(b, c, 0.5f), 0.5f), origin));
		translation = kvAdd(translation, RandomVec(rng, 1.5f));

		// n is the cross product of the two edges, unnormalised. Its products are accumulated in
		// double so the reference has less rounding than the float routine it judges.
		double n[3], e1[3] = { b.x - a.x, b.y - a.y, b.z - a.z }, e2[3] = { c.x - a.x, c.y - a.y, c.z - a.z };
		n[0] = e1[1] * e2[2] - e1[2] * e2[1];
		n[1] = e1[2] * e2[0] - e1[0] * e2[2];
		n[2] = e1[0] * e2[1] - e1[1] * e2[0];
		double d = translation.x * n[0] + translation.y * n[1] + translation.z * n[2];
		double nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
		double tl = std::sqrt(kvLengthSquared(translation));
		// Skips slivers and rays nearly parallel to the plane. The second test compares the sine
		// of the angle between ray and plane with 0.01; below that, dividing by d would magnify
		// rounding errors.
		if (nn < 1e-2 || std::fabs(d) < 1e-2 * nn * tl)
		{
			continue;
		}
		// Fraction at which the ray meets the triangle's infinite plane. Whether the point lies in
		// the triangle is settled separately from u and v.
		double t = ((a.x - origin.x) * n[0] + (a.y - origin.y) * n[1] + (a.z - origin.z) * n[2]) / d;
		double p[3] = { origin.x + t * translation.x - a.x, origin.y + t * translation.y - a.y,
						origin.z + t * translation.z - a.z };
		// Solve p = u e1 + v e2 in the plane.
		double g11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2], g12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
		double g22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
		double r1 = p[0] * e1[0] + p[1] * e1[1] + p[2] * e1[2], r2 = p[0] * e2[0] + p[1] * e2[1] + p[2] * e2[2];
		// Cramer's rule on the 2x2 system of edge dot products. det equals the squared length of
		// n, so the earlier sliver check also keeps this divisor at about 1e-4 or more.
		double det = g11 * g22 - g12 * g12;
		double u = (r1 * g22 - r2 * g12) / det, v = (r2 * g11 - r1 * g12) / det;
		double margin = 1e-3;
		// Inside and outside are each pulled back from the edges by the margin, so a point close
		// to an edge is neither and gets skipped below.
		bool inside = u > margin && v > margin && u + v < 1.0 - margin;
		bool outside = u < -margin || v < -margin || u + v > 1.0 + margin;
		bool front = d < 0.0;
		// Drops results that hang on rounding: points near an edge, and plane crossings near the
		// start or end of the ray, where a tiny error turns a hit into a miss.
		if ((inside == false && outside == false) || std::fabs(t - 1.0) < 1e-3 || std::fabs(t) < 1e-3)
		{
			continue;
		}

		// A hit needs all conditions together: within the triangle, approached from the front (d
		// negative) and between the ends of the translation. In the other cases the routine
		// reports 1.
		float expected = (inside && front && t > 0.0 && t < 1.0) ? (float)t : 1.0f;
		float result = kvIntersectRayTriangle(origin, translation, a, b, c);
		ASSERT_NEAR(result, expected, 1e-4f) << "seed " << seed << " trial " << trial;
		hits += expected < 1.0f ? 1 : 0;
	}
	EXPECT_GT(hits, 300);
}

// The shared per-triangle rule: a box miss leaves the output alone, a hit is the plain distance to
// the scaled triangle, bit for bit.
TEST_F(TriangleTest, TriangleDistanceIsTheBoxTestThenThePlainDistance)
{
	const unsigned seed = 808;
	std::mt19937 rng(seed);
	int misses = 0, hits = 0;
	for (int trial = 0; trial < 2000; ++trial)
	{
		kvVec3 a = RandomVec(rng, 2.0f), b = RandomVec(rng, 2.0f), c = RandomVec(rng, 2.0f);
		// Every third trial mirrors x, which reverses the winding of the scaled triangle, so the
		// distance must hold for negative scale too.
		kvVec3 scale = { trial % 3 == 0 ? -1.5f : 1.0f, 0.5f, 2.0f };
		kvVec3 center = RandomVec(rng, 3.0f), extent = kvAbs(RandomVec(rng, 1.0f));
		kvVec3 points[3] = { RandomVec(rng, 3.0f), RandomVec(rng, 3.0f), RandomVec(rng, 3.0f) };
		// The proxy cycles through one, two and three points and through radii 0, 0.1, 0.2 and
		// 0.3.
		kvShapeProxy proxy = { points, 1 + trial % 3, 0.1f * (float)(trial % 4) };
		bool useRadii = trial % 2 == 0;

		kvDistanceOutput output;
		// A non-zero fill makes a stray write on a miss visible, even one that only stores zeros.
		memset(&output, 0x5A, sizeof(output));
		kvDistanceOutput untouched = output;
		bool tested = kvDistanceToTriangle(&output, center, extent, a, b, c, scale, &proxy, useRadii);
		// The box test uses the unscaled corners, so center and extent are in the mesh's own
		// unscaled frame. Only the distance below works on scaled corners; mixing the two frames
		// would break this match.
		ASSERT_EQ(tested, kvTestBoundsTriangleOverlap(center, extent, a, b, c)) << "seed " << seed << " trial " << trial;
		if (tested == false)
		{
			EXPECT_EQ(memcmp(&output, &untouched, sizeof(output)), 0) << "seed " << seed << " trial " << trial;
			misses += 1;
			continue;
		}
		kvDistanceOutput expected = kvtest::TriangleDistance(kvMulVV(scale, a), kvMulVV(scale, b), kvMulVV(scale, c), proxy,
															 kvTransform_identity, useRadii);
		// Exact equality holds only while both sides do the same arithmetic in the same order, so
		// a reordering in either place shows up here.
		EXPECT_EQ(output.distance, expected.distance) << "seed " << seed << " trial " << trial;
		EXPECT_TRUE(kvVec3_IsEqual(output.pointA, expected.pointA) && kvVec3_IsEqual(output.normal, expected.normal))
			<< "seed " << seed << " trial " << trial;
		hits += 1;
	}
	EXPECT_GT(misses, 100);
	EXPECT_GT(hits, 100);
}

TEST_F(TriangleTest, MoverPlaneNeedsADirectionAndAGapWithinTheRadius)
{
	struct Case
	{
		const char* name;
		float distance;
		bool made;
		float offset;
	};
	// The offset is the radius minus the distance: 0.5 - 0.2 = 0.3, falling to 0 at the radius
	// itself, which still makes a plane. Distance 0 is refused although the loop supplies a valid
	// normal.
	const Case cases[] = {
		{ "segment touching the triangle", 0.0f, false, 0.0f },
		{ "well inside the radius", 0.2f, true, 0.3f },
		{ "exactly at the radius", 0.5f, true, 0.0f },
		{ "just beyond the radius", 0.50001f, false, 0.0f },
	};
	for (const Case& c : cases)
	{
		kvDistanceOutput output = {};
		output.distance = c.distance;
		output.normal = kvVec3_axisY;
		output.pointA = { 1.0f, 2.0f, 3.0f };
		// Zeroed first so that a refused call can be seen to leave the offset alone. The case at
		// exactly the radius also ends with offset 0, so the return value is what tells the two
		// apart.
		kvPlaneResult plane = {};
		ASSERT_EQ(kvMakeMoverTrianglePlane(&plane, &output, 0.5f), c.made) << c.name;
		if (c.made)
		{
			EXPECT_NEAR(plane.plane.offset, c.offset, 1e-6f) << c.name;
			EXPECT_TRUE(kvVec3_IsEqual(plane.plane.normal, kvVec3_axisY)) << c.name;
			EXPECT_TRUE(kvVec3_IsEqual(plane.point, output.pointA)) << c.name;
		}
		else
		{
			EXPECT_EQ(plane.plane.offset, 0.0f) << c.name << ": nothing written";
		}
	}
}

} // namespace

// Shape records and lifecycle

namespace
{

using namespace kvtest;

// Tests here work on a live world, held both as m_worldId for the handle-based calls and as
// m_world for reading internal state.
class ShapeRecordTest : public KelvoWorldTest
{
};

TEST_F(ShapeRecordTest, ACapsuleWithoutLengthIsMadeASphere)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	// The end points are only 0.004 apart, which counts as no length. The sphere takes their
	// midpoint, (1 + 1.004) / 2 = 1.002, and keeps the radius.
	kvCapsule shortCapsule = { kvVec3{ 1.0f, 0.0f, 0.0f }, kvVec3{ 1.004f, 0.0f, 0.0f }, 0.3f };
	kvShapeId sphereId = kvCreateCapsuleShape(body, &def, &shortCapsule);
	EXPECT_EQ(kvShape_GetType(sphereId), kvShapeType_sphere);
	EXPECT_NEAR(ShapeOf(sphereId)->sphere.center.x, 1.002f, 1e-6f);
	EXPECT_EQ(ShapeOf(sphereId)->sphere.radius, 0.3f);

	kvCapsule capsule = { kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, 0.3f };
	kvShapeId capsuleId = kvCreateCapsuleShape(body, &def, &capsule);
	EXPECT_EQ(kvShape_GetType(capsuleId), kvShapeType_capsule);
	EXPECT_NEAR(ShapeOf(capsuleId)->localCentroid.y, 0.5f, 1e-6f);
}

TEST_F(ShapeRecordTest, ShapeKeepsAMaterialArrayOnlyForTwoOrMoreEntries)
{
	kvSurfaceMaterial table[3] = { kvDefaultSurfaceMaterial(), kvDefaultSurfaceMaterial(), kvDefaultSurfaceMaterial() };
	table[0].friction = 0.1f;
	table[1].friction = 0.2f;
	table[2].friction = 0.3f;
	struct Case
	{
		const char* name;
		const kvSurfaceMaterial* materials;
		int32_t count;
		int32_t expectedCount;
		bool expectArray;
		float expectedFriction;
	};
	// An array is kept only when there is a table and a count of at least two. With one table
	// entry the shape stores that entry inline, so friction is 0.1 and the definition's 0.9 is
	// ignored. With no table, or a count below one, the definition's own material is used and the
	// count becomes 1.
	const Case cases[] = {
		{ "three with a table", table, 3, 3, true, 0.1f },
		{ "one with a table", table, 1, 1, false, 0.1f },
		{ "three without a table", nullptr, 3, 1, false, 0.9f },
		{ "none", nullptr, 0, 1, false, 0.9f },
		{ "a negative count", table, -2, 1, false, 0.9f },
	};
	kvBodyId body = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const Case& c : cases)
	{
		kvShapeDef def = kvDefaultShapeDef();
		def.material.friction = 0.9f;
		def.materials = c.materials;
		def.materialCount = c.count;
		kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 1.0f };
		kvShapeId id = kvCreateSphereShape(body, &def, &sphere);
		const kvShape* shape = ShapeOf(id);
		EXPECT_EQ(shape->materialCount, c.expectedCount) << c.name;
		EXPECT_EQ(shape->materials != nullptr, c.expectArray) << c.name;
		EXPECT_FLOAT_EQ(kvShape_GetSurfaceMaterial(id).friction, c.expectedFriction) << c.name;
		if (c.expectArray)
		{
			// Owning a copy lets the caller change or free its table once the shape exists.
			// Checking the last entry shows that the whole table was copied.
			EXPECT_NE(shape->materials, table) << c.name << ": the shape owns a copy";
			EXPECT_FLOAT_EQ(shape->materials[2].friction, 0.3f) << c.name;
		}
	}
}

TEST_F(ShapeRecordTest, MarginsAndExtentsOfSpheres)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	// The values fit an eighth of the radius with a ceiling of 0.05: 0.1 / 8 = 0.0125, while 2.0 /
	// 8 = 0.25 is cut to 0.05.
	EXPECT_FLOAT_EQ(ShapeOf(AddSphere(body, 0.1f))->margin, 0.0125f);
	EXPECT_FLOAT_EQ(ShapeOf(AddSphere(body, 2.0f))->margin, 0.05f);

	const kvShape* shape = ShapeOf(AddSphere(body, 1.0f, kvVec3{ 3.0f, 0.0f, 0.0f }));
	// Extents are measured about the point passed in. Using the sphere's own centre leaves just
	// its radius in each of them.
	kvShapeExtent extent = kvComputeShapeExtent(shape, kvVec3{ 3.0f, 0.0f, 0.0f });
	EXPECT_FLOAT_EQ(extent.minExtent, 1.0f);
	EXPECT_FLOAT_EQ(extent.maxExtent.x, 1.0f);
	EXPECT_FLOAT_EQ(extent.maxExtent.y, 1.0f);
	EXPECT_FLOAT_EQ(extent.maxExtent.z, 1.0f);
}

TEST_F(ShapeRecordTest, BoxesAndProxiesFollowTheBody)
{
	kvBodyId dynamic = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 2.0f, 0.0f });
	const kvShape* shape = ShapeOf(AddSphere(dynamic, 1.0f));
	float speculative = KV_SPECULATIVE_DISTANCE;
	// The tight box already includes the speculative distance: the body is at y = 2, so the lower
	// y is 2 - 1 minus that distance. The fat box then goes out further by the shape's margin.
	EXPECT_FLOAT_EQ(shape->aabb.lowerBound.y, 1.0f - speculative);
	EXPECT_FLOAT_EQ(shape->fatAABB.lowerBound.y, 1.0f - speculative - shape->margin);
	EXPECT_EQ(KV_PROXY_TYPE(shape->proxyKey), kvBodyType_dynamic);
	EXPECT_TRUE(kvBroadPhase_IsBuffered(&m_world->broadPhase, shape->proxyKey));

	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.forcePairCreation = false;
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 1.0f };
	const kvShape* quiet = ShapeOf(kvCreateSphereShape(ground, &def, &sphere));
	EXPECT_FALSE(kvBroadPhase_IsBuffered(&m_world->broadPhase, quiet->proxyKey)) << "static and not forced";
	// A static shape's fat box adds a second speculative distance where the dynamic one adds its
	// margin.
	EXPECT_FLOAT_EQ(quiet->fatAABB.lowerBound.y, -1.0f - 2.0f * speculative);
	def.forcePairCreation = true;
	const kvShape* forced = ShapeOf(kvCreateSphereShape(ground, &def, &sphere));
	EXPECT_TRUE(kvBroadPhase_IsBuffered(&m_world->broadPhase, forced->proxyKey));

	kvBodyId disabled = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f }, true, false);
	const kvShape* parked = ShapeOf(AddSphere(disabled));
	// A shape on a disabled body has no proxy, marked by -1, so code must check the key before
	// using it with the broad phase.
	EXPECT_EQ(parked->proxyKey, -1);
	EXPECT_EQ(parked->aabb.upperBound.x, 0.0f) << "boxes wait for the body to be enabled";
}

TEST_F(ShapeRecordTest, DestroyingAShapeTakesItsContactsProxyAndSensor)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvShapeId keep = AddSphere(a);
	kvShapeId gone = AddSphere(a);
	kvShapeId other = AddSphere(b);
	// Two contacts share the shape on b, but only the one belonging to the doomed shape is made to
	// touch. That lets the test see one contact survive and ties the waking of b to the lost one.
	kvContact* kept = Connect(m_worldId, keep, other);
	kvContact* lost = Connect(m_worldId, gone, other);
	BeginTouch(m_world, lost);
	// The bodies are put to sleep first, as otherwise finding b awake after the destruction would
	// prove nothing.
	kvTrySleepIsland(m_world, BodyOf(a)->islandId);
	ASSERT_FALSE(kvBody_IsAwake(b));

	int32_t proxyCount = m_world->broadPhase.trees[kvBodyType_dynamic].proxyCount;
	kvDestroyShape(gone, true);
	EXPECT_FALSE(kvShape_IsValid(gone));
	EXPECT_TRUE(kvBody_IsAwake(b)) << "the touching contact woke its bodies";
	EXPECT_EQ(kept->contactId != -1, true);
	// The released contact record can still be read here, and an id of -1 marks it as free. The
	// pointer says nothing about the contact once its slot is reused.
	EXPECT_EQ(lost->contactId, -1);
	EXPECT_EQ(m_world->broadPhase.trees[kvBodyType_dynamic].proxyCount, proxyCount - 1);
	EXPECT_EQ(BodyOf(a)->shapeCount, 1);
	// The newer shape is gone, so the body's list must now start at the older one. The handle's
	// index is one-based and the stored id zero-based.
	EXPECT_EQ(BodyOf(a)->headShapeId, keep.index1 - 1);

	// A sensor shape ends the touch of every current visitor.
	kvShapeDef def = kvDefaultShapeDef();
	def.isSensor = true;
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 2.0f };
	kvShapeId sensorId = kvCreateSphereShape(a, &def, &sphere);
	EXPECT_TRUE(kvShape_IsSensor(sensorId));
	EXPECT_EQ(kvShape_GetContactCapacity(sensorId), 0);
	kvSensor* sensor = m_world->sensors.data + ShapeOf(sensorId)->sensorIndex;
	// Visitors are entered by hand because no simulation step runs here to find them. Each one
	// holds a zero-based shape id together with the generation, from which the end event rebuilds
	// a full handle.
	kvArrayPush(&sensor->currentVisitors, kvSensorVisitor{ other.index1 - 1, other.generation }, 16);
	kvArrayPush(&sensor->currentVisitors, kvSensorVisitor{ keep.index1 - 1, keep.generation }, 16);
	// The count is taken before the destruction so the check covers only the events that it adds,
	// whatever the array already held. They appear in the order in which the visitors were pushed.
	int32_t before = m_world->sensorEndEvents[m_world->endEventArrayIndex].count;
	kvDestroyShape(sensorId, true);
	const kvSensorEndTouchEventArray* events = m_world->sensorEndEvents + m_world->endEventArrayIndex;
	ASSERT_EQ(events->count, before + 2);
	EXPECT_TRUE(KV_ID_EQUALS(events->data[before].sensorShapeId, sensorId));
	EXPECT_TRUE(KV_ID_EQUALS(events->data[before].visitorShapeId, other));
	EXPECT_TRUE(KV_ID_EQUALS(events->data[before + 1].visitorShapeId, keep));
	EXPECT_EQ(m_world->sensors.count, 0);
}

TEST_F(ShapeRecordTest, ReusedSlotsAreFreshAndHandlesStale)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.name = "first";
	// Only a recognisable marker value; the test compares user data and never follows the pointer.
	def.userData = (void*)0x99;
	def.enableContactEvents = true;
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 1.0f };
	kvShapeId first = kvCreateSphereShape(body, &def, &sphere);
	EXPECT_STREQ(kvShape_GetName(first), "first");
	EXPECT_EQ(first.generation, 1);
	kvDestroyShape(first, true);
	EXPECT_STREQ(kvShape_GetName(first), "");

	kvShapeId second = AddSphere(body);
	// The freed slot is handed out again at once with the same index, so only the generation, now
	// 2 instead of 1, separates the old handle from the new. Name, user data and flags must not
	// leak from the earlier shape.
	EXPECT_EQ(second.index1, first.index1);
	EXPECT_EQ(second.generation, 2);
	EXPECT_STREQ(kvShape_GetName(second), "") << "a shape without a name has an empty one";
	EXPECT_EQ(kvShape_GetUserData(second), nullptr);
	EXPECT_EQ(ShapeOf(second)->flags & kvShapeFlag_enableContactEvents, 0);

	// Four kinds of bad handle: one whose shape was destroyed, the null one, an index far past the
	// shapes made here, and a live index with a different world value. Getters must give empty
	// answers and setters do nothing.
	for (kvShapeId id : { first, kv_nullShapeId, kvShapeId{ 500, second.world0, 1 },
						  kvShapeId{ second.index1, (uint16_t)(second.world0 + 2), second.generation } })
	{
		kvDestroyShape(id, true);
		kvShape_SetUserData(id, (void*)0x5);
		kvShape_SetName(id, "x");
		EXPECT_EQ(kvShape_GetUserData(id), nullptr);
		EXPECT_FALSE(kvShape_IsSensor(id));
		EXPECT_TRUE(KV_IS_NULL(kvShape_GetBody(id)));
		EXPECT_TRUE(KV_IS_NULL(kvShape_GetWorld(id)));
		EXPECT_EQ(kvShape_GetContactCapacity(id), 0);
		kvContactData data[2];
		EXPECT_EQ(kvShape_GetContactData(id, data, 2), 0);
		EXPECT_EQ(kvShape_GetMeshMaterialCount(id), 0);
	}
	// The first and last bad handles name the very slot this shape occupies. If a generation or
	// world check were skipped, the shape would have been destroyed or renamed to "x" by the loop.
	EXPECT_TRUE(kvShape_IsValid(second));
	EXPECT_STREQ(kvShape_GetName(second), "");
	EXPECT_TRUE(KV_ID_EQUALS(kvShape_GetBody(second), body));
}

TEST_F(ShapeRecordTest, HullShapesShareOneDatabaseCopy)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	// Two separate objects with equal content, so sharing can only come from comparing the hull
	// data and not the addresses.
	kvBoxHull first = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	kvBoxHull second = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	kvShapeDef def = kvDefaultShapeDef();
	kvShapeId a = kvCreateHullShape(body, &def, &first.base);
	kvShapeId b = kvCreateHullShape(body, &def, &second.base);
	const kvHull* shared = ShapeOf(a)->hull;
	EXPECT_EQ(ShapeOf(b)->hull, shared);
	EXPECT_NE(shared, &first.base);
	EXPECT_EQ(kvGetHullReferenceCount(m_world, shared), 2);
	// Each box is 1 x 1 x 1, so its mass equals the default density, 1000, and both shapes count
	// towards the body although they share one hull.
	EXPECT_NEAR(kvBody_GetMass(body), 2.0f * 1000.0f, 1.0f);
	EXPECT_FLOAT_EQ(ShapeOf(a)->margin, 0.05f);

	kvDestroyShape(a, true);
	EXPECT_EQ(kvGetHullReferenceCount(m_world, shared), 1) << "the other shape keeps the hull alive";
	EXPECT_EQ(kvGetHullPoints(ShapeOf(b)->hull)[0].x, kvGetHullPoints(&second.base)[0].x);

	// A scaled and moved copy is made and shared by content too.
	kvTransform offset = { kvVec3{ 0.0f, 1.0f, 0.0f }, kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f } };
	// Scale acts before the offset: the x half width becomes 0.5 * 2 = 1, and the centroid moves
	// up to y = 1.
	kvShapeId c = kvCreateTransformedHullShape(body, &def, &first.base, kvVec3{ 2.0f, 1.0f, 1.0f }, offset);
	kvShapeId d = kvCreateTransformedHullShape(body, &def, &second.base, kvVec3{ 2.0f, 1.0f, 1.0f }, offset);
	ASSERT_TRUE(kvShape_IsValid(c));
	EXPECT_EQ(ShapeOf(c)->hull, ShapeOf(d)->hull);
	EXPECT_NEAR(ShapeOf(c)->localCentroid.y, 1.0f, 1e-5f);
	EXPECT_NEAR(ShapeOf(c)->hull->aabb.upperBound.x, 1.0f, 1e-5f);
}

TEST_F(ShapeRecordTest, MeshScaleComponentsAreAtLeastOneHundredth)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvMesh* mesh = kvCreateBoxMesh(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	ASSERT_NE(mesh, nullptr);
	kvShapeDef def = kvDefaultShapeDef();
	// Each component keeps its sign and has its size raised to at least 0.01, so 0 and 0.001 both
	// become 0.01 and -3 is left alone. This rules out a flat or zero scale.
	kvShapeId a = kvCreateMeshShape(body, &def, mesh, kvVec3{ 0.0f, -3.0f, 0.001f });
	kvVec3 scale = ShapeOf(a)->mesh.scale;
	EXPECT_EQ(scale.x, 0.01f);
	EXPECT_EQ(scale.y, -3.0f);
	EXPECT_EQ(scale.z, 0.01f);
	kvShapeId b = kvCreateMeshShape(body, &def, mesh, kvVec3{ -0.0f, -0.001f, 1.0f });
	EXPECT_EQ(ShapeOf(b)->mesh.scale.x, 0.01f) << "-0 becomes +0.01";
	EXPECT_EQ(ShapeOf(b)->mesh.scale.y, -0.01f);
	EXPECT_FLOAT_EQ(ShapeOf(b)->margin, 0.05f);
	// The body goes first, so the shapes built from the mesh are gone before the mesh is freed.
	kvDestroyBody(body);
	kvDestroyMesh(mesh);
}

TEST_F(ShapeRecordTest, HeightFieldsCompoundsAndPlanesNeedAStaticBody)
{
	kvShapeDef def = kvDefaultShapeDef();
	kvPlane plane = { kvVec3_axisY, 0.0f };
	for (kvBodyType type : { kvBodyType_kinematic, kvBodyType_dynamic })
	{
		kvBodyId body = MakeBody(m_worldId, type, kvVec3{ 0.0f, 0.0f, 0.0f });
		// Refused before the geometry is read, so any non-null block will do.
		alignas(16) uint8_t block[256] = {};
		EXPECT_TRUE(KV_IS_NULL(kvCreateHeightFieldShape(body, &def, (const kvHeightField*)block))) << type;
		EXPECT_TRUE(KV_IS_NULL(kvCreateBakedCompoundShape(body, &def, (const kvCompound*)block))) << type;
		EXPECT_TRUE(KV_IS_NULL(kvCreatePlaneShape(body, &def, &plane))) << type;
		// A refused call must not leave a partly built shape in the body's list.
		EXPECT_EQ(kvBody_GetShapeCount(body), 0) << type;
		// Nor does a shape of such a body become a plane.
		kvShapeId sphere = AddSphere(body);
		// The type change is ignored without an error code, so the shape has to be read back to
		// see that it is still a sphere.
		kvShape_SetPlane(sphere, &plane);
		EXPECT_EQ(kvShape_GetType(sphere), kvShapeType_sphere) << type;
	}
	// And a body holding a plane stays static.
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
	kvShapeId floor = kvCreatePlaneShape(ground, &def, &plane);
	ASSERT_TRUE(KV_IS_NON_NULL(floor));
	kvBody_SetType(ground, kvBodyType_dynamic);
	EXPECT_EQ(kvBody_GetType(ground), kvBodyType_static);
	// Runs the consistency check after all the refusals, since a refusal halfway through would
	// leave the world's records disagreeing.
	EXPECT_EQ(CheckWorld(m_worldId), 0);
}

TEST_F(ShapeRecordTest, ACompoundWithoutMaterialsTakesTheDefinitionMaterial)
{
	kvMesh* mesh = kvCreateBoxMesh(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	kvCompoundMeshDef meshDef = {};
	meshDef.mesh = mesh;
	meshDef.transform = kvTransform{ kvVec3{ 0.0f, 0.0f, 0.0f }, kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f } };
	meshDef.scale = kvVec3{ 1.0f, 1.0f, 1.0f };
	kvCompoundDef compoundDef = {};
	compoundDef.meshes = &meshDef;
	compoundDef.meshCount = 1;
	kvCompound* compound = kvCreateCompound(&compoundDef);
	ASSERT_NE(compound, nullptr);
	ASSERT_EQ(compound->materialCount, 0);

	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.material.friction = 0.25f;
	kvShapeId shapeId = kvCreateBakedCompoundShape(ground, &def, compound);
	ASSERT_TRUE(kvShape_IsValid(shapeId));
	const kvShape* shape = ShapeOf(shapeId);
	// A compound with no materials still reports one, held inline with no array, the same form as
	// a convex shape with a single material.
	EXPECT_EQ(shape->materialCount, 1);
	EXPECT_EQ(shape->materials, nullptr);
	EXPECT_FLOAT_EQ(kvShape_GetSurfaceMaterial(shapeId).friction, 0.25f);
	EXPECT_TRUE(kvBroadPhase_IsBuffered(&m_world->broadPhase, shape->proxyKey))
		<< "a compound forces pairs when the definition asks, as every kind does";
	EXPECT_NEAR(shape->aabb.upperBound.y, 1.0f + KV_SPECULATIVE_DISTANCE, 1e-5f);

	// A contact with a mesh child is a mesh contact with the compound as shape A.
	kvBodyId ball = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.0f, 0.0f });
	kvShapeId ballShape = AddSphere(ball);
	// The ball is passed first, yet the compound must end up as shape A, so the order of the
	// arguments does not decide the order in the contact.
	kvContact* contact = Connect(m_worldId, ballShape, shapeId);
	ASSERT_NE(contact, nullptr);
	EXPECT_EQ(contact->shapeIdA, shapeId.index1 - 1);
	EXPECT_NE(contact->flags & KV_CONTACT_MESH, 0u);

	// Things are torn down from user to source: bodies, then the compound, then the mesh it was
	// built from.
	kvDestroyBody(ground);
	kvDestroyBody(ball);
	kvDestroyCompound(compound);
	kvDestroyMesh(mesh);
}

TEST_F(ShapeRecordTest, SweptBoxesCoverBothEndsOfTheMotion)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	const kvShape* shape = ShapeOf(AddSphere(body, 0.5f, kvVec3{ 1.0f, 0.0f, 0.0f }));
	kvSweep sweep = {};
	// The sweep moves the centre of mass, so the body origin is c minus the rotated localCenter: x
	// = 0 at the start and 2 at the end. The sphere's centre therefore runs from 1 to 3, and its
	// radius gives 0.5 to 3.5. Stopping at half the sweep puts the centre at 2 and the upper x at
	// 2.5.
	sweep.localCenter = kvVec3{ 1.0f, 0.0f, 0.0f };
	sweep.c1 = kvVec3{ 1.0f, 0.0f, 0.0f };
	sweep.c2 = kvVec3{ 3.0f, 0.0f, 0.0f };
	sweep.q1 = sweep.q2 = kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f };
	kvAABB full = kvComputeSweptShapeAABB(shape, &sweep, 1.0f);
	EXPECT_FLOAT_EQ(full.lowerBound.x, 0.5f);
	EXPECT_FLOAT_EQ(full.upperBound.x, 3.5f);
	EXPECT_FLOAT_EQ(full.upperBound.y, 0.5f);
	kvAABB half = kvComputeSweptShapeAABB(shape, &sweep, 0.5f);
	EXPECT_FLOAT_EQ(half.upperBound.x, 2.5f);

	// A plain stack copy with only its type changed; its geometry still describes a sphere. This
	// works because the swept box does not read geometry for a mesh, so the copy must not be
	// passed to code that would.
	kvShape pointLike = *shape;
	pointLike.type = kvShapeType_mesh;
	kvAABB start = kvComputeSweptShapeAABB(&pointLike, &sweep, 1.0f);
	EXPECT_FLOAT_EQ(start.lowerBound.x, 0.0f) << "other kinds give the point box at the start origin";
	EXPECT_FLOAT_EQ(start.upperBound.x, 0.0f);
}

TEST_F(ShapeRecordTest, ResetProxyDropsContactsAndBuffersTheNewProxy)
{
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	// Keeps the static shape out of the pair buffer on creation, so finding it there at the end
	// must be the work of the reset.
	def.forcePairCreation = false;
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 1.0f };
	kvShapeId groundShape = kvCreateSphereShape(ground, &def, &sphere);
	kvContact* contact = Connect(m_worldId, groundShape, AddSphere(body));
	// The flag is raised by hand around the direct call to an internal function and lowered
	// straight after, so the world is not left marked as locked for later calls.
	m_world->locked = true;
	kvResetProxy(m_world, ShapeOf(groundShape));
	m_world->locked = false;
	EXPECT_EQ(contact->contactId, -1);
	EXPECT_TRUE(kvBroadPhase_IsBuffered(&m_world->broadPhase, ShapeOf(groundShape)->proxyKey))
		<< "a reset proxy looks for pairs even on a static body";
}

} // namespace
