// Distance joint: the rigid row holds the rest length; with the spring on, the spring, the one-sided
// length limits and the motor act along the line between the anchors instead.
#include "joints/distance_joint.h"
#include "recording/recording.h"

#include "solver/solver.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/base.h"
#include "kelvo/kelvo.h"


// Coincident anchors have no direction; the zero vector then makes every impulse along the axis
// vanish instead of dividing by a tiny length. The threshold is compared with the squared length.
// (3, 0, 4) gives (0.6, 0, 0.8).
static kvVec3 kvUnitOrZero(kvVec3 d)
{
	float dd = kvLengthSquared(d);
	return dd > KV_JOINT_SINGULAR ? kvMulSV(1.0f / sqrtf(dd), d) : kvVec3_zero;
}

// Lengths kept between the slop and the largest length.
static float kvClampLength(float length)
{
	return length < KV_LINEAR_SLOP ? KV_LINEAR_SLOP : kvMinFloat(length, KV_HUGE);
}

// Checks everything before the joint is made, so a refused definition leaves no joint behind and
// yields the null id.
kvJointId kvCreateDistanceJoint(kvWorldId worldId, const kvDistanceJointDef* def)
{
	const char* caller = "kvCreateDistanceJoint";
	kvWorld* world = nullptr;
	// A null def is passed on as a null base. The check has to fail for it, because def is read
	// right afterwards.
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, caller, &world) == false)
	{
		return kv_nullJointId;
	}
	float values[] = { def->length, def->springHertz, def->springDampingRatio, def->minLength, def->maxLength,
					   def->maxMotorForce, def->motorSpeed };
	for (float value : values)
	{
		if (kvIsValidFloat(value) == false)
		{
			kvLog("%s: a length, spring or motor value is not finite", caller);
			return kv_nullJointId;
		}
	}
	// The spring force range may be unbounded; only NaN is refused.
	if (def->lowerSpringForce != def->lowerSpringForce || def->upperSpringForce != def->upperSpringForce)
	{
		kvLog("%s: a spring force bound is NaN", caller);
		return kv_nullJointId;
	}
	kvJoint* joint = nullptr;
	kvJointSim* sim = kvCreateJoint(world, &def->base, kv_distanceJoint, &joint);
	// Must come before the fields are filled in: the impulses are not assigned below and have to
	// start from zero.
	memset(sim->typeData, 0, sizeof(sim->typeData));
	kvDistanceJoint* d = &sim->distanceJoint;
	float slop = KV_LINEAR_SLOP;
	d->length = kvMaxFloat(def->length, slop);
	d->minLength = kvMaxFloat(def->minLength, slop);
	// A maximum below the minimum is raised to it: 2 and 1 become 2 and 2. Such an empty range
	// makes the joint rigid once the limit is enabled.
	d->maxLength = kvMaxFloat(def->minLength, def->maxLength);
	d->enableSpring = def->enableSpring;
	d->lowerSpringForce = def->lowerSpringForce;
	d->upperSpringForce = def->upperSpringForce;
	d->springHertz = def->springHertz;
	d->springDampingRatio = def->springDampingRatio;
	d->enableLimit = def->enableLimit;
	d->enableMotor = def->enableMotor;
	d->maxMotorForce = def->maxMotorForce;
	d->motorSpeed = def->motorSpeed;
	kvJointId jointId = kvMakeJointId(world, joint);
	// Recorded after creation because the new id is part of the record.
	if (world->recorder) kvRecWriteRet_CreateDistanceJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

// Sums the accumulated impulses and divides by the time step through inv_h. Positive values push
// the anchors apart, so the upper limit counts negatively: an upper impulse of 0.5 alone, at an
// inv_h of 60, gives -30 along the line from A to B.
kvVec3 kvGetDistanceJointForce(kvWorld* world, const kvJointSim* sim)
{
	const kvDistanceJoint* d = &sim->distanceJoint;
	kvTransform xfA = kvGetBodyTransform(world, sim->bodyIdA);
	kvTransform xfB = kvGetBodyTransform(world, sim->bodyIdB);
	kvVec3 pA = kvTransformPoint(xfA, sim->localFrameA.p);
	kvVec3 pB = kvTransformPoint(xfB, sim->localFrameB.p);
	float lambda = d->impulse + d->lowerImpulse - d->upperImpulse + d->motorImpulse;
	return kvMulSV(world->inv_h * lambda, kvUnitOrZero(kvSub(pB, pA)));
}

