// Manifold records, feature pairs and the shared clipping routines.
#include "kv_test.h"

#include "collision/manifold.h"

#include <cstring>

class ManifoldTest : public KelvoTest
{
};

static kvClipVertex Vertex(float x, float y, float z, kvFeaturePair id)
{
	kvClipVertex v;
	v.point = { x, y, z };
	v.separation = 0.0f;
	v.id = id;
	return v;
}

static uint8_t Byte(uint32_t id, int32_t i)
{
	return (uint8_t)(id >> (8 * i));
}

TEST_F(ManifoldTest, FeaturePairsFlipAndStoreReversed)
{
	EXPECT_EQ(kvFlipPair(kvMakeFeaturePair(0, 5, 1, 9)), kvMakeFeaturePair(0, 9, 1, 5));
	const kvFeaturePair pairs[] = { kvMakeFeaturePair(0, 5, 1, 9), kvMakeFeaturePair(1, 2, 0, 200),
									kvMakeFeaturePair(0, 0, 0, 0), kvMakeFeaturePair(1, 255, 1, 7) };
	for (kvFeaturePair p : pairs)
	{
		EXPECT_EQ(kvFlipPair(kvFlipPair(p)), p) << std::hex << p;
	}

	uint32_t stored = kvStoredPointId(kvMakeFeaturePair(1, 2, 3, 4));
	EXPECT_EQ(Byte(stored, 0), 4);
	EXPECT_EQ(Byte(stored, 1), 3);
	EXPECT_EQ(Byte(stored, 2), 2);
	EXPECT_EQ(Byte(stored, 3), 1);
}

TEST_F(ManifoldTest, ZeroFilledCacheHoldsNoAxis)
{
	kvSATCache cache;
	memset(&cache, 0, sizeof(cache));
	EXPECT_NE(cache.type, KV_SAT_FACE_A);
	EXPECT_NE(cache.type, KV_SAT_FACE_B);
	EXPECT_NE(cache.type, KV_SAT_EDGES);
}

TEST_F(ManifoldTest, SegmentClipKeepsTheInsidePart)
{
	const kvVec3 up = { 0.0f, 1.0f, 0.0f };
	struct Case
	{
		const char* name;
		float y0, y1;
		int32_t count;
		// Expected order of the output by original end (2 = crossing point).
		int32_t order[2];
	} cases[] = {
		{ "both on the plane", 0.0f, 0.0f, 2, { 0, 1 } },
		{ "one on, one out", 0.0f, 1.0f, 1, { 0, -1 } },
		{ "both inside", -1.0f, -2.0f, 2, { 0, 1 } },
		{ "both outside", 1.0f, 2.0f, 0, { -1, -1 } },
		{ "end 0 out, end 1 in", 1.0f, -1.0f, 2, { 1, 2 } },
		{ "end 0 in, end 1 out", -1.0f, 3.0f, 2, { 0, 2 } },
	};
	for (const Case& c : cases)
	{
		kvClipVertex seg[2] = { Vertex(0.0f, c.y0, 0.0f, 11), Vertex(4.0f, c.y1, 0.0f, 22) };
		kvClipVertex original[2] = { seg[0], seg[1] };
		int32_t count = kvClipSegment(seg, up, 0.0f);
		ASSERT_EQ(count, c.count) << c.name;
		for (int32_t i = 0; i < count; ++i)
		{
			if (c.order[i] < 2)
			{
				EXPECT_EQ(seg[i].id, original[c.order[i]].id) << c.name;
				EXPECT_EQ(seg[i].point.y, original[c.order[i]].point.y) << c.name;
			}
			else
			{
				// The crossing point lies on the plane and names the end that was cut away.
				EXPECT_NEAR(seg[i].point.y, 0.0f, 1e-6f) << c.name;
				kvFeaturePair cut = original[0].point.y > 0.0f ? original[0].id : original[1].id;
				EXPECT_EQ(seg[i].id, cut) << c.name;
			}
		}
	}
}

TEST_F(ManifoldTest, PolygonClipPassCutsAndNamesTheEdge)
{
	// Triangle in the xz plane; ids carry the incident feature in bytes 2 and 3 and 0 and 1.
	kvClipVertex triangle[3] = { Vertex(0.0f, 0.0f, 0.0f, kvMakeFeaturePair(1, 10, 1, 11)),
								 Vertex(2.0f, 0.0f, 0.0f, kvMakeFeaturePair(1, 11, 1, 12)),
								 Vertex(0.0f, 0.0f, 2.0f, kvMakeFeaturePair(1, 12, 1, 10)) };
	kvPlane reference = { { 0.0f, 1.0f, 0.0f }, -0.5f };
	kvClipVertex out[4];

	kvPlane everything = { { 1.0f, 0.0f, 0.0f }, 5.0f };
	ASSERT_EQ(kvClipPolygon(out, triangle, 3, 7, everything, reference), 3);
	for (int32_t i = 0; i < 3; ++i)
	{
		EXPECT_EQ(out[i].id, triangle[i].id);
		EXPECT_TRUE(kvVec3_IsEqual(out[i].point, triangle[i].point));
	}

	kvPlane nothing = { { 1.0f, 0.0f, 0.0f }, -1.0f };
	EXPECT_EQ(kvClipPolygon(out, triangle, 3, 7, nothing, reference), 0);
	EXPECT_EQ(kvClipPolygon(out, triangle, 0, 7, everything, reference), 0);

	// x <= 1 cuts vertex 1 off.
	kvPlane cut = { { 1.0f, 0.0f, 0.0f }, 1.0f };
	ASSERT_EQ(kvClipPolygon(out, triangle, 3, 7, cut, reference), 4);
	EXPECT_EQ(out[0].id, triangle[0].id);
	// Leaving from vertex 0 to vertex 1: (cur byte 0, cur byte 1, 0, edge).
	EXPECT_EQ(out[1].id, kvMakeFeaturePair(1, 11, 0, 7));
	EXPECT_NEAR(out[1].point.x, 1.0f, 1e-6f);
	EXPECT_NEAR(out[1].separation, 0.5f, 1e-6f);
	// Entering from vertex 1 to vertex 2: (0, edge, prev byte 2, prev byte 3).
	EXPECT_EQ(out[2].id, kvMakeFeaturePair(0, 7, 1, 12));
	EXPECT_NEAR(out[2].point.x, 1.0f, 1e-6f);
	EXPECT_EQ(out[3].id, triangle[2].id);
}

TEST_F(ManifoldTest, PolygonClipNeverGrowsPastOneVertexPerPass)
{
	// A zig-zag whose vertices straddle the plane flips sign at every vertex; the output stays
	// within count + 1 entries.
	kvClipVertex zigzag[8];
	for (int32_t i = 0; i < 8; ++i)
	{
		zigzag[i] = Vertex((float)i, 0.0f, (i & 1) ? 1.0f : -1.0f, (uint32_t)i);
	}
	kvClipVertex out[9 + 8];
	for (kvClipVertex& v : out)
	{
		v = Vertex(0.0f, 0.0f, 0.0f, 0xDEADBEEFu);
	}
	kvPlane plane = { { 0.0f, 0.0f, 1.0f }, 0.0f };
	kvPlane reference = { { 0.0f, 1.0f, 0.0f }, 0.0f };
	int32_t count = kvClipPolygon(out, zigzag, 8, 3, plane, reference);
	EXPECT_LE(count, 9);
	for (int32_t i = 9; i < 17; ++i)
	{
		EXPECT_EQ(out[i].id, 0xDEADBEEFu) << "slot " << i << " written";
	}
}
