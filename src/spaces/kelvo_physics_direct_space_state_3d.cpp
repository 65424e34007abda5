#include "spaces/kelvo_physics_direct_space_state_3d.h"

#include "kelvo_type_conversions.h"
#include "objects/kelvo_area_impl_3d.h"
#include "objects/kelvo_body_impl_3d.h"
#include "objects/kelvo_shaped_object_impl_3d.h"
#include "servers/kelvo_physics_server_3d.h"
#include "shapes/kelvo_box_shape_impl_3d.h"
#include "shapes/kelvo_capsule_shape_impl_3d.h"
#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"
#include "shapes/kelvo_cylinder_shape_impl_3d.h"
#include "shapes/kelvo_shape_impl_3d.h"
#include "shapes/kelvo_shape_proxy.h"
#include "shapes/kelvo_sphere_shape_impl_3d.h"
#include "spaces/kelvo_space_3d.h"

#include "kelvo/collision.h"
#include "kelvo/kelvo.h"
#include "kelvo/math_functions.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/hash_set.hpp>
#include <godot_cpp/templates/local_vector.hpp>

#include <algorithm>
#include <cmath>

using namespace godot;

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
	if (object->is_area() ? !collide_with_areas : !collide_with_bodies)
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
// Through the server that made the space.
KelvoShapeImpl3D* find_query_shape(const KelvoSpace3D& p_space, const RID& p_shape_rid)
{
	return p_space.server != nullptr ? p_space.server->shape_owner.get_or_null(p_shape_rid) : nullptr;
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
		const Vector3&, KELVO_SPACE_STATE_ARG(_intersect_shape, 3), uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
		PhysicsServer3DExtensionShapeResult* p_result_count, int32_t p_max_results)
{
	ERR_FAIL_NULL_V(space, 0);
	const KelvoShapeImpl3D* shape = find_query_shape(*space, p_shape_rid);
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
		const Vector3& p_motion, KELVO_SPACE_STATE_ARG(_cast_motion, 3) p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies,
		bool p_collide_with_areas, float* p_closest_safe, float* p_closest_unsafe, PhysicsServer3DExtensionShapeRestInfo*)
{
	ERR_FAIL_NULL_V(space, false);
	const KelvoShapeImpl3D* shape = find_query_shape(*space, p_shape_rid);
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
		const Vector3&, KELVO_SPACE_STATE_ARG(_collide_shape, 3), uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
		void* p_results, int32_t p_max_results, int32_t* p_result_count)
{
	*p_result_count = 0;
	ERR_FAIL_NULL_V(space, false);
	if (p_max_results <= 0)
	{
		return false;
	}
	const KelvoShapeImpl3D* shape = find_query_shape(*space, p_shape_rid);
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
		const Vector3& p_motion, KELVO_SPACE_STATE_ARG(_rest_info, 3), uint32_t p_collision_mask, bool p_collide_with_bodies,
		bool p_collide_with_areas, PhysicsServer3DExtensionShapeRestInfo* p_rest_info)
{
	ERR_FAIL_NULL_V(space, false);
	const KelvoShapeImpl3D* shape = find_query_shape(*space, p_shape_rid);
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
	if (const KelvoBodyImpl3D* body = object->as_body())
	{
		p_rest_info->linear_velocity = body->get_linear_velocity();
	}
	return true;
}

Vector3 KelvoPhysicsDirectSpaceState3D::_get_closest_point_to_object_volume(const RID& p_object,
		const Vector3& p_point) const
{
	if (space == nullptr || space->server == nullptr)
	{
		return p_point;
	}
	const KelvoShapedObjectImpl3D* object = space->server->_get_shaped_object(p_object);
	if (object == nullptr || KV_IS_NULL(object->body_id))
	{
		return p_point;
	}
	kvVec3 closest = { 0.0f, 0.0f, 0.0f };
	kvBody_GetClosestPoint(object->body_id, to_kv(p_point), &closest);
	return to_godot(closest);
}

// Motion test

