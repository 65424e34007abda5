/*
 * Checks the vector, quaternion, matrix, distance, inertia and ray routines in two ways: small
 * tables of hand-worked cases, and sweeps or random inputs compared with double precision,
 * brute-force sampling or a second route to the same answer. The tests share no state, and each
 * random one builds its own generator from a fixed seed, so a failing case number can be reached
 * again. Because cases are drawn in sequence through one helper, adding, removing or reordering a
 * draw changes all the cases after it in that test.
 */
#include "kv_test.h"

#include "kelvo/math_functions.h"

#include <cmath>
#include <random>

class MathTest : public KelvoTest
{
};

static kvVec3 RandomVec(std::mt19937& rng, float extent)
{
	// The braces in the return fix the order of the draws as x, y, z; with function arguments the
	// compiler could choose it. Each call takes three values from the caller's generator.
	std::uniform_real_distribution<float> d(-extent, extent);
	return kvVec3{ d(rng), d(rng), d(rng) };
}

TEST_F(MathTest, Atan2ErrorBoundAndSpecialValues)
{
	// These results are compared exactly. The last one differs from std::atan2, which returns -pi
	// for a negative zero y with negative x; here both zeros give +pi.
	EXPECT_EQ(kvAtan2(0.0f, 0.0f), 0.0f);
	EXPECT_EQ(kvAtan2(1.0f, 0.0f), 1.57079637f);
	EXPECT_EQ(kvAtan2(0.0f, -1.0f), 3.14159274f);
	EXPECT_EQ(kvAtan2(-0.0f, -1.0f), 3.14159274f);

	double worst = 0.0;
	for (int i = 0; i <= 20000; ++i)
	{
		// At i = 0 the sine of -M_PI is a tiny negative number, not negative zero, so the sweep
		// expects -pi there and does not clash with the special case above.
		double angle = -M_PI + 2.0 * M_PI * i / 20000.0;
		float radius = 0.001f + (float)(i % 7);
		float y = radius * (float)std::sin(angle), x = radius * (float)std::cos(angle);
		// The reference takes the already rounded y and x, so only the error of kvAtan2 itself is
		// counted, not the rounding of the inputs.
		worst = std::fmax(worst, std::fabs(kvAtan2(y, x) - std::atan2((double)y, (double)x)));
	}
	EXPECT_LT(worst, 1.0e-4);
}

TEST_F(MathTest, CosSinIsUnitAndClose)
{
	kvCosSin zero = kvComputeCosSin(0.0f);
	EXPECT_EQ(zero.cosine, 1.0f);
	EXPECT_EQ(zero.sine, 0.0f);

	// 7 is beyond pi, so it has to be wrapped. The float subtraction in the next line is exact,
	// which lets the two results be compared bit for bit.
	kvCosSin a = kvComputeCosSin(7.0f);
	kvCosSin b = kvComputeCosSin(7.0f - 6.28318548f);
	EXPECT_EQ(a.cosine, b.cosine);
	EXPECT_EQ(a.sine, b.sine);

	double worst = 0.0;
	for (int i = -20000; i <= 20000; ++i)
	{
		// Runs from -20 to 20 radians, a little over three turns each way.
		float angle = 0.001f * (float)i;
		kvCosSin cs = kvComputeCosSin(angle);
		// Unit length is held far tighter than accuracy, 1e-6 against 2e-3: the pair may describe
		// a slightly wrong angle but must still be a rotation that does not scale.
		ASSERT_NEAR(cs.cosine * cs.cosine + cs.sine * cs.sine, 1.0f, 1e-6f) << angle;
		worst = std::fmax(worst, std::fabs(cs.cosine - std::cos((double)angle)));
		worst = std::fmax(worst, std::fabs(cs.sine - std::sin((double)angle)));
	}
	EXPECT_LT(worst, 2.0e-3);
}

