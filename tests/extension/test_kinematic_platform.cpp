// Kinematic bodies moved by their transform each frame, as AnimatableBody3D and moving platforms
// move them: they travel to each new transform within the next step with the velocity that takes
// them there, carry and wake what rests on them, and leave behind what they slide away from.

#include "test_body_scene.h"

#include <godot_cpp/classes/physics_server3d_extension_motion_result.hpp>

#include <algorithm>
#include <cmath>
#include <functional>

using godot::PhysicsServer3DExtensionMotionResult;

namespace
{

class Platform : public BodyScene
{
public:
	// A kinematic slab of half extents (2, 0.25, 2) whose top face is at y = 0.
	RID platform(const Vector3& p_origin = Vector3(0, -0.25f, 0))
	{
		return body(PhysicsServer3D::BODY_MODE_KINEMATIC, box_shape(Vector3(2, 0.25f, 2)), p_origin);
	}

	// A unit box resting on the platform's top face at (x, z).
	RID box_on_top(float p_x = 0.0f, float p_z = 0.0f) { return rigid_box(Vector3(p_x, 0.5f, p_z)); }

	void place(const RID& p_body, const Transform3D& p_transform)
	{
		ps->_body_set_state(p_body, PhysicsServer3D::BODY_STATE_TRANSFORM, p_transform);
	}

	// Drives the platform one frame at a time: `pose(t)` is where it is put at the end of frame t.
	void drive(const RID& p_platform, int p_frames, const std::function<Transform3D(double)>& p_pose)
	{
		for (int f = 0; f < p_frames; ++f)
		{
			driven += kStep;
			place(p_platform, p_pose(driven));
			frame();
		}
	}

	// Frames until the body sleeps, at most `p_limit`; -1 when it never does.
	int frames_until_asleep(const RID& p_body, int p_limit)
	{
		for (int f = 0; f < p_limit; ++f)
		{
			if (sleeping(p_body))
			{
				return f;
			}
			frame();
		}
		return sleeping(p_body) ? p_limit : -1;
	}

	double driven = 0.0;
};

// Speed along x of a platform that starts from rest, speeds up at 8 m/s^2 (less than the 9.8 that
// friction 1 can give a box) to 2 m/s, and then keeps it; and the distance it has gone by then.
constexpr double kRamp = 0.25;
double ramp_x(double t)
{
	return t < kRamp ? 4.0 * t * t : 0.25 + 2.0 * (t - kRamp);
}

} // namespace

