// What each shape kind accepts as data, what it refuses with which message, and the form in
// which it hands the data back, all through the server's shape calls.

#include "test_shape_scene.h"

#include <godot_cpp/variant/packed_float64_array.hpp>
#include <godot_cpp/variant/plane.hpp>
#include <godot_cpp/variant/string.hpp>

#include <cstdint>
#include <limits>

using godot::PackedFloat64Array;
using godot::Plane;
using godot::String;

namespace
{

// A float NaN; the cases that need a double cast it, and it is still NaN after the cast.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds both the input and the expected result of the concave cases. The faces are a Variant, so
// their type is left to the caller, and the keys go in as faces, then backface_collision.
Dictionary faces_data(const Variant& p_faces, bool p_backface)
{
	Dictionary data;
	data["faces"] = p_faces;
	data["backface_collision"] = p_backface;
	return data;
}

// Joins the keys in the order the dictionary holds them, with a comma after each but the last, as
// in "width,depth,heights". An empty dictionary gives an empty string.
std::string keys_of(const Dictionary& p_data)
{
	std::string text;
	const godot::Array keys = p_data.keys();
	for (int64_t i = 0; i < keys.size(); ++i)
	{
		text += std::string(String(keys[i]).utf8().get_data()) + (i + 1 < keys.size() ? "," : "");
	}
	return text;
}

} // namespace

// Adds nothing to ShapeScene; it only gives these tests a suite name of their own. The server, the
// host, the space and the shape helper they use come from the base.
class ShapeData : public ShapeScene
{
};

