/*
 * Builds compounds, single memory blocks that hold many shapes with a bounding tree and a shared
 * material table, and checks their layout, their byte form and their queries. The helpers produce
 * random scenes and ask each child directly, in its own frame, which gives the brute-force answer
 * the tree queries must match. A block is live after creation; turning it to bytes clears its node
 * pointer, and it has to be turned back before tree queries can run on it. Damaged bytes and bad
 * descriptions must be refused without leaking or writing. Random tests print their seed or use a
 * fixed one, so a failure can be repeated.
 */
#include "kv_test.h"
#include "log_capture.h"

#include "geometry/compound.h"
#include "kelvo/compound.h"
#include "geometry/triangle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

class CompoundTest : public KelvoTest
{
};

namespace
{

// The struct is filled with 0xAB and then every named field is set, so the only bytes left holding
// 0xAB are the four of padding at offsets 36 to 39.
kvSurfaceMaterial Material(float friction, uint64_t userId = 0)
{
	// Garbage in the padding must not make equal materials differ.
	kvSurfaceMaterial m;
	memset(&m, 0xAB, sizeof(m));
	m.friction = friction;
	m.restitution = 0.0f;
	m.rollingResistance = 0.0f;
	m.tangentSpeed = kvVec3_zero;
	m.userMaterialId = userId;
	m.customColor = 0;
	return m;
}

// Compares field by field because a memcmp would also see the padding, which is garbage in
// materials made here and zero in those stored in a block.
bool SameMaterial(const kvSurfaceMaterial& a, const kvSurfaceMaterial& b)
{
	return a.friction == b.friction && a.restitution == b.restitution && a.rollingResistance == b.rollingResistance &&
		   kvVec3_IsEqual(a.tangentSpeed, b.tangentSpeed) && a.userMaterialId == b.userMaterialId && a.customColor == b.customColor;
}

// Owns one compound for the length of a test. A failed ASSERT returns from the test at once, and
// the destructor still frees the block. Copying is deleted so that two owners cannot free the same
// one.
struct CompoundPtr
{
	kvCompound* p;
	explicit CompoundPtr(kvCompound* block) : p(block) {}
	~CompoundPtr() { kvDestroyCompound(p); }
	CompoundPtr(const CompoundPtr&) = delete;
	CompoundPtr& operator=(const CompoundPtr&) = delete;
	kvCompound* operator->() const { return p; }
};

struct MeshPtr
{
	kvMesh* p;
	explicit MeshPtr(kvMesh* block) : p(block) {}
	~MeshPtr() { kvDestroyMesh(p); }
	MeshPtr(const MeshPtr&) = delete;
	MeshPtr& operator=(const MeshPtr&) = delete;
};

struct HullPtr
{
	kvHull* p;
	explicit HullPtr(kvHull* block) : p(block) {}
	~HullPtr() { kvDestroyHull(p); }
	HullPtr(const HullPtr&) = delete;
	HullPtr& operator=(const HullPtr&) = delete;
};

// A copy of a block in a buffer of its own.
kvHull* CopyHull(const kvHull* hull)
{
	// The copy comes from kvAlloc because its owner later passes it to kvDestroyHull. byteCount
	// spans the whole block, including the arrays behind the header.
	kvHull* copy = (kvHull*)kvAlloc((size_t)hull->byteCount);
	memcpy(copy, hull, (size_t)hull->byteCount);
	return copy;
}

kvMesh* CopyMesh(const kvMesh* mesh)
{
	// The copy has equal bytes at another address, which lets a test tell sharing by content from
	// sharing by pointer.
	kvMesh* copy = (kvMesh*)kvAlloc((size_t)mesh->byteCount);
	memcpy(copy, mesh, (size_t)mesh->byteCount);
	return copy;
}

// Rounds up to a multiple of 8, the alignment between sections of a block: 36 gives 40, 60 gives
// 64, and 72 stays 72. Meant for sizes of zero or more.
int64_t R8(int64_t n)
{
	return (n + 7) & ~(int64_t)7;
}

kvVec3 RandomVec(std::mt19937& rng, float extent)
{
	std::uniform_real_distribution<float> d(-extent, extent);
	// Elements of a braced list are evaluated left to right, so x, y and z take their random
	// numbers in a fixed order and a seed gives the same vector each time.
	return kvVec3{ d(rng), d(rng), d(rng) };
}

kvQuat RandomRotation(std::mt19937& rng)
{
	std::uniform_real_distribution<float> a(0.0f, 2.0f * KV_PI);
	kvVec3 axis = kvNormalize(RandomVec(rng, 1.0f));
	// A zero axis has no direction to turn about, so the y axis stands in for it.
	if (kvLengthSquared(axis) == 0.0f)
	{
		axis = kvVec3_axisY;
	}
	return kvMakeQuatFromAxisAngle(axis, a(rng));
}

// A mesh whose triangle material numbers run 0, 1, ... 7, so every slot rule shows up.
kvMesh* MakeMaterialGrid(int32_t cells, float size)
{
	// The grid has (cells + 1) squared vertices, centred on the origin in x and z, with heights
	// from 0 to 0.4 in steps of 0.1 so that neighbouring triangles are not all coplanar.
	std::vector<kvVec3> vertices;
	std::vector<int32_t> indices;
	std::vector<uint8_t> materials;
	for (int32_t j = 0; j <= cells; ++j)
	{
		for (int32_t i = 0; i <= cells; ++i)
		{
			vertices.push_back({ size * (float)i / (float)cells - 0.5f * size, 0.1f * (float)((i * 7 + j * 3) % 5), size * (float)j / (float)cells - 0.5f * size });
		}
	}
	for (int32_t j = 0; j < cells; ++j)
	{
		for (int32_t i = 0; i < cells; ++i)
		{
			// Corners a and b lie on one row, c and d on the next one in z. The order a, c, b and
			// b, c, d winds both triangles so that their normals point up.
			int32_t a = j * (cells + 1) + i, b = a + 1, c = a + cells + 1, d = c + 1;
			indices.insert(indices.end(), { a, c, b, b, c, d });
			// Each cell takes two consecutive numbers modulo 8. With 4 cells a side there are 32
			// triangles, so each number from 0 to 7 occurs four times.
			materials.push_back((uint8_t)((2 * (j * cells + i)) % 8));
			materials.push_back((uint8_t)((2 * (j * cells + i) + 1) % 8));
		}
	}
	kvMeshDef def = {};
	def.vertices = vertices.data();
	def.vertexCount = (int32_t)vertices.size();
	def.indices = indices.data();
	def.triangleCount = (int32_t)indices.size() / 3;
	def.materialIndices = materials.data();
	def.identifyEdges = true;
	return kvCreateMesh(&def, nullptr, 0);
}

// A random scene of every child kind: the caller keeps the hulls and meshes alive.
struct Scene
{
	// The definition arrays point at the hulls, meshes and material list below, so all of them
	// have to stay in place while a description made from this scene is in use.
	std::vector<kvCompoundCapsuleDef> capsules;
	std::vector<kvCompoundHullDef> hulls;
	std::vector<kvCompoundMeshDef> meshes;
	std::vector<kvCompoundSphereDef> spheres;
	std::vector<kvSurfaceMaterial> meshMaterials;
	std::vector<kvHull*> ownedHulls;
	std::vector<kvMesh*> ownedMeshes;

	// The random engine is shared with the calling test, so the scene and the probes drawn after
	// it both follow from one seed. The children cycle through four hulls and two meshes, which
	// makes the builder share blocks once perKind exceeds those numbers.
	Scene(std::mt19937& rng, int32_t perKind, float extent)
	{
		std::uniform_real_distribution<float> u(0.0f, 1.0f);
		for (int32_t h = 0; h < 3; ++h)
		{
			std::vector<kvVec3> cloud;
			for (int32_t k = 0; k < 20; ++k)
			{
				cloud.push_back(RandomVec(rng, 0.4f + 0.3f * (float)h));
			}
			ownedHulls.push_back(kvCreateHull(cloud.data(), (int32_t)cloud.size(), 32));
		}
		// The fixed-topology box block too, which is laid out differently from builder hulls.
		kvBoxHull box = kvMakeBoxHull(0.3f, 0.6f, 0.2f);
		// The box is a local variable, while the children keep a pointer to their hull and the
		// destructor frees it, so a heap copy is stored instead.
		ownedHulls.push_back(CopyHull(&box.base));
		ownedMeshes.push_back(MakeMaterialGrid(4, 2.0f));
		ownedMeshes.push_back(kvCreateBoxMesh(kvVec3_zero, kvVec3{ 0.5f, 0.3f, 0.7f }, true));
		// The list is filled before the loop because every mesh child stores a pointer into it;
		// growing it afterwards could move the storage and leave those pointers dangling.
		meshMaterials = { Material(0.1f), Material(0.2f), Material(0.3f), Material(0.4f) };

		for (int32_t i = 0; i < perKind; ++i)
		{
			kvVec3 c = RandomVec(rng, extent);
			capsules.push_back({ { c, kvAdd(c, RandomVec(rng, 0.6f)), 0.1f + 0.3f * u(rng) }, Material((float)(i % 3)) });
			hulls.push_back({ ownedHulls[i % 4], { RandomVec(rng, extent), RandomRotation(rng) }, Material(0.5f * (float)(i % 4)) });
			kvVec3 scale = { 0.5f + u(rng), 0.5f + u(rng), 0.5f + u(rng) };
			// Every third mesh child is mirrored in x, so negative scale goes through the same
			// comparisons as positive scale.
			if (i % 3 == 2)
			{
				scale.x = -scale.x;
			}
			meshes.push_back({ ownedMeshes[i % 2], { RandomVec(rng, extent), RandomRotation(rng) }, scale, meshMaterials.data(),
							   1 + i % 4 });
			// The spheres share friction 7 and differ only in user id, which alone has to yield
			// two separate materials.
			spheres.push_back({ { RandomVec(rng, extent), 0.1f + 0.4f * u(rng) }, Material(7.0f, (uint64_t)(i % 2)) });
		}
	}

	~Scene()
	{
		for (kvHull* h : ownedHulls)
		{
			kvDestroyHull(h);
		}
		for (kvMesh* m : ownedMeshes)
		{
			kvDestroyMesh(m);
		}
	}

