#include "geometry/hull.h"
#include "geometry/distance.h"

#include "core/core.h"
#include "core/timer.h"

#include <float.h>
#include <string.h>

static inline int32_t kvRoundUp8(int32_t n)
{
	return (n + 7) & ~7;
}

static inline int32_t kvRoundUp4(int32_t n)
{
	return (n + 3) & ~3;
}

// Hull block

kvHullLayout kvComputeHullLayout(int32_t vertexCount, int32_t edgeCount, int32_t faceCount)
{
	kvHullLayout layout;
	layout.vertexEdgeOffset = (int32_t)sizeof(kvHull);
	layout.pointOffset = layout.vertexEdgeOffset + kvRoundUp8(vertexCount);
	layout.edgeOffset = layout.pointOffset + kvRoundUp8(12 * vertexCount);
	layout.planeOffset = layout.edgeOffset + kvRoundUp8(4 * edgeCount);
	layout.faceEdgeOffset = layout.planeOffset + 16 * faceCount;
	layout.soaPointOffset = layout.faceEdgeOffset + kvRoundUp8(faceCount);
	layout.soaNormalOffset = layout.soaPointOffset + 12 * kvRoundUp4(vertexCount);
	layout.byteCount = layout.soaNormalOffset + 12 * kvRoundUp4(faceCount);
	return layout;
}

void kvStoreHullHash(kvHull* hull)
{
	hull->hash = 0;
	uint32_t hash = kvHash(5381, (const uint8_t*)hull, hull->byteCount);
	hull->hash = hash != 0 ? hash : 1;
}

kvHull* kvCloneHull(const kvHull* hull)
{
	if (hull == nullptr)
	{
		return nullptr;
	}
	kvHull* copy = (kvHull*)kvAlloc((size_t)hull->byteCount);
	memcpy(copy, hull, (size_t)hull->byteCount);
	return copy;
}

void kvDestroyHull(kvHull* hull)
{
	if (hull == nullptr)
	{
		return;
	}
	kvFree(hull, hull->byteCount);
}

// Hull block validation

static inline int64_t kvRound4(int64_t n)
{
	return (n + 3) & ~(int64_t)3;
}

// An array of count elements of size bytes at offset, inside a block of byteCount bytes. An offset
// of 0 is an absent array and allowed only when empty.
static bool kvIsArrayInside(int64_t offset, int64_t count, int64_t size, int64_t lowest, int64_t byteCount)
{
	if (count < 0)
	{
		return false;
	}
	if (offset == 0)
	{
		return count == 0;
	}
	return offset >= lowest && offset + count * size <= byteCount;
}

// Every number a query reads is finite, and the box's extent too, so that no query starts from
// an infinity or a NaN.
static bool kvAreHullNumbersFinite(const kvHull* hull)
{
	kvAABB box = hull->aabb;
	if (kvIsValidAABB(box) == false || kvIsValidVec3(kvSub(box.upperBound, box.lowerBound)) == false ||
		!(hull->surfaceArea >= 0.0f) || !(hull->volume >= 0.0f) || !(hull->innerRadius >= 0.0f) ||
		kvIsValidFloat(hull->surfaceArea) == false || kvIsValidFloat(hull->volume) == false ||
		kvIsValidFloat(hull->innerRadius) == false || kvIsValidVec3(hull->centroid) == false ||
		kvIsValidMatrix3(hull->centralInertia) == false)
	{
		return false;
	}
	const kvVec3* points = kvGetHullPoints(hull);
	for (int32_t i = 0; i < hull->vertexCount; ++i)
	{
		if (kvIsValidVec3(points[i]) == false)
		{
			return false;
		}
	}
	const kvPlane* planes = kvGetHullPlanes(hull);
	for (int32_t i = 0; i < hull->faceCount; ++i)
	{
		if (kvIsValidVec3(planes[i].normal) == false || kvIsValidFloat(planes[i].offset) == false)
		{
			return false;
		}
	}
	const float* soaPoints = kvGetHullSoaPoints(hull);
	const float* soaNormals = kvGetHullSoaNormals(hull);
	int64_t soaPointCount = 3 * kvRound4(hull->vertexCount), soaNormalCount = 3 * kvRound4(hull->faceCount);
	for (int64_t i = 0; i < soaPointCount; ++i)
	{
		if (kvIsValidFloat(soaPoints[i]) == false)
		{
			return false;
		}
	}
	for (int64_t i = 0; i < soaNormalCount; ++i)
	{
		if (kvIsValidFloat(soaNormals[i]) == false)
		{
			return false;
		}
	}
	return true;
}

bool kvIsValidHullBlock(const kvHull* hull, int64_t byteCount)
{
	if (byteCount < (int64_t)sizeof(kvHull) || hull->kindTag != KV_HULL_KIND_TAG || hull->byteCount != byteCount)
	{
		return false;
	}
	int64_t V = hull->vertexCount, E = hull->edgeCount, F = hull->faceCount;
	if (V < 1 || V > KV_HULL_MAX_VERTICES || E < 0 || E > KV_HULL_MAX_EDGES || (E & 1) != 0 || F < 1 || F > KV_HULL_MAX_FACES)
	{
		return false;
	}
	const int64_t lowest = (int64_t)sizeof(kvHull);
	if (kvIsArrayInside(hull->vertexEdgeOffset, V, 1, lowest, byteCount) == false ||
		kvIsArrayInside(hull->pointOffset, V, sizeof(kvVec3), lowest, byteCount) == false ||
		kvIsArrayInside(hull->edgeOffset, E, sizeof(kvHullHalfEdge), lowest, byteCount) == false ||
		kvIsArrayInside(hull->planeOffset, F, sizeof(kvPlane), lowest, byteCount) == false ||
		kvIsArrayInside(hull->faceEdgeOffset, F, 1, lowest, byteCount) == false ||
		kvIsArrayInside(hull->soaPointOffset, 3 * kvRound4(V), sizeof(float), lowest, byteCount) == false ||
		kvIsArrayInside(hull->soaNormalOffset, 3 * kvRound4(F), sizeof(float), lowest, byteCount) == false)
	{
		return false;
	}
	// Every array the queries read must be there, 4-byte aligned where it holds floats.
	if (hull->pointOffset == 0 || hull->planeOffset == 0 || hull->edgeOffset == 0 || hull->faceEdgeOffset == 0 ||
		hull->vertexEdgeOffset == 0 || hull->soaPointOffset == 0 || hull->soaNormalOffset == 0 || (hull->pointOffset & 3) != 0 || (hull->planeOffset & 3) != 0 ||
		(hull->soaPointOffset & 3) != 0 || (hull->soaNormalOffset & 3) != 0)
	{
		return false;
	}

	if (kvAreHullNumbersFinite(hull) == false)
	{
		return false;
	}

	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	for (int64_t e = 0; e < E; ++e)
	{
		kvHullHalfEdge edge = edges[e];
		if (edge.next >= E || edge.twin >= E || edge.origin >= V || edge.face >= F || edges[edge.twin].twin != e ||
			edges[edge.twin].origin != edges[edge.next].origin)
		{
			return false;
		}
	}
	const uint8_t* vertexEdges = kvGetHullVertexEdges(hull);
	for (int64_t v = 0; v < V; ++v)
	{
		if (vertexEdges[v] >= E || edges[vertexEdges[v]].origin != v)
		{
			return false;
		}
	}
	// Face loops close, stay on their face and together hold every half edge once, so next is a
	// permutation and every walk around a face or a vertex ends.
	const uint8_t* faceEdges = kvGetHullFaceEdges(hull);
	bool onLoop[KV_HULL_MAX_EDGES] = {};
	int64_t loopEdges = 0;
	for (int64_t f = 0; f < F; ++f)
	{
		int64_t first = faceEdges[f];
		if (first >= E)
		{
			return false;
		}
		int64_t e = first;
		do
		{
			if (edges[e].face != f || onLoop[e])
			{
				return false;
			}
			onLoop[e] = true;
			loopEdges += 1;
			e = edges[e].next;
		} while (e != first);
	}
	if (loopEdges != E)
	{
		return false;
	}
	for (int64_t v = 0; v < V; ++v)
	{
		int64_t first = vertexEdges[v], e = first, steps = 0;
		do
		{
			if (edges[e].origin != v || ++steps > E)
			{
				return false;
			}
			e = edges[edges[e].twin].next;
		} while (e != first);
	}
	return true;
}

bool kvIsValidHull(const kvHull* hull)
{
	// The tag first: the stored size of anything else means nothing.
	if (hull == nullptr || hull->kindTag != KV_HULL_KIND_TAG)
	{
		return false;
	}
	return kvIsValidHullBlock(hull, hull->byteCount);
}

uint64_t kvHashHullData(const kvHull* hull)
{
	return (uint64_t)hull->hash * 0x9E3779B97F4A7C15ull;
}

bool kvCompareHullData(const kvHull* a, const kvHull* b)
{
	if (a == b)
	{
		return true;
	}
	if (a->byteCount != b->byteCount)
	{
		return false;
	}
	return memcmp(a, b, (size_t)a->byteCount) == 0;
}

static inline kvVec3* kvHullPointsMutable(kvHull* hull)
{
	return (kvVec3*)((uint8_t*)hull + hull->pointOffset);
}

static inline kvPlane* kvHullPlanesMutable(kvHull* hull)
{
	return (kvPlane*)((uint8_t*)hull + hull->planeOffset);
}

static void kvComputeHullBounds(kvHull* hull)
{
	const kvVec3* points = kvGetHullPoints(hull);
	kvVec3 lower = points[0];
	kvVec3 upper = points[0];
	for (int32_t i = 1; i < hull->vertexCount; ++i)
	{
		lower = kvMin(lower, points[i]);
		upper = kvMax(upper, points[i]);
	}
	hull->aabb = kvAABB{ lower, upper };
}

// Four-wide copies: x, y, z arrays padded to a multiple of 4, filler points repeat vertex 0
// and filler normals stay 0.
static void kvWriteHullSoa(kvHull* hull)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	float* soaPoints = (float*)((uint8_t*)hull + hull->soaPointOffset);
	float* soaNormals = (float*)((uint8_t*)hull + hull->soaNormalOffset);

	int32_t vertexCount = hull->vertexCount;
	int32_t p = kvRoundUp4(vertexCount);
	for (int32_t i = 0; i < p; ++i)
	{
		kvVec3 v = points[i < vertexCount ? i : 0];
		soaPoints[i] = v.x;
		soaPoints[p + i] = v.y;
		soaPoints[2 * p + i] = v.z;
	}

	int32_t faceCount = hull->faceCount;
	int32_t q = kvRoundUp4(faceCount);
	for (int32_t i = 0; i < q; ++i)
	{
		kvVec3 n = i < faceCount ? planes[i].normal : kvVec3_zero;
		soaNormals[i] = n.x;
		soaNormals[q + i] = n.y;
		soaNormals[2 * q + i] = n.z;
	}
}

// Newell plane of a polygon given by its vertices in loop order; false when the polygon has
// no area, which would leave the normal undefined.
bool kvComputeNewellPlane(kvPlane* plane, float* area, kvVec3* centroid, const kvVec3* loop, int32_t count)
{
	kvVec3 origin = loop[0];
	kvVec3 sum = kvVec3_zero;
	kvVec3 meanSum = kvVec3_zero;
	for (int32_t i = 0; i < count; ++i)
	{
		kvVec3 v1 = kvSub(loop[i], origin);
		kvVec3 v2 = kvSub(loop[i + 1 < count ? i + 1 : 0], origin);
		sum.x += (v1.y - v2.y) * (v1.z + v2.z);
		sum.y += (v1.z - v2.z) * (v1.x + v2.x);
		sum.z += (v1.x - v2.x) * (v1.y + v2.y);
		meanSum = kvAdd(meanSum, v1);
	}

	float length = kvLength(sum);
	if (!(length > 0.0f))
	{
		return false;
	}

	*area = 0.5f * length;
	plane->normal = kvMulSV(1.0f / length, sum);
	*centroid = kvAdd(origin, kvMulSV(1.0f / (float)count, meanSum));
	plane->offset = kvDot(plane->normal, *centroid);
	return true;
}

