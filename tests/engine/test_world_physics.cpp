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
const int32_t kSmallPyramidBase = 3;
const int32_t kRainCount = 30;
const int32_t kDeterminismSteps = 120;
#else
// Layers are square, so 20 layers make 2870 boxes, against 204 for a base of 8.
const int32_t kPyramidBase = 20;
const int32_t kSmallPyramidBase = 6;
const int32_t kRainCount = 60;
const int32_t kDeterminismSteps = 300;
#endif

// Gravity is set explicitly, so the settling times and rest heights below do not depend on the
// default world definition.
kvWorldId MakeWorld(int32_t workerCount)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workerCount;
	def.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
	return kvCreateWorld(&def);
}

// The slab is lowered by its half height, which puts the ground surface at y = 0, where the
// pyramid and the posts start.
void AddGround(kvWorldId worldId)
{
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(40.0f, 0.5f, 40.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(ground, &def, &slab.base);
}

// Stacks square layers of unit cubes that start exactly touching, each layer one box narrower per
// side. Boxes are returned bottom layer first, so the last one is the top box.
std::vector<kvBodyId> AddPyramid(kvWorldId worldId, int32_t base, kvVec3 origin)
{
	std::vector<kvBodyId> boxes;
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvShapeDef def = kvDefaultShapeDef();
	def.material.friction = 0.6f;
	for (int32_t layer = 0; layer < base; ++layer)
	{
		int32_t n = base - layer;
		// Centres the layer on the origin: for base 3 the offsets are -1, -0.5 and 0, with 9, 4
		// and 1 boxes. Each box therefore sits over the corner shared by four boxes below.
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

// Reads the world's internal awake solver set, so zero means that no body is being simulated any
// more.
int32_t AwakeCount(kvWorldId worldId) { return kvGetWorldFromId(worldId)->solverSets.data[kv_awakeSet].bodySims.count; }

} // namespace

class WorldPhysicsTest : public KelvoTest
{
};

TEST_F(WorldPhysicsTest, PyramidSettlesAndSleeps)
{
	kvWorldId worldId = MakeWorld(4);
	AddGround(worldId);
	std::vector<kvBodyId> boxes = AddPyramid(worldId, kPyramidBase, kvVec3_zero);
	// The closed form of the sum of squares 1 + 4 + ... + base * base; a base of 3 gives 3 * 4 * 7
	// / 6 = 14.
	ASSERT_EQ((int32_t)boxes.size(), kPyramidBase * (kPyramidBase + 1) * (2 * kPyramidBase + 1) / 6);

	const float dt = 1.0f / 60.0f;
	// One second lets the stack take up its initial compression before the reference positions are
	// recorded, so that movement does not count as drift.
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
	// Stops as soon as everything sleeps and gives up after 600 steps, or ten seconds. The counter
	// lives outside the loop so the failure message can report it.
	for (; step < 600 && AwakeCount(worldId) > 0; ++step)
	{
		kvWorld_Step(worldId, dt, 4);
	}
	EXPECT_EQ(AwakeCount(worldId), 0) << "still awake after " << step << " more steps";

	float worst = 0.0f;
	for (size_t i = 0; i < boxes.size(); ++i)
	{
		// Measures the full displacement of every box since the snapshot, so sideways creep counts
		// as much as sinking.
		worst = std::max(worst, kvLength(kvSub(kvBody_GetPosition(boxes[i]), settled[i])));
	}
	EXPECT_LT(worst, KV_LINEAR_SLOP) << "largest drift after settling";
	// Relies on AddPyramid adding the top layer last. With base 20 the expected height is 19.5.
	kvVec3 top = kvBody_GetPosition(boxes.back());
	EXPECT_NEAR(top.y, 0.5f + (float)(kPyramidBase - 1), 0.05f) << "the top box stands";
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
}

TEST_F(WorldPhysicsTest, SameSceneOnAnyWorkerCountIsBitIdentical)
{
	uint64_t reference = 0;
	// The single worker run must come first, because it sets the reference that the later runs are
	// compared with.
	for (int32_t workers : { 1, 2, 4, 8, 15 })
	{
		kvWorldId worldId = MakeWorld(workers);
		AddGround(worldId);
		AddPyramid(worldId, kSmallPyramidBase, kvVec3{ -5.0f, 0.0f, 0.0f });
		// A rain of mixed shapes onto the pyramid and the ground.
		kvShapeDef def = kvDefaultShapeDef();
		// Some bounce keeps contacts starting and ending, which gives the runs more chances to
		// diverge.
		def.material.restitution = 0.2f;
		kvBoxHull cube = kvMakeCubeHull(0.3f);
		for (int32_t i = 0; i < kRainCount; ++i)
		{
			// Rows of ten, 0.7 apart in x and one metre apart in height, start above the pyramid,
			// whose centre is at x = -5. Body 23, for example, starts at x = -5.9, y = 10, z =
			// 0.6.
			kvVec3 p = { -8.0f + 0.7f * (float)(i % 10), 8.0f + (float)(i / 10), 0.3f * (float)(i % 3) };
			kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, p);
			// The same remainder also sets z, so spheres start at 0, capsules at 0.3 and cubes at
			// 0.6.
			if (i % 3 == 0)
			{
				kvSphere sphere = { kvVec3_zero, 0.3f };
				kvCreateSphereShape(body, &def, &sphere);
			}
			else if (i % 3 == 1)
			{
				kvCapsule capsule = { kvVec3{ -0.2f, 0.0f, 0.0f }, kvVec3{ 0.2f, 0.0f, 0.0f }, 0.2f };
				kvCreateCapsuleShape(body, &def, &capsule);
			}
			else
			{
				kvCreateHullShape(body, &def, &cube.base);
			}
		}
		for (int32_t step = 0; step < kDeterminismSteps; ++step)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		}
		// The hash is taken before the world is destroyed and compared exactly, with no tolerance
		// for rounding differences.
		uint64_t hash = HashBodyStates(worldId);
		if (workers == 1)
		{
			reference = hash;
		}
		EXPECT_EQ(hash, reference) << workers << " workers";
		kvDestroyWorld(worldId);
	}
}