	// The description borrows the scene's arrays and owns nothing, so it is valid only while the
	// scene exists and its vectors are not resized.
	kvCompoundDef Def() const
	{
		return kvCompoundDef{ capsules.data(), (int32_t)capsules.size(), hulls.data(), (int32_t)hulls.size(),
							  meshes.data(), (int32_t)meshes.size(), spheres.data(), (int32_t)spheres.size() };
	}
};

int32_t ChildCount(const kvCompound* c)
{
	return c->capsuleCount + c->hullCount + c->meshCount + c->sphereCount;
}

// Each child's own query, by hand, in its own frame.
kvAABB ChildBox(const kvCompoundChild& child)
{
	// Capsules and spheres are stored in the compound's frame and need no transform. Hulls and
	// meshes are shared blocks in their own frame and are placed by the child's transform.
	switch (child.type)
	{
		case kvShapeType_capsule:
			return kvComputeCapsuleAABB(&child.capsule, kvTransform_identity);
		case kvShapeType_hull:
			return kvComputeHullAABB(child.hull, child.transform);
		case kvShapeType_mesh:
			return kvComputeMeshAABB(child.mesh.mesh, child.mesh.scale, child.transform);
		default:
			return kvComputeSphereAABB(&child.sphere, kvTransform_identity);
	}
}

kvCastOutput ChildRayCast(const kvCompoundChild& child, const kvRayCastInput& input)
{
	// Moving the ray into the child's frame keeps the fraction unchanged, because the transform
	// has no scale. The point and normal come back in the child's frame, and the caller has to
	// transform them before comparing.
	kvRayCastInput local = { kvInvTransformPoint(child.transform, input.origin), kvInvRotateVector(child.transform.q, input.translation),
							 input.maxFraction };
	switch (child.type)
	{
		case kvShapeType_capsule:
			return kvRayCastCapsule(&child.capsule, &local);
		case kvShapeType_hull:
			return kvRayCastHull(child.hull, &local);
		case kvShapeType_mesh:
			return kvRayCastMesh(&child.mesh, &local);
		default:
			return kvRayCastSphere(&child.sphere, &local);
	}
}

int32_t ExpectedMaterial(const kvCompoundChild& child, int32_t hitMaterial)
{
	// A mesh child has four material slots, and triangle numbers above 3 share the last one:
	// number 6 reads slot 3. Other kinds keep their single material in slot 0.
	return child.type == kvShapeType_mesh ? child.materialIndices[std::min(hitMaterial, 3)] : child.materialIndices[0];
}

std::vector<uint8_t> Bytes(const kvCompound* c)
{
	const uint8_t* b = (const uint8_t*)c;
	return std::vector<uint8_t>(b, b + c->byteCount);
}

} // namespace

// Block layout

