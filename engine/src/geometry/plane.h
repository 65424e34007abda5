// Internal interface of the plane geometry.
#pragma once

#include "kelvo/collision.h"

// Half the width of the plane's bounds in the plane, and their depth below it: far beyond any place
// a float level can hold a body, yet finite, so the trees keep measurable boxes.
#define KV_PLANE_EXTENT (1.0e9f * kvGetLengthUnitsPerMeter())

// The plane in the frame of a body posed by target, from a plane posed by source; offsets are taken
// relative to the target's origin so they keep their precision far from the world origin.
kvPlane kvGetPlaneInFrame(const kvPlane* plane, kvTransform source, kvTransform target);

typedef struct kvSupportShape kvSupportShape;

// Time of impact of a convex shape following its sweep against a plane standing where its own sweep
// starts: the states, fraction, point and normal of kvTimeOfImpact.
kvTOIOutput kvPlaneTimeOfImpact(const kvPlane* plane, const kvSweep* sweepA, const kvSupportShape* shapeB,
								const kvSweep* sweepB, float maxFraction);
