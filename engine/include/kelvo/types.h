// Definition records with their defaults, filters, surface materials, callback types and the
// debug-draw interface.
#pragma once

#include "id.h"
#include "math_functions.h"

// Task system: a parallel range body and the hooks a world runs its stages through.
typedef void kvTaskFcn(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context);
// What the add-task hook runs: one call on the task's context.
typedef void kvTaskCallback(void* taskContext);
// Returns a task handle, or null when the task already ran.
typedef void* kvAddTaskFcn(kvTaskCallback* task, void* taskContext, void* userTaskContext, const char* name);
// Takes back a handle the add-task hook returned. The pair update counts a task as pending only
// when its handle is not null, so a null handle leaves nothing to wait for.
typedef void kvFinishTaskFcn(void* taskHandle, void* userTaskContext);

// Material mixing, called on worker threads.
typedef float kvFrictionCallback(float frictionA, uint64_t userMaterialIdA, float frictionB, uint64_t userMaterialIdB);
// Several workers can be inside it at once, so state it shares with other calls needs its own
// locking.
typedef float kvRestitutionCallback(float restitutionA, uint64_t userMaterialIdA, float restitutionB,
									uint64_t userMaterialIdB);

// The values double as array indices: the broad phase keeps one tree and one move bit set per
// type, and proxy keys carry the type. Renumbering them reaches well beyond this enum.
typedef enum kvBodyType
{
	kvBodyType_static = 0,
	kvBodyType_kinematic = 1,
	kvBodyType_dynamic = 2,
	// Bound for loops over the types, not a type itself; the assert in kvBroadPhase_CreateProxy
	// rejects it.
	kvBodyType_count
} kvBodyType;

typedef enum kvShapeType
{
	kvShapeType_capsule = 0,
	// The broad phase pairs a compound child by child, with the child's index in the pair key, and
	// makes no pair between two compounds.
	kvShapeType_compound = 1,
	kvShapeType_heightField = 2,
	kvShapeType_hull = 3,
	kvShapeType_mesh = 4,
	kvShapeType_sphere = 5,
	kvShapeType_cylinder = 6,
	// Static bodies only.
	kvShapeType_plane = 7,
	// 8 here: an enumerator without a value is one more than the one before it, so it has to stay
	// last.
	kvShapeType_count
} kvShapeType;

// Handed to the world's debug-shape create callback.
typedef struct kvDebugShapeInfo
{
	kvShapeId shapeId;
	kvShapeType type;
	// Untyped, so it can be read only after looking at type.
	const void* geometry;
} kvDebugShapeInfo;

typedef void* kvCreateDebugShapeFcn(const kvDebugShapeInfo* info, void* context);
typedef void kvDestroyDebugShapeFcn(void* debugShape, void* context);

// Starting sizes, not limits: the broad phase raises shape counts below 16 to 16 and grows its
// move bits when a later proxy id passes them.
typedef struct kvCapacities
{
	int32_t staticShapeCapacity;
	int32_t dynamicShapeCapacity;
	int32_t staticBodyCapacity;
	int32_t dynamicBodyCapacity;
	int32_t contactCapacity;
} kvCapacities;

typedef struct kvWorldDef
{
	kvVec3 gravity;
	float restitutionThreshold;
	float hitEventThreshold;
	float contactHertz;
	float contactDampingRatio;
	float contactPushSpeed;
	float maximumLinearSpeed;
	kvFrictionCallback* frictionCallback;
	kvRestitutionCallback* restitutionCallback;
	bool enableSleep;
	bool enableContinuous;
	int32_t workerCount;
	kvAddTaskFcn* addTaskFcn;
	kvFinishTaskFcn* finishTaskFcn;
	// Passed along to both task hooks as their userTaskContext argument.
	void* userTaskContext;
	void* userData;
	kvCreateDebugShapeFcn* createDebugShapeFcn;
	kvDestroyDebugShapeFcn* destroyDebugShapeFcn;
	void* debugShapeContext;
	kvCapacities capacities;
	int32_t defMarker;
} kvWorldDef;

