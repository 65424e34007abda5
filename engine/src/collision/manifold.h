// Working manifolds every collision routine fills, feature-pair ids, the separating-axis cache of
// hull pairs, and the clipping routines the face-based routines share.
#pragma once

#include "kelvo/collision.h"
#include "kelvo/manifold.h"

#include <stddef.h>
#include <stdint.h>

// Four bytes, lowest first: owner of the first feature (0 shape A, 1 shape B), its index, owner of
// the second feature, its index. Only compared for equality, so a feature combination keeps its
// number from one step to the next.
typedef uint32_t kvFeaturePair;

typedef struct kvLocalManifoldPoint
{
	// Shape A's frame, midway between the two surfaces.
	kvVec3 point;
	// Negative means overlap.
	float separation;
	// kvFeaturePair as built, not yet reversed.
	uint32_t id;
	int32_t triangleIndex;
} kvLocalManifoldPoint;

static_assert(sizeof(kvLocalManifoldPoint) == 24);
static_assert(offsetof(kvLocalManifoldPoint, separation) == 12);
static_assert(offsetof(kvLocalManifoldPoint, id) == 16);
static_assert(offsetof(kvLocalManifoldPoint, triangleIndex) == 20);

// Filled in shape A's frame. The caller zero-fills it and owns the point buffer; a routine that
// finds nothing leaves pointCount at 0.
typedef struct kvLocalManifold
{
	// Unit, from A towards B.
	kvVec3 normal;
	kvLocalManifoldPoint* points;
	int32_t pointCount;
} kvLocalManifold;

static_assert(sizeof(kvLocalManifold) == 32);
static_assert(offsetof(kvLocalManifold, points) == 16);
static_assert(offsetof(kvLocalManifold, pointCount) == 24);

typedef struct kvClipVertex
{
	kvVec3 point;
	// Distance to the reference plane, where the caller uses it.
	float separation;
	kvFeaturePair id;
} kvClipVertex;

static_assert(sizeof(kvClipVertex) == 20);
static_assert(offsetof(kvClipVertex, separation) == 12);
static_assert(offsetof(kvClipVertex, id) == 16);

#define KV_SAT_FACE_A 2
#define KV_SAT_FACE_B 3
#define KV_SAT_EDGES 4

// Last separating or contact axis of a hull pair, kept raw in the contact record.
typedef struct kvSATCache
{
	// Along the cached axis when it was stored.
	float separation;
	// KV_SAT_FACE_A, KV_SAT_FACE_B or KV_SAT_EDGES; anything else holds no axis.
	uint8_t type;
	// Face of A, vertex of A or half edge of A by type.
	uint8_t indexA;
	// Vertex of B, face of B or half edge of B by type.
	uint8_t indexB;
	// 1 when the cached axis was reused this step.
	uint8_t hit;
} kvSATCache;

static_assert(sizeof(kvSATCache) == 8);
static_assert(offsetof(kvSATCache, type) == 4);
static_assert(offsetof(kvSATCache, indexA) == 5);
static_assert(offsetof(kvSATCache, indexB) == 6);
static_assert(offsetof(kvSATCache, hit) == 7);

static inline kvFeaturePair kvMakeFeaturePair(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	return (uint32_t)a | ((uint32_t)b << 8) | ((uint32_t)c << 16) | ((uint32_t)d << 24);
}

// Swaps the two features and exchanges owners 0 and 1, for a contact computed with the roles
// of the shapes exchanged.
static inline kvFeaturePair kvFlipPair(kvFeaturePair pair)
{
	uint8_t a = (uint8_t)(pair & 0xFF);
	uint8_t b = (uint8_t)((pair >> 8) & 0xFF);
	uint8_t c = (uint8_t)((pair >> 16) & 0xFF);
	uint8_t d = (uint8_t)(pair >> 24);
	return kvMakeFeaturePair((uint8_t)(1 - c), d, (uint8_t)(1 - a), b);
}

// The stored id: the pair's bytes reversed.
static inline uint32_t kvStoredPointId(kvFeaturePair pair)
{
	return __builtin_bswap32(pair);
}

// Keeps the part with dot(normal, p) - offset <= 0; in place, returns 0..2.
int32_t kvClipSegment(kvClipVertex segment[2], kvVec3 normal, float offset);

// Clips by every side plane of the hull face; 2 when a segment survives, else 0.
int32_t kvClipSegmentToHullFace(kvClipVertex segment[2], const kvHull* hull, int32_t face);

// One Sutherland-Hodgman pass. out must hold count + 1 vertices.
int32_t kvClipPolygon(kvClipVertex* out, const kvClipVertex* in, int32_t count, uint8_t edgeId, kvPlane clipPlane,
					  kvPlane referencePlane);

// Among the faces around a vertex, the one most anti-parallel to direction (the reference normal
// in the incident hull's frame).
int32_t kvFindIncidentFace(const kvHull* hull, int32_t vertex, kvVec3 direction);
