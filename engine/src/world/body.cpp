// Bodies: creation and destruction, the lookups from a body to its sim and state, its lists, the
// body-pair collision rule and the mass update.
#include "world/body.h"

#include "world/physics_world.h"
#include "recording/recording.h"

// Lookups

kvBody* kvGetBodyFullId(kvWorld* world, int32_t index1)
{
	// index1 counts from one, as in kvBodyId, so index1 = 1 reads record 0. There is no generation
	// check here: the caller must already know that the handle is live.
	KV_ASSERT(1 <= index1 && index1 <= world->bodies.count);
	return world->bodies.data + (index1 - 1);
}

// Stores the index plus one, which leaves index1 = 0 for a handle that names no body. The
// generation is copied from the record, so the handle stops matching once the record is given to
// another body.
kvBodyId kvMakeBodyId(kvWorld* world, int32_t bodyId)
{
	const kvBody* body = world->bodies.data + bodyId;
	return kvBodyId{ bodyId + 1, world->worldId, body->generation };
}

// The sim lives in the body's current solver set at localIndex. Adding to, removing from or moving
// between sets can relocate it, so the pointer must be fetched again after any wake, transfer,
// creation or destruction. The body must be live, as setIndex is used as an array index without a
// test for -1.
kvBodySim* kvGetBodySim(kvWorld* world, const kvBody* body)
{
	kvSolverSet* set = world->solverSets.data + body->setIndex;
	KV_ASSERT(0 <= body->localIndex && body->localIndex < set->bodySims.count);
	return set->bodySims.data + body->localIndex;
}

// Velocities exist only for awake bodies. Callers get null for a static, disabled or sleeping body
// and treat that as zero velocity or skip the write. The state shares its index with the sim, so
// localIndex serves both arrays.
kvBodyState* kvGetBodyState(kvWorld* world, const kvBody* body)
{
	if (body->setIndex != kv_awakeSet)
	{
		return nullptr;
	}
	kvSolverSet* set = world->solverSets.data + kv_awakeSet;
	KV_ASSERT(0 <= body->localIndex && body->localIndex < set->bodyStates.count);
	return set->bodyStates.data + body->localIndex;
}

kvTransform kvGetBodyTransform(kvWorld* world, int32_t bodyId)
{
	return kvGetBodySim(world, world->bodies.data + bodyId)->transform;
}

kvTransform kvGetBodyTransformQuick(kvWorld* world, const kvBody* body)
{
	return kvGetBodySim(world, body)->transform;
}

// The body record holds the lasting flags, and the sim and state carry copies. Every change to
// body->flags has to be followed by this call. The per-step bits are masked out, so a sync also
// clears them in both copies.
void kvSyncBodyFlags(kvWorld* world, const kvBody* body)
{
	uint32_t flags = body->flags & ~(uint32_t)kvBodyFlag_perStep;
	kvGetBodySim(world, body)->flags = flags;
	kvBodyState* state = kvGetBodyState(world, body);
	if (state != nullptr)
	{
		state->flags = flags;
	}
}

bool kvIsBodyAwake(kvWorld* world, const kvBody* body)
{
	KV_UNUSED(world);
	return body->setIndex == kv_awakeSet;
}

// Wakes the whole solver set, and with it every island that went to sleep together with this body.
// Static, disabled and already awake bodies return false. After true, the body's setIndex and
// localIndex have changed, so earlier sim pointers are stale.
bool kvWakeBody(kvWorld* world, const kvBody* body)
{
	if (body->setIndex >= kv_firstSleepingSet)
	{
		kvWakeSolverSet(world, body->setIndex);
		return true;
	}
	return false;
}

// Inside a locked step the sets must not move: the caller's body stays asleep.
bool kvWakeBodyWithLock(kvWorld* world, const kvBody* body)
{
	if (world->locked)
	{
		return false;
	}
	// Holding the lock while the set is moved makes any call that tests it back out. The flag was
	// false on entry, so clearing it afterwards restores the caller's state.
	world->locked = true;
	bool woke = kvWakeBody(world, body);
	world->locked = false;
	return woke;
}

// islandIndex 0 relies on the new island starting without bodies. The body must not belong to an
// island already, since the old membership would be overwritten without being removed.
void kvCreateIslandForBody(kvWorld* world, int32_t setIndex, kvBody* body)
{
	kvIsland* island = kvCreateIsland(world, setIndex);
	kvArrayPush(&island->bodyIds, body->id, KV_ISLAND_ARRAY_CAPACITY);
	body->islandId = island->islandId;
	body->islandIndex = 0;
}

// Removes only the membership. The callers destroy the body's contacts and destroy or unlink its
// joints first, because links left in the island would still refer to a body that is no longer in
// it.
void kvRemoveBodyFromIsland(kvWorld* world, kvBody* body)
{
	if (body->islandId == -1)
	{
		return;
	}
	kvIsland* island = world->islands.data + body->islandId;
	int32_t index = body->islandIndex;
	// The last id moves into the gap. Removing index 1 from [4, 7, 9] leaves [4, 9], so body 9
	// must learn that its islandIndex is now 1. A result of -1 means that the removed entry was
	// the last one and nothing moved.
	if (kvArrayRemoveSwap(&island->bodyIds, index) != -1)
	{
		world->bodies.data[island->bodyIds.data[index]].islandIndex = index;
	}
	// An island without bodies is not kept. A body that was alone in its island therefore takes
	// the island with it.
	if (island->bodyIds.count == 0)
	{
		kvDestroyIsland(world, island->islandId);
	}
	body->islandId = -1;
	body->islandIndex = -1;
}

// Every getter and setter of a body starts here, for thousands of bodies a frame: the handle is
// checked as kvBody_IsValid checks it, with the world looked up once.
kvBody* kvGetLiveBody(kvWorld** worldOut, kvBodyId bodyId)
{
	kvWorld* world = kvGetWorld(bodyId.world0);
	// The world must match the handle and be in use before its body array is read, and index1 must
	// lie in 1 to bodies.count. Only then is the record itself inspected.
	if (world->worldId != bodyId.world0 || world->inUse == false || bodyId.index1 < 1 ||
		world->bodies.count < bodyId.index1)
	{
		return nullptr;
	}
	kvBody* body = world->bodies.data + (bodyId.index1 - 1);
	// A destroyed record has setIndex -1. A record that was reused since has another generation.
	// Either one makes the handle stale. worldOut is written only on success, so callers must test
	// the body before they touch the world.
	if (body->setIndex == -1 || body->generation != bodyId.generation)
	{
		return nullptr;
	}
	*worldOut = world;
	return body;
}

// The variant for calls that change a body: a stale handle leaves a log line with the caller's
// name, where the plain getters fall back to a default in silence. It doesn't test the world lock;
// callers that need an unlocked world check that themselves.
kvBody* kvGetBodyToChange(kvWorld** worldOut, kvBodyId bodyId, const char* caller)
{
	kvBody* body = kvGetLiveBody(worldOut, bodyId);
	if (body == nullptr)
	{
		kvLog("%s: bodyId is not a live body", caller);
	}
	return body;
}

// Checks of values from outside

bool kvTakeRotation(kvQuat* rotation)
{
	// Three outcomes: a valid quaternion passes unchanged, one slightly off unit length is
	// normalised in place, and anything else returns false with the caller's value untouched.
	kvQuat q = *rotation;
	if (kvIsValidQuat(q))
	{
		return true;
	}
	if (kvIsValidFloat(q.x) == false || kvIsValidFloat(q.y) == false || kvIsValidFloat(q.z) == false ||
		kvIsValidFloat(q.w) == false)
	{
		return false;
	}
	// Rounding leaves a computed rotation within a hair of unit length; far off, the intended
	// rotation cannot be told.
	float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
	// The bounds apply to the squared length, so the length itself may be off by about one
	// percent. A length of 0.995 gives 0.990 and is normalised; a length of 0.9 gives 0.81 and is
	// refused.
	if (lengthSquared < 0.98f || 1.02f < lengthSquared)
	{
		return false;
	}
	*rotation = kvNormalizeQuat(q);
	return true;
}

// A checked copy of the definition, or false after one log line naming the field.
static bool kvCheckBodyDef(kvBodyDef* checked, const kvBodyDef* def)
{
	const char* problem = nullptr;
	if (def == nullptr)
	{
		kvLog("kvCreateBody: bodyDef is null");
		return false;
	}
	*checked = *def;
	// Read as an integer: a value outside the enumeration must not be loaded as one.
	int32_t type;
	memcpy(&type, &def->type, sizeof(type));
	// The first failing test names the problem, so one call logs at most one line. The rotation is
	// the one field that is repaired, and the repair goes into the copy; the caller's definition
	// stays as it was.
	if (def->defMarker != KV_SECRET_COOKIE)
	{
		problem = "bodyDef was not made by kvDefaultBodyDef";
	}
	else if (type < 0 || type >= (int32_t)kvBodyType_count)
	{
		problem = "bodyDef.type is not a body type";
	}
	else if (kvIsValidVec3(def->position) == false)
	{
		problem = "bodyDef.position is not finite";
	}
	else if (kvTakeRotation(&checked->rotation) == false)
	{
		problem = "bodyDef.rotation is not a unit quaternion";
	}
	else if (kvIsValidVec3(def->linearVelocity) == false)
	{
		problem = "bodyDef.linearVelocity is not finite";
	}
	else if (kvIsValidVec3(def->angularVelocity) == false)
	{
		problem = "bodyDef.angularVelocity is not finite";
	}
	else if (kvIsValidFloat(def->linearDamping) == false || def->linearDamping < 0.0f)
	{
		problem = "bodyDef.linearDamping is negative or not finite";
	}
	else if (kvIsValidFloat(def->angularDamping) == false || def->angularDamping < 0.0f)
	{
		problem = "bodyDef.angularDamping is negative or not finite";
	}
	else if (kvIsValidFloat(def->gravityScale) == false)
	{
		problem = "bodyDef.gravityScale is not finite";
	}
	else if (kvIsValidFloat(def->sleepThreshold) == false)
	{
		problem = "bodyDef.sleepThreshold is not finite";
	}
	if (problem != nullptr)
	{
		kvLog("kvCreateBody: %s", problem);
		return false;
	}
	return true;
}

// Creation and destruction

