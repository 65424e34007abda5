// Shapes.
#include "world/shape.h"
#include "recording/recording.h"

#include "core/core.h"
#include "core/timer.h"
#include "world/physics_world.h"

#include "geometry/cylinder.h"
#include "geometry/plane.h"
#include "geometry/support.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"

// Triangle tests and local proxy

kvShapeProxy kvMakeLocalProxy(const kvShapeProxy* proxy, kvVec3* buffer, kvTransform transform)
{
	// Points beyond the buffer's room are dropped.
	int32_t count = kvMinInt(proxy->count, KV_MAX_PROXY_POINTS);
	// The buffer must have room for KV_MAX_PROXY_POINTS points, since the count is cut to that
	// limit and not to any size the caller states.
	for (int32_t i = 0; i < count; ++i)
	{
		buffer[i] = kvInvTransformPoint(transform, proxy->points[i]);
	}
	// The result points into the caller's buffer, so it must not be used after that buffer goes
	// out of scope. The radius is taken over as it is because a rotation and a shift keep lengths.
	return kvShapeProxy{ buffer, count, proxy->radius };
}

// Takes the smallest and largest coordinate over the points and then pads by the radius. The first
// point is read before the count is looked at, so the proxy must hold at least one. Points (0,0,0)
// and (2,1,0) with radius 0.5 give a box from (-0.5,-0.5,-0.5) to (2.5,1.5,0.5).
kvAABB kvComputeProxyAABB(const kvShapeProxy* proxy)
{
	kvVec3 lower = proxy->points[0];
	kvVec3 upper = lower;
	for (int32_t i = 1; i < proxy->count; ++i)
	{
		lower = kvMin(lower, proxy->points[i]);
		upper = kvMax(upper, proxy->points[i]);
	}
	kvVec3 r = { proxy->radius, proxy->radius, proxy->radius };
	return kvAABB{ kvSub(lower, r), kvAdd(upper, r) };
}

// Separates when some component of |e x s| - |e x d| - 2r is positive: the projections of the
// edge's corners and of the third corner onto ui x e lie on the same side, beyond the box.
static bool kvEdgeAxesSeparate(kvVec3 e, kvVec3 p, kvVec3 q, kvVec3 h)
{
	// Here p and q are one corner on the edge and the corner opposite it, relative to the box
	// centre. For two projections u and v, |u + v| - |u - v| is twice the smaller magnitude when
	// they share a sign and minus that when they do not. With u = 3, v = 5 and a box reach of 2
	// the test gives 8 - 2 - 4 = 2, so the axis separates; with u = -1 it gives 4 - 6 - 4 = -6, so
	// it does not.
	kvVec3 s = kvCross(e, kvAdd(p, q));
	kvVec3 d = kvCross(e, kvSub(p, q));
	kvVec3 ae = kvAbs(e);
	// The reach of the box along the cross product of each box axis with e. The component of e
	// along the axis itself drops out, which is why each sum uses the other two.
	kvVec3 r = { h.y * ae.z + h.z * ae.y, h.x * ae.z + h.z * ae.x, h.x * ae.y + h.y * ae.x };
	// The comparisons are strict, so a touching pair is not separated. An edge of zero length
	// makes every term 0 and therefore separates nothing.
	return kvAbsFloat(s.x) - kvAbsFloat(d.x) - 2.0f * r.x > 0.0f || kvAbsFloat(s.y) - kvAbsFloat(d.y) - 2.0f * r.y > 0.0f ||
		   kvAbsFloat(s.z) - kvAbsFloat(d.z) - 2.0f * r.z > 0.0f;
}

// A separating axis test over thirteen directions: the three box axes, the triangle normal, and
// the nine products of box axis and triangle edge. The first direction that parts the two ends the
// test, so the cheap ones come first. Touching counts as overlap throughout.
bool kvTestBoundsTriangleOverlap(kvVec3 center, kvVec3 halfExtents, kvVec3 a, kvVec3 b, kvVec3 c)
{
	kvVec3 h = halfExtents;
	// With the box centre as origin the box is symmetric, so each axis needs a single reach
	// instead of two limits.
	kvVec3 a1 = kvSub(a, center);
	kvVec3 b1 = kvSub(b, center);
	kvVec3 c1 = kvSub(c, center);

	// Box axes
	kvVec3 lower = kvMin(a1, kvMin(b1, c1));
	kvVec3 upper = kvMax(a1, kvMax(b1, c1));
	if (lower.x > h.x || lower.y > h.y || lower.z > h.z || upper.x < -h.x || upper.y < -h.y || upper.z < -h.z)
	{
		return false;
	}

	// Triangle normal
	kvVec3 e0 = kvSub(b1, a1);
	kvVec3 e1 = kvSub(c1, b1);
	kvVec3 e2 = kvSub(a1, c1);
	kvVec3 n = kvCross(e0, e1);
	kvVec3 an = kvAbs(n);
	// The whole triangle projects onto its own normal as one value, so any corner will do. The
	// normal is left unnormalized because both sides of the comparison scale with its length; a
	// triangle without area has a zero normal and passes on to the edge tests.
	if (kvAbsFloat(kvDot(n, a1)) - (an.x * h.x + an.y * h.y + an.z * h.z) > 0.0f)
	{
		return false;
	}

	// Box axis x triangle edge
	if (kvEdgeAxesSeparate(e0, a1, c1, h) || kvEdgeAxesSeparate(e1, a1, b1, h) || kvEdgeAxesSeparate(e2, b1, c1, h))
	{
		return false;
	}

	return true;
}

// Gives the fraction of the translation at which the ray meets the front of the triangle. A result
// of 1 stands for a miss as well as for a hit at or beyond the end, so a caller looks for values
// below 1. For a = (0,0,0), b = (1,0,0), c = (0,1,0), a ray from (0.2,0.2,1) along (0,0,-2) passes
// all three edge tests and yields (-1) / (-2) = 0.5.
float kvIntersectRayTriangle(kvVec3 origin, kvVec3 translation, kvVec3 a, kvVec3 b, kvVec3 c)
{
	// The ray must pass inside every edge, edges and corners included.
	kvVec3 corners[3] = { b, c, a };
	kvVec3 ends[3] = { c, a, b };
	for (int32_t i = 0; i < 3; ++i)
	{
		kvVec3 e = kvSub(ends[i], corners[i]);
		kvVec3 m = kvSub(kvLerp(corners[i], ends[i], 0.5f), origin);
		// The triple product tells on which side of the edge the ray passes. Any point on the edge
		// line gives the same value in exact arithmetic; the midpoint is the one used. A value of
		// exactly 0 means the ray crosses the edge itself and is kept.
		if (kvDot(translation, kvCross(e, m)) < 0.0f)
		{
			return 1.0f;
		}
	}

	// Front side only.
	kvVec3 n = kvCross(kvSub(b, a), kvSub(c, a));
	float d = kvDot(translation, n);
	// A ray that runs parallel to the plane or leaves through the back has d >= 0. Returning here
	// also keeps the division below away from zero.
	if (d >= 0.0f)
	{
		return 1.0f;
	}

	float t = kvDot(kvSub(a, origin), n) / d;
	// With d negative, t <= 0 means that the origin lies on the plane or already behind it, and
	// that is a miss.
	if (t <= 0.0f)
	{
		return 1.0f;
	}

	// A plane crossing beyond the end of the ray is cut to 1, which reads as a miss.
	return kvMinFloat(t, 1.0f);
}

// Measures a scaled triangle against a proxy, but first drops triangles outside a box. The box is
// compared with the unscaled corners, so it must be given in the geometry's own space, while the
// proxy must be in the scaled space. On false the output is left untouched and must not be read.
bool kvDistanceToTriangle(kvDistanceOutput* output, kvVec3 boxCenter, kvVec3 boxExtent, kvVec3 a, kvVec3 b,
						  kvVec3 c, kvVec3 scale, const kvShapeProxy* proxy, bool useRadii)
{
	if (kvTestBoundsTriangleOverlap(boxCenter, boxExtent, a, b, c) == false)
	{
		return false;
	}

	kvVec3 points[3] = { kvMulVV(scale, a), kvMulVV(scale, b), kvMulVV(scale, c) };
	kvDistanceInput input = {};
	input.proxyA = kvShapeProxy{ points, 3, 0.0f };
	input.proxyB = *proxy;
	input.transform = kvTransform_identity;
	input.useRadii = useRadii;
	// The cache starts empty for each triangle, because a simplex from one triangle says nothing
	// about the next. With the identity transform both proxies share one frame, and the output
	// comes back in it.
	kvSimplexCache cache = {};
	*output = kvShapeDistance(&input, &cache, nullptr, 0);
	return true;
}

// Turns the distance between a triangle (A) and a mover's core (B) into a push plane. With radius
// 0.5 and distance 0.3 the offset is 0.2, the depth by which the mover reaches in. On false the
// plane is not written.
bool kvMakeMoverTrianglePlane(kvPlaneResult* plane, const kvDistanceOutput* output, float radius)
{
	// At distance 0 the core itself touches the triangle and no plane is made. A distance equal to
	// the radius still gives a plane, with offset 0.
	if (output->distance == 0.0f || output->distance > radius)
	{
		return false;
	}
	plane->plane.normal = output->normal;
	plane->plane.offset = radius - output->distance;
	plane->point = output->pointA;
	return true;
}

// Shape handles

kvShapeId kvMakeShapeId(kvWorld* world, const kvShape* shape)
{
	// The index in a handle is one higher than the slot, and kvGetLiveShape takes the one off
	// again. The generation tells apart handles of shapes that held the same slot one after the
	// other.
	return kvShapeId{ shape->id + 1, world->worldId, shape->generation };
}

// Resolves a handle for the public calls without logging. For a stale handle worldOut is not
// written, so callers set it to null beforehand and test the shape first. The pointer leads into
// the world's shape array, which kvCreateShapeInternal can grow, so it must not be kept across a
// creation.
kvShape* kvGetLiveShape(kvWorld** worldOut, kvShapeId shapeId)
{
	if (kvShape_IsValid(shapeId) == false)
	{
		return nullptr;
	}
	kvWorld* world = kvGetWorld(shapeId.world0);
	*worldOut = world;
	return world->shapes.data + (shapeId.index1 - 1);
}

// The shape a public call changes: a stale id is logged under the caller's name.
static kvShape* kvGetShapeToChange(kvWorld** worldOut, kvShapeId shapeId, const char* caller)
{
	kvShape* shape = kvGetLiveShape(worldOut, shapeId);
	if (shape == nullptr)
	{
		kvLog("%s: shapeId is not a live shape", caller);
	}
	return shape;
}

// Shape bounds, mass and extent

float kvComputeShapeMargin(const kvShape* shape)
{
	// The margin is an eighth of the shape's size, capped at 0.05 metres expressed in world length
	// units. At one unit per metre a sphere of radius 0.2 gets 0.025, and from radius 0.4 upwards
	// the cap of 0.05 applies. Kinds without a case below get the cap.
	float maxMargin = 0.05f * kvGetLengthUnitsPerMeter();
	switch (shape->type)
	{
		case kvShapeType_capsule:
		{
			const kvCapsule* capsule = &shape->capsule;
			float halfLength = 0.5f * kvDistance(capsule->center1, capsule->center2);
			return kvMinFloat(maxMargin, 0.125f * (halfLength + capsule->radius));
		}
		case kvShapeType_sphere:
			return kvMinFloat(maxMargin, 0.125f * shape->sphere.radius);
		case kvShapeType_cylinder:
		{
			const kvCylinder* cylinder = &shape->cylinder;
			float halfLength = 0.5f * kvDistance(cylinder->center1, cylinder->center2);
			// Half the diagonal of the cylinder's lengthwise section: the distance from its centre
			// to a point on a rim.
			float reach = sqrtf(halfLength * halfLength + cylinder->radius * cylinder->radius);
			return kvMinFloat(maxMargin, 0.125f * reach);
		}
		case kvShapeType_hull:
		{
			const kvHull* hull = shape->hull;
			const kvVec3* points = kvGetHullPoints(hull);
			// The size of a hull is the distance from its centroid to the farthest vertex. The
			// comparison is done on squares so that a single root is taken at the end.
			float maxDistanceSquared = 0.0f;
			for (int32_t i = 0; i < hull->vertexCount; ++i)
			{
				maxDistanceSquared = kvMaxFloat(maxDistanceSquared, kvDistanceSquared(hull->centroid, points[i]));
			}
			return kvMinFloat(maxMargin, 0.125f * sqrtf(maxDistanceSquared));
		}
		default:
			return maxMargin;
	}
}

// The tight box of the shape in the frame the transform leads to; the padded boxes and the pose
// check of kvFitsAtPose are built on it. An unknown kind gives an empty box at the transform's
// position, which still counts as a box of finite numbers if the position is finite.
kvAABB kvComputeShapeAABB(const kvShape* shape, kvTransform transform)
{
	switch (shape->type)
	{
		case kvShapeType_capsule:
			return kvComputeCapsuleAABB(&shape->capsule, transform);
		case kvShapeType_sphere:
			return kvComputeSphereAABB(&shape->sphere, transform);
		case kvShapeType_hull:
			return kvComputeHullAABB(shape->hull, transform);
		case kvShapeType_mesh:
			return kvComputeMeshAABB(shape->mesh.mesh, shape->mesh.scale, transform);
		case kvShapeType_heightField:
			return kvComputeHeightFieldAABB(shape->heightField, transform);
		case kvShapeType_compound:
			return kvComputeCompoundAABB(shape->compound, transform);
		case kvShapeType_cylinder:
			return kvComputeCylinderAABB(&shape->cylinder, transform);
		case kvShapeType_plane:
			return kvComputePlaneAABB(&shape->plane, transform);
		default:
			return kvAABB{ transform.p, transform.p };
	}
}

static kvAABB kvGrowAABB(kvAABB box, float amount)
{
	kvVec3 r = { amount, amount, amount };
	return kvAABB{ kvSub(box.lowerBound, r), kvAdd(box.upperBound, r) };
}

kvAABB kvComputeFatShapeAABB(const kvShape* shape, kvTransform transform, float margin)
{
	return kvGrowAABB(kvComputeShapeAABB(shape, transform), margin);
}

// Refreshes the stored boxes without telling the broad phase; kvCreateShapeProxy and kvResetProxy
// hand over the fat box afterwards. It reads shape->margin, so the margin must be computed first
// whenever the geometry changes.
void kvUpdateShapeAABBs(kvShape* shape, kvBodyType proxyType, kvTransform transform)
{
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	shape->aabb = kvGrowAABB(kvComputeShapeAABB(shape, transform), speculativeDistance);
	// Static proxies never move, so they need no room to move in.
	float margin = proxyType == kvBodyType_static ? speculativeDistance : shape->margin;
	// The fat box grows from the box that already has the speculative distance, so the two
	// paddings add up: a moving proxy lies speculative distance plus margin outside the tight box,
	// a static one twice the speculative distance.
	shape->fatAABB = kvGrowAABB(shape->aabb, margin);
}

// Covers the shape at the start of a sweep and at the given time. It serves the four convex kinds
// that can be the moving side in continuous collision; any other kind yields an empty box at the
// start position.
kvAABB kvComputeSweptShapeAABB(const kvShape* shape, const kvSweep* sweep, float time)
{
	// A sweep follows the centre of mass, while geometry is stored relative to the body origin.
	// Taking off the rotated local centre gives back the origin at the start.
	kvTransform start = { kvSub(sweep->c1, kvRotateVector(sweep->q1, sweep->localCenter)), sweep->q1 };
	kvTransform end = kvGetSweepTransform(sweep, time);
	switch (shape->type)
	{
		case kvShapeType_capsule:
			return kvComputeSweptCapsuleAABB(&shape->capsule, start, end);
		case kvShapeType_sphere:
			return kvComputeSweptSphereAABB(&shape->sphere, start, end);
		case kvShapeType_hull:
			return kvComputeSweptHullAABB(shape->hull, start, end);
		case kvShapeType_cylinder:
			return kvComputeSweptCylinderAABB(&shape->cylinder, start, end);
		default:
			return kvAABB{ start.p, start.p };
	}
}

// A reference point in the body's frame, stored as localCentroid and used as the tracked point in
// continuous collision. It depends on type and geometry alone, so it must be recomputed whenever
// either changes.
kvVec3 kvGetShapeCentroid(const kvShape* shape)
{
	kvTransform identity = { kvVec3{ 0.0f, 0.0f, 0.0f }, kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f } };
	switch (shape->type)
	{
		case kvShapeType_capsule:
			return kvLerp(shape->capsule.center1, shape->capsule.center2, 0.5f);
		case kvShapeType_sphere:
			return shape->sphere.center;
		case kvShapeType_hull:
			return shape->hull->centroid;
		case kvShapeType_cylinder:
			return kvLerp(shape->cylinder.center1, shape->cylinder.center2, 0.5f);
		case kvShapeType_plane:
			// The plane's point nearest the body origin.
			return kvMulSV(shape->plane.offset, shape->plane.normal);
		// These kinds have no centroid of their own here, so the middle of the box at the identity
		// pose stands in for it.
		case kvShapeType_mesh:
		case kvShapeType_heightField:
		case kvShapeType_compound:
			return kvAABB_Center(kvComputeShapeAABB(shape, identity));
		default:
			return kvVec3{ 0.0f, 0.0f, 0.0f };
	}
}

// Describes the shape as points with a radius. The proxy points into the shape or its hull and
// must not outlive them. Cylinders, meshes, height fields, compounds and planes have no such form
// and give an empty proxy with null points.
kvShapeProxy kvMakeShapeProxy(const kvShape* shape)
{
	switch (shape->type)
	{
		case kvShapeType_capsule:
			// Passing the address of center1 with a count of 2 relies on center2 following it
			// directly in kvCapsule. A field put between them would break this and the same idiom
			// used for compound children further down.
			return kvShapeProxy{ &shape->capsule.center1, 2, shape->capsule.radius };
		case kvShapeType_sphere:
			return kvShapeProxy{ &shape->sphere.center, 1, shape->sphere.radius };
		case kvShapeType_hull:
			return kvShapeProxy{ kvGetHullPoints(shape->hull), shape->hull->vertexCount, 0.0f };
		default:
			return kvShapeProxy{ nullptr, 0, 0.0f };
	}
}

// Mass, from the density stored in the shape. Meshes, height fields, compounds and planes return a
// zeroed record, so they contribute nothing to a body.
kvMassData kvComputeShapeMass(const kvShape* shape)
{
	switch (shape->type)
	{
		case kvShapeType_capsule:
			return kvComputeCapsuleMass(&shape->capsule, shape->density);
		case kvShapeType_sphere:
			return kvComputeSphereMass(&shape->sphere, shape->density);
		case kvShapeType_hull:
			return kvComputeHullMass(shape->hull, shape->density);
		case kvShapeType_cylinder:
			return kvComputeCylinderMass(&shape->cylinder, shape->density);
		default:
			return kvMassData{};
	}
}

