// Mesh and height-field contacts: gather the triangles around the convex shape, collide them one
// by one, drop ghost contacts of internal edges, cluster by normal, reduce and warm start.
#include "collision/mesh_contact.h"

#include "world/physics_world.h"
#include "collision/cylinder_manifold.h"
#include "collision/triangle_manifold.h"

#include "kelvo/base.h"

#include <atomic>

// Triangle list

bool kvCollectTriangleIndicesCallback(int32_t triangleIndex, void* context, kvVec3 a, kvVec3 b, kvVec3 c)
{
	KV_UNUSED(a);
	KV_UNUSED(b);
	KV_UNUSED(c);
	kvTriangleIndexCollector* collector = (kvTriangleIndexCollector*)context;
	// Tested before the store as well as after it, so a full buffer, or one of zero capacity, is
	// not written past. The call that fills the last slot already returns false, which asks the
	// query to stop.
	if (collector->count == collector->capacity)
	{
		return false;
	}
	collector->indices[collector->count] = triangleIndex;
	collector->count += 1;
	return collector->count < collector->capacity;
}

// Set once by whichever worker fills its buffer first.
static std::atomic<bool> s_complexMeshReported{ false };

static kvAABB kvToLocalBox(kvAABB box, kvTransform transform)
{
	return kvInvTransformAABB(transform, box);
}

// Gathers again only when B left the box of the current list. Box and test are both in A's frame,
// so a mesh that moves under a resting body is gathered again too. Returns the triangle count.
static int32_t kvUpdateTriangleList(kvMeshContactState* state, const kvMeshPair* pair, kvArena* arena)
{
	// Bounds of B come in world space while the cached query box is in A's frame, so they are
	// carried over before the containment test.
	kvAABB localBounds = kvToLocalBox(pair->boundsB, pair->transformA);
	if (kvAABB_Contains(state->queryBox, localBounds))
	{
		// The old list still covers B, so the entries and the warm-start state inside them stay
		// untouched.
		return state->entryCount;
	}

	float lengthUnits = kvGetLengthUnitsPerMeter();
	// The box is grown so that small movements of B reuse the list. At one unit per metre and a
	// slop of 0.005, for example, each side moves out by 0.05 + 0.02 = 0.07. A larger margin
	// gathers less often but hands more triangles to the narrow phase.
	float margin = 0.05f * lengthUnits + 4.0f * KV_LINEAR_SLOP;
	kvVec3 grow = { margin, margin, margin };
	kvAABB queryBox = { kvSub(localBounds.lowerBound, grow), kvAdd(localBounds.upperBound, grow) };
	state->queryBox = queryBox;

	int32_t indices[KV_MESH_TRIANGLE_CAPACITY];
	kvTriangleIndexCollector collector = { indices, KV_MESH_TRIANGLE_CAPACITY, 0 };
	if (pair->typeA == kvShapeType_mesh)
	{
		kvQueryMesh(&pair->mesh, kvCollectTriangleIndicesCallback, &collector, queryBox);
	}
	else
	{
		kvQueryHeightField(pair->heightField, kvCollectTriangleIndicesCallback, &collector, queryBox);
	}

	int32_t n = collector.count;
	// A full buffer means triangles may have been left out. The exchange runs only once the count
	// test passes, and it returns the earlier value, so a single worker logs even when several
	// fill their buffers together.
	if (n == KV_MESH_TRIANGLE_CAPACITY && s_complexMeshReported.exchange(true) == false)
	{
		kvLog("WARNING: complex mesh detected, triangle buffer capacity of %d reached", KV_MESH_TRIANGLE_CAPACITY);
	}

	// Old and new lists are both in increasing triangle order, so one forward walk pairs them.
	kvTriangleCacheEntry* fresh = (kvTriangleCacheEntry*)kvArenaAlloc(arena, n * (int32_t)sizeof(kvTriangleCacheEntry));
	// With old triangles 3, 7, 9 and new ones 7, 8, 9, the walk skips 3, copies 7 with its state,
	// starts 8 from zero and copies 9. The new list is built in scratch memory because the old
	// entries are still being read.
	int32_t old = 0;
	for (int32_t i = 0; i < n; ++i)
	{
		int32_t index = indices[i];
		while (old < state->entryCount && state->entries[old].triangleIndex < index)
		{
			old += 1;
		}
		if (old < state->entryCount && state->entries[old].triangleIndex == index)
		{
			fresh[i] = state->entries[old];
		}
		else
		{
			// An all-zero state holds no warm start: kvCylinderCache_none is 0, and a SAT type of
			// 0 names no axis.
			memset(fresh + i, 0, sizeof(kvTriangleCacheEntry));
			fresh[i].triangleIndex = index;
		}
	}

	// Storage grows to exactly the needed count and is kept when the list shrinks, so capacity can
	// exceed entryCount. The block may move here, so pointers into entries must not be held across
	// an update.
	if (state->entryCapacity < n)
	{
		int32_t entrySize = (int32_t)sizeof(kvTriangleCacheEntry);
		state->entries = (kvTriangleCacheEntry*)kvGrowAlloc(state->entries, state->entryCapacity * entrySize, n * entrySize);
		state->entryCapacity = n;
	}
	if (n > 0)
	{
		memcpy(state->entries, fresh, (size_t)n * sizeof(kvTriangleCacheEntry));
	}
	state->entryCount = n;
	return n;
}

