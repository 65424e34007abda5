/*
 * Checks the capsule routines on hand-worked cases and, for ray casts, on random capsules compared
 * with a separate reference. Each test builds its own shapes and shares no variables with the
 * others, so the tests do not depend on their order. Several expectations use an upright capsule
 * along y with centres at -1 and 1 and radius 0.5, whose surface therefore reaches y = 1.5 on the
 * axis. Comparisons with a sphere cover the limit where both centres meet. The mover cases pass
 * through a shared checker that calls back into the engine.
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

class CapsuleTest : public KelvoTest
{
};

kvRayCastInput Ray(kvVec3 origin, kvVec3 translation, float maxFraction = 1.0f)
{
	return kvRayCastInput{ origin, translation, maxFraction };
}

TEST_F(CapsuleTest, RayCastCases)
{
	// Every row of the table is cast against this one capsule, so its numbers can be worked out
	// from a cylinder wall at distance 0.5 from the y axis and two round caps centred at y = -1
	// and y = 1.
	kvCapsule capsule = { { 0, -1, 0 }, { 0, 1, 0 }, 0.5f };
	struct Case
	{
		const char* name;
		kvRayCastInput ray;
		bool hit;
		float fraction;
		kvVec3 normal;
		kvVec3 point;
	};
	// The side ray travels 1.5 of 4 to reach x = -0.5, hence 0.375. At 0.3 off the axis the cap
	// stands sqrt(0.25 - 0.09) = 0.4 above its centre, so the ray stops at y = 1.4 after 3.6 of
	// 10. The slanted ray at 0.9 is at (0, -1.4, -0.3), which is 0.5 from the lower centre. A
	// start inside counts as a hit at fraction 0 with a zero normal.
	const Case cases[] = {
		{ "side", Ray({ -2, 0, 0 }, { 4, 0, 0 }), true, 0.375f, { -1, 0, 0 }, { -0.5f, 0, 0 } },
		{ "from inside", Ray({ 0, 0, 0 }, { 4, 0, 0 }), true, 0.0f, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "along the axis from beyond an end", Ray({ 0, 5, 0 }, { 0, -10, 0 }), true, 0.35f, { 0, 1, 0 }, { 0, 1.5f, 0 } },
		{ "into the lower cap at a slant", Ray({ 0, -5, -3 }, { 0, 4, 3 }), true, 0.9f, { 0, -0.8f, -0.6f },
		  { 0, -1.4f, -0.3f } },
		{ "off the axis from beyond an end", Ray({ 0.3f, 5, 0 }, { 0, -10, 0 }), true, 0.36f, { 0.6f, 0.8f, 0 },
		  { 0.3f, 1.4f, 0 } },
		{ "nearly parallel to the axis", Ray({ 0.5001f, 0.9f, 0 }, { -0.0002f, -1, 0 }), true, 0.5f, { 1, 0, 0 },
		  { 0.5f, 0.4f, 0 } },
		{ "parallel outside the radius", Ray({ 0.6f, 5, 0 }, { 0, -10, 0 }), false, 0, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "zero length outside", Ray({ 2, 0, 0 }, { 0, 0, 0 }), false, 0, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "beyond the limit", Ray({ -2, 0, 0 }, { 4, 0, 0 }, 0.3f), false, 0, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "entirely past one end", Ray({ -2, 1.6f, 0 }, { 4, 0.1f, 0 }), false, 0, { 0, 0, 0 }, { 0, 0, 0 } },
		{ "pointing away", Ray({ -2, 0, 0 }, { -4, 0, 0 }), false, 0, { 0, 0, 0 }, { 0, 0, 0 } },
	};

	for (const Case& c : cases)
	{
		kvCastOutput out = kvRayCastCapsule(&capsule, &c.ray);
		EXPECT_EQ(out.hit, c.hit) << c.name;
		EXPECT_NEAR(out.fraction, c.fraction, 1e-4f) << c.name;
		EXPECT_NEAR(out.normal.x, c.normal.x, 1e-4f) << c.name;
		EXPECT_NEAR(out.normal.y, c.normal.y, 1e-4f) << c.name;
		EXPECT_NEAR(out.normal.z, c.normal.z, 1e-4f) << c.name;
		EXPECT_NEAR(out.point.x, c.point.x, 1e-4f) << c.name;
		EXPECT_NEAR(out.point.y, c.point.y, 1e-4f) << c.name;
		EXPECT_NEAR(out.point.z, c.point.z, 1e-4f) << c.name;
		// Ray casts must report zero iterations on hits and misses alike. The miss rows also
		// require fraction, normal and point to be zero, so callers get a cleared result.
		EXPECT_EQ(out.iterations, 0) << c.name;
	}
}

TEST_F(CapsuleTest, RayCastMatchesBruteForce)
{
	const unsigned seed = 31337;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(-3.0f, 3.0f);
	std::uniform_real_distribution<float> r01(0.1f, 1.0f);
	int hits = 0, inside = 0;

	for (int trial = 0; trial < 4000; ++trial)
	{
		kvVec3 c1 = { 0.5f * u(rng), 0.5f * u(rng), 0.5f * u(rng) };
		// Every fourth capsule is nearly or exactly a sphere.
		kvVec3 c2 = trial % 4 == 0 ? kvMulAdd(c1, 1e-6f * (float)(trial % 3), kvVec3_one)
								   : kvVec3{ 0.5f * u(rng), 0.5f * u(rng), 0.5f * u(rng) };
		kvCapsule capsule = { c1, c2, r01(rng) };

		kvVec3 origin = { u(rng), u(rng), u(rng) };
		// The blend factor runs from 0 to 1, so the aim is a point on the segment. Scaling by 1.5
		// puts that point two thirds along the ray before the random shift of up to 1.5 per axis.
		kvVec3 aim = kvSub(kvLerp(c1, c2, 0.5f * (1.0f + u(rng) / 3.0f)), origin);
		kvVec3 translation = kvMulAdd(kvVec3{ 0.5f * u(rng), 0.5f * u(rng), 0.5f * u(rng) }, 1.5f, aim);
		if (trial % 7 == 0)
		{
			// Rays along the axis exercise the nearly-parallel branch.
			translation = kvMulAdd(kvMulSV(0.001f * u(rng), kvVec3_one), 2.0f * u(rng), kvSub(c2, c1));
		}
		// The fraction limit lies between 0.37 and 1, so some rays that would reach the capsule
		// end short of it and must miss.
		kvRayCastInput ray = Ray(origin, translation, 0.3f + 0.7f * r01(rng));

		RoundedSegmentRayReference ref = CastRayAgainstRoundedSegment(c1, c2, capsule.radius, ray, 1e-3);
		// Where the reference cannot decide at the given margin of 1e-3, either answer is
		// acceptable in float arithmetic, so the trial is left out.
		if (ref.decisive == false)
		{
			continue;
		}

		kvCastOutput out = kvRayCastCapsule(&capsule, &ray);
		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
		ASSERT_EQ(out.hit, ref.kind != 0) << where << " kind " << ref.kind;
		// Kind 2 is a hit on the surface from outside, kind 1 a start inside the capsule, and kind
		// 0 a miss.
		if (ref.kind == 2)
		{
			hits += 1;
			ASSERT_NEAR(out.fraction, ref.fraction, 2e-4) << where;
			ASSERT_NEAR(kvLength(out.normal), 1.0f, 1e-5f) << where;
			// The reported point is checked twice: once against the place the fraction gives along
			// the ray, and once against the capsule's own surface.
			kvVec3 along = kvMulAdd(ray.origin, out.fraction, ray.translation);
			ASSERT_NEAR(kvDistance(along, out.point), 0.0f, 5e-4f) << where;
			// The normal points from the segment's closest point through the hit point.
			kvVec3 core = kvPointToSegmentDistance(c1, c2, out.point);
			ASSERT_NEAR(kvDistance(kvMulAdd(core, capsule.radius, out.normal), out.point), 0.0f, 5e-4f) << where;
		}
		else if (ref.kind == 1)
		{
			inside += 1;
			ASSERT_EQ(out.fraction, 0.0f) << where;
			ASSERT_EQ(kvLengthSquared(out.normal), 0.0f) << where;
			ASSERT_EQ(out.point.x, ray.origin.x) << where;
		}
	}
	// These floors keep the test meaningful: without them a change that made most trials undecided
	// or missing would still pass.
	EXPECT_GT(hits, 500);
	EXPECT_GT(inside, 50);
}

TEST_F(CapsuleTest, CoincidentCentresCastLikeASphere)
{
	kvCapsule capsule = { { 0.5f, 0.25f, 0 }, { 0.5f, 0.25f, 0 }, 0.75f };
	kvSphere sphere = { { 0.5f, 0.25f, 0 }, 0.75f };
	// One ray enters from outside, one starts inside at about 0.11 from the centre, and one is cut
	// off by its limit at (1.5, 1.5, 1.5), still about 2.2 from the centre. The results are
	// compared exactly, so the capsule has to reduce to the sphere's arithmetic and not just come
	// close.
	const kvRayCastInput rays[] = {
		Ray({ -3, 0, 0 }, { 8, 0.5f, 0 }),
		Ray({ 0.6f, 0.2f, 0 }, { 1, 0, 0 }),
		Ray({ 3, 3, 3 }, { -3, -3, -3 }, 0.5f),
	};
	for (const kvRayCastInput& ray : rays)
	{
		kvCastOutput a = kvRayCastCapsule(&capsule, &ray);
		kvCastOutput b = kvRayCastSphere(&sphere, &ray);
		EXPECT_EQ(a.hit, b.hit);
		EXPECT_EQ(a.fraction, b.fraction);
		EXPECT_EQ(a.normal.x, b.normal.x);
		EXPECT_EQ(a.point.y, b.point.y);
	}
}

TEST_F(CapsuleTest, MassAlongEveryAxis)
{
	const float r = 0.5f, halfLength = 1.0f, density = 2.0f;
	kvCapsule upright = { { 0, -halfLength, 0 }, { 0, halfLength, 0 }, r };
	kvMassData md = kvComputeCapsuleMass(&upright, density);

	// The mass is a cylinder of length 2 plus two half spheres that together make one sphere. With
	// density 2 that gives about 3.1416 + 1.0472.
	float L = 2.0f * halfLength;
	float mc = density * 3.1415927f * r * r * L;
	float ms = density * 4.1887903f * r * r * r;
	EXPECT_FLOAT_EQ(md.mass, mc + ms);
	// Across the axis the caps sit away from the centre of mass, and the last term is the cost of
	// that shift: ms * (L * L / 4 + 3 * L * r / 8). The sum is about 2.788, against 0.497 about
	// the long axis.
	float ixx = mc * (L * L + 3.0f * r * r) / 12.0f + 0.4f * ms * r * r + ms * L * (2.0f * L + 3.0f * r) / 8.0f;
	float iyy = 0.5f * mc * r * r + 0.4f * ms * r * r;
	EXPECT_NEAR(md.rotationalInertia.cx.x, ixx, 1e-5f);
	EXPECT_NEAR(md.rotationalInertia.cy.y, iyy, 1e-5f);
	EXPECT_NEAR(md.rotationalInertia.cz.z, ixx, 1e-5f);

	// The same capsule lying along x, offset: the inertia rotates with it.
	kvCapsule lying = { { 2 - halfLength, 3, 0 }, { 2 + halfLength, 3, 0 }, r };
	// The inertia is taken about the centre of mass, so moving the capsule to (2, 3, 0) changes
	// the centre but not the values; only the small one moves from y to x.
	kvMassData ml = kvComputeCapsuleMass(&lying, density);
	EXPECT_FLOAT_EQ(ml.mass, md.mass);
	EXPECT_FLOAT_EQ(ml.center.x, 2.0f);
	EXPECT_FLOAT_EQ(ml.center.y, 3.0f);
	EXPECT_NEAR(ml.rotationalInertia.cx.x, iyy, 1e-5f);
	EXPECT_NEAR(ml.rotationalInertia.cy.y, ixx, 1e-5f);
	EXPECT_NEAR(ml.rotationalInertia.cz.z, ixx, 1e-5f);
	EXPECT_NEAR(ml.rotationalInertia.cx.y, 0.0f, 1e-5f);

	// Pointing down: the half-turn branch of the rotation.
	kvCapsule flipped = { { 0, halfLength, 0 }, { 0, -halfLength, 0 }, r };
	kvMassData mf = kvComputeCapsuleMass(&flipped, density);
	EXPECT_NEAR(mf.rotationalInertia.cy.y, iyy, 1e-5f);
	EXPECT_NEAR(mf.rotationalInertia.cx.x, ixx, 1e-5f);
}

TEST_F(CapsuleTest, ZeroLengthMassEqualsTheSphere)
{
	// With both centres equal the segment has no direction to build a rotation from, and the mass
	// data must still match a sphere's.
	kvCapsule capsule = { { 1, 2, 3 }, { 1, 2, 3 }, 0.8f };
	kvSphere sphere = { { 1, 2, 3 }, 0.8f };
	kvMassData a = kvComputeCapsuleMass(&capsule, 3.0f);
	kvMassData b = kvComputeSphereMass(&sphere, 3.0f);
	EXPECT_FLOAT_EQ(a.mass, b.mass);
	EXPECT_FLOAT_EQ(a.rotationalInertia.cx.x, b.rotationalInertia.cx.x);
	EXPECT_FLOAT_EQ(a.rotationalInertia.cy.y, b.rotationalInertia.cy.y);
	EXPECT_FLOAT_EQ(a.rotationalInertia.cz.z, b.rotationalInertia.cz.z);
	EXPECT_FLOAT_EQ(a.center.z, 3.0f);
}

TEST_F(CapsuleTest, BoundsCoverBothPlacements)
{
	kvCapsule capsule = { { 0, 0, 0 }, { 2, 0, 0 }, 0.5f };
	// A quarter turn about z followed by the shift maps the segment to (1, 1)-(1, 3). Adding the
	// radius gives x from 0.5 to 1.5 and y from 0.5 to 3.5.
	kvTransform turn = { { 1, 1, 0 }, kvMakeQuatFromAxisAngle({ 0, 0, 1 }, 0.5f * KV_PI) };
	kvAABB box = kvComputeCapsuleAABB(&capsule, turn);
	EXPECT_NEAR(box.lowerBound.x, 0.5f, 1e-6f);
	EXPECT_NEAR(box.upperBound.x, 1.5f, 1e-6f);
	EXPECT_NEAR(box.lowerBound.y, 0.5f, 1e-6f);
	EXPECT_NEAR(box.upperBound.y, 3.5f, 1e-6f);

	// The swept box is the union of the boxes at the two placements: the untransformed one
	// supplies -0.5 and 2.5 in x, the turned one the upper 3.5 in y.
	kvAABB swept = kvComputeSweptCapsuleAABB(&capsule, kvTransform_identity, turn);
	EXPECT_NEAR(swept.lowerBound.x, -0.5f, 1e-6f);
	EXPECT_NEAR(swept.upperBound.x, 2.5f, 1e-6f);
	EXPECT_NEAR(swept.lowerBound.y, -0.5f, 1e-6f);
	EXPECT_NEAR(swept.upperBound.y, 3.5f, 1e-6f);
}

TEST_F(CapsuleTest, OverlapAndShapeCast)
{
	kvCapsule capsule = { { 0, -1, 0 }, { 0, 1, 0 }, 0.5f };
	kvVec3 p = { 0, 0, 0 };
	kvShapeProxy ball = { &p, 1, 0.25f };
	// The transform moves the capsule, not the ball. The radii add up to 0.75, so an axis distance
	// of 0.7 overlaps and 0.76 does not.
	EXPECT_TRUE(kvOverlapCapsule(&capsule, { { -0.7f, -0.9f, 0 }, kvQuat_identity }, &ball));
	EXPECT_FALSE(kvOverlapCapsule(&capsule, { { -0.76f, 0, 0 }, kvQuat_identity }, &ball));
	// Past the end cap, the rounded end decides.
	EXPECT_FALSE(kvOverlapCapsule(&capsule, { { -0.6f, -1.6f, 0 }, kvQuat_identity }, &ball));

	kvVec3 start = { 3, 0.5f, 0 };
	kvShapeCastInput input = { { &start, 1, 0.25f }, { -6, 0, 0 }, 1.0f, false };
	kvCastOutput out = kvShapeCastCapsule(&capsule, &input);
	ASSERT_TRUE(out.hit);
	EXPECT_NEAR(out.normal.x, 1.0f, 1e-5f);
	EXPECT_NEAR(out.point.x, 0.5f, 1e-4f);
	EXPECT_NEAR(out.point.y, 0.5f, 1e-4f);
	// The gap is the distance from the ball's centre to the axis when the cast stops. It is
	// expected one slop less than the 0.75 at which the surfaces touch, within a quarter slop.
	float gap = 3.0f - 6.0f * out.fraction;
	EXPECT_NEAR(gap, 0.75f - KV_LINEAR_SLOP, 0.25f * KV_LINEAR_SLOP);
}

TEST_F(CapsuleTest, MoverPlanes)
{
	const float slop = KV_LINEAR_SLOP;
	kvCapsule capsule = { { 0, -1, 0 }, { 0, 1, 0 }, 0.5f };
	// The offset is the summed radii, 0.75, less the distance between the segments: 0.6 gives
	// 0.15, and exactly 0.75 still counts as touching. When the segments meet, or lie within half
	// a slop, their separation gives no usable direction, so the normal expected is at right
	// angles to the mover's own axis. The point is the one on the capsule's segment.
	const MoverPlaneCase cases[] = {
		{ "lying along the capsule's axis", { { 0, -0.5f, 0 }, { 0, 2, 0 }, 0.25f }, true, { 0, 0, -1 }, 0.75f,
		  { 0, -0.5f, 0 } },
		{ "crossing the axis", { { -1, 0.2f, 0 }, { 1, 0.2f, 0 }, 0.25f }, true, { 0, -1, 0 }, 0.75f, { 0, 0.2f, 0 } },
		{ "beside the capsule", { { 0.6f, -3, 0 }, { 0.6f, 3, 0 }, 0.25f }, true, { 1, 0, 0 }, 0.15f, { 0, -1, 0 } },
		{ "touching exactly", { { 0.75f, -3, 0 }, { 0.75f, 3, 0 }, 0.25f }, true, { 1, 0, 0 }, 0.0f, { 0, -1, 0 } },
		{ "slightly apart", { { 0.7501f, -3, 0 }, { 0.7501f, 3, 0 }, 0.25f }, false, { 0, 0, 0 }, 0, { 0, 0, 0 } },
		{ "above the top cap", { { 0, 1.5f, 0 }, { 0, 1.5f, 2 }, 0.25f }, true, { 0, 1, 0 }, 0.25f, { 0, 1, 0 } },
		{ "just off the axis", { { 0.5f * slop, 0.5f, -1 }, { 0.5f * slop, 0.5f, 1 }, 0.25f }, true, { 0, 1, 0 },
		  0.75f, { 0, 0.5f, 0 } },
	};

	ExpectMoverPlanes(cases, [&](kvPlaneResult* result, const kvCapsule* mover) {
		return kvCollideMoverAndCapsule(result, &capsule, mover);
	});
}

} // namespace
