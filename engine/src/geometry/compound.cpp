/*
 * Packs capsules, convex hulls, triangle meshes and spheres into one relocatable memory block
 * under a bounding-box tree, and answers casts, overlaps and mover collisions against it. The
 * builder gathers records in scratch memory, merges equal materials and shared geometry, computes
 * a layout and copies the parts into a single allocation. References between parts are byte
 * offsets, so the block can be stored as bytes and validated before use. Tree leaves carry a child
 * index that runs through capsules, hulls, meshes, then spheres. Query callbacks turn that index
 * into a child view, work in the child's frame and move results back.
 */
#include "geometry/compound.h"

#include "core/core.h"
#include "core/hash_map.h"
#include "geometry/hull.h"
#include "geometry/triangle.h"

#include <stdint.h>

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 36 becomes 43
// and then 40, while 40 stays 40. The builder and the validator both place parts with it, so a
// change here changes the stored layout.
static inline int64_t kvRound8(int64_t n)
{
	return (n + 7) & ~(int64_t)7;
}

// Empty scratch arrays are null.
static inline void kvCopyBytes(void* destination, const void* source, size_t byteCount)
{
	if (byteCount > 0)
	{
		memcpy(destination, source, byteCount);
	}
}

// Largest block the allocator hands out, rounded down to the block's 8-byte grain.
#define KV_COMPOUND_MAX_BYTES 0x7FFFFFE8ll

// Content hash of materials and mesh blocks

static inline uint64_t kvMix64(uint64_t a, uint64_t b)
{
	// The full 128-bit product is folded by xoring its halves, so the high bits of the product
	// also reach the 64-bit result.
	unsigned __int128 r = (unsigned __int128)a * b;
	return (uint64_t)r ^ (uint64_t)(r >> 64);
}

// Goes through memcpy because the hash reads at arbitrary byte positions, where a direct 64-bit
// load could be misaligned. The value follows the byte order of the machine.
static inline uint64_t kvRead64(const uint8_t* p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}

