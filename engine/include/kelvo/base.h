// Process-wide hooks and settings shared by every world: allocation, logging, length scale.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define KV_API

// Fixed marker stored in every definition by its default function, so a definition that was
// not made by the default function can be told apart.
#define KV_SECRET_COOKIE 1152023

typedef void* kvAllocFcn(int32_t size, int32_t alignment);
typedef void kvFreeFcn(void* memory);
typedef void kvLogFcn(const char* message);
typedef int kvAssertFcn(const char* condition, const char* fileName, int32_t lineNumber);

typedef struct kvVersion
{
	int32_t major;
	int32_t minor;
	int32_t revision;
} kvVersion;

KV_API void kvSetAllocator(kvAllocFcn* allocFcn, kvFreeFcn* freeFcn);
KV_API void* kvAlloc(size_t size);
KV_API void* kvAllocZeroed(size_t size);
KV_API void kvFree(void* memory, int32_t size);
KV_API void* kvGrowAlloc(void* oldMemory, int32_t oldSize, int32_t newSize);
KV_API int32_t kvGetByteCount(void);

KV_API void kvSetLogFcn(kvLogFcn* fcn);
KV_API void kvLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
KV_API void kvSetAssertFcn(kvAssertFcn* fcn);
KV_API void kvDefaultLogFcn(const char* message);
KV_API int kvDefaultAssertFcn(const char* condition, const char* fileName, int32_t lineNumber);

KV_API void kvSetLengthUnitsPerMeter(float lengthUnits);
KV_API float kvGetLengthUnitsPerMeter(void);
KV_API void kvSetStallThreshold(float seconds);
KV_API float kvGetStallThreshold(void);

KV_API kvVersion kvGetVersion(void);
KV_API bool kvIsDoublePrecision(void);
KV_API char* kvStrCpy(char* destination, int32_t capacity, const char* source);

// Process-wide state, exposed for the engine's own components.
extern float kv_lengthUnitsPerMeter;
extern float kv_stallThreshold;
extern kvLogFcn* kvLogHandler;
extern kvAssertFcn* kvAssertHandler;

// Derived length tolerances, computed at the point of use.
#define KV_LINEAR_SLOP (0.005f * kvGetLengthUnitsPerMeter())
#define KV_SPECULATIVE_DISTANCE (4.0f * KV_LINEAR_SLOP)
#define KV_HUGE (100000.0f * kvGetLengthUnitsPerMeter())

#define KV_FLT_MAX 3.40282347e+38f
#define KV_FLT_EPSILON 1.1920929e-07f
#define KV_FLT_MIN 1.17549435e-38f
// A direction is normalised only above this squared length.
#define KV_NORMALIZE_EPSILON 1.17549435e-35f
