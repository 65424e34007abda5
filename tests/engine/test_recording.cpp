// The recorder: value encodings, hashes, the stream of a world, one record per recorded call,
// queries that answer the same while recorded, files, and a recording that fails whole.
#include "kv_test.h"
#include "log_capture.h"
#include "recording_stream.h"

#include "kelvo/kelvo.h"
#include "kelvo/recording.h"
#include "recording/recording.h"
#include "world/physics_world.h"

#include <math.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace rectest;

namespace
{

class RecordingTest : public KelvoTest
{
};

// Encodings

std::vector<uint8_t> Written(const std::function<void(kvRecBuf*)>& write)
{
	// A zeroed buffer is a valid empty one: the first append allocates its storage. The bytes are
	// copied into a vector before the buffer is freed, so a test compares plain values and has
	// nothing to release.
	kvRecBuf buffer = {};
	write(&buffer);
	std::vector<uint8_t> bytes(buffer.data, buffer.data + buffer.size);
	kvRecBufFree(&buffer);
	return bytes;
}

// Copies the bit pattern instead of converting a number, so a NaN keeps its sign and payload on
// the way into the encoder.
float FloatFromBits(uint32_t bits)
{
	float value;
	memcpy(&value, &bits, 4);
	return value;
}

// Pins the byte layout of each value. Fields are little-endian, and an id is written from its last
// member to its first: body id { 5, 2, 7 } becomes 07 00, 02 00, 05 00 00 00, the same bytes as
// one 64-bit number with the index on top. A string is a 16-bit length and its characters without
// a terminator; length 0xFFFF marks null, which keeps null apart from the empty string.
TEST_F(RecordingTest, ValueEncodingsWriteTheirGoldenBytes)
{
	// Static storage lets the lambdas below name the point without capturing it, and keeps it
	// alive for the proxies that hold its address.
	static const kvVec3 point = { 1.0f, 2.0f, 3.0f };
	struct Case
	{
		const char* name;
		std::function<void(kvRecBuf*)> write;
		std::vector<uint8_t> expected;
	};
	// The query filter row expects 16 bytes, the two 64-bit masks alone: its tag 77 and its name
	// are absent, because a tagged query gets a separate record for them.
	const Case cases[] = {
		{ "world id", [](kvRecBuf* b) { kvRecW_WORLDID(b, kvWorldId{ 3, 1 }); }, { 0x01, 0x00, 0x03, 0x00 } },
		{ "body id", [](kvRecBuf* b) { kvRecW_BODYID(b, kvBodyId{ 5, 2, 7 }); },
		  { 0x07, 0x00, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00 } },
		{ "shape id", [](kvRecBuf* b) { kvRecW_SHAPEID(b, kvShapeId{ 0x01020304, 0x0506, 0x0708 }); },
		  { 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01 } },
		{ "joint id", [](kvRecBuf* b) { kvRecW_JOINTID(b, kvJointId{ 9, 1, 2 }); },
		  { 0x02, 0x00, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00 } },
		{ "empty string", [](kvRecBuf* b) { kvRecW_STR(b, ""); }, { 0x00, 0x00 } },
		{ "null string", [](kvRecBuf* b) { kvRecW_STR(b, nullptr); }, { 0xFF, 0xFF } },
		{ "short string", [](kvRecBuf* b) { kvRecW_STR(b, "ab"); }, { 0x02, 0x00, 'a', 'b' } },
		{ "negative zero", [](kvRecBuf* b) { kvRecW_F32(b, -0.0f); }, { 0x00, 0x00, 0x00, 0x80 } },
		{ "quiet NaN with payload", [](kvRecBuf* b) { kvRecW_F32(b, FloatFromBits(0x7FC00001u)); },
		  { 0x01, 0x00, 0xC0, 0x7F } },
		{ "negative NaN", [](kvRecBuf* b) { kvRecW_F32(b, FloatFromBits(0xFFC12345u)); },
		  { 0x45, 0x23, 0xC1, 0xFF } },
		{ "double", [](kvRecBuf* b) { kvRecW_F64(b, -2.0); }, { 0, 0, 0, 0, 0, 0, 0x00, 0xC0 } },
		{ "one-point proxy",
		  [](kvRecBuf* b) {
			  // A proxy is a 32-bit count, 12 bytes per point and the radius: 4 + 12 + 4 = 20
			  // bytes here.
			  kvShapeProxy proxy = { &point, 1, 0.5f };
			  kvRecW_SHAPEPROXY(b, &proxy);
		  },
		  { 1, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 0, 0, 0, 0x3F } },
		{ "proxy with a negative count",
		  [](kvRecBuf* b) {
			  // A negative count is written as 0 and no point follows, so only the count and the
			  // radius remain, 8 bytes in all. Writing -3 raw would give a reader a huge unsigned
			  // count.
			  kvShapeProxy proxy = { &point, -3, 2.0f };
			  kvRecW_SHAPEPROXY(b, &proxy);
		  },
		  { 0, 0, 0, 0, 0, 0, 0, 0x40 } },
		{ "query filter", [](kvRecBuf* b) { kvRecW_QUERYFILTER(b, kvQueryFilter{ 1, 0x0200, 77, "name" }); },
		  { 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0 } },
		{ "filter", [](kvRecBuf* b) { kvRecW_FILTER(b, kvFilter{ 3, 4, -1 }); },
		  { 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF } },
		{ "body type",
		  [](kvRecBuf* b) {
			  // Read as an integer, so a value outside the enumeration is never loaded as one.
			  int32_t raw = 7;
			  kvBodyType type;
			  memcpy(&type, &raw, 4);
			  kvRecW_BODYTYPE(b, &type);
		  },
		  { 7, 0, 0, 0 } },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(Written(c.write), c.expected) << c.name;
	}
}

// Checks sizes only; the contents of the simpler values are pinned by the golden bytes above. A
// definition's length feeds into the payload lengths that the test of every recorded call expects,
// so a change here shifts those numbers too.
TEST_F(RecordingTest, ValueEncodingsHaveTheirFixedLengths)
{
	kvRayResult ray = {};
	// The statistics are given values although only the length is compared: the 53 bytes leave
	// them out, since they describe the search and not the hit.
	ray.treeStats = kvTreeStats{ 11, 22 };
	kvBodyDef bodyDef = kvDefaultBodyDef();
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvSurfaceMaterial materials[2] = { kvDefaultSurfaceMaterial(), kvDefaultSurfaceMaterial() };
	kvShapeDef twoMaterials = kvDefaultShapeDef();
	twoMaterials.materials = materials;
	// Each extra material costs its 36 bytes: 85 + 2 * 36 = 157. The + 2 in the table is the
	// 16-bit length of a name that is not set.
	twoMaterials.materialCount = 2;
	kvFilterJointDef filterDef = kvDefaultFilterJointDef();
	kvExplosionDef explosion = kvDefaultExplosionDef();
	kvSurfaceMaterial material = kvDefaultSurfaceMaterial();
	struct Case
	{
		const char* name;
		std::function<void(kvRecBuf*)> write;
		size_t length;
	};
	const Case cases[] = {
		{ "ray result, without its tree statistics", [&](kvRecBuf* b) { kvRecW_RAYRESULT(b, &ray); }, 53 },
		{ "plane result", [](kvRecBuf* b) { kvPlaneResult p = {}; kvRecW_PLANERESULT(b, &p); }, 28 },
		{ "transform", [](kvRecBuf* b) { kvRecW_TRANSFORM(b, kvTransform_identity); }, 28 },
		{ "mass data", [](kvRecBuf* b) { kvRecW_MASSDATA(b, kvMassData{}); }, 52 },
		{ "material", [&](kvRecBuf* b) { kvRecW_MATERIAL(b, &material); }, 36 },
		{ "explosion", [&](kvRecBuf* b) { kvRecW_EXPLOSIONDEF(b, &explosion); }, 32 },
		{ "body definition without a name", [&](kvRecBuf* b) { kvRecW_BODYDEF(b, &bodyDef); }, 92 + 2 },
		{ "shape definition", [&](kvRecBuf* b) { kvRecW_SHAPEDEF(b, &shapeDef); }, 85 + 2 },
		{ "shape definition with two materials", [&](kvRecBuf* b) { kvRecW_SHAPEDEF(b, &twoMaterials); },
		  157 + 2 },
		{ "filter joint definition", [&](kvRecBuf* b) { kvRecW_FILTERJOINTDEF(b, &filterDef); }, 101 },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(Written(c.write).size(), c.length) << c.name;
	}
}

TEST_F(RecordingTest, LongStringsAndProxiesAreCutToTheirLimits)
{
	std::string text(70000, 'x');
	// The last character that survives the cut. A length is 16 bits and 0xFFFF already means null,
	// so the longest string is 65534 bytes (0xFFFE), whose final index is 65533; a cut one byte
	// off would end in 'x'.
	text[65533] = 'y';
	std::vector<uint8_t> bytes = Written([&](kvRecBuf* b) { kvRecW_STR(b, text.c_str()); });
	ASSERT_EQ(bytes.size(), 2u + 65534u);
	EXPECT_EQ(bytes[0], 0xFE);
	EXPECT_EQ(bytes[1], 0xFF);
	EXPECT_EQ(bytes.back(), 'y');

	std::vector<kvVec3> points(200);
	for (int i = 0; i < 200; ++i)
	{
		points[i] = kvVec3{ (float)i, 0.0f, 0.0f };
	}
	// 200 points are cut to 128. The payload is then 4 + 128 * 12 + 4 = 1544 bytes, and the x of
	// point 127 sits at 4 + 127 * 12 = 1528. The count written must be the reduced one, or a
	// reader would run past the points.
	kvShapeProxy proxy = { points.data(), 200, 0.25f };
	bytes = Written([&](kvRecBuf* b) { kvRecW_SHAPEPROXY(b, &proxy); });
	ASSERT_EQ(bytes.size(), 8u + 128u * 12u);
	EXPECT_EQ(ReadU32(bytes.data(), 0), 128u);
	float lastX;
	memcpy(&lastX, bytes.data() + 4 + 127 * 12, 4);
	EXPECT_EQ(lastX, 127.0f);
}

TEST_F(RecordingTest, BufferGrowsByDoublingWithHeadroom)
{
	kvRecBuf buffer = {};
	uint32_t word = 0xA1B2C3D4u;
	kvRecBufAppend(&buffer, &word, 4);
	// Doubling an empty buffer gives nothing, so the first append needs another rule: the 4 bytes
	// required plus 64 spare. Both capacities in this test fit growth to the larger of twice the
	// old capacity and the need plus 64.
	EXPECT_EQ(buffer.capacity, 68);
	EXPECT_EQ(buffer.size, 4);
	kvRecBufAppend(&buffer, &word, 0);
	kvRecBufAppend(&buffer, &word, -5);
	EXPECT_EQ(buffer.size, 4) << "an empty or negative length appends nothing";
	kvRecBufFree(&buffer);
	EXPECT_EQ(buffer.data, nullptr);

	// An initial capacity of 0 asks for the default, 65536 bytes. Nothing is written at creation,
	// so the size starts at 0.
	kvRecording* recording = kvCreateRecording(0);
	EXPECT_EQ(recording->buffer.capacity, 65536);
	EXPECT_EQ(kvRecording_GetSize(recording), 0);
	// Fills the buffer exactly to its capacity, so the single byte after it forces the growth to
	// 131072. The two data checks straddle the old end: index 65535 proves the old block was
	// copied, index 65536 that the new byte follows it. That byte is 0xD4, the low end of the word
	// in little-endian order.
	std::vector<uint8_t> block(65536, 0x5A);
	kvRecBufAppend(&recording->buffer, block.data(), 65536);
	kvRecBufAppend(&recording->buffer, &word, 1);
	EXPECT_EQ(recording->buffer.capacity, 131072);
	EXPECT_EQ(kvRecording_GetSize(recording), 65537);
	EXPECT_EQ(kvRecording_GetData(recording)[65535], 0x5A);
	EXPECT_EQ(kvRecording_GetData(recording)[65536], 0xD4);
	kvDestroyRecording(recording);
}

TEST_F(RecordingTest, EmptyRecordIsItsOpcodeAndAZeroLength)
{
	// A record is framed by one opcode byte and a 24-bit little-endian payload length. An empty
	// payload therefore costs 4 bytes, and a joint id costs 4 + 8 = 12. The writer is called
	// directly, without a world attached to the recording.
	kvRecording* recording = kvCreateRecording(16);
	kvRecCommitRecord(recording, 157, nullptr, 0);
	kvRecWrite_JointWakeBodies(recording, kvJointId{ 1, 0, 1 });
	const uint8_t* data = kvRecording_GetData(recording);
	ASSERT_EQ(kvRecording_GetSize(recording), 4 + 12);
	EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{ 157, 0, 0, 0 }));
	EXPECT_EQ(std::vector<uint8_t>(data + 4, data + 8), (std::vector<uint8_t>{ 157, 8, 0, 0 }));
	kvDestroyRecording(recording);
}

// Hashes

TEST_F(RecordingTest, HashesMatchTheirTestVectors)
{
	// Eleven bytes make one full 8-byte word and a tail of 3, which takes the hash through both
	// its word part and its tail part.
	const uint8_t eleven[11] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
	struct Case
	{
		const char* name;
		uint64_t actual;
		uint64_t expected;
	};
	// Fixed expected values make a change of the hash visible even if writer and comparison change
	// together. The tag hash ends up in recordings, so other values would no longer match streams
	// written before.
	const Case cases[] = {
		{ "blob abc", kvHash64Blob((const uint8_t*)"abc", 3), 0x9413abd9f29699aeull },
		{ "empty blob", kvHash64Blob(nullptr, 0), 0xf52a15e9a9b5e89bull },
		{ "blob of a word and a tail", kvHash64Blob(eleven, 11), 0x401d32d2f11f23a1ull },
		{ "tag 0 without a name", kvHashQueryTag(0, nullptr), 0xa8c7f832281a39c5ull },
		{ "tag 5 named probe", kvHashQueryTag(5, "probe"), 0x29eee79c8feab98aull },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(c.actual, c.expected) << c.name;
	}
}

