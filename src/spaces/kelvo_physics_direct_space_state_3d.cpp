#include "spaces/kelvo_physics_direct_space_state_3d.h"

// The queries find nothing until they are built on the engine's world queries.

bool KelvoPhysicsDirectSpaceState3D::_intersect_ray(const Vector3&, const Vector3&, uint32_t, bool, bool, bool, bool,
		bool, PhysicsServer3DExtensionRayResult*)
{
	return false;
}

int32_t KelvoPhysicsDirectSpaceState3D::_intersect_point(const Vector3&, uint32_t, bool, bool,
		PhysicsServer3DExtensionShapeResult*, int32_t)
{
	return 0;
}

int32_t KelvoPhysicsDirectSpaceState3D::_intersect_shape(const RID&, const Transform3D&, const Vector3&, double,
		uint32_t, bool, bool, PhysicsServer3DExtensionShapeResult*, int32_t)
{
	return 0;
}

bool KelvoPhysicsDirectSpaceState3D::_cast_motion(const RID&, const Transform3D&, const Vector3&, double, uint32_t,
		bool, bool, float*, float*, PhysicsServer3DExtensionShapeRestInfo*)
{
	return false;
}

bool KelvoPhysicsDirectSpaceState3D::_collide_shape(const RID&, const Transform3D&, const Vector3&, double, uint32_t,
		bool, bool, void*, int32_t, int32_t*)
{
	return false;
}

bool KelvoPhysicsDirectSpaceState3D::_rest_info(const RID&, const Transform3D&, const Vector3&, double, uint32_t,
		bool, bool, PhysicsServer3DExtensionShapeRestInfo*)
{
	return false;
}

Vector3 KelvoPhysicsDirectSpaceState3D::_get_closest_point_to_object_volume(const RID&, const Vector3&) const
{
	return Vector3();
}

// Motion test

#include "kelvo_area_impl_3d.h"
#include "kelvo_body_impl_3d.h"
#include "kelvo_shape_impl_3d.h"
#include "kelvo_shape_proxy.h"
#include "kelvo_space_3d.h"
#include "objects/kelvo_shaped_object_impl_3d.h"
#include "shapes/kelvo_box_shape_impl_3d.h"
#include "shapes/kelvo_capsule_shape_impl_3d.h"
#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"
#include "shapes/kelvo_cylinder_shape_impl_3d.h"
#include "shapes/kelvo_sphere_shape_impl_3d.h"

#include "kelvo/kelvo.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/hash_set.hpp>
#include <godot_cpp/templates/local_vector.hpp>

#include <algorithm>
#include <cmath>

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

// The body's own RID and its collision exceptions never block it.
struct MotionFilter
{
	kvQueryFilter filter;
	HashSet<RID> excluded;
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

// The object an engine shape belongs to when the motion test may report it, else null.
KelvoShapedObjectImpl3D* motion_object(const MotionFilter& p_filter, kvShapeId p_shape)
{
	KelvoShapedObjectImpl3D* object = static_cast<KelvoShapedObjectImpl3D*>(kvBody_GetUserData(kvShape_GetBody(p_shape)));
	if (object == nullptr || dynamic_cast<KelvoAreaImpl3D*>(object) != nullptr)
	{
		return nullptr;
	}
	return p_filter.excluded.has(object->rid) ? nullptr : object;
}

int32_t find_collider_shape(const KelvoShapedObjectImpl3D& p_object, kvShapeId p_shape)
{
	for (int32_t j = 0; j < p_object.get_shape_count(); ++j)
	{
		if (!p_object.has_shape_id(j))
		{
			continue;
		}
		const kvShapeId id = p_object.get_shape_id(j);
		if (id.index1 == p_shape.index1 && id.world0 == p_shape.world0 && id.generation == p_shape.generation)
		{
			return j;
		}
	}
	return -1;
}

Vector3 to_vector3(const kvVec3& p_v)
{
	return Vector3(p_v.x, p_v.y, p_v.z);
}

bool is_mover_geometry(kvShapeId p_shape)
{
	const kvShapeType type = kvShape_GetType(p_shape);
	return type == kvShapeType_heightField || type == kvShapeType_mesh;
}

struct RecoveryContext
{
	const MotionFilter* filter = nullptr;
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
	KelvoShapedObjectImpl3D* object = motion_object(*context.filter, p_shape);
	// Meshes and height maps have no box to be pushed out of; their mover planes do that.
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
	data.position = to_vector3(kvShape_GetClosestPoint(p_shape, centre));
	data.normal[axis] = sign;
	data.depth = depth;
	data.fraction = 1.0f;
	data.local_shape = context.local_shape;
	data.collider_shape = find_collider_shape(*object, p_shape);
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
	KelvoShapedObjectImpl3D* object = motion_object(*context.filter, p_shape);
	if (object == nullptr)
	{
		return true;
	}
	// Closer than a slop to the skin counts as resting there.
	const int32_t collider_shape = find_collider_shape(*object, p_shape);
	for (int32_t i = 0; i < p_count; ++i)
	{
		const kvPlaneResult& plane = p_planes[i];
		if (plane.plane.offset <= KV_LINEAR_SLOP)
		{
			continue;
		}
		const Vector3 normal = to_vector3(plane.plane.normal);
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
		data.position = to_vector3(plane.point);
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
			r_mover = kvCapsule{ { a.x, a.y, a.z }, { b.x, b.y, b.z }, radius + p_skin };
			return radius > 0.0f;
		}
		default:
			return false;
	}
	const Vector3 a = p_transform.xform(half_axis);
	const Vector3 b = p_transform.xform(-half_axis);
	r_mover = kvCapsule{ { a.x, a.y, a.z }, { b.x, b.y, b.z }, radius + p_skin };
	return radius > 0.0f;
}

struct CastContext
{
	const MotionFilter* filter = nullptr;
	LocalVector<MotionCollisionData>* collisions = nullptr;
	bool hit = false;
	MotionCollisionData best;
};

float motion_cast_result_fcn(kvShapeId p_shape, kvVec3 p_point, kvVec3 p_normal, float p_fraction, uint64_t,
		int32_t, int32_t, void* p_context)
{
	CastContext& context = *static_cast<CastContext*>(p_context);
	KelvoShapedObjectImpl3D* object = motion_object(*context.filter, p_shape);
	if (object == nullptr)
	{
		return -1.0f;
	}
	const Vector3 normal = to_vector3(p_normal);
	// A start contact without a usable normal says nothing about the way ahead.
	if (p_fraction <= kSmall && normal.length_squared() < 0.25f)
	{
		return -1.0f;
	}
	MotionCollisionData data;
	data.collider = object;
	data.position = to_vector3(p_point);
	data.normal = normal;
	data.depth = 0.0f;
	data.fraction = p_fraction;
	data.local_shape = context.best.local_shape;
	data.collider_shape = find_collider_shape(*object, p_shape);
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

	MotionFilter filter;
	filter.filter = kvDefaultQueryFilter();
	filter.filter.categoryBits = (uint64_t)p_object.collision_mask << 32;
	filter.filter.maskBits = p_object.collision_mask;
	filter.excluded.insert(p_object.rid);
	if (const KelvoBodyImpl3D* body = dynamic_cast<const KelvoBodyImpl3D*>(&p_object))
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
		const kvVec3 translation = { p_motion.x, p_motion.y, p_motion.z };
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
		if (const KelvoBodyImpl3D* body = dynamic_cast<const KelvoBodyImpl3D*>(c.collider))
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
