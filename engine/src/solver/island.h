// Islands: groups of kinematic and dynamic bodies joined by touching contacts and joints; the unit
// of sleep. Links merge islands at once; removals are only counted and split later.
#pragma once

#include "core/array.h"

typedef struct kvWorld kvWorld;
typedef struct kvContact kvContact;
typedef struct kvJoint kvJoint;

typedef struct kvIslandLink
{
	// Contact or joint id.
	int32_t id;
	int32_t bodyIdA;
	int32_t bodyIdB;
} kvIslandLink;

static_assert(sizeof(kvIslandLink) == 12, "island link layout is stored raw");

KV_DECLARE_ARRAY(kvIslandLink);

typedef struct kvIsland
{
	// 2 awake or a sleeping set; -1 while free.
	int32_t setIndex;
	// Index in the set's islandIds; -1 while free.
	int32_t localIndex;
	int32_t islandId;
	// Links removed since the island was created or last found whole.
	int32_t constraintRemoveCount;
	kvIntArray bodyIds;
	kvIslandLinkArray contacts;
	kvIslandLinkArray joints;
} kvIsland;

KV_DECLARE_ARRAY(kvIsland);

#define KV_ISLAND_ARRAY_CAPACITY 8

kvIsland* kvCreateIsland(kvWorld* world, int32_t setIndex);
void kvDestroyIsland(kvWorld* world, int32_t islandId);
void kvLinkContact(kvWorld* world, kvContact* contact);
void kvUnlinkContact(kvWorld* world, kvContact* contact);
void kvLinkJoint(kvWorld* world, kvJoint* joint);
void kvUnlinkJoint(kvWorld* world, kvJoint* joint);
int32_t kvMergeIslands(kvWorld* world, int32_t islandIdA, int32_t islandIdB);
void kvSplitIsland(kvWorld* world, int32_t baseId);
// Task body: splits the world's split candidate.
void kvSplitIslandTask(void* world);
// One island's record, its place in its set, and every body and link pointing back at it; false and
// one log line naming the first broken invariant otherwise.
bool kvCheckIsland(const kvWorld* world, int32_t islandId);
// kvCheckIsland, and an island with nothing removed is connected through its own links. Holds
// between operations, not inside a merge that has yet to add the joining link.
bool kvCheckIslandWhole(const kvWorld* world, int32_t islandId);
// Debug builds assert kvCheckIsland; release builds do nothing.
void kvValidateIsland(kvWorld* world, int32_t islandId);
