// Compounds: up to 0xfffff capsules, hulls, scaled meshes and spheres with their materials in
// one relocatable block, with a dynamic tree over the child boxes and a byte form.
#pragma once

#include "collision.h"
#include "dynamic_tree.h"
#include "hull.h"
#include "math_functions.h"
#include "mesh.h"
#include "types.h"

#define KV_COMPOUND_KIND_TAG 0x53702b5754f1ad0dull
// Every child index fits the 20-bit child field of a broad-phase pair key.
#define KV_MAX_COMPOUND_CHILDREN 0xfffff
#define KV_COMPOUND_HEADER_SIZE 144
// A mesh child's triangle material numbers 0 to 3 select its four slots; higher numbers use slot 3.
#define KV_COMPOUND_MESH_MATERIALS 4

// The block header; the tree nodes, materials, child records and the distinct hull and mesh
// blocks follow at the stored offsets. Written raw by recordings and snapshots.
typedef struct kvCompound
{
	uint64_t kindTag;
	int32_t byteCount;
	int32_t nodeOffset;
	// Its node pointer is the block address plus nodeOffset in live form and 0 in byte form.
	kvDynamicTree tree;
	int32_t materialOffset;
	int32_t materialCount;
	int32_t capsuleOffset;
	int32_t capsuleCount;
	int32_t hullOffset;
	int32_t hullCount;
	int32_t uniqueHullCount;
	int32_t meshOffset;
	int32_t meshCount;
	int32_t uniqueMeshCount;
	int32_t sphereOffset;
	int32_t sphereCount;
} kvCompound;

static_assert(sizeof(kvCompound) == 144, "compound header layout");
static_assert(offsetof(kvCompound, byteCount) == 8, "compound header layout");
static_assert(offsetof(kvCompound, nodeOffset) == 12, "compound header layout");
static_assert(offsetof(kvCompound, tree) == 16, "compound header layout");
static_assert(offsetof(kvCompound, tree) + offsetof(kvDynamicTree, nodes) == 24, "compound header layout");
static_assert(offsetof(kvCompound, materialOffset) == 96, "compound header layout");
static_assert(offsetof(kvCompound, materialCount) == 100, "compound header layout");
static_assert(offsetof(kvCompound, capsuleOffset) == 104, "compound header layout");
static_assert(offsetof(kvCompound, capsuleCount) == 108, "compound header layout");
static_assert(offsetof(kvCompound, hullOffset) == 112, "compound header layout");
static_assert(offsetof(kvCompound, hullCount) == 116, "compound header layout");
static_assert(offsetof(kvCompound, uniqueHullCount) == 120, "compound header layout");
static_assert(offsetof(kvCompound, meshOffset) == 124, "compound header layout");
static_assert(offsetof(kvCompound, meshCount) == 128, "compound header layout");
static_assert(offsetof(kvCompound, uniqueMeshCount) == 132, "compound header layout");
static_assert(offsetof(kvCompound, sphereOffset) == 136, "compound header layout");
static_assert(offsetof(kvCompound, sphereCount) == 140, "compound header layout");

// Stored capsule record and its view: the capsule in the compound frame.
typedef struct kvCompoundCapsule
{
	kvCapsule capsule;
	int32_t materialIndex;
} kvCompoundCapsule;

static_assert(sizeof(kvCompoundCapsule) == 32, "compound capsule record layout");
static_assert(offsetof(kvCompoundCapsule, materialIndex) == 28, "compound capsule record layout");

// Stored hull record; the hull block lies at hullBlockOffset from the start of the compound.
typedef struct kvCompoundHullRecord
{
	kvTransform transform;
	int32_t hullBlockOffset;
	int32_t materialIndex;
} kvCompoundHullRecord;

static_assert(sizeof(kvCompoundHullRecord) == 36, "compound hull record layout");
static_assert(offsetof(kvCompoundHullRecord, hullBlockOffset) == 28, "compound hull record layout");
static_assert(offsetof(kvCompoundHullRecord, materialIndex) == 32, "compound hull record layout");

// Stored mesh record; the scale applies in the mesh frame.
typedef struct kvCompoundMeshRecord
{
	kvTransform transform;
	kvVec3 scale;
	int32_t meshBlockOffset;
	int32_t materialIndices[KV_COMPOUND_MESH_MATERIALS];
} kvCompoundMeshRecord;

static_assert(sizeof(kvCompoundMeshRecord) == 60, "compound mesh record layout");
static_assert(offsetof(kvCompoundMeshRecord, scale) == 28, "compound mesh record layout");
static_assert(offsetof(kvCompoundMeshRecord, meshBlockOffset) == 40, "compound mesh record layout");
static_assert(offsetof(kvCompoundMeshRecord, materialIndices) == 44, "compound mesh record layout");

// Stored sphere record and its view: the sphere in the compound frame.
typedef struct kvCompoundSphere
{
	kvSphere sphere;
	int32_t materialIndex;
} kvCompoundSphere;

static_assert(sizeof(kvCompoundSphere) == 20, "compound sphere record layout");
static_assert(offsetof(kvCompoundSphere, materialIndex) == 16, "compound sphere record layout");

