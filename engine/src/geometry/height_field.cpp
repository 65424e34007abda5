#include "geometry/height_field.h"

#include "core/core.h"
#include "geometry/triangle.h"
#include "core/timer.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#define KV_HEIGHT_FIELD_HEADER_SIZE 88
#define KV_HEIGHT_FIELD_MAX_BYTES 0x7FFFFFE0ll

static inline int64_t kvRound8(int64_t n)
{
	return (n + 7) & ~(int64_t)7;
}

// Block and builder

int64_t kvComputeHeightFieldByteCount(int32_t countX, int32_t countZ)
{
	if (countX < 2 || countZ < 2)
	{
		return -1;
	}
	int64_t vertexCount = (int64_t)countX * (int64_t)countZ;
	int64_t cellCount = (int64_t)(countX - 1) * (int64_t)(countZ - 1);
	// Two bytes a vertex alone exceed the limit; stop before the sums below could wrap.
	if (vertexCount > KV_HEIGHT_FIELD_MAX_BYTES / 2)
	{
		return -1;
	}
	int64_t materialOffset = KV_HEIGHT_FIELD_HEADER_SIZE + kvRound8(2 * vertexCount);
	int64_t flagOffset = materialOffset + kvRound8(cellCount);
	int64_t byteCount = flagOffset + kvRound8(2 * cellCount);
	return byteCount <= KV_HEIGHT_FIELD_MAX_BYTES ? byteCount : -1;
}

// A block from outside: the canonical layout of its counts and numbers every query can scale.
bool kvIsValidHeightFieldBytes(const void* bytes, int64_t size)
{
	if (bytes == nullptr || size < KV_HEIGHT_FIELD_HEADER_SIZE)
	{
		return false;
	}
	const kvHeightField* heightField = (const kvHeightField*)bytes;
	int32_t countX = heightField->countX, countZ = heightField->countZ;
	int64_t byteCount = kvComputeHeightFieldByteCount(countX, countZ);
	if (heightField->kindTag != KV_HEIGHT_FIELD_KIND_TAG || byteCount < 0 || heightField->byteCount != size ||
		byteCount != size || heightField->clockwise > 1)
	{
		return false;
	}
	int64_t materialOffset = KV_HEIGHT_FIELD_HEADER_SIZE + kvRound8(2 * (int64_t)countX * countZ);
	int64_t flagOffset = materialOffset + kvRound8((int64_t)(countX - 1) * (countZ - 1));
	if (heightField->heightOffset != KV_HEIGHT_FIELD_HEADER_SIZE || heightField->materialOffset != materialOffset ||
		heightField->flagOffset != flagOffset)
	{
		return false;
	}

	// The highest sample, scaled, the grid's far corner and the box's size must stay finite.
	kvVec3 scale = heightField->scale;
	float step = heightField->heightStep;
	float top = 65535.0f * step + heightField->minHeight;
	kvVec3 reach = { (float)(countX - 1) * scale.x, top * scale.y, (float)(countZ - 1) * scale.z };
	return scale.x > 0.0f && scale.z > 0.0f && kvIsValidVec3(scale) && step > 0.0f && kvIsValidFloat(step) &&
		   heightField->minHeight <= heightField->maxHeight && kvIsValidFloat(heightField->minHeight) &&
		   kvIsValidFloat(heightField->maxHeight) && kvIsValidFloat(top) && kvIsValidVec3(reach) &&
		   kvIsValidFloat(heightField->minHeight * scale.y) && kvIsValidAABB(heightField->aabb) &&
		   kvIsValidVec3(kvSub(heightField->aabb.upperBound, heightField->aabb.lowerBound));
}

// Scaled position of vertex (i, j), dequantised as every query does it.
static inline kvVec3 kvGetHeightFieldVertex(const kvHeightField* heightField, const uint16_t* heights, int32_t i, int32_t j)
{
	float h = (float)heights[j * heightField->countX + i] * heightField->heightStep + heightField->minHeight;
	return kvVec3{ (float)i * heightField->scale.x, h * heightField->scale.y, (float)j * heightField->scale.z };
}

