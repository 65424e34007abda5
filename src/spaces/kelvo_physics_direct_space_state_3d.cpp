#include "spaces/kelvo_physics_direct_space_state_3d.h"

#include "kelvo_type_conversions.h"
#include "objects/kelvo_area_impl_3d.h"
#include "objects/kelvo_body_impl_3d.h"
#include "objects/kelvo_shaped_object_impl_3d.h"
#include "servers/kelvo_physics_server_3d.h"
#include "shapes/kelvo_shape_impl_3d.h"
#include "shapes/kelvo_shape_proxy.h"
#include "spaces/kelvo_space_3d.h"

#include "kelvo/collision.h"
#include "kelvo/kelvo.h"
#include "kelvo/math_functions.h"
#include "kelvo/mesh.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/godot.hpp>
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

bool KelvoQueryFilter3D::_is_excluded_from_motion(const KelvoShapedObjectImpl3D* p_object) const
{
	for (int32_t i = 0; i < kMemoSize; ++i)
	{
		if (memo_objects[i] == p_object)
		{
			return memo_excluded[i];
		}
	}
	// The mover itself, and exceptions from either side, as between the bodies themselves.
	const KelvoBodyImpl3D* body = p_object->as_body();
	bool excluded_here = p_object == mover || mover->collision_exceptions.has(p_object->rid) ||
			(body != nullptr && body->collision_exceptions.has(mover->rid));
	if (!excluded_here && motion_server != nullptr)
	{
		excluded_here = motion_server->body_test_motion_is_excluding_body(p_object->rid) ||
				motion_server->body_test_motion_is_excluding_object((uint64_t)p_object->instance_id);
	}
	memo_objects[memo_next] = p_object;
	memo_excluded[memo_next] = excluded_here;
	memo_next = (memo_next + 1) % kMemoSize;
	return excluded_here;
}

