// Joint records: the persistent joint and its simulation record. The joint types fill the
// per-type block of the sim.
#pragma once

#include "core/array.h"

#include "kelvo/types.h"

#include <stddef.h>

#include <type_traits>

typedef struct kvWorld kvWorld;
typedef struct kvStepContext kvStepContext;

typedef struct kvSoftness
{
	float biasRate;
	float massScale;
	float impulseScale;
} kvSoftness;

// Links the joint into one body's joint list; keys are joint id * 2 + edge.
typedef struct kvJointEdge
{
	int32_t bodyId;
	int32_t prevKey;
	int32_t nextKey;
} kvJointEdge;

// Stored raw by world snapshots.
typedef struct kvJoint
{
	void* userData;
	// -1 while free.
	int32_t setIndex;
	int32_t colorIndex;
	// Index of the sim in its set or colour.
	int32_t localIndex;
	kvJointEdge edges[2];
	// Own index; -1 while free.
	int32_t jointId;
	int32_t islandId;
	int32_t islandIndex;
	float drawScale;
	kvJointType type;
	uint16_t generation;
	bool collideConnected;
} kvJoint;

static_assert(sizeof(kvJoint) == 72, "joint layout is stored raw");
static_assert(offsetof(kvJoint, setIndex) == 8, "joint layout");
static_assert(offsetof(kvJoint, colorIndex) == 12, "joint layout");
static_assert(offsetof(kvJoint, localIndex) == 16, "joint layout");
static_assert(offsetof(kvJoint, edges) == 20, "joint layout");
static_assert(offsetof(kvJoint, jointId) == 44, "joint layout");
static_assert(offsetof(kvJoint, islandId) == 48, "joint layout");
static_assert(offsetof(kvJoint, islandIndex) == 52, "joint layout");
static_assert(offsetof(kvJoint, drawScale) == 56, "joint layout");
static_assert(offsetof(kvJoint, type) == 60, "joint layout");
static_assert(offsetof(kvJoint, generation) == 64, "joint layout");
static_assert(offsetof(kvJoint, collideConnected) == 66, "joint layout");

#define KV_JOINT_TYPE_DATA_SIZE 260

// Solver data of a weld joint: two blocks, each rigid at hertz 0 or a spring.
typedef struct kvWeldJoint
{
	float linearHertz;
	float linearDampingRatio;
	float angularHertz;
	float angularDampingRatio;
	kvSoftness linearSoftness;
	kvSoftness angularSoftness;
	kvVec3 linearImpulse;
	kvVec3 angularImpulse;
	int32_t indexA;
	int32_t indexB;
	// Anchors relative to the centres of mass in world orientation, with the frames' world rotations.
	kvTransform frameA;
	kvTransform frameB;
	kvVec3 deltaCenter;
	kvMatrix3 angularMass;
} kvWeldJoint;

// Solver data of a distance joint: a rod, or a spring with limits and a motor along the line.
typedef struct kvDistanceJoint
{
	float length;
	float springHertz;
	float springDampingRatio;
	float lowerSpringForce;
	float upperSpringForce;
	float minLength;
	float maxLength;
	float maxMotorForce;
	float motorSpeed;
	float impulse;
	float lowerImpulse;
	float upperImpulse;
	float motorImpulse;
	int32_t indexA;
	int32_t indexB;
	kvVec3 anchorA;
	kvVec3 anchorB;
	kvVec3 deltaCenter;
	kvSoftness springSoftness;
	float axialMass;
	bool enableSpring;
	bool enableLimit;
	bool enableMotor;
} kvDistanceJoint;

// Solver data of a parallel joint: one two-row angular spring, limited by the maximum torque.
typedef struct kvParallelJoint
{
	float springHertz;
	float springDampingRatio;
	float maxTorque;
	float swingImpulse[2];
	kvVec3 swingAxisX;
	kvVec3 swingAxisY;
	kvQuat frameRotationA;
	kvQuat frameRotationB;
	int32_t indexA;
	int32_t indexB;
	kvSoftness springSoftness;
} kvParallelJoint;

