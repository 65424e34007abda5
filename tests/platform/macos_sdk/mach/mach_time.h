// Stand-in for the macOS header: the Mach absolute-time clock and its timebase, as documented.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;

// One tick of mach_absolute_time lasts numer / denom nanoseconds.
struct mach_timebase_info
{
	uint32_t numer;
	uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

kern_return_t mach_timebase_info(mach_timebase_info_t info);
uint64_t mach_absolute_time(void);

#ifdef __cplusplus
}
#endif