// Each case makes a shape with default data, notes what it reads back, offers the bad data, and
// then expects exactly one error and the same data as before.
TEST_F(ShapeData, EachKindRefusesBadDataWithGodotsMessageAndKeepsItsOldData)
{
	// Three heights fit a 3 by 1 grid, so the cases with a float width or no depth fail on the
	// type alone, while 2 by 2 needs four and fails on the count.
	PackedFloat32Array three_heights = filled_heights(3, 1.0f);
	struct Case
	{
		const char* name;
		PhysicsServer3D::ShapeType type;
		Variant data;
		// The text is the name of the refusing function, the failed condition and, where there is
		// one, Kelvo's own explanation.
		std::string error; // "" when accepted
	};
	// The last two height maps pin the order of the checks. -2 * -2 is 4, which equals the number
	// of heights, so the product test alone would let it through. 2^32 + 2 cut to 32 bits is 2,
	// and 2 * 2 is 4 again. Both must be stopped by the range check on each count, before the
	// product is compared.
	const Case cases[] = {
		{ "plane as a vector", PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Vector3(0, 1, 0),
				"set_data: Condition \"p_data.get_type() != Variant::PLANE\" is true." },
		{ "plane with a zero normal", PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Plane(Vector3(), 1.0f),
				"set_data: Condition \"new_plane.normal.length_squared() == 0.0f\" is true. Kelvo: a world boundary's "
				"plane needs a normal that is not zero." },
		{ "plane with a NaN offset", PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Plane(Vector3(0, 1, 0), kNaN),
				"set_data: Condition \"!std::isfinite(new_plane.normal.x) || !std::isfinite(new_plane.normal.y) || "
				"!std::isfinite(new_plane.normal.z) || !std::isfinite(new_plane.d)\" is true. Kelvo: a world "
				"boundary's plane must be made of finite numbers." },
		{ "sphere radius as text", PhysicsServer3D::SHAPE_SPHERE, String("2"),
				"set_data: Condition \"p_data.get_type() != Variant::FLOAT && p_data.get_type() != Variant::INT\" is "
				"true." },
		{ "negative sphere radius", PhysicsServer3D::SHAPE_SPHERE, -1.0,
				"set_data: Condition \"!is_valid_shape_size(new_radius)\" is true. Kelvo: a sphere's radius must be a "
				"finite number of 0 or more." },
		{ "NaN sphere radius", PhysicsServer3D::SHAPE_SPHERE, (double)kNaN,
				"set_data: Condition \"!is_valid_shape_size(new_radius)\" is true. Kelvo: a sphere's radius must be a "
				"finite number of 0 or more." },
		{ "box as a number", PhysicsServer3D::SHAPE_BOX, 1.0,
				"set_data: Condition \"p_data.get_type() != Variant::VECTOR3\" is true." },
		{ "box with a negative extent", PhysicsServer3D::SHAPE_BOX, Vector3(1, -1, 1),
				"set_data: Condition \"!is_valid_shape_size(new_half_extents.x) || "
				"!is_valid_shape_size(new_half_extents.y) || !is_valid_shape_size(new_half_extents.z)\" is true. "
				"Kelvo: a box's half extents must be finite numbers of 0 or more." },
		{ "capsule as a number", PhysicsServer3D::SHAPE_CAPSULE, 1.0,
				"set_data: Condition \"p_data.get_type() != Variant::DICTIONARY\" is true." },
		{ "capsule without a radius", PhysicsServer3D::SHAPE_CAPSULE, Dictionary(),
				"set_data: Condition \"!data.has(\"radius\")\" is true." },
		{ "capsule with a NaN height", PhysicsServer3D::SHAPE_CAPSULE, radius_height(1.0, (double)kNaN),
				"set_data: Condition \"!is_valid_shape_size(new_radius) || !is_valid_shape_size(new_height)\" is true. "
				"Kelvo: a capsule's radius and height must be finite numbers of 0 or more." },
		{ "cylinder with a negative radius", PhysicsServer3D::SHAPE_CYLINDER, radius_height(-0.5, 2.0),
				"set_data: Condition \"!is_valid_shape_size(new_radius) || !is_valid_shape_size(new_height)\" is true. "
				"Kelvo: a cylinder's radius and height must be finite numbers of 0 or more." },
		{ "convex points as a dictionary", PhysicsServer3D::SHAPE_CONVEX_POLYGON, Dictionary(),
				"set_data: Condition \"p_data.get_type() != Variant::PACKED_VECTOR3_ARRAY\" is true." },
		{ "concave dictionary without faces", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, Dictionary(),
				"set_data: Condition \"!data.has(\"faces\")\" is true." },
		{ "concave faces as a number", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, 3,
				"set_data: Condition \"p_data.get_type() != Variant::PACKED_VECTOR3_ARRAY\" is true." },
		{ "height map as an array", PhysicsServer3D::SHAPE_HEIGHTMAP, three_heights,
				"set_data: Condition \"p_data.get_type() != Variant::DICTIONARY\" is true." },
		{ "height map without heights", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(3, 1, Variant()),
				"set_data: Condition \"maybe_heights.get_type() != Variant::PACKED_FLOAT32_ARRAY && "
				"maybe_heights.get_type() != Variant::PACKED_FLOAT64_ARRAY\" is true." },
		{ "height map width as a float", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(3.0, 1, three_heights),
				"set_data: Condition \"maybe_width.get_type() != Variant::INT\" is true." },
		{ "height map without depth", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(3, Variant(), three_heights),
				"set_data: Condition \"maybe_depth.get_type() != Variant::INT\" is true." },
		{ "height map with too few heights", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(2, 2, three_heights),
				"set_data: Condition \"new_width * new_depth != new_heights.size()\" is true. Kelvo: a height map "
				"needs exactly width * depth heights." },
		{ "height map whose negative counts multiply to the size", PhysicsServer3D::SHAPE_HEIGHTMAP,
				height_map_data(-2, -2, filled_heights(4, 1.0f)),
				"set_data: Condition \"!is_grid_count(new_width) || !is_grid_count(new_depth)\" is true. Kelvo: a "
				"height map's width and depth must be 32-bit counts of 0 or more." },
		{ "height map whose width wraps to 2 in 32 bits", PhysicsServer3D::SHAPE_HEIGHTMAP,
				height_map_data((int64_t)(1ll << 32) + 2, 2, filled_heights(4, 1.0f)),
				"set_data: Condition \"!is_grid_count(new_width) || !is_grid_count(new_depth)\" is true. Kelvo: a "
				"height map's width and depth must be 32-bit counts of 0 or more." },
	};
	for (const Case& c : cases)
	{
		// A nil Variant leaves the kind's default data in place, such as a radius of 0.5 for a
		// sphere, so there is a known state to keep.
		const RID rid = shape(c.type, Variant());
		const Variant before = ps->_shape_get_data(rid);
		// Drops whatever making and reading the shape printed, so the exact comparison below sees
		// only the refusal.
		host->clear_messages();
		ps->_shape_set_data(rid, c.data);
		// Comparing the whole list also fails when a second error follows the first, not just when
		// the text differs.
		EXPECT_EQ(printed(), std::vector<std::string>{ c.error }) << c.name;
		EXPECT_TRUE(ps->_shape_get_data(rid) == before) << c.name;
	}
}

