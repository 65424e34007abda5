// The engine's programming interface: worlds, bodies, shapes, contacts and their events.
#pragma once

#include "base.h"
#include "collision.h"
#include "dynamic_tree.h"
#include "id.h"
#include "manifold.h"
#include "math_functions.h"
#include "mesh.h"
#include "types.h"

// Pair filtering and pre-solve, called on worker threads. False vetoes the pair, or makes the
// contact not touch in this step.
typedef bool kvCustomFilterCallback(kvShapeId shapeIdA, kvShapeId shapeIdB, void* context);
typedef bool kvPreSolveCallback(kvShapeId shapeIdA, kvShapeId shapeIdB, kvVec3 point, kvVec3 normal, void* context);

// Events

typedef struct kvBodyMoveEvent
{
	void* userData;
	kvTransform transform;
	kvBodyId bodyId;
	bool fellAsleep;
} kvBodyMoveEvent;

typedef struct kvSensorBeginTouchEvent
{
	kvShapeId sensorShapeId;
	kvShapeId visitorShapeId;
} kvSensorBeginTouchEvent;

// The visitor left, was destroyed, or its sensor went away.
typedef struct kvSensorEndTouchEvent
{
	kvShapeId sensorShapeId;
	kvShapeId visitorShapeId;
} kvSensorEndTouchEvent;

typedef struct kvContactBeginTouchEvent
{
	kvShapeId shapeIdA;
	kvShapeId shapeIdB;
	kvContactId contactId;
} kvContactBeginTouchEvent;

// The contact may no longer exist.
typedef struct kvContactEndTouchEvent
{
	kvShapeId shapeIdA;
	kvShapeId shapeIdB;
	kvContactId contactId;
} kvContactEndTouchEvent;

typedef struct kvContactHitEvent
{
	kvShapeId shapeIdA;
	kvShapeId shapeIdB;
	kvContactId contactId;
	kvVec3 point;
	kvVec3 normal;
	// Positive.
	float approachSpeed;
	uint64_t userMaterialIdA;
	uint64_t userMaterialIdB;
} kvContactHitEvent;

typedef struct kvJointEvent
{
	kvJointId jointId;
	void* userData;
} kvJointEvent;

// Views into the world's arrays, valid until the next step or structural change.
typedef struct kvBodyEvents
{
	const kvBodyMoveEvent* moveEvents;
	int32_t moveCount;
} kvBodyEvents;

typedef struct kvSensorEvents
{
	const kvSensorBeginTouchEvent* beginEvents;
	const kvSensorEndTouchEvent* endEvents;
	int32_t beginCount;
	int32_t endCount;
} kvSensorEvents;

typedef struct kvContactEvents
{
	const kvContactBeginTouchEvent* beginEvents;
	const kvContactEndTouchEvent* endEvents;
	const kvContactHitEvent* hitEvents;
	int32_t beginCount;
	int32_t endCount;
	int32_t hitCount;
} kvContactEvents;

typedef struct kvJointEvents
{
	const kvJointEvent* jointEvents;
	int32_t count;
} kvJointEvents;

// One touching contact; the manifolds are the contact's own.
typedef struct kvContactData
{
	kvContactId contactId;
	kvShapeId shapeIdA;
	kvShapeId shapeIdB;
	const kvManifold* manifolds;
	int32_t manifoldCount;
} kvContactData;

typedef struct kvHeightField kvHeightField;
typedef struct kvCompound kvCompound;

// World

KV_API kvWorldId kvCreateWorld(const kvWorldDef* def);
KV_API void kvDestroyWorld(kvWorldId worldId);
KV_API int32_t kvGetWorldCount(void);
KV_API int32_t kvGetMaxWorldCount(void);
KV_API bool kvWorld_IsValid(kvWorldId id);
KV_API bool kvBody_IsValid(kvBodyId id);
KV_API bool kvShape_IsValid(kvShapeId id);
KV_API bool kvJoint_IsValid(kvJointId id);
KV_API bool kvContact_IsValid(kvContactId id);

KV_API kvBodyEvents kvWorld_GetBodyEvents(kvWorldId worldId);
KV_API kvSensorEvents kvWorld_GetSensorEvents(kvWorldId worldId);
KV_API kvContactEvents kvWorld_GetContactEvents(kvWorldId worldId);
KV_API kvJointEvents kvWorld_GetJointEvents(kvWorldId worldId);

// Milliseconds spent in the last step, by stage.
typedef struct kvProfile
{
	float step;
	float pairs;
	float collide;
	float solve;
	float prepareStages;
	float solveConstraints;
	float prepareConstraints;
	float integrateVelocities;
	float warmStart;
	float solveImpulses;
	float integratePositions;
	float relaxImpulses;
	float applyRestitution;
	float storeImpulses;
	float splitIslands;
	float finalizeBodies;
	float sensorHits;
	float jointEvents;
	float hitEvents;
	float refit;
	float bullets;
	float sleepIslands;
	float sensors;
} kvProfile;

typedef struct kvCounters
{
	int32_t bodyCount;
	int32_t shapeCount;
	int32_t contactCount;
	int32_t jointCount;
	int32_t islandCount;
	int32_t stackUsed;
	int32_t arenaUsed;
	int32_t staticTreeHeight;
	int32_t treeHeight;
	int32_t hullCollideCount;
	int32_t satCacheHitCount;
	int32_t byteCount;
	int32_t taskCount;
	int32_t colorCounts[24];
	int32_t manifoldCountHistogram[8];
	int32_t awakeContactCount;
	int32_t recycledContactCount;
	int32_t maxDistanceIterations;
	int32_t maxPushBackIterations;
	int32_t maxRootIterations;
} kvCounters;

// Step: pairs, the collide stage, contact and sensor events. A time step that is not positive (or
// not finite) moves nothing but still reports events.
KV_API void kvWorld_Step(kvWorldId worldId, float timeStep, int32_t subStepCount);
// Clamped to [1, 32]; only how many tasks a parallel stage is cut into changes.
KV_API void kvWorld_SetWorkerCount(kvWorldId worldId, int32_t count);
KV_API int32_t kvWorld_GetWorkerCount(kvWorldId worldId);

