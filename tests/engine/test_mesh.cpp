/*
 * Exercises the triangle mesh module from building through querying to validation. Most tests pack
 * vertex and index vectors into a definition, let the builder turn it into one relocatable block,
 * and compare the block's fields or query answers with values worked out by hand or by a plain
 * loop over all triangles. A second path skips the builder: it lays out or damages blocks byte by
 * byte and checks what validation accepts. Definitions and the soup generator work on borrowed or
 * global vectors, so those must stay unchanged until the mesh has been created.
 */
#include "kv_test.h"
#include "triangle_reference.h"

#include "core/core.h"
#include "geometry/mesh.h"
#include "geometry/triangle.h"
#include "core/timer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{
class MeshTest : public KelvoTest
{
};

// Owns a block for the length of a test.
struct MeshHolder
{
	// May be null when creation failed. A failed ASSERT then leaves the test early and the
	// destructor still runs, so kvDestroyMesh has to accept null.
	kvMesh* mesh;
	explicit MeshHolder(kvMesh* m) : mesh(m) {}
	~MeshHolder() { kvDestroyMesh(mesh); }
	// A copied holder would destroy the same block a second time.
	MeshHolder(const MeshHolder&) = delete;
	MeshHolder& operator=(const MeshHolder&) = delete;
};

// The definition borrows the vectors' storage, so both must outlive the kvCreateMesh call and must
// not be resized in between. Zeroing the struct first leaves welding, edge identification and
// midpoint splitting off and the material pointer null, so a test sets just the options it is
// about. Indices beyond a multiple of three are not counted.
kvMeshDef MakeDef(const std::vector<kvVec3>& vertices, const std::vector<int32_t>& indices)
{
	kvMeshDef def;
	memset(&def, 0, sizeof(def));
	def.vertices = vertices.data();
	def.indices = indices.data();
	def.vertexCount = (int32_t)vertices.size();
	def.triangleCount = (int32_t)(indices.size() / 3);
	return def;
}

// Takes a point from scaled space back to the mesh's own space, so no component of b may be zero.
// A negative component swaps the lower and upper side of a box, which is why callers rebuild the
// box with kvMin and kvMax.
kvVec3 DivideVV(kvVec3 a, kvVec3 b)
{
	return { a.x / b.x, a.y / b.y, a.z / b.z };
}

const uint8_t* Bytes(const kvMesh* mesh)
{
	return (const uint8_t*)mesh;
}

// Gives the unscaled corner in stored winding order. The triangle number is the one after the
// builder has reordered the triangles, not the position in the caller's index list.
kvVec3 Corner(const kvMesh* mesh, int32_t triangle, int32_t k)
{
	return kvGetMeshVertices(mesh)[kvGetMeshIndices(mesh)[3 * triangle + k]];
}

// The right-hand rule applies: corners seen counterclockwise have a normal pointing at the viewer.
// Swapping b and c flips the result, so mirrored triangles have to pass through FrontCorners
// first.
kvVec3 Normal(kvVec3 a, kvVec3 b, kvVec3 c)
{
	return kvNormalize(kvCross(kvSub(b, a), kvSub(c, a)));
}

// A soup of random triangles in a 20-unit cube, some of them long and thin.
std::vector<kvVec3> g_soupVertices;
std::vector<int32_t> g_soupIndices;
// Replaces the contents of both globals, which invalidates the pointers in a definition made
// earlier. No two triangles share a vertex: triangle t owns vertices 3t to 3t + 2. Equal seeds and
// counts give equal soups within one standard library.
void MakeSoup(std::mt19937& rng, int32_t triangleCount)
{
	std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
	std::uniform_real_distribution<float> off(-2.0f, 2.0f);
	g_soupVertices.clear();
	g_soupIndices.clear();
	for (int32_t t = 0; t < triangleCount; ++t)
	{
		kvVec3 c = { pos(rng), pos(rng), pos(rng) };
		// Triangles 0, 7, 14 and so on have their x offsets stretched from at most 2 to at most
		// 10, so their corners can reach x = 20 although the centres stay within 10.
		float stretch = (t % 7 == 0) ? 5.0f : 1.0f;
		for (int k = 0; k < 3; ++k)
		{
			// Braced initialisers are evaluated left to right, so x, y and z take their random
			// numbers in a fixed order. Function call arguments would not promise that.
			g_soupVertices.push_back({ c.x + stretch * off(rng), c.y + off(rng), c.z + off(rng) });
			g_soupIndices.push_back(3 * t + k);
		}
	}
}

struct ScaleCase
{
	const char* name;
	kvVec3 scale;
};
// Covers each sign situation that matters. One negative component reverses the winding, while two
// cancel out: -1 * -2 * 0.75 = 1.5 is positive, so "mirrored twice" keeps the stored corner order.
const ScaleCase kScales[] = {
	{ "plain", { 1.0f, 1.0f, 1.0f } },
	{ "scaled", { 2.0f, 0.5f, 1.5f } },
	{ "mirrored", { -1.5f, 1.0f, 2.0f } },
	{ "mirrored twice", { -1.0f, -2.0f, 0.75f } },
};

// The product is the determinant of the scale, and a negative one turns triangles inside out. For
// "mirrored" it is -1.5 * 1 * 2 = -3.
bool IsMirrored(kvVec3 s)
{
	return s.x * s.y * s.z < 0.0f;
}

// Scaled corners in front-facing order, the way every query hands them out.
void FrontCorners(const kvMesh* mesh, kvVec3 s, int32_t t, kvVec3* a, kvVec3* b, kvVec3* c)
{
	*a = kvMulVV(s, Corner(mesh, t, 0));
	*b = kvMulVV(s, Corner(mesh, t, 1));
	*c = kvMulVV(s, Corner(mesh, t, 2));
	// Exchanging two corners undoes the reversal, so a normal computed from a, b, c again points
	// to the front side.
	if (IsMirrored(s))
		std::swap(*b, *c);
}

// One callback result, with corners as the query passed them: already scaled and already swapped
// for a mirrored scale.
struct QueryHit
{
	int32_t index;
	kvVec3 a, b, c;
};

// The context must be a vector of QueryHit. Returning true asks the query to go on; returning
// false would end it after this triangle.
bool CollectTriangles(int32_t index, void* context, kvVec3 a, kvVec3 b, kvVec3 c)
{
	((std::vector<QueryHit>*)context)->push_back({ index, a, b, c });
	return true;
}

