// Stand-in for the macOS header: the Grand Central Dispatch semaphore calls, as documented for
// C and C++ (without Objective-C, dispatch objects are pointers to a struct hierarchy).
#pragma once

#include <stdint.h>

typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)

#ifdef __cplusplus
typedef struct dispatch_object_s
{
} * dispatch_object_t;
typedef struct dispatch_semaphore_s : public dispatch_object_s
{
} * dispatch_semaphore_t;
extern "C" {
#else
typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef void* dispatch_object_t;
#endif

// Null when value is negative.
dispatch_semaphore_t dispatch_semaphore_create(long value);
// 0 on success, non-zero when the timeout passed first.
long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
// Non-zero when a waiting thread was woken.
long dispatch_semaphore_signal(dispatch_semaphore_t dsema);
void dispatch_release(dispatch_object_t object);

#ifdef __cplusplus
}
#endif
