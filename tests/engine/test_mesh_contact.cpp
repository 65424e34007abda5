// Mesh and height-field contacts against spheres, capsules and hulls, without a world: the pair,
// pool hooks and state stand in for the contact record.
#include "kv_test.h"

#include "collision/mesh_contact.h"
#include "collision/triangle_manifold.h"

#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Counts calls, not manifolds, through the context, which Rig points at its acquireCount. A test
// can then tell an array that was kept from one that was acquired again.
kvManifold* AcquireManifolds(void* context, int32_t count)
{
	*(int32_t*)context += 1;
	return (kvManifold*)kvAlloc((size_t)count * sizeof(kvManifold));
}

// The count must match the one the array was acquired with, because kvFree is given the byte size.
// The context stays unread, which lets the Rig destructor pass null.
void ReleaseManifolds(void* context, kvManifold* manifolds, int32_t count)
{
	KV_UNUSED(context);
	kvFree(manifolds, count * (int32_t)sizeof(kvManifold));
}

// Geometric mean; the material ids are ignored. With friction 1 on one side the result is the
// square root of the other, which the material byte test uses for its expected value.
float MixFriction(float a, uint64_t, float b, uint64_t)
{
	return sqrtf(a * b);
}

float MixRestitution(float a, uint64_t, float b, uint64_t)
{
	return a > b ? a : b;
}

// Square grid in the xz plane, y up, cells of size cell, centred on the origin; heights from fn.
template <typename F>
kvMesh* MakeGrid(int32_t count, float cell, F height, const uint8_t* materials = nullptr)
{
	std::vector<kvVec3> vertices;
	std::vector<int32_t> indices;
	// Four cells of size 1 give half = 2 and vertices from -2 to 2. An even count puts a row of
	// vertices at x = 0, so height functions built on fabsf(x) fold exactly along mesh edges.
	float half = 0.5f * cell * (float)count;
	for (int32_t i = 0; i <= count; ++i)
	{
		for (int32_t j = 0; j <= count; ++j)
		{
			float x = -half + cell * (float)i;
			float z = -half + cell * (float)j;
			vertices.push_back(kvVec3{ x, height(x, z), z });
		}
	}
	for (int32_t i = 0; i < count; ++i)
	{
		for (int32_t j = 0; j < count; ++j)
		{
			// Vertices are stored with z running fastest, so a + 1 is one step along z and b one
			// step along x. For count = 2 the first cell has a = 0 and b = 3, giving triangles 0,
			// 1, 3 and 3, 1, 4. The shared diagonal joins the low-x, high-z corner to the high-x,
			// low-z corner.
			int32_t a = i * (count + 1) + j;
			int32_t b = a + count + 1;
			// Counter-clockwise seen from above (+y).
			int32_t quad[6] = { a, a + 1, b, b, a + 1, b + 1 };
			indices.insert(indices.end(), quad, quad + 6);
		}
	}
	kvMeshDef def = {};
	// The definition borrows the vectors' storage, so they must be complete before the pointers
	// are taken and must outlive the create call.
	def.vertices = vertices.data();
	def.indices = indices.data();
	// One byte per triangle, so a caller passes 2 * count * count of them, or null for none.
	def.materialIndices = materials;
	def.vertexCount = (int32_t)vertices.size();
	def.triangleCount = (int32_t)indices.size() / 3;
	def.identifyEdges = true;
	return kvCreateMesh(&def, nullptr, 0);
}

kvMesh* MakeFlatGrid(int32_t count, float cell)
{
	return MakeGrid(count, cell, [](float, float) { return 0.0f; });
}

// Holds what a contact keeps between updates and what each update reads. The hooks and the pair
// point at members of the same Rig, so it must not be copied or moved once built. Tests close its
// block before destroying the mesh it refers to.
struct Rig
{
	kvMeshContactState state = {};
	kvMeshPair pair = {};
	kvMeshContactHooks hooks = {};
	kvSurfaceMaterial materialA = kvDefaultSurfaceMaterial();
	kvArena arena = {};
	kvBoxHull box = {};
	int32_t acquireCount = 0;
	int32_t hullCount = 0;
	int32_t hullHitCount = 0;

