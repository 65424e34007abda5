// Gravity, damping and sleep of rigid bodies on Godot's default project settings: areas combine in
// priority order by their override modes, the space's default area adds what no area stopped, the
// body's damp mode decides how its own damping joins in, damping acts by Godot's per-step rule, and
// bodies sleep by Godot's thresholds.

#include "test_body_scene.h"

#include <cmath>
#include <vector>

namespace
{

using Mode = PhysicsServer3D::AreaSpaceOverrideMode;

class Damping : public BodyScene
{
public:
	// A box area of half size 5 around `p_at` overriding both damping channels in one mode.
	void damping_area(const Vector3& p_at, Mode p_mode, double p_damp, double p_priority)
	{
		const RID area = keep(ps->_area_create());
		ps->_area_add_shape(area, box_shape(Vector3(5, 5, 5)), Transform3D(), false);
		ps->_area_set_transform(area, Transform3D(Basis(), p_at));
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_LINEAR_DAMP_OVERRIDE_MODE, (int64_t)p_mode);
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_LINEAR_DAMP, p_damp);
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_ANGULAR_DAMP_OVERRIDE_MODE, (int64_t)p_mode);
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_ANGULAR_DAMP, p_damp);
		ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_PRIORITY, p_priority);
		ps->_area_set_space(area, space);
	}
};

// Godot's step rule: each step keeps max(0, 1 - damp * step) of the velocity.
double kept(double p_damp, int p_steps)
{
	return std::pow(std::max(0.0, 1.0 - p_damp / 60.0), p_steps);
}

} // namespace

TEST_F(Damping, AreasTheDefaultAreaAndTheBodysDampModeCombineAsInGodot)
{
	// Around each body: an area of priority 2 combining 0.4, the area under test of priority 1 with
	// 0.8, and one of priority 0 combining 0.2; the space's own damping is Godot's default of 0.1
	// and the body's is 0.3.
	constexpr double kBody = 0.3;
	struct Case
	{
		const char* name;
		bool areas;
		Mode mode;
		double from_areas; // what areas and default area give, before the body's damping
	};
	const Case cases[] = {
		{ "no area: the default area's", false, PhysicsServer3D::AREA_SPACE_OVERRIDE_DISABLED, 0.1 },
		{ "disabled: passed over", true, PhysicsServer3D::AREA_SPACE_OVERRIDE_DISABLED, 0.4 + 0.2 + 0.1 },
		{ "combine: everything adds up", true, PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE, 0.4 + 0.8 + 0.2 + 0.1 },
		{ "combine-replace: adds, then stops", true, PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE_REPLACE, 0.4 + 0.8 },
		{ "replace: alone", true, PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE, 0.8 },
		{ "replace-combine: replaces, then adds on", true, PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE_COMBINE,
				0.8 + 0.2 + 0.1 },
	};
	struct Body
	{
		RID rid;
		double total;
		const char* name;
		bool replace;
	};
	std::vector<Body> bodies;
	float x = 0.0f;
	for (const Case& c : cases)
	{
		for (bool replace : { false, true })
		{
			const Vector3 at(x += 20.0f, 0, 0);
			if (c.areas)
			{
				damping_area(at, PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE, 0.4, 2.0);
				damping_area(at, c.mode, 0.8, 1.0);
				damping_area(at, PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE, 0.2, 0.0);
			}
			const RID rid = body(PhysicsServer3D::BODY_MODE_RIGID, sphere_shape(0.5f), at);
			weightless(rid);
			ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_LINEAR_DAMP, kBody);
			ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP, kBody);
			const int64_t mode = replace ? PhysicsServer3D::BODY_DAMP_MODE_REPLACE : PhysicsServer3D::BODY_DAMP_MODE_COMBINE;
			ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_LINEAR_DAMP_MODE, mode);
			ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP_MODE, mode);
			ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(0, 0, 2));
			ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, Vector3(0, 3, 0));
			bodies.push_back({ rid, replace ? kBody : c.from_areas + kBody, c.name, replace });
		}
	}

	run(1.0);
	for (const Body& b : bodies)
	{
		SCOPED_TRACE(std::string(b.name) + (b.replace ? ", body replaces" : ", body combines"));
		// The first step finds the areas: it has only the default area's damping and the body's.
		const double first = b.replace ? kBody : 0.1 + kBody;
		const double expected = kept(first, 1) * kept(b.total, 59);
		EXPECT_NEAR(velocity(b.rid).z, 2.0 * expected, 2e-4 * expected);
		EXPECT_NEAR(spin(b.rid).y, 3.0 * expected, 3e-4 * expected);
		godot::PhysicsDirectBodyState3DExtension* s = state(b.rid);
		EXPECT_NEAR(s->_get_total_linear_damp(), b.total, 1e-6);
		EXPECT_NEAR(s->_get_total_angular_damp(), b.total, 1e-6);
		EXPECT_TRUE(near_vector(s->_get_total_gravity(), Vector3(), 0.0f)) << "a gravity scale of 0";
	}
}

