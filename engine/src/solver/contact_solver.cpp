#include "solver/contact_solver.h"

#include "core/bitset.h"
#include "collision/contact.h"
#include "core/core.h"
#include "world/physics_world.h"
#include "core/simd.h"

#include "kelvo/base.h"
#include "kelvo/compound.h"

// 1000 x the smallest normal float: below this a determinant or squared length counts as zero.
#define KV_DET_EPSILON 1.1754944e-35f
#define KV_CLAMP_EPSILON 1.1920929e-7f

int32_t kvGetWideContactConstraintByteCount(void) { return (int32_t)sizeof(kvContactConstraintWide); }

// Shared scalar pieces of prepare, used by both paths so they agree on every coefficient

static inline kvVec3 kvContactTangent(kvVec3 n)
{
	kvVec3 t = (n.x < -0.5f || n.x > 0.5f) ? kvVec3{ n.y, -n.x, 0.0f } : kvVec3{ 0.0f, n.z, -n.y };
	float ll = kvLengthSquared(t);
	if (ll > KV_DET_EPSILON)
	{
		float inv = 1.0f / sqrtf(ll);
		return kvVec3{ inv * t.x, inv * t.y, inv * t.z };
	}
	return kvVec3{ 0.0f, 0.0f, 0.0f };
}

// Inlined so the cross products that the normal and friction rows share are formed once.
__attribute__((always_inline)) static inline float kvEffectiveMass(float mA, float mB, kvMatrix3 iA, kvMatrix3 iB, kvVec3 rA, kvVec3 rB, kvVec3 a, kvVec3 b)
{
	kvVec3 raA = kvCross(rA, a), raB = kvCross(rA, b);
	kvVec3 rbA = kvCross(rB, a), rbB = kvCross(rB, b);
	return mA + mB + kvDot(raA, kvMulMV(iA, raB)) + kvDot(rbA, kvMulMV(iB, rbB));
}

static kvMatrix3 kvInvertByCofactors(kvMatrix3 m)
{
	float det = kvDeterminant(m);
	if (kvAbsFloat(det) > KV_DET_EPSILON)
	{
		return kvInvertMatrix(m);
	}
	return kvMat3_zero;
}

static float kvRoundRadius(const kvShape* shape, int32_t childIndex)
{
	if (shape->type == kvShapeType_sphere)
	{
		return shape->sphere.radius;
	}
	if (shape->type == kvShapeType_capsule)
	{
		return shape->capsule.radius;
	}
	// Read only while the contact meets the cylinder's side.
	if (shape->type == kvShapeType_cylinder)
	{
		return shape->cylinder.radius;
	}
	if (shape->type == kvShapeType_compound)
	{
		kvCompoundChild child = kvGetCompoundChild(shape->compound, childIndex);
		return child.type == kvShapeType_sphere ? child.sphere.radius
												: child.type == kvShapeType_capsule ? child.capsule.radius : 0.0f;
	}
	return 0.0f;
}

// Radii of the round shapes of a contact (0 for any other kind) and the skin that mesh contacts
// keep between the surfaces beyond their separation.
typedef struct kvRoundRadii
{
	float a, b;
	float skin;
} kvRoundRadii;

// Only contacts of round shapes read their shapes.
static kvRoundRadii kvContactRoundRadii(const kvWorld* world, const kvContact* contact)
{
	kvRoundRadii radii = { 0.0f, 0.0f, 0.0f };
	if (contact->flags & KV_CONTACT_MESH)
	{
		radii.skin = KV_LINEAR_SLOP;
	}
	if (contact->flags & KV_CONTACT_ROUND_A)
	{
		radii.a = kvRoundRadius(world->shapes.data + contact->shapeIdA, contact->childIndex);
	}
	if (contact->flags & KV_CONTACT_ROUND_B)
	{
		radii.b = kvRoundRadius(world->shapes.data + contact->shapeIdB, 0);
	}
	return radii;
}

typedef struct kvPreparedManifold
{
	// Anchors the normal rows turn with the bodies to follow the separation through the substeps.
	kvVec3 anchorA[KV_MAX_MANIFOLD_POINTS];
	kvVec3 anchorB[KV_MAX_MANIFOLD_POINTS];
	kvVec3 tangent1, tangent2;
	kvVec3 frictionAnchorA, frictionAnchorB;
	float anchorDistance[KV_MAX_MANIFOLD_POINTS];
	float baseSeparation[KV_MAX_MANIFOLD_POINTS];
	float normalMass[KV_MAX_MANIFOLD_POINTS];
	float relativeVelocity[KV_MAX_MANIFOLD_POINTS];
	float twistMass;
	float frictionMass[3];
} kvPreparedManifold;

// The contact point of a sphere or capsule does not turn with its body: however the body rolls, it
// stays where the normal meets the surface, a radius from the core (the centre or the axis point
// behind it). Turning the surface anchor would lift it by r (1 - cos angle) and make a rolling
// ball look as if it left the ground, so the separation follows the core instead. The point lies
// midway between the surfaces, which are apart by the separation plus the skin. A shift along the
// normal leaves r x n, and so every normal-row mass, velocity and impulse, exactly as it was.
__attribute__((always_inline)) static inline void kvPrepareManifold(kvPreparedManifold* out, const kvManifold* manifold, float mA, float mB, kvMatrix3 iA,
							  kvMatrix3 iB, kvVec3 vA, kvVec3 wA, kvVec3 vB, kvVec3 wB, kvRoundRadii round)
{
	kvVec3 n = manifold->normal;
	out->tangent1 = kvContactTangent(n);
	out->tangent2 = kvCross(out->tangent1, n);
	float D = KV_SPECULATIVE_DISTANCE;
	kvVec3 sumA = kvVec3_zero, sumB = kvVec3_zero;
	float sumW = 0.0f;
	int32_t pointCount = manifold->pointCount;
	for (int32_t p = 0; p < pointCount; ++p)
	{
		const kvManifoldPoint* mp = manifold->points + p;
		kvVec3 rA = mp->anchorA, rB = mp->anchorB;
		float half = 0.5f * (mp->separation + round.skin);
		kvVec3 cA = round.a > 0.0f ? kvMulSub(rA, round.a + half, n) : rA;
		kvVec3 cB = round.b > 0.0f ? kvMulAdd(rB, round.b + half, n) : rB;
		out->anchorA[p] = cA;
		out->anchorB[p] = cB;
		out->baseSeparation[p] = mp->separation - kvDot(n, kvSub(cB, cA));
		float k = kvEffectiveMass(mA, mB, iA, iB, rA, rB, n, n);
		out->normalMass[p] = k > 0.0f ? 1.0f / k : 0.0f;
		kvVec3 dv = kvSub(kvAdd(vB, kvCross(wB, rB)), kvAdd(vA, kvCross(wA, rA)));
		out->relativeVelocity[p] = kvDot(n, dv);
		float weight = kvClampFloat(2.0f - mp->separation / D, 1e-10f, 1.0f);
		sumA = kvMulAdd(sumA, weight, rA);
		sumB = kvMulAdd(sumB, weight, rB);
		sumW += weight;
	}
	if (sumW > 0.0f)
	{
		out->frictionAnchorA = kvMulSV(1.0f / sumW, sumA);
		out->frictionAnchorB = kvMulSV(1.0f / sumW, sumB);
	}
	else
	{
		out->frictionAnchorA = kvVec3_zero;
		out->frictionAnchorB = kvVec3_zero;
	}
	for (int32_t p = 0; p < pointCount; ++p)
	{
		out->anchorDistance[p] = kvLength(kvSub(manifold->points[p].anchorA, out->frictionAnchorA));
	}
	float kt = kvDot(n, kvMulMV(kvAddMM(iA, iB), n));
	out->twistMass = kt > 0.0f ? 1.0f / kt : 0.0f;

	kvVec3 fA = out->frictionAnchorA, fB = out->frictionAnchorB;
	kvVec3 t1 = out->tangent1, t2 = out->tangent2;
	float k11 = kvEffectiveMass(mA, mB, iA, iB, fA, fB, t1, t1);
	float k22 = kvEffectiveMass(mA, mB, iA, iB, fA, fB, t2, t2);
	float k12 = kvEffectiveMass(0.0f, 0.0f, iA, iB, fA, fB, t1, t2);
	float det = k11 * k22 - k12 * k12;
	if (kvAbsFloat(det) > KV_DET_EPSILON)
	{
		float inv = 1.0f / det;
		out->frictionMass[0] = k22 * inv;
		out->frictionMass[1] = -k12 * inv;
		out->frictionMass[2] = k11 * inv;
	}
	else
	{
		out->frictionMass[0] = out->frictionMass[1] = out->frictionMass[2] = 0.0f;
	}
}

typedef struct kvBodyLoad
{
	float invMass;
	kvMatrix3 invI;
	kvVec3 v, w;
} kvBodyLoad;

static inline kvBodyLoad kvLoadBody(const kvStepContext* context, int32_t index)
{
	kvBodyLoad load;
	memset(&load, 0, sizeof(load));
	if (index >= 0)
	{
		const kvBodySim* sim = context->sims + index;
		const kvBodyState* state = context->states + kvStateIndex(context, index);
		load.invMass = sim->invMass;
		load.invI = sim->invInertiaWorld;
		load.v = state->linearVelocity;
		load.w = state->angularVelocity;
	}
	return load;
}

// Warm starting carries a sustained load from one substep to the next. The impulse that stops an
// impact is not sustained: applied again at the next substep it throws the bodies apart, and one
// pass over a chain of contacts (a box landing on a box that rests on the ground) cannot take it
// back, so the box would bounce with no restitution. Within a step a point therefore warm starts
// with at most the largest impulse a point of its manifold carried into the step, plus what one
// step of gravity asks of a point's normal mass so that a load building up is still carried. A
// resting load, carried from step to step, is untouched.
static float kvWarmLimit(const kvManifold* manifold, const float* normalMass, float warmScale, float growthSpeed)
{
	float carried = 0.0f, mass = 0.0f;
	for (int32_t p = 0; p < manifold->pointCount; ++p)
	{
		carried = kvMaxFloat(carried, warmScale * manifold->points[p].normalImpulse);
		mass = kvMaxFloat(mass, normalMass[p]);
	}
	return carried + growthSpeed * mass;
}

static float kvWarmGrowthSpeed(const kvStepContext* context)
{
	return kvLength(context->world->gravity) * context->dt;
}

static void kvStoreSym(float dst[6][4], int32_t lane, kvMatrix3 m)
{
	dst[0][lane] = m.cx.x;
	dst[1][lane] = m.cx.y;
	dst[2][lane] = m.cx.z;
	dst[3][lane] = m.cy.y;
	dst[4][lane] = m.cy.z;
	dst[5][lane] = m.cz.z;
}

static void kvStoreV3(float dst[3][4], int32_t lane, kvVec3 v)
{
	dst[0][lane] = v.x;
	dst[1][lane] = v.y;
	dst[2][lane] = v.z;
}

// Wide convex path

// Prepare writes megabytes of records that the next stages read back long after they have left
// the cache: stream them to memory instead of first reading every destination line.
static inline void kvStreamRecord(kvContactConstraintWide* dst, const kvContactConstraintWide* src)
{
	const float* from = (const float*)src;
	float* to = (float*)dst;
	// Four rows a turn: the loop's own bookkeeping was a third of its instructions.
	const int32_t rows = (int32_t)(sizeof(kvContactConstraintWide) / 16);
	int32_t i = 0;
	for (; i + 4 <= rows; i += 4)
	{
		kvStreamStoreW(to + 4 * i, from + 4 * i);
		kvStreamStoreW(to + 4 * i + 4, from + 4 * i + 4);
		kvStreamStoreW(to + 4 * i + 8, from + 4 * i + 8);
		kvStreamStoreW(to + 4 * i + 12, from + 4 * i + 12);
	}
	for (; i < rows; ++i)
	{
		kvStreamStoreW(to + 4 * i, from + 4 * i);
	}
}

