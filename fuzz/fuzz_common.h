// Shared by the fuzz targets and the seed generator: a quiet engine, input bytes as a file, and
// the small scene whose snapshot, recording and geometry seed the corpora.
#pragma once

#include "kelvo/base.h"
#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace kvfuzz
{

inline void QuietLog(const char*)
{
}

// Refusals log a line each; millions of them would drown the fuzzer's own output.
inline void Silence()
{
	kvSetLogFcn(QuietLog);
}

// Every target leaves the engine's byte counter where it found it; anything else is a leak or a
// free of the wrong size, which the sanitizers alone would not see.
inline void CheckBytesReturn(int32_t before)
{
	if (kvGetByteCount() != before)
	{
		fprintf(stderr, "engine byte counter moved from %d to %d\n", before, kvGetByteCount());
		abort();
	}
}

// One file per process, so parallel jobs never read each other's input.
inline const char* ScratchPath()
{
	static char path[256];
	if (path[0] == 0)
	{
		const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
		snprintf(path, sizeof(path), "%s/kelvo_fuzz_%d.bin", dir, (int)getpid());
	}
	return path;
}

inline bool WriteFile(const char* path, const uint8_t* data, size_t size)
{
	FILE* file = fopen(path, "wb");
	if (file == nullptr)
	{
		return false;
	}
	bool written = fwrite(data, 1, size, file) == size;
	return fclose(file) == 0 && written;
}

// Geometry of the seed scene; the world points at all of it but the box hulls.
struct SceneGeometry
{
	kvHeightField* field = nullptr;
	kvMesh* mesh = nullptr;
	kvMesh* childMesh = nullptr;
	kvCompound* compound = nullptr;

	~SceneGeometry()
	{
		kvDestroyHeightField(field);
		kvDestroyMesh(mesh);
		kvDestroyCompound(compound);
		kvDestroyMesh(childMesh);
	}
};

inline kvBodyId AddBody(kvWorldId worldId, kvBodyType type, kvVec3 position)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	def.name = type == kvBodyType_dynamic ? "mover" : nullptr;
	return kvCreateBody(worldId, &def);
}

inline void AddBox(kvBodyId bodyId, float halfExtent)
{
	kvShapeDef def = kvDefaultShapeDef();
	kvBoxHull box = kvMakeCubeHull(halfExtent);
	kvCreateHullShape(bodyId, &def, &box.base);
}

inline kvShapeId AddBall(kvBodyId bodyId, float radius, bool sensor)
{
	kvShapeDef def = kvDefaultShapeDef();
	def.isSensor = sensor;
	def.enableSensorEvents = true;
	kvSphere sphere = { kvVec3_zero, radius };
	return kvCreateSphereShape(bodyId, &def, &sphere);
}

template <typename Def>
Def Between(Def def, kvBodyId a, kvBodyId b)
{
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	def.base.localFrameB.p = kvVec3{ 0.0f, 0.5f, 0.0f };
	return def;
}

