/*
 * Answers Godot's 3D physics server calls by resolving RIDs to Kelvo objects and passing the work
 * on. Shapes, spaces, areas, bodies and joints sit in separate RID owners; a typical call looks
 * its RID up, prints an error and returns a neutral value when nothing is found, and otherwise
 * calls the object. Spaces enter `active_spaces` when activated: `_step` simulates them, then
 * `_flush_queries` runs their callbacks, which may free things, including the space being flushed.
 * A joint RID is reserved first and filled by a make call. Soft bodies, custom shapes and
 * separation rays are refused at creation.
 */
#include "servers/kelvo_physics_server_3d.h"

#include "joints/kelvo_weld_joint_impl_3d.h"
#include "joints/kelvo_generic_6dof_joint_impl_3d.h"
#include "joints/kelvo_hinge_joint_impl_3d.h"
#include "joints/kelvo_joint_impl_3d.h"
#include "joints/kelvo_pin_joint_impl_3d.h"
#include "joints/kelvo_slider_joint_impl_3d.h"
#include "objects/kelvo_area_impl_3d.h"
#include "objects/kelvo_body_impl_3d.h"
#include "objects/kelvo_physics_direct_body_state_3d.h"
#include "objects/kelvo_shaped_object_impl_3d.h"
#include "shapes/kelvo_box_shape_impl_3d.h"
#include "shapes/kelvo_capsule_shape_impl_3d.h"
#include "shapes/kelvo_concave_polygon_shape_impl_3d.h"
#include "shapes/kelvo_convex_polygon_shape_impl_3d.h"
#include "shapes/kelvo_cylinder_shape_impl_3d.h"
#include "shapes/kelvo_height_map_shape_impl_3d.h"
#include "shapes/kelvo_shape_impl_3d.h"
#include "shapes/kelvo_sphere_shape_impl_3d.h"
#include "shapes/kelvo_world_boundary_shape_impl_3d.h"
#include "spaces/kelvo_physics_direct_space_state_3d.h"
#include "spaces/kelvo_space_3d.h"

#include "kelvo/kelvo.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/memory.hpp>

using namespace godot;

// Null until the factory stores a server here. A second factory call overwrites the pointer
// without deleting the earlier server.
KelvoPhysicsServer3D* KelvoPhysicsServer3D::singleton = nullptr;

// Only the factory makes a server the singleton (other instances, made by Godot's class database
// for its own purposes, leave it alone); whichever server it is clears it when it goes.
KelvoPhysicsServer3D::KelvoPhysicsServer3D() = default;

KelvoPhysicsServer3D::~KelvoPhysicsServer3D()
{
	// The factory may have stored a newer server by now. Without the comparison, destroying the
	// older one would clear the pointer to the server in use.
	if (singleton == this)
	{
		singleton = nullptr;
	}
	// Spaces freed from a callback of their own flush wait for it to return; any left go with the server.
	for (KelvoSpace3D* space : spaces_freed_while_flushing)
	{
		// `_free_space` has already taken these spaces out of `space_owner` and `active_spaces`,
		// so this list is the last place on the server that can still reach and delete them.
		memdelete(space);
	}
}

// Shapes

template <typename T>
static RID make_shape(KelvoRIDOwner<KelvoShapeImpl3D>& p_owner)
{
	// The object has to exist before the owner can register it, and its RID is known only after
	// that, so the RID is written back in a second step. Calls such as `_body_get_shape` depend on
	// the stored copy to get from a shape pointer back to its RID.
	T* shape = memnew(T);
	shape->rid = p_owner.make_rid(shape);
	return shape->rid;
}

// All shape kinds go into the one `shape_owner` as `KelvoShapeImpl3D`, so the calls that take a
// shape RID need not know which kind it is.
RID KelvoPhysicsServer3D::_world_boundary_shape_create() { return make_shape<KelvoWorldBoundaryShapeImpl3D>(shape_owner); }

RID KelvoPhysicsServer3D::_separation_ray_shape_create()
{
	// The macro prints the message and returns the empty RID. No shape is registered, so there is
	// nothing for a body or area to add.
	ERR_FAIL_V_MSG(RID(), "Kelvo: SeparationRayShape3D is not supported in this version of the Kelvo extension.");
}

RID KelvoPhysicsServer3D::_sphere_shape_create() { return make_shape<KelvoSphereShapeImpl3D>(shape_owner); }
RID KelvoPhysicsServer3D::_box_shape_create() { return make_shape<KelvoBoxShapeImpl3D>(shape_owner); }
RID KelvoPhysicsServer3D::_capsule_shape_create() { return make_shape<KelvoCapsuleShapeImpl3D>(shape_owner); }
RID KelvoPhysicsServer3D::_cylinder_shape_create() { return make_shape<KelvoCylinderShapeImpl3D>(shape_owner); }
RID KelvoPhysicsServer3D::_convex_polygon_shape_create() { return make_shape<KelvoConvexPolygonShapeImpl3D>(shape_owner); }
RID KelvoPhysicsServer3D::_concave_polygon_shape_create() { return make_shape<KelvoConcavePolygonShapeImpl3D>(shape_owner); }
RID KelvoPhysicsServer3D::_heightmap_shape_create() { return make_shape<KelvoHeightMapShapeImpl3D>(shape_owner); }

RID KelvoPhysicsServer3D::_custom_shape_create()
{
	// Refused in the same way as separation rays: an error and an empty RID, with nothing
	// allocated.
	ERR_FAIL_V_MSG(RID(), "Kelvo: custom shapes are not supported.");
}

void KelvoPhysicsServer3D::_shape_set_data(const RID& p_shape, const Variant& p_data)
{
	KelvoShapeImpl3D* shape = shape_owner.get_or_null(p_shape);
	ERR_FAIL_NULL(shape);
	// The lock needs its name: it then lives until the function returns and spans the whole of
	// `set_data`. An unnamed temporary would be destroyed at the end of its own statement, before
	// the data is touched.
	const KelvoShapeImpl3D::DataLock lock(*shape);
	shape->set_data(p_data);
}

// Solver bias and margin are accepted and dropped without an error, so the matching getters return
// 0 whatever was set. `KELVO_SERVER_ARG` stands for the type of a server method's argument,
// counted from zero: position 1 of `_shape_set_margin` is the value after the RID.
void KelvoPhysicsServer3D::_shape_set_custom_solver_bias(const RID&, KELVO_SERVER_ARG(_shape_set_custom_solver_bias, 1)) {}
void KelvoPhysicsServer3D::_shape_set_margin(const RID&, KELVO_SERVER_ARG(_shape_set_margin, 1)) {}
KELVO_SERVER_RESULT(_shape_get_margin) KelvoPhysicsServer3D::_shape_get_margin(const RID&) const { return 0.0; }

PhysicsServer3D::ShapeType KelvoPhysicsServer3D::_shape_get_type(const RID& p_shape) const
{
	const KelvoShapeImpl3D* shape = shape_owner.get_or_null(p_shape);
	// The fallback for an unknown RID is the custom type, which stands apart from the shapes made
	// above because this server refuses to create custom ones.
	ERR_FAIL_NULL_V(shape, PhysicsServer3D::SHAPE_CUSTOM);
	return shape->get_type();
}

Variant KelvoPhysicsServer3D::_shape_get_data(const RID& p_shape) const
{
	const KelvoShapeImpl3D* shape = shape_owner.get_or_null(p_shape);
	ERR_FAIL_NULL_V(shape, Variant());
	// Reading takes the same kind of lock as `_shape_set_data`. The result is returned by value,
	// so the caller's Variant is built while the lock is still held.
	const KelvoShapeImpl3D::DataLock lock(*shape);
	return shape->get_data();
}

