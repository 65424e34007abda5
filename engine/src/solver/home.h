// Homes: with several workers every awake body has one, a region of space per worker holding about
// as many bodies as the others. The solver lays its body states out by home and hands each colour's
// contacts out in home order, so a worker keeps to the same bodies in every stage and most of the
// lines it touches were last written by itself, not by another core. Which worker solves a
// constraint never changes a result: the constraints of one colour share no body.
#pragma once

#include "kelvo/math_functions.h"

#include <stdint.h>

typedef struct kvBodySim kvBodySim;
typedef struct kvWorld kvWorld;

#define KV_MAX_HOMES 32

// The plane between homes k and k + 1.
typedef struct kvHomeCut
{
	float value;
	int32_t axis;
} kvHomeCut;

// A world's homes from one step to the next: the cuts of the last solve, the home its finalize gave
// each awake body and the home the collide stage gave each contact. A cache for the solver's
// layout only: no result and no world image depends on it, and a stale entry only costs speed.
typedef struct kvHomeMap
{
	kvHomeCut cuts[KV_MAX_HOMES];
	// Homes the cuts make; 0: none, one worker.
	int32_t homeCount;
	// Whether the last solve laid its states out by home.
	bool inUse;
	// By awake index; the first bodyCount entries were written by the last finalize.
	uint8_t* bodyHomes;
	int32_t bodyCount;
	int32_t bodyCapacity;
	// By contact id.
	uint8_t* contactHomes;
	int32_t contactCapacity;
} kvHomeMap;

void kvDestroyHomeMap(kvHomeMap* map);

// New cuts for homeCount homes from a sample of the sims' centres; 0 or 1 home clears them.
void kvCutHomes(kvHomeMap* map, const kvBodySim* sims, int32_t bodyCount, int32_t homeCount);

// Whether laying the states out by home pays this step; see kvHomeMap.
bool kvHomesPay(const kvHomeMap* map, const kvWorld* world, int32_t bodyCount);

// Room for count body homes and for contact ids below contactCapacity; new entries are home 0.
void kvReserveBodyHomes(kvHomeMap* map, int32_t count);
void kvReserveContactHomes(kvHomeMap* map, int32_t contactCapacity);

static inline int32_t kvFindHome(const kvHomeMap* map, kvVec3 p)
{
	const float c[3] = { p.x, p.y, p.z };
	int32_t first = 0, count = map->homeCount;
	while (count > 1)
	{
		int32_t left = count / 2;
		const kvHomeCut* cut = map->cuts + first + left - 1;
		if (c[cut->axis] < cut->value)
		{
			count = left;
		}
		else
		{
			first += left;
			count -= left;
		}
	}
	return first;
}

// The home of a body from the last finalize, 0 when it has none yet.
static inline int32_t kvGetBodyHome(const kvHomeMap* map, int32_t awakeIndex)
{

	return awakeIndex >= 0 && awakeIndex < map->bodyCount ? map->bodyHomes[awakeIndex] : 0;
}

// The collide stage notes each contact's home: its first awake body's.
static inline void kvNoteContactHome(kvHomeMap* map, int32_t contactId, int32_t awakeIndexA, int32_t awakeIndexB)
{
	if (contactId < map->contactCapacity)
	{
		map->contactHomes[contactId] = (uint8_t)kvGetBodyHome(map, awakeIndexA >= 0 ? awakeIndexA : awakeIndexB);
	}
}

// A contact's home as last noted, 0 when none was; a note from a step with more homes may be past
// the current count, which callers clamp.
static inline int32_t kvGetContactHome(const kvHomeMap* map, int32_t contactId)
{
	return contactId < map->contactCapacity ? map->contactHomes[contactId] : 0;
}
