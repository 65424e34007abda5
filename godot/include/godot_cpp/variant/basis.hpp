/*
 * Implements the 3x3 matrix used for rotation, scale and shear, with conversions from and to
 * quaternions, axis and angle, and Euler angles. Vectors are columns and are multiplied from the
 * right, so in a * b the transform b acts first. Storage is by row, though the axes are columns,
 * so column access gathers one component from each row. Methods such as inverse() and transposed()
 * copy the matrix and call the in-place version. The conversions that need Quaternion and the
 * longer formulas follow the class.
 */
#pragma once

#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// The letters give the matrix product from left to right, so for YXZ the Z rotation reaches a
// vector first and Y last.
enum EulerOrder {
	EULER_ORDER_XYZ,
	EULER_ORDER_XZY,
	EULER_ORDER_YXZ,
	EULER_ORDER_YZX,
	EULER_ORDER_ZXY,
	EULER_ORDER_ZYX,
};

// A 3x3 matrix stored as three rows; the columns are the transformed axes.
struct Basis {
	Vector3 rows[3] = {
		Vector3(1, 0, 0),
		Vector3(0, 1, 0),
		Vector3(0, 0, 1)
	};

	Basis() {}
	// Three vectors are read as columns, while the nine numbers of the next constructor are read
	// row by row.
	Basis(const Vector3 &p_x_axis, const Vector3 &p_y_axis, const Vector3 &p_z_axis) { set_columns(p_x_axis, p_y_axis, p_z_axis); }
	Basis(real_t p_xx, real_t p_xy, real_t p_xz, real_t p_yx, real_t p_yy, real_t p_yz, real_t p_zx, real_t p_zy, real_t p_zz) {
		set(p_xx, p_xy, p_xz, p_yx, p_yy, p_yz, p_zx, p_zy, p_zz);
	}
	explicit Basis(const Quaternion &p_quaternion) { set_quaternion(p_quaternion); }
	// The axis must have unit length, as set_axis_angle does not normalize it.
	Basis(const Vector3 &p_axis, real_t p_angle) { set_axis_angle(p_axis, p_angle); }

	// Indexes a row, not an axis: b[0][1] is the x component of the y axis. Use get_column for an
	// axis.
	const Vector3 &operator[](int p_row) const { return rows[p_row]; }
	Vector3 &operator[](int p_row) { return rows[p_row]; }

	void set(real_t p_xx, real_t p_xy, real_t p_xz, real_t p_yx, real_t p_yy, real_t p_yz, real_t p_zx, real_t p_zy, real_t p_zz) {
		rows[0] = Vector3(p_xx, p_xy, p_xz);
		rows[1] = Vector3(p_yx, p_yy, p_yz);
		rows[2] = Vector3(p_zx, p_zy, p_zz);
	}
	void set_columns(const Vector3 &p_x, const Vector3 &p_y, const Vector3 &p_z) {
		set_column(0, p_x);
		set_column(1, p_y);
		set_column(2, p_z);
	}
	Vector3 get_column(int p_index) const { return Vector3(rows[0][p_index], rows[1][p_index], rows[2][p_index]); }
	void set_column(int p_index, const Vector3 &p_value) {
		rows[0][p_index] = p_value.x;
		rows[1][p_index] = p_value.y;
		rows[2][p_index] = p_value.z;
	}
	Vector3 get_main_diagonal() const { return Vector3(rows[0][0], rows[1][1], rows[2][2]); }
	void set_zero() { rows[0] = rows[1] = rows[2] = Vector3(); }

	// The dot product of column 0 with p_v; this and its two siblings give operator*= the columns
	// of its right-hand matrix.
	real_t tdotx(const Vector3 &p_v) const { return rows[0][0] * p_v[0] + rows[1][0] * p_v[1] + rows[2][0] * p_v[2]; }
	real_t tdoty(const Vector3 &p_v) const { return rows[0][1] * p_v[0] + rows[1][1] * p_v[1] + rows[2][1] * p_v[2]; }
	real_t tdotz(const Vector3 &p_v) const { return rows[0][2] * p_v[0] + rows[1][2] * p_v[1] + rows[2][2] * p_v[2]; }

	real_t determinant() const {
		// Expands along the first column. The result is negative when the basis mirrors space.
		return rows[0][0] * (rows[1][1] * rows[2][2] - rows[2][1] * rows[1][2]) -
				rows[1][0] * (rows[0][1] * rows[2][2] - rows[2][1] * rows[0][2]) +
				rows[2][0] * (rows[0][1] * rows[1][2] - rows[1][1] * rows[0][2]);
	}

