// The forms shapes collide in: the exact cylinder and the half-space of a world boundary, the scale
// of a slot's transform on every kind, and height maps shared by the bodies that hold them.

#include "test_shape_scene.h"

#include <godot_cpp/classes/physics_direct_space_state3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d_extension_motion_result.hpp>
#include <godot_cpp/classes/physics_server3d_extension_ray_result.hpp>
#include <godot_cpp/classes/physics_server3d_extension_shape_rest_info.hpp>
#include <godot_cpp/classes/physics_server3d_extension_shape_result.hpp>
#include <godot_cpp/variant/plane.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

using godot::PhysicsDirectSpaceState3DExtension;
using godot::PhysicsServer3DExtensionMotionResult;
using godot::PhysicsServer3DExtensionRayResult;
using godot::PhysicsServer3DExtensionShapeRestInfo;
using godot::PhysicsServer3DExtensionShapeResult;
using godot::Plane;

namespace
{
constexpr uint32_t kAll = 0xffffffffu;
constexpr float kDegree = 0.017453293f;
// The engine's contact slop: what a resting body may sink.
constexpr float kSlop = 0.005f;

Transform3D at(const Vector3& p_origin, const Basis& p_basis = Basis())
{
	return Transform3D(p_basis, p_origin);
}

// The unit direction at an angle about y, in the x-z plane.
Vector3 around_y(float p_angle)
{
	return Vector3(std::cos(p_angle), 0, std::sin(p_angle));
}

float angle_between(const Vector3& p_a, const Vector3& p_b)
{
	return std::acos(std::clamp((float)p_a.normalized().dot(p_b.normalized()), -1.0f, 1.0f));
}

class ShapeForms : public ShapeScene
{
public:
	PhysicsDirectSpaceState3DExtension* state()
	{
		return static_cast<PhysicsDirectSpaceState3DExtension*>(ps->_space_get_direct_state(space));
	}

	bool ray(const Vector3& p_from, const Vector3& p_to, PhysicsServer3DExtensionRayResult& r_result)
	{
		r_result = {};
		r_result.face_index = -1;
		return state()->_intersect_ray(p_from, p_to, kAll, true, false, false, false, false, &r_result);
	}

	float ray_down_hit(const Vector3& p_above)
	{
		PhysicsServer3DExtensionRayResult result;
		return ray(p_above, p_above - Vector3(0, 100, 0), result) ? (float)result.position.y : -1e9f;
	}

	int overlap_count(const RID& p_shape, const Transform3D& p_transform)
	{
		PhysicsServer3DExtensionShapeResult results[8] = {};
		return state()->_intersect_shape(p_shape, p_transform, Vector3(), 0.0, kAll, true, false, results, 8);
	}

	bool test_motion(const RID& p_body, const Transform3D& p_from, const Vector3& p_motion,
			PhysicsServer3DExtensionMotionResult& r_result)
	{
		r_result = PhysicsServer3DExtensionMotionResult();
		return ps->_body_test_motion(p_body, p_from, p_motion, 0.001, 4, false, false, &r_result);
	}

	Vector3 velocity(const RID& p_body)
	{
		return Vector3(ps->_body_get_state(p_body, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY));
	}

	RID floor_box(float p_half = 50.0f)
	{
		return static_body(box_shape(Vector3(p_half, 0.5f, p_half)), Vector3(0, -0.5f, 0));
	}
};

// The cylinder's rim is round, not a 24-sided prism: it rolls without bumping and every query
// meets it on its circle, between where a prism's corners and faces would be.
TEST_F(ShapeForms, ACylinderRollsSmoothlyOnItsSide)
{
	floor_box();
	const float radius = 0.5f;
	const RID wheel = body(PhysicsServer3D::BODY_MODE_RIGID, shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(radius, 0.4)),
			Vector3(0, radius, 0), at(Vector3(), Basis(Vector3(1, 0, 0), 90 * kDegree)));
	ps->_body_set_state(wheel, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(5, 0, 0));
	ps->_body_set_state(wheel, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, Vector3(0, 0, -5 / radius));
	float largest = 0.0f;
	for (int frame = 0; frame < 120; ++frame)
	{
		host->physics_frame(kStep);
		largest = std::max(largest, std::abs((float)velocity(wheel).y));
	}
	EXPECT_LT(largest, 0.01f);
	EXPECT_GT(origin(wheel).x, 8.0f);
	EXPECT_NEAR(origin(wheel).y, radius, kSlop);
}