	Rig()
	{
		hooks.acquireManifolds = AcquireManifolds;
		hooks.releaseManifolds = ReleaseManifolds;
		hooks.poolContext = &acquireCount;
		hooks.frictionCallback = MixFriction;
		hooks.restitutionCallback = MixRestitution;
		hooks.triangleHullCount = &hullCount;
		hooks.triangleHullHitCount = &hullHitCount;
		arena = kvCreateArena(131072);
		pair.materialsA = &materialA;
		pair.materialCountA = 1;
		pair.materialB = kvDefaultSurfaceMaterial();
		pair.transformA = kvTransform_identity;
		pair.transformB = kvTransform_identity;
	}

	~Rig()
	{
		// After an update that found no contact the count is zero and the array has already been
		// given back, so there is nothing to release here.
		if (state.manifoldCount > 0)
		{
			ReleaseManifolds(nullptr, state.manifolds, state.manifoldCount);
		}
		kvFreeTriangleCache(&state);
		kvArenaSync(&arena);
		kvDestroyArena(&arena);
	}

	void SetMesh(const kvMesh* mesh)
	{
		pair.typeA = kvShapeType_mesh;
		pair.mesh = kvScaledMesh{ mesh, kvVec3_one };
	}

	// The hull is kept in the Rig because the pair stores only a pointer to it. The type has to be
	// set before Place, which chooses how to compute the bounds from it.
	void SetBox(kvVec3 halfExtents, kvTransform transform)
	{
		box = kvMakeBoxHull(halfExtents.x, halfExtents.y, halfExtents.z);
		pair.typeB = kvShapeType_hull;
		pair.hull = &box.base;
		Place(transform);
	}

	// The sphere's local centre is zero, so its position comes from the transform alone.
	void SetSphere(float radius, kvVec3 position)
	{
		pair.typeB = kvShapeType_sphere;
		pair.sphere = kvSphere{ kvVec3_zero, radius };
		Place(kvTransform{ position, kvQuat_identity });
	}

	// The centres are given in world space and the transform is identity. Place is not used here,
	// since its branch for anything but a hull reads the sphere.
	void SetCapsule(kvVec3 center1, kvVec3 center2, float radius)
	{
		pair.typeB = kvShapeType_capsule;
		pair.capsule = kvCapsule{ center1, center2, radius };
		pair.transformB = kvTransform_identity;
		kvVec3 r = { radius, radius, radius };
		pair.boundsB = kvAABB{ kvSub(kvMin(center1, center2), r), kvAdd(kvMax(center1, center2), r) };
	}

	// Moves a hull or a sphere and refreshes its world bounds, so that transform and bounds agree
	// at the next Update. A sphere of radius 0.25 at x = 0.3 gets bounds from 0.05 to 0.55 along
	// x.
	void Place(kvTransform transform)
	{
		pair.transformB = transform;
		if (pair.typeB == kvShapeType_hull)
		{
			pair.boundsB = kvComputeHullAABB(pair.hull, transform);
		}
		else
		{
			float r = pair.sphere.radius;
			kvVec3 c = kvTransformPoint(transform, pair.sphere.center);
			pair.boundsB = kvAABB{ kvSub(c, kvVec3{ r, r, r }), kvAdd(c, kvVec3{ r, r, r }) };
		}
	}

	// The state carries over from call to call, so a second Update sees the manifolds and cached
	// triangles of the first. The arena is synced after each one.
	bool Update()
	{
		bool touching = kvUpdateMeshContact(&state, &pair, &hooks, arena);
		kvArenaSync(&arena);
		return touching;
	}
};

class MeshContactTest : public KelvoTest
{
};

kvTransform Pose(kvVec3 p, kvVec3 axis = kvVec3_axisY, float angle = 0.0f)
{
	return kvTransform{ p, kvMakeQuatFromAxisAngle(axis, angle) };
}

} // namespace

