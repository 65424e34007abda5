// Shape slots on bodies and what the engine makes of them: the slot list Godot sees, where each
// shape kind stands in the world, which objects collide, and changes that must reach engine
// shapes that already exist.

#include "test_shape_scene.h"

#include "../engine/hull_reference.h"

#include <godot_cpp/classes/physics_direct_space_state3d_extension.hpp>
#include <godot_cpp/variant/plane.hpp>

#include <cmath>
#include <iterator>

using godot::Plane;

namespace
{

// The radius of most probes. A ball at rest has its centre this far above the surface, so a top at
// 1.0 means a height of 1.25.
const float kBall = 0.25f;

// Takes the origin first, the reverse of Transform3D's own constructor, so that the basis can be
// left out.
Transform3D placed(const Vector3& p_origin, const Basis& p_basis = Basis())
{
	return Transform3D(p_basis, p_origin);
}

// Points on the rims of a flat disc: far more than a hull block can hold as vertices.
PackedVector3Array disc_points(float p_radius, float p_bottom, float p_top, int p_per_rim)
{
	PackedVector3Array points;
	// Each pass adds a bottom and a top point at one angle, so 150 per rim makes 300 points.
	// Stopping before p_per_rim keeps the first angle from being repeated at the full turn.
	for (int i = 0; i < p_per_rim; ++i)
	{
		const float angle = 6.2831853f * (float)i / (float)p_per_rim;
		points.push_back(Vector3(p_radius * std::cos(angle), p_bottom, p_radius * std::sin(angle)));
		points.push_back(Vector3(p_radius * std::cos(angle), p_top, p_radius * std::sin(angle)));
	}
	return points;
}

// The vertices of Godot's default sphere mesh (64 segments, 32 rings), as a convex shape made from
// the mesh holds them: seam and pole points repeated.
PackedVector3Array uv_sphere_points(float p_radius)
{
	PackedVector3Array points;
	// There are 34 rows of 65 points, 2,210 in all. Rows 0 and 33 collapse onto the poles and
	// column 64 falls on column 0 up to rounding, which leaves 32 * 64 + 2 = 2,050 distinct
	// positions.
	for (int j = 0; j <= 33; ++j)
	{
		const float polar = 3.14159265f * (float)j / 33.0f;
		for (int i = 0; i <= 64; ++i)
		{
			const float around = 6.2831853f * (float)i / 64.0f;
			points.push_back(Vector3(std::sin(around) * std::sin(polar), std::cos(polar), std::cos(around) * std::sin(polar)) *
					p_radius);
		}
	}
	return points;
}

} // namespace

// Adds early freeing for tests that build one scene after another in the same space.
class ShapeSlots : public ShapeScene
{
public:
	// Frees in the order given, so callers list bodies before the shapes they hold.
	void free_all(const std::vector<RID>& p_rids)
	{
		for (const RID& rid : p_rids)
		{
			ps->_free_rid(rid);
		}
	}
};