void kvFreeTriangleCache(kvMeshContactState* state)
{
	// The size handed back is that of the allocation, so it comes from entryCapacity and not from
	// entryCount.
	kvFree(state->entries, state->entryCapacity * (int32_t)sizeof(kvTriangleCacheEntry));
	state->entries = nullptr;
	state->entryCount = 0;
	state->entryCapacity = 0;
}

// Ghost filtering

#define KV_FEATURE_SET_CAPACITY 64

// A small linear set: a full set stores nothing more, and an absent key still counts as new.
typedef struct kvKeySet
{
	// Slots from count upward are uninitialized; a set is emptied by setting count to 0. Edge keys
	// and plain vertex indices both fit, but each kind needs a set of its own, since their values
	// could coincide.
	uint64_t keys[KV_FEATURE_SET_CAPACITY];
	int32_t count;
} kvKeySet;

static bool kvKeySetContains(const kvKeySet* set, uint64_t key)
{
	for (int32_t i = 0; i < set->count; ++i)
	{
		if (set->keys[i] == key)
		{
			return true;
		}
	}
	return false;
}

// True when the key was new.
static bool kvKeySetAdd(kvKeySet* set, uint64_t key)
{
	if (kvKeySetContains(set, key))
	{
		return false;
	}
	// Overflow errs towards keeping contacts: a key that was not stored is reported as new later
	// on, so a ghost may survive but no contact is lost because of the full set.
	if (set->count < KV_FEATURE_SET_CAPACITY)
	{
		set->keys[set->count] = key;
		set->count += 1;
	}
	return true;
}

// Both triangles sharing an edge give the same key.
static uint64_t kvEdgeKey(int32_t i, int32_t j)
{
	// Going through uint32_t keeps a negative index from spreading its sign into the upper half.
	// The smaller index goes on top, so (7, 3) and (3, 7) both give 3 << 32 | 7.
	uint64_t a = (uint64_t)(uint32_t)i;
	uint64_t b = (uint64_t)(uint32_t)j;
	return a < b ? (a << 32 | b) : (b << 32 | a);
}

// Key k belongs to the edge from vertex k to the next one. The ghost filter relies on this order
// when it indexes the keys by edge feature and by edge flag bit.
static void kvGetEdgeKeys(const kvTriangleManifold* m, uint64_t keys[3])
{
	keys[0] = kvEdgeKey(m->vertexIndices[0], m->vertexIndices[1]);
	keys[1] = kvEdgeKey(m->vertexIndices[1], m->vertexIndices[2]);
	keys[2] = kvEdgeKey(m->vertexIndices[2], m->vertexIndices[0]);
}

// Sorted in place of the manifold pointers: key is the squared distance, index the position in the
// candidate array.
typedef struct kvCandidateKey
{
	float key;
	int32_t index;
} kvCandidateKey;

// Equal keys fall back to list order so the result never depends on the sort's path.
static bool kvCandidateLess(kvCandidateKey a, kvCandidateKey b)
{
	return a.key < b.key || (a.key == b.key && a.index < b.index);
}

// Quicksort down to runs of at most 15 keys, which the insertion sort at the end finishes. The
// keys are ordered in place, smallest first.
static void kvSortCandidates(kvCandidateKey* keys, int32_t count)
{
	while (count > 15)
	{
		int32_t mid = count / 2;
		int32_t last = count - 1;
		// Median of three to the middle, then partition around it.
		if (kvCandidateLess(keys[mid], keys[0]))
		{
			kvCandidateKey t = keys[mid]; keys[mid] = keys[0]; keys[0] = t;
		}
		// After the three swaps keys[0] <= keys[mid] <= keys[last]. The two inner scans below
		// depend on it: the ends stop them on the first round, and the swapped keys stop them
		// later, so neither needs a bounds test.
		if (kvCandidateLess(keys[last], keys[0]))
		{
			kvCandidateKey t = keys[last]; keys[last] = keys[0]; keys[0] = t;
		}
		if (kvCandidateLess(keys[last], keys[mid]))
		{
			kvCandidateKey t = keys[last]; keys[last] = keys[mid]; keys[mid] = t;
		}
		// Taken by value, because the partition may move the key that sits in the middle.
		kvCandidateKey pivot = keys[mid];
		int32_t i = 0;
		int32_t j = last;
		while (i <= j)
		{
			while (kvCandidateLess(keys[i], pivot))
			{
				i += 1;
			}
			while (kvCandidateLess(pivot, keys[j]))
			{
				j -= 1;
			}
			// Both indices step past a swapped pair even when the keys are equal or i == j, which
			// guarantees progress. On exit j < i, and a key left between the two parts is the
			// pivot in its final place.
			if (i <= j)
			{
				kvCandidateKey t = keys[i]; keys[i] = keys[j]; keys[j] = t;
				i += 1;
				j -= 1;
			}
		}
		// Recurse into the smaller side, loop on the larger.
		if (j + 1 < count - i)
		{
			// Recursing into the part with fewer keys bounds the stack depth by the logarithm of
			// the count, however uneven the partitions turn out.
			kvSortCandidates(keys, j + 1);
			keys += i;
			count -= i;
		}
		else
		{
			kvSortCandidates(keys + i, count - i);
			count = j + 1;
		}
	}

	for (int32_t i = 1; i < count; ++i)
	{
		kvCandidateKey k = keys[i];
		int32_t j = i - 1;
		while (j >= 0 && kvCandidateLess(k, keys[j]))
		{
			keys[j + 1] = keys[j];
			j -= 1;
		}
		keys[j + 1] = k;
	}
}

// Reduction