TEST_F(RecordingTest, StateHashFoldsLiveBodiesOnly)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	EXPECT_EQ(kvWorld_GetStateHash(worldId), 0xcbf29ce484222325ull) << "a world without bodies";

	kvBodyDef def = kvDefaultBodyDef();
	def.position = kvVec3{ 1.0f, 2.0f, 3.0f };
	kvCreateBody(worldId, &def);
	// The second body has the same definition as the first and is destroyed again. Its slot
	// remains but must add nothing, so the hash has to equal that of a single body.
	kvBodyId gone = kvCreateBody(worldId, &def);
	kvDestroyBody(gone);
	EXPECT_EQ(kvWorld_GetStateHash(worldId), 0x4ed8e6470bc76aa7ull)
		<< "one static body at (1, 2, 3): its transform only, the freed slot skipped";
	kvDestroyWorld(worldId);
}

// Streams of a world

kvWorldId MakeWorld()
{
	kvWorldDef def = kvDefaultWorldDef();
	// The worker count is set explicitly, so the worlds of these tests do not depend on the
	// default or on the number of cores.
	def.workerCount = 1;
	return kvCreateWorld(&def);
}

// Rebuilds the whole stream around the snapshot byte by byte. The 48-byte header holds the
// snapshot size at 24, the registry offset at 32 and the registry size at 40. After it come the
// snapshot, the framed records and the registry, which has no frame of its own.
TEST_F(RecordingTest, EmptyWorldStreamIsHeaderSnapshotStartHashBoundsEndAndRegistry)
{
	kvWorldId worldId = MakeWorld();
	kvRecording* recording = kvCreateRecording(0);
	ASSERT_TRUE(kvWorld_StartRecording(worldId, recording));
	ASSERT_TRUE(kvWorld_StopRecording(worldId));

	const uint8_t* data = kvRecording_GetData(recording);
	int32_t size = kvRecording_GetSize(recording);
	ASSERT_GE(size, 48);
	float units = kvGetLengthUnitsPerMeter();
	std::vector<uint8_t> header = { 'K', 'V', 'R', 'C', 4, 0, 4, 0, 8, 0, 0, 0 };
	std::vector<uint8_t> unitBytes = Bytes(units);
	header.insert(header.end(), unitBytes.begin(), unitBytes.end());
	// The bytes from 16 to 24 are zero. The three 64-bit fields after them depend on the content
	// and are read separately, so the comparison stops at 24.
	header.resize(24, 0);
	EXPECT_EQ(std::vector<uint8_t>(data, data + 24), header);

	int64_t snapshotSize = ReadI64(data, 24);
	int32_t at = 48 + (int32_t)snapshotSize;
	std::vector<uint8_t> expected;
	std::vector<uint8_t> world = Enc(worldId);
	std::vector<uint8_t> basis = Bytes((uint64_t)0xcbf29ce484222325ull);
	// Record 241 is a state hash: 12 bytes, the 4-byte world id and the 64-bit hash. Without a
	// body the hash is still at its starting value.
	expected.insert(expected.end(), { 241, 12, 0, 0 });
	expected.insert(expected.end(), world.begin(), world.end());
	expected.insert(expected.end(), basis.begin(), basis.end());
	// Record 242 holds the bounds as six floats, 24 bytes, all zero as no shape was ever there.
	// Record 1 then closes the stream with the world id.
	expected.insert(expected.end(), { 242, 24, 0, 0 });
	expected.resize(expected.size() + 24, 0);
	expected.insert(expected.end(), { 1, 4, 0, 0 });
	expected.insert(expected.end(), world.begin(), world.end());
	// Taken before the empty registry is appended: the three records fill 16 + 28 + 8 = 52 bytes,
	// so the registry starts at 52 past the snapshot, and its own 8 zero bytes end the stream.
	int32_t registryOffset = at + (int32_t)expected.size();
	// No geometry and no tags.
	expected.resize(expected.size() + 8, 0);
	ASSERT_EQ(size, at + (int32_t)expected.size());
	EXPECT_EQ(std::vector<uint8_t>(data + at, data + size), expected);
	EXPECT_EQ(ReadI64(data, 32), registryOffset);
	EXPECT_EQ(ReadI64(data, 40), 8);

	kvDestroyRecording(recording);
	kvDestroyWorld(worldId);
}

TEST_F(RecordingTest, StepRecordsItsCallThenTheStateHashAndBounds)
{
	kvWorldId worldId = MakeWorld();
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.position = kvVec3{ 0.0f, 5.0f, 0.0f };
	kvBodyId bodyId = kvCreateBody(worldId, &def);
	kvSphere sphere = { kvVec3_zero, 0.5f };
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvCreateSphereShape(bodyId, &shapeDef, &sphere);

	kvRecording* recording = kvCreateRecording(0);
	ASSERT_TRUE(kvWorld_StartRecording(worldId, recording));
	// Marks the end of what the start wrote, so the header, the snapshot and the start hash stay
	// out of the parsed range.
	int32_t from = kvRecording_GetSize(recording);
	kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	uint64_t hash = kvWorld_GetStateHash(worldId);
	ASSERT_TRUE(kvWorld_StopRecording(worldId));
	// The offset is filled in by the stop and is the upper limit for parsing: the registry behind
	// it is not made of records and would be misread as frames.
	int32_t registryOffset = (int32_t)ReadI64(kvRecording_GetData(recording), 32);

	std::vector<Frame> frames = ParseFrames(recording, from, registryOffset);
	// The step itself writes the first two records, its call and the hash after it. The bounds and
	// the end record come from the stop.
	ASSERT_EQ(frames.size(), 4u);
	EXPECT_EQ(frames[0].opcode, 128);
	EXPECT_EQ(frames[1].opcode, 241);
	// A frame's offset points at its payload, past the 4 bytes of opcode and length; the + 4 skips
	// the world id in front of the hash.
	EXPECT_EQ(ReadU64(kvRecording_GetData(recording), frames[1].offset + 4), hash);
	EXPECT_EQ(frames[2].opcode, 242);
	EXPECT_EQ(frames[3].opcode, 1);

	kvAABB bounds;
	memcpy(&bounds, kvRecording_GetData(recording) + frames[2].offset, 24);
	EXPECT_LT(bounds.lowerBound.y, 5.0f);
	EXPECT_GT(bounds.upperBound.y, 4.5f) << "the sphere's box after the step";

	kvDestroyRecording(recording);
	kvDestroyWorld(worldId);
}

// A step's hash equals that of the same world stepped without a recorder, step after step.
TEST_F(RecordingTest, RecordedWorldStepsLikeItsUnrecordedTwin)
{
	// Each call builds the same world in the same order, so any later difference between two of
	// them comes from the recorder. The floor's top is at y = 0.5; the first box spans 0.5 to 1.5
	// and touches it, the next starts at 1.6. The gaps, the sideways shifts and the spin make the
	// boxes collide and tumble, which exposes even a small divergence.
	auto build = []() {
		kvWorldId worldId = MakeWorld();
		kvBodyDef groundDef = kvDefaultBodyDef();
		kvBodyId ground = kvCreateBody(worldId, &groundDef);
		kvBoxHull floor = kvMakeBoxHull(10.0f, 0.5f, 10.0f);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvCreateHullShape(ground, &shapeDef, &floor.base);
		kvBoxHull box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
		for (int i = 0; i < 5; ++i)
		{
			kvBodyDef def = kvDefaultBodyDef();
			def.type = kvBodyType_dynamic;
			def.position = kvVec3{ 0.1f * i, 1.0f + 1.1f * i, 0.0f };
			def.angularVelocity = kvVec3{ 0.0f, 0.5f, 0.0f };
			kvCreateHullShape(kvCreateBody(worldId, &def), &shapeDef, &box.base);
		}
		return worldId;
	};
	kvWorldId recorded = build();
	kvWorldId twin = build();
	kvRecording* recording = kvCreateRecording(0);
	ASSERT_TRUE(kvWorld_StartRecording(recorded, recording));
	for (int step = 0; step < 90; ++step)
	{
		kvWorld_Step(recorded, 1.0f / 60.0f, 4);
		kvWorld_Step(twin, 1.0f / 60.0f, 4);
		// Stops at the first step that differs, because the hashes after it would differ as well
		// and say nothing new.
		ASSERT_EQ(kvWorld_GetStateHash(recorded), kvWorld_GetStateHash(twin)) << "step " << step;
	}
	ASSERT_TRUE(kvWorld_StopRecording(recorded));

	// Every end-of-step record carries the hash the twin had then: replay the twin to compare.
	kvWorldId replay = build();
	int32_t registryOffset = (int32_t)ReadI64(kvRecording_GetData(recording), 32);
	int stepHashes = 0;
	// Walks the stream in order. A step record advances the replay, and the hash record behind it
	// is then compared with the replay's state. The first hash record comes before any step and is
	// checked against the freshly built world.
	for (const Frame& frame : ParseFrames(recording, FramesStart(recording), registryOffset))
	{
		if (frame.opcode == 128)
		{
			kvWorld_Step(replay, 1.0f / 60.0f, 4);
		}
		if (frame.opcode == 241)
		{
			EXPECT_EQ(ReadU64(kvRecording_GetData(recording), frame.offset + 4), kvWorld_GetStateHash(replay));
			stepHashes += 1;
		}
	}
	EXPECT_EQ(stepHashes, 91) << "the start and one per step";

	kvDestroyRecording(recording);
	kvDestroyWorld(recorded);
	kvDestroyWorld(twin);
	kvDestroyWorld(replay);
}

// One record per recorded call

struct Scene
{
	// One world with a body, a shape or a joint for each kind of recorded call. The scene owns the
	// world, the recording and the geometry, and DestroyScene releases them; the ids are plain
	// values.
	kvWorldId worldId;
	kvBodyId ground;
	kvBodyId bodyA;
	kvBodyId bodyB;
	kvShapeId sphere;
	kvShapeId hull;
	kvShapeId mesh;
	// Indexed by kvJointType, so a test picks the joint that a typed setter accepts.
	kvJointId joints[kv_jointTypeCount];
	kvMesh* boxMesh;
	kvMesh* otherMesh;
	// The height field and the compound are not attached to a body here. They wait for the test
	// that records the creation of such shapes.
	kvHeightField* field;
	kvCompound* compound;
	kvRecording* recording;
};

kvBodyId MakeBody(kvWorldId worldId, kvBodyType type, kvVec3 position)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	return kvCreateBody(worldId, &def);
}

