// The body motion test through the server: the recovery push, the back-off from a hit, the
// collision caps and messages, and a move-and-slide character on every kind of floor.

#include "test_shape_scene.h"

#include <godot_cpp/classes/physics_server3d_extension_motion_result.hpp>

#include <algorithm>
#include <functional>

using godot::PhysicsServer3DExtensionMotionResult;

namespace
{
constexpr double kMargin = 0.001;
constexpr float kGravity = 9.8f;

class MotionTest : public ShapeScene
{
public:
	// A kinematic body with one shape, placed at the origin given.
	RID mover(const RID& p_shape, const Vector3& p_origin)
	{
		return body(PhysicsServer3D::BODY_MODE_KINEMATIC, p_shape, p_origin);
	}

	bool test(const RID& p_body, const Vector3& p_from, const Vector3& p_motion, PhysicsServer3DExtensionMotionResult& r,
			bool p_recovery_as_collision = false, int p_max = 32)
	{
		r = PhysicsServer3DExtensionMotionResult();
		return ps->_body_test_motion(p_body, Transform3D(Basis(), p_from), p_motion, kMargin, p_max, false,
				p_recovery_as_collision, &r);
	}
};

TEST_F(MotionTest, SunkBoxIsPushedUpOncePastTheRecoverySlopAndReportsTheRecoveryOnlyWhenAsked)
{
	static_body(box_shape(Vector3(50, 0.5f, 50)), Vector3(0, -0.5f, 0));
	const RID box = mover(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(0, 5, 0));
	PhysicsServer3DExtensionMotionResult r;

	// The engine's box of the floor holds its speculative margin, which the recovery slop takes off
	// again: sunk 0.1, one push of 0.1 + the margin + a slop clears the floor.
	EXPECT_FALSE(test(box, Vector3(0, 0.4f, 0), Vector3(), r));
	EXPECT_TRUE(near_vector(r.travel, Vector3(0, 0.106f, 0), 1e-5f));
	EXPECT_TRUE(near_vector(r.remainder, Vector3(), 0.0f));
	EXPECT_EQ(r.collision_count, 0);

	ASSERT_TRUE(test(box, Vector3(0, 0.4f, 0), Vector3(), r, true));
	ASSERT_EQ(r.collision_count, 1);
	EXPECT_NEAR(r.collisions[0].depth, 0.101f, 1e-5f);
	EXPECT_NEAR(r.collision_depth, 0.101f, 1e-5f);
	EXPECT_TRUE(near_vector(r.collisions[0].normal, Vector3(0, 1, 0), 0.0f));
	EXPECT_EQ(r.collisions[0].local_shape, 0);
	EXPECT_EQ(r.collisions[0].collider_shape, 0);
	EXPECT_FLOAT_EQ(r.collision_safe_fraction, 1.0f);

	// Where that push leaves it, moving sideways: nothing to push out of, nothing in the way.
	EXPECT_FALSE(test(box, Vector3(0, 0.506f, 0), Vector3(1, 0, 0), r, true));
	EXPECT_TRUE(near_vector(r.travel, Vector3(1, 0, 0), 1e-6f));

	// Overlapping nothing, not moving.
	EXPECT_FALSE(test(box, Vector3(0, 3, 0), Vector3(), r, true));
	EXPECT_TRUE(near_vector(r.travel, Vector3(), 0.0f));
	EXPECT_TRUE(near_vector(r.remainder, Vector3(), 0.0f));
}

TEST_F(MotionTest, SafeFractionBacksOffFromTheHitByTheSlopAlongTheMotion)
{
	// The wall's face at x = 2; the box's at x = 0.5 + gap.
	const RID wall = static_body(box_shape(Vector3(0.5f, 5, 5)), Vector3(2.5f, 0, 0));
	const RID box = mover(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(0, 20, 0));
	PhysicsServer3DExtensionMotionResult r;

	const Vector3 motion(2, 0, 0);
	ASSERT_TRUE(test(box, Vector3(0.5f, 0, 0), motion, r));
	const float unsafe = r.collision_unsafe_fraction;
	EXPECT_NEAR(unsafe, 0.5f, 0.005f);
	EXPECT_FLOAT_EQ(r.collision_safe_fraction, unsafe - 0.005f / 2.0f);
	EXPECT_TRUE(near_vector(r.travel, motion * r.collision_safe_fraction, 1e-6f));
	EXPECT_TRUE(near_vector(r.remainder, motion * (1.0f - r.collision_safe_fraction), 1e-6f));
	ASSERT_GE(r.collision_count, 1);
	EXPECT_EQ(r.collisions[0].collider, wall);
	EXPECT_TRUE(near_vector(r.collisions[0].normal, Vector3(-1, 0, 0), 1e-4f));
	EXPECT_NEAR(r.collisions[0].position.x, 2.0f, 0.01f);
	EXPECT_FLOAT_EQ(r.collisions[0].depth, 0.0f);

	// Shorter than the slop: the whole motion is backed off.
	ASSERT_TRUE(test(box, Vector3(1.5f - 0.0065f, 0, 0), Vector3(0.004f, 0, 0), r));
	EXPECT_FLOAT_EQ(r.collision_safe_fraction, 0.0f);
	EXPECT_TRUE(near_vector(r.travel, Vector3(), 0.0f));
}

TEST_F(MotionTest, CollisionCountIsCappedAtThirtyTwoAndAtTheCallersMaximum)
{
	// A wide flat body sunk into 36 small boxes: one recovery collision each.
	for (int i = 0; i < 36; ++i)
	{
		static_body(box_shape(Vector3(0.25f, 0.25f, 0.25f)), Vector3(-3 + (i % 6), 0, -3 + (i / 6)));
	}
	const RID plate = mover(box_shape(Vector3(4, 0.1f, 4)), Vector3(0, 20, 0));
	const struct
	{
		const char* name;
		int max;
		int expected;
	} cases[] = { { "forty", 40, 32 }, { "four", 4, 4 }, { "none", 0, 0 }, { "negative", -1, 0 } };
	for (const auto& c : cases)
	{
		PhysicsServer3DExtensionMotionResult r;
		EXPECT_TRUE(test(plate, Vector3(0, 0.3f, 0), Vector3(), r, true, c.max)) << c.name;
		EXPECT_EQ(r.collision_count, c.expected) << c.name;
		EXPECT_GT(r.travel.y, 0.05f) << c.name;
		for (int k = 1; k < r.collision_count; ++k)
		{
			EXPECT_LE(r.collisions[k].depth, r.collisions[k - 1].depth) << c.name << " collision " << k;
		}
	}
}

TEST_F(MotionTest, EachShapeOfTheBodyReportsItsOwnContactWithTheSameColliderShape)
{
	const RID floor = static_body(box_shape(Vector3(50, 0.5f, 50)), Vector3(0, -0.5f, 0));
	const RID pair = keep(ps->_body_create());
	ps->_body_set_mode(pair, PhysicsServer3D::BODY_MODE_KINEMATIC);
	const RID cube = box_shape(Vector3(0.5f, 0.5f, 0.5f));
	ps->_body_add_shape(pair, cube, Transform3D(Basis(), Vector3(-1, 0, 0)), false);
	ps->_body_add_shape(pair, cube, Transform3D(Basis(), Vector3(1, 0, 0)), false);
	ps->_body_set_space(pair, space);

	PhysicsServer3DExtensionMotionResult r;
	ASSERT_TRUE(test(pair, Vector3(0, 1, 0), Vector3(0, -1, 0), r));
	ASSERT_EQ(r.collision_count, 2);
	EXPECT_NE(r.collisions[0].local_shape, r.collisions[1].local_shape);
	for (int k = 0; k < 2; ++k)
	{
		EXPECT_EQ(r.collisions[k].collider, floor) << k;
		EXPECT_EQ(r.collisions[k].collider_shape, 0) << k;
		EXPECT_TRUE(near_vector(r.collisions[k].normal, Vector3(0, 1, 0), 1e-4f)) << k;
	}
	// Stopped short of the floor by at least the slop, never inside it.
	EXPECT_GT(1.0f + r.travel.y - 0.5f, 0.0f);
	EXPECT_LT(1.0f + r.travel.y - 0.5f, 0.02f);
}

TEST_F(MotionTest, RecoveryPushesOutOfMeshAndHeightMapFloors)
{
	const struct
	{
		const char* name;
		PhysicsServer3D::ShapeType type;
		Variant data;
	} floors[] = {
		{ "trimesh", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(20.0f, 0.0f) },
		{ "height map", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(21, 21, filled_heights(441, 0.0f)) },
	};
	const RID character_shape = shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.4f, 1.8f));
	for (const auto& f : floors)
	{
		const RID floor = static_body(shape(f.type, f.data));
		const RID character = mover(character_shape, Vector3(0, 30, 0));
		PhysicsServer3DExtensionMotionResult r;
		// The capsule's bottom 0.1 below the floor.
		ASSERT_TRUE(test(character, Vector3(0, 0.8f, 0), Vector3(), r, true)) << f.name;
		EXPECT_GT(r.travel.y, 0.1f) << f.name;
		EXPECT_LT(r.travel.y, 0.13f) << f.name;
		ASSERT_GE(r.collision_count, 1) << f.name;
		EXPECT_EQ(r.collisions[0].collider, floor) << f.name;
		EXPECT_TRUE(near_vector(r.collisions[0].normal, Vector3(0, 1, 0), 1e-4f)) << f.name;

		// Falling onto it from above: the cast stops the capsule on the surface.
		ASSERT_TRUE(test(character, Vector3(0, 1.5f, 0), Vector3(0, -1, 0), r)) << f.name;
		EXPECT_NEAR(1.5f + r.travel.y - 0.9f, 0.0f, 0.01f) << f.name;
		ps->_free_rid(floor);
		ps->_free_rid(character);
		made.erase(std::remove(made.begin(), made.end(), floor), made.end());
		made.erase(std::remove(made.begin(), made.end(), character), made.end());
	}
}