namespace
{
constexpr double kMinMotionMargin = 0.001;
constexpr int32_t kMaxRecoveryPasses = 4;
constexpr float kSmall = 1e-5f;
constexpr float kCollisionWindow = 0.001f;
constexpr int32_t kMaxMotionCollisions = 32;

struct MotionCollisionData
{
	KelvoShapedObjectImpl3D* collider = nullptr;
	Vector3 position;
	Vector3 normal;
	float depth = 0.0f;
	float fraction = 1.0f;
	int32_t local_shape = -1;
	int32_t collider_shape = -1;
};

bool approx_equal(float p_a, float p_b)
{
	return p_a == p_b || std::fabs(p_a - p_b) < std::max(kSmall, std::fabs(p_a) * kSmall);
}

// One entry per pair of shapes: the deeper one wins, then the earlier one along the motion.
void append_motion_collision(LocalVector<MotionCollisionData>& p_list, const MotionCollisionData& p_data)
{
	if (p_data.collider == nullptr || p_data.normal.length_squared() < kSmall)
	{
		return;
	}
	for (uint32_t i = 0; i < p_list.size(); ++i)
	{
		MotionCollisionData& e = p_list[i];
		if (e.collider == p_data.collider && e.local_shape == p_data.local_shape &&
				e.collider_shape == p_data.collider_shape)
		{
			if (p_data.depth > e.depth || e.fraction > p_data.fraction)
			{
				e = p_data;
			}
			return;
		}
	}
	p_list.push_back(p_data);
}

// The box push below treats a shape as its bounding box. That holds for a box whose faces line up
// with the world axes; a turned box (a ramp) or any other hull fills much less of its box, and the
// push would shove a character standing on it sideways.
bool is_world_aligned_box(kvShapeId p_shape)
{
	const kvHull* hull = kvShape_GetHull(p_shape);
	if (hull == nullptr)
	{
		return false;
	}
	const kvVec3 e = kvSub(hull->aabb.upperBound, hull->aabb.lowerBound);
	if (!(hull->volume >= 0.999f * e.x * e.y * e.z))
	{
		return false;
	}
	const kvQuat q = kvBody_GetRotation(kvShape_GetBody(p_shape));
	const kvVec3 axes[3] = { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } };
	for (const kvVec3& axis : axes)
	{
		const kvVec3 r = kvRotateVector(q, axis);
		if (std::max({ std::fabs(r.x), std::fabs(r.y), std::fabs(r.z) }) < 0.9999f)
		{
			return false;
		}
	}
	return true;
}

// Meshes, height maps and hulls that are not world-aligned boxes are pushed out along the
// engine's mover planes instead of by the box rule.
bool is_mover_geometry(kvShapeId p_shape)
{
	const kvShapeType type = kvShape_GetType(p_shape);
	if (type == kvShapeType_hull)
	{
		return !is_world_aligned_box(p_shape);
	}
	return type == kvShapeType_heightField || type == kvShapeType_mesh;
}

struct RecoveryContext
{
	const KelvoQueryFilter3D* filter = nullptr;
	kvAABB query_box;
	Vector3 motion;
	Vector3 push;
	int32_t hits = 0;
	int32_t local_shape = 0;
	LocalVector<MotionCollisionData>* collisions = nullptr;
};

// Per axis the push keeps the strongest proposal; on a tie the one that opposes the motion more.
void merge_push_axis(RecoveryContext& p_context, int32_t p_axis, float p_proposal)
{
	const float c = p_context.push[p_axis];
	const float m = p_context.motion[p_axis];
	const float ap = std::fabs(p_proposal);
	const float ac = std::fabs(c);
	if (ap > ac || (approx_equal(ap, ac) && c * m > p_proposal * m))
	{
		p_context.push[p_axis] = p_proposal;
	}
}