	void invert();
	Basis inverse() const {
		Basis b = *this;
		b.invert();
		return b;
	}
	void transpose() {
		real_t t;
		t = rows[0][1]; rows[0][1] = rows[1][0]; rows[1][0] = t;
		t = rows[0][2]; rows[0][2] = rows[2][0]; rows[2][0] = t;
		t = rows[1][2]; rows[1][2] = rows[2][1]; rows[2][1] = t;
	}
	Basis transposed() const {
		Basis b = *this;
		b.transpose();
		return b;
	}

	// Gram-Schmidt on the columns: x keeps its direction, y and z are made perpendicular to it.
	void orthonormalize() {
		Vector3 x = get_column(0);
		Vector3 y = get_column(1);
		Vector3 z = get_column(2);
		x.normalize();
		// x must already have unit length, or x * x.dot(y) would not be the part of y that lies
		// along x. The same holds for y two lines below.
		y = y - x * x.dot(y);
		y.normalize();
		z = z - x * x.dot(z) - y * y.dot(z);
		z.normalize();
		set_columns(x, y, z);
	}
	Basis orthonormalized() const {
		Basis b = *this;
		b.orthonormalize();
		return b;
	}
	bool is_orthogonal() const {
		const Basis identity;
		// For unit, perpendicular axes the transpose is the inverse, so the product is the
		// identity. A uniform scale of 2 fails, with 4 on the diagonal, while a pure mirror
		// passes.
		const Basis m = (*this) * transposed();
		return m.is_equal_approx(identity);
	}

	void scale(const Vector3 &p_scale) {
		// Scaling rows multiplies from the left, so the scale acts after the basis, along the
		// outer axes and not the basis's own.
		rows[0] *= p_scale.x;
		rows[1] *= p_scale.y;
		rows[2] *= p_scale.z;
	}
	Basis scaled(const Vector3 &p_scale) const {
		Basis b = *this;
		b.scale(p_scale);
		return b;
	}
	Vector3 get_scale_abs() const {
		return Vector3(Vector3(rows[0][0], rows[1][0], rows[2][0]).length(),
				Vector3(rows[0][1], rows[1][1], rows[2][1]).length(),
				Vector3(rows[0][2], rows[1][2], rows[2][2]).length());
	}
	Vector3 get_scale() const {
		// A mirror cannot be traced to one axis, so the sign goes to all three: from_scale with
		// (-2, 3, 4) reads back as (-2, -3, -4).
		const real_t det_sign = SIGN(determinant());
		return get_scale_abs() * det_sign;
	}

	void set_quaternion(const Quaternion &p_quaternion);
	Quaternion get_quaternion() const;
	// The rotation part alone: scale and a reflection are removed first.
	Quaternion get_rotation_quaternion() const {
		Basis m = orthonormalized();
		real_t det = m.determinant();
		if (det < 0) {
			// Negating all three rows multiplies the determinant by -1 three times, turning a
			// mirrored basis into a proper rotation.
			m.scale(Vector3(-1, -1, -1));
		}
		return m.get_quaternion();
	}
	// Expects a pure rotation; for a basis that may carry scale, use get_rotation_quaternion.
	operator Quaternion() const { return get_quaternion(); }

	void set_axis_angle(const Vector3 &p_axis, real_t p_angle);
	void set_euler(const Vector3 &p_euler, EulerOrder p_order = EULER_ORDER_YXZ);
	static Basis from_euler(const Vector3 &p_euler, EulerOrder p_order = EULER_ORDER_YXZ) {
		Basis b;
		b.set_euler(p_euler, p_order);
		return b;
	}
	static Basis from_scale(const Vector3 &p_scale) { return Basis(p_scale.x, 0, 0, 0, p_scale.y, 0, 0, 0, p_scale.z); }
	// Multiplies from the left, so the new rotation acts after this basis, about an axis given in
	// outer coordinates.
	Basis rotated(const Vector3 &p_axis, real_t p_angle) const { return Basis(p_axis, p_angle) * (*this); }

	Vector3 xform(const Vector3 &p_v) const { return Vector3(rows[0].dot(p_v), rows[1].dot(p_v), rows[2].dot(p_v)); }
	// The transposed product: the inverse for a rotation.
	Vector3 xform_inv(const Vector3 &p_v) const {
		return Vector3((rows[0][0] * p_v.x) + (rows[1][0] * p_v.y) + (rows[2][0] * p_v.z),
				(rows[0][1] * p_v.x) + (rows[1][1] * p_v.y) + (rows[2][1] * p_v.z),
				(rows[0][2] * p_v.x) + (rows[1][2] * p_v.y) + (rows[2][2] * p_v.z));
	}