bool KelvoQueryFilter3D::should_report(const KelvoShapedObjectImpl3D* p_object) const
{
	if (excluded.has(p_object->rid))
	{
		return false;
	}
	if (mover != nullptr && _is_excluded_from_motion(p_object))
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

namespace
{
constexpr kvVec3 kZero = { 0.0f, 0.0f, 0.0f };

// Godot reads the result records' `collider` as its own object: the engine-side object of the
// instance id, not the bindings' wrapper of it.
Object* engine_object(ObjectID p_id)
{
	if (p_id.is_null())
	{
		return nullptr;
	}
	return reinterpret_cast<Object*>(internal::gdextension_interface_object_get_instance_from_id((uint64_t)p_id));
}

KelvoShapedObjectImpl3D* object_of(kvShapeId p_shape)
{
	return static_cast<KelvoShapedObjectImpl3D*>(kvBody_GetUserData(kvShape_GetBody(p_shape)));
}

bool is_mesh_shape(kvShapeId p_shape)
{
	const kvShapeType type = kvShape_GetType(p_shape);
	return type == kvShapeType_mesh || type == kvShapeType_heightField;
}

// The velocity of the collider's material point there; zero for areas.
Vector3 velocity_at(const KelvoShapedObjectImpl3D* p_object, const Vector3& p_point)
{
	const KelvoBodyImpl3D* body = p_object->as_body();
	if (body == nullptr)
	{
		return Vector3();
	}
	const Vector3 w = body->get_angular_velocity();
	return body->get_linear_velocity() + w.cross(p_point - body->get_transform().xform(body->get_center_of_mass()));
}

// Through the server that made the space.
KelvoShapeImpl3D* find_query_shape(const KelvoSpace3D& p_space, const RID& p_shape_rid)
{
	return p_space.server != nullptr ? p_space.server->shape_owner.get_or_null(p_shape_rid) : nullptr;
}

// Every shape a query shape reaches, with its object, up to a fixed number.
struct ShapeList
{
	static constexpr int32_t kCapacity = 64;
	const KelvoQueryFilter3D* filter = nullptr;
	kvShapeId shapes[kCapacity];
	KelvoShapedObjectImpl3D* objects[kCapacity];
	int32_t count = 0;
};

bool shape_list_fcn(kvShapeId p_shape, void* p_context)
{
	ShapeList& list = *static_cast<ShapeList*>(p_context);
	KelvoShapedObjectImpl3D* object = list.filter->reported_object(p_shape);
	if (object != nullptr && list.count < ShapeList::kCapacity)
	{
		list.shapes[list.count] = p_shape;
		list.objects[list.count] = object;
		list.count += 1;
	}
	return list.count < ShapeList::kCapacity;
}

void list_shapes_within(kvWorldId p_world, const kvShapeProxy& p_proxy, ShapeList& r_list)
{
	kvWorld_OverlapShape(p_world, kZero, &p_proxy, r_list.filter->filter, shape_list_fcn, &r_list);
}

// One contact of a query shape grown by a margin, as Godot's contact callbacks see it.
struct MarginContact
{
	// On the other shape's surface.
	Vector3 point;
	// From the query shape towards the other.
	Vector3 normal;
	// How far the grown query shape reaches into the other.
	float depth = 0.0f;
};

// The contacts of one manifold set: a point midway between the surfaces lies half the separation
// short of the other shape's surface.
template <typename F>
void for_each_margin_contact(const kvManifold* p_manifolds, int32_t p_count, const kvVec3& p_origin, float p_margin,
		F&& p_visit)
{
	for (int32_t m = 0; m < p_count; ++m)
	{
		const kvManifold& manifold = p_manifolds[m];
		for (int32_t i = 0; i < manifold.pointCount; ++i)
		{
			const kvManifoldPoint& point = manifold.points[i];
			MarginContact contact;
			contact.normal = to_godot(manifold.normal);
			contact.point = to_godot(kvAdd(p_origin, kvMulAdd(point.anchorA, 0.5f * point.separation, manifold.normal)));
			contact.depth = p_margin - point.separation;
			p_visit(contact);
		}
	}
}

constexpr int32_t kMaxManifolds = 8;
// Closer than this the engine's overlap tests count shapes as touching.
float touch_distance()
{
	return 0.1f * KV_LINEAR_SLOP;
}
// Contacts shallower than this share of the margin are left alone: the shape rests there.
constexpr float kMinContactDepthFactor = 0.1f;
} // namespace

// Rays

namespace
{
struct RayContext
{
	const KelvoQueryFilter3D* filter = nullptr;
	bool pick_ray = false;
	bool hit = false;
	kvShapeId shape = kv_nullShapeId;
	kvVec3 point = kZero;
	kvVec3 normal = kZero;
	float fraction = 1.0f;
	int32_t triangle = -1;
	// The back-face pass gathers the meshes here.
	kvShapeId* meshes = nullptr;
	int32_t mesh_count = 0;
	int32_t mesh_capacity = 0;
};

KelvoShapedObjectImpl3D* ray_object(const RayContext& p_context, kvShapeId p_shape)
{
	KelvoShapedObjectImpl3D* object = p_context.filter->reported_object(p_shape);
	if (object == nullptr || (p_context.pick_ray && !object->ray_pickable))
	{
		return nullptr;
	}
	return object;
}

float ray_fcn(kvShapeId p_shape, kvVec3 p_point, kvVec3 p_normal, float p_fraction, uint64_t, int32_t p_triangle,
		int32_t, void* p_context)
{
	RayContext& context = *static_cast<RayContext*>(p_context);
	if (ray_object(context, p_shape) == nullptr)
	{
		return -1.0f;
	}
	// A convex shape around the origin is the inside check's business, not the ray's.
	if (p_fraction == 0.0f && !is_mesh_shape(p_shape))
	{
		return -1.0f;
	}
	context.hit = true;
	context.shape = p_shape;
	context.point = p_point;
	context.normal = p_normal;
	context.fraction = p_fraction;
	context.triangle = p_triangle;
	// Clipping the cast here leaves only hits at this fraction or closer to come.
	return p_fraction;
}

bool inside_fcn(kvShapeId p_shape, void* p_context)
{
	RayContext& context = *static_cast<RayContext*>(p_context);
	// Concave kinds have no inside.
	if (is_mesh_shape(p_shape) || ray_object(context, p_shape) == nullptr)
	{
		return true;
	}
	context.hit = true;
	context.shape = p_shape;
	return false;
}

float mesh_gather_fcn(kvShapeId p_shape, kvVec3, kvVec3, float, uint64_t, int32_t, int32_t, void* p_context)
{
	RayContext& context = *static_cast<RayContext*>(p_context);
	if (!is_mesh_shape(p_shape) || ray_object(context, p_shape) == nullptr)
	{
		return -1.0f;
	}
	if (context.mesh_count < context.mesh_capacity)
	{
		context.meshes[context.mesh_count++] = p_shape;
	}
	return 1.0f;
}

// Faces seen from behind: the engine's triangles are one-sided, so each is found as the front
// face of a ray cast back from the end. The face nearest the start is the last one met.
void find_back_faces(RayContext& r_context, kvWorldId p_world, const kvVec3& p_from, const kvVec3& p_to)
{
	const kvVec3 d = kvSub(p_to, p_from);
	const kvVec3 end = kvMulAdd(p_from, r_context.fraction, d);
	const kvVec3 back = kvSub(p_from, end);
	if (kvLengthSquared(back) == 0.0f)
	{
		return;
	}
	kvShapeId meshes[16];
	r_context.meshes = meshes;
	r_context.mesh_count = 0;
	r_context.mesh_capacity = 16;
	kvWorld_CastRay(p_world, end, back, r_context.filter->filter, mesh_gather_fcn, &r_context);
	// A small step past each face, so the next cast does not find it again.
	const float skip = 0.01f * KV_LINEAR_SLOP;
	const kvVec3 towards_start = kvNormalize(back);
	for (int32_t i = 0; i < r_context.mesh_count; ++i)
	{
		kvVec3 origin = end;
		for (int32_t layer = 0; layer < 32; ++layer)
		{
			const kvVec3 translation = kvSub(p_from, origin);
			if (kvDot(translation, towards_start) <= 0.0f)
			{
				break;
			}
			const kvCastOutput output = kvShape_RayCast(meshes[i], origin, translation);
			if (!output.hit)
			{
				break;
			}
			const float fraction = kvDot(kvSub(output.point, p_from), d) / kvLengthSquared(d);
			if (!r_context.hit || fraction < r_context.fraction)
			{
				r_context.hit = true;
				r_context.shape = meshes[i];
				r_context.point = output.point;
				r_context.normal = output.normal;
				r_context.fraction = fraction;
				r_context.triangle = output.triangleIndex;
			}
			origin = kvMulAdd(output.point, skip, towards_start);
		}
	}
}

// Godot numbers a concave polygon's faces as given; the engine's mesh keeps each face's corners
// at their input places, so the first corner names the face.
int32_t godot_face_index(const KelvoShapedObjectImpl3D& p_object, int32_t p_slot, kvShapeId p_shape, int32_t p_triangle)
{
	const KelvoShapeImpl3D* shape = p_slot >= 0 ? p_object.get_shape(p_slot) : nullptr;
	if (shape == nullptr || shape->get_type() != PhysicsServer3D::SHAPE_CONCAVE_POLYGON || p_triangle < 0)
	{
		return -1;
	}
	const kvScaledMesh mesh = kvShape_GetMesh(p_shape);
	const int32_t* indices = mesh.mesh != nullptr ? kvGetMeshIndices(mesh.mesh) : nullptr;
	if (indices == nullptr || p_triangle >= mesh.mesh->triangleCount)
	{
		return -1;
	}
	return indices[3 * p_triangle] / 3;
}
} // namespace

bool KelvoPhysicsDirectSpaceState3D::_intersect_ray(const Vector3& p_from, const Vector3& p_to,
		uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, bool p_hit_from_inside,
		bool p_hit_back_faces, bool p_pick_ray, PhysicsServer3DExtensionRayResult* p_result)
{
	ERR_FAIL_NULL_V(space, false);
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	RayContext context;
	context.filter = &filter;
	context.pick_ray = p_pick_ray;
	const kvVec3 from = to_kv(p_from);
	const kvVec3 to = to_kv(p_to);

	if (p_hit_from_inside)
	{
		const kvShapeProxy point = { &from, 1, 0.0f };
		kvWorld_OverlapShape(space->world, kZero, &point, filter.filter, inside_fcn, &context);
		if (context.hit)
		{
			context.point = from;
			context.fraction = 0.0f;
		}
	}
	if (!context.hit)
	{
		kvWorld_CastRay(space->world, from, kvSub(to, from), filter.filter, ray_fcn, &context);
		if (p_hit_back_faces)
		{
			find_back_faces(context, space->world, from, to);
		}
	}
	if (!context.hit)
	{
		return false;
	}
	const KelvoShapedObjectImpl3D* object = object_of(context.shape);
	if (object == nullptr)
	{
		return false;
	}
	const int32_t slot = object->find_shape_index(context.shape);
	p_result->position = to_godot(context.point);
	p_result->normal = to_godot(context.normal);
	p_result->rid = object->rid;
	p_result->collider_id = object->instance_id;
	p_result->collider = engine_object(object->instance_id);
	p_result->shape = slot;
	p_result->face_index = godot_face_index(*object, slot, context.shape, context.triangle);
	return true;
}

// Points and shapes

namespace
{
struct ShapeResultContext
{
	const KelvoQueryFilter3D* filter = nullptr;
	// The query shape where the world's walk took a stand-in for it, a cylinder's prism: what the walk
	// finds is tested against the shape itself.
	const KelvoShapeProxy3D* exact = nullptr;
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
	if (object == nullptr || (context->exact != nullptr && !context->exact->overlaps(p_shape, kZero)))
	{
		return true;
	}
	PhysicsServer3DExtensionShapeResult& result = context->results[context->count];
	result.rid = object->rid;
	result.collider_id = object->instance_id;
	result.collider = engine_object(object->instance_id);
	result.shape = object->find_shape_index(p_shape);
	context->count += 1;
	return true;
}
} // namespace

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
	kvWorld_OverlapShape(space->world, kZero, &proxy, filter.filter, shape_result_fcn, &context);
	return context.count;
}