bool kvUpdateHullBulkProperties(kvHull* hull)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const uint8_t* faceEdges = kvGetHullFaceEdges(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	int32_t edgeCount = hull->edgeCount;

	kvVec3 r = points[0];
	float areaSum = 0.0f;
	float volumeSum = 0.0f;
	kvVec3 centroidSum = kvVec3_zero;
	float xx = 0.0f, yy = 0.0f, zz = 0.0f, xy = 0.0f, xz = 0.0f, yz = 0.0f;

	for (int32_t f = 0; f < hull->faceCount; ++f)
	{
		int32_t first = faceEdges[f];
		kvVec3 a = kvSub(points[edges[first].origin], r);
		int32_t e1 = edges[first].next;
		// The step bound keeps a corrupt loop from spinning.
		for (int32_t step = 0; step < edgeCount && edges[e1].next != first; ++step)
		{
			int32_t e2 = edges[e1].next;
			kvVec3 b = kvSub(points[edges[e1].origin], r);
			kvVec3 c = kvSub(points[edges[e2].origin], r);

			float det = kvDot(a, kvCross(b, c));
			areaSum += kvLength(kvCross(kvSub(b, a), kvSub(c, a)));
			volumeSum += det;
			kvVec3 s = kvAdd(kvAdd(a, b), c);
			centroidSum = kvMulAdd(centroidSum, det, s);
			xx += det * (a.x * a.x + b.x * b.x + c.x * c.x + s.x * s.x);
			yy += det * (a.y * a.y + b.y * b.y + c.y * c.y + s.y * s.y);
			zz += det * (a.z * a.z + b.z * b.z + c.z * c.z + s.z * s.z);
			xy += det * (a.x * a.y + b.x * b.y + c.x * c.y + s.x * s.y);
			xz += det * (a.x * a.z + b.x * b.z + c.x * c.z + s.x * s.z);
			yz += det * (a.y * a.z + b.y * b.z + c.y * c.z + s.y * s.z);

			e1 = e2;
		}
	}

	hull->surfaceArea = 0.5f * areaSum;
	hull->volume = volumeSum / 6.0f;
	hull->centroid = volumeSum > 0.0f ? kvMulAdd(r, 0.25f / volumeSum, centroidSum) : r;

	float innerRadius = FLT_MAX;
	for (int32_t f = 0; f < hull->faceCount; ++f)
	{
		float distance = -(kvDot(planes[f].normal, hull->centroid) - planes[f].offset);
		innerRadius = kvMinFloat(innerRadius, distance);
	}
	hull->innerRadius = innerRadius;

	const float inv120 = 0.008333334f;
	float ixx = (yy + zz) * inv120;
	float iyy = (xx + zz) * inv120;
	float izz = (xx + yy) * inv120;
	float ixy = -xy * inv120;
	float ixz = -xz * inv120;
	float iyz = -yz * inv120;
	kvMatrix3 inertia = { { ixx, ixy, ixz }, { ixy, iyy, iyz }, { ixz, iyz, izz } };
	hull->centralInertia = kvSubMM(inertia, kvSteiner(hull->volume, kvSub(hull->centroid, r)));

	// Sums of a cloud some 10^8 across overflow: a block with infinite inertia would poison every
	// body that holds it.
	bool finite = kvIsValidFloat(hull->surfaceArea) && kvIsValidFloat(hull->volume) && kvIsValidFloat(hull->innerRadius) &&
				  kvIsValidVec3(hull->centroid) && kvIsValidMatrix3(hull->centralInertia);
	return finite && hull->volume > 0.0f && volumeSum > 0.0f && areaSum > 0.0f && hull->innerRadius > 0.0f;
}

// Hull builder

struct kvHullBuilderFace;

typedef struct kvHullBuilderVertex
{
	// Links in the hull vertex list, a face's conflict list or the orphan list.
	kvHullBuilderVertex* prev;
	kvHullBuilderVertex* next;
	// The face this point conflicts with, null when none.
	kvHullBuilderFace* face;
	kvVec3 position;
	int32_t index;
	// The input point this record stands for.
	int32_t point;
	uint8_t onHull;
} kvHullBuilderVertex;

typedef struct kvHullBuilderEdge
{
	kvHullBuilderEdge* prev;
	kvHullBuilderEdge* next;
	kvHullBuilderVertex* origin;
	kvHullBuilderFace* face;
	kvHullBuilderEdge* twin;
	int32_t index;
} kvHullBuilderEdge;

typedef struct kvHullBuilderFace
{
	// Face-list links; a face on the free list uses next only. prev is null while unlinked.
	kvHullBuilderFace* prev;
	kvHullBuilderFace* next;
	kvHullBuilderEdge* edge;
	// Deleted, or during a step visible from the eye.
	uint8_t deleted;
	float area;
	kvVec3 normal;
	float offset;
	kvVec3 centroid;
	float maxDistance;
	kvHullBuilderVertex conflictList;
	kvHullBuilderVertex* farthest;
	int32_t index;
	uint8_t interiorAbove;
} kvHullBuilderFace;

typedef struct kvHullWalkEntry
{
	kvHullBuilderFace* face;
	kvHullBuilderEdge* entry;
	bool started;
	kvHullBuilderEdge* current;
} kvHullWalkEntry;

typedef struct kvHullBuilder
{
	float eps;
	float tol4;
	float tol8;
	kvVec3 interior;
	// Centre of the cloud's box in the build frame, and how far a point may lie from the mirror
	// image of another and still count as its image.
	kvVec3 center;
	float mirrorTolerance;

	kvHullBuilderVertex vertexList;
	kvHullBuilderFace faceList;
	kvHullBuilderVertex orphanList;

	kvHullBuilderFace* freeFaces;
	kvHullBuilderEdge* freeEdges;

	kvHullBuilderVertex* vertices;
	int32_t vertexCount, vertexCapacity;
	kvHullBuilderEdge* edges;
	int32_t edgeCount, edgeCapacity;
	kvHullBuilderFace* faces;
	int32_t faceCount, faceCapacity;
	kvHullBuilderEdge** horizon;
	int32_t horizonCount, horizonCapacity;
	kvHullBuilderFace** newFaces;
	int32_t newFaceCount, newFaceCapacity;
	kvHullBuilderFace** absorbed;
	int32_t absorbedCount, absorbedCapacity;
	kvHullWalkEntry* stack;
	int32_t stackCount, stackCapacity;

	int32_t finalVertexCount;
	int32_t finalEdgeCount;
	int32_t finalFaceCount;

	// Set when a scratch array would overflow or a face degenerates; the build then gives null.
	bool failed;
} kvHullBuilder;

static int64_t kvAlignScratch(int64_t offset)
{
	return (offset + 15) & ~(int64_t)15;
}

kvHullWorkSizes kvComputeHullWorkSizes(int64_t pointCount, int32_t maxVertexCount)
{
	int64_t n = pointCount;
	int64_t m = maxVertexCount;

	kvHullWorkSizes sizes;
	sizes.vertexCapacity = n + 4;
	sizes.edgeCapacity = 24 * m - 48;
	sizes.faceCapacity = m < 6 ? 16 : 5 * m - 10;
	sizes.horizonCapacity = 3 * m - 6;
	sizes.newFaceCapacity = 3 * m - 6;
	sizes.absorbedCapacity = 2 * m - 4;
	sizes.stackCapacity = 2 * m - 4;
	sizes.pointCapacity = n;

	int64_t offset = 0;
	sizes.vertexOffset = offset;
	offset = kvAlignScratch(offset + sizes.vertexCapacity * (int64_t)sizeof(kvHullBuilderVertex));
	sizes.edgeOffset = offset;
	offset = kvAlignScratch(offset + sizes.edgeCapacity * (int64_t)sizeof(kvHullBuilderEdge));
	sizes.faceOffset = offset;
	offset = kvAlignScratch(offset + sizes.faceCapacity * (int64_t)sizeof(kvHullBuilderFace));
	sizes.horizonOffset = offset;
	offset = kvAlignScratch(offset + sizes.horizonCapacity * (int64_t)sizeof(kvHullBuilderEdge*));
	sizes.newFaceOffset = offset;
	offset = kvAlignScratch(offset + sizes.newFaceCapacity * (int64_t)sizeof(kvHullBuilderFace*));
	sizes.absorbedOffset = offset;
	offset = kvAlignScratch(offset + sizes.absorbedCapacity * (int64_t)sizeof(kvHullBuilderFace*));
	sizes.stackOffset = offset;
	offset = kvAlignScratch(offset + sizes.stackCapacity * (int64_t)sizeof(kvHullWalkEntry));
	sizes.pointOffset = offset;
	offset = kvAlignScratch(offset + sizes.pointCapacity * (int64_t)sizeof(kvVec3));
	sizes.totalSize = offset;
	return sizes;
}

// Circular vertex lists with sentinel heads.

static void kvVertexList_Init(kvHullBuilderVertex* head)
{
	head->prev = head;
	head->next = head;
}

static void kvVertexList_Append(kvHullBuilderVertex* head, kvHullBuilderVertex* v)
{
	v->prev = head->prev;
	v->next = head;
	head->prev->next = v;
	head->prev = v;
}

// Self-linking keeps a second removal harmless.
static void kvVertexList_Remove(kvHullBuilderVertex* v)
{
	v->prev->next = v->next;
	v->next->prev = v->prev;
	v->prev = v;
	v->next = v;
}

static void kvFaceList_Append(kvHullBuilderFace* head, kvHullBuilderFace* f)
{
	f->prev = head->prev;
	f->next = head;
	head->prev->next = f;
	head->prev = f;
}

static void kvFaceList_Remove(kvHullBuilderFace* f)
{
	f->prev->next = f->next;
	f->next->prev = f->prev;
	f->prev = nullptr;
	f->next = nullptr;
}

static inline float kvFaceDistance(const kvHullBuilderFace* face, kvVec3 p)
{
	return kvDot(face->normal, p) - face->offset;
}

static kvHullBuilderVertex* kvHullBuilder_NewVertex(kvHullBuilder* b, kvVec3 position, int32_t point)
{
	if (b->vertexCount >= b->vertexCapacity)
	{
		b->failed = true;
		return nullptr;
	}
	kvHullBuilderVertex* v = b->vertices + b->vertexCount++;
	v->prev = v;
	v->next = v;
	v->face = nullptr;
	v->position = position;
	v->index = -1;
	v->point = point;
	v->onHull = 0;
	return v;
}

static kvHullBuilderEdge* kvHullBuilder_AllocEdge(kvHullBuilder* b)
{
	kvHullBuilderEdge* e = b->freeEdges;
	if (e != nullptr)
	{
		b->freeEdges = e->next;
	}
	else
	{
		if (b->edgeCount >= b->edgeCapacity)
		{
			b->failed = true;
			return nullptr;
		}
		e = b->edges + b->edgeCount++;
	}
	memset(e, 0, sizeof(*e));
	e->index = -1;
	return e;
}

static void kvHullBuilder_FreeEdge(kvHullBuilder* b, kvHullBuilderEdge* e)
{
	e->next = b->freeEdges;
	b->freeEdges = e;
}

static void kvHullBuilder_FreeFace(kvHullBuilder* b, kvHullBuilderFace* f)
{
	f->next = b->freeFaces;
	b->freeFaces = f;
}

// Appends to a bounded work list; an overflow fails the build instead of writing past the scratch.
template <typename T> static bool kvHullBuilder_Push(kvHullBuilder* b, T* list, int32_t* count, int32_t capacity, T value)
{
	if (*count >= capacity)
	{
		b->failed = true;
		return false;
	}
	list[(*count)++] = value;
	return true;
}

// Moves every conflict point of a face to the tail of the orphan list.
static void kvHullBuilder_OrphanConflicts(kvHullBuilder* b, kvHullBuilderFace* face)
{
	kvHullBuilderVertex* head = &face->conflictList;
	while (head->next != head)
	{
		kvHullBuilderVertex* v = head->next;
		kvVertexList_Remove(v);
		v->face = nullptr;
		kvVertexList_Append(&b->orphanList, v);
	}
	face->farthest = nullptr;
}

// Gives a point to a face's conflict list, tracking the farthest one.
static void kvHullBuilder_AddConflict(kvHullBuilderFace* face, kvHullBuilderVertex* v, float distance)
{
	v->face = face;
	kvVertexList_Append(&face->conflictList, v);
	if (distance > face->maxDistance)
	{
		face->maxDistance = distance;
		face->farthest = v;
	}
}

// Farthest conflict point beyond tol8, or none with the distance left at tol8.
static void kvHullBuilder_UpdateFarthest(kvHullBuilder* b, kvHullBuilderFace* face)
{
	face->maxDistance = b->tol8;
	face->farthest = nullptr;
	kvHullBuilderVertex* head = &face->conflictList;
	for (kvHullBuilderVertex* v = head->next; v != head; v = v->next)
	{
		float distance = kvFaceDistance(face, v->position);
		if (distance > face->maxDistance)
		{
			face->maxDistance = distance;
			face->farthest = v;
		}
	}
}

static kvHullBuilderFace* kvHullBuilder_NewFace(kvHullBuilder* b, kvHullBuilderVertex* va, kvHullBuilderVertex* vb,
												kvHullBuilderVertex* vc)
{
	kvHullBuilderFace* face = b->freeFaces;
	if (face != nullptr)
	{
		b->freeFaces = face->next;
	}
	else
	{
		if (b->faceCount >= b->faceCapacity)
		{
			b->failed = true;
			return nullptr;
		}
		face = b->faces + b->faceCount++;
	}

	kvHullBuilderEdge* e1 = kvHullBuilder_AllocEdge(b);
	kvHullBuilderEdge* e2 = kvHullBuilder_AllocEdge(b);
	kvHullBuilderEdge* e3 = kvHullBuilder_AllocEdge(b);
	if (e1 == nullptr || e2 == nullptr || e3 == nullptr)
	{
		return nullptr;
	}

	e1->origin = va;
	e2->origin = vb;
	e3->origin = vc;
	e1->next = e2;
	e2->next = e3;
	e3->next = e1;
	e1->prev = e3;
	e2->prev = e1;
	e3->prev = e2;
	e1->face = face;
	e2->face = face;
	e3->face = face;

	memset(face, 0, sizeof(*face));
	face->edge = e1;
	kvVec3 a = va->position;
	kvVec3 n = kvCross(kvSub(vb->position, a), kvSub(vc->position, a));
	float length = kvLength(n);
	face->normal = length < FLT_EPSILON ? kvVec3_zero : kvMulSV(1.0f / length, n);
	face->area = 0.5f * length;
	face->offset = kvDot(face->normal, a);
	face->centroid = kvMulSV(0.33333334f, kvAdd(kvAdd(a, vb->position), vc->position));
	face->interiorAbove = kvFaceDistance(face, b->interior) > 0.0f ? 1 : 0;
	face->maxDistance = 0.0f;
	face->farthest = nullptr;
	kvVertexList_Init(&face->conflictList);
	face->deleted = 0;
	face->index = -1;
	return face;
}

static void kvLinkTwins(kvHullBuilderEdge* a, kvHullBuilderEdge* b)
{
	a->twin = b;
	b->twin = a;
}

static void kvNewellPlane(kvHullBuilder* b, kvHullBuilderFace* face)
{
	// Faces are bounded by the hull's 256 half edges; longer loops only come from a broken build.
	kvVec3 loop[KV_HULL_MAX_EDGES];
	int32_t count = 0;
	kvHullBuilderEdge* e = face->edge;
	do
	{
		if (count == KV_HULL_MAX_EDGES)
		{
			b->failed = true;
			return;
		}
		loop[count++] = e->origin->position;
		e = e->next;
	} while (e != face->edge);

	kvPlane plane;
	float area;
	kvVec3 centroid;
	if (kvComputeNewellPlane(&plane, &area, &centroid, loop, count) == false)
	{
		b->failed = true;
		return;
	}
	face->normal = plane.normal;
	face->offset = plane.offset;
	face->area = area;
	face->centroid = centroid;
}

