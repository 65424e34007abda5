#include "objects/kelvo_shaped_object_impl_3d.h"

#include "kelvo_type_conversions.h"
#include "shapes/kelvo_box_shape_impl_3d.h"
#include "shapes/kelvo_capsule_shape_impl_3d.h"
#include "shapes/kelvo_concave_polygon_shape_impl_3d.h"
#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"
#include "shapes/kelvo_cylinder_shape_impl_3d.h"
#include "shapes/kelvo_height_map_shape_impl_3d.h"
#include "shapes/kelvo_shape_impl_3d.h"
#include "shapes/kelvo_sphere_shape_impl_3d.h"
#include "shapes/kelvo_world_boundary_shape_impl_3d.h"
#include "spaces/kelvo_space_3d.h"

#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/math.hpp>

#include <algorithm>
#include <cmath>

using namespace godot;

namespace
{
bool is_identity_slot(const Transform3D& p_transform)
{
	return p_transform.origin == Vector3() && p_transform.basis.is_equal_approx(Basis());
}
} // namespace

// Root object

void KelvoObjectImpl3D::set_collision_layer(uint32_t p_layer)
{
	collision_layer = p_layer;
}

void KelvoObjectImpl3D::set_collision_mask(uint32_t p_mask)
{
	collision_mask = p_mask;
}

void KelvoObjectImpl3D::set_space(KelvoSpace3D* p_space)
{
	space = p_space;
}

// Shaped object: life, space and transform

KelvoShapedObjectImpl3D::~KelvoShapedObjectImpl3D()
{
	_destroy_body_id();
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		KelvoShapeInstance3D& instance = shapes[i];
		destroy_kelvo_shape(instance, false);
		if (instance.shape != nullptr)
		{
			instance.shape->remove_owner(this);
		}
	}
}

void KelvoShapedObjectImpl3D::set_collision_layer(uint32_t p_layer)
{
	KelvoObjectImpl3D::set_collision_layer(p_layer);
	_refresh_shape_filters();
	if (space != nullptr)
	{
		space->refresh_overlaps(this);
	}
}

void KelvoShapedObjectImpl3D::set_collision_mask(uint32_t p_mask)
{
	KelvoObjectImpl3D::set_collision_mask(p_mask);
	_refresh_shape_filters();
	if (space != nullptr)
	{
		space->refresh_overlaps(this);
	}
}

void KelvoShapedObjectImpl3D::set_space(KelvoSpace3D* p_space)
{
	if (p_space == space)
	{
		return;
	}
	if (space != nullptr)
	{
		// Leaving a space is leaving every area of it, and an area that leaves lets go of all it held.
		space->forget_object(this);
		transform = get_transform();
		for (uint32_t i = 0; i < shapes.size(); ++i)
		{
			_destroy_shape_instance(shapes[i]);
		}
		_destroy_body_id();
	}
	space = p_space;
	if (space == nullptr)
	{
		return;
	}
	body_id = _create_body_id(space->world);
	rebuild_shapes();
}

Transform3D KelvoShapedObjectImpl3D::get_transform() const
{
	if (KV_IS_NULL(body_id))
	{
		return transform;
	}
	return to_godot(kvBody_GetTransform(body_id));
}

bool KelvoShapedObjectImpl3D::set_transform(const Transform3D& p_transform)
{
	if (KV_IS_NULL(body_id))
	{
		transform = p_transform;
		return true;
	}
	// The placed bodies follow the object's own; when the engine refuses any of them, all stay.
	const kvTransform pose = to_kv(p_transform);
	const Transform3D before = get_transform();
	const Transform3D rigid = to_godot(pose);
	bool taken = kvBody_SetTransform(body_id, pose.p, pose.q);
	uint32_t moved = 0;
	for (; taken && moved < shapes.size(); ++moved)
	{
		const KelvoShapeInstance3D& instance = shapes[moved];
		if (KV_IS_NON_NULL(instance.placed_body_id))
		{
			const kvTransform placed = to_kv(rigid * instance.placement);
			taken = kvBody_SetTransform(instance.placed_body_id, placed.p, placed.q);
		}
	}
	if (!taken)
	{
		const kvTransform back = to_kv(before);
		kvBody_SetTransform(body_id, back.p, back.q);
		for (uint32_t i = 0; i < moved; ++i)
		{
			if (KV_IS_NON_NULL(shapes[i].placed_body_id))
			{
				const kvTransform placed = to_kv(before * shapes[i].placement);
				kvBody_SetTransform(shapes[i].placed_body_id, placed.p, placed.q);
			}
		}
		ERR_FAIL_V_MSG(false, "Kelvo: the transform would take the object's shapes beyond the float range, so it is refused.");
	}
	transform = p_transform;
	return true;
}