kvBodyId kvCreateBody(kvWorldId worldId, const kvBodyDef* userDef)
{
	// World and definition are checked before anything is allocated, so a refused call returns the
	// null id with no set, id or name to undo.
	kvWorld* world = kvGetWorldToChange(worldId, "kvCreateBody");
	kvBodyDef checkedDef;
	if (world == nullptr || kvCheckBodyDef(&checkedDef, userDef) == false)
	{
		return kv_nullBodyId;
	}
	const kvBodyDef* def = &checkedDef;

	world->locked = true;

	int32_t setId;
	// Order matters: disabled wins over the type, and a static body goes to the static set
	// whatever its sleep fields say. A body that may not sleep is created awake even when isAwake
	// is false.
	if (def->isEnabled == false)
	{
		setId = kv_disabledSet;
	}
	else if (def->type == kvBodyType_static)
	{
		setId = kv_staticSet;
	}
	else if (def->isAwake || def->enableSleep == false)
	{
		setId = kv_awakeSet;
	}
	else
	{
		// A body created asleep gets a set of its own.
		setId = kvAllocId(&world->solverSetIdPool);
		// The pool hands out either a freed id or the next unused one. An id equal to the array's
		// count has no record yet, so one is appended; a freed id reuses its old record. Body ids
		// below work the same way.
		if (setId == world->solverSets.count)
		{
			kvArrayAdd(&world->solverSets, 8);
		}
		kvSolverSet* sleepSet = world->solverSets.data + setId;
		memset((void*)sleepSet, 0, sizeof(kvSolverSet));
		sleepSet->setIndex = setId;
	}

	int32_t bodyId = kvAllocId(&world->bodyIdPool);

	uint32_t flags = 0;
	const kvMotionLocks* locks = &def->motionLocks;
	flags |= locks->linearX ? kvBodyFlag_lockLinearX : 0;
	flags |= locks->linearY ? kvBodyFlag_lockLinearY : 0;
	flags |= locks->linearZ ? kvBodyFlag_lockLinearZ : 0;
	flags |= locks->angularX ? kvBodyFlag_lockAngularX : 0;
	flags |= locks->angularY ? kvBodyFlag_lockAngularY : 0;
	flags |= locks->angularZ ? kvBodyFlag_lockAngularZ : 0;
	flags |= def->isBullet ? kvBodyFlag_isBullet : 0;
	flags |= def->allowFastRotation ? kvBodyFlag_allowFastRotation : 0;
	flags |= def->enableSleep ? kvBodyFlag_enableSleep : 0;
	flags |= def->enableContactRecycling ? kvBodyFlag_enableContactRecycling : 0;
	flags |= def->type == kvBodyType_dynamic ? kvBodyFlag_isDynamic : 0;

	// Fetched only now, because appending a sleeping set above can move the solverSets array.
	kvSolverSet* set = world->solverSets.data + setId;
	int32_t localIndex = set->bodySims.count;
	kvBodySim* bodySim = kvArrayAddZeroed(&set->bodySims, KV_SET_BODY_CAPACITY);
	bodySim->transform = kvTransform{ def->position, def->rotation };
	// Without shapes the centre of mass is the body's origin. The start-of-step values center0 and
	// rotation0 equal the current pose, so a new body shows no motion.
	bodySim->center = def->position;
	bodySim->center0 = def->position;
	bodySim->rotation0 = def->rotation;
	// The extents start at the neutral values of kvFoldExtent: the first shape's minimum replaces
	// the huge value, and its maximum replaces zero.
	bodySim->minExtent = KV_HUGE;
	bodySim->maxExtent = kvVec3{ 0.0f, 0.0f, 0.0f };
	bodySim->linearDamping = def->linearDamping;
	bodySim->angularDamping = def->angularDamping;
	bodySim->gravityScale = def->gravityScale;
	bodySim->bodyId = bodyId;
	bodySim->flags = flags;

	// The state must be appended in the same call as the sim, so both land on the same index. A
	// body that starts static, disabled or asleep has no state, and the velocities of its
	// definition are dropped.
	if (setId == kv_awakeSet)
	{
		kvBodyState* state = kvArrayAdd(&set->bodyStates, KV_SET_BODY_CAPACITY);
		*state = kvMakeBodyState(flags);
		state->linearVelocity = def->linearVelocity;
		state->angularVelocity = def->angularVelocity;
	}

	if (bodyId == world->bodies.count)
	{
		kvArrayAddZeroed(&world->bodies, 8);
	}

	// A reused record keeps only its generation, so no stale contents survive.
	kvBody* body = world->bodies.data + bodyId;
	uint16_t generation = body->generation;
	memset((void*)body, 0, sizeof(kvBody));
	body->userData = def->userData;
	// A fresh record is zeroed, so its first body gets generation 1; each reuse adds one. Handles
	// to the earlier body then fail the comparison in kvGetLiveBody. The counter has 16 bits and
	// wraps to 0 after 65535.
	body->generation = (uint16_t)(generation + 1);
	body->headContactKey = -1;
	body->headShapeId = -1;
	body->reservedListHead = -1;
	body->headJointKey = -1;
	body->islandId = -1;
	body->islandIndex = -1;
	body->bodyMoveIndex = -1;
	body->setIndex = setId;
	body->localIndex = localIndex;
	body->id = bodyId;
	body->sleepThreshold = def->sleepThreshold;
	body->nameId = kvAddName(&world->nameCache, def->name);
	body->type = def->type;
	body->flags = flags;

	// Every kinematic or dynamic body that is not disabled starts in an island of its own.
	if (setId >= kv_awakeSet)
	{
		kvCreateIslandForBody(world, setId, body);
	}

	// Runs while the world is still locked, after body record, sim, state and island all refer to
	// each other.
	kvValidateSolverSets(world);
	world->locked = false;

	kvBodyId id = { bodyId + 1, world->worldId, body->generation };
	// Recorded last because the entry includes the new id. It receives the caller's own
	// definition, not the checked copy with its normalised rotation.
	if (world->recorder) kvRecWriteRet_CreateBody(world->recorder, worldId, userDef, id);
	return id;
}

// Takes the body apart from the outside in: joints, contacts, shapes, island, solver set and
// finally the record. Each stage relies on the ones before it. A call on a locked world does
// nothing and is not recorded.
void kvDestroyBody(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvDestroyBody");
	if (body != nullptr && world->recorder && world->locked == false) kvRecWrite_DestroyBody(world->recorder, bodyId);
	if (body == nullptr || world->locked)
	{
		return;
	}

	world->locked = true;

	// Destroying a joint may wake this body's set: the body record itself never moves.
	int32_t edgeKey = body->headJointKey;
	while (edgeKey != -1)
	{
		kvJoint* joint = world->joints.data + (edgeKey >> 1);
		// The key packs the joint id and the side of the joint this body is on: key 13 is joint 6,
		// edge 1. The next key is read before the joint is destroyed, because its record is not to
		// be used afterwards. Contact keys are built the same way.
		edgeKey = joint->edges[edgeKey & 1].nextKey;
		kvDestroyJointInternal(world, joint, true);
	}

	edgeKey = body->headContactKey;
	while (edgeKey != -1)
	{
		kvContact* contact = world->contacts.data + (edgeKey >> 1);
		edgeKey = contact->edges[edgeKey & 1].nextKey;
		kvDestroyContact(world, contact, true);
	}

	int32_t shapeId = body->headShapeId;
	while (shapeId != -1)
	{
		kvShape* shape = world->shapes.data + shapeId;
		// Read the link first, as the shape's id goes back to the pool within this pass.
		shapeId = shape->nextShapeId;
		if (shape->sensorIndex != -1)
		{
			kvDestroySensor(world, shape);
			shape->sensorIndex = -1;
		}
		kvDestroyShapeProxy(shape, &world->broadPhase);
		kvDestroyShapeAllocations(world, shape);
		kvFreeId(&world->shapeIdPool, shape->id);
		shape->id = -1;
	}

	// Comes after the joints and contacts, so the island holds no link to this body any more.
	kvRemoveBodyFromIsland(world, body);

	// Read only here: destroying joints and contacts above may have woken the body's set, which
	// moves the body to the awake set under a new localIndex.
	int32_t setIndex = body->setIndex;
	int32_t localIndex = body->localIndex;
	kvSolverSet* set = world->solverSets.data + setIndex;
	if (kvArrayRemoveSwap(&set->bodySims, localIndex) != -1)
	{
		// The last sim of the set was moved into the gap. Its sim names its body, whose localIndex
		// must follow, or later lookups would read another body's data.
		world->bodies.data[set->bodySims.data[localIndex].bodyId].localIndex = localIndex;
	}
	if (setIndex == kv_awakeSet)
	{
		// The same swap on the states keeps them parallel to the sims. No index needs repair here,
		// as localIndex serves both arrays.
		kvArrayRemoveSwap(&set->bodyStates, localIndex);
	}
	else if (setIndex >= kv_firstSleepingSet && set->bodySims.count == 0)
	{
		// A sleeping set exists for its bodies and goes with the last one. The static, disabled
		// and awake sets are permanent and may be empty.
		kvDestroySolverSet(world, setIndex);
	}

	kvFreeId(&world->bodyIdPool, body->id);
	// From here on every handle to this body is refused. The generation stays in the record, so
	// that the next creation can count on from it.
	body->setIndex = -1;
	body->localIndex = -1;
	body->id = -1;

	kvValidateSolverSets(world);
	world->locked = false;
}

// Lists

int32_t kvBody_GetContactCapacity(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	if (body == nullptr || world->locked)
	{
		return 0;
	}
	// Counts non-touching contacts too, so it is an upper bound for what kvBody_GetContactData
	// writes.
	return body->contactCount;
}

// Walks the body's contact list and copies out the touching contacts, up to capacity. Nothing is
// returned while the world is locked. A capacity of zero or less writes nothing.
int32_t kvBody_GetContactData(kvBodyId bodyId, kvContactData* contactData, int32_t capacity)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	if (contactData == nullptr && capacity > 0)
	{
		kvLog("kvBody_GetContactData: contactData is null");
	}
	if (body == nullptr || world->locked || contactData == nullptr)
	{
		return 0;
	}

	int32_t count = 0;
	int32_t contactKey = body->headContactKey;
	while (contactKey != -1 && count < capacity)
	{
		const kvContact* contact = world->contacts.data + (contactKey >> 1);
		if ((contact->flags & KV_CONTACT_TOUCHING) != 0)
		{
			kvContactData* data = contactData + count;
			data->contactId = kvMakeContactId(world, contact);
			data->shapeIdA = kvMakeShapeId(world, world->shapes.data + contact->shapeIdA);
			data->shapeIdB = kvMakeShapeId(world, world->shapes.data + contact->shapeIdB);
			// The manifold pointer is the contact's own and is not a copy, so it must not outlive
			// the contact or the next change to its manifolds.
			data->manifolds = contact->manifolds;
			data->manifoldCount = contact->manifoldCount;
			count += 1;
		}
		contactKey = contact->edges[contactKey & 1].nextKey;
	}
	return count;
}

kvWorldId kvBody_GetWorld(kvBodyId bodyId)
{
	if (kvBody_IsValid(bodyId) == false)
	{
		return kv_nullWorldId;
	}
	return kvMakeWorldId(kvGetWorld(bodyId.world0));
}

int32_t kvBody_GetShapeCount(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? body->shapeCount : 0;
}

// Writes handles in list order and stops quietly at capacity; the return value is the number
// written. kvBody_GetShapeCount gives the capacity needed for all of them.
int32_t kvBody_GetShapes(kvBodyId bodyId, kvShapeId* shapeArray, int32_t capacity)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	if (shapeArray == nullptr && capacity > 0)
	{
		kvLog("kvBody_GetShapes: shapeArray is null");
	}
	if (body == nullptr || shapeArray == nullptr)
	{
		return 0;
	}

	int32_t count = 0;
	int32_t shapeId = body->headShapeId;
	while (shapeId != -1 && count < capacity)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		shapeArray[count] = kvMakeShapeId(world, shape);
		count += 1;
		shapeId = shape->nextShapeId;
	}
	return count;
}

int32_t kvBody_GetJointCount(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? body->jointCount : 0;
}

int32_t kvBody_GetJoints(kvBodyId bodyId, kvJointId* jointArray, int32_t capacity)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	if (jointArray == nullptr && capacity > 0)
	{
		kvLog("kvBody_GetJoints: jointArray is null");
	}
	if (body == nullptr || jointArray == nullptr)
	{
		return 0;
	}

	int32_t count = 0;
	int32_t jointKey = body->headJointKey;
	while (jointKey != -1 && count < capacity)
	{
		// The low bit of the key selects this body's edge, and with it the right nextKey: the
		// joint is in two lists at once, one per body, and the other edge would continue in the
		// partner's list.
		const kvJoint* joint = world->joints.data + (jointKey >> 1);
		jointArray[count] = kvJointId{ joint->jointId + 1, world->worldId, joint->generation };
		count += 1;
		jointKey = joint->edges[jointKey & 1].nextKey;
	}
	return count;
}

// Pose, velocity and mass getters