bool recovery_result_fcn(kvShapeId p_shape, void* p_context)
{
	RecoveryContext& context = *static_cast<RecoveryContext*>(p_context);
	KelvoShapedObjectImpl3D* object = context.filter->reported_object(p_shape);
	// Shapes the box rule cannot push out of are left to their mover planes.
	if (object == nullptr || is_mover_geometry(p_shape))
	{
		return true;
	}
	const float slop = 4.0f * KV_LINEAR_SLOP;
	kvAABB b = kvShape_GetAABB(p_shape);
	b.lowerBound = kvVec3{ b.lowerBound.x + slop, b.lowerBound.y + slop, b.lowerBound.z + slop };
	b.upperBound = kvVec3{ b.upperBound.x - slop, b.upperBound.y - slop, b.upperBound.z - slop };
	const kvAABB& q = context.query_box;
	const float q_lower[3] = { q.lowerBound.x, q.lowerBound.y, q.lowerBound.z };
	const float q_upper[3] = { q.upperBound.x, q.upperBound.y, q.upperBound.z };
	const float b_lower[3] = { b.lowerBound.x, b.lowerBound.y, b.lowerBound.z };
	const float b_upper[3] = { b.upperBound.x, b.upperBound.y, b.upperBound.z };
	float overlap[3];
	for (int32_t k = 0; k < 3; ++k)
	{
		overlap[k] = std::min(q_upper[k], b_upper[k]) - std::max(q_lower[k], b_lower[k]);
		if (overlap[k] <= kSmall)
		{
			return true;
		}
	}
	int32_t axis = overlap[0] > overlap[1] ? 1 : 0;
	if (overlap[2] < overlap[axis])
	{
		axis = 2;
	}
	const float depth = overlap[axis];
	const float cq = (q_lower[axis] + q_upper[axis]) * 0.5f;
	const float cb = (b_lower[axis] + b_upper[axis]) * 0.5f;
	float sign;
	if (approx_equal(cq, cb))
	{
		sign = context.motion[axis] > 0.0f ? -1.0f : 1.0f;
	}
	else
	{
		sign = cq > cb ? 1.0f : -1.0f;
	}
	merge_push_axis(context, axis, sign * (depth + KV_LINEAR_SLOP));
	context.hits += 1;

	MotionCollisionData data;
	data.collider = object;
	const kvVec3 centre = { (q.lowerBound.x + q.upperBound.x) * 0.5f, (q.lowerBound.y + q.upperBound.y) * 0.5f,
		(q.lowerBound.z + q.upperBound.z) * 0.5f };
	data.position = to_godot(kvShape_GetClosestPoint(p_shape, centre));
	data.normal[axis] = sign;
	data.depth = depth;
	data.fraction = 1.0f;
	data.local_shape = context.local_shape;
	data.collider_shape = find_kelvo_shape_index(object, p_shape);
	append_motion_collision(*context.collisions, data);
	return true;
}

// The mover keeps this much room above mesh and height-map floors: more than the cast's contact
// distance, so the next cast from there sees the floor coming instead of starting inside it.
float mover_skin(float p_margin)
{
	return p_margin + 2.0f * KV_LINEAR_SLOP;
}

bool mover_plane_fcn(kvShapeId p_shape, const kvPlaneResult* p_planes, int32_t p_count, void* p_context)
{
	RecoveryContext& context = *static_cast<RecoveryContext*>(p_context);
	if (!is_mover_geometry(p_shape))
	{
		return true;
	}
	KelvoShapedObjectImpl3D* object = context.filter->reported_object(p_shape);
	if (object == nullptr)
	{
		return true;
	}
	// Closer than a slop to the skin counts as resting there.
	const int32_t collider_shape = find_kelvo_shape_index(object, p_shape);
	for (int32_t i = 0; i < p_count; ++i)
	{
		const kvPlaneResult& plane = p_planes[i];
		if (plane.plane.offset <= KV_LINEAR_SLOP)
		{
			continue;
		}
		const Vector3 normal = to_godot(plane.plane.normal);
		const Vector3 proposal = normal * plane.plane.offset;
		for (int32_t k = 0; k < 3; ++k)
		{
			if (proposal[k] != 0.0f)
			{
				merge_push_axis(context, k, proposal[k]);
			}
		}
		context.hits += 1;

		MotionCollisionData data;
		data.collider = object;
		data.position = to_godot(plane.point);
		data.normal = normal;
		data.depth = plane.plane.offset;
		data.fraction = 1.0f;
		data.local_shape = context.local_shape;
		data.collider_shape = collider_shape;
		append_motion_collision(*context.collisions, data);
	}
	return true;
}

