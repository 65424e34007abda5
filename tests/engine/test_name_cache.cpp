/*
 * Exercises a cache that keeps one copy of a text under its 32-bit hash. The fixture gives each
 * test a fresh cache and diverts log messages into g_logs, so a test can check both what was
 * stored and what was reported. Expected ids come from HashOf, while byte counts and pointer
 * comparisons show whether a text was copied, adopted or left out.
 */
#include "kv_test.h"

#include "core/name_cache.h"
#include "core/timer.h"

#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
std::vector<std::string> g_logs;

void CaptureLog(const char* message)
{
	// Stored as a std::string, so the entry does not depend on the caller's buffer after the call
	// returns.
	g_logs.push_back(message);
}

uint32_t HashOf(const char* text)
{
	return kvHash32((const uint8_t*)text, strlen(text));
}

// The copy comes from kvAlloc because kvLoadName takes ownership of the text it is given, and
// either keeps it or releases it.
char* EngineCopy(const char* text)
{
	size_t length = strlen(text);
	char* copy = (char*)kvAlloc(length + 1);
	memcpy(copy, text, length + 1);
	return copy;
}

class NameCacheTest : public KelvoTest
{
protected:
	void SetUp() override
	{
		KelvoTest::SetUp();
		// The list is a global that outlives the fixture, so messages from an earlier test must be
		// dropped here.
		g_logs.clear();
		kvSetLogFcn(CaptureLog);
		cache = kvCreateNameCache();
	}

	void TearDown() override
	{
		kvDestroyNameCache(&cache);
		// Later tests would otherwise keep logging into g_logs.
		kvSetLogFcn(kvDefaultLogFcn);
		KelvoTest::TearDown();
	}

	kvNameCache cache;
};
} // namespace

TEST_F(NameCacheTest, MissingNamesHaveIdZero)
{
	int32_t bytes = kvGetByteCount();
	EXPECT_EQ(kvAddName(&cache, nullptr), 0u);
	EXPECT_EQ(kvAddName(&cache, ""), 0u);
	EXPECT_EQ(kvFindName(&cache, 0), nullptr);
	EXPECT_EQ(kvFindName(&cache, HashOf("never added")), nullptr);
	EXPECT_EQ(cache.names.count, 0);
	EXPECT_EQ(kvGetByteCount(), bytes) << "nothing is stored for a missing name";
}

TEST_F(NameCacheTest, NameIsStoredOnceUnderItsHash)
{
	char text[] = "crate";
	// Of the expected growth, 88 is 64 bytes of buckets plus 24 of metadata, and 6 is the five
	// letters of "crate" with the terminator.
	int32_t bytes = kvGetByteCount();
	uint32_t id = kvAddName(&cache, text);
	EXPECT_EQ(id, HashOf("crate"));
	// First insertion: 8 buckets of 8 bytes plus 12 metadata, a names array of 8, the text.
	EXPECT_EQ(kvGetByteCount(), bytes + 88 + 8 * (int32_t)sizeof(kvNameEntry) + 6);

	// The cache keeps its own copy.
	text[0] = 'g';
	EXPECT_STREQ(kvFindName(&cache, id), "crate");

	int32_t afterFirst = kvGetByteCount();
	EXPECT_EQ(kvAddName(&cache, "crate"), id);
	EXPECT_EQ(cache.names.count, 1);
	EXPECT_EQ(kvGetByteCount(), afterFirst);
	EXPECT_EQ(cache.names.data[0].length, 5);
	EXPECT_TRUE(g_logs.empty());
}

