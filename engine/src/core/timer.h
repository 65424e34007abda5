// The engine's clock, its threading primitives and its two hash functions.
#pragma once

#include "kelvo/base.h"

#include <stddef.h>
#include <stdint.h>

typedef struct kvMutex kvMutex;
typedef struct kvSemaphore kvSemaphore;
typedef struct kvThread kvThread;

typedef void kvThreadFcn(void* context);

// Ticks are an opaque monotonic count (nanoseconds on Linux, Mach absolute-time units on macOS):
// hand them back to the millisecond functions only.
uint64_t kvGetTicks(void);
float kvGetMilliseconds(uint64_t ticks);
float kvGetMillisecondsAndReset(uint64_t* ticks);
void kvYield(void);
void kvSleep(int32_t milliseconds);

kvMutex* kvCreateMutex(void);
void kvDestroyMutex(kvMutex* mutex);
void kvLockMutex(kvMutex* mutex);
void kvUnlockMutex(kvMutex* mutex);

// Returns null, with a log line, when the system refuses it (a negative count always is).
kvSemaphore* kvCreateSemaphore(int32_t initialCount);
// Null is ignored.
void kvDestroySemaphore(kvSemaphore* semaphore);
void kvWaitSemaphore(kvSemaphore* semaphore);
void kvSignalSemaphore(kvSemaphore* semaphore);

// Returns null, with a log line, when the system refuses a new thread.
kvThread* kvCreateThread(kvThreadFcn* fcn, void* context, const char* name);
// Waits for the thread and releases its record; null is ignored.
void kvJoinThread(kvThread* thread);

// Hash of a name's bytes; the empty input gives 0xab3e7c0b.
uint32_t kvHash32(const uint8_t* bytes, size_t length);
// Content hash of a byte block: h = h * 33 + word over little-endian 32-bit halves, then bytes.
uint32_t kvHash(uint32_t seed, const uint8_t* bytes, int32_t length);