TEST_F(ShapeForms, QueriesMeetACylinderOnItsCircle)
{
	const float radius = 1.0f;
	const RID post = shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(radius, 2.0));
	static_body(post);
	const RID mover = body(PhysicsServer3D::BODY_MODE_KINEMATIC, sphere_shape(0.25f), Vector3(0, 20, 0));
	const RID pebble = sphere_shape(0.25f);
	// A prism of 24 sides would put its corners at 0 and 15 degrees and its faces at 7.5.
	for (float degrees : { 0.0f, 3.75f, 7.5f, 41.0f, 97.5f, 200.0f })
	{
		const Vector3 out = around_y(degrees * kDegree);
		const Vector3 height(0, 0.3f, 0);
		PhysicsServer3DExtensionRayResult hit;
		ASSERT_TRUE(ray(out * 3 + height, height, hit)) << degrees;
		EXPECT_NEAR(Vector3(hit.position.x, 0, hit.position.z).length(), radius, 0.002f * radius) << degrees;
		EXPECT_LT(angle_between(hit.normal, out), 1.5f * kDegree) << degrees;

		PhysicsServer3DExtensionMotionResult motion;
		ASSERT_TRUE(test_motion(mover, at(out * 3 + height), -out * 2.5f, motion)) << degrees;
		ASSERT_GE(motion.collision_count, 1) << degrees;
		const Vector3 point = motion.collisions[0].position;
		EXPECT_NEAR(Vector3(point.x, 0, point.z).length(), radius, 0.002f * radius) << degrees;
		EXPECT_LT(angle_between(motion.collisions[0].normal, out), 1.5f * kDegree) << degrees;
		EXPECT_NEAR(motion.travel.length(), 3.0f - radius - 0.25f, 0.01f) << degrees;

		PhysicsServer3DExtensionShapeRestInfo info = {};
		ASSERT_TRUE(state()->_rest_info(pebble, at(out * (radius + 0.2f) + height), Vector3(), 0.0, kAll, true, false, &info))
				<< degrees;
		EXPECT_NEAR(Vector3(info.point.x, 0, info.point.z).length(), radius, 0.002f * radius) << degrees;
		EXPECT_LT(angle_between(info.normal, out), 1.5f * kDegree) << degrees;
	}
	EXPECT_TRUE(printed().empty());
}

