// Four scenes whose final body states are pinned as hashes: every build (vector or scalar math,
// x86-64 or arm64, any worker count) must move them to the same bits.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <pthread.h>

#include <cinttypes>
#include <cstring>

using namespace kvtest;

// Builds four physics scenes in code, steps each for a fixed number of ticks and compares a hash
// of the final body states with a pinned constant. A builder fills a world with bodies and joints
// and returns a holder for the geometry it made; RunScene creates the world, calls the builder,
// steps, hashes, checks the result, destroys the world and then releases the geometry. One test
// runs each scene with one and with four workers. The other repeats the joint rig in a world whose
// worker threads could not start, expecting the same pin.
class PinnedDeterminismTest : public KelvoTest
{
};

namespace
{

const float kStep = 1.0f / 60.0f;
// 150 steps of 1/60 second simulate 2.5 seconds. The step length and the count both shape the
// final states, so changing either calls for new pins.
const int32_t kSteps = 150;

// Final body-state hashes from the x86-64 release build; a change meant to alter motion re-pins them.
const uint64_t kShapeRainHash = 0xd93997f7950cac76ull;
// Both tests compare against this value, so re-pinning the joint rig also moves the expectation of
// the refused-threads test.
const uint64_t kJointRigHash = 0x4dba02357c11dc0eull;
const uint64_t kTerrainHash = 0xc3b5fa4e8536ab08ull;
const uint64_t kDrumsHash = 0x902adf3962e03f78ull;

kvWorldId MakeWorld(int32_t workerCount)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workerCount;
	def.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
	return kvCreateWorld(&def);
}

// Makes the body without a shape; callers attach shapes afterwards. Scenes that need an initial
// velocity in the definition, or the bullet flag, fill in their own kvBodyDef instead.
kvBodyId AddBody(kvWorldId worldId, kvBodyType type, kvVec3 position, kvQuat rotation = kvQuat_identity)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	def.rotation = rotation;
	return kvCreateBody(worldId, &def);
}