// A rotation vector turns by its length about itself, to within a few float roundings at every
// angle (the series branch to a quarter turn of half angle, the reduced branch beyond, several
// turns included: there the float angle itself carries a rounding relative to its size), and
// kvGetRotationVector takes it back the shorter way round.
TEST_F(MathTest, RotationVectorsTurnByTheirLengthAndComeBack)
{
	const kvVec3 axes[] = { { 0.0f, 0.0f, 1.0f }, { 0.48f, 0.6f, 0.64f }, { -0.6f, 0.0f, 0.8f } };
	double worst = 0.0, worstBack = 0.0;
	for (kvVec3 axis : axes)
	{
		for (int i = -4000; i <= 4000; ++i)
		{
			// Negative i reverses the vector, so the angle below stays non-negative and the
			// direction carries the sign.
			kvVec3 v = kvMulSV(0.005f * (float)i, axis);
			double angle = std::sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z);
			// The error is absolute up to one radian and relative to the angle beyond it.
			double scale = std::fmax(1.0, angle);
			kvQuat q = kvMakeQuatFromRotationVector(v);
			// sin(angle / 2) / angle tends to 0.5 as the angle goes to zero, so 0.5 stands in
			// where the division would be 0 / 0.
			double s = angle > 0.0 ? std::sin(0.5 * angle) / angle : 0.5;
			double expected[4] = { s * v.x, s * v.y, s * v.z, std::cos(0.5 * angle) };
			double got[4] = { q.x, q.y, q.z, q.w };
			for (int k = 0; k < 4; ++k)
			{
				worst = std::fmax(worst, std::fabs(got[k] - expected[k]) / scale);
			}
			// Back: the same turn reduced into (-pi, pi].
			double wrapped = std::remainder(angle, 2.0 * M_PI);
			// Near a half turn both ways round are equally short, and rounding decides which one
			// comes back, so those angles are skipped. For example i = 1885 gives 9.425, within
			// 0.0003 of 3 pi.
			if (std::fabs(std::fabs(wrapped) - M_PI) > 1e-3)
			{
				kvVec3 back = kvGetRotationVector(q);
				// The factor that shortens v to the expected result. An angle of 4 wraps to 4 -
				// 6.283 = -2.283, so f is about -0.571 and the vector comes back pointing the
				// other way.
				double f = angle > 0.0 ? wrapped / angle : 1.0;
				double d[3] = { back.x - f * v.x, back.y - f * v.y, back.z - f * v.z };
				worstBack = std::fmax(worstBack, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / scale);
			}
		}
	}
	EXPECT_LT(worst, 2.5e-7);
	EXPECT_LT(worstBack, 5e-7);

	// A tiny turn keeps its relative precision; no turn is the identity and back to zero.
	kvVec3 tiny = { 3e-9f, -1e-9f, 2e-9f };
	kvVec3 tinyBack = kvGetRotationVector(kvMakeQuatFromRotationVector(tiny));
	// A ratio is tested because an absolute tolerance of 1e-6 would also accept a result of plain
	// zero for components near 1e-9.
	EXPECT_NEAR(tinyBack.x / tiny.x, 1.0f, 1e-6f);
	EXPECT_TRUE(kvQuat_IsEqual(kvMakeQuatFromRotationVector(kvVec3_zero), kvQuat_identity));
	EXPECT_TRUE(kvVec3_IsEqual(kvGetRotationVector(kvQuat_identity), kvVec3_zero));
	// q and -q are one rotation.
	kvQuat q = kvMakeQuatFromRotationVector(kvVec3{ 0.0f, 1.0f, 0.0f });
	// The negated quaternion has a negative w. Read without regard to sign it would give the long
	// way round, 1 - 2 pi or about -5.28, instead of 1.
	EXPECT_NEAR(kvGetRotationVector(kvQuat{ -q.x, -q.y, -q.z, -q.w }).y, 1.0f, 1e-6f);
}

