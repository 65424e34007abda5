#include "spaces/kelvo_space_3d.h"

#include "kelvo_globals.h"
#include "kelvo_type_conversions.h"
#include "joints/kelvo_joint_impl_3d.h"
#include "objects/kelvo_area_impl_3d.h"
#include "objects/kelvo_body_impl_3d.h"
#include "objects/kelvo_physics_direct_body_state_3d.h"
#include "objects/kelvo_shaped_object_impl_3d.h"
#include "servers/kelvo_physics_server_3d.h"
#include "spaces/kelvo_area_priority.h"
#include "spaces/kelvo_physics_direct_space_state_3d.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/templates/sort_array.hpp>
#include <godot_cpp/variant/array.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

using namespace godot;

// The engine step splits every physics frame into this many sub-steps.
static const int32_t kSubStepCount = 4;

bool KelvoSpace3D::AreaPriorityComparator::operator()(const KelvoAreaImpl3D* a, const KelvoAreaImpl3D* b) const
{
	return kelvo_area_applies_first(a->priority, (uint64_t)a->rid.get_id(), b->priority, (uint64_t)b->rid.get_id());
}

KelvoSpace3D::KelvoSpace3D()
{
	// Gravity stays the engine default until the first step takes the default area's.
	kvWorldDef definition = kvDefaultWorldDef();
	definition.workerCount = kelvo_worker_count();
	world = kvCreateWorld(&definition);

	const KelvoPhysicsDefaults& defaults = kelvo_physics_defaults();
	sleep_threshold_linear = defaults.sleep_threshold_linear;
	sleep_threshold_angular = defaults.sleep_threshold_angular;
	time_before_sleep = defaults.time_before_sleep;
	_apply_sleep_settings();

	direct_state = memnew(KelvoPhysicsDirectSpaceState3D);
	direct_state->space = this;
}

KelvoSpace3D::~KelvoSpace3D()
{
	if (default_area != nullptr)
	{
		default_area->default_area_of = nullptr;
	}
	if (direct_state != nullptr)
	{
		memdelete(direct_state);
		direct_state = nullptr;
	}
	if (KV_IS_NON_NULL(world))
	{
		kvDestroyWorld(world);
		world = kv_nullWorldId;
	}
	// Pending callables are released without being called.
	_clear_pending_area_events();
}

double KelvoSpace3D::get_param(PhysicsServer3D::SpaceParameter p_param) const
{
	// The engine has its own contact model; Godot is told the values the space really uses.
	switch (p_param)
	{
		case PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS:
			return (double)kvWorld_GetContactRecycleDistance(world);
		case PhysicsServer3D::SPACE_PARAM_BODY_LINEAR_VELOCITY_SLEEP_THRESHOLD:
			return sleep_threshold_linear;
		case PhysicsServer3D::SPACE_PARAM_BODY_ANGULAR_VELOCITY_SLEEP_THRESHOLD:
			return sleep_threshold_angular;
		case PhysicsServer3D::SPACE_PARAM_BODY_TIME_TO_SLEEP:
			return time_before_sleep;
		case PhysicsServer3D::SPACE_PARAM_SOLVER_ITERATIONS:
			// One solve and one relax pass per sub-step.
			return (double)kSubStepCount;
		default:
			return 0.0;
	}
}

void KelvoSpace3D::set_param(PhysicsServer3D::SpaceParameter p_param, double p_value)
{
	switch (p_param)
	{
		case PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS:
			kvWorld_SetContactRecycleDistance(world, (float)p_value);
			break;
		case PhysicsServer3D::SPACE_PARAM_BODY_LINEAR_VELOCITY_SLEEP_THRESHOLD:
		case PhysicsServer3D::SPACE_PARAM_BODY_ANGULAR_VELOCITY_SLEEP_THRESHOLD:
		case PhysicsServer3D::SPACE_PARAM_BODY_TIME_TO_SLEEP:
		{
			ERR_FAIL_COND_MSG(!(p_value >= 0.0) || !std::isfinite(p_value),
					"A sleep threshold or time must be a finite number of 0 or more.");
			if (p_param == PhysicsServer3D::SPACE_PARAM_BODY_LINEAR_VELOCITY_SLEEP_THRESHOLD)
			{
				sleep_threshold_linear = p_value;
			}
			else if (p_param == PhysicsServer3D::SPACE_PARAM_BODY_ANGULAR_VELOCITY_SLEEP_THRESHOLD)
			{
				sleep_threshold_angular = p_value;
			}
			else
			{
				time_before_sleep = p_value;
			}
			_apply_sleep_settings();
			break;
		}
		case PhysicsServer3D::SPACE_PARAM_SOLVER_ITERATIONS:
			if (p_value != (double)kSubStepCount)
			{
				WARN_PRINT_ONCE("Kelvo: the solver runs 4 sub-steps per step, each one solve and one relax pass; "
								"SPACE_PARAM_SOLVER_ITERATIONS is ignored.");
			}
			break;
		default:
			break;
	}
}