void AddSlabGround(kvWorldId worldId)
{
	// Centred half a unit down with a half height of 0.5, so the top face lies at y = 0 and scene
	// heights can be read as heights above the ground.
	kvBodyId ground = AddBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(30.0f, 0.5f, 30.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(ground, &def, &slab.base);
}

// One of three shapes by index, on a body turned a little so nothing lands flat.
kvBodyId AddMixedBody(kvWorldId worldId, int32_t i, kvVec3 position)
{
	// The angle grows by 0.2 radians per index, so index 5 is turned by 1.0, while the axis cycles
	// through five directions. Everything derives from the index, with no random source, so each
	// run builds identical bodies.
	kvQuat tilt = kvMakeQuatFromAxisAngle(kvNormalize(kvVec3{ 1.0f, 0.3f * (float)(i % 5), 0.7f }), 0.2f * (float)i);
	kvBodyId body = AddBody(worldId, kvBodyType_dynamic, position, tilt);
	kvShapeDef def = kvDefaultShapeDef();
	def.material.restitution = 0.25f;
	def.material.friction = 0.5f;
	if (i % 3 == 0)
	{
		kvSphere sphere = { kvVec3_zero, 0.3f };
		kvCreateSphereShape(body, &def, &sphere);
	}
	else if (i % 3 == 1)
	{
		kvCapsule capsule = { kvVec3{ -0.25f, 0.0f, 0.0f }, kvVec3{ 0.25f, 0.0f, 0.0f }, 0.2f };
		kvCreateCapsuleShape(body, &def, &capsule);
	}
	else
	{
		kvBoxHull box = kvMakeBoxHull(0.35f, 0.2f, 0.25f);
		kvCreateHullShape(body, &def, &box.base);
	}
	return body;
}

// A box pyramid with a rain of spheres, capsules and boxes on it, and one fast bullet through it.
void BuildShapeRain(kvWorldId worldId)
{
	AddSlabGround(worldId);
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvShapeDef def = kvDefaultShapeDef();
	def.material.friction = 0.6f;
	const int32_t base = 5;
	for (int32_t layer = 0; layer < base; ++layer)
	{
		for (int32_t i = 0; i < base - layer; ++i)
		{
			// Centres each layer on x = 0. Layer 0 has five boxes at x = -2 to 2, layer 1 has four
			// at -1.5 to 1.5, and layer 4 has one at 0. The cubes are one unit wide, so neighbours
			// and layers start exactly touching.
			float x = (float)i - 0.5f * (float)(base - layer - 1);
			kvBodyId box = AddBody(worldId, kvBodyType_dynamic, kvVec3{ x, 0.5f + (float)layer, 0.0f });
			kvCreateHullShape(box, &def, &cube.base);
		}
	}
	for (int32_t i = 0; i < 36; ++i)
	{
		// Ten bodies to a row, with rows 0.8 apart starting at y = 6; the fourth row has only six.
		// Index 35 lands at x = 0, y = 8.4, z = 0.55.
		AddMixedBody(worldId, i, kvVec3{ -3.0f + 0.6f * (float)(i % 10), 6.0f + 0.8f * (float)(i / 10), 0.35f * (float)(i % 4) - 0.5f });
	}

	kvBodyDef bulletDef = kvDefaultBodyDef();
	bulletDef.type = kvBodyType_dynamic;
	bulletDef.position = kvVec3{ -12.0f, 1.5f, 0.1f };
	// At 1/60 second per step this is 2.5 units a step, more than two box widths, so the ball
	// could be in front of a box at one step and behind it at the next. It flies at y = 1.5, the
	// centre height of the second layer.
	bulletDef.linearVelocity = kvVec3{ 150.0f, 0.0f, 0.0f };
	bulletDef.isBullet = true;
	kvBodyId bullet = kvCreateBody(worldId, &bulletDef);
	kvSphere ball = { kvVec3_zero, 0.1f };
	kvShapeDef bulletShape = kvDefaultShapeDef();
	kvCreateSphereShape(bullet, &bulletShape, &ball);
}

// Hinge chains with limits and a motor, a ball-jointed chain with cone and twist limits, a
// sprung slider and a sprung distance joint, all swinging onto the ground.
void BuildJointRig(kvWorldId worldId)
{
	AddSlabGround(worldId);
	kvBodyId anchor = AddBody(worldId, kvBodyType_static, kvVec3{ 0.0f, 6.0f, 0.0f });
	kvBoxHull link = kvMakeBoxHull(0.25f, 0.1f, 0.1f);
	kvShapeDef def = kvDefaultShapeDef();
	// A quarter turn about Y carries the local Z axis onto X, the direction in which the chain
	// links are laid out.
	const kvQuat alongX = kvMakeQuatFromAxisAngle(kvVec3{ 0.0f, 1.0f, 0.0f }, 0.5f * KV_PI);

	for (int32_t chain = 0; chain < 4; ++chain)
	{
		float z = 1.2f * (float)chain - 1.8f;
		kvBodyId previous = anchor;
		// The pivot is in the local space of the previous body. For the first link that is the
		// anchor, so it carries the chain's z offset; after that it is the right end of the link
		// before, at x = 0.25. Link i is centred at 0.5 * i + 0.25, so its left end meets that
		// pivot and no joint starts pulled apart.
		kvVec3 pivot = kvVec3{ 0.0f, 0.0f, z };
		for (int32_t i = 0; i < 6; ++i)
		{
			kvBodyId body = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 0.5f * (float)i + 0.25f, 6.0f, z });
			kvCreateHullShape(body, &def, &link.base);
			// Chains 0 and 2 are hinged, chains 1 and 3 ball-jointed.
			if (chain % 2 == 0)
			{
				kvRevoluteJointDef joint = kvDefaultRevoluteJointDef();
				joint.base.bodyIdA = previous;
				joint.base.bodyIdB = body;
				joint.base.localFrameA.p = pivot;
				joint.base.localFrameB.p = kvVec3{ -0.25f, 0.0f, 0.0f };
				joint.enableLimit = true;
				joint.lowerAngle = -0.8f;
				joint.upperAngle = 0.6f;
				// Only the hinge at the anchor is driven. The other links get the same speed and
				// torque values, but their motor stays off.
				joint.enableMotor = i == 0;
				joint.motorSpeed = 1.5f;
				joint.maxMotorTorque = 20.0f;
				kvCreateRevoluteJoint(worldId, &joint);
			}
			else
			{
				kvSphericalJointDef joint = kvDefaultSphericalJointDef();
				joint.base.bodyIdA = previous;
				joint.base.bodyIdB = body;
				joint.base.localFrameA.p = pivot;
				// Both frames get the same rotation and the bodies start unrotated, so the cone
				// and twist angles start from zero, inside their limits.
				joint.base.localFrameA.q = alongX;
				joint.base.localFrameB.p = kvVec3{ -0.25f, 0.0f, 0.0f };
				joint.base.localFrameB.q = alongX;
				joint.enableConeLimit = true;
				joint.coneAngle = 0.7f;
				joint.enableTwistLimit = true;
				joint.lowerTwistAngle = -0.3f;
				joint.upperTwistAngle = 0.3f;
				kvCreateSphericalJoint(worldId, &joint);
			}
			previous = body;
			pivot = kvVec3{ 0.25f, 0.0f, 0.0f };
		}
	}

	kvBodyId slider = AddBody(worldId, kvBodyType_dynamic, kvVec3{ -3.0f, 4.0f, 0.0f });
	kvCreateHullShape(slider, &def, &link.base);
	kvPrismaticJointDef prismatic = kvDefaultPrismaticJointDef();
	prismatic.base.bodyIdA = anchor;
	prismatic.base.bodyIdB = slider;
	// The anchor is at (0, 6, 0), so this point is (-3, 4, 0) in the world, exactly where the
	// slider starts. The joint therefore begins at zero translation, between its limits of -1.5
	// and 1.0.
	prismatic.base.localFrameA.p = kvVec3{ -3.0f, -2.0f, 0.0f };
	prismatic.base.localFrameA.q = kvMakeQuatFromAxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.5f * KV_PI);
	// Matching the rotation of frame A keeps the joint from starting with an angular error, as
	// both bodies are unrotated.
	prismatic.base.localFrameB.q = prismatic.base.localFrameA.q;
	prismatic.enableSpring = true;
	prismatic.springHertz = 1.5f;
	prismatic.springDampingRatio = 0.1f;
	prismatic.enableLimit = true;
	prismatic.lowerTranslation = -1.5f;
	prismatic.upperTranslation = 1.0f;
	kvCreatePrismaticJoint(worldId, &prismatic);

	kvBodyId weight = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 3.5f, 4.5f, 0.5f });
	kvCreateHullShape(weight, &def, &link.base);
	kvDistanceJointDef distance = kvDefaultDistanceJointDef();
	distance.base.bodyIdA = anchor;
	distance.base.bodyIdB = weight;
	distance.base.localFrameA.p = kvVec3{ 3.0f, 0.0f, 0.0f };
	// The attachment point is (3, 6, 0) in the world and the weight's centre starts about 1.66
	// away, so the spring begins slightly stretched and is in motion from the first step.
	distance.length = 1.5f;
	distance.enableSpring = true;
	distance.springHertz = 2.0f;
	distance.springDampingRatio = 0.05f;
	kvCreateDistanceJoint(worldId, &distance);
}