TEST_F(WorldPhysicsTest, BodyWithMoreContactsThanColoursIsSolvedInTheOverflow)
{
	// The main runner solves the overflow colour alone between the colour stages, which the
	// workers must not enter before it is done: any worker count gives the same bits.
	uint64_t reference = 0;
	for (int32_t workers : { 1, 4, 8 })
	{
		kvWorldId worldId = MakeWorld(workers);
		AddGround(worldId);
		kvShapeDef def = kvDefaultShapeDef();
		// Thirty posts under one plank: the plank has more dynamic contacts than there are colours.
		kvBoxHull post = kvMakeBoxHull(0.2f, 0.5f, 0.2f);
		// The posts stand 0.5 apart and are 0.4 wide, so they do not touch one another. Their
		// contacts all share the plank, and contacts that share a dynamic body cannot go in the
		// same colour, which forces some into the overflow.
		for (int32_t i = 0; i < 30; ++i)
		{
			kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ -7.25f + 0.5f * (float)i, 0.5f, 0.0f });
			kvCreateHullShape(body, &def, &post.base);
		}
		kvBoxHull plank = kvMakeBoxHull(8.0f, 0.1f, 0.5f);
		// The post tops are at y = 1 and the plank's half height is 0.1, so it starts exactly in
		// contact with all thirty.
		kvBodyId top = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.1f, 0.0f });
		kvCreateHullShape(top, &def, &plank.base);

		kvWorld* world = kvGetWorldFromId(worldId);
		int32_t overflowSeen = 0;
		for (int32_t step = 0; step < 120; ++step)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
			// Keeps the peak over all steps, since the count after the last step alone could miss
			// an earlier use of the overflow.
			overflowSeen = std::max(overflowSeen, world->constraintGraph.colors[KV_OVERFLOW_INDEX].manifoldContacts.count);
		}
		// Without this check the test could pass while never exercising the overflow path.
		EXPECT_GT(overflowSeen, 0);
		EXPECT_NEAR(kvBody_GetPosition(top).y, 1.1f, 0.02f) << "the plank rests on its posts";
		EXPECT_EQ(CheckWorld(worldId), 0);
		uint64_t hash = HashBodyStates(worldId);
		if (workers == 1)
		{
			reference = hash;
		}
		EXPECT_EQ(hash, reference) << workers << " workers";
		kvDestroyWorld(worldId);
	}
}

