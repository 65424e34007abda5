// World snapshots: a world written and read back into a shell steps exactly like the original, the
// writer's bytes depend on the simulation state alone, and the reader refuses images it cannot
// trust while leaving a shell that can be loaded again or destroyed.
#include "world_checker.h"

#include "recording/recording.h"
#include "recording/world_snapshot.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"
#include "kelvo/recording.h"

#include <string.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{

// The body comes without shapes, so it has no extent until one of the helpers below gives it some.
// A null name leaves the body unnamed.
kvBodyId AddBody(kvWorldId worldId, kvBodyType type, kvVec3 position, const char* name = nullptr)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	def.name = name;
	return kvCreateBody(worldId, &def);
}

// The hull is a local that dies on return. That works because the world does not keep a pointer to
// hull geometry, unlike the meshes, fields and compounds held in SceneGeometry.
kvShapeId AddBox(kvBodyId bodyId, float halfExtent)
{
	kvShapeDef def = kvDefaultShapeDef();
	kvBoxHull box = kvMakeCubeHull(halfExtent);
	return kvCreateHullShape(bodyId, &def, &box.base);
}

// Sensor events are switched on for every ball, not just for the sensors, so the flag sits on the
// plain balls as well.
kvShapeId AddBall(kvBodyId bodyId, float radius, bool sensor = false)
{
	kvShapeDef def = kvDefaultShapeDef();
	def.isSensor = sensor;
	def.enableSensorEvents = true;
	kvSphere sphere = { kvVec3_zero, radius };
	return kvCreateSphereShape(bodyId, &def, &sphere);
}

// Geometry the scene's shapes use; the world keeps pointers to all but the hulls.
struct SceneGeometry
{
	// A world built by BuildScene points into these objects, so a test declares its SceneGeometry
	// before the world and destroys the world before the scope ends.
	kvHeightField* field = nullptr;
	kvMesh* mesh = nullptr;
	kvMesh* childMesh = nullptr;
	kvCompound* compound = nullptr;

	// Runs at the end of the test's scope, after the test has destroyed its worlds. The compound
	// goes before the child mesh it was built from.
	~SceneGeometry()
	{
		kvDestroyHeightField(field);
		kvDestroyMesh(mesh);
		kvDestroyCompound(compound);
		kvDestroyMesh(childMesh);
	}
};

// Works on any joint definition with a common base, taken by value so the caller passes the
// defaults straight in. Only frame B is moved, frame A stays at the default. For links one unit
// apart, anchorB (0, 1, 0) puts B's anchor on A's centre: link 1 at y 10 plus 1 is link 0 at y 11.
template <typename Def>
Def JointBetween(Def def, kvBodyId a, kvBodyId b, kvVec3 anchorB)
{
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	def.base.localFrameB.p = anchorB;
	return def;
}

