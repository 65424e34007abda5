/*
 * Checks the default definitions for worlds, bodies, shapes, debug drawing, filters and surface
 * materials against fixed expected values. The first test reads them at a length scale of 1. The
 * second raises the global scale to 100 before it asks for them, since the defaults are worked out
 * when requested. The fixture puts the scale back after every test, so the order of the tests does
 * not matter. The last test compares definitions byte by byte, because equal values with different
 * padding would not be enough.
 */
#include "kv_test.h"

#include "kelvo/types.h"

#include <cstring>

class DefaultsTest : public KelvoTest
{
protected:
	void TearDown() override
	{
		// The scale is global. Restoring it here rather than in the test body also covers a test
		// that ends early.
		kvSetLengthUnitsPerMeter(1.0f);
		KelvoTest::TearDown();
	}
};

TEST_F(DefaultsTest, DefaultsAtUnitScale)
{
	kvWorldDef world = kvDefaultWorldDef();
	EXPECT_TRUE(kvVec3_IsEqual(world.gravity, kvVec3{ 0.0f, -10.0f, 0.0f }));
	EXPECT_EQ(world.contactHertz, 30.0f);
	EXPECT_EQ(world.contactDampingRatio, 10.0f);
	EXPECT_EQ(world.contactPushSpeed, 3.0f);
	EXPECT_EQ(world.maximumLinearSpeed, 400.0f);
	EXPECT_TRUE(world.enableSleep && world.enableContinuous);
	EXPECT_EQ(world.workerCount, 0);
	EXPECT_EQ(world.addTaskFcn, nullptr);
	EXPECT_EQ(world.capacities.contactCapacity, 0);

	kvBodyDef body = kvDefaultBodyDef();
	EXPECT_EQ(body.type, kvBodyType_static);
	EXPECT_TRUE(kvQuat_IsEqual(body.rotation, kvQuat_identity));
	EXPECT_EQ(body.gravityScale, 1.0f);
	EXPECT_FLOAT_EQ(body.sleepThreshold, 0.05f);
	EXPECT_TRUE(body.enableSleep && body.isAwake && body.isEnabled && body.enableContactRecycling);
	EXPECT_FALSE(body.isBullet || body.allowFastRotation || body.motionLocks.linearX || body.motionLocks.angularZ);

	kvShapeDef shape = kvDefaultShapeDef();
	EXPECT_EQ(shape.density, 1000.0f);
	EXPECT_EQ(shape.explosionScale, 1.0f);
	EXPECT_EQ(shape.material.friction, 0.6f);
	EXPECT_TRUE(shape.forcePairCreation && shape.updateBodyMass && shape.enableMeshSpeculation);
	EXPECT_FALSE(shape.isSensor || shape.enableContactEvents || shape.enableSensorEvents);

	// All three definitions carry the same marker.
	EXPECT_EQ(world.defMarker, body.defMarker);
	EXPECT_EQ(body.defMarker, shape.defMarker);
	// A marker other than 0 lets a definition from these functions be told apart from one that was
	// merely zeroed.
	EXPECT_NE(world.defMarker, 0);

	kvDebugDraw draw = kvDefaultDebugDraw();
	EXPECT_EQ(draw.drawingBounds.lowerBound.x, -100.0f);
	EXPECT_EQ(draw.drawingBounds.upperBound.z, 100.0f);
	EXPECT_EQ(draw.forceScale, 1.0f);
	EXPECT_FALSE(draw.drawShapes || draw.drawIslands);
	EXPECT_EQ(draw.DrawStringFcn, &kvEmptyDrawString);
	// The default callbacks must be callable as they stand, even with null arguments, so a user
	// can replace only some of them.
	draw.DrawShapeFcn(nullptr, kvTransform_identity, 0, nullptr);
	draw.DrawStringFcn(kvVec3_zero, "x", 0, nullptr);
}

// Lengths and speeds grow with the scale, so a push speed of 3 becomes 300 and a sleep threshold
// of 0.05 becomes 5. Density is per volume and shrinks with the cube: 1000 / 100^3 = 0.001.
TEST_F(DefaultsTest, DefaultsFollowTheLengthScale)
{
	kvSetLengthUnitsPerMeter(100.0f);
	kvWorldDef world = kvDefaultWorldDef();
	EXPECT_FLOAT_EQ(world.restitutionThreshold, 100.0f);
	EXPECT_FLOAT_EQ(world.hitEventThreshold, 100.0f);
	EXPECT_FLOAT_EQ(world.contactPushSpeed, 300.0f);
	EXPECT_FLOAT_EQ(world.maximumLinearSpeed, 40000.0f);
	EXPECT_FLOAT_EQ(kvDefaultShapeDef().density, 0.001f);
	EXPECT_FLOAT_EQ(kvDefaultBodyDef().sleepThreshold, 5.0f);
	kvDebugDraw draw = kvDefaultDebugDraw();
	EXPECT_FLOAT_EQ(draw.drawingBounds.lowerBound.y, -10000.0f);
	EXPECT_FLOAT_EQ(draw.drawingBounds.upperBound.x, 10000.0f);
}

TEST_F(DefaultsTest, FiltersCollideWithEverything)
{
	kvFilter filter = kvDefaultFilter();
	EXPECT_EQ(filter.categoryBits, UINT64_MAX);
	EXPECT_EQ(filter.maskBits, UINT64_MAX);
	EXPECT_EQ(filter.groupIndex, 0);
	kvQueryFilter query = kvDefaultQueryFilter();
	EXPECT_EQ(query.categoryBits, UINT64_MAX);
	EXPECT_EQ(query.maskBits, UINT64_MAX);
	EXPECT_EQ(query.tag, 0u);
	EXPECT_EQ(query.name, nullptr);
}

TEST_F(DefaultsTest, EqualMaterialsAreByteIdentical)
{
	// Materials are hashed and compared raw, padding included.
	kvSurfaceMaterial a = kvDefaultSurfaceMaterial();
	kvSurfaceMaterial b;
	// Fills the target with a pattern first, so any byte that the assignment leaves unwritten
	// shows up in the comparison.
	memset(&b, 0xAB, sizeof(b));
	b = kvDefaultSurfaceMaterial();
	EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);

	kvShapeDef s1 = kvDefaultShapeDef();
	kvShapeDef s2 = kvDefaultShapeDef();
	EXPECT_EQ(memcmp(&s1, &s2, sizeof(s1)), 0);
	kvWorldDef w1 = kvDefaultWorldDef();
	kvWorldDef w2 = kvDefaultWorldDef();
	EXPECT_EQ(memcmp(&w1, &w2, sizeof(w1)), 0);
}
