// The direct space state's queries through the host, on static scenes built with the server's calls.

#include "test_shape_scene.h"

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/physics_direct_space_state3d_extension.hpp>
#include <godot_cpp/core/object_id.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

using godot::ObjectID;
using godot::PhysicsDirectSpaceState3DExtension;
using godot::PhysicsServer3DExtensionRayResult;
using godot::PhysicsServer3DExtensionShapeRestInfo;
using godot::PhysicsServer3DExtensionShapeResult;

namespace
{
constexpr uint32_t kAll = 0xffffffffu;

// Adds the direct space state and short forms of its queries to the scene fixture. The helpers fix
// the flags that few tests vary; tests that care about those flags call the state directly.
class SpaceQuery : public ShapeScene
{
public:
	PhysicsDirectSpaceState3DExtension* state()
	{
		return static_cast<PhysicsDirectSpaceState3DExtension*>(ps->_space_get_direct_state(space));
	}

	// The area gets its shape and its place before it joins the space, so it enters already
	// complete.
	RID area(const RID& p_shape, const Vector3& p_origin)
	{
		const RID rid = keep(ps->_area_create());
		ps->_area_add_shape(rid, p_shape, Transform3D(), false);
		ps->_area_set_transform(rid, Transform3D(Basis(), p_origin));
		ps->_area_set_space(rid, space);
		return rid;
	}

	// Returns an invalid RID on a miss. The full result is kept in last_ray on a hit alone, so
	// after a miss last_ray still describes an earlier ray and must not be read. Hits from inside,
	// back faces and picking are switched off.
	RID ray_hit(const Vector3& p_from, const Vector3& p_to, uint32_t p_mask = kAll, bool p_bodies = true,
			bool p_areas = true)
	{
		PhysicsServer3DExtensionRayResult result = {};
		// Set to -1 beforehand, so a caller that reads -1 back learns that no face was reported,
		// not that the query wrote the value itself.
		result.face_index = -1;
		if (!state()->_intersect_ray(p_from, p_to, p_mask, p_bodies, p_areas, false, false, false, &result))
		{
			return RID();
		}
		last_ray = result;
		return result.rid;
	}

	// The count stops at the eight slots of the buffer, so scenes that use this must expect fewer
	// overlaps than that. The motion passed is zero.
	int overlap_count(const RID& p_shape, const Transform3D& p_transform, uint32_t p_mask = kAll, double p_margin = 0.0)
	{
		PhysicsServer3DExtensionShapeResult results[8] = {};
		return state()->_intersect_shape(p_shape, p_transform, Vector3(), p_margin, p_mask, true, true, results, 8);
	}

	PhysicsServer3DExtensionRayResult last_ray = {};
};

// Takes the origin first, the reverse of Transform3D's own order, so that the basis can be left
// out.
Transform3D at(const Vector3& p_origin, const Basis& p_basis = Basis())
{
	return Transform3D(p_basis, p_origin);
}
} // namespace

