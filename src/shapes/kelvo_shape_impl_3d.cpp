/*
 * Tracks which objects hold a shape and splits a basis into the scales the engine builds from. A
 * data change runs in a fixed order: _release_owners, the new values, then _restore_owners, so
 * holders do not keep engine shapes built from the old data. The owner methods take the shape's
 * recursive lock themselves, so a caller may already hold it. The scale functions touch no shape:
 * get_round_scale builds on get_shape_scale, and is_engine_scale judges its result.
 */
#include "shapes/kelvo_shape_impl_3d.h"

#include "objects/kelvo_shaped_object_impl_3d.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/local_vector.hpp>

#include <algorithm>

#include <cmath>

using namespace godot;

KelvoShapeImpl3D::~KelvoShapeImpl3D()
{
	// The derived part is already destroyed here, so a kind that owns geometry has to detach its
	// holders in its own destructor, before freeing it; this call then finds an empty set.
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
	// Walks the live set, so release_shape_instances must not add or remove owners of this shape.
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

KelvoShapeScale get_shape_scale(const Basis& p_basis)
{
	const Vector3 x = p_basis.get_column(0);
	const Vector3 y = p_basis.get_column(1);
	const Vector3 z = p_basis.get_column(2);
	const Vector3 lengths(x.length(), y.length(), z.length());
	KelvoShapeScale result;
	// Mirroring flips the three signs together: column lengths 2, 3 and 4 give (-2, -3, -4) when
	// the determinant is negative.
	result.scale = p_basis.determinant() < 0 ? -lengths : lengths;
	result.finite = lengths.is_finite() && lengths.x > 0 && lengths.y > 0 && lengths.z > 0;
	// A zero or non-finite length leaves orthogonal and uniform false, so callers may test those
	// without testing finite first.
	if (!result.finite)
	{
		return result;
	}
	// Relative to the lengths, so the tests mean the same at every size.
	constexpr real_t tolerance = 1e-4f;
	result.orthogonal = Math::abs(x.dot(y)) <= tolerance * lengths.x * lengths.y &&
			Math::abs(y.dot(z)) <= tolerance * lengths.y * lengths.z &&
			Math::abs(z.dot(x)) <= tolerance * lengths.z * lengths.x;
	const real_t longest = std::max({ lengths.x, lengths.y, lengths.z });
	const real_t shortest = std::min({ lengths.x, lengths.y, lengths.z });
	// Lengths 2, 2 and 2.0001 pass, as 0.0001 is within 0.0002; 2, 2 and 2.001 do not.
	result.uniform = result.orthogonal && longest - shortest <= tolerance * longest;
	return result;
}

bool is_engine_scale(const KelvoShapeScale& p_scale)
{
	const Vector3 s = p_scale.scale.abs();
	return p_scale.finite && p_scale.orthogonal && s.x >= 0.01f && s.y >= 0.01f && s.z >= 0.01f;
}

KelvoRoundScale get_round_scale(const Basis& p_basis, KelvoRoundKind p_kind)
{
	const KelvoShapeScale split = get_shape_scale(p_basis);
	const Vector3 lengths = split.scale.abs();
	KelvoRoundScale result;
	const Vector3 y = p_basis.get_column(1);
	result.axis = lengths.y > 0 ? y / lengths.y : Vector3();
	result.height = (float)lengths.y;
	const bool every_way = p_kind == KelvoRoundKind::sphere;
	// Lengths (1, 3, 2) give a sphere radius 3, but a capsule or cylinder radius 2, with height 3
	// in each case.
	result.radius = (float)(every_way ? std::max({ lengths.x, lengths.y, lengths.z }) : std::max(lengths.x, lengths.z));
	// A cylinder stretched along its axis alone is still a cylinder.
	const bool exact = split.uniform ||
			(p_kind == KelvoRoundKind::cylinder && split.orthogonal &&
					Math::abs(lengths.x - lengths.z) <= 1e-4f * std::max(lengths.x, lengths.z));
	if (!exact)
	{
		WARN_PRINT_ONCE("Kelvo: a sphere, capsule or cylinder shape scaled unevenly collides with its radius scaled by the "
						"largest scale across its axis (the largest of all three for a sphere) and its height by the "
						"scale along its axis. Scale these shapes uniformly and change their size instead.");
	}
	return result;
}
