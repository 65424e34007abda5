/*
 * Drives the physics server through its extension calls and gives tests the means to see where
 * bodies end up. SetUp starts the host and prepares the server and the space that the builders
 * rely on, so nothing here works before it has run. shape and body pass each new RID to keep, and
 * TearDown walks that list backwards before it frees the space. A test builds its scene, advances
 * it with run, then reads poses with origin and messages with printed. The free functions after
 * the class build shape data and compare vectors without touching the server.
 */
#pragma once

// The server made through the host as Godot makes it, one active space stepped at 60 Hz, and
// helpers that build shapes and bodies through the server's calls.

#include <kelvo_host/host.hpp>

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using godot::Basis;
using godot::Dictionary;
using godot::PackedFloat32Array;
using godot::PackedVector3Array;
using godot::PhysicsServer3D;
using godot::RID;
using godot::Transform3D;
using godot::Variant;
using godot::Vector3;

class ShapeScene : public ::testing::Test
{
public:
	// run uses this both to count frames and as the length of each frame, so the two stay in
	// agreement.
	static constexpr double kStep = 1.0 / 60.0;

	// A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body.
	void SetUp() override
	{
		kelvo_host::Options options;
		options.library_path = KELVO_EXTENSION_PATH;
		host = std::make_unique<kelvo_host::Host>(options);
		ASSERT_TRUE(host->start()) << host->load_error();
		ps = host->create_server();
		ASSERT_NE(ps, nullptr);
		host->init_server();
		space = ps->_space_create();
		ps->_space_set_active(space, true);
		// Whatever starting up has printed is dropped here, so printed begins with what the test
		// itself causes.
		host->clear_messages();
	}

	void TearDown() override
	{
		// Newest first: ball, for example, keeps its sphere before its body, so the body goes
		// before the shape it holds.
		for (auto it = made.rbegin(); it != made.rend(); ++it)
		{
			ps->_free_rid(*it);
		}
		ps->_free_rid(space);
		host->shutdown();
	}

	// Hands the RID back so that a create call can be wrapped in place.
	RID keep(const RID& p_rid)
	{
		made.push_back(p_rid);
		return p_rid;
	}

	RID shape(PhysicsServer3D::ShapeType p_type, const Variant& p_data)
	{
		RID rid;
		switch (p_type)
		{
			case PhysicsServer3D::SHAPE_WORLD_BOUNDARY: rid = ps->_world_boundary_shape_create(); break;
			case PhysicsServer3D::SHAPE_SPHERE: rid = ps->_sphere_shape_create(); break;
			case PhysicsServer3D::SHAPE_BOX: rid = ps->_box_shape_create(); break;
			case PhysicsServer3D::SHAPE_CAPSULE: rid = ps->_capsule_shape_create(); break;
			case PhysicsServer3D::SHAPE_CYLINDER: rid = ps->_cylinder_shape_create(); break;
			case PhysicsServer3D::SHAPE_CONVEX_POLYGON: rid = ps->_convex_polygon_shape_create(); break;
			case PhysicsServer3D::SHAPE_CONCAVE_POLYGON: rid = ps->_concave_polygon_shape_create(); break;
			case PhysicsServer3D::SHAPE_HEIGHTMAP: rid = ps->_heightmap_shape_create(); break;
			default: break;
		}
		keep(rid);
		// Passing a null Variant gives a shape that has been created but never had data set.
		if (p_data.get_type() != Variant::NIL)
		{
			ps->_shape_set_data(rid, p_data);
		}
		return rid;
	}

	RID sphere_shape(float p_radius) { return shape(PhysicsServer3D::SHAPE_SPHERE, p_radius); }
	// Half extents, so Vector3(1, 1, 1) makes a box two units wide.
	RID box_shape(const Vector3& p_half_extents) { return shape(PhysicsServer3D::SHAPE_BOX, p_half_extents); }

