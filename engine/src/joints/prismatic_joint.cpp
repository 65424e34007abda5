// Prismatic joint: the perpendicular and rotation rows are solved with the joint's own softness in
// the biased pass and hard in the relax pass; along the axis act a spring of its own hertz, a
// force-limited velocity motor and one-sided translation limits, also between bodies that cannot turn.
#include "joints/prismatic_joint.h"
#include "recording/recording.h"

#include "solver/solver.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/base.h"
#include "kelvo/kelvo.h"


// The slide axis of a joint from body A's rotation.
static kvVec3 kvPrismaticAxis(kvQuat qA, const kvJointSim* sim)
{
	// The slide axis is the x axis of frame A; its y and z axes are the two directions held fixed.
	return kvRotateVector(kvMulQuat(qA, sim->localFrameA.q), kvVec3{ 1.0f, 0.0f, 0.0f });
}

kvJointId kvCreatePrismaticJoint(kvWorldId worldId, const kvPrismaticJointDef* def)
{
	const char* caller = "kvCreatePrismaticJoint";
	kvWorld* world = nullptr;
	// def is dereferenced right after this check, so the check has to refuse the null base made
	// from a null def.
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, caller, &world) == false)
	{
		return kv_nullJointId;
	}
	// Gathered into an array so that one loop tests them all before anything is created. Only
	// finiteness is required here; signs are accepted as given.
	float values[] = { def->springHertz,	  def->springDampingRatio, def->targetTranslation, def->lowerTranslation,
					   def->upperTranslation, def->maxMotorForce,	   def->motorSpeed };
	for (float value : values)
	{
		if (kvIsValidFloat(value) == false)
		{
			kvLog("%s: a spring, limit or motor value is not finite", caller);
			return kv_nullJointId;
		}
	}
	kvJoint* joint = nullptr;
	kvJointSim* sim = kvCreateJoint(world, &def->base, kv_prismaticJoint, &joint);
	// Must precede the assignments below. It gives every accumulated impulse a zero start, so the
	// first warm start applies nothing.
	memset(sim->typeData, 0, sizeof(sim->typeData));
	kvPrismaticJoint* p = &sim->prismaticJoint;
	p->enableSpring = def->enableSpring;
	p->springHertz = def->springHertz;
	p->springDampingRatio = def->springDampingRatio;
	p->targetTranslation = def->targetTranslation;
	p->enableLimit = def->enableLimit;
	// Limits given the wrong way round would push both ways between them; they are ordered as the
	// setter orders them.
	p->lowerTranslation = kvMinFloat(def->lowerTranslation, def->upperTranslation);
	p->upperTranslation = kvMaxFloat(def->lowerTranslation, def->upperTranslation);
	p->enableMotor = def->enableMotor;
	p->maxMotorForce = def->maxMotorForce;
	p->motorSpeed = def->motorSpeed;
	kvJointId jointId = kvMakeJointId(world, joint);
	// Written last because the record includes the id of the finished joint.
	if (world->recorder) kvRecWriteRet_CreatePrismaticJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

static float kvPrismaticAxialImpulse(const kvPrismaticJoint* p)
{
	// Both limit impulses are stored as non-negative numbers, and the upper one pushes B
	// backwards, hence its minus sign. Spring 1, motor 0.5, lower 0 and upper 2 give -0.5, a net
	// push towards smaller translation.
	return p->springImpulse + p->motorImpulse + p->lowerImpulse - p->upperImpulse;
}

kvVec3 kvGetPrismaticJointForce(kvWorld* world, const kvJointSim* sim)
{
	const kvPrismaticJoint* p = &sim->prismaticJoint;
	kvQuat qA = kvGetBodyTransform(world, sim->bodyIdA).q;
	// Built in frame A's own coordinates, axial part first, then turned to world space with A's
	// present rotation.
	kvVec3 local = { kvPrismaticAxialImpulse(p), p->linearImpulse[0], p->linearImpulse[1] };
	return kvMulSV(world->inv_h, kvRotateVector(kvMulQuat(qA, sim->localFrameA.q), local));
}

kvVec3 kvGetPrismaticJointTorque(kvWorld* world, const kvJointSim* sim)
{
	// The angular impulse is accumulated in world space, so it needs no rotation. It covers the
	// rotation row only, not the moment of the linear impulses.
	return kvMulSV(world->inv_h, sim->prismaticJoint.angularImpulse);
}

