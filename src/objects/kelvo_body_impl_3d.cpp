#include "objects/kelvo_body_impl_3d.h"

#include "joints/kelvo_filter_joint_impl_3d.h"
#include "joints/kelvo_joint_impl_3d.h"
#include "kelvo_type_conversions.h"
#include "objects/kelvo_physics_direct_body_state_3d.h"
#include "spaces/kelvo_space_3d.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/math.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <algorithm>

using namespace godot;

// A NaN component counts as non-zero: it is handed on rather than silently dropped.
static bool is_nonzero(const Vector3& p_v)
{
	return !(p_v.x == 0.0f && p_v.y == 0.0f && p_v.z == 0.0f);
}

// The engine refuses a body or shape definition holding a value it cannot use, so a value kept for
// later engine bodies is checked when it is given: one bad value would otherwise take the body's
// collision or its whole engine body away without a word.
static bool is_amount(float p_value)
{
	return p_value >= 0.0f && Math::is_finite(p_value);
}

static bool is_amount(const Vector3& p_value)
{
	return is_amount(p_value.x) && is_amount(p_value.y) && is_amount(p_value.z);
}

static kvBodyType to_engine_type(PhysicsServer3D::BodyMode p_mode)
{
	switch (p_mode)
	{
	case PhysicsServer3D::BODY_MODE_STATIC:
		return kvBodyType_static;
	case PhysicsServer3D::BODY_MODE_KINEMATIC:
		return kvBodyType_kinematic;
	default:
		return kvBodyType_dynamic;
	}
}

KelvoBodyImpl3D::~KelvoBodyImpl3D()
{
	_clear_collision_exceptions();
	if (space != nullptr)
	{
		space->remove_body(this);
		space->forget_object(this);
	}
	// The joints let go of this body (and their engine joints) while its engine body still exists.
	while (!joints.is_empty())
	{
		KelvoJointImpl3D* joint = joints[joints.size() - 1];
		joints.remove_at(joints.size() - 1);
		joint->body_freed(this);
	}
	if (direct_state != nullptr)
	{
		memdelete(direct_state);
		direct_state = nullptr;
	}
}

// Space, engine body and mass

void KelvoBodyImpl3D::set_space(KelvoSpace3D* p_space)
{
	if (space != nullptr)
	{
		space->remove_body(this);
	}
	if (p_space != space && KV_IS_NON_NULL(body_id))
	{
		linear_velocity = to_godot(kvBody_GetLinearVelocity(body_id));
		angular_velocity = to_godot(kvBody_GetAngularVelocity(body_id));
	}
	const bool moved = p_space != space;
	KelvoShapedObjectImpl3D::set_space(p_space);
	if (space != nullptr)
	{
		space->add_body(this);
	}
	if (moved)
	{
		// A new engine body (or none) means new engine joints (or none) for every joint it is in.
		for (uint32_t i = 0; i < joints.size(); ++i)
		{
			joints[i]->body_moved();
		}
	}
}

bool KelvoBodyImpl3D::is_rigid() const
{
	return mode == PhysicsServer3D::BODY_MODE_RIGID || mode == PhysicsServer3D::BODY_MODE_RIGID_LINEAR;
}

static kvMotionLocks make_motion_locks(const KelvoBodyImpl3D& p_body)
{
	// Rigid-linear bodies never turn: the engine holds their angular axes, the stored flags stay as set.
	const bool linear_only = p_body.mode == PhysicsServer3D::BODY_MODE_RIGID_LINEAR;
	kvMotionLocks locks;
	locks.linearX = p_body.lock_linear_x;
	locks.linearY = p_body.lock_linear_y;
	locks.linearZ = p_body.lock_linear_z;
	locks.angularX = p_body.lock_angular_x || linear_only;
	locks.angularY = p_body.lock_angular_y || linear_only;
	locks.angularZ = p_body.lock_angular_z || linear_only;
	return locks;
}

kvBodyId KelvoBodyImpl3D::_create_body_id(kvWorldId p_world)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = to_engine_type(mode);
	const kvTransform pose = to_kv(get_transform());
	def.position = pose.p;
	def.rotation = pose.q;
	// A kinematic body starts at rest but for its conveyor velocities: its motion comes from targets.
	const bool kinematic = mode == PhysicsServer3D::BODY_MODE_KINEMATIC;
	def.linearVelocity = to_kv(kinematic ? constant_linear_velocity : linear_velocity);
	def.angularVelocity = to_kv(kinematic ? constant_angular_velocity : angular_velocity);
	// Damping is Godot's per-step rule, applied by the space before each step, never the engine's.
	def.linearDamping = 0.0f;
	def.angularDamping = 0.0f;
	def.gravityScale = omit_force_integration ? 0.0f : gravity_scale;
	engine_gravity_scale = def.gravityScale;
	// Godot's sleep rule is the space's, as its parameters hold it.
	def.sleepThreshold = (float)space->sleep_threshold_linear;
	def.userData = static_cast<KelvoShapedObjectImpl3D*>(this);
	def.motionLocks = make_motion_locks(*this);
	def.enableSleep = can_sleep;
	def.isAwake = true;
	def.isBullet = ccd_enabled;
	def.isEnabled = true;
	return kvCreateBody(p_world, &def);
}

