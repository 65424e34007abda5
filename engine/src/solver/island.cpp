// Islands: creation, linking and unlinking of contacts and joints, merging, and the union-find
// split of an island whose links were removed.
#include "solver/island.h"

#include "world/physics_world.h"
#include "core/timer.h"

// Island records

kvIsland* kvCreateIsland(kvWorld* world, int32_t setIndex)
{
	// Only the awake set and the sleeping sets hold islands; kvCheckIsland demands the same of a
	// live record.
	KV_ASSERT(setIndex == kv_awakeSet || setIndex >= kv_firstSleepingSet);
	int32_t islandId = kvAllocId(&world->islandIdPool);
	// The pool gives back either the id of a destroyed island, whose record is used again, or the
	// next new one, which equals the array's count and needs a record added.
	if (islandId == world->islands.count)
	{
		kvArrayAddZeroed(&world->islands, 8);
	}

	kvSolverSet* set = world->solverSets.data + setIndex;
	kvIsland* island = world->islands.data + islandId;
	// A reused record owns nothing by now, as kvDestroyIsland destroyed its arrays, so wiping it
	// loses no memory.
	memset((void*)island, 0, sizeof(kvIsland));
	island->setIndex = setIndex;
	// Taken before the push below, so the count is the slot the id is about to fill.
	// kvDestroyIsland relies on this index to remove the id without a search.
	island->localIndex = set->islandIds.count;
	island->islandId = islandId;
	island->constraintRemoveCount = 0;
	kvArrayPush(&set->islandIds, islandId, KV_SET_BODY_CAPACITY);
	return island;
}

// Frees the record and its arrays without visiting the bodies, contacts and joints listed there.
// Callers must have pointed those at another island first, as kvMergeIslands and kvSplitIsland do.
void kvDestroyIsland(kvWorld* world, int32_t islandId)
{
	// A split still pending for this id is dropped, since the id may soon belong to another
	// island.
	if (world->splitIslandId == islandId)
	{
		world->splitIslandId = -1;
	}

	kvIsland* island = world->islands.data + islandId;
	kvSolverSet* set = world->solverSets.data + island->setIndex;
	int32_t localIndex = island->localIndex;
	// The last id of the set fills the gap, and its island must learn the new place. With ids 4,
	// 7, 9 and island 7 destroyed, 9 moves to slot 1 and its localIndex goes from 2 to 1. The
	// result is -1 when nothing moved.
	if (kvArrayRemoveSwap(&set->islandIds, localIndex) != -1)
	{
		world->islands.data[set->islandIds.data[localIndex]].localIndex = localIndex;
	}

	kvArrayDestroy(&island->bodyIds);
	kvArrayDestroy(&island->contacts);
	kvArrayDestroy(&island->joints);
	// An islandId of -1 marks the record as free; kvCheckIsland reports any record whose islandId
	// differs from its own slot.
	island->setIndex = -1;
	island->localIndex = -1;
	island->islandId = -1;
	island->constraintRemoveCount = 0;

	kvFreeId(&world->islandIdPool, islandId);
}

// Links

void kvLinkContact(kvWorld* world, kvContact* contact)
{
	KV_ASSERT((contact->flags & KV_CONTACT_TOUCHING) != 0);

	kvBody* bodyA = world->bodies.data + contact->edges[0].bodyId;
	kvBody* bodyB = world->bodies.data + contact->edges[1].bodyId;

	// When one body is awake and the other sleeps, the sleeper's whole set is woken first, because
	// kvMergeIslands asserts that both islands lie in the same set.
	if (bodyA->setIndex == kv_awakeSet && bodyB->setIndex >= kv_firstSleepingSet)
	{
		kvWakeSolverSet(world, bodyB->setIndex);
	}
	if (bodyB->setIndex == kv_awakeSet && bodyA->setIndex >= kv_firstSleepingSet)
	{
		kvWakeSolverSet(world, bodyA->setIndex);
	}

	// A static body has islandId -1. At least one side must have an island, or the merge would
	// return -1 and the lookup below would read ahead of the array.
	KV_ASSERT(bodyA->islandId != -1 || bodyB->islandId != -1);
	int32_t islandId = kvMergeIslands(world, bodyA->islandId, bodyB->islandId);

	// Looked up by the merged id, as either body's island may be the one that survived.
	kvIsland* island = world->islands.data + islandId;
	contact->islandId = islandId;
	contact->islandIndex = island->contacts.count;
	kvArrayPush(&island->contacts, kvIslandLink{ contact->contactId, bodyA->id, bodyB->id }, KV_ISLAND_ARRAY_CAPACITY);
	kvValidateIsland(world, islandId);
}