// Compares ray, shape-cast, box, overlap and mover queries of one scaled mesh with a scan of all
// its triangles.
void CompareWithScan(const kvMesh* mesh, kvVec3 s, std::mt19937& rng)
{
	kvScaledMesh sm = { mesh, s };
	// Reaches beyond the range of the soup's centres, so queries can also start, end or lie
	// outside the mesh and the misses are compared as well.
	std::uniform_real_distribution<float> pos(-14.0f, 14.0f);
	std::uniform_real_distribution<float> unit(0.0f, 1.0f);
	int32_t n = mesh->triangleCount;

	// Ray cast: the least fraction over all triangles.
	for (int i = 0; i < 20; ++i)
	{
		// Scaling the end points along with the mesh keeps the rays in the region the scaled mesh
		// occupies.
		kvVec3 o = kvMulVV(s, kvVec3{ pos(rng), pos(rng), pos(rng) });
		kvVec3 e = kvMulVV(s, kvVec3{ pos(rng), pos(rng), pos(rng) });
		// Roughly three rays in ten stop at half their length, so the limit itself is tested: a
		// triangle at fraction 0.7 must then be a miss.
		kvRayCastInput ray = { o, kvSub(e, o), unit(rng) < 0.3f ? 0.5f : 1.0f };
		kvCastOutput out = kvRayCastMesh(&sm, &ray);

		// Starting at the limit means a triangle has to be strictly nearer to count. On a miss
		// this value remains, and the query must report the same fraction.
		float best = ray.maxFraction;
		int32_t bestIndex = -1;
		int ties = 0;
		for (int32_t t = 0; t < n; ++t)
		{
			kvVec3 a, b, c;
			FrontCorners(mesh, s, t, &a, &b, &c);
			float f = kvIntersectRayTriangle(o, ray.translation, a, b, c);
			if (f < best)
			{
				best = f;
				bestIndex = t;
				// A nearer triangle makes earlier ties meaningless. Ties arise, for example, where
				// a ray goes through an edge shared by two triangles.
				ties = 0;
			}
			else if (f == best && bestIndex >= 0)
				ties += 1;
		}
		// In a helper an ASSERT leaves just this function; the calling test goes on with its next
		// scale.
		ASSERT_EQ(out.hit, bestIndex >= 0) << "ray " << i;
		// Compared exactly, so the tree walk has to reach the same floating-point result as the
		// direct triangle test on the scaled corners.
		EXPECT_EQ(out.fraction, best) << "ray " << i;
		// With a tie the winner depends on the visiting order, which is not promised, so index,
		// normal and material are checked for a single nearest triangle alone.
		if (bestIndex >= 0 && ties == 0)
		{
			EXPECT_EQ(out.triangleIndex, bestIndex);
			kvVec3 a, b, c;
			FrontCorners(mesh, s, bestIndex, &a, &b, &c);
			EXPECT_LT(kvDistance(out.normal, Normal(a, b, c)), 1e-5f);
			EXPECT_EQ(out.materialIndex, kvGetMeshMaterials(mesh)[bestIndex]);
		}
		if (!out.hit)
		{
			EXPECT_EQ(out.triangleIndex, -1);
		}
	}

	// Shape cast of a small rounded box of points: each triangle cast on its own.
	for (int i = 0; i < 10; ++i)
	{
		kvVec3 o = kvMulVV(s, kvVec3{ pos(rng), pos(rng), pos(rng) });
		kvVec3 e = kvMulVV(s, kvVec3{ pos(rng), pos(rng), pos(rng) });
		// Four points spanning a small tetrahedron, with a radius of 0.1 around them. The proxy
		// refers to this array, so it must live until the casts are done.
		kvVec3 points[4] = { o, kvAdd(o, { 0.3f, 0, 0 }), kvAdd(o, { 0, 0.4f, 0 }), kvAdd(o, { 0, 0, 0.2f }) };
		kvShapeCastInput input;
		memset(&input, 0, sizeof(input));
		input.proxy = { points, 4, 0.1f };
		input.translation = kvSub(e, o);
		input.maxFraction = 1.0f;
		kvCastOutput out = kvShapeCastMesh(&sm, &input);

		kvAABB pb = kvComputeProxyAABB(&input.proxy);
		kvVec3 pc = kvAABB_Center(pb), ph = kvAABB_Extents(pb);
		kvVec3 pe = kvAdd(pc, input.translation);
		// Box around the path of the proxy's centre. The proxy's own size is left out here and
		// added to each triangle's box instead, which gives the same overlap answer.
		kvAABB swept = { kvMin(pc, pe), kvMax(pc, pe) };
		float best = 1.0f;
		bool hit = false;
		for (int32_t t = 0; t < n; ++t)
		{
			kvVec3 a, b, c;
			FrontCorners(mesh, s, t, &a, &b, &c);
			kvAABB tb = { kvSub(kvMin(a, kvMin(b, c)), ph), kvAdd(kvMax(a, kvMax(b, c)), ph) };
			if (!kvAABB_Overlaps(tb, swept))
				continue;
			// Triangle and proxy are both shifted by -a, so their relative position is unchanged
			// while corner a sits at the origin. The shift of the proxy is the translation in
			// pair.transform; leaving out either one would move the shapes apart.
			kvVec3 tri[3] = { kvVec3_zero, kvSub(b, a), kvSub(c, a) };
			kvShapeCastPairInput pair;
			memset(&pair, 0, sizeof(pair));
			pair.proxyA = { tri, 3, 0.0f };
			pair.proxyB = input.proxy;
			pair.transform = { kvNeg(a), kvQuat_identity };
			pair.translationB = input.translation;
			pair.maxFraction = 1.0f;
			kvCastOutput o2 = kvShapeCast(&pair);
			// Strictly below 1, so a contact exactly at the end of the sweep is not expected as a
			// hit.
			if (o2.hit && o2.fraction < best)
			{
				best = o2.fraction;
				hit = true;
			}
		}
		ASSERT_EQ(out.hit, hit) << "shape cast " << i;
		if (hit)
		{
			// A tolerance is allowed here, unlike for rays, and the triangle index is not
			// compared.
			EXPECT_NEAR(out.fraction, best, 1e-4f) << "shape cast " << i;
		}
	}

	// Box query and mover: exactly the triangles the scan finds.
	for (int i = 0; i < 10; ++i)
	{
		kvVec3 c = kvMulVV(s, kvVec3{ pos(rng), pos(rng), pos(rng) });
		kvVec3 h = { 4.0f * unit(rng), 4.0f * unit(rng), 4.0f * unit(rng) };
		kvAABB box = { kvSub(c, h), kvAdd(c, h) };
		std::vector<QueryHit> hits;
		kvQueryMesh(&sm, CollectTriangles, &hits, box);

		// The reference test runs on unscaled corners, so the box is divided by the scale. With x
		// scale -1.5, the range 3 to 6 becomes -2 and -4, and min and max restore the order -4 to
		// -2.
		kvVec3 u1 = DivideVV(box.lowerBound, s), u2 = DivideVV(box.upperBound, s);
		kvAABB ub = { kvMin(u1, u2), kvMax(u1, u2) };
		std::vector<int32_t> expected;
		for (int32_t t = 0; t < n; ++t)
			if (kvTestBoundsTriangleOverlap(kvAABB_Center(ub), kvAABB_Extents(ub), Corner(mesh, t, 0), Corner(mesh, t, 1),
											Corner(mesh, t, 2)))
				expected.push_back(t);
		std::vector<int32_t> got;
		for (const QueryHit& q : hits)
		{
			got.push_back(q.index);
			kvVec3 a, b, cc;
			FrontCorners(mesh, s, q.index, &a, &b, &cc);
			// Exact equality is meant: the query must hand out the same scaled corners in the same
			// swapped order as FrontCorners.
			EXPECT_TRUE(kvVec3_IsEqual(a, q.a) && kvVec3_IsEqual(b, q.b) && kvVec3_IsEqual(cc, q.c));
		}
		// The query reports in tree order and the scan in index order. Sorting without removing
		// duplicates means a triangle reported twice still fails.
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, expected) << "box query " << i;

		// Mover capsule through the same region.
		kvCapsule mover = { kvSub(c, { 1.0f, 0, 0 }), kvAdd(c, { 1.0f, 0.5f, 0 }), 0.5f + unit(rng) };
		// The call writes no more planes than it has room for, so the comparison below holds as
		// long as at most 1000 triangles give a plane.
		std::vector<kvPlaneResult> planes(1000);
		int32_t count = kvCollideMoverAndMesh(planes.data(), (int32_t)planes.size(), &sm, &mover);
		// The same steps as for the box query, with the capsule's bounds: grow the segment's box
		// by the radius, then divide by the scale and reorder.
		kvVec3 rr = { mover.radius, mover.radius, mover.radius };
		kvAABB mb = { kvSub(kvMin(mover.center1, mover.center2), rr), kvAdd(kvMax(mover.center1, mover.center2), rr) };
		kvVec3 m1 = DivideVV(mb.lowerBound, s), m2 = DivideVV(mb.upperBound, s);
		kvAABB umb = { kvMin(m1, m2), kvMax(m1, m2) };
		std::vector<float> expectedOffsets;
		for (int32_t t = 0; t < n; ++t)
		{
			// Applied before the exact test because the expected set is limited to triangles that
			// touch the capsule's box in mesh space.
			if (!kvTestBoundsTriangleOverlap(kvAABB_Center(umb), kvAABB_Extents(umb), Corner(mesh, t, 0), Corner(mesh, t, 1),
											 Corner(mesh, t, 2)))
				continue;
			float offset;
			if (kvtest::TriangleMoverOffset(kvMulVV(s, Corner(mesh, t, 0)), kvMulVV(s, Corner(mesh, t, 1)),
											kvMulVV(s, Corner(mesh, t, 2)), mover, &offset))
				expectedOffsets.push_back(offset);
		}
		std::vector<float> offsets;
		for (int32_t k = 0; k < count; ++k)
		{
			offsets.push_back(planes[k].plane.offset);
			EXPECT_GE(planes[k].plane.offset, 0.0f);
		}
		// Planes carry no promised order, so the offsets are compared as sorted lists. They must
		// agree exactly, including repeated values.
		std::sort(offsets.begin(), offsets.end());
		std::sort(expectedOffsets.begin(), expectedOffsets.end());
		EXPECT_EQ(offsets, expectedOffsets) << "mover " << i;

		// Overlap with a box proxy placed by a rotated transform.
		kvVec3 corners[8];
		// The three bits of k choose the signs of x, y and z. For k = 5 the corner is (h.x, -0.3,
		// h.z).
		for (int k = 0; k < 8; ++k)
			corners[k] = { (k & 1) ? h.x : -h.x, (k & 2) ? 0.3f : -0.3f, (k & 4) ? h.z : -h.z };
		kvShapeProxy proxy = { corners, 8, 0.05f };
		kvTransform xf = { kvNeg(c), kvMakeQuatFromAxisAngle(kvNormalize({ 1, 2, 3 }), 0.7f) };
		// The rotation must be set before this line, which replaces the initial translation. With
		// p = -(q * c), the mesh point c goes to q * c - q * c = 0, the middle of the proxy's box,
		// so the overlap is tested around the same region as the queries above.
		xf.p = kvNeg(kvRotateVector(xf.q, c));
		bool overlap = kvOverlapMesh(&sm, xf, &proxy);
		kvVec3 buffer[128];
		kvShapeProxy local = kvMakeLocalProxy(&proxy, buffer, xf);
		kvAABB lb = kvComputeProxyAABB(&local);
		kvVec3 l1 = DivideVV(lb.lowerBound, s), l2 = DivideVV(lb.upperBound, s);
		kvAABB ulb = { kvMin(l1, l2), kvMax(l1, l2) };
		bool expectedOverlap = false;
		// One overlapping triangle settles the answer, so the scan stops there.
		for (int32_t t = 0; t < n && !expectedOverlap; ++t)
		{
			if (!kvTestBoundsTriangleOverlap(kvAABB_Center(ulb), kvAABB_Extents(ulb), Corner(mesh, t, 0), Corner(mesh, t, 1),
											 Corner(mesh, t, 2)))
				continue;
			// The proxy has already been moved into mesh space, hence the identity transform.
			expectedOverlap = kvtest::TriangleOverlaps(kvMulVV(s, Corner(mesh, t, 0)), kvMulVV(s, Corner(mesh, t, 1)),
													   kvMulVV(s, Corner(mesh, t, 2)), local, kvTransform_identity);
		}
		EXPECT_EQ(overlap, expectedOverlap) << "overlap " << i;
	}
}