TEST_F(MathTest, QuatFromMatrixRoundTripsInEveryBranch)
{
	// Rotations picked to reach each of the four branches: positive trace, then x, y and z dominant.
	struct Case
	{
		const char* name;
		kvVec3 axis;
		// The trace of a rotation matrix is 1 + 2 cos(angle): 0.3 gives about 2.91, while 3.0
		// gives about -0.98 and leaves the choice to the largest diagonal entry, which belongs to
		// the largest axis component.
		float angle;
	} cases[] = {
		{ "trace", { 0.0f, 1.0f, 0.0f }, 0.3f },
		{ "x", { 1.0f, 0.0f, 0.0f }, 3.0f },
		{ "y", { 0.0f, 1.0f, 0.0f }, 3.0f },
		{ "z", { 0.0f, 0.0f, 1.0f }, 3.0f },
		{ "mixed", { 0.48f, 0.6f, 0.64f }, 2.9f },
	};
	for (const Case& c : cases)
	{
		kvQuat q = kvMakeQuatFromAxisAngle(kvNormalize(c.axis), c.angle);
		kvMatrix3 m = kvMakeMatrixFromQuat(q);
		kvQuat r = kvMakeQuatFromMatrix(&m);
		// q and -q are the same rotation.
		float sign = kvDotQuat(q, r) < 0.0f ? -1.0f : 1.0f;
		EXPECT_NEAR(q.x, sign * r.x, 1e-5f) << c.name;
		EXPECT_NEAR(q.y, sign * r.y, 1e-5f) << c.name;
		EXPECT_NEAR(q.z, sign * r.z, 1e-5f) << c.name;
		EXPECT_NEAR(q.w, sign * r.w, 1e-5f) << c.name;
	}

	std::mt19937 rng(7);
	for (int i = 0; i < 1000; ++i)
	{
		// Each component comes from its own RandomVec call, so one quaternion uses up twelve
		// draws.
		kvQuat q = kvNormalizeQuat(kvQuat{ RandomVec(rng, 1).x, RandomVec(rng, 1).y, RandomVec(rng, 1).z, RandomVec(rng, 1).x });
		kvMatrix3 m = kvMakeMatrixFromQuat(q);
		kvQuat r = kvMakeQuatFromMatrix(&m);
		kvVec3 v = RandomVec(rng, 3);
		// Comparing rotated vectors needs no sign correction, since q and -q move a point alike.
		kvVec3 a = kvRotateVector(q, v), b = kvRotateVector(r, v);
		ASSERT_NEAR(kvDistance(a, b), 0.0f, 1e-4f) << "seed 7, case " << i;
	}

	// A zero matrix is not a rotation, but the conversion must still give a valid quaternion and
	// not NaN.
	kvMatrix3 zero = kvMat3_zero;
	kvQuat degenerate = kvMakeQuatFromMatrix(&zero);
	EXPECT_TRUE(kvQuat_IsEqual(degenerate, kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f }) || kvIsValidQuat(degenerate));
}

TEST_F(MathTest, QuatBetweenUnitVectors)
{
	kvVec3 a = kvNormalize(kvVec3{ 1.0f, 2.0f, 3.0f });
	kvVec3 b = kvNormalize(kvVec3{ -2.0f, 0.5f, 1.0f });
	kvQuat q = kvComputeQuatBetweenUnitVectors(a, b);
	EXPECT_NEAR(kvDistance(kvRotateVector(q, a), b), 0.0f, 1e-5f);

	// Opposite vectors have a zero cross product and no unique turning axis. Any axis
	// perpendicular to v will do, so the loop checks its properties and not a fixed answer; w is
	// cos(90 degrees), exactly 0.
	kvVec3 opposites[] = { { 1.0f, 0.0f, 0.0f }, { 0.0f, 1.0f, 0.0f }, { 0.0f, 0.0f, -1.0f }, a };
	for (kvVec3 v : opposites)
	{
		kvQuat half = kvComputeQuatBetweenUnitVectors(v, kvNeg(v));
		EXPECT_EQ(half.w, 0.0f);
		EXPECT_NEAR(kvDot(kvVec3{ half.x, half.y, half.z }, v), 0.0f, 1e-6f);
		EXPECT_NEAR(kvDistance(kvRotateVector(half, v), kvNeg(v)), 0.0f, 1e-5f);
	}
}