// Settings
KV_API void kvWorld_SetGravity(kvWorldId worldId, kvVec3 gravity);
KV_API kvVec3 kvWorld_GetGravity(kvWorldId worldId);
KV_API void kvWorld_EnableSleeping(kvWorldId worldId, bool flag);
KV_API bool kvWorld_IsSleepingEnabled(kvWorldId worldId);
KV_API void kvWorld_EnableWarmStarting(kvWorldId worldId, bool flag);
KV_API bool kvWorld_IsWarmStartingEnabled(kvWorldId worldId);
KV_API void kvWorld_EnableContinuous(kvWorldId worldId, bool flag);
KV_API bool kvWorld_IsContinuousEnabled(kvWorldId worldId);
KV_API void kvWorld_EnableSpeculative(kvWorldId worldId, bool flag);
KV_API void kvWorld_SetRestitutionThreshold(kvWorldId worldId, float value);
KV_API float kvWorld_GetRestitutionThreshold(kvWorldId worldId);
KV_API void kvWorld_SetHitEventThreshold(kvWorldId worldId, float value);
KV_API float kvWorld_GetHitEventThreshold(kvWorldId worldId);
KV_API void kvWorld_SetContactTuning(kvWorldId worldId, float hertz, float dampingRatio, float pushSpeed);
KV_API void kvWorld_SetContactRecycleDistance(kvWorldId worldId, float distance);
KV_API float kvWorld_GetContactRecycleDistance(kvWorldId worldId);
// Sleep: an island sleeps once all its bodies have been slow for timeToSleep seconds (default
// 0.5). With angularThreshold 0 (the default) a body is slow while the speed of its centre plus
// that of its extents stays at or under its sleep threshold; above 0, while the speed of its centre
// stays at or under its sleep threshold and its angular speed at or under angularThreshold (radians
// per second). Negative values are taken as 0; a non-finite one changes neither.
KV_API void kvWorld_SetSleepTuning(kvWorldId worldId, float timeToSleep, float angularThreshold);
KV_API float kvWorld_GetTimeToSleep(kvWorldId worldId);
KV_API float kvWorld_GetAngularSleepThreshold(kvWorldId worldId);
KV_API void kvWorld_SetMaximumLinearSpeed(kvWorldId worldId, float maximumLinearSpeed);
KV_API float kvWorld_GetMaximumLinearSpeed(kvWorldId worldId);
KV_API int32_t kvWorld_GetAwakeBodyCount(kvWorldId worldId);
KV_API void kvWorld_SetUserData(kvWorldId worldId, void* userData);
KV_API void* kvWorld_GetUserData(kvWorldId worldId);
KV_API void kvWorld_SetFrictionCallback(kvWorldId worldId, kvFrictionCallback* callback);
KV_API void kvWorld_SetRestitutionCallback(kvWorldId worldId, kvRestitutionCallback* callback);
KV_API void kvWorld_SetCustomFilterCallback(kvWorldId worldId, kvCustomFilterCallback* fcn, void* context);
KV_API void kvWorld_SetPreSolveCallback(kvWorldId worldId, kvPreSolveCallback* fcn, void* context);
KV_API void kvWorld_RebuildStaticTree(kvWorldId worldId);

// Statistics; zeros while the world is locked.
KV_API kvProfile kvWorld_GetProfile(kvWorldId worldId);
KV_API kvCounters kvWorld_GetCounters(kvWorldId worldId);
// Static shapes, dynamic shapes, static bodies, dynamic bodies, contacts.
KV_API void kvWorld_GetMaxCapacity(kvWorldId worldId, int32_t capacities[5]);
// One log line per item, byte figures from capacities.
KV_API void kvWorld_DumpMemoryStats(kvWorldId worldId);

KV_API float kvDefaultFrictionCallback(float frictionA, uint64_t userMaterialIdA, float frictionB, uint64_t userMaterialIdB);
KV_API float kvDefaultRestitutionCallback(float restitutionA, uint64_t userMaterialIdA, float restitutionB,
										  uint64_t userMaterialIdB);

// Body