void KelvoBodyImpl3D::_shapes_changed()
{
	_refresh_mass_data();
}

void KelvoBodyImpl3D::_placed_bodies_changed()
{
	for (uint32_t i = 0; i < joints.size(); ++i)
	{
		joints[i]->placed_bodies_changed();
	}
}

void KelvoBodyImpl3D::_refresh_mass_data()
{
	if (KV_IS_NULL(body_id) || !is_rigid())
	{
		return;
	}
	kvBody_ApplyMassFromShapes(body_id);
	kvMassData md = kvBody_GetMassData(body_id);
	// The shapes give the distribution of mass; the body's own mass scales it.
	if (md.mass > 0.0f)
	{
		const float scale = mass / md.mass;
		kvVec3* columns[3] = { &md.rotationalInertia.cx, &md.rotationalInertia.cy, &md.rotationalInertia.cz };
		for (kvVec3* column : columns)
		{
			column->x *= scale;
			column->y *= scale;
			column->z *= scale;
		}
	}
	if (custom_inertia)
	{
		md.rotationalInertia = to_kv(Basis::from_scale(inertia));
	}
	if (custom_center_of_mass)
	{
		md.center = to_kv(center_of_mass);
	}
	md.mass = mass;
	kvBody_SetMassData(body_id, md);
}

void KelvoBodyImpl3D::set_mode(PhysicsServer3D::BodyMode p_mode)
{
	if (p_mode == mode)
	{
		return;
	}
	mode = p_mode;
	// A body that becomes kinematic is placed by its next transform, not moved there.
	kinematic_placed = false;
	kinematic_target_pending = false;
	kinematic_pose = get_transform();
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	release_type_bound_shapes();
	kvBody_SetType(body_id, to_engine_type(mode));
	restore_type_bound_shapes();
	if (!is_rigid())
	{
		// Frozen bodies stop; a kinematic one moves again by its targets.
		kvBody_SetLinearVelocity(body_id, kvVec3_zero);
		kvBody_SetAngularVelocity(body_id, kvVec3_zero);
	}
	_update_motion_locks();
	_refresh_mass_data();
}

void KelvoBodyImpl3D::teleport(const Transform3D& p_transform)
{
	ERR_FAIL_COND_MSG(!p_transform.is_finite(), "The transform of a body must be finite.");
	if (KV_IS_NULL(body_id))
	{
		// Outside a space there is no motion to give: the body is where it was put.
		set_transform(p_transform);
		kinematic_pose = p_transform;
		kinematic_placed = mode == PhysicsServer3D::BODY_MODE_KINEMATIC;
		return;
	}
	switch (mode)
	{
	case PhysicsServer3D::BODY_MODE_KINEMATIC:
		if (!kinematic_placed)
		{
			if (set_transform(p_transform))
			{
				kinematic_placed = true;
				kinematic_pose = p_transform;
			}
			return;
		}
		kinematic_pose = p_transform;
		// Platforms carry what rests on them: the body travels to its target in the next step.
		kinematic_target_pending = true;
		break;
	case PhysicsServer3D::BODY_MODE_STATIC:
		if (set_transform(p_transform))
		{
			_wake_touching();
		}
		break;
	default:
		if (p_transform == get_transform())
		{
			return;
		}
		// A body moved while asleep must not hang where it was put.
		if (set_transform(p_transform))
		{
			kvBody_SetAwake(body_id, true);
		}
		break;
	}
}

void KelvoBodyImpl3D::set_mass(float p_mass)
{
	// Also refuses NaN: a body without positive mass cannot be moved by anything.
	ERR_FAIL_COND_MSG(!(p_mass > 0.0f), "The mass of a body must be greater than 0.");
	mass = p_mass;
	_refresh_mass_data();
}