int32_t KelvoPhysicsDirectSpaceState3D::_intersect_shape(const RID& p_shape_rid, const Transform3D& p_transform,
		const Vector3&, KELVO_SPACE_STATE_ARG(_intersect_shape, 3) p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
		PhysicsServer3DExtensionShapeResult* p_result_count, int32_t p_max_results)
{
	ERR_FAIL_NULL_V(space, 0);
	const KelvoShapeImpl3D* shape = find_query_shape(*space, p_shape_rid);
	ERR_FAIL_NULL_V(shape, 0);
	// The margin grows the query shape, as Godot's does.
	const KelvoShapeProxy3D query(shape, p_transform, p_margin);
	if (!query.valid)
	{
		return 0;
	}
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	ShapeResultContext context;
	context.filter = &filter;
	context.exact = query.is_cylinder ? &query : nullptr;
	context.results = p_result_count;
	context.max_results = p_max_results;
	kvWorld_OverlapShape(space->world, kZero, &query.proxy, filter.filter, shape_result_fcn, &context);
	return context.count;
}

// Motion casts

namespace
{
// The first touch of a shape moved along a motion, found as Godot finds it: the fraction of the
// motion `safe` leaves the shape free of contact, `unsafe` has it touching.
struct MotionCast
{
	float safe = 1.0f;
	float unsafe = 1.0f;
	bool hit = false;
	// The shape started inside one that blocks it.
	bool stuck = false;
	KelvoShapedObjectImpl3D* object = nullptr;
	kvShapeId shape = kv_nullShapeId;
	Vector3 point;
	Vector3 normal;
};

struct CastCandidate
{
	kvShapeId shape;
	KelvoShapedObjectImpl3D* object;
	kvVec3 point;
	kvVec3 normal;
	float fraction;
};

struct CandidateList
{
	static constexpr int32_t kCapacity = 32;
	const KelvoQueryFilter3D* filter = nullptr;
	CastCandidate items[kCapacity];
	int32_t count = 0;
};

// Every shape the sweep reaches, nearest first; when there are too many, the farthest give way.
float candidate_fcn(kvShapeId p_shape, kvVec3 p_point, kvVec3 p_normal, float p_fraction, uint64_t, int32_t, int32_t,
		void* p_context)
{
	CandidateList& list = *static_cast<CandidateList*>(p_context);
	KelvoShapedObjectImpl3D* object = list.filter->reported_object(p_shape);
	if (object == nullptr)
	{
		return -1.0f;
	}
	int32_t at = list.count;
	if (list.count == CandidateList::kCapacity)
	{
		if (list.items[list.count - 1].fraction <= p_fraction)
		{
			return 1.0f;
		}
		at = list.count - 1;
	}
	else
	{
		list.count += 1;
	}
	while (at > 0 && list.items[at - 1].fraction > p_fraction)
	{
		list.items[at] = list.items[at - 1];
		at -= 1;
	}
	list.items[at] = CastCandidate{ p_shape, object, p_point, p_normal, p_fraction };
	return 1.0f;
}

bool overlaps_at(kvShapeId p_shape, const KelvoShapeProxy3D& p_query, const kvVec3& p_motion, float p_fraction)
{
	return p_query.overlaps(p_shape, kvMulSV(p_fraction, p_motion));
}

// The contact manifolds of the moving shape against one other shape, placed at a fraction of
// the motion, within the gap the predictions need; -1 when the moving shape cannot say.
struct ContactSource
{
	virtual ~ContactSource() = default;
	virtual int32_t collide(kvShapeId p_other, const kvVec3& p_offset, kvManifold* r_manifolds) const = 0;
};

// The engine's cast of a proxy grown by a slop stops within this gap of the first touch.
float prediction_reach()
{
	return 1.5f * KV_LINEAR_SLOP;
}

// Where the gap to the other shape, closing along each manifold's normal, comes down to what
// counts as touching; -1 when no manifold closes.
float predict_touch(const kvManifold* p_manifolds, int32_t p_count, const kvVec3& p_motion, float p_from)
{
	float best = -1.0f;
	for (int32_t m = 0; m < p_count; ++m)
	{
		const float closing = kvDot(p_manifolds[m].normal, p_motion);
		if (closing <= 1e-6f)
		{
			continue;
		}
		for (int32_t i = 0; i < p_manifolds[m].pointCount; ++i)
		{
			const float gap = p_manifolds[m].points[i].separation - touch_distance();
			const float t = p_from + std::max(gap, 0.0f) / closing;
			best = best < 0.0f ? t : std::min(best, t);
		}
	}
	return best;
}

// The engine's cast of the proxy grown by a slop stops short of every shape the motion touches,
// never past one. From there the contacts predict the touch and two overlap tests confirm it;
// failing that, a probe forward finds a touching fraction and a bisection brings the two
// together, to 1/256 of the motion and to half a millimetre.
// r_list, when given, keeps every shape the sweep reached.
MotionCast cast_through_world(kvWorldId p_world, const KelvoQueryFilter3D& p_filter, const KelvoShapeProxy3D& p_proxy,
		const Vector3& p_motion, bool p_stop_when_stuck, const ContactSource* p_contacts, CandidateList* r_list = nullptr)
{
	MotionCast result;
	if (p_motion.is_zero_approx())
	{
		return result;
	}
	const kvVec3 motion = to_kv(p_motion);
	// A cylinder's prism stops no later than the cylinder would; the overlap tests take the cylinder.
	kvShapeProxy grown = p_proxy.proxy;
	grown.radius += KV_LINEAR_SLOP;
	CandidateList own_list;
	CandidateList& list = r_list != nullptr ? *r_list : own_list;
	list.filter = &p_filter;
	list.count = 0;
	kvWorld_CastShape(p_world, kZero, &grown, motion, p_filter.filter, candidate_fcn, &list);

	const float length = kvLength(motion);
	const float resolution = std::min(1.0f / 256.0f, touch_distance() / length);
	for (int32_t c = 0; c < list.count; ++c)
	{
		const CastCandidate& candidate = list.items[c];
		if (candidate.fraction >= result.safe)
		{
			break;
		}
		// The contacts where the cast stopped. For a convex shape their separations bound the distance
		// from below all along the motion, so they tell a free place without an overlap test.
		const kvShapeType type = kvShape_GetType(candidate.shape);
		const bool convex = type == kvShapeType_sphere || type == kvShapeType_capsule || type == kvShapeType_hull;
		float lo = candidate.fraction;
		kvManifold manifolds[kMaxManifolds];
		const int32_t count =
				p_contacts != nullptr ? p_contacts->collide(candidate.shape, kvMulSV(lo, motion), manifolds) : -1;
		float nearest = KV_FLT_MAX;
		for (int32_t m = 0; m < count; ++m)
		{
			for (int32_t i = 0; i < manifolds[m].pointCount; ++i)
			{
				nearest = std::min(nearest, manifolds[m].points[i].separation);
			}
		}
		const bool free_at_lo = convex && count >= 0 && nearest >= touch_distance();

		// A cast that did not stop at once started more than a touch away.
		if (lo == 0.0f && !free_at_lo && overlaps_at(candidate.shape, p_proxy, motion, 0.0f))
		{
			if (!p_stop_when_stuck)
			{
				continue;
			}
			result = MotionCast();
			result.safe = 0.0f;
			result.unsafe = 0.0f;
			result.hit = true;
			result.stuck = true;
			result.object = candidate.object;
			result.shape = candidate.shape;
			result.point = to_godot(candidate.point);
			result.normal = to_godot(candidate.normal);
			return result;
		}

		float hi = lo;
		bool touches = false;
		if (lo > 0.0f && !free_at_lo && overlaps_at(candidate.shape, p_proxy, motion, lo))
		{
			lo = 0.0f;
			touches = true;
		}
		else
		{
			const float predicted = predict_touch(manifolds, std::max(count, 0), motion, lo);
			if (predicted >= 0.0f)
			{
				const float a = std::max(lo, predicted - 0.5f * resolution);
				const float b = std::min(result.safe, predicted + 0.5f * resolution);
				if (a >= b)
				{
					// Expected past the best so far: only a touch before it would matter.
					if (!overlaps_at(candidate.shape, p_proxy, motion, result.safe))
					{
						continue;
					}
				}
				else if ((a == lo || convex || !overlaps_at(candidate.shape, p_proxy, motion, a)) &&
						overlaps_at(candidate.shape, p_proxy, motion, b))
				{
					lo = a;
					hi = b;
					touches = true;
				}
				else if (b == result.safe && predicted >= 1.0f && !overlaps_at(candidate.shape, p_proxy, motion, b))
				{
					// Expected beyond the motion and not touching at its end.
					continue;
				}
			}
		}
		if (!touches)
		{
			// The cast stopped within a slop and its tolerance of contact along its normal; past
			// the best fraction so far nothing here can matter.
			const float closing = -kvDot(candidate.normal, motion);
			float step = closing > 1e-6f ? 1.5f * KV_LINEAR_SLOP / closing : 1.0f;
			for (int32_t probe = 0; probe < 16 && !touches; ++probe)
			{
				const float next = std::min(result.safe, lo + step);
				touches = overlaps_at(candidate.shape, p_proxy, motion, next);
				if (touches)
				{
					hi = next;
				}
				else if (next >= result.safe)
				{
					break;
				}
				else
				{
					lo = next;
					step *= 2.0f;
				}
			}
		}
		if (!touches)
		{
			continue;
		}
		for (int32_t i = 0; i < 32 && hi - lo > resolution; ++i)
		{
			const float mid = 0.5f * (lo + hi);
			if (overlaps_at(candidate.shape, p_proxy, motion, mid))
			{
				hi = mid;
			}
			else
			{
				lo = mid;
			}
		}
		if (lo < result.safe)
		{
			result.safe = lo;
			result.unsafe = hi;
			result.hit = true;
			result.object = candidate.object;
			result.shape = candidate.shape;
			result.point = to_godot(candidate.point);
			result.normal = to_godot(candidate.normal);
		}
	}
	return result;
}

// Round query shapes collide as they are; the others would need a hull built for every call.
struct ProxyContacts : ContactSource
{
	explicit ProxyContacts(const KelvoShapeProxy3D& p_proxy) :
			proxy(p_proxy) {}
	int32_t collide(kvShapeId p_other, const kvVec3& p_offset, kvManifold* r_manifolds) const override
	{
		return proxy.collides_cheaply() ? proxy.collide(p_other, prediction_reach(), p_offset, r_manifolds, kMaxManifolds) :
										  -1;
	}
	const KelvoShapeProxy3D& proxy;
};
} // namespace

