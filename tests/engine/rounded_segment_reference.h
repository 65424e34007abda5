// Brute-force reference for ray casts against a rounded segment (a capsule, or a sphere when
// both ends coincide), in double precision.
#pragma once

#include "kelvo/collision.h"

#include <cmath>

struct RoundedSegmentRayReference
{
	// 0 miss, 1 starts inside, 2 hit at fraction.
	int kind;
	double fraction;
	// False when the case sits too close to a decision boundary to be judged in single precision.
	bool decisive;
};

inline double DistanceToSegment(const double p[3], const double a[3], const double b[3])
{
	double e[3] = { b[0] - a[0], b[1] - a[1], b[2] - a[2] };
	double ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
	double t = 0.0;
	if (ee > 0.0)
	{
		t = ((p[0] - a[0]) * e[0] + (p[1] - a[1]) * e[1] + (p[2] - a[2]) * e[2]) / ee;
		t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
	}
	double d[3] = { a[0] + t * e[0] - p[0], a[1] + t * e[1] - p[1], a[2] + t * e[2] - p[2] };
	return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The distance from a point moving along a line to a convex set is convex in the line parameter,
// so a ternary search finds its minimum and a bisection the first root before it.
inline RoundedSegmentRayReference CastRayAgainstRoundedSegment(kvVec3 a3, kvVec3 b3, float radius,
															   const kvRayCastInput& ray, double margin)
{
	double a[3] = { a3.x, a3.y, a3.z };
	double b[3] = { b3.x, b3.y, b3.z };
	double r = radius;
	auto f = [&](double t) {
		double p[3] = { ray.origin.x + t * ray.translation.x, ray.origin.y + t * ray.translation.y,
						ray.origin.z + t * ray.translation.z };
		return DistanceToSegment(p, a, b) - r;
	};

	double f0 = f(0.0);
	if (f0 < 0.0)
	{
		return { 1, 0.0, f0 < -margin };
	}

	double lo = 0.0, hi = ray.maxFraction;
	for (int i = 0; i < 200; ++i)
	{
		double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
		if (f(m1) < f(m2))
			hi = m2;
		else
			lo = m1;
	}
	double tMin = 0.5 * (lo + hi);
	double fMin = f(tMin);
	if (fMin > 0.0)
	{
		return { 0, 0.0, fMin > margin && f0 > margin };
	}

	lo = 0.0;
	hi = tMin;
	for (int i = 0; i < 200; ++i)
	{
		double m = 0.5 * (lo + hi);
		if (f(m) > 0.0)
			lo = m;
		else
			hi = m;
	}
	double end = f(ray.maxFraction);
	bool decisive = fMin < -margin && f0 > margin && (hi < ray.maxFraction - 1e-3 || end < -margin);
	return { 2, hi, decisive };
}