// Streamed stores are weakly ordered: they must be visible before the block counts as done.
static inline void kvStreamFence(void) { kvStoreFence(); }

// Contacts, manifolds and bodies sit at random addresses: fetch them a few lanes ahead.
__attribute__((always_inline)) static inline void kvPrefetchPrepare(const kvStepContext* context, const int32_t* ids, int32_t position, int32_t count)
{
	const kvContact* contacts = context->world->contacts.data;
	if (position + 8 < count)
	{
		kvPrefetch(contacts + ids[position + 8], (int32_t)sizeof(kvContact));
	}
	if (position + 4 < count)
	{
		const kvContact* ahead = contacts + ids[position + 4];
		if (ahead->manifoldCount > 0)
		{
			kvPrefetch(ahead->manifolds, (int32_t)sizeof(kvManifold));
		}
		if (ahead->bodySimIndexA >= 0)
		{
			kvPrefetch(context->sims + ahead->bodySimIndexA, (int32_t)sizeof(kvBodySim));
			__builtin_prefetch(context->states + kvStateIndex(context, ahead->bodySimIndexA));
		}
		if (ahead->bodySimIndexB >= 0)
		{
			kvPrefetch(context->sims + ahead->bodySimIndexB, (int32_t)sizeof(kvBodySim));
			__builtin_prefetch(context->states + kvStateIndex(context, ahead->bodySimIndexB));
		}
		const kvShape* shapes = context->world->shapes.data;
		if (ahead->flags & KV_CONTACT_ROUND_A)
		{
			kvPrefetch(shapes + ahead->shapeIdA, (int32_t)sizeof(kvShape));
		}
		if (ahead->flags & KV_CONTACT_ROUND_B)
		{
			kvPrefetch(shapes + ahead->shapeIdB, (int32_t)sizeof(kvShape));
		}
	}
}

template <typename W> struct kvV3W
{
	W x, y, z;
};

template <typename Tag> static inline kvV3W<typename Tag::type> kvLoadV3W(Tag tag, const float src[3][4])
{
	return { kvLoadW(tag, src[0]), kvLoadW(tag, src[1]), kvLoadW(tag, src[2]) };
}

template <typename W> static inline void kvStoreV3W(float dst[3][4], kvV3W<W> a)
{
	kvStoreW(dst[0], a.x);
	kvStoreW(dst[1], a.y);
	kvStoreW(dst[2], a.z);
}

template <typename W> static inline kvV3W<W> kvAddV3W(kvV3W<W> a, kvV3W<W> b)
{
	return { kvAddW(a.x, b.x), kvAddW(a.y, b.y), kvAddW(a.z, b.z) };
}
template <typename W> static inline kvV3W<W> kvSubV3W(kvV3W<W> a, kvV3W<W> b)
{
	return { kvSubW(a.x, b.x), kvSubW(a.y, b.y), kvSubW(a.z, b.z) };
}
template <typename W> static inline kvV3W<W> kvScaleV3W(W s, kvV3W<W> a)
{
	return { kvMulW(s, a.x), kvMulW(s, a.y), kvMulW(s, a.z) };
}
template <typename W> static inline W kvDotV3W(kvV3W<W> a, kvV3W<W> b)
{
	return kvAddW(kvAddW(kvMulW(a.x, b.x), kvMulW(a.y, b.y)), kvMulW(a.z, b.z));
}
template <typename W> static inline kvV3W<W> kvCrossV3W(kvV3W<W> a, kvV3W<W> b)
{
	return { kvSubW(kvMulW(a.y, b.z), kvMulW(a.z, b.y)), kvSubW(kvMulW(a.z, b.x), kvMulW(a.x, b.z)),
			 kvSubW(kvMulW(a.x, b.y), kvMulW(a.y, b.x)) };
}

// Symmetric matrix xx, yx, zx, yy, zy, zz.
template <typename W> struct kvSymW
{
	W m[6];
};

template <typename Tag> static inline kvSymW<typename Tag::type> kvLoadSymW(Tag tag, const float src[6][4])
{
	kvSymW<typename Tag::type> s;
	for (int32_t i = 0; i < 6; ++i)
	{
		s.m[i] = kvLoadW(tag, src[i]);
	}
	return s;
}

template <typename W> static inline kvV3W<W> kvMulSymW(const kvSymW<W>& s, kvV3W<W> v)
{
	return { kvAddW(kvAddW(kvMulW(s.m[0], v.x), kvMulW(s.m[1], v.y)), kvMulW(s.m[2], v.z)),
			 kvAddW(kvAddW(kvMulW(s.m[1], v.x), kvMulW(s.m[3], v.y)), kvMulW(s.m[4], v.z)),
			 kvAddW(kvAddW(kvMulW(s.m[2], v.x), kvMulW(s.m[4], v.y)), kvMulW(s.m[5], v.z)) };
}

// Prepare in lane form. The scalar path's formulas run here op for op on four contacts at once, so
// both paths give the same bits; branches become selects, and a lane's missing points are masked.

// Full 3x3 matrix by columns (cx, cy, cz): the world inertia is not exactly symmetric in floats,
// and the products must see the same entries the scalar path sees.
template <typename W> struct kvMat3W
{
	W m[9];
};

template <typename W> static inline kvV3W<W> kvMulMat3W(const kvMat3W<W>& a, kvV3W<W> v)
{
	return { kvAddW(kvAddW(kvMulW(a.m[0], v.x), kvMulW(a.m[3], v.y)), kvMulW(a.m[6], v.z)),
			 kvAddW(kvAddW(kvMulW(a.m[1], v.x), kvMulW(a.m[4], v.y)), kvMulW(a.m[7], v.z)),
			 kvAddW(kvAddW(kvMulW(a.m[2], v.x), kvMulW(a.m[5], v.y)), kvMulW(a.m[8], v.z)) };
}

template <typename W>
__attribute__((always_inline)) static inline W kvEffectiveMassW(W mA, W mB, const kvMat3W<W>& iA, const kvMat3W<W>& iB, kvV3W<W> rA,
																kvV3W<W> rB, kvV3W<W> a, kvV3W<W> b)
{
	kvV3W<W> raA = kvCrossV3W(rA, a), raB = kvCrossV3W(rA, b);
	kvV3W<W> rbA = kvCrossV3W(rB, a), rbB = kvCrossV3W(rB, b);
	return kvAddW(kvAddW(kvAddW(mA, mB), kvDotV3W(raA, kvMulMat3W(iA, raB))), kvDotV3W(rbA, kvMulMat3W(iB, rbB)));
}

// What prepare gathers from the contacts, manifolds and bodies of one record, lane by lane.
typedef struct alignas(16) kvPrepareInputWide
{
	float vA[3][4], wA[3][4], vB[3][4], wB[3][4];
	float invIA[9][4], invIB[9][4];
	float roundA[4], roundB[4], skin[4];
	float pointCount[4];
	float tangentSpeed[3][4];
	float frictionImpulse[3][4];
	float anchorA[KV_MAX_MANIFOLD_POINTS][3][4];
	float anchorB[KV_MAX_MANIFOLD_POINTS][3][4];
	float separation[KV_MAX_MANIFOLD_POINTS][4];
	// The carried impulse, already scaled by the warm start switch.
	float normalImpulse[KV_MAX_MANIFOLD_POINTS][4];
} kvPrepareInputWide;

static inline void kvStoreMat3(float dst[9][4], int32_t lane, kvMatrix3 m)
{
	kvStoreV3(dst, lane, m.cx);
	kvStoreV3(dst + 3, lane, m.cy);
	kvStoreV3(dst + 6, lane, m.cz);
}

template <typename Tag> static inline kvMat3W<typename Tag::type> kvLoadMat3W(Tag tag, const float src[9][4])
{
	kvMat3W<typename Tag::type> a;
	for (int32_t i = 0; i < 9; ++i)
	{
		a.m[i] = kvLoadW(tag, src[i]);
	}
	return a;
}

static_assert(sizeof(kvMatrix3) == 9 * sizeof(float), "a matrix is its three columns");

