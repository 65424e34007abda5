// Recording a world: every changing call, query and step made on it, after a snapshot of the world,
// into one little-endian byte stream that can be read out or saved to a file.
#pragma once

#include "id.h"

#include <stdint.h>

typedef struct kvRecording kvRecording;

// An empty recording whose stream block starts at initialCapacity bytes (65536 when 0 or less).
kvRecording* kvCreateRecording(int32_t initialCapacity);
// Detaches the recording from its world first when it is still attached. Null does nothing.
void kvDestroyRecording(kvRecording* recording);

// The stream as written so far; valid until the next recorded call on its world.
const uint8_t* kvRecording_GetData(const kvRecording* recording);
int32_t kvRecording_GetSize(const kvRecording* recording);
// A record that could not be written whole (too long for its frame, or a stream past the
// largest block) fails the recording for good: what was written before stays, nothing more is.
bool kvRecording_HasFailed(const kvRecording* recording);

// Attaches the recording to the world and writes the header, the world snapshot and the start
// hash. Refused for a stale world id, a null recording, a world that records already and a
// recording attached to a world already; a locked world refuses quietly. Starting a used
// recording resets it.
bool kvWorld_StartRecording(kvWorldId worldId, kvRecording* recording);
// Completes the recording (bounds, end record, registry) and detaches it. False when the world
// records nothing, is locked, or its recording has failed. Destroying the world stops it too.
bool kvWorld_StopRecording(kvWorldId worldId);

// The stream written to a temporary file beside path and renamed over it, so a failed save leaves
// no half file behind. False for null arguments, a failed recording or any failed write.
bool kvSaveRecordingToFile(const kvRecording* recording, const char* path);
// Null unless the file holds 48 bytes or more and starts with the recording magic.
kvRecording* kvLoadRecordingFromFile(const char* path);

// The hash of every live body's transform and, when awake, its velocities; the start and every
// step of a recording carry it. 0 for a stale or locked world.
uint64_t kvWorld_GetStateHash(kvWorldId worldId);