void KelvoBodyImpl3D::set_inertia(const Vector3& p_inertia)
{
	ERR_FAIL_COND_MSG(!is_amount(p_inertia), "The inertia of a body must be finite and 0 or more on each axis.");
	inertia = p_inertia;
	custom_inertia = is_nonzero(p_inertia);
	_refresh_mass_data();
}

void KelvoBodyImpl3D::set_center_of_mass(const Vector3& p_center_of_mass)
{
	ERR_FAIL_COND_MSG(!p_center_of_mass.is_finite(), "The center of mass of a body must be finite.");
	center_of_mass = p_center_of_mass;
	custom_center_of_mass = true;
	_refresh_mass_data();
}

void KelvoBodyImpl3D::apply_mass_from_shapes()
{
	custom_inertia = false;
	custom_center_of_mass = false;
	_refresh_mass_data();
}

Vector3 KelvoBodyImpl3D::get_inertia() const
{
	if (KV_IS_NULL(body_id))
	{
		return inertia;
	}
	const kvMatrix3 m = kvBody_GetLocalRotationalInertia(body_id);
	return to_godot(kvVec3{ m.cx.x, m.cy.y, m.cz.z });
}

Vector3 KelvoBodyImpl3D::get_center_of_mass() const
{
	if (KV_IS_NULL(body_id))
	{
		return center_of_mass;
	}
	return to_godot(kvBody_GetLocalCenter(body_id));
}

// Surface values

void KelvoBodyImpl3D::set_bounce(float p_bounce)
{
	ERR_FAIL_COND_MSG(!is_amount(p_bounce), "The bounce of a body must be a finite number of 0 or more.");
	bounce = p_bounce;
	refresh_shape_materials();
}

void KelvoBodyImpl3D::set_friction(float p_friction)
{
	ERR_FAIL_COND_MSG(!is_amount(p_friction), "The friction of a body must be a finite number of 0 or more.");
	friction = p_friction;
	refresh_shape_materials();
}

// Damping, gravity scale and force integration

void KelvoBodyImpl3D::set_linear_damping(float p_damping)
{
	ERR_FAIL_COND_MSG(!is_amount(p_damping), "The linear damping of a body must be a finite number of 0 or more.");
	linear_damping = p_damping;
}

void KelvoBodyImpl3D::set_angular_damping(float p_damping)
{
	ERR_FAIL_COND_MSG(!is_amount(p_damping), "The angular damping of a body must be a finite number of 0 or more.");
	angular_damping = p_damping;
}

void KelvoBodyImpl3D::set_gravity_scale(float p_scale)
{
	ERR_FAIL_COND_MSG(!Math::is_finite(p_scale), "The gravity scale of a body must be finite.");
	gravity_scale = p_scale;
	if (KV_IS_NON_NULL(body_id))
	{
		_set_engine_gravity_scale(omit_force_integration ? 0.0f : gravity_scale);
	}
}

void KelvoBodyImpl3D::set_omit_force_integration(bool p_omit)
{
	if (p_omit == omit_force_integration)
	{
		return;
	}
	omit_force_integration = p_omit;
	_sync_force_integration_settings();
}

void KelvoBodyImpl3D::_sync_force_integration_settings()
{
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	// A custom integrator does gravity itself; damping never reaches the engine.
	_set_engine_gravity_scale(omit_force_integration ? 0.0f : gravity_scale);
}

void KelvoBodyImpl3D::_set_engine_gravity_scale(float p_scale)
{
	// Every step hands each rigid body its scale again; the engine hears only changes.
	if (p_scale == engine_gravity_scale)
	{
		return;
	}
	kvBody_SetGravityScale(body_id, p_scale);
	engine_gravity_scale = p_scale;
}

void KelvoBodyImpl3D::apply_gravity_and_damping(const Vector3& p_extra_gravity, bool p_world_gravity,
		float p_linear_damp, float p_angular_damp, float p_step)
{
	_set_engine_gravity_scale(p_world_gravity ? gravity_scale : 0.0f);
	// Damping longer than the step stops the body rather than turning it round. The engine leaves
	// a sleeping body alone.
	const float linear_keep = std::max(0.0f, 1.0f - p_linear_damp * p_step);
	const float angular_keep = std::max(0.0f, 1.0f - p_angular_damp * p_step);
	const Vector3 gravity_step = p_extra_gravity * (gravity_scale * p_step);
	kvBody_ScaleVelocities(body_id, linear_keep, to_kv(gravity_step), angular_keep);
}

// Velocities and sleep

Vector3 KelvoBodyImpl3D::get_linear_velocity() const
{
	return KV_IS_NULL(body_id) ? linear_velocity : to_godot(kvBody_GetLinearVelocity(body_id));
}

