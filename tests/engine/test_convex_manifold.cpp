// Contact manifolds of convex pairs: spheres, capsules and hulls.
#include "kv_test.h"

#include "collision/convex_manifold.h"
#include "kelvo/hull.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

// Checks the narrow-phase routines that turn a pair of convex shapes and B's pose relative to A
// into contact points, a normal and feature ids. Most tests place shapes by hand, so the expected
// separation, midpoint and normal can be worked out from sizes and offsets; the last ones draw
// random pairs from fixed seeds and compare against a distance query or a moved copy of the same
// pair. Results land in a LocalResult, which must go through Reset before each collide call.
// HullPair adds a separating-axis cache that survives from call to call, so repeated calls behave
// like successive frames.
class ConvexManifoldTest : public KelvoTest
{
};

// A manifold together with the storage for its points. Reset aims m.points at this object's own
// array, so a copied or moved LocalResult would still point into the old one; reset the new object
// instead. The 32 slots match the capacity that most calls pass.
struct LocalResult
{
	kvLocalManifold m;
	kvLocalManifoldPoint points[32];
};

// Clears the counts and points first and sets the pointer second, because the memset would wipe
// the pointer again in the other order. After this the point count is 0, so a routine that returns
// early without writing reads as no contact.
static void Reset(LocalResult* r)
{
	memset(r, 0, sizeof(*r));
	r->m.points = r->points;
}

static kvTransform Translation(float x, float y, float z)
{
	return kvTransform{ { x, y, z }, kvQuat_identity };
}