KELVO_SERVER_RESULT(_shape_get_custom_solver_bias) KelvoPhysicsServer3D::_shape_get_custom_solver_bias(const RID&) const { return 0.0; }

// Spaces

RID KelvoPhysicsServer3D::_space_create()
{
	KelvoSpace3D* space = memnew(KelvoSpace3D);
	// The back pointer and the RID are filled in before the default area is attached, so the space
	// is already complete and registered when `set_default_area` runs.
	space->server = this;
	space->rid = space_owner.make_rid(space);

	// Each space gets a default area of its own, registered like any other area.
	// `_resolve_area_rid` leads to it from the space's RID, and `_free_space` frees it along with
	// the space.
	KelvoAreaImpl3D* default_area = area_owner.get_or_null(_area_create());
	// On failure the space's RID is still returned: the space is registered by then, and the
	// caller needs the RID to free it.
	ERR_FAIL_NULL_V(default_area, space->rid);
	space->set_default_area(default_area);
	return space->rid;
}

void KelvoPhysicsServer3D::_space_set_active(const RID& p_space, bool p_active)
{
	KelvoSpace3D* space = space_owner.get_or_null(p_space);
	ERR_FAIL_NULL(space);
	// The flag and the set must change together. `_step` goes by membership in `active_spaces`,
	// while `_flush_queries` reads the flag again before each space, because a callback may have
	// switched it off since the walk began.
	space->active = p_active;
	if (p_active)
	{
		active_spaces.insert(space);
	}
	else
	{
		active_spaces.erase(space);
	}
}

bool KelvoPhysicsServer3D::_space_is_active(const RID& p_space) const
{
	const KelvoSpace3D* space = space_owner.get_or_null(p_space);
	ERR_FAIL_NULL_V(space, false);
	return space->active;
}

void KelvoPhysicsServer3D::_space_set_param(const RID& p_space, PhysicsServer3D::SpaceParameter p_param, KELVO_SERVER_ARG(_space_set_param, 2) p_value)
{
	KelvoSpace3D* space = space_owner.get_or_null(p_space);
	ERR_FAIL_NULL(space);
	space->set_param(p_param, p_value);
}

KELVO_SERVER_RESULT(_space_get_param) KelvoPhysicsServer3D::_space_get_param(const RID& p_space, PhysicsServer3D::SpaceParameter p_param) const
{
	const KelvoSpace3D* space = space_owner.get_or_null(p_space);
	ERR_FAIL_NULL_V(space, 0.0);
	return space->get_param(p_param);
}

PhysicsDirectSpaceState3D* KelvoPhysicsServer3D::_space_get_direct_state(const RID& p_space)
{
	KelvoSpace3D* space = space_owner.get_or_null(p_space);
	ERR_FAIL_NULL_V(space, nullptr);
	// Hands out the state object the space keeps, the same one `_body_test_motion` queries, rather
	// than making one for each call.
	return space->direct_state;
}

// Debug contacts are not recorded. The array is empty and the count is 0, so the two getters agree
// with each other.
void KelvoPhysicsServer3D::_space_set_debug_contacts(const RID&, int32_t) {}
PackedVector3Array KelvoPhysicsServer3D::_space_get_contacts(const RID&) const { return {}; }
int32_t KelvoPhysicsServer3D::_space_get_contact_count(const RID&) const { return {}; }

void KelvoPhysicsServer3D::_free_space(KelvoSpace3D* p_space, const RID& p_rid)
{
	// Objects are detached while the space is still intact. The user's bodies and areas are
	// registered in `body_owner` and `area_owner` and may outlive the space; of the areas, this
	// function itself frees just the default one.
	p_space->detach_objects();
	if (KelvoAreaImpl3D* default_area = p_space->default_area)
	{
		// The RID passed here is a member of the area about to be deleted, and it arrives by
		// reference. That is why `_free_area` has to finish with it before the delete.
		_free_area(default_area, default_area->rid);
	}
	// The set holds raw pointers. A deleted space left in it would be called by the next `_step`.
	active_spaces.erase(p_space);
	// This counts when the delete is put off below: the object then lives on for a while and must
	// not pass for an active space.
	p_space->active = false;
	// From here on the RID resolves to nothing. A `_flush_queries` walk that saved it earlier
	// skips the space, and freeing the same RID again cannot reach the object a second time.
	space_owner.erase(p_rid);
	// A callback of the space's own flush may free it: the flush still reads the space, so it is
	// deleted once the flush has returned.
	if (p_space->flushing_queries)
	{
		spaces_freed_while_flushing.push_back(p_space);
	}
	else
	{
		// No flush of this space is on the call stack, so nothing will return into it and it can
		// go at once.
		memdelete(p_space);
	}
}

void KelvoPhysicsServer3D::_delete_spaces_freed_while_flushing()
{
	// The index advances only past spaces that stay, because a removal moves the last element into
	// the freed position and that element has yet to be checked. With A, B and C where B is still
	// flushing: A goes and C takes index 0, C goes and B takes index 0, B is skipped, and the list
	// ends as B alone.
	for (uint32_t i = 0; i < spaces_freed_while_flushing.size();)
	{
		KelvoSpace3D* space = spaces_freed_while_flushing[i];
		// Still true when a callback has called `_flush_queries` again: the inner call gets here
		// while the outer flush of this space is waiting to continue. The space is left for the
		// outer call, which cleans up after that flush has returned.
		if (space->flushing_queries)
		{
			++i;
			continue;
		}
		memdelete(space);
		spaces_freed_while_flushing.remove_at_unordered(i);
	}
}

// Areas

RID KelvoPhysicsServer3D::_area_create()
{
	// A new area belongs to no space until `_area_set_space`, or until `_space_create` makes it a
	// default area.
	KelvoAreaImpl3D* area = memnew(KelvoAreaImpl3D);
	area->rid = area_owner.make_rid(area);
	return area->rid;
}

void KelvoPhysicsServer3D::_area_set_space(const RID& p_area, const RID& p_space)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL(area);
	// An empty or unknown space RID resolves to null, and null means leaving the current space. No
	// error is printed for it, unlike for an unknown area.
	area->set_space(space_owner.get_or_null(p_space));
}

RID KelvoPhysicsServer3D::_area_get_space(const RID& p_area) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL_V(area, RID());
	// An area outside any space gives an empty RID without an error, as that is a normal state.
	return area->space != nullptr ? area->space->rid : RID();
}

void KelvoPhysicsServer3D::_area_add_shape(const RID& p_area, const RID& p_shape, const Transform3D& p_transform, bool p_disabled)
{
	// The calls that edit shape slots look the RID up as it is, without `_resolve_area_rid`. A
	// space's RID is therefore refused here, although the parameter and transform calls accept it.
	KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL(area);
	KelvoShapeImpl3D* shape = shape_owner.get_or_null(p_shape);
	ERR_FAIL_NULL(shape);
	// Both RIDs have been resolved by now, so a bad shape RID leaves the area's slots as they
	// were. The area refers to the shape without owning it, and one shape may fill slots of
	// several objects.
	area->add_shape(shape, p_transform, p_disabled);
}

void KelvoPhysicsServer3D::_area_set_shape(const RID& p_area, int32_t p_shape_idx, const RID& p_shape)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL(area);
	KelvoShapeImpl3D* shape = shape_owner.get_or_null(p_shape);
	ERR_FAIL_NULL(shape);
	area->set_shape(p_shape_idx, shape);
}

void KelvoPhysicsServer3D::_area_set_shape_transform(const RID& p_area, int32_t p_shape_idx, const Transform3D& p_transform)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL(area);
	area->set_shape_transform(p_shape_idx, p_transform);
}

