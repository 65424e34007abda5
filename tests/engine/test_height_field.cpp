#include "kv_test.h"

#include "height_field.h"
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

	void Sync()
	{
		def.heights = heights.data();
		def.materials = materials.data();
	}

	float& H(int32_t i, int32_t j) { return heights[(size_t)j * def.countX + i]; }
	uint8_t& Material(int32_t i, int32_t j) { return materials[(size_t)j * (def.countX - 1) + i]; }
};

struct HeightFieldPtr
{
	kvHeightField* p;
	explicit HeightFieldPtr(kvHeightField* block) : p(block) {}
	~HeightFieldPtr() { kvDestroyHeightField(p); }
	HeightFieldPtr(const HeightFieldPtr&) = delete;
	HeightFieldPtr& operator=(const HeightFieldPtr&) = delete;
	kvHeightField* operator->() const { return p; }
};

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
	std::fill(bytes.begin() + 12, bytes.begin() + 16, (uint8_t)0);
	uint32_t h = 5381;
	size_t i = 0;
	for (; i + 8 <= bytes.size(); i += 8)
	{
		uint32_t lo, hi;
		memcpy(&lo, &bytes[i], 4);
		memcpy(&hi, &bytes[i + 4], 4);
		h = h * 33 + lo;
		h = h * 33 + hi;
	}
	for (; i < bytes.size(); ++i)
	{
		h = h * 33 + bytes[i];
	}
	return h == 0 ? 1 : h;
}

std::string TempPath(const char* name)
{
	return ::testing::TempDir() + "kelvo_height_field_" + name;
}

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
		EXPECT_EQ(hf->padding[0] | hf->padding[1] | hf->padding[2], 0);
	}
}

TEST_F(HeightFieldTest, FillBytesAreZeroAndBuildsAreIdentical)
{
	Terrain t(5, 3, { 0.5f, 2.0f, 1.5f }, -3.0f, 7.0f);
	std::mt19937 rng(7);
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
	float step = 4.0f / 65535.0f;
	EXPECT_EQ(hf->heightStep, step);
	const uint16_t* q = kvGetHeightFieldHeights(hf.p);
	float inverse = 1.0f / step;
	EXPECT_EQ(q[0], 0) << "below the minimum";
	EXPECT_EQ(q[1], 0);
	EXPECT_EQ(q[2], (uint16_t)((0.0f - -1.0f) * inverse));
	EXPECT_EQ(q[3], (uint16_t)((1.0f - -1.0f) * inverse));
	EXPECT_EQ(q[4], 65535);
	EXPECT_EQ(q[5], 65535) << "above the maximum";
	// Dequantised heights never move by a step or more.
	for (int32_t v = 0; v < 6; ++v)
	{
		float clamped = std::fmin(std::fmax(t.heights[v], -1.0f), 3.0f);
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
	};
	// Only the small grids get real arrays; the big ones must be refused from their counts alone.
	std::vector<float> heights(9, 0.0f);
	for (const Case& c : cases)
	{
		heights[4] = c.badHeight;
		kvHeightFieldDef def = {};
		def.heights = heights.data();
		def.scale = c.scale;
		def.countX = c.countX;
		def.countZ = c.countZ;
		def.minHeight = c.minHeight;
		def.maxHeight = c.maxHeight;
		int32_t before = kvGetByteCount();
		EXPECT_EQ(kvCreateHeightField(&def), nullptr) << c.name;
		EXPECT_EQ(kvGetByteCount(), before) << c.name;
	}
	EXPECT_EQ(kvCreateHeightField(nullptr), nullptr);
	kvHeightFieldDef noHeights = {};
	noHeights.countX = noHeights.countZ = 2;
	noHeights.scale = { 1, 1, 1 };
	EXPECT_EQ(kvCreateHeightField(&noHeights), nullptr);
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
	EXPECT_NEAR(0.5f * (turned.lowerBound.x + turned.upperBound.x), 10.0f + 3.0f, 1e-4f);
	EXPECT_NEAR(0.5f * (turned.lowerBound.z + turned.upperBound.z), -3.0f, 1e-4f);
}

// Edge flags

namespace
{

// Neighbour across edge k of a triangle, or false on the boundary: the grid wiring written out.
bool NeighbourAcross(int32_t cellsX, int32_t cellsZ, int32_t triangle, int32_t k, int32_t* neighbour)
{
	int32_t cell = triangle >> 1, i = cell % cellsX, j = cell / cellsX;
	bool odd = (triangle & 1) != 0;
	int32_t ni = i, nj = j;
	if (k == 0)
	{
		ni += odd ? 1 : -1;
	}
	else if (k == 2)
	{
		nj += odd ? 1 : -1;
	}
	if (ni < 0 || nj < 0 || ni >= cellsX || nj >= cellsZ)
	{
		return false;
	}
	*neighbour = 2 * (nj * cellsX + ni) + (odd ? 0 : 1);
	return true;
}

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
		EXPECT_EQ(flags[tri] & 0x88, 0) << "triangle " << tri;
	}
}