void KelvoSpace3D::_apply_sleep_settings()
{
	// Godot's rule: a body is still while its speed is under the linear threshold and its turn
	// under the angular one; its island sleeps once all have been still for the time before sleep.
	// An angular threshold of 0 lets nothing that turns sleep, where the engine's 0 would mean its
	// own rule.
	const float angular = std::max((float)sleep_threshold_angular, std::numeric_limits<float>::min());
	kvWorld_SetSleepTuning(world, (float)time_before_sleep, angular);
	for (KelvoBodyImpl3D* body : bodies)
	{
		if (KV_IS_NON_NULL(body->body_id))
		{
			kvBody_SetSleepThreshold(body->body_id, (float)sleep_threshold_linear);
		}
	}
}

void KelvoSpace3D::set_default_area(KelvoAreaImpl3D* p_area)
{
	default_area = p_area;
	p_area->default_area_of = this;
	// Godot's world gives its space the project's default damping.
	const KelvoPhysicsDefaults& defaults = kelvo_physics_defaults();
	p_area->linear_damp = defaults.linear_damp;
	p_area->angular_damp = defaults.angular_damp;
	p_area->set_space(this);
}

void KelvoSpace3D::add_body(KelvoBodyImpl3D* p_body)
{
	bodies.insert(p_body);
	bodies_version += 1;
}

void KelvoSpace3D::remove_body(KelvoBodyImpl3D* p_body)
{
	bodies.erase(p_body);
	bodies_version += 1;
}

void KelvoSpace3D::detach_objects()
{
	// Leaving edits the sets, so walk copies.
	LocalVector<KelvoBodyImpl3D*> leaving_bodies;
	leaving_bodies.reserve(bodies.size());
	for (KelvoBodyImpl3D* body : bodies)
	{
		leaving_bodies.push_back(body);
	}
	for (KelvoBodyImpl3D* body : leaving_bodies)
	{
		body->set_space(nullptr);
	}

	LocalVector<KelvoAreaImpl3D*> leaving_areas;
	leaving_areas.reserve(areas.size());
	for (KelvoAreaImpl3D* area : areas)
	{
		leaving_areas.push_back(area);
	}
	for (KelvoAreaImpl3D* area : leaving_areas)
	{
		area->set_space(nullptr);
	}
}

kvBodyId KelvoSpace3D::get_world_anchor()
{
	if (KV_IS_NULL(world_anchor))
	{
		kvBodyDef definition = kvDefaultBodyDef();
		definition.type = kvBodyType_static;
		world_anchor = kvCreateBody(world, &definition);
	}
	return world_anchor;
}

namespace
{
// Times the stages of a step or a flush one after the other.
class StageClock
{
public:
	// Milliseconds since the last lap, or since the clock was made.
	double lap()
	{
		const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
		const double ms = std::chrono::duration<double, std::milli>(now - last).count();
		last = now;
		return ms;
	}

private:
	std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};
} // namespace

// The passes over every body ask for the engine's lines of the body this many places ahead.
static constexpr uint32_t kPrefetchAhead = 4;

// The engine lines of a body in a pass (its record, pose, velocities) were written last by the
// step's workers: asked for ahead, they arrive while the bodies before are handled.
static void prefetch_body(const KelvoBodyImpl3D* p_body, bool p_for_write)
{
	if (KV_IS_NON_NULL(p_body->body_id))
	{
		kvBody_Prefetch(p_body->body_id, p_for_write);
	}
}