// The per-contact terms of one record from its gathered input: the same steps as
// kvPrepareManifold and kvWarmLimit.
template <typename Tag>
static void kvPrepareRecordWide(Tag tag, kvContactConstraintWide* c, const kvPrepareInputWide* in, float warmScale, float growthSpeed,
								float speculativeDistance)
{
	typedef typename Tag::type W;
	W zero = kvZeroW(tag), one = kvSplatW(tag, 1.0f);
	W sign = kvSplatBitsW(tag, 0x80000000u);
	W detEpsilon = kvSplatW(tag, KV_DET_EPSILON);
	kvV3W<W> n = kvLoadV3W(tag, c->normal);

	// Tangent: the unit vector across n from its largest of the first two components.
	W useX = kvOrW(kvLessW(n.x, kvSplatW(tag, -0.5f)), kvGreaterW(n.x, kvSplatW(tag, 0.5f)));
	kvV3W<W> t = { kvBlendW(zero, n.y, useX), kvBlendW(n.z, kvXorW(n.x, sign), useX), kvBlendW(kvXorW(n.y, sign), zero, useX) };
	W tt = kvDotV3W(t, t);
	W unit = kvGreaterW(tt, detEpsilon);
	W inv = kvAndW(unit, kvDivW(one, kvSqrtW(tt)));
	kvV3W<W> t1 = { kvAndW(unit, kvMulW(inv, t.x)), kvAndW(unit, kvMulW(inv, t.y)), kvAndW(unit, kvMulW(inv, t.z)) };
	kvV3W<W> t2 = kvCrossV3W(t1, n);
	kvStoreV3W(c->tangent1, t1);
	kvStoreV3W(c->tangent2, t2);

	W mA = kvLoadW(tag, c->invMassA), mB = kvLoadW(tag, c->invMassB);
	kvMat3W<W> iA = kvLoadMat3W(tag, in->invIA), iB = kvLoadMat3W(tag, in->invIB);
	kvV3W<W> vA = kvLoadV3W(tag, in->vA), wA = kvLoadV3W(tag, in->wA);
	kvV3W<W> vB = kvLoadV3W(tag, in->vB), wB = kvLoadV3W(tag, in->wB);
	W roundA = kvLoadW(tag, in->roundA), roundB = kvLoadW(tag, in->roundB), skin = kvLoadW(tag, in->skin);
	W isRoundA = kvGreaterW(roundA, zero), isRoundB = kvGreaterW(roundB, zero);
	W allBits = kvSplatBitsW(tag, 0xFFFFFFFFu);
	kvStoreW(c->frictionTurnA, kvXorW(isRoundA, allBits));
	kvStoreW(c->frictionTurnB, kvXorW(isRoundB, allBits));
	W pointCount = kvLoadW(tag, in->pointCount);
	W half = kvSplatW(tag, 0.5f), two = kvSplatW(tag, 2.0f);
	W D = kvSplatW(tag, speculativeDistance);
	W lowWeight = kvSplatW(tag, 1e-10f);

	kvV3W<W> sumA = { zero, zero, zero }, sumB = { zero, zero, zero };
	W sumW = zero, carried = zero, largestMass = zero;
	W valid[KV_MAX_MANIFOLD_POINTS];
	for (int32_t p = 0; p < KV_MAX_MANIFOLD_POINTS; ++p)
	{
		kvContactPointWide* cp = c->points + p;
		W ok = kvGreaterW(pointCount, kvSplatW(tag, (float)p));
		valid[p] = ok;
		kvV3W<W> rA = kvLoadV3W(tag, in->anchorA[p]), rB = kvLoadV3W(tag, in->anchorB[p]);
		W separation = kvLoadW(tag, in->separation[p]);
		W h = kvMulW(half, kvAddW(separation, skin));
		kvV3W<W> cA = kvSubV3W(rA, kvScaleV3W(kvAddW(roundA, h), n));
		kvV3W<W> cB = kvAddV3W(rB, kvScaleV3W(kvAddW(roundB, h), n));
		cA = { kvBlendW(rA.x, cA.x, isRoundA), kvBlendW(rA.y, cA.y, isRoundA), kvBlendW(rA.z, cA.z, isRoundA) };
		cB = { kvBlendW(rB.x, cB.x, isRoundB), kvBlendW(rB.y, cB.y, isRoundB), kvBlendW(rB.z, cB.z, isRoundB) };
		W base = kvSubW(separation, kvDotV3W(n, kvSubV3W(cB, cA)));

		kvV3W<W> raN = kvCrossV3W(rA, n), rbN = kvCrossV3W(rB, n);
		kvV3W<W> iraN = kvMulMat3W(iA, raN), irbN = kvMulMat3W(iB, rbN);
		W k = kvAddW(kvAddW(kvAddW(mA, mB), kvDotV3W(raN, iraN)), kvDotV3W(rbN, irbN));
		W mass = kvAndW(kvGreaterW(k, zero), kvDivW(one, k));
		kvV3W<W> dv = kvSubV3W(kvAddV3W(vB, kvCrossV3W(wB, rB)), kvAddV3W(vA, kvCrossV3W(wA, rA)));
		W relative = kvDotV3W(n, dv);

		// Clamped as kvClampFloat does: below the low end gives the low end, then above one gives one.
		W weight = kvSubW(two, kvDivW(separation, D));
		weight = kvBlendW(kvBlendW(weight, one, kvGreaterW(weight, one)), lowWeight, kvLessW(weight, lowWeight));
		sumA = { kvBlendW(sumA.x, kvAddW(sumA.x, kvMulW(weight, rA.x)), ok), kvBlendW(sumA.y, kvAddW(sumA.y, kvMulW(weight, rA.y)), ok),
				 kvBlendW(sumA.z, kvAddW(sumA.z, kvMulW(weight, rA.z)), ok) };
		sumB = { kvBlendW(sumB.x, kvAddW(sumB.x, kvMulW(weight, rB.x)), ok), kvBlendW(sumB.y, kvAddW(sumB.y, kvMulW(weight, rB.y)), ok),
				 kvBlendW(sumB.z, kvAddW(sumB.z, kvMulW(weight, rB.z)), ok) };
		sumW = kvBlendW(sumW, kvAddW(sumW, weight), ok);

		W impulse = kvLoadW(tag, in->normalImpulse[p]);
		carried = kvBlendW(carried, kvMaxW(carried, impulse), ok);
		largestMass = kvBlendW(largestMass, kvMaxW(largestMass, mass), ok);

		kvStoreV3W(cp->anchorA, kvV3W<W>{ kvAndW(ok, cA.x), kvAndW(ok, cA.y), kvAndW(ok, cA.z) });
		kvStoreV3W(cp->anchorB, kvV3W<W>{ kvAndW(ok, cB.x), kvAndW(ok, cB.y), kvAndW(ok, cB.z) });
		kvStoreV3W(cp->responseA, kvV3W<W>{ kvAndW(ok, iraN.x), kvAndW(ok, iraN.y), kvAndW(ok, iraN.z) });
		kvStoreV3W(cp->responseB, kvV3W<W>{ kvAndW(ok, irbN.x), kvAndW(ok, irbN.y), kvAndW(ok, irbN.z) });
		kvStoreW(cp->baseSeparation, kvAndW(ok, base));
		kvStoreW(cp->normalImpulse, kvAndW(ok, impulse));
		kvStoreW(cp->totalNormalImpulse, zero);
		kvStoreW(cp->normalMass, kvAndW(ok, mass));
		kvStoreW(cp->relativeVelocity, kvAndW(ok, relative));
	}

	W weighted = kvGreaterW(sumW, zero);
	W invSum = kvDivW(one, sumW);
	kvV3W<W> fA = { kvAndW(weighted, kvMulW(invSum, sumA.x)), kvAndW(weighted, kvMulW(invSum, sumA.y)), kvAndW(weighted, kvMulW(invSum, sumA.z)) };
	kvV3W<W> fB = { kvAndW(weighted, kvMulW(invSum, sumB.x)), kvAndW(weighted, kvMulW(invSum, sumB.y)), kvAndW(weighted, kvMulW(invSum, sumB.z)) };
	kvStoreV3W(c->frictionAnchorA, fA);
	kvStoreV3W(c->frictionAnchorB, fB);
	for (int32_t p = 0; p < KV_MAX_MANIFOLD_POINTS; ++p)
	{
		kvV3W<W> d = kvSubV3W(kvLoadV3W(tag, in->anchorA[p]), fA);
		kvStoreW(c->points[p].anchorDistance, kvAndW(valid[p], kvSqrtW(kvDotV3W(d, d))));
	}

	kvMat3W<W> iSum;
	for (int32_t i = 0; i < 9; ++i)
	{
		iSum.m[i] = kvAddW(iA.m[i], iB.m[i]);
	}
	W kt = kvDotV3W(n, kvMulMat3W(iSum, n));
	kvStoreW(c->twistMass, kvAndW(kvGreaterW(kt, zero), kvDivW(one, kt)));

	W k11 = kvEffectiveMassW(mA, mB, iA, iB, fA, fB, t1, t1);
	W k22 = kvEffectiveMassW(mA, mB, iA, iB, fA, fB, t2, t2);
	W k12 = kvEffectiveMassW(zero, zero, iA, iB, fA, fB, t1, t2);
	W det = kvSubW(kvMulW(k11, k22), kvMulW(k12, k12));
	W invertible = kvOrW(kvGreaterW(det, detEpsilon), kvLessW(det, kvXorW(detEpsilon, sign)));
	W invDet = kvDivW(one, det);
	kvStoreW(c->frictionMass[0], kvAndW(invertible, kvMulW(k22, invDet)));
	kvStoreW(c->frictionMass[1], kvAndW(invertible, kvMulW(kvXorW(k12, sign), invDet)));
	kvStoreW(c->frictionMass[2], kvAndW(invertible, kvMulW(k11, invDet)));

	kvV3W<W> speed = kvLoadV3W(tag, in->tangentSpeed);
	kvStoreW(c->tangentSpeed1, kvDotV3W(t1, speed));
	kvStoreW(c->tangentSpeed2, kvDotV3W(t2, speed));
	W scale = kvSplatW(tag, warmScale);
	kvV3W<W> F = kvLoadV3W(tag, in->frictionImpulse);
	kvStoreW(c->frictionImpulse1, kvMulW(scale, kvDotV3W(t1, F)));
	kvStoreW(c->frictionImpulse2, kvMulW(scale, kvDotV3W(t2, F)));
	kvStoreW(c->warmLimit, kvAddW(carried, kvMulW(kvSplatW(tag, growthSpeed), largestMass)));
}

void kvPrepareContacts_Convex(uint64_t blockWord, kvStepContext* context)
{
	int32_t start = kvBlockStart(blockWord), count = kvBlockCount(blockWord);
	kvWorld* world = context->world;
	const kvColorSlice* slices = context->colorConvexSlices;
	float warmScale = world->enableWarmStarting ? 1.0f : 0.0f;
	float growthSpeed = kvWarmGrowthSpeed(context);
	float speculativeDistance = KV_SPECULATIVE_DISTANCE;
	int32_t k = kvFindColorSlice(slices, start);
	for (int32_t g = start; g < start + count; ++g)
	{
		while (slices[k + 1].first <= g)
		{
			++k;
		}
		const kvColorSlice* slice = slices + k;
		const int32_t* ids = (const int32_t*)slice->items;
		// Built in a local record, then written out whole without reading the destination.
		kvContactConstraintWide local;
		kvContactConstraintWide* c = &local;
		kvPrepareInputWide input;
		if (4 * (g - slice->first) + 4 > slice->count)
		{
			// The empty lanes of a colour's last group hold no body and no point.
			memset(&local, 0, sizeof(local));
			memset(&input, 0, sizeof(input));
		}
		for (int32_t lane = 0; lane < 4; ++lane)
		{
			int32_t position = 4 * (g - slice->first) + lane;
			if (position >= slice->count)
			{
				break;
			}
			kvPrefetchPrepare(context, ids, position, slice->count);
			kvContact* contact = world->contacts.data + ids[position];
			kvManifold* manifold = contact->manifolds;
			kvBodyLoad a = kvLoadBody(context, contact->bodySimIndexA);
			kvBodyLoad b = kvLoadBody(context, contact->bodySimIndexB);
			c->indexA[lane] = kvStateIndex(context, contact->bodySimIndexA) + 1;
			c->indexB[lane] = kvStateIndex(context, contact->bodySimIndexB) + 1;
			c->manifolds[lane] = manifold;
			c->invMassA[lane] = a.invMass;
			c->invMassB[lane] = b.invMass;
			kvStoreSym(c->invIA, lane, a.invI);
			kvStoreSym(c->invIB, lane, b.invI);
			bool bothPresent = contact->bodySimIndexA >= 0 && contact->bodySimIndexB >= 0;
			kvSoftness soft = bothPresent ? context->contactSoftness : context->staticSoftness;
			c->softness[0][lane] = soft.biasRate;
			c->softness[1][lane] = soft.massScale;
			c->softness[2][lane] = soft.impulseScale;
			kvStoreV3(c->normal, lane, manifold->normal);
			c->friction[lane] = contact->friction;
			c->rollingResistance[lane] = contact->rollingResistance;
			c->restitution[lane] = contact->restitution;
			if (contact->restitution != 0.0f)
			{
				context->hasRestitution.store(1, std::memory_order_relaxed);
			}
			c->twistImpulse[lane] = warmScale * manifold->twistImpulse;
			kvStoreV3(c->rollingImpulse, lane, kvMulSV(warmScale, manifold->rollingImpulse));
			// The solve reads the rolling mass only in lanes with rolling resistance.
			kvMatrix3 rollingMass = contact->rollingResistance > 0.0f ? kvInvertByCofactors(kvAddMM(a.invI, b.invI)) : kvMat3_zero;
			kvStoreSym(c->rollingMass, lane, rollingMass);
			int32_t pointCount = manifold->pointCount;
			c->pointCount[lane] = pointCount;

			kvRoundRadii radii = kvContactRoundRadii(world, contact);
			kvStoreV3(input.vA, lane, a.v);
			kvStoreV3(input.wA, lane, a.w);
			kvStoreV3(input.vB, lane, b.v);
			kvStoreV3(input.wB, lane, b.w);
			kvStoreMat3(input.invIA, lane, a.invI);
			kvStoreMat3(input.invIB, lane, b.invI);
			input.roundA[lane] = radii.a;
			input.roundB[lane] = radii.b;
			input.skin[lane] = radii.skin;
			input.pointCount[lane] = (float)pointCount;
			kvStoreV3(input.tangentSpeed, lane, contact->tangentSpeed);
			kvStoreV3(input.frictionImpulse, lane, manifold->frictionImpulse);
			for (int32_t p = 0; p < KV_MAX_MANIFOLD_POINTS; ++p)
			{
				// Missing points are masked out, but their inputs are still read.
				const kvManifoldPoint* mp = manifold->points + p;
				bool present = p < pointCount;
				kvStoreV3(input.anchorA[p], lane, present ? mp->anchorA : kvVec3_zero);
				kvStoreV3(input.anchorB[p], lane, present ? mp->anchorB : kvVec3_zero);
				input.separation[p][lane] = present ? mp->separation : 0.0f;
				input.normalImpulse[p][lane] = present ? warmScale * mp->normalImpulse : 0.0f;
			}
		}
		kvPrepareRecordWide(kvFloatTag(), c, &input, warmScale, growthSpeed, speculativeDistance);
		kvStreamRecord(context->wideConstraints + g, &local);
	}
	kvStreamFence();
}

// A state is 13 floats and the flags: four 4-float loads per lane at floats 0, 4, 8 and 9 cover
// the floats without touching the flags, and four transposes turn them into lanes.
static_assert(sizeof(kvBodyState) == 14 * sizeof(float), "gather reads the state as 14 floats");

