// Distance calls per second between convex point clouds, from a cold start and warm-started
// from the previous call's simplex cache while the pair drifts slightly, as contacts do.
#include "kelvo/collision.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{

const int kPairCount = 64;
const int kPoseCount = 16;

struct PairSet
{
	std::vector<std::vector<kvVec3>> clouds;
	std::vector<kvTransform> poses; // kPairCount x kPoseCount
};

// Points on a unit sphere are all hull vertices, like the vertices of a real hull.
std::vector<kvVec3> SphereCloud(std::mt19937& rng, int count)
{
	std::normal_distribution<float> d(0.0f, 1.0f);
	std::vector<kvVec3> points(count);
	for (kvVec3& p : points)
	{
		p = kvNormalize(kvVec3{ d(rng), d(rng), d(rng) });
	}
	return points;
}

PairSet MakePairs(int pointCount)
{
	std::mt19937 rng(1234 + pointCount);
	std::normal_distribution<float> d(0.0f, 1.0f);
	std::uniform_real_distribution<float> gap(0.01f, 0.5f);
	PairSet set;
	for (int i = 0; i < 2 * kPairCount; ++i)
	{
		set.clouds.push_back(SphereCloud(rng, pointCount));
	}
	for (int i = 0; i < kPairCount; ++i)
	{
		kvVec3 direction = kvNormalize(kvVec3{ d(rng), d(rng), d(rng) });
		kvVec3 axis = kvNormalize(kvVec3{ d(rng), d(rng), d(rng) });
		float offset = 2.0f + gap(rng);
		for (int k = 0; k < kPoseCount; ++k)
		{
			// A small back-and-forth drift: the closest features mostly stay put.
			float phase = 0.002f * (float)(k < kPoseCount / 2 ? k : kPoseCount - k);
			kvTransform xf = { kvMulSV(offset + phase, direction), kvMakeQuatFromAxisAngle(axis, 0.3f + phase) };
			set.poses.push_back(xf);
		}
	}
	return set;
}

void RunDistance(benchmark::State& state, bool warm)
{
	int pointCount = (int)state.range(0);
	PairSet set = MakePairs(pointCount);
	std::vector<kvSimplexCache> caches(kPairCount);
	for (kvSimplexCache& cache : caches)
	{
		cache = {};
	}

	kvDistanceInput input = {};
	input.useRadii = true;
	int64_t calls = 0;
	int pose = 0;
	for (auto _ : state)
	{
		for (int i = 0; i < kPairCount; ++i)
		{
			input.proxyA = { set.clouds[2 * i].data(), pointCount, 0.05f };
			input.proxyB = { set.clouds[2 * i + 1].data(), pointCount, 0.05f };
			input.transform = set.poses[i * kPoseCount + pose];
			kvSimplexCache cold = {};
			kvSimplexCache* cache = warm ? &caches[i] : &cold;
			kvDistanceOutput output = kvShapeDistance(&input, cache, nullptr, 0);
			benchmark::DoNotOptimize(output);
		}
		pose = (pose + 1) % kPoseCount;
		calls += kPairCount;
	}
	state.SetItemsProcessed(calls);
}

void BM_DistanceCold(benchmark::State& state)
{
	RunDistance(state, false);
}

void BM_DistanceWarm(benchmark::State& state)
{
	RunDistance(state, true);
}

} // namespace

BENCHMARK(BM_DistanceCold)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(BM_DistanceWarm)->Arg(8)->Arg(32)->Arg(128);
