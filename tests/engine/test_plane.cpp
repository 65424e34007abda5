// The plane as the world's boundary: its queries meet the solid half-space, its bounds stay finite
// and thin, bodies rest on it however far from the origin a level puts them, and a pyramid stands
// on it as on a box floor.
#include "world_checker.h"

#include "kelvo/hull.h"

#include <cmath>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{

const float kStep = 1.0f / 60.0f;
const float kSlop = 0.005f;

kvWorldId MakeWorld()
{
	kvWorldDef def = kvDefaultWorldDef();
	def.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
	return kvCreateWorld(&def);
}

kvShapeId AddPlane(kvWorldId worldId, kvVec3 position, kvPlane plane)
{
	kvBodyId body = MakeBody(worldId, kvBodyType_static, position);
	kvShapeDef def = kvDefaultShapeDef();
	return kvCreatePlaneShape(body, &def, &plane);
}

kvBodyId AddBox(kvWorldId worldId, kvVec3 position)
{
	kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, position);
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(body, &def, &cube.base);
	return body;
}

// A pyramid of unit boxes on the ground at y = 0 around (x, z); the top box's id.
kvBodyId AddPyramid(kvWorldId worldId, int base, float x, float z)
{
	kvBodyId top = kv_nullBodyId;
	for (int layer = 0; layer < base; ++layer)
	{
		int n = base - layer;
		float offset = -0.5f * (float)(n - 1);
		for (int i = 0; i < n; ++i)
		{
			for (int k = 0; k < n; ++k)
			{
				top = AddBox(worldId, kvVec3{ x + offset + i, 0.5f + layer, z + offset + k });
			}
		}
	}
	return top;
}

class PlaneTest : public KelvoTest
{
};

} // namespace

// A level plane at y = 1 in its body's frame, the body at y = 1: the solid is all of y <= 2.
TEST_F(PlaneTest, QueriesMeetTheSolidHalfSpace)
{
	kvWorldId worldId = MakeWorld();
	kvShapeId plane = AddPlane(worldId, kvVec3{ 0.0f, 1.0f, 0.0f }, kvPlane{ kvVec3{ 0.0f, 2.0f, 0.0f }, 2.0f });
	ASSERT_TRUE(KV_IS_NON_NULL(plane));
	EXPECT_EQ(kvShape_GetPlane(plane).offset, 1.0f) << "a long normal is made unit, its offset with it";

	struct Ray
	{
		const char* name;
		kvVec3 origin, translation;
		bool hit;
		float fraction;
	};
	const Ray rays[] = {
		{ "down onto it", { 3.0f, 5.0f, -7.0f }, { 0.0f, -6.0f, 0.0f }, true, 0.5f },
		{ "aslant onto it", { 0.0f, 4.0f, 0.0f }, { 4.0f, -4.0f, 0.0f }, true, 0.5f },
		{ "from inside", { 0.0f, 1.0f, 0.0f }, { 0.0f, 5.0f, 0.0f }, true, 0.0f },
		{ "short of it", { 0.0f, 5.0f, 0.0f }, { 0.0f, -2.0f, 0.0f }, false, 0.0f },
		{ "away from it", { 0.0f, 5.0f, 0.0f }, { 1.0f, 3.0f, 0.0f }, false, 0.0f },
		{ "along it", { 0.0f, 3.0f, 0.0f }, { 9.0f, 0.0f, 0.0f }, false, 0.0f },
		{ "far out", { 90000.0f, 3.0f, -90000.0f }, { 0.0f, -2.0f, 0.0f }, true, 0.5f },
	};
	for (const Ray& r : rays)
	{
		kvCastOutput output = kvShape_RayCast(plane, r.origin, r.translation);
		EXPECT_EQ(output.hit, r.hit) << r.name;
		if (output.hit && r.fraction > 0.0f)
		{
			EXPECT_NEAR(output.fraction, r.fraction, 1e-6f) << r.name;
			EXPECT_NEAR(output.point.y, 2.0f, 1e-5f) << r.name;
			EXPECT_EQ(output.normal.y, 1.0f) << r.name;
		}
	}

	// A ball cast down stops a slop into the surface, as against any shape; a mover is pushed up by
	// how deep it reaches, however deep.
	kvVec3 center = { 0.0f, 0.0f, 0.0f };
	kvShapeProxy ball = { &center, 1, 0.5f };
	float fraction = -1.0f;
	auto keep = [](kvShapeId, kvVec3, kvVec3, float f, uint64_t, int32_t, int32_t, void* context) {
		*(float*)context = f;
		return f;
	};
	kvWorld_CastShape(worldId, kvVec3{ 0.0f, 4.0f, 0.0f }, &ball, kvVec3{ 0.0f, -4.0f, 0.0f }, kvDefaultQueryFilter(),
					  keep, &fraction);
	EXPECT_NEAR(fraction, (4.0f - 2.0f - (0.5f - kSlop)) / 4.0f, 1e-5f);
	kvBodyId ground = kvShape_GetBody(plane);
	for (float depth : { 0.2f, 3.0f })
	{
		kvCapsule mover = { kvVec3{ 0.0f, 2.5f - depth, 0.0f }, kvVec3{ 0.0f, 3.5f, 0.0f }, 0.5f };
		kvBodyMoverResult result;
		ASSERT_EQ(kvBody_CollideMover(ground, &result, 1, kvVec3_zero, &mover, kvDefaultQueryFilter(),
									  kvBody_GetTransform(ground)),
				  1)
			<< depth;
		EXPECT_NEAR(result.result.plane.offset, depth, 1e-5f);
		EXPECT_EQ(result.result.plane.normal.y, 1.0f);
	}
	kvVec3 inside = { 0.0f, 1.9f, 0.0f };
	kvVec3 above = { 0.0f, 2.1f, 0.0f };
	kvShapeProxy point = { &inside, 1, 0.0f };
	EXPECT_TRUE(kvBody_OverlapShape(ground, kvVec3_zero, &point, kvDefaultQueryFilter(), kvBody_GetTransform(ground)));
	point.points = &above;
	EXPECT_FALSE(kvBody_OverlapShape(ground, kvVec3_zero, &point, kvDefaultQueryFilter(), kvBody_GetTransform(ground)));
	kvDestroyWorld(worldId);
}

