// The recorder: stream buffer, value encodings, frames, geometry registry, query tags, the
// recording's life, the framed writer of every recorded call and the query capture.
#include "recording/recording.h"

#include "core/core.h"
#include "core/hash_map.h"
#include "core/timer.h"
#include "solver/solver_set.h"
#include "world/body.h"
#include "world/physics_world.h"
#include "world/shape.h"

#include <stdio.h>
#include <string.h>

// Turns calls made on a world into a byte stream. Starting writes a header, a snapshot of the
// world and a first state hash; from then on the writers append frames of opcode, 24-bit length
// and payload under the recording's mutex. Geometry and query tags are stored once in side tables
// and named by index or hash; stopping appends these tables and patches their place into the
// header. Queries gather in a buffer of their own through trampoline callbacks and are committed
// as one frame when closed. A failure sticks to the buffer, so a stream that lost anything reports
// it until it is reset.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stream is little-endian and written as stored");
// The writers below copy these structs with literal byte counts, so padding or an added member
// would cut or shift a record. The build stops here instead.
static_assert(sizeof(kvVec3) == 12 && sizeof(kvQuat) == 16 && sizeof(kvTransform) == 28, "float records");
static_assert(sizeof(kvMatrix3) == 36 && sizeof(kvAABB) == 24 && sizeof(kvMotionLocks) == 6, "float records");

// Both maps take a 64-bit hash to an array index: the newest geometry entry with that hash, or the
// position of a query tag.
KV_HASH_MAP(kvGeometryHashMap, uint64_t, int32_t, kvHashMapIntegerHash, kvHashMapEqualKeys)
KV_HASH_MAP(kvRecTagMap, uint64_t, int32_t, kvHashMapIntegerHash, kvHashMapEqualKeys)

// Stream buffer

// The first failure of a buffer is logged; later appends are dropped silently.
static void kvRecBufFail(kvRecBuf* buffer, const char* why)
{
	if (buffer->failed == 0)
	{
		kvLog("recording failed: %s", why);
	}
	// Stays set until kvRecBufReset or kvRecBufFree, so one lost append marks the whole stream and
	// cannot leave an unnoticed gap.
	buffer->failed = 1;
}

// Doubling with 64 bytes of headroom, in 64 bits; the last growth takes the largest block.
static bool kvRecBufGrow(kvRecBuf* buffer, int64_t needed)
{
	// With capacity 1000 and 1010 bytes needed this gives 2000; with capacity 100 and 500 needed,
	// doubling is too little and 564 is taken. Starting from capacity 0, the second rule alone
	// gives the size.
	int64_t capacity = 2 * (int64_t)buffer->capacity;
	if (capacity < needed + 64)
	{
		capacity = needed + 64;
	}
	if (capacity > KV_MAX_ALLOC_SIZE)
	{
		capacity = KV_MAX_ALLOC_SIZE;
	}
	// Can hold only after the clamp above, since the capacity was at least needed + 64 before it.
	if (needed > capacity)
	{
		kvRecBufFail(buffer, "the stream would outgrow the largest block");
		return false;
	}
	// The old block stays until the new one holds its bytes, so a refused growth loses nothing.
	uint8_t* data = (uint8_t*)kvAlloc((size_t)capacity);
	if (data == nullptr)
	{
		kvRecBufFail(buffer, "the stream could not grow");
		return false;
	}
	// A buffer that has not grown yet may have a null block, which must not reach memcpy even with
	// length 0.
	if (buffer->size > 0)
	{
		memcpy(data, buffer->data, (size_t)buffer->size);
	}
	// kvFree is told the size of the block, so this has to run while capacity still describes the
	// old one.
	kvFree(buffer->data, buffer->capacity);
	buffer->data = data;
	buffer->capacity = (int32_t)capacity;
	return true;
}

// The one way bytes enter a buffer. An append is taken whole or dropped whole, and size moves
// last, so a refused growth leaves the earlier contents and size as they were.
void kvRecBufAppend(kvRecBuf* buffer, const void* bytes, int32_t length)
{
	if (length <= 0 || buffer->failed != 0)
	{
		return;
	}
	int64_t needed = (int64_t)buffer->size + length;
	// A measuring buffer advances its size and touches no data. The same writers can thus tell the
	// length of a stream without storing it, limited by the 32-bit size field.
	if (buffer->countOnly != 0)
	{
		if (needed > INT32_MAX)
		{
			kvRecBufFail(buffer, "the measured stream is longer than its size field");
			return;
		}
		buffer->size = (int32_t)needed;
		return;
	}
	if (needed > buffer->capacity && kvRecBufGrow(buffer, needed) == false)
	{
		return;
	}
	memcpy(buffer->data + buffer->size, bytes, (size_t)length);
	buffer->size = (int32_t)needed;
}

// Returns the buffer to an empty state that can be filled again, as the next append allocates
// anew. The countOnly mode is left as it was.
void kvRecBufFree(kvRecBuf* buffer)
{
	kvFree(buffer->data, buffer->capacity);
	buffer->data = nullptr;
	buffer->capacity = 0;
	buffer->size = 0;
	buffer->failed = 0;
}

// Keeps the block and its capacity, so a recording that is started again reuses the memory of the
// last one.
void kvRecBufReset(kvRecBuf* buffer)
{
	buffer->size = 0;
	buffer->failed = 0;
}

// Holds four bytes open for a number known later and returns where they are. At size 40 it returns
// 40 and leaves size 44; after a failure it returns -1, which kvRecPatchU32 ignores.
int32_t kvRecReserveU32(kvRecBuf* buffer)
{
	int32_t offset = buffer->size;
	uint32_t zero = 0;
	kvRecBufAppend(buffer, &zero, 4);
	return buffer->failed != 0 ? -1 : offset;
}

void kvRecPatchU32(kvRecBuf* buffer, int32_t offset, uint32_t value)
{
	// Nothing is written for a measuring buffer without data, for the -1 of a failed reservation,
	// or for a range that is not wholly inside the bytes already written.
	if (buffer->data != nullptr && 0 <= offset && (int64_t)offset + 4 <= buffer->size)
	{
		memcpy(buffer->data + offset, &value, 4);
	}
}

// Value encodings

void kvRecW_U8(kvRecBuf* b, uint8_t value)
{
	kvRecBufAppend(b, &value, 1);
}

void kvRecW_BOOL(kvRecBuf* b, bool value)
{
	// The byte as stored, whatever it holds.
	uint8_t byte;
	memcpy(&byte, &value, 1);
	kvRecBufAppend(b, &byte, 1);
}

void kvRecW_U16(kvRecBuf* b, uint16_t value)
{
	kvRecBufAppend(b, &value, 2);
}

void kvRecW_U32(kvRecBuf* b, uint32_t value)
{
	kvRecBufAppend(b, &value, 4);
}

void kvRecW_I32(kvRecBuf* b, int32_t value)
{
	kvRecBufAppend(b, &value, 4);
}

void kvRecW_U64(kvRecBuf* b, uint64_t value)
{
	kvRecBufAppend(b, &value, 8);
}

void kvRecW_F32(kvRecBuf* b, float value)
{
	// Raw bits: NaN payloads and -0 pass unchanged.
	kvRecBufAppend(b, &value, 4);
}

void kvRecW_F64(kvRecBuf* b, double value)
{
	uint64_t bits;
	memcpy(&bits, &value, 8);
	kvRecW_U64(b, bits);
}

void kvRecW_VEC3(kvRecBuf* b, kvVec3 value)
{
	kvRecBufAppend(b, &value, 12);
}

// The same 12 bytes as VEC3. KV_RW pastes its type token after kvRecW_, so every token used in a
// record list needs a writer of that name, even where the encoding is shared.
void kvRecW_POSITION(kvRecBuf* b, kvVec3 value)
{
	kvRecW_VEC3(b, value);
}

void kvRecW_QUAT(kvRecBuf* b, kvQuat value)
{
	kvRecBufAppend(b, &value, 16);
}

void kvRecW_TRANSFORM(kvRecBuf* b, kvTransform value)
{
	kvRecBufAppend(b, &value, 28);
}

void kvRecW_WORLDXF(kvRecBuf* b, kvTransform value)
{
	kvRecW_TRANSFORM(b, value);
}

void kvRecW_MATRIX3(kvRecBuf* b, kvMatrix3 value)
{
	kvRecBufAppend(b, &value, 36);
}

void kvRecW_AABB(kvRecBuf* b, kvAABB value)
{
	kvRecBufAppend(b, &value, 24);
}

// Two masks, 16 bytes. The filter's tag and name are left out here; kvRecQueryCommit puts them
// into a separate tag record.
void kvRecW_QUERYFILTER(kvRecBuf* b, kvQueryFilter value)
{
	kvRecW_U64(b, value.categoryBits);
	kvRecW_U64(b, value.maskBits);
}

