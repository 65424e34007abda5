/*
 * Exercises the engine's core services: allocation with byte counting, logging, string copying and
 * global settings. The fixture installs recording hooks before each test, and these append to
 * globals that the tests compare with what they asked for. Those globals and the engine's hooks
 * are process-wide, so set-up empties the recordings and tear-down replaces the hooks.
 */
#include "kv_test.h"

#include "core/core.h"

#include <string>
#include <vector>

namespace
{
struct HookCall
{
	int32_t size;
	int32_t alignment;
};

std::vector<HookCall> g_allocCalls;
std::vector<void*> g_freeCalls;
std::string g_lastLog;

void* RecordingAlloc(int32_t size, int32_t alignment)
{
	g_allocCalls.push_back({ size, alignment });
	// aligned_alloc expects a size that is a multiple of the alignment, which holds because sizes
	// reach the hook already rounded to 16.
	return aligned_alloc((size_t)alignment, (size_t)size);
}

void RecordingFree(void* memory)
{
	g_freeCalls.push_back(memory);
	free(memory);
}

void CaptureLog(const char* message)
{
	g_lastLog = message;
}

class CoreTest : public KelvoTest
{
protected:
	void SetUp() override
	{
		KelvoTest::SetUp();
		g_allocCalls.clear();
		g_freeCalls.clear();
		g_lastLog.clear();
		kvSetAllocator(RecordingAlloc, RecordingFree);
		kvSetLogFcn(CaptureLog);
	}

	void TearDown() override
	{
		// Blocks taken from RecordingAlloc must be freed before this point, since later frees no
		// longer reach RecordingFree.
		kvSetAllocator(nullptr, nullptr);
		kvSetLogFcn(kvDefaultLogFcn);
		KelvoTest::TearDown();
	}
};
} // namespace

TEST_F(CoreTest, AllocRoundsTo16AndCountsRequestedBytes)
{
	struct Case
	{
		size_t size;
		// What the hook sees, while the byte count moves by the unrounded size: a request for 17
		// asks the hook for 32 but counts 17.
		int32_t rounded;
	} cases[] = { { 1, 16 }, { 15, 16 }, { 16, 16 }, { 17, 32 }, { 100, 112 }, { 4096, 4096 } };
	for (const Case& c : cases)
	{
		g_allocCalls.clear();
		int32_t before = kvGetByteCount();
		void* p = kvAlloc(c.size);
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(g_allocCalls.size(), 1u) << "size " << c.size;
		EXPECT_EQ(g_allocCalls[0].size, c.rounded) << "size " << c.size;
		EXPECT_EQ(g_allocCalls[0].alignment, 16);
		EXPECT_EQ(kvGetByteCount() - before, (int32_t)c.size);
		EXPECT_EQ((uintptr_t)p % 16, 0u);
		// The caller passes the requested size back, and the count returns to its start only if it
		// matches the allocation.
		kvFree(p, (int32_t)c.size);
		EXPECT_EQ(kvGetByteCount(), before);
	}
}

TEST_F(CoreTest, ZeroSizesAndNullFreesChangeNothing)
{
	int32_t before = kvGetByteCount();
	EXPECT_EQ(kvAlloc(0), nullptr);
	EXPECT_EQ(kvAllocZeroed(0), nullptr);
	kvFree(nullptr, 100);
	EXPECT_EQ(kvGrowAlloc(nullptr, 0, 0), nullptr);
	EXPECT_TRUE(g_allocCalls.empty());
	EXPECT_TRUE(g_freeCalls.empty());
	EXPECT_EQ(kvGetByteCount(), before);
}

TEST_F(CoreTest, SizesThatWrapTheRoundingAreRefused)
{
	int32_t before = kvGetByteCount();
	// 0x7FFFFFFF would round up to 0x80000000, one past the int32_t maximum. In 32 bits,
	// 0xFFFFFFF8 plus 15 wraps to 7 and rounds down to 0, and 1 << 40 truncates to 0.
	const size_t sizes[] = { 0x7FFFFFF0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF8u, (size_t)1 << 40 };
	for (size_t size : sizes)
	{
		g_lastLog.clear();
		EXPECT_EQ(kvAlloc(size), nullptr) << size;
		EXPECT_FALSE(g_lastLog.empty()) << size;
	}
	EXPECT_TRUE(g_allocCalls.empty());
	EXPECT_EQ(kvGetByteCount(), before);
}