// Corners of the even (odd = false) or odd triangle of cell (i, j) in the standard order.
static void kvGetCellTriangle(kvVec3* corners, const kvHeightField* heightField, const uint16_t* heights, int32_t i, int32_t j,
							  bool odd)
{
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

// Unit normal of a triangle in the standard order, zero when too small to normalise.
static inline kvVec3 kvGetTriangleNormal(const kvVec3* corners)
{
	return kvNormalize(kvCross(kvSub(corners[1], corners[0]), kvSub(corners[2], corners[0])));
}

// Edge k of triangle A, shared with edge k of its neighbour B; p is B's corner opposite that edge
// and a any corner of A.
static uint8_t kvClassifyHeightFieldEdge(kvVec3 nA, kvVec3 nB, kvVec3 a, kvVec3 p, int32_t k)
{
	if (kvDot(nA, nB) > 0.9962f)
	{
		return (uint8_t)((1u << k) | (1u << (4 + k)));
	}
	float s = kvDot(nA, kvSub(p, a));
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

// Normals of both triangles of every cell in row j: even at 2i, odd at 2i + 1.
static void kvComputeRowNormals(kvVec3* normals, const kvHeightField* heightField, const uint16_t* heights, int32_t j)
{
	int32_t cellCountX = heightField->countX - 1;
	for (int32_t i = 0; i < cellCountX; ++i)
	{
		kvVec3 corners[3];
		kvGetCellTriangle(corners, heightField, heights, i, j, false);
		normals[2 * i] = kvGetTriangleNormal(corners);
		kvGetCellTriangle(corners, heightField, heights, i, j, true);
		normals[2 * i + 1] = kvGetTriangleNormal(corners);
	}
}

static void kvComputeHeightFieldEdgeFlags(kvHeightField* heightField)
{
	const uint16_t* heights = kvGetHeightFieldHeights(heightField);
	const uint8_t* materials = kvGetHeightFieldMaterials(heightField);
	uint8_t* flags = (uint8_t*)heightField + heightField->flagOffset;
	int32_t cellCountX = heightField->countX - 1;
	int32_t cellCountZ = heightField->countZ - 1;

	// Neighbour across edge k: cell offset, for the even and the odd triangle; its parity is the
	// other one and its corner opposite the edge is k + 2.
	static const int32_t neighbourDi[2][3] = { { -1, 0, 0 }, { 1, 0, 0 } };
	static const int32_t neighbourDj[2][3] = { { 0, 0, -1 }, { 0, 0, 1 } };
	// That opposite corner as a vertex offset from (i, j).
	static const int32_t oppositeDi[2][3] = { { -1, 1, 1 }, { 2, 0, 0 } };
	static const int32_t oppositeDj[2][3] = { { 1, 1, -1 }, { 0, 0, 2 } };

	// Each triangle's normal is computed once: three rows of them, rows j - 1, j and j + 1.
	int32_t rowLength = 2 * cellCountX;
	int32_t scratchSize = 3 * rowLength * (int32_t)sizeof(kvVec3);
	kvVec3* rows = (kvVec3*)kvAlloc((size_t)scratchSize);
	kvComputeRowNormals(rows, heightField, heights, 0);

	for (int32_t j = 0; j < cellCountZ; ++j)
	{
		if (j + 1 < cellCountZ)
		{
			kvComputeRowNormals(rows + ((j + 1) % 3) * rowLength, heightField, heights, j + 1);
		}
		for (int32_t i = 0; i < cellCountX; ++i)
		{
			int32_t cell = j * cellCountX + i;
			if (materials[cell] == KV_HEIGHT_FIELD_HOLE)
			{
				continue;
			}

			for (int32_t parity = 0; parity < 2; ++parity)
			{
				kvVec3 a[3];
				kvGetCellTriangle(a, heightField, heights, i, j, parity == 1);
				kvVec3 nA = rows[(j % 3) * rowLength + 2 * i + parity];
				uint8_t bits = 0;
				for (int32_t k = 0; k < 3; ++k)
				{
					int32_t ni = i + neighbourDi[parity][k];
					int32_t nj = j + neighbourDj[parity][k];
					if (ni < 0 || ni >= cellCountX || nj < 0 || nj >= cellCountZ)
					{
						continue;
					}
					if (materials[nj * cellCountX + ni] == KV_HEIGHT_FIELD_HOLE)
					{
						continue;
					}
					kvVec3 p = kvGetHeightFieldVertex(heightField, heights, i + oppositeDi[parity][k], j + oppositeDj[parity][k]);
					kvVec3 nB = rows[(nj % 3) * rowLength + 2 * ni + (1 - parity)];
					bits |= kvClassifyHeightFieldEdge(nA, nB, a[0], p, k);
				}
				flags[2 * cell + parity] = bits;
			}
		}
	}
	kvFree(rows, scratchSize);
}

// One log line naming what is wrong with a definition.
static bool kvIsValidHeightFieldDef(const kvHeightFieldDef* def)
{
	if (def == nullptr || def->heights == nullptr)
	{
		kvLog("kvCreateHeightField: %s is null", def == nullptr ? "def" : "heights");
		return false;
	}
	// Comparisons written to fail for NaN as well.
	if (!(def->scale.x > 0.0f) || !(def->scale.z > 0.0f) || kvIsValidVec3(def->scale) == false)
	{
		kvLog("kvCreateHeightField: scale must be finite with positive x and z");
		return false;
	}
	if (!(def->minHeight <= def->maxHeight) || kvIsValidFloat(def->maxHeight - def->minHeight) == false)
	{
		kvLog("kvCreateHeightField: minHeight and maxHeight must be finite and ordered");
		return false;
	}
	if (kvComputeHeightFieldByteCount(def->countX, def->countZ) <= 0)
	{
		kvLog("kvCreateHeightField: counts %d x %d do not make a block", def->countX, def->countZ);
		return false;
	}
	// Finite inputs can still scale to an infinite box, or to finite bounds whose span overflows. The
	// heights are clamped to the range, so the box lies within the scaled range: an infinite span
	// here (inf - inf, or inf - x) also covers a bound that overflows.
	float lowY = kvMinFloat(def->minHeight * def->scale.y, def->maxHeight * def->scale.y);
	float highY = kvMaxFloat(def->minHeight * def->scale.y, def->maxHeight * def->scale.y);
	kvVec3 reach = { (float)(def->countX - 1) * def->scale.x, highY - lowY, (float)(def->countZ - 1) * def->scale.z };
	if (kvIsValidVec3(reach) == false)
	{
		kvLog("kvCreateHeightField: the scaled grid overflows to an infinite box");
		return false;
	}
	return true;
}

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
		if (def->heights[v] != def->heights[v])
		{
			kvLog("kvCreateHeightField: height %d is NaN", v);
			return nullptr;
		}
	}

	int32_t materialOffset = KV_HEIGHT_FIELD_HEADER_SIZE + (int32_t)kvRound8(2 * (int64_t)vertexCount);
	int32_t flagOffset = materialOffset + (int32_t)kvRound8(cellCount);
	int32_t byteCount = (int32_t)kvComputeHeightFieldByteCount(countX, countZ);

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
	float heightStep = kvMaxFloat(maxHeight - minHeight, KV_LINEAR_SLOP) / 65535.0f;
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
	// A negative height scale turns the range over.
	kvVec3 scale = def->scale;
	float lowY = kvMinFloat(low * scale.y, high * scale.y), highY = kvMaxFloat(low * scale.y, high * scale.y);
	heightField->aabb.lowerBound = kvVec3{ 0.0f, lowY, 0.0f };
	heightField->aabb.upperBound = kvVec3{ (float)(countX - 1) * scale.x, highY, (float)(countZ - 1) * scale.z };

	kvComputeHeightFieldEdgeFlags(heightField);

	uint32_t hash = kvHash(5381, (const uint8_t*)heightField, byteCount);
	heightField->hash = hash == 0 ? 1 : hash;
	return heightField;
}

