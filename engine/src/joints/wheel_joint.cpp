// Wheel joint: the point-on-line, swing and axle rows are solved with the joint's own softness in
// the biased pass and hard in the relax pass; the suspension and steering springs have their own
// softness, the spin motor and the steering spring their torque limits, and both limits are
// one-sided rows.
#include "joints/wheel_joint.h"
#include "recording/recording.h"

#include "solver/solver.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/base.h"
#include "kelvo/kelvo.h"


// Lets a wheel slide along xA of body A and spin about its own axle zB, with optional steering
// about xA. kvPrepareWheelJoint caches masses and softness and clears the impulses of idle rows;
// warm start and solve then each load a kvWheelFrame, change its velocity copies and store them
// back. Solving goes from motor and springs through the limits to the swing and point-on-line
// rows, so the rows that hold the wheel in place act last. Accumulated impulses in the joint link
// one step to the next and supply the force and torque getters. These three unit vectors are the
// local frame axes.
static const kvVec3 kvWheelX = { 1.0f, 0.0f, 0.0f };
static const kvVec3 kvWheelY = { 0.0f, 1.0f, 0.0f };
static const kvVec3 kvWheelZ = { 0.0f, 0.0f, 1.0f };

// Turn of the axle zB about xA, measured from zA.
static float kvWheelSteeringAngle(kvVec3 yA, kvVec3 zA, kvVec3 zB)
{
	// Turning zA about xA by an angle gives -sin along yA and cos along zA, hence the minus sign.
	// An axle at (0, -0.5, 0.866) in frame A reads as about 0.52 rad, or 30 degrees.
	return kvAtan2(-kvDot(zB, yA), kvDot(zB, zA));
}

// The direction whose dot with the relative angular velocity is the rate of the steering angle.
static kvVec3 kvWheelSteeringAxis(kvVec3 xA, kvVec3 yA, kvVec3 zA, kvVec3 zB)
{
	// The double cross product equals xA minus its part along zB, so spinning about the axle does
	// not change the angle. For zB = (0.6, 0, 0.8) in frame A it is (0.64, 0, -0.48), and dividing
	// by 0.64 gives (1, 0, -0.75). With zB square to xA the result is simply xA.
	float y = kvDot(zB, yA), z = kvDot(zB, zA);
	float sum = y * y + z * z;
	// When the axle lies along xA the steering angle has no meaning. A zero axis results, which in
	// turn gives a zero steering mass in kvPrepareWheelJoint.
	float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
	return kvMulSV(inv, kvCross(zB, kvCross(xA, zB)));
}

kvJointId kvCreateWheelJoint(kvWorldId worldId, const kvWheelJointDef* def)
{
	const char* caller = "kvCreateWheelJoint";
	kvWorld* world = nullptr;
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, caller, &world) == false)
	{
		return kv_nullJointId;
	}
	float values[] = { def->suspensionHertz,	def->suspensionDampingRatio, def->lowerSuspensionLimit,
					   def->upperSuspensionLimit, def->maxSpinTorque,		   def->spinMotorSpeed,
					   def->steeringHertz,		def->steeringDampingRatio,   def->targetSteeringAngle,
					   def->maxSteeringTorque,	def->lowerSteeringLimit,	 def->upperSteeringLimit };
	// The values are checked before kvCreateJoint, so a bad definition leaves no half-made joint
	// in the world.
	for (float value : values)
	{
		if (kvIsValidFloat(value) == false)
		{
			kvLog("%s: a suspension, spin or steering value is not finite", caller);
			return kv_nullJointId;
		}
	}
	kvJoint* joint = nullptr;
	kvJointSim* sim = kvCreateJoint(world, &def->base, kv_wheelJoint, &joint);
	// The accumulated impulses are not set from the definition; this clear is what starts them at
	// zero.
	memset(sim->typeData, 0, sizeof(sim->typeData));
	kvWheelJoint* w = &sim->wheelJoint;
	w->enableSuspension = def->enableSuspension;
	w->suspensionHertz = def->suspensionHertz;
	w->suspensionDampingRatio = def->suspensionDampingRatio;
	w->enableSuspensionLimit = def->enableSuspensionLimit;
	// Limits given the wrong way round would push both ways between them; they are ordered as the
	// setters order them.
	w->lowerSuspensionLimit = kvMinFloat(def->lowerSuspensionLimit, def->upperSuspensionLimit);
	w->upperSuspensionLimit = kvMaxFloat(def->lowerSuspensionLimit, def->upperSuspensionLimit);
	w->enableSpinMotor = def->enableSpinMotor;
	w->maxSpinTorque = def->maxSpinTorque;
	w->spinMotorSpeed = def->spinMotorSpeed;
	w->enableSteering = def->enableSteering;
	w->steeringHertz = def->steeringHertz;
	w->steeringDampingRatio = def->steeringDampingRatio;
	w->targetSteeringAngle = def->targetSteeringAngle;
	w->maxSteeringTorque = def->maxSteeringTorque;
	w->enableSteeringLimit = def->enableSteeringLimit;
	// The steering limits are ordered too: a pair given as 0.5 and -0.5 is stored as -0.5 and 0.5.
	w->lowerSteeringLimit = kvMinFloat(def->lowerSteeringLimit, def->upperSteeringLimit);
	w->upperSteeringLimit = kvMaxFloat(def->lowerSteeringLimit, def->upperSteeringLimit);
	kvJointId jointId = kvMakeJointId(world, joint);
	if (world->recorder) kvRecWriteRet_CreateWheelJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

kvVec3 kvGetWheelJointForce(kvWorld* world, const kvJointSim* sim)
{
	const kvWheelJoint* w = &sim->wheelJoint;
	kvQuat qA = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdA).q, sim->localFrameA.q);
	// The spring and both limits act along the same axis xA, so they add up to one component; the
	// upper limit pushes the other way and is subtracted. The other two components are the
	// point-on-line impulses along yA and zA.
	kvVec3 local = { w->springImpulse + w->lowerImpulse - w->upperImpulse, w->perpImpulse[0], w->perpImpulse[1] };
	return kvMulSV(world->inv_h, kvRotateVector(qA, local));
}

