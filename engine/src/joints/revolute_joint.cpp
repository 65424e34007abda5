// Revolute joint: the point rows pin the anchors, two alignment rows keep frame B's z axis on frame
// A's, and the spring, motor and one-sided limits act about the hinge axis. The limits are
// speculative while open, soft in the biased pass and hard in the relax pass.
#include "joints/revolute_joint.h"
#include "recording/recording.h"

#include "solver/solver.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/kelvo.h"

#include <math.h>

// Builds, solves, queries and draws a hinge between two bodies. A definition is checked and copied
// into the joint, and the accessors change its settings afterwards. In a step, prepare has to run
// first: it caches the world frames, masses and softness in the joint and drops the impulses of
// rows that are off. Warm start then applies the stored impulses again, and solve refines them row
// by row, each row starting from the velocities the row before it left. The accumulated impulses
// are the shared state, and the force, torque and motor queries turn them into rates through the
// inverse step time.
#define KV_REVOLUTE_MAX_LIMIT 3.1101768f

// Relative rotation of frame B in frame A, brought into the hemisphere of a non-negative w.
static kvQuat kvRevoluteRelative(kvQuat qA, kvQuat qB)
{
	// The dot product of the two rotations is the w of the relative one, so its sign tells which
	// hemisphere the result falls in. A quaternion and its negative are the same turn, but 2 *
	// atan2(z, w) reads them differently: (0, 0, 0, -1) would give 2 pi in place of 0. With w not
	// negative, the angle that callers take from the result stays within [-pi, pi].
	if (kvDotQuat(qA, qB) < 0.0f)
	{
		qB = kvQuat{ -qB.x, -qB.y, -qB.z, -qB.w };
	}
	return kvInvMulQuat(qA, qB);
}

// Angular rows of the alignment: the change of qrel.x and qrel.y under a turn of B.
static void kvRevoluteSwingAxes(kvQuat qA, kvQuat qrel, kvVec3* axisX, kvVec3* axisY)
{
	// For a turn rate u of B against A, seen in frame A, the vector part of qrel changes at 0.5 *
	// (w * u + u x v). The x and y parts of that, written as dot products with u, give the two
	// rows. With no relative turn v is 0 and w is 1, so axisX is half of frame A's x axis; after a
	// quarter turn about z, v is (0, 0, 0.707) and axisX is (0.354, 0.354, 0) in frame A.
	kvVec3 v = { qrel.x, qrel.y, qrel.z };
	kvVec3 ex = { 1.0f, 0.0f, 0.0f }, ey = { 0.0f, 1.0f, 0.0f };
	*axisX = kvMulSV(0.5f, kvRotateVector(qA, kvAdd(kvMulSV(qrel.w, ex), kvCross(v, ex))));
	*axisY = kvMulSV(0.5f, kvRotateVector(qA, kvAdd(kvMulSV(qrel.w, ey), kvCross(v, ey))));
}

// An angle difference taken into [-pi, pi]; values already there are kept exactly.
static float kvWrapRevoluteAngle(float angle)
{
	const float twoPi = 6.2831855f;
	if (angle > KV_PI || angle < -KV_PI)
	{
		// Shifting by pi first turns the wanted range into [0, 2 pi). For 6.0 the shifted value is
		// 9.1416 and its remainder 2.8584, which the next line brings to -0.2832.
		angle = fmodf(angle + KV_PI, twoPi);
		// fmodf keeps the sign of its first argument, so a negative remainder needs one more turn
		// before pi is taken off: -6.0 gives -2.8584, then 3.4248, then 0.2832.
		angle = (angle < 0.0f ? angle + twoPi : angle) - KV_PI;
	}
	return angle;
}

// Takes the two limits in either order: 0.5 and -0.5 are stored as lower -0.5 and upper 0.5, so
// lower never exceeds upper. The clamp holds both a little inside pi, where the measured angle
// jumps to -pi, so that the hinge can be seen to pass a limit before the jump. Creation and
// SetLimits both go through here.
static void kvOrderRevoluteLimits(kvRevoluteJoint* joint, float lower, float upper)
{
	joint->lowerAngle = kvClampFloat(kvMinFloat(lower, upper), -KV_REVOLUTE_MAX_LIMIT, KV_REVOLUTE_MAX_LIMIT);
	joint->upperAngle = kvClampFloat(kvMaxFloat(lower, upper), -KV_REVOLUTE_MAX_LIMIT, KV_REVOLUTE_MAX_LIMIT);
}