TEST_F(MotionTest, BodiesOfConcaveShapesOnlyMoveFreely)
{
	static_body(box_shape(Vector3(50, 0.5f, 50)), Vector3(0, -0.5f, 0));
	const RID slab = mover(shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(1.0f, 0.0f)), Vector3(0, 9, 0));
	PhysicsServer3DExtensionMotionResult r;
	EXPECT_FALSE(test(slab, Vector3(0, 0.5f, 0), Vector3(0, -3, 0), r, true));
	EXPECT_TRUE(near_vector(r.travel, Vector3(0, -3, 0), 0.0f));
	EXPECT_TRUE(near_vector(r.remainder, Vector3(), 0.0f));
}

TEST_F(MotionTest, MissingSpaceOrResultIsReported)
{
	const RID loose = keep(ps->_body_create());
	ps->_body_add_shape(loose, box_shape(Vector3(1, 1, 1)), Transform3D(), false);
	PhysicsServer3DExtensionMotionResult r;
	r.collision_count = 7;
	EXPECT_FALSE(test(loose, Vector3(), Vector3(1, 0, 0), r));
	EXPECT_EQ(printed(), std::vector<std::string>{ "_body_test_motion: Parameter \"space\" is null." });

	const RID placed = mover(box_shape(Vector3(1, 1, 1)), Vector3());
	EXPECT_FALSE(ps->_body_test_motion(placed, Transform3D(), Vector3(1, 0, 0), kMargin, 4, false, false, nullptr));
	EXPECT_EQ(printed(), std::vector<std::string>{ "test_body_motion: Parameter \"p_result\" is null." });
}

