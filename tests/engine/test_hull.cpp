/*
 * Exercises the engine's convex hull code from block layout through building, transforming,
 * querying and simplifying, by calling its C functions and comparing the results with closed-form
 * values or with brute force. A typical test makes a point cloud, hands it to a builder, wraps the
 * result in HullPtr and runs kvCheckHull before looking at counts, points or mass. The fixture
 * sends log output to g_logs, so a test can tell a silent refusal from a reported one, and tests
 * that provoke several messages empty the list between steps. Long random runs use fixed seeds and
 * put seed and trial in their failure text.
 */
#include "hull_checker.h"
#include "hull_reference.h"
#include "kv_test.h"

#include "core/core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

// CaptureLog receives nothing but the message, with no context pointer, so the list it fills has
// to live at namespace scope.
std::vector<std::string> g_logs;

void CaptureLog(const char* message)
{
	// Storing a std::string copies the text, so the entry stays readable after the logger's own
	// buffer is gone.
	g_logs.push_back(message);
}

// Fixture that collects engine log messages for the length of a test. Tests use it both ways: a
// refusal that must be silent is checked against an empty list, a reported one against its text.
class HullTest : public KelvoTest
{
protected:
	void SetUp() override
	{
		KelvoTest::SetUp();
		// The list is emptied after the base set-up and just before the hook goes in, so a test
		// starts from zero messages and can check counts such as g_logs.size() == 1 without a
		// baseline.
		g_logs.clear();
		kvSetLogFcn(CaptureLog);
	}

	void TearDown() override
	{
		// The default logger goes back first, so whatever the base tear-down reports does not land
		// in g_logs.
		kvSetLogFcn(kvDefaultLogFcn);
		KelvoTest::TearDown();
	}
};

// Owns a hull block for the length of a test.
struct HullPtr
{
	kvHull* hull = nullptr;
	explicit HullPtr(kvHull* h) : hull(h) {}
	// Runs with a null hull as well when a builder refused the input, so the tests depend on
	// kvDestroyHull accepting null.
	~HullPtr() { kvDestroyHull(hull); }
	// Copying is deleted because two owners would each destroy the same block.
	HullPtr(const HullPtr&) = delete;
	HullPtr& operator=(const HullPtr&) = delete;
	kvHull* get() const { return hull; }
	const kvHull* operator->() const { return hull; }
};

// Gives the corners of a box centred on the origin from its half extents. Bits 0, 1 and 2 of the
// index choose the sign of x, y and z: index 5 is binary 101, so +x, -y, +z. This order is not the
// box maker's vertex order, where vertex 0 is (+, +, +) and vertex 6 is (-, -, -), so compare the
// two as sets.
std::vector<kvVec3> BoxCorners(kvVec3 h)
{
	std::vector<kvVec3> points;
	for (int i = 0; i < 8; ++i)
	{
		points.push_back(kvVec3{ (i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z });
	}
	return points;
}

// Normalized triples of normal deviates are spread evenly over the unit sphere. The generator is
// taken by reference and moves on, so later draws in a test depend on how many points were made
// before. Standard library distributions may give other numbers on another library, so tests on
// these clouds check properties and limits, not hashes.
std::vector<kvVec3> SpherePoints(std::mt19937& rng, int count)
{
	std::normal_distribution<float> g(0.0f, 1.0f);
	std::vector<kvVec3> points;
	while ((int)points.size() < count)
	{
		kvVec3 p = kvNormalize(kvVec3{ g(rng), g(rng), g(rng) });
		// A draw without a usable direction is thrown away and drawn again, so the result has the
		// requested count and no point at the centre.
		if (kvLengthSquared(p) > 0.0f)
		{
			points.push_back(p);
		}
	}
	return points;
}

// Copies the vertices out of the block, so the vector stays usable apart from the hull and can be
// changed freely.
std::vector<kvVec3> HullPoints(const kvHull* hull)
{
	const kvVec3* p = kvGetHullPoints(hull);
	return std::vector<kvVec3>(p, p + hull->vertexCount);
}

// Compares two clouds without regard to order but with regard to multiplicity. Both vectors come
// in by value because matched entries are erased from b. The first point of b within tolerance is
// taken, so the tolerance must be well below the spacing of the points, or one point could use up
// another's partner.
bool SamePointSet(std::vector<kvVec3> a, std::vector<kvVec3> b, float tolerance)
{
	if (a.size() != b.size())
	{
		return false;
	}
	for (const kvVec3& p : a)
	{
		auto it = std::find_if(b.begin(), b.end(), [&](const kvVec3& q) { return kvDistance(p, q) <= tolerance; });
		if (it == b.end())
		{
			return false;
		}
		// Erasing the partner makes it count once: {p, p} against {p, q} fails at the second p. A
		// tolerance of 0 asks for equal coordinates.
		b.erase(it);
	}
	return true;
}

// Box blocks have their own placement and a fixed vertex-edge table.
const kvHullCheckOptions kBoxLayout = { false, false };

} // namespace

// Hull block

TEST_F(HullTest, BoxBlockAndHeaderArePinned)
{
	kvBoxHull box = kvMakeBoxHull(1.0f, 2.0f, 3.0f);
	const kvHull* hull = &box.base;

	EXPECT_EQ(hull->kindTag, 0xda5150191b994c01ull);
	EXPECT_EQ(hull->byteCount, 648);
	EXPECT_EQ(hull->vertexCount, 8);
	EXPECT_EQ(hull->edgeCount, 24);
	EXPECT_EQ(hull->faceCount, 6);
	// The offsets follow from the array sizes: 8 one-byte vertex entries take 144 to 152, 8 points
	// of 12 bytes end at 248, 24 half edges of 4 bytes at 344, and 6 planes of 16 bytes at 440.
	// The 6 face bytes end at 446 and the four-wide points start at 456; they and the normals take
	// 96 bytes each, which ends the block at 648.
	EXPECT_EQ(hull->vertexEdgeOffset, 144);
	EXPECT_EQ(hull->pointOffset, 152);
	EXPECT_EQ(hull->edgeOffset, 248);
	EXPECT_EQ(hull->planeOffset, 344);
	EXPECT_EQ(hull->faceEdgeOffset, 440);
	EXPECT_EQ(hull->soaPointOffset, 456);
	EXPECT_EQ(hull->soaNormalOffset, 552);
	EXPECT_EQ(hull->reserved, 0);

	const kvVec3* points = kvGetHullPoints(hull);
	EXPECT_TRUE(kvVec3_IsEqual(points[0], kvVec3{ 1.0f, 2.0f, 3.0f }));
	EXPECT_TRUE(kvVec3_IsEqual(points[6], kvVec3{ -1.0f, -2.0f, -3.0f }));
	const kvPlane* planes = kvGetHullPlanes(hull);
	EXPECT_TRUE(kvVec3_IsEqual(planes[3].normal, kvVec3{ 0.0f, 1.0f, 0.0f }));
	EXPECT_EQ(planes[3].offset, 2.0f);
	// For half extents 1, 2, 3 the volume is 2 * 4 * 6 = 48 and the surface 2 * (8 + 24 + 12) =
	// 88. The inner radius is the distance from the centre to the nearest face, 1. These are
	// compared exactly, with no rounding allowance.
	EXPECT_EQ(hull->volume, 48.0f);
	EXPECT_EQ(hull->surfaceArea, 88.0f);
	EXPECT_EQ(hull->innerRadius, 1.0f);
	EXPECT_TRUE(kvVec3_IsEqual(hull->aabb.lowerBound, kvVec3{ -1.0f, -2.0f, -3.0f }));
	EXPECT_TRUE(kvVec3_IsEqual(hull->aabb.upperBound, kvVec3{ 1.0f, 2.0f, 3.0f }));

	// Face loops by origin, as the fixed topology gives them.
	const int loops[6][4] = { { 2, 1, 5, 6 }, { 0, 3, 7, 4 }, { 3, 2, 6, 7 }, { 1, 0, 4, 5 }, { 7, 6, 5, 4 }, { 0, 1, 2, 3 } };
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const uint8_t* faceEdges = kvGetHullFaceEdges(hull);
	for (int f = 0; f < 6; ++f)
	{
		// Walks a face from its first half edge through the next links, checking the origin at
		// each corner.
		int e = faceEdges[f];
		for (int k = 0; k < 4; ++k)
		{
			EXPECT_EQ(edges[e].origin, loops[f][k]) << "face " << f << " corner " << k;
			e = edges[e].next;
		}
		// Four steps must lead back to the first half edge, which shows that the loop closes as a
		// quad and not merely that its first four origins are right.
		EXPECT_EQ(e, faceEdges[f]) << "face " << f;
	}

	// The whole block: any change of layout or content moves this.
	EXPECT_EQ(hull->hash, 0xfb7d4889u);

	EXPECT_TRUE(kvCheckHull(hull, kBoxLayout));
}

TEST_F(HullTest, BuilderBlocksArePinned)
{
	// The builder's placement rule gives the eight box corners 640 bytes where the box maker
	// writes 648; the hashes pin numbering and layout.
	std::vector<kvVec3> corners = BoxCorners({ 1, 2, 3 });
	HullPtr box(kvCreateHull(corners.data(), 8, 128));
	ASSERT_NE(box.get(), nullptr);
	// The difference from the box maker lies after the 6 face bytes, which end at 446. Here the
	// four-wide points start at 448, the next multiple of 8, instead of 456, so the total is 8
	// bytes smaller.
	EXPECT_EQ(box->byteCount, 640);
	EXPECT_EQ(box->soaPointOffset, 448);
	EXPECT_EQ(box->hash, 0x9fc1a383u);

	HullPtr cylinder(kvCreateCylinder(2.0f, 0.5f, -1.0f, 24));
	ASSERT_NE(cylinder.get(), nullptr);
	EXPECT_EQ(cylinder->hash, 0x03d2c7c9u);
}

TEST_F(HullTest, CloneHasIdenticalBytesAndComparesEqual)
{
	kvBoxHull box = kvMakeTransformedBoxHull(0.5f, 1.0f, 1.5f, kvTransform{ { 1.0f, 2.0f, 3.0f }, kvMakeQuatFromAxisAngle(kvVec3_axisY, 0.3f) });
	HullPtr clone(kvCloneHull(&box.base));
	ASSERT_NE(clone.get(), nullptr);
	// Covers the whole struct, including the gap bytes between the arrays, which a field by field
	// comparison would not see.
	EXPECT_EQ(memcmp(clone.get(), &box, sizeof(box)), 0);
	EXPECT_EQ(clone->hash, box.base.hash);
	EXPECT_TRUE(kvCompareHullData(clone.get(), &box.base));
	EXPECT_EQ(kvHashHullData(clone.get()), (uint64_t)box.base.hash * 0x9E3779B97F4A7C15ull);
	EXPECT_EQ(kvCloneHull(nullptr), nullptr);

	kvBoxHull other = kvMakeBoxHull(0.5f, 1.0f, 1.5f);
	// Both blocks have the box layout and so the same byteCount; the difference has to be found in
	// their content, not in their size.
	EXPECT_FALSE(kvCompareHullData(&other.base, &box.base));
	EXPECT_TRUE(kvCompareHullData(&other.base, &other.base));
}

TEST_F(HullTest, DifferentByteCountsCompareUnequalWithoutReadingTheBlocks)
{
	kvBoxHull box = kvMakeBoxHull(1.0f, 1.0f, 1.0f);
	// Only the header exists; a byte comparison would read past it.
	kvHull header = box.base;
	// The real size is 648, so the sizes already disagree and the comparison must end there. Both
	// argument orders are tried, since either side may be the one whose byteCount promises more
	// memory than it has.
	header.byteCount = 4096;
	EXPECT_FALSE(kvCompareHullData(&header, &box.base));
	EXPECT_FALSE(kvCompareHullData(&box.base, &header));
}

TEST_F(HullTest, ContentHashOfZeroIsStoredAsOne)
{
	// A header-only block whose last word drives the multiply-add hash to exactly 0.
	kvHull block = {};
	// Everything not set here is zero from the initializer, including the hash field, which is
	// part of the bytes being hashed.
	block.kindTag = KV_HULL_KIND_TAG;
	block.byteCount = (int32_t)sizeof(kvHull);
	// The last 8-byte group is (soaNormalOffset, reserved): h = (h * 33 + lo) * 33 + hi.
	uint32_t partial = kvHash(5381, (const uint8_t*)&block, (int32_t)sizeof(kvHull) - 8);
	uint32_t lo = (uint32_t)block.soaNormalOffset;
	// Solves (partial * 33 + lo) * 33 + hi = 0 for hi, with unsigned arithmetic that wraps at
	// 2^32. If partial * 33 + lo were 2, reserved would become -66 and the last step would give 66
	// - 66 = 0.
	block.reserved = (int32_t)(0u - (partial * 33u + lo) * 33u);
	// Confirms that the constructed block really hashes to 0; without this, a change to kvHash
	// would let the test go on without reaching the special case.
	ASSERT_EQ(kvHash(5381, (const uint8_t*)&block, (int32_t)sizeof(kvHull)), 0u);

	kvStoreHullHash(&block);
	EXPECT_EQ(block.hash, 1u);
}

