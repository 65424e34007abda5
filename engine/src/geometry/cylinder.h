// Internal interface of the cylinder geometry: the measures the cylinder's queries and its contact
// routines share.
#pragma once

#include "kelvo/collision.h"

// The cylinder's frame quantities: centre, unit axis from center1 to center2, half length.
typedef struct kvCylinderAxis
{
	kvVec3 center;
	kvVec3 axis;
	float halfLength;
	float radius;
} kvCylinderAxis;

kvCylinderAxis kvGetCylinderAxis(const kvCylinder* cylinder);

// Finite centres more than a tenth of the linear slop apart, a positive finite radius.
bool kvIsValidCylinder(const kvCylinder* cylinder);

// Half extents of the rim disc of a unit axis on each world axis: radius sqrt(1 - axis_i^2).
kvVec3 kvGetDiscExtents(kvVec3 axis, float radius);

// The rounding of the core that the contact routines run GJK on: a linear slop, less for a small
// cylinder. Resting overlaps stay within it, so the cores keep a distance and a normal; the rim the
// core gives up (0.42 of the rounding) is too little to move a normal far.
float kvGetCylinderCoreRounding(const kvCylinder* cylinder);

// How far a point inside (or on) the cylinder travels along the unit direction before it leaves
// the cylinder; 0 for a point outside.
float kvGetCylinderExitDistance(const kvCylinderAxis* c, kvVec3 point, kvVec3 direction);

// The point of the solid cylinder nearest to a point; the point itself when it is inside.
kvVec3 kvGetCylinderClosestPoint(const kvCylinderAxis* c, kvVec3 point);

// Distance between the cylinder and the proxy (rounded), closest points and normal from the
// cylinder to the proxy, both in the cylinder's frame.
kvDistanceOutput kvCylinderProxyDistance(const kvCylinder* cylinder, const kvShapeProxy* proxy);
