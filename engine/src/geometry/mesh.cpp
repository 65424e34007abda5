// Triangle meshes: block access and validation, the builder with welding and its BVH, edge
// identification, the makers and the queries.
#include "geometry/mesh.h"

#include "core/core.h"
#include "geometry/triangle.h"
#include "core/timer.h"

#include <string.h>

// Turns vertex and index arrays into one contiguous block whose arrays are found by byte offsets
// from its header, and answers box, ray and shape queries on it. kvCreateMesh welds vertices,
// drops thin triangles, builds a pre-order tree, copies the triangles in leaf order, then marks
// edges and hashes last; the shape makers feed it. The validator and the walks follow one
// traversal rule: the first child is the next node, the second lies a stored distance ahead.
// Queries divide their boxes and paths by the scale to walk the unscaled tree.
KV_HASH_MAP_FUNCTIONS(kvVertexMap, kvHashMapIntegerHash, kvHashMapEqualKeys)
KV_HASH_MAP_FUNCTIONS(kvEdgeMap, kvHashMapIntegerHash, kvHashMapEqualKeys)

// Largest block the allocation hooks can count.
#define KV_MESH_MAX_BYTES 0x7FFFFFEFll

static inline int64_t kvRoundUp8(int64_t n)
{
	// Adding 7 and clearing the low three bits moves n up to the next multiple of 8 and leaves
	// multiples alone: 13 becomes 20, then 16, while 16 becomes 23, then 16.
	return (n + 7) & ~(int64_t)7;
}

// The info word packs two things: the low two bits hold the split axis 0 to 2 or the leaf mark,
// the upper 30 bits a value. An inner node on axis 1 whose second child lies 5 nodes ahead stores
// 5 * 4 + 1 = 21, which reads back as 21 & 3 = 1 and 21 >> 2 = 5.
static inline uint32_t kvNodeKind(const kvMeshNode* node)
{
	return node->info & 3u;
}

// For a leaf this is its triangle count, for an inner node the distance in nodes to its second
// child. The first child needs no link, since pre-order puts it right after its parent.
static inline int32_t kvNodeValue(const kvMeshNode* node)
{
	return (int32_t)(node->info >> 2);
}

// An odd number of negative factors flips the winding, so (-1, 1, 1) counts as mirrored while (-1,
// -1, 1) is only a turn.
static inline bool kvIsMirrored(kvVec3 scale)
{
	return scale.x * scale.y * scale.z < 0.0f;
}

// Block access

static inline const uint8_t* kvMeshArray(const kvMesh* mesh, int32_t offset)
{
	// Offset 0 would be the header itself, so it is free to mean an absent array. Callers get NULL
	// then and have to test for it where an array is optional.
	return offset != 0 ? (const uint8_t*)mesh + offset : NULL;
}

const kvMeshNode* kvGetMeshNodes(const kvMesh* mesh)
{
	return (const kvMeshNode*)kvMeshArray(mesh, mesh->nodeOffset);
}

const kvVec3* kvGetMeshVertices(const kvMesh* mesh)
{
	return (const kvVec3*)kvMeshArray(mesh, mesh->vertexOffset);
}

const int32_t* kvGetMeshIndices(const kvMesh* mesh)
{
	return (const int32_t*)kvMeshArray(mesh, mesh->triangleOffset);
}

const uint8_t* kvGetMeshMaterials(const kvMesh* mesh)
{
	return kvMeshArray(mesh, mesh->materialOffset);
}

const uint8_t* kvGetMeshEdgeFlags(const kvMesh* mesh)
{
	return kvMeshArray(mesh, mesh->edgeFlagOffset);
}

// Block validation

// An array lies inside the block when it is absent (offset 0, nothing counted) or starts after
// the header on an 8-byte boundary and ends within byteCount.
static bool kvIsArrayInBlock(int64_t byteCount, int32_t offset, int32_t count, int64_t elementSize)
{
	// A negative count would put the computed end before the start and so pass the size test
	// below.
	if (count < 0)
	{
		return false;
	}
	if (offset == 0)
	{
		return count == 0 || elementSize == 0;
	}
	if (offset < (int32_t)sizeof(kvMesh) || (offset & 7) != 0)
	{
		return false;
	}
	// The product is taken in 64 bits: 2^30 vertices of 12 bytes make about 12.9e9 bytes, which
	// would wrap in 32 bits and seem to fit.
	return (int64_t)offset + (int64_t)count * elementSize <= byteCount;
}

// Each stage relies on the ones before it: the size test allows the header to be read, the header
// gives the array bounds, the bounds allow the arrays to be read, and only then is the tree
// walked. Moving a test earlier can read outside the block. The block may be shorter than size;
// after the header test its own byteCount is the limit.
bool kvIsValidMeshBytes(const void* bytes, int64_t size)
{
	// The header and arrays are read in place, so the block must sit on an 8-byte boundary.
	if (bytes == NULL || size < (int64_t)sizeof(kvMesh) || ((uintptr_t)bytes & 7) != 0)
	{
		return false;
	}

	const kvMesh* mesh = (const kvMesh*)bytes;
	if (mesh->kindTag != KV_MESH_KIND_TAG || mesh->byteCount < (int32_t)sizeof(kvMesh) || (int64_t)mesh->byteCount > size)
	{
		return false;
	}

	int64_t byteCount = mesh->byteCount;
	if (kvIsArrayInBlock(byteCount, mesh->nodeOffset, mesh->nodeCount, sizeof(kvMeshNode)) == false ||
		kvIsArrayInBlock(byteCount, mesh->vertexOffset, mesh->vertexCount, sizeof(kvVec3)) == false ||
		kvIsArrayInBlock(byteCount, mesh->triangleOffset, mesh->triangleCount, 3 * sizeof(int32_t)) == false)
	{
		return false;
	}

	// Materials and edge flags are indexed like the triangles when present.
	int32_t triangleCount = mesh->triangleCount;
	// Offset 0 skips the bounds test here, because kvIsArrayInBlock would reject an absent array
	// that comes with a non-zero count. Material indices are single bytes, hence the upper limit
	// of 256.
	if ((mesh->materialOffset != 0 && kvIsArrayInBlock(byteCount, mesh->materialOffset, triangleCount, 1) == false) ||
		(mesh->edgeFlagOffset != 0 && kvIsArrayInBlock(byteCount, mesh->edgeFlagOffset, triangleCount, 1) == false) ||
		mesh->materialCount < 1 || mesh->materialCount > 256)
	{
		return false;
	}

	// Numbers: the box as the builder demands it, finite vertices and node boxes.
	if (kvIsSaneAABB(mesh->aabb) == false || !(mesh->surfaceArea >= 0.0f) || kvIsValidFloat(mesh->surfaceArea) == false)
	{
		return false;
	}
	const kvVec3* vertices = kvGetMeshVertices(mesh);
	for (int32_t i = 0; i < mesh->vertexCount; ++i)
	{
		if (kvIsValidVec3(vertices[i]) == false)
		{
			return false;
		}
	}
	const kvMeshNode* boxes = kvGetMeshNodes(mesh);
	for (int32_t i = 0; i < mesh->nodeCount; ++i)
	{
		if (kvIsValidAABB(kvAABB{ boxes[i].lowerBound, boxes[i].upperBound }) == false)
		{
			return false;
		}
	}

	const int32_t* indices = kvGetMeshIndices(mesh);
	int64_t indexCount = 3 * (int64_t)triangleCount;
	for (int64_t i = 0; i < indexCount; ++i)
	{
		// The queries use indices unchecked, so a single bad one would read outside the vertex
		// array there.
		if (indices[i] < 0 || indices[i] >= mesh->vertexCount)
		{
			return false;
		}
	}

	const uint8_t* materials = kvGetMeshMaterials(mesh);
	if (materials != NULL)
	{
		for (int32_t i = 0; i < triangleCount; ++i)
		{
			if (materials[i] >= mesh->materialCount)
			{
				return false;
			}
		}
	}

	const kvMeshNode* nodes = kvGetMeshNodes(mesh);
	// A block without nodes passes only if both the offset and the count are zero. The query walks
	// return at once on such a block.
	if (nodes == NULL || mesh->nodeCount == 0)
	{
		return nodes == NULL && mesh->nodeCount == 0;
	}

	// Walk as the queries do, demanding exact pre-order: the n-th node visited is node n, so every
	// node is reached once and no walk can loop. Leaves must cover the triangles in order.
	int32_t nodeCount = mesh->nodeCount;
	int32_t stack[KV_MESH_STACK_SIZE];
	int32_t slot = 0;
	int32_t current = 0;
	int32_t expected = 0;
	int32_t nextTriangle = 0;
	// Example with five nodes: 0 is inner with distance 4, 1 is inner with distance 2, and 2, 3
	// and 4 are leaves. The walk stacks 4, then 3, visits 2, pops 3, pops 4, and expected runs
	// along from 0 to 5. Had node 1 held distance 3, the walk would pop 4 while expecting 3 and
	// fail.
	while (true)
	{
		if (current != expected || current >= nodeCount)
		{
			return false;
		}
		expected += 1;

		const kvMeshNode* node = nodes + current;
		int32_t value = kvNodeValue(node);
		if (kvNodeKind(node) != KV_MESH_NODE_LEAF)
		{
			// The second child follows at least the first child's own node.
			if (slot > KV_MESH_MAX_LEFT_DEPTH || value < 2 || (int64_t)current + value >= nodeCount)
			{
				return false;
			}
			// slot counts the second children still waiting, which grows only along chains of
			// first children. The depth test has to come before this write to keep it inside the
			// stack.
			stack[slot] = current + value;
			current = current + 1;
			slot += 1;
			continue;
		}

		// firstTriangle must continue where the previous leaf ended, so no triangle is skipped or
		// covered twice.
		if (value > KV_MESH_MAX_LEAF_TRIANGLES || node->firstTriangle != nextTriangle ||
			(int64_t)nextTriangle + value > triangleCount)
		{
			return false;
		}
		nextTriangle += value;

		if (slot == 0)
		{
			break;
		}
		slot -= 1;
		current = stack[slot];
	}

	// A walk can end early with every step valid, for example at a root that is a leaf in a block
	// of three nodes. These totals catch the nodes and triangles that were not reached.
	return expected == nodeCount && nextTriangle == triangleCount;
}

bool kvIsValidMesh(const kvMesh* mesh)
{
	if (mesh == NULL)
	{
		return false;
	}
	// The stored byteCount also serves as the buffer size, so this suits a mesh held in its own
	// block. For bytes of separately known length call kvIsValidMeshBytes with that length, since
	// here byteCount is compared only with itself.
	return kvIsValidMeshBytes(mesh, mesh->byteCount);
}

