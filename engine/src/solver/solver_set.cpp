// Solver sets: putting islands to sleep, waking and merging sleeping sets, moving single bodies
// and joints between sets, releasing a set.
#include "solver/solver_set.h"

#include "world/physics_world.h"

// Frees the set's arrays and gives its id back for reuse. Bodies, contacts, joints and islands
// aren't touched, so callers that keep them must first point them at another set.
void kvDestroySolverSet(kvWorld* world, int32_t setIndex)
{
	kvSolverSet* set = world->solverSets.data + setIndex;
	kvArrayDestroy(&set->bodySims);
	kvArrayDestroy(&set->bodyStates);
	kvArrayDestroy(&set->jointSims);
	kvArrayDestroy(&set->contactIds);
	kvArrayDestroy(&set->islandIds);
	kvFreeId(&world->solverSetIdPool, setIndex);
	memset((void*)set, 0, sizeof(kvSolverSet));
	// Written after the zero fill, which would leave 0, itself a valid set index; -1 marks the
	// slot as holding no set.
	set->setIndex = -1;
}

// Moves a contact id from one set's list to another's, fixing both local indices.
static void kvMoveContactBetweenSets(kvWorld* world, kvContact* contact, kvSolverSet* target, kvSolverSet* source)
{
	// Valid only while the contact sits in the source's contactIds. For a contact with a colour,
	// localIndex is a place in that colour instead.
	int32_t localIndex = contact->localIndex;
	KV_ASSERT(source->contactIds.data[localIndex] == contact->contactId);
	// A result other than -1 means another id was moved into the hole. If contact 9 now fills slot
	// 0, contact 9's own localIndex has to become 0 as well.
	if (kvArrayRemoveSwap(&source->contactIds, localIndex) != -1)
	{
		world->contacts.data[source->contactIds.data[localIndex]].localIndex = localIndex;
	}
	contact->setIndex = target->setIndex;
	contact->localIndex = target->contactIds.count;
	kvArrayPush(&target->contactIds, contact->contactId, KV_SET_CONTACT_CAPACITY);
}

// Appends the set's bodies and islands to the awake set, and hands its touching contacts and
// joints to the constraint graph. The set's own lists are only read, because the whole set is
// destroyed at the end.
void kvWakeSolverSet(kvWorld* world, int32_t setIndex)
{
	KV_ASSERT(setIndex >= kv_firstSleepingSet);
	kvSolverSet* set = world->solverSets.data + setIndex;
	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	kvSolverSet* disabledSet = world->solverSets.data + kv_disabledSet;

	for (int32_t i = 0; i < set->bodySims.count; ++i)
	{
		const kvBodySim* simSrc = set->bodySims.data + i;
		kvBody* body = world->bodies.data + simSrc->bodyId;
		KV_ASSERT(body->setIndex == setIndex);
		body->setIndex = kv_awakeSet;
		// Read before the push, so the old count is the index the sim is about to get.
		body->localIndex = awakeSet->bodySims.count;
		body->sleepTime = 0.0f;

		kvArrayPush(&awakeSet->bodySims, *simSrc, KV_SET_BODY_CAPACITY);
		// bodyStates runs parallel to bodySims, so both get one entry here. The state is built
		// from the flags alone: no velocity from before the sleep comes back.
		kvArrayPush(&awakeSet->bodyStates, kvMakeBodyState(body->flags), KV_SET_BODY_CAPACITY);

		// Parked contacts of this body come back so the collide stage sees them again.
		int32_t contactKey = body->headContactKey;
		while (contactKey != -1)
		{
			// A contact key holds the contact id above its lowest bit and the body's edge in that
			// bit: key 13 is contact 6, edge 1. The next key is read before the test below, so
			// skipping a contact still advances the walk.
			kvContact* contact = world->contacts.data + (contactKey >> 1);
			contactKey = contact->edges[contactKey & 1].nextKey;
			// When both bodies of a parked contact are in this set, the first one brings it back;
			// the second finds it already awake and skips it.
			if (contact->setIndex != kv_disabledSet)
			{
				continue;
			}
			kvMoveContactBetweenSets(world, contact, awakeSet, disabledSet);
		}
	}

	for (int32_t i = 0; i < set->contactIds.count; ++i)
	{
		kvContact* contact = world->contacts.data + set->contactIds.data[i];
		KV_ASSERT(contact->setIndex == setIndex);
		// These contacts go into graph colours, not into the awake set's contactIds, which holds
		// the ones without a colour.
		kvAddContactToGraph(world, contact);
		contact->setIndex = kv_awakeSet;
	}

	for (int32_t i = 0; i < set->jointSims.count; ++i)
	{
		const kvJointSim* jointSim = set->jointSims.data + i;
		kvJoint* joint = world->joints.data + jointSim->jointId;
		KV_ASSERT(joint->setIndex == setIndex);
		kvAddJointToGraph(world, jointSim, joint);
		joint->setIndex = kv_awakeSet;
	}

	for (int32_t i = 0; i < set->islandIds.count; ++i)
	{
		int32_t islandId = set->islandIds.data[i];
		kvIsland* island = world->islands.data + islandId;
		KV_ASSERT(island->setIndex == setIndex);
		island->setIndex = kv_awakeSet;
		island->localIndex = awakeSet->islandIds.count;
		kvArrayPush(&awakeSet->islandIds, islandId, KV_SET_BODY_CAPACITY);
	}

	// Has to come last: the sims copied above are read straight from this set's arrays.
	kvDestroySolverSet(world, setIndex);
	kvValidateSolverSets(world);
}

