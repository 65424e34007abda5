/*
 * Drives the dynamic tree through its public calls and compares each answer with independent
 * reference code: a structural checker, node-by-node walks, and plain scans over a map of the live
 * proxies. Engine traversals report leaves through callbacks that record into a Collector, whose
 * settings also decide what the callback returns, so one set of callbacks can ignore, clip or stop
 * a traversal. Random operations change the tree and the proxy map in step, and the map is then
 * the truth for boxes, categories and user data. The file tests save a tree, load it back at a
 * scale, and damage single fields of the bytes to check that the load returns an all-zero record.
 * Comparisons are exact, so the reference code has to use the same float formulas as the engine.
 */
#include "kv_test.h"
#include "log_capture.h"

#include "core/core.h"
#include "geometry/dynamic_tree.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
class DynamicTreeTest : public KelvoTest
{
};

kvAABB MakeBox(float x0, float y0, float z0, float x1, float y1, float z1)
{
	return kvAABB{ { x0, y0, z0 }, { x1, y1, z1 } };
}

// The size applies to all three axes while only x is shifted, so BoxAt(5) spans x 5 to 6 and y and
// z 0 to 1. Boxes in a row are apart as long as their x step exceeds the size.
kvAABB BoxAt(float x, float size = 1.0f)
{
	return MakeBox(x, 0.0f, 0.0f, x + size, size, size);
}

// Faces may coincide: a box contains itself. The enlarge tests depend on this, since a grown box
// that equals the old one counts as not grown.
bool Contains(kvAABB outer, kvAABB inner)
{
	return outer.lowerBound.x <= inner.lowerBound.x && outer.lowerBound.y <= inner.lowerBound.y &&
		   outer.lowerBound.z <= inner.lowerBound.z && inner.upperBound.x <= outer.upperBound.x &&
		   inner.upperBound.y <= outer.upperBound.y && inner.upperBound.z <= outer.upperBound.z;
}

// Every invariant of a tree at rest, written apart from the engine; returns a description of the
// first violation.
std::string ReferenceCheckTree(const kvDynamicTree& tree, bool expectNoEnlarged)
{
	const kvTreeNode* nodes = tree.nodes;
	int32_t freeCount = 0;
	std::set<int32_t> freeSlots;
	// The free list is walked before the tree. A slot seen twice ends the walk with an error, so a
	// cycle cannot loop forever.
	for (int32_t i = tree.freeList; i != -1; i = nodes[i].next)
	{
		if (i < 0 || i >= tree.nodeCapacity || freeSlots.count(i))
			return "bad free list at " + std::to_string(i);
		if (nodes[i].flags != 0)
			return "free slot with flags " + std::to_string(i);
		freeSlots.insert(i);
		freeCount += 1;
	}
	// Each slot is either in the tree or on the free list. With 31 slots and 9 nodes in use the
	// list must hold exactly 22, so a leaked slot shows up here even when the tree itself is
	// sound.
	if (freeCount != tree.nodeCapacity - tree.nodeCount)
		return "free list length " + std::to_string(freeCount);

	if (tree.root == -1)
		return tree.nodeCount == 0 && tree.proxyCount == 0 ? "" : "empty root with nodes";
	if (nodes[tree.root].parent != -1)
		return "root has a parent";

	int32_t visited = 0;
	int32_t leaves = 0;
	// An explicit stack instead of recursion, because the chain trees checked here are thousands
	// of levels deep. The parent test below also bounds the walk: a node has one parent link and
	// the root has none, so no path from the root can lead back into itself.
	std::vector<int32_t> stack = { tree.root };
	while (!stack.empty())
	{
		int32_t i = stack.back();
		stack.pop_back();
		const kvTreeNode& n = nodes[i];
		visited += 1;
		if ((n.flags & KV_TREE_NODE_ALLOCATED) == 0)
			return "unallocated node in tree " + std::to_string(i);
		if (n.flags & KV_TREE_NODE_LEAF)
		{
			leaves += 1;
			if (n.height != 0)
				return "leaf height";
			// Marks belong to internal nodes only; a leaf whose box grew is not marked itself, its
			// ancestors are.
			if (n.flags & KV_TREE_NODE_ENLARGED)
				return "enlarged leaf";
			continue;
		}
		const kvTreeNode& c1 = nodes[n.child1];
		const kvTreeNode& c2 = nodes[n.child2];
		if (c1.parent != i || c2.parent != i)
			return "parent link at " + std::to_string(i);
		if (n.height != 1 + std::max(c1.height, c2.height))
			return "height at " + std::to_string(i);
		if (!Contains(n.aabb, c1.aabb) || !Contains(n.aabb, c2.aabb))
			return "containment at " + std::to_string(i);
		// The union must be exact, not just a superset. Missing bits would make a filtered
		// traversal skip a matching leaf, and extra bits would cost needless visits. Leaves with 3
		// and 4 need a parent with 7.
		if (n.categoryBits != (c1.categoryBits | c2.categoryBits))
			return "category OR at " + std::to_string(i);
		// Marking climbs from a leaf and may stop at the first marked ancestor. That shortcut is
		// right only if each marked node has a marked parent, up to the root, which is the rule
		// tested here.
		if ((n.flags & KV_TREE_NODE_ENLARGED) && n.parent != -1 && (nodes[n.parent].flags & KV_TREE_NODE_ENLARGED) == 0)
			return "enlarged node below an unmarked one at " + std::to_string(i);
		if (expectNoEnlarged && (n.flags & KV_TREE_NODE_ENLARGED))
			return "enlarged after rebuild at " + std::to_string(i);
		stack.push_back(n.child1);
		stack.push_back(n.child2);
	}
	// Catches nodes counted in the tree but not reachable from the root, which the link tests
	// above cannot see.
	if (visited != tree.nodeCount)
		return "node count " + std::to_string(visited) + " vs " + std::to_string(tree.nodeCount);
	if (leaves != tree.proxyCount)
		return "leaf count";
	// A binary tree whose internal nodes have two children each has one internal node fewer than
	// leaves: 16 leaves make 31 nodes. An empty tree returned earlier, so proxyCount is at least 1
	// here.
	if (tree.nodeCount != 2 * tree.proxyCount - 1)
		return "node count is not 2 leaves - 1";
	return "";
}

// The reference verdict, which the engine's own check must share on every tree the tests build.
std::string CheckTree(const kvDynamicTree& tree, bool expectNoEnlarged = false)
{
	// Both checkers see the same tree and must agree in both directions. An engine check that
	// accepts a broken tree or rejects a sound one yields a non-empty string, so callers that
	// compare the result with "" fail on a disagreement as well as on a violation.
	std::string verdict = ReferenceCheckTree(tree, expectNoEnlarged);
	// The handler in force is saved and put back, since a caller may be capturing log lines and
	// counting them. The silent handler keeps the engine's own complaints out of that count.
	kvLogFcn* previous = kvLogHandler;
	kvSetLogFcn([](const char*) {});
	bool engineValid = kvCheckDynamicTree(&tree) && (!expectNoEnlarged || kvCheckTreeNoEnlarged(&tree));
	kvSetLogFcn(previous);
	if (engineValid != verdict.empty())
		return "the engine's check says " + std::string(engineValid ? "valid" : "invalid") + ", the reference '" +
			   verdict + "'";
	return verdict;
}

struct Proxy
{
	kvAABB box;
	uint64_t category;
	uint64_t user;
};

bool PassesMask(uint64_t category, uint64_t mask, bool all)
{
	// With all set, every bit of the mask must be present: category 0x5 passes mask 0x5 but not
	// 0x3, as 0x5 & 0x3 is 0x1. Without it, one shared bit is enough. A node that holds the OR of
	// its children passes whenever one of its leaves does, so filtering on the way down loses
	// nothing.
	return all ? (category & mask) == mask : (category & mask) != 0;
}

// The same separating-axis form as the tree, applied to a single leaf box grown by the caster.
bool SegmentAxesPass(kvVec3 p1, kvVec3 d, kvAABB box, kvVec3 grow)
{
	// Tests the three axes formed by crossing d with the coordinate axes. The cross product does
	// not change when p1 slides along d, so this judges the infinite line, and callers add a box
	// overlap test to respect the segment's ends. With d zero both sides are zero and the test
	// passes, leaving the overlap test to decide.
	kvVec3 c = kvAABB_Center(box);
	kvVec3 h = kvAdd(kvAABB_Extents(box), grow);
	kvVec3 t = kvCross(d, kvSub(p1, c));
	kvVec3 a = kvAbs(d);
	// Touching counts as passing, hence <=. The products keep the engine's form because the
	// results are compared exactly, and a rearranged formula could round a borderline box to the
	// other side.
	return fabsf(t.x) <= a.y * h.z + a.z * h.y && fabsf(t.y) <= a.z * h.x + a.x * h.z && fabsf(t.z) <= a.x * h.y + a.y * h.x;
}

// Entry fraction of the segment p1 + t d into a box, in double; -1 when it misses within [0, max].
double EntryFraction(kvVec3 p1, kvVec3 d, double maxFraction, kvAABB box)
{
	// Slab method: [lo, hi] starts as the whole allowed range and each axis narrows it. From
	// origin 0 along (10, 0, 0), a box from x = 3 to 3.5 gives 0.3 and 0.35 on x, so the entry is
	// 0.3. An origin inside the box returns 0, because lo never drops below its start.
	double lo = 0.0, hi = maxFraction;
	const double o[3] = { p1.x, p1.y, p1.z };
	const double v[3] = { d.x, d.y, d.z };
	const double l[3] = { box.lowerBound.x, box.lowerBound.y, box.lowerBound.z };
	const double u[3] = { box.upperBound.x, box.upperBound.y, box.upperBound.z };
	for (int i = 0; i < 3; ++i)
	{
		// A zero component would divide by zero. The segment stays at one coordinate on this axis,
		// so it either lies within the slab all along or misses the box.
		if (v[i] == 0.0)
		{
			if (o[i] < l[i] || o[i] > u[i])
				return -1.0;
			continue;
		}
		// For a negative direction t1 is the exit and t2 the entry, which is why the min and max
		// are taken below instead of relying on their order.
		double t1 = (l[i] - o[i]) / v[i], t2 = (u[i] - o[i]) / v[i];
		lo = std::max(lo, std::min(t1, t2));
		hi = std::min(hi, std::max(t1, t2));
		if (lo > hi)
			return -1.0;
	}
	return lo;
}