// Two updates of an unmoved box: the first checks the shape of the manifold, the second what
// survives from it.
TEST_F(MeshContactTest, BoxRestingOnFlatMeshKeepsOneReducedManifoldWithPersistedImpulses)
{
	kvMesh* mesh = MakeFlatGrid(8, 0.5f);
	ASSERT_NE(mesh, nullptr);
	{
		Rig rig;
		rig.SetMesh(mesh);
		// Slightly sunk, turned so its corners fall on different triangles.
		rig.SetBox(kvVec3{ 0.6f, 0.25f, 0.45f }, Pose(kvVec3{ 0.1f, 0.249f, -0.05f }, kvVec3_axisY, 0.3f));

		ASSERT_TRUE(rig.Update());
		ASSERT_EQ(rig.state.manifoldCount, 1);
		const kvManifold& m = rig.state.manifolds[0];
		EXPECT_EQ(m.pointCount, 4);
		EXPECT_GT(m.normal.y, 0.999f);
		// The reduction keeps the four bottom corners, one in each quadrant of the box.
		int32_t quadrants = 0;
		for (int32_t i = 0; i < m.pointCount; ++i)
		{
			EXPECT_FALSE(m.points[i].persisted);
			EXPECT_GE(m.points[i].triangleIndex, 0);
			// Stored separation is the collision separation minus the slop.
			EXPECT_NEAR(m.points[i].separation, -0.001f - KV_LINEAR_SLOP, 1e-4f);
			// Turning the anchor back by the box's rotation gives the contact in the box's own
			// axes, where a corner reads as plus or minus the half extents whatever the pose.
			kvVec3 local = kvInvRotateVector(rig.pair.transformB.q, m.points[i].anchorB);
			EXPECT_NEAR(fabsf(local.x), 0.6f, 1e-3f) << "point " << i;
			EXPECT_NEAR(fabsf(local.z), 0.45f, 1e-3f) << "point " << i;
			// Each sign pair picks its own bit: positive x with negative z sets bit 1, both
			// positive set bit 3. All four bits make 15, so two points on the same corner would
			// leave a gap even though the point count is 4.
			quadrants |= 1 << ((local.x > 0.0f ? 1 : 0) + (local.z > 0.0f ? 2 : 0));
		}
		EXPECT_EQ(quadrants, 15);
		EXPECT_EQ(rig.acquireCount, 1);

		kvManifold* array = rig.state.manifolds;
		for (int32_t i = 0; i < 4; ++i)
		{
			// A different value for each point, so impulses handed to the wrong point would show
			// up, not just lost ones.
			rig.state.manifolds[0].points[i].normalImpulse = 1.0f + (float)i;
		}
		rig.state.manifolds[0].twistImpulse = 0.5f;
		rig.state.manifolds[0].frictionImpulse = kvVec3{ 0.25f, 0.0f, 0.125f };
		int32_t hitsBefore = rig.hullHitCount;

		ASSERT_TRUE(rig.Update());
		ASSERT_EQ(rig.state.manifoldCount, 1);
		EXPECT_EQ(rig.state.manifolds, array) << "the array is kept while the cluster count stays";
		EXPECT_EQ(rig.acquireCount, 1);
		const kvManifold& n = rig.state.manifolds[0];
		ASSERT_EQ(n.pointCount, 4);
		for (int32_t i = 0; i < 4; ++i)
		{
			EXPECT_TRUE(n.points[i].persisted) << "point " << i;
			EXPECT_EQ(n.points[i].normalImpulse, 1.0f + (float)i) << "point " << i;
		}
		EXPECT_EQ(n.twistImpulse, 0.5f);
		EXPECT_EQ(n.frictionImpulse.x, 0.25f);
		EXPECT_GT(rig.hullHitCount, hitsBefore) << "an unmoved box reuses its cached axes";
	}
	kvDestroyMesh(mesh);
}