// Which rows run, by the switches and the length range.
typedef struct kvDistanceRows
{
	// Excludes the other rows: when it is set they are all false.
	bool rigid;
	bool spring;
	bool limit;
	bool motor;
} kvDistanceRows;

// Prepare and solve both ask here, so they agree on which impulses are live. Without the spring,
// the limit and motor switches have no effect. With the spring on at 0 hertz the length is free
// between the limits, as with a rope.
static kvDistanceRows kvGetDistanceRows(const kvDistanceJoint* d)
{
	kvDistanceRows rows = { false, false, false, false };
	// An empty range with the limit on leaves no room for a spring. The rigid row then holds
	// length, not minLength.
	if (d->enableSpring == false || (d->maxLength <= d->minLength && d->enableLimit))
	{
		rows.rigid = true;
		return rows;
	}
	rows.spring = d->springHertz > 0.0f;
	rows.limit = d->enableLimit && d->maxLength > d->minLength;
	rows.motor = d->enableMotor;
	return rows;
}

// Gathers what the solver needs for the step: masses, anchors, softness and the impulses worth
// keeping. It has to run before kvWarmStartDistanceJoint and kvSolveDistanceJoint, which read
// these values from the joint.
void kvPrepareDistanceJoint(kvJointSim* sim, kvStepContext* context)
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

	kvDistanceJoint* d = &sim->distanceJoint;
	// localIndex is used as a solver state index only for a body in the awake set; -1 marks the
	// others, for which kvLoadDistanceFrame supplies a dummy state.
	d->indexA = bodyA->setIndex == kv_awakeSet ? bodyA->localIndex : -1;
	d->indexB = bodyB->setIndex == kv_awakeSet ? bodyB->localIndex : -1;
	// Anchors are taken from the centre of mass and turned to world orientation, as the angular
	// terms need lever arms about that centre.
	d->anchorA = kvRotateVector(simA->transform.q, kvSub(sim->localFrameA.p, simA->localCenter));
	d->anchorB = kvRotateVector(simB->transform.q, kvSub(sim->localFrameB.p, simB->localCenter));
	d->deltaCenter = kvSub(simB->center, simA->center);

	// Anchor difference plus centre difference is the vector from anchor A to anchor B.
	kvVec3 axis = kvUnitOrZero(kvAdd(kvSub(d->anchorB, d->anchorA), d->deltaCenter));
	kvVec3 crA = kvCross(d->anchorA, axis);
	kvVec3 crB = kvCross(d->anchorB, axis);
	// The inverse of the effective mass along the axis. With inverse masses 1 and 1 and both
	// anchors in line with the axis the cross products vanish, k is 2 and axialMass 0.5. Two
	// bodies that cannot move give 0, and the mass of 0 then keeps the rows from producing
	// impulses out of speed or error.
	float k = sim->invMassA + sim->invMassB + kvDot(crA, kvMulMV(sim->invIA, crA)) +
			  kvDot(crB, kvMulMV(sim->invIB, crB));
	d->axialMass = k > 0.0f ? 1.0f / k : 0.0f;
	d->springSoftness = kvMakeJointSoftness(d->springHertz, d->springDampingRatio, context->h);

	// Without warm starting each step begins from empty accumulators.
	if (world->enableWarmStarting == false)
	{
		d->impulse = 0.0f;
		d->lowerImpulse = 0.0f;
		d->upperImpulse = 0.0f;
		d->motorImpulse = 0.0f;
	}
	// A row switched off keeps no impulse, so warm starting does not push with it.
	kvDistanceRows rows = kvGetDistanceRows(d);
	// The rigid row and the spring share impulse, so it is dropped only when neither runs.
	if (rows.rigid == false && rows.spring == false)
	{
		d->impulse = 0.0f;
	}
	if (rows.limit == false)
	{
		d->lowerImpulse = 0.0f;
		d->upperImpulse = 0.0f;
	}
	// Written as a negated comparison so that zero, negative and NaN limits all clear the motor.
	if (rows.motor == false || !(d->maxMotorForce > 0.0f))
	{
		d->motorImpulse = 0.0f;
	}
}

