// Sensors and the concave shapes of level geometry: meshes, height fields and compounds visit
// sensors and are sensors, with an exact test against their triangles and children, and leave
// with end events however they go.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <string>
#include <vector>

using namespace kvtest;

namespace
{

constexpr int32_t kTerrainCount = 9;

// Flat ground at y = 0 over [0, 8] x [0, 8], with one corner vertex raised to 2 so that the ground's
// box reaches far above the ground where a shape can overlap the box and touch nothing.
float TerrainHeight(int32_t i, int32_t j)
{
	return i == 0 && j == 0 ? 2.0f : 0.0f;
}

kvMesh* MakeTerrainMesh(float lift)
{
	std::vector<kvVec3> vertices;
	std::vector<int32_t> indices;
	for (int32_t j = 0; j < kTerrainCount; ++j)
	{
		for (int32_t i = 0; i < kTerrainCount; ++i)
		{
			vertices.push_back(kvVec3{ (float)i, TerrainHeight(i, j) + lift, (float)j });
		}
	}
	for (int32_t j = 0; j + 1 < kTerrainCount; ++j)
	{
		for (int32_t i = 0; i + 1 < kTerrainCount; ++i)
		{
			int32_t a = j * kTerrainCount + i;
			int32_t b = a + 1;
			int32_t c = a + kTerrainCount;
			int32_t d = c + 1;
			// Counter-clockwise seen from above.
			indices.insert(indices.end(), { a, c, b, b, c, d });
		}
	}
	kvMeshDef def = {};
	def.vertices = vertices.data();
	def.vertexCount = (int32_t)vertices.size();
	def.indices = indices.data();
	def.triangleCount = (int32_t)indices.size() / 3;
	return kvCreateMesh(&def, nullptr, 0);
}

kvHeightField* MakeTerrainField()
{
	std::vector<float> heights;
	for (int32_t j = 0; j < kTerrainCount; ++j)
	{
		for (int32_t i = 0; i < kTerrainCount; ++i)
		{
			heights.push_back(TerrainHeight(i, j));
		}
	}
	kvHeightFieldDef def = {};
	def.heights = heights.data();
	def.scale = kvVec3{ 1.0f, 1.0f, 1.0f };
	def.countX = kTerrainCount;
	def.countZ = kTerrainCount;
	def.minHeight = 0.0f;
	def.maxHeight = 2.0f;
	return kvCreateHeightField(&def);
}

enum class Kind
{
	sphere,
	capsule,
	box,
	// A closed box of triangles, as small as the convex movers.
	boxMesh,
	// The terrains: a mesh, a height field, a compound of the mesh (placed by its child transform)
	// and a compound of a hull slab with a capsule post in the raised corner.
	terrainMesh,
	terrainField,
	meshCompound,
	hullCompound,
};

const char* KindName(Kind kind)
{
	switch (kind)
	{
		case Kind::sphere:
			return "sphere";
		case Kind::capsule:
			return "capsule";
		case Kind::box:
			return "box";
		case Kind::boxMesh:
			return "box mesh";
		case Kind::terrainMesh:
			return "terrain mesh";
		case Kind::terrainField:
			return "terrain height field";
		case Kind::meshCompound:
			return "mesh compound";
		case Kind::hullCompound:
			return "hull compound";
	}
	return "?";
}

// The geometry blocks a test's shapes refer to; they outlive the world.
struct Blocks
{
	kvMesh* boxMesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 0.5f, 0.5f, 0.5f }, false);
	kvMesh* terrainMesh = MakeTerrainMesh(0.0f);
	kvMesh* liftedMesh = MakeTerrainMesh(1.0f);
	kvHeightField* terrainField = MakeTerrainField();
	kvCompound* meshCompound = nullptr;
	kvCompound* hullCompound = nullptr;
	kvBoxHull slab =
		kvMakeTransformedBoxHull(4.0f, 0.25f, 4.0f, kvTransform{ kvVec3{ 4.0f, -0.25f, 4.0f }, kvQuat_identity });

	Blocks()
	{
		kvCompoundMeshDef meshChild = {};
		meshChild.mesh = liftedMesh;
		meshChild.transform = kvTransform{ kvVec3{ 0.0f, -1.0f, 0.0f }, kvQuat_identity };
		meshChild.scale = kvVec3{ 1.0f, 1.0f, 1.0f };
		kvCompoundDef meshDef = {};
		meshDef.meshes = &meshChild;
		meshDef.meshCount = 1;
		meshCompound = kvCreateCompound(&meshDef);

		kvCompoundHullDef hullChild = { &slab.base, kvTransform_identity, kvDefaultSurfaceMaterial() };
		kvCompoundCapsuleDef post = { kvCapsule{ kvVec3{ 0.5f, 0.0f, 0.5f }, kvVec3{ 0.5f, 2.0f, 0.5f }, 0.25f },
									  kvDefaultSurfaceMaterial() };
		kvCompoundDef hullDef = {};
		hullDef.hulls = &hullChild;
		hullDef.hullCount = 1;
		hullDef.capsules = &post;
		hullDef.capsuleCount = 1;
		hullCompound = kvCreateCompound(&hullDef);
	}

	~Blocks()
	{
		kvDestroyCompound(hullCompound);
		kvDestroyCompound(meshCompound);
		kvDestroyHeightField(terrainField);
		kvDestroyMesh(liftedMesh);
		kvDestroyMesh(terrainMesh);
		kvDestroyMesh(boxMesh);
	}

	bool Valid() const
	{
		return boxMesh && terrainMesh && liftedMesh && terrainField && meshCompound && hullCompound;
	}
};