TEST_F(CompoundTest, OneCapsuleCompoundPlacesTreeMaterialAndCapsuleAtFixedOffsets)
{
	kvCompoundCapsuleDef capsule = { { { 0.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 0.5f }, Material(0.6f) };
	kvCompoundDef def = { &capsule, 1, nullptr, 0, nullptr, 0, nullptr, 0 };
	CompoundPtr c(kvCreateCompound(&def));
	ASSERT_NE(c.p, nullptr);
	EXPECT_EQ(c->kindTag, 0x53702b5754f1ad0dull);
	// The offsets follow from the sizes. The header takes 144 bytes and 31 nodes of 48 bytes bring
	// it to 1632; one 40-byte material gives 1672 and one 32-byte capsule record 1704. The kinds
	// without children all start at that end, which is also the block size.
	EXPECT_EQ(c->nodeOffset, 144);
	EXPECT_EQ(c->tree.magic, 0x93edaf889fd30b4aull);
	EXPECT_EQ((const uint8_t*)c->tree.nodes, (const uint8_t*)c.p + 144);
	EXPECT_EQ(c->tree.nodeCapacity, 31);
	EXPECT_EQ(c->tree.nodeCount, 1);
	EXPECT_EQ(c->tree.proxyCount, 1);
	EXPECT_EQ(c->tree.freeList, 0);
	// A finished block carries no rebuild scratch memory, as a pointer to it would mean nothing
	// once the bytes are moved.
	EXPECT_EQ(c->tree.leafIndices, nullptr);
	EXPECT_EQ(c->tree.rebuildCapacity, 0);
	EXPECT_EQ(c->materialCount, 1);
	EXPECT_EQ(c->materialOffset, 1632);
	EXPECT_EQ(c->capsuleOffset, 1672);
	EXPECT_EQ(c->hullOffset, 1704);
	EXPECT_EQ(c->meshOffset, 1704);
	EXPECT_EQ(c->sphereOffset, 1704);
	EXPECT_EQ(c->byteCount, 1704);

	const kvTreeNode* root = c->tree.nodes + c->tree.root;
	// With a single child the root is itself a leaf. Its user data is the child index, and its
	// category bits are all set so that no mask filters it out.
	EXPECT_NE(root->flags & KV_TREE_NODE_LEAF, 0);
	EXPECT_EQ(root->userData, 0u);
	EXPECT_EQ(root->categoryBits, ~(uint64_t)0);
	EXPECT_TRUE(SameMaterial(kvGetCompoundMaterials(c.p)[0], capsule.material));
	// Stored materials are zero-padded.
	const uint8_t* stored = (const uint8_t*)kvGetCompoundMaterials(c.p);
	// The input had 0xAB in these four bytes, so zeros show that the builder cleared the padding.
	// Equal scenes can then give equal bytes.
	EXPECT_EQ(stored[36] | stored[37] | stored[38] | stored[39], 0);
	kvCompoundCapsule view = kvGetCompoundCapsule(c.p, 0);
	EXPECT_EQ(view.materialIndex, 0);
	EXPECT_EQ(view.capsule.radius, 0.5f);
}

TEST_F(CompoundTest, EmptyCompoundIsAValidBlockWithAPointBox)
{
	kvCompoundDef def = {};
	CompoundPtr c(kvCreateCompound(&def));
	ASSERT_NE(c.p, nullptr);
	// Even without children the block keeps the header and all 31 node slots: 144 + 31 * 48 =
	// 1632. The root is -1, so there is no node for a query to start from.
	EXPECT_EQ(c->byteCount, 1632);
	EXPECT_EQ(c->tree.root, -1);
	EXPECT_EQ(c->tree.nodeCapacity, 31);
	EXPECT_EQ(c->tree.nodeCount, 0);
	EXPECT_EQ(c->materialCount + c->capsuleCount + c->hullCount + c->meshCount + c->sphereCount, 0);
	EXPECT_EQ(c->sphereOffset, 1632);

	kvTransform at = { { 1.0f, 2.0f, 3.0f }, kvMakeQuatFromAxisAngle(kvVec3_axisY, 0.3f) };
	kvAABB box = kvComputeCompoundAABB(c.p, at);
	// With nothing to enclose, the box shrinks to the transform's position; the rotation has no
	// effect on it.
	EXPECT_TRUE(kvVec3_IsEqual(box.lowerBound, at.p) && kvVec3_IsEqual(box.upperBound, at.p));

	kvRayCastInput ray = { { -5.0f, 0.0f, 0.0f }, { 10.0f, 0.0f, 0.0f }, 1.0f };
	EXPECT_FALSE(kvRayCastCompound(c.p, &ray).hit);
	kvCapsule mover = { kvVec3_zero, kvVec3_one, 1.0f };
	kvPlaneResult planes[2];
	EXPECT_EQ(kvCollideMoverAndCompound(planes, 2, c.p, &mover), 0);

	// The byte form round-trips too.
	std::vector<uint8_t> bytes(Bytes(c.p));
	// The conversion runs on a copy, so the original block stays live and is still owned by its
	// holder.
	kvConvertCompoundToBytes((kvCompound*)bytes.data());
	EXPECT_NE(kvConvertBytesToCompound(bytes.data(), (int32_t)bytes.size()), nullptr);
}

TEST_F(CompoundTest, ChildIndicesRunOverTheKindsInOrder)
{
	kvBoxHull box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	MeshPtr mesh(kvCreateBoxMesh(kvVec3_zero, kvVec3_one, false));
	kvCompoundCapsuleDef capsules[2] = { { { kvVec3_zero, kvVec3_one, 0.1f }, Material(1) }, { { kvVec3_one, kvVec3_zero, 0.2f }, Material(2) } };
	kvCompoundHullDef hull = { &box.base, { { 5.0f, 0.0f, 0.0f }, kvQuat_identity }, Material(3) };
	kvSurfaceMaterial meshMaterial = Material(4);
	kvCompoundMeshDef meshes[3];
	for (int32_t k = 0; k < 3; ++k)
	{
		meshes[k] = { mesh.p, { { 0.0f, 5.0f * (float)k, 0.0f }, kvQuat_identity }, kvVec3_one, &meshMaterial, 1 };
	}
	kvCompoundSphereDef sphere = { { { 0.0f, 0.0f, 9.0f }, 0.5f }, Material(5) };
	kvCompoundDef def = { capsules, 2, &hull, 1, meshes, 3, &sphere, 1 };
	CompoundPtr c(kvCreateCompound(&def));
	ASSERT_NE(c.p, nullptr);

	// Child indices number the kinds one after another: capsules 0 and 1, the hull 2, the meshes 3
	// to 5 and the sphere 6.
	const kvShapeType expected[] = { kvShapeType_capsule, kvShapeType_capsule, kvShapeType_hull, kvShapeType_mesh,
									 kvShapeType_mesh, kvShapeType_mesh, kvShapeType_sphere };
	for (int32_t i = 0; i < 7; ++i)
	{
		EXPECT_EQ(kvGetCompoundChild(c.p, i).type, expected[i]) << "child " << i;
	}
	kvCompoundChild s = kvGetCompoundChild(c.p, 6);
	// A sphere child has the identity transform because its position is already in its centre.
	EXPECT_TRUE(kvQuat_IsEqual(s.transform.q, kvQuat_identity) && kvVec3_IsEqual(s.transform.p, kvVec3_zero));
	EXPECT_EQ(s.sphere.center.z, 9.0f);
	// Friction values 1 to 5 are first met in that order, so the sphere's material is entry 4,
	// after two capsules, one hull and the one the meshes share.
	EXPECT_EQ(s.materialIndices[0], 4);
	EXPECT_EQ(s.materialIndices[1], 0);
	// A mesh child given one material: slot 0 holds it, the rest 0.
	kvCompoundChild m = kvGetCompoundChild(c.p, 4);
	EXPECT_EQ(m.materialIndices[0], 3);
	EXPECT_EQ(m.materialIndices[1] | m.materialIndices[2] | m.materialIndices[3], 0);
	EXPECT_EQ(m.transform.p.y, 5.0f);
	EXPECT_EQ(kvGetCompoundChild(c.p, 2).transform.p.x, 5.0f);

	// Every leaf box is the child's own box, unenlarged, named by its child index.
	int32_t leaves = 0;
	// Walks all slots of the node array instead of descending from the root, so a leaf the tree
	// had lost would be counted too. Free slots and inner nodes are skipped.
	for (int32_t n = 0; n < c->tree.nodeCapacity; ++n)
	{
		const kvTreeNode* node = c->tree.nodes + n;
		if ((node->flags & KV_TREE_NODE_ALLOCATED) == 0 || (node->flags & KV_TREE_NODE_LEAF) == 0)
		{
			continue;
		}
		leaves += 1;
		kvAABB own = ChildBox(kvGetCompoundChild(c.p, (int32_t)node->userData));
		// The boxes must be equal to the last bit: a static compound needs no margin, and the box
		// query test relies on that.
		EXPECT_TRUE(kvVec3_IsEqual(node->aabb.lowerBound, own.lowerBound) && kvVec3_IsEqual(node->aabb.upperBound, own.upperBound))
			<< "child " << node->userData;
	}
	EXPECT_EQ(leaves, 7);
}

// Builder

TEST_F(CompoundTest, IdenticalHullsAndMeshesAreStoredOnce)
{
	// The twin has equal bytes at another address, so storing it once requires the builder to
	// compare contents and not pointers.
	HullPtr cube(kvCreateCylinder(1.0f, 0.5f, 0.0f, 8));
	HullPtr twin(CopyHull(cube.p));
	MeshPtr mesh(kvCreateBoxMesh(kvVec3_zero, kvVec3_one, true));
	MeshPtr meshTwin(CopyMesh(mesh.p));
	kvCompoundHullDef hulls[2] = { { cube.p, { { 0.0f, 0.0f, 0.0f }, kvQuat_identity }, Material(1) },
								   { twin.p, { { 3.0f, 0.0f, 0.0f }, kvQuat_identity }, Material(1) } };
	// The second mesh child is stretched by 2 in x. Scale is kept in the child's record, outside
	// the mesh block, so it must not prevent sharing.
	kvCompoundMeshDef meshes[2] = { { mesh.p, { { 0.0f, 5.0f, 0.0f }, kvQuat_identity }, kvVec3_one, nullptr, 0 },
									{ meshTwin.p, { { 3.0f, 5.0f, 0.0f }, kvQuat_identity }, { 2.0f, 1.0f, 1.0f }, nullptr, 0 } };

	// Both descriptions use the same arrays with counts of 1 and 2. Sharing therefore costs only
	// records: 72 - 40 for the hulls and 120 - 64 for the meshes, 88 bytes in all.
	kvCompoundDef one = { nullptr, 0, hulls, 1, meshes, 1, nullptr, 0 };
	kvCompoundDef two = { nullptr, 0, hulls, 2, meshes, 2, nullptr, 0 };
	CompoundPtr single(kvCreateCompound(&one));
	CompoundPtr shared(kvCreateCompound(&two));
	ASSERT_NE(shared.p, nullptr);
	EXPECT_EQ(shared->uniqueHullCount, 1);
	EXPECT_EQ(shared->uniqueMeshCount, 1);
	EXPECT_EQ(kvGetCompoundHull(shared.p, 0).hull, kvGetCompoundHull(shared.p, 1).hull);
	EXPECT_EQ(kvGetCompoundMesh(shared.p, 0).mesh, kvGetCompoundMesh(shared.p, 1).mesh);
	EXPECT_EQ(memcmp(kvGetCompoundHull(shared.p, 0).hull, cube.p, (size_t)cube.p->byteCount), 0);
	EXPECT_EQ(memcmp(kvGetCompoundMesh(shared.p, 0).mesh, mesh.p, (size_t)mesh.p->byteCount), 0);
	// The second children add only their records; the tree has the same 31 slots.
	EXPECT_EQ(shared->byteCount - single->byteCount, R8(36 * 2) - R8(36) + R8(60 * 2) - R8(60));

	// A different hull is a second block, in order of first use.
	HullPtr other(kvCreateCylinder(1.0f, 0.6f, 0.0f, 8));
	// The description points at this array, so changing the element is enough for the next build
	// to use the other hull.
	hulls[1].hull = other.p;
	CompoundPtr distinct(kvCreateCompound(&two));
	// Two hulls of different shape give two blocks, the second starting at the first one's size
	// rounded up to 8.
	EXPECT_EQ(distinct->uniqueHullCount, 2);
	EXPECT_EQ((const uint8_t*)kvGetCompoundHull(distinct.p, 1).hull - (const uint8_t*)kvGetCompoundHull(distinct.p, 0).hull,
			  R8(cube.p->byteCount));
}

TEST_F(CompoundTest, MaterialsAreInternedInOrderOfFirstUse)
{
	std::vector<kvCompoundCapsuleDef> capsules;
	for (int32_t i = 0; i < 10; ++i)
	{
		capsules.push_back({ { { (float)i, 0.0f, 0.0f }, { (float)i, 1.0f, 0.0f }, 0.2f }, Material(0.6f) });
	}
	kvCompoundDef same = { capsules.data(), 10, nullptr, 0, nullptr, 0, nullptr, 0 };
	CompoundPtr c(kvCreateCompound(&same));
	EXPECT_EQ(c->materialCount, 1);
	for (int32_t i = 0; i < 10; ++i)
	{
		EXPECT_EQ(kvGetCompoundCapsule(c.p, i).materialIndex, 0);
	}

	// Capsules, hulls, meshes (their materials in order), spheres; a different user id is a
	// different material.
	kvBoxHull box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	MeshPtr mesh(kvCreateBoxMesh(kvVec3_zero, kvVec3_one, false));
	capsules.resize(2);
	capsules[0].material = Material(0.9f);
	capsules[1].material = Material(0.1f);
	// This hull has the friction of the first capsule but user id 7, so it must not be merged with
	// it.
	kvCompoundHullDef hull = { &box.base, kvTransform_identity, Material(0.9f, 7) };
	kvSurfaceMaterial meshMaterials[2] = { Material(0.5f), Material(0.1f) };
	kvCompoundMeshDef meshDef = { mesh.p, kvTransform_identity, kvVec3_one, meshMaterials, 2 };
	kvCompoundSphereDef sphere = { { kvVec3_zero, 1.0f }, Material(0.5f) };
	kvCompoundDef mixed = { capsules.data(), 2, &hull, 1, &meshDef, 1, &sphere, 1 };
	CompoundPtr m(kvCreateCompound(&mixed));
	ASSERT_NE(m.p, nullptr);
	// Six materials are passed in and four are distinct. The mesh brings in friction 0.5 as entry
	// 3 and finds 0.1 already at entry 1; the sphere then reuses entry 3.
	ASSERT_EQ(m->materialCount, 4);
	const kvSurfaceMaterial* materials = kvGetCompoundMaterials(m.p);
	EXPECT_TRUE(SameMaterial(materials[0], Material(0.9f)));
	EXPECT_TRUE(SameMaterial(materials[1], Material(0.1f)));
	EXPECT_TRUE(SameMaterial(materials[2], Material(0.9f, 7)));
	EXPECT_TRUE(SameMaterial(materials[3], Material(0.5f)));
	EXPECT_EQ(kvGetCompoundHull(m.p, 0).materialIndex, 2);
	// Slot numbers belong to the mesh child, while the values in them index the compound's shared
	// table, so the slots need not be in rising order.
	kvCompoundMesh meshView = kvGetCompoundMesh(m.p, 0);
	// Slot 1 reuses the capsule's material; the slots not given stay 0.
	EXPECT_EQ(meshView.materialIndices[0], 3);
	EXPECT_EQ(meshView.materialIndices[1], 1);
	EXPECT_EQ(meshView.materialIndices[2], 0);
	EXPECT_EQ(meshView.materialIndices[3], 0);
	EXPECT_EQ(kvGetCompoundSphere(m.p, 0).materialIndex, 3);
}

TEST_F(CompoundTest, ByteHashMatchesAnIndependentReferenceAtEveryLength)
{
	// Written out independently of the engine's code.
	const uint64_t s0 = 0x2d358dccaa6c78a5ull, s1 = 0x8bb84b93962eacc9ull, s2 = 5418857496715711651ull, s3 = 0x4d5a2da51de1aa47ull;
	// Multiplies to the full 128 bits and folds the high half onto the low one, so no bits of the
	// product are dropped.
	auto mix = [](uint64_t a, uint64_t b) {
		unsigned __int128 r = (unsigned __int128)a * b;
		return (uint64_t)r ^ (uint64_t)(r >> 64);
	};
	EXPECT_EQ(mix(s0, s1), 0xca813bf4c7abf0a9ull);
	// Assembles the word byte by byte with the lowest address as the lowest byte, so the result
	// depends neither on alignment nor on the machine's byte order.
	auto r8 = [](const uint8_t* p) {
		uint64_t v = 0;
		for (int i = 7; i >= 0; --i)
		{
			v = (v << 8) | p[i];
		}
		return v;
	};
	auto r4 = [](const uint8_t* p) { return (uint64_t)p[0] | (uint64_t)p[1] << 8 | (uint64_t)p[2] << 16 | (uint64_t)p[3] << 24; };
	auto reference = [&](const uint8_t* p, size_t n) {
		uint64_t seed = mix(s0, s1), a = 0, b = 0;
		if (n <= 16)
		{
			// From 4 to 16 bytes, four reads of 4 bytes cover the input and overlap where it is
			// short. For 7 bytes they start at 0, 0, 3 and 3; for 16 bytes at 0, 8, 12 and 4.
			if (n >= 4)
			{
				a = (r4(p) << 32) | r4(p + 4 * (n / 8));
				b = (r4(p + n - 4) << 32) | r4(p + n - 4 - 4 * (n / 8));
			}
			else if (n > 0)
			{
				// For 1 to 3 bytes the first, middle and last are packed together and may repeat:
				// with 2 bytes the last is used twice. An empty input leaves both words zero.
				a = ((uint64_t)p[0] << 16) | ((uint64_t)p[n / 2] << 8) | p[n - 1];
			}
		}
		else
		{
			const uint8_t* q = p;
			size_t i = n;
			uint64_t see1 = seed, see2 = seed;
			bool ran = false;
			// Blocks of 48 bytes feed three separate running values, which are folded into one
			// before the shorter rounds begin.
			for (; i >= 48; i -= 48, q += 48, ran = true)
			{
				seed = mix(r8(q) ^ s1, r8(q + 8) ^ seed);
				see1 = mix(r8(q + 16) ^ s2, r8(q + 24) ^ see1);
				see2 = mix(r8(q + 32) ^ s3, r8(q + 40) ^ see2);
			}
			if (ran)
			{
				seed ^= see1 ^ see2;
			}
			// The loop stops with 16 bytes or fewer left, because the tail below takes the last 16
			// bytes of the input. That tail may overlap bytes already mixed in: at 40 bytes two
			// rounds consume 32, and the tail starts at 24.
			for (; i > 16; i -= 16, q += 16)
			{
				seed = mix(r8(q) ^ s1, r8(q + 8) ^ seed);
			}
			a = r8(p + n - 16);
			b = r8(p + n - 8);
		}
		a ^= s1;
		b ^= seed;
		unsigned __int128 r = (unsigned __int128)a * b;
		// The length goes into the final mix, so inputs that supply the same words but differ in
		// length still hash apart.
		return mix((uint64_t)r ^ s0 ^ n, (uint64_t)(r >> 64) ^ s1);
	};

	std::mt19937 rng(3);
	std::vector<uint8_t> bytes(300);
	for (uint8_t& b : bytes)
	{
		b = (uint8_t)rng();
	}
	// The lengths sit on both sides of the places where the method changes, such as 3 and 4, 16
	// and 17, 47 to 49 and 95 to 97.
	for (size_t n : { 0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 40, 47, 48, 49, 95, 96, 97, 144, 200, 300 })
	{
		EXPECT_EQ(kvHashBytes64(bytes.data(), n), reference(bytes.data(), n)) << n << " bytes";
	}

	// For one material: two 16-byte rounds, then words 3 and 4.
	kvSurfaceMaterial m = Material(0.25f, 99);
	// Clearing the padding gives the material the form it has inside a block.
	memset((uint8_t*)&m + 36, 0, 4);
	const uint8_t* w = (const uint8_t*)&m;
	uint64_t seed = mix(s0, s1);
	seed = mix(r8(w) ^ s1, r8(w + 8) ^ seed);
	seed = mix(r8(w + 16) ^ s1, r8(w + 24) ^ seed);
	unsigned __int128 r = (unsigned __int128)(r8(w + 24) ^ s1) * (r8(w + 32) ^ seed);
	EXPECT_EQ(kvHashBytes64(&m, 40), mix((uint64_t)r ^ s0 ^ 40, (uint64_t)(r >> 64) ^ s1));
}

TEST_F(CompoundTest, FaultyDescriptionsAreRefusedAndTakeNothing)
{
	kvBoxHull box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	MeshPtr mesh(kvCreateBoxMesh(kvVec3_zero, kvVec3_one, false));
	kvSurfaceMaterial five[5] = { Material(1), Material(2), Material(3), Material(4), Material(5) };
	kvCompoundCapsuleDef capsule = { { kvVec3_zero, kvVec3_one, 0.5f }, Material(1) };
	kvCompoundHullDef hull = { &box.base, kvTransform_identity, Material(1) };
	kvCompoundHullDef nullHull = { nullptr, kvTransform_identity, Material(1) };
	kvCompoundMeshDef fiveMaterials = { mesh.p, kvTransform_identity, kvVec3_one, five, 5 };
	kvCompoundMeshDef negativeMaterials = { mesh.p, kvTransform_identity, kvVec3_one, five, -1 };
	kvCompoundMeshDef missingMaterials = { mesh.p, kvTransform_identity, kvVec3_one, nullptr, 2 };
	kvCompoundMeshDef nullMesh = { nullptr, kvTransform_identity, kvVec3_one, nullptr, 0 };
	kvCompoundSphereDef sphere = { { kvVec3_zero, 1.0f }, Material(1) };

	struct Case
	{
		const char* name;
		kvCompoundDef def;
	};
	// Each row has one thing wrong with it. In the last row the counts add up to -2 if summed in
	// 32 bits, which would slip past a simple upper limit, so the sum has to be formed in a wider
	// type.
	const Case cases[] = {
		{ "negative capsule count", { &capsule, -1, nullptr, 0, nullptr, 0, nullptr, 0 } },
		{ "negative hull count", { nullptr, 0, &hull, -2, nullptr, 0, nullptr, 0 } },
		{ "negative mesh count", { nullptr, 0, nullptr, 0, &fiveMaterials, INT32_MIN, nullptr, 0 } },
		{ "negative sphere count", { &capsule, 1, nullptr, 0, nullptr, 0, &sphere, -1 } },
		{ "capsules missing", { nullptr, 3, nullptr, 0, nullptr, 0, nullptr, 0 } },
		{ "spheres missing", { nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 1 } },
		{ "null hull", { nullptr, 0, &nullHull, 1, nullptr, 0, nullptr, 0 } },
		{ "null mesh", { nullptr, 0, nullptr, 0, &nullMesh, 1, nullptr, 0 } },
		{ "five mesh materials", { nullptr, 0, &hull, 1, &fiveMaterials, 1, nullptr, 0 } },
		{ "negative mesh materials", { nullptr, 0, nullptr, 0, &negativeMaterials, 1, nullptr, 0 } },
		{ "mesh materials missing", { nullptr, 0, nullptr, 0, &missingMaterials, 1, nullptr, 0 } },
		// The counts alone are refused: the arrays behind them are never read.
		{ "0x100000 children", { &capsule, 0x80000, nullptr, 0, nullptr, 0, &sphere, 0x80000 } },
		{ "counts that wrap 32 bits", { &capsule, INT32_MAX, nullptr, 0, nullptr, 0, &sphere, INT32_MAX } },
	};
	for (const Case& c : cases)
	{
		// The engine's byte count is compared before and after, so a refusal that comes after some
		// memory was taken has to give it back.
		int32_t before = kvGetByteCount();
		EXPECT_EQ(kvCreateCompound(&c.def), nullptr) << c.name;
		EXPECT_EQ(kvGetByteCount(), before) << c.name;
	}
	EXPECT_EQ(kvCreateCompound(nullptr), nullptr);

	// Four materials are the most a mesh child takes.
	fiveMaterials.materialCount = 4;
	// The description points at the mesh record whose count was just lowered to 4, the largest
	// number accepted. Its four materials are distinct, so all four are stored.
	kvCompoundDef four = { nullptr, 0, nullptr, 0, &fiveMaterials, 1, nullptr, 0 };
	CompoundPtr ok(kvCreateCompound(&four));
	ASSERT_NE(ok.p, nullptr);
	EXPECT_EQ(ok->materialCount, 4);
}

// Byte form

namespace
{

// Everything a query reports for a fixed set of probes, to compare two blocks.
std::vector<float> Answers(const kvCompound* c, uint32_t seed)
{
	// Two blocks get the same probes only if the seed and their bounds agree, because the probes
	// are scaled to the bounds. The results are collected as floats and compared exactly by the
	// caller.
	std::mt19937 rng(seed);
	std::vector<float> out;
	kvAABB bounds = kvComputeCompoundAABB(c, kvTransform_identity);
	kvVec3 size = kvSub(bounds.upperBound, bounds.lowerBound);
	for (int32_t n = 0; n < 100; ++n)
	{
		// Starts reach 0.7 of the size from the centre on each axis, while the box ends at 0.5, so
		// some probes begin outside it and some within.
		kvVec3 origin = kvAdd(kvAABB_Center(bounds), kvMulVV(size, RandomVec(rng, 0.7f)));
		kvVec3 translation = kvMulVV(size, RandomVec(rng, 1.0f));
		kvRayCastInput ray = { origin, translation, 1.0f };
		kvCastOutput r = kvRayCastCompound(c, &ray);
		out.insert(out.end(), { r.fraction, r.normal.x, r.point.y, (float)r.childIndex, (float)r.materialIndex, (float)r.hit });
		kvShapeCastInput cast = { { &origin, 1, 0.2f }, translation, 1.0f, false };
		kvCastOutput s = kvShapeCastCompound(c, &cast);
		out.insert(out.end(), { s.fraction, s.point.z, (float)s.childIndex, (float)s.hit });
		kvShapeProxy proxy = { &origin, 1, 0.5f };
		out.push_back((float)kvOverlapCompound(c, kvTransform_identity, &proxy));
		kvCapsule mover = { origin, kvAdd(origin, kvVec3{ 0.0f, 0.5f, 0.0f }), 0.4f };
		kvPlaneResult planes[16];
		int32_t count = kvCollideMoverAndCompound(planes, 16, c, &mover);
		out.push_back((float)count);
		// The offsets are stored in the order the planes were written, so the comparison also
		// notices a change in the order in which the tree is walked.
		for (int32_t k = 0; k < count; ++k)
		{
			out.push_back(planes[k].plane.offset);
		}
	}
	return out;
}

} // namespace

TEST_F(CompoundTest, ByteFormRoundTripsAtANewAddressAndAnswersTheSame)
{
	std::mt19937 rng(808);
	Scene scene(rng, 6, 3.0f);
	kvCompoundDef def = scene.Def();
	CompoundPtr c(kvCreateCompound(&def));
	ASSERT_NE(c.p, nullptr);
	// The answers are taken while the block is live. After the conversion the node pointer is
	// null, and these queries would have no tree to walk.
	std::vector<float> expected = Answers(c.p, 1);

	// Byte form: the bytes no longer depend on the address; the bounds still read.
	kvAABB liveBox = kvComputeCompoundAABB(c.p, kvTransform_identity);
	// The conversion works in place and returns the same address; no memory is taken and the
	// holder still owns the block.
	uint8_t* bytes = kvConvertCompoundToBytes(c.p);
	EXPECT_EQ(bytes, (uint8_t*)c.p);
	EXPECT_EQ(c->tree.nodes, nullptr);
	kvAABB byteBox = kvComputeCompoundAABB(c.p, kvTransform_identity);
	EXPECT_TRUE(kvVec3_IsEqual(liveBox.lowerBound, byteBox.lowerBound) && kvVec3_IsEqual(liveBox.upperBound, byteBox.upperBound));
	std::vector<uint8_t> image(Bytes(c.p));

	// A rebuild from the same description gives the same bytes.
	CompoundPtr again(kvCreateCompound(&def));
	kvConvertCompoundToBytes(again.p);
	// Equal images require that no pointer and no uninitialized padding is left in the bytes,
	// since the two blocks were built at different addresses.
	EXPECT_EQ(Bytes(again.p), image);

	// In place at an 8-aligned address away from the original.
	std::vector<uint64_t> aligned(image.size() / 8 + 1);
	// A vector of 64-bit words supplies the alignment of 8 that lets the block be used where it
	// lies. The vector keeps ownership, so the result must not be destroyed.
	memcpy(aligned.data(), image.data(), image.size());
	kvCompound* moved = kvConvertBytesToCompound((uint8_t*)aligned.data(), (int32_t)image.size());
	ASSERT_EQ((void*)moved, (void*)aligned.data());
	// The node pointer has to be rebuilt from the new address; one kept from the first block would
	// go on reading the old memory.
	EXPECT_EQ((const uint8_t*)moved->tree.nodes, (const uint8_t*)moved + 144);
	EXPECT_EQ(Answers(moved, 1), expected);

	// Misaligned bytes are copied into a new block first.
	std::vector<uint8_t> odd(image.size() + 3);
	// Starting 3 bytes into the buffer makes the address unfit for the block's 8-byte fields.
	memcpy(odd.data() + 3, image.data(), image.size());
	kvCompound* copy = kvConvertBytesToCompound(odd.data() + 3, (int32_t)image.size());
	ASSERT_NE(copy, nullptr);
	EXPECT_NE((void*)copy, (void*)(odd.data() + 3));
	EXPECT_EQ(((uintptr_t)copy & 7), 0u);
	EXPECT_EQ(Answers(copy, 1), expected);
	EXPECT_EQ(memcmp(odd.data() + 3, image.data(), image.size()), 0) << "the misaligned input stays as it was";
	// The aligned copy is a new block that belongs to the caller, unlike the result of the
	// conversion in place.
	kvDestroyCompound(copy);

	// And back in place.
	ASSERT_EQ(kvConvertBytesToCompound(bytes, c->byteCount), c.p);
	EXPECT_EQ(Answers(c.p, 1), expected);
}

TEST_F(CompoundTest, DamagedBytesAreRefusedWithoutAWrite)
{
	std::mt19937 rng(909);
	Scene scene(rng, 3, 2.0f);
	kvCompoundDef def = scene.Def();
	CompoundPtr c(kvCreateCompound(&def));
	ASSERT_NE(c.p, nullptr);
	kvConvertCompoundToBytes(c.p);
	const std::vector<uint8_t> image(Bytes(c.p));
	const int32_t size = (int32_t)image.size();

	const kvCompound* h = c.p;
	// The embedded blocks are located by offset from the start, which is the same in the image and
	// in every damaged copy of it.
	int32_t hullBlock = (int32_t)((const uint8_t*)kvGetCompoundHull(h, 0).hull - (const uint8_t*)h);
	int32_t meshBlock = (int32_t)((const uint8_t*)kvGetCompoundMesh(h, 0).mesh - (const uint8_t*)h);
	const kvHull* embedded = kvGetCompoundHull(h, 0).hull;
	const kvMesh* embeddedMesh = kvGetCompoundMesh(h, 0).mesh;
	const kvTreeNode* nodes = (const kvTreeNode*)(image.data() + 144);
	int32_t root = h->tree.root;
	// The first leaf slot is as good as any other for the leaf cases. The root serves as the inner
	// node, which the check below confirms before child links are overwritten.
	int32_t leaf = -1, inner = root;
	for (int32_t n = 0; n < h->tree.nodeCapacity; ++n)
	{
		if ((nodes[n].flags & KV_TREE_NODE_LEAF) != 0)
		{
			leaf = n;
			break;
		}
	}
	ASSERT_GE(leaf, 0);
	ASSERT_EQ(nodes[inner].flags & KV_TREE_NODE_LEAF, 0);

	// The writers use memcpy because the targets are raw bytes with no typed object behind them.
	// Offsets are counted from the start of the block.
	auto put32 = [](std::vector<uint8_t>& b, int64_t at, int32_t v) { memcpy(b.data() + at, &v, 4); };
	auto put64 = [](std::vector<uint8_t>& b, int64_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); };
	auto putf = [](std::vector<uint8_t>& b, int64_t at, float v) { memcpy(b.data() + at, &v, 4); };
	const float inf = INFINITY, nan = NAN;
	struct Case
	{
		const char* name;
		std::function<void(std::vector<uint8_t>&)> damage;
		// The length handed to the converter. In the header row both this and the stored size are
		// 143, so they agree with each other but fall short of the 144-byte header.
		int32_t given;
	};
	// Header fields are addressed by fixed offsets, such as 8 for the size, 32 for the root and
	// 100 for the material count. A node takes 48 bytes from 144 on, with its links or its child
	// index at +32 and its flags at +46. The lambdas read other offsets from the intact block, so
	// one fault does not disturb how another is placed.
	const Case cases[] = {
		{ "first byte of the kind tag", [](std::vector<uint8_t>& b) { b[0] ^= 1; }, size },
		{ "one byte short", [](std::vector<uint8_t>&) {}, size - 1 },
		{ "one byte long", [](std::vector<uint8_t>& b) { b.push_back(0); }, size + 1 },
		{ "below the header", [&](std::vector<uint8_t>& b) { put32(b, 8, 143); }, 143 },
		{ "node offset 0", [&](std::vector<uint8_t>& b) { put32(b, 12, 0); }, size },
		{ "node offset negative", [&](std::vector<uint8_t>& b) { put32(b, 12, -144); }, size },
		{ "node offset past the end", [&](std::vector<uint8_t>& b) { put32(b, 12, size + 8); }, size },
		{ "tree magic", [&](std::vector<uint8_t>& b) { b[16] ^= 0x40; }, size },
		{ "rebuild scratch pointer", [&](std::vector<uint8_t>& b) { put64(b, 56, 0x1000); }, size },
		{ "root out of range", [&](std::vector<uint8_t>& b) { put32(b, 32, 1 << 20); }, size },
		{ "root -1 with children", [&](std::vector<uint8_t>& b) { put32(b, 32, -1); }, size },
		{ "node capacity beyond the block", [&](std::vector<uint8_t>& b) { put32(b, 40, INT32_MAX); }, size },
		{ "node count off by one", [&](std::vector<uint8_t>& b) { put32(b, 36, h->tree.nodeCount + 1); }, size },
		{ "child out of range", [&](std::vector<uint8_t>& b) { put32(b, 144 + 48 * inner + 32, 1 << 24); }, size },
		{ "child -1", [&](std::vector<uint8_t>& b) { put32(b, 144 + 48 * inner + 36, -1); }, size },
		{ "cycle back to the root", [&](std::vector<uint8_t>& b) { put32(b, 144 + 48 * inner + 32, root); }, size },
		{ "leaf names no child", [&](std::vector<uint8_t>& b) { put64(b, 144 + 48 * leaf + 32, 1000); }, size },
		{ "leaf not allocated", [&](std::vector<uint8_t>& b) { b[144 + 48 * leaf + 46] = KV_TREE_NODE_LEAF; }, size },
		{ "material count huge", [&](std::vector<uint8_t>& b) { put32(b, 100, INT32_MAX); }, size },
		{ "material count negative", [&](std::vector<uint8_t>& b) { put32(b, 100, -1); }, size },
		{ "material offset 0", [&](std::vector<uint8_t>& b) { put32(b, 96, 0); }, size },
		{ "capsule offset shifted", [&](std::vector<uint8_t>& b) { put32(b, 104, h->capsuleOffset + 8); }, size },
		{ "capsule count negative", [&](std::vector<uint8_t>& b) { put32(b, 108, -3); }, size },
		{ "hull count huge", [&](std::vector<uint8_t>& b) { put32(b, 116, 0x7FFFFFF0); }, size },
		{ "more unique hulls than hulls", [&](std::vector<uint8_t>& b) { put32(b, 120, h->hullCount + 1); }, size },
		{ "mesh offset past the end", [&](std::vector<uint8_t>& b) { put32(b, 124, size + 64); }, size },
		{ "sphere count beyond the block", [&](std::vector<uint8_t>& b) { put32(b, 140, h->sphereCount + 1); }, size },
		{ "capsule material out of range", [&](std::vector<uint8_t>& b) { put32(b, h->capsuleOffset + 28, h->materialCount); }, size },
		{ "sphere material negative", [&](std::vector<uint8_t>& b) { put32(b, h->sphereOffset + 16, -1); }, size },
		{ "mesh slot out of range", [&](std::vector<uint8_t>& b) { put32(b, h->meshOffset + 44 + 12, 1 << 30); }, size },
		{ "hull record off its block", [&](std::vector<uint8_t>& b) { put32(b, h->hullOffset + 28, hullBlock + 8); }, size },
		{ "hull record past the end", [&](std::vector<uint8_t>& b) { put32(b, h->hullOffset + 28, -8); }, size },
		{ "mesh record on a hull", [&](std::vector<uint8_t>& b) { put32(b, h->meshOffset + 40, hullBlock); }, size },
		{ "embedded hull kind", [&](std::vector<uint8_t>& b) { b[hullBlock] ^= 1; }, size },
		{ "embedded hull size", [&](std::vector<uint8_t>& b) { put32(b, hullBlock + 8, 1 << 28); }, size },
		{ "embedded hull vertex count", [&](std::vector<uint8_t>& b) { put32(b, hullBlock + 100, 200); }, size },
		{ "embedded hull point offset", [&](std::vector<uint8_t>& b) { put32(b, hullBlock + 108, embedded->byteCount); }, size },
		{ "embedded hull twin out of range",
		  [&](std::vector<uint8_t>& b) { b[hullBlock + embedded->edgeOffset + 1] = (uint8_t)embedded->edgeCount; }, size },
		{ "embedded hull twins disagree", [&](std::vector<uint8_t>& b) { b[hullBlock + embedded->edgeOffset + 1] = 2; }, size },
		{ "embedded hull face loop broken",
		  [&](std::vector<uint8_t>& b) { b[hullBlock + embedded->edgeOffset + 0] = b[hullBlock + embedded->edgeOffset + 4 * 2 + 0]; }, size },
		{ "embedded mesh kind", [&](std::vector<uint8_t>& b) { b[meshBlock + 7] ^= 0x80; }, size },
		{ "embedded mesh node count", [&](std::vector<uint8_t>& b) { put32(b, meshBlock + 56, 1 << 26); }, size },
		{ "embedded mesh size", [&](std::vector<uint8_t>& b) { put32(b, meshBlock + 8, 80); }, size },
		// Numbers
		{ "NaN capsule centre", [&](std::vector<uint8_t>& b) { putf(b, h->capsuleOffset + 4, nan); }, size },
		{ "infinite capsule end", [&](std::vector<uint8_t>& b) { putf(b, h->capsuleOffset + 20, -inf); }, size },
		{ "negative capsule radius", [&](std::vector<uint8_t>& b) { putf(b, h->capsuleOffset + 24, -0.25f); }, size },
		{ "capsule box overflows", [&](std::vector<uint8_t>& b) {
			 // Both numbers are finite, but their sum of 6e38 is above the largest float, about
			 // 3.4e38. The capsule's box would therefore be infinite, so checking the fields one
			 // at a time is not enough.
			 putf(b, h->capsuleOffset + 0, 3e38f);
			 putf(b, h->capsuleOffset + 24, 3e38f);
		 }, size },
		{ "NaN sphere radius", [&](std::vector<uint8_t>& b) { putf(b, h->sphereOffset + 12, nan); }, size },
		{ "negative sphere radius", [&](std::vector<uint8_t>& b) { putf(b, h->sphereOffset + 12, -1.0f); }, size },
		{ "infinite sphere centre", [&](std::vector<uint8_t>& b) { putf(b, h->sphereOffset + 8, inf); }, size },
		{ "infinite hull position", [&](std::vector<uint8_t>& b) { putf(b, h->hullOffset + 0, inf); }, size },
		{ "NaN hull rotation", [&](std::vector<uint8_t>& b) { putf(b, h->hullOffset + 12, nan); }, size },
		{ "NaN mesh position", [&](std::vector<uint8_t>& b) { putf(b, h->meshOffset + 8, nan); }, size },
		{ "infinite mesh scale", [&](std::vector<uint8_t>& b) { putf(b, h->meshOffset + 32, inf); }, size },
		{ "NaN material friction", [&](std::vector<uint8_t>& b) { putf(b, h->materialOffset + 0, nan); }, size },
		{ "infinite material tangent speed", [&](std::vector<uint8_t>& b) { putf(b, h->materialOffset + 16, inf); }, size },
		{ "NaN node box", [&](std::vector<uint8_t>& b) { putf(b, 144 + 48 * leaf + 4, nan); }, size },
		{ "infinite root box", [&](std::vector<uint8_t>& b) { putf(b, 144 + 48 * root + 12, inf); }, size },
		{ "embedded hull NaN point", [&](std::vector<uint8_t>& b) { putf(b, hullBlock + embedded->pointOffset + 4, nan); }, size },
		{ "embedded hull infinite plane",
		  [&](std::vector<uint8_t>& b) { putf(b, hullBlock + embedded->planeOffset + 12, inf); }, size },
		{ "embedded mesh infinite vertex",
		  [&](std::vector<uint8_t>& b) { putf(b, meshBlock + embeddedMesh->vertexOffset + 16, inf); }, size },
		{ "embedded mesh NaN bounds", [&](std::vector<uint8_t>& b) { putf(b, meshBlock + 16, nan); }, size },
	};

	// The two extra words leave room for the row that is one byte longer, and the element type
	// gives the alignment of 8 needed for the path without a copy.
	std::vector<uint64_t> buffer(image.size() / 8 + 2);
	LogCapture log;
	for (const Case& k : cases)
	{
		// Each row starts again from the sound image, so faults do not add up and a refusal can be
		// put down to the one named.
		std::vector<uint8_t> damaged(image);
		k.damage(damaged);
		memcpy(buffer.data(), damaged.data(), damaged.size());
		int32_t before = kvGetByteCount();
		size_t lines = log.Count();
		EXPECT_EQ(kvConvertBytesToCompound((uint8_t*)buffer.data(), k.given), nullptr) << k.name;
		EXPECT_EQ(log.Count(), lines + 1) << k.name << ": one log line";
		// Everything must be checked before the node pointer is set: a refused buffer has to keep
		// exactly the bytes it came with.
		EXPECT_EQ(memcmp(buffer.data(), damaged.data(), damaged.size()), 0) << k.name << ": nothing is written";
		EXPECT_EQ(kvGetByteCount(), before) << k.name;
		// Misaligned, through the copy.
		std::vector<uint8_t> odd(damaged.size() + 1);
		memcpy(odd.data() + 1, damaged.data(), damaged.size());
		EXPECT_EQ(kvConvertBytesToCompound(odd.data() + 1, k.given), nullptr) << k.name << " (misaligned)";
		// On this path the engine copies the bytes before it checks them, so the refusal must also
		// free that copy.
		EXPECT_EQ(kvGetByteCount(), before) << k.name;
	}
	EXPECT_EQ(kvConvertBytesToCompound(nullptr, size), nullptr);

	// The undamaged image is accepted, silently.
	memcpy(buffer.data(), image.data(), image.size());
	// The same buffer takes the undamaged image, which shows that the refusals above came from the
	// damage and not from the way the buffer is set up.
	size_t lines = log.Count();
	EXPECT_NE(kvConvertBytesToCompound((uint8_t*)buffer.data(), size), nullptr);
	EXPECT_EQ(log.Count(), lines);
}

