// The body motion test through the server: the recovery push, the safe and unsafe fractions, the
// collision caps, exclusions and messages, every character shape against every collider kind, and
// a move-and-slide character on every kind of floor.

#include "test_shape_scene.h"

#include <godot_cpp/classes/physics_server3d_extension_motion_result.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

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

TEST_F(MotionTest, RecoveryIsTravelAndACollisionOnlyWhenAsked)
{
	static_body(box_shape(Vector3(50, 0.5f, 50)), Vector3(0, -0.5f, 0));
	const RID box = mover(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(0, 5, 0));
	PhysicsServer3DExtensionMotionResult r;

	// Sunk 1 cm: pushed up by the depth and the margin, less a tenth of the margin, each of the
	// face's points taking its share.
	EXPECT_FALSE(test(box, Vector3(0, 0.49f, 0), Vector3(), r));
	EXPECT_NEAR(r.travel.y, 0.0109f, 5e-4f);
	EXPECT_NEAR(r.travel.x, 0.0f, 1e-6f);
	EXPECT_NEAR(r.travel.z, 0.0f, 1e-6f);
	EXPECT_EQ(r.remainder, Vector3());
	EXPECT_EQ(r.collision_count, 0);

	ASSERT_TRUE(test(box, Vector3(0, 0.49f, 0), Vector3(), r, true));
	ASSERT_GE(r.collision_count, 1);
	EXPECT_TRUE(near_vector(r.collisions[0].normal, Vector3(0, 1, 0), 1e-4f));
	// Where it was pushed to, it rests within the margin.
	EXPECT_GT(r.collisions[0].depth, 0.0f);
	EXPECT_LT(r.collisions[0].depth, (float)kMargin);
	EXPECT_NEAR(r.collisions[0].position.y, 0.0f, 1e-4f);
	EXPECT_FLOAT_EQ(r.collision_safe_fraction, 1.0f);

	// Resting a margin above the floor there is nothing to push out of.
	EXPECT_FALSE(test(box, Vector3(0, 0.5f + (float)kMargin, 0), Vector3(1, 0, 0), r, true));
	EXPECT_TRUE(near_vector(r.travel, Vector3(1, 0, 0), 1e-6f));

	// Overlapping nothing, not moving.
	EXPECT_FALSE(test(box, Vector3(0, 3, 0), Vector3(), r, true));
	EXPECT_EQ(r.travel, Vector3());
	EXPECT_EQ(r.remainder, Vector3());
}

