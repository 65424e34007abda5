#include "spaces/kelvo_physics_direct_space_state_3d.h"

#include "kelvo_area_impl_3d.h"
#include "kelvo_body_impl_3d.h"
#include "kelvo_shape_proxy.h"
#include "kelvo_space_3d.h"
#include "objects/kelvo_shaped_object_impl_3d.h"
#include "servers/kelvo_physics_server_3d.h"

#include "kelvo/collision.h"
#include "kelvo/math_functions.h"

#include <godot_cpp/core/error_macros.hpp>

#include <algorithm>
#include <cmath>

// Query filter

KelvoQueryFilter3D::KelvoQueryFilter3D(uint32_t p_collision_mask, bool p_collide_with_bodies,
		bool p_collide_with_areas, const KelvoPhysicsDirectSpaceState3D* p_space_state) :
		filter(kvDefaultQueryFilter()),
		space_state(p_space_state),
		collide_with_bodies(p_collide_with_bodies),
		collide_with_areas(p_collide_with_areas)
{
	// Against the shapes' (mask << 32) | layer: the query's mask meets the object's layer.
	filter.categoryBits = (uint64_t)p_collision_mask << 32;
	filter.maskBits = p_collision_mask;
}

bool KelvoQueryFilter3D::should_report(const KelvoShapedObjectImpl3D* p_object) const
{
	if (excluded.has(p_object->rid))
	{
		return false;
	}
	return space_state == nullptr || !space_state->is_body_excluded_from_query(p_object->rid);
}

KelvoShapedObjectImpl3D* KelvoQueryFilter3D::reported_object(kvShapeId p_shape) const
{
	auto* object = static_cast<KelvoShapedObjectImpl3D*>(kvBody_GetUserData(kvShape_GetBody(p_shape)));
	if (object == nullptr)
	{
		return nullptr;
	}
	const bool is_area = dynamic_cast<KelvoAreaImpl3D*>(object) != nullptr;
	if (is_area ? !collide_with_areas : !collide_with_bodies)
	{
		return nullptr;
	}
	return should_report(object) ? object : nullptr;
}

int32_t find_kelvo_shape_index(const KelvoShapedObjectImpl3D* p_object, kvShapeId p_shape)
{
	for (int32_t i = 0; i < p_object->get_shape_count(); ++i)
	{
		if (!p_object->has_shape_id(i))
		{
			continue;
		}
		const kvShapeId id = p_object->get_shape_id(i);
		if (id.index1 == p_shape.index1 && id.world0 == p_shape.world0 && id.generation == p_shape.generation)
		{
			return i;
		}
	}
	return -1;
}

float kelvo_safe_fraction(float p_unsafe, const Vector3& p_motion, double p_margin)
{
	// Written so that a NaN margin also takes the smallest one.
	const double margin = p_margin > 0.001 ? p_margin : 0.001;
	const float length = std::sqrt(p_motion.x * p_motion.x + p_motion.y * p_motion.y + p_motion.z * p_motion.z);
	float safe = p_unsafe;
	if (length > 1e-5f)
	{
		const float back_off = std::max((float)margin, KV_LINEAR_SLOP);
		safe = p_unsafe - std::min(1.0f, back_off / length);
	}
	return safe < 0.0f ? 0.0f : safe;
}

// Queries