void KelvoSpace3D::step(float p_step)
{
	StageClock clock;
	last_step = p_step;

	// A uniform default area is the world gravity, which the engine applies per sub-step; a point
	// one pulls each body its own way, so the space applies it body by body.
	const bool uniform = default_area != nullptr && !default_area->gravity_is_point;
	kvWorld_SetGravity(world, to_kv(uniform ? default_area->compute_gravity(Vector3()) : Vector3()));

	_apply_area_overrides();
	stage_times.overrides = clock.lap();

	for (KelvoBodyImpl3D* body : bodies)
	{
		body->pre_step();
	}
	for (KelvoJointImpl3D* joint : joints)
	{
		joint->pre_step(p_step);
	}
	stage_times.pre_step = clock.lap();

	kvWorld_Step(world, p_step, kSubStepCount);
	stage_times.engine = clock.lap();

	_pull_body_events();
	stage_times.moves = clock.lap();
	_pull_sensor_events();
	stage_times.sensors = clock.lap();

	for (KelvoBodyImpl3D* body : bodies)
	{
		body->post_step();
		body->refresh_contacts();
	}
	stage_times.contacts = clock.lap();
}

void KelvoSpace3D::_apply_area_overrides()
{
	// Only the bodies inside an area that overrides something have areas to weigh; the others
	// take the default area's values and their own.
	override_pass += 1;
	for (KelvoAreaImpl3D* area : areas)
	{
		if (!area->overrides_anything())
		{
			continue;
		}
		for (const KeyValue<RID, KelvoAreaImpl3D::Overlap>& overlap : area->overlaps)
		{
			if (KelvoBodyImpl3D* body = overlap.value.object->as_body())
			{
				body->override_pass = override_pass;
			}
		}
	}

	// Outside every overriding area a body meets the default area alone, the same for every body
	// unless it pulls towards a point.
	const bool uniform = default_area != nullptr && !default_area->gravity_is_point;
	const bool same_outside = default_area == nullptr || uniform;
	const AreaOverrides outside = same_outside ? _sum_area_overrides(nullptr, nullptr, 0) : AreaOverrides();

	// Areas move rigid bodies only: static and kinematic bodies go where Godot puts them.
	auto ahead = bodies.begin();
	for (uint32_t i = 0; i < kPrefetchAhead && ahead != bodies.end(); ++i)
	{
		++ahead;
	}
	for (KelvoBodyImpl3D* body : bodies)
	{
		if (ahead != bodies.end())
		{
			prefetch_body(*ahead, true);
			++ahead;
		}
		if (KV_IS_NULL(body->body_id) || body->omit_force_integration || !body->is_rigid())
		{
			continue;
		}
		AreaOverrides overrides;
		if (body->override_pass == override_pass)
		{
			overrides = compute_area_overrides(body);
		}
		else if (same_outside)
		{
			overrides = _add_body_damping(outside, body);
		}
		else
		{
			overrides = _combine_area_overrides(body, nullptr, 0);
		}
		const bool world_gravity = overrides.default_gravity && uniform;
		body->apply_gravity_and_damping(world_gravity ? overrides.area_gravity : overrides.gravity, world_gravity,
				overrides.linear_damp, overrides.angular_damp, last_step);
	}
}

// One override channel (gravity, linear or angular damping) of one area, by Godot's override mode:
// combining adds, replacing sets, and the plain combine-replace and replace stop the channel.
template <typename T>
static void apply_override(int32_t p_mode, const T& p_value, T& r_total, bool& r_done)
{
	switch (p_mode)
	{
		case PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE:
		case PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE_REPLACE:
			r_total += p_value;
			r_done = p_mode == PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE_REPLACE;
			break;
		case PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE:
		case PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE_COMBINE:
			r_total = p_value;
			r_done = p_mode == PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE;
			break;
		default:
			break;
	}
}

KelvoSpace3D::AreaOverrides KelvoSpace3D::compute_area_overrides(const KelvoBodyImpl3D* p_body) const
{
	LocalVector<KelvoAreaImpl3D*> overriding;
	for (KelvoAreaImpl3D* area : areas)
	{
		if (area->overrides_anything() && area->has_overlap(p_body))
		{
			overriding.push_back(area);
		}
	}
	if (!overriding.is_empty())
	{
		SortArray<KelvoAreaImpl3D*, AreaPriorityComparator> sorter;
		sorter.sort(overriding.ptr(), overriding.size());
	}
	return _combine_area_overrides(p_body, overriding.ptr(), overriding.size());
}

KelvoSpace3D::AreaOverrides KelvoSpace3D::_combine_area_overrides(const KelvoBodyImpl3D* p_body,
		const KelvoAreaImpl3D* const* p_areas, uint32_t p_area_count) const
{
	return _add_body_damping(_sum_area_overrides(p_body, p_areas, p_area_count), p_body);
}

