// Controls of the fake macOS system calls that the macOS platform sources are linked against in
// the Linux build. Every call is safe from any thread.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace macfake
{

// One answer of sysctlbyname: status 0 writes value; any other status fails the call.
struct SysctlAnswer
{
	const char* name;
	int status;
	int32_t value;
};

// Keys not listed fail as unknown. Clears the record of asked names.
void SetSysctlAnswers(const std::vector<SysctlAnswer>& answers);
std::vector<std::string> AskedSysctlNames();

void SetTimebase(uint32_t numer, uint32_t denom);
int TimebaseReads();
void SetTicks(uint64_t ticks);

// The next `count` semaphore creations answer null.
void FailSemaphoreCreations(int count);

// What happened to each semaphore made, in the order made.
struct SemaphoreRecord
{
	long initialValue;
	// Signals of every caller, in order, with the count each left.
	std::vector<long> countAfterSignal;
	bool released;
	// The count when released: dispatch traps when it is below the initial value.
	long countAtRelease;
};
// The number of semaphores made so far, and the records of those made since such a count.
size_t SemaphoreCount();
std::vector<SemaphoreRecord> SemaphoreRecordsSince(size_t count);

// The name the calling thread last gave itself through the one-argument form, or empty.
std::string OwnThreadName();
int ThreadNamings();

} // namespace macfake
