/*
 * Packs a grid of float heights and per-cell materials into a single zero-initialised block:
 * header, 16-bit heights, one material byte per cell, one edge-flag byte per triangle.
 * kvCreateHeightField validates the definition, quantises the heights, derives the bounds,
 * classifies the triangle edges and hashes the result last, so the hash covers everything before
 * it. The grid and wave makers and the text loader fill scratch arrays, hand them to that builder
 * and free them again, because the block holds its own copy. The text dump and the loader must
 * agree on the order of values, and both switch the calling thread to the "C" locale while they
 * work.
 */
#include "height_field.h"

#include "core.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#define KV_HEIGHT_FIELD_HEADER_SIZE 88
// Just under INT32_MAX, so that byte counts and offsets within an accepted block fit the int32_t
// header fields.
#define KV_HEIGHT_FIELD_MAX_BYTES 0x7FFFFFE0ll

// Rounds up to the next multiple of 8 and leaves multiples alone: 13 becomes 20 and then 16 once
// the low bits are masked, 16 stays 16.
static inline int64_t kvRound8(int64_t n)
{
	return (n + 7) & ~(int64_t)7;
}

// Temporary content hash until the shared one lands.
static uint32_t kvHeightFieldHash(uint32_t seed, const uint8_t* bytes, int64_t length)
{
	// Folds eight bytes at a time as two 32-bit halves, low half first, then any tail byte by
	// byte. A block's size is a multiple of 8 (88 plus rounded sections), so the tail loop has
	// nothing to do for it.
	uint32_t h = seed;
	int64_t i = 0;
	for (; i + 8 <= length; i += 8)
	{
		uint64_t word;
		// Copied rather than read through a cast pointer, as bytes may not be aligned for a 64-bit
		// load.
		memcpy(&word, bytes + i, 8);
		h = h * 33u + (uint32_t)word;
		h = h * 33u + (uint32_t)(word >> 32);
	}
	for (; i < length; ++i)
	{
		h = h * 33u + bytes[i];
	}
	return h;
}

// Block and builder

int64_t kvComputeHeightFieldByteCount(int32_t countX, int32_t countZ)
{
	// Fewer than two vertices along an axis leave no cell.
	if (countX < 2 || countZ < 2)
	{
		return -1;
	}
	// Widened before multiplying: 65536 by 65536 vertices would wrap to 0 in 32 bits and pass for
	// a tiny grid. A 3 by 3 grid has 9 vertices and 4 cells, giving materials at 88 + 24 = 112,
	// flags at 112 + 8 = 120 and 128 bytes in total.
	int64_t vertexCount = (int64_t)countX * (int64_t)countZ;
	int64_t cellCount = (int64_t)(countX - 1) * (int64_t)(countZ - 1);
	int64_t materialOffset = KV_HEIGHT_FIELD_HEADER_SIZE + kvRound8(2 * vertexCount);
	int64_t flagOffset = materialOffset + kvRound8(cellCount);
	int64_t byteCount = flagOffset + kvRound8(2 * cellCount);
	return byteCount <= KV_HEIGHT_FIELD_MAX_BYTES ? byteCount : -1;
}

// Scaled position of vertex (i, j), dequantised as every query does it.
static inline kvVec3 kvGetHeightFieldVertex(const kvHeightField* heightField, const uint16_t* heights, int32_t i, int32_t j)
{
	// Rows run along x and are stacked along z, so vertex (i, j) sits at j * countX + i. The
	// vertical scale applies after the height is restored, hence also to minHeight.
	float h = (float)heights[j * heightField->countX + i] * heightField->heightStep + heightField->minHeight;
	return kvVec3{ (float)i * heightField->scale.x, h * heightField->scale.y, (float)j * heightField->scale.z };
}