void kvRecW_SHAPEPROXY(kvRecBuf* b, const kvShapeProxy* proxy)
{
	int32_t count = proxy != nullptr && proxy->points != nullptr ? proxy->count : 0;
	// The count is clamped before it is written, so the number in the stream equals the number of
	// points that follow. Three points give 4 + 36 + 4 = 44 bytes with the radius.
	count = count < 0 ? 0 : (count > KV_REC_MAX_PROXY_POINTS ? KV_REC_MAX_PROXY_POINTS : count);
	kvRecW_U32(b, (uint32_t)count);
	for (int32_t i = 0; i < count; ++i)
	{
		kvRecW_VEC3(b, proxy->points[i]);
	}
	kvRecW_F32(b, proxy != nullptr ? proxy->radius : 0.0f);
}

void kvRecW_TREESTATS(kvRecBuf* b, kvTreeStats value)
{
	kvRecW_U32(b, (uint32_t)value.nodeVisits);
	kvRecW_U32(b, (uint32_t)value.leafVisits);
}

// Written member by member, so padding in the struct does not reach the stream. The result is 53
// bytes: 8 + 12 + 12 + 8 + 4 + 4 + 4 + 1.
void kvRecW_RAYRESULT(kvRecBuf* b, const kvRayResult* result)
{
	kvRecW_SHAPEID(b, result->shapeId);
	kvRecW_VEC3(b, result->point);
	kvRecW_VEC3(b, result->normal);
	kvRecW_U64(b, result->userMaterialId);
	kvRecW_F32(b, result->fraction);
	kvRecW_I32(b, result->triangleIndex);
	kvRecW_I32(b, result->childIndex);
	kvRecW_BOOL(b, result->hit);
}

void kvRecW_PLANERESULT(kvRecBuf* b, const kvPlaneResult* result)
{
	kvRecW_VEC3(b, result->plane.normal);
	kvRecW_F32(b, result->plane.offset);
	kvRecW_VEC3(b, result->point);
}

void kvRecW_WORLDID(kvRecBuf* b, kvWorldId id)
{
	// The index goes in the upper half and the generation in the lower: index1 2 with generation 5
	// becomes 0x00020005.
	kvRecW_U32(b, ((uint32_t)id.index1 << 16) | id.generation);
}

void kvRecW_BODYID(kvRecBuf* b, kvBodyId id)
{
	kvRecW_U64(b, kvStoreBodyId(id));
}

void kvRecW_SHAPEID(kvRecBuf* b, kvShapeId id)
{
	kvRecW_U64(b, kvStoreShapeId(id));
}

void kvRecW_JOINTID(kvRecBuf* b, kvJointId id)
{
	kvRecW_U64(b, kvStoreJointId(id));
}

// Geometry given by pointer: a null one is written as zeros, so a record keeps its length.
static void kvRecWriteOrZero(kvRecBuf* b, const void* value, int32_t length)
{
	// A null value is read from this array, so no length passed in may exceed 64. The callers
	// below pass 16 or 28.
	static const uint8_t zeros[64] = {};
	kvRecBufAppend(b, value != nullptr ? value : zeros, length);
}

// The bytes are copied straight from the struct, so its size and member order are part of the
// stream format. The same holds for the capsule, cylinder and plane below.
void kvRecW_SPHERE(kvRecBuf* b, const kvSphere* sphere)
{
	kvRecWriteOrZero(b, sphere, 16);
}

void kvRecW_CAPSULE(kvRecBuf* b, const kvCapsule* capsule)
{
	kvRecWriteOrZero(b, capsule, 28);
}

void kvRecW_CYLINDER(kvRecBuf* b, const kvCylinder* cylinder)
{
	kvRecWriteOrZero(b, cylinder, 28);
}

void kvRecW_PLANE(kvRecBuf* b, const kvPlane* plane)
{
	kvRecWriteOrZero(b, plane, 16);
}

// The index is a position in the geometry registry as returned by the kvRecIntern functions, with
// -1 for geometry that was null or could not be stored.
void kvRecW_GEOMID(kvRecBuf* b, int32_t index)
{
	kvRecW_I32(b, index);
}

void kvRecW_FILTER(kvRecBuf* b, kvFilter filter)
{
	kvRecW_U64(b, filter.categoryBits);
	kvRecW_U64(b, filter.maskBits);
	kvRecW_I32(b, filter.groupIndex);
}

void kvRecW_MATERIAL(kvRecBuf* b, const kvSurfaceMaterial* material)
{
	// Zeros stand in for a null material, so the encoding is 36 bytes long in either case.
	kvSurfaceMaterial m = {};
	if (material != nullptr)
	{
		m = *material;
	}
	kvRecW_F32(b, m.friction);
	kvRecW_F32(b, m.restitution);
	kvRecW_F32(b, m.rollingResistance);
	kvRecW_VEC3(b, m.tangentSpeed);
	kvRecW_U64(b, m.userMaterialId);
	kvRecW_U32(b, m.customColor);
}

void kvRecW_MASSDATA(kvRecBuf* b, kvMassData massData)
{
	kvRecW_F32(b, massData.mass);
	kvRecW_VEC3(b, massData.center);
	kvRecW_MATRIX3(b, massData.rotationalInertia);
}

void kvRecW_LOCKS(kvRecBuf* b, kvMotionLocks locks)
{
	kvRecBufAppend(b, &locks, 6);
}

void kvRecW_EXPLOSIONDEF(kvRecBuf* b, const kvExplosionDef* def)
{
	// A null definition is written as zeros and keeps the length of 32 bytes.
	kvExplosionDef d = {};
	if (def != nullptr)
	{
		d = *def;
	}
	kvRecW_U64(b, d.maskBits);
	kvRecW_VEC3(b, d.position);
	kvRecW_F32(b, d.radius);
	kvRecW_F32(b, d.falloff);
	kvRecW_F32(b, d.impulsePerArea);
}

// A 16-bit length followed by the characters, without a terminator: "ab" becomes 02 00 61 62. Text
// longer than KV_REC_MAX_STRING is cut there.
void kvRecW_STR(kvRecBuf* b, const char* text)
{
	if (text == nullptr)
	{
		// This length is reserved for null, which keeps null apart from an empty string.
		// KV_REC_MAX_STRING therefore has to stay below 0xFFFF.
		kvRecW_U16(b, 0xFFFF);
		return;
	}
	// From the first byte: an empty string has length 0.
	int32_t length = (int32_t)strnlen(text, KV_REC_MAX_STRING);
	kvRecW_U16(b, (uint16_t)length);
	kvRecBufAppend(b, text, length);
}

void kvRecW_BODYTYPE(kvRecBuf* b, const kvBodyType* type)
{
	uint32_t value;
	// Four bytes are copied without being interpreted, so a value outside the enumeration is
	// recorded as it stands.
	memcpy(&value, type, 4);
	kvRecW_U32(b, value);
}

// In place of a user-data pointer, which means nothing outside this process.
static void kvRecWriteNoPointer(kvRecBuf* b)
{
	// Eight zero bytes keep the field's place, so equal definitions give equal bytes whatever
	// pointer the caller attached.
	kvRecW_U64(b, 0);
}

// The order of these calls is the format: nothing in the stream names a field, so moving, adding
// or removing one changes how all later bytes are read. The definition must not be null, and its
// length varies with the name.
void kvRecW_BODYDEF(kvRecBuf* b, const kvBodyDef* def)
{
	kvRecW_BODYTYPE(b, &def->type);
	kvRecW_VEC3(b, def->position);
	kvRecW_QUAT(b, def->rotation);
	kvRecW_VEC3(b, def->linearVelocity);
	kvRecW_VEC3(b, def->angularVelocity);
	kvRecW_F32(b, def->linearDamping);
	kvRecW_F32(b, def->angularDamping);
	kvRecW_F32(b, def->gravityScale);
	kvRecW_F32(b, def->sleepThreshold);
	kvRecW_STR(b, def->name);
	kvRecWriteNoPointer(b);
	kvRecW_LOCKS(b, def->motionLocks);
	kvRecW_BOOL(b, def->enableSleep);
	kvRecW_BOOL(b, def->isAwake);
	kvRecW_BOOL(b, def->isBullet);
	kvRecW_BOOL(b, def->isEnabled);
	kvRecW_BOOL(b, def->allowFastRotation);
	kvRecW_BOOL(b, def->enableContactRecycling);
}

void kvRecW_SHAPEDEF(kvRecBuf* b, const kvShapeDef* def)
{
	kvRecW_STR(b, def->name);
	kvRecWriteNoPointer(b);
	// Without an array the count is written as 0 whatever the definition says, which also keeps
	// the loop from reading through null.
	int32_t materialCount = def->materials != nullptr ? def->materialCount : 0;
	kvRecW_I32(b, materialCount);
	for (int32_t i = 0; i < materialCount; ++i)
	{
		kvRecW_MATERIAL(b, def->materials + i);
	}
	// The single material follows the array whether or not the array had entries, so a reader can
	// expect it in every shape definition.
	kvRecW_MATERIAL(b, &def->material);
	kvRecW_F32(b, def->density);
	kvRecW_F32(b, def->explosionScale);
	kvRecW_FILTER(b, def->filter);
	kvRecW_BOOL(b, def->enableCustomFiltering);
	kvRecW_BOOL(b, def->isSensor);
	kvRecW_BOOL(b, def->enableSensorEvents);
	kvRecW_BOOL(b, def->enableContactEvents);
	kvRecW_BOOL(b, def->enableHitEvents);
	kvRecW_BOOL(b, def->enablePreSolveEvents);
	kvRecW_BOOL(b, def->forcePairCreation);
	kvRecW_BOOL(b, def->updateBodyMass);
	kvRecW_BOOL(b, def->enableMeshSpeculation);
}