	// A body of the given mode, placed and put in the space, with one shape slot when a shape is given.
	RID body(PhysicsServer3D::BodyMode p_mode, const RID& p_shape, const Vector3& p_origin,
			const Transform3D& p_slot = Transform3D())
	{
		const RID rid = keep(ps->_body_create());
		ps->_body_set_mode(rid, p_mode);
		if (p_shape.is_valid())
		{
			ps->_body_add_shape(rid, p_shape, p_slot, false);
		}
		// The basis is the identity, so a tilt comes only from the slot transform. Joining the
		// space comes last, when mode, shape and pose are already set.
		ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), p_origin));
		ps->_body_set_space(rid, space);
		return rid;
	}

	RID static_body(const RID& p_shape, const Vector3& p_origin = Vector3(), const Transform3D& p_slot = Transform3D())
	{
		return body(PhysicsServer3D::BODY_MODE_STATIC, p_shape, p_origin, p_slot);
	}

	RID ball(const Vector3& p_origin, float p_radius = 0.25f)
	{
		return body(PhysicsServer3D::BODY_MODE_RIGID, sphere_shape(p_radius), p_origin);
	}

	void run(double p_seconds)
	{
		// Adding 0.5 before the cast rounds to the nearest frame, so a quotient just under 60
		// still gives 60 and run(kStep) gives exactly one.
		const int frames = (int)(p_seconds / kStep + 0.5);
		for (int i = 0; i < frames; ++i)
		{
			host->physics_frame(kStep);
		}
	}

	Vector3 origin(const RID& p_body)
	{
		return Transform3D(ps->_body_get_state(p_body, PhysicsServer3D::BODY_STATE_TRANSFORM)).origin;
	}

	// The errors and warnings printed since the last call, as "function: description message".
	std::vector<std::string> printed()
	{
		std::vector<std::string> out;
		for (const kelvo_host::Message& message : host->take_messages())
		{
			out.push_back(message.function + ": " + message.description +
					(message.message.empty() ? "" : " " + message.message));
		}
		return out;
	}

	std::unique_ptr<kelvo_host::Host> host;
	godot::PhysicsServer3DExtension* ps = nullptr;
	RID space;
	// In order of creation, which TearDown relies on.
	std::vector<RID> made;
};

// The values are stored with the type the caller gave them; an integer is not turned into a float
// on the way.
inline Dictionary radius_height(const Variant& p_radius, const Variant& p_height)
{
	Dictionary data;
	data["radius"] = p_radius;
	data["height"] = p_height;
	return data;
}

// The heights are not checked against the size: a grid of 5 by 3 needs 15 of them from the caller.
inline Dictionary height_map_data(const Variant& p_width, const Variant& p_depth, const Variant& p_heights)
{
	Dictionary data;
	data["width"] = p_width;
	data["depth"] = p_depth;
	data["heights"] = p_heights;
	return data;
}

inline PackedFloat32Array filled_heights(int p_count, float p_height)
{
	PackedFloat32Array heights;
	for (int i = 0; i < p_count; ++i)
	{
		heights.push_back(p_height);
	}
	return heights;
}

// The eight corners of an axis-aligned box.
inline PackedVector3Array box_points(const Vector3& p_half)
{
	PackedVector3Array points;
	// Each bit of i picks the sign on one axis: i = 5 is binary 101, which gives +x, -y, +z.
	for (int i = 0; i < 8; ++i)
	{
		points.push_back(Vector3((i & 1) ? p_half.x : -p_half.x, (i & 2) ? p_half.y : -p_half.y,
				(i & 4) ? p_half.z : -p_half.z));
	}
	return points;
}

// Two triangles of a square at height y, facing up in Godot's clockwise order.
inline PackedVector3Array square_faces(float p_half, float p_y)
{
	PackedVector3Array faces;
	const Vector3 a(-p_half, p_y, -p_half), b(p_half, p_y, -p_half), c(p_half, p_y, p_half), d(-p_half, p_y, p_half);
	// Every three points make a triangle; the two share the diagonal from a to c.
	for (const Vector3& v : { a, b, c, a, c, d })
	{
		faces.push_back(v);
	}
	return faces;
}

// The tolerance holds for each axis and not for the distance: with 0.03, an error of 0.03 on all
// three axes passes. A NaN component fails, since its comparison is false.
inline ::testing::AssertionResult near_vector(const Vector3& p_actual, const Vector3& p_expected, float p_tolerance)
{
	const Vector3 d = p_actual - p_expected;
	if (std::abs(d.x) <= p_tolerance && std::abs(d.y) <= p_tolerance && std::abs(d.z) <= p_tolerance)
	{
		return ::testing::AssertionSuccess();
	}
	return ::testing::AssertionFailure() << "(" << p_actual.x << ", " << p_actual.y << ", " << p_actual.z
										 << ") is not within " << p_tolerance << " of (" << p_expected.x << ", "
										 << p_expected.y << ", " << p_expected.z << ")";
}