kvVec3 kvGetWheelJointTorque(kvWorld* world, const kvJointSim* sim)
{
	// The spin motor's torque about the axle as it points now.
	kvQuat qB = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdB).q, sim->localFrameB.q);
	return kvMulSV(world->inv_h * sim->wheelJoint.spinImpulse, kvRotateVector(qB, kvWheelZ));
}

float kvGetWheelJointSeparation(kvWorld* world, const kvJointSim* sim)
{
	const kvWheelJoint* w = &sim->wheelJoint;
	kvTransform xfA = kvGetBodyTransform(world, sim->bodyIdA);
	kvTransform xfB = kvGetBodyTransform(world, sim->bodyIdB);
	kvVec3 d = kvSub(kvTransformPoint(xfB, sim->localFrameB.p), kvTransformPoint(xfA, sim->localFrameA.p));
	kvVec3 axis = kvRotateVector(kvMulQuat(xfA.q, sim->localFrameA.q), kvWheelX);
	// The offset between the anchors is split into travel along the suspension axis and distance
	// off it. Travel within the limits is free movement and does not count as separation.
	float t = kvDot(d, axis);
	float off = kvLength(kvMulSub(d, t, axis));
	float beyond = 0.0f;
	if (w->enableSuspensionLimit)
	{
		beyond = t < w->lowerSuspensionLimit ? w->lowerSuspensionLimit - t
											 : (t > w->upperSuspensionLimit ? t - w->upperSuspensionLimit : 0.0f);
	}
	// The two errors are at right angles, so they combine as a length: 0.3 off the axis and 0.4
	// past a limit give 0.5.
	return sqrtf(off * off + beyond * beyond);
}

void kvPrepareWheelJoint(kvJointSim* sim, kvStepContext* context)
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

	kvWheelJoint* w = &sim->wheelJoint;
	kvMatrix3 k = kvAddMM(sim->invIA, sim->invIB);
	// With no usable inverse inertia on either side the motor, steering and swing rows are all
	// skipped; the suspension and point rows still run.
	sim->fixedRotation = kvDeterminant(k) < KV_JOINT_SINGULAR;
	// Only a body in the awake set has a slot that kvGetJointBodyState may look up; -1 stands for
	// any other body.
	w->indexA = bodyA->setIndex == kv_awakeSet ? bodyA->localIndex : -1;
	w->indexB = bodyB->setIndex == kv_awakeSet ? bodyB->localIndex : -1;

	kvQuat qA = simA->transform.q;
	kvQuat qB = simB->transform.q;
	w->frameA.q = kvMulQuat(qA, sim->localFrameA.q);
	// Anchors are kept relative to the mass centres, and deltaCenter holds the gap between those
	// centres. kvLoadWheelFrame rebuilds the current offset from these and the movement since
	// prepare.
	w->frameA.p = kvRotateVector(qA, kvSub(sim->localFrameA.p, simA->localCenter));
	w->frameB.q = kvMulQuat(qB, sim->localFrameB.q);
	w->frameB.p = kvRotateVector(qB, kvSub(sim->localFrameB.p, simB->localCenter));
	w->deltaCenter = kvSub(simB->center, simA->center);

	kvVec3 xA = kvRotateVector(w->frameA.q, kvWheelX);
	kvVec3 yA = kvRotateVector(w->frameA.q, kvWheelY);
	kvVec3 zA = kvRotateVector(w->frameA.q, kvWheelZ);
	kvVec3 zB = kvRotateVector(w->frameB.q, kvWheelZ);
	kvVec3 crA = kvCross(w->frameA.p, xA);
	kvVec3 crB = kvCross(w->frameB.p, xA);
	float axial = sim->invMassA + sim->invMassB + kvDot(crA, kvMulMV(sim->invIA, crA)) +
				  kvDot(crB, kvMulMV(sim->invIB, crB));
	w->axialMass = axial > 0.0f ? 1.0f / axial : 0.0f;
	// Derived on each prepare, so a setter that changes hertz or damping needs no extra work of
	// its own.
	w->suspensionSoftness = kvMakeJointSoftness(w->suspensionHertz, w->suspensionDampingRatio, context->h);
	w->steeringSoftness = kvMakeJointSoftness(w->steeringHertz, w->steeringDampingRatio, context->h);
	float spin = kvDot(zB, kvMulMV(k, zB));
	// The inverse of the angular response about the axle. A response of zero gives a mass of zero,
	// so the row applies nothing instead of dividing by zero.
	w->spinMass = spin > 0.0f ? 1.0f / spin : 0.0f;
	kvVec3 s = kvWheelSteeringAxis(xA, yA, zA, zB);
	float steering = kvDot(s, kvMulMV(k, s));
	w->steeringMass = steering > 0.0f ? 1.0f / steering : 0.0f;

	if (world->enableWarmStarting == false)
	{
		w->perpImpulse[0] = w->perpImpulse[1] = 0.0f;
		w->swingImpulse[0] = w->swingImpulse[1] = 0.0f;
		w->spinImpulse = 0.0f;
		w->springImpulse = 0.0f;
		w->lowerImpulse = w->upperImpulse = 0.0f;
		w->steeringImpulse = 0.0f;
		w->lowerSteeringImpulse = w->upperSteeringImpulse = 0.0f;
	}
	// A row switched off keeps no impulse, so warm starting does not push with it.
	bool turns = sim->fixedRotation == false;
	if (turns == false)
	{
		w->swingImpulse[0] = w->swingImpulse[1] = 0.0f;
	}
	// The negated comparison takes in zero, negative and NaN torque limits alike. Without this
	// clear, the old motor impulse would be applied once more by the warm start.
	if (turns == false || w->enableSpinMotor == false || !(w->maxSpinTorque > 0.0f))
	{
		w->spinImpulse = 0.0f;
	}
	if (w->enableSuspension == false || w->suspensionHertz == 0.0f)
	{
		w->springImpulse = 0.0f;
	}
	if (w->enableSuspensionLimit == false)
	{
		w->lowerImpulse = w->upperImpulse = 0.0f;
	}
	// Steering needs bodies that can turn. The steering limit depends on the steering switch as
	// well, matching kvSolveWheelJoint, where the limit rows sit inside the steering block.
	bool steers = turns && w->enableSteering;
	if (steers == false || w->steeringHertz == 0.0f || !(w->maxSteeringTorque > 0.0f))
	{
		w->steeringImpulse = 0.0f;
	}
	if (steers == false || w->enableSteeringLimit == false)
	{
		w->lowerSteeringImpulse = w->upperSteeringImpulse = 0.0f;
	}
}