float kvGetPrismaticJointSeparation(kvWorld* world, const kvJointSim* sim)
{
	const kvPrismaticJoint* p = &sim->prismaticJoint;
	kvTransform xfA = kvGetBodyTransform(world, sim->bodyIdA);
	kvTransform xfB = kvGetBodyTransform(world, sim->bodyIdB);
	kvVec3 d = kvSub(kvTransformPoint(xfB, sim->localFrameB.p), kvTransformPoint(xfA, sim->localFrameA.p));
	kvVec3 axis = kvPrismaticAxis(xfA.q, sim);
	// Splits the offset into travel along the axis, which is allowed, and distance from the axis,
	// which is error. For d = (3, 4, 0) and axis x, t is 3 and off is 4; an upper limit of 2 adds
	// 1 beyond it, and the result is sqrt(17), about 4.12.
	float t = kvDot(d, axis);
	float off = kvLength(kvMulSub(d, t, axis));
	float beyond = 0.0f;
	if (p->enableLimit)
	{
		beyond = t < p->lowerTranslation ? p->lowerTranslation - t
										 : (t > p->upperTranslation ? t - p->upperTranslation : 0.0f);
	}
	return sqrtf(off * off + beyond * beyond);
}

void kvPreparePrismaticJoint(kvJointSim* sim, kvStepContext* context)
{
	kvWorld* world = context->world;
	const kvBody* bodyA = world->bodies.data + sim->bodyIdA;
	const kvBody* bodyB = world->bodies.data + sim->bodyIdB;
	const kvBodySim* simA = kvGetBodySim(world, bodyA);
	const kvBodySim* simB = kvGetBodySim(world, bodyB);
	sim->invMassA = simA->invMass;
	sim->invMassB = simB->invMass;
	sim->invIA = simA->invInertiaWorld;
	sim->invIB = simB->invInertiaWorld;

	kvPrismaticJoint* p = &sim->prismaticJoint;
	kvMatrix3 k = kvAddMM(sim->invIA, sim->invIB);
	float det = kvDeterminant(k);
	// Set when the summed inverse inertia cannot be inverted, as for two bodies with fixed
	// rotation. The rotation row is then skipped, while the axial and perpendicular rows still
	// run.
	sim->fixedRotation = det < KV_JOINT_SINGULAR;
	// Slot in the awake set, or -1 for a body elsewhere. It is refreshed on each prepare because
	// it describes the body's place at that moment.
	p->indexA = bodyA->setIndex == kv_awakeSet ? bodyA->localIndex : -1;
	p->indexB = bodyB->setIndex == kv_awakeSet ? bodyB->localIndex : -1;

	kvQuat qA = simA->transform.q;
	kvQuat qB = simB->transform.q;
	p->frameA.q = kvMulQuat(qA, sim->localFrameA.q);
	// Lever arms are measured from the centre of mass, the point whose velocity the solver stores,
	// and not from the body origin.
	p->frameA.p = kvRotateVector(qA, kvSub(sim->localFrameA.p, simA->localCenter));
	p->frameB.q = kvMulQuat(qB, sim->localFrameB.q);
	p->frameB.p = kvRotateVector(qB, kvSub(sim->localFrameB.p, simB->localCenter));
	// The centre offset at prepare time. Later passes add only the small position changes since
	// then, so they need no world positions.
	p->deltaCenter = kvSub(simB->center, simA->center);
	// The zero matrix stands in where no inverse exists, which makes any angular impulse computed
	// with it zero.
	p->angularMass = kvAbsFloat(det) > KV_JOINT_SINGULAR ? kvInvertMatrix(k) : kvMat3_zero;
	// The columns are the slide axis and the two perpendicular directions in world space; the
	// solver only has to turn them by A's deltaRotation.
	p->frameAxes = kvMakeMatrixFromQuat(p->frameA.q);
	p->springSoftness = kvMakeJointSoftness(p->springHertz, p->springDampingRatio, context->h);

	// With warm starting off each step begins from zero; otherwise the totals of the previous step
	// carry over as the first guess.
	if (world->enableWarmStarting == false)
	{
		p->linearImpulse[0] = 0.0f;
		p->linearImpulse[1] = 0.0f;
		p->angularImpulse = kvVec3_zero;
		p->springImpulse = 0.0f;
		p->motorImpulse = 0.0f;
		p->lowerImpulse = 0.0f;
		p->upperImpulse = 0.0f;
	}
	// A row switched off keeps no impulse, so warm starting does not push with it.
	if (sim->fixedRotation)
	{
		p->angularImpulse = kvVec3_zero;
	}
	if (p->enableSpring == false || p->springHertz == 0.0f)
	{
		p->springImpulse = 0.0f;
	}
	if (p->enableMotor == false || !(p->maxMotorForce > 0.0f))
	{
		p->motorImpulse = 0.0f;
	}
	if (p->enableLimit == false)
	{
		p->lowerImpulse = 0.0f;
		p->upperImpulse = 0.0f;
	}
}

