// The dynamic AABB tree: proxy life cycle, surface-area insertion with rotations, top-down
// rebuild, the four traversals and the tree file.
#include "geometry/dynamic_tree.h"

#include "core/core.h"
#include "core/simd.h"

#include <atomic>
#include <math.h>
#include <stdio.h>
#include <string.h>

// Surface area of a box, the cost measure of insertion, rotation and rebuild.
static inline float kvArea(kvAABB a)
{
	float wx = a.upperBound.x - a.lowerBound.x;
	float wy = a.upperBound.y - a.lowerBound.y;
	float wz = a.upperBound.z - a.lowerBound.z;
	return 2.0f * (wx * wy + wx * wz + wy * wz);
}

static inline bool kvIsLeaf(const kvTreeNode* node)
{
	return (node->flags & KV_TREE_NODE_LEAF) != 0;
}

static inline bool kvPassesCategory(uint64_t categoryBits, uint64_t maskBits, bool requireAllBits)
{
	uint64_t common = categoryBits & maskBits;
	return requireAllBits ? common == maskBits : common != 0;
}

static kvTreeNode kvDefaultTreeNode(void)
{
	kvTreeNode node;
	memset(&node, 0, sizeof(node));
	node.categoryBits = ~0ull;
	node.child1 = -1;
	node.child2 = -1;
	node.parent = -1;
	node.flags = KV_TREE_NODE_ALLOCATED;
	return node;
}

// Stack that starts in the caller's frame and moves to the heap when a deep tree needs more,
// so no traversal or rebuild ever drops a subtree.
template <typename T>
struct kvTreeStack
{
	T* items;
	int32_t count;
	int32_t capacity;
	T local[KV_TREE_STACK_SIZE];
};

template <typename T>
static inline void kvStackInit(kvTreeStack<T>* stack)
{
	stack->items = stack->local;
	stack->count = 0;
	stack->capacity = KV_TREE_STACK_SIZE;
}

template <typename T>
static void kvStackGrow(kvTreeStack<T>* stack)
{
	int32_t newCapacity = 2 * stack->capacity;
	T* items = (T*)kvAlloc((size_t)newCapacity * sizeof(T));
	memcpy(items, stack->items, (size_t)stack->count * sizeof(T));
	if (stack->items != stack->local)
	{
		kvFree(stack->items, stack->capacity * (int32_t)sizeof(T));
	}
	stack->items = items;
	stack->capacity = newCapacity;
}

template <typename T>
static inline void kvStackPush(kvTreeStack<T>* stack, T value)
{
	if (stack->count == stack->capacity)
	{
		kvStackGrow(stack);
	}
	stack->items[stack->count++] = value;
}

template <typename T>
static inline T kvStackPop(kvTreeStack<T>* stack)
{
	return stack->items[--stack->count];
}

template <typename T>
static void kvStackRelease(kvTreeStack<T>* stack)
{
	if (stack->items != stack->local)
	{
		kvFree(stack->items, stack->capacity * (int32_t)sizeof(T));
	}
	stack->items = stack->local;
	stack->capacity = KV_TREE_STACK_SIZE;
	stack->count = 0;
}

// Creation and destruction

kvDynamicTree kvDynamicTree_Create(int32_t proxyCapacity)
{
	kvDynamicTree tree;
	memset(&tree, 0, sizeof(tree));
	tree.magic = KV_DYNAMIC_TREE_MAGIC;

	int32_t capacity = kvMaxInt(proxyCapacity, 16);
	tree.nodeCapacity = 2 * capacity - 1;
	tree.nodes = (kvTreeNode*)kvAllocZeroed((size_t)tree.nodeCapacity * sizeof(kvTreeNode));
	for (int32_t i = 0; i < tree.nodeCapacity - 1; ++i)
	{
		tree.nodes[i].next = i + 1;
	}
	tree.nodes[tree.nodeCapacity - 1].next = -1;
	tree.root = -1;
	tree.freeList = 0;
	return tree;
}

void kvDynamicTree_Destroy(kvDynamicTree* tree)
{
	kvFree(tree->nodes, tree->nodeCapacity * (int32_t)sizeof(kvTreeNode));
	kvFree(tree->leafIndices, tree->rebuildCapacity * (int32_t)sizeof(int32_t));
	kvFree(tree->leafBoxes, tree->rebuildCapacity * (int32_t)sizeof(kvAABB));
	kvFree(tree->leafCenters, tree->rebuildCapacity * (int32_t)sizeof(kvVec3));
	kvFree(tree->binIndices, tree->rebuildCapacity * (int32_t)sizeof(int32_t));
	memset(tree, 0, sizeof(*tree));
}

// Node slots

static int32_t kvAllocateNode(kvDynamicTree* tree)
{
	if (tree->freeList == -1 || tree->nodes == NULL)
	{
		// All slots are in use. A loaded tree may have fewer than two slots, where the half rule
		// would not grow at all.
		int32_t oldCapacity = tree->nodeCapacity;
		int32_t newCapacity = oldCapacity + kvMaxInt(oldCapacity / 2, 1);
		kvTreeNode* oldNodes = tree->nodes;
		kvTreeNode* nodes = (kvTreeNode*)kvAlloc((size_t)newCapacity * sizeof(kvTreeNode));
		if (oldNodes != NULL)
		{
			memcpy(nodes, oldNodes, (size_t)tree->nodeCount * sizeof(kvTreeNode));
		}
		else
		{
			tree->nodeCount = 0;
		}
		memset(nodes + tree->nodeCount, 0, (size_t)(newCapacity - tree->nodeCount) * sizeof(kvTreeNode));
		kvFree(oldNodes, oldCapacity * (int32_t)sizeof(kvTreeNode));

		for (int32_t i = tree->nodeCount; i < newCapacity - 1; ++i)
		{
			nodes[i].next = i + 1;
		}
		nodes[newCapacity - 1].next = -1;
		tree->nodes = nodes;
		tree->nodeCapacity = newCapacity;
		tree->freeList = tree->nodeCount;
	}

	int32_t index = tree->freeList;
	kvTreeNode* node = tree->nodes + index;
	tree->freeList = node->next;
	*node = kvDefaultTreeNode();
	tree->nodeCount += 1;
	return index;
}

// A freed slot keeps its box and mask; only the flags and the link change.
static void kvFreeNode(kvDynamicTree* tree, int32_t index)
{
	kvTreeNode* node = tree->nodes + index;
	node->next = tree->freeList;
	node->flags = 0;
	tree->freeList = index;
	tree->nodeCount -= 1;
}

// Insertion

static int32_t kvFindBestSibling(const kvDynamicTree* tree, kvAABB boxD)
{
	kvVec3 centerD = kvAABB_Center(boxD);
	float areaD = kvArea(boxD);

	const kvTreeNode* nodes = tree->nodes;
	int32_t rootIndex = tree->root;
	kvAABB rootBox = nodes[rootIndex].aabb;

	float areaBase = kvArea(rootBox);
	float directCost = kvArea(kvAABB_Union(rootBox, boxD));
	float inheritedCost = 0.0f;

	int32_t bestSibling = rootIndex;
	float bestCost = directCost;

	int32_t index = rootIndex;
	while (kvIsLeaf(nodes + index) == false)
	{
		int32_t child1 = nodes[index].child1;
		int32_t child2 = nodes[index].child2;

		float cost = directCost + inheritedCost;
		if (cost < bestCost)
		{
			bestSibling = index;
			bestCost = cost;
		}

		inheritedCost += directCost - areaBase;

		bool leaf1 = kvIsLeaf(nodes + child1);
		bool leaf2 = kvIsLeaf(nodes + child2);

		float lowerCost1 = KV_FLT_MAX;
		float area1 = 0.0f;
		float directCost1 = kvArea(kvAABB_Union(nodes[child1].aabb, boxD));
		if (leaf1)
		{
			float cost1 = directCost1 + inheritedCost;
			if (cost1 < bestCost)
			{
				bestSibling = child1;
				bestCost = cost1;
			}
		}
		else
		{
			area1 = kvArea(nodes[child1].aabb);
			lowerCost1 = inheritedCost + directCost1 + kvMinFloat(areaD - area1, 0.0f);
		}

		float lowerCost2 = KV_FLT_MAX;
		float area2 = 0.0f;
		float directCost2 = kvArea(kvAABB_Union(nodes[child2].aabb, boxD));
		if (leaf2)
		{
			float cost2 = directCost2 + inheritedCost;
			if (cost2 < bestCost)
			{
				bestSibling = child2;
				bestCost = cost2;
			}
		}
		else
		{
			area2 = kvArea(nodes[child2].aabb);
			lowerCost2 = inheritedCost + directCost2 + kvMinFloat(areaD - area2, 0.0f);
		}

		if (leaf1 && leaf2)
		{
			break;
		}

		if (bestCost <= lowerCost1 && bestCost <= lowerCost2)
		{
			break;
		}

		if (lowerCost1 == lowerCost2 && leaf1 == false)
		{
			lowerCost1 = kvDistanceSquared(centerD, kvAABB_Center(nodes[child1].aabb));
			lowerCost2 = kvDistanceSquared(centerD, kvAABB_Center(nodes[child2].aabb));
		}

		if (lowerCost1 < lowerCost2 && leaf1 == false)
		{
			index = child1;
			areaBase = area1;
			directCost = directCost1;
		}
		else
		{
			index = child2;
			areaBase = area2;
			directCost = directCost2;
		}
	}

	return bestSibling;
}

