/*
 * Tables of inputs and expected outputs check the platform arithmetic: cutting a sleep into
 * seconds and nanoseconds, turning tick counts into milliseconds and picking a worker count. The
 * worker-count test runs against FakeSysctl, which takes its replies from g_answers and logs each
 * requested key in g_asked, so both globals are reset before each probe. A last test checks which
 * vector path the build selected.
 */
#include "kv_test.h"

#include "core/platform_math.h"
#include "core/simd.h"

#include <cstring>
#include <string>
#include <vector>

class PlatformMathTest : public KelvoTest
{
};

TEST_F(PlatformMathTest, SleepSplitsIntoSecondsAndNanoseconds)
{
	struct Case
	{
		int32_t milliseconds;
		int64_t seconds;
		int64_t nanoseconds;
	};
	const Case cases[] = {
		{ 1500, 1, 500000000 },
		{ 999, 0, 999000000 },
		{ 1000, 1, 0 },
		{ 1, 0, 1000000 },
		{ 0, 0, 0 },
		{ -5, 0, 0 },
		{ 2147483647, 2147483, 647000000 },
	};
	for (const Case& c : cases)
	{
		// 1500 ms gives 1 s plus the remaining 500 ms times 1,000,000, so the nanosecond part
		// stays below a full second. A negative duration yields zero for both parts.
		kvSleepSpan span = kvSplitSleep(c.milliseconds);
		EXPECT_EQ(span.seconds, c.seconds) << c.milliseconds << " ms";
		EXPECT_EQ(span.nanoseconds, c.nanoseconds) << c.milliseconds << " ms";
	}
}

TEST_F(PlatformMathTest, TicksBecomeMillisecondsThroughTheTimebase)
{
	struct Case
	{
		const char* label;
		uint32_t numer;
		uint32_t denom;
		uint64_t start;
		uint64_t now;
		float milliseconds;
	};
	// In the wrap row the start is 2^64 - 1,000,000 and the end 1,000,000; unsigned subtraction
	// still gives 2,000,000 ticks, or 2 ms. A 0/0 timebase must act like 1/1 instead of dividing
	// by zero.
	const Case cases[] = {
		// 24 MHz: a second is 24 million ticks of 125/3 ns.
		{ "Apple silicon, one second", 125, 3, 5, 5 + 24000000, 1000.0f },
		{ "nanosecond ticks", 1, 1, 0, 2500000, 2.5f },
		{ "the count wraps past its top", 1, 1, ~0ull - 999999, 1000000, 2.0f },
		{ "no elapsed time", 125, 3, 77, 77, 0.0f },
		{ "unread timebase counts nanoseconds", 0, 0, 0, 3000000, 3.0f },
	};
	for (const Case& c : cases)
	{
		double perTick = kvMillisecondsPerTick(c.numer, c.denom);
		EXPECT_FLOAT_EQ(kvTicksToMilliseconds(perTick, c.start, c.now), c.milliseconds) << c.label;
	}
	// The rate is numer x 1e-6 / denom in double, and the product is rounded to float once.
	EXPECT_EQ(kvMillisecondsPerTick(125, 3), 125.0 * 1e-6 / 3.0);
	EXPECT_EQ(kvTicksToMilliseconds(125.0 * 1e-6 / 3.0, 0, 123456789), (float)(125.0 * 1e-6 / 3.0 * 123456789.0));
}

namespace
{

// The answers a fake machine gives: a missing key fails, like an unknown name.
struct Answer
{
	const char* name;
	int status;
	int32_t value;
};
std::vector<Answer> g_answers;
std::vector<std::string> g_asked;

int FakeSysctl(const char* name, void* value, size_t* size, void* newValue, size_t newSize)
{
	g_asked.push_back(name);
	// The probe may only read, and only a 4-byte integer; a call that tries to set a value or
	// passes another size fails just as an unknown key does.
	if (newValue != nullptr || newSize != 0 || *size != sizeof(int32_t))
	{
		return -1;
	}
	for (const Answer& answer : g_answers)
	{
		if (strcmp(answer.name, name) == 0)
		{
			// A failing call may still have written its buffer.
			memcpy(value, &answer.value, sizeof(int32_t));
			return answer.status;
		}
	}
	return -1;
}

} // namespace

TEST_F(PlatformMathTest, WorkerCountProbeFallsBackInItsOrder)
{
	const char* perf = "hw.perflevel0.logicalcpu";
	const char* physical = "hw.physicalcpu";
	struct Case
	{
		const char* label;
		std::vector<Answer> answers;
		uint32_t logical;
		int32_t expected;
		// How many keys the probe queries: 1 when the performance key is usable, 2 when it has to
		// go on to the physical cores.
		size_t asked;
	};
	// Expected results stay within 1 to 32: 128 logical processors halve to 64 and are clamped to
	// 32, while a single one halves to 0 and is raised to 1.
	const std::vector<Case> cases = {
		{ "performance cores", { { perf, 0, 8 }, { physical, 0, 12 } }, 16, 8, 1 },
		{ "many performance cores are clamped", { { perf, 0, 48 } }, 96, 32, 1 },
		{ "no performance key: physical cores", { { physical, 0, 6 } }, 12, 6, 2 },
		{ "performance key answers 0", { { perf, 0, 0 }, { physical, 0, 6 } }, 12, 6, 2 },
		{ "performance key answers negative", { { perf, 0, -3 }, { physical, 0, 4 } }, 12, 4, 2 },
		{ "performance key fails though it wrote", { { perf, -1, 8 }, { physical, 0, 4 } }, 12, 4, 2 },
		{ "neither key: half the logical processors", {}, 10, 5, 2 },
		{ "neither key and one logical processor", {}, 1, 1, 2 },
		{ "neither key and nothing known", {}, 0, 1, 2 },
		{ "physical cores negative, 128 logical", { { physical, 0, -1 } }, 128, 32, 2 },
		{ "one physical core", { { physical, 0, 1 } }, 64, 1, 2 },
	};
	for (const Case& c : cases)
	{
		g_answers = c.answers;
		g_asked.clear();
		EXPECT_EQ(kvProbeWorkerCount(FakeSysctl, c.logical), c.expected) << c.label;
		EXPECT_EQ(g_asked.size(), c.asked) << c.label;
		if (!g_asked.empty())
		{
			EXPECT_EQ(g_asked[0], perf) << c.label << ": the performance cores are asked first";
		}
	}
}

TEST_F(PlatformMathTest, VectorMathTakesTheMachinesOwnPath)
{
	std::string path = "scalar";
#if defined(KV_SIMD_SSE2)
	path = "sse2";
#elif defined(KV_SIMD_NEON)
	path = "neon";
#endif
#if defined(KV_SIMD_SCALAR)
	EXPECT_EQ(path, "scalar") << "the scalar build asked for plain floats";
#elif defined(__aarch64__)
	EXPECT_EQ(path, "neon");
#elif defined(__x86_64__)
	EXPECT_EQ(path, "sse2");
#endif
}