bool KelvoPhysicsDirectSpaceState3D::_cast_motion(const RID& p_shape_rid, const Transform3D& p_transform,
		const Vector3& p_motion, KELVO_SPACE_STATE_ARG(_cast_motion, 3), uint32_t p_collision_mask, bool p_collide_with_bodies,
		bool p_collide_with_areas, float* p_closest_safe, float* p_closest_unsafe, PhysicsServer3DExtensionShapeRestInfo* p_info)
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
	// Shapes it starts inside do not hold it back.
	const ProxyContacts contacts(query);
	const MotionCast cast = cast_through_world(space->world, filter, query, p_motion, false, &contacts);
	*p_closest_safe = cast.safe;
	*p_closest_unsafe = cast.unsafe;
	if (p_info != nullptr && cast.hit)
	{
		p_info->point = cast.point;
		p_info->normal = cast.normal;
		p_info->rid = cast.object->rid;
		p_info->collider_id = cast.object->instance_id;
		p_info->shape = cast.object->find_shape_index(cast.shape);
		p_info->linear_velocity = velocity_at(cast.object, cast.point);
	}
	return true;
}

// Contacts

bool KelvoPhysicsDirectSpaceState3D::_collide_shape(const RID& p_shape_rid, const Transform3D& p_transform,
		const Vector3&, KELVO_SPACE_STATE_ARG(_collide_shape, 3) p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies,
		bool p_collide_with_areas, void* p_results, int32_t p_max_results, int32_t* p_result_count)
{
	*p_result_count = 0;
	ERR_FAIL_NULL_V(space, false);
	if (p_max_results <= 0)
	{
		return false;
	}
	const KelvoShapeImpl3D* shape = find_query_shape(*space, p_shape_rid);
	ERR_FAIL_NULL_V(shape, false);
	const float margin = p_margin > 0.0 ? (float)p_margin : 0.0f;
	const KelvoShapeProxy3D query(shape, p_transform, 0.0);
	const KelvoShapeProxy3D reach(shape, p_transform, margin);
	if (!query.valid)
	{
		return false;
	}
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	ShapeList list;
	list.filter = &filter;
	list_shapes_within(space->world, reach.proxy, list);

	// Every contact point of the shape grown by the margin, as pairs: the point on the grown shape,
	// then the point on the other's surface. Concave shapes give theirs like any other.
	Vector3* results = static_cast<Vector3*>(p_results);
	int32_t count = 0;
	for (int32_t i = 0; i < list.count && count < p_max_results; ++i)
	{
		kvManifold manifolds[kMaxManifolds];
		const int32_t manifold_count = query.collide(list.shapes[i], margin, kZero, manifolds, kMaxManifolds);
		for_each_margin_contact(manifolds, manifold_count, kZero, margin, [&](const MarginContact& p_contact) {
			if (p_contact.depth > 0.0f && count < p_max_results)
			{
				results[2 * count] = p_contact.point + p_contact.normal * p_contact.depth;
				results[2 * count + 1] = p_contact.point;
				count += 1;
			}
		});
	}
	*p_result_count = count;
	return count > 0;
}