// Corners of the even (odd = false) or odd triangle of cell (i, j) in the standard order.
static void kvGetCellTriangle(kvVec3* corners, const kvHeightField* heightField, const uint16_t* heights, int32_t i, int32_t j,
							  bool odd)
{
	// Both orders give a normal towards +y before any vertical slope is added, and both place the
	// cell's diagonal at edge 1 (corners 1 and 2). kvClassifyHeightFieldEdge and the neighbour
	// tables depend on this numbering.
	if (odd == false)
	{
		corners[0] = kvGetHeightFieldVertex(heightField, heights, i, j);
		corners[1] = kvGetHeightFieldVertex(heightField, heights, i, j + 1);
		corners[2] = kvGetHeightFieldVertex(heightField, heights, i + 1, j);
	}
	else
	{
		corners[0] = kvGetHeightFieldVertex(heightField, heights, i + 1, j + 1);
		corners[1] = kvGetHeightFieldVertex(heightField, heights, i + 1, j);
		corners[2] = kvGetHeightFieldVertex(heightField, heights, i, j + 1);
	}
}

// Edge k of triangle a is shared with edge k of triangle b; b's corner opposite it is k + 2.
static uint8_t kvClassifyHeightFieldEdge(const kvVec3* a, const kvVec3* b, int32_t k)
{
	// The low four bits hold the marks for a neighbour rising above a's plane, the high four those
	// for one falling below it, one bit per edge. For edge 1 a valley gives 0x02, a ridge 0x20 and
	// a nearly flat edge 0x22.
	kvVec3 nA = kvNormalize(kvCross(kvSub(a[1], a[0]), kvSub(a[2], a[0])));
	kvVec3 nB = kvNormalize(kvCross(kvSub(b[1], b[0]), kvSub(b[2], b[0])));
	// The cosine of about 5 degrees: normals closer than that count as flat, and both bits are
	// set.
	if (kvDot(nA, nB) > 0.9962f)
	{
		return (uint8_t)((1u << k) | (1u << (4 + k)));
	}
	// Signed distance of the neighbour's far corner from a's plane; the other two corners of b lie
	// on the shared edge, so this one decides the side.
	float s = kvDot(nA, kvSub(b[(k + 2) % 3], a[0]));
	if (s > 0.0f)
	{
		return (uint8_t)(1u << k);
	}
	if (s < 0.0f)
	{
		return (uint8_t)(1u << (4 + k));
	}
	return 0;
}

// Reads the stored, quantised heights, so the flags describe the surface that queries see and not
// the input floats. Each interior edge is classified from both of its triangles.
static void kvComputeHeightFieldEdgeFlags(kvHeightField* heightField)
{
	const uint16_t* heights = kvGetHeightFieldHeights(heightField);
	const uint8_t* materials = kvGetHeightFieldMaterials(heightField);
	uint8_t* flags = (uint8_t*)heightField + heightField->flagOffset;
	int32_t cellCountX = heightField->countX - 1;
	int32_t cellCountZ = heightField->countZ - 1;

	// Neighbour across edge k: cell offset and parity, for the even and the odd triangle.
	static const int32_t neighbourDi[2][3] = { { -1, 0, 0 }, { 1, 0, 0 } };
	// Across edge 0 an even triangle meets cell i - 1, across edge 1 the odd half of its own cell,
	// across edge 2 cell j - 1; the odd triangle mirrors this. The neighbour has the opposite
	// parity in each case.
	static const int32_t neighbourDj[2][3] = { { 0, 0, -1 }, { 0, 0, 1 } };

	for (int32_t j = 0; j < cellCountZ; ++j)
	{
		for (int32_t i = 0; i < cellCountX; ++i)
		{
			int32_t cell = j * cellCountX + i;
			if (materials[cell] == KV_HEIGHT_FIELD_HOLE)
			{
				// The flags of a hole stay 0 from the zeroed allocation.
				continue;
			}

			for (int32_t parity = 0; parity < 2; ++parity)
			{
				kvVec3 a[3];
				kvGetCellTriangle(a, heightField, heights, i, j, parity == 1);
				uint8_t bits = 0;
				for (int32_t k = 0; k < 3; ++k)
				{
					int32_t ni = i + neighbourDi[parity][k];
					int32_t nj = j + neighbourDj[parity][k];
					if (ni < 0 || ni >= cellCountX || nj < 0 || nj >= cellCountZ)
					{
						// An edge on the border of the grid, or next to a hole, has no neighbour
						// to compare with and gets no bits.
						continue;
					}
					if (materials[nj * cellCountX + ni] == KV_HEIGHT_FIELD_HOLE)
					{
						continue;
					}
					kvVec3 b[3];
					// The flag parameter asks for the odd triangle, so parity == 0 selects the
					// opposite half.
					kvGetCellTriangle(b, heightField, heights, ni, nj, parity == 0);
					bits |= kvClassifyHeightFieldEdge(a, b, k);
				}
				flags[2 * cell + parity] = bits;
			}
		}
	}
}