KV_API kvBodyId kvCreateBody(kvWorldId worldId, const kvBodyDef* def);
KV_API void kvDestroyBody(kvBodyId bodyId);
KV_API int32_t kvBody_GetContactCapacity(kvBodyId bodyId);
KV_API int32_t kvBody_GetContactData(kvBodyId bodyId, kvContactData* contactData, int32_t capacity);
KV_API kvWorldId kvBody_GetWorld(kvBodyId bodyId);
KV_API int32_t kvBody_GetShapeCount(kvBodyId bodyId);
KV_API int32_t kvBody_GetShapes(kvBodyId bodyId, kvShapeId* shapeArray, int32_t capacity);
KV_API int32_t kvBody_GetJointCount(kvBodyId bodyId);
KV_API int32_t kvBody_GetJoints(kvBodyId bodyId, kvJointId* jointArray, int32_t capacity);
KV_API kvBodyType kvBody_GetType(kvBodyId bodyId);
KV_API kvVec3 kvBody_GetPosition(kvBodyId bodyId);
KV_API kvQuat kvBody_GetRotation(kvBodyId bodyId);
KV_API kvTransform kvBody_GetTransform(kvBodyId bodyId);
KV_API kvVec3 kvBody_GetLocalCenter(kvBodyId bodyId);
KV_API kvVec3 kvBody_GetWorldCenter(kvBodyId bodyId);
KV_API kvVec3 kvBody_GetLinearVelocity(kvBodyId bodyId);
KV_API kvVec3 kvBody_GetAngularVelocity(kvBodyId bodyId);
KV_API float kvBody_GetMass(kvBodyId bodyId);
KV_API float kvBody_GetInverseMass(kvBodyId bodyId);
KV_API kvMatrix3 kvBody_GetLocalRotationalInertia(kvBodyId bodyId);
KV_API kvMatrix3 kvBody_GetWorldInverseRotationalInertia(kvBodyId bodyId);
KV_API kvMassData kvBody_GetMassData(kvBodyId bodyId);
KV_API void kvBody_ApplyMassFromShapes(kvBodyId bodyId);
KV_API void kvBody_SetMassData(kvBodyId bodyId, kvMassData massData);
KV_API kvVec3 kvBody_GetLocalPoint(kvBodyId bodyId, kvVec3 worldPoint);
KV_API kvVec3 kvBody_GetWorldPoint(kvBodyId bodyId, kvVec3 localPoint);
KV_API kvVec3 kvBody_GetLocalVector(kvBodyId bodyId, kvVec3 worldVector);
KV_API kvVec3 kvBody_GetWorldVector(kvBodyId bodyId, kvVec3 localVector);
KV_API kvVec3 kvBody_GetLocalPointVelocity(kvBodyId bodyId, kvVec3 localPoint);
KV_API kvVec3 kvBody_GetWorldPointVelocity(kvBodyId bodyId, kvVec3 worldPoint);
// False, with the pose left as it was, when the call is refused: a bad id, a pose that is not
// finite, or one that would take a shape beyond the float range.
KV_API bool kvBody_SetTransform(kvBodyId bodyId, kvVec3 position, kvQuat rotation);
KV_API void kvBody_SetTargetTransform(kvBodyId bodyId, kvTransform target, float timeStep, bool wake);
KV_API void kvBody_SetLinearVelocity(kvBodyId bodyId, kvVec3 linearVelocity);
KV_API void kvBody_SetAngularVelocity(kvBodyId bodyId, kvVec3 angularVelocity);
// For an awake body, in one call: the linear velocity becomes v * linearScale + linearDelta and the
// angular velocity w * angularScale, each as the two setters above set (and record) it; a scale of 1
// with no delta leaves that velocity alone. False, changing nothing, for a body that is not awake.
KV_API bool kvBody_ScaleVelocities(kvBodyId bodyId, float linearScale, kvVec3 linearDelta, float angularScale);
KV_API void kvBody_ApplyForce(kvBodyId bodyId, kvVec3 force, kvVec3 point, bool wake);
KV_API void kvBody_ApplyForceToCenter(kvBodyId bodyId, kvVec3 force, bool wake);
KV_API void kvBody_ApplyTorque(kvBodyId bodyId, kvVec3 torque, bool wake);
KV_API void kvBody_ApplyLinearImpulse(kvBodyId bodyId, kvVec3 impulse, kvVec3 point, bool wake);
KV_API void kvBody_ApplyLinearImpulseToCenter(kvBodyId bodyId, kvVec3 impulse, bool wake);
KV_API void kvBody_ApplyAngularImpulse(kvBodyId bodyId, kvVec3 impulse, bool wake);
KV_API void kvBody_SetLinearDamping(kvBodyId bodyId, float linearDamping);
KV_API float kvBody_GetLinearDamping(kvBodyId bodyId);
KV_API void kvBody_SetAngularDamping(kvBodyId bodyId, float angularDamping);
KV_API float kvBody_GetAngularDamping(kvBodyId bodyId);
KV_API void kvBody_SetGravityScale(kvBodyId bodyId, float gravityScale);
KV_API float kvBody_GetGravityScale(kvBodyId bodyId);
KV_API bool kvBody_IsAwake(kvBodyId bodyId);
// Asks for the cache lines of a body's record, pose and velocities ahead of a pass that reads (or,
// with `forWrite`, changes) them; changes nothing. After a step on several workers a pass over
// thousands of bodies otherwise waits on each body's lines in turn, other cores having written
// them last.
KV_API void kvBody_Prefetch(kvBodyId bodyId, bool forWrite);
// Type, enabling and sleep restructure the world: contacts are dropped and found again, joints
// and islands follow the body. A body with a compound or height-field shape stays static.
KV_API void kvBody_SetType(kvBodyId bodyId, kvBodyType type);
// A disabled body keeps its shapes and joints but has no proxies, contacts or island.
KV_API void kvBody_Disable(kvBodyId bodyId);
KV_API void kvBody_Enable(kvBodyId bodyId);
KV_API bool kvBody_IsEnabled(kvBodyId bodyId);
// Waking wakes the body's whole sleeping set; sleeping puts its whole island to sleep.
KV_API void kvBody_SetAwake(kvBodyId bodyId, bool awake);
KV_API void kvBody_EnableSleep(kvBodyId bodyId, bool enableSleep);
KV_API bool kvBody_IsSleepEnabled(kvBodyId bodyId);
// Length units per second.
KV_API void kvBody_SetSleepThreshold(kvBodyId bodyId, float sleepThreshold);
KV_API float kvBody_GetSleepThreshold(kvBodyId bodyId);
KV_API void kvBody_SetMotionLocks(kvBodyId bodyId, kvMotionLocks locks);
KV_API kvMotionLocks kvBody_GetMotionLocks(kvBodyId bodyId);
KV_API void kvBody_SetBullet(kvBodyId bodyId, bool flag);
KV_API bool kvBody_IsBullet(kvBodyId bodyId);
KV_API void kvBody_AllowFastRotation(kvBodyId bodyId, bool flag);
KV_API bool kvBody_IsFastRotationAllowed(kvBodyId bodyId);
// Only contacts created afterwards follow a change.
KV_API void kvBody_EnableContactRecycling(kvBodyId bodyId, bool flag);
KV_API bool kvBody_IsContactRecyclingEnabled(kvBodyId bodyId);
// Sets the hit-event switch of every shape of the body.
KV_API void kvBody_EnableHitEvents(kvBodyId bodyId, bool flag);
KV_API void kvBody_SetName(kvBodyId bodyId, const char* name);
// The empty text for a body without a name.
KV_API const char* kvBody_GetName(kvBodyId bodyId);
KV_API void kvBody_SetUserData(kvBodyId bodyId, void* userData);
KV_API void* kvBody_GetUserData(kvBodyId bodyId);

// Shape

KV_API kvShapeId kvCreateCapsuleShape(kvBodyId bodyId, const kvShapeDef* def, const kvCapsule* capsule);
KV_API kvShapeId kvCreateSphereShape(kvBodyId bodyId, const kvShapeDef* def, const kvSphere* sphere);
KV_API kvShapeId kvCreateHullShape(kvBodyId bodyId, const kvShapeDef* def, const kvHull* hull);
KV_API kvShapeId kvCreateTransformedHullShape(kvBodyId bodyId, const kvShapeDef* def, const kvHull* hull, kvVec3 scale,
											  kvTransform transform);
KV_API kvShapeId kvCreateMeshShape(kvBodyId bodyId, const kvShapeDef* def, const kvMesh* mesh, kvVec3 scale);
KV_API kvShapeId kvCreateHeightFieldShape(kvBodyId bodyId, const kvShapeDef* def, const kvHeightField* heightField);
KV_API kvShapeId kvCreateBakedCompoundShape(kvBodyId bodyId, const kvShapeDef* def, const kvCompound* compound);
// The centres must lie apart and the radius be positive.
KV_API kvShapeId kvCreateCylinderShape(kvBodyId bodyId, const kvShapeDef* def, const kvCylinder* cylinder);
// The half-space below the plane, in the body's frame, on a static body. A normal that is not unit
// length is made so, the offset scaled with it, so the plane stays where it was given.
KV_API kvShapeId kvCreatePlaneShape(kvBodyId bodyId, const kvShapeDef* def, const kvPlane* plane);
KV_API kvShapeId kvCreateShape(kvBodyId bodyId, const kvShapeDef* def, const void* geometry, kvShapeType shapeType,
							   bool transformHull, kvVec3 scale, kvTransform transform);