// Terrain scene: a wavy height field, a grid mesh shelf and a compound of two slabs, with bodies
// rolling and tumbling across all three. The geometry outlives the world.
struct Terrain
{
	// These pointers are handed to the caller, which must free them after the world is gone;
	// TerrainGeometry does that.
	kvHeightField* field;
	kvMesh* mesh;
	kvCompound* compound;
};

Terrain BuildTerrain(kvWorldId worldId)
{
	Terrain terrain = {};
	kvShapeDef def = kvDefaultShapeDef();
	terrain.field = kvCreateWave(16, 16, false, kvVec3{ 1.0f, 0.6f, 1.0f }, 0.7f, 0.45f);
	kvBodyId fieldBody = AddBody(worldId, kvBodyType_static, kvVec3{ -8.0f, -1.0f, -8.0f });
	kvCreateHeightFieldShape(fieldBody, &def, terrain.field);

	terrain.mesh = kvCreateGridMesh(6, 6, 1, true, 1.0f);
	// A positive turn about Z raises the +X side, so the shelf slopes down towards the middle of
	// the scene.
	kvBodyId shelf = AddBody(worldId, kvBodyType_static, kvVec3{ 9.0f, 1.0f, 0.0f },
							 kvMakeQuatFromAxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.25f));
	kvCreateMeshShape(shelf, &def, terrain.mesh, kvVec3_one);

	kvBoxHull slab = kvMakeBoxHull(1.5f, 0.25f, 3.0f);
	kvCompoundHullDef hulls[2];
	// Clears the members that the loop below does not set.
	memset(hulls, 0, sizeof(hulls));
	for (int32_t i = 0; i < 2; ++i)
	{
		hulls[i].hull = &slab.base;
		// The factor 2 * i - 1 is -1 and then +1, giving slabs at x = -1.5 and 1.5 tilted by -0.15
		// and 0.15. Their inner edges are the low ones, so together they form a shallow valley
		// along x = 0.
		hulls[i].transform = kvTransform{ kvVec3{ 1.5f * (float)(2 * i - 1), 0.0f, 0.0f },
										  kvMakeQuatFromAxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.15f * (float)(2 * i - 1)) };
		hulls[i].material = def.material;
	}
	kvCompoundDef compoundDef = {};
	compoundDef.hulls = hulls;
	compoundDef.hullCount = 2;
	terrain.compound = kvCreateCompound(&compoundDef);
	kvBodyId ramp = AddBody(worldId, kvBodyType_static, kvVec3{ 0.0f, 1.5f, 9.0f });
	kvCreateBakedCompoundShape(ramp, &def, terrain.compound);

	for (int32_t i = 0; i < 30; ++i)
	{
		kvVec3 p;
		// Indices 0 to 11 start in a long line above the height field, 12 to 20 in three stacks of
		// three above the shelf, and 21 to 29 in a row above the compound at z = 9.
		if (i < 12)
		{
			p = kvVec3{ -6.0f + 1.1f * (float)i, 3.0f, -4.0f + 0.7f * (float)(i % 4) };
		}
		else if (i < 21)
		{
			p = kvVec3{ 7.0f + 0.5f * (float)(i % 3), 4.0f + 0.6f * (float)((i - 12) / 3), -1.0f + 0.8f * (float)(i % 3) };
		}
		else
		{
			p = kvVec3{ -1.8f + 0.9f * (float)(i - 21) / 2.0f, 3.5f + 0.3f * (float)(i % 2), 9.0f };
		}
		kvBodyId body = AddMixedBody(worldId, i, p);
		// The x speed repeats every seven bodies and the z speed every five, so no two of the 30
		// bodies share the same linear velocity.
		kvBody_SetLinearVelocity(body, kvVec3{ 1.5f - 0.2f * (float)(i % 7), 0.0f, 1.0f - 0.3f * (float)(i % 5) });
		kvBody_SetAngularVelocity(body, kvVec3{ 0.5f * (float)(i % 3), 1.0f, -0.4f * (float)(i % 2) });
	}
	return terrain;
}

