// Contact constraints: the 4-wide convex path (four single-manifold contacts per record, one per
// lane) and the per-manifold path of mesh, compound and overflow contacts.
#pragma once

#include "solver/solver.h"

#include "kelvo/manifold.h"

#include <stddef.h>

typedef struct kvContact kvContact;

// One manifold point per lane. The anchors are fixed for the step, so the spin a unit normal
// impulse gives each body, response = invI (r x n), is formed once in prepare. The rows run in
// the order the passes read them: the warm start stops after normalImpulse, the store reads
// normalImpulse to relativeVelocity.
typedef struct kvContactPointWide
{
	float responseA[3][4];
	float responseB[3][4];
	float normalImpulse[4];
	float totalNormalImpulse[4];
	float relativeVelocity[4];
	float anchorA[3][4];
	float anchorB[3][4];
	float normalMass[4];
	float baseSeparation[4];
	float anchorDistance[4];
} kvContactPointWide;

// Symmetric 3x3 matrices are stored xx, yx, zx, yy, zy, zz. Empty lanes are all zero: no body,
// no point, zero masses, so the shared code changes nothing through them.
// The records stream from memory in every pass, so the rows are grouped by the passes that
// read them and each pass fetches only its own span: the biased solve softness to normal, the
// warm start warmLimit to rollingImpulse, the relax indexA to frictionTurnB, the store tangent1 to
// manifolds.
typedef struct alignas(16) kvContactConstraintWide
{
	// biasRate, massScale, impulseScale.
	float softness[3][4];
	// The most a point of the lane warm starts with in the later substeps of the step: the largest
	// impulse a point carried into the step and what a step of gravity asks of a point's normal mass.
	float warmLimit[4];
	// Index in the step's states + 1; 0 = no body.
	int32_t indexA[4];
	int32_t indexB[4];
	int32_t pointCount[4];
	float invMassA[4];
	float invMassB[4];
	float normal[3][4];
	float restitution[4];
	float invIA[6][4];
	float invIB[6][4];
	float frictionAnchorA[3][4];
	float frictionAnchorB[3][4];
	float tangent1[3][4];
	float tangent2[3][4];
	float twistImpulse[4];
	float frictionImpulse1[4];
	float frictionImpulse2[4];
	float rollingImpulse[3][4];
	kvManifold* manifolds[4];
	float twistMass[4];
	// Inverse 2x2 tangent mass: m11, m12, m22.
	float frictionMass[3][4];
	float tangentSpeed1[4];
	float tangentSpeed2[4];
	float friction[4];
	float rollingResistance[4];
	float rollingMass[6][4];
	// All bits in the lanes whose body's friction anchor is a point of that body and turns with it
	// through the step; a sphere's or capsule's contact point stays where the normal meets it.
	float frictionTurnA[4];
	float frictionTurnB[4];
	kvContactPointWide points[4];
} kvContactConstraintWide;

static_assert(sizeof(kvContactPointWide) == 18 * 16, "wide point layout");
static_assert(offsetof(kvContactPointWide, totalNormalImpulse) == 7 * 16, "wide point layout");
static_assert(offsetof(kvContactPointWide, anchorA) == 9 * 16, "wide point layout");
static_assert(sizeof(kvContactConstraintWide) == 133 * 16, "wide constraint layout");
static_assert(offsetof(kvContactConstraintWide, indexA) == 4 * 16, "wide constraint layout");
static_assert(offsetof(kvContactConstraintWide, restitution) == 12 * 16, "wide constraint layout");
static_assert(offsetof(kvContactConstraintWide, tangent1) == 31 * 16, "wide constraint layout");
static_assert(offsetof(kvContactConstraintWide, manifolds) == 43 * 16, "wide constraint layout");
static_assert(offsetof(kvContactConstraintWide, points) == 61 * 16, "wide constraint layout");

typedef struct kvManifoldConstraintPoint
{
	kvVec3 anchorA;
	kvVec3 anchorB;
	float baseSeparation;
	float relativeVelocity;
	float normalImpulse;
	float totalNormalImpulse;
	float normalMass;
	float anchorDistance;
} kvManifoldConstraintPoint;

typedef struct kvManifoldConstraint
{
	kvManifoldConstraintPoint points[KV_MAX_MANIFOLD_POINTS];
	int32_t pointCount;
	kvVec3 normal;
	kvVec3 tangent1;
	kvVec3 tangent2;
	kvVec3 frictionAnchorA;
	kvVec3 frictionAnchorB;
	float twistMass;
	float twistImpulse;
	// Row by row: m11, m12, m12, m22.
	float frictionMass[4];
	float frictionImpulse[2];
	kvVec3 rollingImpulse;
	float tangentSpeed[2];
	// As the wide path's warmLimit, for this manifold's points.
	float warmLimit;
} kvManifoldConstraint;

typedef struct kvContactConstraint
{
	kvManifoldConstraint* manifoldConstraints;
	kvContact* contact;
	// -1: not in the awake set.
	int32_t indexA;
	int32_t indexB;
	float invMassA;
	float invMassB;
	kvMatrix3 invIA;
	kvMatrix3 invIB;
	kvSoftness softness;
	kvMatrix3 rollingMass;
	float friction;
	float restitution;
	float rollingResistance;
	int32_t manifoldCount;
	// As the wide path's frictionTurnA and frictionTurnB.
	bool frictionTurnA;
	bool frictionTurnB;
} kvContactConstraint;

// Four body states in lane form.
template <typename W> struct kvBodyStateWide
{
	W v[3];
	W w[3];
	W dp[3];
	W dq[4];
};

int32_t kvGetWideContactConstraintByteCount(void);

// Wide convex path; the block word says which records.
void kvPrepareContacts_Convex(uint64_t blockWord, kvStepContext* context);
void kvWarmStartContacts_Convex(uint64_t blockWord, kvStepContext* context);
void kvSolveContacts_Convex(uint64_t blockWord, kvStepContext* context, bool useBias);
void kvApplyRestitution_Convex(uint64_t blockWord, kvStepContext* context);
void kvStoreImpulses_Convex(uint64_t blockWord, kvStepContext* context, int32_t workerIndex);

// The same formulas on a single record in either float form, so tests can compare the forms
// lane by lane. The world is read only for its settings.
template <typename Tag>
void kvWarmStartContactWide(kvContactConstraintWide* c, kvBodyState* states);
template <typename Tag>
void kvSolveContactWide(kvContactConstraintWide* c, kvBodyState* states, float inv_h, float pushSpeed, bool useBias);
template <typename Tag>
void kvApplyRestitutionWide(kvContactConstraintWide* c, kvBodyState* states, float threshold);

// Per-manifold path.
void kvPrepareContacts_Mesh(uint64_t blockWord, kvStepContext* context);
void kvWarmStartContacts_Mesh(uint64_t blockWord, kvStepContext* context);
void kvSolveContacts_Mesh(uint64_t blockWord, kvStepContext* context, bool useBias);
void kvApplyRestitution_Mesh(uint64_t blockWord, kvStepContext* context);
void kvStoreImpulses_Mesh(uint64_t blockWord, kvStepContext* context, int32_t workerIndex);

// The overflow colour, on the main runner between colour stages.
void kvPrepareContacts_Overflow(kvStepContext* context);
void kvWarmStartContacts_Overflow(kvStepContext* context);
void kvSolveContacts_Overflow(kvStepContext* context, bool useBias);
void kvApplyRestitution_Overflow(kvStepContext* context);
void kvStoreImpulses_Overflow(kvStepContext* context);