// Height, mask and enlarged bit of a node from its two children; the box is left alone.
static inline void kvRefreshFromChildren(kvTreeNode* nodes, kvTreeNode* node)
{
	const kvTreeNode* child1 = nodes + node->child1;
	const kvTreeNode* child2 = nodes + node->child2;
	node->height = (uint16_t)(1 + kvMaxInt(child1->height, child2->height));
	node->categoryBits = child1->categoryBits | child2->categoryBits;
	node->flags |= (uint16_t)((child1->flags | child2->flags) & KV_TREE_NODE_ENLARGED);
}

static inline void kvRefreshWithBox(kvTreeNode* nodes, kvTreeNode* node)
{
	node->aabb = kvAABB_Union(nodes[node->child1].aabb, nodes[node->child2].aabb);
	kvRefreshFromChildren(nodes, node);
}

// Local rotation at A that lowers the summed area of A's children.
static void kvRotateNodes(kvDynamicTree* tree, int32_t iA)
{
	kvTreeNode* nodes = tree->nodes;
	kvTreeNode* A = nodes + iA;
	if (kvIsLeaf(A))
	{
		return;
	}

	int32_t iB = A->child1;
	int32_t iC = A->child2;
	kvTreeNode* B = nodes + iB;
	kvTreeNode* C = nodes + iC;
	bool leafB = kvIsLeaf(B);
	bool leafC = kvIsLeaf(C);

	if (leafB && leafC)
	{
		return;
	}

	if (leafB)
	{
		int32_t iF = C->child1;
		int32_t iG = C->child2;
		kvTreeNode* F = nodes + iF;
		kvTreeNode* G = nodes + iG;

		float costBase = kvArea(C->aabb);
		float costBF = kvArea(kvAABB_Union(B->aabb, G->aabb));
		float costBG = kvArea(kvAABB_Union(B->aabb, F->aabb));
		if (costBase < costBF && costBase < costBG)
		{
			return;
		}

		if (costBF < costBG)
		{
			A->child1 = iF;
			C->child1 = iB;
			F->parent = iA;
			B->parent = iC;
		}
		else
		{
			A->child1 = iG;
			C->child2 = iB;
			G->parent = iA;
			B->parent = iC;
		}
		kvRefreshWithBox(nodes, C);
		kvRefreshFromChildren(nodes, A);
		return;
	}

	if (leafC)
	{
		int32_t iD = B->child1;
		int32_t iE = B->child2;
		kvTreeNode* D = nodes + iD;
		kvTreeNode* E = nodes + iE;

		float costBase = kvArea(B->aabb);
		float costCD = kvArea(kvAABB_Union(C->aabb, E->aabb));
		float costCE = kvArea(kvAABB_Union(C->aabb, D->aabb));
		if (costBase < costCD && costBase < costCE)
		{
			return;
		}

		if (costCD < costCE)
		{
			A->child2 = iD;
			B->child1 = iC;
			D->parent = iA;
			C->parent = iB;
		}
		else
		{
			A->child2 = iE;
			B->child2 = iC;
			E->parent = iA;
			C->parent = iB;
		}
		kvRefreshWithBox(nodes, B);
		kvRefreshFromChildren(nodes, A);
		return;
	}

	int32_t iD = B->child1;
	int32_t iE = B->child2;
	int32_t iF = C->child1;
	int32_t iG = C->child2;
	kvTreeNode* D = nodes + iD;
	kvTreeNode* E = nodes + iE;
	kvTreeNode* F = nodes + iF;
	kvTreeNode* G = nodes + iG;

	float areaB = kvArea(B->aabb);
	float areaC = kvArea(C->aabb);

	enum
	{
		rotateNone,
		rotateBF,
		rotateBG,
		rotateCD,
		rotateCE
	} bestRotation = rotateNone;
	float bestCost = areaB + areaC;

	float costBF = areaB + kvArea(kvAABB_Union(B->aabb, G->aabb));
	if (costBF < bestCost)
	{
		bestRotation = rotateBF;
		bestCost = costBF;
	}

	float costBG = areaB + kvArea(kvAABB_Union(B->aabb, F->aabb));
	if (costBG < bestCost)
	{
		bestRotation = rotateBG;
		bestCost = costBG;
	}

	float costCD = areaC + kvArea(kvAABB_Union(C->aabb, E->aabb));
	if (costCD < bestCost)
	{
		bestRotation = rotateCD;
		bestCost = costCD;
	}

	float costCE = areaC + kvArea(kvAABB_Union(C->aabb, D->aabb));
	if (costCE < bestCost)
	{
		bestRotation = rotateCE;
		bestCost = costCE;
	}

	switch (bestRotation)
	{
		case rotateNone:
			return;

		case rotateBF:
			A->child1 = iF;
			C->child1 = iB;
			F->parent = iA;
			B->parent = iC;
			kvRefreshWithBox(nodes, C);
			break;

		case rotateBG:
			A->child1 = iG;
			C->child2 = iB;
			G->parent = iA;
			B->parent = iC;
			kvRefreshWithBox(nodes, C);
			break;

		case rotateCD:
			A->child2 = iD;
			B->child1 = iC;
			D->parent = iA;
			C->parent = iB;
			kvRefreshWithBox(nodes, B);
			break;

		case rotateCE:
			A->child2 = iE;
			B->child2 = iC;
			E->parent = iA;
			C->parent = iB;
			kvRefreshWithBox(nodes, B);
			break;
	}
	kvRefreshFromChildren(nodes, A);
}

// Called on a non-empty tree only.
static void kvInsertLeaf(kvDynamicTree* tree, int32_t leaf, bool shouldRotate)
{
	kvAABB leafBox = tree->nodes[leaf].aabb;
	int32_t sibling = kvFindBestSibling(tree, leafBox);

	int32_t oldParent = tree->nodes[sibling].parent;
	int32_t newParent = kvAllocateNode(tree);

	// The node array may have moved.
	kvTreeNode* nodes = tree->nodes;
	kvTreeNode* P = nodes + newParent;
	P->parent = oldParent;
	P->aabb = kvAABB_Union(leafBox, nodes[sibling].aabb);
	P->categoryBits = nodes[leaf].categoryBits | nodes[sibling].categoryBits;
	P->height = (uint16_t)(nodes[sibling].height + 1);
	P->child1 = sibling;
	P->child2 = leaf;

	if (oldParent != -1)
	{
		if (nodes[oldParent].child1 == sibling)
		{
			nodes[oldParent].child1 = newParent;
		}
		else
		{
			nodes[oldParent].child2 = newParent;
		}
	}
	else
	{
		tree->root = newParent;
	}
	nodes[sibling].parent = newParent;
	nodes[leaf].parent = newParent;

	int32_t index = newParent;
	while (index != -1)
	{
		kvTreeNode* node = nodes + index;
		kvRefreshWithBox(nodes, node);
		if (shouldRotate)
		{
			kvRotateNodes(tree, index);
		}
		index = node->parent;
	}
}

// The leaf slot stays allocated; its parent is freed.
static void kvRemoveLeaf(kvDynamicTree* tree, int32_t leaf)
{
	if (leaf == tree->root)
	{
		tree->root = -1;
		return;
	}

	kvTreeNode* nodes = tree->nodes;
	int32_t parent = nodes[leaf].parent;
	int32_t grandParent = nodes[parent].parent;
	int32_t sibling = nodes[parent].child1 == leaf ? nodes[parent].child2 : nodes[parent].child1;

	if (grandParent == -1)
	{
		tree->root = sibling;
		nodes[sibling].parent = -1;
		kvFreeNode(tree, parent);
		return;
	}

	if (nodes[grandParent].child1 == parent)
	{
		nodes[grandParent].child1 = sibling;
	}
	else
	{
		nodes[grandParent].child2 = sibling;
	}
	nodes[sibling].parent = grandParent;
	kvFreeNode(tree, parent);

	int32_t index = grandParent;
	while (index != -1)
	{
		kvTreeNode* node = nodes + index;
		const kvTreeNode* child1 = nodes + node->child1;
		const kvTreeNode* child2 = nodes + node->child2;
		node->aabb = kvAABB_Union(child1->aabb, child2->aabb);
		node->categoryBits = child1->categoryBits | child2->categoryBits;
		node->height = (uint16_t)(1 + kvMaxInt(child1->height, child2->height));
		index = node->parent;
	}
}

// Proxies

// Proxy ids outside the slot array are ignored, which also keeps the all-zero record safe.
static inline bool kvIsProxyIndex(const kvDynamicTree* tree, int32_t proxyId)
{
	return tree->nodes != NULL && 0 <= proxyId && proxyId < tree->nodeCapacity;
}

int32_t kvDynamicTree_CreateProxy(kvDynamicTree* tree, kvAABB aabb, uint64_t categoryBits, uint64_t userData)
{
	// A destroyed or failed-to-load record has no slots; it starts over as an empty tree.
	bool empty = tree->root == -1 || tree->nodes == NULL;

	int32_t proxyId = kvAllocateNode(tree);
	kvTreeNode* node = tree->nodes + proxyId;
	node->aabb = aabb;
	node->userData = userData;
	node->categoryBits = categoryBits;
	node->height = 0;
	node->flags = KV_TREE_NODE_ALLOCATED | KV_TREE_NODE_LEAF;

	if (empty)
	{
		tree->root = proxyId;
		node->parent = -1;
	}
	else
	{
		kvInsertLeaf(tree, proxyId, true);
	}

	tree->proxyCount += 1;
	return proxyId;
}