// Slots

void KelvoShapedObjectImpl3D::add_shape(KelvoShapeImpl3D* p_shape, const Transform3D& p_transform, bool p_disabled)
{
	KelvoShapeInstance3D instance;
	instance.shape = p_shape;
	instance.transform = p_transform;
	instance.index = (int32_t)shapes.size();
	instance.disabled = p_disabled;
	shapes.push_back(instance);
	if (p_shape != nullptr)
	{
		p_shape->add_owner(this);
	}
	if (!KV_IS_NULL(body_id))
	{
		_create_shape_instance(shapes[shapes.size() - 1]);
		_shapes_changed();
	}
}

void KelvoShapedObjectImpl3D::set_shape(int32_t p_index, KelvoShapeImpl3D* p_shape)
{
	ERR_FAIL_INDEX(p_index, (int32_t)shapes.size());
	KelvoShapeInstance3D& instance = shapes[(uint32_t)p_index];
	_destroy_shape_instance(instance);
	KelvoShapeImpl3D* old_shape = instance.shape;
	instance.shape = p_shape;
	if (p_shape != nullptr)
	{
		p_shape->add_owner(this);
	}
	if (old_shape != p_shape)
	{
		_drop_owner_if_unused(old_shape);
	}
	if (!KV_IS_NULL(body_id))
	{
		_create_shape_instance(shapes[(uint32_t)p_index]);
	}
	_shapes_changed();
}

void KelvoShapedObjectImpl3D::set_shape_transform(int32_t p_index, const Transform3D& p_transform)
{
	ERR_FAIL_INDEX(p_index, (int32_t)shapes.size());
	KelvoShapeInstance3D& instance = shapes[(uint32_t)p_index];
	instance.transform = p_transform;
	if (KV_IS_NULL(instance.shape_id))
	{
		return;
	}
	_destroy_shape_instance(instance);
	_create_shape_instance(instance);
	_shapes_changed();
}

void KelvoShapedObjectImpl3D::set_shape_disabled(int32_t p_index, bool p_disabled)
{
	ERR_FAIL_INDEX(p_index, (int32_t)shapes.size());
	KelvoShapeInstance3D& instance = shapes[(uint32_t)p_index];
	if (instance.disabled == p_disabled)
	{
		return;
	}
	instance.disabled = p_disabled;
	if (p_disabled)
	{
		_destroy_shape_instance(instance);
	}
	else if (!KV_IS_NULL(body_id))
	{
		_create_shape_instance(instance);
	}
	_shapes_changed();
}

void KelvoShapedObjectImpl3D::remove_shape(int32_t p_index)
{
	ERR_FAIL_INDEX(p_index, (int32_t)shapes.size());
	KelvoShapeImpl3D* old_shape = shapes[(uint32_t)p_index].shape;
	_destroy_shape_instance(shapes[(uint32_t)p_index]);
	shapes.remove_at((uint32_t)p_index);
	for (uint32_t i = (uint32_t)p_index; i < shapes.size(); ++i)
	{
		shapes[i].index = (int32_t)i;
	}
	if (space != nullptr)
	{
		space->shapes_renumbered(this);
	}
	_drop_owner_if_unused(old_shape);
	_shapes_changed();
}

void KelvoShapedObjectImpl3D::remove_shape(const KelvoShapeImpl3D* p_shape)
{
	for (int32_t i = (int32_t)shapes.size() - 1; i >= 0; --i)
	{
		if (shapes[(uint32_t)i].shape == p_shape)
		{
			remove_shape(i);
		}
	}
}

