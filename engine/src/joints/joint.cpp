// Joint records, definitions, creation and destruction, the operations shared by every joint type
// and the solver's dispatch by type.
#include "joints/joint.h"
#include "recording/recording.h"

#include "collision/broad_phase.h"
#include "collision/contact.h"
#include "core/bitset.h"
#include "core/core.h"
#include "joints/distance_joint.h"
#include "joints/motor_joint.h"
#include "joints/parallel_joint.h"
#include "joints/prismatic_joint.h"
#include "joints/revolute_joint.h"
#include "joints/spherical_joint.h"
#include "joints/weld_joint.h"
#include "joints/wheel_joint.h"
#include "solver/constraint_graph.h"
#include "solver/island.h"
#include "solver/solver.h"
#include "solver/solver_set.h"
#include "world/body.h"
#include "world/physics_world.h"
#include "world/shape.h"

#include "kelvo/base.h"
#include "kelvo/kelvo.h"

#include <float.h>

// Turns a spring frequency and damping ratio into the bias rate, mass scale and impulse scale a
// soft row uses for a step of length h. The two scales add up to one, since they are a2 / (1 + a2)
// and 1 / (1 + a2). With 60 Hz, ratio 2 and h = 1/240: omega is 377, a1 is 5.57 and a2 is 8.75,
// giving a bias rate of about 67.7, a mass scale of 0.897 and an impulse scale of 0.103.
kvSoftness kvMakeJointSoftness(float hertz, float dampingRatio, float h)
{
	// Zero frequency means no spring. With the three terms at zero, a row that scales by them adds
	// no impulse and leaves its accumulated one as it was.
	if (hertz == 0.0f)
	{
		return kvSoftness{ 0.0f, 0.0f, 0.0f };
	}
	// Cycles per second to radians per second, by two pi.
	float omega = 6.2831855f * hertz;
	float a1 = 2.0f * dampingRatio + h * omega;
	float a2 = h * omega * a1;
	float d = 1.0f + a2;
	// A negative stiffness or damping can leave no positive divisor: no softness rather than a
	// division by zero or a sign flip.
	if (!(a1 > 0.0f) || !(d > 0.0f))
	{
		// The comparisons are written negated so that a NaN in a1 or d also lands here; a plain a1
		// <= 0 test would let it through.
		return kvSoftness{ 0.0f, 0.0f, 0.0f };
	}
	float a3 = 1.0f / d;
	return kvSoftness{ omega / a1, a2 * a3, a3 };
}

// Definitions

static kvJointDef kvDefaultJointDef(void)
{
	kvJointDef def;
	// Clears padding as well as fields, so two default definitions compare equal byte for byte
	// before their fields are set.
	memset(&def, 0, sizeof(def));
	def.localFrameA = kvTransform_identity;
	def.localFrameB = kvTransform_identity;
	// FLT_MAX doubles as "no threshold": kvTestJointThreshold leaves early when neither limit is
	// below it.
	def.forceThreshold = FLT_MAX;
	def.torqueThreshold = FLT_MAX;
	// A request, not the final stiffness: kvPrepareJoint caps the frequency at a quarter of the
	// step rate.
	def.constraintHertz = 60.0f;
	def.constraintDampingRatio = 2.0f;
	def.drawScale = kvGetLengthUnitsPerMeter();
	// kvCheckJointDef refuses a definition without this marker, which catches a struct the caller
	// declared but did not start from a default function.
	def.marker = KV_SECRET_COOKIE;
	return def;
}

// Each typed definition is zeroed whole first, so its padding compares equal too.
#define KV_ZERO_DEF(T, def)                                                                                            \
	T def;                                                                                                             \
	memset(&def, 0, sizeof(def));                                                                                      \
	def.base = kvDefaultJointDef()

// A critically damped 1 Hz spring with no practical cap on its torque.
kvParallelJointDef kvDefaultParallelJointDef(void)
{
	KV_ZERO_DEF(kvParallelJointDef, def);
	def.springHertz = 1.0f;
	def.springDampingRatio = 1.0f;
	def.maxTorque = FLT_MAX;
	return def;
}

// The spring and limit flags stay false from the zeroing, so the default is a rigid rod of length
// one. The wide force range and the huge maximum length keep a spring or limit from clamping until
// the caller narrows them.
kvDistanceJointDef kvDefaultDistanceJointDef(void)
{
	KV_ZERO_DEF(kvDistanceJointDef, def);
	def.length = 1.0f;
	def.lowerSpringForce = -FLT_MAX;
	def.upperSpringForce = FLT_MAX;
	def.maxLength = KV_HUGE;
	return def;
}

kvFilterJointDef kvDefaultFilterJointDef(void)
{
	KV_ZERO_DEF(kvFilterJointDef, def);
	return def;
}

// Leaves everything beyond the common part at zero, so a motor joint made from the plain default
// has no targets or strengths until the caller sets them.
kvMotorJointDef kvDefaultMotorJointDef(void)
{
	KV_ZERO_DEF(kvMotorJointDef, def);
	return def;
}

kvPrismaticJointDef kvDefaultPrismaticJointDef(void)
{
	KV_ZERO_DEF(kvPrismaticJointDef, def);
	return def;
}

kvRevoluteJointDef kvDefaultRevoluteJointDef(void)
{
	KV_ZERO_DEF(kvRevoluteJointDef, def);
	return def;
}

kvSphericalJointDef kvDefaultSphericalJointDef(void)
{
	KV_ZERO_DEF(kvSphericalJointDef, def);
	// The zeroed quaternion is not a rotation, so the target needs an explicit identity.
	def.targetRotation = kvQuat_identity;
	return def;
}

kvWeldJointDef kvDefaultWeldJointDef(void)
{
	KV_ZERO_DEF(kvWeldJointDef, def);
	return def;
}

// The one typed default here that switches a feature on: suspension starts enabled, slightly
// underdamped at ratio 0.7, so the wheel settles after a small overshoot.
kvWheelJointDef kvDefaultWheelJointDef(void)
{
	KV_ZERO_DEF(kvWheelJointDef, def);
	def.enableSuspension = true;
	def.suspensionHertz = 1.0f;
	def.suspensionDampingRatio = 0.7f;
	def.steeringHertz = 1.0f;
	def.steeringDampingRatio = 0.7f;
	return def;
}

#undef KV_ZERO_DEF

// Lookups

kvJointSim* kvGetJointSim(kvWorld* world, kvJoint* joint)
{
	// localIndex has two meanings. For an awake joint it indexes the jointSims of its graph
	// colour, otherwise the jointSims of its solver set. The returned pointer goes into a growable
	// array, so look it up again after anything that adds, removes, wakes or merges records.
	if (joint->setIndex == kv_awakeSet)
	{
		KV_ASSERT(0 <= joint->colorIndex && joint->colorIndex < KV_GRAPH_COLOR_COUNT);
		return world->constraintGraph.colors[joint->colorIndex].jointSims.data + joint->localIndex;
	}
	return world->solverSets.data[joint->setIndex].jointSims.data + joint->localIndex;
}