// Linear x, y, z, then angular x, y, z.
typedef struct kvMotionLocks
{
	bool linearX;
	bool linearY;
	bool linearZ;
	bool angularX;
	bool angularY;
	bool angularZ;
} kvMotionLocks;

typedef struct kvBodyDef
{
	kvBodyType type;
	kvVec3 position;
	kvQuat rotation;
	kvVec3 linearVelocity;
	kvVec3 angularVelocity;
	float linearDamping;
	float angularDamping;
	float gravityScale;
	float sleepThreshold;
	const char* name;
	void* userData;
	kvMotionLocks motionLocks;
	bool enableSleep;
	bool isAwake;
	bool isBullet;
	bool isEnabled;
	bool allowFastRotation;
	bool enableContactRecycling;
	int32_t defMarker;
} kvBodyDef;

// Two shapes in the same non-zero group are decided by the group alone. Otherwise each mask must
// accept the other's category: with A category 2, mask 4 and B category 4, mask 1, A accepts B (4
// & 4) but B refuses A (2 & 1 is 0), so they do not collide.
typedef struct kvFilter
{
	uint64_t categoryBits;
	uint64_t maskBits;
	// 0 is no group. A shared positive index makes the pair collide whatever the masks say, a
	// shared negative one forbids it; differing indices fall back to the masks.
	int32_t groupIndex;
} kvFilter;

// The fields end at byte 20, and 8-byte alignment rounds the size up to 24. The four padding bytes
// travel along wherever the struct is stored raw.
static_assert(sizeof(kvFilter) == 24 && offsetof(kvFilter, maskBits) == 8 && offsetof(kvFilter, groupIndex) == 16,
			  "filter layout is stored raw");

typedef struct kvQueryFilter
{
	uint64_t categoryBits;
	uint64_t maskBits;
	uint64_t tag;
	const char* name;
} kvQueryFilter;

// Stored raw in shapes, compounds and recordings: always zero it before setting fields.
typedef struct kvSurfaceMaterial
{
	float friction;
	float restitution;
	float rollingResistance;
	kvVec3 tangentSpeed;
	// Reaches the friction and restitution callbacks as userMaterialIdA or userMaterialIdB, which
	// lets them tell materials apart beyond their coefficients.
	uint64_t userMaterialId;
	// 0xRRGGBB debug colour; 0 colours the shape by its body's state.
	uint32_t customColor;
} kvSurfaceMaterial;

// customColor ends at byte 36, so four bytes of tail padding make up the 40. No field assignment
// sets them, which is why the struct is zeroed first.
static_assert(sizeof(kvSurfaceMaterial) == 40, "surface material layout is stored raw");
static_assert(offsetof(kvSurfaceMaterial, tangentSpeed) == 12, "surface material layout");
static_assert(offsetof(kvSurfaceMaterial, userMaterialId) == 24, "surface material layout");
static_assert(offsetof(kvSurfaceMaterial, customColor) == 32, "surface material layout");

typedef struct kvShapeDef
{
	const char* name;
	void* userData;
	// Per-triangle or per-child table; used when materialCount > 1, or its single entry when it is 1.
	const kvSurfaceMaterial* materials;
	int32_t materialCount;
	kvSurfaceMaterial material;
	float density;
	// Copied into the shape beside the density.
	float explosionScale;
	kvFilter filter;
	// One of the two shapes having this is enough for the world's custom filter to be asked. It is
	// asked last, after the group, the masks and the bodies have let the pair through, so it can
	// veto a pair but not rescue one.
	bool enableCustomFiltering;
	// The pair search drops a pair when either shape is a sensor, so sensors get no contacts from
	// it.
	bool isSensor;
	bool enableSensorEvents;
	bool enableContactEvents;
	bool enableHitEvents;
	bool enablePreSolveEvents;
	// Matters for static shapes: their new proxies enter the move buffer only when forced, while
	// kinematic and dynamic ones enter it anyway.
	bool forcePairCreation;
	bool updateBodyMass;
	bool enableMeshSpeculation;
	int32_t defMarker;
} kvShapeDef;