// The current wheel geometry and the velocity solver's copies of the two bodies.
typedef struct kvWheelFrame
{
	// These point at the solver's states or at the caller's dummies, so the dummies must live
	// until kvStoreWheelFrame has run.
	kvBodyState* stateA;
	kvBodyState* stateB;
	// The rows read and write these copies in turn, each seeing what the one before it did; the
	// bodies change only at the store.
	kvVec3 vA, wA, vB, wB;
	// rA + d: body A's lever arm to frame B's origin.
	kvVec3 rAd;
	kvVec3 rB;
	// From frame A's origin to frame B's origin, in world axes.
	kvVec3 d;
	kvVec3 xA, yA, zA, zB;
	// Rotation of frame B as seen from frame A. Its x and y parts are zero when the only turn is
	// about the axle, so they serve as the swing errors without steering.
	kvQuat qrel;
	// Swing Jacobians without steering; the axle row and the steering axis with it.
	kvVec3 j1, j2;
	// n is square to both the axle and xA, and its dot with the relative spin is the rate of zB
	// dot xA.
	kvVec3 n, s;
	// Suspension travel: the part of d along xA, compared with the limits and pulled towards zero
	// by the spring.
	float translation;
} kvWheelFrame;

static void kvLoadWheelFrame(kvJointSim* sim, kvStepContext* context, kvWheelFrame* f, kvBodyState* dummyA,
							 kvBodyState* dummyB)
{
	const kvWheelJoint* w = &sim->wheelJoint;
	f->stateA = kvGetJointBodyState(context, w->indexA, dummyA);
	f->stateB = kvGetJointBodyState(context, w->indexB, dummyB);
	f->vA = f->stateA->linearVelocity;
	f->wA = f->stateA->angularVelocity;
	f->vB = f->stateB->linearVelocity;
	f->wB = f->stateB->angularVelocity;
	kvVec3 rA = kvRotateVector(f->stateA->deltaRotation, w->frameA.p);
	f->rB = kvRotateVector(f->stateB->deltaRotation, w->frameB.p);
	kvQuat qA = kvMulQuat(f->stateA->deltaRotation, w->frameA.q);
	kvQuat qB = kvMulQuat(f->stateB->deltaRotation, w->frameB.q);
	// Both signs of a quaternion give the same rotation. Putting the two in the same half makes w
	// of the relative rotation non-negative, so the swing errors x and y have the sign of the
	// shorter turn.
	if (qA.x * qB.x + qA.y * qB.y + qA.z * qB.z + qA.w * qB.w < 0.0f)
	{
		qB = kvQuat{ -qB.x, -qB.y, -qB.z, -qB.w };
	}
	f->xA = kvRotateVector(qA, kvWheelX);
	f->yA = kvRotateVector(qA, kvWheelY);
	f->zA = kvRotateVector(qA, kvWheelZ);
	f->zB = kvRotateVector(qB, kvWheelZ);
	// The offset is built from movement since prepare plus the stored centre gap, so no large
	// world positions are subtracted here.
	f->d = kvAdd(kvAdd(kvSub(f->stateB->deltaPosition, f->stateA->deltaPosition), w->deltaCenter), kvSub(f->rB, rA));
	f->rAd = kvAdd(rA, f->d);
	f->translation = kvDot(f->xA, f->d);

	kvQuat q = kvInvMulQuat(qA, qB);
	f->qrel = q;
	kvVec3 v = { q.x, q.y, q.z };
	// The dot of j1 with the relative angular velocity is the rate of qrel.x, and j2 does the same
	// for qrel.y. The half comes from the quaternion derivative: with the frames aligned, j1 is
	// half of xA.
	f->j1 = kvMulSV(0.5f, kvRotateVector(qA, kvAdd(kvMulSV(q.w, kvWheelX), kvCross(v, kvWheelX))));
	f->j2 = kvMulSV(0.5f, kvRotateVector(qA, kvAdd(kvMulSV(q.w, kvWheelY), kvCross(v, kvWheelY))));
	f->n = kvCross(f->zB, f->xA);
	f->s = kvWheelSteeringAxis(f->xA, f->yA, f->zA, f->zB);
}