// Builds the full scene first and starts the recording last. What is made here is thus part of the
// snapshot and leaves no record, and a test that notes the size afterwards sees its own calls
// alone.
Scene MakeScene()
{
	Scene s = {};
	s.worldId = MakeWorld();
	kvShapeDef shapeDef = kvDefaultShapeDef();
	s.ground = MakeBody(s.worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvBoxHull floor = kvMakeBoxHull(10.0f, 0.5f, 10.0f);
	kvCreateHullShape(s.ground, &shapeDef, &floor.base);
	s.boxMesh = kvCreateBoxMesh(kvVec3{ 20.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	// Differs from the first mesh in one extent, so replacing one with the other is a real change
	// of geometry.
	s.otherMesh = kvCreateBoxMesh(kvVec3{ 20.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 2.0f, 1.0f }, false);
	s.mesh = kvCreateMeshShape(s.ground, &shapeDef, s.boxMesh, kvVec3{ 1.0f, 1.0f, 1.0f });
	s.field = kvCreateGrid(4, 4, false, kvVec3{ 1.0f, 1.0f, 1.0f });
	kvCompoundCapsuleDef capsule = { { { 0.0f, 0.0f, -30.0f }, { 1.0f, 0.0f, -30.0f }, 0.5f },
									 kvDefaultSurfaceMaterial() };
	kvCompoundDef compoundDef = { &capsule, 1, nullptr, 0, nullptr, 0, nullptr, 0 };
	s.compound = kvCreateCompound(&compoundDef);

	s.bodyA = MakeBody(s.worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.0f, 0.0f });
	s.bodyB = MakeBody(s.worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 1.0f, 0.0f });
	kvSphere sphere = { kvVec3_zero, 0.5f };
	s.sphere = kvCreateSphereShape(s.bodyA, &shapeDef, &sphere);
	kvBoxHull box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	s.hull = kvCreateHullShape(s.bodyB, &shapeDef, &box.base);

	kvParallelJointDef parallel = kvDefaultParallelJointDef();
	kvDistanceJointDef distance = kvDefaultDistanceJointDef();
	kvFilterJointDef filter = kvDefaultFilterJointDef();
	kvMotorJointDef motor = kvDefaultMotorJointDef();
	kvPrismaticJointDef prismatic = kvDefaultPrismaticJointDef();
	kvRevoluteJointDef revolute = kvDefaultRevoluteJointDef();
	kvSphericalJointDef spherical = kvDefaultSphericalJointDef();
	kvWeldJointDef weld = kvDefaultWeldJointDef();
	kvWheelJointDef wheel = kvDefaultWheelJointDef();
	// Each joint definition embeds the same base struct. Collecting pointers to them lets one loop
	// set the bodies for all nine types; the ids must be in place before the joints are created
	// below.
	kvJointDef* bases[] = { &parallel.base, &distance.base,	 &filter.base, &motor.base, &prismatic.base,
							&revolute.base, &spherical.base, &weld.base,   &wheel.base };
	for (kvJointDef* base : bases)
	{
		base->bodyIdA = s.bodyA;
		base->bodyIdB = s.bodyB;
	}
	s.joints[kv_parallelJoint] = kvCreateParallelJoint(s.worldId, &parallel);
	s.joints[kv_distanceJoint] = kvCreateDistanceJoint(s.worldId, &distance);
	s.joints[kv_filterJoint] = kvCreateFilterJoint(s.worldId, &filter);
	s.joints[kv_motorJoint] = kvCreateMotorJoint(s.worldId, &motor);
	s.joints[kv_prismaticJoint] = kvCreatePrismaticJoint(s.worldId, &prismatic);
	s.joints[kv_revoluteJoint] = kvCreateRevoluteJoint(s.worldId, &revolute);
	s.joints[kv_sphericalJoint] = kvCreateSphericalJoint(s.worldId, &spherical);
	s.joints[kv_weldJoint] = kvCreateWeldJoint(s.worldId, &weld);
	s.joints[kv_wheelJoint] = kvCreateWheelJoint(s.worldId, &wheel);

	s.recording = kvCreateRecording(0);
	kvWorld_StartRecording(s.worldId, s.recording);
	return s;
}

// The world goes first: that ends a recording still attached to it while the recording exists, and
// it removes the shapes before the meshes, the height field and the compound they were made from
// are freed.
void DestroyScene(Scene* s)
{
	kvDestroyWorld(s->worldId);
	kvDestroyRecording(s->recording);
	kvDestroyMesh(s->boxMesh);
	kvDestroyMesh(s->otherMesh);
	kvDestroyHeightField(s->field);
	kvDestroyCompound(s->compound);
}

// Takes a definition of any joint type by value and returns the copy with the scene's two bodies
// filled in. It relies only on the member base, which each joint definition has.
template <typename Def>
Def JointDef(const Scene& s, Def def)
{
	def.base.bodyIdA = s.bodyA;
	def.base.bodyIdB = s.bodyB;
	return def;
}

// The three Answer callbacks give a constant reply and keep nothing. They serve tests that look at
// what was recorded and not at the shapes found.
bool AnswerTrue(kvShapeId, void*)
{
	return true;
}

float AnswerOne(kvShapeId, kvVec3, kvVec3, float, uint64_t, int32_t, int32_t, void*)
{
	return 1.0f;
}

bool AnswerPlanes(kvShapeId, const kvPlaneResult*, int32_t, void*)
{
	return true;
}

// Every recorded call, made on a recorded world: the frames it writes start with its opcode, whose
// payload has the length of the encodings and begins with the id the call addresses. A creation's
// payload ends with the new id. Queries are made far from every shape, so they find nothing.
TEST_F(RecordingTest, EveryRecordedCallWritesItsRecord)
{
	Scene s = MakeScene();
	const kvWorldId w = s.worldId;
	const kvBodyId a = s.bodyA;
	const kvShapeId sh = s.sphere;
	const kvJointId* j = s.joints;
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvBodyDef bodyDef = kvDefaultBodyDef();
	const kvVec3 v = { 0.0f, 1.0f, 0.0f };
	// The scene lies near the ground, so a query 500 units up meets no shape. Its record then
	// holds zero callback entries and has a length that can be written down in the table.
	const kvVec3 far = { 0.0f, 500.0f, 0.0f };
	const kvQueryFilter qf = kvDefaultQueryFilter();
	const kvAABB farBox = { { -1.0f, 499.0f, -1.0f }, { 1.0f, 501.0f, 1.0f } };
	const kvVec3 one = { 0.0f, 0.0f, 0.0f };
	const kvShapeProxy proxy = { &one, 1, 0.25f };
	const kvCapsule mover = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 1.0f, 0.0f }, 0.25f };
	kvBoxHull otherBox = kvMakeBoxHull(0.25f, 0.75f, 0.25f);
	kvBoxHull box = kvMakeBoxHull(0.3f, 0.3f, 0.3f);
	kvSurfaceMaterial material = kvDefaultSurfaceMaterial();
	kvExplosionDef explosion = kvDefaultExplosionDef();
	kvQueryFilter tagged = qf;
	tagged.tag = 5;
	// The expected payload of the tag record: the hash of tag 5 with no name, computed the way a
	// query without a name computes it.
	uint64_t taggedHash = kvHashQueryTag(5, nullptr);

	auto W = [&] { return Enc(w); };
	auto A = [&] { return Enc(a); };
	auto S = [&] { return Enc(sh); };
	// Returns a function that encodes the scene's joint of that type. The type is captured by
	// value because the parameter is gone by the time the returned function runs.
	auto J = [&](kvJointType type) { return [&, type] { return Enc(j[type]); }; };
	// Objects made for one case so that it can destroy or change them. A setup fills them in and
	// the functions of the case read them by reference when it runs, which is why the expected
	// leading bytes are functions and not ready values.
	kvBodyId victimBody = {};
	kvShapeId victimShape = {};
	kvJointId victimJoint = {};
	auto noSetup = [] {};
	// Packs a new shape id into the 64-bit form that ends the payload of a creation.
	auto made = [](auto id) { return kvStoreShapeId(kvShapeId{ id.index1, id.world0, id.generation }); };

	struct Case
	{
		const char* name;
		uint8_t opcode;
		// Length of the first frame's payload, without the 4 bytes of opcode and length.
		int32_t length;
		std::function<std::vector<uint8_t>()> leading;
		// Runs before the stream position is noted, so the records that the preparation itself
		// writes are not counted as the case's.
		std::function<void()> setup;
		// The stored form of a created id, 0 for other calls.
		std::function<uint64_t()> call;
		// Frames the call writes in all. It is 2 where a call records a companion: the hash after
		// a step, the tag before a query, and the second of the two velocity setters.
		size_t frameCount;
	};
	// Wraps a call without a result so that it returns 0, which tells the loop below that there is
	// no new id to check.
	auto call = [&](std::function<void()> f) {
		return std::function<uint64_t()>([f] {
			f();
			return (uint64_t)0;
		});
	};

	// Lengths are sums of encodings: SetGravity is 4 for the world id and 12 for the vector,
	// BodyApplyForce 8 + 12 + 12 + 1 = 33, and BodySetName 8 + 2 + 3 = 13 for "box". CreateBody is
	// 4 + 94 + 8 = 106 with the new id. The cases share one world and run in this order:
	// BodyEnable has no setup, as it enables the body that the BodyDisable case before it left
	// disabled.
	std::vector<Case> cases = {
		// World and step
		{ "EnableSleeping", 2, 5, W, noSetup, call([&] { kvWorld_EnableSleeping(w, true); }), 1 },
		{ "EnableContinuous", 3, 5, W, noSetup, call([&] { kvWorld_EnableContinuous(w, true); }), 1 },
		{ "SetRestitutionThreshold", 4, 8, W, noSetup, call([&] { kvWorld_SetRestitutionThreshold(w, 1.0f); }), 1 },
		{ "SetHitEventThreshold", 5, 8, W, noSetup, call([&] { kvWorld_SetHitEventThreshold(w, 1.0f); }), 1 },
		{ "SetGravity", 6, 16, W, noSetup, call([&] { kvWorld_SetGravity(w, kvVec3{ 0.0f, -9.8f, 0.0f }); }), 1 },
		{ "Explode", 7, 36, W, noSetup, call([&] { kvWorld_Explode(w, &explosion); }), 1 },
		{ "SetContactTuning", 8, 16, W, noSetup, call([&] { kvWorld_SetContactTuning(w, 30.0f, 10.0f, 3.0f); }), 1 },
		{ "SetContactRecycleDistance", 9, 8, W, noSetup,
		  call([&] { kvWorld_SetContactRecycleDistance(w, 0.01f); }), 1 },
		{ "SetMaximumLinearSpeed", 10, 8, W, noSetup, call([&] { kvWorld_SetMaximumLinearSpeed(w, 100.0f); }), 1 },
		{ "EnableWarmStarting", 11, 5, W, noSetup, call([&] { kvWorld_EnableWarmStarting(w, true); }), 1 },
		{ "RebuildStaticTree", 12, 4, W, noSetup, call([&] { kvWorld_RebuildStaticTree(w); }), 1 },
		{ "EnableSpeculative", 13, 5, W, noSetup, call([&] { kvWorld_EnableSpeculative(w, true); }), 1 },
		{ "SetSleepTuning", 14, 12, W, noSetup, call([&] { kvWorld_SetSleepTuning(w, 0.5f, 0.14f); }), 1 },
		{ "Step, then its hash", 128, 12, W, noSetup, call([&] { kvWorld_Step(w, 1.0f / 60.0f, 4); }), 2 },
		// Bodies
		{ "CreateBody", 16, 106, W, noSetup, [&] { return kvStoreBodyId(kvCreateBody(w, &bodyDef)); }, 1 },
		{ "DestroyBody", 17, 8, [&] { return Enc(victimBody); },
		  [&] { victimBody = MakeBody(w, kvBodyType_dynamic, kvVec3{ 0.0f, 50.0f, 0.0f }); },
		  call([&] { kvDestroyBody(victimBody); }), 1 },
		{ "BodySetTransform", 32, 36, A, noSetup,
		  call([&] { kvBody_SetTransform(a, kvVec3{ 0.0f, 1.0f, 0.0f }, kvQuat_identity); }), 1 },
		{ "BodySetLinearVelocity", 33, 20, A, noSetup, call([&] { kvBody_SetLinearVelocity(a, v); }), 1 },
		{ "BodySetType", 34, 12, A, noSetup, call([&] { kvBody_SetType(a, kvBodyType_dynamic); }), 1 },
		{ "BodySetName", 35, 13, A, noSetup, call([&] { kvBody_SetName(a, "box"); }), 1 },
		{ "BodySetAngularVelocity", 36, 20, A, noSetup, call([&] { kvBody_SetAngularVelocity(a, v); }), 1 },
		{ "BodyScaleVelocities, as the two velocity setters", 33, 20, A, noSetup,
		  call([&] { kvBody_ScaleVelocities(a, 0.5f, v, 0.5f); }), 2 },
		{ "BodySetTargetTransform", 37, 41, A, noSetup,
		  call([&] { kvBody_SetTargetTransform(a, kvTransform_identity, 1.0f / 60.0f, true); }), 1 },
		{ "BodyApplyForce", 38, 33, A, noSetup, call([&] { kvBody_ApplyForce(a, v, v, true); }), 1 },
		{ "BodyApplyForceToCenter", 39, 21, A, noSetup, call([&] { kvBody_ApplyForceToCenter(a, v, true); }), 1 },
		{ "BodyApplyTorque", 40, 21, A, noSetup, call([&] { kvBody_ApplyTorque(a, v, true); }), 1 },
		{ "BodyApplyLinearImpulse", 41, 33, A, noSetup, call([&] { kvBody_ApplyLinearImpulse(a, v, v, true); }),
		  1 },
		{ "BodyApplyLinearImpulseToCenter", 42, 21, A, noSetup,
		  call([&] { kvBody_ApplyLinearImpulseToCenter(a, v, true); }), 1 },
		{ "BodyApplyAngularImpulse", 43, 21, A, noSetup, call([&] { kvBody_ApplyAngularImpulse(a, v, true); }), 1 },
		{ "BodySetMassData", 44, 60, A, noSetup, call([&] { kvBody_SetMassData(a, kvBody_GetMassData(a)); }), 1 },
		{ "BodyApplyMassFromShapes", 45, 8, A, noSetup, call([&] { kvBody_ApplyMassFromShapes(a); }), 1 },
		{ "BodySetLinearDamping", 46, 12, A, noSetup, call([&] { kvBody_SetLinearDamping(a, 0.1f); }), 1 },
		{ "BodySetAngularDamping", 47, 12, A, noSetup, call([&] { kvBody_SetAngularDamping(a, 0.1f); }), 1 },
		{ "BodySetGravityScale", 48, 12, A, noSetup, call([&] { kvBody_SetGravityScale(a, 1.0f); }), 1 },
		{ "BodySetAwake", 49, 9, A, noSetup, call([&] { kvBody_SetAwake(a, true); }), 1 },
		{ "BodyEnableSleep", 50, 9, A, noSetup, call([&] { kvBody_EnableSleep(a, true); }), 1 },
		{ "BodySetSleepThreshold", 51, 12, A, noSetup, call([&] { kvBody_SetSleepThreshold(a, 0.05f); }), 1 },
		{ "BodyDisable", 52, 8, [&] { return Enc(victimBody); },
		  [&] { victimBody = MakeBody(w, kvBodyType_dynamic, kvVec3{ 0.0f, 60.0f, 0.0f }); },
		  call([&] { kvBody_Disable(victimBody); }), 1 },
		{ "BodyEnable", 53, 8, [&] { return Enc(victimBody); }, noSetup, call([&] { kvBody_Enable(victimBody); }),
		  1 },
		{ "BodySetMotionLocks", 54, 14, A, noSetup, call([&] { kvBody_SetMotionLocks(a, kvMotionLocks{}); }), 1 },
		{ "BodySetBullet", 55, 9, A, noSetup, call([&] { kvBody_SetBullet(a, false); }), 1 },
		{ "BodyEnableContactRecycling", 56, 9, A, noSetup, call([&] { kvBody_EnableContactRecycling(a, true); }),
		  1 },
		{ "BodyEnableHitEvents", 57, 9, A, noSetup, call([&] { kvBody_EnableHitEvents(a, false); }), 1 },
		{ "BodyAllowFastRotation", 58, 9, A, noSetup, call([&] { kvBody_AllowFastRotation(a, false); }), 1 },
		// Shapes
		{ "CreateSphereShape", 64, 8 + 87 + 16 + 8, A, noSetup,
		  [&] {
			  // A shape creation is the body id (8), the shape definition without extra materials
			  // (87), the geometry and the new shape id (8). A sphere is stored in place: centre
			  // and radius, 16 bytes.
			  kvSphere sphere = { kvVec3{ 0.0f, 0.5f, 0.0f }, 0.1f };
			  return made(kvCreateSphereShape(a, &shapeDef, &sphere));
		  },
		  1 },
		{ "CreateCapsuleShape", 65, 8 + 87 + 28 + 8, A, noSetup,
		  [&] {
			  kvCapsule capsule = { kvVec3_zero, kvVec3{ 0.0f, 0.5f, 0.0f }, 0.1f };
			  return made(kvCreateCapsuleShape(a, &shapeDef, &capsule));
		  },
		  1 },
		{ "CreateCapsuleShape too short to be one", 65, 8 + 87 + 28 + 8, A, noSetup,
		  [&] {
			  // Both ends coincide, so this capsule has no length. The record still has the
			  // capsule opcode and the full capsule payload, as for a valid one.
			  kvCapsule capsule = { kvVec3_zero, kvVec3_zero, 0.1f };
			  return made(kvCreateCapsuleShape(a, &shapeDef, &capsule));
		  },
		  1 },
		{ "CreateHullShape", 66, 8 + 87 + 4 + 8, A, noSetup,
		  [&] { return made(kvCreateHullShape(a, &shapeDef, &box.base)); }, 1 },
		{ "CreateTransformedHullShape", 66, 8 + 87 + 4 + 8, A, noSetup,
		  [&] {
			  // The record has the same opcode and length as a plain hull creation, so there is no
			  // room for the scale or the transform. The 4 bytes in the middle refer to geometry
			  // kept in the registry.
			  return made(kvCreateTransformedHullShape(a, &shapeDef, &box.base, kvVec3{ 2.0f, 1.0f, 1.0f },
													   kvTransform_identity));
		  },
		  1 },
		{ "CreateMeshShape", 67, 8 + 87 + 4 + 12 + 8, [&] { return Enc(s.ground); }, noSetup,
		  [&] { return made(kvCreateMeshShape(s.ground, &shapeDef, s.otherMesh, kvVec3{ 1.0f, 1.0f, 1.0f })); },
		  1 },
		{ "CreateHeightFieldShape", 68, 8 + 87 + 4 + 8, [&] { return Enc(s.ground); }, noSetup,
		  [&] { return made(kvCreateHeightFieldShape(s.ground, &shapeDef, s.field)); }, 1 },
		{ "CreateBakedCompoundShape", 69, 8 + 87 + 4 + 8, [&] { return Enc(s.ground); }, noSetup,
		  [&] { return made(kvCreateBakedCompoundShape(s.ground, &shapeDef, s.compound)); }, 1 },
		{ "CreateCylinderShape", 71, 8 + 87 + 28 + 8, A, noSetup,
		  [&] {
			  kvCylinder cylinder = { kvVec3_zero, kvVec3{ 0.0f, 0.5f, 0.0f }, 0.1f };
			  return made(kvCreateCylinderShape(a, &shapeDef, &cylinder));
		  },
		  1 },
		{ "CreatePlaneShape, its normal as passed", 72, 8 + 87 + 16 + 8, [&] { return Enc(s.ground); }, noSetup,
		  [&] {
			  // The normal has length 2. The 16 geometry bytes are the normal and the offset, the
			  // same size as a sphere. Planes are placed on the static ground body.
			  kvPlane plane = { kvVec3{ 0.0f, 2.0f, 0.0f }, -20.0f };
			  return made(kvCreatePlaneShape(s.ground, &shapeDef, &plane));
		  },
		  1 },
		{ "CreateShape of a cylinder", 71, 8 + 87 + 28 + 8, A, noSetup,
		  [&] {
			  // The general creation call writes the record of the concrete type: the opcode and
			  // the length are those of kvCreateCylinderShape. The sphere case after it shows the
			  // same for another type.
			  kvCylinder cylinder = { kvVec3{ 0.0f, -0.5f, 0.0f }, kvVec3{ 0.0f, -0.2f, 0.0f }, 0.1f };
			  kvVec3 unit = { 1.0f, 1.0f, 1.0f };
			  return made(kvCreateShape(a, &shapeDef, &cylinder, kvShapeType_cylinder, false, unit, kvTransform_identity));
		  },
		  1 },
		{ "CreateShape of a sphere", 64, 8 + 87 + 16 + 8, A, noSetup,
		  [&] {
			  kvSphere sphere = { kvVec3{ 0.0f, -0.5f, 0.0f }, 0.1f };
			  kvVec3 unit = { 1.0f, 1.0f, 1.0f };
			  return made(kvCreateShape(a, &shapeDef, &sphere, kvShapeType_sphere, false, unit, kvTransform_identity));
		  },
		  1 },
		{ "DestroyShape", 70, 9, [&] { return Enc(victimShape); },
		  [&] {
			  kvSphere sphere = { kvVec3{ 0.5f, 0.0f, 0.0f }, 0.1f };
			  // A throwaway shape, so the scene's own sphere survives for the setters that follow.
			  victimShape = kvCreateSphereShape(a, &shapeDef, &sphere);
		  },
		  call([&] { kvDestroyShape(victimShape, true); }), 1 },
		{ "ShapeSetDensity", 80, 13, S, noSetup, call([&] { kvShape_SetDensity(sh, 2.0f, true); }), 1 },
		{ "ShapeSetFriction", 81, 12, S, noSetup, call([&] { kvShape_SetFriction(sh, 0.5f); }), 1 },
		{ "ShapeSetRestitution", 82, 12, S, noSetup, call([&] { kvShape_SetRestitution(sh, 0.5f); }), 1 },
		{ "ShapeSetSurfaceMaterial", 83, 44, S, noSetup, call([&] { kvShape_SetSurfaceMaterial(sh, material); }),
		  1 },
		{ "ShapeSetFilter", 84, 29, S, noSetup, call([&] { kvShape_SetFilter(sh, kvDefaultFilter(), true); }), 1 },
		{ "ShapeEnableSensorEvents", 85, 9, S, noSetup, call([&] { kvShape_EnableSensorEvents(sh, true); }), 1 },
		{ "ShapeEnableContactEvents", 86, 9, S, noSetup, call([&] { kvShape_EnableContactEvents(sh, true); }), 1 },
		{ "ShapeEnablePreSolveEvents", 87, 9, S, noSetup, call([&] { kvShape_EnablePreSolveEvents(sh, true); }),
		  1 },
		{ "ShapeEnableHitEvents", 88, 9, S, noSetup, call([&] { kvShape_EnableHitEvents(sh, true); }), 1 },
		{ "ShapeSetSphere", 89, 24, S, noSetup,
		  call([&] {
			  // The same sphere the shape was created with. The call is recorded even though the
			  // geometry stays as it was.
			  kvSphere sphere = { kvVec3_zero, 0.5f };
			  kvShape_SetSphere(sh, &sphere);
		  }),
		  1 },
		{ "ShapeSetCapsule", 90, 36, [&] { return Enc(victimShape); },
		  [&] {
			  // The call turns this shape into a capsule, so it works on a spare one and leaves
			  // the scene's sphere a sphere. The cylinder and plane cases do the same.
			  kvSphere sphere = { kvVec3{ -0.5f, 0.0f, 0.0f }, 0.1f };
			  victimShape = kvCreateSphereShape(a, &shapeDef, &sphere);
		  },
		  call([&] {
			  kvCapsule capsule = { kvVec3_zero, kvVec3{ 0.0f, 0.3f, 0.0f }, 0.1f };
			  kvShape_SetCapsule(victimShape, &capsule);
		  }),
		  1 },
		{ "ShapeSetCylinder", 96, 36, [&] { return Enc(victimShape); },
		  [&] {
			  kvSphere sphere = { kvVec3{ -0.5f, 0.0f, 0.0f }, 0.1f };
			  victimShape = kvCreateSphereShape(a, &shapeDef, &sphere);
		  },
		  call([&] {
			  kvCylinder cylinder = { kvVec3_zero, kvVec3{ 0.0f, 0.3f, 0.0f }, 0.1f };
			  kvShape_SetCylinder(victimShape, &cylinder);
		  }),
		  1 },
		{ "ShapeSetPlane", 97, 24, [&] { return Enc(victimShape); },
		  [&] {
			  kvSphere sphere = { kvVec3{ 0.0f, -30.0f, 0.0f }, 0.1f };
			  victimShape = kvCreateSphereShape(s.ground, &shapeDef, &sphere);
		  },
		  call([&] {
			  kvPlane plane = { kvVec3{ 0.0f, 1.0f, 0.0f }, -30.0f };
			  kvShape_SetPlane(victimShape, &plane);
		  }),
		  1 },
		{ "ShapeApplyWind", 91, 33, S, noSetup,
		  call([&] { kvShape_ApplyWind(sh, kvVec3{ 1.0f, 0.0f, 0.0f }, 1.0f, 0.5f, 10.0f, true); }), 1 },
		{ "ShapeSetName", 92, 8 + 2 + 5, S, noSetup, call([&] { kvShape_SetName(sh, "probe"); }), 1 },
		{ "ShapeSetMeshMaterial", 93, 48, [&] { return Enc(s.mesh); }, noSetup,
		  call([&] { kvShape_SetMeshMaterial(s.mesh, 0, material); }), 1 },
		{ "ShapeSetHull", 94, 12, [&] { return Enc(s.hull); }, noSetup,
		  call([&] { kvShape_SetHull(s.hull, &otherBox.base); }), 1 },
		{ "ShapeSetMesh", 95, 24, [&] { return Enc(s.mesh); }, noSetup,
		  call([&] { kvShape_SetMesh(s.mesh, s.otherMesh, kvVec3{ 1.0f, 1.0f, 1.0f }); }), 1 },
		// Joint creation and the calls of every joint
		{ "CreateParallelJoint", 144, 125, W, noSetup,
		  [&] {
			  // A joint creation is the world id (4), the definition and the new id (8). The
			  // filter joint has just the common part of 101 bytes, giving 113; the rest of each
			  // other length belongs to the type's own fields, 12 bytes for the parallel joint
			  // with its 125.
			  kvParallelJointDef def = JointDef(s, kvDefaultParallelJointDef());
			  return kvStoreJointId(kvCreateParallelJoint(w, &def));
		  },
		  1 },
		{ "CreateDistanceJoint", 145, 152, W, noSetup,
		  [&] {
			  kvDistanceJointDef def = JointDef(s, kvDefaultDistanceJointDef());
			  return kvStoreJointId(kvCreateDistanceJoint(w, &def));
		  },
		  1 },
		{ "CreateFilterJoint", 146, 113, W, noSetup,
		  [&] {
			  kvFilterJointDef def = JointDef(s, kvDefaultFilterJointDef());
			  return kvStoreJointId(kvCreateFilterJoint(w, &def));
		  },
		  1 },
		{ "CreateMotorJoint", 147, 169, W, noSetup,
		  [&] {
			  kvMotorJointDef def = JointDef(s, kvDefaultMotorJointDef());
			  return kvStoreJointId(kvCreateMotorJoint(w, &def));
		  },
		  1 },
		{ "CreatePrismaticJoint", 148, 144, W, noSetup,
		  [&] {
			  kvPrismaticJointDef def = JointDef(s, kvDefaultPrismaticJointDef());
			  return kvStoreJointId(kvCreatePrismaticJoint(w, &def));
		  },
		  1 },
		{ "CreateRevoluteJoint", 149, 144, W, noSetup,
		  [&] {
			  kvRevoluteJointDef def = JointDef(s, kvDefaultRevoluteJointDef());
			  return kvStoreJointId(kvCreateRevoluteJoint(w, &def));
		  },
		  1 },
		{ "CreateSphericalJoint", 150, 169, W, noSetup,
		  [&] {
			  kvSphericalJointDef def = JointDef(s, kvDefaultSphericalJointDef());
			  return kvStoreJointId(kvCreateSphericalJoint(w, &def));
		  },
		  1 },
		{ "CreateWeldJoint", 151, 129, W, noSetup,
		  [&] {
			  kvWeldJointDef def = JointDef(s, kvDefaultWeldJointDef());
			  return kvStoreJointId(kvCreateWeldJoint(w, &def));
		  },
		  1 },
		{ "CreateWheelJoint", 152, 166, W, noSetup,
		  [&] {
			  kvWheelJointDef def = JointDef(s, kvDefaultWheelJointDef());
			  return kvStoreJointId(kvCreateWheelJoint(w, &def));
		  },
		  1 },
		{ "DestroyJoint", 153, 9, [&] { return Enc(victimJoint); },
		  [&] {
			  // An extra joint between the same two bodies, made to be destroyed, so the scene's
			  // own filter joint remains.
			  kvFilterJointDef def = JointDef(s, kvDefaultFilterJointDef());
			  victimJoint = kvCreateFilterJoint(w, &def);
		  },
		  call([&] { kvDestroyJoint(victimJoint, true); }), 1 },
		{ "JointSetLocalFrameA", 154, 36, J(kv_weldJoint), noSetup,
		  call([&] { kvJoint_SetLocalFrameA(j[kv_weldJoint], kvTransform_identity); }), 1 },
		{ "JointSetLocalFrameB", 155, 36, J(kv_weldJoint), noSetup,
		  call([&] { kvJoint_SetLocalFrameB(j[kv_weldJoint], kvTransform_identity); }), 1 },
		{ "JointSetCollideConnected", 156, 9, J(kv_weldJoint), noSetup,
		  call([&] { kvJoint_SetCollideConnected(j[kv_weldJoint], false); }), 1 },
		{ "JointWakeBodies", 157, 8, J(kv_weldJoint), noSetup, call([&] { kvJoint_WakeBodies(j[kv_weldJoint]); }),
		  1 },
		{ "JointSetConstraintTuning", 158, 16, J(kv_weldJoint), noSetup,
		  call([&] { kvJoint_SetConstraintTuning(j[kv_weldJoint], 60.0f, 2.0f); }), 1 },
		{ "JointSetForceThreshold", 159, 12, J(kv_weldJoint), noSetup,
		  call([&] { kvJoint_SetForceThreshold(j[kv_weldJoint], 10.0f); }), 1 },
		{ "JointSetTorqueThreshold", 160, 12, J(kv_weldJoint), noSetup,
		  call([&] { kvJoint_SetTorqueThreshold(j[kv_weldJoint], 10.0f); }), 1 },
		// Queries, and the tag record before a tagged one
		{ "OverlapAABB", 232, 56, W, noSetup, call([&] { kvWorld_OverlapAABB(w, farBox, qf, AnswerTrue, nullptr); }),
		  1 },
		{ "OverlapShape", 233, 4 + 12 + 20 + 16 + 4 + 8, W, noSetup,
		  call([&] { kvWorld_OverlapShape(w, far, &proxy, qf, AnswerTrue, nullptr); }), 1 },
		{ "CastRay", 234, 56, W, noSetup, call([&] { kvWorld_CastRay(w, far, v, qf, AnswerOne, nullptr); }), 1 },
		{ "CastShape", 235, 4 + 12 + 20 + 12 + 16 + 4 + 8, W, noSetup,
		  call([&] { kvWorld_CastShape(w, far, &proxy, v, qf, AnswerOne, nullptr); }), 1 },
		{ "CastRayClosest", 236, 4 + 12 + 12 + 16 + 53, W, noSetup,
		  call([&] { kvWorld_CastRayClosest(w, far, v, qf); }), 1 },
		{ "CastMover", 237, 4 + 12 + 28 + 12 + 16 + 4 + 4, W, noSetup,
		  call([&] { kvWorld_CastMover(w, far, &mover, v, qf, nullptr, nullptr); }), 1 },
		{ "CollideMover", 238, 4 + 12 + 28 + 16 + 4, W, noSetup,
		  call([&] { kvWorld_CollideMover(w, far, &mover, qf, AnswerPlanes, nullptr); }), 1 },
		{ "a tagged query's tag", 239, 8, [&] { return Bytes(taggedHash); }, noSetup,
		  call([&] { kvWorld_OverlapAABB(w, farBox, tagged, AnswerTrue, nullptr); }), 2 },
	};

	// The setters of each joint type: a flag is 9 bytes, a value 12, two values 16, a vector 20 and
	// a rotation 24.
	struct Setter
	{
		const char* name;
		uint8_t opcode;
		kvJointType type;
		int32_t length;
		// Receives the joint id as an argument, so the table can be written without naming the
		// scene's joints.
		std::function<void(kvJointId)> set;
	};
	const kvQuat q = kvQuat_identity;
	const Setter setters[] = {
		{ "ParallelJointSetSpringHertz", 161, kv_parallelJoint, 12,
		  [](kvJointId id) { kvParallelJoint_SetSpringHertz(id, 1.0f); } },
		{ "ParallelJointSetSpringDampingRatio", 162, kv_parallelJoint, 12,
		  [](kvJointId id) { kvParallelJoint_SetSpringDampingRatio(id, 1.0f); } },
		{ "ParallelJointSetMaxTorque", 163, kv_parallelJoint, 12,
		  [](kvJointId id) { kvParallelJoint_SetMaxTorque(id, 1.0f); } },
		{ "DistanceJointSetLength", 164, kv_distanceJoint, 12,
		  [](kvJointId id) { kvDistanceJoint_SetLength(id, 1.0f); } },
		{ "DistanceJointEnableSpring", 165, kv_distanceJoint, 9,
		  [](kvJointId id) { kvDistanceJoint_EnableSpring(id, true); } },
		{ "DistanceJointSetSpringForceRange", 166, kv_distanceJoint, 16,
		  [](kvJointId id) { kvDistanceJoint_SetSpringForceRange(id, -1.0f, 1.0f); } },
		{ "DistanceJointSetSpringHertz", 167, kv_distanceJoint, 12,
		  [](kvJointId id) { kvDistanceJoint_SetSpringHertz(id, 1.0f); } },
		{ "DistanceJointSetSpringDampingRatio", 168, kv_distanceJoint, 12,
		  [](kvJointId id) { kvDistanceJoint_SetSpringDampingRatio(id, 1.0f); } },
		{ "DistanceJointEnableLimit", 169, kv_distanceJoint, 9,
		  [](kvJointId id) { kvDistanceJoint_EnableLimit(id, true); } },
		{ "DistanceJointSetLengthRange", 170, kv_distanceJoint, 16,
		  [](kvJointId id) { kvDistanceJoint_SetLengthRange(id, 0.5f, 2.0f); } },
		{ "DistanceJointEnableMotor", 171, kv_distanceJoint, 9,
		  [](kvJointId id) { kvDistanceJoint_EnableMotor(id, true); } },
		{ "DistanceJointSetMotorSpeed", 172, kv_distanceJoint, 12,
		  [](kvJointId id) { kvDistanceJoint_SetMotorSpeed(id, 1.0f); } },
		{ "DistanceJointSetMaxMotorForce", 173, kv_distanceJoint, 12,
		  [](kvJointId id) { kvDistanceJoint_SetMaxMotorForce(id, 1.0f); } },
		{ "MotorJointSetLinearVelocity", 174, kv_motorJoint, 20,
		  [](kvJointId id) { kvMotorJoint_SetLinearVelocity(id, kvVec3_zero); } },
		{ "MotorJointSetAngularVelocity", 175, kv_motorJoint, 20,
		  [](kvJointId id) { kvMotorJoint_SetAngularVelocity(id, kvVec3_zero); } },
		{ "MotorJointSetMaxVelocityForce", 176, kv_motorJoint, 12,
		  [](kvJointId id) { kvMotorJoint_SetMaxVelocityForce(id, 1.0f); } },
		{ "MotorJointSetMaxVelocityTorque", 177, kv_motorJoint, 12,
		  [](kvJointId id) { kvMotorJoint_SetMaxVelocityTorque(id, 1.0f); } },
		{ "MotorJointSetLinearHertz", 178, kv_motorJoint, 12,
		  [](kvJointId id) { kvMotorJoint_SetLinearHertz(id, 1.0f); } },
		{ "MotorJointSetLinearDampingRatio", 179, kv_motorJoint, 12,
		  [](kvJointId id) { kvMotorJoint_SetLinearDampingRatio(id, 1.0f); } },
		{ "MotorJointSetAngularHertz", 180, kv_motorJoint, 12,
		  [](kvJointId id) { kvMotorJoint_SetAngularHertz(id, 1.0f); } },
		{ "MotorJointSetAngularDampingRatio", 181, kv_motorJoint, 12,
		  [](kvJointId id) { kvMotorJoint_SetAngularDampingRatio(id, 1.0f); } },
		{ "MotorJointSetMaxSpringForce", 182, kv_motorJoint, 12,
		  [](kvJointId id) { kvMotorJoint_SetMaxSpringForce(id, 1.0f); } },
		{ "MotorJointSetMaxSpringTorque", 183, kv_motorJoint, 12,
		  [](kvJointId id) { kvMotorJoint_SetMaxSpringTorque(id, 1.0f); } },
		{ "PrismaticJointEnableSpring", 184, kv_prismaticJoint, 9,
		  [](kvJointId id) { kvPrismaticJoint_EnableSpring(id, true); } },
		{ "PrismaticJointSetSpringHertz", 185, kv_prismaticJoint, 12,
		  [](kvJointId id) { kvPrismaticJoint_SetSpringHertz(id, 1.0f); } },
		{ "PrismaticJointSetSpringDampingRatio", 186, kv_prismaticJoint, 12,
		  [](kvJointId id) { kvPrismaticJoint_SetSpringDampingRatio(id, 1.0f); } },
		{ "PrismaticJointSetTargetTranslation", 187, kv_prismaticJoint, 12,
		  [](kvJointId id) { kvPrismaticJoint_SetTargetTranslation(id, 1.0f); } },
		{ "PrismaticJointEnableLimit", 188, kv_prismaticJoint, 9,
		  [](kvJointId id) { kvPrismaticJoint_EnableLimit(id, true); } },
		{ "PrismaticJointSetLimits", 189, kv_prismaticJoint, 16,
		  [](kvJointId id) { kvPrismaticJoint_SetLimits(id, -1.0f, 1.0f); } },
		{ "PrismaticJointEnableMotor", 190, kv_prismaticJoint, 9,
		  [](kvJointId id) { kvPrismaticJoint_EnableMotor(id, true); } },
		{ "PrismaticJointSetMotorSpeed", 191, kv_prismaticJoint, 12,
		  [](kvJointId id) { kvPrismaticJoint_SetMotorSpeed(id, 1.0f); } },
		{ "PrismaticJointSetMaxMotorForce", 192, kv_prismaticJoint, 12,
		  [](kvJointId id) { kvPrismaticJoint_SetMaxMotorForce(id, 1.0f); } },
		{ "RevoluteJointEnableSpring", 193, kv_revoluteJoint, 9,
		  [](kvJointId id) { kvRevoluteJoint_EnableSpring(id, true); } },
		{ "RevoluteJointSetSpringHertz", 194, kv_revoluteJoint, 12,
		  [](kvJointId id) { kvRevoluteJoint_SetSpringHertz(id, 1.0f); } },
		{ "RevoluteJointSetSpringDampingRatio", 195, kv_revoluteJoint, 12,
		  [](kvJointId id) { kvRevoluteJoint_SetSpringDampingRatio(id, 1.0f); } },
		{ "RevoluteJointSetTargetAngle", 196, kv_revoluteJoint, 12,
		  [](kvJointId id) { kvRevoluteJoint_SetTargetAngle(id, 1.0f); } },
		{ "RevoluteJointEnableLimit", 197, kv_revoluteJoint, 9,
		  [](kvJointId id) { kvRevoluteJoint_EnableLimit(id, true); } },
		{ "RevoluteJointSetLimits", 198, kv_revoluteJoint, 16,
		  [](kvJointId id) { kvRevoluteJoint_SetLimits(id, -1.0f, 1.0f); } },
		{ "RevoluteJointEnableMotor", 199, kv_revoluteJoint, 9,
		  [](kvJointId id) { kvRevoluteJoint_EnableMotor(id, true); } },
		{ "RevoluteJointSetMotorSpeed", 200, kv_revoluteJoint, 12,
		  [](kvJointId id) { kvRevoluteJoint_SetMotorSpeed(id, 1.0f); } },
		{ "RevoluteJointSetMaxMotorTorque", 201, kv_revoluteJoint, 12,
		  [](kvJointId id) { kvRevoluteJoint_SetMaxMotorTorque(id, 1.0f); } },
		{ "SphericalJointEnableConeLimit", 202, kv_sphericalJoint, 9,
		  [](kvJointId id) { kvSphericalJoint_EnableConeLimit(id, true); } },
		{ "SphericalJointSetConeLimit", 203, kv_sphericalJoint, 12,
		  [](kvJointId id) { kvSphericalJoint_SetConeLimit(id, 1.0f); } },
		{ "SphericalJointEnableTwistLimit", 204, kv_sphericalJoint, 9,
		  [](kvJointId id) { kvSphericalJoint_EnableTwistLimit(id, true); } },
		{ "SphericalJointSetTwistLimits", 205, kv_sphericalJoint, 16,
		  [](kvJointId id) { kvSphericalJoint_SetTwistLimits(id, -1.0f, 1.0f); } },
		{ "SphericalJointEnableSpring", 206, kv_sphericalJoint, 9,
		  [](kvJointId id) { kvSphericalJoint_EnableSpring(id, true); } },
		{ "SphericalJointSetSpringHertz", 207, kv_sphericalJoint, 12,
		  [](kvJointId id) { kvSphericalJoint_SetSpringHertz(id, 1.0f); } },
		{ "SphericalJointSetSpringDampingRatio", 208, kv_sphericalJoint, 12,
		  [](kvJointId id) { kvSphericalJoint_SetSpringDampingRatio(id, 1.0f); } },
		{ "SphericalJointSetTargetRotation", 209, kv_sphericalJoint, 24,
		  [q](kvJointId id) { kvSphericalJoint_SetTargetRotation(id, q); } },
		{ "SphericalJointEnableMotor", 210, kv_sphericalJoint, 9,
		  [](kvJointId id) { kvSphericalJoint_EnableMotor(id, true); } },
		{ "SphericalJointSetMotorVelocity", 211, kv_sphericalJoint, 20,
		  [](kvJointId id) { kvSphericalJoint_SetMotorVelocity(id, kvVec3_zero); } },
		{ "SphericalJointSetMaxMotorTorque", 212, kv_sphericalJoint, 12,
		  [](kvJointId id) { kvSphericalJoint_SetMaxMotorTorque(id, 1.0f); } },
		{ "WeldJointSetLinearHertz", 213, kv_weldJoint, 12,
		  [](kvJointId id) { kvWeldJoint_SetLinearHertz(id, 1.0f); } },
		{ "WeldJointSetLinearDampingRatio", 214, kv_weldJoint, 12,
		  [](kvJointId id) { kvWeldJoint_SetLinearDampingRatio(id, 1.0f); } },
		{ "WeldJointSetAngularHertz", 215, kv_weldJoint, 12,
		  [](kvJointId id) { kvWeldJoint_SetAngularHertz(id, 1.0f); } },
		{ "WeldJointSetAngularDampingRatio", 216, kv_weldJoint, 12,
		  [](kvJointId id) { kvWeldJoint_SetAngularDampingRatio(id, 1.0f); } },
		{ "WheelJointEnableSuspension", 217, kv_wheelJoint, 9,
		  [](kvJointId id) { kvWheelJoint_EnableSuspension(id, true); } },
		{ "WheelJointSetSuspensionHertz", 218, kv_wheelJoint, 12,
		  [](kvJointId id) { kvWheelJoint_SetSuspensionHertz(id, 1.0f); } },
		{ "WheelJointSetSuspensionDampingRatio", 219, kv_wheelJoint, 12,
		  [](kvJointId id) { kvWheelJoint_SetSuspensionDampingRatio(id, 1.0f); } },
		{ "WheelJointEnableSuspensionLimit", 220, kv_wheelJoint, 9,
		  [](kvJointId id) { kvWheelJoint_EnableSuspensionLimit(id, true); } },
		{ "WheelJointSetSuspensionLimits", 221, kv_wheelJoint, 16,
		  [](kvJointId id) { kvWheelJoint_SetSuspensionLimits(id, -1.0f, 1.0f); } },
		{ "WheelJointEnableSpinMotor", 222, kv_wheelJoint, 9,
		  [](kvJointId id) { kvWheelJoint_EnableSpinMotor(id, true); } },
		{ "WheelJointSetSpinMotorSpeed", 223, kv_wheelJoint, 12,
		  [](kvJointId id) { kvWheelJoint_SetSpinMotorSpeed(id, 1.0f); } },
		{ "WheelJointSetMaxSpinTorque", 224, kv_wheelJoint, 12,
		  [](kvJointId id) { kvWheelJoint_SetMaxSpinTorque(id, 1.0f); } },
		{ "WheelJointEnableSteering", 225, kv_wheelJoint, 9,
		  [](kvJointId id) { kvWheelJoint_EnableSteering(id, true); } },
		{ "WheelJointSetSteeringHertz", 226, kv_wheelJoint, 12,
		  [](kvJointId id) { kvWheelJoint_SetSteeringHertz(id, 1.0f); } },
		{ "WheelJointSetSteeringDampingRatio", 227, kv_wheelJoint, 12,
		  [](kvJointId id) { kvWheelJoint_SetSteeringDampingRatio(id, 1.0f); } },
		{ "WheelJointSetMaxSteeringTorque", 228, kv_wheelJoint, 12,
		  [](kvJointId id) { kvWheelJoint_SetMaxSteeringTorque(id, 1.0f); } },
		{ "WheelJointEnableSteeringLimit", 229, kv_wheelJoint, 9,
		  [](kvJointId id) { kvWheelJoint_EnableSteeringLimit(id, true); } },
		{ "WheelJointSetSteeringLimits", 230, kv_wheelJoint, 16,
		  [](kvJointId id) { kvWheelJoint_SetSteeringLimits(id, -0.5f, 0.5f); } },
		{ "WheelJointSetTargetSteeringAngle", 231, kv_wheelJoint, 12,
		  [](kvJointId id) { kvWheelJoint_SetTargetSteeringAngle(id, 0.1f); } },
	};
	for (const Setter& setter : setters)
	{
		// Copies of the table entries are captured by value below: the case runs after this loop
		// has ended, when a reference to the loop variable would dangle.
		kvJointType type = setter.type;
		auto set = setter.set;
		cases.push_back(Case{ setter.name, setter.opcode, setter.length, J(type), noSetup,
							  call([&, type, set] { set(j[type]); }), 1 });
	}

	bool seen[256] = {};
	for (const Case& c : cases)
	{
		c.setup();
		// Everything after this position was written by the case's own call, because the setup has
		// already run.
		int32_t from = kvRecording_GetSize(s.recording);
		uint64_t newId = c.call();
		std::vector<Frame> frames = ParseFrames(s.recording, from, kvRecording_GetSize(s.recording));
		// Stops the whole test on a wrong count: the next line reads the first frame, which must
		// exist.
		ASSERT_EQ(frames.size(), c.frameCount) << c.name;
		// The first frame alone is compared in detail; a second one is only counted. For the
		// tagged query the first is the tag record, which is why that case expects opcode 239 and
		// the tag's hash in front.
		const Frame& frame = frames[0];
		EXPECT_EQ(frame.opcode, c.opcode) << c.name;
		EXPECT_EQ(frame.length, c.length) << c.name;
		std::vector<uint8_t> payload = PayloadOf(s.recording, frame);
		std::vector<uint8_t> leading = c.leading();
		ASSERT_GE(payload.size(), leading.size()) << c.name;
		EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + leading.size()), leading) << c.name;
		// A creation cannot know its id beforehand, so the id is written behind the arguments once
		// the object exists; it is read here from the last 8 bytes of the payload.
		if (newId != 0)
		{
			EXPECT_EQ(ReadU64(payload.data(), (int32_t)payload.size() - 8), newId) << c.name << ": the new id last";
		}
		seen[frame.opcode] = true;
	}
	EXPECT_FALSE(kvRecording_HasFailed(s.recording));

	// Every opcode of a call is covered; the lifecycle records 1, 241 and 242 have their own tests.
	int covered = 0;
	// Counts distinct opcodes, so two cases with the same opcode add one. World calls use 2 to 14
	// and 128, bodies 16, 17 and 32 to 58, shapes 64 to 72 and 80 to 97, joints 144 to 231,
	// queries 232 to 239: together 166.
	for (int op = 0; op < 256; ++op)
	{
		covered += seen[op] ? 1 : 0;
	}
	EXPECT_EQ(covered, 14 + 29 + 27 + 88 + 8) << "world, body, shape, joint and query opcodes";
	DestroyScene(&s);
}