// Links a to b in one face loop; when the vertex between them is left between only two faces
// it is removed and the neighbouring face is repaired.
static void kvHullBuilder_ConnectEdges(kvHullBuilder* b, kvHullBuilderEdge* ea, kvHullBuilderEdge* eb)
{
	ea->next = eb;
	eb->prev = ea;
	if (ea->twin->face != eb->twin->face)
	{
		return;
	}

	kvHullBuilderFace* face = ea->face;
	if (eb->next->next == ea)
	{
		// The face would fold into two half edges: the cloud is flat here.
		b->failed = true;
		return;
	}
	if (face->edge == eb)
	{
		face->edge = ea;
	}
	kvVertexList_Remove(eb->origin);

	// eb leaves the loop: ea runs straight to eb's destination.
	ea->next = eb->next;
	eb->next->prev = ea;

	kvHullBuilderFace* other = ea->twin->face;
	kvHullBuilderEdge* twinA = ea->twin;
	kvHullBuilderEdge* twinB = eb->twin;
	kvHullBuilderFace* farFace;
	if (twinA->next->next == twinB)
	{
		// The neighbour is a triangle and disappears.
		kvHullBuilderEdge* third = twinA->next;
		if (third->twin->face == face)
		{
			b->failed = true;
			return;
		}
		other->deleted = 1;
		kvHullBuilder_Push(b, b->absorbed, &b->absorbedCount, b->absorbedCapacity, other);
		kvLinkTwins(ea, third->twin);
		kvHullBuilder_FreeEdge(b, twinA);
		kvHullBuilder_FreeEdge(b, twinB);
		kvHullBuilder_FreeEdge(b, third);
		farFace = ea->twin->face;
	}
	else
	{
		// twinB takes over the span of twinA.
		twinB->next = twinA->next;
		twinA->next->prev = twinB;
		if (other->edge == twinA)
		{
			other->edge = twinB;
		}
		kvLinkTwins(ea, twinB);
		kvHullBuilder_FreeEdge(b, twinA);
		farFace = other;
	}

	kvNewellPlane(b, farFace);
	kvHullBuilder_UpdateFarthest(b, farFace);
}

// Merges the face across half edge e into e's face.
static void kvHullBuilder_ConnectFaces(kvHullBuilder* b, kvHullBuilderEdge* e)
{
	kvHullBuilderFace* face = e->face;
	kvHullBuilderFace* neighbour = e->twin->face;
	if (neighbour == face)
	{
		b->failed = true;
		return;
	}

	// The run of consecutive half edges shared with the neighbour.
	kvHullBuilderEdge* begin = e;
	while (begin->prev->twin->face == neighbour)
	{
		begin = begin->prev;
		if (begin == e)
		{
			b->failed = true;
			return;
		}
	}
	kvHullBuilderEdge* end = e;
	while (end->next->twin->face == neighbour)
	{
		end = end->next;
	}

	kvHullBuilderEdge* before = begin->prev;
	kvHullBuilderEdge* after = end->next;
	kvHullBuilderEdge* neighbourFirst = begin->twin->next;
	kvHullBuilderEdge* neighbourLast = end->twin->prev;
	if (neighbourFirst == end->twin)
	{
		// Nothing of the neighbour would remain.
		b->failed = true;
		return;
	}
	face->edge = before;

	neighbour->deleted = 1;
	if (kvHullBuilder_Push(b, b->absorbed, &b->absorbedCount, b->absorbedCapacity, neighbour) == false)
	{
		return;
	}

	int32_t steps = 0;
	for (kvHullBuilderEdge* h = neighbourFirst;; h = h->next)
	{
		h->face = face;
		if (h == neighbourLast)
		{
			break;
		}
		if (++steps > b->edgeCapacity)
		{
			b->failed = true;
			return;
		}
	}

	for (kvHullBuilderEdge* h = begin;;)
	{
		kvHullBuilderEdge* next = h->next;
		bool last = h == end;
		kvHullBuilder_FreeEdge(b, h->twin);
		kvHullBuilder_FreeEdge(b, h);
		if (last)
		{
			break;
		}
		h = next;
	}

	// Both ends are linked before either is repaired: when the neighbour keeps a single half edge,
	// the first repair may drop it, and the second end then starts from whatever precedes after.
	before->next = neighbourFirst;
	neighbourFirst->prev = before;
	neighbourLast->next = after;
	after->prev = neighbourLast;
	kvHullBuilder_ConnectEdges(b, before, neighbourFirst);
	if (b->failed)
	{
		return;
	}
	kvHullBuilder_ConnectEdges(b, after->prev, after);
	if (b->failed)
	{
		return;
	}

	kvNewellPlane(b, face);
	kvHullBuilder_UpdateFarthest(b, face);

	for (int32_t i = 0; i < b->absorbedCount; ++i)
	{
		kvHullBuilderFace* absorbed = b->absorbed[i];
		kvHullBuilderVertex* head = &absorbed->conflictList;
		while (head->next != head)
		{
			kvHullBuilderVertex* v = head->next;
			kvVertexList_Remove(v);
			float distance = kvFaceDistance(face, v->position);
			if (distance > b->tol8)
			{
				kvHullBuilder_AddConflict(face, v, distance);
			}
			else
			{
				v->face = nullptr;
				kvVertexList_Append(&b->orphanList, v);
			}
		}
		absorbed->farthest = nullptr;
		if (absorbed->prev != nullptr)
		{
			kvFaceList_Remove(absorbed);
		}
		kvHullBuilder_FreeFace(b, absorbed);
	}
	b->absorbedCount = 0;
}

static bool kvIsConcaveAcross(const kvHullBuilder* b, const kvHullBuilderFace* face, const kvHullBuilderFace* other)
{
	return kvFaceDistance(face, other->centroid) > b->tol4 || kvFaceDistance(other, face->centroid) > b->tol4;
}

static bool kvIsCoplanarAcross(const kvHullBuilder* b, const kvHullBuilderFace* face, const kvHullBuilderFace* other)
{
	return kvFaceDistance(face, other->centroid) >= -b->tol4 || kvFaceDistance(other, face->centroid) >= -b->tol4;
}

// Merges each new face across its first edge that fails the test, until a full walk makes no merge.
static void kvHullBuilder_MergePass(kvHullBuilder* b, bool coplanar)
{
	for (int32_t i = 0; i < b->newFaceCount && b->failed == false; ++i)
	{
		kvHullBuilderFace* face = b->newFaces[i];
		bool merged = true;
		while (merged && face->deleted == 0 && b->failed == false)
		{
			merged = false;
			kvHullBuilderEdge* e = face->edge;
			do
			{
				kvHullBuilderFace* other = e->twin->face;
				bool merge = coplanar ? kvIsCoplanarAcross(b, face, other) : kvIsConcaveAcross(b, face, other);
				if (merge)
				{
					kvHullBuilder_ConnectFaces(b, e);
					merged = true;
					break;
				}
				e = e->next;
			} while (e != face->edge);
		}
	}
}

static void kvHullBuilder_AddVertexToHull(kvHullBuilder* b, kvHullBuilderVertex* eye)
{
	kvHullBuilderFace* eyeFace = eye->face;
	kvVertexList_Remove(eye);
	eye->face = nullptr;
	kvVertexList_Append(&b->vertexList, eye);

	b->horizonCount = 0;
	b->newFaceCount = 0;
	b->absorbedCount = 0;
	b->stackCount = 0;

	// Depth-first walk over the faces the eye sees, collecting the horizon in loop order.
	eyeFace->deleted = 1;
	kvHullBuilder_OrphanConflicts(b, eyeFace);
	kvHullBuilder_Push(b, b->stack, &b->stackCount, b->stackCapacity,
					   kvHullWalkEntry{ eyeFace, eyeFace->edge, false, eyeFace->edge });
	while (b->stackCount > 0 && b->failed == false)
	{
		kvHullWalkEntry* top = b->stack + b->stackCount - 1;
		if (top->started && top->current == top->entry)
		{
			b->stackCount -= 1;
			continue;
		}
		top->started = true;
		kvHullBuilderEdge* h = top->current;
		top->current = h->next;

		kvHullBuilderFace* other = h->twin->face;
		if (other->deleted)
		{
			continue;
		}
		if (kvFaceDistance(other, eye->position) > b->tol4)
		{
			other->deleted = 1;
			kvHullBuilder_OrphanConflicts(b, other);
			kvHullBuilderEdge* entry = h->twin;
			kvHullBuilder_Push(b, b->stack, &b->stackCount, b->stackCapacity,
							   kvHullWalkEntry{ other, entry, true, entry->next });
		}
		else
		{
			kvHullBuilder_Push(b, b->horizon, &b->horizonCount, b->horizonCapacity, h);
		}
	}
	if (b->failed || b->horizonCount < 3)
	{
		b->failed = true;
		return;
	}

	// A cone of new faces from the eye to the horizon.
	for (int32_t i = 0; i < b->horizonCount; ++i)
	{
		kvHullBuilderEdge* h = b->horizon[i];
		kvHullBuilderFace* face = kvHullBuilder_NewFace(b, eye, h->origin, h->twin->origin);
		if (face == nullptr || kvHullBuilder_Push(b, b->newFaces, &b->newFaceCount, b->newFaceCapacity, face) == false)
		{
			b->failed = true;
			return;
		}
		kvLinkTwins(face->edge->next, h->twin);
	}
	for (int32_t i = 0; i < b->newFaceCount; ++i)
	{
		kvHullBuilderFace* face = b->newFaces[i];
		kvHullBuilderFace* previous = b->newFaces[i > 0 ? i - 1 : b->newFaceCount - 1];
		// A horizon that is not one closed loop cannot be coned.
		if (previous->edge->prev->origin != face->edge->next->origin)
		{
			b->failed = true;
			return;
		}
		kvLinkTwins(face->edge, previous->edge->prev);
	}

	// New faces that face the interior point are folded into their largest neighbour.
	for (int32_t i = 0; i < b->newFaceCount && b->failed == false; ++i)
	{
		kvHullBuilderFace* face = b->newFaces[i];
		if (face->deleted || face->interiorAbove == 0)
		{
			continue;
		}
		face->interiorAbove = 0;
		float maxArea = 0.0f;
		kvHullBuilderEdge* best = nullptr;
		kvHullBuilderEdge* e = face->edge;
		do
		{
			if (e->twin->face->area > maxArea)
			{
				maxArea = e->twin->face->area;
				best = e;
			}
			e = e->next;
		} while (e != face->edge);
		if (best != nullptr)
		{
			kvHullBuilder_ConnectFaces(b, best);
		}
	}

	kvHullBuilder_MergePass(b, false);
	kvHullBuilder_MergePass(b, true);
	if (b->failed)
	{
		return;
	}

	// Orphans go to the new face they are farthest above, or are dropped.
	kvHullBuilderVertex* orphans = &b->orphanList;
	while (orphans->next != orphans)
	{
		kvHullBuilderVertex* v = orphans->next;
		kvVertexList_Remove(v);
		float maxDistance = b->tol8;
		kvHullBuilderFace* best = nullptr;
		for (int32_t i = 0; i < b->newFaceCount; ++i)
		{
			kvHullBuilderFace* face = b->newFaces[i];
			if (face->deleted)
			{
				continue;
			}
			float distance = kvFaceDistance(face, v->position);
			if (distance > maxDistance)
			{
				maxDistance = distance;
				best = face;
			}
		}
		if (best != nullptr)
		{
			kvHullBuilder_AddConflict(best, v, maxDistance);
		}
	}

	// Visible faces leave the face list; the surviving new faces join it.
	kvHullBuilderFace* head = &b->faceList;
	for (kvHullBuilderFace* face = head->next; face != head;)
	{
		kvHullBuilderFace* next = face->next;
		if (face->deleted)
		{
			kvHullBuilderEdge* e = face->edge;
			do
			{
				kvHullBuilderEdge* nextEdge = e->next;
				kvHullBuilder_FreeEdge(b, e);
				e = nextEdge;
			} while (e != face->edge);
			kvFaceList_Remove(face);
			kvHullBuilder_FreeFace(b, face);
		}
		face = next;
	}
	for (int32_t i = 0; i < b->newFaceCount; ++i)
	{
		kvHullBuilderFace* face = b->newFaces[i];
		if (face->deleted == 0)
		{
			kvFaceList_Append(head, face);
		}
	}
}

// Marks the vertices that faces use, shifts everything back from the build frame and drops the
// vertices no face uses.
static void kvHullBuilder_CleanHull(kvHullBuilder* b, kvVec3 shift)
{
	int32_t edgeCount = 0;
	int32_t faceCount = 0;
	kvHullBuilderFace* faceHead = &b->faceList;
	for (kvHullBuilderFace* face = faceHead->next; face != faceHead; face = face->next)
	{
		kvHullBuilderEdge* e = face->edge;
		do
		{
			e->origin->onHull = 1;
			edgeCount += 1;
			e = e->next;
		} while (e != face->edge);
		faceCount += 1;
		face->offset += kvDot(face->normal, shift);
		face->centroid = kvAdd(face->centroid, shift);
	}
	b->interior = kvAdd(b->interior, shift);

	int32_t vertexCount = 0;
	kvHullBuilderVertex* vertexHead = &b->vertexList;
	for (kvHullBuilderVertex* v = vertexHead->next; v != vertexHead;)
	{
		kvHullBuilderVertex* next = v->next;
		if (v->onHull)
		{
			v->position = kvAdd(v->position, shift);
			vertexCount += 1;
		}
		else
		{
			kvVertexList_Remove(v);
		}
		v = next;
	}

	b->finalVertexCount = vertexCount;
	b->finalEdgeCount = edgeCount;
	b->finalFaceCount = faceCount;
}