void kvDestroyHeightField(kvHeightField* heightField)
{
	if (heightField == nullptr)
	{
		return;
	}
	kvFree(heightField, heightField->byteCount);
}

int32_t kvGetHeightFieldMaterial(const kvHeightField* heightField, int32_t triangleIndex)
{
	const uint8_t* materials = kvGetHeightFieldMaterials(heightField);
	return materials == nullptr ? 0 : materials[triangleIndex >> 1];
}

kvAABB kvComputeHeightFieldAABB(const kvHeightField* heightField, kvTransform transform)
{
	return kvTransformAABB(transform, heightField->aabb);
}

kvMeshTriangle kvGetHeightFieldTriangle(const kvHeightField* heightField, int32_t triangleIndex)
{
	const uint16_t* heights = kvGetHeightFieldHeights(heightField);
	int32_t countX = heightField->countX;
	int32_t cell = triangleIndex >> 1;
	int32_t i = cell % (countX - 1);
	int32_t j = cell / (countX - 1);
	bool odd = (triangleIndex & 1) != 0;

	kvMeshTriangle triangle = {};
	kvGetCellTriangle(triangle.vertices, heightField, heights, i, j, odd);
	if (odd == false)
	{
		triangle.indices[0] = j * countX + i;
		triangle.indices[1] = (j + 1) * countX + i;
		triangle.indices[2] = j * countX + i + 1;
	}
	else
	{
		triangle.indices[0] = (j + 1) * countX + i + 1;
		triangle.indices[1] = j * countX + i + 1;
		triangle.indices[2] = (j + 1) * countX + i;
	}
	uint32_t flags = kvGetHeightFieldFlags(heightField)[triangleIndex];

	if (heightField->clockwise)
	{
		kvVec3 v = triangle.vertices[1];
		triangle.vertices[1] = triangle.vertices[2];
		triangle.vertices[2] = v;
		int32_t index = triangle.indices[1];
		triangle.indices[1] = triangle.indices[2];
		triangle.indices[2] = index;
		// Edges 0 and 2 trade places; the diagonal stays edge 1.
		flags = (flags & 0x22u) | ((flags & 0x11u) << 2) | ((flags & 0x44u) >> 2);
	}
	triangle.flags = flags;
	return triangle;
}

// Queries

// Floor of a cell coordinate, clamped to [-1, cellCount] before it becomes an integer, so huge,
// distant or NaN coordinates cost nothing and never overflow.
static inline int32_t kvFloorToCell(float coordinate, int32_t cellCount)
{
	float f = floorf(coordinate);
	if (!(f >= -1.0f))
	{
		return -1;
	}
	if (f > (float)cellCount)
	{
		return cellCount;
	}
	return (int32_t)f;
}