// Moves one awake island into a sleeping set of its own, or leaves it awake if it still has to be
// split. Bodies go first, since the parking test below reads their new set index.
void kvTrySleepIsland(kvWorld* world, int32_t islandId)
{
	kvIsland* island = world->islands.data + islandId;
	KV_ASSERT(island->setIndex == kv_awakeSet);

	// An island with removed links must be split before it may sleep.
	if (island->constraintRemoveCount > 0 && island->bodyIds.count > 1)
	{
		// Nothing has been allocated yet, so there is nothing to undo. A single body can't be
		// split, so an island of one passes even with removed links.
		return;
	}

	int32_t sleepSetId = kvAllocId(&world->solverSetIdPool);
	// An id equal to the count has no slot yet, so the table grows by one. Growth can move the
	// table, which is why the set pointers are taken only afterwards.
	if (sleepSetId == world->solverSets.count)
	{
		kvArrayAddZeroed(&world->solverSets, 8);
	}
	kvSolverSet* sleepSet = world->solverSets.data + sleepSetId;
	memset((void*)sleepSet, 0, sizeof(kvSolverSet));
	sleepSet->setIndex = sleepSetId;
	kvArrayReserve(&sleepSet->bodySims, island->bodyIds.count);
	kvArrayReserve(&sleepSet->contactIds, island->contacts.count);
	kvArrayReserve(&sleepSet->jointSims, island->joints.count);

	kvSolverSet* awakeSet = world->solverSets.data + kv_awakeSet;
	kvSolverSet* disabledSet = world->solverSets.data + kv_disabledSet;

	for (int32_t i = 0; i < island->bodyIds.count; ++i)
	{
		kvBody* body = world->bodies.data + island->bodyIds.data[i];
		KV_ASSERT(body->setIndex == kv_awakeSet);

		if (body->bodyMoveIndex != -1)
		{
			world->bodyMoveEvents.data[body->bodyMoveIndex].fellAsleep = true;
			// The move event is marked once, then the body lets go of its index so that later code
			// can't reach the event through it.
			body->bodyMoveIndex = -1;
		}

		int32_t awakeIndex = body->localIndex;
		kvArrayPush(&sleepSet->bodySims, awakeSet->bodySims.data[awakeIndex], KV_SET_BODY_CAPACITY);
		if (kvArrayRemoveSwap(&awakeSet->bodySims, awakeIndex) != -1)
		{
			world->bodies.data[awakeSet->bodySims.data[awakeIndex].bodyId].localIndex = awakeIndex;
		}
		// Removed at the same index as the sim, which keeps the two arrays parallel. The sleeping
		// set stores no states.
		kvArrayRemoveSwap(&awakeSet->bodyStates, awakeIndex);

		body->localIndex = sleepSet->bodySims.count - 1;
		body->setIndex = sleepSetId;

		// Non-touching contacts whose other body is not awake are parked; those with an awake
		// body stay so the collide stage keeps updating them.
		int32_t contactKey = body->headContactKey;
		while (contactKey != -1)
		{
			kvContact* contact = world->contacts.data + (contactKey >> 1);
			int32_t edgeIndex = contactKey & 1;
			contactKey = contact->edges[edgeIndex].nextKey;

			// Contacts with a colour live in the graph and are taken out through the island's
			// contact list further down.
			if (contact->setIndex == kv_disabledSet || contact->colorIndex != -1)
			{
				continue;
			}

			const kvBody* otherBody = world->bodies.data + contact->edges[1 - edgeIndex].bodyId;
			// For a contact between two bodies of this island, the first body to move still sees
			// the other awake and leaves it. The second sees the first already asleep and parks
			// it, so it moves exactly once.
			if (otherBody->setIndex == kv_awakeSet)
			{
				continue;
			}

			KV_ASSERT(contact->setIndex == kv_awakeSet);
			kvMoveContactBetweenSets(world, contact, disabledSet, awakeSet);
		}
	}

	for (int32_t i = 0; i < island->contacts.count; ++i)
	{
		kvContact* contact = world->contacts.data + island->contacts.data[i].id;
		KV_ASSERT((contact->flags & KV_CONTACT_TOUCHING) != 0 && contact->colorIndex != -1);
		int32_t bodyIdA = contact->edges[0].bodyId;
		int32_t bodyIdB = contact->edges[1].bodyId;
		// The graph finds the contact by its colour and its index there, so both are passed before
		// the lines below overwrite them.
		kvRemoveContactFromGraph(world, bodyIdA, bodyIdB, contact->colorIndex, contact->localIndex,
								 (contact->flags & KV_CONTACT_MESH) != 0);
		contact->setIndex = sleepSetId;
		contact->colorIndex = -1;
		contact->localIndex = sleepSet->contactIds.count;
		kvArrayPush(&sleepSet->contactIds, contact->contactId, KV_SET_CONTACT_CAPACITY);
	}

	for (int32_t i = 0; i < island->joints.count; ++i)
	{
		kvJoint* joint = world->joints.data + island->joints.data[i].id;
		KV_ASSERT(joint->setIndex == kv_awakeSet && joint->colorIndex != -1);
		int32_t colorIndex = joint->colorIndex;
		int32_t localIndex = joint->localIndex;
		kvGraphColor* color = world->constraintGraph.colors + colorIndex;
		// The sim is copied out before the removal, which gives up its slot in the colour.
		kvArrayPush(&sleepSet->jointSims, color->jointSims.data[localIndex], KV_JOINT_SIM_CAPACITY);
		kvRemoveJointFromGraph(world, joint->edges[0].bodyId, joint->edges[1].bodyId, colorIndex, localIndex);
		joint->colorIndex = -1;
		joint->localIndex = sleepSet->jointSims.count - 1;
		joint->setIndex = sleepSetId;
	}

	{
		int32_t localIndex = island->localIndex;
		kvArrayPush(&sleepSet->islandIds, islandId, KV_SET_BODY_CAPACITY);
		if (kvArrayRemoveSwap(&awakeSet->islandIds, localIndex) != -1)
		{
			world->islands.data[awakeSet->islandIds.data[localIndex]].localIndex = localIndex;
		}
		// The new set holds just this island, so its index is 0.
		island->localIndex = 0;
		island->setIndex = sleepSetId;
	}

	if (world->splitIslandId == islandId)
	{
		world->splitIslandId = -1;
	}

	kvValidateSolverSets(world);
}