// Stacked hulls on a height field, round shapes, a cylinder and a compound on a mesh, cylinders on
// a plane far below, a sleeping box, a sensor, one joint of every type and slots freed by
// destruction; stepped until contacts touch and the lone box sleeps.
kvWorldId BuildScene(SceneGeometry* geometry, int32_t workerCount = 1)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	worldDef.workerCount = workerCount;
	kvWorldId worldId = kvCreateWorld(&worldDef);

	geometry->field = kvCreateGrid(12, 12, true, kvVec3{ 1.0f, 0.2f, 1.0f });
	kvBodyId ground = AddBody(worldId, kvBodyType_static, kvVec3{ -6.0f, 0.0f, -6.0f }, "ground");
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvCreateHeightFieldShape(ground, &shapeDef, geometry->field);

	geometry->mesh = kvCreateGridMesh(6, 6, 0, true, 1.0f);
	kvBodyId floor = AddBody(worldId, kvBodyType_static, kvVec3{ 20.0f, 0.0f, 0.0f }, "floor");
	kvCreateMeshShape(floor, &shapeDef, geometry->mesh, kvVec3{ 1.0f, 1.0f, 1.0f });

	// The boxes are one unit high and 1.05 apart, with centres at 1.0, 2.05, 3.1 and 4.15. They
	// start with gaps of 0.05 and settle onto each other during the steps.
	for (int32_t i = 0; i < 4; ++i)
	{
		kvBodyId box = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.0f + 1.05f * (float)i, 0.0f });
		AddBox(box, 0.5f);
	}
	kvBodyId ball = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 21.0f, 1.0f, 1.0f }, "ball");
	AddBall(ball, 0.5f);
	kvBodyId pill = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 23.0f, 1.0f, 2.0f });
	// The same capsule serves twice, as the pill's shape here and as the compound's capsule child
	// further down.
	kvCapsule capsule = { kvVec3{ -0.5f, 0.0f, 0.0f }, kvVec3{ 0.5f, 0.0f, 0.0f }, 0.25f };
	kvCreateCapsuleShape(pill, &shapeDef, &capsule);

	kvBoxHull childBox = kvMakeCubeHull(0.3f);
	geometry->childMesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 0.2f, 0.2f, 0.2f }, true);
	// One child of each kind, set around the compound's centre: the capsule in the middle, the
	// hull 0.6 above it, the mesh 0.6 below and the sphere 0.6 along x.
	kvCompoundCapsuleDef capsules[1] = { { capsule, kvDefaultSurfaceMaterial() } };
	kvCompoundHullDef hulls[1] = { { &childBox.base, kvTransform{ kvVec3{ 0.0f, 0.6f, 0.0f }, kvQuat_identity },
									 kvDefaultSurfaceMaterial() } };
	kvSurfaceMaterial meshMaterial = kvDefaultSurfaceMaterial();
	kvCompoundMeshDef meshes[1] = { { geometry->childMesh, kvTransform{ kvVec3{ 0.0f, -0.6f, 0.0f }, kvQuat_identity },
									  kvVec3{ 1.0f, 1.0f, 1.0f }, &meshMaterial, 1 } };
	kvCompoundSphereDef spheres[1] = { { kvSphere{ kvVec3{ 0.6f, 0.0f, 0.0f }, 0.2f }, kvDefaultSurfaceMaterial() } };
	// The definition holds pointer and count pairs, in the order capsules, hulls, meshes, spheres.
	// A reordering here would hand an array of one child kind to another.
	kvCompoundDef compoundDef = { capsules, 1, hulls, 1, meshes, 1, spheres, 1 };
	geometry->compound = kvCreateCompound(&compoundDef);
	kvBodyId cluster = AddBody(worldId, kvBodyType_static, kvVec3{ 30.0f, 0.0f, 0.0f });
	kvCreateBakedCompoundShape(cluster, &shapeDef, geometry->compound);
	// The pebbles' undersides start at 1.15, which is 0.25 above the hull child's top at 0.9. The
	// first two, at x 29.7 and 30.3, come down on that hull's edges. The third, at 30.9, starts
	// with its left side at 30.75, just inside the sphere child's reach of 30.8.
	for (int32_t i = 0; i < 3; ++i)
	{
		kvBodyId pebble = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 29.7f + 0.6f * (float)i, 1.3f, 0.0f });
		AddBall(pebble, 0.15f);
	}

	// A plane far below everything else, a cylinder lying and one standing on it, and a cylinder on
	// its side on the mesh.
	kvBodyId depths = AddBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -20.0f, 0.0f }, "depths");
	kvPlane level = { kvVec3{ 0.0f, 1.0f, 0.0f }, 0.0f };
	kvCreatePlaneShape(depths, &shapeDef, &level);
	// The drum's axis runs along z and the post's along y. On the plane at y -20 their centres
	// therefore belong at -19.7 (the radius, 0.3) and -19.6 (half the length, 0.4), so both start
	// exactly at rest. The third cylinder starts 0.1 above y 0 and has to drop.
	kvCylinder drum = { kvVec3{ 0.0f, 0.0f, -0.4f }, kvVec3{ 0.0f, 0.0f, 0.4f }, 0.3f };
	kvCylinder post = { kvVec3{ 0.0f, -0.4f, 0.0f }, kvVec3{ 0.0f, 0.4f, 0.0f }, 0.3f };
	kvCreateCylinderShape(AddBody(worldId, kvBodyType_dynamic, kvVec3{ 40.0f, -19.7f, 0.0f }), &shapeDef, &drum);
	kvCreateCylinderShape(AddBody(worldId, kvBodyType_dynamic, kvVec3{ 42.0f, -19.6f, 0.0f }), &shapeDef, &post);
	kvCreateCylinderShape(AddBody(worldId, kvBodyType_dynamic, kvVec3{ 22.0f, 0.4f, -2.0f }), &shapeDef, &drum);

	// A lone box far away falls asleep on its own static block.
	kvBodyId block = AddBody(worldId, kvBodyType_static, kvVec3{ -30.0f, 0.0f, 0.0f });
	AddBox(block, 1.0f);
	// The block's top is at y 1 and the box has a half extent of 0.5, so a centre at 1.5 starts it
	// at rest. With nothing else near, it can sleep within the steps below.
	kvBodyId sleeper = AddBody(worldId, kvBodyType_dynamic, kvVec3{ -30.0f, 1.5f, 0.0f });
	AddBox(sleeper, 0.5f);

	// This sensor ball spans y 0 to 3 at the origin and so encloses the lower boxes of the stack.
	kvBodyId sensorBody = AddBody(worldId, kvBodyType_static, kvVec3{ 0.0f, 1.5f, 0.0f });
	AddBall(sensorBody, 1.5f, true);

	kvBodyId spinner = AddBody(worldId, kvBodyType_kinematic, kvVec3{ 5.0f, 4.0f, 5.0f });
	AddBox(spinner, 0.3f);
	kvBody_SetAngularVelocity(spinner, kvVec3{ 0.0f, 1.0f, 0.0f });

	// One joint of each type, hanging a chain from a static anchor.
	kvBodyId anchor = AddBody(worldId, kvBodyType_static, kvVec3{ 10.0f, 12.0f, 0.0f });
	AddBox(anchor, 0.2f);
	kvBodyId links[9];
	for (int32_t i = 0; i < 9; ++i)
	{
		links[i] = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 10.0f, 11.0f - (float)i, 0.0f });
		AddBall(links[i], 0.2f);
	}
	kvVec3 up = { 0.0f, 1.0f, 0.0f };
	// The anchor and the first link carry two joints, this one and the distance joint after it.
	// The distance joint's length of 1 is the gap between their centres at y 12 and 11.
	kvParallelJointDef parallel = JointBetween(kvDefaultParallelJointDef(), anchor, links[0], up);
	kvCreateParallelJoint(worldId, &parallel);
	kvDistanceJointDef distance = JointBetween(kvDefaultDistanceJointDef(), anchor, links[0], kvVec3_zero);
	distance.length = 1.0f;
	kvCreateDistanceJoint(worldId, &distance);
	// Ties the first link to the last one. No other joint touches links[8], because the chain of
	// joints below stops at links[7].
	kvFilterJointDef filter = JointBetween(kvDefaultFilterJointDef(), links[0], links[8], kvVec3_zero);
	kvCreateFilterJoint(worldId, &filter);
	kvMotorJointDef motor = JointBetween(kvDefaultMotorJointDef(), links[0], links[1], up);
	motor.linearHertz = 2.0f;
	motor.maxSpringForce = 100.0f;
	kvCreateMotorJoint(worldId, &motor);
	// From here down each joint gets a limit, motor or spring where its type has one set, so the
	// image carries more than default joint values.
	kvPrismaticJointDef prismatic = JointBetween(kvDefaultPrismaticJointDef(), links[1], links[2], up);
	prismatic.enableLimit = true;
	prismatic.lowerTranslation = -0.2f;
	prismatic.upperTranslation = 0.2f;
	kvCreatePrismaticJoint(worldId, &prismatic);
	kvRevoluteJointDef revolute = JointBetween(kvDefaultRevoluteJointDef(), links[2], links[3], up);
	revolute.enableMotor = true;
	revolute.maxMotorTorque = 5.0f;
	revolute.motorSpeed = 1.0f;
	kvCreateRevoluteJoint(worldId, &revolute);
	kvSphericalJointDef spherical = JointBetween(kvDefaultSphericalJointDef(), links[3], links[4], up);
	spherical.enableConeLimit = true;
	spherical.coneAngle = 0.5f;
	kvCreateSphericalJoint(worldId, &spherical);
	kvWeldJointDef weld = JointBetween(kvDefaultWeldJointDef(), links[4], links[5], up);
	weld.linearHertz = 5.0f;
	kvCreateWeldJoint(worldId, &weld);
	kvWheelJointDef wheel = JointBetween(kvDefaultWheelJointDef(), links[5], links[6], up);
	kvCreateWheelJoint(worldId, &wheel);
	kvDistanceJointDef rope = JointBetween(kvDefaultDistanceJointDef(), links[6], links[7], kvVec3_zero);
	// Two identical joints connect links 6 and 7. Destroying the spare later frees a joint slot
	// while the other still holds the pair.
	kvJointId spare = kvCreateDistanceJoint(worldId, &rope);
	kvCreateDistanceJoint(worldId, &rope);

	// Freed slots of every kind of record.
	kvBodyId gone = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.0f, 0.0f });
	AddBox(gone, 0.5f);
	kvShapeId extra = AddBall(links[7], 0.1f);
	// These steps come before the destruction so that the joint, the shape and the body have taken
	// part in the simulation when their slots are freed.
	for (int32_t step = 0; step < 10; ++step)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	// No body, shape or joint is created after these three calls, so the freed slots are still
	// holes in their arrays when a test takes its snapshot.
	kvDestroyJoint(spare, true);
	kvDestroyShape(extra, true);
	kvDestroyBody(gone);

	// With the ten steps above this makes 120, or two seconds of simulated time. That is well past
	// the default half second to sleep, which the lone box needs. Tests that count contacts or
	// sleeping sets depend on this length.
	for (int32_t step = 0; step < 110; ++step)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	}
	return worldId;
}

// A snapshot with the registry a replay tool would decode from the recording.
struct Snapshot
{
	std::vector<uint8_t> bytes;
	// Owns the geometry blocks that the entries point into, so it has to outlive every use of the
	// registry.
	kvRecording* recording = nullptr;
	// The registry points at this vector's storage. Growing it after the constructor has finished
	// would leave the registry dangling.
	std::vector<kvDecodedGeometry> entries;
	kvDecodedRegistry registry = {};

