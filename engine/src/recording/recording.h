// The recorder's internals: the growable stream buffer, the recording record, the value encodings,
// the geometry registry and query tags, and one framed writer per recorded engine call.
//
// Every record is [u8 opcode][u24 little-endian payload length][payload]; payloads are sequences
// of the kvRecW_* encodings, little-endian and unpadded.
#pragma once

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"
#include "kelvo/recording.h"

#include <stddef.h>
#include <stdint.h>

typedef struct kvWorld kvWorld;
typedef struct kvMutex kvMutex;

// Stream buffer

typedef struct kvRecBuf
{
	// Owned, engine allocator; null while capacity is 0.
	uint8_t* data;
	int32_t capacity;
	int32_t size;
	// Measuring mode: appends only count. Nothing in the engine sets it.
	uint8_t countOnly;
	// Sticky: a growth did not fit or a record was too long. Appends then change nothing.
	uint8_t failed;
} kvRecBuf;

// The largest payload a frame's 24-bit length holds.
#define KV_REC_MAX_PAYLOAD 0xFFFFFF
#define KV_REC_HEADER_SIZE 48
#define KV_REC_FRAME_SIZE 4
// Stream block of a recording created without a capacity.
#define KV_REC_DEFAULT_CAPACITY 65536
// Proxies are recorded with at most this many points.
#define KV_REC_MAX_PROXY_POINTS 128
// Strings are cut to this many bytes, so their length is never 0xFFFF (the null string).
#define KV_REC_MAX_STRING 65534
#define KV_REC_TAG_NAME_SIZE 64

// Appends length bytes; 0 or less does nothing.
void kvRecBufAppend(kvRecBuf* buffer, const void* bytes, int32_t length);
// Frees the block and leaves an empty buffer that may be used again.
void kvRecBufFree(kvRecBuf* buffer);
// Keeps the block, drops the bytes and the failure.
void kvRecBufReset(kvRecBuf* buffer);
// The offset of a zero u32 appended as a placeholder, -1 when the buffer has failed.
int32_t kvRecReserveU32(kvRecBuf* buffer);
void kvRecPatchU32(kvRecBuf* buffer, int32_t offset, uint32_t value);

// Geometry registry: each distinct hull, mesh, height-field and compound blob stored once.

enum kvRecGeometryKind
{
	kvRecGeometry_hull = 0,
	kvRecGeometry_mesh = 1,
	kvRecGeometry_heightField = 2,
	kvRecGeometry_compound = 3,
};

typedef struct kvGeometryEntry
{
	uint64_t hash;
	int32_t index;
	int32_t kind;
	int32_t length;
	// The registry's own copy.
	uint8_t* bytes;
	// The previous entry with the same hash, -1 none: a chain from the newest to the oldest.
	int32_t next;
} kvGeometryEntry;

// Blob hash -> the newest entry with it; made on first use.
typedef struct kvGeometryHashMap kvGeometryHashMap;

typedef struct kvGeometryRegistry
{
	kvGeometryEntry* entries;
	int32_t count;
	int32_t capacity;
	kvGeometryHashMap* map;
} kvGeometryRegistry;

typedef struct kvRecTag
{
	uint64_t hash;
	uint64_t tag;
	char name[KV_REC_TAG_NAME_SIZE + 1];
} kvRecTag;

// Tag hash -> tag entry.
typedef struct kvRecTagMap kvRecTagMap;

typedef struct kvRecording
{
	// First member: a recording is also its stream buffer.
	kvRecBuf buffer;
	// Offset of the length field of the record being written.
	int32_t openRecordOffset;
	// Guards every framed record and every query commit.
	kvMutex* mutex;
	kvGeometryRegistry registry;
	kvRecTag* tags;
	int32_t tagCount;
	int32_t tagCapacity;
	kvRecTagMap* tagMap;
	kvAABB bounds;
	bool boundsValid;
	// The world the recording is attached to, null when none.
	kvWorld* world;
	// Counts starts, so a query that began before a restart does not commit into the new stream.
	uint32_t startCount;
} kvRecording;

// Interns a blob the registry takes ownership of (freed at once when an equal one is present);
// its index, or -1 when the registry cannot grow.
int32_t kvInternGeometry(kvGeometryRegistry* registry, int32_t kind, uint64_t hash, uint8_t* bytes, int32_t length);
// Appends without looking for an equal blob.
int32_t kvAppendGeometry(kvGeometryRegistry* registry, int32_t kind, uint64_t hash, uint8_t* bytes, int32_t length);
void kvFreeRegistry(kvGeometryRegistry* registry);

// The registry index of the recording's copy of a geometry block: -1 for none, and -1 when it cannot
// be stored (the recording then fails). Compounds are stored in their byte form.
int32_t kvRecInternHull(kvRecording* recording, const kvHull* hull);
int32_t kvRecInternMesh(kvRecording* recording, const kvMesh* mesh);
int32_t kvRecInternHeightField(kvRecording* recording, const kvHeightField* heightField);
int32_t kvRecInternCompound(kvRecording* recording, const kvCompound* compound);

// FNV-1a over 8-byte words and the tail, seeded with the length, finished with splitmix64.
uint64_t kvHash64Blob(const uint8_t* bytes, int32_t length);
// FNV-1a over the tag's little-endian bytes and the name; never 0.
uint64_t kvHashQueryTag(uint64_t tag, const char* name);
void kvRecInternTag(kvRecording* recording, uint64_t hash, uint64_t tag, const char* name);
void kvRecWriteRegistry(kvRecording* recording);