kvBodyType kvBody_GetType(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	// A stale handle reads as static, so callers that must tell the two apart have to test the
	// handle itself.
	return body != nullptr ? body->type : kvBodyType_static;
}

// Works in any solver set, as the sim holds the pose for sleeping and disabled bodies as well. A
// stale handle gives the identity transform, whose rotation is a valid quaternion. The position
// and rotation getters go through here.
kvTransform kvBody_GetTransform(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	if (body == nullptr)
	{
		return kvTransform{ kvVec3{ 0.0f, 0.0f, 0.0f }, kvQuat{ 0.0f, 0.0f, 0.0f, 1.0f } };
	}
	return kvGetBodySim(world, body)->transform;
}

kvVec3 kvBody_GetPosition(kvBodyId bodyId)
{
	return kvBody_GetTransform(bodyId).p;
}

kvQuat kvBody_GetRotation(kvBodyId bodyId)
{
	return kvBody_GetTransform(bodyId).q;
}

kvVec3 kvBody_GetLocalCenter(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvGetBodySim(world, body)->localCenter : kvVec3{ 0.0f, 0.0f, 0.0f };
}

kvVec3 kvBody_GetWorldCenter(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvGetBodySim(world, body)->center : kvVec3{ 0.0f, 0.0f, 0.0f };
}

// The velocity of the centre of mass. A body without a state, whether static, disabled or asleep,
// reports zero, and so does a stale handle.
kvVec3 kvBody_GetLinearVelocity(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	kvBodyState* state = body != nullptr ? kvGetBodyState(world, body) : nullptr;
	return state != nullptr ? state->linearVelocity : kvVec3{ 0.0f, 0.0f, 0.0f };
}

kvVec3 kvBody_GetAngularVelocity(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	kvBodyState* state = body != nullptr ? kvGetBodyState(world, body) : nullptr;
	return state != nullptr ? state->angularVelocity : kvVec3{ 0.0f, 0.0f, 0.0f };
}

float kvBody_GetMass(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? body->mass : 0.0f;
}

float kvBody_GetInverseMass(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	// Taken from the sim rather than computed from body->mass: a static or kinematic body can have
	// a mass and still an inverse of zero.
	return body != nullptr ? kvGetBodySim(world, body)->invMass : 0.0f;
}

kvMatrix3 kvBody_GetLocalRotationalInertia(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? body->rotationalInertia : kvMatrix3{};
}

kvMatrix3 kvBody_GetWorldInverseRotationalInertia(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvGetBodySim(world, body)->invInertiaWorld : kvMatrix3{};
}

kvMassData kvBody_GetMassData(kvBodyId bodyId)
{
	kvMassData massData = {};
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	if (body == nullptr)
	{
		return massData;
	}
	massData.mass = body->mass;
	massData.center = kvGetBodySim(world, body)->localCenter;
	massData.rotationalInertia = body->rotationalInertia;
	return massData;
}

// Recomputes the mass from the shapes, which also replaces whatever kvBody_SetMassData stored.
void kvBody_ApplyMassFromShapes(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_ApplyMassFromShapes");
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodyApplyMassFromShapes(world->recorder, bodyId);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}
	kvUpdateBodyMassData(world, body);
}

bool kvBody_IsAwake(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr && body->setIndex == kv_awakeSet;
}

// Changes nothing; it pulls the record, the sim and, for an awake body, the state into the cache
// ahead of use. Indices are tested instead of asserted, so a body whose data is not in place just
// gets fewer prefetches.
void kvBody_Prefetch(kvBodyId bodyId, bool forWrite)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_Prefetch");
	if (body == nullptr)
	{
		return;
	}
	kvPrefetch(body, (int32_t)sizeof(kvBody));
	const kvSolverSet* set = world->solverSets.data + body->setIndex;
	if (body->localIndex < 0 || set->bodySims.count <= body->localIndex)
	{
		return;
	}
	kvPrefetch(set->bodySims.data + body->localIndex, (int32_t)sizeof(kvBodySim));
	if (body->setIndex == kv_awakeSet && body->localIndex < set->bodyStates.count)
	{
		const kvBodyState* state = set->bodyStates.data + body->localIndex;
		if (forWrite)
		{
			kvPrefetchForWrite(state, (int32_t)sizeof(kvBodyState));
		}
		else
		{
			kvPrefetch(state, (int32_t)sizeof(kvBodyState));
		}
	}
}

void kvBody_SetUserData(kvBodyId bodyId, void* userData)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetUserData");
	if (body != nullptr)
	{
		body->userData = userData;
	}
}

void* kvBody_GetUserData(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? body->userData : nullptr;
}

// Type, enabling, sleep and flags

static kvSolverSet* kvGetSet(kvWorld* world, int32_t setIndex)
{
	return world->solverSets.data + setIndex;
}

// The next key is read before the contact goes away. wakeBodies is passed on: disabling a body
// wakes the bodies it touched, while a type change wakes its own set in a separate step.
static void kvDestroyBodyContacts(kvWorld* world, kvBody* body, bool wakeBodies)
{
	int32_t contactKey = body->headContactKey;
	while (contactKey != -1)
	{
		kvContact* contact = world->contacts.data + (contactKey >> 1);
		contactKey = contact->edges[contactKey & 1].nextKey;
		kvDestroyContact(world, contact, wakeBodies);
	}
}

// Decides where a joint belongs. Without a dynamic body on either side there is nothing for it to
// move, so it rests in the static set and takes no part in islands.
static bool kvIsJointDynamic(kvWorld* world, const kvJoint* joint)
{
	return world->bodies.data[joint->edges[0].bodyId].type == kvBodyType_dynamic ||
		   world->bodies.data[joint->edges[1].bodyId].type == kvBodyType_dynamic;
}

// Changes the type by taking the body out of contacts, joints, broad phase and islands, then
// putting it back under the new type. All refusals come before the first change, so a refused call
// leaves the body whole.
void kvBody_SetType(kvBodyId bodyId, kvBodyType type)
{
	const char* caller = "kvBody_SetType";
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, caller);
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodySetType(world->recorder, bodyId, &type);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}
	// Read as an integer: a value outside the enumeration must not be loaded as one.
	int32_t rawType;
	memcpy(&rawType, &type, sizeof(rawType));
	if (rawType < 0 || rawType >= (int32_t)kvBodyType_count)
	{
		kvLog("%s: type is not a body type", caller);
		return;
	}
	if (type == body->type)
	{
		return;
	}
	// These shapes are for static bodies only. The whole list is checked before anything is
	// modified.
	if (type != kvBodyType_static)
	{
		for (int32_t shapeId = body->headShapeId; shapeId != -1;)
		{
			const kvShape* shape = world->shapes.data + shapeId;
			if (shape->type == kvShapeType_compound || shape->type == kvShapeType_heightField)
			{
				kvLog("%s: a body with a compound or height-field shape must stay static", caller);
				return;
			}
			if (shape->type == kvShapeType_plane)
			{
				kvLog("%s: a body with a plane shape must stay static", caller);
				return;
			}
			shapeId = shape->nextShapeId;
		}
	}

	world->locked = true;
	kvBodyType oldType = body->type;
	uint32_t dynamicFlag = type == kvBodyType_dynamic ? (uint32_t)kvBodyFlag_isDynamic : 0u;

	// A disabled body is placed by its new type when it is enabled.
	if (body->setIndex == kv_disabledSet)
	{
		// No set, island or proxy work is needed here; kvBody_Enable reads body->type when it
		// places the body.
		body->type = type;
		body->flags = (body->flags & ~(uint32_t)kvBodyFlag_isDynamic) | dynamicFlag;
		kvUpdateBodyMassData(world, body);
		world->locked = false;
		return;
	}

	// Contacts and graph colours were made for the old type; the next step finds the pairs again.
	kvDestroyBodyContacts(world, body, false);
	kvWakeBody(world, body);

	// Joints wait in the static set while the body moves, then go where the new types put them.
	for (int32_t jointKey = body->headJointKey; jointKey != -1;)
	{
		kvJoint* joint = world->joints.data + (jointKey >> 1);
		jointKey = joint->edges[jointKey & 1].nextKey;
		// A disabled joint has a disabled partner and is in no graph or island, so the type change
		// does not concern it.
		if (joint->setIndex == kv_disabledSet)
		{
			continue;
		}
		// Both ends are woken first, so a joint that slept is moved out of the awake set and no
		// sleeping set is left with a joint taken from its middle.
		kvWakeBody(world, world->bodies.data + joint->edges[0].bodyId);
		kvWakeBody(world, world->bodies.data + joint->edges[1].bodyId);
		kvUnlinkJoint(world, joint);
		kvTransferJoint(world, kvGetSet(world, kv_staticSet), kvGetSet(world, joint->setIndex), joint);
	}

	body->type = type;
	body->flags = (body->flags & ~(uint32_t)kvBodyFlag_isDynamic) | dynamicFlag;

	if (type == kvBodyType_static)
	{
		// The joints are already unlinked and the contacts gone, so the island can release the
		// body. A static body belongs to no island.
		kvTransferBody(world, kvGetSet(world, kv_staticSet), kvGetSet(world, body->setIndex), body);
		kvRemoveBodyFromIsland(world, body);
		body->bodyMoveIndex = -1;
	}
	else
	{
		kvTransferBody(world, kvGetSet(world, kv_awakeSet), kvGetSet(world, body->setIndex), body);
		// A body that was kinematic or dynamic already has an island and keeps it; only a formerly
		// static one needs a new one.
		if (oldType == kvBodyType_static)
		{
			kvCreateIslandForBody(world, kv_awakeSet, body);
		}
	}

	for (int32_t jointKey = body->headJointKey; jointKey != -1;)
	{
		kvJoint* joint = world->joints.data + (jointKey >> 1);
		jointKey = joint->edges[jointKey & 1].nextKey;
		// Judged with the new type. If this body was the joint's only dynamic one and is not any
		// more, the joint stays in the static set.
		if (joint->setIndex != kv_disabledSet && kvIsJointDynamic(world, joint))
		{
			kvTransferJoint(world, kvGetSet(world, kv_awakeSet), kvGetSet(world, kv_staticSet), joint);
		}
	}

	kvTransform transform = kvGetBodyTransformQuick(world, body);
	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		kvShape* shape = world->shapes.data + shapeId;
		shapeId = shape->nextShapeId;
		// The type is an argument of proxy creation, so the old proxy cannot be carried over. It
		// is made anew at the body's current pose.
		kvDestroyShapeProxy(shape, &world->broadPhase);
		kvCreateShapeProxy(shape, &world->broadPhase, type, true, transform);
	}

	// Links are made in a pass of their own, once the body, its island and all its joints have
	// reached their final sets.
	for (int32_t jointKey = body->headJointKey; jointKey != -1;)
	{
		kvJoint* joint = world->joints.data + (jointKey >> 1);
		jointKey = joint->edges[jointKey & 1].nextKey;
		if (joint->setIndex != kv_disabledSet && kvIsJointDynamic(world, joint))
		{
			kvLinkJoint(world, joint);
		}
	}

	// Also copies the flags into the sim and state.
	kvUpdateBodyMassData(world, body);

	kvValidateSolverSets(world);
	world->locked = false;
}