// The slots are added before the body joins the space and edited afterwards, so the edits act on a
// body that is already in it.
TEST_F(ShapeSlots, SlotListFollowsAddSetRemoveAndClearInGodotsOrder)
{
	const RID a = sphere_shape(1.0f);
	const RID b = box_shape(Vector3(1, 1, 1));
	const RID c = box_shape(Vector3(2, 2, 2));
	const RID d = sphere_shape(2.0f);
	const RID holder = keep(ps->_body_create());
	for (int i = 0; i < 3; ++i)
	{
		ps->_body_add_shape(holder, i == 0 ? a : (i == 1 ? b : c), placed(Vector3((float)i, 0, 0)), false);
	}
	ps->_body_set_space(holder, space);
	// Only the shape is replaced; the slot must keep the transform at x = 1 that it was added
	// with.
	ps->_body_set_shape(holder, 1, d);
	ps->_body_set_shape_transform(holder, 2, placed(Vector3(0, 5, 0)));
	// Removing slot 0 moves the later ones down by one: d, set in slot 1, is then found at 0, and
	// c at 1.
	ps->_body_remove_shape(holder, 0);

	ASSERT_EQ(ps->_body_get_shape_count(holder), 2);
	EXPECT_EQ(ps->_body_get_shape(holder, 0), d);
	EXPECT_EQ(ps->_body_get_shape_transform(holder, 0), placed(Vector3(1, 0, 0)));
	EXPECT_EQ(ps->_body_get_shape(holder, 1), c);
	EXPECT_EQ(ps->_body_get_shape_transform(holder, 1), placed(Vector3(0, 5, 0)));
	EXPECT_EQ(printed(), std::vector<std::string>{});

	// With two slots, index 2 is the first one past the end and -1 the nearest below the start.
	// The getters must answer with default values, and the setters must change nothing.
	EXPECT_EQ(ps->_body_get_shape(holder, 2), RID());
	EXPECT_EQ(ps->_body_get_shape_transform(holder, -1), Transform3D());
	ps->_body_set_shape_transform(holder, 2, placed(Vector3(9, 9, 9)));
	ps->_body_set_shape_disabled(holder, 7, true);
	ps->_body_remove_shape(holder, -1);
	// The whole list is compared, so each bad call must print exactly one message, in call order
	// and with this wording.
	EXPECT_EQ(printed(), (std::vector<std::string>{
								 "get_shape: Index p_index = 2 is out of bounds ((int32_t)shapes.size() = 2).",
								 "get_shape_transform: Index p_index = -1 is out of bounds ((int32_t)shapes.size() = 2).",
								 "set_shape_transform: Index p_index = 2 is out of bounds ((int32_t)shapes.size() = 2).",
								 "set_shape_disabled: Index p_index = 7 is out of bounds ((int32_t)shapes.size() = 2).",
								 "remove_shape: Index p_index = -1 is out of bounds ((int32_t)shapes.size() = 2).",
						 }));
	EXPECT_EQ(ps->_body_get_shape_count(holder), 2);

	ps->_body_clear_shapes(holder);
	EXPECT_EQ(ps->_body_get_shape_count(holder), 0);
	EXPECT_EQ(printed(), std::vector<std::string>{});
}

// Covers shape kinds both with a plain slot and with one that moves, turns or scales them, and
// finds each surface by where a ball settles.
TEST_F(ShapeSlots, BallsComeToRestOnTopOfEveryShapeKind)
{
	PackedFloat32Array flat_heights = filled_heights(25, 1.0f);
	struct Case
	{
		const char* name;
		PhysicsServer3D::ShapeType type;
		Variant data;
		Transform3D slot;
		float top; // height of the shape's top under the drop point
	};
	// Each top follows from the data and the slot. The box stood up turns its x half extent of 0.5
	// to the vertical. A capsule's height includes its caps, so 3.0 reaches 1.5 upright, and lying
	// down only its radius of 0.5 counts. The scaled height map gives 0.5 + 2 * 1.0 = 2.5.
	const Case cases[] = {
		{ "sphere", PhysicsServer3D::SHAPE_SPHERE, 1.0, Transform3D(), 1.0f },
		{ "box", PhysicsServer3D::SHAPE_BOX, Vector3(2, 1, 2), Transform3D(), 1.0f },
		{ "box moved up by its slot", PhysicsServer3D::SHAPE_BOX, Vector3(2, 1, 2), placed(Vector3(0, 0.5f, 0)), 1.5f },
		{ "box stood up by its slot", PhysicsServer3D::SHAPE_BOX, Vector3(0.5f, 2, 2),
				placed(Vector3(), Basis(Vector3(0, 0, 1), 1.5707963f)), 0.5f },
		{ "capsule", PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.5, 3.0), Transform3D(), 1.5f },
		{ "capsule lying down", PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.5, 3.0),
				placed(Vector3(), Basis(Vector3(1, 0, 0), 1.5707963f)), 0.5f },
		{ "cylinder", PhysicsServer3D::SHAPE_CYLINDER, radius_height(1.0, 2.0), Transform3D(), 1.0f },
		{ "cylinder moved by its slot", PhysicsServer3D::SHAPE_CYLINDER, radius_height(1.0, 2.0),
				placed(Vector3(0, -1, 0)), 0.0f },
		{ "convex box", PhysicsServer3D::SHAPE_CONVEX_POLYGON, box_points(Vector3(2, 1, 2)), Transform3D(), 1.0f },
		{ "convex box moved by its slot", PhysicsServer3D::SHAPE_CONVEX_POLYGON, box_points(Vector3(2, 1, 2)),
				placed(Vector3(0, 1, 0)), 2.0f },
		{ "round convex cloud past the hull limits", PhysicsServer3D::SHAPE_CONVEX_POLYGON,
				disc_points(2.0f, 0.0f, 1.0f, 150), Transform3D(), 1.0f },
		{ "concave square", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(2.0f, 1.0f), Transform3D(), 1.0f },
		{ "concave square baked with its slot", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(2.0f, 0.0f),
				placed(Vector3(0, 1, 0), Basis(Vector3(0, 1, 0), 0.5f)), 1.0f },
		{ "height map", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 5, flat_heights), Transform3D(), 1.0f },
		{ "height map scaled by its slot", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 5, flat_heights),
				placed(Vector3(0, 0.5f, 0), Basis().scaled(Vector3(1, 2, 1))), 2.5f },
	};
	// Every pair stands apart from the others, so one run settles them all.
	std::vector<RID> balls;
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const Vector3 where(40.0f * (float)i, 0, 0);
		static_body(shape(cases[i].type, cases[i].data), where, cases[i].slot);
		// The drop starts 4 above the holder's origin, clear of the highest top: at 2.5 there is
		// still 1.25 between surface and ball.
		balls.push_back(ball(where + Vector3(0, 4, 0), kBall));
	}
	run(3.0);
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const Vector3 expected(40.0f * (float)i, cases[i].top + kBall, 0);
		// Comparing the whole position also catches a ball that has rolled sideways, which matters
		// on the round tops, where it balances on a single point.
		EXPECT_TRUE(near_vector(origin(balls[i]), expected, 0.03f)) << cases[i].name;
	}
	// The cloud past the hull limits must be accepted without a warning too.
	EXPECT_EQ(printed(), std::vector<std::string>{});
}

