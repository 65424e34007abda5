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
		if (instance.transformed_mesh != nullptr)
		{
			kvDestroyMesh(instance.transformed_mesh);
			instance.transformed_mesh = nullptr;
		}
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

void KelvoShapedObjectImpl3D::set_transform(const Transform3D& p_transform)
{
	transform = p_transform;
	if (!KV_IS_NULL(body_id))
	{
		const kvTransform pose = to_kv(p_transform);
		kvBody_SetTransform(body_id, pose.p, pose.q);
	}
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
	p_instance.shape_id = create_kelvo_shape(body_id, p_instance, collision_layer, collision_mask, is_sensor,
			&p_instance, friction, restitution);
}

void KelvoShapedObjectImpl3D::_destroy_shape_instance(KelvoShapeInstance3D& p_instance)
{
	// The engine shape goes before the mesh it refers to.
	if (!KV_IS_NULL(p_instance.shape_id))
	{
		kvDestroyShape(p_instance.shape_id, true);
		p_instance.shape_id = kv_nullShapeId;
	}
	if (p_instance.transformed_mesh != nullptr)
	{
		kvDestroyMesh(p_instance.transformed_mesh);
		p_instance.transformed_mesh = nullptr;
	}
}

void KelvoShapedObjectImpl3D::_destroy_body_id()
{
	if (KV_IS_NULL(body_id))
	{
		return;
	}
	// The engine destroys the body's shapes with it.
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		shapes[i].shape_id = kv_nullShapeId;
	}
	kvDestroyBody(body_id);
	body_id = kv_nullBodyId;
	// Baked meshes are freed only now that no engine shape refers to them.
	for (uint32_t i = 0; i < shapes.size(); ++i)
	{
		if (shapes[i].transformed_mesh != nullptr)
		{
			kvDestroyMesh(shapes[i].transformed_mesh);
			shapes[i].transformed_mesh = nullptr;
		}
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

// A slab 10 thick whose top face lies on the plane, placed by the slot transform.
static kvBoxHull make_world_boundary_hull(const Plane& p_plane, const Transform3D& p_slot)
{
	const Vector3 up = p_plane.normal.normalized();
	const float c = up.y;
	Basis rotation;
	if (std::fabs(c) > 0.999f)
	{
		if (c < 0.0f)
		{
			rotation.set_axis_angle(Vector3(1, 0, 0), (real_t)Math_PI);
		}
	}
	else
	{
		Vector3 axis(up.z, 0.0f, -up.x);
		if (axis.length_squared() != 0.0f)
		{
			axis = axis.normalized();
		}
		rotation.set_axis_angle(axis, Math::acos(c));
	}
	// The offset enters as given, not divided by the normal's length.
	const Transform3D plane_placement(rotation, up * (p_plane.d - 5.0f));
	return kvMakeTransformedBoxHull(5000.0f, 5.0f, 5000.0f, to_kv(p_slot * plane_placement));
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
	const kvTransform placement = to_kv(slot);
	const kvVec3 unit_scale = { 1.0f, 1.0f, 1.0f };

	switch (type)
	{
		case PhysicsServer3D::SHAPE_WORLD_BOUNDARY:
		{
			const auto* boundary = static_cast<const KelvoWorldBoundaryShapeImpl3D*>(p_instance.shape);
			const kvBoxHull box = make_world_boundary_hull(boundary->plane, slot);
			return kvCreateHullShape(p_body, &def, &box.base);
		}
		case PhysicsServer3D::SHAPE_SPHERE:
		{
			const auto* sphere = static_cast<const KelvoSphereShapeImpl3D*>(p_instance.shape);
			const kvSphere geometry = { to_kv(slot.origin), sphere->radius };
			return kvCreateSphereShape(p_body, &def, &geometry);
		}
		case PhysicsServer3D::SHAPE_BOX:
		{
			const auto* box = static_cast<const KelvoBoxShapeImpl3D*>(p_instance.shape);
			const kvBoxHull hull =
					kvMakeTransformedBoxHull(box->half_extents.x, box->half_extents.y, box->half_extents.z, placement);
			return kvCreateHullShape(p_body, &def, &hull.base);
		}
		case PhysicsServer3D::SHAPE_CAPSULE:
		{
			const auto* capsule = static_cast<const KelvoCapsuleShapeImpl3D*>(p_instance.shape);
			const float s = std::max(0.0f, 0.5f * capsule->height - capsule->radius);
			const kvCapsule geometry = { to_kv(slot.xform(Vector3(0, s, 0))), to_kv(slot.xform(Vector3(0, -s, 0))),
				capsule->radius };
			return kvCreateCapsuleShape(p_body, &def, &geometry);
		}
		case PhysicsServer3D::SHAPE_CYLINDER:
		{
			const auto* shape = static_cast<const KelvoCylinderShapeImpl3D*>(p_instance.shape);
			kvHull* cylinder = kvCreateCylinder(shape->height, shape->radius, -0.5f * shape->height, 24);
			ERR_FAIL_NULL_V(cylinder, kv_nullShapeId);
			// The engine keeps its own copy of the hull.
			const kvShapeId id = kvCreateTransformedHullShape(p_body, &def, cylinder, unit_scale, placement);
			kvDestroyHull(cylinder);
			return id;
		}
		case PhysicsServer3D::SHAPE_CONVEX_POLYGON:
		{
			const auto* convex = static_cast<const KelvoConvexPolygonShapeImpl3D*>(p_instance.shape);
			if (convex->hull == nullptr)
			{
				return kv_nullShapeId;
			}
			if (is_identity_slot(slot))
			{
				return kvCreateHullShape(p_body, &def, convex->hull);
			}
			return kvCreateTransformedHullShape(p_body, &def, convex->hull, unit_scale, placement);
		}
		case PhysicsServer3D::SHAPE_CONCAVE_POLYGON:
		case PhysicsServer3D::SHAPE_HEIGHTMAP:
		{
			def.forcePairCreation = true;
			if (p_instance.transformed_mesh != nullptr)
			{
				kvDestroyMesh(p_instance.transformed_mesh);
				p_instance.transformed_mesh = nullptr;
			}
			const kvMesh* mesh = nullptr;
			if (type == PhysicsServer3D::SHAPE_HEIGHTMAP)
			{
				// The engine lays height fields out from the body origin with no placement of their
				// own, so each slot gets the grid baked where its transform and bounds put it.
				const auto* height_map = static_cast<const KelvoHeightMapShapeImpl3D*>(p_instance.shape);
				p_instance.transformed_mesh = height_map->build_mesh(slot);
				mesh = p_instance.transformed_mesh;
			}
			else
			{
				const auto* concave = static_cast<const KelvoConcavePolygonShapeImpl3D*>(p_instance.shape);
				if (is_identity_slot(slot))
				{
					mesh = concave->mesh;
				}
				else
				{
					p_instance.transformed_mesh = KelvoConcavePolygonShapeImpl3D::build_mesh(concave->faces, slot);
					mesh = p_instance.transformed_mesh;
				}
			}
			if (mesh == nullptr)
			{
				return kv_nullShapeId;
			}
			// The engine refers to the mesh without copying it.
			const kvShapeId id = kvCreateMeshShape(p_body, &def, mesh, unit_scale);
			if (KV_IS_NULL(id) && p_instance.transformed_mesh != nullptr)
			{
				kvDestroyMesh(p_instance.transformed_mesh);
				p_instance.transformed_mesh = nullptr;
			}
			return id;
		}
		default:
			break;
	}
	ERR_FAIL_V_MSG(kv_nullShapeId, "Kelvo: unsupported shape type used on a body.");
}