// Joins two different sleeping sets. Callers can't assume setId1 survives: with 3 bodies against
// 5, everything moves into setId2 and setId1 is destroyed. Islands change set but stay separate,
// and parked contacts stay in the disabled set.
void kvMergeSolverSets(kvWorld* world, int32_t setId1, int32_t setId2)
{
	KV_ASSERT(setId1 >= kv_firstSleepingSet && setId2 >= kv_firstSleepingSet);
	kvSolverSet* set1 = world->solverSets.data + setId1;
	kvSolverSet* set2 = world->solverSets.data + setId2;

	// The set with more bodies survives; the first one on equal counts.
	if (set1->bodySims.count < set2->bodySims.count)
	{
		// Pointers and ids are swapped together, since the loops below write setId1 into the
		// records while pushing to set1.
		kvSolverSet* swap = set1;
		set1 = set2;
		set2 = swap;
		int32_t swapId = setId1;
		setId1 = setId2;
		setId2 = swapId;
	}

	for (int32_t i = 0; i < set2->bodySims.count; ++i)
	{
		const kvBodySim* simSrc = set2->bodySims.data + i;
		kvBody* body = world->bodies.data + simSrc->bodyId;
		body->setIndex = setId1;
		// Entries are appended, so indices already in the surviving set stay valid: with 5 bodies
		// there, the first one moved gets index 5.
		body->localIndex = set1->bodySims.count;
		kvArrayPush(&set1->bodySims, *simSrc, KV_SET_BODY_CAPACITY);
	}

	for (int32_t i = 0; i < set2->contactIds.count; ++i)
	{
		int32_t contactId = set2->contactIds.data[i];
		kvContact* contact = world->contacts.data + contactId;
		contact->setIndex = setId1;
		contact->localIndex = set1->contactIds.count;
		kvArrayPush(&set1->contactIds, contactId, KV_SET_CONTACT_CAPACITY);
	}

	for (int32_t i = 0; i < set2->jointSims.count; ++i)
	{
		const kvJointSim* jointSim = set2->jointSims.data + i;
		kvJoint* joint = world->joints.data + jointSim->jointId;
		joint->setIndex = setId1;
		joint->localIndex = set1->jointSims.count;
		kvArrayPush(&set1->jointSims, *jointSim, KV_JOINT_SIM_CAPACITY);
	}

	for (int32_t i = 0; i < set2->islandIds.count; ++i)
	{
		int32_t islandId = set2->islandIds.data[i];
		kvIsland* island = world->islands.data + islandId;
		island->setIndex = setId1;
		island->localIndex = set1->islandIds.count;
		kvArrayPush(&set1->islandIds, islandId, KV_SET_BODY_CAPACITY);
	}

	kvDestroySolverSet(world, setId2);
	kvValidateSolverSets(world);
}