// Writes the block of a cleaned builder; null when the numbering is inconsistent.
static kvHull* kvHullBuilder_WriteBlock(kvHullBuilder* b)
{
	int32_t vertexCount = b->finalVertexCount;
	int32_t edgeCount = b->finalEdgeCount;
	int32_t faceCount = b->finalFaceCount;

	int32_t index = 0;
	kvHullBuilderVertex* vertexHead = &b->vertexList;
	for (kvHullBuilderVertex* v = vertexHead->next; v != vertexHead; v = v->next)
	{
		v->index = index++;
	}

	// Half edges are numbered face by face; an unnumbered one takes 2k and its twin 2k + 1.
	index = 0;
	int32_t pairCount = 0;
	kvHullBuilderFace* faceHead = &b->faceList;
	for (kvHullBuilderFace* face = faceHead->next; face != faceHead; face = face->next)
	{
		face->index = index++;
		kvHullBuilderEdge* e = face->edge;
		do
		{
			if (e->index < 0)
			{
				if (e->twin->twin != e || e->twin->index >= 0 || pairCount >= edgeCount / 2)
				{
					return nullptr;
				}
				e->index = 2 * pairCount;
				e->twin->index = 2 * pairCount + 1;
				pairCount += 1;
			}
			e = e->next;
		} while (e != face->edge);
	}
	if (2 * pairCount != edgeCount)
	{
		return nullptr;
	}

	kvHullLayout layout = kvComputeHullLayout(vertexCount, edgeCount, faceCount);
	kvHull* hull = (kvHull*)kvAllocZeroed((size_t)layout.byteCount);
	hull->kindTag = KV_HULL_KIND_TAG;
	hull->byteCount = layout.byteCount;
	hull->vertexCount = vertexCount;
	hull->vertexEdgeOffset = layout.vertexEdgeOffset;
	hull->pointOffset = layout.pointOffset;
	hull->edgeCount = edgeCount;
	hull->edgeOffset = layout.edgeOffset;
	hull->faceCount = faceCount;
	hull->planeOffset = layout.planeOffset;
	hull->faceEdgeOffset = layout.faceEdgeOffset;
	hull->soaPointOffset = layout.soaPointOffset;
	hull->soaNormalOffset = layout.soaNormalOffset;

	uint8_t* bytes = (uint8_t*)hull;
	kvVec3* points = (kvVec3*)(bytes + layout.pointOffset);
	kvHullHalfEdge* edges = (kvHullHalfEdge*)(bytes + layout.edgeOffset);
	kvPlane* planes = (kvPlane*)(bytes + layout.planeOffset);
	uint8_t* faceEdges = bytes + layout.faceEdgeOffset;
	uint8_t* vertexEdges = bytes + layout.vertexEdgeOffset;

	for (kvHullBuilderVertex* v = vertexHead->next; v != vertexHead; v = v->next)
	{
		points[v->index] = v->position;
	}

	bool consistent = true;
	for (kvHullBuilderFace* face = faceHead->next; face != faceHead; face = face->next)
	{
		planes[face->index] = kvPlane{ face->normal, face->offset };
		faceEdges[face->index] = (uint8_t)face->edge->index;
		kvHullBuilderEdge* e = face->edge;
		do
		{
			// An origin that left the vertex list would give an index out of range.
			consistent = consistent && e->origin->index >= 0 && e->origin->onHull;
			edges[e->index] = kvHullHalfEdge{ (uint8_t)e->next->index, (uint8_t)e->twin->index,
											  (uint8_t)e->origin->index, (uint8_t)face->index };
			e = e->next;
		} while (e != face->edge);
	}
	if (consistent == false)
	{
		kvFree(hull, hull->byteCount);
		return nullptr;
	}

	// The highest-numbered half edge leaving each vertex.
	for (int32_t e = 0; e < edgeCount; ++e)
	{
		vertexEdges[edges[e].origin] = (uint8_t)e;
	}

	kvWriteHullSoa(hull);
	return hull;
}

kvHull* kvCreateHull(const kvVec3* points, int32_t count, int32_t maxVertexCount)
{
	kvHullDef def = kvDefaultHullDef();
	def.points = points;
	def.count = count;
	def.maxVertexCount = maxVertexCount;
	return kvCreateHullFromDef(&def);
}

static void kvHullBuilder_Init(kvHullBuilder* b, uint8_t* scratch, const kvHullWorkSizes* sizes)
{
	memset(b, 0, sizeof(*b));
	kvVertexList_Init(&b->vertexList);
	kvVertexList_Init(&b->orphanList);
	b->faceList.prev = &b->faceList;
	b->faceList.next = &b->faceList;
	kvVertexList_Init(&b->faceList.conflictList);

	b->vertices = (kvHullBuilderVertex*)(scratch + sizes->vertexOffset);
	b->vertexCapacity = (int32_t)sizes->vertexCapacity;
	b->edges = (kvHullBuilderEdge*)(scratch + sizes->edgeOffset);
	b->edgeCapacity = (int32_t)sizes->edgeCapacity;
	b->faces = (kvHullBuilderFace*)(scratch + sizes->faceOffset);
	b->faceCapacity = (int32_t)sizes->faceCapacity;
	b->horizon = (kvHullBuilderEdge**)(scratch + sizes->horizonOffset);
	b->horizonCapacity = (int32_t)sizes->horizonCapacity;
	b->newFaces = (kvHullBuilderFace**)(scratch + sizes->newFaceOffset);
	b->newFaceCapacity = (int32_t)sizes->newFaceCapacity;
	b->absorbed = (kvHullBuilderFace**)(scratch + sizes->absorbedOffset);
	b->absorbedCapacity = (int32_t)sizes->absorbedCapacity;
	b->stack = (kvHullWalkEntry*)(scratch + sizes->stackOffset);
	b->stackCapacity = (int32_t)sizes->stackCapacity;
}

// Tolerances scale with the cloud's reach about its first point, not with its distance from the
// world origin.
static void kvHullBuilder_ComputeTolerances(kvHullBuilder* b, const kvVec3* shifted, int32_t count)
{
	kvVec3 lower = shifted[0];
	kvVec3 upper = shifted[0];
	for (int32_t i = 1; i < count; ++i)
	{
		lower = kvMin(lower, shifted[i]);
		upper = kvMax(upper, shifted[i]);
	}
	kvVec3 reach = kvMax(kvAbs(lower), kvAbs(upper));
	float maxReach = kvMaxElement(reach);
	float sumReach = reach.x + reach.y + reach.z;
	b->eps = (kvMinFloat(1.7320508f * maxReach, sumReach) * 3.0f * 1.01f + maxReach) * FLT_EPSILON;
	b->tol4 = 4.0f * b->eps;
	b->tol8 = b->tol4 + b->tol4;
	b->center = kvMulSV(0.5f, kvAdd(lower, upper));
	// Wide enough for the rounding of points made by trigonometry or stored in single precision.
	b->mirrorTolerance = 4.0f * b->tol8;
}

// Seed tetrahedron: the widest axis's extreme points, the point farthest from their line and the
// point farthest from their plane. False for coincident, collinear and coplanar clouds.
static bool kvHullBuilder_FindSeed(const kvHullBuilder* b, const kvVec3* shifted, int32_t count, int32_t seeds[4])
{
	int32_t minIndex[3] = { 0, 0, 0 };
	int32_t maxIndex[3] = { 0, 0, 0 };
	float minValue[3] = { shifted[0].x, shifted[0].y, shifted[0].z };
	float maxValue[3] = { shifted[0].x, shifted[0].y, shifted[0].z };
	for (int32_t i = 1; i < count; ++i)
	{
		float p[3] = { shifted[i].x, shifted[i].y, shifted[i].z };
		for (int32_t axis = 0; axis < 3; ++axis)
		{
			if (p[axis] < minValue[axis])
			{
				minValue[axis] = p[axis];
				minIndex[axis] = i;
			}
			else if (p[axis] > maxValue[axis])
			{
				maxValue[axis] = p[axis];
				maxIndex[axis] = i;
			}
		}
	}
	float extents[3] = { maxValue[0] - minValue[0], maxValue[1] - minValue[1], maxValue[2] - minValue[2] };
	int32_t axis;
	if (extents[1] > extents[0])
	{
		axis = extents[2] > extents[1] ? 2 : 1;
	}
	else
	{
		axis = extents[2] > extents[0] ? 2 : 0;
	}
	float eps2 = 2.0f * b->eps;
	if (!(extents[axis] > eps2))
	{
		return false;
	}

	int32_t iA = minIndex[axis];
	int32_t iB = maxIndex[axis];
	kvVec3 A = shifted[iA];
	kvVec3 ab = kvSub(shifted[iB], A);
	float abLengthSquared = kvLengthSquared(ab);
	int32_t iC = -1;
	float best = b->eps * b->tol4;
	for (int32_t i = 0; i < count; ++i)
	{
		if (i == iA || i == iB)
		{
			continue;
		}
		float distanceSquared = kvLengthSquared(kvCross(kvSub(shifted[i], A), ab)) / abLengthSquared;
		if (distanceSquared > best)
		{
			best = distanceSquared;
			iC = i;
		}
	}
	if (iC < 0)
	{
		return false;
	}

	kvVec3 n = kvNormalize(kvCross(ab, kvSub(shifted[iC], A)));
	float planeOffset = kvDot(n, A);
	int32_t iD = -1;
	best = eps2;
	for (int32_t i = 0; i < count; ++i)
	{
		if (i == iA || i == iB || i == iC)
		{
			continue;
		}
		float distance = kvAbsFloat(kvDot(n, shifted[i]) - planeOffset);
		if (distance > best)
		{
			best = distance;
			iD = i;
		}
	}
	if (iD < 0)
	{
		return false;
	}

	seeds[0] = iA;
	seeds[1] = iB;
	seeds[2] = iC;
	seeds[3] = iD;
	return true;
}

// The four seed faces, wound outward, twinned, with every other point in a conflict list.
static void kvHullBuilder_CreateSeed(kvHullBuilder* b, const kvVec3* shifted, int32_t count, const int32_t seeds[4])
{
	kvVec3 A = shifted[seeds[0]];
	kvVec3 B = shifted[seeds[1]];
	kvVec3 C = shifted[seeds[2]];
	kvVec3 D = shifted[seeds[3]];
	b->interior = kvMulSV(0.25f, kvAdd(kvAdd(kvAdd(A, B), C), D));
	bool positive = kvDot(kvSub(A, D), kvCross(kvSub(B, D), kvSub(C, D))) >= 0.0f;
	int32_t iU = positive ? seeds[1] : seeds[2];
	int32_t iV = positive ? seeds[2] : seeds[1];

	kvHullBuilderVertex* va = kvHullBuilder_NewVertex(b, A, seeds[0]);
	kvHullBuilderVertex* vu = kvHullBuilder_NewVertex(b, shifted[iU], iU);
	kvHullBuilderVertex* vv = kvHullBuilder_NewVertex(b, shifted[iV], iV);
	kvHullBuilderVertex* vd = kvHullBuilder_NewVertex(b, D, seeds[3]);
	if (b->failed)
	{
		return;
	}
	kvVertexList_Append(&b->vertexList, va);
	kvVertexList_Append(&b->vertexList, vu);
	kvVertexList_Append(&b->vertexList, vv);
	kvVertexList_Append(&b->vertexList, vd);

	kvHullBuilderFace* faces[4] = {
		kvHullBuilder_NewFace(b, va, vu, vv),
		kvHullBuilder_NewFace(b, vd, vu, va),
		kvHullBuilder_NewFace(b, vd, vv, vu),
		kvHullBuilder_NewFace(b, vd, va, vv),
	};
	if (b->failed)
	{
		return;
	}
	// Edges k = 0, 1, 2 of each face run a->b, b->c, c->a.
	kvHullBuilderEdge* e[4][3];
	for (int32_t i = 0; i < 4; ++i)
	{
		kvFaceList_Append(&b->faceList, faces[i]);
		e[i][0] = faces[i]->edge;
		e[i][1] = e[i][0]->next;
		e[i][2] = e[i][1]->next;
	}
	kvLinkTwins(e[0][0], e[1][1]);
	kvLinkTwins(e[0][1], e[2][1]);
	kvLinkTwins(e[0][2], e[3][1]);
	kvLinkTwins(e[1][0], e[2][2]);
	kvLinkTwins(e[1][2], e[3][0]);
	kvLinkTwins(e[2][0], e[3][2]);

	// Points within tol8 of every face are inside for good and are dropped.
	for (int32_t i = 0; i < count && b->failed == false; ++i)
	{
		if (i == seeds[0] || i == seeds[1] || i == seeds[2] || i == seeds[3])
		{
			continue;
		}
		float maxDistance = b->tol8;
		kvHullBuilderFace* best = nullptr;
		for (int32_t k = 0; k < 4; ++k)
		{
			float distance = kvFaceDistance(faces[k], shifted[i]);
			if (distance > maxDistance)
			{
				maxDistance = distance;
				best = faces[k];
			}
		}
		if (best != nullptr)
		{
			kvHullBuilderVertex* v = kvHullBuilder_NewVertex(b, shifted[i], i);
			if (v != nullptr)
			{
				kvHullBuilder_AddConflict(best, v, maxDistance);
			}
		}
	}
}

// The farthest outside point of all, first in face order; null when every point is inside.
static kvHullBuilderVertex* kvHullBuilder_FindEye(const kvHullBuilder* b)
{
	const kvHullBuilderFace* eyeFace = nullptr;
	float maxDistance = b->tol8;
	const kvHullBuilderFace* head = &b->faceList;
	for (const kvHullBuilderFace* face = head->next; face != head; face = face->next)
	{
		if (face->farthest != nullptr && face->maxDistance > maxDistance)
		{
			maxDistance = face->maxDistance;
			eyeFace = face;
		}
	}
	return eyeFace != nullptr ? eyeFace->farthest : nullptr;
}