	// Serializes the world into a temporary buffer while a fresh recording collects the geometry
	// the shapes refer to. The collected entries are then turned into the decoded form that the
	// reader takes.
	explicit Snapshot(const kvWorld* world)
	{
		recording = kvCreateRecording(0);
		kvRecBuf buffer = {};
		// The buffer starts out empty, so its growth and its final size are the same number.
		int32_t written = kvSerializeWorld(world, &buffer, recording);
		EXPECT_EQ(written, buffer.size) << "the returned count is the growth of the buffer";
		// The bytes are copied out because the buffer is freed on the next line.
		bytes.assign(buffer.data, buffer.data + buffer.size);
		kvRecBufFree(&buffer);
		for (int32_t i = 0; i < recording->registry.count; ++i)
		{
			const kvGeometryEntry* entry = recording->registry.entries + i;
			kvDecodedGeometry decoded = {};
			decoded.kind = entry->kind;
			decoded.length = entry->length;
			// The block is borrowed, not copied. The checked pointer stays null here and is filled
			// in by a load.
			decoded.bytes = entry->bytes;
			entries.push_back(decoded);
		}
		// Built after the loop, when the vector has stopped growing and its data pointer is final.
		registry = { entries.data(), (uint32_t)entries.size() };
	}
	// The decoded registry is released while the recording's blocks still exist. Shells loaded
	// through it may use its geometry, so the tests destroy them before the Snapshot goes out of
	// scope.
	~Snapshot()
	{
		kvReleaseDecodedRegistry(&registry);
		kvDestroyRecording(recording);
	}
	// A copy would destroy the same recording twice, and its registry would point into the other
	// object's entries.
	Snapshot(const Snapshot&) = delete;
	Snapshot& operator=(const Snapshot&) = delete;
};

// Returns the image without its geometry, which is gone when the local Snapshot dies. Each call
// starts a fresh recording, so registry numbering left over from an earlier call cannot make two
// images differ.
std::vector<uint8_t> Serialize(const kvWorld* world)
{
	Snapshot snapshot(world);
	return snapshot.bytes;
}

// The kind tag every geometry block starts with, read from wherever the block lies.
uint64_t KindTag(const void* block)
{
	// Some tests place blocks at odd addresses, where reading through a uint64_t pointer would be
	// undefined. Copying the bytes works at any alignment.
	uint64_t tag;
	memcpy(&tag, block, sizeof(tag));
	return tag;
}

// A shell is an ordinary empty world with default settings. It can also be stepped or serialized
// without a load.
kvWorldId MakeShell()
{
	kvWorldDef def = kvDefaultWorldDef();
	return kvCreateWorld(&def);
}

// The registry is not const because a load writes the checked pointers into its entries. It may be
// null, which suits an image without geometry.
bool Load(const std::vector<uint8_t>& bytes, kvWorldId shellId, kvDecodedRegistry* registry)
{
	return kvDeserializeIntoShell(bytes.data(), (int32_t)bytes.size(), WorldOf(shellId), registry);
}

} // namespace

class WorldSnapshotTest : public KelvoTest
{
};

// Proves the round trip in two ways: the loaded shell serializes to identical bytes, and both
// worlds then keep equal state hashes over 300 steps. The assertions before the snapshot make sure
// that the scene holds the kinds of state worth testing.
TEST_F(WorldSnapshotTest, LoadedShellRewritesTheSameImageAndStepsLikeTheOriginal)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	kvWorld* world = WorldOf(worldId);
	ASSERT_GT(world->contacts.count, 0);
	ASSERT_GT(world->solverSets.count, kv_firstSleepingSet) << "the lone box sleeps";
	ASSERT_GT(world->sensors.count, 0);
	int32_t meshContacts = 0, compoundContacts = 0, planeContacts = 0, cylinderContacts = 0;
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		const kvContact* contact = world->contacts.data + i;
		// A live record stores its own index as its id, which skips freed slots. A manifold count
		// above zero means that the shapes really touch, not just that their bounds overlap.
		if (contact->contactId == i && contact->manifoldCount > 0)
		{
			meshContacts += (contact->flags & KV_CONTACT_MESH) != 0 ? 1 : 0;
			// The compound and the plane are looked for on side A and the cylinder on side B, so
			// the counts depend on how the contact orders its two shapes.
			compoundContacts += world->shapes.data[contact->shapeIdA].type == kvShapeType_compound ? 1 : 0;
			planeContacts += world->shapes.data[contact->shapeIdA].type == kvShapeType_plane ? 1 : 0;
			cylinderContacts += world->shapes.data[contact->shapeIdB].type == kvShapeType_cylinder ? 1 : 0;
		}
	}
	ASSERT_GT(meshContacts, 0);
	ASSERT_GT(compoundContacts, 0);
	// The exact numbers follow from the scene. The lying and the standing cylinder touch the
	// plane, and the one on the mesh makes the third cylinder contact.
	ASSERT_EQ(planeContacts, 2);
	ASSERT_EQ(cylinderContacts, 3);

	Snapshot snapshot(world);
	kvWorldId shellId = MakeShell();
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry));
	EXPECT_EQ(CheckWorld(shellId), 0);
	// Writing the loaded shell out again catches fields that the reader drops or changes, even
	// those that no step would show soon.
	EXPECT_EQ(Serialize(WorldOf(shellId)), snapshot.bytes);

	for (int32_t step = 0; step < 300; ++step)
	{
		kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		kvWorld_Step(shellId, 1.0f / 60.0f, 4);
		// Comparing after each step stops at the first one that differs, before the divergence
		// spreads through the scene.
		ASSERT_EQ(kvHashWorldState(WorldOf(shellId)), kvHashWorldState(world)) << "diverged at step " << step;
	}
	EXPECT_EQ(HashBodyStates(WorldOf(shellId)), HashBodyStates(world));
	kvDestroyWorld(shellId);
	kvDestroyWorld(worldId);
}

// Overwrites bytes that must not reach the image and expects the same output as before. The loops
// run over whole arrays, freed slots included, so the poked leftovers in those slots have to stay
// out too.
TEST_F(WorldSnapshotTest, ImageBytesDependOnTheSimulationStateAlone)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	kvWorld* world = WorldOf(worldId);
	std::vector<uint8_t> clean = Serialize(world);

	// Host values, padding and scratch that mean nothing to the simulation.
	int marker = 0;
	for (int32_t i = 0; i < world->bodies.count; ++i)
	{
		world->bodies.data[i].userData = &marker;
		// The offsets here and in the loops below are fixed positions of padding in the structs.
		// If a field is added or moved they have to be worked out again, or the fill pattern lands
		// on real data.
		memset((uint8_t*)(world->bodies.data + i) + 126, 0xAB, 2);
	}
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		kvShape* shape = world->shapes.data + i;
		shape->userData = &marker;
		memset((uint8_t*)shape + 199, 0xAB, 1);
		memset((uint8_t*)shape + 228, 0xAB, 4);
		memset((uint8_t*)&shape->filter + 20, 0xAB, 4);
	}
	for (int32_t i = 0; i < world->joints.count; ++i)
	{
		world->joints.data[i].userData = &marker;
		memset((uint8_t*)(world->joints.data + i) + 67, 0xAB, 5);
	}
	for (int32_t i = 0; i < world->contacts.count; ++i)
	{
		// A value that no body index in this small scene could have, so it would show in the bytes
		// if the writer copied the field.
		world->contacts.data[i].bodySimIndexA = 12345;
		memset((uint8_t*)(world->contacts.data + i) + 148, 0xAB, 4);
	}
	EXPECT_EQ(Serialize(world), clean);

	// Only the user pointers are put back before the world is destroyed. The padding and the
	// contact scratch keep their pattern.
	for (int32_t i = 0; i < world->bodies.count; ++i)
	{
		world->bodies.data[i].userData = nullptr;
	}
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		world->shapes.data[i].userData = nullptr;
	}
	for (int32_t i = 0; i < world->joints.count; ++i)
	{
		world->joints.data[i].userData = nullptr;
	}
	kvDestroyWorld(worldId);
}