// Moves only the body's sim and, for the awake set, its state. Its contacts, joints and island are
// left as they are for the caller to handle.
void kvTransferBody(kvWorld* world, kvSolverSet* targetSet, kvSolverSet* sourceSet, kvBody* body)
{
	if (targetSet == sourceSet)
	{
		return;
	}

	int32_t sourceIndex = body->localIndex;
	kvBodySim* targetSim = kvArrayAdd(&targetSet->bodySims, KV_SET_BODY_CAPACITY);
	*targetSim = sourceSet->bodySims.data[sourceIndex];
	// Flags that belong to a single step are dropped from the copy so they don't carry over into
	// the new set.
	targetSim->flags &= ~(uint32_t)kvBodyFlag_perStep;

	if (kvArrayRemoveSwap(&sourceSet->bodySims, sourceIndex) != -1)
	{
		world->bodies.data[sourceSet->bodySims.data[sourceIndex].bodyId].localIndex = sourceIndex;
	}

	if (sourceSet->setIndex == kv_awakeSet)
	{
		// Only the awake set keeps states, so one is removed on leaving it and a fresh one,
		// without the old velocity, is made on entering it.
		kvArrayRemoveSwap(&sourceSet->bodyStates, sourceIndex);
	}
	else if (targetSet->setIndex == kv_awakeSet)
	{
		kvArrayPush(&targetSet->bodyStates, kvMakeBodyState(body->flags), KV_SET_BODY_CAPACITY);
	}

	body->localIndex = targetSet->bodySims.count - 1;
	body->setIndex = targetSet->setIndex;
}

void kvTransferJoint(kvWorld* world, kvSolverSet* targetSet, kvSolverSet* sourceSet, kvJoint* joint)
{
	if (targetSet == sourceSet)
	{
		return;
	}

	// Both indices are saved because the insertion below overwrites them in the joint, while the
	// removal at the end still needs the old place.
	int32_t localIndex = joint->localIndex;
	int32_t colorIndex = joint->colorIndex;

	// Copied out: adding to a colour may move the source array.
	kvJointSim jointSim;
	if (sourceSet->setIndex == kv_awakeSet)
	{
		jointSim = world->constraintGraph.colors[colorIndex].jointSims.data[localIndex];
	}
	else
	{
		jointSim = sourceSet->jointSims.data[localIndex];
	}

	if (targetSet->setIndex == kv_awakeSet)
	{
		kvAddJointToGraph(world, &jointSim, joint);
		joint->setIndex = kv_awakeSet;
	}
	else
	{
		joint->setIndex = targetSet->setIndex;
		joint->colorIndex = -1;
		joint->localIndex = targetSet->jointSims.count;
		kvArrayPush(&targetSet->jointSims, jointSim, KV_JOINT_SIM_CAPACITY);
	}

	// The source entry goes last, found through the saved indices. An awake joint is held by a
	// graph colour, any other by its set's jointSims.
	if (sourceSet->setIndex == kv_awakeSet)
	{
		kvRemoveJointFromGraph(world, joint->edges[0].bodyId, joint->edges[1].bodyId, colorIndex, localIndex);
	}
	else
	{
		if (kvArrayRemoveSwap(&sourceSet->jointSims, localIndex) != -1)
		{
			// The sim that filled the hole names its joint, whose index has to follow it.
			world->joints.data[sourceSet->jointSims.data[localIndex].jointId].localIndex = localIndex;
		}
	}
}