// Adds the farthest outside point at most m - 4 times; points still pending are ignored. True
// when no point was left outside, so the hull is the cloud's whole hull.
static bool kvHullBuilder_Grow(kvHullBuilder* b, int32_t m)
{
	for (int32_t step = 0; step < m - 4 && b->failed == false; ++step)
	{
		kvHullBuilderVertex* eye = kvHullBuilder_FindEye(b);
		if (eye == nullptr)
		{
			return true;
		}
		kvHullBuilder_AddVertexToHull(b, eye);
	}
	return b->failed == false && kvHullBuilder_FindEye(b) == nullptr;
}

// Euler count and the block limits of the cleaned hull; each limit has its message unless quiet.
static bool kvHullBuilder_CheckCounts(const kvHullBuilder* b, bool quiet)
{
	int32_t v = b->finalVertexCount;
	int32_t e = b->finalEdgeCount;
	int32_t f = b->finalFaceCount;
	if (v + f != e / 2 + 2 || f <= 3)
	{
		return false;
	}
	const char* what = nullptr;
	int32_t count = 0;
	int32_t limit = 0;
	if (v > KV_HULL_MAX_VERTICES)
	{
		what = "vertex";
		count = v;
		limit = KV_HULL_MAX_VERTICES;
	}
	else if (f > KV_HULL_MAX_FACES)
	{
		what = "face";
		count = f;
		limit = KV_HULL_MAX_FACES;
	}
	else if (e > KV_HULL_MAX_EDGES)
	{
		what = "half edge";
		count = e;
		limit = KV_HULL_MAX_EDGES;
	}
	if (what == nullptr)
	{
		return true;
	}
	if (quiet == false)
	{
		kvLog("hull final %s count of %d exceeds limit of %d", what, count, limit);
	}
	return false;
}

// Checks every build makes before it reads a point: the scratch fits the allocator, whose sizes
// are 32 bits, and every point is finite.
static bool kvCanBuildHull(const kvVec3* points, int32_t count, const kvHullWorkSizes* sizes)
{
	if (sizes->totalSize > INT32_MAX - 16)
	{
		return false;
	}
	for (int32_t i = 0; i < count; ++i)
	{
		if (kvIsValidVec3(points[i]) == false)
		{
			kvLog("kvCreateHull: point %d is not finite", i);
			return false;
		}
	}
	return true;
}

// Starts a build over the scratch: the shifted copy, the tolerances and the seed tetrahedron,
// taken from the first seedCount points. The build frame puts the first point at the origin so
// that far-off clouds keep precision. False for a degenerate cloud.
static bool kvHullBuilder_Start(kvHullBuilder* b, uint8_t* scratch, const kvHullWorkSizes* sizes, const kvVec3* points,
								int32_t count, int32_t seedCount)
{
	kvHullBuilder_Init(b, scratch, sizes);
	kvVec3 shift = points[0];
	kvVec3* shifted = (kvVec3*)(scratch + sizes->pointOffset);
	for (int32_t i = 0; i < count; ++i)
	{
		shifted[i] = kvSub(points[i], shift);
	}
	kvHullBuilder_ComputeTolerances(b, shifted, count);

	int32_t seeds[4];
	if (kvHullBuilder_FindSeed(b, shifted, seedCount, seeds) == false)
	{
		return false;
	}
	kvHullBuilder_CreateSeed(b, shifted, count, seeds);
	return b->failed == false;
}

// The block of a grown builder, in the input frame; null when its topology or the limits refuse it.
static kvHull* kvHullBuilder_Finish(kvHullBuilder* b, kvVec3 shift, bool quiet)
{
	if (b->failed)
	{
		return nullptr;
	}
	kvHullBuilder_CleanHull(b, shift);
	if (kvHullBuilder_CheckCounts(b, quiet) == false)
	{
		return nullptr;
	}
	return kvHullBuilder_WriteBlock(b);
}

// The header values of a written block; frees it and gives null unless its bulk properties are
// all positive and every query can read it, so that no build hands out a block the validator
// refuses.
static kvHull* kvCompleteHullBlock(kvHull* hull)
{
	if (hull == nullptr)
	{
		return nullptr;
	}
	kvComputeHullBounds(hull);
	if (kvUpdateHullBulkProperties(hull) == false)
	{
		kvFree(hull, hull->byteCount);
		return nullptr;
	}
	kvStoreHullHash(hull);
	if (kvIsValidHullBlock(hull, hull->byteCount) == false)
	{
		kvFree(hull, hull->byteCount);
		return nullptr;
	}
	return hull;
}

// Quickhull capped at m vertices; with wholeOnly, null unless no point was left outside.
static kvHull* kvBuildCappedHull(const kvVec3* points, int32_t count, int32_t m, const kvHullWorkSizes* sizes, bool quiet,
								 bool wholeOnly)
{
	int32_t scratchSize = (int32_t)sizes->totalSize;
	uint8_t* scratch = (uint8_t*)kvAlloc((size_t)scratchSize);
	if (scratch == nullptr)
	{
		return nullptr;
	}
	kvHullBuilder builder;
	kvHullBuilder* b = &builder;
	kvHull* hull = nullptr;
	if (kvHullBuilder_Start(b, scratch, sizes, points, count, count))
	{
		bool whole = kvHullBuilder_Grow(b, m);
		if (whole || wholeOnly == false)
		{
			hull = kvHullBuilder_Finish(b, points[0], quiet);
		}
	}
	kvFree(scratch, scratchSize);
	return kvCompleteHullBlock(hull);
}

kvHull* kvBuildHull(const kvVec3* points, int32_t count, int32_t m, const kvHullWorkSizes* sizes)
{
	// The size check comes first, so a cloud too large to build is refused before any point is read.
	if (kvCanBuildHull(points, count, sizes) == false)
	{
		return nullptr;
	}
	return kvBuildCappedHull(points, count, m, sizes, false, false);
}

// Reduction

// Joins the growth of a reduced hull may make: seeds, eyes and their mirror images, with room for
// vertices that later points cover.
#define KV_HULL_REDUCTION_JOINS (2 * KV_HULL_MAX_VERTICES)
// Joins of the fine hull whose vertices stand for the cloud while a reduced hull is chosen: enough
// that its own distance from the whole hull is small next to a reduced hull's.
#define KV_HULL_WITNESS_JOINS (3 * KV_HULL_MAX_VERTICES)

// Limits a growth keeps after every step.
typedef struct kvHullGrowthLimits
{
	int32_t vertices;
	int32_t faces;
	int32_t halfEdges;
	int32_t joins;
} kvHullGrowthLimits;

typedef enum kvHullGrowthEnd
{
	// Stopped before a step: the step limit or the room for joins.
	kvHullGrowth_stopped,
	// No point is left outside: the hull is the cloud's whole hull.
	kvHullGrowth_whole,
	// The last step broke a limit or the build; the steps before it did not.
	kvHullGrowth_overrun,
} kvHullGrowthEnd;

static bool kvIsNear(kvVec3 a, kvVec3 b, float tolerance)
{
	return kvAbsFloat(a.x - b.x) <= tolerance && kvAbsFloat(a.y - b.y) <= tolerance && kvAbsFloat(a.z - b.z) <= tolerance;
}

// The image of p through the centre across the axis planes whose bits g sets (0 keeps p).
static kvVec3 kvMirrorPoint(kvVec3 center, kvVec3 p, int32_t g)
{
	kvVec3 mirrored = kvSub(kvAdd(center, center), p);
	return kvVec3{ (g & 1) ? mirrored.x : p.x, (g & 2) ? mirrored.y : p.y, (g & 4) ? mirrored.z : p.z };
}

// The input points ordered along a generic direction, so that the mirror images of a point are
// found by a binary search rather than a scan of every outside point.
typedef struct kvHullSortKey
{
	float key;
	int32_t point;
} kvHullSortKey;

typedef struct kvHullMirrorIndex
{
	kvHullSortKey* keys;
	// The record of each input point, null for points inside from the start.
	kvHullBuilderVertex** records;
	const kvVec3* positions;
	int32_t count;
} kvHullMirrorIndex;

static const kvVec3 kvMirrorKeyDirection = { 0.8017837f, 0.5345225f, 0.2672612f };

static bool kvSortKeyLess(kvHullSortKey a, kvHullSortKey b)
{
	return a.key < b.key || (a.key == b.key && a.point < b.point);
}

static void kvSiftHullKey(kvHullSortKey* keys, int32_t node, int32_t count)
{
	for (;;)
	{
		int32_t child = 2 * node + 1;
		if (child >= count)
		{
			return;
		}
		if (child + 1 < count && kvSortKeyLess(keys[child], keys[child + 1]))
		{
			child += 1;
		}
		if (kvSortKeyLess(keys[node], keys[child]) == false)
		{
			return;
		}
		kvHullSortKey t = keys[node];
		keys[node] = keys[child];
		keys[child] = t;
		node = child;
	}
}

// Heap sort: no recursion, and one order on every build as equal keys fall back to the point.
static void kvSortHullKeys(kvHullSortKey* keys, int32_t count)
{
	for (int32_t node = count / 2 - 1; node >= 0; --node)
	{
		kvSiftHullKey(keys, node, count);
	}
	for (int32_t end = count - 1; end > 0; --end)
	{
		kvHullSortKey t = keys[0];
		keys[0] = keys[end];
		keys[end] = t;
		kvSiftHullKey(keys, 0, end);
	}
}

static int64_t kvMirrorIndexBytes(int32_t count)
{
	return (int64_t)count * (int64_t)(sizeof(kvHullSortKey) + sizeof(kvHullBuilderVertex*));
}

static bool kvCreateMirrorIndex(kvHullMirrorIndex* index, const kvVec3* positions, int32_t count)
{
	memset(index, 0, sizeof(*index));
	int64_t bytes = kvMirrorIndexBytes(count);
	if (bytes > INT32_MAX - 16)
	{
		return false;
	}
	uint8_t* memory = (uint8_t*)kvAlloc((size_t)bytes);
	if (memory == nullptr)
	{
		return false;
	}
	index->keys = (kvHullSortKey*)memory;
	index->records = (kvHullBuilderVertex**)(memory + (size_t)count * sizeof(kvHullSortKey));
	index->positions = positions;
	index->count = count;
	for (int32_t i = 0; i < count; ++i)
	{
		index->keys[i] = kvHullSortKey{ kvDot(positions[i], kvMirrorKeyDirection), i };
	}
	kvSortHullKeys(index->keys, count);
	return true;
}

static void kvDestroyMirrorIndex(kvHullMirrorIndex* index)
{
	kvFree(index->keys, (int32_t)kvMirrorIndexBytes(index->count));
	memset(index, 0, sizeof(*index));
}

// Points the index at the builder's records, which a new start makes afresh.
static void kvHullBuilder_MapRecords(const kvHullBuilder* b, kvHullMirrorIndex* index)
{
	for (int32_t i = 0; i < index->count; ++i)
	{
		index->records[i] = nullptr;
	}
	for (int32_t i = 0; i < b->vertexCount; ++i)
	{
		index->records[b->vertices[i].point] = b->vertices + i;
	}
}

// The first outside point, in key order, within the tolerance of the target and not of p.
static kvHullBuilderVertex* kvFindOutsideImage(const kvHullMirrorIndex* index, kvVec3 target, kvVec3 p, float tolerance)
{
	// Points within the tolerance in every axis differ in key by at most this much.
	float reach = tolerance * (kvMirrorKeyDirection.x + kvMirrorKeyDirection.y + kvMirrorKeyDirection.z);
	float lowest = kvDot(target, kvMirrorKeyDirection) - reach;
	float highest = lowest + 2.0f * reach;
	int32_t low = 0;
	int32_t high = index->count;
	while (low < high)
	{
		int32_t middle = low + (high - low) / 2;
		if (index->keys[middle].key < lowest)
		{
			low = middle + 1;
		}
		else
		{
			high = middle;
		}
	}
	for (int32_t k = low; k < index->count && index->keys[k].key <= highest; ++k)
	{
		int32_t point = index->keys[k].point;
		kvHullBuilderVertex* record = index->records[point];
		kvVec3 position = index->positions[point];
		// A point on a mirror plane is its own image; its near duplicates are not.
		if (record != nullptr && record->face != nullptr && kvIsNear(position, target, tolerance) &&
			kvIsNear(position, p, tolerance) == false)
		{
			return record;
		}
	}
	return nullptr;
}

// Adds the outside points standing at the seven mirror images of the hull vertex p through the
// cloud's box centre; returns how many joined.
static int32_t kvHullBuilder_AddMirrorImages(kvHullBuilder* b, const kvHullMirrorIndex* index, kvVec3 p)
{
	kvHullBuilderVertex* images[7];
	for (int32_t g = 1; g < 8; ++g)
	{
		images[g - 1] = kvFindOutsideImage(index, kvMirrorPoint(b->center, p, g), p, b->mirrorTolerance);
	}
	int32_t joins = 0;
	for (int32_t g = 0; g < 7 && b->failed == false; ++g)
	{
		// An image found twice, or covered by an earlier one, is no longer outside.
		if (images[g] != nullptr && images[g]->face != nullptr)
		{
			kvHullBuilder_AddVertexToHull(b, images[g]);
			joins += 1;
		}
	}
	return joins;
}

static bool kvHullBuilder_IsWithinLimits(const kvHullBuilder* b, const kvHullGrowthLimits* limits)
{
	int32_t faceCount = 0;
	int32_t edgeCount = 0;
	const kvHullBuilderFace* head = &b->faceList;
	for (const kvHullBuilderFace* face = head->next; face != head; face = face->next)
	{
		const kvHullBuilderEdge* e = face->edge;
		do
		{
			edgeCount += 1;
			e = e->next;
		} while (e != face->edge);
		faceCount += 1;
	}
	int32_t vertexCount = edgeCount / 2 + 2 - faceCount;
	return vertexCount <= limits->vertices && faceCount <= limits->faces && edgeCount <= limits->halfEdges;
}

