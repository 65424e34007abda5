// Internal interface of the triangle tests and local proxy: shared by the mesh, height field and
// compound queries and by the triangle contacts. They live in the shape component's source.
#pragma once

#include "kelvo/collision.h"

// The proxy's first 128 points expressed in the frame of a geometry whose pose in the proxy's
// frame is transform; the result points at the caller's buffer (room for 128 points).
kvShapeProxy kvMakeLocalProxy(const kvShapeProxy* proxy, kvVec3* buffer, kvTransform transform);

// Bounds of the rounded proxy; needs at least one point.
kvAABB kvComputeProxyAABB(const kvShapeProxy* proxy);

// Separating-axis test of the box center +- halfExtents and a triangle; touching counts as overlap.
bool kvTestBoundsTriangleOverlap(kvVec3 center, kvVec3 halfExtents, kvVec3 a, kvVec3 b, kvVec3 c);

// Fraction of the translation at which the ray enters the triangle's front side, 1 for no hit
// (a hit beyond the translation also gives 1).
float kvIntersectRayTriangle(kvVec3 origin, kvVec3 translation, kvVec3 a, kvVec3 b, kvVec3 c);

// The per-triangle rule of the triangle queries: the box test on the stored corners a, b, c first,
// then the distance from the triangle scaled by scale to the proxy. False (output untouched) when
// the box misses the triangle.
bool kvDistanceToTriangle(kvDistanceOutput* output, kvVec3 boxCenter, kvVec3 boxExtent, kvVec3 a, kvVec3 b,
						  kvVec3 c, kvVec3 scale, const kvShapeProxy* proxy, bool useRadii);

// A mover's push-out plane from its core segment's distance to a triangle; false when the segment
// touches or crosses the triangle (no usable direction) or lies beyond the mover's radius.
bool kvMakeMoverTrianglePlane(kvPlaneResult* plane, const kvDistanceOutput* output, float radius);