TEST_F(HullTest, BuildIsDeterministicInEveryInputOrder)
{
	std::mt19937 rng(2024);
	std::vector<kvVec3> cloud = SpherePoints(rng, 40);
	for (kvVec3& p : cloud)
	{
		// Stretches the sphere into an ellipsoid with three different radii, so swapped axes would
		// show in the result.
		p = kvMulVV(p, kvVec3{ 1.0f, 0.5f, 2.0f });
	}
	HullPtr reference(kvCreateHull(cloud.data(), (int)cloud.size(), 64));
	ASSERT_NE(reference.get(), nullptr);

	for (int order = 0; order < 8; ++order)
	{
		std::vector<kvVec3> shuffled = cloud;
		std::shuffle(shuffled.begin(), shuffled.end(), rng);
		HullPtr first(kvCreateHull(shuffled.data(), (int)shuffled.size(), 64));
		// A second copy at another address must not change a byte.
		std::vector<kvVec3> copy = shuffled;
		HullPtr second(kvCreateHull(copy.data(), (int)copy.size(), 64));
		ASSERT_NE(first.get(), nullptr) << "order " << order;
		ASSERT_NE(second.get(), nullptr) << "order " << order;
		ASSERT_EQ(first->byteCount, second->byteCount) << "order " << order;
		// Equal bytes are demanded of two builds from the same order only. Against the reference,
		// built from another order, the vertex numbering may differ, so that comparison uses point
		// sets and volume.
		EXPECT_EQ(memcmp(first.get(), second.get(), (size_t)first->byteCount), 0) << "order " << order;
		EXPECT_EQ(first->hash, second->hash) << "order " << order;
		EXPECT_TRUE(kvCompareHullData(first.get(), second.get())) << "order " << order;

		// Every order gives the same solid, whatever its numbering.
		EXPECT_TRUE(kvCheckHull(first.get())) << "order " << order;
		EXPECT_TRUE(SamePointSet(HullPoints(first.get()), HullPoints(reference.get()), 1.0e-6f)) << "order " << order;
		EXPECT_NEAR(first->volume, reference->volume, 1.0e-5f * reference->volume) << "order " << order;
	}
}

TEST_F(HullTest, FourWideCopiesPadWithVertexZeroAndZeroNormals)
{
	// A triangular bipyramid: V = 5, F = 6.
	kvVec3 points[5] = { { 0, 0, 2 }, { 1, 0, 0 }, { -0.5f, 0.866f, 0 }, { -0.5f, -0.866f, 0 }, { 0, 0, -2 } };
	HullPtr hull(kvCreateHull(points, 5, 128));
	ASSERT_NE(hull.get(), nullptr);
	ASSERT_EQ(hull->vertexCount, 5);
	ASSERT_EQ(hull->faceCount, 6);
	EXPECT_TRUE(kvCheckHull(hull.get()));

	// The four-wide copies hold all x values, then all y, then all z, with each run padded to a
	// multiple of four. Five vertices make runs of 8, so y starts at index 8 and z at 16.
	const float* sp = kvGetHullSoaPoints(hull.get());
	const kvVec3* p = kvGetHullPoints(hull.get());
	// Slots 5 to 7 have no vertex of their own. Repeating vertex 0 adds no new position, so code
	// that reads whole groups of four sees the same solid.
	for (int i = 5; i < 8; ++i)
	{
		EXPECT_EQ(sp[i], p[0].x);
		EXPECT_EQ(sp[8 + i], p[0].y);
		EXPECT_EQ(sp[16 + i], p[0].z);
	}
	const float* sn = kvGetHullSoaNormals(hull.get());
	// Six faces also round up to runs of 8, leaving slots 6 and 7 to be filled with zero normals.
	for (int i = 6; i < 8; ++i)
	{
		EXPECT_EQ(sn[i], 0.0f);
		EXPECT_EQ(sn[8 + i], 0.0f);
		EXPECT_EQ(sn[16 + i], 0.0f);
	}
	// Vector code loads the copies unaligned, but they sit on 8-byte boundaries.
	EXPECT_EQ(hull->soaPointOffset % 8, 0);
	EXPECT_EQ(hull->soaNormalOffset % 8, 0);
}

// Hull builder

TEST_F(HullTest, KnownSolidsGiveTheirPolyhedra)
{
	// The edges column counts half edges, two for each edge of the solid. A tetrahedron has 6
	// edges, so 12 here, and Euler's formula reads V - E/2 + F = 2, for a box 8 - 12 + 6.
	struct Case
	{
		const char* name;
		std::vector<kvVec3> points;
		int vertices, edges, faces;
	};
	// Builds a cloud of 23 points, namely 8 corners, 6 face centres, the 8 corners again and one
	// interior point, from which the 8 corners alone may survive.
	std::vector<kvVec3> boxPlus = BoxCorners({ 1, 2, 3 });
	for (kvVec3 c : { kvVec3{ 1, 0, 0 }, kvVec3{ -1, 0, 0 }, kvVec3{ 0, 2, 0 }, kvVec3{ 0, -2, 0 }, kvVec3{ 0, 0, 3 }, kvVec3{ 0, 0, -3 } })
	{
		boxPlus.push_back(c);
	}
	std::vector<kvVec3> corners = BoxCorners({ 1, 2, 3 });
	boxPlus.insert(boxPlus.end(), corners.begin(), corners.end());
	boxPlus.push_back(kvVec3{ 0.1f, 0.2f, 0.3f });

	std::vector<kvVec3> shuffledBox = BoxCorners({ 1, 2, 3 });
	std::mt19937 rng(7);
	std::shuffle(shuffledBox.begin(), shuffledBox.end(), rng);

	const Case cases[] = {
		{ "tetrahedron", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, 4, 12, 4 },
		{ "box corners", BoxCorners({ 1, 2, 3 }), 8, 24, 6 },
		{ "shuffled box corners", shuffledBox, 8, 24, 6 },
		{ "box with face centres and duplicates", boxPlus, 8, 24, 6 },
		{ "octahedron", { { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, -1, 0 }, { 0, 0, 1 }, { 0, 0, -1 } }, 6, 24, 8 },
		{ "square pyramid", { { 1, 1, 0 }, { -1, 1, 0 }, { -1, -1, 0 }, { 1, -1, 0 }, { 0, 0, 1 } }, 5, 16, 5 },
	};
	for (const Case& c : cases)
	{
		HullPtr hull(kvCreateHull(c.points.data(), (int)c.points.size(), 128));
		ASSERT_NE(hull.get(), nullptr) << c.name;
		EXPECT_TRUE(kvCheckHull(hull.get())) << c.name;
		EXPECT_EQ(hull->vertexCount, c.vertices) << c.name;
		EXPECT_EQ(hull->edgeCount, c.edges) << c.name;
		EXPECT_EQ(hull->faceCount, c.faces) << c.name;
	}

	HullPtr box(kvCreateHull(boxPlus.data(), (int)boxPlus.size(), 128));
	// The tolerance is 0, so the vertices must keep the exact input coordinates and not be moved
	// or averaged.
	EXPECT_TRUE(SamePointSet(HullPoints(box.get()), BoxCorners({ 1, 2, 3 }), 0.0f));
	EXPECT_NEAR(box->volume, 48.0f, 1.0e-4f);
	EXPECT_NEAR(box->surfaceArea, 88.0f, 1.0e-4f);
	EXPECT_NEAR(box->innerRadius, 1.0f, 1.0e-5f);
	EXPECT_NEAR(kvLength(box->centroid), 0.0f, 1.0e-5f);
	// Inertia of a solid 2 x 4 x 6 box of density 1.
	kvMatrix3 expected = kvBoxInertia(48.0f, kvVec3{ -1, -2, -3 }, kvVec3{ 1, 2, 3 });
	EXPECT_NEAR(box->centralInertia.cx.x, expected.cx.x, 1.0e-3f);
	EXPECT_NEAR(box->centralInertia.cy.y, expected.cy.y, 1.0e-3f);
	EXPECT_NEAR(box->centralInertia.cz.z, expected.cz.z, 1.0e-3f);
	EXPECT_NEAR(box->centralInertia.cx.y, 0.0f, 1.0e-3f);
}

TEST_F(HullTest, DegenerateCloudsGiveNull)
{
	std::vector<kvVec3> line, plane, grid, same;
	for (int i = 0; i < 20; ++i)
	{
		// The three products are rounded separately, so these points are collinear only up to
		// float rounding, and refusing them takes a tolerance rather than a test for exact zero.
		line.push_back(kvVec3{ 0.1f * i, 0.2f * i, -0.3f * i });
		same.push_back(kvVec3{ 3.0f, -1.0f, 2.0f });
	}
	for (int i = 0; i < 5; ++i)
	{
		for (int j = 0; j < 5; ++j)
		{
			grid.push_back(kvVec3{ (float)i, 2.0f, (float)j });
		}
	}
	plane = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 } };
	struct Case
	{
		const char* name;
		std::vector<kvVec3> points;
	};
	const Case cases[] = {
		{ "three points", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } } },
		{ "no points", {} },
		{ "four coplanar points", plane },
		{ "collinear points", line },
		{ "coincident points", same },
		{ "coplanar grid", grid },
	};
	for (const Case& c : cases)
	{
		// An empty vector's data() need not be null, so null is passed explicitly. A null pointer
		// with a count of 0 is refused without a message, unlike a null pointer with a positive
		// count, which is reported.
		kvHull* hull = kvCreateHull(c.points.empty() ? nullptr : c.points.data(), (int)c.points.size(), 128);
		EXPECT_EQ(hull, nullptr) << c.name;
		kvDestroyHull(hull);
	}
	EXPECT_TRUE(g_logs.empty());
}

TEST_F(HullTest, MaximumVertexCountCapsTheHull)
{
	std::mt19937 rng(99);
	std::vector<kvVec3> cloud = SpherePoints(rng, 200);

	// A triangulated hull of 16 vertices has at most 2 * 16 - 4 = 28 faces and 6 * 16 - 12 = 84
	// half edges, so this build is bounded by the cap and stays far below the block limits.
	HullPtr capped(kvCreateHull(cloud.data(), 200, 16));
	ASSERT_NE(capped.get(), nullptr);
	EXPECT_TRUE(kvCheckHull(capped.get()));
	EXPECT_LE(capped->vertexCount, 16);

	// A solid needs four vertices, so a cap of 2 is treated as 4 and the result is a tetrahedron.
	HullPtr seed(kvCreateHull(cloud.data(), 200, 2));
	ASSERT_NE(seed.get(), nullptr);
	EXPECT_TRUE(kvCheckHull(seed.get()));
	EXPECT_EQ(seed->vertexCount, 4);
	EXPECT_EQ(seed->faceCount, 4);
}

TEST_F(HullTest, HullsOverTheBlockLimitsAreRefusedWithTheirMessage)
{
	std::mt19937 rng(5);
	// 100 sphere points give about 196 triangles.
	std::vector<kvVec3> many = SpherePoints(rng, 100);
	kvHull* hull = kvCreateHull(many.data(), 100, 128);
	EXPECT_EQ(hull, nullptr);
	ASSERT_EQ(g_logs.size(), 1u);
	// Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
	// test. The count itself is left open because it depends on the random points.
	EXPECT_EQ(g_logs[0].rfind("hull final face count of ", 0), 0u) << g_logs[0];
	EXPECT_NE(g_logs[0].find(" exceeds limit of 128"), std::string::npos) << g_logs[0];

	// 66 vertices on triangles: 128 faces fit, 384 half edges do not.
	g_logs.clear();
	std::vector<kvVec3> fewer = SpherePoints(rng, 66);
	// A closed triangle mesh has 2V - 4 faces and 6V - 12 half edges: with 66 vertices that is
	// exactly 128 and 384. The face limit is met, so the message must come from the half-edge
	// check.
	hull = kvCreateHull(fewer.data(), 66, 128);
	EXPECT_EQ(hull, nullptr);
	ASSERT_EQ(g_logs.size(), 1u);
	EXPECT_EQ(g_logs[0], "hull final half edge count of 384 exceeds limit of 256");
}

TEST_F(HullTest, CloudsTooLargeForFloatSumsAreRefused)
{
	// A box 2 * 10^8 across has an inertia past the float range: no block, rather than one whose
	// infinite numbers the validator refuses and every body would take in.
	struct Case
	{
		float half;
		bool built;
	};
	// A cube of half size h has mass 8h^3 and inertia 2/3 * mass * h^2. At 10^6 that is about 5 *
	// 10^30, which a float holds; at 10^8 it is about 5 * 10^40, past the float maximum of about
	// 3.4 * 10^38. At 10^37 the volume already overflows.
	const Case cases[] = { { 1.0e6f, true }, { 1.0e8f, false }, { 1.0e37f, false } };
	for (const Case& c : cases)
	{
		std::vector<kvVec3> corners = BoxCorners({ c.half, c.half, c.half });
		HullPtr hull(kvCreateHull(corners.data(), 8, 8));
		EXPECT_EQ(hull.get() != nullptr, c.built) << c.half;
		if (hull.get() != nullptr)
		{
			EXPECT_TRUE(kvCheckHull(hull.get())) << c.half;
		}
	}
	EXPECT_TRUE(g_logs.empty());
}

TEST_F(HullTest, ToleranceFollowsTheSpreadNotTheDistanceFromTheOrigin)
{
	// A point 0.01 outside a face is kept for a unit cube anywhere; a tolerance taken from the
	// absolute coordinates at 10^4 would swallow it.
	std::vector<kvVec3> local = BoxCorners({ 0.5f, 0.5f, 0.5f });
	// The face lies at x = 0.5 and this point at 0.51. Near 10^4 neighbouring floats are about
	// 0.001 apart, so after the move the bump is still some ten steps high and can be told from
	// rounding.
	local.push_back(kvVec3{ 0.51f, 0.1f, 0.2f });
	std::vector<kvVec3> far = local;
	const kvVec3 offset = { 10000.0f, 10000.0f, -10000.0f };
	for (kvVec3& p : far)
	{
		p = kvAdd(p, offset);
	}
	HullPtr a(kvCreateHull(local.data(), (int)local.size(), 128));
	HullPtr b(kvCreateHull(far.data(), (int)far.size(), 128));
	ASSERT_NE(a.get(), nullptr);
	ASSERT_NE(b.get(), nullptr);
	EXPECT_EQ(a->vertexCount, 9);
	EXPECT_EQ(b->vertexCount, 9);
	EXPECT_TRUE(kvCheckHull(b.get()));
	ASSERT_EQ(a->edgeCount, b->edgeCount);
	// Four bytes per half edge. Equal bytes mean the moved cloud gave the same faces with the same
	// numbering, not just the same counts.
	EXPECT_EQ(memcmp(kvGetHullEdges(a.get()), kvGetHullEdges(b.get()), 4 * (size_t)a->edgeCount), 0);
}