// Counts edges, not nodes: a leaf gives 0 and a node with two leaves gives 1. Children are found
// by pointer steps, so the node must sit in its full node array. Each stack entry carries the
// depth of the pending child, because it could not be recovered on popping.
int32_t kvGetNodeHeight(const kvMeshNode* node)
{
	// Depth-first over the leaves; pending second children are bounded by the left depth.
	struct Entry
	{
		const kvMeshNode* node;
		int32_t depth;
	} stack[KV_MESH_STACK_SIZE];
	int32_t count = 0;
	int32_t height = 0;
	int32_t depth = 0;
	while (true)
	{
		if (kvNodeKind(node) != KV_MESH_NODE_LEAF)
		{
			depth += 1;
			KV_ASSERT(count < KV_MESH_STACK_SIZE);
			if (count < KV_MESH_STACK_SIZE)
			{
				stack[count++] = { node + kvNodeValue(node), depth };
			}
			node = node + 1;
			continue;
		}

		height = kvMaxInt(height, depth);
		if (count == 0)
		{
			break;
		}
		count -= 1;
		node = stack[count].node;
		depth = stack[count].depth;
	}
	return height;
}

// Gives the height in edges, with 0 for a lone leaf or no nodes. The treeHeight stored by the
// builder counts levels instead and is one more: 1 for a lone leaf, 2 for a root with two leaves.
int32_t kvGetHeight(const kvMesh* mesh)
{
	const kvMeshNode* root = kvGetMeshNodes(mesh);
	if (root == NULL || kvNodeKind(root) == KV_MESH_NODE_LEAF)
	{
		return 0;
	}
	return 1 + kvMaxInt(kvGetNodeHeight(root + 1), kvGetNodeHeight(root + kvNodeValue(root)));
}

void kvDestroyMesh(kvMesh* mesh)
{
	if (mesh == NULL)
	{
		return;
	}
	// The free call wants the size that was allocated, which kvCreateMesh left in byteCount, so
	// that field must not change during the mesh's life.
	kvFree(mesh, mesh->byteCount);
}

// Welding

static const uint64_t kvGoldenRatio32 = 0x9E3779B9ull;

// Each step mixes the next coordinate with the result so far. Two cells may still end up with one
// key; that only joins their chains, since kvSpatialHash_FindDuplicate compares positions before
// it reports a match.
static uint64_t kvCellKey(int64_t x, int64_t y, int64_t z)
{
	uint64_t s = (uint64_t)x + kvGoldenRatio32;
	s = s ^ ((uint64_t)y + kvGoldenRatio32 + (s << 6) + (s >> 2));
	s = s ^ ((uint64_t)z + kvGoldenRatio32 + (s << 6) + (s >> 2));
	return s;
}

// Cells are 64-bit and clamped far beyond any real grid, so a tiny tolerance cannot overflow them;
// clamping keeps neighbouring cells adjacent, and matches are decided by distance anyway.
static int64_t kvCellCoordinate(float value, float cellSize)
{
	const float limit = 4611686018427387904.0f;
	// A plain cast would truncate towards zero and give the cells on both sides of 0 one number.
	// With floorf, quotients of -0.5 and 0.5 land in cells -1 and 0.
	float q = floorf(value / cellSize);
	if (q >= limit)
	{
		return (int64_t)1 << 62;
	}
	if (q <= -limit)
	{
		return -((int64_t)1 << 62);
	}
	return (int64_t)q;
}

// The vertex array is borrowed and read on later lookups, so it must stay in place as long as the
// hash is in use. Chain and map are sized for the case that no vertex matches another.
void kvSpatialHash_Create(kvSpatialHash* hash, const kvVec3* vertices, int32_t vertexCount, float tolerance)
{
	hash->chainCapacity = vertexCount;
	hash->chainCount = 0;
	hash->chain = (kvWeldEntry*)kvAlloc((size_t)vertexCount * sizeof(kvWeldEntry));
	hash->vertices = vertices;
	hash->vertexCount = vertexCount;
	kvVertexMap_init(&hash->map);
	kvVertexMap_reserve(&hash->map, (size_t)vertexCount);
	// Cells twice as wide as the tolerance put matching points at most one cell apart per axis, so
	// the 27 cells around a point suffice. With tolerance 0.5 the cells are 1 wide: 0.9 and 1.3
	// lie in cells 0 and 1 and still meet. The tolerance must be above 0, as the cell size is a
	// divisor.
	hash->cellSize = 2.0f * tolerance;
	hash->tolerance = tolerance;
}

void kvSpatialHash_Destroy(kvSpatialHash* hash)
{
	kvVertexMap_cleanup(&hash->map);
	kvFree(hash->chain, hash->chainCapacity * (int32_t)sizeof(kvWeldEntry));
	hash->chain = NULL;
	hash->chainCapacity = 0;
	hash->chainCount = 0;
}

// Returns an earlier matching vertex, or -1 after adding index itself. Only unmatched vertices
// enter the chains, so the outcome depends on call order: with tolerance 0.5 the x positions 0,
// 0.4 and 0.8 merge 0.4 into 0 but keep 0.8, although it lies within 0.5 of 0.4.
int32_t kvSpatialHash_FindDuplicate(kvSpatialHash* hash, int32_t index)
{
	kvVec3 p = hash->vertices[index];
	float tolerance = hash->tolerance;
	int64_t cx = kvCellCoordinate(p.x, hash->cellSize);
	int64_t cy = kvCellCoordinate(p.y, hash->cellSize);
	int64_t cz = kvCellCoordinate(p.z, hash->cellSize);

	for (int64_t dx = -1; dx <= 1; ++dx)
	{
		for (int64_t dy = -1; dy <= 1; ++dy)
		{
			for (int64_t dz = -1; dz <= 1; ++dz)
			{
				kvVertexMapItr itr = kvVertexMap_get(&hash->map, kvCellKey(cx + dx, cy + dy, cz + dz));
				if (kvVertexMap_is_end(itr))
				{
					continue;
				}

				for (int32_t entry = itr.data->value; entry != -1; entry = hash->chain[entry].next)
				{
					kvVec3 q = hash->vertices[hash->chain[entry].vertex];
					// The tolerance holds per axis, so matches fill a cube and not a sphere: with
					// 0.5, an offset of (0.5, 0.5, 0.5) still matches at a distance of about 0.87.
					if (kvAbsFloat(p.x - q.x) <= tolerance && kvAbsFloat(p.y - q.y) <= tolerance &&
						kvAbsFloat(p.z - q.z) <= tolerance)
					{
						return hash->chain[entry].vertex;
					}
				}
			}
		}
	}

	uint64_t key = kvCellKey(cx, cy, cz);
	kvVertexMapItr own = kvVertexMap_get(&hash->map, key);
	int32_t head = kvVertexMap_is_end(own) ? -1 : own.data->value;

	if (hash->chainCount == hash->chainCapacity)
	{
		int32_t newCapacity = kvNextCapacity(hash->chainCapacity);
		hash->chain = (kvWeldEntry*)kvGrowAlloc(hash->chain, hash->chainCapacity * (int32_t)sizeof(kvWeldEntry),
												newCapacity * (int32_t)sizeof(kvWeldEntry));
		hash->chainCapacity = newCapacity;
	}
	// The new entry links to the old head and then takes its place in the map. Links are indices,
	// not pointers, so they survive a move of the chain array.
	int32_t entry = hash->chainCount++;
	hash->chain[entry].vertex = index;
	hash->chain[entry].next = head;
	kvVertexMap_insert(&hash->map, key, entry);
	return -1;
}

// BVH construction

static inline float kvBoxArea(kvAABB a)
{
	float dx = a.upperBound.x - a.lowerBound.x;
	float dy = a.upperBound.y - a.lowerBound.y;
	float dz = a.upperBound.z - a.lowerBound.z;
	return 2.0f * (dx * dy + dy * dz + dz * dx);
}

// Inverted limits make this the neutral start of a union: the first box joined replaces every
// component. Its own area has no meaning, so costs are computed only for sides that hold items.
static inline kvAABB kvEmptyBox(void)
{
	kvAABB box = { { KV_FLT_MAX, KV_FLT_MAX, KV_FLT_MAX }, { -KV_FLT_MAX, -KV_FLT_MAX, -KV_FLT_MAX } };
	return box;
}

// x wins ties with y and z, y wins ties with z.
static inline uint32_t kvLargestAxis(kvVec3 extent)
{
	if (extent.x >= extent.y && extent.x >= extent.z)
	{
		return 0;
	}
	return extent.y >= extent.z ? 1u : 2u;
}

static inline void kvSwapItems(kvMeshBuildItem* a, kvMeshBuildItem* b)
{
	kvMeshBuildItem temp = *a;
	*a = *b;
	*b = temp;
}

// Nodes are handed out in increasing order, which makes the numbering pre-order as long as a
// parent is taken before its children. Growth may move the array, so pointers into it do not
// outlast a call; keep indices instead.
static int32_t kvTakeNode(kvMeshNodeArray* nodes)
{
	if (nodes->count == nodes->capacity)
	{
		int32_t newCapacity = nodes->capacity == 0 ? 16 : 2 * nodes->capacity;
		nodes->nodes = (kvMeshNode*)kvGrowAlloc(nodes->nodes, nodes->capacity * (int32_t)sizeof(kvMeshNode),
												newCapacity * (int32_t)sizeof(kvMeshNode));
		nodes->capacity = newCapacity;
	}
	int32_t index = nodes->count++;
	memset(nodes->nodes + index, 0, sizeof(kvMeshNode));
	return index;
}

static int32_t kvBinIndex(float center, float lower, float upper)
{
	// 7.999999 keeps the upper end in bin 7; the clamp guards the last rounding step.
	int32_t bin = (int32_t)((center - lower) * 7.999999f / (upper - lower));
	return kvClampInt(bin, 0, 7);
}

typedef struct kvMeshBin
{
	int32_t count;
	kvAABB box;
} kvMeshBin;