// minExtent is the shape's smallest inner reach, from which kvShapeTimeOfImpact derives its
// tolerance; maxExtent is the farthest reach per axis from the given centre. Both are in the
// body's frame. Height fields and planes give zeros.
kvShapeExtent kvComputeShapeExtent(const kvShape* shape, kvVec3 center)
{
	// The reach on each axis is measured from the centre in both directions.
	kvShapeExtent extent = {};
	switch (shape->type)
	{
		case kvShapeType_capsule:
		{
			const kvCapsule* capsule = &shape->capsule;
			float r = capsule->radius;
			// A capsule is farthest out at one of its two ends, so the larger distance per axis is
			// taken before the radius is added.
			kvVec3 reach = kvMax(kvAbs(kvSub(capsule->center1, center)), kvAbs(kvSub(capsule->center2, center)));
			extent.minExtent = r;
			extent.maxExtent = kvAdd(reach, kvVec3{ r, r, r });
			return extent;
		}
		case kvShapeType_sphere:
		{
			float r = shape->sphere.radius;
			extent.minExtent = r;
			extent.maxExtent = kvAdd(kvAbs(kvSub(shape->sphere.center, center)), kvVec3{ r, r, r });
			return extent;
		}
		case kvShapeType_hull:
			return kvComputeHullExtent(shape->hull, center);
		case kvShapeType_cylinder:
		{
			const kvCylinder* cylinder = &shape->cylinder;
			kvVec3 axis = kvNormalize(kvSub(cylinder->center2, cylinder->center1));
			// A flat disc reaches less along its own axis than across it, so the cylinder adds the
			// disc's extent per axis where the capsule adds the full radius.
			kvVec3 rim = kvGetDiscExtents(axis, cylinder->radius);
			kvVec3 reach = kvMax(kvAbs(kvSub(cylinder->center1, center)), kvAbs(kvSub(cylinder->center2, center)));
			// A flat cylinder is thin along its axis and a long one is thin across it; the smaller
			// of the two counts.
			extent.minExtent = kvMinFloat(cylinder->radius, 0.5f * kvDistance(cylinder->center1, cylinder->center2));
			extent.maxExtent = kvAdd(reach, rim);
			return extent;
		}
		case kvShapeType_mesh:
		case kvShapeType_compound:
		{
			kvTransform identity = { kvVec3{ 0.0f, 0.0f, 0.0f }, kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f } };
			kvAABB box = kvComputeShapeAABB(shape, identity);
			// For a box from -1 to 3 on x and a centre at 0, toLower is -1 and toUpper is 3. The
			// nearest face is then min(3, 1) = 1 away, and the farthest reach is 3.
			kvVec3 toLower = kvSub(box.lowerBound, center);
			kvVec3 toUpper = kvSub(box.upperBound, center);
			// The nearest face of the box; a centre outside the box is on the surface already.
			kvVec3 inside = kvMin(toUpper, kvNeg(toLower));
			float nearest = kvMinFloat(inside.x, kvMinFloat(inside.y, inside.z));
			extent.minExtent = kvMaxFloat(nearest, 0.0f);
			extent.maxExtent = kvMax(kvAbs(toLower), kvAbs(toUpper));
			return extent;
		}
		default:
			return extent;
	}
}

// Surface area of the convex kinds. The other kinds return 0, which a caller must not divide by.
float kvGetShapeArea(const kvShape* shape)
{
	const float pi = 3.1415927f;
	switch (shape->type)
	{
		case kvShapeType_capsule:
		{
			const kvCapsule* capsule = &shape->capsule;
			float r = capsule->radius;
			// The two half spheres make up one whole sphere, and the side is a cylinder of the
			// segment's length. A capsule whose centres coincide gives exactly the sphere's area.
			return 4.0f * pi * r * r + 2.0f * pi * r * kvDistance(capsule->center1, capsule->center2);
		}
		case kvShapeType_sphere:
		{
			float r = shape->sphere.radius;
			return 4.0f * pi * r * r;
		}
		case kvShapeType_hull:
			return shape->hull->surfaceArea;
		case kvShapeType_cylinder:
		{
			float r = shape->cylinder.radius;
			return 2.0f * pi * r * r + 2.0f * pi * r * kvDistance(shape->cylinder.center1, shape->cylinder.center2);
		}
		default:
			return 0.0f;
	}
}

// The area of the shape's shadow along a direction. The direction must have unit length and be in
// the same frame as the geometry, since the capsule and cylinder formulas multiply by it directly.
float kvGetShapeProjectedArea(const kvShape* shape, kvVec3 direction)
{
	const float pi = 3.1415927f;
	switch (shape->type)
	{
		case kvShapeType_capsule:
		{
			// The silhouette of the cylinder plus the disc of the two caps.
			const kvCapsule* capsule = &shape->capsule;
			float r = capsule->radius;
			kvVec3 axis = kvSub(capsule->center2, capsule->center1);
			// The cross product is the part of the segment seen from the side. A capsule with
			// length 2 and radius 0.5 seen from straight across gives 2 * 1 + 0.785, about 2.785;
			// seen along its axis just the disc of 0.785 remains.
			return kvLength(kvCross(axis, direction)) * 2.0f * r + pi * r * r;
		}
		case kvShapeType_sphere:
		{
			float r = shape->sphere.radius;
			return pi * r * r;
		}
		case kvShapeType_hull:
			return kvComputeHullProjectedArea(shape->hull, direction);
		case kvShapeType_cylinder:
		{
			// The caps' ellipse and the side's rectangle.
			const kvCylinder* cylinder = &shape->cylinder;
			float r = cylinder->radius;
			float length;
			kvVec3 axis = kvGetLengthAndNormalize(&length, kvSub(cylinder->center2, cylinder->center1));
			float c = kvAbsFloat(kvDot(axis, direction));
			// The square root is the sine of the angle between axis and direction. Rounding can
			// make c slightly more than 1, and the clamp keeps the root from becoming NaN.
			return pi * r * r * c + 2.0f * r * length * sqrtf(kvMaxFloat(1.0f - c * c, 0.0f));
		}
		default:
			return 0.0f;
	}
}

// 0 for a mesh without a table or an index outside it.
static int32_t kvGetMeshMaterialByte(const kvMesh* mesh, int32_t triangleIndex)
{
	const uint8_t* materials = kvGetMeshMaterials(mesh);
	if (materials == nullptr || triangleIndex < 0 || triangleIndex >= mesh->triangleCount)
	{
		return 0;
	}
	return materials[triangleIndex];
}

// Finds the user's material number for a spot on the shape in two steps: geometry and indices give
// a slot, and the slot picks an entry of the shape's materials. Indices out of range fall back to
// slot 0 rather than failing, so ids from a query can be passed in as they are.
uint64_t kvGetShapeUserMaterialId(const kvShape* shape, int32_t childIndex, int32_t triangleIndex)
{
	if (shape->materialCount <= 0)
	{
		return 0;
	}
	int32_t index = 0;
	switch (shape->type)
	{
		case kvShapeType_mesh:
			index = kvGetMeshMaterialByte(shape->mesh.mesh, triangleIndex);
			break;
		case kvShapeType_heightField:
		{
			const kvHeightField* heightField = shape->heightField;
			// Each grid cell is split into two triangles and there is one cell fewer than samples
			// per direction. A field of 3 by 4 samples has 2 * 2 * 3 = 12 triangles.
			int32_t triangleCount = 2 * (heightField->countX - 1) * (heightField->countZ - 1);
			if (0 <= triangleIndex && triangleIndex < triangleCount)
			{
				index = kvGetHeightFieldMaterial(heightField, triangleIndex);
			}
			break;
		}
		case kvShapeType_compound:
		{
			const kvCompound* compound = shape->compound;
			// Child indices run through all four kinds in one range, so the limit is the sum of
			// the counts.
			int32_t childCount = compound->capsuleCount + compound->hullCount + compound->meshCount + compound->sphereCount;
			if (childIndex < 0 || childIndex >= childCount)
			{
				break;
			}
			kvCompoundChild child = kvGetCompoundChild(compound, childIndex);
			int32_t slot = 0;
			if (child.type == kvShapeType_mesh)
			{
				// A mesh child has four material slots; a larger byte takes the last one.
				slot = kvMinInt(kvGetMeshMaterialByte(child.mesh.mesh, triangleIndex), KV_COMPOUND_MESH_MATERIALS - 1);
			}
			// A negative slot in the child's table is read as slot 0.
			index = kvMaxInt(child.materialIndices[slot], 0);
			break;
		}
		default:
			break;
	}
	// The geometry can name more slots than the shape has materials; the surplus takes the last
	// entry. With 3 materials, slot 7 reads entry 2. A single material is stored inline and not in
	// the array, hence the choice in the return.
	index = kvMinInt(index, shape->materialCount - 1);
	return shape->materials != nullptr ? shape->materials[index].userMaterialId : shape->material.userMaterialId;
}

// Shape proxies

void kvCreateShapeProxy(kvShape* shape, kvBroadPhase* bp, kvBodyType proxyType, bool forcePairCreation,
						kvTransform transform)
{
	// The boxes must be fresh before the proxy is created, because the broad phase is handed the
	// fat box at that moment. The filter's category bits go along too, so a later filter change
	// reaches the proxy through kvResetProxy.
	kvUpdateShapeAABBs(shape, proxyType, transform);
	shape->proxyKey = kvBroadPhase_CreateProxy(bp, shape->fatAABB, proxyType, shape->filter.categoryBits, shape->id,
											   forcePairCreation);
}

void kvDestroyShapeProxy(kvShape* shape, kvBroadPhase* bp)
{
	// A key of -1 means that the shape is not in the broad phase, as on a disabled body. Resetting
	// the key makes a second call harmless.
	if (shape->proxyKey != -1)
	{
		kvBroadPhase_DestroyProxy(bp, shape->proxyKey);
		shape->proxyKey = -1;
	}
}

// Destroys the shape's contacts, waking the bodies they touched.
static void kvDestroyShapeContacts(kvWorld* world, kvShape* shape, kvBody* body)
{
	// A contact key holds the contact's index in its upper bits and, in the lowest bit, which of
	// the two edges belongs to this body. Key 13 is contact 6, edge 1.
	int32_t contactKey = body->headContactKey;
	while (contactKey != -1)
	{
		kvContact* contact = world->contacts.data + (contactKey >> 1);
		// The next key must be read before the contact is destroyed, since the edge that holds it
		// goes away with the contact.
		contactKey = contact->edges[contactKey & 1].nextKey;
		// The list belongs to the whole body, so contacts made by its other shapes are passed
		// over.
		if (contact->shapeIdA == shape->id || contact->shapeIdB == shape->id)
		{
			kvDestroyContact(world, contact, true);
		}
	}
}

// Makes the world forget what it derived from the shape's old geometry or filter: contacts are
// destroyed, boxes are recomputed and the proxy is replaced. The callers hold the world lock and
// have already stored the new values, margin included.
void kvResetProxy(kvWorld* world, kvShape* shape)
{
	kvBody* body = world->bodies.data + shape->bodyId;
	kvDestroyShapeContacts(world, shape, body);

	kvTransform transform = kvGetBodyTransformQuick(world, body);
	// Without a proxy just the boxes are refreshed. None is created here, because a missing proxy
	// is deliberate for shapes of disabled bodies.
	if (shape->proxyKey == -1)
	{
		kvUpdateShapeAABBs(shape, body->type, transform);
	}
	else
	{
		// The proxy type is taken from the old key, so the new proxy lands in the same tree. It
		// has to be read before the proxy is destroyed and the key overwritten.
		kvBodyType proxyType = KV_PROXY_TYPE(shape->proxyKey);
		kvUpdateShapeAABBs(shape, proxyType, transform);
		kvBroadPhase_DestroyProxy(&world->broadPhase, shape->proxyKey);
		// Pair creation is forced, so that the neighbours are considered again after the contacts
		// were destroyed above.
		shape->proxyKey = kvBroadPhase_CreateProxy(&world->broadPhase, shape->fatAABB, proxyType,
												   shape->filter.categoryBits, shape->id, true);
	}

	kvValidateSolverSets(world);
}

// Shape creation and destruction

static kvVec3 kvLimitMeshScale(kvVec3 scale)
{
	// The sign survives; -0 counts as positive.
	kvVec3 result;
	// Keeps each factor at least 0.01 away from zero, so that a mesh cannot be flattened and its
	// scale can be divided by. A factor of -0.005 becomes -0.01, 0 becomes 0.01, and -3 stays as
	// it is.
	result.x = kvAbsFloat(scale.x) >= 0.01f ? scale.x : (scale.x < 0.0f ? -0.01f : 0.01f);
	result.y = kvAbsFloat(scale.y) >= 0.01f ? scale.y : (scale.y < 0.0f ? -0.01f : 0.01f);
	result.z = kvAbsFloat(scale.z) >= 0.01f ? scale.z : (scale.z < 0.0f ? -0.01f : 0.01f);
	return result;
}

// The same plane with a unit normal, its offset scaled with it; the normal was checked not to vanish.
static kvPlane kvMakeUnitPlane(const kvPlane* plane)
{
	// Normal and offset must be scaled together to keep the same plane: normal (0,2,0) with offset
	// 4 becomes (0,1,0) with offset 2.
	float inv = 1.0f / kvLength(plane->normal);
	return kvPlane{ kvMulSV(inv, plane->normal), inv * plane->offset };
}

static kvSurfaceMaterial* kvCopyMaterials(const kvSurfaceMaterial* materials, int32_t count)
{
	// The copy belongs to the shape and is released by kvDestroyShapeAllocations, which works out
	// the byte size again from materialCount. The count stored in the shape must therefore match
	// the one allocated here.
	kvSurfaceMaterial* copy = (kvSurfaceMaterial*)kvAlloc((size_t)count * sizeof(kvSurfaceMaterial));
	memcpy((void*)copy, (const void*)materials, (size_t)count * sizeof(kvSurfaceMaterial));
	return copy;
}

// Builds the shape in its slot and ties it to the body, the broad phase and the sensors. It
// expects input that kvCreateShapeForBody has already checked, and a world the caller has locked.
// It returns null in a single case, when a transformed hull cannot be built; at that point nothing
// has been linked yet.
kvShape* kvCreateShapeInternal(kvWorld* world, kvBody* body, const kvShapeDef* def, const void* geometry,
							   kvShapeType shapeType, bool transformHull, kvVec3 scale, kvTransform bodyTransform,
							   kvTransform hullTransform)
{
	int32_t shapeId = kvAllocId(&world->shapeIdPool);
	// The pool gives out either a freed slot or the next one at the end. In the second case the
	// array must grow first, and growing can move it, which is why the shape pointer is taken
	// afterwards.
	if (shapeId == world->shapes.count)
	{
		kvArrayAddZeroed(&world->shapes, 8);
	}

	// A reused slot keeps only its generation, so no stale contents survive.
	kvShape* shape = world->shapes.data + shapeId;
	// The generation has to survive the memset. Starting from 0 again would let old handles match
	// a new shape in the same slot.
	uint16_t generation = shape->generation;
	memset((void*)shape, 0, sizeof(kvShape));
	shape->generation = generation;

	switch (shapeType)
	{
		case kvShapeType_capsule:
			shape->capsule = *(const kvCapsule*)geometry;
			break;
		case kvShapeType_sphere:
			shape->sphere = *(const kvSphere*)geometry;
			break;
		case kvShapeType_hull:
			if (transformHull)
			{
				// Scale and transform are baked into a private copy of the hull. It either passes
				// to the hull database below or is destroyed here when its box is not finite.
				kvHull* copy = kvCloneAndTransformHull((const kvHull*)geometry, hullTransform, scale);
				if (copy != nullptr && kvIsValidAABB(copy->aabb) == false)
				{
					// A finite scale can still overflow the points.
					kvDestroyHull(copy);
					copy = nullptr;
				}
				if (copy == nullptr)
				{
					// The undo needs no more than this: the slot's id goes back to the pool, and
					// no list, proxy or sensor refers to the shape yet.
					kvFreeId(&world->shapeIdPool, shapeId);
					shape->id = -1;
					return nullptr;
				}
				shape->hull = kvAddOwnedHullToDatabase(world, copy);
			}
			else
			{
				// The shape uses the pointer the database returns and not the caller's hull. Each
				// such add is matched by one kvRemoveHullFromDatabase when the shape is destroyed
				// or gets other geometry.
				shape->hull = kvAddHullToDatabase(world, (const kvHull*)geometry);
			}
			break;
		case kvShapeType_mesh:
			// Mesh, height field and compound blocks are kept by pointer, not copied, so the
			// caller must keep them alive as long as the shape uses them.
			shape->mesh.mesh = (const kvMesh*)geometry;
			shape->mesh.scale = kvLimitMeshScale(scale);
			break;
		case kvShapeType_heightField:
			shape->heightField = (const kvHeightField*)geometry;
			break;
		case kvShapeType_compound:
			shape->compound = (const kvCompound*)geometry;
			break;
		case kvShapeType_cylinder:
			shape->cylinder = *(const kvCylinder*)geometry;
			break;
		case kvShapeType_plane:
			shape->plane = kvMakeUnitPlane((const kvPlane*)geometry);
			break;
		default:
			KV_ASSERT(false);
			break;
	}

	shape->id = shapeId;
	shape->bodyId = body->id;
	shape->type = shapeType;
	shape->density = def->density;
	shape->explosionScale = def->explosionScale;
	shape->filter = def->filter;
	shape->userData = def->userData;
	shape->debugShape = nullptr;
	// No proxy yet. For a body in the disabled set it stays that way, and kvDestroyShapeProxy and
	// kvResetProxy rely on this mark.
	shape->proxyKey = -1;

	uint8_t flags = 0;
	flags |= def->enableSensorEvents ? kvShapeFlag_enableSensorEvents : 0;
	flags |= def->enableContactEvents ? kvShapeFlag_enableContactEvents : 0;
	flags |= def->enableCustomFiltering ? kvShapeFlag_enableCustomFiltering : 0;
	flags |= def->enableHitEvents ? kvShapeFlag_enableHitEvents : 0;
	flags |= def->enablePreSolveEvents ? kvShapeFlag_enablePreSolveEvents : 0;
	flags |= def->enableMeshSpeculation ? kvShapeFlag_enableTriangleSpeculation : 0;
	shape->flags = flags;

	// Centroid and margin switch on shape->type and read the geometry, so both must already be
	// stored. The margin in turn is needed by the proxy further down.
	shape->localCentroid = kvGetShapeCentroid(shape);
	shape->margin = kvComputeShapeMargin(shape);
	shape->nameId = kvAddName(&world->nameCache, def->name);
	// Raising the generation makes handles of the slot's previous shape stale. The cast lets it
	// wrap from 65535 to 0.
	shape->generation = (uint16_t)(generation + 1);

	// A compound brings its own material table and the definition's table is ignored for it.
	// Several materials go into an allocated array; a single one is stored inline with materials
	// left null. In each branch the count is at least 1, which the clamps on material indices
	// depend on.
	const kvSurfaceMaterial* compoundMaterials =
		shapeType == kvShapeType_compound ? kvGetCompoundMaterials(shape->compound) : nullptr;
	int32_t compoundMaterialCount = shapeType == kvShapeType_compound ? shape->compound->materialCount : 0;
	if (compoundMaterials != nullptr && compoundMaterialCount > 0)
	{
		shape->materialCount = compoundMaterialCount;
		shape->materials = kvCopyMaterials(compoundMaterials, compoundMaterialCount);
	}
	else if (shapeType != kvShapeType_compound && def->materialCount > 1 && def->materials != nullptr)
	{
		shape->materialCount = def->materialCount;
		shape->materials = kvCopyMaterials(def->materials, def->materialCount);
	}
	else if (shapeType != kvShapeType_compound && def->materialCount == 1 && def->materials != nullptr)
	{
		shape->material = def->materials[0];
		shape->materialCount = 1;
	}
	else
	{
		// Also a compound without materials: never a count of 0 with no array.
		shape->material = def->material;
		shape->materialCount = 1;
	}

	// Shapes of a disabled body stay out of the broad phase, so nothing can find or touch them
	// there.
	if (body->setIndex != kv_disabledSet)
	{
		kvCreateShapeProxy(shape, &world->broadPhase, body->type, def->forcePairCreation, bodyTransform);
	}

	// The shape is pushed onto the front of the body's doubly linked list, so the list runs from
	// the newest shape to the oldest. The old head must get its back link before headShapeId is
	// overwritten.
	if (body->headShapeId != -1)
	{
		world->shapes.data[body->headShapeId].prevShapeId = shapeId;
	}
	shape->prevShapeId = -1;
	shape->nextShapeId = body->headShapeId;
	body->headShapeId = shapeId;
	body->shapeCount += 1;

	// The sensor is created by shape index after the shape has been filled in. A sensorIndex of -1
	// marks an ordinary shape, and the contact and sensor getters choose by it.
	shape->sensorIndex = def->isSensor ? kvCreateSensor(world, shapeId) : -1;

	kvValidateSolverSets(world);
	return shape;
}