// Three slabs stand along the ray, and the filters decide which one is the closest left. The box
// sizes are half extents, so the faces towards the ray lie at -2 - 0.5 = -2.5, 0 - 0.5 = -0.5 and
// 3 - 0.5 = 2.5.
TEST_F(SpaceQuery, RayReportsTheClosestHitThatPassesItsFilters)
{
	const RID front_area = area(box_shape(Vector3(0.5f, 2.0f, 2.0f)), Vector3(-2.0f, 0.0f, 0.0f));
	const RID near_body = static_body(box_shape(Vector3(0.5f, 2.0f, 2.0f)), Vector3(0.0f, 0.0f, 0.0f));
	const RID far_body = static_body(box_shape(Vector3(0.5f, 2.0f, 2.0f)), Vector3(3.0f, 0.0f, 0.0f));
	// Gives the far body a layer of its own, so mask 2 reaches it past the two nearer slabs and
	// mask 4 meets nothing.
	ps->_body_set_collision_layer(far_body, 2);
	const Vector3 from(-5.0f, 0.25f, 0.1f);
	const Vector3 to(5.0f, 0.25f, 0.1f);

	struct Case
	{
		const char* name;
		uint32_t mask;
		bool bodies;
		bool areas;
		std::vector<RID> excluded;
		RID expected;
		float face_x;
	};
	const Case cases[] = {
		{ "areas reported", kAll, true, true, {}, front_area, -2.5f },
		{ "areas left out", kAll, true, false, {}, near_body, -0.5f },
		{ "bodies left out", kAll, false, true, {}, front_area, -2.5f },
		{ "excluded body looked past", kAll, true, false, { near_body }, far_body, 2.5f },
		{ "mask meets only the far layer", 2, true, true, {}, far_body, 2.5f },
		{ "mask meets no layer", 4, true, true, {}, RID(), 0.0f },
	};
	for (const Case& c : cases)
	{
		// Exclusions are held by the host and not passed with the query, so they are set anew for
		// each case, including the empty list.
		host->set_query_excluded(c.excluded);
		const RID hit = ray_hit(from, to, c.mask, c.bodies, c.areas);
		EXPECT_EQ(hit, c.expected) << c.name;
		if (hit.is_valid())
		{
			EXPECT_TRUE(near_vector(last_ray.position, Vector3(c.face_x, 0.25f, 0.1f), 1e-3f)) << c.name;
			EXPECT_TRUE(near_vector(last_ray.normal, Vector3(-1.0f, 0.0f, 0.0f), 1e-3f)) << c.name;
			EXPECT_EQ(last_ray.shape, 0) << c.name;
			EXPECT_EQ(last_ray.face_index, -1) << c.name;
		}
	}
	// Clears the exclusions so that the miss below is caused by the mask alone.
	host->set_query_excluded({});
	PhysicsServer3DExtensionRayResult untouched = {};
	// A marker value: a query that misses must leave the caller's result as it was.
	untouched.shape = 7;
	EXPECT_FALSE(state()->_intersect_ray(from, to, 4, true, true, false, false, false, &untouched));
	EXPECT_EQ(untouched.shape, 7);
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceQuery, EveryQueryNamesTheShapeItHitsAndTheGodotObjectOfItsBody)
{
	// One body of three shapes: a ball, a disabled box and a square of two faces.
	const RID solid = keep(ps->_body_create());
	ps->_body_set_mode(solid, PhysicsServer3D::BODY_MODE_STATIC);
	ps->_body_add_shape(solid, sphere_shape(0.5f), at(Vector3(-3, 0, 0)), false);
	// The disabled box still takes index 1. The square added after it is therefore shape 2, and
	// results must report that index and not a count of the enabled shapes.
	ps->_body_add_shape(solid, box_shape(Vector3(0.5f, 0.5f, 0.5f)), Transform3D(), true);
	ps->_body_add_shape(solid, shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(1.0f, 0.0f)), at(Vector3(3, 0, 0)),
			false);
	ps->_body_set_space(solid, space);
	const GDExtensionObjectPtr node = host->make_object("StaticBody3D");
	const uint64_t id = host->object_id(node);
	ps->_body_attach_object_instance_id(solid, id);
	// What Godot reads `collider` as: its own object of that id.
	auto* const expected = reinterpret_cast<godot::Object*>(host->object_from_id(id));
	ASSERT_NE(expected, nullptr);

	struct RayCase
	{
		const char* name;
		Vector3 from;
		int shape;
		int face;
	};
	// The square's first face lies where x > z, its second where z > x.
	const RayCase rays[] = {
		{ "the ball", Vector3(-3, 5, 0), 0, -1 },
		{ "the square's first face", Vector3(3.6f, 5, -0.4f), 2, 0 },
		{ "the square's second face", Vector3(2.6f, 5, 0.6f), 2, 1 },
		{ "the disabled box", Vector3(0, 5, 0), -1, -1 },
	};
	for (const RayCase& c : rays)
	{
		PhysicsServer3DExtensionRayResult result = {};
		// Neither a face nor the "no face" value, so the -1 expected for the ball proves that the
		// query wrote it. This differs from ray_hit, which starts at -1.
		result.face_index = -9;
		// Each ray drops from y = 5 to y = -5. Relative to the square's centre at x = 3, the
		// second ray lands at (0.6, -0.4), where x > z, and the third at (-0.4, 0.6), where z > x.
		const bool hit = state()->_intersect_ray(c.from, c.from - Vector3(0, 10, 0), kAll, true, true, false, true, false, &result);
		EXPECT_EQ(hit, c.shape >= 0) << c.name;
		if (hit)
		{
			EXPECT_EQ(result.rid, solid) << c.name;
			EXPECT_EQ((uint64_t)result.collider_id, id) << c.name;
			EXPECT_EQ(result.collider, expected) << c.name;
			EXPECT_EQ(result.shape, c.shape) << c.name;
			EXPECT_EQ(result.face_index, c.face) << c.name;
		}
	}

	PhysicsServer3DExtensionShapeResult results[4] = {};
	// The point is 0.1 from the ball's centre, well within its radius of 0.5, and far from the
	// body's other shapes.
	ASSERT_EQ(state()->_intersect_point(Vector3(-3, 0.1f, 0), kAll, true, false, results, 4), 1);
	EXPECT_EQ(results[0].shape, 0);
	EXPECT_EQ(results[0].collider, expected);
	const RID pebble = sphere_shape(0.2f);
	// The pebble's centre is 0.1 above the middle of the square, where the two faces meet, so it
	// touches both of them. The count of 1 shows that a shape is listed once, however many of its
	// faces are touched.
	ASSERT_EQ(state()->_intersect_shape(pebble, at(Vector3(3, 0.1f, 0)), Vector3(), 0.0, kAll, true, false, results, 4), 1);
	EXPECT_EQ(results[0].shape, 2);
	EXPECT_EQ(results[0].collider, expected);
	EXPECT_EQ(results[0].rid, solid);

	PhysicsServer3DExtensionShapeRestInfo info = {};
	// Placed 0.2 off the middle and 0.15 up, the pebble of radius 0.2 sinks 0.05 into the square,
	// so the contact normal is straight up.
	ASSERT_TRUE(state()->_rest_info(pebble, at(Vector3(3.2f, 0.15f, 0)), Vector3(), 0.0, kAll, true, false, &info));
	EXPECT_EQ(info.shape, 2);
	EXPECT_EQ((uint64_t)info.collider_id, id);
	EXPECT_TRUE(near_vector(info.normal, Vector3(0, 1, 0), 1e-4f));
	info = {};
	float safe = 0.0f, unsafe = 0.0f;
	// The pebble starts at x = -5 and meets the ball when the centres are 0.5 + 0.2 apart, at x =
	// -3.7. That is 1.3 / 4 = 0.325 of the way, hence a safe fraction below 1 and shape 0.
	ASSERT_TRUE(state()->_cast_motion(pebble, at(Vector3(-5, 0, 0)), Vector3(4, 0, 0), 0.0, kAll, true, false, &safe, &unsafe,
			&info));
	EXPECT_LT(safe, 1.0f);
	EXPECT_EQ(info.shape, 0);
	EXPECT_EQ(info.rid, solid);

	// Once the node is gone its id names nothing.
	host->destroy_object(node);
	PhysicsServer3DExtensionRayResult result = {};
	// The body outlives its node and stays in the space, so the ray still hits it; only the
	// collider pointer becomes null.
	ASSERT_TRUE(state()->_intersect_ray(Vector3(-3, 5, 0), Vector3(-3, -5, 0), kAll, true, true, false, true, false, &result));
	EXPECT_EQ(result.collider, nullptr);
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceQuery, RaysStartingInsideMeetingFacesFromBehindAndPickingAnswerAsGodotAsks)
{
	// Spans -1 to 1, so the rays below that start at the origin start inside it. The far block's
	// near face is at 4 - 0.5 = 3.5.
	const RID block = static_body(box_shape(Vector3(1, 1, 1)));
	const RID far_block = static_body(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(4, 0, 0));
	// Two floors of triangles and a height map, each facing up.
	const RID lower = static_body(shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(1.0f, 0.0f)), Vector3(0, 0, 10));
	const RID upper = static_body(shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(1.0f, 1.0f)), Vector3(0, 0, 10));
	const RID terrain = static_body(shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(3, 3, filled_heights(9, 0.0f))),
			Vector3(0, 0, 20));
	struct Case
	{
		const char* name;
		Vector3 from;
		Vector3 to;
		bool from_inside;
		bool back_faces;
		RID expected;
		Vector3 position;
		Vector3 normal;
	};
	// A ray that starts inside a solid either ignores that solid or reports its own start with a
	// zero normal, depending on from_inside. A face met from behind keeps its own normal: the rays
	// going up still expect (0, 1, 0), along the ray and not against it. Going up, the lower floor
	// at y = 0 comes first; going down, the upper one at y = 1.
	const Case cases[] = {
		{ "out of a box, not from inside", Vector3(), Vector3(5, 0, 0), false, true, far_block, Vector3(3.5f, 0, 0),
				Vector3(-1, 0, 0) },
		{ "out of a box, from inside", Vector3(), Vector3(5, 0, 0), true, true, block, Vector3(), Vector3() },
		{ "up through floors, fronts only", Vector3(0.2f, -1, 10.1f), Vector3(0.2f, 3, 10.1f), false, false, RID(), Vector3(),
				Vector3() },
		{ "up through floors, backs too", Vector3(0.2f, -1, 10.1f), Vector3(0.2f, 3, 10.1f), false, true, lower,
				Vector3(0.2f, 0, 10.1f), Vector3(0, 1, 0) },
		{ "down onto floors", Vector3(0.2f, 3, 10.1f), Vector3(0.2f, -1, 10.1f), true, false, upper, Vector3(0.2f, 1, 10.1f),
				Vector3(0, 1, 0) },
		{ "up into a height map, fronts only", Vector3(0.3f, -1, 20.2f), Vector3(0.3f, 1, 20.2f), true, false, RID(), Vector3(),
				Vector3() },
		{ "up into a height map, backs too", Vector3(0.3f, -1, 20.2f), Vector3(0.3f, 1, 20.2f), true, true, terrain,
				Vector3(0.3f, 0, 20.2f), Vector3(0, 1, 0) },
	};
	for (const Case& c : cases)
	{
		PhysicsServer3DExtensionRayResult result = {};
		const bool hit = state()->_intersect_ray(c.from, c.to, kAll, true, true, c.from_inside, c.back_faces, false, &result);
		// A miss is turned into an invalid RID, so one comparison covers both the cases that hit
		// and those that do not.
		EXPECT_EQ(hit ? result.rid : RID(), c.expected) << c.name;
		if (hit)
		{
			EXPECT_TRUE(near_vector(result.position, c.position, 1e-4f)) << c.name;
			EXPECT_TRUE(near_vector(result.normal, c.normal, 1e-4f)) << c.name;
		}
	}

	// Picking rays look past what is not ray-pickable; other rays do not.
	const RID pad = area(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(2, 0, 0));
	ps->_body_set_ray_pickable(far_block, false);
	ps->_area_set_ray_pickable(pad, false);
	// Added after the two flags were cleared and left at its default, so it is what a picking ray
	// reaches, at x = 6.5.
	const RID backstop = static_body(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(7, 0, 0));
	PhysicsServer3DExtensionRayResult result = {};
	ASSERT_TRUE(state()->_intersect_ray(Vector3(1.2f, 0, 0), Vector3(9, 0, 0), kAll, true, true, false, true, true, &result));
	EXPECT_EQ(result.rid, backstop);
	ASSERT_TRUE(state()->_intersect_ray(Vector3(1.2f, 0, 0), Vector3(9, 0, 0), kAll, true, true, false, true, false, &result));
	EXPECT_EQ(result.rid, pad);
	// Restoring the flag brings the pad back for picking rays, so the flag is read at the time of
	// the query and not fixed when the area entered the space.
	ps->_area_set_ray_pickable(pad, true);
	ASSERT_TRUE(state()->_intersect_ray(Vector3(1.2f, 0, 0), Vector3(9, 0, 0), kAll, true, true, false, true, true, &result));
	EXPECT_EQ(result.rid, pad);
	EXPECT_TRUE(printed().empty());
}

