// Table runner for the mover planes of one convex geometry: each case checks the hit, the whole
// plane and the whole reference point, and a failure names the case.
#pragma once

#include "kelvo/collision.h"

#include <gtest/gtest.h>

struct MoverPlaneCase
{
	const char* name;
	kvCapsule mover;
	bool hit;
	kvVec3 normal;
	float offset;
	// On the geometry's core.
	kvVec3 point;
};

// collide(&result, &mover) -> bool, as kvCollideMoverAndSphere and kvCollideMoverAndCapsule are
// with their geometry bound. A point tolerance of 0 demands the exact point.
template <typename Collide, size_t N>
void ExpectMoverPlanes(const MoverPlaneCase (&cases)[N], Collide collide, float tolerance = 1e-6f,
					   float pointTolerance = 1e-6f)
{
	for (const MoverPlaneCase& c : cases)
	{
		kvPlaneResult result = {};
		bool hit = collide(&result, &c.mover);
		EXPECT_EQ(hit, c.hit) << c.name;
		if (hit == false)
		{
			continue;
		}
		EXPECT_NEAR(result.plane.normal.x, c.normal.x, tolerance) << c.name;
		EXPECT_NEAR(result.plane.normal.y, c.normal.y, tolerance) << c.name;
		EXPECT_NEAR(result.plane.normal.z, c.normal.z, tolerance) << c.name;
		EXPECT_NEAR(result.plane.offset, c.offset, tolerance) << c.name;
		EXPECT_NEAR(result.point.x, c.point.x, pointTolerance) << c.name;
		EXPECT_NEAR(result.point.y, c.point.y, pointTolerance) << c.name;
		EXPECT_NEAR(result.point.z, c.point.z, pointTolerance) << c.name;
	}
}