TEST_F(MathTest, ValidityPredicates)
{
	float nan = std::nanf("");
	float inf = INFINITY;
	EXPECT_TRUE(kvIsValidFloat(3.40282347e+38f));
	EXPECT_FALSE(kvIsValidFloat(nan));
	EXPECT_FALSE(kvIsValidFloat(-inf));
	EXPECT_TRUE(kvIsValidQuat(kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f }));
	// A length error of 1e-5 is already too much, so quaternions have to be normalized before they
	// pass.
	EXPECT_FALSE(kvIsValidQuat(kvQuat{ 0.0f, 0.0f, 0.0f, 1.00001f }));
	EXPECT_FALSE(kvIsValidQuat(kvQuat{ nan, 0.0f, 0.0f, 1.0f }));
	EXPECT_FALSE(kvIsValidTransform(kvTransform{ { inf, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f, 1.0f } }));

	float huge = KV_HUGE;
	// The limit itself is accepted for a box, unlike the ray below, whose maxFraction must stay
	// under KV_HUGE.
	EXPECT_TRUE(kvIsBoundedAABB(kvAABB{ { -huge, 0.0f, 0.0f }, { 1.0f, 1.0f, 1.0f } }));
	EXPECT_FALSE(kvIsBoundedAABB(kvAABB{ { -2.0f * huge, 0.0f, 0.0f }, { 1.0f, 1.0f, 1.0f } }));
	// A box of zero size is valid; one with a lower bound above its upper bound on a single axis
	// is not.
	EXPECT_TRUE(kvIsValidAABB(kvAABB{ { 1.0f, 1.0f, 1.0f }, { 1.0f, 1.0f, 1.0f } }));
	EXPECT_FALSE(kvIsValidAABB(kvAABB{ { 1.0f, 2.0f, 1.0f }, { 1.0f, 1.0f, 1.0f } }));
	EXPECT_FALSE(kvIsSaneAABB(kvAABB{ { nan, 0.0f, 0.0f }, { 1.0f, 1.0f, 1.0f } }));
	EXPECT_TRUE(kvIsValidPlane(kvPlane{ { 0.0f, 1.0f, 0.0f }, -2.0f }));
	EXPECT_FALSE(kvIsValidPlane(kvPlane{ { 0.0f, 1.1f, 0.0f }, 0.0f }));

	kvRayCastInput ray = { { 0.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 1.0f };
	EXPECT_TRUE(kvIsValidRay(&ray));
	ray.maxFraction = -0.1f;
	EXPECT_FALSE(kvIsValidRay(&ray));
	ray.maxFraction = huge;
	EXPECT_FALSE(kvIsValidRay(&ray));
}