// The current slide geometry and the velocity solver's copies of the two bodies.
typedef struct kvPrismaticFrame
{
	// Either pointer may refer to the caller's dummy state, so the dummies must live as long as
	// this struct is used.
	kvBodyState* stateA;
	kvBodyState* stateB;
	// Working velocities: each row reads what the rows before it left here, and the bodies see the
	// result only when the frame is stored.
	kvVec3 vA, wA, vB, wB;
	// rA + d: body A's lever arm to frame B's origin.
	kvVec3 rAd;
	kvVec3 rB;
	// From frame A's origin to frame B's origin, in world space.
	kvVec3 d;
	kvVec3 axis, perpY, perpZ;
} kvPrismaticFrame;

static void kvLoadPrismaticFrame(kvJointSim* sim, kvStepContext* context, kvPrismaticFrame* f, kvBodyState* dummyA,
								 kvBodyState* dummyB)
{
	const kvPrismaticJoint* p = &sim->prismaticJoint;
	f->stateA = kvGetJointBodyState(context, p->indexA, dummyA);
	f->stateB = kvGetJointBodyState(context, p->indexB, dummyB);
	f->vA = f->stateA->linearVelocity;
	f->wA = f->stateA->angularVelocity;
	f->vB = f->stateB->linearVelocity;
	f->wB = f->stateB->angularVelocity;
	kvQuat dqA = f->stateA->deltaRotation;
	// The prepared arm is already in world space, so only the rotation since prepare is applied.
	// Using the full body rotation here would turn it twice.
	kvVec3 rA = kvRotateVector(dqA, p->frameA.p);
	f->rB = kvRotateVector(f->stateB->deltaRotation, p->frameB.p);
	// The offset is the change in centre distance, plus the centre distance at prepare time, plus
	// the difference of the current arms.
	f->d = kvAdd(kvAdd(kvSub(f->stateB->deltaPosition, f->stateA->deltaPosition), p->deltaCenter), kvSub(f->rB, rA));
	// The joint's impulse acts at frame B's origin on both bodies. Taking A's arm to that same
	// point keeps the two moments consistent when the slide is extended.
	f->rAd = kvAdd(rA, f->d);
	f->axis = kvRotateVector(dqA, p->frameAxes.cx);
	f->perpY = kvRotateVector(dqA, p->frameAxes.cy);
	f->perpZ = kvRotateVector(dqA, p->frameAxes.cz);
}

static void kvStorePrismaticFrame(const kvPrismaticFrame* f)
{
	// Only dynamic bodies receive velocities, so static and kinematic ones are unaffected by the
	// joint.
	if (f->stateA->flags & kvBodyFlag_isDynamic)
	{
		f->stateA->linearVelocity = f->vA;
		f->stateA->angularVelocity = f->wA;
	}
	if (f->stateB->flags & kvBodyFlag_isDynamic)
	{
		f->stateB->linearVelocity = f->vB;
		f->stateB->angularVelocity = f->wB;
	}
}

void kvWarmStartPrismaticJoint(kvJointSim* sim, kvStepContext* context)
{
	const kvPrismaticJoint* p = &sim->prismaticJoint;
	kvBodyState dummyA, dummyB;
	kvPrismaticFrame f;
	kvLoadPrismaticFrame(sim, context, &f, &dummyA, &dummyB);
	// Spring, motor and limits share one axis, so their totals can be applied as a single push.
	// The stored impulses are not changed here; the solver later adjusts them from these values.
	kvVec3 impulse = kvMulSV(kvPrismaticAxialImpulse(p), f.axis);
	impulse = kvMulAdd(impulse, p->linearImpulse[0], f.perpY);
	impulse = kvMulAdd(impulse, p->linearImpulse[1], f.perpZ);
	f.vA = kvMulSub(f.vA, sim->invMassA, impulse);
	f.wA = kvSub(f.wA, kvMulMV(sim->invIA, kvAdd(kvCross(f.rAd, impulse), p->angularImpulse)));
	f.vB = kvMulAdd(f.vB, sim->invMassB, impulse);
	f.wB = kvAdd(f.wB, kvMulMV(sim->invIB, kvAdd(kvCross(f.rB, impulse), p->angularImpulse)));
	kvStorePrismaticFrame(&f);
}