// Chooses the split of items into [0, n) and [n, count); false makes the range one leaf.
static bool kvChooseSplit(kvMeshBuildItem* items, int32_t count, bool useMidpointSplit, int32_t* splitCount, uint32_t* splitAxis)
{
	// Splits are decided on box centres, so each item falls on exactly one side even when its box
	// crosses the plane. The range must hold at least one item.
	kvAABB centerBox = { items[0].center, items[0].center };
	for (int32_t i = 1; i < count; ++i)
	{
		centerBox.lowerBound = kvMin(centerBox.lowerBound, items[i].center);
		centerBox.upperBound = kvMax(centerBox.upperBound, items[i].center);
	}

	if (useMidpointSplit)
	{
		uint32_t axis = kvLargestAxis(kvSub(centerBox.upperBound, centerBox.lowerBound));
		// The range is partitioned in place: i1 walks up over centres below mid, i2 walks down
		// over the others, and a swap settles the pair that stopped both. Centres 1, 9, 2, 8, 3
		// give mid 5; 9 and 3 change places, and the result 1, 3, 2, 8, 9 ends with i1 = 3.
		float mid = 0.5f * (kvGetComponent(centerBox.lowerBound, (int32_t)axis) + kvGetComponent(centerBox.upperBound, (int32_t)axis));

		int32_t i1 = 0;
		int32_t i2 = count;
		while (i1 < i2)
		{
			while (i1 < i2 && kvGetComponent(items[i1].center, (int32_t)axis) < mid)
			{
				i1 += 1;
			}
			while (i1 < i2 && kvGetComponent(items[i2 - 1].center, (int32_t)axis) >= mid)
			{
				i2 -= 1;
			}
			if (i1 < i2)
			{
				kvSwapItems(items + i1, items + i2 - 1);
				i1 += 1;
				i2 -= 1;
			}
		}

		int32_t n = i1;
		if (n == 0 || n == count - 1)
		{
			// With all centres equal none lies below mid and n is 0. Halving by position keeps
			// both sides non-empty, which the build loop needs because it reads the first item of
			// every range.
			n = count / 2;
		}
		*splitCount = n;
		*splitAxis = axis;
		// Midpoint splitting never refuses, so such a tree ends only in leaves of at most 4
		// triangles, the count below which the build loop does not ask for a split.
		return true;
	}

	float slop = KV_LINEAR_SLOP;
	float bestCost = KV_FLT_MAX;
	int32_t bestAxis = -1;
	int32_t bestK = 0;
	int32_t bestLeftCount = 0;

	for (int32_t axis = 0; axis < 3; ++axis)
	{
		float lower = kvGetComponent(centerBox.lowerBound, axis);
		float upper = kvGetComponent(centerBox.upperBound, axis);
		// An axis on which the centres barely spread is passed over. This also keeps upper -
		// lower, the divisor in kvBinIndex, away from zero.
		if (0.5f * (upper - lower) < slop)
		{
			continue;
		}

		kvMeshBin bins[8];
		for (int32_t b = 0; b < 8; ++b)
		{
			bins[b].count = 0;
			bins[b].box = kvEmptyBox();
		}

		for (int32_t i = 0; i < count; ++i)
		{
			int32_t b = kvBinIndex(kvGetComponent(items[i].center, axis), lower, upper);
			bins[b].count += 1;
			bins[b].box = kvAABB_Union(bins[b].box, items[i].box);
		}

		// Sweep from the right so each split sees its right side at once.
		kvAABB rightBoxes[8];
		int32_t rightCounts[8];
		kvAABB right = kvEmptyBox();
		int32_t rightCount = 0;
		for (int32_t b = 7; b >= 1; --b)
		{
			right = kvAABB_Union(right, bins[b].box);
			rightCount += bins[b].count;
			rightBoxes[b] = right;
			rightCounts[b] = rightCount;
		}

		kvAABB left = kvEmptyBox();
		int32_t leftCount = 0;
		for (int32_t k = 0; k < 7; ++k)
		{
			left = kvAABB_Union(left, bins[k].box);
			leftCount += bins[k].count;
			int32_t nR = rightCounts[k + 1];
			// All items on one side is no split, and the box of the empty side would give a
			// senseless area.
			if (leftCount == 0 || nR == 0)
			{
				continue;
			}

			// The cost is item count times surface area, summed over both sides: 3 items in area
			// 10 and 2 items in area 20 cost 3 * 10 + 2 * 20 = 70. The strict comparison below
			// keeps the first of equal costs, so the lower axis and bin win and the result is
			// repeatable.
			float cost = (float)leftCount * kvBoxArea(left) + (float)nR * kvBoxArea(rightBoxes[k + 1]);
			if (cost < bestCost)
			{
				bestCost = cost;
				bestAxis = axis;
				bestK = k;
				bestLeftCount = leftCount;
			}
		}
	}

	if (bestAxis >= 0)
	{
		float lower = kvGetComponent(centerBox.lowerBound, bestAxis);
		float upper = kvGetComponent(centerBox.upperBound, bestAxis);
		int32_t front = 0;
		for (int32_t i = 0; i < count; ++i)
		{
			// This must use the same bin formula and limits as the counting pass; otherwise
			// rounding could move an item across and front would differ from bestLeftCount. front
			// never passes i, so a swap only brings back an item already judged.
			if (kvBinIndex(kvGetComponent(items[i].center, bestAxis), lower, upper) <= bestK)
			{
				kvSwapItems(items + i, items + front);
				front += 1;
			}
		}
		KV_ASSERT(front == bestLeftCount);
		*splitCount = bestLeftCount;
		*splitAxis = (uint32_t)bestAxis;
		return true;
	}

	// Reached when no axis offered a split, for example with all centres in one spot. A small
	// group becomes one leaf; a larger one is halved by position so that leaves stay within the
	// limit, and the stored axis then only steers the visiting order of casts.
	if (count <= KV_MESH_MAX_LEAF_TRIANGLES)
	{
		return false;
	}

	kvAABB box = items[0].box;
	for (int32_t i = 1; i < count; ++i)
	{
		box = kvAABB_Union(box, items[i].box);
	}
	*splitCount = count / 2;
	*splitAxis = kvLargestAxis(kvSub(box.upperBound, box.lowerBound));
	return true;
}

// One pending call of the recursion. start counts from base; node, split, axis and height1 keep
// what the call must remember while its children are built, and they have no meaning before the
// stage that sets them.
typedef struct kvBuildFrame
{
	int32_t start;
	int32_t count;
	int32_t node;
	int32_t split;
	uint32_t axis;
	int32_t height1;
	// 0 new, 1 first child under construction, 2 second child under construction.
	int32_t stage;
} kvBuildFrame;

// The recursion of the BVH build written as a loop over an explicit frame stack: pre-order node
// numbering and item order are those of the recursive form, and a degenerate soup cannot exhaust
// the call stack.
int32_t kvBuildRecursive(kvMeshNodeArray* nodes, int32_t count, kvMeshBuildItem* items, kvMeshBuildItem* base,
						 bool useMidpointSplit, int32_t* height)
{
	int32_t frameCapacity = 64;
	kvBuildFrame* frames = (kvBuildFrame*)kvAlloc((size_t)frameCapacity * sizeof(kvBuildFrame));
	int32_t frameCount = 0;

	// The root frame. count has to be at least 1, since stage 0 reads the first box unchecked.
	frames[frameCount++] = { (int32_t)(items - base), count, -1, 0, 0, 0, 0 };
	int32_t resultNode = -1;
	int32_t resultHeight = 0;

	while (frameCount > 0)
	{
		kvBuildFrame* frame = frames + frameCount - 1;
		kvMeshBuildItem* range = base + frame->start;

		if (frame->stage == 0)
		{
			kvAABB box = range[0].box;
			for (int32_t i = 1; i < frame->count; ++i)
			{
				box = kvAABB_Union(box, range[i].box);
			}

			int32_t n = 0;
			uint32_t axis = 0;
			bool split = frame->count > 4 && kvChooseSplit(range, frame->count, useMidpointSplit, &n, &axis);

			int32_t index = kvTakeNode(nodes);
			kvMeshNode* node = nodes->nodes + index;
			node->lowerBound = box.lowerBound;
			node->upperBound = box.upperBound;

			if (split == false)
			{
				node->info = ((uint32_t)frame->count << 2) | KV_MESH_NODE_LEAF;
				// The leaf stores a position in the whole item array, not in its own range. It
				// stays right in the block because kvCreateMesh copies the triangles out in item
				// order.
				node->firstTriangle = frame->start;
				frameCount -= 1;
				resultNode = index;
				resultHeight = 1;
				continue;
			}

			frame->node = index;
			frame->split = n;
			frame->axis = axis;
			frame->stage = 1;

			if (frameCount == frameCapacity)
			{
				frames = (kvBuildFrame*)kvGrowAlloc(frames, frameCapacity * (int32_t)sizeof(kvBuildFrame),
													2 * frameCapacity * (int32_t)sizeof(kvBuildFrame));
				frameCapacity *= 2;
				// Growing may move the frames, and the initialiser below still reads through
				// frame, so the pointer must be taken anew.
				frame = frames + frameCount - 1;
			}
			frames[frameCount++] = { frame->start, n, -1, 0, 0, 0, 0 };
			continue;
		}

		if (frame->stage == 1)
		{
			// The first child has just finished and left its height in resultHeight. The second
			// child will overwrite that, hence the copy.
			frame->height1 = resultHeight;
			frame->stage = 2;
			if (frameCount == frameCapacity)
			{
				frames = (kvBuildFrame*)kvGrowAlloc(frames, frameCapacity * (int32_t)sizeof(kvBuildFrame),
													2 * frameCapacity * (int32_t)sizeof(kvBuildFrame));
				frameCapacity *= 2;
				frame = frames + frameCount - 1;
			}
			// The second child takes the rest of the range: 10 items at start 20 with split 4
			// become 20 to 23 for the first child and start 24, count 6 for the second.
			frames[frameCount++] = { frame->start + frame->split, frame->count - frame->split, -1, 0, 0, 0, 0 };
			continue;
		}

		kvMeshNode* node = nodes->nodes + frame->node;
		// resultNode is the second child's index here, as that subtree finished last. A parent at
		// 3 whose first subtree took nodes 4 to 8 has its second child at 9 and stores the
		// distance 6.
		node->info = ((uint32_t)(resultNode - frame->node) << 2) | frame->axis;
		node->firstTriangle = 0;
		resultHeight = 1 + kvMaxInt(frame->height1, resultHeight);
		resultNode = frame->node;
		frameCount -= 1;
	}

	kvFree(frames, frameCapacity * (int32_t)sizeof(kvBuildFrame));
	*height = resultHeight;
	return resultNode;
}

// Triangle order

bool kvSortMeshTriangles(kvMesh* block)
{
	// Puts triangles and materials in the order the leaves are visited and renumbers each leaf to
	// match, which kvIsValidMeshBytes demands. Blocks from the builder already have this order,
	// because a first child holds the lower range; for them the depth check decides the result,
	// false when more second children would wait than the limit allows.
	int32_t triangleCount = block->triangleCount;
	kvMeshNode* nodes = (kvMeshNode*)((uint8_t*)block + block->nodeOffset);
	int32_t* triangles = (int32_t*)((uint8_t*)block + block->triangleOffset);
	uint8_t* materials = (uint8_t*)block + block->materialOffset;

	int32_t* tempTriangles = (int32_t*)kvAlloc((size_t)triangleCount * 3 * sizeof(int32_t));
	uint8_t* tempMaterials = (uint8_t*)kvAlloc((size_t)triangleCount);

	int32_t stack[KV_MESH_STACK_SIZE];
	int32_t slot = 0;
	int32_t current = 0;
	int32_t position = 0;
	bool ok = true;
	while (true)
	{
		kvMeshNode* node = nodes + current;
		if (kvNodeKind(node) != KV_MESH_NODE_LEAF)
		{
			if (slot > KV_MESH_MAX_LEFT_DEPTH)
			{
				ok = false;
				break;
			}
			stack[slot] = current + kvNodeValue(node);
			stack[slot + 1] = current + 1;
			slot += 1;
			current = stack[slot];
			continue;
		}

		int32_t count = kvNodeValue(node);
		memcpy(tempTriangles + 3 * position, triangles + 3 * node->firstTriangle, (size_t)count * 3 * sizeof(int32_t));
		memcpy(tempMaterials + position, materials + node->firstTriangle, (size_t)count);
		node->firstTriangle = position;
		position += count;

		if (slot == 0)
		{
			break;
		}
		slot -= 1;
		current = stack[slot];
	}

	// After a failure the triangles and materials are as before, but leaves visited so far may
	// hold new positions, so the block is of no further use and the caller frees it.
	if (ok)
	{
		memcpy(triangles, tempTriangles, (size_t)triangleCount * 3 * sizeof(int32_t));
		memcpy(materials, tempMaterials, (size_t)triangleCount);
	}

	kvFree(tempMaterials, triangleCount);
	kvFree(tempTriangles, triangleCount * 3 * (int32_t)sizeof(int32_t));
	return ok;
}