// Takes one end of the joint out of its body's doubly linked joint list. Links are keys that pack
// the joint id and the end: joint 5, end 1 is (5 << 1) | 1 = 11, and 11 >> 1 and 11 & 1 give the
// two back. The value -1 ends the list.
static void kvUnlinkJointEdge(kvWorld* world, kvJoint* joint, int32_t edgeIndex)
{
	kvJointEdge* edge = joint->edges + edgeIndex;
	kvBody* body = world->bodies.data + edge->bodyId;
	if (edge->prevKey != -1)
	{
		kvJoint* prevJoint = world->joints.data + (edge->prevKey >> 1);
		prevJoint->edges[edge->prevKey & 1].nextKey = edge->nextKey;
	}
	if (edge->nextKey != -1)
	{
		kvJoint* nextJoint = world->joints.data + (edge->nextKey >> 1);
		nextJoint->edges[edge->nextKey & 1].prevKey = edge->prevKey;
	}
	int32_t key = (joint->jointId << 1) | edgeIndex;
	// The head moves on to the next key, so edge->nextKey must still be intact here; that is why
	// the edge's own links are cleared last.
	if (body->headJointKey == key)
	{
		body->headJointKey = edge->nextKey;
	}
	body->jointCount -= 1;
	edge->prevKey = -1;
	edge->nextKey = -1;
}

// Removes the joint from both body lists, its island and the array holding its solver record, then
// frees the id. The caller must already have established that the world is unlocked and the joint
// live, as kvDestroyJoint does.
void kvDestroyJointInternal(kvWorld* world, kvJoint* joint, bool wakeBodies)
{
	int32_t bodyIdA = joint->edges[0].bodyId;
	int32_t bodyIdB = joint->edges[1].bodyId;
	kvUnlinkJointEdge(world, joint, 0);
	kvUnlinkJointEdge(world, joint, 1);

	kvUnlinkJoint(world, joint);

	if (joint->setIndex == kv_awakeSet)
	{
		// The colour, local index and both body ids are passed on because an awake joint's record
		// lives in the constraint graph, not in a solver set.
		kvRemoveJointFromGraph(world, bodyIdA, bodyIdB, joint->colorIndex, joint->localIndex);
	}
	else
	{
		kvSolverSet* set = world->solverSets.data + joint->setIndex;
		int32_t localIndex = joint->localIndex;
		// Swap removal fills the hole with the last record, and a result other than -1 says one
		// moved. Removing index 1 of five moves record 4 to index 1, so the joint that owns it
		// must get localIndex 1 or its later lookups would read the wrong record.
		if (kvArrayRemoveSwap(&set->jointSims, localIndex) != -1)
		{
			world->joints.data[set->jointSims.data[localIndex].jointId].localIndex = localIndex;
		}
	}

	// The slot's generation is left alone. kvCreateJoint raises it when the slot is used again, so
	// a new handle differs from the old one even with the same index.
	kvFreeId(&world->jointIdPool, joint->jointId);
	joint->jointId = -1;
	joint->setIndex = -1;
	joint->colorIndex = -1;
	joint->localIndex = -1;

	// Waking comes last, when no list, set or graph still refers to the joint, so a set that moves
	// to the awake one does not carry it along.
	if (wakeBodies)
	{
		kvWakeBody(world, world->bodies.data + bodyIdA);
		kvWakeBody(world, world->bodies.data + bodyIdB);
	}
}

// Common entry for the calls that take a handle: resolves it to the joint record and its world, or
// logs under the caller's name and returns null. worldOut is written on success alone, so callers
// must test the joint before using the world.
kvJoint* kvGetJointToUse(kvWorld** worldOut, kvJointId jointId, const char* caller)
{
	if (kvJoint_IsValid(jointId) == false)
	{
		kvLog("%s: jointId is not a live joint", caller);
		return nullptr;
	}
	kvWorld* world = kvGetWorld(jointId.world0);
	*worldOut = world;
	// Handles store the slot plus one, the reverse of kvMakeJointId.
	return world->joints.data + (jointId.index1 - 1);
}

// Adds a type test to the handle lookup. The typed accessors pass byte offsets into the record
// that make sense for a single joint type, so a wrong type has to stop here before one is applied.
kvJointSim* kvGetJointSimCheckType(kvJointId jointId, kvJointType type, const char* caller)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, caller);
	if (joint == nullptr)
	{
		return nullptr;
	}
	if (joint->type != type)
	{
		kvLog("%s: the joint is of another type", caller);
		return nullptr;
	}
	return kvGetJointSim(world, joint);
}

// The handle and type are tested first, so a stale handle with a NaN value is reported as a stale
// handle.
kvJointSim* kvGetJointSimToSet(kvJointId jointId, kvJointType type, float value, const char* caller)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, type, caller);
	if (sim != nullptr && kvIsValidFloat(value) == false)
	{
		kvLog("%s: the value is not finite", caller);
		return nullptr;
	}
	return sim;
}

// Plain settings

void kvSetJointFloat(kvJointId jointId, kvJointType type, size_t field, float value, kvRecordJointFloatFcn* record,
					 const char* caller)
{
	// Recorded before the checks below, so a call that is then refused still appears in the
	// recording.
	if (kvRecording* recording = kvGetJointRecorder(jointId))
	{
		record(recording, jointId, value);
	}
	kvJointSim* sim = kvGetJointSimToSet(jointId, type, value, caller);
	if (sim != nullptr)
	{
		// field is a byte offset into kvJointSim and must be that of a float belonging to the
		// given type. Nothing here can check it.
		memcpy((char*)sim + field, &value, sizeof(float));
	}
}

// The vector counterpart of kvSetJointFloat. It does its own finite test, because
// kvGetJointSimToSet takes a single float, and a refused vector leaves the old value in place.
void kvSetJointVec3(kvJointId jointId, kvJointType type, size_t field, kvVec3 value, kvRecordJointVec3Fcn* record,
					const char* caller)
{
	if (kvRecording* recording = kvGetJointRecorder(jointId))
	{
		record(recording, jointId, value);
	}
	kvJointSim* sim = kvGetJointSimCheckType(jointId, type, caller);
	if (sim == nullptr)
	{
		return;
	}
	if (kvIsValidVec3(value) == false)
	{
		kvLog("%s: the velocity is not finite", caller);
		return;
	}
	memcpy((char*)sim + field, &value, sizeof(kvVec3));
}

// Sets a bool at a byte offset and clears the feature's accumulated impulses when the value
// changes. The impulses argument gives the byte offset of the first one and how many floats follow
// it.
void kvEnableJointFeature(kvJointId jointId, kvJointType type, size_t field, bool flag, kvJointImpulses impulses,
						  kvRecordJointFlagFcn* record, const char* caller)
{
	if (kvRecording* recording = kvGetJointRecorder(jointId))
	{
		record(recording, jointId, flag);
	}
	kvJointSim* sim = kvGetJointSimCheckType(jointId, type, caller);
	if (sim == nullptr)
	{
		return;
	}
	bool* current = (bool*)((char*)sim + field);
	// An impulse gathered before the switch would otherwise be applied by the next warm start as a
	// kick. Repeating the current value keeps the impulses, so a caller may set the flag every
	// frame without losing warm starting.
	if (*current != flag)
	{
		memset((char*)sim + impulses.offset, 0, impulses.count * sizeof(float));
	}
	*current = flag;
}

// Returns zero when the handle is dead or of another type, which a caller cannot tell apart from a
// stored zero except by the log.
float kvGetJointFloat(kvJointId jointId, kvJointType type, size_t field, const char* caller)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, type, caller);
	float value = 0.0f;
	if (sim != nullptr)
	{
		memcpy(&value, (const char*)sim + field, sizeof(float));
	}
	return value;
}

kvVec3 kvGetJointVec3(kvJointId jointId, kvJointType type, size_t field, const char* caller)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, type, caller);
	kvVec3 value = kvVec3_zero;
	if (sim != nullptr)
	{
		memcpy(&value, (const char*)sim + field, sizeof(kvVec3));
	}
	return value;
}