// The bounds hold every place a level can put a body, and no more than the plane needs across it.
TEST_F(PlaneTest, BoundsAreFiniteWideAndThinAcrossALevelPlane)
{
	kvWorldId worldId = MakeWorld();
	kvShapeId level = AddPlane(worldId, kvVec3_zero, kvPlane{ kvVec3_axisY, 0.0f });
	kvShapeId tilted = AddPlane(worldId, kvVec3{ 5.0f, 0.0f, 0.0f }, kvPlane{ kvNormalize(kvVec3{ 1.0f, 1.0f, 0.0f }), 0.0f });
	for (kvShapeId id : { level, tilted })
	{
		kvAABB box = kvShape_GetAABB(id);
		EXPECT_TRUE(kvIsValidAABB(box));
		EXPECT_LT(box.lowerBound.x, -1e8f);
		EXPECT_GT(box.upperBound.z, 1e8f);
	}
	kvAABB box = kvShape_GetAABB(level);
	EXPECT_LT(box.upperBound.y, 0.1f) << "nothing above the surface but the speculative margin";
	EXPECT_GT(box.upperBound.y, 0.0f);
	kvDestroyWorld(worldId);
}

// A box and a stack of five rest on a plane at the origin and 20 km out along x, along z and along
// both: as high as they were built, level, still, and asleep.
TEST_F(PlaneTest, BodiesRestOnItFarFromTheOrigin)
{
	const kvVec3 places[] = { { 0.0f, 0.0f, 0.0f }, { 20000.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 20000.0f },
							  { -20000.0f, 0.0f, 20000.0f } };
	for (kvVec3 place : places)
	{
		std::string name = "at (" + std::to_string((int)place.x) + ", " + std::to_string((int)place.z) + ")";
		kvWorldId worldId = MakeWorld();
		AddPlane(worldId, kvVec3_zero, kvPlane{ kvVec3_axisY, 0.0f });
		kvBodyId box = AddBox(worldId, kvVec3{ place.x + 3.0f, 0.5f, place.z });
		std::vector<kvBodyId> stack;
		for (int i = 0; i < 5; ++i)
		{
			stack.push_back(AddBox(worldId, kvVec3{ place.x, 0.5f + i, place.z }));
		}
		for (int step = 0; step < 180; ++step)
		{
			kvWorld_Step(worldId, kStep, 4);
		}
		kvVec3 p = kvBody_GetPosition(box);
		EXPECT_NEAR(p.y, 0.5f, kSlop) << name;
		EXPECT_NEAR(p.x, place.x + 3.0f, 0.01f) << name;
		for (int i = 0; i < 5; ++i)
		{
			kvVec3 q = kvBody_GetPosition(stack[i]);
			EXPECT_NEAR(q.y, 0.5f + i, (i + 1) * kSlop) << name << " box " << i;
			EXPECT_NEAR(q.x, place.x, 0.01f) << name << " box " << i;
			EXPECT_NEAR(q.z, place.z, 0.01f) << name << " box " << i;
			kvQuat r = kvBody_GetRotation(stack[i]);
			EXPECT_GT(std::fabs(r.w), 0.9999f) << name << " box " << i << " stays level";
		}
		EXPECT_EQ(kvWorld_GetAwakeBodyCount(worldId), 0) << name;
		kvDestroyWorld(worldId);
	}
}

// The top of a pyramid of 385 boxes moves by the same settling on a plane as on a box floor.
TEST_F(PlaneTest, APyramidSettlesOnItAsOnABoxFloor)
{
	float drift[2] = {};
	for (int onPlane = 0; onPlane < 2; ++onPlane)
	{
		kvWorldId worldId = MakeWorld();
		if (onPlane == 1)
		{
			AddPlane(worldId, kvVec3_zero, kvPlane{ kvVec3_axisY, 0.0f });
		}
		else
		{
			kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
			kvBoxHull slab = kvMakeBoxHull(60.0f, 0.5f, 60.0f);
			kvShapeDef def = kvDefaultShapeDef();
			kvCreateHullShape(ground, &def, &slab.base);
		}
		kvBodyId top = AddPyramid(worldId, 10, 0.0f, 0.0f);
		kvVec3 start = kvBody_GetPosition(top);
		for (int step = 0; step < 180; ++step)
		{
			kvWorld_Step(worldId, kStep, 4);
		}
		drift[onPlane] = kvDistance(start, kvBody_GetPosition(top));
		kvDestroyWorld(worldId);
	}
	EXPECT_GT(drift[0], 0.0f);
	EXPECT_LT(drift[0], 10.0f * kSlop) << "the pyramid stands on the box floor";
	EXPECT_NEAR(drift[1], drift[0], 0.1f * drift[0]) << "plane " << drift[1] << ", box floor " << drift[0];
}