KV_API void kvDestroyShape(kvShapeId shapeId, bool updateBodyMass);
KV_API kvBodyId kvShape_GetBody(kvShapeId shapeId);
KV_API kvWorldId kvShape_GetWorld(kvShapeId shapeId);
KV_API void kvShape_SetUserData(kvShapeId shapeId, void* userData);
KV_API void* kvShape_GetUserData(kvShapeId shapeId);
KV_API void kvShape_SetName(kvShapeId shapeId, const char* name);
KV_API const char* kvShape_GetName(kvShapeId shapeId);
KV_API bool kvShape_IsSensor(kvShapeId shapeId);
KV_API kvShapeType kvShape_GetType(kvShapeId shapeId);
KV_API kvAABB kvShape_GetAABB(kvShapeId shapeId);
// Density in mass per cubic length unit; with updateBodyMass false the body's mass is marked stale.
KV_API void kvShape_SetDensity(kvShapeId shapeId, float density, bool updateBodyMass);
KV_API float kvShape_GetDensity(kvShapeId shapeId);
// The single-material calls read and write the shape's first material; they are for between steps.
KV_API void kvShape_SetFriction(kvShapeId shapeId, float friction);
KV_API float kvShape_GetFriction(kvShapeId shapeId);
KV_API void kvShape_SetRestitution(kvShapeId shapeId, float restitution);
KV_API float kvShape_GetRestitution(kvShapeId shapeId);
KV_API void kvShape_SetSurfaceMaterial(kvShapeId shapeId, kvSurfaceMaterial surfaceMaterial);
KV_API kvSurfaceMaterial kvShape_GetSurfaceMaterial(kvShapeId shapeId);
KV_API int32_t kvShape_GetMeshMaterialCount(kvShapeId shapeId);
// Index 0 to the material count less one; others are refused.
KV_API void kvShape_SetMeshMaterial(kvShapeId shapeId, int32_t index, kvSurfaceMaterial surfaceMaterial);
KV_API kvSurfaceMaterial kvShape_GetMeshSurfaceMaterial(kvShapeId shapeId, int32_t index);
KV_API kvFilter kvShape_GetFilter(kvShapeId shapeId);
// With resetProxy the shape's contacts are dropped and its proxy rebuilt with the new category;
// without it, existing contacts stay and the filter applies where pairs are next read.
KV_API void kvShape_SetFilter(kvShapeId shapeId, kvFilter filter, bool resetProxy);
KV_API void kvShape_EnableSensorEvents(kvShapeId shapeId, bool flag);
KV_API bool kvShape_AreSensorEventsEnabled(kvShapeId shapeId);
// Contact and pre-solve switches reach only contacts created afterwards.
KV_API void kvShape_EnableContactEvents(kvShapeId shapeId, bool flag);
KV_API bool kvShape_AreContactEventsEnabled(kvShapeId shapeId);
KV_API void kvShape_EnableHitEvents(kvShapeId shapeId, bool flag);
KV_API bool kvShape_AreHitEventsEnabled(kvShapeId shapeId);
KV_API void kvShape_EnablePreSolveEvents(kvShapeId shapeId, bool flag);
KV_API bool kvShape_ArePreSolveEventsEnabled(kvShapeId shapeId);
KV_API kvMassData kvShape_ComputeMassData(kvShapeId shapeId);
// Geometry of the shape's own kind; another kind is logged and gives zero.
KV_API kvSphere kvShape_GetSphere(kvShapeId shapeId);
KV_API kvCapsule kvShape_GetCapsule(kvShapeId shapeId);
KV_API const kvHull* kvShape_GetHull(kvShapeId shapeId);
KV_API kvScaledMesh kvShape_GetMesh(kvShapeId shapeId);
KV_API const kvHeightField* kvShape_GetHeightField(kvShapeId shapeId);
KV_API kvCylinder kvShape_GetCylinder(kvShapeId shapeId);
KV_API kvPlane kvShape_GetPlane(kvShapeId shapeId);
// Replace kind and geometry: contacts are dropped and found again at the next step. The body's
// mass is left to kvBody_ApplyMassFromShapes.
KV_API void kvShape_SetSphere(kvShapeId shapeId, const kvSphere* sphere);
KV_API void kvShape_SetCapsule(kvShapeId shapeId, const kvCapsule* capsule);
KV_API void kvShape_SetHull(kvShapeId shapeId, const kvHull* hull);
KV_API void kvShape_SetMesh(kvShapeId shapeId, const kvMesh* mesh, kvVec3 scale);
KV_API void kvShape_SetCylinder(kvShapeId shapeId, const kvCylinder* cylinder);
// Only a shape of a static body takes a plane.
KV_API void kvShape_SetPlane(kvShapeId shapeId, const kvPlane* plane);
KV_API int32_t kvShape_GetContactCapacity(kvShapeId shapeId);
KV_API int32_t kvShape_GetContactData(kvShapeId shapeId, kvContactData* contactData, int32_t capacity);
// A sensor's visitors as of the last sensor pass; 0 for a shape that is not a sensor.
KV_API int32_t kvShape_GetSensorCapacity(kvShapeId shapeId);
KV_API int32_t kvShape_GetSensorData(kvShapeId shapeId, kvShapeId* visitorIds, int32_t capacity);

// Joint

// Joints tie two different live bodies of one world. A definition that cannot make a joint is
// logged and answers the null id; a locked world answers it quietly. Joint setters wake no body.
KV_API kvJointId kvCreateDistanceJoint(kvWorldId worldId, const kvDistanceJointDef* def);
KV_API kvJointId kvCreateFilterJoint(kvWorldId worldId, const kvFilterJointDef* def);
KV_API kvJointId kvCreateWeldJoint(kvWorldId worldId, const kvWeldJointDef* def);
// A stale id is logged and changes nothing, so destroying twice is harmless.
KV_API void kvDestroyJoint(kvJointId jointId, bool wakeBodies);
KV_API kvJointType kvJoint_GetType(kvJointId jointId);
KV_API kvBodyId kvJoint_GetBodyA(kvJointId jointId);
KV_API kvBodyId kvJoint_GetBodyB(kvJointId jointId);
KV_API kvWorldId kvJoint_GetWorld(kvJointId jointId);
KV_API void kvJoint_SetLocalFrameA(kvJointId jointId, kvTransform localFrame);
KV_API kvTransform kvJoint_GetLocalFrameA(kvJointId jointId);
KV_API void kvJoint_SetLocalFrameB(kvJointId jointId, kvTransform localFrame);
KV_API kvTransform kvJoint_GetLocalFrameB(kvJointId jointId);
// Off destroys the contacts between the two bodies at once without waking them; on lets the next
// step find them again.
KV_API void kvJoint_SetCollideConnected(kvJointId jointId, bool shouldCollide);
KV_API bool kvJoint_GetCollideConnected(kvJointId jointId);
KV_API void kvJoint_SetUserData(kvJointId jointId, void* userData);
KV_API void* kvJoint_GetUserData(kvJointId jointId);
KV_API void kvJoint_WakeBodies(kvJointId jointId);
// Stiffness of the rigid rows, capped at a quarter of the substep rate.
KV_API void kvJoint_SetConstraintTuning(kvJointId jointId, float hertz, float dampingRatio);
KV_API void kvJoint_GetConstraintTuning(kvJointId jointId, float* hertz, float* dampingRatio);
// A joint whose reaction reaches a threshold in a step raises one joint event for that step.
KV_API void kvJoint_SetForceThreshold(kvJointId jointId, float threshold);
KV_API float kvJoint_GetForceThreshold(kvJointId jointId);
KV_API void kvJoint_SetTorqueThreshold(kvJointId jointId, float threshold);
KV_API float kvJoint_GetTorqueThreshold(kvJointId jointId);
// Reactions of the last step, at its substep rate.
KV_API kvVec3 kvJoint_GetConstraintForce(kvJointId jointId);
KV_API kvVec3 kvJoint_GetConstraintTorque(kvJointId jointId);
// How far the joint is from what it holds, by its type.
KV_API float kvJoint_GetLinearSeparation(kvJointId jointId);
KV_API float kvJoint_GetAngularSeparation(kvJointId jointId);