// As the query shape, and as a character's own shape, the cylinder is its circle too.
TEST_F(ShapeForms, ACylinderQueryShapeTouchesOnlyWhereItsCircleReaches)
{
	floor_box();
	const float radius = 1.0f;
	const RID drum = shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(radius, 1.0));
	// Lying along z, turned about its own axis by the angle; 3 mm clear of the floor or 3 mm in.
	for (float degrees : { 0.0f, 7.5f, 11.0f })
	{
		const Basis lying = Basis(Vector3(0, 0, 1), degrees * kDegree) * Basis(Vector3(1, 0, 0), 90 * kDegree);
		EXPECT_EQ(overlap_count(drum, at(Vector3(0, radius + 0.003f, 0), lying)), 0) << degrees;
		EXPECT_EQ(overlap_count(drum, at(Vector3(0, radius - 0.003f, 0), lying)), 1) << degrees;
		PhysicsServer3DExtensionShapeRestInfo info = {};
		ASSERT_TRUE(state()->_rest_info(drum, at(Vector3(0, radius - 0.003f, 0), lying), Vector3(), 0.0, kAll, true, false,
				&info));
		EXPECT_LT(angle_between(info.normal, Vector3(0, 1, 0)), 1.5f * kDegree) << degrees;
	}

	// A cylinder character, and a cylinder cast, go into a wall whose face is at x = 3 and stop
	// the radius short however the cylinder is turned about its axis.
	static_body(box_shape(Vector3(0.5f, 3, 3)), Vector3(3.5f, 1, 0));
	const RID post = shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(0.5, 1.8));
	const RID character = body(PhysicsServer3D::BODY_MODE_KINEMATIC, post, Vector3(0, 0.91f, 0));
	for (float degrees : { 0.0f, 7.5f, 11.0f })
	{
		const Transform3D from(Basis(Vector3(0, 1, 0), degrees * kDegree), Vector3(0, 0.91f, 0));
		PhysicsServer3DExtensionMotionResult motion;
		ASSERT_TRUE(test_motion(character, from, Vector3(4, 0, 0), motion)) << degrees;
		ASSERT_GE(motion.collision_count, 1) << degrees;
		EXPECT_NEAR(motion.travel.x, 2.5f, 0.002f) << degrees;
		EXPECT_TRUE(near_vector(motion.collisions[0].normal, Vector3(-1, 0, 0), 0.02f)) << degrees;
		EXPECT_NEAR(motion.collisions[0].position.x, 3.0f, 0.002f) << degrees;
		float safe = 0.0f;
		float unsafe = 0.0f;
		PhysicsServer3DExtensionShapeRestInfo info = {};
		ASSERT_TRUE(state()->_cast_motion(post, from, Vector3(4, 0, 0), 0.0, kAll, true, false, &safe, &unsafe, &info))
				<< degrees;
		EXPECT_NEAR(4.0f * safe, 2.5f, 0.002f) << degrees;
		EXPECT_NEAR(4.0f * unsafe, 2.5f, 0.002f) << degrees;
	}
	EXPECT_TRUE(printed().empty());
}

// A world boundary is the whole half-space: it holds bodies however far out they are.
TEST_F(ShapeForms, BodiesRestOnAWorldBoundaryFarFromTheOrigin)
{
	static_body(shape(PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Plane(Vector3(0, 1, 0), 0.0f)));
	const Vector3 places[] = { Vector3(20000, 0, 0), Vector3(0, 0, 20000), Vector3(-20000, 0, -20000) };
	std::vector<RID> boxes;
	for (const Vector3& where : places)
	{
		boxes.push_back(body(PhysicsServer3D::BODY_MODE_RIGID, box_shape(Vector3(0.5f, 0.5f, 0.5f)), where + Vector3(0, 2, 0)));
	}
	run(3.0);
	for (size_t i = 0; i < std::size(places); ++i)
	{
		// Floats out there are 2 mm apart.
		EXPECT_TRUE(near_vector(origin(boxes[i]), places[i] + Vector3(0, 0.5f, 0), kSlop + 0.004f)) << i;
	}
	EXPECT_NEAR(ray_down_hit(Vector3(20000, 5, 20000)), 0.0f, 0.004f);
}

// A pyramid stands on the half-space as it stands on a box floor.
TEST_F(ShapeForms, APyramidOnAWorldBoundaryDriftsAsOnABoxFloor)
{
	// Each floor in a space of its own, both stepped together.
	const RID first = space;
	const auto drift = [&](const std::function<RID()>& p_floor) {
		space = keep(ps->_space_create());
		ps->_space_set_active(space, true);
		p_floor();
		std::vector<RID> boxes;
		std::vector<Vector3> starts;
		const RID cube = box_shape(Vector3(0.5f, 0.5f, 0.5f));
		for (int row = 0; row < 6; ++row)
		{
			for (int i = 0; i < 6 - row; ++i)
			{
				for (int j = 0; j < 6 - row; ++j)
				{
					const float inset = 0.525f * (float)row;
					starts.push_back(Vector3(1.05f * (float)i + inset, 0.5f + (float)row, 1.05f * (float)j + inset));
					boxes.push_back(body(PhysicsServer3D::BODY_MODE_RIGID, cube, starts.back()));
				}
			}
		}
		return [this, boxes, starts] {
			float total = 0.0f;
			for (size_t i = 0; i < boxes.size(); ++i)
			{
				const Vector3 moved = origin(boxes[i]) - starts[i];
				total += (float)Vector3(moved.x, 0, moved.z).length();
				EXPECT_LT(std::abs(moved.y), 0.05f) << i;
			}
			return total / (float)boxes.size();
		};
	};
	const auto box_drift = drift([&] { return floor_box(); });
	const auto boundary_drift =
			drift([&] { return static_body(shape(PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Plane(Vector3(0, 1, 0), 0.0f))); });
	space = first;
	run(5.0);
	const float on_box = box_drift();
	const float on_boundary = boundary_drift();
	EXPECT_NEAR(on_boundary, on_box, 0.1f * on_box + 5e-5f);
}