void KelvoPhysicsServer3D::_area_set_shape_disabled(const RID& p_area, int32_t p_shape_idx, bool p_disabled)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL(area);
	area->set_shape_disabled(p_shape_idx, p_disabled);
}

int32_t KelvoPhysicsServer3D::_area_get_shape_count(const RID& p_area) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL_V(area, 0);
	return area->get_shape_count();
}

RID KelvoPhysicsServer3D::_area_get_shape(const RID& p_area, int32_t p_shape_idx) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL_V(area, RID());
	const KelvoShapeImpl3D* shape = area->get_shape(p_shape_idx);
	// A null from `get_shape` becomes an empty RID instead of being dereferenced.
	return shape != nullptr ? shape->rid : RID();
}

Transform3D KelvoPhysicsServer3D::_area_get_shape_transform(const RID& p_area, int32_t p_shape_idx) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL_V(area, Transform3D());
	return area->get_shape_transform(p_shape_idx);
}

void KelvoPhysicsServer3D::_area_remove_shape(const RID& p_area, int32_t p_shape_idx)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL(area);
	area->remove_shape(p_shape_idx);
}

void KelvoPhysicsServer3D::_area_clear_shapes(const RID& p_area)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL(area);
	area->clear_shapes();
}

void KelvoPhysicsServer3D::_area_attach_object_instance_id(const RID& p_area, uint64_t p_id)
{
	// Godot may name a space's default area by the RID of the space itself. The lookup goes
	// through `_resolve_area_rid`, which swaps such a RID for the area's own and leaves an area
	// RID alone.
	KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL(area);
	area->instance_id = ObjectID(p_id);
}

uint64_t KelvoPhysicsServer3D::_area_get_object_instance_id(const RID& p_area) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	// Zero is the empty object id, so a failed lookup reads the same as an area with no instance
	// attached.
	ERR_FAIL_NULL_V(area, 0);
	return (uint64_t)area->instance_id;
}

void KelvoPhysicsServer3D::_area_set_param(const RID& p_area, PhysicsServer3D::AreaParameter p_param, const Variant& p_value)
{
	// Godot sets a world's default gravity and damping this way, with the space's RID in the place
	// of the area's, so the resolving step is essential here.
	KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL(area);
	area->set_param(p_param, p_value);
}

void KelvoPhysicsServer3D::_area_set_transform(const RID& p_area, const Transform3D& p_transform)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL(area);
	// The result of `set_transform` is not passed on, since this call returns nothing. When the
	// engine refuses the pose, the area stays where it was and the error has already been printed.
	area->set_transform(p_transform);
}

Variant KelvoPhysicsServer3D::_area_get_param(const RID& p_area, PhysicsServer3D::AreaParameter p_param) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL_V(area, Variant());
	return area->get_param(p_param);
}

Transform3D KelvoPhysicsServer3D::_area_get_transform(const RID& p_area) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL_V(area, Transform3D());
	return area->get_transform();
}

void KelvoPhysicsServer3D::_area_set_collision_layer(const RID& p_area, uint32_t p_layer)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL(area);
	// Goes through the setter rather than the field because engine shapes that already exist carry
	// a filter made from layer and mask, and the setter updates them too. The getter can read the
	// field directly.
	area->set_collision_layer(p_layer);
}

uint32_t KelvoPhysicsServer3D::_area_get_collision_layer(const RID& p_area) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL_V(area, 0);
	return area->collision_layer;
}

void KelvoPhysicsServer3D::_area_set_collision_mask(const RID& p_area, uint32_t p_mask)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL(area);
	area->set_collision_mask(p_mask);
}

uint32_t KelvoPhysicsServer3D::_area_get_collision_mask(const RID& p_area) const
{
	const KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL_V(area, 0);
	return area->collision_mask;
}

void KelvoPhysicsServer3D::_area_set_monitorable(const RID& p_area, bool p_monitorable)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL(area);
	// A setter and not a plain field write, in contrast to `ray_pickable` below.
	area->set_monitorable(p_monitorable);
}

void KelvoPhysicsServer3D::_area_set_ray_pickable(const RID& p_area, bool p_enable)
{
	// Looks the RID up directly, so a space's RID is refused here, unlike in the neighbouring
	// collision and monitoring calls.
	KelvoAreaImpl3D* area = area_owner.get_or_null(p_area);
	ERR_FAIL_NULL(area);
	area->ray_pickable = p_enable;
}
void KelvoPhysicsServer3D::_area_set_monitor_callback(const RID& p_area, const Callable& p_callback)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL(area);
	// Overlaps with bodies and overlaps with areas report to separate callables. This one is for
	// bodies; `_area_set_area_monitor_callback` sets the one for areas.
	area->set_body_monitor_callback(p_callback);
}

void KelvoPhysicsServer3D::_area_set_area_monitor_callback(const RID& p_area, const Callable& p_callback)
{
	KelvoAreaImpl3D* area = area_owner.get_or_null(_resolve_area_rid(p_area));
	ERR_FAIL_NULL(area);
	area->set_area_monitor_callback(p_callback);
}

void KelvoPhysicsServer3D::_free_area(KelvoAreaImpl3D* p_area, const RID& p_rid)
{
	// The RID may live in the area itself, so it goes from the owner first.
	area_owner.erase(p_rid);
	// `p_rid` may refer to memory inside the area, as it does when `_free_space` calls, so nothing
	// may read it after this.
	memdelete(p_area);
}

// Bodies

RID KelvoPhysicsServer3D::_body_create()
{
	// The body starts outside every space and has a null `body_id`. The engine body is built when
	// `_body_set_space` puts it in one, and until then `_body_get_direct_state` gives null.
	KelvoBodyImpl3D* body = memnew(KelvoBodyImpl3D);
	const RID rid = body_owner.make_rid(body);
	body->rid = rid;
	return rid;
}

void KelvoPhysicsServer3D::_body_set_space(const RID& p_body, const RID& p_space)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	// As with areas, an empty or unknown space RID takes the body out of its space. The pose is
	// kept in the body's `transform` while it has no engine body.
	body->set_space(space_owner.get_or_null(p_space));
}

RID KelvoPhysicsServer3D::_body_get_space(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, RID());
	return body->space != nullptr ? body->space->rid : RID();
}

void KelvoPhysicsServer3D::_body_set_mode(const RID& p_body, PhysicsServer3D::BodyMode p_mode)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	// Some shapes take another engine form on a static body, so a change of mode can mean
	// replacing engine shapes. Writing `mode` directly would skip that work.
	body->set_mode(p_mode);
}

PhysicsServer3D::BodyMode KelvoPhysicsServer3D::_body_get_mode(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	// An unknown body reads as static.
	ERR_FAIL_NULL_V(body, PhysicsServer3D::BODY_MODE_STATIC);
	return body->mode;
}

void KelvoPhysicsServer3D::_body_add_shape(const RID& p_body, const RID& p_shape, const Transform3D& p_transform,
		bool p_disabled)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	KelvoShapeImpl3D* shape = shape_owner.get_or_null(p_shape);
	ERR_FAIL_NULL(shape);
	// Both lookups come before the change, so a bad shape RID cannot leave a half-filled slot. The
	// slot keeps the shape's pointer and the RID is not needed again.
	body->add_shape(shape, p_transform, p_disabled);
}

void KelvoPhysicsServer3D::_body_set_shape(const RID& p_body, int32_t p_shape_idx, const RID& p_shape)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	KelvoShapeImpl3D* shape = shape_owner.get_or_null(p_shape);
	ERR_FAIL_NULL(shape);
	body->set_shape(p_shape_idx, shape);
}