bool KelvoPhysicsDirectSpaceState3D::_rest_info(const RID& p_shape_rid, const Transform3D& p_transform,
		const Vector3&, KELVO_SPACE_STATE_ARG(_rest_info, 3) p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies,
		bool p_collide_with_areas, PhysicsServer3DExtensionShapeRestInfo* p_rest_info)
{
	ERR_FAIL_NULL_V(space, false);
	const KelvoShapeImpl3D* shape = find_query_shape(*space, p_shape_rid);
	ERR_FAIL_NULL_V(shape, false);
	// Where the shape stands, grown by the margin; the motion only widens Godot's search.
	const float margin = p_margin > 0.0 ? (float)p_margin : 0.0f;
	const KelvoShapeProxy3D query(shape, p_transform, 0.0);
	const KelvoShapeProxy3D reach(shape, p_transform, margin);
	if (!query.valid)
	{
		return false;
	}
	const KelvoQueryFilter3D filter(p_collision_mask, p_collide_with_bodies, p_collide_with_areas, this);
	ShapeList list;
	list.filter = &filter;
	list_shapes_within(space->world, reach.proxy, list);

	// The deepest contact wins.
	const float min_depth = kMinContactDepthFactor * margin;
	bool found = false;
	MarginContact best;
	KelvoShapedObjectImpl3D* best_object = nullptr;
	kvShapeId best_shape = kv_nullShapeId;
	for (int32_t i = 0; i < list.count; ++i)
	{
		kvManifold manifolds[kMaxManifolds];
		const int32_t count = query.collide(list.shapes[i], margin, kZero, manifolds, kMaxManifolds);
		for_each_margin_contact(manifolds, count, kZero, margin, [&](const MarginContact& p_contact) {
			if (p_contact.depth > 0.0f && p_contact.depth >= min_depth && (!found || p_contact.depth > best.depth))
			{
				found = true;
				best = p_contact;
				best_object = list.objects[i];
				best_shape = list.shapes[i];
			}
		});
	}
	if (!found)
	{
		return false;
	}
	p_rest_info->point = best.point;
	p_rest_info->normal = -best.normal;
	p_rest_info->rid = best_object->rid;
	p_rest_info->collider_id = best_object->instance_id;
	p_rest_info->shape = best_object->find_shape_index(best_shape);
	p_rest_info->linear_velocity = velocity_at(best_object, best.point);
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
	kvVec3 closest = kZero;
	kvBody_GetClosestPoint(object->body_id, to_kv(p_point), &closest);
	return to_godot(closest);
}

