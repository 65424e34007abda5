#include "solver/home.h"

#include "core/core.h"
#include "world/body.h"
#include "world/physics_world.h"

// A few hundred centres place the cuts well enough: homes need about equal counts, not exact ones.
#define KV_HOME_SAMPLE_COUNT 256
// Contacts looked at to tell whether homes pay.
#define KV_HOME_CONTACT_SAMPLES 256

typedef struct kvHomePoint
{
	float p[3];
} kvHomePoint;

void kvDestroyHomeMap(kvHomeMap* map)
{
	kvFree(map->bodyHomes, map->bodyCapacity);
	kvFree(map->contactHomes, map->contactCapacity);
	memset(map, 0, sizeof(*map));
}

static void kvGrowHomes(uint8_t** homes, int32_t* capacity, int32_t count)
{
	if (count <= *capacity)
	{
		return;
	}
	int32_t grown = count + count / 2;
	uint8_t* data = (uint8_t*)kvAllocZeroed((size_t)grown);
	if (*capacity > 0)
	{
		memcpy(data, *homes, (size_t)*capacity);
	}
	kvFree(*homes, *capacity);
	*homes = data;
	*capacity = grown;
}

void kvReserveBodyHomes(kvHomeMap* map, int32_t count)
{
	kvGrowHomes(&map->bodyHomes, &map->bodyCapacity, count);
}

void kvReserveContactHomes(kvHomeMap* map, int32_t contactCapacity)
{
	kvGrowHomes(&map->contactHomes, &map->contactCapacity, contactCapacity);
}

// Reorders points[lo, hi) so that none before mid lies after it along the axis and none after it
// lies before it (Hoare's selection).
static void kvSelectAlong(kvHomePoint* points, int32_t lo, int32_t hi, int32_t mid, int32_t axis)
{
	int32_t left = lo, right = hi - 1;
	while (left < right)
	{
		float a = points[left].p[axis], b = points[(left + right) / 2].p[axis], c = points[right].p[axis];
		float pivot = a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b));
		int32_t i = left, j = right;
		while (i <= j)
		{
			while (points[i].p[axis] < pivot)
			{
				++i;
			}
			while (points[j].p[axis] > pivot)
			{
				--j;
			}
			if (i <= j)
			{
				kvHomePoint t = points[i];
				points[i] = points[j];
				points[j] = t;
				++i;
				--j;
			}
		}
		if (mid <= j)
		{
			right = j;
		}
		else if (mid >= i)
		{
			left = i;
		}
		else
		{
			break;
		}
	}
}

// Homes [first, first + count) share points[lo, hi): halve the homes and the points across the
// widest extent, as kvFindHome walks it back.
static void kvCutRange(kvHomeMap* map, kvHomePoint* points, int32_t lo, int32_t hi, int32_t first, int32_t count)
{
	if (count < 2)
	{
		return;
	}
	int32_t left = count / 2;
	kvHomeCut* cut = map->cuts + first + left - 1;
	int32_t mid = lo + (int32_t)((int64_t)(hi - lo) * left / count);
	if (hi - lo < 2)
	{
		// Too few points to tell: every one goes to the upper homes.
		*cut = kvHomeCut{ hi > lo ? points[lo].p[0] : 0.0f, 0 };
	}
	else
	{
		float lower[3] = { points[lo].p[0], points[lo].p[1], points[lo].p[2] };
		float upper[3] = { lower[0], lower[1], lower[2] };
		for (int32_t i = lo + 1; i < hi; ++i)
		{
			for (int32_t k = 0; k < 3; ++k)
			{
				lower[k] = kvMinFloat(lower[k], points[i].p[k]);
				upper[k] = kvMaxFloat(upper[k], points[i].p[k]);
			}
		}
		int32_t axis = 0;
		for (int32_t k = 1; k < 3; ++k)
		{
			axis = upper[k] - lower[k] > upper[axis] - lower[axis] ? k : axis;
		}
		kvSelectAlong(points, lo, hi, mid, axis);
		*cut = kvHomeCut{ points[mid].p[axis], axis };
	}
	kvCutRange(map, points, lo, mid, first, left);
	kvCutRange(map, points, mid, hi, first + left, count - left);
}