namespace
{

// Recipe for one random cloud. The kind indexes kCloudNames as well as the switch in MakeCloud, so
// the two must stay in the same order; the offset is added to each point after the shape is made.
struct CloudCase
{
	int kind;
	int count;
	kvVec3 offset;
};

// Makes a cloud of one of five shapes. The braced lists evaluate their draws from left to right,
// so x, y and z take the generator's numbers in a fixed order, which plain function arguments
// would not guarantee.
std::vector<kvVec3> MakeCloud(std::mt19937& rng, const CloudCase& c)
{
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	std::normal_distribution<float> g(0.0f, 1.0f);
	std::vector<kvVec3> points;
	for (int i = 0; i < c.count; ++i)
	{
		kvVec3 p;
		switch (c.kind)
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
			case 3:
			{
				// Lattice points: many coplanar and collinear subsets and duplicates.
				std::uniform_int_distribution<int> k(-2, 2);
				// Five values per axis give 125 lattice places, so larger clouds soon hold
				// repeated points, and many sets of points lie exactly on common planes.
				p = { 0.5f * k(rng), 0.5f * k(rng), 0.5f * k(rng) };
				break;
			}
			default:
			{
				// Two rings: large coplanar caps.
				float angle = 3.14159265f * u(rng);
				p = { cosf(angle), (rng() & 1) ? 1.0f : -1.0f, sinf(angle) };
				break;
			}
		}
		points.push_back(kvAdd(p, c.offset));
	}
	return points;
}

const char* const kCloudNames[] = { "cube", "sphere", "slab", "lattice", "rings" };

} // namespace

TEST_F(HullTest, RandomCloudsGiveValidHullsHoldingEveryPoint)
{
	const uint32_t seed = 12345;
	std::mt19937 rng(seed);
	int built = 0;
	for (int trial = 0; trial < 1500; ++trial)
	{
		CloudCase c;
		// The kind repeats every 5 trials and the offset every 3. As these have no common factor,
		// each kind is tried both at the origin and away from it.
		c.kind = trial % 5;
		// Sphere points make triangles; keep them under the face limit.
		c.count = 4 + (int)(rng() % (c.kind == 1 ? 50 : 80));
		c.offset = trial % 3 == 0 ? kvVec3{ 100.0f, -50.0f, 20.0f } : kvVec3_zero;
		std::vector<kvVec3> points = MakeCloud(rng, c);
		std::string where = std::string("seed ") + std::to_string(seed) + " trial " + std::to_string(trial) + " " +
							kCloudNames[c.kind] + " of " + std::to_string(c.count);

		// At most count - 4 points can join, so the cap of 128 is never reached.
		HullPtr hull(kvCreateHull(points.data(), c.count, 128));
		// A refusal is allowed here. A sphere cloud of 45 or more points on triangles needs at
		// least 6 * 45 - 12 = 258 half edges, over the 256 a block takes, and tiny clouds may be
		// flat. The count after the loop limits how often this may happen.
		if (hull.get() == nullptr)
		{
			continue;
		}
		built += 1;
		ASSERT_TRUE(kvCheckHull(hull.get())) << where;

		// Brute force: no input point lies outside any face.
		const kvPlane* planes = kvGetHullPlanes(hull.get());
		// Grows with the distance from the origin because float spacing does: about 4e-5 at the
		// origin and about 1.2e-3 at the offset cloud, whose centre is roughly 114 units out.
		float tolerance = 1.0e-5f * (4.0f + kvLength(c.offset));
		for (size_t i = 0; i < points.size(); ++i)
		{
			for (int f = 0; f < hull->faceCount; ++f)
			{
				ASSERT_LE(kvDot(planes[f].normal, points[i]) - planes[f].offset, tolerance) << where << " point " << i;
			}
		}
		// Every vertex is an input point.
		for (const kvVec3& v : HullPoints(hull.get()))
		{
			// Searches the whole input for the nearest point to this vertex, so it needs no
			// knowledge of which points the builder chose.
			float nearest = KV_FLT_MAX;
			for (const kvVec3& p : points)
			{
				nearest = kvMinFloat(nearest, kvDistance(p, v));
			}
			ASSERT_LE(nearest, 1.0e-5f * (1.0f + kvLength(c.offset))) << where;
		}
	}
	// Keeps the test from passing on refusals: more than 1300 of the 1500 trials must have reached
	// the checks.
	EXPECT_GT(built, 1300);
}

TEST_F(HullTest, CappedBuildsOfLargeCloudsStayValid)
{
	const uint32_t seed = 777;
	std::mt19937 rng(seed);
	for (int trial = 0; trial < 200; ++trial)
	{
		CloudCase c{ trial % 5, 50 + (int)(rng() % 400), kvVec3_zero };
		// Draws a cap from 4 to 43. By Euler's formula a closed hull of 43 vertices has at most 82
		// faces and 246 half edges, inside the block limits of 128 and 256.
		int maxVertices = 4 + (int)(rng() % 40);
		std::vector<kvVec3> points = MakeCloud(rng, c);
		HullPtr hull(kvCreateHull(points.data(), c.count, maxVertices));
		std::string where = std::string("seed ") + std::to_string(seed) + " trial " + std::to_string(trial) + " " +
							kCloudNames[c.kind] + " of " + std::to_string(c.count) + " cap " + std::to_string(maxVertices);
		if (hull.get() == nullptr)
		{
			// Only the block limits may refuse a capped build of a solid cloud.
			EXPECT_FALSE(g_logs.empty()) << where;
			// Emptied after each refusal, so that the next one has to bring a message of its own.
			g_logs.clear();
			continue;
		}
		ASSERT_TRUE(kvCheckHull(hull.get())) << where;
		EXPECT_LE(hull->vertexCount, maxVertices) << where;
	}
}

TEST_F(HullTest, PathologicalCloudsNeverBreakTheBlock)
{
	// Near-flat slabs, jittered duplicates and micro-scale clouds: the builder may refuse them
	// or make a hull whose faces are not quite flat, but never an inconsistent block.
	const uint32_t seed = 4242;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	for (int trial = 0; trial < 600; ++trial)
	{
		int kind = trial % 4;
		int count = 4 + (int)(rng() % 200);
		// Picks a power of ten from 10^-4 to 10^4, which a tolerance fixed in absolute units would
		// not survive.
		float scale = powf(10.0f, (float)(int)(rng() % 9) - 4.0f);
		std::vector<kvVec3> points;
		for (int i = 0; i < count; ++i)
		{
			kvVec3 p;
			switch (kind)
			{
				case 0:
					p = { u(rng), u(rng), 1.0e-5f * u(rng) };
					break;
				case 1:
				{
					int corner = (int)(rng() % 8);
					p = { (corner & 1) ? 1.0f : -1.0f, (corner & 2) ? 1.0f : -1.0f, (corner & 4) ? 1.0f : -1.0f };
					// Each point is one of 8 corners moved by at most a millionth per axis, so the
					// cloud is full of near duplicates that differ in their last bits.
					p = kvMulAdd(p, 1.0e-6f, kvVec3{ u(rng), u(rng), u(rng) });
					break;
				}
				case 2:
					p = kvMulSV(1.0f + 1.0e-6f * u(rng), kvNormalize(kvVec3{ u(rng), u(rng), u(rng) }));
					break;
				default:
					p = { u(rng), u(rng), u(rng) };
					break;
			}
			points.push_back(kvMulSV(scale, p));
		}
		HullPtr hull(kvCreateHull(points.data(), count, 4 + (int)(rng() % 125)));
		if (hull.get() != nullptr)
		{
			kvHullCheckOptions options;
			// Waives flatness alone. The other checks stay on, so links, counts and layout must
			// still hold for these clouds.
			options.checkFlatness = false;
			ASSERT_TRUE(kvCheckHull(hull.get(), options)) << "seed " << seed << " trial " << trial << " scale " << scale;
		}
	}
}

TEST_F(HullTest, ScratchSizeOfHugeCloudsIsRefusedBeforeAnyPointIsRead)
{
	// The sizes are 64-bit, so the request for 2^31 - 1 points shows up as a number above
	// INT32_MAX instead of wrapping round to a small one.
	kvHullWorkSizes sizes = kvComputeHullWorkSizes(INT32_MAX, 128);
	EXPECT_GT(sizes.totalSize, (int64_t)INT32_MAX);
	EXPECT_GT(sizes.pointOffset, sizes.vertexOffset);

	// 100 million points would wrap a 32-bit size into a small, overrun scratch.
	kvVec3 few[4] = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } };
	// The array holds four points while the count claims 100 million, so the refusal has to come
	// from the size alone; reading by the count would leave the array.
	EXPECT_EQ(kvCreateHull(few, 100000000, 128), nullptr);
	EXPECT_EQ(kvCreateHull(few, INT32_MAX, 128), nullptr);
}

TEST_F(HullTest, ShortScratchFailsTheBuildInsteadOfOverrunning)
{
	std::mt19937 rng(31);
	std::vector<kvVec3> cloud = SpherePoints(rng, 60);
	for (kvVec3& p : cloud)
	{
		p = kvMulVV(p, kvVec3{ 1.0f, 2.0f, 0.5f });
	}
	const int m = 40;
	kvHullWorkSizes full = kvComputeHullWorkSizes((int64_t)cloud.size(), m);
	HullPtr reference(kvBuildHull(cloud.data(), (int)cloud.size(), m, &full));
	ASSERT_NE(reference.get(), nullptr);

	// Each array cut to a handful of entries: the same scratch block, smaller capacities.
	struct Case
	{
		const char* name;
		// A pointer to member lets one loop shrink a different capacity in each row.
		int64_t kvHullWorkSizes::*capacity;
	};
	const Case cases[] = {
		{ "vertex records", &kvHullWorkSizes::vertexCapacity },	   { "half-edge records", &kvHullWorkSizes::edgeCapacity },
		{ "face records", &kvHullWorkSizes::faceCapacity },		   { "horizon list", &kvHullWorkSizes::horizonCapacity },
		{ "new-face list", &kvHullWorkSizes::newFaceCapacity },	   { "walk stack", &kvHullWorkSizes::stackCapacity },
	};
	for (const Case& c : cases)
	{
		kvHullWorkSizes sizes = full;
		// The dot in c.capacity binds tighter than .*, so this sets the member of sizes that the
		// row names. Offsets and total size keep their full values, so the memory is really there
		// and the build must stop at the stated capacity.
		sizes.*c.capacity = 1;
		kvHull* hull = kvBuildHull(cloud.data(), (int)cloud.size(), m, &sizes);
		EXPECT_EQ(hull, nullptr) << c.name;
		kvDestroyHull(hull);
	}

	// Merges of coplanar faces fill the absorbed-face list.
	std::vector<kvVec3> box = BoxCorners({ 1, 1, 1 });
	kvHullWorkSizes sizes = kvComputeHullWorkSizes(8, 128);
	// The faces of a box are quads, so building them from triangles has to merge coplanar pairs;
	// with no room to record an absorbed face, the first such merge must fail the build.
	sizes.absorbedCapacity = 0;
	EXPECT_EQ(kvBuildHull(box.data(), 8, 128, &sizes), nullptr);
}

TEST_F(HullTest, ZeroAreaLoopHasNoNewellPlane)
{
	kvPlane plane;
	float area;
	kvVec3 centroid;
	// Runs out along a diagonal and back through the same points, so its cross products cancel and
	// no normal can be formed. The outputs are not examined after a failure.
	const kvVec3 folded[4] = { { 0, 0, 0 }, { 1, 1, 1 }, { 2, 2, 2 }, { 1, 1, 1 } };
	EXPECT_FALSE(kvComputeNewellPlane(&plane, &area, &centroid, folded, 4));
	// The corners run counter-clockwise seen from +z, which fixes the sign of the normal. A side
	// of 2 gives the area 4 and the centroid (1, 1, 0).
	const kvVec3 square[4] = { { 0, 0, 0 }, { 2, 0, 0 }, { 2, 2, 0 }, { 0, 2, 0 } };
	ASSERT_TRUE(kvComputeNewellPlane(&plane, &area, &centroid, square, 4));
	EXPECT_TRUE(kvVec3_IsEqual(plane.normal, kvVec3{ 0, 0, 1 }));
	EXPECT_EQ(area, 4.0f);
	EXPECT_TRUE(kvVec3_IsEqual(centroid, kvVec3{ 1, 1, 0 }));
}