// Capsule data is taken whole or not at all: a valid radius must not be stored when the height
// turns out to be missing.
TEST_F(ShapeData, CapsuleWithoutHeightKeepsItsOldRadius)
{
	const RID rid = shape(PhysicsServer3D::SHAPE_CAPSULE, radius_height(1.0, 4.0));
	// 3.0 is a fine radius and differs from the 1.0 already held, so a half-finished update would
	// show in the value read back.
	Dictionary radius_only;
	radius_only["radius"] = 3.0;
	ps->_shape_set_data(rid, radius_only);
	EXPECT_EQ(printed(), std::vector<std::string>{ "set_data: Condition \"!data.has(\"height\")\" is true." });
	const Dictionary data = ps->_shape_get_data(rid);
	EXPECT_EQ((double)data["radius"], 1.0);
	EXPECT_EQ((double)data["height"], 4.0);
}

// Makes a shape from each input and checks the result's type, then its value, and for dictionaries
// also the key order and the type of each value. What comes back is not always what went in: an
// integer radius returns as a float, and a request for back faces returns as false.
TEST_F(ShapeData, AcceptedDataComesBackInGodotsForm)
{
	PackedVector3Array points = box_points(Vector3(1, 2, 3));
	PackedVector3Array faces = square_faces(1.0f, 0.0f);
	PackedFloat64Array wide_heights;
	PackedFloat32Array narrow_heights;
	// Six heights for a 3 by 2 grid, from 0 to 2.5. Multiples of 0.5 are exact in both float and
	// double, so the doubles can be compared with the floats they are narrowed to without a
	// tolerance.
	for (int i = 0; i < 6; ++i)
	{
		wide_heights.push_back(0.5 * i);
		narrow_heights.push_back(0.5f * (float)i);
	}
	struct Case
	{
		const char* name;
		PhysicsServer3D::ShapeType type;
		Variant data;
		Variant expected;
		const char* keys; // key order of a dictionary result
	};
	// A nil input stands for a shape whose data was never given. The plane with normal (0, 2, 0)
	// must come back as it is, not normalized, and a zero radius and a 1 by 1 height map are
	// accepted as data.
	const Case cases[] = {
		{ "default world boundary", PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Variant(), Plane(Vector3(0, 1, 0), 0.0f), "" },
		{ "world boundary", PhysicsServer3D::SHAPE_WORLD_BOUNDARY, Plane(Vector3(0, 2, 0), 3.0f),
				Plane(Vector3(0, 2, 0), 3.0f), "" },
		{ "default sphere", PhysicsServer3D::SHAPE_SPHERE, Variant(), 0.5, "" },
		{ "sphere radius given as an integer", PhysicsServer3D::SHAPE_SPHERE, 2, 2.0, "" },
		{ "zero sphere radius", PhysicsServer3D::SHAPE_SPHERE, 0.0, 0.0, "" },
		{ "default box", PhysicsServer3D::SHAPE_BOX, Variant(), Vector3(0.5f, 0.5f, 0.5f), "" },
		{ "box", PhysicsServer3D::SHAPE_BOX, Vector3(1, 2, 3), Vector3(1, 2, 3), "" },
		{ "default capsule", PhysicsServer3D::SHAPE_CAPSULE, Variant(), radius_height(0.5, 2.0), "radius,height" },
		{ "capsule from integers", PhysicsServer3D::SHAPE_CAPSULE, radius_height(1, 3), radius_height(1.0, 3.0),
				"radius,height" },
		{ "default cylinder", PhysicsServer3D::SHAPE_CYLINDER, Variant(), radius_height(0.5, 2.0), "radius,height" },
		{ "cylinder", PhysicsServer3D::SHAPE_CYLINDER, radius_height(0.25, 1.5), radius_height(0.25, 1.5),
				"radius,height" },
		{ "default convex polygon", PhysicsServer3D::SHAPE_CONVEX_POLYGON, Variant(), PackedVector3Array(), "" },
		{ "convex polygon", PhysicsServer3D::SHAPE_CONVEX_POLYGON, points, points, "" },
		{ "default concave polygon", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, Variant(),
				faces_data(PackedVector3Array(), false), "faces,backface_collision" },
		{ "concave faces with back faces asked for", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, faces_data(faces, true),
				faces_data(faces, false), "faces,backface_collision" },
		{ "concave faces as a bare array", PhysicsServer3D::SHAPE_CONCAVE_POLYGON, faces, faces_data(faces, false),
				"faces,backface_collision" },
		{ "default height map", PhysicsServer3D::SHAPE_HEIGHTMAP, Variant(),
				height_map_data(0, 0, PackedFloat32Array()), "width,depth,heights" },
		{ "height map of doubles", PhysicsServer3D::SHAPE_HEIGHTMAP, height_map_data(3, 2, wide_heights),
				height_map_data(3, 2, narrow_heights), "width,depth,heights" },
		{ "height map too small for a grid", PhysicsServer3D::SHAPE_HEIGHTMAP,
				height_map_data(1, 1, filled_heights(1, 2.0f)), height_map_data(1, 1, filled_heights(1, 2.0f)),
				"width,depth,heights" },
	};
	for (const Case& c : cases)
	{
		const RID rid = shape(c.type, c.data);
		EXPECT_EQ(ps->_shape_get_type(rid), c.type) << c.name;
		const Variant data = ps->_shape_get_data(rid);
		// Checked apart from the value, so a result of the wrong type is reported as that and not
		// just as unequal.
		EXPECT_EQ(data.get_type(), c.expected.get_type()) << c.name;
		EXPECT_TRUE(data == c.expected) << c.name << ": " << String(data.stringify()).utf8().get_data();
		if (data.get_type() == Variant::DICTIONARY)
		{
			const Dictionary dictionary = data;
			// Equality of dictionaries does not depend on the order of their keys, so the order
			// needs a check of its own.
			EXPECT_EQ(keys_of(dictionary), c.keys) << c.name;
			const godot::Array values = dictionary.values();
			// Values are paired by position, which relies on the expected dictionary having been
			// filled in the same key order. A capsule made from the integers 1 and 3 must give two
			// floats here.
			const godot::Array expected_values = Dictionary(c.expected).values();
			for (int64_t i = 0; i < values.size(); ++i)
			{
				EXPECT_EQ(Variant(values[i]).get_type(), Variant(expected_values[i]).get_type()) << c.name << " #" << i;
			}
		}
	}
	// Read once after the whole table, so no accepted input may print anything, not even the
	// concave one whose back face request is dropped.
	EXPECT_EQ(printed(), std::vector<std::string>{});
}