void KelvoBodyImpl3D::set_linear_velocity(const Vector3& p_velocity)
{
	ERR_FAIL_COND_MSG(!p_velocity.is_finite(), "The linear velocity of a body must be finite.");
	linear_velocity = p_velocity;
	constant_linear_velocity = p_velocity;
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_SetLinearVelocity(body_id, to_kv(p_velocity));
	}
}

Vector3 KelvoBodyImpl3D::get_angular_velocity() const
{
	return KV_IS_NULL(body_id) ? angular_velocity : to_godot(kvBody_GetAngularVelocity(body_id));
}

void KelvoBodyImpl3D::set_angular_velocity(const Vector3& p_velocity)
{
	ERR_FAIL_COND_MSG(!p_velocity.is_finite(), "The angular velocity of a body must be finite.");
	angular_velocity = p_velocity;
	constant_angular_velocity = p_velocity;
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_SetAngularVelocity(body_id, to_kv(p_velocity));
	}
}

bool KelvoBodyImpl3D::is_sleeping() const
{
	return KV_IS_NON_NULL(body_id) && !kvBody_IsAwake(body_id);
}

void KelvoBodyImpl3D::set_sleeping(bool p_sleeping)
{
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_SetAwake(body_id, !p_sleeping);
	}
}

void KelvoBodyImpl3D::set_sleep_enabled(bool p_enabled)
{
	can_sleep = p_enabled;
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_EnableSleep(body_id, p_enabled);
	}
}

void KelvoBodyImpl3D::set_ccd_enabled(bool p_enabled)
{
	ccd_enabled = p_enabled;
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_SetBullet(body_id, p_enabled);
	}
}

// Axis locks

static bool* axis_lock_flag(KelvoBodyImpl3D& p_body, PhysicsServer3D::BodyAxis p_axis)
{
	switch ((int)p_axis)
	{
	case 1:
		return &p_body.lock_linear_x;
	case 2:
		return &p_body.lock_linear_y;
	case 4:
		return &p_body.lock_linear_z;
	case 8:
		return &p_body.lock_angular_x;
	case 16:
		return &p_body.lock_angular_y;
	case 32:
		return &p_body.lock_angular_z;
	default:
		return nullptr;
	}
}

bool KelvoBodyImpl3D::get_axis_lock(PhysicsServer3D::BodyAxis p_axis) const
{
	const bool* flag = axis_lock_flag(const_cast<KelvoBodyImpl3D&>(*this), p_axis);
	return flag != nullptr && *flag;
}

void KelvoBodyImpl3D::set_axis_lock(PhysicsServer3D::BodyAxis p_axis, bool p_lock)
{
	bool* flag = axis_lock_flag(*this, p_axis);
	if (flag != nullptr)
	{
		*flag = p_lock;
	}
	apply_axis_locks();
}

void KelvoBodyImpl3D::apply_axis_locks()
{
	_update_motion_locks();
}

void KelvoBodyImpl3D::_update_motion_locks()
{
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_SetMotionLocks(body_id, make_motion_locks(*this));
	}
}

// Forces and impulses

Vector3 KelvoBodyImpl3D::_lever_arm(const Vector3& p_position) const
{
	return p_position - get_transform().basis.xform(get_center_of_mass());
}

void KelvoBodyImpl3D::_wake()
{
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_SetAwake(body_id, true);
	}
}

void KelvoBodyImpl3D::apply_central_impulse(const Vector3& p_impulse)
{
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_ApplyLinearImpulseToCenter(body_id, to_kv(p_impulse), true);
	}
}

void KelvoBodyImpl3D::apply_impulse(const Vector3& p_impulse, const Vector3& p_position)
{
	if (KV_IS_NON_NULL(body_id))
	{
		const Vector3 point = get_transform().origin + p_position;
		kvBody_ApplyLinearImpulse(body_id, to_kv(p_impulse), to_kv(point), true);
	}
}

void KelvoBodyImpl3D::apply_torque_impulse(const Vector3& p_impulse)
{
	if (KV_IS_NON_NULL(body_id))
	{
		kvBody_ApplyAngularImpulse(body_id, to_kv(p_impulse), true);
	}
}

void KelvoBodyImpl3D::apply_central_force(const Vector3& p_force)
{
	ERR_FAIL_COND_MSG(!p_force.is_finite(), "A force on a body must be finite.");
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	applied_force += p_force;
	_wake();
}

void KelvoBodyImpl3D::apply_force(const Vector3& p_force, const Vector3& p_position)
{
	ERR_FAIL_COND_MSG(!p_force.is_finite() || !p_position.is_finite(), "A force on a body must be finite.");
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	applied_force += p_force;
	applied_torque += _lever_arm(p_position).cross(p_force);
	_wake();
}