TEST_F(HullTest, FaceWithZeroLengthNewellNormalFailsTheBuild)
{
	// Two rings of a 2 mm cylinder far from the origin: one of its merged faces has a Newell sum
	// of zero length. Dividing by that length would leave a NaN plane in a hull whose bulk
	// properties still come out positive.
	static const kvVec3 points[] = {
		{ 0x1.3224aap+9f, 0x1.7fc316p+6f, -0x1.0c9b44p+9f },
		{ 0x1.32248ap+9f, 0x1.7fc316p+6f, -0x1.0c9b26p+9f },
		{ 0x1.32248ap+9f, 0x1.7fc10ap+6f, -0x1.0c9b2p+9f },
		{ 0x1.32248ap+9f, 0x1.7fc10ap+6f, -0x1.0c9b24p+9f },
		{ 0x1.32248ap+9f, 0x1.7fc10ap+6f, -0x1.0c9b22p+9f },
		{ 0x1.32249ep+9f, 0x1.7fc316p+6f, -0x1.0c9b06p+9f },
		{ 0x1.32248cp+9f, 0x1.7fc316p+6f, -0x1.0c9b18p+9f },
		{ 0x1.32249cp+9f, 0x1.7fc316p+6f, -0x1.0c9b06p+9f },
		{ 0x1.32248ep+9f, 0x1.7fc316p+6f, -0x1.0c9b12p+9f },
		{ 0x1.3224ap+9f, 0x1.7fc316p+6f, -0x1.0c9b44p+9f },
		{ 0x1.3224cap+9f, 0x1.7fc10ap+6f, -0x1.0c9b2cp+9f },
		{ 0x1.32249ap+9f, 0x1.7fc316p+6f, -0x1.0c9b08p+9f },
		{ 0x1.322492p+9f, 0x1.7fc10ap+6f, -0x1.0c9b0ep+9f },
		{ 0x1.3224b2p+9f, 0x1.7fc10ap+6f, -0x1.0c9b44p+9f },
		{ 0x1.322496p+9f, 0x1.7fc10ap+6f, -0x1.0c9b3ep+9f },
		{ 0x1.3224b6p+9f, 0x1.7fc10ap+6f, -0x1.0c9b42p+9f },
		{ 0x1.3224ap+9f, 0x1.7fc316p+6f, -0x1.0c9b04p+9f },
		{ 0x1.322496p+9f, 0x1.7fc316p+6f, -0x1.0c9b3ep+9f },
		{ 0x1.322498p+9f, 0x1.7fc10ap+6f, -0x1.0c9b08p+9f },
		{ 0x1.32248ap+9f, 0x1.7fc10ap+6f, -0x1.0c9b2cp+9f },
		{ 0x1.3224cap+9f, 0x1.7fc316p+6f, -0x1.0c9b2p+9f },
		{ 0x1.32249ap+9f, 0x1.7fc10ap+6f, -0x1.0c9b08p+9f },
		{ 0x1.3224cap+9f, 0x1.7fc10ap+6f, -0x1.0c9b2cp+9f },
		{ 0x1.3224cap+9f, 0x1.7fc316p+6f, -0x1.0c9b22p+9f },
		{ 0x1.322492p+9f, 0x1.7fc316p+6f, -0x1.0c9b0ep+9f },
		{ 0x1.3224cap+9f, 0x1.7fc10ap+6f, -0x1.0c9b28p+9f },
		{ 0x1.32249ep+9f, 0x1.7fc10ap+6f, -0x1.0c9b42p+9f },
		{ 0x1.3224cap+9f, 0x1.7fc316p+6f, -0x1.0c9b24p+9f },
		{ 0x1.322494p+9f, 0x1.7fc10ap+6f, -0x1.0c9b3cp+9f },
		{ 0x1.3224cp+9f, 0x1.7fc10ap+6f, -0x1.0c9b0cp+9f },
		{ 0x1.3224b4p+9f, 0x1.7fc316p+6f, -0x1.0c9b44p+9f },
		{ 0x1.3224b4p+9f, 0x1.7fc10ap+6f, -0x1.0c9b04p+9f },
		{ 0x1.32249ap+9f, 0x1.7fc316p+6f, -0x1.0c9b4p+9f },
		{ 0x1.3224b4p+9f, 0x1.7fc10ap+6f, -0x1.0c9b04p+9f },
		{ 0x1.32249ap+9f, 0x1.7fc316p+6f, -0x1.0c9b4p+9f },
		{ 0x1.32248ap+9f, 0x1.7fc316p+6f, -0x1.0c9b1ep+9f },
		{ 0x1.322496p+9f, 0x1.7fc10ap+6f, -0x1.0c9b3ep+9f },
		{ 0x1.3224b4p+9f, 0x1.7fc10ap+6f, -0x1.0c9b44p+9f },
		{ 0x1.322492p+9f, 0x1.7fc316p+6f, -0x1.0c9b3ap+9f },
		{ 0x1.3224c2p+9f, 0x1.7fc316p+6f, -0x1.0c9b3cp+9f },
		{ 0x1.322494p+9f, 0x1.7fc10ap+6f, -0x1.0c9b3cp+9f },
		{ 0x1.322498p+9f, 0x1.7fc10ap+6f, -0x1.0c9b3ep+9f },
		{ 0x1.3224c2p+9f, 0x1.7fc316p+6f, -0x1.0c9b0ep+9f },
		{ 0x1.3224c8p+9f, 0x1.7fc316p+6f, -0x1.0c9b16p+9f },
		{ 0x1.322494p+9f, 0x1.7fc316p+6f, -0x1.0c9b3cp+9f },
		{ 0x1.32249p+9f, 0x1.7fc10ap+6f, -0x1.0c9b1p+9f },
		{ 0x1.32248ap+9f, 0x1.7fc10ap+6f, -0x1.0c9b1ap+9f },
		{ 0x1.32249p+9f, 0x1.7fc316p+6f, -0x1.0c9b38p+9f },
	};
	// The coordinates are hexadecimal literals because the case depends on their exact bits.
	// Floats near 612 are about 6.1e-5 apart, so the full 2 mm width in x spans just 32 steps, and
	// many ring points fall on the same few values.
	const int count = (int)KV_ARRAY_COUNT(points);
	ASSERT_EQ(count, 48);
	kvHull* hull = kvCreateHull(points, count, 27);
	if (hull != nullptr)
	{
		// Reached when a block comes back after all: the checker then tells what is wrong with it
		// before the expectation below reports the failure.
		EXPECT_TRUE(kvCheckHull(hull, kvHullCheckOptions{ true, true, 1.0e-4f, false }));
	}
	EXPECT_EQ(hull, nullptr);
	kvDestroyHull(hull);
}

// Hull makers and transforms

TEST_F(HullTest, EveryMakerGivesAValidHull)
{
	// A count of -1 means the shape's vertices and faces are not fixed in advance. Otherwise a
	// cylinder or blunt cone of n segments has 2n vertices and n + 2 faces, and a cone whose
	// second radius is 0 has n + 1 of each: its tip and n base points, its base and n sides.
	struct Case
	{
		const char* name;
		kvHull* hull;
		int vertices, faces;
	};
	Case cases[] = {
		{ "cylinder of 24 segments", kvCreateCylinder(2.0f, 0.5f, -1.0f, 24), 48, 26 },
		{ "cylinder of 3 segments", kvCreateCylinder(1.0f, 1.0f, 0.0f, 3), 6, 5 },
		{ "cone", kvCreateCone(1.5f, 1.0f, 0.25f, 16), 32, 18 },
		{ "pointed cone", kvCreateCone(1.0f, 0.5f, 0.0f, 12), 13, 13 },
		{ "rock", kvCreateRock(1.0f), -1, -1 },
		{ "large rock", kvCreateRock(250.0f), -1, -1 },
	};
	for (Case& c : cases)
	{
		ASSERT_NE(c.hull, nullptr) << c.name;
		EXPECT_TRUE(kvCheckHull(c.hull)) << c.name;
		if (c.vertices >= 0)
		{
			EXPECT_EQ(c.hull->vertexCount, c.vertices) << c.name;
			EXPECT_EQ(c.hull->faceCount, c.faces) << c.name;
		}
	}

	// The cylinder's caps are single 24-gons.
	const kvHull* cylinder = cases[0].hull;
	const kvHullHalfEdge* edges = kvGetHullEdges(cylinder);
	const uint8_t* faceEdges = kvGetHullFaceEdges(cylinder);
	int caps = 0;
	for (int f = 0; f < cylinder->faceCount; ++f)
	{
		int length = 0;
		int e = faceEdges[f];
		// Counts the sides of a face by following next until the first half edge comes round
		// again. It relies on kvCheckHull having passed, since a broken loop would not end.
		do
		{
			length += 1;
			e = edges[e].next;
		} while (e != faceEdges[f]);
		caps += length == 24 ? 1 : 0;
		EXPECT_TRUE(length == 24 || length == 4) << "face " << f << " has " << length;
	}
	EXPECT_EQ(caps, 2);
	// The height is 2 and the y offset -1, so the cylinder stands on y = -1 and reaches y = 1.
	EXPECT_NEAR(cylinder->aabb.lowerBound.y, -1.0f, 1.0e-6f);
	EXPECT_NEAR(cylinder->aabb.upperBound.y, 1.0f, 1.0e-6f);

	// The rock keeps at most ten vertices, none beyond its radius.
	for (int k : { 4, 5 })
	{
		const kvHull* rock = cases[k].hull;
		float radius = k == 4 ? 1.0f : 250.0f;
		EXPECT_LE(rock->vertexCount, 10) << cases[k].name;
		for (const kvVec3& p : HullPoints(rock))
		{
			// The factor allows a relative error of one millionth, a few float steps at either
			// radius, for the rounding of the length.
			EXPECT_LE(kvLength(p), radius * 1.000001f) << cases[k].name;
		}
	}

	for (Case& c : cases)
	{
		kvDestroyHull(c.hull);
	}
}

TEST_F(HullTest, DegenerateMakerArgumentsGiveNull)
{
	struct Case
	{
		const char* name;
		kvHull* hull;
	};
	// Three segments are the fewest that enclose a volume, so 2, 1, 0 and a negative count must be
	// refused. A zero height or radius leaves a flat or line-like cloud.
	const Case cases[] = {
		{ "cylinder of 2 segments", kvCreateCylinder(1.0f, 1.0f, 0.0f, 2) },
		{ "cylinder of 0 segments", kvCreateCylinder(1.0f, 1.0f, 0.0f, 0) },
		{ "cylinder of -5 segments", kvCreateCylinder(1.0f, 1.0f, 0.0f, -5) },
		{ "cone of 2 segments", kvCreateCone(1.0f, 1.0f, 0.5f, 2) },
		{ "cone of 1 segment", kvCreateCone(1.0f, 1.0f, 0.5f, 1) },
		{ "flat cylinder", kvCreateCylinder(0.0f, 1.0f, 0.0f, 12) },
		{ "cylinder of radius 0", kvCreateCylinder(1.0f, 0.0f, 0.0f, 12) },
		{ "flat cone", kvCreateCone(0.0f, 1.0f, 0.5f, 12) },
		{ "rock of radius 0", kvCreateRock(0.0f) },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(c.hull, nullptr) << c.name;
		kvDestroyHull(c.hull);
	}
}

TEST_F(HullTest, BoxMakersPlaceAndFloorTheBox)
{
	kvQuat q = kvMakeQuatFromAxisAngle(kvNormalize(kvVec3{ 1, 2, 3 }), 0.7f);
	kvTransform xf = { { 3.0f, -2.0f, 1.0f }, q };
	kvBoxHull box = kvMakeTransformedBoxHull(0.5f, 1.0f, 2.0f, xf);
	EXPECT_TRUE(kvCheckHull(&box.base, kBoxLayout));
	EXPECT_NEAR(box.base.volume, 8.0f, 1.0e-5f);
	EXPECT_TRUE(kvVec3_IsEqual(box.base.centroid, xf.p));
	const kvVec3* points = kvGetHullPoints(&box.base);
	// Vertex 2 of the box maker has the signs (-, -, +). Transforming that local corner by hand
	// checks numbering, rotation and translation together.
	kvVec3 expected = kvTransformPoint(xf, kvVec3{ -0.5f, -1.0f, 2.0f });
	EXPECT_NEAR(kvDistance(points[2], expected), 0.0f, 1.0e-5f);
	// The rotated inertia keeps its trace.
	kvMatrix3 local = kvBoxInertia(8.0f, kvVec3{ -0.5f, -1.0f, -2.0f }, kvVec3{ 0.5f, 1.0f, 2.0f });
	kvMatrix3 inertia = box.base.centralInertia;
	// The trace of a matrix does not change under rotation, so it can be compared without knowing
	// the turned matrix. Here it is 8 / 12 * 2 * (1 + 4 + 16) = 28.
	EXPECT_NEAR(inertia.cx.x + inertia.cy.y + inertia.cz.z, local.cx.x + local.cy.y + local.cz.z, 1.0e-4f);

	kvBoxHull offset = kvMakeOffsetBoxHull(1.0f, 1.0f, 1.0f, kvVec3{ 0, 5, 0 });
	// The lower bound is the centre minus the half extents: y is 5 - 1 = 4.
	EXPECT_TRUE(kvVec3_IsEqual(offset.base.aabb.lowerBound, kvVec3{ -1, 4, -1 }));
	kvBoxHull cube = kvMakeCubeHull(0.25f);
	kvBoxHull same = kvMakeBoxHull(0.25f, 0.25f, 0.25f);
	EXPECT_EQ(memcmp(&cube, &same, sizeof(cube)), 0);

	// A zero half extent is raised to 0.2 slop.
	kvBoxHull thin = kvMakeBoxHull(0.0f, 1.0f, 1.0f);
	// At one length unit per metre this is 0.001. The comparison is exact, so the floor must be
	// this very product of floats.
	EXPECT_EQ(thin.base.aabb.upperBound.x, kvGetLengthUnitsPerMeter() * 0.005f * 0.2f);
	EXPECT_TRUE(kvCheckHull(&thin.base, kBoxLayout));
}

