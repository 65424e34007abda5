/*
 * Ties a Godot joint, which lasts as long as its owner wants, to an engine joint that exists only
 * while both ends are in one space. A rebuild drops the old engine joint, checks the ends and asks
 * the subclass for a new one through _create_joint_id. The setters store their value and pass it
 * on only if the joint is live; otherwise the next rebuild applies it. Extra filter joints, kept
 * in placed_filter_ids, follow the main joint's life.
 */
#include "joints/kelvo_joint_impl_3d.h"

#include "kelvo_type_conversions.h"
#include "objects/kelvo_body_impl_3d.h"
#include "spaces/kelvo_space_3d.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/quaternion.hpp>

using namespace godot;

// A null body B means the world only if it was null here; world_anchored keeps that apart from a
// body B that was freed later. A body given twice is attached once, so the destructor also
// detaches it once.
KelvoJointImpl3D::KelvoJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b,
		const Transform3D& p_local_frame_a, const Transform3D& p_local_frame_b)
	: local_frame_a(p_local_frame_a), local_frame_b(p_local_frame_b), body_a(p_body_a), body_b(p_body_b),
	  world_anchored(p_body_b == nullptr)
{
	_attach(body_a);
	if (body_b != body_a)
	{
		_attach(body_b);
	}
}

KelvoJointImpl3D::~KelvoJointImpl3D()
{
	_destroy_joint_id();
	_detach(body_a);
	if (body_b != body_a)
	{
		_detach(body_b);
	}
}

void KelvoJointImpl3D::rebuild()
{
	_rebuild(true);
}

// Stays silent about differing spaces, which two bodies pass through when they change space one
// after the other.
void KelvoJointImpl3D::body_moved()
{
	_rebuild(false);
}

// The old joint goes first, so every early return leaves the joint without an engine joint until a
// later call succeeds.
void KelvoJointImpl3D::_rebuild(bool p_report_spaces)
{
	_destroy_joint_id();
	if (body_a == nullptr || (body_b == nullptr && !world_anchored))
	{
		return;
	}
	if (KV_IS_NULL(body_a->body_id) || body_a->space == nullptr)
	{
		return;
	}
	KelvoSpace3D* space = body_a->space;
	kvBodyId engine_body_b = kv_nullBodyId;
	if (world_anchored)
	{
		engine_body_b = space->get_world_anchor();
	}
	else
	{
		if (KV_IS_NULL(body_b->body_id))
		{
			return;
		}
		ERR_FAIL_COND_MSG(body_a == body_b, "Kelvo: a joint needs two different bodies.");
		// An engine joint lives in one world; it is built again when both bodies share a space.
		if (space != body_b->space)
		{
			if (p_report_spaces)
			{
				ERR_PRINT("Kelvo: the two bodies of a joint are in different spaces; the joint acts once they share one.");
			}
			return;
		}
		engine_body_b = body_b->body_id;
	}
	if (KV_IS_NULL(engine_body_b))
	{
		return;
	}
	// Known to _create_joint_id, which may read the space's step.
	stepped_space = space;
	joint_id = _create_joint_id(space->world, body_a->body_id, engine_body_b, to_kv(local_frame_a), to_kv(local_frame_b));
	if (KV_IS_NULL(joint_id))
	{
		// Keeps the rule that a set stepped_space means this joint is in that space's set.
		stepped_space = nullptr;
		return;
	}
	kvJoint_SetCollideConnected(joint_id, !collision_disabled);
	space->joints.insert(this);
	placed_bodies_changed();
	_joint_made();
}

void KelvoJointImpl3D::set_collision_disabled(bool p_disabled)
{
	collision_disabled = p_disabled;
	if (_is_live())
	{
		kvJoint_SetCollideConnected(joint_id, !p_disabled);
		placed_bodies_changed();
		kvJoint_WakeBodies(joint_id);
	}
}

void KelvoJointImpl3D::set_local_frame_a(const Transform3D& p_frame)
{
	// An unchanged frame must not wake sleeping bodies.
	if (p_frame == local_frame_a)
	{
		return;
	}
	local_frame_a = p_frame;
	if (_is_live())
	{
		kvJoint_SetLocalFrameA(joint_id, to_kv(local_frame_a));
		kvJoint_WakeBodies(joint_id);
	}
}

