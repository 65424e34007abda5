/*
 * Declares the space queries that a physics extension implements: rays, points, shapes, motion
 * casts and the closest point on an object. Results come back through pointers supplied by the
 * caller, while the return value says whether or how many were found. The defaults find nothing
 * and write nothing. A subclass overrides the queries it supports, and register_virtuals binds
 * them for that class; during a query, is_body_excluded_from_query tells an override which bodies
 * to skip.
 */
#pragma once

#include <godot_cpp/classes/physics_direct_space_state3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension_ray_result.hpp>
#include <godot_cpp/classes/physics_server3d_extension_shape_rest_info.hpp>
#include <godot_cpp/classes/physics_server3d_extension_shape_result.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// The bindings declare the virtuals' Godot floats as double at their 4.3 tag and as float on
// their later 4.3 branch; KELVO_GODOT_BRANCH_FORM selects the branch form.
class PhysicsDirectSpaceState3DExtension : public PhysicsDirectSpaceState3D {
	GDEXTENSION_CLASS(PhysicsDirectSpaceState3DExtension, PhysicsDirectSpaceState3D)

public:
	// The default returns false and leaves p_result as it was, so the result is meaningful only
	// after a true return.
	virtual bool _intersect_ray(const Vector3 &p_from, const Vector3 &p_to, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, bool p_hit_from_inside, bool p_hit_back_faces, bool p_pick_ray, PhysicsServer3DExtensionRayResult *p_result) { (void)p_from; (void)p_to; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_hit_from_inside; (void)p_hit_back_faces; (void)p_pick_ray; (void)p_result; return {}; }
	// Returns the number of results written. p_results has room for p_max_results entries, so an
	// override must stop there: with room for 32 and 40 overlaps it writes and returns 32.
	virtual int32_t _intersect_point(const Vector3 &p_position, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, PhysicsServer3DExtensionShapeResult *p_results, int32_t p_max_results) { (void)p_position; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_results; (void)p_max_results; return {}; }
#ifdef KELVO_GODOT_BRANCH_FORM
	// Here p_result_count is the array that receives the results, as its type shows; the count is
	// the return value, as in _intersect_point.
	virtual int32_t _intersect_shape(const RID &p_shape_rid, const Transform3D &p_transform, const Vector3 &p_motion, float p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, PhysicsServer3DExtensionShapeResult *p_result_count, int32_t p_max_results) { (void)p_shape_rid; (void)p_transform; (void)p_motion; (void)p_margin; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_result_count; (void)p_max_results; return {}; }
	// The two outputs are float in both forms; only p_margin changes. They are fractions of
	// p_motion: with a motion 10 long, a safe value of 0.25 lets the shape travel 2.5.
	virtual bool _cast_motion(const RID &p_shape_rid, const Transform3D &p_transform, const Vector3 &p_motion, float p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, float *p_closest_safe, float *p_closest_unsafe, PhysicsServer3DExtensionShapeRestInfo *p_info) { (void)p_shape_rid; (void)p_transform; (void)p_motion; (void)p_margin; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_closest_safe; (void)p_closest_unsafe; (void)p_info; return {}; }
	// Unlike the queries above, this reports its count through p_result_count and returns only
	// whether there was a hit. The untyped p_results leaves the compiler unable to check what an
	// override stores there.
	virtual bool _collide_shape(const RID &p_shape_rid, const Transform3D &p_transform, const Vector3 &p_motion, float p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, void *p_results, int32_t p_max_results, int32_t *p_result_count) { (void)p_shape_rid; (void)p_transform; (void)p_motion; (void)p_margin; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_results; (void)p_max_results; (void)p_result_count; return {}; }
	virtual bool _rest_info(const RID &p_shape_rid, const Transform3D &p_transform, const Vector3 &p_motion, float p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, PhysicsServer3DExtensionShapeRestInfo *p_rest_info) { (void)p_shape_rid; (void)p_transform; (void)p_motion; (void)p_margin; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_rest_info; return {}; }
#else
	// The margin's type is part of the signature. A subclass method taking float here would not
	// override this one but hide it, and the default would go on answering. Marking overrides with
	// the override keyword turns that mismatch into a compile error.
	virtual int32_t _intersect_shape(const RID &p_shape_rid, const Transform3D &p_transform, const Vector3 &p_motion, double p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, PhysicsServer3DExtensionShapeResult *p_result_count, int32_t p_max_results) { (void)p_shape_rid; (void)p_transform; (void)p_motion; (void)p_margin; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_result_count; (void)p_max_results; return {}; }
	virtual bool _cast_motion(const RID &p_shape_rid, const Transform3D &p_transform, const Vector3 &p_motion, double p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, float *p_closest_safe, float *p_closest_unsafe, PhysicsServer3DExtensionShapeRestInfo *p_info) { (void)p_shape_rid; (void)p_transform; (void)p_motion; (void)p_margin; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_closest_safe; (void)p_closest_unsafe; (void)p_info; return {}; }
	// The default does not set *p_result_count, so a caller cannot rely on it being zeroed after a
	// false return.
	virtual bool _collide_shape(const RID &p_shape_rid, const Transform3D &p_transform, const Vector3 &p_motion, double p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, void *p_results, int32_t p_max_results, int32_t *p_result_count) { (void)p_shape_rid; (void)p_transform; (void)p_motion; (void)p_margin; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_results; (void)p_max_results; (void)p_result_count; return {}; }
	virtual bool _rest_info(const RID &p_shape_rid, const Transform3D &p_transform, const Vector3 &p_motion, double p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, PhysicsServer3DExtensionShapeRestInfo *p_rest_info) { (void)p_shape_rid; (void)p_transform; (void)p_motion; (void)p_margin; (void)p_collision_mask; (void)p_collide_with_bodies; (void)p_collide_with_areas; (void)p_rest_info; return {}; }
#endif
	// The one const query. Its default is an empty vector, which cannot be told apart from a real
	// answer at the origin, so there is no way to signal failure through the return value.
	virtual Vector3 _get_closest_point_to_object_volume(const RID &p_object, const Vector3 &p_point) const { (void)p_object; (void)p_point; return {}; }

	// True for a body the running query must ignore.
	bool is_body_excluded_from_query(const RID &p_body) const;

	// Called with the concrete subclass as T, so the methods bound are that subclass's overrides
	// where it has them and the defaults above where it does not.
	template <typename T>
	static void register_virtuals() {
		// The parent's registration runs first. It passes on to Object, which binds nothing, so
		// the virtuals bound come from the lines below.
		PhysicsDirectSpaceState3D::register_virtuals<T>();
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectSpaceState3DExtension, _intersect_ray);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectSpaceState3DExtension, _intersect_point);
		// The same line binds whichever margin type was compiled in, because the method is given
		// by name alone.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectSpaceState3DExtension, _intersect_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectSpaceState3DExtension, _cast_motion);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectSpaceState3DExtension, _collide_shape);
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectSpaceState3DExtension, _rest_info);
		// Only virtuals belong in this list. is_body_excluded_from_query is absent because the
		// extension calls it and does not implement it.
		BIND_VIRTUAL_METHOD_OF(T, PhysicsDirectSpaceState3DExtension, _get_closest_point_to_object_volume);
	}
};

} // namespace godot
