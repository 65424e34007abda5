#include "shapes/kelvo_shape_impl_3d.h"

#include "objects/kelvo_shaped_object_impl_3d.h"

#include <godot_cpp/templates/local_vector.hpp>

#include <cmath>

using namespace godot;

KelvoShapeImpl3D::~KelvoShapeImpl3D()
{
	_detach_owners();
}

void KelvoShapeImpl3D::add_owner(KelvoShapedObjectImpl3D* p_owner)
{
	const DataLock lock(*this);
	owners.insert(p_owner);
}

void KelvoShapeImpl3D::remove_owner(KelvoShapedObjectImpl3D* p_owner)
{
	const DataLock lock(*this);
	owners.erase(p_owner);
}

void KelvoShapeImpl3D::_release_owners()
{
	const DataLock lock(*this);
	for (KelvoShapedObjectImpl3D* owner : owners)
	{
		owner->release_shape_instances(this);
	}
}

void KelvoShapeImpl3D::_restore_owners()
{
	const DataLock lock(*this);
	for (KelvoShapedObjectImpl3D* owner : owners)
	{
		owner->restore_shape_instances(this);
	}
}

void KelvoShapeImpl3D::_detach_owners()
{
	const DataLock lock(*this);
	// Removing slots edits the set through remove_owner, so walk a copy.
	LocalVector<KelvoShapedObjectImpl3D*> holders;
	for (KelvoShapedObjectImpl3D* owner : owners)
	{
		holders.push_back(owner);
	}
	for (uint32_t i = 0; i < holders.size(); ++i)
	{
		holders[i]->remove_shape(this);
	}
	owners.clear();
}

bool is_valid_shape_size(float p_value)
{
	return std::isfinite(p_value) && p_value >= 0.0f;
}