// A table of drawing functions that take the context below as their last argument, so one set of
// functions can serve several targets.
typedef struct kvDebugDraw
{
	void (*DrawShapeFcn)(void* debugShape, kvTransform transform, uint32_t color, void* context);
	void (*DrawSegmentFcn)(kvVec3 p1, kvVec3 p2, uint32_t color, void* context);
	void (*DrawTransformFcn)(kvTransform transform, void* context);
	void (*DrawPointFcn)(kvVec3 p, float size, uint32_t color, void* context);
	void (*DrawSphereFcn)(kvVec3 center, float radius, uint32_t color, void* context);
	void (*DrawCapsuleFcn)(kvVec3 p1, kvVec3 p2, float radius, uint32_t color, void* context);
	void (*DrawBoundsFcn)(kvAABB box, uint32_t color, void* context);
	void (*DrawBoxFcn)(kvVec3 extents, kvTransform transform, uint32_t color, void* context);
	void (*DrawStringFcn)(kvVec3 p, const char* text, uint32_t color, void* context);
	kvAABB drawingBounds;
	float forceScale;
	float jointScale;
	bool drawShapes;
	bool drawJoints;
	bool drawJointExtras;
	bool drawBounds;
	bool drawMass;
	bool drawSleep;
	bool drawBodyNames;
	bool drawContacts;
	bool drawContactsFromBodyA;
	bool drawGraphColors;
	bool drawContactFeatures;
	bool drawContactNormals;
	bool drawContactForces;
	bool drawIslands;
	void* context;
} kvDebugDraw;

// Joints

typedef enum kvJointType
{
	kv_parallelJoint = 0,
	kv_distanceJoint = 1,
	kv_filterJoint = 2,
	kv_motorJoint = 3,
	kv_prismaticJoint = 4,
	kv_revoluteJoint = 5,
	kv_sphericalJoint = 6,
	kv_weldJoint = 7,
	kv_wheelJoint = 8,
	kv_jointTypeCount
} kvJointType;

// The head of every joint definition. Frames are given in each body's origin frame.
typedef struct kvJointDef
{
	void* userData;
	kvBodyId bodyIdA;
	kvBodyId bodyIdB;
	kvTransform localFrameA;
	kvTransform localFrameB;
	// Reaction levels that raise a joint event; the largest float never does.
	float forceThreshold;
	float torqueThreshold;
	// Stiffness and damping of the rigid rows.
	float constraintHertz;
	float constraintDampingRatio;
	float drawScale;
	bool collideConnected;
	int32_t marker;
} kvJointDef;

// The base comes first here and in the other joint definitions, so it sits at offset 0 and a
// pointer to the definition converts to a kvJointDef pointer. A field placed before it would break
// such a conversion.
typedef struct kvParallelJointDef
{
	kvJointDef base;
	float springHertz;
	float springDampingRatio;
	float maxTorque;
} kvParallelJointDef;

typedef struct kvDistanceJointDef
{
	kvJointDef base;
	float length;
	bool enableSpring;
	float lowerSpringForce;
	float upperSpringForce;
	float springHertz;
	float springDampingRatio;
	bool enableLimit;
	float minLength;
	float maxLength;
	bool enableMotor;
	float maxMotorForce;
	float motorSpeed;
} kvDistanceJointDef;

// Only switches off collision between its bodies.
typedef struct kvFilterJointDef
{
	kvJointDef base;
} kvFilterJointDef;

// Linear and angular motion each have two drives, a target velocity and a spring, and each of the
// four has its own force or torque cap.
typedef struct kvMotorJointDef
{
	kvJointDef base;
	kvVec3 linearVelocity;
	float maxVelocityForce;
	kvVec3 angularVelocity;
	float maxVelocityTorque;
	float linearHertz;
	float linearDampingRatio;
	float maxSpringForce;
	float angularHertz;
	float angularDampingRatio;
	float maxSpringTorque;
} kvMotorJointDef;

// Spring, limit and motor have separate switches, so they can be combined freely.
typedef struct kvPrismaticJointDef
{
	kvJointDef base;
	bool enableSpring;
	float springHertz;
	float springDampingRatio;
	float targetTranslation;
	bool enableLimit;
	float lowerTranslation;
	float upperTranslation;
	bool enableMotor;
	float maxMotorForce;
	float motorSpeed;
} kvPrismaticJointDef;