// Cells under a box, clamped to the grid; empty when the box misses it.
typedef struct kvCellRange
{
	int32_t lowerI, upperI;
	int32_t lowerJ, upperJ;
} kvCellRange;

static kvCellRange kvGetCellRange(const kvHeightField* heightField, float lowerX, float upperX, float lowerZ, float upperZ)
{
	int32_t cellsX = heightField->countX - 1, cellsZ = heightField->countZ - 1;
	kvCellRange range;
	range.lowerI = kvMaxInt(kvFloorToCell(lowerX / heightField->scale.x, cellsX), 0);
	range.upperI = kvMinInt(kvFloorToCell(upperX / heightField->scale.x, cellsX), cellsX - 1);
	range.lowerJ = kvMaxInt(kvFloorToCell(lowerZ / heightField->scale.z, cellsZ), 0);
	range.upperJ = kvMinInt(kvFloorToCell(upperZ / heightField->scale.z, cellsZ), cellsZ - 1);
	return range;
}

// Least and greatest scaled corner height of cell (i, j).
static inline void kvGetCellHeightRange(float* lower, float* upper, const kvHeightField* heightField, const uint16_t* heights,
										int32_t i, int32_t j)
{
	int32_t countX = heightField->countX;
	int32_t v = j * countX + i;
	uint16_t q0 = heights[v], q1 = heights[v + 1], q2 = heights[v + countX], q3 = heights[v + countX + 1];
	uint16_t qLow = q0 < q1 ? q0 : q1, qHigh = q0 > q1 ? q0 : q1;
	qLow = q2 < qLow ? q2 : qLow;
	qHigh = q2 > qHigh ? q2 : qHigh;
	qLow = q3 < qLow ? q3 : qLow;
	qHigh = q3 > qHigh ? q3 : qHigh;
	float scaleY = heightField->scale.y;
	float a = ((float)qLow * heightField->heightStep + heightField->minHeight) * scaleY;
	float b = ((float)qHigh * heightField->heightStep + heightField->minHeight) * scaleY;
	// A negative y scale turns the field upside down.
	*lower = kvMinFloat(a, b);
	*upper = kvMaxFloat(a, b);
}

// Corners of the two triangles of a cell as the overlap and mover queries take them; their winding
// plays no part.
static inline void kvGetCellCorners(kvVec3* even, kvVec3* odd, const kvHeightField* heightField, const uint16_t* heights, int32_t i,
									int32_t j)
{
	kvVec3 v00 = kvGetHeightFieldVertex(heightField, heights, i, j);
	kvVec3 v01 = kvGetHeightFieldVertex(heightField, heights, i, j + 1);
	kvVec3 v10 = kvGetHeightFieldVertex(heightField, heights, i + 1, j);
	kvVec3 v11 = kvGetHeightFieldVertex(heightField, heights, i + 1, j + 1);
	even[0] = v00;
	even[1] = v01;
	even[2] = v10;
	odd[0] = v01;
	odd[1] = v11;
	odd[2] = v10;
}

kvCastOutput kvRayCastHeightField(const kvHeightField* heightField, const kvRayCastInput* input)
{
	kvShapeCastInput castInput = {};
	castInput.proxy = kvShapeProxy{ &input->origin, 1, 0.0f };
	castInput.translation = input->translation;
	castInput.maxFraction = input->maxFraction;
	castInput.canEncroach = false;
	return kvShapeCastHeightField(heightField, &castInput);
}

// The swept box of one shape cast and the best hit so far.
typedef struct kvHeightFieldCast
{
	const kvHeightField* heightField;
	const uint16_t* heights;
	const uint8_t* materials;
	const kvShapeCastInput* input;
	// Centre of the proxy box at the start; the origin for a ray.
	kvVec3 center;
	kvAABB swept;
	bool isRay;
	float best;
	kvCastOutput output;
} kvHeightFieldCast;