// Edge identification

static inline uint64_t kvEdgeKey(int32_t lower, int32_t higher)
{
	// Edges are stored with the lower vertex first, so two triangles running along an edge in
	// opposite directions get the same key. The cast to uint32_t keeps sign bits of the second
	// index out of the upper half.
	return ((uint64_t)(uint32_t)lower << 32) | (uint64_t)(uint32_t)higher;
}

// Bit k of a triangle's flags says that the neighbour across edge k folds towards the front, bit 4
// + k that it folds away, and both mean nearly flat. Bits are only ever added, so the flag bytes
// must start at zero. At least one triangle is needed, as the first record goes into the map
// unconditionally.
void kvIdentifyEdges(kvMesh* block)
{
	int32_t triangleCount = block->triangleCount;
	int32_t edgeCount = 3 * triangleCount;
	const kvVec3* vertices = (const kvVec3*)((uint8_t*)block + block->vertexOffset);
	const int32_t* triangles = (const int32_t*)((uint8_t*)block + block->triangleOffset);
	uint8_t* flags = (uint8_t*)block + block->edgeFlagOffset;

	kvMeshEdge* edges = (kvMeshEdge*)kvAlloc((size_t)edgeCount * sizeof(kvMeshEdge));
	kvVec3* normals = (kvVec3*)kvAlloc((size_t)triangleCount * sizeof(kvVec3));

	for (int32_t t = 0; t < triangleCount; ++t)
	{
		const int32_t* tri = triangles + 3 * t;
		kvVec3 a = vertices[tri[0]];
		kvVec3 b = vertices[tri[1]];
		kvVec3 c = vertices[tri[2]];
		kvVec3 n = kvCross(kvSub(b, a), kvSub(c, a));
		float lengthSquared = kvLengthSquared(n);
		// A normal too short to normalise becomes zero; its dot product with any other is 0, so
		// its edges never count as flat.
		normals[t] = lengthSquared > KV_NORMALIZE_EPSILON ? kvMulSV(1.0f / sqrtf(lengthSquared), n) : kvVec3_zero;

		// Edge k runs from corner k to corner k + 1, modulo 3, which leaves corner k + 2 as the
		// one opposite. The record's place 3 * t + k follows the same numbering.
		for (int32_t k = 0; k < 3; ++k)
		{
			int32_t i1 = tri[k];
			int32_t i2 = tri[(k + 1) % 3];
			kvMeshEdge* edge = edges + 3 * t + k;
			edge->lowerVertex = kvMinInt(i1, i2);
			edge->higherVertex = kvMaxInt(i1, i2);
			edge->triangle = t;
			edge->neighbourTriangle = -1;
			edge->count = 1;
			edge->edgeNumber = (uint8_t)k;
			edge->neighbourEdgeNumber = 255;
		}
	}

	// Pair each edge with the first other record of the same vertex pair.
	kvEdgeMap map;
	kvEdgeMap_init(&map);
	kvEdgeMap_reserve(&map, (size_t)edgeCount);
	kvEdgeMap_insert(&map, kvEdgeKey(edges[0].lowerVertex, edges[0].higherVertex), 0);
	for (int32_t j = 1; j < edgeCount; ++j)
	{
		uint64_t key = kvEdgeKey(edges[j].lowerVertex, edges[j].higherVertex);
		kvEdgeMapItr itr = kvEdgeMap_get(&map, key);
		if (kvEdgeMap_is_end(itr))
		{
			kvEdgeMap_insert(&map, key, j);
			continue;
		}

		kvMeshEdge* first = edges + itr.data->value;
		// Only the first record of a vertex pair gathers the count and the neighbour. Later ones
		// keep count 1 and are skipped below, so a shared edge is classified once. A third
		// triangle leaves the neighbour alone but raises the count to 3, which rules the edge out.
		if (first->count == 1)
		{
			first->neighbourTriangle = edges[j].triangle;
			first->neighbourEdgeNumber = edges[j].edgeNumber;
		}
		// The count stops at its maximum, because a wrapped one could come round to 2 and pass for
		// an edge shared by two triangles.
		if (first->count < UINT16_MAX)
		{
			first->count += 1;
		}
	}
	kvEdgeMap_cleanup(&map);

	// Only edges shared by exactly two triangles are classified.
	for (int32_t i = 0; i < edgeCount; ++i)
	{
		const kvMeshEdge* edge = edges + i;
		if (edge->count != 2)
		{
			continue;
		}

		int32_t triangleA = edge->triangle;
		int32_t triangleB = edge->neighbourTriangle;
		int32_t ea = edge->edgeNumber;
		int32_t eb = edge->neighbourEdgeNumber;

		const int32_t* triA = triangles + 3 * triangleA;
		const int32_t* triB = triangles + 3 * triangleB;
		kvVec3 a0 = vertices[triA[0]];
		kvVec3 a1 = vertices[triA[1]];
		kvVec3 a2 = vertices[triA[2]];

		// The corner of B off the shared edge.
		static const int32_t oppositeCorner[3] = { 2, 0, 1 };
		kvVec3 p = vertices[triB[oppositeCorner[eb]]];

		// Positive when B folds towards A's front side.
		float s = kvDot(kvCross(kvSub(a1, a0), kvSub(a2, a0)), kvSub(p, a0));
		float c = kvDot(normals[triangleA], normals[triangleB]);
		// Normals less than about 5 degrees apart count as flat, the cosine of 5 degrees being
		// about 0.9962. Such an edge gets both bits, so rounding in the sign of s does not decide
		// alone.
		bool flat = c > 0.9962f;

		if (s > 0.0f || flat)
		{
			flags[triangleA] |= (uint8_t)(1u << ea);
			flags[triangleB] |= (uint8_t)(1u << eb);
		}
		// If edge 1 of A meets edge 2 of B and they fold away from each other, A gains 1 << 5 = 32
		// and B gains 1 << 6 = 64.
		if (s < 0.0f || flat)
		{
			flags[triangleA] |= (uint8_t)(1u << (4 + ea));
			flags[triangleB] |= (uint8_t)(1u << (4 + eb));
		}
	}

	kvFree(normals, triangleCount * (int32_t)sizeof(kvVec3));
	kvFree(edges, edgeCount * (int32_t)sizeof(kvMeshEdge));
}

// Builder

typedef struct kvMeshLayout
{
	int64_t vertexOffset;
	int64_t triangleOffset;
	int64_t materialOffset;
	int64_t edgeFlagOffset;
	int64_t byteCount;
} kvMeshLayout;

// The nodes come straight after the header. vertexOffset is not rounded, so the sizes of kvMesh
// and kvMeshNode must stay multiples of 8 to keep it aligned. Five triangles take 5 material bytes
// padded to 8, then 5 flag bytes padded to 8.
static kvMeshLayout kvComputeMeshLayout(int64_t nodeCount, int64_t vertexCount, int64_t triangleCount)
{
	kvMeshLayout layout;
	layout.vertexOffset = (int64_t)sizeof(kvMesh) + (int64_t)sizeof(kvMeshNode) * nodeCount;
	layout.triangleOffset = kvRoundUp8(layout.vertexOffset + (int64_t)sizeof(kvVec3) * vertexCount);
	layout.materialOffset = kvRoundUp8(layout.triangleOffset + 3 * (int64_t)sizeof(int32_t) * triangleCount);
	layout.edgeFlagOffset = kvRoundUp8(layout.materialOffset + triangleCount);
	layout.byteCount = kvRoundUp8(layout.edgeFlagOffset + triangleCount);
	return layout;
}