// Motion test

namespace
{
constexpr double kMinMotionMargin = 0.001;
constexpr int32_t kMaxRecoveryPasses = 4;
constexpr int32_t kMaxMotionCollisions = 32;
// Each pass moves the body out by this share of each contact's excess, as Godot's recovery does.
constexpr float kRecoveryStep = 0.4f;

// Filled whole where it is made.
struct MotionCollision
{
	KelvoShapedObjectImpl3D* collider;
	Vector3 position;
	// Towards the moving body.
	Vector3 normal;
	float depth;
	int32_t local_shape;
	int32_t collider_shape;
};

bool takes_part(const KelvoShapedObjectImpl3D& p_object, int32_t p_index)
{
	return !p_object.is_shape_disabled(p_index) && p_object.get_shape(p_index) != nullptr;
}

// The manifolds of the body's shape placed at p_at against one other shape: from the body's own
// engine shape where it has one, else from its proxy.
int32_t collide_body_shape(const KelvoShapedObjectImpl3D& p_object, int32_t p_index, const Transform3D& p_at,
		const KelvoShapeProxy3D& p_proxy, kvShapeId p_other, float p_margin, kvManifold* r_manifolds, kvVec3& r_origin)
{
	if (p_object.has_shape_id(p_index))
	{
		r_origin = to_kv(p_at.origin);
		return kvShape_CollideShape(p_other, p_object.get_shape_id(p_index), to_kv(p_at), p_margin, r_origin,
				r_manifolds, kMaxManifolds);
	}
	r_origin = kZero;
	return p_proxy.collide(p_other, p_margin, kZero, r_manifolds, kMaxManifolds);
}

// The box of a proxy, its rounding included.
kvAABB proxy_box(const kvShapeProxy& p_proxy)
{
	kvVec3 lower = p_proxy.points[0];
	kvVec3 upper = lower;
	for (int32_t i = 1; i < p_proxy.count; ++i)
	{
		lower = kvMin(lower, p_proxy.points[i]);
		upper = kvMax(upper, p_proxy.points[i]);
	}
	const kvVec3 r = { p_proxy.radius, p_proxy.radius, p_proxy.radius };
	return kvAABB{ kvSub(lower, r), kvAdd(upper, r) };
}

// The manifolds of the body's shapes against the shapes their boxes reach, at one placement.
struct BodyContacts
{
	struct Entry
	{
		int32_t local_shape;
		kvShapeId other;
		KelvoShapedObjectImpl3D* object;
		// The manifolds' anchors are relative to it.
		kvVec3 origin;
		uint32_t first;
		int32_t count;
	};
	// Held in place: a motion test gathers them a few times and should not allocate. Shapes past
	// the room are left out.
	static constexpr int32_t kMaxEntries = 32;
	static constexpr int32_t kMaxStored = 32;
	Entry entries[kMaxEntries];
	int32_t entry_count = 0;
	kvManifold manifolds[kMaxStored];
	int32_t manifold_count = 0;
	bool any_proxy = false;

	void add(const Entry& p_entry, const kvManifold* p_manifolds)
	{
		if (entry_count == kMaxEntries || manifold_count + p_entry.count > kMaxStored)
		{
			return;
		}
		entries[entry_count] = p_entry;
		entries[entry_count].first = (uint32_t)manifold_count;
		entry_count += 1;
		for (int32_t m = 0; m < p_entry.count; ++m)
		{
			manifolds[manifold_count++] = p_manifolds[m];
		}
	}

