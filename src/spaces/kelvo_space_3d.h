#pragma once

#include "kelvo/kelvo.h"

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/templates/hash_map.hpp>
#include <godot_cpp/templates/hash_set.hpp>
#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/vector3.hpp>

class KelvoAreaImpl3D;
class KelvoBodyImpl3D;
class KelvoJointImpl3D;
class KelvoPhysicsDirectSpaceState3D;
class KelvoPhysicsServer3D;
class KelvoShapedObjectImpl3D;

// One Godot physics space: one engine world, the space's query object and the area-monitor calls
// a step queues for the next flush. The server keeps the body and area sets.
class KelvoSpace3D
{
public:
	// One queued area-monitor call for one (object shape, area shape) pair. The RID and instance id
	// are copied when it is queued, so the call still goes out when the object is freed before the
	// flush.
	struct PendingAreaEvent
	{
		godot::Callable callback;
		// Entries (+1) and exits (-1) of the pair since the last flush: the sign is reported, and
		// a pair that entered and left in between reports nothing.
		int32_t state = 0;
		godot::RID rid;
		godot::ObjectID instance_id;
		int32_t object_shape = 0;
		int32_t area_shape = 0;
		// The watching area, its place among the areas with events and whether the object is an
		// area: the flush goes area by area, bodies before areas.
		godot::RID area;
		uint32_t area_order = 0;
		bool of_area = false;
	};

	// What Godot's areas and the space's default area make of a body's gravity and damping.
	struct AreaOverrides
	{
		// Before the body's gravity scale: the areas' gravity, then the default area's at the body
		// unless an area stopped the channel.
		godot::Vector3 gravity;
		// The areas' part of `gravity`.
		godot::Vector3 area_gravity;
		// The totals: the areas', the default area's where no area stopped the channel, then the
		// body's own by its damp mode.
		float linear_damp = 0.0f;
		float angular_damp = 0.0f;
		// The default area's gravity is part of `gravity`.
		bool default_gravity = false;
	};

	// The order of kelvo_area_applies_first: higher priority first, NaN last.
	struct AreaPriorityComparator
	{
		bool operator()(const KelvoAreaImpl3D* a, const KelvoAreaImpl3D* b) const;
	};

	KelvoSpace3D();
	~KelvoSpace3D();
	KelvoSpace3D(const KelvoSpace3D&) = delete;
	KelvoSpace3D& operator=(const KelvoSpace3D&) = delete;

	double get_param(godot::PhysicsServer3D::SpaceParameter p_param) const;
	void set_param(godot::PhysicsServer3D::SpaceParameter p_param, double p_value);
	// The default area enters the space at once; its gravity becomes the world gravity.
	void set_default_area(KelvoAreaImpl3D* p_area);
	// A body joins or leaves `bodies`; the flush notices either from its callbacks.
	void add_body(KelvoBodyImpl3D* p_body);
	void remove_body(KelvoBodyImpl3D* p_body);
	// Takes every body and area out of a space that is going away: their engine bodies go before
	// the world does, their settings and shapes stay for a later space. The default area stays.
	void detach_objects();

	// One physics step: area overrides, the bodies' pre-step work, the engine step, then events.
	void step(float p_step);
	// Hands the last step's results to Godot: body callbacks, then area-monitor calls.
	void flush_queries();

	AreaOverrides compute_area_overrides(const KelvoBodyImpl3D* p_body) const;

	// Ends every open overlap of an object that leaves the space or is freed: each area it was in
	// counts it out and reports its exit, and an area that leaves reports the exit of everything
	// it held. The events go out at the next flush; the engine's later end events find nothing.
	void forget_object(KelvoShapedObjectImpl3D* p_object);
	// Judges the object's open pairs again, as watching area and as object, after its layer, mask
	// or monitorable flag changed: pairs the area now sees enter, pairs it no longer sees leave.
	void refresh_overlaps(KelvoShapedObjectImpl3D* p_object);
	// The object's slots moved (one before them was removed): their pairs leave under the old index
	// and enter under the new one, as Godot renumbers them.
	void shapes_renumbered(KelvoShapedObjectImpl3D* p_object);
	// A monitor callable was set: the calls still queued for that kind are dropped and every pair
	// of that kind the area sees enters again, for the new callable.
	void monitor_changed(KelvoAreaImpl3D* p_area, bool p_of_areas);
	// The shapeless static body at the world origin that joints made without a body B hold to;
	// made with the first such joint, it lives as long as the world.
	kvBodyId get_world_anchor();