// The common head of every joint definition, 101 bytes: the empty pointer slot, two body ids, two
// frames, five floats and one flag. Each joint writer below puts it first, so a change here moves
// the fields of all of them.
void kvRecW_JointBase(kvRecBuf* b, const kvJointDef* def)
{
	kvRecWriteNoPointer(b);
	kvRecW_BODYID(b, def->bodyIdA);
	kvRecW_BODYID(b, def->bodyIdB);
	kvRecW_TRANSFORM(b, def->localFrameA);
	kvRecW_TRANSFORM(b, def->localFrameB);
	kvRecW_F32(b, def->forceThreshold);
	kvRecW_F32(b, def->torqueThreshold);
	kvRecW_F32(b, def->constraintHertz);
	kvRecW_F32(b, def->constraintDampingRatio);
	kvRecW_F32(b, def->drawScale);
	kvRecW_BOOL(b, def->collideConnected);
}

void kvRecW_PARALLELJOINTDEF(kvRecBuf* b, const kvParallelJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
	kvRecW_F32(b, def->springHertz);
	kvRecW_F32(b, def->springDampingRatio);
	kvRecW_F32(b, def->maxTorque);
}

// Flags take one byte and are not padded, so floats after them lie at odd offsets. The whole is
// 101 + 39 = 140 bytes and cannot be read by casting the stream to a struct.
void kvRecW_DISTANCEJOINTDEF(kvRecBuf* b, const kvDistanceJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
	kvRecW_F32(b, def->length);
	kvRecW_BOOL(b, def->enableSpring);
	kvRecW_F32(b, def->lowerSpringForce);
	kvRecW_F32(b, def->upperSpringForce);
	kvRecW_F32(b, def->springHertz);
	kvRecW_F32(b, def->springDampingRatio);
	kvRecW_BOOL(b, def->enableLimit);
	kvRecW_F32(b, def->minLength);
	kvRecW_F32(b, def->maxLength);
	kvRecW_BOOL(b, def->enableMotor);
	kvRecW_F32(b, def->maxMotorForce);
	kvRecW_F32(b, def->motorSpeed);
}

// Has no fields beyond the common head.
void kvRecW_FILTERJOINTDEF(kvRecBuf* b, const kvFilterJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
}

// Each frequency is followed by its damping ratio, first linear, then angular. The weld joint
// groups the same kinds of values differently.
void kvRecW_MOTORJOINTDEF(kvRecBuf* b, const kvMotorJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
	kvRecW_VEC3(b, def->linearVelocity);
	kvRecW_F32(b, def->maxVelocityForce);
	kvRecW_VEC3(b, def->angularVelocity);
	kvRecW_F32(b, def->maxVelocityTorque);
	kvRecW_F32(b, def->linearHertz);
	kvRecW_F32(b, def->linearDampingRatio);
	kvRecW_F32(b, def->maxSpringForce);
	kvRecW_F32(b, def->angularHertz);
	kvRecW_F32(b, def->angularDampingRatio);
	kvRecW_F32(b, def->maxSpringTorque);
}

void kvRecW_PRISMATICJOINTDEF(kvRecBuf* b, const kvPrismaticJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
	kvRecW_BOOL(b, def->enableSpring);
	kvRecW_F32(b, def->springHertz);
	kvRecW_F32(b, def->springDampingRatio);
	kvRecW_F32(b, def->targetTranslation);
	kvRecW_BOOL(b, def->enableLimit);
	kvRecW_F32(b, def->lowerTranslation);
	kvRecW_F32(b, def->upperTranslation);
	kvRecW_BOOL(b, def->enableMotor);
	kvRecW_F32(b, def->maxMotorForce);
	kvRecW_F32(b, def->motorSpeed);
}

// As long as the prismatic definition, 132 bytes, but the target comes before the spring fields
// here and after them there. The two layouts are not interchangeable.
void kvRecW_REVOLUTEJOINTDEF(kvRecBuf* b, const kvRevoluteJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
	kvRecW_F32(b, def->targetAngle);
	kvRecW_BOOL(b, def->enableSpring);
	kvRecW_F32(b, def->springHertz);
	kvRecW_F32(b, def->springDampingRatio);
	kvRecW_BOOL(b, def->enableLimit);
	kvRecW_F32(b, def->lowerAngle);
	kvRecW_F32(b, def->upperAngle);
	kvRecW_BOOL(b, def->enableMotor);
	kvRecW_F32(b, def->maxMotorTorque);
	kvRecW_F32(b, def->motorSpeed);
}

void kvRecW_SPHERICALJOINTDEF(kvRecBuf* b, const kvSphericalJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
	kvRecW_BOOL(b, def->enableSpring);
	kvRecW_F32(b, def->springHertz);
	kvRecW_F32(b, def->springDampingRatio);
	kvRecW_QUAT(b, def->targetRotation);
	kvRecW_BOOL(b, def->enableConeLimit);
	kvRecW_F32(b, def->coneAngle);
	kvRecW_BOOL(b, def->enableTwistLimit);
	kvRecW_F32(b, def->lowerTwistAngle);
	kvRecW_F32(b, def->upperTwistAngle);
	kvRecW_BOOL(b, def->enableMotor);
	kvRecW_F32(b, def->maxMotorTorque);
	kvRecW_VEC3(b, def->motorVelocity);
}

// Both frequencies come first, then both damping ratios.
void kvRecW_WELDJOINTDEF(kvRecBuf* b, const kvWeldJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
	kvRecW_F32(b, def->linearHertz);
	kvRecW_F32(b, def->angularHertz);
	kvRecW_F32(b, def->linearDampingRatio);
	kvRecW_F32(b, def->angularDampingRatio);
}

void kvRecW_WHEELJOINTDEF(kvRecBuf* b, const kvWheelJointDef* def)
{
	kvRecW_JointBase(b, &def->base);
	kvRecW_BOOL(b, def->enableSuspension);
	kvRecW_F32(b, def->suspensionHertz);
	kvRecW_F32(b, def->suspensionDampingRatio);
	kvRecW_BOOL(b, def->enableSuspensionLimit);
	kvRecW_F32(b, def->lowerSuspensionLimit);
	kvRecW_F32(b, def->upperSuspensionLimit);
	kvRecW_BOOL(b, def->enableSpinMotor);
	kvRecW_F32(b, def->maxSpinTorque);
	kvRecW_F32(b, def->spinMotorSpeed);
	kvRecW_BOOL(b, def->enableSteering);
	kvRecW_F32(b, def->steeringHertz);
	kvRecW_F32(b, def->steeringDampingRatio);
	kvRecW_F32(b, def->targetSteeringAngle);
	kvRecW_F32(b, def->maxSteeringTorque);
	kvRecW_BOOL(b, def->enableSteeringLimit);
	kvRecW_F32(b, def->lowerSteeringLimit);
	kvRecW_F32(b, def->upperSteeringLimit);
}

// Frames

void kvRecBeginRecord(kvRecording* recording, uint8_t opcode)
{
	kvRecBuf* buffer = &recording->buffer;
	static const uint8_t zeros[3] = {};
	// The opcode goes first and the three bytes after it wait for the length. In a stream of 100
	// bytes the opcode lands at 100, openRecordOffset becomes 101 and the payload starts at 104.
	// No lock is taken here: the caller holds the mutex until kvRecEndRecord.
	kvRecW_U8(buffer, opcode);
	// A buffer that has already failed opens no record, so the matching kvRecEndRecord returns
	// without touching it.
	recording->openRecordOffset = buffer->failed != 0 ? -1 : buffer->size;
	kvRecBufAppend(buffer, zeros, 3);
}

void kvRecEndRecord(kvRecording* recording)
{
	kvRecBuf* buffer = &recording->buffer;
	int32_t offset = recording->openRecordOffset;
	if (offset < 0)
	{
		return;
	}
	// Cleared before the checks below, so a second end without a begin does nothing.
	recording->openRecordOffset = -1;
	// The payload alone, without opcode and length field: a stream of 124 bytes with offset 101
	// gives 20.
	int64_t length = (int64_t)buffer->size - offset - 3;
	// The length has 24 bits in the frame, so KV_REC_MAX_PAYLOAD must not exceed 0xFFFFFF.
	if (buffer->failed == 0 && length > KV_REC_MAX_PAYLOAD)
	{
		kvRecBufFail(buffer, "a record is longer than its frame can say");
	}
	if (buffer->failed != 0)
	{
		// The record is dropped whole, so the stream still parses into whole frames.
		buffer->size = offset - 1;
		return;
	}
	// Low byte first, as in the rest of the stream: 300 becomes 2C 01 00.
	uint8_t bytes[3] = { (uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16) };
	memcpy(buffer->data + offset, bytes, 3);
}

