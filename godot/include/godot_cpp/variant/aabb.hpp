/*
 * Implements box arithmetic on a corner and a size, with the far corner computed as position +
 * size when needed. The tests and combinations compare near and far corners axis by axis, so they
 * expect sizes that are not negative; abs() turns a box with negative sizes into that form. The
 * merge, expand and grow variants that return a box work on a copy through their in-place
 * partners.
 */
#pragma once

#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// An axis-aligned box from position (its lowest corner) over size.
struct AABB {
	Vector3 position;
	Vector3 size;

	AABB() {}
	AABB(const Vector3 &p_pos, const Vector3 &p_size) : position(p_pos), size(p_size) {}

	real_t get_volume() const { return size.x * size.y * size.z; }
	bool has_volume() const { return size.x > 0 && size.y > 0 && size.z > 0; }
	// One positive axis is enough here, so a flat box or a line passes, while has_volume needs all
	// three.
	bool has_surface() const { return size.x > 0 || size.y > 0 || size.z > 0; }
	Vector3 get_end() const { return position + size; }
	// Moves the far corner only: position stays and the size takes up the change.
	void set_end(const Vector3 &p_end) { size = p_end - position; }
	Vector3 get_center() const { return position + (size * 0.5f); }
	real_t get_longest_axis_size() const { return MAX(size.x, MAX(size.y, size.z)); }
	// On each axis a negative size moves the corner: position 5 with size -2 becomes position 3
	// with size 2, covering the same span.
	AABB abs() const { return AABB(position + size.min(Vector3()), size.abs()); }

	// Boxes that only touch do not intersect.
	bool intersects(const AABB &p_aabb) const {
		for (int i = 0; i < 3; i++) {
			if (position[i] >= (p_aabb.position[i] + p_aabb.size[i])) {
				return false;
			}
			if ((position[i] + size[i]) <= p_aabb.position[i]) {
				return false;
			}
		}
		return true;
	}
	bool encloses(const AABB &p_aabb) const {
		Vector3 src_min = position, src_max = position + size;
		Vector3 dst_min = p_aabb.position, dst_max = p_aabb.position + p_aabb.size;
		return src_min.x <= dst_min.x && src_max.x >= dst_max.x && src_min.y <= dst_min.y && src_max.y >= dst_max.y &&
				src_min.z <= dst_min.z && src_max.z >= dst_max.z;
	}
	bool has_point(const Vector3 &p_point) const {
		for (int i = 0; i < 3; i++) {
			// Points on the faces count as inside, unlike touching boxes in intersects.
			if (p_point[i] < position[i] || p_point[i] > position[i] + size[i]) {
				return false;
			}
		}
		return true;
	}
	void merge_with(const AABB &p_aabb) {
		Vector3 beg_1 = position, beg_2 = p_aabb.position;
		// Both ends are taken before position changes, since size is relative to it. A default
		// AABB is a point at the origin, so a merge that starts from one also takes in the origin.
		Vector3 end_1 = size + beg_1, end_2 = p_aabb.size + beg_2;
		Vector3 min = beg_1.min(beg_2), max = end_1.max(end_2);
		position = min;
		size = max - min;
	}
	AABB merge(const AABB &p_with) const {
		AABB a = *this;
		a.merge_with(p_with);
		return a;
	}
	AABB intersection(const AABB &p_aabb) const {
		Vector3 src_min = position, src_max = position + size;
		Vector3 dst_min = p_aabb.position, dst_max = p_aabb.position + p_aabb.size;
		for (int i = 0; i < 3; i++) {
			// Strict comparisons: boxes that only touch give a box of zero thickness at the
			// contact, while separate ones give a default AABB.
			if (src_min[i] > dst_max[i] || src_max[i] < dst_min[i]) {
				return AABB();
			}
		}
		Vector3 min = src_min.max(dst_min), max = src_max.min(dst_max);
		return AABB(min, max - min);
	}
	void expand_to(const Vector3 &p_vector) {
		Vector3 begin = position, end = position + size;
		begin = begin.min(p_vector);
		end = end.max(p_vector);
		position = begin;
		size = end - begin;
	}
	AABB expand(const Vector3 &p_vector) const {
		AABB a = *this;
		a.expand_to(p_vector);
		return a;
	}
	void grow_by(real_t p_amount) {
		position -= Vector3(p_amount, p_amount, p_amount);
		// Doubled because the corner has moved back by p_amount: position 0 and size 2 grown by 1
		// give -1 and 4, so the end goes from 2 to 3.
		size += Vector3(p_amount, p_amount, p_amount) * 2;
	}
	AABB grow(real_t p_by) const {
		AABB a = *this;
		a.grow_by(p_by);
		return a;
	}
	bool is_equal_approx(const AABB &p_aabb) const { return position.is_equal_approx(p_aabb.position) && size.is_equal_approx(p_aabb.size); }
	bool is_finite() const { return position.is_finite() && size.is_finite(); }
	bool operator==(const AABB &p_rval) const { return position == p_rval.position && size == p_rval.size; }
	bool operator!=(const AABB &p_rval) const { return !(*this == p_rval); }

	operator String() const;
};

} // namespace godot