// Moves the body to the disabled set together with its joints and removes its contacts, proxies
// and island membership. The shapes, the pose and the mass stay, so kvBody_Enable can bring it
// back. Its velocity is lost with the state.
void kvBody_Disable(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_Disable");
	if (body != nullptr && world->recorder && world->locked == false) kvRecWrite_BodyDisable(world->recorder, bodyId);
	if (body == nullptr || world->locked || body->setIndex == kv_disabledSet)
	{
		return;
	}

	world->locked = true;

	kvDestroyBodyContacts(world, body, true);

	kvSolverSet* disabledSet = kvGetSet(world, kv_disabledSet);
	for (int32_t jointKey = body->headJointKey; jointKey != -1;)
	{
		kvJoint* joint = world->joints.data + (jointKey >> 1);
		jointKey = joint->edges[jointKey & 1].nextKey;
		// A joint is already disabled when its other body was disabled earlier; it must not be
		// moved twice.
		if (joint->setIndex == kv_disabledSet)
		{
			continue;
		}
		kvUnlinkJoint(world, joint);
		kvTransferJoint(world, disabledSet, kvGetSet(world, joint->setIndex), joint);
	}

	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		kvShape* shape = world->shapes.data + shapeId;
		shapeId = shape->nextShapeId;
		kvDestroyShapeProxy(shape, &world->broadPhase);
	}

	kvRemoveBodyFromIsland(world, body);

	// Read after the contacts are gone, because destroying them may have woken the set and moved
	// the body out of it. The index is kept since the transfer changes body->setIndex, and it is
	// needed below to drop an emptied set.
	int32_t sourceIndex = body->setIndex;
	kvSolverSet* sourceSet = kvGetSet(world, sourceIndex);
	kvTransferBody(world, disabledSet, sourceSet, body);
	body->bodyMoveIndex = -1;

	// The last body of a sleeping set took its island, contacts and joints along.
	if (sourceIndex >= kv_firstSleepingSet && sourceSet->bodySims.count == 0)
	{
		KV_ASSERT(sourceSet->contactIds.count == 0 && sourceSet->jointSims.count == 0 &&
				  sourceSet->islandIds.count == 0);
		kvDestroySolverSet(world, sourceIndex);
	}

	kvValidateSolverSets(world);
	world->locked = false;
}

// Reverses kvBody_Disable: the body goes to the static or awake set by its type, gets its proxies
// and island back, and takes along the joints whose other body is enabled too. A non-static body
// comes back awake with no contacts.
void kvBody_Enable(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_Enable");
	if (body != nullptr && world->recorder && world->locked == false) kvRecWrite_BodyEnable(world->recorder, bodyId);
	if (body == nullptr || world->locked || body->setIndex != kv_disabledSet)
	{
		return;
	}

	world->locked = true;

	kvSolverSet* disabledSet = kvGetSet(world, kv_disabledSet);
	int32_t targetIndex = body->type == kvBodyType_static ? kv_staticSet : kv_awakeSet;
	kvTransferBody(world, kvGetSet(world, targetIndex), disabledSet, body);

	kvTransform transform = kvGetBodyTransformQuick(world, body);
	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		kvShape* shape = world->shapes.data + shapeId;
		shapeId = shape->nextShapeId;
		kvCreateShapeProxy(shape, &world->broadPhase, body->type, true, transform);
	}

	if (body->type != kvBodyType_static)
	{
		// Must exist before the joints are linked below.
		kvCreateIslandForBody(world, kv_awakeSet, body);
	}

	// Joints are placed as creation places them: a joint without a dynamic body stays in the
	// static set and out of the islands, even between two awake kinematic bodies.
	for (int32_t jointKey = body->headJointKey; jointKey != -1;)
	{
		kvJoint* joint = world->joints.data + (jointKey >> 1);
		jointKey = joint->edges[jointKey & 1].nextKey;
		kvBody* bodyA = world->bodies.data + joint->edges[0].bodyId;
		kvBody* bodyB = world->bodies.data + joint->edges[1].bodyId;
		// A joint needs both bodies enabled. With a disabled partner it stays put until that
		// partner is enabled in turn.
		if (bodyA->setIndex == kv_disabledSet || bodyB->setIndex == kv_disabledSet)
		{
			continue;
		}
		if (kvIsJointDynamic(world, joint) == false)
		{
			kvTransferJoint(world, kvGetSet(world, kv_staticSet), disabledSet, joint);
			continue;
		}
		// An awake body pulls a sleeping partner awake; a static one leaves it asleep.
		if (bodyA->setIndex == kv_awakeSet)
		{
			kvWakeBody(world, bodyB);
		}
		if (bodyB->setIndex == kv_awakeSet)
		{
			kvWakeBody(world, bodyA);
		}
		// A static body says nothing about where the joint runs, so the other one decides.
		// Enabling a static body A jointed to a sleeping body B in set 5 puts the joint into set 5
		// and wakes nothing. The sets are read after the wakes above, which may change them.
		int32_t setIndex = bodyA->setIndex == kv_staticSet ? bodyB->setIndex : bodyA->setIndex;
		kvTransferJoint(world, kvGetSet(world, setIndex), disabledSet, joint);
		kvLinkJoint(world, joint);
	}

	kvValidateSolverSets(world);
	world->locked = false;
}

bool kvBody_IsEnabled(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr && body->setIndex != kv_disabledSet;
}

// Waking takes the body's whole solver set along, and sleeping takes its whole island. Static,
// disabled and already sleeping bodies are left alone when awake is false.
void kvBody_SetAwake(kvBodyId bodyId, bool awake)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetAwake");
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodySetAwake(world->recorder, bodyId, awake);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}

	world->locked = true;
	if (awake)
	{
		kvWakeBody(world, body);
	}
	else if (body->setIndex == kv_awakeSet)
	{
		// An island with removed links may have fallen apart: only the body's own part sleeps.
		if (world->islands.data[body->islandId].constraintRemoveCount > 0)
		{
			kvSplitIsland(world, body->islandId);
		}
		// islandId is read again here, since the split may have put the body into another island.
		kvTrySleepIsland(world, body->islandId);
	}
	world->locked = false;
}

void kvBody_EnableSleep(kvBodyId bodyId, bool enableSleep)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_EnableSleep");
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodyEnableSleep(world->recorder, bodyId, enableSleep);
	}
	// An unchanged setting returns early, so repeated calls neither sync nor wake.
	if (body == nullptr || world->locked || ((body->flags & kvBodyFlag_enableSleep) != 0) == enableSleep)
	{
		return;
	}

	world->locked = true;
	if (enableSleep)
	{
		body->flags |= kvBodyFlag_enableSleep;
	}
	else
	{
		body->flags &= ~(uint32_t)kvBodyFlag_enableSleep;
	}
	kvSyncBodyFlags(world, body);
	if (enableSleep == false)
	{
		// A body that may no longer sleep cannot be left asleep, so its set wakes with it.
		// Allowing sleep has no immediate effect beyond the flag.
		kvWakeBody(world, body);
	}
	world->locked = false;
}

bool kvBody_IsSleepEnabled(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr && (body->flags & kvBodyFlag_enableSleep) != 0;
}

void kvBody_SetSleepThreshold(kvBodyId bodyId, float sleepThreshold)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetSleepThreshold");
	if (body != nullptr && world->recorder) kvRecWrite_BodySetSleepThreshold(world->recorder, bodyId, sleepThreshold);
	if (body == nullptr)
	{
		return;
	}
	// Any finite value is accepted, negative ones too. A body sleeps while its motion is below the
	// threshold, and no speed is below a negative one.
	if (kvIsValidFloat(sleepThreshold) == false)
	{
		kvLog("kvBody_SetSleepThreshold: sleepThreshold is not finite");
		return;
	}
	body->sleepThreshold = sleepThreshold;
}

float kvBody_GetSleepThreshold(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? body->sleepThreshold : 0.0f;
}

// Replaces all six locks at once. Locked axes lose their velocity immediately, and the rotational
// inertia follows when the body changes between fully locked rotation and anything less.
void kvBody_SetMotionLocks(kvBodyId bodyId, kvMotionLocks locks)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetMotionLocks");
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodySetMotionLocks(world->recorder, bodyId, locks);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}
	uint32_t bits = 0;
	bits |= locks.linearX ? kvBodyFlag_lockLinearX : 0;
	bits |= locks.linearY ? kvBodyFlag_lockLinearY : 0;
	bits |= locks.linearZ ? kvBodyFlag_lockLinearZ : 0;
	bits |= locks.angularX ? kvBodyFlag_lockAngularX : 0;
	bits |= locks.angularY ? kvBodyFlag_lockAngularY : 0;
	bits |= locks.angularZ ? kvBodyFlag_lockAngularZ : 0;
	if ((body->flags & kvBodyFlag_allLocks) == bits)
	{
		return;
	}

	uint32_t allAngular = kvBodyFlag_allAngularLocks;
	// Taken before the flags change, to compare the old state with the new one below.
	bool wasRotationLocked = (body->flags & allAngular) == allAngular;
	body->flags = (body->flags & ~(uint32_t)kvBodyFlag_allLocks) | bits;
	kvSyncBodyFlags(world, body);

	kvBodyState* state = kvGetBodyState(world, body);
	if (state != nullptr)
	{
		kvVec3* v = &state->linearVelocity;
		kvVec3* w = &state->angularVelocity;
		// Without this an awake body would carry on along a newly locked axis with the speed it
		// had. A body without a state has no velocity to clear.
		v->x = (bits & kvBodyFlag_lockLinearX) ? 0.0f : v->x;
		v->y = (bits & kvBodyFlag_lockLinearY) ? 0.0f : v->y;
		v->z = (bits & kvBodyFlag_lockLinearZ) ? 0.0f : v->z;
		w->x = (bits & kvBodyFlag_lockAngularX) ? 0.0f : w->x;
		w->y = (bits & kvBodyFlag_lockAngularY) ? 0.0f : w->y;
		w->z = (bits & kvBodyFlag_lockAngularZ) ? 0.0f : w->z;
	}

	// Locking every rotation takes the rotational inertia away; freeing one gives it back.
	if (wasRotationLocked != ((bits & allAngular) == allAngular))
	{
		// Locking only one or two rotation axes leaves the inertia alone: from X and Y locked to
		// X, Y and Z locked triggers the update, from X to X and Y does not. The update recomputes
		// the mass from the shapes.
		kvUpdateBodyMassData(world, body);
	}
}

kvMotionLocks kvBody_GetMotionLocks(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	// A stale handle reads as having no locks.
	uint32_t flags = body != nullptr ? body->flags : 0u;
	kvMotionLocks locks;
	locks.linearX = (flags & kvBodyFlag_lockLinearX) != 0;
	locks.linearY = (flags & kvBodyFlag_lockLinearY) != 0;
	locks.linearZ = (flags & kvBodyFlag_lockLinearZ) != 0;
	locks.angularX = (flags & kvBodyFlag_lockAngularX) != 0;
	locks.angularY = (flags & kvBodyFlag_lockAngularY) != 0;
	locks.angularZ = (flags & kvBodyFlag_lockAngularZ) != 0;
	return locks;
}

// Read at the next step, or by contacts made afterwards: nothing is woken.
static void kvSetBodyFlag(kvBodyId bodyId, uint32_t flag, bool value, const char* caller)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, caller);
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodyFlag(world->recorder, bodyId, flag, value);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}
	uint32_t flags = value ? (body->flags | flag) : (body->flags & ~flag);
	// Skips the sync when the bit already has the wanted value. Otherwise the copies in sim and
	// state are brought in line, since the solver side reads those.
	if (flags != body->flags)
	{
		body->flags = flags;
		kvSyncBodyFlags(world, body);
	}
}

static bool kvHasBodyFlag(kvBodyId bodyId, uint32_t flag)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr && (body->flags & flag) != 0;
}

void kvBody_SetBullet(kvBodyId bodyId, bool flag)
{
	kvSetBodyFlag(bodyId, kvBodyFlag_isBullet, flag, "kvBody_SetBullet");
}

bool kvBody_IsBullet(kvBodyId bodyId)
{
	return kvHasBodyFlag(bodyId, kvBodyFlag_isBullet);
}