// The x and z scales must be positive, while y need only be finite. The height range may be empty
// but its width must be finite: two finite limits can still differ by more than a float holds.
static bool kvIsValidHeightFieldDef(const kvHeightFieldDef* def)
{
	if (def == nullptr || def->heights == nullptr)
	{
		return false;
	}
	// Comparisons written to fail for NaN as well.
	if (!(def->scale.x > 0.0f) || !(def->scale.z > 0.0f) || kvIsValidVec3(def->scale) == false)
	{
		return false;
	}
	if (!(def->minHeight <= def->maxHeight) || kvIsValidFloat(def->maxHeight - def->minHeight) == false)
	{
		return false;
	}
	return kvComputeHeightFieldByteCount(def->countX, def->countZ) > 0;
}

// Returns a block to be released with kvDestroyHeightField, or null for a bad definition, a NaN
// height or a failed allocation. The arrays of def are only read and stay the caller's.
kvHeightField* kvCreateHeightField(const kvHeightFieldDef* def)
{
	if (kvIsValidHeightFieldDef(def) == false)
	{
		return nullptr;
	}

	int32_t countX = def->countX, countZ = def->countZ;
	int32_t vertexCount = countX * countZ;
	int32_t cellCount = (countX - 1) * (countZ - 1);
	for (int32_t v = 0; v < vertexCount; ++v)
	{
		// NaN is the one value unequal to itself. It would slip through the clamping below, and
		// its conversion to an integer is undefined; infinities pass here and are clamped to the
		// range.
		if (def->heights[v] != def->heights[v])
		{
			return nullptr;
		}
	}

	// The same layout as in kvComputeHeightFieldByteCount; change both together. The narrowing is
	// covered by the size check in the validation.
	int32_t materialOffset = KV_HEIGHT_FIELD_HEADER_SIZE + (int32_t)kvRound8(2 * (int64_t)vertexCount);
	int32_t flagOffset = materialOffset + (int32_t)kvRound8(cellCount);
	int32_t byteCount = (int32_t)kvComputeHeightFieldByteCount(countX, countZ);

	// The zeroing is relied upon: it supplies material 0 when none are given, the flags of holes,
	// equal padding for equal content and a hash field of 0 while hashing.
	kvHeightField* heightField = (kvHeightField*)kvAllocZeroed((size_t)byteCount);
	if (heightField == nullptr)
	{
		return nullptr;
	}

	heightField->kindTag = KV_HEIGHT_FIELD_KIND_TAG;
	heightField->byteCount = byteCount;
	heightField->scale = def->scale;
	heightField->countX = countX;
	heightField->countZ = countZ;
	heightField->minHeight = def->minHeight;
	heightField->maxHeight = def->maxHeight;
	heightField->clockwise = def->clockwise ? 1 : 0;
	heightField->heightOffset = KV_HEIGHT_FIELD_HEADER_SIZE;
	heightField->materialOffset = materialOffset;
	heightField->flagOffset = flagOffset;

	// A flat range still gets a positive step: the linear slop over the 16-bit range.
	float minHeight = def->minHeight, maxHeight = def->maxHeight;
	// A range of -256 to 256 gives a step of 512 / 65535, about 0.0078. The lower bound on the
	// range keeps the division below from dividing by zero.
	float heightStep = kvMaxFloat(maxHeight - minHeight, 0.005f * kvGetLengthUnitsPerMeter()) / 65535.0f;
	float inverseStep = 1.0f / heightStep;
	heightField->heightStep = heightStep;

	uint16_t* heights = (uint16_t*)((uint8_t*)heightField + KV_HEIGHT_FIELD_HEADER_SIZE);
	float low = maxHeight, high = minHeight;
	for (int32_t v = 0; v < vertexCount; ++v)
	{
		float h = def->heights[v];
		if (h < minHeight)
		{
			heights[v] = 0;
			h = minHeight;
		}
		else
		{
			h = kvMinFloat(maxHeight, h);
			// Truncation puts the stored height at or up to about one step below the input: 0 in a
			// range of -256 to 256 scales to about 32767.5, is stored as 32767 and reads back as
			// about -0.004. The cap catches rounding at the top, where a larger value would not
			// fit 16 bits.
			heights[v] = (uint16_t)kvMinFloat((h - minHeight) * inverseStep, 65535.0f);
		}
		low = h < low ? h : low;
		high = h > high ? h : high;
	}

	if (def->materials != nullptr)
	{
		memcpy((uint8_t*)heightField + materialOffset, def->materials, (size_t)cellCount);
	}

	// The y range comes from the clamped inputs, not the dequantised heights below them.
	kvVec3 scale = def->scale;
	heightField->aabb.lowerBound = kvVec3{ 0.0f, low * scale.y, 0.0f };
	heightField->aabb.upperBound = kvVec3{ (float)(countX - 1) * scale.x, high * scale.y, (float)(countZ - 1) * scale.z };

	// Needs the heights, materials, counts, offsets, step and scale written above, and must
	// precede the hash so that the flags are covered.
	kvComputeHeightFieldEdgeFlags(heightField);

	uint32_t hash = kvHeightFieldHash(5381, (const uint8_t*)heightField, byteCount);
	// A hash of 0 is replaced by 1, so a finished block has a nonzero one.
	heightField->hash = hash == 0 ? 1 : hash;
	return heightField;
}

