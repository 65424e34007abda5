/*
 * Combines a Basis with an origin to move points, boxes and planes between coordinate spaces. A
 * point goes through the basis first and then has the origin added, and the inverses, products and
 * local translation follow from that order.
 */
#pragma once

#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/plane.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

struct Transform3D {
	Basis basis;
	Vector3 origin;

	Transform3D() {}
	Transform3D(const Basis &p_basis, const Vector3 &p_origin = Vector3()) : basis(p_basis), origin(p_origin) {}
	Transform3D(const Vector3 &p_x, const Vector3 &p_y, const Vector3 &p_z, const Vector3 &p_origin) : origin(p_origin) {
		basis.set_columns(p_x, p_y, p_z);
	}
	Transform3D(real_t p_xx, real_t p_xy, real_t p_xz, real_t p_yx, real_t p_yy, real_t p_yz, real_t p_zx, real_t p_zy, real_t p_zz, real_t p_ox, real_t p_oy, real_t p_oz) :
			basis(p_xx, p_xy, p_xz, p_yx, p_yy, p_yz, p_zx, p_zy, p_zz), origin(p_ox, p_oy, p_oz) {}

	// For a rotation and translation only: the basis is transposed.
	void invert() {
		basis.transpose();
		// Uses the basis already inverted, so the order matters: undoing B * p + o means
		// multiplying by the inverse of B and adding that inverse times -o. A quarter turn about z
		// with origin (1,0,0) gets the new origin (0,1,0).
		origin = basis.xform(-origin);
	}
	Transform3D inverse() const {
		Transform3D t = *this;
		t.invert();
		return t;
	}
	// For any invertible basis, scaled or sheared.
	void affine_invert() {
		basis.invert();
		origin = basis.xform(-origin);
	}
	Transform3D affine_inverse() const {
		Transform3D t = *this;
		t.affine_invert();
		return t;
	}
	void orthonormalize() { basis.orthonormalize(); }
	Transform3D orthonormalized() const {
		Transform3D t = *this;
		t.orthonormalize();
		return t;
	}
	Transform3D translated(const Vector3 &p_offset) const { return Transform3D(basis, origin + p_offset); }
	// The offset is in the transform's own axes: with a basis that scales by 2, (1,0,0) moves the
	// origin by 2, while translated() moves it by 1.
	Transform3D translated_local(const Vector3 &p_offset) const { return Transform3D(basis, origin + basis.xform(p_offset)); }
	// Scaling is applied after the transform, so the origin is scaled as well.
	Transform3D scaled(const Vector3 &p_scale) const { return Transform3D(Basis::from_scale(p_scale) * basis, origin * p_scale); }

	Vector3 xform(const Vector3 &p_vector) const { return basis.xform(p_vector) + origin; }
	Vector3 xform_inv(const Vector3 &p_vector) const { return basis.xform_inv(p_vector - origin); }
	AABB xform(const AABB &p_aabb) const {
		// The box of the eight transformed corners, built from the basis columns.
		Vector3 min = p_aabb.position;
		Vector3 max = p_aabb.position + p_aabb.size;
		Vector3 tmin = origin, tmax = origin;
		for (int i = 0; i < 3; i++) {
			for (int j = 0; j < 3; j++) {
				real_t e = basis[i][j] * min[j];
				real_t f = basis[i][j] * max[j];
				// Each output axis sums the smaller and the larger product separately, which
				// avoids visiting eight corners. For a factor of -1 and a range from 2 to 5, e =
				// -2 and f = -5, so the minimum gets -5 and the maximum -2.
				if (e < f) {
					tmin[i] += e;
					tmax[i] += f;
				} else {
					tmin[i] += f;
					tmax[i] += e;
				}
			}
		}
		return AABB(tmin, tmax - tmin);
	}
	Plane xform(const Plane &p_plane) const {
		// Normals need the inverse transpose to stay perpendicular under uneven scale, so the
		// basis must be invertible. With x scaled by 2, the plane normal (1,0,0), d = 3 maps its
		// point to (6,0,0) and gives d = 6.
		Basis b = basis.inverse();
		b.transpose();
		Vector3 normal = b.xform(p_plane.normal);
		Vector3 point = xform(p_plane.normal * p_plane.d);
		normal.normalize();
		return Plane(normal, normal.dot(point));
	}

	void operator*=(const Transform3D &p_transform) {
		// The origin must come first, since xform() needs the basis from before the product.
		origin = xform(p_transform.origin);
		basis *= p_transform.basis;
	}
	Transform3D operator*(const Transform3D &p_transform) const {
		Transform3D t = *this;
		t *= p_transform;
		return t;
	}
	Vector3 operator*(const Vector3 &p_v) const { return xform(p_v); }

	bool is_equal_approx(const Transform3D &p_transform) const {
		return basis.is_equal_approx(p_transform.basis) && origin.is_equal_approx(p_transform.origin);
	}
	bool is_finite() const { return basis.is_finite() && origin.is_finite(); }
	bool operator==(const Transform3D &p_transform) const { return basis == p_transform.basis && origin == p_transform.origin; }
	bool operator!=(const Transform3D &p_transform) const { return !(*this == p_transform); }

	operator String() const;
};

} // namespace godot