template <typename Tag>
__attribute__((always_inline)) static inline void kvGatherBodiesT(Tag tag, kvBodyStateWide<typename Tag::type>* out,
																   const kvBodyState* states, const int32_t indices[4])
{
	static const kvBodyState identity = { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f, 1.0f }, 0 };
	typedef typename Tag::type W;
	W r0[4], r1[4], r2[4], r3[4];
	for (int32_t k = 0; k < 4; ++k)
	{
		const float* s = &(indices[k] != 0 ? states + (indices[k] - 1) : &identity)->linearVelocity.x;
		r0[k] = kvLoadW(tag, s);
		r1[k] = kvLoadW(tag, s + 4);
		r2[k] = kvLoadW(tag, s + 8);
		r3[k] = kvLoadW(tag, s + 9);
	}
	kvTransposeW(r0);
	kvTransposeW(r1);
	kvTransposeW(r2);
	kvTransposeW(r3);
	out->v[0] = r0[0], out->v[1] = r0[1], out->v[2] = r0[2];
	out->w[0] = r0[3], out->w[1] = r1[0], out->w[2] = r1[1];
	out->dp[0] = r1[2], out->dp[1] = r1[3], out->dp[2] = r2[0];
	out->dq[0] = r2[1], out->dq[1] = r2[2], out->dq[2] = r2[3], out->dq[3] = r3[3];
}

// Writes velocities back as the first 8 floats of each dynamic lane's state (the last two are the
// delta position as gathered, which the contact solver never changes); a lane with a locked axis
// takes the per-component path that writes 0 on that axis.
template <typename W>
__attribute__((always_inline)) static inline void kvScatterBodiesT(kvBodyState* states, const int32_t indices[4],
																	const kvBodyStateWide<W>* in)
{
	W r0[4] = { in->v[0], in->v[1], in->v[2], in->w[0] };
	W r1[4] = { in->w[1], in->w[2], in->dp[0], in->dp[1] };
	kvTransposeW(r0);
	kvTransposeW(r1);
	for (int32_t k = 0; k < 4; ++k)
	{
		if (indices[k] == 0)
		{
			continue;
		}
		kvBodyState* s = states + (indices[k] - 1);
		uint32_t flags = s->flags;
		if ((flags & kvBodyFlag_isDynamic) == 0)
		{
			continue;
		}
		float* f = &s->linearVelocity.x;
		if ((flags & kvBodyFlag_allLocks) == 0)
		{
			kvStoreW(f, r0[k]);
			kvStoreW(f + 4, r1[k]);
			continue;
		}
		float lanes[8];
		kvStoreW(lanes, r0[k]);
		kvStoreW(lanes + 4, r1[k]);
		for (int32_t c = 0; c < 3; ++c)
		{
			f[c] = (flags & (kvBodyFlag_lockLinearX << c)) ? 0.0f : lanes[c];
			f[3 + c] = (flags & (kvBodyFlag_lockAngularX << c)) ? 0.0f : lanes[3 + c];
		}
	}
}

static int32_t kvMaxPointCount(const kvContactConstraintWide* c)
{
	int32_t m = 0;
	for (int32_t k = 0; k < 4; ++k)
	{
		m = c->pointCount[k] > m ? c->pointCount[k] : m;
	}
	return m;
}

template <typename W> __attribute__((always_inline)) static inline void kvApplyAngular(kvV3W<W>* w, const kvSymW<W>& invI, kvV3W<W> impulse, bool add)
{
	kvV3W<W> d = kvMulSymW(invI, impulse);
	*w = add ? kvAddV3W(*w, d) : kvSubV3W(*w, d);
}

// A normal impulse on a point moves the bodies along n and spins them by the point's response.
template <typename Tag>
__attribute__((always_inline)) static inline void kvApplyNormalImpulse(Tag tag, const kvContactPointWide* cp, typename Tag::type impulse,
																		kvV3W<typename Tag::type> n, typename Tag::type mA,
																		typename Tag::type mB, kvV3W<typename Tag::type>* vA,
																		kvV3W<typename Tag::type>* wA, kvV3W<typename Tag::type>* vB,
																		kvV3W<typename Tag::type>* wB)
{
	kvV3W<typename Tag::type> P = kvScaleV3W(impulse, n);
	*vA = kvSubV3W(*vA, kvScaleV3W(mA, P));
	*wA = kvSubV3W(*wA, kvScaleV3W(impulse, kvLoadV3W(tag, cp->responseA)));
	*vB = kvAddV3W(*vB, kvScaleV3W(mB, P));
	*wB = kvAddV3W(*wB, kvScaleV3W(impulse, kvLoadV3W(tag, cp->responseB)));
}

// Relative velocity of a point along n.
template <typename Tag>
__attribute__((always_inline)) static inline typename Tag::type kvNormalSpeed(Tag tag, const kvContactPointWide* cp, kvV3W<typename Tag::type> n,
																			  kvV3W<typename Tag::type> vA, kvV3W<typename Tag::type> wA,
																			  kvV3W<typename Tag::type> vB, kvV3W<typename Tag::type> wB)
{
	kvV3W<typename Tag::type> rA = kvLoadV3W(tag, cp->anchorA), rB = kvLoadV3W(tag, cp->anchorB);
	return kvDotV3W(n, kvSubV3W(kvAddV3W(vB, kvCrossV3W(wB, rB)), kvAddV3W(vA, kvCrossV3W(wA, rA))));
}

// r turned back by q: r - 2 w (q x r) + 2 q x (q x r).
template <typename W> static inline kvV3W<W> kvInvRotateV3W(const W q[4], kvV3W<W> r, W two)
{
	kvV3W<W> qv = { q[0], q[1], q[2] };
	kvV3W<W> t = kvScaleV3W(two, kvCrossV3W(qv, r));
	return kvAddV3W(kvSubV3W(r, kvScaleV3W(q[3], t)), kvCrossV3W(qv, t));
}

// r turned by q: r + 2 w (q x r) + 2 q x (q x r).
template <typename W> static inline kvV3W<W> kvRotateV3W(const W q[4], kvV3W<W> r, W two)
{
	kvV3W<W> qv = { q[0], q[1], q[2] };
	kvV3W<W> t = kvScaleV3W(two, kvCrossV3W(qv, r));
	return kvAddV3W(kvAddV3W(r, kvScaleV3W(q[3], t)), kvCrossV3W(qv, t));
}

// The friction rows hold the anchors together over the substep just taken, so a point of a body
// is taken where that substep left it half-way: turned with its body through the step, and back
// along its arc by half a substep. Held at its tangent instead, a stuck point falls behind its
// support's turn and a box on a turning platform creeps outward. The lanes of round bodies keep
// the anchor as prepared.
template <typename Tag>
__attribute__((always_inline)) static inline kvV3W<typename Tag::type> kvTurnFrictionAnchorW(Tag tag, kvV3W<typename Tag::type> f,
																							const typename Tag::type q[4],
																							kvV3W<typename Tag::type> w,
																							typename Tag::type halfH,
																							typename Tag::type turns)
{
	typedef typename Tag::type W;
	kvV3W<W> t = kvRotateV3W(q, f, kvSplatW(tag, 2.0f));
	t = kvSubV3W(t, kvScaleV3W(halfH, kvCrossV3W(w, t)));
	return { kvBlendW(f.x, t.x, turns), kvBlendW(f.y, t.y, turns), kvBlendW(f.z, t.z, turns) };
}

template <typename Tag> void kvWarmStartContactWide(kvContactConstraintWide* c, kvBodyState* states)
{
	typedef typename Tag::type W;
	Tag tag;
	kvBodyStateWide<W> A, B;
	kvGatherBodiesT(tag, &A, states, c->indexA);
	kvGatherBodiesT(tag, &B, states, c->indexB);
	kvV3W<W> vA = { A.v[0], A.v[1], A.v[2] }, wA = { A.w[0], A.w[1], A.w[2] };
	kvV3W<W> vB = { B.v[0], B.v[1], B.v[2] }, wB = { B.w[0], B.w[1], B.w[2] };
	W mA = kvLoadW(tag, c->invMassA), mB = kvLoadW(tag, c->invMassB);
	kvSymW<W> iA = kvLoadSymW(tag, c->invIA), iB = kvLoadSymW(tag, c->invIB);
	kvV3W<W> n = kvLoadV3W(tag, c->normal);

	// The biased solve takes the limited impulse as the one applied here.
	W limit = kvLoadW(tag, c->warmLimit);
	int32_t pointCount = kvMaxPointCount(c);
	for (int32_t p = 0; p < pointCount; ++p)
	{
		const kvContactPointWide* cp = c->points + p;
		W impulse = kvMinW(kvLoadW(tag, cp->normalImpulse), limit);
		kvApplyNormalImpulse(tag, cp, impulse, n, mA, mB, &vA, &wA, &vB, &wB);
	}

	kvV3W<W> t1 = kvLoadV3W(tag, c->tangent1), t2 = kvLoadV3W(tag, c->tangent2);
	kvV3W<W> F = kvAddV3W(kvScaleV3W(kvLoadW(tag, c->frictionImpulse1), t1), kvScaleV3W(kvLoadW(tag, c->frictionImpulse2), t2));
	kvV3W<W> T = kvScaleV3W(kvLoadW(tag, c->twistImpulse), n);
	kvV3W<W> R = kvLoadV3W(tag, c->rollingImpulse);
	kvV3W<W> fA = kvLoadV3W(tag, c->frictionAnchorA), fB = kvLoadV3W(tag, c->frictionAnchorB);
	vA = kvSubV3W(vA, kvScaleV3W(mA, F));
	kvApplyAngular(&wA, iA, kvAddV3W(kvAddV3W(kvCrossV3W(fA, F), T), R), false);
	vB = kvAddV3W(vB, kvScaleV3W(mB, F));
	kvApplyAngular(&wB, iB, kvAddV3W(kvAddV3W(kvCrossV3W(fB, F), T), R), true);

	A.v[0] = vA.x, A.v[1] = vA.y, A.v[2] = vA.z, A.w[0] = wA.x, A.w[1] = wA.y, A.w[2] = wA.z;
	B.v[0] = vB.x, B.v[1] = vB.y, B.v[2] = vB.z, B.w[0] = wB.x, B.w[1] = wB.y, B.w[2] = wB.z;
	kvScatterBodiesT(states, c->indexA, &A);
	kvScatterBodiesT(states, c->indexB, &B);
}