// The current line between the anchors and the velocity solver's view of the two bodies.
typedef struct kvDistanceFrame
{
	kvBodyState* stateA;
	kvBodyState* stateB;
	// Lever arms, the prepared anchors turned by the rotation since the step began.
	kvVec3 rA, rB;
	// Working copies: the rows change these, and kvStoreDistanceFrame writes them back.
	kvVec3 vA, wA, vB, wB;
	// Unit vector from anchor A to anchor B, or zero when they coincide.
	kvVec3 axis;
	float length;
} kvDistanceFrame;

// Applies equal and opposite impulses at the anchors. A positive lambda drives B along the axis
// and A against it, so it lengthens the joint.
static void kvApplyAxial(const kvJointSim* sim, kvDistanceFrame* f, float lambda)
{
	kvVec3 p = kvMulSV(lambda, f->axis);
	f->vA = kvMulSub(f->vA, sim->invMassA, p);
	f->wA = kvSub(f->wA, kvMulMV(sim->invIA, kvCross(f->rA, p)));
	f->vB = kvMulAdd(f->vB, sim->invMassB, p);
	f->wB = kvAdd(f->wB, kvMulMV(sim->invIB, kvCross(f->rB, p)));
}

// Rate of change of the length: positive while the anchors separate.
static float kvAxialSpeed(const kvDistanceFrame* f)
{
	kvVec3 vr = kvSub(kvAdd(f->vB, kvCross(f->wB, f->rB)), kvAdd(f->vA, kvCross(f->wA, f->rA)));
	return kvDot(f->axis, vr);
}

// The dummies belong to the caller because the frame keeps pointers to the states, which must stay
// valid until kvStoreDistanceFrame has run.
static void kvLoadDistanceFrame(kvJointSim* sim, kvStepContext* context, kvDistanceFrame* f, kvBodyState* dummyA,
								kvBodyState* dummyB)
{
	const kvDistanceJoint* d = &sim->distanceJoint;
	f->stateA = kvGetJointBodyState(context, d->indexA, dummyA);
	f->stateB = kvGetJointBodyState(context, d->indexB, dummyB);
	f->vA = f->stateA->linearVelocity;
	f->wA = f->stateA->angularVelocity;
	f->vB = f->stateB->linearVelocity;
	f->wB = f->stateB->angularVelocity;
	f->rA = kvRotateVector(f->stateA->deltaRotation, d->anchorA);
	f->rB = kvRotateVector(f->stateB->deltaRotation, d->anchorB);
	// Builds the present anchor line from the centre offset at the start of the step plus the
	// movement since. Length and axis thus follow the bodies between calls, while axialMass stays
	// as prepared.
	kvVec3 delta = kvAdd(kvAdd(kvSub(f->stateB->deltaPosition, f->stateA->deltaPosition), kvSub(f->rB, f->rA)),
						 d->deltaCenter);
	f->length = kvLength(delta);
	f->axis = kvUnitOrZero(delta);
}