// Builds a block by hand from raw arrays, laid out as the builder lays it out.
std::vector<uint64_t> MakeRawBlock(const std::vector<kvMeshNode>& nodes, const std::vector<kvVec3>& vertices,
								   const std::vector<int32_t>& indices)
{
	// Rounds up to a multiple of 8: 13 + 7 = 20 becomes 16, and 16 + 7 = 23 stays 16.
	auto up8 = [](int64_t n) { return (n + 7) & ~(int64_t)7; };
	int32_t tc = (int32_t)(indices.size() / 3);
	// The header takes 88 bytes and each node 32. Vertices and index triples take 12 bytes each,
	// materials and edge flags one byte per triangle.
	int64_t vertexOffset = 88 + 32 * (int64_t)nodes.size();
	int64_t triangleOffset = up8(vertexOffset + 12 * (int64_t)vertices.size());
	int64_t materialOffset = up8(triangleOffset + 12 * (int64_t)tc);
	int64_t edgeOffset = up8(materialOffset + tc);
	int64_t byteCount = up8(edgeOffset + tc);
	// 64-bit elements give the block its 8-byte alignment, and byteCount is a multiple of 8, so
	// the division is exact. The zero fill also supplies the materials, edge flags, mesh bounds
	// and the header fields not set below.
	std::vector<uint64_t> storage((size_t)byteCount / 8, 0);
	kvMesh* m = (kvMesh*)storage.data();
	m->kindTag = KV_MESH_KIND_TAG;
	m->byteCount = (int32_t)byteCount;
	// Hash and tree height are fillers that do not describe the content. A test that needs the
	// real depth must ask kvGetHeight instead of reading treeHeight.
	m->hash = 1;
	m->treeHeight = 1;
	m->nodeOffset = 88;
	m->nodeCount = (int32_t)nodes.size();
	m->vertexOffset = (int32_t)vertexOffset;
	m->vertexCount = (int32_t)vertices.size();
	m->triangleOffset = (int32_t)triangleOffset;
	m->triangleCount = tc;
	m->materialOffset = (int32_t)materialOffset;
	m->materialCount = 1;
	m->edgeFlagOffset = (int32_t)edgeOffset;
	uint8_t* b = (uint8_t*)storage.data();
	memcpy(b + 88, nodes.data(), nodes.size() * sizeof(kvMeshNode));
	memcpy(b + vertexOffset, vertices.data(), vertices.size() * sizeof(kvVec3));
	memcpy(b + triangleOffset, indices.data(), indices.size() * sizeof(int32_t));
	return storage;
}

// A tree whose inner nodes all continue to the left: depth inner nodes, depth + 1 leaves.
std::vector<uint64_t> MakeLeftChainBlock(int32_t depth)
{
	std::vector<kvMeshNode> nodes;
	kvMeshNode inner = {};
	inner.lowerBound = { 0, 0, 0 };
	inner.upperBound = { 1, 1, 0 };
	for (int32_t k = 0; k < depth; ++k)
	{
		// The first child is the next node, and the upper 30 bits hold the distance to the second
		// one; the low two bits are the split axis, here x. For depth 2 the nodes are inner,
		// inner, leaf, leaf, leaf: node 0 has distance 4 and reaches node 4, node 1 has distance 2
		// and reaches node 3.
		inner.info = ((uint32_t)(2 * (depth - k)) << 2) | 0u;
		nodes.push_back(inner);
	}
	for (int32_t k = 0; k <= depth; ++k)
	{
		kvMeshNode leaf = inner;
		// Low bits of 3 mark a leaf, and the upper bits then hold its triangle count, here 1. Leaf
		// k takes triangle k, so the ranges follow each other without gaps in node order.
		leaf.info = (1u << 2) | 3u;
		leaf.firstTriangle = k;
		nodes.push_back(leaf);
	}
	std::vector<kvVec3> vertices = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
	std::vector<int32_t> indices;
	// Each leaf gets its own triangle, but all of them use the same three vertices and therefore
	// fit the one box used for every node.
	for (int32_t k = 0; k <= depth; ++k)
		indices.insert(indices.end(), { 0, 1, 2 });
	return MakeRawBlock(nodes, vertices, indices);
}
} // namespace

// Block layout

TEST_F(MeshTest, BlockLayoutIsPinned)
{
	MeshHolder torus(kvCreateTorusMesh(7, 5, 2.0f, 0.5f));
	const kvMesh* m = torus.mesh;
	ASSERT_NE(m, nullptr);
	ASSERT_TRUE(kvIsValidMesh(m));
	EXPECT_EQ(m->kindTag, KV_MESH_KIND_TAG);
	EXPECT_EQ(m->nodeOffset, 88);
	EXPECT_EQ(m->vertexOffset, 88 + 32 * m->nodeCount);
	// A torus closes on itself in both directions, so it has 7 * 5 = 35 vertices with no seam and
	// two triangles for each of its 35 cells.
	EXPECT_EQ(m->vertexCount, 35);
	EXPECT_EQ(m->triangleCount, 70);
	EXPECT_EQ(m->triangleOffset, (m->vertexOffset + 12 * m->vertexCount + 7) / 8 * 8);
	EXPECT_EQ(m->materialOffset, (m->triangleOffset + 12 * m->triangleCount + 7) / 8 * 8);
	EXPECT_EQ(m->edgeFlagOffset, (m->materialOffset + m->triangleCount + 7) / 8 * 8);
	EXPECT_EQ(m->byteCount, (m->edgeFlagOffset + m->triangleCount + 7) / 8 * 8);
	EXPECT_EQ(m->materialCount, 1);
	// treeHeight counts levels of nodes, while kvGetHeight counts the steps from the root to the
	// deepest leaf.
	EXPECT_EQ(kvGetHeight(m), m->treeHeight - 1);

	// Fill bytes between the arrays are zero.
	const uint8_t* b = Bytes(m);
	// 35 vertices take 420 bytes, four short of a multiple of 8, so there are four fill bytes
	// here. Stray values in them would spoil the hash and the comparison of two builds.
	for (int32_t i = m->vertexOffset + 12 * m->vertexCount; i < m->triangleOffset; ++i)
		EXPECT_EQ(b[i], 0);
	// 70 flag bytes leave two fill bytes before the end of the block.
	for (int32_t i = m->edgeFlagOffset + m->triangleCount; i < m->byteCount; ++i)
		EXPECT_EQ(b[i], 0);

	// The hash covers the block with its own field zero.
	std::vector<uint8_t> copy(b, b + m->byteCount);
	// The hash field occupies bytes 12 to 15 and was still zero when the hash was taken, so it has
	// to be cleared before recomputing.
	memset(copy.data() + 12, 0, 4);
	uint32_t h = kvHash(5381, copy.data(), m->byteCount);
	// A computed 0 is stored as 1, so the field of a finished mesh is never 0.
	EXPECT_EQ(m->hash, h == 0 ? 1u : h);

	// The root box is the mesh box.
	const kvMeshNode* root = kvGetMeshNodes(m);
	EXPECT_TRUE(kvVec3_IsEqual(root->lowerBound, m->aabb.lowerBound));
	EXPECT_TRUE(kvVec3_IsEqual(root->upperBound, m->aabb.upperBound));
}

TEST_F(MeshTest, SingleTriangleMeshIsOneLeaf)
{
	std::vector<kvVec3> v = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
	std::vector<int32_t> idx = { 0, 1, 2 };
	kvMeshDef def = MakeDef(v, idx);
	MeshHolder mesh(kvCreateMesh(&def, nullptr, 0));
	ASSERT_NE(mesh.mesh, nullptr);
	EXPECT_EQ(mesh.mesh->nodeCount, 1);
	// The value is 7: one triangle in the upper bits and the leaf mark 3 in the lower two.
	EXPECT_EQ(kvGetMeshNodes(mesh.mesh)[0].info, (1u << 2) | 3u);
	EXPECT_EQ(kvGetMeshNodes(mesh.mesh)[0].firstTriangle, 0);
	EXPECT_EQ(mesh.mesh->treeHeight, 1);
	EXPECT_EQ(kvGetHeight(mesh.mesh), 0);
	EXPECT_FLOAT_EQ(mesh.mesh->surfaceArea, 0.5f);
	// Destroying null has to do nothing, because MeshHolder does it whenever a creation fails.
	kvDestroyMesh(nullptr);
}

TEST_F(MeshTest, RebuildsAreByteIdentical)
{
	std::mt19937 rng(11);
	MakeSoup(rng, 400);
	for (bool midpoint : { false, true })
	{
		kvMeshDef def = MakeDef(g_soupVertices, g_soupIndices);
		// The options below switch on welding and edge identification too, so those steps also
		// have to be repeatable.
		def.useMidpointSplit = midpoint;
		def.identifyEdges = true;
		def.weldVertices = true;
		def.weldTolerance = 0.05f;
		MeshHolder a(kvCreateMesh(&def, nullptr, 0));
		MeshHolder b(kvCreateMesh(&def, nullptr, 0));
		ASSERT_NE(a.mesh, nullptr);
		// The sizes must agree first, since memcmp reads that many bytes from both blocks.
		ASSERT_EQ(a.mesh->byteCount, b.mesh->byteCount);
		EXPECT_EQ(memcmp(a.mesh, b.mesh, (size_t)a.mesh->byteCount), 0) << (midpoint ? "midpoint" : "SAH");
		EXPECT_NE(a.mesh->hash, 0u);
		EXPECT_TRUE(kvIsValidMesh(a.mesh));
	}
}