// Checks the query against a brute force search over 40 random spheres. The seed is fixed and
// printed with each failure, so a failing ray can be run again.
TEST_F(SpaceQuery, RaysThroughSpheresAgreeWithTheExactClosestHit)
{
	const unsigned seed = 20261226;
	std::mt19937 random(seed);
	std::uniform_real_distribution<float> place(-8.0f, 8.0f);
	std::uniform_real_distribution<float> size(0.2f, 1.2f);
	struct Sphere
	{
		Vector3 centre;
		float radius;
		RID rid;
	};
	std::vector<Sphere> spheres;
	for (int i = 0; i < 40; ++i)
	{
		const Sphere sphere = { Vector3(place(random), place(random), place(random)), size(random), RID() };
		// The sphere is stored before its body exists, and the RID is then written into the stored
		// copy, since that is what the search below reads.
		spheres.push_back(sphere);
		spheres.back().rid = static_body(sphere_shape(sphere.radius), sphere.centre);
	}
	for (int i = 0; i < 200; ++i)
	{
		// Rays run from z = 12 to z = -12. Spheres reach at most 8 + 1.2 = 9.2 along z, so each
		// start is outside all of them.
		const Vector3 from(place(random) * 2.0f, place(random) * 2.0f, 12.0f);
		const Vector3 to(place(random), place(random), -12.0f);
		const Vector3 d = to - from;
		// Lies beyond the end of the ray at 1, so it stands for no hit until a root replaces it.
		float best = 2.0f;
		RID expected;
		for (const Sphere& s : spheres)
		{
			// |from + t d - c| = r, the smaller root in [0, 1], rays starting outside every sphere.
			const Vector3 m = from - s.centre;
			// The quadratic in t with the factor 2 taken out of b, so the discriminant is b * b -
			// a * c and the root needs no division by 2a, only by a.
			const float a = d.dot(d), b = m.dot(d), c = m.dot(m) - s.radius * s.radius;
			const float disc = b * b - a * c;
			// A value of c at or below zero means the start is in or on the sphere, and a negative
			// discriminant means the ray's line misses it.
			if (c <= 0.0f || disc < 0.0f)
			{
				continue;
			}
			const float t = (-b - std::sqrt(disc)) / a;
			if (t >= 0.0f && t <= 1.0f && t < best)
			{
				best = t;
				expected = s.rid;
			}
		}
		const RID hit = ray_hit(from, to);
		ASSERT_EQ(hit, expected) << "seed " << seed << ", ray " << i;
		if (hit.is_valid())
		{
			// The tolerance is wider than in the fixed scenes because the rays are over 24 long
			// and the reference itself is worked out in floats.
			EXPECT_TRUE(near_vector(last_ray.position, from + d * best, 2e-3f)) << "seed " << seed << ", ray " << i;
		}
	}
}

