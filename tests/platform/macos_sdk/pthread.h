// Stand-in for the macOS POSIX threads header: the host's threads, except that macOS names only
// the calling thread, so pthread_setname_np takes the name alone. The one-argument form is routed
// to the fakes, which name the calling thread through the host.
#pragma once

#include_next <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif
int kvFakeSetOwnThreadName(const char* name);
#ifdef __cplusplus
}
#endif

#define pthread_setname_np kvFakeSetOwnThreadName
