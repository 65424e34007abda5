// Dynamic tree: insertion, movement with the per-step partial rebuild, and the traversals.
#include "kelvo/dynamic_tree.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
// The same count and seed give the same boxes on each run, as the braces draw the random numbers
// from left to right. Sizes are added to the lower corner, so an upper bound always lies above its
// lower one.
std::vector<kvAABB> MakeBoxes(int32_t count, uint32_t seed)
{
	// Density held roughly constant: about one box per 8 cubic units.
	float side = 2.0f * cbrtf((float)count);
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> pos(-side, side);
	std::uniform_real_distribution<float> size(0.2f, 1.0f);
	std::vector<kvAABB> boxes((size_t)count);
	for (kvAABB& b : boxes)
	{
		kvVec3 lo = { pos(rng), pos(rng), pos(rng) };
		b = { lo, { lo.x + size(rng), lo.y + size(rng), lo.z + size(rng) } };
	}
	return boxes;
}

// Inserts the boxes one by one, with the index as user data. When ids is given, ids[i] is the
// proxy of boxes[i], which the moving benchmarks rely on. The caller owns the tree and must
// destroy it.
kvDynamicTree MakeTree(const std::vector<kvAABB>& boxes, std::vector<int32_t>* ids = nullptr)
{
	kvDynamicTree tree = kvDynamicTree_Create((int32_t)boxes.size());
	for (size_t i = 0; i < boxes.size(); ++i)
	{
		int32_t id = kvDynamicTree_CreateProxy(&tree, boxes[i], 1, i);
		if (ids != nullptr)
			ids->push_back(id);
	}
	return tree;
}