// The point (0, 0.1, 0) lies in three body cubes and in the area's cube, each reaching 1 from its
// centre. The fifth cube starts at x = 4 and must not be listed.
TEST_F(SpaceQuery, PointQueriesListEachOverlappingShapeUpToTheCap)
{
	const RID cube = box_shape(Vector3(1.0f, 1.0f, 1.0f));
	static_body(cube, Vector3(0.2f, 0.0f, 0.0f));
	static_body(cube, Vector3(-0.2f, 0.0f, 0.0f));
	static_body(cube, Vector3(0.0f, 0.3f, 0.0f));
	area(cube, Vector3(0.0f, 0.0f, 0.4f));
	static_body(cube, Vector3(5.0f, 0.0f, 0.0f));

	struct Case
	{
		const char* name;
		int max;
		bool areas;
		int expected;
	};
	const Case cases[] = {
		{ "all bodies", 8, false, 3 },
		{ "bodies and the area", 8, true, 4 },
		{ "capped at two", 2, true, 2 },
		{ "capped at none", 0, true, 0 },
	};
	for (const Case& c : cases)
	{
		// One slot more than the largest cap, so results[c.max] exists in each case and can act as
		// a guard just past the part the query may write.
		PhysicsServer3DExtensionShapeResult results[9] = {};
		results[c.max].shape = 99;
		EXPECT_EQ(state()->_intersect_point(Vector3(0.0f, 0.1f, 0.0f), kAll, true, c.areas, results, c.max), c.expected)
				<< c.name;
		EXPECT_EQ(results[c.max].shape, 99) << c.name << ": written past the cap";
		// Which shapes fill a capped list is left open; the entries need only be valid and name
		// the body's single shape.
		for (int i = 0; i < c.expected; ++i)
		{
			EXPECT_TRUE(results[i].rid.is_valid()) << c.name;
			EXPECT_EQ(results[i].shape, 0) << c.name;
		}
	}
}

TEST_F(SpaceQuery, ShapeQueriesReachAsFarAsTheirShapes)
{
	// A unit cube whose face is at x = 0.5; each query shape's extent towards it is `reach`.
	static_body(box_shape(Vector3(0.5f, 0.5f, 0.5f)));
	// A quarter turn about z lays the y axis along x, so a capsule or cylinder then reaches
	// towards the cube by half its height instead of its radius.
	const Basis lying = Basis(Vector3(0.0f, 0.0f, 1.0f), (float)(M_PI / 2.0));
	// One corner points at the cube from 0.3 before the origin. The other three lie behind it, so
	// the reach of 0.3 comes from a single vertex.
	PackedVector3Array tetra;
	for (const Vector3& v : { Vector3(-0.3f, 0.0f, 0.0f), Vector3(0.4f, 0.3f, 0.0f), Vector3(0.4f, -0.3f, 0.3f),
				 Vector3(0.4f, -0.3f, -0.3f) })
	{
		tetra.push_back(v);
	}
	struct Case
	{
		const char* name;
		RID shape;
		Basis basis;
		float reach;
	};
	// Reach follows from the sizes: the box scaled by 2 gives 0.3 * 2 = 0.6, the lying capsule 2.0
	// / 2 = 1.0 and the lying cylinder 1.2 / 2 = 0.6. The squat capsule's height of 0.4 is less
	// than its diameter, so it behaves as a ball and reaches its radius, 0.5.
	const Case cases[] = {
		{ "sphere", sphere_shape(0.4f), Basis(), 0.4f },
		{ "box", box_shape(Vector3(0.3f, 0.2f, 0.2f)), Basis(), 0.3f },
		{ "box scaled twice", box_shape(Vector3(0.3f, 0.2f, 0.2f)), Basis().scaled(Vector3(2.0f, 2.0f, 2.0f)), 0.6f },
		{ "upright capsule", shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.25f, 2.0f)), Basis(), 0.25f },
		{ "lying capsule", shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.25f, 2.0f)), lying, 1.0f },
		{ "squat capsule", shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.5f, 0.4f)), lying, 0.5f },
		{ "cylinder", shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(0.35f, 0.5f)), Basis(), 0.35f },
		{ "lying cylinder", shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(0.35f, 1.2f)), lying, 0.6f },
		{ "convex polygon", shape(PhysicsServer3D::SHAPE_CONVEX_POLYGON, tetra), Basis(), 0.3f },
	};
	for (const Case& c : cases)
	{
		// Each shape is tried 3 cm too close and then 3 cm too far. For the sphere that is x =
		// 0.87, which overlaps, and x = 0.93, which does not. The margin of 0.05 then has to close
		// the same 3 cm gap.
		EXPECT_EQ(overlap_count(c.shape, at(Vector3(0.5f + c.reach - 0.03f, 0.0f, 0.0f), c.basis)), 1) << c.name;
		EXPECT_EQ(overlap_count(c.shape, at(Vector3(0.5f + c.reach + 0.03f, 0.0f, 0.0f), c.basis)), 0) << c.name;
		// A margin grows the query shape, as Godot's does.
		EXPECT_EQ(overlap_count(c.shape, at(Vector3(0.5f + c.reach + 0.03f, 0.0f, 0.0f), c.basis), kAll, 0.05), 1) << c.name;
	}
	EXPECT_TRUE(printed().empty());
}