// The null test comes first, so a dead handle reads as false without touching the record.
bool kvGetJointFlag(kvJointId jointId, kvJointType type, size_t field, const char* caller)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, type, caller);
	return sim != nullptr && *((const bool*)((const char*)sim + field));
}

// The index is stored plus one, so slot 0 becomes index 1 and index 0 is left free for the null
// handle.
kvJointId kvMakeJointId(kvWorld* world, const kvJoint* joint)
{
	return kvJointId{ joint->jointId + 1, world->worldId, joint->generation };
}

// Creation

bool kvCheckJointDef(kvWorldId worldId, const kvJointDef* def, const char* caller, kvWorld** worldOut)
{
	// The tests form one chain, and the first failure names the problem. The order matters: the
	// world must be live before its id is compared, the definition non-null before its marker is
	// read, and the bodies in the same world before their indices can show that they are the same
	// body.
	const char* problem = nullptr;
	kvWorld* world = kvGetLiveWorld(worldId);
	if (world == nullptr)
	{
		problem = "worldId is not a live world";
	}
	else if (def == nullptr)
	{
		problem = "the definition is null";
	}
	else if (def->marker != KV_SECRET_COOKIE)
	{
		problem = "the definition was not made by its default function";
	}
	else if (kvBody_IsValid(def->bodyIdA) == false || kvBody_IsValid(def->bodyIdB) == false)
	{
		problem = "bodyIdA or bodyIdB is not a live body";
	}
	else if (def->bodyIdA.world0 != world->worldId || def->bodyIdB.world0 != world->worldId)
	{
		problem = "a body belongs to another world";
	}
	else if (def->bodyIdA.index1 == def->bodyIdB.index1)
	{
		problem = "bodyIdA and bodyIdB are the same body";
	}
	else if (kvIsValidTransform(def->localFrameA) == false || kvIsValidTransform(def->localFrameB) == false)
	{
		problem = "a local frame is not finite with a unit rotation";
	}
	else if (kvIsValidFloat(def->constraintHertz) == false || kvIsValidFloat(def->constraintDampingRatio) == false ||
			 kvIsValidFloat(def->drawScale) == false)
	{
		problem = "constraint tuning or drawScale is not finite";
	}
	else if (def->forceThreshold != def->forceThreshold || def->torqueThreshold != def->torqueThreshold)
	{
		// NaN is the one value not equal to itself. Infinity passes, unlike in the finite tests
		// above, because an unreachable threshold is meaningful.
		problem = "a threshold is NaN";
	}
	if (problem != nullptr)
	{
		kvLog("%s: %s", caller, problem);
		return false;
	}
	// A locked world is a callback inside a step, not a caller error: refused quietly.
	if (world->locked)
	{
		return false;
	}
	*worldOut = world;
	return true;
}

// Appends a zeroed solver record to a set and points the joint at it. The index is read from the
// count before the append. Growth may move the array, so earlier record pointers into this set
// must not be kept.
static kvJointSim* kvAddJointToSet(kvWorld* world, kvJoint* joint, int32_t setIndex)
{
	kvSolverSet* set = world->solverSets.data + setIndex;
	joint->setIndex = setIndex;
	joint->colorIndex = -1;
	joint->localIndex = set->jointSims.count;
	return kvArrayAddZeroed(&set->jointSims, KV_JOINT_SIM_CAPACITY);
}

// Puts one end of the joint at the front of its body's list. If the head is 6 (joint 3, end 0) and
// joint 5 joins with end 1, the new key is 11: its nextKey becomes 6, joint 3's end 0 gets prevKey
// 11, and the head becomes 11.
static void kvPushJointEdge(kvWorld* world, kvJoint* joint, kvBody* body, int32_t edgeIndex)
{
	int32_t key = (joint->jointId << 1) | edgeIndex;
	kvJointEdge* edge = joint->edges + edgeIndex;
	edge->bodyId = body->id;
	edge->prevKey = -1;
	edge->nextKey = body->headJointKey;
	if (body->headJointKey != -1)
	{
		world->joints.data[body->headJointKey >> 1].edges[body->headJointKey & 1].prevKey = key;
	}
	body->headJointKey = key;
	body->jointCount += 1;
}

// Fills the part of the solver record that the joint types share; the typed part is left to the
// caller. Body ids come from the edges, so both kvPushJointEdge calls must run first.
static void kvFillJointSimHead(kvJointSim* sim, const kvJoint* joint, const kvJointDef* def, kvJointType type)
{
	sim->jointId = joint->jointId;
	sim->bodyIdA = joint->edges[0].bodyId;
	sim->bodyIdB = joint->edges[1].bodyId;
	sim->type = type;
	sim->localFrameA = def->localFrameA;
	sim->localFrameB = def->localFrameB;
	sim->constraintHertz = def->constraintHertz;
	sim->constraintDampingRatio = def->constraintDampingRatio;
	// A rigid setting to start with: no bias, full mass, no impulse decay. kvPrepareJoint replaces
	// it in a step.
	sim->constraintSoftness = kvSoftness{ 0.0f, 1.0f, 0.0f };
	sim->forceThreshold = def->forceThreshold;
	sim->torqueThreshold = def->torqueThreshold;
}

