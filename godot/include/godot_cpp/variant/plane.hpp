/*
 * Implements a plane as a normal and an offset along it, with construction from points, distance
 * tests and projection. The distance, centre and projection formulas do not divide by the normal's
 * length, so they give true results only for a unit normal.
 */
#pragma once

#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// The points p with normal.dot(p) == d.
struct Plane {
	Vector3 normal;
	real_t d = 0;

	Plane() {}
	Plane(real_t p_a, real_t p_b, real_t p_c, real_t p_d) : normal(p_a, p_b, p_c), d(p_d) {}
	Plane(const Vector3 &p_normal, real_t p_d = 0.0) : normal(p_normal), d(p_d) {}
	Plane(const Vector3 &p_normal, const Vector3 &p_point) : normal(p_normal), d(p_normal.dot(p_point)) {}
	Plane(const Vector3 &p_point1, const Vector3 &p_point2, const Vector3 &p_point3) {
		// Points that run clockwise seen from the side the normal faces: (0,0,0), (1,0,0), (0,1,0)
		// give the normal (0,0,-1).
		normal = (p_point1 - p_point3).cross(p_point1 - p_point2);
		normal.normalize();
		d = normal.dot(p_point1);
	}

	void normalize() {
		real_t l = normal.length();
		if (l == 0) {
			*this = Plane(0, 0, 0, 0);
			return;
		}
		// Both parts are divided by the same length, so the plane keeps its points: normal (0,2,0)
		// with d = 6 becomes (0,1,0) with d = 3.
		normal /= l;
		d /= l;
	}
	Plane normalized() const {
		Plane p = *this;
		p.normalize();
		return p;
	}
	Vector3 get_center() const { return normal * d; }
	// Signed: positive on the side the normal points to.
	real_t distance_to(const Vector3 &p_point) const { return normal.dot(p_point) - d; }
	bool is_point_over(const Vector3 &p_point) const { return normal.dot(p_point) > d; }
	bool has_point(const Vector3 &p_point, real_t p_tolerance = (real_t)CMP_EPSILON) const {
		real_t dist = normal.dot(p_point) - d;
		return Math::abs(dist) <= p_tolerance;
	}
	Vector3 project(const Vector3 &p_point) const { return p_point - normal * distance_to(p_point); }
	Plane operator-() const { return Plane(-normal, -d); }
	bool is_equal_approx(const Plane &p_plane) const { return normal.is_equal_approx(p_plane.normal) && Math::is_equal_approx(d, p_plane.d); }
	bool is_finite() const { return normal.is_finite() && Math::is_finite(d); }
	bool operator==(const Plane &p_plane) const { return normal == p_plane.normal && d == p_plane.d; }
	bool operator!=(const Plane &p_plane) const { return !(*this == p_plane); }

	operator String() const;
};

} // namespace godot