// A candidate replaces the best when clearly larger, or about as large and clearly deeper.
static bool kvBeatsBest(float score, float separation, float bestScore, float bestSeparation, float tolerance,
						float linearSlop)
{
	// With a tolerance of 0.1 and a slop of 0.01, a score of 5.05 against a best of 5.0 wins only
	// if its separation is more than 0.01 lower, while 5.2 wins at any depth. Callers start from a
	// separation of KV_FLT_MAX, so the first candidate with a score of at least -tolerance is
	// taken.
	return score > bestScore + tolerance ||
		   (score >= bestScore - tolerance && separation < bestSeparation - linearSlop);
}

// Twice the signed area of the triangle spanned by the two vectors; the sign tells on which side
// of b the vector a lies.
static float kvCross2(float ax, float ay, float bx, float by)
{
	return ax * by - ay * bx;
}

// Constant-time removal that does not keep the order. The points and both coordinate arrays must
// change together, since they share one index.
static void kvRemovePoint(kvLocalManifoldPoint* points, float* u, float* v, int32_t* count, int32_t index)
{
	int32_t last = *count - 1;
	points[index] = points[last];
	u[index] = u[last];
	v[index] = v[last];
	*count = last;
}

// Keeps at most four points spanning the largest area, preferring deep points among near equals.
static void kvReduceCluster(kvManifoldCluster* cluster, kvArena* arena)
{
	int32_t count = cluster->pointCount;
	if (count < 2)
	{
		return;
	}

	// Scores below are squared lengths or doubled areas, so the tolerance is a squared length too:
	// a quarter of the slop, squared.
	float linearSlop = KV_LINEAR_SLOP;
	float tolerance = (0.25f * linearSlop) * (0.25f * linearSlop);

	// Spread is measured in the plane of the contact normal, so differences in height along the
	// normal do not count as area.
	kvVec3 n = cluster->normal;
	kvVec3 t1 = kvMakeTangent(n);
	kvVec3 t2 = kvCross(n, t1);

	kvLocalManifoldPoint* points = cluster->points;
	float* u = (float*)kvArenaAlloc(arena, 2 * count * (int32_t)sizeof(float));
	float* v = u + count;
	for (int32_t i = 0; i < count; ++i)
	{
		u[i] = kvDot(points[i].point, t1);
		v[i] = kvDot(points[i].point, t2);
	}

	// The widest pair.
	float bestScore = 0.0f;
	float bestSeparation = KV_FLT_MAX;
	int32_t bestI = 0;
	int32_t bestJ = 1;
	for (int32_t i = 0; i < count; ++i)
	{
		for (int32_t j = i + 1; j < count; ++j)
		{
			float du = u[j] - u[i];
			float dv = v[j] - v[i];
			float score = du * du + dv * dv;
			// The sum of both separations stands for the depth of the pair, so among pairs of
			// about equal width the deeper one wins.
			float separation = points[i].separation + points[j].separation;
			if (kvBeatsBest(score, separation, bestScore, bestSeparation, tolerance, linearSlop))
			{
				bestScore = score;
				bestSeparation = separation;
				bestI = i;
				bestJ = j;
			}
		}
	}

	// Even the widest pair is closer than a quarter of the slop, so the points act as one and the
	// deepest stands for them all.
	if (bestScore < tolerance)
	{
		int32_t deepest = 0;
		for (int32_t i = 1; i < count; ++i)
		{
			if (points[i].separation < points[deepest].separation)
			{
				deepest = i;
			}
		}
		points[0] = points[deepest];
		cluster->pointCount = 1;
		return;
	}

	// Copies, because the removals below overwrite slots of the cluster's own array.
	kvLocalManifoldPoint chosen[4];
	float cu[3], cv[3];
	chosen[0] = points[bestI];
	chosen[1] = points[bestJ];
	cu[0] = u[bestI];
	cv[0] = v[bestI];
	cu[1] = u[bestJ];
	cv[1] = v[bestJ];
	// Their slots are refilled by the last two points.
	kvRemovePoint(points, u, v, &count, bestJ);
	// The order matters: bestI < bestJ, so removing bestJ first cannot move the point at bestI.
	// The other way round, the last point moved into bestI's slot could be the one at bestJ,
	// leaving that index stale.
	kvRemovePoint(points, u, v, &count, bestI);
	int32_t chosenCount = 2;

	if (count > 0)
	{
		// Third: farthest from the pair's line.
		float ex = cu[1] - cu[0];
		float ey = cv[1] - cv[0];
		bestScore = 0.0f;
		bestSeparation = KV_FLT_MAX;
		int32_t best3 = 0;
		float signedCross = 0.0f;
		for (int32_t i = 0; i < count; ++i)
		{
			float cross = kvCross2(u[i] - cu[0], v[i] - cv[0], ex, ey);
			float score = kvAbsFloat(cross);
			if (kvBeatsBest(score, points[i].separation, bestScore, bestSeparation, tolerance, linearSlop))
			{
				bestScore = score;
				bestSeparation = points[i].separation;
				best3 = i;
				// The sign is kept along with the magnitude, as it records the winding of the
				// first three points for the search for the fourth.
				signedCross = cross;
			}
		}
		chosen[2] = points[best3];
		cu[2] = u[best3];
		cv[2] = v[best3];
		kvRemovePoint(points, u, v, &count, best3);
		chosenCount = 3;

		if (count > 0)
		{
			// Fourth: farthest outside the triangle of the first three. The third point lies on the
			// inner side of the first edge, where the cross product has the sign of signedCross, so
			// outside is the other sign.
			float orientation = signedCross >= 0.0f ? -1.0f : 1.0f;
			bestScore = 0.0f;
			bestSeparation = KV_FLT_MAX;
			int32_t best4 = -1;
			for (int32_t i = 0; i < count; ++i)
			{
				// The largest of the three edge values is positive outside the triangle and
				// negative inside. For (0,0), (2,0), (0,1) signedCross is -2 and orientation 1;
				// the point (2,1) gives -2, 2 and -2, so it scores 2 and lies outside the second
				// edge.
				float score = -KV_FLT_MAX;
				for (int32_t e = 0; e < 3; ++e)
				{
					int32_t f = e == 2 ? 0 : e + 1;
					// Positive outside edge e of the oriented triangle.
					float side = orientation * kvCross2(u[i] - cu[e], v[i] - cv[e], cu[f] - cu[e], cv[f] - cv[e]);
					score = side > score ? side : score;
				}
				// Clearly inside the triangle, so the point would add no area; it is left out even
				// if it is deep.
				if (score < -tolerance)
				{
					continue;
				}
				if (kvBeatsBest(score, points[i].separation, bestScore, bestSeparation, tolerance, linearSlop))
				{
					bestScore = score;
					bestSeparation = points[i].separation;
					best4 = i;
				}
			}
			if (best4 != -1)
			{
				chosen[3] = points[best4];
				chosenCount = 4;
			}
		}
	}

	for (int32_t i = 0; i < chosenCount; ++i)
	{
		cluster->points[i] = chosen[i];
	}
	cluster->pointCount = chosenCount;
}

