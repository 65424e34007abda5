// Parallel joint: two angular rows, the x and y parts of the relative rotation of the frames, solved
// as one spring whose impulse length is limited by the maximum torque. Rotation about z and all
// translation stay free.
#include "joints/parallel_joint.h"
#include "recording/recording.h"

#include "solver/solver.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/kelvo.h"


// Angular Jacobians of the x and y rows for q = conj(qA) * qB.
static kvVec3 kvParallelAxisX(kvQuat qA, kvQuat q)
{
	// Follows from dq/dt = 0.5 * w * q, with w the relative angular velocity seen in frame A: the
	// x part is w.x * q.w + w.y * q.z - w.z * q.y. Those coefficients are turned to world space by
	// qA. For aligned frames the result is half of frame A's x axis.
	return kvMulSV(0.5f, kvRotateVector(qA, kvVec3{ q.w, q.z, -q.y }));
}

static kvVec3 kvParallelAxisY(kvQuat qA, kvQuat q)
{
	// The same product read for its y part: -w.x * q.z + w.y * q.w + w.z * q.x.
	return kvMulSV(0.5f, kvRotateVector(qA, kvVec3{ -q.z, q.w, q.x }));
}

kvJointId kvCreateParallelJoint(kvWorldId worldId, const kvParallelJointDef* def)
{
	const char* caller = "kvCreateParallelJoint";
	kvWorld* world = nullptr;
	// The fields of def are read only once this check has passed, so it has to refuse the null
	// base that a null def turns into.
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, caller, &world) == false)
	{
		return kv_nullJointId;
	}
	// Only finiteness is tested, not sign or range. It happens before kvCreateJoint, so a refused
	// definition leaves no joint behind.
	if (kvIsValidFloat(def->springHertz) == false || kvIsValidFloat(def->springDampingRatio) == false ||
		kvIsValidFloat(def->maxTorque) == false)
	{
		kvLog("%s: a hertz, damping ratio or torque is not finite", caller);
		return kv_nullJointId;
	}
	kvJoint* joint = nullptr;
	kvJointSim* sim = kvCreateJoint(world, &def->base, kv_parallelJoint, &joint);
	// Clearing has to come before the fields are filled in. It also sets both swing impulses to
	// zero, so a new joint has nothing to warm start with.
	memset(sim->typeData, 0, sizeof(sim->typeData));
	kvParallelJoint* parallel = &sim->parallelJoint;
	parallel->springHertz = def->springHertz;
	parallel->springDampingRatio = def->springDampingRatio;
	parallel->maxTorque = def->maxTorque;
	kvJointId jointId = kvMakeJointId(world, joint);
	// The record holds the returned id, so it can be written only after the joint exists.
	if (world->recorder) kvRecWriteRet_CreateParallelJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

kvVec3 kvGetParallelJointTorque(kvWorld* world, const kvJointSim* sim)
{
	const kvParallelJoint* joint = &sim->parallelJoint;
	kvQuat qA = joint->frameRotationA;
	kvQuat q = kvInvMulQuat(qA, joint->frameRotationB);
	kvVec3 torque = kvMulSV(joint->swingImpulse[0], kvParallelAxisX(qA, q));
	torque = kvMulAdd(torque, joint->swingImpulse[1], kvParallelAxisY(qA, q));
	// The stored values are impulses over a step; multiplying by the inverse step length turns
	// them into a torque.
	return kvMulSV(world->inv_h, torque);
}

