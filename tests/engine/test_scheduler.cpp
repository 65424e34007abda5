#include "kv_test.h"
#include "thread_names.h"

#include "core/scheduler.h"
#include "core/timer.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

class SchedulerTest : public KelvoTest
{
};

// One task: counts its runs and remembers the thread that ran it.
struct CountedTask
{
	std::atomic<int> runs{ 0 };
	std::atomic<pthread_t> runner{};
};

static void RunCounted(void* context)
{
	CountedTask* task = (CountedTask*)context;
	task->runner.store(pthread_self());
	task->runs.fetch_add(1);
}

// Waits until the scheduler's threads have named themselves (they do so as they start).
static std::vector<std::string> WaitForWorkerNames(size_t expected)
{
	std::vector<std::string> names = ThreadNamesWithPrefix("trisk_worker_");
	for (int i = 0; i < 5000 && names.size() < expected; ++i)
	{
		kvSleep(1);
		names = ThreadNamesWithPrefix("trisk_worker_");
	}
	return names;
}

// A joined thread can stay listed for a moment while the kernel finishes reaping it.
static bool WorkerNamesGone()
{
	for (int i = 0; i < 5000; ++i)
	{
		if (ThreadNamesWithPrefix("trisk_worker_").empty())
		{
			return true;
		}
		kvSleep(1);
	}
	return false;
}

TEST_F(SchedulerTest, WorkerThreadsAreNamedAndJoined)
{
	ASSERT_TRUE(WorkerNamesGone());

	kvScheduler* single = kvCreateScheduler(1);
	EXPECT_EQ(single->threadCount, 0);
	EXPECT_TRUE(ThreadNamesWithPrefix("trisk_worker_").empty()) << "one worker needs no thread";
	kvDestroyScheduler(single);

	kvScheduler* scheduler = kvCreateScheduler(4);
	EXPECT_EQ(scheduler->workerCount, 4);
	EXPECT_EQ(scheduler->threadCount, 3);
	std::vector<std::string> expected = { "trisk_worker_01", "trisk_worker_02", "trisk_worker_03" };
	EXPECT_EQ(WaitForWorkerNames(3), expected);
	kvDestroyScheduler(scheduler);

	EXPECT_TRUE(WorkerNamesGone()) << "destroy joins every thread";

	kvScheduler* large = kvCreateScheduler(16);
	std::vector<std::string> names = WaitForWorkerNames(15);
	ASSERT_EQ(names.size(), 15u);
	EXPECT_EQ(names.front(), "trisk_worker_01");
	EXPECT_EQ(names.back(), "trisk_worker_15");
	kvDestroyScheduler(large);
}

TEST_F(SchedulerTest, EveryTaskRunsExactlyOnceForEveryWorkerCount)
{
	for (int32_t workerCount = 1; workerCount <= 16; ++workerCount)
	{
		kvScheduler* scheduler = kvCreateScheduler(workerCount);
		for (int32_t step = 0; step < 4; ++step)
		{
			kvResetScheduler(scheduler);
			const int32_t taskCount = 1 + step * 60;
			std::vector<CountedTask> tasks(taskCount);
			std::vector<void*> handles(taskCount);
			for (int32_t i = 0; i < taskCount; ++i)
			{
				handles[i] = kvSchedulerEnqueueTask(RunCounted, &tasks[i], scheduler, "test");
				ASSERT_NE(handles[i], nullptr) << "workers " << workerCount << " task " << i;
			}
			for (int32_t i = 0; i < taskCount; ++i)
			{
				kvSchedulerFinishTask(handles[i], scheduler);
				// Finished means finished: the task has run by the time finish returns.
				ASSERT_EQ(tasks[i].runs.load(), 1) << "workers " << workerCount << " task " << i;
			}
			for (int32_t i = 0; i < taskCount; ++i)
			{
				ASSERT_EQ(tasks[i].runs.load(), 1) << "workers " << workerCount << " task " << i << " ran again";
			}
		}
		kvDestroyScheduler(scheduler);
	}
}