// Grows by whole mirror orbits, so that a cloud with mirror symmetry keeps it. The first steps
// add the first initialCount input points, each with its images, or without them the images of
// each seed; every later step adds the farthest outside point and then its images. Returns the
// number of steps that ended within the limits.
static int32_t kvHullBuilder_GrowMirrored(kvHullBuilder* b, const kvHullMirrorIndex* index, int32_t initialCount,
										  int32_t stepLimit, const kvHullGrowthLimits* limits, kvHullGrowthEnd* end)
{
	*end = kvHullGrowth_stopped;
	int32_t startSteps = initialCount > 0 ? initialCount : 4;
	int32_t joins = 4;
	for (int32_t step = 0; step < stepLimit; ++step)
	{
		if (joins + 8 > limits->joins)
		{
			return step;
		}
		kvVec3 position;
		if (step < startSteps)
		{
			kvHullBuilderVertex* v = initialCount > 0 ? index->records[step] : b->vertices + step;
			if (v == nullptr)
			{
				continue;
			}
			position = v->position;
			if (v->face != nullptr)
			{
				kvHullBuilder_AddVertexToHull(b, v);
				joins += 1;
			}
		}
		else
		{
			kvHullBuilderVertex* eye = kvHullBuilder_FindEye(b);
			if (eye == nullptr)
			{
				*end = kvHullGrowth_whole;
				return step;
			}
			position = eye->position;
			kvHullBuilder_AddVertexToHull(b, eye);
			joins += 1;
		}
		if (b->failed == false)
		{
			joins += kvHullBuilder_AddMirrorImages(b, index, position);
		}
		if (b->failed || kvHullBuilder_IsWithinLimits(b, limits) == false)
		{
			*end = kvHullGrowth_overrun;
			return step;
		}
	}
	return stepLimit;
}

// A mirrored growth over a fresh scratch; a growth that overran is replayed to the step before,
// as the build cannot step back but is deterministic. False when the cloud gives no hull.
static bool kvHullBuilder_RunMirrored(kvHullBuilder* b, uint8_t* scratch, const kvHullWorkSizes* sizes, const kvVec3* points,
									  int32_t count, int32_t initialCount, const kvHullGrowthLimits* limits)
{
	int32_t seedCount = initialCount > 3 ? initialCount : count;
	if (kvHullBuilder_Start(b, scratch, sizes, points, count, seedCount) == false)
	{
		return false;
	}
	kvHullMirrorIndex index;
	if (kvCreateMirrorIndex(&index, (const kvVec3*)(scratch + sizes->pointOffset), count) == false)
	{
		return false;
	}
	kvHullBuilder_MapRecords(b, &index);
	kvHullGrowthEnd end;
	int32_t steps = kvHullBuilder_GrowMirrored(b, &index, initialCount, INT32_MAX, limits, &end);
	if (end == kvHullGrowth_overrun)
	{
		kvHullBuilder_Start(b, scratch, sizes, points, count, seedCount);
		kvHullBuilder_MapRecords(b, &index);
		kvHullBuilder_GrowMirrored(b, &index, initialCount, steps, limits, &end);
	}
	kvDestroyMirrorIndex(&index);
	return b->failed == false;
}

// The cloud as the reduction sees it: the vertices and face planes of a fine hull grown by mirror
// orbits (the whole hull when that is small enough), so a symmetric cloud gives symmetric ones.
typedef struct kvHullWitnesses
{
	kvVec3* points;
	int32_t pointCount;
	kvPlane* planes;
	int32_t planeCount;
	// The cloud's box centre, through which its mirror images are taken.
	kvVec3 center;
	// How far apart two values may be and still count as equal under the cloud's symmetry.
	float tolerance;
} kvHullWitnesses;

static void kvDestroyHullWitnesses(kvHullWitnesses* w)
{
	kvFree(w->points, w->pointCount * (int32_t)sizeof(kvVec3));
	kvFree(w->planes, w->planeCount * (int32_t)sizeof(kvPlane));
	memset(w, 0, sizeof(*w));
}

static bool kvCollectHullWitnesses(kvHullWitnesses* w, const kvVec3* points, int32_t count, const kvHullWorkSizes* sizes)
{
	memset(w, 0, sizeof(*w));
	int32_t scratchSize = (int32_t)sizes->totalSize;
	uint8_t* scratch = (uint8_t*)kvAlloc((size_t)scratchSize);
	if (scratch == nullptr)
	{
		return false;
	}
	kvHullBuilder builder;
	kvHullBuilder* b = &builder;
	kvHullGrowthLimits limits = { INT32_MAX, INT32_MAX, INT32_MAX, KV_HULL_WITNESS_JOINS };
	bool built = kvHullBuilder_RunMirrored(b, scratch, sizes, points, count, 0, &limits);
	if (built)
	{
		kvHullBuilder_CleanHull(b, points[0]);
		w->tolerance = b->mirrorTolerance;
		w->center = kvAdd(b->center, points[0]);
		w->pointCount = b->finalVertexCount;
		w->planeCount = b->finalFaceCount;
		w->points = (kvVec3*)kvAlloc((size_t)w->pointCount * sizeof(kvVec3));
		w->planes = (kvPlane*)kvAlloc((size_t)w->planeCount * sizeof(kvPlane));
		int32_t i = 0;
		const kvHullBuilderVertex* vertexHead = &b->vertexList;
		for (const kvHullBuilderVertex* v = vertexHead->next; v != vertexHead; v = v->next)
		{
			w->points[i++] = v->position;
		}
		i = 0;
		const kvHullBuilderFace* faceHead = &b->faceList;
		for (const kvHullBuilderFace* face = faceHead->next; face != faceHead; face = face->next)
		{
			w->planes[i++] = kvPlane{ face->normal, face->offset };
		}
	}
	kvFree(scratch, scratchSize);
	return built;
}

// How far the witnesses reach beyond the hull: the largest excess of any, and when asked, each
// face's largest excess over the witnesses it is farthest below (within the tolerance, so that
// mirror faces see the same witnesses).
static float kvMeasureHullExcess(const kvHull* hull, const kvHullWitnesses* w, float* faceExcess)
{
	const kvPlane* planes = kvGetHullPlanes(hull);
	int32_t faceCount = hull->faceCount;
	for (int32_t f = 0; faceExcess != nullptr && f < faceCount; ++f)
	{
		faceExcess[f] = 0.0f;
	}
	float largest = 0.0f;
	for (int32_t i = 0; i < w->pointCount; ++i)
	{
		float distances[KV_HULL_MAX_FACES];
		float excess = -FLT_MAX;
		for (int32_t f = 0; f < faceCount; ++f)
		{
			distances[f] = kvDot(planes[f].normal, w->points[i]) - planes[f].offset;
			excess = kvMaxFloat(excess, distances[f]);
		}
		// Rounding leaves witnesses on a face a hair above it.
		if (!(excess > w->tolerance))
		{
			continue;
		}
		largest = kvMaxFloat(largest, excess);
		for (int32_t f = 0; faceExcess != nullptr && f < faceCount; ++f)
		{
			if (distances[f] >= excess - w->tolerance)
			{
				faceExcess[f] = kvMaxFloat(faceExcess[f], distances[f]);
			}
		}
	}
	return largest;
}

// How far the hull's vertices reach beyond the witnesses' hull.
static float kvMeasureHullProtrusion(const kvHull* hull, const kvHullWitnesses* w)
{
	const kvVec3* points = kvGetHullPoints(hull);
	float largest = 0.0f;
	for (int32_t v = 0; v < hull->vertexCount; ++v)
	{
		for (int32_t f = 0; f < w->planeCount; ++f)
		{
			largest = kvMaxFloat(largest, kvDot(w->planes[f].normal, points[v]) - w->planes[f].offset);
		}
	}
	return largest;
}

// A reduced hull within the limits grown from the witnesses: from the initial ones placed first
// (a set closed under the mirror images), or with none from the seed tetrahedron's orbits.
static kvHull* kvBuildReducedCandidate(const kvVec3* input, int32_t inputCount, int32_t initialCount, int32_t vertexLimit)
{
	kvHullWorkSizes sizes = kvComputeHullWorkSizes(inputCount, KV_HULL_REDUCTION_JOINS);
	int32_t scratchSize = (int32_t)sizes.totalSize;
	uint8_t* scratch = (uint8_t*)kvAlloc((size_t)scratchSize);
	if (scratch == nullptr)
	{
		return nullptr;
	}
	kvHullBuilder builder;
	kvHullBuilder* b = &builder;
	kvHullGrowthLimits limits = { vertexLimit, KV_HULL_MAX_FACES, KV_HULL_MAX_EDGES, KV_HULL_REDUCTION_JOINS };
	kvHull* hull = nullptr;
	if (kvHullBuilder_RunMirrored(b, scratch, &sizes, input, inputCount, initialCount, &limits))
	{
		hull = kvHullBuilder_Finish(b, input[0], true);
	}
	kvFree(scratch, scratchSize);
	return kvCompleteHullBlock(hull);
}

// Directions whose farthest witnesses, with their images, start a candidate: the axes with the
// cube's corners, the corners of an icosahedron in both of its mirror-symmetric placements, and
// the dodecahedron's. Each set is symmetric in every axis plane, and a round cloud is covered
// more evenly from one of them than from the seed tetrahedron; which one suits best depends on the
// cloud, so each is tried. Only the first octant is listed: every sign combination is taken.
static const kvVec3 kvReductionStartDirections[] = {
	{ 1.0f, 0.0f, 0.0f },		{ 0.0f, 1.0f, 0.0f },		  { 0.0f, 0.0f, 1.0f },		 { 1.0f, 1.0f, 1.0f },
	{ 0.0f, 1.0f, 1.618034f }, { 1.0f, 1.618034f, 0.0f },	  { 1.618034f, 0.0f, 1.0f },
	{ 0.0f, 1.618034f, 1.0f }, { 1.618034f, 1.0f, 0.0f },	  { 1.0f, 0.0f, 1.618034f },
	{ 1.0f, 1.0f, 1.0f },		{ 0.0f, 0.618034f, 1.618034f }, { 0.618034f, 1.618034f, 0.0f }, { 1.618034f, 0.0f, 0.618034f },
};
// First direction and count of each set.
static const int32_t kvReductionStartSets[][2] = { { 0, 4 }, { 4, 3 }, { 7, 3 }, { 10, 4 } };

// The witnesses farthest along the start directions of one set and all their images, placed first
// in input; the other witnesses follow. Returns the initial count.
static int32_t kvPlaceReductionStart(kvVec3* input, const kvHullWitnesses* w, int32_t first, int32_t directionCount)
{
	kvVec3 center = w->center;
	int32_t initialCount = 0;
	for (int32_t k = first; k < first + directionCount; ++k)
	{
		// Every sign combination of the direction, which a cloud without symmetry needs.
		for (int32_t g = 0; g < 8; ++g)
		{
			kvVec3 d = kvMirrorPoint(kvVec3_zero, kvReductionStartDirections[k], g);
			int32_t best = 0;
			float bestDot = -FLT_MAX;
			for (int32_t i = 0; i < w->pointCount; ++i)
			{
				float dot = kvDot(kvSub(w->points[i], center), d);
				if (dot > bestDot)
				{
					bestDot = dot;
					best = i;
				}
			}
			for (int32_t image = 0; image < 8; ++image)
			{
				kvVec3 target = kvMirrorPoint(center, w->points[best], image);
				for (int32_t i = 0; i < w->pointCount; ++i)
				{
					if (kvIsNear(w->points[i], target, w->tolerance) == false)
					{
						continue;
					}
					bool placed = false;
					for (int32_t j = 0; j < initialCount && placed == false; ++j)
					{
						placed = kvIsNear(input[j], w->points[i], w->tolerance);
					}
					if (placed == false)
					{
						input[initialCount++] = w->points[i];
					}
					break;
				}
			}
		}
	}
	for (int32_t i = 0; i < w->pointCount; ++i)
	{
		input[initialCount + i] = w->points[i];
	}
	return initialCount;
}

// How far the reduced hull's surface may be from the witnesses' hull: the witnesses beyond its
// faces and its vertices beyond theirs.
static float kvMeasureHullDistance(const kvHull* hull, const kvHullWitnesses* w)
{
	return kvMaxFloat(kvMeasureHullExcess(hull, w, nullptr), kvMeasureHullProtrusion(hull, w));
}