	// Entry (i, j) is row i of this matrix dotted with column j of p_matrix. All nine values are
	// computed before set writes a row, so multiplying a basis by itself works.
	void operator*=(const Basis &p_matrix) {
		set(p_matrix.tdotx(rows[0]), p_matrix.tdoty(rows[0]), p_matrix.tdotz(rows[0]),
				p_matrix.tdotx(rows[1]), p_matrix.tdoty(rows[1]), p_matrix.tdotz(rows[1]),
				p_matrix.tdotx(rows[2]), p_matrix.tdoty(rows[2]), p_matrix.tdotz(rows[2]));
	}
	Basis operator*(const Basis &p_matrix) const {
		Basis b = *this;
		b *= p_matrix;
		return b;
	}
	Basis operator+(const Basis &p_matrix) const {
		Basis b = *this;
		for (int i = 0; i < 3; i++) {
			b.rows[i] += p_matrix.rows[i];
		}
		return b;
	}
	Basis operator-(const Basis &p_matrix) const {
		Basis b = *this;
		for (int i = 0; i < 3; i++) {
			b.rows[i] -= p_matrix.rows[i];
		}
		return b;
	}
	Basis operator*(real_t p_val) const {
		Basis b = *this;
		for (int i = 0; i < 3; i++) {
			b.rows[i] *= p_val;
		}
		return b;
	}
	Vector3 operator*(const Vector3 &p_v) const { return xform(p_v); }

	bool is_equal_approx(const Basis &p_basis) const {
		return rows[0].is_equal_approx(p_basis.rows[0]) && rows[1].is_equal_approx(p_basis.rows[1]) && rows[2].is_equal_approx(p_basis.rows[2]);
	}
	bool is_finite() const { return rows[0].is_finite() && rows[1].is_finite() && rows[2].is_finite(); }
	bool operator==(const Basis &p_matrix) const {
		return rows[0] == p_matrix.rows[0] && rows[1] == p_matrix.rows[1] && rows[2] == p_matrix.rows[2];
	}
	bool operator!=(const Basis &p_matrix) const { return !(*this == p_matrix); }

	operator String() const;
};

inline void Basis::invert() {
	// Cofactors of the first row: they yield the determinant and, once divided by it, the first
	// column of the inverse. For a diagonal of 2, 4, 5, co[0] is 20 and det is 40, so the first
	// entry becomes 0.5.
	real_t co[3] = {
		rows[1][1] * rows[2][2] - rows[1][2] * rows[2][1],
		rows[1][2] * rows[2][0] - rows[1][0] * rows[2][2],
		rows[1][0] * rows[2][1] - rows[1][1] * rows[2][0]
	};
	real_t det = rows[0][0] * co[0] + rows[0][1] * co[1] + rows[0][2] * co[2];
	if (det == 0) {
		// A singular matrix has no inverse; it stays as it is, as Godot leaves it after its error.
		return;
	}
	real_t s = 1 / det;
	set(co[0] * s, (rows[0][2] * rows[2][1] - rows[0][1] * rows[2][2]) * s, (rows[0][1] * rows[1][2] - rows[0][2] * rows[1][1]) * s,
			co[1] * s, (rows[0][0] * rows[2][2] - rows[0][2] * rows[2][0]) * s, (rows[0][2] * rows[1][0] - rows[0][0] * rows[1][2]) * s,
			co[2] * s, (rows[0][1] * rows[2][0] - rows[0][0] * rows[2][1]) * s, (rows[0][0] * rows[1][1] - rows[0][1] * rows[1][0]) * s);
}

// Divides by the squared length, so a quaternion need not be normalized.
inline void Basis::set_quaternion(const Quaternion &p_q) {
	real_t d = p_q.length_squared();
	// The quaternion must not be zero. For (0, 0, 1, 1), d is 2 and s is 1, so wz and zz are 1 and
	// the first two rows become (0, -1, 0) and (1, 0, 0), a quarter turn about z.
	real_t s = 2 / d;
	real_t xs = p_q.x * s, ys = p_q.y * s, zs = p_q.z * s;
	real_t wx = p_q.w * xs, wy = p_q.w * ys, wz = p_q.w * zs;
	real_t xx = p_q.x * xs, xy = p_q.x * ys, xz = p_q.x * zs;
	real_t yy = p_q.y * ys, yz = p_q.y * zs, zz = p_q.z * zs;
	set(1 - (yy + zz), xy - wz, xz + wy,
			xy + wz, 1 - (xx + zz), yz - wx,
			xz - wy, yz + wx, 1 - (xx + yy));
}