// Solver data of a motor joint: two springs and two velocity motors, each with its own limit.
typedef struct kvMotorJoint
{
	kvVec3 linearVelocity;
	kvVec3 angularVelocity;
	float maxVelocityForce;
	float maxVelocityTorque;
	float linearHertz;
	float linearDampingRatio;
	float maxSpringForce;
	float angularHertz;
	float angularDampingRatio;
	float maxSpringTorque;
	kvVec3 linearVelocityImpulse;
	kvVec3 angularVelocityImpulse;
	kvVec3 linearSpringImpulse;
	kvVec3 angularSpringImpulse;
	kvSoftness linearSpringSoftness;
	kvSoftness angularSpringSoftness;
	int32_t indexA;
	int32_t indexB;
	kvTransform frameA;
	kvTransform frameB;
	kvVec3 deltaCenter;
	kvMatrix3 angularMass;
} kvMotorJoint;


// Solver data of a prismatic joint: a slider along frame A's x axis with a spring, a motor and limits.
typedef struct kvPrismaticJoint
{
	// Along frame A's y, then z axis.
	float linearImpulse[2];
	kvVec3 angularImpulse;
	float springImpulse;
	float motorImpulse;
	float lowerImpulse;
	float upperImpulse;
	float springHertz;
	float springDampingRatio;
	float maxMotorForce;
	float motorSpeed;
	float targetTranslation;
	float lowerTranslation;
	float upperTranslation;
	int32_t indexA;
	int32_t indexB;
	kvTransform frameA;
	kvTransform frameB;
	// Columns: the slide axis and its two perpendiculars.
	kvMatrix3 frameAxes;
	kvVec3 deltaCenter;
	kvMatrix3 angularMass;
	kvSoftness springSoftness;
	// Keeps the switches at the offsets the stored joint record gives them.
	float reserved;
	bool enableSpring;
	bool enableLimit;
	bool enableMotor;
} kvPrismaticJoint;

// Solver data of a wheel joint: body B slides on frame A's x axis against a suspension spring and
// limits, spins about frame B's z axis and, with steering, turns about the suspension axis.
typedef struct kvWheelJoint
{
	// Along frame A's y, then z axis.
	float perpImpulse[2];
	// Without steering the two rows about x and y; with steering only the first, the axle row.
	float swingImpulse[2];
	float spinImpulse;
	float maxSpinTorque;
	float spinMotorSpeed;
	float springImpulse;
	float lowerImpulse;
	float upperImpulse;
	float lowerSuspensionLimit;
	float upperSuspensionLimit;
	float suspensionHertz;
	float suspensionDampingRatio;
	float steeringImpulse;
	float lowerSteeringImpulse;
	float upperSteeringImpulse;
	float lowerSteeringLimit;
	float upperSteeringLimit;
	float targetSteeringAngle;
	float maxSteeringTorque;
	float steeringHertz;
	float steeringDampingRatio;
	int32_t indexA;
	int32_t indexB;
	kvTransform frameA;
	kvTransform frameB;
	kvVec3 deltaCenter;
	float spinMass;
	float axialMass;
	float steeringMass;
	kvSoftness suspensionSoftness;
	kvSoftness steeringSoftness;
	bool enableSpinMotor;
	bool enableSuspension;
	bool enableSuspensionLimit;
	bool enableSteering;
	bool enableSteeringLimit;
} kvWheelJoint;

// Solver data of a revolute joint: a pinned anchor, two rows that keep the z axes together, and a
// spring, motor and angle limits about the hinge axis.
typedef struct kvRevoluteJoint
{
	kvVec3 linearImpulse;
	float swingImpulse[2];
	float springImpulse;
	float motorImpulse;
	float lowerImpulse;
	float upperImpulse;
	float springHertz;
	float springDampingRatio;
	float maxMotorTorque;
	float motorSpeed;
	float targetAngle;
	float lowerAngle;
	float upperAngle;
	int32_t indexA;
	int32_t indexB;
	kvTransform frameA;
	kvTransform frameB;
	// Hinge axis in world space.
	kvVec3 axisA;
	// Angular rows of the alignment, rewritten by every solve.
	kvVec3 swingAxisX;
	kvVec3 swingAxisY;
	kvVec3 deltaCenter;
	float axialMass;
	kvSoftness springSoftness;
	// Keeps the switches at the offsets the stored joint record gives them.
	float reserved;
	bool enableSpring;
	bool enableMotor;
	bool enableLimit;
} kvRevoluteJoint;