static void kvStoreWheelFrame(const kvWheelFrame* f)
{
	// Velocities are written back for dynamic bodies only, so a static or kinematic body keeps its
	// own motion whatever the rows worked out.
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

void kvWarmStartWheelJoint(kvJointSim* sim, kvStepContext* context)
{
	const kvWheelJoint* w = &sim->wheelJoint;
	kvBodyState dummyA, dummyB;
	kvWheelFrame f;
	kvLoadWheelFrame(sim, context, &f, &dummyA, &dummyB);
	// The axial sum has the same signs as in kvGetWheelJointForce. The limits store non-negative
	// amounts, so the upper one has to be subtracted.
	float axialImpulse = w->springImpulse + w->lowerImpulse - w->upperImpulse;
	kvVec3 p = kvMulSV(axialImpulse, f.xA);
	p = kvMulAdd(p, w->perpImpulse[0], f.yA);
	p = kvMulAdd(p, w->perpImpulse[1], f.zA);
	kvVec3 l = kvMulSV(w->spinImpulse, f.zB);
	// The swing impulses belong to different axes in the two modes: one row along n with steering,
	// two rows along j1 and j2 without it. This choice must match the one in kvSolveWheelJoint.
	if (w->enableSteering)
	{
		l = kvMulAdd(l, w->swingImpulse[0], f.n);
		l = kvMulAdd(l, w->steeringImpulse + w->lowerSteeringImpulse - w->upperSteeringImpulse, f.s);
	}
	else
	{
		l = kvMulAdd(l, w->swingImpulse[0], f.j1);
		l = kvMulAdd(l, w->swingImpulse[1], f.j2);
	}
	f.vA = kvMulSub(f.vA, sim->invMassA, p);
	// Body A's lever arm runs to frame B's origin, as in the solve, because the sliding axis turns
	// with A and the force acts where the wheel is.
	f.wA = kvSub(f.wA, kvMulMV(sim->invIA, kvAdd(kvCross(f.rAd, p), l)));
	f.vB = kvMulAdd(f.vB, sim->invMassB, p);
	f.wB = kvAdd(f.wB, kvMulMV(sim->invIB, kvAdd(kvCross(f.rB, p), l)));
	kvStoreWheelFrame(&f);
}

static float kvWheelAxialSpeed(const kvWheelFrame* f)
{
	// The rate of the travel. The arm rA + d on body A also accounts for xA turning with A, which
	// moves the measured distance even when the wheel centre stands still.
	return kvDot(f->xA, kvSub(f->vB, f->vA)) + kvDot(kvCross(f->rB, f->xA), f->wB) -
		   kvDot(kvCross(f->rAd, f->xA), f->wA);
}

static void kvApplyWheelAxial(const kvJointSim* sim, kvWheelFrame* f, float impulse)
{
	// Uses the same arms as kvWheelAxialSpeed. If the two differed, an impulse would not change
	// the speed the way its row expects.
	f->vA = kvMulSub(f->vA, sim->invMassA * impulse, f->xA);
	f->wA = kvSub(f->wA, kvMulMV(sim->invIA, kvMulSV(impulse, kvCross(f->rAd, f->xA))));
	f->vB = kvMulAdd(f->vB, sim->invMassB * impulse, f->xA);
	f->wB = kvAdd(f->wB, kvMulMV(sim->invIB, kvMulSV(impulse, kvCross(f->rB, f->xA))));
}

static void kvApplyWheelAngular(const kvJointSim* sim, kvWheelFrame* f, kvVec3 impulse)
{
	f->wA = kvSub(f->wA, kvMulMV(sim->invIA, impulse));
	f->wB = kvAdd(f->wB, kvMulMV(sim->invIB, impulse));
}

// One-sided update of a limit row's accumulated impulse; the raw impulse applied.
static float kvWheelLimitRow(float mass, float cdot, float bias, float massScale, float impulseScale,
							 float* accumulated)
{
	// The sum is clamped, not the single step, so a later pass can take back an earlier push. With
	// mass 2, plain scales, no bias and 0.2 stored, a speed of -0.5 adds 1.0. A speed of +0.5 asks
	// for -1.0 but only the stored 0.2 is returned, leaving zero.
	float impulse = -mass * massScale * (cdot + bias) - impulseScale * *accumulated;
	float next = kvMaxFloat(*accumulated + impulse, 0.0f);
	impulse = next - *accumulated;
	*accumulated = next;
	return impulse;
}

void kvSolveWheelJoint(kvJointSim* sim, kvStepContext* context, bool useBias)
{
	kvWheelJoint* w = &sim->wheelJoint;
	kvBodyState dummyA, dummyB;
	kvWheelFrame f;
	kvLoadWheelFrame(sim, context, &f, &dummyA, &dummyB);
	float mA = sim->invMassA, mB = sim->invMassB;
	kvMatrix3 iA = sim->invIA, iB = sim->invIB;
	// The swing rows build their effective masses from this in every pass, as their axes move with
	// the bodies. Spin, steering and axial masses come ready from prepare.
	kvMatrix3 k = kvAddMM(iA, iB);
	float h = context->h;
	bool turns = sim->fixedRotation == false;
	// Taken once for the whole pass: the rows below change velocities, not rotations, so the angle
	// stays valid for the spring and both limits.
	float angle = kvWheelSteeringAngle(f.yA, f.zA, f.zB);

	if (w->enableSpinMotor && turns)
	{
		// A negative torque limit drives nothing.
		float maxImpulse = kvMaxFloat(w->maxSpinTorque, 0.0f) * h;
		float cdot = kvDot(kvSub(f.wB, f.wA), f.zB) - w->spinMotorSpeed;
		// The total over the step is clamped, and just the difference is applied. With a torque
		// limit of 30 and h of 1/60 the bound is 0.5, so a total of 0.4 that wants 0.3 more gets
		// 0.1.
		float next = kvClampFloat(w->spinImpulse - w->spinMass * cdot, -maxImpulse, maxImpulse);
		float impulse = next - w->spinImpulse;
		w->spinImpulse = next;
		kvApplyWheelAngular(sim, &f, kvMulSV(impulse, f.zB));
	}

	if (w->enableSuspension)
	{
		kvSoftness soft = w->suspensionSoftness;
		// A spring towards zero travel: speed and scaled displacement are opposed together, and
		// the last term lets go of part of the stored impulse. The spring runs in both passes, so
		// useBias is not consulted.
		float impulse = -soft.massScale * w->axialMass * (kvWheelAxialSpeed(&f) + soft.biasRate * f.translation) -
						soft.impulseScale * w->springImpulse;
		w->springImpulse += impulse;
		kvApplyWheelAxial(sim, &f, impulse);
	}

	if (w->enableSteering && turns)
	{
		kvSoftness soft = w->steeringSoftness;
		float maxImpulse = kvMaxFloat(w->maxSteeringTorque, 0.0f) * h;
		float cdot = kvDot(kvSub(f.wB, f.wA), f.s);
		// The error is positive when the wheel is turned beyond the target, which gives a negative
		// impulse about s.
		float c = angle - w->targetSteeringAngle;
		float impulse = -soft.massScale * w->steeringMass * (cdot + soft.biasRate * c) -
						soft.impulseScale * w->steeringImpulse;
		float next = kvClampFloat(w->steeringImpulse + impulse, -maxImpulse, maxImpulse);
		// After clamping, the impulse has to be recomputed; applying the unclamped one would put
		// more into the bodies than the accumulator records.
		impulse = next - w->steeringImpulse;
		w->steeringImpulse = next;
		kvApplyWheelAngular(sim, &f, kvMulSV(impulse, f.s));

		if (w->enableSteeringLimit)
		{
			float bias, massScale, impulseScale;
			// The limit is given as a distance that is positive inside the range. The speed is
			// read again from f because the steering spring has just changed it.
			kvGetJointLimitTerms(sim, angle - w->lowerSteeringLimit, context->inv_h, useBias,
								 &bias, &massScale, &impulseScale);
			impulse = kvWheelLimitRow(w->steeringMass, kvDot(kvSub(f.wB, f.wA), f.s), bias, massScale, impulseScale,
									  &w->lowerSteeringImpulse);
			kvApplyWheelAngular(sim, &f, kvMulSV(impulse, f.s));

			kvGetJointLimitTerms(sim, w->upperSteeringLimit - angle, context->inv_h, useBias,
								 &bias, &massScale, &impulseScale);
			// The upper limit is the mirror image: the relative velocity is taken as A minus B and
			// the result is applied with a minus sign, so the stored impulse stays non-negative.
			impulse = kvWheelLimitRow(w->steeringMass, kvDot(kvSub(f.wA, f.wB), f.s), bias, massScale, impulseScale,
									  &w->upperSteeringImpulse);
			kvApplyWheelAngular(sim, &f, kvMulSV(-impulse, f.s));
		}
	}

	if (w->enableSuspensionLimit)
	{
		float bias, massScale, impulseScale;
		// Travel below the lower limit makes this distance negative. The row can only push the
		// wheel towards larger travel.
		kvGetJointLimitTerms(sim, f.translation - w->lowerSuspensionLimit, context->inv_h, useBias, &bias, &massScale,
						 &impulseScale);
		float impulse =
			kvWheelLimitRow(w->axialMass, kvWheelAxialSpeed(&f), bias, massScale, impulseScale, &w->lowerImpulse);
		kvApplyWheelAxial(sim, &f, impulse);

		// With an upper limit of 0.2 and travel of 0.25 the distance is -0.05. Speed and impulse
		// are both negated, so the one-sided helper serves this side too.
		kvGetJointLimitTerms(sim, w->upperSuspensionLimit - f.translation, context->inv_h, useBias, &bias, &massScale,
						 &impulseScale);
		impulse = kvWheelLimitRow(w->axialMass, -kvWheelAxialSpeed(&f), bias, massScale, impulseScale,
								  &w->upperImpulse);
		kvApplyWheelAxial(sim, &f, -impulse);
	}

	if (turns)
	{
		// Plain scales make the relax pass remove the remaining velocity exactly; the biased pass
		// replaces them with the joint's own softness and also corrects position.
		float massScale = 1.0f, impulseScale = 0.0f;
		if (useBias)
		{
			massScale = sim->constraintSoftness.massScale;
			impulseScale = sim->constraintSoftness.impulseScale;
		}
		float biasRate = useBias ? sim->constraintSoftness.biasRate : 0.0f;
		// Read after the motor, spring and limit rows, so the swing rows also undo any tilt those
		// have caused.
		kvVec3 dw = kvSub(f.wB, f.wA);
		if (w->enableSteering)
		{
			// With steering, one condition is left: the axle must stay square to the suspension
			// axis, so the error is zB dot xA. Turning about xA and spinning about zB both remain
			// free.
			float bias = biasRate * kvDot(f.zB, f.xA);
			float kn = kvDot(f.n, kvMulMV(k, f.n));
			float mass = kn > 0.0f ? 1.0f / kn : 0.0f;
			float impulse = -massScale * mass * (kvDot(f.n, dw) + bias) - impulseScale * w->swingImpulse[0];
			w->swingImpulse[0] += impulse;
			kvApplyWheelAngular(sim, &f, kvMulSV(impulse, f.n));
		}
		else
		{
			float k11 = kvDot(f.j1, kvMulMV(k, f.j1));
			float k22 = kvDot(f.j2, kvMulMV(k, f.j2));
			float k12 = kvDot(f.j1, kvMulMV(k, f.j2));
			// The two swing rows affect each other through k12, so they are solved together. With
			// k11 = k22 = 2, k12 = 1 and r = (1, 0), det is 3 and the answer is (2/3, -1/3), which
			// removes the first error without creating a second.
			float det = k11 * k22 - k12 * k12;
			float r1 = kvDot(f.j1, dw) + biasRate * f.qrel.x;
			float r2 = kvDot(f.j2, dw) + biasRate * f.qrel.y;
			float x1 = 0.0f, x2 = 0.0f;
			// A determinant at or below the threshold leaves x1 and x2 at zero, which avoids a
			// division by almost nothing.
			if (det > KV_JOINT_SINGULAR)
			{
				float invDet = 1.0f / det;
				x1 = invDet * (k22 * r1 - k12 * r2);
				x2 = invDet * (k11 * r2 - k12 * r1);
			}
			float impulse1 = -massScale * x1 - impulseScale * w->swingImpulse[0];
			float impulse2 = -massScale * x2 - impulseScale * w->swingImpulse[1];
			w->swingImpulse[0] += impulse1;
			w->swingImpulse[1] += impulse2;
			kvApplyWheelAngular(sim, &f, kvAdd(kvMulSV(impulse1, f.j1), kvMulSV(impulse2, f.j2)));
		}
	}

	{
		// Lever arms for the two directions across the suspension axis; both bodies are pushed at
		// frame B's origin.
		kvVec3 a1 = kvCross(f.rAd, f.yA), a2 = kvCross(f.rAd, f.zA);
		kvVec3 b1 = kvCross(f.rB, f.yA), b2 = kvCross(f.rB, f.zA);
		float k11 = mA + mB + kvDot(a1, kvMulMV(iA, a1)) + kvDot(b1, kvMulMV(iB, b1));
		float k22 = mA + mB + kvDot(a2, kvMulMV(iA, a2)) + kvDot(b2, kvMulMV(iB, b2));
		float k12 = kvDot(a1, kvMulMV(iA, a2)) + kvDot(b1, kvMulMV(iB, b2));
		// Velocity of the wheel anchor relative to the point of body A that lies there now. Its yA
		// and zA parts must vanish; the xA part is the free suspension travel.
		kvVec3 dv = kvSub(kvAdd(f.vB, kvCross(f.wB, f.rB)), kvAdd(f.vA, kvCross(f.wA, f.rAd)));
		float bias1 = 0.0f, bias2 = 0.0f, massScale = 1.0f, impulseScale = 0.0f;
		if (useBias)
		{
			// The errors are the parts of d across the axis. Nothing is done about the part along
			// xA, which is left to the spring and limits.
			bias1 = sim->constraintSoftness.biasRate * kvDot(f.yA, f.d);
			bias2 = sim->constraintSoftness.biasRate * kvDot(f.zA, f.d);
			massScale = sim->constraintSoftness.massScale;
			impulseScale = sim->constraintSoftness.impulseScale;
		}
		float det = k11 * k22 - k12 * k12;
		float x1 = 0.0f, x2 = 0.0f;
		if (det > KV_JOINT_SINGULAR)
		{
			float invDet = 1.0f / det;
			float r1 = kvDot(f.yA, dv) + bias1, r2 = kvDot(f.zA, dv) + bias2;
			x1 = invDet * (k22 * r1 - k12 * r2);
			x2 = invDet * (k11 * r2 - k12 * r1);
		}
		// As with swing, x1 and x2 are the solved pair and the stored impulses decay by
		// impulseScale. These sums are not clamped, because the rows have to hold in both
		// directions.
		float impulse1 = -massScale * x1 - impulseScale * w->perpImpulse[0];
		float impulse2 = -massScale * x2 - impulseScale * w->perpImpulse[1];
		w->perpImpulse[0] += impulse1;
		w->perpImpulse[1] += impulse2;
		kvVec3 p = kvAdd(kvMulSV(impulse1, f.yA), kvMulSV(impulse2, f.zA));
		f.vA = kvMulSub(f.vA, mA, p);
		f.wA = kvSub(f.wA, kvMulMV(iA, kvCross(f.rAd, p)));
		f.vB = kvMulAdd(f.vB, mB, p);
		f.wB = kvAdd(f.wB, kvMulMV(iB, kvCross(f.rB, p)));
	}

	kvStoreWheelFrame(&f);
}

// Public accessors

static kvWheelJoint* kvGetWheel(kvJointId jointId, const char* caller)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_wheelJoint, caller);
	// The null check matters: taking the member's address from a null sim would give a pointer
	// that no longer compares equal to null.
	return sim != nullptr ? &sim->wheelJoint : nullptr;
}