void KelvoShapedObjectImpl3D::clear_shapes()
{
	for (int32_t i = (int32_t)shapes.size() - 1; i >= 0; --i)
	{
		_destroy_shape_instance(shapes[(uint32_t)i]);
	}
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (shapes[i].shape != nullptr)
		{
			shapes[i].shape->remove_owner(this);
		}
	}
	shapes.clear();
	_shapes_changed();
}

void KelvoShapedObjectImpl3D::rebuild_shapes()
{
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (!shapes[i].disabled)
		{
			_create_shape_instance(shapes[i]);
		}
	}
	_shapes_changed();
}

KelvoShapeImpl3D* KelvoShapedObjectImpl3D::get_shape(int32_t p_index) const
{
	ERR_FAIL_INDEX_V(p_index, (int32_t)shapes.size(), nullptr);
	return shapes[(uint32_t)p_index].shape;
}

Transform3D KelvoShapedObjectImpl3D::get_shape_transform(int32_t p_index) const
{
	ERR_FAIL_INDEX_V(p_index, (int32_t)shapes.size(), Transform3D());
	return shapes[(uint32_t)p_index].transform;
}

kvShapeId KelvoShapedObjectImpl3D::get_shape_id(int32_t p_index) const
{
	ERR_FAIL_INDEX_V(p_index, (int32_t)shapes.size(), kv_nullShapeId);
	return shapes[(uint32_t)p_index].shape_id;
}

bool KelvoShapedObjectImpl3D::has_shape_id(int32_t p_index) const
{
	ERR_FAIL_INDEX_V(p_index, (int32_t)shapes.size(), false);
	return !KV_IS_NULL(shapes[(uint32_t)p_index].shape_id);
}

int32_t KelvoShapedObjectImpl3D::find_shape_index(kvShapeId p_shape) const
{
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		const kvShapeId id = shapes[i].shape_id;
		if (!KV_IS_NULL(id) && id.index1 == p_shape.index1 && id.world0 == p_shape.world0 &&
				id.generation == p_shape.generation)
		{
			return (int32_t)i;
		}
	}
	return -1;
}

bool KelvoShapedObjectImpl3D::is_shape_disabled(int32_t p_index) const
{
	ERR_FAIL_INDEX_V(p_index, (int32_t)shapes.size(), false);
	return shapes[(uint32_t)p_index].disabled;
}

// Changes reaching existing engine shapes

void KelvoShapedObjectImpl3D::release_shape_instances(const KelvoShapeImpl3D* p_shape)
{
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (shapes[i].shape == p_shape)
		{
			_destroy_shape_instance(shapes[i]);
		}
	}
}

void KelvoShapedObjectImpl3D::restore_shape_instances(const KelvoShapeImpl3D* p_shape)
{
	if (KV_IS_NULL(body_id) || !_holds_shape(p_shape))
	{
		return;
	}
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (shapes[i].shape == p_shape && !shapes[i].disabled)
		{
			_create_shape_instance(shapes[i]);
		}
	}
	_shapes_changed();
}

static bool is_type_bound(const KelvoShapeImpl3D* p_shape)
{
	if (p_shape == nullptr)
	{
		return false;
	}
	const PhysicsServer3D::ShapeType type = p_shape->get_type();
	return type == PhysicsServer3D::SHAPE_WORLD_BOUNDARY || type == PhysicsServer3D::SHAPE_CONCAVE_POLYGON ||
			type == PhysicsServer3D::SHAPE_HEIGHTMAP;
}

void KelvoShapedObjectImpl3D::release_type_bound_shapes()
{
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (is_type_bound(shapes[i].shape))
		{
			_destroy_shape_instance(shapes[i]);
		}
	}
}

void KelvoShapedObjectImpl3D::restore_type_bound_shapes()
{
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (is_type_bound(shapes[i].shape) && !shapes[i].disabled)
		{
			_create_shape_instance(shapes[i]);
		}
	}
}

void KelvoShapedObjectImpl3D::refresh_shape_materials()
{
	const float restitution = _get_shape_restitution();
	const float friction = _get_shape_friction();
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (!KV_IS_NULL(shapes[i].shape_id))
		{
			kvShape_SetFriction(shapes[i].shape_id, friction);
			kvShape_SetRestitution(shapes[i].shape_id, restitution);
		}
	}
}