namespace
{
KelvoShapeImpl3D* find_query_shape(const RID& p_shape_rid)
{
	KelvoPhysicsServer3D* server = KelvoPhysicsServer3D::singleton;
	return server != nullptr ? server->shape_owner.get_or_null(p_shape_rid) : nullptr;
}

kvVec3 to_kv(const Vector3& p_vector)
{
	return kvVec3{ p_vector.x, p_vector.y, p_vector.z };
}

Vector3 to_godot(kvVec3 p_vector)
{
	return Vector3(p_vector.x, p_vector.y, p_vector.z);
}

// The closest reported hit of a ray or a shape cast.
struct ClosestHitContext
{
	const KelvoQueryFilter3D* filter = nullptr;
	bool hit = false;
	kvShapeId shape = kv_nullShapeId;
	kvVec3 point = { 0.0f, 0.0f, 0.0f };
	kvVec3 normal = { 0.0f, 0.0f, 0.0f };
	float fraction = 1.0f;
};

float closest_hit_fcn(kvShapeId p_shape, kvVec3 p_point, kvVec3 p_normal, float p_fraction, uint64_t, int32_t,
		int32_t, void* p_context)
{
	auto* context = static_cast<ClosestHitContext*>(p_context);
	if (context->filter->reported_object(p_shape) == nullptr)
	{
		return -1.0f;
	}
	context->hit = true;
	context->shape = p_shape;
	context->point = p_point;
	context->normal = p_normal;
	context->fraction = p_fraction;
	// Clipping the cast here leaves only hits at this fraction or closer to come.
	return p_fraction;
}

struct ShapeResultContext
{
	const KelvoQueryFilter3D* filter = nullptr;
	PhysicsServer3DExtensionShapeResult* results = nullptr;
	int32_t max_results = 0;
	int32_t count = 0;
};

bool shape_result_fcn(kvShapeId p_shape, void* p_context)
{
	auto* context = static_cast<ShapeResultContext*>(p_context);
	if (context->count >= context->max_results)
	{
		return false;
	}
	const KelvoShapedObjectImpl3D* object = context->filter->reported_object(p_shape);
	if (object == nullptr)
	{
		return true;
	}
	PhysicsServer3DExtensionShapeResult& result = context->results[context->count];
	result.rid = object->rid;
	result.collider_id = object->instance_id;
	result.shape = 0;
	context->count += 1;
	return true;
}

struct CollideShapeContext
{
	const KelvoQueryFilter3D* filter = nullptr;
	const kvShapeProxy* proxy = nullptr;
	Vector3* results = nullptr;
	int32_t max_results = 0;
	int32_t count = 0;
};

bool collide_shape_fcn(kvShapeId p_shape, void* p_context)
{
	auto* context = static_cast<CollideShapeContext*>(p_context);
	if (context->count >= context->max_results)
	{
		return false;
	}
	const KelvoShapedObjectImpl3D* object = context->filter->reported_object(p_shape);
	if (object == nullptr)
	{
		return true;
	}
	const int32_t index = find_kelvo_shape_index(object, p_shape);
	if (index < 0)
	{
		return true;
	}
	const KelvoShapeProxy3D other(object->get_shape(index),
			object->get_transform() * object->get_shape_transform(index), 0.0);
	if (!other.valid)
	{
		// Concave kinds have no convex proxy to measure against.
		return true;
	}
	kvDistanceInput input = {};
	input.proxyA = *context->proxy;
	input.proxyB = other.proxy;
	input.transform = kvTransform_identity;
	input.useRadii = true;
	kvSimplexCache cache = {};
	const kvDistanceOutput output = kvShapeDistance(&input, &cache, nullptr, 0);
	context->results[2 * context->count] = to_godot(output.pointA);
	context->results[2 * context->count + 1] = to_godot(output.pointB);
	context->count += 1;
	return true;
}
bool first_reported_fcn(kvShapeId p_shape, void* p_context)
{
	auto* context = static_cast<ClosestHitContext*>(p_context);
	if (context->filter->reported_object(p_shape) == nullptr)
	{
		return true;
	}
	context->hit = true;
	return false;
}

bool overlaps_reported(kvWorldId p_world, const kvShapeProxy& p_proxy, const KelvoQueryFilter3D& p_filter,
		const Vector3& p_offset)
{
	ClosestHitContext context;
	context.filter = &p_filter;
	// The points are in world space, so the origin moves the whole proxy.
	kvWorld_OverlapShape(p_world, to_kv(p_offset), &p_proxy, p_filter.filter, first_reported_fcn, &context);
	return context.hit;
}

// Backs off from the cast's contact as the motion test does, plus the slop by which the engine's
// cast lets shapes come into each other; a grazing motion needs more, so the safe position is
// checked and the back-off doubled until nothing is touched there.
float find_safe_fraction(kvWorldId p_world, const kvShapeProxy& p_proxy, const KelvoQueryFilter3D& p_filter,
		const Vector3& p_motion, float p_unsafe, double p_margin)
{
	double back_off = (p_margin > 0.0 ? p_margin : 0.0) + 2.0 * (double)KV_LINEAR_SLOP;
	for (int32_t attempt = 0; attempt < 6; ++attempt)
	{
		const float safe = kelvo_safe_fraction(p_unsafe, p_motion, back_off);
		if (safe <= 0.0f || !overlaps_reported(p_world, p_proxy, p_filter, p_motion * safe))
		{
			return safe;
		}
		back_off *= 2.0;
	}
	return 0.0f;
}
} // namespace

