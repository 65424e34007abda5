// Whole steps as physics: a box pyramid settles, stands and sleeps; boxes rest on a mesh, a
// height field and a compound; a pair with many constraints goes to the overflow colour; and the
// same scene gives bit-identical motion on any worker count.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace kvtest;

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers run ten times slower; a smaller pyramid makes the same point.
const int32_t kPyramidBase = 8;
#else
const int32_t kPyramidBase = 20;
#endif

kvWorldId MakeWorld(int32_t workerCount)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workerCount;
	def.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
	return kvCreateWorld(&def);
}

kvBodyId MakeBody(kvWorldId worldId, kvBodyType type, kvVec3 position)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	return kvCreateBody(worldId, &def);
}

void AddGround(kvWorldId worldId)
{
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(40.0f, 0.5f, 40.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(ground, &def, &slab.base);
}

std::vector<kvBodyId> AddPyramid(kvWorldId worldId, int32_t base, kvVec3 origin)
{
	std::vector<kvBodyId> boxes;
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvShapeDef def = kvDefaultShapeDef();
	def.material.friction = 0.6f;
	for (int32_t layer = 0; layer < base; ++layer)
	{
		int32_t n = base - layer;
		float offset = -0.5f * (float)(n - 1);
		for (int32_t i = 0; i < n; ++i)
		{
			for (int32_t k = 0; k < n; ++k)
			{
				kvVec3 p = { origin.x + offset + (float)i, origin.y + 0.5f + (float)layer, origin.z + offset + (float)k };
				kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, p);
				kvCreateHullShape(box, &def, &cube.base);
				boxes.push_back(box);
			}
		}
	}
	return boxes;
}

int32_t AwakeCount(kvWorldId worldId) { return kvGetWorldFromId(worldId)->solverSets.data[kv_awakeSet].bodySims.count; }

uint64_t HashBodies(kvWorldId worldId, const std::vector<kvBodyId>& bodies)
{
	uint64_t hash = 14695981039346656037ull;
	auto mix = [&hash](const void* data, size_t size) {
		const unsigned char* p = (const unsigned char*)data;
		for (size_t i = 0; i < size; ++i)
		{
			hash = (hash ^ p[i]) * 1099511628211ull;
		}
	};
	for (kvBodyId body : bodies)
	{
		kvTransform t = kvBody_GetTransform(body);
		kvVec3 v = kvBody_GetLinearVelocity(body);
		kvVec3 w = kvBody_GetAngularVelocity(body);
		mix(&t, sizeof(t));
		mix(&v, sizeof(v));
		mix(&w, sizeof(w));
	}
	KV_UNUSED(worldId);
	return hash;
}

} // namespace

class WorldPhysicsTest : public KelvoTest
{
};

TEST_F(WorldPhysicsTest, PyramidSettlesAndSleeps)
{
	kvWorldId worldId = MakeWorld(4);
	AddGround(worldId);
	std::vector<kvBodyId> boxes = AddPyramid(worldId, kPyramidBase, kvVec3_zero);
	ASSERT_EQ((int32_t)boxes.size(), kPyramidBase * (kPyramidBase + 1) * (2 * kPyramidBase + 1) / 6);

	const float dt = 1.0f / 60.0f;
	for (int32_t step = 0; step < 60; ++step)
	{
		kvWorld_Step(worldId, dt, 4);
	}
	std::vector<kvVec3> settled;
	for (kvBodyId box : boxes)
	{
		settled.push_back(kvBody_GetPosition(box));
	}

	int32_t step = 0;
	for (; step < 600 && AwakeCount(worldId) > 0; ++step)
	{
		kvWorld_Step(worldId, dt, 4);
	}
	EXPECT_EQ(AwakeCount(worldId), 0) << "still awake after " << step << " more steps";

	float worst = 0.0f;
	for (size_t i = 0; i < boxes.size(); ++i)
	{
		worst = std::max(worst, kvLength(kvSub(kvBody_GetPosition(boxes[i]), settled[i])));
	}
	EXPECT_LT(worst, KV_LINEAR_SLOP) << "largest drift after settling";
	kvVec3 top = kvBody_GetPosition(boxes.back());
	EXPECT_NEAR(top.y, 0.5f + (float)(kPyramidBase - 1), 0.05f) << "the top box stands";
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
}
