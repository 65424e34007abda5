// Cost of a physics frame through the server with trigger areas sweeping over level geometry, as a
// game's triggers over its floor: a 256 x 256 cell wave as a concave polygon (131,072 triangles)
// or as a height map of the same size and shape, on one static body, driven through the host.
#include <kelvo_host/host.hpp>

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace godot;

namespace
{
constexpr int kCells = 256;

float wave(float p_x, float p_z)
{
	return std::sin(0.05f * p_x) * std::cos(0.05f * p_z);
}

Variant concave_data()
{
	// Centred on the body, clockwise seen from above as Godot winds front faces.
	PackedVector3Array faces;
	const float h = 0.5f * (float)kCells;
	for (int z = 0; z < kCells; ++z)
	{
		for (int x = 0; x < kCells; ++x)
		{
			const float x0 = (float)x - h, x1 = x0 + 1.0f, z0 = (float)z - h, z1 = z0 + 1.0f;
			const Vector3 a(x0, wave(x0, z0), z0), b(x1, wave(x1, z0), z0), c(x1, wave(x1, z1), z1),
					d(x0, wave(x0, z1), z1);
			for (const Vector3& v : { a, b, c, a, c, d })
			{
				faces.push_back(v);
			}
		}
	}
	Dictionary data;
	data["faces"] = faces;
	data["backface_collision"] = false;
	return data;
}

Variant height_map_data()
{
	// Godot centres a height map on its body, one metre per cell.
	PackedFloat32Array heights;
	const float h = 0.5f * (float)kCells;
	for (int z = 0; z <= kCells; ++z)
	{
		for (int x = 0; x <= kCells; ++x)
		{
			heights.push_back(wave((float)x - h, (float)z - h));
		}
	}
	Dictionary data;
	data["width"] = kCells + 1;
	data["depth"] = kCells + 1;
	data["heights"] = heights;
	return data;
}

// Arguments: terrain (0 concave polygon, 1 height map); area count; whether the areas see the
// terrain (0 puts the terrain on a layer no area watches or is watched by, so the engine's filter
// refuses it before any exact test: the cost of the areas alone).
void BM_GodotAreasOverLevel(benchmark::State& p_state)
{
	const bool height_map = p_state.range(0) == 1;
	const int area_count = (int)p_state.range(1);
	const bool seen = p_state.range(2) == 1;

	kelvo_host::Options options;
	options.library_path = KELVO_EXTENSION_PATH;
	kelvo_host::Host host(options);
	host.set_setting("physics/kelvo/worker_count", 1);
	if (!host.start())
	{
		p_state.SkipWithError(host.load_error().c_str());
		return;
	}
	PhysicsServer3DExtension* ps = host.create_server();
	host.init_server();
	const RID space = ps->_space_create();
	ps->_space_set_active(space, true);

	const RID terrain_shape = height_map ? ps->_heightmap_shape_create() : ps->_concave_polygon_shape_create();
	ps->_shape_set_data(terrain_shape, height_map ? height_map_data() : concave_data());
	const RID terrain = ps->_body_create();
	ps->_body_set_mode(terrain, PhysicsServer3D::BODY_MODE_STATIC);
	ps->_body_add_shape(terrain, terrain_shape, Transform3D(), false);
	ps->_body_set_collision_layer(terrain, seen ? 1u : 4u);
	ps->_body_set_collision_mask(terrain, seen ? 1u : 4u);
	ps->_body_set_space(terrain, space);

	// Boxes of half size 1 cutting the surface, on a grid, sweeping along x.
	const RID box = ps->_box_shape_create();
	ps->_shape_set_data(box, Vector3(1, 1, 1));
	int64_t entries = 0;
	const Callable count = host.make_callable([&entries](const Variant** args, int) {
		entries += (int64_t)*args[0] == 0 ? 1 : 0;
		return Variant();
	});
	int side = 1;
	while (side * side < area_count)
	{
		side += 1;
	}
	std::vector<RID> areas;
	std::vector<Vector3> starts;
	for (int i = 0; i < area_count; ++i)
	{
		const float spacing = 0.8f * (float)kCells / (float)side;
		const Vector3 start(-0.4f * (float)kCells + spacing * (float)(i % side), 0.0f,
				-0.4f * (float)kCells + spacing * (float)(i / side) + 0.37f);
		const RID area = ps->_area_create();
		ps->_area_add_shape(area, box, Transform3D(), false);
		ps->_area_set_monitorable(area, true);
		ps->_area_set_transform(area, Transform3D(Basis(), start));
		ps->_area_set_monitor_callback(area, count);
		ps->_area_set_space(area, space);
		areas.push_back(area);
		starts.push_back(start);
	}

	int64_t frame = 0;
	for (auto _ : p_state)
	{
		// 0.1 m a frame, back to the start every 200 frames.
		const float offset = 0.1f * (float)(frame % 200);
		for (size_t i = 0; i < areas.size(); ++i)
		{
			ps->_area_set_transform(areas[i], Transform3D(Basis(), starts[i] + Vector3(offset, 0, 0)));
		}
		host.physics_frame(1.0 / 60.0);
		frame += 1;
	}
	p_state.SetItemsProcessed(p_state.iterations() * area_count);
	// 1 when every area reported the floor it cuts, 0 when it is not seen.
	p_state.counters["entered"] = (double)entries / (double)area_count;

	for (const RID& area : areas)
	{
		ps->_free_rid(area);
	}
	ps->_free_rid(box);
	ps->_free_rid(terrain);
	ps->_free_rid(terrain_shape);
	ps->_free_rid(space);
	host.shutdown();
}
} // namespace

BENCHMARK(BM_GodotAreasOverLevel)
		->ArgNames({ "height_map", "areas", "seen" })
		->ArgsProduct({ { 0, 1 }, { 1, 64 }, { 0, 1 } })
		->Unit(benchmark::kMicrosecond);