void KelvoBodyImpl3D::apply_torque(const Vector3& p_torque)
{
	ERR_FAIL_COND_MSG(!p_torque.is_finite(), "A torque on a body must be finite.");
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	applied_torque += p_torque;
	_wake();
}

// Constant forces are kept without an engine body too, and act once the body is in a space. The
// engine drops forces on a sleeping body, so a new one wakes it.

void KelvoBodyImpl3D::add_constant_central_force(const Vector3& p_force)
{
	ERR_FAIL_COND_MSG(!p_force.is_finite(), "A force on a body must be finite.");
	constant_force += p_force;
	if (is_nonzero(p_force))
	{
		_wake();
	}
}

void KelvoBodyImpl3D::add_constant_force(const Vector3& p_force, const Vector3& p_position)
{
	ERR_FAIL_COND_MSG(!p_force.is_finite() || !p_position.is_finite(), "A force on a body must be finite.");
	constant_force += p_force;
	constant_torque += _lever_arm(p_position).cross(p_force);
	if (is_nonzero(p_force))
	{
		_wake();
	}
}

void KelvoBodyImpl3D::add_constant_torque(const Vector3& p_torque)
{
	ERR_FAIL_COND_MSG(!p_torque.is_finite(), "A torque on a body must be finite.");
	constant_torque += p_torque;
	if (is_nonzero(p_torque))
	{
		_wake();
	}
}

void KelvoBodyImpl3D::set_constant_force(const Vector3& p_force)
{
	ERR_FAIL_COND_MSG(!p_force.is_finite(), "A force on a body must be finite.");
	constant_force = p_force;
	if (is_nonzero(p_force))
	{
		_wake();
	}
}

void KelvoBodyImpl3D::set_constant_torque(const Vector3& p_torque)
{
	ERR_FAIL_COND_MSG(!p_torque.is_finite(), "A torque on a body must be finite.");
	constant_torque = p_torque;
	if (is_nonzero(p_torque))
	{
		_wake();
	}
}

// Godot's parameters and states

// Only numbers are numbers: a Variant of another type would convert to 0.
static bool is_number(const Variant& p_value)
{
	return p_value.get_type() == Variant::FLOAT || p_value.get_type() == Variant::INT;
}

static bool is_damp_mode(const Variant& p_value)
{
	if (p_value.get_type() != Variant::INT)
	{
		return false;
	}
	const int64_t mode = p_value;
	return mode == PhysicsServer3D::BODY_DAMP_MODE_COMBINE || mode == PhysicsServer3D::BODY_DAMP_MODE_REPLACE;
}

void KelvoBodyImpl3D::set_param(PhysicsServer3D::BodyParameter p_param, const Variant& p_value)
{
	switch (p_param)
	{
	case PhysicsServer3D::BODY_PARAM_BOUNCE:
		ERR_FAIL_COND(!is_number(p_value));
		set_bounce((float)(double)p_value);
		break;
	case PhysicsServer3D::BODY_PARAM_FRICTION:
		ERR_FAIL_COND(!is_number(p_value));
		set_friction((float)(double)p_value);
		break;
	case PhysicsServer3D::BODY_PARAM_MASS:
		ERR_FAIL_COND(!is_number(p_value));
		set_mass((float)(double)p_value);
		break;
	case PhysicsServer3D::BODY_PARAM_INERTIA:
		ERR_FAIL_COND(p_value.get_type() != Variant::VECTOR3);
		set_inertia(p_value);
		break;
	case PhysicsServer3D::BODY_PARAM_CENTER_OF_MASS:
		ERR_FAIL_COND(p_value.get_type() != Variant::VECTOR3);
		set_center_of_mass(p_value);
		break;
	case PhysicsServer3D::BODY_PARAM_GRAVITY_SCALE:
		ERR_FAIL_COND(!is_number(p_value));
		set_gravity_scale((float)(double)p_value);
		break;
	case PhysicsServer3D::BODY_PARAM_LINEAR_DAMP_MODE:
		ERR_FAIL_COND(!is_damp_mode(p_value));
		linear_damp_mode = (PhysicsServer3D::BodyDampMode)(int64_t)p_value;
		break;
	case PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP_MODE:
		ERR_FAIL_COND(!is_damp_mode(p_value));
		angular_damp_mode = (PhysicsServer3D::BodyDampMode)(int64_t)p_value;
		break;
	case PhysicsServer3D::BODY_PARAM_LINEAR_DAMP:
		ERR_FAIL_COND(!is_number(p_value));
		set_linear_damping((float)(double)p_value);
		break;
	case PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP:
		ERR_FAIL_COND(!is_number(p_value));
		set_angular_damping((float)(double)p_value);
		break;
	default:
		// Values past the last parameter.
		break;
	}
}