// Relative speed of frame B's origin along the axis.
static float kvPrismaticAxialSpeed(const kvPrismaticFrame* f)
{
	// Compares the velocities of both bodies at frame B's origin. Because A's arm includes d, the
	// projection on the axis equals the rate of change of the translation, including the part
	// caused by the axis turning with A.
	kvVec3 dv = kvSub(kvAdd(f->vB, kvCross(f->wB, f->rB)), kvAdd(f->vA, kvCross(f->wA, f->rAd)));
	return kvDot(f->axis, dv);
}

static void kvApplyPrismaticAxial(const kvJointSim* sim, kvPrismaticFrame* f, kvVec3 a1, kvVec3 a2, float lambda)
{
	// A positive lambda pushes B forward along the axis and A backward. a1 and a2 are the arms
	// crossed with the axis, so they must come from the same frame f.
	f->vA = kvMulSub(f->vA, sim->invMassA * lambda, f->axis);
	f->wA = kvSub(f->wA, kvMulMV(sim->invIA, kvMulSV(lambda, a1)));
	f->vB = kvMulAdd(f->vB, sim->invMassB * lambda, f->axis);
	f->wB = kvAdd(f->wB, kvMulMV(sim->invIB, kvMulSV(lambda, a2)));
}

void kvSolvePrismaticJoint(kvJointSim* sim, kvStepContext* context, bool useBias)
{
	kvPrismaticJoint* p = &sim->prismaticJoint;
	kvBodyState dummyA, dummyB;
	kvPrismaticFrame f;
	kvLoadPrismaticFrame(sim, context, &f, &dummyA, &dummyB);
	float mA = sim->invMassA, mB = sim->invMassB;
	kvMatrix3 iA = sim->invIA, iB = sim->invIB;

	kvVec3 a1 = kvCross(f.rAd, f.axis);
	kvVec3 a2 = kvCross(f.rB, f.axis);
	// The inverse effective mass along the axis. With A immovable, B's inverse mass 0.5 and no
	// turning, k is 0.5 and axialMass 2. If neither body can respond, k is zero and the mass stays
	// zero instead of dividing by it.
	float k = mA + mB + kvDot(a1, kvMulMV(iA, a1)) + kvDot(a2, kvMulMV(iB, a2));
	float axialMass = k > 0.0f ? 1.0f / k : 0.0f;
	// Computed once, because the rows below change velocities and not positions.
	float translation = kvDot(f.d, f.axis);

	{
		if (p->enableSpring)
		{
			kvSoftness soft = p->springSoftness;
			// The spring pulls towards its target translation in both passes, since it does not
			// depend on useBias. Its softness is its own and not the joint's constraint softness.
			float c = translation - p->targetTranslation;
			float lambda = -soft.massScale * axialMass * (soft.biasRate * c + kvPrismaticAxialSpeed(&f)) -
						   soft.impulseScale * p->springImpulse;
			p->springImpulse += lambda;
			kvApplyPrismaticAxial(sim, &f, a1, a2, lambda);
		}

		if (p->enableMotor)
		{
			// A negative force limit holds nothing.
			float maxImpulse = kvMaxFloat(p->maxMotorForce, 0.0f) * context->h;
			// The running total is clamped, not the single change, so repeated solves cannot add
			// up to more than the allowed force. With axialMass 2, no speed and a motor speed of
			// 3, next is 6; a force of 100 over a step of 0.01 cuts it to 1.
			float next = p->motorImpulse - axialMass * (kvPrismaticAxialSpeed(&f) - p->motorSpeed);
			next = kvClampFloat(next, -maxImpulse, maxImpulse);
			float lambda = next - p->motorImpulse;
			p->motorImpulse = next;
			kvApplyPrismaticAxial(sim, &f, a1, a2, lambda);
		}

		if (p->enableLimit)
		{
			// Far from a limit its row rests, so a joint in mid-travel feels no speculative push.
			float band = 0.25f * (p->upperTranslation - p->lowerTranslation);
			float bias, massScale, impulseScale;

			// Distance left before the lower limit, negative once it is passed. For limits 0 and 4
			// the band is 1, so this row works below a translation of 1 and the upper row above 3.
			float c = translation - p->lowerTranslation;
			if (c >= band)
			{
				p->lowerImpulse = 0.0f;
			}
			else
			{
				kvGetJointLimitTerms(sim, c, context->inv_h, useBias, &bias, &massScale, &impulseScale);
				float lambda = -axialMass * massScale * (kvPrismaticAxialSpeed(&f) + bias) -
							   impulseScale * p->lowerImpulse;
				// Clamping the total at zero makes the limit push only away from itself, yet lets
				// it give back earlier impulse. A stored 2 with a lambda of -3 ends at 0, and -2
				// is what gets applied.
				float next = kvMaxFloat(p->lowerImpulse + lambda, 0.0f);
				lambda = next - p->lowerImpulse;
				p->lowerImpulse = next;
				kvApplyPrismaticAxial(sim, &f, a1, a2, lambda);
			}

			// The mirror image of the lower row: distance and speed are measured towards smaller
			// translation, which is why the speed is negated here and lambda is negated when
			// applied.
			c = p->upperTranslation - translation;
			if (c >= band)
			{
				p->upperImpulse = 0.0f;
			}
			else
			{
				kvGetJointLimitTerms(sim, c, context->inv_h, useBias, &bias, &massScale, &impulseScale);
				float lambda = -axialMass * massScale * (-kvPrismaticAxialSpeed(&f) + bias) -
							   impulseScale * p->upperImpulse;
				float next = kvMaxFloat(p->upperImpulse + lambda, 0.0f);
				lambda = next - p->upperImpulse;
				p->upperImpulse = next;
				kvApplyPrismaticAxial(sim, &f, a1, a2, -lambda);
			}
		}

		// Bodies that cannot turn have no rotation to hold; the axial rows act all the same.
		if (sim->fixedRotation == false)
		{
			// These defaults make the row hard: it removes the relative spin without correcting
			// the angle error or softening the impulse. Only the biased pass replaces them.
			kvVec3 bias = kvVec3_zero;
			float massScale = 1.0f, impulseScale = 0.0f;
			if (useBias)
			{
				kvQuat qA = kvMulQuat(f.stateA->deltaRotation, p->frameA.q);
				kvQuat qB = kvMulQuat(f.stateB->deltaRotation, p->frameB.q);
				kvQuat q = kvInvMulQuat(qA, qB);
				// Picks the representation with non-negative w, so the correction turns through
				// the shorter angle.
				if (q.w < 0.0f)
				{
					q = kvQuat{ -q.x, -q.y, -q.z, -q.w };
				}
				// For small angles twice the vector part is close to the rotation vector: at 0.1
				// radians it gives about 0.09996. qA turns it to world space, where the angular
				// velocities are.
				kvVec3 c = kvRotateVector(qA, kvVec3{ 2.0f * q.x, 2.0f * q.y, 2.0f * q.z });
				bias = kvMulSV(sim->constraintSoftness.biasRate, c);
				massScale = sim->constraintSoftness.massScale;
				impulseScale = sim->constraintSoftness.impulseScale;
			}
			kvVec3 cdot = kvAdd(kvSub(f.wB, f.wA), bias);
			// All three rotation directions are solved together with the inverse from prepare. The
			// total has no clamp, because the row must hold in both senses.
			kvVec3 impulse = kvSub(kvMulSV(-massScale, kvMulMV(p->angularMass, cdot)),
								   kvMulSV(impulseScale, p->angularImpulse));
			p->angularImpulse = kvAdd(p->angularImpulse, impulse);
			f.wA = kvSub(f.wA, kvMulMV(iA, impulse));
			f.wB = kvAdd(f.wB, kvMulMV(iB, impulse));
		}
	}

	{
		// The arms are crossed with each perpendicular direction, b for body A and c for body B.
		// This block follows the other rows, so none of them disturbs its result within the same
		// call.
		kvVec3 b1 = kvCross(f.rAd, f.perpY), c1 = kvCross(f.rB, f.perpY);
		kvVec3 b2 = kvCross(f.rAd, f.perpZ), c2 = kvCross(f.rB, f.perpZ);
		float k11 = mA + mB + kvDot(b1, kvMulMV(iA, b1)) + kvDot(c1, kvMulMV(iB, c1));
		float k22 = mA + mB + kvDot(b2, kvMulMV(iA, b2)) + kvDot(c2, kvMulMV(iB, c2));
		// Non-zero when turning a body couples the two directions. Solving them as a pair accounts
		// for that, where two separate rows would disturb each other.
		float k12 = kvDot(b1, kvMulMV(iA, b2)) + kvDot(c1, kvMulMV(iB, c2));
		kvVec3 dv = kvSub(kvAdd(f.vB, kvCross(f.wB, f.rB)), kvAdd(f.vA, kvCross(f.wA, f.rAd)));
		float cdotY = kvDot(f.perpY, dv), cdotZ = kvDot(f.perpZ, dv);
		float biasY = 0.0f, biasZ = 0.0f, massScale = 1.0f, impulseScale = 0.0f;
		if (useBias)
		{
			// The error is the part of the offset across the axis; travel along it does not enter.
			biasY = sim->constraintSoftness.biasRate * kvDot(f.perpY, f.d);
			biasZ = sim->constraintSoftness.biasRate * kvDot(f.perpZ, f.d);
			massScale = sim->constraintSoftness.massScale;
			impulseScale = sim->constraintSoftness.impulseScale;
		}
		float det = k11 * k22 - k12 * k12;
		float xY = 0.0f, xZ = 0.0f;
		// If the pair cannot be inverted, xY and xZ stay zero and only the softening term remains.
		if (det > KV_JOINT_SINGULAR)
		{
			float invDet = 1.0f / det;
			float rY = cdotY + biasY, rZ = cdotZ + biasZ;
			xY = invDet * (k22 * rY - k12 * rZ);
			xZ = invDet * (k11 * rZ - k12 * rY);
		}
		// Both changes are taken from the old totals before those are updated just below.
		float impulseY = -massScale * xY - impulseScale * p->linearImpulse[0];
		float impulseZ = -massScale * xZ - impulseScale * p->linearImpulse[1];
		p->linearImpulse[0] += impulseY;
		p->linearImpulse[1] += impulseZ;
		kvVec3 impulse = kvAdd(kvMulSV(impulseY, f.perpY), kvMulSV(impulseZ, f.perpZ));
		f.vA = kvMulSub(f.vA, mA, impulse);
		// The weighted sum of b1 and b2 equals rAd crossed with the impulse, so the products
		// already computed are reused.
		f.wA = kvSub(f.wA, kvMulMV(iA, kvAdd(kvMulSV(impulseY, b1), kvMulSV(impulseZ, b2))));
		f.vB = kvMulAdd(f.vB, mB, impulse);
		f.wB = kvAdd(f.wB, kvMulMV(iB, kvAdd(kvMulSV(impulseY, c1), kvMulSV(impulseZ, c2))));
	}

	kvStorePrismaticFrame(&f);
}