void KelvoPhysicsServer3D::_body_set_shape_transform(const RID& p_body, int32_t p_shape_idx,
		const Transform3D& p_transform)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_shape_transform(p_shape_idx, p_transform);
}

void KelvoPhysicsServer3D::_body_set_shape_disabled(const RID& p_body, int32_t p_shape_idx, bool p_disabled)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_shape_disabled(p_shape_idx, p_disabled);
}

int32_t KelvoPhysicsServer3D::_body_get_shape_count(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, 0);
	return body->get_shape_count();
}

RID KelvoPhysicsServer3D::_body_get_shape(const RID& p_body, int32_t p_shape_idx) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, RID());
	const KelvoShapeImpl3D* shape = body->get_shape(p_shape_idx);
	// The shape's stored `rid` is what makes this way back possible; a null shape gives an empty
	// RID.
	return shape != nullptr ? shape->rid : RID();
}

Transform3D KelvoPhysicsServer3D::_body_get_shape_transform(const RID& p_body, int32_t p_shape_idx) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, Transform3D());
	return body->get_shape_transform(p_shape_idx);
}

void KelvoPhysicsServer3D::_body_remove_shape(const RID& p_body, int32_t p_shape_idx)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->remove_shape(p_shape_idx);
}

void KelvoPhysicsServer3D::_body_clear_shapes(const RID& p_body)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->clear_shapes();
}

void KelvoPhysicsServer3D::_body_attach_object_instance_id(const RID& p_body, uint64_t p_id)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->instance_id = ObjectID(p_id);
}

uint64_t KelvoPhysicsServer3D::_body_get_object_instance_id(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, 0);
	return (uint64_t)body->instance_id;
}

void KelvoPhysicsServer3D::_body_set_enable_continuous_collision_detection(const RID& p_body, bool p_enable)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_ccd_enabled(p_enable);
}

bool KelvoPhysicsServer3D::_body_is_continuous_collision_detection_enabled(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, false);
	return body->ccd_enabled;
}

void KelvoPhysicsServer3D::_body_set_collision_layer(const RID& p_body, uint32_t p_layer)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_collision_layer(p_layer);
}

uint32_t KelvoPhysicsServer3D::_body_get_collision_layer(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, 0);
	return body->collision_layer;
}

void KelvoPhysicsServer3D::_body_set_collision_mask(const RID& p_body, uint32_t p_mask)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_collision_mask(p_mask);
}

uint32_t KelvoPhysicsServer3D::_body_get_collision_mask(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, 0);
	return body->collision_mask;
}

// Priorities are ignored. The getter answers 1, Godot's own default, so a body that never set one
// reads as expected.
void KelvoPhysicsServer3D::_body_set_collision_priority(const RID&, KELVO_SERVER_ARG(_body_set_collision_priority, 1)) {}
KELVO_SERVER_RESULT(_body_get_collision_priority) KelvoPhysicsServer3D::_body_get_collision_priority(const RID&) const { return 1.0; }
// User flags are dropped as well and read back as 0.
void KelvoPhysicsServer3D::_body_set_user_flags(const RID&, uint32_t) {}
uint32_t KelvoPhysicsServer3D::_body_get_user_flags(const RID&) const { return {}; }

void KelvoPhysicsServer3D::_body_set_param(const RID& p_body, PhysicsServer3D::BodyParameter p_param,
		const Variant& p_value)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_param(p_param, p_value);
}

Variant KelvoPhysicsServer3D::_body_get_param(const RID& p_body, PhysicsServer3D::BodyParameter p_param) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, Variant());
	return body->get_param(p_param);
}

void KelvoPhysicsServer3D::_body_reset_mass_properties(const RID& p_body)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->apply_mass_from_shapes();
}

void KelvoPhysicsServer3D::_body_set_state(const RID& p_body, PhysicsServer3D::BodyState p_state,
		const Variant& p_value)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_state(p_state, p_value);
}

Variant KelvoPhysicsServer3D::_body_get_state(const RID& p_body, PhysicsServer3D::BodyState p_state) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, Variant());
	return body->get_state(p_state);
}

void KelvoPhysicsServer3D::_body_apply_central_impulse(const RID& p_body, const Vector3& p_impulse)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->apply_central_impulse(p_impulse);
}

void KelvoPhysicsServer3D::_body_apply_impulse(const RID& p_body, const Vector3& p_impulse, const Vector3& p_position)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->apply_impulse(p_impulse, p_position);
}

void KelvoPhysicsServer3D::_body_apply_torque_impulse(const RID& p_body, const Vector3& p_impulse)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->apply_torque_impulse(p_impulse);
}

void KelvoPhysicsServer3D::_body_apply_central_force(const RID& p_body, const Vector3& p_force)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->apply_central_force(p_force);
}

void KelvoPhysicsServer3D::_body_apply_force(const RID& p_body, const Vector3& p_force, const Vector3& p_position)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->apply_force(p_force, p_position);
}

void KelvoPhysicsServer3D::_body_apply_torque(const RID& p_body, const Vector3& p_torque)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->apply_torque(p_torque);
}

void KelvoPhysicsServer3D::_body_add_constant_central_force(const RID& p_body, const Vector3& p_force)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->add_constant_central_force(p_force);
}

void KelvoPhysicsServer3D::_body_add_constant_force(const RID& p_body, const Vector3& p_force,
		const Vector3& p_position)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->add_constant_force(p_force, p_position);
}

void KelvoPhysicsServer3D::_body_add_constant_torque(const RID& p_body, const Vector3& p_torque)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->add_constant_torque(p_torque);
}

void KelvoPhysicsServer3D::_body_set_constant_force(const RID& p_body, const Vector3& p_force)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_constant_force(p_force);
}

Vector3 KelvoPhysicsServer3D::_body_get_constant_force(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, Vector3());
	return body->constant_force;
}

void KelvoPhysicsServer3D::_body_set_constant_torque(const RID& p_body, const Vector3& p_torque)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_constant_torque(p_torque);
}

Vector3 KelvoPhysicsServer3D::_body_get_constant_torque(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, Vector3());
	return body->constant_torque;
}

void KelvoPhysicsServer3D::_body_set_axis_velocity(const RID& p_body, const Vector3& p_axis_velocity)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_axis_velocity(p_axis_velocity);
}

void KelvoPhysicsServer3D::_body_set_axis_lock(const RID& p_body, PhysicsServer3D::BodyAxis p_axis, bool p_lock)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_axis_lock(p_axis, p_lock);
}

bool KelvoPhysicsServer3D::_body_is_axis_locked(const RID& p_body, PhysicsServer3D::BodyAxis p_axis) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, false);
	return body->get_axis_lock(p_axis);
}

void KelvoPhysicsServer3D::_body_add_collision_exception(const RID& p_body, const RID& p_excepted_body)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	KelvoBodyImpl3D* excepted = body_owner.get_or_null(p_excepted_body);
	ERR_FAIL_NULL(excepted);
	// A body cannot be its own exception. This compares the resolved pointers, after both lookups
	// have succeeded.
	ERR_FAIL_COND(body == excepted);
	body->add_collision_exception(excepted);
}

void KelvoPhysicsServer3D::_body_remove_collision_exception(const RID& p_body, const RID& p_excepted_body)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	// The excepted body is passed as a RID and not looked up here, so naming a body that is
	// already gone raises no error in this call. Adding, in contrast, needs both bodies alive.
	body->remove_collision_exception(p_excepted_body);
}

TypedArray<RID> KelvoPhysicsServer3D::_body_get_collision_exceptions(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, TypedArray<RID>());
	return body->get_collision_exceptions();
}