// A scaled CollisionShape3D: every kind takes the slot's scale, uniform or along its own axes.
TEST_F(ShapeForms, EachKindRestsAtTheSizeItsSlotScaleGivesIt)
{
	floor_box(100.0f);
	const float pebble = 0.25f;
	struct Case
	{
		const char* name;
		PhysicsServer3D::ShapeType type;
		Variant data;
		Vector3 scale;
		// Static kinds hold a ball on their top; the others rest on the floor on their bottom.
		bool holds_a_ball;
		// The height of the top, or of the resting body's origin.
		float height;
	};
	const PackedFloat32Array flat = filled_heights(25, 1.0f);
	std::vector<Case> cases;
	for (float s : { 0.5f, 1.0f, 2.0f })
	{
		const Vector3 u(s, s, s);
		cases.push_back({ "sphere", PhysicsServer3D::SHAPE_SPHERE, 0.5, u, false, 0.5f * s });
		cases.push_back({ "box", PhysicsServer3D::SHAPE_BOX, Vector3(0.5f, 0.5f, 0.5f), u, false, 0.5f * s });
		cases.push_back({ "capsule", PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.25, 1.5), u, false, 0.75f * s });
		cases.push_back({ "cylinder", PhysicsServer3D::SHAPE_CYLINDER, radius_height(0.5, 1.0), u, false, 0.5f * s });
		cases.push_back({ "convex", PhysicsServer3D::SHAPE_CONVEX_POLYGON, box_points(Vector3(0.5f, 0.5f, 0.5f)), u, false,
				0.5f * s });
		cases.push_back({ "concave", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(2.0f, 1.0f), u, true, s });
		cases.push_back({ "height map", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 5, flat), u, true, s });
	}
	// Along the shape's own axes: exact for these kinds.
	const Vector3 tall(1, 2, 1);
	cases.push_back({ "tall box", PhysicsServer3D::SHAPE_BOX, Vector3(0.5f, 0.5f, 0.5f), tall, false, 1.0f });
	cases.push_back({ "tall convex", PhysicsServer3D::SHAPE_CONVEX_POLYGON, box_points(Vector3(0.5f, 0.5f, 0.5f)), tall,
			false, 1.0f });
	cases.push_back({ "wide concave", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(2.0f, 1.0f), Vector3(3, 1.5f, 1),
			true, 1.5f });
	cases.push_back({ "wide height map", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 5, flat), Vector3(2, 3, 0.5f),
			true, 3.0f });

	std::vector<RID> bodies;
	for (size_t i = 0; i < cases.size(); ++i)
	{
		const Case& c = cases[i];
		const Vector3 where(20.0f * (float)(i % 8) - 70.0f, 0, 20.0f * (float)(i / 8) - 40.0f);
		const Transform3D slot(Basis::from_scale(c.scale), Vector3());
		const RID made = shape(c.type, c.data);
		if (c.holds_a_ball)
		{
			// On the floor's far side, so only the scaled shape can hold the ball.
			static_body(made, where + Vector3(0, 10, 0), slot);
			bodies.push_back(ball(where + Vector3(0.3f, 14, 0.2f), pebble));
		}
		else
		{
			bodies.push_back(body(PhysicsServer3D::BODY_MODE_RIGID, made, where + Vector3(0, 3, 0), slot));
		}
	}
	run(3.0);
	for (size_t i = 0; i < cases.size(); ++i)
	{
		const Case& c = cases[i];
		const float expected = c.holds_a_ball ? 10.0f + c.height + pebble : c.height;
		EXPECT_NEAR(origin(bodies[i]).y, expected, kSlop) << c.name << " at " << c.scale.x << ", " << c.scale.y;
	}
	EXPECT_TRUE(printed().empty());
}