// Public accessors

static kvPrismaticJoint* kvGetPrismatic(kvJointId jointId, const char* caller)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_prismaticJoint, caller);
	return sim != nullptr ? &sim->prismaticJoint : nullptr;
}

static kvPrismaticJoint* kvGetPrismaticToSet(kvJointId jointId, float value, const char* caller)
{
	// The value goes along with the lookup, so a null result covers a refused value as well as an
	// unusable joint.
	kvJointSim* sim = kvGetJointSimToSet(jointId, kv_prismaticJoint, value, caller);
	return sim != nullptr ? &sim->prismaticJoint : nullptr;
}

void kvPrismaticJoint_EnableSpring(kvJointId jointId, bool enableSpring)
{
	// The macro takes two impulses. The spring has a single one, so it is named twice; the limit
	// passes its lower and upper ones.
	kvEnableJointFeature(jointId, kv_prismaticJoint, KV_JOINT_FIELD(bool, prismaticJoint.enableSpring), enableSpring,
						 KV_JOINT_IMPULSES(prismaticJoint.springImpulse, prismaticJoint.springImpulse),
						 kvRecWrite_PrismaticJointEnableSpring, __func__);
}

bool kvPrismaticJoint_IsSpringEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_prismaticJoint, KV_JOINT_FIELD(bool, prismaticJoint.enableSpring), __func__);
}