void kvDynamicTree_DestroyProxy(kvDynamicTree* tree, int32_t proxyId)
{
	if (kvIsProxyIndex(tree, proxyId) == false)
	{
		return;
	}
	KV_ASSERT(kvIsLeaf(tree->nodes + proxyId));

	kvRemoveLeaf(tree, proxyId);
	kvFreeNode(tree, proxyId);
	tree->proxyCount -= 1;
}

void kvDynamicTree_MoveProxy(kvDynamicTree* tree, int32_t proxyId, kvAABB aabb)
{
	if (kvIsProxyIndex(tree, proxyId) == false)
	{
		return;
	}
	KV_ASSERT(kvIsLeaf(tree->nodes + proxyId));

	kvRemoveLeaf(tree, proxyId);
	tree->nodes[proxyId].aabb = aabb;

	if (tree->root == -1)
	{
		tree->root = proxyId;
		tree->nodes[proxyId].parent = -1;
	}
	else
	{
		kvInsertLeaf(tree, proxyId, false);
	}
}

// Grows one coordinate at a time; reports whether anything changed.
static bool kvEnlargeBox(kvAABB* box, kvAABB grow)
{
	bool changed = false;
	if (grow.lowerBound.x < box->lowerBound.x)
	{
		box->lowerBound.x = grow.lowerBound.x;
		changed = true;
	}
	if (grow.lowerBound.y < box->lowerBound.y)
	{
		box->lowerBound.y = grow.lowerBound.y;
		changed = true;
	}
	if (grow.lowerBound.z < box->lowerBound.z)
	{
		box->lowerBound.z = grow.lowerBound.z;
		changed = true;
	}
	if (grow.upperBound.x > box->upperBound.x)
	{
		box->upperBound.x = grow.upperBound.x;
		changed = true;
	}
	if (grow.upperBound.y > box->upperBound.y)
	{
		box->upperBound.y = grow.upperBound.y;
		changed = true;
	}
	if (grow.upperBound.z > box->upperBound.z)
	{
		box->upperBound.z = grow.upperBound.z;
		changed = true;
	}
	return changed;
}

void kvDynamicTree_EnlargeProxy(kvDynamicTree* tree, int32_t proxyId, kvAABB aabb)
{
	if (kvIsProxyIndex(tree, proxyId) == false)
	{
		return;
	}
	kvTreeNode* nodes = tree->nodes;
	KV_ASSERT(kvIsLeaf(nodes + proxyId));

	nodes[proxyId].aabb = aabb;

	// Grow the ancestors while the box changes; the first unchanged one is still marked.
	int32_t parentIndex = nodes[proxyId].parent;
	while (parentIndex != -1)
	{
		bool changed = kvEnlargeBox(&nodes[parentIndex].aabb, aabb);
		nodes[parentIndex].flags |= KV_TREE_NODE_ENLARGED;
		parentIndex = nodes[parentIndex].parent;
		if (changed == false)
		{
			break;
		}
	}

	// Marked nodes have marked ancestors, so the walk stops at the first one.
	while (parentIndex != -1)
	{
		if (nodes[parentIndex].flags & KV_TREE_NODE_ENLARGED)
		{
			break;
		}
		nodes[parentIndex].flags |= KV_TREE_NODE_ENLARGED;
		parentIndex = nodes[parentIndex].parent;
	}
}

// Lowers (or raises) one bound to value unless it is already past it; true when this call moved it.
static inline bool kvSharedLower(float* bound, float value)
{
	std::atomic_ref<float> ref(*bound);
	float current = ref.load(std::memory_order_relaxed);
	while (value < current)
	{
		if (ref.compare_exchange_weak(current, value, std::memory_order_relaxed))
		{
			return true;
		}
	}
	return false;
}

static inline bool kvSharedRaise(float* bound, float value)
{
	std::atomic_ref<float> ref(*bound);
	float current = ref.load(std::memory_order_relaxed);
	while (value > current)
	{
		if (ref.compare_exchange_weak(current, value, std::memory_order_relaxed))
		{
			return true;
		}
	}
	return false;
}

static inline bool kvSharedEnlargeBox(kvAABB* box, kvAABB grow)
{
	bool changed = kvSharedLower(&box->lowerBound.x, grow.lowerBound.x);
	changed = kvSharedLower(&box->lowerBound.y, grow.lowerBound.y) || changed;
	changed = kvSharedLower(&box->lowerBound.z, grow.lowerBound.z) || changed;
	changed = kvSharedRaise(&box->upperBound.x, grow.upperBound.x) || changed;
	changed = kvSharedRaise(&box->upperBound.y, grow.upperBound.y) || changed;
	changed = kvSharedRaise(&box->upperBound.z, grow.upperBound.z) || changed;
	return changed;
}

// Bounds only ever grow by min and max and marks are only ever set, so the tree ends the same
// whatever the order of the calls. A walk stops at an ancestor that already holds the box: whoever
// grew it carries the growth on up, and the ancestors above it already contain it.
void kvEnlargeProxyShared(kvDynamicTree* tree, int32_t proxyId, kvAABB aabb)
{
	if (kvIsProxyIndex(tree, proxyId) == false)
	{
		return;
	}
	kvTreeNode* nodes = tree->nodes;
	KV_ASSERT(kvIsLeaf(nodes + proxyId));

	// The leaf is this call's alone.
	nodes[proxyId].aabb = aabb;

	int32_t parentIndex = nodes[proxyId].parent;
	while (parentIndex != -1)
	{
		bool changed = kvSharedEnlargeBox(&nodes[parentIndex].aabb, aabb);
		std::atomic_ref<uint16_t>(nodes[parentIndex].flags).fetch_or(KV_TREE_NODE_ENLARGED, std::memory_order_relaxed);
		parentIndex = nodes[parentIndex].parent;
		if (changed == false)
		{
			break;
		}
	}

	while (parentIndex != -1)
	{
		uint16_t old =
			std::atomic_ref<uint16_t>(nodes[parentIndex].flags).fetch_or(KV_TREE_NODE_ENLARGED, std::memory_order_relaxed);
		if (old & KV_TREE_NODE_ENLARGED)
		{
			break;
		}
		parentIndex = nodes[parentIndex].parent;
	}
}

void kvDynamicTree_SetCategoryBits(kvDynamicTree* tree, int32_t proxyId, uint64_t categoryBits)
{
	if (kvIsProxyIndex(tree, proxyId) == false)
	{
		return;
	}
	kvTreeNode* nodes = tree->nodes;
	KV_ASSERT(kvIsLeaf(nodes + proxyId));

	nodes[proxyId].categoryBits = categoryBits;
	int32_t index = nodes[proxyId].parent;
	while (index != -1)
	{
		nodes[index].categoryBits = nodes[nodes[index].child1].categoryBits | nodes[nodes[index].child2].categoryBits;
		index = nodes[index].parent;
	}
}

uint64_t kvDynamicTree_GetCategoryBits(const kvDynamicTree* tree, int32_t proxyId)
{
	if (kvIsProxyIndex(tree, proxyId) == false)
	{
		return 0;
	}
	return tree->nodes[proxyId].categoryBits;
}

// Statistics

static inline bool kvHasRoot(const kvDynamicTree* tree)
{
	return tree->nodes != NULL && tree->root != -1;
}

int32_t kvDynamicTree_GetProxyCount(const kvDynamicTree* tree)
{
	return tree->proxyCount;
}

int32_t kvDynamicTree_GetHeight(const kvDynamicTree* tree)
{
	return kvHasRoot(tree) ? tree->nodes[tree->root].height : 0;
}

kvAABB kvDynamicTree_GetRootBounds(const kvDynamicTree* tree)
{
	if (kvHasRoot(tree) == false)
	{
		kvAABB empty = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f } };
		return empty;
	}
	return tree->nodes[tree->root].aabb;
}

float kvDynamicTree_GetAreaRatio(const kvDynamicTree* tree)
{
	if (kvHasRoot(tree) == false)
	{
		return 0.0f;
	}

	const kvTreeNode* nodes = tree->nodes;
	float totalArea = 0.0f;
	for (int32_t i = 0; i < tree->nodeCapacity; ++i)
	{
		const kvTreeNode* node = nodes + i;
		if ((node->flags & KV_TREE_NODE_ALLOCATED) == 0 || kvIsLeaf(node) || i == tree->root)
		{
			continue;
		}
		totalArea += kvArea(node->aabb);
	}

	// A lone leaf has no internal nodes; its root area may be zero.
	if (totalArea == 0.0f)
	{
		return 0.0f;
	}
	return totalArea / kvArea(nodes[tree->root].aabb);
}

int32_t kvDynamicTree_GetByteCount(const kvDynamicTree* tree)
{
	return (int32_t)sizeof(kvDynamicTree) + (int32_t)sizeof(kvTreeNode) * tree->nodeCapacity +
		   (int32_t)(sizeof(int32_t) + sizeof(kvAABB) + sizeof(kvVec3) + sizeof(int32_t)) * tree->rebuildCapacity;
}

// Consistency checks