// Solver data of a spherical joint: a pinned anchor with a rotational spring, a motor on the
// relative angular velocity, a cone limit on the swing of the z axes and limits on the twist.
typedef struct kvSphericalJoint
{
	kvVec3 linearImpulse;
	kvVec3 springImpulse;
	kvVec3 motorImpulse;
	float lowerTwistImpulse;
	float upperTwistImpulse;
	float coneImpulse;
	float springHertz;
	float springDampingRatio;
	float maxMotorTorque;
	// Target of wB - wA in world axes.
	kvVec3 motorVelocity;
	float lowerTwistAngle;
	float upperTwistAngle;
	float coneAngle;
	// Rest value of the frames' relative rotation.
	kvQuat targetRotation;
	int32_t indexA;
	int32_t indexB;
	kvTransform frameA;
	kvTransform frameB;
	kvVec3 deltaCenter;
	// Kept from the last prepare with its limit on.
	kvVec3 coneAxis;
	kvVec3 twistAxis;
	kvMatrix3 angularMass;
	float coneMass;
	float twistMass;
	kvSoftness springSoftness;
	bool enableSpring;
	bool enableMotor;
	bool enableConeLimit;
	bool enableTwistLimit;
} kvSphericalJoint;

// Stored raw by world snapshots. The first field is the joint id, so a moved sim finds its joint.
typedef struct kvJointSim
{
	int32_t jointId;
	int32_t bodyIdA;
	int32_t bodyIdB;
	kvJointType type;
	kvTransform localFrameA;
	kvTransform localFrameB;
	float invMassA;
	float invMassB;
	kvMatrix3 invIA;
	kvMatrix3 invIB;
	float constraintHertz;
	float constraintDampingRatio;
	kvSoftness constraintSoftness;
	float forceThreshold;
	float torqueThreshold;
	bool fixedRotation;
	// Parameters and solver state of the joint's type.
	union
	{
		float typeData[KV_JOINT_TYPE_DATA_SIZE / 4];
		kvWeldJoint weldJoint;
		kvDistanceJoint distanceJoint;
		kvParallelJoint parallelJoint;
		kvMotorJoint motorJoint;
		kvPrismaticJoint prismaticJoint;
		kvWheelJoint wheelJoint;
		kvRevoluteJoint revoluteJoint;
		kvSphericalJoint sphericalJoint;
	};
} kvJointSim;

static_assert(sizeof(kvJointSim) == 444, "joint sim layout is stored raw");
static_assert(offsetof(kvJointSim, localFrameA) == 16, "joint sim layout");
static_assert(offsetof(kvJointSim, localFrameB) == 44, "joint sim layout");
static_assert(offsetof(kvJointSim, invMassA) == 72, "joint sim layout");
static_assert(offsetof(kvJointSim, invIA) == 80, "joint sim layout");
static_assert(offsetof(kvJointSim, invIB) == 116, "joint sim layout");
static_assert(offsetof(kvJointSim, constraintHertz) == 152, "joint sim layout");
static_assert(offsetof(kvJointSim, constraintSoftness) == 160, "joint sim layout");
static_assert(offsetof(kvJointSim, forceThreshold) == 172, "joint sim layout");
static_assert(offsetof(kvJointSim, fixedRotation) == 180, "joint sim layout");
static_assert(offsetof(kvJointSim, typeData) == 184, "joint sim layout");
static_assert(offsetof(kvJointSim, bodyIdA) == 4 && offsetof(kvJointSim, bodyIdB) == 8 &&
				  offsetof(kvJointSim, type) == 12,
			  "joint sim layout");