static void kvCastAgainstTriangle(kvHeightFieldCast* cast, int32_t i, int32_t j, bool odd, int32_t cell)
{
	const kvHeightField* heightField = cast->heightField;
	kvVec3 corners[3];
	kvGetCellTriangle(corners, heightField, cast->heights, i, j, odd);
	int32_t triangleIndex = 2 * cell + (odd ? 1 : 0);

	if (cast->isRay)
	{
		if (heightField->clockwise)
		{
			kvVec3 v = corners[1];
			corners[1] = corners[2];
			corners[2] = v;
		}
		float f = kvIntersectRayTriangle(cast->center, cast->input->translation, corners[0], corners[1], corners[2]);
		if (f < cast->best)
		{
			cast->best = f;
			kvCastOutput output = {};
			output.normal = kvNormalize(kvCross(kvSub(corners[1], corners[0]), kvSub(corners[2], corners[0])));
			output.point = kvMulAdd(cast->center, f, cast->input->translation);
			output.fraction = f;
			output.triangleIndex = triangleIndex;
			output.materialIndex = cast->materials[cell];
			output.hit = true;
			cast->output = output;
		}
		return;
	}

	// Relative to a corner of the triangle, to keep the cast's arithmetic near the origin.
	kvVec3 anchor = odd ? corners[2] : corners[0];
	kvVec3 local[3] = { kvSub(corners[0], anchor), kvSub(corners[1], anchor), kvSub(corners[2], anchor) };
	kvShapeCastPairInput pair = {};
	pair.proxyA = kvShapeProxy{ local, 3, 0.0f };
	pair.proxyB = cast->input->proxy;
	pair.transform = kvTransform{ kvNeg(anchor), kvQuat_identity };
	pair.translationB = cast->input->translation;
	pair.maxFraction = cast->best;
	pair.canEncroach = cast->input->canEncroach;
	kvCastOutput result = kvShapeCast(&pair);
	if (result.hit)
	{
		cast->best = result.fraction;
		kvCastOutput output = {};
		output.normal = result.normal;
		output.point = kvAdd(result.point, anchor);
		output.fraction = result.fraction;
		output.iterations = result.iterations;
		output.triangleIndex = triangleIndex;
		output.childIndex = result.childIndex;
		output.materialIndex = cast->materials[cell];
		output.hit = true;
		cast->output = output;
	}
}

// Tests the cells of columns [i1, i2] and rows [j1, j2] (either order) that the swept box reaches.
static void kvCastAgainstCells(kvHeightFieldCast* cast, int32_t i1, int32_t i2, int32_t j1, int32_t j2)
{
	const kvHeightField* heightField = cast->heightField;
	int32_t cellsX = heightField->countX - 1, cellsZ = heightField->countZ - 1;
	int32_t lowerI = kvMaxInt(kvMinInt(i1, i2), 0), upperI = kvMinInt(kvMaxInt(i1, i2), cellsX - 1);
	int32_t lowerJ = kvMaxInt(kvMinInt(j1, j2), 0), upperJ = kvMinInt(kvMaxInt(j1, j2), cellsZ - 1);
	float scaleX = heightField->scale.x, scaleZ = heightField->scale.z;
	kvAABB swept = cast->swept;

	for (int32_t j = lowerJ; j <= upperJ; ++j)
	{
		if ((float)(j + 1) * scaleZ < swept.lowerBound.z || (float)j * scaleZ > swept.upperBound.z)
		{
			continue;
		}
		for (int32_t i = lowerI; i <= upperI; ++i)
		{
			int32_t cell = j * cellsX + i;
			if (cast->materials[cell] == KV_HEIGHT_FIELD_HOLE)
			{
				continue;
			}
			if ((float)(i + 1) * scaleX < swept.lowerBound.x || (float)i * scaleX > swept.upperBound.x)
			{
				continue;
			}
			float lowerY, upperY;
			kvGetCellHeightRange(&lowerY, &upperY, heightField, cast->heights, i, j);
			if (lowerY > swept.upperBound.y || upperY < swept.lowerBound.y)
			{
				continue;
			}
			kvCastAgainstTriangle(cast, i, j, false, cell);
			kvCastAgainstTriangle(cast, i, j, true, cell);
		}
	}
}

