// The map from RIDs to the server's objects: it hands out RIDs through Godot, resolves, replaces
// and forgets them, owns nothing, and reports what is left when it goes.

#include "containers/rid_owner.h"

#include <kelvo_host/host.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace godot;

namespace
{

class RidOwnerTest : public ::testing::Test
{
protected:
	// RIDs and error prints go through a loaded extension's Godot, as they do in the server.
	void SetUp() override
	{
		kelvo_host::Options options;
		options.library_path = KELVO_EXTENSION_PATH;
		host = std::make_unique<kelvo_host::Host>(options);
		ASSERT_TRUE(host->start()) << host->load_error();
	}
	void TearDown() override { host->shutdown(); }

	std::unique_ptr<kelvo_host::Host> host;
};

bool EndsWith(const std::string& text, const std::string& tail)
{
	return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST_F(RidOwnerTest, MakesResolvesReplacesAndErases)
{
	int first = 1;
	int second = 2;
	KelvoRIDOwner<int> owner;
	const RID a = owner.make_rid(&first);
	const RID b = owner.make_rid(nullptr);
	EXPECT_TRUE(a.is_valid());
	EXPECT_NE(a, b);
	EXPECT_EQ(owner.get_or_null(a), &first);
	// A reserved id reads as null but is still held.
	EXPECT_EQ(owner.get_or_null(b), nullptr);
	EXPECT_TRUE(owner.owns(b));
	EXPECT_EQ(owner.get_rid_count(), 2u);

	owner.replace(b, &second);
	EXPECT_EQ(owner.get_or_null(b), &second);
	owner.erase(a);
	owner.erase(a);
	EXPECT_EQ(owner.get_or_null(a), nullptr);
	EXPECT_FALSE(owner.owns(a));
	EXPECT_EQ(owner.get_or_null(RID()), nullptr);
	EXPECT_EQ(owner.get_rid_count(), 1u);
	owner.erase(b);
	EXPECT_TRUE(host->messages().empty());
	// The objects themselves are untouched.
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, 2);
}

TEST_F(RidOwnerTest, ReplacingAnAbsentRidIsAnError)
{
	int value = 0;
	KelvoRIDOwner<int> owner;
	const RID kept = owner.make_rid(&value);
	owner.erase(kept);
	owner.replace(kept, &value);
	EXPECT_EQ(owner.get_or_null(kept), nullptr);
	const std::vector<kelvo_host::Message> messages = host->take_messages();
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].description, "Condition \"iter == ptrs_by_id.end()\" is true.");
	EXPECT_EQ(messages[0].function, "replace");
	EXPECT_TRUE(EndsWith(messages[0].file, "src/containers/rid_owner.h")) << messages[0].file;
	EXPECT_FALSE(messages[0].warning);
}

TEST_F(RidOwnerTest, ReportsTheRidsLeftWhenItGoes)
{
	int value = 0;
	{
		KelvoRIDOwner<int> empty;
		KelvoRIDOwner<int> freed;
		freed.erase(freed.make_rid(&value));
	}
	EXPECT_TRUE(host->messages().empty());
	{
		KelvoRIDOwner<int> owner;
		owner.make_rid(&value);
		owner.make_rid(nullptr);
	}
	const std::vector<kelvo_host::Message> messages = host->take_messages();
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_TRUE(messages[0].warning);
	EXPECT_EQ(messages[0].function, "~KelvoRIDOwner");
	EXPECT_EQ(messages[0].description, "2 RIDs in Godot Kelvo were found to not have been freed. This is likely caused by "
									   "orphaned nodes. If not, consider reporting this issue.");
	EXPECT_EQ(value, 0);
}