kvShapeId AddShape(kvBodyId body, Kind kind, const Blocks& blocks, bool isSensor, bool sensorEvents = true)
{
	kvShapeDef def = kvDefaultShapeDef();
	def.isSensor = isSensor;
	def.enableSensorEvents = sensorEvents;
	switch (kind)
	{
		case Kind::sphere:
		{
			kvSphere sphere = { kvVec3_zero, 0.5f };
			return kvCreateSphereShape(body, &def, &sphere);
		}
		case Kind::capsule:
		{
			kvCapsule capsule = { kvVec3{ 0.0f, -0.2f, 0.0f }, kvVec3{ 0.0f, 0.2f, 0.0f }, 0.3f };
			return kvCreateCapsuleShape(body, &def, &capsule);
		}
		case Kind::box:
		{
			kvBoxHull box = kvMakeCubeHull(0.5f);
			return kvCreateHullShape(body, &def, &box.base);
		}
		case Kind::boxMesh:
			return kvCreateMeshShape(body, &def, blocks.boxMesh, kvVec3{ 1.0f, 1.0f, 1.0f });
		case Kind::terrainMesh:
			return kvCreateMeshShape(body, &def, blocks.terrainMesh, kvVec3{ 1.0f, 1.0f, 1.0f });
		case Kind::terrainField:
			return kvCreateHeightFieldShape(body, &def, blocks.terrainField);
		case Kind::meshCompound:
			return kvCreateBakedCompoundShape(body, &def, blocks.meshCompound);
		case Kind::hullCompound:
			return kvCreateBakedCompoundShape(body, &def, blocks.hullCompound);
	}
	return kv_nullShapeId;
}

bool SameShape(kvShapeId a, kvShapeId b)
{
	return a.index1 == b.index1 && a.world0 == b.world0 && a.generation == b.generation;
}

struct Observed
{
	int32_t begins = 0;
	int32_t ends = 0;
	bool idsMatch = true;
};

Observed StepAndObserve(kvWorldId worldId, kvShapeId sensor, kvShapeId visitor)
{
	kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	kvSensorEvents events = kvWorld_GetSensorEvents(worldId);
	Observed seen;
	seen.begins = events.beginCount;
	seen.ends = events.endCount;
	for (int32_t i = 0; i < events.beginCount; ++i)
	{
		seen.idsMatch &= SameShape(events.beginEvents[i].sensorShapeId, sensor) &&
						 SameShape(events.beginEvents[i].visitorShapeId, visitor);
	}
	for (int32_t i = 0; i < events.endCount; ++i)
	{
		seen.idsMatch &= SameShape(events.endEvents[i].sensorShapeId, sensor) &&
						 SameShape(events.endEvents[i].visitorShapeId, visitor);
	}
	return seen;
}

kvWorldId MakeWorld(int32_t workerCount)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workerCount;
	def.gravity = kvVec3_zero;
	return kvCreateWorld(&def);
}

class SensorTest : public KelvoTest
{
};

} // namespace