// A plane floor and a tilted grid mesh with cylinders stacked on their caps, lying, rolling and
// tumbling among spheres and boxes, and one fast cylinder thrown into the stack.
kvMesh* BuildDrums(kvWorldId worldId)
{
	// Shared by the floor, the ramp and the cylinders. The mixed bodies below use the friction and
	// restitution set in AddMixedBody.
	kvShapeDef def = kvDefaultShapeDef();
	def.material.friction = 0.6f;
	kvBodyId floor = AddBody(worldId, kvBodyType_static, kvVec3_zero);
	kvPlane level = { kvVec3{ 0.0f, 1.0f, 0.0f }, 0.0f };
	kvCreatePlaneShape(floor, &def, &level);
	kvMesh* mesh = kvCreateGridMesh(6, 6, 1, true, 1.0f);
	kvBodyId ramp = AddBody(worldId, kvBodyType_static, kvVec3{ 8.0f, 1.0f, 0.0f },
							kvMakeQuatFromAxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.25f));
	kvCreateMeshShape(ramp, &def, mesh, kvVec3_one);

	kvCylinder upright = { kvVec3{ 0.0f, -0.25f, 0.0f }, kvVec3{ 0.0f, 0.25f, 0.0f }, 0.4f };
	for (int32_t i = 0; i < 4; ++i)
	{
		// Each drum is 0.5 tall, so centres at 0.25, 0.75, 1.25 and 1.75 stack them cap to cap
		// from the floor up to y = 2.
		kvBodyId drum = AddBody(worldId, kvBodyType_dynamic, kvVec3{ -4.0f, 0.25f + 0.5f * (float)i, 0.0f });
		kvCreateCylinderShape(drum, &def, &upright);
	}
	kvCylinder wheel = { kvVec3{ 0.0f, 0.0f, -0.2f }, kvVec3{ 0.0f, 0.0f, 0.2f }, 0.35f };
	for (int32_t i = 0; i < 24; ++i)
	{
		kvVec3 p = { -2.0f + 0.9f * (float)(i % 8), 0.6f + 1.0f * (float)(i / 8), -1.5f + 0.5f * (float)(i % 5) };
		// Every fourth body is a mixed one: indices 3, 7, 11, 15, 19 and 23 give two spheres, two
		// capsules and two boxes. They skip the velocities below and start at rest.
		if (i % 4 == 3)
		{
			AddMixedBody(worldId, i, p);
			continue;
		}
		kvQuat tilt = kvMakeQuatFromAxisAngle(kvNormalize(kvVec3{ 0.3f * (float)(i % 3), 1.0f, 0.2f }), 0.4f * (float)i);
		kvBodyId body = AddBody(worldId, kvBodyType_dynamic, p, tilt);
		// Odd indices that get here are 1, 5, 9 and so on, so the 18 cylinders are 12 wheels and 6
		// uprights.
		kvCreateCylinderShape(body, &def, i % 2 == 0 ? &wheel : &upright);
		kvBody_SetLinearVelocity(body, kvVec3{ 2.0f - 0.5f * (float)(i % 5), 0.0f, 0.3f * (float)(i % 3) });
		kvBody_SetAngularVelocity(body, kvVec3{ 0.0f, 0.5f * (float)(i % 2), -3.0f });
	}
	for (int32_t i = 0; i < 5; ++i)
	{
		kvBodyId body = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 6.0f + 0.9f * (float)i, 3.5f, -1.0f + 0.5f * (float)i });
		kvCreateCylinderShape(body, &def, &wheel);
		// Spin about +Z rolls a wheel towards -X, which is downhill on this ramp.
		kvBody_SetAngularVelocity(body, kvVec3{ 0.0f, 0.0f, 2.0f });
	}

	kvBodyDef thrownDef = kvDefaultBodyDef();
	thrownDef.type = kvBodyType_dynamic;
	thrownDef.position = kvVec3{ -14.0f, 1.0f, 0.05f };
	// Two units a step, against drums 0.8 across. The height of 1.0 aims it at the seam between
	// the second and third drums of the stack.
	thrownDef.linearVelocity = kvVec3{ 120.0f, 0.0f, 0.0f };
	thrownDef.isBullet = true;
	kvBodyId thrown = kvCreateBody(worldId, &thrownDef);
	kvCylinder slug = { kvVec3{ -0.1f, 0.0f, 0.0f }, kvVec3{ 0.1f, 0.0f, 0.0f }, 0.1f };
	kvCreateCylinderShape(thrown, &def, &slug);
	return mesh;
}

