// Motor joint: an angular spring, an angular velocity motor, a linear spring and a linear velocity
// motor, each with its own limit and no rigid row. Every row runs in every iteration with its own
// softness, so the joint ignores the bias flag and the constraint tuning.
#include "joints/motor_joint.h"
#include "recording/recording.h"

#include "solver/solver.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/kelvo.h"


// Keeps an accumulated impulse within the limit length; a vector too short to have a direction
// scales to zero.
static kvVec3 kvMotorClampLength(kvVec3 impulse, float maxLength)
{
	// Squared lengths are compared so that an impulse within the limit needs no square root. For
	// example, (3, 0, 4) with a limit of 2 gives 25 > 4, the unit vector is (0.6, 0, 0.8) and the
	// result is (1.2, 0, 1.6).
	float lengthSquared = kvLengthSquared(impulse);
	if (lengthSquared <= maxLength * maxLength)
	{
		return impulse;
	}
	kvVec3 unit = lengthSquared > KV_JOINT_SINGULAR ? kvMulSV(1.0f / sqrtf(lengthSquared), impulse) : kvVec3_zero;
	return kvMulSV(maxLength, unit);
}

// Effective mass of a point row at the two lever arms, inverted; zero where it is singular.
static kvVec3 kvMotorSolvePoint(float mA, float mB, kvMatrix3 iA, kvMatrix3 iB, kvVec3 rA, kvVec3 rB, kvVec3 b)
{
	// Builds K = (mA + mB) * I + sA^T * iA * sA + sB^T * iB * sB, the velocity change at the
	// anchors per unit of impulse. The skew terms add the part that comes from turning the bodies
	// about their centres.
	kvMatrix3 sA = kvJointSkew(rA), sB = kvJointSkew(rB);
	float m = mA + mB;
	kvMatrix3 k = { { m, 0.0f, 0.0f }, { 0.0f, m, 0.0f }, { 0.0f, 0.0f, m } };
	k = kvAddMM(k, kvMulMM(kvTransposeMatrix(sA), kvMulMM(iA, sA)));
	k = kvAddMM(k, kvMulMM(kvTransposeMatrix(sB), kvMulMM(iB, sB)));
	// With no inverse mass or inertia on either side K is all zero, so the determinant test avoids
	// a division by zero and the row asks for no impulse.
	return kvAbsFloat(kvDeterminant(k)) > KV_JOINT_SINGULAR ? kvSolve3(k, b) : kvVec3_zero;
}

kvJointId kvCreateMotorJoint(kvWorldId worldId, const kvMotorJointDef* def)
{
	const char* caller = "kvCreateMotorJoint";
	kvWorld* world = nullptr;
	// A null def is passed on as a null base, since no member address may be formed from it. The
	// lines below read def without a test of their own, so they depend on this check failing for
	// null.
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, caller, &world) == false)
	{
		return kv_nullJointId;
	}
	if (kvIsValidVec3(def->linearVelocity) == false || kvIsValidVec3(def->angularVelocity) == false)
	{
		kvLog("%s: a target velocity is not finite", caller);
		return kv_nullJointId;
	}
	float values[] = { def->maxVelocityForce, def->maxVelocityTorque, def->linearHertz, def->linearDampingRatio,
					   def->maxSpringForce,	  def->angularHertz,	  def->angularDampingRatio, def->maxSpringTorque };
	// A limit of zero or below that gets through here keeps its row from running in
	// kvSolveMotorJoint, because each row tests its limit with > 0.
	for (float value : values)
	{
		if (kvIsValidFloat(value) == false)
		{
			kvLog("%s: a limit, hertz or damping ratio is not finite", caller);
			return kv_nullJointId;
		}
	}
	kvJoint* joint = nullptr;
	// Every check comes before this call, so a rejected definition leaves no half-made joint in
	// the world.
	kvJointSim* sim = kvCreateJoint(world, &def->base, kv_motorJoint, &joint);
	// Must come before the copies below. It starts the accumulated impulses at zero, so the first
	// warm start has nothing to apply.
	memset(sim->typeData, 0, sizeof(sim->typeData));
	kvMotorJoint* motor = &sim->motorJoint;
	motor->linearVelocity = def->linearVelocity;
	motor->angularVelocity = def->angularVelocity;
	motor->maxVelocityForce = def->maxVelocityForce;
	motor->maxVelocityTorque = def->maxVelocityTorque;
	motor->linearHertz = def->linearHertz;
	motor->linearDampingRatio = def->linearDampingRatio;
	motor->maxSpringForce = def->maxSpringForce;
	motor->angularHertz = def->angularHertz;
	motor->angularDampingRatio = def->angularDampingRatio;
	motor->maxSpringTorque = def->maxSpringTorque;
	kvJointId jointId = kvMakeJointId(world, joint);
	// Recorded last because the record includes the id of the new joint.
	if (world->recorder) kvRecWriteRet_CreateMotorJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