KelvoSpace3D::AreaOverrides KelvoSpace3D::_sum_area_overrides(const KelvoBodyImpl3D* p_body,
		const KelvoAreaImpl3D* const* p_areas, uint32_t p_area_count) const
{
	AreaOverrides result;
	bool gravity_done = false;
	bool linear_done = false;
	bool angular_done = false;
	// Gravity is evaluated at the body; most bodies meet only uniform gravity and need no position.
	Vector3 position;
	bool position_known = false;
	const auto gravity_at = [&](const KelvoAreaImpl3D* p_area)
	{
		if (p_area->gravity_is_point && !position_known)
		{
			position = p_body->get_transform().origin;
			position_known = true;
		}
		return p_area->compute_gravity(position);
	};

	for (uint32_t i = 0; i < p_area_count && !(gravity_done && linear_done && angular_done); ++i)
	{
		const KelvoAreaImpl3D* area = p_areas[i];
		if (!gravity_done && area->gravity_mode != 0)
		{
			apply_override(area->gravity_mode, gravity_at(area), result.gravity, gravity_done);
		}
		if (!linear_done)
		{
			apply_override(area->linear_damp_mode, area->linear_damp, result.linear_damp, linear_done);
		}
		if (!angular_done)
		{
			apply_override(area->angular_damp_mode, area->angular_damp, result.angular_damp, angular_done);
		}
	}
	result.area_gravity = result.gravity;

	// What no area stopped, the space's default area adds to.
	if (default_area != nullptr)
	{
		if (!gravity_done)
		{
			result.gravity += gravity_at(default_area);
			result.default_gravity = true;
		}
		if (!linear_done)
		{
			result.linear_damp += default_area->linear_damp;
		}
		if (!angular_done)
		{
			result.angular_damp += default_area->angular_damp;
		}
	}
	return result;
}

KelvoSpace3D::AreaOverrides KelvoSpace3D::_add_body_damping(AreaOverrides p_overrides, const KelvoBodyImpl3D* p_body)
{
	if (p_body->linear_damp_mode == PhysicsServer3D::BODY_DAMP_MODE_REPLACE)
	{
		p_overrides.linear_damp = p_body->linear_damping;
	}
	else
	{
		p_overrides.linear_damp += p_body->linear_damping;
	}
	if (p_body->angular_damp_mode == PhysicsServer3D::BODY_DAMP_MODE_REPLACE)
	{
		p_overrides.angular_damp = p_body->angular_damping;
	}
	else
	{
		p_overrides.angular_damp += p_body->angular_damping;
	}
	return p_overrides;
}

void KelvoSpace3D::_pull_body_events()
{
	// Only moved bodies with a state-sync callable need their state handed to Godot. Whether the
	// callable is still valid is asked once, by the flush that would call it.
	const kvBodyEvents events = kvWorld_GetBodyEvents(world);
	for (int32_t i = 0; i < events.moveCount; ++i)
	{
		auto* object = static_cast<KelvoShapedObjectImpl3D*>(events.moveEvents[i].userData);
		KelvoBodyImpl3D* body = object != nullptr ? object->as_body() : nullptr;
		if (body != nullptr && !body->state_sync_callback.is_null())
		{
			body->state_changed = true;
		}
	}
}

// The Godot-side object owning an engine shape, or null when the shape is gone.
static KelvoShapedObjectImpl3D* ObjectOfShape(kvShapeId shapeId)
{
	if (!kvShape_IsValid(shapeId))
	{
		return nullptr;
	}
	return static_cast<KelvoShapedObjectImpl3D*>(kvBody_GetUserData(kvShape_GetBody(shapeId)));
}

// The slot that holds an engine shape (as stored by kvStoreShapeId): Godot's index of the shape
// on its object, or -1 when no slot holds it any more.
static int32_t SlotOfShape(const KelvoShapedObjectImpl3D* object, uint64_t stored)
{
	for (uint32_t i = 0; i < object->shapes.size(); ++i)
	{
		if (kvStoreShapeId(object->shapes[i].shape_id) == stored)
		{
			return (int32_t)i;
		}
	}
	return -1;
}