void kvDestroyHeightField(kvHeightField* heightField)
{
	if (heightField == nullptr)
	{
		return;
	}
	// The size comes from the block itself, so byteCount must still be what the builder stored.
	kvFree(heightField, heightField->byteCount);
}

int32_t kvGetHeightFieldMaterial(const kvHeightField* heightField, int32_t triangleIndex)
{
	const uint8_t* materials = kvGetHeightFieldMaterials(heightField);
	// Triangles 2c and 2c + 1 are the halves of cell c and share its material: triangle 7 belongs
	// to cell 3. The index is not range-checked.
	return materials == nullptr ? 0 : materials[triangleIndex >> 1];
}

kvAABB kvComputeHeightFieldAABB(const kvHeightField* heightField, kvTransform transform)
{
	kvVec3 center = kvAABB_Center(heightField->aabb);
	kvVec3 extents = kvAABB_Extents(heightField->aabb);
	kvMatrix3 r = kvMakeMatrixFromQuat(transform.q);
	// Absolute matrix entries turn the half extents into those of the rotated box; a quarter turn
	// about y swaps the x and z extents. The result encloses the rotated box, so it can be larger
	// than the rotated surface needs.
	kvMatrix3 absR = { kvAbs(r.cx), kvAbs(r.cy), kvAbs(r.cz) };
	kvVec3 c = kvAdd(kvRotateVector(transform.q, center), transform.p);
	kvVec3 e = kvMulMV(absR, extents);
	return kvAABB{ kvSub(c, e), kvAdd(c, e) };
}

// Makers

// Scratch heights and materials of a maker or the loader; false when the grid cannot be a block.
typedef struct kvHeightFieldArrays
{
	// Both arrays are owned here and released by kvFreeHeightFieldArrays, which derives their
	// sizes from the counts below.
	float* heights;
	uint8_t* materials;
	int32_t vertexCount;
	int32_t cellCount;
} kvHeightFieldArrays;