kvVec3 kvGetMotorJointForce(kvWorld* world, const kvJointSim* sim)
{
	const kvMotorJoint* joint = &sim->motorJoint;
	// Impulse times the inverse time step is force: a summed impulse of 2 with inv_h at 60 reports
	// 120. The spring and motor impulses are added as vectors first, so opposing ones cancel.
	return kvMulSV(world->inv_h, kvAdd(joint->linearVelocityImpulse, joint->linearSpringImpulse));
}

kvVec3 kvGetMotorJointTorque(kvWorld* world, const kvJointSim* sim)
{
	const kvMotorJoint* joint = &sim->motorJoint;
	// Sums the two angular rows only; the moment of the linear impulses about the body centres is
	// not part of it.
	return kvMulSV(world->inv_h, kvAdd(joint->angularVelocityImpulse, joint->angularSpringImpulse));
}

// Gathers what the warm start and the solver read, so it has to run before both. Masses, frames
// and softness are worked out here once and then reused by each iteration.
void kvPrepareMotorJoint(kvJointSim* sim, kvStepContext* context)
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

	kvMotorJoint* joint = &sim->motorJoint;
	kvMatrix3 k = kvAddMM(sim->invIA, sim->invIB);
	float det = kvDeterminant(k);
	sim->fixedRotation = det < KV_JOINT_SINGULAR;
	// A body outside the awake set has no index into the awake states. It is marked -1, and the
	// solver functions supply a local dummy state for the lookup.
	joint->indexA = bodyA->setIndex == kv_awakeSet ? bodyA->localIndex : -1;
	joint->indexB = bodyB->setIndex == kv_awakeSet ? bodyB->localIndex : -1;

	kvQuat qA = simA->transform.q;
	kvQuat qB = simB->transform.q;
	joint->frameA.q = kvMulQuat(qA, sim->localFrameA.q);
	// The lever arm runs from the centre of mass, not the body origin, because the solver's
	// velocities are those of the centre. It is turned into world axes here, leaving only the
	// later deltaRotation to apply.
	joint->frameA.p = kvRotateVector(qA, kvSub(sim->localFrameA.p, simA->localCenter));
	joint->frameB.q = kvMulQuat(qB, sim->localFrameB.q);
	joint->frameB.p = kvRotateVector(qB, kvSub(sim->localFrameB.p, simB->localCenter));
	// The starting offset between the centres is held apart from the movement since then, so the
	// solver can rebuild the anchor separation from the delta positions without reading the body
	// transforms.
	joint->deltaCenter = kvSub(simB->center, simA->center);

	float h = context->h;
	// The hertz and damping ratio act through these values, so a change made by a setter shapes
	// the springs from the next prepare onwards.
	joint->linearSpringSoftness = kvMakeJointSoftness(joint->linearHertz, joint->linearDampingRatio, h);
	joint->angularSpringSoftness = kvMakeJointSoftness(joint->angularHertz, joint->angularDampingRatio, h);
	// Two bodies that cannot turn give a singular sum; the zero matrix then stands in for an
	// inverse that does not exist.
	joint->angularMass = kvAbsFloat(det) > KV_JOINT_SINGULAR ? kvInvertMatrix(k) : kvMat3_zero;

	// Without warm starting the impulses of the last step must be dropped, or the solver would
	// take them as already applied and clamp against a stale total.
	if (world->enableWarmStarting == false)
	{
		joint->linearVelocityImpulse = kvVec3_zero;
		joint->angularVelocityImpulse = kvVec3_zero;
		joint->linearSpringImpulse = kvVec3_zero;
		joint->angularSpringImpulse = kvVec3_zero;
	}
}

