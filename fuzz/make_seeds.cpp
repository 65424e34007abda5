// Writes the seed corpus of every fuzz target from real engine output: snapshots, a recording, a
// tree file, a height-field text file, compound, hull and mesh blocks, and hull point clouds.
#include "fuzz_common.h"

#include "kelvo/dynamic_tree.h"
#include "kelvo/recording.h"
#include "recording/recording.h"
#include "recording/world_snapshot.h"
#include "world/physics_world.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace
{

std::string g_root;

// Writes one seed to <root>/<target>/<name>. A failed write ends the program with status 1, so a
// partial corpus is not taken for a finished one.
void Put(const char* target, const char* name, const void* bytes, size_t size)
{
	std::string dir = g_root + "/" + target;
	// The result is ignored because the directory usually exists from an earlier seed; a directory
	// that could not be made shows up as a failed write below.
	mkdir(dir.c_str(), 0755);
	std::string path = dir + "/" + name;
	if (kvfuzz::WriteFile(path.c_str(), (const uint8_t*)bytes, size) == false)
	{
		fprintf(stderr, "cannot write %s\n", path.c_str());
		exit(1);
	}
}

// For the engine's own savers, which take a path and not bytes: makes the target's directory and
// returns it without a trailing slash.
std::string Dir(const char* target)
{
	std::string dir = g_root + "/" + target;
	mkdir(dir.c_str(), 0755);
	return dir;
}

// The recording is there to receive the geometry while the world is written out. Only the image in
// the buffer becomes the seed; the geometry is dropped with the recording.
void PutSnapshot(const char* name, kvWorldId worldId)
{
	kvRecording* recording = kvCreateRecording(0);
	kvRecBuf buffer = {};
	kvSerializeWorld(kvGetWorldFromId(worldId), &buffer, recording);
	Put("snapshot", name, buffer.data, (size_t)buffer.size);
	kvRecBufFree(&buffer);
	kvDestroyRecording(recording);
}

// Takes the length from the block itself, as the int32_t at byte offset 8, so it fits only block
// types that keep their byte count there.
void PutBlock(const char* target, const char* name, const void* block)
{
	int32_t byteCount;
	memcpy(&byteCount, (const uint8_t*)block + 8, sizeof(byteCount));
	Put(target, name, block, (size_t)byteCount);
}

// A cloud as the builder's target reads it: flags (bit 0 reduces), the vertex limit, the points.
void PutCloud(const char* name, uint8_t flags, uint8_t maxVertexCount, const kvVec3* points, int32_t count)
{
	// Two header bytes, then the raw points: 8 points of three floats take 2 + 8 * 12 = 98 bytes.
	std::vector<uint8_t> bytes(2 + (size_t)count * sizeof(kvVec3));
	bytes[0] = flags;
	bytes[1] = maxVertexCount;
	memcpy(bytes.data() + 2, points, (size_t)count * sizeof(kvVec3));
	Put("hull_cloud", name, bytes.data(), bytes.size());
}

// A UV sphere of the given size, whose hull is past the block limits.
void PutSphereCloud(const char* name, uint8_t flags, int32_t segments, int32_t rings)
{
	// Both poles are included and repeated once per segment, so duplicate points are part of the
	// seed. 24 segments and 12 rings give 14 rows, 336 points in all.
	std::vector<kvVec3> points;
	for (int32_t j = 0; j <= rings + 1; ++j)
	{
		kvCosSin polar = kvComputeCosSin(3.14159265f * (float)j / (float)(rings + 1));
		for (int32_t i = 0; i < segments; ++i)
		{
			kvCosSin around = kvComputeCosSin(6.28318531f * (float)i / (float)segments);
			points.push_back({ around.sine * polar.sine, polar.cosine, around.cosine * polar.sine });
		}
	}
	PutCloud(name, flags, 128, points.data(), (int32_t)points.size());
}

// Writes the block twice, behind a leading byte of 0 and then of 1. Eight bytes at block offset 24
// are cleared in the copy, not in the compound itself.
void PutCompound(const kvCompound* compound)
{
	for (uint8_t shift = 0; shift < 2; ++shift)
	{
		std::vector<uint8_t> bytes((size_t)compound->byteCount + 1);
		bytes[0] = shift;
		memcpy(bytes.data() + 1, compound, (size_t)compound->byteCount);
		memset(bytes.data() + 1 + 24, 0, 8);
		Put("compound", shift ? "compound_shifted" : "compound", bytes.data(), bytes.size());
	}
}

} // namespace