// Over the middle of the terrain, 1.2 up, a mover lies inside the terrain's box but touches
// nothing; at 0.3 up it cuts the ground. Every pairing of a small mover with a terrain, whichever
// is the sensor, must report exactly the touch.
TEST_F(SensorTest, ConcaveShapesBeginAndEndTouchesOnlyWhereTheirSurfacesAreTouched)
{
	Blocks blocks;
	ASSERT_TRUE(blocks.Valid());
	const Kind movers[] = { Kind::sphere, Kind::capsule, Kind::box, Kind::boxMesh };
	const Kind terrains[] = { Kind::terrainMesh, Kind::terrainField, Kind::meshCompound, Kind::hullCompound };
	const kvVec3 clear = { 4.0f, 1.2f, 4.0f };
	const kvVec3 cutting = { 4.0f, 0.3f, 4.0f };

	for (bool moverIsSensor : { true, false })
	{
		for (Kind terrain : terrains)
		{
			for (Kind mover : movers)
			{
				std::string name = std::string(KindName(mover)) + (moverIsSensor ? " sensor over " : " over ") +
								   KindName(terrain) + (moverIsSensor ? "" : " sensor");
				kvWorldId worldId = MakeWorld(2);
				kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
				kvBodyId moving = MakeBody(worldId, kvBodyType_kinematic, clear);
				kvShapeId terrainShape = AddShape(ground, terrain, blocks, moverIsSensor == false);
				kvShapeId moverShape = AddShape(moving, mover, blocks, moverIsSensor);
				ASSERT_TRUE(kvShape_IsValid(terrainShape) && kvShape_IsValid(moverShape)) << name;
				kvShapeId sensor = moverIsSensor ? moverShape : terrainShape;
				kvShapeId visitor = moverIsSensor ? terrainShape : moverShape;

				Observed seen = StepAndObserve(worldId, sensor, visitor);
				EXPECT_EQ(seen.begins, 0) << name << ": inside the terrain's box, touching nothing";

				kvBody_SetTransform(moving, cutting, kvQuat_identity);
				seen = StepAndObserve(worldId, sensor, visitor);
				EXPECT_EQ(seen.begins, 1) << name << ": cutting the ground";
				EXPECT_EQ(seen.ends, 0) << name;
				EXPECT_TRUE(seen.idsMatch) << name;

				seen = StepAndObserve(worldId, sensor, visitor);
				EXPECT_EQ(seen.begins + seen.ends, 0) << name << ": a steady touch";

				kvBody_SetTransform(moving, clear, kvQuat_identity);
				seen = StepAndObserve(worldId, sensor, visitor);
				EXPECT_EQ(seen.ends, 1) << name << ": lifted clear";
				EXPECT_EQ(seen.begins, 0) << name;
				EXPECT_TRUE(seen.idsMatch) << name;
				EXPECT_EQ(CheckWorld(worldId), 0) << name;
				kvDestroyWorld(worldId);
			}
		}
	}
}

// A closed mesh is a surface, not a volume: a shape wholly inside it touches none of its triangles
// and is not reported, whichever of the two is the sensor, until it reaches a face.
TEST_F(SensorTest, ShapeInsideAClosedMeshOverlapsItOnlyAtItsFaces)
{
	kvMesh* room = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 3.0f, 3.0f, 3.0f }, false);
	ASSERT_NE(room, nullptr);
	for (bool roomIsSensor : { false, true })
	{
		kvWorldId worldId = MakeWorld(1);
		kvBodyId roomBody = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvShapeDef def = kvDefaultShapeDef();
		def.enableSensorEvents = true;
		def.isSensor = roomIsSensor;
		kvShapeId roomShape = kvCreateMeshShape(roomBody, &def, room, kvVec3{ 1.0f, 1.0f, 1.0f });
		kvBodyId inside = MakeBody(worldId, kvBodyType_kinematic, kvVec3_zero);
		def.isSensor = roomIsSensor == false;
		kvBoxHull box = kvMakeCubeHull(0.5f);
		kvShapeId boxShape = kvCreateHullShape(inside, &def, &box.base);
		kvShapeId sensor = roomIsSensor ? roomShape : boxShape;
		kvShapeId visitor = roomIsSensor ? boxShape : roomShape;
		const char* name = roomIsSensor ? "room sensor" : "box sensor in a room";

		EXPECT_EQ(StepAndObserve(worldId, sensor, visitor).begins, 0) << name;
		kvBody_SetTransform(inside, kvVec3{ 2.8f, 0.0f, 0.0f }, kvQuat_identity);
		Observed seen = StepAndObserve(worldId, sensor, visitor);
		EXPECT_EQ(seen.begins, 1) << name << ": through a wall";
		EXPECT_TRUE(seen.idsMatch) << name;
		kvBody_SetTransform(inside, kvVec3{ 0.0f, 0.5f, 0.0f }, kvQuat_identity);
		seen = StepAndObserve(worldId, sensor, visitor);
		EXPECT_EQ(seen.ends, 1) << name << ": back inside";
		EXPECT_TRUE(seen.idsMatch) << name;
		kvDestroyWorld(worldId);
	}
	kvDestroyMesh(room);
}

