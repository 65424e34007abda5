// Height fields: terrain over a regular x-z grid, one relocatable block with quantised heights,
// cell materials (255 cuts a hole) and per-triangle edge flags; plus its makers and text file.
#pragma once

#include "collision.h"
#include "math_functions.h"
#include "mesh.h"

#define KV_HEIGHT_FIELD_KIND_TAG 0x8b18cbd138a6bc84ull

// Material byte of a cell that has no triangles.
#define KV_HEIGHT_FIELD_HOLE 255

typedef struct kvHeightFieldDef
{
	// countX * countZ heights, row-major: vertex (i, j) is heights[j * countX + i].
	const float* heights;
	// (countX - 1) * (countZ - 1) cell materials, or null for all 0.
	const uint8_t* materials;
	// x: column spacing, y: height multiplier, z: row spacing.
	kvVec3 scale;
	int32_t countX;
	int32_t countZ;
	float minHeight;
	float maxHeight;
	// Reverse the winding (and so the front side) of every triangle.
	bool clockwise;
} kvHeightFieldDef;

// The block header; the heights, materials and edge flags follow at the stored offsets.
// Stored raw in snapshots and recordings and hashed, so every byte is fixed.
typedef struct kvHeightField
{
	uint64_t kindTag;
	int32_t byteCount;
	uint32_t hash;
	kvAABB aabb;
	float minHeight;
	float maxHeight;
	float heightStep;
	kvVec3 scale;
	int32_t countX;
	int32_t countZ;
	int32_t heightOffset;
	int32_t materialOffset;
	int32_t flagOffset;
	uint8_t clockwise;
	uint8_t padding[3];
} kvHeightField;

static_assert(sizeof(kvHeightField) == 88, "height field header layout");
static_assert(offsetof(kvHeightField, byteCount) == 8, "height field header layout");
static_assert(offsetof(kvHeightField, hash) == 12, "height field header layout");
static_assert(offsetof(kvHeightField, aabb) == 16, "height field header layout");
static_assert(offsetof(kvHeightField, minHeight) == 40, "height field header layout");
static_assert(offsetof(kvHeightField, maxHeight) == 44, "height field header layout");
static_assert(offsetof(kvHeightField, heightStep) == 48, "height field header layout");
static_assert(offsetof(kvHeightField, scale) == 52, "height field header layout");
static_assert(offsetof(kvHeightField, countX) == 64, "height field header layout");
static_assert(offsetof(kvHeightField, countZ) == 68, "height field header layout");
static_assert(offsetof(kvHeightField, heightOffset) == 72, "height field header layout");
static_assert(offsetof(kvHeightField, materialOffset) == 76, "height field header layout");
static_assert(offsetof(kvHeightField, flagOffset) == 80, "height field header layout");
static_assert(offsetof(kvHeightField, clockwise) == 84, "height field header layout");

// Block and builder

// Null for counts below 2, sizes that do not fit a block, NaN heights, a height range that is
// reversed or not finite, and x or z scales that are not positive.
KV_API kvHeightField* kvCreateHeightField(const kvHeightFieldDef* def);
KV_API void kvDestroyHeightField(kvHeightField* heightField);
// Corners scaled and in front-facing order (clockwise applied), with the edge flags to match.
KV_API kvMeshTriangle kvGetHeightFieldTriangle(const kvHeightField* heightField, int32_t triangleIndex);
KV_API int32_t kvGetHeightFieldMaterial(const kvHeightField* heightField, int32_t triangleIndex);
KV_API kvAABB kvComputeHeightFieldAABB(const kvHeightField* heightField, kvTransform transform);

// Queries, all in the height field's frame. Hole cells are never hit.

// A maxFraction above 1 is taken as 1.
KV_API kvCastOutput kvRayCastHeightField(const kvHeightField* heightField, const kvRayCastInput* input);
KV_API kvCastOutput kvShapeCastHeightField(const kvHeightField* heightField, const kvShapeCastInput* input);
// transform places the height field in the proxy's frame.
KV_API bool kvOverlapHeightField(const kvHeightField* heightField, kvTransform transform, const kvShapeProxy* proxy);
// Reports every triangle of the cells the box touches, in increasing index; the callback's
// answer does not stop the query.
KV_API void kvQueryHeightField(const kvHeightField* heightField, kvMeshQueryFcn* fcn, void* context, kvAABB box);
KV_API int32_t kvCollideMoverAndHeightField(kvPlaneResult* planes, int32_t capacity, const kvHeightField* heightField,
											const kvCapsule* mover);

// Makers and text file

// Note the order: rows (along z) first, then columns (along x).
KV_API kvHeightField* kvCreateGrid(int32_t countZ, int32_t countX, bool addHoles, kvVec3 scale);
KV_API kvHeightField* kvCreateWave(int32_t countZ, int32_t countX, bool addHoles, kvVec3 scale, float rowFrequency,
								   float columnFrequency);
KV_API void kvDumpHeightData(const kvHeightFieldDef* def, const char* path);
KV_API kvHeightField* kvLoadHeightField(const char* path);
