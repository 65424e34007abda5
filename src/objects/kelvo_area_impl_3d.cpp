/*
 * Holds an area's gravity and damping settings, decides which objects it may report, and counts
 * the shape pairs it shares with each of them. Settings are plain stored values, and
 * compute_gravity() turns the gravity ones into a vector for a given position. The area and its
 * space refer to each other by raw pointer, so moving or destroying the area must also update the
 * space's records. Monitoring changes are stored first and then passed to the space, if there is
 * one. add_overlap() and remove_overlap() must be called in matching pairs, since their counts
 * decide when an object enters or leaves.
 */
#include "objects/kelvo_area_impl_3d.h"

#include "kelvo_type_conversions.h"
#include "spaces/kelvo_space_3d.h"

#include <cmath>

using namespace godot;

KelvoAreaImpl3D::~KelvoAreaImpl3D()
{
	// A default area freed by its own RID leaves its space without one rather than pointing at it.
	if (default_area_of != nullptr)
	{
		default_area_of->default_area = nullptr;
	}
	if (space != nullptr)
	{
		// The set holds raw pointers, so an entry left behind would dangle once the area is gone.
		space->areas.erase(this);
		space->forget_object(this);
	}
}

void KelvoAreaImpl3D::set_space(KelvoSpace3D* p_space)
{
	// This must come before the base call, which replaces `space`: afterwards the old set could no
	// longer be reached.
	if (space != nullptr)
	{
		space->areas.erase(this);
	}
	KelvoShapedObjectImpl3D::set_space(p_space);
	// The space must already name this area as its default when this runs, or the area lands in
	// the set with the ordinary ones.
	if (space != nullptr && space->default_area != this)
	{
		space->areas.insert(this);
	}
}

Variant KelvoAreaImpl3D::get_param(PhysicsServer3D::AreaParameter p_param) const
{
	switch (p_param)
	{
		case PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE:
			return gravity_mode;
		case PhysicsServer3D::AREA_PARAM_GRAVITY:
			return (double)gravity;
		case PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR:
			return gravity_vector;
		case PhysicsServer3D::AREA_PARAM_GRAVITY_IS_POINT:
			return gravity_is_point;
		case PhysicsServer3D::AREA_PARAM_GRAVITY_POINT_UNIT_DISTANCE:
			return (double)gravity_point_unit_distance;
		case PhysicsServer3D::AREA_PARAM_LINEAR_DAMP_OVERRIDE_MODE:
			return linear_damp_mode;
		case PhysicsServer3D::AREA_PARAM_LINEAR_DAMP:
			return (double)linear_damp;
		case PhysicsServer3D::AREA_PARAM_ANGULAR_DAMP_OVERRIDE_MODE:
			return angular_damp_mode;
		case PhysicsServer3D::AREA_PARAM_ANGULAR_DAMP:
			return (double)angular_damp;
		case PhysicsServer3D::AREA_PARAM_PRIORITY:
			return (double)priority;
		default:
			// Wind is not simulated.
			return Variant();
	}
}

// Values are only stored, with no call to the space or the engine; a parameter without a case is
// ignored.
void KelvoAreaImpl3D::set_param(PhysicsServer3D::AreaParameter p_param, const Variant& p_value)
{
	switch (p_param)
	{
		case PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE:
			gravity_mode = (int32_t)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_GRAVITY:
			gravity = (float)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR:
			gravity_vector = (Vector3)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_GRAVITY_IS_POINT:
			gravity_is_point = (bool)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_GRAVITY_POINT_UNIT_DISTANCE:
			gravity_point_unit_distance = (float)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_LINEAR_DAMP_OVERRIDE_MODE:
			linear_damp_mode = (int32_t)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_LINEAR_DAMP:
			linear_damp = (float)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_ANGULAR_DAMP_OVERRIDE_MODE:
			angular_damp_mode = (int32_t)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_ANGULAR_DAMP:
			angular_damp = (float)p_value;
			break;
		case PhysicsServer3D::AREA_PARAM_PRIORITY:
			priority = (float)p_value;
			break;
		default:
			break;
	}
}