static void* FailingAlloc(int32_t, int32_t)
{
	return nullptr;
}

// The death test matches its pattern against the child process's stderr, so text kept in g_lastLog
// would not be seen.
static void PrintLog(const char* message)
{
	fprintf(stderr, "%s\n", message);
}

TEST_F(CoreTest, AllocStopsWhenNoMemoryComesBack)
{
	// A null block would only fail later, at the first write through it.
	EXPECT_DEATH(
		{
			kvSetLogFcn(PrintLog);
			kvSetAllocator(FailingAlloc, RecordingFree);
			kvAlloc(100);
		},
		"out of memory");
}

TEST_F(CoreTest, AllocZeroedClearsTheBlock)
{
	unsigned char* p = (unsigned char*)kvAllocZeroed(40);
	for (int i = 0; i < 40; ++i)
	{
		EXPECT_EQ(p[i], 0);
	}
	kvFree(p, 40);
}

TEST_F(CoreTest, GrowAllocCopiesAndReleasesTheOldBlock)
{
	int32_t before = kvGetByteCount();
	unsigned char* p = (unsigned char*)kvAlloc(64);
	for (int i = 0; i < 64; ++i)
	{
		p[i] = (unsigned char)i;
	}
	unsigned char* q = (unsigned char*)kvGrowAlloc(p, 64, 128);
	ASSERT_NE(q, nullptr);
	for (int i = 0; i < 64; ++i)
	{
		ASSERT_EQ(q[i], (unsigned char)i);
	}
	ASSERT_EQ(g_freeCalls.size(), 1u);
	EXPECT_EQ(g_freeCalls[0], (void*)p);
	// 64 added, 128 added, then 64 released leaves 128.
	EXPECT_EQ(kvGetByteCount() - before, 128);
	kvFree(q, 128);
}

TEST_F(CoreTest, LogCutsLongMessagesTo511Characters)
{
	std::string longText(700, 'x');
	kvLog("%s", longText.c_str());
	EXPECT_EQ(g_lastLog.size(), 511u);
	kvLog("value %d", 42);
	EXPECT_EQ(g_lastLog, "value 42");
}

TEST_F(CoreTest, DefaultHooksPrintWithTheirPrefixes)
{
	testing::internal::CaptureStdout();
	kvDefaultLogFcn("hello");
	EXPECT_EQ(kvDefaultAssertFcn("a > b", "file.cpp", 12), 1);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(out, "Kelvo: hello\nKELVO ASSERTION: a > b, file.cpp, line 12\n");
}

TEST_F(CoreTest, StrCpyAlwaysTerminates)
{
	char buffer[12];
	memset(buffer, 'z', sizeof(buffer));
	// Capacity 8 leaves room for seven characters and the terminator.
	kvStrCpy(buffer, 8, "0123456789");
	EXPECT_STREQ(buffer, "0123456");

	memset(buffer, 'z', sizeof(buffer));
	// A null source zeroes the full capacity, and the 'z' at index 8 shows that writing stops
	// there.
	kvStrCpy(buffer, 8, nullptr);
	for (int i = 0; i < 8; ++i)
	{
		EXPECT_EQ(buffer[i], 0);
	}
	EXPECT_EQ(buffer[8], 'z');

	// Capacities of zero or less write nothing.
	memset(buffer, 'z', sizeof(buffer));
	kvStrCpy(buffer, 0, "abc");
	kvStrCpy(buffer, -5, nullptr);
	for (char c : buffer)
	{
		EXPECT_EQ(c, 'z');
	}
}

TEST_F(CoreTest, SettingsAndVersion)
{
	EXPECT_EQ(kvGetLengthUnitsPerMeter(), 1.0f);
	EXPECT_EQ(kvGetStallThreshold(), 3.40282347e+38f);
	kvSetLengthUnitsPerMeter(100.0f);
	EXPECT_FLOAT_EQ(KV_LINEAR_SLOP, 0.5f);
	// The unit scale is global, so it goes back to 1 for later tests.
	kvSetLengthUnitsPerMeter(1.0f);
	kvVersion v = kvGetVersion();
	EXPECT_EQ(v.major, 0);
	EXPECT_EQ(v.minor, 1);
	EXPECT_EQ(v.revision, 0);
	EXPECT_FALSE(kvIsDoublePrecision());
}