// Pins the exact size of an image with no content, so a change to the format that forgets the
// version shows up here.
TEST_F(WorldSnapshotTest, EmptyWorldImageHoldsHeaderBlocksAndFullTrees)
{
	kvWorldId worldId = MakeShell();
	kvWorld* world = WorldOf(worldId);
	std::vector<uint8_t> bytes = Serialize(world);

	// Four little-endian words: the letters KVWD, version 3, the layout hash 0x7D4E0252 and zero
	// flags. The refusal cases of the next test use the same numbers as whole words.
	const uint8_t header[16] = { 'K', 'V', 'W', 'D', 3, 0, 0, 0, 0x52, 0x02, 0x4E, 0x7D, 0, 0, 0, 0 };
	ASSERT_GE(bytes.size(), sizeof(header));
	EXPECT_EQ(memcmp(bytes.data(), header, sizeof(header)), 0);

	// Header, world block, six pools of two words, three empty sets, six zero counts, three trees
	// with every node slot, three move sets, move array, pair set, colours and the name count.
	size_t expected = 16 + 93 + 6 * 8 + 4 + 3 * 24 + 6 * 4;
	for (const kvDynamicTree& tree : world->broadPhase.trees)
	{
		// The node array is counted by capacity and not by nodes in use, so even an empty tree
		// takes its full table.
		expected += 28 + (size_t)tree.nodeCapacity * sizeof(kvTreeNode);
	}
	for (const kvBitSet& moveSet : world->broadPhase.moveSets)
	{
		expected += 4 + 8 * (size_t)moveSet.blockCount;
	}
	// The pair set too is written by capacity, at 16 bytes a slot, although it holds no pair here.
	expected += 4 + 8 + 16 * (size_t)world->broadPhase.pairSet.capacity;
	// The loop stops before the overflow colour, which adds no body bit set. The 12 fixed bytes
	// after the loop are counted for every colour.
	for (int32_t c = 0; c < KV_OVERFLOW_INDEX; ++c)
	{
		expected += 4 + 8 * (size_t)world->constraintGraph.colors[c].bodySet.blockCount;
	}
	expected += KV_GRAPH_COLOR_COUNT * 12 + 4;
	EXPECT_EQ(bytes.size(), expected);
	kvDestroyWorld(worldId);
}

// Each case breaks one or more header words and expects a single message, which fixes the order of
// the checks: magic and version first, then precision, then layout. The shell is compared with its
// earlier image at the end.
TEST_F(WorldSnapshotTest, HeaderRefusalsLogOneLineInPrecedenceAndLeaveTheShellAlone)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	Snapshot snapshot(WorldOf(worldId));
	kvWorldId shellId = MakeShell();
	// The shell is filled first so that a refusal which had already begun to clear it would be
	// noticed.
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry));
	std::vector<uint8_t> before = Serialize(WorldOf(shellId));

	// Where several words are wrong, the message shows which check came first. Version 1 with
	// flags 2 and layout 0 still reports the version, and flags 2 with a foreign layout reports
	// the precision. The cases that should pass the version check use 2, which the reader still
	// accepts.
	struct Case
	{
		const char* name;
		uint32_t magic, version, layout, flags;
		const char* message;
	} cases[] = {
		{ "wrong magic", 0x44575659u, 2, 0x7D4E0252u, 0, "kvDeserializeIntoShell: bad magic/version" },
		{ "version 1", 0x4457564Bu, 1, 0x7D4E0252u, 0, "kvDeserializeIntoShell: bad magic/version" },
		{ "version 1 and double precision", 0x4457564Bu, 1, 0, 2, "kvDeserializeIntoShell: bad magic/version" },
		{ "version 4", 0x4457564Bu, 4, 0x7D4E0252u, 0, "kvDeserializeIntoShell: bad magic/version" },
		{ "double precision before the layout", 0x4457564Bu, 2, 0x12345678u, 2,
		  "kvDeserializeIntoShell: precision mismatch" },
		{ "other layout", 0x4457564Bu, 2, 0x7D4E0253u, 0, "kvDeserializeIntoShell: layout hash mismatch" },
	};
	// While this object lives, log lines go to its list instead of standard output.
	LogCapture log;
	for (const Case& c : cases)
	{
		std::vector<uint8_t> bytes = snapshot.bytes;
		uint32_t words[4] = { c.magic, c.version, c.layout, c.flags };
		// Only the first 16 bytes change. The rest is a valid image, so the refusal can come from
		// nothing but the header.
		memcpy(bytes.data(), words, sizeof(words));
		size_t lines = LogCapture::Lines().size();
		testing::internal::CaptureStdout();
		bool loaded = Load(bytes, shellId, &snapshot.registry);
		EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name << ": the log hook has the line";
		EXPECT_FALSE(loaded) << c.name;
		EXPECT_EQ(LogCapture::Lines().size(), lines + 1) << c.name;
		EXPECT_EQ(LogCapture::Last(), c.message) << c.name;
	}

	// Too short or missing: refused without a word.
	size_t lines = LogCapture::Lines().size();
	EXPECT_FALSE(kvDeserializeIntoShell(nullptr, 100, WorldOf(shellId), &snapshot.registry));
	// One byte short of the 16-byte header.
	EXPECT_FALSE(kvDeserializeIntoShell(snapshot.bytes.data(), 15, WorldOf(shellId), &snapshot.registry));
	EXPECT_EQ(LogCapture::Lines().size(), lines);

	EXPECT_EQ(Serialize(WorldOf(shellId)), before);
	kvDestroyWorld(shellId);
	kvDestroyWorld(worldId);
}

// The sleep tuning closes the world block. An image of the version before it (the same bytes
// without those eight) loads with the default tuning; a tuning no setter could leave is refused.
TEST_F(WorldSnapshotTest, SleepTuningTravelsWithTheImageAndOlderImagesTakeTheDefault)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	// Both values differ from the defaults of 0.5 and 0, so a load that ignored the image could
	// not pass by chance.
	kvWorld_SetSleepTuning(worldId, 1.25f, 0.14f);
	Snapshot snapshot(WorldOf(worldId));
	// Offset 101, where the two tuning floats start: after the 16 header bytes and 85 bytes of the
	// world block.
	const size_t tuning = 16 + 85;

	kvWorldId shellId = MakeShell();
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry));
	EXPECT_EQ(kvWorld_GetTimeToSleep(shellId), 1.25f);
	EXPECT_EQ(kvWorld_GetAngularSleepThreshold(shellId), 0.14f);

	std::vector<uint8_t> older = snapshot.bytes;
	// Byte 4 is the low byte of the version word, which turns version 3 into 2. Dropping bytes 101
	// to 108 then gives the shorter world block that goes with it.
	older[4] = 2;
	older.erase(older.begin() + tuning, older.begin() + tuning + 8);
	// The shell still holds 1.25 and 0.14 from the first load. Finding the defaults afterwards
	// shows that the reader sets them and does not just leave the fields alone.
	ASSERT_TRUE(Load(older, shellId, &snapshot.registry));
	EXPECT_EQ(kvWorld_GetTimeToSleep(shellId), 0.5f);
	EXPECT_EQ(kvWorld_GetAngularSleepThreshold(shellId), 0.0f);
	EXPECT_EQ(CheckWorld(shellId), 0);

	const float bad[] = { -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() };
	for (size_t field = 0; field < 2; ++field)
	{
		for (float value : bad)
		{
			std::vector<uint8_t> bytes = snapshot.bytes;
			// Field 0 lies at byte 101 and field 1 at byte 105. Neither is aligned for a float,
			// hence the copy.
			memcpy(bytes.data() + tuning + 4 * field, &value, 4);
			EXPECT_FALSE(Load(bytes, shellId, &snapshot.registry)) << "field " << field << ", " << value;
		}
	}
	kvDestroyWorld(shellId);
	kvDestroyWorld(worldId);
}