int main(int argc, char** argv)
{
	if (argc != 2)
	{
		fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
		return 2;
	}
	g_root = argv[1];
	mkdir(g_root.c_str(), 0755);
	kvfuzz::Silence();

	kvfuzz::SceneGeometry geometry;
	kvWorldId worldId = kvfuzz::BuildScene(&geometry);
	PutSnapshot("scene", worldId);
	kvWorldDef def = kvDefaultWorldDef();
	kvWorldId emptyId = kvCreateWorld(&def);
	PutSnapshot("empty", emptyId);
	kvDestroyWorld(emptyId);

	// The trees are read from the live world, so this has to come before the world is destroyed at
	// the end.
	const kvWorld* world = kvGetWorldFromId(worldId);
	kvDynamicTree_Save(world->broadPhase.trees + kvBodyType_dynamic, (Dir("tree_file") + "/dynamic").c_str());
	kvDynamicTree_Save(world->broadPhase.trees + kvBodyType_static, (Dir("tree_file") + "/static").c_str());

	PutBlock("mesh", "grid", geometry.mesh);
	PutBlock("mesh", "box", geometry.childMesh);
	kvMesh* torus = kvCreateTorusMesh(6, 8, 1.0f, 0.3f);
	PutBlock("mesh", "torus", torus);
	kvDestroyMesh(torus);

	kvBoxHull box = kvMakeCubeHull(0.5f);
	PutBlock("hull", "box", &box.base);
	kvHull* cylinder = kvCreateCylinder(1.0f, 0.5f, 0.0f, 8);
	PutBlock("hull", "cylinder", cylinder);
	kvDestroyHull(cylinder);
	kvHull* rock = kvCreateRock(1.0f);
	PutBlock("hull", "rock", rock);
	PutCloud("rock", 0, 128, kvGetHullPoints(rock), rock->vertexCount);
	kvDestroyHull(rock);
	PutCloud("box_reduced", 1, 8, kvGetHullPoints(&box.base), box.base.vertexCount);
	PutSphereCloud("sphere_reduced", 1, 24, 12);
	// Flag value 2 sets the quiet bit and leaves the reduce bit clear, unlike the seed above,
	// which sets only reduce.
	PutSphereCloud("sphere_refused_quietly", 2, 16, 8);

	PutCompound(geometry.compound);

	// 4 by 3 samples make the 12 heights, and the 3 by 2 cells between them take the 6 materials.
	float heights[12] = { 0.0f, 0.5f, 1.0f, 0.2f, 0.1f, 0.7f, 0.3f, 0.0f, 0.9f, 0.4f, 0.6f, 0.8f };
	uint8_t materials[6] = { 0, 1, 255, 2, 0, 1 };
	kvHeightFieldDef fieldDef = {};
	fieldDef.heights = heights;
	fieldDef.materials = materials;
	fieldDef.scale = kvVec3{ 1.0f, 2.0f, 1.5f };
	fieldDef.countX = 4;
	fieldDef.countZ = 3;
	fieldDef.minHeight = 0.0f;
	fieldDef.maxHeight = 1.0f;
	kvDumpHeightData(&fieldDef, (Dir("height_field_file") + "/grid").c_str());

	kvRecording* recording = kvCreateRecording(0);
	kvWorld_StartRecording(worldId, recording);
	// Shapes made and changed while recording, so the seed holds their records too.
	kvBodyDef bodyDef = kvDefaultBodyDef();
	bodyDef.type = kvBodyType_dynamic;
	bodyDef.position = kvVec3{ 12.0f, 2.0f, 3.0f };
	kvBodyId roller = kvCreateBody(worldId, &bodyDef);
	bodyDef.type = kvBodyType_static;
	bodyDef.position = kvVec3{ 0.0f, -40.0f, 0.0f };
	kvBodyId ground = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvCylinder wheel = { kvVec3{ -0.2f, 0.0f, 0.0f }, kvVec3{ 0.2f, 0.0f, 0.0f }, 0.4f };
	kvShapeId wheelId = kvCreateCylinderShape(roller, &shapeDef, &wheel);
	kvPlane floor = { kvVec3{ 0.0f, 1.0f, 0.0f }, 0.5f };
	kvShapeId floorId = kvCreatePlaneShape(ground, &shapeDef, &floor);
	for (int32_t step = 0; step < 3; ++step)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	// The shapes are changed after three steps and stepped once more, so the changes fall in the
	// middle of the recording and not at its start.
	wheel.radius = 0.35f;
	kvShape_SetCylinder(wheelId, &wheel);
	floor.offset = 0.25f;
	kvShape_SetPlane(floorId, &floor);
	kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	kvWorld_StopRecording(worldId);
	kvSaveRecordingToFile(recording, (Dir("recording") + "/scene").c_str());
	kvDestroyRecording(recording);

	kvDestroyWorld(worldId);
	return 0;
}
