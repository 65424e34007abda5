// Internal interface of the hull component: the builder's scratch sizing and the block layout.
#pragma once

#include "kelvo/hull.h"
#include "core/hash_map.h"
#include "core/timer.h"

// Hulls keyed by content: two blocks with equal bytes are one key. The map borrows its keys.
KV_HASH_MAP(kvHullMap, const kvHull*, int32_t, kvHashHullData, kvCompareHullData)

// Capacities (entries) and byte offsets of the builder's arrays inside its one scratch block.
// Computed in 64 bits so that huge point counts cannot wrap.
typedef struct kvHullWorkSizes
{
	int64_t vertexCapacity;
	int64_t edgeCapacity;
	int64_t faceCapacity;
	int64_t horizonCapacity;
	int64_t newFaceCapacity;
	int64_t absorbedCapacity;
	int64_t stackCapacity;
	int64_t pointCapacity;

	int64_t vertexOffset;
	int64_t edgeOffset;
	int64_t faceOffset;
	int64_t horizonOffset;
	int64_t newFaceOffset;
	int64_t absorbedOffset;
	int64_t stackOffset;
	int64_t pointOffset;

	int64_t totalSize;
} kvHullWorkSizes;

// pointCount n and the clamped maximum vertex count m (4..128).
kvHullWorkSizes kvComputeHullWorkSizes(int64_t pointCount, int32_t maxVertexCount);

// The builder proper: count > 3, m already clamped to 4..128, and the scratch arrays sized by
// the given capacities. kvCreateHull passes kvComputeHullWorkSizes(count, m).
kvHull* kvBuildHull(const kvVec3* points, int32_t count, int32_t maxVertexCount, const kvHullWorkSizes* sizes);

// Newell plane of a polygon given by its vertices in loop order, with its area and vertex mean;
// false when the normal sum has zero length.
bool kvComputeNewellPlane(kvPlane* plane, float* area, kvVec3* centroid, const kvVec3* loop, int32_t count);

// Array offsets of a builder block with V vertices, E half edges and F faces; returns the byte count.
typedef struct kvHullLayout
{
	int32_t vertexEdgeOffset;
	int32_t pointOffset;
	int32_t edgeOffset;
	int32_t planeOffset;
	int32_t faceEdgeOffset;
	int32_t soaPointOffset;
	int32_t soaNormalOffset;
	int32_t byteCount;
} kvHullLayout;

kvHullLayout kvComputeHullLayout(int32_t vertexCount, int32_t edgeCount, int32_t faceCount);

// A hull block of byteCount readable bytes that every query can read safely: the stored size is
// byteCount, every array lies inside, the topology closes (so every walk ends) and every number a
// query reads is finite.
bool kvIsValidHullBlock(const kvHull* hull, int64_t byteCount);

// Sets the content hash of a finished block: hash field read as zero, 0 stored as 1.
void kvStoreHullHash(kvHull* hull);
