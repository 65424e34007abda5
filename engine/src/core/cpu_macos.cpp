// The macOS automatic worker count, asked of the kernel's hardware keys.
#include "core/platform_math.h"

#include <sys/sysctl.h>

#include <thread>

int32_t kvDefaultWorkerCount(void)
{
	// Probed on the first call only; the compiler guards the one-time initialisation.
	static const int32_t count = kvProbeWorkerCount(sysctlbyname, std::thread::hardware_concurrency());
	return count;
}