// Takes the contact out of its island but leaves the island in one piece, even if this was the
// last link between two halves. Finding that out is left to kvSplitIsland.
void kvUnlinkContact(kvWorld* world, kvContact* contact)
{
	KV_ASSERT(contact->islandId != -1);
	kvIsland* island = world->islands.data + contact->islandId;
	int32_t index = contact->islandIndex;
	// The last link moves into the freed slot, so data[index] is now that link and its contact
	// must be given the new index.
	if (kvArrayRemoveSwap(&island->contacts, index) != -1)
	{
		world->contacts.data[island->contacts.data[index].id].islandIndex = index;
	}
	// Above zero, the count says the links may no longer hold the island together;
	// kvCheckIslandWhole then accepts several parts. kvSplitIsland sets it back to 0 when it finds
	// the island still whole.
	island->constraintRemoveCount += 1;
	contact->islandId = -1;
	contact->islandIndex = -1;
	kvValidateIsland(world, island->islandId);
}

// Works as kvLinkContact does, with the joint's own list: wake the sleeping side, merge the two
// islands, then append the link to the survivor.
void kvLinkJoint(kvWorld* world, kvJoint* joint)
{
	kvBody* bodyA = world->bodies.data + joint->edges[0].bodyId;
	kvBody* bodyB = world->bodies.data + joint->edges[1].bodyId;

	if (bodyA->setIndex == kv_awakeSet && bodyB->setIndex >= kv_firstSleepingSet)
	{
		kvWakeSolverSet(world, bodyB->setIndex);
	}
	else if (bodyB->setIndex == kv_awakeSet && bodyA->setIndex >= kv_firstSleepingSet)
	{
		kvWakeSolverSet(world, bodyA->setIndex);
	}

	KV_ASSERT(bodyA->islandId != -1 || bodyB->islandId != -1);
	int32_t islandId = kvMergeIslands(world, bodyA->islandId, bodyB->islandId);

	kvIsland* island = world->islands.data + islandId;
	joint->islandId = islandId;
	joint->islandIndex = island->joints.count;
	kvArrayPush(&island->joints, kvIslandLink{ joint->jointId, bodyA->id, bodyB->id }, KV_ISLAND_ARRAY_CAPACITY);
	kvValidateIsland(world, islandId);
}

void kvUnlinkJoint(kvWorld* world, kvJoint* joint)
{
	// A joint may be in no island, and unlinking it then does nothing, whereas kvUnlinkContact
	// asserts that the contact has one.
	if (joint->islandId == -1)
	{
		return;
	}

	kvIsland* island = world->islands.data + joint->islandId;
	int32_t index = joint->islandIndex;
	if (kvArrayRemoveSwap(&island->joints, index) != -1)
	{
		world->joints.data[island->joints.data[index].id].islandIndex = index;
	}
	island->constraintRemoveCount += 1;
	joint->islandId = -1;
	joint->islandIndex = -1;
	kvValidateIsland(world, island->islandId);
}

// Merging