// Queries against every child by hand

TEST_F(CompoundTest, RayCastsAgreeWithEveryChild)
{
	const uint32_t seed = 1701;
	std::mt19937 rng(seed);
	Scene scene(rng, 8, 4.0f);
	kvCompoundDef def = scene.Def();
	CompoundPtr c(kvCreateCompound(&def));
	int32_t hits = 0;
	for (int32_t n = 0; n < 400; ++n)
	{
		kvRayCastInput ray = { RandomVec(rng, 6.0f), RandomVec(rng, 12.0f), 1.0f };
		// Even rays cycle through the children and are stretched by 1.5, so the child's box centre
		// lies two thirds of the way along. Odd rays stay random and supply the misses.
		if (n % 2 == 0)
		{
			// Aimed through some child, so most of these hit.
			kvVec3 target = kvAABB_Center(ChildBox(kvGetCompoundChild(c.p, n / 2 % ChildCount(c.p))));
			ray.translation = kvMulSV(1.5f, kvSub(target, ray.origin));
		}
		kvCastOutput out = kvRayCastCompound(c.p, &ray);

		// Starts above 1, the largest fraction a cast here can return, so the first hit always
		// replaces it.
		float best = 2.0f;
		int32_t bestChild = -1;
		kvCastOutput bestOut = {};
		for (int32_t i = 0; i < ChildCount(c.p); ++i)
		{
			kvCompoundChild child = kvGetCompoundChild(c.p, i);
			kvCastOutput r = ChildRayCast(child, ray);
			if (r.hit && r.fraction < best)
			{
				best = r.fraction;
				bestChild = i;
				bestOut = r;
			}
		}
		ASSERT_EQ(out.hit, bestChild >= 0) << "seed " << seed << " ray " << n;
		if (bestChild < 0)
		{
			continue;
		}
		hits += 1;
		EXPECT_NEAR(out.fraction, best, 1e-5f) << "seed " << seed << " ray " << n;
		// Two children hit at almost the same fraction may be reported in either order, because
		// the tree does not visit them by index. The other child's own fraction must then match,
		// and the remaining checks, which depend on the child, are skipped.
		if (out.childIndex != bestChild)
		{
			// Only a tie may pick another child.
			EXPECT_NEAR(ChildRayCast(kvGetCompoundChild(c.p, out.childIndex), ray).fraction, best, 1e-5f) << "ray " << n;
			continue;
		}
		kvCompoundChild child = kvGetCompoundChild(c.p, bestChild);
		EXPECT_EQ(out.materialIndex, ExpectedMaterial(child, bestOut.materialIndex)) << "ray " << n;
		EXPECT_EQ(out.triangleIndex, bestOut.triangleIndex);
		// The direct cast answered in the child's frame, so its point is moved to the compound's
		// frame first, and its normal is rotated below.
		kvVec3 point = kvTransformPoint(child.transform, bestOut.point);
		EXPECT_LT(kvDistance(out.point, point), 1e-4f) << "ray " << n;
		// A ray that starts inside a solid child has fraction 0 and a zero normal, whose dot
		// product would be 0 and fail the test.
		if (best > 0.0f)
		{
			EXPECT_GT(kvDot(out.normal, kvRotateVector(child.transform.q, bestOut.normal)), 0.9999f) << "ray " << n;
		}
	}
	// Guards against a scene in which nearly all rays miss, where agreement would prove little.
	EXPECT_GT(hits, 100);
}