// A mirroring slot (a negative scale) mirrors a floor of triangles without turning it over, on
// every path the engine form takes: the mesh scale, a placed shape, a mesh baked with the slot.
TEST_F(ShapeForms, MirroredFloorsOfTrianglesStillFaceUp)
{
	const Basis mirror = Basis::from_scale(Vector3(-1, 1, 1));
	const Basis turned_mirror = Basis(Vector3(0, 1, 0), 0.7f) * mirror;
	struct Case
	{
		const char* name;
		PhysicsServer3D::BodyMode mode;
		Transform3D slot;
	};
	const Case cases[] = {
		{ "mirrored", PhysicsServer3D::BODY_MODE_STATIC, Transform3D(mirror, Vector3()) },
		{ "mirrored, turned and moved", PhysicsServer3D::BODY_MODE_STATIC, Transform3D(turned_mirror, Vector3(0, 0, 0.1f)) },
		{ "mirrored, turned and moved on a kinematic body", PhysicsServer3D::BODY_MODE_KINEMATIC,
				Transform3D(turned_mirror, Vector3(0, 0, 0.1f)) },
	};
	const RID concave = shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(2.0f, 1.0f));
	const RID height_map = shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 5, filled_heights(25, 1.0f)));
	std::vector<RID> balls;
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		for (int kind = 0; kind < 2; ++kind)
		{
			const Vector3 where(10.0f * (float)i, 0, 10.0f * (float)kind);
			body(cases[i].mode, kind == 0 ? concave : height_map, where, cases[i].slot);
			balls.push_back(ball(where + Vector3(0.3f, 4, 0.2f), 0.25f));
		}
	}
	run(2.0);
	for (size_t i = 0; i < balls.size(); ++i)
	{
		EXPECT_NEAR(origin(balls[i]).y, 1.25f, kSlop) << cases[i / 2].name << (i % 2 == 0 ? ", concave" : ", height map");
	}
	EXPECT_TRUE(printed().empty());
}

// Rays, overlaps and the motion test see the scaled size as bodies collide with it.
TEST_F(ShapeForms, QueriesSeeTheScaledSize)
{
	struct Case
	{
		const char* name;
		PhysicsServer3D::ShapeType type;
		Variant data;
		Vector3 scale;
		float top;
	};
	const Case cases[] = {
		{ "sphere", PhysicsServer3D::SHAPE_SPHERE, 0.5, Vector3(2, 2, 2), 1.0f },
		{ "box", PhysicsServer3D::SHAPE_BOX, Vector3(0.5f, 0.5f, 0.5f), Vector3(1, 3, 1), 1.5f },
		{ "capsule", PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.25, 1.5), Vector3(2, 2, 2), 1.5f },
		{ "cylinder", PhysicsServer3D::SHAPE_CYLINDER, radius_height(0.5, 1.0), Vector3(0.5f, 0.5f, 0.5f), 0.25f },
		{ "convex", PhysicsServer3D::SHAPE_CONVEX_POLYGON, box_points(Vector3(0.5f, 0.5f, 0.5f)), Vector3(2, 0.5f, 2), 0.25f },
		{ "concave", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(2.0f, 1.0f), Vector3(2, 2, 2), 2.0f },
		{ "height map", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 5, filled_heights(25, 1.0f)), Vector3(1, 0.5f, 1),
				0.5f },
	};
	const RID probe = sphere_shape(0.1f);
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const Case& c = cases[i];
		const Vector3 where(10.0f * (float)i, 0, 0);
		const RID made = shape(c.type, c.data);
		static_body(made, where, Transform3D(Basis::from_scale(c.scale), Vector3()));
		EXPECT_NEAR(ray_down_hit(where + Vector3(0.01f, 10, 0.01f)), c.top, 0.002f) << c.name;
		EXPECT_EQ(overlap_count(probe, at(where + Vector3(0, c.top + 0.09f, 0))), 1) << c.name;
		EXPECT_EQ(overlap_count(probe, at(where + Vector3(0, c.top + 0.11f, 0))), 0) << c.name;
	}

	// A scaled query shape and a scaled character shape, over the first body: a sphere of radius 1.
	const RID sphere = sphere_shape(0.5f);
	const Basis doubled = Basis::from_scale(Vector3(2, 2, 2));
	EXPECT_EQ(overlap_count(sphere, at(Vector3(0, 1.95f, 0), doubled)), 1);
	EXPECT_EQ(overlap_count(sphere, at(Vector3(0, 2.05f, 0), doubled)), 0);
	const RID character = body(PhysicsServer3D::BODY_MODE_KINEMATIC, sphere, Vector3(0, 5, 0), Transform3D(doubled, Vector3()));
	PhysicsServer3DExtensionMotionResult motion;
	ASSERT_TRUE(test_motion(character, at(Vector3(0, 5, 0)), Vector3(0, -5, 0), motion));
	EXPECT_NEAR(5.0f + (float)motion.travel.y, 2.0f, 0.01f);
	EXPECT_TRUE(printed().empty());
}

