// Queries made from several threads on a recorded world: each commits its record whole, so the
// stream still parses into frames, every query is there once and every tag record sits right before
// the query it labels.
#include "kv_test.h"
#include "recording_stream.h"

#include "kelvo/kelvo.h"
#include "kelvo/recording.h"
#include "recording/recording.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace rectest;

namespace
{

// Starts a recording on a world holding one body with 101 box shapes, then lets eight threads run
// overlap, ray and closest-ray queries against it at the same time. After the threads are joined
// and the recording is stopped, the stream is split into frames and walked once. Each frame's
// length is checked against its own hit count, and the totals are compared with the number of
// calls made.
class RecordingThreadTest : public KelvoTest
{
};

bool CountOverlap(kvShapeId, void* context)
{
	(*(int*)context) += 1;
	return true;
}

float KeepGoing(kvShapeId, kvVec3, kvVec3, float, uint64_t, int32_t, int32_t, void*)
{
	return 1.0f;
}

TEST_F(RecordingThreadTest, ConcurrentQueriesParseIntoWholeFrames)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	kvBodyId ground = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvBoxHull box = kvMakeBoxHull(0.4f, 0.4f, 0.4f);
	for (int x = 0; x < 10; ++x)
	{
		for (int z = 0; z < 10; ++z)
		{
			kvBoxHull placed = kvMakeOffsetBoxHull(0.4f, 0.4f, 0.4f, kvVec3{ (float)x, 0.0f, (float)z });
			kvCreateHullShape(ground, &shapeDef, &placed.base);
		}
	}
	// Coincides with the grid box at x = 0, z = 0, so an area over that corner holds two shapes in
	// one place.
	kvCreateHullShape(ground, &shapeDef, &box.base);

	kvRecording* recording = kvCreateRecording(1024);
	ASSERT_TRUE(kvWorld_StartRecording(worldId, recording));

	const int threadCount = 8;
	const int queriesPerThread = 150;
	// Holds the early threads back until all eight exist, so their queries overlap in time.
	std::atomic<bool> go{ false };
	std::vector<std::thread> threads;
	for (int t = 0; t < threadCount; ++t)
	{
		// t is captured by value because the loop changes it while earlier threads run; the other
		// captures outlive the threads, which are joined below.
		threads.emplace_back([&, t] {
			while (go.load() == false)
			{
				std::this_thread::yield();
			}
			kvQueryFilter filter = kvDefaultQueryFilter();
			// Half the threads label their queries, each with its own tag.
			filter.tag = (t % 2 == 0) ? (uint64_t)(100 + t) : 0;
			for (int i = 0; i < queriesPerThread; ++i)
			{
				float x = (float)((i + t) % 10);
				int hits = 0;
				// Hit counts differ with x, which varies the frame lengths: x = 5 spans columns 4
				// to 6, 30 boxes, while x = 9 reaches only columns 8 and 9, 20 boxes.
				kvAABB area = { { x - 1.0f, -1.0f, -1.0f }, { x + 1.0f, 1.0f, 10.0f } };
				kvWorld_OverlapAABB(worldId, area, filter, CountOverlap, &hits);
				kvWorld_CastRay(worldId, kvVec3{ x, 5.0f, 2.0f }, kvVec3{ 0.0f, -10.0f, 0.0f }, filter, KeepGoing,
								nullptr);
				kvWorld_CastRayClosest(worldId, kvVec3{ x, 5.0f, 3.0f }, kvVec3{ 0.0f, -10.0f, 0.0f }, filter);
			}
		});
	}
	go.store(true);
	for (std::thread& thread : threads)
	{
		thread.join();
	}
	ASSERT_TRUE(kvWorld_StopRecording(worldId));

	int32_t registryOffset = (int32_t)ReadI64(kvRecording_GetData(recording), 32);
	std::vector<Frame> frames = ParseFrames(recording, FramesStart(recording), registryOffset);
	const uint8_t* data = kvRecording_GetData(recording);
	int queries[3] = {};
	int tags = 0;
	for (size_t i = 0; i < frames.size(); ++i)
	{
		const Frame& frame = frames[i];
		if (frame.opcode == 239)
		{
			tags += 1;
			// A tag can't be the last frame; stopping here also keeps the read of the next frame
			// in bounds.
			ASSERT_LT(i + 1, frames.size());
			uint8_t next = frames[i + 1].opcode;
			EXPECT_TRUE(next == 232 || next == 234 || next == 236) << "a tag labels the query right after it";
		}
		else if (frame.opcode == 232)
		{
			queries[0] += 1;
			uint32_t count = ReadU32(data, frame.offset + 4 + 24 + 16);
			// With 30 hits this is 48 + 270 + 8 = 326 bytes, so bytes from another thread inside
			// the record would break the sum.
			EXPECT_EQ(frame.length, 4 + 24 + 16 + 4 + 9 * (int32_t)count + 8) << "frame " << i;
		}
		else if (frame.opcode == 234)
		{
			queries[1] += 1;
			uint32_t count = ReadU32(data, frame.offset + 4 + 24 + 16);
			EXPECT_EQ(frame.length, 4 + 24 + 16 + 4 + 56 * (int32_t)count + 8) << "frame " << i;
		}
		else if (frame.opcode == 236)
		{
			queries[2] += 1;
			EXPECT_EQ(frame.length, 4 + 24 + 16 + 53);
		}
		else
		{
			EXPECT_TRUE(frame.opcode == 241 || frame.opcode == 242 || frame.opcode == 1) << (int)frame.opcode;
		}
	}
	for (int kind = 0; kind < 3; ++kind)
	{
		EXPECT_EQ(queries[kind], threadCount * queriesPerThread) << "query kind " << kind;
	}
	// Four tagging threads, three queries a pass, 150 passes: 1800 tag records.
	EXPECT_EQ(tags, 3 * (threadCount / 2) * queriesPerThread);
	// Repeated tags count once: only 100, 102, 104 and 106 are used.
	EXPECT_EQ(recording->tagCount, threadCount / 2);

	kvDestroyRecording(recording);
	kvDestroyWorld(worldId);
}

} // namespace
