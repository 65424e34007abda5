// Internal interface of the sphere geometry.
#pragma once

#include "kelvo/collision.h"

// The push-out plane of a mover from a sphere or capsule: corePoint and moverPoint are the closest
// points of the geometry's core and the mover's axis, totalRadius both radii. A mover whose axis runs
// through the core is pushed sideways, perpendicular to its axis (+y for a mover no longer than the
// linear slop). False when the two are farther apart than totalRadius.
bool kvMakeMoverCorePlane(kvPlaneResult* result, kvVec3 corePoint, kvVec3 moverPoint, float totalRadius,
						  const kvCapsule* mover);