// Builds the joint record, links it to both bodies, and puts the solver record where the bodies'
// sets require. The definition must have passed kvCheckJointDef, since nothing is tested again
// here. The returned record has its common part filled, and the caller writes the typed part. Both
// returned pointers last only until their arrays next change.
kvJointSim* kvCreateJoint(kvWorld* world, const kvJointDef* def, kvJointType type, kvJoint** jointOut)
{
	kvBody* bodyA = kvGetBodyFullId(world, def->bodyIdA.index1);
	kvBody* bodyB = kvGetBodyFullId(world, def->bodyIdB.index1);

	// A sleeping set next to an awake body wakes before the joint exists, so the world is whole
	// at every step of the wake.
	bool anyDisabled = bodyA->setIndex == kv_disabledSet || bodyB->setIndex == kv_disabledSet;
	bool anyDynamic = bodyA->type == kvBodyType_dynamic || bodyB->type == kvBodyType_dynamic;
	bool anyAwake = bodyA->setIndex == kv_awakeSet || bodyB->setIndex == kv_awakeSet;
	// Sleeping sets are numbered from kv_firstSleepingSet upwards, so the larger index is the
	// sleeping set if either body is in one.
	int32_t maxSet = bodyA->setIndex > bodyB->setIndex ? bodyA->setIndex : bodyB->setIndex;
	if (anyDisabled == false && anyDynamic && anyAwake && maxSet >= kv_firstSleepingSet)
	{
		kvWakeSolverSet(world, maxSet);
	}

	int32_t jointId = kvAllocId(&world->jointIdPool);
	// An id equal to the count is a new slot, so the array grows by one. A smaller id is a freed
	// slot being reused, with its old generation still in it. The joint pointer is taken
	// afterwards because growth can move the array.
	if (jointId == world->joints.count)
	{
		kvArrayAddZeroed(&world->joints, 8);
	}
	kvJoint* joint = world->joints.data + jointId;
	joint->userData = def->userData;
	joint->setIndex = -1;
	joint->colorIndex = -1;
	joint->localIndex = -1;
	joint->jointId = jointId;
	joint->islandId = -1;
	joint->islandIndex = -1;
	joint->drawScale = def->drawScale;
	joint->type = type;
	// Tells this joint's handles from those of the slot's earlier owner. The counter has 16 bits
	// and wraps from 65535 to 0.
	joint->generation = (uint16_t)(joint->generation + 1);
	joint->collideConnected = def->collideConnected;

	kvPushJointEdge(world, joint, bodyA, 0);
	kvPushJointEdge(world, joint, bodyB, 1);

	kvJointSim* sim = nullptr;
	// Read again rather than reused from above, because waking a set changes the setIndex of its
	// bodies.
	int32_t setA = bodyA->setIndex;
	int32_t setB = bodyB->setIndex;
	// One disabled body is enough to park the joint in the disabled set, whatever the state of the
	// other.
	if (setA == kv_disabledSet || setB == kv_disabledSet)
	{
		sim = kvAddJointToSet(world, joint, kv_disabledSet);
		kvFillJointSimHead(sim, joint, def, type);
	}
	else if (anyDynamic)
	{
		// With neither body awake or disabled, the larger index picks the sleeping set over the
		// static one, so a joint from a sleeping body to the static ground sleeps along with that
		// body.
		maxSet = setA > setB ? setA : setB;
		if (setA == kv_awakeSet || setB == kv_awakeSet)
		{
			// Set before the graph call, which places the record in a colour. kvGetJointSim relies
			// on this value to look there.
			joint->setIndex = kv_awakeSet;
			sim = kvCreateJointInGraph(world, joint);
			kvFillJointSimHead(sim, joint, def, type);
		}
		else
		{
			// The record is whole before a merge moves it, so the merge reads this joint's own id.
			sim = kvAddJointToSet(world, joint, maxSet);
			kvFillJointSimHead(sim, joint, def, type);
			// The joint now ties two sleeping groups together, and they have to wake as one, so
			// their sets are merged. The merge moves records, hence the fresh lookup.
			if (setA >= kv_firstSleepingSet && setB >= kv_firstSleepingSet && setA != setB)
			{
				kvMergeSolverSets(world, setA, setB);
				sim = kvGetJointSim(world, joint);
			}
		}
	}
	else
	{
		// Neither body is dynamic, so the joint has nothing to move, and its record is kept out of
		// the solver's way with the static set.
		sim = kvAddJointToSet(world, joint, kv_staticSet);
		kvFillJointSimHead(sim, joint, def, type);
	}

	// Joints stored in the static or disabled set keep islandId -1, since they do not tie moving
	// bodies together.
	if (joint->setIndex > kv_disabledSet)
	{
		kvLinkJoint(world, joint);
		// Linking may wake a set and move the record.
		sim = kvGetJointSim(world, joint);
	}
	kvValidateSolverSets(world);
	*jointOut = joint;
	return sim;
}

kvJointId kvCreateFilterJoint(kvWorldId worldId, const kvFilterJointDef* def)
{
	kvWorld* world = nullptr;
	// Taking the address of base through a null definition would be undefined, so null is passed
	// on for kvCheckJointDef to report.
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, "kvCreateFilterJoint", &world) == false)
	{
		return kv_nullJointId;
	}
	kvJoint* joint = nullptr;
	kvCreateJoint(world, &def->base, kv_filterJoint, &joint);
	kvJointId jointId = kvMakeJointId(world, joint);
	// Written after creation because the recording also stores the id that came out.
	if (world->recorder) kvRecWriteRet_CreateFilterJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

void kvDestroyJoint(kvJointId jointId, bool wakeBodies)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvDestroyJoint");
	// Recorded on the same conditions under which the joint is destroyed below, so a call refused
	// by a locked world leaves no trace in the recording.
	if (joint != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_DestroyJoint(world->recorder, jointId, wakeBodies);
	}
	if (joint == nullptr || world->locked)
	{
		return;
	}
	kvDestroyJointInternal(world, joint, wakeBodies);
}

// Common operations

kvJointType kvJoint_GetType(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetType");
	// kv_jointTypeCount is not a real type, so it can stand for a dead handle.
	return joint != nullptr ? joint->type : kv_jointTypeCount;
}

kvBodyId kvJoint_GetBodyA(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetBodyA");
	return joint != nullptr ? kvMakeBodyId(world, joint->edges[0].bodyId) : kv_nullBodyId;
}

kvBodyId kvJoint_GetBodyB(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetBodyB");
	return joint != nullptr ? kvMakeBodyId(world, joint->edges[1].bodyId) : kv_nullBodyId;
}

kvWorldId kvJoint_GetWorld(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetWorld");
	return joint != nullptr ? kvMakeWorldId(world) : kv_nullWorldId;
}

// Shared by both frame setters; which is 0 for body A and 1 for body B. The call is recorded
// before the frame is checked. It neither wakes the bodies nor looks at the world lock.
static void kvSetLocalFrame(kvJointId jointId, kvTransform frame, int32_t which, const char* caller)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, caller);
	if (joint != nullptr && world->recorder)
	{
		(which == 0 ? kvRecWrite_JointSetLocalFrameA : kvRecWrite_JointSetLocalFrameB)(world->recorder, jointId, frame);
	}
	if (joint == nullptr)
	{
		return;
	}
	if (kvIsValidTransform(frame) == false)
	{
		kvLog("%s: the frame is not finite with a unit rotation", caller);
		return;
	}
	kvJointSim* sim = kvGetJointSim(world, joint);
	*(which == 0 ? &sim->localFrameA : &sim->localFrameB) = frame;
}

void kvJoint_SetLocalFrameA(kvJointId jointId, kvTransform frame)
{
	kvSetLocalFrame(jointId, frame, 0, "kvJoint_SetLocalFrameA");
}

void kvJoint_SetLocalFrameB(kvJointId jointId, kvTransform frame)
{
	kvSetLocalFrame(jointId, frame, 1, "kvJoint_SetLocalFrameB");
}

kvTransform kvJoint_GetLocalFrameA(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetLocalFrameA");
	return joint != nullptr ? kvGetJointSim(world, joint)->localFrameA : kvTransform_identity;
}

kvTransform kvJoint_GetLocalFrameB(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetLocalFrameB");
	return joint != nullptr ? kvGetJointSim(world, joint)->localFrameB : kvTransform_identity;
}

// Switches contacts between the joined bodies on or off. Turning them off removes existing
// contacts at once; turning them on just queues shapes, and the contacts come back with a later
// pair update.
void kvJoint_SetCollideConnected(kvJointId jointId, bool shouldCollide)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_SetCollideConnected");
	if (joint != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_JointSetCollideConnected(world->recorder, jointId, shouldCollide);
	}
	if (joint == nullptr || world->locked || joint->collideConnected == shouldCollide)
	{
		return;
	}
	joint->collideConnected = shouldCollide;
	kvBody* bodyA = world->bodies.data + joint->edges[0].bodyId;
	kvBody* bodyB = world->bodies.data + joint->edges[1].bodyId;
	if (shouldCollide == false)
	{
		// Existing contacts between the two go at once, without waking them.
		kvBody* body = bodyA->contactCount < bodyB->contactCount ? bodyA : bodyB;
		int32_t otherId = body == bodyA ? bodyB->id : bodyA->id;
		// A contact between the two bodies is on both their lists, so walking the shorter one
		// finds them all.
		int32_t key = body->headContactKey;
		while (key != -1)
		{
			kvContact* contact = world->contacts.data + (key >> 1);
			// The next key is read before the contact can be destroyed, since destruction takes it
			// out of this list. The low bit of the key tells which of the contact's two edges
			// belongs to this body.
			key = contact->edges[key & 1].nextKey;
			int32_t other = contact->edges[0].bodyId == body->id ? contact->edges[1].bodyId : contact->edges[0].bodyId;
			if (other == otherId)
			{
				kvDestroyContact(world, contact, false);
			}
		}
		kvValidateSolverSets(world);
		return;
	}
	// The next pair update finds the pairs again.
	kvBody* body = bodyA->shapeCount < bodyB->shapeCount ? bodyA : bodyB;
	// A pair between the bodies has one shape on each, so queuing the shapes of the body with
	// fewer of them is enough to find it again.
	for (int32_t shapeId = body->headShapeId; shapeId != -1; shapeId = world->shapes.data[shapeId].nextShapeId)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		// A key of -1 means the shape has no broad-phase proxy, so there is nothing to queue.
		if (shape->proxyKey != -1)
		{
			kvBufferMove(&world->broadPhase, shape->proxyKey);
		}
	}
}

