// Weld joint: each block is rigid at hertz 0, solved with the joint's own softness in the biased
// pass and hard in the relax pass, or a spring of its own hertz in both.
#include "joints/weld_joint.h"
#include "recording/recording.h"

#include "solver/solver.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/kelvo.h"


// Holds two bodies together so that frame B keeps the position and rotation of frame A. Creation
// checks the definition, clears the type data and copies four tuning values. Each step runs
// kvPrepareWeldJoint first, which caches masses, frames and softness, then kvWarmStartWeldJoint,
// which reapplies the stored impulses, then kvSolveWeldJoint, which corrects the velocities and
// adds to those impulses. The accumulated linear and angular impulses are the state carried
// between steps, and the force and torque getters scale them. The public accessors reach the
// tuning fields through shared joint helpers.
kvJointId kvCreateWeldJoint(kvWorldId worldId, const kvWeldJointDef* def)
{
	const char* caller = "kvCreateWeldJoint";
	kvWorld* world = nullptr;
	// A null def is passed on as a null base. The def is read from here on, so this check has to
	// return false for null.
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, caller, &world) == false)
	{
		return kv_nullJointId;
	}
	if (kvIsValidFloat(def->linearHertz) == false || kvIsValidFloat(def->angularHertz) == false ||
		kvIsValidFloat(def->linearDampingRatio) == false || kvIsValidFloat(def->angularDampingRatio) == false)
	{
		kvLog("%s: a hertz or damping ratio is not finite", caller);
		return kv_nullJointId;
	}
	kvJoint* joint = nullptr;
	kvJointSim* sim = kvCreateJoint(world, &def->base, kv_weldJoint, &joint);
	// Clearing first gives zero impulses for the first warm start. Done after the writes below, it
	// would wipe the tuning values.
	memset(sim->typeData, 0, sizeof(sim->typeData));
	kvWeldJoint* weld = &sim->weldJoint;
	weld->linearHertz = def->linearHertz;
	weld->linearDampingRatio = def->linearDampingRatio;
	weld->angularHertz = def->angularHertz;
	weld->angularDampingRatio = def->angularDampingRatio;
	kvJointId jointId = kvMakeJointId(world, joint);
	// The record holds the new id, so it is written only once the joint exists; a rejected def
	// leaves no record.
	if (world->recorder) kvRecWriteRet_CreateWeldJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

kvVec3 kvGetWeldJointForce(kvWorld* world, const kvJointSim* sim)
{
	// Impulse over time is force: an impulse of 2 with inv_h of 60 reads as 120.
	return kvMulSV(world->inv_h, sim->weldJoint.linearImpulse);
}

kvVec3 kvGetWeldJointTorque(kvWorld* world, const kvJointSim* sim)
{
	return kvMulSV(world->inv_h, sim->weldJoint.angularImpulse);
}