void kvWheelJoint_SetSuspensionHertz(kvJointId jointId, float hertz)
{
	// The recording function is handed over with the field, so the shared setter has what it needs
	// to log the call under the right operation.
	kvSetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.suspensionHertz), hertz,
					kvRecWrite_WheelJointSetSuspensionHertz, __func__);
}

float kvWheelJoint_GetSuspensionHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.suspensionHertz), __func__);
}

void kvWheelJoint_SetSuspensionDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.suspensionDampingRatio), dampingRatio,
					kvRecWrite_WheelJointSetSuspensionDampingRatio, __func__);
}

float kvWheelJoint_GetSuspensionDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.suspensionDampingRatio), __func__);
}

void kvWheelJoint_SetSpinMotorSpeed(kvJointId jointId, float speed)
{
	kvSetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.spinMotorSpeed), speed,
					kvRecWrite_WheelJointSetSpinMotorSpeed, __func__);
}

float kvWheelJoint_GetSpinMotorSpeed(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.spinMotorSpeed), __func__);
}

void kvWheelJoint_SetMaxSpinTorque(kvJointId jointId, float torque)
{
	kvSetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.maxSpinTorque), torque,
					kvRecWrite_WheelJointSetMaxSpinTorque, __func__);
}

float kvWheelJoint_GetMaxSpinTorque(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.maxSpinTorque), __func__);
}