TEST_F(SchedulerTest, FullSlotTableRunsTasksInlineWithNullHandles)
{
	kvScheduler* scheduler = kvCreateScheduler(4);
	const int32_t extra = 50;
	std::vector<CountedTask> tasks(KV_MAX_TASKS + extra);
	std::vector<void*> handles(tasks.size());
	for (size_t i = 0; i < tasks.size(); ++i)
	{
		handles[i] = kvSchedulerEnqueueTask(RunCounted, &tasks[i], scheduler, "test");
	}

	EXPECT_EQ(scheduler->taskCount.load(), KV_MAX_TASKS) << "the slot count never passes the table";
	for (size_t i = KV_MAX_TASKS; i < tasks.size(); ++i)
	{
		EXPECT_EQ(handles[i], nullptr) << "task " << i;
		EXPECT_EQ(tasks[i].runs.load(), 1) << "task " << i << " did not run at once";
		EXPECT_TRUE(pthread_equal(tasks[i].runner.load(), pthread_self())) << "task " << i;
	}

	for (size_t i = 0; i < tasks.size(); ++i)
	{
		// Null handles come straight back.
		kvSchedulerFinishTask(handles[i], scheduler);
	}
	for (size_t i = 0; i < tasks.size(); ++i)
	{
		EXPECT_EQ(tasks[i].runs.load(), 1) << "task " << i;
	}

	// A reset gives the whole table back.
	kvResetScheduler(scheduler);
	CountedTask again;
	void* handle = kvSchedulerEnqueueTask(RunCounted, &again, scheduler, "test");
	EXPECT_EQ(handle, (void*)&scheduler->tasks[0]);
	kvSchedulerFinishTask(handle, scheduler);
	EXPECT_EQ(again.runs.load(), 1);
	kvDestroyScheduler(scheduler);
}

TEST_F(SchedulerTest, FinishOfNullHandleReturnsAtOnce)
{
	kvScheduler* scheduler = kvCreateScheduler(2);
	// A null handle is what a full table hands out for a task it ran inline: nothing to wait for.
	// Nothing can free a finish that waits forever, so a hang ends the run after the message.
	EXPECT_TRUE(kvtest::FinishesWithin(
		5000, [scheduler] { kvSchedulerFinishTask(nullptr, scheduler); }, "finishing a null task handle did not return"));
	// The scheduler still runs and finishes a real task afterwards.
	CountedTask task;
	void* handle = kvSchedulerEnqueueTask(RunCounted, &task, scheduler, "after null");
	kvSchedulerFinishTask(handle, scheduler);
	EXPECT_EQ(task.runs.load(), 1);
	kvDestroyScheduler(scheduler);
}

TEST_F(SchedulerTest, WorkerCountIsKeptInsideTheThreadTable)
{
	kvScheduler* scheduler = kvCreateScheduler(100);
	EXPECT_EQ(scheduler->workerCount, KV_MAX_WORKERS);
	EXPECT_EQ(scheduler->threadCount, KV_MAX_WORKERS - 1);
	kvDestroyScheduler(scheduler);
}

static int g_refusals = 0;
static void CountRefusals(const char* message)
{
	if (std::string(message).find("could not start thread") != std::string::npos)
	{
		g_refusals += 1;
	}
}

TEST_F(SchedulerTest, SchedulerRunsWithTheThreadsItCouldStart)
{
	// A default stack larger than the address space makes the system refuse every new thread.
	pthread_attr_t saved;
	ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
	pthread_attr_t huge;
	pthread_attr_init(&huge);
	ASSERT_EQ(pthread_attr_setstacksize(&huge, (size_t)1 << 46), 0);
	ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

	g_refusals = 0;
	kvSetLogFcn(CountRefusals);
	kvScheduler* scheduler = kvCreateScheduler(4);
	kvSetLogFcn(kvDefaultLogFcn);

	pthread_setattr_default_np(&saved);
	pthread_attr_destroy(&huge);
	pthread_attr_destroy(&saved);

	EXPECT_EQ(g_refusals, 3);
	EXPECT_EQ(scheduler->threadCount, 0) << "only started threads are counted";
	EXPECT_EQ(scheduler->workerCount, 1);
	for (kvThread* thread : scheduler->threads)
	{
		EXPECT_EQ(thread, nullptr);
	}

	// With no thread at all, finishing still runs every task on the caller.
	std::vector<CountedTask> tasks(20);
	std::vector<void*> handles(tasks.size());
	for (size_t i = 0; i < tasks.size(); ++i)
	{
		handles[i] = kvSchedulerEnqueueTask(RunCounted, &tasks[i], scheduler, "test");
	}
	for (size_t i = 0; i < tasks.size(); ++i)
	{
		kvSchedulerFinishTask(handles[i], scheduler);
		EXPECT_EQ(tasks[i].runs.load(), 1) << "task " << i;
	}

	// Destroy joins nothing it never started.
	kvDestroyScheduler(scheduler);
}