void kvPrepareWeldJoint(kvJointSim* sim, kvStepContext* context)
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

	kvWeldJoint* joint = &sim->weldJoint;
	kvMatrix3 k = kvAddMM(sim->invIA, sim->invIB);
	float det = kvDeterminant(k);
	// The determinant falls to zero when neither body can turn, for example when both inverse
	// inertias are zero. The angular rows are then skipped and their impulse is dropped below.
	sim->fixedRotation = det < KV_JOINT_SINGULAR;
	// A localIndex is used as a slot only for a body in the awake set; -1 marks any other body for
	// the later state lookups.
	joint->indexA = bodyA->setIndex == kv_awakeSet ? bodyA->localIndex : -1;
	joint->indexB = bodyB->setIndex == kv_awakeSet ? bodyB->localIndex : -1;

	kvQuat qA = simA->transform.q;
	kvQuat qB = simB->transform.q;
	joint->frameA.q = kvMulQuat(qA, sim->localFrameA.q);
	// The anchor is measured from the centre of mass, not the body origin, because the solver's
	// velocities are those of the centre.
	joint->frameA.p = kvRotateVector(qA, kvSub(sim->localFrameA.p, simA->localCenter));
	joint->frameB.q = kvMulQuat(qB, sim->localFrameB.q);
	joint->frameB.p = kvRotateVector(qB, kvSub(sim->localFrameB.p, simB->localCenter));
	joint->deltaCenter = kvSub(simB->center, simA->center);
	joint->angularMass = kvAbsFloat(det) > KV_JOINT_SINGULAR ? kvInvertMatrix(k) : kvMat3_zero;

	float h = context->h;
	// Both softness values are worked out again on each prepare, so a changed hertz, damping ratio
	// or step length takes effect here.
	joint->linearSoftness = joint->linearHertz == 0.0f
								? sim->constraintSoftness
								: kvMakeJointSoftness(joint->linearHertz, joint->linearDampingRatio, h);
	joint->angularSoftness = joint->angularHertz == 0.0f
								 ? sim->constraintSoftness
								 : kvMakeJointSoftness(joint->angularHertz, joint->angularDampingRatio, h);

	// Rows that do not run push nothing from an old step.
	if (world->enableWarmStarting == false)
	{
		joint->linearImpulse = kvVec3_zero;
		joint->angularImpulse = kvVec3_zero;
	}
	if (sim->fixedRotation)
	{
		joint->angularImpulse = kvVec3_zero;
	}
}

void kvWarmStartWeldJoint(kvJointSim* sim, kvStepContext* context)
{
	kvWeldJoint* joint = &sim->weldJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	// The lever arms follow the rotation gained since prepare. The same impulse is subtracted from
	// A and added to B, so momentum between two dynamic bodies is kept.
	kvVec3 rA = kvRotateVector(stateA->deltaRotation, joint->frameA.p);
	kvVec3 rB = kvRotateVector(stateB->deltaRotation, joint->frameB.p);
	kvVec3 linear = joint->linearImpulse;
	kvVec3 angular = joint->angularImpulse;
	if (stateA->flags & kvBodyFlag_isDynamic)
	{
		stateA->linearVelocity = kvMulSub(stateA->linearVelocity, sim->invMassA, linear);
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

void kvSolveWeldJoint(kvJointSim* sim, kvStepContext* context, bool useBias)
{
	kvWeldJoint* joint = &sim->weldJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	float mA = sim->invMassA, mB = sim->invMassB;
	kvMatrix3 iA = sim->invIA, iB = sim->invIB;
	kvVec3 vA = stateA->linearVelocity, wA = stateA->angularVelocity;
	kvVec3 vB = stateB->linearVelocity, wB = stateB->angularVelocity;

	if (sim->fixedRotation == false)
	{
		kvQuat qA = kvMulQuat(stateA->deltaRotation, joint->frameA.q);
		kvQuat qB = kvMulQuat(stateB->deltaRotation, joint->frameB.q);
		kvQuat q = kvInvMulQuat(qA, qB);
		// q and -q are the same rotation, but a negative w would measure the error the long way
		// round. Flipping the sign keeps the correction on the shorter turn.
		if (q.w < 0.0f)
		{
			q = kvQuat{ -q.x, -q.y, -q.z, -q.w };
		}
		kvVec3 bias = kvVec3_zero;
		float massScale = 1.0f, impulseScale = 0.0f;
		if (useBias || joint->angularHertz > 0.0f)
		{
			// For a small turn, twice the vector part is close to the rotation vector: z = 0.05
			// gives 0.1 rad. It is turned from frame A into world space to match wA and wB.
			kvVec3 c = kvRotateVector(qA, kvVec3{ 2.0f * q.x, 2.0f * q.y, 2.0f * q.z });
			bias = kvMulSV(joint->angularSoftness.biasRate, c);
			massScale = joint->angularSoftness.massScale;
			impulseScale = joint->angularSoftness.impulseScale;
		}
		kvVec3 cdot = kvAdd(kvSub(wB, wA), bias);
		// With massScale 1 and impulseScale 0 this removes the whole relative spin in one go. A
		// soft row applies less and also bleeds off part of the accumulated impulse.
		kvVec3 impulse = kvSub(kvMulSV(-massScale, kvMulMV(joint->angularMass, cdot)),
							   kvMulSV(impulseScale, joint->angularImpulse));
		joint->angularImpulse = kvAdd(joint->angularImpulse, impulse);
		wA = kvSub(wA, kvMulMV(iA, impulse));
		wB = kvAdd(wB, kvMulMV(iB, impulse));
	}

	bool soft = useBias || joint->linearHertz > 0.0f;
	// The point rows run after the angular ones and take the updated wA and wB, so the anchors are
	// corrected last.
	kvSolveJointPoint(stateA, stateB, joint->frameA.p, joint->frameB.p, joint->deltaCenter, soft, joint->linearSoftness,
					  mA, mB, iA, iB, &joint->linearImpulse, &vA, &wA, &vB, &wB);

	kvStoreJointVelocities(stateA, stateB, vA, wA, vB, wB);
}

// Public accessors

void kvWeldJoint_SetLinearHertz(kvJointId jointId, float hertz)
{
	// Zero selects the rigid block and a positive value the spring; kvPrepareWeldJoint reads the
	// field when it picks the softness.
	kvSetJointFloat(jointId, kv_weldJoint, KV_JOINT_FIELD(float, weldJoint.linearHertz), hertz,
					kvRecWrite_WeldJointSetLinearHertz, __func__);
}

float kvWeldJoint_GetLinearHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_weldJoint, KV_JOINT_FIELD(float, weldJoint.linearHertz), __func__);
}

