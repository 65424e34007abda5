// The dynamic AABB tree: proxies (leaf boxes with a category mask and a user value) kept in a
// surface-area balanced hierarchy, with box, closest-point, ray and box-cast traversals.
#pragma once

#include "math_functions.h"

#include <stddef.h>
#include <stdint.h>

#define KV_DYNAMIC_TREE_MAGIC 0x93edaf889fd30b4aull

// Traversal stacks start with this many entries in the caller's frame.
#define KV_TREE_STACK_SIZE 1024

#define KV_TREE_NODE_ALLOCATED 0x0001
#define KV_TREE_NODE_ENLARGED 0x0002
#define KV_TREE_NODE_LEAF 0x0004

// Stored raw in compounds, snapshots and the tree file: every byte is fixed.
typedef struct kvTreeNode
{
	kvAABB aabb;
	// Leaf: the proxy's mask; internal: OR of the children's.
	uint64_t categoryBits;
	union
	{
		struct
		{
			int32_t child1;
			int32_t child2;
		};
		uint64_t userData;
	};
	union
	{
		int32_t parent;
		// Free slots: next slot of the free list.
		int32_t next;
	};
	uint16_t height;
	uint16_t flags;
} kvTreeNode;

static_assert(sizeof(kvTreeNode) == 48, "tree node layout");
static_assert(offsetof(kvTreeNode, aabb) == 0, "tree node layout");
static_assert(offsetof(kvTreeNode, categoryBits) == 24, "tree node layout");
static_assert(offsetof(kvTreeNode, child1) == 32, "tree node layout");
static_assert(offsetof(kvTreeNode, child2) == 36, "tree node layout");
static_assert(offsetof(kvTreeNode, userData) == 32, "tree node layout");
static_assert(offsetof(kvTreeNode, parent) == 40, "tree node layout");
static_assert(offsetof(kvTreeNode, height) == 44, "tree node layout");
static_assert(offsetof(kvTreeNode, flags) == 46, "tree node layout");

// Held by value; stored raw in compound blocks and as the header of the tree file.
typedef struct kvDynamicTree
{
	uint64_t magic;
	kvTreeNode* nodes;
	int32_t root;
	int32_t nodeCount;
	int32_t nodeCapacity;
	int32_t proxyCount;
	int32_t freeList;
	int32_t padding1;
	// Rebuild scratch, kept between rebuilds.
	int32_t* leafIndices;
	kvAABB* leafBoxes;
	kvVec3* leafCenters;
	int32_t* binIndices;
	int32_t rebuildCapacity;
	int32_t padding2;
} kvDynamicTree;

static_assert(sizeof(kvDynamicTree) == 80, "tree record layout");
static_assert(offsetof(kvDynamicTree, magic) == 0, "tree record layout");
static_assert(offsetof(kvDynamicTree, nodes) == 8, "tree record layout");
static_assert(offsetof(kvDynamicTree, root) == 16, "tree record layout");
static_assert(offsetof(kvDynamicTree, nodeCount) == 20, "tree record layout");
static_assert(offsetof(kvDynamicTree, nodeCapacity) == 24, "tree record layout");
static_assert(offsetof(kvDynamicTree, proxyCount) == 28, "tree record layout");
static_assert(offsetof(kvDynamicTree, freeList) == 32, "tree record layout");
static_assert(offsetof(kvDynamicTree, padding1) == 36, "tree record layout");
static_assert(offsetof(kvDynamicTree, leafIndices) == 40, "tree record layout");
static_assert(offsetof(kvDynamicTree, leafBoxes) == 48, "tree record layout");
static_assert(offsetof(kvDynamicTree, leafCenters) == 56, "tree record layout");
static_assert(offsetof(kvDynamicTree, binIndices) == 64, "tree record layout");
static_assert(offsetof(kvDynamicTree, rebuildCapacity) == 72, "tree record layout");
static_assert(offsetof(kvDynamicTree, padding2) == 76, "tree record layout");

// Result of every traversal.
typedef struct kvTreeStats
{
	int32_t nodeVisits;
	int32_t leafVisits;
} kvTreeStats;