// Velocities go back only to states flagged dynamic, so other bodies are not altered by the joint.
static void kvStoreDistanceFrame(const kvDistanceFrame* f)
{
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

void kvWarmStartDistanceJoint(kvJointSim* sim, kvStepContext* context)
{
	const kvDistanceJoint* d = &sim->distanceJoint;
	kvBodyState dummyA, dummyB;
	kvDistanceFrame f;
	kvLoadDistanceFrame(sim, context, &f, &dummyA, &dummyB);
	// One combined impulse suffices because all rows share the axis. The upper limit is
	// subtracted, matching the sign used in the solver, and the accumulators themselves stay
	// unchanged.
	kvApplyAxial(sim, &f, d->impulse + d->lowerImpulse - d->upperImpulse + d->motorImpulse);
	kvStoreDistanceFrame(&f);
}

// Runs either the rigid row alone or spring, limits and motor in that order. Each row reads the
// speed left by the one before through the frame, and the velocities are stored once at the end.
void kvSolveDistanceJoint(kvJointSim* sim, kvStepContext* context, bool useBias)
{
	kvDistanceJoint* d = &sim->distanceJoint;
	kvBodyState dummyA, dummyB;
	kvDistanceFrame f;
	kvLoadDistanceFrame(sim, context, &f, &dummyA, &dummyB);
	kvDistanceRows rows = kvGetDistanceRows(d);
	float axialMass = d->axialMass;
	float h = context->h;

	if (rows.rigid)
	{
		float bias = 0.0f, massScale = 1.0f, impulseScale = 0.0f;
		// Without bias the row only removes axial speed and leaves the length error alone.
		if (useBias)
		{
			bias = sim->constraintSoftness.biasRate * (f.length - d->length);
			massScale = sim->constraintSoftness.massScale;
			impulseScale = sim->constraintSoftness.impulseScale;
		}
		// With axialMass 0.5, a separating speed of 2 and no bias, lambda is -1. Two bodies of
		// inverse mass 1 and no lever arm each change by 1, which brings the speed to 0.
		float lambda = -massScale * axialMass * (kvAxialSpeed(&f) + bias) - impulseScale * d->impulse;
		d->impulse += lambda;
		kvApplyAxial(sim, &f, lambda);
		kvStoreDistanceFrame(&f);
		return;
	}

	if (rows.spring)
	{
		kvSoftness soft = d->springSoftness;
		// The stretch drives the spring whether or not useBias is set: it is the source of the
		// force, not an error to be corrected.
		float c = f.length - d->length;
		float next = d->impulse - soft.massScale * axialMass * (kvAxialSpeed(&f) + soft.biasRate * c) -
					 soft.impulseScale * d->impulse;
		// Force bounds become impulse bounds over one step h. They limit the accumulated total,
		// not the single increment, and an infinite bound leaves its side open.
		float lower = d->lowerSpringForce * h;
		float upper = d->upperSpringForce * h;
		if (next < lower)
		{
			next = lower;
		}
		else if (next > upper)
		{
			next = upper;
		}
		// Only the change is applied, since the velocities already contain the old total. With 3
		// accumulated, 5 wanted and an upper bound of 4, the total becomes 4 and 1 is applied.
		float lambda = next - d->impulse;
		d->impulse = next;
		kvApplyAxial(sim, &f, lambda);
	}

	if (rows.limit)
	{
		float bias, massScale, impulseScale;
		// The lower limit measures the slack above minLength, negative when the joint is too
		// short.
		kvGetJointLimitTerms(sim, f.length - d->minLength, context->inv_h, useBias, &bias, &massScale, &impulseScale);
		float lambda = -massScale * axialMass * (kvAxialSpeed(&f) + bias) - impulseScale * d->lowerImpulse;
		// The total may not drop below zero, so this limit can push the anchors apart but not pull
		// them together. From 0.2, a lambda of -0.5 ends at 0 and applies -0.2.
		float next = kvMaxFloat(d->lowerImpulse + lambda, 0.0f);
		kvApplyAxial(sim, &f, next - d->lowerImpulse);
		d->lowerImpulse = next;

		// The upper limit mirrors the lower one: slack, speed and applied impulse change sign, so
		// its stored impulse is also non-negative. The speed is read anew because the lower row
		// may have changed it.
		kvGetJointLimitTerms(sim, d->maxLength - f.length, context->inv_h, useBias, &bias, &massScale, &impulseScale);
		lambda = -massScale * axialMass * (-kvAxialSpeed(&f) + bias) - impulseScale * d->upperImpulse;
		next = kvMaxFloat(d->upperImpulse + lambda, 0.0f);
		kvApplyAxial(sim, &f, -(next - d->upperImpulse));
		d->upperImpulse = next;
	}

	if (rows.motor)
	{
		// A negative force limit holds nothing.
		float maxImpulse = kvMaxFloat(d->maxMotorForce, 0.0f) * h;
		// Drives the axial speed to motorSpeed, where a positive value lengthens the joint. The
		// total is held within the force limit times h: a force of 100 at h = 0.005 allows
		// impulses from -0.5 to 0.5.
		float next = d->motorImpulse + axialMass * (d->motorSpeed - kvAxialSpeed(&f));
		if (next < -maxImpulse)
		{
			next = -maxImpulse;
		}
		else if (next > maxImpulse)
		{
			next = maxImpulse;
		}
		kvApplyAxial(sim, &f, next - d->motorImpulse);
		d->motorImpulse = next;
	}

	kvStoreDistanceFrame(&f);
}

// Public accessors

static kvDistanceJoint* kvGetDistance(kvJointId jointId, const char* caller)
{
	// For access without a value to check alongside; callers have to handle the null of a failed
	// lookup.
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_distanceJoint, caller);
	return sim != nullptr ? &sim->distanceJoint : nullptr;
}