// Checks the whole definition before a joint is made, so a rejected one returns the null id and
// leaves nothing to undo.
kvJointId kvCreateRevoluteJoint(kvWorldId worldId, const kvRevoluteJointDef* def)
{
	const char* caller = "kvCreateRevoluteJoint";
	kvWorld* world = nullptr;
	// A null def is handed on as a null base, and the return below has to come before anything is
	// read through def.
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, caller, &world) == false)
	{
		return kv_nullJointId;
	}
	float values[] = { def->targetAngle, def->springHertz, def->springDampingRatio, def->lowerAngle,
					   def->upperAngle,  def->maxMotorTorque, def->motorSpeed };
	for (float value : values)
	{
		if (kvIsValidFloat(value) == false)
		{
			kvLog("%s: an angle, spring or motor value is not finite", caller);
			return kv_nullJointId;
		}
	}
	kvJoint* joint = nullptr;
	kvJointSim* sim = kvCreateJoint(world, &def->base, kv_revoluteJoint, &joint);
	// The accumulated impulses are not set one by one in this function, so the type's storage is
	// cleared before the settings are written.
	memset(sim->typeData, 0, sizeof(sim->typeData));
	kvRevoluteJoint* r = &sim->revoluteJoint;
	r->targetAngle = kvClampFloat(def->targetAngle, -KV_PI, KV_PI);
	r->enableSpring = def->enableSpring;
	r->springHertz = def->springHertz;
	r->springDampingRatio = def->springDampingRatio;
	r->enableLimit = def->enableLimit;
	kvOrderRevoluteLimits(r, def->lowerAngle, def->upperAngle);
	r->enableMotor = def->enableMotor;
	r->maxMotorTorque = def->maxMotorTorque;
	r->motorSpeed = def->motorSpeed;
	kvJointId jointId = kvMakeJointId(world, joint);
	// Recorded only here, once the new id is known; the early returns above record nothing.
	if (world->recorder) kvRecWriteRet_CreateRevoluteJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

kvVec3 kvGetRevoluteJointForce(kvWorld* world, const kvJointSim* sim)
{
	// Impulse over step time is the mean force. Its sign is that of the push on body B, since the
	// warm start adds this impulse to B and takes it from A.
	return kvMulSV(world->inv_h, sim->revoluteJoint.linearImpulse);
}

kvVec3 kvGetRevoluteJointTorque(kvWorld* world, const kvJointSim* sim)
{
	const kvRevoluteJoint* joint = &sim->revoluteJoint;
	// The alignment rows as the last prepare set them up.
	kvQuat qrel = kvInvMulQuat(joint->frameA.q, joint->frameB.q);
	kvVec3 axisX, axisY;
	kvRevoluteSwingAxes(joint->frameA.q, qrel, &axisX, &axisY);
	// Both limit impulses are kept at or above 0, so the upper one enters with a minus: it turns B
	// back about the axis while the lower one turns it forwards. A motor impulse of 0.2 with an
	// upper impulse of 0.5 sums to -0.3.
	float axial = joint->springImpulse + joint->motorImpulse + joint->lowerImpulse - joint->upperImpulse;
	kvVec3 torque = kvMulSV(axial, joint->axisA);
	torque = kvMulAdd(torque, joint->swingImpulse[0], axisX);
	torque = kvMulAdd(torque, joint->swingImpulse[1], axisY);
	return kvMulSV(world->inv_h, torque);
}