TEST_F(HullTest, ScaleBoxFoldsMirrorsIntoAProperRotation)
{
	struct Case
	{
		const char* name;
		kvVec3 halfExtents;
		kvTransform transform;
		kvVec3 scale;
		kvVec3 expectedHalfExtents;
		kvVec3 expectedPosition;
	};
	// A quarter turn about z puts the box's x axis along world y. The scale (1, 3, 1) therefore
	// triples the first half extent, from 1 to 3, and leaves the second at 2.
	kvQuat turn = kvMakeQuatFromAxisAngle(kvVec3_axisZ, 0.5f * KV_PI);
	const Case cases[] = {
		{ "uniform 2", { 1, 2, 3 }, { { 1, 1, 1 }, kvQuat_identity }, { 2, 2, 2 }, { 2, 4, 6 }, { 2, 2, 2 } },
		{ "mirror x", { 1, 2, 3 }, { { 1, 1, 1 }, kvQuat_identity }, { -1, 1, 1 }, { 1, 2, 3 }, { -1, 1, 1 } },
		{ "non-uniform", { 1, 1, 1 }, { { 0, 0, 0 }, kvQuat_identity }, { 1, 2, 3 }, { 1, 2, 3 }, { 0, 0, 0 } },
		// Rotated a quarter turn about z, the box's x runs along world y.
		{ "rotated non-uniform", { 1, 2, 3 }, { { 1, 0, 0 }, turn }, { 1, 3, 1 }, { 3, 2, 3 }, { 1, 0, 0 } },
		{ "floored", { 1, 1, 1 }, { { 0, 0, 0 }, kvQuat_identity }, { 0, 1, 1 }, { 0.1f, 1, 1 }, { 0, 0, 0 } },
	};
	for (const Case& c : cases)
	{
		kvVec3 h = c.halfExtents;
		kvTransform xf = c.transform;
		// Rewrites half extents and transform in place, which is why both are copied from the
		// constant table first. The last argument is the smallest half extent allowed: the row
		// with a scale of 0 ends at 0.1.
		kvScaleBox(&h, &xf, c.scale, 0.1f);
		EXPECT_NEAR(kvDistance(h, c.expectedHalfExtents), 0.0f, 1.0e-5f) << c.name;
		EXPECT_NEAR(kvDistance(xf.p, c.expectedPosition), 0.0f, 1.0e-6f) << c.name;
		// Proper rotation: unit quaternion, determinant +1.
		EXPECT_NEAR(kvDotQuat(xf.q, xf.q), 1.0f, 1.0e-5f) << c.name;
		// A reflection would have determinant -1. A box is its own mirror image in its own axes,
		// so a mirrored box can still be described by a true rotation, and this checks that one
		// was found.
		EXPECT_NEAR(kvDeterminant(kvMakeMatrixFromQuat(xf.q)), 1.0f, 1.0e-5f) << c.name;
	}

	// Mirroring a rotated box with a uniform magnitude: the scaled box has exactly the mirrored
	// corners (a non-uniform scale of a rotated box is no box, so only that case is exact).
	kvVec3 h = { 1, 2, 3 };
	kvTransform xf = { { 1, 2, 3 }, kvMakeQuatFromAxisAngle(kvNormalize(kvVec3{ 1, 1, 0 }), 0.6f) };
	kvVec3 s = { -2.0f, 2.0f, 2.0f };
	kvBoxHull scaled = kvMakeScaledBoxHull(h, xf, s);
	std::vector<kvVec3> mirrored;
	for (const kvVec3& corner : BoxCorners(h))
	{
		// Scales after placing, so the box's position and its orientation are both mirrored in
		// world x.
		mirrored.push_back(kvMulVV(s, kvTransformPoint(xf, corner)));
	}
	EXPECT_TRUE(SamePointSet(HullPoints(&scaled.base), mirrored, 1.0e-4f));
	EXPECT_TRUE(kvCheckHull(&scaled.base, kBoxLayout));
}

TEST_F(HullTest, MirroredAndScaledClonesStayValid)
{
	std::mt19937 rng(8);
	std::vector<kvVec3> cloud = SpherePoints(rng, 30);
	kvBoxHull box = kvMakeTransformedBoxHull(0.5f, 1.0f, 1.5f, kvTransform{ { 0.5f, 0, 0 }, kvMakeQuatFromAxisAngle(kvVec3_axisX, 0.4f) });
	struct Source
	{
		const char* name;
		kvHull* hull;
		bool boxLayout;
	};
	// The blocks are created in the table and destroyed by hand after the loops. The box is the
	// one row with the box maker's layout, which clones keep, so its flag relaxes the layout
	// checks below.
	Source sources[] = {
		{ "sphere cloud", kvCreateHull(cloud.data(), (int)cloud.size(), 32), false },
		{ "cylinder", kvCreateCylinder(1.0f, 0.5f, 0.0f, 12), false },
		{ "rock", kvCreateRock(2.0f), false },
		{ "box", kvCloneHull(&box.base), true },
	};
	struct Scale
	{
		kvVec3 scale;
		bool mirrors;
	};
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// A scale mirrors when an odd number of components counts as negative: (-1, -1, 1) is a half
	// turn and does not, (-1, -1, -1) does. NaN counts as negative, while -0 and 0 do not.
	const Scale scales[] = {
		{ { 1, 1, 1 }, false },	 { { 2, 0.5f, 3 }, false },	 { { -1, 1, 1 }, true },	{ { 1, -2, 1 }, true },
		{ { -1, -1, 1 }, false }, { { -1, -1, -1 }, true },	 { { 1, 0, 1 }, false },	{ { nan, 1, 1 }, true },
		{ { -0.0f, 1, 1 }, false },
	};
	kvTransform xf = { { 1, -2, 3 }, kvMakeQuatFromAxisAngle(kvNormalize(kvVec3{ 1, 2, 3 }), 1.1f) };
	for (const Source& source : sources)
	{
		ASSERT_NE(source.hull, nullptr) << source.name;
		for (const Scale& sc : scales)
		{
			std::string where = std::string(source.name) + " scale (" + std::to_string(sc.scale.x) + ", " +
								std::to_string(sc.scale.y) + ", " + std::to_string(sc.scale.z) + ")";
			HullPtr clone(kvCloneAndTransformHull(source.hull, xf, sc.scale));
			ASSERT_NE(clone.get(), nullptr) << where;
			kvHullCheckOptions options;
			options.builderLayout = !source.boxLayout;
			// The requirement on the vertex-edge table is made of builder blocks that were not
			// mirrored; for a box or a mirrored clone a table with other entries is accepted.
			options.highestVertexEdge = !source.boxLayout && !sc.mirrors;
			EXPECT_TRUE(kvCheckHull(clone.get(), options)) << where;
			EXPECT_EQ(clone->byteCount, source.hull->byteCount) << where;

			// The clone is the scaled, then moved, source: vertex i maps to vertex i.
			// Magnitudes at least 0.01; negative and NaN components mirror, -0 does not.
			auto clamp = [](float v) {
				// With NaN the comparison is false, so the magnitude becomes 0.01, and v != v,
				// true for NaN alone, makes it -0.01. For -0 the test v < 0 is false, so the
				// result is +0.01.
				float magnitude = fabsf(v) > 0.01f ? fabsf(v) : 0.01f;
				return (v < 0.0f || v != v) ? -magnitude : magnitude;
			};
			kvVec3 clamped = { clamp(sc.scale.x), clamp(sc.scale.y), clamp(sc.scale.z) };
			float determinant = clamped.x * clamped.y * clamped.z;
			// Volume scales with the product of the clamped factors: (1, 0, 1) is clamped to (1,
			// 0.01, 1) and leaves one hundredth. The absolute value is taken because a mirrored
			// solid still has positive volume.
			EXPECT_NEAR(clone->volume, source.hull->volume * fabsf(determinant), 1.0e-4f * source.hull->volume) << where;
			const kvVec3* a = kvGetHullPoints(source.hull);
			const kvVec3* b = kvGetHullPoints(clone.get());
			for (int i = 0; i < source.hull->vertexCount; ++i)
			{
				// The scale acts in the hull's own axes before the rotation and translation; the
				// other order would give different points for an uneven scale.
				kvVec3 expected = kvTransformPoint(xf, kvMulVV(clamped, a[i]));
				ASSERT_NEAR(kvDistance(expected, b[i]), 0.0f, 1.0e-5f) << where << " vertex " << i;
			}

			// Mirroring twice keeps the loops as they were.
			if (!sc.mirrors)
			{
				EXPECT_EQ(memcmp(kvGetHullEdges(clone.get()), kvGetHullEdges(source.hull), 4 * (size_t)clone->edgeCount), 0) << where;
			}
		}
	}
	EXPECT_EQ(kvCloneAndTransformHull(nullptr, xf, kvVec3_one), nullptr);
	for (Source& source : sources)
	{
		kvDestroyHull(source.hull);
	}
}

// Hull queries

TEST_F(HullTest, MassBoundsExtentAndAreaOfABox)
{
	kvBoxHull box = kvMakeBoxHull(1.0f, 2.0f, 3.0f);
	const kvHull* hull = &box.base;

	kvMassData mass = kvComputeHullMass(hull, 2.0f);
	// Mass is volume times density, 48 * 2 = 96, and the inertia scales by the same density.
	EXPECT_EQ(mass.mass, 96.0f);
	EXPECT_TRUE(kvVec3_IsEqual(mass.center, kvVec3_zero));
	EXPECT_EQ(mass.rotationalInertia.cy.y, 2.0f * hull->centralInertia.cy.y);

	kvShapeExtent extent = kvComputeHullExtent(hull, kvVec3{ 1.0f, 0.0f, 0.0f });
	EXPECT_EQ(extent.minExtent, 1.0f);
	// The largest distance from the given origin along each axis: in x the far face at -1 is 2
	// away from 1, while y and z keep the half extents 2 and 3.
	EXPECT_TRUE(kvVec3_IsEqual(extent.maxExtent, kvVec3{ 2.0f, 2.0f, 3.0f }));

	kvBoxHull unit = kvMakeCubeHull(0.5f);
	kvTransform turned = { { 1, 0, 0 }, kvMakeQuatFromAxisAngle(kvVec3_axisY, 0.25f * KV_PI) };
	kvAABB bounds = kvComputeHullAABB(&unit.base, turned);
	// A unit cube turned by 45 degrees about y reaches half its face diagonal, 0.5 * sqrt(2) =
	// 0.7071, in x and z and still 0.5 in y. Subtracting 1 removes the translation.
	EXPECT_NEAR(bounds.upperBound.x - 1.0f, 0.70710678f, 1.0e-5f);
	EXPECT_NEAR(bounds.upperBound.z, 0.70710678f, 1.0e-5f);
	EXPECT_NEAR(bounds.upperBound.y, 0.5f, 1.0e-6f);
	EXPECT_NEAR(bounds.lowerBound.x - 1.0f, -0.70710678f, 1.0e-5f);

	kvAABB swept = kvComputeSweptHullAABB(&unit.base, kvTransform_identity, kvTransform{ { 0, 3, 0 }, kvQuat_identity });
	EXPECT_TRUE(kvVec3_IsEqual(swept.lowerBound, kvVec3{ -0.5f, -0.5f, -0.5f }));
	// The swept box is the union of the boxes at both ends: y runs from -0.5 at the start to 3 +
	// 0.5 at the end.
	EXPECT_TRUE(kvVec3_IsEqual(swept.upperBound, kvVec3{ 0.5f, 3.5f, 0.5f }));

	EXPECT_NEAR(kvComputeHullProjectedArea(&unit.base, kvVec3_axisX), 1.0f, 1.0e-6f);
	// Along the diagonal three faces of area 1 are seen, each shortened by 1 / sqrt(3), which adds
	// up to sqrt(3). A plain axis view sees one face, as in the lines around this.
	EXPECT_NEAR(kvComputeHullProjectedArea(&unit.base, kvNormalize(kvVec3{ 1, 1, 1 })), 1.7320508f, 1.0e-5f);
	EXPECT_NEAR(kvComputeHullProjectedArea(hull, kvVec3_axisZ), 8.0f, 1.0e-5f);
}

TEST_F(HullTest, SupportSearchesKeepTheFirstOfEqualCandidates)
{
	kvBoxHull box = kvMakeBoxHull(1.0f, 2.0f, 3.0f);
	const kvHull* hull = &box.base;
	struct Case
	{
		const char* name;
		kvVec3 direction;
		int vertex, face;
	};
	// Comparisons with NaN are false, so no candidate ever beats the starting value and the
	// searches answer -1. Callers have to allow for that index.
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const Case cases[] = {
		// Vertices 0, 3, 4 and 7 all lie at x = +1.
		{ "+x", { 1, 0, 0 }, 0, 1 },
		{ "-x", { -1, 0, 0 }, 1, 0 },
		{ "-y", { 0, -1, 0 }, 2, 2 },
		{ "-z", { 0, 0, -1 }, 4, 4 },
		// Faces 0, 2 and 4 tie along (-1, -1, -1).
		{ "corner 6", { -1, -1, -1 }, 6, 0 },
		{ "NaN", { nan, 0, 0 }, -1, -1 },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(kvFindHullSupportVertex(hull, c.direction), c.vertex) << c.name;
		EXPECT_EQ(kvFindHullSupportFace(hull, c.direction), c.face) << c.name;
	}
}

