// How the project setting becomes the worker count of every space's world. The count is read once
// per process, so each case runs in a child process of its own; the workers are counted as the
// named scheduler threads the world starts (the calling thread is the remaining worker).

#include "kelvo_cpu_topology.h"

#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <kelvo_host/host.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char* const kSetting = "physics/kelvo/worker_count";

int SchedulerThreads()
{
	int count = 0;
	for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
	{
		std::ifstream comm(task.path() / "comm");
		std::string name;
		std::getline(comm, name);
		count += name.rfind("trisk_worker_", 0) == 0 ? 1 : 0;
	}
	return count;
}

// Threads name themselves once they run, so the count is awaited rather than read once.
int AwaitSchedulerThreads(int expected)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	int count = SchedulerThreads();
	while (count < expected && std::chrono::steady_clock::now() < deadline)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
		count = SchedulerThreads();
	}
	return count;
}

// Runs `body` in a child process and returns its exit status, or -1 when it did not exit.
int InChild(const std::function<int()>& body)
{
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0)
	{
		_exit(body());
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
	{
		return -1;
	}
	return WEXITSTATUS(status);
}

// A host whose project stores `setting` (nil: none) makes one space, then one more after each change
// of the setting in `changes`; returns the scheduler threads of all the spaces.
int WorkersOfSpaces(const godot::Variant& setting, const std::vector<int64_t>& changes, int expected_threads)
{
	kelvo_host::Options options;
	options.library_path = KELVO_EXTENSION_PATH;
	kelvo_host::Host host(options);
	if (setting.get_type() != godot::Variant::NIL)
	{
		host.set_setting(kSetting, setting);
	}
	if (!host.start())
	{
		return 200;
	}
	auto* server = (host.create_server());
	host.init_server();
	std::vector<godot::RID> spaces = { server->_space_create() };
	for (int64_t change : changes)
	{
		host.set_setting(kSetting, change);
		spaces.push_back(server->_space_create());
	}
	const int threads = AwaitSchedulerThreads(expected_threads);
	for (const godot::RID& space : spaces)
	{
		server->_free_rid(space);
	}
	host.shutdown();
	return threads;
}

int AutomaticWorkers()
{
	int n = kelvo_detect_core_count(nullptr);
	if (n <= 0)
	{
		n = (int)(std::thread::hardware_concurrency() / 2u);
	}
	return n < 1 ? 1 : (n > 32 ? 32 : n);
}

} // namespace

TEST(WorkerCount, SettingValuesMapToWorkerCounts)
{
	const int automatic = AutomaticWorkers();
	struct Case
	{
		const char* name;
		godot::Variant setting;
		int workers;
	};
	const Case cases[] = {
		{ "no setting in the project", godot::Variant(), automatic },
		{ "0 is automatic", godot::Variant((int64_t)0), automatic },
		{ "negative is automatic", godot::Variant((int64_t)-3), automatic },
		{ "a value whose 32 low bits are 0", godot::Variant((int64_t)1 << 32), automatic },
		{ "1", godot::Variant((int64_t)1), 1 },
		{ "5", godot::Variant((int64_t)5), 5 },
		{ "32", godot::Variant((int64_t)32), 32 },
		{ "100 is clamped", godot::Variant((int64_t)100), 32 },
	};
	for (const Case& c : cases)
	{
		const int threads = InChild([&] { return WorkersOfSpaces(c.setting, {}, c.workers - 1); });
		EXPECT_EQ(threads + 1, c.workers) << c.name;
	}
}

TEST(WorkerCount, IsReadOncePerProcess)
{
	// The second space is made after the setting changed to 6 and still gets 3 workers.
	const int threads = InChild([] { return WorkersOfSpaces(godot::Variant((int64_t)3), { 6 }, 4); });
	EXPECT_EQ(threads, 4);
}