void kvPrepareRevoluteJoint(kvJointSim* sim, kvStepContext* context)
{
	kvWorld* world = context->world;
	const kvBody* bodyA = world->bodies.data + sim->bodyIdA;
	const kvBody* bodyB = world->bodies.data + sim->bodyIdB;
	const kvBodySim* simA = kvGetBodySim(world, bodyA);
	const kvBodySim* simB = kvGetBodySim(world, bodyB);
	// Masses and inertias are copied into the joint so that warm start and solve need not go back
	// to the body sims.
	sim->invMassA = simA->invMass;
	sim->invMassB = simB->invMass;
	sim->invIA = simA->invInertiaWorld;
	sim->invIB = simB->invInertiaWorld;

	kvRevoluteJoint* joint = &sim->revoluteJoint;
	kvMatrix3 k = kvAddMM(sim->invIA, sim->invIB);
	// A determinant near 0 means the summed inverse inertia cannot be inverted, for instance when
	// neither body can be turned. Solve then skips the spring, motor, limit and alignment rows,
	// and their impulses are cleared below; the point rows still run.
	sim->fixedRotation = kvDeterminant(k) < KV_JOINT_SINGULAR;
	// A body outside the awake set gets -1, which warm start and solve pass to kvGetJointBodyState
	// along with a local dummy state.
	joint->indexA = bodyA->setIndex == kv_awakeSet ? bodyA->localIndex : -1;
	joint->indexB = bodyB->setIndex == kv_awakeSet ? bodyB->localIndex : -1;

	kvQuat qA = simA->transform.q;
	kvQuat qB = simB->transform.q;
	joint->frameA.q = kvMulQuat(qA, sim->localFrameA.q);
	// The anchor is taken relative to the centre of mass, because the rows need it as a lever arm
	// for angular velocity. Warm start and solve later turn it by the body's deltaRotation instead
	// of rebuilding it.
	joint->frameA.p = kvRotateVector(qA, kvSub(sim->localFrameA.p, simA->localCenter));
	joint->frameB.q = kvMulQuat(qB, sim->localFrameB.q);
	joint->frameB.p = kvRotateVector(qB, kvSub(sim->localFrameB.p, simB->localCenter));
	joint->deltaCenter = kvSub(simB->center, simA->center);

	joint->axisA = kvRotateVector(joint->frameA.q, kvVec3{ 0.0f, 0.0f, 1.0f });
	// The summed inverse inertia seen about the hinge axis. If the bodies contribute 2 and 3, ka
	// is 5 and the axial mass 0.2; a ka of 0 gives mass 0 rather than a division by zero.
	float ka = kvDot(joint->axisA, kvMulMV(k, joint->axisA));
	joint->axialMass = ka > 0.0f ? 1.0f / ka : 0.0f;

	kvQuat qrel = kvInvMulQuat(joint->frameA.q, joint->frameB.q);
	kvRevoluteSwingAxes(joint->frameA.q, qrel, &joint->swingAxisX, &joint->swingAxisY);

	// Made again at each prepare from the current settings and step length, so a new hertz or
	// damping ratio takes effect at the next prepare.
	joint->springSoftness = kvMakeJointSoftness(joint->springHertz, joint->springDampingRatio, context->h);

	// With warm starting off, the impulses of the last step must not survive, as the rows
	// accumulate onto whatever is stored here.
	if (world->enableWarmStarting == false)
	{
		joint->linearImpulse = kvVec3_zero;
		joint->swingImpulse[0] = 0.0f;
		joint->swingImpulse[1] = 0.0f;
		joint->springImpulse = 0.0f;
		joint->motorImpulse = 0.0f;
		joint->lowerImpulse = 0.0f;
		joint->upperImpulse = 0.0f;
	}
	// A row that does not run, or runs with no strength, must not keep pushing through the warm start.
	if (joint->enableSpring == false || joint->springHertz == 0.0f || sim->fixedRotation)
	{
		joint->springImpulse = 0.0f;
	}
	// Written as a negated comparison so that a NaN torque limit also counts as no strength, along
	// with 0 and negative values.
	if (joint->enableMotor == false || !(joint->maxMotorTorque > 0.0f) || sim->fixedRotation)
	{
		joint->motorImpulse = 0.0f;
	}
	if (joint->enableLimit == false || sim->fixedRotation)
	{
		joint->lowerImpulse = 0.0f;
		joint->upperImpulse = 0.0f;
	}
	if (sim->fixedRotation)
	{
		joint->swingImpulse[0] = 0.0f;
		joint->swingImpulse[1] = 0.0f;
	}
}