TEST_F(MathTest, SegmentDistanceCases)
{
	struct Case
	{
		const char* name;
		kvVec3 p1, q1, p2, q2;
		// Expected fractions along p1-q1 and p2-q2. A segment shrunk to a point reports 0.
		// Parallel segments have many closest pairs, and the table pins one: fraction 0 on the
		// first, whose start projects to the middle of the second, 0.5.
		float f1, f2;
		float distance;
	} cases[] = {
		{ "two points", { 0, 0, 0 }, { 0, 0, 0 }, { 1, 0, 0 }, { 1, 0, 0 }, 0.0f, 0.0f, 1.0f },
		{ "point and segment", { 0, 1, 0 }, { 0, 1, 0 }, { -1, 0, 0 }, { 1, 0, 0 }, 0.0f, 0.5f, 1.0f },
		{ "segment and point", { -1, 0, 0 }, { 1, 0, 0 }, { 0.5f, 2, 0 }, { 0.5f, 2, 0 }, 0.75f, 0.0f, 2.0f },
		{ "crossing", { -1, 0, 0 }, { 1, 0, 0 }, { 0, -1, 1 }, { 0, 1, 1 }, 0.5f, 0.5f, 1.0f },
		{ "parallel overlapping", { 0, 0, 0 }, { 2, 0, 0 }, { -1, 1, 0 }, { 1, 1, 0 }, 0.0f, 0.5f, 1.0f },
		{ "past end of second", { 0, 0, 0 }, { 0, 1, 0 }, { 2, 5, 0 }, { 3, 5, 0 }, 1.0f, 0.0f, std::sqrt(4.0f + 16.0f) },
		{ "before start of second", { 0, 0, 0 }, { 1, 0, 0 }, { 3, 0, 0 }, { 5, 0, 0 }, 1.0f, 0.0f, 2.0f },
	};
	for (const Case& c : cases)
	{
		kvSegmentDistanceResult r = kvSegmentDistance(c.p1, c.q1, c.p2, c.q2);
		EXPECT_NEAR(r.fraction1, c.f1, 1e-6f) << c.name;
		EXPECT_NEAR(r.fraction2, c.f2, 1e-6f) << c.name;
		EXPECT_NEAR(kvDistance(r.closest1, r.closest2), c.distance, 1e-5f) << c.name;
	}

	// Against a brute-force sampling of both segments.
	std::mt19937 rng(11);
	for (int i = 0; i < 300; ++i)
	{
		kvVec3 p1 = RandomVec(rng, 2), q1 = RandomVec(rng, 2), p2 = RandomVec(rng, 2), q2 = RandomVec(rng, 2);
		kvSegmentDistanceResult r = kvSegmentDistance(p1, q1, p2, q2);
		float best = KV_FLT_MAX;
		for (int a = 0; a <= 100; ++a)
		{
			for (int b = 0; b <= 100; ++b)
			{
				best = std::fmin(best, kvDistance(kvLerp(p1, q1, a / 100.0f), kvLerp(p2, q2, b / 100.0f)));
			}
		}
		float d = kvDistance(r.closest1, r.closest2);
		// Sampled points lie on the segments, so their best distance can't be below the true
		// minimum, and the result may exceed it only by rounding.
		ASSERT_LE(d, best + 1e-4f) << "seed 11, case " << i;
		// A segment is at most 4 * sqrt(3), about 6.93 long, so samples are up to 0.07 apart and
		// the nearest is within 0.035 on each segment. The sampling can thus overshoot by about
		// 0.07, under the 0.1 allowed.
		ASSERT_GE(d, best - 0.1f) << "seed 11, case " << i;
	}
}

TEST_F(MathTest, LineDistanceHandlesParallelAndZeroDirections)
{
	// Arguments are point and direction for each line, and the fractions are multiples of the
	// direction, not limited to 0..1: the next case expects 3.
	kvLineDistanceResult r = kvLineDistance({ 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 });
	EXPECT_NEAR(r.fraction1, 0.0f, 1e-6f);
	EXPECT_NEAR(r.fraction2, 0.0f, 1e-6f);

	// Parallel lines have no single closest pair; the second fraction is fixed at 0 and its base
	// point is projected onto the first line.
	r = kvLineDistance({ 0, 0, 0 }, { 1, 0, 0 }, { 3, 1, 0 }, { 2, 0, 0 });
	EXPECT_NEAR(r.fraction1, 3.0f, 1e-6f);
	EXPECT_EQ(r.fraction2, 0.0f);

	// A zero direction leaves just the point, so the fraction is 0 and the closest point is the
	// base point exactly.
	r = kvLineDistance({ 1, 2, 3 }, { 0, 0, 0 }, { 3, 1, 0 }, { 2, 0, 0 });
	EXPECT_EQ(r.fraction1, 0.0f);
	EXPECT_TRUE(kvIsValidVec3(r.closest1));
	EXPECT_TRUE(kvVec3_IsEqual(r.closest1, kvVec3{ 1, 2, 3 }));
}

TEST_F(MathTest, PointToSegment)
{
	kvVec3 a = { 0, 0, 0 }, b = { 2, 0, 0 };
	// The function returns the closest point, not a length. Beyond either end it must be the
	// endpoint exactly, and a segment of zero length gives its start.
	EXPECT_TRUE(kvVec3_IsEqual(kvPointToSegmentDistance(a, b, { -1, 1, 0 }), a));
	EXPECT_TRUE(kvVec3_IsEqual(kvPointToSegmentDistance(a, b, { 3, 1, 0 }), b));
	EXPECT_NEAR(kvPointToSegmentDistance(a, b, { 0.5f, 1, 0 }).x, 0.5f, 1e-6f);
	EXPECT_TRUE(kvVec3_IsEqual(kvPointToSegmentDistance(a, a, { 0.5f, 1, 0 }), a));
}