// Gives back what the shape holds outside its slot: the hull reference, the debug shape and the
// material array. Each pointer is cleared once released, so a second call does nothing. The slot,
// lists, proxy and contacts are the caller's business.
void kvDestroyShapeAllocations(kvWorld* world, kvShape* shape)
{
	if (shape->type == kvShapeType_hull && shape->hull != nullptr)
	{
		kvRemoveHullFromDatabase(world, shape->hull);
		shape->hull = nullptr;
	}
	if (shape->debugShape != nullptr)
	{
		if (world->destroyDebugShapeFcn != nullptr)
		{
			world->destroyDebugShapeFcn(shape->debugShape, world->debugShapeContext);
		}
		shape->debugShape = nullptr;
	}
	if (shape->materials != nullptr)
	{
		// The size passed to kvFree comes from materialCount, so the count may be reset only after
		// this call.
		kvFree(shape->materials, shape->materialCount * (int32_t)sizeof(kvSurfaceMaterial));
		shape->materials = nullptr;
		shape->materialCount = 0;
	}
}

static const kvTransform kv_identityTransform = { kvVec3{ 0.0f, 0.0f, 0.0f }, kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f } };
static const kvVec3 kv_unitScale = { 1.0f, 1.0f, 1.0f };

// Checks of definitions and geometry from outside

static bool kvIsValidMaterial(const kvSurfaceMaterial* m)
{
	// Friction, restitution and rolling resistance must be finite and not negative. The tangent
	// speed has a direction, so any finite vector will do.
	return kvIsValidFloat(m->friction) && m->friction >= 0.0f && kvIsValidFloat(m->restitution) &&
		   m->restitution >= 0.0f && kvIsValidFloat(m->rollingResistance) && m->rollingResistance >= 0.0f &&
		   kvIsValidVec3(m->tangentSpeed);
}

// What is wrong with the definition, null when nothing.
static const char* kvCheckShapeDef(const kvShapeDef* def, kvShapeType shapeType)
{
	// The order matters: the pointer is tested before the marker, and the marker before any other
	// field, because a definition without the marker may hold arbitrary values.
	if (def == nullptr)
	{
		return "shapeDef is null";
	}
	if (def->defMarker != KV_SECRET_COOKIE)
	{
		return "shapeDef was not made by kvDefaultShapeDef";
	}
	if (kvIsValidFloat(def->density) == false || def->density < 0.0f)
	{
		return "shapeDef.density is negative or not finite";
	}
	if (kvIsValidFloat(def->explosionScale) == false)
	{
		return "shapeDef.explosionScale is not finite";
	}
	if (kvIsValidMaterial(&def->material) == false)
	{
		return "shapeDef.material has a negative or non-finite value";
	}
	// A compound takes its own materials; the table is read only for the other kinds.
	if (shapeType != kvShapeType_compound && def->materials != nullptr && def->materialCount > 0)
	{
		// A negative result tells that the table's byte size cannot be represented.
		// kvCopyMaterials multiplies count and size later without checking again, so an overlarge
		// count must be stopped here.
		if (kvCheckedSize(def->materialCount, sizeof(kvSurfaceMaterial)) < 0)
		{
			return "shapeDef.materialCount is too large";
		}
		for (int32_t i = 0; i < def->materialCount; ++i)
		{
			if (kvIsValidMaterial(def->materials + i) == false)
			{
				return "shapeDef.materials has a negative or non-finite value";
			}
		}
	}
	return nullptr;
}

static bool kvIsValidRadius(float radius)
{
	// Zero is refused along with negative and non-finite radii; shapes need a real thickness.
	return kvIsValidFloat(radius) && radius > 0.0f;
}

// The block checker covers the kind tag, the counts and every number (points, planes, box, centroid).
static const char* kvCheckHull(const kvHull* hull)
{
	return kvIsValidHull(hull) ? nullptr : "hull is not a valid hull block";
}

static bool kvIsValidChildTransform(kvTransform t)
{
	return kvIsValidVec3(t.p) && kvIsValidQuat(t.q);
}

// The compound's own child data, read through its accessors: finite transforms, positive radii.
static const char* kvCheckCompound(const kvCompound* compound)
{
	// The tag and the counts come first because the loops below use the counts as limits and the
	// accessors read the block's tables.
	if (compound->kindTag != KV_COMPOUND_KIND_TAG || compound->capsuleCount < 0 || compound->hullCount < 0 ||
		compound->meshCount < 0 || compound->sphereCount < 0 || compound->materialCount < 0)
	{
		return "compound is not a compound block";
	}
	for (int32_t i = 0; i < compound->capsuleCount; ++i)
	{
		kvCapsule c = kvGetCompoundCapsule(compound, i).capsule;
		if (kvIsValidVec3(c.center1) == false || kvIsValidVec3(c.center2) == false || kvIsValidRadius(c.radius) == false)
		{
			return "compound has a capsule child that is not finite with a positive radius";
		}
	}
	for (int32_t i = 0; i < compound->hullCount; ++i)
	{
		kvCompoundHull child = kvGetCompoundHull(compound, i);
		if (kvIsValidChildTransform(child.transform) == false || kvCheckHull(child.hull) != nullptr)
		{
			return "compound has a hull child that is not finite";
		}
	}
	for (int32_t i = 0; i < compound->meshCount; ++i)
	{
		kvCompoundMesh child = kvGetCompoundMesh(compound, i);
		// For a mesh child its stored bounds are checked, not each vertex.
		if (kvIsValidChildTransform(child.transform) == false || kvIsValidVec3(child.scale) == false ||
			kvIsValidAABB(child.mesh->aabb) == false)
		{
			return "compound has a mesh child that is not finite";
		}
	}
	for (int32_t i = 0; i < compound->sphereCount; ++i)
	{
		kvSphere c = kvGetCompoundSphere(compound, i).sphere;
		if (kvIsValidVec3(c.center) == false || kvIsValidRadius(c.radius) == false)
		{
			return "compound has a sphere child that is not finite with a positive radius";
		}
	}
	const kvSurfaceMaterial* materials = kvGetCompoundMaterials(compound);
	// A compound may come without a material table; the null test in the loop condition then ends
	// the loop at once.
	for (int32_t i = 0; materials != nullptr && i < compound->materialCount; ++i)
	{
		if (kvIsValidMaterial(materials + i) == false)
		{
			return "compound has a negative or non-finite material";
		}
	}
	// Children that are finite one by one can still overflow when their transforms are applied, so
	// the box of the whole compound is tested as well.
	if (kvIsValidAABB(kvComputeCompoundAABB(compound, kv_identityTransform)) == false)
	{
		return "compound has a non-finite extent";
	}
	return nullptr;
}

// What is wrong with the geometry, null when nothing.
static const char* kvCheckGeometry(const void* geometry, kvShapeType shapeType, bool transformHull, kvVec3 scale,
								   kvTransform transform)
{
	// Only the geometry is judged here; body type and pose are looked at in kvCreateShapeForBody.
	// The pointer must not be null. Block kinds test their tag before anything else is read, so a
	// pointer to a block of another kind is turned down by name.
	switch (shapeType)
	{
		case kvShapeType_capsule:
		{
			const kvCapsule* c = (const kvCapsule*)geometry;
			if (kvIsValidVec3(c->center1) == false || kvIsValidVec3(c->center2) == false)
			{
				return "capsule centers are not finite";
			}
			return kvIsValidRadius(c->radius) ? nullptr : "capsule.radius is not positive and finite";
		}
		case kvShapeType_sphere:
		{
			const kvSphere* c = (const kvSphere*)geometry;
			if (kvIsValidVec3(c->center) == false)
			{
				return "sphere.center is not finite";
			}
			return kvIsValidRadius(c->radius) ? nullptr : "sphere.radius is not positive and finite";
		}
		case kvShapeType_hull:
			// kvTakeRotation is given the address of the quaternion and can change it, but
			// transform is a copy in this function. The caller therefore repeats the call on its
			// own transform before it builds the hull.
			if (transformHull && (kvIsValidVec3(scale) == false || kvIsValidVec3(transform.p) == false ||
								  kvTakeRotation(&transform.q) == false))
			{
				return "the hull's scale or transform is not finite";
			}
			return kvCheckHull((const kvHull*)geometry);
		case kvShapeType_mesh:
		{
			const kvMesh* mesh = (const kvMesh*)geometry;
			if (mesh->kindTag != KV_MESH_KIND_TAG)
			{
				return "mesh is not a mesh block";
			}
			if (kvIsValidVec3(scale) == false)
			{
				return "scale is not finite";
			}
			// Finite scale and bounds can still overflow together.
			if (kvIsValidAABB(kvComputeMeshAABB(mesh, kvLimitMeshScale(scale), kv_identityTransform)) == false)
			{
				return "the scaled mesh has a non-finite extent";
			}
			return nullptr;
		}
		case kvShapeType_heightField:
		{
			const kvHeightField* heightField = (const kvHeightField*)geometry;
			if (heightField->kindTag != KV_HEIGHT_FIELD_KIND_TAG)
			{
				return "heightField is not a height field block";
			}
			return kvIsValidAABB(heightField->aabb) ? nullptr : "heightField has a non-finite extent";
		}
		case kvShapeType_compound:
			return kvCheckCompound((const kvCompound*)geometry);
		case kvShapeType_cylinder:
		{
			const kvCylinder* c = (const kvCylinder*)geometry;
			if (kvIsValidVec3(c->center1) == false || kvIsValidVec3(c->center2) == false)
			{
				return "cylinder centers are not finite";
			}
			if (kvIsValidRadius(c->radius) == false)
			{
				return "cylinder.radius is not positive and finite";
			}
			// Finite centres can lie too far apart for a float square: a distance of 1e20 squares
			// to 1e40, above the float maximum of about 3.4e38.
			if (kvIsValidFloat(kvDistanceSquared(c->center1, c->center2)) == false)
			{
				return "cylinder centers are too far apart to measure";
			}
			// Closer centres leave no axis to turn the cap discs about.
			return kvIsValidCylinder(c) ? nullptr : "cylinder centers are too close together";
		}
		case kvShapeType_plane:
		{
			const kvPlane* plane = (const kvPlane*)geometry;
			if (kvIsValidVec3(plane->normal) == false || kvIsValidFloat(plane->offset) == false)
			{
				return "plane is not finite";
			}
			// A squared length of 1e-12 is a normal of length 1e-6. The offset is tested after
			// dividing by the length, as kvMakeUnitPlane will do: offset 1e38 with a normal of
			// length 0.001 would overflow.
			float nn = kvLengthSquared(plane->normal);
			if (kvIsValidFloat(nn) == false || nn <= 1.0e-12f || kvIsValidFloat(plane->offset / sqrtf(nn)) == false)
			{
				return "plane.normal has no direction";
			}
			return nullptr;
		}
		default:
			return "shapeType is not a shape type";
	}
}

// A finite pose far out can still take the shape's box beyond the float range. The transformed
// hull's own copy is checked when it is made.
static bool kvFitsAtPose(const void* geometry, kvShapeType shapeType, kvVec3 scale, kvTransform pose)
{
	// A throwaway shape that holds just the type and the geometry, which is all kvComputeShapeAABB
	// reads. It borrows the caller's pointers and is not known to the world, so nothing has to be
	// released.
	kvShape probe;
	memset((void*)&probe, 0, sizeof(probe));
	probe.type = shapeType;
	switch (shapeType)
	{
		case kvShapeType_capsule:
			probe.capsule = *(const kvCapsule*)geometry;
			break;
		case kvShapeType_sphere:
			probe.sphere = *(const kvSphere*)geometry;
			break;
		case kvShapeType_hull:
			probe.hull = (const kvHull*)geometry;
			break;
		case kvShapeType_mesh:
			probe.mesh.mesh = (const kvMesh*)geometry;
			probe.mesh.scale = kvLimitMeshScale(scale);
			break;
		case kvShapeType_heightField:
			probe.heightField = (const kvHeightField*)geometry;
			break;
		case kvShapeType_compound:
			probe.compound = (const kvCompound*)geometry;
			break;
		case kvShapeType_cylinder:
			probe.cylinder = *(const kvCylinder*)geometry;
			break;
		case kvShapeType_plane:
			probe.plane = kvMakeUnitPlane((const kvPlane*)geometry);
			break;
		default:
			return false;
	}
	return kvIsValidAABB(kvComputeShapeAABB(&probe, pose));
}

// The common path of all creation calls. All checks come before any change, the first problem
// found is the one logged, and each failure returns the null id. The world is locked just around
// the change itself.
static kvShapeId kvCreateShapeForBody(kvBodyId bodyId, const kvShapeDef* def, const void* geometry,
									  kvShapeType shapeType, bool transformHull, kvVec3 scale, kvTransform transform,
									  const char* caller)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, caller);
	// The body is tested first, because world is not set when the handle does not resolve. A
	// locked world refuses the call here without a log line.
	if (body == nullptr || world->locked)
	{
		return kv_nullShapeId;
	}

	const char* problem = kvCheckShapeDef(def, shapeType);
	// Null geometry must be ruled out before kvCheckGeometry, which reads through the pointer.
	if (problem == nullptr && geometry == nullptr)
	{
		problem = "the geometry is null";
	}
	if (problem == nullptr)
	{
		problem = kvCheckGeometry(geometry, shapeType, transformHull, scale, transform);
	}
	if (problem == nullptr &&
		(shapeType == kvShapeType_heightField || shapeType == kvShapeType_compound || shapeType == kvShapeType_plane) &&
		body->type != kvBodyType_static)
	{
		// None gives mass nor a convex proxy for the solver and continuous collision.
		problem = shapeType == kvShapeType_heightField ? "a height field needs a static body"
				  : shapeType == kvShapeType_compound  ? "a compound needs a static body"
													   : "a plane needs a static body";
	}
	// A transformed hull is left out because its final points do not exist yet;
	// kvCreateShapeInternal tests the finished copy instead.
	if (problem == nullptr && (shapeType != kvShapeType_hull || transformHull == false) &&
		kvFitsAtPose(geometry, shapeType, scale, kvGetBodyTransformQuick(world, body)) == false)
	{
		problem = "the shape at the body's pose reaches beyond the float range";
	}
	// At the limit a shape can still be made as long as a freed slot is waiting, since reuse does
	// not lengthen the array.
	if (problem == nullptr && world->shapes.count >= KV_MAX_SHAPES && world->shapeIdPool.freeCount == 0)
	{
		problem = "the world holds the most shapes it can";
	}
	if (problem != nullptr)
	{
		kvLog("%s: %s", caller, problem);
		return kv_nullShapeId;
	}
	// This changes the transform that is actually baked into the hull; the check above worked on
	// its own copy.
	if (shapeType == kvShapeType_hull && transformHull)
	{
		kvTakeRotation(&transform.q);
	}

	// The lock must be released on both ways out below, or the world would refuse every later
	// change.
	world->locked = true;
	kvTransform bodyTransform = kvGetBodyTransformQuick(world, body);
	kvShape* shape = kvCreateShapeInternal(world, body, def, geometry, shapeType, transformHull, scale, bodyTransform,
										   transform);
	if (shape == nullptr)
	{
		world->locked = false;
		kvLog("%s: the scaled and transformed hull could not be built", caller);
		return kv_nullShapeId;
	}

	// With updateBodyMass off, several shapes can be added and the mass computed once at the end.
	// The dirty flag remembers that the mass is out of date, and kvSyncBodyFlags is called only
	// when the flag was not set before.
	if (def->updateBodyMass)
	{
		kvUpdateBodyMassData(world, body);
	}
	else if ((body->flags & kvBodyFlag_dirtyMass) == 0)
	{
		body->flags |= kvBodyFlag_dirtyMass;
		kvSyncBodyFlags(world, body);
	}

	kvValidateSolverSets(world);
	world->locked = false;
	return kvMakeShapeId(world, shape);
}

kvShapeId kvCreateShape(kvBodyId bodyId, const kvShapeDef* def, const void* geometry, kvShapeType shapeType,
						bool transformHull, kvVec3 scale, kvTransform transform)
{
	// Read as an integer: a value outside the enumeration must not be loaded as one.
	int32_t type;
	// Copying the bytes into an integer lets the range test work on any value. The later switches
	// can then rely on a real shape type.
	memcpy(&type, &shapeType, sizeof(type));
	if (type < 0 || type >= (int32_t)kvShapeType_count)
	{
		kvLog("kvCreateShape: shapeType is not a shape type");
		return kv_nullShapeId;
	}
	kvShapeId id = kvCreateShapeForBody(bodyId, def, geometry, shapeType, transformHull, scale, transform, "kvCreateShape");
	// The call is recorded after the creation because the record includes the id that was
	// returned.
	if (kvRecording* rec = kvGetShapeRecorder(id))
	{
		kvRecWriteRet_CreateShape(rec, bodyId, def, geometry, shapeType, scale, id);
	}
	return id;
}

kvShapeId kvCreateCapsuleShape(kvBodyId bodyId, const kvShapeDef* def, const kvCapsule* capsule)
{
	const char* caller = "kvCreateCapsuleShape";
	// Checked as a capsule before a short one becomes a sphere.
	const char* problem = capsule == nullptr ? "capsule is null"
											 : kvCheckGeometry(capsule, kvShapeType_capsule, false, kv_unitScale,
															   kv_identityTransform);
	if (problem != nullptr)
	{
		kvLog("%s: %s", caller, problem);
		return kv_nullShapeId;
	}

	// A capsule without length is a sphere.
	float slop = KV_LINEAR_SLOP;
	// Squares are compared, so no root is needed. Centres no farther apart than the slop are
	// merged into their midpoint and the radius is kept. kvShape_GetType then reports a sphere for
	// such a shape.
	if (kvDistanceSquared(capsule->center1, capsule->center2) <= slop * slop)
	{
		kvSphere sphere = { kvLerp(capsule->center1, capsule->center2, 0.5f), capsule->radius };
		kvShapeId id = kvCreateShapeForBody(bodyId, def, &sphere, kvShapeType_sphere, false, kv_unitScale,
											kv_identityTransform, caller);
		// The record keeps the capsule as it was asked for, not the sphere it became, so the same
		// conversion applies when the call is made again.
		if (kvRecording* rec = kvGetShapeRecorder(id)) kvRecWriteRet_CreateCapsuleShape(rec, bodyId, def, capsule, id);
		return id;
	}

	kvShapeId id = kvCreateShapeForBody(bodyId, def, capsule, kvShapeType_capsule, false, kv_unitScale,
										kv_identityTransform, caller);
	if (kvRecording* rec = kvGetShapeRecorder(id)) kvRecWriteRet_CreateCapsuleShape(rec, bodyId, def, capsule, id);
	return id;
}