Variant KelvoBodyImpl3D::get_param(PhysicsServer3D::BodyParameter p_param) const
{
	switch (p_param)
	{
	case PhysicsServer3D::BODY_PARAM_BOUNCE:
		return (double)bounce;
	case PhysicsServer3D::BODY_PARAM_FRICTION:
		return (double)friction;
	case PhysicsServer3D::BODY_PARAM_MASS:
		return (double)mass;
	case PhysicsServer3D::BODY_PARAM_INERTIA:
		return get_inertia();
	case PhysicsServer3D::BODY_PARAM_CENTER_OF_MASS:
		return get_center_of_mass();
	case PhysicsServer3D::BODY_PARAM_GRAVITY_SCALE:
		return (double)gravity_scale;
	case PhysicsServer3D::BODY_PARAM_LINEAR_DAMP_MODE:
		return (int64_t)linear_damp_mode;
	case PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP_MODE:
		return (int64_t)angular_damp_mode;
	case PhysicsServer3D::BODY_PARAM_LINEAR_DAMP:
		return (double)linear_damping;
	case PhysicsServer3D::BODY_PARAM_ANGULAR_DAMP:
		return (double)angular_damping;
	default:
		return Variant();
	}
}

void KelvoBodyImpl3D::set_state(PhysicsServer3D::BodyState p_state, const Variant& p_value)
{
	switch (p_state)
	{
	case PhysicsServer3D::BODY_STATE_TRANSFORM:
		ERR_FAIL_COND(p_value.get_type() != Variant::TRANSFORM3D);
		teleport(p_value);
		break;
	case PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY:
		ERR_FAIL_COND(p_value.get_type() != Variant::VECTOR3);
		set_linear_velocity(p_value);
		break;
	case PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY:
		ERR_FAIL_COND(p_value.get_type() != Variant::VECTOR3);
		set_angular_velocity(p_value);
		break;
	case PhysicsServer3D::BODY_STATE_SLEEPING:
		set_sleeping(p_value);
		break;
	case PhysicsServer3D::BODY_STATE_CAN_SLEEP:
		set_sleep_enabled(p_value);
		break;
	default:
		break;
	}
}

Variant KelvoBodyImpl3D::get_state(PhysicsServer3D::BodyState p_state) const
{
	switch (p_state)
	{
	case PhysicsServer3D::BODY_STATE_TRANSFORM:
		return get_transform();
	case PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY:
		return get_linear_velocity();
	case PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY:
		return get_angular_velocity();
	case PhysicsServer3D::BODY_STATE_SLEEPING:
		return is_sleeping();
	case PhysicsServer3D::BODY_STATE_CAN_SLEEP:
		return can_sleep;
	default:
		return Variant();
	}
}

void KelvoBodyImpl3D::set_axis_velocity(const Vector3& p_axis_velocity)
{
	const Vector3 axis = p_axis_velocity.normalized();
	Vector3 velocity = get_linear_velocity();
	velocity = velocity - axis * axis.dot(velocity) + p_axis_velocity;
	set_linear_velocity(velocity);
}

// Collision exceptions

void KelvoBodyImpl3D::add_collision_exception(KelvoBodyImpl3D* p_excepted)
{
	if (collision_exceptions.has(p_excepted->rid))
	{
		return;
	}
	KelvoFilterJointImpl3D* joint = memnew(KelvoFilterJointImpl3D(this, p_excepted));
	joint->rebuild();
	collision_exceptions.insert(p_excepted->rid, joint);
}

void KelvoBodyImpl3D::remove_collision_exception(const RID& p_excepted)
{
	KelvoFilterJointImpl3D** found = collision_exceptions.getptr(p_excepted);
	if (found == nullptr)
	{
		return;
	}
	KelvoFilterJointImpl3D* joint = *found;
	collision_exceptions.erase(p_excepted);
	// Reaches the engine only while the engine joint still exists.
	joint->set_collision_disabled(false);
	memdelete(joint);
}

TypedArray<RID> KelvoBodyImpl3D::get_collision_exceptions() const
{
	TypedArray<RID> exceptions;
	for (const KeyValue<RID, KelvoFilterJointImpl3D*>& entry : collision_exceptions)
	{
		exceptions.push_back(entry.key);
	}
	return exceptions;
}