// Applies the stored impulses to the velocities before solve runs, so that solve only has to find
// the change since then. Nothing is accumulated here; the stored values stay as they are.
void kvWarmStartRevoluteJoint(kvJointSim* sim, kvStepContext* context)
{
	kvRevoluteJoint* joint = &sim->revoluteJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	// The anchors were rotated at prepare time, so the turn made since then is added on top.
	kvVec3 rA = kvRotateVector(stateA->deltaRotation, joint->frameA.p);
	kvVec3 rB = kvRotateVector(stateB->deltaRotation, joint->frameB.p);
	float axial = joint->springImpulse + joint->motorImpulse + joint->lowerImpulse - joint->upperImpulse;
	kvVec3 angular = kvMulSV(joint->swingImpulse[0], joint->swingAxisX);
	angular = kvMulAdd(angular, joint->swingImpulse[1], joint->swingAxisY);
	angular = kvMulAdd(angular, axial, joint->axisA);
	kvVec3 linear = joint->linearImpulse;
	// Only a dynamic body takes the impulse; any other keeps its velocity, whatever inverse mass
	// the joint holds for it.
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

// Runs the rows in the order spring, motor, limits, alignment, point. Each one sees the velocities
// changed by those before it, so the later rows have the last word, and the anchors come last of
// all. With useBias the alignment rows also correct position error; without it they only remove
// velocity.
void kvSolveRevoluteJoint(kvJointSim* sim, kvStepContext* context, bool useBias)
{
	kvRevoluteJoint* joint = &sim->revoluteJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	float mA = sim->invMassA, mB = sim->invMassB;
	kvMatrix3 iA = sim->invIA, iB = sim->invIB;
	// The rows work on these local copies, and nothing reaches the body states until the store at
	// the end.
	kvVec3 vA = stateA->linearVelocity, wA = stateA->angularVelocity;
	kvVec3 vB = stateB->linearVelocity, wB = stateB->angularVelocity;

	// The frames as they stand now: the turn since prepare applied to the prepared rotation. The
	// angle is measured from these, while the hinge axis stays the one from prepare.
	kvQuat qA = kvMulQuat(stateA->deltaRotation, joint->frameA.q);
	kvQuat qB = kvMulQuat(stateB->deltaRotation, joint->frameB.q);
	kvQuat qrel = kvRevoluteRelative(qA, qB);
	float angle = 2.0f * kvAtan2(qrel.z, qrel.w);
	kvVec3 axis = joint->axisA;

	if (sim->fixedRotation == false)
	{
		if (joint->enableSpring)
		{
			// The shorter way round to the target, so a target near pi does not spin the joint a whole turn.
			float c = kvWrapRevoluteAngle(angle - joint->targetAngle);
			float cdot = kvDot(kvSub(wB, wA), axis);
			kvSoftness soft = joint->springSoftness;
			// A soft row: the first term drives the velocity towards closing the error c at
			// biasRate, and the second gives back part of the impulse already stored. That total
			// is not clamped, since a spring may push either way.
			float impulse = -soft.massScale * joint->axialMass * (soft.biasRate * c + cdot) -
							soft.impulseScale * joint->springImpulse;
			joint->springImpulse += impulse;
			wA = kvSub(wA, kvMulMV(iA, kvMulSV(impulse, axis)));
			wB = kvAdd(wB, kvMulMV(iB, kvMulSV(impulse, axis)));
		}

		if (joint->enableMotor)
		{
			float cdot = kvDot(kvSub(wB, wA), axis) - joint->motorSpeed;
			// A negative torque limit acts as 0.
			float maxImpulse = kvMaxFloat(joint->maxMotorTorque, 0.0f) * context->h;
			// The clamp is on the accumulated impulse, not on the change. With a torque limit of
			// 48 and a step of 1/240 the bound is 0.2; a stored 0.15 that wants 0.1 more stops at
			// 0.2, and only 0.05 is applied.
			float next = kvClampFloat(joint->motorImpulse - joint->axialMass * cdot, -maxImpulse, maxImpulse);
			float impulse = next - joint->motorImpulse;
			joint->motorImpulse = next;
			wA = kvSub(wA, kvMulMV(iA, kvMulSV(impulse, axis)));
			wB = kvAdd(wB, kvMulMV(iB, kvMulSV(impulse, axis)));
		}

		if (joint->enableLimit)
		{
			float bias, massScale, impulseScale;
			{
				// The gap to the lower limit is positive inside the range and negative beyond it:
				// for a limit of -0.5 it is 0.1 at an angle of -0.4 and -0.1 at -0.6.
				kvGetJointLimitTerms(sim, angle - joint->lowerAngle, context->inv_h, useBias, &bias, &massScale,
									 &impulseScale);
				float cdot = kvDot(kvSub(wB, wA), axis);
				float impulse =
					-joint->axialMass * massScale * (cdot + bias) - impulseScale * joint->lowerImpulse;
				// A limit may push but not pull, so the total is held at or above 0. A stored 0.3
				// with a computed change of -0.5 ends at 0, and the change applied is -0.3.
				// Clamping the change itself would keep an earlier excess from being taken back.
				float next = kvMaxFloat(joint->lowerImpulse + impulse, 0.0f);
				impulse = next - joint->lowerImpulse;
				joint->lowerImpulse = next;
				wA = kvSub(wA, kvMulMV(iA, kvMulSV(impulse, axis)));
				wB = kvAdd(wB, kvMulMV(iB, kvMulSV(impulse, axis)));
			}
			{
				kvGetJointLimitTerms(sim, joint->upperAngle - angle, context->inv_h, useBias, &bias, &massScale,
									 &impulseScale);
				// The rate at which the upper gap grows, which is why A and B trade places here
				// and in the signs of the velocity updates below.
				float cdot = kvDot(kvSub(wA, wB), axis);
				float impulse =
					-joint->axialMass * massScale * (cdot + bias) - impulseScale * joint->upperImpulse;
				float next = kvMaxFloat(joint->upperImpulse + impulse, 0.0f);
				impulse = next - joint->upperImpulse;
				joint->upperImpulse = next;
				wA = kvAdd(wA, kvMulMV(iA, kvMulSV(impulse, axis)));
				wB = kvSub(wB, kvMulMV(iB, kvMulSV(impulse, axis)));
			}
		}

		{
			kvRevoluteSwingAxes(qA, qrel, &joint->swingAxisX, &joint->swingAxisY);
			kvVec3 j1 = joint->swingAxisX, j2 = joint->swingAxisY;
			float biasX = 0.0f, biasY = 0.0f, massScale = 1.0f, impulseScale = 0.0f;
			if (useBias)
			{
				// For a small tilt qrel.x is about half the angle, 0.05 for 0.1 radians, and the
				// row axes carry the same factor of 0.5, so error and velocity are in matching
				// units.
				biasX = sim->constraintSoftness.biasRate * qrel.x;
				biasY = sim->constraintSoftness.biasRate * qrel.y;
				massScale = sim->constraintSoftness.massScale;
				impulseScale = sim->constraintSoftness.impulseScale;
			}
			// The two alignment rows are solved together as a 2 x 2 system, since a push along one
			// also moves the other wherever k12 is not 0. The matrix is symmetric, so three dot
			// products are enough.
			kvMatrix3 k = kvAddMM(iA, iB);
			kvVec3 kj1 = kvMulMV(k, j1), kj2 = kvMulMV(k, j2);
			float k11 = kvDot(j1, kj1), k12 = kvDot(j1, kj2), k22 = kvDot(j2, kj2);
			float det = k11 * k22 - k12 * k12;
			kvVec3 dw = kvSub(wB, wA);
			float bx = kvDot(j1, dw) + biasX;
			float by = kvDot(j2, dw) + biasY;
			float x = 0.0f, y = 0.0f;
			// Where the rows are close to dependent the inverse would blow up, so x and y stay 0
			// and only the impulseScale part acts.
			if (det > KV_JOINT_SINGULAR)
			{
				float invDet = 1.0f / det;
				x = invDet * (k22 * bx - k12 * by);
				y = invDet * (k11 * by - k12 * bx);
			}
			float impulseX = -massScale * x - impulseScale * joint->swingImpulse[0];
			float impulseY = -massScale * y - impulseScale * joint->swingImpulse[1];
			joint->swingImpulse[0] += impulseX;
			joint->swingImpulse[1] += impulseY;
			kvVec3 l = kvAdd(kvMulSV(impulseX, j1), kvMulSV(impulseY, j2));
			wA = kvSub(wA, kvMulMV(iA, l));
			wB = kvAdd(wB, kvMulMV(iB, l));
		}
	}

	// Works with the velocities left by the angular rows and runs even when those were skipped for
	// fixed rotation.
	kvSolveJointPoint(stateA, stateB, joint->frameA.p, joint->frameB.p, joint->deltaCenter, useBias,
					  sim->constraintSoftness, mA, mB, iA, iB, &joint->linearImpulse, &vA, &wA, &vB, &wB);

	kvStoreJointVelocities(stateA, stateB, vA, wA, vB, wB);
}

// Public accessors

static kvRevoluteJoint* kvGetRevolute(kvJointId jointId, const char* caller)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_revoluteJoint, caller);
	// The type check comes first, so a null here means the caller has to stop before touching the
	// joint.
	return sim != nullptr ? &sim->revoluteJoint : nullptr;
}