namespace
{

// Drops boxes on a ground body and expects them to come to rest at the surface height and sleep.
void ExpectBoxesRestOn(kvWorldId worldId, float surfaceY, const char* name)
{
	kvBoxHull cube = kvMakeCubeHull(0.25f);
	kvShapeDef def = kvDefaultShapeDef();
	std::vector<kvBodyId> boxes;
	for (int32_t i = 0; i < 9; ++i)
	{
		// A 3 by 3 grid with 1.5 spacing. Each box starts 0.1 higher than the one before, from 0.5
		// to 1.3 above the surface, so they land at different times.
		kvVec3 p = { -1.5f + 1.5f * (float)(i % 3), surfaceY + 0.5f + 0.1f * (float)i, -1.5f + 1.5f * (float)(i / 3) };
		kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, p);
		kvCreateHullShape(box, &def, &cube.base);
		boxes.push_back(box);
	}
	// Allows up to four seconds and leaves early once all are asleep; the check on AwakeCount
	// below catches a run that hits the limit.
	for (int32_t step = 0; step < 240 && AwakeCount(worldId) > 0; ++step)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	for (kvBodyId box : boxes)
	{
		// A resting centre is one half width, 0.25, above the surface. A box that tunnelled
		// through or tipped onto an edge falls outside the 0.02 tolerance.
		EXPECT_NEAR(kvBody_GetPosition(box).y, surfaceY + 0.25f, 0.02f) << name;
	}
	EXPECT_EQ(AwakeCount(worldId), 0) << name;
	EXPECT_EQ(CheckWorld(worldId), 0) << name;
}

} // namespace

TEST_F(WorldPhysicsTest, BoxesRestOnAMeshAHeightFieldAndACompound)
{
	{
		kvWorldId worldId = MakeWorld(2);
		// Centred on the body origin.
		kvMesh* mesh = kvCreateGridMesh(8, 8, 1, true, 1.0f);
		ASSERT_NE(mesh, nullptr);
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvShapeDef def = kvDefaultShapeDef();
		kvCreateMeshShape(ground, &def, mesh, kvVec3_one);
		ExpectBoxesRestOn(worldId, 0.0f, "mesh");
		// The world is destroyed before the mesh so that no shape outlives the geometry it was
		// made from; the other two blocks keep the same order.
		kvDestroyWorld(worldId);
		kvDestroyMesh(mesh);
	}
	{
		kvWorldId worldId = MakeWorld(2);
		const int32_t count = 9;
		std::vector<float> heights(count * count, 0.0f);
		kvHeightFieldDef fieldDef = {};
		fieldDef.heights = heights.data();
		fieldDef.countX = count;
		fieldDef.countZ = count;
		fieldDef.scale = kvVec3_one;
		fieldDef.minHeight = -1.0f;
		fieldDef.maxHeight = 1.0f;
		kvHeightField* field = kvCreateHeightField(&fieldDef);
		ASSERT_NE(field, nullptr);
		// Nine samples make eight unit cells, so moving the corner to -4 centres the field under
		// the boxes.
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ -4.0f, 0.0f, -4.0f });
		kvShapeDef def = kvDefaultShapeDef();
		kvCreateHeightFieldShape(ground, &def, field);
		ExpectBoxesRestOn(worldId, 0.0f, "height field");
		kvDestroyWorld(worldId);
		kvDestroyHeightField(field);
	}
	{
		kvWorldId worldId = MakeWorld(2);
		// Two slabs side by side as one compound.
		kvBoxHull slab = kvMakeBoxHull(2.5f, 0.5f, 5.0f);
		kvCompoundHullDef hulls[2];
		memset(hulls, 0, sizeof(hulls));
		for (int32_t i = 0; i < 2; ++i)
		{
			hulls[i].hull = &slab.base;
			// The slabs span x from -5 to 0 and from 0 to 5. The boxes dropped at x = 0 land
			// across the seam and must rest on two children at once.
			hulls[i].transform = kvTransform{ kvVec3{ i == 0 ? -2.5f : 2.5f, -0.5f, 0.0f }, kvQuat_identity };
			hulls[i].material = kvDefaultShapeDef().material;
		}
		kvCompoundDef compoundDef = {};
		compoundDef.hulls = hulls;
		compoundDef.hullCount = 2;
		kvCompound* compound = kvCreateCompound(&compoundDef);
		ASSERT_NE(compound, nullptr);
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvShapeDef def = kvDefaultShapeDef();
		kvCreateBakedCompoundShape(ground, &def, compound);
		ExpectBoxesRestOn(worldId, 0.0f, "compound");
		kvDestroyWorld(worldId);
		kvDestroyCompound(compound);
	}
}