// The timed part covers creating the tree, all insertions and the destruction; only the boxes are
// prepared beforehand.
void BM_TreeInsert(benchmark::State& state)
{
	std::vector<kvAABB> boxes = MakeBoxes((int32_t)state.range(0), 1);
	for (auto _ : state)
	{
		kvDynamicTree tree = MakeTree(boxes);
		benchmark::DoNotOptimize(tree.root);
		kvDynamicTree_Destroy(&tree);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One simulated step, as the broad phase does it: a tenth of the shapes move a little; those that
// leave their fat box get a new fat box through enlargement, then the partial rebuild repairs the
// enlarged part of the tree.
void BM_TreeEnlargeAndRebuild(benchmark::State& state)
{
	int32_t count = (int32_t)state.range(0);
	std::vector<kvAABB> shapes = MakeBoxes(count, 2);
	// shapes holds the tight boxes and fat the enlarged ones stored in the tree. A move is at most
	// 0.05 per axis against a margin of 0.1, so one move cannot leave a fresh fat box.
	std::vector<kvAABB> fat = shapes;
	const float margin = 0.1f;
	for (kvAABB& b : fat)
		b = { kvSub(b.lowerBound, { margin, margin, margin }), kvAdd(b.upperBound, { margin, margin, margin }) };
	std::vector<int32_t> ids;
	kvDynamicTree tree = MakeTree(fat, &ids);
	std::mt19937 rng(3);
	std::uniform_real_distribution<float> step(-0.05f, 0.05f);
	int64_t enlarged = 0;
	for (auto _ : state)
	{
		for (int32_t i = 0; i < count / 10; ++i)
		{
			// Drawn with repetition, so a shape may move twice in one step and slightly fewer than
			// a tenth may move.
			int32_t k = (int32_t)(rng() % (uint32_t)count);
			kvVec3 d = { step(rng), step(rng), step(rng) };
			shapes[k] = { kvAdd(shapes[k].lowerBound, d), kvAdd(shapes[k].upperBound, d) };
			if (kvAABB_Contains(fat[k], shapes[k]))
				continue;
			// The new fat box is centred on the moved shape, and fat[k] is updated with the tree
			// so that the next containment test uses the box the tree holds. The shape has just
			// left the old box, so the new one is never inside it.
			fat[k] = { kvSub(shapes[k].lowerBound, { margin, margin, margin }), kvAdd(shapes[k].upperBound, { margin, margin, margin }) };
			kvDynamicTree_EnlargeProxy(&tree, ids[k], fat[k]);
			enlarged += 1;
		}
		// false asks for the partial rebuild; the full rebuild benchmark passes true.
		benchmark::DoNotOptimize(kvDynamicTree_Rebuild(&tree, false));
	}
	state.counters["enlargedPerStep"] = (double)enlarged / (double)state.iterations();
	kvDynamicTree_Destroy(&tree);
}

// Moves one random proxy per iteration by up to 1 on each axis. The boxes have no margin, so every
// draw goes through MoveProxy, however small the step.
void BM_TreeMove(benchmark::State& state)
{
	int32_t count = (int32_t)state.range(0);
	std::vector<kvAABB> boxes = MakeBoxes(count, 4);
	std::vector<int32_t> ids;
	kvDynamicTree tree = MakeTree(boxes, &ids);
	std::mt19937 rng(5);
	std::uniform_real_distribution<float> step(-1.0f, 1.0f);
	for (auto _ : state)
	{
		int32_t k = (int32_t)(rng() % (uint32_t)count);
		kvVec3 d = { step(rng), step(rng), step(rng) };
		boxes[k] = { kvAdd(boxes[k].lowerBound, d), kvAdd(boxes[k].upperBound, d) };
		kvDynamicTree_MoveProxy(&tree, ids[k], boxes[k]);
	}
	kvDynamicTree_Destroy(&tree);
}

// Only the first pass rebuilds a tree shaped by insertion; later passes start from the result of
// the previous one.
void BM_TreeFullRebuild(benchmark::State& state)
{
	kvDynamicTree tree = MakeTree(MakeBoxes((int32_t)state.range(0), 6));
	for (auto _ : state)
		benchmark::DoNotOptimize(kvDynamicTree_Rebuild(&tree, true));
	kvDynamicTree_Destroy(&tree);
}

// The context must be an int32_t counter. Returning true keeps the traversal going, so it is not
// cut short at the first hit.
bool CountHit(int32_t, uint64_t, void* context)
{
	++*(int32_t*)context;
	return true;
}

void BM_TreeBoxQuery(benchmark::State& state)
{
	int32_t count = (int32_t)state.range(0);
	std::vector<kvAABB> boxes = MakeBoxes(count, 7);
	kvDynamicTree tree = MakeTree(boxes);
	int32_t hits = 0;
	size_t i = 0;
	for (auto _ : state)
	{
		// The query boxes are the tree's own, taken in turn, so each query finds at least the box
		// itself.
		kvAABB q = boxes[i++ % boxes.size()];
		kvDynamicTree_Query(&tree, q, ~0ull, false, CountHit, &hits);
	}
	benchmark::DoNotOptimize(hits);
	kvDynamicTree_Destroy(&tree);
}

// Keeps the nearest box entry, like a closest-hit world ray cast.
float ClipToBox(const kvRayCastInput* input, int32_t proxyId, uint64_t, void* context)
{
	// The tree is passed as its own context because the callback needs the node's box, and the
	// proxy id indexes the nodes directly.
	const kvDynamicTree* tree = (const kvDynamicTree*)context;
	float lower = 0.0f, upper = 0.0f;
	// The test runs on the ray as clipped so far, so lower is a fraction of that shorter ray and
	// is scaled back on return: with maxFraction 0.5, an entry at 0.4 gives 0.2 of the full ray. A
	// ray starting inside the box has lower 0 and does not clip.
	kvVec3 end = kvMulAdd(input->origin, input->maxFraction, input->translation);
	if (kvRayCastAABB(&lower, &upper, input->origin, end, tree->nodes[proxyId].aabb) && lower > 0.0f)
		return lower * input->maxFraction;
	return -1.0f;
}

void BM_TreeRayCast(benchmark::State& state)
{
	int32_t count = (int32_t)state.range(0);
	kvDynamicTree tree = MakeTree(MakeBoxes(count, 8));
	// Repeats the formula in MakeBoxes so that the rays start in the region the boxes fill; the
	// two must change together.
	float side = 2.0f * cbrtf((float)count);
	std::mt19937 rng(9);
	std::uniform_real_distribution<float> pos(-side, side);
	for (auto _ : state)
	{
		// The second triple is a translation, not an end point, so a ray may run out of the filled
		// region.
		kvRayCastInput ray = { { pos(rng), pos(rng), pos(rng) }, { pos(rng), pos(rng), pos(rng) }, 1.0f };
		benchmark::DoNotOptimize(kvDynamicTree_RayCast(&tree, &ray, ~0ull, false, ClipToBox, &tree));
	}
	kvDynamicTree_Destroy(&tree);
}
} // namespace

// The argument is the number of boxes in the tree, not the number of operations, in all the
// registrations here.
BENCHMARK(BM_TreeInsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeMove)->Arg(10000)->Arg(100000);
BENCHMARK(BM_TreeEnlargeAndRebuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeFullRebuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeBoxQuery)->Arg(10000)->Arg(100000);
BENCHMARK(BM_TreeRayCast)->Arg(10000)->Arg(100000);