bool kvJoint_GetCollideConnected(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetCollideConnected");
	return joint != nullptr && joint->collideConnected;
}

void kvJoint_SetUserData(kvJointId jointId, void* userData)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_SetUserData");
	if (joint != nullptr)
	{
		joint->userData = userData;
	}
}

void* kvJoint_GetUserData(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetUserData");
	return joint != nullptr ? joint->userData : nullptr;
}

void kvJoint_WakeBodies(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_WakeBodies");
	if (joint != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_JointWakeBodies(world->recorder, jointId);
	}
	if (joint == nullptr || world->locked)
	{
		return;
	}
	// The lock is held while the bodies wake, so calls that test it return without changing the
	// world in the middle. The early return above guarantees it was clear, so false is the right
	// value to restore.
	world->locked = true;
	kvWakeBody(world, world->bodies.data + joint->edges[0].bodyId);
	kvWakeBody(world, world->bodies.data + joint->edges[1].bodyId);
	world->locked = false;
}

// Stores the tuning as given, with the cap and softness worked out at the next kvPrepareJoint.
// Negative values pass the finite test; kvMakeJointSoftness deals with them.
void kvJoint_SetConstraintTuning(kvJointId jointId, float hertz, float dampingRatio)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_SetConstraintTuning");
	if (joint != nullptr && world->recorder)
	{
		kvRecWrite_JointSetConstraintTuning(world->recorder, jointId, hertz, dampingRatio);
	}
	if (joint == nullptr)
	{
		return;
	}
	if (kvIsValidFloat(hertz) == false || kvIsValidFloat(dampingRatio) == false)
	{
		kvLog("kvJoint_SetConstraintTuning: hertz or dampingRatio is not finite");
		return;
	}
	kvJointSim* sim = kvGetJointSim(world, joint);
	sim->constraintHertz = hertz;
	sim->constraintDampingRatio = dampingRatio;
}

void kvJoint_GetConstraintTuning(kvJointId jointId, float* hertz, float* dampingRatio)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetConstraintTuning");
	// On failure neither output is written, so callers should give their variables a value first.
	// The inner test avoids a second message for a dead handle, which the lookup has already
	// logged.
	if (joint == nullptr || hertz == nullptr || dampingRatio == nullptr)
	{
		if (joint != nullptr)
		{
			kvLog("kvJoint_GetConstraintTuning: an output pointer is null");
		}
		return;
	}
	kvJointSim* sim = kvGetJointSim(world, joint);
	*hertz = sim->constraintHertz;
	*dampingRatio = sim->constraintDampingRatio;
}

// Thresholds may be infinite (never reached); NaN is refused.
static void kvSetThreshold(kvJointId jointId, float value, bool torque, const char* caller)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, caller);
	if (joint != nullptr && world->recorder)
	{
		(torque ? kvRecWrite_JointSetTorqueThreshold : kvRecWrite_JointSetForceThreshold)(world->recorder, jointId, value);
	}
	if (joint == nullptr)
	{
		return;
	}
	if (value != value)
	{
		kvLog("%s: the threshold is NaN", caller);
		return;
	}
	kvJointSim* sim = kvGetJointSim(world, joint);
	*(torque ? &sim->torqueThreshold : &sim->forceThreshold) = value;
}

void kvJoint_SetForceThreshold(kvJointId jointId, float threshold)
{
	kvSetThreshold(jointId, threshold, false, "kvJoint_SetForceThreshold");
}

void kvJoint_SetTorqueThreshold(kvJointId jointId, float threshold)
{
	kvSetThreshold(jointId, threshold, true, "kvJoint_SetTorqueThreshold");
}

// A dead handle gives 0, whereas a joint left at its defaults gives FLT_MAX.
float kvJoint_GetForceThreshold(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetForceThreshold");
	return joint != nullptr ? kvGetJointSim(world, joint)->forceThreshold : 0.0f;
}

float kvJoint_GetTorqueThreshold(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetTorqueThreshold");
	return joint != nullptr ? kvGetJointSim(world, joint)->torqueThreshold : 0.0f;
}

// Hands over to the joint type, which works out the force from its own record. Parallel and filter
// joints hold no position, so they fall to the default and report zero.
kvVec3 kvJoint_GetConstraintForce(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetConstraintForce");
	if (joint == nullptr)
	{
		return kvVec3_zero;
	}
	kvJointSim* sim = kvGetJointSim(world, joint);
	switch (sim->type)
	{
		case kv_distanceJoint:
			return kvGetDistanceJointForce(world, sim);
		case kv_motorJoint:
			return kvGetMotorJointForce(world, sim);
		case kv_prismaticJoint:
			return kvGetPrismaticJointForce(world, sim);
		case kv_revoluteJoint:
			return kvGetRevoluteJointForce(world, sim);
		case kv_sphericalJoint:
			return kvGetSphericalJointForce(world, sim);
		case kv_weldJoint:
			return kvGetWeldJointForce(world, sim);
		case kv_wheelJoint:
			return kvGetWheelJointForce(world, sim);
		default:
			return kvVec3_zero;
	}
}

// The counterpart of the force query. Distance and filter joints do not resist rotation and report
// zero.
kvVec3 kvJoint_GetConstraintTorque(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetConstraintTorque");
	if (joint == nullptr)
	{
		return kvVec3_zero;
	}
	kvJointSim* sim = kvGetJointSim(world, joint);
	switch (sim->type)
	{
		case kv_parallelJoint:
			return kvGetParallelJointTorque(world, sim);
		case kv_motorJoint:
			return kvGetMotorJointTorque(world, sim);
		case kv_prismaticJoint:
			return kvGetPrismaticJointTorque(world, sim);
		case kv_revoluteJoint:
			return kvGetRevoluteJointTorque(world, sim);
		case kv_sphericalJoint:
			return kvGetSphericalJointTorque(world, sim);
		case kv_weldJoint:
			return kvGetWeldJointTorque(world, sim);
		case kv_wheelJoint:
			return kvGetWheelJointTorque(world, sim);
		default:
			return kvVec3_zero;
	}
}

// The two anchors in world space from the bodies' current transforms.
static void kvGetJointAnchors(kvWorld* world, const kvJointSim* sim, kvVec3* pA, kvVec3* pB)
{
	kvTransform xfA = kvGetBodyTransform(world, sim->bodyIdA);
	kvTransform xfB = kvGetBodyTransform(world, sim->bodyIdB);
	*pA = kvTransformPoint(xfA, sim->localFrameA.p);
	*pB = kvTransformPoint(xfB, sim->localFrameB.p);
}