KV_API void kvWeldJoint_SetLinearHertz(kvJointId jointId, float hertz);
KV_API float kvWeldJoint_GetLinearHertz(kvJointId jointId);
KV_API void kvWeldJoint_SetLinearDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvWeldJoint_GetLinearDampingRatio(kvJointId jointId);
KV_API void kvWeldJoint_SetAngularHertz(kvJointId jointId, float hertz);
KV_API float kvWeldJoint_GetAngularHertz(kvJointId jointId);
KV_API void kvWeldJoint_SetAngularDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvWeldJoint_GetAngularDampingRatio(kvJointId jointId);

// Lengths are kept between the linear slop and the largest length.
KV_API void kvDistanceJoint_SetLength(kvJointId jointId, float length);
KV_API float kvDistanceJoint_GetLength(kvJointId jointId);
KV_API void kvDistanceJoint_EnableLimit(kvJointId jointId, bool enableLimit);
KV_API bool kvDistanceJoint_IsLimitEnabled(kvJointId jointId);
// The two values are put in order.
KV_API void kvDistanceJoint_SetLengthRange(kvJointId jointId, float minLength, float maxLength);
KV_API float kvDistanceJoint_GetMinLength(kvJointId jointId);
KV_API float kvDistanceJoint_GetMaxLength(kvJointId jointId);
KV_API float kvDistanceJoint_GetCurrentLength(kvJointId jointId);
KV_API void kvDistanceJoint_EnableSpring(kvJointId jointId, bool enableSpring);
KV_API bool kvDistanceJoint_IsSpringEnabled(kvJointId jointId);
KV_API void kvDistanceJoint_SetSpringForceRange(kvJointId jointId, float lowerForce, float upperForce);
KV_API void kvDistanceJoint_GetSpringForceRange(kvJointId jointId, float* lowerForce, float* upperForce);
KV_API void kvDistanceJoint_SetSpringHertz(kvJointId jointId, float hertz);
KV_API float kvDistanceJoint_GetSpringHertz(kvJointId jointId);
KV_API void kvDistanceJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvDistanceJoint_GetSpringDampingRatio(kvJointId jointId);
KV_API void kvDistanceJoint_EnableMotor(kvJointId jointId, bool enableMotor);
KV_API bool kvDistanceJoint_IsMotorEnabled(kvJointId jointId);
KV_API void kvDistanceJoint_SetMotorSpeed(kvJointId jointId, float motorSpeed);
KV_API float kvDistanceJoint_GetMotorSpeed(kvJointId jointId);
KV_API void kvDistanceJoint_SetMaxMotorForce(kvJointId jointId, float force);
KV_API float kvDistanceJoint_GetMaxMotorForce(kvJointId jointId);
KV_API float kvDistanceJoint_GetMotorForce(kvJointId jointId);

// Parallel joint
// A soft spring that turns frame B's z axis parallel to frame A's; a maximum torque of 0 or less
// switches it off.
KV_API kvJointId kvCreateParallelJoint(kvWorldId worldId, const kvParallelJointDef* def);
KV_API void kvParallelJoint_SetSpringHertz(kvJointId jointId, float hertz);
KV_API float kvParallelJoint_GetSpringHertz(kvJointId jointId);
KV_API void kvParallelJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvParallelJoint_GetSpringDampingRatio(kvJointId jointId);
KV_API void kvParallelJoint_SetMaxTorque(kvJointId jointId, float torque);
KV_API float kvParallelJoint_GetMaxTorque(kvJointId jointId);

// Motor joint
// Drives body B relative to body A by two springs and two velocity motors; a row acts only while its
// limit (and a spring's hertz) is positive. Target velocities are in world space.
KV_API kvJointId kvCreateMotorJoint(kvWorldId worldId, const kvMotorJointDef* def);
KV_API void kvMotorJoint_SetLinearVelocity(kvJointId jointId, kvVec3 velocity);
KV_API kvVec3 kvMotorJoint_GetLinearVelocity(kvJointId jointId);
KV_API void kvMotorJoint_SetAngularVelocity(kvJointId jointId, kvVec3 velocity);
KV_API kvVec3 kvMotorJoint_GetAngularVelocity(kvJointId jointId);
KV_API void kvMotorJoint_SetMaxVelocityForce(kvJointId jointId, float force);
KV_API float kvMotorJoint_GetMaxVelocityForce(kvJointId jointId);
KV_API void kvMotorJoint_SetMaxVelocityTorque(kvJointId jointId, float torque);
KV_API float kvMotorJoint_GetMaxVelocityTorque(kvJointId jointId);
KV_API void kvMotorJoint_SetLinearHertz(kvJointId jointId, float hertz);
KV_API float kvMotorJoint_GetLinearHertz(kvJointId jointId);
KV_API void kvMotorJoint_SetLinearDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvMotorJoint_GetLinearDampingRatio(kvJointId jointId);
KV_API void kvMotorJoint_SetAngularHertz(kvJointId jointId, float hertz);
KV_API float kvMotorJoint_GetAngularHertz(kvJointId jointId);
KV_API void kvMotorJoint_SetAngularDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvMotorJoint_GetAngularDampingRatio(kvJointId jointId);
// A negative spring limit is stored as 0.
KV_API void kvMotorJoint_SetMaxSpringForce(kvJointId jointId, float force);
KV_API float kvMotorJoint_GetMaxSpringForce(kvJointId jointId);
KV_API void kvMotorJoint_SetMaxSpringTorque(kvJointId jointId, float torque);
KV_API float kvMotorJoint_GetMaxSpringTorque(kvJointId jointId);

// Prismatic joint