// These kinds can be collided with but not used as the moving or overlapping shape. Each query
// must answer with an empty result and print nothing, although the shapes are placed right inside
// a solid box.
TEST_F(SpaceQuery, ShapesWithoutAConvexFormFindNothingQuietly)
{
	static_body(box_shape(Vector3(2.0f, 2.0f, 2.0f)));
	const RID kinds[] = {
		shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(1.0f, 0.0f)),
		shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(2, 2, filled_heights(4, 0.0f))),
		shape(PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Variant(godot::Plane(Vector3(0.0f, 1.0f, 0.0f), 0.0f))),
	};
	for (const RID& kind : kinds)
	{
		EXPECT_EQ(overlap_count(kind, Transform3D()), 0);
		// Neither 0 nor 1, so the checks below show that both fractions were written. The expected
		// 1 and 1 mean that the whole motion is free.
		float safe = 0.5f, unsafe = 0.5f;
		EXPECT_FALSE(state()->_cast_motion(kind, Transform3D(), Vector3(1.0f, 0.0f, 0.0f), 0.0, kAll, true, true,
				&safe, &unsafe, nullptr));
		EXPECT_EQ(safe, 1.0f);
		EXPECT_EQ(unsafe, 1.0f);
		PhysicsServer3DExtensionShapeRestInfo info = {};
		EXPECT_FALSE(state()->_rest_info(kind, Transform3D(), Vector3(), 0.0, kAll, true, true, &info));
		// The cap of _collide_shape counts pairs, so a cap of 1 needs room for two points.
		Vector3 points[2];
		// A value no query returns, so the 0 below shows that the count is written on failure too.
		int32_t count = -1;
		EXPECT_FALSE(state()->_collide_shape(kind, Transform3D(), Vector3(), 0.0, kAll, true, true, points, 1, &count));
		EXPECT_EQ(count, 0);
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceQuery, UnknownShapesAndAMissingSpaceAreReported)
{
	// Not passed to keep, since the test frees it on the next line; what remains is a RID that
	// names nothing.
	const RID freed = ps->_sphere_shape_create();
	ps->_free_rid(freed);
	// Creating and freeing may not count towards the exact list of messages compared below.
	host->clear_messages();
	EXPECT_EQ(overlap_count(freed, Transform3D()), 0);
	float safe = 0.5f, unsafe = 0.5f;
	EXPECT_FALSE(state()->_cast_motion(freed, Transform3D(), Vector3(1.0f, 0.0f, 0.0f), 0.0, kAll, true, true, &safe,
			&unsafe, nullptr));
	// Unlike a shape without a convex form, an unknown shape leaves the fractions as they were.
	EXPECT_EQ(safe, 0.5f);
	// The whole list is compared, so one message per failed call is expected, in call order. The
	// list further down holds just the two later messages, so it relies on this reading to have
	// emptied the log.
	EXPECT_EQ(printed(), (std::vector<std::string>{ "_intersect_shape: Parameter \"shape\" is null.",
								 "_cast_motion: Parameter \"shape\" is null." }));

	// One Godot makes by itself belongs to no space.
	GDExtensionObjectPtr owner = host->instantiate("KelvoPhysicsDirectSpaceState3D");
	ASSERT_NE(owner, nullptr);
	auto* lone = static_cast<PhysicsDirectSpaceState3DExtension*>(host->instance_of(owner));
	PhysicsServer3DExtensionRayResult ray = {};
	EXPECT_FALSE(lone->_intersect_ray(Vector3(), Vector3(1.0f, 0.0f, 0.0f), kAll, true, true, false, false, false, &ray));
	Vector3 points[2];
	int32_t count = -1;
	// Both the space and the shape are bad here, yet the message expected below names the space,
	// so the space has to be checked first. The count is still set to 0.
	EXPECT_FALSE(lone->_collide_shape(freed, Transform3D(), Vector3(), 0.0, kAll, true, true, points, 1, &count));
	EXPECT_EQ(count, 0);
	EXPECT_EQ(printed(), (std::vector<std::string>{ "_intersect_ray: Parameter \"space\" is null.",
								 "_collide_shape: Parameter \"space\" is null." }));
	// This object was made by the test and not by the space, so the test has to destroy it.
	host->destroy_object(owner);
}