void kvRevoluteJoint_EnableSpring(kvJointId jointId, bool enableSpring)
{
	// The spring has a single accumulator, so its field fills both impulse slots; the limit is the
	// feature that passes two different ones.
	kvEnableJointFeature(jointId, kv_revoluteJoint, KV_JOINT_FIELD(bool, revoluteJoint.enableSpring), enableSpring,
						 KV_JOINT_IMPULSES(revoluteJoint.springImpulse, revoluteJoint.springImpulse),
						 kvRecWrite_RevoluteJointEnableSpring, __func__);
}

bool kvRevoluteJoint_IsSpringEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_revoluteJoint, KV_JOINT_FIELD(bool, revoluteJoint.enableSpring), __func__);
}

void kvRevoluteJoint_SetSpringHertz(kvJointId jointId, float hertz)
{
	kvSetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.springHertz), hertz,
					kvRecWrite_RevoluteJointSetSpringHertz, __func__);
}

float kvRevoluteJoint_GetSpringHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.springHertz), __func__);
}

void kvRevoluteJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.springDampingRatio), dampingRatio,
					kvRecWrite_RevoluteJointSetSpringDampingRatio, __func__);
}

float kvRevoluteJoint_GetSpringDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.springDampingRatio),
						   __func__);
}

void kvRevoluteJoint_SetTargetAngle(kvJointId jointId, float angle)
{
	kvSetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.targetAngle), angle,
					kvRecWrite_RevoluteJointSetTargetAngle, __func__);
}

