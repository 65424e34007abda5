/*
 * Checks height field blocks from building to querying: layout, quantised heights, edge flags, the
 * text format, and ray, shape, overlap, box and mover queries. A Terrain owns the arrays that a
 * definition points to, and a HeightFieldPtr destroys the block built from it. Expected values are
 * worked out by hand or come from a second, slower route, such as NeighbourAcross for the grid
 * wiring and loops over all triangles for the queries. Random tests fix their seeds, and several
 * demand a minimum number of hits so that they cannot pass on misses alone.
 */
#include "kv_test.h"
#include "log_capture.h"
#include "triangle_reference.h"

#include "geometry/height_field.h"
#include "geometry/triangle.h"
#include "kelvo/height_field.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

class HeightFieldTest : public KelvoTest
{
};

namespace
{

// A definition that owns its arrays.
struct Terrain
{
	std::vector<float> heights;
	// One byte per cell, so one column and one row fewer than the heights.
	std::vector<uint8_t> materials;
	kvHeightFieldDef def = {};

	Terrain(int32_t countX, int32_t countZ, kvVec3 scale = { 1.0f, 1.0f, 1.0f }, float minHeight = -10.0f, float maxHeight = 10.0f)
	{
		heights.assign((size_t)countX * countZ, 0.0f);
		materials.assign((size_t)(countX - 1) * (countZ - 1), 0);
		def.scale = scale;
		def.countX = countX;
		def.countZ = countZ;
		def.minHeight = minHeight;
		def.maxHeight = maxHeight;
		Sync();
	}

	// Points the definition at the vectors' storage. Call it after an assignment that may move
	// that storage; writes through H or Material need no call. A copied Terrain would still point
	// at the arrays of its source.
	void Sync()
	{
		def.heights = heights.data();
		def.materials = materials.data();
	}

	// Vertices run along x first: vertex (i, j) has index j * countX + i.
	float& H(int32_t i, int32_t j) { return heights[(size_t)j * def.countX + i]; }
	// Cells have a row length of countX - 1: with 5 columns, cell (1, 1) is 1 * 4 + 1 = 5.
	uint8_t& Material(int32_t i, int32_t j) { return materials[(size_t)j * (def.countX - 1) + i]; }
};

// Owns a block and destroys it at the end of the scope. Copying is off because two owners would
// destroy the same block twice.
struct HeightFieldPtr
{
	kvHeightField* p;
	explicit HeightFieldPtr(kvHeightField* block) : p(block) {}
	~HeightFieldPtr() { kvDestroyHeightField(p); }
	HeightFieldPtr(const HeightFieldPtr&) = delete;
	HeightFieldPtr& operator=(const HeightFieldPtr&) = delete;
	kvHeightField* operator->() const { return p; }
};

// Copies the whole block, header and fill included, with the length the block states for itself.
// Comparing two results therefore compares every stored byte.
std::vector<uint8_t> Bytes(const kvHeightField* heightField)
{
	const uint8_t* b = (const uint8_t*)heightField;
	return std::vector<uint8_t>(b, b + heightField->byteCount);
}

// The content hash written out independently: 33-multiply over 32-bit halves, then bytes.
uint32_t ReferenceHash(const std::vector<uint8_t>& block)
{
	std::vector<uint8_t> bytes(block);
	if (bytes.size() < 16)
	{
		return 0;
	}
	// These four bytes count as zero whatever the block holds there. The input is a finished block
	// that already carries its hash, and a hash cannot cover itself.
	std::fill(bytes.begin() + 12, bytes.begin() + 16, (uint8_t)0);
	uint32_t h = 5381;
	size_t i = 0;
	for (; i + 8 <= bytes.size(); i += 8)
	{
		// memcpy reads the halves in the machine's byte order and without alignment demands on the
		// vector's data.
		uint32_t lo, hi;
		memcpy(&lo, &bytes[i], 4);
		memcpy(&hi, &bytes[i + 4], 4);
		h = h * 33 + lo;
		h = h * 33 + hi;
	}
	for (; i < bytes.size(); ++i)
	{
		// Blocks are padded to a multiple of 8, so this tail has work only for other lengths.
		h = h * 33 + bytes[i];
	}
	// A hash of zero becomes one, so zero never appears as the hash of a block of 16 bytes or
	// more.
	return h == 0 ? 1 : h;
}

// Each test passes its own name, which keeps tests that run side by side from sharing a file.
std::string TempPath(const char* name)
{
	return ::testing::TempDir() + "kelvo_height_field_" + name;
}

// Binary mode leaves line ends as they are, so the text can be compared byte by byte. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
	std::ofstream out(path, std::ios::binary);
	out << text;
}

} // namespace

// Block and builder

TEST_F(HeightFieldTest, BlockLayoutFollowsTheGrid)
{
	struct Case
	{
		int32_t countX, countZ;
		// For 17 x 9: 153 heights take 306 bytes, padded to 312, so materials start at 400; 128
		// cells put the flags at 528, and 256 flag bytes end at 784.
		int32_t materialOffset, flagOffset, byteCount;
	};
	// V = countX * countZ heights of 2 bytes from 88, C cell bytes, 2C flag bytes, each padded to 8.
	const Case cases[] = {
		{ 2, 2, 96, 104, 112 },
		{ 3, 2, 104, 112, 120 },
		{ 2, 5, 112, 120, 128 },
		{ 5, 5, 144, 160, 192 },
		{ 17, 9, 400, 528, 784 },
	};
	for (const Case& c : cases)
	{
		Terrain t(c.countX, c.countZ);
		HeightFieldPtr hf(kvCreateHeightField(&t.def));
		ASSERT_NE(hf.p, nullptr) << c.countX << "x" << c.countZ;
		EXPECT_EQ(hf->kindTag, 0x8b18cbd138a6bc84ull);
		EXPECT_EQ(hf->heightOffset, 88) << c.countX << "x" << c.countZ;
		EXPECT_EQ(hf->materialOffset, c.materialOffset) << c.countX << "x" << c.countZ;
		EXPECT_EQ(hf->flagOffset, c.flagOffset) << c.countX << "x" << c.countZ;
		EXPECT_EQ(hf->byteCount, c.byteCount) << c.countX << "x" << c.countZ;
		EXPECT_EQ(kvComputeHeightFieldByteCount(c.countX, c.countZ), c.byteCount);
		EXPECT_EQ(hf->countX, c.countX);
		EXPECT_EQ(hf->countZ, c.countZ);
		// The or of the three bytes is zero only if each of them is.
		EXPECT_EQ(hf->padding[0] | hf->padding[1] | hf->padding[2], 0);
	}
}

TEST_F(HeightFieldTest, FillBytesAreZeroAndBuildsAreIdentical)
{
	Terrain t(5, 3, { 0.5f, 2.0f, 1.5f }, -3.0f, 7.0f);
	std::mt19937 rng(7);
	// Reaches one unit past both ends of the range, so some heights get clamped.
	std::uniform_real_distribution<float> h(-4.0f, 8.0f);
	for (float& v : t.heights)
	{
		v = h(rng);
	}
	t.Material(1, 1) = 3;
	HeightFieldPtr a(kvCreateHeightField(&t.def));
	HeightFieldPtr b(kvCreateHeightField(&t.def));
	ASSERT_NE(a.p, nullptr);
	std::vector<uint8_t> bytes = Bytes(a.p);
	// Covers the fill bytes as well; fill left uninitialised could make two equal builds differ.
	EXPECT_EQ(bytes, Bytes(b.p));
	EXPECT_EQ(a->hash, ReferenceHash(bytes));
	EXPECT_NE(a->hash, 0u);

	// Fill after the 15 heights (30 bytes), after the 8 materials and after the 16 flags.
	for (int32_t i = 88 + 30; i < a->materialOffset; ++i)
	{
		EXPECT_EQ(bytes[i], 0) << "height fill byte " << i;
	}
	EXPECT_EQ(a->materialOffset, 120);
	EXPECT_EQ(a->flagOffset, 128);
	EXPECT_EQ(a->byteCount, 144);
	// Cell (1, 1) has index 5 in rows of 4, and its triangles are 10 and 11. Triangle 9 belongs to
	// cell 4 and keeps material 0.
	EXPECT_EQ(bytes[a->materialOffset + 5], 3);
	EXPECT_EQ(kvGetHeightFieldMaterial(a.p, 11), 3);
	EXPECT_EQ(kvGetHeightFieldMaterial(a.p, 10), 3);
	EXPECT_EQ(kvGetHeightFieldMaterial(a.p, 9), 0);
}