// Tasks of the stress test: each adds its weight to a shared total.
struct WeightedTask
{
	std::atomic<int64_t>* total;
	int64_t weight;
};

static void AddWeight(void* context)
{
	WeightedTask* task = (WeightedTask*)context;
	task->total->fetch_add(task->weight);
}

TEST_F(SchedulerTest, ManyShortStepsNeverHangOrLoseTasks)
{
	const uint32_t seed = 20261221;
	std::mt19937 random(seed);
	kvScheduler* scheduler = kvCreateScheduler(8);

	WeightedTask tasks[64];
	void* handles[64];
	std::atomic<int64_t> total{ 0 };
	for (int32_t step = 0; step < 4000; ++step)
	{
		kvResetScheduler(scheduler);
		total.store(0);
		const int32_t count = (int32_t)(random() % 65);
		int64_t expected = 0;
		for (int32_t i = 0; i < count; ++i)
		{
			tasks[i] = { &total, (int64_t)(random() % 1000) + 1 };
			expected += tasks[i].weight;
			handles[i] = kvSchedulerEnqueueTask(AddWeight, tasks + i, scheduler, "stress");
		}
		// Finish in a scrambled order: any handle may be waited on while others are queued.
		for (int32_t i = 0; i < count; ++i)
		{
			kvSchedulerFinishTask(handles[(i * 7) % count], scheduler);
		}
		for (int32_t i = 0; i < count; ++i)
		{
			kvSchedulerFinishTask(handles[i], scheduler);
		}
		ASSERT_EQ(total.load(), expected) << "step " << step << " seed " << seed;
	}
	kvDestroyScheduler(scheduler);
}

// Marks that a worker thread picked it up, then holds that thread until released.
struct HeldTask
{
	std::atomic<int> started{ 0 };
	std::atomic<int> released{ 0 };
};

static void RunHeld(void* context)
{
	HeldTask* task = (HeldTask*)context;
	task->started.store(1);
	while (task->released.load() == 0)
	{
		kvYield();
	}
}

TEST_F(SchedulerTest, AnEnqueueWakesAWorkerWhetherItSleepsPollsOrIsAboutToSleep)
{
	// The caller never runs the task itself until a worker has started it, so a wake-up lost
	// between a worker's last look and its sleep leaves the task unstarted. The gaps before the
	// enqueue let the one worker be asleep, polling or on its way to sleep.
	kvScheduler* scheduler = kvCreateScheduler(2);
	ASSERT_EQ(scheduler->threadCount, 1);
	for (int32_t round = 0; round < 300; ++round)
	{
		kvResetScheduler(scheduler);
		if (round % 3 == 0)
		{
			kvSleep(2);
		}
		else if (round % 3 == 1)
		{
			for (int32_t i = 0; i < 200 * (round % 7); ++i)
			{
				kvYield();
			}
		}
		HeldTask task;
		void* handle = kvSchedulerEnqueueTask(RunHeld, &task, scheduler, "held");
		ASSERT_NE(handle, nullptr);
		for (int32_t i = 0; i < 10000 && task.started.load() == 0; ++i)
		{
			kvSleep(1);
		}
		ASSERT_EQ(task.started.load(), 1) << "round " << round << ": no worker woke for the task";
		task.released.store(1);
		kvSchedulerFinishTask(handle, scheduler);
	}
	kvDestroyScheduler(scheduler);
}