static_assert(offsetof(kvJointSim, invMassB) == 76 && offsetof(kvJointSim, constraintDampingRatio) == 156 &&
				  offsetof(kvJointSim, torqueThreshold) == 176,
			  "joint sim layout");

// Where each type keeps the parameters its definition places; the rest of the block is solver state.
#define KV_JOINT_AT(field, offset) (offsetof(kvJointSim, field) == (offset))
static_assert(KV_JOINT_AT(parallelJoint.springHertz, 184) && KV_JOINT_AT(parallelJoint.springDampingRatio, 188) &&
				  KV_JOINT_AT(parallelJoint.maxTorque, 192),
			  "parallel joint layout");
static_assert(KV_JOINT_AT(distanceJoint.length, 184) && KV_JOINT_AT(distanceJoint.springHertz, 188) &&
				  KV_JOINT_AT(distanceJoint.springDampingRatio, 192) && KV_JOINT_AT(distanceJoint.lowerSpringForce, 196) &&
				  KV_JOINT_AT(distanceJoint.upperSpringForce, 200) && KV_JOINT_AT(distanceJoint.minLength, 204) &&
				  KV_JOINT_AT(distanceJoint.maxLength, 208) && KV_JOINT_AT(distanceJoint.maxMotorForce, 212) &&
				  KV_JOINT_AT(distanceJoint.motorSpeed, 216) && KV_JOINT_AT(distanceJoint.enableSpring, 296) &&
				  KV_JOINT_AT(distanceJoint.enableLimit, 297) && KV_JOINT_AT(distanceJoint.enableMotor, 298),
			  "distance joint layout");
static_assert(KV_JOINT_AT(motorJoint.linearVelocity, 184) && KV_JOINT_AT(motorJoint.angularVelocity, 196) &&
				  KV_JOINT_AT(motorJoint.maxVelocityForce, 208) && KV_JOINT_AT(motorJoint.maxVelocityTorque, 212) &&
				  KV_JOINT_AT(motorJoint.linearHertz, 216) && KV_JOINT_AT(motorJoint.linearDampingRatio, 220) &&
				  KV_JOINT_AT(motorJoint.maxSpringForce, 224) && KV_JOINT_AT(motorJoint.angularHertz, 228) &&
				  KV_JOINT_AT(motorJoint.angularDampingRatio, 232) && KV_JOINT_AT(motorJoint.maxSpringTorque, 236),
			  "motor joint layout");
static_assert(KV_JOINT_AT(prismaticJoint.springHertz, 220) && KV_JOINT_AT(prismaticJoint.springDampingRatio, 224) &&
				  KV_JOINT_AT(prismaticJoint.maxMotorForce, 228) && KV_JOINT_AT(prismaticJoint.motorSpeed, 232) &&
				  KV_JOINT_AT(prismaticJoint.targetTranslation, 236) && KV_JOINT_AT(prismaticJoint.lowerTranslation, 240) &&
				  KV_JOINT_AT(prismaticJoint.upperTranslation, 244) && KV_JOINT_AT(prismaticJoint.enableSpring, 412) &&
				  KV_JOINT_AT(prismaticJoint.enableLimit, 413) && KV_JOINT_AT(prismaticJoint.enableMotor, 414),
			  "prismatic joint layout");
static_assert(KV_JOINT_AT(revoluteJoint.springHertz, 220) && KV_JOINT_AT(revoluteJoint.springDampingRatio, 224) &&
				  KV_JOINT_AT(revoluteJoint.maxMotorTorque, 228) && KV_JOINT_AT(revoluteJoint.motorSpeed, 232) &&
				  KV_JOINT_AT(revoluteJoint.targetAngle, 236) && KV_JOINT_AT(revoluteJoint.lowerAngle, 240) &&
				  KV_JOINT_AT(revoluteJoint.upperAngle, 244) && KV_JOINT_AT(revoluteJoint.enableSpring, 380) &&
				  KV_JOINT_AT(revoluteJoint.enableMotor, 381) && KV_JOINT_AT(revoluteJoint.enableLimit, 382),
			  "revolute joint layout");
