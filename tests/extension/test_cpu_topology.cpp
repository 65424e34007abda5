// The processor probe behind the automatic worker count, fed sysfs trees written by the test.

#include "kelvo_cpu_topology.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// A throwaway sysfs root holding only the files a case writes.
class SysfsTree
{
public:
	SysfsTree()
	{
		char pattern[] = "/tmp/kelvo_sysfs_XXXXXX";
		const char* made = mkdtemp(pattern);
		EXPECT_NE(made, nullptr);
		root = made != nullptr ? made : "";
	}
	~SysfsTree()
	{
		std::error_code ignored;
		fs::remove_all(root, ignored);
	}

	void write(const std::string& relative, const std::string& contents) const
	{
		const fs::path path = fs::path(root) / relative;
		fs::create_directories(path.parent_path());
		FILE* file = fopen(path.c_str(), "w");
		ASSERT_NE(file, nullptr) << path;
		fputs(contents.c_str(), file);
		fclose(file);
	}

	void write_siblings(int cpu, const std::string& list) const
	{
		write("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list", list);
	}

	std::string root;
};

} // namespace

TEST(CpuTopology, ProcessorListsCountTheProcessorsTheyName)
{
	struct Case
	{
		const char* line;
		int64_t count;
	};
	const Case cases[] = {
		{ "0-15\n", 16 },
		{ "0-7,16-23\n", 16 },
		{ "3\n", 1 },
		{ "0-3,\n", 4 },			  // a trailing comma ends the list
		{ "0-3,", 4 },
		{ "0,2,4-5\n", 4 },
		{ "", 0 },
		{ "cpu\n", 0 },
		{ "2-1\n", 0 },				  // reversed range
		{ "7-3,8-9\n", 2 },			  // a reversed item counts nothing, the rest still counts
		{ "-4\n", 0 },				  // no processor has a negative number
		{ "0-99999999999999999999\n", 0 }, // past 64 bits
		{ "0-9223372036854775807\n", 0 },	 // fits 64 bits but names no machine
		{ "-9223372036854775807-9223372036854775807\n", 0 },
		{ "4-\n", 0 },
		{ "0-3x5\n", 4 }, // anything else stops the list
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(kelvo_count_cpu_list(c.line), c.count) << "list \"" << c.line << "\"";
	}
	EXPECT_EQ(kelvo_count_cpu_list(nullptr), 0);
}

TEST(CpuTopology, PerformanceCoresComeFirstThenDistinctSiblingLists)
{
	struct Case
	{
		const char* name;
		const char* performance_cores; // null: no such file
		std::vector<std::pair<int, const char*>> siblings;
		int count;
	};
	const Case cases[] = {
		{ "hybrid processor", "0-15\n", { { 0, "0-1\n" }, { 1, "0-1\n" } }, 16 },
		{ "two performance ranges", "0-7,16-23\n", {}, 16 },
		{ "empty performance list", "", { { 0, "0,8\n" }, { 1, "1,9\n" }, { 8, "0,8\n" }, { 9, "1,9\n" } }, 2 },
		{ "letters in the performance list", "abc\n", { { 0, "0\n" } }, 1 },
		{ "reversed performance range", "9-2\n", { { 0, "0-1\n" }, { 1, "0-1\n" }, { 2, "2-3\n" }, { 3, "2-3\n" } }, 2 },
		{ "hyper-threaded pairs", nullptr, { { 0, "0-1\n" }, { 1, "0-1\n" }, { 2, "2-3\n" }, { 3, "2-3\n" } }, 2 },
		// cpu1 is missing, so cpu8 and cpu9 are never read
		{ "first gap ends the probe", nullptr, { { 0, "0,8\n" }, { 8, "0,8\n" }, { 9, "1,9\n" } }, 1 },
		{ "nothing to read", nullptr, {}, 0 },
	};
	for (const Case& c : cases)
	{
		SysfsTree tree;
		if (c.performance_cores != nullptr)
		{
			tree.write("devices/cpu_core/cpus", c.performance_cores);
		}
		for (const auto& [cpu, list] : c.siblings)
		{
			tree.write_siblings(cpu, list);
		}
		EXPECT_EQ(kelvo_detect_core_count(tree.root.c_str()), c.count) << c.name;
	}
}

TEST(CpuTopology, ThisMachineReportsAPlausibleCount)
{
	const int count = kelvo_detect_core_count(nullptr);
	EXPECT_GE(count, 0);
	EXPECT_LE(count, 1024);
}
