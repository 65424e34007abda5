// Fakes of the macOS system calls, written to the documented behaviour. The semaphore blocks for
// real, so the scheduler's threads can run on it.
#include "macos_fakes.h"

#include <dispatch/dispatch.h>
#include <mach/mach_time.h>
#include <pthread.h>
#include <sys/sysctl.h>

#undef pthread_setname_np

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace
{

// Implements the macOS calls for sysctl, Mach time, dispatch semaphores and thread naming on top
// of standard C++ and the host's threads. Tests set the answers through the macfake functions, the
// code under test makes the system calls, and the tests then read back what was recorded. The
// shared settings and records are guarded by g_lock, apart from the atomics and the per-thread
// name. Each semaphore has a lock of its own for its count, and no function holds both locks at
// once. The state lasts for the whole process, so tests compare counters with earlier readings or
// set the values again.
std::mutex g_lock;
std::vector<macfake::SysctlAnswer> g_answers;
std::vector<std::string> g_asked;
uint32_t g_numer = 1;
uint32_t g_denom = 1;
std::atomic<int> g_timebaseReads{ 0 };
std::atomic<uint64_t> g_ticks{ 0 };
int g_failCreations = 0;
std::vector<macfake::SemaphoreRecord> g_records;
std::atomic<int> g_namings{ 0 };
thread_local std::string t_ownName;

} // namespace

// Derives from the opaque dispatch type, so its pointer can be handed out as a
// dispatch_semaphore_t and cast back.
struct FakeSemaphore : dispatch_semaphore_s
{
	std::mutex lock;
	std::condition_variable wake;
	long count;
	// An index into g_records rather than a pointer, because the vector moves its elements when it
	// grows. Records are not erased, so the index stays valid.
	size_t record;
};

namespace macfake
{

// Replaces the whole list. Only the name pointers are copied, so the strings must outlive their
// use here; literals do.
void SetSysctlAnswers(const std::vector<SysctlAnswer>& answers)
{
	std::lock_guard<std::mutex> guard(g_lock);
	g_answers = answers;
	g_asked.clear();
}

std::vector<std::string> AskedSysctlNames()
{
	std::lock_guard<std::mutex> guard(g_lock);
	return g_asked;
}

void SetTimebase(uint32_t numer, uint32_t denom)
{
	std::lock_guard<std::mutex> guard(g_lock);
	g_numer = numer;
	g_denom = denom;
}

int TimebaseReads()
{
	return g_timebaseReads.load();
}

void SetTicks(uint64_t ticks)
{
	g_ticks.store(ticks);
}

void FailSemaphoreCreations(int count)
{
	std::lock_guard<std::mutex> guard(g_lock);
	g_failCreations = count;
}

size_t SemaphoreCount()
{
	std::lock_guard<std::mutex> guard(g_lock);
	return g_records.size();
}

std::vector<SemaphoreRecord> SemaphoreRecordsSince(size_t count)
{
	std::lock_guard<std::mutex> guard(g_lock);
	// The count must come from an earlier SemaphoreCount, since a larger one would start beyond
	// the end.
	return std::vector<SemaphoreRecord>(g_records.begin() + (ptrdiff_t)count, g_records.end());
}

std::string OwnThreadName()
{
	return t_ownName;
}

int ThreadNamings()
{
	return g_namings.load();
}

} // namespace macfake

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
{
	(void)newp;
	(void)newlen;
	std::lock_guard<std::mutex> guard(g_lock);
	// Recorded before the lookup, so names that fail as unknown are listed too.
	g_asked.push_back(name);
	for (const macfake::SysctlAnswer& answer : g_answers)
	{
		if (strcmp(answer.name, name) != 0)
		{
			continue;
		}
		if (answer.status != 0)
		{
			errno = EINVAL;
			return -1;
		}
		// A buffer under 4 bytes fails with ENOMEM. In a larger one only the first 4 bytes are
		// written, and the length is set to 4.
		if (*oldlenp < sizeof(int32_t))
		{
			errno = ENOMEM;
			return -1;
		}
		memcpy(oldp, &answer.value, sizeof(int32_t));
		*oldlenp = sizeof(int32_t);
		return 0;
	}
	errno = ENOENT;
	return -1;
}

extern "C" kern_return_t mach_timebase_info(mach_timebase_info_t info)
{
	g_timebaseReads.fetch_add(1);
	std::lock_guard<std::mutex> guard(g_lock);
	info->numer = g_numer;
	info->denom = g_denom;
	return 0;
}

extern "C" uint64_t mach_absolute_time(void)
{
	return g_ticks.load();
}

extern "C" dispatch_semaphore_t dispatch_semaphore_create(long value)
{
	std::lock_guard<std::mutex> guard(g_lock);
	// Tested before the planned failures, so a negative value does not use one up.
	if (value < 0)
	{
		return nullptr;
	}
	if (g_failCreations > 0)
	{
		g_failCreations -= 1;
		return nullptr;
	}
	FakeSemaphore* semaphore = new FakeSemaphore();
	semaphore->count = value;
	// Taken before the push, so it is the index the new record is about to get: 0 for the first
	// semaphore.
	semaphore->record = g_records.size();
	g_records.push_back({ value, {}, false, 0 });
	return semaphore;
}

extern "C" long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout)
{
	FakeSemaphore* semaphore = static_cast<FakeSemaphore*>(dsema);
	std::unique_lock<std::mutex> hold(semaphore->lock);
	if (timeout == DISPATCH_TIME_FOREVER)
	{
		// The condition is checked before sleeping and after each wakeup, so an earlier signal is
		// not lost and a spurious wakeup does not pass.
		semaphore->wake.wait(hold, [semaphore] { return semaphore->count > 0; });
	}
	else if (semaphore->count <= 0)
	{
		// Only the wait-forever timeout is faked in full; any other gives up at once.
		return 1;
	}
	semaphore->count -= 1;
	return 0;
}

extern "C" long dispatch_semaphore_signal(dispatch_semaphore_t dsema)
{
	FakeSemaphore* semaphore = static_cast<FakeSemaphore*>(dsema);
	long after;
	{
		std::lock_guard<std::mutex> hold(semaphore->lock);
		semaphore->count += 1;
		// Copied under the lock, because a woken waiter may lower the count at once: a signal on 0
		// records 1 even if the count is soon 0 again.
		after = semaphore->count;
	}
	semaphore->wake.notify_one();
	std::lock_guard<std::mutex> guard(g_lock);
	g_records[semaphore->record].countAfterSignal.push_back(after);
	return 0;
}

extern "C" void dispatch_release(dispatch_object_t object)
{
	// The handle has the base type, so the cast goes down the hierarchy in two steps. The record
	// outlives the deleted semaphore.
	FakeSemaphore* semaphore = static_cast<FakeSemaphore*>(static_cast<dispatch_semaphore_s*>(object));
	{
		std::lock_guard<std::mutex> guard(g_lock);
		macfake::SemaphoreRecord& record = g_records[semaphore->record];
		record.released = true;
		record.countAtRelease = semaphore->count;
	}
	delete semaphore;
}

extern "C" int kvFakeSetOwnThreadName(const char* name)
{
	g_namings.fetch_add(1);
	t_ownName = name;
	// The host names threads too, so a debugger shows what a Mac would.
	char cut[16];
	// Linux allows 15 characters plus the terminator and rejects longer names, so the host gets a
	// cut copy while t_ownName keeps the full one. The #undef above makes the next call reach the
	// host's two-argument function instead of this one.
	snprintf(cut, sizeof(cut), "%s", name);
	pthread_setname_np(pthread_self(), cut);
	return 0;
}