// Loads an image that ends right after a valid header and looks at the partial state this leaves.
// Pools, indices and switches are back to zero, while gravity and contact hertz keep the values of
// the earlier load.
TEST_F(WorldSnapshotTest, BareHeaderFailsAtTheSolverSetsAfterTheReleases)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	Snapshot snapshot(WorldOf(worldId));
	kvWorldId shellId = MakeShell();
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry));
	kvWorld* shell = WorldOf(shellId);
	// Copied before the failing load, because the shell itself is what changes.
	kvVec3 gravity = shell->gravity;
	float contactHertz = shell->contactHertz;

	std::vector<uint8_t> header(snapshot.bytes.begin(), snapshot.bytes.begin() + 16);
	EXPECT_FALSE(Load(header, shellId, &snapshot.registry));
	for (const kvIdPool* pool : { &shell->bodyIdPool, &shell->shapeIdPool, &shell->contactIdPool, &shell->jointIdPool,
								  &shell->islandIdPool, &shell->solverSetIdPool })
	{
		EXPECT_EQ(pool->nextIndex, 0);
	}
	EXPECT_EQ(shell->splitIslandId, 0);
	EXPECT_EQ(shell->endEventArrayIndex, 0);
	EXPECT_FALSE(shell->enableSleep || shell->enableWarmStarting || shell->enableContinuous || shell->enableSpeculative);
	EXPECT_EQ(memcmp(&shell->gravity, &gravity, sizeof(gravity)), 0);
	EXPECT_EQ(shell->contactHertz, contactHertz);
	for (int32_t i = 0; i < shell->solverSets.count; ++i)
	{
		// A null pointer shows that the old arrays were released and also forgotten, so destroying
		// or reloading the shell will not free them a second time.
		EXPECT_EQ(shell->solverSets.data[i].bodySims.data, nullptr) << "set " << i << " keeps its sims";
	}

	// The same shell takes the whole image afterwards.
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry));
	EXPECT_EQ(Serialize(shell), snapshot.bytes);
	kvDestroyWorld(shellId);
	kvDestroyWorld(worldId);
}

// Every cut of the image fails somewhere else in the reader; each partial shell is then loaded
// whole, or destroyed, without leaking or touching freed memory.
TEST_F(WorldSnapshotTest, EveryTruncatedImageFailsAndTheShellRecovers)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	Snapshot snapshot(WorldOf(worldId));
	size_t size = snapshot.bytes.size();
	int32_t cuts = 0;
	// Below 4096 the step is 7 bytes. Being odd, it lands at every position inside four- and
	// eight-byte fields. Beyond that it grows to about a 300th of the image to keep the run short.
	for (size_t cut = 16; cut < size; cut += cut < 4096 ? 7 : size / 300 + 1)
	{
		std::vector<uint8_t> bytes(snapshot.bytes.begin(), snapshot.bytes.begin() + (ptrdiff_t)cut);
		kvWorldId shellId = MakeShell();
		EXPECT_FALSE(Load(bytes, shellId, &snapshot.registry)) << "cut at " << cut;
		// Even cuts check that the partial shell takes a full load. Odd cuts check that it can be
		// destroyed just as the failure left it.
		if (cuts % 2 == 0)
		{
			EXPECT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry)) << "reload after a cut at " << cut;
		}
		kvDestroyWorld(shellId);
		cuts += 1;
	}
	// The fine stretch alone gives 583 cuts, from 16 to 4090 in steps of 7. The bound guards
	// against a scene so small that the test would try very little.
	EXPECT_GT(cuts, 500);
	kvDestroyWorld(worldId);
}

