// The recording loader over arbitrary files: a file it takes is read out and saved again.
#include "fuzz_common.h"

#include "kelvo/recording.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	kvfuzz::Silence();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	int32_t before = kvGetByteCount();
	const char* path = kvfuzz::ScratchPath();
	if (kvfuzz::WriteFile(path, data, size) == false)
	{
		return 0;
	}
	kvRecording* recording = kvLoadRecordingFromFile(path);
	if (recording != nullptr)
	{
		if (kvRecording_GetSize(recording) != (int32_t)size || memcmp(kvRecording_GetData(recording), data, size) != 0)
		{
			abort();
		}
		std::string copy = std::string(path) + ".saved";
		kvSaveRecordingToFile(recording, copy.c_str());
		remove(copy.c_str());
		kvDestroyRecording(recording);
	}
	kvfuzz::CheckBytesReturn(before);
	return 0;
}