// Applies the stored impulses again before the iterations, so the solver starts near the last
// answer. Body A takes them negated and body B as they are, which keeps total momentum unchanged
// between two dynamic bodies.
void kvWarmStartMotorJoint(kvJointSim* sim, kvStepContext* context)
{
	kvMotorJoint* joint = &sim->motorJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	// The prepared arms are carried along by the rotation made since prepare.
	kvVec3 rA = kvRotateVector(stateA->deltaRotation, joint->frameA.p);
	kvVec3 rB = kvRotateVector(stateB->deltaRotation, joint->frameB.p);
	kvVec3 linear = kvAdd(joint->linearVelocityImpulse, joint->linearSpringImpulse);
	kvVec3 angular = kvAdd(joint->angularVelocityImpulse, joint->angularSpringImpulse);
	if (stateA->flags & kvBodyFlag_isDynamic)
	{
		stateA->linearVelocity = kvMulSub(stateA->linearVelocity, sim->invMassA, linear);
		// The linear impulse acts at the anchor, so it also turns the body by cross(rA, linear),
		// on top of the pure angular impulse.
		stateA->angularVelocity =
			kvSub(stateA->angularVelocity, kvMulMV(sim->invIA, kvAdd(kvCross(rA, linear), angular)));
	}
	if (stateB->flags & kvBodyFlag_isDynamic)
	{
		stateB->linearVelocity = kvMulAdd(stateB->linearVelocity, sim->invMassB, linear);
		stateB->angularVelocity =
			kvAdd(stateB->angularVelocity, kvMulMV(sim->invIB, kvAdd(kvCross(rB, linear), angular)));
	}
}