// Body B slides along frame A's x axis. Setters refuse a value that is not finite; limits given the
// wrong way round are ordered.
KV_API kvJointId kvCreatePrismaticJoint(kvWorldId worldId, const kvPrismaticJointDef* def);
KV_API void kvPrismaticJoint_EnableSpring(kvJointId jointId, bool enableSpring);
KV_API bool kvPrismaticJoint_IsSpringEnabled(kvJointId jointId);
KV_API void kvPrismaticJoint_SetSpringHertz(kvJointId jointId, float hertz);
KV_API float kvPrismaticJoint_GetSpringHertz(kvJointId jointId);
KV_API void kvPrismaticJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvPrismaticJoint_GetSpringDampingRatio(kvJointId jointId);
KV_API void kvPrismaticJoint_SetTargetTranslation(kvJointId jointId, float translation);
KV_API float kvPrismaticJoint_GetTargetTranslation(kvJointId jointId);
KV_API void kvPrismaticJoint_EnableLimit(kvJointId jointId, bool enableLimit);
KV_API bool kvPrismaticJoint_IsLimitEnabled(kvJointId jointId);
// The two values are ordered.
KV_API void kvPrismaticJoint_SetLimits(kvJointId jointId, float lower, float upper);
KV_API float kvPrismaticJoint_GetLowerLimit(kvJointId jointId);
KV_API float kvPrismaticJoint_GetUpperLimit(kvJointId jointId);
KV_API void kvPrismaticJoint_EnableMotor(kvJointId jointId, bool enableMotor);
KV_API bool kvPrismaticJoint_IsMotorEnabled(kvJointId jointId);
KV_API void kvPrismaticJoint_SetMotorSpeed(kvJointId jointId, float motorSpeed);
KV_API float kvPrismaticJoint_GetMotorSpeed(kvJointId jointId);
// A negative force limit drives nothing.
KV_API void kvPrismaticJoint_SetMaxMotorForce(kvJointId jointId, float force);
KV_API float kvPrismaticJoint_GetMaxMotorForce(kvJointId jointId);
KV_API float kvPrismaticJoint_GetMotorForce(kvJointId jointId);
// Frame B's origin measured from frame A's along the axis, and its rate.
KV_API float kvPrismaticJoint_GetTranslation(kvJointId jointId);
KV_API float kvPrismaticJoint_GetSpeed(kvJointId jointId);

// Wheel joint

// Body B rides frame A's x axis on a suspension spring towards translation 0 and spins about frame
// B's z axis; with steering the axle also turns about the suspension axis. Setters refuse a value
// that is not finite; limits given the wrong way round are ordered.
KV_API kvJointId kvCreateWheelJoint(kvWorldId worldId, const kvWheelJointDef* def);
KV_API void kvWheelJoint_EnableSuspension(kvJointId jointId, bool enableSuspension);
KV_API bool kvWheelJoint_IsSuspensionEnabled(kvJointId jointId);
KV_API void kvWheelJoint_SetSuspensionHertz(kvJointId jointId, float hertz);
KV_API float kvWheelJoint_GetSuspensionHertz(kvJointId jointId);
KV_API void kvWheelJoint_SetSuspensionDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvWheelJoint_GetSuspensionDampingRatio(kvJointId jointId);
KV_API void kvWheelJoint_EnableSuspensionLimit(kvJointId jointId, bool enableLimit);
KV_API bool kvWheelJoint_IsSuspensionLimitEnabled(kvJointId jointId);
// New limits drop the limit impulses; the same limits keep them.
KV_API void kvWheelJoint_SetSuspensionLimits(kvJointId jointId, float lower, float upper);
KV_API float kvWheelJoint_GetLowerSuspensionLimit(kvJointId jointId);
KV_API float kvWheelJoint_GetUpperSuspensionLimit(kvJointId jointId);
KV_API void kvWheelJoint_EnableSpinMotor(kvJointId jointId, bool enableMotor);
KV_API bool kvWheelJoint_IsSpinMotorEnabled(kvJointId jointId);
KV_API void kvWheelJoint_SetSpinMotorSpeed(kvJointId jointId, float speed);
KV_API float kvWheelJoint_GetSpinMotorSpeed(kvJointId jointId);
// A negative torque limit drives nothing.
KV_API void kvWheelJoint_SetMaxSpinTorque(kvJointId jointId, float torque);
KV_API float kvWheelJoint_GetMaxSpinTorque(kvJointId jointId);
KV_API float kvWheelJoint_GetSpinSpeed(kvJointId jointId);
KV_API float kvWheelJoint_GetSpinTorque(kvJointId jointId);
KV_API void kvWheelJoint_EnableSteering(kvJointId jointId, bool enableSteering);
KV_API bool kvWheelJoint_IsSteeringEnabled(kvJointId jointId);
KV_API void kvWheelJoint_SetSteeringHertz(kvJointId jointId, float hertz);
KV_API float kvWheelJoint_GetSteeringHertz(kvJointId jointId);
KV_API void kvWheelJoint_SetSteeringDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvWheelJoint_GetSteeringDampingRatio(kvJointId jointId);
KV_API void kvWheelJoint_SetMaxSteeringTorque(kvJointId jointId, float torque);
KV_API float kvWheelJoint_GetMaxSteeringTorque(kvJointId jointId);
// The steering limit acts only while steering is on.
KV_API void kvWheelJoint_EnableSteeringLimit(kvJointId jointId, bool enableLimit);
KV_API bool kvWheelJoint_IsSteeringLimitEnabled(kvJointId jointId);
KV_API void kvWheelJoint_SetSteeringLimits(kvJointId jointId, float lower, float upper);
KV_API float kvWheelJoint_GetLowerSteeringLimit(kvJointId jointId);
KV_API float kvWheelJoint_GetUpperSteeringLimit(kvJointId jointId);
KV_API void kvWheelJoint_SetTargetSteeringAngle(kvJointId jointId, float angle);
KV_API float kvWheelJoint_GetTargetSteeringAngle(kvJointId jointId);
// The axle's turn about the suspension axis, in [-pi, pi].
KV_API float kvWheelJoint_GetSteeringAngle(kvJointId jointId);
KV_API float kvWheelJoint_GetSteeringTorque(kvJointId jointId);

// Revolute joint

// A hinge about the z axis of frame A. Limits are put in order and kept within +-0.99 pi; the
// target angle is clamped to +-pi at creation only.
KV_API kvJointId kvCreateRevoluteJoint(kvWorldId worldId, const kvRevoluteJointDef* def);
KV_API void kvRevoluteJoint_EnableSpring(kvJointId jointId, bool enableSpring);
KV_API bool kvRevoluteJoint_IsSpringEnabled(kvJointId jointId);
KV_API void kvRevoluteJoint_SetSpringHertz(kvJointId jointId, float hertz);
KV_API float kvRevoluteJoint_GetSpringHertz(kvJointId jointId);
KV_API void kvRevoluteJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvRevoluteJoint_GetSpringDampingRatio(kvJointId jointId);
KV_API void kvRevoluteJoint_SetTargetAngle(kvJointId jointId, float angle);
KV_API float kvRevoluteJoint_GetTargetAngle(kvJointId jointId);
KV_API void kvRevoluteJoint_EnableLimit(kvJointId jointId, bool enableLimit);
KV_API bool kvRevoluteJoint_IsLimitEnabled(kvJointId jointId);
KV_API void kvRevoluteJoint_SetLimits(kvJointId jointId, float lower, float upper);
KV_API float kvRevoluteJoint_GetLowerLimit(kvJointId jointId);
KV_API float kvRevoluteJoint_GetUpperLimit(kvJointId jointId);
KV_API void kvRevoluteJoint_EnableMotor(kvJointId jointId, bool enableMotor);
KV_API bool kvRevoluteJoint_IsMotorEnabled(kvJointId jointId);
KV_API void kvRevoluteJoint_SetMotorSpeed(kvJointId jointId, float motorSpeed);
KV_API float kvRevoluteJoint_GetMotorSpeed(kvJointId jointId);
KV_API void kvRevoluteJoint_SetMaxMotorTorque(kvJointId jointId, float torque);
KV_API float kvRevoluteJoint_GetMaxMotorTorque(kvJointId jointId);
KV_API float kvRevoluteJoint_GetMotorTorque(kvJointId jointId);
// Turn of frame B about frame A's z axis from the current transforms, within +-pi.
KV_API float kvRevoluteJoint_GetAngle(kvJointId jointId);

