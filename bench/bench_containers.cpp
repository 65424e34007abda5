// Lookup and insertion speed of the pair set and the generic hash map at broad-phase sizes.
// Internal headers: the containers measured are the engine's own, with no public API.
#include "core/hash_map.h"
#include "core/table.h"

#include <benchmark/benchmark.h>

#include <vector>

// Generates the map type and its functions, all prefixed with the given name, so it has to stand
// at file scope.
KV_HASH_MAP(kvBenchWordMap, uint64_t, int32_t, kvHashMapIntegerHash, kvHashMapEqualKeys)

static std::vector<uint64_t> MakeKeys(int64_t count)
{
	std::vector<uint64_t> keys((size_t)count);
	// The start must not be zero, because shifting and xoring zero gives zero for ever. From any
	// other start this xorshift runs through all non-zero values before repeating, so the keys are
	// distinct and never zero.
	uint64_t x = 0x9E3779B97F4A7C15ull;
	for (uint64_t& key : keys)
	{
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		key = x;
	}
	return keys;
}

static void BM_HashSetAddRemove(benchmark::State& state)
{
	std::vector<uint64_t> keys = MakeKeys(state.range(0));
	for (auto _ : state)
	{
		// Starts at 16 whatever the key count, so the cost of growing is measured too.
		kvHashSet set = kvCreateSet(16);
		for (uint64_t key : keys)
		{
			kvAddKey(&set, key);
		}
		for (uint64_t key : keys)
		{
			kvRemoveKey(&set, key);
		}
		kvDestroySet(&set);
	}
	// Each key counts twice, once for the add and once for the remove.
	state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_HashSetAddRemove)->Arg(1024)->Arg(65536);

static void BM_HashSetContains(benchmark::State& state)
{
	std::vector<uint64_t> keys = MakeKeys(state.range(0));
	kvHashSet set = kvCreateSet(16);
	// Only every second key is stored, so hits and misses alternate: 512 of 1024 lookups succeed.
	for (size_t i = 0; i < keys.size(); i += 2)
	{
		kvAddKey(&set, keys[i]);
	}
	for (auto _ : state)
	{
		int found = 0;
		for (uint64_t key : keys)
		{
			found += kvContainsKey(&set, key) ? 1 : 0;
		}
		benchmark::DoNotOptimize(found);
	}
	kvDestroySet(&set);
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashSetContains)->Arg(1024)->Arg(65536);

static void BM_HashMapInsertErase(benchmark::State& state)
{
	std::vector<uint64_t> keys = MakeKeys(state.range(0));
	for (auto _ : state)
	{
		// A fresh map in each iteration with nothing reserved, so growth and cleanup are timed
		// along with the operations.
		kvBenchWordMap map;
		kvBenchWordMap_init(&map);
		for (uint64_t key : keys)
		{
			kvBenchWordMap_insert(&map, key, 1);
		}
		for (uint64_t key : keys)
		{
			kvBenchWordMap_erase(&map, key);
		}
		kvBenchWordMap_cleanup(&map);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_HashMapInsertErase)->Arg(1024)->Arg(65536);

static void BM_HashMapGet(benchmark::State& state)
{
	std::vector<uint64_t> keys = MakeKeys(state.range(0));
	kvBenchWordMap map;
	kvBenchWordMap_init(&map);
	for (size_t i = 0; i < keys.size(); i += 2)
	{
		kvBenchWordMap_insert(&map, keys[i], (int32_t)i);
	}
	for (auto _ : state)
	{
		int found = 0;
		for (uint64_t key : keys)
		{
			// A missing key yields the end iterator, so only the stored half adds to the count.
			found += kvBenchWordMap_is_end(kvBenchWordMap_get(&map, key)) ? 0 : 1;
		}
		benchmark::DoNotOptimize(found);
	}
	kvBenchWordMap_cleanup(&map);
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashMapGet)->Arg(1024)->Arg(65536);