int32_t kvMergeIslands(kvWorld* world, int32_t islandIdA, int32_t islandIdB)
{
	// This also covers two bodies without an island: both ids are -1 and -1 comes back, which the
	// link functions rule out beforehand by assertion.
	if (islandIdA == islandIdB)
	{
		return islandIdA;
	}
	if (islandIdA == -1)
	{
		return islandIdB;
	}
	if (islandIdB == -1)
	{
		return islandIdA;
	}

	kvIsland* big = world->islands.data + islandIdA;
	kvIsland* small = world->islands.data + islandIdB;
	// The island with fewer bodies is the one moved, so fewer bodies need rewriting. On equal
	// counts A's island survives.
	if (big->bodyIds.count < small->bodyIds.count)
	{
		kvIsland* swap = big;
		big = small;
		small = swap;
	}
	KV_ASSERT(big->setIndex == small->setIndex);

	int32_t bigId = big->islandId;

	// Room for the whole sum is made once, so the pushes below need not grow the arrays step by
	// step.
	kvArrayReserve(&big->bodyIds, big->bodyIds.count + small->bodyIds.count);
	if (small->contacts.count > 0)
	{
		kvArrayReserve(&big->contacts, big->contacts.count + small->contacts.count);
	}
	if (small->joints.count > 0)
	{
		kvArrayReserve(&big->joints, big->joints.count + small->joints.count);
	}

	// Moved bodies continue the survivor's numbering: with 5 bodies in big and 2 in small, the
	// newcomers get island indices 5 and 6. Contacts and joints below follow the same rule.
	for (int32_t i = 0; i < small->bodyIds.count; ++i)
	{
		int32_t bodyId = small->bodyIds.data[i];
		kvBody* body = world->bodies.data + bodyId;
		body->islandId = bigId;
		body->islandIndex = big->bodyIds.count;
		kvArrayPush(&big->bodyIds, bodyId, KV_ISLAND_ARRAY_CAPACITY);
	}

	for (int32_t i = 0; i < small->contacts.count; ++i)
	{
		kvIslandLink link = small->contacts.data[i];
		kvContact* contact = world->contacts.data + link.id;
		contact->islandId = bigId;
		contact->islandIndex = big->contacts.count;
		kvArrayPush(&big->contacts, link, KV_ISLAND_ARRAY_CAPACITY);
	}

	for (int32_t i = 0; i < small->joints.count; ++i)
	{
		kvIslandLink link = small->joints.data[i];
		kvJoint* joint = world->joints.data + link.id;
		joint->islandId = bigId;
		joint->islandIndex = big->joints.count;
		kvArrayPush(&big->joints, link, KV_ISLAND_ARRAY_CAPACITY);
	}

	// Links removed from the small island may have left it in parts, and the merge does not mend
	// that, so its count must carry over.
	big->constraintRemoveCount += small->constraintRemoveCount;
	// Must follow the three loops, as it destroys the arrays they read.
	kvDestroyIsland(world, small->islandId);
	kvValidateIsland(world, bigId);
	return bigId;
}

// Splitting

// Path halving.
static int32_t kvFindRoot(int32_t* parents, int32_t x)
{
	while (parents[x] != x)
	{
		// Each visited node skips to its grandparent, which shortens the chain for later searches
		// without a second pass. The roots themselves stay the same.
		parents[x] = parents[parents[x]];
		x = parents[x];
	}
	return x;
}

// Union by rank; on equal ranks b's root goes under a's. The root keeps the counts of both.
static void kvUniteRoots(int32_t* parents, int32_t* ranks, int32_t* contactCounts, int32_t* jointCounts, int32_t rootA,
						 int32_t rootB)
{
	int32_t root = rootA;
	int32_t child = rootB;
	// The lower rank goes under the higher, which keeps the trees shallow. Only a tie deepens the
	// tree, so only then does the rank rise.
	if (ranks[rootA] < ranks[rootB])
	{
		root = rootB;
		child = rootA;
	}
	else if (ranks[rootA] == ranks[rootB])
	{
		ranks[rootA] += 1;
	}
	parents[child] = root;
	contactCounts[root] += contactCounts[child];
	jointCounts[root] += jointCounts[child];
}

// Counts one link at the root of its part, joining the parts of a and b first. The parameter
// counts is the same array as contactCounts or jointCounts, whichever kind of link is being
// counted. At most one of a and b may be -1.
static void kvCountLink(int32_t* parents, int32_t* ranks, int32_t* contactCounts, int32_t* jointCounts, int32_t* counts,
						int32_t a, int32_t b)
{
	// A link to a static body joins nothing, so two piles on the same ground stay separate
	// islands, but the link still has to be stored with its one moving body.
	if (a == -1 || b == -1)
	{
		int32_t root = kvFindRoot(parents, a == -1 ? b : a);
		counts[root] += 1;
		return;
	}

	int32_t rootA = kvFindRoot(parents, a);
	int32_t rootB = kvFindRoot(parents, b);
	if (rootA != rootB)
	{
		kvUniteRoots(parents, ranks, contactCounts, jointCounts, rootA, rootB);
	}
	// The root is searched again because the union may have put a's old root under b's. A count
	// added to the old root would be lost, since only the counts at final roots are read.
	counts[kvFindRoot(parents, a)] += 1;
}