// Spherical joint

// A ball and socket. The cone angle is clamped to [0, pi/2] and the twist limits ordered and kept
// within +-0.99 pi at creation; the cone setter stores its angle as given. The motor velocity is a
// target for wB - wA in world axes and the torque limit bounds the length of the motor torque.
KV_API kvJointId kvCreateSphericalJoint(kvWorldId worldId, const kvSphericalJointDef* def);
KV_API void kvSphericalJoint_EnableSpring(kvJointId jointId, bool enableSpring);
KV_API bool kvSphericalJoint_IsSpringEnabled(kvJointId jointId);
KV_API void kvSphericalJoint_SetSpringHertz(kvJointId jointId, float hertz);
KV_API float kvSphericalJoint_GetSpringHertz(kvJointId jointId);
KV_API void kvSphericalJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio);
KV_API float kvSphericalJoint_GetSpringDampingRatio(kvJointId jointId);
// Rest value of conj(frame A) * frame B; q and -q are the same target.
KV_API void kvSphericalJoint_SetTargetRotation(kvJointId jointId, kvQuat rotation);
KV_API kvQuat kvSphericalJoint_GetTargetRotation(kvJointId jointId);
KV_API void kvSphericalJoint_EnableMotor(kvJointId jointId, bool enableMotor);
KV_API bool kvSphericalJoint_IsMotorEnabled(kvJointId jointId);
KV_API void kvSphericalJoint_SetMotorVelocity(kvJointId jointId, kvVec3 velocity);
KV_API kvVec3 kvSphericalJoint_GetMotorVelocity(kvJointId jointId);
KV_API void kvSphericalJoint_SetMaxMotorTorque(kvJointId jointId, float torque);
KV_API float kvSphericalJoint_GetMaxMotorTorque(kvJointId jointId);
KV_API kvVec3 kvSphericalJoint_GetMotorTorque(kvJointId jointId);
KV_API void kvSphericalJoint_EnableConeLimit(kvJointId jointId, bool enableLimit);
KV_API bool kvSphericalJoint_IsConeLimitEnabled(kvJointId jointId);
KV_API void kvSphericalJoint_SetConeLimit(kvJointId jointId, float angle);
KV_API float kvSphericalJoint_GetConeLimit(kvJointId jointId);
// Current angle between the frames' z axes, in [0, pi].
KV_API float kvSphericalJoint_GetConeAngle(kvJointId jointId);
KV_API void kvSphericalJoint_EnableTwistLimit(kvJointId jointId, bool enableLimit);
KV_API bool kvSphericalJoint_IsTwistLimitEnabled(kvJointId jointId);
KV_API void kvSphericalJoint_SetTwistLimits(kvJointId jointId, float lower, float upper);
KV_API float kvSphericalJoint_GetLowerTwistLimit(kvJointId jointId);
KV_API float kvSphericalJoint_GetUpperTwistLimit(kvJointId jointId);
// Current turn of frame B about frame A's z axis, within +-pi.
KV_API float kvSphericalJoint_GetTwistAngle(kvJointId jointId);

// Contact

KV_API kvContactData kvContact_GetData(kvContactId contactId);

// Debug drawing, explosions and wind. They run on the caller's thread while the world does not
// step; a locked world draws nothing, answers the zero box and does not explode.

// Draws what the flags of draw ask for: the shapes whose broad-phase boxes meet drawingBounds and
// whose category bits meet maskBits, and the bodies, joints, contacts and islands reached from
// them, each once. A null callback draws nothing.
KV_API void kvWorld_Draw(kvWorldId worldId, kvDebugDraw* draw, uint64_t maskBits);
// The box around every broad-phase proxy, the zero box when there is none.
KV_API kvAABB kvWorld_GetBounds(kvWorldId worldId);

typedef struct kvExplosionDef
{
	// Shapes whose category bits share a bit with it can be pushed.
	uint64_t maskBits;
	kvVec3 position;
	// Full strength up to this distance from the shape's surface...
	float radius;
	// ...then falling linearly to zero over this distance beyond it.
	float falloff;
	// Impulse per unit of the area a shape presents to the blast.
	float impulsePerArea;
} kvExplosionDef;

KV_API kvExplosionDef kvDefaultExplosionDef(void);
// A radial impulse on each awake (or woken) dynamic body's capsules, hulls and spheres in reach.
KV_API void kvWorld_Explode(kvWorldId worldId, const kvExplosionDef* def);
// Adds the drag and lift of a wind on a capsule, hull or sphere of a dynamic body to the body's
// force and torque for the next step. drag scales the shape's own velocity in the relative air
// velocity; lift is relative to the drag force; the relative speed is held to maxSpeed (a
// negative one gives no force).
KV_API void kvShape_ApplyWind(kvShapeId shapeId, kvVec3 wind, float drag, float lift, float maxSpeed, bool wake);

// Queries. They run on the caller's thread while the world does not step, and answer empty while
// the world is locked (from inside a step's callbacks). A shape passes the query filter when its
// category bits meet the filter's mask and its mask meets the filter's category bits. Proxies and
// movers are given relative to the query origin, so results keep their precision far from the
// world origin; proxies use at most their first 128 points.

// True continues; false ends the walk of the current tree only (the next tree is still walked).
typedef bool kvOverlapResultFcn(kvShapeId shapeId, void* context);
// Point in world coordinates. Return 0 to end the query, a fraction to clip the ray to it (and
// to start the next tree from it), -1 to ignore the hit, 1 to go on unclipped.
typedef float kvCastResultFcn(kvShapeId shapeId, kvVec3 point, kvVec3 normal, float fraction, uint64_t userMaterialId,
							  int32_t triangleIndex, int32_t childIndex, void* context);