float BoxDistanceSquared(kvVec3 p, kvAABB b)
{
	// Clamping the point into the box gives the nearest point of the box, so a point inside has
	// distance 0.
	kvVec3 c = kvClamp(p, b.lowerBound, b.upperBound);
	return kvDistanceSquared(p, c);
}

// Query harness: collects reported proxies.
struct Collector
{
	// Ids are kept in call order, which the walk comparisons need; the scans sort a copy. For
	// casts, maxFractions holds the limit seen at the same position in ids.
	std::vector<int32_t> ids;
	std::vector<float> maxFractions;
	// What a callback returns when no other setting takes over. The default of -1 makes a cast
	// ignore the hit and carry on with its limit unchanged.
	float clipValue = -1.0f;
	// Number of calls after which a callback ends the traversal; a negative value means no limit.
	int32_t stopAfter = -1;
	// Borrowed, not owned. It must be set when clipToEntry is on, and CollectClosest uses it to
	// choose between real distances and the fixed clipValue.
	const std::map<int32_t, Proxy>* proxies = nullptr;
	kvVec3 point = { 0, 0, 0 };
	bool clipToEntry = false;
	// Half extents of the cast box, added around a proxy before its entry is computed. Zero for a
	// ray.
	kvVec3 grow = { 0, 0, 0 };
};

bool CollectQuery(int32_t id, uint64_t, void* context)
{
	Collector* c = (Collector*)context;
	c->ids.push_back(id);
	// The id is stored before the count is tested, so stopAfter = 2 returns true on the first call
	// and false on the second, leaving exactly two ids.
	return c->stopAfter < 0 || (int32_t)c->ids.size() < c->stopAfter;
}

float CollectClosest(int32_t id, uint64_t, void* context, float)
{
	Collector* c = (Collector*)context;
	c->ids.push_back(id);
	// Without a proxy map the fixed clipValue is the answer, so a test can steer the search bound
	// independently of the geometry.
	if (c->proxies == nullptr)
		return c->clipValue;
	return BoxDistanceSquared(c->point, c->proxies->at(id).box);
}

float CollectRay(const kvRayCastInput* input, int32_t id, uint64_t, void* context)
{
	Collector* c = (Collector*)context;
	c->ids.push_back(id);
	c->maxFractions.push_back(input->maxFraction);
	// This branch returns before stopAfter is looked at, so clipping and stopping are not combined
	// in one Collector.
	if (c->clipToEntry)
	{
		kvAABB b = c->proxies->at(id).box;
		b.lowerBound = kvSub(b.lowerBound, c->grow);
		b.upperBound = kvAdd(b.upperBound, c->grow);
		double f = EntryFraction(input->origin, input->translation, input->maxFraction, b);
		// A return of 0 would end the cast. A cast that starts inside a box has entry 0, so it is
		// reported as -1 and ignored, and boxes further along can still be found.
		return f > 0.0 ? (float)f : -1.0f;
	}
	if (c->stopAfter >= 0 && (int32_t)c->ids.size() >= c->stopAfter)
		return 0.0f;
	return c->clipValue;
}

float CollectBoxCast(const kvBoxCastInput* input, int32_t id, uint64_t userData, void* context)
{
	// A moving box hits a proxy exactly when its centre, taken as a ray, hits the proxy grown by
	// the box's half extents. The cast is therefore handed to CollectRay as a centre ray, and the
	// Collector's grow value supplies the growth.
	kvRayCastInput ray = { kvAABB_Center(input->box), input->translation, input->maxFraction };
	return CollectRay(&ray, id, userData, context);
}