// The island index of a body that belongs to an island, -1 for a static body.
static int32_t kvGetLinkIndex(kvWorld* world, int32_t bodyId)
{
	return world->bodies.data[bodyId].islandIndex;
}

// Joins bodies over the remaining links, then gives each connected part a new island. With five
// bodies and contacts 0-1, 1-2 and 3-4, the parents end as 0, 0, 0, 3, 3: two roots, so two
// islands with 3 and 2 bodies and 2 and 1 contacts.
void kvSplitIsland(kvWorld* world, int32_t baseId)
{
	kvIsland* baseIsland = world->islands.data + baseId;
	KV_ASSERT(baseIsland->setIndex == kv_awakeSet);

	int32_t bodyCount = baseIsland->bodyIds.count;
	if (bodyCount == 0)
	{
		kvDestroyIsland(world, baseId);
		return;
	}

	kvStackAllocator* stack = &world->stack;
	int32_t bytes = bodyCount * (int32_t)sizeof(int32_t);
	int32_t* parents = (int32_t*)kvStackAlloc(stack, bytes, "parents");
	int32_t* contactCounts = (int32_t*)kvStackAlloc(stack, bytes, "contact counts");
	int32_t* jointCounts = (int32_t*)kvStackAlloc(stack, bytes, "joint counts");
	// Allocated last of the four because it is needed only for the unions and is released first;
	// the frees run in reverse order of the allocations.
	int32_t* ranks = (int32_t*)kvStackAlloc(stack, bytes, "ranks");

	for (int32_t n = 0; n < bodyCount; ++n)
	{
		parents[n] = n;
		ranks[n] = 0;
		contactCounts[n] = 0;
		jointCounts[n] = 0;
	}

	for (int32_t i = 0; i < baseIsland->contacts.count; ++i)
	{
		const kvIslandLink* link = baseIsland->contacts.data + i;
		int32_t a = kvGetLinkIndex(world, link->bodyIdA);
		int32_t b = kvGetLinkIndex(world, link->bodyIdB);
		kvCountLink(parents, ranks, contactCounts, jointCounts, contactCounts, a, b);
	}

	for (int32_t i = 0; i < baseIsland->joints.count; ++i)
	{
		const kvIslandLink* link = baseIsland->joints.data + i;
		int32_t a = kvGetLinkIndex(world, link->bodyIdA);
		int32_t b = kvGetLinkIndex(world, link->bodyIdB);
		kvCountLink(parents, ranks, contactCounts, jointCounts, jointCounts, a, b);
	}

	kvStackFree(stack, ranks);

	int32_t rootCount = 0;
	for (int32_t n = 0; n < bodyCount; ++n)
	{
		// After this pass every entry names its root directly, so the code below reads parents[n]
		// without another search.
		parents[n] = kvFindRoot(parents, n);
		rootCount += parents[n] == n ? 1 : 0;
	}

	// Still connected: the island keeps its id and arrays, and clearing the count records that the
	// removals did not divide it.
	if (rootCount == 1)
	{
		baseIsland->constraintRemoveCount = 0;
		kvStackFree(stack, jointCounts);
		kvStackFree(stack, contactCounts);
		kvStackFree(stack, parents);
		return;
	}

	// Detach the old arrays; the base record is destroyed once everything moved out.
	kvIntArray oldBodies = baseIsland->bodyIds;
	kvIslandLinkArray oldContacts = baseIsland->contacts;
	kvIslandLinkArray oldJoints = baseIsland->joints;
	baseIsland->bodyIds = kvIntArray{};
	baseIsland->contacts = kvIslandLinkArray{};
	baseIsland->joints = kvIslandLinkArray{};

	// Indexed by a root's body index, hence one entry per body; the component arrays need only one
	// per root.
	int32_t* rootMap = (int32_t*)kvStackAlloc(stack, bytes, "root map");
	int32_t componentBytes = rootCount * (int32_t)sizeof(int32_t);
	int32_t* componentBodyCounts = (int32_t*)kvStackAlloc(stack, componentBytes, "component body counts");
	int32_t* componentContactCounts = (int32_t*)kvStackAlloc(stack, componentBytes, "component contact counts");
	int32_t* componentJointCounts = (int32_t*)kvStackAlloc(stack, componentBytes, "component joint counts");
	int32_t* islandIds = (int32_t*)kvStackAlloc(stack, componentBytes, "island ids");

	for (int32_t n = 0; n < bodyCount; ++n)
	{
		rootMap[n] = -1;
	}

	int32_t componentCount = 0;
	// Parts are numbered in the order their first body appears in the old list, so the numbering
	// does not depend on which body the unions made root.
	for (int32_t n = 0; n < bodyCount; ++n)
	{
		int32_t root = parents[n];
		if (rootMap[root] == -1)
		{
			rootMap[root] = componentCount;
			componentBodyCounts[componentCount] = 0;
			componentContactCounts[componentCount] = contactCounts[root];
			componentJointCounts[componentCount] = jointCounts[root];
			componentCount += 1;
		}
		componentBodyCounts[rootMap[root]] += 1;
	}
	KV_ASSERT(componentCount == rootCount);

	// Ids are kept rather than pointers, because each kvCreateIsland can grow the islands array
	// and move its records. For the same reason baseIsland is not used from here on. The base id
	// is still taken, so no new island receives it.
	for (int32_t c = 0; c < componentCount; ++c)
	{
		kvIsland* island = kvCreateIsland(world, kv_awakeSet);
		islandIds[c] = island->islandId;
		kvArrayReserve(&island->bodyIds, componentBodyCounts[c]);
		kvArrayReserve(&island->contacts, componentContactCounts[c]);
		kvArrayReserve(&island->joints, componentJointCounts[c]);
	}

	// This overwrites the islandIndex values by which the unions numbered the bodies, so it has to
	// wait until all links are counted. It also has to precede the link loops, which read each
	// body's new islandId.
	for (int32_t n = 0; n < bodyCount; ++n)
	{
		int32_t bodyId = oldBodies.data[n];
		kvIsland* island = world->islands.data + islandIds[rootMap[parents[n]]];
		kvBody* body = world->bodies.data + bodyId;
		body->islandId = island->islandId;
		body->islandIndex = island->bodyIds.count;
		kvArrayPush(&island->bodyIds, bodyId, KV_ISLAND_ARRAY_CAPACITY);
	}

	for (int32_t i = 0; i < oldContacts.count; ++i)
	{
		kvIslandLink link = oldContacts.data[i];
		int32_t islandId = world->bodies.data[link.bodyIdA].islandId;
		// Body A is static, so B decides. When both bodies have an island it is the same one,
		// since this very link joined them.
		if (islandId == -1)
		{
			islandId = world->bodies.data[link.bodyIdB].islandId;
		}
		kvIsland* island = world->islands.data + islandId;
		kvContact* contact = world->contacts.data + link.id;
		contact->islandId = islandId;
		contact->islandIndex = island->contacts.count;
		kvArrayPush(&island->contacts, link, KV_ISLAND_ARRAY_CAPACITY);
	}

	for (int32_t i = 0; i < oldJoints.count; ++i)
	{
		kvIslandLink link = oldJoints.data[i];
		int32_t islandId = world->bodies.data[link.bodyIdA].islandId;
		if (islandId == -1)
		{
			islandId = world->bodies.data[link.bodyIdB].islandId;
		}
		kvIsland* island = world->islands.data + islandId;
		kvJoint* joint = world->joints.data + link.id;
		joint->islandId = islandId;
		joint->islandIndex = island->joints.count;
		kvArrayPush(&island->joints, link, KV_ISLAND_ARRAY_CAPACITY);
	}

	// The base record's arrays were emptied above, so this frees only the record and its id; the
	// old arrays are destroyed separately below.
	kvDestroyIsland(world, baseId);
	kvArrayDestroy(&oldBodies);
	kvArrayDestroy(&oldContacts);
	kvArrayDestroy(&oldJoints);

	// Before the ids go back to the stack.
	for (int32_t c = 0; c < componentCount; ++c)
	{
		kvValidateIsland(world, islandIds[c]);
	}

	kvStackFree(stack, islandIds);
	kvStackFree(stack, componentJointCounts);
	kvStackFree(stack, componentContactCounts);
	kvStackFree(stack, componentBodyCounts);
	kvStackFree(stack, rootMap);
	kvStackFree(stack, jointCounts);
	kvStackFree(stack, contactCounts);
	kvStackFree(stack, parents);
}