// The same capsule setup runs over a flat and a folded grid. Only the fold may produce a manifold
// whose normal differs from the near face.
TEST_F(MeshContactTest, InternalEdgeGhostIsDroppedWhileRidgeEdgeIsKept)
{
	struct Case
	{
		const char* name;
		float slopeDegrees;
		// Capsule axis offset from the edge: within reach of the edge, resting on the near side.
		float x;
		bool ridge;
	};
	const Case cases[] = { { "flat internal edge", 0.0f, -0.05f, false },
						   { "convex ridge of 20 degrees", 20.0f, -0.15f, true } };
	for (const Case& c : cases)
	{
		float slope = tanf(c.slopeDegrees * 3.14159265f / 180.0f);
		kvMesh* mesh = MakeGrid(4, 1.0f, [slope](float x, float) { return -slope * fabsf(x); });
		ASSERT_NE(mesh, nullptr) << c.name;
		{
			Rig rig;
			rig.SetMesh(mesh);
			// Lying along the edge x = 0 on the -x side: the triangles beyond the edge reach the
			// capsule only through that edge, with a leaning normal.
			float r = 0.25f;
			float x = c.x;
			// Height over the near face, y = slope * x: dividing r by the cosine turns distance
			// along the normal into vertical distance, and 0.001 sinks it slightly. The flat case
			// gives 0.249; at 20 degrees and x = -0.15 it is about -0.055 + 0.266 - 0.001 = 0.210.
			float y = slope * x + r / cosf(atanf(slope)) - 0.001f;
			rig.SetCapsule(kvVec3{ x, y, -0.4f }, kvVec3{ x, y, 0.4f }, r);
			ASSERT_TRUE(rig.Update()) << c.name;
			int32_t leaning = 0;
			for (int32_t i = 0; i < rig.state.manifoldCount; ++i)
			{
				kvVec3 n = rig.state.manifolds[i].normal;
				kvVec3 faceNormal = kvNormalize(kvVec3{ -slope, 1.0f, 0.0f });
				// 0.999 allows about 2.5 degrees between the normals, enough for rounding but far
				// below the lean of an edge contact.
				leaning += kvDot(n, faceNormal) < 0.999f ? 1 : 0;
			}
			EXPECT_EQ(leaning > 0, c.ridge) << c.name << ": " << rig.state.manifoldCount << " manifolds";
		}
		kvDestroyMesh(mesh);
	}
}

TEST_F(MeshContactTest, BoxOnRidgeKeepsItsRidgeContacts)
{
	// A convex ridge along z at x = 0, each side falling 20 degrees.
	float slope = tanf(20.0f * 3.14159265f / 180.0f);
	kvMesh* mesh = MakeGrid(4, 1.0f, [slope](float x, float) { return -slope * fabsf(x); });
	ASSERT_NE(mesh, nullptr);
	{
		Rig rig;
		rig.SetMesh(mesh);
		// Lying flat across the ridge: it touches along the ridge line only.
		rig.SetBox(kvVec3{ 0.5f, 0.1f, 0.3f }, Pose(kvVec3{ 0.0f, 0.099f, 0.1f }));
		ASSERT_TRUE(rig.Update());
		int32_t points = 0;
		for (int32_t i = 0; i < rig.state.manifoldCount; ++i)
		{
			// Points are summed over all manifolds, so the test does not depend on how they are
			// grouped.
			points += rig.state.manifolds[i].pointCount;
			for (int32_t j = 0; j < rig.state.manifolds[i].pointCount; ++j)
			{
				EXPECT_NEAR(rig.state.manifolds[i].points[j].anchorA.x, 0.0f, 0.02f) << "contacts lie on the ridge";
			}
		}
		EXPECT_GE(points, 2);
	}
	kvDestroyMesh(mesh);
}

// The cell's diagonal is x + z = -1 and the centre has x + z = -1.01, under 0.01 away from it.
// Both triangles are therefore within the sphere's radius, yet one contact with the face normal is
// expected.
TEST_F(MeshContactTest, SphereFaceContactClaimsTheSharedEdgeOfItsNeighbour)
{
	kvMesh* mesh = MakeFlatGrid(2, 1.0f);
	ASSERT_NE(mesh, nullptr);
	{
		Rig rig;
		rig.SetMesh(mesh);
		// Over the diagonal of the cell at x, z in [-1, 0], just inside one triangle.
		rig.SetSphere(0.25f, kvVec3{ -0.52f, 0.24f, -0.49f });
		ASSERT_TRUE(rig.Update());
		ASSERT_EQ(rig.state.manifoldCount, 1);
		EXPECT_EQ(rig.state.manifolds[0].pointCount, 1);
		EXPECT_GT(rig.state.manifolds[0].normal.y, 0.9999f);
	}
	kvDestroyMesh(mesh);
}

// The centre is straight above the edge shared by the two slopes, so both sides reach the same
// closest point. They must yield one point, not one each.
TEST_F(MeshContactTest, SphereOnRidgeKeepsOneEdgeContact)
{
	float slope = tanf(20.0f * 3.14159265f / 180.0f);
	kvMesh* mesh = MakeGrid(2, 1.0f, [slope](float x, float) { return -slope * fabsf(x); });
	ASSERT_NE(mesh, nullptr);
	{
		Rig rig;
		rig.SetMesh(mesh);
		rig.SetSphere(0.25f, kvVec3{ 0.0f, 0.24f, 0.3f });
		ASSERT_TRUE(rig.Update());
		ASSERT_EQ(rig.state.manifoldCount, 1);
		ASSERT_EQ(rig.state.manifolds[0].pointCount, 1);
		EXPECT_GT(rig.state.manifolds[0].normal.y, 0.9999f) << "the ridge pushes straight up";
	}
	kvDestroyMesh(mesh);
}