void KelvoBodyImpl3D::_clear_collision_exceptions()
{
	for (const KeyValue<RID, KelvoFilterJointImpl3D*>& entry : collision_exceptions)
	{
		memdelete(entry.value);
	}
	collision_exceptions.clear();
	// What is left of the filter joints joins this body as the excepted one: each belongs to the
	// exception its first body holds against this one. A deleted joint leaves `joints` itself.
	for (uint32_t i = 0; i < joints.size();)
	{
		KelvoJointImpl3D* joint = joints[i];
		KelvoBodyImpl3D* holder = joint->get_body_a();
		if (!joint->is_collision_exception() || holder == this || holder == nullptr)
		{
			++i;
			continue;
		}
		holder->collision_exceptions.erase(rid);
		memdelete(joint);
	}
}

// Step hooks

void KelvoBodyImpl3D::pre_step()
{
	kinematic_moving = false;
	if (KV_IS_NON_NULL(body_id) && mode == PhysicsServer3D::BODY_MODE_KINEMATIC)
	{
		_drive_kinematic();
	}
	if (KV_IS_NON_NULL(body_id) && !omit_force_integration)
	{
		const Vector3 force = constant_force + applied_force;
		if (is_nonzero(force))
		{
			kvBody_ApplyForceToCenter(body_id, to_kv(force), false);
		}
		const Vector3 torque = constant_torque + applied_torque;
		if (is_nonzero(torque))
		{
			kvBody_ApplyTorque(body_id, to_kv(torque), false);
		}
	}
	// Given forces act in one step only, also when nothing took them.
	applied_force = Vector3();
	applied_torque = Vector3();
}

void KelvoBodyImpl3D::_drive_kinematic()
{
	const float step = space != nullptr ? space->last_step : 0.0f;
	if (!(step > 0.0f))
	{
		// A step of no length moves nothing; the target waits for the next one.
		return;
	}
	// Without a new target the target is where the body is: it comes to rest.
	if (kinematic_target_pending)
	{
		const kvTransform target = to_kv(kinematic_pose);
		const kvTransform current = kvBody_GetTransform(body_id);
		const bool moves = target.p.x != current.p.x || target.p.y != current.p.y || target.p.z != current.p.z ||
				target.q.x != current.q.x || target.q.y != current.q.y || target.q.z != current.q.z || target.q.w != current.q.w;
		// However slowly it is moved, a kinematic body moves: the engine's sleep test is not Godot's.
		if (moves && !kvBody_IsAwake(body_id))
		{
			kvBody_SetAwake(body_id, true);
		}
		// The velocity that reaches the target in one step: the motion over the step, and the turn's
		// axis times its angle over the step.
		kvBody_SetTargetTransform(body_id, target, step, true);
		kinematic_target_pending = false;
	}
	else
	{
		kvBody_SetLinearVelocity(body_id, kvVec3_zero);
		kvBody_SetAngularVelocity(body_id, kvVec3_zero);
	}
	Vector3 v = to_godot(kvBody_GetLinearVelocity(body_id));
	Vector3 w = to_godot(kvBody_GetAngularVelocity(body_id));
	if (is_nonzero(constant_linear_velocity) || is_nonzero(constant_angular_velocity))
	{
		v += constant_linear_velocity;
		w += constant_angular_velocity;
		kvBody_SetLinearVelocity(body_id, to_kv(v));
		kvBody_SetAngularVelocity(body_id, to_kv(w));
	}
	kinematic_moving = is_nonzero(v) || is_nonzero(w);
	if (kinematic_moving)
	{
		_wake_touching();
	}
}

void KelvoBodyImpl3D::_wake_touching()
{
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	_wake_touching(body_id);
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (KV_IS_NON_NULL(shapes[i].placed_body_id))
		{
			_wake_touching(shapes[i].placed_body_id);
		}
	}
}

void KelvoBodyImpl3D::_wake_touching(kvBodyId p_body)
{
	const int32_t capacity = kvBody_GetContactCapacity(p_body);
	if (capacity <= 0)
	{
		return;
	}
	if (contact_data.size() < (uint32_t)capacity)
	{
		contact_data.resize((uint32_t)capacity);
	}
	// A sleeping body's contacts are not updated: it would neither ride along nor fall when its
	// support moves away.
	const int32_t count = kvBody_GetContactData(p_body, contact_data.ptr(), capacity);
	for (int32_t c = 0; c < count; ++c)
	{
		const kvContactData& data = contact_data[c];
		if (!kvShape_IsValid(data.shapeIdA) || !kvShape_IsValid(data.shapeIdB))
		{
			continue;
		}
		const kvBodyId body_a = kvShape_GetBody(data.shapeIdA);
		const kvBodyId other = KV_ID_EQUALS(body_a, p_body) ? kvShape_GetBody(data.shapeIdB) : body_a;
		if (kvBody_GetType(other) == kvBodyType_dynamic && !kvBody_IsAwake(other))
		{
			kvBody_SetAwake(other, true);
		}
	}
}