kvShapeId kvCreateSphereShape(kvBodyId bodyId, const kvShapeDef* def, const kvSphere* sphere)
{
	kvShapeId id = kvCreateShapeForBody(bodyId, def, sphere, kvShapeType_sphere, false, kv_unitScale,
										kv_identityTransform, "kvCreateSphereShape");
	if (kvRecording* rec = kvGetShapeRecorder(id)) kvRecWriteRet_CreateSphereShape(rec, bodyId, def, sphere, id);
	return id;
}

kvShapeId kvCreateHullShape(kvBodyId bodyId, const kvShapeDef* def, const kvHull* hull)
{
	kvShapeId id = kvCreateShapeForBody(bodyId, def, hull, kvShapeType_hull, false, kv_unitScale, kv_identityTransform,
										"kvCreateHullShape");
	if (kvRecording* rec = kvGetShapeRecorder(id))
	{
		kvRecWriteRet_CreateHullShape(rec, bodyId, def, kvRecInternHull(rec, hull), id);
	}
	return id;
}

kvShapeId kvCreateTransformedHullShape(kvBodyId bodyId, const kvShapeDef* def, const kvHull* hull, kvVec3 scale,
									   kvTransform transform)
{
	kvShapeId id = kvCreateShapeForBody(bodyId, def, hull, kvShapeType_hull, true, scale, transform,
										"kvCreateTransformedHullShape");
	if (kvRecording* rec = kvGetShapeRecorder(id))
	{
		// The hull is fetched back from the new shape, with scale and transform already baked in.
		// That is why the record is that of a plain hull creation and needs neither of them.
		kvRecWriteRet_CreateHullShape(rec, bodyId, def, kvRecInternHull(rec, kvShape_GetHull(id)), id);
	}
	return id;
}

kvShapeId kvCreateMeshShape(kvBodyId bodyId, const kvShapeDef* def, const kvMesh* mesh, kvVec3 scale)
{
	// The transformHull flag is read just for hulls. For a mesh the scale is stored in the shape
	// and applied whenever the mesh is used.
	kvShapeId id = kvCreateShapeForBody(bodyId, def, mesh, kvShapeType_mesh, true, scale, kv_identityTransform,
										"kvCreateMeshShape");
	if (kvRecording* rec = kvGetShapeRecorder(id))
	{
		kvRecWriteRet_CreateMeshShape(rec, bodyId, def, kvRecInternMesh(rec, mesh), scale, id);
	}
	return id;
}

kvShapeId kvCreateHeightFieldShape(kvBodyId bodyId, const kvShapeDef* def, const kvHeightField* heightField)
{
	kvShapeId id = kvCreateShapeForBody(bodyId, def, heightField, kvShapeType_heightField, false, kv_unitScale,
										kv_identityTransform, "kvCreateHeightFieldShape");
	if (kvRecording* rec = kvGetShapeRecorder(id))
	{
		kvRecWriteRet_CreateHeightFieldShape(rec, bodyId, def, kvRecInternHeightField(rec, heightField), id);
	}
	return id;
}

kvShapeId kvCreateBakedCompoundShape(kvBodyId bodyId, const kvShapeDef* def, const kvCompound* compound)
{
	kvShapeId id = kvCreateShapeForBody(bodyId, def, compound, kvShapeType_compound, false, kv_unitScale,
										kv_identityTransform, "kvCreateBakedCompoundShape");
	if (kvRecording* rec = kvGetShapeRecorder(id))
	{
		kvRecWriteRet_CreateCompoundShape(rec, bodyId, def, kvRecInternCompound(rec, compound), id);
	}
	return id;
}

kvShapeId kvCreateCylinderShape(kvBodyId bodyId, const kvShapeDef* def, const kvCylinder* cylinder)
{
	kvShapeId id = kvCreateShapeForBody(bodyId, def, cylinder, kvShapeType_cylinder, false, kv_unitScale,
										kv_identityTransform, "kvCreateCylinderShape");
	if (kvRecording* rec = kvGetShapeRecorder(id)) kvRecWriteRet_CreateCylinderShape(rec, bodyId, def, cylinder, id);
	return id;
}

kvShapeId kvCreatePlaneShape(kvBodyId bodyId, const kvShapeDef* def, const kvPlane* plane)
{
	kvShapeId id = kvCreateShapeForBody(bodyId, def, plane, kvShapeType_plane, false, kv_unitScale,
										kv_identityTransform, "kvCreatePlaneShape");
	if (kvRecording* rec = kvGetShapeRecorder(id)) kvRecWriteRet_CreatePlaneShape(rec, bodyId, def, plane, id);
	return id;
}

// Shape time of impact

kvSupportShape kvMakeShapeSupport(const kvShape* shape)
{
	// A cylinder has no point proxy, so it must be caught before kvMakeShapeProxy, which would
	// return an empty one. Meshes, height fields, compounds and planes have no support form here
	// either and must not be passed in.
	if (shape->type == kvShapeType_cylinder)
	{
		return kvMakeCylinderSupport(&shape->cylinder);
	}
	return kvMakeProxySupport(kvMakeShapeProxy(shape));
}

// What a shape sweeps as in continuous collision. A cylinder sweeps its core rounded by two slops,
// so it stops a slop inside the surface it meets, as a capsule does: a line of speculative points
// a slop apart cannot take a whole fast approach in one pass without tipping the cylinder over.
static kvSupportShape kvMakeShapeSweepSupport(const kvShape* shape, kvVec3 corePoints[2])
{
	if (shape->type == kvShapeType_cylinder)
	{
		const kvCylinder* cylinder = &shape->cylinder;
		float halfLength = 0.5f * kvDistance(cylinder->center1, cylinder->center2);
		// The rounding takes away at most half of the radius or half length, whichever is smaller,
		// so a very small or flat cylinder keeps a core. With a half length of 0.001 and a large
		// radius it is at most 0.0005. corePoints is the caller's storage and must live as long as
		// the support that is returned.
		float rounding = kvMinFloat(2.0f * KV_LINEAR_SLOP, 0.5f * kvMinFloat(cylinder->radius, halfLength));
		return kvMakeCylinderCore(cylinder, rounding, corePoints);
	}
	return kvMakeShapeSupport(shape);
}

// The time of impact of two convex shapes; a cylinder among them takes the support-mapping form.
static kvTOIOutput kvConvexTimeOfImpact(const kvTOIInput* input, const kvSupportShape* supportB, bool curvedB)
{
	// For a cylinder input->proxyB is empty and must not be used; supportB carries the shape
	// instead. The target side is still a point proxy in both branches.
	if (curvedB)
	{
		kvSupportShape a = kvMakeProxySupport(input->proxyA);
		return kvSupportTimeOfImpact(&a, &input->sweepA, supportB, &input->sweepB, input->maxFraction);
	}
	return kvTimeOfImpact(input);
}

// State carried from triangle to triangle while a convex shape B is swept against a mesh or height
// field. It is zeroed before use, so best.fraction stays 0 until a hit is stored, and the callers
// read 0 as no hit.
typedef struct kvMeshTimeOfImpactContext
{
	// input.maxFraction shrinks with each hit, so later triangles have to beat the earliest one
	// found. input.proxyA is set anew for each triangle.
	kvTOIInput input;
	kvTOIOutput best;
	// The moving shape; a curved one is swept by its support mapping.
	kvSupportShape supportB;
	// Storage for the core of a swept cylinder. It sits beside supportB so that both live equally
	// long.
	kvVec3 corePointsB[2];
	bool curvedB;
	// B's centroid in B's body frame, and where it is at the sweep's ends in the target's frame.
	kvVec3 centroid;
	kvVec3 centroidStart;
	kvVec3 centroidEnd;
	// How far B may come towards a triangle's plane without being tested; it is derived from B's
	// smallest extent.
	float tolerance;
	// A sensor target is tested even for shallow approaches, so no triangle is dropped by the
	// tolerance.
	bool targetIsSensor;
	int32_t triangleCount;
} kvMeshTimeOfImpactContext;

// The same state one level up, for the children of a compound. A mesh child opens a
// kvMeshTimeOfImpactContext of its own from these values and hands its best result back.
typedef struct kvCompoundTimeOfImpactContext
{
	kvTOIInput input;
	kvTOIOutput best;
	kvSupportShape supportB;
	kvVec3 corePointsB[2];
	bool curvedB;
	kvVec3 compoundPosition;
	kvQuat compoundRotation;
	// The box swept by B in the compound's frame. It selects the children and is moved on into a
	// mesh child's frame to select triangles.
	kvAABB localBox;
	kvVec3 centroid;
	float tolerance;
} kvCompoundTimeOfImpactContext;

static kvTransform kvGetSweepStart(const kvSweep* sweep)
{
	return kvTransform{ kvSub(sweep->c1, kvRotateVector(sweep->q1, sweep->localCenter)), sweep->q1 };
}

// Where B's centroid starts and ends, seen from a target that stands at xfA.
static void kvSetCentroidPath(kvMeshTimeOfImpactContext* context, kvTransform xfA, const kvSweep* sweepB)
{
	// The target is taken to stand still during the sweep, so one inverse transform serves both
	// ends. The path runs over the full sweep from 0 to 1, whatever maximum fraction was asked
	// for.
	kvTransform startB = kvGetSweepTransform(sweepB, 0.0f);
	kvTransform endB = kvGetSweepTransform(sweepB, 1.0f);
	context->centroidStart = kvInvTransformPoint(xfA, kvTransformPoint(startB, context->centroid));
	context->centroidEnd = kvInvTransformPoint(xfA, kvTransformPoint(endB, context->centroid));
}

// What a target gives when nothing is hit before the maximum: the same as a convex pair that stays
// apart, so that a fraction of 0 always means an overlap at the start.
static kvTOIOutput kvMakeSeparatedOutput(float maxFraction)
{
	kvTOIOutput output = {};
	output.state = kv_toiStateSeparated;
	output.fraction = maxFraction;
	return output;
}

// Called for each triangle near the sweep. Two cheap tests against the triangle's plane drop those
// B cannot pass, and the rest get a full time of impact, of which the earliest is kept. It returns
// true on every path, so the walk visits all candidates.
static bool kvMeshTimeOfImpactFcn(int32_t triangleIndex, void* userContext, kvVec3 a, kvVec3 b, kvVec3 c)
{
	(void)triangleIndex;
	kvMeshTimeOfImpactContext* context = (kvMeshTimeOfImpactContext*)userContext;
	context->triangleCount += 1;

	kvVec3 n = kvCross(kvSub(b, a), kvSub(c, a));
	float startDistance = 0.0f;
	// A triangle this thin has no usable normal. With a zero normal the start and end distances
	// are both 0, so neither plane test drops it and it goes on to the full test.
	if (kvDot(n, n) > 1000.0f * KV_FLT_MIN)
	{
		n = kvNormalize(n);
		startDistance = kvDot(kvSub(context->centroidStart, a), n);
		// B starts behind the triangle's plane.
		if (startDistance < 0.0f)
		{
			// Triangles are one-sided: a shape whose centroid is already behind one may leave
			// through it freely.
			return true;
		}
	}
	else
	{
		n = kvVec3_zero;
	}

	if (context->targetIsSensor == false)
	{
		// B comes closer by less than the tolerance and ends beyond it: it cannot pass the triangle.
		float endDistance = kvDot(kvSub(context->centroidEnd, a), n);
		// With a tolerance of 0.25, a path from 1.0 to 0.9 above the plane is dropped: it closes
		// in by 0.1 and ends well clear. A path from 1.0 to 0.2 is tested.
		if (context->tolerance > startDistance - endDistance && endDistance > context->tolerance)
		{
			return true;
		}
	}

	kvVec3 vertices[3] = { a, b, c };
	context->input.proxyA = kvShapeProxy{ vertices, 3, 0.0f };
	kvTOIOutput output = kvConvexTimeOfImpact(&context->input, &context->supportB, context->curvedB);
	if (output.fraction > 0.0f)
	{
		if (output.fraction < context->input.maxFraction)
		{
			// Lowering the maximum makes this the time to beat for every later triangle. A hit
			// exactly at the current maximum is not stored.
			context->input.maxFraction = output.fraction;
			context->best = output;
		}
	}
	else if (output.fraction == 0.0f)
	{
		// Touching at the start: only the centroid's own passage through the triangle counts, so
		// a body resting on the surface is not held back.
		kvTOIInput pointInput = context->input;
		// The centroid is swept as one point with a radius, so the ordinary time of impact works
		// even when B is a cylinder. Sweep and current maximum are taken over from the full input.
		pointInput.proxyB = kvShapeProxy{ &context->centroid, 1, KV_LINEAR_SLOP + context->tolerance };
		kvTOIOutput pointOutput = kvTimeOfImpact(&pointInput);
		if (pointOutput.fraction > 0.0f && pointOutput.fraction < context->input.maxFraction)
		{
			context->input.maxFraction = pointOutput.fraction;
			context->best = pointOutput;
		}
	}
	// The proxy points at the local vertices array, which ends with this call. Clearing it keeps a
	// dangling pointer out of the context.
	context->input.proxyA.points = nullptr;
	return true;
}

// Tests B against one child of the compound and keeps the earliest hit. Convex children are tested
// directly, and a mesh child runs its own triangle walk. Children of an unknown kind are skipped.
static bool kvCompoundTimeOfImpactFcn(const kvCompound* compound, int32_t childIndex, void* userContext)
{
	kvCompoundTimeOfImpactContext* context = (kvCompoundTimeOfImpactContext*)userContext;
	kvCompoundChild child = kvGetCompoundChild(compound, childIndex);
	kvTransform compoundTransform = { context->compoundPosition, context->compoundRotation };
	// Gives the child a sweep of its own built from the compound's pose and the child's place in
	// it. Child geometry can then be used in its own frame.
	context->input.sweepA = kvMakeCompoundChildSweep(compoundTransform, child.transform);

	kvTOIOutput output;
	switch (child.type)
	{
		case kvShapeType_capsule:
			context->input.proxyA = kvShapeProxy{ &child.capsule.center1, 2, child.capsule.radius };
			output = kvConvexTimeOfImpact(&context->input, &context->supportB, context->curvedB);
			break;
		case kvShapeType_hull:
			context->input.proxyA = kvShapeProxy{ kvGetHullPoints(child.hull), child.hull->vertexCount, 0.0f };
			output = kvConvexTimeOfImpact(&context->input, &context->supportB, context->curvedB);
			break;
		case kvShapeType_sphere:
			context->input.proxyA = kvShapeProxy{ &child.sphere.center, 1, child.sphere.radius };
			output = kvConvexTimeOfImpact(&context->input, &context->supportB, context->curvedB);
			break;
		case kvShapeType_mesh:
		{
			kvMeshTimeOfImpactContext meshContext;
			memset((void*)&meshContext, 0, sizeof(meshContext));
			meshContext.input.proxyB = context->input.proxyB;
			meshContext.supportB = context->supportB;
			meshContext.curvedB = context->curvedB;
			meshContext.input.sweepA = context->input.sweepA;
			meshContext.input.sweepB = context->input.sweepB;
			// The earliest hit among the previous children limits the mesh walk from the start.
			meshContext.input.maxFraction = context->input.maxFraction;
			meshContext.centroid = context->centroid;
			meshContext.tolerance = context->tolerance;
			meshContext.targetIsSensor = false;
			kvSetCentroidPath(&meshContext, kvGetSweepStart(&meshContext.input.sweepA), &meshContext.input.sweepB);
			// The box is moved from the compound's frame into the child's, since kvQueryMesh
			// expects it in the mesh's own frame.
			kvAABB childBox = kvInvTransformAABB(child.transform, context->localBox);
			kvQueryMesh(&child.mesh, kvMeshTimeOfImpactFcn, &meshContext, childBox);
			output = meshContext.best;
			break;
		}
		default:
			return true;
	}

	// A fraction of 0 is not a hit here. It comes from a child that overlaps at the start or from
	// a mesh child that found nothing; in both cases the search goes on with the maximum
	// unchanged.
	if (output.fraction > 0.0f && output.fraction < context->input.maxFraction)
	{
		context->input.maxFraction = output.fraction;
		context->best = output;
	}
	// The proxy may point into child, a local copy, so it is cleared before that copy is gone.
	context->input.proxyA.points = nullptr;
	return true;
}