// A sphere on the fold line touches both sides at once. At 10 degrees the two face normals differ
// enough to need separate manifolds; at 0 degrees they coincide and must merge.
TEST_F(MeshContactTest, FoldOfTenDegreesGivesTwoManifoldsAndCoplanarTrianglesOne)
{
	struct Case
	{
		const char* name;
		float foldDegrees;
		int32_t manifolds;
	};
	const Case cases[] = { { "flat", 0.0f, 1 }, { "fold of 10 degrees", 10.0f, 2 } };
	for (const Case& c : cases)
	{
		// A valley along z: each side rises by half the fold.
		float slope = tanf(0.5f * c.foldDegrees * 3.14159265f / 180.0f);
		kvMesh* mesh = MakeGrid(4, 1.0f, [slope](float x, float) { return slope * fabsf(x); });
		ASSERT_NE(mesh, nullptr) << c.name;
		{
			Rig rig;
			rig.SetMesh(mesh);
			float r = 0.5f;
			// Resting in the valley, touching both sides.
			float y = r / cosf(atanf(slope)) - 0.001f;
			rig.SetSphere(r, kvVec3{ 0.0f, y, 0.3f });
			ASSERT_TRUE(rig.Update()) << c.name;
			EXPECT_EQ(rig.state.manifoldCount, c.manifolds) << c.name;
		}
		kvDestroyMesh(mesh);
	}
}

TEST_F(MeshContactTest, ContactThatLosesEveryTriangleReleasesItsManifolds)
{
	kvMesh* mesh = MakeFlatGrid(2, 1.0f);
	ASSERT_NE(mesh, nullptr);
	{
		Rig rig;
		rig.SetMesh(mesh);
		rig.SetSphere(0.25f, kvVec3{ 0.3f, 0.24f, 0.3f });
		ASSERT_TRUE(rig.Update());
		ASSERT_EQ(rig.state.manifoldCount, 1);

		// Behind the surface: a sphere under a triangle's plane gets no point.
		rig.SetSphere(0.25f, kvVec3{ 0.3f, -0.1f, 0.3f });
		EXPECT_FALSE(rig.Update());
		EXPECT_EQ(rig.state.manifoldCount, 0);
		EXPECT_EQ(rig.state.manifolds, nullptr);

		// Far away: no triangles at all.
		rig.SetSphere(0.25f, kvVec3{ 30.0f, 0.0f, 0.0f });
		EXPECT_FALSE(rig.Update());
		EXPECT_EQ(rig.state.entryCount, 0);
	}
	kvDestroyMesh(mesh);
}

// Only the mesh's transform changes between the updates; the sphere's transform and bounds stay as
// they were. Reusing the triangles gathered the first time would report the wrong one.
TEST_F(MeshContactTest, MovingMeshUnderRestingBodyGathersItsTrianglesAgain)
{
	// A strip of triangles at y = 0 for x in [-1, 1] only.
	kvMesh* mesh = MakeGrid(2, 1.0f, [](float, float) { return 0.0f; });
	ASSERT_NE(mesh, nullptr);
	{
		Rig rig;
		rig.SetMesh(mesh);
		rig.SetSphere(0.25f, kvVec3{ 0.5f, 0.24f, 0.5f });
		ASSERT_TRUE(rig.Update());
		// Copied by value, because the next update may rewrite the manifold.
		int32_t first = rig.state.manifolds[0].points[0].triangleIndex;

		// The mesh moves one cell along x and the sphere does not; the old list no longer fits.
		rig.pair.transformA = kvTransform{ kvVec3{ 1.0f, 0.0f, 0.0f }, kvQuat_identity };
		ASSERT_TRUE(rig.Update());
		int32_t second = rig.state.manifolds[0].points[0].triangleIndex;
		EXPECT_NE(first, second);
		// The sphere at world x = 0.5 is at -0.5 in the frame of the mesh moved by 1, so the
		// reported triangle's x range has to include -0.5.
		kvMeshTriangle t = kvGetMeshTriangle(&rig.pair.mesh, second);
		float minX = fminf(t.vertices[0].x, fminf(t.vertices[1].x, t.vertices[2].x));
		float maxX = fmaxf(t.vertices[0].x, fmaxf(t.vertices[1].x, t.vertices[2].x));
		EXPECT_LE(minX, -0.5f);
		EXPECT_GE(maxX, -0.5f) << "the triangle now under the sphere, in the mesh's frame";
	}
	kvDestroyMesh(mesh);
}