float kvRevoluteJoint_GetTargetAngle(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.targetAngle), __func__);
}

void kvRevoluteJoint_EnableLimit(kvJointId jointId, bool enableLimit)
{
	// The limit is one switch over two rows, so both the lower and the upper impulse are named.
	kvEnableJointFeature(jointId, kv_revoluteJoint, KV_JOINT_FIELD(bool, revoluteJoint.enableLimit), enableLimit,
						 KV_JOINT_IMPULSES(revoluteJoint.lowerImpulse, revoluteJoint.upperImpulse),
						 kvRecWrite_RevoluteJointEnableLimit, __func__);
}

bool kvRevoluteJoint_IsLimitEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_revoluteJoint, KV_JOINT_FIELD(bool, revoluteJoint.enableLimit), __func__);
}

void kvRevoluteJoint_SetLimits(kvJointId jointId, float lower, float upper)
{
	// Recorded before the checks below and with the arguments as given, neither ordered nor
	// clamped yet.
	if (kvRecording* rec = kvGetJointRecorder(jointId)) kvRecWrite_RevoluteJointSetLimits(rec, jointId, lower, upper);
	kvRevoluteJoint* r = kvGetRevolute(jointId, "kvRevoluteJoint_SetLimits");
	if (r == nullptr)
	{
		return;
	}
	// Both values are checked before either is stored, so a bad one leaves the old pair whole.
	if (kvIsValidFloat(lower) == false || kvIsValidFloat(upper) == false)
	{
		kvLog("kvRevoluteJoint_SetLimits: a limit is not finite");
		return;
	}
	kvOrderRevoluteLimits(r, lower, upper);
}

float kvRevoluteJoint_GetLowerLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.lowerAngle), __func__);
}

float kvRevoluteJoint_GetUpperLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.upperAngle), __func__);
}

void kvRevoluteJoint_EnableMotor(kvJointId jointId, bool enableMotor)
{
	kvEnableJointFeature(jointId, kv_revoluteJoint, KV_JOINT_FIELD(bool, revoluteJoint.enableMotor), enableMotor,
						 KV_JOINT_IMPULSES(revoluteJoint.motorImpulse, revoluteJoint.motorImpulse),
						 kvRecWrite_RevoluteJointEnableMotor, __func__);
}

bool kvRevoluteJoint_IsMotorEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_revoluteJoint, KV_JOINT_FIELD(bool, revoluteJoint.enableMotor), __func__);
}

void kvRevoluteJoint_SetMotorSpeed(kvJointId jointId, float motorSpeed)
{
	kvSetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.motorSpeed), motorSpeed,
					kvRecWrite_RevoluteJointSetMotorSpeed, __func__);
}

float kvRevoluteJoint_GetMotorSpeed(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.motorSpeed), __func__);
}