void KelvoShapedObjectImpl3D::_refresh_shape_filters()
{
	const kvFilter filter = make_kelvo_filter(collision_layer, collision_mask);
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (!KV_IS_NULL(shapes[i].shape_id))
		{
			// The proxy is reset so pairs that the new filter forbids or allows change at the next step.
			kvShape_SetFilter(shapes[i].shape_id, filter, true);
		}
	}
}

bool KelvoShapedObjectImpl3D::_holds_shape(const KelvoShapeImpl3D* p_shape) const
{
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (shapes[i].shape == p_shape)
		{
			return true;
		}
	}
	return false;
}

void KelvoShapedObjectImpl3D::_drop_owner_if_unused(KelvoShapeImpl3D* p_shape)
{
	if (p_shape != nullptr && !_holds_shape(p_shape))
	{
		p_shape->remove_owner(this);
	}
}

// Engine shapes of the slots

void KelvoShapedObjectImpl3D::_create_shape_instance(KelvoShapeInstance3D& p_instance)
{
	if (!KV_IS_NULL(p_instance.shape_id) || KV_IS_NULL(body_id))
	{
		return;
	}
	const float restitution = _get_shape_restitution();
	const float friction = _get_shape_friction();
	const bool is_sensor = _is_sensor_body();
	// The object, never the slot: slots move in memory as the list changes.
	p_instance.shape_id = create_kelvo_shape(body_id, p_instance, collision_layer, collision_mask, is_sensor,
			static_cast<KelvoShapedObjectImpl3D*>(this), friction, restitution);
	if (KV_IS_NON_NULL(p_instance.placed_body_id))
	{
		_placed_bodies_changed();
	}
}

void KelvoShapedObjectImpl3D::_destroy_shape_instance(KelvoShapeInstance3D& p_instance)
{
	const bool placed = KV_IS_NON_NULL(p_instance.placed_body_id);
	destroy_kelvo_shape(p_instance, true);
	if (placed)
	{
		_placed_bodies_changed();
	}
}

void KelvoShapedObjectImpl3D::_destroy_body_id()
{
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	// The engine destroys the body's shapes with it; placed bodies go on their own.
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (KV_IS_NULL(shapes[i].placed_body_id))
		{
			shapes[i].shape_id = kv_nullShapeId;
		}
	}
	kvDestroyBody(body_id);
	body_id = kv_nullBodyId;
	// What the shapes held goes only now that no engine shape refers to it.
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		destroy_kelvo_shape(shapes[i], false);
	}
}

// Building one engine shape

kvFilter make_kelvo_filter(uint32_t p_layer, uint32_t p_mask)
{
	kvFilter filter = kvDefaultFilter();
	filter.groupIndex = 0;
	filter.categoryBits = ((uint64_t)p_mask << 32) | (uint64_t)p_layer;
	filter.maskBits = ((uint64_t)p_layer << 32) | (uint64_t)p_mask;
	return filter;
}

// A world boundary's plane in the frame of its slot: the plane at distance d along the unit normal
// (the offset enters as given, not divided by the normal's length), carried through the whole slot
// transform, scale included.
static bool make_boundary_plane(const Plane& p_plane, const Transform3D& p_slot, kvPlane& r_plane)
{
	const Vector3 up = p_plane.normal.normalized();
	const Vector3 normal = p_slot.basis.inverse().transposed().xform(up).normalized();
	const Vector3 on_plane = p_slot.xform(up * p_plane.d);
	r_plane = kvPlane{ to_kv(normal), (float)normal.dot(on_plane) };
	return normal.is_finite() && normal.length_squared() > 0 && on_plane.is_finite() &&
			p_slot.basis.determinant() != 0;
}

// What a world boundary is on a body that is not static: a slab 10 thick whose top face lies on the
// plane, 10 km wide.
static kvBoxHull make_boundary_slab(const kvPlane& p_plane)
{
	const Vector3 up = to_godot(p_plane.normal);
	Basis rotation;
	if (Math::abs(up.y) > 0.999f)
	{
		if (up.y < 0)
		{
			rotation.set_axis_angle(Vector3(1, 0, 0), (real_t)Math_PI);
		}
	}
	else
	{
		rotation.set_axis_angle(Vector3(up.z, 0, -up.x).normalized(), Math::acos(up.y));
	}
	return kvMakeTransformedBoxHull(5000.0f, 5.0f, 5000.0f, to_kv(Transform3D(rotation, up * (p_plane.offset - 5.0f))));
}