void kvWeldJoint_SetLinearDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_weldJoint, KV_JOINT_FIELD(float, weldJoint.linearDampingRatio), dampingRatio,
					kvRecWrite_WeldJointSetLinearDampingRatio, __func__);
}

float kvWeldJoint_GetLinearDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_weldJoint, KV_JOINT_FIELD(float, weldJoint.linearDampingRatio), __func__);
}

void kvWeldJoint_SetAngularHertz(kvJointId jointId, float hertz)
{
	kvSetJointFloat(jointId, kv_weldJoint, KV_JOINT_FIELD(float, weldJoint.angularHertz), hertz,
					kvRecWrite_WeldJointSetAngularHertz, __func__);
}

float kvWeldJoint_GetAngularHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_weldJoint, KV_JOINT_FIELD(float, weldJoint.angularHertz), __func__);
}

void kvWeldJoint_SetAngularDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_weldJoint, KV_JOINT_FIELD(float, weldJoint.angularDampingRatio), dampingRatio,
					kvRecWrite_WeldJointSetAngularDampingRatio, __func__);
}

float kvWeldJoint_GetAngularDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_weldJoint, KV_JOINT_FIELD(float, weldJoint.angularDampingRatio), __func__);
}

void kvDrawWeldJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
					 float drawSize)
{
	kvVec3 extents = { 0.1f * drawSize, 0.05f * drawSize, 0.025f * drawSize };
	// The frames are built from the transforms passed in, not from the cached joint frames, whose
	// origins are relative to the mass centres. The two boxes coincide when the weld holds
	// exactly.
	kvTransform frameA = { kvTransformPoint(xfA, sim->localFrameA.p), kvMulQuat(xfA.q, sim->localFrameA.q) };
	kvTransform frameB = { kvTransformPoint(xfB, sim->localFrameB.p), kvMulQuat(xfB.q, sim->localFrameB.q) };
	draw->DrawBoxFcn(extents, frameA, 0xFF8C00, draw->context);
	draw->DrawBoxFcn(extents, frameB, 0x008B8B, draw->context);
}
