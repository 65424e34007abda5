// Brute-force references for the convex hull of a point cloud, in double precision and free of
// the engine, so that hulls the engine makes can be measured against the cloud itself: the
// support function, the distance between two hulls, and the closest point of a hull.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace hullref
{

struct Vec
{
	double x, y, z;
};

inline Vec operator+(Vec a, Vec b) { return { a.x + b.x, a.y + b.y, a.z + b.z }; }
inline Vec operator-(Vec a, Vec b) { return { a.x - b.x, a.y - b.y, a.z - b.z }; }
inline Vec operator*(double s, Vec a) { return { s * a.x, s * a.y, s * a.z }; }
inline double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double Length(Vec a) { return std::sqrt(Dot(a, a)); }

// Any point type with x, y and z members.
template <typename P> std::vector<Vec> ToVecs(const P* points, size_t count)
{
	std::vector<Vec> out;
	for (size_t i = 0; i < count; ++i)
	{
		out.push_back({ (double)points[i].x, (double)points[i].y, (double)points[i].z });
	}
	return out;
}

// Directions spread evenly over the sphere.
inline std::vector<Vec> Directions(int count)
{
	std::vector<Vec> out;
	const double golden = 3.14159265358979 * (3.0 - std::sqrt(5.0));
	for (int i = 0; i < count; ++i)
	{
		double y = 1.0 - 2.0 * (i + 0.5) / count;
		double r = std::sqrt(1.0 - y * y);
		out.push_back({ r * std::cos(golden * i), y, r * std::sin(golden * i) });
	}
	return out;
}

inline double Support(const std::vector<Vec>& points, Vec direction)
{
	double best = -1e300;
	for (const Vec& p : points)
	{
		best = std::max(best, Dot(p, direction));
	}
	return best;
}

inline Vec SupportPoint(const std::vector<Vec>& points, Vec direction)
{
	Vec best = points[0];
	for (const Vec& p : points)
	{
		if (Dot(p, direction) > Dot(best, direction))
		{
			best = p;
		}
	}
	return best;
}

// How far apart the surfaces of two hulls are: the largest difference of their support functions
// over the directions, which is the Hausdorff distance of the two solids as the directions get
// dense.
inline double HullDistance(const std::vector<Vec>& a, const std::vector<Vec>& b, const std::vector<Vec>& directions)
{
	double largest = 0.0;
	for (const Vec& d : directions)
	{
		largest = std::max(largest, std::fabs(Support(a, d) - Support(b, d)));
	}
	return largest;
}

// The point of the hull of the points closest to q, by Wolfe's minimum-norm point algorithm.
inline Vec ClosestPoint(const std::vector<Vec>& points, Vec q)
{
	std::vector<Vec> p;
	double scale = 0.0;
	for (const Vec& v : points)
	{
		p.push_back(v - q);
		scale = std::max(scale, Dot(p.back(), p.back()));
	}
	size_t first = 0;
	for (size_t i = 1; i < p.size(); ++i)
	{
		if (Dot(p[i], p[i]) < Dot(p[first], p[first]))
		{
			first = i;
		}
	}
	std::vector<size_t> corral{ first };
	std::vector<double> weights{ 1.0 };
	Vec x = p[first];
	for (int major = 0; major < 1000; ++major)
	{
		size_t j = 0;
		for (size_t i = 1; i < p.size(); ++i)
		{
			if (Dot(x, p[i]) < Dot(x, p[j]))
			{
				j = i;
			}
		}
		if (Dot(x, x) - Dot(x, p[j]) <= 1e-14 * scale || std::find(corral.begin(), corral.end(), j) != corral.end())
		{
			break;
		}
		corral.push_back(j);
		weights.push_back(0.0);
		for (int minor = 0; minor < 100; ++minor)
		{
			// The affine minimum-norm point of the corral: [G 1; 1 0] [a; mu] = [0; 1].
			size_t k = corral.size();
			double m[5][6] = {};
			for (size_t r = 0; r < k; ++r)
			{
				for (size_t c = 0; c < k; ++c)
				{
					m[r][c] = Dot(p[corral[r]], p[corral[c]]);
				}
				m[r][k] = 1.0;
			}
			for (size_t c = 0; c < k; ++c)
			{
				m[k][c] = 1.0;
			}
			m[k][k + 1] = 1.0;
			size_t n = k + 1;
			bool singular = false;
			for (size_t c = 0; c < n && !singular; ++c)
			{
				size_t pivot = c;
				for (size_t r = c + 1; r < n; ++r)
				{
					if (std::fabs(m[r][c]) > std::fabs(m[pivot][c]))
					{
						pivot = r;
					}
				}
				if (std::fabs(m[pivot][c]) < 1e-300)
				{
					singular = true;
					break;
				}
				for (size_t t = 0; t <= n; ++t)
				{
					std::swap(m[c][t], m[pivot][t]);
				}
				for (size_t r = 0; r < n; ++r)
				{
					if (r != c)
					{
						double f = m[r][c] / m[c][c];
						for (size_t t = c; t <= n; ++t)
						{
							m[r][t] -= f * m[c][t];
						}
					}
				}
			}
			if (singular)
			{
				// The new point adds no dimension: it cannot bring x closer.
				corral.pop_back();
				weights.pop_back();
				break;
			}
			std::vector<double> a(k);
			bool inside = true;
			for (size_t r = 0; r < k; ++r)
			{
				a[r] = m[r][n] / m[r][r];
				inside = inside && a[r] > 1e-14;
			}
			if (inside)
			{
				weights = a;
				x = { 0.0, 0.0, 0.0 };
				for (size_t r = 0; r < k; ++r)
				{
					x = x + a[r] * p[corral[r]];
				}
				break;
			}
			double theta = 1.0;
			for (size_t r = 0; r < k; ++r)
			{
				if (a[r] <= 1e-14)
				{
					theta = std::min(theta, weights[r] / (weights[r] - a[r]));
				}
			}
			std::vector<size_t> keptPoints;
			std::vector<double> keptWeights;
			double sum = 0.0;
			for (size_t r = 0; r < k; ++r)
			{
				double w = theta * a[r] + (1.0 - theta) * weights[r];
				if (w > 1e-14)
				{
					keptPoints.push_back(corral[r]);
					keptWeights.push_back(w);
					sum += w;
				}
			}
			corral = keptPoints;
			weights = keptWeights;
			x = { 0.0, 0.0, 0.0 };
			for (size_t r = 0; r < corral.size(); ++r)
			{
				weights[r] /= sum;
				x = x + weights[r] * p[corral[r]];
			}
		}
	}
	return x + q;
}

} // namespace hullref