// Moves vertices out along their normals by half the largest excess of their faces, so that the
// reduced surface lies about the cloud's hull instead of inside it. Vertices of a face the cloud
// does not reach beyond stay, and with keepPolygons so do those of faces with more than three
// corners, which then stay flat and keep the hull's counts. Null when nothing moves or the moved
// points make no hull within the limits.
static kvHull* kvPushReducedHull(const kvHull* hull, const float* faceExcess, const kvHullWitnesses* w, bool keepPolygons)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	const uint8_t* faceEdges = kvGetHullFaceEdges(hull);
	int32_t vertexCount = hull->vertexCount;

	bool polygon[KV_HULL_MAX_FACES];
	for (int32_t f = 0; f < hull->faceCount; ++f)
	{
		int32_t first = faceEdges[f];
		polygon[f] = edges[edges[edges[first].next].next].next != first;
	}

	kvVec3 normals[KV_HULL_MAX_VERTICES];
	float excess[KV_HULL_MAX_VERTICES];
	bool fixed[KV_HULL_MAX_VERTICES];
	for (int32_t v = 0; v < vertexCount; ++v)
	{
		normals[v] = kvVec3_zero;
		excess[v] = 0.0f;
		fixed[v] = false;
	}
	for (int32_t e = 0; e < hull->edgeCount; ++e)
	{
		int32_t v = edges[e].origin;
		int32_t f = edges[e].face;
		normals[v] = kvAdd(normals[v], planes[f].normal);
		excess[v] = kvMaxFloat(excess[v], faceExcess[f]);
		fixed[v] = fixed[v] || faceExcess[f] <= 0.0f || (keepPolygons && polygon[f]);
	}

	kvVec3 moved[KV_HULL_MAX_VERTICES];
	bool anyMoved = false;
	for (int32_t v = 0; v < vertexCount; ++v)
	{
		moved[v] = points[v];
		if (fixed[v] == false && excess[v] > 0.0f)
		{
			moved[v] = kvMulAdd(points[v], 0.5f * excess[v], kvNormalize(normals[v]));
			anyMoved = true;
		}
	}
	if (anyMoved == false)
	{
		return nullptr;
	}

	// The hull is symmetric but its faces need not be: a coplanar merge at the tolerance's edge can
	// split a face on one side only. Each vertex takes the mean of its images' moves.
	kvVec3 symmetric[KV_HULL_MAX_VERTICES];
	for (int32_t v = 0; v < vertexCount; ++v)
	{
		kvVec3 sum = moved[v];
		float count = 1.0f;
		for (int32_t g = 1; g < 8; ++g)
		{
			kvVec3 target = kvMirrorPoint(w->center, points[v], g);
			for (int32_t u = 0; u < vertexCount; ++u)
			{
				if (u != v && kvIsNear(points[u], target, w->tolerance))
				{
					sum = kvAdd(sum, kvMirrorPoint(w->center, moved[u], g));
					count += 1.0f;
					break;
				}
			}
		}
		symmetric[v] = kvMulSV(1.0f / count, sum);
	}
	int32_t m = kvMaxInt(vertexCount, 4);
	kvHullWorkSizes sizes = kvComputeHullWorkSizes(vertexCount, m);
	return kvBuildCappedHull(symmetric, vertexCount, m, &sizes, true, false);
}

// The hull scaled about the cloud's box centre until the witnesses beyond its faces reach as far
// as its vertices beyond the witnesses. Scaling keeps every face, flat and in place in the
// topology, and keeps mirror symmetry. Null when the scaled hull cannot be built.
static kvHull* kvScaleReducedHull(const kvHull* hull, const kvHullWitnesses* w, float excess)
{
	const kvPlane* planes = kvGetHullPlanes(hull);
	float nearest = FLT_MAX;
	for (int32_t f = 0; f < hull->faceCount; ++f)
	{
		nearest = kvMinFloat(nearest, planes[f].offset - kvDot(planes[f].normal, w->center));
	}
	if (!(nearest > 0.0f))
	{
		return nullptr;
	}
	// At the upper growth every face has moved out by the excess.
	float lower = 0.0f;
	float upper = excess / nearest;
	kvHull* best = nullptr;
	for (int32_t iteration = 0; iteration < 16; ++iteration)
	{
		float growth = 0.5f * (lower + upper);
		float scale = 1.0f + growth;
		kvTransform shift = { kvMulSV(-growth, w->center), kvQuat_identity };
		kvHull* scaled = kvCloneAndTransformHull(hull, shift, kvVec3{ scale, scale, scale });
		if (scaled != nullptr && kvIsValidHullBlock(scaled, scaled->byteCount) == false)
		{
			kvDestroyHull(scaled);
			scaled = nullptr;
		}
		if (scaled == nullptr)
		{
			break;
		}
		if (kvMeasureHullExcess(scaled, w, nullptr) > kvMeasureHullProtrusion(scaled, w))
		{
			lower = growth;
		}
		else
		{
			upper = growth;
		}
		kvDestroyHull(best);
		best = scaled;
	}
	return best;
}

// A hull within the limits whose surface stays close to the cloud's whole hull. Candidates grow by
// mirror orbits from different starts until the next orbit would break a limit; the one the
// cloud reaches least beyond is kept, then balanced about the cloud when that brings it closer.
static kvHull* kvBuildReducedHull(const kvVec3* points, int32_t count, int32_t vertexLimit, const kvHullWorkSizes* witnessSizes)
{
	kvHullWitnesses w;
	if (kvCollectHullWitnesses(&w, points, count, witnessSizes) == false)
	{
		return nullptr;
	}

	int32_t inputCapacity = 2 * w.pointCount;
	kvVec3* input = (kvVec3*)kvAlloc((size_t)inputCapacity * sizeof(kvVec3));
	kvHull* best = kvBuildReducedCandidate(w.points, w.pointCount, 0, vertexLimit);
	float bestExcess = best != nullptr ? kvMeasureHullExcess(best, &w, nullptr) : FLT_MAX;
	for (const int32_t* set : kvReductionStartSets)
	{
		int32_t initialCount = kvPlaceReductionStart(input, &w, set[0], set[1]);
		kvHull* candidate = kvBuildReducedCandidate(input, initialCount + w.pointCount, initialCount, vertexLimit);
		if (candidate == nullptr)
		{
			continue;
		}
		float excess = kvMeasureHullExcess(candidate, &w, nullptr);
		if (excess < bestExcess)
		{
			kvDestroyHull(best);
			best = candidate;
			bestExcess = excess;
		}
		else
		{
			kvDestroyHull(candidate);
		}
	}
	kvFree(input, inputCapacity * (int32_t)sizeof(kvVec3));

	// Balanced forms of the chosen hull, each kept when it lies closer to the cloud's hull.
	if (best != nullptr && bestExcess > 0.0f)
	{
		float faceExcess[KV_HULL_MAX_FACES];
		kvMeasureHullExcess(best, &w, faceExcess);
		kvHull* inscribed = best;
		float bestDistance = bestExcess;
		kvHull* balanced[3] = {
			kvPushReducedHull(inscribed, faceExcess, &w, false),
			kvPushReducedHull(inscribed, faceExcess, &w, true),
			kvScaleReducedHull(inscribed, &w, bestExcess),
		};
		for (kvHull* candidate : balanced)
		{
			float distance = candidate != nullptr ? kvMeasureHullDistance(candidate, &w) : FLT_MAX;
			if (distance < bestDistance)
			{
				if (best != inscribed)
				{
					kvDestroyHull(best);
				}
				best = candidate;
				bestDistance = distance;
			}
			else
			{
				kvDestroyHull(candidate);
			}
		}
		if (best != inscribed)
		{
			kvDestroyHull(inscribed);
		}
	}
	kvDestroyHullWitnesses(&w);
	return best;
}

kvHullDef kvDefaultHullDef(void)
{
	kvHullDef def;
	memset(&def, 0, sizeof(def));
	def.maxVertexCount = KV_HULL_MAX_VERTICES;
	return def;
}

kvHull* kvCreateHullFromDef(const kvHullDef* def)
{
	if (def == nullptr)
	{
		kvLog("kvCreateHullFromDef: def is null");
		return nullptr;
	}
	int32_t count = def->count;
	if (count <= 3)
	{
		return nullptr;
	}
	if (def->points == nullptr)
	{
		kvLog("kvCreateHull: points is null for a count of %d", count);
		return nullptr;
	}
	int32_t m = kvMaxInt(kvMinInt(def->maxVertexCount, KV_HULL_MAX_VERTICES), 4);
	kvHullWorkSizes sizes = kvComputeHullWorkSizes(count, m);
	if (def->reduce == false)
	{
		if (kvCanBuildHull(def->points, count, &sizes) == false)
		{
			return nullptr;
		}
		return kvBuildCappedHull(def->points, count, m, &sizes, def->quiet, false);
	}

	// The fine hull's scratch is the largest a reduction takes, so its check covers every build.
	kvHullWorkSizes witnessSizes = kvComputeHullWorkSizes(count, KV_HULL_WITNESS_JOINS);
	if (kvCanBuildHull(def->points, count, &witnessSizes) == false)
	{
		return nullptr;
	}
	// A cloud whose whole hull fits is built as without reduction.
	kvHull* hull = kvBuildCappedHull(def->points, count, m, &sizes, true, true);
	if (hull != nullptr)
	{
		return hull;
	}
	return kvBuildReducedHull(def->points, count, m, &witnessSizes);
}

// Hull makers

// The hull of two points per segment around the y axis, emit(pair, cosine, sine) placing them.
template <typename Emit> static kvHull* kvCreateRevolvedHull(int32_t segmentCount, Emit emit)
{
	// Fewer than three segments cannot enclose a volume.
	if (segmentCount < 3)
	{
		return nullptr;
	}
	int64_t pointCount = 2 * (int64_t)segmentCount;
	int64_t byteCount = pointCount * (int64_t)sizeof(kvVec3);
	if (byteCount > INT32_MAX - 16)
	{
		return nullptr;
	}
	kvVec3* points = (kvVec3*)kvAlloc((size_t)byteCount);
	if (points == nullptr)
	{
		return nullptr;
	}

	float angle = 0.0f;
	float delta = 6.2831855f / (float)segmentCount;
	for (int32_t i = 0; i < segmentCount; ++i)
	{
		kvCosSin cs = kvComputeCosSin(angle);
		emit(points + 2 * i, cs.cosine, cs.sine);
		angle += delta;
	}

	kvHull* hull = kvCreateHull(points, (int32_t)pointCount, (int32_t)pointCount);
	kvFree(points, (int32_t)byteCount);
	return hull;
}

kvHull* kvCreateCylinder(float height, float radius, float baseHeight, int32_t segmentCount)
{
	return kvCreateRevolvedHull(segmentCount, [=](kvVec3* pair, float c, float s) {
		pair[0] = kvVec3{ c * radius, baseHeight, s * radius };
		pair[1] = kvVec3{ c * radius, baseHeight + height, s * radius };
	});
}

kvHull* kvCreateCone(float height, float bottomRadius, float topRadius, int32_t segmentCount)
{
	return kvCreateRevolvedHull(segmentCount, [=](kvVec3* pair, float c, float s) {
		pair[0] = kvVec3{ c * bottomRadius, 0.0f, s * bottomRadius };
		pair[1] = kvVec3{ c * topRadius, height, s * topRadius };
	});
}

kvHull* kvCreateRock(float radius)
{
	// A golden-angle spiral of ten points on the unit sphere.
	static const float z[10] = { 0.9f, 0.7f, 0.5f, 0.3f, 0.100000024f, -0.100000024f, -0.29999995f, -0.5f, -0.70000005f, -0.9f };
	static const float ring[10] = { 0.43588996f, 0.71414286f, 0.8660254f, 0.9539392f, 0.9949874f,
									0.9949874f,	 0.9539392f,  0.8660254f, 0.7141428f, 0.43588996f };
	kvCosSin step = kvComputeCosSin(3.883222f);
	float c = 1.0f;
	float s = 0.0f;
	kvVec3 points[10];
	for (int32_t i = 0; i < 10; ++i)
	{
		points[i] = kvVec3{ ring[i] * c * radius, ring[i] * s * radius, z[i] * radius };
		float c2 = step.cosine * c - step.sine * s;
		float s2 = step.sine * c + step.cosine * s;
		c = c2;
		s = s2;
	}
	return kvCreateHull(points, 10, 10);
}

// Box hulls

// Fixed box topology: (next, twin, origin, face) per half edge.
static const kvHullHalfEdge kvBoxEdges[24] = {
	{ 2, 1, 2, 0 },	  { 17, 0, 1, 5 }, { 4, 3, 1, 0 },	 { 20, 2, 5, 3 }, { 6, 5, 5, 0 },	{ 23, 4, 6, 4 },
	{ 0, 7, 6, 0 },	  { 18, 6, 2, 2 }, { 10, 9, 0, 1 },	 { 21, 8, 3, 5 }, { 12, 11, 3, 1 }, { 16, 10, 7, 2 },
	{ 14, 13, 7, 1 }, { 19, 12, 4, 4 }, { 8, 15, 4, 1 }, { 22, 14, 0, 3 }, { 7, 17, 3, 2 },	{ 9, 16, 2, 5 },
	{ 11, 19, 6, 2 }, { 5, 18, 7, 4 }, { 15, 21, 1, 3 }, { 1, 20, 0, 5 },	{ 3, 23, 4, 3 },  { 13, 22, 5, 4 },
};
static const uint8_t kvBoxVertexEdges[8] = { 8, 1, 0, 9, 13, 3, 5, 11 };
static const uint8_t kvBoxFaceEdges[6] = { 0, 8, 16, 20, 19, 21 };
static const kvVec3 kvBoxSigns[8] = { { 1, 1, 1 },	 { -1, 1, 1 },	 { -1, -1, 1 }, { 1, -1, 1 },
									  { 1, 1, -1 }, { -1, 1, -1 }, { -1, -1, -1 }, { 1, -1, -1 } };
static const kvVec3 kvBoxNormals[6] = { { -1, 0, 0 }, { 1, 0, 0 }, { 0, -1, 0 }, { 0, 1, 0 }, { 0, 0, -1 }, { 0, 0, 1 } };