// A move-and-slide character: gravity while airborne, up to four slides a frame along what it
// touches, on the floor when a touched normal points up.
struct FloorScene
{
	const char* name;
	std::function<void(MotionTest&)> build;
	// The walking velocity along the floor.
	Vector3 walk;
	// The floor under the character: its unit normal and a point of it.
	Vector3 floor_normal;
	Vector3 floor_point;
	// A wall the character walks into, when the normal is not zero.
	Vector3 wall_normal;
	Vector3 wall_point;
};

PackedVector3Array grid_faces(int p_cells, float p_cell)
{
	PackedVector3Array faces;
	const float start = -0.5f * (float)p_cells * p_cell;
	for (int i = 0; i < p_cells; ++i)
	{
		for (int k = 0; k < p_cells; ++k)
		{
			const float x0 = start + (float)i * p_cell, z0 = start + (float)k * p_cell;
			const Vector3 a(x0, 0, z0), b(x0 + p_cell, 0, z0), c(x0 + p_cell, 0, z0 + p_cell), d(x0, 0, z0 + p_cell);
			for (const Vector3& v : { a, b, c, a, c, d })
			{
				faces.push_back(v);
			}
		}
	}
	return faces;
}

TEST_F(MotionTest, MoveAndSlideCharacterNeverSinksSticksOrPassesThrough)
{
	const float ramp_angle = 0.3f;
	const Vector3 ramp_normal(-std::sin(ramp_angle), std::cos(ramp_angle), 0);
	const Vector3 slope_normal = Vector3(-0.1f, 1, 0).normalized();
	const FloorScene scenes[] = {
		{ "box floor",
				[](MotionTest& t) {
					for (int i = 0; i < 40; ++i)
					{
						t.static_body(t.box_shape(Vector3(1, 0.5f, 4)), Vector3(-40 + 2 * i + 1, -0.5f, 0));
					}
				},
				Vector3(3, 0, 0), Vector3(0, 1, 0), Vector3(), Vector3(), Vector3() },
		{ "along a wall",
				[](MotionTest& t) {
					t.static_body(t.box_shape(Vector3(40, 0.5f, 40)), Vector3(0, -0.5f, 0));
					t.static_body(t.box_shape(Vector3(40, 2, 0.5f)), Vector3(0, 2, 1.5f));
				},
				Vector3(3, 0, 1), Vector3(0, 1, 0), Vector3(), Vector3(0, 0, -1), Vector3(0, 0, 1) },
		{ "up a ramp",
				[ramp_angle](MotionTest& t) {
					const float rise = 40.0f * std::tan(ramp_angle);
					PackedVector3Array faces;
					const Vector3 a(-40, -rise, -4), b(40, rise, -4), c(40, rise, 4), d(-40, -rise, 4);
					for (const Vector3& v : { a, b, c, a, c, d })
					{
						faces.push_back(v);
					}
					t.static_body(t.shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, faces));
				},
				Vector3(2, 0, 0), ramp_normal, Vector3(), Vector3(), Vector3() },
		{ "up a box ramp",
				[ramp_angle, ramp_normal](MotionTest& t) {
					// A long slab turned about z: its top face is the ramp's plane through the origin.
					const Transform3D slot(Basis(Vector3(0, 0, 1), ramp_angle), ramp_normal * -0.5f);
					t.static_body(t.box_shape(Vector3(40.0f / std::cos(ramp_angle), 0.5f, 4)), Vector3(), slot);
				},
				Vector3(2, 0, 0), ramp_normal, Vector3(), Vector3(), Vector3() },
		{ "trimesh floor",
				[](MotionTest& t) { t.static_body(t.shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, grid_faces(40, 2.0f))); },
				Vector3(3, 0, 0), Vector3(0, 1, 0), Vector3(), Vector3(), Vector3() },
		{ "height map",
				[](MotionTest& t) {
					PackedFloat32Array heights;
					for (int z = 0; z < 9; ++z)
					{
						for (int x = 0; x < 81; ++x)
						{
							heights.push_back(0.1f * (float)x);
						}
					}
					t.static_body(t.shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(81, 9, heights)));
				},
				Vector3(3, 0, 0), slope_normal, Vector3(-40, 0, 0), Vector3(), Vector3() },
	};
	const float radius = 0.4f;
	const float half_core = 0.5f;
	for (const FloorScene& scene : scenes)
	{
		TearDown();
		host.reset();
		made.clear();
		SetUp();
		scene.build(*this);
		const RID character = mover(shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(radius, 1.8f)), Vector3(0, 50, 0));
		// Start just above the floor near x = -12.
		const Vector3 start_ground(-12, 0, 0);
		const float ground_y =
				scene.floor_point.y - (scene.floor_normal.x * (start_ground.x - scene.floor_point.x)) / scene.floor_normal.y;
		Vector3 position(start_ground.x, ground_y + radius + half_core + 0.3f, 0);
		Vector3 velocity;
		int grounded_frames = 0;
		int frames = 0;
		for (int frame = 0; frame < 600; ++frame, ++frames)
		{
			velocity.x = scene.walk.x;
			velocity.z = scene.walk.z;
			velocity.y -= kGravity * (float)kStep;
			Vector3 motion = velocity * (float)kStep;
			bool on_floor = false;
			const Vector3 before = position;
			for (int slide = 0; slide < 4 && !motion.is_zero_approx(); ++slide)
			{
				PhysicsServer3DExtensionMotionResult r;
				const bool hit = test(character, position, motion, r, true, 6);
				position += r.travel;
				if (!hit)
				{
					break;
				}
				motion = r.remainder;
				for (int k = 0; k < r.collision_count; ++k)
				{
					const Vector3 n = r.collisions[k].normal;
					on_floor = on_floor || n.y > 0.7f;
					if (motion.dot(n) < 0)
					{
						motion -= n * motion.dot(n);
					}
					if (velocity.dot(n) < 0)
					{
						velocity -= n * velocity.dot(n);
					}
				}
			}
			ps->_body_set_state(character, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), position));
			if (on_floor)
			{
				velocity.y = std::max(velocity.y, (godot::real_t)0.0f);
				grounded_frames += 1;
			}
			// The lower end of the capsule's core stays a radius above the floor, within the recovery slop.
			const Vector3 low = position - Vector3(0, half_core, 0);
			const float floor_distance = (low - scene.floor_point).dot(scene.floor_normal);
			ASSERT_GT(floor_distance, radius - 0.03f) << scene.name << " sank at frame " << frame;
			if (scene.wall_normal != Vector3())
			{
				const float wall_distance = (position - scene.wall_point).dot(scene.wall_normal);
				ASSERT_GT(wall_distance, radius - 0.03f) << scene.name << " passed into the wall at frame " << frame;
			}
			// Once down, the walk keeps at least half its pace along x.
			if (frame > 60)
			{
				ASSERT_GT(position.x - before.x, 0.5f * scene.walk.x * (float)kStep * std::min(1.0f, (float)scene.floor_normal.y))
						<< scene.name << " stuck at frame " << frame;
			}
			if (position.x > 30)
			{
				break;
			}
		}
		// Touching the floor at least every other frame or so: the floor is found, not flown over.
		EXPECT_GT(grounded_frames, frames / 3) << scene.name;
		EXPECT_GT(position.x - start_ground.x, 0.8f * scene.walk.x * (float)(frames - 60) * (float)kStep * scene.floor_normal.y)
				<< scene.name;
	}
}
} // namespace