// Frames a payload that was encoded beforehand. The mutex is held from opcode to length, because a
// second thread's record in between would end up inside this frame.
void kvRecCommitRecord(kvRecording* recording, uint8_t opcode, const void* payload, int32_t length)
{
	kvLockMutex(recording->mutex);
	kvRecBeginRecord(recording, opcode);
	kvRecBufAppend(&recording->buffer, payload, length);
	kvRecEndRecord(recording);
	kvUnlockMutex(recording->mutex);
}

// Returns with the mutex held and a record open. kvRecEndAndUnlock must follow on every path, and
// no other locking writer may be called in between.
static kvRecBuf* kvRecLockAndBegin(kvRecording* recording, uint8_t opcode)
{
	kvLockMutex(recording->mutex);
	kvRecBeginRecord(recording, opcode);
	return &recording->buffer;
}

static void kvRecEndAndUnlock(kvRecording* recording)
{
	kvRecEndRecord(recording);
	kvUnlockMutex(recording->mutex);
}

// The record writers

#define KV_RW(T, value) kvRecW_##T(b, value);

// Gives each listed call two writers that share one Body. WriteArgs encodes the bare arguments
// into any buffer and takes no lock, which query captures rely on; Write makes a locked frame on
// the recording. Body reaches its target through the name b, so both functions must keep that
// name.
#define KV_REC_DEFINE(Name, opcode, Params, Body) \
	void kvRecWriteArgs_##Name(kvRecBuf* b, KV_REC_UNPACK Params) \
	{ \
		Body \
	} \
	void kvRecWrite_##Name(kvRecording* r, KV_REC_UNPACK Params) \
	{ \
		kvRecBuf* b = kvRecLockAndBegin(r, opcode); \
		Body kvRecEndAndUnlock(r); \
	}

// Adds a third writer for calls that create something: the new id is appended after the arguments
// within the same frame, so a reader finds both together.
#define KV_REC_DEFINE_CREATION(Name, opcode, Params, Body, IdType, IdWriter) \
	KV_REC_DEFINE(Name, opcode, Params, Body) \
	void kvRecWriteRet_##Name(kvRecording* r, KV_REC_UNPACK Params, IdType newId) \
	{ \
		kvRecBuf* b = kvRecLockAndBegin(r, opcode); \
		Body kvRecW_##IdWriter(b, newId); \
		kvRecEndAndUnlock(r); \
	}

// Expands the lists of recorded calls into their writers. A new entry in a list gets its functions
// here without further code.
KV_REC_RECORDS(KV_REC_DEFINE)
KV_REC_CREATIONS(KV_REC_DEFINE_CREATION)

#undef KV_REC_DEFINE
#undef KV_REC_DEFINE_CREATION
#undef KV_RW

void kvRecWrite_BodyFlag(kvRecording* recording, kvBodyId bodyId, uint32_t flag, bool value)
{
	// Turns a flag into the record of its own setter, so the stream holds no flag bits. Exactly
	// one flag may be passed: a combination matches no case and asserts, and so does a flag
	// without a case.
	switch (flag)
	{
		case kvBodyFlag_isBullet:
			kvRecWrite_BodySetBullet(recording, bodyId, value);
			break;
		case kvBodyFlag_allowFastRotation:
			kvRecWrite_BodyAllowFastRotation(recording, bodyId, value);
			break;
		case kvBodyFlag_enableContactRecycling:
			kvRecWrite_BodyEnableContactRecycling(recording, bodyId, value);
			break;
		default:
			KV_ASSERT(false);
			break;
	}
}

void kvRecWrite_ShapeFlag(kvRecording* recording, kvShapeId shapeId, uint8_t flag, bool value)
{
	// Works as kvRecWrite_BodyFlag does, for the four event flags of a shape.
	switch (flag)
	{
		case kvShapeFlag_enableSensorEvents:
			kvRecWrite_ShapeEnableSensorEvents(recording, shapeId, value);
			break;
		case kvShapeFlag_enableContactEvents:
			kvRecWrite_ShapeEnableContactEvents(recording, shapeId, value);
			break;
		case kvShapeFlag_enablePreSolveEvents:
			kvRecWrite_ShapeEnablePreSolveEvents(recording, shapeId, value);
			break;
		case kvShapeFlag_enableHitEvents:
			kvRecWrite_ShapeEnableHitEvents(recording, shapeId, value);
			break;
		default:
			KV_ASSERT(false);
			break;
	}
}

// Hashes

static const uint64_t kv_fnvOffsetBasis = 0xcbf29ce484222325ull;
// The standard 64-bit FNV constants. State and tag hashes are written into the stream, so changing
// either number makes new hashes disagree with those in existing recordings.
static const uint64_t kv_fnvPrime = 1099511628211ull;

uint64_t kvHash64Blob(const uint8_t* bytes, int32_t length)
{
	// The length is mixed into the start value. After that come whole 8-byte words and then single
	// bytes: a blob of 19 bytes takes two words and three bytes.
	uint64_t h = kv_fnvOffsetBasis ^ (uint64_t)(uint32_t)length;
	int32_t i = 0;
	for (; i + 8 <= length; i += 8)
	{
		uint64_t word;
		memcpy(&word, bytes + i, 8);
		h = (h ^ word) * kv_fnvPrime;
	}
	for (; i < length; ++i)
	{
		h = (h ^ bytes[i]) * kv_fnvPrime;
	}
	// Multiplication carries bits upward only, so the low bits would miss what the high bits saw.
	// These shifts and multiplications spread the value across the whole word.
	h ^= h >> 30;
	h *= 0xbf58476d1ce4e5b9ull;
	h ^= h >> 27;
	h *= 0x94d049bb133111ebull;
	h ^= h >> 31;
	return h;
}

uint64_t kvHashQueryTag(uint64_t tag, const char* name)
{
	uint64_t h = kv_fnvOffsetBasis;
	for (int32_t i = 0; i < 8; ++i)
	{
		// Taken low byte first by shifting, so the result does not depend on how the tag lies in
		// memory. Tag 0x0102 feeds 02, then 01, then six zeros.
		h = (h ^ ((tag >> (8 * i)) & 0xFF)) * kv_fnvPrime;
	}
	// A null name and an empty one add nothing, so they hash alike.
	for (const char* c = name; c != nullptr && *c != 0; ++c)
	{
		h = (h ^ (uint8_t)*c) * kv_fnvPrime;
	}
	// Zero is replaced by 1, so no tag has the hash 0.
	return h != 0 ? h : 1;
}

// Folds 32-bit words by their bits, not by their float values: 0.0 and -0.0 give different hashes,
// so a comparison of two hashes is exact. The record must hold at least 4 * wordCount readable
// bytes.
static uint64_t kvFoldWords(uint64_t h, const void* record, int32_t wordCount)
{
	const uint8_t* bytes = (const uint8_t*)record;
	for (int32_t i = 0; i < wordCount; ++i)
	{
		uint32_t word;
		memcpy(&word, bytes + 4 * i, 4);
		h = (h ^ word) * kv_fnvPrime;
	}
	return h;
}

uint64_t kvHashWorldState(const kvWorld* world)
{
	kvWorld* w = (kvWorld*)world;
	uint64_t h = kv_fnvOffsetBasis;
	// Bodies are folded in array order, so two worlds with the same motion but a different body
	// order hash differently.
	for (int32_t i = 0; i < w->bodies.count; ++i)
	{
		const kvBody* body = w->bodies.data + i;
		// A slot whose id is not its own index holds no body to hash.
		if (body->id != i)
		{
			continue;
		}
		// Position then rotation, as the transform stores them.
		h = kvFoldWords(h, &kvGetBodySim(w, body)->transform, 7);
		const kvBodyState* state = kvGetBodyState(w, body);
		// A body without a solver state adds its transform alone. Otherwise the first 24 bytes of
		// the state follow, so rearranging the start of kvBodyState changes the hash.
		if (state != nullptr)
		{
			h = kvFoldWords(h, state, 6);
		}
	}
	return h;
}

// Geometry registry