// Finds when B, the moving convex shape, first meets A, choosing the method by A's kind.
// Compounds, meshes and height fields collect their parts in a box swept by B; planes and convex
// shapes are solved directly. Order matters: a mesh, height field, compound or plane has to be
// passed as shapeA, because B has no form for them.
kvTOIOutput kvShapeTimeOfImpact(const kvShape* shapeA, const kvShape* shapeB, const kvSweep* sweepA,
								const kvSweep* sweepB, float maxFraction)
{
	switch (shapeA->type)
	{
		case kvShapeType_compound:
		{
			kvCompoundTimeOfImpactContext context;
			memset((void*)&context, 0, sizeof(context));
			// For a cylinder this proxy is empty and curvedB steers the tests to supportB. Both
			// are set so that the callbacks need not know B's kind.
			context.input.proxyB = kvMakeShapeProxy(shapeB);
			context.supportB = kvMakeShapeSweepSupport(shapeB, context.corePointsB);
			context.curvedB = shapeB->type == kvShapeType_cylinder;
			context.input.sweepB = *sweepB;
			context.input.maxFraction = maxFraction;
			// Compounds are static: the compound stands where its sweep starts.
			context.compoundPosition = sweepA->c1;
			context.compoundRotation = sweepA->q1;
			context.centroid = kvGetShapeCentroid(shapeB);
			kvShapeExtent extent = kvComputeShapeExtent(shapeB, context.centroid);
			// The tolerance is passed on to mesh children. It is a share of B's smallest extent,
			// and the speculative distance is the least it can be for very thin shapes.
			context.tolerance = kvMaxFloat(0.75f * extent.minExtent, KV_SPECULATIVE_DISTANCE);
			kvTransform compoundTransform = { context.compoundPosition, context.compoundRotation };
			// The swept box is computed in world space up to maxFraction and then moved into the
			// compound's frame, where its children are stored.
			context.localBox = kvInvTransformAABB(compoundTransform, kvComputeSweptShapeAABB(shapeB, sweepB, maxFraction));
			kvQueryCompound(shapeA->compound, context.localBox, kvCompoundTimeOfImpactFcn, &context);
			// The zeroed best result means that no hit was stored. It must not be returned as it
			// is, because a fraction of 0 would tell the caller of an overlap at the start.
			return context.best.fraction > 0.0f ? context.best : kvMakeSeparatedOutput(maxFraction);
		}
		case kvShapeType_mesh:
		case kvShapeType_heightField:
		{
			uint64_t ticks = kvGetTicks();
			kvMeshTimeOfImpactContext context;
			memset((void*)&context, 0, sizeof(context));
			context.input.proxyB = kvMakeShapeProxy(shapeB);
			context.supportB = kvMakeShapeSweepSupport(shapeB, context.corePointsB);
			context.curvedB = shapeB->type == kvShapeType_cylinder;
			context.input.sweepA = *sweepA;
			context.input.sweepB = *sweepB;
			context.input.maxFraction = maxFraction;
			context.targetIsSensor = shapeA->sensorIndex != -1;
			context.centroid = kvGetShapeCentroid(shapeB);
			kvTransform xfA = kvGetSweepStart(sweepA);
			kvSetCentroidPath(&context, xfA, sweepB);
			kvShapeExtent extent = kvComputeShapeExtent(shapeB, context.centroid);
			// Half of B's smallest extent, at least the slop: B may sink in by this much before a
			// triangle is thought worth testing. A larger share lets more triangles be dropped and
			// allows deeper contact.
			context.tolerance = kvMaxFloat(0.5f * extent.minExtent, KV_LINEAR_SLOP);
			kvAABB box = kvInvTransformAABB(xfA, kvComputeSweptShapeAABB(shapeB, sweepB, maxFraction));
			if (shapeA->type == kvShapeType_mesh)
			{
				kvQueryMesh(&shapeA->mesh, kvMeshTimeOfImpactFcn, &context, box);
			}
			else
			{
				kvQueryHeightField(shapeA->heightField, kvMeshTimeOfImpactFcn, &context, box);
			}
			// The threshold is multiplied by 1000 to compare it with milliseconds. The line
			// reports how many triangles the walk visited, which points to a large sweep or a
			// dense mesh.
			if (kvGetMilliseconds(ticks) > kvGetStallThreshold() * 1000.0f)
			{
				kvLog("CCD stall: visited %d triangles", context.triangleCount);
			}
			return context.best.fraction > 0.0f ? context.best : kvMakeSeparatedOutput(maxFraction);
		}
		case kvShapeType_plane:
		{
			kvVec3 corePoints[2];
			kvSupportShape support = kvMakeShapeSweepSupport(shapeB, corePoints);
			return kvPlaneTimeOfImpact(&shapeA->plane, sweepA, &support, sweepB, maxFraction);
		}
		default:
		{
			// One cylinder is enough to need the support form, and then both sides are turned into
			// supports. The core arrays live in this block for as long as the supports use them.
			if (shapeA->type == kvShapeType_cylinder || shapeB->type == kvShapeType_cylinder)
			{
				kvVec3 corePointsA[2], corePointsB[2];
				kvSupportShape a = kvMakeShapeSweepSupport(shapeA, corePointsA);
				kvSupportShape b = kvMakeShapeSweepSupport(shapeB, corePointsB);
				return kvSupportTimeOfImpact(&a, sweepA, &b, sweepB, maxFraction);
			}
			kvTOIInput input = {};
			input.proxyA = kvMakeShapeProxy(shapeA);
			input.proxyB = kvMakeShapeProxy(shapeB);
			input.sweepA = *sweepA;
			input.sweepB = *sweepB;
			input.maxFraction = maxFraction;
			return kvTimeOfImpact(&input);
		}
	}
}

// Takes the shape out of everything that refers to it, in order: body list, broad phase, contacts,
// sensor, owned memory and last the slot's id. The id field has to stay valid until the end, since
// the earlier steps look the shape up by it.
void kvDestroyShape(kvShapeId shapeId, bool updateBodyMass)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, "kvDestroyShape");
	// The call is recorded before anything changes and only when it will be carried out, so a call
	// refused by the lock leaves no record.
	if (shape != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_DestroyShape(world->recorder, shapeId, updateBodyMass);
	}
	if (shape == nullptr || world->locked)
	{
		return;
	}

	world->locked = true;

	kvBody* body = world->bodies.data + shape->bodyId;
	// Both neighbours are joined to each other; the head moves on only when this shape was the
	// first. The shape's own links are left as they are, since the next creation in the slot
	// clears them.
	if (shape->prevShapeId != -1)
	{
		world->shapes.data[shape->prevShapeId].nextShapeId = shape->nextShapeId;
	}
	if (shape->nextShapeId != -1)
	{
		world->shapes.data[shape->nextShapeId].prevShapeId = shape->prevShapeId;
	}
	if (body->headShapeId == shape->id)
	{
		body->headShapeId = shape->nextShapeId;
	}
	body->shapeCount -= 1;

	kvDestroyShapeProxy(shape, &world->broadPhase);
	// Contacts are found by comparing their shape ids with shape->id, so this must run before the
	// id is set to -1.
	kvDestroyShapeContacts(world, shape, body);

	if (shape->sensorIndex != -1)
	{
		// This needs the shape's sensorIndex and its generation for the end events, so it comes
		// before the slot is released; resetting the index is left to this function.
		kvDestroySensor(world, shape);
		shape->sensorIndex = -1;
	}

	kvDestroyShapeAllocations(world, shape);

	kvFreeId(&world->shapeIdPool, shape->id);
	// The id must be handed to the pool before it is overwritten here.
	shape->id = -1;
	kvValidateSolverSets(world);

	if (updateBodyMass)
	{
		kvUpdateBodyMassData(world, body);
	}

	world->locked = false;
}

// Wind

typedef struct kvWindState
{
	kvVec3 wind;
	// Scales how much of the body's own motion counts against the wind: 0 ignores it, 1 takes it
	// in full.
	float drag;
	float maxSpeed;
	kvVec3 v;
	kvVec3 w;
} kvWindState;

// The air velocity relative to the point at offset r from the centre of mass: its direction (zero
// when too slow to have one) and the speed the force uses, never negative.
static kvVec3 kvGetRelativeWind(const kvWindState* state, kvVec3 r, float* speed, float* forceSpeed)
{
	// The velocity of the point is the linear part plus spin cross offset. Along one line, wind
	// 10, body speed 4 and drag 0.5 give a relative wind of 10 - 0.5 * 4 = 8.
	kvVec3 air = kvSub(state->wind, kvMulSV(state->drag, kvAdd(state->v, kvCross(state->w, r))));
	float length = kvLength(air);
	*speed = length;
	*forceSpeed = kvMinFloat(length, kvMaxFloat(state->maxSpeed, 0.0f));
	// Below this length a division would blow up rounding noise into a direction, so zero is
	// returned and the force vanishes with it. A negative maxSpeed acts like 0 and gives a force
	// speed of 0.
	return length < KV_FLT_EPSILON ? kvVec3_zero : kvMulSV(1.0f / length, air);
}

// Each face is a fan of triangles from its first vertex; a triangle facing into the relative
// wind adds drag along the wind and lift across it.
static void kvApplyHullWind(const kvHull* hull, kvQuat q, kvVec3 localCenter, const kvWindState* state, float density,
							float lift, kvVec3* force, kvVec3* torque)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	const uint8_t* faceEdges = kvGetHullFaceEdges(hull);
	for (int32_t f = 0; f < hull->faceCount; ++f)
	{
		// All triangles of a face share its normal, so it is rotated once per face.
		kvVec3 n = kvRotateVector(q, planes[f].normal);
		int32_t first = faceEdges[f];
		kvVec3 p0 = points[edges[first].origin];
		kvVec3 w0 = kvRotateVector(q, p0);
		int32_t e1 = edges[first].next;
		// A face with edges 0, 1, 2, 3 gives the triangles (0,1,2) and (0,2,3); the loop ends when
		// the next edge is the first again. The step limit ends the walk even if the edge links do
		// not close.
		for (int32_t step = 0; step < hull->edgeCount && edges[e1].next != first; ++step)
		{
			int32_t e2 = edges[e1].next;
			kvVec3 p1 = points[edges[e1].origin];
			kvVec3 p2 = points[edges[e2].origin];
			// The edge is advanced before the skip below, otherwise the continue would repeat the
			// same triangle.
			e1 = e2;
			kvVec3 centroid = kvMulSV(1.0f / 3.0f, kvAdd(kvAdd(p0, p1), p2));
			// The arm runs from the centre of mass to the triangle's middle in world axes. It
			// serves both the local air speed and the torque.
			kvVec3 r = kvRotateVector(q, kvSub(centroid, localCenter));
			float speed, forceSpeed;
			kvVec3 d = kvGetRelativeWind(state, r, &speed, &forceSpeed);
			// Faces turned away from the wind or edge-on to it add nothing. Since each triangle
			// has its own relative wind, a spinning body can have both kinds on one face.
			if (speed < KV_FLT_EPSILON || kvDot(n, d) >= -KV_FLT_EPSILON)
			{
				continue;
			}
			kvVec3 w1 = kvRotateVector(q, p1);
			kvVec3 w2 = kvRotateVector(q, p2);
			// The cross product is twice the triangle's area vector. Its dot product with d is
			// negative for a triangle facing the wind, so the minus sign yields the positive area
			// the wind sees.
			float area = -0.5f * kvDot(kvCross(kvSub(w1, w0), kvSub(w2, w0)), d);
			// For a unit d the double cross product is minus the part of the normal that lies
			// across the wind. Lift therefore pushes sideways, away from the side the face looks
			// to, and is zero for a face hit head-on.
			kvVec3 direction = kvMulAdd(d, lift, kvCross(kvCross(n, d), d));
			kvVec3 f3 = kvMulSV(0.5f * density * forceSpeed * forceSpeed * area, direction);
			*force = kvAdd(*force, f3);
			*torque = kvAdd(*torque, kvCross(r, f3));
		}
	}
}

// Adds the force and torque of the wind to a body for this shape. It works on awake dynamic bodies
// and the four convex kinds, and does nothing without a log line for others. Calls add up, so each
// shape of a body can be given the wind in turn.
void kvShape_ApplyWind(kvShapeId shapeId, kvVec3 wind, float drag, float lift, float maxSpeed, bool wake)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, "kvShape_ApplyWind");
	if (shape != nullptr && world->recorder)
	{
		kvRecWrite_ShapeApplyWind(world->recorder, shapeId, wind, drag, lift, maxSpeed, wake);
	}
	if (shape == nullptr)
	{
		return;
	}
	if (kvIsValidVec3(wind) == false || kvIsValidFloat(drag) == false || kvIsValidFloat(lift) == false ||
		kvIsValidFloat(maxSpeed) == false)
	{
		kvLog("kvShape_ApplyWind: wind, drag, lift or maxSpeed is not finite");
		return;
	}
	if (shape->type != kvShapeType_capsule && shape->type != kvShapeType_hull && shape->type != kvShapeType_sphere &&
		shape->type != kvShapeType_cylinder)
	{
		return;
	}
	kvBody* body = world->bodies.data + shape->bodyId;
	if (body->type != kvBodyType_dynamic || body->setIndex == kv_disabledSet)
	{
		return;
	}
	// A sleeping body either stays asleep and gets no wind, or is woken first. Its simulation data
	// is fetched below and only after waking, since waking moves the body to another set.
	if (body->setIndex >= kv_firstSleepingSet)
	{
		if (wake == false)
		{
			return;
		}
		kvWakeBodyWithLock(world, body);
	}
	// A locked world keeps the body asleep.
	if (body->setIndex != kv_awakeSet)
	{
		return;
	}

	kvBodySim* sim = kvGetBodySim(world, body);
	const kvBodyState* bodyState = kvGetBodyState(world, body);
	kvQuat q = sim->transform.q;
	float lengthUnits = kvGetLengthUnitsPerMeter();
	// The density is given per cubic metre, so it is divided by the cube of the units per metre.
	// At 100 units per metre the divisor is 1,000,000.
	float density = 1.225f / (lengthUnits * lengthUnits * lengthUnits);
	const float pi = 3.1415927f;
	kvWindState state = { wind, drag, maxSpeed, bodyState->linearVelocity, bodyState->angularVelocity };
	kvVec3 force = kvVec3_zero;
	kvVec3 torque = kvVec3_zero;
	float speed, forceSpeed;

	if (shape->type == kvShapeType_sphere)
	{
		float radius = shape->sphere.radius;
		// The arm from the centre of mass to the shape's centre in world axes. For a sphere
		// centred on the centre of mass it is zero, and so is the torque. A sphere has no lift
		// term, as it looks the same from all sides.
		kvVec3 r = kvRotateVector(q, kvSub(shape->localCentroid, sim->localCenter));
		kvVec3 d = kvGetRelativeWind(&state, r, &speed, &forceSpeed);
		force = kvMulSV(0.5f * density * forceSpeed * forceSpeed * pi * radius * radius, d);
		torque = kvCross(r, force);
	}
	else if (shape->type == kvShapeType_capsule || shape->type == kvShapeType_cylinder)
	{
		// The two share their record's layout: centres, then radius.
		bool capsule = shape->type == kvShapeType_capsule;
		float radius = capsule ? shape->capsule.radius : shape->cylinder.radius;
		kvVec3 r = kvRotateVector(q, kvSub(shape->localCentroid, sim->localCenter));
		kvVec3 d = kvGetRelativeWind(&state, r, &speed, &forceSpeed);
		kvVec3 k = capsule ? kvRotateVector(q, kvSub(shape->capsule.center2, shape->capsule.center1))
						   : kvRotateVector(q, kvSub(shape->cylinder.center2, shape->cylinder.center1));
		float kk = kvLengthSquared(k);
		// A capsule set through kvShape_SetCapsule can have coinciding centres and so no axis. The
		// axis is then zero, the side area vanishes, and the disc of the ends remains.
		kvVec3 axis = kk > 1.1754944e-35f ? kvMulSV(1.0f / sqrtf(kk), k) : kvVec3_zero;
		// A capsule shows the whole disc of its ends, a cylinder its caps seen aslant.
		float endArea = capsule ? pi * radius * radius : pi * radius * radius * kvAbsFloat(kvDot(axis, d));
		// The side is a rectangle of the diameter times the length seen across the wind. For a
		// cylinder the caps shrink with the cosine between axis and wind and vanish when the wind
		// comes straight from the side.
		float area = 2.0f * radius * kvLength(kvCross(k, d)) + endArea;
		// Minus the part of d across the axis: the side of the capsule the wind meets.
		kvVec3 p = kvSub(kvMulSV(kvDot(axis, d), axis), d);
		// The same form as for a hull face, with p in place of the normal: drag along d plus lift
		// across it.
		kvVec3 direction = kvMulAdd(d, lift, kvCross(kvCross(p, d), d));
		force = kvMulSV(0.5f * density * forceSpeed * forceSpeed * area, direction);
		// The force acts on the side that meets the wind, up to one radius off the axis, and not
		// at the centre. With the wind along the axis p is zero and the arm is r alone.
		torque = kvCross(kvMulAdd(r, radius, p), force);
	}
	else
	{
		kvApplyHullWind(shape->hull, q, sim->localCenter, &state, density, lift, &force, &torque);
	}

	// Added to what is already there, so that other forces of the same step are kept.
	sim->force = kvAdd(sim->force, force);
	sim->torque = kvAdd(sim->torque, torque);
}

// Shape identity and properties

kvBodyId kvShape_GetBody(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	return shape != nullptr ? kvMakeBodyId(world, shape->bodyId) : kv_nullBodyId;
}

kvWorldId kvShape_GetWorld(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	return shape != nullptr ? kvMakeWorldId(world) : kv_nullWorldId;
}

void kvShape_SetUserData(kvShapeId shapeId, void* userData)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, "kvShape_SetUserData");
	if (shape != nullptr)
	{
		shape->userData = userData;
	}
}

void* kvShape_GetUserData(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	return shape != nullptr ? shape->userData : nullptr;
}

void kvShape_SetName(kvShapeId shapeId, const char* name)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, "kvShape_SetName");
	if (shape != nullptr && world->recorder) kvRecWrite_ShapeSetName(world->recorder, shapeId, name);
	if (shape != nullptr)
	{
		shape->nameId = kvAddName(&world->nameCache, name);
	}
}

const char* kvShape_GetName(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	const char* name = shape != nullptr ? kvFindName(&world->nameCache, shape->nameId) : nullptr;
	// A stale handle and a shape without a known name both give an empty string, so the caller can
	// print the result without a null test.
	return name != nullptr ? name : "";
}

bool kvShape_IsSensor(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	return shape != nullptr && shape->sensorIndex != -1;
}

kvShapeType kvShape_GetType(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	// A stale handle answers sphere, so this result alone does not show that the shape exists.
	return shape != nullptr ? shape->type : kvShapeType_sphere;
}

kvAABB kvShape_GetAABB(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	// This is the box from the last update with the speculative distance included, so it is a
	// little larger than the geometry itself.
	return shape != nullptr ? shape->aabb : kvAABB{};
}

kvSurfaceMaterial kvShape_GetSurfaceMaterial(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape == nullptr)
	{
		return kvSurfaceMaterial{};
	}
	return shape->materials != nullptr ? shape->materials[0] : shape->material;
}

int32_t kvShape_GetMeshMaterialCount(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	// A shape with a single inline material counts as 1. The valid indices for
	// kvShape_SetMeshMaterial run from 0 to one less than this.
	return shape != nullptr ? shape->materialCount : 0;
}

// Density, materials, filter and event switches

// A shape's mass changed: update the body now or mark its mass stale, as creation does.
static void kvShapeMassChanged(kvWorld* world, kvBody* body, bool updateBodyMass)
{
	// As with creation, the caller may put off the work when several changes follow one another.
	// The flag is passed on to the simulation data only when it was not set before.
	if (updateBodyMass)
	{
		kvUpdateBodyMassData(world, body);
	}
	else if ((body->flags & kvBodyFlag_dirtyMass) == 0)
	{
		body->flags |= kvBodyFlag_dirtyMass;
		kvSyncBodyFlags(world, body);
	}
}

// The material the single-material calls read and write.
static kvSurfaceMaterial* kvGetFirstShapeMaterial(kvShape* shape)
{
	// A null array means that the one material is stored inside the shape. Callers that index the
	// result may do so because materialCount is 1 in that case, which leaves index 0.
	return shape->materials != nullptr ? shape->materials : &shape->material;
}

void kvShape_SetDensity(kvShapeId shapeId, float density, bool updateBodyMass)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, "kvShape_SetDensity");
	if (shape != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_ShapeSetDensity(world->recorder, shapeId, density, updateBodyMass);
	}
	if (shape == nullptr || world->locked)
	{
		return;
	}
	if (kvIsValidFloat(density) == false || density < 0.0f)
	{
		kvLog("kvShape_SetDensity: density is negative or not finite");
		return;
	}
	// An unchanged density ends the call before any mass work, even when updateBodyMass is set, so
	// mass left stale by earlier calls is not brought up to date here.
	if (density == shape->density)
	{
		return;
	}
	shape->density = density;
	kvShapeMassChanged(world, world->bodies.data + shape->bodyId, updateBodyMass);
}

float kvShape_GetDensity(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	return shape != nullptr ? shape->density : 0.0f;
}

// The first material of a live shape for a setter, after checking the value; null after a log line.
static kvSurfaceMaterial* kvGetMaterialToChange(kvShapeId shapeId, bool valueIsValid, const char* caller,
												const char* problem)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, caller);
	if (shape == nullptr)
	{
		return nullptr;
	}
	if (valueIsValid == false)
	{
		kvLog("%s: %s", caller, problem);
		return nullptr;
	}
	// The pointer leads straight into the shape or its material array, so the setter's write takes
	// effect at once. It must be used right away and not kept.
	return kvGetFirstShapeMaterial(shape);
}

