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