// Materials

static int32_t kvGetTriangleMaterialIndex(const kvMeshPair* pair, int32_t triangleIndex)
{
	// The result is clamped from above to the last material, so the caller must ensure
	// materialCountA is at least 1. With two materials a stored index of 3 becomes 1.
	int32_t index = 0;
	if (pair->typeA == kvShapeType_mesh)
	{
		const uint8_t* materials = kvGetMeshMaterials(pair->mesh.mesh);
		index = materials == nullptr ? 0 : materials[triangleIndex];
		if (pair->childMaterialMap != nullptr)
		{
			// A compound child has four material slots; a larger byte takes the last one.
			int32_t slot = index < KV_CHILD_MATERIAL_SLOTS ? index : KV_CHILD_MATERIAL_SLOTS - 1;
			// The byte selects a slot and the slot holds the index into the material array. A
			// negative slot value falls back to material 0.
			index = pair->childMaterialMap[slot];
			if (index < 0)
			{
				index = 0;
			}
		}
	}
	else
	{
		index = kvGetHeightFieldMaterial(pair->heightField, triangleIndex);
	}

	int32_t last = pair->materialCountA - 1;
	return index > last ? last : index;
}

// Length that turns B's rolling resistance coefficient into the contact's value. A hull has no
// single radius, so its inner radius is used.
static float kvGetConvexRadius(const kvMeshPair* pair)
{
	switch (pair->typeB)
	{
		case kvShapeType_sphere:
			return pair->sphere.radius;
		case kvShapeType_capsule:
			return pair->capsule.radius;
		case kvShapeType_hull:
			return pair->hull->innerRadius;
		case kvShapeType_cylinder:
			return pair->cylinder.radius;
		default:
			return 0.0f;
	}
}

// Reads the triangle index of each manifold point, so it must run after the manifolds are filled.
// The contact has one friction and one restitution value, hence the averaging when A has several
// materials.
static void kvMixMaterials(kvMeshContactState* state, const kvMeshPair* pair, const kvMeshContactHooks* hooks)
{
	const kvSurfaceMaterial* mb = &pair->materialB;
	kvVec3 tangentSpeedA = kvVec3_zero;
	// No material array on A: one material covers the surface, so the callbacks run once and no
	// triangle is looked up.
	if (pair->materialCountA < 1)
	{
		const kvSurfaceMaterial* ma = pair->materialsA;
		state->friction = hooks->frictionCallback(ma->friction, ma->userMaterialId, mb->friction, mb->userMaterialId);
		state->restitution =
			hooks->restitutionCallback(ma->restitution, ma->userMaterialId, mb->restitution, mb->userMaterialId);
		tangentSpeedA = ma->tangentSpeed;
	}
	else
	{
		float friction = 0.0f;
		float restitution = 0.0f;
		int32_t pointCount = 0;
		for (int32_t i = 0; i < state->manifoldCount; ++i)
		{
			const kvManifold* manifold = state->manifolds + i;
			for (int32_t j = 0; j < manifold->pointCount; ++j)
			{
				int32_t index = kvGetTriangleMaterialIndex(pair, manifold->points[j].triangleIndex);
				const kvSurfaceMaterial* ma = pair->materialsA + index;
				friction += hooks->frictionCallback(ma->friction, ma->userMaterialId, mb->friction, mb->userMaterialId);
				restitution +=
					hooks->restitutionCallback(ma->restitution, ma->userMaterialId, mb->restitution, mb->userMaterialId);
				tangentSpeedA = kvAdd(tangentSpeedA, ma->tangentSpeed);
				pointCount += 1;
			}
		}
		// The mean is weighted by points, not by triangles: mixed frictions of 0.2 at three points
		// and 0.6 at one give (0.6 + 0.6) / 4 = 0.3. Without points the factor is 0, which avoids
		// dividing by zero.
		float inverse = pointCount > 0 ? 1.0f / (float)pointCount : 0.0f;
		state->friction = inverse * friction;
		state->restitution = inverse * restitution;
		tangentSpeedA = kvMulSV(inverse, tangentSpeedA);
	}

	state->rollingResistance = mb->rollingResistance * kvGetConvexRadius(pair);
	// Each surface speed is stored in its own shape's frame, so both are rotated to world space
	// before B's is taken from A's.
	state->tangentSpeed = kvSub(kvRotateVector(pair->transformA.q, tangentSpeedA),
								kvRotateVector(pair->transformB.q, mb->tangentSpeed));
}