// A well-formed image of a world whose records contradict each other: the reader must find the
// contradiction before anything steps on it.
TEST_F(WorldSnapshotTest, InconsistentWorldsAreRefused)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	kvWorld* world = WorldOf(worldId);

	// Returns the first record whose stored id equals its index, which is how a live slot is told
	// from a freed one, or null if there is none. The cast on the last line gives both returns the
	// same type.
	auto firstLive = [](auto& array, auto ownId) {
		for (int32_t i = 0; i < array.count; ++i)
		{
			if (ownId(array.data[i]) == i)
			{
				return array.data + i;
			}
		}
		return (decltype(array.data)) nullptr;
	};
	kvBody* body = firstLive(world->bodies, [](const kvBody& b) { return b.id; });
	kvContact* contact = firstLive(world->contacts, [](const kvContact& c) { return c.contactId; });
	kvJoint* joint = firstLive(world->joints, [](const kvJoint& j) { return j.jointId; });
	kvShape* shape = firstLive(world->shapes, [](const kvShape& s) { return s.id; });
	// A contact with a manifold is needed for the cases that change its colour and its points. It
	// may be the same record as the first live contact.
	kvContact* touching = nullptr;
	for (int32_t i = 0; i < world->contacts.count && touching == nullptr; ++i)
	{
		kvContact* c = world->contacts.data + i;
		touching = c->contactId == i && c->manifoldCount > 0 ? c : nullptr;
	}
	kvJointSim* distanceSim = nullptr;
	for (int32_t i = 0; i < world->joints.count && distanceSim == nullptr; ++i)
	{
		kvJoint* j = world->joints.data + i;
		// The limit switch lives in the joint's simulation record, which is stored apart from the
		// kvJoint, so it has to be looked up.
		distanceSim = j->jointId == i && j->type == kv_distanceJoint ? kvGetJointSim(world, j) : nullptr;
	}
	ASSERT_NE(distanceSim, nullptr);
	kvShape* cylinder = nullptr;
	kvShape* plane = nullptr;
	for (int32_t i = 0; i < world->shapes.count; ++i)
	{
		kvShape* s = world->shapes.data + i;
		cylinder = cylinder == nullptr && s->id == i && s->type == kvShapeType_cylinder ? s : cylinder;
		plane = plane == nullptr && s->id == i && s->type == kvShapeType_plane ? s : plane;
	}
	ASSERT_TRUE(cylinder != nullptr && plane != nullptr);
	kvBody* planeBody = world->bodies.data + plane->bodyId;
	kvDynamicTree* tree = world->broadPhase.trees + kvBodyType_static;
	ASSERT_TRUE(body && contact && joint && shape && touching && tree->root != -1);
	kvTreeNode* rootNode = tree->nodes + tree->root;
	// The cases that bend child1 and child2 only make sense on an inner node, so the root must not
	// be a leaf.
	ASSERT_EQ(rootNode->flags & KV_TREE_NODE_LEAF, 0);

	struct Case
	{
		const char* name;
		std::function<void()> apply;
	};
	// The value is computed when the list is built, so expressions such as a flipped flag start
	// from the undamaged world. The captured pointers stay good only because nothing steps or
	// grows the world until the loop is done.
	auto poke = [](auto* field, auto value) {
		return [field, value] { *field = value; };
	};
	// Enum fields get values outside their enum as the bytes an image would carry.
	auto pokeStored = [](void* field, int32_t value) {
		return [field, value] { memcpy(field, &value, sizeof(value)); };
	};
	// The values are bad in different ways: some are out of range, some are in range but
	// contradict another record, and some close a loop in a list. The two switch cases write a raw
	// byte because a bool could not be assigned 2 or 7.
	std::vector<Case> cases = {
		{ "end-event index 5", poke(&world->endEventArrayIndex, 5) },
		{ "body in a missing set", poke(&body->setIndex, 40) },
		{ "body island out of range", poke(&body->islandId, 1000) },
		{ "body of the wrong type", pokeStored(&body->type, 7) },
		{ "body id pool behind its slots", poke(&world->bodyIdPool.nextIndex, world->bodies.count - 1) },
		{ "shape list running in a cycle", poke(&world->shapes.data[body->headShapeId].nextShapeId, body->headShapeId) },
		{ "shape proxy in another tree", poke(&shape->proxyKey, shape->proxyKey ^ 3) },
		{ "contact naming a freed shape", poke(&contact->shapeIdA, 100000) },
		{ "contact colour out of range", poke(&touching->colorIndex, 99) },
		{ "contact mesh flag flipped", poke(&contact->flags, contact->flags ^ KV_CONTACT_MESH) },
		{ "manifold with seven points", poke(&touching->manifolds[0].pointCount, 7) },
		{ "joint type past the last", pokeStored(&joint->type, 9) },
		{ "joint edge to another body", poke(&joint->edges[1].bodyId, joint->edges[0].bodyId) },
		{ "tree root child out of range", poke(&rootNode->child1, tree->nodeCapacity + 5) },
		{ "tree root child is the root", poke(&rootNode->child2, tree->root) },
		{ "tree free list in a cycle", poke(&tree->freeList, tree->root) },
		{ "pair set count off by one", poke(&world->broadPhase.pairSet.count, world->broadPhase.pairSet.count + 1) },
		{ "sensor naming a freed shape", poke(&world->sensors.data[0].shapeId, -1) },
		{ "split island not live", poke(&world->splitIslandId, 1 << 20) },
		{ "sleeping set marked free", poke(&world->solverSets.data[kv_firstSleepingSet].setIndex, -1) },
		{ "split island asleep", poke(&world->splitIslandId, world->solverSets.data[kv_firstSleepingSet].islandIds.data[0]) },
		{ "joint switch neither on nor off",
		  [&] { ((uint8_t*)distanceSim)[offsetof(kvJointSim, distanceJoint.enableLimit)] = 2; } },
		{ "collide-connected byte 7", [&] { ((uint8_t*)joint)[offsetof(kvJoint, collideConnected)] = 7; } },
		{ "cylinder without an axis", poke(&cylinder->cylinder.center2, cylinder->cylinder.center1) },
		{ "cylinder of NaN radius", poke(&cylinder->cylinder.radius, std::numeric_limits<float>::quiet_NaN()) },
		{ "plane without a normal", poke(&plane->plane.normal, kvVec3_zero) },
		{ "plane of a long normal", poke(&plane->plane.normal, kvVec3{ 0.0f, 2.0f, 0.0f }) },
		{ "plane on a dynamic body", pokeStored(&planeBody->type, kvBodyType_dynamic) },
	};

	// Taken before the first case runs. It serves as the recovery image and as the reference for
	// the final comparison.
	Snapshot good(world);
	for (const Case& c : cases)
	{
		// Copying the struct's bytes covers the values stored directly in it, such as pool
		// counters, the split island and the pair count. The arrays lie behind pointers, so
		// records in them need the separate copies below.
		std::vector<uint8_t> saved(sizeof(kvWorld));
		memcpy(saved.data(), (const void*)world, sizeof(kvWorld));
		// Only the poked record changes; keep a copy of the arrays the cases reach.
		kvBody bodyCopy = *body;
		kvShape shapeCopy = *shape;
		kvContact contactCopy = *contact, touchingCopy = *touching;
		kvManifold manifoldCopy = touching->manifolds[0];
		kvJoint jointCopy = *joint;
		kvTreeNode rootCopy = *rootNode;
		int32_t sensorShape = world->sensors.data[0].shapeId;
		// The cyclic list case writes to the body's first shape, which need not be the first live
		// shape saved above.
		kvShape headCopy = world->shapes.data[body->headShapeId];
		int32_t sleepingSet = world->solverSets.data[kv_firstSleepingSet].setIndex;
		kvJointSim simCopy = *distanceSim;
		kvShape cylinderCopy = *cylinder, planeCopy = *plane;
		kvBody planeBodyCopy = *planeBody;

		c.apply();
		// The snapshot is taken while the damage is in place, and the world is repaired before
		// anything else uses it. Some of the saved records may be the same one, but all copies
		// date from before the change, so the order of restoring does not matter.
		Snapshot bad(world);
		memcpy((void*)world, saved.data(), sizeof(kvWorld));
		*body = bodyCopy;
		*shape = shapeCopy;
		*contact = contactCopy;
		*touching = touchingCopy;
		touching->manifolds[0] = manifoldCopy;
		*joint = jointCopy;
		*rootNode = rootCopy;
		world->sensors.data[0].shapeId = sensorShape;
		world->shapes.data[headCopy.id] = headCopy;
		world->solverSets.data[kv_firstSleepingSet].setIndex = sleepingSet;
		memcpy((void*)distanceSim, &simCopy, sizeof(simCopy));
		*cylinder = cylinderCopy;
		*plane = planeCopy;
		*planeBody = planeBodyCopy;

		kvWorldId shellId = MakeShell();
		{
			// Swallows the reader's messages about the refusal.
			LogCapture quiet;
			EXPECT_FALSE(Load(bad.bytes, shellId, &bad.registry)) << c.name;
		}
		EXPECT_TRUE(Load(good.bytes, shellId, &good.registry)) << c.name << ": the shell takes a good image after";
		kvDestroyWorld(shellId);
	}
	// A case that was not fully undone would make later ones fail for the wrong reason. This
	// comparison would show it.
	EXPECT_EQ(Serialize(world), good.bytes) << "every case was undone";
	kvDestroyWorld(worldId);
}