// Walks the free list and the tree from the root with its own marks, so a cycle, a shared child or
// an index out of range is reported, never followed twice.
static bool kvCheckTreeNodes(const kvDynamicTree* tree, uint8_t* marks, int32_t* stack)
{
	const kvTreeNode* nodes = tree->nodes;
	const int32_t capacity = tree->nodeCapacity;
	int32_t freeCount = 0;
	for (int32_t i = tree->freeList; i != -1; i = nodes[i].next)
	{
		KV_CHECK(0 <= i && i < capacity && marks[i] == 0, "invalid tree: free list broken at slot %d", i);
		KV_CHECK(nodes[i].flags == 0, "invalid tree: free slot %d has flags %d", i, (int)nodes[i].flags);
		marks[i] = 1;
		freeCount += 1;
	}
	KV_CHECK(freeCount == capacity - tree->nodeCount, "invalid tree: %d free slots for %d of %d in use", freeCount,
			 tree->nodeCount, capacity);

	if (tree->root == -1)
	{
		KV_CHECK(tree->nodeCount == 0 && tree->proxyCount == 0, "invalid tree: no root but %d nodes and %d proxies",
				 tree->nodeCount, tree->proxyCount);
		return true;
	}
	KV_CHECK(0 <= tree->root && tree->root < capacity && marks[tree->root] == 0, "invalid tree: root %d", tree->root);
	KV_CHECK(nodes[tree->root].parent == -1, "invalid tree: root %d has a parent", tree->root);

	int32_t visited = 0;
	int32_t leaves = 0;
	int32_t stackCount = 0;
	stack[stackCount++] = tree->root;
	marks[tree->root] = 2;
	while (stackCount > 0)
	{
		int32_t i = stack[--stackCount];
		const kvTreeNode* node = nodes + i;
		visited += 1;
		KV_CHECK((node->flags & KV_TREE_NODE_ALLOCATED) != 0, "invalid tree: node %d in the tree is not allocated", i);
		if (node->flags & KV_TREE_NODE_LEAF)
		{
			leaves += 1;
			KV_CHECK(node->height == 0, "invalid tree: leaf %d has height %d", i, (int)node->height);
			KV_CHECK((node->flags & KV_TREE_NODE_ENLARGED) == 0, "invalid tree: leaf %d is marked enlarged", i);
			continue;
		}
		int32_t child1 = node->child1;
		int32_t child2 = node->child2;
		KV_CHECK(0 <= child1 && child1 < capacity && 0 <= child2 && child2 < capacity && marks[child1] == 0 &&
					 marks[child2] == 0 && child1 != child2,
				 "invalid tree: node %d has children %d and %d out of range, free or reached twice", i, child1, child2);
		const kvTreeNode* c1 = nodes + child1;
		const kvTreeNode* c2 = nodes + child2;
		KV_CHECK(c1->parent == i && c2->parent == i, "invalid tree: children of node %d do not name it as parent", i);
		int32_t height = 1 + (c1->height > c2->height ? c1->height : c2->height);
		KV_CHECK(node->height == height, "invalid tree: node %d has height %d, its children make %d", i,
				 (int)node->height, height);
		KV_CHECK(kvAABB_Contains(node->aabb, c1->aabb) && kvAABB_Contains(node->aabb, c2->aabb),
				 "invalid tree: box of node %d does not contain its children", i);
		KV_CHECK(node->categoryBits == (c1->categoryBits | c2->categoryBits),
				 "invalid tree: category bits of node %d are not those of its children", i);
		// Enlargement marks a node and every ancestor, so a marked node has a marked parent.
		KV_CHECK((node->flags & KV_TREE_NODE_ENLARGED) == 0 || node->parent == -1 ||
					 (nodes[node->parent].flags & KV_TREE_NODE_ENLARGED) != 0,
				 "invalid tree: enlarged node %d below an unmarked parent", i);
		marks[child1] = 2;
		marks[child2] = 2;
		stack[stackCount++] = child1;
		stack[stackCount++] = child2;
	}
	KV_CHECK(visited == tree->nodeCount, "invalid tree: %d nodes reached from the root, %d counted", visited,
			 tree->nodeCount);
	KV_CHECK(leaves == tree->proxyCount, "invalid tree: %d leaves, %d proxies counted", leaves, tree->proxyCount);
	KV_CHECK(tree->nodeCount == 2 * tree->proxyCount - 1, "invalid tree: %d nodes for %d proxies", tree->nodeCount,
			 tree->proxyCount);
	return true;
}

bool kvCheckDynamicTree(const kvDynamicTree* tree)
{
	KV_CHECK(tree->nodeCapacity >= 0 && (tree->nodes != NULL || tree->nodeCapacity == 0),
			 "invalid tree: %d slots without a node array", tree->nodeCapacity);
	KV_CHECK(0 <= tree->proxyCount && 0 <= tree->nodeCount && tree->nodeCount <= tree->nodeCapacity,
			 "invalid tree: %d nodes and %d proxies in %d slots", tree->nodeCount, tree->proxyCount, tree->nodeCapacity);
	if (tree->nodeCapacity == 0)
	{
		KV_CHECK(tree->root == -1 || (tree->root == 0 && tree->nodes == NULL && tree->nodeCount == 0),
				 "invalid tree: root %d without nodes", tree->root);
		KV_CHECK(tree->proxyCount == 0 && (tree->freeList == -1 || tree->freeList == 0),
				 "invalid tree: %d proxies without nodes", tree->proxyCount);
		return true;
	}

	int32_t capacity = tree->nodeCapacity;
	uint8_t* marks = (uint8_t*)kvAllocZeroed((size_t)capacity);
	// Every pushed node is marked first, so the stack never holds more than the slots.
	int32_t* stack = (int32_t*)kvAlloc((size_t)capacity * sizeof(int32_t));
	bool valid = kvCheckTreeNodes(tree, marks, stack);
	kvFree(stack, capacity * (int32_t)sizeof(int32_t));
	kvFree(marks, capacity);
	return valid;
}

bool kvCheckTreeNoEnlarged(const kvDynamicTree* tree)
{
	for (int32_t i = 0; i < tree->nodeCapacity; ++i)
	{
		const kvTreeNode* node = tree->nodes + i;
		KV_CHECK((node->flags & KV_TREE_NODE_ALLOCATED) == 0 || (node->flags & KV_TREE_NODE_ENLARGED) == 0,
				 "invalid tree: node %d is still marked enlarged", i);
	}
	return true;
}

void kvDynamicTree_Validate(const kvDynamicTree* tree)
{
	bool valid = kvCheckDynamicTree(tree);
	KV_ASSERT(valid);
	KV_UNUSED(valid);
}

void kvDynamicTree_ValidateNoEnlarged(const kvDynamicTree* tree)
{
	bool valid = kvCheckDynamicTree(tree) && kvCheckTreeNoEnlarged(tree);
	KV_ASSERT(valid);
	KV_UNUSED(valid);
}

// Rebuild

// Splits items at the middle of their centres' bounds along the widest axis; the index and
// centre arrays are permuted together.
static int32_t kvPartitionMid(int32_t* indices, kvVec3* centers, int32_t count)
{
	if (count <= 2)
	{
		return count / 2;
	}

	kvVec3 lowerBound = centers[0];
	kvVec3 upperBound = centers[0];
	for (int32_t i = 1; i < count; ++i)
	{
		lowerBound = kvMin(lowerBound, centers[i]);
		upperBound = kvMax(upperBound, centers[i]);
	}

	kvVec3 d = kvSub(upperBound, lowerBound);
	kvVec3 c = kvMulSV(0.5f, kvAdd(lowerBound, upperBound));

	int32_t axis;
	float pivot;
	if (d.x >= d.y && d.x >= d.z)
	{
		axis = 0;
		pivot = c.x;
	}
	else if (d.y >= d.z)
	{
		axis = 1;
		pivot = c.y;
	}
	else
	{
		axis = 2;
		pivot = c.z;
	}

	int32_t i1 = 0;
	int32_t i2 = count;
	while (i1 < i2)
	{
		while (i1 < i2 && kvGetComponent(centers[i1], axis) < pivot)
		{
			i1 += 1;
		}

		while (i1 < i2 && kvGetComponent(centers[i2 - 1], axis) >= pivot)
		{
			i2 -= 1;
		}

		if (i1 < i2)
		{
			int32_t tempIndex = indices[i1];
			indices[i1] = indices[i2 - 1];
			indices[i2 - 1] = tempIndex;

			kvVec3 tempCenter = centers[i1];
			centers[i1] = centers[i2 - 1];
			centers[i2 - 1] = tempCenter;

			i1 += 1;
			i2 -= 1;
		}
	}

	if (i1 > 0 && i1 < count)
	{
		return i1;
	}
	return count / 2;
}

typedef struct kvRebuildItem
{
	int32_t nodeIndex;
	int32_t childCount;
	int32_t startIndex;
	int32_t splitIndex;
	int32_t endIndex;
} kvRebuildItem;

