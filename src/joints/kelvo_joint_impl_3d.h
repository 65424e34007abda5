#pragma once

#include "kelvo/kelvo.h"

#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <cstdint>

class KelvoBodyImpl3D;
class KelvoSpace3D;

// What every Godot-side joint has: two bodies, a frame on each, and at most one engine joint that
// realises it. The joint keeps its own copy of every setting, so a new engine joint can be built
// from them whenever its bodies get new engine bodies.
//
// Godot's Joint3D passes an empty RID for a missing body B: the joint then holds body A to frame B
// taken in world space, through the shapeless static anchor of body A's space.
//
// A joint is known to both its bodies (KelvoBodyImpl3D::joints): a body entering or leaving a space
// rebuilds every joint it is part of (collision-exception filter joints included), and a body being
// deleted tells its joints first, which then drop their engine joint and forget that body. So a
// joint never holds a pointer to a freed body, nor an engine joint of a world its body has left.
class KelvoJointImpl3D
{
public:
	// Makes no engine joint: the creator calls rebuild() once the RID is set. A null body B joins
	// body A to the world.
	KelvoJointImpl3D(KelvoBodyImpl3D* p_body_a, KelvoBodyImpl3D* p_body_b, const godot::Transform3D& p_local_frame_a,
			const godot::Transform3D& p_local_frame_b);
	virtual ~KelvoJointImpl3D();
	KelvoJointImpl3D(const KelvoJointImpl3D&) = delete;
	KelvoJointImpl3D& operator=(const KelvoJointImpl3D&) = delete;

	// Godot's joint type; one past the last Godot joint type for joints Godot has no kind for.
	virtual int32_t get_type() const { return 5; }
	// True for the filter joint of a collision exception, which its first body owns.
	virtual bool is_collision_exception() const { return false; }

	// Replaces the engine joint with one built from the current settings; none while a body is
	// missing, has no engine body, or the two bodies are one and the same or in different spaces
	// (an error).
	void rebuild();
	// Called by a body that entered or left a space. The same as rebuild(), but bodies of two spaces
	// are only waited for: moving a pair moves one body first.
	void body_moved();

	void set_collision_disabled(bool p_disabled);
	void set_local_frame_a(const godot::Transform3D& p_frame);
	void set_local_frame_b(const godot::Transform3D& p_frame);

	const godot::Transform3D& get_local_frame_a() const { return local_frame_a; }
	const godot::Transform3D& get_local_frame_b() const { return local_frame_b; }
	bool is_collision_disabled() const { return collision_disabled; }
	const godot::RID& get_rid() const { return rid; }
	void set_rid(const godot::RID& p_rid) { rid = p_rid; }
	KelvoBodyImpl3D* get_body_a() const { return body_a; }
	KelvoBodyImpl3D* get_body_b() const { return body_b; }
	kvJointId get_joint_id() const { return joint_id; }

	// Called by a body's destructor: the engine joint goes and the body is forgotten.
	void body_freed(KelvoBodyImpl3D* p_body);
	// Called by a body whose slots' placed bodies changed: with collision disabled, each placed body
	// of one side is kept from the other side's body by a filter joint of its own, as Godot keeps the
	// whole object from the other.
	void placed_bodies_changed();

	// Called by the space before every engine step while the engine joint exists, for the settings
	// that follow the step's length or body A's turn.
	virtual void pre_step(float p_step) { (void)p_step; }

protected:
	virtual kvJointId _create_joint_id(kvWorldId p_world, kvBodyId p_body_a, kvBodyId p_body_b,
			kvTransform p_frame_a, kvTransform p_frame_b) = 0;
	// Called once the new engine joint is in joint_id, for settings a kind sends through its setters.
	virtual void _joint_made() {}

	void _destroy_joint_id();
	// True while the engine joint exists: only then do setters reach it, otherwise the stored value
	// waits for the next rebuild(). A setter that reaches it also wakes both bodies: the engine's
	// setters leave a sleeping body asleep, and a changed limit, motor or anchor must act at once.
	bool _is_live() const;
	// The length of the physics step of the engine joint's space (Godot's default 1/60 s before the
	// first step).
	float _physics_step() const;
	// Godot's bias is the share of an error corrected per step: its default 0.3 corrects as fast as
	// the engine's default joint stiffness of 60 Hz (the most four sub-steps at 60 Hz take), a
	// smaller bias is softer in proportion. Godot's full damping (or relaxation) of 1 is the engine's
	// default damping ratio of 2. Nothing below 0, or NaN, corrects or damps anything.
	static float _hertz_from_bias(float p_bias) { return p_bias > 0.0f ? p_bias * (60.0f / 0.3f) : 0.0f; }
	static float _damping_ratio_from(float p_damping) { return p_damping > 0.0f ? p_damping * 2.0f : 0.0f; }

	godot::Transform3D local_frame_a;
	godot::Transform3D local_frame_b;
	godot::RID rid;
	// Not owned; null once a body is freed.
	KelvoBodyImpl3D* body_a = nullptr;
	KelvoBodyImpl3D* body_b = nullptr;
	kvJointId joint_id = kv_nullJointId;
	// The filter joints of the placed bodies while collision is disabled.
	godot::LocalVector<kvJointId> placed_filter_ids;
	bool collision_disabled = false;
	// Frame B is a world frame: the joint was made without a body B.
	bool world_anchored = false;

private:
	void _rebuild(bool p_report_spaces);
	void _destroy_placed_filters();
	void _attach(KelvoBodyImpl3D* p_body);
	void _detach(KelvoBodyImpl3D* p_body);

	// Set while the engine joint exists: that space calls pre_step().
	KelvoSpace3D* stepped_space = nullptr;
};