// Returns a block the caller owns and releases with kvDestroyMesh, or NULL for bad counts or
// indices, non-finite corners, no usable triangle or a tree that is too deep. degenerateIndices
// may be NULL; otherwise it receives up to capacity input triangle numbers, and some may have been
// written even when the result is NULL.
kvMesh* kvCreateMesh(const kvMeshDef* def, int32_t* degenerateIndices, int32_t capacity)
{
	if (def == NULL || def->vertexCount <= 2 || def->vertices == NULL || def->triangleCount <= 0 || def->indices == NULL)
	{
		return NULL;
	}

	int32_t inputVertexCount = def->vertexCount;
	int32_t triangleCount = def->triangleCount;

	// Every scratch array and the largest possible block must be countable by the allocation hooks.
	kvMeshLayout worstCase = kvComputeMeshLayout(2 * (int64_t)triangleCount - 1, inputVertexCount, triangleCount);
	// A binary tree with one triangle per leaf has 2n - 1 nodes, the most the build can make: 10
	// triangles need at most 19. Once this test passes, the 32-bit byte counts of the index,
	// vertex and item arrays below cannot overflow.
	if (worstCase.byteCount > KV_MESH_MAX_BYTES ||
		(int64_t)triangleCount * (int64_t)sizeof(kvMeshBuildItem) > KV_MESH_MAX_BYTES)
	{
		return NULL;
	}

	const int32_t* inputIndices = def->indices;
	int64_t indexCount = 3 * (int64_t)triangleCount;
	for (int64_t i = 0; i < indexCount; ++i)
	{
		if (inputIndices[i] < 0 || inputIndices[i] >= inputVertexCount)
		{
			return NULL;
		}
	}

	// A tolerance of 0 or less turns welding off, since the cells would have no width to divide
	// by.
	bool weld = def->weldVertices && def->weldTolerance > 0.0f;
	if (weld)
	{
		// Cells of a non-finite position are undefined.
		for (int32_t i = 0; i < inputVertexCount; ++i)
		{
			if (kvIsValidVec3(def->vertices[i]) == false)
			{
				return NULL;
			}
		}
	}

	int32_t indexBytes = (int32_t)indexCount * (int32_t)sizeof(int32_t);
	int32_t vertexBytes = inputVertexCount * (int32_t)sizeof(kvVec3);
	int32_t* indices = (int32_t*)kvGrowAlloc(NULL, 0, indexBytes);
	kvVec3* vertices = (kvVec3*)kvGrowAlloc(NULL, 0, vertexBytes);
	int32_t vertexCount = 0;

	if (weld)
	{
		kvSpatialHash hash;
		kvSpatialHash_Create(&hash, def->vertices, inputVertexCount, def->weldTolerance);
		int32_t* remap = (int32_t*)kvAlloc((size_t)inputVertexCount * sizeof(int32_t));
		for (int32_t j = 0; j < inputVertexCount; ++j)
		{
			int32_t duplicate = kvSpatialHash_FindDuplicate(&hash, j);
			if (duplicate == -1)
			{
				remap[j] = vertexCount;
				vertices[vertexCount] = def->vertices[j];
				vertexCount += 1;
			}
			else
			{
				// duplicate is always smaller than j, so its entry is already set. Four vertices
				// of which number 2 matches number 0 give the remap 0, 1, 0, 2.
				remap[j] = remap[duplicate];
			}
		}
		for (int64_t k = 0; k < indexCount; ++k)
		{
			indices[k] = remap[inputIndices[k]];
		}
		kvFree(remap, inputVertexCount * (int32_t)sizeof(int32_t));
		kvSpatialHash_Destroy(&hash);
	}
	else
	{
		memcpy(vertices, def->vertices, (size_t)vertexBytes);
		memcpy(indices, inputIndices, (size_t)indexBytes);
		vertexCount = inputVertexCount;
	}

	// Degenerate triangles are dropped; those with three distinct corners are reported.
	float slop = KV_LINEAR_SLOP;
	float minArea = 0.01f * slop * slop;
	int32_t itemBytes = triangleCount * (int32_t)sizeof(kvMeshBuildItem);
	kvMeshBuildItem* items = (kvMeshBuildItem*)kvAlloc((size_t)itemBytes);
	int32_t itemCount = 0;
	int32_t degenerateCount = 0;
	int32_t reported = 0;
	kvAABB aabb = kvEmptyBox();
	float surfaceArea = 0.0f;
	int32_t materialCount = 1;

	for (int32_t t = 0; t < triangleCount; ++t)
	{
		int32_t i0 = indices[3 * t + 0];
		int32_t i1 = indices[3 * t + 1];
		int32_t i2 = indices[3 * t + 2];
		kvVec3 a = vertices[i0];
		kvVec3 b = vertices[i1];
		kvVec3 c = vertices[i2];
		if (kvIsValidVec3(a) == false || kvIsValidVec3(b) == false || kvIsValidVec3(c) == false)
		{
			// Box unions drop NaN, so a non-finite corner must fail here.
			itemCount = 0;
			break;
		}
		float area = 0.5f * kvLength(kvCross(kvSub(b, a), kvSub(c, a)));

		if (area < minArea)
		{
			// Corners merged by welding leave equal indices, and such a triangle vanishes without
			// a report. degenerateCount runs on past capacity, so it can exceed the number of
			// indices written.
			if (i0 != i1 && i1 != i2 && i2 != i0)
			{
				degenerateCount += 1;
				if (degenerateIndices != NULL && reported < capacity)
				{
					degenerateIndices[reported++] = t;
				}
			}
			continue;
		}

		kvMeshBuildItem* item = items + itemCount++;
		item->box.lowerBound = kvMin(a, kvMin(b, c));
		item->box.upperBound = kvMax(a, kvMax(b, c));
		item->center = kvMulSV(0.5f, kvAdd(item->box.lowerBound, item->box.upperBound));
		item->triangle = t;
		aabb = kvAABB_Union(aabb, item->box);
		surfaceArea += area;
		if (def->materialIndices != NULL)
		{
			// The highest material in use plus one, over kept triangles only: materials 0 and 4
			// give 5. Without a material array it stays 1 and every triangle is stored with
			// material 0.
			materialCount = kvMaxInt(materialCount, (int32_t)def->materialIndices[t] + 1);
		}
	}

	// Both are set before the first goto, so the cleanup code finds defined values whichever way
	// it is reached.
	kvMesh* block = NULL;
	kvMeshNodeArray nodes = { NULL, 0, 0 };

	// All degenerate, NaN or out of range.
	if (itemCount == 0 || kvIsSaneAABB(aabb) == false)
	{
		goto cleanup;
	}

	{
		nodes.capacity = 2 * itemCount - 1;
		nodes.nodes = (kvMeshNode*)kvAlloc((size_t)nodes.capacity * sizeof(kvMeshNode));
		int32_t treeHeight = 0;
		// items is both the range and the base, so leaf starts are positions in items. The build
		// reorders that array, which is why the copy loop below takes the input triangle from
		// items[k].triangle.
		kvBuildRecursive(&nodes, itemCount, items, items, def->useMidpointSplit, &treeHeight);

		kvMeshLayout layout = kvComputeMeshLayout(nodes.count, vertexCount, itemCount);
		if (layout.byteCount > KV_MESH_MAX_BYTES)
		{
			goto cleanup;
		}

		int32_t byteCount = (int32_t)layout.byteCount;
		// The zero fill gives padding a fixed value, so equal meshes hash alike, and it clears the
		// edge flags that kvIdentifyEdges adds bits to.
		block = (kvMesh*)kvAllocZeroed((size_t)byteCount);
		block->kindTag = KV_MESH_KIND_TAG;
		block->byteCount = byteCount;
		block->aabb = aabb;
		block->surfaceArea = surfaceArea;
		block->treeHeight = treeHeight;
		block->degenerateCount = degenerateCount;
		block->nodeOffset = (int32_t)sizeof(kvMesh);
		block->nodeCount = nodes.count;
		block->vertexOffset = (int32_t)layout.vertexOffset;
		block->vertexCount = vertexCount;
		block->triangleOffset = (int32_t)layout.triangleOffset;
		block->triangleCount = itemCount;
		block->materialOffset = (int32_t)layout.materialOffset;
		block->materialCount = materialCount;
		block->edgeFlagOffset = (int32_t)layout.edgeFlagOffset;

		uint8_t* bytes = (uint8_t*)block;
		memcpy(bytes + block->nodeOffset, nodes.nodes, (size_t)nodes.count * sizeof(kvMeshNode));
		memcpy(bytes + block->vertexOffset, vertices, (size_t)vertexCount * sizeof(kvVec3));

		int32_t* triangles = (int32_t*)(bytes + block->triangleOffset);
		uint8_t* materials = bytes + block->materialOffset;
		for (int32_t k = 0; k < itemCount; ++k)
		{
			int32_t t = items[k].triangle;
			triangles[3 * k + 0] = indices[3 * t + 0];
			triangles[3 * k + 1] = indices[3 * t + 1];
			triangles[3 * k + 2] = indices[3 * t + 2];
			materials[k] = def->materialIndices != NULL ? def->materialIndices[t] : 0;
		}

		if (kvSortMeshTriangles(block) == false)
		{
			kvFree(block, byteCount);
			// Without this the code after cleanup would hash and return the freed block.
			block = NULL;
			goto cleanup;
		}

		// This has to follow the sort, because flags are stored by triangle position and the sort
		// does not move them. When it is skipped all flags stay 0.
		if (def->identifyEdges)
		{
			kvIdentifyEdges(block);
		}
	}

cleanup:
	kvFree(nodes.nodes, nodes.capacity * (int32_t)sizeof(kvMeshNode));
	kvFree(items, itemBytes);
	kvFree(vertices, vertexBytes);
	kvFree(indices, indexBytes);

	if (block != NULL)
	{
		// The hash covers the finished bytes with its own field at 0, so it comes last, and any
		// later change to the block makes it stale. A result of 0 is stored as 1, so a built mesh
		// never carries hash 0.
		block->hash = 0;
		uint32_t hash = kvHash(5381, (const uint8_t*)block, block->byteCount);
		block->hash = hash != 0 ? hash : 1;
	}
	return block;
}

// Makers

// Counts whose arrays the allocation hooks cannot hold give no mesh.
static bool kvAreMakerCountsValid(int64_t vertexCount, int64_t triangleCount)
{
	return vertexCount * (int64_t)sizeof(kvVec3) <= KV_MESH_MAX_BYTES &&
		   triangleCount * 3 * (int64_t)sizeof(int32_t) <= KV_MESH_MAX_BYTES;
}

// The zeroed definition leaves welding off, so corners meet only where they share an index, and
// edge matching depends on that. The arrays are copied into the block, which lets the makers free
// theirs right afterwards.
static kvMesh* kvCreateMeshFromArrays(const kvVec3* vertices, int32_t vertexCount, const int32_t* indices, int32_t triangleCount,
									  const uint8_t* materials, bool useMidpointSplit, bool identifyEdges)
{
	kvMeshDef def;
	memset(&def, 0, sizeof(def));
	def.vertices = vertices;
	def.indices = indices;
	def.materialIndices = materials;
	def.vertexCount = vertexCount;
	def.triangleCount = triangleCount;
	def.useMidpointSplit = useMidpointSplit;
	def.identifyEdges = identifyEdges;
	return kvCreateMesh(&def, NULL, 0);
}

// The winding puts each normal outside: corners 0, 1, 3 are (1, 1, 1), (-1, 1, 1), (1, -1, 1), and
// their edges (-2, 0, 0) and (0, -2, 0) have the cross product (0, 0, 4), along +z.
static const int32_t kvBoxTriangles[36] = {
	0, 1, 3, 1, 2, 3, // +z
	0, 4, 1, 1, 4, 5, // +y
	0, 3, 7, 4, 0, 7, // +x
	4, 7, 5, 6, 5, 7, // -z
	1, 5, 2, 6, 2, 5, // -x
	3, 2, 7, 6, 7, 2, // -y
};

// Offset signs of the eight corners.
static const float kvBoxSigns[8][3] = {
	{ 1, 1, 1 }, { -1, 1, 1 }, { -1, -1, 1 }, { 1, -1, 1 }, { 1, 1, -1 }, { -1, 1, -1 }, { -1, -1, -1 }, { 1, -1, -1 },
};

static void kvMakeBoxVertices(kvVec3* vertices, kvVec3 center, kvVec3 halfExtents)
{
	for (int32_t i = 0; i < 8; ++i)
	{
		vertices[i] = kvAdd(center, kvMakeVec3(kvBoxSigns[i][0] * halfExtents.x, kvBoxSigns[i][1] * halfExtents.y,
											   kvBoxSigns[i][2] * halfExtents.z));
	}
}

// The eight corners are shared, so each edge belongs to exactly two triangles. With identifyEdges
// the 12 box edges get the fold-away bits, and the 6 face diagonals count as flat and get both.
kvMesh* kvCreateBoxMesh(kvVec3 center, kvVec3 halfExtents, bool identifyEdges)
{
	kvVec3 vertices[8];
	kvMakeBoxVertices(vertices, center, halfExtents);
	return kvCreateMeshFromArrays(vertices, 8, kvBoxTriangles, 12, NULL, false, identifyEdges);
}

kvMesh* kvCreateHollowBoxMesh(kvVec3 center, kvVec3 halfExtents)
{
	kvVec3 vertices[8];
	kvMakeBoxVertices(vertices, center, halfExtents);

	// The box's triangles with the first and third corner exchanged face into the box.
	int32_t indices[36];
	for (int32_t t = 0; t < 12; ++t)
	{
		indices[3 * t + 0] = kvBoxTriangles[3 * t + 2];
		indices[3 * t + 1] = kvBoxTriangles[3 * t + 1];
		indices[3 * t + 2] = kvBoxTriangles[3 * t + 0];
	}
	// With the normals turned inwards, neighbouring walls fold towards each other's front, so the
	// box edges get the low bits here.
	return kvCreateMeshFromArrays(vertices, 8, indices, 12, NULL, false, true);
}

kvMesh* kvCreatePlatformMesh(kvVec3 center, float height, float topWidth, float bottomWidth)
{
	// The arguments are full sizes, halved into offsets from center: topWidth 2, bottomWidth 6 and
	// height 4 put the top corners at 1, the bottom ones at 3 and y at 2 on either side. x and z
	// share a width, so both ends are square.
	float t = 0.5f * topWidth;
	float b = 0.5f * bottomWidth;
	float h = 0.5f * height;
	kvVec3 vertices[8];
	for (int32_t i = 0; i < 8; ++i)
	{
		bool top = kvBoxSigns[i][1] > 0.0f;
		float w = top ? t : b;
		vertices[i] = kvAdd(center, kvMakeVec3(kvBoxSigns[i][0] * w, top ? h : -h, kvBoxSigns[i][2] * w));
	}
	return kvCreateMeshFromArrays(vertices, 8, kvBoxTriangles, 12, NULL, true, true);
}