void KelvoSpace3D::_pull_sensor_events()
{
	// Engine events are per shape pair, as Godot's monitor calls are; the area also counts pairs
	// per object for its overrides. Begins go first, so a shape rebuilt inside an area (a new
	// begin and the old one's end in the same step) sums to no call and keeps its count.
	const kvSensorEvents events = kvWorld_GetSensorEvents(world);
	for (int32_t i = 0; i < events.beginCount; ++i)
	{
		const kvShapeId sensorShape = events.beginEvents[i].sensorShapeId;
		const kvShapeId visitorShape = events.beginEvents[i].visitorShapeId;
		KelvoShapedObjectImpl3D* sensor = ObjectOfShape(sensorShape);
		KelvoShapedObjectImpl3D* visitor = ObjectOfShape(visitorShape);
		if (sensor == nullptr || visitor == nullptr || sensor == visitor || !sensor->is_area())
		{
			continue;
		}
		const OverlapPairKey key = { kvStoreShapeId(sensorShape), kvStoreShapeId(visitorShape) };
		const int32_t area_shape = SlotOfShape(sensor, key.sensor);
		const int32_t object_shape = SlotOfShape(visitor, key.visitor);
		if (overlap_pairs.has(key) || area_shape < 0 || object_shape < 0)
		{
			continue;
		}
		OverlapPair pair;
		pair.area = sensor->as_area();
		pair.object = visitor;
		pair.area_shape = area_shape;
		pair.object_shape = object_shape;
		// The engine's filter lets a pair through when either side's layer meets the other's mask;
		// the area sees the object only by its own mask.
		pair.counted = pair.area->sees(visitor);
		overlap_pairs.insert(key, pair);
		if (pair.counted)
		{
			_count_in(pair);
		}
	}
	// An end whose pair is unknown was ended already, when its object left or was freed.
	for (int32_t i = 0; i < events.endCount; ++i)
	{
		const OverlapPairKey key = { kvStoreShapeId(events.endEvents[i].sensorShapeId),
			kvStoreShapeId(events.endEvents[i].visitorShapeId) };
		auto entry = overlap_pairs.find(key);
		if (entry == overlap_pairs.end())
		{
			continue;
		}
		const OverlapPair pair = entry->value;
		overlap_pairs.erase(key);
		if (pair.counted)
		{
			_count_out(pair);
		}
	}
}

void KelvoSpace3D::_count_in(const OverlapPair& p_pair)
{
	p_pair.area->add_overlap(p_pair.object);
	_queue_area_event(p_pair, PhysicsServer3D::AREA_BODY_ADDED);
}

void KelvoSpace3D::_count_out(const OverlapPair& p_pair)
{
	p_pair.area->remove_overlap(p_pair.object);
	_queue_area_event(p_pair, PhysicsServer3D::AREA_BODY_REMOVED);
}

void KelvoSpace3D::forget_object(KelvoShapedObjectImpl3D* p_object)
{
	LocalVector<OverlapPairKey> ended;
	for (const KeyValue<OverlapPairKey, OverlapPair>& entry : overlap_pairs)
	{
		if (entry.value.area == p_object || entry.value.object == p_object)
		{
			ended.push_back(entry.key);
		}
	}
	for (const OverlapPairKey& key : ended)
	{
		const OverlapPair pair = overlap_pairs[key];
		overlap_pairs.erase(key);
		if (pair.counted)
		{
			_count_out(pair);
		}
	}
	// Every count stands for open pairs, so none is left; clearing keeps that true whatever happened.
	if (KelvoAreaImpl3D* area = p_object->as_area())
	{
		area->overlaps.clear();
	}
	for (KelvoAreaImpl3D* area : areas)
	{
		area->overlaps.erase(p_object->rid);
	}
	if (default_area != nullptr)
	{
		default_area->overlaps.erase(p_object->rid);
	}
}

void KelvoSpace3D::refresh_overlaps(KelvoShapedObjectImpl3D* p_object)
{
	for (KeyValue<OverlapPairKey, OverlapPair>& entry : overlap_pairs)
	{
		OverlapPair& pair = entry.value;
		if (pair.area != p_object && pair.object != p_object)
		{
			continue;
		}
		const bool counted = pair.area->sees(pair.object);
		if (counted == pair.counted)
		{
			continue;
		}
		pair.counted = counted;
		if (counted)
		{
			_count_in(pair);
		}
		else
		{
			_count_out(pair);
		}
	}
}