// Returns 64 bits so that callers can shift the value left by 32 without losing it.
static inline uint64_t kvRead32(const uint8_t* p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// 64-bit hash of n bytes, seed 0: three-lane 48-byte rounds, 16-byte rounds, then the last 16 bytes.
uint64_t kvHashBytes64(const void* data, size_t n)
{
	const uint64_t s0 = 0x2d358dccaa6c78a5ull, s1 = 0x8bb84b93962eacc9ull, s2 = 5418857496715711651ull,
				   s3 = 0x4d5a2da51de1aa47ull;
	const uint8_t* p = (const uint8_t*)data;
	uint64_t seed = kvMix64(s0, s1);
	uint64_t a, b;
	if (n <= 16)
	{
		if (n >= 4)
		{
			// The four reads overlap to cover lengths 4 to 16 without a loop. For n = 16 the inner
			// step is 8, giving reads at 0, 8, 12 and 4. For n = 8 it is 4, giving 0, 4, 4 and 0.
			// Below 8 the step is 0, so only the first and last four bytes are read, and these
			// still meet.
			a = (kvRead32(p) << 32) | kvRead32(p + ((n >> 3) << 2));
			b = (kvRead32(p + n - 4) << 32) | kvRead32(p + n - 4 - ((n >> 3) << 2));
		}
		else if (n > 0)
		{
			// First, middle and last byte cover all of one to three bytes: n = 3 reads 0, 1 and 2,
			// n = 2 reads 0, 1 and 1, and n = 1 reads byte 0 three times.
			a = ((uint64_t)p[0] << 16) | ((uint64_t)p[n >> 1] << 8) | p[n - 1];
			b = 0;
		}
		else
		{
			a = b = 0;
		}
	}
	else
	{
		size_t i = n;
		if (i >= 48)
		{
			// The three lanes start from the same seed and take separate 16-byte parts of each
			// 48-byte round, so they don't depend on one another until they are joined after the
			// loop.
			uint64_t see1 = seed, see2 = seed;
			do
			{
				seed = kvMix64(kvRead64(p) ^ s1, kvRead64(p + 8) ^ seed);
				see1 = kvMix64(kvRead64(p + 16) ^ s2, kvRead64(p + 24) ^ see1);
				see2 = kvMix64(kvRead64(p + 32) ^ s3, kvRead64(p + 40) ^ see2);
				p += 48;
				i -= 48;
			} while (i >= 48);
			seed ^= see1 ^ see2;
		}
		// Stops with 1 to 16 bytes left, or 0 when the 48-byte rounds used everything up. The
		// final read covers that rest, so n = 17 runs one round here and leaves one byte.
		while (i > 16)
		{
			seed = kvMix64(kvRead64(p) ^ s1, kvRead64(p + 8) ^ seed);
			p += 16;
			i -= 16;
		}
		// The last 16 bytes are found from the start of the data, not from p, since fewer than 16
		// may remain after p. The read then reaches back over bytes already mixed, which stays in
		// bounds because n is above 16 here.
		const uint8_t* start = (const uint8_t*)data;
		a = kvRead64(start + n - 16);
		b = kvRead64(start + n - 8);
	}
	a ^= s1;
	b ^= seed;
	unsigned __int128 r = (unsigned __int128)a * b;
	a = (uint64_t)r;
	b = (uint64_t)(r >> 64);
	// The length enters the final mix, so inputs whose reads give the same words but whose sizes
	// differ still feed different values into it.
	return kvMix64(a ^ s0 ^ n, b ^ s1);
}

// Build maps

static uint64_t kvHashMaterial(const kvSurfaceMaterial* material)
{
	return kvHashBytes64(material, sizeof(kvSurfaceMaterial));
}

// Compares the 40 bytes of a material as five 8-byte words, padding included, so both sides need
// zeroed padding. Equality is by bits: 0.0 and -0.0 count as different, while two NaNs with the
// same bits count as equal. This agrees with the hash, which covers bytes too.
static bool kvCompareMaterials(const kvSurfaceMaterial* a, const kvSurfaceMaterial* b)
{
	if (a == b)
	{
		return true;
	}
	const uint8_t* pa = (const uint8_t*)a;
	const uint8_t* pb = (const uint8_t*)b;
	for (int32_t w = 0; w < 5; ++w)
	{
		if (kvRead64(pa + 8 * w) != kvRead64(pb + 8 * w))
		{
			return false;
		}
	}
	return true;
}

// Hashes the whole mesh block over its own stored byteCount, so that field has to be right before
// a mesh is used as a key.
static uint64_t kvHashMeshData(const kvMesh* mesh)
{
	return kvHashBytes64(mesh, (size_t)mesh->byteCount);
}

static bool kvCompareMeshData(const kvMesh* a, const kvMesh* b)
{
	if (a == b)
	{
		return true;
	}
	// The sizes are compared first so that memcmp doesn't run past the end of the shorter block.
	return a->byteCount == b->byteCount && memcmp(a, b, (size_t)a->byteCount) == 0;
}

// The keys are pointers, so what they point at has to stay in place and unchanged while a map is
// in use. For materials that is the scratch array, which is allocated once at its largest possible
// size and is never moved during a build.
KV_HASH_MAP(kvMaterialMap, const kvSurfaceMaterial*, int32_t, kvHashMaterial, kvCompareMaterials)
KV_HASH_MAP(kvMeshMap, const kvMesh*, int32_t, kvHashMeshData, kvCompareMeshData)

// Children naming a mesh block already seen skip hashing its bytes again.
static uint64_t kvHashMeshAddress(const kvMesh* mesh)
{
	return kvHashMapIntegerHash((uint64_t)(uintptr_t)mesh);
}

static bool kvIsSameMesh(const kvMesh* a, const kvMesh* b)
{
	return a == b;
}

KV_HASH_MAP(kvMeshAddressMap, const kvMesh*, int32_t, kvHashMeshAddress, kvIsSameMesh)

// Block accessors

static inline const uint8_t* kvCompoundBytes(const kvCompound* compound)
{
	return (const uint8_t*)compound;
}

// Whether index names one of count records of a compound; one log line when it does not.
static bool kvIsCompoundIndexInRange(const char* caller, const kvCompound* compound, int32_t index, int32_t count)
{
	// Callers pass a count of 0 for a null compound, since they can't read the real one; this test
	// comes first so that the log names the actual cause.
	if (compound == nullptr)
	{
		kvLog("%s: compound is null", caller);
		return false;
	}
	if (index < 0 || index >= count)
	{
		kvLog("%s: index %d is outside [0, %d)", caller, index, count);
		return false;
	}
	return true;
}

// The pointer leads into the compound and is good only as long as the block is. It carries no
// length, so readers bound their index by materialCount; with no materials it may point at the
// start of the next part.
const kvSurfaceMaterial* kvGetCompoundMaterials(const kvCompound* compound)
{
	if (compound == nullptr)
	{
		kvLog("kvGetCompoundMaterials: compound is null");
		return nullptr;
	}
	if (compound->materialOffset == 0)
	{
		return nullptr;
	}
	return (const kvSurfaceMaterial*)(kvCompoundBytes(compound) + compound->materialOffset);
}

kvCompoundCapsule kvGetCompoundCapsule(const kvCompound* compound, int32_t index)
{
	kvCompoundCapsule capsule = {};
	if (kvIsCompoundIndexInRange("kvGetCompoundCapsule", compound, index, compound != nullptr ? compound->capsuleCount : 0) &&
		compound->capsuleOffset != 0)
	{
		// Records are copied out rather than returned by address, so the result outlives the
		// compound and needs no alignment of the source.
		memcpy(&capsule, kvCompoundBytes(compound) + compound->capsuleOffset + (size_t)index * sizeof(kvCompoundCapsule),
			   sizeof(capsule));
	}
	return capsule;
}

// Resolves a hull record into a view whose hull pointer leads into the compound itself, so several
// children may return the same pointer and none may be used after the compound is freed. A failed
// lookup returns a null hull.
kvCompoundHull kvGetCompoundHull(const kvCompound* compound, int32_t index)
{
	kvCompoundHull view = {};
	if (kvIsCompoundIndexInRange("kvGetCompoundHull", compound, index, compound != nullptr ? compound->hullCount : 0) &&
		compound->hullOffset != 0)
	{
		kvCompoundHullRecord record;
		// Hull records are 36 bytes apart, so every other one starts off an 8-byte boundary; the
		// copy avoids depending on alignment.
		memcpy(&record, kvCompoundBytes(compound) + compound->hullOffset + (size_t)index * sizeof(kvCompoundHullRecord),
			   sizeof(record));
		view.hull = (const kvHull*)(kvCompoundBytes(compound) + (uint32_t)record.hullBlockOffset);
		view.transform = record.transform;
		view.materialIndex = record.materialIndex;
	}
	return view;
}

// Works as kvGetCompoundHull does, with the scale and the full set of material slots added. Mesh
// children that share geometry differ only in these record fields, and the mesh pointer still
// belongs to the compound.
kvCompoundMesh kvGetCompoundMesh(const kvCompound* compound, int32_t index)
{
	kvCompoundMesh view = {};
	if (kvIsCompoundIndexInRange("kvGetCompoundMesh", compound, index, compound != nullptr ? compound->meshCount : 0) &&
		compound->meshOffset != 0)
	{
		kvCompoundMeshRecord record;
		memcpy(&record, kvCompoundBytes(compound) + compound->meshOffset + (size_t)index * sizeof(kvCompoundMeshRecord),
			   sizeof(record));
		view.mesh = (const kvMesh*)(kvCompoundBytes(compound) + (uint32_t)record.meshBlockOffset);
		view.transform = record.transform;
		view.scale = record.scale;
		memcpy(view.materialIndices, record.materialIndices, sizeof(view.materialIndices));
	}
	return view;
}

kvCompoundSphere kvGetCompoundSphere(const kvCompound* compound, int32_t index)
{
	kvCompoundSphere sphere = {};
	if (kvIsCompoundIndexInRange("kvGetCompoundSphere", compound, index, compound != nullptr ? compound->sphereCount : 0) &&
		compound->sphereOffset != 0)
	{
		memcpy(&sphere, kvCompoundBytes(compound) + compound->sphereOffset + (size_t)index * sizeof(kvCompoundSphere),
			   sizeof(sphere));
	}
	return sphere;
}

// Finds the part a child index falls in by subtracting the count of each part in turn. With 2
// capsules, 3 hulls, 1 mesh and 1 sphere, index 5 becomes 3 after the capsules, which is not below
// 3, then 0 after the hulls, so it is mesh 0. Index 6 ends up as sphere 0. The order has to match
// the child indices kvCreateCompound stores in the tree.
kvCompoundChild kvGetCompoundChild(const kvCompound* compound, int32_t childIndex)
{
	kvCompoundChild child = {};
	// Capsules and spheres store their geometry directly in the compound frame and have no
	// transform of their own, so identity stays in place for them. Hulls and meshes overwrite it.
	child.transform = kvTransform_identity;
	// Four 32-bit counts can add up past the 32-bit range, so the sum is taken in 64 bits and
	// clamped before it becomes the limit.
	int64_t sum = compound != nullptr ? (int64_t)compound->capsuleCount + compound->hullCount + compound->meshCount +
											 compound->sphereCount
									   : 0;
	int32_t childCount = sum < INT32_MAX ? (int32_t)sum : INT32_MAX;
	// Out of range: the empty capsule view.
	if (kvIsCompoundIndexInRange("kvGetCompoundChild", compound, childIndex, childCount) == false)
	{
		return child;
	}
	int32_t index = childIndex;
	if (index < compound->capsuleCount)
	{
		kvCompoundCapsule capsule = kvGetCompoundCapsule(compound, index);
		child.capsule = capsule.capsule;
		child.materialIndices[0] = capsule.materialIndex;
		child.type = kvShapeType_capsule;
		return child;
	}
	index -= compound->capsuleCount;
	if (index < compound->hullCount)
	{
		kvCompoundHull hull = kvGetCompoundHull(compound, index);
		child.hull = hull.hull;
		child.transform = hull.transform;
		child.materialIndices[0] = hull.materialIndex;
		child.type = kvShapeType_hull;
		return child;
	}
	index -= compound->hullCount;
	if (index < compound->meshCount)
	{
		kvCompoundMesh mesh = kvGetCompoundMesh(compound, index);
		child.mesh.mesh = mesh.mesh;
		child.mesh.scale = mesh.scale;
		child.transform = mesh.transform;
		memcpy(child.materialIndices, mesh.materialIndices, sizeof(child.materialIndices));
		child.type = kvShapeType_mesh;
		return child;
	}
	index -= compound->meshCount;
	// No range test is needed here: the total was checked above and the three other counts are
	// subtracted, so what is left is below sphereCount.
	kvCompoundSphere sphere = kvGetCompoundSphere(compound, index);
	child.sphere = sphere.sphere;
	child.materialIndices[0] = sphere.materialIndex;
	child.type = kvShapeType_sphere;
	return child;
}

void kvDestroyCompound(kvCompound* compound)
{
	if (compound == nullptr)
	{
		return;
	}
	// The block is a single allocation holding nodes, materials, records and geometry, so one free
	// releases it all. The size comes from the header, which has to be intact at this point.
	kvFree(compound, compound->byteCount);
}

// Works in place: the returned bytes are the compound's own memory, byteCount long, and no new
// block is made. Clearing the node pointer keeps a process address out of stored data;
// kvConvertBytesToCompound sets it again from nodeOffset.
uint8_t* kvConvertCompoundToBytes(kvCompound* compound)
{
	compound->tree.nodes = nullptr;
	return (uint8_t*)compound;
}

// Byte form validation

// An embedded block starts at offset inside [offset, limit); its stored size is returned.
static int64_t kvGetEmbeddedByteCount(const uint8_t* base, int64_t offset, int64_t limit, int64_t headerSize)
{
	// The full header has to fit before anything is read, which also keeps the size field at byte
	// 8 within the limit.
	if (offset + headerSize > limit)
	{
		return -1;
	}
	int32_t byteCount;
	memcpy(&byteCount, base + offset + 8, sizeof(byteCount));
	// The first test also refuses negative sizes. The second uses the rounded size, because the
	// next part starts there: a size of 101 at offset 1000 needs a limit of at least 1104. The
	// size returned is the unrounded one, so callers round it again to advance.
	if (byteCount < headerSize || offset + kvRound8(byteCount) > limit)
	{
		return -1;
	}
	return byteCount;
}

// Position of value in a sorted array, or -1.
static int32_t kvFindOffset(const int64_t* sorted, int32_t count, int64_t value)
{
	// An empty array gives high = -1, so the loop is skipped and a null array is not read.
	int32_t low = 0, high = count - 1;
	while (low <= high)
	{
		int32_t mid = low + (high - low) / 2;
		if (sorted[mid] == value)
		{
			return mid;
		}
		if (sorted[mid] < value)
		{
			low = mid + 1;
		}
		else
		{
			high = mid - 1;
		}
	}
	return -1;
}

// Every node reached from the root exactly once, internal nodes with two children, and one leaf
// per child index.
static bool kvIsSafeCompoundTree(const kvCompound* compound, int64_t childCount)
{
	const kvDynamicTree* tree = &compound->tree;
	int64_t capacity = tree->nodeCapacity;
	if (tree->root == -1)
	{
		// A root of -1 stands for a tree without nodes, which is right only for a compound without
		// children.
		return childCount == 0 && tree->nodeCount == 0;
	}
	// A binary tree whose internal nodes have two children has 2n - 1 nodes for n leaves: 3
	// children need 5 nodes, 3 leaves and 2 internal. With no children this asks for -1 nodes,
	// which no accepted count equals, so a root is refused there.
	if (tree->root < 0 || tree->root >= capacity || tree->nodeCount != 2 * childCount - 1)
	{
		return false;
	}

	// Reached through nodeOffset because tree.nodes is not set until validation has passed.
	const kvTreeNode* nodes = (const kvTreeNode*)(kvCompoundBytes(compound) + compound->nodeOffset);
	// Each pop pushes at most two, so the stack never holds more than the capacity plus two.
	int64_t stackCapacity = capacity + 2;
	// Fits 32 bits because the nodes take 48 bytes each inside a block of 32-bit size, while this
	// scratch needs fewer than 6 bytes per node plus a small constant. The two byte maps are
	// rounded to 8 so that the int stack behind them is aligned.
	int32_t scratchSize = (int32_t)(kvRound8(capacity) + kvRound8(childCount) + stackCapacity * (int64_t)sizeof(int32_t));
	uint8_t* scratch = (uint8_t*)kvAllocZeroed((size_t)scratchSize);
	uint8_t* visited = scratch;
	uint8_t* seenChild = scratch + kvRound8(capacity);
	int32_t* stack = (int32_t*)(scratch + kvRound8(capacity) + kvRound8(childCount));

	bool ok = true;
	int64_t visits = 0, leaves = 0;
	int32_t stackCount = 0;
	stack[stackCount++] = tree->root;
	while (ok && stackCount > 0)
	{
		int32_t index = stack[--stackCount];
		// A node met twice means a loop or a node with two parents. Stopping here is also what
		// makes the walk end on such input.
		if (visited[index] != 0)
		{
			ok = false;
			break;
		}
		visited[index] = 1;
		visits += 1;
		const kvTreeNode* node = nodes + index;
		if ((node->flags & KV_TREE_NODE_ALLOCATED) == 0)
		{
			ok = false;
		}
		else if ((node->flags & KV_TREE_NODE_LEAF) != 0)
		{
			// The full 64-bit value is compared before it is used as an index. Query callbacks
			// cast userData to 32 bits, so a large value has to be refused here rather than cut
			// short there.
			uint64_t child = node->userData;
			if (child >= (uint64_t)childCount || seenChild[child] != 0)
			{
				ok = false;
			}
			else
			{
				seenChild[child] = 1;
				leaves += 1;
			}
		}
		else if (node->child1 < 0 || node->child1 >= capacity || node->child2 < 0 || node->child2 >= capacity ||
				 stackCount + 2 > stackCapacity)
		{
			ok = false;
		}
		else
		{
			stack[stackCount++] = node->child1;
			stack[stackCount++] = node->child2;
		}
	}
	kvFree(scratch, scratchSize);
	// The two totals rule out nodes counted in the header but not reachable from the root, and
	// children without a leaf. Together with the duplicate tests, each child then has exactly one
	// leaf.
	return ok && visits == tree->nodeCount && leaves == childCount;
}

static bool kvIsValidMaterialIndex(int32_t index, int32_t materialCount)
{
	return 0 <= index && index < materialCount;
}

// The block must be laid out exactly as the builder lays it out: each part where the one before
// ends, every count and offset checked in 64-bit arithmetic, every embedded block validated.
static bool kvIsSafeCompoundBlock(const kvCompound* compound, int64_t byteCount)
{
	// The size test stands first because the later ones read header fields, and the || chain stops
	// before them if the header doesn't fit.
	if (byteCount < KV_COMPOUND_HEADER_SIZE || (byteCount & 7) != 0 || compound->kindTag != KV_COMPOUND_KIND_TAG ||
		compound->byteCount != byteCount || compound->nodeOffset != KV_COMPOUND_HEADER_SIZE)
	{
		return false;
	}
	const kvDynamicTree* tree = &compound->tree;
	// The scratch pointers and their capacity are zeroed by the builder. Any other value would be
	// an address from another process that tree code might use or free.
	if (tree->magic != KV_DYNAMIC_TREE_MAGIC || tree->leafIndices != nullptr || tree->leafBoxes != nullptr ||
		tree->leafCenters != nullptr || tree->binIndices != nullptr || tree->rebuildCapacity != 0)
	{
		return false;
	}

	int64_t capsuleCount = compound->capsuleCount, hullCount = compound->hullCount, meshCount = compound->meshCount;
	int64_t sphereCount = compound->sphereCount, materialCount = compound->materialCount;
	int64_t uniqueHullCount = compound->uniqueHullCount, uniqueMeshCount = compound->uniqueMeshCount;
	if (capsuleCount < 0 || hullCount < 0 || meshCount < 0 || sphereCount < 0 || materialCount < 0 || uniqueHullCount < 0 ||
		uniqueMeshCount < 0 || uniqueHullCount > hullCount || uniqueMeshCount > meshCount)
	{
		return false;
	}
	int64_t childCount = capsuleCount + hullCount + meshCount + sphereCount;
	int64_t nodeCapacity = tree->nodeCapacity;
	// Taking 2 * childCount - 1 as the least capacity also ties the child counts to the size of
	// the block. Without children that bound is -1, so at least one node slot is demanded
	// separately.
	if (childCount > KV_MAX_COMPOUND_CHILDREN || tree->proxyCount != childCount || nodeCapacity < 2 * childCount - 1 ||
		nodeCapacity < 1 || tree->nodeCount < 0 || tree->nodeCount > nodeCapacity)
	{
		return false;
	}
	// Shared geometry means fewer distinct blocks than children, but not none: a hull child needs
	// a hull to name, and a hull block without children would be dead weight.
	if ((uniqueHullCount == 0) != (hullCount == 0) || (uniqueMeshCount == 0) != (meshCount == 0))
	{
		return false;
	}

	// Offsets in build order.
	int64_t cursor = KV_COMPOUND_HEADER_SIZE + 48 * nodeCapacity;
	if (compound->materialOffset != cursor)
	{
		return false;
	}
	cursor += 40 * materialCount;
	if (compound->capsuleOffset != cursor)
	{
		return false;
	}
	cursor += 32 * capsuleCount;
	if (compound->hullOffset != cursor)
	{
		return false;
	}
	cursor += kvRound8(36 * hullCount);
	// Up to here only header fields were read. This test shows that nodes, materials, capsules and
	// hull records lie inside the block before any of them is touched.
	if (cursor > byteCount)
	{
		return false;
	}

	const uint8_t* base = kvCompoundBytes(compound);
	int64_t* hullOffsets = nullptr;
	int64_t* meshOffsets = nullptr;
	// The casts lose nothing: no child count exceeds half of nodeCapacity + 1, and that many
	// 48-byte nodes are already known to fit in the block.
	int32_t hullOffsetBytes = (int32_t)(uniqueHullCount * (int64_t)sizeof(int64_t));
	int32_t meshOffsetBytes = (int32_t)(uniqueMeshCount * (int64_t)sizeof(int64_t));
	bool ok = true;

	// The distinct hulls follow one another; each is checked once.
	if (uniqueHullCount > 0)
	{
		hullOffsets = (int64_t*)kvAlloc((size_t)hullOffsetBytes);
		for (int64_t h = 0; ok && h < uniqueHullCount; ++h)
		{
			int64_t size = kvGetEmbeddedByteCount(base, cursor, byteCount, sizeof(kvHull));
			// The size test guards the hull check, which would otherwise run on a size of -1. On
			// failure the loop ends, and the later tests skip their use of cursor because ok is
			// false.
			ok = size > 0 && kvIsValidHullBlock((const kvHull*)(base + cursor), size);
			// Each accepted block moves cursor forward, so the offsets are strictly rising, as the
			// binary search in kvFindOffset needs.
			hullOffsets[h] = cursor;
			cursor += kvRound8(size);
		}
	}
	if (ok && compound->meshOffset != cursor)
	{
		ok = false;
	}
	cursor += kvRound8(60 * meshCount);
	if (ok && cursor > byteCount)
	{
		ok = false;
	}
	if (ok && uniqueMeshCount > 0)
	{
		meshOffsets = (int64_t*)kvAlloc((size_t)meshOffsetBytes);
		for (int64_t m = 0; ok && m < uniqueMeshCount; ++m)
		{
			int64_t size = kvGetEmbeddedByteCount(base, cursor, byteCount, sizeof(kvMesh));
			ok = size > 0 && kvIsValidMeshBytes(base + cursor, size);
			meshOffsets[m] = cursor;
			cursor += kvRound8(size);
		}
	}
	// The last part has to end exactly at byteCount, so bytes after the spheres are refused as
	// much as a block that is too short.
	if (ok && (compound->sphereOffset != cursor || cursor + kvRound8(20 * sphereCount) != byteCount))
	{
		ok = false;
	}

	// Child records name a distinct block and materials inside the array.
	int32_t materials = compound->materialCount;
	for (int32_t i = 0; ok && i < compound->capsuleCount; ++i)
	{
		// The regular getter can be used from here on, since the offset and count it relies on
		// have been verified.
		ok = kvIsValidMaterialIndex(kvGetCompoundCapsule(compound, i).materialIndex, materials);
	}
	for (int32_t i = 0; ok && i < compound->hullCount; ++i)
	{
		kvCompoundHullRecord record;
		memcpy(&record, base + compound->hullOffset + (int64_t)i * 36, sizeof(record));
		ok = kvIsValidMaterialIndex(record.materialIndex, materials) &&
			 kvFindOffset(hullOffsets, compound->uniqueHullCount, (uint32_t)record.hullBlockOffset) >= 0;
	}
	for (int32_t i = 0; ok && i < compound->meshCount; ++i)
	{
		kvCompoundMeshRecord record;
		memcpy(&record, base + compound->meshOffset + (int64_t)i * 60, sizeof(record));
		ok = kvFindOffset(meshOffsets, compound->uniqueMeshCount, (uint32_t)record.meshBlockOffset) >= 0;
		for (int32_t s = 0; ok && s < KV_COMPOUND_MESH_MATERIALS; ++s)
		{
			ok = kvIsValidMaterialIndex(record.materialIndices[s], materials);
		}
	}
	for (int32_t i = 0; ok && i < compound->sphereCount; ++i)
	{
		ok = kvIsValidMaterialIndex(kvGetCompoundSphere(compound, i).materialIndex, materials);
	}

	kvFree(hullOffsets, hullOffsetBytes);
	kvFree(meshOffsets, meshOffsetBytes);
	// The tree walk comes last because it reads nodes through offsets and counts that were checked
	// above.
	return ok && kvIsSafeCompoundTree(compound, childCount);
}

// A box whose coordinates and extent are finite.
static bool kvIsFiniteBox(kvAABB box)
{
	return kvIsValidAABB(box) && kvIsValidVec3(kvSub(box.upperBound, box.lowerBound));
}

static bool kvIsFiniteTransform(kvTransform t)
{
	return kvIsValidVec3(t.p) && kvIsValidFloat(t.q.x) && kvIsValidFloat(t.q.y) && kvIsValidFloat(t.q.z) &&
		   kvIsValidFloat(t.q.w);
}

// The numbers of a block whose layout is sound: finite materials, finite child geometry with radii
// of at least 0, child and node boxes that stay finite. Returns what is wrong, or null.
static const char* kvFindBadCompoundNumber(const kvCompound* compound)
{
	const kvSurfaceMaterial* materials = kvGetCompoundMaterials(compound);
	for (int32_t i = 0; i < compound->materialCount; ++i)
	{
		const kvSurfaceMaterial* m = materials + i;
		if (kvIsValidFloat(m->friction) == false || kvIsValidFloat(m->restitution) == false ||
			kvIsValidFloat(m->rollingResistance) == false || kvIsValidVec3(m->tangentSpeed) == false)
		{
			return "a material holds a non-finite number";
		}
	}
	for (int32_t i = 0; i < compound->capsuleCount; ++i)
	{
		kvCapsule capsule = kvGetCompoundCapsule(compound, i).capsule;
		// Writing the test as !(radius >= 0) also catches NaN, for which a plain radius < 0 would
		// be false. The box is tested as well, because a finite centre and a finite radius can
		// still add up to infinity.
		if (kvIsValidVec3(capsule.center1) == false || kvIsValidVec3(capsule.center2) == false ||
			!(capsule.radius >= 0.0f) || kvIsValidFloat(capsule.radius) == false ||
			kvIsFiniteBox(kvComputeCapsuleAABB(&capsule, kvTransform_identity)) == false)
		{
			return "a capsule child is not finite or has a negative radius";
		}
	}
	for (int32_t i = 0; i < compound->hullCount; ++i)
	{
		kvCompoundHull hull = kvGetCompoundHull(compound, i);
		// The transform is checked before the box is computed from it. Scale and transform can
		// each be finite and still push the box out of range, which is why the box is tested for
		// hulls and meshes too.
		if (kvIsFiniteTransform(hull.transform) == false || kvIsFiniteBox(kvComputeHullAABB(hull.hull, hull.transform)) == false)
		{
			return "a hull child's transform is not finite";
		}
	}
	for (int32_t i = 0; i < compound->meshCount; ++i)
	{
		kvCompoundMesh mesh = kvGetCompoundMesh(compound, i);
		if (kvIsFiniteTransform(mesh.transform) == false || kvIsValidVec3(mesh.scale) == false ||
			kvIsFiniteBox(kvComputeMeshAABB(mesh.mesh, mesh.scale, mesh.transform)) == false)
		{
			return "a mesh child's transform or scale is not finite";
		}
	}
	for (int32_t i = 0; i < compound->sphereCount; ++i)
	{
		kvSphere sphere = kvGetCompoundSphere(compound, i).sphere;
		if (kvIsValidVec3(sphere.center) == false || !(sphere.radius >= 0.0f) || kvIsValidFloat(sphere.radius) == false ||
			kvIsFiniteBox(kvComputeSphereAABB(&sphere, kvTransform_identity)) == false)
		{
			return "a sphere child is not finite or has a negative radius";
		}
	}
	const uint8_t* nodes = kvCompoundBytes(compound) + compound->nodeOffset;
	for (int32_t i = 0; i < compound->tree.nodeCapacity; ++i)
	{
		kvTreeNode node;
		memcpy(&node, nodes + (int64_t)i * (int64_t)sizeof(kvTreeNode), sizeof(node));
		// Slots without the allocated flag are skipped: the tree walk has refused any such node
		// that can be reached from the root, so their boxes are not used.
		if ((node.flags & KV_TREE_NODE_ALLOCATED) != 0 && kvIsFiniteBox(node.aabb) == false)
		{
			return "a tree node's box is not finite";
		}
	}
	return nullptr;
}

// Turns stored bytes back into a usable compound. Aligned bytes are converted in place and the
// result is the same pointer, with the node pointer written into it. Misaligned bytes are left
// untouched and the result is a new allocation of byteCount bytes, which the receiver releases
// with kvDestroyCompound. On refusal it returns null and keeps nothing allocated.
kvCompound* kvConvertBytesToCompound(uint8_t* bytes, int32_t byteCount)
{
	if (bytes == nullptr || byteCount < KV_COMPOUND_HEADER_SIZE)
	{
		kvLog("kvConvertBytesToCompound: refused, %d bytes cannot hold a compound", bytes == nullptr ? 0 : byteCount);
		return nullptr;
	}
	// Header fields are read as 8-byte words: misaligned bytes are validated in an aligned copy.
	kvCompound* compound = (kvCompound*)bytes;
	bool copied = ((uintptr_t)bytes & 7) != 0;
	if (copied)
	{
		// The tag is read by copy before allocating, so bytes of another kind are turned away
		// without the cost of copying them.
		uint64_t kindTag;
		memcpy(&kindTag, bytes, sizeof(kindTag));
		if (kindTag != KV_COMPOUND_KIND_TAG)
		{
			kvLog("kvConvertBytesToCompound: refused, the layout or an embedded block is malformed");
			return nullptr;
		}
		compound = (kvCompound*)kvAlloc((size_t)byteCount);
		if (compound == nullptr)
		{
			return nullptr;
		}
		memcpy(compound, bytes, (size_t)byteCount);
	}

	// The numbers are only looked at once the layout holds, because that step follows offsets from
	// the block.
	const char* problem = kvIsSafeCompoundBlock(compound, byteCount) ? kvFindBadCompoundNumber(compound)
																		: "the layout or an embedded block is malformed";
	if (problem != nullptr)
	{
		kvLog("kvConvertBytesToCompound: refused, %s", problem);
		if (copied)
		{
			kvFree(compound, byteCount);
		}
		return nullptr;
	}
	// This is the only absolute address in the block. It depends on where the block now lies, so
	// it is rebuilt on each load.
	compound->tree.nodes = (kvTreeNode*)((uint8_t*)compound + (uint32_t)compound->nodeOffset);
	return compound;
}

// Builder

// One distinct hull or mesh block and where it goes in the compound.
typedef struct kvCompoundBlockEntry
{
	// Borrowed from the definition; the scratch doesn't free it. The definition's hulls and meshes
	// have to stay alive until the build has copied them.
	const void* block;
	int32_t offset;
} kvCompoundBlockEntry;

// Scratch of one build; every allocation is released through kvFreeCompoundScratch.
typedef struct kvCompoundScratch
{
	kvDynamicTree tree;
	kvCompoundCapsule* capsules;
	kvCompoundHullRecord* hulls;
	kvCompoundMeshRecord* meshes;
	kvCompoundSphere* spheres;
	kvSurfaceMaterial* materials;
	kvCompoundBlockEntry* uniqueHulls;
	kvCompoundBlockEntry* uniqueMeshes;
	kvMaterialMap materialMap;
	// These counts are also the allocation sizes of the arrays above and are used again to free
	// them, so they can't be changed during a build.
	int32_t capsuleCount, hullCount, meshCount, sphereCount;
	int32_t materialCapacity;
	int32_t materialCount;
	int32_t uniqueHullCount, uniqueMeshCount;
} kvCompoundScratch;

// Every exit of the build after the scratch is set up passes through here. The arrays of distinct
// blocks are freed by hullCount and meshCount, not by the smaller unique counts, since they were
// allocated for the case where no two are shared.
static void kvFreeCompoundScratch(kvCompoundScratch* s)
{
	kvDynamicTree_Destroy(&s->tree);
	kvFree(s->capsules, s->capsuleCount * (int32_t)sizeof(kvCompoundCapsule));
	kvFree(s->hulls, s->hullCount * (int32_t)sizeof(kvCompoundHullRecord));
	kvFree(s->meshes, s->meshCount * (int32_t)sizeof(kvCompoundMeshRecord));
	kvFree(s->spheres, s->sphereCount * (int32_t)sizeof(kvCompoundSphere));
	kvFree(s->materials, s->materialCapacity * (int32_t)sizeof(kvSurfaceMaterial));
	kvFree(s->uniqueHulls, s->hullCount * (int32_t)sizeof(kvCompoundBlockEntry));
	kvFree(s->uniqueMeshes, s->meshCount * (int32_t)sizeof(kvCompoundBlockEntry));
	kvMaterialMap_cleanup(&s->materialMap);
}

// Copies the material field by field into the next zeroed slot, so that padding never makes two
// equal materials differ, then looks it up by content.
static int32_t kvInternMaterial(kvCompoundScratch* s, const kvSurfaceMaterial* material)
{
	KV_ASSERT(s->materialCount < s->materialCapacity);
	kvSurfaceMaterial* slot = s->materials + s->materialCount;
	slot->friction = material->friction;
	slot->restitution = material->restitution;
	slot->rollingResistance = material->rollingResistance;
	slot->tangentSpeed = material->tangentSpeed;
	slot->userMaterialId = material->userMaterialId;
	slot->customColor = material->customColor;

	// The proposed value is the next free index, which no stored material has yet. Getting it back
	// therefore means the material is new; a smaller value means it was seen before. If the third
	// material equals the first, slot 2 is filled, the lookup returns 0 and the count stays at 2.
	kvMaterialMapItr itr = kvMaterialMap_get_or_insert(&s->materialMap, slot, s->materialCount);
	int32_t index = itr.data->value;
	if (index == s->materialCount)
	{
		s->materialCount += 1;
	}
	else
	{
		// The rejected candidate is wiped so that the next material starts from a zeroed slot
		// again. The map kept the pointer of the earlier equal material, not this one.
		memset(slot, 0, sizeof(*slot));
	}
	return index;
}

// Checks what the builder relies on without testing again: counts, array pointers, and a geometry
// pointer for each hull and mesh child. A definition with no children at all passes.
static bool kvIsValidCompoundDef(const kvCompoundDef* def)
{
	if (def == nullptr || def->capsuleCount < 0 || def->hullCount < 0 || def->meshCount < 0 || def->sphereCount < 0)
	{
		return false;
	}
	if ((def->capsuleCount > 0 && def->capsules == nullptr) || (def->hullCount > 0 && def->hulls == nullptr) ||
		(def->meshCount > 0 && def->meshes == nullptr) || (def->sphereCount > 0 && def->spheres == nullptr))
	{
		return false;
	}
	// The sum is taken in 64 bits and limited here, which is what lets the builder add the same
	// counts in 32 bits.
	int64_t childCount = (int64_t)def->capsuleCount + def->hullCount + def->meshCount + def->sphereCount;
	if (childCount > KV_MAX_COMPOUND_CHILDREN)
	{
		return false;
	}
	for (int32_t i = 0; i < def->hullCount; ++i)
	{
		if (def->hulls[i].hull == nullptr)
		{
			return false;
		}
	}
	for (int32_t i = 0; i < def->meshCount; ++i)
	{
		const kvCompoundMeshDef* mesh = def->meshes + i;
		// Only four slots exist; more materials would be silently dropped.
		if (mesh->mesh == nullptr || mesh->materialCount < 0 || mesh->materialCount > KV_COMPOUND_MESH_MATERIALS ||
			(mesh->materialCount > 0 && mesh->materials == nullptr))
		{
			return false;
		}
	}
	return true;
}

// Builds in three stages: record children and find shared data, compute every offset, then
// allocate and copy. It returns null for an invalid definition, for a result over
// KV_COMPOUND_MAX_BYTES, or when the final allocation fails. The finished block holds copies of
// all it needs, so the definition can be released afterwards.
kvCompound* kvCreateCompound(const kvCompoundDef* def)
{
	if (kvIsValidCompoundDef(def) == false)
	{
		return nullptr;
	}

	int32_t childCount = def->capsuleCount + def->hullCount + def->meshCount + def->sphereCount;
	// Room for the case where no two materials are equal: 2 capsules, 1 hull and a mesh with 3
	// materials need 6 slots. The array can then never grow, which would break the pointers the
	// material map uses as keys.
	int32_t materialCapacity = def->capsuleCount + def->hullCount + def->sphereCount;
	for (int32_t i = 0; i < def->meshCount; ++i)
	{
		materialCapacity += def->meshes[i].materialCount;
	}

	kvCompoundScratch s = {};
	s.tree = kvDynamicTree_Create(childCount);
	s.capsuleCount = def->capsuleCount;
	s.hullCount = def->hullCount;
	s.meshCount = def->meshCount;
	s.sphereCount = def->sphereCount;
	s.capsules = (kvCompoundCapsule*)kvAllocZeroed((size_t)s.capsuleCount * sizeof(kvCompoundCapsule));
	s.hulls = (kvCompoundHullRecord*)kvAllocZeroed((size_t)s.hullCount * sizeof(kvCompoundHullRecord));
	s.meshes = (kvCompoundMeshRecord*)kvAllocZeroed((size_t)s.meshCount * sizeof(kvCompoundMeshRecord));
	s.spheres = (kvCompoundSphere*)kvAllocZeroed((size_t)s.sphereCount * sizeof(kvCompoundSphere));
	s.uniqueHulls = (kvCompoundBlockEntry*)kvAllocZeroed((size_t)s.hullCount * sizeof(kvCompoundBlockEntry));
	s.uniqueMeshes = (kvCompoundBlockEntry*)kvAllocZeroed((size_t)s.meshCount * sizeof(kvCompoundBlockEntry));
	kvMaterialMap_init(&s.materialMap);
	if (materialCapacity > 0)
	{
		s.materialCapacity = materialCapacity;
		s.materials = (kvSurfaceMaterial*)kvAllocZeroed((size_t)materialCapacity * sizeof(kvSurfaceMaterial));
		kvMaterialMap_reserve(&s.materialMap, (size_t)materialCapacity);
	}
	// Every child gets the same all-ones value, which is also what the queries pass, so no child
	// is set apart by it.
	const uint64_t allBits = ~(uint64_t)0;

	for (int32_t i = 0; i < def->capsuleCount; ++i)
	{
		const kvCompoundCapsuleDef* child = def->capsules + i;
		s.capsules[i].capsule = child->capsule;
		s.capsules[i].materialIndex = kvInternMaterial(&s, &child->material);
		kvAABB box = kvComputeCapsuleAABB(&child->capsule, kvTransform_identity);
		// The last argument is what queries get back as the child index. Each later part adds the
		// counts of the parts before it, in the order kvGetCompoundChild takes apart.
		kvDynamicTree_CreateProxy(&s.tree, box, allBits, (uint64_t)i);
	}

	if (def->hullCount > 0)
	{
		kvHullMap hullMap;
		kvHullMap_init(&hullMap);
		kvHullMap_reserve(&hullMap, (size_t)def->hullCount);
		for (int32_t j = 0; j < def->hullCount; ++j)
		{
			const kvCompoundHullDef* child = def->hulls + j;
			int32_t childIndex = def->capsuleCount + j;
			kvAABB box = kvComputeHullAABB(child->hull, child->transform);
			kvDynamicTree_CreateProxy(&s.tree, box, allBits, (uint64_t)childIndex);
			s.hulls[j].materialIndex = kvInternMaterial(&s, &child->material);
			s.hulls[j].transform = child->transform;
			// The distinct-hull index for now; the block offset once the layout is known.
			kvHullMapItr itr = kvHullMap_get_or_insert(&hullMap, child->hull, s.uniqueHullCount);
			// With three children using hulls A, B and A, the records hold 0, 1 and 0 for now, and
			// uniqueHullCount ends at 2.
			s.hulls[j].hullBlockOffset = itr.data->value;
			if (itr.data->value == s.uniqueHullCount)
			{
				s.uniqueHulls[s.uniqueHullCount].block = child->hull;
				s.uniqueHulls[s.uniqueHullCount].offset = -1;
				s.uniqueHullCount += 1;
			}
		}
		kvHullMap_cleanup(&hullMap);
	}

	if (def->meshCount > 0)
	{
		kvMeshMap meshMap;
		kvMeshMap_init(&meshMap);
		kvMeshMap_reserve(&meshMap, (size_t)def->meshCount);
		kvMeshAddressMap addressMap;
		kvMeshAddressMap_init(&addressMap);
		kvMeshAddressMap_reserve(&addressMap, (size_t)def->meshCount);
		for (int32_t k = 0; k < def->meshCount; ++k)
		{
			const kvCompoundMeshDef* child = def->meshes + k;
			int32_t childIndex = def->capsuleCount + def->hullCount + k;
			kvAABB box = kvComputeMeshAABB(child->mesh, child->scale, child->transform);
			kvDynamicTree_CreateProxy(&s.tree, box, allBits, (uint64_t)childIndex);
			for (int32_t m = 0; m < child->materialCount; ++m)
			{
				// Slots past the mesh's materialCount keep the 0 from the zeroed allocation.
				s.meshes[k].materialIndices[m] = kvInternMaterial(&s, child->materials + m);
			}
			s.meshes[k].transform = child->transform;
			s.meshes[k].scale = child->scale;
			// Looks up by address first, which costs little, and hashes the whole block only for
			// an address not met before. For meshes A, B, A where B is a byte copy of A, the first
			// becomes 0, B is hashed and also gives 0, and the third is found by address. One
			// block is stored.
			kvMeshAddressMapItr known = kvMeshAddressMap_get(&addressMap, child->mesh);
			if (kvMeshAddressMap_is_end(known) == false)
			{
				s.meshes[k].meshBlockOffset = known.data->value;
				continue;
			}
			kvMeshMapItr itr = kvMeshMap_get_or_insert(&meshMap, child->mesh, s.uniqueMeshCount);
			// The address is remembered with the distinct index it resolved to, even if the block
			// itself was already known under another address, so a copy is hashed once only.
			kvMeshAddressMap_insert(&addressMap, child->mesh, itr.data->value);
			s.meshes[k].meshBlockOffset = itr.data->value;
			if (itr.data->value == s.uniqueMeshCount)
			{
				s.uniqueMeshes[s.uniqueMeshCount].block = child->mesh;
				s.uniqueMeshes[s.uniqueMeshCount].offset = -1;
				s.uniqueMeshCount += 1;
			}
		}
		kvMeshMap_cleanup(&meshMap);
		kvMeshAddressMap_cleanup(&addressMap);
	}

	for (int32_t l = 0; l < def->sphereCount; ++l)
	{
		const kvCompoundSphereDef* child = def->spheres + l;
		int32_t childIndex = def->capsuleCount + def->hullCount + def->meshCount + l;
		s.spheres[l].sphere = child->sphere;
		s.spheres[l].materialIndex = kvInternMaterial(&s, &child->material);
		kvAABB box = kvComputeSphereAABB(&child->sphere, kvTransform_identity);
		kvDynamicTree_CreateProxy(&s.tree, box, allBits, (uint64_t)childIndex);
	}

	// The incrementally inserted tree is replaced by a full top-down build.
	kvDynamicTree_Rebuild(&s.tree, true);

	// Layout, in 64-bit arithmetic: distinct blocks can push the total past the 32-bit limit.
	int64_t nodeCapacity = s.tree.nodeCapacity;
	// Parts whose records are multiples of 8 bytes need no rounding. Hull, mesh and sphere records
	// are 36, 60 and 20 bytes, so their arrays are rounded: three hull records take 108 bytes and
	// occupy 112, which puts the next block on an 8-byte boundary. kvIsSafeCompoundBlock repeats
	// these steps and has to change with them.
	int64_t materialOffset = KV_COMPOUND_HEADER_SIZE + 48 * nodeCapacity;
	int64_t capsuleOffset = materialOffset + 40 * (int64_t)s.materialCount;
	int64_t hullOffset = capsuleOffset + 32 * (int64_t)s.capsuleCount;
	int64_t cursor = hullOffset + kvRound8(36 * (int64_t)s.hullCount);
	bool fits = true;
	for (int32_t h = 0; h < s.uniqueHullCount; ++h)
	{
		// Once false, fits stays false, and the cast to 32 bits is made only for a cursor known to
		// be in range. The loop still runs on, since the build is given up in one place after the
		// layout.
		fits = fits && cursor <= KV_COMPOUND_MAX_BYTES;
		s.uniqueHulls[h].offset = fits ? (int32_t)cursor : -1;
		cursor += kvRound8(((const kvHull*)s.uniqueHulls[h].block)->byteCount);
	}
	int64_t meshOffset = cursor;
	cursor += kvRound8(60 * (int64_t)s.meshCount);
	for (int32_t m = 0; m < s.uniqueMeshCount; ++m)
	{
		fits = fits && cursor <= KV_COMPOUND_MAX_BYTES;
		s.uniqueMeshes[m].offset = fits ? (int32_t)cursor : -1;
		cursor += kvRound8(((const kvMesh*)s.uniqueMeshes[m].block)->byteCount);
	}
	int64_t sphereOffset = cursor;
	int64_t byteCount = cursor + kvRound8(20 * (int64_t)s.sphereCount);
	// The limit lies below the 32-bit maximum, and every offset is at most byteCount, so after
	// this test all the casts to int32_t below keep their value.
	if (fits == false || byteCount > KV_COMPOUND_MAX_BYTES)
	{
		kvFreeCompoundScratch(&s);
		return nullptr;
	}

	// Zeroed so that the gaps left by rounding hold zeros instead of leftover memory, which would
	// otherwise end up in the stored bytes.
	kvCompound* compound = (kvCompound*)kvAllocZeroed((size_t)byteCount);
	if (compound == nullptr)
	{
		kvFreeCompoundScratch(&s);
		return nullptr;
	}
	uint8_t* base = (uint8_t*)compound;

	compound->kindTag = KV_COMPOUND_KIND_TAG;
	compound->byteCount = (int32_t)byteCount;
	compound->nodeOffset = KV_COMPOUND_HEADER_SIZE;
	// The tree is never changed: no free list, no rebuild scratch.
	compound->tree = s.tree;
	compound->tree.freeList = 0;
	compound->tree.padding1 = 0;
	compound->tree.leafIndices = nullptr;
	compound->tree.leafBoxes = nullptr;
	compound->tree.leafCenters = nullptr;
	compound->tree.binIndices = nullptr;
	compound->tree.rebuildCapacity = 0;
	compound->tree.padding2 = 0;
	compound->materialOffset = (int32_t)materialOffset;
	compound->materialCount = s.materialCount;
	compound->capsuleOffset = (int32_t)capsuleOffset;
	compound->capsuleCount = s.capsuleCount;
	compound->hullOffset = (int32_t)hullOffset;
	compound->hullCount = s.hullCount;
	compound->uniqueHullCount = s.uniqueHullCount;
	compound->meshOffset = (int32_t)meshOffset;
	compound->meshCount = s.meshCount;
	compound->uniqueMeshCount = s.uniqueMeshCount;
	compound->sphereOffset = (int32_t)sphereOffset;
	compound->sphereCount = s.sphereCount;

	// Copies the full capacity, not just nodeCount nodes, because links are slot indices and a
	// node in use may sit anywhere in the array.
	kvCopyBytes(base + KV_COMPOUND_HEADER_SIZE, s.tree.nodes, (size_t)nodeCapacity * sizeof(kvTreeNode));
	compound->tree.nodes = (kvTreeNode*)(base + KV_COMPOUND_HEADER_SIZE);

	kvCopyBytes(base + materialOffset, s.materials, (size_t)s.materialCount * sizeof(kvSurfaceMaterial));
	kvCopyBytes(base + capsuleOffset, s.capsules, (size_t)s.capsuleCount * sizeof(kvCompoundCapsule));
	for (int32_t j = 0; j < s.hullCount; ++j)
	{
		// Swaps the distinct index for that block's byte offset: with offsets 1000 and 1400,
		// records holding 0, 1, 0 become 1000, 1400, 1000. This may run only once, as the field
		// would then be taken for an index again, and it has to come before the records are
		// copied.
		s.hulls[j].hullBlockOffset = s.uniqueHulls[s.hulls[j].hullBlockOffset].offset;
	}
	kvCopyBytes(base + hullOffset, s.hulls, (size_t)s.hullCount * sizeof(kvCompoundHullRecord));
	for (int32_t h = 0; h < s.uniqueHullCount; ++h)
	{
		const kvHull* hull = (const kvHull*)s.uniqueHulls[h].block;
		kvCopyBytes(base + s.uniqueHulls[h].offset, hull, (size_t)hull->byteCount);
	}
	for (int32_t k = 0; k < s.meshCount; ++k)
	{
		s.meshes[k].meshBlockOffset = s.uniqueMeshes[s.meshes[k].meshBlockOffset].offset;
	}
	kvCopyBytes(base + meshOffset, s.meshes, (size_t)s.meshCount * sizeof(kvCompoundMeshRecord));
	for (int32_t m = 0; m < s.uniqueMeshCount; ++m)
	{
		const kvMesh* mesh = (const kvMesh*)s.uniqueMeshes[m].block;
		// Only byteCount bytes are copied. The few bytes up to the next multiple of 8 stay zero
		// from the allocation.
		kvCopyBytes(base + s.uniqueMeshes[m].offset, mesh, (size_t)mesh->byteCount);
	}
	kvCopyBytes(base + sphereOffset, s.spheres, (size_t)s.sphereCount * sizeof(kvCompoundSphere));

	kvFreeCompoundScratch(&s);
	return compound;
}

// Queries

kvAABB kvComputeCompoundAABB(const kvCompound* compound, kvTransform transform)
{
	int32_t root = compound->tree.root;
	if (root < 0)
	{
		// Without children there is nothing to bound, so the result is a box of zero size at the
		// transform's position.
		return kvAABB{ transform.p, transform.p };
	}
	// Through the stored offset, so the byte form answers as well.
	kvTreeNode node;
	memcpy(&node, kvCompoundBytes(compound) + compound->nodeOffset + (size_t)root * sizeof(kvTreeNode), sizeof(node));
	kvMatrix3 r = kvMakeMatrixFromQuat(transform.q);
	// The centre turned by the matrix, not the quaternion: the bounds are part of the stored results.
	kvVec3 center = kvAdd(kvMulMV(r, kvAABB_Center(node.aabb)), transform.p);
	// Bounds the turned root box, not the children themselves, so the result can be larger than a
	// tight box around the geometry. In return, the cost doesn't depend on the number of children.
	return kvMakeRotatedAABB(center, r, kvAABB_Extents(node.aabb));
}

// Compound material index of a hit on a child; a mesh triangle's own number picks a slot.
static int32_t kvGetChildHitMaterial(const kvCompoundChild* child, int32_t hitMaterial)
{
	if (child->type == kvShapeType_mesh)
	{
		// Negative numbers fall back to slot 0 and large ones to the last slot, so the index
		// always stays in the array. With four slots, -1 gives 0 and 7 gives 3.
		int32_t slot = hitMaterial < 0 ? 0 : kvMinInt(hitMaterial, KV_COMPOUND_MESH_MATERIALS - 1);
		return child->materialIndices[slot];
	}
	return child->materialIndices[0];
}

// A child's result moved back into the compound frame and tagged with the child.
static kvCastOutput kvToCompoundFrame(const kvCompoundChild* child, int32_t childIndex, kvCastOutput output)
{
	// A direction is only rotated, while a point is also moved. The fraction needs no change,
	// because the same cast was expressed in the child's frame and fractions along it are equal in
	// both.
	output.normal = kvRotateVector(child->transform.q, output.normal);
	output.point = kvTransformPoint(child->transform, output.point);
	output.materialIndex = kvGetChildHitMaterial(child, output.materialIndex);
	output.childIndex = childIndex;
	return output;
}

typedef struct kvCompoundOverlapContext
{
	const kvCompound* compound;
	kvTransform transform;
	const kvShapeProxy* proxy;
	bool result;
} kvCompoundOverlapContext;

static bool kvCompoundOverlapCallback(int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvCompoundOverlapContext* overlap = (kvCompoundOverlapContext*)context;
	kvCompoundChild child = kvGetCompoundChild(overlap->compound, (int32_t)userData);
	// The overlap tests take the child's full pose and the caller's proxy as it came, so only the
	// tree search uses a proxy moved into the compound frame.
	kvTransform pose = kvMulTransforms(overlap->transform, child.transform);
	bool hit = false;
	switch (child.type)
	{
		case kvShapeType_capsule:
			hit = kvOverlapCapsule(&child.capsule, pose, overlap->proxy);
			break;
		case kvShapeType_hull:
			hit = kvOverlapHull(child.hull, pose, overlap->proxy);
			break;
		case kvShapeType_mesh:
			hit = kvOverlapMesh(&child.mesh, pose, overlap->proxy);
			break;
		case kvShapeType_sphere:
			hit = kvOverlapSphere(&child.sphere, pose, overlap->proxy);
			break;
		default:
			break;
	}
	if (hit)
	{
		overlap->result = true;
		// One overlapping child settles the answer, so the query is told to stop.
		return false;
	}
	return true;
}

bool kvOverlapCompound(const kvCompound* compound, kvTransform transform, const kvShapeProxy* proxy)
{
	// A proxy without points has no box to search with and overlaps nothing.
	if (proxy->count <= 0)
	{
		return false;
	}
	// The query box is taken in the compound frame.
	kvVec3 buffer[KV_MAX_PROXY_POINTS];
	kvShapeProxy localProxy = kvMakeLocalProxy(proxy, buffer, transform);
	kvAABB box = kvComputeProxyAABB(&localProxy);
	kvCompoundOverlapContext context = { compound, transform, proxy, false };
	kvDynamicTree_Query(&compound->tree, box, ~(uint64_t)0, false, kvCompoundOverlapCallback, &context);
	return context.result;
}

typedef struct kvCompoundRayCastContext
{
	const kvCompound* compound;
	kvCastOutput output;
} kvCompoundRayCastContext;

static float kvCompoundRayCastCallback(const kvRayCastInput* input, int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvCompoundRayCastContext* rayCast = (kvCompoundRayCastContext*)context;
	int32_t childIndex = (int32_t)userData;
	kvCompoundChild child = kvGetCompoundChild(rayCast->compound, childIndex);
	// Origin and translation are moved into the child's frame. The maximum fraction comes from the
	// callback's input, not from the original ray, so hits already found limit the search.
	kvRayCastInput local = { kvInvTransformPoint(child.transform, input->origin),
							 kvInvRotateVector(child.transform.q, input->translation), input->maxFraction };
	kvCastOutput output = {};
	switch (child.type)
	{
		case kvShapeType_capsule:
			output = kvRayCastCapsule(&child.capsule, &local);
			break;
		case kvShapeType_hull:
			output = kvRayCastHull(child.hull, &local);
			break;
		case kvShapeType_mesh:
			output = kvRayCastMesh(&child.mesh, &local);
			break;
		case kvShapeType_sphere:
			output = kvRayCastSphere(&child.sphere, &local);
			break;
		default:
			break;
	}
	if (output.hit == false)
	{
		// Returning the fraction it was given leaves the cast as long as before.
		return input->maxFraction;
	}
	// The stored result is overwritten without comparing fractions. This gives the nearest hit
	// because each child is cast only as far as input->maxFraction: after a hit at 0.6, a later
	// child can replace it at 0.4 but not at 0.8.
	rayCast->output = kvToCompoundFrame(&child, childIndex, output);
	return output.fraction;
}

kvCastOutput kvRayCastCompound(const kvCompound* compound, const kvRayCastInput* input)
{
	// Starts zeroed, so if no child is hit the caller gets an output with hit false.
	kvCompoundRayCastContext context = {};
	context.compound = compound;
	kvDynamicTree_RayCast(&compound->tree, input, ~(uint64_t)0, false, kvCompoundRayCastCallback, &context);
	return context.output;
}

typedef struct kvCompoundShapeCastContext
{
	const kvCompound* compound;
	kvCastOutput output;
	const kvShapeCastInput* input;
} kvCompoundShapeCastContext;

static float kvCompoundShapeCastCallback(const kvBoxCastInput* input, int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvCompoundShapeCastContext* shapeCast = (kvCompoundShapeCastContext*)context;
	int32_t childIndex = (int32_t)userData;
	kvCompoundChild child = kvGetCompoundChild(shapeCast->compound, childIndex);

	// The tree casts only a box around the shape, so the real points, translation and encroach
	// setting come from the caller's input. Only maxFraction is taken from the box cast, since it
	// shrinks as hits are found.
	const kvShapeCastInput* original = shapeCast->input;
	kvVec3 points[KV_MAX_PROXY_POINTS];
	kvShapeCastInput local = {};
	// The points are rebuilt for each child because each has its own frame. The buffer lives on
	// this callback's stack, so the local proxy is good only until it returns.
	local.proxy = kvMakeLocalProxy(&original->proxy, points, child.transform);
	local.translation = kvInvRotateVector(child.transform.q, original->translation);
	local.maxFraction = input->maxFraction;
	local.canEncroach = original->canEncroach;

	kvCastOutput output = {};
	switch (child.type)
	{
		case kvShapeType_capsule:
			output = kvShapeCastCapsule(&child.capsule, &local);
			break;
		case kvShapeType_hull:
			output = kvShapeCastHull(child.hull, &local);
			break;
		case kvShapeType_mesh:
			output = kvShapeCastMesh(&child.mesh, &local);
			break;
		case kvShapeType_sphere:
			output = kvShapeCastSphere(&child.sphere, &local);
			break;
		default:
			break;
	}
	if (output.hit == false)
	{
		return input->maxFraction;
	}
	shapeCast->output = kvToCompoundFrame(&child, childIndex, output);
	return output.fraction;
}

kvCastOutput kvShapeCastCompound(const kvCompound* compound, const kvShapeCastInput* input)
{
	kvCompoundShapeCastContext context = {};
	// Tested before the box is computed, because a proxy without points has none; the zeroed
	// output then reports no hit.
	if (input->proxy.count <= 0)
	{
		return context.output;
	}
	context.compound = compound;
	context.input = input;
	// The tree box covers every point, beyond the 128 the children see.
	kvAABB box = kvComputeProxyAABB(&input->proxy);
	kvBoxCastInput boxCast = { box, input->translation, input->maxFraction };
	kvDynamicTree_BoxCast(&compound->tree, &boxCast, ~(uint64_t)0, false, kvCompoundShapeCastCallback, &context);
	return context.output;
}

typedef struct kvCompoundQueryContext
{
	const kvCompound* compound;
	kvCompoundQueryFcn* fcn;
	void* context;
} kvCompoundQueryContext;

static bool TreeQueryCallbackFcn(int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvCompoundQueryContext* query = (kvCompoundQueryContext*)context;
	// The caller's function decides whether the query goes on: its return value is handed to the
	// tree unchanged.
	return query->fcn(query->compound, (int32_t)userData, query->context);
}

// Reports children by their tree boxes alone, so a child may be reported although its geometry
// misses the box. The box is given in the compound frame, and the index passed on can be used with
// kvGetCompoundChild.
void kvQueryCompound(const kvCompound* compound, kvAABB box, kvCompoundQueryFcn* fcn, void* context)
{
	kvCompoundQueryContext query = { compound, fcn, context };
	kvDynamicTree_Query(&compound->tree, box, ~(uint64_t)0, false, TreeQueryCallbackFcn, &query);
}

// Gives a child of a compound a sweep that doesn't move: start and end are the same pose. The
// local centre is zero, so the tracked point is the child's origin. An unrotated parent at (10, 0,
// 0) with a child at (1, 2, 0) gives c1 = c2 = (11, 2, 0).
kvSweep kvMakeCompoundChildSweep(kvTransform parent, kvTransform child)
{
	kvSweep sweep = {};
	sweep.localCenter = kvVec3_zero;
	sweep.c1 = kvAdd(kvRotateVector(parent.q, child.p), parent.p);
	sweep.c2 = sweep.c1;
	sweep.q1 = kvMulQuat(parent.q, child.q);
	sweep.q2 = sweep.q1;
	return sweep;
}

typedef struct kvCompoundMoverContext
{
	const kvCompound* compound;
	kvPlaneResult* results;
	int32_t capacity;
	// Doubles as the number of results written and the position of the next one; it stays below
	// capacity whenever the callback is entered.
	int32_t count;
	kvCapsule mover;
} kvCompoundMoverContext;

static bool kvCompoundMoverCallback(int32_t proxyId, uint64_t userData, void* context)
{
	KV_UNUSED(proxyId);
	kvCompoundMoverContext* mover = (kvCompoundMoverContext*)context;
	kvCompoundChild child = kvGetCompoundChild(mover->compound, (int32_t)userData);
	// Only the two centres are transformed. Child transforms turn and move without scaling, so the
	// radius is the same in both frames.
	kvCapsule local = { kvInvTransformPoint(child.transform, mover->mover.center1),
						kvInvTransformPoint(child.transform, mover->mover.center2), mover->mover.radius };
	// Each child writes its planes straight behind those of earlier children in the caller's
	// array. The capsule, hull and sphere cases write one result without checking for room, which
	// holds because a full array ends the query.
	kvPlaneResult* results = mover->results + mover->count;
	int32_t written = 0;
	switch (child.type)
	{
		case kvShapeType_capsule:
			written = kvCollideMoverAndCapsule(results, &child.capsule, &local) ? 1 : 0;
			break;
		case kvShapeType_hull:
			written = kvCollideMoverAndHull(results, child.hull, &local) ? 1 : 0;
			break;
		case kvShapeType_mesh:
			// A mesh can yield several planes, so it is given the room that is left.
			written = kvCollideMoverAndMesh(results, mover->capacity - mover->count, &child.mesh, &local);
			break;
		case kvShapeType_sphere:
			written = kvCollideMoverAndSphere(results, &child.sphere, &local) ? 1 : 0;
			break;
		default:
			break;
	}
	// Runs over the planes of this child only. Earlier entries are already in the compound frame
	// and would be wrong if turned a second time.
	for (int32_t i = 0; i < written; ++i)
	{
		results[i].plane.normal = kvRotateVector(child.transform.q, results[i].plane.normal);
		results[i].point = kvTransformPoint(child.transform, results[i].point);
	}
	mover->count += written;
	return mover->count < mover->capacity;
}

int32_t kvCollideMoverAndCompound(kvPlaneResult* results, int32_t capacity, const kvCompound* compound, const kvCapsule* mover)
{
	// With no room the callback must not run even once, since its single-plane cases would write
	// past the array.
	if (capacity <= 0)
	{
		return 0;
	}
	kvVec3 r = { mover->radius, mover->radius, mover->radius };
	// The smallest box around the capsule: the corners of its two centres, pushed out by the
	// radius on each axis. The mover is expected in the compound frame, as no transform is passed,
	// and the planes come back in that frame.
	kvAABB box = { kvSub(kvMin(mover->center1, mover->center2), r), kvAdd(kvMax(mover->center1, mover->center2), r) };
	kvCompoundMoverContext context = { compound, results, capacity, 0, *mover };
	kvDynamicTree_Query(&compound->tree, box, ~(uint64_t)0, false, kvCompoundMoverCallback, &context);
	return context.count;
}