TEST_F(MeshContactTest, CompoundChildMaterialByteIsClampedToItsFourSlots)
{
	// Two triangles: material bytes 1 and 9.
	const uint8_t bytes[8] = { 1, 9, 1, 9, 1, 9, 1, 9 };
	kvMesh* mesh = MakeGrid(2, 1.0f, [](float, float) { return 0.0f; }, bytes);
	ASSERT_NE(mesh, nullptr);
	{
		Rig rig;
		rig.SetMesh(mesh);
		kvSurfaceMaterial materials[5];
		for (int32_t i = 0; i < 5; ++i)
		{
			materials[i] = kvDefaultSurfaceMaterial();
			materials[i].friction = 0.1f * (float)(i + 1);
		}
		// Deliberately not the identity, so skipping the map changes the result. Byte 1 leads to
		// material 2 with friction 0.3; byte 9 is clamped to slot 3 and leads to material 4 with
		// friction 0.5.
		const int32_t map[4] = { 0, 2, 1, 4 };
		rig.pair.materialsA = materials;
		rig.pair.materialCountA = 5;
		rig.pair.childMaterialMap = map;
		rig.pair.materialB.friction = 1.0f;

		const uint8_t* stored = kvGetMeshMaterials(mesh);
		for (float x : { -0.7f, -0.3f, 0.3f, 0.7f })
		{
			rig.SetSphere(0.2f, kvVec3{ x, 0.19f, 0.77f });
			ASSERT_TRUE(rig.Update());
			ASSERT_EQ(rig.state.manifoldCount, 1);
			int32_t triangle = rig.state.manifolds[0].points[0].triangleIndex;
			// The byte is looked up in the mesh's own array by the reported triangle index, so the
			// expectation does not rely on the order in which triangles were passed in. For byte 9
			// the mixed friction is sqrt(0.5), about 0.707.
			int32_t slot = stored[triangle] < 4 ? stored[triangle] : 3;
			float expected = sqrtf(materials[map[slot]].friction);
			EXPECT_FLOAT_EQ(rig.state.friction, expected) << "material byte " << (int)stored[triangle];
		}
	}
	kvDestroyMesh(mesh);
}

TEST_F(MeshContactTest, HeightFieldGivesTheSameContactAsItsMesh)
{
	const int32_t count = 4;
	std::vector<float> heights((count + 1) * (count + 1), 0.0f);
	kvHeightFieldDef def = {};
	def.heights = heights.data();
	// Counts are samples, one more than the cells: 4 cells per side take 5 x 5 = 25 heights.
	def.countX = count + 1;
	def.countZ = count + 1;
	def.scale = kvVec3{ 1.0f, 1.0f, 1.0f };
	def.minHeight = -1.0f;
	def.maxHeight = 1.0f;
	kvHeightField* field = kvCreateHeightField(&def);
	ASSERT_NE(field, nullptr);
	{
		Rig rig;
		rig.pair.typeA = kvShapeType_heightField;
		rig.pair.heightField = field;
		rig.SetBox(kvVec3{ 0.4f, 0.2f, 0.4f }, Pose(kvVec3{ 2.1f, 0.199f, 1.9f }, kvVec3_axisY, 0.2f));
		ASSERT_TRUE(rig.Update());
		ASSERT_EQ(rig.state.manifoldCount, 1);
		EXPECT_EQ(rig.state.manifolds[0].pointCount, 4);
		EXPECT_GT(rig.state.manifolds[0].normal.y, 0.999f);
	}
	kvDestroyHeightField(field);
}