static bool kvAllocHeightFieldArrays(kvHeightFieldArrays* arrays, int32_t countX, int32_t countZ)
{
	*arrays = {};
	if (kvComputeHeightFieldByteCount(countX, countZ) < 0)
	{
		return false;
	}
	int64_t vertexCount = (int64_t)countX * countZ;
	// The scratch floats need a check of their own: a grid two vertices wide takes about 3.5 bytes
	// per vertex as a block but 4 here, and the size passed to kvFree is 32-bit.
	if (4 * vertexCount > KV_HEIGHT_FIELD_MAX_BYTES)
	{
		return false;
	}
	arrays->vertexCount = (int32_t)vertexCount;
	arrays->cellCount = (countX - 1) * (countZ - 1);
	arrays->heights = (float*)kvAllocZeroed((size_t)arrays->vertexCount * sizeof(float));
	arrays->materials = (uint8_t*)kvAllocZeroed((size_t)arrays->cellCount);
	return true;
}

static void kvFreeHeightFieldArrays(kvHeightFieldArrays* arrays)
{
	kvFree(arrays->heights, arrays->vertexCount * (int32_t)sizeof(float));
	kvFree(arrays->materials, arrays->cellCount);
	*arrays = {};
}

// Every 16th cell (cell order, 0 excluded) is a hole.
static void kvAddHoles(uint8_t* materials, int32_t cellCount)
{
	// A grid of 16 cells or fewer gets no hole; 17 cells get one, at index 16.
	for (int32_t c = 16; c < cellCount; c += 16)
	{
		materials[c] = KV_HEIGHT_FIELD_HOLE;
	}
}

static kvHeightField* kvBuildFromArrays(const kvHeightFieldArrays* arrays, int32_t countX, int32_t countZ, kvVec3 scale)
{
	kvHeightFieldDef def = {};
	def.heights = arrays->heights;
	def.materials = arrays->materials;
	def.scale = scale;
	def.countX = countX;
	def.countZ = countZ;
	// A fixed range for the makers: heights outside it would be clamped, and it sets the
	// quantisation step whatever the real spread of the heights.
	def.minHeight = -256.0f;
	def.maxHeight = 256.0f;
	def.clockwise = false;
	return kvCreateHeightField(&def);
}

// The row count comes first here, while the helpers take countX first. The scratch heights stay
// zero, which quantises to about -0.004 before scaling.
kvHeightField* kvCreateGrid(int32_t countZ, int32_t countX, bool addHoles, kvVec3 scale)
{
	kvHeightFieldArrays arrays;
	if (kvAllocHeightFieldArrays(&arrays, countX, countZ) == false)
	{
		return nullptr;
	}
	if (addHoles)
	{
		kvAddHoles(arrays.materials, arrays.cellCount);
	}
	kvHeightField* heightField = kvBuildFromArrays(&arrays, countX, countZ, scale);
	kvFreeHeightFieldArrays(&arrays);
	return heightField;
}

// Each height is the product of a sine along z and one along x, so scale.y acts as the amplitude.
// Frequencies are in cycles per vertex: 0.25 repeats every 4 vertices.
kvHeightField* kvCreateWave(int32_t countZ, int32_t countX, bool addHoles, kvVec3 scale, float rowFrequency, float columnFrequency)
{
	kvHeightFieldArrays arrays;
	if (kvAllocHeightFieldArrays(&arrays, countX, countZ) == false)
	{
		return nullptr;
	}
	float rowFactor = 6.28318548f * rowFrequency;
	float columnFactor = 6.28318548f * columnFrequency;
	for (int32_t j = 0; j < countZ; ++j)
	{
		float a = kvComputeCosSin((float)j * rowFactor).sine;
		for (int32_t i = 0; i < countX; ++i)
		{
			float b = kvComputeCosSin((float)i * columnFactor).sine;
			arrays.heights[j * countX + i] = a * b;
		}
	}
	if (addHoles)
	{
		kvAddHoles(arrays.materials, arrays.cellCount);
	}
	kvHeightField* heightField = kvBuildFromArrays(&arrays, countX, countZ, scale);
	kvFreeHeightFieldArrays(&arrays);
	return heightField;
}

// Text file

// Numbers are written and read in the "C" locale of this thread, whatever the process locale.
typedef struct kvNumericLocale
{
	locale_t cLocale;
	locale_t previous;
} kvNumericLocale;