void KelvoPhysicsServer3D::_body_set_max_contacts_reported(const RID& p_body, int32_t p_amount)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->max_contacts_reported = p_amount;
}

int32_t KelvoPhysicsServer3D::_body_get_max_contacts_reported(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, 0);
	return body->max_contacts_reported;
}

void KelvoPhysicsServer3D::_body_set_contacts_reported_depth_threshold(const RID&, KELVO_SERVER_ARG(_body_set_contacts_reported_depth_threshold, 1)) {}
KELVO_SERVER_RESULT(_body_get_contacts_reported_depth_threshold) KelvoPhysicsServer3D::_body_get_contacts_reported_depth_threshold(const RID&) const { return {}; }

void KelvoPhysicsServer3D::_body_set_omit_force_integration(const RID& p_body, bool p_enable)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->set_omit_force_integration(p_enable);
}

bool KelvoPhysicsServer3D::_body_is_omitting_force_integration(const RID& p_body) const
{
	const KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, false);
	return body->omit_force_integration;
}

void KelvoPhysicsServer3D::_body_set_state_sync_callback(const RID& p_body, const Callable& p_callable)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	// The callable is only stored here; nothing is called until later.
	body->state_sync_callback = p_callable;
}

void KelvoPhysicsServer3D::_body_set_force_integration_callback(const RID& p_body, const Callable& p_callable,
		const Variant& p_userdata)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	// Callable and user data are replaced together, so a new callable is not paired with the data
	// of the previous one.
	body->force_integration_callback = p_callable;
	body->force_integration_userdata = p_userdata;
}

void KelvoPhysicsServer3D::_body_set_ray_pickable(const RID& p_body, bool p_enable)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL(body);
	body->ray_pickable = p_enable;
}

bool KelvoPhysicsServer3D::_body_test_motion(const RID& p_body, const Transform3D& p_from, const Vector3& p_motion,
		KELVO_SERVER_ARG(_body_test_motion, 3) p_margin, int32_t p_max_collisions, bool, bool p_recovery_as_collision,
		PhysicsServer3DExtensionMotionResult* p_result) const
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, false);
	// The motion is tested against the other contents of the body's space, so a body outside any
	// space is an error. The call then returns false, the same answer as for a motion that hits
	// nothing.
	const KelvoSpace3D* space = body->space;
	ERR_FAIL_NULL_V(space, false);
	// Separation rays take no part: the body's shapes decide alone.
	return space->direct_state->test_body_motion(*body, p_from, p_motion, p_margin, p_max_collisions,
			p_recovery_as_collision, p_result);
}

PhysicsDirectBodyState3D* KelvoPhysicsServer3D::_body_get_direct_state(const RID& p_body)
{
	KelvoBodyImpl3D* body = body_owner.get_or_null(p_body);
	ERR_FAIL_NULL_V(body, nullptr);
	// Godot asks only for bodies in a space; outside one there is no state to read.
	if (KV_IS_NULL(body->body_id))
	{
		// Returns null quietly, while an unknown RID above prints an error. Callers have to be
		// ready for null in both cases.
		return nullptr;
	}
	return body->get_direct_state_or_null();
}

void KelvoPhysicsServer3D::_free_body(KelvoBodyImpl3D* p_body, const RID& p_rid)
{
	// The body's destructor ends its collision exceptions and takes it out of its space.
	body_owner.erase(p_rid);
	// The RID was erased first, so while the destructor runs a lookup of it finds nothing instead
	// of a body that is partly torn down.
	memdelete(p_body);
}

// Soft bodies

RID KelvoPhysicsServer3D::_soft_body_create()
{
	// No soft body ever gets a RID from this server, which is what allows the calls below to do
	// nothing.
	ERR_FAIL_V_MSG(RID(), "Kelvo: SoftBody3D is not supported in this version of the Kelvo extension.");
}