void KelvoBodyImpl3D::post_step()
{
	// A kinematic body ends its step exactly where Godot put it, whatever its conveyor velocity.
	if (kinematic_moving && KV_IS_NON_NULL(body_id))
	{
		set_transform(kinematic_pose);
	}
}

void KelvoBodyImpl3D::refresh_contacts()
{
	contacts.clear();
	if (max_contacts_reported <= 0 || KV_IS_NULL(body_id))
	{
		return;
	}
	const int32_t capacity = kvBody_GetContactCapacity(body_id);
	if (capacity <= 0)
	{
		return;
	}
	if (contact_data.size() < (uint32_t)capacity)
	{
		contact_data.resize((uint32_t)capacity);
	}
	const int32_t count = kvBody_GetContactData(body_id, contact_data.ptr(), capacity);
	const kvVec3 center = kvBody_GetWorldCenter(body_id);
	const uint32_t limit = (uint32_t)max_contacts_reported;

	for (int32_t c = 0; c < count && contacts.size() < limit; ++c)
	{
		const kvContactData& data = contact_data[c];
		if (!kvShape_IsValid(data.shapeIdA) || !kvShape_IsValid(data.shapeIdB))
		{
			continue;
		}
		const kvBodyId body_a = kvShape_GetBody(data.shapeIdA);
		const kvBodyId body_b = kvShape_GetBody(data.shapeIdB);
		const bool side_a = kvBody_GetUserData(body_a) == static_cast<KelvoShapedObjectImpl3D*>(this);
		const kvBodyId other_id = side_a ? body_b : body_a;
		auto* other_object = static_cast<KelvoShapedObjectImpl3D*>(kvBody_GetUserData(other_id));
		KelvoBodyImpl3D* other = other_object != nullptr ? other_object->as_body() : nullptr;
		const kvVec3 other_center = kvBody_GetWorldCenter(other_id);
		const int32_t own_slot = find_shape_index(side_a ? data.shapeIdA : data.shapeIdB);
		const int32_t other_slot =
				other_object != nullptr ? other_object->find_shape_index(side_a ? data.shapeIdB : data.shapeIdA) : -1;

		for (int32_t m = 0; m < data.manifoldCount && contacts.size() < limit; ++m)
		{
			const kvManifold& manifold = data.manifolds[m];
			// The engine's normal points from A to B; Godot's points toward the reporting body.
			const Vector3 normal = side_a ? -to_godot(manifold.normal) : to_godot(manifold.normal);
			for (int32_t p = 0; p < manifold.pointCount && contacts.size() < limit; ++p)
			{
				const kvManifoldPoint& point = manifold.points[p];
				const kvVec3 own_anchor = side_a ? point.anchorA : point.anchorB;
				const kvVec3 other_anchor = side_a ? point.anchorB : point.anchorA;
				KelvoContactPoint3D contact;
				contact.local_position = to_godot(kvAdd(center, own_anchor));
				contact.local_normal = normal;
				// The solver adds each sub-step's impulse twice, in its solve and its relax pass: half the
				// total is the impulse the contact gave over the step.
				contact.impulse = normal * (0.5f * point.totalNormalImpulse);
				contact.local_velocity_at_position =
						to_godot(kvBody_GetWorldPointVelocity(body_id, to_kv(contact.local_position)));
				contact.collider_position = to_godot(kvAdd(other_center, other_anchor));
				contact.local_shape = own_slot >= 0 ? own_slot : 0;
				contact.collider_shape = other_slot >= 0 ? other_slot : 0;
				if (other != nullptr)
				{
					contact.collider_velocity_at_position =
							to_godot(kvBody_GetWorldPointVelocity(other_id, to_kv(contact.collider_position)));
					contact.collider = other->rid;
					contact.collider_id = other->instance_id;
				}
				contacts.push_back(contact);
			}
		}
	}
}

KelvoPhysicsDirectBodyState3D* KelvoBodyImpl3D::get_direct_state_or_null()
{
	if (direct_state == nullptr)
	{
		direct_state = memnew(KelvoPhysicsDirectBodyState3D);
		direct_state->body = this;
	}
	return direct_state;
}