// Top-down build over the collected items; returns the root node.
static int32_t kvBuildTree(kvDynamicTree* tree, int32_t leafCount)
{
	int32_t* leafIndices = tree->leafIndices;
	kvVec3* leafCenters = tree->leafCenters;

	if (leafCount == 1)
	{
		tree->nodes[leafIndices[0]].parent = -1;
		return leafIndices[0];
	}

	// Freed nodes are reused one for one, so the node array never moves here.
	kvTreeStack<kvRebuildItem> stack;
	kvStackInit(&stack);

	int32_t rootIndex = kvAllocateNode(tree);
	kvTreeNode* nodes = tree->nodes;

	kvRebuildItem rootItem;
	rootItem.nodeIndex = rootIndex;
	rootItem.childCount = -1;
	rootItem.startIndex = 0;
	rootItem.endIndex = leafCount;
	rootItem.splitIndex = leafCount == 2 ? 1 : kvPartitionMid(leafIndices, leafCenters, leafCount);
	kvStackPush(&stack, rootItem);

	while (true)
	{
		kvRebuildItem* item = stack.items + stack.count - 1;
		item->childCount += 1;

		if (item->childCount == 2)
		{
			if (stack.count == 1)
			{
				break;
			}

			kvRebuildItem* parentItem = stack.items + stack.count - 2;
			kvTreeNode* parentNode = nodes + parentItem->nodeIndex;
			if (parentItem->childCount == 0)
			{
				parentNode->child1 = item->nodeIndex;
			}
			else
			{
				parentNode->child2 = item->nodeIndex;
			}

			kvTreeNode* node = nodes + item->nodeIndex;
			node->parent = parentItem->nodeIndex;
			kvRefreshWithBox(nodes, node);
			stack.count -= 1;
			continue;
		}

		int32_t startIndex, endIndex;
		if (item->childCount == 0)
		{
			startIndex = item->startIndex;
			endIndex = item->splitIndex;
		}
		else
		{
			startIndex = item->splitIndex;
			endIndex = item->endIndex;
		}

		int32_t count = endIndex - startIndex;
		if (count == 1)
		{
			int32_t childIndex = leafIndices[startIndex];
			kvTreeNode* node = nodes + item->nodeIndex;
			if (item->childCount == 0)
			{
				node->child1 = childIndex;
			}
			else
			{
				node->child2 = childIndex;
			}
			nodes[childIndex].parent = item->nodeIndex;
			continue;
		}

		kvRebuildItem newItem;
		newItem.nodeIndex = kvAllocateNode(tree);
		newItem.childCount = -1;
		newItem.startIndex = startIndex;
		newItem.endIndex = endIndex;
		newItem.splitIndex =
			startIndex + (count == 2 ? count / 2 : kvPartitionMid(leafIndices + startIndex, leafCenters + startIndex, count));
		kvStackPush(&stack, newItem);
	}

	kvTreeNode* rootNode = nodes + rootIndex;
	rootNode->parent = -1;
	kvRefreshWithBox(nodes, rootNode);

	kvStackRelease(&stack);
	return rootIndex;
}

int32_t kvDynamicTree_Rebuild(kvDynamicTree* tree, bool fullBuild)
{
	int32_t proxyCount = tree->proxyCount;
	if (proxyCount == 0 || tree->nodes == NULL || tree->root == -1)
	{
		return 0;
	}

	if (tree->rebuildCapacity < proxyCount)
	{
		int32_t newCapacity = proxyCount + proxyCount / 2;

		kvFree(tree->leafIndices, tree->rebuildCapacity * (int32_t)sizeof(int32_t));
		tree->leafIndices = (int32_t*)kvAlloc((size_t)newCapacity * sizeof(int32_t));

		kvFree(tree->leafCenters, tree->rebuildCapacity * (int32_t)sizeof(kvVec3));
		tree->leafCenters = (kvVec3*)kvAlloc((size_t)newCapacity * sizeof(kvVec3));

		// The box and bin arrays are never allocated but are released with the same count.
		tree->rebuildCapacity = newCapacity;
	}

	// Collect the leaves and the subtrees that are kept whole; free everything above them.
	int32_t leafCount = 0;
	kvTreeStack<int32_t> stack;
	kvStackInit(&stack);

	kvTreeNode* nodes = tree->nodes;
	int32_t* leafIndices = tree->leafIndices;
	kvVec3* leafCenters = tree->leafCenters;

	int32_t nodeIndex = tree->root;
	while (true)
	{
		kvTreeNode* node = nodes + nodeIndex;
		if (kvIsLeaf(node) || (fullBuild == false && (node->flags & KV_TREE_NODE_ENLARGED) == 0))
		{
			leafIndices[leafCount] = nodeIndex;
			leafCenters[leafCount] = kvAABB_Center(node->aabb);
			leafCount += 1;

			node->parent = -1;

			if (stack.count == 0)
			{
				break;
			}
			nodeIndex = kvStackPop(&stack);
		}
		else
		{
			int32_t child1 = node->child1;
			int32_t child2 = node->child2;
			kvFreeNode(tree, nodeIndex);
			kvStackPush(&stack, child2);
			nodeIndex = child1;
		}
	}
	kvStackRelease(&stack);

	tree->root = kvBuildTree(tree, leafCount);
	return leafCount;
}

// Traversals

// Fetches the children of nodes[index] ahead of their tests; a leaf (whose child fields hold its
// user value) fetches itself.
__attribute__((always_inline)) static inline void kvPrefetchGrandchildren(const kvTreeNode* nodes, int32_t index,
																		  const kvTreeNode* node)
{
	bool leaf = kvIsLeaf(node);
	int32_t first = leaf ? index : node->child1;
	int32_t second = leaf ? index : node->child2;
	__builtin_prefetch(nodes + first);
	__builtin_prefetch(nodes + second);
}

static inline bool kvQueryMayHitNode(const kvTreeNode* node, kvAABB box, uint64_t maskBits, bool requireAllBits)
{
	kvAABB a = node->aabb;
	bool apart = (box.lowerBound.x > a.upperBound.x) | (box.lowerBound.y > a.upperBound.y) |
				 (box.lowerBound.z > a.upperBound.z) | (a.lowerBound.x > box.upperBound.x) |
				 (a.lowerBound.y > box.upperBound.y) | (a.lowerBound.z > box.upperBound.z);
	return (apart == false) & kvPassesCategory(node->categoryBits, maskBits, requireAllBits);
}

// As the casts do, the children are tested before they are pushed. child2 would pop first: its pop
// is counted here and a child2 that passes is gone on with at once; child1 keeps its slot, as -1
// when it fails, unless child2 failed too and child1 is the next pop.
kvTreeStats kvDynamicTree_Query(const kvDynamicTree* tree, kvAABB box, uint64_t maskBits, bool requireAllBits,
								kvTreeQueryFcn* callback, void* context)
{
	kvTreeStats stats = { 0, 0 };
	if (tree->nodeCount == 0 || tree->nodes == NULL)
	{
		return stats;
	}

	const kvTreeNode* nodes = tree->nodes;
	kvTreeStack<int32_t> stack;
	kvStackInit(&stack);

	stats.nodeVisits = 1;
	int32_t nodeIndex = tree->root;
	if (nodeIndex != -1 && kvQueryMayHitNode(nodes + nodeIndex, box, maskBits, requireAllBits) == false)
	{
		nodeIndex = -1;
	}

	while (nodeIndex != -1)
	{
		const kvTreeNode* node = nodes + nodeIndex;
		if (kvIsLeaf(node))
		{
			stats.leafVisits += 1;
			if (callback(nodeIndex, node->userData, context) == false)
			{
				break;
			}
		}
		else
		{
			int32_t child1 = node->child1;
			int32_t child2 = node->child2;
			const kvTreeNode* node1 = nodes + child1;
			const kvTreeNode* node2 = nodes + child2;
			bool hit1 = kvQueryMayHitNode(node1, box, maskBits, requireAllBits);
			bool hit2 = kvQueryMayHitNode(node2, box, maskBits, requireAllBits);
			kvPrefetchGrandchildren(nodes, child1, node1);
			kvPrefetchGrandchildren(nodes, child2, node2);

			if (stack.count + 2 > stack.capacity)
			{
				kvStackGrow(&stack);
			}
			stack.items[stack.count] = hit1 ? child1 : -1;
			stack.count += hit2 ? 1 : 0;
			stats.nodeVisits += hit2 ? 1 : 2;
			nodeIndex = hit2 ? child2 : (hit1 ? child1 : -1);
			if (nodeIndex != -1)
			{
				continue;
			}
		}

		nodeIndex = -1;
		while (stack.count > 0)
		{
			nodeIndex = kvStackPop(&stack);
			stats.nodeVisits += 1;
			if (nodeIndex != -1)
			{
				break;
			}
		}
	}

	kvStackRelease(&stack);
	return stats;
}

// Squared distance from a point to a box; zero inside.
static inline float kvDistanceSquaredToBox(kvVec3 point, kvAABB box)
{
	kvVec3 closest = kvClamp(point, box.lowerBound, box.upperBound);
	return kvDistanceSquared(point, closest);
}

typedef struct kvClosestEntry
{
	int32_t nodeIndex;
	float distanceSquared;
} kvClosestEntry;