// Takes its argument by value, so the Collector keeps its original call order.
std::vector<int32_t> Sorted(std::vector<int32_t> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

// The box query written out node by node: pop and count, test, call a leaf or push child1 then
// child2. The engine's query must make the same calls in the same order with the same counts.
kvTreeStats ReferenceQueryWalk(const kvDynamicTree& tree, kvAABB box, uint64_t mask, bool all, Collector* col)
{
	kvTreeStats stats = { 0, 0 };
	if (tree.nodeCount == 0)
		return stats;
	std::vector<int32_t> stack = { tree.root };
	while (!stack.empty())
	{
		int32_t index = stack.back();
		stack.pop_back();
		// A node is counted when popped, before any test, so rejected nodes are part of
		// nodeVisits. The engine has to count at the same point for the numbers to agree.
		stats.nodeVisits += 1;
		if (index == -1)
			continue;
		const kvTreeNode& node = tree.nodes[index];
		if (!PassesMask(node.categoryBits, mask, all) || !kvAABB_Overlaps(node.aabb, box))
			continue;
		if (node.flags & KV_TREE_NODE_LEAF)
		{
			stats.leafVisits += 1;
			// Stopping returns the counts reached so far, with the stopping leaf included in
			// leafVisits.
			if (!CollectQuery(index, node.userData, col))
				return stats;
			continue;
		}
		stack.push_back(node.child1);
		stack.push_back(node.child2);
	}
	return stats;
}

// A cast walk written out node by node as the rules state it: pop and count, test category, path
// box and separating axes, call a leaf or push the children by centre distance (child2 first on a
// tie). pathBox(max) is the segment or swept box; clipOnEqual tells whether v = max clips.
kvTreeStats ReferenceCastWalk(const kvDynamicTree& tree, kvVec3 p1, kvVec3 d, kvVec3 grow, uint64_t mask, bool all,
							  bool clipOnEqual, const std::function<kvAABB(float)>& pathBox,
							  const std::function<float(int32_t, float)>& callback)
{
	kvTreeStats stats = { 0, 0 };
	if (tree.nodeCount == 0)
		return stats;
	// The limit starts at the full translation and only shrinks. Nodes already on the stack are
	// tested against the current box when popped, so a clip also rejects work that was pushed
	// before it.
	float maxFraction = 1.0f;
	kvAABB box = pathBox(maxFraction);
	std::vector<int32_t> stack = { tree.root };
	while (!stack.empty())
	{
		int32_t index = stack.back();
		stack.pop_back();
		stats.nodeVisits += 1;
		if (index == -1)
			continue;
		const kvTreeNode& node = tree.nodes[index];
		if (!PassesMask(node.categoryBits, mask, all) || !kvAABB_Overlaps(node.aabb, box) ||
			!SegmentAxesPass(p1, d, node.aabb, grow))
			continue;
		if (node.flags & KV_TREE_NODE_LEAF)
		{
			stats.leafVisits += 1;
			float v = callback(index, maxFraction);
			// Return values of the callback: 0 ends the cast, a positive value below the limit
			// becomes the new limit, and a negative or larger one is ignored.
			if (v == 0.0f)
				return stats;
			if (0.0f < v && (v < maxFraction || (clipOnEqual && v == maxFraction)))
			{
				maxFraction = v;
				box = pathBox(maxFraction);
			}
			continue;
		}
		kvVec3 c1 = kvAABB_Center(tree.nodes[node.child1].aabb);
		kvVec3 c2 = kvAABB_Center(tree.nodes[node.child2].aabb);
		// The last push is popped first, so the nearer child goes on last. Visiting it first tends
		// to clip the path early and prune the farther one. Distance is taken from the start point
		// to the box centres, and the strict comparison sends a tie to the other branch, where
		// child2 comes out first.
		if (kvDistanceSquared(p1, c1) < kvDistanceSquared(p1, c2))
		{
			stack.push_back(node.child2);
			stack.push_back(node.child1);
		}
		else
		{
			stack.push_back(node.child1);
			stack.push_back(node.child2);
		}
	}
	return stats;
}

// The engine's casts against the written-out walk: the same calls with the same fractions in the
// same order and the same counts, when hits are ignored, clipped to their entry, or the cast is
// stopped part way.
void CompareCastWalks(const kvDynamicTree& tree, const std::map<int32_t, Proxy>& proxies, kvVec3 origin,
					  kvVec3 translation, kvVec3 bh, uint64_t mask, bool all)
{
	// Mode 0 leaves the Collector's default of -1 in place, mode 1 clips to each entry, and mode 2
	// returns 0 on the third call. Each mode runs once as a ray and once as a box.
	for (int32_t mode = 0; mode < 3; ++mode)
	{
		for (int32_t boxCast = 0; boxCast < 2; ++boxCast)
		{
			kvVec3 grow = boxCast ? bh : kvVec3_zero;
			Collector col;
			col.proxies = &proxies;
			col.clipToEntry = mode == 1;
			col.grow = grow;
			col.stopAfter = mode == 2 ? 3 : -1;
			kvTreeStats got;
			kvBoxCastInput cast = { { kvSub(origin, bh), kvAdd(origin, bh) }, translation, 1.0f };
			if (boxCast)
			{
				got = kvDynamicTree_BoxCast(&tree, &cast, mask, all, CollectBoxCast, &col);
			}
			else
			{
				kvRayCastInput ray = { origin, translation, 1.0f };
				got = kvDynamicTree_RayCast(&tree, &ray, mask, all, CollectRay, &col);
			}

			// Copying after the engine's run carries over the settings, so both walks get
			// callbacks that behave alike. The recorded ids and fractions must be cleared, or the
			// reference would append to the engine's results.
			Collector ref = col;
			ref.ids.clear();
			ref.maxFractions.clear();
			// Builds the path's bounding box for a given limit: the start and end boxes joined for
			// a box cast, the two end points for a ray. It is called again after each clip.
			auto pathBox = [&](float m) {
				if (boxCast)
				{
					kvVec3 delta = kvMulSV(m, translation);
					return kvAABB{ kvMin(cast.box.lowerBound, kvAdd(cast.box.lowerBound, delta)),
								   kvMax(cast.box.upperBound, kvAdd(cast.box.upperBound, delta)) };
				}
				kvVec3 p2 = kvMulAdd(origin, m, translation);
				return kvAABB{ kvMin(origin, p2), kvMax(origin, p2) };
			};
			// The centre is recomputed from the cast box instead of reusing origin. Subtracting
			// and adding bh rounds, so the centre may differ from origin in the last bits, and the
			// box cast callback also starts from the centre. Exact equality needs the same start.
			kvVec3 p1 = boxCast ? kvAABB_Center(cast.box) : origin;
			// The argument boxCast == 0 selects the one difference between the casts: a returned
			// value equal to the current limit counts as a clip for a ray but not for a box.
			kvTreeStats expected = ReferenceCastWalk(tree, p1, translation, grow, mask, all, boxCast == 0, pathBox,
													 [&](int32_t id, float m) {
														 kvRayCastInput in = { p1, translation, m };
														 return CollectRay(&in, id, 0, &ref);
													 });
			const char* name = boxCast ? "box cast" : "ray cast";
			const char* modes[] = { "ignoring hits", "clipping to entries", "stopped at the third call" };
			EXPECT_EQ(col.ids, ref.ids) << name << ", " << modes[mode];
			EXPECT_EQ(col.maxFractions, ref.maxFractions) << name << ", " << modes[mode];
			EXPECT_EQ(got.nodeVisits, expected.nodeVisits) << name << ", " << modes[mode];
			EXPECT_EQ(got.leafVisits, expected.leafVisits) << name << ", " << modes[mode];
		}
	}
}

// Compares the four traversals with a scan over all proxies.
void CompareQueries(const kvDynamicTree& tree, const std::map<int32_t, Proxy>& proxies, std::mt19937& rng, float scale = 1.0f)
{
	// The sampling ranges follow scale, so a tree loaded at scale 2 is queried over twice the
	// range. Boxes from RandomBox lie roughly within 50 units, so positions up to 60 produce
	// misses as well as hits.
	std::uniform_real_distribution<float> pos(-60.0f * scale, 60.0f * scale);
	std::uniform_real_distribution<float> ext(0.0f, 25.0f * scale);
	const uint64_t masks[] = { ~0ull, 0x1ull, 0x6ull, 0xF0ull };
	uint64_t mask = masks[rng() % 4];
	bool all = (rng() % 3) == 0;

	// Box query.
	{
		kvVec3 c = { pos(rng), pos(rng), pos(rng) };
		kvVec3 h = { ext(rng), ext(rng), ext(rng) };
		kvAABB q = { kvSub(c, h), kvAdd(c, h) };
		Collector col;
		kvDynamicTree_Query(&tree, q, mask, all, CollectQuery, &col);
		// The map is walked in ascending id order, so expected is already sorted and only the
		// engine's ids need sorting.
		std::vector<int32_t> expected;
		for (auto& [id, p] : proxies)
			if (PassesMask(p.category, mask, all) && kvAABB_Overlaps(p.box, q))
				expected.push_back(id);
		EXPECT_EQ(Sorted(col.ids), expected) << "box query";

		// The scan above proves which leaves are reported; this repeats the query against the
		// written-out walk to fix the order and counts too, once to the end and once stopped at
		// the second leaf.
		for (int32_t stopAfter : { -1, 2 })
		{
			Collector got, ref;
			got.stopAfter = ref.stopAfter = stopAfter;
			kvTreeStats s = kvDynamicTree_Query(&tree, q, mask, all, CollectQuery, &got);
			kvTreeStats e = ReferenceQueryWalk(tree, q, mask, all, &ref);
			EXPECT_EQ(got.ids, ref.ids) << "box query stopped after " << stopAfter;
			EXPECT_EQ(s.nodeVisits, e.nodeVisits) << "box query stopped after " << stopAfter;
			EXPECT_EQ(s.leafVisits, e.leafVisits) << "box query stopped after " << stopAfter;
		}
	}

	// Closest query: the best distance over all proxies.
	{
		kvVec3 p = { pos(rng), pos(rng), pos(rng) };
		Collector col;
		col.proxies = &proxies;
		col.point = p;
		// If no proxy passes the mask, both best and expected stay at KV_FLT_MAX and still compare
		// equal. Exact equality is fair because the callback and the scan use the same distance
		// function.
		float best = KV_FLT_MAX;
		kvDynamicTree_QueryClosest(&tree, p, mask, all, CollectClosest, &col, &best);
		float expected = KV_FLT_MAX;
		for (auto& [id, px] : proxies)
			if (PassesMask(px.category, mask, all))
				expected = std::min(expected, BoxDistanceSquared(p, px.box));
		EXPECT_EQ(best, expected) << "closest query";
	}

	kvVec3 origin = { pos(rng), pos(rng), pos(rng) };
	kvVec3 translation = { 2.0f * pos(rng), 2.0f * pos(rng), 2.0f * pos(rng) };
	kvRayCastInput ray = { origin, translation, 1.0f };

	// Ray cast that ignores every hit reports exactly the leaves the segment crosses.
	{
		Collector col;
		kvDynamicTree_RayCast(&tree, &ray, mask, all, CollectRay, &col);
		std::vector<int32_t> expected;
		for (auto& [id, p] : proxies)
		{
			kvVec3 end = kvAdd(origin, translation);
			// The overlap test limits the infinite line of the axis test to the segment. Together
			// they accept the leaves the tree should report when no hit shortens the ray.
			kvAABB seg = { kvMin(origin, end), kvMax(origin, end) };
			if (PassesMask(p.category, mask, all) && kvAABB_Overlaps(p.box, seg) &&
				SegmentAxesPass(origin, translation, p.box, kvVec3_zero))
				expected.push_back(id);
		}
		EXPECT_EQ(Sorted(col.ids), expected) << "ray cast";
	}

	// Ray cast clipped to each entry: the last clip is the nearest entry.
	{
		Collector col;
		col.proxies = &proxies;
		col.clipToEntry = true;
		kvDynamicTree_RayCast(&tree, &ray, mask, all, CollectRay, &col);
		// The double result is rounded to float and back because the callback returned a float,
		// and the limit the cast used had that rounding. Without it the two minima could differ in
		// the low bits.
		double expected = 1.0;
		for (auto& [id, p] : proxies)
		{
			if (!PassesMask(p.category, mask, all))
				continue;
			double f = EntryFraction(origin, translation, 1.0, p.box);
			if (f > 0.0)
				expected = std::min(expected, (double)(float)f);
		}
		double got = 1.0;
		// The number of reported leaves depends on visiting order, so only the nearest entry is
		// compared. No clip can go below the nearest entry, so that proxy must have been reported;
		// if pruning had dropped it, this minimum would come out larger than the scan's.
		for (int32_t id : col.ids)
		{
			double f = EntryFraction(origin, translation, 1.0, proxies.at(id).box);
			if (f > 0.0)
				got = std::min(got, (double)(float)f);
		}
		EXPECT_EQ(got, expected) << "clipped ray cast";
	}

	// Half extents reach a fifth of the query range, at most 5 units at scale 1, and may be close
	// to zero, where the box cast nearly becomes a ray.
	kvVec3 bh = { ext(rng) * 0.2f, ext(rng) * 0.2f, ext(rng) * 0.2f };
	kvBoxCastInput cast = { { kvSub(origin, bh), kvAdd(origin, bh) }, translation, 1.0f };

	// Box cast, ignoring and clipping.
	{
		Collector col;
		kvDynamicTree_BoxCast(&tree, &cast, mask, all, CollectBoxCast, &col);
		std::vector<int32_t> expected;
		for (auto& [id, p] : proxies)
		{
			if (!PassesMask(p.category, mask, all))
				continue;
			// Bounds of the start and end positions of the box. For a diagonal move this covers
			// far more than the true sweep, and the axis test with bh removes the corners.
			kvAABB swept = { kvMin(cast.box.lowerBound, kvAdd(cast.box.lowerBound, translation)),
							 kvMax(cast.box.upperBound, kvAdd(cast.box.upperBound, translation)) };
			if (kvAABB_Overlaps(p.box, swept) && SegmentAxesPass(origin, translation, p.box, bh))
				expected.push_back(id);
		}
		EXPECT_EQ(Sorted(col.ids), expected) << "box cast";
	}
	{
		Collector col;
		col.proxies = &proxies;
		col.clipToEntry = true;
		col.grow = bh;
		kvDynamicTree_BoxCast(&tree, &cast, mask, all, CollectBoxCast, &col);
		// Entry of the cast box's centre into the proxy grown by bh, the same growth CollectRay
		// applies through the grow field.
		auto entry = [&](kvAABB b) {
			b.lowerBound = kvSub(b.lowerBound, bh);
			b.upperBound = kvAdd(b.upperBound, bh);
			return EntryFraction(origin, translation, 1.0, b);
		};
		double expected = 1.0;
		for (auto& [id, p] : proxies)
			if (PassesMask(p.category, mask, all) && entry(p.box) > 0.0)
				expected = std::min(expected, (double)(float)entry(p.box));
		double got = 1.0;
		for (int32_t id : col.ids)
			if (entry(proxies.at(id).box) > 0.0)
				got = std::min(got, (double)(float)entry(proxies.at(id).box));
		EXPECT_EQ(got, expected) << "clipped box cast";
	}

	CompareCastWalks(tree, proxies, origin, translation, bh, mask, all);
}

kvAABB RandomBox(std::mt19937& rng)
{
	std::uniform_real_distribution<float> pos(-50.0f, 50.0f);
	// A size may be zero on an axis, so flat boxes are part of the mix, while lower never exceeds
	// upper.
	std::uniform_real_distribution<float> size(0.0f, 6.0f);
	kvVec3 lo = { pos(rng), pos(rng), pos(rng) };
	kvVec3 hi = { lo.x + size(rng), lo.y + size(rng), lo.z + size(rng) };
	return kvAABB{ lo, hi };
}

uint64_t RandomCategory(std::mt19937& rng)
{
	// Category 0 passes no non-zero mask, so such proxies must stay unreported while still being
	// stored, counted and rebuilt like the rest.
	const uint64_t categories[] = { ~0ull, 0x1ull, 0x2ull, 0x6ull, 0x10ull, 0x0ull, 0xFFull };
	return categories[rng() % 7];
}

kvTreeStats NoCallsQuery(const kvDynamicTree* tree)
{
	// The lambda captures nothing, which lets it convert to the plain function pointer the query
	// takes. The query box covers any box the tests create, so silence comes from the tree being
	// empty and not from a missed overlap.
	auto fail = [](int32_t, uint64_t, void*) -> bool {
		ADD_FAILURE() << "callback on an empty tree";
		return true;
	};
	return kvDynamicTree_Query(tree, MakeBox(-1e9f, -1e9f, -1e9f, 1e9f, 1e9f, 1e9f), ~0ull, false, fail, nullptr);
}

std::string TempPath(const char* name)
{
	// The process id keeps test processes that run at the same time from writing to each other's
	// files.
	return std::string("/tmp/kelvo_tree_") + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
	std::vector<uint8_t> bytes;
	FILE* f = fopen(path.c_str(), "rb");
	// A missing file and an empty file both give an empty vector; callers that need the difference
	// compare sizes or contents.
	if (f == nullptr)
		return bytes;
	int c;
	while ((c = fgetc(f)) != EOF)
		bytes.push_back((uint8_t)c);
	fclose(f);
	return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
	FILE* f = fopen(path.c_str(), "wb");
	// A fatal assertion returns from this helper only, not from the test that called it, and needs
	// the function to return void.
	ASSERT_NE(f, nullptr);
	if (!bytes.empty())
		fwrite(bytes.data(), 1, bytes.size(), f);
	fclose(f);
}

bool IsAllZero(const kvDynamicTree& tree)
{
	kvDynamicTree zero;
	// Both sides are compared byte by byte, padding included, so memset is used to give the
	// reference record zero in every byte.
	memset(&zero, 0, sizeof(zero));
	return memcmp(&tree, &zero, sizeof(zero)) == 0;
}
} // namespace