// Views handed out by the accessors; the pointers point into the block.
typedef struct kvCompoundHull
{
	const kvHull* hull;
	kvTransform transform;
	int32_t materialIndex;
} kvCompoundHull;

typedef struct kvCompoundMesh
{
	const kvMesh* mesh;
	kvTransform transform;
	kvVec3 scale;
	int32_t materialIndices[KV_COMPOUND_MESH_MATERIALS];
} kvCompoundMesh;

// Kind-independent view of one child. Capsules and spheres have the identity transform, their
// geometry being in the compound frame already.
typedef struct kvCompoundChild
{
	union
	{
		kvCapsule capsule;
		kvSphere sphere;
		const kvHull* hull;
		kvScaledMesh mesh;
	};
	kvTransform transform;
	// Capsule, hull, sphere: element 0 is the material; mesh: its four slots.
	int32_t materialIndices[KV_COMPOUND_MESH_MATERIALS];
	kvShapeType type;
} kvCompoundChild;

// Description of a compound; the caller keeps ownership of everything it points at.

typedef struct kvCompoundCapsuleDef
{
	kvCapsule capsule;
	kvSurfaceMaterial material;
} kvCompoundCapsuleDef;

typedef struct kvCompoundHullDef
{
	const kvHull* hull;
	kvTransform transform;
	kvSurfaceMaterial material;
} kvCompoundHullDef;

typedef struct kvCompoundMeshDef
{
	const kvMesh* mesh;
	kvTransform transform;
	kvVec3 scale;
	// The materials that the mesh's triangle material numbers 0 to 3 select; 0 to 4 of them.
	const kvSurfaceMaterial* materials;
	int32_t materialCount;
} kvCompoundMeshDef;

typedef struct kvCompoundSphereDef
{
	kvSphere sphere;
	kvSurfaceMaterial material;
} kvCompoundSphereDef;

typedef struct kvCompoundDef
{
	const kvCompoundCapsuleDef* capsules;
	int32_t capsuleCount;
	const kvCompoundHullDef* hulls;
	int32_t hullCount;
	const kvCompoundMeshDef* meshes;
	int32_t meshCount;
	const kvCompoundSphereDef* spheres;
	int32_t sphereCount;
} kvCompoundDef;

// Returning false stops the query.
typedef bool kvCompoundQueryFcn(const kvCompound* compound, int32_t childIndex, void* context);

// Block

// An index outside its kind's count, or a null compound, gives an all-zero record and a log line.
KV_API const kvSurfaceMaterial* kvGetCompoundMaterials(const kvCompound* compound);
KV_API kvCompoundCapsule kvGetCompoundCapsule(const kvCompound* compound, int32_t index);
KV_API kvCompoundHull kvGetCompoundHull(const kvCompound* compound, int32_t index);
KV_API kvCompoundMesh kvGetCompoundMesh(const kvCompound* compound, int32_t index);
KV_API kvCompoundSphere kvGetCompoundSphere(const kvCompound* compound, int32_t index);
// Children are numbered capsules first, then hulls, meshes and spheres; an index outside
// [0, child count) gives the empty capsule view and a log line.
KV_API kvCompoundChild kvGetCompoundChild(const kvCompound* compound, int32_t childIndex);
KV_API void kvDestroyCompound(kvCompound* compound);
// Clears the tree's node pointer in place, so the bytes depend on the content only.
KV_API uint8_t* kvConvertCompoundToBytes(kvCompound* compound);
// Validates a whole byte-form block and makes it live. Bytes on an 8-byte boundary are used in
// place and the same address comes back; other bytes are first copied into a new block, which the
// caller then owns (kvDestroyCompound). Null, with nothing written, for any block that is not
// exactly what the builder makes.
KV_API kvCompound* kvConvertBytesToCompound(uint8_t* bytes, int32_t byteCount);

// Builder

// Null for negative counts, missing arrays, hulls or meshes, more than four materials on a mesh
// child, more than 0xfffff children, or a block beyond the 32-bit size limit.
KV_API kvCompound* kvCreateCompound(const kvCompoundDef* def);

// Queries, in the compound frame except where said otherwise.

// Works in both forms. An empty compound is the point box at the transform.
KV_API kvAABB kvComputeCompoundAABB(const kvCompound* compound, kvTransform transform);
// transform places the compound in the proxy's frame.
KV_API bool kvOverlapCompound(const kvCompound* compound, kvTransform transform, const kvShapeProxy* proxy);
KV_API kvCastOutput kvRayCastCompound(const kvCompound* compound, const kvRayCastInput* input);
// Each child sees at most the proxy's first 128 points.
KV_API kvCastOutput kvShapeCastCompound(const kvCompound* compound, const kvShapeCastInput* input);
KV_API void kvQueryCompound(const kvCompound* compound, kvAABB box, kvCompoundQueryFcn* fcn, void* context);
KV_API kvSweep kvMakeCompoundChildSweep(kvTransform parent, kvTransform child);
KV_API int32_t kvCollideMoverAndCompound(kvPlaneResult* results, int32_t capacity, const kvCompound* compound,
										 const kvCapsule* mover);