// Checks the reduced hull against a reference computed from all the points, first with rays toward
// the centre and then with a body at rest.
TEST_F(ShapeSlots, LargeConvexPolygonCollidesAsItsWholeHull)
{
	// The whole hull of the mesh's points has 2,050 vertices; the engine holds a reduced one within
	// its block limits. Rays and a resting body must meet it within 1.5% of the cloud's box diagonal
	// of the whole hull, and alike on mirrored sides.
	const float radius = 2.0f;
	const PackedVector3Array points = uv_sphere_points(radius);
	const RID convex = shape(PhysicsServer3D::SHAPE_CONVEX_POLYGON, points);
	const Vector3 center(0, 10, 0);
	static_body(convex, center);
	// These points are in the shape's own frame, so anything compared with them must have the
	// body's position taken out first.
	std::vector<hullref::Vec> whole;
	for (int64_t i = 0; i < points.size(); ++i)
	{
		whole.push_back({ points[i].x, points[i].y, points[i].z });
	}
	// The cloud's box is 4 units on each side, so its diagonal is about 6.93 and the bound about
	// 0.104.
	const double bound = 0.015 * 2.0 * radius * std::sqrt(3.0);
	run(kStep);

	// The server returns the base class; the cast reaches _intersect_ray, which the extension
	// class declares.
	auto* state = static_cast<godot::PhysicsDirectSpaceState3DExtension*>(ps->_space_get_direct_state(space));
	// Rays from the 26 neighbours of the centre's cell: directions with their zero components in
	// the same places are mirror images of each other.
	std::vector<std::pair<int, double>> distances;
	for (int i = 0; i < 27; ++i)
	{
		// Reads i as three base-3 digits, each shifted to -1, 0 or 1: i = 5 gives (1, 0, -1). The
		// centre itself is i = 13 and has no direction, so it is skipped.
		const int a = i % 3 - 1, b = i / 3 % 3 - 1, c = i / 9 - 1;
		if (a == 0 && b == 0 && c == 0)
		{
			continue;
		}
		const Vector3 u = Vector3((float)a, (float)b, (float)c).normalized();
		// Three radii out is well clear of the shape, and the ray ends at the centre, so it has to
		// cross the surface.
		const Vector3 from = center + u * (3.0f * radius);
		godot::PhysicsServer3DExtensionRayResult hit = {};
		// The mask takes every layer. Bodies are hit and areas are not, and hits from inside and
		// on back faces are off.
		ASSERT_TRUE(state->_intersect_ray(from, center, 0xffffffffu, true, false, false, false, false, &hit)) << i;

		// Where the same ray enters the whole hull: the last point outside it, by bisection.
		double outside = 0.0;
		// Both limits are distances from the start of the ray: 0 is the start and 6 is the centre.
		// Forty halvings shrink the gap to about 6 / 2^40, far below the tolerance.
		double inside = 3.0 * radius;
		for (int step = 0; step < 40; ++step)
		{
			const double middle = 0.5 * (outside + inside);
			// The point at that distance, measured from the shape's centre. If the closest point
			// of the hull practically coincides with it, it counts as inside and becomes the near
			// limit; otherwise it moves the outer one.
			const hullref::Vec x = { (3.0 * radius - middle) * u.x, (3.0 * radius - middle) * u.y, (3.0 * radius - middle) * u.z };
			(hullref::Length(hullref::ClosestPoint(whole, x) - x) < 1e-7 ? inside : outside) = middle;
		}
		const double reached = (double)(from - hit.position).length();
		EXPECT_NEAR(reached, inside, bound) << "ray along (" << a << ", " << b << ", " << c << ")";
		// The key has one bit for each zero component, so (1, 0, -1) and (-1, 0, 1) both get 2 and
		// are compared, while the eight corner directions share key 0.
		distances.push_back({ (a == 0) + 2 * (b == 0) + 4 * (c == 0), reached });
	}
	for (const auto& [zeros, reached] : distances)
	{
		for (const auto& [other_zeros, other_reached] : distances)
		{
			// Each pair is seen in both orders, and a ray also meets itself, which passes
			// trivially.
			if (zeros == other_zeros)
			{
				EXPECT_NEAR(reached, other_reached, 1.0e-4) << "mirrored rays with zeros " << zeros;
			}
		}
	}

	// Dropped on a floor, the same shape rests on the face of the reduced hull that is down; its
	// height is the whole hull's reach in that direction of its own frame.
	static_body(box_shape(Vector3(20, 1, 20)), Vector3(30, -1, 0));
	// The floor's top is at y = 0 and the radius is 2, so the shape starts about 0.5 above it, far
	// to the side of the static copy.
	const RID dropped = body(PhysicsServer3D::BODY_MODE_RIGID, convex, Vector3(30, 2.5f, 0));
	run(3.0);
	const Transform3D pose = ps->_body_get_state(dropped, PhysicsServer3D::BODY_STATE_TRANSFORM);
	// The body may have rolled, so world down is turned into its own frame, where the reference
	// points are given.
	const Vector3 down = pose.basis.xform_inv(Vector3(0, -1, 0));
	const double reach = hullref::Support(whole, { down.x, down.y, down.z });
	// With the floor at y = 0, the origin's height is the distance from the origin to the hull's
	// underside. The extra 0.01 leaves room for the resting contact.
	EXPECT_NEAR(pose.origin.y, reach, bound + 0.01);
	EXPECT_EQ(printed(), std::vector<std::string>{});
}