TEST_F(MathTest, ClosestPointOnTriangleFeatures)
{
	kvVec3 a = { 0, 0, 0 }, b = { 2, 0, 0 }, c = { 0, 2, 0 };
	struct Case
	{
		const char* name;
		kvVec3 q;
		// Codes used here: 1 is the face, 3 to 5 the edges ab, bc and ca, 6 to 8 the vertices a, b
		// and c.
		int feature;
		kvVec3 point;
	} cases[] = {
		{ "face", { 0.5f, 0.5f, 3.0f }, 1, { 0.5f, 0.5f, 0.0f } },
		{ "edge ab", { 1.0f, -1.0f, 0.5f }, 3, { 1.0f, 0.0f, 0.0f } },
		{ "edge bc", { 2.0f, 2.0f, 0.0f }, 4, { 1.0f, 1.0f, 0.0f } },
		{ "edge ca", { -1.0f, 1.0f, 0.0f }, 5, { 0.0f, 1.0f, 0.0f } },
		{ "vertex a", { -1.0f, -1.0f, 1.0f }, 6, a },
		{ "vertex b beyond ab", { 3.0f, 0.0f, 0.0f }, 7, b },
		{ "vertex c", { -0.5f, 3.0f, 0.0f }, 8, c },
	};
	for (const Case& cs : cases)
	{
		kvTriangleClosestPoint r = kvClosestPointOnTriangle(a, b, c, cs.q);
		EXPECT_EQ(r.feature, cs.feature) << cs.name;
		EXPECT_NEAR(kvDistance(r.point, cs.point), 0.0f, 1e-5f) << cs.name;
	}
}

TEST_F(MathTest, ClosestPointOnCollinearTriangleIsFinite)
{
	struct Case
	{
		const char* name;
		kvVec3 a, b, c, q;
		kvVec3 expected;
	} cases[] = {
		{ "middle vertex between", { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 }, { 1.5f, 1, 0 }, { 1.5f, 0, 0 } },
		{ "all equal", { 1, 1, 1 }, { 1, 1, 1 }, { 1, 1, 1 }, { 2, 2, 2 }, { 1, 1, 1 } },
		{ "two equal", { 0, 0, 0 }, { 0, 0, 0 }, { 0, 3, 0 }, { 1, 1, 0 }, { 0, 1, 0 } },
		{ "far beyond", { 0, 0, 0 }, { 2, 0, 0 }, { 1, 0, 0 }, { 5, 0, 0 }, { 2, 0, 0 } },
	};
	for (const Case& cs : cases)
	{
		kvTriangleClosestPoint r = kvClosestPointOnTriangle(cs.a, cs.b, cs.c, cs.q);
		ASSERT_TRUE(kvIsValidVec3(r.point)) << cs.name;
		// On a collinear triangle several features can describe the same point, so any code from 1
		// to 8 is accepted and only the point is fixed.
		EXPECT_GE(r.feature, 1) << cs.name;
		EXPECT_LE(r.feature, 8) << cs.name;
		EXPECT_NEAR(kvDistance(r.point, cs.expected), 0.0f, 1e-5f) << cs.name;
	}
}

TEST_F(MathTest, ClosestPointOnRoundedCollinearTriangleIsOnItsNearestEdge)
{
	// Corners placed along one line in float arithmetic are collinear only up to rounding.
	const unsigned seed = 3;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
	for (int i = 0; i < 20000; ++i)
	{
		kvVec3 a = RandomVec(rng, 3), direction = RandomVec(rng, 3), q = RandomVec(rng, 3);
		// Both corners are a plus a random multiple of one direction, so they may fall on either
		// side of a and in any order.
		kvVec3 b = kvMulAdd(a, coordinate(rng), direction);
		kvVec3 c = kvMulAdd(a, coordinate(rng), direction);
		kvTriangleClosestPoint r = kvClosestPointOnTriangle(a, b, c, q);
		ASSERT_TRUE(kvIsValidVec3(r.point)) << "seed " << seed << ", case " << i;

		const kvVec3 corners[3] = { a, b, c };
		float best = KV_FLT_MAX;
		for (int e = 0; e < 3; ++e)
		{
			// With practically no area inside, the nearest of the three edges gives the distance
			// to the whole triangle. The modulo closes the loop from c back to a.
			best = std::fmin(best, kvDistance(kvPointToSegmentDistance(corners[e], corners[(e + 1) % 3], q), q));
		}
		ASSERT_NEAR(kvDistance(r.point, q), best, 1e-4f) << "seed " << seed << ", case " << i << ", feature " << r.feature;
	}
}