void kvSplitIslandTask(void* context)
{
	kvWorld* world = (kvWorld*)context;
	uint64_t ticks = kvGetTicks();
	KV_ASSERT(world->splitIslandId != -1);
	// The id is passed by value, as kvDestroyIsland resets splitIslandId during the split. An
	// island that proves whole is not destroyed, so the line below must clear it.
	kvSplitIsland(world, world->splitIslandId);
	world->splitIslandId = -1;
	world->profile.splitIslands += kvGetMilliseconds(ticks);
}

// Consistency checks

bool kvCheckIsland(const kvWorld* world, int32_t islandId)
{
	KV_CHECK(0 <= islandId && islandId < world->islands.count, "invalid island %d: id out of range", islandId);
	const kvIsland* island = world->islands.data + islandId;
	KV_CHECK(island->islandId == islandId, "invalid island %d: the record is free or names %d", islandId,
			 island->islandId);
	int32_t setIndex = island->setIndex;
	// The range of setIndex is tested before the set is read, and the set must name its own index
	// to count as live.
	KV_CHECK((setIndex == kv_awakeSet || setIndex >= kv_firstSleepingSet) && setIndex < world->solverSets.count &&
				 world->solverSets.data[setIndex].setIndex == setIndex,
			 "invalid island %d: set %d is neither awake nor a live sleeping set", islandId, setIndex);
	const kvSolverSet* set = world->solverSets.data + setIndex;
	KV_CHECK(0 <= island->localIndex && island->localIndex < set->islandIds.count &&
				 set->islandIds.data[island->localIndex] == islandId,
			 "invalid island %d: its set does not list it at %d", islandId, island->localIndex);
	KV_CHECK(island->bodyIds.count > 0, "invalid island %d: no bodies", islandId);

	for (int32_t n = 0; n < island->bodyIds.count; ++n)
	{
		int32_t bodyId = island->bodyIds.data[n];
		KV_CHECK(0 <= bodyId && bodyId < world->bodies.count && world->bodies.data[bodyId].id == bodyId,
				 "invalid island %d: body %d is not live", islandId, bodyId);
		const kvBody* body = world->bodies.data + bodyId;
		// Membership is stored on both sides, in the island's list and in the body, and the swap
		// removals and merges must keep the two in step.
		KV_CHECK(body->islandId == islandId && body->islandIndex == n,
				 "invalid island %d: body %d does not point back at %d", islandId, bodyId, n);
		KV_CHECK(body->setIndex == setIndex, "invalid island %d: body %d lies in set %d, the island in %d", islandId,
				 bodyId, body->setIndex, setIndex);
	}

	for (int32_t n = 0; n < island->contacts.count; ++n)
	{
		const kvIslandLink* link = island->contacts.data + n;
		KV_CHECK(0 <= link->id && link->id < world->contacts.count && world->contacts.data[link->id].contactId == link->id,
				 "invalid island %d: contact %d is not live", islandId, link->id);
		const kvContact* contact = world->contacts.data + link->id;
		KV_CHECK(contact->islandId == islandId && contact->islandIndex == n,
				 "invalid island %d: contact %d does not point back at %d", islandId, link->id, n);
		// The link holds copies of the body ids, which kvSplitIsland uses in place of the
		// contact's edges, so they must agree.
		KV_CHECK(link->bodyIdA == contact->edges[0].bodyId && link->bodyIdB == contact->edges[1].bodyId,
				 "invalid island %d: link bodies differ from those of contact %d", islandId, link->id);
		KV_CHECK((contact->flags & KV_CONTACT_TOUCHING) != 0, "invalid island %d: contact %d is not touching", islandId,
				 link->id);
	}

	for (int32_t n = 0; n < island->joints.count; ++n)
	{
		const kvIslandLink* link = island->joints.data + n;
		KV_CHECK(0 <= link->id && link->id < world->joints.count && world->joints.data[link->id].jointId == link->id,
				 "invalid island %d: joint %d is not live", islandId, link->id);
		const kvJoint* joint = world->joints.data + link->id;
		KV_CHECK(joint->islandId == islandId && joint->islandIndex == n,
				 "invalid island %d: joint %d does not point back at %d", islandId, link->id, n);
		KV_CHECK(link->bodyIdA == joint->edges[0].bodyId && link->bodyIdB == joint->edges[1].bodyId,
				 "invalid island %d: link bodies differ from those of joint %d", islandId, link->id);
	}
	return true;
}