// The biased solve and the relax differ in a few terms: one body each, so neither carries the
// other's branches or live values. A landing pass is a relax that changes only the lanes of its
// mask and leaves the impulse totals to the ordinary relax after it.
template <typename Tag, bool useBias, bool landing = false>
__attribute__((always_inline)) static inline void kvSolveContactWideT(kvContactConstraintWide* c, kvBodyState* states, float inv_h, float pushSpeed,
																	   typename Tag::type landingLanes = typename Tag::type{})
{
	static_assert(useBias == false || landing == false, "landing passes relax");
	typedef typename Tag::type W;
	Tag tag;
	int32_t pointCount = kvMaxPointCount(c);
	if (useBias && pointCount == 0)
	{
		return;
	}
	kvBodyStateWide<W> A, B;
	kvGatherBodiesT(tag, &A, states, c->indexA);
	kvGatherBodiesT(tag, &B, states, c->indexB);
	kvV3W<W> vA = { A.v[0], A.v[1], A.v[2] }, wA = { A.w[0], A.w[1], A.w[2] };
	kvV3W<W> vB = { B.v[0], B.v[1], B.v[2] }, wB = { B.w[0], B.w[1], B.w[2] };
	kvV3W<W> dpA = { A.dp[0], A.dp[1], A.dp[2] }, dpB = { B.dp[0], B.dp[1], B.dp[2] };
	W mA = kvLoadW(tag, c->invMassA), mB = kvLoadW(tag, c->invMassB);
	kvSymW<W> iA = kvLoadSymW(tag, c->invIA), iB = kvLoadSymW(tag, c->invIB);
	kvV3W<W> n = kvLoadV3W(tag, c->normal);
	W zero = kvZeroW(tag), one = kvSplatW(tag, 1.0f), two = kvSplatW(tag, 2.0f);

	W massScale, impulseScale, biasFactor, warmLimit;
	if (useBias)
	{
		massScale = kvLoadW(tag, c->softness[1]);
		impulseScale = kvLoadW(tag, c->softness[2]);
		biasFactor = kvMulW(massScale, kvLoadW(tag, c->softness[0]));
		// As the warm start applied it.
		warmLimit = kvLoadW(tag, c->warmLimit);
	}
	else
	{
		massScale = one;
		impulseScale = zero;
		biasFactor = zero;
		warmLimit = kvSplatW(tag, KV_FLT_MAX);
	}
	W invH = kvSplatW(tag, inv_h);
	W minBias = kvSplatW(tag, -pushSpeed);
	W totalNormal = zero, twistSum = zero;

	// n . (R(q) r) = (R(q)^T n) . r: the normal is turned back into each body once, not every
	// anchor forward.
	kvV3W<W> nA = kvInvRotateV3W(A.dq, n, two), nB = kvInvRotateV3W(B.dq, n, two);
	W shift = kvDotV3W(n, kvSubV3W(dpB, dpA));

	for (int32_t p = 0; p < pointCount; ++p)
	{
		kvContactPointWide* cp = c->points + p;
		W turned = kvSubW(kvDotV3W(nB, kvLoadV3W(tag, cp->anchorB)), kvDotV3W(nA, kvLoadV3W(tag, cp->anchorA)));
		W s = kvAddW(turned, kvAddW(shift, kvLoadW(tag, cp->baseSeparation)));
		W vn = kvNormalSpeed(tag, cp, n, vA, wA, vB, wB);

		W speculative = kvGreaterW(s, zero);
		W mass = kvLoadW(tag, cp->normalMass);
		W old, next;
		if (useBias)
		{
			W bias = kvBlendW(kvMaxW(kvMulW(biasFactor, s), minBias), kvMulW(s, invH), speculative);
			W mf = kvBlendW(massScale, one, speculative);
			W imf = kvBlendW(impulseScale, zero, speculative);
			old = kvMinW(kvLoadW(tag, cp->normalImpulse), warmLimit);
			next = kvMaxW(kvSubW(kvSubW(old, kvMulW(mass, kvAddW(kvMulW(mf, vn), bias))), kvMulW(imf, old)), zero);
		}
		else
		{
			// Without bias only a speculative point's gap still counts.
			W bias = kvAndW(speculative, kvMulW(s, invH));
			old = kvLoadW(tag, cp->normalImpulse);
			next = kvMaxW(kvSubW(old, kvMulW(mass, kvAddW(vn, bias))), zero);
			if (landing)
			{
				next = kvBlendW(old, next, landingLanes);
			}
		}
		kvStoreW(cp->normalImpulse, next);
		if (landing == false)
		{
			kvStoreW(cp->totalNormalImpulse, kvAddW(kvLoadW(tag, cp->totalNormalImpulse), next));
		}
		kvApplyNormalImpulse(tag, cp, kvSubW(next, old), n, mA, mB, &vA, &wA, &vB, &wB);
		totalNormal = kvAddW(totalNormal, next);
		twistSum = kvAddW(twistSum, kvMulW(next, kvLoadW(tag, cp->anchorDistance)));
	}

	if (useBias == false)
	{
		W eps = kvSplatW(tag, KV_CLAMP_EPSILON);
		W rolling = kvLoadW(tag, c->rollingResistance);
		if (kvMoveMaskW(kvGreaterW(rolling, zero)) != 0 || kvMoveMaskW(kvLessW(rolling, zero)) != 0)
		{
			kvSymW<W> rm = kvLoadSymW(tag, c->rollingMass);
			kvV3W<W> R = kvLoadV3W(tag, c->rollingImpulse);
			kvV3W<W> Rn = kvSubV3W(R, kvMulSymW(rm, kvSubV3W(wB, wA)));
			W limit = kvMulW(rolling, totalNormal);
			W ll = kvDotV3W(Rn, Rn);
			W clamp = kvLessW(kvAddW(kvMulW(limit, limit), eps), ll);
			W scale = kvBlendW(one, kvDivW(limit, kvAddW(kvSqrtW(ll), eps)), clamp);
			Rn = kvScaleV3W(scale, Rn);
			W active = kvGreaterW(rolling, zero);
			Rn = { kvAndW(active, Rn.x), kvAndW(active, Rn.y), kvAndW(active, Rn.z) };
			if (landing)
			{
				Rn = { kvBlendW(R.x, Rn.x, landingLanes), kvBlendW(R.y, Rn.y, landingLanes), kvBlendW(R.z, Rn.z, landingLanes) };
			}
			kvStoreV3W(c->rollingImpulse, Rn);
			kvV3W<W> dR = kvSubV3W(Rn, R);
			kvApplyAngular(&wA, iA, dR, false);
			kvApplyAngular(&wB, iB, dR, true);
		}

		{
			W friction = kvLoadW(tag, c->friction);
			W T = kvLoadW(tag, c->twistImpulse);
			W maxT = kvMulW(friction, twistSum);
			W Tn = kvSubW(T, kvMulW(kvLoadW(tag, c->twistMass), kvDotV3W(n, kvSubV3W(wB, wA))));
			Tn = kvMaxW(kvSubW(zero, maxT), kvMinW(Tn, maxT));
			if (landing)
			{
				Tn = kvBlendW(T, Tn, landingLanes);
			}
			kvStoreW(c->twistImpulse, Tn);
			kvV3W<W> dT = kvScaleV3W(kvSubW(Tn, T), n);
			kvApplyAngular(&wA, iA, dT, false);
			kvApplyAngular(&wB, iB, dT, true);
		}

		{
			W halfH = kvSplatW(tag, 0.5f / inv_h);
			kvV3W<W> fA = kvTurnFrictionAnchorW(tag, kvLoadV3W(tag, c->frictionAnchorA), A.dq, wA, halfH, kvLoadW(tag, c->frictionTurnA));
			kvV3W<W> fB = kvTurnFrictionAnchorW(tag, kvLoadV3W(tag, c->frictionAnchorB), B.dq, wB, halfH, kvLoadW(tag, c->frictionTurnB));
			kvV3W<W> t1 = kvLoadV3W(tag, c->tangent1), t2 = kvLoadV3W(tag, c->tangent2);
			kvV3W<W> dv = kvSubV3W(kvAddV3W(vB, kvCrossV3W(wB, fB)), kvAddV3W(vA, kvCrossV3W(wA, fA)));
			W u1 = kvSubW(kvDotV3W(t1, dv), kvLoadW(tag, c->tangentSpeed1));
			W u2 = kvSubW(kvDotV3W(t2, dv), kvLoadW(tag, c->tangentSpeed2));
			W m11 = kvLoadW(tag, c->frictionMass[0]), m12 = kvLoadW(tag, c->frictionMass[1]);
			W m22 = kvLoadW(tag, c->frictionMass[2]);
			W old1 = kvLoadW(tag, c->frictionImpulse1), old2 = kvLoadW(tag, c->frictionImpulse2);
			W l1 = kvSubW(old1, kvAddW(kvMulW(m11, u1), kvMulW(m12, u2)));
			W l2 = kvSubW(old2, kvAddW(kvMulW(m12, u1), kvMulW(m22, u2)));
			W limit = kvMulW(kvLoadW(tag, c->friction), totalNormal);
			W ll = kvAddW(kvMulW(l1, l1), kvMulW(l2, l2));
			W clamp = kvLessW(kvMulW(limit, limit), ll);
			W scale = kvBlendW(one, kvDivW(limit, kvAddW(kvSqrtW(ll), eps)), clamp);
			l1 = kvMulW(scale, l1);
			l2 = kvMulW(scale, l2);
			if (landing)
			{
				l1 = kvBlendW(old1, l1, landingLanes);
				l2 = kvBlendW(old2, l2, landingLanes);
			}
			kvStoreW(c->frictionImpulse1, l1);
			kvStoreW(c->frictionImpulse2, l2);
			kvV3W<W> P = kvAddV3W(kvScaleV3W(kvSubW(l1, old1), t1), kvScaleV3W(kvSubW(l2, old2), t2));
			vA = kvSubV3W(vA, kvScaleV3W(mA, P));
			kvApplyAngular(&wA, iA, kvCrossV3W(fA, P), false);
			vB = kvAddV3W(vB, kvScaleV3W(mB, P));
			kvApplyAngular(&wB, iB, kvCrossV3W(fB, P), true);
		}
	}

	A.v[0] = vA.x, A.v[1] = vA.y, A.v[2] = vA.z, A.w[0] = wA.x, A.w[1] = wA.y, A.w[2] = wA.z;
	B.v[0] = vB.x, B.v[1] = vB.y, B.v[2] = vB.z, B.w[0] = wB.x, B.w[1] = wB.y, B.w[2] = wB.z;
	kvScatterBodiesT(states, c->indexA, &A);
	kvScatterBodiesT(states, c->indexB, &B);
}

template <typename Tag>
void kvSolveContactWide(kvContactConstraintWide* c, kvBodyState* states, float inv_h, float pushSpeed, bool useBias)
{
	if (useBias)
	{
		kvSolveContactWideT<Tag, true>(c, states, inv_h, pushSpeed);
	}
	else
	{
		kvSolveContactWideT<Tag, false>(c, states, inv_h, pushSpeed);
	}
}

template <typename Tag> void kvApplyRestitutionWide(kvContactConstraintWide* c, kvBodyState* states, float threshold)
{
	typedef typename Tag::type W;
	Tag tag;
	W zero = kvZeroW(tag);
	W restitution = kvLoadW(tag, c->restitution);
	W hasRestitution = kvXorW(kvEqualW(restitution, zero), kvSplatBitsW(tag, 0xFFFFFFFFu));
	if (kvMoveMaskW(hasRestitution) == 0)
	{
		return;
	}
	kvBodyStateWide<W> A, B;
	kvGatherBodiesT(tag, &A, states, c->indexA);
	kvGatherBodiesT(tag, &B, states, c->indexB);
	kvV3W<W> vA = { A.v[0], A.v[1], A.v[2] }, wA = { A.w[0], A.w[1], A.w[2] };
	kvV3W<W> vB = { B.v[0], B.v[1], B.v[2] }, wB = { B.w[0], B.w[1], B.w[2] };
	W mA = kvLoadW(tag, c->invMassA), mB = kvLoadW(tag, c->invMassB);
	kvV3W<W> n = kvLoadV3W(tag, c->normal);
	W thresholdW = kvSplatW(tag, threshold);

	int32_t pointCount = kvMaxPointCount(c);
	for (int32_t p = 0; p < pointCount; ++p)
	{
		kvContactPointWide* cp = c->points + p;
		W relative = kvLoadW(tag, cp->relativeVelocity);
		W total = kvLoadW(tag, cp->totalNormalImpulse);
		W approaching = kvXorW(kvGreaterW(kvAddW(relative, thresholdW), zero), kvSplatBitsW(tag, 0xFFFFFFFFu));
		W carried = kvXorW(kvEqualW(total, zero), kvSplatBitsW(tag, 0xFFFFFFFFu));
		W mask = kvAndW(kvAndW(hasRestitution, approaching), carried);
		W mass = kvAndW(mask, kvLoadW(tag, cp->normalMass));
		W vn = kvNormalSpeed(tag, cp, n, vA, wA, vB, wB);
		W old = kvLoadW(tag, cp->normalImpulse);
		W next = kvMaxW(kvSubW(old, kvMulW(mass, kvAddW(vn, kvMulW(restitution, relative)))), zero);
		// Lanes outside the mask keep their impulse bit for bit.
		next = kvBlendW(old, next, mask);
		W delta = kvSubW(next, old);
		kvStoreW(cp->normalImpulse, next);
		kvStoreW(cp->totalNormalImpulse, kvAddW(total, delta));
		kvApplyNormalImpulse(tag, cp, delta, n, mA, mB, &vA, &wA, &vB, &wB);
	}

	A.v[0] = vA.x, A.v[1] = vA.y, A.v[2] = vA.z, A.w[0] = wA.x, A.w[1] = wA.y, A.w[2] = wA.z;
	B.v[0] = vB.x, B.v[1] = vB.y, B.v[2] = vB.z, B.w[0] = wB.x, B.w[1] = wB.y, B.w[2] = wB.z;
	kvScatterBodiesT(states, c->indexA, &A);
	kvScatterBodiesT(states, c->indexB, &B);
}