// Takes a single value, which is why kvDistanceJoint_SetLengthRange tests maxLength itself.
static kvDistanceJoint* kvGetDistanceToSet(kvJointId jointId, float value, const char* caller)
{
	kvJointSim* sim = kvGetJointSimToSet(jointId, kv_distanceJoint, value, caller);
	return sim != nullptr ? &sim->distanceJoint : nullptr;
}

void kvDistanceJoint_SetLength(kvJointId jointId, float length)
{
	// Recorded ahead of the checks, so a call refused below is in the recording as well.
	if (kvRecording* rec = kvGetJointRecorder(jointId)) kvRecWrite_DistanceJointSetLength(rec, jointId, length);
	kvDistanceJoint* d = kvGetDistanceToSet(jointId, length, "kvDistanceJoint_SetLength");
	if (d == nullptr)
	{
		return;
	}
	d->length = kvClampLength(length);
	// Impulses gathered for the old length would push wrongly in the next warm start. The motor
	// impulse does not depend on the length and is kept.
	d->impulse = 0.0f;
	d->lowerImpulse = 0.0f;
	d->upperImpulse = 0.0f;
}

float kvDistanceJoint_GetLength(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.length), __func__);
}

void kvDistanceJoint_EnableLimit(kvJointId jointId, bool enableLimit)
{
	// No impulses are named for clearing here; kvPrepareDistanceJoint zeroes the limit impulses
	// while the limit row is off.
	kvEnableJointFeature(jointId, kv_distanceJoint, KV_JOINT_FIELD(bool, distanceJoint.enableLimit), enableLimit,
						 KV_JOINT_NO_IMPULSES, kvRecWrite_DistanceJointEnableLimit, __func__);
}

bool kvDistanceJoint_IsLimitEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_distanceJoint, KV_JOINT_FIELD(bool, distanceJoint.enableLimit), __func__);
}

void kvDistanceJoint_SetLengthRange(kvJointId jointId, float minLength, float maxLength)
{
	if (kvRecording* rec = kvGetJointRecorder(jointId))
	{
		kvRecWrite_DistanceJointSetLengthRange(rec, jointId, minLength, maxLength);
	}
	const char* caller = "kvDistanceJoint_SetLengthRange";
	kvDistanceJoint* d = kvGetDistanceToSet(jointId, minLength, caller);
	if (d == nullptr)
	{
		return;
	}
	if (kvIsValidFloat(maxLength) == false)
	{
		kvLog("%s: the value is not finite", caller);
		return;
	}
	// Clamped first, then put in order, so arguments of 5 and 2 give a range of 2 to 5. Equal ends
	// make the joint rigid at its length when the limit is on.
	minLength = kvClampLength(minLength);
	maxLength = kvClampLength(maxLength);
	d->minLength = kvMinFloat(minLength, maxLength);
	d->maxLength = kvMaxFloat(minLength, maxLength);
	d->impulse = 0.0f;
	d->lowerImpulse = 0.0f;
	d->upperImpulse = 0.0f;
}

