/*
 * Checks how kvParallelFor cuts an item range into blocks and spreads them over tasks. MakeWorld
 * builds a world record with just the task members set, and the hooks placed in it decide how
 * tasks run: at once, deferred until finished, or on the real scheduler's threads. Loop bodies
 * then record the ranges they receive, through RangeLog where one thread runs everything and
 * through atomics or per-worker entries where several do. World and scheduler each count tasks, so
 * tests that model a new step reset both before the call.
 */
#include "kv_test.h"

#include "core/parallel_for.h"
#include "core/scheduler.h"
#include "world/world.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

class ParallelForTest : public KelvoTest
{
};

// Hooks that run each task at once, as a world with one worker does.
static void* RunAtOnce(kvTaskCallback* task, void* taskContext, void*, const char*)
{
	task(taskContext);
	// A null handle tells the caller that the task has already run and there is nothing to wait
	// for.
	return nullptr;
}

static void FinishNothing(void*, void*)
{
}

// Hooks that keep each task until it is finished, in the order finish is called, and count calls.
struct DeferredHooks
{
	// The done flag keeps a task from running twice if its handle is finished more than once.
	struct Entry
	{
		kvTaskCallback* task;
		void* taskContext;
		bool done;
	};
	std::vector<Entry> entries;
	std::vector<std::string> names;
	int finishCalls = 0;
};

static void* DeferTask(kvTaskCallback* task, void* taskContext, void* userTaskContext, const char* name)
{
	DeferredHooks* hooks = (DeferredHooks*)userTaskContext;
	hooks->entries.push_back({ task, taskContext, false });
	hooks->names.push_back(name);
	// The handle is the entry's position counted from 1, because null would mean there is nothing
	// to finish. The first task gets 1, and FinishDeferred subtracts 1 to reach entry 0.
	return (void*)(intptr_t)hooks->entries.size();
}

static void FinishDeferred(void* handle, void* userTaskContext)
{
	DeferredHooks* hooks = (DeferredHooks*)userTaskContext;
	// Counted before the done check, so a repeated finish of the same handle would show up in the
	// total.
	hooks->finishCalls += 1;
	DeferredHooks::Entry& entry = hooks->entries[(size_t)(intptr_t)handle - 1];
	if (!entry.done)
	{
		// Set before the call, so the entry already counts as done while its task runs.
		entry.done = true;
		entry.task(entry.taskContext);
	}
}

// The world record with only its task members in use.
static std::unique_ptr<kvWorld> MakeWorld(int32_t workerCount, kvAddTaskFcn* enqueue, kvFinishTaskFcn* finish,
										  void* userTaskContext)
{
	// The record is released by a plain delete. The scheduler or hooks behind userTaskContext stay
	// with the caller and must outlive the calls made with this world.
	std::unique_ptr<kvWorld> world(new kvWorld());
	world->workerCount = workerCount;
	world->enqueueTaskFcn = enqueue;
	world->finishTaskFcn = finish;
	world->userTaskContext = userTaskContext;
	world->taskCount = 0;
	return world;
}

// Records every range handed to the body.
struct RangeLog
{
	struct Range
	{
		int32_t start;
		int32_t end;
		uint32_t workerIndex;
		pthread_t thread;
	};
	std::vector<Range> ranges;
};

// Appends without a lock, so it may only be used with hooks that run all tasks on one thread.
static void LogRange(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	((RangeLog*)context)->ranges.push_back({ startIndex, endIndex, workerIndex, pthread_self() });
}

// Counts visits per index from any thread.
struct VisitCounts
{
	// The vector gets its final size here because atomics can be neither copied nor moved, which
	// rules out growing it later.
	explicit VisitCounts(size_t n) : visits(n), ranges(0), maxWorker(0)
	{
	}
	std::vector<std::atomic<int32_t>> visits;
	std::atomic<int32_t> ranges;
	std::atomic<uint32_t> maxWorker;
};

static void CountVisits(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	VisitCounts* counts = (VisitCounts*)context;
	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		// Relaxed order is enough because the increment itself is atomic and the counts are read
		// only after kvParallelFor has returned.
		counts->visits[(size_t)i].fetch_add(1, std::memory_order_relaxed);
	}
	counts->ranges.fetch_add(1);
	uint32_t seen = counts->maxWorker.load();
	// Atomic maximum: a failed exchange reloads seen, and the loop ends once the stored value is
	// at least as large. If worker 3 read 1 but another thread has since stored 5, the exchange
	// fails, seen becomes 5 and worker 3 stops.
	while (workerIndex > seen && !counts->maxWorker.compare_exchange_weak(seen, workerIndex))
	{
	}
}