bool KelvoPhysicsDirectSpaceState3D::_intersect_ray(const Vector3& p_from, const Vector3& p_to,
		uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, bool, bool, bool,
		PhysicsServer3DExtensionRayResult* p_result)
{
	ERR_FAIL_NULL_V(space, false);
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	ClosestHitContext context;
	context.filter = &filter;
	kvWorld_CastRay(space->world, to_kv(p_from), to_kv(p_to - p_from), filter.filter, closest_hit_fcn, &context);
	if (!context.hit)
	{
		return false;
	}
	const auto* object = static_cast<const KelvoShapedObjectImpl3D*>(kvBody_GetUserData(kvShape_GetBody(context.shape)));
	if (object == nullptr)
	{
		return false;
	}
	p_result->position = to_godot(context.point);
	p_result->normal = to_godot(context.normal);
	p_result->rid = object->rid;
	p_result->collider_id = object->instance_id;
	p_result->shape = 0;
	return true;
}

int32_t KelvoPhysicsDirectSpaceState3D::_intersect_point(const Vector3& p_position, uint32_t p_collision_mask,
		bool p_collide_with_bodies, bool p_collide_with_areas, PhysicsServer3DExtensionShapeResult* p_results,
		int32_t p_max_results)
{
	ERR_FAIL_NULL_V(space, 0);
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	const kvVec3 point = to_kv(p_position);
	const kvShapeProxy proxy = { &point, 1, 0.0f };
	ShapeResultContext context;
	context.filter = &filter;
	context.results = p_results;
	context.max_results = p_max_results;
	kvWorld_OverlapShape(space->world, kvVec3{ 0.0f, 0.0f, 0.0f }, &proxy, filter.filter, shape_result_fcn, &context);
	return context.count;
}

int32_t KelvoPhysicsDirectSpaceState3D::_intersect_shape(const RID& p_shape_rid, const Transform3D& p_transform,
		const Vector3&, double, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
		PhysicsServer3DExtensionShapeResult* p_result_count, int32_t p_max_results)
{
	ERR_FAIL_NULL_V(space, 0);
	const KelvoShapeImpl3D* shape = find_query_shape(p_shape_rid);
	ERR_FAIL_NULL_V(shape, 0);
	const KelvoShapeProxy3D query(shape, p_transform, 0.0);
	if (!query.valid)
	{
		return 0;
	}
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	ShapeResultContext context;
	context.filter = &filter;
	context.results = p_result_count;
	context.max_results = p_max_results;
	kvWorld_OverlapShape(space->world, kvVec3{ 0.0f, 0.0f, 0.0f }, &query.proxy, filter.filter, shape_result_fcn,
			&context);
	return context.count;
}

bool KelvoPhysicsDirectSpaceState3D::_cast_motion(const RID& p_shape_rid, const Transform3D& p_transform,
		const Vector3& p_motion, double p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies,
		bool p_collide_with_areas, float* p_closest_safe, float* p_closest_unsafe, PhysicsServer3DExtensionShapeRestInfo*)
{
	ERR_FAIL_NULL_V(space, false);
	const KelvoShapeImpl3D* shape = find_query_shape(p_shape_rid);
	ERR_FAIL_NULL_V(shape, false);
	const KelvoShapeProxy3D query(shape, p_transform, 0.0);
	if (!query.valid)
	{
		*p_closest_safe = 1.0f;
		*p_closest_unsafe = 1.0f;
		return false;
	}
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	ClosestHitContext context;
	context.filter = &filter;
	kvWorld_CastShape(space->world, kvVec3{ 0.0f, 0.0f, 0.0f }, &query.proxy, to_kv(p_motion), filter.filter,
			closest_hit_fcn, &context);
	if (!context.hit)
	{
		*p_closest_safe = 1.0f;
		*p_closest_unsafe = 1.0f;
		return false;
	}
	*p_closest_unsafe = context.fraction;
	*p_closest_safe = find_safe_fraction(space->world, query.proxy, filter, p_motion, context.fraction, p_margin);
	return true;
}