template void kvWarmStartContactWide<kvScalarTag>(kvContactConstraintWide*, kvBodyState*);
template void kvSolveContactWide<kvScalarTag>(kvContactConstraintWide*, kvBodyState*, float, float, bool);
template void kvApplyRestitutionWide<kvScalarTag>(kvContactConstraintWide*, kvBodyState*, float);
#if defined(KV_SIMD_VECTOR)
template void kvWarmStartContactWide<kvVectorTag>(kvContactConstraintWide*, kvBodyState*);
template void kvSolveContactWide<kvVectorTag>(kvContactConstraintWide*, kvBodyState*, float, float, bool);
template void kvApplyRestitutionWide<kvVectorTag>(kvContactConstraintWide*, kvBodyState*, float);
#endif

// The lines of one span of a record, unrolled: the spans are fixed, and a loop over lines cost
// more instructions than the prefetches themselves.
__attribute__((always_inline)) static inline void kvPrefetchSpan(const char* bytes, int32_t first, int32_t end)
{
#pragma GCC unroll 64
	for (int32_t offset = first; offset < end; offset += 64)
	{
		__builtin_prefetch(bytes + offset);
	}
	__builtin_prefetch(bytes + end - 1);
}

// What a pass reads of a record: one span of the shared rows and one span of each point.
typedef struct kvRecordSpans
{
	int32_t first, end;
	int32_t pointFirst, pointEnd;
} kvRecordSpans;

#define KV_WIDE_ROW(field) ((int32_t)offsetof(kvContactConstraintWide, field))
#define KV_WIDE_END(field) ((int32_t)(offsetof(kvContactConstraintWide, field) + sizeof(((kvContactConstraintWide*)0)->field)))
#define KV_POINT_ROW(field) ((int32_t)offsetof(kvContactPointWide, field))
#define KV_POINT_END(field) ((int32_t)(offsetof(kvContactPointWide, field) + sizeof(((kvContactPointWide*)0)->field)))

static constexpr kvRecordSpans kv_warmStartSpans = { KV_WIDE_ROW(warmLimit), KV_WIDE_END(rollingImpulse), KV_POINT_ROW(responseA),
													 KV_POINT_END(normalImpulse) };
static constexpr kvRecordSpans kv_biasedSpans = { KV_WIDE_ROW(softness), KV_WIDE_END(normal), KV_POINT_ROW(responseA),
												  KV_POINT_END(baseSeparation) };
static constexpr kvRecordSpans kv_relaxSpans = { KV_WIDE_ROW(indexA), KV_WIDE_END(frictionTurnB), KV_POINT_ROW(responseA),
												 KV_POINT_END(anchorDistance) };
static constexpr kvRecordSpans kv_storeSpans = { KV_WIDE_ROW(tangent1), KV_WIDE_END(manifolds), KV_POINT_ROW(normalImpulse),
												 KV_POINT_END(relativeVelocity) };

__attribute__((always_inline)) static inline void kvPrefetchRecord(const kvContactConstraintWide* record, kvRecordSpans spans)
{
	const char* bytes = (const char*)record;
	kvPrefetchSpan(bytes, spans.first, spans.end);
#pragma GCC unroll 4
	for (int32_t p = 0; p < 4; ++p)
	{
		const char* point = (const char*)(record->points + p);
		kvPrefetchSpan(point, spans.pointFirst, spans.pointEnd);
	}
}

// The points a record holds, read from its shared rows once they have arrived.
__attribute__((always_inline)) static inline void kvPrefetchPoints(const kvContactConstraintWide* record, kvRecordSpans spans)
{
	int32_t count = kvMaxPointCount(record);
	for (int32_t p = 0; p < count; ++p)
	{
		kvPrefetchSpan((const char*)(record->points + p), spans.pointFirst, spans.pointEnd);
	}
}

// A block starts cold: at 8 workers it holds a few dozen records, and the first six have no
// earlier record to fetch them. Ask for their lines at once, so the misses overlap; the first
// four's point counts are not known yet, so all their points.
__attribute__((always_inline)) static inline void kvPrefetchBlockHead(const kvContactConstraintWide* c, int32_t n, kvRecordSpans spans)
{
	for (int32_t i = 0; i < n && i < 6; ++i)
	{
		if (i < 4)
		{
			kvPrefetchRecord(c + i, spans);
		}
		else
		{
			kvPrefetchSpan((const char*)(c + i), spans.first, spans.end);
		}
	}
}

// The hardware does not run far enough ahead through 2 kB records: fetch the pass's shared rows
// of the record six ahead, the points the one four ahead holds, and the body states of the one
// two ahead. The states are read-fetched although this pass writes them: the write hint needs an
// asm statement here, and in these kernels it cost a fifth more instructions than it saved in waits.
__attribute__((always_inline)) static inline void kvPrefetchWide(const kvContactConstraintWide* c, int32_t i, int32_t n,
																  const kvBodyState* states, kvRecordSpans spans)
{
	if (i + 6 < n)
	{
		kvPrefetchSpan((const char*)(c + i + 6), spans.first, spans.end);
	}
	if (i + 4 < n)
	{
		kvPrefetchPoints(c + i + 4, spans);
	}
	if (i + 2 < n)
	{
		const kvContactConstraintWide* next = c + i + 2;
		for (int32_t k = 0; k < 4; ++k)
		{
			if (next->indexA[k] != 0)
			{
				kvPrefetch(states + next->indexA[k] - 1, (int32_t)sizeof(kvBodyState));
			}
			if (next->indexB[k] != 0)
			{
				kvPrefetch(states + next->indexB[k] - 1, (int32_t)sizeof(kvBodyState));
			}
		}
	}
}

void kvWarmStartContacts_Convex(uint64_t blockWord, kvStepContext* context)
{
	kvGraphColor* color = context->graph->colors + kvBlockColor(blockWord);
	kvContactConstraintWide* c = color->wideConstraints + kvBlockStart(blockWord);
	int32_t n = kvBlockCount(blockWord);
	kvPrefetchBlockHead(c, n, kv_warmStartSpans);
	for (int32_t i = 0; i < n; ++i)
	{
		kvPrefetchWide(c, i, n, context->states, kv_warmStartSpans);
		kvWarmStartContactWide<kvFloatTag>(c + i, context->states);
	}
}

// A landing: a point that approached faster than 1 m/s at the start of the step, the speed from
// which the engine treats an approach as an impact (the default restitution threshold). One relax
// pass spreads a landing's impulse evenly over the points before friction takes part, and the
// friction that then stops the slide spins the body forward over its leading edge: a box dropped
// flat on a slope tipped over. The impulse of an impact is not carried to the next substep (the
// warm start limit), so later substeps cannot take that spin back; a landing is relaxed to
// convergence within each substep instead. Slower approaches leave too little spin to matter.
#define KV_LANDING_RELAX_PASSES 6
#define KV_LANDING_SPEED (1.0f * kvGetLengthUnitsPerMeter())

template <typename Tag>
static inline typename Tag::type kvLandingLanes(Tag tag, const kvContactConstraintWide* c, float landingSpeed)
{
	typedef typename Tag::type W;
	W lowest = kvZeroW(tag);
	for (int32_t p = 0, n = kvMaxPointCount(c); p < n; ++p)
	{
		lowest = kvMinW(lowest, kvLoadW(tag, c->points[p].relativeVelocity));
	}
	return kvLessW(lowest, kvSplatW(tag, -landingSpeed));
}

void kvSolveContacts_Convex(uint64_t blockWord, kvStepContext* context, bool useBias)
{
	kvGraphColor* color = context->graph->colors + kvBlockColor(blockWord);
	kvContactConstraintWide* c = color->wideConstraints + kvBlockStart(blockWord);
	float pushSpeed = context->world->contactPushSpeed;
	int32_t n = kvBlockCount(blockWord);
	if (useBias)
	{
		kvPrefetchBlockHead(c, n, kv_biasedSpans);
		for (int32_t i = 0; i < n; ++i)
		{
			kvPrefetchWide(c, i, n, context->states, kv_biasedSpans);
			kvSolveContactWideT<kvFloatTag, true>(c + i, context->states, context->inv_h, pushSpeed);
		}
	}
	else
	{
		kvPrefetchBlockHead(c, n, kv_relaxSpans);
		kvFloatTag tag;
		float landingSpeed = KV_LANDING_SPEED;
		for (int32_t i = 0; i < n; ++i)
		{
			kvPrefetchWide(c, i, n, context->states, kv_relaxSpans);
			kvFloatTag::type landing = kvLandingLanes(tag, c + i, landingSpeed);
			if (kvMoveMaskW(landing) != 0)
			{
				for (int32_t pass = 1; pass < KV_LANDING_RELAX_PASSES; ++pass)
				{
					kvSolveContactWideT<kvFloatTag, false, true>(c + i, context->states, context->inv_h, pushSpeed, landing);
				}
			}
			kvSolveContactWideT<kvFloatTag, false>(c + i, context->states, context->inv_h, pushSpeed);
		}
	}
}

void kvApplyRestitution_Convex(uint64_t blockWord, kvStepContext* context)
{
	kvGraphColor* color = context->graph->colors + kvBlockColor(blockWord);
	kvContactConstraintWide* c = color->wideConstraints + kvBlockStart(blockWord);
	float threshold = context->world->restitutionThreshold;
	for (int32_t i = 0, n = kvBlockCount(blockWord); i < n; ++i)
	{
		kvApplyRestitutionWide<kvFloatTag>(c + i, context->states, threshold);
	}
}

static void kvMarkHit(kvStepContext* context, int32_t workerIndex, int32_t contactId)
{
	kvWorkerContext* worker = context->world->workerContexts.data + workerIndex;
	kvSetBitGrow(&worker->hitContactBitSet, (uint32_t)contactId);
	worker->hasHitContacts = true;
}

void kvStoreImpulses_Convex(uint64_t blockWord, kvStepContext* context, int32_t workerIndex)
{
	int32_t start = kvBlockStart(blockWord), count = kvBlockCount(blockWord);
	kvWorld* world = context->world;
	const kvColorSlice* slices = context->colorConvexSlices;
	float hitThreshold = world->hitEventThreshold;
	int32_t k = kvFindColorSlice(slices, start);
	for (int32_t g = start; g < start + count; ++g)
	{
		while (slices[k + 1].first <= g)
		{
			++k;
		}
		const kvColorSlice* slice = slices + k;
		const int32_t* ids = (const int32_t*)slice->items;
		const kvContactConstraintWide* c = context->wideConstraints + g;
		// The store's rows of the record six ahead; by two ahead they hold the manifold pointers.
		if (g + 6 < start + count)
		{
			kvPrefetchRecord(c + 6, kv_storeSpans);
		}
		if (g + 2 < start + count)
		{
			const kvContactConstraintWide* ahead = c + 2;
			for (int32_t lane = 0; lane < 4; ++lane)
			{
				if (ahead->manifolds[lane] != nullptr)
				{
					kvPrefetch(ahead->manifolds[lane], (int32_t)sizeof(kvManifold));
				}
			}
		}
		for (int32_t lane = 0; lane < 4; ++lane)
		{
			int32_t position = 4 * (g - slice->first) + lane;
			if (position >= slice->count || c->manifolds[lane] == nullptr)
			{
				break;
			}
			if (position + 8 < slice->count)
			{
				__builtin_prefetch(&world->contacts.data[ids[position + 8]].flags);
			}
			kvManifold* m = c->manifolds[lane];
			kvVec3 t1 = { c->tangent1[0][lane], c->tangent1[1][lane], c->tangent1[2][lane] };
			kvVec3 t2 = { c->tangent2[0][lane], c->tangent2[1][lane], c->tangent2[2][lane] };
			m->frictionImpulse = kvAdd(kvMulSV(c->frictionImpulse1[lane], t1), kvMulSV(c->frictionImpulse2[lane], t2));
			m->twistImpulse = c->twistImpulse[lane];
			m->rollingImpulse = kvVec3{ c->rollingImpulse[0][lane], c->rollingImpulse[1][lane], c->rollingImpulse[2][lane] };
			for (int32_t p = 0; p < m->pointCount; ++p)
			{
				m->points[p].normalImpulse = c->points[p].normalImpulse[lane];
				m->points[p].totalNormalImpulse = c->points[p].totalNormalImpulse[lane];
				m->points[p].normalVelocity = c->points[p].relativeVelocity[lane];
			}
			kvContact* contact = world->contacts.data + ids[position];
			if (contact->flags & KV_CONTACT_HIT_EVENTS)
			{
				for (int32_t p = 0; p < m->pointCount; ++p)
				{
					if (-m->points[p].normalVelocity > hitThreshold && m->points[p].totalNormalImpulse > 0.0f)
					{
						kvMarkHit(context, workerIndex, contact->contactId);
						break;
					}
				}
			}
		}
	}
}