void kvBody_AllowFastRotation(kvBodyId bodyId, bool flag)
{
	kvSetBodyFlag(bodyId, kvBodyFlag_allowFastRotation, flag, "kvBody_AllowFastRotation");
}

bool kvBody_IsFastRotationAllowed(kvBodyId bodyId)
{
	return kvHasBodyFlag(bodyId, kvBodyFlag_allowFastRotation);
}

void kvBody_EnableContactRecycling(kvBodyId bodyId, bool flag)
{
	kvSetBodyFlag(bodyId, kvBodyFlag_enableContactRecycling, flag, "kvBody_EnableContactRecycling");
}

bool kvBody_IsContactRecyclingEnabled(kvBodyId bodyId)
{
	return kvHasBodyFlag(bodyId, kvBodyFlag_enableContactRecycling);
}

void kvBody_EnableHitEvents(kvBodyId bodyId, bool flag)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_EnableHitEvents");
	if (body != nullptr && world->recorder) kvRecWrite_BodyEnableHitEvents(world->recorder, bodyId, flag);
	if (body == nullptr)
	{
		return;
	}
	// Hit events are a flag of each shape, not of the body, so this reaches the shapes attached
	// now. One added later keeps its own setting.
	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		kvShape* shape = world->shapes.data + shapeId;
		shapeId = shape->nextShapeId;
		shape->flags = flag ? (uint8_t)(shape->flags | kvShapeFlag_enableHitEvents)
							: (uint8_t)(shape->flags & ~kvShapeFlag_enableHitEvents);
	}
}

void kvBody_SetName(kvBodyId bodyId, const char* name)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetName");
	if (body != nullptr && world->recorder) kvRecWrite_BodySetName(world->recorder, bodyId, name);
	if (body != nullptr)
	{
		body->nameId = kvAddName(&world->nameCache, name);
	}
}

const char* kvBody_GetName(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	const char* name = body != nullptr ? kvFindName(&world->nameCache, body->nameId) : nullptr;
	// Never null: a stale handle and a name that is not found both read as an empty string.
	return name != nullptr ? name : "";
}

// Collision rule

bool kvShouldBodiesCollide(kvWorld* world, const kvBody* bodyA, const kvBody* bodyB)
{
	// At least one body must be dynamic, as two static or kinematic bodies cannot push each other.
	if (bodyA->type != kvBodyType_dynamic && bodyB->type != kvBodyType_dynamic)
	{
		return false;
	}

	// Walk the shorter joint list.
	int32_t jointKey;
	int32_t otherBodyId;
	// A joint between the two bodies is in both lists, so searching either one finds it. A body
	// with one joint against a hub with fifty costs one test.
	if (bodyA->jointCount < bodyB->jointCount)
	{
		jointKey = bodyA->headJointKey;
		otherBodyId = bodyB->id;
	}
	else
	{
		jointKey = bodyB->headJointKey;
		otherBodyId = bodyA->id;
	}

	while (jointKey != -1)
	{
		int32_t edgeIndex = jointKey & 1;
		const kvJoint* joint = world->joints.data + (jointKey >> 1);
		// edges[1 - edgeIndex] is the far end of the joint. One joint that forbids collision is
		// enough to block the pair, whatever other joints between them allow.
		if (joint->collideConnected == false && joint->edges[1 - edgeIndex].bodyId == otherBodyId)
		{
			return false;
		}
		jointKey = joint->edges[edgeIndex].nextKey;
	}

	return true;
}

// Mass update

static void kvFoldExtent(kvBodySim* bodySim, kvShapeExtent extent)
{
	// The smallest minimum over the shapes, and the largest maximum per axis. Start from KV_HUGE
	// and zero, as the callers do, or old values would survive.
	bodySim->minExtent = kvMinFloat(bodySim->minExtent, extent.minExtent);
	bodySim->maxExtent = kvMax(bodySim->maxExtent, extent.maxExtent);
}

// Inverse by cofactors; zero when the determinant is too small to trust.
static kvMatrix3 kvInvertInertia(kvMatrix3 m, float det)
{
	kvMatrix3 inverse = {};
	if (det <= 1000.0f * KV_FLT_MIN)
	{
		return inverse;
	}
	// For a diagonal matrix of 2, 4, 5 the determinant is 40, and cross(cy, cz) = (20, 0, 0) gives
	// the first entry 20 / 40 = 0.5, the inverse of 2.
	float invDet = 1.0f / det;
	inverse.cx = kvMulSV(invDet, kvCross(m.cy, m.cz));
	inverse.cy = kvMulSV(invDet, kvCross(m.cz, m.cx));
	inverse.cz = kvMulSV(invDet, kvCross(m.cx, m.cy));
	// The cofactor rows above form the transpose of the inverse.
	return kvTransposeMatrix(inverse);
}

// Rebuilds mass, centre, inertia and extents from the shapes, in two passes: the first sums the
// masses to find the centre, and the second sums the inertias about that centre. Values set by
// hand through kvBody_SetMassData are replaced. Works in any solver set; the velocity is adjusted
// only where a state exists.
void kvUpdateBodyMassData(kvWorld* world, kvBody* body)
{
	kvBodySim* bodySim = kvGetBodySim(world, body);

	// Cleared before the sync, so that sim and state lose the mark as well.
	body->flags &= ~(uint32_t)kvBodyFlag_dirtyMass;
	kvSyncBodyFlags(world, body);

	// Everything starts from zero, which is also the final result for bodies without shapes and
	// for the inverses of non-dynamic ones. An inverse of zero means that no load moves the body.
	body->mass = 0.0f;
	body->rotationalInertia = kvMatrix3{};
	bodySim->invMass = 0.0f;
	bodySim->invInertiaLocal = kvMatrix3{};
	bodySim->invInertiaWorld = kvMatrix3{};
	bodySim->localCenter = kvVec3{ 0.0f, 0.0f, 0.0f };
	bodySim->minExtent = KV_HUGE;
	bodySim->maxExtent = kvVec3{ 0.0f, 0.0f, 0.0f };

	if (body->shapeCount == 0)
	{
		// No jump on the next step: the centre of a shapeless body is its origin.
		bodySim->center = bodySim->transform.p;
		bodySim->center0 = bodySim->center;
		return;
	}

	if (body->type != kvBodyType_dynamic)
	{
		// Static and kinematic bodies turn about their origin, so the centre is the origin and
		// kinematic extents are measured from it. For a static body the extents stay at their
		// starting values.
		bodySim->center = bodySim->transform.p;
		bodySim->center0 = bodySim->center;
		if (body->type == kvBodyType_kinematic)
		{
			int32_t shapeId = body->headShapeId;
			while (shapeId != -1)
			{
				const kvShape* shape = world->shapes.data + shapeId;
				kvFoldExtent(bodySim, kvComputeShapeExtent(shape, kvVec3{ 0.0f, 0.0f, 0.0f }));
				shapeId = shape->nextShapeId;
			}
		}
		return;
	}

	int32_t shapeCount = body->shapeCount;
	// One entry per shape, so body->shapeCount has to match the length of the shape list. The
	// block comes from the world's stack allocator and is returned as soon as the second pass is
	// done.
	kvMassData* masses =
		(kvMassData*)kvStackAlloc(&world->stack, shapeCount * (int32_t)sizeof(kvMassData), "mass data");

	kvVec3 weightedCenter = { 0.0f, 0.0f, 0.0f };
	int32_t shapeIndex = 0;
	int32_t shapeId = body->headShapeId;
	while (shapeId != -1)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		shapeId = shape->nextShapeId;
		if (shape->density == 0.0f)
		{
			// A shape without density still takes its slot, so the array is fully written. The
			// second pass skips it by its zero mass.
			masses[shapeIndex] = kvMassData{};
			shapeIndex += 1;
			continue;
		}
		kvMassData massData = kvComputeShapeMass(shape);
		body->mass += massData.mass;
		weightedCenter = kvMulAdd(weightedCenter, massData.mass, massData.center);
		masses[shapeIndex] = massData;
		shapeIndex += 1;
	}

	if (body->mass > 0.0f)
	{
		bodySim->invMass = 1.0f / body->mass;
		// The mass-weighted mean. Mass 1 at x = 0 and mass 3 at x = 4 sum to 12, divided by 4
		// gives x = 3. With no mass at all, the centre stays at the origin and invMass at zero.
		bodySim->localCenter = kvMulSV(bodySim->invMass, weightedCenter);
	}

	for (int32_t i = 0; i < shapeCount; ++i)
	{
		const kvMassData* massData = masses + i;
		if (massData->mass == 0.0f)
		{
			continue;
		}
		// Each shape's inertia is about its own centre and is shifted to the body's by the
		// parallel axis theorem. In the example above the shapes lie 3 and 1 away, which adds 1 *
		// 9 + 3 * 1 = 12 about each axis across x.
		kvMatrix3 shift = kvSteiner(massData->mass, kvSub(bodySim->localCenter, massData->center));
		body->rotationalInertia = kvAddMM(body->rotationalInertia, kvAddMM(massData->rotationalInertia, shift));
	}
	kvStackFree(&world->stack, masses);

	float det = kvDeterminant(body->rotationalInertia);
	// With a determinant of zero the inverses keep their zeros, so the body resists every rotation
	// instead of getting an infinite response.
	if (det > 0.0f)
	{
		bodySim->invInertiaLocal = kvInvertInertia(body->rotationalInertia, det);
		bodySim->invInertiaWorld = kvRotateInertia(bodySim->transform.q, bodySim->invInertiaLocal);
	}

	// Saved before it is overwritten, since the velocity correction below needs the distance the
	// centre moved.
	kvVec3 oldCenter = bodySim->center;
	bodySim->center = kvTransformPoint(bodySim->transform, bodySim->localCenter);
	bodySim->center0 = bodySim->center;

	// Keep the velocity of the body's points although the reference point moved.
	kvBodyState* state = kvGetBodyState(world, body);
	if (state != nullptr)
	{
		// A spin of (0, 0, 2) and a centre that moves by (1, 0, 0) add (0, 2, 0): the speed the
		// body's material already had at the new centre.
		kvVec3 deltaLinear = kvCross(state->angularVelocity, kvSub(bodySim->center, oldCenter));
		state->linearVelocity = kvAdd(state->linearVelocity, deltaLinear);
	}

	// Waits until localCenter is final, since the extents are measured from it.
	shapeId = body->headShapeId;
	while (shapeId != -1)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		kvFoldExtent(bodySim, kvComputeShapeExtent(shape, bodySim->localCenter));
		shapeId = shape->nextShapeId;
	}

	// Done last, so that the lock overrides the inertia computed above. Mass and centre are not
	// affected.
	if ((body->flags & kvBodyFlag_allAngularLocks) == kvBodyFlag_allAngularLocks)
	{
		body->rotationalInertia = kvMatrix3{};
		bodySim->invInertiaLocal = kvMatrix3{};
		bodySim->invInertiaWorld = kvMatrix3{};
	}
}

// Refreshes the extents alone, against the localCenter already stored. Mass, inertia and velocity
// stay as they are, including a mass that was set by hand.
void kvUpdateBodyExtents(kvWorld* world, kvBody* body)
{
	kvBodySim* bodySim = kvGetBodySim(world, body);
	bodySim->minExtent = KV_HUGE;
	bodySim->maxExtent = kvVec3{ 0.0f, 0.0f, 0.0f };
	// Static bodies never move, so nothing reads their extents.
	if (body->type == kvBodyType_static)
	{
		return;
	}
	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		kvFoldExtent(bodySim, kvComputeShapeExtent(shape, bodySim->localCenter));
		shapeId = shape->nextShapeId;
	}
}

// Motion, forces and mass

