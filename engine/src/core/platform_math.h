// The arithmetic of the platform layer, kept apart from the system calls so that every platform's
// rules can be checked on any machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A sleep as nanosleep takes it.
typedef struct kvSleepSpan
{
	int64_t seconds;
	int64_t nanoseconds;
} kvSleepSpan;

// Whole seconds and the rest in nanoseconds; a negative request sleeps for nothing.
kvSleepSpan kvSplitSleep(int32_t milliseconds);

// Milliseconds per tick of a clock whose ticks are numerator / denominator nanoseconds. A
// denominator of 0 (a timebase that could not be read) counts the ticks as nanoseconds.
double kvMillisecondsPerTick(uint32_t numerator, uint32_t denominator);

// Milliseconds from start to now; the tick difference wraps as an unsigned count.
float kvTicksToMilliseconds(double millisecondsPerTick, uint64_t start, uint64_t now);

// The signature of sysctlbyname, so the probe can be handed a stand-in.
typedef int kvSysctlFcn(const char* name, void* value, size_t* size, void* newValue, size_t newSize);

// The automatic worker count of a macOS build: the logical processors of the performance cores,
// else the physical cores, else half the logical processors; then brought into 1..32. A query
// that fails or answers 0 or less counts as missing.
int32_t kvProbeWorkerCount(kvSysctlFcn* sysctl, uint32_t logicalProcessors);

// The probe above run once per process on the machine's own answers. macOS builds only.
int32_t kvDefaultWorkerCount(void);