static kvSurfaceMaterial kvGetFirstMaterialOf(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	// A stale handle gives a zeroed material, so the getters built on this return 0.
	return shape != nullptr ? *kvGetFirstShapeMaterial(shape) : kvSurfaceMaterial{};
}

void kvShape_SetFriction(kvShapeId shapeId, float friction)
{
	if (kvRecording* rec = kvGetShapeRecorder(shapeId)) kvRecWrite_ShapeSetFriction(rec, shapeId, friction);
	kvSurfaceMaterial* material = kvGetMaterialToChange(shapeId, kvIsValidFloat(friction) && friction >= 0.0f,
														"kvShape_SetFriction", "friction is negative or not finite");
	if (material != nullptr)
	{
		material->friction = friction;
	}
}

float kvShape_GetFriction(kvShapeId shapeId)
{
	return kvGetFirstMaterialOf(shapeId).friction;
}

void kvShape_SetRestitution(kvShapeId shapeId, float restitution)
{
	if (kvRecording* rec = kvGetShapeRecorder(shapeId)) kvRecWrite_ShapeSetRestitution(rec, shapeId, restitution);
	kvSurfaceMaterial* material =
		kvGetMaterialToChange(shapeId, kvIsValidFloat(restitution) && restitution >= 0.0f, "kvShape_SetRestitution",
							  "restitution is negative or not finite");
	if (material != nullptr)
	{
		material->restitution = restitution;
	}
}

float kvShape_GetRestitution(kvShapeId shapeId)
{
	return kvGetFirstMaterialOf(shapeId).restitution;
}

void kvShape_SetSurfaceMaterial(kvShapeId shapeId, kvSurfaceMaterial surfaceMaterial)
{
	if (kvRecording* rec = kvGetShapeRecorder(shapeId))
	{
		kvRecWrite_ShapeSetSurfaceMaterial(rec, shapeId, &surfaceMaterial);
	}
	kvSurfaceMaterial* material =
		kvGetMaterialToChange(shapeId, kvIsValidMaterial(&surfaceMaterial), "kvShape_SetSurfaceMaterial",
							  "surfaceMaterial has a negative or non-finite value");
	if (material != nullptr)
	{
		*material = surfaceMaterial;
	}
}

void kvShape_SetMeshMaterial(kvShapeId shapeId, int32_t index, kvSurfaceMaterial surfaceMaterial)
{
	const char* caller = "kvShape_SetMeshMaterial";
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, caller);
	if (shape != nullptr && world->recorder)
	{
		kvRecWrite_ShapeSetMeshMaterial(world->recorder, shapeId, &surfaceMaterial, index);
	}
	if (shape == nullptr)
	{
		return;
	}
	if (index < 0 || index >= shape->materialCount)
	{
		kvLog("%s: index %d is not one of the shape's %d materials", caller, index, shape->materialCount);
		return;
	}
	if (kvIsValidMaterial(&surfaceMaterial) == false)
	{
		kvLog("%s: surfaceMaterial has a negative or non-finite value", caller);
		return;
	}
	// For a shape with an inline material the range test above lets just index 0 through, so
	// indexing the returned pointer stays inside the shape.
	kvGetFirstShapeMaterial(shape)[index] = surfaceMaterial;
}

kvSurfaceMaterial kvShape_GetMeshSurfaceMaterial(kvShapeId shapeId, int32_t index)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape == nullptr)
	{
		return kvSurfaceMaterial{};
	}
	if (index < 0 || index >= shape->materialCount)
	{
		kvLog("kvShape_GetMeshSurfaceMaterial: index %d is not one of the shape's %d materials", index,
			  shape->materialCount);
		return kvSurfaceMaterial{};
	}
	return kvGetFirstShapeMaterial(shape)[index];
}

kvFilter kvShape_GetFilter(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	return shape != nullptr ? shape->filter : kvFilter{};
}

void kvShape_SetFilter(kvShapeId shapeId, kvFilter filter, bool resetProxy)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, "kvShape_SetFilter");
	if (shape != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_ShapeSetFilter(world->recorder, shapeId, filter, resetProxy);
	}
	if (shape == nullptr || world->locked)
	{
		return;
	}
	const kvFilter* old = &shape->filter;
	// An equal filter changes nothing, not even with resetProxy set. This spares the contacts,
	// which a reset would destroy.
	if (filter.categoryBits == old->categoryBits && filter.maskBits == old->maskBits &&
		filter.groupIndex == old->groupIndex)
	{
		return;
	}
	shape->filter = filter;
	// Without a reset the contacts and the proxy's category bits stay until the pair is next read.
	if (resetProxy)
	{
		// The lock is held because the reset destroys contacts and replaces the proxy.
		world->locked = true;
		kvResetProxy(world, shape);
		world->locked = false;
	}
}

// Each switch is read where it matters: contact and pre-solve events when a contact is made, hit
// events at every contact update, sensor events at every sensor pass.
static void kvSetShapeFlag(kvShapeId shapeId, uint8_t flag, bool value, const char* caller)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToChange(&world, shapeId, caller);
	if (shape != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_ShapeFlag(world->recorder, shapeId, flag, value);
	}
	if (shape == nullptr || world->locked)
	{
		return;
	}
	// The operators widen the flags to int, hence the casts back. The other switches in the byte
	// keep their values.
	shape->flags = value ? (uint8_t)(shape->flags | flag) : (uint8_t)(shape->flags & ~flag);
}

static bool kvHasShapeFlag(kvShapeId shapeId, uint8_t flag)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	return shape != nullptr && (shape->flags & flag) != 0;
}

void kvShape_EnableSensorEvents(kvShapeId shapeId, bool flag)
{
	kvSetShapeFlag(shapeId, kvShapeFlag_enableSensorEvents, flag, "kvShape_EnableSensorEvents");
}

bool kvShape_AreSensorEventsEnabled(kvShapeId shapeId)
{
	return kvHasShapeFlag(shapeId, kvShapeFlag_enableSensorEvents);
}

void kvShape_EnableContactEvents(kvShapeId shapeId, bool flag)
{
	kvSetShapeFlag(shapeId, kvShapeFlag_enableContactEvents, flag, "kvShape_EnableContactEvents");
}

bool kvShape_AreContactEventsEnabled(kvShapeId shapeId)
{
	return kvHasShapeFlag(shapeId, kvShapeFlag_enableContactEvents);
}

void kvShape_EnableHitEvents(kvShapeId shapeId, bool flag)
{
	kvSetShapeFlag(shapeId, kvShapeFlag_enableHitEvents, flag, "kvShape_EnableHitEvents");
}

bool kvShape_AreHitEventsEnabled(kvShapeId shapeId)
{
	return kvHasShapeFlag(shapeId, kvShapeFlag_enableHitEvents);
}

void kvShape_EnablePreSolveEvents(kvShapeId shapeId, bool flag)
{
	kvSetShapeFlag(shapeId, kvShapeFlag_enablePreSolveEvents, flag, "kvShape_EnablePreSolveEvents");
}

bool kvShape_ArePreSolveEventsEnabled(kvShapeId shapeId)
{
	return kvHasShapeFlag(shapeId, kvShapeFlag_enablePreSolveEvents);
}

kvMassData kvShape_ComputeMassData(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	return shape != nullptr ? kvComputeShapeMass(shape) : kvMassData{};
}

// Geometry

// The shape of a live shape when it is of the asked kind; a wrong kind is logged.
static kvShape* kvGetShapeOfKind(kvShapeId shapeId, kvShapeType type, const char* caller)
{
	// A stale handle returns null without a log line, while a live shape of the wrong kind is
	// logged. The getters below turn null into a zeroed record or a null pointer.
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape != nullptr && shape->type != type)
	{
		kvLog("%s: the shape is of another kind", caller);
		return nullptr;
	}
	return shape;
}

kvSphere kvShape_GetSphere(kvShapeId shapeId)
{
	kvShape* shape = kvGetShapeOfKind(shapeId, kvShapeType_sphere, "kvShape_GetSphere");
	return shape != nullptr ? shape->sphere : kvSphere{};
}

kvCapsule kvShape_GetCapsule(kvShapeId shapeId)
{
	kvShape* shape = kvGetShapeOfKind(shapeId, kvShapeType_capsule, "kvShape_GetCapsule");
	return shape != nullptr ? shape->capsule : kvCapsule{};
}

const kvHull* kvShape_GetHull(kvShapeId shapeId)
{
	kvShape* shape = kvGetShapeOfKind(shapeId, kvShapeType_hull, "kvShape_GetHull");
	// The hull belongs to the world's hull database, not to the caller. It stays valid as long as
	// this shape refers to it, so it must not be kept past a change of geometry or the shape's
	// destruction.
	return shape != nullptr ? shape->hull : nullptr;
}

kvScaledMesh kvShape_GetMesh(kvShapeId shapeId)
{
	kvShape* shape = kvGetShapeOfKind(shapeId, kvShapeType_mesh, "kvShape_GetMesh");
	return shape != nullptr ? shape->mesh : kvScaledMesh{};
}

const kvHeightField* kvShape_GetHeightField(kvShapeId shapeId)
{
	kvShape* shape = kvGetShapeOfKind(shapeId, kvShapeType_heightField, "kvShape_GetHeightField");
	return shape != nullptr ? shape->heightField : nullptr;
}

kvCylinder kvShape_GetCylinder(kvShapeId shapeId)
{
	kvShape* shape = kvGetShapeOfKind(shapeId, kvShapeType_cylinder, "kvShape_GetCylinder");
	return shape != nullptr ? shape->cylinder : kvCylinder{};
}

kvPlane kvShape_GetPlane(kvShapeId shapeId)
{
	kvShape* shape = kvGetShapeOfKind(shapeId, kvShapeType_plane, "kvShape_GetPlane");
	return shape != nullptr ? shape->plane : kvPlane{};
}

// The shape a geometry setter replaces, once the new geometry passed the creation checks at the
// body's pose; null after one log line, or quietly while the world is locked.
static kvShape* kvGetShapeToReshape(kvWorld** worldOut, kvShapeId shapeId, const void* geometry, kvShapeType type,
									kvVec3 scale, const char* caller)
{
	kvShape* shape = kvGetShapeToChange(worldOut, shapeId, caller);
	if (shape == nullptr || (*worldOut)->locked)
	{
		return nullptr;
	}
	kvWorld* world = *worldOut;
	// The hull's scale is not looked at here because the transform flag is false; for a mesh the
	// scale is checked together with its bounds.
	const char* problem = geometry == nullptr ? "the geometry is null"
											  : kvCheckGeometry(geometry, type, false, scale, kv_identityTransform);
	if (problem == nullptr)
	{
		// The new geometry is tested at the body's present pose, since the boxes are recomputed
		// there as soon as it is stored.
		kvTransform pose = kvGetBodyTransformQuick(world, world->bodies.data + shape->bodyId);
		if (kvFitsAtPose(geometry, type, scale, pose) == false)
		{
			problem = "the shape at the body's pose reaches beyond the float range";
		}
	}
	if (problem != nullptr)
	{
		kvLog("%s: %s", caller, problem);
		return nullptr;
	}
	return shape;
}

// Stores the new kind and geometry under the lock the caller holds; contacts go, the proxy is
// rebuilt. A hull is the database's copy, already referenced for this shape.
static void kvReplaceShapeGeometry(kvWorld* world, kvShape* shape, kvShapeType type, const void* geometry, kvVec3 scale)
{
	// The old hull has to be released while the type still says hull and the pointer is still in
	// place, because both are overwritten below.
	if (shape->type == kvShapeType_hull && shape->hull != nullptr)
	{
		kvRemoveHullFromDatabase(world, shape->hull);
		shape->hull = nullptr;
	}
	// Drawing makes a new debug shape for the new geometry.
	if (shape->debugShape != nullptr)
	{
		if (world->destroyDebugShapeFcn != nullptr)
		{
			world->destroyDebugShapeFcn(shape->debugShape, world->debugShapeContext);
		}
		shape->debugShape = nullptr;
	}

	// The type is stored together with the geometry and before margin and centroid, which switch
	// on it.
	shape->type = type;
	switch (type)
	{
		case kvShapeType_capsule:
			shape->capsule = *(const kvCapsule*)geometry;
			break;
		case kvShapeType_sphere:
			shape->sphere = *(const kvSphere*)geometry;
			break;
		case kvShapeType_hull:
			shape->hull = (const kvHull*)geometry;
			break;
		case kvShapeType_mesh:
			shape->mesh.mesh = (const kvMesh*)geometry;
			shape->mesh.scale = kvLimitMeshScale(scale);
			break;
		case kvShapeType_cylinder:
			shape->cylinder = *(const kvCylinder*)geometry;
			break;
		case kvShapeType_plane:
			shape->plane = kvMakeUnitPlane((const kvPlane*)geometry);
			break;
		// Height fields and compounds have no setter, so no caller passes them here.
		default:
			KV_ASSERT(false);
			break;
	}
	// kvResetProxy builds the fat box from this margin, so the margin must be new before the call;
	// otherwise the proxy would get the padding of the old shape.
	shape->margin = kvComputeShapeMargin(shape);
	shape->localCentroid = kvGetShapeCentroid(shape);
	kvResetProxy(world, shape);

	// The mass waits for kvBody_ApplyMassFromShapes; the reach of the body is geometry and follows now.
	kvBody* body = world->bodies.data + shape->bodyId;
	// The flag is false, so the body is marked and its mass stays as it was until the caller asks
	// for it.
	kvShapeMassChanged(world, body, false);
	kvUpdateBodyExtents(world, body);
}

void kvShape_SetSphere(kvShapeId shapeId, const kvSphere* sphere)
{
	if (kvRecording* rec = kvGetUnlockedShapeRecorder(shapeId)) kvRecWrite_ShapeSetSphere(rec, shapeId, sphere);
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToReshape(&world, shapeId, sphere, kvShapeType_sphere, kv_unitScale, "kvShape_SetSphere");
	if (shape != nullptr)
	{
		world->locked = true;
		kvReplaceShapeGeometry(world, shape, kvShapeType_sphere, sphere, kv_unitScale);
		world->locked = false;
	}
}

void kvShape_SetCapsule(kvShapeId shapeId, const kvCapsule* capsule)
{
	if (kvRecording* rec = kvGetUnlockedShapeRecorder(shapeId)) kvRecWrite_ShapeSetCapsule(rec, shapeId, capsule);
	kvWorld* world = nullptr;
	kvShape* shape =
		kvGetShapeToReshape(&world, shapeId, capsule, kvShapeType_capsule, kv_unitScale, "kvShape_SetCapsule");
	if (shape != nullptr)
	{
		// A capsule without length stays a capsule here, unlike at creation.
		world->locked = true;
		kvReplaceShapeGeometry(world, shape, kvShapeType_capsule, capsule, kv_unitScale);
		world->locked = false;
	}
}

void kvShape_SetHull(kvShapeId shapeId, const kvHull* hull)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToReshape(&world, shapeId, hull, kvShapeType_hull, kv_unitScale, "kvShape_SetHull");
	if (shape == nullptr)
	{
		return;
	}
	world->locked = true;
	// The hull is added first because the database returns the shared pointer for its content.
	// Comparing that pointer then tells whether the shape already uses the same hull.
	const kvHull* shared = kvAddHullToDatabase(world, hull);
	if (shape->type == kvShapeType_hull && shape->hull == shared)
	{
		// The same content: give back the extra reference and keep everything as it is.
		kvRemoveHullFromDatabase(world, shared);
		world->locked = false;
		return;
	}
	// The record is written after the test for equal content, so a call that changes nothing
	// leaves no record. The reference taken above passes to the shape in the next call.
	if (world->recorder) kvRecWrite_ShapeSetHull(world->recorder, shapeId, kvRecInternHull(world->recorder, shared));
	kvReplaceShapeGeometry(world, shape, kvShapeType_hull, shared, kv_unitScale);
	world->locked = false;
}

void kvShape_SetMesh(kvShapeId shapeId, const kvMesh* mesh, kvVec3 scale)
{
	if (kvRecording* rec = kvGetUnlockedShapeRecorder(shapeId))
	{
		kvRecWrite_ShapeSetMesh(rec, shapeId, kvRecInternMesh(rec, mesh), scale);
	}
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToReshape(&world, shapeId, mesh, kvShapeType_mesh, scale, "kvShape_SetMesh");
	if (shape != nullptr)
	{
		world->locked = true;
		kvReplaceShapeGeometry(world, shape, kvShapeType_mesh, mesh, scale);
		world->locked = false;
	}
}

void kvShape_SetCylinder(kvShapeId shapeId, const kvCylinder* cylinder)
{
	if (kvRecording* rec = kvGetUnlockedShapeRecorder(shapeId)) kvRecWrite_ShapeSetCylinder(rec, shapeId, cylinder);
	kvWorld* world = nullptr;
	kvShape* shape =
		kvGetShapeToReshape(&world, shapeId, cylinder, kvShapeType_cylinder, kv_unitScale, "kvShape_SetCylinder");
	if (shape != nullptr)
	{
		world->locked = true;
		kvReplaceShapeGeometry(world, shape, kvShapeType_cylinder, cylinder, kv_unitScale);
		world->locked = false;
	}
}

void kvShape_SetPlane(kvShapeId shapeId, const kvPlane* plane)
{
	if (kvRecording* rec = kvGetUnlockedShapeRecorder(shapeId)) kvRecWrite_ShapeSetPlane(rec, shapeId, plane);
	kvWorld* world = nullptr;
	kvShape* shape = kvGetShapeToReshape(&world, shapeId, plane, kvShapeType_plane, kv_unitScale, "kvShape_SetPlane");
	if (shape == nullptr)
	{
		return;
	}
	// kvGetShapeToReshape does not look at the body's type, so the rule that planes need a static
	// body, known from creation, is applied here.
	if (world->bodies.data[shape->bodyId].type != kvBodyType_static)
	{
		kvLog("kvShape_SetPlane: a plane needs a static body");
		return;
	}
	world->locked = true;
	kvReplaceShapeGeometry(world, shape, kvShapeType_plane, plane, kv_unitScale);
	world->locked = false;
}

// Contacts and sensor visitors

int32_t kvShape_GetSensorCapacity(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape == nullptr || world->locked || shape->sensorIndex == -1)
	{
		return 0;
	}
	// The count from the last sensor pass. Shapes that are not sensors return 0, as does every
	// shape while the world is locked.
	return world->sensors.data[shape->sensorIndex].currentVisitors.count;
}

int32_t kvShape_GetSensorData(kvShapeId shapeId, kvShapeId* visitorIds, int32_t capacity)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (visitorIds == nullptr && capacity > 0)
	{
		kvLog("kvShape_GetSensorData: visitorIds is null");
	}
	if (shape == nullptr || world->locked || shape->sensorIndex == -1 || visitorIds == nullptr)
	{
		return 0;
	}
	const kvSensorVisitorArray* visitors = &world->sensors.data[shape->sensorIndex].currentVisitors;
	int32_t count = kvMinInt(visitors->count, capacity);
	for (int32_t i = 0; i < count; ++i)
	{
		// A visitor is stored by slot index, so the handle gets the usual one added. The ids
		// reflect the last sensor pass, and a caller should test each one before using it.
		const kvSensorVisitor* visitor = visitors->data + i;
		// The generation found with the visitor: a visitor destroyed since gives a stale id.
		visitorIds[i] = kvShapeId{ visitor->shapeId + 1, world->worldId, visitor->generation };
	}
	return count;
}