// Pushes a ball against each plane along the plane's normal, so that ceilings and slopes can be
// tested in the same way as ground.
TEST_F(ShapeSlots, WorldBoundaryTopFaceLiesOnItsPlane)
{
	const float kDiagonal = 0.70710678f;
	struct Case
	{
		const char* name;
		Plane plane;
		Transform3D slot;
		Vector3 down; // the push toward the plane, along its normal
		Vector3 rest; // the ball's centre at rest
	};
	// The long normal (0, 2, 0) with distance 3 must put the surface at y = 3 and not at 1.5, so
	// the distance counts along the unit normal. On the slope the ball's centre rests 1 + 0.25
	// along the diagonal.
	const Case cases[] = {
		{ "ground", Plane(Vector3(0, 1, 0), 0.0f), Transform3D(), Vector3(0, -1, 0), Vector3(0, kBall, 0) },
		{ "raised ground of a long normal", Plane(Vector3(0, 2, 0), 3.0f), Transform3D(), Vector3(0, -1, 0),
				Vector3(0, 3 + kBall, 0) },
		{ "ceiling", Plane(Vector3(0, -1, 0), 0.0f), Transform3D(), Vector3(0, 1, 0), Vector3(0, -kBall, 0) },
		{ "slope", Plane(Vector3(kDiagonal, kDiagonal, 0), 1.0f), Transform3D(), Vector3(-kDiagonal, -kDiagonal, 0),
				Vector3(kDiagonal, kDiagonal, 0) * (1 + kBall) },
		{ "ground moved by its slot", Plane(Vector3(0, 1, 0), 0.0f), placed(Vector3(0, 2, 0)), Vector3(0, -1, 0),
				Vector3(0, 2 + kBall, 0) },
	};
	for (const Case& c : cases)
	{
		const RID boundary = shape(PhysicsServer3D::SHAPE_WORLD_BOUNDARY, c.plane);
		const RID ground = static_body(boundary, Vector3(), c.slot);
		// Going against the push by 2 starts the ball on the open side of the plane, directly over
		// its resting place.
		const RID probe = ball(c.rest - c.down * 2.0f, kBall);
		// Gravity would pull the ball off the ceiling and down the slope, so the force below is
		// the only push.
		ps->_body_set_param(probe, PhysicsServer3D::BODY_PARAM_GRAVITY_SCALE, 0.0);
		ps->_body_add_constant_central_force(probe, c.down * 10.0f);
		run(2.0);
		EXPECT_TRUE(near_vector(origin(probe), c.rest, 0.03f)) << c.name;
		// A world boundary has no edges, so cases cannot stand side by side; each is removed
		// before the next. The bodies go before the shape.
		free_all({ probe, ground, boundary });
	}
	EXPECT_EQ(printed(), std::vector<std::string>{});
}