void KelvoSpace3D::shapes_renumbered(KelvoShapedObjectImpl3D* p_object)
{
	// Pairs are found by their engine shapes: a shape destroyed before its end event came keeps its
	// old index, under which it leaves.
	for (KeyValue<OverlapPairKey, OverlapPair>& entry : overlap_pairs)
	{
		OverlapPair& pair = entry.value;
		int32_t* slot = nullptr;
		int32_t now = -1;
		if (pair.object == p_object)
		{
			slot = &pair.object_shape;
			now = SlotOfShape(p_object, entry.key.visitor);
		}
		else if (pair.area == p_object)
		{
			slot = &pair.area_shape;
			now = SlotOfShape(p_object, entry.key.sensor);
		}
		if (slot == nullptr || now < 0 || now == *slot)
		{
			continue;
		}
		if (pair.counted)
		{
			_queue_area_event(pair, PhysicsServer3D::AREA_BODY_REMOVED);
		}
		*slot = now;
		if (pair.counted)
		{
			_queue_area_event(pair, PhysicsServer3D::AREA_BODY_ADDED);
		}
	}
}

void KelvoSpace3D::monitor_changed(KelvoAreaImpl3D* p_area, bool p_of_areas)
{
	const uint64_t area_id = (uint64_t)p_area->rid.get_id();
	for (uint32_t i = 0; i < pending_area_events.size(); ++i)
	{
		PendingAreaEvent& event = pending_area_events[i];
		if (event.state == 0 || (uint64_t)event.area.get_id() != area_id || event.of_area != p_of_areas)
		{
			continue;
		}
		pending_event_index.erase(
				PendingEventKey{ area_id, (uint64_t)event.rid.get_id(), event.object_shape, event.area_shape });
		event.state = 0;
		event.callback = Callable();
	}
	for (const KeyValue<OverlapPairKey, OverlapPair>& entry : overlap_pairs)
	{
		const OverlapPair& pair = entry.value;
		if (pair.area == p_area && pair.counted && pair.object->is_area() == p_of_areas)
		{
			_queue_area_event(pair, PhysicsServer3D::AREA_BODY_ADDED);
		}
	}
}

void KelvoSpace3D::_queue_area_event(const OverlapPair& p_pair, PhysicsServer3D::AreaBodyStatus p_status)
{
	const KelvoAreaImpl3D* area = p_pair.area;
	const KelvoShapedObjectImpl3D* object = p_pair.object;
	const Callable& callback = object->is_area() ? area->area_monitor_callback : area->body_monitor_callback;
	if (!callback.is_valid())
	{
		return;
	}
	const int32_t change = p_status == PhysicsServer3D::AREA_BODY_ADDED ? 1 : -1;
	const PendingEventKey key = { (uint64_t)area->rid.get_id(), (uint64_t)object->rid.get_id(), p_pair.object_shape,
		p_pair.area_shape };
	auto found = pending_event_index.find(key);
	if (found != pending_event_index.end())
	{
		pending_area_events[found->value].state += change;
		return;
	}
	auto order = pending_area_order.find(key.area);
	if (order == pending_area_order.end())
	{
		order = pending_area_order.insert(key.area, pending_area_order.size());
	}
	PendingAreaEvent event;
	event.callback = callback;
	event.state = change;
	event.rid = object->rid;
	event.instance_id = ObjectID(object->instance_id);
	event.object_shape = p_pair.object_shape;
	event.area_shape = p_pair.area_shape;
	event.area = area->rid;
	event.area_order = order->value;
	event.of_area = object->is_area();
	pending_event_index.insert(key, pending_area_events.size());
	pending_area_events.push_back(event);
}

void KelvoSpace3D::_clear_pending_area_events()
{
	pending_area_events.clear();
	pending_event_index.clear();
	pending_area_order.clear();
}

namespace
{
// Where a queued call goes in the flush: Godot's space hands over the areas last come first,
// and each area its bodies, then its areas, in the order their pairs first changed.
struct FlushSlot
{
	uint32_t area_order;
	uint32_t of_area;
	uint32_t index;
};

struct FlushSlotBefore
{
	bool operator()(const FlushSlot& a, const FlushSlot& b) const
	{
		if (a.area_order != b.area_order)
		{
			return a.area_order > b.area_order;
		}
		if (a.of_area != b.of_area)
		{
			return a.of_area < b.of_area;
		}
		return a.index < b.index;
	}
};
} // namespace