// A capsule within the body's shape, its radius grown by the skin, for the mover planes.
bool make_shape_mover(kvCapsule& r_mover, const KelvoShapeImpl3D& p_shape, const Transform3D& p_transform, float p_skin)
{
	const KelvoShapeImpl3D::DataLock lock(p_shape);
	Vector3 half_axis;
	float radius = 0.0f;
	switch (p_shape.get_type())
	{
		case PhysicsServer3D::SHAPE_SPHERE:
			radius = static_cast<const KelvoSphereShapeImpl3D&>(p_shape).radius;
			break;
		case PhysicsServer3D::SHAPE_CAPSULE:
		{
			const KelvoCapsuleShapeImpl3D& capsule = static_cast<const KelvoCapsuleShapeImpl3D&>(p_shape);
			radius = capsule.radius;
			half_axis.y = std::max(capsule.height * 0.5f - capsule.radius, 0.0f);
			break;
		}
		case PhysicsServer3D::SHAPE_CYLINDER:
		{
			const KelvoCylinderShapeImpl3D& cylinder = static_cast<const KelvoCylinderShapeImpl3D&>(p_shape);
			radius = std::min(cylinder.radius, cylinder.height * 0.5f);
			half_axis.y = cylinder.height * 0.5f - radius;
			break;
		}
		case PhysicsServer3D::SHAPE_BOX:
		case PhysicsServer3D::SHAPE_CONVEX_POLYGON:
		{
			const AABB box = p_shape.get_aabb();
			const Vector3 h = box.size * 0.5f;
			// Along the longest side, as thick as the narrower of the other two.
			const int32_t axis = h.x >= h.y ? (h.x >= h.z ? 0 : 2) : (h.y >= h.z ? 1 : 2);
			radius = std::min(h[(axis + 1) % 3], h[(axis + 2) % 3]);
			half_axis[axis] = h[axis] - radius;
			const Vector3 centre = box.position + h;
			const Vector3 a = p_transform.xform(centre + half_axis);
			const Vector3 b = p_transform.xform(centre - half_axis);
			r_mover = kvCapsule{ to_kv(a), to_kv(b), radius + p_skin };
			return radius > 0.0f;
		}
		default:
			return false;
	}
	const Vector3 a = p_transform.xform(half_axis);
	const Vector3 b = p_transform.xform(-half_axis);
	r_mover = kvCapsule{ to_kv(a), to_kv(b), radius + p_skin };
	return radius > 0.0f;
}

struct CastContext
{
	const KelvoQueryFilter3D* filter = nullptr;
	LocalVector<MotionCollisionData>* collisions = nullptr;
	bool hit = false;
	MotionCollisionData best;
};

float motion_cast_result_fcn(kvShapeId p_shape, kvVec3 p_point, kvVec3 p_normal, float p_fraction, uint64_t,
		int32_t, int32_t, void* p_context)
{
	CastContext& context = *static_cast<CastContext*>(p_context);
	KelvoShapedObjectImpl3D* object = context.filter->reported_object(p_shape);
	if (object == nullptr)
	{
		return -1.0f;
	}
	const Vector3 normal = to_godot(p_normal);
	// A start contact without a usable normal says nothing about the way ahead.
	if (p_fraction <= kSmall && normal.length_squared() < 0.25f)
	{
		return -1.0f;
	}
	MotionCollisionData data;
	data.collider = object;
	data.position = to_godot(p_point);
	data.normal = normal;
	data.depth = 0.0f;
	data.fraction = p_fraction;
	data.local_shape = context.best.local_shape;
	data.collider_shape = find_kelvo_shape_index(object, p_shape);
	append_motion_collision(*context.collisions, data);
	if (context.hit && context.best.fraction <= p_fraction)
	{
		return context.best.fraction;
	}
	context.hit = true;
	context.best = data;
	return p_fraction;
}