void kvPrismaticJoint_SetSpringHertz(kvJointId jointId, float hertz)
{
	// Takes effect at the next prepare, which rebuilds the spring softness from hertz and damping
	// ratio.
	kvSetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.springHertz), hertz,
					kvRecWrite_PrismaticJointSetSpringHertz, __func__);
}

float kvPrismaticJoint_GetSpringHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.springHertz), __func__);
}

void kvPrismaticJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.springDampingRatio), dampingRatio,
					kvRecWrite_PrismaticJointSetSpringDampingRatio, __func__);
}

float kvPrismaticJoint_GetSpringDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.springDampingRatio),
						   __func__);
}

void kvPrismaticJoint_SetTargetTranslation(kvJointId jointId, float translation)
{
	// Read directly by the solver, so no softness has to be rebuilt for it.
	kvSetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.targetTranslation), translation,
					kvRecWrite_PrismaticJointSetTargetTranslation, __func__);
}

float kvPrismaticJoint_GetTargetTranslation(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.targetTranslation),
						   __func__);
}

void kvPrismaticJoint_EnableLimit(kvJointId jointId, bool enableLimit)
{
	kvEnableJointFeature(jointId, kv_prismaticJoint, KV_JOINT_FIELD(bool, prismaticJoint.enableLimit), enableLimit,
						 KV_JOINT_IMPULSES(prismaticJoint.lowerImpulse, prismaticJoint.upperImpulse),
						 kvRecWrite_PrismaticJointEnableLimit, __func__);
}