TEST_F(HullTest, RayCastCases)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	struct Case
	{
		const char* name;
		kvVec3 origin, translation;
		float maxFraction;
		bool hit;
		float fraction;
		kvVec3 normal;
	};
	// Fractions are measured along the full translation: from x = -2 over a length of 4 the face
	// at -0.5 is met at 1.5 / 4 = 0.375, and a limit of exactly 0.375 still counts. The last ray
	// meets the -x and +y planes at the same fraction, and the normal is that of the -x face. A
	// ray starting inside or on the surface going in reports fraction 0 and a zero normal.
	const Case cases[] = {
		{ "head-on", { -2, 0, 0 }, { 4, 0, 0 }, 1.0f, true, 0.375f, { -1, 0, 0 } },
		{ "from above", { 0.1f, 3, 0.2f }, { 0, -5, 0 }, 1.0f, true, 0.5f, { 0, 1, 0 } },
		{ "inside", { 0.1f, 0.1f, 0.1f }, { 1, 0, 0 }, 1.0f, true, 0.0f, { 0, 0, 0 } },
		{ "on the surface going in", { -0.5f, 0, 0 }, { 1, 0, 0 }, 1.0f, true, 0.0f, { 0, 0, 0 } },
		{ "parallel outside, long", { -100, 0.75f, 0 }, { 1000, 0, 0 }, 1.0f, false, 0, { 0, 0, 0 } },
		{ "parallel inside the slab", { -2, 0.25f, 0 }, { 4, 0, 0 }, 1.0f, true, 0.375f, { -1, 0, 0 } },
		{ "entry beyond the limit", { -2, 0, 0 }, { 4, 0, 0 }, 0.3f, false, 0, { 0, 0, 0 } },
		{ "entry at the limit", { -2, 0, 0 }, { 4, 0, 0 }, 0.375f, true, 0.375f, { -1, 0, 0 } },
		{ "pointing away", { -2, 0, 0 }, { -4, 0, 0 }, 1.0f, false, 0, { 0, 0, 0 } },
		{ "passing beside", { -2, 0.6f, 0 }, { 4, 0.1f, 0 }, 1.0f, false, 0, { 0, 0, 0 } },
		{ "through an edge region", { -2, 2, 0 }, { 4, -4, 0 }, 1.0f, true, 0.375f, { -1, 0, 0 } },
	};
	for (const Case& c : cases)
	{
		kvRayCastInput input = { c.origin, c.translation, c.maxFraction };
		kvCastOutput output = kvRayCastHull(&box.base, &input);
		EXPECT_EQ(output.hit, c.hit) << c.name;
		if (c.hit == false)
		{
			kvCastOutput zero = {};
			EXPECT_EQ(memcmp(&output, &zero, sizeof(zero)), 0) << c.name << ": a miss is all zero";
			continue;
		}
		EXPECT_NEAR(output.fraction, c.fraction, 1.0e-6f) << c.name;
		EXPECT_TRUE(kvVec3_IsEqual(output.normal, c.normal)) << c.name;
		kvVec3 point = c.fraction > 0.0f ? kvMulAdd(c.origin, c.fraction, c.translation) : c.origin;
		EXPECT_NEAR(kvDistance(output.point, point), 0.0f, 1.0e-6f) << c.name;
		// A ray cast reports 0 iterations and triangle 0, whereas the shape cast test further down
		// expects -1 for the triangle.
		EXPECT_EQ(output.iterations, 0) << c.name;
		EXPECT_EQ(output.triangleIndex, 0) << c.name;
	}
}

TEST_F(HullTest, RayCastsAgreeWithSamplingAlongTheRay)
{
	const uint32_t seed = 91;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	std::vector<kvVec3> cloud = SpherePoints(rng, 40);
	for (kvVec3& p : cloud)
	{
		p = kvMulVV(p, kvVec3{ 1.0f, 0.6f, 1.4f });
	}
	HullPtr hull(kvCreateHull(cloud.data(), (int)cloud.size(), 64));
	ASSERT_NE(hull.get(), nullptr);
	const kvPlane* planes = kvGetHullPlanes(hull.get());
	// Largest signed distance to the face planes. It is negative inside the hull, about zero on
	// its surface and positive outside, because one plane with the point in front is enough to
	// exclude it.
	auto depth = [&](kvVec3 p) {
		float d = -KV_FLT_MAX;
		for (int f = 0; f < hull->faceCount; ++f)
		{
			d = kvMaxFloat(d, kvDot(planes[f].normal, p) - planes[f].offset);
		}
		return d;
	};

	int hits = 0;
	for (int trial = 0; trial < 500; ++trial)
	{
		// Origins lie at distance 3, beyond the cloud's largest radius of 1.4, so no ray starts
		// inside and a hit must carry a real normal.
		kvVec3 origin = kvMulSV(3.0f, kvNormalize(kvVec3{ u(rng), u(rng), u(rng) }));
		kvVec3 target = kvMulSV(1.2f, kvVec3{ u(rng), u(rng), u(rng) });
		kvRayCastInput input = { origin, kvSub(target, origin), 1.0f };
		kvCastOutput output = kvRayCastHull(hull.get(), &input);
		std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
		if (output.hit)
		{
			hits += 1;
			// The hit lies on the surface, on the plane of the reported normal, and the ray is
			// outside everywhere before it.
			ASSERT_NEAR(depth(output.point), 0.0f, 1.0e-5f) << where;
			ASSERT_NEAR(kvLength(output.normal), 1.0f, 1.0e-5f) << where;
			for (int k = 0; k < 50; ++k)
			{
				// Samples from the origin up to just short of the hit, the last at 49/50 of the
				// fraction. A point clearly inside the hull would mean the reported entry came too
				// late.
				float t = output.fraction * (float)k / 50.0f;
				ASSERT_GT(depth(kvMulAdd(origin, t, input.translation)), -1.0e-5f) << where;
			}
		}
		else
		{
			// After a reported miss the whole segment is sampled, ends included, to show that it
			// did not pass through the hull.
			for (int k = 0; k <= 200; ++k)
			{
				ASSERT_GT(depth(kvMulAdd(origin, (float)k / 200.0f, input.translation)), -1.0e-5f) << where;
			}
		}
	}
	// Without enough hits the checks above would pass on misses alone.
	EXPECT_GT(hits, 100);
}

TEST_F(HullTest, OverlapUsesATenthOfTheSlop)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	// A quarter turn about z maps the cube onto itself, so the top face stays at y = 0.5 and the
	// expected gaps are easy to write down, while the transform is still exercised.
	kvTransform placement = { { 10, 0, 0 }, kvMakeQuatFromAxisAngle(kvVec3_axisZ, 0.5f * KV_PI) };
	const float slop = 0.005f;
	struct Case
	{
		const char* name;
		float gap;
		bool overlap;
	};
	// The tolerance is 0.1 * 0.005 = 0.0005. A gap of 0.05 slop is 0.00025 and counts as contact;
	// 0.2 slop is 0.001 and does not.
	const Case cases[] = {
		{ "penetrating", -0.1f, true },
		{ "touching", 0.0f, true },
		{ "0.05 slop away", 0.05f * slop, true },
		{ "0.2 slop away", 0.2f * slop, false },
		{ "far", 1.0f, false },
	};
	for (const Case& c : cases)
	{
		// A sphere proxy of radius 0.25 above the box's top face, in the outer frame.
		kvVec3 center = { 10.0f, 0.5f + 0.25f + c.gap, 0.0f };
		// The proxy keeps the address of center, so center has to outlive it. A single point with
		// a radius is a sphere.
		kvShapeProxy proxy = { &center, 1, 0.25f };
		EXPECT_EQ(kvOverlapHull(&box.base, placement, &proxy), c.overlap) << c.name;
	}

	// The tolerance follows the length unit at each call.
	kvVec3 center = { 10.0f, 0.5f + 0.25f + 0.02f, 0.0f };
	kvShapeProxy proxy = { &center, 1, 0.25f };
	EXPECT_FALSE(kvOverlapHull(&box.base, placement, &proxy));
	// With 100 units per metre the slop becomes 0.5 and a tenth of it 0.05, so the unchanged gap
	// of 0.02 now counts as overlap.
	kvSetLengthUnitsPerMeter(100.0f);
	EXPECT_TRUE(kvOverlapHull(&box.base, placement, &proxy));
	// The length unit is global state; leaving it at 100 would change tolerances in whatever runs
	// next.
	kvSetLengthUnitsPerMeter(1.0f);
}

TEST_F(HullTest, MoverCases)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	struct Case
	{
		const char* name;
		kvCapsule mover;
		bool plane;
		float offset;
		kvVec3 normal;
	};
	// The plane offset is the mover's radius minus the distance from its axis to the hull. At x =
	// 0.6 the axis is 0.1 from the face, so 0.25 - 0.1 = 0.15; on top it is 0.3 - 0.2 = 0.1. When
	// the axis itself passes through the hull there is no such direction and no plane is written.
	const Case cases[] = {
		{ "through the hull", { { -2, 0, 0 }, { 2, 0, 0 }, 0.25f }, false, 0, {} },
		{ "touching at its radius", { { 0.75f, -0.2f, 0 }, { 0.75f, 0.2f, 0 }, 0.25f }, true, 0.0f, { 1, 0, 0 } },
		{ "penetrating the side", { { 0.6f, -0.2f, 0 }, { 0.6f, 0.2f, 0 }, 0.25f }, true, 0.15f, { 1, 0, 0 } },
		{ "standing on top", { { 0.1f, 0.7f, 0 }, { 0.1f, 1.5f, 0 }, 0.3f }, true, 0.1f, { 0, 1, 0 } },
		{ "clear of the hull", { { 0, 0, 1 }, { 0, 0, 2 }, 0.25f }, false, 0, {} },
	};
	for (const Case& c : cases)
	{
		kvPlaneResult result = {};
		bool wrote = kvCollideMoverAndHull(&result, &box.base, &c.mover);
		EXPECT_EQ(wrote, c.plane) << c.name;
		if (wrote)
		{
			EXPECT_NEAR(result.plane.offset, c.offset, 1.0e-5f) << c.name;
			EXPECT_NEAR(kvDistance(result.plane.normal, c.normal), 0.0f, 1.0e-5f) << c.name;
			// The point lies on the hull.
			kvRayCastInput probe = { result.point, kvVec3_zero, 0.0f };
			// A ray of zero length hits when its origin is in or on the hull, so it serves as a
			// point test here.
			EXPECT_TRUE(kvRayCastHull(&box.base, &probe).hit) << c.name;
		}
	}
}

TEST_F(HullTest, ShapeCastCases)
{
	kvBoxHull box = kvMakeCubeHull(0.5f);
	const float slop = 0.005f;
	kvVec3 center = { -2.0f, 0.1f, 0.0f };
	kvShapeProxy sphere = { &center, 1, 0.25f };

	// Head-on: the sphere stops within a quarter slop of its target gap r - slop.
	kvShapeCastInput input = { sphere, { 4, 0, 0 }, 1.0f, false };
	kvCastOutput output = kvShapeCastHull(&box.base, &input);
	ASSERT_TRUE(output.hit);
	// The cast brings the sphere's centre close to 0.25 - 0.005 = 0.245 from the face at x = -0.5.
	// The centre then stands near -0.745, a fraction of about 1.255 / 4 = 0.314.
	float gap = -0.5f - (center.x + output.fraction * 4.0f);
	float target = 0.25f - slop;
	EXPECT_GE(gap, target - 0.25f * slop);
	EXPECT_LE(gap, target + 0.25f * slop);
	EXPECT_NEAR(kvDistance(output.normal, kvVec3{ -1, 0, 0 }), 0.0f, 1.0e-5f);
	EXPECT_NEAR(output.point.x, -0.5f, 1.0e-5f);
	EXPECT_EQ(output.triangleIndex, -1);

	struct Case
	{
		const char* name;
		kvVec3 center, translation;
		float maxFraction;
		bool canEncroach;
		bool hit;
		float fraction;
	};
	// A positive fraction is not predicted in this table: 0 means the cast starts in contact, and
	// -1 asks for a hit somewhere after the start. The limit of 0.2 stops the centre at x = -1.2,
	// well before contact.
	const Case cases[] = {
		{ "starts overlapping", { -0.6f, 0, 0 }, { 1, 0, 0 }, 1.0f, false, true, 0.0f },
		{ "moving away", { -2, 0, 0 }, { -1, 0, 0 }, 1.0f, false, false, 0.0f },
		{ "passing beside", { -2, 1, 0 }, { 4, 0, 0 }, 1.0f, false, false, 0.0f },
		{ "contact beyond the limit", { -2, 0, 0 }, { 4, 0, 0 }, 0.2f, false, false, 0.0f },
		// Within the margin but more than two slops away: it may close in by one slop.
		{ "encroaching", { -0.5f - 0.25f - 0.012f, 0, 0 }, { 1, 0, 0 }, 1.0f, true, true, -1.0f },
	};
	for (const Case& c : cases)
	{
		kvShapeProxy proxy = { &c.center, 1, 0.25f };
		kvShapeCastInput castInput = { proxy, c.translation, c.maxFraction, c.canEncroach };
		kvCastOutput result = kvShapeCastHull(&box.base, &castInput);
		EXPECT_EQ(result.hit, c.hit) << c.name;
		if (c.hit && c.fraction == 0.0f)
		{
			// A start in contact has no direction to report, so the normal is zero, and the search
			// ends in its first iteration.
			EXPECT_EQ(result.fraction, 0.0f) << c.name;
			EXPECT_TRUE(kvVec3_IsEqual(result.normal, kvVec3_zero)) << c.name;
			EXPECT_EQ(result.iterations, 1) << c.name;
		}
		if (c.hit && c.fraction < 0.0f)
		{
			EXPECT_GT(result.fraction, 0.0f) << c.name;
		}
	}
}

TEST_F(HullTest, HullMapKeysByContent)
{
	kvBoxHull box = kvMakeBoxHull(1.0f, 2.0f, 3.0f);
	HullPtr copy(kvCloneHull(&box.base));
	kvBoxHull other = kvMakeBoxHull(3.0f, 2.0f, 1.0f);

	kvHullMap map;
	kvHullMap_init(&map);
	// Pins the memory the map reports, 32 bytes while empty and 184 after the first insertion.
	EXPECT_EQ(kvHullMapByteCount(&map), 32u);
	kvHullMap_insert(&map, &box.base, 1);
	EXPECT_EQ(kvHullMapByteCount(&map), 184u);
	kvHullMap_insert(&map, &other.base, 7);

	// The clone at another address finds the original's entry.
	kvHullMapItr found = kvHullMap_get(&map, copy.get());
	ASSERT_FALSE(kvHullMap_is_end(found));
	// The map stores the pointer it was given and looks it up by content. The hull used for the
	// insertion must therefore stay alive and unchanged as long as its entry is in the map.
	EXPECT_EQ(found.data->key, &box.base);
	EXPECT_EQ(found.data->value, 1);
	// Finds the entry through the equal content of the clone, so the offered value 5 is ignored
	// and the old 1 remains.
	kvHullMap_get_or_insert(&map, copy.get(), 5);
	EXPECT_EQ(kvHullMap_size(&map), 2u);
	EXPECT_EQ(kvHullMap_get(&map, &box.base).data->value, 1);

	// Erasing through the clone removes the original's entry, since both are the same key, and the
	// entry of the other box must survive it.
	EXPECT_TRUE(kvHullMap_erase(&map, copy.get()));
	EXPECT_TRUE(kvHullMap_is_end(kvHullMap_get(&map, &box.base)));
	EXPECT_EQ(kvHullMap_get(&map, &other.base).data->value, 7);
	kvHullMap_cleanup(&map);
}

