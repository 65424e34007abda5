// Contact manifolds of convex pairs: spheres, capsules and hulls.
#include "kv_test.h"

#include "convex_manifold.h"

#include <cstdio>
#include <cstring>
#include <random>

class ConvexManifoldTest : public KelvoTest
{
};

struct LocalResult
{
	kvLocalManifold m;
	kvLocalManifoldPoint points[32];
};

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
	kvCollideSpheres(&r.m, 32, &unit, &unit, Translation(2.01f, 0.0f, 0.0f));
	EXPECT_EQ(r.m.pointCount, 0) << "spheres have no speculative margin";

	Reset(&r);
	kvCollideSpheres(&r.m, 32, &unit, &unit, Translation(1.99f, 0.0f, 0.0f));
	ASSERT_EQ(r.m.pointCount, 1);
	EXPECT_NEAR(r.points[0].separation, -0.01f, 1e-5f);
	ExpectNearVec(r.points[0].point, { 0.995f, 0.0f, 0.0f }, 1e-5f, "midway point");
	ExpectNearVec(r.m.normal, { 1.0f, 0.0f, 0.0f }, 1e-6f, "normal");

	Reset(&r);
	kvSphere small = { { 0.0f, 0.0f, 0.0f }, 0.25f };
	kvCollideSpheres(&r.m, 32, &unit, &small, kvTransform_identity);
	ASSERT_EQ(r.m.pointCount, 1);
	ExpectNearVec(r.m.normal, kvVec3_axisY, 0.0f, "concentric normal");
	EXPECT_FLOAT_EQ(r.points[0].separation, -1.25f);

	Reset(&r);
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
	ASSERT_EQ(r.m.pointCount, 2);
	ExpectNearVec(r.m.normal, kvVec3_axisY, 1e-6f, "normal");
	kvFeaturePair ids[2] = { r.points[0].id, r.points[1].id };
	EXPECT_TRUE((ids[0] == kvMakeFeaturePair(0, 0, 0, 0) && ids[1] == kvMakeFeaturePair(0, 1, 0, 1)) ||
				(ids[1] == kvMakeFeaturePair(0, 0, 0, 0) && ids[0] == kvMakeFeaturePair(0, 1, 0, 1)));
	float xs[2] = { r.points[0].point.x, r.points[1].point.x };
	EXPECT_NEAR(kvMinFloat(xs[0], xs[1]), 0.0f, 1e-6f);
	EXPECT_NEAR(kvMaxFloat(xs[0], xs[1]), 1.0f, 1e-6f);
	for (int32_t i = 0; i < 2; ++i)
	{
		EXPECT_NEAR(r.points[i].separation, -0.1f, 1e-6f);
		EXPECT_NEAR(r.points[i].point.y, 0.2f, 1e-6f) << "midway between the surfaces";
	}
}

TEST_F(ConvexManifoldTest, CapsuleEdgeCases)
{
	const float slop = KV_LINEAR_SLOP;
	const float rSum = 0.5f;
	kvCapsule x = { { -1.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 0.25f };
	kvCapsule z = { { 0.0f, 0.0f, -1.0f }, { 0.0f, 0.0f, 1.0f }, 0.25f };
	kvCapsule dot = { { 0.0f, 0.0f, 0.0f }, { 0.5f * slop, 0.0f, 0.0f }, 0.25f };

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
		if (c.pointCount != 1)
		{
			continue;
		}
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
	EXPECT_NEAR(kvDot(r.m.normal, kvVec3_axisX), 0.0f, 1e-6f);
	EXPECT_NEAR(kvDot(r.m.normal, kvRotateVector(tilt, kvVec3_axisZ)), 0.0f, 1e-6f);
	EXPECT_LT(r.points[0].separation, -0.49f);
}
