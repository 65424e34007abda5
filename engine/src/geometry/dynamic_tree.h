// Internal side of the dynamic tree: the structural check that every reader of raw tree bytes uses.
#pragma once

#include "kelvo/dynamic_tree.h"

// Full check of a node array that arrived from outside (a file or a byte block): counts, every
// child, parent and free-list index, the leaf count, heights and finite boxes. Reads only
// nodes[0, nodeCapacity); never follows an index before checking it.
bool kvIsValidTreeNodes(const kvTreeNode* nodes, int32_t nodeCapacity, int32_t root, int32_t nodeCount, int32_t proxyCount,
						int32_t freeList);

// Every invariant of a tree at rest: the free list, parent and child links, heights, boxes that
// contain their children, category masks, enlargement marks and the counts. On the first broken
// one, a log line naming it and false. The public validators assert on these in debug builds.
bool kvCheckDynamicTree(const kvDynamicTree* tree);
// No allocated node carries the enlarged mark, as after a rebuild.
bool kvCheckTreeNoEnlarged(const kvDynamicTree* tree);

// kvDynamicTree_RayCast and kvDynamicTree_BoxCast that, as they find a leaf the path may hit,
// fetch the callback's record of it at leafBase + user value * leafStride into the cache: the
// callback's first reads then wait less. The calls, their order and the counts are the same.
kvTreeStats kvDynamicTree_RayCastFetching(const kvDynamicTree* tree, const kvRayCastInput* input, uint64_t maskBits,
										  bool requireAllBits, kvTreeRayCastFcn* callback, void* context,
										  const void* leafBase, int32_t leafStride);
kvTreeStats kvDynamicTree_BoxCastFetching(const kvDynamicTree* tree, const kvBoxCastInput* input, uint64_t maskBits,
										  bool requireAllBits, kvTreeBoxCastFcn* callback, void* context,
										  const void* leafBase, int32_t leafStride);

// kvDynamicTree_EnlargeProxy for several threads at once, each with its own proxies; the tree
// ends bit for bit as after the serial calls in any order. Nothing else may touch the tree meanwhile.
void kvEnlargeProxyShared(kvDynamicTree* tree, int32_t proxyId, kvAABB aabb);