// Godot asks for uniform scale on round shapes; other scale takes the largest across the round
// directions, with one warning for the whole run where the form is not exact.
TEST_F(ShapeForms, UnevenlyScaledRoundShapesTakeTheirLargestScaleWithOneWarning)
{
	floor_box();
	struct Case
	{
		const char* name;
		PhysicsServer3D::ShapeType type;
		Variant data;
		Vector3 scale;
		float rest;
	};
	const Case cases[] = {
		{ "sphere", PhysicsServer3D::SHAPE_SPHERE, 0.5, Vector3(1, 2, 1), 1.0f },
		// Radius 0.25 x 2 and height 1.5 x 1: the caps' sphere grows, the height stays.
		{ "capsule", PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.25, 1.5), Vector3(2, 1, 1.5f), 0.75f },
		{ "cylinder", PhysicsServer3D::SHAPE_CYLINDER, radius_height(0.5, 1.0), Vector3(1, 3, 2), 1.5f },
	};
	// Stretched along its axis alone a cylinder is still exact and no cause for a warning.
	const RID stretched = body(PhysicsServer3D::BODY_MODE_RIGID,
			shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(0.5, 1.0)), Vector3(-10, 4, 0),
			Transform3D(Basis::from_scale(Vector3(2, 3, 2)), Vector3()));
	EXPECT_TRUE(printed().empty());
	std::vector<RID> bodies;
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		bodies.push_back(body(PhysicsServer3D::BODY_MODE_RIGID, shape(cases[i].type, cases[i].data),
				Vector3(10.0f * (float)i, 4, 0), Transform3D(Basis::from_scale(cases[i].scale), Vector3())));
	}
	run(3.0);
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		EXPECT_NEAR(origin(bodies[i]).y, cases[i].rest, kSlop) << cases[i].name;
	}
	EXPECT_NEAR(origin(stretched).y, 1.5f, kSlop);
	const std::vector<std::string> warnings = printed();
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_NE(warnings[0].find("Kelvo: a sphere, capsule or cylinder shape scaled unevenly"), std::string::npos)
			<< warnings[0];
}

