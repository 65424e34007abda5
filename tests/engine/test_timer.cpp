/*
 * Tests the clock, mutex, semaphore, threads and the two hash functions of the core layer. The
 * concurrency tests share a small context with their threads and join them before reading plain
 * results or destroying the lock. Refused creations are provoked on purpose and checked through a
 * captured log message. Thread names are read back through Linux's /proc, and the hashes are held
 * to fixed values.
 */
#include "kv_test.h"

#include "core/timer.h"

#include <atomic>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <string>

class TimerTest : public KelvoTest
{
};

// The system name of the calling thread.
static std::string ReadOwnThreadName()
{
	char buffer[64] = {};
	// This path refers to whichever thread opens it, so the function must run on the thread whose
	// name is wanted. The kernel ends the name with a newline, which is stripped below.
	FILE* file = fopen("/proc/thread-self/comm", "r");
	if (file == nullptr)
	{
		return "<unreadable>";
	}
	if (fgets(buffer, sizeof(buffer), file) == nullptr)
	{
		// After a read error the buffer's contents can't be relied on, so it is made an empty
		// string again.
		buffer[0] = 0;
	}
	fclose(file);
	std::string name = buffer;
	while (!name.empty() && name.back() == '\n')
	{
		name.pop_back();
	}
	return name;
}

// Clock

TEST_F(TimerTest, MillisecondsSinceNowIsSmallAndNonNegative)
{
	uint64_t ticks = kvGetTicks();
	float ms = kvGetMilliseconds(ticks);
	EXPECT_GE(ms, 0.0f);
	// The wide bound leaves room for a busy machine that pauses the test between the two calls.
	EXPECT_LT(ms, 1000.0f);
	EXPECT_GE(kvGetTicks(), ticks);
}

TEST_F(TimerTest, MillisecondsAndResetMeasuresFromTheLastReset)
{
	// Ticks are nanoseconds here, so moving the start back by 5000000 makes at least 5 ms appear
	// to have passed without sleeping.
	uint64_t ticks = kvGetTicks() - 5000000u;
	float first = kvGetMillisecondsAndReset(&ticks);
	EXPECT_GE(first, 5.0f);

	// Keeps the first reset time, because the next call overwrites ticks with its own. The
	// expected value then repeats the division in double and narrows once, which allows an exact
	// float comparison.
	uint64_t afterFirst = ticks;
	kvSleep(2);
	float second = kvGetMillisecondsAndReset(&ticks);

	// The second measure is exactly the span between the two resets, and at least the sleep.
	EXPECT_EQ(second, (float)((double)(ticks - afterFirst) / 1000000.0));
	EXPECT_GE(second, 2.0f);
}

// A global, since a plain function used as the log callback has no other place to put the text.
// Only the latest message is kept.
static std::string g_lastLog;
static void CaptureLog(const char* message)
{
	g_lastLog = message;
}

// Mutex and semaphore

struct CounterContext
{
	kvMutex* mutex;
	// Deliberately not atomic: without working exclusion, overlapping increments could be lost and
	// the final sum would fall short.
	int64_t counter;
};

static void IncrementUnderMutex(void* context)
{
	CounterContext* c = (CounterContext*)context;
	for (int i = 0; i < 20000; ++i)
	{
		kvLockMutex(c->mutex);
		c->counter += 1;
		kvUnlockMutex(c->mutex);
	}
}

TEST_F(TimerTest, MutexSerialisesIncrementsFromManyThreads)
{
	CounterContext context = { kvCreateMutex(), 0 };
	kvThread* threads[4];
	for (kvThread*& thread : threads)
	{
		thread = kvCreateThread(IncrementUnderMutex, &context, "counter");
		ASSERT_NE(thread, nullptr);
	}
	// The main thread competes too, so five runs of 20000 must add up to 100000.
	IncrementUnderMutex(&context);
	for (kvThread* thread : threads)
	{
		kvJoinThread(thread);
	}
	EXPECT_EQ(context.counter, 5 * 20000);
	kvDestroyMutex(context.mutex);
}

struct WaiterContext
{
	kvSemaphore* semaphore;
	// Atomic because the main thread reads it while the waiter may still be running.
	std::atomic<int> passed;
};