inline Quaternion Basis::get_quaternion() const {
	real_t trace = rows[0][0] + rows[1][1] + rows[2][2];
	real_t temp[4];
	// For a rotation, trace + 1 is four times w squared, so a positive trace keeps w well away
	// from zero for the division. The identity has trace 3, which gives s = 2 and w = 1.
	if (trace > 0) {
		real_t s = Math::sqrt(trace + 1);
		temp[3] = s * 0.5f;
		s = 0.5f / s;
		temp[0] = (rows[2][1] - rows[1][2]) * s;
		temp[1] = (rows[0][2] - rows[2][0]) * s;
		temp[2] = (rows[1][0] - rows[0][1]) * s;
	} else {
		// Here w may be zero, so the largest diagonal entry picks the component to divide by. A
		// half turn about y has the diagonal -1, 1, -1: i is 1, s is 2, and the result is (0, 1,
		// 0, 0).
		int i = rows[0][0] < rows[1][1] ? (rows[1][1] < rows[2][2] ? 2 : 1) : (rows[0][0] < rows[2][2] ? 2 : 0);
		int j = (i + 1) % 3;
		int k = (i + 2) % 3;
		real_t s = Math::sqrt(rows[i][i] - rows[j][j] - rows[k][k] + 1);
		temp[i] = s * 0.5f;
		s = 0.5f / s;
		temp[3] = (rows[k][j] - rows[j][k]) * s;
		temp[j] = (rows[j][i] + rows[i][j]) * s;
		temp[k] = (rows[k][i] + rows[i][k]) * s;
	}
	return Quaternion(temp[0], temp[1], temp[2], temp[3]);
}

inline void Basis::set_axis_angle(const Vector3 &p_axis, real_t p_angle) {
	Vector3 axis_sq(p_axis.x * p_axis.x, p_axis.y * p_axis.y, p_axis.z * p_axis.z);
	real_t cosine = Math::cos(p_angle);
	rows[0][0] = axis_sq.x + cosine * (1 - axis_sq.x);
	rows[1][1] = axis_sq.y + cosine * (1 - axis_sq.y);
	rows[2][2] = axis_sq.z + cosine * (1 - axis_sq.z);

	real_t sine = Math::sin(p_angle);
	real_t t = 1 - cosine;

	// Each mirrored pair of entries shares a symmetric part, xyzt, and differs by the sign of
	// zyxs. Both variables are reused for the next two pairs. For a quarter turn about z they are
	// 0 and 1, which sends the x axis to y.
	real_t xyzt = p_axis.x * p_axis.y * t;
	real_t zyxs = p_axis.z * sine;
	rows[0][1] = xyzt - zyxs;
	rows[1][0] = xyzt + zyxs;

	xyzt = p_axis.x * p_axis.z * t;
	zyxs = p_axis.y * sine;
	rows[0][2] = xyzt + zyxs;
	rows[2][0] = xyzt - zyxs;

	xyzt = p_axis.y * p_axis.z * t;
	zyxs = p_axis.x * sine;
	rows[1][2] = xyzt - zyxs;
	rows[2][1] = xyzt + zyxs;
}

inline void Basis::set_euler(const Vector3 &p_euler, EulerOrder p_order) {
	real_t c = Math::cos(p_euler.x), s = Math::sin(p_euler.x);
	// Built before c and s are reused for the next angle. Angles are in radians.
	Basis xmat(1, 0, 0, 0, c, -s, 0, s, c);
	c = Math::cos(p_euler.y);
	s = Math::sin(p_euler.y);
	Basis ymat(c, 0, s, 0, 1, 0, -s, 0, c);
	c = Math::cos(p_euler.z);
	s = Math::sin(p_euler.z);
	Basis zmat(c, -s, 0, s, c, 0, 0, 0, 1);
	// There is no default case, so a value outside the enum leaves the basis unchanged.
	switch (p_order) {
		case EULER_ORDER_XYZ: *this = xmat * (ymat * zmat); break;
		case EULER_ORDER_XZY: *this = xmat * zmat * ymat; break;
		case EULER_ORDER_YXZ: *this = ymat * xmat * zmat; break;
		case EULER_ORDER_YZX: *this = ymat * zmat * xmat; break;
		case EULER_ORDER_ZXY: *this = zmat * xmat * ymat; break;
		case EULER_ORDER_ZYX: *this = zmat * ymat * xmat; break;
	}
}

// Defined here because it needs the complete Basis, and this header includes quaternion.hpp first.
inline Quaternion::Quaternion(const Basis &p_basis) { *this = p_basis.get_quaternion(); }

} // namespace godot