TEST_F(CompoundTest, ShapeCastsAgreeWithEveryChild)
{
	const uint32_t seed = 1702;
	std::mt19937 rng(seed);
	Scene scene(rng, 6, 4.0f);
	kvCompoundDef def = scene.Def();
	CompoundPtr c(kvCreateCompound(&def));
	int32_t hits = 0;
	for (int32_t n = 0; n < 200; ++n)
	{
		kvVec3 center = RandomVec(rng, 6.0f);
		// The proxy uses the first one, two or three of these points and a radius from 0 to 0.15,
		// so points, segments and triangles are all cast, sharp and rounded.
		kvVec3 points[3] = { center, kvAdd(center, RandomVec(rng, 0.3f)), kvAdd(center, RandomVec(rng, 0.3f)) };
		kvShapeCastInput input = { { points, 1 + n % 3, 0.05f * (float)(n % 4) }, RandomVec(rng, 12.0f), 1.0f, false };
		if (n % 2 == 0)
		{
			kvVec3 target = kvAABB_Center(ChildBox(kvGetCompoundChild(c.p, n / 2 % ChildCount(c.p))));
			input.translation = kvMulSV(1.5f, kvSub(target, center));
		}
		kvCastOutput out = kvShapeCastCompound(c.p, &input);

		float best = 2.0f;
		int32_t bestChild = -1;
		for (int32_t i = 0; i < ChildCount(c.p); ++i)
		{
			kvCompoundChild child = kvGetCompoundChild(c.p, i);
			kvVec3 local[3];
			kvShapeCastInput li = input;
			// The local array receives the proxy's points in the child's frame and has to stay
			// alive until the cast below is done.
			li.proxy = kvMakeLocalProxy(&input.proxy, local, child.transform);
			li.translation = kvInvRotateVector(child.transform.q, input.translation);
			kvCastOutput r = {};
			switch (child.type)
			{
				case kvShapeType_capsule:
					r = kvShapeCastCapsule(&child.capsule, &li);
					break;
				case kvShapeType_hull:
					r = kvShapeCastHull(child.hull, &li);
					break;
				case kvShapeType_mesh:
					r = kvShapeCastMesh(&child.mesh, &li);
					break;
				default:
					r = kvShapeCastSphere(&child.sphere, &li);
					break;
			}
			if (r.hit && r.fraction < best)
			{
				best = r.fraction;
				bestChild = i;
			}
		}
		// A distance of 0.01 is turned into a fraction of the path: for a translation of length 10
		// it is 0.001. The lower bound on the length avoids a division by zero.
		float tolerance = 0.01f / std::fmax(kvLength(input.translation), 0.01f);
		// The two sides may disagree about a hit only when it falls at the very end of the path,
		// where a small difference in the stopping distance decides.
		if (out.hit != (bestChild >= 0))
		{
			EXPECT_GT(out.hit ? out.fraction : best, 1.0f - tolerance) << "seed " << seed << " cast " << n;
			continue;
		}
		if (bestChild < 0)
		{
			continue;
		}
		hits += 1;
		EXPECT_NEAR(out.fraction, best, tolerance) << "seed " << seed << " cast " << n;
	}
	EXPECT_GT(hits, 40);

	// No points: all zero, nothing called.
	kvShapeCastInput empty = { { nullptr, 0, 1.0f }, { 1.0f, 0.0f, 0.0f }, 1.0f, false };
	// The null pointer goes with a count of 0. The whole result has to be cleared, even though the
	// radius and translation are usable.
	kvCastOutput none = kvShapeCastCompound(c.p, &empty);
	EXPECT_FALSE(none.hit);
	EXPECT_EQ(none.fraction, 0.0f);
}