static_assert(KV_JOINT_AT(sphericalJoint.springHertz, 232) && KV_JOINT_AT(sphericalJoint.springDampingRatio, 236) &&
				  KV_JOINT_AT(sphericalJoint.maxMotorTorque, 240) && KV_JOINT_AT(sphericalJoint.motorVelocity, 244) &&
				  KV_JOINT_AT(sphericalJoint.lowerTwistAngle, 256) && KV_JOINT_AT(sphericalJoint.upperTwistAngle, 260) &&
				  KV_JOINT_AT(sphericalJoint.coneAngle, 264) && KV_JOINT_AT(sphericalJoint.targetRotation, 268) &&
				  KV_JOINT_AT(sphericalJoint.enableSpring, 440) && KV_JOINT_AT(sphericalJoint.enableMotor, 441) &&
				  KV_JOINT_AT(sphericalJoint.enableConeLimit, 442) && KV_JOINT_AT(sphericalJoint.enableTwistLimit, 443),
			  "spherical joint layout");
static_assert(KV_JOINT_AT(weldJoint.linearHertz, 184) && KV_JOINT_AT(weldJoint.linearDampingRatio, 188) &&
				  KV_JOINT_AT(weldJoint.angularHertz, 192) && KV_JOINT_AT(weldJoint.angularDampingRatio, 196),
			  "weld joint layout");
static_assert(KV_JOINT_AT(wheelJoint.maxSpinTorque, 204) && KV_JOINT_AT(wheelJoint.spinMotorSpeed, 208) &&
				  KV_JOINT_AT(wheelJoint.lowerSuspensionLimit, 224) && KV_JOINT_AT(wheelJoint.upperSuspensionLimit, 228) &&
				  KV_JOINT_AT(wheelJoint.suspensionHertz, 232) && KV_JOINT_AT(wheelJoint.suspensionDampingRatio, 236) &&
				  KV_JOINT_AT(wheelJoint.lowerSteeringLimit, 252) && KV_JOINT_AT(wheelJoint.upperSteeringLimit, 256) &&
				  KV_JOINT_AT(wheelJoint.targetSteeringAngle, 260) && KV_JOINT_AT(wheelJoint.maxSteeringTorque, 264) &&
				  KV_JOINT_AT(wheelJoint.steeringHertz, 268) && KV_JOINT_AT(wheelJoint.steeringDampingRatio, 272) &&
				  KV_JOINT_AT(wheelJoint.enableSpinMotor, 388) && KV_JOINT_AT(wheelJoint.enableSuspension, 389) &&
				  KV_JOINT_AT(wheelJoint.enableSuspensionLimit, 390) && KV_JOINT_AT(wheelJoint.enableSteering, 391) &&
				  KV_JOINT_AT(wheelJoint.enableSteeringLimit, 392),
			  "wheel joint layout");
#undef KV_JOINT_AT

KV_DECLARE_ARRAY(kvJoint);
KV_DECLARE_ARRAY(kvJointSim);

// Jointsims grow 0 -> 16 -> doubling.
#define KV_JOINT_SIM_CAPACITY 16

static_assert(sizeof(kvWeldJoint) <= KV_JOINT_TYPE_DATA_SIZE, "weld data fits the sim");
static_assert(sizeof(kvDistanceJoint) <= KV_JOINT_TYPE_DATA_SIZE, "distance data fits the sim");
static_assert(sizeof(kvParallelJoint) <= KV_JOINT_TYPE_DATA_SIZE, "parallel data fits the sim");
static_assert(sizeof(kvMotorJoint) <= KV_JOINT_TYPE_DATA_SIZE, "motor data fits the sim");
static_assert(sizeof(kvPrismaticJoint) <= KV_JOINT_TYPE_DATA_SIZE, "prismatic data fits the sim");
static_assert(sizeof(kvWheelJoint) <= KV_JOINT_TYPE_DATA_SIZE, "wheel data fits the sim");
static_assert(sizeof(kvRevoluteJoint) <= KV_JOINT_TYPE_DATA_SIZE, "revolute data fits the sim");
static_assert(sizeof(kvSphericalJoint) <= KV_JOINT_TYPE_DATA_SIZE, "spherical data fits the sim");