TEST_F(MeshTest, RelocatedCopyAnswersIdentically)
{
	MeshHolder wave(kvCreateWaveMesh(20, 15, 0.7f, 1.5f, 0.2f, 0.15f));
	ASSERT_NE(wave.mesh, nullptr);
	// The size is a multiple of 8, so the whole block fits, and 64-bit elements keep the copy
	// aligned.
	std::vector<uint64_t> storage((size_t)wave.mesh->byteCount / 8 + 1);
	// A plain copy is enough because the block locates its arrays by byte offsets from its start,
	// not by pointers.
	memcpy(storage.data(), wave.mesh, (size_t)wave.mesh->byteCount);
	const kvMesh* copy = (const kvMesh*)storage.data();
	ASSERT_TRUE(kvIsValidMesh(copy));

	std::mt19937 rng(5);
	std::uniform_real_distribution<float> pos(-8.0f, 8.0f);
	for (const ScaleCase& sc : kScales)
	{
		kvScaledMesh a = { wave.mesh, sc.scale };
		kvScaledMesh b = { copy, sc.scale };
		for (int i = 0; i < 50; ++i)
		{
			kvRayCastInput ray = { { pos(rng), 3.0f, pos(rng) }, { pos(rng), -6.0f, pos(rng) }, 1.0f };
			kvCastOutput ra = kvRayCastMesh(&a, &ray);
			kvCastOutput rb = kvRayCastMesh(&b, &ray);
			// memcmp also looks at padding and at fields unused on a miss, so the query has to
			// fill the whole result the same way every time.
			EXPECT_EQ(memcmp(&ra, &rb, sizeof(ra)), 0) << sc.name;

			kvVec3 p = { pos(rng), 3.0f, pos(rng) };
			kvShapeCastInput cast;
			memset(&cast, 0, sizeof(cast));
			cast.proxy = { &p, 1, 0.3f };
			cast.translation = { 1.0f, -6.0f, 0.5f };
			cast.maxFraction = 1.0f;
			kvCastOutput sa = kvShapeCastMesh(&a, &cast);
			kvCastOutput sb = kvShapeCastMesh(&b, &cast);
			EXPECT_EQ(memcmp(&sa, &sb, sizeof(sa)), 0) << sc.name;
		}
	}
}

// Queries against a scan of all triangles

TEST_F(MeshTest, QueriesMatchTriangleScan)
{
	const uint32_t seed = 424242;
	// Adds the seed to each failure message so that a failing run can be repeated.
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 rng(seed);
	MakeSoup(rng, 300);
	std::vector<uint8_t> materials(300);
	// Materials run from 0 to 4. The expected material count is the highest index plus one, hence
	// 5.
	for (size_t i = 0; i < materials.size(); ++i)
		materials[i] = (uint8_t)(i % 5);

	// Both builders receive the same soup but go on drawing from one generator, so each pass gets
	// different queries. Adding or reordering cases changes the queries of the ones that follow.
	for (bool midpoint : { false, true })
	{
		kvMeshDef def = MakeDef(g_soupVertices, g_soupIndices);
		def.materialIndices = materials.data();
		def.useMidpointSplit = midpoint;
		MeshHolder soup(kvCreateMesh(&def, nullptr, 0));
		ASSERT_NE(soup.mesh, nullptr);
		EXPECT_EQ(soup.mesh->materialCount, 5);
		for (const ScaleCase& sc : kScales)
		{
			SCOPED_TRACE(std::string(sc.name) + (midpoint ? " midpoint" : " SAH"));
			CompareWithScan(soup.mesh, sc.scale, rng);
		}
	}

	MeshHolder wave(kvCreateWaveMesh(24, 24, 1.0f, 2.0f, 0.1f, 0.07f));
	for (const ScaleCase& sc : kScales)
	{
		SCOPED_TRACE(std::string(sc.name) + " wave");
		CompareWithScan(wave.mesh, sc.scale, rng);
	}
}

TEST_F(MeshTest, RayCastFacesAndMirroring)
{
	MeshHolder grid(kvCreateGridMesh(4, 4, 0, false, 1.0f));
	kvScaledMesh sm = { grid.mesh, { 1, 1, 1 } };

	// The grid covers x and z from -2 to 2 at y = 0. This ray stays 0.1 above it, so it misses and
	// the fraction stays at the limit.
	kvRayCastInput parallel = { { -3, 0.1f, 0.2f }, { 6, 0, 0 }, 1.0f };
	EXPECT_FALSE(kvRayCastMesh(&sm, &parallel).hit);
	EXPECT_EQ(kvRayCastMesh(&sm, &parallel).fraction, 1.0f);

	// Falls 0.2 from a height of 0.1, so it meets the plane at 0.1 / 0.2 = 0.5, where x is -3 + 3
	// = 0 and inside the grid.
	kvRayCastInput tilted = { { -3, 0.1f, 0.2f }, { 6, -0.2f, 0 }, 1.0f };
	kvCastOutput out = kvRayCastMesh(&sm, &tilted);
	ASSERT_TRUE(out.hit);
	EXPECT_NEAR(out.fraction, 0.5f, 1e-6f);
	EXPECT_NEAR(out.normal.y, 1.0f, 1e-6f);

	// Comes up against the back of the triangles, which rays pass through.
	kvRayCastInput below = { { 0.3f, -1, 0.2f }, { 0, 2, 0 }, 1.0f };
	EXPECT_FALSE(kvRayCastMesh(&sm, &below).hit);

	// A flat mesh facing +y, mirrored through y: hit from below, normal -y.
	kvScaledMesh mirrored = { grid.mesh, { 1, -1, 1 } };
	out = kvRayCastMesh(&mirrored, &below);
	ASSERT_TRUE(out.hit);
	EXPECT_NEAR(out.normal.y, -1.0f, 1e-6f);
	// After mirroring the front side points down, so now the ray from above is the one that passes
	// through.
	kvRayCastInput above = { { 0.3f, 1, 0.2f }, { 0, -2, 0 }, 1.0f };
	EXPECT_FALSE(kvRayCastMesh(&mirrored, &above).hit);

	// Limits beyond 1 do not turn the triangle test's misses into hits.
	kvRayCastInput longRay = { { 10, 1, 10 }, { 0, 1, 0 }, 2.0f };
	out = kvRayCastMesh(&sm, &longRay);
	EXPECT_FALSE(out.hit);
	EXPECT_EQ(out.fraction, 2.0f);
}

TEST_F(MeshTest, MoverBoxQueryAndBoundsEdgeCases)
{
	MeshHolder grid(kvCreateGridMesh(10, 10, 0, false, 1.0f));
	kvScaledMesh sm = { grid.mesh, { 1, 1, 1 } };

	kvPlaneResult planes[4];
	// The axis is 0.3 above the floor and the radius is 0.5, so the capsule is 0.2 deep.
	kvCapsule resting = { { -2, 0.3f, 0 }, { 2, 0.3f, 0 }, 0.5f };
	EXPECT_EQ(kvCollideMoverAndMesh(planes, 1, &sm, &resting), 1);
	// With room for zero planes nothing may be written: the two checks after this read planes[0]
	// as the previous call left it.
	EXPECT_EQ(kvCollideMoverAndMesh(planes, 0, &sm, &resting), 0);
	EXPECT_NEAR(planes[0].plane.normal.y, 1.0f, 1e-5f);
	EXPECT_NEAR(planes[0].plane.offset, 0.2f, 1e-5f);

	// A segment crossing the floor gets nothing from the triangles it crosses.
	kvCapsule crossing = { { 0.2f, -1, 0.6f }, { 0.2f, 1, 0.6f }, 0.1f };
	EXPECT_EQ(kvCollideMoverAndMesh(planes, 4, &sm, &crossing), 0);

	int calls = 0;
	// Refuses to continue at the first triangle, so exactly one call is expected although the box
	// covers all 200 triangles.
	auto stop = [](int32_t, void* context, kvVec3, kvVec3, kvVec3) -> bool {
		++*(int*)context;
		return false;
	};
	kvQueryMesh(&sm, stop, &calls, { { -5, -1, -5 }, { 5, 1, 5 } });
	EXPECT_EQ(calls, 1);

	std::vector<kvVec3> v = { { -1, 0, 0 }, { 2, 0, 0 }, { 0, 1, 0 } };
	std::vector<int32_t> idx = { 0, 1, 2 };
	kvMeshDef def = MakeDef(v, idx);
	MeshHolder tri(kvCreateMesh(&def, nullptr, 0));
	// The x range -1 to 2 times -2 gives 2 and -4, which has to be put back in order as -4 to 2.
	kvAABB box = kvComputeMeshAABB(tri.mesh, { -2, 1, 1 }, kvTransform_identity);
	EXPECT_EQ(box.lowerBound.x, -4.0f);
	EXPECT_EQ(box.upperBound.x, 2.0f);

	// Touching at exactly a tenth of the slop is not an overlap.
	kvScaledMesh one = { tri.mesh, { 1, 1, 1 } };
	float gap = 0.1f * KV_LINEAR_SLOP;
	kvVec3 point = { 0, 0.5f, gap };
	kvShapeProxy proxy = { &point, 1, 0.0f };
	EXPECT_FALSE(kvOverlapMesh(&one, kvTransform_identity, &proxy));
	// The proxy refers to this point by address, so changing it moves the proxy without building a
	// new one.
	point.z = 0.0f;
	EXPECT_TRUE(kvOverlapMesh(&one, kvTransform_identity, &proxy));
	// The distance to the triangle equals the radius, and such contact does count as an overlap.
	kvVec3 sphere = { 0, 0.5f, 0.3f };
	kvShapeProxy rounded = { &sphere, 1, 0.3f };
	EXPECT_TRUE(kvOverlapMesh(&one, kvTransform_identity, &rounded));
}

