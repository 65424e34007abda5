/*
 * Gives each test a freshly loaded physics extension with one active space, and takes it all down
 * afterwards. Setup starts the host, gets the server from it and creates the space, which the
 * helpers then fill. Shapes and bodies made by the helpers are recorded in one list that teardown
 * empties. Time moves only when a test asks for frames, so a test sets its scene up, steps it,
 * then reads body state back through the server.
 */
#pragma once

// A space stepped through the host at 60 Hz, as Godot drives one, with helpers that make shapes and
// bodies through the server's calls.

#include <kelvo_host/host.hpp>

#include <godot_cpp/classes/physics_direct_body_state3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using godot::Basis;
using godot::PhysicsServer3D;
using godot::RID;
using godot::Transform3D;
using godot::Variant;
using godot::Vector3;

class BodyScene : public ::testing::Test
{
public:
	static constexpr double kStep = 1.0 / 60.0;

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
	}

	void TearDown() override
	{
		// Newest first, so a body is freed before the shape it was built from, which had to exist
		// earlier.
		for (auto it = made.rbegin(); it != made.rend(); ++it)
		{
			ps->_free_rid(*it);
		}
		// The space is not in the list and goes last, once the bodies placed in it are gone.
		ps->_free_rid(space);
		host->shutdown();
	}

	// A RID created without passing through here is not freed by teardown. Pass each one once, or
	// it is freed twice.
	RID keep(const RID& p_rid)
	{
		made.push_back(p_rid);
		return p_rid;
	}

	// Takes half extents: (20, 0.5, 20) is a slab 40 by 1 by 40.
	RID box_shape(const Vector3& p_half_extents)
	{
		const RID shape = keep(ps->_box_shape_create());
		ps->_shape_set_data(shape, p_half_extents);
		return shape;
	}

	RID sphere_shape(float p_radius)
	{
		const RID shape = keep(ps->_sphere_shape_create());
		ps->_shape_set_data(shape, p_radius);
		return shape;
	}

	RID cylinder_shape(float p_radius, float p_height)
	{
		const RID shape = keep(ps->_cylinder_shape_create());
		godot::Dictionary data;
		data["radius"] = p_radius;
		data["height"] = p_height;
		ps->_shape_set_data(shape, data);
		return shape;
	}

	// A body of the given mode with one shape, placed and put in the space.
	RID body(PhysicsServer3D::BodyMode p_mode, const RID& p_shape, const Vector3& p_origin)
	{
		const RID rid = keep(ps->_body_create());
		ps->_body_set_mode(rid, p_mode);
		ps->_body_add_shape(rid, p_shape, Transform3D(), false);
		ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), p_origin));
		// Joining the space comes last, so the body enters it with its mode, shape and position
		// already set.
		ps->_body_set_space(rid, space);
		return rid;
	}

	// A static slab whose top face is at y = 0.
	RID floor_body()
	{
		return body(PhysicsServer3D::BODY_MODE_STATIC, box_shape(Vector3(20, 0.5f, 20)), Vector3(0, -0.5f, 0));
	}

	// The default half size gives a unit cube, which rests on the floor body with its origin at y
	// = 0.5.
	RID rigid_box(const Vector3& p_origin, float p_half = 0.5f)
	{
		return body(PhysicsServer3D::BODY_MODE_RIGID, box_shape(Vector3(p_half, p_half, p_half)), p_origin);
	}

	void run(double p_seconds)
	{
		// Adding 0.5 rounds to the nearest frame, as the cast alone would drop one when the
		// quotient falls just under a whole number. 0.1 s gives 6 frames; 0.008 s, under half a
		// step, gives none.
		const int frames = (int)(p_seconds / kStep + 0.5);
		for (int i = 0; i < frames; ++i)
		{
			host->physics_frame(kStep);
		}
	}

	void frame() { host->physics_frame(kStep); }

	Vector3 origin(const RID& p_body)
	{
		return Transform3D(ps->_body_get_state(p_body, PhysicsServer3D::BODY_STATE_TRANSFORM)).origin;
	}

	Vector3 velocity(const RID& p_body)
	{
		return ps->_body_get_state(p_body, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY);
	}

	Vector3 spin(const RID& p_body)
	{
		return ps->_body_get_state(p_body, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY);
	}

	bool sleeping(const RID& p_body) { return ps->_body_get_state(p_body, PhysicsServer3D::BODY_STATE_SLEEPING); }

	godot::PhysicsDirectBodyState3DExtension* state(const RID& p_body)
	{
		return static_cast<godot::PhysicsDirectBodyState3DExtension*>(ps->_body_get_direct_state(p_body));
	}

	// Takes a body out of gravity, for scenes that look at given forces alone.
	void weightless(const RID& p_body) { ps->_body_set_param(p_body, PhysicsServer3D::BODY_PARAM_GRAVITY_SCALE, 0.0); }

	// A project whose default damping is 0, for scenes that look at given forces or velocities alone.
	void undamped()
	{
		ps->_area_set_param(space, PhysicsServer3D::AREA_PARAM_LINEAR_DAMP, 0.0);
		ps->_area_set_param(space, PhysicsServer3D::AREA_PARAM_ANGULAR_DAMP, 0.0);
	}

	std::unique_ptr<kelvo_host::Host> host;
	godot::PhysicsServer3DExtension* ps = nullptr;
	RID space;
	std::vector<RID> made;
};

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