TEST_F(ShapeSlots, HeightMapCoversTheGridCentredOnItsOrigin)
{
	// 5 samples along x and 3 along z: the grid spans x in [-2, 2] and z in [-1, 1].
	const RID terrain = shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 3, filled_heights(15, 1.0f)));
	const Vector3 where(0, 0, 0);
	static_body(terrain, where);
	// The same shape serves a second body. Its slot moves the grid to x in [28, 32] and z in [9,
	// 11], leaving nothing at the body's own origin.
	static_body(terrain, Vector3(30, 0, 0), placed(Vector3(0, 0, 10)));
	struct Case
	{
		const char* name;
		Vector3 drop;
		bool held;
	};
	// The points also tell width from depth: with the two swapped, the ball at z = 1.5 would be
	// held and the one at x = 1.8 would fall.
	const Case cases[] = {
		{ "inside near +x", Vector3(1.8f, 3, 0), true },
		{ "inside near -x and -z", Vector3(-1.8f, 3, -0.8f), true },
		{ "past +z", Vector3(0, 3, 1.5f), false },
		{ "past -x", Vector3(-2.5f, 3, 0), false },
		{ "past +x", Vector3(2.5f, 3, 0), false },
		{ "inside a slot moved along z", Vector3(31.5f, 3, 10.5f), true },
		{ "where that slot would be without its transform", Vector3(30, 3, 0), false },
	};
	std::vector<RID> balls;
	for (const Case& c : cases)
	{
		balls.push_back(ball(c.drop, 0.1f));
	}
	run(2.0);
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const float y = origin(balls[i]).y;
		if (cases[i].held)
		{
			// The samples are all 1.0 high and the ball's radius is 0.1.
			EXPECT_NEAR(y, 1.1f, 0.03f) << cases[i].name;
		}
		else
		{
			EXPECT_LT(y, 0.0f) << cases[i].name;
		}
	}
}