TEST_F(MeshTest, MirroredTriangleSwapsCornersAndKeepsConvexBits)
{
	std::vector<kvVec3> v = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
	std::vector<int32_t> idx = { 0, 1, 2 };
	kvMeshDef def = MakeDef(v, idx);
	// The line after this sets bits 0, 4 and 6 by hand. Bits 0 to 2 are the concave marks of the
	// three edges and bits 4 to 6 the convex ones, so edge 0 has both and edge 2 is convex.
	kvMesh* mesh = kvCreateMesh(&def, nullptr, 0);
	((uint8_t*)mesh)[mesh->edgeFlagOffset] = 0x51;

	kvScaledMesh plain = { mesh, { 1, 1, 1 } };
	kvMeshTriangle t = kvGetMeshTriangle(&plain, 0);
	EXPECT_EQ(t.flags, 0x51u);
	EXPECT_EQ(t.indices[1], 1);

	kvScaledMesh mirrored = { mesh, { -1, 1, 1 } };
	t = kvGetMeshTriangle(&mirrored, 0);
	// Mirroring turns convex edges into concave ones. The upper group moves down, 0x51 >> 4 = 5,
	// and the old concave bit is gone.
	EXPECT_EQ(t.flags, 5u);
	EXPECT_EQ(t.indices[1], 2);
	EXPECT_EQ(t.indices[2], 1);
	EXPECT_TRUE(kvVec3_IsEqual(t.vertices[1], kvVec3{ 0, 1, 0 }));
	EXPECT_TRUE(kvVec3_IsEqual(t.vertices[2], kvVec3{ -1, 0, 0 }));
	kvDestroyMesh(mesh);
}

// Builder

TEST_F(MeshTest, InvalidDefinitionsGiveNull)
{
	std::vector<kvVec3> v = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 } };
	std::vector<int32_t> idx = { 0, 1, 2, 1, 3, 2 };
	const float nan = NAN;

	struct Case
	{
		const char* name;
		// Receives the definition with the vectors behind it. A change that may move a vector's
		// storage has to set the pointer in the definition again.
		std::function<void(kvMeshDef&, std::vector<kvVec3>&, std::vector<int32_t>&)> change;
	};
	// Each entry breaks one rule of an otherwise valid quad. An index of 4 is just out of range,
	// because there are four vertices.
	const Case cases[] = {
		{ "two vertices", [](auto& d, auto&, auto&) { d.vertexCount = 2; } },
		{ "no vertices", [](auto& d, auto&, auto&) { d.vertices = nullptr; } },
		{ "no triangles", [](auto& d, auto&, auto&) { d.triangleCount = 0; } },
		{ "negative triangles", [](auto& d, auto&, auto&) { d.triangleCount = -4; } },
		{ "no indices", [](auto& d, auto&, auto&) { d.indices = nullptr; } },
		{ "index at vertex count", [](auto& d, auto&, auto& i) { i[4] = 4; d.indices = i.data(); } },
		{ "negative index", [](auto& d, auto&, auto& i) { i[0] = -1; d.indices = i.data(); } },
		{ "huge triangle count", [](auto& d, auto&, auto&) { d.triangleCount = 0x7FFFFFFF; } },
		{ "only degenerate", [](auto& d, auto& vv, auto&) { vv[2] = { 2, 0, 0 }; vv[3] = { 3, 0, 0 }; d.vertices = vv.data(); } },
		{ "NaN vertex used", [nan](auto& d, auto& vv, auto&) { vv[0].x = nan; vv[3].y = nan; d.vertices = vv.data(); } },
		{ "NaN vertex while welding",
		  [nan](auto& d, auto& vv, auto&) {
			  // No triangle uses this fifth vertex. The definition must still fail, because
			  // welding looks at every vertex. Appending can move the storage, so the pointer is
			  // renewed on the next line.
			  vv.push_back({ nan, 0, 0 });
			  d.vertices = vv.data();
			  d.vertexCount = 5;
			  d.weldVertices = true;
			  d.weldTolerance = 0.01f;
		  } },
		{ "beyond the sane range", [](auto& d, auto& vv, auto&) { vv[3].x = 2.0e5f; d.vertices = vv.data(); } },
	};
	for (const Case& c : cases)
	{
		// Fresh copies for each case keep one change from leaking into the next.
		std::vector<kvVec3> vv = v;
		std::vector<int32_t> ii = idx;
		kvMeshDef def = MakeDef(vv, ii);
		c.change(def, vv, ii);
		EXPECT_EQ(kvCreateMesh(&def, nullptr, 0), nullptr) << c.name;
	}

	// A far vertex that no kept triangle uses does not count.
	std::vector<kvVec3> vv = v;
	vv.push_back({ 5.0e5f, 0, 0 });
	kvMeshDef def = MakeDef(vv, idx);
	MeshHolder ok(kvCreateMesh(&def, nullptr, 0));
	ASSERT_NE(ok.mesh, nullptr);
	// Unused vertices are kept in the mesh, so the count includes the far one.
	EXPECT_EQ(ok.mesh->vertexCount, 5);
}

TEST_F(MeshTest, WeldingToleranceIsInclusiveAndNeverChains)
{
	struct Case
	{
		const char* name;
		float offset;
		float tolerance;
		bool weld;
		int32_t expectedVertices;
	};
	const Case cases[] = {
		{ "at the tolerance", 0.01f, 0.01f, true, 3 },
		{ "beyond the tolerance", 0.0101f, 0.01f, true, 4 },
		{ "zero tolerance", 0.0f, 0.0f, true, 4 },
		{ "welding off", 0.0f, 0.01f, false, 4 },
	};
	for (const Case& c : cases)
	{
		// The second triangle repeats the first except for the last vertex, which lies c.offset
		// away from vertex 0. Merging the two leaves 3 vertices, otherwise 4 remain.
		std::vector<kvVec3> v = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { c.offset, 0, 0 } };
		std::vector<int32_t> idx = { 0, 1, 2, 3, 1, 2 };
		kvMeshDef def = MakeDef(v, idx);
		def.weldVertices = c.weld;
		def.weldTolerance = c.tolerance;
		MeshHolder m(kvCreateMesh(&def, nullptr, 0));
		ASSERT_NE(m.mesh, nullptr) << c.name;
		EXPECT_EQ(m.mesh->vertexCount, c.expectedVertices) << c.name;
	}

	// 0, 0.8t, 1.6t: the middle merges into the first; the last is beyond the first and stays.
	std::vector<kvVec3> v = { { 0, 0, 0 }, { 0.008f, 0, 0 }, { 0.016f, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
	// Each of the three near points gets its own triangle, so each is in use. The last is 0.008
	// from the middle point but 0.016 from the first, and the distance to the first is the one
	// that decides.
	std::vector<int32_t> idx = { 0, 3, 4, 1, 3, 4, 2, 3, 4 };
	kvMeshDef def = MakeDef(v, idx);
	def.weldVertices = true;
	def.weldTolerance = 0.01f;
	MeshHolder m(kvCreateMesh(&def, nullptr, 0));
	ASSERT_NE(m.mesh, nullptr);
	EXPECT_EQ(m.mesh->vertexCount, 4);

	// A tolerance tiny against the coordinates still welds exact duplicates.
	std::vector<kvVec3> far = { { 9e4f, 9e4f, 9e4f }, { 9e4f + 1, 9e4f, 9e4f }, { 9e4f, 9e4f + 1, 9e4f }, { 9e4f, 9e4f, 9e4f } };
	std::vector<int32_t> farIdx = { 0, 1, 2, 3, 1, 2 };
	kvMeshDef farDef = MakeDef(far, farIdx);
	farDef.weldVertices = true;
	// Floats near 90000 are 1/128 apart, so adding this tolerance to a coordinate changes nothing,
	// while the offsets of 1 are exact.
	farDef.weldTolerance = 1e-38f;
	MeshHolder fm(kvCreateMesh(&farDef, nullptr, 0));
	ASSERT_NE(fm.mesh, nullptr);
	EXPECT_EQ(fm.mesh->vertexCount, 3);
}

TEST_F(MeshTest, DegenerateTrianglesAreDroppedAndReported)
{
	// A quad welded to one point: both triangles repeat an index, nothing is reported.
	{
		std::vector<kvVec3> v = { { 0, 0, 0 }, { 0.1f, 0, 0 }, { 0, 0.1f, 0 }, { 0.1f, 0.1f, 0 } };
		std::vector<int32_t> idx = { 0, 1, 2, 1, 3, 2 };
		kvMeshDef def = MakeDef(v, idx);
		def.weldVertices = true;
		def.weldTolerance = 1.0f;
		// A marker value that shows whether the builder wrote a report at all.
		int32_t reported[4] = { -7, -7, -7, -7 };
		EXPECT_EQ(kvCreateMesh(&def, reported, 4), nullptr);
		EXPECT_EQ(reported[0], -7);
	}

	// One good triangle and five collinear ones, room for two reports.
	std::vector<kvVec3> v = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 2, 0, 0 }, { 3, 0, 0 } };
	// Triangle 1 is the good one. The others use points on the x axis alone, so they have no area
	// although their indices all differ.
	std::vector<int32_t> idx = { 0, 3, 4, 0, 1, 2, 1, 3, 4, 0, 1, 3, 0, 1, 4, 1, 4, 3 };
	std::vector<uint8_t> materials = { 9, 0, 9, 9, 9, 9 };
	kvMeshDef def = MakeDef(v, idx);
	def.materialIndices = materials.data();
	int32_t reported[3] = { -1, -1, -1 };
	MeshHolder m(kvCreateMesh(&def, reported, 2));
	ASSERT_NE(m.mesh, nullptr);
	// The count goes on past the room for reports: five were dropped, two are listed. The list
	// holds positions in the caller's order, 0 and 2, and the third slot stays untouched.
	EXPECT_EQ(m.mesh->degenerateCount, 5);
	EXPECT_EQ(m.mesh->triangleCount, 1);
	EXPECT_EQ(reported[0], 0);
	EXPECT_EQ(reported[1], 2);
	EXPECT_EQ(reported[2], -1);
	// Dropped triangles leave no mark on the material count.
	EXPECT_EQ(m.mesh->materialCount, 1);
	EXPECT_EQ(m.mesh->vertexCount, 5);
}