// Follows geometry from the registry into the shell: misaligned blocks are copied, equal hulls are
// shared, a reload reuses what was checked, and damaged or missing blocks fail the load.
TEST_F(WorldSnapshotTest, RegistryGeometryIsCheckedSharedAndCopiedWhenUnaligned)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	kvWorld* world = WorldOf(worldId);
	// A second box of the same size shares the first one's registry entry.
	kvBodyId twin = AddBody(worldId, kvBodyType_static, kvVec3{ -40.0f, 0.0f, 0.0f });
	AddBox(twin, 1.0f);
	Snapshot snapshot(world);

	// Unaligned registry bytes are used through an aligned copy.
	std::vector<std::vector<uint8_t>> shifted;
	std::vector<kvDecodedGeometry> entries = snapshot.entries;
	for (kvDecodedGeometry& entry : entries)
	{
		// Each buffer has one byte to spare and the block starts at index 1, which makes its
		// address odd. Growing the outer vector moves the inner ones without moving their storage,
		// so the pointers taken here stay valid.
		shifted.emplace_back((size_t)entry.length + 1);
		memcpy(shifted.back().data() + 1, entry.bytes, (size_t)entry.length);
		entry.bytes = shifted.back().data() + 1;
	}
	// Points at the local entries, so the checked pointers that a load stores can be read from
	// them afterwards.
	kvDecodedRegistry unaligned = { entries.data(), (uint32_t)entries.size() };
	kvWorldId shellId = MakeShell();
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &unaligned));
	for (const kvDecodedGeometry& entry : entries)
	{
		EXPECT_NE(entry.checked, nullptr);
		EXPECT_NE(entry.checked, (const void*)entry.bytes);
		// The low three bits are zero, meaning that the copy is aligned to eight bytes.
		EXPECT_EQ((uintptr_t)entry.checked & 7, 0u);
	}
	EXPECT_EQ(Serialize(WorldOf(shellId)), snapshot.bytes);

	// Both big boxes hold one hull of the shell's database, and a reload takes the old references
	// back first.
	kvWorld* shell = WorldOf(shellId);
	// Finds the live hulls that reach beyond 0.9 in x. Only the two boxes with half extent 1 do,
	// since the scene's other boxes stop at 0.5. The result is the shared hull's reference count,
	// or 0 if no such hull exists.
	auto bigBoxReferences = [shell] {
		const kvHull* shared = nullptr;
		for (int32_t i = 0; i < shell->shapes.count; ++i)
		{
			const kvShape* s = shell->shapes.data + i;
			if (s->id == i && s->type == kvShapeType_hull && s->hull->aabb.upperBound.x > 0.9f)
			{
				EXPECT_TRUE(shared == nullptr || shared == s->hull) << "one hull for equal blocks";
				shared = s->hull;
			}
		}
		return shared != nullptr ? kvGetHullReferenceCount(shell, shared) : 0;
	};
	EXPECT_EQ(bigBoxReferences(), 2);
	const void* compound = nullptr;
	for (const kvDecodedGeometry& entry : entries)
	{
		compound = KindTag(entry.checked) == KV_COMPOUND_KIND_TAG ? entry.checked : compound;
	}
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &unaligned));
	// A load that took new references without giving back the old ones would show 4 here.
	EXPECT_EQ(bigBoxReferences(), 2);
	for (const kvDecodedGeometry& entry : entries)
	{
		if (KindTag(entry.checked) == KV_COMPOUND_KIND_TAG)
		{
			EXPECT_EQ(entry.checked, compound) << "a second load reuses the cached compound";
		}
	}
	// The shell goes first because its shapes may still use the checked copies that the release
	// frees.
	kvDestroyWorld(shellId);
	kvReleaseDecodedRegistry(&unaligned);

	// Geometry that is missing, of another kind or broken fails the load.
	struct Case
	{
		const char* name;
		// Receives the entries and the buffers behind them, so a case can change the list, a
		// length or the bytes of a block. The extra 1 in the offsets below skips the shift byte at
		// the front of each buffer.
		std::function<void(std::vector<kvDecodedGeometry>&, std::vector<std::vector<uint8_t>>&)> spoil;
		bool nullRegistry;
	} cases[] = {
		{ "no registry", [](auto&, auto&) {}, true },
		{ "entries missing", [](auto& e, auto&) { e.resize(2); }, false },
		{ "kinds swapped", [](auto& e, auto&) { std::swap(e[0], e[e.size() - 1]); }, false },
		{ "hull block with a wrong size",
		  [](auto& e, auto& b) {
			  for (size_t i = 0; i < e.size(); ++i)
			  {
				  if (KindTag(b[i].data() + 1) == KV_HULL_KIND_TAG)
				  {
					  // Flips one bit in the field right after the eight-byte kind tag, which
					  // changes the stored value by 16 while the entry's length stays as it was.
					  b[i][1 + 8] ^= 0x10;
				  }
			  }
		  },
		  false },
		{ "mesh block cut short",
		  [](auto& e, auto& b) {
			  for (size_t i = 0; i < e.size(); ++i)
			  {
				  if (KindTag(b[i].data() + 1) == KV_MESH_KIND_TAG)
				  {
					  // The block is untouched. Only the entry claims four bytes fewer than the
					  // block needs.
					  e[i].length -= 4;
				  }
			  }
		  },
		  false },
		{ "height field counts changed",
		  [](auto& e, auto& b) {
			  for (size_t i = 0; i < e.size(); ++i)
			  {
				  if (KindTag(b[i].data() + 1) == KV_HEIGHT_FIELD_KIND_TAG)
				  {
					  // Adds one to a byte at offset 64 of the block, so that its counts no longer
					  // fit the data that follows.
					  b[i][1 + 64] += 1;
				  }
			  }
		  },
		  false },
		{ "compound tree broken",
		  [](auto& e, auto& b) {
			  for (size_t i = 0; i < e.size(); ++i)
			  {
				  if (KindTag(b[i].data() + 1) == KV_COMPOUND_KIND_TAG)
				  {
					  // Overwrites a byte at offset 32 of the block and leaves the kind tag and
					  // the length as they were.
					  b[i][1 + 16 + 16] = 0x7F;
				  }
			  }
		  },
		  false },
	};
	for (const Case& c : cases)
	{
		// Every case works on its own copy of the buffers, so one case's damage does not reach the
		// next.
		std::vector<std::vector<uint8_t>> bytes = shifted;
		// These entries come from the snapshot, which no load in this test has used, so their
		// checked pointers are null. Geometry accepted in the loads above cannot hide the damage.
		std::vector<kvDecodedGeometry> spoilt = snapshot.entries;
		for (size_t i = 0; i < spoilt.size(); ++i)
		{
			spoilt[i].bytes = bytes[i].data() + 1;
		}
		c.spoil(spoilt, bytes);
		// Built after the spoiling, because a case may have shortened the vector and the count has
		// to match.
		kvDecodedRegistry registry = { spoilt.data(), (uint32_t)spoilt.size() };
		kvWorldId shell2 = MakeShell();
		{
			LogCapture quiet;
			EXPECT_FALSE(Load(snapshot.bytes, shell2, c.nullRegistry ? nullptr : &registry)) << c.name;
		}
		kvDestroyWorld(shell2);
		kvReleaseDecodedRegistry(&registry);
	}
	kvDestroyWorld(worldId);
}