TEST_F(RecordingTest, FilterJointRecordHoldsItsDefinitionHeadAndTheNewId)
{
	Scene s = MakeScene();
	kvFilterJointDef def = JointDef(s, kvDefaultFilterJointDef());
	int userData = 0;
	// A real address, so a writer that copied the pointer would put bytes other than zero into the
	// record. An address has no meaning in another process and would make equal runs produce
	// different streams.
	def.base.userData = &userData;
	int32_t from = kvRecording_GetSize(s.recording);
	kvJointId jointId = kvCreateFilterJoint(s.worldId, &def);
	std::vector<Frame> frames = ParseFrames(s.recording, from, kvRecording_GetSize(s.recording));
	ASSERT_EQ(frames.size(), 1u);

	std::vector<uint8_t> expected;
	auto put = [&](const std::vector<uint8_t>& bytes) { expected.insert(expected.end(), bytes.begin(), bytes.end()); };
	// The payload in order: world id, 8 zero bytes for the user data, both bodies, both local
	// frames, five floats and a flag byte, then the new id. That is 4 + 8 + 16 + 56 + 20 + 1 + 8 =
	// 113 bytes, the length the test of every call expects for this record.
	put(Enc(s.worldId));
	put(std::vector<uint8_t>(8, 0));
	put(Enc(s.bodyA));
	put(Enc(s.bodyB));
	put(Bytes(kvTransform_identity));
	put(Bytes(kvTransform_identity));
	put(Bytes(KV_FLT_MAX));
	put(Bytes(KV_FLT_MAX));
	put(Bytes(60.0f));
	put(Bytes(2.0f));
	put(Bytes(kvGetLengthUnitsPerMeter()));
	put({ 0 });
	put(Enc(jointId));
	EXPECT_EQ(frames[0].opcode, 146);
	EXPECT_EQ(PayloadOf(s.recording, frames[0]), expected) << "the user-data pointer is written as zeros";
	DestroyScene(&s);
}