// Manifold update

static bool kvEmptyExit(kvMeshContactState* state, const kvMeshContactHooks* hooks)
{
	// Manifolds go back to the pool while the triangle list and query box remain, so a contact
	// that stops touching keeps its warm-start state.
	if (state->manifoldCount > 0)
	{
		hooks->releaseManifolds(hooks->poolContext, state->manifolds, state->manifoldCount);
	}
	state->manifolds = nullptr;
	state->manifoldCount = 0;
	return false;
}

// Decides whether a contact is accepted at once and hides its neighbours' edge contacts, or must
// pass the ghost filter itself.
static bool kvIsFaceLike(const kvTriangleManifold* m, float linearSlop)
{
	if (m->feature == KV_TRIANGLE_FACE)
	{
		return true;
	}
	if (m->feature != KV_TRIANGLE_HULL_FACE)
	{
		return false;
	}
	// The hull's face supplied the normal, yet it lies within 60 degrees of the triangle's own, so
	// the contact still pushes off the triangle's surface.
	if (kvDot(m->normal, m->triangleNormal) > 0.5f)
	{
		return true;
	}
	float deepest = KV_FLT_MAX;
	for (int32_t i = 0; i < m->pointCount; ++i)
	{
		deepest = m->points[i].separation < deepest ? m->points[i].separation : deepest;
	}
	// A steeper hull-face contact counts as well once it overlaps by more than two slops;
	// filtering it out could let a deep overlap go unresolved.
	return deepest < -2.0f * linearSlop;
}

// Mesh triangles are stored in A's frame, but the triangle routines expect the corners in the
// frame of the convex shape.
static void kvCarryCorners(kvVec3 out[3], const kvMeshTriangle* triangle, kvTransform relative)
{
	for (int32_t k = 0; k < 3; ++k)
	{
		out[k] = kvTransformPoint(relative, triangle->vertices[k]);
	}
}