Vector3 KelvoAreaImpl3D::compute_gravity(const Vector3& p_position) const
{
	if (!gravity_is_point)
	{
		// The vector is not normalized, so its length scales the result: (0, -2, 0) with gravity
		// 9.8 gives 19.6 downwards.
		return gravity_vector * gravity;
	}
	// The centre is a local point, so it moves and turns with the area.
	const Vector3 centre = get_transform().xform(gravity_vector);
	const Vector3 d = centre - p_position;
	const float r2 = d.x * d.x + d.y * d.y + d.z * d.z;
	if (gravity_point_unit_distance <= 0.0f)
	{
		// At the exact centre there is no direction to pull in, and dividing by the zero length
		// would give NaN.
		if (r2 == 0.0f)
		{
			return Vector3();
		}
		return (d / std::sqrt(r2)) * gravity;
	}
	if (r2 <= 0.0f)
	{
		return Vector3();
	}
	// Full strength at the unit distance, falling off with the square of the distance.
	const float u = gravity_point_unit_distance;
	// With gravity 9.8 and unit distance 2, a point 4 away gets 9.8 * 4 / 16 = 2.45, while one 1
	// away gets 39.2: the pull keeps growing inside the unit distance.
	const float strength = (gravity * u * u) / r2;
	return (d / std::sqrt(r2)) * strength;
}

bool KelvoAreaImpl3D::sees(const KelvoShapedObjectImpl3D* p_object) const
{
	if ((collision_mask & p_object->collision_layer) == 0)
	{
		return false;
	}
	const KelvoAreaImpl3D* other = p_object->as_area();
	// An object that is not an area needs only the layer match.
	return other == nullptr || other->monitorable;
}

void KelvoAreaImpl3D::set_monitorable(bool p_monitorable)
{
	if (monitorable == p_monitorable)
	{
		return;
	}
	// Stored before the refresh because sees() reads this flag when another area tests this one.
	monitorable = p_monitorable;
	if (space != nullptr)
	{
		space->refresh_overlaps(this);
	}
}

void KelvoAreaImpl3D::set_body_monitor_callback(const Callable& p_callback)
{
	body_monitor_callback = p_callback;
	if (space != nullptr)
	{
		// The flag tells the space which callable changed: false for bodies, true for areas.
		space->monitor_changed(this, false);
	}
}

void KelvoAreaImpl3D::set_area_monitor_callback(const Callable& p_callback)
{
	area_monitor_callback = p_callback;
	if (space != nullptr)
	{
		space->monitor_changed(this, true);
	}
}

// Two shapes of one object touching the area give true, then false with a count of 2; the removals
// then give false, then true.
bool KelvoAreaImpl3D::add_overlap(KelvoShapedObjectImpl3D* p_object)
{
	auto entry = overlaps.find(p_object->rid);
	if (entry != overlaps.end())
	{
		entry->value.count += 1;
		return false;
	}
	Overlap overlap;
	overlap.object = p_object;
	overlap.count = 1;
	overlaps.insert(p_object->rid, overlap);
	return true;
}

bool KelvoAreaImpl3D::remove_overlap(KelvoShapedObjectImpl3D* p_object)
{
	auto entry = overlaps.find(p_object->rid);
	if (entry == overlaps.end())
	{
		// An object without an entry has not entered, so no leave is reported for it.
		return false;
	}
	entry->value.count -= 1;
	if (entry->value.count >= 1)
	{
		return false;
	}
	overlaps.erase(p_object->rid);
	return true;
}

kvBodyId KelvoAreaImpl3D::_create_body_id(kvWorldId p_world)
{
	const kvTransform pose = to_kv(get_transform());
	kvBodyDef definition = kvDefaultBodyDef();
	definition.type = kvBodyType_kinematic;
	definition.position = pose.p;
	definition.rotation = pose.q;
	// Cast to the shared base before it becomes a void pointer, because readers cast it back to
	// that same type for areas and bodies alike.
	definition.userData = static_cast<KelvoShapedObjectImpl3D*>(this);
	definition.isAwake = true;
	definition.isEnabled = true;
	return kvCreateBody(p_world, &definition);
}