TEST_F(HeightFieldTest, HeightsAreQuantisedAndClampedToTheRange)
{
	Terrain t(3, 2, { 1.0f, 2.0f, 1.0f }, -1.0f, 3.0f);
	t.heights = { -5.0f, -1.0f, 0.0f, 1.0f, 3.0f, 9.0f };
	t.Sync();
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	ASSERT_NE(hf.p, nullptr);
	// The range of 4 is cut into 65535 steps, so the minimum stores 0 and the maximum 65535.
	float step = 4.0f / 65535.0f;
	EXPECT_EQ(hf->heightStep, step);
	const uint16_t* q = kvGetHeightFieldHeights(hf.p);
	float inverse = 1.0f / step;
	EXPECT_EQ(q[0], 0) << "below the minimum";
	EXPECT_EQ(q[1], 0);
	// The product is cut off, not rounded: height 0 lies 16383.75 steps above the minimum and
	// stores 16383.
	EXPECT_EQ(q[2], (uint16_t)((0.0f - -1.0f) * inverse));
	EXPECT_EQ(q[3], (uint16_t)((1.0f - -1.0f) * inverse));
	EXPECT_EQ(q[4], 65535);
	EXPECT_EQ(q[5], 65535) << "above the maximum";
	// Dequantised heights never move by a step or more.
	for (int32_t v = 0; v < 6; ++v)
	{
		float clamped = std::fmin(std::fmax(t.heights[v], -1.0f), 3.0f);
		// Cutting off loses less than one step, hence the strict comparison with the clamped
		// height.
		EXPECT_LT(std::fabs((float)q[v] * step + -1.0f - clamped), step) << "vertex " << v;
	}
	// Bounds from the clamped inputs, times the y scale.
	EXPECT_EQ(hf->aabb.lowerBound.y, -2.0f);
	EXPECT_EQ(hf->aabb.upperBound.y, 6.0f);
	EXPECT_EQ(hf->aabb.upperBound.x, 2.0f);
	EXPECT_EQ(hf->aabb.upperBound.z, 1.0f);
}

TEST_F(HeightFieldTest, FlatRangeGetsTheSlopStepAndStoresZero)
{
	Terrain t(2, 2, { 1.0f, 1.0f, 1.0f }, 2.0f, 2.0f);
	t.heights = { 1.0f, 2.0f, 2.0f, 5.0f };
	t.Sync();
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	ASSERT_NE(hf.p, nullptr);
	// A range of zero would make the step zero and its inverse infinite, so the step comes from a
	// small slop distance instead.
	EXPECT_EQ(hf->heightStep, 0.005f * kvGetLengthUnitsPerMeter() / 65535.0f);
	const uint16_t* q = kvGetHeightFieldHeights(hf.p);
	for (int32_t v = 0; v < 4; ++v)
	{
		EXPECT_EQ(q[v], 0) << "vertex " << v;
	}
	EXPECT_EQ(hf->aabb.lowerBound.y, 2.0f);
	EXPECT_EQ(hf->aabb.upperBound.y, 2.0f);
}

TEST_F(HeightFieldTest, CorruptDefinitionsAreRefusedWithoutAllocating)
{
	const float nan = std::nanf("");
	struct Case
	{
		const char* name;
		int32_t countX, countZ;
		kvVec3 scale;
		float minHeight, maxHeight;
		float badHeight;
	};
	// The limits are chosen closely. 65536 * 65536 wraps to 0 in 32 bits, 40000 * 40000 heights
	// need 3.2 GB, and two column steps of 2e38 add up to 4e38, past the largest float. In such
	// cases the scale or the counts look harmless one by one.
	const Case cases[] = {
		{ "one column", 1, 4, { 1, 1, 1 }, -1, 1, 0 },
		{ "zero rows", 4, 0, { 1, 1, 1 }, -1, 1, 0 },
		{ "negative count", -3, 4, { 1, 1, 1 }, -1, 1, 0 },
		{ "product overflows 32 bits", 65536, 65536, { 1, 1, 1 }, -1, 1, 0 },
		{ "block over 2 GiB", 40000, 40000, { 1, 1, 1 }, -1, 1, 0 },
		{ "huge counts", INT32_MAX, INT32_MAX, { 1, 1, 1 }, -1, 1, 0 },
		{ "NaN height", 3, 3, { 1, 1, 1 }, -1, 1, nan },
		{ "minimum above maximum", 3, 3, { 1, 1, 1 }, 2, 1, 0 },
		{ "NaN minimum", 3, 3, { 1, 1, 1 }, nan, 1, 0 },
		{ "infinite range", 3, 3, { 1, 1, 1 }, -INFINITY, 1, 0 },
		{ "range overflows", 3, 3, { 1, 1, 1 }, -3.0e38f, 3.0e38f, 0 },
		{ "zero x scale", 3, 3, { 0, 1, 1 }, -1, 1, 0 },
		{ "negative z scale", 3, 3, { 1, 1, -1 }, -1, 1, 0 },
		{ "NaN x scale", 3, 3, { nan, 1, 1 }, -1, 1, 0 },
		{ "NaN y scale", 3, 3, { 1, nan, 1 }, -1, 1, 0 },
		{ "infinite y scale", 3, 3, { 1, INFINITY, 1 }, -1, 1, 0 },
		{ "columns overflow once scaled", 3, 3, { 2e38f, 1, 1 }, -1, 1, 0 },
		{ "rows overflow once scaled", 3, 3, { 1, 1, 3e38f }, -1, 1, 0 },
		{ "heights overflow once scaled", 3, 3, { 1, 1e38f, 1 }, -10, 10, 0 },
	};
	// Only the small grids get real arrays; the big ones must be refused from their counts alone.
	std::vector<float> heights(9, 0.0f);
	LogCapture log;
	for (const Case& c : cases)
	{
		// Vertex 4 is the centre of the 3 x 3 grid. The value is written for each case, so a NaN
		// does not carry over to the next.
		heights[4] = c.badHeight;
		kvHeightFieldDef def = {};
		def.heights = heights.data();
		def.scale = c.scale;
		def.countX = c.countX;
		def.countZ = c.countZ;
		def.minHeight = c.minHeight;
		def.maxHeight = c.maxHeight;
		int32_t before = kvGetByteCount();
		size_t lines = log.Count();
		EXPECT_EQ(kvCreateHeightField(&def), nullptr) << c.name;
		EXPECT_EQ(kvGetByteCount(), before) << c.name;
		// Each refusal must log exactly once, and the byte count above shows that nothing stayed
		// allocated.
		EXPECT_EQ(log.Count(), lines + 1) << c.name << ": one log line";
	}
	EXPECT_EQ(kvCreateHeightField(nullptr), nullptr);
	EXPECT_EQ(log.Last(), "kvCreateHeightField: def is null");
	kvHeightFieldDef noHeights = {};
	noHeights.countX = noHeights.countZ = 2;
	noHeights.scale = { 1, 1, 1 };
	EXPECT_EQ(kvCreateHeightField(&noHeights), nullptr);
	EXPECT_EQ(log.Last(), "kvCreateHeightField: heights is null");

	// The largest finite box still builds.
	std::vector<float> edge = { -1, 1, 1, -1 };
	kvHeightFieldDef big = {};
	big.heights = edge.data();
	big.countX = big.countZ = 2;
	// With two columns the box is one step wide, so 3e38 still fits in a float. The scaled heights
	// run from -1e38 to 1e38, a span of 2e38.
	big.scale = { 3e38f, 1e38f, 3e38f };
	big.minHeight = -1;
	big.maxHeight = 1;
	HeightFieldPtr hf(kvCreateHeightField(&big));
	EXPECT_NE(hf.p, nullptr);
}

TEST_F(HeightFieldTest, BoundsUnderATransformEncloseTheBlockBox)
{
	Terrain t(4, 3, { 2.0f, 1.0f, 3.0f });
	t.H(1, 1) = 5.0f;
	t.H(2, 0) = -2.0f;
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	kvAABB identity = kvComputeHeightFieldAABB(hf.p, kvTransform_identity);
	EXPECT_EQ(identity.lowerBound.x, 0.0f);
	EXPECT_EQ(identity.lowerBound.y, -2.0f);
	EXPECT_EQ(identity.upperBound.x, 6.0f);
	EXPECT_EQ(identity.upperBound.y, 5.0f);
	EXPECT_EQ(identity.upperBound.z, 6.0f);

	// A quarter turn about y swaps the x and z extents.
	kvTransform turn = { { 10.0f, 0.0f, 0.0f }, kvMakeQuatFromAxisAngle(kvVec3_axisY, 0.5f * KV_PI) };
	kvAABB turned = kvComputeHeightFieldAABB(hf.p, turn);
	EXPECT_NEAR(turned.upperBound.x - turned.lowerBound.x, 6.0f, 1e-4f);
	EXPECT_NEAR(turned.upperBound.z - turned.lowerBound.z, 6.0f, 1e-4f);
	EXPECT_NEAR(turned.upperBound.y - turned.lowerBound.y, 7.0f, 1e-4f);
	// The local centre (3, 1.5, 3) turns to (3, 1.5, -3) and then moves 10 along x. Both
	// horizontal extents are 6, so it is the centre that shows the direction of the turn.
	EXPECT_NEAR(0.5f * (turned.lowerBound.x + turned.upperBound.x), 10.0f + 3.0f, 1e-4f);
	EXPECT_NEAR(0.5f * (turned.lowerBound.z + turned.upperBound.z), -3.0f, 1e-4f);
}

