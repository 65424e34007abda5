// The order in which overlapping areas apply their overrides.

#include "spaces/kelvo_area_priority.h"

#include <godot_cpp/templates/sort_array.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{

struct Area
{
	float priority;
	uint64_t id;
};

// True means a is strictly ahead of b. False covers both a tie and b being ahead, so a tie shows
// up only when the call is false in both directions.
bool Before(const Area& a, const Area& b)
{
	return kelvo_area_applies_first(a.priority, a.id, b.priority, b.id);
}

// SortArray takes its comparator as a type, so the function is wrapped in one.
struct AreaBefore
{
	bool operator()(const Area& a, const Area& b) const { return Before(a, b); }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

} // namespace

TEST(AreaOrder, HigherPriorityThenLargerIdWithNaNLast)
{
	struct Case
	{
		const char* name;
		Area a;
		Area b;
		bool a_first;
	};
	const Case cases[] = {
		{ "higher priority", { 2.0f, 1 }, { 1.0f, 9 }, true },
		{ "lower priority", { 1.0f, 9 }, { 2.0f, 1 }, false },
		{ "equal priority, larger id", { 1.0f, 5 }, { 1.0f, 4 }, true },
		{ "equal priority, smaller id", { 1.0f, 4 }, { 1.0f, 5 }, false },
		{ "same area", { 1.0f, 4 }, { 1.0f, 4 }, false },
		{ "NaN after a number", { kNaN, 9 }, { -kInf, 1 }, false },
		{ "number before NaN", { -kInf, 1 }, { kNaN, 9 }, true },
		{ "two NaNs by id", { kNaN, 9 }, { kNaN, 1 }, true },
		{ "same NaN area", { kNaN, 9 }, { kNaN, 9 }, false },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(Before(c.a, c.b), c.a_first) << c.name;
	}
}

TEST(AreaOrder, IsAStrictWeakOrderOverAwkwardPriorities)
{
	// Zero and minus zero compare equal, while a NaN compares unequal even to itself, so a bare
	// comparison of priorities would not give a consistent order here.
	const float priorities[] = { kNaN, -kNaN, -kInf, kInf, -1.0f, 0.0f, -0.0f, 1.0f, 1e30f, kNaN };
	std::vector<Area> areas;
	uint64_t id = 1;
	for (float p : priorities)
	{
		// Ids run from 1 to 10 here and the second copy has id 1 throughout, which gives 20 areas
		// with distinct ids, shared ids and one exact duplicate.
		areas.push_back({ p, id++ });
		areas.push_back({ p, 1 }); // shares an id with another area: never first either way
	}
	for (const Area& a : areas)
	{
		EXPECT_FALSE(Before(a, a)) << "irreflexive at " << a.priority << "/" << a.id;
		for (const Area& b : areas)
		{
			EXPECT_FALSE(Before(a, b) && Before(b, a)) << "asymmetric at " << a.priority << "/" << a.id;
			for (const Area& c : areas)
			{
				if (Before(a, b) && Before(b, c))
				{
					EXPECT_TRUE(Before(a, c)) << "transitive at " << a.priority << ", " << b.priority << ", " << c.priority;
				}
				const bool ab = !Before(a, b) && !Before(b, a);
				const bool bc = !Before(b, c) && !Before(c, b);
				if (ab && bc)
				{
					EXPECT_TRUE(!Before(a, c) && !Before(c, a)) << "ties are transitive at " << a.priority << "/"
																<< a.id << ", " << c.priority << "/" << c.id;
				}
			}
		}
	}
}

TEST(AreaOrder, GodotsSortPutsNaNPrioritiesLast)
{
	const unsigned seed = 20261226;
	std::mt19937 random(seed);
	std::uniform_int_distribution<int> pick(0, 9);
	for (int round = 0; round < 50; ++round)
	{
		// Long enough for the introsort's partitions, not only its final insertion sort.
		std::vector<Area> areas;
		for (uint64_t id = 1; id <= 64; ++id)
		{
			const int p = pick(random);
			// Picks 0 to 2 become NaN, about three areas in ten, and 3 to 9 become -2 to 4. With
			// 64 areas, equal priorities are common and the ids have to settle them.
			areas.push_back({ p < 3 ? kNaN : (float)(p - 5), id });
		}
		godot::SortArray<Area, AreaBefore> sorter;
		sorter.sort(areas.data(), (int64_t)areas.size());
		for (size_t i = 1; i < areas.size(); ++i)
		{
			// Checking neighbours is enough once the order is transitive, which the test above
			// covers.
			ASSERT_FALSE(Before(areas[i], areas[i - 1]))
					<< "seed " << seed << " round " << round << ": out of order at " << i;
		}
		// This needs at least one NaN in the round; the chance of 64 picks without one is 0.7^64,
		// roughly one in eight billion.
		ASSERT_TRUE(std::isnan(areas.back().priority)) << "seed " << seed << " round " << round;
	}
}
