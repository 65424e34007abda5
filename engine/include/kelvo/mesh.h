// Triangle meshes: one relocatable block (header, BVH nodes, vertices, triangles, materials, edge
// flags) addressed by byte offsets, its builder, makers and queries.
#pragma once

#include "collision.h"

#include <stddef.h>
#include <stdint.h>

#define KV_MESH_KIND_TAG 0xabd11ab62a6e886dull

// Node kinds in the low two bits of info: 0, 1, 2 inner nodes split along x, y, z; 3 a leaf.
#define KV_MESH_NODE_LEAF 3u
// Most left turns on any root-to-node path; walks keep pending second children on a stack of 256.
#define KV_MESH_MAX_LEFT_DEPTH 253
#define KV_MESH_STACK_SIZE 256
#define KV_MESH_MAX_LEAF_TRIANGLES 8

// Stored in pre-order: an inner node's first child follows it, its second child is info >> 2
// nodes after it. A leaf owns info >> 2 triangles from firstTriangle.
typedef struct kvMeshNode
{
	kvVec3 lowerBound;
	uint32_t info;
	kvVec3 upperBound;
	int32_t firstTriangle;
} kvMeshNode;

static_assert(sizeof(kvMeshNode) == 32, "mesh node layout");
static_assert(offsetof(kvMeshNode, info) == 12, "mesh node layout");
static_assert(offsetof(kvMeshNode, upperBound) == 16, "mesh node layout");
static_assert(offsetof(kvMeshNode, firstTriangle) == 28, "mesh node layout");

// Header of a mesh block; the arrays follow at their offsets, each 8-aligned and zero-padded.
typedef struct kvMesh
{
	uint64_t kindTag;
	int32_t byteCount;
	uint32_t hash;
	kvAABB aabb;
	float surfaceArea;
	// Counted in nodes: a lone leaf has height 1.
	int32_t treeHeight;
	int32_t degenerateCount;
	int32_t nodeOffset;
	int32_t nodeCount;
	int32_t vertexOffset;
	int32_t vertexCount;
	int32_t triangleOffset;
	int32_t triangleCount;
	int32_t materialOffset;
	int32_t materialCount;
	int32_t edgeFlagOffset;
} kvMesh;

static_assert(sizeof(kvMesh) == 88, "mesh header layout");
static_assert(offsetof(kvMesh, byteCount) == 8, "mesh header layout");
static_assert(offsetof(kvMesh, hash) == 12, "mesh header layout");
static_assert(offsetof(kvMesh, aabb) == 16, "mesh header layout");
static_assert(offsetof(kvMesh, surfaceArea) == 40, "mesh header layout");
static_assert(offsetof(kvMesh, treeHeight) == 44, "mesh header layout");
static_assert(offsetof(kvMesh, degenerateCount) == 48, "mesh header layout");
static_assert(offsetof(kvMesh, nodeOffset) == 52, "mesh header layout");
static_assert(offsetof(kvMesh, nodeCount) == 56, "mesh header layout");
static_assert(offsetof(kvMesh, vertexOffset) == 60, "mesh header layout");
static_assert(offsetof(kvMesh, vertexCount) == 64, "mesh header layout");
static_assert(offsetof(kvMesh, triangleOffset) == 68, "mesh header layout");
static_assert(offsetof(kvMesh, triangleCount) == 72, "mesh header layout");
static_assert(offsetof(kvMesh, materialOffset) == 76, "mesh header layout");
static_assert(offsetof(kvMesh, materialCount) == 80, "mesh header layout");
static_assert(offsetof(kvMesh, edgeFlagOffset) == 84, "mesh header layout");

// A mesh block with a per-shape scale; mirrored when the scale's component product is negative.
typedef struct kvScaledMesh
{
	const kvMesh* mesh;
	kvVec3 scale;
} kvScaledMesh;