int32_t kvAppendGeometry(kvGeometryRegistry* registry, int32_t kind, uint64_t hash, uint8_t* bytes, int32_t length)
{
	// The map is made with the first entry, so a registry that is all zeros is a valid empty one.
	if (registry->map == nullptr)
	{
		registry->map = (kvGeometryHashMap*)kvAlloc(sizeof(kvGeometryHashMap));
		kvGeometryHashMap_init(registry->map);
	}
	if (registry->count == registry->capacity)
	{
		// Grows 0, 16, 32, 64 and so on, for an amortised constant cost per entry.
		int32_t capacity = registry->capacity == 0 ? 16 : 2 * registry->capacity;
		int32_t bytesNeeded = kvCheckedSize(capacity, (int64_t)sizeof(kvGeometryEntry));
		if (registry->capacity >= INT32_MAX / 2 || bytesNeeded < 0)
		{
			// The registry owns the bytes from the moment of the call, so they are released on
			// failure too and the caller must not free them.
			kvFree(bytes, length);
			return -1;
		}
		// The entries may move here, which is why chains and records refer to them by index and
		// not by pointer.
		registry->entries = (kvGeometryEntry*)kvGrowAlloc(
			registry->entries, registry->capacity * (int32_t)sizeof(kvGeometryEntry), bytesNeeded);
		registry->capacity = capacity;
	}

	// Indices are handed out in order and entries are not removed singly, so an index already
	// written into a record stays right.
	int32_t index = registry->count++;
	kvGeometryEntry* entry = registry->entries + index;
	entry->hash = hash;
	entry->index = index;
	entry->kind = kind;
	entry->length = length;
	entry->bytes = bytes;
	entry->next = -1;

	kvGeometryHashMapItr itr = kvGeometryHashMap_get(registry->map, hash);
	if (kvGeometryHashMap_is_end(itr) == false)
	{
		// The new entry goes to the front of the chain for its hash. If the map held 4 and the new
		// index is 9, entry 9 points on to 4 and the map now holds 9.
		entry->next = itr.data->value;
		itr.data->value = index;
	}
	else
	{
		// A map that cannot grow only loses the lookup: equal blobs are then stored again.
		kvGeometryHashMap_insert(registry->map, hash, index);
	}
	return index;
}

// Returns the index of an equal blob if there is one and appends otherwise. It takes ownership of
// bytes in both cases, so the pointer is dead to the caller afterwards unless the blob was
// appended.
int32_t kvInternGeometry(kvGeometryRegistry* registry, int32_t kind, uint64_t hash, uint8_t* bytes, int32_t length)
{
	if (registry->map != nullptr)
	{
		kvGeometryHashMapItr itr = kvGeometryHashMap_get(registry->map, hash);
		int32_t candidate = kvGeometryHashMap_is_end(itr) ? -1 : itr.data->value;
		while (candidate != -1)
		{
			const kvGeometryEntry* entry = registry->entries + candidate;
			// Different blobs can share a hash, so length and contents decide; the hash merely
			// picks the chain to walk.
			if (entry->length == length && (length <= 0 || memcmp(entry->bytes, bytes, (size_t)length) == 0))
			{
				kvFree(bytes, length);
				return entry->index;
			}
			candidate = entry->next;
		}
	}
	return kvAppendGeometry(registry, kind, hash, bytes, length);
}

// Releases the blobs, the table and the map, then returns the registry to its zero state, from
// which it can be filled again.
void kvFreeRegistry(kvGeometryRegistry* registry)
{
	for (int32_t i = 0; i < registry->count; ++i)
	{
		kvFree(registry->entries[i].bytes, registry->entries[i].length);
	}
	kvFree(registry->entries, registry->capacity * (int32_t)sizeof(kvGeometryEntry));
	if (registry->map != nullptr)
	{
		kvGeometryHashMap_cleanup(registry->map);
		kvFree(registry->map, (int32_t)sizeof(kvGeometryHashMap));
	}
	*registry = kvGeometryRegistry{};
}

// Every geometry block holds its total byte count at offset 8.
static int32_t kvRecInternBlock(kvRecording* recording, int32_t kind, const void* block)
{
	// Null is not an error here: the record simply carries index -1.
	if (block == nullptr)
	{
		return -1;
	}
	int32_t length;
	memcpy(&length, (const uint8_t*)block + 8, 4);
	// Below, 8 bytes from offset 24 are cleared for a compound, so a block has to reach byte 32 to
	// be handled.
	if (length < 32)
	{
		kvRecBufFail(&recording->buffer, "a geometry block to record is missing or malformed");
		return -1;
	}
	// The registry gets its own copy. The world's geometry may be freed while recording goes on,
	// and the pointer cleared below must stay intact in the original.
	uint8_t* copy = (uint8_t*)kvAlloc((size_t)length);
	if (copy == nullptr)
	{
		kvRecBufFail(&recording->buffer, "a geometry block to record is larger than one block");
		return -1;
	}
	memcpy(copy, block, (size_t)length);
	if (kind == kvRecGeometry_compound)
	{
		// The compound's node pointer: its byte form holds 0 there.
		memset(copy + 24, 0, 8);
	}
	// Hashed after the pointer has been cleared. Otherwise two equal compounds at different
	// addresses would differ in bytes and be stored twice. The copy belongs to the registry from
	// here on.
	int32_t index = kvInternGeometry(&recording->registry, kind, kvHash64Blob(copy, length), copy, length);
	if (index < 0)
	{
		kvRecBufFail(&recording->buffer, "the geometry registry cannot grow");
	}
	return index;
}

int32_t kvRecInternHull(kvRecording* recording, const kvHull* hull)
{
	return kvRecInternBlock(recording, kvRecGeometry_hull, hull);
}

int32_t kvRecInternMesh(kvRecording* recording, const kvMesh* mesh)
{
	return kvRecInternBlock(recording, kvRecGeometry_mesh, mesh);
}

int32_t kvRecInternHeightField(kvRecording* recording, const kvHeightField* heightField)
{
	return kvRecInternBlock(recording, kvRecGeometry_heightField, heightField);
}

int32_t kvRecInternCompound(kvRecording* recording, const kvCompound* compound)
{
	return kvRecInternBlock(recording, kvRecGeometry_compound, compound);
}

// Query tags

void kvRecInternTag(kvRecording* recording, uint64_t hash, uint64_t tag, const char* name)
{
	if (recording->tagMap == nullptr)
	{
		recording->tagMap = (kvRecTagMap*)kvAlloc(sizeof(kvRecTagMap));
		kvRecTagMap_init(recording->tagMap);
	}
	// The first tag with a given hash is kept, and a repeat adds nothing. Running the same tagged
	// query 1000 times therefore stores one table entry.
	if (kvRecTagMap_is_end(kvRecTagMap_get(recording->tagMap, hash)) == false)
	{
		return;
	}
	if (recording->tagCount == recording->tagCapacity)
	{
		int32_t capacity = recording->tagCapacity == 0 ? 8 : 2 * recording->tagCapacity;
		int32_t bytesNeeded = kvCheckedSize(capacity, (int64_t)sizeof(kvRecTag));
		if (recording->tagCapacity >= INT32_MAX / 2 || bytesNeeded < 0)
		{
			// A query record would refer to a tag that is not in the table, so the whole recording
			// is failed.
			kvRecBufFail(&recording->buffer, "the tag table cannot grow");
			return;
		}
		recording->tags = (kvRecTag*)kvGrowAlloc(recording->tags, recording->tagCapacity * (int32_t)sizeof(kvRecTag),
												 bytesNeeded);
		recording->tagCapacity = capacity;
	}
	kvRecTag* entry = recording->tags + recording->tagCount;
	entry->hash = hash;
	entry->tag = tag;
	// The stored name is cut at KV_REC_TAG_NAME_SIZE while the hash covers the full name. Two long
	// names with the same beginning thus remain separate entries. The name array needs one byte
	// more for the terminator.
	int32_t length = name != nullptr ? (int32_t)strnlen(name, KV_REC_TAG_NAME_SIZE) : 0;
	memcpy(entry->name, name != nullptr ? name : "", (size_t)length);
	entry->name[length] = 0;
	kvRecTagMap_insert(recording->tagMap, hash, recording->tagCount);
	recording->tagCount += 1;
}

// Leaves an empty table without a map; kvRecInternTag makes a new map when the next tag arrives.
static void kvFreeTags(kvRecording* recording)
{
	kvFree(recording->tags, recording->tagCapacity * (int32_t)sizeof(kvRecTag));
	recording->tags = nullptr;
	recording->tagCount = 0;
	recording->tagCapacity = 0;
	if (recording->tagMap != nullptr)
	{
		kvRecTagMap_cleanup(recording->tagMap);
		kvFree(recording->tagMap, (int32_t)sizeof(kvRecTagMap));
		recording->tagMap = nullptr;
	}
}

// Writes two counted tables without a frame around them, so a reader finds them through the header
// and not by walking records. Geometry goes out in index order, which lets the indices in records
// serve as positions in this table. With no geometry and no tags the result is 8 zero bytes.
void kvRecWriteRegistry(kvRecording* recording)
{
	kvRecBuf* b = &recording->buffer;
	const kvGeometryRegistry* registry = &recording->registry;
	kvRecW_U32(b, (uint32_t)registry->count);
	for (int32_t i = 0; i < registry->count; ++i)
	{
		const kvGeometryEntry* entry = registry->entries + i;
		kvRecW_U8(b, (uint8_t)entry->kind);
		kvRecW_U32(b, (uint32_t)entry->length);
		kvRecBufAppend(b, entry->bytes, entry->length);
	}
	kvRecW_U32(b, (uint32_t)recording->tagCount);
	for (int32_t i = 0; i < recording->tagCount; ++i)
	{
		const kvRecTag* tag = recording->tags + i;
		int32_t length = (int32_t)strlen(tag->name);
		kvRecW_U64(b, tag->hash);
		kvRecW_U64(b, tag->tag);
		kvRecW_U16(b, (uint16_t)length);
		kvRecBufAppend(b, tag->name, length);
	}
}