kvTreeStats kvDynamicTree_QueryClosest(const kvDynamicTree* tree, kvVec3 point, uint64_t maskBits, bool requireAllBits,
									   kvTreeQueryClosestFcn* callback, void* context, float* bestDistanceSquared)
{
	kvTreeStats stats = { 0, 0 };
	if (tree->nodeCount == 0 || tree->nodes == NULL)
	{
		return stats;
	}

	const kvTreeNode* nodes = tree->nodes;
	float best = *bestDistanceSquared;

	kvTreeStack<kvClosestEntry> stack;
	kvStackInit(&stack);
	kvStackPush(&stack, kvClosestEntry{ tree->root, kvDistanceSquaredToBox(point, nodes[tree->root].aabb) });

	while (stack.count > 0)
	{
		kvClosestEntry entry = kvStackPop(&stack);
		stats.nodeVisits += 1;
		if (entry.nodeIndex == -1)
		{
			continue;
		}

		const kvTreeNode* node = nodes + entry.nodeIndex;

		// A NaN distance fails the comparison and is pruned.
		if (kvPassesCategory(node->categoryBits, maskBits, requireAllBits) == false || (best > entry.distanceSquared) == false)
		{
			continue;
		}

		if (kvIsLeaf(node))
		{
			float distanceSquared = callback(entry.nodeIndex, node->userData, context, best);
			if (distanceSquared < best)
			{
				best = distanceSquared;
			}
			stats.leafVisits += 1;
		}
		else
		{
			int32_t child1 = node->child1;
			int32_t child2 = node->child2;
			float d1 = kvDistanceSquaredToBox(point, nodes[child1].aabb);
			float d2 = kvDistanceSquaredToBox(point, nodes[child2].aabb);

			// Nearer child on top; child1 wins ties.
			if (d1 <= d2)
			{
				kvStackPush(&stack, kvClosestEntry{ child2, d2 });
				kvStackPush(&stack, kvClosestEntry{ child1, d1 });
			}
			else
			{
				kvStackPush(&stack, kvClosestEntry{ child1, d1 });
				kvStackPush(&stack, kvClosestEntry{ child2, d2 });
			}
		}
	}

	kvStackRelease(&stack);
	*bestDistanceSquared = best;
	return stats;
}

// What a cast walk fixes before its first node: the path's origin, direction and its absolute
// value, the half extents the node boxes are grown by, and the filter; and the current path box
// (segment or swept box), which shrinks as callbacks clip the fraction.
typedef struct kvCastWalk
{
	uint64_t maskBits;
	kvAABB pathBox;
	// Lanes x, y, z (lane w is never read): d and |d| turned for the cross products.
	kvFloatW p1W, dYZX, dZXY, absDYZX, absDZXY, extensionW, pathLowerW, pathUpperW;
	// The callback's record of a leaf is at leafBase + user value * leafStride; a null base
	// fetches the leaf node itself.
	const char* leafBase;
	uint64_t leafStride;
} kvCastWalk;

static inline void kvSetCastPath(kvCastWalk* walk, kvAABB pathBox)
{
	walk->pathBox = pathBox;
	walk->pathLowerW = kvMakeW(kvFloatTag{}, pathBox.lowerBound.x, pathBox.lowerBound.y, pathBox.lowerBound.z, 0.0f);
	walk->pathUpperW = kvMakeW(kvFloatTag{}, pathBox.upperBound.x, pathBox.upperBound.y, pathBox.upperBound.z, 0.0f);
}

static inline kvCastWalk kvMakeCastWalk(kvVec3 p1, kvVec3 d, kvVec3 extension, uint64_t maskBits, kvAABB pathBox)
{
	kvCastWalk walk;
	walk.maskBits = maskBits;
	kvFloatTag tag;
	kvFloatW dW = kvMakeW(tag, d.x, d.y, d.z, 0.0f);
	kvFloatW absDW = kvAndNotW(kvSplatW(tag, -0.0f), dW);
	walk.p1W = kvMakeW(tag, p1.x, p1.y, p1.z, 0.0f);
	walk.dYZX = kvRotateYZXW(dW);
	walk.dZXY = kvRotateZXYW(dW);
	walk.absDYZX = kvRotateYZXW(absDW);
	walk.absDZXY = kvRotateZXYW(absDW);
	walk.extensionW = kvMakeW(tag, extension.x, extension.y, extension.z, 0.0f);
	walk.leafBase = NULL;
	walk.leafStride = 0;
	kvSetCastPath(&walk, pathBox);
	return walk;
}

// Whether a node may be hit: category, overlap with the current path box and the separating
// axes, with no branches. Only the overlap depends on the fraction. Writes the squared distance
// from p1 to the box centre, the order key of the children. Lane by lane this is the scalar
// segment test, so the vector and scalar builds agree bit for bit.
template <bool requireAllBits>
__attribute__((always_inline)) static inline bool kvCastMayHitNode(const kvCastWalk* walk, const kvTreeNode* node,
																   float* distanceSquared)
{
	uint64_t common = node->categoryBits & walk->maskBits;
	bool category = requireAllBits ? common == walk->maskBits : common != 0;

	// lower = (lx, ly, lz, ux) and upper = (ux, uy, uz, next field): lane w is never read.
	static_assert(offsetof(kvTreeNode, aabb) + sizeof(kvAABB) + sizeof(float) <= sizeof(kvTreeNode),
				  "the upper load stays inside the node");
	kvFloatTag tag;
	const float* b = &node->aabb.lowerBound.x;
	kvFloatW lower = kvLoadW(tag, b);
	kvFloatW upper = kvLoadW(tag, b + 3);
	kvFloatW half = kvSplatW(tag, 0.5f);
	kvFloatW c = kvMulW(half, kvAddW(lower, upper));
	kvFloatW h = kvAddW(kvMulW(half, kvSubW(upper, lower)), walk->extensionW);
	kvFloatW q = kvSubW(walk->p1W, c);

	kvFloatW qq = kvMulW(q, q);
	*distanceSquared = (kvGetLaneW(qq, 0) + kvGetLaneW(qq, 1)) + kvGetLaneW(qq, 2);

	// d x q = d.yzx * q.zxy - d.zxy * q.yzx, against |d|.yzx * h.zxy + |d|.zxy * h.yzx.
	kvFloatW t = kvSubW(kvMulW(walk->dYZX, kvRotateZXYW(q)), kvMulW(walk->dZXY, kvRotateYZXW(q)));
	kvFloatW bound = kvAddW(kvMulW(walk->absDYZX, kvRotateZXYW(h)), kvMulW(walk->absDZXY, kvRotateYZXW(h)));
	kvFloatW absT = kvAndNotW(kvSplatW(tag, -0.0f), t);
	int32_t axes = kvMoveMaskW(kvGreaterEqualW(bound, absT)) & 7;
	kvFloatW apartW = kvOrW(kvGreaterW(walk->pathLowerW, upper), kvGreaterW(lower, walk->pathUpperW));
	int32_t apart = kvMoveMaskW(apartW) & 7;
	return (axes == 7) & (apart == 0) & category;
}

// Fetches the children of an internal node about to be tested. For a leaf it fetches the
// callback's record of the leaf (or the leaf itself) instead; the choice is a mask rather than
// a branch, since near the leaves it is as unpredictable as the path.
template <bool fetchRecord>
__attribute__((always_inline)) static inline void kvPrefetchCastChildren(const kvTreeNode* nodes, const kvTreeNode* node,
																		 const kvCastWalk* walk)
{
	uintptr_t leaf = (uintptr_t)0 - (uintptr_t)((node->flags & KV_TREE_NODE_LEAF) != 0);
	uintptr_t first = (uintptr_t)(nodes + node->child1);
	uintptr_t second = (uintptr_t)(nodes + node->child2);
	uintptr_t self = (uintptr_t)node;
	uintptr_t record = fetchRecord ? (uintptr_t)walk->leafBase + node->userData * walk->leafStride : self;
	first ^= (first ^ record) & leaf;
	second ^= (second ^ self) & leaf;
	// Half the 48-byte nodes straddle two cache lines: fetch both ends.
	__builtin_prefetch((const char*)first);
	__builtin_prefetch((const char*)first + sizeof(kvTreeNode) - 1);
	__builtin_prefetch((const char*)second);
	__builtin_prefetch((const char*)second + sizeof(kvTreeNode) - 1);
}

// Tests both children of an internal node at once. The full walk would push both, the one whose
// centre is nearer to p1 on top (child2 on a tie), and pop the nearer at once: that pop is
// counted here and, when the nearer child may be hit, it is returned to go on with. The farther
// one keeps its slot, as a -1 entry when it fails (counted when that slot pops, after the nearer
// subtree), unless the nearer failed too: then it is the next pop, counted and returned, or
// skipped. The stack holds what the full walk's stack would, and the counts agree pop for pop.
// -1 when the next node must come from the stack.
template <bool requireAllBits, bool fetchRecord>
__attribute__((always_inline)) static inline int32_t kvPushCastChildren(kvTreeStack<int32_t>* stack, const kvTreeNode* nodes,
																	 const kvTreeNode* node, const kvCastWalk* walk,
																	 kvTreeStats* stats)
{
	int32_t child1 = node->child1;
	int32_t child2 = node->child2;
	const kvTreeNode* node1 = nodes + child1;
	const kvTreeNode* node2 = nodes + child2;
	float d1, d2;
	bool hit1 = kvCastMayHitNode<requireAllBits>(walk, node1, &d1);
	bool hit2 = kvCastMayHitNode<requireAllBits>(walk, node2, &d2);

	// Which child is nearer is a coin toss to the branch predictor: select with masks.
	int32_t firstIs1 = -(int32_t)(d1 < d2);
	int32_t swap = (child1 ^ child2) & firstIs1;
	int32_t nearChild = child2 ^ swap;
	int32_t farChild = child1 ^ swap;
	int32_t hitSwap = ((int32_t)hit1 ^ (int32_t)hit2) & firstIs1;
	bool nearHit = ((int32_t)hit2 ^ hitSwap) != 0;
	bool farHit = ((int32_t)hit1 ^ hitSwap) != 0;

	// The grandchildren an internal child will test, fetched while the walk goes on.
	kvPrefetchCastChildren<fetchRecord>(nodes, node1, walk);
	kvPrefetchCastChildren<fetchRecord>(nodes, node2, walk);

	if (stack->count + 2 > stack->capacity)
	{
		kvStackGrow(stack);
	}
	stack->items[stack->count] = farHit ? farChild : -1;
	stack->count += nearHit ? 1 : 0;
	stats->nodeVisits += nearHit ? 1 : 2;
	return nearHit ? nearChild : (farHit ? farChild : -1);
}

