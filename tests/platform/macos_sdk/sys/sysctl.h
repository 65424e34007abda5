// Stand-in for the macOS header: the by-name kernel state query, as documented.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 on success, -1 with errno set otherwise; *oldlenp is the size of the buffer and, on return,
// of the value.
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