TEST_F(MathTest, ClosestPointOnTriangleMatchesBruteForce)
{
	std::mt19937 rng(5);
	std::uniform_real_distribution<float> unit(0.0f, 1.0f);
	for (int i = 0; i < 300; ++i)
	{
		kvVec3 a = RandomVec(rng, 2), b = RandomVec(rng, 2), c = RandomVec(rng, 2), q = RandomVec(rng, 3);
		kvTriangleClosestPoint r = kvClosestPointOnTriangle(a, b, c, q);
		float best = KV_FLT_MAX;
		for (int s = 0; s <= 60; ++s)
		{
			// Stopping at 60 - s keeps the two weights summing to at most 1, so each sample lies
			// in the triangle.
			for (int t = 0; t <= 60 - s; ++t)
			{
				kvVec3 p = kvAdd(a, kvAdd(kvMulSV(s / 60.0f, kvSub(b, a)), kvMulSV(t / 60.0f, kvSub(c, a))));
				best = std::fmin(best, kvDistance(p, q));
			}
		}
		float d = kvDistance(r.point, q);
		ASSERT_LE(d, best + 1e-4f) << "seed 5, case " << i;
		// Edges reach about 6.93, so grid steps reach about 0.116; the sampled best can exceed the
		// true distance by no more than that.
		ASSERT_GE(d, best - 0.15f) << "seed 5, case " << i;
	}
}

TEST_F(MathTest, InertiaRoutines)
{
	// Mass 12 cancels the 1/12 of the box formula, leaving sums of squared side lengths. The sides
	// are 2, 4 and 6, so x gets 16 + 36.
	kvMatrix3 box = kvBoxInertia(12.0f, { -1, -2, -3 }, { 1, 2, 3 });
	EXPECT_FLOAT_EQ(box.cx.x, 16.0f + 36.0f);
	EXPECT_FLOAT_EQ(box.cy.y, 4.0f + 36.0f);
	EXPECT_FLOAT_EQ(box.cz.z, 4.0f + 16.0f);
	// 2/5 * 2 * 3 * 3 = 7.2, with mass first and radius second.
	EXPECT_FLOAT_EQ(kvSphereInertia(2.0f, 3.0f).cy.y, 7.2f);
	// The axis runs along y: 12 * 1 / 2 = 6 about it, and 12 * (3 * 1 + 2 * 2) / 12 = 7 across it.
	kvMatrix3 cyl = kvCylinderInertia(12.0f, 1.0f, 2.0f);
	EXPECT_FLOAT_EQ(cyl.cx.x, 7.0f);
	EXPECT_FLOAT_EQ(cyl.cy.y, 6.0f);
	// Mass times the squared distance from each axis, such as 2 * (4 + 9) = 26 for x; off the
	// diagonal it is minus mass times the product, -2 * 1 * 2 = -4.
	kvMatrix3 s = kvSteiner(2.0f, { 1, 2, 3 });
	EXPECT_FLOAT_EQ(s.cx.x, 26.0f);
	EXPECT_FLOAT_EQ(s.cy.y, 20.0f);
	EXPECT_FLOAT_EQ(s.cz.z, 10.0f);
	EXPECT_FLOAT_EQ(s.cx.y, -4.0f);
	EXPECT_FLOAT_EQ(s.cz.y, -12.0f);
}