TEST_F(MeshTest, MaterialsFollowTheirTriangles)
{
	std::vector<kvVec3> v = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 5, 0, 0 }, { 6, 0, 0 }, { 5, 1, 0 } };
	std::vector<int32_t> idx = { 0, 1, 2, 3, 4, 5, 0, 2, 5 };
	std::vector<uint8_t> materials = { 0, 7, 2 };
	kvMeshDef def = MakeDef(v, idx);
	def.materialIndices = materials.data();
	MeshHolder m(kvCreateMesh(&def, nullptr, 0));
	// One more than the highest index, 7 + 1, although just three different materials occur.
	EXPECT_EQ(m.mesh->materialCount, 8);

	def.materialIndices = nullptr;
	MeshHolder plain(kvCreateMesh(&def, nullptr, 0));
	EXPECT_EQ(plain.mesh->materialCount, 1);
	for (int32_t t = 0; t < 3; ++t)
		EXPECT_EQ(kvGetMeshMaterials(plain.mesh)[t], 0);

	// Grid cell materials 0, 1, 2, 3, 0, 1 in row order, wherever the BVH puts the triangles.
	MeshHolder grid(kvCreateGridMesh(2, 3, 4, false, 1.0f));
	ASSERT_NE(grid.mesh, nullptr);
	EXPECT_EQ(grid.mesh->materialCount, 4);
	for (int32_t t = 0; t < grid.mesh->triangleCount; ++t)
	{
		// The centroid lies strictly inside its cell, so rounding down gives the cell without
		// trouble at the borders. The grid spans x from -1 to 1 and z from -1.5 to 1.5: a centroid
		// at (0.33, 0.83) gives i = 1 and j = 2, so cell 5 and material 5 % 4 = 1.
		kvVec3 c = kvMulSV(1.0f / 3.0f, kvAdd(Corner(grid.mesh, t, 0), kvAdd(Corner(grid.mesh, t, 1), Corner(grid.mesh, t, 2))));
		int32_t i = (int32_t)floorf(c.x + 1.0f);
		int32_t j = (int32_t)floorf(c.z + 1.5f);
		EXPECT_EQ(kvGetMeshMaterials(grid.mesh)[t], (i * 3 + j) % 4) << "triangle " << t;
	}
}

// BVH construction

struct LeafShape
{
	int32_t nodes;
	std::vector<int32_t> leafCounts;
	int32_t height;
};

// Lists the leaf sizes in node order. Nodes are stored parent first, then the first child's
// subtree, so this is the order from left to right.
LeafShape DescribeTree(const kvMesh* m)
{
	LeafShape shape;
	shape.nodes = m->nodeCount;
	const kvMeshNode* nodes = kvGetMeshNodes(m);
	for (int32_t i = 0; i < m->nodeCount; ++i)
		if ((nodes[i].info & 3) == 3)
			shape.leafCounts.push_back((int32_t)(nodes[i].info >> 2));
	shape.height = m->treeHeight;
	return shape;
}

// n small triangles whose centres sit at the given x positions.
kvMesh* TrianglesAt(const std::vector<float>& xs, bool midpoint)
{
	std::vector<kvVec3> v;
	std::vector<int32_t> idx;
	for (float x : xs)
	{
		// Taken before the vertices are added, so it is the index of the triangle's first one. The
		// box of the triangle reaches 0.05 to either side of x, which puts its centre at x.
		int32_t base = (int32_t)v.size();
		v.push_back({ x - 0.05f, 0, 0 });
		v.push_back({ x + 0.05f, 0, 0 });
		v.push_back({ x - 0.05f, 0.1f, 0 });
		idx.insert(idx.end(), { base, base + 1, base + 2 });
	}
	kvMeshDef def = MakeDef(v, idx);
	def.useMidpointSplit = midpoint;
	return kvCreateMesh(&def, nullptr, 0);
}

TEST_F(MeshTest, BvhSplitsFollowTheHeuristics)
{
	struct Case
	{
		const char* name;
		std::vector<float> xs;
		bool midpoint;
		std::vector<int32_t> leafCounts;
		int32_t height;
	};
	// Covers the choice between leaf, heuristic split and plain halving. Nine coinciding centres
	// offer no useful plane and are too many for one leaf, so they are halved into 4 and 5. For
	// centres 0 to 0.4 and 10 the midpoint 5 would leave a single triangle above it, and equal
	// halves of 3 are expected instead.
	const Case cases[] = {
		{ "four triangles, one leaf", { 0, 1, 2, 3 }, false, { 4 }, 1 },
		{ "five triangles split", { 0, 1, 2, 3, 4 }, false, { 2, 3 }, 2 },
		{ "nine coinciding, halves", { 0, 0, 0, 0, 0, 0, 0, 0, 0 }, false, { 4, 5 }, 2 },
		{ "six coinciding, SAH leaf", { 0, 0, 0, 0, 0, 0 }, false, { 6 }, 1 },
		{ "six coinciding, midpoint halves", { 0, 0, 0, 0, 0, 0 }, true, { 3, 3 }, 2 },
		{ "midpoint one above", { 0, 0.1f, 0.2f, 0.3f, 0.4f, 10 }, true, { 3, 3 }, 2 },
	};
	for (const Case& c : cases)
	{
		MeshHolder m(TrianglesAt(c.xs, c.midpoint));
		ASSERT_NE(m.mesh, nullptr) << c.name;
		LeafShape shape = DescribeTree(m.mesh);
		EXPECT_EQ(shape.leafCounts, c.leafCounts) << c.name;
		EXPECT_EQ(shape.height, c.height) << c.name;
		EXPECT_TRUE(kvIsValidMesh(m.mesh)) << c.name;
	}
}

TEST_F(MeshTest, SahTiesPreferTheLowerAxis)
{
	// The same layout along x and along y: equal costs, the x split is kept.
	std::vector<kvVec3> v;
	std::vector<int32_t> idx;
	// The set of spots stays the same when x and y are exchanged, and so does each triangle's
	// shape. A split along either axis therefore costs the same.
	const float spots[][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 }, { 5, 5 }, { 6, 5 }, { 5, 6 }, { 6, 6 } };
	for (auto& p : spots)
	{
		int32_t base = (int32_t)v.size();
		v.push_back({ p[0] - 0.1f, p[1] - 0.1f, 0 });
		v.push_back({ p[0] + 0.1f, p[1] - 0.1f, 0 });
		v.push_back({ p[0] - 0.1f, p[1] + 0.1f, 0 });
		idx.insert(idx.end(), { base, base + 1, base + 2 });
	}
	kvMeshDef def = MakeDef(v, idx);
	MeshHolder m(kvCreateMesh(&def, nullptr, 0));
	ASSERT_NE(m.mesh, nullptr);
	// The low two bits hold the axis: 0 is x, and 3 would mean the root is a leaf.
	EXPECT_EQ(kvGetMeshNodes(m.mesh)[0].info & 3u, 0u);
}

TEST_F(MeshTest, DegenerateSoupBuildsWithoutDeepRecursion)
{
	// Centres at doubling distances: every midpoint split peels off one triangle.
	std::vector<float> xs;
	// Each centre is 1.5 times as far out as the one before, so a midpoint cut leaves most
	// triangles on one side.
	float x = 1.0f;
	for (int i = 0; i < 26; ++i, x *= 1.5f)
		xs.push_back(x);
	MeshHolder m(TrianglesAt(xs, true));
	ASSERT_NE(m.mesh, nullptr);
	EXPECT_TRUE(kvIsValidMesh(m.mesh));
	// Even halving would need four levels for 26 triangles (26, 13, 7, 4), so more than ten shows
	// that the tree is lopsided.
	EXPECT_GT(m.mesh->treeHeight, 10);
	EXPECT_EQ(kvGetHeight(m.mesh), m.mesh->treeHeight - 1);

	// Centres at -2^-i: every midpoint split peels off the leftmost item, one level per item.
	const int32_t count = 140;
	std::vector<kvMeshBuildItem> items(count);
	for (int32_t i = 0; i < count; ++i)
	{
		// The smallest magnitude is 2^-139, which is below the normal float range but still exact,
		// so all 140 centres stay distinct.
		float c = -ldexpf(1.0f, -i);
		items[i].box = { { c, 0, 0 }, { c, 0, 0 } };
		items[i].center = { c, 0, 0 };
		items[i].triangle = i;
	}
	// Starts empty and is grown by the build. The memory belongs to the caller afterwards.
	kvMeshNodeArray nodes = { nullptr, 0, 0 };
	int32_t height = 0;
	int32_t root = kvBuildRecursive(&nodes, count, items.data(), items.data(), true, &height);
	EXPECT_EQ(root, 0);
	EXPECT_GT(height, 100);
	// Pre-order: each inner node's second child follows its first child's whole subtree.
	std::vector<int32_t> leafStarts;
	for (int32_t i = 0; i < nodes.count; ++i)
		if ((nodes.nodes[i].info & 3) == 3)
			leafStarts.push_back(nodes.nodes[i].firstTriangle);
	EXPECT_TRUE(std::is_sorted(leafStarts.begin(), leafStarts.end()));
	// Every inner node has exactly two children, so n leaves come with n - 1 inner nodes.
	EXPECT_EQ(nodes.count, 2 * (int32_t)leafStarts.size() - 1);
	// The size given back is that of the allocation, so it uses the capacity and not the count.
	kvFree(nodes.nodes, nodes.capacity * (int32_t)sizeof(kvMeshNode));
}