// Runs in B's frame until the manifolds are written, which rotates normals and points to world
// axes. Returns true when at least one manifold exists; state then holds them with the mixed
// materials. Scratch arrays come from the arena, and only the triangle entries and the manifolds
// outlive the call.
bool kvUpdateMeshContact(kvMeshContactState* state, const kvMeshPair* pair, const kvMeshContactHooks* hooks, kvArena arena)
{
	kvShapeType typeB = pair->typeB;
	if (typeB != kvShapeType_sphere && typeB != kvShapeType_capsule && typeB != kvShapeType_hull &&
		typeB != kvShapeType_cylinder)
	{
		return false;
	}

	float linearSlop = KV_LINEAR_SLOP;
	int32_t n = kvUpdateTriangleList(state, pair, &arena);
	if (n == 0)
	{
		return kvEmptyExit(state, hooks);
	}

	// One pool of point slots serves all triangles, 32 per triangle on average; each call may use
	// whatever is left.
	int32_t pointBudget = 32 * n;
	kvTriangleManifold** accepted = (kvTriangleManifold**)kvArenaAlloc(&arena, n * (int32_t)sizeof(void*));
	kvTriangleManifold** candidates = (kvTriangleManifold**)kvArenaAlloc(&arena, n * (int32_t)sizeof(void*));
	kvCandidateKey* candidateKeys = (kvCandidateKey*)kvArenaAlloc(&arena, n * (int32_t)sizeof(kvCandidateKey));
	kvLocalManifoldPoint* pointSlots =
		(kvLocalManifoldPoint*)kvArenaAlloc(&arena, pointBudget * (int32_t)sizeof(kvLocalManifoldPoint));
	kvTriangleManifold* records = (kvTriangleManifold*)kvArenaAlloc(&arena, n * (int32_t)sizeof(kvTriangleManifold));
	int32_t acceptedCount = 0;
	int32_t candidateCount = 0;
	int32_t recordCount = 0;
	int32_t used = 0;

	kvKeySet edgeSet;
	kvKeySet vertexSet;
	edgeSet.count = 0;
	vertexSet.count = 0;

	// A's frame into B's frame.
	kvTransform relative = kvInvMulTransforms(pair->transformB, pair->transformA);

	for (int32_t i = 0; i < n; ++i)
	{
		// Fewer than four free slots end the loop, and the triangles after this point add no
		// contact. With a single triangle the budget is 32 and the limit is reached at 29 used
		// slots.
		if (used + 3 >= pointBudget)
		{
			break;
		}

		kvTriangleCacheEntry* entry = state->entries + i;
		kvMeshTriangle triangle = pair->typeA == kvShapeType_mesh
									  ? kvGetMeshTriangle(&pair->mesh, entry->triangleIndex)
									  : kvGetHeightFieldTriangle(pair->heightField, entry->triangleIndex);
		kvVec3 corners[3];
		kvCarryCorners(corners, &triangle, relative);

		// The record and its point slots are claimed only once points are found, so the next
		// triangle reuses them after an empty result; the clear removes what that attempt left
		// behind.
		kvTriangleManifold* m = records + recordCount;
		memset(m, 0, sizeof(*m));
		m->points = pointSlots + used;
		m->edgeFlags = triangle.flags;
		int32_t capacity = pointBudget - used;

		if (typeB == kvShapeType_sphere)
		{
			kvCollideTriangleAndSphere(m, capacity, corners, &pair->sphere);
		}
		else if (typeB == kvShapeType_capsule)
		{
			// The entry's state bytes are raw storage read according to B's type: a simplex cache
			// here, a cylinder cache or a SAT cache in the branches below.
			kvCollideTriangleAndCapsule(m, capacity, corners, &pair->capsule, (kvSimplexCache*)(void*)entry->state);
		}
		else if (typeB == kvShapeType_cylinder)
		{
			kvCollideTriangleAndCylinder(m, capacity, &pair->cylinder, (kvCylinderCache*)(void*)entry->state,
										 pair->speculative, corners[0], corners[1], corners[2]);
		}
		else
		{
			kvSATCache* cache = (kvSATCache*)(void*)entry->state;
			// A fast pair does not start from a cached edge pair; clearing it forces a fresh axis
			// search. Cached face axes are kept.
			if (pair->fast && cache->type == KV_SAT_EDGES)
			{
				memset(cache, 0, sizeof(kvSATCache));
			}
			kvCollideTriangleAndHull(m, capacity, pair->hull, cache, pair->speculative, corners[0], corners[1], corners[2]);
			*hooks->triangleHullCount += 1;
			*hooks->triangleHullHitCount += cache->hit;
		}

		if (m->pointCount == 0)
		{
			continue;
		}

		recordCount += 1;
		m->triangleIndex = entry->triangleIndex;
		m->vertexIndices[0] = triangle.indices[0];
		m->vertexIndices[1] = triangle.indices[1];
		m->vertexIndices[2] = triangle.indices[2];
		// Built from the carried corners, so this normal is in B's frame like m->normal and the
		// two can be compared directly. Its direction follows the order of the corners.
		kvVec3 cross = kvCross(kvSub(corners[1], corners[0]), kvSub(corners[2], corners[0]));
		m->triangleNormal = kvNormalize(cross);
		used += m->pointCount;

		if (kvIsFaceLike(m, linearSlop))
		{
			uint64_t edgeKeys[3];
			kvGetEdgeKeys(m, edgeKeys);
			for (int32_t k = 0; k < 3; ++k)
			{
				// Recorded for all face-like contacts before any candidate is judged, since a face
				// found late in the list may cover an edge contact found early.
				kvKeySetAdd(&edgeSet, edgeKeys[k]);
				kvKeySetAdd(&vertexSet, (uint64_t)(uint32_t)m->vertexIndices[k]);
			}
			accepted[acceptedCount++] = m;
		}
		else
		{
			candidateKeys[candidateCount] = kvCandidateKey{ m->distanceSquared, candidateCount };
			candidates[candidateCount++] = m;
		}
	}

	// Ghost contacts: an edge or corner contact that a neighbouring face contact already covers.
	if (typeB == kvShapeType_sphere)
	{
		// Nearest first, so among edge or corner contacts on a shared feature the closest one
		// claims it and the others are dropped.
		kvSortCandidates(candidateKeys, candidateCount);
		for (int32_t c = 0; c < candidateCount; ++c)
		{
			kvTriangleManifold* m = candidates[candidateKeys[c].index];
			uint64_t edgeKeys[3];
			kvGetEdgeKeys(m, edgeKeys);
			bool newEdge[3];
			bool newVertex[3];
			for (int32_t k = 0; k < 3; ++k)
			{
				// All edges and vertices are added, even for a candidate that is then dropped. If
				// two triangles both touch the sphere at edge 3-7, the first adds the key and is
				// kept, and the second finds it and goes; a face contact on that edge would remove
				// both.
				newEdge[k] = kvKeySetAdd(&edgeSet, edgeKeys[k]);
				newVertex[k] = kvKeySetAdd(&vertexSet, (uint64_t)(uint32_t)m->vertexIndices[k]);
			}
			int32_t f = m->feature;
			// Kept only when the very feature touched was new; newness of the triangle's other
			// edges or corners does not help.
			bool keep = (f >= KV_TRIANGLE_EDGE0 && f < KV_TRIANGLE_CORNER0 && newEdge[f - KV_TRIANGLE_EDGE0]) ||
						(f >= KV_TRIANGLE_CORNER0 && f < KV_TRIANGLE_CORNER0 + 3 && newVertex[f - KV_TRIANGLE_CORNER0]);
			if (keep)
			{
				accepted[acceptedCount++] = m;
			}
		}
	}
	else
	{
		for (int32_t c = 0; c < candidateCount; ++c)
		{
			kvTriangleManifold* m = candidates[c];
			// Bits 0 to 2 and 4 to 6 are all set, so all three edges are flat by the test below,
			// and a contact that is not face-like is dropped without looking at the neighbours.
			if ((m->edgeFlags & 0x77) == 0x77)
			{
				continue;
			}
			uint64_t edgeKeys[3];
			kvGetEdgeKeys(m, edgeKeys);
			bool drop = false;
			for (int32_t k = 0; k < 3; ++k)
			{
				// Edge k counts as flat when both bit k and bit 4 + k are set: flags of 0x11 make
				// edge 0 flat and no other. The set is only read here, so two candidates on one
				// edge can both stay and are left to clustering.
				bool flat = (m->edgeFlags & (1u << k)) != 0 && (m->edgeFlags & (1u << (4 + k))) != 0;
				if (flat && kvKeySetContains(&edgeSet, edgeKeys[k]))
				{
					drop = true;
				}
			}
			if (drop == false)
			{
				accepted[acceptedCount++] = m;
			}
		}
	}

	if (acceptedCount == 0)
	{
		return kvEmptyExit(state, hooks);
	}

	// Clusters of near-equal normals, in accepted order.
	kvManifoldCluster* clusters = (kvManifoldCluster*)kvArenaAlloc(&arena, acceptedCount * (int32_t)sizeof(kvManifoldCluster));
	int32_t* clusterOf = (int32_t*)kvArenaAlloc(&arena, acceptedCount * (int32_t)sizeof(int32_t));
	int32_t clusterCount = 0;
	for (int32_t i = 0; i < acceptedCount; ++i)
	{
		const kvTriangleManifold* m = accepted[i];
		int32_t c = 0;
		for (; c < clusterCount; ++c)
		{
			// Both normals must agree within about 5.1 degrees. They are compared with those of
			// the cluster's first member, which do not change as contacts join, so a cluster
			// cannot drift along a curved surface.
			if (kvDot(clusters[c].normal, m->normal) > 0.996f && kvDot(clusters[c].triangleNormal, m->triangleNormal) > 0.996f)
			{
				break;
			}
		}
		if (c == clusterCount)
		{
			clusters[c] = kvManifoldCluster{ m->normal, m->triangleNormal, nullptr, 0 };
			clusterCount += 1;
		}
		clusterOf[i] = c;
		// Only counted for now; the total fixes how much room each cluster needs in the shared
		// array.
		clusters[c].pointCount += m->pointCount;
	}

	// Large enough because used also counts the points of dropped candidates.
	kvLocalManifoldPoint* gathered = (kvLocalManifoldPoint*)kvArenaAlloc(&arena, used * (int32_t)sizeof(kvLocalManifoldPoint));
	int32_t offset = 0;
	for (int32_t c = 0; c < clusterCount; ++c)
	{
		// Clusters of 3 and 2 points start at offsets 0 and 3. The counts are then reset to serve
		// as write positions while the points are copied in.
		clusters[c].points = gathered + offset;
		offset += clusters[c].pointCount;
		clusters[c].pointCount = 0;
	}
	for (int32_t i = 0; i < acceptedCount; ++i)
	{
		const kvTriangleManifold* m = accepted[i];
		kvManifoldCluster* cluster = clusters + clusterOf[i];
		for (int32_t j = 0; j < m->pointCount; ++j)
		{
			kvLocalManifoldPoint p = m->points[j];
			// Stamped here because points from different triangles now mix; warm starting and
			// material lookup both need to know the triangle.
			p.triangleIndex = m->triangleIndex;
			cluster->points[cluster->pointCount++] = p;
		}
	}

	for (int32_t c = 0; c < clusterCount; ++c)
	{
		kvReduceCluster(clusters + c, &arena);
	}

	// The stored array is replaced only when the number of clusters changes.
	int32_t oldCount = state->manifoldCount;
	kvManifold* old = nullptr;
	if (oldCount > 0)
	{
		old = (kvManifold*)kvArenaAlloc(&arena, oldCount * (int32_t)sizeof(kvManifold));
		// Copied out before the array is released or cleared, since the impulses of the last step
		// are still needed for matching.
		memcpy(old, state->manifolds, (size_t)oldCount * sizeof(kvManifold));
	}
	if (oldCount != clusterCount)
	{
		if (oldCount > 0)
		{
			hooks->releaseManifolds(hooks->poolContext, state->manifolds, oldCount);
		}
		state->manifolds = hooks->acquireManifolds(hooks->poolContext, clusterCount);
		state->manifoldCount = clusterCount;
	}
	// Clears a reused array as well as a new one, so points without a match begin with zero
	// impulses and persisted at 0.
	memset(state->manifolds, 0, (size_t)clusterCount * sizeof(kvManifold));

	uint8_t* oldUsed = nullptr;
	if (oldCount > 0)
	{
		oldUsed = (uint8_t*)kvArenaAlloc(&arena, oldCount);
		memset(oldUsed, 0, (size_t)oldCount);
	}

	kvQuat qB = pair->transformB.q;
	// Taking the difference of the origins first gives anchorA without forming a world position
	// for the contact point.
	kvVec3 offsetAB = kvSub(pair->transformB.p, pair->transformA.p);
	for (int32_t c = 0; c < clusterCount; ++c)
	{
		const kvManifoldCluster* cluster = clusters + c;
		kvManifold* manifold = state->manifolds + c;
		manifold->pointCount = cluster->pointCount;
		manifold->normal = kvRotateVector(qB, cluster->normal);

		kvManifold* previous = nullptr;
		// An old manifold matches within about 5.7 degrees, compared in world space. Clusters
		// choose in order, each taking the closest normal still free, and oldUsed keeps one old
		// impulse from being applied twice.
		float bestDot = 0.995f;
		int32_t previousIndex = -1;
		for (int32_t k = 0; k < oldCount; ++k)
		{
			float d = kvDot(old[k].normal, manifold->normal);
			if (oldUsed[k] == 0 && d > bestDot)
			{
				bestDot = d;
				previousIndex = k;
			}
		}
		if (previousIndex != -1)
		{
			previous = old + previousIndex;
			oldUsed[previousIndex] = 1;
			// These impulses belong to the manifold as a whole and carry over even when none of
			// its points match.
			manifold->twistImpulse = previous->twistImpulse;
			manifold->frictionImpulse = previous->frictionImpulse;
			manifold->rollingImpulse = previous->rollingImpulse;
		}

		for (int32_t j = 0; j < cluster->pointCount; ++j)
		{
			const kvLocalManifoldPoint* lp = cluster->points + j;
			kvManifoldPoint* mp = manifold->points + j;
			kvVec3 r = kvRotateVector(qB, lp->point);
			// r runs from B's origin to the point along world axes. With A at the origin, B at
			// (0,2,0) and r = (0,-1,0), anchorA is (0,1,0).
			mp->anchorA = kvAdd(r, offsetAB);
			mp->anchorB = r;
			// Shifted by the slop: with a slop of 0.01, a gap of 0.004 is stored as -0.006.
			mp->separation = lp->separation - linearSlop;
			mp->id = kvStoredPointId(lp->id);
			mp->triangleIndex = lp->triangleIndex;
			if (previous == nullptr)
			{
				continue;
			}
			for (int32_t q = 0; q < previous->pointCount; ++q)
			{
				kvManifoldPoint* op = previous->points + q;
				// The triangle must match too, because the same feature pair can occur on several
				// triangles of one cluster.
				if (op->id == mp->id && op->triangleIndex == mp->triangleIndex)
				{
					mp->normalImpulse = op->normalImpulse;
					mp->persisted = 1;
					// Matched once only.
					op->triangleIndex = -1;
					break;
				}
			}
		}
	}

	kvMixMaterials(state, pair, hooks);
	return true;
}