kvVec3 kvBody_GetLocalPoint(kvBodyId bodyId, kvVec3 worldPoint)
{
	// Uses the pose of the body's origin, not the centre of mass. This holds for all four
	// conversions here; the two for vectors apply the rotation alone, so a translation does not
	// change a direction. A stale handle gives zero.
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvInvTransformPoint(kvGetBodyTransformQuick(world, body), worldPoint) : kvVec3_zero;
}

kvVec3 kvBody_GetWorldPoint(kvBodyId bodyId, kvVec3 localPoint)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvTransformPoint(kvGetBodyTransformQuick(world, body), localPoint) : kvVec3_zero;
}

kvVec3 kvBody_GetLocalVector(kvBodyId bodyId, kvVec3 worldVector)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvInvRotateVector(kvGetBodyTransformQuick(world, body).q, worldVector) : kvVec3_zero;
}

kvVec3 kvBody_GetWorldVector(kvBodyId bodyId, kvVec3 localVector)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvRotateVector(kvGetBodyTransformQuick(world, body).q, localVector) : kvVec3_zero;
}

kvVec3 kvBody_GetLocalPointVelocity(kvBodyId bodyId, kvVec3 localPoint)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	kvBodyState* state = body != nullptr ? kvGetBodyState(world, body) : nullptr;
	if (state == nullptr)
	{
		return kvVec3_zero;
	}
	kvBodySim* sim = kvGetBodySim(world, body);
	// The arm runs from the centre of mass, because linearVelocity is the velocity of that point.
	// It is turned into world space before the cross product with the world-space spin.
	kvVec3 r = kvRotateVector(sim->transform.q, kvSub(localPoint, sim->localCenter));
	return kvAdd(state->linearVelocity, kvCross(state->angularVelocity, r));
}

kvVec3 kvBody_GetWorldPointVelocity(kvBodyId bodyId, kvVec3 worldPoint)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	kvBodyState* state = body != nullptr ? kvGetBodyState(world, body) : nullptr;
	if (state == nullptr)
	{
		return kvVec3_zero;
	}
	kvBodySim* sim = kvGetBodySim(world, body);
	return kvAdd(state->linearVelocity, kvCross(state->angularVelocity, kvSub(worldPoint, sim->center)));
}

// Teleports the body: no velocity changes and nothing is woken. True means that the pose was
// taken; a refused pose leaves body and shapes as they were. The call is recorded before its
// values are checked, so refused poses are in the recording as well.
bool kvBody_SetTransform(kvBodyId bodyId, kvVec3 position, kvQuat rotation)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetTransform");
	if (body != nullptr && world->recorder) kvRecWrite_BodySetTransform(world->recorder, bodyId, position, rotation);
	if (body == nullptr)
	{
		return false;
	}
	if (kvIsValidVec3(position) == false)
	{
		kvLog("kvBody_SetTransform: position is not finite");
		return false;
	}
	if (kvTakeRotation(&rotation) == false)
	{
		kvLog("kvBody_SetTransform: rotation is not a unit quaternion");
		return false;
	}
	// A finite pose far enough out still overflows a shape box: check them all before anything moves.
	float margin = KV_SPECULATIVE_DISTANCE;
	kvTransform transform = { position, rotation };
	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		if (kvIsValidAABB(kvComputeFatShapeAABB(shape, transform, margin)) == false)
		{
			kvLog("kvBody_SetTransform: position takes a shape beyond the float range");
			return false;
		}
		shapeId = shape->nextShapeId;
	}

	// The centre and the world inertia derive from the pose and must be renewed with it.
	// localCenter and the local inertia are fixed to the body and stay valid.
	kvBodySim* sim = kvGetBodySim(world, body);
	sim->transform = transform;
	sim->center = kvAdd(kvRotateVector(rotation, sim->localCenter), position);
	sim->invInertiaWorld = kvRotateInertia(rotation, sim->invInertiaLocal);
	// Continuous collision sees no motion for this step.
	sim->rotation0 = rotation;
	sim->center0 = sim->center;

	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		kvShape* shape = world->shapes.data + shapeId;
		kvAABB aabb = kvComputeFatShapeAABB(shape, sim->transform, margin);
		shape->aabb = aabb;
		kvAABB fat = shape->fatAABB;
		// The fat box gives slack for small moves. The broad phase is touched only when the new
		// box leaves the old fat one, and then the slack is laid around the new box.
		if (kvAABB_Contains(fat, aabb) == false)
		{
			kvVec3 m = { shape->margin, shape->margin, shape->margin };
			shape->fatAABB = kvAABB{ kvSub(aabb.lowerBound, m), kvAdd(aabb.upperBound, m) };
			// A shape without a proxy, such as one of a disabled body, only gets its boxes
			// updated.
			if (shape->proxyKey != -1)
			{
				kvBroadPhase_MoveProxy(&world->broadPhase, shape->proxyKey, shape->fatAABB);
			}
		}
		shapeId = shape->nextShapeId;
	}
	return true;
}

// Sets the velocities that carry the body to the target in one step of timeStep, instead of moving
// it directly. Disabled and static bodies and a timeStep of zero or less are ignored. A sleeping
// body is skipped unless wake is set.
void kvBody_SetTargetTransform(kvBodyId bodyId, kvTransform target, float timeStep, bool wake)
{
	const char* caller = "kvBody_SetTargetTransform";
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, caller);
	if (body != nullptr && world->recorder)
	{
		kvRecWrite_BodySetTargetTransform(world->recorder, bodyId, target, timeStep, wake);
	}
	if (body == nullptr)
	{
		return;
	}
	if (kvIsValidVec3(target.p) == false || kvTakeRotation(&target.q) == false)
	{
		kvLog("%s: target is not a finite position and unit rotation", caller);
		return;
	}
	if (kvIsValidFloat(timeStep) == false)
	{
		kvLog("%s: timeStep is not finite", caller);
		return;
	}
	if (body->setIndex == kv_disabledSet || body->type == kvBodyType_static || timeStep <= 0.0f)
	{
		return;
	}
	bool awake = body->setIndex == kv_awakeSet;
	if (awake == false && wake == false)
	{
		return;
	}
	kvBodySim* sim = kvGetBodySim(world, body);
	// The solver moves the centre of mass, so the target is converted from the origin to the
	// centre. A centre 0.5 away and a timeStep of 0.1 give a speed of 5.
	kvVec3 targetCenter = kvAdd(kvRotateVector(target.q, sim->localCenter), target.p);
	kvVec3 v = kvMulSV(1.0f / timeStep, kvSub(targetCenter, sim->center));
	// The angular velocity whose exact turn over the step reaches the target, the shorter way.
	kvVec3 w = kvMulSV(1.0f / timeStep, kvGetRotationVector(kvMulQuat(target.q, kvConjugate(sim->transform.q))));
	// Inputs that are finite can still overflow here, when a tiny timeStep divides a large
	// distance.
	if (kvIsValidVec3(v) == false || kvIsValidVec3(w) == false)
	{
		kvLog("kvBody_SetTargetTransform: the target cannot be reached within a finite speed");
		return;
	}
	if (awake == false)
	{
		// A target too close to wake for is held to the thresholds the body sleeps by.
		kvVec3 e = sim->maxExtent;
		float motion = kvLength(kvVec3{ e.x * w.x, e.y * w.y, e.z * w.z }) + kvLength(v);
		float angularThreshold = world->angularSleepThreshold;
		// With an angular threshold in the world, linear and angular speed are held to their own
		// limits and both must be below. Without one, rotation is turned into a surface speed
		// through the extents and added to the linear speed.
		bool slow = angularThreshold > 0.0f ? body->sleepThreshold > kvLength(v) && angularThreshold > kvLength(w)
											: body->sleepThreshold > motion;
		if (slow)
		{
			return;
		}
		kvWakeBodyWithLock(world, body);
	}
	// Still null when the wake was refused because the world is locked; the target is then
	// dropped.
	kvBodyState* state = kvGetBodyState(world, body);
	if (state != nullptr)
	{
		state->linearVelocity = v;
		state->angularVelocity = w;
	}
}

void kvBody_SetLinearVelocity(kvBodyId bodyId, kvVec3 linearVelocity)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetLinearVelocity");
	if (body != nullptr && world->recorder) kvRecWrite_BodySetLinearVelocity(world->recorder, bodyId, linearVelocity);
	if (body == nullptr)
	{
		return;
	}
	if (kvIsValidVec3(linearVelocity) == false)
	{
		kvLog("kvBody_SetLinearVelocity: linearVelocity is not finite");
		return;
	}
	if (body->type == kvBodyType_static)
	{
		return;
	}
	// A zero velocity doesn't wake a sleeping body, which is at rest already. In a locked world
	// the body stays asleep and the new velocity has nowhere to go.
	if (kvLengthSquared(linearVelocity) > 0.0f)
	{
		kvWakeBodyWithLock(world, body);
	}
	kvBodyState* state = kvGetBodyState(world, body);
	if (state != nullptr)
	{
		state->linearVelocity = linearVelocity;
	}
}

void kvBody_SetAngularVelocity(kvBodyId bodyId, kvVec3 angularVelocity)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetAngularVelocity");
	if (body != nullptr && world->recorder) kvRecWrite_BodySetAngularVelocity(world->recorder, bodyId, angularVelocity);
	if (body == nullptr)
	{
		return;
	}
	if (kvIsValidVec3(angularVelocity) == false)
	{
		kvLog("kvBody_SetAngularVelocity: angularVelocity is not finite");
		return;
	}
	if (body->type == kvBodyType_static)
	{
		return;
	}
	// Locked axes are cleared before the wake test. A spin purely about a locked axis therefore
	// counts as zero and leaves a sleeping body asleep.
	kvVec3 w = angularVelocity;
	w.x = (body->flags & kvBodyFlag_lockAngularX) ? 0.0f : w.x;
	w.y = (body->flags & kvBodyFlag_lockAngularY) ? 0.0f : w.y;
	w.z = (body->flags & kvBodyFlag_lockAngularZ) ? 0.0f : w.z;
	if (kvLengthSquared(w) != 0.0f)
	{
		kvWakeBodyWithLock(world, body);
	}
	kvBodyState* state = kvGetBodyState(world, body);
	if (state != nullptr)
	{
		state->angularVelocity = w;
	}
}

// A per-step damping rule applied from outside the solver touches every awake body each step: one
// lookup serves both velocities.
bool kvBody_ScaleVelocities(kvBodyId bodyId, float linearScale, kvVec3 linearDelta, float angularScale)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_ScaleVelocities");
	// Never wakes: a body that is not awake has no velocity to scale. True says that the body was
	// awake, even if a result was refused below for not being finite.
	if (body == nullptr || body->setIndex != kv_awakeSet)
	{
		return false;
	}
	kvBodyState* state = kvGetBodyState(world, body);
	if (linearScale != 1.0f || linearDelta.x != 0.0f || linearDelta.y != 0.0f || linearDelta.z != 0.0f)
	{
		kvVec3 v = state->linearVelocity;
		v = kvVec3{ v.x * linearScale + linearDelta.x, v.y * linearScale + linearDelta.y, v.z * linearScale + linearDelta.z };
		// Recorded as an ordinary velocity change holding the result, so a replay doesn't depend
		// on the velocity the scaling started from. The angular part does the same.
		if (world->recorder) kvRecWrite_BodySetLinearVelocity(world->recorder, bodyId, v);
		if (kvIsValidVec3(v))
		{
			state->linearVelocity = v;
		}
		else
		{
			kvLog("kvBody_ScaleVelocities: linearVelocity is not finite");
		}
	}
	if (angularScale != 1.0f)
	{
		kvVec3 w = state->angularVelocity;
		w = kvVec3{ w.x * angularScale, w.y * angularScale, w.z * angularScale };
		if (world->recorder) kvRecWrite_BodySetAngularVelocity(world->recorder, bodyId, w);
		if (kvIsValidVec3(w))
		{
			w.x = (body->flags & kvBodyFlag_lockAngularX) ? 0.0f : w.x;
			w.y = (body->flags & kvBodyFlag_lockAngularY) ? 0.0f : w.y;
			w.z = (body->flags & kvBodyFlag_lockAngularZ) ? 0.0f : w.z;
			state->angularVelocity = w;
		}
		else
		{
			kvLog("kvBody_ScaleVelocities: angularVelocity is not finite");
		}
	}
	return true;
}