// Runs the four rows one after another on local copies of the velocities, each seeing what the
// previous ones changed. The angular rows go first and the linear ones last, so the anchor
// velocities already include the new spin.
void kvSolveMotorJoint(kvJointSim* sim, kvStepContext* context)
{
	kvMotorJoint* joint = &sim->motorJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	float mA = sim->invMassA, mB = sim->invMassB;
	kvMatrix3 iA = sim->invIA, iB = sim->invIB;
	kvVec3 vA = stateA->linearVelocity, wA = stateA->angularVelocity;
	kvVec3 vB = stateB->linearVelocity, wB = stateB->angularVelocity;
	float h = context->h;

	kvQuat qA = kvMulQuat(stateA->deltaRotation, joint->frameA.q);
	kvQuat qB = kvMulQuat(stateB->deltaRotation, joint->frameB.q);
	kvQuat q = kvInvMulQuat(qA, qB);
	// q and -q are the same rotation, and a non-negative w picks the shorter way round. A turn of
	// 350 degrees has w = cos(175), about -0.996; once negated it reads as 10 degrees the other
	// way, and the spring does not unwind the long arc.
	if (q.w < 0.0f)
	{
		q = kvQuat{ -q.x, -q.y, -q.z, -q.w };
	}

	// Angular spring: turns frame B back onto frame A.
	if (joint->maxSpringTorque > 0.0f && joint->angularHertz > 0.0f)
	{
		kvSoftness softness = joint->angularSpringSoftness;
		// Twice the vector part approximates the rotation vector for small angles: 0.2 rad gives 2
		// * sin(0.1), about 0.1997. Rotating by qA brings it into world axes, where wA and wB
		// live.
		kvVec3 c = kvRotateVector(qA, kvVec3{ 2.0f * q.x, 2.0f * q.y, 2.0f * q.z });
		kvVec3 b = kvMulAdd(kvSub(wB, wA), softness.biasRate, c);
		kvVec3 old = joint->angularSpringImpulse;
		// The impulseScale term bleeds off part of the accumulated impulse, which lets the row
		// give way like a spring instead of holding rigidly.
		kvVec3 impulse = kvSub(kvMulSub(old, softness.massScale, kvMulMV(joint->angularMass, b)),
							   kvMulSV(softness.impulseScale, old));
		// Torque times the step is the largest impulse allowed, so 120 at h = 1/240 gives 0.5. The
		// clamp is on the accumulated total and not on the increment, so a later iteration can
		// take back an earlier push.
		impulse = kvMotorClampLength(impulse, joint->maxSpringTorque * h);
		joint->angularSpringImpulse = impulse;
		// The old total is already in the velocities, so only the difference is applied.
		kvVec3 delta = kvSub(impulse, old);
		wA = kvSub(wA, kvMulMV(iA, delta));
		wB = kvAdd(wB, kvMulMV(iB, delta));
	}

	// Angular velocity motor.
	if (joint->maxVelocityTorque > 0.0f)
	{
		// The target is compared directly with the world-space velocities and is not rotated by
		// frame A. A target of zero makes the motor act as a brake with limited torque.
		kvVec3 cdot = kvSub(kvSub(wB, wA), joint->angularVelocity);
		kvVec3 old = joint->angularVelocityImpulse;
		kvVec3 impulse = kvSub(old, kvMulMV(joint->angularMass, cdot));
		impulse = kvMotorClampLength(impulse, joint->maxVelocityTorque * h);
		joint->angularVelocityImpulse = impulse;
		kvVec3 delta = kvSub(impulse, old);
		wA = kvSub(wA, kvMulMV(iA, delta));
		wB = kvAdd(wB, kvMulMV(iB, delta));
	}

	// Linear spring: pulls anchor B onto anchor A.
	if (joint->maxSpringForce > 0.0f && joint->linearHertz > 0.0f)
	{
		kvSoftness softness = joint->linearSpringSoftness;
		kvVec3 rA = kvRotateVector(stateA->deltaRotation, joint->frameA.p);
		kvVec3 rB = kvRotateVector(stateB->deltaRotation, joint->frameB.p);
		// Anchor separation, from the movement of the centres, the turned arms and the starting
		// offset. With no movement, deltaCenter (2, 0, 0), rA (1, 0, 0) and rB (-0.5, 0, 0) leave
		// c = (0.5, 0, 0).
		kvVec3 c = kvAdd(kvAdd(kvSub(stateB->deltaPosition, stateA->deltaPosition), kvSub(rB, rA)),
						 joint->deltaCenter);
		kvVec3 cdot = kvSub(kvAdd(vB, kvCross(wB, rB)), kvAdd(vA, kvCross(wA, rA)));
		kvVec3 b = kvMulAdd(cdot, softness.biasRate, c);
		// The mass is rebuilt in each iteration because the arms turn with the bodies, unlike the
		// angular mass, which prepare fixes.
		kvVec3 x = kvMotorSolvePoint(mA, mB, iA, iB, rA, rB, b);
		kvVec3 old = joint->linearSpringImpulse;
		kvVec3 impulse = kvSub(kvMulSub(old, softness.massScale, x), kvMulSV(softness.impulseScale, old));
		impulse = kvMotorClampLength(impulse, joint->maxSpringForce * h);
		joint->linearSpringImpulse = impulse;
		kvVec3 delta = kvSub(impulse, old);
		vA = kvMulSub(vA, mA, delta);
		wA = kvSub(wA, kvMulMV(iA, kvCross(rA, delta)));
		vB = kvMulAdd(vB, mB, delta);
		wB = kvAdd(wB, kvMulMV(iB, kvCross(rB, delta)));
	}

	// Linear velocity motor.
	if (joint->maxVelocityForce > 0.0f)
	{
		kvVec3 rA = kvRotateVector(stateA->deltaRotation, joint->frameA.p);
		kvVec3 rB = kvRotateVector(stateB->deltaRotation, joint->frameB.p);
		// Relative velocity of the anchors, B minus A, less the target. It uses vA to wB as the
		// spring above left them, so the motor answers to the spring's push as well.
		kvVec3 cdot = kvSub(kvSub(kvAdd(vB, kvCross(wB, rB)), kvAdd(vA, kvCross(wA, rA))), joint->linearVelocity);
		kvVec3 x = kvMotorSolvePoint(mA, mB, iA, iB, rA, rB, cdot);
		kvVec3 old = joint->linearVelocityImpulse;
		kvVec3 impulse = kvMotorClampLength(kvSub(old, x), joint->maxVelocityForce * h);
		joint->linearVelocityImpulse = impulse;
		kvVec3 delta = kvSub(impulse, old);
		vA = kvMulSub(vA, mA, delta);
		wA = kvSub(wA, kvMulMV(iA, kvCross(rA, delta)));
		vB = kvMulAdd(vB, mB, delta);
		wB = kvAdd(wB, kvMulMV(iB, kvCross(rB, delta)));
	}

	// The rows changed local copies only, so leaving the function before this call would lose
	// their work while the accumulated impulses stayed updated.
	kvStoreJointVelocities(stateA, stateB, vA, wA, vB, wB);
}

// Public accessors

void kvMotorJoint_SetLinearVelocity(kvJointId jointId, kvVec3 velocity)
{
	// The accessors share one pattern: the field macro selects the member, the joint type states
	// what the id must refer to, and __func__ names the caller. Setters also pass the matching
	// record writer, which must be kept in step with the field.
	kvSetJointVec3(jointId, kv_motorJoint, KV_JOINT_FIELD(kvVec3, motorJoint.linearVelocity), velocity,
				   kvRecWrite_MotorJointSetLinearVelocity, __func__);
}