typedef struct kvBoxCastInput
{
	kvAABB box;
	kvVec3 translation;
	float maxFraction;
} kvBoxCastInput;

// Returning false ends the query.
typedef bool kvTreeQueryFcn(int32_t proxyId, uint64_t userData, void* context);
// Returns the squared distance found; smaller values tighten the search.
typedef float kvTreeQueryClosestFcn(int32_t proxyId, uint64_t userData, void* context, float bestDistanceSquared);
// Returns 0 to end the cast, a fraction in (0, max] to clip it, anything else to ignore the proxy.
typedef float kvTreeRayCastFcn(const kvRayCastInput* input, int32_t proxyId, uint64_t userData, void* context);
typedef float kvTreeBoxCastFcn(const kvBoxCastInput* input, int32_t proxyId, uint64_t userData, void* context);

KV_API kvDynamicTree kvDynamicTree_Create(int32_t proxyCapacity);
KV_API void kvDynamicTree_Destroy(kvDynamicTree* tree);

KV_API int32_t kvDynamicTree_CreateProxy(kvDynamicTree* tree, kvAABB aabb, uint64_t categoryBits, uint64_t userData);
KV_API void kvDynamicTree_DestroyProxy(kvDynamicTree* tree, int32_t proxyId);
KV_API void kvDynamicTree_MoveProxy(kvDynamicTree* tree, int32_t proxyId, kvAABB aabb);
// The new box must not be contained in the old one.
KV_API void kvDynamicTree_EnlargeProxy(kvDynamicTree* tree, int32_t proxyId, kvAABB aabb);
KV_API void kvDynamicTree_SetCategoryBits(kvDynamicTree* tree, int32_t proxyId, uint64_t categoryBits);
KV_API uint64_t kvDynamicTree_GetCategoryBits(const kvDynamicTree* tree, int32_t proxyId);

KV_API int32_t kvDynamicTree_GetProxyCount(const kvDynamicTree* tree);
KV_API int32_t kvDynamicTree_GetHeight(const kvDynamicTree* tree);
KV_API kvAABB kvDynamicTree_GetRootBounds(const kvDynamicTree* tree);
KV_API float kvDynamicTree_GetAreaRatio(const kvDynamicTree* tree);
KV_API int32_t kvDynamicTree_GetByteCount(const kvDynamicTree* tree);

// Rebuilds the enlarged part of the tree (or all of it); returns the number of items built from.
KV_API int32_t kvDynamicTree_Rebuild(kvDynamicTree* tree, bool fullBuild);

// Check every invariant of the tree (the second also that nothing is marked enlarged). A broken one
// is logged; debug builds also assert. They walk the whole tree: not for the step's hot path.
KV_API void kvDynamicTree_Validate(const kvDynamicTree* tree);
KV_API void kvDynamicTree_ValidateNoEnlarged(const kvDynamicTree* tree);

KV_API kvTreeStats kvDynamicTree_Query(const kvDynamicTree* tree, kvAABB box, uint64_t maskBits, bool requireAllBits,
									   kvTreeQueryFcn* callback, void* context);
KV_API kvTreeStats kvDynamicTree_QueryClosest(const kvDynamicTree* tree, kvVec3 point, uint64_t maskBits, bool requireAllBits,
											  kvTreeQueryClosestFcn* callback, void* context, float* bestDistanceSquared);
KV_API kvTreeStats kvDynamicTree_RayCast(const kvDynamicTree* tree, const kvRayCastInput* input, uint64_t maskBits,
										 bool requireAllBits, kvTreeRayCastFcn* callback, void* context);
KV_API kvTreeStats kvDynamicTree_BoxCast(const kvDynamicTree* tree, const kvBoxCastInput* input, uint64_t maskBits,
										 bool requireAllBits, kvTreeBoxCastFcn* callback, void* context);

// The file is the record followed by the raw node slots. A failed load gives the all-zero record.
KV_API void kvDynamicTree_Save(const kvDynamicTree* tree, const char* path);
KV_API kvDynamicTree kvDynamicTree_Load(const char* path, float scale);