TEST_F(CompoundTest, OverlapsBoxQueriesAndMoversAgreeWithEveryChild)
{
	const uint32_t seed = 1703;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> u(0.0f, 1.0f);
	Scene scene(rng, 8, 4.0f);
	kvCompoundDef def = scene.Def();
	CompoundPtr c(kvCreateCompound(&def));
	// The compound far from the query frame's origin.
	kvTransform place = { { 100.0f, -40.0f, 250.0f }, RandomRotation(rng) };
	// Both totals are checked at the end, so the 200 rounds cannot pass just because nothing was
	// touched.
	int32_t overlaps = 0, moverPlanes = 0;
	for (int32_t n = 0; n < 200; ++n)
	{
		kvVec3 local = RandomVec(rng, 5.0f);
		kvVec3 center = kvTransformPoint(place, local);
		kvShapeProxy proxy = { &center, 1, 0.2f + 0.5f * u(rng) };
		bool out = kvOverlapCompound(c.p, place, &proxy);
		bool brute = false;
		for (int32_t i = 0; i < ChildCount(c.p) && brute == false; ++i)
		{
			kvCompoundChild child = kvGetCompoundChild(c.p, i);
			// The child's pose in the query frame is its place in the compound followed by the
			// compound's own place.
			kvTransform pose = kvMulTransforms(place, child.transform);
			switch (child.type)
			{
				case kvShapeType_capsule:
					brute = kvOverlapCapsule(&child.capsule, pose, &proxy);
					break;
				case kvShapeType_hull:
					brute = kvOverlapHull(child.hull, pose, &proxy);
					break;
				case kvShapeType_mesh:
					brute = kvOverlapMesh(&child.mesh, pose, &proxy);
					break;
				default:
					brute = kvOverlapSphere(&child.sphere, pose, &proxy);
					break;
			}
		}
		EXPECT_EQ(out, brute) << "seed " << seed << " proxy " << n;
		overlaps += out ? 1 : 0;

		// Box query: exactly the children whose leaf box touches the box.
		kvVec3 h = { 0.1f + u(rng), 0.1f + u(rng), 0.1f + u(rng) };
		// This query works in the compound's own frame, so the box is built around the local point
		// and not around the distant one used for the overlap.
		kvAABB box = { kvSub(local, h), kvAdd(local, h) };
		std::vector<int32_t> reported;
		// The callback returns true to go on to the next child. Children arrive in tree order, so
		// the list is sorted before it is compared with the one built by index.
		kvQueryCompound(c.p, box, [](const kvCompound*, int32_t childIndex, void* context) {
			((std::vector<int32_t>*)context)->push_back(childIndex);
			return true;
		}, &reported);
		std::sort(reported.begin(), reported.end());
		std::vector<int32_t> expected;
		for (int32_t i = 0; i < ChildCount(c.p); ++i)
		{
			if (kvAABB_Overlaps(ChildBox(kvGetCompoundChild(c.p, i)), box))
			{
				expected.push_back(i);
			}
		}
		EXPECT_EQ(reported, expected) << "seed " << seed << " box " << n;

		// Mover planes: one per capsule, hull or sphere child touched, the mesh's own planes.
		kvCapsule mover = { local, kvAdd(local, RandomVec(rng, 0.5f)), 0.3f + 0.5f * u(rng) };
		// Room for 64 planes on each side keeps the capacity from cutting off one list and not the
		// other, as mesh children can add several planes each.
		kvPlaneResult planes[64];
		int32_t count = kvCollideMoverAndCompound(planes, 64, c.p, &mover);
		// Planes in the compound frame, ordered by offset.
		std::vector<std::pair<float, kvVec3>> offsets, bruteOffsets;
		for (int32_t k = 0; k < count; ++k)
		{
			offsets.push_back({ planes[k].plane.offset, planes[k].plane.normal });
		}
		for (int32_t i = 0; i < ChildCount(c.p); ++i)
		{
			kvCompoundChild child = kvGetCompoundChild(c.p, i);
			// Only the two centres are moved into the child's frame; the radius stays, as the
			// transform has no scale.
			kvCapsule m = { kvInvTransformPoint(child.transform, mover.center1), kvInvTransformPoint(child.transform, mover.center2),
							mover.radius };
			kvPlaneResult p[64];
			int32_t written = 0;
			switch (child.type)
			{
				case kvShapeType_capsule:
					written = kvCollideMoverAndCapsule(p, &child.capsule, &m) ? 1 : 0;
					break;
				case kvShapeType_hull:
					written = kvCollideMoverAndHull(p, child.hull, &m) ? 1 : 0;
					break;
				case kvShapeType_mesh:
					written = kvCollideMoverAndMesh(p, 64, &child.mesh, &m);
					break;
				default:
					written = kvCollideMoverAndSphere(p, &child.sphere, &m) ? 1 : 0;
					break;
			}
			for (int32_t k = 0; k < written; ++k)
			{
				// The offset is a depth and does not change under rotation or shift, so only the
				// normal is turned back to the compound's frame.
				bruteOffsets.push_back({ p[k].plane.offset, kvRotateVector(child.transform.q, p[k].plane.normal) });
			}
		}
		// The tree and the loop over indices produce the planes in different orders. Sorting by
		// depth pairs them up without needing to know which child each came from.
		auto byOffset = [](const std::pair<float, kvVec3>& a, const std::pair<float, kvVec3>& b) { return a.first < b.first; };
		std::sort(offsets.begin(), offsets.end(), byOffset);
		std::sort(bruteOffsets.begin(), bruteOffsets.end(), byOffset);
		ASSERT_EQ(offsets.size(), bruteOffsets.size()) << "seed " << seed << " mover " << n;
		for (size_t k = 0; k < offsets.size(); ++k)
		{
			EXPECT_NEAR(offsets[k].first, bruteOffsets[k].first, 1e-5f) << "mover " << n;
			EXPECT_GT(kvDot(offsets[k].second, bruteOffsets[k].second), 0.999f) << "mover " << n;
		}
		moverPlanes += count;
	}
	EXPECT_GT(overlaps, 20);
	EXPECT_GT(moverPlanes, 20);
}