// Plane points relative to the query origin, at most 64 planes per shape. True continues; false
// ends the walk of the current tree only.
typedef bool kvPlaneResultFcn(kvShapeId shapeId, const kvPlaneResult* planes, int32_t count, void* context);

typedef struct kvRayResult
{
	// Null when nothing was hit.
	kvShapeId shapeId;
	kvVec3 point;
	kvVec3 normal;
	uint64_t userMaterialId;
	float fraction;
	int32_t triangleIndex;
	int32_t childIndex;
	kvTreeStats treeStats;
	bool hit;
} kvRayResult;

typedef struct kvBodyCastResult
{
	kvShapeId shapeId;
	kvVec3 point;
	kvVec3 normal;
	float fraction;
	int32_t triangleIndex;
	uint64_t userMaterialId;
	int32_t iterations;
	bool hit;
} kvBodyCastResult;

typedef struct kvBodyMoverResult
{
	kvShapeId shapeId;
	kvPlaneResult result;
} kvBodyMoverResult;

// Keeps the nearest hit that does not start inside a shape; the context is a kvRayResult.
KV_API float kvRayCastClosestFcn(kvShapeId shapeId, kvVec3 point, kvVec3 normal, float fraction,
								 uint64_t userMaterialId, int32_t triangleIndex, int32_t childIndex, void* context);

// Reports every shape whose broad-phase box overlaps the box.
KV_API kvTreeStats kvWorld_OverlapAABB(kvWorldId worldId, kvAABB box, kvQueryFilter filter, kvOverlapResultFcn* fcn,
									   void* context);
KV_API kvTreeStats kvWorld_OverlapShape(kvWorldId worldId, kvVec3 origin, const kvShapeProxy* proxy,
										kvQueryFilter filter, kvOverlapResultFcn* fcn, void* context);
KV_API kvTreeStats kvWorld_CastRay(kvWorldId worldId, kvVec3 origin, kvVec3 translation, kvQueryFilter filter,
								   kvCastResultFcn* fcn, void* context);
KV_API kvRayResult kvWorld_CastRayClosest(kvWorldId worldId, kvVec3 origin, kvVec3 translation, kvQueryFilter filter);
KV_API kvTreeStats kvWorld_CastShape(kvWorldId worldId, kvVec3 origin, const kvShapeProxy* proxy, kvVec3 translation,
									 kvQueryFilter filter, kvCastResultFcn* fcn, void* context);
KV_API void kvWorld_CollideMover(kvWorldId worldId, kvVec3 origin, const kvCapsule* mover, kvQueryFilter filter,
								 kvPlaneResultFcn* fcn, void* context);
// The fraction of the translation the mover travels before it first hits a shape it did not
// touch at the start; fcn (may be null) answers whether a shape blocks the mover. 1 while the
// world is locked; refused input (a bad id, a non-finite mover or translation) answers 0.
KV_API float kvWorld_CastMover(kvWorldId worldId, kvVec3 origin, const kvCapsule* mover, kvVec3 translation,
							   kvQueryFilter filter, kvOverlapResultFcn* fcn, void* context);

// Body queries place the body's shapes at the transform given; only the box and the closest
// point read the body's own transform.
KV_API kvAABB kvBody_ComputeAABB(kvBodyId bodyId);
// Distance from the target to the surface of the body's capsules, hulls, spheres, cylinders and
// planes, and the closest point (the body origin and the largest float when it has none of them).
KV_API float kvBody_GetClosestPoint(kvBodyId bodyId, kvVec3 target, kvVec3* closestPoint);
KV_API kvBodyCastResult kvBody_CastRay(kvBodyId bodyId, kvVec3 origin, kvVec3 translation, float maxFraction,
									   kvQueryFilter filter, kvTransform bodyTransform);
KV_API kvBodyCastResult kvBody_CastShape(kvBodyId bodyId, kvVec3 origin, const kvShapeProxy* proxy,
										 kvVec3 translation, float maxFraction, bool canEncroach, kvQueryFilter filter,
										 kvTransform bodyTransform);
KV_API bool kvBody_OverlapShape(kvBodyId bodyId, kvVec3 origin, const kvShapeProxy* proxy, kvQueryFilter filter,
								kvTransform bodyTransform);
// One plane per capsule, hull, sphere, cylinder or plane shape, points relative to the origin.
KV_API int32_t kvBody_CollideMover(kvBodyId bodyId, kvBodyMoverResult* results, int32_t capacity, kvVec3 origin,
								   const kvCapsule* mover, kvQueryFilter filter, kvTransform bodyTransform);

// Single shapes, placed by their body.
KV_API kvCastOutput kvShape_RayCast(kvShapeId shapeId, kvVec3 origin, kvVec3 translation);
// The closest point of the shape's surface to the target.
KV_API kvVec3 kvShape_GetClosestPoint(kvShapeId shapeId, kvVec3 target);
// Whether the proxy, relative to the origin, overlaps the shape where its body stands, as the
// world's overlap query tests each shape; false while the world is locked.
KV_API bool kvShape_OverlapProxy(kvShapeId shapeId, kvVec3 origin, const kvShapeProxy* proxy);
// The contact manifolds a convex shape would have with this shape where its body stands: what
// the engine's contact between them would hold, for a placement of the caller's choosing. Normals
// point from the query shape towards this one; both anchors are the point midway between the
// surfaces, relative to the origin; separations are those of the geometry, negative where the
// shapes overlap, and only points whose separation is below maxSeparation are kept (hulls report
// no farther than the speculative distance). Meshes and height fields give a manifold per group
// of triangles, compounds none. Answers 0 while the world is locked.
// The query is the sphere, capsule, hull or cylinder shape queryShapeId of the same world, placed
// by queryBodyTransform instead of by its body.
KV_API int32_t kvShape_CollideShape(kvShapeId shapeId, kvShapeId queryShapeId, kvTransform queryBodyTransform,
									float maxSeparation, kvVec3 origin, kvManifold* manifolds, int32_t capacity);
// The query is the proxy, relative to the origin: one point makes a sphere, two a capsule, more
// the hull of the points rounded by the radius (built for the call, so it costs a hull build).
KV_API int32_t kvShape_CollideProxy(kvShapeId shapeId, const kvShapeProxy* proxy, float maxSeparation, kvVec3 origin,
									kvManifold* manifolds, int32_t capacity);
// A cylinder is no point cloud: these take one exactly, relative to the origin and rounded by the
// radius (0 for the bare cylinder), where the proxy calls take a cloud.
KV_API bool kvShape_OverlapCylinder(kvShapeId shapeId, kvVec3 origin, const kvCylinder* cylinder, float radius);
KV_API int32_t kvShape_CollideCylinder(kvShapeId shapeId, const kvCylinder* cylinder, float radius, float maxSeparation,
									   kvVec3 origin, kvManifold* manifolds, int32_t capacity);