TEST_F(RecordingTest, CallsThatChangeNothingAreStillRecordedWithTheirRawArguments)
{
	Scene s = MakeScene();
	kvJointId revolute = s.joints[kv_revoluteJoint];
	int32_t from = kvRecording_GetSize(s.recording);
	// The limits are passed in reverse. The record keeps 1 and -1 in that order, while the joint
	// swaps them and ends with a lower limit of -1; a replay repeats the call and reaches the same
	// state.
	kvRevoluteJoint_SetLimits(revolute, 1.0f, -1.0f);
	// The NaN makes the engine refuse the velocity, yet the call must appear in the stream.
	// Recording happens on the raw arguments, whatever the engine then does with them.
	kvBody_SetLinearVelocity(s.bodyA, kvVec3{ NAN, 0.0f, 0.0f });
	kvJoint_SetCollideConnected(s.joints[kv_weldJoint], kvJoint_GetCollideConnected(s.joints[kv_weldJoint]));
	std::vector<Frame> frames = ParseFrames(s.recording, from, kvRecording_GetSize(s.recording));
	ASSERT_EQ(frames.size(), 3u);
	const uint8_t* data = kvRecording_GetData(s.recording);
	float lower, upper;
	// The + 8 skips the joint id; the two limits follow it as floats.
	memcpy(&lower, data + frames[0].offset + 8, 4);
	memcpy(&upper, data + frames[0].offset + 12, 4);
	EXPECT_EQ(lower, 1.0f);
	EXPECT_EQ(upper, -1.0f) << "as passed, although the joint stores them ordered";
	EXPECT_EQ(kvRevoluteJoint_GetLowerLimit(revolute), -1.0f);
	EXPECT_EQ(frames[1].opcode, 33) << "a refused velocity";
	EXPECT_EQ(frames[2].opcode, 156) << "a flag that already has the value";
	DestroyScene(&s);
}