TEST_F(ParallelForTest, EveryIndexRunsExactlyOnceForEveryWorkerCount)
{
	const int32_t itemCounts[] = { 0, 1, 5, 1000, 100000 };
	const int32_t minRanges[] = { 1, 16, 64 };
	for (int32_t workerCount = 1; workerCount <= 16; ++workerCount)
	{
		kvScheduler* scheduler = kvCreateScheduler(workerCount);
		std::unique_ptr<kvWorld> world =
			MakeWorld(workerCount, kvSchedulerEnqueueTask, kvSchedulerFinishTask, scheduler);
		for (int32_t itemCount : itemCounts)
		{
			for (int32_t minRange : minRanges)
			{
				// The task count is compared with the worker count below, so each case has to
				// start from zero, with the scheduler's slots emptied to match.
				world->taskCount = 0;
				kvResetScheduler(scheduler);

				VisitCounts counts((size_t)itemCount);
				kvParallelFor(world.get(), CountVisits, itemCount, minRange, &counts, "test");

				const std::string label = "workers " + std::to_string(workerCount) + " items " +
										  std::to_string(itemCount) + " min range " + std::to_string(minRange);
				int32_t wrong = 0;
				for (int32_t i = 0; i < itemCount; ++i)
				{
					// Adds 1 for an index that was skipped as well as for one that ran more than
					// once.
					wrong += counts.visits[(size_t)i].load() != 1;
				}
				EXPECT_EQ(wrong, 0) << label;
				EXPECT_LE(world->taskCount, workerCount) << label;
				if (itemCount > 0)
				{
					EXPECT_LT(counts.maxWorker.load(), (uint32_t)workerCount) << label;
					EXPECT_LE(counts.ranges.load(), 32 * workerCount) << label;
				}
				else
				{
					EXPECT_EQ(counts.ranges.load(), 0) << label;
					EXPECT_EQ(world->taskCount, 0) << label;
				}
			}
		}
		kvDestroyScheduler(scheduler);
	}
}

TEST_F(ParallelForTest, BlockSizeAndTaskCountFollowItemsWorkersAndMinimumRange)
{
	struct Case
	{
		int32_t workerCount;
		int32_t itemCount;
		int32_t minRange;
		int32_t blockSize;
		int32_t blockCount;
		int32_t taskCount;
	};
	// The block size is the larger of the minimum range and the items divided by 32 blocks per
	// worker, rounded up. For 4 workers and 100000 items that is 100000 / 128, so 782, and 127
	// full blocks leave 686 items for the last. With 1000 items the division gives 8, so the
	// minimum of 16 wins and makes 63 blocks. The task count is the smaller of workers and blocks,
	// with workers capped at 32, which is why 100 workers give the same row as 32.
	const Case cases[] = {
		// Small ranges keep the minimum size.
		{ 4, 1000, 16, 16, 63, 4 },
		// Large ranges are cut into at most 32 blocks per worker.
		{ 4, 100000, 16, 782, 128, 4 },
		// One block makes one task, whatever the worker count.
		{ 1, 5, 64, 5, 1, 1 },
		{ 16, 5, 64, 5, 1, 1 },
		// A minimum below 1 counts as 1.
		{ 1, 5, 0, 1, 5, 1 },
		{ 4, 5, -3, 1, 5, 4 },
		{ 32, 100000, 1, 98, 1021, 32 },
		// Never more tasks than the 32 a world can have.
		{ 100, 100000, 1, 98, 1021, 32 },
	};
	for (const Case& c : cases)
	{
		const std::string label = "workers " + std::to_string(c.workerCount) + " items " +
								  std::to_string(c.itemCount) + " min range " + std::to_string(c.minRange);
		DeferredHooks hooks;
		std::unique_ptr<kvWorld> world = MakeWorld(c.workerCount, DeferTask, FinishDeferred, &hooks);
		RangeLog log;
		kvParallelFor(world.get(), LogRange, c.itemCount, c.minRange, &log, "split");

		EXPECT_EQ((int32_t)hooks.entries.size(), c.taskCount) << label;
		// Each queued task must be finished exactly once, so both counts match the table.
		EXPECT_EQ(hooks.finishCalls, c.taskCount) << label;
		EXPECT_EQ(world->taskCount, c.taskCount) << label;
		for (const std::string& name : hooks.names)
		{
			EXPECT_EQ(name, "split") << label;
		}

		// The deferred hooks run the tasks one after another, so blocks arrive in order.
		ASSERT_EQ((int32_t)log.ranges.size(), c.blockCount) << label;
		for (int32_t k = 0; k < c.blockCount; ++k)
		{
			const RangeLog::Range& range = log.ranges[(size_t)k];
			EXPECT_EQ(range.start, k * c.blockSize) << label << " block " << k;
			// The last block is usually shorter, so its end is clamped to the item count.
			EXPECT_EQ(range.end, std::min(k * c.blockSize + c.blockSize, c.itemCount)) << label << " block " << k;
		}
		// The first finished task claims every block; later ones find none left.
		EXPECT_EQ(log.ranges.front().workerIndex, 0u) << label;
	}
}