int32_t kvShape_GetContactCapacity(kvShapeId shapeId)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape == nullptr || world->locked || shape->sensorIndex != -1)
	{
		return 0;
	}
	// This counts all contacts of the body, not just this shape's touching ones. It is an upper
	// limit for sizing the array; kvShape_GetContactData often returns fewer.
	return world->bodies.data[shape->bodyId].contactCount;
}

int32_t kvShape_GetContactData(kvShapeId shapeId, kvContactData* contactData, int32_t capacity)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (contactData == nullptr && capacity > 0)
	{
		kvLog("kvShape_GetContactData: contactData is null");
	}
	if (shape == nullptr || world->locked || shape->sensorIndex != -1 || contactData == nullptr)
	{
		return 0;
	}

	const kvBody* body = world->bodies.data + shape->bodyId;
	int32_t count = 0;
	int32_t contactKey = body->headContactKey;
	// The walk covers the body's whole contact list and stops early once the array is full, so
	// contacts beyond the capacity are dropped without notice.
	while (contactKey != -1 && count < capacity)
	{
		const kvContact* contact = world->contacts.data + (contactKey >> 1);
		// The key is advanced before the filter, so skipped contacts do not stop the walk.
		contactKey = contact->edges[contactKey & 1].nextKey;
		bool ownContact = contact->shapeIdA == shape->id || contact->shapeIdB == shape->id;
		if (ownContact && (contact->flags & KV_CONTACT_TOUCHING) != 0)
		{
			kvContactData* data = contactData + count;
			data->contactId = kvMakeContactId(world, contact);
			data->shapeIdA = kvMakeShapeId(world, world->shapes.data + contact->shapeIdA);
			data->shapeIdB = kvMakeShapeId(world, world->shapes.data + contact->shapeIdB);
			// The manifold pointer is borrowed from the contact, not copied. It must be read
			// before the world steps or the contact is destroyed.
			data->manifolds = contact->manifolds;
			data->manifoldCount = contact->manifoldCount;
			count += 1;
		}
	}
	return count;
}

// Per-shape queries

kvCastOutput kvRayCastShape(const kvShape* shape, const kvRayCastInput* input, kvTransform transform)
{
	// The ray is moved into the shape's frame, cast there, and the answer is moved back. A rigid
	// transform keeps ratios along the ray, so the fraction needs no conversion.
	kvRayCastInput local;
	local.origin = kvInvTransformPoint(transform, input->origin);
	local.translation = kvInvRotateVector(transform.q, input->translation);
	local.maxFraction = input->maxFraction;

	kvCastOutput output = {};
	switch (shape->type)
	{
		case kvShapeType_capsule:
			output = kvRayCastCapsule(&shape->capsule, &local);
			break;
		case kvShapeType_compound:
			output = kvRayCastCompound(shape->compound, &local);
			break;
		case kvShapeType_heightField:
			output = kvRayCastHeightField(shape->heightField, &local);
			break;
		case kvShapeType_hull:
			output = kvRayCastHull(shape->hull, &local);
			break;
		case kvShapeType_mesh:
			output = kvRayCastMesh(&shape->mesh, &local);
			break;
		case kvShapeType_sphere:
			output = kvRayCastSphere(&shape->sphere, &local);
			break;
		case kvShapeType_cylinder:
			output = kvRayCastCylinder(&shape->cylinder, &local);
			break;
		case kvShapeType_plane:
			output = kvRayCastPlane(&shape->plane, &local);
			break;
		default:
			return output;
	}

	// Point and normal are converted differently: a normal is a direction and is just rotated. A
	// miss goes through here too, so a zero point turns into the transform's position and must not
	// be read as a hit.
	output.point = kvTransformPoint(transform, output.point);
	output.normal = kvRotateVector(transform.q, output.normal);
	return output;
}

kvCastOutput kvShapeCastShape(const kvShape* shape, const kvShapeCastInput* input, kvTransform transform)
{
	// The proxy is converted into this stack array, so local is valid only within this call.
	// Points beyond the array's size are left out by kvMakeLocalProxy.
	kvVec3 points[KV_MAX_PROXY_POINTS];
	kvShapeCastInput local;
	local.proxy = kvMakeLocalProxy(&input->proxy, points, transform);
	local.translation = kvInvRotateVector(transform.q, input->translation);
	local.maxFraction = input->maxFraction;
	local.canEncroach = input->canEncroach;

	kvCastOutput output = {};
	switch (shape->type)
	{
		case kvShapeType_capsule:
			output = kvShapeCastCapsule(&shape->capsule, &local);
			break;
		case kvShapeType_compound:
			output = kvShapeCastCompound(shape->compound, &local);
			break;
		case kvShapeType_heightField:
			output = kvShapeCastHeightField(shape->heightField, &local);
			break;
		case kvShapeType_hull:
			output = kvShapeCastHull(shape->hull, &local);
			break;
		case kvShapeType_mesh:
			output = kvShapeCastMesh(&shape->mesh, &local);
			break;
		case kvShapeType_sphere:
			output = kvShapeCastSphere(&shape->sphere, &local);
			break;
		case kvShapeType_cylinder:
			output = kvShapeCastCylinder(&shape->cylinder, &local);
			break;
		case kvShapeType_plane:
			output = kvShapeCastPlane(&shape->plane, &local);
			break;
		default:
			return output;
	}

	output.point = kvTransformPoint(transform, output.point);
	output.normal = kvRotateVector(transform.q, output.normal);
	return output;
}

bool kvOverlapShape(const kvShape* shape, const kvShapeProxy* proxy, kvTransform transform)
{
	// The overlap tests place the proxy in the geometry's frame themselves.
	switch (shape->type)
	{
		case kvShapeType_capsule:
			return kvOverlapCapsule(&shape->capsule, transform, proxy);
		case kvShapeType_compound:
			return kvOverlapCompound(shape->compound, transform, proxy);
		case kvShapeType_heightField:
			return kvOverlapHeightField(shape->heightField, transform, proxy);
		case kvShapeType_hull:
			return kvOverlapHull(shape->hull, transform, proxy);
		case kvShapeType_mesh:
			return kvOverlapMesh(&shape->mesh, transform, proxy);
		case kvShapeType_sphere:
			return kvOverlapSphere(&shape->sphere, transform, proxy);
		case kvShapeType_cylinder:
			return kvOverlapCylinder(&shape->cylinder, transform, proxy);
		case kvShapeType_plane:
			return kvOverlapPlane(&shape->plane, transform, proxy);
		default:
			return false;
	}
}

// A cylinder against the triangles of a mesh or height field, in the geometry's frame.
typedef struct kvSupportOverlapContext
{
	// The support shape is borrowed and must outlive the query; transform takes it into the
	// geometry's frame.
	const kvSupportShape* support;
	kvTransform transform;
	bool overlap;
} kvSupportOverlapContext;

static bool kvSupportOverlapFcn(int32_t triangleIndex, void* userContext, kvVec3 a, kvVec3 b, kvVec3 c)
{
	KV_UNUSED(triangleIndex);
	kvSupportOverlapContext* context = (kvSupportOverlapContext*)userContext;
	// A height field's walk goes on whatever the answer: a triangle found stays found.
	if (context->overlap)
	{
		return false;
	}
	kvVec3 corners[3] = { a, b, c };
	// The triangle is passed as a support shape of three points without radius. The query's
	// rounding sits in context->support.
	kvSupportShape triangle = { corners, 3, 0.0f, kvVec3_zero, 0.0f };
	kvDistanceOutput output =
		kvSupportDistance(&triangle, context->support, context->transform, true, kvVec3_zero, nullptr);
	// Shapes closer than a tenth of the slop count as touching. The same limit is used for convex
	// shapes and planes, so the answer does not depend on the kind of target.
	context->overlap = output.distance < 0.1f * KV_LINEAR_SLOP;
	return context->overlap == false;
}

// Whether a support shape posed by supportTransform touches a convex support shape or the
// triangles of a geometry posed by transform.
static bool kvOverlapSupportWith(const kvSupportShape* shape, kvTransform transform, const kvSupportShape* support,
								 kvTransform supportTransform)
{
	// kvInvMulTransforms expresses the support's pose in the first shape's frame, so the distance
	// is worked out in local coordinates.
	kvDistanceOutput output = kvSupportDistance(shape, support, kvInvMulTransforms(transform, supportTransform), true,
											   kvVec3_zero, nullptr);
	return output.distance < 0.1f * KV_LINEAR_SLOP;
}

// The cylinder rounded by rounding: the support radius for distances. The boxes that gather
// triangles grow by it and by the touching tolerance, so a triangle counts from the same distance
// as a convex shape does.
static bool kvOverlapShapeAndRoundedCylinder(const kvShape* shape, kvTransform transform, const kvCylinder* cylinder,
											 float rounding, kvTransform cylinderTransform)
{
	// The cylinder is kept sharp and the rounding is added as a support radius, so its points need
	// not be changed.
	kvSupportShape support = kvMakeCylinderSupport(cylinder);
	support.radius = rounding;
	const float reach = rounding + 0.1f * KV_LINEAR_SLOP;
	const kvVec3 grow = { reach, reach, reach };
	// Takes points from the cylinder's frame to the frame of the other shape. All cases except
	// compound children, which have poses of their own, work with it.
	kvTransform local = kvInvMulTransforms(transform, cylinderTransform);
	switch (shape->type)
	{
		case kvShapeType_capsule:
		case kvShapeType_hull:
		case kvShapeType_sphere:
		case kvShapeType_cylinder:
		{
			kvSupportShape a = kvMakeShapeSupport(shape);
			return kvOverlapSupportWith(&a, transform, &support, cylinderTransform);
		}
		case kvShapeType_plane:
		{
			// The plane's normal is turned into the cylinder's frame, where the support point
			// against it is the cylinder's lowest point above the plane. That point is brought
			// back and its height measured.
			kvVec3 n = kvInvRotateVector(local.q, shape->plane.normal);
			int32_t index;
			kvVec3 lowest = kvTransformPoint(local, kvGetSupportPoint(&support, kvNeg(n), &index));
			// With plane offset 0, a lowest point at 0.3 and a rounding of 0.2 the gap is 0.1. A
			// negative gap means the cylinder reaches into the half-space and also counts.
			return kvDot(shape->plane.normal, lowest) - shape->plane.offset - rounding < 0.1f * KV_LINEAR_SLOP;
		}
		case kvShapeType_mesh:
		case kvShapeType_heightField:
		{
			kvSupportOverlapContext context = { &support, local, false };
			// The box must be that of the cylinder in the geometry's frame, padded before the
			// query. Without the padding a triangle inside the touching distance but outside the
			// bare box would be missed.
			kvAABB box = kvComputeCylinderAABB(cylinder, local);
			box = kvAABB{ kvSub(box.lowerBound, grow), kvAdd(box.upperBound, grow) };
			if (shape->type == kvShapeType_mesh)
			{
				kvQueryMesh(&shape->mesh, kvSupportOverlapFcn, &context, box);
			}
			else
			{
				kvQueryHeightField(shape->heightField, kvSupportOverlapFcn, &context, box);
			}
			return context.overlap;
		}
		case kvShapeType_compound:
		{
			const kvCompound* compound = shape->compound;
			int32_t childCount = compound->capsuleCount + compound->hullCount + compound->meshCount + compound->sphereCount;
			for (int32_t i = 0; i < childCount; ++i)
			{
				// The child is a copy that lives for one round of the loop, and the support shape
				// built below points into it. Both are used up before the round ends.
				kvCompoundChild child = kvGetCompoundChild(compound, i);
				kvTransform childTransform = kvMulTransforms(transform, child.transform);
				kvSupportShape a = {};
				switch (child.type)
				{
					case kvShapeType_capsule:
						a = kvSupportShape{ &child.capsule.center1, 2, child.capsule.radius, kvVec3_zero, 0.0f };
						break;
					case kvShapeType_sphere:
						a = kvSupportShape{ &child.sphere.center, 1, child.sphere.radius, kvVec3_zero, 0.0f };
						break;
					case kvShapeType_hull:
						a = kvSupportShape{ kvGetHullPoints(child.hull), child.hull->vertexCount, 0.0f, kvVec3_zero, 0.0f };
						break;
					case kvShapeType_mesh:
					{
						kvTransform meshLocal = kvInvMulTransforms(childTransform, cylinderTransform);
						kvSupportOverlapContext context = { &support, meshLocal, false };
						kvAABB box = kvComputeCylinderAABB(cylinder, meshLocal);
						box = kvAABB{ kvSub(box.lowerBound, grow), kvAdd(box.upperBound, grow) };
						kvQueryMesh(&child.mesh, kvSupportOverlapFcn, &context, box);
						if (context.overlap)
						{
							return true;
						}
						// A mesh child has been decided above by its triangles, so the convex test
						// after the switch is skipped.
						continue;
					}
					default:
						continue;
				}
				if (kvOverlapSupportWith(&a, childTransform, &support, cylinderTransform))
				{
					return true;
				}
			}
			return false;
		}
		default:
			return false;
	}
}

bool kvOverlapShapeAndCylinder(const kvShape* shape, kvTransform transform, const kvShape* cylinder,
							   kvTransform cylinderTransform)
{
	// The shape version uses the cylinder as it is, without rounding.
	return kvOverlapShapeAndRoundedCylinder(shape, transform, &cylinder->cylinder, 0.0f, cylinderTransform);
}

int32_t kvCollideMover(kvPlaneResult* planes, int32_t capacity, const kvShape* shape, const kvCapsule* mover,
					   kvTransform transform)
{
	// The convex cases below write their plane without being told the capacity, so there must be
	// room for at least one.
	if (capacity <= 0)
	{
		return 0;
	}

	// The mover is brought into the shape's frame, which suits all the geometry tests. Its radius
	// is unaffected.
	kvCapsule local;
	local.center1 = kvInvTransformPoint(transform, mover->center1);
	local.center2 = kvInvTransformPoint(transform, mover->center2);
	local.radius = mover->radius;

	int32_t count = 0;
	switch (shape->type)
	{
		case kvShapeType_capsule:
			count = kvCollideMoverAndCapsule(planes, &shape->capsule, &local) ? 1 : 0;
			break;
		case kvShapeType_compound:
			count = kvCollideMoverAndCompound(planes, capacity, shape->compound, &local);
			break;
		case kvShapeType_heightField:
			count = kvCollideMoverAndHeightField(planes, capacity, shape->heightField, &local);
			break;
		case kvShapeType_hull:
			count = kvCollideMoverAndHull(planes, shape->hull, &local) ? 1 : 0;
			break;
		case kvShapeType_mesh:
			count = kvCollideMoverAndMesh(planes, capacity, &shape->mesh, &local);
			break;
		case kvShapeType_sphere:
			count = kvCollideMoverAndSphere(planes, &shape->sphere, &local) ? 1 : 0;
			break;
		case kvShapeType_cylinder:
			count = kvCollideMoverAndCylinder(planes, &shape->cylinder, &local) ? 1 : 0;
			break;
		case kvShapeType_plane:
			count = kvCollideMoverAndPlane(planes, &shape->plane, &local) ? 1 : 0;
			break;
		default:
			return 0;
	}

	for (int32_t i = 0; i < count; ++i)
	{
		// Normal and point go back to the caller's frame. The offset is a depth along the normal,
		// as in kvMakeMoverTrianglePlane, and is the same in both frames.
		planes[i].plane.normal = kvRotateVector(transform.q, planes[i].plane.normal);
		planes[i].point = kvTransformPoint(transform, planes[i].point);
	}
	return count;
}

uint64_t kvGetShapeHitMaterialId(const kvShape* shape, int32_t materialIndex)
{
	// With a single inline material the index does not matter, so it is not looked at.
	if (shape->materials == nullptr || shape->materialCount <= 0)
	{
		return shape->material.userMaterialId;
	}
	// Geometry material numbers beyond the shape's table take its last entry.
	int32_t index = materialIndex < 0 ? 0 : kvMinInt(materialIndex, shape->materialCount - 1);
	return shape->materials[index].userMaterialId;
}

// Closest points. Convex geometry goes to the distance routine; meshes and height fields search
// their triangles in a box around the target that doubles until it holds a triangle at least as
// close as the box's half size, so no nearer triangle can lie outside it.

typedef struct kvClosestSearch
{
	// The target and the best point must be in the same frame as the geometry passed in.
	// bestDistance can only fall during a search, which lets several children or triangles share
	// one search.
	kvVec3 target;
	float bestDistance;
	kvVec3 bestPoint;
} kvClosestSearch;

// Closest point of a point-cloud proxy placed by transform; radii included.
static void kvUpdateClosestConvex(kvClosestSearch* search, kvShapeProxy proxy, kvTransform transform)
{
	kvDistanceInput input = {};
	input.proxyA = proxy;
	input.proxyB = kvShapeProxy{ &search->target, 1, 0.0f };
	// The target plays the part of shape B and the distance routine wants B's pose in A's frame,
	// hence the inverse. The answer comes back in A's frame and is moved out again below.
	input.transform = kvInvertTransform(transform);
	input.useRadii = true;
	kvSimplexCache cache = {};
	kvDistanceOutput output = kvShapeDistance(&input, &cache, nullptr, 0);
	// The comparison is strict, so among equally close candidates the first one found is kept.
	if (output.distance < search->bestDistance)
	{
		search->bestDistance = output.distance;
		search->bestPoint = kvTransformPoint(transform, output.pointA);
	}
}

static bool kvClosestTriangleFcn(int32_t triangleIndex, void* context, kvVec3 a, kvVec3 b, kvVec3 c)
{
	KV_UNUSED(triangleIndex);
	kvVec3 corners[3] = { a, b, c };
	// The corners arrive in the same frame as the target, so no transform is needed. All triangles
	// in the box are visited, because a later one may be closer.
	kvUpdateClosestConvex((kvClosestSearch*)context, kvShapeProxy{ corners, 3, 0.0f }, kvTransform_identity);
	return true;
}

// Mesh when heightField is null; target and answer in the geometry's frame.
static void kvUpdateClosestTriangles(kvClosestSearch* search, const kvScaledMesh* mesh, const kvHeightField* heightField)
{
	kvAABB bounds = heightField != nullptr ? kvComputeHeightFieldAABB(heightField, kvTransform_identity)
										   : kvComputeMeshAABB(mesh->mesh, mesh->scale, kvTransform_identity);
	// Clamping the target to the bounds gives their nearest point. No triangle can be closer than
	// that, so the search box need not start smaller.
	kvVec3 nearest = kvMax(bounds.lowerBound, kvMin(search->target, bounds.upperBound));
	kvVec3 farthest = kvMax(kvAbs(kvSub(bounds.lowerBound, search->target)), kvAbs(kvSub(bounds.upperBound, search->target)));
	// Beyond this reach the box holds the whole geometry.
	float reach = kvLength(farthest);
	// A target inside the bounds is at distance 0, and doubling 0 would go on for ever; the slop
	// gives the box a size to grow from.
	float size = kvMaxFloat(kvDistance(nearest, search->target), KV_LINEAR_SLOP);
	for (;;)
	{
		// The box is no larger than the best distance known, as nothing beyond could improve it.
		// When a compound passes in a close result from another child, one small query settles the
		// matter.
		float half = kvMinFloat(size, search->bestDistance);
		kvVec3 r = { half, half, half };
		kvAABB box = { kvSub(search->target, r), kvAdd(search->target, r) };
		if (heightField != nullptr)
		{
			kvQueryHeightField(heightField, kvClosestTriangleFcn, search, box);
		}
		else
		{
			kvQueryMesh(mesh, kvClosestTriangleFcn, search, box);
		}
		// Say the bounds are 3 away and the nearest triangle 5. The first box of half size 3 holds
		// nothing and the next of 6 finds it, and 5 <= 6 ends the search. A triangle found at 4 in
		// a corner of the first box is not final, so a box of half size 4 is searched too. The
		// reach ends the loop when no triangle is found at all.
		if (search->bestDistance <= half || half >= reach)
		{
			return;
		}
		size = 2.0f * half;
	}
}