// A determinant or squared length at or below this counts as singular: no inverse, no impulse.
#define KV_JOINT_SINGULAR 1.1754944e-35f

// The cross-product matrix of a: kvJointSkew(a) b = b x a, the form the point rows' masses take.
static inline kvMatrix3 kvJointSkew(kvVec3 a)
{
	return kvMatrix3{ { 0.0f, a.z, -a.y }, { -a.z, 0.0f, a.x }, { a.y, -a.x, 0.0f } };
}

typedef struct kvBodyState kvBodyState;

// Writes a joint's solved velocities back; only dynamic bodies take them.
void kvStoreJointVelocities(kvBodyState* stateA, kvBodyState* stateB, kvVec3 vA, kvVec3 wA, kvVec3 vB, kvVec3 wB);

// The three point rows that pin frame A's origin on body A to frame B's on body B. With soft set
// the rows take the softness triple and push the anchors' gap out; otherwise they are rigid on
// velocity. Adds to the accumulated impulse and to the four velocities.
void kvSolveJointPoint(const kvBodyState* stateA, const kvBodyState* stateB, kvVec3 localAnchorA, kvVec3 localAnchorB,
					   kvVec3 deltaCenter, bool soft, kvSoftness softness, float mA, float mB, kvMatrix3 iA,
					   kvMatrix3 iB, kvVec3* linearImpulse, kvVec3* vA, kvVec3* wA, kvVec3* vB, kvVec3* wB);

// Bias and scales of a one-sided limit row with position error c: speculative while open (close
// the gap within one substep and no faster), the joint's softness in the biased pass, rigid in relax.
void kvGetJointLimitTerms(const kvJointSim* sim, float c, float inv_h, bool useBias, float* bias, float* massScale,
						  float* impulseScale);

// A soft row's coefficients from a stiffness, a damping ratio and the substep h; hertz 0, or a
// stiffness and damping that leave no positive divisor, give the zero triple.
kvSoftness kvMakeJointSoftness(float hertz, float dampingRatio, float h);

// The sim of a live joint, in its graph colour or its set.
kvJointSim* kvGetJointSim(kvWorld* world, kvJoint* joint);
// The joint behind a live joint handle, else null (and one log line under the caller's name).
kvJoint* kvGetJointToUse(kvWorld** worldOut, kvJointId jointId, const char* caller);
// The sim of a live joint of the given type, else null and one log line.
kvJointSim* kvGetJointSimCheckType(kvJointId jointId, kvJointType type, const char* caller);
// The same for a setter's value from outside: also null, with one log line, when it is not finite.
kvJointSim* kvGetJointSimToSet(kvJointId jointId, kvJointType type, float value, const char* caller);

// Plain settings: one field of a joint type's block, set and read as most joint-type calls do. A
// setter records the call with its own record writer (every call on a live joint is recorded,
// refused or not), then refuses a joint of another type, or a value that is not finite, with one
// log line under the caller's name, and assigns; a getter answers the field, zero or false for a
// refused joint. The field is named with KV_JOINT_FIELD(T, member), which checks it holds a T.
typedef struct kvRecording kvRecording;
typedef void kvRecordJointFloatFcn(kvRecording* recording, kvJointId jointId, float value);
typedef void kvRecordJointVec3Fcn(kvRecording* recording, kvJointId jointId, kvVec3 value);
typedef void kvRecordJointFlagFcn(kvRecording* recording, kvJointId jointId, bool flag);

// The accumulated impulses that a switch drives, count floats from offset in kvJointSim; written
// KV_JOINT_IMPULSES(first, last) over adjacent members, or KV_JOINT_NO_IMPULSES.
typedef struct kvJointImpulses
{
	uint16_t offset;
	uint16_t count;
} kvJointImpulses;

void kvSetJointFloat(kvJointId jointId, kvJointType type, size_t field, float value, kvRecordJointFloatFcn* record,
					 const char* caller);