static void WaitOnce(void* context)
{
	WaiterContext* c = (WaiterContext*)context;
	kvWaitSemaphore(c->semaphore);
	c->passed.store(1);
}

TEST_F(TimerTest, SemaphoreAtZeroHoldsItsFirstWaiterUntilSignalled)
{
	WaiterContext context;
	context.semaphore = kvCreateSemaphore(0);
	context.passed.store(0);

	kvThread* waiter = kvCreateThread(WaitOnce, &context, "waiter");
	ASSERT_NE(waiter, nullptr);
	// Gives the waiter time to reach the semaphore. If it starts late the check below still holds,
	// so a slow machine can't cause a false failure.
	kvSleep(20);
	EXPECT_EQ(context.passed.load(), 0) << "the waiter passed a semaphore with count 0";

	// Must come before the join, which would otherwise wait forever for a thread held at the
	// semaphore.
	kvSignalSemaphore(context.semaphore);
	kvJoinThread(waiter);
	EXPECT_EQ(context.passed.load(), 1);
	kvDestroySemaphore(context.semaphore);
}

TEST_F(TimerTest, SemaphoreCountsItsInitialValue)
{
	kvSemaphore* semaphore = kvCreateSemaphore(3);
	// Three waits pass without any signal; the watchdog turns a wrong count into a failure, and
	// its signals free the waiter so it can be joined.
	auto release = [semaphore] {
		// Three signals are enough to free the waiter wherever it is stuck, since it waits three
		// times at most.
		for (int i = 0; i < 3; ++i)
		{
			kvSignalSemaphore(semaphore);
		}
	};
	std::atomic<int> passed{ 0 };
	kvtest::FinishesWithin(
		5000,
		[&] {
			for (int i = 0; i < 3; ++i)
			{
				kvWaitSemaphore(semaphore);
				passed.fetch_add(1);
			}
		},
		"three waits on a semaphore made with count 3 did not all pass", release);
	EXPECT_EQ(passed.load(), 3);

	// The count is spent: a fourth wait holds until one signal.
	std::atomic<bool> fourthPassed{ false };
	std::thread waiter([&] {
		kvWaitSemaphore(semaphore);
		fourthPassed.store(true);
	});
	kvSleep(20);
	EXPECT_FALSE(fourthPassed.load()) << "a fourth wait passed a semaphore made with count 3";
	kvSignalSemaphore(semaphore);
	// The thread uses locals by reference, so it has to end before the semaphore is destroyed and
	// the test returns.
	waiter.join();
	EXPECT_TRUE(fourthPassed.load());
	kvDestroySemaphore(semaphore);
}

TEST_F(TimerTest, RefusedSemaphoreGivesNullAndALogLine)
{
	g_lastLog.clear();
	kvSetLogFcn(CaptureLog);
	kvSemaphore* semaphore = kvCreateSemaphore(-1);
	// Put back before the checks, so only the refused creation can write to the captured text.
	kvSetLogFcn(kvDefaultLogFcn);

	EXPECT_EQ(semaphore, nullptr);
	EXPECT_NE(g_lastLog.find("semaphore"), std::string::npos) << g_lastLog;
	// Destroying the null a refused creation gave is harmless.
	kvDestroySemaphore(semaphore);
}

// Threads

struct NameProbe
{
	// Needs no lock: the thread writes it, and the test reads it only after the join.
	std::string seen;
};

static void RecordName(void* context)
{
	((NameProbe*)context)->seen = ReadOwnThreadName();
}

TEST_F(TimerTest, ThreadCarriesItsNameCutToFifteenCharacters)
{
	// A thread without a name keeps the name it inherits from its creator.
	const std::string inherited = ReadOwnThreadName();

	struct Case
	{
		const char* label;
		const char* name;
		std::string expected;
	};
	// Linux allows 16 bytes for a thread name with its terminator, so 15 characters remain. The
	// first name fits exactly, and the twenty letters are cut after the o. Null and empty both
	// leave the inherited name.
	const Case cases[] = {
		{ "short", "trisk_worker_07", "trisk_worker_07" },
		{ "twenty characters", "abcdefghijklmnopqrst", "abcdefghijklmno" },
		{ "null", nullptr, inherited },
		{ "empty", "", inherited },
	};
	for (const Case& c : cases)
	{
		NameProbe probe;
		kvThread* thread = kvCreateThread(RecordName, &probe, c.name);
		ASSERT_NE(thread, nullptr) << c.label;
		kvJoinThread(thread);
		EXPECT_EQ(probe.seen, c.expected) << c.label;
	}
}