TEST_F(RecordingTest, SharedGeometryIsStoredOnce)
{
	Scene s = MakeScene();
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvBoxHull box = kvMakeBoxHull(0.2f, 0.2f, 0.2f);
	int32_t from = kvRecording_GetSize(s.recording);
	// The registry already holds the scene's geometry from the snapshot, so the test looks at the
	// growth and not at the total.
	int32_t entries = s.recording->registry.count;
	kvCreateHullShape(s.bodyA, &shapeDef, &box.base);
	kvCreateHullShape(s.bodyB, &shapeDef, &box.base);
	std::vector<Frame> frames = ParseFrames(s.recording, from, kvRecording_GetSize(s.recording));
	ASSERT_EQ(frames.size(), 2u);
	const uint8_t* data = kvRecording_GetData(s.recording);
	// The 4-byte geometry id comes after the body id and the shape definition. Equal ids in both
	// records mean that the second creation reused the stored hull.
	int32_t geometryAt = 8 + 87;
	EXPECT_EQ(ReadU32(data, frames[0].offset + geometryAt), ReadU32(data, frames[1].offset + geometryAt));
	EXPECT_EQ(s.recording->registry.count, entries + 1);

	// A compound that differs only in its node pointer is the same blob.
	std::vector<uint8_t> moved(s.compound->byteCount);
	memcpy(moved.data(), s.compound, moved.size());
	kvCompound* copy = (kvCompound*)moved.data();
	// The pointer differs between copies of the same compound and must not take part in the
	// comparison; otherwise each load would store the geometry again.
	copy->tree.nodes = nullptr;
	EXPECT_EQ(kvRecInternCompound(s.recording, copy), kvRecInternCompound(s.recording, s.compound));

	// Setting the hull a shape holds already writes nothing.
	kvShapeId held = kvCreateHullShape(s.bodyA, &shapeDef, &box.base);
	// Noted again after the creation, which writes its own record. Setting an equal hull is an
	// exception to the rule that calls without effect are recorded.
	from = kvRecording_GetSize(s.recording);
	kvShape_SetHull(held, &box.base);
	EXPECT_EQ(kvRecording_GetSize(s.recording), from);
	DestroyScene(&s);
}

TEST_F(RecordingTest, RegistryChainsBlobsWithEqualHashes)
{
	kvGeometryRegistry registry = {};
	// Each blob is a fresh allocation that is handed to the registry. The test frees none of them,
	// not even the duplicate that the third call does not store.
	auto blob = [](uint8_t fill) {
		uint8_t* bytes = (uint8_t*)kvAlloc(40);
		memset(bytes, fill, 40);
		return bytes;
	};
	// The three calls pass the same made-up hash of 99, so the bytes alone decide. A registry that
	// trusted the hash would return the first blob for the second and corrupt a recording on a
	// collision.
	int32_t first = kvInternGeometry(&registry, 0, 99, blob(1), 40);
	int32_t second = kvInternGeometry(&registry, 0, 99, blob(2), 40);
	int32_t again = kvInternGeometry(&registry, 1, 99, blob(1), 40);
	EXPECT_EQ(first, 0);
	EXPECT_EQ(second, 1) << "an equal hash with other bytes is a separate entry";
	EXPECT_EQ(again, first) << "equal bytes are found along the chain; the kind is not compared";
	EXPECT_EQ(registry.count, 2);
	// A new entry goes to the front of its chain and links to the older one, so entry 1 points
	// back to entry 0. The third lookup passes entry 1 first and then finds its match.
	EXPECT_EQ(registry.entries[1].next, 0);
	kvFreeRegistry(&registry);
	EXPECT_EQ(registry.count, 0);
}

TEST_F(RecordingTest, TaggedQueriesWriteATagRecordAndInternTheTagOnce)
{
	Scene s = MakeScene();
	kvAABB box = { { -1.0f, 499.0f, -1.0f }, { 1.0f, 501.0f, 1.0f } };
	kvQueryFilter plain = kvDefaultQueryFilter();
	// An empty name with no tag counts as untagged, just like a null name: this query writes no
	// tag record.
	plain.name = "";
	kvQueryFilter tagged = kvDefaultQueryFilter();
	tagged.tag = 5;
	// Longer than the 64 characters a stored tag name keeps, so the entry must hold the shortened
	// form.
	std::string longName(100, 'n');
	kvQueryFilter named = kvDefaultQueryFilter();
	named.name = longName.c_str();

	int32_t from = kvRecording_GetSize(s.recording);
	kvWorld_OverlapAABB(s.worldId, box, plain, AnswerTrue, nullptr);
	kvWorld_OverlapAABB(s.worldId, box, tagged, AnswerTrue, nullptr);
	kvWorld_OverlapAABB(s.worldId, box, tagged, AnswerTrue, nullptr);
	kvWorld_OverlapAABB(s.worldId, box, named, AnswerTrue, nullptr);
	std::vector<Frame> frames = ParseFrames(s.recording, from, kvRecording_GetSize(s.recording));
	std::vector<int> opcodes;
	for (const Frame& f : frames)
	{
		opcodes.push_back(f.opcode);
	}
	// The untagged query is alone, and each of the other three has its tag record (239) directly
	// in front. The record is repeated for the second use of tag 5, while the table behind it
	// keeps that tag once: two entries in all.
	EXPECT_EQ(opcodes, (std::vector<int>{ 232, 239, 232, 239, 232, 239, 232 }));
	ASSERT_EQ(s.recording->tagCount, 2);
	EXPECT_EQ(s.recording->tags[0].tag, 5u);
	EXPECT_EQ(std::string(s.recording->tags[1].name), longName.substr(0, 64));
	DestroyScene(&s);
}

TEST_F(RecordingTest, LockedWorldRecordsNothing)
{
	struct Probe
	{
		kvWorldId worldId;
		kvBodyId bodyId;
		kvJointId jointId;
		kvRecording* recording;
		int32_t before;
		int32_t after;
	};
	Scene s = MakeScene();
	// The callback is a lambda without captures, so it reaches its data through static storage.
	// The assignment below resets it each time the test runs, which a static initializer would
	// not.
	static Probe probe;
	probe = Probe{ s.worldId, s.bodyA, s.joints[kv_weldJoint], s.recording, 0, 0 };
	// The pre-solve callback runs inside the step, with the world locked.
	kvWorld_SetPreSolveCallback(
		s.worldId,
		[](kvShapeId, kvShapeId, kvVec3, kvVec3, void*) {
			// Acts once, on the first contact. A started recording is never empty, so 0 safely
			// means that the callback has not run yet.
			if (probe.before == 0)
			{
				probe.before = kvRecording_GetSize(probe.recording);
				kvWorld_SetContactTuning(probe.worldId, 30.0f, 10.0f, 3.0f);
				kvJoint_SetCollideConnected(probe.jointId, true);
				kvBody_SetType(probe.bodyId, kvBodyType_dynamic);
				kvWorld_OverlapAABB(probe.worldId, kvAABB{ { -1, -1, -1 }, { 1, 1, 1 } }, kvDefaultQueryFilter(),
									AnswerTrue, nullptr);
				// A step inside a step. Like the calls above it must return without a record,
				// because the world is locked by the outer one.
				kvWorld_Step(probe.worldId, 1.0f / 60.0f, 4);
				probe.after = kvRecording_GetSize(probe.recording);
			}
			return true;
		},
		nullptr);
	// The callback needs both this flag on the shape and a contact. The floor's top is at y =
	// -0.5; with its centre at -0.1 and a radius of 0.5 the sphere reaches down to -0.6 and
	// overlaps the floor by 0.1.
	kvShape_EnablePreSolveEvents(s.sphere, true);
	kvBody_SetTransform(s.bodyA, kvVec3{ 0.0f, -0.1f, 0.0f }, kvQuat_identity);
	kvWorld_Step(s.worldId, 1.0f / 60.0f, 4);
	// Guards against a test that passes without testing: had there been no contact, both sizes
	// would be 0 and equal.
	ASSERT_NE(probe.before, 0) << "the pre-solve callback ran";
	EXPECT_EQ(probe.after, probe.before);
	DestroyScene(&s);
}

// Queries answer the same with and without a recorder, and their records hold what they saw.

struct Seen
{
	// What a caller's callbacks received, in the order of the calls, so that a changed order shows
	// as a difference as well.
	std::vector<uint64_t> shapes;
	// A flat list whose meaning depends on the collector: a cast appends the fraction and the hit
	// point's x, a plane query the offset of each plane.
	std::vector<float> fractions;
	// Counted by casts only; overlap and plane queries leave it at 0.
	int calls = 0;
};

