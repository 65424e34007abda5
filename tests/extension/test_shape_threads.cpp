// Godot creates and fills shapes on loader threads (threaded resource loads, the editor's background
// loads) and frees the ones it drops there, while its main thread steps the world and adds the
// shapes that finished loading to bodies.

#include "test_shape_scene.h"

#include <godot_cpp/classes/physics_direct_space_state3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d_extension_shape_result.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

constexpr int kLoaderCount = 4;
constexpr int kShapesPerLoader = 60;

class ShapeThreads : public ShapeScene
{
protected:
	// One loader: every shape is made and filled, filled again as a resource edited before use
	// would be, then either freed or handed over.
	void load(int p_loader)
	{
		for (int i = 0; i < kShapesPerLoader; ++i)
		{
			const float size = 0.2f + 0.05f * (float)((p_loader + i) % 4);
			RID shape;
			switch (i % 4)
			{
				case 0:
					shape = ps->_box_shape_create();
					ps->_shape_set_data(shape, Vector3(1, 1, 1));
					ps->_shape_set_data(shape, Vector3(size, size, size));
					break;
				case 1:
					shape = ps->_sphere_shape_create();
					ps->_shape_set_data(shape, 1.0);
					ps->_shape_set_data(shape, (double)size);
					break;
				case 2:
					shape = ps->_capsule_shape_create();
					ps->_shape_set_data(shape, radius_height(size, 4.0 * size));
					break;
				default:
					// A static piece of level: a mesh built on the loader thread.
					shape = ps->_concave_polygon_shape_create();
					ps->_shape_set_data(shape, square_faces(0.5f, 0.0f));
					ps->_shape_set_data(shape, square_faces(1.0f, 0.0f));
					break;
			}
			if (i % 3 == 2)
			{
				ps->_free_rid(shape);
				continue;
			}
			std::lock_guard<std::mutex> lock(handed_mutex);
			handed.push_back({ shape, i % 4 == 3 });
		}
		loaders_done.fetch_add(1);
	}

	struct Handed
	{
		RID shape;
		bool level_piece = false;
	};

	std::mutex handed_mutex;
	std::vector<Handed> handed;
	std::atomic<int> loaders_done{ 0 };
};

TEST_F(ShapeThreads, LoaderThreadsFillAndFreeShapesWhileTheMainThreadAddsOthersAndSteps)
{
	static_body(box_shape(Vector3(50, 0.5f, 50)), Vector3(0, -0.5f, 0));
	std::vector<std::thread> loaders;
	for (int l = 0; l < kLoaderCount; ++l)
	{
		loaders.emplace_back([this, l] { load(l); });
	}

	// The main thread: each handed-over shape goes onto a new body, dynamic ones dropped in a grid
	// above the floor and level pieces laid far below it, and the world steps between arrivals.
	std::vector<RID> falling;
	int placed = 0;
	while (true)
	{
		std::vector<Handed> arrived;
		{
			std::lock_guard<std::mutex> lock(handed_mutex);
			arrived.swap(handed);
		}
		const bool all_loaded = loaders_done.load() == kLoaderCount;
		for (const Handed& h : arrived)
		{
			keep(h.shape);
			const Vector3 slot((float)(placed % 16) * 1.5f - 12.0f, 0.0f, (float)(placed / 16) * 1.5f - 12.0f);
			placed += 1;
			if (h.level_piece)
			{
				static_body(h.shape, slot + Vector3(0, -20, 0));
				continue;
			}
			const RID rid = body(PhysicsServer3D::BODY_MODE_RIGID, h.shape, slot + Vector3(0, 1.5f, 0));
			EXPECT_EQ(ps->_body_get_shape(rid, 0), h.shape);
			falling.push_back(rid);
		}
		host->physics_frame(kStep);
		if (all_loaded && arrived.empty())
		{
			break;
		}
	}
	for (std::thread& loader : loaders)
	{
		loader.join();
	}

	// Two in three shapes of each loader were handed over; all of them came to rest on the floor.
	EXPECT_EQ(placed, kLoaderCount * (kShapesPerLoader - kShapesPerLoader / 3));
	run(4.0);
	for (const RID& rid : falling)
	{
		const Vector3 at = origin(rid);
		EXPECT_GT(at.y, 0.1f) << "a body sank into the floor";
		EXPECT_LT(at.y, 3.0f) << "a body never came down";
	}
	EXPECT_TRUE(printed().empty());
}

// A shape a loader refills while the main thread queries with it: every query sees the shape whole,
// at one size or the other, never half changed.
TEST_F(ShapeThreads, AQueryShapeRefilledOnALoaderThreadIsReadWhole)
{
	const RID floor = static_body(box_shape(Vector3(50, 0.5f, 50)), Vector3(0, -0.5f, 0));
	const RID probe = box_shape(Vector3(0.5f, 0.5f, 0.5f));
	run(0.1);
	std::atomic<bool> stop{ false };
	std::thread loader([&] {
		for (int i = 0; !stop.load(); ++i)
		{
			const float half = (i % 2 == 0) ? 1.5f : 0.5f;
			ps->_shape_set_data(probe, Vector3(half, half, half));
		}
	});
	auto* state = static_cast<godot::PhysicsDirectSpaceState3DExtension*>(ps->_space_get_direct_state(space));
	// Centred 1 m above the floor's top, the small box clears it and the large one reaches into it.
	for (int i = 0; i < 400; ++i)
	{
		godot::PhysicsServer3DExtensionShapeResult results[4];
		const int32_t count = state->_intersect_shape(probe, Transform3D(Basis(), Vector3(0, 1, 0)), Vector3(), 0.0, 1,
				true, false, results, 4);
		ASSERT_LE(count, 1);
		if (count == 1)
		{
			EXPECT_EQ(results[0].rid, floor);
		}
	}
	stop.store(true);
	loader.join();
	EXPECT_TRUE(printed().empty());
}

} // namespace