TEST_F(ParallelForTest, LastBlockEndsAtTheItemCount)
{
	DeferredHooks hooks;
	std::unique_ptr<kvWorld> world = MakeWorld(4, DeferTask, FinishDeferred, &hooks);
	RangeLog log;
	kvParallelFor(world.get(), LogRange, 1000, 16, &log, "last");
	ASSERT_FALSE(log.ranges.empty());
	// Blocks of 16 put the start of the 63rd at 62 * 16 = 992, leaving it 8 items.
	EXPECT_EQ(log.ranges.back().start, 992);
	EXPECT_EQ(log.ranges.back().end, 1000);
}

TEST_F(ParallelForTest, NoItemsCallsNothingAndQueuesNothing)
{
	// Negative counts must behave like zero rather than turn into a huge block count.
	const int32_t itemCounts[] = { 0, -1, -100000 };
	for (int32_t itemCount : itemCounts)
	{
		DeferredHooks hooks;
		std::unique_ptr<kvWorld> world = MakeWorld(8, DeferTask, FinishDeferred, &hooks);
		RangeLog log;
		kvParallelFor(world.get(), LogRange, itemCount, 16, &log, "none");
		EXPECT_TRUE(log.ranges.empty()) << "items " << itemCount;
		EXPECT_TRUE(hooks.entries.empty()) << "items " << itemCount;
		EXPECT_EQ(hooks.finishCalls, 0) << "items " << itemCount;
		EXPECT_EQ(world->taskCount, 0) << "items " << itemCount;
	}
}

TEST_F(ParallelForTest, SpentStepBudgetRunsTheRestOnTheCallingThread)
{
	DeferredHooks hooks;
	std::unique_ptr<kvWorld> world = MakeWorld(8, DeferTask, FinishDeferred, &hooks);

	// Six tasks fit under the budget; tasks 6 and 7 run here, and task 6 takes every block.
	world->taskCount = 250;
	RangeLog log;
	// Eight workers and a minimum of 1 give blocks of 4, so 250 blocks and a full set of eight
	// tasks. The six queued ones do not run until they are finished, by which time task 6 has
	// emptied the range.
	kvParallelFor(world.get(), LogRange, 1000, 1, &log, "budget");
	EXPECT_EQ(world->taskCount, 256);
	EXPECT_EQ(hooks.entries.size(), 6u);
	EXPECT_EQ(hooks.finishCalls, 6);
	std::vector<int32_t> visits(1000, 0);
	for (const RangeLog::Range& range : log.ranges)
	{
		EXPECT_EQ(range.workerIndex, 6u);
		EXPECT_TRUE(pthread_equal(range.thread, pthread_self()));
		for (int32_t i = range.start; i < range.end; ++i)
		{
			visits[(size_t)i] += 1;
		}
	}
	EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), 1000);

	// With the budget spent no task reaches the hooks and a null handle is never finished.
	hooks = DeferredHooks();
	log.ranges.clear();
	kvParallelFor(world.get(), LogRange, 1000, 1, &log, "budget");
	EXPECT_EQ(world->taskCount, 256);
	EXPECT_TRUE(hooks.entries.empty());
	EXPECT_EQ(hooks.finishCalls, 0);
	// Without this the second call would bring each count to 2.
	std::fill(visits.begin(), visits.end(), 0);
	for (const RangeLog::Range& range : log.ranges)
	{
		// With nothing queued ahead of it, task 0 is the first to run on the caller and takes all
		// blocks.
		EXPECT_EQ(range.workerIndex, 0u);
		for (int32_t i = range.start; i < range.end; ++i)
		{
			visits[(size_t)i] += 1;
		}
	}
	EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), 1000);
}