TEST_F(NameCacheTest, HashCollisionKeepsTheFirstTextAndLogs)
{
	// Two texts with the same 32-bit hash.
	const char* first = "gvhgzsy";
	const char* second = "ixuisgwn";
	// The rest of the test only means something while this pair collides, so a changed hash
	// function stops it here.
	ASSERT_EQ(HashOf(first), HashOf(second));

	uint32_t id = kvAddName(&cache, first);
	EXPECT_TRUE(g_logs.empty());
	// The second text gets the id of the first, so looking that id up yields the first text.
	EXPECT_EQ(kvAddName(&cache, second), id);
	ASSERT_EQ(g_logs.size(), 1u);
	EXPECT_EQ(g_logs[0], "Hash collision on ixuisgwn");
	EXPECT_STREQ(kvFindName(&cache, id), first);
	EXPECT_EQ(cache.names.count, 1);

	// The stored text itself is no collision.
	EXPECT_EQ(kvAddName(&cache, first), id);
	EXPECT_EQ(g_logs.size(), 1u);
}

TEST_F(NameCacheTest, TextHashingToZeroGetsIdOne)
{
	const char* text = "s7fdff9c5";
	ASSERT_EQ(HashOf(text), 0u);
	EXPECT_EQ(kvAddName(&cache, text), 1u);
	EXPECT_STREQ(kvFindName(&cache, 1), text);
	EXPECT_EQ(kvFindName(&cache, 0), nullptr) << "id 0 stays the missing name";
}

TEST_F(NameCacheTest, MatchesReferenceOverManyNames)
{
	const uint32_t seed = 1108u;
	std::mt19937 rng(seed);
	std::map<uint32_t, std::string> reference;
	for (int32_t i = 0; i < 3000; ++i)
	{
		// Short texts from a small alphabet repeat often.
		int32_t length = 1 + (int32_t)(rng() % 4);
		// One to four letters out of six give 6 + 36 + 216 + 1296 = 1554 possible texts, so 3000
		// draws must repeat some.
		std::string text;
		for (int32_t k = 0; k < length; ++k)
		{
			text += (char)('a' + rng() % 6);
		}
		uint32_t id = kvAddName(&cache, text.c_str());
		uint32_t expected = HashOf(text.c_str());
		expected = expected == 0 ? 1 : expected;
		ASSERT_EQ(id, expected) << "seed " << seed << " text " << text;
		// emplace leaves an existing entry alone, matching the cache, which keeps the first text
		// under an id.
		reference.emplace(id, text);
	}
	EXPECT_EQ(cache.names.count, (int32_t)reference.size()) << "seed " << seed;
	for (const auto& [id, text] : reference)
	{
		const char* stored = kvFindName(&cache, id);
		ASSERT_NE(stored, nullptr) << "seed " << seed << " text " << text;
		EXPECT_EQ(text, stored) << "seed " << seed;
	}
	for (int32_t i = 0; i < cache.names.count; ++i)
	{
		EXPECT_EQ(cache.names.data[i].length, (int32_t)strlen(cache.names.data[i].text));
	}
}

TEST_F(NameCacheTest, LoadNameAdoptsOrReleasesTheGivenText)
{
	kvLoadName(&cache, 7, nullptr, 3);
	EXPECT_EQ(cache.names.count, 0);

	// Released: id 0, the empty text, an id already present.
	kvLoadName(&cache, 0, EngineCopy("lost"), 4);
	kvLoadName(&cache, 9, EngineCopy(""), 0);
	EXPECT_EQ(cache.names.count, 0);
	EXPECT_EQ(kvFindName(&cache, 9), nullptr);

	uint32_t id = kvAddName(&cache, "wheel");
	kvLoadName(&cache, id, EngineCopy("other"), 5);
	EXPECT_STREQ(kvFindName(&cache, id), "wheel");
	EXPECT_EQ(cache.names.count, 1);

	// Adopted as given: the id is not recomputed and the text is not copied.
	char* text = EngineCopy("axle");
	// The cache now owns this pointer, so the test must not free it.
	kvLoadName(&cache, 12345, text, 4);
	EXPECT_EQ(kvFindName(&cache, 12345), text);
	EXPECT_EQ(kvFindName(&cache, HashOf("axle")), nullptr);
	EXPECT_EQ(cache.names.count, 2);
	EXPECT_TRUE(g_logs.empty());
}