// Casts one ball along several motions into each kind of collider. The expected contact comes from
// treating the ball as a point and growing the collider by the ball's radius of 0.5. The fractions
// found must enclose that contact closely, and separate overlap queries confirm both ends.
TEST_F(SpaceQuery, CastMotionBracketsTheFirstTouchOfEveryColliderKind)
{
	// Each collider's face towards the query lies at x = 2; the query is a ball of radius 0.5.
	const RID ball = sphere_shape(0.5f);
	PackedVector3Array wall;
	for (const Vector3& v : { Vector3(2, -2, -2), Vector3(2, 2, -2), Vector3(2, 2, 2), Vector3(2, -2, -2), Vector3(2, 2, 2),
				 Vector3(2, -2, 2) })
	{
		wall.push_back(v);
	}
	// The first fraction at which a point moving from o by d comes within r of a sphere's centre c.
	const auto reach_sphere = [](const Vector3& o, const Vector3& d, const Vector3& c, float r) {
		const Vector3 m = o - c;
		const float a = d.dot(d), b = m.dot(d), k = m.dot(m) - r * r;
		const float disc = b * b - a * k;
		// The value 2 lies past the end of the motion and means no contact; it also loses to a
		// real contact when the capsule takes the minimum.
		return disc < 0.0f ? 2.0f : (-b - std::sqrt(disc)) / a;
	};
	// A flat face at x = 2 grown by the ball's radius lies at x = 1.5. From x = 0 with a motion of
	// 4 along x, the contact is at 1.5 / 4 = 0.375, and movement in y or z does not change it.
	const auto flat = [](const Vector3& o, const Vector3& d) { return (1.5f - o.x) / d.x; };
	// A capsule along z: its side within the core, its round ends beyond.
	const auto capsule = [&](const Vector3& o, const Vector3& d) {
		// The capsule has radius 0.5 and height 3, so its core reaches 3 / 2 - 0.5 = 1 either way
		// along z. Grown by the ball, its radius becomes 1.
		const Vector3 axis(2.5f, 0, 0);
		float best = std::min(reach_sphere(o, d, axis + Vector3(0, 0, -1), 1.0f), reach_sphere(o, d, axis + Vector3(0, 0, 1), 1.0f));
		// Dropping z turns the capsule's side into an endless cylinder, whose contact is then a
		// circle problem in x and y.
		const Vector3 d2(d.x, d.y, 0), o2 = Vector3(o.x, o.y, 0) - axis;
		const float a = d2.dot(d2), b = o2.dot(d2), k = o2.dot(o2) - 1.0f;
		// A motion straight along z has no x or y part and so a = 0; it cannot meet the side, and
		// the test also avoids dividing by zero.
		if (a > 0.0f && b * b - a * k >= 0.0f)
		{
			const float t = (-b - std::sqrt(b * b - a * k)) / a;
			// The side counts only where the point passes alongside the core; beyond it, the round
			// ends computed above give the contact.
			if (std::abs(o.z + t * d.z) <= 1.0f)
			{
				best = std::min(best, t);
			}
		}
		return best;
	};
	// A quarter turn about z takes a height map's up to -x.
	const Basis facing(Vector3(0, 0, 1), (float)(M_PI / 2.0));
	// A quarter turn about x lays the capsule and the cylinder along z, so their round sides face
	// the ball.
	const Basis lying(Vector3(1, 0, 0), (float)(M_PI / 2.0));
	struct Collider
	{
		const char* name;
		RID shape;
		Transform3D place;
		// Where the ball first touches it; the cylinder's facets are known only head-on, along a corner.
		std::function<float(const Vector3&, const Vector3&)> contact;
	};
	const Collider colliders[] = {
		{ "sphere", sphere_shape(1.0f), at(Vector3(3, 0, 0)),
				[&](const Vector3& o, const Vector3& d) { return reach_sphere(o, d, Vector3(3, 0, 0), 1.5f); } },
		{ "box", box_shape(Vector3(0.5f, 2, 2)), at(Vector3(2.5f, 0, 0)), flat },
		{ "capsule", shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.5f, 3.0f)), at(Vector3(2.5f, 0, 0), lying), capsule },
		{ "cylinder", shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(1.0f, 4.0f)), at(Vector3(3, 0, 0), lying),
				[&](const Vector3& o, const Vector3& d) { return d.y == 0.0f && d.z == 0.0f ? flat(o, d) : -1.0f; } },
		{ "hull", shape(PhysicsServer3D::SHAPE_CONVEX_POLYGON, box_points(Vector3(0.5f, 2, 2))), at(Vector3(2.5f, 0, 0)), flat },
		{ "concave", shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, wall), Transform3D(), flat },
		{ "height map", shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(5, 5, filled_heights(25, 0.0f))),
				at(Vector3(2, 0, 0), facing), flat },
	};
	struct Motion
	{
		const char* name;
		Vector3 from;
		Vector3 motion;
		bool touches;
	};
	// The grazing motion moves 0.02 along x and 6 along z. It reaches a flat face at (1.5 - 1.49)
	// / 0.02 = 0.5, while the ball barely closes in. The ball starting at x = 1.8 reaches 2.3 and
	// so overlaps from the outset.
	const Motion motions[] = {
		{ "head-on", Vector3(0, 0, 0), Vector3(4, 0, 0), true },
		{ "slantwise", Vector3(0, -0.5f, 0), Vector3(4, 2, 0), true },
		// Along z, 1 cm deep into the round sides at the closest, closing in slowly on the flat ones.
		{ "grazing", Vector3(1.49f, 0, -3.5f), Vector3(0.02f, 0, 6), true },
		{ "starting inside", Vector3(1.8f, 0, 0), Vector3(0, 0.5f, 0.5f), false },
		{ "with nothing in the way", Vector3(0, 0, 0), Vector3(-4, 0, 0), false },
	};
	for (const Collider& k : colliders)
	{
		const RID solid = static_body(k.shape, k.place.origin, Transform3D(k.place.basis, Vector3()));
		for (const Motion& m : motions)
		{
			SCOPED_TRACE(std::string(m.name) + " into the " + k.name);
			float safe = -1.0f, unsafe = -1.0f;
			PhysicsServer3DExtensionShapeRestInfo info = {};
			// A marker: motions that touch nothing must leave the rest info as it was.
			info.shape = -7;
			ASSERT_TRUE(state()->_cast_motion(ball, at(m.from), m.motion, 0.0, kAll, true, true, &safe, &unsafe, &info));
			// A collider already overlapped at the start does not stop the motion, so that case
			// gives 1 and 1 just like an empty path. The call still returns true, and the
			// fractions alone tell that nothing was met.
			if (!m.touches)
			{
				EXPECT_EQ(safe, 1.0f);
				EXPECT_EQ(unsafe, 1.0f);
				EXPECT_EQ(info.shape, -7);
				continue;
			}
			const float contact = k.contact(m.from, m.motion);
			// The cylinder gives -1 for motions that are not head-on, and the comparison with an
			// exact contact is then left out. The checks further down still apply.
			if (contact >= 0.0f)
			{
				// Touching counts from half a millimetre of the surface.
				const float closing = std::max(1e-3f, (float)std::abs(m.motion.x));
				EXPECT_LE(safe, contact + 1e-4f);
				EXPECT_GE(unsafe, contact - 0.0006f / closing);
			}
			EXPECT_LT(safe, unsafe);
			// Limits how wide the bracket may be. For a motion of 4 m, 1/256 is about 1.6 cm
			// between the safe and the unsafe place.
			EXPECT_LE(unsafe - safe, 1.0f / 256.0f + 1e-6f);
			// The safe place touches nothing, the unsafe one touches the collider.
			EXPECT_EQ(overlap_count(ball, at(m.from + m.motion * safe)), 0);
			EXPECT_EQ(overlap_count(ball, at(m.from + m.motion * unsafe)), 1);
			EXPECT_EQ(info.rid, solid);
			EXPECT_EQ(info.shape, 0);
		}
		ps->_free_rid(solid);
		// The body is freed here so that the next collider stands alone, and its RID is taken off
		// the fixture's list of made objects. The RID has to be on that list, as erasing the end
		// iterator is undefined.
		made.erase(std::find(made.begin(), made.end(), solid));
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceQuery, RestInfoGivesTheDeepestContactAndTheVelocityOfThatPoint)
{
	// A turning platform: the ball rests on it 2 m from its centre.
	const RID floor = body(PhysicsServer3D::BODY_MODE_KINEMATIC, box_shape(Vector3(5.0f, 0.5f, 5.0f)),
			Vector3(0.0f, -0.5f, 0.0f));
	ps->_body_set_state(floor, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(1.0f, 0.0f, 0.0f));
	ps->_body_set_state(floor, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, Vector3(0.0f, 0.5f, 0.0f));
	// Spans x from 7.5 to 8.5, clear of the floor, which ends at x = 5.
	const RID pad = area(box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(8.0f, 0.0f, 0.0f));
	const RID ball = sphere_shape(0.5f);

	PhysicsServer3DExtensionShapeRestInfo info = {};
	// Sunk 2 cm; the motion plays no part.
	ASSERT_TRUE(state()->_rest_info(ball, at(Vector3(2.0f, 0.48f, 0.0f)), Vector3(0.0f, 5.0f, 0.0f), 0.0, kAll, true, true,
			&info));
	EXPECT_EQ(info.rid, floor);
	EXPECT_EQ(info.shape, 0);
	EXPECT_TRUE(near_vector(info.point, Vector3(2.0f, 0.0f, 0.0f), 1e-3f));
	EXPECT_TRUE(near_vector(info.normal, Vector3(0.0f, 1.0f, 0.0f), 1e-4f));
	// 1 m/s along x, and 0.5 rad/s about y at 2 m from the centre: 1 m/s towards -z.
	EXPECT_TRUE(near_vector(info.linear_velocity, Vector3(1.0f, 0.0f, -1.0f), 1e-4f));

	// A centimetre above it: within a margin of 2 cm it rests there, without one it touches nothing.
	info = {};
	// The ball's lowest point is at 0.51 - 0.5 = 0.01, so the margin of 0.02 reaches the floor.
	// The call after it passes a motion of 1 m downwards and no margin, and still must find
	// nothing, since the motion is not swept.
	ASSERT_TRUE(state()->_rest_info(ball, at(Vector3(2.0f, 0.51f, 0.0f)), Vector3(), 0.02, kAll, true, true, &info));
	EXPECT_EQ(info.rid, floor);
	EXPECT_TRUE(near_vector(info.normal, Vector3(0.0f, 1.0f, 0.0f), 1e-4f));
	EXPECT_FALSE(state()->_rest_info(ball, at(Vector3(2.0f, 0.51f, 0.0f)), Vector3(0.0f, -1.0f, 0.0f), 0.0, kAll, true,
			true, &info));

	// Two overlaps: the deeper wins; an area has no velocity to give.
	info = {};
	// Filled with a wrong velocity, so the zero expected below has to be written by the query and
	// cannot be left over.
	info.linear_velocity = Vector3(9.0f, 9.0f, 9.0f);
	// Bodies are left out. The ball reaches x = 7.7, which is 0.2 into the pad, and the normal
	// points from the pad back towards the ball.
	ASSERT_TRUE(state()->_rest_info(ball, at(Vector3(7.2f, 0.0f, 0.0f)), Vector3(), 0.0, kAll, false, true, &info));
	EXPECT_EQ(info.rid, pad);
	EXPECT_TRUE(near_vector(info.normal, Vector3(-1.0f, 0.0f, 0.0f), 1e-4f));
	EXPECT_EQ(info.linear_velocity, Vector3());
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceQuery, CollideShapeGivesThePointPairsOfEveryShapeItTouches)
{
	// The floor's top is at y = 0. The query box spans y from -0.05 to 0.55 and z from 0.3 to 0.9,
	// so it dips 0.05 into the floor, meets the ball, which begins at z = 0.7, and is cut by the
	// square at y = 0.2.
	static_body(box_shape(Vector3(1.0f, 0.5f, 1.0f)), Vector3(0.0f, -0.5f, 0.0f));
	static_body(sphere_shape(0.5f), Vector3(0.0f, 0.0f, 1.2f));
	static_body(shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(3.0f, 0.2f)));
	const RID query = box_shape(Vector3(0.3f, 0.3f, 0.3f));
	const Transform3D placed = at(Vector3(0.0f, 0.25f, 0.6f));

	// Room for 32 pairs, matching the cap given to the first call.
	Vector3 points[64];
	int32_t count = -1;
	ASSERT_TRUE(state()->_collide_shape(query, placed, Vector3(), 0.0, kAll, true, true, points, 32, &count));
	// Each pair holds a point of the query box and a point of the other shape's surface, no farther
	// apart than the two overlap; the floor, the ball and the concave square each give theirs.
	const auto in_query = [&](const Vector3& p) {
		// Half the query box's size is 0.3; the extra millimetre allows for rounding.
		const Vector3 d = (p - placed.origin).abs();
		return d.x <= 0.301f && d.y <= 0.301f && d.z <= 0.301f;
	};
	const auto on_floor = [](const Vector3& p) {
		return std::abs(p.y) <= 0.001f && std::abs(p.x) <= 1.0f && std::abs(p.z) <= 1.0f;
	};
	const auto on_ball = [](const Vector3& p) { return std::abs((p - Vector3(0.0f, 0.0f, 1.2f)).length() - 0.5f) <= 0.001f; };
	const auto on_square = [](const Vector3& p) { return std::abs(p.y - 0.2f) <= 0.001f; };
	bool touched_floor = false, touched_ball = false, touched_square = false;
	for (int i = 0; i < count; ++i)
	{
		// Pairs are laid out side by side, the query shape's point first and the other shape's
		// second.
		const Vector3 mine = points[2 * i], theirs = points[2 * i + 1];
		EXPECT_TRUE(in_query(mine)) << "pair " << i;
		EXPECT_TRUE(on_floor(theirs) || on_ball(theirs) || on_square(theirs)) << "pair " << i;
		EXPECT_LE((mine - theirs).length(), 0.3f + 1e-3f) << "pair " << i;
		// The flags build up over the loop because the order of the pairs, and how many each shape
		// gives, are left open.
		touched_floor = touched_floor || on_floor(theirs);
		touched_ball = touched_ball || on_ball(theirs);
		touched_square = touched_square || on_square(theirs);
	}
	EXPECT_TRUE(touched_floor);
	EXPECT_TRUE(touched_ball);
	EXPECT_TRUE(touched_square);

	// A cap of one pair covers points[0] and points[1], so this is the first point the query must
	// leave alone.
	points[2] = Vector3(7.0f, 7.0f, 7.0f);
	ASSERT_TRUE(state()->_collide_shape(query, placed, Vector3(), 0.0, kAll, true, true, points, 1, &count));
	EXPECT_EQ(count, 1);
	EXPECT_EQ(points[2], Vector3(7.0f, 7.0f, 7.0f));

	count = -1;
	// With no room for a pair the call reports false, even though the shapes do overlap.
	EXPECT_FALSE(state()->_collide_shape(query, placed, Vector3(), 0.0, kAll, true, true, points, 0, &count));
	EXPECT_EQ(count, 0);

	// Shapes within the margin but apart give pairs too; beyond it, none.
	const Transform3D above = at(Vector3(0.0f, 0.51f, -2.0f));
	// The box's underside is at 0.51 - 0.3 = 0.21, one centimetre above the square at 0.2. At z =
	// -2 it is clear of the floor and the ball, so the square alone can answer within the margin
	// of 0.1.
	EXPECT_FALSE(state()->_collide_shape(query, above, Vector3(), 0.0, kAll, true, true, points, 4, &count));
	ASSERT_TRUE(state()->_collide_shape(query, above, Vector3(), 0.1, kAll, true, true, points, 4, &count));
	EXPECT_GE(count, 1);
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceQuery, ClosestPointToAnObjectLiesOnItsSurface)
{
	const RID ball = static_body(sphere_shape(1.0f), Vector3(2.0f, 0.0f, 0.0f));
	// Has a shape but is not put in a space, to check that the shape alone is not enough for an
	// answer.
	const RID loose = keep(ps->_body_create());
	ps->_body_add_shape(loose, sphere_shape(1.0f), Transform3D(), false);
	const RID pad = area(sphere_shape(0.5f), Vector3(0.0f, 4.0f, 0.0f));
	const Vector3 point(-3.0f, 0.0f, 0.0f);

	// The ball spans x from 1 to 3, so its surface point nearest to x = -3 is at x = 1. The area
	// below is seen from underneath, at 4 - 0.5 = 3.5.
	EXPECT_TRUE(near_vector(state()->_get_closest_point_to_object_volume(ball, point), Vector3(1.0f, 0.0f, 0.0f), 1e-4f));
	EXPECT_TRUE(near_vector(state()->_get_closest_point_to_object_volume(pad, Vector3(0.0f, 0.0f, 0.0f)),
			Vector3(0.0f, 3.5f, 0.0f), 1e-4f));
	// Out of any space, or not an object at all: the point itself.
	EXPECT_EQ(state()->_get_closest_point_to_object_volume(loose, point), point);
	EXPECT_EQ(state()->_get_closest_point_to_object_volume(box_shape(Vector3(1.0f, 1.0f, 1.0f)), point), point);
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceQuery, RaysFindTheTopOfEveryShapeKind)
{
	struct Case
	{
		const char* name;
		RID shape;
		float top;
	};
	// The ray comes down at (0.1, 0.1), off the axis of the round kinds.
	const float off_axis = std::sqrt(0.02f);
	// The flat kinds are sized to have their top at y = 1. On the round ones the ray lands lower:
	// sqrt(1 - 0.02) is about 0.990 on the sphere, and 0.5 + sqrt(0.25 - 0.02) about 0.980 on the
	// capsule, whose upper cap is centred at 2 / 2 - 0.5 = 0.5.
	const Case cases[] = {
		{ "box", box_shape(Vector3(1.0f, 1.0f, 1.0f)), 1.0f },
		{ "sphere", sphere_shape(1.0f), std::sqrt(1.0f - off_axis * off_axis) },
		{ "capsule", shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(0.5f, 2.0f)),
				0.5f + std::sqrt(0.25f - off_axis * off_axis) },
		{ "cylinder", shape(PhysicsServer3D::SHAPE_CYLINDER, radius_height(1.0f, 2.0f)), 1.0f },
		{ "convex polygon", shape(PhysicsServer3D::SHAPE_CONVEX_POLYGON, box_points(Vector3(1.0f, 1.0f, 1.0f))),
				1.0f },
		{ "concave polygon", shape(PhysicsServer3D::SHAPE_CONCAVE_POLYGON, square_faces(2.0f, 1.0f)), 1.0f },
		{ "height map", shape(PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(3, 3, filled_heights(9, 1.0f))),
				1.0f },
		{ "world boundary",
				shape(PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Variant(godot::Plane(Vector3(0.0f, 1.0f, 0.0f), 1.0f))),
				1.0f },
	};
	for (const Case& c : cases)
	{
		const RID solid = static_body(c.shape);
		EXPECT_EQ(ray_hit(Vector3(0.1f, 5.0f, 0.1f), Vector3(0.1f, -5.0f, 0.1f)), solid) << c.name;
		// Reading last_ray relies on the hit checked just before. The steepest normal comes from
		// the capsule, where y is 0.480 / 0.5, about 0.96, so the bound of 0.95 below is close.
		EXPECT_TRUE(near_vector(last_ray.position, Vector3(0.1f, c.top, 0.1f), 1e-3f)) << c.name;
		// The round tops lean by the offset over their radius.
		EXPECT_GT(last_ray.normal.y, 0.95f) << c.name;
		// The shapes share the same place, so each body has to go before the next one is added.
		ps->_free_rid(solid);
		made.erase(std::find(made.begin(), made.end(), solid));
	}
	EXPECT_TRUE(printed().empty());
}