bool CollectOverlap(kvShapeId shapeId, void* context)
{
	Seen* seen = (Seen*)context;
	seen->shapes.push_back(kvStoreShapeId(shapeId));
	return true;
}

float CollectCast(kvShapeId shapeId, kvVec3 point, kvVec3, float fraction, uint64_t, int32_t, int32_t, void* context)
{
	Seen* seen = (Seen*)context;
	seen->shapes.push_back(kvStoreShapeId(shapeId));
	seen->fractions.push_back(fraction);
	seen->fractions.push_back(point.x);
	seen->calls += 1;
	// Clip to the hit, so later trees start from it.
	return fraction;
}

bool CollectPlanes(kvShapeId shapeId, const kvPlaneResult* planes, int32_t count, void* context)
{
	Seen* seen = (Seen*)context;
	seen->shapes.push_back(kvStoreShapeId(shapeId));
	for (int32_t i = 0; i < count; ++i)
	{
		seen->fractions.push_back(planes[i].plane.offset);
	}
	return true;
}

struct QueryAnswers
{
	// One entry for each query with a callback, in the order of RunQueries: box overlap, shape
	// overlap, ray cast, shape cast, mover cast and mover planes. The closest-ray query has no
	// callback and fills closest instead.
	std::vector<Seen> seen;
	std::vector<kvTreeStats> stats;
	kvRayResult closest;
	float moverFraction;
};

QueryAnswers RunQueries(kvWorldId worldId)
{
	QueryAnswers answers = {};
	answers.seen.resize(6);
	kvQueryFilter filter = kvDefaultQueryFilter();
	// With a tag and a name on the filter, each of the seven queries writes a tag record when a
	// recorder is attached.
	filter.tag = 3;
	filter.name = "probe";
	kvAABB box = { { -3.0f, -2.0f, -3.0f }, { 3.0f, 3.0f, 3.0f } };
	// The cast starts above the dynamic sphere and runs 8 units down to y = -4, so it passes
	// through the sphere's place and the floor below it.
	kvVec3 origin = { 0.0f, 4.0f, 0.1f };
	kvVec3 down = { 0.1f, -8.0f, 0.0f };
	kvVec3 point = kvVec3_zero;
	kvShapeProxy proxy = { &point, 1, 0.3f };
	kvCapsule mover = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.5f, 0.0f }, 0.3f };
	// The floor's top is at y = -0.5. At -0.3 the lower end of the capsule, with radius 0.3,
	// reaches -0.6 and so sinks 0.1 into the floor; the shape overlap at the same place touches it
	// as well.
	kvVec3 moverAt = { 5.0f, -0.3f, 5.0f };
	answers.stats.push_back(kvWorld_OverlapAABB(worldId, box, filter, CollectOverlap, &answers.seen[0]));
	answers.stats.push_back(kvWorld_OverlapShape(worldId, moverAt, &proxy, filter, CollectOverlap, &answers.seen[1]));
	answers.stats.push_back(kvWorld_CastRay(worldId, origin, down, filter, CollectCast, &answers.seen[2]));
	answers.stats.push_back(kvWorld_CastShape(worldId, origin, &proxy, down, filter, CollectCast, &answers.seen[3]));
	answers.closest = kvWorld_CastRayClosest(worldId, origin, down, filter);
	answers.moverFraction =
		kvWorld_CastMover(worldId, origin, &mover, down, filter, CollectOverlap, &answers.seen[4]);
	kvWorld_CollideMover(worldId, moverAt, &mover, filter, CollectPlanes, &answers.seen[5]);
	return answers;
}

void ExpectSameAnswers(const QueryAnswers& a, const QueryAnswers& b)
{
	// Floats are compared exactly. Recording only observes a query, so a result that differs in
	// the last bit already means that the recorder changed the search.
	for (size_t i = 0; i < a.seen.size(); ++i)
	{
		EXPECT_EQ(a.seen[i].shapes, b.seen[i].shapes) << "query " << i;
		EXPECT_EQ(a.seen[i].fractions, b.seen[i].fractions) << "query " << i;
	}
	for (size_t i = 0; i < a.stats.size(); ++i)
	{
		EXPECT_EQ(a.stats[i].nodeVisits, b.stats[i].nodeVisits) << "query " << i;
		EXPECT_EQ(a.stats[i].leafVisits, b.stats[i].leafVisits) << "query " << i;
	}
	EXPECT_EQ(kvStoreShapeId(a.closest.shapeId), kvStoreShapeId(b.closest.shapeId));
	// Compares the 12 bytes of the vector, which is stricter than comparing values: it also tells
	// 0 from -0.
	EXPECT_EQ(memcmp(&a.closest.point, &b.closest.point, 12), 0);
	EXPECT_EQ(memcmp(&a.closest.normal, &b.closest.normal, 12), 0);
	EXPECT_EQ(a.closest.fraction, b.closest.fraction);
	EXPECT_EQ(a.closest.hit, b.closest.hit);
	EXPECT_EQ(a.closest.treeStats.nodeVisits, b.closest.treeStats.nodeVisits);
	EXPECT_EQ(a.moverFraction, b.moverFraction);
}

TEST_F(RecordingTest, QueriesAnswerTheSameWhileRecorded)
{
	Scene s = MakeScene();
	kvWorld_Step(s.worldId, 1.0f / 60.0f, 4);
	// MakeScene has started the recording, so it is stopped here to get a first set of answers
	// without a recorder. No step runs between the two sets, and the world is the same for both.
	kvWorld_StopRecording(s.worldId);
	QueryAnswers plain = RunQueries(s.worldId);
	// Two empty results would be equal as well. These checks make sure that the overlap, the ray,
	// the planes and the closest hit have something to compare.
	ASSERT_FALSE(plain.seen[0].shapes.empty());
	ASSERT_FALSE(plain.seen[2].shapes.empty());
	ASSERT_FALSE(plain.seen[5].shapes.empty());
	ASSERT_TRUE(plain.closest.hit);

	ASSERT_TRUE(kvWorld_StartRecording(s.worldId, s.recording));
	int32_t from = kvRecording_GetSize(s.recording);
	QueryAnswers recorded = RunQueries(s.worldId);
	ExpectSameAnswers(plain, recorded);

	// Each query follows its tag record and counts the callbacks its caller saw.
	std::vector<Frame> frames = ParseFrames(s.recording, from, kvRecording_GetSize(s.recording));
	// Seven queries with a tag record each. Record 2 * i is the tag of query i, and record 2 * i +
	// 1 the query itself.
	ASSERT_EQ(frames.size(), 14u);
	const uint8_t* data = kvRecording_GetData(s.recording);
	const uint8_t opcodes[] = { 232, 233, 234, 235, 236, 237, 238 };
	for (int i = 0; i < 7; ++i)
	{
		EXPECT_EQ(frames[2 * i].opcode, 239);
		EXPECT_EQ(ReadU64(data, frames[2 * i].offset), kvHashQueryTag(3, "probe"));
		EXPECT_EQ(frames[2 * i + 1].opcode, opcodes[i]);
	}
	const Frame& overlap = frames[1];
	// The callback count follows the arguments: world id 4, box 24 and filter 16 put it at 44.
	// Each entry after it takes 9 bytes, the shape id and the answer, and the tree statistics fill
	// the last 8.
	uint32_t count = ReadU32(data, overlap.offset + 4 + 24 + 16);
	EXPECT_EQ(count, recorded.seen[0].shapes.size());
	EXPECT_EQ(overlap.length, 4 + 24 + 16 + 4 + 9 * (int32_t)count + 8);
	kvTreeStats stats;
	memcpy(&stats, data + overlap.offset + overlap.length - 8, 8);
	EXPECT_EQ(stats.nodeVisits, recorded.stats[0].nodeVisits);
	// Third query, so record 2 * 2 + 1 = 5. The origin and the translation take 24 bytes, as the
	// box did, and the count is at the same place.
	const Frame& ray = frames[5];
	EXPECT_EQ(ReadU32(data, ray.offset + 4 + 24 + 16), (uint32_t)recorded.seen[2].calls);
	// The closest-ray record has no count and no entries. Its result comes straight after the
	// filter and starts with the shape id.
	const Frame& closest = frames[9];
	EXPECT_EQ(ReadU64(data, closest.offset + 4 + 24 + 16), kvStoreShapeId(recorded.closest.shapeId));
	DestroyScene(&s);
}

float StopAtFirstHit(kvShapeId, kvVec3, kvVec3, float, uint64_t, int32_t, int32_t, void*)
{
	return 0.0f;
}

TEST_F(RecordingTest, QueryRecordsHoldEveryCallbackWithItsAnswer)
{
	Scene s = MakeScene();
	kvQueryFilter filter = kvDefaultQueryFilter();
	kvCapsule mover = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.5f, 0.0f }, 0.3f };
	const uint8_t* data = nullptr;
	// Runs after each query and expects a single frame. The data pointer is fetched anew each
	// time, because an append may have moved the buffer. The check inside is a non-fatal one,
	// since a fatal one cannot be used in a function that returns a value; an empty frame stands
	// in when nothing was written.
	auto lastFrame = [&](int32_t from) {
		std::vector<Frame> frames = ParseFrames(s.recording, from, kvRecording_GetSize(s.recording));
		data = kvRecording_GetData(s.recording);
		EXPECT_EQ(frames.size(), 1u);
		return frames.empty() ? Frame{} : frames.back();
	};

	// A cast stopped at its first hit: one entry, ending with the callback's 0.
	int32_t from = kvRecording_GetSize(s.recording);
	kvWorld_CastRay(s.worldId, kvVec3{ 0.0f, 4.0f, 0.0f }, kvVec3{ 0.0f, -8.0f, 0.0f }, filter, StopAtFirstHit,
					nullptr);
	Frame cast = lastFrame(from);
	ASSERT_EQ(ReadU32(data, cast.offset + 44), 1u);
	// A cast entry stores the callback's arguments and then its answer: 8 + 12 + 12 + 4 + 8 + 4 +
	// 4 = 52 bytes and the returned float, 56 together. Before it are 44 bytes of arguments and
	// the count, after it 8 bytes of statistics.
	ASSERT_EQ(cast.length, 48 + 56 + 8);
	float answer;
	memcpy(&answer, data + cast.offset + 48 + 52, 4);
	EXPECT_EQ(answer, 0.0f);

	// A mover cast without a callback: every shape the engine offered was answered true.
	from = kvRecording_GetSize(s.recording);
	kvWorld_CastMover(s.worldId, kvVec3{ 0.0f, 3.0f, 0.0f }, &mover, kvVec3{ 0.0f, -5.0f, 0.0f }, filter, nullptr,
					  nullptr);
	Frame moverCast = lastFrame(from);
	// The arguments are world id 4, origin 12, mover 28, translation 12 and filter 16, so the
	// count is at 72 and the entries start at 76. The record ends with the fraction reached, 4
	// bytes, and has no tree statistics.
	uint32_t count = ReadU32(data, moverCast.offset + 72);
	ASSERT_GT(count, 0u);
	ASSERT_EQ(moverCast.length, 76 + 9 * (int32_t)count + 4);
	for (uint32_t i = 0; i < count; ++i)
	{
		EXPECT_EQ(data[moverCast.offset + 76 + 9 * i + 8], 1) << "entry " << i;
	}

	// A mover touching a shape: one plane entry of 13 bytes and 28 per plane.
	from = kvRecording_GetSize(s.recording);
	kvWorld_CollideMover(s.worldId, kvVec3{ 5.0f, -0.3f, 5.0f }, &mover, filter, AnswerPlanes, nullptr);
	Frame planes = lastFrame(from);
	// Without a translation the count is at 60. The entry begins at 64 with the shape id, followed
	// by the number of planes at + 8, the planes and the answer byte: 8 + 4 + 1 = 13 bytes besides
	// the planes.
	ASSERT_EQ(ReadU32(data, planes.offset + 60), 1u);
	uint32_t planeCount = ReadU32(data, planes.offset + 64 + 8);
	ASSERT_GT(planeCount, 0u);
	EXPECT_EQ(planes.length, 64 + 13 + 28 * (int32_t)planeCount);
	DestroyScene(&s);
}

TEST_F(RecordingTest, QueryStoppingItsRecordingFromItsCallbackLeavesNoCapture)
{
	Scene s = MakeScene();
	// Static, since the lambda has no captures and its context pointer is already taken by the
	// call counter.
	static kvWorldId worldId;
	worldId = s.worldId;
	kvAABB box = { { -3.0f, -2.0f, -3.0f }, { 3.0f, 3.0f, 3.0f } };
	int calls = 0;
	kvWorld_OverlapAABB(
		s.worldId, box, kvDefaultQueryFilter(),
		[](kvShapeId, void* context) {
			if ((*(int*)context)++ == 0)
			{
				kvWorld_StopRecording(worldId);
			}
			return true;
		},
		&calls);
	// The box holds several shapes, and the query goes on to the others after its recording has
	// stopped. Those later callbacks are the ones that must not touch the finished stream.
	EXPECT_GT(calls, 1);
	EXPECT_EQ(s.recording->world, nullptr);
	int32_t size = kvRecording_GetSize(s.recording);
	int32_t registryOffset = (int32_t)ReadI64(kvRecording_GetData(s.recording), 32);
	std::vector<Frame> frames = ParseFrames(s.recording, FramesStart(s.recording), registryOffset);
	ASSERT_FALSE(frames.empty());
	// The interrupted query has no record at all: its entries are gathered to one side and
	// committed when the query ends, and by then the recording is closed.
	EXPECT_EQ(frames.back().opcode, 1) << "nothing after the end record";
	EXPECT_GT(size, registryOffset);

	// Stopped and started again inside the callback: the old capture does not reach the new stream.
	calls = 0;
	kvWorld_StartRecording(s.worldId, s.recording);
	int32_t restarted = kvRecording_GetSize(s.recording);
	static kvRecording* recording;
	recording = s.recording;
	kvWorld_OverlapAABB(
		s.worldId, box, kvDefaultQueryFilter(),
		[](kvShapeId, void* context) {
			if ((*(int*)context)++ == 0)
			{
				// Stops and restarts the same recording on the same world. When the query ends, a
				// recorder is attached again and even has the same address, so comparing pointers
				// is not enough to see that the capture belongs to the earlier session.
				kvWorld_StopRecording(worldId);
				kvWorld_StartRecording(worldId, recording);
			}
			return true;
		},
		&calls);
	// The restart rewrites the stream from the beginning, and the world has not changed, so an
	// equal size means that nothing was added by the query.
	EXPECT_EQ(kvRecording_GetSize(s.recording), restarted) << "only the new header, snapshot and start hash";
	DestroyScene(&s);
	// The fixture checks that every side buffer was freed.
}