TEST_F(CompoundTest, MeshHitsMapTriangleMaterialsToSlots)
{
	MeshPtr grid(MakeMaterialGrid(4, 4.0f));
	kvSurfaceMaterial materials[4] = { Material(0.1f), Material(0.2f), Material(0.3f), Material(0.4f) };
	// The sphere sits at y = -10 while the rays end at y = -5, so it is not hit. It adds a fifth
	// material, which a mesh hit must not return.
	kvCompoundSphereDef sphere = { { { 0.0f, -10.0f, 0.0f }, 0.5f }, Material(0.9f) };
	kvCompoundMeshDef mesh = { grid.p, kvTransform_identity, kvVec3_one, materials, 4 };
	kvCompoundDef def = { nullptr, 0, nullptr, 0, &mesh, 1, &sphere, 1 };
	CompoundPtr c(kvCreateCompound(&def));
	ASSERT_NE(c.p, nullptr);
	kvScaledMesh scaled = { grid.p, kvVec3_one };
	int32_t seen[8] = {};
	// Sixteen steps each way give 256 rays over the grid's square from -2 to 2, starting off the
	// cell borders.
	for (float x = -1.9f; x < 2.0f; x += 0.25f)
	{
		for (float z = -1.9f; z < 2.0f; z += 0.25f)
		{
			kvRayCastInput ray = { { x, 5.0f, z }, { 0.0f, -10.0f, 0.0f }, 1.0f };
			// The direct cast reports the triangle's own material number, from 0 to 7. The four
			// materials are distinct and stored in order, so slot and table index are equal here
			// and the two results can be compared.
			kvCastOutput direct = kvRayCastMesh(&scaled, &ray);
			kvCastOutput out = kvRayCastCompound(c.p, &ray);
			ASSERT_TRUE(direct.hit && out.hit);
			int32_t m = direct.materialIndex;
			seen[m] += 1;
			// Materials 0 to 3 take their own slot; 6 and every number above 3 take slot 3.
			EXPECT_EQ(out.materialIndex, std::min(m, 3)) << "triangle material " << m;
			EXPECT_EQ(out.childIndex, 0);
		}
	}
	EXPECT_GT(seen[6], 0);
	EXPECT_GT(seen[1], 0);
}

TEST_F(CompoundTest, RayFromInsideAChildStopsAtIt)
{
	kvCompoundSphereDef spheres[3] = { { { { 0.0f, 0.0f, 0.0f }, 1.0f }, Material(1) },
									   { { { 3.0f, 0.0f, 0.0f }, 1.0f }, Material(2) },
									   { { { 6.0f, 0.0f, 0.0f }, 1.0f }, Material(3) } };
	kvCompoundDef def = { nullptr, 0, nullptr, 0, nullptr, 0, spheres, 3 };
	CompoundPtr c(kvCreateCompound(&def));
	// The ray starts inside the sphere at x = 6 and would go on to cross the other two. A hit at
	// fraction 0 has to win over them.
	kvRayCastInput inside = { { 6.2f, 0.0f, 0.0f }, { -10.0f, 0.0f, 0.0f }, 1.0f };
	kvCastOutput out = kvRayCastCompound(c.p, &inside);
	EXPECT_TRUE(out.hit);
	EXPECT_EQ(out.fraction, 0.0f);
	EXPECT_EQ(out.childIndex, 2);
	EXPECT_EQ(out.materialIndex, 2);
	// Through two children: the nearer one, whichever way the tree meets them.
	for (float sign : { 1.0f, -1.0f })
	{
		// With sign 1 the ray runs from x = -1.5 to 4.5 and meets child 0 first; with sign -1 it
		// runs back and meets child 1 first. A search that kept the first child found would fail
		// in one of the directions.
		kvRayCastInput through = { { 1.5f - 3.0f * sign, 0.1f, 0.0f }, { 6.0f * sign, 0.0f, 0.0f }, 1.0f };
		kvCastOutput r = kvRayCastCompound(c.p, &through);
		EXPECT_EQ(r.childIndex, sign > 0 ? 0 : 1) << "direction " << sign;
	}

	// Movers: capacity 1 over two touching spheres writes one plane and stops; 0 or less writes none.
	kvCapsule mover = { { 1.5f, 0.0f, 0.0f }, { 1.5f, 0.0f, 0.1f }, 0.8f };
	kvPlaneResult planes[3];
	// The mover is 1.5 from the spheres at x = 0 and x = 3, less than the summed radii of 1.8. The
	// third sphere is 4.5 away and adds no plane.
	EXPECT_EQ(kvCollideMoverAndCompound(planes, 3, c.p, &mover), 2);
	EXPECT_EQ(kvCollideMoverAndCompound(planes, 1, c.p, &mover), 1);
	// The marker value shows whether a call with no capacity touches the array all the same.
	planes[0].plane.offset = 42.0f;
	EXPECT_EQ(kvCollideMoverAndCompound(planes, 0, c.p, &mover), 0);
	EXPECT_EQ(kvCollideMoverAndCompound(planes, -5, c.p, &mover), 0);
	EXPECT_EQ(planes[0].plane.offset, 42.0f);

	// A box query stops when its callback says so.
	int32_t calls = 0;
	kvQueryCompound(c.p, kvAABB{ { -10.0f, -10.0f, -10.0f }, { 10.0f, 10.0f, 10.0f } },
					[](const kvCompound*, int32_t, void* context) {
						*(int32_t*)context += 1;
						// All three spheres lie in the box, so going on after this answer would
						// raise the count above 1.
						return false;
					},
					&calls);
	EXPECT_EQ(calls, 1);
}