kvVec3 kvMotorJoint_GetLinearVelocity(kvJointId jointId)
{
	return kvGetJointVec3(jointId, kv_motorJoint, KV_JOINT_FIELD(kvVec3, motorJoint.linearVelocity), __func__);
}

void kvMotorJoint_SetAngularVelocity(kvJointId jointId, kvVec3 velocity)
{
	kvSetJointVec3(jointId, kv_motorJoint, KV_JOINT_FIELD(kvVec3, motorJoint.angularVelocity), velocity,
				   kvRecWrite_MotorJointSetAngularVelocity, __func__);
}

kvVec3 kvMotorJoint_GetAngularVelocity(kvJointId jointId)
{
	return kvGetJointVec3(jointId, kv_motorJoint, KV_JOINT_FIELD(kvVec3, motorJoint.angularVelocity), __func__);
}

void kvMotorJoint_SetMaxVelocityForce(kvJointId jointId, float force)
{
	kvSetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.maxVelocityForce), force,
					kvRecWrite_MotorJointSetMaxVelocityForce, __func__);
}

float kvMotorJoint_GetMaxVelocityForce(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.maxVelocityForce), __func__);
}

void kvMotorJoint_SetMaxVelocityTorque(kvJointId jointId, float torque)
{
	kvSetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.maxVelocityTorque), torque,
					kvRecWrite_MotorJointSetMaxVelocityTorque, __func__);
}

float kvMotorJoint_GetMaxVelocityTorque(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.maxVelocityTorque), __func__);
}

void kvMotorJoint_SetLinearHertz(kvJointId jointId, float hertz)
{
	// The solver skips the linear spring while this is zero or below, whatever its force limit.
	kvSetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.linearHertz), hertz,
					kvRecWrite_MotorJointSetLinearHertz, __func__);
}

float kvMotorJoint_GetLinearHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.linearHertz), __func__);
}

void kvMotorJoint_SetLinearDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.linearDampingRatio), dampingRatio,
					kvRecWrite_MotorJointSetLinearDampingRatio, __func__);
}

float kvMotorJoint_GetLinearDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.linearDampingRatio), __func__);
}

void kvMotorJoint_SetAngularHertz(kvJointId jointId, float hertz)
{
	kvSetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.angularHertz), hertz,
					kvRecWrite_MotorJointSetAngularHertz, __func__);
}

float kvMotorJoint_GetAngularHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.angularHertz), __func__);
}

void kvMotorJoint_SetAngularDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.angularDampingRatio), dampingRatio,
					kvRecWrite_MotorJointSetAngularDampingRatio, __func__);
}

float kvMotorJoint_GetAngularDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.angularDampingRatio), __func__);
}

// The spring limits are kept non-negative; a limit of 0 switches the spring off.
void kvMotorJoint_SetMaxSpringForce(kvJointId jointId, float force)
{
	// The value is recorded as the caller gave it, before clamping. A call with -5 is recorded as
	// -5 and stored as 0, and the lookup below sees the clamped value.
	if (kvRecording* rec = kvGetJointRecorder(jointId)) kvRecWrite_MotorJointSetMaxSpringForce(rec, jointId, force);
	force = force < 0.0f ? 0.0f : force;
	// A null result means the change was refused, and the stored limit stays as it was.
	if (kvJointSim* sim = kvGetJointSimToSet(jointId, kv_motorJoint, force, __func__))
	{
		sim->motorJoint.maxSpringForce = force;
	}
}

float kvMotorJoint_GetMaxSpringForce(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.maxSpringForce), __func__);
}

void kvMotorJoint_SetMaxSpringTorque(kvJointId jointId, float torque)
{
	if (kvRecording* rec = kvGetJointRecorder(jointId)) kvRecWrite_MotorJointSetMaxSpringTorque(rec, jointId, torque);
	// Clamped after recording, as for the force limit. A NaN fails the comparison and passes
	// through unchanged to the lookup below.
	torque = torque < 0.0f ? 0.0f : torque;
	if (kvJointSim* sim = kvGetJointSimToSet(jointId, kv_motorJoint, torque, __func__))
	{
		sim->motorJoint.maxSpringTorque = torque;
	}
}

// Reads back the clamped limit, so it gives 0 after a negative torque was accepted.
float kvMotorJoint_GetMaxSpringTorque(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_motorJoint, KV_JOINT_FIELD(float, motorJoint.maxSpringTorque), __func__);
}