void kvWheelJoint_SetSteeringHertz(kvJointId jointId, float hertz)
{
	kvSetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.steeringHertz), hertz,
					kvRecWrite_WheelJointSetSteeringHertz, __func__);
}

float kvWheelJoint_GetSteeringHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.steeringHertz), __func__);
}

void kvWheelJoint_SetSteeringDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.steeringDampingRatio), dampingRatio,
					kvRecWrite_WheelJointSetSteeringDampingRatio, __func__);
}

float kvWheelJoint_GetSteeringDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.steeringDampingRatio), __func__);
}

void kvWheelJoint_SetMaxSteeringTorque(kvJointId jointId, float torque)
{
	kvSetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.maxSteeringTorque), torque,
					kvRecWrite_WheelJointSetMaxSteeringTorque, __func__);
}

float kvWheelJoint_GetMaxSteeringTorque(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.maxSteeringTorque), __func__);
}

void kvWheelJoint_SetTargetSteeringAngle(kvJointId jointId, float angle)
{
	// The target is only stored. The steering spring compares it with the current angle in every
	// solve, so the wheel moves there under the torque limit instead of jumping.
	kvSetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.targetSteeringAngle), angle,
					kvRecWrite_WheelJointSetTargetSteeringAngle, __func__);
}

float kvWheelJoint_GetTargetSteeringAngle(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.targetSteeringAngle), __func__);
}