TEST_F(HeightFieldTest, NegativeHeightScaleKeepsTheBoxOrderedAndTheBlockValid)
{
	Terrain t(4, 3, { 2.0f, -1.5f, 3.0f });
	t.H(1, 1) = 5.0f;
	t.H(2, 0) = -2.0f;
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	ASSERT_NE(hf.p, nullptr);
	// A negative scale swaps the ends: the highest vertex gives 5 * -1.5 = -7.5 and the lowest
	// gives -2 * -1.5 = 3.
	EXPECT_EQ(hf.p->aabb.lowerBound.y, -7.5f);
	EXPECT_EQ(hf.p->aabb.upperBound.y, 3.0f);
	EXPECT_TRUE(kvIsValidHeightFieldBytes(hf.p, hf.p->byteCount));
}

// Edge flags

namespace
{

// Neighbour across edge k of a triangle, or false on the boundary: the grid wiring written out.
bool NeighbourAcross(int32_t cellsX, int32_t cellsZ, int32_t triangle, int32_t k, int32_t* neighbour)
{
	// Two triangles per cell: the halved index gives the cell, counted along x first, and the low
	// bit tells the even triangle at corner (i, j) from the odd one at the opposite corner.
	int32_t cell = triangle >> 1, i = cell % cellsX, j = cell / cellsX;
	bool odd = (triangle & 1) != 0;
	int32_t ni = i, nj = j;
	// Edge 0 lies on a grid column: the left one for the even triangle, the right one for the odd.
	if (k == 0)
	{
		ni += odd ? 1 : -1;
	}
	else if (k == 2)
	{
		nj += odd ? 1 : -1;
	}
	// The output stays unwritten on the boundary, so callers must test the result before they read
	// it.
	if (ni < 0 || nj < 0 || ni >= cellsX || nj >= cellsZ)
	{
		return false;
	}
	*neighbour = 2 * (nj * cellsX + ni) + (odd ? 0 : 1);
	// The neighbour always has the other parity: from triangle 2, the even one of cell 1, edge 0
	// leads to triangle 1, the odd one of cell 0.
	return true;
}

// Joins bit k and bit 4 + k into one class: 0 for none, 1 concave, 2 convex, 3 flat. Flags 0x10
// give 2 for edge 0, and 0x11 give 3.
uint8_t EdgeBits(uint8_t flags, int32_t k)
{
	return (uint8_t)(((flags >> k) & 1) | (((flags >> (4 + k)) & 1) << 1));
}

} // namespace

TEST_F(HeightFieldTest, FlatFieldMarksInteriorEdgesFlatAndBoundaryEdgesNone)
{
	Terrain t(4, 3);
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	const uint8_t* flags = kvGetHeightFieldFlags(hf.p);
	int32_t cellsX = 3, cellsZ = 2;
	for (int32_t tri = 0; tri < 2 * cellsX * cellsZ; ++tri)
	{
		for (int32_t k = 0; k < 3; ++k)
		{
			int32_t neighbour;
			bool interior = NeighbourAcross(cellsX, cellsZ, tri, k, &neighbour);
			EXPECT_EQ(EdgeBits(flags[tri], k), interior ? 3 : 0) << "triangle " << tri << " edge " << k;
		}
		// Bits 3 and 7 belong to none of the three edges and must stay clear.
		EXPECT_EQ(flags[tri] & 0x88, 0) << "triangle " << tri;
	}
}

TEST_F(HeightFieldTest, HolesCarryNoFlagsAndCutTheirNeighboursEdges)
{
	Terrain t(4, 4);
	t.Material(1, 1) = KV_HEIGHT_FIELD_HOLE;
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	const uint8_t* flags = kvGetHeightFieldFlags(hf.p);
	// Cell (1, 1) in rows of 3 is cell 4, so the hole takes triangles 8 and 9.
	int32_t cellsX = 3, cellsZ = 3, hole = 4;
	EXPECT_EQ(flags[2 * hole], 0);
	EXPECT_EQ(flags[2 * hole + 1], 0);
	for (int32_t tri = 0; tri < 2 * cellsX * cellsZ; ++tri)
	{
		if (tri >> 1 == hole)
		{
			continue;
		}
		for (int32_t k = 0; k < 3; ++k)
		{
			int32_t neighbour;
			// An edge next to the hole counts like a boundary edge. The neighbour is read only
			// after NeighbourAcross has returned true.
			bool shared = NeighbourAcross(cellsX, cellsZ, tri, k, &neighbour) && (neighbour >> 1) != hole;
			EXPECT_EQ(EdgeBits(flags[tri], k), shared ? 3 : 0) << "triangle " << tri << " edge " << k;
		}
	}
}

TEST_F(HeightFieldTest, RidgesAreConvexAndValleysConcave)
{
	// A ridge along the column x = 1 of a 3 x 2 grid: the shared column edge is convex for both
	// of its triangles; pushed down it becomes a valley, concave for both.
	for (float height : { 1.0f, -1.0f })
	{
		Terrain t(3, 2);
		t.H(1, 0) = height;
		t.H(1, 1) = height;
		HeightFieldPtr hf(kvCreateHeightField(&t.def));
		const uint8_t* flags = kvGetHeightFieldFlags(hf.p);
		// Odd triangle of cell 0, edge 0 (column 1), and even triangle of cell 1, edge 0.
		uint8_t expected = height > 0.0f ? 2 : 1;
		// Triangle 1 is the odd one of cell 0 and triangle 2 the even one of cell 1; both must
		// class their common column edge alike.
		EXPECT_EQ(EdgeBits(flags[1], 0), expected) << "height " << height;
		EXPECT_EQ(EdgeBits(flags[2], 0), expected) << "height " << height;
	}
}

TEST_F(HeightFieldTest, SharedEdgesAreClassifiedAlikeFromBothSides)
{
	const uint32_t seed = 1234;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> h(-2.0f, 2.0f);
	std::uniform_int_distribution<int> hole(0, 9);
	Terrain t(9, 7, { 0.7f, 1.3f, 1.1f }, -3.0f, 3.0f);
	for (float& v : t.heights)
	{
		v = h(rng);
	}
	// Flat patches and exact creases too, so every class shows up.
	t.H(2, 2) = t.H(3, 2) = t.H(2, 3) = t.H(3, 3) = 0.5f;
	for (uint8_t& m : t.materials)
	{
		// About one cell in ten becomes a hole.
		m = hole(rng) == 0 ? KV_HEIGHT_FIELD_HOLE : 0;
	}
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	const uint8_t* flags = kvGetHeightFieldFlags(hf.p);
	int32_t cellsX = 8, cellsZ = 6;
	int32_t seen[4] = {};
	for (int32_t tri = 0; tri < 2 * cellsX * cellsZ; ++tri)
	{
		bool holeCell = t.materials[tri >> 1] == KV_HEIGHT_FIELD_HOLE;
		for (int32_t k = 0; k < 3; ++k)
		{
			int32_t neighbour;
			// The order of the tests matters: neighbour is set only when NeighbourAcross returns
			// true, so the material lookup has to come last.
			if (holeCell || NeighbourAcross(cellsX, cellsZ, tri, k, &neighbour) == false ||
				t.materials[neighbour >> 1] == KV_HEIGHT_FIELD_HOLE)
			{
				EXPECT_EQ(EdgeBits(flags[tri], k), 0) << "seed " << seed << " triangle " << tri << " edge " << k;
				continue;
			}
			// Convexity belongs to the edge and not to a side, so both triangles must store the
			// same class.
			EXPECT_EQ(EdgeBits(flags[tri], k), EdgeBits(flags[neighbour], k))
				<< "seed " << seed << " triangle " << tri << " edge " << k;
			seen[EdgeBits(flags[tri], k)] += 1;
		}
	}
	// All three classes must occur, or the agreement above would say little about the missing one.
	EXPECT_GT(seen[1], 0);
	EXPECT_GT(seen[2], 0);
	EXPECT_GT(seen[3], 0);
}

// Makers

TEST_F(HeightFieldTest, GridIsFlatWithBoundsOfItsScale)
{
	HeightFieldPtr hf(kvCreateGrid(3, 3, false, { 1.0f, 1.0f, 1.0f }));
	ASSERT_NE(hf.p, nullptr);
	EXPECT_EQ(hf->countX, 3);
	EXPECT_EQ(hf->countZ, 3);
	EXPECT_EQ(hf->minHeight, -256.0f);
	EXPECT_EQ(hf->maxHeight, 256.0f);
	EXPECT_EQ(hf->clockwise, 0);
	EXPECT_TRUE(kvVec3_IsEqual(hf->aabb.lowerBound, kvVec3_zero));
	EXPECT_TRUE(kvVec3_IsEqual(hf->aabb.upperBound, kvVec3{ 2.0f, 0.0f, 2.0f }));

	// Rows come first: 4 rows of 6 columns.
	HeightFieldPtr wide(kvCreateGrid(4, 6, false, { 1.0f, 1.0f, 2.0f }));
	EXPECT_EQ(wide->countX, 6);
	EXPECT_EQ(wide->countZ, 4);
	// The first count is rows along z: 4 rows make 3 steps of 2, so the box ends at 6.
	EXPECT_EQ(wide->aabb.upperBound.z, 6.0f);
	EXPECT_EQ(kvCreateGrid(1, 5, false, kvVec3_one), nullptr);
}