// Reports how far the anchors are from where the joint should hold them, as a length. Freedom the
// joint allows does not count as error, so springs and ranges inside their limits give zero.
float kvJoint_GetLinearSeparation(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetLinearSeparation");
	if (joint == nullptr)
	{
		return 0.0f;
	}
	kvJointSim* sim = kvGetJointSim(world, joint);
	kvVec3 pA, pB;
	kvGetJointAnchors(world, sim, &pA, &pB);
	float length = kvLength(kvSub(pB, pA));
	switch (sim->type)
	{
		case kv_distanceJoint:
		{
			const kvDistanceJoint* d = &sim->distanceJoint;
			// Without a spring the joint is a rod, and being too short counts the same as too
			// long: length 2 with anchors 2.3 or 1.7 apart gives 0.3.
			if (d->enableSpring == false)
			{
				return kvAbsFloat(length - d->length);
			}
			if (d->enableLimit == false)
			{
				return 0.0f;
			}
			// With limits 1 and 3, a distance of 0.6 gives 0.4, a distance of 3.5 gives 0.5, and
			// anything between the limits gives 0.
			if (length < d->minLength)
			{
				return d->minLength - length;
			}
			return length > d->maxLength ? length - d->maxLength : 0.0f;
		}
		case kv_prismaticJoint:
			return kvGetPrismaticJointSeparation(world, sim);
		case kv_revoluteJoint:
		case kv_sphericalJoint:
			return length;
		case kv_weldJoint:
			// Zero hertz marks a rigid weld. A soft one is meant to stretch, so its offset is not
			// an error.
			return sim->weldJoint.linearHertz == 0.0f ? length : 0.0f;
		case kv_wheelJoint:
			return kvGetWheelJointSeparation(world, sim);
		default:
			// Parallel, filter and motor joints hold no position.
			return 0.0f;
	}
}

// Reports, in radians, how far the relative rotation of the bodies strays from what the joint type
// allows. Types that do not constrain rotation return zero.
float kvJoint_GetAngularSeparation(kvJointId jointId)
{
	kvWorld* world = nullptr;
	kvJoint* joint = kvGetJointToUse(&world, jointId, "kvJoint_GetAngularSeparation");
	if (joint == nullptr)
	{
		return 0.0f;
	}
	kvJointSim* sim = kvGetJointSim(world, joint);
	kvQuat qA = kvGetBodyTransform(world, sim->bodyIdA).q;
	kvQuat qB = kvGetBodyTransform(world, sim->bodyIdB).q;
	// The rotation of body B as seen from body A.
	kvQuat q = kvInvMulQuat(qA, qB);
	// For a unit quaternion, full is the squared sine of half the rotation angle, and swing is the
	// share of it about x and y. A quarter turn about x is (0.707, 0, 0, 0.707), so 2 *
	// atan2(0.707, 0.707) gives 1.571 for both. The same turn about z gives a swing of zero.
	float swing = q.x * q.x + q.y * q.y;
	float full = swing + q.z * q.z;
	switch (sim->type)
	{
		case kv_parallelJoint:
			return 2.0f * kvAtan2(sqrtf(swing), q.w);
		case kv_prismaticJoint:
			return 2.0f * kvAtan2(sqrtf(full), q.w);
		case kv_revoluteJoint:
		{
			const kvRevoluteJoint* r = &sim->revoluteJoint;
			if (r->enableLimit)
			{
				// q and -q are the same rotation. Taking the one with w not negative keeps the
				// twist between -pi and pi: z = 0.707 with w = -0.707 would read as 4.71, but
				// flipped it reads as -1.57, which can be compared with the limits.
				kvQuat t = q.w < 0.0f ? kvQuat{ -q.x, -q.y, -q.z, -q.w } : q;
				float twist = 2.0f * kvAtan2(t.z, t.w);
				if (twist < r->lowerAngle || twist > r->upperAngle)
				{
					return 2.0f * kvAtan2(sqrtf(full), q.w);
				}
			}
			return 2.0f * kvAtan2(sqrtf(swing), q.w);
		}
		case kv_sphericalJoint:
		{
			const kvSphericalJoint* s = &sim->sphericalJoint;
			float separation = 0.0f;
			if (s->enableConeLimit)
			{
				// The angle between the two z axes. Putting z and w together in the second
				// argument cancels the twist, so turning about z does not change the cone angle.
				float cone = 2.0f * kvAtan2(sqrtf(swing), sqrtf(q.z * q.z + q.w * q.w));
				// Only the excess over the limit counts. A cone of 0.5 against 0.3 adds 0.2, and a
				// twist of 1.0 against an upper limit of 0.8 adds another 0.2, for 0.4 in total.
				separation += kvMaxFloat(0.0f, cone - s->coneAngle);
			}
			if (s->enableTwistLimit)
			{
				kvQuat t = q.w < 0.0f ? kvQuat{ -q.x, -q.y, -q.z, -q.w } : q;
				float twist = 2.0f * kvAtan2(t.z, t.w);
				separation += kvMaxFloat(0.0f, s->lowerTwistAngle - twist) + kvMaxFloat(0.0f, twist - s->upperTwistAngle);
			}
			return separation;
		}
		case kv_weldJoint:
			return sim->weldJoint.angularHertz == 0.0f ? 2.0f * kvAtan2(sqrtf(full), q.w) : 0.0f;
		default:
			// The other types join here with their data.
			return 0.0f;
	}
}

// Solver dispatch

kvBodyState* kvGetJointBodyState(kvStepContext* context, int32_t index, kvBodyState* dummy)
{
	// An index of -1 marks a body with no entry in the state array. The caller's dummy is reset
	// and returned instead, so joint solvers can read two states without branching on a missing
	// one.
	if (index == -1)
	{
		*dummy = kvMakeBodyState(0);
		return dummy;
	}
	return context->states + kvStateIndex(context, index);
}

// Writes the solved velocities back, but just to bodies flagged dynamic. Solvers can therefore
// compute both sides alike, and a joint still cannot change the velocity of a kinematic body or a
// dummy.
void kvStoreJointVelocities(kvBodyState* stateA, kvBodyState* stateB, kvVec3 vA, kvVec3 wA, kvVec3 vB, kvVec3 wB)
{
	if (stateA->flags & kvBodyFlag_isDynamic)
	{
		stateA->linearVelocity = vA;
		stateA->angularVelocity = wA;
	}
	if (stateB->flags & kvBodyFlag_isDynamic)
	{
		stateB->linearVelocity = vB;
		stateB->angularVelocity = wB;
	}
}

// Chooses the terms of a one-sided limit row, where c is the distance left before the limit and is
// negative once it is passed. Past the limit without useBias, the defaults remain: a rigid row
// that stops further movement but does not push back.
void kvGetJointLimitTerms(const kvJointSim* sim, float c, float inv_h, bool useBias, float* bias, float* massScale,
						  float* impulseScale)
{
	*bias = 0.0f;
	*massScale = 1.0f;
	*impulseScale = 0.0f;
	// The limit is not reached yet, so the bias lets the gap close within this step but no
	// further. With c = 0.02 and inv_h = 240 the row permits an approach speed of 4.8.
	if (c > 0.0f)
	{
		*bias = c * inv_h;
	}
	else if (useBias)
	{
		*bias = c * sim->constraintSoftness.biasRate;
		*massScale = sim->constraintSoftness.massScale;
		*impulseScale = sim->constraintSoftness.impulseScale;
	}
}