// uselocale affects the calling thread only, so other threads keep their formatting. Each success
// must be paired with kvLeaveNumericLocale; a failure leaves nothing to undo.
static bool kvEnterNumericLocale(kvNumericLocale* state)
{
	state->cLocale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
	if (state->cLocale == (locale_t)0)
	{
		return false;
	}
	state->previous = uselocale(state->cLocale);
	return true;
}

static void kvLeaveNumericLocale(kvNumericLocale* state)
{
	// The old locale goes back first, since a locale still in use must not be freed.
	uselocale(state->previous);
	freelocale(state->cLocale);
}

// Writes counts, scale, height range, winding flag, heights, then cell materials, the order
// kvReadHeightFieldFile expects. The definition is not validated, and a file that cannot be opened
// is silently skipped.
void kvDumpHeightData(const kvHeightFieldDef* def, const char* path)
{
	if (def == nullptr || path == nullptr)
	{
		return;
	}
	int64_t vertexCount = def->countX > 0 && def->countZ > 0 ? (int64_t)def->countX * def->countZ : 0;
	int64_t cellCount = def->countX > 1 && def->countZ > 1 ? (int64_t)(def->countX - 1) * (def->countZ - 1) : 0;
	// Missing heights are accepted only when the counts ask for none.
	if (def->heights == nullptr && vertexCount > 0)
	{
		return;
	}

	kvNumericLocale locale;
	if (kvEnterNumericLocale(&locale) == false)
	{
		return;
	}
	FILE* file = fopen(path, "w");
	if (file != nullptr)
	{
		fprintf(file, "%d %d\n", def->countX, def->countZ);
		fprintf(file, "%.9f %.9f %.9f\n", (double)def->scale.x, (double)def->scale.y, (double)def->scale.z);
		fprintf(file, "%.9f %.9f\n", (double)def->minHeight, (double)def->maxHeight);
		fprintf(file, "%d\n", def->clockwise ? 1 : 0);
		for (int64_t v = 0; v < vertexCount; ++v)
		{
			fprintf(file, "%.9f\n", (double)def->heights[v]);
		}
		// No material array means material 0 everywhere, as the builder reads it.
		for (int64_t c = 0; c < cellCount; ++c)
		{
			fprintf(file, "%d\n", def->materials != nullptr ? (int)def->materials[c] : 0);
		}
		fclose(file);
	}
	kvLeaveNumericLocale(&locale);
}

