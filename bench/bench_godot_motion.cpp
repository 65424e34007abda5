// Body motion tests per second for one capsule character walking on a level of 1,000 static
// shapes, through the loaded extension as Godot calls it; the last level adds a sphere, a capsule
// and a cylinder to every box tile, the sphere in the character's way.

#include <kelvo_host/host.hpp>

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d_extension_motion_result.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <benchmark/benchmark.h>

#include <memory>

using namespace godot;

namespace
{
// Times one motion query, repeated unchanged, against a floor of shared tile shapes. The benchmark
// argument is cast to a Floor value, which picks the tile shape, its height offset and whether
// extra bodies are placed. One tile shape then serves a static body per grid cell. A kinematic
// capsule joins the space last, and one frame is stepped before the timed loop. No pass feeds its
// result into the next.
enum class Floor
{
	boxes,
	trimesh,
	height_map,
	boxes_and_round,
};

constexpr int kSide = 32;
// Fills 31 rows of 32 and 8 tiles of the last row.
constexpr int kShapes = 1000;
constexpr float kTile = 2.0f;

RID make_tile_shape(PhysicsServer3DExtension* p_ps, Floor p_floor)
{
	switch (p_floor)
	{
		case Floor::boxes:
		case Floor::boxes_and_round:
		{
			const RID box = p_ps->_box_shape_create();
			// Box data is half extents, so the tile is 2 m square and 1 m thick.
			p_ps->_shape_set_data(box, Vector3(0.5f * kTile, 0.5f, 0.5f * kTile));
			return box;
		}
		case Floor::trimesh:
		{
			const RID mesh = p_ps->_concave_polygon_shape_create();
			const float h = 0.5f * kTile;
			const Vector3 a(-h, 0, -h), b(h, 0, -h), c(h, 0, h), d(-h, 0, h);
			PackedVector3Array faces;
			for (const Vector3& v : { a, b, c, a, c, d })
			{
				faces.push_back(v);
			}
			p_ps->_shape_set_data(mesh, faces);
			return mesh;
		}
		case Floor::height_map:
		{
			const RID field = p_ps->_heightmap_shape_create();
			PackedFloat32Array heights;
			// The sample count must equal width times depth, here 3 * 3. Samples lie one metre
			// apart, so the 2 x 2 cells span kTile.
			for (int i = 0; i < 9; ++i)
			{
				heights.push_back(0.0f);
			}
			Dictionary data;
			data["width"] = 3;
			data["depth"] = 3;
			data["heights"] = heights;
			p_ps->_shape_set_data(field, data);
			return field;
		}
	}
	return RID();
}

void BM_BodyTestMotion(benchmark::State& state)
{
	const Floor floor = (Floor)state.range(0);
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

	// Box tops, mesh tiles and height-map tiles all at y = 0.
	const RID tile = make_tile_shape(ps, floor);
	// A box is centred on its origin, so it is lowered by its half height; the other two surfaces
	// already lie at their origin's height.
	const float tile_y = floor == Floor::boxes || floor == Floor::boxes_and_round ? -0.5f : 0.0f;
	const auto place = [&](const RID& p_shape, const Transform3D& p_transform) {
		const RID body = ps->_body_create();
		ps->_body_set_mode(body, PhysicsServer3D::BODY_MODE_STATIC);
		ps->_body_add_shape(body, p_shape, Transform3D(), false);
		ps->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM, p_transform);
		ps->_body_set_space(body, space);
	};
	const RID ball = ps->_sphere_shape_create();
	ps->_shape_set_data(ball, 0.3f);
	const RID log = ps->_capsule_shape_create();
	Dictionary log_data;
	log_data["radius"] = 0.25f;
	log_data["height"] = 1.2f;
	ps->_shape_set_data(log, log_data);
	const RID post = ps->_cylinder_shape_create();
	Dictionary post_data;
	post_data["radius"] = 0.3f;
	post_data["height"] = 1.0f;
	ps->_shape_set_data(post, post_data);
	for (int i = 0; i < kShapes; ++i)
	{
		// Centres the grid on the world origin: tile 528 is column 16, row 16, and lands at x = 0,
		// z = 0, under the character.
		const Vector3 origin(((float)(i % kSide) - 0.5f * kSide) * kTile, 0.0f, ((float)(i / kSide) - 0.5f * kSide) * kTile);
		place(tile, Transform3D(Basis(), origin + Vector3(0, tile_y, 0)));
		if (floor == Floor::boxes_and_round)
		{
			// 3 cm ahead of the character, a log lying beside its path and a post behind it.
			place(ball, Transform3D(Basis(), origin + Vector3(1.03f, 0.3f, 0.3f)));
			// The quarter turn about z lays the capsule along x, its centre one radius above the
			// floor. It is 0.8 from the character in z against radii summing to 0.65, so it stays
			// clear of the path.
			place(log, Transform3D(Basis(Vector3(0, 0, 1), (float)Math_PI * 0.5f), origin + Vector3(0.3f, 0.25f, -0.5f)));
			place(post, Transform3D(Basis(), origin + Vector3(-0.5f, 0.5f, 0.3f)));
		}
	}
	const RID capsule = ps->_capsule_shape_create();
	Dictionary capsule_data;
	capsule_data["radius"] = 0.4f;
	capsule_data["height"] = 1.8f;
	ps->_shape_set_data(capsule, capsule_data);
	const RID character = ps->_body_create();
	ps->_body_set_mode(character, PhysicsServer3D::BODY_MODE_KINEMATIC);
	ps->_body_add_shape(character, capsule, Transform3D(), false);
	ps->_body_set_space(character, space);
	host->physics_frame(1.0 / 60.0);

	// Standing on the floor, walking at 3 m/s with a frame's fall: the calls move_and_slide makes.
	const Transform3D from(Basis(), Vector3(0.3f, 0.901f, 0.3f));
	// 3 m/s over 1/60 s gives 0.05. The capsule's half height is 0.9, so it starts 0.001 above the
	// floor and the 0.003 drop is enough to reach it.
	const Vector3 motion(0.05f, -0.003f, 0.0f);
	int64_t hits = 0;
	for (auto _ : state)
	{
		PhysicsServer3DExtensionMotionResult result;
		// The start transform is passed in with each call, so the body itself never needs placing.
		// The numbers are a 0.001 margin and at most 6 collisions.
		hits += ps->_body_test_motion(character, from, motion, 0.001, 6, false, true, &result) ? 1 : 0;
		benchmark::DoNotOptimize(result);
	}
	state.counters["tests_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
	state.counters["hit_share"] = (double)hits / (double)std::max<int64_t>(1, state.iterations());
	host->shutdown();
}

BENCHMARK(BM_BodyTestMotion)
		->ArgName("floor")
		->Arg((int)Floor::boxes)
		->Arg((int)Floor::trimesh)
		->Arg((int)Floor::height_map)
		->Arg((int)Floor::boxes_and_round);
} // namespace