// Edge identification

int32_t CountBits(uint8_t flags)
{
	return __builtin_popcount(flags);
}

TEST_F(MeshTest, ClosedBoxEdgesAreConvexOutsideAndConcaveInside)
{
	struct Case
	{
		const char* name;
		kvMesh* mesh;
		// Expected bit on real box edges, in the packed form built below: 0x10 for convex and 0x01
		// for concave.
		uint8_t boxEdgeBit;
	};
	Case cases[] = {
		{ "box", kvCreateBoxMesh({ 1, 2, 3 }, { 1, 2, 0.5f }, true), 0x10 },
		{ "hollow box", kvCreateHollowBoxMesh({ 1, 2, 3 }, { 1, 2, 0.5f }), 0x01 },
	};
	for (Case& c : cases)
	{
		ASSERT_NE(c.mesh, nullptr) << c.name;
		const uint8_t* flags = kvGetMeshEdgeFlags(c.mesh);
		for (int32_t t = 0; t < 12; ++t)
		{
			for (int32_t k = 0; k < 3; ++k)
			{
				kvVec3 p = Corner(c.mesh, t, k), q = Corner(c.mesh, t, (k + 1) % 3);
				// An edge of the box changes one coordinate between its ends, while the diagonal
				// of a face changes two.
				int differing = (p.x != q.x) + (p.y != q.y) + (p.z != q.z);
				// Gathers the two marks of edge k into bits 0 and 4, so all three edges can be
				// compared with the same constants. For k = 2, flags of 0x40 give 0x10.
				uint8_t bits = (uint8_t)(((flags[t] >> k) & 1) | (((flags[t] >> (4 + k)) & 1) << 4));
				// Both bits together mean flat, which fits the diagonal between the two coplanar
				// halves of a face.
				uint8_t expected = differing == 2 ? 0x11 : c.boxEdgeBit;
				EXPECT_EQ(bits, expected) << c.name << " triangle " << t << " edge " << k;
			}
			// Three edges leave bits 3 and 7 unused, and they must stay zero.
			EXPECT_EQ(flags[t] & 0x88, 0);
		}
		kvDestroyMesh(c.mesh);
	}

	MeshHolder plain(kvCreateBoxMesh({ 0, 0, 0 }, { 1, 1, 1 }, false));
	for (int32_t t = 0; t < 12; ++t)
		EXPECT_EQ(kvGetMeshEdgeFlags(plain.mesh)[t], 0);
}

TEST_F(MeshTest, FlatPairsTripleEdgesAndBoundaries)
{
	// Two coplanar triangles: the shared edge flat in both, the rest boundary.
	{
		std::vector<kvVec3> v = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 } };
		std::vector<int32_t> idx = { 0, 1, 2, 1, 3, 2 };
		kvMeshDef def = MakeDef(v, idx);
		def.identifyEdges = true;
		MeshHolder m(kvCreateMesh(&def, nullptr, 0));
		for (int32_t t = 0; t < 2; ++t)
		{
			uint8_t f = kvGetMeshEdgeFlags(m.mesh)[t];
			EXPECT_EQ(CountBits(f), 2) << "triangle " << t;
			// The lower of the two set bits gives the shared edge k. Edge 1, for example, must
			// give 0x22.
			int32_t k = __builtin_ctz(f);
			EXPECT_EQ(f, (uint8_t)((1 << k) | (1 << (4 + k))));
			kvVec3 p = Corner(m.mesh, t, k), q = Corner(m.mesh, t, (k + 1) % 3);
			// The shared edge from (1,0) to (0,1) sums to 2, while the outer edges sum to 1 or 3.
			EXPECT_EQ(p.x + p.y + q.x + q.y, 2.0f) << "the shared edge joins (1,0) and (0,1)";
		}
	}

	// Three triangles on one edge: no bits anywhere.
	{
		std::vector<kvVec3> v = { { 0, 0, 0 }, { 1, 0, 0 }, { 0.5f, 1, 0 }, { 0.5f, -1, 0.5f }, { 0.5f, 0, 1 } };
		// All three triangles contain the edge between vertices 0 and 1. With more than two on it
		// there is no single pair to measure, so it stays unmarked, like the boundary edges.
		std::vector<int32_t> idx = { 0, 1, 2, 1, 0, 3, 0, 1, 4 };
		kvMeshDef def = MakeDef(v, idx);
		def.identifyEdges = true;
		MeshHolder m(kvCreateMesh(&def, nullptr, 0));
		for (int32_t t = 0; t < 3; ++t)
			EXPECT_EQ(kvGetMeshEdgeFlags(m.mesh)[t], 0) << "triangle " << t;
	}
}

// Makers

TEST_F(MeshTest, MakersBuildTheirShapesAndWindings)
{
	struct Case
	{
		const char* name;
		kvMesh* mesh;
		int32_t vertices;
		int32_t triangles;
		// +1 outward from the centre, -1 inward, 0 facing +y.
		int facing;
		kvVec3 center;
	};
	// A facing of 2 selects the torus check below. Open sheets have one more vertex than cells in
	// each direction, so the 3 by 5 grid has 4 * 6 = 24, while the torus wraps around and has 8 *
	// 12 = 96.
	Case cases[] = {
		{ "box", kvCreateBoxMesh({ 1, 0, -1 }, { 1, 2, 3 }, false), 8, 12, 1, { 1, 0, -1 } },
		{ "hollow box", kvCreateHollowBoxMesh({ 1, 0, -1 }, { 1, 2, 3 }), 8, 12, -1, { 1, 0, -1 } },
		{ "platform", kvCreatePlatformMesh({ 0, 1, 0 }, 2.0f, 1.0f, 3.0f), 8, 12, 1, { 0, 1, 0 } },
		{ "grid", kvCreateGridMesh(3, 5, 0, true, 0.5f), 24, 30, 0, { 0, 0, 0 } },
		{ "wave", kvCreateWaveMesh(6, 4, 1.0f, 0.0f, 0.3f, 0.2f), 35, 48, 0, { 0, 0, 0 } },
		{ "torus", kvCreateTorusMesh(8, 12, 3.0f, 1.0f), 96, 192, 2, { 0, 0, 0 } },
	};
	for (Case& c : cases)
	{
		ASSERT_NE(c.mesh, nullptr) << c.name;
		EXPECT_TRUE(kvIsValidMesh(c.mesh)) << c.name;
		EXPECT_EQ(c.mesh->vertexCount, c.vertices) << c.name;
		EXPECT_EQ(c.mesh->triangleCount, c.triangles) << c.name;
		for (int32_t t = 0; t < c.mesh->triangleCount; ++t)
		{
			kvVec3 a = Corner(c.mesh, t, 0), b = Corner(c.mesh, t, 1), d = Corner(c.mesh, t, 2);
			kvVec3 n = Normal(a, b, d);
			kvVec3 centroid = kvMulSV(1.0f / 3.0f, kvAdd(a, kvAdd(b, d)));
			if (c.facing == 0)
			{
				EXPECT_GT(n.y, 0.99f) << c.name << " " << t;
			}
			else if (c.facing == 2)
			{
				// Away from the tube's centre line (the circle of radius 3 in the xy plane).
				kvVec3 ring = kvMulSV(3.0f, kvNormalize({ centroid.x, centroid.y, 0 }));
				// The normal must point from the nearest point of the centre line towards the
				// surface. Measuring from the torus centre would fail on the inner side, where
				// outward means towards the middle.
				EXPECT_GT(kvDot(n, kvSub(centroid, ring)), 0.0f) << c.name << " " << t;
			}
			else
			{
				// Multiplying by -1 flips the sign for the hollow box, so one comparison serves
				// both directions.
				EXPECT_GT(c.facing * kvDot(n, kvSub(centroid, c.center)), 0.0f) << c.name << " " << t;
			}
		}
	}

	// Platform corners: top square of half width 0.5 at y 2, bottom of 1.5 at y 0.
	const kvVec3* pv = kvGetMeshVertices(cases[2].mesh);
	// The checks from here on pick their meshes by position in the table, so entries must not be
	// reordered without adjusting them.
	EXPECT_TRUE(kvVec3_IsEqual(pv[0], kvVec3{ 0.5f, 2.0f, 0.5f }));
	EXPECT_TRUE(kvVec3_IsEqual(pv[6], kvVec3{ -1.5f, 0.0f, -1.5f }));
	// The wave of amplitude 0 lies flat.
	const kvVec3* wv = kvGetMeshVertices(cases[4].mesh);
	for (int32_t i = 0; i < cases[4].mesh->vertexCount; ++i)
		EXPECT_EQ(wv[i].y, 0.0f);
	// Grid vertex (i, j) is at x_i, z_j.
	const kvVec3* gv = kvGetMeshVertices(cases[3].mesh);
	EXPECT_TRUE(kvVec3_IsEqual(gv[0], kvVec3{ -0.75f, 0, -1.25f }));
	// Vertex (i, j) has index i * 6 + j, so the last one is 3 * 6 + 5 = 23.
	EXPECT_TRUE(kvVec3_IsEqual(gv[23], kvVec3{ 0.75f, 0, 1.25f }));

	// Comes last because the vertex pointers above point into these blocks.
	for (Case& c : cases)
		kvDestroyMesh(c.mesh);
}