// Structure and proxy life cycle

TEST_F(DynamicTreeTest, NewTreeHasMinimumSlotsAndGrowsByHalf)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	EXPECT_EQ(tree.magic, KV_DYNAMIC_TREE_MAGIC);
	EXPECT_EQ(tree.nodeCapacity, 31);
	EXPECT_EQ(tree.freeList, 0);
	EXPECT_EQ(tree.root, -1);
	// 80 bytes of header and 31 nodes of 48 bytes: 80 + 1488 = 1568. The saved file of a new tree
	// has the same size.
	EXPECT_EQ(kvDynamicTree_GetByteCount(&tree), 1568);
	EXPECT_EQ(kvDynamicTree_GetHeight(&tree), 0);
	EXPECT_EQ(kvDynamicTree_GetAreaRatio(&tree), 0.0f);

	// 16 proxies use 31 slots; the 17th needs two more.
	for (int i = 0; i < 16; ++i)
		kvDynamicTree_CreateProxy(&tree, BoxAt(2.0f * i), 1, i);
	EXPECT_EQ(tree.nodeCapacity, 31);
	// 17 proxies need 2 * 17 - 1 = 33 nodes, more than the 31 slots, so the array grows by half,
	// 31 + 15 = 46. Growth may move the array, so a pointer or reference to a node should not be
	// kept across a create.
	kvDynamicTree_CreateProxy(&tree, BoxAt(40.0f), 1, 16);
	EXPECT_EQ(tree.nodeCapacity, 46);
	EXPECT_EQ(CheckTree(tree), "");
	kvDynamicTree_Destroy(&tree);
	EXPECT_TRUE(IsAllZero(tree));
}

TEST_F(DynamicTreeTest, FirstProxiesFormRootAndParent)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	int32_t a = kvDynamicTree_CreateProxy(&tree, BoxAt(0.0f), 3, 77);
	EXPECT_EQ(tree.root, a);
	EXPECT_EQ(tree.nodes[a].parent, -1);
	EXPECT_EQ(tree.nodes[a].userData, 77u);
	EXPECT_EQ(kvDynamicTree_GetAreaRatio(&tree), 0.0f);

	int32_t b = kvDynamicTree_CreateProxy(&tree, BoxAt(5.0f), 4, 78);
	// Taken after the second create, since an earlier reference might point into an array that has
	// since been replaced.
	const kvTreeNode& root = tree.nodes[tree.root];
	EXPECT_EQ(root.child1, a);
	EXPECT_EQ(root.child2, b);
	EXPECT_EQ(root.height, 1);
	// The parent holds the OR of its leaves: 3 | 4 = 7.
	EXPECT_EQ(root.categoryBits, 7u);
	EXPECT_EQ(root.flags, KV_TREE_NODE_ALLOCATED);
	EXPECT_EQ(kvDynamicTree_GetHeight(&tree), 1);

	kvAABB bounds = kvDynamicTree_GetRootBounds(&tree);
	EXPECT_EQ(bounds.lowerBound.x, 0.0f);
	EXPECT_EQ(bounds.upperBound.x, 6.0f);
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeTest, DestroyingOnlyProxyEmptiesTree)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	int32_t a = kvDynamicTree_CreateProxy(&tree, BoxAt(0.0f), 1, 0);
	// Moving the only proxy covers the case with no parent or sibling to repair: the same slot
	// must stay the root and take the new box unchanged.
	kvDynamicTree_MoveProxy(&tree, a, BoxAt(3.0f));
	EXPECT_EQ(tree.root, a);
	EXPECT_EQ(tree.nodes[a].aabb.lowerBound.x, 3.0f);

	kvDynamicTree_DestroyProxy(&tree, a);
	EXPECT_EQ(tree.root, -1);
	EXPECT_EQ(tree.nodeCount, 0);
	// A released slot becomes the head of the free list, so it is the next one handed out.
	EXPECT_EQ(tree.freeList, a);
	EXPECT_EQ(CheckTree(tree), "");
	EXPECT_EQ(NoCallsQuery(&tree).leafVisits, 0);
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeTest, EnlargingMarksAncestorsUpToFirstMarked)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	std::vector<int32_t> ids;
	for (int i = 0; i < 8; ++i)
		ids.push_back(kvDynamicTree_CreateProxy(&tree, BoxAt(3.0f * i), 1, i));

	struct Case
	{
		// Both growths must mark the ancestors. The second one leaves the ancestors' boxes as they
		// are, so an implementation that marks only the boxes it has to widen would fail there.
		const char* name;
		kvAABB (*grow)(kvAABB old, kvAABB parent);
	};
	const Case cases[] = {
		{ "beyond the parent box", [](kvAABB old, kvAABB) { return kvAABB{ old.lowerBound, kvAdd(old.upperBound, { 0, 0, 50 }) }; } },
		{ "within the parent box", [](kvAABB, kvAABB parent) { return parent; } },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A full rebuild clears the marks left by the previous case. It may also rearrange the
		// internal nodes, so the parent is looked up afterwards, whereas the leaf keeps its id.
		kvDynamicTree_Rebuild(&tree, true);
		int32_t leaf = ids[3];
		int32_t parent = tree.nodes[leaf].parent;
		kvAABB parentBox = tree.nodes[parent].aabb;
		kvAABB grown = c.grow(tree.nodes[leaf].aabb, parentBox);
		// Within-the-parent case must still not be contained in the old leaf box.
		ASSERT_FALSE(Contains(tree.nodes[leaf].aabb, grown));
		kvDynamicTree_EnlargeProxy(&tree, leaf, grown);

		EXPECT_EQ(tree.nodes[leaf].flags & KV_TREE_NODE_ENLARGED, 0);
		// Climbs all the way to the root, so a gap in the marks or a box left too small higher up
		// is found, not just one at the direct parent.
		for (int32_t i = parent; i != -1; i = tree.nodes[i].parent)
		{
			EXPECT_NE(tree.nodes[i].flags & KV_TREE_NODE_ENLARGED, 0) << "node " << i;
			EXPECT_TRUE(Contains(tree.nodes[i].aabb, grown));
		}
		EXPECT_EQ(CheckTree(tree), "");
	}

	// The partial rebuild clears every mark.
	kvDynamicTree_Rebuild(&tree, false);
	EXPECT_EQ(CheckTree(tree, true), "");
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeTest, RebuildKeepsUnenlargedTreeAndFullBuildCollectsAllProxies)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	for (int i = 0; i < 20; ++i)
		kvDynamicTree_CreateProxy(&tree, BoxAt(1.5f * i), 1, i);

	// Copies all slots, free ones included, so the comparison below shows that the partial rebuild
	// wrote nothing to the node array.
	std::vector<kvTreeNode> before(tree.nodes, tree.nodes + tree.nodeCapacity);
	int32_t root = tree.root;
	// With no marks the root itself is the only subtree collected, so the count is 1 and nothing
	// is rebuilt.
	EXPECT_EQ(kvDynamicTree_Rebuild(&tree, false), 1);
	EXPECT_EQ(tree.root, root);
	EXPECT_EQ(memcmp(before.data(), tree.nodes, before.size() * sizeof(kvTreeNode)), 0);
	// Room for 20 proxies and half as many again: 30 entries of 44 bytes, which the byte count
	// adds to the header and the nodes.
	EXPECT_EQ(tree.rebuildCapacity, 30);
	EXPECT_EQ(kvDynamicTree_GetByteCount(&tree), 80 + 48 * tree.nodeCapacity + 44 * 30);

	int32_t capacity = tree.nodeCapacity;
	EXPECT_EQ(kvDynamicTree_Rebuild(&tree, true), 20);
	EXPECT_EQ(tree.nodeCapacity, capacity);
	EXPECT_EQ(CheckTree(tree, true), "");
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeTest, CoincidingCentresAreSplitInHalves)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	for (int i = 0; i < 8; ++i)
		kvDynamicTree_CreateProxy(&tree, MakeBox(-1.0f - i, -1, -1, 1.0f + i, 1, 1), 1, i);
	// The boxes differ in width but share the centre 0, so no split position can separate them.
	// Halving the list goes 8, 4, 2, 1, which gives height 3; a one-sided split would give up to
	// 7.
	EXPECT_EQ(kvDynamicTree_Rebuild(&tree, true), 8);
	EXPECT_EQ(kvDynamicTree_GetHeight(&tree), 3);
	EXPECT_EQ(CheckTree(tree, true), "");
	kvDynamicTree_Destroy(&tree);
}