// One match is enough, in either direction: the ball's layer with the floor's mask, or the floor's
// layer with the ball's mask.
TEST_F(ShapeSlots, ObjectsCollideWhenEitherLayerMeetsTheOthersMask)
{
	struct Case
	{
		uint32_t ball_layer, ball_mask, floor_layer, floor_mask;
		bool collide;
	};
	// In the second case only the ball's mask 2 meets the floor's layer 2; in the third only the
	// ball's layer 2 meets the floor's mask 2. Equal layer and mask on one object do not help:
	// with 1, 1 against 2, 2 both products are zero. The last two rows use the top bit, which must
	// survive as unsigned.
	const Case cases[] = {
		{ 1, 1, 1, 1, true },
		{ 1, 2, 2, 0, true },
		{ 2, 0, 1, 2, true },
		{ 1, 0, 1, 0, false },
		{ 1, 1, 2, 2, false },
		{ 0x80000000u, 0, 0, 0x80000000u, true },
		{ 0x80000000u, 0x80000000u, 1, 1, false },
	};
	std::vector<RID> balls;
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const Vector3 where(20.0f * (float)i, 0, 0);
		// Layers and masks are set before the shapes exist, so this rests on the filters alone.
		const RID floor = keep(ps->_body_create());
		ps->_body_set_mode(floor, PhysicsServer3D::BODY_MODE_STATIC);
		ps->_body_set_collision_layer(floor, cases[i].floor_layer);
		ps->_body_set_collision_mask(floor, cases[i].floor_mask);
		ps->_body_add_shape(floor, box_shape(Vector3(5, 0.5f, 5)), Transform3D(), false);
		ps->_body_set_state(floor, PhysicsServer3D::BODY_STATE_TRANSFORM, placed(where));
		ps->_body_set_space(floor, space);
		// The probe stays in the mode a new body starts in, and the checks need that mode to be
		// one that falls.
		const RID probe = keep(ps->_body_create());
		ps->_body_set_collision_layer(probe, cases[i].ball_layer);
		ps->_body_set_collision_mask(probe, cases[i].ball_mask);
		ps->_body_add_shape(probe, sphere_shape(kBall), Transform3D(), false);
		ps->_body_set_state(probe, PhysicsServer3D::BODY_STATE_TRANSFORM, placed(where + Vector3(0, 2, 0)));
		ps->_body_set_space(probe, space);
		balls.push_back(probe);
	}
	run(1.5);
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		const float y = origin(balls[i]).y;
		if (cases[i].collide)
		{
			EXPECT_NEAR(y, 0.5f + kBall, 0.03f) << "case " << i;
		}
		else
		{
			// The floor's underside is at -0.5, so a ball below -1 has gone right through.
			EXPECT_LT(y, -1.0f) << "case " << i;
		}
	}
}

TEST_F(ShapeSlots, LayerAndMaskChangesReachShapesThatExist)
{
	// Used as indexes into both balls and floors: pair 0 has its layers changed and pair 1 its
	// masks.
	enum Change
	{
		kLayers,
		kMasks,
	};
	std::vector<RID> balls;
	std::vector<RID> floors;
	for (int i = 0; i < 2; ++i)
	{
		const Vector3 where(20.0f * (float)i, 0, 0);
		floors.push_back(static_body(box_shape(Vector3(5, 0.5f, 5)), where));
		balls.push_back(ball(where + Vector3(0, 1, 0), kBall));
	}
	run(1.0);
	for (int i = 0; i < 2; ++i)
	{
		// The balls must be resting first; otherwise the later fall would not show that the change
		// reached existing shapes.
		ASSERT_NEAR(origin(balls[i]).y, 0.5f + kBall, 0.03f) << i;
	}
	// Both sides change, so neither layer meets the other's mask any more.
	for (const RID& rid : { balls[kLayers], floors[kLayers] })
	{
		// The masks of this pair stay at Godot's default of 1, and 2 & 1 is 0.
		ps->_body_set_collision_layer(rid, 2);
	}
	for (const RID& rid : { balls[kMasks], floors[kMasks] })
	{
		ps->_body_set_collision_mask(rid, 0);
	}
	// The balls have been lying still, so the change must also set resting bodies falling again.
	run(1.0);
	EXPECT_LT(origin(balls[kLayers]).y, -1.0f);
	EXPECT_LT(origin(balls[kMasks]).y, -1.0f);
}