TEST_F(ParallelForTest, InlineHooksRunEveryBlockOnTheCaller)
{
	std::unique_ptr<kvWorld> world = MakeWorld(1, RunAtOnce, FinishNothing, nullptr);
	RangeLog log;
	kvParallelFor(world.get(), LogRange, 100000, 16, &log, "inline");
	int64_t covered = 0;
	for (const RangeLog::Range& range : log.ranges)
	{
		EXPECT_EQ(range.workerIndex, 0u);
		covered += range.end - range.start;
	}
	EXPECT_EQ(covered, 100000);
	// The task counts against the budget even though its hook returned a null handle.
	EXPECT_EQ(world->taskCount, 1);
}

TEST_F(ParallelForTest, FullSchedulerTableStillRunsEveryIndex)
{
	// The world's budget is reset but the scheduler's is not, so its slots run out part way.
	kvScheduler* scheduler = kvCreateScheduler(8);
	std::unique_ptr<kvWorld> world = MakeWorld(8, kvSchedulerEnqueueTask, kvSchedulerFinishTask, scheduler);
	for (int32_t call = 0; call < 100; ++call)
	{
		world->taskCount = 0;
		VisitCounts counts(5000);
		// 5000 items over 8 workers make blocks of 20, so 250 blocks and eight tasks a call. The
		// hundred calls together ask for 800 tasks.
		kvParallelFor(world.get(), CountVisits, 5000, 8, &counts, "overflow");
		int32_t wrong = 0;
		for (size_t i = 0; i < counts.visits.size(); ++i)
		{
			wrong += counts.visits[i].load() != 1;
		}
		ASSERT_EQ(wrong, 0) << "call " << call;
	}
	// The scheduler's counter must stop exactly at the limit instead of counting the refused tasks
	// too.
	EXPECT_EQ(scheduler->taskCount.load(), KV_MAX_TASKS);
	kvDestroyScheduler(scheduler);
}

// Per-worker partial sums, merged in worker order after the call.
struct PartialSums
{
	// One entry per possible worker index, matching the cap of 32 tasks per call, so the tasks can
	// add without atomics.
	int64_t sums[32];
};

static void SumIndices(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	PartialSums* partial = (PartialSums*)context;
	// Summed in a local first, so the shared array is written once per block and not once per
	// index.
	int64_t sum = 0;
	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		sum += i;
	}
	// Only the task with this worker index writes this entry.
	partial->sums[workerIndex] += sum;
}

TEST_F(ParallelForTest, ManyShortStepsOfParallelForsNeverHang)
{
	const uint32_t seed = 424242;
	std::mt19937 random(seed);
	kvScheduler* scheduler = kvCreateScheduler(8);
	std::unique_ptr<kvWorld> world = MakeWorld(8, kvSchedulerEnqueueTask, kvSchedulerFinishTask, scheduler);

	for (int32_t step = 0; step < 1500; ++step)
	{
		// What a world step does first.
		world->taskCount = 0;
		// Goes together with the world's reset: if only the world started over, the scheduler
		// would run out of slots after some steps.
		kvResetScheduler(scheduler);

		for (int32_t pass = 0; pass < 3; ++pass)
		{
			const int32_t itemCount = (int32_t)(random() % 3000);
			// Ranges from -2 to 77, so minimums below 1 are covered too. The item count can be 0,
			// for which the expected sum is also 0.
			const int32_t minRange = (int32_t)(random() % 80) - 2;
			// Zeroed for each pass, since SumIndices adds to its entry and entries without a task
			// must contribute nothing.
			PartialSums partial = {};
			kvParallelFor(world.get(), SumIndices, itemCount, minRange, &partial, "stress");
			int64_t total = 0;
			for (int64_t sum : partial.sums)
			{
				total += sum;
			}
			// The indices 0 to n - 1 add up to n(n - 1) / 2, so 5 items give 10. A block that is
			// lost or run twice changes the total, unless it holds index 0 alone.
			ASSERT_EQ(total, (int64_t)itemCount * (itemCount - 1) / 2)
				<< "step " << step << " items " << itemCount << " min range " << minRange << " seed " << seed;
		}
	}
	kvDestroyScheduler(scheduler);
}