void kvCutHomes(kvHomeMap* map, const kvBodySim* sims, int32_t bodyCount, int32_t homeCount)
{
	homeCount = homeCount < KV_MAX_HOMES ? homeCount : KV_MAX_HOMES;
	if (homeCount < 2 || bodyCount == 0)
	{
		map->homeCount = 0;
		return;
	}
	kvHomePoint points[KV_HOME_SAMPLE_COUNT];
	int32_t sampleCount = bodyCount < KV_HOME_SAMPLE_COUNT ? bodyCount : KV_HOME_SAMPLE_COUNT;
	for (int32_t k = 0; k < sampleCount; ++k)
	{
		// Spread over the whole array, the sims sit one line apart or more: ask for them early.
		if (k + 8 < sampleCount)
		{
			__builtin_prefetch(&sims[(int64_t)(k + 8) * bodyCount / sampleCount].center);
		}
		kvVec3 c = sims[(int64_t)k * bodyCount / sampleCount].center;
		points[k] = kvHomePoint{ { c.x, c.y, c.z } };
	}
	kvCutRange(map, points, 0, sampleCount, 0, homeCount);
	map->homeCount = homeCount;
}

// Homes pay where the awake order is not already local, as in a pile whose bodies were made in
// another order than they lie: most contacts then join bodies far apart in that order, whose states
// share lines with bodies other workers solve. Where the order is local (a stack built row by
// row) the copy and the sorts cost more than they save. A sample of the coloured contacts tells
// how many join two homes and how many join two equal runs of the awake order. Measured on piles
// of boxes and spheres, which cut 0.1 to 0.15 as many, homes pay; on a pyramid built row by row,
// which cuts 0.3 to 0.45 as many, they cost more than they save. They are taken below a quarter
// and kept below three tenths.
bool kvHomesPay(const kvHomeMap* map, const kvWorld* world, int32_t bodyCount)
{
	const kvConstraintGraph* graph = &world->constraintGraph;
	const kvContact* contacts = world->contacts.data;
	int32_t total = 0;
	for (int32_t c = 0; c < KV_OVERFLOW_INDEX; ++c)
	{
		total += graph->colors[c].contactIds.count;
	}
	if (total == 0 || bodyCount == 0)
	{
		return false;
	}
	int32_t stride = total / KV_HOME_CONTACT_SAMPLES + 1;
	float scale = (float)map->homeCount / (float)bodyCount;
	int32_t samples = 0, homeCuts = 0, orderCuts = 0;
	int32_t next = 0;
	for (int32_t c = 0; c < KV_OVERFLOW_INDEX; ++c)
	{
		const kvIntArray* ids = &graph->colors[c].contactIds;
		int32_t k = next;
		for (; k < ids->count; k += stride)
		{
			if (k + 4 * stride < ids->count)
			{
				__builtin_prefetch(&contacts[ids->data[k + 4 * stride]].bodySimIndexA);
			}
			const kvContact* contact = contacts + ids->data[k];
			int32_t a = contact->bodySimIndexA, b = contact->bodySimIndexB;
			if (a < 0 || b < 0)
			{
				continue;
			}
			samples += 1;
			homeCuts += kvGetBodyHome(map, a) != kvGetBodyHome(map, b) ? 1 : 0;
			orderCuts += (int32_t)((float)a * scale) != (int32_t)((float)b * scale) ? 1 : 0;
		}
		next = k - ids->count;
	}
	if (samples < 32)
	{
		return false;
	}
	return map->inUse ? 10 * homeCuts < 3 * orderCuts : 4 * homeCuts < orderCuts;
}