float kvDistanceJoint_GetMinLength(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.minLength), __func__);
}

float kvDistanceJoint_GetMaxLength(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.maxLength), __func__);
}

// Measured from the body transforms now, not from the solver's last frame. Returns 0 for a failed
// lookup, and also while the world is locked.
float kvDistanceJoint_GetCurrentLength(kvJointId jointId)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_distanceJoint, "kvDistanceJoint_GetCurrentLength");
	if (sim == nullptr)
	{
		return 0.0f;
	}
	kvWorld* world = kvGetWorld(jointId.world0);
	if (world->locked)
	{
		return 0.0f;
	}
	kvVec3 pA = kvTransformPoint(kvGetBodyTransform(world, sim->bodyIdA), sim->localFrameA.p);
	kvVec3 pB = kvTransformPoint(kvGetBodyTransform(world, sim->bodyIdB), sim->localFrameB.p);
	return kvLength(kvSub(pB, pA));
}

void kvDistanceJoint_EnableSpring(kvJointId jointId, bool enableSpring)
{
	// The shared impulse survives the switch, so the row taking over starts from what the other
	// had accumulated.
	kvEnableJointFeature(jointId, kv_distanceJoint, KV_JOINT_FIELD(bool, distanceJoint.enableSpring), enableSpring,
						 KV_JOINT_NO_IMPULSES, kvRecWrite_DistanceJointEnableSpring, __func__);
}

bool kvDistanceJoint_IsSpringEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_distanceJoint, KV_JOINT_FIELD(bool, distanceJoint.enableSpring), __func__);
}

void kvDistanceJoint_SetSpringForceRange(kvJointId jointId, float lowerForce, float upperForce)
{
	if (kvRecording* rec = kvGetJointRecorder(jointId))
	{
		kvRecWrite_DistanceJointSetSpringForceRange(rec, jointId, lowerForce, upperForce);
	}
	// Looked up without passing the bounds as a value to check, because infinite bounds are
	// allowed and only NaN is refused.
	kvDistanceJoint* d = kvGetDistance(jointId, "kvDistanceJoint_SetSpringForceRange");
	if (d == nullptr)
	{
		return;
	}
	if (lowerForce != lowerForce || upperForce != upperForce)
	{
		kvLog("kvDistanceJoint_SetSpringForceRange: a bound is NaN");
		return;
	}
	// Stored as given, without ordering the two. The accumulated impulse stays and meets the new
	// bounds when the spring row is next solved.
	d->lowerSpringForce = lowerForce;
	d->upperSpringForce = upperForce;
}

void kvDistanceJoint_GetSpringForceRange(kvJointId jointId, float* lowerForce, float* upperForce)
{
	kvDistanceJoint* d = kvGetDistance(jointId, "kvDistanceJoint_GetSpringForceRange");
	if (d == nullptr)
	{
		return;
	}
	// On any failure both outputs are left untouched.
	if (lowerForce == nullptr || upperForce == nullptr)
	{
		kvLog("kvDistanceJoint_GetSpringForceRange: an output pointer is null");
		return;
	}
	*lowerForce = d->lowerSpringForce;
	*upperForce = d->upperSpringForce;
}

void kvDistanceJoint_SetSpringHertz(kvJointId jointId, float hertz)
{
	// A value of 0 stops the spring row even with the spring enabled. The softness derived from it
	// is refreshed by the next kvPrepareDistanceJoint.
	kvSetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.springHertz), hertz,
					kvRecWrite_DistanceJointSetSpringHertz, __func__);
}

float kvDistanceJoint_GetSpringHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.springHertz), __func__);
}

void kvDistanceJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.springDampingRatio), dampingRatio,
					kvRecWrite_DistanceJointSetSpringDampingRatio, __func__);
}

float kvDistanceJoint_GetSpringDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.springDampingRatio),
						   __func__);
}

