/*
 * A three-component vector whose arithmetic is written inline and works component by component.
 * Components can be reached by name or by axis index, both naming the same memory. Exact
 * comparison, approximate comparison and ordering are separate operations, so choose by whether
 * rounding errors matter.
 */
#pragma once

#include <godot_cpp/core/math.hpp>

namespace godot {

class String;

struct Vector3 {
	enum Axis : int {
		AXIS_X,
		AXIS_Y,
		AXIS_Z,
	};

	// x, y and z overlay coord[0] to coord[2], so a write through one view shows in the other. The
	// fields must stay in this order for operator[] to match the axes.
	union {
		struct {
			real_t x;
			real_t y;
			real_t z;
		};
		real_t coord[3] = { 0, 0, 0 };
	};

	constexpr Vector3() : x(0), y(0), z(0) {}
	constexpr Vector3(real_t p_x, real_t p_y, real_t p_z) : x(p_x), y(p_y), z(p_z) {}

	// The index is not checked; it must be 0, 1 or 2.
	const real_t &operator[](int p_axis) const { return coord[p_axis]; }
	real_t &operator[](int p_axis) { return coord[p_axis]; }

	// On a tie the later axis wins here and the earlier one in max_axis_index. For (1, 1, 1) this
	// gives 2 and the maximum gives 0, so the two differ even then.
	int min_axis_index() const { return x < y ? (x < z ? 0 : 2) : (y < z ? 1 : 2); }
	int max_axis_index() const { return x < y ? (y < z ? 2 : 1) : (x < z ? 2 : 0); }

	real_t length() const { return Math::sqrt(x * x + y * y + z * z); }
	real_t length_squared() const { return x * x + y * y + z * z; }
	void normalize() {
		real_t lengthsq = length_squared();
		// A zero vector stays zero instead of being divided by a zero length. Otherwise (3, 0, 4)
		// has squared length 25, length 5 and becomes (0.6, 0, 0.8).
		if (lengthsq == 0) {
			x = y = z = 0;
		} else {
			real_t len = Math::sqrt(lengthsq);
			x /= len;
			y /= len;
			z /= len;
		}
	}
	Vector3 normalized() const {
		Vector3 v = *this;
		v.normalize();
		return v;
	}
	// Tests the squared length, which is 1 exactly when the length is, and so saves the square
	// root.
	bool is_normalized() const { return Math::is_equal_approx(length_squared(), (real_t)1, (real_t)UNIT_EPSILON); }

	real_t dot(const Vector3 &p_with) const { return x * p_with.x + y * p_with.y + z * p_with.z; }
	Vector3 cross(const Vector3 &p_with) const {
		// Order matters, since swapping the operands flips the sign: (1, 0, 0) cross (0, 1, 0)
		// gives (0, 0, 1).
		return Vector3((y * p_with.z) - (z * p_with.y), (z * p_with.x) - (x * p_with.z), (x * p_with.y) - (y * p_with.x));
	}
	Vector3 abs() const { return Vector3(Math::abs(x), Math::abs(y), Math::abs(z)); }
	Vector3 sign() const { return Vector3(SIGN(x), SIGN(y), SIGN(z)); }
	Vector3 min(const Vector3 &p_v) const { return Vector3(MIN(x, p_v.x), MIN(y, p_v.y), MIN(z, p_v.z)); }
	Vector3 max(const Vector3 &p_v) const { return Vector3(MAX(x, p_v.x), MAX(y, p_v.y), MAX(z, p_v.z)); }
	// The weight is not clamped: from 2 to 10, a weight of 0.25 gives 4 and 1.5 runs past the end
	// to 14.
	Vector3 lerp(const Vector3 &p_to, real_t p_weight) const {
		return Vector3(x + (p_weight * (p_to.x - x)), y + (p_weight * (p_to.y - y)), z + (p_weight * (p_to.z - z)));
	}
	real_t distance_to(const Vector3 &p_to) const { return (p_to - *this).length(); }
	real_t distance_squared_to(const Vector3 &p_to) const { return (p_to - *this).length_squared(); }

	bool is_equal_approx(const Vector3 &p_v) const {
		return Math::is_equal_approx(x, p_v.x) && Math::is_equal_approx(y, p_v.y) && Math::is_equal_approx(z, p_v.z);
	}
	bool is_zero_approx() const { return Math::is_zero_approx(x) && Math::is_zero_approx(y) && Math::is_zero_approx(z); }
	bool is_finite() const { return Math::is_finite(x) && Math::is_finite(y) && Math::is_finite(z); }

	Vector3 &operator+=(const Vector3 &p_v) { x += p_v.x; y += p_v.y; z += p_v.z; return *this; }
	Vector3 &operator-=(const Vector3 &p_v) { x -= p_v.x; y -= p_v.y; z -= p_v.z; return *this; }
	Vector3 &operator*=(const Vector3 &p_v) { x *= p_v.x; y *= p_v.y; z *= p_v.z; return *this; }
	Vector3 &operator/=(const Vector3 &p_v) { x /= p_v.x; y /= p_v.y; z /= p_v.z; return *this; }
	Vector3 &operator*=(real_t p_s) { x *= p_s; y *= p_s; z *= p_s; return *this; }
	Vector3 &operator/=(real_t p_s) { x /= p_s; y /= p_s; z /= p_s; return *this; }
	Vector3 operator+(const Vector3 &p_v) const { return Vector3(x + p_v.x, y + p_v.y, z + p_v.z); }
	Vector3 operator-(const Vector3 &p_v) const { return Vector3(x - p_v.x, y - p_v.y, z - p_v.z); }
	// Multiplies by component and is not a dot product: (1, 2, 3) * (4, 5, 6) is (4, 10, 18).
	Vector3 operator*(const Vector3 &p_v) const { return Vector3(x * p_v.x, y * p_v.y, z * p_v.z); }
	Vector3 operator/(const Vector3 &p_v) const { return Vector3(x / p_v.x, y / p_v.y, z / p_v.z); }
	Vector3 operator*(real_t p_s) const { return Vector3(x * p_s, y * p_s, z * p_s); }
	Vector3 operator/(real_t p_s) const { return Vector3(x / p_s, y / p_s, z / p_s); }
	Vector3 operator-() const { return Vector3(-x, -y, -z); }

	bool operator==(const Vector3 &p_v) const { return x == p_v.x && y == p_v.y && z == p_v.z; }
	bool operator!=(const Vector3 &p_v) const { return !(*this == p_v); }
	// Orders by x, then y, then z, so (1, 5, 9) comes before (1, 6, 0). A NaN component breaks the
	// ordering that sorted containers rely on.
	bool operator<(const Vector3 &p_v) const {
		if (x == p_v.x) {
			if (y == p_v.y) {
				return z < p_v.z;
			}
			return y < p_v.y;
		}
		return x < p_v.x;
	}

	operator String() const;
};

inline Vector3 operator*(real_t p_scalar, const Vector3 &p_vec) { return p_vec * p_scalar; }


} // namespace godot