TEST_F(Platform, KinematicBodyIsPlacedByItsFirstTransformThenMovedAndComesToRest)
{
	const RID rid = keep(ps->_body_create());
	ps->_body_set_mode(rid, PhysicsServer3D::BODY_MODE_KINEMATIC);
	ps->_body_add_shape(rid, box_shape(Vector3(0.5f, 0.5f, 0.5f)), Transform3D(), false);
	ps->_body_set_space(rid, space);

	// The first transform places the body at once.
	place(rid, Transform3D(Basis(), Vector3(5, 0, 0)));
	EXPECT_TRUE(near_vector(origin(rid), Vector3(5, 0, 0), 0.0f));
	frame();
	EXPECT_TRUE(near_vector(velocity(rid), Vector3(), 0.0f));

	// The next one is a target: reached in the next step, at the speed that reaches it.
	place(rid, Transform3D(Basis(Vector3(0, 1, 0), 0.1f), Vector3(5.5f, 0, 0)));
	EXPECT_TRUE(near_vector(origin(rid), Vector3(5, 0, 0), 0.0f)) << "not there before the step";
	frame();
	EXPECT_TRUE(near_vector(origin(rid), Vector3(5.5f, 0, 0), 1e-6f));
	EXPECT_TRUE(near_vector(velocity(rid), Vector3(30, 0, 0), 1e-3f));
	EXPECT_TRUE(near_vector(spin(rid), Vector3(0, 6, 0), 1e-3f));

	// Without a new transform the target is where the body is: it stops, and gravity never moves it.
	frame();
	EXPECT_TRUE(near_vector(velocity(rid), Vector3(), 0.0f));
	EXPECT_TRUE(near_vector(spin(rid), Vector3(), 0.0f));
	run(0.5);
	EXPECT_TRUE(near_vector(origin(rid), Vector3(5.5f, 0, 0), 1e-6f));

	// A body made kinematic again is placed by its next transform.
	ps->_body_set_mode(rid, PhysicsServer3D::BODY_MODE_STATIC);
	ps->_body_set_mode(rid, PhysicsServer3D::BODY_MODE_KINEMATIC);
	place(rid, Transform3D(Basis(), Vector3(-3, 0, 0)));
	EXPECT_TRUE(near_vector(origin(rid), Vector3(-3, 0, 0), 0.0f));
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(Platform, MovingPlatformCarriesABoxAndReportsItsVelocity)
{
	const RID slab = platform();
	const RID box = box_on_top();
	ps->_body_set_max_contacts_reported(box, 8);
	run(0.5);
	const float start = origin(box).x;

	const auto pose = [](double t) { return Transform3D(Basis(), Vector3((float)ramp_x(t), -0.25f, 0)); };
	drive(slab, (int)std::lround(kRamp / kStep), pose);
	const float after_ramp = origin(box).x;
	EXPECT_NEAR(after_ramp - start, 0.25f, 0.05f) << "the box keeps up while the platform speeds up";

	drive(slab, 60, pose);
	EXPECT_GE(origin(box).x - after_ramp, 1.9f) << "one second at 2 m/s";
	EXPECT_NEAR(origin(box).y, 0.5f, 0.02f);

	// What Godot reads back of the platform, through the server and through its direct state.
	EXPECT_TRUE(near_vector(velocity(slab), Vector3(2, 0, 0), 0.02f));
	EXPECT_TRUE(near_vector(state(slab)->_get_linear_velocity(), Vector3(2, 0, 0), 0.02f));
	EXPECT_TRUE(near_vector(velocity(box), Vector3(2, 0, 0), 0.02f));
	// The box's contacts carry the platform's velocity at the contact points.
	godot::PhysicsDirectBodyState3DExtension* s = state(box);
	ASSERT_GT(s->_get_contact_count(), 0);
	for (int i = 0; i < s->_get_contact_count(); ++i)
	{
		EXPECT_EQ(s->_get_contact_collider(i), slab);
		EXPECT_TRUE(near_vector(s->_get_contact_collider_velocity_at_position(i), Vector3(2, 0, 0), 0.02f));
	}

	// A character's motion test onto the moving platform hears its velocity, as CharacterBody3D
	// inherits it.
	const RID character = body(PhysicsServer3D::BODY_MODE_KINEMATIC, box_shape(Vector3(0.3f, 0.3f, 0.3f)),
			Vector3(origin(slab).x + 1.2f, 3, 0));
	PhysicsServer3DExtensionMotionResult r;
	ASSERT_TRUE(ps->_body_test_motion(character, Transform3D(Basis(), Vector3(origin(slab).x + 1.2f, 1, 0)),
			Vector3(0, -2, 0), 0.001, 4, false, false, &r));
	ASSERT_GE(r.collision_count, 1);
	EXPECT_EQ(r.collisions[0].collider, slab);
	EXPECT_TRUE(near_vector(r.collisions[0].collider_velocity, Vector3(2, 0, 0), 0.02f));
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(Platform, TurningPlatformReportsItsSpinAndCarriesABoxRound)
{
	const RID slab = platform();
	const RID box = box_on_top(1.2f, 0.0f);
	run(0.5);

	// Up to 1 rad/s in half a second, then steady: the box at 1.2 m needs far less than friction 1.
	const auto angle = [](double t) { return t < 0.5 ? t * t : 0.25 + (t - 0.5); };
	const auto pose = [&angle](double t) {
		return Transform3D(Basis(Vector3(0, 1, 0), (float)angle(t)), Vector3(0, -0.25f, 0));
	};
	drive(slab, 150, pose);
	EXPECT_TRUE(near_vector(spin(slab), Vector3(0, 1, 0), 0.01f));
	EXPECT_TRUE(near_vector(state(slab)->_get_angular_velocity(), Vector3(0, 1, 0), 0.01f));
	EXPECT_TRUE(near_vector(velocity(slab), Vector3(), 1e-4f));

	// For ten seconds the box goes round with the platform, stuck where it rests on it: at its
	// radius, as far round as the platform turned, turning with it.
	double worst_radius = 0.0, worst_lag = 0.0;
	for (int f = 0; f < 600; f += 30)
	{
		drive(slab, 30, pose);
		const Vector3 at = origin(box);
		worst_radius = std::max(worst_radius, std::abs(std::sqrt((double)(at.x * at.x + at.z * at.z)) - 1.2));
		const double turned = std::atan2((double)-at.z, (double)at.x);
		worst_lag = std::max(worst_lag, std::abs(std::remainder(turned - angle(driven), 2.0 * M_PI)));
		ASSERT_NEAR(at.y, 0.5f, 0.005f) << "it rests on the platform";
	}
	EXPECT_LT(worst_radius, 0.003f) << "it keeps its radius";
	EXPECT_LT(worst_lag, 0.003f) << "it turns as far as the platform";
	EXPECT_NEAR(spin(box).y, 1.0f, 0.01f);
}

TEST_F(Platform, BoxAsleepOnAPlatformWakesWhenItStarts)
{
	const RID slab = platform();
	const RID box = box_on_top();
	// A platform put where it already is, frame after frame, is still: the box on it sleeps.
	drive(slab, 120, [](double) { return Transform3D(Basis(Vector3(0, 1, 0), 0.3f), Vector3(0, -0.25f, 0)); });
	driven = 0.0;
	ASSERT_GE(frames_until_asleep(box, 300), 0) << "a box at rest on a still platform sleeps";
	for (int f = 0; f < 60; ++f)
	{
		place(slab, Transform3D(Basis(Vector3(0, 1, 0), 0.3f), Vector3(0, -0.25f, 0)));
		frame();
	}
	EXPECT_TRUE(sleeping(box));
	EXPECT_TRUE(near_vector(velocity(slab), Vector3(), 0.0f));
	EXPECT_TRUE(near_vector(spin(slab), Vector3(), 0.0f));

	const auto pose = [](double t) {
		return Transform3D(Basis(Vector3(0, 1, 0), 0.3f), Vector3((float)ramp_x(t), -0.25f, 0));
	};
	drive(slab, 1, pose);
	EXPECT_FALSE(sleeping(box));
	drive(slab, 60, pose);
	EXPECT_NEAR(origin(box).x, (float)ramp_x(driven), 0.05f) << "and rides along";
}

TEST_F(Platform, FrictionlessBoxFallsWhenThePlatformSlidesAwayFromUnderIt)
{
	const RID slab = platform();
	ps->_body_set_param(slab, PhysicsServer3D::BODY_PARAM_FRICTION, 0.0);
	const RID box = box_on_top();
	ps->_body_set_param(box, PhysicsServer3D::BODY_PARAM_FRICTION, 0.0);
	ASSERT_GE(frames_until_asleep(box, 300), 0);

	// At 3 m/s the platform's far edge passes the box's near face within a second.
	drive(slab, 90, [](double t) { return Transform3D(Basis(), Vector3(3.0f * (float)t, -0.25f, 0)); });
	EXPECT_LT(origin(box).y, -1.0f) << "the box must not stay asleep in mid-air";
	EXPECT_NEAR(origin(box).x, 0.0f, 0.05f) << "nothing pulls a frictionless box along";
}

TEST_F(Platform, SleepingBoxFallsWhenTheStaticBodyUnderItIsMovedAway)
{
	const RID ground = body(PhysicsServer3D::BODY_MODE_STATIC, box_shape(Vector3(2, 0.25f, 2)), Vector3(0, -0.25f, 0));
	const RID box = box_on_top();
	ASSERT_GE(frames_until_asleep(box, 300), 0);
	place(ground, Transform3D(Basis(), Vector3(10, -0.25f, 0)));
	run(1.0);
	EXPECT_LT(origin(box).y, -1.0f);
}

TEST_F(Platform, SleepingRigidBodyPutInMidAirFalls)
{
	floor_body();
	const RID box = box_on_top();
	ASSERT_GE(frames_until_asleep(box, 300), 0);

	place(box, Transform3D(Basis(), Vector3(3, 5, 0)));
	EXPECT_FALSE(sleeping(box));
	run(0.5);
	EXPECT_LT(origin(box).y, 4.0f);

	// Asked to sleep after the move, it stays where it was put.
	ASSERT_GE(frames_until_asleep(box, 300), 0);
	place(box, Transform3D(Basis(), Vector3(-3, 5, 0)));
	ps->_body_set_state(box, PhysicsServer3D::BODY_STATE_SLEEPING, true);
	run(0.5);
	EXPECT_TRUE(sleeping(box));
	EXPECT_TRUE(near_vector(origin(box), Vector3(-3, 5, 0), 1e-6f));
}

TEST_F(Platform, AreaGravityAndDampingMoveRigidBodiesOnly)
{
	const RID area = keep(ps->_area_create());
	ps->_area_add_shape(area, box_shape(Vector3(20, 20, 20)), Transform3D(), false);
	ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE, PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE);
	ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, Vector3(1, 0, 0));
	ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY, 9.8);
	ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_LINEAR_DAMP_OVERRIDE_MODE, PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE);
	ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_LINEAR_DAMP, 5.0);
	ps->_area_set_space(area, space);

	const RID kinematic = body(PhysicsServer3D::BODY_MODE_KINEMATIC, box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(0, 5, 0));
	const RID fixed = body(PhysicsServer3D::BODY_MODE_STATIC, box_shape(Vector3(0.5f, 0.5f, 0.5f)), Vector3(0, -5, 0));
	const RID rigid = rigid_box(Vector3(-5, 0, 0));
	// A conveyor velocity on the kinematic body stays its own: the area neither damps nor pulls it.
	ps->_body_set_state(kinematic, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(0, 0, 1));
	run(1.0);
	EXPECT_TRUE(near_vector(origin(kinematic), Vector3(0, 5, 0), 1e-6f));
	EXPECT_TRUE(near_vector(velocity(kinematic), Vector3(0, 0, 1), 1e-6f));
	EXPECT_TRUE(near_vector(origin(fixed), Vector3(0, -5, 0), 0.0f));
	EXPECT_GT(origin(rigid).x, -4.0f) << "the rigid body is pulled along +x";
}