bool kvPrismaticJoint_IsLimitEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_prismaticJoint, KV_JOINT_FIELD(bool, prismaticJoint.enableLimit), __func__);
}

void kvPrismaticJoint_SetLimits(kvJointId jointId, float lower, float upper)
{
	if (kvRecording* rec = kvGetJointRecorder(jointId)) kvRecWrite_PrismaticJointSetLimits(rec, jointId, lower, upper);
	const char* caller = "kvPrismaticJoint_SetLimits";
	// The lookup takes only one value, so lower is passed here and upper gets its own test below.
	kvPrismaticJoint* p = kvGetPrismaticToSet(jointId, lower, caller);
	if (p == nullptr)
	{
		return;
	}
	if (kvIsValidFloat(upper) == false)
	{
		kvLog("%s: the value is not finite", caller);
		return;
	}
	// Written only after both values were accepted, so a refused call keeps the old pair. Ordering
	// them keeps the solver's band from becoming negative: (5, 2) is stored as 2 and 5.
	p->lowerTranslation = kvMinFloat(lower, upper);
	p->upperTranslation = kvMaxFloat(lower, upper);
}

float kvPrismaticJoint_GetLowerLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.lowerTranslation),
						   __func__);
}

float kvPrismaticJoint_GetUpperLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.upperTranslation),
						   __func__);
}

void kvPrismaticJoint_EnableMotor(kvJointId jointId, bool enableMotor)
{
	kvEnableJointFeature(jointId, kv_prismaticJoint, KV_JOINT_FIELD(bool, prismaticJoint.enableMotor), enableMotor,
						 KV_JOINT_IMPULSES(prismaticJoint.motorImpulse, prismaticJoint.motorImpulse),
						 kvRecWrite_PrismaticJointEnableMotor, __func__);
}

bool kvPrismaticJoint_IsMotorEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_prismaticJoint, KV_JOINT_FIELD(bool, prismaticJoint.enableMotor), __func__);
}

void kvPrismaticJoint_SetMotorSpeed(kvJointId jointId, float motorSpeed)
{
	kvSetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.motorSpeed), motorSpeed,
					kvRecWrite_PrismaticJointSetMotorSpeed, __func__);
}

float kvPrismaticJoint_GetMotorSpeed(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.motorSpeed), __func__);
}

void kvPrismaticJoint_SetMaxMotorForce(kvJointId jointId, float force)
{
	kvSetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.maxMotorForce), force,
					kvRecWrite_PrismaticJointSetMaxMotorForce, __func__);
}

float kvPrismaticJoint_GetMaxMotorForce(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_prismaticJoint, KV_JOINT_FIELD(float, prismaticJoint.maxMotorForce), __func__);
}

float kvPrismaticJoint_GetMotorForce(kvJointId jointId)
{
	kvPrismaticJoint* p = kvGetPrismatic(jointId, "kvPrismaticJoint_GetMotorForce");
	// Signed along the slide axis, and zero when the joint cannot be used. This is the motor's
	// share alone, without spring or limits.
	return p != nullptr ? kvGetWorld(jointId.world0)->inv_h * p->motorImpulse : 0.0f;
}

float kvPrismaticJoint_GetTranslation(kvJointId jointId)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_prismaticJoint, "kvPrismaticJoint_GetTranslation");
	if (sim == nullptr)
	{
		return 0.0f;
	}
	kvWorld* world = kvGetWorld(jointId.world0);
	// A locked world yields 0, which a caller cannot tell apart from a real translation of zero.
	if (world->locked)
	{
		return 0.0f;
	}
	kvTransform xfA = kvGetBodyTransform(world, sim->bodyIdA);
	kvTransform xfB = kvGetBodyTransform(world, sim->bodyIdB);
	kvVec3 d = kvSub(kvTransformPoint(xfB, sim->localFrameB.p), kvTransformPoint(xfA, sim->localFrameA.p));
	// Signed: negative when frame B's origin lies behind frame A's along the axis.
	return kvDot(d, kvPrismaticAxis(xfA.q, sim));
}

