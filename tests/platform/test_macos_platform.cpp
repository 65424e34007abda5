// The macOS platform sources, run on Linux against fakes of the macOS calls they make.
#include "kv_test.h"
#include "log_capture.h"
#include "macos_fakes.h"

#include "core/platform_math.h"
#include "core/scheduler.h"
#include "core/timer.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Drives the clock, semaphore, thread, mutex, scheduler and worker-count calls while fakes set the
// ticks, timebase and sysctl answers, refuse semaphores and record what was asked of them. Thread
// and task entry points take a void pointer, so small structs on a test's stack carry their state
// and must outlive the thread or task using them. Semaphore records are read from a mark taken
// beforehand, which keeps earlier semaphores out of the checks. The clock and worker-count tests
// rely on values that are read once and kept, so they need those values still unread when they
// begin.
class MacPlatformTest : public KelvoTest
{
};

// Clock

TEST_F(MacPlatformTest, MillisecondsFollowTheMachTimebase)
{
	// Apple silicon counts 125/3 ns per tick.
	macfake::SetTimebase(125, 3);
	// Nanoseconds per tick times 1e-6 gives about 0.0000417 ms. The expected values stay in double
	// and narrow to float only at the end, because the comparisons below are exact.
	const double msPerTick = 125.0 * 1e-6 / 3.0;

	macfake::SetTicks(1000);
	uint64_t start = kvGetTicks();
	EXPECT_EQ(start, 1000u) << "ticks are Mach absolute time";

	macfake::SetTicks(1000 + 24000000);
	EXPECT_EQ(kvGetMilliseconds(start), (float)(msPerTick * 24000000.0)) << "24 million ticks are one second";

	// Two resets on one start value: the second measures from the first one's reading.
	macfake::SetTicks(1000 + 240000);
	// 240000 ticks are 10 ms, and the reset moves start on to 241000.
	EXPECT_EQ(kvGetMillisecondsAndReset(&start), (float)(msPerTick * 240000.0));
	EXPECT_EQ(start, 1000u + 240000u);
	macfake::SetTicks(1000 + 240000 + 48000);
	// Only the 48000 new ticks count, which is 2 ms; had the first reset left start alone, this
	// would read 12 ms.
	EXPECT_EQ(kvGetMillisecondsAndReset(&start), (float)(msPerTick * 48000.0));
	EXPECT_EQ(start, 1000u + 240000u + 48000u);

	// The timebase is read once and kept, whatever it says later.
	macfake::SetTimebase(1, 1);
	// start now equals the current tick count, so going back 48000 ticks must give 2 ms again. A
	// fresh read of the 1/1 timebase would give 0.048 ms instead.
	EXPECT_EQ(kvGetMilliseconds(start - 48000), (float)(msPerTick * 48000.0));
	EXPECT_EQ(macfake::TimebaseReads(), 1);
}

TEST_F(MacPlatformTest, FirstMeasuresFromManyThreadsAllSeeTheSameTimebase)
{
	macfake::SetTimebase(125, 3);
	macfake::SetTicks(3000000);
	const float expected = (float)(125.0 * 1e-6 / 3.0 * 3000000.0);

	// Every thread's first measure may find the timebase unread; each must still use its value.
	const int threadCount = 8;
	std::atomic<int> ready{ 0 };
	std::atomic<int> wrong{ 0 };
	std::vector<std::thread> threads;
	for (int i = 0; i < threadCount; ++i)
	{
		threads.emplace_back([&] {
			ready.fetch_add(1);
			// Spins until all eight threads have arrived, so that their first measures overlap as
			// closely as possible.
			while (ready.load() < threadCount)
			{
			}
			for (int k = 0; k < 100; ++k)
			{
				// Measuring from 0 covers all 3000000 ticks, 125 ms. A thread that used a timebase
				// not yet filled in would get another number.
				if (kvGetMilliseconds(0) != expected)
				{
					wrong.fetch_add(1);
				}
			}
		});
	}
	for (std::thread& thread : threads)
	{
		thread.join();
	}
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GE(macfake::TimebaseReads(), 1);
	EXPECT_LE(macfake::TimebaseReads(), threadCount) << "only a first measure reads the timebase";

	// Once stored, no later measure reads it again.
	const int reads = macfake::TimebaseReads();
	kvGetMilliseconds(0);
	EXPECT_EQ(macfake::TimebaseReads(), reads);
}

// Semaphores