// Pops until an entry that still may be hit: -1 entries and nodes the clipped path box no longer
// overlaps are counted and skipped. Only entries below *staleBelow were pushed before the last
// clip and need the overlap again; the slots at and above it were filled since. -1 when the
// stack runs out.
__attribute__((always_inline)) static inline int32_t kvPopCastNode(kvTreeStack<int32_t>* stack, const kvTreeNode* nodes,
																   kvAABB pathBox, int32_t* staleBelow, kvTreeStats* stats)
{
	while (stack->count > 0)
	{
		int32_t nodeIndex = kvStackPop(stack);
		stats->nodeVisits += 1;
		bool stale = stack->count < *staleBelow;
		if (stale)
		{
			*staleBelow = stack->count;
		}
		if (nodeIndex != -1 && (stale == false || kvAABB_Overlaps(nodes[nodeIndex].aabb, pathBox)))
		{
			return nodeIndex;
		}
	}
	return -1;
}

// The filter rule and the record fetch are fixed per walk, out of the node loop.
template <bool requireAllBits, bool fetchRecord>
static kvTreeStats kvRayCastWalk(const kvDynamicTree* tree, const kvRayCastInput* input, uint64_t maskBits,
								 kvTreeRayCastFcn* callback, void* context, const void* leafBase, int32_t leafStride)
{
	kvTreeStats stats = { 0, 0 };
	if (tree->nodeCount == 0 || tree->nodes == NULL)
	{
		return stats;
	}

	const kvTreeNode* nodes = tree->nodes;
	kvVec3 p1 = input->origin;
	kvVec3 d = input->translation;
	float maxFraction = input->maxFraction;

	kvVec3 p2 = kvMulAdd(p1, maxFraction, d);
	kvAABB segmentBox = { kvMin(p1, p2), kvMax(p1, p2) };
	kvCastWalk walk = kvMakeCastWalk(p1, d, kvVec3_zero, maskBits, segmentBox);
	walk.leafBase = (const char*)leafBase;
	walk.leafStride = (uint64_t)leafStride;

	kvRayCastInput subInput = *input;

	kvTreeStack<int32_t> stack;
	kvStackInit(&stack);

	// The root is popped first; every later node is tested with its sibling before it is pushed.
	stats.nodeVisits = 1;
	int32_t staleBelow = 0;
	float rootDistance;
	int32_t nodeIndex = tree->root;
	if (nodeIndex != -1 && kvCastMayHitNode<requireAllBits>(&walk, nodes + nodeIndex, &rootDistance) == false)
	{
		nodeIndex = -1;
	}

	while (nodeIndex != -1)
	{
		const kvTreeNode* node = nodes + nodeIndex;
		if (kvIsLeaf(node))
		{
			stats.leafVisits += 1;
			subInput.maxFraction = maxFraction;
			float value = callback(&subInput, nodeIndex, node->userData, context);
			if (value == 0.0f)
			{
				break;
			}

			if (0.0f < value && value <= maxFraction)
			{
				maxFraction = value;
				p2 = kvMulAdd(p1, maxFraction, d);
				segmentBox.lowerBound = kvMin(p1, p2);
				segmentBox.upperBound = kvMax(p1, p2);
				kvSetCastPath(&walk, segmentBox);
				staleBelow = stack.count;
			}
		}
		else
		{
			nodeIndex = kvPushCastChildren<requireAllBits, fetchRecord>(&stack, nodes, node, &walk, &stats);
			if (nodeIndex != -1)
			{
				continue;
			}
		}
		nodeIndex = kvPopCastNode(&stack, nodes, segmentBox, &staleBelow, &stats);
	}

	kvStackRelease(&stack);
	return stats;
}

// The box swept from t = 0 to t = maxFraction.
static inline kvAABB kvSweptBox(kvAABB box, kvVec3 translation, float maxFraction)
{
	kvVec3 delta = kvMulSV(maxFraction, translation);
	kvAABB swept;
	swept.lowerBound = kvMin(box.lowerBound, kvAdd(box.lowerBound, delta));
	swept.upperBound = kvMax(box.upperBound, kvAdd(box.upperBound, delta));
	return swept;
}

template <bool requireAllBits, bool fetchRecord>
static kvTreeStats kvBoxCastWalk(const kvDynamicTree* tree, const kvBoxCastInput* input, uint64_t maskBits,
								 kvTreeBoxCastFcn* callback, void* context, const void* leafBase, int32_t leafStride)
{
	kvTreeStats stats = { 0, 0 };
	if (tree->nodeCount == 0 || tree->nodes == NULL)
	{
		return stats;
	}

	const kvTreeNode* nodes = tree->nodes;
	// Node boxes grown by the moving box's half extents, tested against the centre's path.
	kvVec3 d = input->translation;
	float maxFraction = input->maxFraction;

	kvAABB sweptBox = kvSweptBox(input->box, d, maxFraction);
	kvCastWalk walk = kvMakeCastWalk(kvAABB_Center(input->box), d, kvAABB_Extents(input->box), maskBits, sweptBox);
	walk.leafBase = (const char*)leafBase;
	walk.leafStride = (uint64_t)leafStride;
	kvBoxCastInput subInput = *input;

	kvTreeStack<int32_t> stack;
	kvStackInit(&stack);

	stats.nodeVisits = 1;
	int32_t staleBelow = 0;
	float rootDistance;
	int32_t nodeIndex = tree->root;
	if (nodeIndex != -1 && kvCastMayHitNode<requireAllBits>(&walk, nodes + nodeIndex, &rootDistance) == false)
	{
		nodeIndex = -1;
	}

	while (nodeIndex != -1)
	{
		const kvTreeNode* node = nodes + nodeIndex;
		if (kvIsLeaf(node))
		{
			stats.leafVisits += 1;
			subInput.maxFraction = maxFraction;
			float value = callback(&subInput, nodeIndex, node->userData, context);
			if (value == 0.0f)
			{
				break;
			}

			if (0.0f < value && value < maxFraction)
			{
				maxFraction = value;
				sweptBox = kvSweptBox(input->box, d, maxFraction);
				kvSetCastPath(&walk, sweptBox);
				staleBelow = stack.count;
			}
		}
		else
		{
			nodeIndex = kvPushCastChildren<requireAllBits, fetchRecord>(&stack, nodes, node, &walk, &stats);
			if (nodeIndex != -1)
			{
				continue;
			}
		}
		nodeIndex = kvPopCastNode(&stack, nodes, sweptBox, &staleBelow, &stats);
	}

	kvStackRelease(&stack);
	return stats;
}

kvTreeStats kvDynamicTree_RayCast(const kvDynamicTree* tree, const kvRayCastInput* input, uint64_t maskBits, bool requireAllBits,
								  kvTreeRayCastFcn* callback, void* context)
{
	return kvDynamicTree_RayCastFetching(tree, input, maskBits, requireAllBits, callback, context, NULL, 0);
}

kvTreeStats kvDynamicTree_RayCastFetching(const kvDynamicTree* tree, const kvRayCastInput* input, uint64_t maskBits,
										  bool requireAllBits, kvTreeRayCastFcn* callback, void* context,
										  const void* leafBase, int32_t leafStride)
{
	if (leafBase == NULL)
	{
		return requireAllBits ? kvRayCastWalk<true, false>(tree, input, maskBits, callback, context, NULL, 0)
							  : kvRayCastWalk<false, false>(tree, input, maskBits, callback, context, NULL, 0);
	}
	return requireAllBits ? kvRayCastWalk<true, true>(tree, input, maskBits, callback, context, leafBase, leafStride)
						  : kvRayCastWalk<false, true>(tree, input, maskBits, callback, context, leafBase, leafStride);
}

kvTreeStats kvDynamicTree_BoxCast(const kvDynamicTree* tree, const kvBoxCastInput* input, uint64_t maskBits, bool requireAllBits,
								  kvTreeBoxCastFcn* callback, void* context)
{
	return kvDynamicTree_BoxCastFetching(tree, input, maskBits, requireAllBits, callback, context, NULL, 0);
}

kvTreeStats kvDynamicTree_BoxCastFetching(const kvDynamicTree* tree, const kvBoxCastInput* input, uint64_t maskBits,
										  bool requireAllBits, kvTreeBoxCastFcn* callback, void* context,
										  const void* leafBase, int32_t leafStride)
{
	if (leafBase == NULL)
	{
		return requireAllBits ? kvBoxCastWalk<true, false>(tree, input, maskBits, callback, context, NULL, 0)
							  : kvBoxCastWalk<false, false>(tree, input, maskBits, callback, context, NULL, 0);
	}
	return requireAllBits ? kvBoxCastWalk<true, true>(tree, input, maskBits, callback, context, leafBase, leafStride)
						  : kvBoxCastWalk<false, true>(tree, input, maskBits, callback, context, leafBase, leafStride);
}

// Structural check of outside tree bytes