kvCastOutput kvShapeCastHeightField(const kvHeightField* heightField, const kvShapeCastInput* input)
{
	kvCastOutput empty = {};
	const kvShapeProxy* proxy = &input->proxy;
	if (proxy->count <= 0)
	{
		return empty;
	}

	// A fraction above 1 would let a missed triangle (reported as 1) count as a hit.
	float maxFraction = kvMinFloat(input->maxFraction, 1.0f);

	kvAABB box = kvComputeProxyAABB(proxy);
	kvVec3 c = kvAABB_Center(box);
	kvVec3 e = kvAABB_Extents(box);
	kvVec3 d = kvMulSV(maxFraction, input->translation);

	// Clip the motion to the field's bounds grown by the box and a margin.
	float margin = 0.05f * kvGetLengthUnitsPerMeter();
	kvVec3 grow = kvAdd(e, kvVec3{ margin, margin, margin });
	kvAABB field = { kvSub(heightField->aabb.lowerBound, grow), kvAdd(heightField->aabb.upperBound, grow) };
	float t0 = 0.0f, t1 = 1.0f;
	if (kvRayCastAABB(&t0, &t1, c, kvAdd(c, d), field) == false)
	{
		return empty;
	}
	kvVec3 c0 = kvMulAdd(c, t0, d);
	kvVec3 D = kvMulSV(t1 - t0, d);

	kvHeightFieldCast cast = {};
	cast.heightField = heightField;
	cast.heights = kvGetHeightFieldHeights(heightField);
	cast.materials = kvGetHeightFieldMaterials(heightField);
	cast.input = input;
	cast.center = c;
	cast.isRay = proxy->count == 1 && proxy->radius == 0.0f;
	cast.best = maxFraction;
	kvVec3 end = kvAdd(c0, D);
	cast.swept = kvAABB{ kvSub(kvMin(c0, end), e), kvAdd(kvMax(c0, end), e) };

	// Walk like a thick ray: the leading corner picks the cells entered, the box's width the rest.
	int32_t cellsX = heightField->countX - 1, cellsZ = heightField->countZ - 1;
	float scaleX = heightField->scale.x, scaleZ = heightField->scale.z;
	float sx = input->translation.x >= 0.0f ? 1.0f : -1.0f;
	float sz = input->translation.z >= 0.0f ? 1.0f : -1.0f;
	float lx = c0.x + sx * e.x;
	float lz = c0.z + sz * e.z;
	int32_t I = kvFloorToCell(lx / scaleX, cellsX);
	int32_t J = kvFloorToCell(lz / scaleZ, cellsZ);
	int32_t endI = kvFloorToCell((lx + D.x) / scaleX, cellsX);
	int32_t endJ = kvFloorToCell((lz + D.z) / scaleZ, cellsZ);
	int32_t N = kvFloorToCell((lx - 2.0f * sx * e.x) / scaleX, cellsX);
	int32_t M = kvFloorToCell((lz - 2.0f * sz * e.z) / scaleZ, cellsZ);

	float absDx = kvAbsFloat(D.x), absDz = kvAbsFloat(D.z);
	int32_t stepX = 0, stepZ = 0;
	float nextX = KV_FLT_MAX, nextZ = KV_FLT_MAX, deltaX = 0.0f, deltaZ = 0.0f;
	if (I < endI)
	{
		stepX = 1;
		nextX = ((float)(I + 1) * scaleX - lx) / absDx;
		deltaX = scaleX / absDx;
	}
	else if (endI < I)
	{
		stepX = -1;
		nextX = (lx - (float)I * scaleX) / absDx;
		deltaX = scaleX / absDx;
	}
	if (J < endJ)
	{
		stepZ = 1;
		nextZ = ((float)(J + 1) * scaleZ - lz) / absDz;
		deltaZ = scaleZ / absDz;
	}
	else if (endJ < J)
	{
		stepZ = -1;
		nextZ = (lz - (float)J * scaleZ) / absDz;
		deltaZ = scaleZ / absDz;
	}

	int32_t i1 = N, i2 = I, j1 = M, j2 = J;
	for (;;)
	{
		kvCastAgainstCells(&cast, i1, i2, j1, j2);

		if (nextX == KV_FLT_MAX && nextZ == KV_FLT_MAX)
		{
			break;
		}
		// No later cell can give an earlier hit.
		float fractionX = nextX == KV_FLT_MAX ? KV_FLT_MAX : (t0 + nextX * (t1 - t0)) * maxFraction;
		float fractionZ = nextZ == KV_FLT_MAX ? KV_FLT_MAX : (t0 + nextZ * (t1 - t0)) * maxFraction;
		if (fractionX > cast.best && fractionZ > cast.best)
		{
			break;
		}

		if (nextX <= nextZ)
		{
			if (I == endI)
			{
				break;
			}
			I += stepX;
			// One new column, as deep as the box at the crossing.
			i1 = I;
			i2 = I;
			j1 = e.z == 0.0f ? J : kvFloorToCell((lz + D.z * nextX - 2.0f * sz * e.z) / scaleZ, cellsZ);
			j2 = J;
			nextX += deltaX;
		}
		else
		{
			if (J == endJ)
			{
				break;
			}
			J += stepZ;
			j1 = J;
			j2 = J;
			i1 = e.x == 0.0f ? I : kvFloorToCell((lx + D.x * nextZ - 2.0f * sx * e.x) / scaleX, cellsX);
			i2 = I;
			nextZ += deltaZ;
		}
	}

	return cast.output;
}

// Both triangles of every cell under the box that is not a hole, as the cell gives its corners,
// until fcn returns false.
typedef bool kvBoxTriangleFcn(const kvVec3* corners, void* context);

static void kvWalkBoxTriangles(const kvHeightField* heightField, kvAABB box, kvBoxTriangleFcn* fcn, void* context)
{
	kvCellRange range = kvGetCellRange(heightField, box.lowerBound.x, box.upperBound.x, box.lowerBound.z, box.upperBound.z);
	const uint16_t* heights = kvGetHeightFieldHeights(heightField);
	const uint8_t* materials = kvGetHeightFieldMaterials(heightField);
	int32_t cellsX = heightField->countX - 1;
	for (int32_t j = range.lowerJ; j <= range.upperJ; ++j)
	{
		for (int32_t i = range.lowerI; i <= range.upperI; ++i)
		{
			if (materials[j * cellsX + i] == KV_HEIGHT_FIELD_HOLE)
			{
				continue;
			}
			kvVec3 triangles[2][3];
			kvGetCellCorners(triangles[0], triangles[1], heightField, heights, i, j);
			if (fcn(triangles[0], context) == false || fcn(triangles[1], context) == false)
			{
				return;
			}
		}
	}
}