// A hull of points in the body's frame, for a slot whose transform shears them: the engine's own
// transformed hulls take a rotation and a scale along the shape's axes only.
static kvShapeId create_hull_of_points(kvBodyId p_body, const kvShapeDef& p_def, const kvVec3* p_points, int32_t p_count)
{
	kvHullDef def = kvDefaultHullDef();
	def.points = p_points;
	def.count = p_count;
	def.maxVertexCount = KV_HULL_MAX_VERTICES;
	def.reduce = true;
	kvHull* hull = kvCreateHullFromDef(&def);
	if (hull == nullptr)
	{
		return kv_nullShapeId;
	}
	// The engine keeps its own copy of the hull.
	const kvShapeId id = kvCreateHullShape(p_body, &p_def, hull);
	kvDestroyHull(hull);
	return id;
}

// The turn and offset of a slot; the scale in its basis is left to the geometry.
static Transform3D rigid_part(const Transform3D& p_slot)
{
	return Transform3D(Basis(p_slot.basis.get_rotation_quaternion()), p_slot.origin);
}

// No turn, no offset: a scale along the object's own axes at most.
static bool is_pure_scale(const Transform3D& p_slot)
{
	const Basis& b = p_slot.basis;
	return p_slot.origin == Vector3() && b.rows[0][1] == 0 && b.rows[0][2] == 0 && b.rows[1][0] == 0 &&
			b.rows[1][2] == 0 && b.rows[2][0] == 0 && b.rows[2][1] == 0;
}

// A static engine body beside the object's, at the placement relative to it, carrying one slot's
// shape for it; its user data is the object, as the object's own body's is.
static kvBodyId create_placed_body(kvBodyId p_body, const Transform3D& p_placement)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_static;
	const kvTransform pose = to_kv(to_godot(kvBody_GetTransform(p_body)) * p_placement);
	def.position = pose.p;
	def.rotation = pose.q;
	def.userData = kvBody_GetUserData(p_body);
	return kvCreateBody(kvBody_GetWorld(p_body), &def);
}

// The engine shape of a shared mesh or height field on a placed body; nothing stays when either
// is refused.
static kvShapeId create_placed_shape(kvBodyId p_body, KelvoShapeInstance3D& p_instance, const Transform3D& p_placement,
		const kvShapeDef& p_def, const kvMesh* p_mesh, kvVec3 p_mesh_scale, const kvHeightField* p_field)
{
	const kvBodyId placed = create_placed_body(p_body, p_placement);
	if (KV_IS_NULL(placed))
	{
		return kv_nullShapeId;
	}
	const kvShapeId id = p_field != nullptr ? kvCreateHeightFieldShape(placed, &p_def, p_field) :
											  kvCreateMeshShape(placed, &p_def, p_mesh, p_mesh_scale);
	if (KV_IS_NULL(id))
	{
		kvDestroyBody(placed);
		return kv_nullShapeId;
	}
	p_instance.placed_body_id = placed;
	p_instance.placement = p_placement;
	return id;
}

