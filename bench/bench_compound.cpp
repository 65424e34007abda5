// Queries of a 1000-child compound: capsules, box hulls, meshes and spheres spread over a city block.
#include "kelvo/compound.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{

// Holds the compound, the definitions it was built from and the query inputs that the benchmarks
// share. The definitions point into this object's own box, materials and vectors, so a Block must
// stay at one address and its vectors must not grow after construction.
struct Block
{
	kvCompound* compound = nullptr;
	kvMesh* mesh = nullptr;
	kvBoxHull box;
	kvSurfaceMaterial materials[4];
	std::vector<kvCompoundCapsuleDef> capsules;
	std::vector<kvCompoundHullDef> hulls;
	std::vector<kvCompoundMeshDef> meshes;
	std::vector<kvCompoundSphereDef> spheres;
	kvCompoundDef def = {};
	std::vector<kvRayCastInput> rays;
	std::vector<kvAABB> boxes;

	Block()
	{
		std::mt19937 rng(2024);
		std::uniform_real_distribution<float> u(-50.0f, 50.0f);
		std::uniform_real_distribution<float> s(0.2f, 1.5f);
		box = kvMakeBoxHull(1.0f, 2.0f, 1.0f);
		mesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 1.0f, 0.5f, 1.0f }, true);
		for (int i = 0; i < 4; ++i)
		{
			materials[i] = kvDefaultSurfaceMaterial();
			materials[i].friction = 0.2f * (float)i;
		}

		// Each round adds one child of each kind, giving 4 x 250 = 1000 children. The material
		// index is shifted by kind, so children of one round use different materials.
		for (int i = 0; i < 250; ++i)
		{
			// Capsule heights are mapped from -50..50 to 0..50; the other kinds use the full
			// range.
			kvVec3 p = { u(rng), 0.5f * u(rng) + 25.0f, u(rng) };
			capsules.push_back({ { p, kvAdd(p, kvVec3{ s(rng), s(rng), 0.0f }), 0.3f }, materials[i % 4] });
			hulls.push_back({ &box.base, { { u(rng), u(rng), u(rng) }, kvMakeQuatFromAxisAngle(kvVec3_axisY, 0.01f * (float)i) },
							  materials[(i + 1) % 4] });
			// A mesh child takes the whole table of four materials, where the other kinds take a
			// single one.
			meshes.push_back({ mesh, { { u(rng), u(rng), u(rng) }, kvQuat_identity }, kvVec3{ s(rng), 1.0f, s(rng) }, materials, 4 });
			spheres.push_back({ { { u(rng), u(rng), u(rng) }, s(rng) }, materials[(i + 2) % 4] });
		}
		// The pointers are taken only once the vectors are full, since a later push_back could
		// reallocate and leave them dangling. The definition is kept because the build benchmark
		// uses it again.
		def = { capsules.data(), 250, hulls.data(), 250, meshes.data(), 250, spheres.data(), 250 };
		compound = kvCreateCompound(&def);

		for (int i = 0; i < 4096; ++i)
		{
			kvVec3 origin = { u(rng), u(rng), u(rng) };
			kvVec3 target = { u(rng), u(rng), u(rng) };
			// The translation is target minus origin with a fraction limit of 1, so the ray ends
			// exactly at the target.
			rays.push_back({ origin, kvSub(target, origin), 1.0f });
			kvVec3 h = { 2.0f, 2.0f, 2.0f };
			boxes.push_back({ kvSub(origin, h), kvAdd(origin, h) });
		}
	}

	~Block()
	{
		kvDestroyCompound(compound);
		kvDestroyMesh(mesh);
	}
};

// The block is built on the first call and reused afterwards. Callers fetch it before their timed
// loop, so the construction is not measured.
Block& GetBlock()
{
	static Block block;
	return block;
}

// The context must be an int64_t counter. Returning true lets the query go on, so all reported
// children are counted.
bool CountChild(const kvCompound*, int32_t, void* context)
{
	*(int64_t*)context += 1;
	return true;
}

} // namespace