static void kvUpdateClosestChild(kvClosestSearch* search, const kvCompoundChild* child)
{
	switch (child->type)
	{
		case kvShapeType_capsule:
			kvUpdateClosestConvex(search, kvShapeProxy{ &child->capsule.center1, 2, child->capsule.radius },
								  child->transform);
			break;
		case kvShapeType_sphere:
			kvUpdateClosestConvex(search, kvShapeProxy{ &child->sphere.center, 1, child->sphere.radius }, child->transform);
			break;
		case kvShapeType_hull:
			kvUpdateClosestConvex(search, kvShapeProxy{ kvGetHullPoints(child->hull), child->hull->vertexCount, 0.0f },
								  child->transform);
			break;
		case kvShapeType_mesh:
		{
			// A mesh child is searched in its own frame, starting from the best distance so far.
			// Distances carry over because the child's transform is rigid.
			kvClosestSearch local = { kvInvTransformPoint(child->transform, search->target), search->bestDistance,
									  kvVec3_zero };
			kvUpdateClosestTriangles(&local, &child->mesh, nullptr);
			// The local best point starts as a zero vector, so it is taken over only when this
			// child really came closer.
			if (local.bestDistance < search->bestDistance)
			{
				search->bestDistance = local.bestDistance;
				search->bestPoint = kvTransformPoint(child->transform, local.bestPoint);
			}
			break;
		}
		default:
			break;
	}
}

// Gives the distance from a target to the shape's surface and the nearest point, both for the
// posed shape. The target and the point written are in the frame the transform leads to. Each case
// works in whichever frame suits it and converts the point back at the end.
float kvShapeClosestPoint(const kvShape* shape, kvTransform transform, kvVec3 target, kvVec3* closestPoint)
{
	// The distance starts at the float maximum so that any candidate beats it. If no case applies,
	// the transform's position is returned together with that maximum.
	kvClosestSearch search = { target, KV_FLT_MAX, transform.p };
	switch (shape->type)
	{
		case kvShapeType_capsule:
		case kvShapeType_sphere:
		case kvShapeType_hull:
			kvUpdateClosestConvex(&search, kvMakeShapeProxy(shape), transform);
			break;
		case kvShapeType_cylinder:
		{
			kvSupportShape cylinder = kvMakeCylinderSupport(&shape->cylinder);
			kvSupportShape point = { &search.target, 1, 0.0f, kvVec3_zero, 0.0f };
			kvDistanceOutput output =
				kvSupportDistance(&cylinder, &point, kvInvertTransform(transform), true, kvVec3_zero, nullptr);
			search.bestDistance = output.distance;
			search.bestPoint = kvTransformPoint(transform, output.pointA);
			break;
		}
		case kvShapeType_plane:
		{
			kvVec3 local = kvInvTransformPoint(transform, target);
			float height = kvDot(shape->plane.normal, local) - shape->plane.offset;
			// Inside the half-space the point is its own closest point.
			search.bestDistance = kvMaxFloat(height, 0.0f);
			// With the local target 3 above the plane the point is moved down by 3 along the
			// normal. At or below the plane the distance is 0 and the target itself comes back.
			search.bestPoint = kvTransformPoint(transform, kvMulSub(local, search.bestDistance, shape->plane.normal));
			break;
		}
		case kvShapeType_mesh:
		case kvShapeType_heightField:
		{
			search.target = kvInvTransformPoint(transform, target);
			const kvHeightField* heightField = shape->type == kvShapeType_heightField ? shape->heightField : nullptr;
			// When a height field is given the mesh argument is not read, so passing its address
			// for both kinds does no harm.
			kvUpdateClosestTriangles(&search, &shape->mesh, heightField);
			search.bestPoint = kvTransformPoint(transform, search.bestPoint);
			break;
		}
		case kvShapeType_compound:
		{
			const kvCompound* compound = shape->compound;
			search.target = kvInvTransformPoint(transform, target);
			int32_t childCount = compound->capsuleCount + compound->hullCount + compound->meshCount + compound->sphereCount;
			// All children share one search in the compound's frame, so each child has to beat the
			// best of those before it.
			for (int32_t i = 0; i < childCount; ++i)
			{
				kvCompoundChild child = kvGetCompoundChild(compound, i);
				kvUpdateClosestChild(&search, &child);
			}
			search.bestPoint = kvTransformPoint(transform, search.bestPoint);
			break;
		}
		default:
			break;
	}
	*closestPoint = search.bestPoint;
	return search.bestDistance;
}

// Query input checks and the query filter, shared by the world and body queries.

// The proxy as queried: at most its first 128 points, at least one, all finite.
bool kvMakeQueryProxy(kvShapeProxy* out, const kvShapeProxy* proxy, const char* name)
{
	if (proxy == nullptr || proxy->points == nullptr || proxy->count <= 0)
	{
		kvLog("%s: proxy without points", name);
		return false;
	}
	// Just the points that will be used are checked; a bad value beyond the limit goes unnoticed
	// because it is cut off. The result borrows the caller's point array rather than copying it.
	int32_t count = kvMinInt(proxy->count, KV_MAX_PROXY_POINTS);
	bool finite = kvIsValidFloat(proxy->radius) && proxy->radius >= 0.0f;
	for (int32_t i = 0; i < count && finite; ++i)
	{
		finite = kvIsValidVec3(proxy->points[i]);
	}
	if (finite == false)
	{
		kvLog("%s: proxy point or radius is not finite", name);
		return false;
	}
	*out = kvShapeProxy{ proxy->points, count, proxy->radius };
	return true;
}

// A mover may have radius 0 or coinciding centres, unlike a capsule shape, whose radius must be
// positive. What matters is that every value is finite.
bool kvIsValidQueryMover(const kvCapsule* mover, const char* name)
{
	if (mover == nullptr)
	{
		kvLog("%s: mover is null", name);
		return false;
	}
	if (kvIsValidVec3(mover->center1) == false || kvIsValidVec3(mover->center2) == false ||
		kvIsValidFloat(mover->radius) == false || mover->radius < 0.0f)
	{
		kvLog("%s: mover is not finite", name);
		return false;
	}
	return true;
}

kvCastOutput kvShape_RayCast(kvShapeId shapeId, kvVec3 origin, kvVec3 translation)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape == nullptr)
	{
		kvLog("kvShape_RayCast: invalid shape id");
		return kvCastOutput{};
	}
	if (kvIsValidVec3(origin) == false || kvIsValidVec3(translation) == false)
	{
		kvLog("kvShape_RayCast: origin or translation is not finite");
		return kvCastOutput{};
	}

	// Relative to the ray origin, so the answer keeps its precision far from the world origin.
	kvTransform transform = kvGetBodyTransform(world, shape->bodyId);
	// Moving the shape by minus the origin lets the ray start at zero. The point found is relative
	// to the origin as well and gets it added back below.
	transform.p = kvSub(transform.p, origin);
	kvRayCastInput input = { kvVec3_zero, translation, 1.0f };
	kvCastOutput output = kvRayCastShape(shape, &input, transform);
	output.point = kvAdd(output.point, origin);
	return output;
}

kvVec3 kvShape_GetClosestPoint(kvShapeId shapeId, kvVec3 target)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape == nullptr)
	{
		kvLog("kvShape_GetClosestPoint: invalid shape id");
		return kvVec3_zero;
	}
	if (kvIsValidVec3(target) == false)
	{
		kvLog("kvShape_GetClosestPoint: target is not finite");
		return kvVec3_zero;
	}

	kvTransform transform = kvGetBodyTransformQuick(world, world->bodies.data + shape->bodyId);
	// The same shift as in the ray cast: the target becomes the zero vector and the closest point
	// is found relative to it.
	transform.p = kvSub(transform.p, target);
	kvVec3 point;
	kvShapeClosestPoint(shape, transform, kvVec3_zero, &point);
	return kvAdd(point, target);
}

bool kvShape_OverlapProxy(kvShapeId shapeId, kvVec3 origin, const kvShapeProxy* proxy)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape == nullptr)
	{
		kvLog("kvShape_OverlapProxy: shapeId is not a live shape");
		return false;
	}
	kvShapeProxy local;
	if (kvMakeQueryProxy(&local, proxy, "kvShape_OverlapProxy") == false)
	{
		return false;
	}
	if (kvIsValidVec3(origin) == false)
	{
		kvLog("kvShape_OverlapProxy: origin is not finite");
		return false;
	}
	// A locked world answers false without a log line, so the result does not prove that nothing
	// overlaps.
	if (world->locked)
	{
		return false;
	}
	kvTransform transform = kvGetBodyTransform(world, shape->bodyId);
	// The proxy's points are relative to the origin, so the body is moved into that frame and the
	// proxy can stay as it is.
	transform.p = kvSub(transform.p, origin);
	return kvOverlapShape(shape, &local, transform);
}

// The checks both contact queries share; null with one log line when the call is refused, and
// null without one while the world steps or nothing may be written.
static kvWorld* kvGetContactQueryWorld(kvShape** shapeOut, kvShapeId shapeId, float maxSeparation, kvVec3 origin,
									   kvManifold* manifolds, int32_t capacity, const char* name)
{
	kvWorld* world = nullptr;
	*shapeOut = kvGetLiveShape(&world, shapeId);
	if (*shapeOut == nullptr)
	{
		kvLog("%s: shapeId is not a live shape", name);
		return nullptr;
	}
	if (capacity < 0 || (capacity > 0 && manifolds == nullptr))
	{
		// When both faults are present, the message names the null pointer.
		kvLog("%s: %s", name, manifolds == nullptr ? "manifolds is null" : "capacity is negative");
		return nullptr;
	}
	if (kvIsValidVec3(origin) == false || kvIsValidFloat(maxSeparation) == false)
	{
		kvLog("%s: origin or separation is not finite", name);
		return nullptr;
	}
	// No room for results and a locked world are ordinary cases and not mistakes, so null is
	// returned quietly. The callers turn null into a count of 0.
	return capacity == 0 || world->locked ? nullptr : world;
}

int32_t kvShape_CollideShape(kvShapeId shapeId, kvShapeId queryShapeId, kvTransform queryBodyTransform,
							 float maxSeparation, kvVec3 origin, kvManifold* manifolds, int32_t capacity)
{
	kvShape* shape = nullptr;
	kvWorld* world =
		kvGetContactQueryWorld(&shape, shapeId, maxSeparation, origin, manifolds, capacity, "kvShape_CollideShape");
	if (world == nullptr)
	{
		return 0;
	}
	kvWorld* queryWorld = nullptr;
	const kvShape* query = kvGetLiveShape(&queryWorld, queryShapeId);
	// Handles of two worlds must not be mixed, since the collision uses the data of a single
	// world.
	if (query == nullptr || queryWorld != world)
	{
		kvLog("kvShape_CollideShape: queryShapeId is not a live shape of the same world");
		return 0;
	}
	if (kvIsValidTransform(queryBodyTransform) == false)
	{
		kvLog("kvShape_CollideShape: query body transform is not finite");
		return 0;
	}

	// Both poses are taken relative to the origin, so the manifolds come out relative to it as
	// well.
	kvTransform queryTransform = { kvSub(queryBodyTransform.p, origin), queryBodyTransform.q };
	kvTransform transform = kvGetBodyTransform(world, shape->bodyId);
	transform.p = kvSub(transform.p, origin);
	return kvCollideQueryShape(world, query, queryTransform, shape, transform, maxSeparation, manifolds, capacity);
}

// The rounding moves the query's surface towards the other shape by its radius; only points
// within the separation asked for stay.
static int32_t kvRoundQueryManifolds(kvManifold* manifolds, int32_t count, float rounding, float maxSeparation)
{
	int32_t kept = 0;
	for (int32_t i = 0; i < count; ++i)
	{
		// Works on copies and writes back only what is kept. The write positions never run ahead
		// of the read positions, so the array can be packed in place.
		kvManifold m = manifolds[i];
		int32_t points = 0;
		for (int32_t j = 0; j < m.pointCount; ++j)
		{
			kvManifoldPoint p = m.points[j];
			p.separation -= rounding;
			// The contact point lies midway between the two surfaces. When one surface moves by
			// the rounding, the middle moves by half of it: a separation of 0.3 with a rounding of
			// 0.2 becomes 0.1, and the anchor shifts by 0.1 along the normal.
			p.anchorA = kvMulAdd(p.anchorA, 0.5f * rounding, m.normal);
			p.anchorB = p.anchorA;
			// A point exactly at the limit is dropped. The test runs with a rounding of 0 too, so
			// all queries through here follow the same rule.
			if (p.separation < maxSeparation)
			{
				m.points[points++] = p;
			}
		}
		m.pointCount = points;
		// A manifold that has lost all its points is left out, so the count returned can be lower
		// than the number found.
		if (points > 0)
		{
			manifolds[kept++] = m;
		}
	}
	return kept;
}

int32_t kvShape_CollideProxy(kvShapeId shapeId, const kvShapeProxy* proxy, float maxSeparation, kvVec3 origin,
							 kvManifold* manifolds, int32_t capacity)
{
	kvShape* shape = nullptr;
	kvWorld* world =
		kvGetContactQueryWorld(&shape, shapeId, maxSeparation, origin, manifolds, capacity, "kvShape_CollideProxy");
	kvShapeProxy local;
	// The world is tested first, so a call that was already refused does not log a second problem
	// about its proxy.
	if (world == nullptr || kvMakeQueryProxy(&local, proxy, "kvShape_CollideProxy") == false)
	{
		return 0;
	}

	// One point is a sphere, two a capsule, more the hull of the points rounded by the radius.
	kvShape query;
	// The query shape lives on the stack and is not part of the world. Zeroing leaves its material
	// array null, so the single inline material set next is the one used.
	memset(&query, 0, sizeof(query));
	query.material = kvDefaultSurfaceMaterial();
	query.materialCount = 1;
	kvHull* hull = nullptr;
	float rounding = 0.0f;
	if (local.count == 1)
	{
		// Sphere and capsule carry the radius as their own, so the rounding stays 0 and no
		// correction is made afterwards.
		query.type = kvShapeType_sphere;
		query.sphere = kvSphere{ local.points[0], local.radius };
	}
	else if (local.count == 2)
	{
		query.type = kvShapeType_capsule;
		query.capsule = kvCapsule{ local.points[0], local.points[1], local.radius };
	}
	else
	{
		// A temporary hull owned by this function. Points that do not form a hull give null, and
		// the query then finds nothing.
		hull = kvCreateHull(local.points, local.count, KV_HULL_MAX_VERTICES);
		if (hull == nullptr)
		{
			return 0;
		}
		query.type = kvShapeType_hull;
		query.hull = hull;
		rounding = local.radius;
	}

	kvTransform transform = kvGetBodyTransform(world, shape->bodyId);
	transform.p = kvSub(transform.p, origin);
	// The hull is sharp here, so its true surface is one rounding nearer. The limit is raised by
	// that amount, or points that come into range through the rounding would be lost. With a limit
	// of 0.1 and a radius of 0.2 contacts up to 0.3 are gathered and then cut back.
	int32_t count = kvCollideQueryShape(world, &query, kvTransform_identity, shape, transform, maxSeparation + rounding,
										manifolds, capacity);
	int32_t kept = kvRoundQueryManifolds(manifolds, count, rounding, maxSeparation);
	if (hull != nullptr)
	{
		// The query is over and the manifolds are in the caller's array, so the temporary hull can
		// go. Every way out after its creation has to pass here.
		kvDestroyHull(hull);
	}
	return kept;
}

// The query cylinder relative to the origin and its rounding radius, refused with one log line.
static bool kvIsValidQueryCylinder(const kvCylinder* cylinder, float radius, const char* name)
{
	// The null test comes first because kvCheckGeometry reads the cylinder. A rounding radius of 0
	// is allowed and means a sharp cylinder, although the cylinder's own radius must be positive.
	const char* problem = cylinder == nullptr ? "cylinder is null"
											  : kvCheckGeometry(cylinder, kvShapeType_cylinder, false, kv_unitScale,
																kv_identityTransform);
	if (problem == nullptr && (kvIsValidFloat(radius) == false || radius < 0.0f))
	{
		problem = "radius is negative or not finite";
	}
	if (problem != nullptr)
	{
		kvLog("%s: %s", name, problem);
		return false;
	}
	return true;
}

bool kvShape_OverlapCylinder(kvShapeId shapeId, kvVec3 origin, const kvCylinder* cylinder, float radius)
{
	kvWorld* world = nullptr;
	kvShape* shape = kvGetLiveShape(&world, shapeId);
	if (shape == nullptr)
	{
		kvLog("kvShape_OverlapCylinder: shapeId is not a live shape");
		return false;
	}
	if (kvIsValidQueryCylinder(cylinder, radius, "kvShape_OverlapCylinder") == false)
	{
		return false;
	}
	if (kvIsValidVec3(origin) == false)
	{
		kvLog("kvShape_OverlapCylinder: origin is not finite");
		return false;
	}
	if (world->locked)
	{
		return false;
	}
	kvTransform transform = kvGetBodyTransform(world, shape->bodyId);
	transform.p = kvSub(transform.p, origin);
	// The cylinder is already relative to the origin, like the shape's shifted transform, so its
	// own pose is the identity.
	return kvOverlapShapeAndRoundedCylinder(shape, transform, cylinder, radius, kvTransform_identity);
}

int32_t kvShape_CollideCylinder(kvShapeId shapeId, const kvCylinder* cylinder, float radius, float maxSeparation,
								kvVec3 origin, kvManifold* manifolds, int32_t capacity)
{
	kvShape* shape = nullptr;
	kvWorld* world =
		kvGetContactQueryWorld(&shape, shapeId, maxSeparation, origin, manifolds, capacity, "kvShape_CollideCylinder");
	if (world == nullptr || kvIsValidQueryCylinder(cylinder, radius, "kvShape_CollideCylinder") == false)
	{
		return 0;
	}

	// A cylinder shape without a place in the world, holding what the collision needs: type,
	// geometry and one inline material.
	kvShape query;
	memset(&query, 0, sizeof(query));
	query.material = kvDefaultSurfaceMaterial();
	query.materialCount = 1;
	query.type = kvShapeType_cylinder;
	query.cylinder = *cylinder;

	kvTransform transform = kvGetBodyTransform(world, shape->bodyId);
	transform.p = kvSub(transform.p, origin);
	// The cylinder is collided without its rounding, and the limit is raised by the radius to make
	// up for it. kvRoundQueryManifolds then corrects the separations and drops what lies outside
	// the limit asked for.
	int32_t count = kvCollideQueryShape(world, &query, kvTransform_identity, shape, transform, maxSeparation + radius,
										manifolds, capacity);
	return kvRoundQueryManifolds(manifolds, count, radius, maxSeparation);
}