typedef struct kvFieldTriangleQuery
{
	kvVec3 center;
	kvVec3 extents;
	kvShapeProxy proxy;
	// Overlap
	bool hit;
	// Mover
	float radius;
	kvPlaneResult* planes;
	int32_t capacity;
	int32_t count;
} kvFieldTriangleQuery;

static bool kvOverlapFieldTriangle(const kvVec3* v, void* context)
{
	kvFieldTriangleQuery* query = (kvFieldTriangleQuery*)context;
	kvDistanceOutput output;
	if (kvDistanceToTriangle(&output, query->center, query->extents, v[0], v[1], v[2], kvVec3_one, &query->proxy, true) &&
		output.distance < 0.1f * KV_LINEAR_SLOP)
	{
		query->hit = true;
		return false;
	}
	return true;
}

bool kvOverlapHeightField(const kvHeightField* heightField, kvTransform transform, const kvShapeProxy* proxy)
{
	if (proxy->count <= 0)
	{
		return false;
	}
	kvVec3 buffer[KV_MAX_PROXY_POINTS];
	kvFieldTriangleQuery query = {};
	query.proxy = kvMakeLocalProxy(proxy, buffer, transform);
	// Grown by the tolerance, so a triangle counts from the same distance as a convex shape does.
	kvAABB box = kvComputeProxyAABB(&query.proxy);
	float tolerance = 0.1f * KV_LINEAR_SLOP;
	box = kvAABB{ kvSub(box.lowerBound, kvVec3{ tolerance, tolerance, tolerance }),
				  kvAdd(box.upperBound, kvVec3{ tolerance, tolerance, tolerance }) };
	query.center = kvAABB_Center(box);
	query.extents = kvAABB_Extents(box);
	kvWalkBoxTriangles(heightField, box, kvOverlapFieldTriangle, &query);
	return query.hit;
}

void kvQueryHeightField(const kvHeightField* heightField, kvMeshQueryFcn* fcn, void* context, kvAABB box)
{
	kvCellRange range = kvGetCellRange(heightField, box.lowerBound.x, box.upperBound.x, box.lowerBound.z, box.upperBound.z);
	const uint16_t* heights = kvGetHeightFieldHeights(heightField);
	const uint8_t* materials = kvGetHeightFieldMaterials(heightField);
	int32_t cellsX = heightField->countX - 1;
	float scaleX = heightField->scale.x, scaleZ = heightField->scale.z;

	for (int32_t j = range.lowerJ; j <= range.upperJ; ++j)
	{
		if ((float)(j + 1) * scaleZ < box.lowerBound.z || (float)j * scaleZ > box.upperBound.z)
		{
			continue;
		}
		for (int32_t i = range.lowerI; i <= range.upperI; ++i)
		{
			int32_t cell = j * cellsX + i;
			if (materials[cell] == KV_HEIGHT_FIELD_HOLE)
			{
				continue;
			}
			if ((float)(i + 1) * scaleX < box.lowerBound.x || (float)i * scaleX > box.upperBound.x)
			{
				continue;
			}
			float lowerY, upperY;
			kvGetCellHeightRange(&lowerY, &upperY, heightField, heights, i, j);
			if (lowerY > box.upperBound.y || upperY < box.lowerBound.y)
			{
				continue;
			}
			for (int32_t parity = 0; parity < 2; ++parity)
			{
				kvVec3 v[3];
				kvGetCellTriangle(v, heightField, heights, i, j, parity == 1);
				if (heightField->clockwise)
				{
					fcn(2 * cell + parity, context, v[0], v[2], v[1]);
				}
				else
				{
					fcn(2 * cell + parity, context, v[0], v[1], v[2]);
				}
			}
		}
	}
}

static bool kvCollideMoverFieldTriangle(const kvVec3* v, void* context)
{
	kvFieldTriangleQuery* query = (kvFieldTriangleQuery*)context;
	kvDistanceOutput output;
	if (kvDistanceToTriangle(&output, query->center, query->extents, v[0], v[1], v[2], kvVec3_one, &query->proxy, false) &&
		kvMakeMoverTrianglePlane(query->planes + query->count, &output, query->radius))
	{
		query->count += 1;
	}
	return query->count < query->capacity;
}