// The randomized life of a tree, checked against a plain list of proxies after every step.
TEST_F(DynamicTreeTest, RandomOperationsKeepInvariantsAndMatchBruteForce)
{
	// A fixed seed makes a failure repeatable, and the trace prints it together with the step.
	const uint32_t seed = 20261221;
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 rng(seed);

	kvDynamicTree tree = kvDynamicTree_Create(0);
	std::map<int32_t, Proxy> proxies;
	uint64_t nextUser = 1;

	for (int step = 0; step < 3000; ++step)
	{
		int op = (int)(rng() % 100);
		std::vector<int32_t> ids;
		for (auto& kv : proxies)
			ids.push_back(kv.first);
		// With no live proxy there is nothing to pick, and -1 sends the step to the create branch
		// whatever op says.
		int32_t pick = ids.empty() ? -1 : ids[rng() % ids.size()];

		// The thresholds share out 100 values: 35 create, 20 destroy, 15 move, 18 enlarge, 4
		// change the category, 6 rebuild partly and 2 rebuild fully. More creates than destroys
		// let the tree grow over the run.
		if (op < 35 || pick == -1)
		{
			Proxy p = { RandomBox(rng), RandomCategory(rng), nextUser++ };
			int32_t id = kvDynamicTree_CreateProxy(&tree, p.box, p.category, p.user);
			// Slots are recycled, so an id may come back after its proxy was destroyed, but never
			// while the map still holds it.
			ASSERT_EQ(proxies.count(id), 0u) << "id reused while alive";
			proxies[id] = p;
		}
		else if (op < 55)
		{
			kvDynamicTree_DestroyProxy(&tree, pick);
			proxies.erase(pick);
		}
		else if (op < 70)
		{
			proxies[pick].box = RandomBox(rng);
			kvDynamicTree_MoveProxy(&tree, pick, proxies[pick].box);
		}
		else if (op < 88)
		{
			// Enlarging requires a box not contained in the old one. The union may equal the old
			// box when the random one lies inside it, and then pushing out one face restores the
			// precondition.
			kvAABB b = kvAABB_Union(proxies[pick].box, RandomBox(rng));
			if (Contains(proxies[pick].box, b))
				b.upperBound.x += 1.0f;
			proxies[pick].box = b;
			kvDynamicTree_EnlargeProxy(&tree, pick, b);
		}
		else if (op < 92)
		{
			proxies[pick].category = RandomCategory(rng);
			kvDynamicTree_SetCategoryBits(&tree, pick, proxies[pick].category);
			EXPECT_EQ(kvDynamicTree_GetCategoryBits(&tree, pick), proxies[pick].category);
		}
		else if (op < 98)
		{
			kvDynamicTree_Rebuild(&tree, false);
			ASSERT_EQ(CheckTree(tree, true), "") << "step " << step;
		}
		else
		{
			EXPECT_EQ(kvDynamicTree_Rebuild(&tree, true), (int32_t)proxies.size());
			ASSERT_EQ(CheckTree(tree, true), "") << "step " << step;
		}

		ASSERT_EQ(CheckTree(tree), "") << "step " << step << " op " << op;
		ASSERT_EQ(kvDynamicTree_GetProxyCount(&tree), (int32_t)proxies.size());
		for (auto& [id, p] : proxies)
		{
			// Leaf boxes are stored bit for bit, with no margin added. Running this after each
			// step also shows that growth and both rebuilds leave ids, boxes and user data of the
			// proxies alone.
			ASSERT_EQ(memcmp(&tree.nodes[id].aabb, &p.box, sizeof(kvAABB)), 0) << "proxy box " << id;
			ASSERT_EQ(tree.nodes[id].userData, p.user);
		}

		if (step % 10 == 0)
		{
			SCOPED_TRACE("step " + std::to_string(step));
			CompareQueries(tree, proxies, rng);
			// Stops at the first bad step, as later ones would mostly repeat the same failure.
			if (HasFailure())
				break;
		}
	}
	kvDynamicTree_Destroy(&tree);
}

// Traversal semantics

TEST_F(DynamicTreeTest, EmptyTreesAnswerNothing)
{
	kvDynamicTree trees[2];
	trees[0] = kvDynamicTree_Create(4);
	// The zeroed record has root 0 and no node array, not the -1 of a created tree. A traversal
	// that judged emptiness by the root alone would read slot 0 through a null pointer, so it has
	// to look at the node count.
	memset(&trees[1], 0, sizeof(kvDynamicTree));
	for (kvDynamicTree& tree : trees)
	{
		kvTreeStats s = NoCallsQuery(&tree);
		EXPECT_EQ(s.nodeVisits, 0);
		Collector col;
		kvRayCastInput ray = { { 0, 0, 0 }, { 1, 0, 0 }, 1.0f };
		s = kvDynamicTree_RayCast(&tree, &ray, ~0ull, false, CollectRay, &col);
		EXPECT_EQ(s.nodeVisits + s.leafVisits, 0);
		kvBoxCastInput cast = { BoxAt(0.0f), { 1, 0, 0 }, 1.0f };
		s = kvDynamicTree_BoxCast(&tree, &cast, ~0ull, false, CollectBoxCast, &col);
		EXPECT_EQ(s.nodeVisits + s.leafVisits, 0);
		float best = 5.0f;
		s = kvDynamicTree_QueryClosest(&tree, { 0, 0, 0 }, ~0ull, false, CollectClosest, &col, &best);
		EXPECT_EQ(s.nodeVisits + s.leafVisits, 0);
		// The search bound belongs to the caller and must come back unchanged when nothing was
		// searched.
		EXPECT_EQ(best, 5.0f);
		EXPECT_TRUE(col.ids.empty());
	}
	kvDynamicTree_Destroy(&trees[0]);
}

TEST_F(DynamicTreeTest, CategoryFilterModes)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	int32_t none = kvDynamicTree_CreateProxy(&tree, BoxAt(0.0f), 0, 0);
	int32_t some = kvDynamicTree_CreateProxy(&tree, BoxAt(0.5f), 0x5, 0);
	int32_t every = kvDynamicTree_CreateProxy(&tree, BoxAt(1.0f), ~0ull, 0);

	struct Case
	{
		const char* name;
		uint64_t mask;
		bool all;
		std::vector<int32_t> expected;
	};
	// The proxies hold 0, 0x5 and all 64 bits. Category 0 is expected in no case. For mask 0x3,
	// 0x5 shares bit 0x1 but lacks 0x2, so it fails when all bits are asked for.
	const Case cases[] = {
		{ "any bit of all ones", ~0ull, false, { some, every } },
		{ "all 64 bits", ~0ull, true, { every } },
		{ "any of 0x4", 0x4, false, { some, every } },
		{ "all of 0x5", 0x5, true, { some, every } },
		{ "all of 0x3", 0x3, true, { every } },
	};
	(void)none;
	for (const Case& c : cases)
	{
		Collector col;
		kvDynamicTree_Query(&tree, MakeBox(-5, -5, -5, 5, 5, 5), c.mask, c.all, CollectQuery, &col);
		EXPECT_EQ(Sorted(col.ids), Sorted(c.expected)) << c.name;
	}
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeTest, QueryStopsAndTouchingBoxesOverlap)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	for (int i = 0; i < 6; ++i)
		kvDynamicTree_CreateProxy(&tree, BoxAt(2.0f * i), 1, i);

	Collector touching;
	// The query box ends at the origin, where the first proxy begins, so they share a single
	// corner point. That counts as overlap, and the next proxy starts at x = 2.
	kvDynamicTree_Query(&tree, MakeBox(-1, -1, -1, 0, 0, 0), ~0ull, false, CollectQuery, &touching);
	EXPECT_EQ(touching.ids.size(), 1u);

	Collector stop;
	stop.stopAfter = 1;
	kvTreeStats s = kvDynamicTree_Query(&tree, MakeBox(-1, -1, -1, 20, 2, 2), ~0ull, false, CollectQuery, &stop);
	EXPECT_EQ(s.leafVisits, 1);
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeTest, ClosestQueryBoundsAndOverlappingProxies)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	int32_t a = kvDynamicTree_CreateProxy(&tree, MakeBox(-1, -1, -1, 1, 1, 1), 1, 0);
	int32_t b = kvDynamicTree_CreateProxy(&tree, MakeBox(-2, -2, -2, 0.5f, 0.5f, 0.5f), 1, 0);
	kvDynamicTree_CreateProxy(&tree, BoxAt(10.0f), 1, 0);

	Collector col;
	col.clipValue = 0.25f;
	// The origin lies inside the root box, so its distance is 0, which is not below the bound 0.
	// The root is popped and counted but rejected, giving one node visit and no leaf.
	float best = 0.0f;
	kvTreeStats s = kvDynamicTree_QueryClosest(&tree, { 0, 0, 0 }, ~0ull, false, CollectClosest, &col, &best);
	EXPECT_EQ(s.nodeVisits, 1);
	EXPECT_EQ(s.leafVisits, 0);

	// Both boxes contain the point; the callback keeps returning a positive distance.
	best = KV_FLT_MAX;
	// After the first call lowers the bound to 0.25, the other containing box still has distance 0
	// and must be visited. The box at x = 10 is 100 away in squared distance and must not be.
	// Reusing col works because the query above made no call.
	kvDynamicTree_QueryClosest(&tree, { 0, 0, 0 }, ~0ull, false, CollectClosest, &col, &best);
	EXPECT_EQ(Sorted(col.ids), Sorted({ a, b }));
	EXPECT_EQ(best, 0.25f);
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeTest, RayCallbackClipsIgnoresAndStops)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	for (int i = 1; i <= 9; ++i)
		kvDynamicTree_CreateProxy(&tree, MakeBox((float)i, -0.5f, -0.5f, i + 0.5f, 0.5f, 0.5f), 1, i);
	kvRayCastInput ray = { { 0, 0, 0 }, { 10, 0, 0 }, 1.0f };

	// Clip to one half: no later callback sees more than 0.5 or a box beyond x = 5.
	Collector clip;
	clip.clipValue = 0.5f;
	kvDynamicTree_RayCast(&tree, &ray, ~0ull, false, CollectRay, &clip);
	ASSERT_FALSE(clip.ids.empty());
	// Starts at 1 because the first callback still sees the full limit of 1. Later ones also
	// return 0.5, which equals the limit by then and so changes nothing.
	for (size_t i = 1; i < clip.ids.size(); ++i)
	{
		EXPECT_EQ(clip.maxFractions[i], 0.5f);
		EXPECT_LE(tree.nodes[clip.ids[i]].aabb.lowerBound.x, 5.0f);
	}

	Collector ignore;
	ignore.clipValue = -1.0f;
	kvTreeStats s = kvDynamicTree_RayCast(&tree, &ray, ~0ull, false, CollectRay, &ignore);
	EXPECT_EQ(ignore.ids.size(), 9u);
	EXPECT_EQ(s.leafVisits, 9);
	for (float f : ignore.maxFractions)
		EXPECT_EQ(f, 1.0f);

	Collector beyond;
	// A value above the current limit must not lengthen the ray; it is ignored, and all nine boxes
	// are reported as if -1 had been returned.
	beyond.clipValue = 2.0f;
	kvDynamicTree_RayCast(&tree, &ray, ~0ull, false, CollectRay, &beyond);
	EXPECT_EQ(beyond.ids.size(), 9u);

	Collector stop;
	// The first call returns the default -1 and the second returns 0, so exactly two leaves are
	// visited.
	stop.stopAfter = 2;
	s = kvDynamicTree_RayCast(&tree, &ray, ~0ull, false, CollectRay, &stop);
	EXPECT_EQ(s.leafVisits, 2);
	EXPECT_EQ(stop.ids.size(), 2u);

	// The box cast ignores a clip equal to the current maximum.
	Collector boxClip;
	boxClip.clipValue = 1.0f;
	kvBoxCastInput cast = { MakeBox(-0.1f, -0.1f, -0.1f, 0.1f, 0.1f, 0.1f), { 10, 0, 0 }, 1.0f };
	kvDynamicTree_BoxCast(&tree, &cast, ~0ull, false, CollectBoxCast, &boxClip);
	EXPECT_EQ(boxClip.ids.size(), 9u);

	// A ray without translation reports the boxes that contain its origin.
	kvRayCastInput still = { { 3.25f, 0, 0 }, { 0, 0, 0 }, 1.0f };
	Collector point;
	kvDynamicTree_RayCast(&tree, &still, ~0ull, false, CollectRay, &point);
	ASSERT_EQ(point.ids.size(), 1u);
	EXPECT_EQ(tree.nodes[point.ids[0]].userData, 3u);
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeTest, EquidistantChildrenOrder)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	// The centres lie at x = -0.25 and 0.25, values a float holds exactly, so both squared
	// distances from the origin are exactly 0.0625 and the tie is real.
	int32_t a = kvDynamicTree_CreateProxy(&tree, MakeBox(-1.0f, -1, -1, 0.5f, 1, 1), 1, 0);
	int32_t b = kvDynamicTree_CreateProxy(&tree, MakeBox(-0.5f, -1, -1, 1.0f, 1, 1), 1, 0);
	ASSERT_EQ(tree.nodes[tree.root].child1, a);

	Collector ray;
	kvRayCastInput input = { { 0, 0, 0 }, { 0, 5, 0 }, 1.0f };
	kvDynamicTree_RayCast(&tree, &input, ~0ull, false, CollectRay, &ray);
	// On a tie the casts visit child2 first while the closest query further down visits child1
	// first. Callers that clip can see this order, so it is fixed here for each traversal.
	EXPECT_EQ(ray.ids, (std::vector<int32_t>{ b, a }));

	Collector box;
	kvBoxCastInput cast = { MakeBox(-0.1f, -0.1f, -0.1f, 0.1f, 0.1f, 0.1f), { 0, 5, 0 }, 1.0f };
	kvDynamicTree_BoxCast(&tree, &cast, ~0ull, false, CollectBoxCast, &box);
	EXPECT_EQ(box.ids, (std::vector<int32_t>{ b, a }));

	Collector closest;
	closest.clipValue = 1.0f;
	float best = KV_FLT_MAX;
	kvDynamicTree_QueryClosest(&tree, { 0, 0, 0 }, ~0ull, false, CollectClosest, &closest, &best);
	EXPECT_EQ(closest.ids, (std::vector<int32_t>{ a, b }));
	kvDynamicTree_Destroy(&tree);
}