// Lifecycle

TEST_F(RecordingTest, StartIsRefusedForStaleWorldsAndSecondAttachments)
{
	LogCapture log;
	kvWorldId first = MakeWorld();
	kvWorldId second = MakeWorld();
	kvRecording* recording = kvCreateRecording(0);
	kvRecording* other = kvCreateRecording(0);

	EXPECT_FALSE(kvWorld_StartRecording(first, nullptr));
	ASSERT_TRUE(kvWorld_StartRecording(first, recording));
	// Counted after the first, null attempt and the successful start, so the check below covers
	// just the two refusals, one line each.
	size_t lines = log.Count();
	EXPECT_FALSE(kvWorld_StartRecording(first, other)) << "the world records already";
	EXPECT_FALSE(kvWorld_StartRecording(second, recording)) << "the recording is attached already";
	EXPECT_EQ(log.Count(), lines + 2);
	// World ids count from 1 and slots from 0, hence the - 1. The refused start must not leave the
	// second world pointing at a recording that belongs to the first.
	EXPECT_EQ(kvGetWorld(second.index1 - 1)->recorder, nullptr);

	ASSERT_TRUE(kvWorld_StopRecording(first));
	EXPECT_FALSE(kvWorld_StopRecording(first)) << "a second stop writes nothing";
	int32_t size = kvRecording_GetSize(recording);
	EXPECT_FALSE(kvWorld_StopRecording(first));
	EXPECT_EQ(kvRecording_GetSize(recording), size);

	// A destroyed world's id must not reach the world that takes its slot.
	kvDestroyWorld(first);
	kvWorldId reused = MakeWorld();
	// The rest means something only if the new world really took the freed slot. The old id then
	// has the right index, and just its generation tells the two worlds apart.
	ASSERT_EQ(reused.index1, first.index1);
	EXPECT_FALSE(kvWorld_StartRecording(first, recording));
	EXPECT_EQ(kvGetWorld(reused.index1 - 1)->recorder, nullptr);

	// Destroying a recording detaches it: the world records nothing more and steps on.
	ASSERT_TRUE(kvWorld_StartRecording(second, other));
	kvDestroyRecording(other);
	EXPECT_EQ(kvGetWorld(second.index1 - 1)->recorder, nullptr);
	kvWorld_Step(second, 1.0f / 60.0f, 4);
	EXPECT_FALSE(kvWorld_StopRecording(second));

	kvDestroyRecording(recording);
	kvDestroyWorld(second);
	kvDestroyWorld(reused);
}

TEST_F(RecordingTest, DestroyingARecordedWorldCompletesItsRecording)
{
	kvWorldId worldId = MakeWorld();
	kvRecording* recording = kvCreateRecording(0);
	ASSERT_TRUE(kvWorld_StartRecording(worldId, recording));
	kvWorld_Step(worldId, 1.0f / 60.0f, 4);
	// No explicit stop: destroying the world has to write the end record and the registry itself,
	// while the recording stays with its owner.
	kvDestroyWorld(worldId);
	int32_t registryOffset = (int32_t)ReadI64(kvRecording_GetData(recording), 32);
	// The registry offset is filled in when a recording is completed, so a value above 0 shows
	// that it was finished.
	ASSERT_GT(registryOffset, 0);
	std::vector<Frame> frames = ParseFrames(recording, FramesStart(recording), registryOffset);
	ASSERT_GE(frames.size(), 2u);
	EXPECT_EQ(frames.back().opcode, 1);
	// The world's memory may be used for something else now, so the recording must not keep a
	// pointer to it.
	EXPECT_EQ(recording->world, nullptr);
	kvDestroyRecording(recording);
}

// Files

std::string TempPath(const char* name)
{
	// The process id keeps test processes that run at the same time from sharing a file.
	return std::string("/tmp/kelvo_recording_") + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
	// A file that cannot be opened gives an empty vector, which fails the comparison with a real
	// recording.
	std::vector<uint8_t> bytes;
	FILE* file = fopen(path.c_str(), "rb");
	if (file != nullptr)
	{
		// An int and not a byte, so that EOF stays distinct from the byte 0xFF.
		int c;
		while ((c = fgetc(file)) != EOF)
		{
			bytes.push_back((uint8_t)c);
		}
		fclose(file);
	}
	return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
	FILE* file = fopen(path.c_str(), "wb");
	fwrite(bytes.data(), 1, bytes.size(), file);
	fclose(file);
}

bool Exists(const std::string& path)
{
	struct stat info;
	return stat(path.c_str(), &info) == 0;
}

TEST_F(RecordingTest, SavedAndLoadedRecordingIsByteIdentical)
{
	Scene s = MakeScene();
	for (int i = 0; i < 10; ++i)
	{
		kvWorld_Step(s.worldId, 1.0f / 60.0f, 4);
	}
	// Adds query and tag records, so the saved stream has more in it than steps.
	RunQueries(s.worldId);
	ASSERT_TRUE(kvWorld_StopRecording(s.worldId));
	std::string path = TempPath("saved.kvrc");
	// Puts a file of another size in the way, so the save has to replace existing content and not
	// merely create a file.
	WriteFile(path, std::vector<uint8_t>(10, 1));
	ASSERT_TRUE(kvSaveRecordingToFile(s.recording, path.c_str()));
	// The bytes are written under the name with .part first and then renamed to the final one;
	// after a success the temporary name must be gone.
	EXPECT_FALSE(Exists(path + ".part"));

	kvRecording* loaded = kvLoadRecordingFromFile(path.c_str());
	ASSERT_NE(loaded, nullptr);
	std::vector<uint8_t> original(kvRecording_GetData(s.recording),
								  kvRecording_GetData(s.recording) + kvRecording_GetSize(s.recording));
	const uint8_t* loadedData = kvRecording_GetData(loaded);
	EXPECT_EQ(std::vector<uint8_t>(loadedData, loadedData + kvRecording_GetSize(loaded)), original);
	EXPECT_EQ(ReadFile(path), original) << "the old file was replaced whole";

	// Saved again from the loaded copy: the same bytes.
	std::string again = TempPath("again.kvrc");
	ASSERT_TRUE(kvSaveRecordingToFile(loaded, again.c_str()));
	EXPECT_EQ(ReadFile(again), original);
	kvDestroyRecording(loaded);
	remove(path.c_str());
	remove(again.c_str());
	DestroyScene(&s);
}

TEST_F(RecordingTest, FilesThatAreNotRecordingsAreRefused)
{
	std::vector<uint8_t> header(48, 0);
	// The smallest file that loads: 48 bytes with the magic in front and zeros for the rest.
	// Dropping one byte or changing one letter of the magic must each cause a refusal.
	memcpy(header.data(), "KVRC", 4);
	struct Case
	{
		const char* name;
		std::vector<uint8_t> bytes;
		bool loads;
	};
	std::vector<uint8_t> wrongMagic = header;
	wrongMagic[3] = 'X';
	const Case cases[] = {
		{ "47 bytes", std::vector<uint8_t>(header.begin(), header.end() - 1), false },
		{ "wrong magic", wrongMagic, false },
		{ "a bare header", header, true },
	};
	LogCapture log;
	std::string path = TempPath("load.kvrc");
	for (const Case& c : cases)
	{
		WriteFile(path, c.bytes);
		size_t lines = log.Count();
		kvRecording* recording = kvLoadRecordingFromFile(path.c_str());
		EXPECT_EQ(recording != nullptr, c.loads) << c.name;
		// The count is compared per file, so a refusal without a message and a message on success
		// both fail.
		EXPECT_EQ(log.Count() - lines, c.loads ? 0u : 1u) << c.name << ": one line for a refusal";
		if (recording != nullptr)
		{
			EXPECT_EQ(kvRecording_GetSize(recording), 48) << c.name;
			kvDestroyRecording(recording);
		}
	}
	remove(path.c_str());
	EXPECT_EQ(kvLoadRecordingFromFile(TempPath("missing.kvrc").c_str()), nullptr);
	EXPECT_EQ(kvLoadRecordingFromFile(nullptr), nullptr);
}

TEST_F(RecordingTest, FailedSaveIsReportedAndLeavesNoPartialFile)
{
	LogCapture log;
	kvRecording* recording = kvCreateRecording(0);
	// Gives the recording 4 bytes to write; it was never attached to a world.
	kvRecW_U32(&recording->buffer, 1);

	std::string directory = TempPath("directory");
	// An existing directory takes the place of the target. The temporary file beside it can be
	// written, so the failure comes at the rename, the last step, and the temporary file has to be
	// removed again.
	mkdir(directory.c_str(), 0700);
	EXPECT_FALSE(kvSaveRecordingToFile(recording, directory.c_str())) << "the rename onto a directory fails";
	EXPECT_FALSE(Exists(directory + ".part"));
	EXPECT_FALSE(kvSaveRecordingToFile(recording, (directory + "/missing/file").c_str())) << "cannot open";
	EXPECT_FALSE(kvSaveRecordingToFile(nullptr, directory.c_str()));
	EXPECT_FALSE(kvSaveRecordingToFile(recording, nullptr));
	// One line for each of the four refused saves: the failed rename, the missing parent
	// directory, the null recording and the null path.
	EXPECT_EQ(log.Count(), 4u);
	rmdir(directory.c_str());
	kvDestroyRecording(recording);
}

// A recording that fails

TEST_F(RecordingTest, RecordTooLongForItsFrameFailsTheRecording)
{
	kvWorldId worldId = MakeWorld();
	kvRecording* recording = kvCreateRecording(0);
	ASSERT_TRUE(kvWorld_StartRecording(worldId, recording));
	int32_t before = kvRecording_GetSize(recording);
	{
		LogCapture log;
		// One byte more than a frame may carry. The length field has 24 bits, so a larger value
		// would be cut and a reader would lose its place in the stream.
		std::vector<uint8_t> payload(KV_REC_MAX_PAYLOAD + 1, 7);
		kvRecCommitRecord(recording, 200, payload.data(), (int32_t)payload.size());
		EXPECT_EQ(log.Count(), 1u);
	}
	EXPECT_TRUE(kvRecording_HasFailed(recording));
	EXPECT_EQ(kvRecording_GetSize(recording), before) << "dropped whole, not cut";

	// Sticky: later records are dropped, stop and save report the failure.
	kvWorld_SetGravity(worldId, kvVec3{ 0.0f, -1.0f, 0.0f });
	EXPECT_EQ(kvRecording_GetSize(recording), before);
	// The stop reports the failure but still detaches the recording, so the world is free to be
	// recorded again.
	EXPECT_FALSE(kvWorld_StopRecording(worldId));
	EXPECT_EQ(recording->world, nullptr);
	{
		LogCapture log;
		EXPECT_FALSE(kvSaveRecordingToFile(recording, TempPath("failed.kvrc").c_str()));
	}
	// A failed recording is refused before the file is created, so nothing under that name could
	// be mistaken for a complete one.
	EXPECT_FALSE(Exists(TempPath("failed.kvrc")));

	// A restart begins a whole recording again.
	ASSERT_TRUE(kvWorld_StartRecording(worldId, recording));
	EXPECT_FALSE(kvRecording_HasFailed(recording));
	EXPECT_TRUE(kvWorld_StopRecording(worldId));
	kvDestroyRecording(recording);
	kvDestroyWorld(worldId);
}

TEST_F(RecordingTest, QueryRecordTooLongForItsFrameFailsTheRecording)
{
	// There is no world here: the side buffer is filled by hand, as no practical query would
	// produce this many entries.
	kvRecording* recording = kvCreateRecording(0);
	kvRecQuery query = {};
	kvRecQueryBegin(&query, nullptr, 5, nullptr);
	std::vector<uint8_t> payload(KV_REC_MAX_PAYLOAD + 1, 3);
	kvRecBufAppend(&query.buffer, payload.data(), (int32_t)payload.size());
	{
		LogCapture log;
		kvRecQueryCommit(recording, 232, &query);
	}
	EXPECT_TRUE(kvRecording_HasFailed(recording));
	// The tag record is written together with its query. A tag without the query it announces
	// would attach itself to the next query in the stream.
	EXPECT_EQ(kvRecording_GetSize(recording), 0) << "neither the tag nor the query record";
	EXPECT_EQ(query.buffer.data, nullptr) << "the side buffer is freed";
	kvDestroyRecording(recording);
}

TEST_F(RecordingTest, GrowthPastTheLargestBlockFailsWithoutWriting)
{
	LogCapture log;
	// A buffer claiming nearly 2 GiB: the growth is refused before anything is allocated or written.
	kvRecBuf huge = {};
	// The size is 15 below INT32_MAX, so 64 more bytes would pass it by 49. Nothing of that size
	// is allocated: the data pointer is null, and any write through it would crash the test.
	huge.size = 0x7FFFFFF0;
	uint8_t bytes[64] = {};
	kvRecBufAppend(&huge, bytes, 64);
	EXPECT_EQ(huge.failed, 1);
	EXPECT_EQ(huge.data, nullptr);
	EXPECT_EQ(huge.size, 0x7FFFFFF0);
	// One byte would still fit the 32-bit size, so only the failed flag can refuse it. Without
	// that rule a stream could go on after a gap.
	kvRecBufAppend(&huge, bytes, 1);
	EXPECT_EQ(huge.size, 0x7FFFFFF0) << "sticky";

	kvRecBuf measured = {};
	// A counting buffer adds up lengths without storing anything, so no allocation limits it and
	// the overflow check has to work on the size alone: INT32_MAX - 2 plus 4 is 2 too many.
	measured.countOnly = 1;
	measured.size = INT32_MAX - 2;
	kvRecBufAppend(&measured, bytes, 4);
	EXPECT_EQ(measured.failed, 1);
	EXPECT_EQ(measured.size, INT32_MAX - 2);
	// One line for the first failure of each buffer. The append to the buffer that had already
	// failed adds none.
	EXPECT_EQ(log.Count(), 2u);

	// The largest size is refused as an initial capacity as well, with a null result instead of a
	// recording without a buffer.
	EXPECT_EQ(kvCreateRecording(INT32_MAX), nullptr);
}

} // namespace