// Per-manifold path

typedef struct kvMeshTarget
{
	kvColorSlice* slices;
	kvContactConstraint* contacts;
	kvManifoldConstraint* manifolds;
} kvMeshTarget;

static kvMeshTarget kvGetMeshTarget(uint64_t blockWord, kvStepContext* context)
{
	if (kvBlockType(blockWord) == kvBlockOverflow)
	{
		kvGraphColor* overflow = context->graph->colors + KV_OVERFLOW_INDEX;
		return kvMeshTarget{ context->overflowManifoldSlice, overflow->contactConstraints, overflow->manifoldConstraints };
	}
	return kvMeshTarget{ context->colorManifoldSlices, context->manifoldContactConstraints, context->manifoldConstraints };
}

void kvPrepareContacts_Mesh(uint64_t blockWord, kvStepContext* context)
{
	int32_t start = kvBlockStart(blockWord), count = kvBlockCount(blockWord);
	kvWorld* world = context->world;
	kvMeshTarget target = kvGetMeshTarget(blockWord, context);
	float warmScale = world->enableWarmStarting ? 1.0f : 0.0f;
	float growthSpeed = kvWarmGrowthSpeed(context);
	int32_t k = kvFindColorSlice(target.slices, start);
	for (int32_t i = start; i < start + count; ++i)
	{
		while (target.slices[k + 1].first <= i)
		{
			++k;
		}
		const kvColorSlice* slice = target.slices + k;
		const kvManifoldContactRef* ref = (const kvManifoldContactRef*)slice->items + (i - slice->first);
		kvContact* contact = world->contacts.data + ref->contactId;
		kvContactConstraint* cc = target.contacts + i;
		kvBodyLoad a = kvLoadBody(context, contact->bodySimIndexA);
		kvBodyLoad b = kvLoadBody(context, contact->bodySimIndexB);
		cc->manifoldConstraints = target.manifolds + ref->constraintIndex;
		cc->contact = contact;
		cc->indexA = kvStateIndex(context, contact->bodySimIndexA);
		cc->indexB = kvStateIndex(context, contact->bodySimIndexB);
		cc->invMassA = a.invMass;
		cc->invMassB = b.invMass;
		cc->invIA = a.invI;
		cc->invIB = b.invI;
		cc->softness = (contact->flags & KV_CONTACT_STATIC) ? context->staticSoftness : context->contactSoftness;
		cc->rollingMass = contact->rollingResistance > 0.0f ? kvInvertByCofactors(kvAddMM(a.invI, b.invI)) : kvMat3_zero;
		cc->friction = contact->friction;
		cc->restitution = contact->restitution;
		if (contact->restitution != 0.0f)
		{
			context->hasRestitution.store(1, std::memory_order_relaxed);
		}
		cc->rollingResistance = contact->rollingResistance;
		cc->manifoldCount = contact->manifoldCount;
		kvRoundRadii radii = kvContactRoundRadii(world, contact);
		cc->frictionTurnA = (radii.a > 0.0f) == false;
		cc->frictionTurnB = (radii.b > 0.0f) == false;
		for (int32_t m = 0; m < contact->manifoldCount; ++m)
		{
			const kvManifold* manifold = contact->manifolds + m;
			kvManifoldConstraint* mc = cc->manifoldConstraints + m;
			kvPreparedManifold pm;
			kvPrepareManifold(&pm, manifold, a.invMass, b.invMass, a.invI, b.invI, a.v, a.w, b.v, b.w, radii);
			mc->pointCount = manifold->pointCount;
			mc->normal = manifold->normal;
			mc->tangent1 = pm.tangent1;
			mc->tangent2 = pm.tangent2;
			mc->tangentSpeed[0] = kvDot(pm.tangent1, contact->tangentSpeed);
			mc->tangentSpeed[1] = kvDot(pm.tangent2, contact->tangentSpeed);
			for (int32_t p = 0; p < manifold->pointCount; ++p)
			{
				kvManifoldConstraintPoint* cp = mc->points + p;
				cp->anchorA = pm.anchorA[p];
				cp->anchorB = pm.anchorB[p];
				cp->baseSeparation = pm.baseSeparation[p];
				cp->relativeVelocity = pm.relativeVelocity[p];
				cp->normalImpulse = warmScale * manifold->points[p].normalImpulse;
				cp->totalNormalImpulse = 0.0f;
				cp->normalMass = pm.normalMass[p];
				cp->anchorDistance = pm.anchorDistance[p];
			}
			mc->frictionAnchorA = pm.frictionAnchorA;
			mc->frictionAnchorB = pm.frictionAnchorB;
			mc->twistMass = pm.twistMass;
			mc->twistImpulse = warmScale * manifold->twistImpulse;
			mc->frictionMass[0] = pm.frictionMass[0];
			mc->frictionMass[1] = pm.frictionMass[1];
			mc->frictionMass[2] = pm.frictionMass[1];
			mc->frictionMass[3] = pm.frictionMass[2];
			mc->frictionImpulse[0] = warmScale * kvDot(pm.tangent1, manifold->frictionImpulse);
			mc->frictionImpulse[1] = warmScale * kvDot(pm.tangent2, manifold->frictionImpulse);
			mc->rollingImpulse = kvMulSV(warmScale, manifold->rollingImpulse);
			mc->warmLimit = kvWarmLimit(manifold, pm.normalMass, warmScale, growthSpeed);
		}
	}
}

typedef struct kvVelocityPair
{
	kvVec3 vA, wA, vB, wB;
	kvVec3 dpA, dpB;
	kvQuat qA, qB;
} kvVelocityPair;

static kvVelocityPair kvReadPair(const kvStepContext* context, const kvContactConstraint* cc)
{
	kvVelocityPair pair;
	memset(&pair, 0, sizeof(pair));
	pair.qA = kvQuat_identity;
	pair.qB = kvQuat_identity;
	if (cc->indexA >= 0)
	{
		const kvBodyState* s = context->states + cc->indexA;
		pair.vA = s->linearVelocity, pair.wA = s->angularVelocity, pair.dpA = s->deltaPosition, pair.qA = s->deltaRotation;
	}
	if (cc->indexB >= 0)
	{
		const kvBodyState* s = context->states + cc->indexB;
		pair.vB = s->linearVelocity, pair.wB = s->angularVelocity, pair.dpB = s->deltaPosition, pair.qB = s->deltaRotation;
	}
	return pair;
}

// Locked axes are written as zero, as the wide path's scatter does.
static void kvWriteVelocity(kvBodyState* s, kvVec3 v, kvVec3 w)
{
	uint32_t flags = s->flags;
	if ((flags & kvBodyFlag_isDynamic) == 0)
	{
		return;
	}
	s->linearVelocity = kvVec3{ (flags & kvBodyFlag_lockLinearX) ? 0.0f : v.x, (flags & kvBodyFlag_lockLinearY) ? 0.0f : v.y,
								(flags & kvBodyFlag_lockLinearZ) ? 0.0f : v.z };
	s->angularVelocity = kvVec3{ (flags & kvBodyFlag_lockAngularX) ? 0.0f : w.x, (flags & kvBodyFlag_lockAngularY) ? 0.0f : w.y,
								 (flags & kvBodyFlag_lockAngularZ) ? 0.0f : w.z };
}

static void kvWritePair(kvStepContext* context, const kvContactConstraint* cc, const kvVelocityPair* pair)
{
	if (cc->indexA >= 0)
	{
		kvWriteVelocity(context->states + cc->indexA, pair->vA, pair->wA);
	}
	if (cc->indexB >= 0)
	{
		kvWriteVelocity(context->states + cc->indexB, pair->vB, pair->wB);
	}
}

static inline void kvApplyPointImpulse(kvVelocityPair* pair, const kvContactConstraint* cc, kvVec3 rA, kvVec3 rB, kvVec3 P)
{
	pair->vA = kvMulSub(pair->vA, cc->invMassA, P);
	pair->wA = kvSub(pair->wA, kvMulMV(cc->invIA, kvCross(rA, P)));
	pair->vB = kvMulAdd(pair->vB, cc->invMassB, P);
	pair->wB = kvAdd(pair->wB, kvMulMV(cc->invIB, kvCross(rB, P)));
}

static inline void kvApplyAngularImpulse(kvVelocityPair* pair, const kvContactConstraint* cc, kvVec3 L)
{
	pair->wA = kvSub(pair->wA, kvMulMV(cc->invIA, L));
	pair->wB = kvAdd(pair->wB, kvMulMV(cc->invIB, L));
}

static inline kvVec3 kvTurnFrictionAnchor(kvVec3 f, kvQuat q, kvVec3 w, float halfH)
{
	kvVec3 t = kvRotateVector(q, f);
	return kvMulSub(t, halfH, kvCross(w, t));
}

static kvContactConstraint* kvMeshBlockContacts(uint64_t blockWord, kvStepContext* context)
{
	kvGraphColor* color = context->graph->colors + kvBlockColor(blockWord);
	return color->contactConstraints + kvBlockStart(blockWord);
}

void kvWarmStartContacts_Mesh(uint64_t blockWord, kvStepContext* context)
{
	kvContactConstraint* contacts = kvMeshBlockContacts(blockWord, context);
	for (int32_t i = 0, n = kvBlockCount(blockWord); i < n; ++i)
	{
		const kvContactConstraint* cc = contacts + i;
		kvVelocityPair pair = kvReadPair(context, cc);
		for (int32_t m = 0; m < cc->manifoldCount; ++m)
		{
			const kvManifoldConstraint* mc = cc->manifoldConstraints + m;
			for (int32_t p = 0; p < mc->pointCount; ++p)
			{
				const kvManifoldConstraintPoint* cp = mc->points + p;
				float impulse = kvMinFloat(cp->normalImpulse, mc->warmLimit);
				kvApplyPointImpulse(&pair, cc, cp->anchorA, cp->anchorB, kvMulSV(impulse, mc->normal));
			}
		}
		for (int32_t m = 0; m < cc->manifoldCount; ++m)
		{
			const kvManifoldConstraint* mc = cc->manifoldConstraints + m;
			kvVec3 F = kvAdd(kvMulSV(mc->frictionImpulse[0], mc->tangent1), kvMulSV(mc->frictionImpulse[1], mc->tangent2));
			kvApplyPointImpulse(&pair, cc, mc->frictionAnchorA, mc->frictionAnchorB, F);
			kvApplyAngularImpulse(&pair, cc, kvAdd(kvMulSV(mc->twistImpulse, mc->normal), mc->rollingImpulse));
		}
		kvWritePair(context, cc, &pair);
	}
}

