// Ray casts through a space's direct state, the way scripts and nodes ask, on a level of 1,000
// static shapes built with the server's calls and driven through the host.
#include <kelvo_host/host.hpp>

#include <godot_cpp/classes/physics_direct_space_state3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace godot;

namespace
{
// Measures single ray casts by building a whole level, casting from a prepared list and tearing
// the level down again. QueryLevel owns the host, the shapes and the bodies, and exposes the
// direct state that cast_rays queries. Both benchmarks go through cast_rays and differ only in the
// rays make_rays gives them. Level and rays are made before the timed loop, so their cost stays
// out of the result.
constexpr int kShapeCount = 1000;
// A 32 x 32 grid two metres apart, the last 24 cells empty.
constexpr int kSide = 32;
constexpr float kSpacing = 2.0f;

// Boxes, spheres, capsules and rocks in turn, each on its own static body.
struct QueryLevel
{
	// If the host does not start, this returns early with ps and state still null. cast_rays tests
	// state and the destructor tests ps, so both must keep their null defaults.
	QueryLevel()
	{
		kelvo_host::Options options;
		options.library_path = KELVO_EXTENSION_PATH;
		host = std::make_unique<kelvo_host::Host>(options);
		if (!host->start())
		{
			return;
		}
		ps = host->create_server();
		host->init_server();
		space = ps->_space_create();
		ps->_space_set_active(space, true);

		const RID box = ps->_box_shape_create();
		ps->_shape_set_data(box, Vector3(0.6f, 0.5f, 0.6f));
		const RID sphere = ps->_sphere_shape_create();
		ps->_shape_set_data(sphere, 0.6f);
		const RID capsule = ps->_capsule_shape_create();
		Dictionary capsule_data;
		capsule_data["radius"] = 0.4f;
		capsule_data["height"] = 1.8f;
		ps->_shape_set_data(capsule, capsule_data);
		const RID rock = ps->_convex_polygon_shape_create();
		PackedVector3Array points;
		// The same engine later draws the body heights, so changing the number of rock points also
		// moves every body in the level.
		std::mt19937 random(7);
		std::uniform_real_distribution<float> unit(-0.6f, 0.6f);
		for (int i = 0; i < 40; ++i)
		{
			points.push_back(Vector3(unit(random), unit(random), unit(random)));
		}
		ps->_shape_set_data(rock, points);
		shapes = { box, sphere, capsule, rock };

		std::uniform_real_distribution<float> height(0.0f, 3.0f);
		for (int i = 0; i < kShapeCount; ++i)
		{
			const RID body = ps->_body_create();
			ps->_body_set_mode(body, PhysicsServer3D::BODY_MODE_STATIC);
			// The order in shapes sets the turn: body 5 gets index 1, the sphere.
			ps->_body_add_shape(body, shapes[i % 4], Transform3D(), false);
			const Vector3 origin((float)(i % kSide) * kSpacing, height(random), (float)(i / kSide) * kSpacing);
			ps->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), origin));
			ps->_body_set_space(body, space);
			bodies.push_back(body);
		}
		host->physics_frame(1.0 / 60.0);
		// Fetched after the level is complete and one frame has been stepped. The cast is
		// unchecked and relies on the server returning its extension class.
		state = static_cast<PhysicsDirectSpaceState3DExtension*>(ps->_space_get_direct_state(space));
	}

	~QueryLevel()
	{
		// Bodies go before the shapes they use, and the space goes last. With no server there is
		// nothing to free, but the host is still shut down.
		if (ps != nullptr)
		{
			for (const RID& body : bodies)
			{
				ps->_free_rid(body);
			}
			for (const RID& shape : shapes)
			{
				ps->_free_rid(shape);
			}
			ps->_free_rid(space);
		}
		host->shutdown();
	}

	std::unique_ptr<kelvo_host::Host> host;
	PhysicsServer3DExtension* ps = nullptr;
	PhysicsDirectSpaceState3DExtension* state = nullptr;
	RID space;
	std::vector<RID> shapes;
	std::vector<RID> bodies;
};

// A fixed set of rays, so every run casts the same ones.
std::vector<Vector3> make_rays(bool p_downward)
{
	// A separate engine from the level's, so changes to the level leave the rays as they are.
	std::mt19937 random(11);
	const float extent = (float)kSide * kSpacing;
	std::uniform_real_distribution<float> across(0.0f, extent);
	std::uniform_real_distribution<float> height(0.0f, 3.0f);
	std::vector<Vector3> rays;
	for (int i = 0; i < 1024; ++i)
	{
		if (p_downward)
		{
			const Vector3 at(across(random), 10.0f, across(random));
			rays.push_back(at);
			// Runs from y = 10 to y = -2. Origins lie between 0 and 3 and the tallest shape
			// reaches 0.9 either way, so the ray passes the full height of the level.
			rays.push_back(at - Vector3(0.0f, 12.0f, 0.0f));
		}
		else
		{
			// Twenty metres along x at shape height: through several cells, usually stopped by one.
			const Vector3 at(across(random) - 10.0f, height(random), across(random));
			rays.push_back(at);
			rays.push_back(at + Vector3(20.0f, 0.0f, 0.0f));
		}
	}
	return rays;
}

void cast_rays(benchmark::State& p_state, bool p_downward)
{
	QueryLevel level;
	if (level.state == nullptr)
	{
		p_state.SkipWithError(level.host->load_error().c_str());
		return;
	}
	const std::vector<Vector3> rays = make_rays(p_downward);
	size_t next = 0;
	int64_t hits = 0;
	for (auto _ : p_state)
	{
		PhysicsServer3DExtensionRayResult result = {};
		// The mask accepts every layer; bodies are tested, while areas, hits from inside and back
		// faces are not.
		hits += level.state->_intersect_ray(rays[next], rays[next + 1], 0xffffffffu, true, false, false, false, false,
				&result);
		// Rays are stored as start and end pairs, so the index moves by two. The list has 2048
		// points, and 2046 wraps to 0, which keeps next + 1 in range.
		next = (next + 2) % rays.size();
	}
	p_state.SetItemsProcessed(p_state.iterations());
	p_state.counters["hit_ratio"] = benchmark::Counter((double)hits / (double)p_state.iterations());
}

void BM_GodotRayCastDownOnLevel(benchmark::State& p_state)
{
	cast_rays(p_state, true);
}

void BM_GodotRayCastAcrossLevel(benchmark::State& p_state)
{
	cast_rays(p_state, false);
}
} // namespace

BENCHMARK(BM_GodotRayCastDownOnLevel);
BENCHMARK(BM_GodotRayCastAcrossLevel);