struct DrumsGeometry
{
	kvMesh* mesh;
	void release() { kvDestroyMesh(mesh); }
};

// Steps the scene and hashes every body's transform and velocities at the end.
template <typename Build>
uint64_t RunScene(int32_t workers, Build build, bool refuseThreads = false)
{
	// Build takes the world id and returns an object with a release method. With refuseThreads
	// set, only world creation runs under the altered thread defaults.
	kvWorldId worldId;
	if (refuseThreads)
	{
		// A default stack larger than the address space makes the system refuse every new thread.
		pthread_attr_t saved;
		// The default attributes belong to the whole process, so they are saved here and put back
		// as soon as the world exists. Otherwise later threads created with default attributes
		// would ask for the huge stack too.
		pthread_getattr_default_np(&saved);
		pthread_attr_t huge;
		pthread_attr_init(&huge);
		// The cast comes before the shift because 46 is too far to shift a 32-bit int.
		pthread_attr_setstacksize(&huge, (size_t)1 << 46);
		pthread_setattr_default_np(&huge);
		LogCapture log;
		worldId = MakeWorld(workers);
		// The calling thread counts as one of the workers, so four workers mean three threads
		// asked for and three lines logged.
		EXPECT_EQ(LogCapture::Lines().size(), (size_t)(workers - 1)) << "one line per refused thread: " << LogCapture::Last();
		pthread_setattr_default_np(&saved);
		pthread_attr_destroy(&huge);
		pthread_attr_destroy(&saved);
	}
	else
	{
		worldId = MakeWorld(workers);
	}
	auto keep = build(worldId);
	for (int32_t step = 0; step < kSteps; ++step)
	{
		kvWorld_Step(worldId, kStep, 4);
	}
	// Hashed before the checks below, so nothing they do can influence the value.
	uint64_t hash = HashBodyStates(worldId);
	EXPECT_EQ(CheckWorld(worldId), 0);

	// A pinned hash of a scene that blew apart would pin nothing worth having: every body stays
	// on or above the ground and near where it started.
	kvWorld* world = kvGetWorldFromId(worldId);
	int32_t strays = 0;
	for (int32_t i = 0; i < world->bodies.count; ++i)
	{
		const kvBody* body = world->bodies.data + i;
		if (body->setIndex == -1)
		{
			continue;
		}
		kvVec3 p = kvGetBodyTransformQuick(world, body).p;
		// Counts a body once however many bounds it breaks. The bounds also test that fast bodies
		// were stopped: the rain scene's bullet would cover 375 units in 2.5 seconds if nothing
		// slowed it.
		strays += (p.y < -2.0f || p.y > 12.0f || kvAbsFloat(p.x) > 25.0f || kvAbsFloat(p.z) > 25.0f) ? 1 : 0;
	}
	EXPECT_EQ(strays, 0) << "bodies thrown out of the scene";
	kvDestroyWorld(worldId);
	// Must follow kvDestroyWorld, since shapes in the world were created from this geometry.
	keep.release();
	return hash;
}

