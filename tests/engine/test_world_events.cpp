// Hit events as a user reads them after a step: which shapes struck, how fast, and the surface
// material of the part of each shape that was hit.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <math.h>
#include <string.h>

#include <vector>

using namespace kvtest;

namespace
{

// The three ids differ, so an event that reads the wrong material slot or swaps the two shapes
// fails the comparison.
const uint64_t kLeftMaterial = 101;
const uint64_t kRightMaterial = 202;
const uint64_t kBallMaterial = 7;
// Every ground spans x in [-4.5, 4.5] with its top face at y = 0; balls land at x = -3 and 3.
const float kHalfWidth = 4.5f;
// With a radius of 0.25 the balls land well inside one part of each ground: height field cells 1
// and 7, or the middle of slabs 0 and 2. No landing touches the seam at x = 0, so the expected
// material is unambiguous.
const float kBallX = 3.0f;

kvWorldId MakeWorld(int32_t workerCount)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workerCount;
	return kvCreateWorld(&def);
}

kvSurfaceMaterial MaterialWithId(uint64_t id)
{
	kvSurfaceMaterial material = kvDefaultSurfaceMaterial();
	material.userMaterialId = id;
	return material;
}

// Compares all three id fields, because an equal index alone could also belong to a shape of
// another world or generation.
bool SameShape(kvShapeId a, kvShapeId b)
{
	return a.index1 == b.index1 && a.world0 == b.world0 && a.generation == b.generation;
}

// Two quads side by side, the left one (x < 0) material 0 and the right one material 1.
kvMesh* MakeTwoMaterialMesh()
{
	const float w = kHalfWidth;
	// Vertices 1 and 4 lie at x = 0 and are shared by both quads, so the seam between the
	// materials has no gap. Triangle 0, 3, 4 runs from the near left corner to the far left and
	// then to the far middle, which gives a normal along +y.
	kvVec3 vertices[6] = { { -w, 0.0f, -w }, { 0.0f, 0.0f, -w }, { w, 0.0f, -w },
						   { -w, 0.0f, w },	 { 0.0f, 0.0f, w },	 { w, 0.0f, w } };
	// Counter-clockwise seen from above.
	int32_t indices[12] = { 0, 3, 4, 0, 4, 1, 1, 4, 5, 1, 5, 2 };
	// One entry per triangle in index order. The values are slots in the material table given with
	// the shape or compound child, not user material ids.
	uint8_t materials[4] = { 0, 0, 1, 1 };
	kvMeshDef def = {};
	def.vertices = vertices;
	def.vertexCount = 6;
	def.indices = indices;
	def.triangleCount = 4;
	def.materialIndices = materials;
	def.identifyEdges = true;
	return kvCreateMesh(&def, nullptr, 0);
}

// The ground kinds whose hits carry a per-part material; each owns what it made.
struct Ground
{
	// The pointers stay null until AddGround fills those its kind needs; a compound with a mesh
	// child sets both mesh and compound.
	kvMesh* mesh = nullptr;
	kvHeightField* heightField = nullptr;
	kvCompound* compound = nullptr;
	~Ground()
	{
		if (mesh != nullptr)
		{
			kvDestroyMesh(mesh);
		}
		if (heightField != nullptr)
		{
			kvDestroyHeightField(heightField);
		}
		if (compound != nullptr)
		{
			kvDestroyCompound(compound);
		}
	}
};

enum GroundKind
{
	kMesh,
	kHeightField,
	kCompoundSlabs,
	kCompoundMesh,
};