// Solves the three rows that hold two anchors together, as one 3 by 3 block. It updates the
// accumulated impulse and both bodies' velocities in place, with equal and opposite impulses. mA,
// mB, iA and iB are inverse masses and inverse inertias, so zero leaves that body unmoved.
void kvSolveJointPoint(const kvBodyState* stateA, const kvBodyState* stateB, kvVec3 localAnchorA, kvVec3 localAnchorB,
					   kvVec3 deltaCenter, bool soft, kvSoftness softness, float mA, float mB, kvMatrix3 iA,
					   kvMatrix3 iB, kvVec3* linearImpulse, kvVec3* vA, kvVec3* wA, kvVec3* vB, kvVec3* wB)
{
	// The anchor arms are turned by the rotation gathered since preparation, so they stay current
	// as the bodies move without preparing the joint again.
	kvVec3 rA = kvRotateVector(stateA->deltaRotation, localAnchorA);
	kvVec3 rB = kvRotateVector(stateB->deltaRotation, localAnchorB);
	kvVec3 bias = kvVec3_zero;
	float massScale = 1.0f, impulseScale = 0.0f;
	if (soft)
	{
		kvVec3 dcA = stateA->deltaPosition, dcB = stateB->deltaPosition;
		// Current anchor offset: the offset of the centres at preparation, plus how far the
		// centres have moved relative to each other, plus the difference of the turned arms.
		kvVec3 c = kvAdd(kvAdd(kvSub(dcB, dcA), kvSub(rB, rA)), deltaCenter);
		bias = kvMulSV(softness.biasRate, c);
		massScale = softness.massScale;
		impulseScale = softness.impulseScale;
	}
	// Relative velocity of the two anchor points, B minus A, plus the speed wanted to close the
	// gap. The impulse aims to bring this sum to zero.
	kvVec3 cdot = kvAdd(kvSub(kvAdd(*vB, kvCross(*wB, rB)), kvAdd(*vA, kvCross(*wA, rA))), bias);

	kvMatrix3 sA = kvJointSkew(rA), sB = kvJointSkew(rB);
	float m = mA + mB;
	// The effective mass matrix: the summed inverse masses on the diagonal, then for each body the
	// term that tells how much an impulse at its anchor turns it.
	kvMatrix3 k = { { m, 0.0f, 0.0f }, { 0.0f, m, 0.0f }, { 0.0f, 0.0f, m } };
	k = kvAddMM(k, kvMulMM(kvTransposeMatrix(sA), kvMulMM(iA, sA)));
	k = kvAddMM(k, kvMulMM(kvTransposeMatrix(sB), kvMulMM(iB, sB)));
	// The matrix is singular when neither body can respond, for example with zero inverse masses
	// and inertias. Solving would divide by zero, so the velocity part of the impulse is dropped.
	kvVec3 x = kvAbsFloat(kvDeterminant(k)) > KV_JOINT_SINGULAR ? kvSolve3(k, cdot) : kvVec3_zero;
	// The second term bleeds off part of the accumulated impulse, which is what makes the row
	// soft. On one axis with scales 0.9 and 0.1, x = 2 and an accumulated 5, the change is -1.8 -
	// 0.5 = -2.3, leaving 2.7.
	kvVec3 impulse = kvSub(kvMulSV(-massScale, x), kvMulSV(impulseScale, *linearImpulse));
	*linearImpulse = kvAdd(*linearImpulse, impulse);
	*vA = kvMulSub(*vA, mA, impulse);
	*wA = kvSub(*wA, kvMulMV(iA, kvCross(rA, impulse)));
	*vB = kvMulAdd(*vB, mB, impulse);
	*wB = kvAdd(*wB, kvMulMV(iB, kvCross(rB, impulse)));
}

// First stage of a joint in a step: refreshes the shared softness, then runs the type's own
// preparation. The softness has to come first so that the type's code and the later solve read
// this step's value.
void kvPrepareJoint(kvJointSim* sim, kvStepContext* context)
{
	// A constraint stiffer than a quarter of the step rate cannot be followed by the steps. At 240
	// steps per second the cap is 60 Hz, so the default passes unchanged; at 60 it drops to 15 Hz.
	float hertz = kvMinFloat(sim->constraintHertz, 0.25f * context->inv_h);
	sim->constraintSoftness = kvMakeJointSoftness(hertz, sim->constraintDampingRatio, context->h);
	switch (sim->type)
	{
		case kv_distanceJoint:
			kvPrepareDistanceJoint(sim, context);
			break;
		case kv_parallelJoint:
			kvPrepareParallelJoint(sim, context);
			break;
		case kv_motorJoint:
			kvPrepareMotorJoint(sim, context);
			break;
		case kv_prismaticJoint:
			kvPreparePrismaticJoint(sim, context);
			break;
		case kv_revoluteJoint:
			kvPrepareRevoluteJoint(sim, context);
			break;
		case kv_sphericalJoint:
			kvPrepareSphericalJoint(sim, context);
			break;
		case kv_weldJoint:
			kvPrepareWeldJoint(sim, context);
			break;
		case kv_wheelJoint:
			kvPrepareWheelJoint(sim, context);
			break;
		default:
			// Filter joints have no rows; the other types join here with their solvers.
			break;
	}
}

// Applies the impulses kept from earlier solving, so the solver starts near its last answer. It
// must follow kvPrepareJoint, which sets up what the rows need.
void kvWarmStartJoint(kvJointSim* sim, kvStepContext* context)
{
	switch (sim->type)
	{
		case kv_distanceJoint:
			kvWarmStartDistanceJoint(sim, context);
			break;
		case kv_parallelJoint:
			kvWarmStartParallelJoint(sim, context);
			break;
		case kv_motorJoint:
			kvWarmStartMotorJoint(sim, context);
			break;
		case kv_prismaticJoint:
			kvWarmStartPrismaticJoint(sim, context);
			break;
		case kv_revoluteJoint:
			kvWarmStartRevoluteJoint(sim, context);
			break;
		case kv_sphericalJoint:
			kvWarmStartSphericalJoint(sim, context);
			break;
		case kv_weldJoint:
			kvWarmStartWeldJoint(sim, context);
			break;
		case kv_wheelJoint:
			kvWarmStartWheelJoint(sim, context);
			break;
		default:
			break;
	}
}

// One solver iteration. useBias selects passes that also correct position error; parallel and
// motor joints take no such flag and solve alike in both kinds of pass.
void kvSolveJoint(kvJointSim* sim, kvStepContext* context, bool useBias)
{
	switch (sim->type)
	{
		case kv_distanceJoint:
			kvSolveDistanceJoint(sim, context, useBias);
			break;
		case kv_parallelJoint:
			kvSolveParallelJoint(sim, context);
			break;
		case kv_motorJoint:
			kvSolveMotorJoint(sim, context);
			break;
		case kv_prismaticJoint:
			kvSolvePrismaticJoint(sim, context, useBias);
			break;
		case kv_revoluteJoint:
			kvSolveRevoluteJoint(sim, context, useBias);
			break;
		case kv_sphericalJoint:
			kvSolveSphericalJoint(sim, context, useBias);
			break;
		case kv_weldJoint:
			kvSolveWeldJoint(sim, context, useBias);
			break;
		case kv_wheelJoint:
			kvSolveWheelJoint(sim, context, useBias);
			break;
		default:
			break;
	}
}