bool KelvoPhysicsDirectSpaceState3D::_collide_shape(const RID& p_shape_rid, const Transform3D& p_transform,
		const Vector3&, double, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
		void* p_results, int32_t p_max_results, int32_t* p_result_count)
{
	*p_result_count = 0;
	ERR_FAIL_NULL_V(space, false);
	if (p_max_results <= 0)
	{
		return false;
	}
	const KelvoShapeImpl3D* shape = find_query_shape(p_shape_rid);
	ERR_FAIL_NULL_V(shape, false);
	const KelvoShapeProxy3D query(shape, p_transform, 0.0);
	if (!query.valid)
	{
		return false;
	}
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	CollideShapeContext context;
	context.filter = &filter;
	context.proxy = &query.proxy;
	context.results = static_cast<Vector3*>(p_results);
	context.max_results = p_max_results;
	kvWorld_OverlapShape(space->world, kvVec3{ 0.0f, 0.0f, 0.0f }, &query.proxy, filter.filter, collide_shape_fcn,
			&context);
	*p_result_count = context.count;
	return context.count > 0;
}

bool KelvoPhysicsDirectSpaceState3D::_rest_info(const RID& p_shape_rid, const Transform3D& p_transform,
		const Vector3& p_motion, double, uint32_t p_collision_mask, bool p_collide_with_bodies,
		bool p_collide_with_areas, PhysicsServer3DExtensionShapeRestInfo* p_rest_info)
{
	ERR_FAIL_NULL_V(space, false);
	const KelvoShapeImpl3D* shape = find_query_shape(p_shape_rid);
	ERR_FAIL_NULL_V(shape, false);
	const KelvoShapeProxy3D query(shape, p_transform, 0.0);
	if (!query.valid)
	{
		return false;
	}
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	ClosestHitContext context;
	context.filter = &filter;
	kvWorld_CastShape(space->world, kvVec3{ 0.0f, 0.0f, 0.0f }, &query.proxy, to_kv(p_motion), filter.filter,
			closest_hit_fcn, &context);
	if (!context.hit)
	{
		return false;
	}
	auto* object = static_cast<KelvoShapedObjectImpl3D*>(kvBody_GetUserData(kvShape_GetBody(context.shape)));
	if (object == nullptr)
	{
		return false;
	}
	p_rest_info->point = to_godot(context.point);
	p_rest_info->normal = to_godot(context.normal);
	p_rest_info->rid = object->rid;
	p_rest_info->collider_id = object->instance_id;
	p_rest_info->shape = 0;
	if (const auto* body = dynamic_cast<const KelvoBodyImpl3D*>(object))
	{
		p_rest_info->linear_velocity = body->get_linear_velocity();
	}
	return true;
}

Vector3 KelvoPhysicsDirectSpaceState3D::_get_closest_point_to_object_volume(const RID& p_object,
		const Vector3& p_point) const
{
	KelvoPhysicsServer3D* server = KelvoPhysicsServer3D::singleton;
	if (server == nullptr)
	{
		return p_point;
	}
	const KelvoShapedObjectImpl3D* object = server->body_owner.get_or_null(p_object);
	if (object == nullptr)
	{
		object = server->area_owner.get_or_null(p_object);
	}
	if (object == nullptr || KV_IS_NULL(object->body_id))
	{
		return p_point;
	}
	kvVec3 closest = { 0.0f, 0.0f, 0.0f };
	kvBody_GetClosestPoint(object->body_id, to_kv(p_point), &closest);
	return to_godot(closest);
}