// The soft body calls are empty but must exist for Godot to call. They stay silent, as creation
// has already printed the error, and the getters return empty values: 0, false, an empty RID or
// empty bounds.
void KelvoPhysicsServer3D::_soft_body_update_rendering_server(const RID&, PhysicsServer3DRenderingServerHandler*) {}
void KelvoPhysicsServer3D::_soft_body_set_space(const RID&, const RID&) {}
RID KelvoPhysicsServer3D::_soft_body_get_space(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_ray_pickable(const RID&, bool) {}
void KelvoPhysicsServer3D::_soft_body_set_collision_layer(const RID&, uint32_t) {}
uint32_t KelvoPhysicsServer3D::_soft_body_get_collision_layer(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_collision_mask(const RID&, uint32_t) {}
uint32_t KelvoPhysicsServer3D::_soft_body_get_collision_mask(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_add_collision_exception(const RID&, const RID&) {}
void KelvoPhysicsServer3D::_soft_body_remove_collision_exception(const RID&, const RID&) {}

TypedArray<RID> KelvoPhysicsServer3D::_soft_body_get_collision_exceptions(const RID&) const
{
	return TypedArray<RID>();
}

void KelvoPhysicsServer3D::_soft_body_set_state(const RID&, PhysicsServer3D::BodyState, const Variant&) {}
Variant KelvoPhysicsServer3D::_soft_body_get_state(const RID&, PhysicsServer3D::BodyState) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_transform(const RID&, const Transform3D&) {}
void KelvoPhysicsServer3D::_soft_body_set_simulation_precision(const RID&, int32_t) {}
int32_t KelvoPhysicsServer3D::_soft_body_get_simulation_precision(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_total_mass(const RID&, KELVO_SERVER_ARG(_soft_body_set_total_mass, 1)) {}
KELVO_SERVER_RESULT(_soft_body_get_total_mass) KelvoPhysicsServer3D::_soft_body_get_total_mass(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_linear_stiffness(const RID&, KELVO_SERVER_ARG(_soft_body_set_linear_stiffness, 1)) {}
KELVO_SERVER_RESULT(_soft_body_get_linear_stiffness) KelvoPhysicsServer3D::_soft_body_get_linear_stiffness(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_pressure_coefficient(const RID&, KELVO_SERVER_ARG(_soft_body_set_pressure_coefficient, 1)) {}
KELVO_SERVER_RESULT(_soft_body_get_pressure_coefficient) KelvoPhysicsServer3D::_soft_body_get_pressure_coefficient(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_damping_coefficient(const RID&, KELVO_SERVER_ARG(_soft_body_set_damping_coefficient, 1)) {}
KELVO_SERVER_RESULT(_soft_body_get_damping_coefficient) KelvoPhysicsServer3D::_soft_body_get_damping_coefficient(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_drag_coefficient(const RID&, KELVO_SERVER_ARG(_soft_body_set_drag_coefficient, 1)) {}
KELVO_SERVER_RESULT(_soft_body_get_drag_coefficient) KelvoPhysicsServer3D::_soft_body_get_drag_coefficient(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_set_mesh(const RID&, const RID&) {}
AABB KelvoPhysicsServer3D::_soft_body_get_bounds(const RID&) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_move_point(const RID&, int32_t, const Vector3&) {}
Vector3 KelvoPhysicsServer3D::_soft_body_get_point_global_position(const RID&, int32_t) const { return {}; }
void KelvoPhysicsServer3D::_soft_body_remove_all_pinned_points(const RID&) {}
void KelvoPhysicsServer3D::_soft_body_pin_point(const RID&, int32_t, bool) {}
bool KelvoPhysicsServer3D::_soft_body_is_point_pinned(const RID&, int32_t) const { return {}; }

// Joints

RID KelvoPhysicsServer3D::_joint_create()
{
	// Only the id is reserved; a _joint_make_* call puts the joint in it.
	return joint_owner.make_rid(nullptr);
}

void KelvoPhysicsServer3D::_joint_clear(const RID& p_joint)
{
	// Null has two meanings here: a RID this server does not know, or a joint RID that is reserved
	// but holds no joint. Neither leaves anything to clear, so both return quietly.
	KelvoJointImpl3D* joint = joint_owner.get_or_null(p_joint);
	if (joint == nullptr)
	{
		return;
	}
	memdelete(joint);
	// Replaced with null rather than erased: the RID stays reserved, so a later make call can put
	// a new joint under it. `_free_rid` is what gives the RID up for good.
	joint_owner.replace(p_joint, nullptr);
}

KelvoJointImpl3D* KelvoPhysicsServer3D::_get_joint(const RID& p_joint) const
{
	// The result does not tell an unknown RID from an empty one. Where that matters, as in the
	// make calls and `_free_rid`, `owns` is asked instead.
	return joint_owner.get_or_null(p_joint);
}

void KelvoPhysicsServer3D::_install_joint(const RID& p_joint, KelvoJointImpl3D* p_new_joint)
{
	// The joint learns its RID and is registered before `rebuild`, so it can already be found
	// under that RID when the rebuild runs. `p_joint` must be a reserved RID, which the make macro
	// has checked.
	p_new_joint->set_rid(p_joint);
	joint_owner.replace(p_joint, p_new_joint);
	p_new_joint->rebuild();
}

// Every make call first refuses a RID that _joint_create did not make, so nothing is built that no
// owner would hold; then the old joint goes, whatever happens next. Body A is required; an empty
// body B joins body A to the world, as Godot's Joint3D asks with only one node.
#define KELVO_BEGIN_JOINT_MAKE(m_joint, m_body_a_rid, m_body_b_rid)                                  \
	ERR_FAIL_COND_MSG(!joint_owner.owns(m_joint), "Kelvo: joints are made only on RIDs from joint_create."); \
	_joint_clear(m_joint);                                                                            \
	KelvoBodyImpl3D* body_a = body_owner.get_or_null(m_body_a_rid);                                   \
	KelvoBodyImpl3D* body_b = body_owner.get_or_null(m_body_b_rid);                                   \
	ERR_FAIL_NULL(body_a);                                                                            \
	if ((m_body_b_rid).is_valid())                                                                    \
	{                                                                                                 \
		ERR_FAIL_NULL(body_b);                                                                        \
	}                                                                                                 \
	((void)0)

void KelvoPhysicsServer3D::_joint_make_pin(const RID& p_joint, const RID& p_body_A, const Vector3& p_local_A,
		const RID& p_body_B, const Vector3& p_local_B)
{
	// Declares `body_a` and `body_b` and may return from this function. With a bad body RID the
	// return comes after the old joint has been cleared: the RID stays reserved but empty, and
	// `_joint_get_type` then answers `JOINT_TYPE_MAX`.
	KELVO_BEGIN_JOINT_MAKE(p_joint, p_body_A, p_body_B);
	// A pin joint has only a point on each body, so each point becomes a frame with no rotation: a
	// local point (0, 1, 0) turns into the identity basis with its origin at (0, 1, 0).
	_install_joint(p_joint, memnew(KelvoPinJointImpl3D(body_a, body_b, Transform3D(Basis(), p_local_A),
									Transform3D(Basis(), p_local_B))));
}

void KelvoPhysicsServer3D::_pin_joint_set_param(const RID& p_joint, PhysicsServer3D::PinJointParam p_param, KELVO_SERVER_ARG(_pin_joint_set_param, 2) p_value)
{
	// `_get_joint_as` gives null for a joint of another kind as well as for an empty or unknown
	// RID, so all of these end in the same error. The parameter calls of the other joints work
	// alike.
	KelvoPinJointImpl3D* joint = _get_joint_as<KelvoPinJointImpl3D>(p_joint);
	ERR_FAIL_NULL(joint);
	joint->set_param(p_param, (float)p_value);
}

KELVO_SERVER_RESULT(_pin_joint_get_param) KelvoPhysicsServer3D::_pin_joint_get_param(const RID& p_joint, PhysicsServer3D::PinJointParam p_param) const
{
	const KelvoPinJointImpl3D* joint = _get_joint_as<KelvoPinJointImpl3D>(p_joint);
	ERR_FAIL_NULL_V(joint, 0.0);
	return joint->get_param(p_param);
}

// The four local-point calls stay quiet on anything but a pin joint.
void KelvoPhysicsServer3D::_pin_joint_set_local_a(const RID& p_joint, const Vector3& p_local_A)
{
	if (KelvoPinJointImpl3D* joint = _get_joint_as<KelvoPinJointImpl3D>(p_joint))
	{
		// Changes the existing joint in place, so its parameters survive; making the pin again
		// would start from a new object.
		joint->set_local_a(p_local_A);
	}
}

Vector3 KelvoPhysicsServer3D::_pin_joint_get_local_a(const RID& p_joint) const
{
	const KelvoPinJointImpl3D* joint = _get_joint_as<KelvoPinJointImpl3D>(p_joint);
	return joint == nullptr ? Vector3() : joint->get_local_a();
}

void KelvoPhysicsServer3D::_pin_joint_set_local_b(const RID& p_joint, const Vector3& p_local_B)
{
	if (KelvoPinJointImpl3D* joint = _get_joint_as<KelvoPinJointImpl3D>(p_joint))
	{
		joint->set_local_b(p_local_B);
	}
}

Vector3 KelvoPhysicsServer3D::_pin_joint_get_local_b(const RID& p_joint) const
{
	const KelvoPinJointImpl3D* joint = _get_joint_as<KelvoPinJointImpl3D>(p_joint);
	return joint == nullptr ? Vector3() : joint->get_local_b();
}

void KelvoPhysicsServer3D::_joint_make_hinge(const RID& p_joint, const RID& p_body_A, const Transform3D& p_hinge_A,
		const RID& p_body_B, const Transform3D& p_hinge_B)
{
	KELVO_BEGIN_JOINT_MAKE(p_joint, p_body_A, p_body_B);
	// Body B may be null here and in the other make calls. Its frame is passed on all the same,
	// and the joint then ties body A to the world.
	_install_joint(p_joint, memnew(KelvoHingeJointImpl3D(body_a, body_b, p_hinge_A, p_hinge_B)));
}

void KelvoPhysicsServer3D::_joint_make_hinge_simple(const RID& p_joint, const RID& p_body_A, const Vector3& p_pivot_A,
		const Vector3& p_axis_A, const RID& p_body_B, const Vector3& p_pivot_B, const Vector3& p_axis_B)
{
	KELVO_BEGIN_JOINT_MAKE(p_joint, p_body_A, p_body_B);
	// The simple form gives just a pivot and an axis for each body. They are completed to full
	// frames, so both hinge calls produce the same class and share the parameter and flag calls
	// below.
	const Transform3D frame_a = KelvoHingeJointImpl3D::frame_from_axis(p_pivot_A, p_axis_A);
	const Transform3D frame_b = KelvoHingeJointImpl3D::frame_from_axis(p_pivot_B, p_axis_B);
	_install_joint(p_joint, memnew(KelvoHingeJointImpl3D(body_a, body_b, frame_a, frame_b)));
}

void KelvoPhysicsServer3D::_hinge_joint_set_param(const RID& p_joint, PhysicsServer3D::HingeJointParam p_param, KELVO_SERVER_ARG(_hinge_joint_set_param, 2) p_value)
{
	KelvoHingeJointImpl3D* joint = _get_joint_as<KelvoHingeJointImpl3D>(p_joint);
	ERR_FAIL_NULL(joint);
	joint->set_param(p_param, (float)p_value);
}

KELVO_SERVER_RESULT(_hinge_joint_get_param) KelvoPhysicsServer3D::_hinge_joint_get_param(const RID& p_joint, PhysicsServer3D::HingeJointParam p_param) const
{
	const KelvoHingeJointImpl3D* joint = _get_joint_as<KelvoHingeJointImpl3D>(p_joint);
	ERR_FAIL_NULL_V(joint, 0.0);
	return joint->get_param(p_param);
}

void KelvoPhysicsServer3D::_hinge_joint_set_flag(const RID& p_joint, PhysicsServer3D::HingeJointFlag p_flag, bool p_enabled)
{
	KelvoHingeJointImpl3D* joint = _get_joint_as<KelvoHingeJointImpl3D>(p_joint);
	ERR_FAIL_NULL(joint);
	joint->set_flag(p_flag, p_enabled);
}

bool KelvoPhysicsServer3D::_hinge_joint_get_flag(const RID& p_joint, PhysicsServer3D::HingeJointFlag p_flag) const
{
	const KelvoHingeJointImpl3D* joint = _get_joint_as<KelvoHingeJointImpl3D>(p_joint);
	ERR_FAIL_NULL_V(joint, false);
	return joint->get_flag(p_flag);
}

void KelvoPhysicsServer3D::_joint_make_slider(const RID& p_joint, const RID& p_body_A, const Transform3D& p_local_ref_A,
		const RID& p_body_B, const Transform3D& p_local_ref_B)
{
	KELVO_BEGIN_JOINT_MAKE(p_joint, p_body_A, p_body_B);
	_install_joint(p_joint, memnew(KelvoSliderJointImpl3D(body_a, body_b, p_local_ref_A, p_local_ref_B)));
}

void KelvoPhysicsServer3D::_slider_joint_set_param(const RID& p_joint, PhysicsServer3D::SliderJointParam p_param, KELVO_SERVER_ARG(_slider_joint_set_param, 2) p_value)
{
	KelvoSliderJointImpl3D* joint = _get_joint_as<KelvoSliderJointImpl3D>(p_joint);
	ERR_FAIL_NULL(joint);
	joint->set_param(p_param, (float)p_value);
}

KELVO_SERVER_RESULT(_slider_joint_get_param) KelvoPhysicsServer3D::_slider_joint_get_param(const RID& p_joint, PhysicsServer3D::SliderJointParam p_param) const
{
	const KelvoSliderJointImpl3D* joint = _get_joint_as<KelvoSliderJointImpl3D>(p_joint);
	ERR_FAIL_NULL_V(joint, 0.0);
	return joint->get_param(p_param);
}

void KelvoPhysicsServer3D::_joint_make_cone_twist(const RID& p_joint, const RID& p_body_A, const Transform3D& p_local_ref_A,
		const RID& p_body_B, const Transform3D& p_local_ref_B)
{
	KELVO_BEGIN_JOINT_MAKE(p_joint, p_body_A, p_body_B);
	// Cone twist joints are carried out by `KelvoWeldJointImpl3D`. The cone twist parameter calls
	// must therefore ask for that class, and they would fail if only this constructor were
	// changed.
	_install_joint(p_joint, memnew(KelvoWeldJointImpl3D(body_a, body_b, p_local_ref_A, p_local_ref_B)));
}

void KelvoPhysicsServer3D::_cone_twist_joint_set_param(const RID& p_joint, PhysicsServer3D::ConeTwistJointParam p_param,
		KELVO_SERVER_ARG(_cone_twist_joint_set_param, 2) p_value)
{
	KelvoWeldJointImpl3D* joint = _get_joint_as<KelvoWeldJointImpl3D>(p_joint);
	ERR_FAIL_NULL(joint);
	joint->set_param(p_param, (float)p_value);
}

KELVO_SERVER_RESULT(_cone_twist_joint_get_param) KelvoPhysicsServer3D::_cone_twist_joint_get_param(const RID& p_joint, PhysicsServer3D::ConeTwistJointParam p_param) const
{
	const KelvoWeldJointImpl3D* joint = _get_joint_as<KelvoWeldJointImpl3D>(p_joint);
	ERR_FAIL_NULL_V(joint, 0.0);
	return joint->get_param(p_param);
}

void KelvoPhysicsServer3D::_joint_make_generic_6dof(const RID& p_joint, const RID& p_body_A,
		const Transform3D& p_local_ref_A, const RID& p_body_B, const Transform3D& p_local_ref_B)
{
	KELVO_BEGIN_JOINT_MAKE(p_joint, p_body_A, p_body_B);
	// Takes the same two bodies and two frames as the slider and the hinge. Limits, motors and the
	// like come later, through the calls that name an axis.
	_install_joint(p_joint, memnew(KelvoGeneric6DOFJointImpl3D(body_a, body_b, p_local_ref_A, p_local_ref_B)));
}

// The axis, parameter and flag are checked by the joint, which reports them as its own.
void KelvoPhysicsServer3D::_generic_6dof_joint_set_param(const RID& p_joint, Vector3::Axis p_axis,
		PhysicsServer3D::G6DOFJointAxisParam p_param, KELVO_SERVER_ARG(_generic_6dof_joint_set_param, 3) p_value)
{
	KelvoGeneric6DOFJointImpl3D* joint = _get_joint_as<KelvoGeneric6DOFJointImpl3D>(p_joint);
	ERR_FAIL_NULL(joint);
	joint->set_param(p_axis, p_param, p_value);
}

KELVO_SERVER_RESULT(_generic_6dof_joint_get_param) KelvoPhysicsServer3D::_generic_6dof_joint_get_param(const RID& p_joint, Vector3::Axis p_axis,
		PhysicsServer3D::G6DOFJointAxisParam p_param) const
{
	const KelvoGeneric6DOFJointImpl3D* joint = _get_joint_as<KelvoGeneric6DOFJointImpl3D>(p_joint);
	ERR_FAIL_NULL_V(joint, 0.0);
	return joint->get_param(p_axis, p_param);
}

void KelvoPhysicsServer3D::_generic_6dof_joint_set_flag(const RID& p_joint, Vector3::Axis p_axis,
		PhysicsServer3D::G6DOFJointAxisFlag p_flag, bool p_enable)
{
	KelvoGeneric6DOFJointImpl3D* joint = _get_joint_as<KelvoGeneric6DOFJointImpl3D>(p_joint);
	ERR_FAIL_NULL(joint);
	joint->set_flag(p_axis, p_flag, p_enable);
}

bool KelvoPhysicsServer3D::_generic_6dof_joint_get_flag(const RID& p_joint, Vector3::Axis p_axis,
		PhysicsServer3D::G6DOFJointAxisFlag p_flag) const
{
	const KelvoGeneric6DOFJointImpl3D* joint = _get_joint_as<KelvoGeneric6DOFJointImpl3D>(p_joint);
	ERR_FAIL_NULL_V(joint, false);
	return joint->get_flag(p_axis, p_flag);
}

PhysicsServer3D::JointType KelvoPhysicsServer3D::_joint_get_type(const RID& p_joint) const
{
	const KelvoJointImpl3D* joint = _get_joint(p_joint);
	// An empty or unknown RID answers `JOINT_TYPE_MAX`, a value that is no real joint type,
	// without printing an error. A reserved joint that has not been made yet is a normal state.
	return joint == nullptr ? PhysicsServer3D::JOINT_TYPE_MAX : (PhysicsServer3D::JointType)joint->get_type();
}

// Solver priorities are ignored and read back as 0.
void KelvoPhysicsServer3D::_joint_set_solver_priority(const RID&, int32_t) {}
int32_t KelvoPhysicsServer3D::_joint_get_solver_priority(const RID&) const { return {}; }

void KelvoPhysicsServer3D::_joint_disable_collisions_between_bodies(const RID& p_joint, bool p_disable)
{
	KelvoJointImpl3D* joint = _get_joint(p_joint);
	ERR_FAIL_NULL(joint);
	// The setting is kept by the joint object, so this has to follow the make call; on a reserved
	// but empty RID it is an error. A later make call builds a new joint, and nothing here carries
	// the setting over to it.
	joint->set_collision_disabled(p_disable);
}

bool KelvoPhysicsServer3D::_joint_is_disabled_collisions_between_bodies(const RID& p_joint) const
{
	const KelvoJointImpl3D* joint = _get_joint(p_joint);
	ERR_FAIL_NULL_V(joint, false);
	return joint->is_collision_disabled();
}

// Miscellaneous

void KelvoPhysicsServer3D::_free_rid(const RID& p_rid)
{
	// Joints are tested with `owns` because a reserved RID may hold null. With `get_or_null`, as
	// used for the other kinds, a joint that was created but never made would look unknown and its
	// RID would stay reserved.
	if (joint_owner.owns(p_rid))
	{
		// Null until a make call; the joint's destructor takes its engine joint with it.
		if (KelvoJointImpl3D* joint = joint_owner.get_or_null(p_rid))
		{
			memdelete(joint);
		}
		// Erased and not replaced with null as in `_joint_clear`, so the RID cannot be used for
		// another make call. This runs for empty joints too.
		joint_owner.erase(p_rid);
		return;
	}
	// The remaining owners hold a real object for each RID they make, so a null result means the
	// RID belongs to another kind and the next owner is tried.
	if (KelvoBodyImpl3D* body = body_owner.get_or_null(p_rid))
	{
		_free_body(body, p_rid);
		return;
	}
	if (KelvoAreaImpl3D* area = area_owner.get_or_null(p_rid))
	{
		_free_area(area, p_rid);
		return;
	}
	// Taken out of the owner first: loader threads free shapes while other threads resolve RIDs.
	if (KelvoShapeImpl3D* shape = shape_owner.take(p_rid))
	{
		// The shape's destructor takes it out of every body and area that holds it.
		memdelete(shape);
		return;
	}
	// Spaces come last. A RID that none of the owners knows falls through to the end and is
	// ignored without an error.
	if (KelvoSpace3D* space = space_owner.get_or_null(p_rid))
	{
		_free_space(space, p_rid);
	}
}

// A switch for the whole server, on top of the flag of each space: a space is stepped and flushed
// only while both are on.
void KelvoPhysicsServer3D::_set_active(bool p_active) { active = p_active; }
void KelvoPhysicsServer3D::_init() {}

void KelvoPhysicsServer3D::_step(KELVO_SERVER_ARG(_step, 0) p_step)
{
	if (!active || active_spaces.is_empty())
	{
		return;
	}
	const float step = (float)p_step;
	// Walks the set itself, so no space may be activated, deactivated or freed while this loop
	// runs. `_flush_queries`, where callbacks may do just that, walks a list of RIDs instead.
	for (KelvoSpace3D* space : active_spaces)
	{
		space->step(step);
	}
}

void KelvoPhysicsServer3D::_sync() {}

void KelvoPhysicsServer3D::_flush_queries()
{
	if (!active || active_spaces.is_empty())
	{
		return;
	}
	// Callbacks may free or deactivate any space, so the walk goes over RIDs taken beforehand and
	// looks each space up again; a space already flushing (a callback flushing again) is skipped.
	LocalVector<RID> rids;
	// Sized once for all active spaces, so filling the list does not reallocate.
	rids.reserve(active_spaces.size());
	for (KelvoSpace3D* space : active_spaces)
	{
		rids.push_back(space->rid);
	}
	for (const RID& rid : rids)
	{
		// Suppose A and B are active and a callback of A frees B: the RID of B resolves to null
		// here and B is skipped. If the callback only deactivates B, the lookup succeeds and the
		// `active` test skips it.
		KelvoSpace3D* space = space_owner.get_or_null(rid);
		if (space != nullptr && space->active && !space->flushing_queries)
		{
			space->flush_queries();
		}
	}
	// Runs after the walk, when the flushes started by this call have returned. A space that freed
	// itself from its own callback is deleted here, unless an outer flush of it is still under
	// way.
	_delete_spaces_freed_while_flushing();
}

void KelvoPhysicsServer3D::_end_sync() {}
void KelvoPhysicsServer3D::_finish() {}

bool KelvoPhysicsServer3D::_is_flushing_queries() const
{
	// There is no flag for the server as a whole; the answer is put together from the flags of the
	// active spaces.
	for (const KelvoSpace3D* space : active_spaces)
	{
		if (space->flushing_queries)
		{
			return true;
		}
	}
	return false;
}

int32_t KelvoPhysicsServer3D::_get_process_info(PhysicsServer3D::ProcessInfo p_process_info)
{
	int32_t total = 0;
	// The figures are sums over the active spaces, so the contents of an inactive space are not
	// counted.
	for (const KelvoSpace3D* space : active_spaces)
	{
		const kvCounters counters = kvWorld_GetCounters(space->world);
		switch (p_process_info)
		{
			case PhysicsServer3D::INFO_ACTIVE_OBJECTS:
				// Awake rigid and kinematic bodies, as Godot counts its active list.
				for (const KelvoBodyImpl3D* body : space->bodies)
				{
					// The condition adds 1 or 0. Its order matters: the null test comes before the
					// engine is asked, so `kvBody_IsAwake` does not get a null id. One static, one
					// awake rigid and one sleeping rigid body add 1 in total.
					total += body->mode != PhysicsServer3D::BODY_MODE_STATIC && !KV_IS_NULL(body->body_id) &&
							kvBody_IsAwake(body->body_id);
				}
				break;
			case PhysicsServer3D::INFO_COLLISION_PAIRS:
				total += counters.contactCount;
				break;
			case PhysicsServer3D::INFO_ISLAND_COUNT:
				total += counters.islandCount;
				break;
			default:
				// A kind of information that is not handled gives 0 at once, which is also the
				// result when no space is active.
				return 0;
		}
	}
	return total;
}

RID KelvoPhysicsServer3D::_resolve_area_rid(const RID& p_rid) const
{
	// Spaces are tried first because only a space's RID needs translating. Anything else,
	// including a RID nobody knows, comes back unchanged, and the caller's own lookup in
	// `area_owner` decides whether it is an error.
	const KelvoSpace3D* space = space_owner.get_or_null(p_rid);
	if (space == nullptr)
	{
		return p_rid;
	}
	const KelvoAreaImpl3D* default_area = space->default_area;
	// Without a default area the space's RID is returned as it came. It is not in `area_owner`, so
	// the caller then takes its usual path for an unknown area.
	ERR_FAIL_NULL_V(default_area, p_rid);
	return default_area->rid;
}

KelvoShapedObjectImpl3D* KelvoPhysicsServer3D::_get_shaped_object(const RID& p_rid) const
{
	// For callers that accept a body or an area alike. A RID belongs to one owner at most, so the
	// order does not change the result; null means it is neither. A space's RID is not translated
	// to its default area here.
	if (KelvoBodyImpl3D* body = body_owner.get_or_null(p_rid))
	{
		return body;
	}
	return area_owner.get_or_null(p_rid);
}