// Lifecycle

// Header offsets of the fields written after the start.
#define KV_REC_SNAPSHOT_SIZE_OFFSET 24
// These offsets follow from the writes in kvRecWriteHeader: 4 + 2 + 2 + 4 + 4 + 8 = 24 bytes lie
// before the snapshot size, and the registry offset and size follow at 32 and 40. A change to the
// header must be made in both places.
#define KV_REC_REGISTRY_OFFSET_OFFSET 32
#define KV_REC_REGISTRY_SIZE_OFFSET 40

static void kvRecPatchI64(kvRecBuf* buffer, int32_t offset, int64_t value)
{
	// A stream that failed before the header was complete is too short and is left alone.
	if (buffer->data != nullptr && (int64_t)offset + 8 <= buffer->size)
	{
		memcpy(buffer->data + offset, &value, 8);
	}
}

// Writes 48 bytes. The snapshot size has to be known already, so the snapshot is made in a buffer
// of its own first.
static void kvRecWriteHeader(kvRecBuf* b, int64_t snapshotSize)
{
	static const uint8_t magic[4] = { 'K', 'V', 'R', 'C' };
	kvRecBufAppend(b, magic, 4);
	kvRecW_U16(b, 4);
	kvRecW_U16(b, 4);
	kvRecW_U32(b, 8);
	kvRecW_F32(b, kvGetLengthUnitsPerMeter());
	kvRecW_U64(b, 0);
	kvRecW_U64(b, (uint64_t)snapshotSize);
	// Registry offset and size remain 0 until kvStopRecordingInternal patches them.
	kvRecW_U64(b, 0);
	kvRecW_U64(b, 0);
}

void kvStartRecordingIntoBuffer(kvWorld* world, kvRecording* recording)
{
	// Whatever the recording held before is discarded, tables included: their indices belong to
	// the old stream.
	kvRecBufReset(&recording->buffer);
	recording->openRecordOffset = 0;
	recording->boundsValid = false;
	recording->bounds = kvAABB{};
	kvFreeRegistry(&recording->registry);
	kvFreeTags(recording);

	world->recorder = recording;
	recording->world = world;
	// An open query remembers this number, so kvRecCloseQuery can tell a restarted recording from
	// the one it began on.
	recording->startCount += 1;

	kvRecBuf snapshot = {};
	// The serializer is given the recording as well as the buffer, so the registry has to be
	// emptied before this call and not after it.
	kvSerializeWorld(world, &snapshot, recording);
	if (snapshot.failed != 0)
	{
		// The failure of the temporary buffer is carried over, as its flag disappears with it.
		kvRecBufFail(&recording->buffer, "the world snapshot could not be written");
	}
	kvRecWriteHeader(&recording->buffer, snapshot.size);
	kvRecBufAppend(&recording->buffer, snapshot.data, snapshot.size);
	kvRecBufFree(&snapshot);

	// The first record is the hash of the state just captured. A reader can check the restored
	// snapshot before applying any call.
	kvRecWrite_StateHash(recording, kvMakeWorldId(world), kvHashWorldState(world));
}

bool kvStopRecordingInternal(kvWorld* world)
{
	kvRecording* recording = world->recorder;
	if (recording == nullptr)
	{
		return false;
	}
	// Detached before the closing records, so calls on the world from here on find no recorder and
	// add nothing behind the end of the stream.
	world->recorder = nullptr;
	recording->world = nullptr;

	// A recording that saw no occupied tree gets a box of zeros.
	kvRecWrite_RecordingBounds(recording, recording->boundsValid ? recording->bounds : kvAABB{});
	// Marks the end of the stream; the world itself lives on.
	kvRecWrite_DestroyWorld(recording, kvMakeWorldId(world));

	kvRecBuf* buffer = &recording->buffer;
	// The registry starts right after the last frame. If that is at 5000 and the tables take 200
	// bytes, the header receives 5000 and 200.
	int32_t registryOffset = buffer->size;
	kvRecWriteRegistry(recording);
	kvRecPatchI64(buffer, KV_REC_REGISTRY_OFFSET_OFFSET, registryOffset);
	kvRecPatchI64(buffer, KV_REC_REGISTRY_SIZE_OFFSET, (int64_t)buffer->size - registryOffset);
	// Reports the whole recording: a failure at any time since the start gives false here.
	return buffer->failed == 0;
}

void kvRecAccumulateBounds(kvRecording* recording, kvAABB box)
{
	// The first box is taken as it is. Merging it with the zero box would stretch the bounds to
	// the origin.
	if (recording->boundsValid == false)
	{
		recording->bounds = box;
		recording->boundsValid = true;
		return;
	}
	recording->bounds.lowerBound = kvMin(recording->bounds.lowerBound, box.lowerBound);
	recording->bounds.upperBound = kvMax(recording->bounds.upperBound, box.upperBound);
}

void kvRecordStepEnd(kvWorld* world)
{
	kvRecording* recording = world->recorder;
	if (recording == nullptr)
	{
		return;
	}
	// One hash per step lets a replay be compared step by step, so a divergence can be placed at
	// the step where it appears.
	kvRecWrite_StateHash(recording, kvMakeWorldId(world), kvHashWorldState(world));

	bool any = false;
	kvAABB box = {};
	for (int32_t i = 0; i < kvBodyType_count; ++i)
	{
		const kvDynamicTree* tree = world->broadPhase.trees + i;
		// There is one tree per body type, and an empty one has no bounds to contribute.
		if (kvDynamicTree_GetProxyCount(tree) == 0)
		{
			continue;
		}
		kvAABB root = kvDynamicTree_GetRootBounds(tree);
		box = any ? kvAABB_Union(box, root) : root;
		any = true;
	}
	// A step without proxies leaves the bounds as they were, and not valid if none came before.
	if (any)
	{
		kvRecAccumulateBounds(recording, box);
	}
}

kvRecording* kvGetBodyRecorder(kvBodyId bodyId)
{
	kvRecording* recording = kvGetWorld(bodyId.world0)->recorder;
	// Null tells the caller to record nothing, either because the world is not recording or
	// because the id is not valid. The shape and joint versions follow the same rule.
	return recording != nullptr && kvBody_IsValid(bodyId) ? recording : nullptr;
}

kvRecording* kvGetShapeRecorder(kvShapeId shapeId)
{
	kvRecording* recording = kvGetWorld(shapeId.world0)->recorder;
	return recording != nullptr && kvShape_IsValid(shapeId) ? recording : nullptr;
}

kvRecording* kvGetJointRecorder(kvJointId jointId)
{
	kvRecording* recording = kvGetWorld(jointId.world0)->recorder;
	return recording != nullptr && kvJoint_IsValid(jointId) ? recording : nullptr;
}

kvRecording* kvGetUnlockedShapeRecorder(kvShapeId shapeId)
{
	kvRecording* recording = kvGetShapeRecorder(shapeId);
	// Adds one condition: a locked world gives null too.
	return recording != nullptr && kvGetWorld(shapeId.world0)->locked == false ? recording : nullptr;
}

void kvRecWriteRet_CreateShape(kvRecording* recording, kvBodyId bodyId, const kvShapeDef* def, const void* geometry,
							   kvShapeType shapeType, kvVec3 scale, kvShapeId newId)
{
	// The type decides what geometry points to. Small shapes are written into the record, while
	// hulls, meshes, height fields and compounds are interned and written as an index. If
	// interning fails the buffer is already marked, so the record that would name the index is not
	// written.
	switch (shapeType)
	{
		case kvShapeType_capsule:
			kvRecWriteRet_CreateCapsuleShape(recording, bodyId, def, (const kvCapsule*)geometry, newId);
			break;
		case kvShapeType_compound:
			kvRecWriteRet_CreateCompoundShape(recording, bodyId, def,
											  kvRecInternCompound(recording, (const kvCompound*)geometry), newId);
			break;
		case kvShapeType_heightField:
			kvRecWriteRet_CreateHeightFieldShape(
				recording, bodyId, def, kvRecInternHeightField(recording, (const kvHeightField*)geometry), newId);
			break;
		case kvShapeType_hull:
			// The hull is read back from the new shape and not from the argument, so the shape
			// must exist before its record is written.
			kvRecWriteRet_CreateHullShape(recording, bodyId, def, kvRecInternHull(recording, kvShape_GetHull(newId)),
										  newId);
			break;
		case kvShapeType_mesh:
			// The mesh is the one type whose record carries the scale.
			kvRecWriteRet_CreateMeshShape(recording, bodyId, def, kvRecInternMesh(recording, (const kvMesh*)geometry),
										  scale, newId);
			break;
		case kvShapeType_sphere:
			kvRecWriteRet_CreateSphereShape(recording, bodyId, def, (const kvSphere*)geometry, newId);
			break;
		case kvShapeType_cylinder:
			kvRecWriteRet_CreateCylinderShape(recording, bodyId, def, (const kvCylinder*)geometry, newId);
			break;
		case kvShapeType_plane:
			kvRecWriteRet_CreatePlaneShape(recording, bodyId, def, (const kvPlane*)geometry, newId);
			break;
		default:
			break;
	}
}

