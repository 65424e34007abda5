#include "spaces/kelvo_space_3d.h"

#include "kelvo_globals.h"
#include "kelvo_type_conversions.h"
#include "objects/kelvo_area_impl_3d.h"
#include "objects/kelvo_body_impl_3d.h"
#include "objects/kelvo_shaped_object_impl_3d.h"
#include "servers/kelvo_physics_server_3d.h"
#include "spaces/kelvo_area_priority.h"
#include "spaces/kelvo_physics_direct_space_state_3d.h"

#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/templates/sort_array.hpp>
#include <godot_cpp/variant/array.hpp>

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
	pending_area_events.clear();
}

double KelvoSpace3D::get_param(PhysicsServer3D::SpaceParameter p_param) const
{
	// The engine has its own contact and sleep model; Godot is told the values it effectively uses.
	switch (p_param)
	{
		case PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS:
			return (double)kvWorld_GetContactRecycleDistance(world);
		case PhysicsServer3D::SPACE_PARAM_BODY_LINEAR_VELOCITY_SLEEP_THRESHOLD:
		case PhysicsServer3D::SPACE_PARAM_BODY_ANGULAR_VELOCITY_SLEEP_THRESHOLD:
			return 0.05;
		case PhysicsServer3D::SPACE_PARAM_BODY_TIME_TO_SLEEP:
			return 0.5;
		case PhysicsServer3D::SPACE_PARAM_SOLVER_ITERATIONS:
			return 4.0;
		default:
			return 0.0;
	}
}

void KelvoSpace3D::set_param(PhysicsServer3D::SpaceParameter p_param, double p_value)
{
	if (p_param == PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS)
	{
		kvWorld_SetContactRecycleDistance(world, (float)p_value);
	}
}