	godot::RID rid;
	kvWorldId world = kv_nullWorldId;
	KelvoPhysicsDirectSpaceState3D* direct_state = nullptr;
	// Not owned: the server creates and frees it with the space. Not in `areas`.
	KelvoAreaImpl3D* default_area = nullptr;
	godot::HashSet<KelvoBodyImpl3D*> bodies;
	// Counts the changes of `bodies`: while it stands, the bodies a flush copied are all still here.
	uint64_t bodies_version = 0;
	// Counts the steps' override passes; a body inside an overriding area carries the current one.
	uint64_t override_pass = 0;
	godot::HashSet<KelvoAreaImpl3D*> areas;
	// Every joint whose engine joint lives in this world; each hears every step (not owned).
	godot::HashSet<KelvoJointImpl3D*> joints;
	kvBodyId world_anchor = kv_nullBodyId;
	godot::LocalVector<PendingAreaEvent> pending_area_events;
	float last_step = 0.0f;
	// Godot's sleep rule as the space's parameters hold it: m/s, rad/s and seconds.
	double sleep_threshold_linear = 0.0;
	double sleep_threshold_angular = 0.0;
	double time_before_sleep = 0.0;
	// Wall-clock milliseconds of the stages of the last step and of the last flush: what the space
	// adds to the engine's own step, for benchmarks and profilers.
	struct StageTimes
	{
		double overrides = 0.0;
		double pre_step = 0.0;
		double engine = 0.0;
		double moves = 0.0;
		double sensors = 0.0;
		double contacts = 0.0;
		double body_calls = 0.0;
		double area_calls = 0.0;
	};
	StageTimes stage_times;
	// Written by the server; the space never reads it.
	bool active = false;
	bool flushing_queries = false;
	// The server that made the space; its owners turn the RIDs of a flush back into bodies.
	KelvoPhysicsServer3D* server = nullptr;

	// Every open (sensor shape, visitor shape) pair, by the two engine shape ids, with the area and
	// object it counts for: an end event may name shapes destroyed since (rebuilt, disabled or
	// removed), which the engine can no longer trace back, and each pair is ended exactly once.
	struct OverlapPairKey
	{
		uint64_t sensor = 0;
		uint64_t visitor = 0;
		bool operator==(const OverlapPairKey& p_other) const
		{
			return sensor == p_other.sensor && visitor == p_other.visitor;
		}
	};
	struct OverlapPairHasher
	{
		static uint32_t hash(const OverlapPairKey& p_key)
		{
			return godot::hash_murmur3_one_32(godot::hash_one_uint64(p_key.visitor), godot::hash_one_uint64(p_key.sensor));
		}
	};
	struct OverlapPair
	{
		KelvoAreaImpl3D* area = nullptr;
		KelvoShapedObjectImpl3D* object = nullptr;
		// The slots of the two shapes, as Godot numbers them.
		int32_t area_shape = 0;
		int32_t object_shape = 0;
		// The area sees the object (Godot's one-way layer rule, monitorable areas only): only
		// counted pairs make the area's counts and calls.
		bool counted = false;
	};
	godot::HashMap<OverlapPairKey, OverlapPair, OverlapPairHasher> overlap_pairs;

	// The queued calls of one pair, found again while the calls of a step are summed.
	struct PendingEventKey
	{
		uint64_t area = 0;
		uint64_t object = 0;
		int32_t object_shape = 0;
		int32_t area_shape = 0;
		bool operator==(const PendingEventKey& p_other) const
		{
			return area == p_other.area && object == p_other.object && object_shape == p_other.object_shape &&
					area_shape == p_other.area_shape;
		}
	};
	struct PendingEventHasher
	{
		static uint32_t hash(const PendingEventKey& p_key)
		{
			uint32_t h = godot::hash_murmur3_one_32(godot::hash_one_uint64(p_key.area));
			h = godot::hash_murmur3_one_32(godot::hash_one_uint64(p_key.object), h);
			h = godot::hash_murmur3_one_32((uint32_t)p_key.object_shape, h);
			return godot::hash_murmur3_one_32((uint32_t)p_key.area_shape, h);
		}
	};
	godot::HashMap<PendingEventKey, uint32_t, PendingEventHasher> pending_event_index;
	// Each area with queued calls, by RID id, to its place in the order of their first call.
	godot::HashMap<uint64_t, uint32_t> pending_area_order;

private:
	void _apply_area_overrides();
	// The overrides of areas already chosen and sorted, then the default area's and the body's own.
	AreaOverrides _combine_area_overrides(const KelvoBodyImpl3D* p_body, const KelvoAreaImpl3D* const* p_areas,
			uint32_t p_area_count) const;
	// Those areas' and the default area's part; the body is asked only for its place, by point gravity.
	AreaOverrides _sum_area_overrides(const KelvoBodyImpl3D* p_body, const KelvoAreaImpl3D* const* p_areas,
			uint32_t p_area_count) const;
	// The body's own damping joins by its damp mode.
	static AreaOverrides _add_body_damping(AreaOverrides p_overrides, const KelvoBodyImpl3D* p_body);
	void _pull_body_events();
	void _pull_sensor_events();
	void _count_in(const OverlapPair& p_pair);
	void _count_out(const OverlapPair& p_pair);
	void _queue_area_event(const OverlapPair& p_pair, godot::PhysicsServer3D::AreaBodyStatus p_status);
	void _clear_pending_area_events();
	void _call_body_queries();
	// Hands the space's sleep rule to its world.
	void _apply_sleep_settings();
};