TEST_F(CompoundTest, BoundsTurnWithTheTransformAndChildSweepsStandStill)
{
	kvCompoundCapsuleDef capsule = { { { -2.0f, 0.0f, 0.0f }, { 2.0f, 0.0f, 0.0f }, 0.5f }, Material(1) };
	kvCompoundDef def = { &capsule, 1, nullptr, 0, nullptr, 0, nullptr, 0 };
	CompoundPtr c(kvCreateCompound(&def));
	kvAABB plain = kvComputeCompoundAABB(c.p, kvTransform_identity);
	// The capsule is 4 long with radius 0.5, which makes its box 5 by 1 by 1. A quarter turn about
	// y swaps the x and z sizes and leaves y from 1.5 to 2.5.
	EXPECT_EQ(plain.upperBound.x - plain.lowerBound.x, 5.0f);
	EXPECT_EQ(plain.upperBound.z - plain.lowerBound.z, 1.0f);
	kvTransform turn = { { 1.0f, 2.0f, 3.0f }, kvMakeQuatFromAxisAngle(kvVec3_axisY, 0.5f * KV_PI) };
	kvAABB turned = kvComputeCompoundAABB(c.p, turn);
	EXPECT_NEAR(turned.upperBound.x - turned.lowerBound.x, 1.0f, 1e-5f);
	EXPECT_NEAR(turned.upperBound.z - turned.lowerBound.z, 5.0f, 1e-5f);
	EXPECT_NEAR(turned.lowerBound.y, 1.5f, 1e-6f);

	kvTransform child = { { 1.0f, 2.0f, 3.0f }, kvMakeQuatFromAxisAngle(kvVec3_axisX, 0.4f) };
	// A child of a fixed compound does not move during a step, so its sweep has the same pose at
	// the start and at the end. The zero local centre makes that pose the child's own origin.
	kvSweep still = kvMakeCompoundChildSweep(kvTransform_identity, child);
	EXPECT_TRUE(kvVec3_IsEqual(still.localCenter, kvVec3_zero));
	EXPECT_TRUE(kvVec3_IsEqual(still.c1, child.p) && kvVec3_IsEqual(still.c2, child.p));
	EXPECT_TRUE(kvQuat_IsEqual(still.q1, child.q) && kvQuat_IsEqual(still.q2, child.q));
	kvSweep moved = kvMakeCompoundChildSweep(turn, child);
	// A compound away from the origin moves both ends of the sweep by the same transform, so the
	// child still stands still.
	kvVec3 expected = kvTransformPoint(turn, child.p);
	EXPECT_TRUE(kvVec3_IsEqual(moved.c1, expected) && kvVec3_IsEqual(moved.c2, expected));
}

TEST_F(CompoundTest, ShapeCastChildrenSeeTheFirst128Points)
{
	kvCompoundSphereDef sphere = { { kvVec3_zero, 1.0f }, Material(1) };
	kvCompoundDef def = { nullptr, 0, nullptr, 0, nullptr, 0, &sphere, 1 };
	CompoundPtr c(kvCreateCompound(&def));
	// 200 points: the first 128 pass beside the sphere, the last 72 would run into it.
	std::vector<kvVec3> points(200, kvVec3{ 10.0f, -5.0f, 0.0f });
	// The points at x = 10 pass 9 units clear of the sphere's surface. Those from index 128 on are
	// straight below it, so a hit here would mean that they had been read.
	std::fill(points.begin() + 128, points.end(), kvVec3{ 0.0f, -5.0f, 0.0f });
	kvShapeCastInput input = { { points.data(), 200, 0.1f }, { 0.0f, 10.0f, 0.0f }, 1.0f, false };
	EXPECT_FALSE(kvShapeCastCompound(c.p, &input).hit);
	// Exchanges the last 72 points with the first 72, so the ones on the sphere's path are now
	// within the first 128.
	std::swap_ranges(points.begin(), points.begin() + 72, points.begin() + 128);
	kvCastOutput hit = kvShapeCastCompound(c.p, &input);
	EXPECT_TRUE(hit.hit);
	// Contact comes when the centre distance is 1 + 0.1, after 3.9 of the 10 units of travel,
	// hence 0.39. The tolerance leaves room for the cast's stopping distance.
	EXPECT_NEAR(hit.fraction, 0.39f, 0.01f);
}

// Accessors

TEST_F(CompoundTest, AccessorsRefuseIndicesOutsideTheirKindWithOneLogLine)
{
	std::mt19937 rng(31);
	Scene scene(rng, 2, 2.0f);
	kvCompoundDef def = scene.Def();
	CompoundPtr c(kvCreateCompound(&def));
	ASSERT_NE(c.p, nullptr);
	const kvCompound* k = c.p;
	int32_t children = ChildCount(k);

	struct Case
	{
		const char* name;
		std::function<bool()> readsZero;
	};
	// Checks raw bytes, so a value left over in a field nobody thought to compare would still
	// show.
	auto zero = [](const void* p, size_t n) {
		const uint8_t* b = (const uint8_t*)p;
		return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
	};
	auto zeroCapsule = [&](const kvCompound* from, int32_t i) {
		kvCompoundCapsule r = kvGetCompoundCapsule(from, i);
		return zero(&r, sizeof(r));
	};
	auto zeroHull = [&](const kvCompound* from, int32_t i) {
		kvCompoundHull r = kvGetCompoundHull(from, i);
		return r.hull == nullptr && r.materialIndex == 0 && zero(&r.transform, sizeof(r.transform));
	};
	auto zeroMesh = [&](const kvCompound* from, int32_t i) {
		kvCompoundMesh r = kvGetCompoundMesh(from, i);
		return r.mesh == nullptr && zero(&r.transform, sizeof(r.transform)) && zero(&r.scale, sizeof(r.scale)) &&
			   zero(r.materialIndices, sizeof(r.materialIndices));
	};
	auto zeroSphere = [&](const kvCompound* from, int32_t i) {
		kvCompoundSphere r = kvGetCompoundSphere(from, i);
		return zero(&r, sizeof(r));
	};
	// The empty child is not all zero: its transform is the identity, with w = 1, so applying it
	// to a point stays harmless. Its type reads as a capsule with zero size.
	auto emptyChild = [&](const kvCompound* from, int32_t i) {
		kvCompoundChild r = kvGetCompoundChild(from, i);
		return r.type == kvShapeType_capsule && zero(&r.capsule, sizeof(r.capsule)) &&
			   zero(r.materialIndices, sizeof(r.materialIndices)) && kvVec3_IsEqual(r.transform.p, kvVec3_zero) &&
			   r.transform.q.w == 1.0f;
	};
	// Every row must give the empty answer and exactly one log line. The row for the material
	// table has to stay last, because the text of the last message is checked after the loop.
	const Case cases[] = {
		{ "sphere a million", [&] { return zeroSphere(k, 1000000); } },
		{ "sphere one past the end", [&] { return zeroSphere(k, k->sphereCount); } },
		{ "sphere -1", [&] { return zeroSphere(k, -1); } },
		{ "capsule one past the end", [&] { return zeroCapsule(k, k->capsuleCount); } },
		{ "capsule INT32_MIN", [&] { return zeroCapsule(k, INT32_MIN); } },
		{ "hull one past the end", [&] { return zeroHull(k, k->hullCount); } },
		{ "hull -1", [&] { return zeroHull(k, -1); } },
		{ "mesh one past the end", [&] { return zeroMesh(k, k->meshCount); } },
		{ "mesh INT32_MAX", [&] { return zeroMesh(k, INT32_MAX); } },
		{ "child one past the end", [&] { return emptyChild(k, children); } },
		{ "child -1", [&] { return emptyChild(k, -1); } },
		{ "capsule of a null compound", [&] { return zeroCapsule(nullptr, 0); } },
		{ "hull of a null compound", [&] { return zeroHull(nullptr, 0); } },
		{ "mesh of a null compound", [&] { return zeroMesh(nullptr, 0); } },
		{ "sphere of a null compound", [&] { return zeroSphere(nullptr, 0); } },
		{ "child of a null compound", [&] { return emptyChild(nullptr, 0); } },
		{ "materials of a null compound", [&] { return kvGetCompoundMaterials(nullptr) == nullptr; } },
	};
	LogCapture log;
	for (const Case& t : cases)
	{
		size_t lines = log.Count();
		EXPECT_TRUE(t.readsZero()) << t.name;
		EXPECT_EQ(log.Count(), lines + 1) << t.name << ": one log line";
	}
	EXPECT_EQ(log.Last(), "kvGetCompoundMaterials: compound is null");

	// The last index of each kind is still in range and reads its record, silently.
	size_t lines = log.Count();
	// Children keep the order of the description, so the last sphere in the block is compared with
	// the last one passed in.
	EXPECT_EQ(kvGetCompoundSphere(k, k->sphereCount - 1).sphere.radius, def.spheres[k->sphereCount - 1].sphere.radius);
	EXPECT_EQ(kvGetCompoundChild(k, children - 1).type, kvShapeType_sphere);
	EXPECT_NE(kvGetCompoundHull(k, k->hullCount - 1).hull, nullptr);
	EXPECT_EQ(log.Count(), lines);
}