// Turns accumulated impulses into average force and torque by multiplying with the inverse step:
// an impulse of 0.5 at inv_h = 240 is a force of 120. The results are magnitudes, without
// direction.
void kvGetJointReaction(kvWorld* world, const kvJointSim* sim, float* force, float* torque, float inv_h)
{
	(void)world;
	float linear = 0.0f;
	float angular = 0.0f;
	switch (sim->type)
	{
		case kv_distanceJoint:
		{
			const kvDistanceJoint* d = &sim->distanceJoint;
			// These impulses act along one line, so they are summed with their signs before taking
			// the magnitude. The upper limit pushes the opposite way to the lower one and is
			// subtracted.
			linear = kvAbsFloat(d->impulse + d->lowerImpulse - d->upperImpulse + d->motorImpulse);
			break;
		}
		case kv_prismaticJoint:
		{
			// The spring's share is left out of the reaction.
			const kvPrismaticJoint* p = &sim->prismaticJoint;
			float axial = p->motorImpulse + p->lowerImpulse - p->upperImpulse;
			// The two sideways impulses and the axial one are perpendicular, so they combine as a
			// vector length: 3 and 0 sideways with 4 along the axis give 5.
			linear = sqrtf(p->linearImpulse[0] * p->linearImpulse[0] + p->linearImpulse[1] * p->linearImpulse[1] +
						   axial * axial);
			angular = kvLength(p->angularImpulse);
			break;
		}
		case kv_revoluteJoint:
		{
			// The spring's impulse does not count towards breaking the joint.
			const kvRevoluteJoint* r = &sim->revoluteJoint;
			float axial = r->motorImpulse + r->lowerImpulse - r->upperImpulse;
			linear = kvLength(r->linearImpulse);
			angular = sqrtf(r->swingImpulse[0] * r->swingImpulse[0] + r->swingImpulse[1] * r->swingImpulse[1] +
							axial * axial);
			break;
		}
		case kv_sphericalJoint:
			linear = kvLength(sim->sphericalJoint.linearImpulse);
			angular = kvLength(kvGetSphericalJointAngularImpulse(world, sim));
			break;
		case kv_weldJoint:
			linear = kvLength(sim->weldJoint.linearImpulse);
			angular = kvLength(sim->weldJoint.angularImpulse);
			break;
		case kv_parallelJoint:
		{
			const float* swing = sim->parallelJoint.swingImpulse;
			angular = sqrtf(swing[0] * swing[0] + swing[1] * swing[1]);
			break;
		}
		case kv_motorJoint:
		{
			const kvMotorJoint* m = &sim->motorJoint;
			// Velocity drive and spring are added as vectors first, so two that oppose each other
			// cancel instead of adding up.
			linear = kvLength(kvAdd(m->linearVelocityImpulse, m->linearSpringImpulse));
			angular = kvLength(kvAdd(m->angularVelocityImpulse, m->angularSpringImpulse));
			break;
		}
		case kv_wheelJoint:
		{
			const kvWheelJoint* w = &sim->wheelJoint;
			// Unlike in the prismatic case, the suspension spring's impulse is part of the wheel's
			// axial load.
			float axial = w->springImpulse + w->lowerImpulse - w->upperImpulse;
			linear = sqrtf(w->perpImpulse[0] * w->perpImpulse[0] + w->perpImpulse[1] * w->perpImpulse[1] + axial * axial);
			angular = kvAbsFloat(w->spinImpulse);
			break;
		}
		default:
			break;
	}
	*force = linear * inv_h;
	*torque = angular * inv_h;
}

// Marks the joint in the worker's bit set when its reaction reaches a threshold.
static void kvTestJointThreshold(kvJointSim* sim, kvStepContext* context, int32_t workerIndex)
{
	// Cheap exit for joints with both thresholds at their default. The negated form treats
	// infinity the same way.
	if (!(sim->forceThreshold < FLT_MAX) && !(sim->torqueThreshold < FLT_MAX))
	{
		return;
	}
	kvWorld* world = context->world;
	kvBitSet* bits = &world->workerContexts.data[workerIndex].jointStateBitSet;
	// A bit set by an earlier pass is enough, so the reaction is not worked out again. The set
	// belongs to one worker, which lets workers mark joints without sharing memory.
	if (kvGetBit(bits, (uint32_t)sim->jointId))
	{
		return;
	}
	float force = 0.0f, torque = 0.0f;
	kvGetJointReaction(world, sim, &force, &torque, context->inv_h);
	// Reaching a threshold exactly counts, so a threshold of zero is met even by an unloaded
	// joint.
	if (force >= sim->forceThreshold || torque >= sim->torqueThreshold)
	{
		kvSetBit(bits, (uint32_t)sim->jointId);
	}
}

// Prepares a block of joints numbered across the colours laid end to end, so one block may span
// several colours. Preparation writes to the joint's own record, which is why it need not go
// colour by colour like the later stages.
void kvPrepareJoints_Block(uint64_t blockWord, kvStepContext* context)
{
	int32_t start = kvBlockStart(blockWord), count = kvBlockCount(blockWord);
	const kvColorSlice* slices = context->colorJointSlices;
	int32_t k = kvFindColorSlice(slices, start);
	for (int32_t g = start; g < start + count; ++g)
	{
		// A loop rather than a single test, because empty colours share their first index with the
		// next one. With firsts 0, 4, 4, 9, joint 4 moves k from 0 past the empty slice 1 to slice
		// 2. The slice array needs a closing entry after the last colour for this read.
		while (slices[k + 1].first <= g)
		{
			++k;
		}
		kvJointSim* sims = (kvJointSim*)slices[k].items;
		kvPrepareJoint(sims + (g - slices[k].first), context);
	}
}

// Here the block lies within one colour and its start is an offset into that colour. Joints of one
// colour do not share a dynamic body, so several workers can write velocities at once without
// locks.
void kvWarmStartJoints_Block(uint64_t blockWord, kvStepContext* context)
{
	kvGraphColor* color = context->graph->colors + kvBlockColor(blockWord);
	kvJointSim* sims = color->jointSims.data + kvBlockStart(blockWord);
	for (int32_t i = 0, n = kvBlockCount(blockWord); i < n; ++i)
	{
		kvWarmStartJoint(sims + i, context);
	}
}

void kvSolveJoints_Block(uint64_t blockWord, kvStepContext* context, bool useBias, int32_t workerIndex)
{
	kvGraphColor* color = context->graph->colors + kvBlockColor(blockWord);
	kvJointSim* sims = color->jointSims.data + kvBlockStart(blockWord);
	for (int32_t i = 0, n = kvBlockCount(blockWord); i < n; ++i)
	{
		kvSolveJoint(sims + i, context, useBias);
		// Thresholds are tested in the biased passes, where the joint carries its full corrective
		// load. The test follows the solve so that it sees the impulses just updated.
		if (useBias)
		{
			kvTestJointThreshold(sims + i, context, workerIndex);
		}
	}
}

// The overflow colour takes the joints that fitted no other colour. They may share bodies, so its
// three stages run as plain loops in array order instead of in blocks.
void kvPrepareJoints_Overflow(kvStepContext* context)
{
	kvGraphColor* color = context->graph->colors + KV_OVERFLOW_INDEX;
	for (int32_t i = 0; i < color->jointSims.count; ++i)
	{
		kvPrepareJoint(color->jointSims.data + i, context);
	}
}

void kvWarmStartJoints_Overflow(kvStepContext* context)
{
	kvGraphColor* color = context->graph->colors + KV_OVERFLOW_INDEX;
	for (int32_t i = 0; i < color->jointSims.count; ++i)
	{
		kvWarmStartJoint(color->jointSims.data + i, context);
	}
}

void kvSolveJoints_Overflow(kvStepContext* context, bool useBias)
{
	kvGraphColor* color = context->graph->colors + KV_OVERFLOW_INDEX;
	for (int32_t i = 0; i < color->jointSims.count; ++i)
	{
		kvSolveJoint(color->jointSims.data + i, context, useBias);
		// The overflow colour runs on the driving thread, worker 0; its joints raise events too.
		if (useBias)
		{
			kvTestJointThreshold(color->jointSims.data + i, context, 0);
		}
	}
}