// Checks point queries against a direct containment test on 30 random boxes, which are not
// rotated, so comparing distances per axis is exact.
TEST_F(SpaceQuery, PointQueriesAgreeWithTheBoxesThatContainThePoint)
{
	const unsigned seed = 1226;
	std::mt19937 random(seed);
	std::uniform_real_distribution<float> place(-4.0f, 4.0f);
	std::uniform_real_distribution<float> size(0.3f, 2.0f);
	struct Box
	{
		Vector3 centre, half;
		RID rid;
	};
	std::vector<Box> boxes;
	for (int i = 0; i < 30; ++i)
	{
		Box box = { Vector3(place(random), place(random), place(random)),
			Vector3(size(random), size(random), size(random)), RID() };
		box.rid = static_body(box_shape(box.half), box.centre);
		boxes.push_back(box);
	}
	for (int i = 0; i < 300; ++i)
	{
		const Vector3 point(place(random), place(random), place(random));
		std::vector<int64_t> expected;
		for (const Box& box : boxes)
		{
			const Vector3 d = (point - box.centre).abs();
			// Points within a hair of a face could go either way.
			const Vector3 slack = (d - box.half).abs();
			// Rounding decides such points, so the whole point is dropped: the ids gathered so far
			// are cleared and a lone -1 marks it for the check after the loop. A point near the
			// plane of a face is dropped even if it lies well outside that box, which costs some
			// points but no correctness.
			if (slack.x < 1e-3f || slack.y < 1e-3f || slack.z < 1e-3f)
			{
				expected.clear();
				expected.push_back(-1);
				break;
			}
			if (d.x < box.half.x && d.y < box.half.y && d.z < box.half.z)
			{
				expected.push_back(box.rid.get_id());
			}
		}
		if (!expected.empty() && expected[0] == -1)
		{
			continue;
		}
		// The 32 slots exceed the 30 boxes, so the cap cannot cut the list short.
		PhysicsServer3DExtensionShapeResult results[32] = {};
		const int count = state()->_intersect_point(point, kAll, true, false, results, 32);
		std::vector<int64_t> found;
		for (int k = 0; k < count; ++k)
		{
			found.push_back(results[k].rid.get_id());
		}
		// The query's order is not part of what is tested, so both lists are sorted before they
		// are compared. A box listed twice would still fail.
		std::sort(found.begin(), found.end());
		std::sort(expected.begin(), expected.end());
		ASSERT_EQ(found, expected) << "seed " << seed << ", point " << i;
	}
}
