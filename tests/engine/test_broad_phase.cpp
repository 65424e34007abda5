#include "kv_test.h"

#include "geometry/dynamic_tree.h"

#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
class BroadPhaseTreeTest : public KelvoTest
{
};

struct Proxy
{
	int32_t id;
	kvAABB box;
};

// A tree of scattered boxes, built the same way every time from the seed.
std::vector<Proxy> FillTree(kvDynamicTree* tree, uint32_t seed, int count)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> position(-40.0f, 40.0f);
	std::uniform_real_distribution<float> size(0.2f, 1.5f);
	std::vector<Proxy> proxies;
	for (int i = 0; i < count; ++i)
	{
		kvVec3 lower = { position(rng), position(rng), position(rng) };
		kvVec3 upper = { lower.x + size(rng), lower.y + size(rng), lower.z + size(rng) };
		kvAABB box = { lower, upper };
		proxies.push_back(Proxy{ kvDynamicTree_CreateProxy(tree, box, 1, (uint64_t)i), box });
	}
	return proxies;
}

bool SameNodes(const kvDynamicTree& a, const kvDynamicTree& b)
{
	return a.root == b.root && a.nodeCount == b.nodeCount && a.nodeCapacity == b.nodeCapacity &&
		   memcmp(a.nodes, b.nodes, (size_t)a.nodeCapacity * sizeof(kvTreeNode)) == 0;
}

// The boxes of rolling bodies grow on several workers at once in the refit; the tree must end
// byte for byte as the serial enlarges leave it, whatever the interleaving, or pair order and the
// rebuild would depend on the schedule.
TEST_F(BroadPhaseTreeTest, ProxiesEnlargedFromSeveralThreadsLeaveTheTreeAsSerialEnlargesDo)
{
	struct Case
	{
		const char* name;
		uint32_t seed;
		int proxyCount;
		// Every stride-th proxy grows in a round.
		int stride;
		int threadCount;
	};
	const Case cases[] = {
		{ "most proxies, eight threads", 7u, 3000, 1, 8 },
		{ "every third proxy, four threads", 11u, 2000, 3, 4 },
		{ "a few proxies, two threads", 23u, 500, 17, 2 },
	};
	for (const Case& c : cases)
	{
		kvDynamicTree serial = kvDynamicTree_Create(16);
		kvDynamicTree shared = kvDynamicTree_Create(16);
		std::vector<Proxy> proxies = FillTree(&serial, c.seed, c.proxyCount);
		FillTree(&shared, c.seed, c.proxyCount);
		ASSERT_TRUE(SameNodes(serial, shared)) << c.name;

		std::mt19937 rng(c.seed + 1);
		std::uniform_real_distribution<float> push(0.0f, 2.0f);
		for (int round = 0; round < 3; ++round)
		{
			std::vector<Proxy> grown;
			for (int i = round % c.stride; i < c.proxyCount; i += c.stride)
			{
				Proxy& p = proxies[(size_t)i];
				p.box.lowerBound = kvSub(p.box.lowerBound, kvVec3{ push(rng), push(rng), push(rng) });
				p.box.upperBound = kvAdd(p.box.upperBound, kvVec3{ push(rng), push(rng), push(rng) });
				grown.push_back(p);
			}
			for (const Proxy& p : grown)
			{
				kvDynamicTree_EnlargeProxy(&serial, p.id, p.box);
			}
			// Interleaved shares, half of them walked backwards, so the walks cross in many orders.
			std::vector<std::thread> threads;
			for (int t = 0; t < c.threadCount; ++t)
			{
				threads.emplace_back([&shared, &grown, t, &c]() {
					int n = (int)grown.size();
					for (int k = 0; k < n; ++k)
					{
						int i = (t % 2 == 0) ? k : n - 1 - k;
						if (i % c.threadCount == t)
						{
							kvEnlargeProxyShared(&shared, grown[(size_t)i].id, grown[(size_t)i].box);
						}
					}
				});
			}
			for (std::thread& thread : threads)
			{
				thread.join();
			}
			EXPECT_TRUE(kvCheckDynamicTree(&shared)) << c.name << ", round " << round;
			ASSERT_TRUE(SameNodes(serial, shared)) << c.name << ", round " << round;

			kvDynamicTree_Rebuild(&serial, false);
			kvDynamicTree_Rebuild(&shared, false);
			ASSERT_TRUE(SameNodes(serial, shared)) << c.name << ", rebuild after round " << round;
		}
		kvDynamicTree_Destroy(&serial);
		kvDynamicTree_Destroy(&shared);
	}
}

} // namespace