TEST_F(MotionTest, SafeFractionIsFreeAndTheUnsafeOneTouchesWithinABisectionStep)
{
	// The wall's face at x = 2.
	const RID wall = static_body(box_shape(Vector3(0.5f, 5, 5)), Vector3(2.5f, 0, 0));
	const RID box = mover(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(0, 20, 0));
	PhysicsServer3DExtensionMotionResult r;

	struct Case
	{
		const char* name;
		Vector3 from;
		Vector3 motion;
		// Of the motion, when the box's face meets the wall.
		float contact;
	};
	const Case cases[] = {
		{ "head-on", Vector3(0.5f, 0, 0), Vector3(2, 0, 0), 0.5f },
		{ "slantwise", Vector3(0.5f, 0, 0), Vector3(2, 1, 0.5f), 0.5f },
		{ "a long way", Vector3(-38.5f, 0, 0), Vector3(80, 0, 0), 0.5f },
		{ "from very close", Vector3(1.49f, 0, 0), Vector3(0.04f, 0, 0), 0.25f },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(test(box, c.from, c.motion, r));
		const float safe = r.collision_safe_fraction;
		const float unsafe = r.collision_unsafe_fraction;
		// Touching counts from half a millimetre, as for every overlap the engine answers.
		const float touch = (0.0005f + 1e-5f) / c.motion.x;
		EXPECT_LE(safe, c.contact);
		EXPECT_GE(unsafe, c.contact - touch);
		EXPECT_LE(unsafe - safe, 1.0f / 256.0f);
		EXPECT_TRUE(near_vector(r.travel, c.motion * safe, 1e-5f));
		EXPECT_TRUE(near_vector(r.remainder, c.motion * (1.0f - safe), 1e-5f));
		ASSERT_GE(r.collision_count, 1);
		EXPECT_EQ(r.collisions[0].collider, wall);
		EXPECT_TRUE(near_vector(r.collisions[0].normal, Vector3(-1, 0, 0), 1e-4f));
		EXPECT_NEAR(r.collisions[0].position.x, 2.0f, 1e-3f);
		EXPECT_GE(r.collisions[0].depth, 0.0f);
		EXPECT_LE(r.collisions[0].depth, (float)kMargin + 1e-4f);
	}

	// Stopping 2.5 mm short of the wall touches nothing: the whole motion is travelled.
	EXPECT_FALSE(test(box, Vector3(1.4935f, 0, 0), Vector3(0.004f, 0, 0), r));
	EXPECT_TRUE(near_vector(r.travel, Vector3(0.004f, 0, 0), 1e-6f));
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

TEST_F(MotionTest, TheShapeThatTouchesFirstReportsItsContactsWithTheirShapeNumbers)
{
	// A floor of two slabs in one body, the first disabled; a body of two cubes, the second lower.
	const RID floor = keep(ps->_body_create());
	ps->_body_set_mode(floor, PhysicsServer3D::BODY_MODE_STATIC);
	const RID slab = box_shape(Vector3(50, 0.5f, 50));
	ps->_body_add_shape(floor, slab, Transform3D(Basis(), Vector3(0, 10, 0)), true);
	ps->_body_add_shape(floor, slab, Transform3D(Basis(), Vector3(0, -0.5f, 0)), false);
	ps->_body_set_space(floor, space);
	const RID pair = keep(ps->_body_create());
	ps->_body_set_mode(pair, PhysicsServer3D::BODY_MODE_KINEMATIC);
	const RID cube = box_shape(Vector3(0.5f, 0.5f, 0.5f));
	ps->_body_add_shape(pair, cube, Transform3D(Basis(), Vector3(-1, 0, 0)), false);
	ps->_body_add_shape(pair, cube, Transform3D(Basis(), Vector3(1, -0.25f, 0)), false);
	ps->_body_set_space(pair, space);

	PhysicsServer3DExtensionMotionResult r;
	ASSERT_TRUE(test(pair, Vector3(0, 1, 0), Vector3(0, -1, 0), r));
	ASSERT_GE(r.collision_count, 1);
	for (int k = 0; k < r.collision_count; ++k)
	{
		EXPECT_EQ(r.collisions[k].collider, floor) << k;
		EXPECT_EQ(r.collisions[k].local_shape, 1) << k;
		EXPECT_EQ(r.collisions[k].collider_shape, 1) << k;
		EXPECT_TRUE(near_vector(r.collisions[k].normal, Vector3(0, 1, 0), 1e-4f)) << k;
	}
	// The lower cube's bottom, at 0.25 above the body, stops on the floor.
	EXPECT_NEAR(1.0f + r.travel.y - 0.75f, 0.0f, 4e-3f);
	EXPECT_GE(1.0f + r.travel.y - 0.75f, 0.0f);
}

TEST_F(MotionTest, TheMotionTestSkipsTheBodiesAndObjectsGodotExcludes)
{
	const RID wall = static_body(box_shape(Vector3(0.5f, 5, 5)), Vector3(2.5f, 0, 0));
	const RID far_wall = static_body(box_shape(Vector3(0.5f, 5, 5)), Vector3(5.5f, 0, 0));
	ps->_body_attach_object_instance_id(far_wall, 77);
	const RID box = mover(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(0, 20, 0));
	struct Case
	{
		const char* name;
		std::vector<RID> bodies;
		std::vector<uint64_t> objects;
		RID stop;
	};
	const Case cases[] = {
		{ "nothing excluded", {}, {}, wall },
		{ "the wall's RID", { wall }, {}, far_wall },
		{ "both walls, one by its object", { wall }, { 77 }, RID() },
	};
	for (const Case& c : cases)
	{
		host->set_motion_excluded(c.bodies, c.objects);
		PhysicsServer3DExtensionMotionResult r;
		const bool hit = test(box, Vector3(0.5f, 0, 0), Vector3(8, 0, 0), r);
		EXPECT_EQ(hit, c.stop.is_valid()) << c.name;
		EXPECT_EQ(hit ? r.collisions[0].collider : RID(), c.stop) << c.name;
	}
	host->set_motion_excluded({}, {});
}

// Each character shape, placed by hand against a known point and normal of each collider kind:
// sunk 1 cm into it, resting on it, and moving in at 45 degrees to touch it halfway.
TEST_F(MotionTest, EveryCharacterShapeRecoversRestsAndGrazesOnEveryColliderKind)
{
	const float r = 0.4f;
	PackedVector3Array prism;
	for (int i = 0; i < 6; ++i)
	{
		const float a = (float)i * (float)M_PI / 3.0f;
		prism.push_back(Vector3(r * std::cos(a), r, r * std::sin(a)));
		prism.push_back(Vector3(r * std::cos(a), -r, r * std::sin(a)));
	}
	const auto sign = [](float v) { return v > 1e-6f ? 1.0f : (v < -1e-6f ? -1.0f : 0.0f); };
	struct Character
	{
		const char* name;
		RID shape;
		// The point of the shape farthest along a unit direction (the middle of a face or edge).
		std::function<Vector3(const Vector3&)> support;
	};
	const Character characters[] = {
		{ "sphere", sphere_shape(r), [&](const Vector3& d) { return d * r; } },
		{ "capsule", shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(r, 1.8f)),
				[&](const Vector3& d) { return Vector3(0, 0.5f * sign(d.y), 0) + d * r; } },
		{ "box", box_shape(Vector3(r, r, r)), [&](const Vector3& d) { return Vector3(sign(d.x), sign(d.y), sign(d.z)) * r; } },
		{ "cylinder", shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(r, 2.0f * r)),
				[&](const Vector3& d) {
					const Vector3 side(d.x, 0, d.z);
					return (side.length() > 1e-6f ? side.normalized() * r : Vector3()) + Vector3(0, r * sign(d.y), 0);
				} },
		{ "convex", shape(PhysicsServer3D::SHAPE_CONVEX_POLYGON, prism),
				[&](const Vector3& d) {
					godot::real_t best = -1e9f;
					for (int i = 0; i < prism.size(); ++i)
					{
						best = std::max(best, prism[i].dot(d));
					}
					Vector3 sum;
					int ties = 0;
					for (int i = 0; i < prism.size(); ++i)
					{
						if (prism[i].dot(d) > best - 1e-5f)
						{
							sum += prism[i];
							ties += 1;
						}
					}
					return sum / (float)ties;
				} },
	};

	const Vector3 up(0, 1, 0);
	const Vector3 diagonal = Vector3(1, 1, 0).normalized();
	const Basis turn(Vector3(0, 0, 1), (float)(M_PI / 6.0));
	PackedVector3Array wedge;
	for (const Vector3& v : { Vector3(0, 0, -2), Vector3(2, 0, -2), Vector3(0, 2, -2), Vector3(0, 0, 2), Vector3(2, 0, 2),
				 Vector3(0, 2, 2) })
	{
		wedge.push_back(v);
	}
	// The plane y = -x, front side up, as triangles and as a height map.
	PackedVector3Array ramp;
	for (const Vector3& v : { Vector3(-4, 4, -4), Vector3(4, -4, -4), Vector3(4, -4, 4), Vector3(-4, 4, -4), Vector3(4, -4, 4),
				 Vector3(-4, 4, 4) })
	{
		ramp.push_back(v);
	}
	PackedFloat32Array slope;
	for (int z = 0; z < 9; ++z)
	{
		for (int x = 0; x < 9; ++x)
		{
			slope.push_back(4.0f - (float)x);
		}
	}
	struct Collider
	{
		const char* name;
		RID shape;
		Transform3D body;
		Transform3D slot;
		// A point of its surface and the normal there.
		Vector3 point;
		Vector3 normal;
	};
	const Collider colliders[] = {
		{ "sphere", sphere_shape(1.0f), Transform3D(), Transform3D(), diagonal, diagonal },
		{ "capsule", shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.5f, 3.0f)), Transform3D(),
				Transform3D(Basis(Vector3(1, 0, 0), (float)(M_PI / 2.0)), Vector3()), diagonal * 0.5f, diagonal },
		{ "box", box_shape(Vector3(2, 0.5f, 2)), Transform3D(), Transform3D(), Vector3(0.3f, 0.5f, 0.2f), up },
		{ "turned box", box_shape(Vector3(2, 0.5f, 2)), Transform3D(turn, Vector3()), Transform3D(),
				turn.xform(Vector3(0.3f, 0.5f, 0.2f)), turn.xform(up) },
		{ "cylinder", shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(1.5f, 1.0f)), Transform3D(), Transform3D(),
				Vector3(0.2f, 0.5f, -0.1f), up },
		{ "hull", shape(PhysicsServer3D::SHAPE_CONVEX_POLYGON, wedge), Transform3D(), Transform3D(), Vector3(1, 1, 0), diagonal },
		{ "concave", shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, ramp), Transform3D(), Transform3D(), Vector3(), diagonal },
		{ "height map", shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(9, 9, slope)), Transform3D(), Transform3D(),
				Vector3(), diagonal },
	};

	std::vector<RID> movers;
	for (const Character& c : characters)
	{
		movers.push_back(mover(c.shape, Vector3((float)movers.size() * 3.0f, 100, 0)));
	}
	const float slop = 0.005f;
	const float margin = (float)kMargin;
	const auto angle_to = [](const Vector3& a, const Vector3& b) {
		return std::acos(std::min((godot::real_t)1, a.normalized().dot(b.normalized()))) * 180.0f / (float)M_PI;
	};
	for (const Collider& k : colliders)
	{
		const RID solid = keep(ps->_body_create());
		ps->_body_set_mode(solid, PhysicsServer3D::BODY_MODE_STATIC);
		ps->_body_add_shape(solid, k.shape, k.slot, false);
		ps->_body_set_state(solid, PhysicsServer3D::BODY_STATE_TRANSFORM, k.body);
		ps->_body_set_space(solid, space);
		const Vector3 n = k.normal;
		const Vector3 u = n.cross(Vector3(0, 0, 1)).normalized();
		for (size_t i = 0; i < std::size(characters); ++i)
		{
			const Character& c = characters[i];
			// Where the character's lowest point along the normal lies on the collider's point.
			const Vector3 touching = k.point - c.support(-n);
			PhysicsServer3DExtensionMotionResult m;
			{
				SCOPED_TRACE(std::string(c.name) + " sunk 1 cm into the " + k.name);
				ASSERT_TRUE(test(movers[i], touching - n * 0.01f, Vector3(), m, true));
				EXPECT_LE((m.travel - n * 0.01f).length(), margin + slop);
				EXPECT_LE(angle_to(m.travel, n), 1.0f);
				ASSERT_GE(m.collision_count, 1);
				EXPECT_LE(angle_to(m.collisions[0].normal, n), 1.0f);
			}
			{
				SCOPED_TRACE(std::string(c.name) + " resting on the " + k.name);
				const Vector3 motion = u * 0.05f;
				const bool hit = test(movers[i], touching, motion, m);
				EXPECT_LE((m.travel + m.remainder - motion).length(), margin);
				if (hit)
				{
					EXPECT_LE(angle_to(m.collisions[0].normal, n), 1.0f);
				}
			}
			{
				SCOPED_TRACE(std::string(c.name) + " grazing the " + k.name + " at 45 degrees");
				const Vector3 motion = (u - n).normalized() * 0.2f;
				ASSERT_TRUE(test(movers[i], touching - motion * 0.5f, motion, m));
				// Touching counts from half a millimetre, which the motion closes at 0.14 a unit.
				EXPECT_LE(m.collision_safe_fraction, 0.5f);
				EXPECT_GE(m.collision_unsafe_fraction, 0.5f - 0.0005f / 0.1414f - 1e-4f);
				EXPECT_LE(m.collision_unsafe_fraction - m.collision_safe_fraction, 1.0f / 256.0f);
				EXPECT_LE((m.travel + m.remainder - motion).length(), margin);
				ASSERT_GE(m.collision_count, 1);
				EXPECT_EQ(m.collisions[0].collider, solid);
				EXPECT_LE(angle_to(m.collisions[0].normal, n), 1.0f);
			}
		}
		ps->_body_set_space(solid, RID());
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