TEST_F(HullTest, BulkPropertiesOfATurnedBoxMatchTheClosedForm)
{
	// Clone-and-transform recomputes everything from the topology; the box maker uses the closed
	// form, off-diagonal products of inertia included.
	kvTransform xf = { { 2.0f, -1.0f, 0.5f }, kvMakeQuatFromAxisAngle(kvNormalize(kvVec3{ 1, 2, 3 }), 0.9f) };
	kvBoxHull local = kvMakeBoxHull(0.5f, 1.0f, 1.5f);
	kvBoxHull placed = kvMakeTransformedBoxHull(0.5f, 1.0f, 1.5f, xf);
	HullPtr clone(kvCloneAndTransformHull(&local.base, xf, kvVec3_one));
	ASSERT_NE(clone.get(), nullptr);

	EXPECT_NEAR(clone->volume, placed.base.volume, 1.0e-4f);
	EXPECT_NEAR(clone->surfaceArea, placed.base.surfaceArea, 1.0e-4f);
	EXPECT_NEAR(clone->innerRadius, placed.base.innerRadius, 1.0e-5f);
	EXPECT_NEAR(kvDistance(clone->centroid, placed.base.centroid), 0.0f, 1.0e-5f);
	// Reads the matrix as nine floats in a row, which needs its three columns to lie next to each
	// other without padding.
	const float* a = &clone->centralInertia.cx.x;
	const float* b = &placed.base.centralInertia.cx.x;
	for (int i = 0; i < 9; ++i)
	{
		EXPECT_NEAR(a[i], b[i], 1.0e-3f) << "inertia entry " << i;
	}
	// Entry 1 is cx.y, off the diagonal. If it were close to zero, the loop above would say
	// nothing about the products of inertia.
	EXPECT_GT(fabsf(b[1]), 0.1f) << "the turn should give products of inertia";
}

// Reduction

namespace
{

// A UV sphere as a mesh lists its vertices, seam and pole duplicates included: rings of segments
// points between the poles, scaled by the radii. With engine trigonometry the cloud is the same
// on every machine; with the C library's it is what a Godot mesh would hold.
std::vector<kvVec3> UvSphere(int segments, int rings, kvVec3 radii, bool engineTrigonometry = false)
{
	std::vector<kvVec3> points;
	// Makes rings + 2 rows of segments + 1 points, so 24 x 12 gives 14 * 25 = 350 points for 290
	// places. With the C library's functions the sine of a float pi or 2 pi is not quite 0, so the
	// copies at the lower pole and along the seam are nearly equal rather than identical.
	for (int j = 0; j <= rings + 1; ++j)
	{
		float polar = 3.14159265f * (float)j / (float)(rings + 1);
		kvCosSin p = engineTrigonometry ? kvComputeCosSin(polar) : kvCosSin{ cosf(polar), sinf(polar) };
		for (int i = 0; i <= segments; ++i)
		{
			float around = 6.28318531f * (float)i / (float)segments;
			kvCosSin a = engineTrigonometry ? kvComputeCosSin(around) : kvCosSin{ cosf(around), sinf(around) };
			points.push_back({ a.sine * p.sine * radii.x, p.cosine * radii.y, a.cosine * p.sine * radii.z });
		}
	}
	return points;
}

// A capsule mesh's vertices along y: two hemispheres of caps rings each, joined by the straight
// side between their equators.
std::vector<kvVec3> Capsule(int segments, int caps, float radius, float height)
{
	std::vector<kvVec3> points;
	// The height includes the round ends, so this is how far each hemisphere's centre lies from
	// the middle: 0.5 * 2 - 0.5 = 0.5. The height must be at least twice the radius for the ends
	// not to overlap.
	float half = 0.5f * height - radius;
	for (int j = 0; j <= caps; ++j)
	{
		float polar = 1.57079633f * (float)j / (float)caps;
		for (int i = 0; i <= segments; ++i)
		{
			float around = 6.28318531f * (float)i / (float)segments;
			float ring = radius * sinf(polar);
			kvVec3 p = { sinf(around) * ring, half + radius * cosf(polar), cosf(around) * ring };
			points.push_back(p);
			// The lower half is written as the negated upper half, so the cloud is exactly
			// symmetric in y.
			points.push_back({ p.x, -p.y, p.z });
		}
	}
	return points;
}

// A cylinder mesh's vertices: rings + 2 circles of segments points, top to bottom, and the caps'
// centres.
std::vector<kvVec3> Cylinder(int segments, int rings, float radius, float height)
{
	std::vector<kvVec3> points;
	// The circles between top and bottom lie on the straight sides and the two centres on the
	// caps, so they add points to the cloud but no corners to the solid.
	for (int j = 0; j <= rings + 1; ++j)
	{
		for (int i = 0; i <= segments; ++i)
		{
			float around = 6.28318531f * (float)i / (float)segments;
			points.push_back({ sinf(around) * radius, 0.5f * height - height * (float)j / (float)(rings + 1), cosf(around) * radius });
		}
	}
	points.push_back({ 0.0f, 0.5f * height, 0.0f });
	points.push_back({ 0.0f, -0.5f * height, 0.0f });
	return points;
}

// Builds a hull with reduction switched on and the other settings at their defaults. The caller
// owns the result, which is null when the cloud is refused; the definition refers to the cloud's
// own memory, which is needed during the call.
kvHull* Reduce(const std::vector<kvVec3>& cloud, int32_t maxVertexCount = KV_HULL_MAX_VERTICES)
{
	kvHullDef def = kvDefaultHullDef();
	def.points = cloud.data();
	def.count = (int32_t)cloud.size();
	def.maxVertexCount = maxVertexCount;
	def.reduce = true;
	return kvCreateHullFromDef(&def);
}

// Length of the diagonal of the cloud's axis-aligned box, used to make error bounds independent of
// size. The cloud must hold at least one point.
float BoxDiagonal(const std::vector<kvVec3>& cloud)
{
	kvVec3 lower = cloud[0];
	kvVec3 upper = cloud[0];
	for (const kvVec3& p : cloud)
	{
		lower = kvMin(lower, p);
		upper = kvMax(upper, p);
	}
	return kvDistance(lower, upper);
}

// Takes a copy and shuffles it from a fixed seed, so the caller's cloud keeps its order.
std::vector<kvVec3> Shuffled(std::vector<kvVec3> cloud, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::shuffle(cloud.begin(), cloud.end(), rng);
	return cloud;
}

// Round clouds past the limits keep about 44 vertices: the 128 full edges of a block allow no
// more on triangles, so their surfaces stay farther off than a flat-sided cloud's.
const float kRoundBound = 0.015f;

} // namespace

TEST_F(HullTest, ReducedHullsStayCloseToTheWholeHull)
{
	std::mt19937 rng(8);
	std::vector<kvVec3> farSphere = UvSphere(32, 16, { 2.0f, 1.0f, 3.0f });
	for (kvVec3& p : farSphere)
	{
		p = kvAdd(p, kvVec3{ 3000.0f, -500.0f, 1200.0f });
	}
	struct Case
	{
		const char* name;
		std::vector<kvVec3> cloud;
		int32_t maxVertexCount;
		// Largest distance between the surfaces, relative to the cloud's box diagonal.
		float bound;
	};
	// The clouds are too rich for a block as they stand. A 64-sided cylinder, for one, needs 2 *
	// 64 + 64 * 4 = 384 half edges against a limit of 256, so vertices have to go even though 128
	// would be allowed by count.
	const Case cases[] = {
		{ "UV sphere 24 x 12", UvSphere(24, 12, { 0.5f, 0.5f, 0.5f }), 128, kRoundBound },
		{ "UV sphere 64 x 32", UvSphere(64, 32, { 1.0f, 1.0f, 1.0f }), 128, kRoundBound },
		{ "ellipsoid far from the origin", farSphere, 128, kRoundBound },
		{ "1000 random points on a sphere", SpherePoints(rng, 1000), 128, kRoundBound },
		{ "capsule", Capsule(64, 8, 0.5f, 2.0f), 128, kRoundBound },
		{ "cylinder of 64 sides", Cylinder(64, 4, 0.5f, 2.0f), 128, 0.001f },
		// Whole orbits of up to 8 points leave 10 of the 16 vertices.
		{ "sphere at 16 vertices", UvSphere(32, 16, { 1.0f, 1.0f, 1.0f }), 16, 0.08f },
	};
	const std::vector<hullref::Vec> directions = hullref::Directions(3000);
	for (const Case& c : cases)
	{
		HullPtr hull(Reduce(c.cloud, c.maxVertexCount));
		ASSERT_NE(hull.get(), nullptr) << c.name;
		EXPECT_TRUE(kvCheckHull(hull.get())) << c.name;
		EXPECT_LE(hull->vertexCount, c.maxVertexCount) << c.name;
		// The streamed text is evaluated only if the expectation fails, and then the list has an
		// entry, so front() is not called on an empty list.
		EXPECT_TRUE(g_logs.empty()) << c.name << ": " << g_logs.front();

		std::vector<hullref::Vec> whole = hullref::ToVecs(c.cloud.data(), c.cloud.size());
		std::vector<hullref::Vec> reduced = hullref::ToVecs(kvGetHullPoints(hull.get()), (size_t)hull->vertexCount);
		// Divides by the diagonal so one bound fits differing sizes. For the unit sphere the
		// diagonal is 2 * sqrt(3) = 3.46, and 0.015 of it is about 0.052.
		double distance = hullref::HullDistance(whole, reduced, directions) / BoxDiagonal(c.cloud);
		EXPECT_LE(distance, c.bound) << c.name;
	}
}

TEST_F(HullTest, ContactNormalsOfAReducedUvSphereFollowItsWholeHull)
{
	// Balls as large as the sphere touch its whole hull from every side; each ball's contact
	// normal on the reduced hull is measured against the one on the whole hull. Faces of a
	// 42-vertex hull span about 20 degrees, so smaller balls see larger tilts; a ball this size
	// sees about half of it.
	std::vector<kvVec3> cloud = UvSphere(24, 12, { 0.5f, 0.5f, 0.5f });
	HullPtr hull(Reduce(cloud));
	ASSERT_NE(hull.get(), nullptr);
	std::vector<hullref::Vec> whole = hullref::ToVecs(cloud.data(), cloud.size());
	std::vector<hullref::Vec> reduced = hullref::ToVecs(kvGetHullPoints(hull.get()), (size_t)hull->vertexCount);
	const double radius = 0.5;
	double worst = 0.0;
	double sum = 0.0;
	const std::vector<hullref::Vec> directions = hullref::Directions(1000);
	for (const hullref::Vec& d : directions)
	{
		// Touching the whole hull at its support point, the ball's normal there is d.
		hullref::Vec center = hullref::SupportPoint(whole, d) + radius * d;
		// The contact normal runs from the nearest point of the reduced hull to the ball's centre.
		// It is not yet of unit length, which the next line makes up for.
		hullref::Vec normal = center - hullref::ClosestPoint(reduced, center);
		// Rounding can push the cosine slightly above 1, where acos returns NaN, so it is limited
		// first. The factor turns radians into degrees.
		double angle = std::acos(std::min(1.0, hullref::Dot(normal, d) / hullref::Length(normal))) * 57.2957795;
		worst = std::max(worst, angle);
		sum += angle;
	}
	// Both numbers are needed: the worst angle catches a single bad spot, and the mean catches a
	// hull that is slightly off everywhere.
	EXPECT_LE(worst, 16.0);
	EXPECT_LE(sum / (double)directions.size(), 6.0);
}

TEST_F(HullTest, SymmetricCloudsGiveSymmetricReducedHulls)
{
	std::vector<kvVec3> moved = UvSphere(40, 20, { 1.0f, 2.0f, 1.5f });
	for (kvVec3& p : moved)
	{
		p = kvAdd(p, kvVec3{ 5.0f, -3.0f, 2.0f });
	}
	struct Case
	{
		const char* name;
		std::vector<kvVec3> cloud;
	};
	const Case cases[] = {
		{ "UV sphere 24 x 12", UvSphere(24, 12, { 0.5f, 0.5f, 0.5f }) },
		{ "UV sphere 24 x 12 in another order", Shuffled(UvSphere(24, 12, { 0.5f, 0.5f, 0.5f }), 3) },
		{ "UV sphere 64 x 32", UvSphere(64, 32, { 1.0f, 1.0f, 1.0f }) },
		{ "ellipsoid away from the origin", moved },
		{ "capsule", Shuffled(Capsule(64, 8, 0.5f, 2.0f), 5) },
		{ "cylinder", Cylinder(64, 4, 0.5f, 2.0f) },
	};
	for (const Case& c : cases)
	{
		HullPtr hull(Reduce(c.cloud));
		ASSERT_NE(hull.get(), nullptr) << c.name;
		kvVec3 center = kvMulSV(0.5f, kvAdd(hull->aabb.lowerBound, hull->aabb.upperBound));
		const float tolerance = 1.0e-5f * BoxDiagonal(c.cloud);
		std::vector<kvVec3> vertices = HullPoints(hull.get());
		// Every mirror image of the hull through its box centre, in each axis plane and their
		// combinations, is the hull itself.
		for (int g = 1; g < 8; ++g)
		{
			std::vector<kvVec3> image = vertices;
			for (kvVec3& p : image)
			{
				kvVec3 m = kvSub(kvAdd(center, center), p);
				// The bits of g say which axes are mirrored, with m the point reflected through
				// the centre. g = 1 flips x, g = 3 flips x and y, which is a half turn, and g = 7
				// flips all three.
				p = { (g & 1) ? m.x : p.x, (g & 2) ? m.y : p.y, (g & 4) ? m.z : p.z };
			}
			EXPECT_TRUE(SamePointSet(image, vertices, tolerance)) << c.name << ", mirror " << g;
		}
	}
}

