#pragma once

// Bodies joined through the server's joint calls, in a space stepped at 60 Hz.

#include "test_body_scene.h"

#include <cmath>
#include <string>

// A door's turn about +Y, from where its centre sits around the hinge.
inline float door_angle(const Vector3& p_centre, const Vector3& p_hinge)
{
	const Vector3 d = p_centre - p_hinge;
	return std::atan2(-d.z, d.x);
}

class JointScene : public BodyScene
{
public:
	// A static body without shapes: something to hang things from that touches nothing.
	RID anchor(const Vector3& p_origin)
	{
		const RID rid = keep(ps->_body_create());
		ps->_body_set_mode(rid, PhysicsServer3D::BODY_MODE_STATIC);
		ps->_body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), p_origin));
		ps->_body_set_space(rid, space);
		return rid;
	}

	RID ball(const Vector3& p_origin, float p_radius = 0.2f)
	{
		return body(PhysicsServer3D::BODY_MODE_RIGID, sphere_shape(p_radius), p_origin);
	}

	RID joint() { return keep(ps->_joint_create()); }

	Basis basis(const RID& p_body)
	{
		return Transform3D(ps->_body_get_state(p_body, PhysicsServer3D::BODY_STATE_TRANSFORM)).basis;
	}

	Vector3 world_point(const RID& p_body, const Vector3& p_local)
	{
		return Transform3D(ps->_body_get_state(p_body, PhysicsServer3D::BODY_STATE_TRANSFORM)).xform(p_local);
	}

	// A door of half width 0.5 hinged at p_hinge about +Y with limits of +-0.5 rad, pushed open:
	// for 300 frames it stays within its limits, its centre on its circle at the hinge's height,
	// and it swings nearly to a limit.
	void expect_door_swings_within_its_limits(const RID& p_door, const Vector3& p_hinge)
	{
		float widest = 0.0f;
		for (int i = 0; i < 300; ++i)
		{
			frame();
			const Vector3 centre = origin(p_door);
			const float angle = door_angle(centre, p_hinge);
			widest = std::fmax(widest, angle);
			ASSERT_LT(std::fabs(angle), 0.5f + 0.03f) << "frame " << i;
			ASSERT_NEAR((centre - p_hinge).length(), 0.5f, 0.02f) << "frame " << i;
			ASSERT_NEAR(centre.y, p_hinge.y, 0.02f) << "frame " << i;
		}
		EXPECT_GT(widest, 0.45f);
	}

	// Errors only: the warnings of parameters without an engine equivalent are expected anywhere.
	size_t error_count() const
	{
		size_t count = 0;
		for (const kelvo_host::Message& message : host->messages())
		{
			count += message.warning ? 0 : 1;
		}
		return count;
	}
};

// The largest angle between the axes of two bases.
inline float basis_difference(const Basis& p_a, const Basis& p_b)
{
	float worst = 0.0f;
	for (int i = 0; i < 3; ++i)
	{
		const float cosine = p_a.get_column(i).normalized().dot(p_b.get_column(i).normalized());
		worst = std::fmax(worst, std::acos(std::fmin(1.0f, std::fmax(-1.0f, cosine))));
	}
	return worst;
}