void kvWheelJoint_EnableSuspension(kvJointId jointId, bool flag)
{
	// The spring has one accumulator, so it fills both impulse slots; the limit switches use the
	// slots for their lower and upper rows.
	kvEnableJointFeature(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSuspension), flag,
						 KV_JOINT_IMPULSES(wheelJoint.springImpulse, wheelJoint.springImpulse),
						 kvRecWrite_WheelJointEnableSuspension, __func__);
}

bool kvWheelJoint_IsSuspensionEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSuspension), __func__);
}

void kvWheelJoint_EnableSuspensionLimit(kvJointId jointId, bool flag)
{
	kvEnableJointFeature(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSuspensionLimit), flag,
						 KV_JOINT_IMPULSES(wheelJoint.lowerImpulse, wheelJoint.upperImpulse),
						 kvRecWrite_WheelJointEnableSuspensionLimit, __func__);
}

bool kvWheelJoint_IsSuspensionLimitEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSuspensionLimit), __func__);
}

// Two finite limits from outside, ordered; false and one log line otherwise.
static bool kvGetWheelLimits(float* lower, float* upper, const char* caller)
{
	// Both values are tested before either is changed, so on failure the caller's pair is as it
	// was.
	if (kvIsValidFloat(*lower) == false || kvIsValidFloat(*upper) == false)
	{
		kvLog("%s: a limit is not finite", caller);
		return false;
	}
	float a = *lower, b = *upper;
	*lower = kvMinFloat(a, b);
	*upper = kvMaxFloat(a, b);
	return true;
}

void kvWheelJoint_SetSuspensionLimits(kvJointId jointId, float lower, float upper)
{
	// The call is recorded with the arguments as given, before they are checked or ordered, so the
	// record also covers calls that are then rejected.
	if (kvRecording* rec = kvGetJointRecorder(jointId))
	{
		kvRecWrite_WheelJointSetSuspensionLimits(rec, jointId, lower, upper);
	}
	const char* caller = "kvWheelJoint_SetSuspensionLimits";
	kvWheelJoint* w = kvGetWheel(jointId, caller);
	if (w == nullptr || kvGetWheelLimits(&lower, &upper, caller) == false)
	{
		return;
	}
	// Setting the same limits again returns early and keeps the stored impulses, so a caller may
	// do this every frame without losing the warm start.
	if (lower == w->lowerSuspensionLimit && upper == w->upperSuspensionLimit)
	{
		return;
	}
	// The impulses were built up against the old stops. Kept, they would push the wheel at the
	// next warm start even if the new range leaves it free.
	w->lowerImpulse = w->upperImpulse = 0.0f;
	w->lowerSuspensionLimit = lower;
	w->upperSuspensionLimit = upper;
}

float kvWheelJoint_GetLowerSuspensionLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.lowerSuspensionLimit), __func__);
}

float kvWheelJoint_GetUpperSuspensionLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.upperSuspensionLimit), __func__);
}

void kvWheelJoint_EnableSpinMotor(kvJointId jointId, bool flag)
{
	kvEnableJointFeature(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSpinMotor), flag,
						 KV_JOINT_IMPULSES(wheelJoint.spinImpulse, wheelJoint.spinImpulse),
						 kvRecWrite_WheelJointEnableSpinMotor, __func__);
}

bool kvWheelJoint_IsSpinMotorEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSpinMotor), __func__);
}

float kvWheelJoint_GetSpinSpeed(kvJointId jointId)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_wheelJoint, "kvWheelJoint_GetSpinSpeed");
	if (sim == nullptr)
	{
		return 0.0f;
	}
	kvWorld* world = kvGetWorld(jointId.world0);
	// A locked world gives zero, the same answer as a failed id check, so callers cannot tell
	// either from a wheel at rest.
	if (world->locked)
	{
		return 0.0f;
	}
	const kvBodyState* stateA = kvGetBodyState(world, world->bodies.data + sim->bodyIdA);
	const kvBodyState* stateB = kvGetBodyState(world, world->bodies.data + sim->bodyIdB);
	// A body with no solver state counts as not turning, so the result is then the other body's
	// spin alone.
	kvVec3 wA = stateA != nullptr ? stateA->angularVelocity : kvVec3_zero;
	kvVec3 wB = stateB != nullptr ? stateB->angularVelocity : kvVec3_zero;
	kvQuat qB = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdB).q, sim->localFrameB.q);
	// Measured about the axle as it points now and relative to body A, the same quantity the spin
	// motor drives towards spinMotorSpeed.
	return kvDot(kvSub(wB, wA), kvRotateVector(qB, kvWheelZ));
}

float kvWheelJoint_GetSpinTorque(kvJointId jointId)
{
	kvWheelJoint* w = kvGetWheel(jointId, "kvWheelJoint_GetSpinTorque");
	// The world is looked up only after the joint check has passed, so a failed id returns zero
	// without using its world index.
	return w != nullptr ? kvGetWorld(jointId.world0)->inv_h * w->spinImpulse : 0.0f;
}

// The swing rows change meaning with the switch, so their impulses start again.
void kvWheelJoint_EnableSteering(kvJointId jointId, bool flag)
{
	kvEnableJointFeature(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSteering), flag,
						 KV_JOINT_IMPULSES(wheelJoint.swingImpulse, wheelJoint.swingImpulse),
						 kvRecWrite_WheelJointEnableSteering, __func__);
}

bool kvWheelJoint_IsSteeringEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSteering), __func__);
}

void kvWheelJoint_EnableSteeringLimit(kvJointId jointId, bool flag)
{
	kvEnableJointFeature(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSteeringLimit), flag,
						 KV_JOINT_IMPULSES(wheelJoint.lowerSteeringImpulse, wheelJoint.upperSteeringImpulse),
						 kvRecWrite_WheelJointEnableSteeringLimit, __func__);
}