TEST_F(HullTest, ReductionLeavesHullsThatFitAsTheyAre)
{
	std::mt19937 rng(17);
	std::vector<kvVec3> box = BoxCorners({ 1.0f, 2.0f, 3.0f });
	for (int i = 0; i < 50; ++i)
	{
		// Points on the faces and inside.
		box.push_back({ 0.5f, 2.0f, -1.0f });
		box.push_back({ 0.1f * (float)(i % 7), -1.0f, 0.2f });
	}
	struct Case
	{
		const char* name;
		std::vector<kvVec3> cloud;
		int32_t maxVertexCount;
	};
	// These stay inside the limits. 40 sphere points on triangles need 6 * 40 - 12 = 228 half
	// edges. The 12 x 4 sphere has 50 vertices with 36 quads and 24 triangles, so 60 faces and 144
	// + 72 = 216 half edges.
	const Case cases[] = {
		{ "box with points on its faces", box, 128 },
		{ "40 points on a sphere", SpherePoints(rng, 40), 128 },
		{ "UV sphere 12 x 4", UvSphere(12, 4, { 1.0f, 1.0f, 1.0f }), 128 },
	};
	for (const Case& c : cases)
	{
		HullPtr plain(kvCreateHull(c.cloud.data(), (int32_t)c.cloud.size(), c.maxVertexCount));
		HullPtr reduced(Reduce(c.cloud, c.maxVertexCount));
		ASSERT_NE(plain.get(), nullptr) << c.name;
		ASSERT_NE(reduced.get(), nullptr) << c.name;
		// Demands the same block, not just the same shape: when the plain hull fits, asking for
		// reduction must change neither the vertices nor their numbering.
		EXPECT_TRUE(kvCompareHullData(plain.get(), reduced.get())) << c.name;
	}
}

TEST_F(HullTest, ReducedHullsArePinned)
{
	// Engine trigonometry makes the same cloud everywhere, so the block is the same on every build;
	// a copy of the cloud at another address changes no byte.
	std::vector<kvVec3> cloud = UvSphere(24, 12, { 0.5f, 0.5f, 0.5f }, true);
	HullPtr first(Reduce(cloud));
	std::vector<kvVec3> copy = cloud;
	HullPtr second(Reduce(copy));
	ASSERT_NE(first.get(), nullptr);
	ASSERT_NE(second.get(), nullptr);
	EXPECT_TRUE(kvCompareHullData(first.get(), second.get()));
	// 42 vertices on triangles use 6 * 42 - 12 = 240 of the 256 half edges a block can hold.
	EXPECT_EQ(first->vertexCount, 42);
	EXPECT_EQ(first->hash, 0x7daa4929u);
}

TEST_F(HullTest, BrokenDegenerateAndHugeCloudsAreRefusedOrReducedSafely)
{
	std::vector<kvVec3> grid;
	for (int i = 0; i < 400; ++i)
	{
		// Integer division gives the row and the remainder the column, which makes a 20 x 20 grid
		// in the plane y = 0.5.
		grid.push_back({ (float)(i % 20), 0.5f, (float)(i / 20) });
	}
	std::vector<kvVec3> line;
	for (int i = 0; i < 300; ++i)
	{
		line.push_back({ (float)i, 2.0f * (float)i, -1.0f });
	}
	std::vector<kvVec3> same(300, kvVec3{ 1.0f, 2.0f, 3.0f });
	struct Case
	{
		const char* name;
		std::vector<kvVec3> cloud;
	};
	const Case flat[] = { { "flat grid", grid }, { "line", line }, { "one point many times", same } };
	for (const Case& c : flat)
	{
		EXPECT_EQ(Reduce(c.cloud), nullptr) << c.name;
	}
	EXPECT_TRUE(g_logs.empty());

	// The scratch of 100 million points is refused before a point is read.
	kvVec3 few[4] = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } };
	kvHullDef def = kvDefaultHullDef();
	def.points = few;
	// The count is far beyond the four points in the array, so this is defined only if the size
	// check comes before the first read.
	def.count = 100000000;
	def.reduce = true;
	EXPECT_EQ(kvCreateHullFromDef(&def), nullptr);

	std::vector<kvVec3> sphere = UvSphere(24, 12, { 1.0f, 1.0f, 1.0f });
	// One bad value in the middle of the cloud, so the message has to name its index.
	sphere[200].z = std::numeric_limits<float>::quiet_NaN();
	EXPECT_EQ(Reduce(sphere), nullptr);
	EXPECT_EQ(kvCreateHullFromDef(nullptr), nullptr);
	// Compares the whole list, so order and number count: the refused size above must have logged
	// nothing, and each bad input exactly one line.
	EXPECT_EQ(g_logs, (std::vector<std::string>{ "kvCreateHull: point 200 is not finite", "kvCreateHullFromDef: def is null" }));
	g_logs.clear();

	// Near-flat slabs, jittered duplicates, needles and micro or huge scales: a reduced hull
	// may be refused, but one that is made is a sound block within the limits.
	const uint32_t seed = 99;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(-1.0f, 1.0f);
	for (int trial = 0; trial < 60; ++trial)
	{
		int kind = trial % 5;
		int count = 200 + (int)(rng() % 2000);
		float scale = powf(10.0f, (float)(int)(rng() % 9) - 4.0f);
		std::vector<kvVec3> cloud;
		for (int i = 0; i < count; ++i)
		{
			kvVec3 p = kvNormalize(kvVec3{ u(rng), u(rng), u(rng) });
			switch (kind)
			{
				case 0:
					p.z *= 1.0e-5f;
					break;
				case 1:
					// Each new point is an earlier one moved by about a millionth, so the cloud is
					// one tiny cluster around its first point. The first has no predecessor and
					// starts from itself.
					p = kvMulAdd(cloud.empty() ? p : cloud[(size_t)(rng() % cloud.size())], 1.0e-6f, p);
					break;
				case 2:
					// Stretches x a thousandfold, which makes a needle whose other two extents are
					// small beside its length.
					p.x *= 1000.0f;
					break;
				case 3:
					p = kvMulSV(1.0f + 1.0e-6f * u(rng), p);
					break;
				default:
					p = { u(rng), u(rng), u(rng) };
					break;
			}
			cloud.push_back(p);
		}
		for (kvVec3& p : cloud)
		{
			p = kvMulSV(scale, p);
		}
		HullPtr hull(Reduce(cloud));
		if (hull.get() != nullptr)
		{
			kvHullCheckOptions options;
			options.checkFlatness = false;
			ASSERT_TRUE(kvCheckHull(hull.get(), options)) << "seed " << seed << " trial " << trial;
		}
		// A reduced build must not report exceeding the block limits, whether or not a hull came
		// out, so the list has to stay empty in each trial.
		EXPECT_TRUE(g_logs.empty()) << "seed " << seed << " trial " << trial << ": " << g_logs.front();
		g_logs.clear();
	}
}

TEST_F(HullTest, QuietBuildsLogNoRefusalForTheBlockLimits)
{
	std::mt19937 rng(5);
	std::vector<kvVec3> many = SpherePoints(rng, 100);
	kvHullDef def = kvDefaultHullDef();
	def.points = many.data();
	def.count = 100;
	// Quiet suppresses the refusal that the same kind of cloud logs in the test of the block
	// limits; the build is still refused.
	def.quiet = true;
	EXPECT_EQ(kvCreateHullFromDef(&def), nullptr);
	EXPECT_TRUE(g_logs.empty());

	// Bad input is no expected refusal: it is still reported.
	many[7].x = std::numeric_limits<float>::infinity();
	// The definition still points at the vector's memory, which was not reallocated, so the
	// changed point is seen without setting it up again.
	EXPECT_EQ(kvCreateHullFromDef(&def), nullptr);
	EXPECT_EQ(g_logs, (std::vector<std::string>{ "kvCreateHull: point 7 is not finite" }));
}

namespace
{

// Adds no state of its own: it gives the block validation tests a separate name while the
// inherited log capture lets them check that nothing was reported.
class HullBlockTest : public HullTest
{
};

// A damaged copy of a box hull block: the damage is applied to the copy's bytes.
struct DamagedHull
{
	const char* name;
	// A plain function pointer, so the lambdas in the table cannot capture anything.
	void (*damage)(kvHull* hull);
};

TEST_F(HullBlockTest, GarbageAndDamagedBlocksAreNotValidHulls)
{
	EXPECT_FALSE(kvIsValidHull(nullptr));

	// 4 kB of noise, and the same noise under a hull tag with a plausible size.
	std::mt19937 rng(4096);
	// 512 words of 8 bytes make the 4096 bytes that byteCount claims further down, so reads within
	// that size stay in the buffer. The element type also gives the alignment that the 64-bit tag
	// needs.
	std::vector<uint64_t> garbage(512);
	for (uint64_t& word : garbage)
	{
		word = ((uint64_t)rng() << 32) | rng();
	}
	EXPECT_FALSE(kvIsValidHull((const kvHull*)garbage.data())) << "noise";
	kvHull* tagged = (kvHull*)garbage.data();
	tagged->kindTag = KV_HULL_KIND_TAG;
	tagged->byteCount = 4096;
	EXPECT_FALSE(kvIsValidHull(tagged)) << "noise under a hull tag";

	// Must be constexpr: a lambda may use such a constant without capturing it, and without
	// captures it still converts to the function pointer in DamagedHull.
	constexpr float inf = std::numeric_limits<float>::infinity();
	constexpr float nan = std::numeric_limits<float>::quiet_NaN();
	// Each row breaks one rule. Half edges come in twin pairs, so 23 cannot be right. Bounds of
	// -3e38 and 3e38 are finite, but their difference of 6e38 exceeds the float range. In the
	// four-wide points the x run fills 0 to 7, so index 9 is the y of vertex 1.
	const DamagedHull cases[] = {
		{ "wrong tag", [](kvHull* h) { h->kindTag ^= 1; } },
		{ "size below the header", [](kvHull* h) { h->byteCount = 100; } },
		{ "odd half-edge count", [](kvHull* h) { h->edgeCount = 23; } },
		{ "points past the end", [](kvHull* h) { h->pointOffset = h->byteCount - 8; } },
		{ "twin of a twin is another edge", [](kvHull* h) { ((kvHullHalfEdge*)((uint8_t*)h + h->edgeOffset))[0].twin = 2; } },
		{ "NaN point", [](kvHull* h) { ((kvVec3*)((uint8_t*)h + h->pointOffset))[3].y = nan; } },
		{ "infinite point", [](kvHull* h) { ((kvVec3*)((uint8_t*)h + h->pointOffset))[5].z = -inf; } },
		{ "NaN plane normal", [](kvHull* h) { ((kvPlane*)((uint8_t*)h + h->planeOffset))[2].normal.x = nan; } },
		{ "infinite plane offset", [](kvHull* h) { ((kvPlane*)((uint8_t*)h + h->planeOffset))[4].offset = inf; } },
		{ "NaN four-wide point", [](kvHull* h) { ((float*)((uint8_t*)h + h->soaPointOffset))[9] = nan; } },
		{ "infinite four-wide normal", [](kvHull* h) { ((float*)((uint8_t*)h + h->soaNormalOffset))[1] = inf; } },
		{ "NaN bounds", [](kvHull* h) { h->aabb.lowerBound.x = nan; } },
		{ "bounds whose extent overflows", [](kvHull* h) {
			 h->aabb.lowerBound.y = -3e38f;
			 h->aabb.upperBound.y = 3e38f;
		 } },
		{ "infinite volume", [](kvHull* h) { h->volume = inf; } },
		{ "negative inner radius", [](kvHull* h) { h->innerRadius = -1.0f; } },
		{ "NaN centroid", [](kvHull* h) { h->centroid.z = nan; } },
		{ "infinite inertia", [](kvHull* h) { h->centralInertia.cy.y = inf; } },
	};
	kvBoxHull box = kvMakeTransformedBoxHull(0.5f, 1.0f, 1.5f, kvTransform{ { 1.0f, 2.0f, 3.0f }, kvMakeQuatFromAxisAngle(kvVec3_axisY, 0.3f) });
	// The undamaged box must pass first, otherwise the rejections below would prove nothing about
	// the damage.
	ASSERT_TRUE(kvIsValidHull(&box.base));
	for (const DamagedHull& c : cases)
	{
		// Starts again from the intact box, so the damage of earlier rows does not add up.
		kvBoxHull copy = box;
		c.damage(&copy.base);
		EXPECT_FALSE(kvIsValidHull(&copy.base)) << c.name;
	}
	EXPECT_TRUE(g_logs.empty()) << "a predicate, not a refusal";
}

TEST_F(HullBlockTest, NullOrNonFinitePointsAreRefusedWithOneLogLine)
{
	// Null with a positive count is reported as a caller's mistake, unlike the null with a count
	// of 0 among the degenerate clouds.
	EXPECT_EQ(kvCreateHull(nullptr, 8, 8), nullptr);
	ASSERT_EQ(g_logs.size(), 1u);
	EXPECT_EQ(g_logs[0], "kvCreateHull: points is null for a count of 8");

	const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
						  -std::numeric_limits<float>::infinity() };
	for (float value : bad)
	{
		std::vector<kvVec3> points = BoxCorners(kvVec3{ 1.0f, 2.0f, 3.0f });
		// Damages a point in the middle, in y alone, so a check of the first point or of x alone
		// would not find it.
		points[5].y = value;
		// Emptied before each build, so exactly one message has to come from this value.
		g_logs.clear();
		EXPECT_EQ(kvCreateHull(points.data(), (int32_t)points.size(), 8), nullptr) << value;
		ASSERT_EQ(g_logs.size(), 1u) << value;
		EXPECT_EQ(g_logs[0], "kvCreateHull: point 5 is not finite");
	}
}

} // namespace