namespace
{
// Atomic because the log callback can run on several worker threads at once.
std::atomic<int32_t> s_complexMessages{ 0 };

void CountComplexMessages(const char* message)
{
	// Matches this one warning, so other log output does not disturb the count.
	if (strstr(message, "WARNING: complex mesh detected, triangle buffer capacity of 256 reached") != nullptr)
	{
		s_complexMessages.fetch_add(1);
	}
}
} // namespace

// Eight threads race through 32 overfull updates and one message must come out. As the report is
// made once per process, a test that filled the buffer earlier in the same run would use it up
// before the counting callback is installed.
TEST_F(MeshContactTest, FullTriangleBufferIsReportedOncePerProcess)
{
	// 40 x 40 cells of 0.05: a box of 1 x 1 covers far more than 256 triangles.
	kvMesh* mesh = MakeFlatGrid(40, 0.05f);
	ASSERT_NE(mesh, nullptr);
	// Installed before the threads start, or an early report could go uncounted.
	kvSetLogFcn(CountComplexMessages);
	{
		std::vector<std::thread> workers;
		for (int32_t w = 0; w < 8; ++w)
		{
			workers.emplace_back([mesh, w]() {
				Rig rig;
				rig.SetMesh(mesh);
				for (int32_t step = 0; step < 4; ++step)
				{
					// With the -0.3 below, centres run from -0.3 to 0.37. The box thus stays
					// inside the grid's -1 to 1 and covers about 20 x 20 cells, or 800 triangles,
					// at each step.
					float x = 0.01f * (float)w + 0.2f * (float)step;
					rig.SetBox(kvVec3{ 0.5f, 0.2f, 0.5f }, Pose(kvVec3{ x - 0.3f, 0.199f, 0.0f }));
					rig.Update();
					EXPECT_EQ(rig.state.entryCount, KV_MESH_TRIANGLE_CAPACITY);
				}
			});
		}
		// All workers must finish before the callback is restored and the counter read.
		for (std::thread& t : workers)
		{
			t.join();
		}
	}
	kvSetLogFcn(kvDefaultLogFcn);
	EXPECT_EQ(s_complexMessages.load(), 1);
	kvDestroyMesh(mesh);
}

TEST_F(MeshContactTest, TriangleCacheCarriesStateByTriangleIndex)
{
	kvMesh* mesh = MakeFlatGrid(8, 0.5f);
	ASSERT_NE(mesh, nullptr);
	{
		Rig rig;
		rig.SetMesh(mesh);
		// Spheres neither read nor write the per-triangle state, so a stamp shows where it went.
		rig.SetSphere(0.3f, kvVec3{ 0.0f, 0.299f, 0.0f });
		ASSERT_TRUE(rig.Update());
		std::vector<int32_t> before;
		for (int32_t i = 0; i < rig.state.entryCount; ++i)
		{
			kvTriangleCacheEntry& e = rig.state.entries[i];
			if (i > 0)
			{
				// Entries are in strictly rising triangle order, which also rules out duplicates.
				ASSERT_LT(rig.state.entries[i - 1].triangleIndex, e.triangleIndex);
			}
			memset(e.state, 0, 16);
			// The stamp is the triangle's own index, so state carried to the wrong entry would not
			// match.
			memcpy(e.state, &e.triangleIndex, 4);
			before.push_back(e.triangleIndex);
		}

		// Far enough to leave the query box, near enough to keep some triangles.
		rig.SetSphere(0.3f, kvVec3{ 0.3f, 0.299f, 0.0f });
		ASSERT_TRUE(rig.Update());
		int32_t kept = 0;
		for (int32_t i = 0; i < rig.state.entryCount; ++i)
		{
			const kvTriangleCacheEntry& e = rig.state.entries[i];
			bool wasThere = false;
			for (int32_t b : before)
			{
				wasThere = wasThere || b == e.triangleIndex;
			}
			// A newly gathered triangle must start with zeroed state; one that was there before
			// must still hold its stamp.
			uint8_t expected[16] = {};
			if (wasThere)
			{
				memcpy(expected, &e.triangleIndex, 4);
				kept += 1;
			}
			EXPECT_EQ(memcmp(e.state, expected, 16), 0) << "triangle " << e.triangleIndex;
		}
		// Together these two checks make sure the move left some triangles in place and brought in
		// others, so both expectations in the loop were exercised.
		EXPECT_GT(kept, 0);
		EXPECT_LT(kept, rig.state.entryCount);
	}
	kvDestroyMesh(mesh);
}