static void DoNothing(void*)
{
}

TEST_F(TimerTest, RefusedThreadGivesNullAndALogLine)
{
	// A default stack larger than the address space makes the system refuse every new thread.
	pthread_attr_t saved;
	// The default attributes belong to the whole process, so the old ones are saved first.
	ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
	pthread_attr_t huge;
	pthread_attr_init(&huge);
	ASSERT_EQ(pthread_attr_setstacksize(&huge, (size_t)1 << 46), 0);
	ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

	g_lastLog.clear();
	kvSetLogFcn(CaptureLog);
	kvThread* thread = kvCreateThread(DoNothing, nullptr, "refused");
	kvSetLogFcn(kvDefaultLogFcn);

	// Restored before the results are checked, because with the huge stack still in force later
	// tests could not start threads.
	pthread_setattr_default_np(&saved);
	pthread_attr_destroy(&huge);
	pthread_attr_destroy(&saved);

	EXPECT_EQ(thread, nullptr);
	EXPECT_NE(g_lastLog.find("refused"), std::string::npos) << g_lastLog;

	// Joining the null a refused creation gave is harmless.
	kvJoinThread(thread);
}

// Hashes

TEST_F(TimerTest, NameHashKnownValues)
{
	struct Case
	{
		const char* text;
		uint32_t hash;
	};
	const Case cases[] = {
		{ "", 0xab3e7c0bu },
		{ "a", 0x1a80b1b3u },
		{ "ground", 0xcb07c8c4u },
		{ "trisk_worker_01", 0x0d60cfabu },
		{ "The quick brown fox jumps over the lazy dog", 0xcc6bf03du },
	};
	for (const Case& c : cases)
	{
		// The length comes from strlen, so the terminating zero is not hashed.
		EXPECT_EQ(kvHash32((const uint8_t*)c.text, strlen(c.text)), c.hash) << '"' << c.text << '"';
	}
}

TEST_F(TimerTest, ContentHashKnownValues)
{
	uint8_t counting[19];
	for (int i = 0; i < 19; ++i)
	{
		// Holds 1 to 19: two steps of eight bytes and a tail of three.
		counting[i] = (uint8_t)(i + 1);
	}
	const uint8_t ones[9] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	const char* fox = "The quick brown fox jumps over the lazy dog";

	struct Case
	{
		const char* label;
		uint32_t seed;
		const uint8_t* bytes;
		int32_t length;
		uint32_t hash;
	};
	// Each byte step is h * 33 + byte, modulo 2^32. For "abc", 5381 gives 177670, then 5863208,
	// then 193485963, which is 0x0b885c8b. The nine 0xff bytes with seed 0 give -1, then -34 from
	// the two word halves, then -34 * 33 + 255 = -867, which is 0xfffffc9d; a signed byte would
	// give -1123.
	const Case cases[] = {
		{ "empty gives the seed", 5381, nullptr, 0, 5381 },
		{ "fewer than 8 bytes go byte by byte", 5381, (const uint8_t*)"abc", 3, 0x0b885c8bu },
		{ "exactly 8 bytes are two words", 5381, (const uint8_t*)"abcdefgh", 8, 0x59907f2bu },
		{ "two words and a tail", 5381, counting, 19, 0x4f018d77u },
		{ "high bytes are unsigned", 0, ones, 9, 0xfffffc9du },
		{ "longer text", 5381, (const uint8_t*)fox, (int32_t)strlen(fox), 0x4a541ecfu },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(kvHash(c.seed, c.bytes, c.length), c.hash) << c.label;
	}

	// Eight bytes are the word step: h*33 + low half, then h*33 + high half.
	uint32_t lo = 0x64636261u, hi = 0x68676665u;
	// The halves are read with the lowest byte first, so "abcd" becomes 0x64636261. Unsigned
	// arithmetic wraps here just as it does in the hash.
	EXPECT_EQ(kvHash(5381, (const uint8_t*)"abcdefgh", 8), (5381u * 33u + lo) * 33u + hi);
}