static inline bool kvIsSpaceChar(int c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next white-space separated item; false at the end of the file or for an item too long to be
// any number this file holds.
static bool kvReadItem(FILE* file, char* buffer, int32_t capacity)
{
	// Consumes the single separator after the item too, so the next read starts behind it. With a
	// capacity of 128 an item may have 127 characters, one place being kept for the terminator.
	int c = getc(file);
	while (c != EOF && kvIsSpaceChar(c))
	{
		c = getc(file);
	}
	if (c == EOF)
	{
		return false;
	}
	int32_t length = 0;
	while (c != EOF && kvIsSpaceChar(c) == false)
	{
		if (length + 1 >= capacity)
		{
			return false;
		}
		buffer[length++] = (char)c;
		c = getc(file);
	}
	buffer[length] = 0;
	return true;
}

#define KV_ITEM_CAPACITY 128

static bool kvReadInt(FILE* file, int32_t* value)
{
	char buffer[KV_ITEM_CAPACITY];
	if (kvReadItem(file, buffer, KV_ITEM_CAPACITY) == false)
	{
		return false;
	}
	// strtoll sets errno only on failure, so an old ERANGE must be cleared first. The whole item
	// must be a number: "12x" stops at x and is refused.
	errno = 0;
	char* end = nullptr;
	long long n = strtoll(buffer, &end, 10);
	if (end == buffer || *end != 0 || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
	{
		return false;
	}
	*value = (int32_t)n;
	return true;
}

static bool kvReadFloat(FILE* file, float* value)
{
	char buffer[KV_ITEM_CAPACITY];
	if (kvReadItem(file, buffer, KV_ITEM_CAPACITY) == false)
	{
		return false;
	}
	char* end = nullptr;
	// Text such as "nan" or "inf" parses here; kvCreateHeightField decides what becomes of it.
	float f = strtof(buffer, &end);
	if (end == buffer || *end != 0)
	{
		return false;
	}
	*value = f;
	return true;
}

// Bytes left from the current position to the end, or -1 when the file cannot tell.
static int64_t kvGetRemainingBytes(FILE* file)
{
	// Measures by seeking to the end and returning to the saved position, so reading can go on
	// where it was.
	long position = ftell(file);
	if (position < 0 || fseek(file, 0, SEEK_END) != 0)
	{
		return -1;
	}
	long end = ftell(file);
	if (end < 0 || fseek(file, position, SEEK_SET) != 0)
	{
		return -1;
	}
	return (int64_t)end - (int64_t)position;
}

static kvHeightField* kvReadHeightFieldFile(FILE* file)
{
	int32_t countX = 0, countZ = 0, clockwise = 0;
	kvVec3 scale = {};
	float minHeight = 0.0f, maxHeight = 0.0f;
	if (kvReadInt(file, &countX) == false || kvReadInt(file, &countZ) == false || kvReadFloat(file, &scale.x) == false ||
		kvReadFloat(file, &scale.y) == false || kvReadFloat(file, &scale.z) == false || kvReadFloat(file, &minHeight) == false ||
		kvReadFloat(file, &maxHeight) == false || kvReadInt(file, &clockwise) == false)
	{
		return nullptr;
	}

	// Refuse counts the file cannot back before allocating for them: every value takes at least
	// one character and all but the last a separator.
	if (kvComputeHeightFieldByteCount(countX, countZ) < 0)
	{
		return nullptr;
	}
	// A 3 by 3 grid has 9 + 4 = 13 values, which need at least 13 characters and 12 separators, or
	// 25 bytes. An unknown size of -1 fails the test as well.
	int64_t valueCount = (int64_t)countX * countZ + (int64_t)(countX - 1) * (countZ - 1);
	int64_t remaining = kvGetRemainingBytes(file);
	if (remaining < 2 * valueCount - 1)
	{
		return nullptr;
	}

	kvHeightFieldArrays arrays;
	if (kvAllocHeightFieldArrays(&arrays, countX, countZ) == false)
	{
		return nullptr;
	}

	// The first bad value stops both loops, and the scratch arrays are still freed at the single
	// exit below.
	bool ok = true;
	for (int32_t v = 0; ok && v < arrays.vertexCount; ++v)
	{
		ok = kvReadFloat(file, arrays.heights + v);
	}
	for (int32_t c = 0; ok && c < arrays.cellCount; ++c)
	{
		int32_t material = 0;
		ok = kvReadInt(file, &material);
		// Only the low byte is kept, so 256 loads as 0 and -1 as 255.
		arrays.materials[c] = (uint8_t)(material & 0xFF);
	}

	kvHeightField* heightField = nullptr;
	if (ok)
	{
		kvHeightFieldDef def = {};
		def.heights = arrays.heights;
		def.materials = arrays.materials;
		def.scale = scale;
		def.countX = countX;
		def.countZ = countZ;
		def.minHeight = minHeight;
		def.maxHeight = maxHeight;
		def.clockwise = clockwise != 0;
		// Scale, range and NaN heights from the file are checked by the builder, whose null is
		// passed on.
		heightField = kvCreateHeightField(&def);
	}
	kvFreeHeightFieldArrays(&arrays);
	return heightField;
}

// Returns null for a null path, an unavailable locale, a file that cannot be opened or content
// that is refused. The caller owns the result.
kvHeightField* kvLoadHeightField(const char* path)
{
	if (path == nullptr)
	{
		return nullptr;
	}
	kvNumericLocale locale;
	if (kvEnterNumericLocale(&locale) == false)
	{
		return nullptr;
	}
	kvHeightField* heightField = nullptr;
	FILE* file = fopen(path, "r");
	if (file != nullptr)
	{
		heightField = kvReadHeightFieldFile(file);
		fclose(file);
	}
	kvLeaveNumericLocale(&locale);
	return heightField;
}
