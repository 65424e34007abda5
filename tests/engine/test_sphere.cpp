/*
 * Checks the sphere's collision functions: mass, bounds, solid and hollow ray casts, overlap,
 * shape cast and the planes given to a capsule mover. Fixed cases compare the results with
 * hand-worked numbers, and the solid ray cast is also run on seeded random input against a
 * separate reference caster. Two tests change library-wide settings, the length unit and the log
 * function, so the fixture puts both back after each test. Rays are built by one small helper
 * whose limit defaults to the full translation.
 */
#include "kv_test.h"
#include "mover_plane_cases.h"
#include "rounded_segment_reference.h"

#include "kelvo/collision.h"

#include <cmath>
#include <random>
#include <string>

namespace
{

class SphereTest : public KelvoTest
{
protected:
	// Runs even when an ASSERT leaves a test early, so a changed length unit or log function can't
	// leak into the next test. The base teardown comes last, with the defaults already back.
	void TearDown() override
	{
		kvSetLengthUnitsPerMeter(1.0f);
		kvSetLogFcn(kvDefaultLogFcn);
		KelvoTest::TearDown();
	}
};

kvRayCastInput Ray(kvVec3 origin, kvVec3 translation, float maxFraction = 1.0f)
{
	return kvRayCastInput{ origin, translation, maxFraction };
}

TEST_F(SphereTest, MassOfUnitSphere)
{
	// With radius 1 and density 1 the mass is 4/3 pi = 4.18879, and each diagonal inertia term is
	// 2/5 m r^2 = 1.67552. The centre is off the origin on purpose: the inertia must stay about
	// the centre of mass, without a shift to the origin.
	kvSphere sphere = { { 1.0f, 2.0f, 3.0f }, 1.0f };
	kvMassData md = kvComputeSphereMass(&sphere, 1.0f);
	EXPECT_FLOAT_EQ(md.mass, 4.1887903f);
	EXPECT_FLOAT_EQ(md.rotationalInertia.cx.x, 1.6755161f);
	EXPECT_FLOAT_EQ(md.rotationalInertia.cy.y, 1.6755161f);
	EXPECT_FLOAT_EQ(md.rotationalInertia.cz.z, 1.6755161f);
	EXPECT_EQ(md.rotationalInertia.cx.y, 0.0f);
	EXPECT_EQ(md.center.z, 3.0f);
}

TEST_F(SphereTest, BoundsAndSweptBounds)
{
	kvSphere sphere = { { 1.0f, 0.0f, 0.0f }, 0.5f };
	// The quarter turn about z takes the centre (1, 0, 0) to (0, 1, 0), and the translation then
	// lifts it to (0, 3, 0). With radius 0.5 that gives y from 2.5 to 3.5.
	kvTransform xf = { { 0.0f, 2.0f, 0.0f }, kvMakeQuatFromAxisAngle({ 0, 0, 1 }, 0.5f * KV_PI) };
	kvAABB box = kvComputeSphereAABB(&sphere, xf);
	EXPECT_NEAR(box.lowerBound.x, -0.5f, 1e-6f);
	EXPECT_NEAR(box.lowerBound.y, 2.5f, 1e-6f);
	EXPECT_NEAR(box.upperBound.y, 3.5f, 1e-6f);

	// The centre moves from (1, 0, 0) to (5, -1, 0), and the box must hold the sphere at both
	// ends: x from 0.5 to 5.5, y from -1.5 to 0.5.
	kvAABB swept = kvComputeSweptSphereAABB(&sphere, kvTransform_identity, { { 4.0f, -1.0f, 0.0f }, kvQuat_identity });
	EXPECT_FLOAT_EQ(swept.lowerBound.x, 0.5f);
	EXPECT_FLOAT_EQ(swept.upperBound.x, 5.5f);
	EXPECT_FLOAT_EQ(swept.lowerBound.y, -1.5f);
	EXPECT_FLOAT_EQ(swept.upperBound.y, 0.5f);
}

TEST_F(SphereTest, RayCastCases)
{
	kvSphere sphere = { { 1.0f, 0.0f, 0.0f }, 1.0f };
	struct Case
	{
		const char* name;
		kvRayCastInput ray;
		bool hit;
		float fraction;
		kvVec3 normal;
		kvVec3 point;
	};
	// The sphere spans x from 0 to 2. Head on, the ray covers 3 of its 8 units to reach x = 0, so
	// the fraction is 0.375; a limit of 0.2 stops it after 1.6 units. A start inside is a hit at
	// fraction 0 with a zero normal and the origin as the point, while a miss leaves fraction,
	// normal and point at zero.
	const Case cases[] = {
		{ "head on", Ray({ -3, 0, 0 }, { 8, 0, 0 }), true, 0.375f, { -1, 0, 0 }, { 0, 0, 0 } },
		{ "from inside", Ray({ 1.5f, 0.2f, 0 }, { 5, 0, 0 }), true, 0.0f, { 0, 0, 0 }, { 1.5f, 0.2f, 0 } },
		{ "zero length inside", Ray({ 1.2f, 0, 0 }, { 0, 0, 0 }), true, 0.0f, { 0, 0, 0 }, { 1.2f, 0, 0 } },
		{ "zero length outside", Ray({ 3, 0, 0 }, { 0, 0, 0 }), false, 0.0f, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "tiny length on the surface", Ray({ 2, 0, 0 }, { 1e-8f, 0, 0 }), true, 0.0f, { 1, 0, 0 }, { 2, 0, 0 } },
		{ "on the surface pointing out", Ray({ 2, 0, 0 }, { 1, 0, 0 }), false, 0.0f, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "hit beyond the limit", Ray({ -3, 0, 0 }, { 8, 0, 0 }, 0.2f), false, 0.0f, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "sphere behind the origin", Ray({ 4, 0, 0 }, { 3, 0, 0 }), false, 0.0f, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "passing by", Ray({ -3, 1.01f, 0 }, { 8, 0, 0 }), false, 0.0f, { 0, 0, 0 }, { 0, 0, 0 } },
	};

	for (const Case& c : cases)
	{
		kvCastOutput out = kvRayCastSphere(&sphere, &c.ray);
		EXPECT_EQ(out.hit, c.hit) << c.name;
		EXPECT_NEAR(out.fraction, c.fraction, 1e-6f) << c.name;
		EXPECT_NEAR(out.normal.x, c.normal.x, 1e-6f) << c.name;
		EXPECT_NEAR(out.normal.y, c.normal.y, 1e-6f) << c.name;
		EXPECT_NEAR(out.point.x, c.point.x, 1e-6f) << c.name;
		EXPECT_NEAR(out.point.y, c.point.y, 1e-6f) << c.name;
		EXPECT_EQ(out.iterations, 0) << c.name;
		EXPECT_EQ(out.triangleIndex, 0) << c.name;
	}
}

TEST_F(SphereTest, RayCastMatchesBruteForce)
{
	// The fixed seed repeats the same trials on each run, and the failure text names seed and
	// trial so that one case can be replayed.
	const unsigned seed = 4242;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(-3.0f, 3.0f);
	std::uniform_real_distribution<float> r01(0.1f, 1.5f);
	int hits = 0;

	for (int trial = 0; trial < 3000; ++trial)
	{
		kvSphere sphere = { { u(rng) * 0.3f, u(rng) * 0.3f, u(rng) * 0.3f }, r01(rng) };
		// Aimed roughly at the sphere so that most rays hit, graze or fall short.
		kvVec3 origin = { u(rng), u(rng), u(rng) };
		kvVec3 aim = kvSub(sphere.center, origin);
		// The offset plus 1.5 times the aim would pass the centre near fraction 0.67 without the
		// random part. The limit drawn below runs from 0.35 to 1.05, so some rays stop before the
		// surface.
		kvVec3 translation = kvMulAdd(kvVec3{ u(rng), u(rng), u(rng) }, 1.5f, aim);
		kvRayCastInput ray = Ray(origin, translation, 0.3f + 0.5f * r01(rng));
		RoundedSegmentRayReference ref =
			CastRayAgainstRoundedSegment(sphere.center, sphere.center, sphere.radius, ray, 1e-3);
		// Trials the reference can't settle within its margin are skipped, as rounding alone could
		// tip them either way.
		if (ref.decisive == false)
		{
			continue;
		}

		kvCastOutput out = kvRayCastSphere(&sphere, &ray);
		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
		ASSERT_EQ(out.hit, ref.kind != 0) << where;
		if (ref.kind == 2)
		{
			hits += 1;
			ASSERT_NEAR(out.fraction, ref.fraction, 1e-4) << where;
			ASSERT_NEAR(kvLength(out.normal), 1.0f, 1e-5f) << where;
			// The point is checked from two sides: it must lie on the surface along the normal,
			// and also on the ray at the reported fraction.
			kvVec3 expected = kvMulAdd(sphere.center, sphere.radius, out.normal);
			ASSERT_NEAR(kvDistance(out.point, expected), 0.0f, 1e-5f) << where;
			kvVec3 along = kvMulAdd(ray.origin, out.fraction, ray.translation);
			ASSERT_NEAR(kvDistance(along, out.point), 0.0f, 2e-4f) << where;
		}
		else if (ref.kind == 1)
		{
			ASSERT_EQ(out.fraction, 0.0f) << where;
			ASSERT_EQ(kvLengthSquared(out.normal), 0.0f) << where;
		}
	}
	// Keeps the loop from passing emptily: skipped trials, misses and inside starts don't count
	// here.
	EXPECT_GT(hits, 200);
}

TEST_F(SphereTest, HollowSphereReportsExitFromInsideInDistanceUnits)
{
	kvSphere sphere = { { 0.0f, 0.0f, 0.0f }, 2.0f };
	auto cast = [&](kvVec3 origin, kvVec3 translation, float maxFraction) {
		kvRayCastInput ray = Ray(origin, translation, maxFraction);
		return kvRayCastHollowSphere(&sphere, &ray);
	};
	// The fraction is a distance here, not a share of the translation: from x = 0.5 to the wall at
	// x = 2 is 1.5, although the translation is 10 long. The normal still points outward, along
	// the ray.
	kvCastOutput inside = cast({ 0.5f, 0, 0 }, { 10, 0, 0 }, 5.0f);
	EXPECT_TRUE(inside.hit);
	EXPECT_FLOAT_EQ(inside.fraction, 1.5f);
	EXPECT_FLOAT_EQ(inside.normal.x, 1.0f);
	EXPECT_FLOAT_EQ(inside.point.x, 2.0f);

	kvCastOutput outside = cast({ -5, 0, 0 }, { 1, 0, 0 }, 4.0f);
	EXPECT_TRUE(outside.hit);
	EXPECT_FLOAT_EQ(outside.fraction, 3.0f);
	EXPECT_FLOAT_EQ(outside.normal.x, -1.0f);

	// The near wall is 3 away, so a limit of 2.9 misses however long the translation is.
	kvCastOutput short_ = cast({ -5, 0, 0 }, { 100, 0, 0 }, 2.9f);
	EXPECT_FALSE(short_.hit);
	kvCastOutput behind = cast({ 5, 0, 0 }, { 1, 0, 0 }, 10.0f);
	EXPECT_FALSE(behind.hit);
}

TEST_F(SphereTest, OverlapThresholdIsATenthOfTheSlopAndScalesWithLengthUnits)
{
	// Radius-free geometry keeps the distances exact.
	const float threshold = 0.1f * KV_LINEAR_SLOP;
	kvSphere point = { { 0.0f, 0.0f, 0.0f }, 0.0f };
	kvVec3 q = { 0.0f, 0.0f, 0.0f };
	kvShapeProxy proxy = { &q, 1, 0.0f };
	auto overlapsAt = [&](float x) { return kvOverlapSphere(&point, { { -x, 0, 0 }, kvQuat_identity }, &proxy); };
	// The comparison is strict: a distance equal to the threshold doesn't overlap, and the next
	// smaller float does.
	EXPECT_FALSE(overlapsAt(threshold));
	EXPECT_TRUE(overlapsAt(std::nextafter(threshold, 0.0f)));

	kvSphere sphere = { { 0.0f, 0.0f, 0.0f }, 0.5f };
	kvShapeProxy ball = { &q, 1, 0.5f };
	auto ballsOverlapAt = [&](float x) { return kvOverlapSphere(&sphere, { { 0, x, 0 }, kvQuat_identity }, &ball); };
	EXPECT_TRUE(ballsOverlapAt(0.3f));
	// The gaps are powers of two (2^-11, 2^-10 and later 2^-7), so adding them to 1 is exact in
	// float. The threshold lies between the first two.
	EXPECT_TRUE(ballsOverlapAt(1.0f + 0.00048828125f));
	EXPECT_FALSE(ballsOverlapAt(1.0f + 0.0009765625f));

	// The threshold grows with the length unit, so the 2^-10 gap that was just refused now counts
	// as overlap.
	kvSetLengthUnitsPerMeter(10.0f);
	EXPECT_TRUE(ballsOverlapAt(1.0f + 0.0009765625f));
	EXPECT_FALSE(ballsOverlapAt(1.0f + 0.0078125f));
}

TEST_F(SphereTest, ShapeCastIsThePairCastWithTheSphereAsA)
{
	kvSphere sphere = { { 1.0f, 0.0f, 0.0f }, 0.5f };
	kvVec3 p = { 5.0f, 0.0f, 0.0f };
	kvShapeCastInput input = { { &p, 1, 0.5f }, { -8.0f, 0.0f, 0.0f }, 1.0f, false };
	kvCastOutput out = kvShapeCastSphere(&sphere, &input);
	ASSERT_TRUE(out.hit);
	EXPECT_NEAR(out.normal.x, 1.0f, 1e-6f);
	EXPECT_NEAR(out.point.x, 1.5f, 1e-5f);
	EXPECT_EQ(out.triangleIndex, -1);
	// This is the distance between the centres at the hit. The radii add up to 1, so the cast
	// stops one slop deep rather than at first touch, near fraction (3 + slop) / 8.
	float gap = 5.0f - 8.0f * out.fraction - 1.0f;
	EXPECT_NEAR(gap, 1.0f - KV_LINEAR_SLOP, 0.25f * KV_LINEAR_SLOP);
}

TEST_F(SphereTest, MoverPlanes)
{
	const float slop = KV_LINEAR_SLOP;
	kvSphere sphere = { { 0.0f, 0.0f, 0.0f }, 1.0f };
	// The reference point is the sphere's centre for every hit.
	const kvVec3 o = sphere.center;
	// The offset is the sum of the radii, 1.5, less the distance from the centre to the mover's
	// axis: 1.5 - 1.2 = 0.3 for the side case. With the axis through the centre there is no
	// direction to normalise, so a fallback normal is expected, perpendicular to the axis when it
	// has length. Half a slop off the centre still takes that fallback and the full 1.5. Exact
	// touch is a hit with offset 0.
	const MoverPlaneCase cases[] = {
		{ "vertical axis through the centre", { { 0, -1, 0 }, { 0, 1, 0 }, 0.5f }, true, { 0, 0, -1 }, 1.5f, o },
		{ "axis along x through the centre", { { -1, 0, 0 }, { 1, 0, 0 }, 0.5f }, true, { 0, -1, 0 }, 1.5f, o },
		{ "point mover at the centre", { { 0, 0, 0 }, { 0, 0, 0 }, 0.5f }, true, { 0, 1, 0 }, 1.5f, o },
		{ "touching exactly", { { 1.5f, -1, 0 }, { 1.5f, 1, 0 }, 0.5f }, true, { 1, 0, 0 }, 0.0f, o },
		{ "slightly apart", { { 1.5f + 10.0f * KV_FLT_EPSILON, -1, 0 }, { 1.5f + 10.0f * KV_FLT_EPSILON, 1, 0 }, 0.5f },
		  false, { 0, 0, 0 }, 0.0f, o },
		{ "penetrating from the side", { { 0, 1.2f, 0 }, { 0, 3, 0 }, 0.5f }, true, { 0, 1, 0 }, 0.3f, o },
		{ "axis just off the centre", { { 0.5f * slop, -1, 0 }, { 0.5f * slop, 1, 0 }, 0.5f }, true, { 0, 0, -1 }, 1.5f, o },
	};
	ExpectMoverPlanes(cases, [&](kvPlaneResult* result, const kvCapsule* mover) {
		return kvCollideMoverAndSphere(result, &sphere, mover);
	}, 1e-6f, 0.0f);
}

// A hit right at the limit whose fraction rounds just above it.
TEST_F(SphereTest, RayFractionRoundingIsLoggedAndClamped)
{
	// A lambda without captures can become a plain function pointer and still reach a static
	// local. Messages are appended, so an unexpected second one would break the comparison below.
	static std::string s_log;
	s_log.clear();
	kvSetLogFcn([](const char* message) { s_log += message; });
	kvSphere sphere = { { 0.0f, 0.0f, 0.0f }, 1.0f };
	// Hex literals fix the exact bits, since the case depends on rounding in the last places.
	kvRayCastInput ray = Ray({ -0x1.8p+1f, -0x1.061fcep-1f, -0x1.984ad2p-2f }, { 0x1.47e648p+2f, 0x1.0eba4p+0f, -0x1.69f58p-5f },
							 0x1.a29e18p-2f);
	kvCastOutput out = kvRayCastSphere(&sphere, &ray);
	EXPECT_TRUE(out.hit);
	// Exact equality is meant: the result is clamped to the limit itself. The two logged numbers
	// look alike because they differ only beyond the printed digits.
	EXPECT_EQ(out.fraction, ray.maxFraction);
	EXPECT_EQ(s_log, "sphere input fraction = 0.408806, output fraction = 0.408806");

	s_log.clear();
	// With room above the hit the same ray needs no clamping, so nothing may be logged.
	ray.maxFraction = 1.0f;
	EXPECT_TRUE(kvRayCastSphere(&sphere, &ray).hit);
	EXPECT_EQ(s_log, "");
}

} // namespace
