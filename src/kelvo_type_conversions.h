#pragma once

#include "kelvo/math_functions.h"

#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/vector3.hpp>

// Every value crossing between Godot's math types and the engine's goes through these. The engine
// works in 32-bit floats while Godot's real_t is double in its double-precision builds, so each
// component is narrowed here, explicitly, and widened back on the way out.

inline kvVec3 to_kv(const godot::Vector3& p_vector)
{
	return kvVec3{ static_cast<float>(p_vector.x), static_cast<float>(p_vector.y), static_cast<float>(p_vector.z) };
}

inline godot::Vector3 to_godot(const kvVec3& p_vector)
{
	return godot::Vector3(static_cast<godot::real_t>(p_vector.x), static_cast<godot::real_t>(p_vector.y),
			static_cast<godot::real_t>(p_vector.z));
}

inline kvQuat to_kv(const godot::Quaternion& p_rotation)
{
	return kvQuat{ static_cast<float>(p_rotation.x), static_cast<float>(p_rotation.y),
		static_cast<float>(p_rotation.z), static_cast<float>(p_rotation.w) };
}

inline godot::Quaternion to_godot(const kvQuat& p_rotation)
{
	return godot::Quaternion(static_cast<godot::real_t>(p_rotation.x), static_cast<godot::real_t>(p_rotation.y),
			static_cast<godot::real_t>(p_rotation.z), static_cast<godot::real_t>(p_rotation.w));
}

// The engine matrix holds the basis columns.
inline kvMatrix3 to_kv(const godot::Basis& p_basis)
{
	return kvMatrix3{ to_kv(p_basis.get_column(0)), to_kv(p_basis.get_column(1)), to_kv(p_basis.get_column(2)) };
}

inline godot::Basis to_godot(const kvMatrix3& p_matrix)
{
	return godot::Basis(to_godot(p_matrix.cx), to_godot(p_matrix.cy), to_godot(p_matrix.cz));
}

// The engine keeps rotation and position only: scale in the basis is dropped.
inline kvTransform to_kv(const godot::Transform3D& p_transform)
{
	return kvTransform{ to_kv(p_transform.origin), to_kv(p_transform.basis.get_rotation_quaternion()) };
}

inline godot::Transform3D to_godot(const kvTransform& p_transform)
{
	godot::Basis basis;
	basis.set_quaternion(to_godot(p_transform.q));
	return godot::Transform3D(basis, to_godot(p_transform.p));
}

inline kvAABB to_kv(const godot::AABB& p_box)
{
	return kvAABB{ to_kv(p_box.position), to_kv(p_box.position + p_box.size) };
}

inline godot::AABB to_godot(const kvAABB& p_box)
{
	const godot::Vector3 lower = to_godot(p_box.lowerBound);
	return godot::AABB(lower, to_godot(p_box.upperBound) - lower);
}
