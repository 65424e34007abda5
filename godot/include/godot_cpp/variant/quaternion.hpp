/*
 * Represents rotations as quaternions: built from an axis and angle or a Basis, combined by
 * multiplication and applied to vectors by xform(). The rotation methods assume unit length, and
 * nothing here renormalizes after arithmetic, so callers do that after sums, scaling or long
 * chains of products.
 */
#pragma once

#include <godot_cpp/variant/vector3.hpp>

namespace godot {

struct Basis;

struct Quaternion {
	// The union gives the same four numbers by name and by index, with w last, at components[3].
	union {
		struct {
			real_t x;
			real_t y;
			real_t z;
			real_t w;
		};
		real_t components[4] = { 0, 0, 0, 1.0 };
	};

	constexpr Quaternion() : x(0), y(0), z(0), w(1) {}
	constexpr Quaternion(real_t p_x, real_t p_y, real_t p_z, real_t p_w) : x(p_x), y(p_y), z(p_z), w(p_w) {}
	// Rotation of p_angle radians about p_axis (expected normalized); a zero axis gives the zero quaternion.
	Quaternion(const Vector3 &p_axis, real_t p_angle) {
		real_t d = p_axis.length();
		if (d == 0) {
			x = 0;
			y = 0;
			z = 0;
			w = 0;
		} else {
			real_t sin_angle = Math::sin(p_angle * 0.5f);
			real_t cos_angle = Math::cos(p_angle * 0.5f);
			// Dividing by the length makes a non-unit axis work too: axis (0,2,0) with a half turn
			// gives s = 0.5 and y = 1.
			real_t s = sin_angle / d;
			x = p_axis.x * s;
			y = p_axis.y * s;
			z = p_axis.z * s;
			w = cos_angle;
		}
	}
	explicit Quaternion(const Basis &p_basis);

	real_t &operator[](int p_idx) { return components[p_idx]; }
	const real_t &operator[](int p_idx) const { return components[p_idx]; }

	real_t length_squared() const { return dot(*this); }
	real_t length() const { return Math::sqrt(length_squared()); }
	real_t dot(const Quaternion &p_q) const { return x * p_q.x + y * p_q.y + z * p_q.z + w * p_q.w; }
	// Precondition: the length is not zero, since it is divided by.
	void normalize() { *this /= length(); }
	Quaternion normalized() const { return *this / length(); }
	bool is_normalized() const { return Math::is_equal_approx(length_squared(), (real_t)1, (real_t)UNIT_EPSILON); }
	// The conjugate: the inverse of a unit quaternion.
	Quaternion inverse() const { return Quaternion(-x, -y, -z, w); }
	bool is_equal_approx(const Quaternion &p_q) const {
		return Math::is_equal_approx(x, p_q.x) && Math::is_equal_approx(y, p_q.y) && Math::is_equal_approx(z, p_q.z) && Math::is_equal_approx(w, p_q.w);
	}
	bool is_finite() const { return Math::is_finite(x) && Math::is_finite(y) && Math::is_finite(z) && Math::is_finite(w); }
	real_t get_angle() const { return 2 * Math::acos(w); }
	Vector3 get_axis() const {
		// Near w = 1 or -1 the divisor sqrt(1 - w * w) goes to zero, so the tiny vector part is
		// returned unscaled, not as a unit axis.
		if (Math::abs(w) > 1 - CMP_EPSILON) {
			return Vector3(x, y, z);
		}
		real_t r = ((real_t)1) / Math::sqrt(1 - w * w);
		return Vector3(x * r, y * r, z * r);
	}

	Vector3 xform(const Vector3 &p_v) const {
		Vector3 u(x, y, z);
		Vector3 uv = u.cross(p_v);
		// Equals q * v * inverse(q) for a unit q, without the two full products. A quarter turn
		// about z takes (1,0,0) to (1,0,0) + 2 * ((0,0.5,0) + (-0.5,0,0)) = (0,1,0).
		return p_v + ((uv * w) + u.cross(uv)) * ((real_t)2);
	}
	Vector3 xform_inv(const Vector3 &p_v) const { return inverse().xform(p_v); }

	void operator*=(const Quaternion &p_q) {
		real_t xx = w * p_q.x + x * p_q.w + y * p_q.z - z * p_q.y;
		real_t yy = w * p_q.y + y * p_q.w + z * p_q.x - x * p_q.z;
		real_t zz = w * p_q.z + z * p_q.w + x * p_q.y - y * p_q.x;
		// Still needs the old x, y and z, which is why the new ones wait in xx, yy and zz. In a *
		// b, the rotation b is applied first.
		w = w * p_q.w - x * p_q.x - y * p_q.y - z * p_q.z;
		x = xx;
		y = yy;
		z = zz;
	}
	Quaternion operator*(const Quaternion &p_q) const {
		Quaternion r = *this;
		r *= p_q;
		return r;
	}
	Quaternion operator+(const Quaternion &p_q) const { return Quaternion(x + p_q.x, y + p_q.y, z + p_q.z, w + p_q.w); }
	Quaternion operator-(const Quaternion &p_q) const { return Quaternion(x - p_q.x, y - p_q.y, z - p_q.z, w - p_q.w); }
	Quaternion operator-() const { return Quaternion(-x, -y, -z, -w); }
	Quaternion operator*(real_t p_s) const { return Quaternion(x * p_s, y * p_s, z * p_s, w * p_s); }
	Quaternion operator/(real_t p_s) const { return *this * (1 / p_s); }
	void operator*=(real_t p_s) { *this = *this * p_s; }
	void operator/=(real_t p_s) { *this = *this * (1 / p_s); }
	Vector3 operator*(const Vector3 &p_v) const { return xform(p_v); }

	// Exact and by component, so q and -q differ although they rotate alike.
	bool operator==(const Quaternion &p_q) const { return x == p_q.x && y == p_q.y && z == p_q.z && w == p_q.w; }
	bool operator!=(const Quaternion &p_q) const { return !(*this == p_q); }

	operator String() const;
};

} // namespace godot
