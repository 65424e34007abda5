// Internal interface of the sphere geometry.
#pragma once

#include "kelvo/collision.h"

// Sideways push direction for a mover whose axis runs through the geometry's core: perpendicular
// to the mover's axis, or +y for a mover no longer than the linear slop.
kvVec3 kvGetMoverPerpendicular(const kvCapsule* mover);