void kvSetJointVec3(kvJointId jointId, kvJointType type, size_t field, kvVec3 value, kvRecordJointVec3Fcn* record,
					const char* caller);
// A switch: when it changes, its impulses restart from zero.
void kvEnableJointFeature(kvJointId jointId, kvJointType type, size_t field, bool flag, kvJointImpulses impulses,
						  kvRecordJointFlagFcn* record, const char* caller);
float kvGetJointFloat(kvJointId jointId, kvJointType type, size_t field, const char* caller);
kvVec3 kvGetJointVec3(kvJointId jointId, kvJointType type, size_t field, const char* caller);
bool kvGetJointFlag(kvJointId jointId, kvJointType type, size_t field, const char* caller);

template <typename T, typename Member> constexpr size_t kvJointFieldOffset(size_t offset)
{
	static_assert(std::is_same_v<T, Member>, "the joint field is not of the accessor's type");
	return offset;
}

template <size_t begin, size_t end> constexpr kvJointImpulses kvMakeJointImpulses()
{
	static_assert(begin < end && (end - begin) % sizeof(float) == 0 && end <= sizeof(kvJointSim),
				  "impulses run forward over whole floats inside the joint");
	return kvJointImpulses{ (uint16_t)begin, (uint16_t)((end - begin) / sizeof(float)) };
}

#define KV_JOINT_FIELD(T, member) \
	kvJointFieldOffset<T, decltype(((kvJointSim*)nullptr)->member)>(offsetof(kvJointSim, member))
#define KV_JOINT_IMPULSES(first, last) \
	kvMakeJointImpulses<offsetof(kvJointSim, first), \
						offsetof(kvJointSim, last) + sizeof(((kvJointSim*)nullptr)->last)>()
#define KV_JOINT_NO_IMPULSES kvJointImpulses{ 0, 0 }

// Common creation: records, body lists, the solver set or graph colour, islands. The definition has
// been checked.
kvJointSim* kvCreateJoint(kvWorld* world, const kvJointDef* def, kvJointType type, kvJoint** jointOut);
// Checks the world and a definition head from outside; false and one log line when it cannot make a joint.
bool kvCheckJointDef(kvWorldId worldId, const kvJointDef* def, const char* caller, kvWorld** worldOut);
kvJointId kvMakeJointId(kvWorld* world, const kvJoint* joint);
// Unlinks and frees a joint; optionally wakes both bodies.
void kvDestroyJointInternal(kvWorld* world, kvJoint* joint, bool wakeBodies);

// Solver dispatch, by the sim's type.
void kvPrepareJoint(kvJointSim* sim, kvStepContext* context);
void kvWarmStartJoint(kvJointSim* sim, kvStepContext* context);
void kvSolveJoint(kvJointSim* sim, kvStepContext* context, bool useBias);
// Force and torque magnitudes of the sim's accumulated impulses at the substep rate inv_h.
void kvGetJointReaction(kvWorld* world, const kvJointSim* sim, float* force, float* torque, float inv_h);

// The solver's blocks: prepare over the flat joint numbering of the active colours, warm start and
// solve over one colour's joints. The biased solve tests thresholds into the worker's bit set.
void kvPrepareJoints_Block(uint64_t blockWord, kvStepContext* context);
void kvWarmStartJoints_Block(uint64_t blockWord, kvStepContext* context);
void kvSolveJoints_Block(uint64_t blockWord, kvStepContext* context, bool useBias, int32_t workerIndex);
// The overflow colour's joints, in array order on the calling thread (worker 0).
void kvPrepareJoints_Overflow(kvStepContext* context);
void kvWarmStartJoints_Overflow(kvStepContext* context);
void kvSolveJoints_Overflow(kvStepContext* context, bool useBias);

// Solver body state of a joint's body: its awake state, or a resting one that is never written.
typedef struct kvBodyState kvBodyState;
kvBodyState* kvGetJointBodyState(kvStepContext* context, int32_t index, kvBodyState* dummy);