// A chain of internal nodes, each with one leaf, much deeper than the fixed traversal stack.
kvDynamicTree MakeChainTree(int32_t leafCount, bool leafFirst, bool enlarged)
{
	kvDynamicTree tree = kvDynamicTree_Create(leafCount);
	kvTreeNode* nodes = tree.nodes;
	// Internal nodes fill the first slots and leaves the rest. For 4 leaves, slots 0 to 2 are
	// internal and 3 to 6 are leaves 0 to 3.
	int32_t internalCount = leafCount - 1;
	// Internal node k at slot k covers leaves k..n-1; leaf k sits at slot internalCount + k.
	for (int32_t k = 0; k < leafCount; ++k)
	{
		kvTreeNode& leaf = nodes[internalCount + k];
		memset(&leaf, 0, sizeof(leaf));
		leaf.aabb = BoxAt((float)k);
		leaf.categoryBits = 1;
		leaf.userData = (uint64_t)k;
		// Leaf k hangs from internal node k, except for the last leaf, which has no internal node
		// of its own and shares the deepest one. With 4 leaves, leaf 3 gets parent 2, as leaf 2
		// does.
		leaf.parent = k < internalCount ? k : internalCount - 1;
		leaf.flags = KV_TREE_NODE_ALLOCATED | KV_TREE_NODE_LEAF;
	}
	// Runs from the deepest node up, since each box and height is computed from children that must
	// already be complete.
	for (int32_t k = internalCount - 1; k >= 0; --k)
	{
		kvTreeNode& n = nodes[k];
		int32_t leafSlot = internalCount + k;
		// The child that continues the chain is the next internal node; at the bottom it is the
		// last leaf. For 4 leaves and k = 2 that is slot 3 + 4 - 1 = 6.
		int32_t rest = k + 1 < internalCount ? k + 1 : internalCount + leafCount - 1;
		n.child1 = leafFirst ? leafSlot : rest;
		n.child2 = leafFirst ? rest : leafSlot;
		n.aabb = kvAABB_Union(nodes[n.child1].aabb, nodes[n.child2].aabb);
		n.categoryBits = 1;
		// Gives -1 for slot 0, which makes it a proper root.
		n.parent = k - 1;
		n.height = (uint16_t)(std::max(nodes[n.child1].height, nodes[n.child2].height) + 1);
		n.flags = KV_TREE_NODE_ALLOCATED | (enlarged ? KV_TREE_NODE_ENLARGED : 0);
	}
	int32_t used = 2 * leafCount - 1;
	tree.root = 0;
	tree.nodeCount = used;
	tree.proxyCount = leafCount;
	// Slots past the used ones keep the ascending links that creation gave them, so pointing the
	// head at the first unused slot is enough to form a valid free list.
	tree.freeList = used < tree.nodeCapacity ? used : -1;
	return tree;
}

TEST_F(DynamicTreeTest, DeepTreesAreTraversedAndRebuiltWhole)
{
	const int32_t n = 3000;
	// Both child orders are needed: depending on which child is popped first, the leaves are
	// either handled at once or wait on the stack while the chain is descended, and only the
	// second makes the stack deep.
	for (bool leafFirst : { true, false })
	{
		SCOPED_TRACE(leafFirst ? "leaf first" : "leaf second");
		kvDynamicTree tree = MakeChainTree(n, leafFirst, true);
		ASSERT_TRUE(kvIsValidTreeNodes(tree.nodes, tree.nodeCapacity, tree.root, tree.nodeCount, tree.proxyCount, tree.freeList));
		ASSERT_EQ(CheckTree(tree), "");

		Collector query;
		kvDynamicTree_Query(&tree, MakeBox(-1, -1, -1, n + 1.0f, 2, 2), ~0ull, false, CollectQuery, &query);
		EXPECT_EQ(query.ids.size(), (size_t)n);

		// From the far end the inner child is nearer, so the leaves pile up on the stack.
		for (float from : { -1.0f, n + 1.0f })
		{
			Collector ray;
			// The translation crosses the whole row from either end. With n = 3000, from = -1
			// gives 3002 and from = 3001 gives 3002 - 6004 = -3002, so each cast passes all
			// leaves.
			kvRayCastInput input = { { from, 0.5f, 0.5f }, { n + 2.0f - 2.0f * (from + 1.0f), 0, 0 }, 1.0f };
			kvDynamicTree_RayCast(&tree, &input, ~0ull, false, CollectRay, &ray);
			EXPECT_EQ(ray.ids.size(), (size_t)n);

			Collector box;
			kvBoxCastInput cast = { MakeBox(from - 0.1f, 0.4f, 0.4f, from + 0.1f, 0.6f, 0.6f), input.translation, 1.0f };
			kvDynamicTree_BoxCast(&tree, &cast, ~0ull, false, CollectBoxCast, &box);
			EXPECT_EQ(box.ids.size(), (size_t)n);

			Collector closest;
			// Returning the largest value never tightens the bound, so nothing is pruned and each
			// leaf has to be reported.
			closest.clipValue = KV_FLT_MAX;
			float best = KV_FLT_MAX;
			kvDynamicTree_QueryClosest(&tree, { from, 0.5f, 0.5f }, ~0ull, false, CollectClosest, &closest, &best);
			EXPECT_EQ(closest.ids.size(), (size_t)n);
		}

		// All internal nodes are marked, so even a partial rebuild takes the chain apart
		// completely and collects each leaf.
		EXPECT_EQ(kvDynamicTree_Rebuild(&tree, false), n);
		EXPECT_EQ(CheckTree(tree, true), "");
		Collector after;
		kvDynamicTree_Query(&tree, MakeBox(-1, -1, -1, n + 1.0f, 2, 2), ~0ull, false, CollectQuery, &after);
		EXPECT_EQ(after.ids.size(), (size_t)n);
		kvDynamicTree_Destroy(&tree);
	}
}

// Tree file

class DynamicTreeFileTest : public DynamicTreeTest
{
protected:
	void TearDown() override
	{
		// Runs after failed assertions too, so a test that stops early leaves no file behind.
		remove(m_path.c_str());
		DynamicTreeTest::TearDown();
	}

	std::string m_path = TempPath("file.bin");
};