TEST_F(MacPlatformTest, SemaphoreIsSignalledBackToItsInitialCountBeforeRelease)
{
	struct Case
	{
		const char* label;
		int32_t initial;
		int32_t waits;
	};
	const Case cases[] = {
		{ "made with 3, untouched", 3, 0 },
		{ "made with 3, two waits", 3, 2 },
		{ "made with 0", 0, 0 },
	};
	for (const Case& c : cases)
	{
		const size_t mark = macfake::SemaphoreCount();
		kvSemaphore* semaphore = kvCreateSemaphore(c.initial);
		ASSERT_NE(semaphore, nullptr) << c.label;
		for (int32_t i = 0; i < c.waits; ++i)
		{
			// No case waits more often than its initial count, so this never blocks.
			kvWaitSemaphore(semaphore);
		}
		kvDestroySemaphore(semaphore);

		std::vector<macfake::SemaphoreRecord> records = macfake::SemaphoreRecordsSince(mark);
		ASSERT_EQ(records.size(), 1u) << c.label;
		const macfake::SemaphoreRecord& record = records[0];
		EXPECT_EQ(record.initialValue, c.initial) << c.label;
		// The number of signals depends on the initial count alone, not on how many waits went
		// before.
		EXPECT_EQ(record.countAfterSignal.size(), (size_t)c.initial) << c.label << ": one signal per unit of the initial count";
		EXPECT_TRUE(record.released) << c.label;
		// At least, not equal: with 3 and two waits the count falls to 1 and three signals raise
		// it to 4, while the untouched semaphore ends at 6.
		EXPECT_GE(record.countAtRelease, record.initialValue) << c.label << ": released below its initial count";
	}
}

struct Waiter
{
	kvSemaphore* semaphore;
	// Atomic because the test reads it while the waiting thread may still be running.
	std::atomic<int> passed{ 0 };
};

static void WaitOnce(void* context)
{
	Waiter* waiter = (Waiter*)context;
	kvWaitSemaphore(waiter->semaphore);
	waiter->passed.store(1);
}

TEST_F(MacPlatformTest, SemaphoreAtZeroHoldsAWaiterUntilSignalled)
{
	Waiter waiter;
	waiter.semaphore = kvCreateSemaphore(0);
	ASSERT_NE(waiter.semaphore, nullptr);
	kvThread* thread = kvCreateThread(WaitOnce, &waiter, "waiter");
	ASSERT_NE(thread, nullptr);
	// Gives the thread time to reach its wait. A thread that starts late still leaves passed at 0,
	// so a slow machine cannot fail the next check.
	kvSleep(20);
	EXPECT_EQ(waiter.passed.load(), 0) << "the waiter passed a semaphore with count 0";
	// Must come before the join, which would otherwise wait for a thread that is still blocked.
	kvSignalSemaphore(waiter.semaphore);
	kvJoinThread(thread);
	EXPECT_EQ(waiter.passed.load(), 1);
	kvDestroySemaphore(waiter.semaphore);
}

TEST_F(MacPlatformTest, RefusedSemaphoreGivesNullAndOneLogLine)
{
	struct Case
	{
		const char* label;
		int32_t count;
		int failures;
	};
	// The negative count arms no failure, so it has to be rejected on its own; the second case
	// uses a valid count, so only the refusal can stop it.
	const Case cases[] = {
		{ "negative count", -1, 0 },
		{ "system refusal", 0, 1 },
	};
	for (const Case& c : cases)
	{
		macfake::FailSemaphoreCreations(c.failures);
		LogCapture log;
		kvSemaphore* semaphore = kvCreateSemaphore(c.count);
		EXPECT_EQ(semaphore, nullptr) << c.label;
		EXPECT_EQ(log.Count(), 1u) << c.label;
		EXPECT_NE(log.Last().find("semaphore"), std::string::npos) << c.label << ": " << log.Last();
		// Destroying the null a refusal gave is harmless.
		kvDestroySemaphore(semaphore);
	}
}

// Threads and mutexes

struct NameProbe
{
	std::string seen;
};

static void RecordName(void* context)
{
	((NameProbe*)context)->seen = macfake::OwnThreadName();
}

TEST_F(MacPlatformTest, ThreadNamesItselfWithAtMostFifteenCharacters)
{
	struct Case
	{
		const char* label;
		const char* name;
		const char* expected;
		int namings;
	};
	// The first name is exactly fifteen characters and must survive whole; the twenty-character
	// one is cut after the "o".
	const Case cases[] = {
		{ "short", "trisk_worker_07", "trisk_worker_07", 1 },
		{ "twenty characters", "abcdefghijklmnopqrst", "abcdefghijklmno", 1 },
		{ "null keeps the system's name", nullptr, "", 0 },
		{ "empty keeps the system's name", "", "", 0 },
	};
	for (const Case& c : cases)
	{
		NameProbe probe;
		const int namingsBefore = macfake::ThreadNamings();
		kvThread* thread = kvCreateThread(RecordName, &probe, c.name);
		ASSERT_NE(thread, nullptr) << c.label;
		kvJoinThread(thread);
		// The string has no lock: the thread writes it before ending, and it is read only after
		// the join.
		EXPECT_EQ(probe.seen, c.expected) << c.label;
		// Counting the calls tells a thread that was never named from one that was given an empty
		// name.
		EXPECT_EQ(macfake::ThreadNamings() - namingsBefore, c.namings) << c.label;
	}
}

struct Counter
{
	kvMutex* mutex;
	// Deliberately not atomic, so the mutex alone protects it.
	int64_t value;
};

static void IncrementUnderMutex(void* context)
{
	Counter* counter = (Counter*)context;
	for (int i = 0; i < 20000; ++i)
	{
		kvLockMutex(counter->mutex);
		counter->value += 1;
		kvUnlockMutex(counter->mutex);
	}
}