// Grid vertices and triangles shared by the grid and the wave; y left at 0.
static void kvMakeGrid(kvVec3* vertices, int32_t* indices, int32_t countX, int32_t countZ, float cellSize)
{
	// The grid is centred on the origin: 4 cells of size 0.5 run from x = -1 to x = 1.
	float x = -0.5f * (float)countX * cellSize;
	for (int32_t i = 0; i <= countX; ++i)
	{
		float z = -0.5f * (float)countZ * cellSize;
		for (int32_t j = 0; j <= countZ; ++j)
		{
			vertices[i * (countZ + 1) + j] = kvMakeVec3(x, 0.0f, z);
			z += cellSize;
		}
		x += cellSize;
	}

	int32_t* out = indices;
	for (int32_t i = 0; i < countX; ++i)
	{
		for (int32_t j = 0; j < countZ; ++j)
		{
			// Vertices run along z first, countZ + 1 to a row. For countZ = 2 the first cell gives
			// the triangles 0, 1, 4 and 4, 3, 0, both facing +y.
			int32_t k = i * (countZ + 1) + j;
			*out++ = k;
			*out++ = k + 1;
			*out++ = k + countZ + 2;
			*out++ = k + countZ + 2;
			*out++ = k + countZ + 1;
			*out++ = k;
		}
	}
}

kvMesh* kvCreateGridMesh(int32_t countX, int32_t countZ, int32_t materialCount, bool identifyEdges, float cellSize)
{
	if (countX <= 0 || countZ <= 0)
	{
		return NULL;
	}
	int64_t vertexCount = ((int64_t)countX + 1) * ((int64_t)countZ + 1);
	int64_t triangleCount = 2 * (int64_t)countX * (int64_t)countZ;
	if (kvAreMakerCountsValid(vertexCount, triangleCount) == false)
	{
		return NULL;
	}

	int32_t vertexBytes = (int32_t)vertexCount * (int32_t)sizeof(kvVec3);
	int32_t indexBytes = (int32_t)triangleCount * 3 * (int32_t)sizeof(int32_t);
	kvVec3* vertices = (kvVec3*)kvAlloc((size_t)vertexBytes);
	int32_t* indices = (int32_t*)kvAlloc((size_t)indexBytes);
	kvMakeGrid(vertices, indices, countX, countZ, cellSize);

	uint8_t* materials = NULL;
	if (materialCount >= 1)
	{
		materials = (uint8_t*)kvAlloc((size_t)triangleCount);
		for (int32_t i = 0; i < countX; ++i)
		{
			for (int32_t j = 0; j < countZ; ++j)
			{
				int32_t cell = i * countZ + j;
				// Materials cycle over the cells, and both triangles of a cell share one. With
				// countZ = 2 and 3 materials, the cell i = 1, j = 1 has number 3 and gets material
				// 0, written to triangles 6 and 7.
				uint8_t material = (uint8_t)(cell % materialCount);
				materials[2 * cell + 0] = material;
				materials[2 * cell + 1] = material;
			}
		}
	}

	kvMesh* mesh = kvCreateMeshFromArrays(vertices, (int32_t)vertexCount, indices, (int32_t)triangleCount, materials, true,
										  identifyEdges);
	kvFree(materials, materials != NULL ? (int32_t)triangleCount : 0);
	kvFree(indices, indexBytes);
	kvFree(vertices, vertexBytes);
	return mesh;
}

kvMesh* kvCreateWaveMesh(int32_t countX, int32_t countZ, float cellSize, float amplitude, float frequencyZ, float frequencyX)
{
	if (countX <= 0 || countZ <= 0)
	{
		return NULL;
	}
	int64_t vertexCount = ((int64_t)countX + 1) * ((int64_t)countZ + 1);
	int64_t triangleCount = 2 * (int64_t)countX * (int64_t)countZ;
	if (kvAreMakerCountsValid(vertexCount, triangleCount) == false)
	{
		return NULL;
	}

	int32_t vertexBytes = (int32_t)vertexCount * (int32_t)sizeof(kvVec3);
	int32_t indexBytes = (int32_t)triangleCount * 3 * (int32_t)sizeof(int32_t);
	kvVec3* vertices = (kvVec3*)kvAlloc((size_t)vertexBytes);
	int32_t* indices = (int32_t*)kvAlloc((size_t)indexBytes);
	kvMakeGrid(vertices, indices, countX, countZ, cellSize);

	for (int32_t i = 0; i <= countX; ++i)
	{
		// Frequencies are waves per unit of length, counted from the grid's first corner:
		// frequencyX 0.25 with cellSize 1 gives rows 0 to 4 the sines 0, 1, 0, -1, 0. Heights are
		// products of two sines, so row 0 and column 0 stay at height 0.
		float sineX = kvComputeCosSin((float)i * frequencyX * 6.2831855f * cellSize).sine;
		for (int32_t j = 0; j <= countZ; ++j)
		{
			float sineZ = kvComputeCosSin((float)j * frequencyZ * 6.2831855f * cellSize).sine;
			vertices[i * (countZ + 1) + j].y = amplitude * sineX * sineZ;
		}
	}

	kvMesh* mesh = kvCreateMeshFromArrays(vertices, (int32_t)vertexCount, indices, (int32_t)triangleCount, NULL, true, true);
	kvFree(indices, indexBytes);
	kvFree(vertices, vertexBytes);
	return mesh;
}

kvMesh* kvCreateTorusMesh(int32_t tubeSegments, int32_t ringSegments, float ringRadius, float tubeRadius)
{
	if (tubeSegments <= 0 || ringSegments <= 0)
	{
		return NULL;
	}
	int64_t vertexCount = (int64_t)tubeSegments * (int64_t)ringSegments;
	int64_t triangleCount = 2 * vertexCount;
	if (kvAreMakerCountsValid(vertexCount, triangleCount) == false)
	{
		return NULL;
	}

	int32_t vertexBytes = (int32_t)vertexCount * (int32_t)sizeof(kvVec3);
	int32_t indexBytes = (int32_t)triangleCount * 3 * (int32_t)sizeof(int32_t);
	kvVec3* vertices = (kvVec3*)kvAlloc((size_t)vertexBytes);
	int32_t* indices = (int32_t*)kvAlloc((size_t)indexBytes);

	int32_t m = ringSegments;
	for (int32_t i = 0; i < tubeSegments; ++i)
	{
		kvCosSin theta = kvComputeCosSin(((float)i / (float)tubeSegments) * 6.2831855f);
		for (int32_t j = 0; j < ringSegments; ++j)
		{
			kvCosSin phi = kvComputeCosSin(((float)j / (float)ringSegments) * 6.2831855f);
			// rho is the distance from the z axis, around which the ring runs: ringRadius 3 and
			// tubeRadius 1 give 4 at theta 0, the outer side, and 2 half a turn later.
			float rho = ringRadius + tubeRadius * theta.cosine;
			vertices[i * m + j] = kvMakeVec3(rho * phi.cosine, rho * phi.sine, tubeRadius * theta.sine);
		}
	}

	int32_t* out = indices;
	for (int32_t i = 0; i < tubeSegments; ++i)
	{
		// Wrapping back to index 0 closes the surface without doubled seam vertices, so seam edges
		// are shared like the others. With 8 tube segments, i = 7 is joined to i2 = 0.
		int32_t i2 = (i + 1) % tubeSegments;
		for (int32_t j = 0; j < ringSegments; ++j)
		{
			int32_t j2 = (j + 1) % ringSegments;
			*out++ = i * m + j;
			*out++ = i * m + j2;
			*out++ = i2 * m + j2;
			*out++ = i2 * m + j2;
			*out++ = i2 * m + j;
			*out++ = i * m + j;
		}
	}

	kvMesh* mesh = kvCreateMeshFromArrays(vertices, (int32_t)vertexCount, indices, (int32_t)triangleCount, NULL, false, true);
	kvFree(indices, indexBytes);
	kvFree(vertices, vertexBytes);
	return mesh;
}

// Queries

kvAABB kvComputeMeshAABB(const kvMesh* mesh, kvVec3 scale, kvTransform transform)
{
	// A negative scale swaps the corners on its axis, so minimum and maximum are taken again: x
	// from 1 to 3 scaled by -2 gives -2 and -6, ordered as -6 to -2.
	kvVec3 a = kvMulVV(scale, mesh->aabb.lowerBound);
	kvVec3 b = kvMulVV(scale, mesh->aabb.upperBound);
	kvVec3 lower = kvMin(a, b);
	kvVec3 upper = kvMax(a, b);

	return kvTransformAABB(transform, kvAABB{ lower, upper });
}

// A box in mesh space divided by the scale: per axis both corners divided, then ordered.
static kvAABB kvUnscaleBox(kvAABB box, kvVec3 scale)
{
	// Every scale component must be non-zero. Ordering afterwards handles mirrored axes: x from 2
	// to 6 divided by -2 gives -1 and -3, stored as -3 to -1.
	kvVec3 a = { box.lowerBound.x / scale.x, box.lowerBound.y / scale.y, box.lowerBound.z / scale.z };
	kvVec3 b = { box.upperBound.x / scale.x, box.upperBound.y / scale.y, box.upperBound.z / scale.z };
	kvAABB result = { kvMin(a, b), kvMax(a, b) };
	return result;
}

static inline kvVec3 kvDivVV(kvVec3 a, kvVec3 b)
{
	return kvMakeVec3(a.x / b.x, a.y / b.y, a.z / b.z);
}

// Touching counts.
static inline bool kvNodeOverlaps(const kvMeshNode* node, kvVec3 lower, kvVec3 upper)
{
	return lower.x <= node->upperBound.x && node->lowerBound.x <= upper.x && lower.y <= node->upperBound.y &&
		   node->lowerBound.y <= upper.y && lower.z <= node->upperBound.z && node->lowerBound.z <= upper.z;
}

typedef struct kvMeshTriangleCorners
{
	kvVec3 a, b, c;
} kvMeshTriangleCorners;

// Scaled corners in stored order, or stored corners 0, 2, 1 when mirrored, which puts the front
// side outside again.
static inline kvMeshTriangleCorners kvGetScaledCorners(const kvVec3* vertices, const int32_t* tri, kvVec3 scale, bool mirrored)
{
	kvMeshTriangleCorners corners;
	corners.a = kvMulVV(scale, vertices[tri[0]]);
	kvVec3 b = kvMulVV(scale, vertices[tri[1]]);
	kvVec3 c = kvMulVV(scale, vertices[tri[2]]);
	corners.b = mirrored ? c : b;
	corners.c = mirrored ? b : c;
	return corners;
}

// Box walk shared by the overlap, mover and box queries: second child pushed, first visited.
// The leaf callback returns false to stop.
typedef bool kvMeshLeafFcn(int32_t triangleIndex, void* context);