float kvPrismaticJoint_GetSpeed(kvJointId jointId)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_prismaticJoint, "kvPrismaticJoint_GetSpeed");
	if (sim == nullptr)
	{
		return 0.0f;
	}
	kvWorld* world = kvGetWorld(jointId.world0);
	if (world->locked)
	{
		return 0.0f;
	}
	const kvBody* bodyA = world->bodies.data + sim->bodyIdA;
	const kvBody* bodyB = world->bodies.data + sim->bodyIdB;
	const kvBodySim* simA = kvGetBodySim(world, bodyA);
	const kvBodySim* simB = kvGetBodySim(world, bodyB);
	const kvBodyState* stateA = kvGetBodyState(world, bodyA);
	const kvBodyState* stateB = kvGetBodyState(world, bodyB);
	// A body without a state counts as resting.
	kvVec3 vA = stateA != nullptr ? stateA->linearVelocity : kvVec3_zero;
	kvVec3 wA = stateA != nullptr ? stateA->angularVelocity : kvVec3_zero;
	kvVec3 vB = stateB != nullptr ? stateB->linearVelocity : kvVec3_zero;
	kvVec3 wB = stateB != nullptr ? stateB->angularVelocity : kvVec3_zero;

	kvVec3 axis = kvPrismaticAxis(simA->transform.q, sim);
	// Arms from the centres of mass, as in prepare, but built from the present transforms so the
	// result does not depend on the last step's data.
	kvVec3 rA = kvRotateVector(simA->transform.q, kvSub(sim->localFrameA.p, simA->localCenter));
	kvVec3 rB = kvRotateVector(simB->transform.q, kvSub(sim->localFrameB.p, simB->localCenter));
	kvVec3 d = kvAdd(kvSub(simB->center, simA->center), kvSub(rB, rA));
	kvVec3 dv = kvSub(kvAdd(vB, kvCross(wB, rB)), kvAdd(vA, kvCross(wA, rA)));
	// The second term accounts for the axis turning with A. With axis x, wA = (0, 0, 1) and d =
	// (0, 0.1, 0), it adds 0.1 to the speed. The solver gets the same effect by including d in A's
	// arm.
	return kvDot(axis, dv) + kvDot(d, kvCross(wA, axis));
}

void kvDrawPrismaticJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
						  float drawSize)
{
	const kvPrismaticJoint* joint = &sim->prismaticJoint;
	void* context = draw->context;
	kvVec3 pA = kvTransformPoint(xfA, sim->localFrameA.p);
	kvQuat qA = kvMulQuat(xfA.q, sim->localFrameA.q);
	kvVec3 axis = kvRotateVector(qA, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvVec3 pB = kvTransformPoint(xfB, sim->localFrameB.p);

	float frameLength = 0.2f * drawSize;
	// The two short lines show the fixed directions of frame A, y in green and z in blue.
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, frameLength, kvRotateVector(qA, kvVec3{ 0.0f, 1.0f, 0.0f })), 0x008000,
						 context);
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, frameLength, kvRotateVector(qA, kvVec3{ 0.0f, 0.0f, 1.0f })), 0x0000FF,
						 context);

	if (joint->enableLimit)
	{
		// The limits are drawn at their true distances from frame A's origin, not scaled by
		// drawSize, with the lower end green and the upper end red.
		kvVec3 lower = kvMulAdd(pA, joint->lowerTranslation, axis);
		kvVec3 upper = kvMulAdd(pA, joint->upperTranslation, axis);
		draw->DrawSegmentFcn(lower, upper, 0xFFA500, context);
		draw->DrawPointFcn(lower, 10.0f, 0x008000, context);
		draw->DrawPointFcn(upper, 10.0f, 0xFF0000, context);
	}
	else
	{
		// Without limits there is no natural end, so a piece of length drawSize centred on frame
		// A's origin stands for the axis.
		float half = 0.5f * drawSize;
		draw->DrawSegmentFcn(kvMulAdd(pA, -half, axis), kvMulAdd(pA, half, axis), 0xFFA500, context);
	}

	// Frame B's origin; a gap between this point and the axis line shows the perpendicular error.
	draw->DrawPointFcn(pB, 8.0f, 0xEE82EE, context);
}