TEST_F(MathTest, RayCastAABBSlabs)
{
	kvAABB box = { { -1, -1, -1 }, { 1, 1, 1 } };
	// Starting values that no hit can produce show that both outputs are written, even for a
	// segment of zero length inside the box.
	float lo = -5.0f, hi = -5.0f;
	EXPECT_TRUE(kvRayCastAABB(&lo, &hi, { 0, 0, 0 }, { 0, 0, 0 }, box));
	EXPECT_EQ(lo, 0.0f);
	EXPECT_EQ(hi, 0.0f);

	// The segment is 6 long, enters at x = -1 after 2 and leaves at x = 1 after 4. In the next
	// case it starts inside, so the entry is held at 0.
	EXPECT_TRUE(kvRayCastAABB(&lo, &hi, { -3, 0, 0 }, { 3, 0, 0 }, box));
	EXPECT_NEAR(lo, 1.0f / 3.0f, 1e-6f);
	EXPECT_NEAR(hi, 2.0f / 3.0f, 1e-6f);

	EXPECT_TRUE(kvRayCastAABB(&lo, &hi, { 0, 0, 0 }, { 4, 0, 0 }, box));
	EXPECT_EQ(lo, 0.0f);
	EXPECT_NEAR(hi, 0.25f, 1e-6f);

	// A miss must leave both outputs untouched. The three misses are a segment parallel to a slab
	// and outside it, a single point outside, and a segment that stops short of the box.
	lo = hi = 9.0f;
	EXPECT_FALSE(kvRayCastAABB(&lo, &hi, { -3, 2, 0 }, { 3, 2, 0 }, box));
	EXPECT_FALSE(kvRayCastAABB(&lo, &hi, { 2, 2, 2 }, { 2, 2, 2 }, box));
	EXPECT_FALSE(kvRayCastAABB(&lo, &hi, { -3, 0, 0 }, { -2, 0, 0 }, box));
	EXPECT_EQ(lo, 9.0f);
	EXPECT_EQ(hi, 9.0f);
}

TEST_F(MathTest, InlineTransformOps)
{
	std::mt19937 rng(3);
	for (int i = 0; i < 200; ++i)
	{
		kvTransform a = { RandomVec(rng, 5), kvMakeQuatFromAxisAngle(kvNormalize(RandomVec(rng, 1)), RandomVec(rng, 3).x) };
		kvTransform b = { RandomVec(rng, 5), kvMakeQuatFromAxisAngle(kvNormalize(RandomVec(rng, 1)), RandomVec(rng, 3).x) };
		kvVec3 p = RandomVec(rng, 4);
		// The product applies b first and then a, which the stepwise line spells out.
		kvVec3 viaProduct = kvTransformPoint(kvMulTransforms(a, b), p);
		kvVec3 stepwise = kvTransformPoint(a, kvTransformPoint(b, p));
		ASSERT_NEAR(kvDistance(viaProduct, stepwise), 0.0f, 1e-4f);
		// This is b expressed in the frame of a, so applying it and then a must equal applying b
		// alone.
		kvTransform rel = kvInvMulTransforms(a, b);
		ASSERT_NEAR(kvDistance(kvTransformPoint(a, kvTransformPoint(rel, p)), kvTransformPoint(b, p)), 0.0f, 1e-4f);
		ASSERT_NEAR(kvDistance(kvInvTransformPoint(a, kvTransformPoint(a, p)), p), 0.0f, 1e-4f);
		kvMatrix3 m = kvMakeMatrixFromQuat(a.q);
		ASSERT_NEAR(kvDistance(kvMulMV(m, p), kvRotateVector(a.q, p)), 0.0f, 1e-4f);
		kvMatrix3 mi = kvInvertMatrix(m);
		ASSERT_NEAR(kvDistance(kvMulMV(mi, kvMulMV(m, p)), p), 0.0f, 1e-4f);
	}
	// A vector this short has a squared length of 1e-40, below the normal float range, and gives
	// the zero vector instead of a unit one. Callers can't count on unit length for such input.
	EXPECT_TRUE(kvVec3_IsEqual(kvNormalize(kvVec3{ 1e-20f, 0, 0 }), kvVec3_zero));
}