// FNV-1a over 32-bit words: each live body's transform, and its velocities when awake.
uint64_t kvHashWorldState(const kvWorld* world);
void kvRecAccumulateBounds(kvRecording* recording, kvAABB box);

// Lifecycle, called by the world: start attaches and writes the header, snapshot and start hash;
// stop writes bounds, end and registry and detaches. Stop answers false when nothing was
// recording or the recording has failed.
void kvStartRecordingIntoBuffer(kvWorld* world, kvRecording* recording);
bool kvStopRecordingInternal(kvWorld* world);
// The end of a recorded step: the state hash record and the bounds of the world's trees.
void kvRecordStepEnd(kvWorld* world);

// The world snapshot the recording starts with, written by the snapshot unit; it interns its
// geometry into the recording's registry.
int32_t kvSerializeWorld(const kvWorld* world, kvRecBuf* buffer, kvRecording* recording);

// The recorder of the world behind a live handle, null when it records nothing.
kvRecording* kvGetBodyRecorder(kvBodyId bodyId);
kvRecording* kvGetShapeRecorder(kvShapeId shapeId);
kvRecording* kvGetJointRecorder(kvJointId jointId);
// Also null while the world is locked: for calls that a locked world refuses.
kvRecording* kvGetUnlockedShapeRecorder(kvShapeId shapeId);

// Frames

// Append the opcode and three length bytes; the end patches the length (a payload too long for
// the frame is dropped whole and fails the recording). Callers hold the mutex.
void kvRecBeginRecord(kvRecording* recording, uint8_t opcode);
void kvRecEndRecord(kvRecording* recording);
// One whole record from a prepared payload, under the lock.
void kvRecCommitRecord(kvRecording* recording, uint8_t opcode, const void* payload, int32_t length);

// Value encodings

void kvRecW_U8(kvRecBuf* b, uint8_t value);
void kvRecW_BOOL(kvRecBuf* b, bool value);
void kvRecW_U16(kvRecBuf* b, uint16_t value);
void kvRecW_U32(kvRecBuf* b, uint32_t value);
void kvRecW_I32(kvRecBuf* b, int32_t value);
void kvRecW_U64(kvRecBuf* b, uint64_t value);
void kvRecW_F32(kvRecBuf* b, float value);
void kvRecW_F64(kvRecBuf* b, double value);
void kvRecW_VEC3(kvRecBuf* b, kvVec3 value);
void kvRecW_POSITION(kvRecBuf* b, kvVec3 value);
void kvRecW_QUAT(kvRecBuf* b, kvQuat value);
void kvRecW_TRANSFORM(kvRecBuf* b, kvTransform value);
void kvRecW_WORLDXF(kvRecBuf* b, kvTransform value);
void kvRecW_MATRIX3(kvRecBuf* b, kvMatrix3 value);
void kvRecW_AABB(kvRecBuf* b, kvAABB value);
void kvRecW_QUERYFILTER(kvRecBuf* b, kvQueryFilter value);
void kvRecW_SHAPEPROXY(kvRecBuf* b, const kvShapeProxy* proxy);
void kvRecW_TREESTATS(kvRecBuf* b, kvTreeStats value);
void kvRecW_RAYRESULT(kvRecBuf* b, const kvRayResult* result);
void kvRecW_PLANERESULT(kvRecBuf* b, const kvPlaneResult* result);
void kvRecW_WORLDID(kvRecBuf* b, kvWorldId id);
void kvRecW_BODYID(kvRecBuf* b, kvBodyId id);
void kvRecW_SHAPEID(kvRecBuf* b, kvShapeId id);
void kvRecW_JOINTID(kvRecBuf* b, kvJointId id);
void kvRecW_SPHERE(kvRecBuf* b, const kvSphere* sphere);
void kvRecW_CAPSULE(kvRecBuf* b, const kvCapsule* capsule);
void kvRecW_CYLINDER(kvRecBuf* b, const kvCylinder* cylinder);
void kvRecW_PLANE(kvRecBuf* b, const kvPlane* plane);
void kvRecW_GEOMID(kvRecBuf* b, int32_t index);
void kvRecW_FILTER(kvRecBuf* b, kvFilter filter);
void kvRecW_MATERIAL(kvRecBuf* b, const kvSurfaceMaterial* material);
void kvRecW_MASSDATA(kvRecBuf* b, kvMassData massData);
void kvRecW_LOCKS(kvRecBuf* b, kvMotionLocks locks);
void kvRecW_EXPLOSIONDEF(kvRecBuf* b, const kvExplosionDef* def);
void kvRecW_STR(kvRecBuf* b, const char* text);
void kvRecW_BODYDEF(kvRecBuf* b, const kvBodyDef* def);
void kvRecW_SHAPEDEF(kvRecBuf* b, const kvShapeDef* def);
// Read as an integer: a value outside the enumeration is recorded as passed, never loaded as one.
void kvRecW_BODYTYPE(kvRecBuf* b, const kvBodyType* type);
void kvRecW_JointBase(kvRecBuf* b, const kvJointDef* def);
void kvRecW_PARALLELJOINTDEF(kvRecBuf* b, const kvParallelJointDef* def);
void kvRecW_DISTANCEJOINTDEF(kvRecBuf* b, const kvDistanceJointDef* def);
void kvRecW_FILTERJOINTDEF(kvRecBuf* b, const kvFilterJointDef* def);
void kvRecW_MOTORJOINTDEF(kvRecBuf* b, const kvMotorJointDef* def);
void kvRecW_PRISMATICJOINTDEF(kvRecBuf* b, const kvPrismaticJointDef* def);
void kvRecW_REVOLUTEJOINTDEF(kvRecBuf* b, const kvRevoluteJointDef* def);
void kvRecW_SPHERICALJOINTDEF(kvRecBuf* b, const kvSphericalJointDef* def);
void kvRecW_WELDJOINTDEF(kvRecBuf* b, const kvWeldJointDef* def);
void kvRecW_WHEELJOINTDEF(kvRecBuf* b, const kvWheelJointDef* def);