TEST_F(MeshTest, MakersRefuseEmptyAndOversizedCounts)
{
	struct Case
	{
		const char* name;
		kvMesh* mesh;
	};
	// The huge entries guard the size arithmetic: 0x10000 * 0x10000 is 2^32, which would wrap to 0
	// in 32 bits and look like a harmless small count.
	const Case cases[] = {
		{ "flat box", kvCreateBoxMesh({ 0, 0, 0 }, { 0, 0, 0 }, true) },
		{ "grid without rows", kvCreateGridMesh(0, 4, 0, false, 1.0f) },
		{ "grid with negative columns", kvCreateGridMesh(3, -1, 0, false, 1.0f) },
		{ "huge grid", kvCreateGridMesh(100000, 100000, 0, false, 1.0f) },
		{ "wave without columns", kvCreateWaveMesh(4, 0, 1.0f, 1.0f, 1.0f, 1.0f) },
		{ "torus without tube", kvCreateTorusMesh(0, 8, 2.0f, 1.0f) },
		{ "torus with negative ring", kvCreateTorusMesh(8, -3, 2.0f, 1.0f) },
		{ "huge torus", kvCreateTorusMesh(0x10000, 0x10000, 2.0f, 1.0f) },
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.mesh, nullptr) << c.name;
}

// Validation of blocks from outside

TEST_F(MeshTest, ValidationRejectsCorruptBlocks)
{
	EXPECT_FALSE(kvIsValidMesh(nullptr));
	MeshHolder source(kvCreateTorusMesh(6, 6, 2.0f, 0.5f));
	const kvMesh* m = source.mesh;
	std::vector<uint64_t> good((size_t)m->byteCount / 8);
	memcpy(good.data(), m, (size_t)m->byteCount);
	ASSERT_TRUE(kvIsValidMeshBytes(good.data(), m->byteCount));
	EXPECT_FALSE(kvIsValidMeshBytes(good.data(), m->byteCount - 1));
	// The same bytes, moved by 4, so that the lost 8-byte alignment is the one difference. The
	// extra element makes room for the move.
	std::vector<uint64_t> shifted(good.size() + 1);
	memcpy((uint8_t*)shifted.data() + 4, good.data(), (size_t)m->byteCount);
	EXPECT_FALSE(kvIsValidMeshBytes((uint8_t*)shifted.data() + 4, m->byteCount));

	// First leaf and first inner node, to aim the node faults.
	const kvMeshNode* nodes = kvGetMeshNodes(m);
	int32_t leaf = 0;
	// Ends without a bound check because the block has just been found valid and so contains a
	// leaf.
	while ((nodes[leaf].info & 3) != 3)
		++leaf;
	const int32_t nodeAt = m->nodeOffset;
	const int32_t leafAt = nodeAt + 32 * leaf;

	// Copies bytes at an offset from the start of the block, which avoids forming a typed pointer
	// into the middle of the storage.
	auto set32 = [](std::vector<uint64_t>& b, int32_t at, int32_t value) { memcpy((uint8_t*)b.data() + at, &value, 4); };
	auto setf = [](std::vector<uint64_t>& b, int32_t at, float value) { memcpy((uint8_t*)b.data() + at, &value, 4); };
	struct Case
	{
		const char* name;
		std::function<void(std::vector<uint64_t>&)> corrupt;
	};
	// Each entry damages one field of a valid block by its byte position. Within a 32-byte node
	// the info word is at 12, the upper bound at 16 and the first triangle at 28. The hash is not
	// renewed, and blocks with a filler hash are expected to pass elsewhere, so a rejection here
	// is not owed to the hash.
	const Case cases[] = {
		{ "hull tag", [](auto& b) { b[0] = 0x1234; } },
		{ "byte count 87", [&](auto& b) { set32(b, 8, 87); } },
		{ "byte count beyond the buffer", [&](auto& b) { set32(b, 8, m->byteCount + 8); } },
		{ "negative byte count", [&](auto& b) { set32(b, 8, -1); } },
		{ "node array past the end", [&](auto& b) { set32(b, 56, m->nodeCount + 1000); } },
		{ "negative node count", [&](auto& b) { set32(b, 56, -1); } },
		{ "vertex offset past the end", [&](auto& b) { set32(b, 60, m->byteCount); } },
		{ "vertex offset into the header", [&](auto& b) { set32(b, 60, 40); } },
		{ "misaligned vertex offset", [&](auto& b) { set32(b, 60, m->vertexOffset + 4); } },
		{ "huge vertex count", [&](auto& b) { set32(b, 64, 0x7FFFFFFF); } },
		{ "triangle count past the end", [&](auto& b) { set32(b, 72, m->triangleCount * 4); } },
		{ "absent triangles", [&](auto& b) { set32(b, 68, 0); } },
		{ "material offset past the end", [&](auto& b) { set32(b, 76, m->byteCount - 8); } },
		{ "edge flags past the end", [&](auto& b) { set32(b, 84, m->byteCount - 8); } },
		{ "zero material count", [&](auto& b) { set32(b, 80, 0); } },
		{ "material beyond its count", [&](auto& b) { ((uint8_t*)b.data())[m->materialOffset + 3] = 1; } },
		{ "vertex index at the count", [&](auto& b) { set32(b, m->triangleOffset + 4, m->vertexCount); } },
		{ "negative vertex index", [&](auto& b) { set32(b, m->triangleOffset + 8, -1); } },
		{ "second child distance 0", [&](auto& b) { set32(b, nodeAt + 12, 0); } },
		{ "second child distance 1", [&](auto& b) { set32(b, nodeAt + 12, (1 << 2) | 0); } },
		{ "second child beyond the nodes", [&](auto& b) { set32(b, nodeAt + 12, (m->nodeCount << 2) | 1); } },
		{ "second child off the pre-order", [&](auto& b) {
			 kvMeshNode root;
			 memcpy(&root, (uint8_t*)b.data() + nodeAt, 32);
			 // The distance sits above the two axis bits, so adding 4 moves the second child on by
			 // one node.
			 set32(b, nodeAt + 12, (int32_t)(root.info + 4));
		 } },
		{ "leaf of nine", [&](auto& b) { set32(b, leafAt + 12, (9 << 2) | 3); } },
		{ "leaf range beyond the triangles", [&](auto& b) { set32(b, leafAt + 28, m->triangleCount); } },
		{ "leaf out of order", [&](auto& b) { set32(b, leafAt + 28, 1); } },
		{ "node count short of the tree", [&](auto& b) { set32(b, 56, m->nodeCount - 1); } },
		// Numbers
		{ "NaN vertex", [&](auto& b) { setf(b, m->vertexOffset + 12 * 3 + 4, NAN); } },
		{ "infinite vertex", [&](auto& b) { setf(b, m->vertexOffset + 12 * (m->vertexCount - 1), -INFINITY); } },
		{ "NaN bounds", [&](auto& b) { setf(b, 16 + 4, NAN); } },
		{ "infinite bounds", [&](auto& b) { setf(b, 16 + 12 + 8, INFINITY); } },
		{ "bounds beyond the huge limit", [&](auto& b) { setf(b, 16, -1e30f); } },
		{ "reversed bounds", [&](auto& b) { setf(b, 16, m->aabb.upperBound.x + 1.0f); } },
		{ "NaN surface area", [&](auto& b) { setf(b, 40, NAN); } },
		{ "NaN node box", [&](auto& b) { setf(b, leafAt + 16, NAN); } },
		{ "infinite root box", [&](auto& b) { setf(b, nodeAt + 0, -INFINITY); } },
	};
	for (const Case& c : cases)
	{
		std::vector<uint64_t> bad = good;
		c.corrupt(bad);
		// Passes the true size of the buffer, so a damaged byte count in the header disagrees with
		// it.
		EXPECT_FALSE(kvIsValidMeshBytes(bad.data(), (int64_t)bad.size() * 8)) << c.name;
	}
}

TEST_F(MeshTest, LeftDepthBeyondTheWalkStackIsRejected)
{
	// One inner node more than the limit is still valid; the next larger chain further down is the
	// first to be refused.
	std::vector<uint64_t> deepest = MakeLeftChainBlock(KV_MESH_MAX_LEFT_DEPTH + 1);
	const kvMesh* ok = (const kvMesh*)deepest.data();
	ASSERT_TRUE(kvIsValidMesh(ok));
	EXPECT_EQ(kvGetHeight(ok), KV_MESH_MAX_LEFT_DEPTH + 1);

	// Every triangle of the deepest valid block is reached.
	kvScaledMesh sm = { ok, { 1, 1, 1 } };
	std::vector<QueryHit> hits;
	kvQueryMesh(&sm, CollectTriangles, &hits, { { -1, -1, -1 }, { 2, 2, 1 } });
	// Each leaf holds one triangle, so a walk that lost a pending node would come up short.
	EXPECT_EQ((int32_t)hits.size(), ok->triangleCount);

	std::vector<uint64_t> tooDeep = MakeLeftChainBlock(KV_MESH_MAX_LEFT_DEPTH + 2);
	EXPECT_FALSE(kvIsValidMesh((const kvMesh*)tooDeep.data()));
	// The vector owns this memory, so the block must not be given to kvDestroyMesh. Sorting has to
	// refuse the same depth that validation refuses.
	kvMesh* block = (kvMesh*)tooDeep.data();
	EXPECT_FALSE(kvSortMeshTriangles(block));
}
