#include "core/platform_math.h"

kvSleepSpan kvSplitSleep(int32_t milliseconds)
{
	kvSleepSpan span = { 0, 0 };
	if (milliseconds > 0)
	{
		span.seconds = milliseconds / 1000;
		span.nanoseconds = (int64_t)(milliseconds % 1000) * 1000000;
	}
	return span;
}

double kvMillisecondsPerTick(uint32_t numerator, uint32_t denominator)
{
	if (denominator == 0)
	{
		return 1e-6;
	}
	return (double)numerator * 1e-6 / (double)denominator;
}

float kvTicksToMilliseconds(double millisecondsPerTick, uint64_t start, uint64_t now)
{
	uint64_t elapsed = now - start;
	return (float)(millisecondsPerTick * (double)elapsed);
}

// One 32-bit answer, or 0 when the query fails or answers 0 or less.
static int32_t kvReadPositive(kvSysctlFcn* sysctl, const char* name)
{
	int32_t value = 0;
	size_t size = sizeof(value);
	if (sysctl(name, &value, &size, nullptr, 0) != 0 || size != sizeof(value))
	{
		return 0;
	}
	return value > 0 ? value : 0;
}

int32_t kvProbeWorkerCount(kvSysctlFcn* sysctl, uint32_t logicalProcessors)
{
	uint32_t n = 0;
	if (sysctl != nullptr)
	{
		n = (uint32_t)kvReadPositive(sysctl, "hw.perflevel0.logicalcpu");
		if (n == 0)
		{
			n = (uint32_t)kvReadPositive(sysctl, "hw.physicalcpu");
		}
	}
	if (n == 0)
	{
		// Two hardware threads per core is the common case; 1 logical processor gives 0 here.
		n = logicalProcessors / 2u;
	}
	if (n == 0)
	{
		return 1;
	}
	return n > 32u ? 32 : (int32_t)n;
}