TEST_F(Damping, DampingLongerThanTheStepStopsTheBody)
{
	const RID rid = body(PhysicsServer3D::BODY_MODE_RIGID, sphere_shape(0.5f), Vector3(0, 10, 0));
	weightless(rid);
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_LINEAR_DAMP, 100.0);
	ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(3, 0, 0));
	frame();
	EXPECT_TRUE(near_vector(velocity(rid), Vector3(), 0.0f)) << "stopped, not turned round";
}

TEST_F(Damping, PointGravityOfTheSpacePullsEachBodyTowardsItsCentre)
{
	ps->_area_set_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY_IS_POINT, true);
	ps->_area_set_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, Vector3());
	ps->_area_set_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY, 4.0);
	const RID east = rigid_box(Vector3(10, 0, 0));
	const RID above = rigid_box(Vector3(0, 10, 0));
	frame();
	EXPECT_TRUE(near_vector(state(east)->_get_total_gravity(), Vector3(-4, 0, 0), 1e-5f));
	EXPECT_TRUE(near_vector(state(above)->_get_total_gravity(), Vector3(0, -4, 0), 1e-5f));
	run(0.5);
	EXPECT_LT(origin(east).x, 9.7f);
	EXPECT_NEAR(origin(east).y, 0.0f, 1e-4f);
	EXPECT_LT(origin(above).y, 9.7f);
	EXPECT_NEAR(origin(above).x, 0.0f, 1e-4f);
}

TEST_F(Damping, BodiesSleepByGodotsSettingsUnlessTheyMayNot)
{
	floor_body();
	const RID resting = rigid_box(Vector3(-3, 0.5f, 0));
	const RID restless = rigid_box(Vector3(3, 0.5f, 0));
	ps->_body_set_state(restless, PhysicsServer3D::BODY_STATE_CAN_SLEEP, false);
	// A box at rest inside an area that adds gravity sleeps as well.
	const RID area = keep(ps->_area_create());
	ps->_area_add_shape(area, box_shape(Vector3(1, 1, 1)), Transform3D(), false);
	ps->_area_set_transform(area, Transform3D(Basis(), Vector3(0, 0.5f, -3)));
	ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE, PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE);
	ps->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY, 5.0);
	ps->_area_set_space(area, space);
	const RID heavier = rigid_box(Vector3(0, 0.5f, -3));

	// A ball left rolling at 0.03 m/s after landing.
	const RID ball = body(PhysicsServer3D::BODY_MODE_RIGID, sphere_shape(0.5f), Vector3(0, 1.0f, 3));
	run(0.5);
	ps->_body_set_state(ball, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, Vector3(0.03f, 0, 0));
	ps->_body_set_state(ball, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, Vector3(0, 0, -0.06f));

	run(3.0);
	EXPECT_TRUE(sleeping(resting));
	EXPECT_TRUE(sleeping(heavier));
	EXPECT_TRUE(sleeping(ball)) << "slower than Godot's 0.1 m/s and 8 degrees a second";
	EXPECT_FALSE(sleeping(restless)) << "can_sleep false";
	EXPECT_TRUE(host->messages().empty());
}

TEST_F(Damping, TheSpacesSleepParametersAreTheRuleItsBodiesSleepBy)
{
	floor_body();
	const RID box = rigid_box(Vector3(0, 0.5f, 0));
	ps->_space_set_param(space, PhysicsServer3D::SPACE_PARAM_BODY_TIME_TO_SLEEP, 2.0);
	run(1.5);
	EXPECT_FALSE(sleeping(box)) << "still for less than 2 s";
	run(1.5);
	EXPECT_TRUE(sleeping(box));

	// A ball turning at 0.3 rad/s on the spot is too fast for Godot's 8 degrees a second, not for 0.5 rad/s.
	ps->_space_set_param(space, PhysicsServer3D::SPACE_PARAM_BODY_TIME_TO_SLEEP, 0.5);
	const RID ball = body(PhysicsServer3D::BODY_MODE_RIGID, sphere_shape(0.5f), Vector3(3, 10, 0));
	weightless(ball);
	ps->_body_set_param(ball, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP_MODE, (int64_t)PhysicsServer3D::BODY_DAMP_MODE_REPLACE);
	ps->_body_set_state(ball, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, Vector3(0, 0.3f, 0));
	run(1.5);
	EXPECT_FALSE(sleeping(ball));
	ps->_space_set_param(space, PhysicsServer3D::SPACE_PARAM_BODY_ANGULAR_VELOCITY_SLEEP_THRESHOLD, 0.5);
	run(1.5);
	EXPECT_TRUE(sleeping(ball));
}