// Builds the geometry into ground, which must outlive the returned shape, and attaches it to a
// static body. Mesh and height field take the material table through the shape definition, while
// the compounds take their materials through the children.
kvShapeId AddGround(kvWorldId worldId, GroundKind kind, Ground* ground)
{
	// The order matters: slot 0 is the left material and slot 1 the right one, matching the
	// indices written into the triangles and cells.
	kvSurfaceMaterial table[2] = { MaterialWithId(kLeftMaterial), MaterialWithId(kRightMaterial) };
	kvShapeDef def = kvDefaultShapeDef();
	def.enableHitEvents = true;
	switch (kind)
	{
		case kMesh:
		{
			ground->mesh = MakeTwoMaterialMesh();
			def.materials = table;
			def.materialCount = 2;
			kvBodyId body = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
			return kvCreateMeshShape(body, &def, ground->mesh, kvVec3_one);
		}
		case kHeightField:
		{
			// Nine unit cells along x from -4.5; cells 0 to 3 are material 0, the rest material 1.
			const int32_t count = 10;
			// Heights are per sample and materials per cell, so 10 by 10 samples go with 9 by 9
			// cells.
			std::vector<float> heights(count * count, 0.0f);
			std::vector<uint8_t> cells((count - 1) * (count - 1));
			for (int32_t j = 0; j < count - 1; ++j)
			{
				for (int32_t i = 0; i < count - 1; ++i)
				{
					// The row stride is the cell count, 9, not the sample count. Cell 4 spans x
					// from -0.5 to 0.5, so the material changes at -0.5 here rather than at 0,
					// still far from both balls.
					cells[j * (count - 1) + i] = i < 4 ? 0 : 1;
				}
			}
			kvHeightFieldDef fieldDef = {};
			fieldDef.heights = heights.data();
			fieldDef.materials = cells.data();
			fieldDef.countX = count;
			fieldDef.countZ = count;
			fieldDef.scale = kvVec3_one;
			fieldDef.minHeight = -1.0f;
			fieldDef.maxHeight = 1.0f;
			ground->heightField = kvCreateHeightField(&fieldDef);
			def.materials = table;
			def.materialCount = 2;
			// The field extends from its corner towards +x and +z, so the body is shifted by half
			// of the nine cells to centre it.
			kvBodyId body = MakeBody(worldId, kvBodyType_static, kvVec3{ -kHalfWidth, 0.0f, -kHalfWidth });
			return kvCreateHeightFieldShape(body, &def, ground->heightField);
		}
		case kCompoundSlabs:
		{
			// Three slabs; the first two share a material, so child 2 has material 1.
			kvBoxHull slab = kvMakeBoxHull(1.5f, 0.5f, kHalfWidth);
			kvCompoundHullDef hulls[3];
			memset(hulls, 0, sizeof(hulls));
			for (int32_t i = 0; i < 3; ++i)
			{
				// All three children point at the same local hull, which has to stay alive until
				// kvCreateCompound has run.
				hulls[i].hull = &slab.base;
				// The centres are x = -3, 0 and 3 with a half width of 1.5, so the slabs meet at
				// -1.5 and 1.5. Lowering them by their half height puts the top at y = 0.
				hulls[i].transform = kvTransform{ kvVec3{ 3.0f * (float)(i - 1), -0.5f, 0.0f }, kvQuat_identity };
				// Child index and material index differ on purpose: a lookup that used child 2 as
				// a material slot would not find the right ball's material.
				hulls[i].material = table[i < 2 ? 0 : 1];
			}
			kvCompoundDef compoundDef = {};
			compoundDef.hulls = hulls;
			compoundDef.hullCount = 3;
			ground->compound = kvCreateCompound(&compoundDef);
			break;
		}
		case kCompoundMesh:
		{
			ground->mesh = MakeTwoMaterialMesh();
			kvCompoundMeshDef meshDef = {};
			meshDef.mesh = ground->mesh;
			meshDef.transform = kvTransform_identity;
			meshDef.scale = kvVec3_one;
			// The child carries the table, and the triangle indices stored in the mesh select from
			// it.
			meshDef.materials = table;
			meshDef.materialCount = 2;
			kvCompoundDef compoundDef = {};
			compoundDef.meshes = &meshDef;
			compoundDef.meshCount = 1;
			ground->compound = kvCreateCompound(&compoundDef);
			break;
		}
	}
	// Only the two compound kinds get here, as the other cases return their own shape. The
	// definition has no material table because the children already have theirs.
	kvBodyId body = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
	return kvCreateBakedCompoundShape(body, &def, ground->compound);
}

kvShapeId AddBall(kvWorldId worldId, kvVec3 position, bool hitEvents = true)
{
	kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, position);
	kvShapeDef def = kvDefaultShapeDef();
	def.material = MaterialWithId(kBallMaterial);
	def.enableHitEvents = hitEvents;
	kvSphere sphere = { kvVec3_zero, 0.25f };
	return kvCreateSphereShape(body, &def, &sphere);
}

// Appends each step's events before the next step runs, so the result covers the whole run in step
// order.
std::vector<kvContactHitEvent> StepAndCollectHits(kvWorldId worldId, int32_t steps)
{
	std::vector<kvContactHitEvent> hits;
	for (int32_t i = 0; i < steps; ++i)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		kvContactEvents events = kvWorld_GetContactEvents(worldId);
		hits.insert(hits.end(), events.hitEvents, events.hitEvents + events.hitCount);
	}
	return hits;
}

} // namespace

class WorldEventsTest : public KelvoTest
{
};

