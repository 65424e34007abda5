// Godot's allocator, RID allocation and error printer are called from loader and worker threads;
// the host answers them from several threads at once as Godot does.

#include <kelvo_host/host.hpp>

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

// Four threads share one Host, each doing 400 rounds that allocate an id and, by the round's index
// modulo 4, print a warning, an error, a line or nothing. The results are read only after the
// joins.
TEST(HostThreads, RidsAndMessagesFromSeveralThreadsAreAllKept) {
	kelvo_host::Host host;
	const int thread_count = 4;
	const int per_thread = 400;
	std::vector<std::vector<int64_t>> ids(thread_count);
	std::vector<std::thread> threads;
	for (int t = 0; t < thread_count; t++) {
		// t is captured by value because the loop changes it while workers run. Each worker pushes
		// only into its own inner vector, so ids needs no lock.
		threads.emplace_back([&ids, t] {
			for (int i = 0; i < per_thread; i++) {
				ids[t].push_back(godot::UtilityFunctions::rid_allocate_id());
				if (i % 4 == 0) {
					WARN_PRINT("Kelvo: from a worker.");
				} else if (i % 4 == 1) {
					ERR_PRINT("from a loader.");
				} else if (i % 4 == 2) {
					godot::UtilityFunctions::print("a line");
				}
			}
		});
	}
	for (std::thread &thread : threads) {
		thread.join();
	}

	std::set<int64_t> distinct;
	for (const std::vector<int64_t> &list : ids) {
		distinct.insert(list.begin(), list.end());
	}
	// An id handed out twice would collapse in the set and leave it below 1600.
	EXPECT_EQ(distinct.size(), size_t(thread_count * per_thread));
	EXPECT_EQ(host.rids_allocated(), uint64_t(thread_count * per_thread));
	EXPECT_EQ(*distinct.begin(), 1);

	EXPECT_EQ(host.count_messages("Kelvo: from a worker."), size_t(thread_count * per_thread / 4));
	EXPECT_EQ(host.count_messages("from a loader."), size_t(thread_count * per_thread / 4));
	// Warnings and errors share one list, 400 + 400 = 800; the 400 printed lines are kept apart.
	EXPECT_EQ(host.messages().size(), size_t(thread_count * per_thread / 2));
	EXPECT_EQ(host.printed().size(), size_t(thread_count * per_thread / 4));
}