void kvRevoluteJoint_SetMaxMotorTorque(kvJointId jointId, float torque)
{
	kvSetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.maxMotorTorque), torque,
					kvRecWrite_RevoluteJointSetMaxMotorTorque, __func__);
}

float kvRevoluteJoint_GetMaxMotorTorque(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_revoluteJoint, KV_JOINT_FIELD(float, revoluteJoint.maxMotorTorque), __func__);
}

float kvRevoluteJoint_GetMotorTorque(kvJointId jointId)
{
	kvRevoluteJoint* r = kvGetRevolute(jointId, "kvRevoluteJoint_GetMotorTorque");
	// The motor's part alone, without spring or limits; 0 when the id does not lead to a revolute
	// joint.
	return r != nullptr ? kvGetWorld(jointId.world0)->inv_h * r->motorImpulse : 0.0f;
}

float kvRevoluteJoint_GetAngle(kvJointId jointId)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_revoluteJoint, "kvRevoluteJoint_GetAngle");
	if (sim == nullptr)
	{
		return 0.0f;
	}
	kvWorld* world = kvGetWorld(jointId.world0);
	// Bodies move between sets while the world steps.
	if (world->locked)
	{
		return 0.0f;
	}
	// Measured from the bodies' own transforms rather than the frames cached in the joint, so no
	// prepare is needed for a current value.
	kvQuat qA = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdA).q, sim->localFrameA.q);
	kvQuat qB = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdB).q, sim->localFrameB.q);
	kvQuat qrel = kvRevoluteRelative(qA, qB);
	return 2.0f * kvAtan2(qrel.z, qrel.w);
}

// A point on the circle of the given radius about frame A's z axis, at the given angle from its x axis.
static kvVec3 kvRevoluteArcPoint(kvVec3 pA, kvQuat qA, float radius, float angle)
{
	kvCosSin cs = kvComputeCosSin(angle);
	return kvAdd(pA, kvRotateVector(qA, kvVec3{ radius * cs.cosine, radius * cs.sine, 0.0f }));
}

void kvDrawRevoluteJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
						 float drawSize)
{
	const kvRevoluteJoint* joint = &sim->revoluteJoint;
	void* context = draw->context;
	kvVec3 pA = kvTransformPoint(xfA, sim->localFrameA.p);
	kvQuat qA = kvMulQuat(xfA.q, sim->localFrameA.q);
	kvQuat qB = kvMulQuat(xfB.q, sim->localFrameB.q);

	float axisLength = 0.1f * drawSize;
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, axisLength, kvRotateVector(qA, kvVec3{ 1.0f, 0.0f, 0.0f })), 0xFF0000,
						 context);
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, axisLength, kvRotateVector(qA, kvVec3{ 0.0f, 1.0f, 0.0f })), 0x008000,
						 context);
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, axisLength, kvRotateVector(qA, kvVec3{ 0.0f, 0.0f, 1.0f })), 0x0000FF,
						 context);

	// With limits off only the three axes of frame A are drawn, and the spoke for the current
	// angle is left out too.
	if (joint->enableLimit == false)
	{
		return;
	}

	// The allowed sector from the lower to the upper angle, then a spoke at the current angle.
	float radius = 0.2f * drawSize;
	float lower = joint->lowerAngle, upper = joint->upperAngle;
	kvVec3 p1 = kvRevoluteArcPoint(pA, qA, radius, lower);
	draw->DrawSegmentFcn(pA, p1, 0x00FFFF, context);
	for (int i = 1; i <= 16; ++i)
	{
		// t reaches exactly 1 at the last step, so the arc ends on the upper angle. Limits of -1
		// and 1 give steps of 0.125 radians.
		float t = (float)i / 16.0f;
		kvVec3 p2 = kvRevoluteArcPoint(pA, qA, radius, lower * (1.0f - t) + upper * t);
		draw->DrawSegmentFcn(p1, p2, 0x00FFFF, context);
		p1 = p2;
	}
	draw->DrawSegmentFcn(p1, pA, 0x00FFFF, context);

	// The same measure as in solve, so the spoke leaves the sector just when the solver sees a
	// limit passed.
	kvQuat qrel = kvRevoluteRelative(qA, qB);
	float angle = 2.0f * kvAtan2(qrel.z, qrel.w);
	draw->DrawSegmentFcn(pA, kvRevoluteArcPoint(pA, qA, radius, angle), 0xFFFF00, context);
}