// Only node boxes are tested here. A leaf that touches the box hands over all its triangles, so
// the callback has to test each one itself. In a valid mesh they arrive in ascending index order.
static void kvWalkMeshBox(const kvMesh* mesh, kvAABB box, kvMeshLeafFcn* fcn, void* context)
{
	const kvMeshNode* nodes = kvGetMeshNodes(mesh);
	if (nodes == NULL || mesh->nodeCount == 0)
	{
		return;
	}

	int32_t stack[KV_MESH_STACK_SIZE];
	int32_t count = 0;
	int32_t current = 0;
	while (true)
	{
		const kvMeshNode* node = nodes + current;
		if (kvNodeOverlaps(node, box.lowerBound, box.upperBound))
		{
			if (kvNodeKind(node) != KV_MESH_NODE_LEAF)
			{
				KV_ASSERT(count < KV_MESH_STACK_SIZE);
				if (count < KV_MESH_STACK_SIZE)
				{
					stack[count++] = current + kvNodeValue(node);
				}
				current += 1;
				continue;
			}

			int32_t first = node->firstTriangle;
			int32_t last = first + kvNodeValue(node);
			for (int32_t t = first; t < last; ++t)
			{
				if (fcn(t, context) == false)
				{
					return;
				}
			}
		}

		if (count == 0)
		{
			return;
		}
		current = stack[--count];
	}
}

// Cast walk shared by the ray and shape casts: nodes grown by h', box and segment tests against
// the unscaled path o + t d, nearer child first along the node's split axis. The leaf callback
// may shrink *box (it receives it) and returns false to stop.
typedef bool kvMeshCastLeafFcn(int32_t triangleIndex, void* context, kvAABB* box);

static void kvWalkMeshCast(const kvMesh* mesh, kvVec3 o, kvVec3 d, kvVec3 grow, kvAABB box, kvMeshCastLeafFcn* fcn, void* context)
{
	const kvMeshNode* nodes = kvGetMeshNodes(mesh);
	if (nodes == NULL || mesh->nodeCount == 0)
	{
		return;
	}

	kvVec3 absD = kvAbs(d);
	int32_t stack[KV_MESH_STACK_SIZE];
	int32_t count = 0;
	int32_t current = 0;
	while (true)
	{
		const kvMeshNode* node = nodes + current;
		kvVec3 lower = kvSub(node->lowerBound, grow);
		kvVec3 upper = kvAdd(node->upperBound, grow);

		bool pass = box.lowerBound.x <= upper.x && lower.x <= box.upperBound.x && box.lowerBound.y <= upper.y &&
					lower.y <= box.upperBound.y && box.lowerBound.z <= upper.z && lower.z <= box.upperBound.z;
		if (pass)
		{
			kvVec3 m = kvMulSV(0.5f, kvAdd(lower, upper));
			kvVec3 e = kvMulSV(0.5f, kvSub(upper, lower));
			// Tests the path's line against the box on the three axes perpendicular to both d and
			// a box axis; the box test above takes care of the ends. For o = (0, 0, 0), d = (1, 0,
			// 0) and a unit half-size box at (5, 3, 0), t.z is -3 and its limit 1, so the node is
			// rejected.
			kvVec3 t = kvCross(d, kvSub(o, m));
			pass = kvAbsFloat(t.x) <= absD.y * e.z + absD.z * e.y && kvAbsFloat(t.y) <= absD.z * e.x + absD.x * e.z &&
				   kvAbsFloat(t.z) <= absD.x * e.y + absD.y * e.x;
		}

		if (pass)
		{
			uint32_t kind = kvNodeKind(node);
			if (kind != KV_MESH_NODE_LEAF)
			{
				int32_t first = current + 1;
				int32_t second = current + kvNodeValue(node);
				// The first child normally holds the lower side of the split axis, so a path
				// moving up that axis meets it first. The unscaled d has the right sign for
				// mirrored meshes too. The order only saves work: the waiting child is tested when
				// popped, against a box that hits may have shrunk by then.
				bool forward = kvGetComponent(d, (int32_t)kind) > 0.0f;
				KV_ASSERT(count < KV_MESH_STACK_SIZE);
				if (count < KV_MESH_STACK_SIZE)
				{
					stack[count++] = forward ? second : first;
				}
				current = forward ? first : second;
				continue;
			}

			int32_t first = node->firstTriangle;
			int32_t last = first + kvNodeValue(node);
			for (int32_t t = first; t < last; ++t)
			{
				if (fcn(t, context, &box) == false)
				{
					return;
				}
			}
		}

		if (count == 0)
		{
			return;
		}
		current = stack[--count];
	}
}

typedef struct kvMeshOverlapContext
{
	const kvMesh* mesh;
	const kvVec3* vertices;
	const int32_t* triangles;
	kvVec3 scale;
	kvVec3 boxCenter;
	kvVec3 boxExtent;
	kvShapeProxy local;
	float tolerance;
	bool overlaps;
} kvMeshOverlapContext;

static bool kvOverlapMeshTriangle(int32_t triangleIndex, void* context)
{
	kvMeshOverlapContext* c = (kvMeshOverlapContext*)context;
	const int32_t* tri = c->triangles + 3 * triangleIndex;
	kvDistanceOutput output;
	if (kvDistanceToTriangle(&output, c->boxCenter, c->boxExtent, c->vertices[tri[0]], c->vertices[tri[1]],
							 c->vertices[tri[2]], c->scale, &c->local, true) == false)
	{
		// Returning true means go on. A triangle that fails the test does not settle the answer,
		// while the first one closer than the tolerance does and ends the walk.
		return true;
	}
	if (output.distance < c->tolerance)
	{
		c->overlaps = true;
		return false;
	}
	return true;
}

bool kvOverlapMesh(const kvScaledMesh* scaledMesh, kvTransform transform, const kvShapeProxy* proxy)
{
	const kvMesh* mesh = scaledMesh->mesh;
	kvVec3 buffer[128];

	kvMeshOverlapContext context;
	context.mesh = mesh;
	context.vertices = kvGetMeshVertices(mesh);
	context.triangles = kvGetMeshIndices(mesh);
	context.scale = scaledMesh->scale;
	// buffer is offered as room for the transformed points, so it has to stay in scope until the
	// walk is done.
	context.local = kvMakeLocalProxy(proxy, buffer, transform);
	context.tolerance = 0.1f * KV_LINEAR_SLOP;
	// Grown by the tolerance, so a triangle counts from the same distance as a convex shape does.
	kvAABB reach = kvComputeProxyAABB(&context.local);
	kvVec3 grow = { context.tolerance, context.tolerance, context.tolerance };
	reach = kvAABB{ kvSub(reach.lowerBound, grow), kvAdd(reach.upperBound, grow) };
	// Growing comes before dividing, so the tolerance is a length in scaled space whatever the
	// scale: a margin of 0.1 becomes 0.05 on an axis scaled by 2.
	kvAABB box = kvUnscaleBox(reach, scaledMesh->scale);
	context.boxCenter = kvAABB_Center(box);
	context.boxExtent = kvAABB_Extents(box);
	context.overlaps = false;

	kvWalkMeshBox(mesh, box, kvOverlapMeshTriangle, &context);
	return context.overlaps;
}

typedef struct kvMeshRayContext
{
	const kvMesh* mesh;
	const kvVec3* vertices;
	const int32_t* triangles;
	const uint8_t* materials;
	kvVec3 scale;
	bool mirrored;
	kvVec3 origin;
	kvVec3 translation;
	kvVec3 unscaledOrigin;
	kvVec3 unscaledDirection;
	float best;
	kvCastOutput output;
} kvMeshRayContext;

// Hits are computed with scaled corners, but the walk's box is in mesh space. One fraction serves
// both, because origin / s + t * translation / s is the hit point divided by s.
static bool kvRayCastMeshTriangle(int32_t triangleIndex, void* context, kvAABB* box)
{
	kvMeshRayContext* c = (kvMeshRayContext*)context;
	kvMeshTriangleCorners v = kvGetScaledCorners(c->vertices, c->triangles + 3 * triangleIndex, c->scale, c->mirrored);
	float t = kvIntersectRayTriangle(c->origin, c->translation, v.a, v.b, v.c);
	// Only a strictly nearer hit counts, so of two triangles at the same fraction the one visited
	// first stays, and a miss reported as 1 never gets in.
	if (t < c->best)
	{
		c->best = t;
		kvVec3 n = kvCross(kvSub(v.b, v.a), kvSub(v.c, v.a));
		float lengthSquared = kvLengthSquared(n);
		c->output.normal = lengthSquared > KV_NORMALIZE_EPSILON ? kvMulSV(1.0f / sqrtf(lengthSquared), n) : kvVec3_zero;
		c->output.point = kvMulAdd(c->origin, t, c->translation);
		c->output.triangleIndex = triangleIndex;
		c->output.materialIndex = c->materials != NULL ? c->materials[triangleIndex] : 0;
		c->output.hit = true;

		kvVec3 end = kvMulAdd(c->unscaledOrigin, t, c->unscaledDirection);
		box->lowerBound = kvMin(c->unscaledOrigin, end);
		box->upperBound = kvMax(c->unscaledOrigin, end);
	}
	return true;
}

kvCastOutput kvRayCastMesh(const kvScaledMesh* scaledMesh, const kvRayCastInput* input)
{
	const kvMesh* mesh = scaledMesh->mesh;
	kvVec3 s = scaledMesh->scale;

	kvMeshRayContext context;
	// On a miss the zeroed output goes back with no hit, normal or point. triangleIndex is set to
	// -1 separately, because 0 is a real triangle.
	memset(&context, 0, sizeof(context));
	context.mesh = mesh;
	context.vertices = kvGetMeshVertices(mesh);
	context.triangles = kvGetMeshIndices(mesh);
	context.materials = kvGetMeshMaterials(mesh);
	context.scale = s;
	context.mirrored = kvIsMirrored(s);
	context.origin = input->origin;
	context.translation = input->translation;
	context.unscaledOrigin = kvDivVV(input->origin, s);
	context.unscaledDirection = kvDivVV(input->translation, s);
	// The triangle test reports a miss as 1, so the bound never exceeds 1.
	context.best = kvMinFloat(input->maxFraction, 1.0f);
	context.output.triangleIndex = -1;

	kvVec3 end = kvMulAdd(context.unscaledOrigin, input->maxFraction, context.unscaledDirection);
	kvAABB box = { kvMin(context.unscaledOrigin, end), kvMax(context.unscaledOrigin, end) };
	kvWalkMeshCast(mesh, context.unscaledOrigin, context.unscaledDirection, kvVec3_zero, box, kvRayCastMeshTriangle, &context);

	kvCastOutput output = context.output;
	output.fraction = output.hit ? context.best : input->maxFraction;
	output.iterations = 0;
	output.childIndex = 0;
	return output;
}

typedef struct kvMeshShapeCastContext
{
	const kvMesh* mesh;
	const kvVec3* vertices;
	const int32_t* triangles;
	const uint8_t* materials;
	kvVec3 scale;
	bool mirrored;
	const kvShapeCastInput* input;
	kvVec3 center;
	kvVec3 extent;
	kvVec3 unscaledOrigin;
	kvVec3 unscaledDirection;
	// Box around the path of the proxy's centre up to best, in scaled space. It shrinks with each
	// hit, as the walk's box does in mesh space.
	kvAABB sweptCenterBox;
	float best;
	kvCastOutput output;
} kvMeshShapeCastContext;