	// Calls p_visit(entry, contact) for every contact of a shape grown by the margin.
	template <typename F>
	void for_each_contact(float p_margin, F&& p_visit) const
	{
		for (int32_t e = 0; e < entry_count; ++e)
		{
			const Entry& entry = entries[e];
			for_each_margin_contact(manifolds + entry.first, entry.count, entry.origin, p_margin,
					[&](const MarginContact& p_contact) { p_visit(entry, p_contact); });
		}
	}
};

// What the body's shapes at p_at touch within p_max_separation, among the shapes whose broad-phase
// boxes come within p_reach, or among p_nearby when it is given; p_only_shape limits it to one
// shape when not -1.
void gather_body_contacts(kvWorldId p_world, const KelvoQueryFilter3D& p_filter, const KelvoShapedObjectImpl3D& p_object,
		const Transform3D& p_at, float p_reach, float p_max_separation, int32_t p_only_shape, BodyContacts& r_contacts,
		const CandidateList* p_nearby = nullptr)
{
	const int32_t shape_count = p_object.get_shape_count();
	for (int32_t i = 0; i < shape_count; ++i)
	{
		if ((p_only_shape >= 0 && i != p_only_shape) || !takes_part(p_object, i))
		{
			continue;
		}
		const KelvoShapeProxy3D proxy(p_object.get_shape(i), p_at * p_object.get_shape_transform(i), 0.0);
		if (!proxy.valid)
		{
			continue;
		}
		r_contacts.any_proxy = true;
		kvAABB box = proxy_box(proxy.proxy);
		box.lowerBound = kvSub(box.lowerBound, kvVec3{ p_reach, p_reach, p_reach });
		box.upperBound = kvAdd(box.upperBound, kvVec3{ p_reach, p_reach, p_reach });
		ShapeList list;
		list.filter = &p_filter;
		if (p_nearby != nullptr)
		{
			for (int32_t k = 0; k < p_nearby->count; ++k)
			{
				list.shapes[k] = p_nearby->items[k].shape;
				list.objects[k] = p_nearby->items[k].object;
			}
			list.count = p_nearby->count;
		}
		else
		{
			kvWorld_OverlapAABB(p_world, box, p_filter.filter, shape_list_fcn, &list);
		}
		for (int32_t k = 0; k < list.count; ++k)
		{
			// The broad-phase boxes are enlarged for moving bodies; the shape's own box is tighter.
			if (!kvAABB_Overlaps(kvShape_GetAABB(list.shapes[k]), box))
			{
				continue;
			}
			kvManifold buffer[kMaxManifolds];
			kvVec3 origin;
			const int32_t count =
					collide_body_shape(p_object, i, p_at, proxy, list.shapes[k], p_max_separation, buffer, origin);
			if (count == 0)
			{
				continue;
			}
			r_contacts.add(BodyContacts::Entry{ i, list.shapes[k], list.objects[k], origin, 0, count }, buffer);
		}
	}
}

// The body's shape at a fraction of its motion from p_at; at the start, what the recovery
// gathered there serves.
struct BodyShapeContacts : ContactSource
{
	BodyShapeContacts(const KelvoShapedObjectImpl3D& p_object, int32_t p_index, const Transform3D& p_at,
			const KelvoShapeProxy3D& p_proxy, const BodyContacts* p_start) :
			object(p_object), index(p_index), at(p_at), proxy(p_proxy), start(p_start) {}
	int32_t collide(kvShapeId p_other, const kvVec3& p_offset, kvManifold* r_manifolds) const override
	{
		if (!object.has_shape_id(index))
		{
			return -1;
		}
		if (start != nullptr && p_offset.x == 0.0f && p_offset.y == 0.0f && p_offset.z == 0.0f)
		{
			for (int32_t e = 0; e < start->entry_count; ++e)
			{
				const BodyContacts::Entry& entry = start->entries[e];
				if (entry.local_shape == index && KV_ID_EQUALS(entry.other, p_other))
				{
					for (int32_t m = 0; m < entry.count; ++m)
					{
						r_manifolds[m] = start->manifolds[entry.first + m];
					}
					return entry.count;
				}
			}
		}
		Transform3D moved = at;
		moved.origin += to_godot(p_offset);
		kvVec3 origin;
		return collide_body_shape(object, index, moved, proxy, p_other, prediction_reach(), r_manifolds, origin);
	}
	const KelvoShapedObjectImpl3D& object;
	int32_t index;
	const Transform3D& at;
	const KelvoShapeProxy3D& proxy;
	const BodyContacts* start;
};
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
	if (const KelvoBodyImpl3D* body = p_object.as_body())
	{
		filter.mover = body;
		filter.motion_server = space->server;
	}
	else
	{
		filter.excluded.insert(p_object.rid);
	}
	// Written so that a NaN margin also takes the smallest one.
	const float margin = (float)(p_margin > kMinMotionMargin ? p_margin : kMinMotionMargin);
	const float min_contact_depth = kMinContactDepthFactor * margin;
	const kvWorldId world = space->world;

	// Recovery: out of what the shapes, grown by the margin, reach into, along the contact normals.
	// The manifolds reach as far as the cast's predictions from the start need, and the last pass
	// leaves them to it.
	Transform3D current = p_from;
	bool recovered = false;
	BodyContacts start;
	bool start_is_current = false;
	for (int32_t pass = 0; pass < kMaxRecoveryPasses; ++pass)
	{
		start.entry_count = 0;
		start.manifold_count = 0;
		gather_body_contacts(world, filter, p_object, current, margin, std::max(margin, prediction_reach()), -1, start);
		Vector3 recover;
		start.for_each_contact(margin, [&](const BodyContacts::Entry&, const MarginContact& p_contact) {
			// The depth left once the moves so far are made.
			const float depth = p_contact.depth + p_contact.normal.dot(recover);
			if (depth > min_contact_depth + 1e-6f)
			{
				recover -= p_contact.normal * ((depth - min_contact_depth) * kRecoveryStep);
			}
		});
		if (recover == Vector3())
		{
			start_is_current = true;
			break;
		}
		current.origin += recover;
		recovered = true;
	}
	if (!start.any_proxy)
	{
		p_result->travel = p_motion;
		p_result->remainder = Vector3();
		return false;
	}