static void ExpectNearVec(kvVec3 a, kvVec3 b, float tolerance, const char* what)
{
	EXPECT_NEAR(a.x, b.x, tolerance) << what;
	EXPECT_NEAR(a.y, b.y, tolerance) << what;
	EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

// Spheres and capsules

TEST_F(ConvexManifoldTest, SpheresTouchOnlyWhenOverlapping)
{
	kvSphere unit = { { 0.0f, 0.0f, 0.0f }, 1.0f };
	LocalResult r;

	Reset(&r);
	// The radii add up to 2, so this leaves a gap of 0.01. The capsule and hull tests accept a
	// point across such a gap, but spheres must report nothing.
	kvCollideSpheres(&r.m, 32, &unit, &unit, Translation(2.01f, 0.0f, 0.0f));
	EXPECT_EQ(r.m.pointCount, 0) << "spheres have no speculative margin";

	Reset(&r);
	kvCollideSpheres(&r.m, 32, &unit, &unit, Translation(1.99f, 0.0f, 0.0f));
	ASSERT_EQ(r.m.pointCount, 1);
	EXPECT_NEAR(r.points[0].separation, -0.01f, 1e-5f);
	// A's surface is at x = 1 and B's at 1.99 - 1 = 0.99, so the contact point lies halfway
	// between them at 0.995.
	ExpectNearVec(r.points[0].point, { 0.995f, 0.0f, 0.0f }, 1e-5f, "midway point");
	ExpectNearVec(r.m.normal, { 1.0f, 0.0f, 0.0f }, 1e-6f, "normal");

	Reset(&r);
	kvSphere small = { { 0.0f, 0.0f, 0.0f }, 0.25f };
	kvCollideSpheres(&r.m, 32, &unit, &small, kvTransform_identity);
	ASSERT_EQ(r.m.pointCount, 1);
	// Equal centres give no direction to normalise, so the routine has to fall back to exactly +y;
	// hence the zero tolerance. The depth is the full radius sum, 0 - (1 + 0.25) = -1.25.
	ExpectNearVec(r.m.normal, kvVec3_axisY, 0.0f, "concentric normal");
	EXPECT_FLOAT_EQ(r.points[0].separation, -1.25f);

	Reset(&r);
	// The spheres overlap completely, so a count of 0 can come from the capacity alone.
	kvCollideSpheres(&r.m, 0, &unit, &unit, kvTransform_identity);
	EXPECT_EQ(r.m.pointCount, 0) << "capacity 0";
}

TEST_F(ConvexManifoldTest, SphereOnCapsuleAxisGetsUpNormal)
{
	kvCapsule capsule = { { -1.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 0.5f };
	kvSphere sphere = { { 0.0f, 0.0f, 0.0f }, 0.5f };
	LocalResult r;
	Reset(&r);
	// Centres whose closest axis point is computed exactly, so the distance is exactly zero.
	for (float x : { 0.0f, 0.5f, -1.0f })
	{
		Reset(&r);
		kvCollideCapsuleAndSphere(&r.m, 32, &capsule, &sphere, Translation(x, 0.0f, 0.0f));
		ASSERT_EQ(r.m.pointCount, 1);
		ExpectNearVec(r.m.normal, kvVec3_axisY, 0.0f, "normal");
		EXPECT_FLOAT_EQ(r.points[0].separation, -1.0f);
	}

	Reset(&r);
	// The centre lies past the capsule's end at x = 1, so the closest axis point is that end and
	// not a projection onto the infinite line. The offset is (0.5, 0.8), about 0.943 long, which
	// leaves a separation near -0.057.
	kvCollideCapsuleAndSphere(&r.m, 32, &capsule, &sphere, Translation(1.5f, 0.8f, 0.0f));
	ASSERT_EQ(r.m.pointCount, 1);
	float distance = sqrtf(0.5f * 0.5f + 0.8f * 0.8f);
	EXPECT_NEAR(r.points[0].separation, distance - 1.0f, 1e-6f);
}

TEST_F(ConvexManifoldTest, ParallelCapsulesGiveTwoPointsAtTheOverlapEnds)
{
	kvCapsule a = { { -1.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 0.25f };
	LocalResult r;
	Reset(&r);
	// B shifted by half its length along the axis and lying beside A, overlapping by 0.1.
	kvCollideCapsules(&r.m, 32, &a, &a, Translation(1.0f, 0.4f, 0.0f));
	// A covers x from -1 to 1 and B from 0 to 2, so the shared stretch runs from 0 to 1 and its
	// two ends become the points. The axes are 0.4 apart against a radius sum of 0.5, which gives
	// -0.1 at both.
	ASSERT_EQ(r.m.pointCount, 2);
	ExpectNearVec(r.m.normal, kvVec3_axisY, 1e-6f, "normal");
	kvFeaturePair ids[2] = { r.points[0].id, r.points[1].id };
	// Either order of the two points is accepted, but each id must appear once. That is also why
	// the x coordinates below are compared through min and max.
	EXPECT_TRUE((ids[0] == kvMakeFeaturePair(0, 0, 0, 0) && ids[1] == kvMakeFeaturePair(0, 1, 0, 1)) ||
				(ids[1] == kvMakeFeaturePair(0, 0, 0, 0) && ids[0] == kvMakeFeaturePair(0, 1, 0, 1)));
	float xs[2] = { r.points[0].point.x, r.points[1].point.x };
	EXPECT_NEAR(kvMinFloat(xs[0], xs[1]), 0.0f, 1e-6f);
	EXPECT_NEAR(kvMaxFloat(xs[0], xs[1]), 1.0f, 1e-6f);
	for (int32_t i = 0; i < 2; ++i)
	{
		EXPECT_NEAR(r.points[i].separation, -0.1f, 1e-6f);
		// A's surface is at y = 0.25 and B's underside at 0.4 - 0.25 = 0.15, which average to 0.2.
		EXPECT_NEAR(r.points[i].point.y, 0.2f, 1e-6f) << "midway between the surfaces";
	}
}

TEST_F(ConvexManifoldTest, CapsuleEdgeCases)
{
	const float slop = KV_LINEAR_SLOP;
	const float rSum = 0.5f;
	kvCapsule x = { { -1.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 0.25f };
	kvCapsule z = { { 0.0f, 0.0f, -1.0f }, { 0.0f, 0.0f, 1.0f }, 0.25f };
	// Half a slop long, so it is short enough to be handled as a sphere at one point instead of as
	// a segment.
	kvCapsule dot = { { 0.0f, 0.0f, 0.0f }, { 0.5f * slop, 0.0f, 0.0f }, 0.25f };

	// One row per branch of the capsule routine. A zero normal in a one-point row means that the
	// direction is free within the plane perpendicular to the axes. The two speculative rows
	// bracket the limit: a gap of four slops still yields a point, a gap of five yields none. The
	// capacity 1 row overlaps along its whole length, so the empty result is due to the missing
	// room for two points.
	struct Case
	{
		const char* name;
		const kvCapsule* a;
		const kvCapsule* b;
		kvTransform xf;
		int32_t capacity;
		int32_t pointCount;
		// Checked when pointCount is 1.
		kvVec3 normal;
		float separation;
	} cases[] = {
		{ "end to end with a gap", &x, &x, Translation(2.3f, 0.0f, 0.0f), 2, 1, { 1.0f, 0.0f, 0.0f }, 0.3f - rSum },
		{ "crossing axes", &x, &z, Translation(0.0f, 0.0f, 0.0f), 2, 1, { 0.0f, -1.0f, 0.0f }, -rSum },
		{ "crossing axes, B a hair above", &x, &z, Translation(0.0f, 0.01f * slop * 0.5f, 0.0f), 2, 1,
		  { 0.0f, 1.0f, 0.0f }, 0.005f * slop - rSum },
		{ "coincident axes", &x, &x, Translation(0.5f, 0.0f, 0.0f), 2, 1, { 0.0f, 0.0f, 0.0f }, -rSum },
		{ "short segment against a capsule", &dot, &x, Translation(0.2f, 0.3f, 0.0f), 2, 1, { 0.0f, 1.0f, 0.0f },
		  0.3f - rSum },
		{ "capsule against a short segment", &x, &dot, Translation(0.2f, 0.3f, 0.0f), 2, 1, { 0.0f, 1.0f, 0.0f },
		  0.3f - rSum },
		{ "two short segments", &dot, &dot, Translation(0.0f, 0.0f, 0.3f), 2, 1, { 0.0f, 0.0f, 1.0f }, 0.3f - rSum },
		{ "capacity 1", &x, &x, Translation(0.0f, 0.3f, 0.0f), 1, 0, {}, 0.0f },
		{ "exactly at the speculative limit", &x, &z, Translation(0.0f, rSum + 4.0f * (0.005f * kvGetLengthUnitsPerMeter()), 0.0f),
		  2, 1, { 0.0f, 1.0f, 0.0f }, 4.0f * slop },
		{ "beyond the speculative limit", &x, &z, Translation(0.0f, rSum + 5.0f * slop, 0.0f), 2, 0, {}, 0.0f },
	};
	for (const Case& c : cases)
	{
		LocalResult r;
		Reset(&r);
		kvCollideCapsules(&r.m, c.capacity, c.a, c.b, c.xf);
		ASSERT_EQ(r.m.pointCount, c.pointCount) << c.name;
		// Rows that expect no points carry placeholder values for the normal and separation, so
		// there is nothing further to compare.
		if (c.pointCount != 1)
		{
			continue;
		}
		// Needed on its own for coincident axes, where the check below looks only at the x
		// component and a zero normal would otherwise pass.
		EXPECT_NEAR(kvLength(r.m.normal), 1.0f, 1e-5f) << c.name;
		EXPECT_NEAR(r.points[0].separation, c.separation, 1e-5f) << c.name;
		if (kvLengthSquared(c.normal) > 0.0f)
		{
			ExpectNearVec(r.m.normal, c.normal, 1e-5f, c.name);
		}
		else
		{
			// Coincident axes: any normal perpendicular to them.
			EXPECT_NEAR(r.m.normal.x, 0.0f, 1e-6f) << c.name;
		}
	}
}

TEST_F(ConvexManifoldTest, CrossingCapsulesPushApartFromAToB)
{
	// B's centre sits below A's, axes crossing: the normal follows the centres, not a fixed side.
	kvCapsule a = { { -1.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 0.25f };
	kvCapsule b = { { 0.0f, 0.0f, -1.0f }, { 0.0f, 0.0f, 1.0f }, 0.25f };
	kvQuat tilt = kvMakeQuatFromAxisAngle(kvVec3_axisX, 0.3f);
	// Rotate B about the crossing point so its centre moves below A's axis.
	kvTransform xf = { kvVec3_zero, tilt };
	kvVec3 centerB = kvTransformPoint(xf, kvMulSV(0.5f, kvAdd(b.center1, b.center2)));
	LocalResult r;
	Reset(&r);
	kvCollideCapsules(&r.m, 2, &a, &b, xf);
	ASSERT_EQ(r.m.pointCount, 1);
	EXPECT_GE(kvDot(r.m.normal, centerB), 0.0f);
	// The contact between crossing segments must push along the common perpendicular, so the
	// normal is tested against both axis directions: A's x axis here and B's tilted z axis next.
	EXPECT_NEAR(kvDot(r.m.normal, kvVec3_axisX), 0.0f, 1e-6f);
	EXPECT_NEAR(kvDot(r.m.normal, kvRotateVector(tilt, kvVec3_axisZ)), 0.0f, 1e-6f);
	// The axes meet at the origin, so the distance between them is about 0 and the separation is
	// about minus the radius sum, -0.5.
	EXPECT_LT(r.points[0].separation, -0.49f);
}

// Hulls

static kvHull* RandomHull(std::mt19937& rng, int32_t pointCount, float size)
{
	std::uniform_real_distribution<float> u(-size, size);
	std::vector<kvVec3> points((size_t)pointCount);
	for (kvVec3& p : points)
	{
		p = { u(rng), u(rng), u(rng) };
	}
	// The caller owns the result and must hand it to kvDestroyHull. Callers are prepared for null:
	// the support test asserts against it and MakeRandomShape draws a new cloud.
	return kvCreateHull(points.data(), pointCount, 40);
}

// Four independent normal values have no preferred direction, so the normalised quaternion is
// uniform over all rotations. Uniform components would favour the corners of a cube.
static kvQuat RandomRotation(std::mt19937& rng)
{
	std::normal_distribution<float> g(0.0f, 1.0f);
	return kvNormalizeQuat(kvQuat{ g(rng), g(rng), g(rng), g(rng) });
}

// Exact rotation for test set-ups (the engine's own cosine is an approximation).
static kvQuat AxisAngle(kvVec3 axis, float radians)
{
	// A rotation quaternion holds the sine and cosine of half the angle. The axis must have unit
	// length, otherwise the result is not a unit quaternion.
	float h = 0.5f * radians;
	return kvQuat{ axis.x * sinf(h), axis.y * sinf(h), axis.z * sinf(h), cosf(h) };
}

// Reference answer for the packed search: the vertex with the smallest projection on d, that is,
// the one reaching farthest against d. The strict comparison leaves a tie with the lowest index,
// and the tie checks rely on that.
static int32_t BruteForceDeepest(const kvHull* hull, kvVec3 d)
{
	const kvVec3* p = kvGetHullPoints(hull);
	int32_t best = 0;
	for (int32_t i = 1; i < hull->vertexCount; ++i)
	{
		if (kvDot(p[i], d) < kvDot(p[best], d))
		{
			best = i;
		}
	}
	return best;
}

// The hull keeps its coordinates as three runs, all x, then all y, then all z, each padded to a
// multiple of four. With 6 vertices the padded length is 8, so y starts at 8 and z at 16. Both the
// padded and the true count are passed, since padding slots must not be returned as vertices.
template <typename Tag> static int32_t PackedDeepest(Tag tag, const kvHull* hull, kvVec3 d)
{
	const float* soa = kvGetHullSoaPoints(hull);
	int32_t padded = (hull->vertexCount + 3) & ~3;
	return kvFindPackedSupport(tag, soa, soa + padded, soa + 2 * padded, padded, hull->vertexCount, d,
							   kvAABB_Center(hull->aabb), kvAABB_Extents(hull->aabb));
}

TEST_F(ConvexManifoldTest, PackedSupportFormsAgreeAndFindTheDeepestVertex)
{
	const uint32_t seed = 7771u;
	std::mt19937 rng(seed);
	std::normal_distribution<float> g(0.0f, 1.0f);
	for (int32_t trial = 0; trial < 60; ++trial)
	{
		// Gives 4 to 103 points; four is the fewest that can enclose a volume.
		int32_t count = 4 + (int32_t)(rng() % 100u);
		kvHull* hull = RandomHull(rng, count, 0.1f + 3.0f * (float)(rng() % 100u) / 100.0f);
		ASSERT_NE(hull, nullptr);
		const kvVec3* points = kvGetHullPoints(hull);
		for (int32_t k = 0; k < 50; ++k)
		{
			kvVec3 d = kvNormalize(kvVec3{ g(rng), g(rng), g(rng) });
			int32_t vector = PackedDeepest(kvFloatTag{}, hull, d);
			int32_t scalar = PackedDeepest(kvScalarTag{}, hull, d);
			// The two forms must name the same index, not merely an equally good one. Otherwise
			// results could differ between the vector and the scalar path.
			ASSERT_EQ(vector, scalar) << "trial " << trial << " seed " << seed;
			ASSERT_GE(vector, 0);
			ASSERT_LT(vector, hull->vertexCount);
			// Keys lose their low 7 bits, so the pick is deepest up to that rounding.
			int32_t exact = BruteForceDeepest(hull, d);
			// Dropping low bits of a float costs an error in proportion to its size, so the
			// allowed shortfall grows with the hull.
			float scale = 4.0f * kvLength(kvAABB_Extents(hull->aabb));
			EXPECT_LE(kvDot(points[vector], d) - kvDot(points[exact], d), 1e-4f * scale) << "trial " << trial;
		}
		kvDestroyHull(hull);
	}

	// Raw clouds up to the 128-vertex limit, so the top index bits are exercised.
	for (int32_t trial = 0; trial < 200; ++trial)
	{
		// Counts run from 1 to 128, and 128 indices fill exactly the seven low bits that the keys
		// give up.
		int32_t count = 1 + (int32_t)(rng() % 128u);
		int32_t padded = (count + 3) & ~3;
		std::vector<float> soa(3 * (size_t)padded);
		std::uniform_real_distribution<float> u(-2.0f, 2.0f);
		// Starts inverted, so the first point sets both bounds.
		kvAABB box = { { KV_FLT_MAX, KV_FLT_MAX, KV_FLT_MAX }, { -KV_FLT_MAX, -KV_FLT_MAX, -KV_FLT_MAX } };
		std::vector<kvVec3> points((size_t)count);
		for (int32_t i = 0; i < count; ++i)
		{
			// Coarse coordinates make exact ties common.
			points[i] = { std::round(4.0f * u(rng)) / 4.0f, std::round(4.0f * u(rng)) / 4.0f, u(rng) };
			box.lowerBound = kvMin(box.lowerBound, points[i]);
			box.upperBound = kvMax(box.upperBound, points[i]);
		}
		for (int32_t i = 0; i < padded; ++i)
		{
			// Padding slots repeat point 0. They can tie with it but not beat it, and since ties
			// go to the lower index the answer stays below count.
			kvVec3 p = points[i < count ? i : 0];
			soa[i] = p.x;
			soa[padded + i] = p.y;
			soa[2 * padded + i] = p.z;
		}
		for (int32_t k = 0; k < 20; ++k)
		{
			// Odd k looks straight along y: k = 1 gives -y and k = 3 gives +y. The projection is
			// then just the y coordinate, which is rounded to quarters, so many points tie
			// exactly. Even k uses a random direction.
			kvVec3 d = (k & 1) ? kvVec3{ 0.0f, (k & 2) ? 1.0f : -1.0f, 0.0f } : kvNormalize(kvVec3{ g(rng), g(rng), g(rng) });
			int32_t vector = kvFindPackedSupport(kvFloatTag{}, soa.data(), soa.data() + padded, soa.data() + 2 * padded,
												 padded, count, d, kvAABB_Center(box), kvAABB_Extents(box));
			int32_t scalar = kvFindPackedSupport(kvScalarTag{}, soa.data(), soa.data() + padded, soa.data() + 2 * padded,
												 padded, count, d, kvAABB_Center(box), kvAABB_Extents(box));
			ASSERT_EQ(vector, scalar) << "cloud " << trial << " seed " << seed;
			ASSERT_LT(vector, count);
			int32_t exact = 0;
			for (int32_t i = 1; i < count; ++i)
			{
				if (kvDot(points[i], d) < kvDot(points[exact], d))
				{
					exact = i;
				}
			}
			EXPECT_LE(kvDot(points[vector], d) - kvDot(points[exact], d), 1e-4f) << "cloud " << trial;
			// Key rounding may pick a vertex that is slightly less deep, and the tie rule says
			// nothing about that case. When the depths are equal, exact is already the lowest such
			// index, so the pick has to be that very vertex.
			if (kvDot(points[vector], d) == kvDot(points[exact], d))
			{
				EXPECT_LE(vector, exact) << "ties go to the lower index, cloud " << trial;
			}
		}
	}

	// Ties: a box has four vertices equally deep along an axis; both forms take the lowest index.
	kvBoxHull box = kvMakeBoxHull(0.5f, 1.0f, 2.0f);
	// The six unit axes each tie the four corners of a face. The last direction is deliberately
	// not of unit length and ties two corners: x + y is -1.5 at both (-0.5, -1, -2) and (-0.5, -1,
	// 2).
	const kvVec3 axes[] = { { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, -1, 0 }, { 0, 0, 1 }, { 0, 0, -1 }, { 1, 1, 0 } };
	for (kvVec3 d : axes)
	{
		int32_t vector = PackedDeepest(kvFloatTag{}, &box.base, d);
		EXPECT_EQ(vector, PackedDeepest(kvScalarTag{}, &box.base, d));
		EXPECT_EQ(vector, BruteForceDeepest(&box.base, d)) << d.x << " " << d.y << " " << d.z;
	}
}

TEST_F(ConvexManifoldTest, PackedSupportBeyondItsStartValueStillNamesAVertex)
{
	// With this length scale the start value's float bits have low bits set; keys of a cloud far
	// larger than the design all exceed it, and the answer must still be a real vertex.
	float saved = kvGetLengthUnitsPerMeter();
	kvSetLengthUnitsPerMeter(0.0012345f);
	// The mask covers the seven bits where a key carries its vertex index. If they were all zero
	// in the start value, this test would not exercise the case it was built for.
	ASSERT_NE(kvFloatBits(KV_HUGE) & 0x7Fu, 0u);
	// Three real points and one padding slot that repeats the first. The count passed below is 3,
	// so index 3 would be a wrong answer even though its coordinates match point 0.
	float xs[4] = { 1000.0f, 6000.0f, 3000.0f, 1000.0f };
	float ys[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
	float zs[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
	kvAABB box = { { 1000.0f, 0.0f, 0.0f }, { 6000.0f, 0.0f, 0.0f } };
	int32_t vector = kvFindPackedSupport(kvFloatTag{}, xs, ys, zs, 4, 3, kvVec3_axisX, kvAABB_Center(box), kvAABB_Extents(box));
	int32_t scalar = kvFindPackedSupport(kvScalarTag{}, xs, ys, zs, 4, 3, kvVec3_axisX, kvAABB_Center(box), kvAABB_Extents(box));
	kvSetLengthUnitsPerMeter(saved);
	EXPECT_EQ(vector, scalar);
	EXPECT_GE(vector, 0);
	EXPECT_LT(vector, 3);
}

// One pair of hulls as it lives across frames: the result is rebuilt on each call while the cache
// carries over. Value-initialise it so the first call starts from an empty cache.
struct HullPair
{
	LocalResult r;
	kvSATCache cache;
};

// Resets the result but leaves the cache alone. Calling it again with a nearby pose is therefore
// the next frame, and a cache filled in beforehand reaches kvCollideHulls unchanged.
static void CollideHulls(HullPair* pair, const kvHull* a, const kvHull* b, kvTransform xf)
{
	Reset(&pair->r);
	kvCollideHulls(&pair->r.m, 32, a, b, &pair->cache, xf);
}

TEST_F(ConvexManifoldTest, BoxRestingOnBoxKeepsFourPointsAndItsCachedAxis)
{
	kvBoxHull ground = kvMakeBoxHull(2.0f, 0.5f, 2.0f);
	kvBoxHull box = kvMakeCubeHull(0.5f);
	HullPair pair = {};
	// The half heights add up to 1, so a height of 0.999 sinks the box by 0.001. Its underside is
	// at y = 0.499 and the ground's top at 0.5, which puts the points at 0.4995.
	kvTransform xf = Translation(0.1f, 0.999f, -0.2f);
	CollideHulls(&pair, &ground.base, &box.base, xf);
	ASSERT_EQ(pair.r.m.pointCount, 4);
	ExpectNearVec(pair.r.m.normal, kvVec3_axisY, 1e-6f, "normal from A to B");
	// The cache was empty, so this first answer must come from the full query.
	EXPECT_EQ(pair.cache.hit, 0);
	// The ground's top corners are as deep in the box as the box's are in the ground: a tie, so
	// either face may be the reference.
	EXPECT_TRUE(pair.cache.type == KV_SAT_FACE_A || pair.cache.type == KV_SAT_FACE_B) << (int)pair.cache.type;
	for (int32_t i = 0; i < 4; ++i)
	{
		EXPECT_NEAR(pair.r.points[i].separation, -0.001f, 1e-5f);
		EXPECT_NEAR(pair.r.points[i].point.y, 0.4995f, 1e-5f);
	}
	kvFeaturePair ids[4];
	for (int32_t i = 0; i < 4; ++i)
	{
		ids[i] = pair.r.points[i].id;
	}

	// Frame after frame with tiny jitter the cached axis answers and the ids persist.
	for (int32_t step = 0; step < 10; ++step)
	{
		// Slides x by 0.0001 a step and cycles the height through 0.999, 0.9989 and 0.9988. The
		// contact changes slightly but the same features stay in touch.
		kvTransform moved = Translation(0.1f + 0.0001f * step, 0.999f - 0.0001f * (step % 3), -0.2f);
		CollideHulls(&pair, &ground.base, &box.base, moved);
		ASSERT_EQ(pair.r.m.pointCount, 4) << "step " << step;
		EXPECT_EQ(pair.cache.hit, 1) << "step " << step;
		for (int32_t i = 0; i < 4; ++i)
		{
			// Ids are compared slot by slot, so the order of the points has to persist as well as
			// the set of ids.
			EXPECT_EQ(pair.r.points[i].id, ids[i]) << "step " << step;
		}
	}

	// Equal boxes: the face separations tie and face B is taken.
	kvBoxHull same = kvMakeCubeHull(0.5f);
	HullPair tie = {};
	CollideHulls(&tie, &same.base, &box.base, Translation(0.2f, 0.999f, 0.1f));
	ASSERT_EQ(tie.r.m.pointCount, 4);
	EXPECT_EQ(tie.cache.type, KV_SAT_FACE_B);
	ExpectNearVec(tie.r.m.normal, kvVec3_axisY, 1e-6f, "tie normal");
}

TEST_F(ConvexManifoldTest, SeparatedBoxesStoreTheirAxisAndReuseIt)
{
	kvBoxHull a = kvMakeCubeHull(0.5f);
	kvBoxHull b = kvMakeBoxHull(0.5f, 0.25f, 0.5f);
	HullPair pair = {};
	CollideHulls(&pair, &a.base, &b.base, Translation(0.0f, 1.5f, 0.0f));
	EXPECT_EQ(pair.r.m.pointCount, 0);
	EXPECT_TRUE(pair.cache.type == KV_SAT_FACE_A || pair.cache.type == KV_SAT_FACE_B) << (int)pair.cache.type;
	// The centres are 1.5 apart and the half heights are 0.5 and 0.25, which leaves 0.75. The
	// cache must hold this gap even though no points were made, since it lets the next call reject
	// the pair early.
	EXPECT_NEAR(pair.cache.separation, 0.75f, 1e-5f);
	EXPECT_EQ(pair.cache.hit, 0);

	CollideHulls(&pair, &a.base, &b.base, Translation(0.0f, 1.5f, 0.0f));
	EXPECT_EQ(pair.r.m.pointCount, 0);
	EXPECT_EQ(pair.cache.hit, 1);

	// Capacity below four: nothing happens, the cache keeps its bytes.
	kvSATCache before = pair.cache;
	Reset(&pair.r);
	// Calls the routine directly because CollideHulls fixes the capacity at 32. The gap in this
	// pose is 0.15, not the cached 0.75, so unchanged bytes in the cache show that no new result
	// was stored.
	kvCollideHulls(&pair.r.m, 3, &a.base, &b.base, &pair.cache, Translation(0.0f, 0.9f, 0.0f));
	EXPECT_EQ(pair.r.m.pointCount, 0);
	EXPECT_EQ(memcmp(&before, &pair.cache, sizeof(before)), 0);
}

TEST_F(ConvexManifoldTest, CrossedEdgesGiveTheEdgeContact)
{
	const float h = 0.5f;
	// Turning a cube by 45 degrees stands it on an edge, whose height is then half the face
	// diagonal, 0.5 * sqrt(2) or about 0.707. A turns about x and B about z, so the facing edges
	// are at right angles.
	kvBoxHull a = kvMakeTransformedBoxHull(h, h, h, { kvVec3_zero, AxisAngle(kvVec3_axisX, 0.25f * KV_PI) });
	kvBoxHull b = kvMakeTransformedBoxHull(h, h, h, { kvVec3_zero, AxisAngle(kvVec3_axisZ, 0.25f * KV_PI) });
	// A's top edge runs along x, B's bottom edge along z, overlapping by 0.01.
	float reach = h * sqrtf(2.0f);
	HullPair pair = {};
	CollideHulls(&pair, &a.base, &b.base, Translation(0.05f, 2.0f * reach - 0.01f, -0.03f));
	ASSERT_EQ(pair.r.m.pointCount, 1);
	EXPECT_EQ(pair.cache.type, KV_SAT_EDGES);
	ExpectNearVec(pair.r.m.normal, kvVec3_axisY, 1e-4f, "edge normal");
	EXPECT_NEAR(pair.r.points[0].separation, -0.01f, 1e-4f);
	// A's edge runs along z = 0 and B's along x = 0.05, so they cross at (0.05, 0) seen from
	// above. In height the edges are at reach and reach - 0.01, and the midpoint is reach - 0.005.
	ExpectNearVec(pair.r.points[0].point, { 0.05f, reach - 0.005f, 0.0f }, 1e-4f, "edge point");
	kvFeaturePair id = pair.r.points[0].id;
	// Two of the four bytes are pinned here. The other two are covered by comparing the whole id
	// after the second call.
	EXPECT_EQ(id & 0xFF, 0u);
	EXPECT_EQ((id >> 16) & 0xFF, 1u);

	// Sinks B by a further 0.0001, close enough for the cached edge pair to answer again and
	// produce the same id.
	CollideHulls(&pair, &a.base, &b.base, Translation(0.05f, 2.0f * reach - 0.0101f, -0.03f));
	ASSERT_EQ(pair.r.m.pointCount, 1);
	EXPECT_EQ(pair.cache.hit, 1);
	EXPECT_EQ(pair.r.points[0].id, id);
}

TEST_F(ConvexManifoldTest, YawedBoxOctagonReducesToFourVertices)
{
	kvBoxHull a = kvMakeCubeHull(0.5f);
	kvBoxHull b = kvMakeCubeHull(0.5f);
	kvQuat yaw = AxisAngle(kvVec3_axisY, 0.25f * KV_PI);
	kvTransform xf = { { 0.0f, 0.999f, 0.0f }, yaw };
	HullPair pair = {};
	CollideHulls(&pair, &a.base, &b.base, xf);
	ASSERT_EQ(pair.r.m.pointCount, 4);
	// Equal face separations: B's bottom face is the reference, so the reduction runs in B's frame
	// with n = -y there and w = normalise(-0.67, 0, -0.42).
	ASSERT_EQ(pair.cache.type, KV_SAT_FACE_B);
	kvVec3 w = kvRotateVector(yaw, kvNormalize(kvVec3{ -0.67f, 0.0f, -0.42f }));

	// The two squares meet in a regular octagon with vertices at 22.5 + 45k degrees.
	const float radius = 0.5f / cosf(KV_PI / 8.0f);
	// Built in the plane y = 0, so only the horizontal layout is compared. The octagon's flat
	// sides touch the cubes' sides at 0.5, which makes its corner radius 0.5 / cos(22.5 degrees),
	// about 0.541.
	kvVec3 octagon[8];
	int32_t first = 0;
	for (int32_t k = 0; k < 8; ++k)
	{
		float angle = KV_PI / 8.0f + k * KV_PI / 4.0f;
		octagon[k] = { radius * cosf(angle), 0.0f, radius * sinf(angle) };
		// The starting vertex depends on w and is searched for instead of written down. If it is
		// 3, the expected list becomes 3, 7, 5, 1.
		if (kvDot(octagon[k], w) > kvDot(octagon[first], w))
		{
			first = k;
		}
	}
	// Kept: the vertex farthest along w, the one farthest from it, the one spanning the largest
	// triangle with those (either of the two across the diagonal) and the one farthest outside it.
	int32_t expected[4] = { first, (first + 4) % 8, (first + 2) % 8, (first + 6) % 8 };
	for (int32_t i = 0; i < 4; ++i)
	{
		kvVec3 p = pair.r.points[i].point;
		EXPECT_NEAR(p.y, 0.4995f, 1e-5f);
		// The height has been checked, and the table lies at y = 0, so it is dropped before
		// measuring the distance.
		p.y = 0.0f;
		int32_t k = expected[i];
		// The first two points have a fixed place. The last two may come in either order, and 5 -
		// i swaps slot 2 with slot 3.
		if (i >= 2 && kvDistance(p, octagon[k]) > 1e-4f)
		{
			k = expected[5 - i];
		}
		EXPECT_LT(kvDistance(p, octagon[k]), 1e-4f) << "point " << i << " should be octagon vertex " << k;
	}
}

TEST_F(ConvexManifoldTest, FaceBuilderFailsWhenTheClipOrDistanceRulesItOut)
{
	kvBoxHull a = kvMakeCubeHull(0.5f);
	kvBoxHull b = kvMakeCubeHull(0.5f);
	// The face builder expects a face of A and the vertex of B that reaches farthest against that
	// face's normal. Both are looked up here because the test calls the builder directly, without
	// the query that normally chooses them.
	int32_t top = kvFindHullSupportFace(&a.base, kvVec3_axisY);
	int32_t bottom = kvFindHullSupportVertex(&b.base, kvNeg(kvVec3_axisY));
	struct Case
	{
		const char* name;
		kvTransform xf;
	} cases[] = {
		// B's faces around its low vertex all lie beside A's top face: fewer than three remain.
		{ "incident face outside the reference face", Translation(1.5f, 0.99f, 0.0f) },
		// Clipped, but every point is farther than the speculative distance.
		{ "all clipped points too far", Translation(0.1f, 1.05f, 0.0f) },
	};
	for (const Case& c : cases)
	{
		LocalResult r;
		Reset(&r);
		// Filled with nonzero values so that the comparison with a zeroed cache can tell a real
		// clearing from an untouched cache. In the first row B's underside spans x from 1 to 2,
		// clear of A's face, which ends at 0.5; in the second the gap is 0.05.
		kvSATCache cache = { 1.0f, KV_SAT_FACE_A, 3, 4, 1 };
		EXPECT_FALSE(kvBuildFaceAContact(&r.m, 32, &a.base, &b.base, top, bottom, c.xf, &cache)) << c.name;
		EXPECT_EQ(r.m.pointCount, 0) << c.name;
		kvSATCache zero = {};
		EXPECT_EQ(memcmp(&cache, &zero, sizeof(cache)), 0) << c.name << ": cache zeroed";
	}
}

TEST_F(ConvexManifoldTest, CachedIndicesBeyondTheHullRunTheFullQuery)
{
	kvBoxHull a = kvMakeCubeHull(0.5f);
	kvBoxHull b = kvMakeCubeHull(0.5f);
	// Caches whose indices do not suit a cube. For example, a cube has faces 0 to 5, so face 6 is
	// the first one past the end. Such entries must be turned down before they are used to index
	// the hull.
	const kvSATCache stale[] = {
		{ 0.0f, KV_SAT_FACE_A, 200, 0, 0 }, { 0.0f, KV_SAT_FACE_B, 0, 6, 0 }, { 0.0f, KV_SAT_EDGES, 23, 0, 0 },
		{ 0.0f, KV_SAT_EDGES, 0, 24, 0 },   { 0.0f, KV_SAT_EDGES, 254, 254, 0 },
	};
	for (const kvSATCache& c : stale)
	{
		HullPair pair = {};
		pair.cache = c;
		CollideHulls(&pair, &a.base, &b.base, Translation(0.1f, 0.99f, 0.0f));
		// The bad cache must not change the outcome: the boxes overlap by 0.01 and give the usual
		// four points, with hit at 0 because the full query ran.
		EXPECT_EQ(pair.r.m.pointCount, 4) << "type " << (int)c.type;
		EXPECT_EQ(pair.cache.hit, 0);
	}
}

TEST_F(ConvexManifoldTest, IncidentFaceAndHullFaceClip)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	const kvHull* hull = &box.base;
	const kvVec3* points = kvGetHullPoints(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	const kvVec3 normals[] = { { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, -1, 0 }, { 0, 0, 1 }, { 0, 0, -1 } };
	for (int32_t v = 0; v < hull->vertexCount; ++v)
	{
		for (kvVec3 d : normals)
		{
			// Only faces that touch the vertex can answer; those whose normal opposes d must win.
			if (kvDot(points[v], d) > 0.0f)
			{
				continue;
			}
			int32_t face = kvFindIncidentFace(hull, v, d);
			EXPECT_NEAR(kvDot(planes[face].normal, d), -1.0f, 1e-6f) << "vertex " << v;
		}
	}

	int32_t top = kvFindHullSupportFace(hull, kvVec3_axisY);
	// Crosses the whole top face at height 0.6. Clipping uses the planes around the face and not
	// the face itself, so being above it does not matter, and x is cut from -2..2 to -0.5..0.5.
	kvClipVertex across[2] = { { { -2.0f, 0.6f, 0.1f }, 0.0f, 1 }, { { 2.0f, 0.6f, 0.1f }, 0.0f, 2 } };
	ASSERT_EQ(kvClipSegmentToHullFace(across, hull, top), 2);
	EXPECT_NEAR(kvMinFloat(across[0].point.x, across[1].point.x), -0.5f, 1e-6f);
	EXPECT_NEAR(kvMaxFloat(across[0].point.x, across[1].point.x), 0.5f, 1e-6f);

	kvClipVertex outside[2] = { { { 0.7f, 0.6f, -0.3f }, 0.0f, 1 }, { { 0.9f, 0.6f, 0.3f }, 0.0f, 2 } };
	EXPECT_EQ(kvClipSegmentToHullFace(outside, hull, top), 0);
	// Starts exactly on the side plane x = 0.5 and runs outwards. Only a single point would be
	// left, and that counts as no segment.
	kvClipVertex touching[2] = { { { 0.5f, 0.6f, 0.0f }, 0.0f, 1 }, { { 0.9f, 0.6f, 0.0f }, 0.0f, 2 } };
	EXPECT_EQ(kvClipSegmentToHullFace(touching, hull, top), 0);
}

// Hull against sphere and capsule

TEST_F(ConvexManifoldTest, SphereAgainstBoxCases)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	kvSphere sphere = { { 0.0f, 0.0f, 0.0f }, 0.25f };
	// Expected gaps are centre height less 0.5 for the face and 0.25 for the radius: 0.76 gives
	// 0.01. For a centre inside the box, the distance to the nearest face counts as negative, so
	// at x = 0.4 the result is -0.1 - 0.25.
	struct Case
	{
		const char* name;
		kvVec3 center;
		int32_t pointCount;
		kvVec3 normal;
		float separation;
	} cases[] = {
		{ "resting with a gap", { 0.1f, 0.76f, 0.2f }, 1, { 0, 1, 0 }, 0.01f },
		{ "centre inside, nearest +x", { 0.4f, 0.1f, 0.0f }, 1, { 1, 0, 0 }, -0.1f - 0.25f },
		{ "beyond the speculative distance", { 0.0f, 0.8f, 0.0f }, 0, {}, 0.0f },
	};
	for (const Case& c : cases)
	{
		LocalResult r;
		Reset(&r);
		kvSimplexCache cache = {};
		kvCollideHullAndSphere(&r.m, 1, &box.base, &sphere, &cache, Translation(c.center.x, c.center.y, c.center.z));
		ASSERT_EQ(r.m.pointCount, c.pointCount) << c.name;
		if (c.pointCount == 0)
		{
			kvSimplexCache zero = {};
			// The cache went in empty, so this shows that a miss leaves no simplex behind for the
			// next call.
			EXPECT_EQ(memcmp(&cache, &zero, sizeof(zero)), 0) << c.name << ": cache cleared";
			continue;
		}
		ExpectNearVec(r.m.normal, c.normal, 1e-5f, c.name);
		EXPECT_NEAR(r.points[0].separation, c.separation, 1e-5f) << c.name;
	}
}

TEST_F(ConvexManifoldTest, CapsuleAgainstBoxCases)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	const float r = 0.1f;
	// Heights are measured from the face at 0.5 plus the radius 0.1, so 0.61 gives 0.01 and 0.45
	// gives -0.15. In the tilted row by the face edge, the end is offset (0.06, 0.06) from the
	// edge, hence the diagonal normal and the 0.06 * sqrt(2) distance.
	struct Case
	{
		const char* name;
		kvVec3 c1, c2;
		int32_t capacity;
		int32_t pointCount;
		kvVec3 normal;
		// The smaller separation of the points.
		float separation;
	} cases[] = {
		{ "lying flat on the face", { -0.3f, 0.61f, 0.0f }, { 0.3f, 0.61f, 0.0f }, 2, 2, { 0, 1, 0 }, 0.01f },
		{ "hanging over the face edge", { 0.2f, 0.6f, 0.0f }, { 0.8f, 0.6f, 0.0f }, 2, 2, { 0, 1, 0 }, 0.0f },
		{ "tilted, one end by the face edge", { 0.56f, 0.56f, 0.0f }, { 1.0f, 1.2f, 0.0f }, 2, 1,
		  { 0.70710678f, 0.70710678f, 0 }, 0.06f * 1.41421356f - 0.1f },
		{ "tilted, lower end over the face", { 0.0f, 0.61f, 0.0f }, { 0.3f, 1.0f, 0.0f }, 2, 2, { 0, 1, 0 }, 0.01f },
		{ "capacity 1", { -0.3f, 0.61f, 0.0f }, { 0.3f, 0.61f, 0.0f }, 1, 0, {}, 0.0f },
		{ "segment through the top face", { 0.1f, 0.45f, 0.0f }, { 0.1f, 1.0f, 0.0f }, 2, 2, { 0, 1, 0 }, -0.15f },
	};
	for (const Case& c : cases)
	{
		kvCapsule capsule = { c.c1, c.c2, r };
		LocalResult res;
		Reset(&res);
		kvSimplexCache cache = {};
		kvCollideHullAndCapsule(&res.m, c.capacity, &box.base, &capsule, &cache, kvTransform_identity);
		ASSERT_EQ(res.m.pointCount, c.pointCount) << c.name;
		if (c.pointCount == 0)
		{
			continue;
		}
		ExpectNearVec(res.m.normal, c.normal, 1e-4f, c.name);
		float s = res.points[0].separation;
		if (c.pointCount == 2)
		{
			// The two ends of a tilted capsule have different depths, and the table lists the
			// deeper one. In the row with the lower end over the face the other end is 0.4 away
			// and is still kept as a point.
			s = kvMinFloat(s, res.points[1].separation);
			// Unlike the parallel capsule test, this fixes the order: the first id belongs in slot
			// 0 and the second in slot 1.
			EXPECT_EQ(res.points[0].id, kvMakeFeaturePair(0, 0, 0, 0)) << c.name;
			EXPECT_EQ(res.points[1].id, kvMakeFeaturePair(0, 1, 0, 1)) << c.name;
		}
		EXPECT_NEAR(s, c.separation, 1e-4f) << c.name;
	}

	// Hanging over the edge: the clipped end sits on the side plane x = 0.5.
	kvCapsule hanging = { { 0.2f, 0.6f, 0.0f }, { 0.8f, 0.6f, 0.0f }, r };
	LocalResult res;
	Reset(&res);
	kvSimplexCache cache = {};
	kvCollideHullAndCapsule(&res.m, 2, &box.base, &hanging, &cache, kvTransform_identity);
	ASSERT_EQ(res.m.pointCount, 2);
	EXPECT_NEAR(kvMaxFloat(res.points[0].point.x, res.points[1].point.x), 0.5f, 1e-6f);
}

TEST_F(ConvexManifoldTest, CapsuleThroughABoxCornerTakesTheEdge)
{
	// The axis passes just inside the box's +x+y edge, square to it: the edge axis beats both faces.
	kvBoxHull box = kvMakeCubeHull(0.5f);
	// The segment's middle is (0.45, 0.45, 0), 0.05 inside both faces and 0.05 * sqrt(2) from the
	// edge at (0.5, 0.5). With the radius this makes the separation about -0.121.
	kvCapsule capsule = { { 0.7f, 0.2f, -0.3f }, { 0.2f, 0.7f, 0.3f }, 0.05f };
	LocalResult res;
	Reset(&res);
	kvSimplexCache cache = {};
	kvCollideHullAndCapsule(&res.m, 2, &box.base, &capsule, &cache, kvTransform_identity);
	ASSERT_EQ(res.m.pointCount, 1);
	EXPECT_NEAR(res.points[0].separation, -0.05f * 1.41421356f - 0.05f, 1e-5f);
	// The top byte is masked off, so the test does not depend on the value stored there.
	EXPECT_EQ(res.points[0].id & 0x00FFFFFFu, kvMakeFeaturePair(0, 0, 1, 0)) << std::hex << res.points[0].id;
	EXPECT_NEAR(res.m.normal.x, res.m.normal.y, 1e-4f);
	// Equal x and y alone would also fit a normal pointing into the box. Requiring a clearly
	// positive x fixes the outward direction, where both are about 0.707.
	EXPECT_GT(res.m.normal.x, 0.5f);
}

// Random convex pairs

enum ShapeKind
{
	// The values index s_kindNames, so the names there must keep this order.
	kindSphere,
	kindCapsule,
	kindHull,
};

// A shape of one of three kinds; the kind decides which of the other fields is meant. It owns its
// hull and destroys it, so copying is disabled: two copies would destroy the same hull twice.
struct TestShape
{
	ShapeKind kind = kindSphere;
	kvSphere sphere = {};
	kvCapsule capsule = {};
	kvHull* hull = nullptr;

	TestShape() = default;
	TestShape(const TestShape&) = delete;
	TestShape& operator=(const TestShape&) = delete;
	~TestShape()
	{
		if (hull != nullptr)
		{
			kvDestroyHull(hull);
		}
	}

	float Radius() const { return kind == kindSphere ? sphere.radius : (kind == kindCapsule ? capsule.radius : 0.0f); }

	// The points that, wrapped in their convex hull and grown by Radius(), make up the shape: one
	// for a sphere, two for a capsule, the vertices for a hull. This lets CoreDistance treat the
	// kinds alike.
	std::vector<kvVec3> Core() const
	{
		if (kind == kindSphere)
		{
			return { sphere.center };
		}
		if (kind == kindCapsule)
		{
			return { capsule.center1, capsule.center2 };
		}
		const kvVec3* p = kvGetHullPoints(hull);
		return std::vector<kvVec3>(p, p + hull->vertexCount);
	}
};

static const char* s_kindNames[] = { "sphere", "capsule", "hull" };

// Expects a freshly constructed shape. The hull branch loops until the pointer is set, so a shape
// that already had a hull would keep the old one, and the box branch would lose it.
static void MakeRandomShape(TestShape* shape, ShapeKind kind, std::mt19937& rng)
{
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	std::uniform_real_distribution<float> unit(0.0f, 1.0f);
	shape->kind = kind;
	if (kind == kindSphere)
	{
		shape->sphere = { { 0.3f * u(rng), 0.3f * u(rng), 0.3f * u(rng) }, 0.1f + 0.5f * unit(rng) };
	}
	else if (kind == kindCapsule)
	{
		kvVec3 c1 = { 0.3f * u(rng), 0.3f * u(rng), 0.3f * u(rng) };
		kvVec3 d = kvNormalize(kvVec3{ u(rng), u(rng), u(rng) });
		// Some capsules are shorter than the slop and must collide as spheres.
		float length = unit(rng) < 0.1f ? 0.5f * KV_LINEAR_SLOP : 0.1f + 1.1f * unit(rng);
		shape->capsule = { c1, kvMulAdd(c1, length, d), 0.05f + 0.45f * unit(rng) };
	}
	else if (unit(rng) < 0.3f)
	{
		kvBoxHull box = kvMakeBoxHull(0.1f + 0.6f * unit(rng), 0.1f + 0.6f * unit(rng), 0.1f + 0.6f * unit(rng));
		// The box lives on the stack, while the destructor calls kvDestroyHull, so the shape needs
		// a hull of its own.
		shape->hull = kvCloneHull(&box.base);
	}
	else
	{
		// A random cloud may fail to give a hull; a new one is then drawn from the same generator,
		// which keeps the sequence repeatable for a given seed.
		while (shape->hull == nullptr)
		{
			shape->hull = RandomHull(rng, 6 + (int32_t)(rng() % 25u), 0.2f + 0.6f * unit(rng));
		}
	}
}

// Dispatches as the contact register table would: the hull or capsule is shape A.
static bool CollidePair(kvLocalManifold* m, const TestShape& a, const TestShape& b, kvTransform xf)
{
	// Fresh caches for each call, so a result depends on the pair and pose alone and not on an
	// earlier trial.
	kvSimplexCache simplex = {};
	kvSATCache sat = {};
	if (a.kind == kindSphere && b.kind == kindSphere)
	{
		kvCollideSpheres(m, 32, &a.sphere, &b.sphere, xf);
	}
	else if (a.kind == kindCapsule && b.kind == kindSphere)
	{
		kvCollideCapsuleAndSphere(m, 32, &a.capsule, &b.sphere, xf);
	}
	else if (a.kind == kindCapsule && b.kind == kindCapsule)
	{
		kvCollideCapsules(m, 32, &a.capsule, &b.capsule, xf);
	}
	else if (a.kind == kindHull && b.kind == kindSphere)
	{
		kvCollideHullAndSphere(m, 32, a.hull, &b.sphere, &simplex, xf);
	}
	else if (a.kind == kindHull && b.kind == kindCapsule)
	{
		kvCollideHullAndCapsule(m, 32, a.hull, &b.capsule, &simplex, xf);
	}
	else if (a.kind == kindHull && b.kind == kindHull)
	{
		kvCollideHulls(m, 32, a.hull, b.hull, &sat, xf);
	}
	else
	{
		// Reached for orders the routines do not take, such as a sphere as A with a capsule as B.
		// The pairs in s_pairs avoid them.
		return false;
	}
	return true;
}

// Distance between the bare cores, with both radii left out, so callers compare it with the radius
// sum themselves. It is independent of the manifold code and therefore serves as the reference.
static float CoreDistance(const std::vector<kvVec3>& a, const std::vector<kvVec3>& b, kvTransform xf)
{
	kvDistanceInput input;
	input.proxyA = { a.data(), (int32_t)a.size(), 0.0f };
	input.proxyB = { b.data(), (int32_t)b.size(), 0.0f };
	input.transform = xf;
	input.useRadii = false;
	kvSimplexCache cache = {};
	return kvShapeDistance(&input, &cache, nullptr, 0).distance;
}

// Pulls points towards their mean, which lies inside their convex hull, so the shrunk hull stays
// within the original. The list must not be empty, because the mean divides by its size.
static std::vector<kvVec3> Shrink(std::vector<kvVec3> points, float factor)
{
	kvVec3 c = kvVec3_zero;
	for (kvVec3 p : points)
	{
		c = kvAdd(c, p);
	}
	c = kvMulSV(1.0f / (float)points.size(), c);
	for (kvVec3& p : points)
	{
		p = kvAdd(c, kvMulSV(factor, kvSub(p, c)));
	}
	return points;
}

// The pairs that CollidePair accepts, in the order it wants them. Tests pick one by trial number
// modulo 6, so the kinds get equal shares, for example 500 each in 3000 trials.
static const ShapeKind s_pairs[][2] = { { kindSphere, kindSphere }, { kindCapsule, kindSphere }, { kindCapsule, kindCapsule },
										{ kindHull, kindSphere },	{ kindHull, kindCapsule },	 { kindHull, kindHull } };

TEST_F(ConvexManifoldTest, OverlappingPairsTouchAndDistantPairsDoNot)
{
	const uint32_t seed = 424242u;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	const float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	int32_t overlapping = 0, distant = 0;
	for (int32_t trial = 0; trial < 3000; ++trial)
	{
		const ShapeKind* kinds = s_pairs[trial % 6];
		TestShape a, b;
		MakeRandomShape(&a, kinds[0], rng);
		MakeRandomShape(&b, kinds[1], rng);
		kvTransform xf = { { 1.2f * u(rng), 1.2f * u(rng), 1.2f * u(rng) }, RandomRotation(rng) };

		LocalResult r;
		Reset(&r);
		ASSERT_TRUE(CollidePair(&r.m, a, b, xf));
		// The capacity is 32, so this limit of four points is the routines' own reduction at work.
		ASSERT_LE(r.m.pointCount, 4);
		float deepest = KV_FLT_MAX;
		for (int32_t i = 0; i < r.m.pointCount; ++i)
		{
			deepest = kvMinFloat(deepest, r.points[i].separation);
		}

		std::string what = std::string(s_kindNames[kinds[0]]) + "-" + s_kindNames[kinds[1]] + " trial " +
						   std::to_string(trial) + " seed " + std::to_string(seed);
		float rSum = a.Radius() + b.Radius();
		float distance = CoreDistance(a.Core(), b.Core(), xf);
		// The small extra margin absorbs float error. Pairs that fall between this test and the
		// clear overlap below may go either way, so nothing is demanded of their contact.
		if (distance > rSum + speculativeDistance + 1e-4f)
		{
			distant += 1;
			EXPECT_EQ(r.m.pointCount, 0) << what << " distance " << distance - rSum;
			continue;
		}

		// Overlapping by a clear margin: cores shrunk by 1% and radii by a millimetre still meet.
		float shrunkRadii = kvMaxFloat(rSum - 0.002f, 0.0f);
		// Only hulls are shrunk here, since they have no radius to reduce. Spheres and capsules
		// get their margin from the smaller radius sum.
		float shrunkDistance = CoreDistance(a.kind == kindHull ? Shrink(a.Core(), 0.99f) : a.Core(),
											b.kind == kindHull ? Shrink(b.Core(), 0.99f) : b.Core(), xf);
		// Two hulls have a radius sum of 0, and no distance is less than that. For them overlap
		// means that the distance query returned exactly 0.
		bool overlap = shrunkRadii > 0.0f ? shrunkDistance < shrunkRadii : shrunkDistance == 0.0f;
		if (overlap)
		{
			overlapping += 1;
			ASSERT_GE(r.m.pointCount, 1) << what;
			EXPECT_LT(deepest, 0.0f) << what;
			EXPECT_NEAR(kvLength(r.m.normal), 1.0f, 1e-4f) << what;
		}
	}
	// Guards against a silent pass: if the random poses stopped producing enough of either kind,
	// the checks above would hardly run.
	EXPECT_GT(overlapping, 500);
	EXPECT_GT(distant, 500);
}

static kvTransform RandomPose(std::mt19937& rng, float range)
{
	std::uniform_real_distribution<float> u(-range, range);
	return kvTransform{ { u(rng), u(rng), u(rng) }, RandomRotation(rng) };
}

// Writes the same shape expressed in the frame that l maps into. The output must be fresh, as its
// hull pointer is overwritten, and it then owns the new hull. Radii stay the same because l is
// rigid and the hull's scale is one.
static void TransformShape(TestShape* out, const TestShape& in, kvTransform l)
{
	out->kind = in.kind;
	out->sphere = { kvTransformPoint(l, in.sphere.center), in.sphere.radius };
	out->capsule = { kvTransformPoint(l, in.capsule.center1), kvTransformPoint(l, in.capsule.center2), in.capsule.radius };
	if (in.hull != nullptr)
	{
		out->hull = kvCloneAndTransformHull(in.hull, l, kvVec3_one);
	}
}

// Moving both shapes rigidly, or re-expressing either one in another local frame, moves the
// points and normal with it and keeps separations and feature ids.
TEST_F(ConvexManifoldTest, ManifoldsFollowRigidMotionOfThePair)
{
	const uint32_t seed = 99u;
	std::mt19937 rng(seed);
	int32_t compared = 0;
	for (int32_t trial = 0; trial < 1200; ++trial)
	{
		const ShapeKind* kinds = s_pairs[trial % 6];
		TestShape a, b;
		MakeRandomShape(&a, kinds[0], rng);
		MakeRandomShape(&b, kinds[1], rng);
		kvTransform xf = RandomPose(rng, 0.9f);

		LocalResult base;
		Reset(&base);
		CollidePair(&base.m, a, b, xf);
		// A pair that misses has no points to follow, so it is skipped; the final count makes sure
		// enough pairs remain.
		if (base.m.pointCount == 0)
		{
			continue;
		}

		// Geometry re-expressed in new local frames: A's by la, B's by lb. Hull reductions pick
		// points by a direction fixed in the reference frame, so four-point hull manifolds are
		// compared under whole-pair motion only.
		bool local = a.kind != kindHull || base.m.pointCount < 4;
		kvTransform la = local ? RandomPose(rng, 2.0f) : kvTransform_identity;
		kvTransform lb = local ? RandomPose(rng, 2.0f) : kvTransform_identity;
		TestShape a2, b2;
		TransformShape(&a2, a, la);
		TransformShape(&b2, b, lb);
		// Whole-pair motion on top: a world pose for A and a rigid move of both.
		kvTransform xfA = RandomPose(rng, 10.0f);
		kvTransform move = RandomPose(rng, 10.0f);
		// Undoing la places the re-expressed shape where the original would be: a point p of A is
		// stored as la * p, and worldA takes it to move * xfA * p. worldB does the same for B with
		// lb.
		kvTransform worldA = kvMulTransforms(move, kvMulTransforms(xfA, kvInvertTransform(la)));
		kvTransform worldB = kvMulTransforms(move, kvMulTransforms(kvMulTransforms(xfA, xf), kvInvertTransform(lb)));
		// The common motion cancels and leaves la * xf * inverse(lb). When la and lb are the
		// identity this is xf again, apart from rounding.
		kvTransform xf2 = kvInvMulTransforms(worldA, worldB);

		LocalResult moved;
		Reset(&moved);
		CollidePair(&moved.m, a2, b2, xf2);

		std::string what = std::string(s_kindNames[kinds[0]]) + "-" + s_kindNames[kinds[1]] + " trial " +
						   std::to_string(trial) + " seed " + std::to_string(seed);
		ASSERT_EQ(moved.m.pointCount, base.m.pointCount) << what;
		compared += 1;
		// Expected world frame of the moved pair: move * xfA for A's original frame.
		kvTransform frameA = kvMulTransforms(move, xfA);
		// Each normal is given in the frame of its own shape A, so the moved one is turned by
		// worldA and the original by frameA before they are compared. Directions take the rotation
		// only.
		ExpectNearVec(kvRotateVector(worldA.q, moved.m.normal), kvRotateVector(frameA.q, base.m.normal), 1e-3f, what.c_str());
		for (int32_t i = 0; i < base.m.pointCount; ++i)
		{
			EXPECT_EQ(moved.points[i].id, base.points[i].id) << what << " point " << i;
			EXPECT_NEAR(moved.points[i].separation, base.points[i].separation, 2e-4f) << what << " point " << i;
			// Positions need a looser tolerance than separations, because the world poses lie many
			// units from the origin and their rounding enters the transformed points.
			ExpectNearVec(kvTransformPoint(worldA, moved.points[i].point), kvTransformPoint(frameA, base.points[i].point),
						  5e-4f, what.c_str());
		}
	}
	// Makes the test fail if too few of the 1200 trials touched for the comparison to mean much.
	EXPECT_GT(compared, 300);
}
