// Shared fixture of every engine test: the engine's byte counter must return to where it started.
#pragma once

#include "kelvo/base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

class KelvoTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_startBytes = kvGetByteCount();
	}

	void TearDown() override
	{
		EXPECT_EQ(kvGetByteCount(), m_startBytes) << "engine memory leaked or double-freed";
	}

private:
	int32_t m_startBytes = 0;
};

namespace kvtest
{

// Runs work on its own thread and waits at most timeoutMs for it. A hang fails the test with the
// message instead of running into the suite's timeout: release, when given, must unblock the work
// so its thread can be joined; without one nothing can free the thread, so the process ends right
// after the failure is printed. Returns whether the work finished in time.
inline bool FinishesWithin(int timeoutMs, const std::function<void()>& work, const char* message,
						   const std::function<void()>& release = {})
{
	std::atomic<bool> done{ false };
	std::thread worker([&] {
		work();
		done.store(true);
	});
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	while (!done.load() && std::chrono::steady_clock::now() < deadline)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	bool finished = done.load();
	if (!finished)
	{
		ADD_FAILURE() << message << " (still running after " << timeoutMs << " ms)";
		if (!release)
		{
			std::fflush(stdout);
			std::_Exit(1);
		}
		release();
	}
	worker.join();
	return finished;
}

} // namespace kvtest