	// The motion: each shape without the margin, the earliest touch of any shape decides.
	MotionCast best;
	int32_t best_shape = -1;
	CandidateList swept;
	CandidateList best_swept;
	for (int32_t i = 0; i < shape_count; ++i)
	{
		if (!takes_part(p_object, i))
		{
			continue;
		}
		const KelvoShapeProxy3D proxy(p_object.get_shape(i), current * p_object.get_shape_transform(i), 0.0);
		if (!proxy.valid)
		{
			continue;
		}
		const BodyShapeContacts contacts(p_object, i, current, proxy, start_is_current ? &start : nullptr);
		const MotionCast cast = cast_through_world(world, filter, proxy, p_motion, true, &contacts, &swept);
		if (cast.stuck || (cast.hit && cast.safe < best.safe))
		{
			best = cast;
			best_shape = i;
			best_swept = swept;
		}
		if (cast.stuck)
		{
			break;
		}
	}

	const Vector3 recovery_offset = current.origin - p_from.origin;
	const float safe = best.safe;
	const float unsafe = best.unsafe;
	const bool cast_hit = best.hit;
	// One per pair of shapes, kept in place: there is room for more than are ever reported.
	MotionCollision collisions[2 * kMaxMotionCollisions];
	int32_t collision_count = 0;
	if ((p_recovery_as_collision && recovered) || cast_hit)
	{
		// What the shapes touch where the motion first touches, one collision per pair of shapes,
		// the deepest point of each.
		Transform3D at = current;
		at.origin += p_motion * unsafe;
		const float min_allowed_depth = std::min((float)p_motion.length(), min_contact_depth);
		// The sweep reached every shape within a quarter slop of the path, unless its list ran out.
		const bool swept_all = cast_hit && margin <= 0.25f * KV_LINEAR_SLOP && best_swept.count < CandidateList::kCapacity;
		BodyContacts touched;
		gather_body_contacts(world, filter, p_object, at, margin, margin, cast_hit ? best_shape : -1, touched,
				swept_all ? &best_swept : nullptr);
		touched.for_each_contact(margin, [&](const BodyContacts::Entry& p_entry, const MarginContact& p_contact) {
			if (p_contact.depth < min_allowed_depth)
			{
				return;
			}
			const int32_t collider_shape = p_entry.object->find_shape_index(p_entry.other);
			MotionCollision* same = nullptr;
			for (int32_t k = 0; k < collision_count; ++k)
			{
				MotionCollision& c = collisions[k];
				if (c.collider == p_entry.object && c.collider_shape == collider_shape && c.local_shape == p_entry.local_shape)
				{
					same = &c;
					break;
				}
			}
			if (same != nullptr && same->depth >= p_contact.depth)
			{
				return;
			}
			MotionCollision collision = {};
			collision.collider = p_entry.object;
			collision.position = p_contact.point;
			collision.normal = -p_contact.normal;
			collision.depth = p_contact.depth;
			collision.local_shape = p_entry.local_shape;
			collision.collider_shape = collider_shape;
			if (same != nullptr)
			{
				*same = collision;
			}
			else if (collision_count < 2 * kMaxMotionCollisions)
			{
				collisions[collision_count++] = collision;
			}
		});
		// The cast saw the touch even where the contacts found nothing deep enough.
		if (collision_count == 0 && cast_hit)
		{
			MotionCollision collision = {};
			collision.collider = best.object;
			collision.position = best.point;
			collision.normal = best.normal.length_squared() > 0.0f ? best.normal.normalized() : -p_motion.normalized();
			collision.local_shape = best_shape;
			collision.collider_shape = best.object->find_shape_index(best.shape);
			collisions[collision_count++] = collision;
		}
	}

	if (collision_count == 0)
	{
		p_result->travel = recovery_offset + p_motion;
		p_result->remainder = Vector3();
		return false;
	}

	// Deepest first.
	std::stable_sort(collisions, collisions + collision_count,
			[](const MotionCollision& a, const MotionCollision& b) { return a.depth > b.depth; });
	const int32_t count = std::max(0, std::min({ p_max_collisions, kMaxMotionCollisions, collision_count }));
	for (int32_t k = 0; k < count; ++k)
	{
		const MotionCollision& c = collisions[k];
		PhysicsServer3DExtensionMotionCollision& out = p_result->collisions[k];
		out.position = c.position;
		out.normal = c.normal;
		out.depth = c.depth;
		out.local_shape = c.local_shape;
		out.collider_id = c.collider->instance_id;
		out.collider = c.collider->rid;
		out.collider_shape = c.collider_shape;
		out.collider_velocity = velocity_at(c.collider, c.position);
		if (const KelvoBodyImpl3D* body = c.collider->as_body())
		{
			out.collider_angular_velocity = body->get_angular_velocity();
		}
	}
	p_result->travel = recovery_offset + p_motion * safe;
	p_result->remainder = p_motion - p_motion * safe;
	p_result->collision_depth = collisions[0].depth;
	p_result->collision_safe_fraction = safe;
	p_result->collision_unsafe_fraction = unsafe;
	p_result->collision_count = count;
	return true;
}
