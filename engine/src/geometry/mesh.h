// Internal side of the mesh: the weld lookup, the BVH build items and node array, the triangle
// order pass and edge identification, exposed for tests.
#pragma once

#include "kelvo/mesh.h"

#include "core/hash_map.h"

// Weld-cell key -> newest chain entry of the cell.
KV_HASH_MAP_TYPES(kvVertexMap, uint64_t, int32_t)
// (lower vertex << 32) | higher vertex -> first edge record of the pair.
KV_HASH_MAP_TYPES(kvEdgeMap, uint64_t, int32_t)

typedef struct kvWeldEntry
{
	int32_t vertex;
	int32_t next;
} kvWeldEntry;

// Scratch of one build: kept vertices linked per grid cell, newest first.
typedef struct kvSpatialHash
{
	kvWeldEntry* chain;
	int32_t chainCount;
	int32_t chainCapacity;
	const kvVec3* vertices;
	int32_t vertexCount;
	kvVertexMap map;
	// Twice the tolerance, so every kept vertex within the tolerance lies in one of 27 cells.
	float cellSize;
	float tolerance;
} kvSpatialHash;

void kvSpatialHash_Create(kvSpatialHash* hash, const kvVec3* vertices, int32_t vertexCount, float tolerance);
void kvSpatialHash_Destroy(kvSpatialHash* hash);
// An earlier kept vertex within the tolerance of vertex index, or -1 after keeping index.
int32_t kvSpatialHash_FindDuplicate(kvSpatialHash* hash, int32_t index);

typedef struct kvMeshBuildItem
{
	kvAABB box;
	kvVec3 center;
	// Index of the triangle in the definition.
	int32_t triangle;
} kvMeshBuildItem;

typedef struct kvMeshNodeArray
{
	kvMeshNode* nodes;
	int32_t count;
	int32_t capacity;
} kvMeshNodeArray;

// Builds the pre-order node array over items, reordering them so each leaf owns a contiguous run;
// returns the index of the subtree's node and its height in nodes. Runs on an explicit stack.
int32_t kvBuildRecursive(kvMeshNodeArray* nodes, int32_t count, kvMeshBuildItem* items, kvMeshBuildItem* base,
						 bool useMidpointSplit, int32_t* height);

// Lays triangles and materials out in leaf order; false when the left depth exceeds the walk stack.
bool kvSortMeshTriangles(kvMesh* block);

// Classifies the edges shared by exactly two triangles into the edge-flag bytes.
void kvIdentifyEdges(kvMesh* block);

// 20 bytes per triangle edge.
typedef struct kvMeshEdge
{
	int32_t lowerVertex;
	int32_t higherVertex;
	int32_t triangle;
	int32_t neighbourTriangle;
	uint16_t count;
	uint8_t edgeNumber;
	uint8_t neighbourEdgeNumber;
} kvMeshEdge;

static_assert(sizeof(kvMeshEdge) == 20, "mesh edge record");
