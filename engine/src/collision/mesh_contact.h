// Contacts between a mesh or height field (shape A) and a sphere, capsule, hull or cylinder (shape B): the
// triangles near B, their per-triangle warm starts, ghost-contact removal and clustering into
// manifolds of at most four points.
#pragma once

#include "core/arena_allocator.h"
#include "collision/convex_manifold.h"

#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"
#include "kelvo/types.h"

#include <stddef.h>

// Room for the triangles gathered around one convex shape.
#define KV_MESH_TRIANGLE_CAPACITY 256

// One gathered triangle and its warm start: a capsule's simplex cache, a hull's separating-axis
// cache in the first 8 bytes, or a cylinder's last normal. Zero for a triangle new to the list.
typedef struct kvTriangleCacheEntry
{
	int32_t triangleIndex;
	uint8_t state[16];
} kvTriangleCacheEntry;

static_assert(sizeof(kvTriangleCacheEntry) == 20);
static_assert(offsetof(kvTriangleCacheEntry, state) == 4);

typedef struct kvTriangleIndexCollector
{
	int32_t* indices;
	int32_t capacity;
	int32_t count;
} kvTriangleIndexCollector;

// A kvMeshQueryFcn on a kvTriangleIndexCollector; stops the query once the buffer is full.
bool kvCollectTriangleIndicesCallback(int32_t triangleIndex, void* context, kvVec3 a, kvVec3 b, kvVec3 c);

// Per-triangle manifolds whose normals agree, before reduction.
typedef struct kvManifoldCluster
{
	kvVec3 normal;
	kvVec3 triangleNormal;
	kvLocalManifoldPoint* points;
	int32_t pointCount;
} kvManifoldCluster;

static_assert(sizeof(kvManifoldCluster) == 40);
static_assert(offsetof(kvManifoldCluster, points) == 24);
static_assert(offsetof(kvManifoldCluster, pointCount) == 32);

// The two shapes as the mesh contact needs them, taken from the shape records by the caller.
typedef struct kvMeshPair
{
	// Shape A: kvShapeType_mesh or kvShapeType_heightField.
	kvShapeType typeA;
	kvScaledMesh mesh;
	const kvHeightField* heightField;
	// A's material array, or its inline material with count 1.
	const kvSurfaceMaterial* materialsA;
	int32_t materialCountA;
	// Mesh child of a compound: its 4 material slots, indexed by the triangle's material byte.
	const int32_t* childMaterialMap;

	// Shape B: sphere, capsule, hull or cylinder, in its own frame.
	kvShapeType typeB;
	kvSphere sphere;
	kvCapsule capsule;
	const kvHull* hull;
	kvCylinder cylinder;
	kvSurfaceMaterial materialB;
	// B's tight world bounding box.
	kvAABB boundsB;

	kvTransform transformA;
	kvTransform transformB;
	// Either body is fast: a cached hull edge axis is not trusted.
	bool fast;
	// Both shapes asked for speculative mesh points.
	bool speculative;
} kvMeshPair;

#define KV_CHILD_MATERIAL_SLOTS 4

// Manifold arrays of a given length come from shared pools; the hooks take their lock.
typedef kvManifold* kvAcquireManifoldsFcn(void* context, int32_t count);
typedef void kvReleaseManifoldsFcn(void* context, kvManifold* manifolds, int32_t count);

typedef struct kvMeshContactHooks
{
	kvAcquireManifoldsFcn* acquireManifolds;
	kvReleaseManifoldsFcn* releaseManifolds;
	void* poolContext;
	kvFrictionCallback* frictionCallback;
	kvRestitutionCallback* restitutionCallback;
	// The worker's triangle-versus-hull counters: collisions, and those whose cache hit.
	int32_t* triangleHullCount;
	int32_t* triangleHullHitCount;
} kvMeshContactHooks;

// The parts of a contact record the mesh contact keeps from step to step.
typedef struct kvMeshContactState
{
	// Shape A's frame: the box the current triangle list was gathered for. Kept in A's frame so a
	// moving mesh under a resting body gathers again.
	kvAABB queryBox;
	kvTriangleCacheEntry* entries;
	int32_t entryCount;
	int32_t entryCapacity;
	kvManifold* manifolds;
	int32_t manifoldCount;
	float friction;
	float restitution;
	float rollingResistance;
	// World frame.
	kvVec3 tangentSpeed;
} kvMeshContactState;

// Brings the state up to date for the current poses; true when at least one manifold results.
// The arena arrives by value: its bump allocations vanish at return.
bool kvUpdateMeshContact(kvMeshContactState* state, const kvMeshPair* pair, const kvMeshContactHooks* hooks,
						 kvArena arena);

// Frees the triangle cache of a state.
void kvFreeTriangleCache(kvMeshContactState* state);

typedef struct kvWorld kvWorld;
typedef struct kvContact kvContact;
typedef struct kvShape kvShape;

// The contact update's mesh path: shape A is the mesh or height field (or a compound's mesh child,
// with its material slots in childMaterialMap), shape B the convex shape.
bool kvComputeMeshManifolds(kvWorld* world, int32_t workerIndex, kvContact* contact, const kvShape* shapeA,
							const int32_t* childMaterialMap, const kvShape* shapeB, kvTransform xfA, kvTransform xfB,
							bool fast, kvArena arena);