TEST_F(HeightFieldTest, MakersCutEverySixteenthCellExceptTheFirst)
{
	// 40 cells: 5 rows of 8.
	HeightFieldPtr grid(kvCreateGrid(6, 9, true, kvVec3_one));
	HeightFieldPtr wave(kvCreateWave(6, 9, true, kvVec3_one, 0.1f, 0.2f));
	for (const kvHeightField* hf : { grid.p, wave.p })
	{
		const uint8_t* materials = kvGetHeightFieldMaterials(hf);
		for (int32_t c = 0; c < 40; ++c)
		{
			// Cells 16 and 32 are the multiples of 16 below 40; cell 0 is one too but stays solid.
			EXPECT_EQ(materials[c], (c == 16 || c == 32) ? 255 : 0) << "cell " << c;
		}
	}
	HeightFieldPtr solid(kvCreateGrid(6, 9, false, kvVec3_one));
	const uint8_t* materials = kvGetHeightFieldMaterials(solid.p);
	EXPECT_EQ(std::count(materials, materials + 40, 0), 40);
}

TEST_F(HeightFieldTest, WaveIsAProductOfSines)
{
	HeightFieldPtr flat(kvCreateWave(5, 4, false, kvVec3_one, 0.0f, 0.0f));
	HeightFieldPtr grid(kvCreateGrid(5, 4, false, kvVec3_one));
	// Zero frequencies make each sine zero, so the wave has to match the flat grid down to its
	// hash.
	EXPECT_EQ(Bytes(flat.p), Bytes(grid.p));

	HeightFieldPtr wave(kvCreateWave(5, 7, false, { 1.0f, 2.0f, 1.0f }, 0.25f, 0.125f));
	const uint16_t* q = kvGetHeightFieldHeights(wave.p);
	for (int32_t j = 0; j < 5; ++j)
	{
		for (int32_t i = 0; i < 7; ++i)
		{
			// The first frequency goes with the row j and the second with the column i. In row 1,
			// column 2 both angles are a quarter turn, so the height is 1.
			float expected = (float)(std::sin(2.0 * M_PI * 0.25 * j) * std::sin(2.0 * M_PI * 0.125 * i));
			// Undoes the quantisation: stored steps times the step size, plus the minimum.
			float stored = (float)q[j * 7 + i] * wave->heightStep + wave->minHeight;
			// Truncation loses less than one step.
			EXPECT_NEAR(stored, expected, wave->heightStep + 1.0e-3f) << "vertex " << i << ", " << j;
		}
	}
	// The product of two sines stays within -1 and 1, and the y scale of 2 doubles that.
	EXPECT_LE(wave->aabb.upperBound.y, 2.0f);
	EXPECT_GE(wave->aabb.lowerBound.y, -2.0f);
}

// Text file

TEST_F(HeightFieldTest, DumpWritesTheGoldenText)
{
	Terrain t(3, 2, { 1.0f, 0.5f, 2.0f }, -1.0f, 4.0f);
	t.heights = { 0.0f, 0.25f, -1.5f, 3.0f, 1.0f, 0.125f };
	t.materials = { 7, 255 };
	t.def.clockwise = true;
	// Assigning the lists may have moved the vectors' storage, so the pointers are taken again
	// before the dump.
	t.Sync();
	std::string path = TempPath("golden.txt");
	// The dump writes the heights of the definition and not the clamped ones: -1.5 lies below the
	// minimum of -1 and still appears in the text.
	kvDumpHeightData(&t.def, path.c_str());
	const char* golden = "3 2\n"
						 "1.000000000 0.500000000 2.000000000\n"
						 "-1.000000000 4.000000000\n"
						 "1\n"
						 "0.000000000\n"
						 "0.250000000\n"
						 "-1.500000000\n"
						 "3.000000000\n"
						 "1.000000000\n"
						 "0.125000000\n"
						 "7\n"
						 "255\n";
	EXPECT_EQ(ReadFile(path), golden);

	// Without a material array every cell is written as material 0.
	t.def.materials = nullptr;
	kvDumpHeightData(&t.def, path.c_str());
	std::string text = ReadFile(path);
	// The grid has two cells, so the last four characters are their two material lines.
	EXPECT_EQ(text.substr(text.size() - 4), "0\n0\n");
	std::remove(path.c_str());
}

TEST_F(HeightFieldTest, DumpThenLoadRebuildsTheSameBlock)
{
	const uint32_t seed = 99;
	std::mt19937 rng(seed);
	// Heights on a 1/512 lattice print exactly with nine decimals.
	std::uniform_int_distribution<int> h(-2048, 2048);
	std::uniform_int_distribution<int> m(0, 255);
	Terrain t(11, 6, { 0.75f, 1.5f, 1.25f }, -3.0f, 3.5f);
	for (float& v : t.heights)
	{
		// Gives heights from -4 to 4, beyond the range at both ends, so the loaded file has to be
		// clamped like the original. 1/512 is 0.001953125, which is why nine decimals are enough.
		v = (float)h(rng) / 512.0f;
	}
	for (uint8_t& v : t.materials)
	{
		v = (uint8_t)m(rng);
	}
	t.def.clockwise = true;
	std::string path = TempPath("round_trip.txt");
	kvDumpHeightData(&t.def, path.c_str());
	HeightFieldPtr built(kvCreateHeightField(&t.def));
	HeightFieldPtr loaded(kvLoadHeightField(path.c_str()));
	ASSERT_NE(loaded.p, nullptr) << "seed " << seed;
	// Equal bytes include the hash, so scale, range, heights, materials and winding all survived
	// the text.
	EXPECT_EQ(Bytes(loaded.p), Bytes(built.p)) << "seed " << seed;
	std::remove(path.c_str());
}

TEST_F(HeightFieldTest, LoaderReadsAnyWhiteSpaceAndKeepsLowMaterialBits)
{
	std::string path = TempPath("loose.txt");
	// Tabs, spaces, both kinds of line end and a last item without a line end. The 0 after the
	// range is the clockwise flag; four heights and one material follow.
	WriteFile(path, "2   2\t1 1 1\r\n-1 1 0 0 0.5\n0.25 1 300");
	HeightFieldPtr hf(kvLoadHeightField(path.c_str()));
	ASSERT_NE(hf.p, nullptr);
	// Only the low eight bits stay: 300 - 256 = 44.
	EXPECT_EQ(kvGetHeightFieldMaterial(hf.p, 0), 44);
	EXPECT_EQ(hf->clockwise, 0);
	EXPECT_EQ(hf->aabb.upperBound.y, 1.0f);
	std::remove(path.c_str());
	EXPECT_EQ(kvLoadHeightField(path.c_str()), nullptr) << "missing file";
}

TEST_F(HeightFieldTest, DamagedFilesAreRefused)
{
	// Header and body make a valid 3 x 2 file with counts, scale, range, clockwise flag, six
	// heights and two materials. The cases below each break it in one place.
	const std::string header = "3 2\n1 1 1\n-1 1\n0\n";
	const std::string body = "0\n0\n0\n0\n0\n0\n1\n2\n";
	struct Case
	{
		const char* name;
		std::string text;
	};
	// Some cases look valid until checked closely: 4294967298 is 2^32 + 2 and would become 2 in 32
	// bits, and heights from -1e38 to 1e38 with a y scale of 2 fit at both ends while their span
	// of 4e38 does not.
	const Case cases[] = {
		{ "empty", "" },
		{ "cut in the header", "3 2\n1 1" },
		{ "cut in the heights", header + "0\n0\n0\n" },
		{ "cut in the materials", header + "0\n0\n0\n0\n0\n0\n1\n" },
		{ "one column", "1 2\n1 1 1\n-1 1\n0\n0\n0\n" },
		{ "zero rows", "3 0\n1 1 1\n-1 1\n0\n" },
		{ "negative counts", "-3 -2\n1 1 1\n-1 1\n0\n" + body },
		{ "product overflows", "65536 65536\n1 1 1\n-1 1\n0\n" + body },
		{ "counts beyond 32 bits", "4294967298 2\n1 1 1\n-1 1\n0\n" + body },
		{ "more values than the file holds", "20000 20000\n1 1 1\n-1 1\n0\n" + body },
		{ "letters for a height", header + "0\n0\nabc\n0\n0\n0\n1\n2\n" },
		{ "letters for a material", header + "0\n0\n0\n0\n0\n0\nx\n2\n" },
		{ "comma decimal", "3 2\n1,5 1 1\n-1 1\n0\n" + body },
		{ "trailing junk in a count", "3x 2\n1 1 1\n-1 1\n0\n" + body },
		{ "NaN height", header + "0\n0\nnan\n0\n0\n0\n1\n2\n" },
		{ "reversed range", "3 2\n1 1 1\n1 -1\n0\n" + body },
		{ "zero scale", "3 2\n0 1 1\n-1 1\n0\n" + body },
		{ "material beyond 32 bits", header + "0\n0\n0\n0\n0\n0\n99999999999\n2\n" },
		{ "overlong item", header + std::string(200, '1') + "\n0\n0\n0\n0\n0\n1\n2\n" },
		{ "infinite height", header + "0\n0\ninf\n0\n0\n0\n1\n2\n" },
		{ "height beyond a float", header + "0\n0\n1e39\n0\n0\n0\n1\n2\n" },
		{ "infinite scale", "3 2\n1 inf 1\n-1 1\n0\n" + body },
		{ "NaN range", "3 2\n1 1 1\nnan 1\n0\n" + body },
		{ "columns overflow once scaled", "3 2\n2e38 1 1\n-1 1\n0\n" + body },
		{ "heights overflow once scaled", "3 2\n1 1e38 1\n-10 10\n0\n" + body },
		{ "height span overflows once scaled", "3 2\n1 2 1\n-1e38 1e38\n0\n-1e38\n1e38\n0\n0\n0\n0\n1\n2\n" },
	};
	std::string path = TempPath("damaged.txt");
	// Proves that the unchanged text loads, so a refusal below comes from the damage and not from
	// the template.
	WriteFile(path, header + body);
	{
		HeightFieldPtr good(kvLoadHeightField(path.c_str()));
		ASSERT_NE(good.p, nullptr) << "the undamaged file loads";
	}
	LogCapture log;
	for (const Case& c : cases)
	{
		WriteFile(path, c.text);
		int32_t before = kvGetByteCount();
		size_t lines = log.Count();
		EXPECT_EQ(kvLoadHeightField(path.c_str()), nullptr) << c.name;
		// A refusal has to free whatever the loader had allocated up to that point.
		EXPECT_EQ(kvGetByteCount(), before) << c.name;
		EXPECT_EQ(log.Count(), lines + 1) << c.name << ": one log line, " << log.Last();
	}
	std::remove(path.c_str());
	EXPECT_EQ(kvLoadHeightField(path.c_str()), nullptr);
	// The message names the path, so the whole text is compared.
	EXPECT_EQ(log.Last(), "kvLoadHeightField: " + path + ": cannot be opened");
}