static bool kvShapeCastMeshTriangle(int32_t triangleIndex, void* context, kvAABB* box)
{
	kvMeshShapeCastContext* c = (kvMeshShapeCastContext*)context;
	kvMeshTriangleCorners v = kvGetScaledCorners(c->vertices, c->triangles + 3 * triangleIndex, c->scale, c->mirrored);

	// Growing the triangle's box by the shape's half size lets the moving shape be treated as a
	// moving point, which rejects far triangles before the costly cast.
	kvVec3 lower = kvSub(kvMin(v.a, kvMin(v.b, v.c)), c->extent);
	kvVec3 upper = kvAdd(kvMax(v.a, kvMax(v.b, v.c)), c->extent);
	kvAABB triangleBox = { lower, upper };
	if (kvAABB_Overlaps(triangleBox, c->sweptCenterBox) == false)
	{
		return true;
	}

	// The cast runs relative to corner a: the triangle starts at zero and the proxy is shifted by
	// -a, which keeps the numbers small far from the origin. The normal carries over unchanged,
	// while the hit point needs a added back.
	kvVec3 points[3] = { kvVec3_zero, kvSub(v.b, v.a), kvSub(v.c, v.a) };
	kvShapeCastPairInput pair;
	memset(&pair, 0, sizeof(pair));
	pair.proxyA = { points, 3, 0.0f };
	pair.proxyB = c->input->proxy;
	pair.transform = { kvNeg(v.a), kvQuat_identity };
	pair.translationB = c->input->translation;
	// The best fraction so far limits this cast, so a reported hit replaces the earlier one
	// without a further comparison.
	pair.maxFraction = c->best;
	pair.canEncroach = c->input->canEncroach;

	kvCastOutput hit = kvShapeCast(&pair);
	if (hit.hit)
	{
		c->best = hit.fraction;
		c->output.normal = hit.normal;
		c->output.point = kvAdd(hit.point, v.a);
		c->output.iterations = hit.iterations;
		c->output.childIndex = hit.childIndex;
		c->output.triangleIndex = triangleIndex;
		c->output.materialIndex = c->materials != NULL ? c->materials[triangleIndex] : 0;
		c->output.hit = true;

		kvVec3 end = kvMulAdd(c->center, c->best, c->input->translation);
		c->sweptCenterBox.lowerBound = kvMin(c->center, end);
		c->sweptCenterBox.upperBound = kvMax(c->center, end);
		kvVec3 unscaledEnd = kvMulAdd(c->unscaledOrigin, c->best, c->unscaledDirection);
		box->lowerBound = kvMin(c->unscaledOrigin, unscaledEnd);
		box->upperBound = kvMax(c->unscaledOrigin, unscaledEnd);
	}
	return true;
}

kvCastOutput kvShapeCastMesh(const kvScaledMesh* scaledMesh, const kvShapeCastInput* input)
{
	const kvMesh* mesh = scaledMesh->mesh;
	kvVec3 s = scaledMesh->scale;

	kvMeshShapeCastContext context;
	memset(&context, 0, sizeof(context));
	context.mesh = mesh;
	context.vertices = kvGetMeshVertices(mesh);
	context.triangles = kvGetMeshIndices(mesh);
	context.materials = kvGetMeshMaterials(mesh);
	context.scale = s;
	context.mirrored = kvIsMirrored(s);
	context.input = input;

	kvAABB proxyBox = kvComputeProxyAABB(&input->proxy);
	context.center = kvAABB_Center(proxyBox);
	context.extent = kvAABB_Extents(proxyBox);
	kvVec3 end = kvMulAdd(context.center, input->maxFraction, input->translation);
	context.sweptCenterBox = { kvMin(context.center, end), kvMax(context.center, end) };

	context.unscaledOrigin = kvDivVV(context.center, s);
	context.unscaledDirection = kvDivVV(input->translation, s);
	// Half extents are lengths, so the scale enters by its absolute value: extent 1 on an axis
	// scaled by -2 grows the nodes by 0.5.
	kvVec3 grow = kvMulVV(context.extent, kvAbs(kvDivVV(kvVec3_one, s)));
	kvVec3 unscaledEnd = kvMulAdd(context.unscaledOrigin, input->maxFraction, context.unscaledDirection);
	kvAABB box = { kvMin(context.unscaledOrigin, unscaledEnd), kvMax(context.unscaledOrigin, unscaledEnd) };

	context.best = input->maxFraction;
	context.output.triangleIndex = -1;
	kvWalkMeshCast(mesh, context.unscaledOrigin, context.unscaledDirection, grow, box, kvShapeCastMeshTriangle, &context);

	kvCastOutput output = context.output;
	output.fraction = output.hit ? context.best : input->maxFraction;
	return output;
}

// triangleIndex is used unchecked and must lie from 0 to triangleCount - 1. A mesh without edge
// flags gives flags 0.
kvMeshTriangle kvGetMeshTriangle(const kvScaledMesh* scaledMesh, int32_t triangleIndex)
{
	const kvMesh* mesh = scaledMesh->mesh;
	kvVec3 s = scaledMesh->scale;
	const kvVec3* vertices = kvGetMeshVertices(mesh);
	const int32_t* tri = kvGetMeshIndices(mesh) + 3 * triangleIndex;
	const uint8_t* edgeFlags = kvGetMeshEdgeFlags(mesh);
	uint8_t flags = edgeFlags != NULL ? edgeFlags[triangleIndex] : 0;

	kvMeshTriangle triangle;
	for (int32_t k = 0; k < 3; ++k)
	{
		triangle.vertices[k] = kvMulVV(s, vertices[tri[k]]);
		triangle.indices[k] = tri[k];
	}
	triangle.flags = flags;

	if (kvIsMirrored(s))
	{
		// Positions and indices are exchanged together, so indices[k] still names the source of
		// vertices[k], and the corner order agrees with kvGetScaledCorners.
		kvVec3 v = triangle.vertices[1];
		triangle.vertices[1] = triangle.vertices[2];
		triangle.vertices[2] = v;
		int32_t i = triangle.indices[1];
		triangle.indices[1] = triangle.indices[2];
		triangle.indices[2] = i;

		// Mirroring reorders the edges and turns convex folds concave, so the stored bits no longer
		// describe this triangle's edges. They are handed on as the convex bits shifted down, not
		// remapped: contact generation switches ghost-edge filtering off for mirrored meshes.
		triangle.flags = (uint32_t)((flags >> 4) & 7);
	}
	return triangle;
}

typedef struct kvMeshMoverContext
{
	const kvVec3* vertices;
	const int32_t* triangles;
	kvVec3 scale;
	kvVec3 boxCenter;
	kvVec3 boxExtent;
	const kvCapsule* mover;
	kvPlaneResult* planes;
	int32_t capacity;
	int32_t count;
} kvMeshMoverContext;

static bool kvCollideMoverTriangle(int32_t triangleIndex, void* context)
{
	kvMeshMoverContext* c = (kvMeshMoverContext*)context;
	const int32_t* tri = c->triangles + 3 * triangleIndex;
	// center1 and center2 are read as an array of two points, so they must stay adjacent in
	// kvCapsule. The radius is left at 0 here and goes to kvMakeMoverTrianglePlane instead.
	kvShapeProxy segment = { &c->mover->center1, 2, 0.0f };
	kvDistanceOutput output;
	if (kvDistanceToTriangle(&output, c->boxCenter, c->boxExtent, c->vertices[tri[0]], c->vertices[tri[1]],
							 c->vertices[tri[2]], c->scale, &segment, false) == false ||
		kvMakeMoverTrianglePlane(c->planes + c->count, &output, c->mover->radius) == false)
	{
		return true;
	}
	// The plane was written straight into the next free slot; the count moves on only after
	// success, so the next triangle overwrites a refused one.
	c->count += 1;
	// A full array ends the walk. The planes kept are those met first, not the nearest.
	return c->count < c->capacity;
}

int32_t kvCollideMoverAndMesh(kvPlaneResult* planes, int32_t capacity, const kvScaledMesh* scaledMesh, const kvCapsule* mover)
{
	// The callback writes a plane before it compares the count with the capacity, so there must be
	// room for at least one.
	if (capacity <= 0)
	{
		return 0;
	}

	const kvMesh* mesh = scaledMesh->mesh;
	// The mover is expected in the mesh's scaled frame, as there is no transform. The radius is
	// added before dividing by the scale, so it remains a length in that frame.
	kvVec3 r = { mover->radius, mover->radius, mover->radius };
	kvAABB box = { kvSub(kvMin(mover->center1, mover->center2), r), kvAdd(kvMax(mover->center1, mover->center2), r) };
	box = kvUnscaleBox(box, scaledMesh->scale);

	kvMeshMoverContext context;
	context.vertices = kvGetMeshVertices(mesh);
	context.triangles = kvGetMeshIndices(mesh);
	context.scale = scaledMesh->scale;
	context.boxCenter = kvAABB_Center(box);
	context.boxExtent = kvAABB_Extents(box);
	context.mover = mover;
	context.planes = planes;
	context.capacity = capacity;
	context.count = 0;
	kvWalkMeshBox(mesh, box, kvCollideMoverTriangle, &context);
	return context.count;
}

typedef struct kvMeshQueryContext
{
	const kvVec3* vertices;
	const int32_t* triangles;
	kvVec3 scale;
	bool mirrored;
	kvVec3 boxCenter;
	kvVec3 boxExtent;
	kvMeshQueryFcn* fcn;
	void* userContext;
} kvMeshQueryContext;

// The overlap test uses stored corners against the unscaled box, while the user's function gets
// scaled corners, the second and third exchanged on a mirrored mesh. Its return value is passed
// on, so false ends the query.
static bool kvQueryMeshTriangle(int32_t triangleIndex, void* context)
{
	kvMeshQueryContext* c = (kvMeshQueryContext*)context;
	const int32_t* tri = c->triangles + 3 * triangleIndex;
	if (kvTestBoundsTriangleOverlap(c->boxCenter, c->boxExtent, c->vertices[tri[0]], c->vertices[tri[1]], c->vertices[tri[2]]) == false)
	{
		return true;
	}
	kvMeshTriangleCorners v = kvGetScaledCorners(c->vertices, tri, c->scale, c->mirrored);
	return c->fcn(triangleIndex, c->userContext, v.a, v.b, v.c);
}

// box is given in scaled mesh space. All calls to fcn happen before this returns, and a mesh
// without nodes causes none.
void kvQueryMesh(const kvScaledMesh* scaledMesh, kvMeshQueryFcn* fcn, void* context, kvAABB box)
{
	const kvMesh* mesh = scaledMesh->mesh;
	kvAABB unscaled = kvUnscaleBox(box, scaledMesh->scale);

	kvMeshQueryContext c;
	c.vertices = kvGetMeshVertices(mesh);
	c.triangles = kvGetMeshIndices(mesh);
	c.scale = scaledMesh->scale;
	c.mirrored = kvIsMirrored(scaledMesh->scale);
	c.boxCenter = kvAABB_Center(unscaled);
	c.boxExtent = kvAABB_Extents(unscaled);
	c.fcn = fcn;
	c.userContext = context;
	kvWalkMeshBox(mesh, unscaled, kvQueryMeshTriangle, &c);
}