void kvDistanceJoint_EnableMotor(kvJointId jointId, bool enableMotor)
{
	// The macro takes two fields and the motor has only one impulse, so it is named twice.
	kvEnableJointFeature(jointId, kv_distanceJoint, KV_JOINT_FIELD(bool, distanceJoint.enableMotor), enableMotor,
						 KV_JOINT_IMPULSES(distanceJoint.motorImpulse, distanceJoint.motorImpulse),
						 kvRecWrite_DistanceJointEnableMotor, __func__);
}

bool kvDistanceJoint_IsMotorEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_distanceJoint, KV_JOINT_FIELD(bool, distanceJoint.enableMotor), __func__);
}

void kvDistanceJoint_SetMotorSpeed(kvJointId jointId, float motorSpeed)
{
	kvSetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.motorSpeed), motorSpeed,
					kvRecWrite_DistanceJointSetMotorSpeed, __func__);
}

float kvDistanceJoint_GetMotorSpeed(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.motorSpeed), __func__);
}

void kvDistanceJoint_SetMaxMotorForce(kvJointId jointId, float force)
{
	// A negative force is treated as zero by the solver, and kvPrepareDistanceJoint drops the
	// stored motor impulse for it.
	kvSetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.maxMotorForce), force,
					kvRecWrite_DistanceJointSetMaxMotorForce, __func__);
}

float kvDistanceJoint_GetMaxMotorForce(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_distanceJoint, KV_JOINT_FIELD(float, distanceJoint.maxMotorForce), __func__);
}

float kvDistanceJoint_GetMotorForce(kvJointId jointId)
{
	kvDistanceJoint* d = kvGetDistance(jointId, "kvDistanceJoint_GetMotorForce");
	if (d == nullptr)
	{
		return 0.0f;
	}
	// The motor's share of kvGetDistanceJointForce as a signed number along the axis, positive
	// when it pushes the anchors apart.
	return kvGetWorld(jointId.world0)->inv_h * d->motorImpulse;
}

// Marks the limits and the rest length by measuring from anchor A along the line to B. With
// coincident anchors the axis is zero and these marks fall on anchor A.
void kvDrawDistanceJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB)
{
	const kvDistanceJoint* d = &sim->distanceJoint;
	void* context = draw->context;
	kvVec3 pA = kvTransformPoint(xfA, sim->localFrameA.p);
	kvVec3 pB = kvTransformPoint(xfB, sim->localFrameB.p);
	kvVec3 axis = kvUnitOrZero(kvSub(pB, pA));

	if (d->minLength < d->maxLength && d->enableLimit)
	{
		kvVec3 pMin = kvMulAdd(pA, d->minLength, axis);
		kvVec3 pMax = kvMulAdd(pA, d->maxLength, axis);
		// Limits near the ends of the usable range are not worth a mark: a minimum up to 0.005 m
		// or a maximum from 100000 m on. The grey range segment needs both marks.
		bool showMin = d->minLength > 0.005f * kv_lengthUnitsPerMeter;
		bool showMax = d->maxLength < 100000.0f * kv_lengthUnitsPerMeter;
		if (showMin)
		{
			draw->DrawPointFcn(pMin, 6.0f, 0x90EE90, context);
		}
		if (showMax)
		{
			draw->DrawPointFcn(pMax, 6.0f, 0xFF0000, context);
		}
		if (showMin && showMax)
		{
			draw->DrawSegmentFcn(pMin, pMax, 0x808080, context);
		}
	}

	draw->DrawSegmentFcn(pA, pB, 0xFFFFFF, context);
	draw->DrawPointFcn(pA, 4.0f, 0xFFFFFF, context);
	draw->DrawPointFcn(pB, 4.0f, 0xFFFFFF, context);

	// The rest length is shown only for a spring that is enabled and has a positive frequency.
	if (d->springHertz > 0.0f && d->enableSpring)
	{
		draw->DrawPointFcn(kvMulAdd(pA, d->length, axis), 4.0f, 0x0000FF, context);
	}
}