void KelvoJointImpl3D::set_local_frame_b(const Transform3D& p_frame)
{
	if (p_frame == local_frame_b)
	{
		return;
	}
	local_frame_b = p_frame;
	if (_is_live())
	{
		kvJoint_SetLocalFrameB(joint_id, to_kv(local_frame_b));
		kvJoint_WakeBodies(joint_id);
	}
}

// The freed body's own joint list is left alone. With its pointer null, later rebuilds stop early
// and the destructor detaches only from the body that remains.
void KelvoJointImpl3D::body_freed(KelvoBodyImpl3D* p_body)
{
	// The engine joint still exists while the body does; it goes now, not with the engine body.
	_destroy_joint_id();
	if (body_a == p_body)
	{
		body_a = nullptr;
	}
	if (body_b == p_body)
	{
		body_b = nullptr;
	}
}

// The main joint's collision setting covers only the two bodies it connects, so a shape with a
// placed body of its own needs a filter joint to the other side's main body. Two such shapes on A
// and one on B make three filters. They are made afresh each time, so repeated calls add no
// duplicates.
void KelvoJointImpl3D::placed_bodies_changed()
{
	_destroy_placed_filters();
	if (!collision_disabled || !_is_live() || world_anchored || body_a == nullptr || body_b == nullptr)
	{
		return;
	}
	const KelvoBodyImpl3D* sides[2] = { body_a, body_b };
	for (int32_t side = 0; side < 2; ++side)
	{
		const kvBodyId other = sides[1 - side]->body_id;
		for (uint32_t i = 0; i < sides[side]->shapes.size(); ++i)
		{
			const kvBodyId placed = sides[side]->shapes[i].placed_body_id;
			if (KV_IS_NULL(placed))
			{
				continue;
			}
			kvFilterJointDef def = kvDefaultFilterJointDef();
			def.base.bodyIdA = other;
			def.base.bodyIdB = placed;
			const kvJointId id = kvCreateFilterJoint(kvBody_GetWorld(placed), &def);
			if (KV_IS_NON_NULL(id))
			{
				kvJoint_SetCollideConnected(id, false);
				placed_filter_ids.push_back(id);
			}
		}
	}
}

void KelvoJointImpl3D::_destroy_placed_filters()
{
	// A placed body takes its filter joints with it when it goes.
	for (uint32_t i = 0; i < placed_filter_ids.size(); ++i)
	{
		if (kvJoint_IsValid(placed_filter_ids[i]))
		{
			kvDestroyJoint(placed_filter_ids[i], false);
		}
	}
	placed_filter_ids.clear();
}

void KelvoJointImpl3D::_destroy_joint_id()
{
	_destroy_placed_filters();
	// Comes before the null and validity checks, so the space forgets this joint even if the
	// engine has already destroyed it.
	if (stepped_space != nullptr)
	{
		stepped_space->joints.erase(this);
		stepped_space = nullptr;
	}
	if (KV_IS_NULL(joint_id))
	{
		return;
	}
	// The engine destroys a body's joints with it, so the id may already be gone.
	if (kvJoint_IsValid(joint_id))
	{
		kvDestroyJoint(joint_id, true);
	}
	joint_id = kv_nullJointId;
}

// An id can be set yet stale after its engine body went, so both tests are needed before a call
// that uses it.
bool KelvoJointImpl3D::_is_live() const
{
	return KV_IS_NON_NULL(joint_id) && kvJoint_IsValid(joint_id);
}

// The result is always above 0, so callers can divide by it even before the space has stepped.
float KelvoJointImpl3D::_physics_step() const
{
	const float step = stepped_space != nullptr ? stepped_space->last_step : 0.0f;
	return step > 0.0f ? step : 1.0f / 60.0f;
}

void KelvoJointImpl3D::_attach(KelvoBodyImpl3D* p_body)
{
	if (p_body != nullptr)
	{
		p_body->joints.push_back(this);
	}
}

void KelvoJointImpl3D::_detach(KelvoBodyImpl3D* p_body)
{
	if (p_body != nullptr)
	{
		p_body->joints.erase(this);
	}
}