// The header's counts and entry indices against the capacity, before any slot is read.
static bool kvIsValidTreeCounts(int32_t nodeCapacity, int32_t root, int32_t nodeCount, int32_t proxyCount, int32_t freeList)
{
	if (nodeCapacity < 0 || nodeCount < 0 || nodeCount > nodeCapacity || proxyCount < 0 || proxyCount > nodeCount)
	{
		return false;
	}
	if (nodeCapacity == 0)
	{
		return root == -1 && nodeCount == 0 && proxyCount == 0 && freeList == -1;
	}
	if (root == -1 ? (nodeCount != 0 || proxyCount != 0) : (root < 0 || root >= nodeCapacity))
	{
		return false;
	}
	return freeList == -1 ? nodeCount == nodeCapacity : (0 <= freeList && freeList < nodeCapacity);
}

bool kvIsValidTreeNodes(const kvTreeNode* nodes, int32_t nodeCapacity, int32_t root, int32_t nodeCount, int32_t proxyCount,
						int32_t freeList)
{
	if (kvIsValidTreeCounts(nodeCapacity, root, nodeCount, proxyCount, freeList) == false)
	{
		return false;
	}
	if (nodeCapacity == 0 || nodes == NULL)
	{
		return nodeCapacity == 0 && nodes == NULL;
	}

	for (int32_t i = 0; i < nodeCapacity; ++i)
	{
		const kvAABB* box = &nodes[i].aabb;
		if (kvIsValidVec3(box->lowerBound) == false || kvIsValidVec3(box->upperBound) == false)
		{
			return false;
		}
	}

	// 1: on the free list, 2: reached from the root.
	uint8_t* marks = (uint8_t*)kvAllocZeroed((size_t)nodeCapacity);
	int32_t* order = (int32_t*)kvAlloc((size_t)nodeCapacity * sizeof(int32_t));
	int32_t* stack = (int32_t*)kvAlloc((size_t)nodeCapacity * sizeof(int32_t));
	bool valid = true;

	int32_t freeCount = 0;
	for (int32_t index = freeList; index != -1; index = nodes[index].next)
	{
		if (index < 0 || index >= nodeCapacity || marks[index] != 0 || nodes[index].flags != 0)
		{
			valid = false;
			break;
		}
		marks[index] = 1;
		freeCount += 1;
	}
	valid = valid && freeCount == nodeCapacity - nodeCount;

	int32_t orderCount = 0;
	int32_t leafCount = 0;
	if (valid && root != -1)
	{
		valid = nodes[root].parent == -1;

		// Every pushed node has a distinct, checked parent, so at most nodeCapacity are pushed.
		int32_t stackCount = 0;
		stack[stackCount++] = root;
		while (valid && stackCount > 0)
		{
			int32_t index = stack[--stackCount];
			const kvTreeNode* node = nodes + index;
			uint16_t flags = node->flags;
			if (marks[index] != 0 || (flags & KV_TREE_NODE_ALLOCATED) == 0 ||
				(flags & ~(KV_TREE_NODE_ALLOCATED | KV_TREE_NODE_ENLARGED | KV_TREE_NODE_LEAF)) != 0)
			{
				valid = false;
				break;
			}
			marks[index] = 2;
			order[orderCount++] = index;

			if (flags & KV_TREE_NODE_LEAF)
			{
				valid = node->height == 0;
				leafCount += 1;
				continue;
			}

			int32_t child1 = node->child1;
			int32_t child2 = node->child2;
			if (child1 < 0 || child1 >= nodeCapacity || child2 < 0 || child2 >= nodeCapacity || child1 == child2 ||
				nodes[child1].parent != index || nodes[child2].parent != index || stackCount + 2 > nodeCapacity)
			{
				valid = false;
				break;
			}
			stack[stackCount++] = child1;
			stack[stackCount++] = child2;
		}
	}

	valid = valid && orderCount == nodeCount && leafCount == proxyCount;

	// Children come after their parent in the visit order, so a backward pass sees them first.
	for (int32_t i = orderCount - 1; valid && i >= 0; --i)
	{
		const kvTreeNode* node = nodes + order[i];
		if (node->flags & KV_TREE_NODE_LEAF)
		{
			continue;
		}
		int32_t height = 1 + kvMaxInt(nodes[node->child1].height, nodes[node->child2].height);
		valid = node->height == height;
	}

	kvFree(stack, nodeCapacity * (int32_t)sizeof(int32_t));
	kvFree(order, nodeCapacity * (int32_t)sizeof(int32_t));
	kvFree(marks, nodeCapacity);
	return valid;
}

// Tree file

#define KV_TREE_FILE_HEADER_SIZE 80

void kvDynamicTree_Save(const kvDynamicTree* tree, const char* path)
{
	// Written beside the target and renamed over it, so a failed write never replaces a good file.
	size_t pathLength = strlen(path);
	int32_t tempSize = (int32_t)(pathLength + 5);
	char* tempPath = (char*)kvAlloc((size_t)tempSize);
	memcpy(tempPath, path, pathLength);
	memcpy(tempPath + pathLength, ".tmp", 5);

	FILE* file = fopen(tempPath, "wb");
	if (file == NULL)
	{
		kvLog("cannot open %s for writing", tempPath);
		kvFree(tempPath, tempSize);
		return;
	}

	kvDynamicTree header = *tree;
	uint8_t bytes[KV_TREE_FILE_HEADER_SIZE];
	memcpy(bytes, &header, sizeof(bytes));
	memset(bytes + 8, 0, 8);
	memset(bytes + 40, 0, 36);

	bool ok = fwrite(bytes, sizeof(bytes), 1, file) == 1;
	if (ok && tree->nodeCapacity > 0 && tree->nodes != NULL)
	{
		ok = fwrite(tree->nodes, sizeof(kvTreeNode), (size_t)tree->nodeCapacity, file) == (size_t)tree->nodeCapacity;
	}
	ok = fclose(file) == 0 && ok;

	if (ok && rename(tempPath, path) != 0)
	{
		ok = false;
	}

	if (ok == false)
	{
		kvLog("failed to write tree file %s", path);
		remove(tempPath);
	}
	kvFree(tempPath, tempSize);
}

static kvDynamicTree kvZeroTree(void)
{
	kvDynamicTree tree;
	memset(&tree, 0, sizeof(tree));
	return tree;
}

kvDynamicTree kvDynamicTree_Load(const char* path, float scale)
{
	if (path == NULL || kvIsValidFloat(scale) == false || (scale > 0.0f) == false)
	{
		kvLog("kvDynamicTree_Load: %s", path == NULL ? "path is null" : "scale must be finite and positive");
		return kvZeroTree();
	}

	FILE* file = fopen(path, "rb");
	if (file == NULL)
	{
		kvLog("kvDynamicTree_Load: %s: cannot be opened", path);
		return kvZeroTree();
	}

	// The file length bounds every count before anything is allocated.
	int64_t fileSize = -1;
	if (fseek(file, 0, SEEK_END) == 0)
	{
		fileSize = (int64_t)ftell(file);
	}
	if (fileSize < KV_TREE_FILE_HEADER_SIZE || fseek(file, 0, SEEK_SET) != 0)
	{
		kvLog("kvDynamicTree_Load: %s: shorter than the header", path);
		fclose(file);
		return kvZeroTree();
	}

	uint8_t bytes[KV_TREE_FILE_HEADER_SIZE];
	if (fread(bytes, sizeof(bytes), 1, file) != 1)
	{
		kvLog("kvDynamicTree_Load: %s: the header cannot be read", path);
		fclose(file);
		return kvZeroTree();
	}

	kvDynamicTree tree;
	memcpy(&tree, bytes, sizeof(tree));
	tree.nodes = NULL;
	memset((uint8_t*)&tree + 40, 0, 36);

	int64_t nodeBytes = (int64_t)tree.nodeCapacity * (int64_t)sizeof(kvTreeNode);
	int64_t maxNodeBytes = (int64_t)INT32_MAX - KV_TREE_FILE_HEADER_SIZE;
	if (tree.magic != KV_DYNAMIC_TREE_MAGIC || nodeBytes > fileSize - KV_TREE_FILE_HEADER_SIZE || nodeBytes > maxNodeBytes ||
		kvIsValidTreeCounts(tree.nodeCapacity, tree.root, tree.nodeCount, tree.proxyCount, tree.freeList) == false)
	{
		kvLog("kvDynamicTree_Load: %s: the header's tag, counts or indices are wrong", path);
		fclose(file);
		return kvZeroTree();
	}

	if (tree.nodeCapacity > 0)
	{
		tree.nodes = (kvTreeNode*)kvAlloc((size_t)nodeBytes);
		if (fread(tree.nodes, sizeof(kvTreeNode), (size_t)tree.nodeCapacity, file) != (size_t)tree.nodeCapacity)
		{
			kvLog("kvDynamicTree_Load: %s: the nodes cannot be read", path);
			kvFree(tree.nodes, (int32_t)nodeBytes);
			fclose(file);
			return kvZeroTree();
		}

		for (int32_t i = 0; i < tree.nodeCapacity; ++i)
		{
			kvAABB* box = &tree.nodes[i].aabb;
			box->lowerBound = kvMulSV(scale, box->lowerBound);
			box->upperBound = kvMulSV(scale, box->upperBound);
		}
	}
	fclose(file);

	// Scaled first, so that a box that overflows once scaled is refused with the malformed.
	if (kvIsValidTreeNodes(tree.nodes, tree.nodeCapacity, tree.root, tree.nodeCount, tree.proxyCount, tree.freeList) == false)
	{
		kvLog("kvDynamicTree_Load: %s: the nodes are malformed or hold non-finite boxes", path);
		kvFree(tree.nodes, (int32_t)nodeBytes);
		return kvZeroTree();
	}

	return tree;
}