// A landing pass (see the convex path) is a relax that leaves the impulse totals to the ordinary
// relax after it.
static void kvSolveMeshContacts(kvContactConstraint* contacts, int32_t count, kvStepContext* context, bool useBias, bool landing)
{
	float inv_h = context->inv_h;
	float halfH = 0.5f / inv_h;
	float pushSpeed = context->world->contactPushSpeed;
	for (int32_t i = 0; i < count; ++i)
	{
		const kvContactConstraint* cc = contacts + i;
		kvVelocityPair pair = kvReadPair(context, cc);
		float massScale = 1.0f, impulseScale = 0.0f, biasFactor = 0.0f;
		if (useBias)
		{
			massScale = cc->softness.massScale;
			impulseScale = cc->softness.impulseScale;
			biasFactor = massScale * cc->softness.biasRate;
		}
		for (int32_t m = 0; m < cc->manifoldCount; ++m)
		{
			kvManifoldConstraint* mc = cc->manifoldConstraints + m;
			kvVec3 n = mc->normal;
			float totalNormal = 0.0f, twistSum = 0.0f;
			for (int32_t p = 0; p < mc->pointCount; ++p)
			{
				kvManifoldConstraintPoint* cp = mc->points + p;
				kvVec3 prA = kvRotateVector(pair.qA, cp->anchorA), prB = kvRotateVector(pair.qB, cp->anchorB);
				kvVec3 d = kvAdd(kvSub(pair.dpB, pair.dpA), kvSub(prB, prA));
				float s = kvDot(n, d) + cp->baseSeparation;
				kvVec3 dv = kvSub(kvAdd(pair.vB, kvCross(pair.wB, cp->anchorB)), kvAdd(pair.vA, kvCross(pair.wA, cp->anchorA)));
				float vn = kvDot(n, dv);
				float bias, mf, imf;
				if (s > 0.0f)
				{
					bias = s * inv_h;
					mf = 1.0f;
					imf = 0.0f;
				}
				else
				{
					bias = kvMaxFloat(biasFactor * s, -pushSpeed);
					mf = massScale;
					imf = impulseScale;
				}
				float old = useBias ? kvMinFloat(cp->normalImpulse, mc->warmLimit) : cp->normalImpulse;
				float next = kvMaxFloat(old - cp->normalMass * (mf * vn + bias) - imf * old, 0.0f);
				cp->normalImpulse = next;
				cp->totalNormalImpulse += landing ? 0.0f : next;
				kvApplyPointImpulse(&pair, cc, cp->anchorA, cp->anchorB, kvMulSV(next - old, n));
				totalNormal += next;
				twistSum += next * cp->anchorDistance;
			}
			if (useBias)
			{
				continue;
			}

			float f = cc->friction;
			float T = mc->twistImpulse;
			float Tn = kvClampFloat(T - mc->twistMass * kvDot(n, kvSub(pair.wB, pair.wA)), -f * twistSum, f * twistSum);
			mc->twistImpulse = Tn;
			kvApplyAngularImpulse(&pair, cc, kvMulSV(Tn - T, n));

			if (cc->rollingResistance > 0.0f)
			{
				kvVec3 R = mc->rollingImpulse;
				kvVec3 Rn = kvSub(R, kvMulMV(cc->rollingMass, kvSub(pair.wB, pair.wA)));
				float L = cc->rollingResistance * totalNormal;
				float ll = kvLengthSquared(Rn);
				if (ll > L * L + KV_CLAMP_EPSILON)
				{
					Rn = kvMulSV(L / sqrtf(ll), Rn);
				}
				mc->rollingImpulse = Rn;
				kvApplyAngularImpulse(&pair, cc, kvSub(Rn, R));
			}

			// Half-way through the substep just taken, as in the convex path.
			kvVec3 fA = cc->frictionTurnA ? kvTurnFrictionAnchor(mc->frictionAnchorA, pair.qA, pair.wA, halfH) : mc->frictionAnchorA;
			kvVec3 fB = cc->frictionTurnB ? kvTurnFrictionAnchor(mc->frictionAnchorB, pair.qB, pair.wB, halfH) : mc->frictionAnchorB;
			kvVec3 dv = kvSub(kvAdd(pair.vB, kvCross(pair.wB, fB)), kvAdd(pair.vA, kvCross(pair.wA, fA)));
			float u1 = kvDot(mc->tangent1, dv) - mc->tangentSpeed[0];
			float u2 = kvDot(mc->tangent2, dv) - mc->tangentSpeed[1];
			float old1 = mc->frictionImpulse[0], old2 = mc->frictionImpulse[1];
			float l1 = old1 - (mc->frictionMass[0] * u1 + mc->frictionMass[1] * u2);
			float l2 = old2 - (mc->frictionMass[2] * u1 + mc->frictionMass[3] * u2);
			float F = f * totalNormal;
			float ll = l1 * l1 + l2 * l2;
			if (ll > F * F)
			{
				float scale = F / sqrtf(ll);
				l1 *= scale;
				l2 *= scale;
			}
			mc->frictionImpulse[0] = l1;
			mc->frictionImpulse[1] = l2;
			kvVec3 P = kvAdd(kvMulSV(l1 - old1, mc->tangent1), kvMulSV(l2 - old2, mc->tangent2));
			kvApplyPointImpulse(&pair, cc, fA, fB, P);
		}
		kvWritePair(context, cc, &pair);
	}
}

void kvSolveContacts_Mesh(uint64_t blockWord, kvStepContext* context, bool useBias)
{
	kvContactConstraint* contacts = kvMeshBlockContacts(blockWord, context);
	int32_t count = kvBlockCount(blockWord);
	// Contacts of a graph colour share no dynamic body, so a landing's passes may come before the
	// block's relax; the overflow colour, solved on one thread, simply takes this order.
	for (int32_t i = 0; useBias == false && i < count; ++i)
	{
		const kvContactConstraint* cc = contacts + i;
		float lowest = 0.0f;
		for (int32_t m = 0; m < cc->manifoldCount; ++m)
		{
			const kvManifoldConstraint* mc = cc->manifoldConstraints + m;
			for (int32_t p = 0; p < mc->pointCount; ++p)
			{
				lowest = kvMinFloat(lowest, mc->points[p].relativeVelocity);
			}
		}
		for (int32_t pass = 1; lowest < -KV_LANDING_SPEED && pass < KV_LANDING_RELAX_PASSES; ++pass)
		{
			kvSolveMeshContacts(contacts + i, 1, context, false, true);
		}
	}
	kvSolveMeshContacts(contacts, count, context, useBias, false);
}

void kvApplyRestitution_Mesh(uint64_t blockWord, kvStepContext* context)
{
	kvContactConstraint* contacts = kvMeshBlockContacts(blockWord, context);
	float threshold = context->world->restitutionThreshold;
	for (int32_t i = 0, n = kvBlockCount(blockWord); i < n; ++i)
	{
		const kvContactConstraint* cc = contacts + i;
		if (cc->restitution == 0.0f || cc->manifoldCount == 0)
		{
			continue;
		}
		kvVelocityPair pair = kvReadPair(context, cc);
		for (int32_t m = 0; m < cc->manifoldCount; ++m)
		{
			kvManifoldConstraint* mc = cc->manifoldConstraints + m;
			for (int32_t p = 0; p < mc->pointCount; ++p)
			{
				kvManifoldConstraintPoint* cp = mc->points + p;
				if (cp->relativeVelocity > -threshold || cp->totalNormalImpulse == 0.0f)
				{
					continue;
				}
				kvVec3 dv = kvSub(kvAdd(pair.vB, kvCross(pair.wB, cp->anchorB)), kvAdd(pair.vA, kvCross(pair.wA, cp->anchorA)));
				float vn = kvDot(mc->normal, dv);
				float old = cp->normalImpulse;
				float next = kvMaxFloat(old - cp->normalMass * (vn + cc->restitution * cp->relativeVelocity), 0.0f);
				cp->normalImpulse = next;
				cp->totalNormalImpulse += next - old;
				kvApplyPointImpulse(&pair, cc, cp->anchorA, cp->anchorB, kvMulSV(next - old, mc->normal));
			}
		}
		kvWritePair(context, cc, &pair);
	}
}

void kvStoreImpulses_Mesh(uint64_t blockWord, kvStepContext* context, int32_t workerIndex)
{
	int32_t start = kvBlockStart(blockWord), count = kvBlockCount(blockWord);
	kvMeshTarget target = kvGetMeshTarget(blockWord, context);
	float hitThreshold = context->world->hitEventThreshold;
	for (int32_t i = start; i < start + count; ++i)
	{
		const kvContactConstraint* cc = target.contacts + i;
		kvContact* contact = cc->contact;
		bool testHit = (contact->flags & KV_CONTACT_HIT_EVENTS) != 0;
		for (int32_t m = 0; m < cc->manifoldCount; ++m)
		{
			const kvManifoldConstraint* mc = cc->manifoldConstraints + m;
			kvManifold* manifold = contact->manifolds + m;
			manifold->twistImpulse = mc->twistImpulse;
			manifold->rollingImpulse = mc->rollingImpulse;
			manifold->frictionImpulse = kvAdd(kvMulSV(mc->frictionImpulse[0], mc->tangent1), kvMulSV(mc->frictionImpulse[1], mc->tangent2));
			for (int32_t p = 0; p < mc->pointCount; ++p)
			{
				kvManifoldPoint* mp = manifold->points + p;
				mp->normalImpulse = mc->points[p].normalImpulse;
				mp->totalNormalImpulse = mc->points[p].totalNormalImpulse;
				mp->normalVelocity = mc->points[p].relativeVelocity;
				if (testHit && -mp->normalVelocity > hitThreshold && mp->totalNormalImpulse > 0.0f)
				{
					kvMarkHit(context, workerIndex, contact->contactId);
					testHit = false;
				}
			}
		}
	}
}

// Overflow colour: one block word per chunk, as the block count is 16 bits.

static int32_t kvOverflowCount(kvStepContext* context)
{
	return context->graph->colors[KV_OVERFLOW_INDEX].manifoldContacts.count;
}

enum
{
	kvOverflow_prepare,
	kvOverflow_warmStart,
	kvOverflow_solve,
	kvOverflow_restitution,
	kvOverflow_store,
};

static void kvRunOverflow(kvStepContext* context, int32_t mode, bool useBias)
{
	int32_t total = kvOverflowCount(context);
	for (int32_t start = 0; start < total; start += KV_MAX_BLOCK_SIZE)
	{
		int32_t count = kvMinInt(KV_MAX_BLOCK_SIZE, total - start);
		uint64_t word = kvMakeBlockWord(start, count, kvBlockOverflow, KV_OVERFLOW_INDEX);
		switch (mode)
		{
			case kvOverflow_prepare:
				kvPrepareContacts_Mesh(word, context);
				break;
			case kvOverflow_warmStart:
				kvWarmStartContacts_Mesh(word, context);
				break;
			case kvOverflow_solve:
				kvSolveContacts_Mesh(word, context, useBias);
				break;
			case kvOverflow_restitution:
				kvApplyRestitution_Mesh(word, context);
				break;
			default:
				kvStoreImpulses_Mesh(word, context, 0);
				break;
		}
	}
}

void kvPrepareContacts_Overflow(kvStepContext* context) { kvRunOverflow(context, kvOverflow_prepare, false); }
void kvWarmStartContacts_Overflow(kvStepContext* context) { kvRunOverflow(context, kvOverflow_warmStart, false); }
void kvSolveContacts_Overflow(kvStepContext* context, bool useBias) { kvRunOverflow(context, kvOverflow_solve, useBias); }
void kvApplyRestitution_Overflow(kvStepContext* context) { kvRunOverflow(context, kvOverflow_restitution, false); }
void kvStoreImpulses_Overflow(kvStepContext* context) { kvRunOverflow(context, kvOverflow_store, false); }