kvBoxHull kvMakeTransformedBoxHull(float hx, float hy, float hz, kvTransform transform)
{
	// The floor keeps every box non-degenerate.
	float minHalfExtent = 0.2f * KV_LINEAR_SLOP;
	kvVec3 h = { kvMaxFloat(hx, minHalfExtent), kvMaxFloat(hy, minHalfExtent), kvMaxFloat(hz, minHalfExtent) };

	kvBoxHull box;
	memset(&box, 0, sizeof(box));
	kvHull* hull = &box.base;
	hull->kindTag = KV_HULL_KIND_TAG;
	hull->byteCount = KV_BOX_HULL_BYTE_COUNT;
	hull->vertexCount = 8;
	hull->vertexEdgeOffset = (int32_t)offsetof(kvBoxHull, vertexEdges);
	hull->pointOffset = (int32_t)offsetof(kvBoxHull, points);
	hull->edgeCount = 24;
	hull->edgeOffset = (int32_t)offsetof(kvBoxHull, edges);
	hull->faceCount = 6;
	hull->planeOffset = (int32_t)offsetof(kvBoxHull, planes);
	hull->faceEdgeOffset = (int32_t)offsetof(kvBoxHull, faceEdges);
	hull->soaPointOffset = (int32_t)offsetof(kvBoxHull, soaPoints);
	hull->soaNormalOffset = (int32_t)offsetof(kvBoxHull, soaNormals);
	memcpy(box.vertexEdges, kvBoxVertexEdges, sizeof(kvBoxVertexEdges));
	memcpy(box.edges, kvBoxEdges, sizeof(kvBoxEdges));
	memcpy(box.faceEdges, kvBoxFaceEdges, sizeof(kvBoxFaceEdges));

	kvMatrix3 r = kvMakeMatrixFromQuat(transform.q);
	kvVec3 p = transform.p;
	for (int32_t i = 0; i < 8; ++i)
	{
		box.points[i] = kvAdd(p, kvMulMV(r, kvMulVV(kvBoxSigns[i], h)));
	}
	const float faceHalfExtents[6] = { h.x, h.x, h.y, h.y, h.z, h.z };
	for (int32_t i = 0; i < 6; ++i)
	{
		kvVec3 normal = kvMulMV(r, kvBoxNormals[i]);
		box.planes[i] = kvPlane{ normal, kvDot(normal, p) + faceHalfExtents[i] };
	}
	for (int32_t i = 0; i < 8; ++i)
	{
		box.soaPoints[i] = box.points[i].x;
		box.soaPoints[8 + i] = box.points[i].y;
		box.soaPoints[16 + i] = box.points[i].z;
	}
	for (int32_t i = 0; i < 6; ++i)
	{
		box.soaNormals[i] = box.planes[i].normal.x;
		box.soaNormals[8 + i] = box.planes[i].normal.y;
		box.soaNormals[16 + i] = box.planes[i].normal.z;
	}

	hull->aabb = kvMakeRotatedAABB(p, r, h);
	hull->surfaceArea = 8.0f * (h.x * h.y + h.y * h.z + h.z * h.x);
	hull->volume = 8.0f * h.x * h.y * h.z;
	hull->innerRadius = kvMinElement(h);
	hull->centroid = p;
	kvMatrix3 inertia = kvBoxInertia(hull->volume, kvNeg(h), h);
	hull->centralInertia = kvMulMM(r, kvMulMM(inertia, kvTransposeMatrix(r)));

	kvStoreHullHash(hull);
	return box;
}

kvBoxHull kvMakeBoxHull(float hx, float hy, float hz)
{
	return kvMakeTransformedBoxHull(hx, hy, hz, kvTransform_identity);
}

kvBoxHull kvMakeOffsetBoxHull(float hx, float hy, float hz, kvVec3 offset)
{
	return kvMakeTransformedBoxHull(hx, hy, hz, kvTransform{ offset, kvQuat_identity });
}

kvBoxHull kvMakeCubeHull(float halfExtent)
{
	return kvMakeTransformedBoxHull(halfExtent, halfExtent, halfExtent, kvTransform_identity);
}

void kvScaleBox(kvVec3* halfExtents, kvTransform* transform, kvVec3 scale, float minHalfExtent)
{
	kvQuat q = transform->q;
	if (scale.x < 0.0f || scale.y < 0.0f || scale.z < 0.0f)
	{
		// Fold the mirror into the rotation: scale the rotation's rows, renormalise the columns
		// and flip the mirrored ones back so the result is a proper rotation.
		kvMatrix3 r = kvMakeMatrixFromQuat(q);
		kvMatrix3 m = { kvNormalize(kvMulVV(scale, r.cx)), kvNormalize(kvMulVV(scale, r.cy)),
						kvNormalize(kvMulVV(scale, r.cz)) };
		if (scale.x < 0.0f)
		{
			m.cx = kvNeg(m.cx);
		}
		if (scale.y < 0.0f)
		{
			m.cy = kvNeg(m.cy);
		}
		if (scale.z < 0.0f)
		{
			m.cz = kvNeg(m.cz);
		}
		q = kvMakeQuatFromMatrix(&m);
	}

	kvVec3 h = kvAbs(kvInvRotateVector(q, kvMulVV(kvAbs(scale), kvRotateVector(q, *halfExtents))));
	*halfExtents = kvMax(h, kvVec3{ minHalfExtent, minHalfExtent, minHalfExtent });
	transform->p = kvMulVV(scale, transform->p);
	transform->q = q;
}

kvBoxHull kvMakeScaledBoxHull(kvVec3 halfExtents, kvTransform transform, kvVec3 scale)
{
	kvVec3 h = halfExtents;
	kvTransform xf = transform;
	kvScaleBox(&h, &xf, scale, KV_SPECULATIVE_DISTANCE);
	return kvMakeTransformedBoxHull(h.x, h.y, h.z, xf);
}

// Clone and transform

// Magnitude at least 0.01; negative and NaN components mirror, -0 does not.
static float kvClampScaleComponent(float s)
{
	float magnitude = kvAbsFloat(s) > 0.01f ? kvAbsFloat(s) : 0.01f;
	bool negative = s < 0.0f || s != s;
	return negative ? -magnitude : magnitude;
}

kvHull* kvCloneAndTransformHull(const kvHull* hull, kvTransform transform, kvVec3 scale)
{
	if (hull == nullptr)
	{
		return nullptr;
	}
	kvHull* copy = kvCloneHull(hull);

	kvVec3 s = { kvClampScaleComponent(scale.x), kvClampScaleComponent(scale.y), kvClampScaleComponent(scale.z) };
	kvHullHalfEdge* edges = (kvHullHalfEdge*)((uint8_t*)copy + copy->edgeOffset);
	uint8_t* vertexEdges = (uint8_t*)copy + copy->vertexEdgeOffset;
	const uint8_t* faceEdges = kvGetHullFaceEdges(copy);
	int32_t edgeCount = copy->edgeCount;

	if (s.x * s.y * s.z < 0.0f)
	{
		// An odd number of mirrored axes turns the loops inside out: reverse every loop and
		// swap the origins of each twin pair once.
		for (int32_t f = 0; f < copy->faceCount; ++f)
		{
			int32_t first = faceEdges[f];
			int32_t last = first;
			for (int32_t step = 0; step < edgeCount && edges[last].next != first; ++step)
			{
				last = edges[last].next;
			}
			int32_t previous = last;
			int32_t o = first;
			for (int32_t step = 0; step < edgeCount; ++step)
			{
				int32_t next = edges[o].next;
				edges[o].next = (uint8_t)previous;
				int32_t twin = edges[o].twin;
				if (o < twin)
				{
					uint8_t origin = edges[o].origin;
					edges[o].origin = edges[twin].origin;
					edges[twin].origin = origin;
				}
				previous = o;
				o = next;
				if (o == first)
				{
					break;
				}
			}
		}
		for (int32_t v = 0; v < copy->vertexCount; ++v)
		{
			vertexEdges[v] = edges[vertexEdges[v]].twin;
		}
	}

	kvVec3* points = kvHullPointsMutable(copy);
	for (int32_t i = 0; i < copy->vertexCount; ++i)
	{
		points[i] = kvTransformPoint(transform, kvMulVV(s, points[i]));
	}

	kvPlane* planes = kvHullPlanesMutable(copy);
	kvVec3 loop[KV_HULL_MAX_EDGES];
	for (int32_t f = 0; f < copy->faceCount; ++f)
	{
		int32_t count = 0;
		int32_t e = faceEdges[f];
		do
		{
			loop[count++] = points[edges[e].origin];
			e = edges[e].next;
		} while (e != faceEdges[f] && count < KV_HULL_MAX_EDGES);

		float area;
		kvVec3 centroid;
		if (kvComputeNewellPlane(planes + f, &area, &centroid, loop, count) == false)
		{
			kvDestroyHull(copy);
			return nullptr;
		}
	}

	kvWriteHullSoa(copy);
	kvComputeHullBounds(copy);
	if (kvUpdateHullBulkProperties(copy) == false)
	{
		kvDestroyHull(copy);
		return nullptr;
	}
	kvStoreHullHash(copy);
	return copy;
}

// Hull queries

// The hull's vertices as a proxy with no radius.
static inline kvShapeProxy kvMakeHullProxy(const kvHull* hull)
{
	return kvShapeProxy{ kvGetHullPoints(hull), hull->vertexCount, 0.0f };
}

kvMassData kvComputeHullMass(const kvHull* hull, float density)
{
	kvMassData massData;
	massData.mass = hull->volume * density;
	massData.center = hull->centroid;
	massData.rotationalInertia = kvMulSM(density, hull->centralInertia);
	return massData;
}

kvAABB kvComputeHullAABB(const kvHull* hull, kvTransform transform)
{
	// From the stored box, not the vertices: cheap, and never smaller than the tight box.
	return kvTransformAABB(transform, hull->aabb);
}

kvAABB kvComputeSweptHullAABB(const kvHull* hull, kvTransform xf1, kvTransform xf2)
{
	return kvAABB_Union(kvComputeHullAABB(hull, xf1), kvComputeHullAABB(hull, xf2));
}

kvShapeExtent kvComputeHullExtent(const kvHull* hull, kvVec3 center)
{
	const kvVec3* points = kvGetHullPoints(hull);
	kvVec3 maxExtent = kvVec3_zero;
	for (int32_t i = 0; i < hull->vertexCount; ++i)
	{
		maxExtent = kvMax(maxExtent, kvAbs(kvSub(points[i], center)));
	}
	return kvShapeExtent{ hull->innerRadius, maxExtent };
}

float kvComputeHullProjectedArea(const kvHull* hull, kvVec3 direction)
{
	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const uint8_t* faceEdges = kvGetHullFaceEdges(hull);
	float sum = 0.0f;
	for (int32_t f = 0; f < hull->faceCount; ++f)
	{
		int32_t first = faceEdges[f];
		kvVec3 a = points[edges[first].origin];
		int32_t e1 = edges[first].next;
		for (int32_t step = 0; step < hull->edgeCount && edges[e1].next != first; ++step)
		{
			int32_t e2 = edges[e1].next;
			kvVec3 b = points[edges[e1].origin];
			kvVec3 c = points[edges[e2].origin];
			sum += kvMaxFloat(0.0f, kvDot(kvCross(kvSub(b, a), kvSub(c, a)), direction));
			e1 = e2;
		}
	}
	return 0.5f * sum;
}

int32_t kvFindHullSupportVertex(const kvHull* hull, kvVec3 direction)
{
	const kvVec3* points = kvGetHullPoints(hull);
	int32_t best = -1;
	float bestValue = -FLT_MAX;
	for (int32_t i = 0; i < hull->vertexCount; ++i)
	{
		float value = kvDot(points[i], direction);
		if (value > bestValue)
		{
			bestValue = value;
			best = i;
		}
	}
	return best;
}

int32_t kvFindHullSupportFace(const kvHull* hull, kvVec3 direction)
{
	const kvPlane* planes = kvGetHullPlanes(hull);
	int32_t best = -1;
	float bestValue = -FLT_MAX;
	for (int32_t i = 0; i < hull->faceCount; ++i)
	{
		float value = kvDot(planes[i].normal, direction);
		if (value > bestValue)
		{
			bestValue = value;
			best = i;
		}
	}
	return best;
}

bool kvOverlapHull(const kvHull* hull, kvTransform transform, const kvShapeProxy* proxy)
{
	return kvOverlapConvexProxy(kvMakeHullProxy(hull), transform, proxy);
}

kvCastOutput kvRayCastHull(const kvHull* hull, const kvRayCastInput* input)
{
	const kvPlane* planes = kvGetHullPlanes(hull);
	kvVec3 origin = input->origin;
	kvVec3 translation = input->translation;
	float lower = 0.0f;
	float upper = input->maxFraction;
	int32_t bestFace = -1;

	kvCastOutput output = {};
	for (int32_t i = 0; i < hull->faceCount; ++i)
	{
		float numerator = planes[i].offset - kvDot(planes[i].normal, origin);
		float denominator = kvDot(planes[i].normal, translation);
		if (denominator == 0.0f)
		{
			// Parallel to the plane: outside it the ray can never enter.
			if (numerator < 0.0f)
			{
				return output;
			}
			continue;
		}

		float t = numerator / denominator;
		if (denominator < 0.0f)
		{
			if (t > lower)
			{
				lower = t;
				bestFace = i;
			}
		}
		else if (t < upper)
		{
			upper = t;
		}

		if (upper < lower)
		{
			return output;
		}
	}

	output.hit = true;
	if (bestFace >= 0)
	{
		output.normal = planes[bestFace].normal;
		output.point = kvMulAdd(origin, lower, translation);
		output.fraction = lower;
	}
	else
	{
		// The origin is inside or on the surface.
		output.point = origin;
	}
	return output;
}

kvCastOutput kvShapeCastHull(const kvHull* hull, const kvShapeCastInput* input)
{
	return kvShapeCastConvexProxy(kvMakeHullProxy(hull), input);
}

bool kvCollideMoverAndHull(kvPlaneResult* result, const kvHull* hull, const kvCapsule* mover)
{
	kvDistanceInput input = {};
	input.proxyA = kvMakeHullProxy(hull);
	input.proxyB = kvShapeProxy{ &mover->center1, 2, mover->radius };
	input.transform = kvTransform_identity;
	input.useRadii = false;

	kvSimplexCache cache = {};
	kvDistanceOutput output = kvShapeDistance(&input, &cache, nullptr, 0);
	// A segment that reaches the hull gives no direction to push along.
	if (output.distance == 0.0f || output.distance > mover->radius)
	{
		return false;
	}

	result->plane.normal = output.normal;
	result->plane.offset = mover->radius - output.distance;
	result->point = output.pointA;
	return true;
}