TEST_F(WorldEventsTest, HitReportsTheMaterialOfTheTriangleOrChildThatWasHit)
{
	struct Case
	{
		const char* name;
		GroundKind kind;
	};
	const Case cases[] = { { "mesh", kMesh },
						   { "height field", kHeightField },
						   { "compound of slabs", kCompoundSlabs },
						   { "compound with a mesh child", kCompoundMesh } };
	for (const Case& c : cases)
	{
		for (int32_t workers : { 1, 4 })
		{
			SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
			// Declared before the world and released at the end of the iteration, after
			// kvDestroyWorld, so the geometry is still there while the world steps.
			Ground ground;
			kvWorldId worldId = MakeWorld(workers);
			kvShapeId groundShape = AddGround(worldId, c.kind, &ground);
			ASSERT_TRUE(kvShape_IsValid(groundShape));
			kvShapeId left = AddBall(worldId, kvVec3{ -kBallX, 1.5f, 0.0f });
			kvShapeId right = AddBall(worldId, kvVec3{ kBallX, 1.5f, 0.0f });

			// The 1.25 m fall takes about 0.5 s, or 30 steps, so 90 steps leave plenty of time for
			// both landings.
			std::vector<kvContactHitEvent> hits = StepAndCollectHits(worldId, 90);
			int32_t leftHits = 0, rightHits = 0;
			for (const kvContactHitEvent& hit : hits)
			{
				EXPECT_TRUE(SameShape(hit.shapeIdA, groundShape)) << "the ground is shape A";
				EXPECT_EQ(hit.userMaterialIdB, kBallMaterial);
				// The world keeps its default threshold here, so the limit is read back instead of
				// being written as a number.
				EXPECT_GT(hit.approachSpeed, kvWorld_GetHitEventThreshold(worldId));
				EXPECT_GT(hit.normal.y, 0.9f) << "the normal points from the ground to the ball";
				if (SameShape(hit.shapeIdB, left))
				{
					leftHits += 1;
					EXPECT_EQ(hit.userMaterialIdA, kLeftMaterial) << "left ball";
					EXPECT_LT(hit.point.x, 0.0f);
				}
				else
				{
					EXPECT_TRUE(SameShape(hit.shapeIdB, right)) << "shape B is one of the balls";
					rightHits += 1;
					EXPECT_EQ(hit.userMaterialIdA, kRightMaterial) << "right ball";
					EXPECT_GT(hit.point.x, 0.0f);
				}
			}
			// The loop above checks nothing when no event arrives, so these counts make a missing
			// hit fail. More than one hit per ball is accepted.
			EXPECT_GE(leftHits, 1);
			EXPECT_GE(rightHits, 1);
			EXPECT_EQ(CheckWorld(worldId), 0);
			kvDestroyWorld(worldId);
		}
	}
}

TEST_F(WorldEventsTest, HitNeedsAnApproachFasterThanTheThresholdAndOneShapeThatAsks)
{
	// A ball falling 1.25 m meets the slab at about 5 m/s.
	const float impactSpeed = sqrtf(2.0f * 10.0f * 1.25f);
	struct Case
	{
		const char* name;
		float threshold;
		bool ballAsks;
		bool groundAsks;
		bool expectHit;
	};
	// The ball starts at 1.5 with radius 0.25, so its impact speed is sqrt(2 * 10 * 1.25) = 5 m/s.
	// The thresholds are then 2.5, which the landing clearly passes, and 7.5, which it cannot
	// reach. The last case has both shapes asking, so only the threshold can suppress the event.
	const Case cases[] = {
		{ "low threshold", 0.5f * impactSpeed, true, false, true },
		{ "only the ground asks", 0.5f * impactSpeed, false, true, true },
		{ "neither shape asks", 0.5f * impactSpeed, false, false, false },
		{ "threshold above the impact", 1.5f * impactSpeed, true, true, false },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		kvWorldId worldId = MakeWorld(2);
		kvWorld_SetHitEventThreshold(worldId, c.threshold);
		kvBodyId slabBody = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
		kvBoxHull slab = kvMakeBoxHull(5.0f, 0.5f, 5.0f);
		kvShapeDef slabDef = kvDefaultShapeDef();
		slabDef.material = MaterialWithId(kLeftMaterial);
		slabDef.enableHitEvents = c.groundAsks;
		kvShapeId slabShape = kvCreateHullShape(slabBody, &slabDef, &slab.base);
		kvShapeId ball = AddBall(worldId, kvVec3{ 0.0f, 1.5f, 0.0f }, c.ballAsks);

		std::vector<kvContactHitEvent> hits = StepAndCollectHits(worldId, 90);
		if (c.expectHit == false)
		{
			EXPECT_EQ(hits.size(), 0u);
		}
		else
		{
			// One landing, one event: the ball comes to rest without bouncing.
			ASSERT_EQ(hits.size(), 1u);
			const kvContactHitEvent& hit = hits[0];
			EXPECT_TRUE(SameShape(hit.shapeIdA, slabShape)) << "a hull takes place A against a sphere";
			EXPECT_TRUE(SameShape(hit.shapeIdB, ball));
			EXPECT_EQ(hit.userMaterialIdA, kLeftMaterial);
			EXPECT_EQ(hit.userMaterialIdB, kBallMaterial);
			EXPECT_GT(hit.approachSpeed, c.threshold);
			// Gravity changes the speed by about 0.17 m/s per step, so the 0.75 m/s tolerance
			// allows for the landing falling between steps.
			EXPECT_NEAR(hit.approachSpeed, impactSpeed, 0.15f * impactSpeed);
			EXPECT_NEAR(hit.point.y, 0.0f, 0.05f) << "the point lies between the surfaces";
		}
		EXPECT_EQ(CheckWorld(worldId), 0);
		kvDestroyWorld(worldId);
	}
}
