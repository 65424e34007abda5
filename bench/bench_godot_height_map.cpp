// One 1025 x 1025 height map put on 1 and on 10 static bodies through the loaded extension, as a
// terrain scene's bodies call it: the time to hand the shape its data and the bodies their slots
// and step once, the heap it holds while they do, and the time of new data reaching every holder.
// Shared geometry makes 10 holders cost what one does.

#include <kelvo_host/host.hpp>

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace godot;

namespace
{
constexpr int kSide = 1025;

Dictionary terrain_data(float p_lift)
{
	PackedFloat32Array heights;
	heights.resize(kSide * kSide);
	float* out = heights.ptrw();
	for (int z = 0; z < kSide; ++z)
	{
		for (int x = 0; x < kSide; ++x)
		{
			out[x + z * kSide] = p_lift + 4.0f * std::sin(0.02f * (float)x) * std::cos(0.03f * (float)z);
		}
	}
	Dictionary data;
	data["width"] = kSide;
	data["depth"] = kSide;
	data["heights"] = heights;
	return data;
}

// Large blocks are mapped on their own and counted apart.
size_t heap_in_use()
{
	const struct mallinfo2 info = mallinfo2();
	return info.uordblks + info.hblkhd;
}

// Arg 0: the bodies holding the map; arg 1: 0 builds everything, 1 only hands the map new data.
void BM_HeightMapHolders(benchmark::State& state)
{
	const int holders = (int)state.range(0);
	const bool new_data_only = state.range(1) != 0;
	kelvo_host::Options options;
	options.library_path = KELVO_EXTENSION_PATH;
	auto host = std::make_unique<kelvo_host::Host>(options);
	if (!host->start())
	{
		state.SkipWithError("the extension did not load");
		return;
	}
	PhysicsServer3DExtension* ps = host->create_server();
	host->init_server();
	const RID space = ps->_space_create();
	ps->_space_set_active(space, true);
	const Dictionary first = terrain_data(0.0f);
	const Dictionary second = terrain_data(1.0f);
	host->physics_frame(1.0 / 60.0);

	size_t held = 0;
	int64_t round = 0;
	RID map;
	std::vector<RID> bodies;
	const auto build = [&] {
		map = ps->_heightmap_shape_create();
		ps->_shape_set_data(map, first);
		for (int i = 0; i < holders; ++i)
		{
			const RID body = ps->_body_create();
			ps->_body_set_mode(body, PhysicsServer3D::BODY_MODE_STATIC);
			ps->_body_add_shape(body, map, Transform3D(), false);
			ps->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM,
					Transform3D(Basis(), Vector3(0, 0, 1100.0f * (float)i)));
			ps->_body_set_space(body, space);
			bodies.push_back(body);
		}
		host->physics_frame(1.0 / 60.0);
	};
	const auto tear_down = [&] {
		for (const RID& body : bodies)
		{
			ps->_free_rid(body);
		}
		bodies.clear();
		ps->_free_rid(map);
	};
	if (new_data_only)
	{
		build();
	}
	for (auto _ : state)
	{
		if (new_data_only)
		{
			ps->_shape_set_data(map, (round++ & 1) ? first : second);
			host->physics_frame(1.0 / 60.0);
			continue;
		}
		const size_t before = heap_in_use();
		build();
		held = heap_in_use() - before;
		state.PauseTiming();
		tear_down();
		state.ResumeTiming();
	}
	if (new_data_only)
	{
		tear_down();
	}
	else
	{
		state.counters["heap_MB"] = (double)held / (1024.0 * 1024.0);
	}
	ps->_free_rid(space);
	host->shutdown();
}

BENCHMARK(BM_HeightMapHolders)
		->ArgNames({ "holders", "new_data_only" })
		->Args({ 1, 0 })
		->Args({ 10, 0 })
		->Args({ 1, 1 })
		->Args({ 10, 1 })
		->Unit(benchmark::kMillisecond);
} // namespace