void KelvoSpace3D::flush_queries()
{
	StageClock clock;
	flushing_queries = true;
	_call_body_queries();
	stage_times.body_calls = clock.lap();

	// Calls queued by the callbacks themselves (a body freed on entry) wait for the next flush.
	LocalVector<PendingAreaEvent> events;
	events.reserve(pending_area_events.size());
	for (uint32_t i = 0; i < pending_area_events.size(); ++i)
	{
		if (pending_area_events[i].state != 0)
		{
			events.push_back(pending_area_events[i]);
		}
	}
	_clear_pending_area_events();

	LocalVector<FlushSlot> slots;
	slots.reserve(events.size());
	for (uint32_t i = 0; i < events.size(); ++i)
	{
		slots.push_back(FlushSlot{ events[i].area_order, events[i].of_area ? 1u : 0u, i });
	}
	SortArray<FlushSlot, FlushSlotBefore> sorter;
	sorter.sort(slots.ptr(), slots.size());

	for (const FlushSlot& slot : slots)
	{
		const PendingAreaEvent& event = events[slot.index];
		// A freed area's calls go with it, as in Godot; one that only left the space still hears
		// the exits of its leaving.
		if (server != nullptr && server->area_owner.get_or_null(event.area) == nullptr)
		{
			continue;
		}
		if (!event.callback.is_valid())
		{
			continue;
		}
		Array arguments;
		arguments.push_back(event.state > 0 ? (int32_t)PhysicsServer3D::AREA_BODY_ADDED
											: (int32_t)PhysicsServer3D::AREA_BODY_REMOVED);
		arguments.push_back(event.rid);
		arguments.push_back((int64_t)(uint64_t)event.instance_id);
		arguments.push_back(event.object_shape);
		arguments.push_back(event.area_shape);
		event.callback.callv(arguments);
	}
	flushing_queries = false;
	stage_times.area_calls = clock.lap();
}

void KelvoSpace3D::_call_body_queries()
{
	// Callbacks may free bodies or move them to other spaces: walk a copy taken beforehand. While
	// no callback has changed the space's bodies, the copied pointers are bodies still here; after
	// a change, each body is looked up again by its RID, as it may be gone.
	const uint32_t body_count = bodies.size();
	if (body_count == 0 || server == nullptr)
	{
		return;
	}
	struct Entry
	{
		KelvoBodyImpl3D* body;
		RID rid;
	};
	LocalVector<Entry> entries;
	entries.resize(body_count);
	uint32_t filled = 0;
	for (KelvoBodyImpl3D* body : bodies)
	{
		entries[filled++] = Entry{ body, body->rid };
	}
	const uint64_t version = bodies_version;
	const auto still_here = [&](const Entry& p_entry) -> KelvoBodyImpl3D*
	{
		if (bodies_version == version)
		{
			return p_entry.body;
		}
		KelvoBodyImpl3D* body = server->body_owner.get_or_null(p_entry.rid);
		return body != nullptr && body->space == this ? body : nullptr;
	};

	for (uint32_t i = 0; i < body_count; ++i)
	{
		const Entry& entry = entries[i];
		// The pointers ahead are bodies still here only while no callback changed the bodies.
		if (i + kPrefetchAhead < body_count && bodies_version == version)
		{
			prefetch_body(entries[i + kPrefetchAhead].body, false);
		}
		KelvoBodyImpl3D* body = still_here(entry);
		if (body == nullptr)
		{
			continue;
		}
		if (!body->force_integration_callback.is_null())
		{
			const Callable integrate = body->force_integration_callback;
			if (integrate.is_valid())
			{
				// Typed as Godot's object, so a class this unit no longer sees fails to build rather
				// than reaching Godot as a bool.
				const Object* state = body->get_direct_state_or_null();
				if (body->force_integration_userdata.get_type() == Variant::NIL)
				{
					integrate.call(state);
				}
				else
				{
					const Variant userdata = body->force_integration_userdata;
					integrate.call(state, userdata);
				}
			}
			body = still_here(entry);
			if (body == nullptr)
			{
				continue;
			}
		}
		// Without a callable only the mark goes; whether the body sleeps matters only for a call.
		if (body->state_sync_callback.is_null())
		{
			body->state_changed = false;
			continue;
		}
		if (body->state_changed || !body->is_sleeping())
		{
			// Cleared before the call, which may free the body.
			body->state_changed = false;
			const Callable sync = body->state_sync_callback;
			if (sync.is_valid())
			{
				const Object* state = body->get_direct_state_or_null();
				sync.call(state);
			}
		}
	}
}