TEST_F(ShapeData, UnsupportedKindsAndUnknownShapesAreRefused)
{
	// Each call returns an invalid RID and prints one error, and the list below expects the two in
	// call order.
	EXPECT_FALSE(ps->_separation_ray_shape_create().is_valid());
	EXPECT_FALSE(ps->_custom_shape_create().is_valid());
	EXPECT_EQ(printed(), (std::vector<std::string>{
								 "_separation_ray_shape_create: Method/function failed. Returning: RID() Kelvo: "
								 "SeparationRayShape3D is not supported in this version of the Kelvo extension.",
								 "_custom_shape_create: Method/function failed. Returning: RID() Kelvo: custom shapes are "
								 "not supported.",
						 }));

	// Three ways for a RID to name no shape: one whose shape is gone, the empty RID, and a live
	// RID that belongs to a space.
	const RID freed = ps->_sphere_shape_create();
	ps->_free_rid(freed);
	for (const RID& rid : { freed, RID(), space })
	{
		// The fallback type cannot be mistaken for that of a real shape, since custom shapes are
		// refused above.
		EXPECT_EQ(ps->_shape_get_type(rid), PhysicsServer3D::SHAPE_CUSTOM);
		EXPECT_EQ(ps->_shape_get_data(rid).get_type(), Variant::NIL);
		// 1.0 would be a valid sphere radius, so only the RID can be the cause of the refusal.
		ps->_shape_set_data(rid, 1.0);
		// One error for each of the three calls, in order. Reading the messages also empties them,
		// so the next RID starts from none.
		EXPECT_EQ(printed(), (std::vector<std::string>{
									 "_shape_get_type: Parameter \"shape\" is null.",
									 "_shape_get_data: Parameter \"shape\" is null.",
									 "_shape_set_data: Parameter \"shape\" is null.",
							 }));
	}
	// Unlike the calls above, asking for the margin answers 0 without an error even when the RID
	// is not a shape's.
	EXPECT_EQ(ps->_shape_get_margin(space), 0.0);
	EXPECT_EQ(printed(), std::vector<std::string>{});
}