TEST_F(MacPlatformTest, MutexSerialisesIncrementsFromManyThreads)
{
	Counter counter = { kvCreateMutex(), 0 };
	kvThread* threads[4];
	for (kvThread*& thread : threads)
	{
		thread = kvCreateThread(IncrementUnderMutex, &counter, "counter");
		ASSERT_NE(thread, nullptr);
	}
	// The test thread competes as a fifth incrementer, hence 5 * 20000 = 100000 below; a lost
	// update would leave less.
	IncrementUnderMutex(&counter);
	for (kvThread* thread : threads)
	{
		kvJoinThread(thread);
	}
	EXPECT_EQ(counter.value, 5 * 20000);
	kvDestroyMutex(counter.mutex);
}

// The scheduler on the macOS primitives

struct CountedTask
{
	std::atomic<int> runs{ 0 };
	std::atomic<bool> onCaller{ false };
	std::thread::id caller;
};

static void RunCounted(void* context)
{
	CountedTask* task = (CountedTask*)context;
	task->onCaller.store(std::this_thread::get_id() == task->caller);
	task->runs.fetch_add(1);
}

// Enqueues and finishes tasks; returns how many ran on the calling thread.
static int RunTasks(kvScheduler* scheduler, int count)
{
	// Sized once and never grown, because the scheduler is handed pointers to the elements.
	std::vector<CountedTask> tasks(count);
	std::vector<void*> handles(count);
	for (int i = 0; i < count; ++i)
	{
		// Set before the enqueue, since a worker may start the task at once and compare against
		// it.
		tasks[i].caller = std::this_thread::get_id();
		handles[i] = kvSchedulerEnqueueTask(RunCounted, &tasks[i], scheduler, "test");
	}
	int onCaller = 0;
	for (int i = 0; i < count; ++i)
	{
		// Finishing has to return only after the task has run, as its counters are read straight
		// away and the vector goes when this function returns.
		kvSchedulerFinishTask(handles[i], scheduler);
		EXPECT_EQ(tasks[i].runs.load(), 1) << "task " << i;
		onCaller += tasks[i].onCaller.load() ? 1 : 0;
	}
	return onCaller;
}

TEST_F(MacPlatformTest, SchedulerRunsEveryTaskOnItsWorkers)
{
	const size_t mark = macfake::SemaphoreCount();
	kvScheduler* scheduler = kvCreateScheduler(4);
	// The calling thread counts as one of the four workers, which leaves three to create.
	EXPECT_EQ(scheduler->threadCount, 3);
	for (int step = 0; step < 50; ++step)
	{
		kvResetScheduler(scheduler);
		// The count returned is ignored, because which thread takes a task depends on timing.
		RunTasks(scheduler, 40);
	}
	kvDestroyScheduler(scheduler);

	std::vector<macfake::SemaphoreRecord> records = macfake::SemaphoreRecordsSince(mark);
	// One semaphore serves the whole scheduler, however many threads it starts.
	ASSERT_EQ(records.size(), 1u);
	EXPECT_TRUE(records[0].released);
}

TEST_F(MacPlatformTest, SchedulerWithoutASemaphoreRunsAloneOnTheCaller)
{
	macfake::FailSemaphoreCreations(1);
	LogCapture log;
	kvScheduler* scheduler = kvCreateScheduler(4);
	EXPECT_EQ(log.Count(), 1u) << "one line for the refused semaphore: " << log.Last();
	EXPECT_EQ(scheduler->threadCount, 0) << "no thread may wait on a semaphore that is not there";
	EXPECT_EQ(scheduler->workerCount, 1);
	for (kvThread* thread : scheduler->threads)
	{
		EXPECT_EQ(thread, nullptr);
	}
	// With no threads, all 20 tasks can only run inside the calls the test thread makes itself.
	EXPECT_EQ(RunTasks(scheduler, 20), 20) << "the caller runs every task itself";
	kvDestroyScheduler(scheduler);
}

// Processor probe

TEST_F(MacPlatformTest, WorkerCountIsProbedOnceFromThePerformanceCores)
{
	// Both names have an answer, so getting 8 and not 12 shows which one wins.
	macfake::SetSysctlAnswers({ { "hw.perflevel0.logicalcpu", 0, 8 }, { "hw.physicalcpu", 0, 12 } });
	EXPECT_EQ(kvDefaultWorkerCount(), 8);
	EXPECT_EQ(macfake::AskedSysctlNames(), std::vector<std::string>{ "hw.perflevel0.logicalcpu" })
		<< "the physical cores are asked only when the performance cores give no answer";

	// Kept for the life of the process, whatever the machine answers later.
	macfake::SetSysctlAnswers({ { "hw.perflevel0.logicalcpu", 0, 2 } });
	EXPECT_EQ(kvDefaultWorkerCount(), 8);
	// An empty list shows that the second call returned the kept 8 without asking the system.
	EXPECT_TRUE(macfake::AskedSysctlNames().empty());
}