// Record table. Each entry gives the call name, its opcode, the arguments as the call received
// them (geometry replaced by its registry index) and the payload as a sequence of encodings,
// KV_RW(TYPE, argument). Every entry makes kvRecWriteArgs_<Name> (payload only, no lock) and
// kvRecWrite_<Name> (the framed record under the lock).

#define KV_REC_RECORDS(X) \
	/* Lifecycle */ \
	X(DestroyWorld, 1, (kvWorldId worldId), KV_RW(WORLDID, worldId)) \
	X(StateHash, 241, (kvWorldId worldId, uint64_t hash), KV_RW(WORLDID, worldId) KV_RW(U64, hash)) \
	X(RecordingBounds, 242, (kvAABB bounds), KV_RW(AABB, bounds)) \
	/* World and step */ \
	X(WorldEnableSleeping, 2, (kvWorldId worldId, bool flag), KV_RW(WORLDID, worldId) KV_RW(BOOL, flag)) \
	X(WorldEnableContinuous, 3, (kvWorldId worldId, bool flag), KV_RW(WORLDID, worldId) KV_RW(BOOL, flag)) \
	X(WorldSetRestitutionThreshold, 4, (kvWorldId worldId, float value), KV_RW(WORLDID, worldId) KV_RW(F32, value)) \
	X(WorldSetHitEventThreshold, 5, (kvWorldId worldId, float value), KV_RW(WORLDID, worldId) KV_RW(F32, value)) \
	X(WorldSetGravity, 6, (kvWorldId worldId, kvVec3 gravity), KV_RW(WORLDID, worldId) KV_RW(VEC3, gravity)) \
	X(WorldExplode, 7, (kvWorldId worldId, const kvExplosionDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(EXPLOSIONDEF, def)) \
	X(WorldSetContactTuning, 8, (kvWorldId worldId, float hertz, float dampingRatio, float pushSpeed), \
	  KV_RW(WORLDID, worldId) KV_RW(F32, hertz) KV_RW(F32, dampingRatio) KV_RW(F32, pushSpeed)) \
	X(WorldSetContactRecycleDistance, 9, (kvWorldId worldId, float distance), \
	  KV_RW(WORLDID, worldId) KV_RW(F32, distance)) \
	X(WorldSetMaximumLinearSpeed, 10, (kvWorldId worldId, float speed), KV_RW(WORLDID, worldId) KV_RW(F32, speed)) \
	X(WorldEnableWarmStarting, 11, (kvWorldId worldId, bool flag), KV_RW(WORLDID, worldId) KV_RW(BOOL, flag)) \
	X(WorldRebuildStaticTree, 12, (kvWorldId worldId), KV_RW(WORLDID, worldId)) \
	X(WorldEnableSpeculative, 13, (kvWorldId worldId, bool flag), KV_RW(WORLDID, worldId) KV_RW(BOOL, flag)) \
	X(WorldSetSleepTuning, 14, (kvWorldId worldId, float timeToSleep, float angularThreshold), \
	  KV_RW(WORLDID, worldId) KV_RW(F32, timeToSleep) KV_RW(F32, angularThreshold)) \
	X(Step, 128, (kvWorldId worldId, float timeStep, int32_t subStepCount), \
	  KV_RW(WORLDID, worldId) KV_RW(F32, timeStep) KV_RW(I32, subStepCount)) \
	/* Bodies */ \
	X(DestroyBody, 17, (kvBodyId bodyId), KV_RW(BODYID, bodyId)) \
	X(BodySetTransform, 32, (kvBodyId bodyId, kvVec3 position, kvQuat rotation), \
	  KV_RW(BODYID, bodyId) KV_RW(VEC3, position) KV_RW(QUAT, rotation)) \
	X(BodySetLinearVelocity, 33, (kvBodyId bodyId, kvVec3 velocity), KV_RW(BODYID, bodyId) KV_RW(VEC3, velocity)) \
	X(BodySetType, 34, (kvBodyId bodyId, const kvBodyType* type), KV_RW(BODYID, bodyId) KV_RW(BODYTYPE, type)) \
	X(BodySetName, 35, (kvBodyId bodyId, const char* name), KV_RW(BODYID, bodyId) KV_RW(STR, name)) \
	X(BodySetAngularVelocity, 36, (kvBodyId bodyId, kvVec3 velocity), KV_RW(BODYID, bodyId) KV_RW(VEC3, velocity)) \
	X(BodySetTargetTransform, 37, (kvBodyId bodyId, kvTransform target, float timeStep, bool wake), \
	  KV_RW(BODYID, bodyId) KV_RW(TRANSFORM, target) KV_RW(F32, timeStep) KV_RW(BOOL, wake)) \
	X(BodyApplyForce, 38, (kvBodyId bodyId, kvVec3 force, kvVec3 point, bool wake), \
	  KV_RW(BODYID, bodyId) KV_RW(VEC3, force) KV_RW(VEC3, point) KV_RW(BOOL, wake)) \
	X(BodyApplyForceToCenter, 39, (kvBodyId bodyId, kvVec3 force, bool wake), \
	  KV_RW(BODYID, bodyId) KV_RW(VEC3, force) KV_RW(BOOL, wake)) \
	X(BodyApplyTorque, 40, (kvBodyId bodyId, kvVec3 torque, bool wake), \
	  KV_RW(BODYID, bodyId) KV_RW(VEC3, torque) KV_RW(BOOL, wake)) \
	X(BodyApplyLinearImpulse, 41, (kvBodyId bodyId, kvVec3 impulse, kvVec3 point, bool wake), \
	  KV_RW(BODYID, bodyId) KV_RW(VEC3, impulse) KV_RW(VEC3, point) KV_RW(BOOL, wake)) \
	X(BodyApplyLinearImpulseToCenter, 42, (kvBodyId bodyId, kvVec3 impulse, bool wake), \
	  KV_RW(BODYID, bodyId) KV_RW(VEC3, impulse) KV_RW(BOOL, wake)) \
	X(BodyApplyAngularImpulse, 43, (kvBodyId bodyId, kvVec3 impulse, bool wake), \
	  KV_RW(BODYID, bodyId) KV_RW(VEC3, impulse) KV_RW(BOOL, wake)) \
	X(BodySetMassData, 44, (kvBodyId bodyId, kvMassData massData), KV_RW(BODYID, bodyId) KV_RW(MASSDATA, massData)) \
	X(BodyApplyMassFromShapes, 45, (kvBodyId bodyId), KV_RW(BODYID, bodyId)) \
	X(BodySetLinearDamping, 46, (kvBodyId bodyId, float damping), KV_RW(BODYID, bodyId) KV_RW(F32, damping)) \
	X(BodySetAngularDamping, 47, (kvBodyId bodyId, float damping), KV_RW(BODYID, bodyId) KV_RW(F32, damping)) \
	X(BodySetGravityScale, 48, (kvBodyId bodyId, float scale), KV_RW(BODYID, bodyId) KV_RW(F32, scale)) \
	X(BodySetAwake, 49, (kvBodyId bodyId, bool awake), KV_RW(BODYID, bodyId) KV_RW(BOOL, awake)) \
	X(BodyEnableSleep, 50, (kvBodyId bodyId, bool flag), KV_RW(BODYID, bodyId) KV_RW(BOOL, flag)) \
	X(BodySetSleepThreshold, 51, (kvBodyId bodyId, float threshold), KV_RW(BODYID, bodyId) KV_RW(F32, threshold)) \
	X(BodyDisable, 52, (kvBodyId bodyId), KV_RW(BODYID, bodyId)) \
	X(BodyEnable, 53, (kvBodyId bodyId), KV_RW(BODYID, bodyId)) \
	X(BodySetMotionLocks, 54, (kvBodyId bodyId, kvMotionLocks locks), KV_RW(BODYID, bodyId) KV_RW(LOCKS, locks)) \
	X(BodySetBullet, 55, (kvBodyId bodyId, bool flag), KV_RW(BODYID, bodyId) KV_RW(BOOL, flag)) \
	X(BodyEnableContactRecycling, 56, (kvBodyId bodyId, bool flag), KV_RW(BODYID, bodyId) KV_RW(BOOL, flag)) \
	X(BodyEnableHitEvents, 57, (kvBodyId bodyId, bool flag), KV_RW(BODYID, bodyId) KV_RW(BOOL, flag)) \
	X(BodyAllowFastRotation, 58, (kvBodyId bodyId, bool flag), KV_RW(BODYID, bodyId) KV_RW(BOOL, flag)) \
	/* Shapes */ \
	X(DestroyShape, 70, (kvShapeId shapeId, bool updateBodyMass), KV_RW(SHAPEID, shapeId) KV_RW(BOOL, updateBodyMass)) \
	X(ShapeSetDensity, 80, (kvShapeId shapeId, float density, bool updateBodyMass), \
	  KV_RW(SHAPEID, shapeId) KV_RW(F32, density) KV_RW(BOOL, updateBodyMass)) \
	X(ShapeSetFriction, 81, (kvShapeId shapeId, float friction), KV_RW(SHAPEID, shapeId) KV_RW(F32, friction)) \
	X(ShapeSetRestitution, 82, (kvShapeId shapeId, float restitution), \
	  KV_RW(SHAPEID, shapeId) KV_RW(F32, restitution)) \
	X(ShapeSetSurfaceMaterial, 83, (kvShapeId shapeId, const kvSurfaceMaterial* material), \
	  KV_RW(SHAPEID, shapeId) KV_RW(MATERIAL, material)) \
	X(ShapeSetFilter, 84, (kvShapeId shapeId, kvFilter filter, bool resetProxy), \
	  KV_RW(SHAPEID, shapeId) KV_RW(FILTER, filter) KV_RW(BOOL, resetProxy)) \
	X(ShapeEnableSensorEvents, 85, (kvShapeId shapeId, bool flag), KV_RW(SHAPEID, shapeId) KV_RW(BOOL, flag)) \
	X(ShapeEnableContactEvents, 86, (kvShapeId shapeId, bool flag), KV_RW(SHAPEID, shapeId) KV_RW(BOOL, flag)) \
	X(ShapeEnablePreSolveEvents, 87, (kvShapeId shapeId, bool flag), KV_RW(SHAPEID, shapeId) KV_RW(BOOL, flag)) \
	X(ShapeEnableHitEvents, 88, (kvShapeId shapeId, bool flag), KV_RW(SHAPEID, shapeId) KV_RW(BOOL, flag)) \
	X(ShapeSetSphere, 89, (kvShapeId shapeId, const kvSphere* sphere), KV_RW(SHAPEID, shapeId) KV_RW(SPHERE, sphere)) \
	X(ShapeSetCapsule, 90, (kvShapeId shapeId, const kvCapsule* capsule), \
	  KV_RW(SHAPEID, shapeId) KV_RW(CAPSULE, capsule)) \
	X(ShapeApplyWind, 91, (kvShapeId shapeId, kvVec3 wind, float drag, float lift, float maxSpeed, bool wake), \
	  KV_RW(SHAPEID, shapeId) KV_RW(VEC3, wind) KV_RW(F32, drag) KV_RW(F32, lift) KV_RW(F32, maxSpeed) \
		  KV_RW(BOOL, wake)) \
	X(ShapeSetName, 92, (kvShapeId shapeId, const char* name), KV_RW(SHAPEID, shapeId) KV_RW(STR, name)) \
	X(ShapeSetMeshMaterial, 93, (kvShapeId shapeId, const kvSurfaceMaterial* material, int32_t index), \
	  KV_RW(SHAPEID, shapeId) KV_RW(MATERIAL, material) KV_RW(U32, (uint32_t)index)) \
	X(ShapeSetHull, 94, (kvShapeId shapeId, int32_t hull), KV_RW(SHAPEID, shapeId) KV_RW(GEOMID, hull)) \
	X(ShapeSetMesh, 95, (kvShapeId shapeId, int32_t mesh, kvVec3 scale), \
	  KV_RW(SHAPEID, shapeId) KV_RW(GEOMID, mesh) KV_RW(VEC3, scale)) \
	X(ShapeSetCylinder, 96, (kvShapeId shapeId, const kvCylinder* cylinder), \
	  KV_RW(SHAPEID, shapeId) KV_RW(CYLINDER, cylinder)) \
	X(ShapeSetPlane, 97, (kvShapeId shapeId, const kvPlane* plane), KV_RW(SHAPEID, shapeId) KV_RW(PLANE, plane)) \
	/* Joints, every type */ \
	X(DestroyJoint, 153, (kvJointId jointId, bool wakeBodies), KV_RW(JOINTID, jointId) KV_RW(BOOL, wakeBodies)) \
	X(JointSetLocalFrameA, 154, (kvJointId jointId, kvTransform frame), \
	  KV_RW(JOINTID, jointId) KV_RW(TRANSFORM, frame)) \
	X(JointSetLocalFrameB, 155, (kvJointId jointId, kvTransform frame), \
	  KV_RW(JOINTID, jointId) KV_RW(TRANSFORM, frame)) \
	X(JointSetCollideConnected, 156, (kvJointId jointId, bool flag), KV_RW(JOINTID, jointId) KV_RW(BOOL, flag)) \
	X(JointWakeBodies, 157, (kvJointId jointId), KV_RW(JOINTID, jointId)) \
	X(JointSetConstraintTuning, 158, (kvJointId jointId, float hertz, float dampingRatio), \
	  KV_RW(JOINTID, jointId) KV_RW(F32, hertz) KV_RW(F32, dampingRatio)) \
	X(JointSetForceThreshold, 159, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(JointSetTorqueThreshold, 160, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	/* Joint types */ \
	X(ParallelJointSetSpringHertz, 161, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(ParallelJointSetSpringDampingRatio, 162, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(ParallelJointSetMaxTorque, 163, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(DistanceJointSetLength, 164, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(DistanceJointEnableSpring, 165, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(DistanceJointSetSpringForceRange, 166, (kvJointId jointId, float lower, float upper), KV_REC_JOINT_F32X2) \
	X(DistanceJointSetSpringHertz, 167, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(DistanceJointSetSpringDampingRatio, 168, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(DistanceJointEnableLimit, 169, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(DistanceJointSetLengthRange, 170, (kvJointId jointId, float lower, float upper), KV_REC_JOINT_F32X2) \
	X(DistanceJointEnableMotor, 171, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(DistanceJointSetMotorSpeed, 172, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(DistanceJointSetMaxMotorForce, 173, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(MotorJointSetLinearVelocity, 174, (kvJointId jointId, kvVec3 value), KV_REC_JOINT_VEC3) \
	X(MotorJointSetAngularVelocity, 175, (kvJointId jointId, kvVec3 value), KV_REC_JOINT_VEC3) \
	X(MotorJointSetMaxVelocityForce, 176, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(MotorJointSetMaxVelocityTorque, 177, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(MotorJointSetLinearHertz, 178, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(MotorJointSetLinearDampingRatio, 179, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(MotorJointSetAngularHertz, 180, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(MotorJointSetAngularDampingRatio, 181, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(MotorJointSetMaxSpringForce, 182, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(MotorJointSetMaxSpringTorque, 183, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(PrismaticJointEnableSpring, 184, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(PrismaticJointSetSpringHertz, 185, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(PrismaticJointSetSpringDampingRatio, 186, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(PrismaticJointSetTargetTranslation, 187, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(PrismaticJointEnableLimit, 188, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(PrismaticJointSetLimits, 189, (kvJointId jointId, float lower, float upper), KV_REC_JOINT_F32X2) \
	X(PrismaticJointEnableMotor, 190, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(PrismaticJointSetMotorSpeed, 191, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(PrismaticJointSetMaxMotorForce, 192, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(RevoluteJointEnableSpring, 193, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(RevoluteJointSetSpringHertz, 194, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(RevoluteJointSetSpringDampingRatio, 195, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(RevoluteJointSetTargetAngle, 196, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(RevoluteJointEnableLimit, 197, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(RevoluteJointSetLimits, 198, (kvJointId jointId, float lower, float upper), KV_REC_JOINT_F32X2) \
	X(RevoluteJointEnableMotor, 199, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(RevoluteJointSetMotorSpeed, 200, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(RevoluteJointSetMaxMotorTorque, 201, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(SphericalJointEnableConeLimit, 202, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(SphericalJointSetConeLimit, 203, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(SphericalJointEnableTwistLimit, 204, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(SphericalJointSetTwistLimits, 205, (kvJointId jointId, float lower, float upper), KV_REC_JOINT_F32X2) \
	X(SphericalJointEnableSpring, 206, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(SphericalJointSetSpringHertz, 207, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(SphericalJointSetSpringDampingRatio, 208, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(SphericalJointSetTargetRotation, 209, (kvJointId jointId, kvQuat value), \
	  KV_RW(JOINTID, jointId) KV_RW(QUAT, value)) \
	X(SphericalJointEnableMotor, 210, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(SphericalJointSetMotorVelocity, 211, (kvJointId jointId, kvVec3 value), KV_REC_JOINT_VEC3) \
	X(SphericalJointSetMaxMotorTorque, 212, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WeldJointSetLinearHertz, 213, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WeldJointSetLinearDampingRatio, 214, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WeldJointSetAngularHertz, 215, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WeldJointSetAngularDampingRatio, 216, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WheelJointEnableSuspension, 217, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(WheelJointSetSuspensionHertz, 218, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WheelJointSetSuspensionDampingRatio, 219, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WheelJointEnableSuspensionLimit, 220, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(WheelJointSetSuspensionLimits, 221, (kvJointId jointId, float lower, float upper), KV_REC_JOINT_F32X2) \
	X(WheelJointEnableSpinMotor, 222, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(WheelJointSetSpinMotorSpeed, 223, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WheelJointSetMaxSpinTorque, 224, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WheelJointEnableSteering, 225, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(WheelJointSetSteeringHertz, 226, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WheelJointSetSteeringDampingRatio, 227, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WheelJointSetMaxSteeringTorque, 228, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	X(WheelJointEnableSteeringLimit, 229, (kvJointId jointId, bool flag), KV_REC_JOINT_U8) \
	X(WheelJointSetSteeringLimits, 230, (kvJointId jointId, float lower, float upper), KV_REC_JOINT_F32X2) \
	X(WheelJointSetTargetSteeringAngle, 231, (kvJointId jointId, float value), KV_REC_JOINT_F32) \
	/* The argument part of the query records, every field up to the filter's bits */ \
	X(QueryOverlapAABB, 232, (kvWorldId worldId, kvAABB box, kvQueryFilter filter), \
	  KV_RW(WORLDID, worldId) KV_RW(AABB, box) KV_RW(QUERYFILTER, filter)) \
	X(QueryOverlapShape, 233, (kvWorldId worldId, kvVec3 origin, const kvShapeProxy* proxy, kvQueryFilter filter), \
	  KV_RW(WORLDID, worldId) KV_RW(POSITION, origin) KV_RW(SHAPEPROXY, proxy) KV_RW(QUERYFILTER, filter)) \
	X(QueryCastRay, 234, (kvWorldId worldId, kvVec3 origin, kvVec3 translation, kvQueryFilter filter), \
	  KV_RW(WORLDID, worldId) KV_RW(POSITION, origin) KV_RW(VEC3, translation) KV_RW(QUERYFILTER, filter)) \
	X(QueryCastShape, 235, \
	  (kvWorldId worldId, kvVec3 origin, const kvShapeProxy* proxy, kvVec3 translation, kvQueryFilter filter), \
	  KV_RW(WORLDID, worldId) KV_RW(POSITION, origin) KV_RW(SHAPEPROXY, proxy) KV_RW(VEC3, translation) \
		  KV_RW(QUERYFILTER, filter)) \
	X(QueryCastRayClosest, 236, (kvWorldId worldId, kvVec3 origin, kvVec3 translation, kvQueryFilter filter), \
	  KV_RW(WORLDID, worldId) KV_RW(POSITION, origin) KV_RW(VEC3, translation) KV_RW(QUERYFILTER, filter)) \
	X(QueryCastMover, 237, \
	  (kvWorldId worldId, kvVec3 origin, const kvCapsule* mover, kvVec3 translation, kvQueryFilter filter), \
	  KV_RW(WORLDID, worldId) KV_RW(POSITION, origin) KV_RW(CAPSULE, mover) KV_RW(VEC3, translation) \
		  KV_RW(QUERYFILTER, filter)) \
	X(QueryCollideMover, 238, (kvWorldId worldId, kvVec3 origin, const kvCapsule* mover, kvQueryFilter filter), \
	  KV_RW(WORLDID, worldId) KV_RW(POSITION, origin) KV_RW(CAPSULE, mover) KV_RW(QUERYFILTER, filter)) \
	X(QueryTag, 239, (uint64_t hash), KV_RW(U64, hash))

#define KV_REC_JOINT_U8 KV_RW(JOINTID, jointId) KV_RW(BOOL, flag)
#define KV_REC_JOINT_F32 KV_RW(JOINTID, jointId) KV_RW(F32, value)
#define KV_REC_JOINT_F32X2 KV_RW(JOINTID, jointId) KV_RW(F32, lower) KV_RW(F32, upper)
#define KV_REC_JOINT_VEC3 KV_RW(JOINTID, jointId) KV_RW(VEC3, value)

// Creations: the record ends with the new id. Each entry also makes kvRecWriteRet_<Name>, the framed
// record with the id; the engine calls that form once the object exists.
#define KV_REC_CREATIONS(X) \
	X(CreateBody, 16, (kvWorldId worldId, const kvBodyDef* def), KV_RW(WORLDID, worldId) KV_RW(BODYDEF, def), \
	  kvBodyId, BODYID) \
	X(CreateSphereShape, 64, (kvBodyId bodyId, const kvShapeDef* def, const kvSphere* sphere), \
	  KV_RW(BODYID, bodyId) KV_RW(SHAPEDEF, def) KV_RW(SPHERE, sphere), kvShapeId, SHAPEID) \
	X(CreateCapsuleShape, 65, (kvBodyId bodyId, const kvShapeDef* def, const kvCapsule* capsule), \
	  KV_RW(BODYID, bodyId) KV_RW(SHAPEDEF, def) KV_RW(CAPSULE, capsule), kvShapeId, SHAPEID) \
	X(CreateHullShape, 66, (kvBodyId bodyId, const kvShapeDef* def, int32_t hull), \
	  KV_RW(BODYID, bodyId) KV_RW(SHAPEDEF, def) KV_RW(GEOMID, hull), kvShapeId, SHAPEID) \
	X(CreateMeshShape, 67, (kvBodyId bodyId, const kvShapeDef* def, int32_t mesh, kvVec3 scale), \
	  KV_RW(BODYID, bodyId) KV_RW(SHAPEDEF, def) KV_RW(GEOMID, mesh) KV_RW(VEC3, scale), kvShapeId, SHAPEID) \
	X(CreateHeightFieldShape, 68, (kvBodyId bodyId, const kvShapeDef* def, int32_t heightField), \
	  KV_RW(BODYID, bodyId) KV_RW(SHAPEDEF, def) KV_RW(GEOMID, heightField), kvShapeId, SHAPEID) \
	X(CreateCompoundShape, 69, (kvBodyId bodyId, const kvShapeDef* def, int32_t compound), \
	  KV_RW(BODYID, bodyId) KV_RW(SHAPEDEF, def) KV_RW(GEOMID, compound), kvShapeId, SHAPEID) \
	X(CreateCylinderShape, 71, (kvBodyId bodyId, const kvShapeDef* def, const kvCylinder* cylinder), \
	  KV_RW(BODYID, bodyId) KV_RW(SHAPEDEF, def) KV_RW(CYLINDER, cylinder), kvShapeId, SHAPEID) \
	X(CreatePlaneShape, 72, (kvBodyId bodyId, const kvShapeDef* def, const kvPlane* plane), \
	  KV_RW(BODYID, bodyId) KV_RW(SHAPEDEF, def) KV_RW(PLANE, plane), kvShapeId, SHAPEID) \
	X(CreateParallelJoint, 144, (kvWorldId worldId, const kvParallelJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(PARALLELJOINTDEF, def), kvJointId, JOINTID) \
	X(CreateDistanceJoint, 145, (kvWorldId worldId, const kvDistanceJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(DISTANCEJOINTDEF, def), kvJointId, JOINTID) \
	X(CreateFilterJoint, 146, (kvWorldId worldId, const kvFilterJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(FILTERJOINTDEF, def), kvJointId, JOINTID) \
	X(CreateMotorJoint, 147, (kvWorldId worldId, const kvMotorJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(MOTORJOINTDEF, def), kvJointId, JOINTID) \
	X(CreatePrismaticJoint, 148, (kvWorldId worldId, const kvPrismaticJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(PRISMATICJOINTDEF, def), kvJointId, JOINTID) \
	X(CreateRevoluteJoint, 149, (kvWorldId worldId, const kvRevoluteJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(REVOLUTEJOINTDEF, def), kvJointId, JOINTID) \
	X(CreateSphericalJoint, 150, (kvWorldId worldId, const kvSphericalJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(SPHERICALJOINTDEF, def), kvJointId, JOINTID) \
	X(CreateWeldJoint, 151, (kvWorldId worldId, const kvWeldJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(WELDJOINTDEF, def), kvJointId, JOINTID) \
	X(CreateWheelJoint, 152, (kvWorldId worldId, const kvWheelJointDef* def), \
	  KV_RW(WORLDID, worldId) KV_RW(WHEELJOINTDEF, def), kvJointId, JOINTID)

#define KV_REC_UNPACK(...) __VA_ARGS__

// Opcodes by call name: kvRecOp_<Name>.
#define KV_REC_OPCODE(Name, opcode, ...) kvRecOp_##Name = opcode,
enum kvRecOpcode
{
	KV_REC_RECORDS(KV_REC_OPCODE) KV_REC_CREATIONS(KV_REC_OPCODE)
};
#undef KV_REC_OPCODE

#define KV_REC_DECLARE(Name, opcode, Params, Body) \
	void kvRecWriteArgs_##Name(kvRecBuf* b, KV_REC_UNPACK Params); \
	void kvRecWrite_##Name(kvRecording* r, KV_REC_UNPACK Params);
#define KV_REC_DECLARE_CREATION(Name, opcode, Params, Body, IdType, IdWriter) \
	KV_REC_DECLARE(Name, opcode, Params, Body) \
	void kvRecWriteRet_##Name(kvRecording* r, KV_REC_UNPACK Params, IdType newId);
KV_REC_RECORDS(KV_REC_DECLARE)
KV_REC_CREATIONS(KV_REC_DECLARE_CREATION)
#undef KV_REC_DECLARE
#undef KV_REC_DECLARE_CREATION

// The shape creation of any kind: the record of that kind's own creation call; a hull is recorded as
// the shape holds it.
void kvRecWriteRet_CreateShape(kvRecording* recording, kvBodyId bodyId, const kvShapeDef* def, const void* geometry,
							   kvShapeType shapeType, kvVec3 scale, kvShapeId newId);
// The three flag setters a body shares one helper for, by the body flag they set.
void kvRecWrite_BodyFlag(kvRecording* recording, kvBodyId bodyId, uint32_t flag, bool value);
// The four event switches of a shape, by the shape flag they set.
void kvRecWrite_ShapeFlag(kvRecording* recording, kvShapeId shapeId, uint8_t flag, bool value);

// Query capture: a query builds its record in a side buffer while it runs, through a trampoline
// between the engine and the caller's callback, and hands it over in one locked commit.

typedef struct kvRecQuery
{
	// The caller's callback: kvOverlapResultFcn, kvCastResultFcn or kvPlaneResultFcn.
	void* callback;
	void* context;
	kvRecBuf buffer;
	int32_t countOffset;
	int32_t count;
	uint64_t tag;
	// Borrowed: the filter's name lives until the commit.
	const char* name;
	// The recording the capture began with, and its start count then; null when not capturing.
	kvRecording* recording;
	uint32_t startCount;
	uint8_t opcode;
} kvRecQuery;

void kvRecQueryBegin(kvRecQuery* query, void* context, uint64_t tag, const char* name);
bool kvRecOverlapTrampoline(kvShapeId shapeId, void* query);
float kvRecCastTrampoline(kvShapeId shapeId, kvVec3 point, kvVec3 normal, float fraction, uint64_t userMaterialId,
						  int32_t triangleIndex, int32_t childIndex, void* query);
bool kvRecPlaneTrampoline(kvShapeId shapeId, const kvPlaneResult* planes, int32_t planeCount, void* query);
// Writes the tag record when the filter has a tag or a name, then the query record; frees the
// side buffer in every case.
void kvRecQueryCommit(kvRecording* recording, uint8_t opcode, kvRecQuery* query);

// The world queries' side of a capture. Open, when the world records: begin a capture holding the
// argument fields and the reserved count, and put the trampoline and the capture in place of the
// caller's callback and context. Close, always: when the same recording is still attached and was
// not restarted, patch the count, append the trailer its opcode takes (the tree statistics or the
// fraction) and commit; otherwise only free the side buffer.
void kvRecOpenOverlapAABB(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvAABB box, kvQueryFilter filter,
						  kvOverlapResultFcn** fcn, void** context);
void kvRecOpenOverlapShape(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin,
						   const kvShapeProxy* proxy, kvQueryFilter filter, kvOverlapResultFcn** fcn, void** context);
void kvRecOpenCastRay(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin, kvVec3 translation,
					  kvQueryFilter filter, kvCastResultFcn** fcn, void** context);
void kvRecOpenCastShape(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin,
						const kvShapeProxy* proxy, kvVec3 translation, kvQueryFilter filter, kvCastResultFcn** fcn,
						void** context);
void kvRecOpenCastMover(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin,
						const kvCapsule* mover, kvVec3 translation, kvQueryFilter filter, kvOverlapResultFcn** fcn,
						void** context);
void kvRecOpenCollideMover(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin,
						   const kvCapsule* mover, kvQueryFilter filter, kvPlaneResultFcn** fcn, void** context);
void kvRecCloseQuery(kvRecQuery* query, const kvWorld* world, kvTreeStats stats, float fraction);
// Record 236: the closest-ray query makes no callbacks; its result is written after it ran.
void kvRecWriteCastRayClosest(kvRecording* recording, kvWorldId worldId, kvVec3 origin, kvVec3 translation,
							  kvQueryFilter filter, const kvRayResult* result);