// One height map held by many bodies, each slot placing it as Godot does.
TEST_F(ShapeForms, ASharedHeightMapStandsWhereEachSlotPutsItAndFollowsNewData)
{
	// 5 samples along x and 3 along z: the grid spans x in [-2, 2] and z in [-1, 1].
	const RID terrain = shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 3, filled_heights(15, 1.0f)));
	const Basis quarter(Vector3(0, 1, 0), 90 * kDegree);
	struct Case
	{
		const char* name;
		Transform3D pose;
		Transform3D slot;
		// Relative to the pose's origin: drops the grid must hold, and drops past its edges.
		std::vector<Vector3> held;
		std::vector<Vector3> missed;
	};
	const Case cases[] = {
		{ "as made", Transform3D(), Transform3D(), { Vector3(1.8f, 0, 0.8f) }, { Vector3(0, 0, 1.3f) } },
		{ "slot turned a quarter", Transform3D(), Transform3D(quarter, Vector3()), { Vector3(0.8f, 0, 1.8f) },
				{ Vector3(1.5f, 0, 0) } },
		{ "slot scaled wide", Transform3D(), Transform3D(Basis::from_scale(Vector3(2, 1, 2)), Vector3()),
				{ Vector3(3.5f, 0, 1.5f) }, { Vector3(4.5f, 0, 0) } },
		{ "slot turned after an uneven scale", Transform3D(),
				Transform3D(quarter * Basis::from_scale(Vector3(2, 1, 1)), Vector3()), { Vector3(0.8f, 0, 3.5f) },
				{ Vector3(1.5f, 0, 0), Vector3(0, 0, 4.5f) } },
		{ "body turned, slot moved", Transform3D(quarter, Vector3()), Transform3D(Basis(), Vector3(0, 0, 10)),
				{ Vector3(10.8f, 0, 1.8f) }, { Vector3(10, 0, 2.5f), Vector3(0, 0, 10) } },
	};
	std::vector<RID> balls;
	std::vector<bool> held;
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const Vector3 where(0, 0, 40.0f * (float)i);
		const RID ground = static_body(terrain, Vector3(), cases[i].slot);
		ps->_body_set_state(ground, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(cases[i].pose.basis, where));
		for (const Vector3& drop : cases[i].held)
		{
			balls.push_back(ball(where + drop + Vector3(0, 3, 0), 0.1f));
			held.push_back(true);
		}
		for (const Vector3& drop : cases[i].missed)
		{
			balls.push_back(ball(where + drop + Vector3(0, 3, 0), 0.1f));
			held.push_back(false);
		}
	}
	run(2.0);
	const auto check = [&](float p_top) {
		for (size_t i = 0; i < balls.size(); ++i)
		{
			const float y = origin(balls[i]).y;
			if (held[i])
			{
				EXPECT_NEAR(y, p_top + 0.1f, kSlop) << i;
			}
			else
			{
				EXPECT_LT(y, -1.0f) << i;
			}
		}
	};
	check(1.0f);
	// New data reaches every holder at once.
	ps->_shape_set_data(terrain, height_map_data(5, 3, filled_heights(15, 0.5f)));
	run(1.0);
	check(0.5f);
	EXPECT_TRUE(printed().empty());
}

// What keeps a body from the object holding a height map keeps it from the height map.
TEST_F(ShapeForms, ExceptionsAndJointsKeepBodiesFromAHeightMapTheyExclude)
{
	const RID terrain = shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(9, 9, filled_heights(81, 0.0f)));
	const RID ground = static_body(terrain);
	const RID kept = ball(Vector3(-2, 1, 2), 0.25f);
	const RID excepted = ball(Vector3(2, 1, 2), 0.25f);
	ps->_body_add_collision_exception(excepted, ground);
	// A pendulum hung from the ground 3 above it, 3.5 long, swings through it when the joint excludes it.
	const RID swinging = ball(Vector3(3.5f, 3, -2), 0.25f);
	const RID pin = keep(ps->_joint_create());
	ps->_joint_make_pin(pin, swinging, Vector3(-3.5f, 0, 0), ground, Vector3(0, 3, -2));
	ps->_joint_disable_collisions_between_bodies(pin, true);
	float lowest = 10.0f;
	for (int frame = 0; frame < 90; ++frame)
	{
		host->physics_frame(kStep);
		lowest = std::min(lowest, (float)origin(swinging).y);
	}
	EXPECT_NEAR(origin(kept).y, 0.25f, kSlop);
	EXPECT_LT(origin(excepted).y, -1.0f);
	EXPECT_LT(lowest, -0.3f);
	EXPECT_TRUE(printed().empty());
}

} // namespace