// Public interface

kvRecording* kvCreateRecording(int32_t initialCapacity)
{
	int32_t capacity = initialCapacity > 0 ? initialCapacity : KV_REC_DEFAULT_CAPACITY;
	// The check comes before any allocation, so a refused capacity leaves nothing to free.
	if (capacity > KV_MAX_ALLOC_SIZE)
	{
		kvLog("kvCreateRecording: initialCapacity is larger than one block");
		return nullptr;
	}
	// The zeroed memory is what makes the registry, the tag table and the failure flag start out
	// empty.
	kvRecording* recording = (kvRecording*)kvAllocZeroed(sizeof(kvRecording));
	recording->buffer.data = (uint8_t*)kvAlloc((size_t)capacity);
	recording->buffer.capacity = capacity;
	// No record is open, so a stray kvRecEndRecord does nothing.
	recording->openRecordOffset = -1;
	recording->mutex = kvCreateMutex();
	return recording;
}

void kvDestroyRecording(kvRecording* recording)
{
	if (recording == nullptr)
	{
		return;
	}
	// The world must not keep writing into freed memory.
	if (recording->world != nullptr && recording->world->recorder == recording)
	{
		recording->world->recorder = nullptr;
	}
	kvRecBufFree(&recording->buffer);
	kvFreeRegistry(&recording->registry);
	kvFreeTags(recording);
	// No thread may still be inside a writer at this point, since the mutex and then the recording
	// itself go away.
	kvDestroyMutex(recording->mutex);
	kvFree(recording, (int32_t)sizeof(kvRecording));
}

const uint8_t* kvRecording_GetData(const kvRecording* recording)
{
	if (recording == nullptr)
	{
		kvLog("kvRecording_GetData: recording is null");
		return nullptr;
	}
	// The pointer is into the live buffer. A later append can replace the block, so it must be
	// fetched again after more calls have been recorded.
	return recording->buffer.data;
}

int32_t kvRecording_GetSize(const kvRecording* recording)
{
	if (recording == nullptr)
	{
		kvLog("kvRecording_GetSize: recording is null");
		return 0;
	}
	return recording->buffer.size;
}

bool kvRecording_HasFailed(const kvRecording* recording)
{
	return recording != nullptr && recording->buffer.failed != 0;
}

bool kvWorld_StartRecording(kvWorldId worldId, kvRecording* recording)
{
	const char* caller = "kvWorld_StartRecording";
	kvWorld* world = kvGetWorldToChange(worldId, caller);
	if (world == nullptr)
	{
		return false;
	}
	const char* problem = nullptr;
	// World and recording pair one to one. A second start on either side is refused, as starting
	// would discard a stream in progress.
	if (recording == nullptr)
	{
		problem = "recording is null";
	}
	else if (world->recorder != nullptr)
	{
		problem = "the world is recording already";
	}
	else if (recording->world != nullptr)
	{
		problem = "the recording is attached to a world already";
	}
	if (problem != nullptr)
	{
		kvLog("%s: %s", caller, problem);
		return false;
	}
	kvStartRecordingIntoBuffer(world, recording);
	return true;
}

bool kvWorld_StopRecording(kvWorldId worldId)
{
	kvWorld* world = kvGetWorldToChange(worldId, "kvWorld_StopRecording");
	// False means that there was no world to change, that it was not recording, or that the
	// recording had failed.
	return world != nullptr && kvStopRecordingInternal(world);
}

uint64_t kvWorld_GetStateHash(kvWorldId worldId)
{
	kvWorld* world = kvGetWorldToChange(worldId, "kvWorld_GetStateHash");
	return world != nullptr ? kvHashWorldState(world) : 0;
}

// Files

bool kvSaveRecordingToFile(const kvRecording* recording, const char* path)
{
	const char* caller = "kvSaveRecordingToFile";
	if (recording == nullptr || path == nullptr)
	{
		kvLog("%s: recording or path is null", caller);
		return false;
	}
	if (recording->buffer.failed != 0)
	{
		kvLog("%s: the recording has failed and is not whole", caller);
		return false;
	}

	// Written beside the target and renamed over it: the target is either the old file or the
	// whole new one.
	static const char suffix[] = ".part";
	int32_t pathLength = (int32_t)strlen(path);
	// sizeof(suffix) includes the terminator: a path of 5 characters needs 5 + 6 = 11 bytes.
	int32_t tempSize = kvCheckedSize((int64_t)pathLength + (int64_t)sizeof(suffix), 1);
	if (tempSize < 0)
	{
		kvLog("%s: path is too long", caller);
		return false;
	}
	char* tempPath = (char*)kvAlloc((size_t)tempSize);
	memcpy(tempPath, path, (size_t)pathLength);
	memcpy(tempPath + pathLength, suffix, sizeof(suffix));

	bool ok = false;
	FILE* file = fopen(tempPath, "wb");
	if (file != nullptr)
	{
		size_t size = (size_t)recording->buffer.size;
		ok = size == 0 || fwrite(recording->buffer.data, 1, size, file) == size;
		// The call stands before ok in each of these lines, so the file is flushed and closed even
		// after a failed write. Errors that show up only on closing count as well.
		ok = fflush(file) == 0 && ok;
		ok = fclose(file) == 0 && ok;
		// Renaming comes last and depends on all earlier steps, so an incomplete file cannot
		// replace the target.
		ok = ok && rename(tempPath, path) == 0;
		if (ok == false)
		{
			remove(tempPath);
		}
	}
	if (ok == false)
	{
		kvLog("%s: could not write %s", caller, path);
	}
	kvFree(tempPath, tempSize);
	return ok;
}

kvRecording* kvLoadRecordingFromFile(const char* path)
{
	if (path == nullptr)
	{
		kvLog("kvLoadRecordingFromFile: path is null");
		return nullptr;
	}
	FILE* file = fopen(path, "rb");
	if (file == nullptr)
	{
		kvLog("kvLoadRecordingFromFile: cannot open %s", path);
		return nullptr;
	}
	// Stays -1 if seeking fails, which the lower bound below then rejects.
	long size = -1;
	if (fseek(file, 0, SEEK_END) == 0)
	{
		size = ftell(file);
	}
	if (size < KV_REC_HEADER_SIZE || size > KV_MAX_ALLOC_SIZE || fseek(file, 0, SEEK_SET) != 0)
	{
		fclose(file);
		kvLog("kvLoadRecordingFromFile: %s is too short or too long for a recording", path);
		return nullptr;
	}
	kvRecording* recording = kvCreateRecording((int32_t)size);
	size_t read = fread(recording->buffer.data, 1, (size_t)size, file);
	fclose(file);
	// A short read or a wrong magic ends here. The rest of the header and the records are not
	// examined by this function.
	if (read != (size_t)size || memcmp(recording->buffer.data, "KVRC", 4) != 0)
	{
		kvDestroyRecording(recording);
		kvLog("kvLoadRecordingFromFile: %s is not a recording", path);
		return nullptr;
	}
	// Set once the contents are accepted, as the bytes were read directly into the block and not
	// appended.
	recording->buffer.size = (int32_t)size;
	return recording;
}

// Query capture

void kvRecQueryBegin(kvRecQuery* query, void* context, uint64_t tag, const char* name)
{
	// Results collect in the query's own buffer, so the recording's mutex is not held while user
	// callbacks run. A callback may therefore make recorded calls itself.
	query->callback = nullptr;
	query->context = context;
	query->buffer = kvRecBuf{};
	query->countOffset = 0;
	query->count = 0;
	query->tag = tag;
	// Kept as a pointer and read at commit, so the string has to outlive the query.
	query->name = name;
}

bool kvRecOverlapTrampoline(kvShapeId shapeId, void* context)
{
	kvRecQuery* query = (kvRecQuery*)context;
	kvOverlapResultFcn* fcn = (kvOverlapResultFcn*)query->callback;
	// Without a user callback the answer is true. The answer is stored beside the shape, 9 bytes
	// per result, because it is part of what steered the query.
	bool answer = fcn != nullptr ? fcn(shapeId, query->context) : true;
	kvRecW_SHAPEID(&query->buffer, shapeId);
	kvRecW_BOOL(&query->buffer, answer);
	query->count += 1;
	return answer;
}