// A concave polygon's or height map's engine shape. The shape's own geometry is shared wherever
// the engine can place it: on the object's body under an identity or pure-scale slot (the engine's
// mesh scale), on a placed body under any turn and offset of a static object (a height field at the
// slot's scale, or the mesh at it). Only other slots get a mesh baked with their transform.
static kvShapeId create_mesh_like_shape(kvBodyId p_body, KelvoShapeInstance3D& p_instance, const kvShapeDef& p_def)
{
	const Transform3D& slot = p_instance.transform;
	const KelvoShapeScale split = get_shape_scale(slot.basis);
	const bool on_static = kvBody_GetType(p_body) == kvBodyType_static;
	const kvVec3 engine_scale = to_kv(split.scale);
	const bool height_map = p_instance.shape->get_type() == PhysicsServer3D::SHAPE_HEIGHTMAP;
	auto* grid = height_map ? static_cast<KelvoHeightMapShapeImpl3D*>(p_instance.shape) : nullptr;
	auto* concave = height_map ? nullptr : static_cast<KelvoConcavePolygonShapeImpl3D*>(p_instance.shape);

	if (grid != nullptr && on_static && split.finite && split.orthogonal && split.scale.x > 0 && split.scale.y > 0 &&
			split.scale.z > 0)
	{
		// The engine lays the grid out from its body's origin: the body stands where the slot puts
		// the first sample.
		const kvHeightField* field = grid->acquire_height_field(split.scale);
		if (field == nullptr)
		{
			return kv_nullShapeId;
		}
		Transform3D placement = rigid_part(slot);
		placement.origin = slot.xform(grid->get_grid_origin());
		const kvShapeId id = create_placed_shape(p_body, p_instance, placement, p_def, nullptr, kvVec3_zero, field);
		if (KV_IS_NULL(id))
		{
			grid->release_height_field(field);
			return kv_nullShapeId;
		}
		p_instance.height_field = field;
		return id;
	}

	const kvMesh* shared = grid != nullptr ? grid->get_shared_mesh() : concave->mesh;
	if (shared == nullptr)
	{
		return kv_nullShapeId;
	}
	if (is_identity_slot(slot))
	{
		return kvCreateMeshShape(p_body, &p_def, shared, kvVec3_one);
	}
	if (is_engine_scale(split) && is_pure_scale(slot))
	{
		// The diagonal itself: a mirror's split scale goes with a half turn the mesh scale cannot hold.
		const Basis& b = slot.basis;
		return kvCreateMeshShape(p_body, &p_def, shared, to_kv(Vector3(b.rows[0][0], b.rows[1][1], b.rows[2][2])));
	}
	if (is_engine_scale(split) && on_static)
	{
		return create_placed_shape(p_body, p_instance, rigid_part(slot), p_def, shared, engine_scale, nullptr);
	}

	p_instance.transformed_mesh = grid != nullptr ? grid->build_mesh(slot) :
													KelvoConcavePolygonShapeImpl3D::build_mesh(concave->faces, slot);
	if (p_instance.transformed_mesh == nullptr)
	{
		return kv_nullShapeId;
	}
	// The engine refers to the mesh without copying it.
	const kvShapeId id = kvCreateMeshShape(p_body, &p_def, p_instance.transformed_mesh, kvVec3_one);
	if (KV_IS_NULL(id))
	{
		kvDestroyMesh(p_instance.transformed_mesh);
		p_instance.transformed_mesh = nullptr;
	}
	return id;
}