typedef struct kvRevoluteJointDef
{
	kvJointDef base;
	float targetAngle;
	bool enableSpring;
	float springHertz;
	float springDampingRatio;
	bool enableLimit;
	float lowerAngle;
	float upperAngle;
	bool enableMotor;
	float maxMotorTorque;
	float motorSpeed;
} kvRevoluteJointDef;

// The swing limit is a single cone angle, while twist has a lower and an upper bound; each has its
// own switch.
typedef struct kvSphericalJointDef
{
	kvJointDef base;
	bool enableSpring;
	float springHertz;
	float springDampingRatio;
	kvQuat targetRotation;
	bool enableConeLimit;
	float coneAngle;
	bool enableTwistLimit;
	float lowerTwistAngle;
	float upperTwistAngle;
	bool enableMotor;
	float maxMotorTorque;
	// A vector, unlike the single speed of a revolute motor, yet maxMotorTorque is one number for
	// all of it.
	kvVec3 motorVelocity;
} kvSphericalJointDef;

// A hertz of 0 makes its block rigid.
typedef struct kvWeldJointDef
{
	kvJointDef base;
	float linearHertz;
	float angularHertz;
	float linearDampingRatio;
	float angularDampingRatio;
} kvWeldJointDef;

// Suspension and steering each combine a spring with a limit that is switched separately; spin has
// a motor only.
typedef struct kvWheelJointDef
{
	kvJointDef base;
	bool enableSuspension;
	float suspensionHertz;
	float suspensionDampingRatio;
	bool enableSuspensionLimit;
	float lowerSuspensionLimit;
	float upperSuspensionLimit;
	bool enableSpinMotor;
	float maxSpinTorque;
	float spinMotorSpeed;
	bool enableSteering;
	float steeringHertz;
	float steeringDampingRatio;
	float targetSteeringAngle;
	float maxSteeringTorque;
	bool enableSteeringLimit;
	float lowerSteeringLimit;
	float upperSteeringLimit;
} kvWheelJointDef;

// The defaults come back by value, so a caller changes its own copy and later calls are
// unaffected.
kvWorldDef kvDefaultWorldDef(void);
kvBodyDef kvDefaultBodyDef(void);
kvShapeDef kvDefaultShapeDef(void);
kvFilter kvDefaultFilter(void);
kvQueryFilter kvDefaultQueryFilter(void);
kvSurfaceMaterial kvDefaultSurfaceMaterial(void);
kvDebugDraw kvDefaultDebugDraw(void);

kvParallelJointDef kvDefaultParallelJointDef(void);
kvDistanceJointDef kvDefaultDistanceJointDef(void);
kvFilterJointDef kvDefaultFilterJointDef(void);
kvMotorJointDef kvDefaultMotorJointDef(void);
kvPrismaticJointDef kvDefaultPrismaticJointDef(void);
kvRevoluteJointDef kvDefaultRevoluteJointDef(void);
kvSphericalJointDef kvDefaultSphericalJointDef(void);
kvWeldJointDef kvDefaultWeldJointDef(void);
kvWheelJointDef kvDefaultWheelJointDef(void);

// These share their signatures with the function pointers of kvDebugDraw, one for one, so they can
// fill its slots. A parameter changed there must change here too.
void kvEmptyDrawShape(void* debugShape, kvTransform transform, uint32_t color, void* context);
void kvEmptyDrawSegment(kvVec3 p1, kvVec3 p2, uint32_t color, void* context);
void kvEmptyDrawTransform(kvTransform transform, void* context);
void kvEmptyDrawPoint(kvVec3 p, float size, uint32_t color, void* context);
void kvEmptyDrawSphere(kvVec3 center, float radius, uint32_t color, void* context);
void kvEmptyDrawCapsule(kvVec3 p1, kvVec3 p2, float radius, uint32_t color, void* context);
void kvEmptyDrawBounds(kvAABB box, uint32_t color, void* context);
void kvEmptyDrawBox(kvVec3 extents, kvTransform transform, uint32_t color, void* context);
void kvEmptyDrawString(kvVec3 p, const char* text, uint32_t color, void* context);