// Every shape kind with contacts, a sleeping box, a sensor, one joint of each type and freed slots,
// kept small so that an image stays a few kilobytes.
inline kvWorldId BuildScene(SceneGeometry* g)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();

	g->field = kvCreateGrid(4, 4, true, kvVec3{ 1.0f, 0.2f, 1.0f });
	kvBodyId ground = AddBody(worldId, kvBodyType_static, kvVec3{ -2.0f, 0.0f, -2.0f });
	kvCreateHeightFieldShape(ground, &shapeDef, g->field);
	kvBodyId box = AddBody(worldId, kvBodyType_dynamic, kvVec3{ -0.5f, 0.6f, -0.5f });
	AddBox(box, 0.5f);

	g->mesh = kvCreateGridMesh(3, 3, 0, true, 1.0f);
	kvBodyId floor = AddBody(worldId, kvBodyType_static, kvVec3{ 10.0f, 0.0f, 0.0f });
	kvCreateMeshShape(floor, &shapeDef, g->mesh, kvVec3{ 1.0f, 1.0f, 1.0f });
	kvBodyId pill = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 11.0f, 0.5f, 1.0f });
	kvCapsule capsule = { kvVec3{ -0.3f, 0.0f, 0.0f }, kvVec3{ 0.3f, 0.0f, 0.0f }, 0.2f };
	kvCreateCapsuleShape(pill, &shapeDef, &capsule);

	kvBoxHull childBox = kvMakeCubeHull(0.3f);
	g->childMesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 0.2f, 0.2f, 0.2f }, true);
	kvSurfaceMaterial material = kvDefaultSurfaceMaterial();
	kvCompoundCapsuleDef capsules[1] = { { capsule, material } };
	kvTransform above = { kvVec3{ 0.0f, 0.6f, 0.0f }, kvQuat_identity };
	kvCompoundHullDef hulls[1] = { { &childBox.base, above, material } };
	kvCompoundMeshDef meshes[1] = { { g->childMesh, kvTransform{ kvVec3{ 0.0f, -0.6f, 0.0f }, kvQuat_identity },
									  kvVec3{ 1.0f, 1.0f, 1.0f }, &material, 1 } };
	kvCompoundSphereDef spheres[1] = { { kvSphere{ kvVec3{ 0.6f, 0.0f, 0.0f }, 0.2f }, material } };
	kvCompoundDef compoundDef = { capsules, 1, hulls, 1, meshes, 1, spheres, 1 };
	g->compound = kvCreateCompound(&compoundDef);
	kvBodyId cluster = AddBody(worldId, kvBodyType_static, kvVec3{ 20.0f, 0.0f, 0.0f });
	kvCreateBakedCompoundShape(cluster, &shapeDef, g->compound);
	kvBodyId pebble = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 20.0f, 1.2f, 0.0f });
	AddBall(pebble, 0.15f, false);

	// Cylinders on the mesh, on a box and on a plane far below; the images then hold cylinder and
	// plane geometry and their contacts.
	kvCylinder drum = { kvVec3{ 0.0f, 0.0f, -0.3f }, kvVec3{ 0.0f, 0.0f, 0.3f }, 0.25f };
	kvCreateCylinderShape(AddBody(worldId, kvBodyType_dynamic, kvVec3{ 9.0f, 0.3f, -1.0f }), &shapeDef, &drum);
	kvBodyId depths = AddBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -30.0f, 0.0f });
	kvPlane level = { kvVec3{ 0.0f, 1.0f, 0.0f }, 0.0f };
	kvCreatePlaneShape(depths, &shapeDef, &level);
	kvCreateCylinderShape(AddBody(worldId, kvBodyType_dynamic, kvVec3{ 30.0f, -29.75f, 0.0f }), &shapeDef, &drum);

	kvBodyId block = AddBody(worldId, kvBodyType_static, kvVec3{ -20.0f, 0.0f, 0.0f });
	AddBox(block, 1.0f);
	kvCreateCylinderShape(AddBody(worldId, kvBodyType_dynamic, kvVec3{ -19.0f, 1.3f, 0.5f }), &shapeDef, &drum);
	kvBodyId sleeper = AddBody(worldId, kvBodyType_dynamic, kvVec3{ -20.0f, 1.5f, 0.0f });
	AddBox(sleeper, 0.5f);
	kvBodyId sensor = AddBody(worldId, kvBodyType_static, kvVec3{ -0.5f, 0.8f, -0.5f });
	AddBall(sensor, 0.8f, true);

	kvBodyId anchor = AddBody(worldId, kvBodyType_static, kvVec3{ 0.0f, 10.0f, 10.0f });
	kvBodyId links[5];
	for (int32_t i = 0; i < 5; ++i)
	{
		links[i] = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 9.5f - 0.5f * (float)i, 10.0f });
		AddBall(links[i], 0.1f, false);
	}
	kvParallelJointDef parallel = Between(kvDefaultParallelJointDef(), anchor, links[0]);
	kvCreateParallelJoint(worldId, &parallel);
	kvDistanceJointDef distance = Between(kvDefaultDistanceJointDef(), anchor, links[0]);
	kvCreateDistanceJoint(worldId, &distance);
	kvFilterJointDef filter = Between(kvDefaultFilterJointDef(), links[0], links[4]);
	kvCreateFilterJoint(worldId, &filter);
	kvMotorJointDef motor = Between(kvDefaultMotorJointDef(), links[0], links[1]);
	kvCreateMotorJoint(worldId, &motor);
	kvPrismaticJointDef prismatic = Between(kvDefaultPrismaticJointDef(), links[1], links[2]);
	prismatic.enableLimit = true;
	kvCreatePrismaticJoint(worldId, &prismatic);
	kvRevoluteJointDef revolute = Between(kvDefaultRevoluteJointDef(), links[2], links[3]);
	kvCreateRevoluteJoint(worldId, &revolute);
	kvSphericalJointDef spherical = Between(kvDefaultSphericalJointDef(), links[3], links[4]);
	kvCreateSphericalJoint(worldId, &spherical);
	kvWeldJointDef weld = Between(kvDefaultWeldJointDef(), links[1], links[3]);
	kvCreateWeldJoint(worldId, &weld);
	kvWheelJointDef wheel = Between(kvDefaultWheelJointDef(), links[2], links[4]);
	kvJointId spare = kvCreateWheelJoint(worldId, &wheel);
	kvCreateWheelJoint(worldId, &wheel);

	kvBodyId gone = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 11.0f, 2.0f, 1.0f });
	kvShapeId extra = AddBall(gone, 0.2f, false);
	AddBall(gone, 0.1f, false);
	for (int32_t step = 0; step < 20; ++step)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	kvDestroyJoint(spare, true);
	kvDestroyShape(extra, true);
	kvDestroyBody(gone);
	for (int32_t step = 0; step < 60; ++step)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	return worldId;
}

} // namespace kvfuzz