// The awake body a load reaches, waking its set first when asked; null leaves the body alone.
// A stale id or a load that is not finite is refused with a log line.
static kvBody* kvGetLoadedBody(kvWorld** worldOut, kvBodyId bodyId, bool wake, const char* caller, kvVec3 load,
							   kvVec3 point)
{
	kvBody* body = kvGetBodyToChange(worldOut, bodyId, caller);
	if (body == nullptr)
	{
		return nullptr;
	}
	if (kvIsValidVec3(load) == false || kvIsValidVec3(point) == false)
	{
		kvLog("%s: the load is not finite", caller);
		return nullptr;
	}
	// A locked world refuses the wake, and the test below then turns the load away.
	if (wake && body->setIndex >= kv_firstSleepingSet)
	{
		kvWakeBodyWithLock(*worldOut, body);
	}
	// A non-null result is awake and so has a state, which is why the impulse functions use the
	// state without a null test.
	return body->setIndex == kv_awakeSet ? body : nullptr;
}

// Keeps the direction and limits the length: a speed of 10 against a limit of 5 is scaled by 0.5.
// The square root is taken only when the limit is exceeded, so a zero vector is not divided.
static kvVec3 kvClampSpeed(kvVec3 v, float maxSpeed)
{
	float vv = kvLengthSquared(v);
	return vv > maxSpeed * maxSpeed ? kvMulSV(maxSpeed / sqrtf(vv), v) : v;
}

// Adds to the force and torque gathered on the sim, so several calls add up and no velocity
// changes here. A force off the centre of mass also gives torque. Recorded first, whether or not
// the load reaches the body.
void kvBody_ApplyForce(kvBodyId bodyId, kvVec3 force, kvVec3 point, bool wake)
{
	if (kvRecording* rec = kvGetBodyRecorder(bodyId)) kvRecWrite_BodyApplyForce(rec, bodyId, force, point, wake);
	kvWorld* world = nullptr;
	kvBody* body = kvGetLoadedBody(&world, bodyId, wake, "kvBody_ApplyForce", force, point);
	if (body != nullptr)
	{
		kvBodySim* sim = kvGetBodySim(world, body);
		sim->force = kvAdd(sim->force, force);
		sim->torque = kvAdd(sim->torque, kvCross(kvSub(point, sim->center), force));
	}
}

void kvBody_ApplyForceToCenter(kvBodyId bodyId, kvVec3 force, bool wake)
{
	if (kvRecording* rec = kvGetBodyRecorder(bodyId)) kvRecWrite_BodyApplyForceToCenter(rec, bodyId, force, wake);
	kvWorld* world = nullptr;
	// Has no point of application; zero is passed because the shared check wants a finite one.
	kvBody* body = kvGetLoadedBody(&world, bodyId, wake, "kvBody_ApplyForceToCenter", force, kvVec3_zero);
	if (body != nullptr)
	{
		kvBodySim* sim = kvGetBodySim(world, body);
		sim->force = kvAdd(sim->force, force);
	}
}

void kvBody_ApplyTorque(kvBodyId bodyId, kvVec3 torque, bool wake)
{
	if (kvRecording* rec = kvGetBodyRecorder(bodyId)) kvRecWrite_BodyApplyTorque(rec, bodyId, torque, wake);
	kvWorld* world = nullptr;
	kvBody* body = kvGetLoadedBody(&world, bodyId, wake, "kvBody_ApplyTorque", torque, kvVec3_zero);
	if (body != nullptr)
	{
		kvBodySim* sim = kvGetBodySim(world, body);
		sim->torque = kvAdd(sim->torque, torque);
	}
}

// Changes the velocities at once, unlike a force. Linear speed is limited to the world's maximum
// after the impulse. The angular part is the arm from the centre of mass crossed with the impulse,
// run through the world inverse inertia.
void kvBody_ApplyLinearImpulse(kvBodyId bodyId, kvVec3 impulse, kvVec3 point, bool wake)
{
	if (kvRecording* rec = kvGetBodyRecorder(bodyId))
	{
		kvRecWrite_BodyApplyLinearImpulse(rec, bodyId, impulse, point, wake);
	}
	kvWorld* world = nullptr;
	kvBody* body = kvGetLoadedBody(&world, bodyId, wake, "kvBody_ApplyLinearImpulse", impulse, point);
	if (body != nullptr)
	{
		kvBodySim* sim = kvGetBodySim(world, body);
		kvBodyState* state = kvGetBodyState(world, body);
		state->linearVelocity = kvClampSpeed(kvMulAdd(state->linearVelocity, sim->invMass, impulse), world->maxLinearSpeed);
		kvVec3 angular = kvMulMV(sim->invInertiaWorld, kvCross(kvSub(point, sim->center), impulse));
		state->angularVelocity = kvAdd(state->angularVelocity, angular);
	}
}

void kvBody_ApplyLinearImpulseToCenter(kvBodyId bodyId, kvVec3 impulse, bool wake)
{
	if (kvRecording* rec = kvGetBodyRecorder(bodyId))
	{
		kvRecWrite_BodyApplyLinearImpulseToCenter(rec, bodyId, impulse, wake);
	}
	kvWorld* world = nullptr;
	kvBody* body = kvGetLoadedBody(&world, bodyId, wake, "kvBody_ApplyLinearImpulseToCenter", impulse, kvVec3_zero);
	if (body != nullptr)
	{
		kvBodySim* sim = kvGetBodySim(world, body);
		kvBodyState* state = kvGetBodyState(world, body);
		state->linearVelocity = kvClampSpeed(kvMulAdd(state->linearVelocity, sim->invMass, impulse), world->maxLinearSpeed);
	}
}

void kvBody_ApplyAngularImpulse(kvBodyId bodyId, kvVec3 impulse, bool wake)
{
	if (kvRecording* rec = kvGetBodyRecorder(bodyId)) kvRecWrite_BodyApplyAngularImpulse(rec, bodyId, impulse, wake);
	kvWorld* world = nullptr;
	kvBody* body = kvGetLoadedBody(&world, bodyId, wake, "kvBody_ApplyAngularImpulse", impulse, kvVec3_zero);
	if (body != nullptr)
	{
		kvBodySim* sim = kvGetBodySim(world, body);
		kvBodyState* state = kvGetBodyState(world, body);
		kvQuat q = sim->transform.q;
		// Turns the impulse into body space, applies the local inverse inertia and turns the
		// result back. This needs the current rotation only and does not read invInertiaWorld.
		kvVec3 local = kvMulMV(sim->invInertiaLocal, kvInvRotateVector(q, impulse));
		state->angularVelocity = kvAdd(state->angularVelocity, kvRotateVector(q, local));
	}
}

// Replaces the mass from the shapes with the caller's. It holds until the next mass update from
// the shapes overwrites it. The centre may move, so centre, velocity, inverses and extents are all
// brought in line here.
void kvBody_SetMassData(kvBodyId bodyId, kvMassData massData)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetMassData");
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodySetMassData(world->recorder, bodyId, massData);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}
	if (kvIsValidFloat(massData.mass) == false || massData.mass < 0.0f || kvIsValidVec3(massData.center) == false ||
		kvIsValidMatrix3(massData.rotationalInertia) == false)
	{
		kvLog("kvBody_SetMassData: massData is negative or not finite");
		return;
	}
	kvBodySim* sim = kvGetBodySim(world, body);
	// Clears a pending mass mark, so that the values set here are not marked as out of date.
	body->flags &= ~(uint32_t)kvBodyFlag_dirtyMass;
	kvSyncBodyFlags(world, body);

	kvVec3 oldCenter = sim->center;
	body->mass = massData.mass;
	body->rotationalInertia = massData.rotationalInertia;
	sim->localCenter = massData.center;
	sim->center = kvTransformPoint(sim->transform, sim->localCenter);
	sim->center0 = sim->center;
	kvBodyState* state = kvGetBodyState(world, body);
	if (state != nullptr)
	{
		// Same correction as in kvUpdateBodyMassData: the velocity is moved to the new centre, so
		// each point of the body goes on as before.
		state->linearVelocity = kvAdd(state->linearVelocity, kvCross(state->angularVelocity, kvSub(sim->center, oldCenter)));
	}

	// Only dynamic bodies respond to loads: static and kinematic ones keep zero inverses.
	if (body->type == kvBodyType_dynamic)
	{
		// A mass of zero gives an inverse of zero, not infinity. The same goes for an inertia that
		// cannot be inverted.
		sim->invMass = massData.mass > 0.0f ? 1.0f / massData.mass : 0.0f;
		float det = kvDeterminant(body->rotationalInertia);
		sim->invInertiaLocal = det > 0.0f ? kvInvertInertia(body->rotationalInertia, det) : kvMatrix3{};
		sim->invInertiaWorld = kvRotateInertia(sim->transform.q, sim->invInertiaLocal);
	}
	else
	{
		sim->invMass = 0.0f;
		sim->invInertiaLocal = kvMatrix3{};
		sim->invInertiaWorld = kvMatrix3{};
	}
	if ((body->flags & kvBodyFlag_allAngularLocks) == kvBodyFlag_allAngularLocks)
	{
		body->rotationalInertia = kvMatrix3{};
		sim->invInertiaLocal = kvMatrix3{};
		sim->invInertiaWorld = kvMatrix3{};
	}

	sim->minExtent = KV_HUGE;
	sim->maxExtent = kvVec3{ 0.0f, 0.0f, 0.0f };
	// The extents depend on localCenter, which has just changed. The shapes themselves are not
	// asked for mass here.
	for (int32_t shapeId = body->headShapeId; shapeId != -1;)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		kvFoldExtent(sim, kvComputeShapeExtent(shape, sim->localCenter));
		shapeId = shape->nextShapeId;
	}
}

void kvBody_SetLinearDamping(kvBodyId bodyId, float linearDamping)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetLinearDamping");
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodySetLinearDamping(world->recorder, bodyId, linearDamping);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}
	// Zero is allowed and means no damping. The value lives in the sim, so it applies in whichever
	// set the body is and moves along with it.
	if (kvIsValidFloat(linearDamping) == false || linearDamping < 0.0f)
	{
		kvLog("kvBody_SetLinearDamping: linearDamping is negative or not finite");
		return;
	}
	kvGetBodySim(world, body)->linearDamping = linearDamping;
}

float kvBody_GetLinearDamping(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvGetBodySim(world, body)->linearDamping : 0.0f;
}

void kvBody_SetAngularDamping(kvBodyId bodyId, float angularDamping)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetAngularDamping");
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodySetAngularDamping(world->recorder, bodyId, angularDamping);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}
	if (kvIsValidFloat(angularDamping) == false || angularDamping < 0.0f)
	{
		kvLog("kvBody_SetAngularDamping: angularDamping is negative or not finite");
		return;
	}
	kvGetBodySim(world, body)->angularDamping = angularDamping;
}

float kvBody_GetAngularDamping(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvGetBodySim(world, body)->angularDamping : 0.0f;
}