// Union-find over the island's own links, bodies numbered by their island index.
static bool kvIsIslandMember(const kvWorld* world, const kvIsland* island, int32_t bodyId)
{
	// Ids are tested for range before the body is read, and the island must list the body at its
	// index. Only then is islandIndex a valid position in the parents array.
	if (bodyId < 0 || bodyId >= world->bodies.count)
	{
		return false;
	}
	int32_t index = world->bodies.data[bodyId].islandIndex;
	return world->bodies.data[bodyId].islandId == island->islandId && 0 <= index && index < island->bodyIds.count &&
		   island->bodyIds.data[index] == bodyId;
}

static void kvUniteLinks(const kvWorld* world, const kvIsland* island, const kvIslandLinkArray* links, int32_t* parents)
{
	for (int32_t n = 0; n < links->count; ++n)
	{
		int32_t bodyIdA = links->data[n].bodyIdA;
		int32_t bodyIdB = links->data[n].bodyIdB;
		// A static body belongs to no island and joins nothing.
		if (kvIsIslandMember(world, island, bodyIdA) && kvIsIslandMember(world, island, bodyIdB))
		{
			const kvBody* bodyA = world->bodies.data + bodyIdA;
			const kvBody* bodyB = world->bodies.data + bodyIdB;
			// Plain union without ranks. If both bodies already share a root, the root is assigned
			// to itself and nothing changes.
			parents[kvFindRoot(parents, bodyA->islandIndex)] = kvFindRoot(parents, bodyB->islandIndex);
		}
	}
}