TEST_F(DynamicTreeFileTest, FreshTreeSavesHeaderAndEverySlot)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	kvDynamicTree_Save(&tree, m_path.c_str());
	std::vector<uint8_t> bytes = ReadFile(m_path);
	ASSERT_EQ(bytes.size(), 1568u);
	uint64_t magic;
	memcpy(&magic, bytes.data(), 8);
	EXPECT_EQ(magic, KV_DYNAMIC_TREE_MAGIC);
	for (int i = 8; i < 16; ++i)
		EXPECT_EQ(bytes[i], 0);
	// The header's fields up to the free list end at byte 36. The rest of the record, which holds
	// pointers and scratch sizes in memory, must be written as zeros, since such values mean
	// nothing in another process.
	for (int i = 36; i < 80; ++i)
		EXPECT_EQ(bytes[i], 0);

	kvDynamicTree loaded = kvDynamicTree_Load(m_path.c_str(), 1.0f);
	EXPECT_EQ(loaded.root, -1);
	EXPECT_EQ(loaded.freeList, 0);
	ASSERT_EQ(loaded.nodeCapacity, 31);
	for (int i = 0; i < 31; ++i)
	{
		// An untouched tree's free list links the slots in ascending order and ends with -1 in
		// slot 30. The unused slots are saved too, so this order survives the file.
		EXPECT_EQ(loaded.nodes[i].next, i < 30 ? i + 1 : -1);
		EXPECT_EQ(loaded.nodes[i].aabb.upperBound.x, 0.0f);
	}
	kvDynamicTree_Destroy(&loaded);
	kvDynamicTree_Destroy(&tree);
}

TEST_F(DynamicTreeFileTest, SavedTreeLoadsAtScaleAndAnswersLikeOriginal)
{
	const uint32_t seed = 777;
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 rng(seed);

	kvDynamicTree tree = kvDynamicTree_Create(0);
	std::map<int32_t, Proxy> proxies;
	for (int i = 0; i < 300; ++i)
	{
		Proxy p = { RandomBox(rng), RandomCategory(rng), (uint64_t)i * 3 };
		proxies[kvDynamicTree_CreateProxy(&tree, p.box, p.category, p.user)] = p;
	}
	for (int i = 0; i < 100; ++i)
	{
		// Draws any slot; free slots and internal nodes are not in the map and are skipped, so
		// fewer than 100 changes are made.
		int32_t id = (int32_t)(rng() % (uint32_t)tree.nodeCapacity);
		if (proxies.count(id) == 0)
			continue;
		if (i % 2)
		{
			kvDynamicTree_DestroyProxy(&tree, id);
			proxies.erase(id);
		}
		else
		{
			proxies[id].box = kvAABB_Union(proxies[id].box, RandomBox(rng));
			// The union may equal the old box, and the added unit on y makes sure the new box
			// reaches outside it, as enlarging requires.
			proxies[id].box.upperBound.y += 1.0f;
			kvDynamicTree_EnlargeProxy(&tree, id, proxies[id].box);
		}
	}
	// Besides clearing the marks, this allocates rebuild scratch in the original. The file size
	// below shows that the scratch is not saved, and the loaded tree is expected to start without
	// it.
	kvDynamicTree_Rebuild(&tree, false);
	kvDynamicTree_Save(&tree, m_path.c_str());
	ASSERT_EQ(ReadFile(m_path).size(), 80u + 48u * (size_t)tree.nodeCapacity);

	for (float scale : { 1.0f, 2.0f })
	{
		SCOPED_TRACE("scale " + std::to_string(scale));
		kvDynamicTree loaded = kvDynamicTree_Load(m_path.c_str(), scale);
		ASSERT_EQ(loaded.nodeCapacity, tree.nodeCapacity);
		EXPECT_EQ(loaded.root, tree.root);
		EXPECT_EQ(loaded.freeList, tree.freeList);
		EXPECT_EQ(loaded.rebuildCapacity, 0);
		EXPECT_EQ(loaded.leafIndices, nullptr);
		for (int32_t i = 0; i < tree.nodeCapacity; ++i)
		{
			const kvTreeNode& a = tree.nodes[i];
			const kvTreeNode& b = loaded.nodes[i];
			// Multiplying by 1 or 2 is exact in binary floating point at these sizes, so equality
			// is fair, and parent boxes still contain their children after scaling.
			EXPECT_EQ(b.aabb.lowerBound.x, scale * a.aabb.lowerBound.x);
			EXPECT_EQ(b.aabb.upperBound.z, scale * a.aabb.upperBound.z);
			// The box takes the first 24 of a node's 48 bytes. The other 24 hold what scaling must
			// not touch: category, links, height and flags.
			EXPECT_EQ(memcmp((const uint8_t*)&a + 24, (const uint8_t*)&b + 24, 24), 0) << "slot " << i;
		}

		// A fresh copy per scale, because the loop body adds proxies that belong only to this
		// loaded tree.
		std::map<int32_t, Proxy> scaled = proxies;
		for (auto& kv : scaled)
		{
			kv.second.box.lowerBound = kvMulSV(scale, kv.second.box.lowerBound);
			kv.second.box.upperBound = kvMulSV(scale, kv.second.box.upperBound);
		}
		EXPECT_EQ(CheckTree(loaded), "");
		for (int i = 0; i < 10; ++i)
			CompareQueries(loaded, scaled, rng, scale);

		// The loaded tree accepts new proxies and rebuilds.
		for (int i = 0; i < 50; ++i)
		{
			Proxy p = { RandomBox(rng), RandomCategory(rng), 9000u + i };
			scaled[kvDynamicTree_CreateProxy(&loaded, p.box, p.category, p.user)] = p;
		}
		EXPECT_EQ(kvDynamicTree_Rebuild(&loaded, true), (int32_t)scaled.size());
		EXPECT_GT(loaded.rebuildCapacity, 0);
		EXPECT_EQ(CheckTree(loaded, true), "");
		CompareQueries(loaded, scaled, rng, scale);
		kvDynamicTree_Destroy(&loaded);
	}
	kvDynamicTree_Destroy(&tree);
}

// A small valid file to corrupt: a handful of proxies in a 31-slot tree.
std::vector<uint8_t> SmallTreeFile(const std::string& path)
{
	// Five proxies make 9 nodes, so 22 slots stay free and the file has both tree nodes and free
	// slots to damage. The tree is destroyed before returning; only the bytes are needed.
	kvDynamicTree tree = kvDynamicTree_Create(0);
	for (int i = 0; i < 5; ++i)
		kvDynamicTree_CreateProxy(&tree, BoxAt(2.0f * i), 1, i);
	kvDynamicTree_Save(&tree, path.c_str());
	kvDynamicTree_Destroy(&tree);
	return ReadFile(path);
}

TEST_F(DynamicTreeFileTest, TruncatedTreeFileIsRefused)
{
	std::vector<uint8_t> bytes = SmallTreeFile(m_path);
	ASSERT_EQ(bytes.size(), 1568u);
	// Shortest last, so each step only cuts the file.
	for (size_t length = bytes.size(); length-- > 0;)
	{
		ASSERT_EQ(truncate(m_path.c_str(), (off_t)length), 0);
		kvDynamicTree loaded = kvDynamicTree_Load(m_path.c_str(), 1.0f);
		ASSERT_TRUE(IsAllZero(loaded)) << "length " << length;
	}
	// The last cut left the file empty. Restoring the bytes and loading them proves that the
	// refusals came from the length alone.
	WriteFile(m_path, bytes);
	kvDynamicTree loaded = kvDynamicTree_Load(m_path.c_str(), 1.0f);
	EXPECT_EQ(loaded.proxyCount, 5);
	kvDynamicTree_Destroy(&loaded);

	EXPECT_TRUE(IsAllZero(kvDynamicTree_Load(TempPath("missing").c_str(), 1.0f)));
}

TEST_F(DynamicTreeFileTest, BadMagicIsRefused)
{
	std::vector<uint8_t> bytes = SmallTreeFile(m_path);
	for (int i = 0; i < 8; ++i)
	{
		std::vector<uint8_t> bad = bytes;
		// Flips one bit in one byte at a time, so a comparison that skipped any of the eight magic
		// bytes would let a file through.
		bad[i] ^= 0x01;
		WriteFile(m_path, bad);
		EXPECT_TRUE(IsAllZero(kvDynamicTree_Load(m_path.c_str(), 1.0f))) << "byte " << i;
	}
}