bool kvWheelJoint_IsSteeringLimitEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_wheelJoint, KV_JOINT_FIELD(bool, wheelJoint.enableSteeringLimit), __func__);
}

void kvWheelJoint_SetSteeringLimits(kvJointId jointId, float lower, float upper)
{
	// The raw limits are recorded ahead of the checks, in the same order as in
	// kvWheelJoint_SetSuspensionLimits.
	if (kvRecording* rec = kvGetJointRecorder(jointId))
	{
		kvRecWrite_WheelJointSetSteeringLimits(rec, jointId, lower, upper);
	}
	const char* caller = "kvWheelJoint_SetSteeringLimits";
	kvWheelJoint* w = kvGetWheel(jointId, caller);
	if (w == nullptr || kvGetWheelLimits(&lower, &upper, caller) == false)
	{
		return;
	}
	w->lowerSteeringLimit = lower;
	w->upperSteeringLimit = upper;
}

float kvWheelJoint_GetLowerSteeringLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.lowerSteeringLimit), __func__);
}

float kvWheelJoint_GetUpperSteeringLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_wheelJoint, KV_JOINT_FIELD(float, wheelJoint.upperSteeringLimit), __func__);
}

float kvWheelJoint_GetSteeringAngle(kvJointId jointId)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_wheelJoint, "kvWheelJoint_GetSteeringAngle");
	if (sim == nullptr)
	{
		return 0.0f;
	}
	kvWorld* world = kvGetWorld(jointId.world0);
	if (world->locked)
	{
		return 0.0f;
	}
	// Built from the current body transforms, not from the frames cached at prepare, so it also
	// reflects movement since then.
	kvQuat qA = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdA).q, sim->localFrameA.q);
	kvQuat qB = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdB).q, sim->localFrameB.q);
	return kvWheelSteeringAngle(kvRotateVector(qA, kvWheelY), kvRotateVector(qA, kvWheelZ),
								kvRotateVector(qB, kvWheelZ));
}

float kvWheelJoint_GetSteeringTorque(kvJointId jointId)
{
	kvWheelJoint* w = kvGetWheel(jointId, "kvWheelJoint_GetSteeringTorque");
	// Covers the steering spring's impulse alone; the limit rows keep theirs in separate
	// accumulators.
	return w != nullptr ? kvGetWorld(jointId.world0)->inv_h * w->steeringImpulse : 0.0f;
}

void kvDrawWheelJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
					  float drawSize)
{
	const kvWheelJoint* joint = &sim->wheelJoint;
	void* context = draw->context;
	kvVec3 pA = kvTransformPoint(xfA, sim->localFrameA.p);
	kvQuat qA = kvMulQuat(xfA.q, sim->localFrameA.q);
	kvVec3 pB = kvTransformPoint(xfB, sim->localFrameB.p);
	kvQuat qB = kvMulQuat(xfB.q, sim->localFrameB.q);
	kvVec3 xA = kvRotateVector(qA, kvWheelX);
	kvVec3 yA = kvRotateVector(qA, kvWheelY);
	kvVec3 zB = kvRotateVector(qB, kvWheelZ);

	draw->DrawSegmentFcn(pA, pB, 0x0000FF, context);

	if (joint->enableSuspensionLimit)
	{
		// The limits are distances along xA from frame A's origin, so the drawn segment is the
		// allowed travel, with a green tick at the lower end and a red one at the upper.
		kvVec3 lower = kvMulAdd(pA, joint->lowerSuspensionLimit, xA);
		kvVec3 upper = kvMulAdd(pA, joint->upperSuspensionLimit, xA);
		float tick = 0.1f * drawSize;
		draw->DrawSegmentFcn(lower, upper, 0x808080, context);
		draw->DrawSegmentFcn(kvMulAdd(lower, -tick, yA), kvMulAdd(lower, tick, yA), 0x008000, context);
		draw->DrawSegmentFcn(kvMulAdd(upper, -tick, yA), kvMulAdd(upper, tick, yA), 0xFF0000, context);
	}
	else
	{
		// Without limits there is no range to show, so a line of fixed length marks just the
		// direction of the axis.
		draw->DrawSegmentFcn(kvMulAdd(pA, -drawSize, xA), kvMulAdd(pA, drawSize, xA), 0x808080, context);
	}

	float radius = 0.5f * drawSize;
	if (joint->enableSteering && joint->enableSteeringLimit)
	{
		// The steering sector: the axle turned about xA from zA by each angle, around the wheel centre.
		float lower = joint->lowerSteeringLimit, upper = joint->upperSteeringLimit;
		// Starting at the centre makes the first segment a straight edge of the sector; the
		// segment after the loop is the other edge.
		kvVec3 p1 = pB;
		for (int i = 0; i <= 16; ++i)
		{
			float t = (float)i / 16.0f;
			// Blends from lower to upper in sixteen steps: with limits of -0.5 and 0.5 the middle
			// point, i = 8, lies at zero, along zA.
			kvCosSin cs = kvComputeCosSin(upper * t + lower * (1.0f - t));
			// The negative sine along y follows the sign used in kvWheelSteeringAngle, so the
			// drawn axle stays inside the sector while the angle is within its limits.
			kvVec3 p2 = kvAdd(pB, kvRotateVector(qA, kvVec3{ 0.0f, -radius * cs.sine, radius * cs.cosine }));
			draw->DrawSegmentFcn(p1, p2, 0x00FFFF, context);
			p1 = p2;
		}
		draw->DrawSegmentFcn(p1, pB, 0x00FFFF, context);
	}

	// The axle is drawn to both sides of the wheel centre with the sector's radius, so its
	// positive end touches the arc when zB is square to xA.
	draw->DrawSegmentFcn(kvMulAdd(pB, -radius, zB), kvMulAdd(pB, radius, zB), 0xFF00FF, context);
	draw->DrawPointFcn(pA, 5.0f, 0x808080, context);
	draw->DrawPointFcn(pB, 5.0f, 0x696969, context);
}