int32_t kvCollideMoverAndHeightField(kvPlaneResult* planes, int32_t capacity, const kvHeightField* heightField,
									 const kvCapsule* mover)
{
	if (capacity <= 0)
	{
		return 0;
	}
	float radius = mover->radius;
	kvVec3 r = { radius, radius, radius };
	kvAABB box = { kvSub(kvMin(mover->center1, mover->center2), r), kvAdd(kvMax(mover->center1, mover->center2), r) };
	kvFieldTriangleQuery query = {};
	query.center = kvAABB_Center(box);
	query.extents = kvAABB_Extents(box);
	query.proxy = kvShapeProxy{ &mover->center1, 2, 0.0f };
	query.radius = radius;
	query.planes = planes;
	query.capacity = capacity;
	kvWalkBoxTriangles(heightField, box, kvCollideMoverFieldTriangle, &query);
	return query.count;
}

// Makers

// Scratch heights and materials of a maker or the loader; false when the grid cannot be a block.
typedef struct kvHeightFieldArrays
{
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
	def.minHeight = -256.0f;
	def.maxHeight = 256.0f;
	def.clockwise = false;
	return kvCreateHeightField(&def);
}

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
	uselocale(state->previous);
	freelocale(state->cLocale);
}

void kvDumpHeightData(const kvHeightFieldDef* def, const char* path)
{
	if (def == nullptr || path == nullptr)
	{
		return;
	}
	int64_t vertexCount = def->countX > 0 && def->countZ > 0 ? (int64_t)def->countX * def->countZ : 0;
	int64_t cellCount = def->countX > 1 && def->countZ > 1 ? (int64_t)(def->countX - 1) * (def->countZ - 1) : 0;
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
	float f = strtof(buffer, &end);
	// Infinities, NaN and values that overflow a float are refused with the malformed.
	if (end == buffer || *end != 0 || kvIsValidFloat(f) == false)
	{
		return false;
	}
	*value = f;
	return true;
}

// Bytes left from the current position to the end, or -1 when the file cannot tell.
static int64_t kvGetRemainingBytes(FILE* file)
{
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

// One log line for a file refused here; the builder logs its own refusals.
static kvHeightField* kvReadHeightFieldFile(FILE* file, const char* path)
{
	int32_t countX = 0, countZ = 0, clockwise = 0;
	kvVec3 scale = {};
	float minHeight = 0.0f, maxHeight = 0.0f;
	if (kvReadInt(file, &countX) == false || kvReadInt(file, &countZ) == false || kvReadFloat(file, &scale.x) == false ||
		kvReadFloat(file, &scale.y) == false || kvReadFloat(file, &scale.z) == false || kvReadFloat(file, &minHeight) == false ||
		kvReadFloat(file, &maxHeight) == false || kvReadInt(file, &clockwise) == false)
	{
		kvLog("kvLoadHeightField: %s: the header is malformed or holds a non-finite number", path);
		return nullptr;
	}

	// Refuse counts the file cannot back before allocating for them: every value takes at least
	// one character and all but the last a separator.
	if (kvComputeHeightFieldByteCount(countX, countZ) < 0)
	{
		kvLog("kvLoadHeightField: %s: counts %d x %d do not make a block", path, countX, countZ);
		return nullptr;
	}
	int64_t valueCount = (int64_t)countX * countZ + (int64_t)(countX - 1) * (countZ - 1);
	int64_t remaining = kvGetRemainingBytes(file);
	if (remaining < 2 * valueCount - 1)
	{
		kvLog("kvLoadHeightField: %s: too short for %d x %d values", path, countX, countZ);
		return nullptr;
	}

	kvHeightFieldArrays arrays;
	if (kvAllocHeightFieldArrays(&arrays, countX, countZ) == false)
	{
		return nullptr;
	}

	bool ok = true;
	for (int32_t v = 0; ok && v < arrays.vertexCount; ++v)
	{
		ok = kvReadFloat(file, arrays.heights + v);
	}
	for (int32_t c = 0; ok && c < arrays.cellCount; ++c)
	{
		int32_t material = 0;
		ok = kvReadInt(file, &material);
		arrays.materials[c] = (uint8_t)(material & 0xFF);
	}

	kvHeightField* heightField = nullptr;
	if (ok == false)
	{
		kvLog("kvLoadHeightField: %s: a value is missing, malformed or not finite", path);
	}
	else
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
		heightField = kvCreateHeightField(&def);
	}
	kvFreeHeightFieldArrays(&arrays);
	return heightField;
}

kvHeightField* kvLoadHeightField(const char* path)
{
	if (path == nullptr)
	{
		kvLog("kvLoadHeightField: path is null");
		return nullptr;
	}
	kvNumericLocale locale;
	if (kvEnterNumericLocale(&locale) == false)
	{
		kvLog("kvLoadHeightField: %s: no numeric locale to read it in", path);
		return nullptr;
	}
	kvHeightField* heightField = nullptr;
	FILE* file = fopen(path, "r");
	if (file == nullptr)
	{
		kvLog("kvLoadHeightField: %s: cannot be opened", path);
	}
	else
	{
		heightField = kvReadHeightFieldFile(file, path);
		fclose(file);
	}
	kvLeaveNumericLocale(&locale);
	return heightField;
}