// Beyond the bookkeeping of kvCheckIsland, tests that the links connect all the bodies, by an
// independent union-find that leaves the world unchanged.
bool kvCheckIslandWhole(const kvWorld* world, int32_t islandId)
{
	if (kvCheckIsland(world, islandId) == false)
	{
		return false;
	}
	const kvIsland* island = world->islands.data + islandId;
	// After a removal an island may be in parts until it is split, so connectivity is demanded
	// only while the count is 0.
	if (island->constraintRemoveCount > 0)
	{
		return true;
	}

	int32_t count = island->bodyIds.count;
	int32_t* parents = (int32_t*)kvAlloc((size_t)count * sizeof(int32_t));
	for (int32_t n = 0; n < count; ++n)
	{
		parents[n] = n;
	}
	kvUniteLinks(world, island, &island->contacts, parents);
	kvUniteLinks(world, island, &island->joints, parents);
	int32_t rootCount = 0;
	for (int32_t n = 0; n < count; ++n)
	{
		rootCount += kvFindRoot(parents, n) == n ? 1 : 0;
	}
	// Released ahead of the check, so the array is not left allocated whichever way the check
	// goes.
	kvFree(parents, count * (int32_t)sizeof(int32_t));
	KV_CHECK(rootCount == 1, "invalid island %d: nothing removed, yet its links make %d parts", islandId, rootCount);
	return true;
}

void kvValidateIsland(kvWorld* world, int32_t islandId)
{
	KV_ASSERT(kvCheckIsland(world, islandId));
	// Where KV_ASSERT expands to nothing, this is the only use of the parameters.
	KV_UNUSED(world, islandId);
}