// Lets scenes that keep no geometry go through the same release call in RunScene.
struct NoGeometry
{
	void release() {}
};

struct TerrainGeometry
{
	Terrain terrain;
	void release()
	{
		kvDestroyHeightField(terrain.field);
		kvDestroyMesh(terrain.mesh);
		kvDestroyCompound(terrain.compound);
	}
};

} // namespace

TEST_F(PinnedDeterminismTest, ScenesMoveToThePinnedBitsOnEveryBuild)
{
	struct Scene
	{
		const char* name;
		uint64_t pinned;
		// A plain function pointer can hold every entry because the lambdas below capture nothing.
		// It also hides that each scene uses its own instantiation of RunScene.
		uint64_t (*run)(int32_t workers);
	};
	const Scene scenes[] = {
		{ "shape rain", kShapeRainHash,
		  [](int32_t workers) {
			  return RunScene(workers, [](kvWorldId w) { BuildShapeRain(w); return NoGeometry{}; });
		  } },
		{ "joint rig", kJointRigHash,
		  [](int32_t workers) {
			  return RunScene(workers, [](kvWorldId w) { BuildJointRig(w); return NoGeometry{}; });
		  } },
		{ "terrain", kTerrainHash,
		  [](int32_t workers) {
			  return RunScene(workers, [](kvWorldId w) { return TerrainGeometry{ BuildTerrain(w) }; });
		  } },
		{ "drums", kDrumsHash,
		  [](int32_t workers) {
			  return RunScene(workers, [](kvWorldId w) { return DrumsGeometry{ BuildDrums(w) }; });
		  } },
	};
	for (const Scene& scene : scenes)
	{
		// Both worker counts are held to the same pin, so a mismatch on only one of them points at
		// the threading rather than at the scene.
		for (int32_t workers : { 1, 4 })
		{
			uint64_t hash = scene.run(workers);
			char found[32];
			// Prints the hash as a zero-padded literal with its suffix, ready to paste into the
			// constants above. It needs 22 bytes with the terminator, within the 32 available.
			snprintf(found, sizeof(found), "0x%016" PRIx64 "ull", hash);
			EXPECT_EQ(hash, scene.pinned) << scene.name << " on " << workers << " workers hashes " << found;
		}
	}
}

TEST_F(PinnedDeterminismTest, WorldWhoseThreadsWereRefusedStepsOnTheCallerToTheSameBits)
{
	// Four workers asked for, none started: the stepping thread runs every task alone.
	uint64_t hash = RunScene(4, [](kvWorldId w) { BuildJointRig(w); return NoGeometry{}; }, true);
	EXPECT_EQ(hash, kJointRigHash);
}