// Replaces a shape's data under resting balls, which must then settle at the new height.
TEST_F(ShapeSlots, NewShapeDataReachesEveryBodyThatHoldsTheShape)
{
	struct Case
	{
		const char* name;
		PhysicsServer3D::ShapeType type;
		Variant before; // top at y = 0.5
		Variant after;
		float after_top;
	};
	// Every new top is lower than the old 0.5, so the ball has to fall to reach it. The convex
	// case also changes the number of points, from a box's 8 to a disc's 24.
	const Case cases[] = {
		{ "box", PhysicsServer3D::SHAPE_BOX, Vector3(3, 0.5f, 3), Vector3(3, 0.25f, 3), 0.25f },
		{ "cylinder", PhysicsServer3D::SHAPE_CYLINDER, radius_height(3.0, 1.0), radius_height(3.0, 0.5), 0.25f },
		{ "world boundary", PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Plane(Vector3(0, 1, 0), 0.5f),
				Plane(Vector3(0, 1, 0), -0.5f), -0.5f },
		{ "convex polygon", PhysicsServer3D::SHAPE_CONVEX_POLYGON, box_points(Vector3(3, 0.5f, 3)),
				disc_points(3.0f, -1.0f, -0.5f, 12), -0.5f },
		{ "concave polygon", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(3.0f, 0.5f),
				square_faces(3.0f, -0.5f), -0.5f },
		{ "height map", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(4, 4, filled_heights(16, 0.5f)),
				height_map_data(4, 4, filled_heights(16, -0.5f)), -0.5f },
	};
	for (const Case& c : cases)
	{
		// Two bodies share the shape; one of them holds it in two slots.
		const RID ground = shape(c.type, c.before);
		std::vector<RID> scene;
		for (int i = 0; i < 2; ++i)
		{
			const Vector3 where(20.0f * (float)i, 0, 0);
			const RID holder = static_body(ground, where);
			// The second body gets the same shape twice; if only one of its slots were updated,
			// the old one would still hold the ball at the former height.
			if (i == 1)
			{
				ps->_body_add_shape(holder, ground, Transform3D(), false);
			}
			scene.push_back(holder);
			// Holders and balls alternate, so the ball of body i is at index 2 * i + 1.
			scene.push_back(ball(where + Vector3(0, 1, 0), 0.1f));
		}
		// Lets the ball settle on the old surface, so the new data arrives while the shape is in
		// use.
		run(1.0);
		ps->_shape_set_data(ground, c.after);
		run(1.5);
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_NEAR(origin(scene[2 * i + 1]).y, c.after_top + 0.1f, 0.03f) << c.name << ", body " << i;
		}
		// The scene is cleared for the next case, which is built at the same two places. The shape
		// is freed after the bodies that hold it.
		free_all(scene);
		ps->_free_rid(ground);
	}
	EXPECT_EQ(printed(), std::vector<std::string>{});
}

TEST_F(ShapeSlots, DisabledSlotsCollideOnlyOnceEnabledAndThenWhereTheirTransformSays)
{
	const RID floor_shape = box_shape(Vector3(5, 0.5f, 5));
	const RID floor = keep(ps->_body_create());
	ps->_body_set_mode(floor, PhysicsServer3D::BODY_MODE_STATIC);
	// The last argument adds the slot disabled, so the body enters the space with nothing to
	// collide with.
	ps->_body_add_shape(floor, floor_shape, Transform3D(), true);
	ps->_body_set_space(floor, space);
	const RID through = ball(Vector3(0, 2, 0), kBall);
	run(1.0);
	EXPECT_LT(origin(through).y, -1.0f);

	// The slot is moved while still disabled, and enabling it must use the new transform: the top
	// is then at 1 + 0.5 = 1.5.
	ps->_body_set_shape_transform(floor, 0, placed(Vector3(0, 1, 0)));
	ps->_body_set_shape_disabled(floor, 0, false);
	// Dropped at x = 3, away from the first ball's path but still over the floor, which reaches to
	// x = 5.
	const RID held = ball(Vector3(3, 3, 0), kBall);
	run(1.5);
	EXPECT_NEAR(origin(held).y, 1.5f + kBall, 0.03f);

	// Disabling must also let go of a ball that is already resting on the slot.
	ps->_body_set_shape_disabled(floor, 0, true);
	run(1.0);
	EXPECT_LT(origin(held).y, 0.0f);
}