float kvRecCastTrampoline(kvShapeId shapeId, kvVec3 point, kvVec3 normal, float fraction, uint64_t userMaterialId,
						  int32_t triangleIndex, int32_t childIndex, void* context)
{
	kvRecQuery* query = (kvRecQuery*)context;
	kvCastResultFcn* fcn = (kvCastResultFcn*)query->callback;
	// The user's own context is passed on, not the query. The returned value is recorded with the
	// hit, so a replay can give the same answer without the callback.
	float value = fcn(shapeId, point, normal, fraction, userMaterialId, triangleIndex, childIndex, query->context);
	kvRecBuf* b = &query->buffer;
	kvRecW_SHAPEID(b, shapeId);
	kvRecW_VEC3(b, point);
	kvRecW_VEC3(b, normal);
	kvRecW_F32(b, fraction);
	kvRecW_U64(b, userMaterialId);
	kvRecW_I32(b, triangleIndex);
	kvRecW_I32(b, childIndex);
	kvRecW_F32(b, value);
	query->count += 1;
	return value;
}

bool kvRecPlaneTrampoline(kvShapeId shapeId, const kvPlaneResult* planes, int32_t planeCount, void* context)
{
	kvRecQuery* query = (kvRecQuery*)context;
	kvPlaneResultFcn* fcn = (kvPlaneResultFcn*)query->callback;
	bool answer = fcn(shapeId, planes, planeCount, query->context);
	kvRecBuf* b = &query->buffer;
	kvRecW_SHAPEID(b, shapeId);
	// The number of planes varies, so it precedes them. Two planes make a result of 8 + 4 + 56 + 1
	// = 69 bytes.
	kvRecW_U32(b, (uint32_t)planeCount);
	for (int32_t i = 0; i < planeCount; ++i)
	{
		kvRecW_PLANERESULT(b, planes + i);
	}
	kvRecW_BOOL(b, answer);
	query->count += 1;
	return answer;
}

// Moves a finished capture into the stream and frees its buffer. The mutex covers the tag record
// and the query record together, so the tag directly precedes the query it belongs to.
void kvRecQueryCommit(kvRecording* recording, uint8_t opcode, kvRecQuery* query)
{
	kvLockMutex(recording->mutex);
	if (query->buffer.failed != 0 || query->buffer.size > KV_REC_MAX_PAYLOAD)
	{
		// Not cut: a query record without all its results would misstate what the query saw.
		kvRecBufFail(&recording->buffer, "a query record is longer than its frame can say");
	}
	else
	{
		// A query with neither tag nor name gets no tag record.
		if (query->tag != 0 || (query->name != nullptr && query->name[0] != 0))
		{
			uint64_t hash = kvHashQueryTag(query->tag, query->name);
			kvRecInternTag(recording, hash, query->tag, query->name);
			kvRecBeginRecord(recording, kvRecOp_QueryTag);
			kvRecW_U64(&recording->buffer, hash);
			kvRecEndRecord(recording);
		}
		kvRecBeginRecord(recording, opcode);
		kvRecBufAppend(&recording->buffer, query->buffer.data, query->buffer.size);
		kvRecEndRecord(recording);
	}
	kvUnlockMutex(recording->mutex);
	// The buffer belongs to this query alone, so it is released after the lock.
	kvRecBufFree(&query->buffer);
}

// Begins a capture on the world's recording; false when the world records nothing.
static bool kvRecStartCapture(kvRecQuery* query, const kvWorld* world, uint8_t opcode, kvQueryFilter filter,
							  void* callback, void* context)
{
	kvRecording* recording = world->recorder;
	if (recording == nullptr)
	{
		// The query is left untouched, so its recording field must already be null:
		// kvRecCloseQuery decides by it whether there is anything to close.
		return false;
	}
	kvRecQueryBegin(query, context, filter.tag, filter.name);
	query->callback = callback;
	query->recording = recording;
	query->startCount = recording->startCount;
	query->opcode = opcode;
	return true;
}

void kvRecOpenOverlapAABB(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvAABB box, kvQueryFilter filter,
						  kvOverlapResultFcn** fcn, void** context)
{
	// On success the caller's callback and context are swapped for the trampoline and the query,
	// so the search runs on unaware of the capture. Without a recorder both stay as they were. The
	// other open functions work the same way.
	if (kvRecStartCapture(query, world, kvRecOp_QueryOverlapAABB, filter, (void*)*fcn, *context))
	{
		kvRecWriteArgs_QueryOverlapAABB(&query->buffer, worldId, box, filter);
		// The number of results is known when the search ends, so its slot is reserved between
		// arguments and results and filled by kvRecCloseQuery.
		query->countOffset = kvRecReserveU32(&query->buffer);
		*fcn = kvRecOverlapTrampoline;
		*context = query;
	}
}

void kvRecOpenOverlapShape(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin,
						   const kvShapeProxy* proxy, kvQueryFilter filter, kvOverlapResultFcn** fcn, void** context)
{
	if (kvRecStartCapture(query, world, kvRecOp_QueryOverlapShape, filter, (void*)*fcn, *context))
	{
		kvRecWriteArgs_QueryOverlapShape(&query->buffer, worldId, origin, proxy, filter);
		query->countOffset = kvRecReserveU32(&query->buffer);
		*fcn = kvRecOverlapTrampoline;
		*context = query;
	}
}

void kvRecOpenCastRay(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin, kvVec3 translation,
					  kvQueryFilter filter, kvCastResultFcn** fcn, void** context)
{
	if (kvRecStartCapture(query, world, kvRecOp_QueryCastRay, filter, (void*)*fcn, *context))
	{
		kvRecWriteArgs_QueryCastRay(&query->buffer, worldId, origin, translation, filter);
		query->countOffset = kvRecReserveU32(&query->buffer);
		*fcn = kvRecCastTrampoline;
		*context = query;
	}
}

void kvRecOpenCastShape(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin,
						const kvShapeProxy* proxy, kvVec3 translation, kvQueryFilter filter, kvCastResultFcn** fcn,
						void** context)
{
	if (kvRecStartCapture(query, world, kvRecOp_QueryCastShape, filter, (void*)*fcn, *context))
	{
		kvRecWriteArgs_QueryCastShape(&query->buffer, worldId, origin, proxy, translation, filter);
		query->countOffset = kvRecReserveU32(&query->buffer);
		*fcn = kvRecCastTrampoline;
		*context = query;
	}
}

void kvRecOpenCastMover(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin,
						const kvCapsule* mover, kvVec3 translation, kvQueryFilter filter, kvOverlapResultFcn** fcn,
						void** context)
{
	// Shares the overlap trampoline, since its callback likewise answers yes or no per shape. What
	// the cast itself found, the fraction, is added at closing.
	if (kvRecStartCapture(query, world, kvRecOp_QueryCastMover, filter, (void*)*fcn, *context))
	{
		kvRecWriteArgs_QueryCastMover(&query->buffer, worldId, origin, mover, translation, filter);
		query->countOffset = kvRecReserveU32(&query->buffer);
		*fcn = kvRecOverlapTrampoline;
		*context = query;
	}
}

void kvRecOpenCollideMover(kvRecQuery* query, const kvWorld* world, kvWorldId worldId, kvVec3 origin,
						   const kvCapsule* mover, kvQueryFilter filter, kvPlaneResultFcn** fcn, void** context)
{
	if (kvRecStartCapture(query, world, kvRecOp_QueryCollideMover, filter, (void*)*fcn, *context))
	{
		kvRecWriteArgs_QueryCollideMover(&query->buffer, worldId, origin, mover, filter);
		query->countOffset = kvRecReserveU32(&query->buffer);
		*fcn = kvRecPlaneTrampoline;
		*context = query;
	}
}

void kvRecCloseQuery(kvRecQuery* query, const kvWorld* world, kvTreeStats stats, float fraction)
{
	kvRecording* recording = query->recording;
	if (recording == nullptr)
	{
		return;
	}
	// Cleared first, so closing the same query twice commits it once.
	query->recording = nullptr;
	// Stopped, or stopped and started again, from inside a callback: the capture belongs to a
	// stream that is complete; it is dropped, never leaked.
	if (world->recorder != recording || recording->startCount != query->startCount)
	{
		kvRecBufFree(&query->buffer);
		return;
	}
	kvRecPatchU32(&query->buffer, query->countOffset, (uint32_t)query->count);
	// The tail depends on the query: a mover cast ends with its fraction, a mover collision has no
	// tail, and the others end with 8 bytes of tree statistics.
	if (query->opcode == kvRecOp_QueryCastMover)
	{
		kvRecW_F32(&query->buffer, fraction);
	}
	else if (query->opcode != kvRecOp_QueryCollideMover)
	{
		kvRecW_TREESTATS(&query->buffer, stats);
	}
	kvRecQueryCommit(recording, query->opcode, query);
}

void kvRecWriteCastRayClosest(kvRecording* recording, kvWorldId worldId, kvVec3 origin, kvVec3 translation,
							  kvQueryFilter filter, const kvRayResult* result)
{
	// This query has one result and no callback, so the capture is opened, filled and committed at
	// once. No result count is written; the 53 bytes of the result follow the arguments directly.
	kvRecQuery query = {};
	kvRecQueryBegin(&query, nullptr, filter.tag, filter.name);
	kvRecWriteArgs_QueryCastRayClosest(&query.buffer, worldId, origin, translation, filter);
	kvRecW_RAYRESULT(&query.buffer, result);
	kvRecQueryCommit(recording, kvRecOp_QueryCastRayClosest, &query);
}