TEST_F(DynamicTreeFileTest, CorruptedTreeFilesAreRefused)
{
	std::vector<uint8_t> bytes = SmallTreeFile(m_path);
	kvDynamicTree header;
	memcpy(&header, bytes.data(), 80);
	const int32_t root = header.root;
	const size_t rootAt = 80 + 48 * (size_t)root;
	// A new tree's free list starts at slot 0 and no rebuild ran before the save, so the first
	// proxy is taken to sit there as a leaf.
	const int32_t leaf = 0;
	const size_t leafAt = 80 + 48 * (size_t)leaf;
	// Byte position of the first free slot. Nodes follow the 80-byte header at 48 bytes each.
	const size_t freeAt = 80 + 48 * (size_t)header.freeList;

	// The setters copy bytes with memcpy, so no typed pointer is formed into the byte vector.
	// Header fields lie at 16 root, 20 node count, 24 capacity, 28 proxy count and 32 free list.
	// Within a node, 32 and 36 are the children, 40 the parent or next free link, 44 the height
	// and 46 the flags.
	auto setI32 = [](std::vector<uint8_t>& b, size_t at, int32_t v) { memcpy(b.data() + at, &v, 4); };
	auto setF32 = [](std::vector<uint8_t>& b, size_t at, float v) { memcpy(b.data() + at, &v, 4); };
	auto setU16 = [](std::vector<uint8_t>& b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); };

	struct Case
	{
		const char* name;
		std::function<void(std::vector<uint8_t>&)> corrupt;
	};
	// Each case changes a single field. A capacity of 32 would need 80 + 48 * 32 = 1616 bytes
	// where the file has 1568. With 5 leaves and 9 nodes, a count of 8, or 4 or 6 leaves, breaks
	// the relation between the two.
	const Case cases[] = {
		{ "capacity beyond the file", [&](auto& b) { setI32(b, 24, 32); } },
		{ "huge capacity", [&](auto& b) { setI32(b, 24, 0x7FFFFFFF); } },
		{ "negative capacity", [&](auto& b) { setI32(b, 24, -1); } },
		{ "node count beyond capacity", [&](auto& b) { setI32(b, 20, 40); } },
		{ "negative node count", [&](auto& b) { setI32(b, 20, -3); } },
		{ "leaf count too high", [&](auto& b) { setI32(b, 28, 6); } },
		{ "leaf count too low", [&](auto& b) { setI32(b, 28, 4); } },
		{ "node count off by one", [&](auto& b) { setI32(b, 20, 8); } },
		{ "root out of range", [&](auto& b) { setI32(b, 16, 31); } },
		{ "root negative", [&](auto& b) { setI32(b, 16, -2); } },
		{ "root on a free slot", [&](auto& b) { setI32(b, 16, header.freeList); } },
		{ "empty root with nodes", [&](auto& b) { setI32(b, 16, -1); } },
		{ "child out of range", [&](auto& b) { setI32(b, rootAt + 32, 1000); } },
		{ "negative child", [&](auto& b) { setI32(b, rootAt + 36, -1); } },
		{ "child is the root", [&](auto& b) { setI32(b, rootAt + 32, root); } },
		{ "both children alike", [&](auto& b) { memcpy(b.data() + rootAt + 36, b.data() + rootAt + 32, 4); } },
		{ "root with a parent", [&](auto& b) { setI32(b, rootAt + 40, leaf); } },
		{ "parent link wrong", [&](auto& b) { setI32(b, leafAt + 40, 30); } },
		{ "parent out of range", [&](auto& b) { setI32(b, leafAt + 40, 99999); } },
		{ "free list out of range", [&](auto& b) { setI32(b, 32, 31); } },
		{ "free list into the tree", [&](auto& b) { setI32(b, 32, root); } },
		{ "free list cycle", [&](auto& b) { setI32(b, freeAt + 40, header.freeList); } },
		{ "free list ends early", [&](auto& b) { setI32(b, freeAt + 40, -1); } },
		{ "free link out of range", [&](auto& b) { setI32(b, freeAt + 40, -7); } },
		{ "flags on a free slot", [&](auto& b) { setU16(b, freeAt + 46, 1); } },
		{ "unknown node flag", [&](auto& b) { setU16(b, rootAt + 46, 0x11); } },
		{ "leaf made internal", [&](auto& b) { setU16(b, leafAt + 46, KV_TREE_NODE_ALLOCATED); } },
		{ "unallocated tree node", [&](auto& b) { setU16(b, leafAt + 46, KV_TREE_NODE_LEAF); } },
		{ "wrong height", [&](auto& b) { setU16(b, rootAt + 44, 9); } },
		{ "leaf with height", [&](auto& b) { setU16(b, leafAt + 44, 1); } },
		{ "NaN box", [&](auto& b) { setF32(b, leafAt + 0, NAN); } },
		{ "infinite box", [&](auto& b) { setF32(b, rootAt + 16, INFINITY); } },
		{ "infinite free slot box", [&](auto& b) { setF32(b, freeAt + 4, -INFINITY); } },
		{ "box overflowing at scale 2", [&](auto& b) { setF32(b, leafAt + 12, 3e38f); } },
	};

	LogCapture log;
	for (const Case& c : cases)
	{
		// Each case starts from the good bytes, so one case's damage cannot hide another's.
		std::vector<uint8_t> bad = bytes;
		c.corrupt(bad);
		WriteFile(m_path, bad);
		size_t lines = log.Count();
		// Loaded at scale 2 for the sake of the last case: 3e38 is a finite float, but doubled it
		// passes the largest one, about 3.4e38, and turns infinite.
		kvDynamicTree loaded = kvDynamicTree_Load(m_path.c_str(), 2.0f);
		EXPECT_TRUE(IsAllZero(loaded)) << c.name;
		// Exactly one line per refusal: silence would hide the reason, and a second line would
		// mean that checking went on after the load had already failed.
		EXPECT_EQ(log.Count(), lines + 1) << c.name << ": one log line";
		if (!IsAllZero(loaded))
			kvDynamicTree_Destroy(&loaded);
	}

	// The good file is put back so that the scale is the only reason left to refuse. Negative zero
	// is in the list because it equals 0 and so is not positive.
	WriteFile(m_path, bytes);
	for (float scale : { 0.0f, -1.0f, NAN, INFINITY, -0.0f })
	{
		size_t lines = log.Count();
		EXPECT_TRUE(IsAllZero(kvDynamicTree_Load(m_path.c_str(), scale))) << "scale " << scale;
		EXPECT_EQ(log.Last(), "kvDynamicTree_Load: scale must be finite and positive") << "scale " << scale;
		EXPECT_EQ(log.Count(), lines + 1) << "scale " << scale;
	}
}

TEST_F(DynamicTreeFileTest, EveryOperationIsSafeOnFailedLoad)
{
	// Three bytes are less than a header, so the load fails and returns the all-zero record the
	// rest of the test works on.
	WriteFile(m_path, { 1, 2, 3 });
	kvDynamicTree tree = kvDynamicTree_Load(m_path.c_str(), 1.0f);
	ASSERT_TRUE(IsAllZero(tree));

	EXPECT_EQ(NoCallsQuery(&tree).nodeVisits, 0);
	EXPECT_EQ(kvDynamicTree_Rebuild(&tree, false), 0);
	EXPECT_EQ(kvDynamicTree_Rebuild(&tree, true), 0);
	EXPECT_EQ(kvDynamicTree_GetHeight(&tree), 0);
	EXPECT_EQ(kvDynamicTree_GetAreaRatio(&tree), 0.0f);
	EXPECT_EQ(kvDynamicTree_GetByteCount(&tree), 80);
	EXPECT_EQ(kvDynamicTree_GetProxyCount(&tree), 0);
	EXPECT_EQ(kvDynamicTree_GetRootBounds(&tree).upperBound.x, 0.0f);
	// In a zeroed record id 0 equals both the root and the free list head, so a range check has to
	// use the capacity, which is 0. The calls must leave the record untouched, which the IsAllZero
	// check after the loop confirms.
	for (int32_t id : { -1, 0, 5 })
	{
		kvDynamicTree_DestroyProxy(&tree, id);
		kvDynamicTree_MoveProxy(&tree, id, BoxAt(0.0f));
		kvDynamicTree_EnlargeProxy(&tree, id, BoxAt(0.0f, 3.0f));
		kvDynamicTree_SetCategoryBits(&tree, id, 3);
		EXPECT_EQ(kvDynamicTree_GetCategoryBits(&tree, id), 0u);
	}
	kvDynamicTree_Validate(&tree);
	kvDynamicTree_ValidateNoEnlarged(&tree);
	EXPECT_TRUE(IsAllZero(tree));

	kvDynamicTree_Save(&tree, m_path.c_str());
	// With no slots to write, the file is the 80-byte header alone.
	EXPECT_EQ(ReadFile(m_path).size(), 80u);

	// The record becomes a working tree again.
	std::vector<int32_t> ids;
	for (int i = 0; i < 10; ++i)
		ids.push_back(kvDynamicTree_CreateProxy(&tree, BoxAt(2.0f * i), 1, i));
	EXPECT_EQ(CheckTree(tree), "");
	kvDynamicTree_DestroyProxy(&tree, ids[4]);
	EXPECT_EQ(kvDynamicTree_Rebuild(&tree, true), 9);
	EXPECT_EQ(CheckTree(tree, true), "");
	kvDynamicTree_Destroy(&tree);
	EXPECT_TRUE(IsAllZero(tree));
}

TEST_F(DynamicTreeFileTest, TinyLoadedTreeStillGrows)
{
	// One free slot: the half rule alone would never add a slot.
	std::vector<uint8_t> bytes(80 + 48, 0);
	kvDynamicTree header;
	memset(&header, 0, sizeof(header));
	header.magic = KV_DYNAMIC_TREE_MAGIC;
	header.root = -1;
	header.nodeCapacity = 1;
	header.freeList = 0;
	memcpy(bytes.data(), &header, 80);
	int32_t end = -1;
	// Offset 40 of the only node is its next link. It must be -1 to end the free list, since the
	// zero already there would point the slot at itself.
	memcpy(bytes.data() + 80 + 40, &end, 4);
	WriteFile(m_path, bytes);

	kvDynamicTree tree = kvDynamicTree_Load(m_path.c_str(), 1.0f);
	ASSERT_EQ(tree.nodeCapacity, 1);
	for (int i = 0; i < 6; ++i)
		kvDynamicTree_CreateProxy(&tree, BoxAt(2.0f * i), 1, i);
	// Six proxies need 2 * 6 - 1 = 11 slots. Half of 1 rounds down to 0, so growth must add a
	// minimum for the second create to find room.
	EXPECT_GE(tree.nodeCapacity, 11);
	EXPECT_EQ(CheckTree(tree), "");
	kvDynamicTree_Destroy(&tree);
}

namespace
{
// The log callback receives nothing but the message, so the captured text has to live in a global.
// Each message replaces the last, and tests clear it before the call they watch.
std::string g_treeLog;
void CaptureTreeLog(const char* message)
{
	g_treeLog = message;
}
} // namespace

TEST_F(DynamicTreeFileTest, FailedWriteIsLoggedAndKeepsTarget)
{
	kvDynamicTree tree = kvDynamicTree_Create(0);
	kvDynamicTree_CreateProxy(&tree, BoxAt(0.0f), 1, 0);

	const std::vector<uint8_t> original = { 'k', 'e', 'e', 'p' };
	WriteFile(m_path, original);
	// A directory under this name cannot be opened for writing, whatever rights the test runs
	// with, so a save that writes there first must fail before it touches the target.
	std::string blocker = m_path + ".tmp";
	ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);

	kvSetLogFcn(CaptureTreeLog);
	g_treeLog.clear();
	kvDynamicTree_Save(&tree, m_path.c_str());
	// The default handler is restored before the expectations, so later tests do not log into this
	// buffer.
	kvSetLogFcn(kvDefaultLogFcn);

	EXPECT_NE(g_treeLog.find(m_path), std::string::npos) << g_treeLog;
	// The old content must survive a failed save in full, neither truncated nor partly
	// overwritten.
	EXPECT_EQ(ReadFile(m_path), original);
	// TearDown removes only m_path, so the blocking directory has to be removed here.
	rmdir(blocker.c_str());

	std::string missingDir = TempPath("no_such_dir") + "/tree.bin";
	g_treeLog.clear();
	kvSetLogFcn(CaptureTreeLog);
	kvDynamicTree_Save(&tree, missingDir.c_str());
	kvSetLogFcn(kvDefaultLogFcn);
	EXPECT_FALSE(g_treeLog.empty());
	kvDynamicTree_Destroy(&tree);
}
