#pragma once

#include "kelvo_binding_types.h"

#include "kelvo/kelvo.h"

#include <godot_cpp/classes/physics_direct_space_state3d_extension.hpp>
#include <godot_cpp/classes/physics_server3d_extension_motion_result.hpp>
#include <godot_cpp/classes/physics_server3d_extension_ray_result.hpp>
#include <godot_cpp/classes/physics_server3d_extension_shape_rest_info.hpp>
#include <godot_cpp/classes/physics_server3d_extension_shape_result.hpp>
#include <godot_cpp/templates/hash_set.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/vector3.hpp>

// A Godot float of one of the space state's virtuals, typed as the bindings declare it.
#define KELVO_SPACE_STATE_ARG(m_method, m_index) KELVO_VIRTUAL_ARGUMENT(godot::PhysicsDirectSpaceState3DExtension, m_method, m_index)
#define KELVO_SPACE_STATE_RESULT(m_method) KELVO_VIRTUAL_RESULT(godot::PhysicsDirectSpaceState3DExtension, m_method)

class KelvoBodyImpl3D;
class KelvoShapedObjectImpl3D;
class KelvoSpace3D;

namespace godot
{
class PhysicsServer3DExtension;
}

// The query object Godot hands to scripts for one space.
class KelvoPhysicsDirectSpaceState3D : public godot::PhysicsDirectSpaceState3DExtension
{
	GDCLASS(KelvoPhysicsDirectSpaceState3D, godot::PhysicsDirectSpaceState3DExtension)

public:
	bool _intersect_ray(const godot::Vector3& p_from, const godot::Vector3& p_to, uint32_t p_collision_mask,
			bool p_collide_with_bodies, bool p_collide_with_areas, bool p_hit_from_inside, bool p_hit_back_faces,
			bool p_pick_ray, godot::PhysicsServer3DExtensionRayResult* p_result) override;
	int32_t _intersect_point(const godot::Vector3& p_position, uint32_t p_collision_mask, bool p_collide_with_bodies,
			bool p_collide_with_areas, godot::PhysicsServer3DExtensionShapeResult* p_results, int32_t p_max_results) override;
	int32_t _intersect_shape(const godot::RID& p_shape_rid, const godot::Transform3D& p_transform, const godot::Vector3& p_motion,
			KELVO_SPACE_STATE_ARG(_intersect_shape, 3) p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
			godot::PhysicsServer3DExtensionShapeResult* p_result_count, int32_t p_max_results) override;
	bool _cast_motion(const godot::RID& p_shape_rid, const godot::Transform3D& p_transform, const godot::Vector3& p_motion, KELVO_SPACE_STATE_ARG(_cast_motion, 3) p_margin,
			uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas, float* p_closest_safe,
			float* p_closest_unsafe, godot::PhysicsServer3DExtensionShapeRestInfo* p_info) override;
	bool _collide_shape(const godot::RID& p_shape_rid, const godot::Transform3D& p_transform, const godot::Vector3& p_motion,
			KELVO_SPACE_STATE_ARG(_collide_shape, 3) p_margin, uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
			void* p_results, int32_t p_max_results, int32_t* p_result_count) override;
	bool _rest_info(const godot::RID& p_shape_rid, const godot::Transform3D& p_transform, const godot::Vector3& p_motion, KELVO_SPACE_STATE_ARG(_rest_info, 3) p_margin,
			uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
			godot::PhysicsServer3DExtensionShapeRestInfo* p_rest_info) override;
	godot::Vector3 _get_closest_point_to_object_volume(const godot::RID& p_object, const godot::Vector3& p_point) const override;

	// How far the object could move from p_from along p_motion, where it would stop and what it would
	// touch; the object itself is not moved.
	bool test_body_motion(KelvoShapedObjectImpl3D& p_object, const godot::Transform3D& p_from, const godot::Vector3& p_motion,
			double p_margin, int32_t p_max_collisions, bool p_recovery_as_collision,
			godot::PhysicsServer3DExtensionMotionResult* p_result) const;

	// The space it queries; set by the space that made it.
	KelvoSpace3D* space = nullptr;

protected:
	static void _bind_methods() {}
};

// Which engine hits a query reports: the engine filter of its collision mask, then, per hit, the
// object's kind and the objects the query leaves out.
struct KelvoQueryFilter3D
{
	KelvoQueryFilter3D(uint32_t p_collision_mask, bool p_collide_with_bodies, bool p_collide_with_areas,
			const KelvoPhysicsDirectSpaceState3D* p_space_state);

	// The object of the engine shape when the query reports it, else null.
	KelvoShapedObjectImpl3D* reported_object(kvShapeId p_shape) const;
	bool should_report(const KelvoShapedObjectImpl3D* p_object) const;

	kvQueryFilter filter;
	// Never reported, whatever the rest says.
	godot::HashSet<godot::RID> excluded;
	// Its Godot exclusion list applies when set.
	const KelvoPhysicsDirectSpaceState3D* space_state = nullptr;
	// The body a motion test moves: bodies that hold it as a collision exception are left out, and
	// so is whatever Godot's motion parameters exclude, asked of this server.
	const KelvoBodyImpl3D* mover = nullptr;
	const godot::PhysicsServer3DExtension* motion_server = nullptr;
	bool collide_with_bodies = true;
	bool collide_with_areas = false;

private:
	bool _is_excluded_from_motion(const KelvoShapedObjectImpl3D* p_object) const;

	// The last objects the motion exclusions were asked about, so each is asked of Godot once.
	static constexpr int32_t kMemoSize = 8;
	mutable const KelvoShapedObjectImpl3D* memo_objects[kMemoSize] = {};
	mutable bool memo_excluded[kMemoSize] = {};
	mutable int32_t memo_next = 0;
};