void kvBody_SetGravityScale(kvBodyId bodyId, float gravityScale)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetBodyToChange(&world, bodyId, "kvBody_SetGravityScale");
	if (body != nullptr && world->recorder && world->locked == false)
	{
		kvRecWrite_BodySetGravityScale(world->recorder, bodyId, gravityScale);
	}
	if (body == nullptr || world->locked)
	{
		return;
	}
	// Unlike damping, any finite sign is accepted: zero switches gravity off for the body and a
	// negative scale reverses it. A sleeping body is not woken.
	if (kvIsValidFloat(gravityScale) == false)
	{
		kvLog("kvBody_SetGravityScale: gravityScale is not finite");
		return;
	}
	kvGetBodySim(world, body)->gravityScale = gravityScale;
}

float kvBody_GetGravityScale(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetLiveBody(&world, bodyId);
	return body != nullptr ? kvGetBodySim(world, body)->gravityScale : 0.0f;
}

// Body queries: the body's shapes placed at the caller's transform, relative to the query origin.

// Null, quietly, while the world is locked.
static kvBody* kvGetQueryBody(kvWorld** worldOut, kvBodyId bodyId, const char* name)
{
	kvBody* body = kvGetLiveBody(worldOut, bodyId);
	if (body == nullptr)
	{
		kvLog("%s: invalid body id", name);
		return nullptr;
	}
	// worldOut is set even when a locked world turns the query away, but callers go by the body
	// alone.
	return (*worldOut)->locked ? nullptr : body;
}

static bool kvIsValidBodyQuery(kvVec3 origin, kvVec3 translation, kvTransform bodyTransform, const char* name)
{
	if (kvIsValidVec3(origin) == false || kvIsValidVec3(translation) == false ||
		kvIsValidTransform(bodyTransform) == false)
	{
		kvLog("%s: origin, translation or body transform is not finite", name);
		return false;
	}
	return true;
}

// The union of the boxes stored on the shapes, not of freshly computed ones. A body without shapes
// gives an empty box at its origin; a stale handle or a locked world gives a zero box.
kvAABB kvBody_ComputeAABB(kvBodyId bodyId)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetQueryBody(&world, bodyId, "kvBody_ComputeAABB");
	if (body == nullptr)
	{
		return kvAABB{};
	}
	if (body->headShapeId == -1)
	{
		kvVec3 p = kvGetBodyTransformQuick(world, body).p;
		return kvAABB{ p, p };
	}

	const kvShape* shape = world->shapes.data + body->headShapeId;
	kvAABB box = shape->aabb;
	while (shape->nextShapeId != -1)
	{
		shape = world->shapes.data + shape->nextShapeId;
		box = kvAABB_Union(box, shape->aabb);
	}
	return box;
}

// Returns the distance from target to the nearest supported shape and writes the point in world
// space. Refused input gives 0 and a zero point. If no shape qualifies, the result is KV_FLT_MAX
// with the body's origin as the point.
float kvBody_GetClosestPoint(kvBodyId bodyId, kvVec3 target, kvVec3* closestPoint)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetQueryBody(&world, bodyId, "kvBody_GetClosestPoint");
	if (body == nullptr || closestPoint == nullptr || kvIsValidVec3(target) == false)
	{
		if (body != nullptr)
		{
			kvLog("kvBody_GetClosestPoint: %s", closestPoint == nullptr ? "point is null" : "target is not finite");
		}
		if (closestPoint != nullptr)
		{
			*closestPoint = kvVec3_zero;
		}
		return 0.0f;
	}

	// Relative to the target, so the distance keeps its precision far from the world origin.
	kvTransform transform = kvGetBodyTransformQuick(world, body);
	kvVec3 best = transform.p;
	float bestDistance = KV_FLT_MAX;
	// The target becomes the origin of the query, which is why zero is passed as the target point
	// below; each found point is shifted back before it is stored.
	transform.p = kvSub(transform.p, target);
	for (int32_t shapeId = body->headShapeId; shapeId != -1; shapeId = world->shapes.data[shapeId].nextShapeId)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		// Shape types outside this list are passed over and do not affect the result.
		if (shape->type != kvShapeType_capsule && shape->type != kvShapeType_hull && shape->type != kvShapeType_sphere &&
			shape->type != kvShapeType_cylinder && shape->type != kvShapeType_plane)
		{
			continue;
		}
		kvVec3 point;
		float distance = kvShapeClosestPoint(shape, transform, kvVec3_zero, &point);
		if (distance < bestDistance)
		{
			bestDistance = distance;
			best = kvAdd(point, target);
		}
	}
	*closestPoint = best;
	return bestDistance;
}

// The cast ran relative to the query origin, so the origin is added back to the point. Normal and
// fraction do not depend on it.
static void kvStoreBodyCastHit(kvBodyCastResult* result, kvWorld* world, const kvShape* shape,
							   const kvCastOutput* output, kvVec3 origin)
{
	result->shapeId = kvMakeShapeId(world, shape);
	result->point = kvAdd(output->point, origin);
	result->normal = output->normal;
	result->fraction = output->fraction;
	result->triangleIndex = output->triangleIndex;
	result->userMaterialId = kvGetShapeHitMaterialId(shape, output->materialIndex);
	result->iterations = output->iterations;
	result->hit = true;
}

// Finds the nearest hit among the body's shapes that pass the filter. The body is tested at
// bodyTransform, which may differ from where it stands. Without a hit the result stays zeroed,
// with hit false.
kvBodyCastResult kvBody_CastRay(kvBodyId bodyId, kvVec3 origin, kvVec3 translation, float maxFraction,
								kvQueryFilter filter, kvTransform bodyTransform)
{
	kvBodyCastResult result = {};
	kvWorld* world = nullptr;
	kvBody* body = kvGetQueryBody(&world, bodyId, "kvBody_CastRay");
	if (body == nullptr || kvIsValidBodyQuery(origin, translation, bodyTransform, "kvBody_CastRay") == false)
	{
		return result;
	}
	if (kvIsValidFloat(maxFraction) == false || maxFraction < 0.0f)
	{
		kvLog("kvBody_CastRay: maximum fraction is negative or not finite");
		return result;
	}

	// Only the offset between body and ray enters the cast, which keeps precision when both are
	// far from the world origin.
	kvTransform transform = { kvSub(bodyTransform.p, origin), bodyTransform.q };
	for (int32_t shapeId = body->headShapeId; shapeId != -1; shapeId = world->shapes.data[shapeId].nextShapeId)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		if (kvShouldQueryShape(shape, filter) == false)
		{
			continue;
		}
		kvRayCastInput input = { kvVec3_zero, translation, maxFraction };
		kvCastOutput output = kvRayCastShape(shape, &input, transform);
		// Equal fractions: the later shape of the list wins.
		if (output.hit && output.fraction <= maxFraction)
		{
			// Each hit shortens the ray for the shapes that follow. With hits at 0.6, 0.8 and 0.4
			// in list order, the second is out of reach and the third replaces the first.
			maxFraction = output.fraction;
			kvStoreBodyCastHit(&result, world, shape, &output, origin);
		}
	}
	return result;
}

kvBodyCastResult kvBody_CastShape(kvBodyId bodyId, kvVec3 origin, const kvShapeProxy* proxy, kvVec3 translation,
								  float maxFraction, bool canEncroach, kvQueryFilter filter, kvTransform bodyTransform)
{
	kvBodyCastResult result = {};
	kvWorld* world = nullptr;
	kvBody* body = kvGetQueryBody(&world, bodyId, "kvBody_CastShape");
	kvShapeCastInput input = {};
	if (body == nullptr || kvMakeQueryProxy(&input.proxy, proxy, "kvBody_CastShape") == false ||
		kvIsValidBodyQuery(origin, translation, bodyTransform, "kvBody_CastShape") == false)
	{
		return result;
	}
	if (kvIsValidFloat(maxFraction) == false || maxFraction < 0.0f)
	{
		kvLog("kvBody_CastShape: maximum fraction is negative or not finite");
		return result;
	}

	input.translation = translation;
	input.canEncroach = canEncroach;
	kvTransform transform = { kvSub(bodyTransform.p, origin), bodyTransform.q };
	for (int32_t shapeId = body->headShapeId; shapeId != -1; shapeId = world->shapes.data[shapeId].nextShapeId)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		if (kvShouldQueryShape(shape, filter) == false)
		{
			continue;
		}
		// Set anew for every shape, because an earlier hit may have shortened the cast. The other
		// input fields are the same for the whole list.
		input.maxFraction = maxFraction;
		kvCastOutput output = kvShapeCastShape(shape, &input, transform);
		if (output.hit && output.fraction <= maxFraction)
		{
			maxFraction = output.fraction;
			kvStoreBodyCastHit(&result, world, shape, &output, origin);
		}
	}
	return result;
}

// Stops at the first shape that passes the filter and overlaps. Refused input, a stale handle and
// a locked world all read as no overlap.
bool kvBody_OverlapShape(kvBodyId bodyId, kvVec3 origin, const kvShapeProxy* proxy, kvQueryFilter filter,
						 kvTransform bodyTransform)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetQueryBody(&world, bodyId, "kvBody_OverlapShape");
	kvShapeProxy local;
	if (body == nullptr || kvMakeQueryProxy(&local, proxy, "kvBody_OverlapShape") == false ||
		kvIsValidBodyQuery(origin, kvVec3_zero, bodyTransform, "kvBody_OverlapShape") == false)
	{
		return false;
	}

	kvTransform transform = { kvSub(bodyTransform.p, origin), bodyTransform.q };
	for (int32_t shapeId = body->headShapeId; shapeId != -1; shapeId = world->shapes.data[shapeId].nextShapeId)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		if (kvShouldQueryShape(shape, filter) && kvOverlapShape(shape, &local, transform))
		{
			return true;
		}
	}
	return false;
}

// Collects at most one plane per convex shape, in list order, and returns how many were written.
// Once capacity is reached the remaining shapes are not tested, so a full array may mean that
// there are more.
int32_t kvBody_CollideMover(kvBodyId bodyId, kvBodyMoverResult* results, int32_t capacity, kvVec3 origin,
							const kvCapsule* mover, kvQueryFilter filter, kvTransform bodyTransform)
{
	kvWorld* world = nullptr;
	kvBody* body = kvGetQueryBody(&world, bodyId, "kvBody_CollideMover");
	// A capacity of zero is a valid request for nothing and returns before the null test, so
	// results may be null then without a log line.
	if (body == nullptr || capacity == 0)
	{
		return 0;
	}
	if (capacity < 0 || results == nullptr)
	{
		kvLog("kvBody_CollideMover: %s", results == nullptr ? "results is null" : "capacity is negative");
		return 0;
	}
	if (kvIsValidQueryMover(mover, "kvBody_CollideMover") == false ||
		kvIsValidBodyQuery(origin, kvVec3_zero, bodyTransform, "kvBody_CollideMover") == false)
	{
		return 0;
	}

	kvTransform transform = { kvSub(bodyTransform.p, origin), bodyTransform.q };
	int32_t count = 0;
	for (int32_t shapeId = body->headShapeId; shapeId != -1 && count < capacity;
		 shapeId = world->shapes.data[shapeId].nextShapeId)
	{
		const kvShape* shape = world->shapes.data + shapeId;
		bool convex = shape->type == kvShapeType_capsule || shape->type == kvShapeType_hull ||
					  shape->type == kvShapeType_sphere || shape->type == kvShapeType_cylinder ||
					  shape->type == kvShapeType_plane;
		// Shapes that are not convex are left out here, whatever the filter says.
		if (convex == false || kvShouldQueryShape(shape, filter) == false)
		{
			continue;
		}
		kvPlaneResult plane;
		if (kvCollideMover(&plane, 1, shape, mover, transform) == 1)
		{
			results[count].shapeId = kvMakeShapeId(world, shape);
			results[count].result = plane;
			count += 1;
		}
	}
	return count;
}