typedef struct kvMeshDef
{
	const kvVec3* vertices;
	// Three per triangle, counter-clockwise seen from the front, each in [0, vertexCount).
	const int32_t* indices;
	// Optional, one per triangle.
	const uint8_t* materialIndices;
	// Per axis, inclusive.
	float weldTolerance;
	int32_t vertexCount;
	int32_t triangleCount;
	bool weldVertices;
	bool useMidpointSplit;
	bool identifyEdges;
} kvMeshDef;

// Corners are scaled and front-facing; returning false stops the query.
typedef bool kvMeshQueryFcn(int32_t triangleIndex, void* context, kvVec3 a, kvVec3 b, kvVec3 c);

// Block

// Full check of a block: header, every offset and count inside byteCount, node child distances,
// leaf triangle ranges, vertex indices, material bytes, the left-depth bound, and numbers: a box
// within the huge bound, finite vertices and node boxes.
KV_API bool kvIsValidMesh(const kvMesh* mesh);
// The same for bytes from outside: also checks that the block fits in the given size.
KV_API bool kvIsValidMeshBytes(const void* bytes, int64_t size);
// BVH height counted in edges.
KV_API int32_t kvGetHeight(const kvMesh* mesh);
KV_API int32_t kvGetNodeHeight(const kvMeshNode* node);
KV_API void kvDestroyMesh(kvMesh* mesh);

// Array access; null for an absent array.
KV_API const kvMeshNode* kvGetMeshNodes(const kvMesh* mesh);
KV_API const kvVec3* kvGetMeshVertices(const kvMesh* mesh);
KV_API const int32_t* kvGetMeshIndices(const kvMesh* mesh);
KV_API const uint8_t* kvGetMeshMaterials(const kvMesh* mesh);
KV_API const uint8_t* kvGetMeshEdgeFlags(const kvMesh* mesh);

// Builder

// degenerateIndices (optional) receives the input index of the first capacity reported degenerate
// triangles. Returns null for an invalid definition or when nothing usable remains.
KV_API kvMesh* kvCreateMesh(const kvMeshDef* def, int32_t* degenerateIndices, int32_t capacity);

// Makers

KV_API kvMesh* kvCreateBoxMesh(kvVec3 center, kvVec3 halfExtents, bool identifyEdges);
KV_API kvMesh* kvCreateHollowBoxMesh(kvVec3 center, kvVec3 halfExtents);
KV_API kvMesh* kvCreatePlatformMesh(kvVec3 center, float height, float topWidth, float bottomWidth);
KV_API kvMesh* kvCreateGridMesh(int32_t countX, int32_t countZ, int32_t materialCount, bool identifyEdges, float cellSize);
KV_API kvMesh* kvCreateWaveMesh(int32_t countX, int32_t countZ, float cellSize, float amplitude, float frequencyZ, float frequencyX);
KV_API kvMesh* kvCreateTorusMesh(int32_t tubeSegments, int32_t ringSegments, float ringRadius, float tubeRadius);

// Queries, in the mesh's frame unless stated otherwise

KV_API kvAABB kvComputeMeshAABB(const kvMesh* mesh, kvVec3 scale, kvTransform transform);
// transform places the mesh in the proxy's frame.
KV_API bool kvOverlapMesh(const kvScaledMesh* mesh, kvTransform transform, const kvShapeProxy* proxy);
KV_API kvCastOutput kvRayCastMesh(const kvScaledMesh* mesh, const kvRayCastInput* input);
KV_API kvCastOutput kvShapeCastMesh(const kvScaledMesh* mesh, const kvShapeCastInput* input);
KV_API kvMeshTriangle kvGetMeshTriangle(const kvScaledMesh* mesh, int32_t triangleIndex);
KV_API int32_t kvCollideMoverAndMesh(kvPlaneResult* planes, int32_t capacity, const kvScaledMesh* mesh, const kvCapsule* mover);
KV_API void kvQueryMesh(const kvScaledMesh* mesh, kvMeshQueryFcn* fcn, void* context, kvAABB box);