namespace
{

// Switches the process to a locale with a decimal comma for one test, when one can be had.
class CommaLocale
{
public:
	CommaLocale()
	{
		// Copied into a string because a later setlocale call may overwrite the text that the
		// pointer leads to.
		m_previous = setlocale(LC_ALL, nullptr);
		for (const char* name : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE" })
		{
			// A known name is not enough; the locale must really use a comma, or the test would
			// prove nothing.
			if (setlocale(LC_ALL, name) != nullptr && *localeconv()->decimal_point == ',')
			{
				m_active = true;
				return;
			}
		}
		// Compile one into a private folder when the system has the sources, once per machine.
		std::string folder = ::testing::TempDir() + "kelvo_locales";
		// glibc searches this folder for locales, so the next call finds one that an earlier run
		// compiled there.
		setenv("LOCPATH", folder.c_str(), 1);
		if (setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && *localeconv()->decimal_point == ',')
		{
			m_active = true;
			return;
		}
		// Creates the folder and compiles the locale into it, with the output thrown away. The
		// paths are quoted for the shell.
		std::string command = "mkdir -p '" + folder + "' && localedef -i de_DE -f UTF-8 '" + folder +
							  "/de_DE.UTF-8' >/dev/null 2>&1";
		if (std::system(command.c_str()) == 0)
		{
			setenv("LOCPATH", folder.c_str(), 1);
			if (setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && *localeconv()->decimal_point == ',')
			{
				m_active = true;
			}
		}
	}

	// Puts back the locale and drops the search path, because both belong to the whole process and
	// would reach later tests.
	~CommaLocale()
	{
		setlocale(LC_ALL, m_previous.c_str());
		unsetenv("LOCPATH");
	}

	bool Active() const { return m_active; }

private:
	std::string m_previous;
	// Stays false when no attempt gave a comma, and the test then skips itself.
	bool m_active = false;
};

} // namespace

TEST_F(HeightFieldTest, TextIgnoresTheProcessLocale)
{
	Terrain t(2, 2, { 1.5f, 0.25f, 2.0f }, -1.0f, 1.0f);
	t.heights = { 0.5f, -0.75f, 0.125f, 1.0f };
	t.Sync();
	std::string path = TempPath("locale.txt");
	// Must exist before the dump and stay in scope until after the load, so that writing and
	// reading both run under the comma.
	CommaLocale locale;
	if (locale.Active() == false)
	{
		GTEST_SKIP() << "no locale with a decimal comma on this machine";
	}
	char check[16];
	snprintf(check, sizeof(check), "%.1f", 0.5);
	// Confirms that plain snprintf does print a comma here, so a dump or loader that followed the
	// locale would be caught.
	ASSERT_STREQ(check, "0,5");

	kvDumpHeightData(&t.def, path.c_str());
	std::string text = ReadFile(path);
	// The first 30 characters: 4 for the counts line, 12 for each of two scales with its space,
	// then the start of the third.
	EXPECT_EQ(text.substr(0, 30), "2 2\n1.500000000 0.250000000 2.");
	EXPECT_EQ(text.find(','), std::string::npos);
	HeightFieldPtr loaded(kvLoadHeightField(path.c_str()));
	HeightFieldPtr built(kvCreateHeightField(&t.def));
	ASSERT_NE(loaded.p, nullptr);
	EXPECT_EQ(Bytes(loaded.p), Bytes(built.p));
	std::remove(path.c_str());
}

// Triangles and queries

namespace
{

// A Terrain with random heights, holes and materials for comparing queries with loops over all
// triangles. It fills the arrays in place, so the pointers set by the base constructor stay good.
struct RandomTerrain : Terrain
{
	RandomTerrain(std::mt19937& rng, int32_t countX, int32_t countZ, kvVec3 scale, bool clockwise, int32_t holeOneIn)
		: Terrain(countX, countZ, scale, -2.0f, 3.0f)
	{
		// Reaches half a unit past both ends of the range from -2 to 3, so the queries also meet
		// clamped plateaus.
		std::uniform_real_distribution<float> h(-2.5f, 3.5f);
		for (float& v : heights)
		{
			v = h(rng);
		}
		std::uniform_int_distribution<int> hole(0, holeOneIn - 1);
		std::uniform_int_distribution<int> material(0, 20);
		for (uint8_t& m : materials)
		{
			// One cell in holeOneIn becomes a hole on average; the others get a material from 0 to
			// 20.
			m = hole(rng) == 0 ? KV_HEIGHT_FIELD_HOLE : (uint8_t)material(rng);
		}
		def.clockwise = clockwise;
	}
};

kvVec3 RandomPoint(std::mt19937& rng, kvVec3 lower, kvVec3 upper)
{
	std::uniform_real_distribution<float> u(0.0f, 1.0f);
	// Items in braces are evaluated from left to right, so the draws go to x, y and z in that
	// order.
	return kvVec3{ lower.x + u(rng) * (upper.x - lower.x), lower.y + u(rng) * (upper.y - lower.y),
				   lower.z + u(rng) * (upper.z - lower.z) };
}

// A miss must leave each field at zero, not just the hit flag, so no caller picks up a stale
// triangle or point.
bool IsAllZero(const kvCastOutput& out)
{
	return kvVec3_IsEqual(out.normal, kvVec3_zero) && kvVec3_IsEqual(out.point, kvVec3_zero) && out.fraction == 0.0f &&
		   out.iterations == 0 && out.triangleIndex == 0 && out.childIndex == 0 && out.materialIndex == 0 && out.hit == false;
}

int32_t TriangleCount(const kvHeightField* hf)
{
	return 2 * (hf->countX - 1) * (hf->countZ - 1);
}

bool IsHoleTriangle(const kvHeightField* hf, int32_t t)
{
	return kvGetHeightFieldMaterial(hf, t) == KV_HEIGHT_FIELD_HOLE;
}

// Rays and casts: random segments over and through the field, and long diagonals from corner to
// corner that cross many cells in both directions.
struct Motion
{
	kvVec3 origin;
	kvVec3 translation;
	// May exceed 1, in which case the queries must treat it as 1.
	float maxFraction;
};

// Returns count motions and three fixed ones. Points are drawn from the field's box, grown by a
// fifth of its size, so some motions start or end outside the field.
std::vector<Motion> RandomMotions(std::mt19937& rng, const kvHeightField* hf, int32_t count)
{
	kvVec3 lower = hf->aabb.lowerBound, upper = hf->aabb.upperBound;
	kvVec3 size = kvSub(upper, lower);
	kvVec3 pad = kvMulSV(0.2f, size);
	std::uniform_real_distribution<float> u(0.0f, 1.0f);
	std::vector<Motion> motions;
	for (int32_t n = 0; n < count; ++n)
	{
		Motion m;
		// Every fifth motion gets a limit from 1 to 5, the rest one from 0.2 to 1.
		float maxFraction = n % 5 == 0 ? 1.0f + 4.0f * u(rng) : 0.2f + 0.8f * u(rng);
		if (n % 3 == 0)
		{
			// Corner to corner, low over the terrain, either way.
			bool flipX = (n / 3) % 2 == 1, flipZ = (n / 3) % 4 >= 2;
			kvVec3 a = { flipX ? upper.x + pad.x : lower.x - pad.x, upper.y + 0.5f, flipZ ? upper.z + pad.z : lower.z - pad.z };
			kvVec3 b = { flipX ? lower.x - pad.x : upper.x + pad.x, lower.y - 0.5f, flipZ ? lower.z - pad.z : upper.z + pad.z };
			kvVec3 jitter = kvMulSV(0.3f, RandomPoint(rng, kvNeg(size), size));
			jitter.y = 0.0f;
			m.origin = kvAdd(a, jitter);
			// The start moves by the jitter and the end by its opposite, so the path also turns
			// and does not just shift. The y part is scaled next, which makes many paths shallow.
			m.translation = kvSub(kvSub(b, jitter), m.origin);
			m.translation.y *= u(rng);
		}
		else
		{
			m.origin = RandomPoint(rng, kvSub(lower, pad), kvAdd(upper, kvVec3{ pad.x, 3.0f, pad.z }));
			m.translation = kvSub(RandomPoint(rng, kvSub(lower, pad), kvAdd(upper, pad)), m.origin);
		}
		m.maxFraction = maxFraction;
		motions.push_back(m);
	}
	// Axis-aligned and vertical ones, where the walk has no step in one or both directions.
	motions.push_back({ kvVec3{ 0.5f * (lower.x + upper.x), upper.y + 1.0f, lower.z - 1.0f }, kvVec3{ 0.0f, -0.5f * size.y, size.z + 2.0f }, 1.0f });
	motions.push_back({ kvVec3{ upper.x + 1.0f, upper.y + 1.0f, 0.37f * size.z }, kvVec3{ -size.x - 2.0f, -size.y, 0.0f }, 1.0f });
	motions.push_back({ kvVec3{ 0.31f * size.x, upper.y + 1.0f, 0.53f * size.z }, kvVec3{ 0.0f, -size.y - 2.0f, 0.0f }, 1.0f });
	return motions;
}

} // namespace

TEST_F(HeightFieldTest, TriangleCornersFollowTheGridAndClockwiseSwapsThem)
{
	Terrain t(3, 3, { 2.0f, 1.0f, 3.0f });
	t.H(0, 0) = 1.0f;
	t.H(1, 0) = 2.0f;
	t.H(0, 1) = 3.0f;
	HeightFieldPtr ccw(kvCreateHeightField(&t.def));
	t.def.clockwise = true;
	HeightFieldPtr cw(kvCreateHeightField(&t.def));

	kvMeshTriangle even = kvGetHeightFieldTriangle(ccw.p, 0);
	// Indices count along x in rows of 3, so 0, 3, 1 are the vertices (0, 0), (0, 1) and (1, 0).
	EXPECT_EQ(even.indices[0], 0);
	EXPECT_EQ(even.indices[1], 3);
	EXPECT_EQ(even.indices[2], 1);
	// Height is compared with a tolerance because it went through quantisation; x and z are
	// products of index and scale and must match exactly.
	EXPECT_NEAR(even.vertices[1].y, 3.0f, 1e-3f);
	EXPECT_EQ(even.vertices[1].z, 3.0f);
	EXPECT_EQ(even.vertices[2].x, 2.0f);
	// Triangle 7 is the odd one of cell 3 at (1, 1). It starts from the far corner, vertex (2, 2),
	// which is index 8.
	kvMeshTriangle odd = kvGetHeightFieldTriangle(ccw.p, 7);
	EXPECT_EQ(odd.indices[0], 8);
	EXPECT_EQ(odd.indices[1], 5);
	EXPECT_EQ(odd.indices[2], 7);

	// Clockwise: triangle 0 runs (0,0), (1,0), (0,1) in grid terms.
	kvMeshTriangle swapped = kvGetHeightFieldTriangle(cw.p, 0);
	EXPECT_EQ(swapped.indices[0], 0);
	EXPECT_EQ(swapped.indices[1], 1);
	EXPECT_EQ(swapped.indices[2], 3);
	const uint8_t* flags = kvGetHeightFieldFlags(ccw.p);
	for (int32_t tri = 0; tri < 8; ++tri)
	{
		kvMeshTriangle a = kvGetHeightFieldTriangle(ccw.p, tri);
		kvMeshTriangle b = kvGetHeightFieldTriangle(cw.p, tri);
		EXPECT_EQ(a.flags, flags[tri]);
		EXPECT_TRUE(kvVec3_IsEqual(a.vertices[1], b.vertices[2]) && kvVec3_IsEqual(a.vertices[2], b.vertices[1])) << tri;
		for (int32_t k = 0; k < 3; ++k)
		{
			// Edge k of the clockwise triangle is edge 2 - k of the standard one.
			EXPECT_EQ(EdgeBits((uint8_t)b.flags, k), EdgeBits((uint8_t)a.flags, 2 - k)) << "triangle " << tri << " edge " << k;
		}
	}
}

TEST_F(HeightFieldTest, RayDownOntoAFlatFieldHitsTheFrontOnlyAndPassesHoles)
{
	Terrain t(4, 4, { 1.0f, 1.0f, 1.0f }, -1.0f, 1.0f);
	t.Material(2, 1) = 9;
	t.Material(1, 2) = KV_HEIGHT_FIELD_HOLE;
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	t.def.clockwise = true;
	HeightFieldPtr cw(kvCreateHeightField(&t.def));

	// Cell (2, 1), near its (i, j) corner: the even triangle.
	kvRayCastInput ray = { { 2.2f, 5.0f, 1.3f }, { 0.0f, -10.0f, 0.0f }, 1.0f };
	kvCastOutput out = kvRayCastHeightField(hf.p, &ray);
	ASSERT_TRUE(out.hit);
	EXPECT_EQ(out.triangleIndex, 2 * 5);
	EXPECT_EQ(out.materialIndex, 9);
	// The ray falls from 5 to -5 and meets height 0 halfway.
	EXPECT_NEAR(out.fraction, 0.5f, 1e-4f);
	EXPECT_NEAR(out.normal.y, 1.0f, 1e-6f);
	EXPECT_NEAR(out.point.y, 0.0f, 1e-3f);
	EXPECT_EQ(out.childIndex, 0);
	EXPECT_EQ(out.iterations, 0);

	EXPECT_FALSE(kvRayCastHeightField(cw.p, &ray).hit) << "clockwise turns the front down";
	kvRayCastInput up = { { 2.2f, -5.0f, 1.3f }, { 0.0f, 10.0f, 0.0f }, 1.0f };
	EXPECT_TRUE(kvRayCastHeightField(cw.p, &up).hit);

	// The three points lie in the even triangle, in the odd one and on the diagonal of the hole
	// cell, so neither half may stop the ray.
	for (kvVec3 p : { kvVec3{ 1.2f, 5.0f, 2.3f }, kvVec3{ 1.8f, 5.0f, 2.7f }, kvVec3{ 1.5f, 5.0f, 2.5f } })
	{
		kvRayCastInput through = { p, { 0.0f, -10.0f, 0.0f }, 1.0f };
		EXPECT_FALSE(kvRayCastHeightField(hf.p, &through).hit) << "hole at " << p.x << ", " << p.z;
		kvVec3 point = p;
		// The radius of 0.1 is less than the 0.2 to the nearest rim of the hole, so the sphere
		// must fall through too.
		kvShapeCastInput sphere = { { &point, 1, 0.1f }, { 0.0f, -10.0f, 0.0f }, 1.0f, false };
		EXPECT_FALSE(kvShapeCastHeightField(hf.p, &sphere).hit) << "hole at " << p.x << ", " << p.z;
	}

	// A cast whose box misses the grown bounds returns all zeros.
	kvRayCastInput away = { { 20.0f, 5.0f, 20.0f }, { 1.0f, -10.0f, 0.0f }, 1.0f };
	kvCastOutput miss = kvRayCastHeightField(hf.p, &away);
	EXPECT_TRUE(IsAllZero(miss));
}

TEST_F(HeightFieldTest, RayCastsAgreeWithEveryCell)
{
	const uint32_t seed = 20261221;
	std::mt19937 rng(seed);
	struct Field
	{
		int32_t countX, countZ;
		kvVec3 scale;
		bool clockwise;
	};
	const Field fields[] = {
		{ 17, 13, { 1.0f, 1.0f, 1.0f }, false },
		{ 24, 9, { 0.37f, 1.7f, 1.9f }, false },
		{ 11, 30, { 2.5f, 0.6f, 0.45f }, true },
	};
	for (const Field& f : fields)
	{
		RandomTerrain t(rng, f.countX, f.countZ, f.scale, f.clockwise, 7);
		HeightFieldPtr hf(kvCreateHeightField(&t.def));
		int32_t hits = 0;
		for (const Motion& m : RandomMotions(rng, hf.p, 400))
		{
			kvRayCastInput ray = { m.origin, m.translation, m.maxFraction };
			kvCastOutput out = kvRayCastHeightField(hf.p, &ray);

			// Fractions above 1 count as 1, here as in the cast itself.
			float limit = std::fmin(m.maxFraction, 1.0f);
			float best = limit;
			for (int32_t tri = 0; tri < TriangleCount(hf.p); ++tri)
			{
				if (IsHoleTriangle(hf.p, tri) == false)
				{
					kvMeshTriangle v = kvGetHeightFieldTriangle(hf.p, tri);
					// The smallest fraction over all solid triangles is the answer wanted. A
					// result that is not below the limit leaves best as it was and so counts as a
					// miss.
					best = std::fmin(best, kvIntersectRayTriangle(m.origin, m.translation, v.vertices[0], v.vertices[1], v.vertices[2]));
				}
			}
			bool expectHit = best < limit;
			ASSERT_EQ(out.hit, expectHit) << "seed " << seed << " field " << f.countX << "x" << f.countZ << " origin "
										  << m.origin.x << " " << m.origin.y << " " << m.origin.z;
			if (expectHit == false)
			{
				continue;
			}
			hits += 1;
			EXPECT_EQ(out.fraction, best) << "seed " << seed;
			ASSERT_FALSE(IsHoleTriangle(hf.p, out.triangleIndex));
			kvMeshTriangle v = kvGetHeightFieldTriangle(hf.p, out.triangleIndex);
			// The index itself is not compared, since two triangles can tie on a shared edge. The
			// reported one must give the best fraction when it is tested alone.
			EXPECT_EQ(kvIntersectRayTriangle(m.origin, m.translation, v.vertices[0], v.vertices[1], v.vertices[2]), best);
			EXPECT_EQ(out.materialIndex, kvGetHeightFieldMaterial(hf.p, out.triangleIndex));
			kvVec3 n = kvNormalize(kvCross(kvSub(v.vertices[1], v.vertices[0]), kvSub(v.vertices[2], v.vertices[0])));
			EXPECT_NEAR(kvDot(n, out.normal), 1.0f, 1e-5f);
			// Hits count on the front only, so the normal has to point against the motion.
			EXPECT_LT(kvDot(out.normal, m.translation), 0.0f);
		}
		EXPECT_GT(hits, 100) << "field " << f.countX << "x" << f.countZ;
	}
}

TEST_F(HeightFieldTest, ShapeCastsAgreeWithEveryCell)
{
	const uint32_t seed = 4242;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(0.0f, 1.0f);
	RandomTerrain t(rng, 13, 11, { 0.8f, 1.2f, 1.1f }, false, 6);
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	float slop = 0.005f * kvGetLengthUnitsPerMeter();

	int32_t hits = 0, n = 0;
	for (const Motion& m : RandomMotions(rng, hf.p, 160))
	{
		// Alternate rounded points, small boxes and thin flat slabs.
		kvVec3 points[8];
		int32_t count = 1;
		float radius = 0.0f;
		switch (n++ % 3)
		{
			case 0:
				points[0] = m.origin;
				radius = 0.05f + 0.5f * u(rng);
				break;
			case 1:
			{
				kvVec3 h = { 0.1f + 0.6f * u(rng), 0.1f + 0.4f * u(rng), 0.1f + 0.6f * u(rng) };
				for (int32_t k = 0; k < 8; ++k)
				{
					// The three bits of k choose the signs for x, y and z: k = 5 gives +x, -y, +z.
					points[k] = kvAdd(m.origin, kvVec3{ k & 1 ? h.x : -h.x, k & 2 ? h.y : -h.y, k & 4 ? h.z : -h.z });
				}
				count = 8;
				radius = 0.02f;
				break;
			}
			default:
				// Three points at one height form a flat triangle with a small radius, a shape
				// with almost no thickness along y.
				points[0] = kvAdd(m.origin, kvVec3{ -1.5f * u(rng), 0.0f, 0.0f });
				points[1] = kvAdd(m.origin, kvVec3{ 0.0f, 0.0f, 1.5f * u(rng) });
				points[2] = kvAdd(m.origin, kvVec3{ 0.4f, 0.0f, 0.0f });
				count = 3;
				radius = 0.01f;
				break;
		}
		kvShapeCastInput input = { { points, count, radius }, m.translation, m.maxFraction, false };
		kvCastOutput out = kvShapeCastHeightField(hf.p, &input);

		float limit = std::fmin(m.maxFraction, 1.0f);
		float best = limit;
		bool brute = false;
		for (int32_t tri = 0; tri < TriangleCount(hf.p); ++tri)
		{
			if (IsHoleTriangle(hf.p, tri))
			{
				continue;
			}
			kvMeshTriangle v = kvGetHeightFieldTriangle(hf.p, tri);
			// The slow route casts the shape against one triangle at a time. Both are already in
			// the field's frame, so the transform between them is the identity.
			kvShapeCastPairInput pair = {};
			pair.proxyA = { v.vertices, 3, 0.0f };
			pair.proxyB = input.proxy;
			pair.transform = kvTransform_identity;
			pair.translationB = m.translation;
			pair.maxFraction = limit;
			kvCastOutput r = kvShapeCast(&pair);
			// Strictly smaller, so a hit exactly at the limit does not count, as in the ray test.
			if (r.hit && r.fraction < best)
			{
				best = r.fraction;
				brute = true;
			}
		}
		// Fractions agree to the cast's own tolerance, measured along the motion.
		float tolerance = 2.0f * slop / std::fmax(kvLength(m.translation), 1e-3f);
		std::stringstream where;
		where << "seed " << seed << " cast " << n << " origin " << m.origin.x << " " << m.origin.y << " " << m.origin.z;
		if (out.hit != brute)
		{
			// Only a graze at the very end of the motion may go either way.
			EXPECT_GT(std::fmin(out.hit ? out.fraction : best, limit), limit - tolerance) << where.str();
			continue;
		}
		if (brute == false)
		{
			continue;
		}
		hits += 1;
		EXPECT_NEAR(out.fraction, best, tolerance) << where.str();
		EXPECT_FALSE(IsHoleTriangle(hf.p, out.triangleIndex)) << where.str();
		EXPECT_EQ(out.materialIndex, kvGetHeightFieldMaterial(hf.p, out.triangleIndex)) << where.str();
	}
	EXPECT_GT(hits, 40);
}

TEST_F(HeightFieldTest, OverlapAgreesWithEveryCell)
{
	const uint32_t seed = 777;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(0.0f, 1.0f);
	RandomTerrain t(rng, 12, 14, { 1.1f, 0.9f, 0.7f }, true, 5);
	HeightFieldPtr hf(kvCreateHeightField(&t.def));

	// The field placed somewhere in the query frame, rotated.
	kvTransform place = { { 40.0f, -3.0f, -25.0f }, kvMakeQuatFromAxisAngle(kvNormalize(kvVec3{ 0.2f, 1.0f, -0.1f }), 0.7f) };
	int32_t overlaps = 0;
	for (int32_t n = 0; n < 300; ++n)
	{
		kvVec3 local = RandomPoint(rng, kvSub(hf->aabb.lowerBound, kvVec3_one), kvAdd(hf->aabb.upperBound, kvVec3_one));
		// The centre is drawn near the field in the field's own frame and then placed, so that
		// enough proxies come close to the terrain.
		kvVec3 center = kvTransformPoint(place, local);
		kvVec3 points[4];
		int32_t count = 1 + n % 4;
		for (int32_t k = 0; k < count; ++k)
		{
			points[k] = kvAdd(center, RandomPoint(rng, kvVec3{ -0.6f, -0.6f, -0.6f }, kvVec3{ 0.6f, 0.6f, 0.6f }));
		}
		kvShapeProxy proxy = { points, count, 0.3f * u(rng) };
		bool out = kvOverlapHeightField(hf.p, place, &proxy);

		bool brute = false;
		// The triangles are in the field's frame while the proxy is in the query frame, so the
		// inverse of the placement brings the proxy over.
		kvTransform proxyInField = kvInvertTransform(place);
		for (int32_t tri = 0; tri < TriangleCount(hf.p) && brute == false; ++tri)
		{
			if (IsHoleTriangle(hf.p, tri))
			{
				continue;
			}
			kvMeshTriangle v = kvGetHeightFieldTriangle(hf.p, tri);
			brute = kvtest::TriangleOverlaps(v.vertices[0], v.vertices[1], v.vertices[2], proxy, proxyInField);
		}
		EXPECT_EQ(out, brute) << "seed " << seed << " proxy " << n;
		overlaps += brute ? 1 : 0;
	}
	// Both answers must be common among the 300 proxies; otherwise a query with a constant answer
	// could nearly pass.
	EXPECT_GT(overlaps, 30);
	EXPECT_LT(overlaps, 270);
}

namespace
{

struct Reported
{
	int32_t triangle;
	kvVec3 a, b, c;
};

// Appends one record per call to the vector passed as context, in the order the query reports
// them.
bool CollectTriangle(int32_t triangleIndex, void* context, kvVec3 a, kvVec3 b, kvVec3 c)
{
	((std::vector<Reported>*)context)->push_back({ triangleIndex, a, b, c });
	// The answer must not stop the query.
	return false;
}

} // namespace

TEST_F(HeightFieldTest, BoxQueryReportsEveryTriangleOfTheCellsTouched)
{
	const uint32_t seed = 31337;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(0.0f, 1.0f);
	RandomTerrain t(rng, 15, 10, { 0.9f, 1.3f, 1.4f }, true, 6);
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	kvVec3 lower = hf->aabb.lowerBound, upper = hf->aabb.upperBound;

	std::vector<kvAABB> boxes;
	for (int32_t n = 0; n < 300; ++n)
	{
		kvVec3 a = RandomPoint(rng, kvSub(lower, kvVec3_one), kvAdd(upper, kvVec3_one));
		kvVec3 h = RandomPoint(rng, kvVec3_zero, kvVec3{ 2.0f, 1.5f, 2.0f });
		boxes.push_back({ kvSub(a, h), kvAdd(a, h) });
	}
	// Huge, distant and degenerate boxes: clamped before any integer is formed.
	boxes.push_back({ { -1e30f, -1e30f, -1e30f }, { 1e30f, 1e30f, 1e30f } });
	boxes.push_back({ { -KV_FLT_MAX, -KV_FLT_MAX, -KV_FLT_MAX }, { KV_FLT_MAX, KV_FLT_MAX, KV_FLT_MAX } });
	boxes.push_back({ { 1e30f, -1.0f, 1e30f }, { 2e30f, 1.0f, 2e30f } });
	boxes.push_back({ { -2e30f, -1.0f, -2e30f }, { -1e30f, 1.0f, -1e30f } });
	boxes.push_back({ { 3.0f, upper.y + 0.01f, 3.0f }, { 6.0f, upper.y + 5.0f, 6.0f } });
	// The lower corner lies above the upper one. The expected list uses the same overlap test, so
	// the query must treat such a box in the same way.
	boxes.push_back({ { 5.0f, 0.0f, 5.0f }, { 1.0f, 1.0f, 1.0f } });

	for (size_t n = 0; n < boxes.size(); ++n)
	{
		const kvAABB& box = boxes[n];
		std::vector<Reported> reported;
		kvQueryHeightField(hf.p, CollectTriangle, &reported, box);

		std::vector<int32_t> expected;
		// Steps by two because the query works cell by cell: both triangles are reported or
		// neither is.
		for (int32_t tri = 0; tri < TriangleCount(hf.p); tri += 2)
		{
			if (IsHoleTriangle(hf.p, tri))
			{
				continue;
			}
			kvMeshTriangle a = kvGetHeightFieldTriangle(hf.p, tri), b = kvGetHeightFieldTriangle(hf.p, tri + 1);
			// The even triangle holds three corners of the cell and the first corner of the odd
			// one is the fourth, so this box encloses the whole cell.
			kvAABB cell = { kvMin(kvMin(a.vertices[0], a.vertices[1]), kvMin(a.vertices[2], b.vertices[0])),
							kvMax(kvMax(a.vertices[0], a.vertices[1]), kvMax(a.vertices[2], b.vertices[0])) };
			if (kvAABB_Overlaps(cell, box))
			{
				expected.push_back(tri);
				expected.push_back(tri + 1);
			}
		}
		ASSERT_EQ(reported.size(), expected.size()) << "seed " << seed << " box " << n;
		for (size_t k = 0; k < expected.size(); ++k)
		{
			// The order counts too: ascending cells, with the even triangle before the odd.
			ASSERT_EQ(reported[k].triangle, expected[k]) << "seed " << seed << " box " << n;
			kvMeshTriangle v = kvGetHeightFieldTriangle(hf.p, expected[k]);
			EXPECT_TRUE(kvVec3_IsEqual(reported[k].a, v.vertices[0]) && kvVec3_IsEqual(reported[k].b, v.vertices[1]) &&
						kvVec3_IsEqual(reported[k].c, v.vertices[2]))
				<< "triangle " << expected[k];
		}
	}

	std::vector<Reported> reported;
	// Comparisons with NaN are false, so such a box could slip past a clamp; the query must report
	// nothing.
	kvQueryHeightField(hf.p, CollectTriangle, &reported, kvAABB{ { std::nanf(""), 0.0f, 0.0f }, { 1.0f, 1.0f, std::nanf("") } });
	EXPECT_TRUE(reported.empty()) << "a NaN box";
}

TEST_F(HeightFieldTest, MoverPlanesAgreeWithEveryCell)
{
	const uint32_t seed = 5150;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(0.0f, 1.0f);
	RandomTerrain t(rng, 10, 12, { 1.2f, 0.8f, 0.9f }, false, 6);
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	int32_t withPlanes = 0;
	for (int32_t n = 0; n < 200; ++n)
	{
		kvVec3 c1 = RandomPoint(rng, hf->aabb.lowerBound, kvAdd(hf->aabb.upperBound, kvVec3{ 0.0f, 1.0f, 0.0f }));
		kvVec3 c2 = kvAdd(c1, RandomPoint(rng, kvVec3{ -1.0f, -1.0f, -1.0f }, kvVec3_one));
		kvCapsule mover = { c1, c2, 0.2f + 0.8f * u(rng) };
		kvPlaneResult planes[64];
		int32_t count = kvCollideMoverAndHeightField(planes, 64, hf.p, &mover);

		std::vector<float> expected;
		for (int32_t tri = 0; tri < TriangleCount(hf.p); ++tri)
		{
			if (IsHoleTriangle(hf.p, tri))
			{
				continue;
			}
			kvMeshTriangle v = kvGetHeightFieldTriangle(hf.p, tri);
			kvDistanceInput input = {};
			input.proxyA = { v.vertices, 3, 0.0f };
			// Reads center1 and center2 as an array of two points, which relies on them being
			// neighbours in kvCapsule. The radius is left out so that the distance is measured
			// from the inner segment.
			input.proxyB = { &mover.center1, 2, 0.0f };
			input.transform = kvTransform_identity;
			kvSimplexCache cache = {};
			float d = kvShapeDistance(&input, &cache, nullptr, 0).distance;
			// At distance zero there is no direction for a normal, so no plane is expected.
			// Otherwise the offset is the depth: a radius of 0.5 at distance 0.3 gives 0.2.
			if (d != 0.0f && d <= mover.radius)
			{
				expected.push_back(mover.radius - d);
			}
		}
		ASSERT_EQ(count, (int32_t)expected.size()) << "seed " << seed << " mover " << n;
		std::vector<float> offsets;
		for (int32_t k = 0; k < count; ++k)
		{
			offsets.push_back(planes[k].plane.offset);
			EXPECT_NEAR(kvLength(planes[k].plane.normal), 1.0f, 1e-4f);
		}
		// The order of the planes is not part of the check, so both lists are sorted first.
		std::sort(offsets.begin(), offsets.end());
		std::sort(expected.begin(), expected.end());
		for (int32_t k = 0; k < count; ++k)
		{
			EXPECT_NEAR(offsets[k], expected[k], 1e-4f) << "seed " << seed << " mover " << n;
		}
		withPlanes += count > 0 ? 1 : 0;

		if (count > 1)
		{
			// With room for a single plane the count must stop at the capacity.
			EXPECT_EQ(kvCollideMoverAndHeightField(planes, 1, hf.p, &mover), 1);
		}
		kvPlaneResult untouched = { { { 7.0f, 7.0f, 7.0f }, 7.0f }, { 7.0f, 7.0f, 7.0f } };
		// With no room nothing may be written; the sevens would show a stray write.
		EXPECT_EQ(kvCollideMoverAndHeightField(&untouched, 0, hf.p, &mover), 0);
		EXPECT_EQ(untouched.plane.offset, 7.0f);
	}
	EXPECT_GT(withPlanes, 40);
}

TEST_F(HeightFieldTest, FarQueriesCostNothingAndFractionsAboveOneCountAsOne)
{
	HeightFieldPtr hf(kvCreateGrid(9, 9, false, kvVec3_one));
	// Ends 0.5 above the surface at fraction 1: a longer limit must not reach beyond it, and a
	// miss must not come back as a hit at fraction 1.
	kvRayCastInput shortRay = { { 4.2f, 3.0f, 4.3f }, { 0.0f, -2.5f, 0.0f }, 100.0f };
	EXPECT_FALSE(kvRayCastHeightField(hf.p, &shortRay).hit);
	kvVec3 point = shortRay.origin;
	kvShapeCastInput sphere = { { &point, 1, 0.1f }, shortRay.translation, 100.0f, false };
	// The sphere of radius 0.1 stops with its lowest point 0.4 above the surface.
	EXPECT_FALSE(kvShapeCastHeightField(hf.p, &sphere).hit);

	// Far enough out that a cell index computed from it would not fit in an integer.
	kvVec3 far = { 1e30f, 0.0f, -1e30f };
	kvShapeProxy distant = { &far, 1, 1e29f };
	EXPECT_FALSE(kvOverlapHeightField(hf.p, kvTransform_identity, &distant));
	kvCapsule mover = { far, kvAdd(far, kvVec3_one), 1.0f };
	kvPlaneResult planes[4];
	EXPECT_EQ(kvCollideMoverAndHeightField(planes, 4, hf.p, &mover), 0);
	kvVec3 origin = { 4.5f, 1.0f, 4.5f };
	kvShapeCastInput huge = { { &origin, 1, 1e30f }, { 1.0f, -1.0f, 1.0f }, 1.0f, false };
	// Nothing is expected of the result. The call only has to return although the radius reaches
	// over the whole field.
	kvShapeCastHeightField(hf.p, &huge);
}