kvAABB proxy_query_box(const kvShapeProxy& p_proxy)
{
	kvVec3 lower = p_proxy.points[0];
	kvVec3 upper = p_proxy.points[0];
	for (int32_t i = 1; i < p_proxy.count; ++i)
	{
		const kvVec3& p = p_proxy.points[i];
		lower = kvVec3{ std::min(lower.x, p.x), std::min(lower.y, p.y), std::min(lower.z, p.z) };
		upper = kvVec3{ std::max(upper.x, p.x), std::max(upper.y, p.y), std::max(upper.z, p.z) };
	}
	const float r = p_proxy.radius;
	return kvAABB{ { lower.x - r, lower.y - r, lower.z - r }, { upper.x + r, upper.y + r, upper.z + r } };
}

bool takes_part(const KelvoShapedObjectImpl3D& p_object, int32_t p_index)
{
	return !p_object.is_shape_disabled(p_index) && p_object.get_shape(p_index) != nullptr;
}
} // namespace

bool KelvoPhysicsDirectSpaceState3D::test_body_motion(KelvoShapedObjectImpl3D& p_object, const Transform3D& p_from,
		const Vector3& p_motion, double p_margin, int32_t p_max_collisions, bool p_recovery_as_collision,
		PhysicsServer3DExtensionMotionResult* p_result) const
{
	ERR_FAIL_NULL_V(space, false);
	ERR_FAIL_NULL_V(p_result, false);

	p_result->travel = Vector3();
	p_result->remainder = p_motion;
	p_result->collision_depth = 0.0f;
	p_result->collision_safe_fraction = 1.0f;
	p_result->collision_unsafe_fraction = 1.0f;
	p_result->collision_count = 0;

	const int32_t shape_count = p_object.get_shape_count();
	if (shape_count == 0)
	{
		p_result->travel = p_motion;
		p_result->remainder = Vector3();
		return false;
	}

	// Areas never block a motion; the body itself and its exceptions neither.
	KelvoQueryFilter3D filter(p_object.collision_mask, true, false, nullptr);
	filter.excluded.insert(p_object.rid);
	if (const KelvoBodyImpl3D* body = p_object.as_body())
	{
		for (const KeyValue<RID, KelvoFilterJointImpl3D*>& exception : body->collision_exceptions)
		{
			filter.excluded.insert(exception.key);
		}
	}
	const double margin = p_margin > kMinMotionMargin ? p_margin : kMinMotionMargin;
	const kvWorldId world = space->world;
	const kvVec3 zero = { 0.0f, 0.0f, 0.0f };
	const float skin = mover_skin((float)margin);

	Transform3D current = p_from;
	bool pushed_out = false;
	bool any_proxy = false;
	LocalVector<MotionCollisionData> recovery_collisions;
	for (int32_t pass = 0; pass < kMaxRecoveryPasses; ++pass)
	{
		RecoveryContext context;
		context.filter = &filter;
		context.motion = p_motion;
		context.collisions = &recovery_collisions;
		for (int32_t i = 0; i < shape_count; ++i)
		{
			if (!takes_part(p_object, i))
			{
				continue;
			}
			const KelvoShapeImpl3D* shape = p_object.get_shape(i);
			const Transform3D shape_transform = current * p_object.get_shape_transform(i);
			const KelvoShapeProxy3D proxy(shape, shape_transform, margin);
			if (!proxy.valid)
			{
				continue;
			}
			any_proxy = true;
			context.local_shape = i;
			context.query_box = proxy_query_box(proxy.proxy);
			kvWorld_OverlapShape(world, zero, &proxy.proxy, filter.filter, recovery_result_fcn, &context);
			kvCapsule mover;
			if (make_shape_mover(mover, *shape, shape_transform, skin))
			{
				kvWorld_CollideMover(world, zero, &mover, filter.filter, mover_plane_fcn, &context);
			}
		}
		if (context.hits == 0 || context.push.length_squared() <= kSmall)
		{
			break;
		}
		current.origin += context.push;
		pushed_out = true;
	}

	if (!any_proxy)
	{
		p_result->travel = p_motion;
		p_result->remainder = Vector3();
		return false;
	}

	LocalVector<MotionCollisionData> cast_collisions;
	bool has_best = false;
	MotionCollisionData best;
	if (!p_motion.is_zero_approx())
	{
		const kvVec3 translation = to_kv(p_motion);
		for (int32_t i = 0; i < shape_count; ++i)
		{
			if (!takes_part(p_object, i))
			{
				continue;
			}
			const KelvoShapeProxy3D proxy(p_object.get_shape(i), current * p_object.get_shape_transform(i), margin);
			if (!proxy.valid)
			{
				continue;
			}
			CastContext context;
			context.filter = &filter;
			context.collisions = &cast_collisions;
			context.best.local_shape = i;
			kvWorld_CastShape(world, zero, &proxy.proxy, translation, filter.filter, motion_cast_result_fcn, &context);
			if (context.hit && (!has_best || best.fraction > context.best.fraction))
			{
				has_best = true;
				best = context.best;
			}
		}
	}

	const Vector3 recovery_offset = current.origin - p_from.origin;
	LocalVector<MotionCollisionData> collisions;
	bool collided;
	if (!has_best)
	{
		p_result->travel = recovery_offset + p_motion;
		p_result->remainder = Vector3();
		collided = p_recovery_as_collision && pushed_out;
		if (!collided)
		{
			return false;
		}
		for (const MotionCollisionData& c : recovery_collisions)
		{
			append_motion_collision(collisions, c);
		}
	}
	else
	{
		const float unsafe = best.fraction;
		const float length = (float)p_motion.length();
		float safe = unsafe;
		if (length > kSmall)
		{
			// Back off from the contact by the margin, at least a slop, along the motion.
			const float back_off = std::max((float)margin, KV_LINEAR_SLOP);
			safe = unsafe - std::min(1.0f, back_off / length);
		}
		if (safe < 0.0f)
		{
			safe = 0.0f;
		}
		p_result->travel = recovery_offset + p_motion * safe;
		p_result->remainder = p_motion * (1.0f - safe);
		p_result->collision_safe_fraction = safe;
		p_result->collision_unsafe_fraction = unsafe;
		collided = true;
		append_motion_collision(collisions, best);
		for (const MotionCollisionData& c : cast_collisions)
		{
			if (c.fraction <= unsafe + kCollisionWindow)
			{
				append_motion_collision(collisions, c);
			}
		}
		if (p_recovery_as_collision && pushed_out)
		{
			for (const MotionCollisionData& c : recovery_collisions)
			{
				append_motion_collision(collisions, c);
			}
		}
	}

	// Deepest first; equal depths by the earlier fraction.
	for (uint32_t i = 0; i < collisions.size(); ++i)
	{
		uint32_t pick = i;
		for (uint32_t j = i + 1; j < collisions.size(); ++j)
		{
			const MotionCollisionData& c = collisions[j];
			const MotionCollisionData& b = collisions[pick];
			if (approx_equal(c.depth, b.depth) ? c.fraction < b.fraction : c.depth > b.depth)
			{
				pick = j;
			}
		}
		if (pick != i)
		{
			std::swap(collisions[i], collisions[pick]);
		}
	}

	const int32_t count = std::max(0, std::min({ p_max_collisions, kMaxMotionCollisions, (int32_t)collisions.size() }));
	float deepest = 0.0f;
	for (int32_t k = 0; k < count; ++k)
	{
		const MotionCollisionData& c = collisions[k];
		PhysicsServer3DExtensionMotionCollision& out = p_result->collisions[k];
		out.position = c.position;
		out.normal = c.normal.length_squared() > 0.0f ? c.normal.normalized() : Vector3();
		out.depth = c.depth;
		out.local_shape = c.local_shape;
		out.collider_id = c.collider->instance_id;
		out.collider = c.collider->rid;
		out.collider_shape = c.collider_shape;
		if (const KelvoBodyImpl3D* body = c.collider->as_body())
		{
			const Vector3 w = body->get_angular_velocity();
			const Transform3D t = body->get_transform();
			out.collider_angular_velocity = w;
			out.collider_velocity = body->get_linear_velocity() + w.cross(c.position - t.xform(body->get_center_of_mass()));
		}
		deepest = std::max(deepest, c.depth);
	}
	p_result->collision_depth = deepest;
	p_result->collision_count = count;
	return collided;
}