kvShapeId create_kelvo_shape(kvBodyId p_body, KelvoShapeInstance3D& p_instance, uint32_t p_layer, uint32_t p_mask,
		bool p_is_sensor, void* p_user_data, float p_friction, float p_restitution)
{
	if (p_instance.shape == nullptr || p_instance.disabled)
	{
		return kv_nullShapeId;
	}
	const KelvoShapeImpl3D::DataLock lock(*p_instance.shape);
	const PhysicsServer3D::ShapeType type = p_instance.shape->get_type();

	kvShapeDef def = kvDefaultShapeDef();
	def.userData = p_user_data;
	def.material = kvDefaultSurfaceMaterial();
	def.material.friction = p_friction;
	def.material.restitution = p_restitution;
	def.density = 1.0f;
	def.filter = make_kelvo_filter(p_layer, p_mask);
	def.isSensor = p_is_sensor;
	// Every shape is seen by areas, level geometry included: a sensor tests only the triangles in range.
	def.enableSensorEvents = true;
	def.enableContactEvents = !p_is_sensor;

	const Transform3D& slot = p_instance.transform;
	const KelvoShapeScale split = get_shape_scale(slot.basis);
	const kvTransform placement = to_kv(slot);

	switch (type)
	{
		case PhysicsServer3D::SHAPE_WORLD_BOUNDARY:
		{
			const auto* boundary = static_cast<const KelvoWorldBoundaryShapeImpl3D*>(p_instance.shape);
			kvPlane plane;
			if (!make_boundary_plane(boundary->plane, slot, plane))
			{
				return kv_nullShapeId;
			}
			// The engine's half-space holds bodies anywhere; only a static body can carry one.
			if (kvBody_GetType(p_body) == kvBodyType_static)
			{
				return kvCreatePlaneShape(p_body, &def, &plane);
			}
			const kvBoxHull slab = make_boundary_slab(plane);
			return kvCreateHullShape(p_body, &def, &slab.base);
		}
		case PhysicsServer3D::SHAPE_SPHERE:
		{
			const kvSphere geometry = static_cast<const KelvoSphereShapeImpl3D*>(p_instance.shape)->make_sphere(slot);
			return kvCreateSphereShape(p_body, &def, &geometry);
		}
		case PhysicsServer3D::SHAPE_BOX:
		{
			const Vector3 h = static_cast<const KelvoBoxShapeImpl3D*>(p_instance.shape)->half_extents;
			if (split.finite && split.orthogonal)
			{
				const Vector3 e = h * split.scale.abs();
				const kvBoxHull hull = kvMakeTransformedBoxHull((float)e.x, (float)e.y, (float)e.z, placement);
				return kvCreateHullShape(p_body, &def, &hull.base);
			}
			kvVec3 corners[8];
			for (int32_t i = 0; i < 8; ++i)
			{
				corners[i] = to_kv(slot.xform(Vector3((i & 4) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 1) ? h.z : -h.z)));
			}
			return create_hull_of_points(p_body, def, corners, 8);
		}
		case PhysicsServer3D::SHAPE_CAPSULE:
		{
			const kvCapsule geometry = static_cast<const KelvoCapsuleShapeImpl3D*>(p_instance.shape)->make_capsule(slot);
			return kvCreateCapsuleShape(p_body, &def, &geometry);
		}
		case PhysicsServer3D::SHAPE_CYLINDER:
		{
			const kvCylinder geometry = static_cast<const KelvoCylinderShapeImpl3D*>(p_instance.shape)->make_cylinder(slot);
			return kvCreateCylinderShape(p_body, &def, &geometry);
		}
		case PhysicsServer3D::SHAPE_CONVEX_POLYGON:
		{
			const kvHull* hull = static_cast<const KelvoConvexPolygonShapeImpl3D*>(p_instance.shape)->hull;
			if (hull == nullptr)
			{
				return kv_nullShapeId;
			}
			if (is_identity_slot(slot))
			{
				return kvCreateHullShape(p_body, &def, hull);
			}
			if (is_engine_scale(split))
			{
				return kvCreateTransformedHullShape(p_body, &def, hull, to_kv(split.scale), placement);
			}
			const kvVec3* points = kvGetHullPoints(hull);
			LocalVector<kvVec3> placed;
			for (int32_t i = 0; points != nullptr && i < hull->vertexCount; ++i)
			{
				placed.push_back(to_kv(slot.xform(to_godot(points[i]))));
			}
			return create_hull_of_points(p_body, def, placed.ptr(), (int32_t)placed.size());
		}
		case PhysicsServer3D::SHAPE_CONCAVE_POLYGON:
		case PhysicsServer3D::SHAPE_HEIGHTMAP:
			def.forcePairCreation = true;
			return create_mesh_like_shape(p_body, p_instance, def);
		default:
			break;
	}
	ERR_FAIL_V_MSG(kv_nullShapeId, "Kelvo: unsupported shape type used on a body.");
}

void destroy_kelvo_shape(KelvoShapeInstance3D& p_instance, bool p_update_body_mass)
{
	// The engine shape goes before the geometry it refers to; a placed body takes its shape with it.
	if (KV_IS_NON_NULL(p_instance.placed_body_id))
	{
		kvDestroyBody(p_instance.placed_body_id);
		p_instance.placed_body_id = kv_nullBodyId;
	}
	else if (KV_IS_NON_NULL(p_instance.shape_id))
	{
		kvDestroyShape(p_instance.shape_id, p_update_body_mass);
	}
	p_instance.shape_id = kv_nullShapeId;
	if (p_instance.height_field != nullptr)
	{
		auto* grid = static_cast<KelvoHeightMapShapeImpl3D*>(p_instance.shape);
		const KelvoShapeImpl3D::DataLock lock(*grid);
		grid->release_height_field(p_instance.height_field);
		p_instance.height_field = nullptr;
	}
	if (p_instance.transformed_mesh != nullptr)
	{
		kvDestroyMesh(p_instance.transformed_mesh);
		p_instance.transformed_mesh = nullptr;
	}
}