// Gives two live shapes a debug handle and makes one of them look like a different shape. A reload
// must keep the first handle and pass the second to the destroy callback exactly once.
TEST_F(WorldSnapshotTest, DebugShapesSurviveAReloadOnlyWhereTheirShapeStays)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	Snapshot snapshot(WorldOf(worldId));

	// The callback is a plain function pointer, so its lambda cannot capture anything and needs a
	// static to write to. The clear keeps a repeated run from seeing old entries.
	static std::vector<void*> destroyed;
	destroyed.clear();
	kvWorldDef def = kvDefaultWorldDef();
	def.destroyDebugShapeFcn = [](void* handle, void*) { destroyed.push_back(handle); };
	kvWorldId shellId = kvCreateWorld(&def);
	kvWorld* shell = WorldOf(shellId);
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry));

	// The first live shape becomes the kept one and the second the renewed one. The loop ends as
	// soon as both are found.
	int32_t kept = -1, renewed = -1;
	for (int32_t i = 0; i < shell->shapes.count && renewed == -1; ++i)
	{
		if (shell->shapes.data[i].id == i)
		{
			(kept == -1 ? kept : renewed) = i;
		}
	}
	ASSERT_NE(renewed, -1);
	// Only the addresses of these integers matter, as two distinct handles. Their values are not
	// read.
	int handles[2];
	shell->shapes.data[kept].debugShape = handles + 0;
	shell->shapes.data[renewed].debugShape = handles + 1;
	// With another generation the slot no longer matches the shape in the image, so the reload
	// treats it as a new shape in the same place.
	shell->shapes.data[renewed].generation += 1;

	ASSERT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry));
	EXPECT_EQ(shell->shapes.data[kept].debugShape, handles + 0);
	EXPECT_EQ(shell->shapes.data[renewed].debugShape, nullptr);
	ASSERT_EQ(destroyed.size(), 1u);
	EXPECT_EQ(destroyed[0], handles + 1);

	kvDestroyWorld(shellId);
	EXPECT_EQ(destroyed.size(), 2u) << "the kept handle goes with its world";
	kvDestroyWorld(worldId);
}

// Move events are not in the image: nothing the loaded bodies keep may point into the shell's.
TEST_F(WorldSnapshotTest, LoadedBodiesFallAsleepBeforeTheFirstStep)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	Snapshot snapshot(WorldOf(worldId));
	kvWorldId shellId = MakeShell();
	ASSERT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry));
	kvWorld* shell = WorldOf(shellId);
	int32_t sent = 0;
	for (int32_t i = 0; i < shell->bodies.count; ++i)
	{
		kvBody* body = shell->bodies.data + i;
		// The set is read just before each call, so a body that has already left the awake set is
		// not sent to sleep again.
		if (body->id == i && body->setIndex == kv_awakeSet)
		{
			kvBody_SetAwake(kvMakeBodyId(shell, i), false);
			sent += 1;
		}
	}
	// Without this the test would pass on a scene that had no awake body at all.
	EXPECT_GT(sent, 0);
	EXPECT_EQ(shell->solverSets.data[kv_awakeSet].bodySims.count, 0);
	EXPECT_EQ(CheckWorld(shellId), 0);
	kvDestroyWorld(shellId);
	kvDestroyWorld(worldId);
}

// Between any two calls a world is whole, not only after a step: bodies made and nothing stepped
// yet, and a joint destroyed since the last step.
TEST_F(WorldSnapshotTest, WorldsBetweenCallsLoadWhole)
{
	kvWorldId worldId = MakeShell();
	kvBodyId ground = AddBody(worldId, kvBodyType_static, kvVec3_zero);
	AddBox(ground, 2.0f);
	kvBodyId a = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 3.0f, 0.0f });
	AddBall(a, 0.5f);
	kvBodyId b = AddBody(worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 3.0f, 0.0f });
	AddBall(b, 0.5f, true);
	// B sits one unit along x from A, so the local anchor at -1 falls on A's centre and the weld
	// starts without error.
	kvWeldJointDef weld = JointBetween(kvDefaultWeldJointDef(), a, b, kvVec3{ -1.0f, 0.0f, 0.0f });
	kvJointId joint = kvCreateWeldJoint(worldId, &weld);

	// Takes a snapshot of the world as it is at the moment of the call, loads it into a new shell
	// and expects the same bytes back. The shell is destroyed inside, before the snapshot that
	// supplied its geometry.
	auto loadsWhole = [&](const char* when) {
		Snapshot snapshot(WorldOf(worldId));
		kvWorldId shellId = MakeShell();
		EXPECT_TRUE(Load(snapshot.bytes, shellId, &snapshot.registry)) << when;
		EXPECT_EQ(Serialize(WorldOf(shellId)), snapshot.bytes) << when;
		kvDestroyWorld(shellId);
	};
	loadsWhole("before the first step");
	kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	// No step follows before the next check, so the image shows the world exactly as the
	// destruction left it.
	kvDestroyJoint(joint, true);
	loadsWhole("after a joint was destroyed");
	kvDestroyWorld(worldId);
}

// Covers the claims a pair table can make in an image: a capacity that is not a power of two, more
// than half the slots in use, and no table at all. The first two are refused and the last loads as
// empty.
TEST_F(WorldSnapshotTest, PairSetTablesAreWholePowersOfTwo)
{
	SceneGeometry geometry;
	kvWorldId worldId = BuildScene(&geometry);
	kvHashSet* pairs = &WorldOf(worldId)->broadPhase.pairSet;
	ASSERT_GE(pairs->capacity, 16u);
	kvHashSet saved = *pairs;

	// The table is written for the capacity it claims; a smaller claim keeps the reads inside it.
	pairs->capacity = saved.capacity - 1;
	Snapshot notPowerOfTwo(WorldOf(worldId));
	pairs->capacity = saved.capacity;
	// One more than half the capacity, for example 9 of 16.
	pairs->count = saved.capacity / 2 + 1;
	Snapshot overHalfFull(WorldOf(worldId));
	*pairs = saved;

	kvWorldId shellId = MakeShell();
	EXPECT_FALSE(Load(notPowerOfTwo.bytes, shellId, &notPowerOfTwo.registry));
	EXPECT_FALSE(Load(overHalfFull.bytes, shellId, &overHalfFull.registry));
	kvDestroyWorld(shellId);

	// No table at all is an empty set, which the loaded world gets as an empty table it can fill.
	kvWorldId emptyId = MakeShell();
	kvHashSet* emptyPairs = &WorldOf(emptyId)->broadPhase.pairSet;
	// The real table is put back after serializing, so the world is destroyed with the capacity
	// that its memory has.
	kvHashSet emptySaved = *emptyPairs;
	emptyPairs->capacity = 0;
	std::vector<uint8_t> bytes = Serialize(WorldOf(emptyId));
	*emptyPairs = emptySaved;
	shellId = MakeShell();
	// An empty world refers to no geometry, so the load succeeds without a registry.
	ASSERT_TRUE(Load(bytes, shellId, nullptr));
	EXPECT_EQ(WorldOf(shellId)->broadPhase.pairSet.count, 0u);
	EXPECT_GE(WorldOf(shellId)->broadPhase.pairSet.capacity, 16u);
	// Two balls of radius 0.5 with centres 0.5 apart overlap, so the step must enter exactly one
	// pair. This proves that the new table can be written and not just read.
	kvBodyId body = AddBody(shellId, kvBodyType_dynamic, kvVec3_zero);
	AddBall(body, 0.5f);
	kvBodyId other = AddBody(shellId, kvBodyType_dynamic, kvVec3{ 0.5f, 0.0f, 0.0f });
	AddBall(other, 0.5f);
	kvWorld_Step(shellId, 1.0f / 60.0f, 4);
	EXPECT_EQ(WorldOf(shellId)->broadPhase.pairSet.count, 1u);
	kvDestroyWorld(shellId);
	kvDestroyWorld(emptyId);
	kvDestroyWorld(worldId);
}