TEST_F(HeightFieldTest, HolesCarryNoFlagsAndCutTheirNeighboursEdges)
{
	Terrain t(4, 4);
	t.Material(1, 1) = KV_HEIGHT_FIELD_HOLE;
	HeightFieldPtr hf(kvCreateHeightField(&t.def));
	const uint8_t* flags = kvGetHeightFieldFlags(hf.p);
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
			if (holeCell || NeighbourAcross(cellsX, cellsZ, tri, k, &neighbour) == false ||
				t.materials[neighbour >> 1] == KV_HEIGHT_FIELD_HOLE)
			{
				EXPECT_EQ(EdgeBits(flags[tri], k), 0) << "seed " << seed << " triangle " << tri << " edge " << k;
				continue;
			}
			EXPECT_EQ(EdgeBits(flags[tri], k), EdgeBits(flags[neighbour], k))
				<< "seed " << seed << " triangle " << tri << " edge " << k;
			seen[EdgeBits(flags[tri], k)] += 1;
		}
	}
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
	EXPECT_EQ(Bytes(flat.p), Bytes(grid.p));

	HeightFieldPtr wave(kvCreateWave(5, 7, false, { 1.0f, 2.0f, 1.0f }, 0.25f, 0.125f));
	const uint16_t* q = kvGetHeightFieldHeights(wave.p);
	for (int32_t j = 0; j < 5; ++j)
	{
		for (int32_t i = 0; i < 7; ++i)
		{
			float expected = (float)(std::sin(2.0 * M_PI * 0.25 * j) * std::sin(2.0 * M_PI * 0.125 * i));
			float stored = (float)q[j * 7 + i] * wave->heightStep + wave->minHeight;
			// Truncation loses less than one step.
			EXPECT_NEAR(stored, expected, wave->heightStep + 1.0e-3f) << "vertex " << i << ", " << j;
		}
	}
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
	t.Sync();
	std::string path = TempPath("golden.txt");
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
	EXPECT_EQ(Bytes(loaded.p), Bytes(built.p)) << "seed " << seed;
	std::remove(path.c_str());
}

TEST_F(HeightFieldTest, LoaderReadsAnyWhiteSpaceAndKeepsLowMaterialBits)
{
	std::string path = TempPath("loose.txt");
	WriteFile(path, "2   2\t1 1 1\r\n-1 1 0 0 0.5\n0.25 1 300");
	HeightFieldPtr hf(kvLoadHeightField(path.c_str()));
	ASSERT_NE(hf.p, nullptr);
	EXPECT_EQ(kvGetHeightFieldMaterial(hf.p, 0), 44);
	EXPECT_EQ(hf->clockwise, 0);
	EXPECT_EQ(hf->aabb.upperBound.y, 1.0f);
	std::remove(path.c_str());
	EXPECT_EQ(kvLoadHeightField(path.c_str()), nullptr) << "missing file";
}

TEST_F(HeightFieldTest, DamagedFilesAreRefused)
{
	const std::string header = "3 2\n1 1 1\n-1 1\n0\n";
	const std::string body = "0\n0\n0\n0\n0\n0\n1\n2\n";
	struct Case
	{
		const char* name;
		std::string text;
	};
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
	};
	std::string path = TempPath("damaged.txt");
	WriteFile(path, header + body);
	{
		HeightFieldPtr good(kvLoadHeightField(path.c_str()));
		ASSERT_NE(good.p, nullptr) << "the undamaged file loads";
	}
	for (const Case& c : cases)
	{
		WriteFile(path, c.text);
		int32_t before = kvGetByteCount();
		EXPECT_EQ(kvLoadHeightField(path.c_str()), nullptr) << c.name;
		EXPECT_EQ(kvGetByteCount(), before) << c.name;
	}
	std::remove(path.c_str());
}

namespace
{

// Switches the process to a locale with a decimal comma for one test, when one can be had.
class CommaLocale
{
public:
	CommaLocale()
	{
		m_previous = setlocale(LC_ALL, nullptr);
		for (const char* name : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE" })
		{
			if (setlocale(LC_ALL, name) != nullptr && *localeconv()->decimal_point == ',')
			{
				m_active = true;
				return;
			}
		}
		// Compile one into a private folder when the system has the sources, once per machine.
		std::string folder = ::testing::TempDir() + "kelvo_locales";
		setenv("LOCPATH", folder.c_str(), 1);
		if (setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && *localeconv()->decimal_point == ',')
		{
			m_active = true;
			return;
		}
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

	~CommaLocale()
	{
		setlocale(LC_ALL, m_previous.c_str());
		unsetenv("LOCPATH");
	}

	bool Active() const { return m_active; }

private:
	std::string m_previous;
	bool m_active = false;
};

} // namespace

TEST_F(HeightFieldTest, TextIgnoresTheProcessLocale)
{
	Terrain t(2, 2, { 1.5f, 0.25f, 2.0f }, -1.0f, 1.0f);
	t.heights = { 0.5f, -0.75f, 0.125f, 1.0f };
	t.Sync();
	std::string path = TempPath("locale.txt");
	CommaLocale locale;
	if (locale.Active() == false)
	{
		GTEST_SKIP() << "no locale with a decimal comma on this machine";
	}
	char check[16];
	snprintf(check, sizeof(check), "%.1f", 0.5);
	ASSERT_STREQ(check, "0,5");

	kvDumpHeightData(&t.def, path.c_str());
	std::string text = ReadFile(path);
	EXPECT_EQ(text.substr(0, 30), "2 2\n1.500000000 0.250000000 2.");
	EXPECT_EQ(text.find(','), std::string::npos);
	HeightFieldPtr loaded(kvLoadHeightField(path.c_str()));
	HeightFieldPtr built(kvCreateHeightField(&t.def));
	ASSERT_NE(loaded.p, nullptr);
	EXPECT_EQ(Bytes(loaded.p), Bytes(built.p));
	std::remove(path.c_str());
}