void KelvoSpace3D::set_default_area(KelvoAreaImpl3D* p_area)
{
	default_area = p_area;
	p_area->default_area_of = this;
	p_area->set_space(this);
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

void KelvoSpace3D::step(float p_step)
{
	last_step = p_step;

	// A point-gravity default area is evaluated at the world origin.
	if (default_area != nullptr)
	{
		const Vector3 g = default_area->compute_gravity(Vector3(0, 0, 0));
		kvWorld_SetGravity(world, to_kv(g));
	}

	_apply_area_overrides();

	for (KelvoBodyImpl3D* body : bodies)
	{
		body->pre_step();
	}

	kvWorld_Step(world, p_step, kSubStepCount);

	_pull_body_events();
	_pull_sensor_events();

	for (KelvoBodyImpl3D* body : bodies)
	{
		body->refresh_contacts();
	}
}

void KelvoSpace3D::_apply_area_overrides()
{
	for (KelvoBodyImpl3D* body : bodies)
	{
		if (KV_IS_NULL(body->body_id) || body->omit_force_integration)
		{
			continue;
		}
		const kvBodyId id = body->body_id;
		const AreaOverrides overrides = compute_area_overrides(body);
		kvBody_SetLinearDamping(id, overrides.linear_damp);
		kvBody_SetAngularDamping(id, overrides.angular_damp);

		const float scale = body->gravity_scale;
		if (!overrides.gravity_overridden)
		{
			kvBody_SetGravityScale(id, scale);
			continue;
		}
		// Area gravity arrives as a velocity change before the step; the world gravity either still
		// acts through the engine or is switched off for this body.
		kvBody_SetGravityScale(id, overrides.space_gravity_replaced ? 0.0f : scale);
		kvVec3 v = kvBody_GetLinearVelocity(id);
		v.x = v.x + (overrides.gravity.x * scale) * last_step;
		v.y = v.y + (overrides.gravity.y * scale) * last_step;
		v.z = v.z + (overrides.gravity.z * scale) * last_step;
		kvBody_SetLinearVelocity(id, v);
	}
}

KelvoSpace3D::AreaOverrides KelvoSpace3D::compute_area_overrides(const KelvoBodyImpl3D* p_body) const
{
	AreaOverrides result;
	result.linear_damp = p_body->linear_damping;
	result.angular_damp = p_body->angular_damping;
	if (areas.is_empty())
	{
		return result;
	}

	const KelvoShapedObjectImpl3D* object = p_body;
	LocalVector<KelvoAreaImpl3D*> overriding;
	for (KelvoAreaImpl3D* area : areas)
	{
		const bool overrides = area->gravity_mode != 0 || area->linear_damp_mode != 0 || area->angular_damp_mode != 0;
		if (overrides && area->has_overlap(object))
		{
			overriding.push_back(area);
		}
	}
	if (overriding.is_empty())
	{
		return result;
	}
	SortArray<KelvoAreaImpl3D*, AreaPriorityComparator> sorter;
	sorter.sort(overriding.ptr(), overriding.size());

	// Gravity and the two dampings are independent channels, each stopped by its own replace.
	bool gravityStopped = false;
	bool linearStopped = false;
	bool angularStopped = false;
	const Vector3 position = p_body->get_transform().origin;
	for (const KelvoAreaImpl3D* area : overriding)
	{
		if (!gravityStopped && area->gravity_mode != 0)
		{
			const Vector3 g = area->compute_gravity(position);
			result.gravity_overridden = true;
			switch (area->gravity_mode)
			{
				case PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE:
					result.gravity += g;
					break;
				case PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE_REPLACE:
					result.gravity += g;
					result.space_gravity_replaced = true;
					gravityStopped = true;
					break;
				case PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE:
					result.gravity = g;
					result.space_gravity_replaced = true;
					gravityStopped = true;
					break;
				case PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE_COMBINE:
					result.gravity = g;
					result.space_gravity_replaced = true;
					break;
				default:
					break;
			}
		}
		struct Channel
		{
			int32_t mode;
			float value;
			float* damp;
			bool* stopped;
		};
		const Channel channels[2] = {
			{ area->linear_damp_mode, area->linear_damp, &result.linear_damp, &linearStopped },
			{ area->angular_damp_mode, area->angular_damp, &result.angular_damp, &angularStopped },
		};
		for (const Channel& channel : channels)
		{
			if (*channel.stopped || channel.mode == 0)
			{
				continue;
			}
			switch (channel.mode)
			{
				case PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE:
					*channel.damp += channel.value;
					break;
				case PhysicsServer3D::AREA_SPACE_OVERRIDE_COMBINE_REPLACE:
					*channel.damp += channel.value;
					*channel.stopped = true;
					break;
				case PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE:
					*channel.damp = channel.value;
					*channel.stopped = true;
					break;
				case PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE_COMBINE:
					*channel.damp = channel.value;
					break;
				default:
					break;
			}
		}
	}
	return result;
}

void KelvoSpace3D::_pull_body_events()
{
	// Only moved bodies with a state-sync callable need their state handed to Godot.
	const kvBodyEvents events = kvWorld_GetBodyEvents(world);
	for (int32_t i = 0; i < events.moveCount; ++i)
	{
		auto* object = static_cast<KelvoShapedObjectImpl3D*>(events.moveEvents[i].userData);
		KelvoBodyImpl3D* body = object != nullptr ? object->as_body() : nullptr;
		if (body != nullptr && body->state_sync_callback.is_valid())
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

void KelvoSpace3D::_pull_sensor_events()
{
	// Engine events are per shape pair; the area counts pairs so Godot hears of each object once.
	// Begins go first, so a shape rebuilt inside an area (a new begin and the old one's end in the
	// same step) neither leaves nor enters.
	const kvSensorEvents events = kvWorld_GetSensorEvents(world);
	for (int32_t i = 0; i < events.beginCount; ++i)
	{
		const kvShapeId sensorShape = events.beginEvents[i].sensorShapeId;
		const kvShapeId visitorShape = events.beginEvents[i].visitorShapeId;
		KelvoShapedObjectImpl3D* sensor = ObjectOfShape(sensorShape);
		KelvoShapedObjectImpl3D* visitor = ObjectOfShape(visitorShape);
		if (sensor == nullptr || visitor == nullptr || sensor == visitor)
		{
			continue;
		}
		const OverlapPairKey key = { kvStoreShapeId(sensorShape), kvStoreShapeId(visitorShape) };
		if (overlap_pairs.has(key))
		{
			continue;
		}
		KelvoAreaImpl3D* area = static_cast<KelvoAreaImpl3D*>(sensor);
		overlap_pairs.insert(key, OverlapPair{ area, visitor });
		if (area->add_overlap(visitor))
		{
			_queue_area_event(area, visitor, PhysicsServer3D::AREA_BODY_ADDED);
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
		if (pair.area->remove_overlap(pair.object))
		{
			_queue_area_event(pair.area, pair.object, PhysicsServer3D::AREA_BODY_REMOVED);
		}
	}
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
		if (pair.area->remove_overlap(pair.object))
		{
			_queue_area_event(pair.area, pair.object, PhysicsServer3D::AREA_BODY_REMOVED);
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

void KelvoSpace3D::_queue_area_event(KelvoAreaImpl3D* p_area, KelvoShapedObjectImpl3D* p_object,
		PhysicsServer3D::AreaBodyStatus p_status)
{
	const Callable* callback = nullptr;
	if (p_object->is_body() && p_area->body_monitor_callback.is_valid())
	{
		callback = &p_area->body_monitor_callback;
	}
	else if (p_object->is_area() && p_area->area_monitor_callback.is_valid())
	{
		callback = &p_area->area_monitor_callback;
	}
	if (callback == nullptr)
	{
		return;
	}
	PendingAreaEvent event;
	event.callback = *callback;
	event.status = (int32_t)p_status;
	event.rid = p_object->rid;
	event.instance_id = ObjectID(p_object->instance_id);
	pending_area_events.push_back(event);
}

void KelvoSpace3D::flush_queries()
{
	flushing_queries = true;
	_call_body_queries();

	// The last two arguments stand for Godot's body and area shape indices.
	for (uint32_t i = 0; i < pending_area_events.size(); ++i)
	{
		const PendingAreaEvent& event = pending_area_events[i];
		Array arguments;
		arguments.push_back(event.status);
		arguments.push_back(event.rid);
		arguments.push_back((int64_t)(uint64_t)event.instance_id);
		arguments.push_back(0);
		arguments.push_back(0);
		const Callable callback = event.callback;
		callback.callv(arguments);
	}
	pending_area_events.clear();
	flushing_queries = false;
}

void KelvoSpace3D::_call_body_queries()
{
	// Callbacks may free bodies or move them to other spaces: walk RIDs copied beforehand and look
	// each body up again after every call.
	const uint32_t bodyCount = bodies.size();
	if (bodyCount == 0 || server == nullptr)
	{
		return;
	}
	LocalVector<RID> rids;
	rids.reserve(bodyCount);
	for (const KelvoBodyImpl3D* body : bodies)
	{
		rids.push_back(body->rid);
	}

	for (const RID& rid : rids)
	{
		KelvoBodyImpl3D* body = server->body_owner.get_or_null(rid);
		if (body == nullptr || body->space != this)
		{
			continue;
		}
		const Callable integrate = body->force_integration_callback;
		if (integrate.is_valid())
		{
			const Variant userdata = body->force_integration_userdata;
			Array arguments;
			arguments.push_back(body->get_direct_state_or_null());
			if (userdata.get_type() != Variant::NIL)
			{
				arguments.push_back(userdata);
			}
			integrate.callv(arguments);
		}

		body = server->body_owner.get_or_null(rid);
		if (body == nullptr || body->space != this)
		{
			continue;
		}
		if (!body->is_sleeping() || body->state_changed)
		{
			// Cleared before the call, which may free the body.
			body->state_changed = false;
			const Callable sync = body->state_sync_callback;
			if (sync.is_valid())
			{
				Array arguments;
				arguments.push_back(body->get_direct_state_or_null());
				sync.callv(arguments);
			}
		}
	}
}
