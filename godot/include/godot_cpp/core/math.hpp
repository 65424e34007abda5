/*
 * Gives the C math functions one overloaded name per operation, so code written with real_t stays
 * in its own precision whether that is float or double. On top of that come inverse trigonometry
 * that tolerates slightly out-of-range input and comparisons with a tolerance.
 */
#pragma once

#include <godot_cpp/core/defs.hpp>

#include <cmath>

namespace godot {

#define Math_PI 3.1415926535897932384626433833
#define Math_TAU 6.2831853071795864769252867666
#define Math_SQRT2 1.4142135623730950488016887242
#define Math_SQRT12 0.7071067811865475244008443621

namespace Math {

inline double sin(double p_x) { return ::sin(p_x); }
inline float sin(float p_x) { return ::sinf(p_x); }
inline double cos(double p_x) { return ::cos(p_x); }
inline float cos(float p_x) { return ::cosf(p_x); }
inline double tan(double p_x) { return ::tan(p_x); }
inline float tan(float p_x) { return ::tanf(p_x); }
// Rounding can push a computed sine just past 1. Such input is clamped, so 1.0000001 gives pi / 2
// instead of NaN. A NaN argument fails both comparisons and still yields NaN.
inline double asin(double p_x) { return p_x < -1 ? (-Math_PI / 2) : (p_x > 1 ? (Math_PI / 2) : ::asin(p_x)); }
inline float asin(float p_x) { return p_x < -1 ? (-(float)Math_PI / 2) : (p_x > 1 ? ((float)Math_PI / 2) : ::asinf(p_x)); }
// Clamped likewise: below -1 gives pi, above 1 gives 0.
inline double acos(double p_x) { return p_x < -1 ? Math_PI : (p_x > 1 ? 0 : ::acos(p_x)); }
inline float acos(float p_x) { return p_x < -1 ? (float)Math_PI : (p_x > 1 ? 0 : ::acosf(p_x)); }
inline double atan2(double p_y, double p_x) { return ::atan2(p_y, p_x); }
inline float atan2(float p_y, float p_x) { return ::atan2f(p_y, p_x); }
inline double sqrt(double p_x) { return ::sqrt(p_x); }
inline float sqrt(float p_x) { return ::sqrtf(p_x); }
inline double abs(double p_x) { return ::fabs(p_x); }
inline float abs(float p_x) { return ::fabsf(p_x); }
inline int64_t abs(int64_t p_x) { return p_x < 0 ? -p_x : p_x; }
inline int32_t abs(int32_t p_x) { return p_x < 0 ? -p_x : p_x; }
inline double floor(double p_x) { return ::floor(p_x); }
inline float floor(float p_x) { return ::floorf(p_x); }
inline double fmod(double p_x, double p_y) { return ::fmod(p_x, p_y); }
inline float fmod(float p_x, float p_y) { return ::fmodf(p_x, p_y); }
inline bool is_nan(double p_x) { return std::isnan(p_x); }
inline bool is_inf(double p_x) { return std::isinf(p_x); }
inline bool is_finite(double p_x) { return std::isfinite(p_x); }
inline double deg_to_rad(double p_y) { return p_y * (Math_PI / 180.0); }
inline float deg_to_rad(float p_y) { return p_y * (float)(Math_PI / 180.0); }
inline double rad_to_deg(double p_y) { return p_y * (180.0 / Math_PI); }
inline float rad_to_deg(float p_y) { return p_y * (float)(180.0 / Math_PI); }

inline bool is_equal_approx(float p_a, float p_b) {
	// Exact equality covers infinities; the tolerance scales with the magnitude.
	if (p_a == p_b) {
		return true;
	}
	// Only p_a sets the scale: at 1000 the tolerance is about 0.01, so 1000.005 counts as equal.
	float tolerance = (float)CMP_EPSILON * abs(p_a);
	// Below a magnitude of 1 the tolerance stops shrinking, or values near zero would hardly ever
	// match.
	if (tolerance < (float)CMP_EPSILON) {
		tolerance = (float)CMP_EPSILON;
	}
	return abs(p_a - p_b) < tolerance;
}
inline bool is_equal_approx(double p_a, double p_b) {
	// Needed because infinity minus infinity is NaN, which fails the comparison below.
	if (p_a == p_b) {
		return true;
	}
	double tolerance = CMP_EPSILON * abs(p_a);
	if (tolerance < CMP_EPSILON) {
		tolerance = CMP_EPSILON;
	}
	return abs(p_a - p_b) < tolerance;
}
// Here the tolerance is absolute and not scaled; with 0, only exact equality passes.
inline bool is_equal_approx(float p_a, float p_b, float p_tolerance) {
	if (p_a == p_b) {
		return true;
	}
	return abs(p_a - p_b) < p_tolerance;
}
inline bool is_zero_approx(float p_value) { return abs(p_value) < (float)CMP_EPSILON; }
inline bool is_zero_approx(double p_value) { return abs(p_value) < CMP_EPSILON; }

} // namespace Math

} // namespace godot