// Contact glue: the world's pools, callbacks and counters, and the contact record's fields

static kvManifold* kvAcquireWorldManifolds(void* context, int32_t count)
{
	return kvAllocateManifolds((kvWorld*)context, count);
}

static void kvReleaseWorldManifolds(void* context, kvManifold* manifolds, int32_t count)
{
	kvFreeManifolds((kvWorld*)context, manifolds, count);
}

// Copies the contact's fields into a state, updates it and copies them back. The arrays may be
// reallocated or exchanged during the update, so the write-back must happen even when the result
// is not touching.
bool kvComputeMeshManifolds(kvWorld* world, int32_t workerIndex, kvContact* contact, const kvShape* shapeA,
							const int32_t* childMaterialMap, const kvShape* shapeB, kvTransform xfA, kvTransform xfB,
							bool fast, kvArena arena)
{
	kvMeshPair pair;
	memset(&pair, 0, sizeof(pair));
	pair.typeA = shapeA->type;
	if (shapeA->type == kvShapeType_mesh)
	{
		pair.mesh = shapeA->mesh;
	}
	else
	{
		pair.heightField = shapeA->heightField;
	}
	// Without an array the pointer goes to the shape's single material, so materialsA is valid on
	// both paths of the material mixing.
	pair.materialsA = shapeA->materials != nullptr ? shapeA->materials : &shapeA->material;
	pair.materialCountA = shapeA->materialCount;
	pair.childMaterialMap = childMaterialMap;
	pair.typeB = shapeB->type;
	if (shapeB->type == kvShapeType_sphere)
	{
		pair.sphere = shapeB->sphere;
	}
	else if (shapeB->type == kvShapeType_capsule)
	{
		pair.capsule = shapeB->capsule;
	}
	else if (shapeB->type == kvShapeType_hull)
	{
		pair.hull = shapeB->hull;
	}
	else if (shapeB->type == kvShapeType_cylinder)
	{
		pair.cylinder = shapeB->cylinder;
	}
	// B is convex and uses one material, the first of its array if it has one.
	pair.materialB = shapeB->materials != nullptr ? shapeB->materials[0] : shapeB->material;
	pair.boundsB = shapeB->aabb;
	pair.transformA = xfA;
	pair.transformB = xfB;
	pair.fast = fast;
	pair.speculative = (contact->flags & KV_CONTACT_SPECULATIVE) != 0;

	kvWorkerContext* worker = world->workerContexts.data + workerIndex;
	kvMeshContactHooks hooks;
	hooks.acquireManifolds = kvAcquireWorldManifolds;
	hooks.releaseManifolds = kvReleaseWorldManifolds;
	hooks.poolContext = world;
	hooks.frictionCallback = world->frictionCallback;
	hooks.restitutionCallback = world->restitutionCallback;
	// The counters are those of the worker running this call, so workerIndex must be its own index
	// for the plain increments to stay free of races.
	hooks.triangleHullCount = &worker->triangleHullCount;
	hooks.triangleHullHitCount = &worker->triangleHullHitCount;

	kvMeshContactState state;
	state.queryBox = contact->meshQueryBox;
	state.entries = contact->triangleCache.entries;
	state.entryCount = contact->triangleCache.count;
	state.entryCapacity = contact->triangleCache.capacity;
	state.manifolds = contact->manifolds;
	state.manifoldCount = contact->manifoldCount;
	state.friction = contact->friction;
	state.restitution = contact->restitution;
	state.rollingResistance = contact->rollingResistance;
	state.tangentSpeed = contact->tangentSpeed;

	bool touching = kvUpdateMeshContact(&state, &pair, &hooks, arena);

	contact->meshQueryBox = state.queryBox;
	contact->triangleCache.entries = state.entries;
	contact->triangleCache.count = state.entryCount;
	contact->triangleCache.capacity = state.entryCapacity;
	contact->manifolds = state.manifolds;
	contact->manifoldCount = state.manifoldCount;
	contact->friction = state.friction;
	contact->restitution = state.restitution;
	contact->rollingResistance = state.rollingResistance;
	contact->tangentSpeed = state.tangentSpeed;
	return touching;
}
