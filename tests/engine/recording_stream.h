// Reading a recording stream back in tests: the header fields, the frames between two offsets and
// the encodings of handles.
#pragma once

#include "recording/recording.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

namespace rectest
{

struct Frame
{
	uint8_t opcode;
	// Of the payload, from the start of the stream.
	int32_t offset;
	int32_t length;
};

inline int64_t ReadI64(const uint8_t* data, int32_t offset)
{
	int64_t value;
	memcpy(&value, data + offset, 8);
	return value;
}

inline uint64_t ReadU64(const uint8_t* data, int32_t offset)
{
	uint64_t value;
	memcpy(&value, data + offset, 8);
	return value;
}

inline uint32_t ReadU32(const uint8_t* data, int32_t offset)
{
	uint32_t value;
	memcpy(&value, data + offset, 4);
	return value;
}

// Where the frames begin: after the header and the snapshot it announces.
inline int32_t FramesStart(const kvRecording* recording)
{
	return 48 + (int32_t)ReadI64(kvRecording_GetData(recording), 24);
}

// The frames that fill [from, to) exactly; a frame running past the end fails the test.
inline std::vector<Frame> ParseFrames(const kvRecording* recording, int32_t from, int32_t to)
{
	const uint8_t* data = kvRecording_GetData(recording);
	std::vector<Frame> frames;
	int32_t at = from;
	while (at < to)
	{
		if (at + 4 > to)
		{
			ADD_FAILURE() << "a frame header runs past the end at offset " << at;
			break;
		}
		int32_t length = data[at + 1] | (data[at + 2] << 8) | (data[at + 3] << 16);
		if (at + 4 + length > to)
		{
			ADD_FAILURE() << "a frame of opcode " << (int)data[at] << " runs past the end at offset " << at;
			break;
		}
		frames.push_back(Frame{ data[at], at + 4, length });
		at += 4 + length;
	}
	return frames;
}

template <typename T>
inline std::vector<uint8_t> Bytes(const T& value)
{
	std::vector<uint8_t> bytes(sizeof(T));
	memcpy(bytes.data(), &value, sizeof(T));
	return bytes;
}

inline std::vector<uint8_t> Enc(kvWorldId id)
{
	return Bytes((uint32_t)(((uint32_t)id.index1 << 16) | id.generation));
}

inline std::vector<uint8_t> Enc(kvBodyId id)
{
	return Bytes(kvStoreBodyId(id));
}

inline std::vector<uint8_t> Enc(kvShapeId id)
{
	return Bytes(kvStoreShapeId(id));
}

inline std::vector<uint8_t> Enc(kvJointId id)
{
	return Bytes(kvStoreJointId(id));
}

inline std::vector<uint8_t> PayloadOf(const kvRecording* recording, const Frame& frame)
{
	const uint8_t* data = kvRecording_GetData(recording) + frame.offset;
	return std::vector<uint8_t>(data, data + frame.length);
}

} // namespace rectest