// The freed shape fills slots 0 and 2 with another shape between them, so removal has to cope with
// slots that are not adjacent and with indexes that shift.
TEST_F(ShapeSlots, FreeingAShapeTakesItOutOfEveryBodyThatHoldsIt)
{
	const RID floor_shape = shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(5.0f, 0.0f));
	const RID marker = sphere_shape(0.1f);
	const RID floor = keep(ps->_body_create());
	ps->_body_set_mode(floor, PhysicsServer3D::BODY_MODE_STATIC);
	ps->_body_add_shape(floor, floor_shape, Transform3D(), false);
	ps->_body_add_shape(floor, marker, placed(Vector3(0, -3, 0)), false);
	ps->_body_add_shape(floor, floor_shape, placed(Vector3(0, 0.5f, 0), Basis(Vector3(0, 1, 0), 1.0f)), false);
	ps->_body_set_space(floor, space);
	// A body that held the shape and is gone already must not be told about it.
	const RID gone = static_body(floor_shape, Vector3(30, 0, 0));
	ps->_free_rid(gone);

	const RID probe = ball(Vector3(1, 2, 1), kBall);
	run(1.0);
	// The turned copy in slot 2 is 0.5 higher than the one in slot 0, so it is the one that
	// carries the ball.
	ASSERT_NEAR(origin(probe).y, 0.5f + kBall, 0.03f);

	ps->_free_rid(floor_shape);
	// Both slots of the freed shape must go, and the marker moves from slot 1 to slot 0.
	EXPECT_EQ(ps->_body_get_shape_count(floor), 1);
	EXPECT_EQ(ps->_body_get_shape(floor, 0), marker);
	run(1.0);
	// The marker does not stop the fall: it is a small sphere under the floor's origin, well to
	// the side of the ball at x = 1, z = 1.
	EXPECT_LT(origin(probe).y, -1.0f);
	EXPECT_EQ(printed(), std::vector<std::string>{});
}

TEST_F(ShapeSlots, LeavingAndReenteringTheSpaceKeepsThePoseAndRebuildsEveryShape)
{
	// A floor of baked slots: a turned concave square and a height map moved by its slot.
	const RID floor = keep(ps->_body_create());
	ps->_body_set_mode(floor, PhysicsServer3D::BODY_MODE_STATIC);
	ps->_body_add_shape(floor, shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(2.0f, 0.0f)),
			placed(Vector3(), Basis(Vector3(0, 1, 0), 0.3f)), false);
	ps->_body_add_shape(floor, shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(3, 3, filled_heights(9, 0.0f))),
			placed(Vector3(10, 0, 0)), false);
	ps->_body_set_space(floor, space);
	// One ball for each slot: the square reaches 2 units from the origin before its turn, and the
	// 3 by 3 grid spans x in [9, 11].
	const RID on_square = ball(Vector3(0.5f, 1, 0), kBall);
	const RID on_grid = ball(Vector3(10.5f, 1, 0), kBall);
	run(1.0);
	const Vector3 rest = origin(on_square);
	ASSERT_NEAR(rest.y, kBall, 0.03f);

	// Out of the space the ball keeps the pose the engine last gave it.
	ps->_body_set_space(on_square, RID());
	// No frame has run since the ball was taken out, so the tolerance only allows for rounding.
	EXPECT_TRUE(near_vector(origin(on_square), rest, 1e-6f));
	// The floor leaves and returns with no frame in between, so the ball still lying on the grid
	// has no time to fall.
	ps->_body_set_space(floor, RID());
	ps->_body_set_space(floor, space);
	ps->_body_set_space(on_square, space);
	// A further second of stepping shows that both slots hold again; a slot that was not rebuilt
	// would let its ball drop.
	run(1.0);
	EXPECT_NEAR(origin(on_square).y, kBall, 0.03f);
	EXPECT_NEAR(origin(on_grid).y, kBall, 0.03f);
	EXPECT_EQ(printed(), std::vector<std::string>{});
}
