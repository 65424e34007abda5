// How rigid bodies move through the server on Godot's default settings: a spinning body turns by
// exactly its angular velocity, and a box landing flat on a slope rests or slides flat.

#include "test_body_scene.h"

#include <cmath>

namespace
{

constexpr float kPi = 3.14159265358979f;

class Integration : public BodyScene
{
public:
	// A static slab whose top face is tilted by `p_degrees` about z, falling towards -x, through the
	// origin; and the pose of a unit box resting flat on it, its centre `p_along` down the slope.
	RID slope(float p_degrees, float p_friction)
	{
		tilt = Basis(Vector3(0, 0, 1), p_degrees * kPi / 180.0f);
		const Vector3 up = tilt.xform(Vector3(0, 1, 0));
		const RID rid = body(PhysicsServer3D::BODY_MODE_STATIC, box_shape(Vector3(20, 0.5f, 5)), -0.5f * up);
		ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(tilt, -0.5f * up));
		ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_FRICTION, p_friction);
		return rid;
	}

	Transform3D on_slope(float p_gap) const
	{
		return Transform3D(tilt, tilt.xform(Vector3(0, 0.5f + p_gap, 0)));
	}

	// Degrees between the box's up axis and the slope's normal.
	float tipped(const RID& p_box)
	{
		const Basis b = Transform3D(ps->_body_get_state(p_box, PhysicsServer3D::BODY_STATE_TRANSFORM)).basis;
		const float c = b.xform(Vector3(0, 1, 0)).normalized().dot(tilt.xform(Vector3(0, 1, 0)));
		return std::acos(std::min(1.0f, c)) * 180.0f / kPi;
	}

	// Steps until the box touches the slope, and a tenth of a second more for the landing.
	void land(const RID& p_box)
	{
		ps->_body_set_max_contacts_reported(p_box, 4);
		for (int f = 0; f < 120 && state(p_box)->_get_contact_count() == 0; ++f)
		{
			frame();
		}
		ASSERT_GT(state(p_box)->_get_contact_count(), 0);
		run(0.1);
	}

	// The box's speed down the slope.
	float downhill(const RID& p_box) { return -velocity(p_box).dot(tilt.xform(Vector3(1, 0, 0))); }

	Basis tilt;
};

} // namespace

TEST_F(Integration, SpinningBodyTurnsByItsAngularVelocity)
{
	const RID rid = rigid_box(Vector3(0, 10, 0));
	weightless(rid);
	// A wheel's own damping in place of the space's, as a game sets it.
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP_MODE, (int64_t)PhysicsServer3D::BODY_DAMP_MODE_REPLACE);
	ps->_body_set_param(rid, PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP, 0.0);
	ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY, Vector3(0, 3, 0));
	for (int f = 0; f < 20; ++f)
	{
		frame();
	}
	const Vector3 x = Transform3D(ps->_body_get_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM)).basis.xform(Vector3(1, 0, 0));
	EXPECT_NEAR(std::atan2(-x.z, x.x), 1.0f, 1e-5f) << "20 frames at 3 rad/s";
	EXPECT_TRUE(near_vector(spin(rid), Vector3(0, 3, 0), 1e-6f));
}

// Drops of 2 cm, 30 cm and 1 m along the slope's normal; a cube cannot tip while friction is at most 1.
static const float kDrops[] = { 0.02f, 0.3f, 1.0f };

TEST_F(Integration, BoxLandingFlatOnASlopeStaysWithFrictionOne)
{
	slope(30.0f, 1.0f);
	float z = -6.0f;
	for (float drop : kDrops)
	{
		SCOPED_TRACE(drop);
		const RID box = rigid_box(Vector3());
		ps->_body_set_state(box, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(tilt, on_slope(drop).origin + Vector3(0, 0, z += 3.0f)));
		land(box);
		const Vector3 landed = origin(box);
		float worst_tip = 0.0f;
		float worst_shift = 0.0f;
		for (int f = 0; f < 240; ++f)
		{
			frame();
			worst_tip = std::max(worst_tip, tipped(box));
			worst_shift = std::max(worst_shift, (float)(origin(box) - landed).length());
		}
		EXPECT_LT(worst_shift, 0.02f) << "stuck where it landed";
		EXPECT_LT(worst_tip, 2.0f) << "never tipped";
		ps->_body_set_space(box, RID());
	}
}

TEST_F(Integration, BoxLandingFlatOnASlopeSlidesFlatWithFrictionHalf)
{
	slope(30.0f, 0.5f);
	float z = -6.0f;
	for (float drop : kDrops)
	{
		SCOPED_TRACE(drop);
		const RID box = rigid_box(Vector3());
		ps->_body_set_param(box, PhysicsServer3D::BODY_PARAM_FRICTION, 0.5);
		ps->_body_set_state(box, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(tilt, on_slope(drop).origin + Vector3(0, 0, z += 3.0f)));
		land(box);
		float worst_tip = 0.0f;
		const float v1 = downhill(box);
		float speed_sum = 0.0f;
		const int frames = 120;
		for (int f = 0; f < frames; ++f)
		{
			frame();
			worst_tip = std::max(worst_tip, tipped(box));
			speed_sum += downhill(box);
		}
		const float v2 = downhill(box);
		// dv/dt = a - damp v under the space's default damping of 0.1, so a is the speed gained plus
		// what the damping took.
		const float measured = (v2 - v1) / (frames / 60.0f) + 0.1f * speed_sum / frames;
		const float expected = 9.8f * (std::sin(kPi / 6.0f) - 0.5f * std::cos(kPi / 6.0f));
		EXPECT_NEAR(measured, expected, 0.15f * expected);
		EXPECT_LT(worst_tip, 2.0f) << "slid flat";
		ps->_body_set_space(box, RID());
	}
}