// Level geometry is static and is seen when its shape asks for sensor events, as a moving one is.
TEST_F(SensorTest, StaticTerrainIsSeenExactlyWhileItsShapeAsksForSensorEvents)
{
	Blocks blocks;
	ASSERT_TRUE(blocks.Valid());
	for (Kind terrain : { Kind::terrainMesh, Kind::terrainField })
	{
		kvWorldId worldId = MakeWorld(1);
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvShapeId terrainShape = AddShape(ground, terrain, blocks, false, false);
		kvBodyId area = MakeBody(worldId, kvBodyType_kinematic, kvVec3{ 4.0f, 0.3f, 4.0f });
		kvShapeId sensor = AddShape(area, Kind::box, blocks, true);

		EXPECT_EQ(StepAndObserve(worldId, sensor, terrainShape).begins, 0) << KindName(terrain) << " without events";
		kvShape_EnableSensorEvents(terrainShape, true);
		EXPECT_EQ(StepAndObserve(worldId, sensor, terrainShape).begins, 1) << KindName(terrain);
		kvShape_EnableSensorEvents(terrainShape, false);
		EXPECT_EQ(StepAndObserve(worldId, sensor, terrainShape).ends, 1) << KindName(terrain);
		kvDestroyWorld(worldId);
	}
}

// However a touch between a sensor and a concave shape ends, by destroying either shape or either
// body, one end event with the pair's ids reaches the events of the next step.
TEST_F(SensorTest, DestroyingEitherSideOfAConcaveTouchEndsIt)
{
	Blocks blocks;
	ASSERT_TRUE(blocks.Valid());
	enum class Destroy
	{
		visitorShape,
		visitorBody,
		sensorShape,
		sensorBody,
	};
	struct Case
	{
		const char* name;
		Kind terrain;
		bool terrainIsSensor;
		Destroy destroy;
	};
	const Case cases[] = {
		{ "mesh visitor's shape", Kind::terrainMesh, false, Destroy::visitorShape },
		{ "height field visitor's body", Kind::terrainField, false, Destroy::visitorBody },
		{ "sensor over a compound", Kind::meshCompound, false, Destroy::sensorShape },
		{ "sensor body over a mesh", Kind::terrainMesh, false, Destroy::sensorBody },
		{ "height field sensor", Kind::terrainField, true, Destroy::sensorShape },
		{ "box in a mesh sensor", Kind::terrainMesh, true, Destroy::visitorBody },
	};
	for (const Case& c : cases)
	{
		kvWorldId worldId = MakeWorld(2);
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvBodyId moving = MakeBody(worldId, kvBodyType_kinematic, kvVec3{ 4.0f, 0.3f, 4.0f });
		kvShapeId terrainShape = AddShape(ground, c.terrain, blocks, c.terrainIsSensor);
		kvShapeId boxShape = AddShape(moving, Kind::box, blocks, c.terrainIsSensor == false);
		kvShapeId sensor = c.terrainIsSensor ? terrainShape : boxShape;
		kvShapeId visitor = c.terrainIsSensor ? boxShape : terrainShape;
		kvBodyId sensorBody = c.terrainIsSensor ? ground : moving;
		kvBodyId visitorBody = c.terrainIsSensor ? moving : ground;
		ASSERT_EQ(StepAndObserve(worldId, sensor, visitor).begins, 1) << c.name;

		switch (c.destroy)
		{
			case Destroy::visitorShape:
				kvDestroyShape(visitor, false);
				break;
			case Destroy::visitorBody:
				kvDestroyBody(visitorBody);
				break;
			case Destroy::sensorShape:
				kvDestroyShape(sensor, false);
				break;
			case Destroy::sensorBody:
				kvDestroyBody(sensorBody);
				break;
		}
		Observed seen = StepAndObserve(worldId, sensor, visitor);
		EXPECT_EQ(seen.ends, 1) << c.name;
		EXPECT_EQ(seen.begins, 0) << c.name;
		EXPECT_TRUE(seen.idsMatch) << c.name;
		EXPECT_EQ(StepAndObserve(worldId, sensor, visitor).ends, 0) << c.name << ": reported once";
		EXPECT_EQ(CheckWorld(worldId), 0) << c.name;
		kvDestroyWorld(worldId);
	}
}