static void BM_CompoundRayCast(benchmark::State& state)
{
	Block& b = GetBlock();
	size_t i = 0;
	int64_t hits = 0;
	for (auto _ : state)
	{
		hits += kvRayCastCompound(b.compound, &b.rays[i]).hit ? 1 : 0;
		// The mask wraps the index because 4096 is a power of two: 4095 + 1 = 4096, and 4096 &
		// 4095 = 0. It must change together with the number of rays.
		i = (i + 1) & 4095;
	}
	state.counters["hitRate"] = benchmark::Counter((double)hits / (double)state.iterations());
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompoundRayCast);

static void BM_CompoundShapeCast(benchmark::State& state)
{
	Block& b = GetBlock();
	size_t i = 0;
	for (auto _ : state)
	{
		// A single point with radius 0.5 is a sphere, swept along the same path as the ray cast.
		// The proxy points at the stored origin instead of copying it.
		kvShapeCastInput input = { { &b.rays[i].origin, 1, 0.5f }, b.rays[i].translation, 1.0f, false };
		benchmark::DoNotOptimize(kvShapeCastCompound(b.compound, &input));
		i = (i + 1) & 4095;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompoundShapeCast);

static void BM_CompoundOverlap(benchmark::State& state)
{
	Block& b = GetBlock();
	size_t i = 0;
	for (auto _ : state)
	{
		// A sphere of radius 2 about the ray origin, which just fits inside the box of half size 2
		// that the box query uses at the same index.
		kvShapeProxy proxy = { &b.rays[i].origin, 1, 2.0f };
		benchmark::DoNotOptimize(kvOverlapCompound(b.compound, kvTransform_identity, &proxy));
		i = (i + 1) & 4095;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompoundOverlap);

static void BM_CompoundBoxQuery(benchmark::State& state)
{
	Block& b = GetBlock();
	size_t i = 0;
	int64_t children = 0;
	for (auto _ : state)
	{
		kvQueryCompound(b.compound, b.boxes[i], CountChild, &children);
		i = (i + 1) & 4095;
	}
	state.counters["childrenPerQuery"] = benchmark::Counter((double)children / (double)state.iterations());
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompoundBoxQuery);

static void BM_CompoundMover(benchmark::State& state)
{
	Block& b = GetBlock();
	size_t i = 0;
	// One buffer serves all iterations, and its size is passed on as the limit for the planes
	// written.
	kvPlaneResult planes[32];
	for (auto _ : state)
	{
		kvVec3 c = b.rays[i].origin;
		// The axis is 1 long and the radius 1, so the mover stands 3 units high.
		kvCapsule mover = { c, kvAdd(c, kvVec3{ 0.0f, 1.0f, 0.0f }), 1.0f };
		benchmark::DoNotOptimize(kvCollideMoverAndCompound(planes, 32, b.compound, &mover));
		i = (i + 1) & 4095;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompoundMover);

static void BM_CompoundBuild(benchmark::State& state)
{
	Block& b = GetBlock();
	for (auto _ : state)
	{
		kvCompound* compound = kvCreateCompound(&b.def);
		benchmark::DoNotOptimize(compound);
		kvDestroyCompound(compound);
	}
}
BENCHMARK(BM_CompoundBuild)->Unit(benchmark::kMicrosecond);

// Validating a whole byte-form block and making it live.
static void BM_CompoundFromBytes(benchmark::State& state)
{
	Block& b = GetBlock();
	// The block is contiguous, so byteCount bytes from its start copy it whole. The conversion
	// then works on the copy, leaving the shared compound usable by the other benchmarks.
	std::vector<uint8_t> bytes((const uint8_t*)b.compound, (const uint8_t*)b.compound + b.compound->byteCount);
	kvConvertCompoundToBytes((kvCompound*)bytes.data());
	// Words of 64 bits give the block 8-byte alignment. The extra word covers a remainder: 20
	// bytes need 20 / 8 + 1 = 3 words.
	std::vector<uint64_t> buffer(bytes.size() / 8 + 1);
	for (auto _ : state)
	{
		// The conversion happens in place, so each iteration needs fresh byte-form input. The copy
		// is part of the measured time.
		memcpy(buffer.data(), bytes.data(), bytes.size());
		benchmark::DoNotOptimize(kvConvertBytesToCompound((uint8_t*)buffer.data(), (int32_t)bytes.size()));
	}
}
BENCHMARK(BM_CompoundFromBytes)->Unit(benchmark::kMicrosecond);