void kvPrepareParallelJoint(kvJointSim* sim, kvStepContext* context)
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
	// A vanishing determinant means the two inverse inertias together leave some direction in
	// which no torque can turn the bodies, as when both have fixed rotation. The solver then
	// leaves its rows out.
	sim->fixedRotation = kvDeterminant(kvAddMM(sim->invIA, sim->invIB)) < KV_JOINT_SINGULAR;

	kvParallelJoint* joint = &sim->parallelJoint;
	// The index is a slot in the awake set. A body outside that set gets -1, and the later passes
	// offer a local dummy state for it.
	joint->indexA = bodyA->setIndex == kv_awakeSet ? bodyA->localIndex : -1;
	joint->indexB = bodyB->setIndex == kv_awakeSet ? bodyB->localIndex : -1;
	// World rotations at the time of preparing; the solver turns them on by each body's
	// deltaRotation instead of reading the transforms again.
	joint->frameRotationA = kvMulQuat(simA->transform.q, sim->localFrameA.q);
	joint->frameRotationB = kvMulQuat(simB->transform.q, sim->localFrameB.q);
	kvQuat q = kvInvMulQuat(joint->frameRotationA, joint->frameRotationB);
	joint->swingAxisX = kvParallelAxisX(joint->frameRotationA, q);
	joint->swingAxisY = kvParallelAxisY(joint->frameRotationA, q);
	// Rebuilt on each prepare, so a new hertz or damping ratio takes effect from the next one.
	joint->springSoftness = kvMakeJointSoftness(joint->springHertz, joint->springDampingRatio, context->h);

	if (world->enableWarmStarting == false)
	{
		joint->swingImpulse[0] = 0.0f;
		joint->swingImpulse[1] = 0.0f;
	}
}

void kvWarmStartParallelJoint(kvJointSim* sim, kvStepContext* context)
{
	kvParallelJoint* joint = &sim->parallelJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	kvVec3 impulse = kvMulSV(joint->swingImpulse[0], joint->swingAxisX);
	impulse = kvMulAdd(impulse, joint->swingImpulse[1], joint->swingAxisY);
	if (stateA->flags & kvBodyFlag_isDynamic)
	{
		// The impulse is expressed as the one acting on B, so A receives its opposite.
		stateA->angularVelocity = kvSub(stateA->angularVelocity, kvMulMV(sim->invIA, impulse));
	}
	if (stateB->flags & kvBodyFlag_isDynamic)
	{
		stateB->angularVelocity = kvAdd(stateB->angularVelocity, kvMulMV(sim->invIB, impulse));
	}
}

void kvSolveParallelJoint(kvJointSim* sim, kvStepContext* context)
{
	kvParallelJoint* joint = &sim->parallelJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	kvMatrix3 iA = sim->invIA, iB = sim->invIB;
	kvVec3 wA = stateA->angularVelocity;
	kvVec3 wB = stateB->angularVelocity;

	if (sim->fixedRotation == false && joint->maxTorque > 0.0f)
	{
		kvQuat qA = kvMulQuat(stateA->deltaRotation, joint->frameRotationA);
		kvQuat qB = kvMulQuat(stateB->deltaRotation, joint->frameRotationB);
		kvQuat q = kvInvMulQuat(qA, qB);
		// q and -q are the same rotation. Keeping w non-negative makes the bias turn the short way
		// round: (0.1, 0, 0, -0.995) becomes (-0.1, 0, 0, 0.995).
		if (q.w < 0.0f)
		{
			q = kvQuat{ -q.x, -q.y, -q.z, -q.w };
		}
		kvVec3 axisX = kvParallelAxisX(qA, q);
		kvVec3 axisY = kvParallelAxisY(qA, q);
		// Kept so that a warm start before the next prepare pushes along the axes these impulses
		// were solved for.
		joint->swingAxisX = axisX;
		joint->swingAxisY = axisY;

		// The 2x2 effective mass of the coupled rows. With iA zero, iB identity and aligned
		// frames, k11 = k22 = 0.25 and k12 = 0. A relative spin of 2 about x gives b0 = 1 without
		// bias, x0 = 4, and 4 times the half-length axis removes exactly that spin.
		kvMatrix3 m = kvAddMM(iA, iB);
		float k11 = kvDot(axisX, kvMulMV(m, axisX));
		float k12 = kvDot(axisX, kvMulMV(m, axisY));
		float k22 = kvDot(axisY, kvMulMV(m, axisY));
		float det = k11 * k22 - k12 * k12;

		kvSoftness softness = joint->springSoftness;
		kvVec3 dw = kvSub(wB, wA);
		// q.x and q.y are the position error: both are zero exactly when the relative rotation is
		// about z alone.
		float b0 = kvDot(axisX, dw) + softness.biasRate * q.x;
		float b1 = kvDot(axisY, dw) + softness.biasRate * q.y;
		float x0 = 0.0f, x1 = 0.0f;
		// For a near-singular matrix x0 and x1 stay zero, so only the softening term changes the
		// impulses.
		if (det > KV_JOINT_SINGULAR)
		{
			float invDet = 1.0f / det;
			x0 = invDet * (k22 * b0 - k12 * b1);
			x1 = invDet * (k11 * b1 - k12 * b0);
		}

		float old0 = joint->swingImpulse[0], old1 = joint->swingImpulse[1];
		float new0 = old0 - softness.massScale * x0 - softness.impulseScale * old0;
		float new1 = old1 - softness.massScale * x1 - softness.impulseScale * old1;
		// The pair is shortened as a vector, which keeps its direction. A torque of 10 over a step
		// of 0.01 allows 0.1; the pair (0.3, 0.4) has length 0.5 and is scaled by 0.2 to (0.06,
		// 0.08).
		float maxImpulse = joint->maxTorque * context->h;
		float lengthSquared = new0 * new0 + new1 * new1;
		if (lengthSquared > maxImpulse * maxImpulse)
		{
			float scale = maxImpulse / sqrtf(lengthSquared);
			new0 *= scale;
			new1 *= scale;
		}
		joint->swingImpulse[0] = new0;
		joint->swingImpulse[1] = new1;

		// Only the change is applied, since the velocities already contain the old total.
		kvVec3 impulse = kvMulSV(new0 - old0, axisX);
		impulse = kvMulAdd(impulse, new1 - old1, axisY);
		wA = kvSub(wA, kvMulMV(iA, impulse));
		wB = kvAdd(wB, kvMulMV(iB, impulse));
	}

	// Both results were computed regardless of body type; only dynamic bodies take them, so a
	// kinematic body keeps its prescribed velocity.
	if (stateA->flags & kvBodyFlag_isDynamic)
	{
		stateA->angularVelocity = wA;
	}
	if (stateB->flags & kvBodyFlag_isDynamic)
	{
		stateB->angularVelocity = wB;
	}
}

void kvDrawParallelJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
						 float drawSize)
{
	const kvVec3 ez = { 0.0f, 0.0f, 1.0f };
	kvVec3 pA = kvTransformPoint(xfA, sim->localFrameA.p);
	kvVec3 zA = kvRotateVector(kvMulQuat(xfA.q, sim->localFrameA.q), ez);
	// A's z axis is drawn green and B's blue, each from its own frame origin, so misalignment
	// shows as an angle between the two.
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, 0.1f * drawSize, zA), 0x008000, draw->context);
	kvVec3 pB = kvTransformPoint(xfB, sim->localFrameB.p);
	kvVec3 zB = kvRotateVector(kvMulQuat(xfB.q, sim->localFrameB.q), ez);
	draw->DrawSegmentFcn(pB, kvMulAdd(pB, 0.1f * drawSize, zB), 0x0000FF, draw->context);
}

// Public accessors

void kvParallelJoint_SetSpringHertz(kvJointId jointId, float hertz)
{
	kvSetJointFloat(jointId, kv_parallelJoint, KV_JOINT_FIELD(float, parallelJoint.springHertz), hertz,
					kvRecWrite_ParallelJointSetSpringHertz, __func__);
}

float kvParallelJoint_GetSpringHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_parallelJoint, KV_JOINT_FIELD(float, parallelJoint.springHertz), __func__);
}

void kvParallelJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_parallelJoint, KV_JOINT_FIELD(float, parallelJoint.springDampingRatio), dampingRatio,
					kvRecWrite_ParallelJointSetSpringDampingRatio, __func__);
}

float kvParallelJoint_GetSpringDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_parallelJoint, KV_JOINT_FIELD(float, parallelJoint.springDampingRatio),
						   __func__);
}

void kvParallelJoint_SetMaxTorque(kvJointId jointId, float torque)
{
	// The solver reads this field directly, so unlike the spring values it needs no new prepare to
	// take effect.
	kvSetJointFloat(jointId, kv_parallelJoint, KV_JOINT_FIELD(float, parallelJoint.maxTorque), torque,
					kvRecWrite_ParallelJointSetMaxTorque, __func__);
}

float kvParallelJoint_GetMaxTorque(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_parallelJoint, KV_JOINT_FIELD(float, parallelJoint.maxTorque), __func__);
}

