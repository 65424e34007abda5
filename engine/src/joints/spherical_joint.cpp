// Spherical joint: the point rows pin the anchors; the rotation is free but for a spring towards a
// target rotation, a motor on the relative angular velocity, a one-sided cone row on the swing of
// frame B's z axis and two one-sided twist rows about it.
#include "joints/spherical_joint.h"
#include "recording/recording.h"

#include "solver/solver.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/kelvo.h"

#include <math.h>

// Builds, solves, queries and draws a ball joint between two bodies. Creation checks a definition
// and copies it in, and the accessors alter it later. In a step, prepare comes first: it caches
// frames, row axes and masses and clears the impulses of rows that are off. Warm start applies the
// stored impulses again, and solve then corrects them row by row on local velocities. The cone and
// twist axes stay as prepare made them, while the angles are measured anew in each solve. Spring
// and motor act on all three axes at once, so their impulses are vectors.
#define KV_SPHERICAL_MAX_TWIST 3.1101768f

static const kvVec3 kvSphericalAxisZ = { 0.0f, 0.0f, 1.0f };

// Used on the cross product of the two z axes, which shrinks to nothing as they line up and then
// has no direction. The test is on the squared length, and it comes before the division, so a tiny
// vector gives zero instead of a huge or undefined result.
static kvVec3 kvSphericalUnitOrZero(kvVec3 v)
{
	float vv = kvLengthSquared(v);
	return vv > KV_JOINT_SINGULAR ? kvMulSV(1.0f / sqrtf(vv), v) : kvVec3_zero;
}

// Turn of frame B about frame A's z axis, in [-pi, pi].
static float kvSphericalTwist(kvQuat qrel)
{
	// Both signs of a quaternion mean the same turn. Without this flip (0, 0, 0, -1), which is no
	// turn at all, would read as 2 pi. With w at or above 0, atan2 stays within a quarter turn
	// either way and the doubled result within [-pi, pi].
	if (qrel.w < 0.0f)
	{
		qrel = kvQuat{ -qrel.x, -qrel.y, -qrel.z, -qrel.w };
	}
	return 2.0f * kvAtan2(qrel.z, qrel.w);
}

// Angle between the two z axes, in [0, pi], whatever the sign of qrel.
static float kvSphericalSwing(kvQuat qrel)
{
	// The two roots are the sine and cosine of half the swing. Squaring removes the signs, so no
	// hemisphere flip is needed, and neither root is negative, so the result cannot be. A tilt of
	// a right angle about x is (0.707, 0, 0, 0.707): atan2 gives pi / 4, doubled to pi / 2. A
	// twist about z moves weight only between z and w and leaves the result alone.
	return 2.0f * kvAtan2(sqrtf(qrel.x * qrel.x + qrel.y * qrel.y), sqrtf(qrel.z * qrel.z + qrel.w * qrel.w));
}

// Swaps the limits if they come in the wrong order, so 1.0 and -0.5 are stored as -0.5 and 1.0.
// Both are held slightly inside pi, because the measured twist jumps from pi to -pi there. Shared
// by creation and SetTwistLimits.
static void kvOrderSphericalTwist(kvSphericalJoint* joint, float lower, float upper)
{
	joint->lowerTwistAngle = kvClampFloat(kvMinFloat(lower, upper), -KV_SPHERICAL_MAX_TWIST, KV_SPHERICAL_MAX_TWIST);
	joint->upperTwistAngle = kvClampFloat(kvMaxFloat(lower, upper), -KV_SPHERICAL_MAX_TWIST, KV_SPHERICAL_MAX_TWIST);
}

// World rotations of the two frames from the bodies' current transforms.
static void kvSphericalFrameRotations(kvWorld* world, const kvJointSim* sim, kvQuat* qA, kvQuat* qB)
{
	*qA = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdA).q, sim->localFrameA.q);
	*qB = kvMulQuat(kvGetBodyTransform(world, sim->bodyIdB).q, sim->localFrameB.q);
}

// Validates before making the joint, so each failing path returns the null id with no joint left
// behind.
kvJointId kvCreateSphericalJoint(kvWorldId worldId, const kvSphericalJointDef* def)
{
	const char* caller = "kvCreateSphericalJoint";
	kvWorld* world = nullptr;
	// def may be null, so only its base is passed on here, as null in that case; the fields are
	// read after the return.
	if (kvCheckJointDef(worldId, def != nullptr ? &def->base : nullptr, caller, &world) == false)
	{
		return kv_nullJointId;
	}
	float values[] = { def->springHertz,	 def->springDampingRatio, def->coneAngle,	  def->lowerTwistAngle,
					   def->upperTwistAngle, def->maxMotorTorque,	  def->targetRotation.x, def->targetRotation.y,
					   def->targetRotation.z, def->targetRotation.w };
	for (float value : values)
	{
		if (kvIsValidFloat(value) == false)
		{
			kvLog("%s: an angle, rotation, spring or motor value is not finite", caller);
			return kv_nullJointId;
		}
	}
	// The motor velocity is a vector and has its own check, apart from the list of single floats
	// above.
	if (kvIsValidVec3(def->motorVelocity) == false)
	{
		kvLog("%s: the motor velocity is not finite", caller);
		return kv_nullJointId;
	}
	kvJoint* joint = nullptr;
	kvJointSim* sim = kvCreateJoint(world, &def->base, kv_sphericalJoint, &joint);
	// Clears the accumulators along with the rest of the type's storage; it has to come before the
	// settings are written.
	memset(sim->typeData, 0, sizeof(sim->typeData));
	kvSphericalJoint* s = &sim->sphericalJoint;
	s->enableSpring = def->enableSpring;
	s->springHertz = def->springHertz;
	s->springDampingRatio = def->springDampingRatio;
	s->targetRotation = def->targetRotation;
	s->enableConeLimit = def->enableConeLimit;
	// A cone angle from the definition is held between 0 and a right angle, so 2.0 becomes about
	// 1.571.
	s->coneAngle = kvClampFloat(def->coneAngle, 0.0f, 0.5f * KV_PI);
	s->enableTwistLimit = def->enableTwistLimit;
	kvOrderSphericalTwist(s, def->lowerTwistAngle, def->upperTwistAngle);
	s->enableMotor = def->enableMotor;
	s->maxMotorTorque = def->maxMotorTorque;
	s->motorVelocity = def->motorVelocity;
	kvJointId jointId = kvMakeJointId(world, joint);
	// Written after the joint exists, because the record carries the id that was returned.
	if (world->recorder) kvRecWriteRet_CreateSphericalJoint(world->recorder, worldId, def, jointId);
	return jointId;
}

kvVec3 kvGetSphericalJointForce(kvWorld* world, const kvJointSim* sim)
{
	// The point impulse divided by the step time, as the force on body B; body A gets the
	// opposite.
	return kvMulSV(world->inv_h, sim->sphericalJoint.linearImpulse);
}

kvVec3 kvGetSphericalJointAngularImpulse(kvWorld* world, const kvJointSim* sim)
{
	const kvSphericalJoint* joint = &sim->sphericalJoint;
	kvQuat qA, qB;
	kvSphericalFrameRotations(world, sim, &qA, &qB);
	kvVec3 zA = kvRotateVector(qA, kvSphericalAxisZ);
	kvVec3 zB = kvRotateVector(qB, kvSphericalAxisZ);
	// Zero when the z axes line up, and the cone then adds nothing to the result.
	kvVec3 n = kvSphericalUnitOrZero(kvCross(zA, zB));
	kvVec3 impulse = kvAdd(joint->springImpulse, joint->motorImpulse);
	impulse = kvMulAdd(impulse, joint->lowerTwistImpulse - joint->upperTwistImpulse, zB);
	// A turn of B about n opens the swing, so the cone's non-negative impulse, which closes it, is
	// taken off.
	return kvMulSub(impulse, joint->coneImpulse, n);
}

kvVec3 kvGetSphericalJointTorque(kvWorld* world, const kvJointSim* sim)
{
	return kvMulSV(world->inv_h, kvGetSphericalJointAngularImpulse(world, sim));
}

void kvPrepareSphericalJoint(kvJointSim* sim, kvStepContext* context)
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

	kvSphericalJoint* joint = &sim->sphericalJoint;
	kvMatrix3 k = kvAddMM(sim->invIA, sim->invIB);
	float det = kvDeterminant(k);
	// Summed inverse inertia that cannot be inverted rules out the angular rows. Solve then goes
	// straight to the point rows, and the angular impulses are cleared below. The same threshold
	// decides further down whether angularMass is an inverse or zero.
	sim->fixedRotation = det < KV_JOINT_SINGULAR;
	// -1 stands for a body that is not awake; kvGetJointBodyState is given a local dummy state to
	// go with it.
	joint->indexA = bodyA->setIndex == kv_awakeSet ? bodyA->localIndex : -1;
	joint->indexB = bodyB->setIndex == kv_awakeSet ? bodyB->localIndex : -1;

	kvQuat qA = simA->transform.q;
	kvQuat qB = simB->transform.q;
	joint->frameA.q = kvMulQuat(qA, sim->localFrameA.q);
	// The lever arm from the centre of mass to the anchor, in world axes. Measuring from the body
	// origin instead would give wrong torques wherever the centre of mass is off the origin.
	joint->frameA.p = kvRotateVector(qA, kvSub(sim->localFrameA.p, simA->localCenter));
	joint->frameB.q = kvMulQuat(qB, sim->localFrameB.q);
	joint->frameB.p = kvRotateVector(qB, kvSub(sim->localFrameB.p, simB->localCenter));
	joint->deltaCenter = kvSub(simB->center, simA->center);

	kvVec3 zA = kvRotateVector(joint->frameA.q, kvSphericalAxisZ);
	kvVec3 zB = kvRotateVector(joint->frameB.q, kvSphericalAxisZ);
	kvVec3 n = kvSphericalUnitOrZero(kvCross(zA, zB));

	// The axis and mass are refreshed only while the cone is on. Old values do no harm when it is
	// off, because coneImpulse is cleared below and solve skips the row.
	if (joint->enableConeLimit)
	{
		joint->coneAxis = n;
		// With the z axes in line, n is zero, so kc and the mass are 0: a swing of 0 gives the row
		// no direction to push in.
		float kc = kvDot(n, kvMulMV(k, n));
		joint->coneMass = kc > 0.0f ? 1.0f / kc : 0.0f;
	}

	if (joint->enableTwistLimit)
	{
		kvQuat qrel = kvInvMulQuat(joint->frameA.q, joint->frameB.q);
		// These sums are the squared sine and cosine of half the swing angle, and they add up to 1
		// for a unit quaternion. The sign of qrel does not matter.
		float swing = qrel.x * qrel.x + qrel.y * qrel.y;
		float twist = qrel.z * qrel.z + qrel.w * qrel.w;
		if (twist > KV_JOINT_SINGULAR)
		{
			// Half-way between the z axes, scaled by 1 / cos(swing / 2).
			float t = sqrtf(swing / twist);
			// The cross product of n and zA is the unit direction from zA towards zB, and t is the
			// tangent of half the swing. At a swing of 60 degrees the sums are 0.25 and 0.75, t is
			// 0.577 and the axis length 1.155. With this length, the dot product with the relative
			// angular velocity is the rate of the twist that solve measures; a unit axis would
			// give too small a rate.
			joint->twistAxis = kvMulAdd(zA, t, kvCross(n, zA));
			// The axis is longer than 1 when there is swing, and its squared length is part of kt,
			// so the mass already allows for it.
			float kt = kvDot(joint->twistAxis, kvMulMV(k, joint->twistAxis));
			joint->twistMass = kt > 0.0f ? 1.0f / kt : 0.0f;
		}
		else
		{
			// Frame B turned a half turn off frame A's axis: the twist is not defined there.
			joint->twistAxis = zA;
			// A zero mass takes the velocity and bias terms out of the twist rows until a later
			// prepare finds a usable axis.
			joint->twistMass = 0.0f;
		}
	}

	// The full 3 x 3 inverse, shared by the spring and the motor, because each of them drives the
	// whole relative angular velocity rather than one axis.
	joint->angularMass = det >= KV_JOINT_SINGULAR ? kvInvertMatrix(k) : kvMat3_zero;
	joint->springSoftness = kvMakeJointSoftness(joint->springHertz, joint->springDampingRatio, context->h);

	// Clears what the last step left, so that solve accumulates from 0.
	if (world->enableWarmStarting == false)
	{
		joint->linearImpulse = kvVec3_zero;
		joint->springImpulse = kvVec3_zero;
		joint->motorImpulse = kvVec3_zero;
		joint->lowerTwistImpulse = 0.0f;
		joint->upperTwistImpulse = 0.0f;
		joint->coneImpulse = 0.0f;
	}
	// A row that does not run, or runs with no strength, must not keep pushing through the warm start.
	if (joint->enableSpring == false || joint->springHertz == 0.0f || sim->fixedRotation)
	{
		joint->springImpulse = kvVec3_zero;
	}
	// The negated comparison also catches a NaN limit, which a plain test for less than or equal
	// to 0 would let through.
	if (joint->enableMotor == false || !(joint->maxMotorTorque > 0.0f) || sim->fixedRotation)
	{
		joint->motorImpulse = kvVec3_zero;
	}
	if (joint->enableConeLimit == false || sim->fixedRotation)
	{
		joint->coneImpulse = 0.0f;
	}
	// Both twist rows hang on one switch, so they are cleared together. This also covers a twist
	// axis that was not refreshed above.
	if (joint->enableTwistLimit == false || sim->fixedRotation)
	{
		joint->lowerTwistImpulse = 0.0f;
		joint->upperTwistImpulse = 0.0f;
	}
}

// Brings back the stored impulses as a starting velocity and leaves the accumulators untouched.
// The signs have to match those in solve: A gets the opposite of B, and the cone and the upper
// twist act against their axes.
void kvWarmStartSphericalJoint(kvJointSim* sim, kvStepContext* context)
{
	kvSphericalJoint* joint = &sim->sphericalJoint;
	kvBodyState dummyA, dummyB;
	kvBodyState* stateA = kvGetJointBodyState(context, joint->indexA, &dummyA);
	kvBodyState* stateB = kvGetJointBodyState(context, joint->indexB, &dummyB);
	// The prepared lever arms turned by what the bodies have rotated since, so the torque of the
	// point impulse fits their present pose.
	kvVec3 rA = kvRotateVector(stateA->deltaRotation, joint->frameA.p);
	kvVec3 rB = kvRotateVector(stateB->deltaRotation, joint->frameB.p);
	kvVec3 angular = kvAdd(joint->springImpulse, joint->motorImpulse);
	angular = kvMulSub(angular, joint->coneImpulse, joint->coneAxis);
	angular = kvMulAdd(angular, joint->lowerTwistImpulse - joint->upperTwistImpulse, joint->twistAxis);
	kvVec3 linear = joint->linearImpulse;
	// Bodies without the dynamic flag are left alone, so their velocity is not altered by the
	// joint.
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

// Rows run in the order spring, motor, twist, cone, point. Each works on the velocities left by
// the ones before it, so hard rows correct what the spring and motor have just added.
void kvSolveSphericalJoint(kvJointSim* sim, kvStepContext* context, bool useBias)
{
	kvSphericalJoint* joint = &sim->sphericalJoint;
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
		// Frame B seen from frame A as the bodies stand now. Its sign is not settled here, so the
		// spring picks a hemisphere for itself, while the twist and swing helpers cope with either
		// sign.
		kvQuat qrel = kvInvMulQuat(qA, qB);

		if (joint->enableSpring)
		{
			kvQuat q = qrel;
			kvQuat t = joint->targetRotation;
			// Picks the sign of q that lies nearer the target, so the spring takes the shorter way
			// round. With the other sign the difference below would be large even for a joint
			// already at its target.
			if (kvDotQuat(q, t) < 0.0f)
			{
				q = kvQuat{ -q.x, -q.y, -q.z, -q.w };
			}
			// For unit quaternions this is t * conj(q) with 1 taken from w, so its vector part is
			// that of the turn still to be made, in frame A.
			kvQuat d = kvMulQuat(kvQuat{ t.x - q.x, t.y - q.y, t.z - q.z, t.w - q.w }, kvConjugate(q));
			// Twice the vector part is 2 * sin(angle / 2) along the turn's axis, close to the
			// angle itself while small: 0.1997 for 0.2 radians. Turning by qA takes it to world
			// axes, where the velocities are.
			kvVec3 ew = kvRotateVector(qA, kvVec3{ 2.0f * d.x, 2.0f * d.y, 2.0f * d.z });
			kvSoftness soft = joint->springSoftness;
			// ew points from the present rotation to the target, so the wanted relative velocity
			// is biasRate * ew, and cdot is how far the bodies are from it.
			kvVec3 cdot = kvMulSub(kvSub(wB, wA), soft.biasRate, ew);
			// The first part cancels cdot through the 3 x 3 mass, scaled down for softness; the
			// second gives back a share of the stored impulse, which is what lets the spring yield
			// under load.
			kvVec3 impulse = kvSub(kvMulSV(-soft.massScale, kvMulMV(joint->angularMass, cdot)),
								   kvMulSV(soft.impulseScale, joint->springImpulse));
			joint->springImpulse = kvAdd(joint->springImpulse, impulse);
			wA = kvSub(wA, kvMulMV(iA, impulse));
			wB = kvAdd(wB, kvMulMV(iB, impulse));
		}

		if (joint->enableMotor)
		{
			// The motor velocity is compared with a world-space difference and is not rotated
			// first, so it acts as a world vector that does not turn with body A.
			kvVec3 cdot = kvSub(kvSub(wB, wA), joint->motorVelocity);
			kvVec3 next = kvSub(joint->motorImpulse, kvMulMV(joint->angularMass, cdot));
			// A negative torque limit acts as 0; the impulse keeps its direction when it is cut.
			float maxImpulse = kvMaxFloat(joint->maxMotorTorque, 0.0f) * context->h;
			float length = kvLength(next);
			// The bound is on the length of the whole vector. A limit of 30 with a step of 1/240
			// allows 0.125; a result of length 0.5 is then scaled by 0.25. Since maxImpulse is not
			// negative, length is above 0 whenever the division is reached.
			if (length > maxImpulse)
			{
				next = kvMulSV(maxImpulse / length, next);
			}
			// Only the change since the last total goes to the bodies, because the earlier part is
			// already in their velocities.
			kvVec3 impulse = kvSub(next, joint->motorImpulse);
			joint->motorImpulse = next;
			wA = kvSub(wA, kvMulMV(iA, impulse));
			wB = kvAdd(wB, kvMulMV(iB, impulse));
		}

		if (joint->enableTwistLimit)
		{
			float twist = kvSphericalTwist(qrel);
			kvVec3 axis = joint->twistAxis;
			float bias, massScale, impulseScale;
			{
				// Room left above the lower limit, negative once the twist is past it. With a
				// limit of -0.5, a twist of -0.3 leaves 0.2.
				kvGetJointLimitTerms(sim, twist - joint->lowerTwistAngle, context->inv_h, useBias, &bias, &massScale,
									  &impulseScale);
				float cdot = kvDot(kvSub(wB, wA), axis);
				float impulse =
					-joint->twistMass * massScale * (cdot + bias) - impulseScale * joint->lowerTwistImpulse;
				// The total stays at or above 0, so the row can push away from the limit but not
				// hold on to it. A negative change is still allowed as far as the stored impulse
				// reaches, which lets a later pass take back too strong a push.
				float next = kvMaxFloat(joint->lowerTwistImpulse + impulse, 0.0f);
				impulse = next - joint->lowerTwistImpulse;
				joint->lowerTwistImpulse = next;
				wA = kvSub(wA, kvMulMV(iA, kvMulSV(impulse, axis)));
				wB = kvAdd(wB, kvMulMV(iB, kvMulSV(impulse, axis)));
			}
			{
				kvGetJointLimitTerms(sim, joint->upperTwistAngle - twist, context->inv_h, useBias, &bias, &massScale,
									  &impulseScale);
				// Mirrors the lower row: the gap shrinks as B turns forwards, so the relative
				// velocity and both updates below change sign.
				float cdot = kvDot(kvSub(wA, wB), axis);
				float impulse =
					-joint->twistMass * massScale * (cdot + bias) - impulseScale * joint->upperTwistImpulse;
				float next = kvMaxFloat(joint->upperTwistImpulse + impulse, 0.0f);
				impulse = next - joint->upperTwistImpulse;
				joint->upperTwistImpulse = next;
				wA = kvAdd(wA, kvMulMV(iA, kvMulSV(impulse, axis)));
				wB = kvSub(wB, kvMulMV(iB, kvMulSV(impulse, axis)));
			}
		}

		if (joint->enableConeLimit)
		{
			float bias, massScale, impulseScale;
			// Room left inside the cone. With a cone of 0.5 and a swing of 0.6 it is -0.1. One row
			// is enough, since the swing is never negative and has only one limit to cross.
			kvGetJointLimitTerms(sim, joint->coneAngle - kvSphericalSwing(qrel), context->inv_h, useBias, &bias,
								  &massScale, &impulseScale);
			kvVec3 axis = joint->coneAxis;
			// coneAxis is the direction in which B turns to open the swing, so A minus B along it
			// is the rate at which the gap grows.
			float cdot = kvDot(kvSub(wA, wB), axis);
			float impulse = -joint->coneMass * massScale * (cdot + bias) - impulseScale * joint->coneImpulse;
			float next = kvMaxFloat(joint->coneImpulse + impulse, 0.0f);
			impulse = next - joint->coneImpulse;
			joint->coneImpulse = next;
			wA = kvAdd(wA, kvMulMV(iA, kvMulSV(impulse, axis)));
			wB = kvSub(wB, kvMulMV(iB, kvMulSV(impulse, axis)));
		}
	}

	// The anchors are solved last and against the final angular velocities, because each angular
	// change above also moves the anchor points. It runs with fixed rotation too.
	kvSolveJointPoint(stateA, stateB, joint->frameA.p, joint->frameB.p, joint->deltaCenter, useBias,
					  sim->constraintSoftness, mA, mB, iA, iB, &joint->linearImpulse, &vA, &wA, &vB, &wB);

	kvStoreJointVelocities(stateA, stateB, vA, wA, vB, wB);
}

// Public accessors

static kvSphericalJoint* kvGetSpherical(kvJointId jointId, const char* caller)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_sphericalJoint, caller);
	// Gives null when the id fails the check, and the accessors that use it return before reading
	// the joint.
	return sim != nullptr ? &sim->sphericalJoint : nullptr;
}

void kvSphericalJoint_EnableSpring(kvJointId jointId, bool enableSpring)
{
	// One vector accumulator serves the spring, so it is named in both impulse slots.
	kvEnableJointFeature(jointId, kv_sphericalJoint, KV_JOINT_FIELD(bool, sphericalJoint.enableSpring), enableSpring,
						 KV_JOINT_IMPULSES(sphericalJoint.springImpulse, sphericalJoint.springImpulse),
						 kvRecWrite_SphericalJointEnableSpring, __func__);
}

bool kvSphericalJoint_IsSpringEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_sphericalJoint, KV_JOINT_FIELD(bool, sphericalJoint.enableSpring), __func__);
}

void kvSphericalJoint_SetSpringHertz(kvJointId jointId, float hertz)
{
	kvSetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.springHertz), hertz,
					kvRecWrite_SphericalJointSetSpringHertz, __func__);
}

float kvSphericalJoint_GetSpringHertz(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.springHertz), __func__);
}

void kvSphericalJoint_SetSpringDampingRatio(kvJointId jointId, float dampingRatio)
{
	kvSetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.springDampingRatio), dampingRatio,
					kvRecWrite_SphericalJointSetSpringDampingRatio, __func__);
}

float kvSphericalJoint_GetSpringDampingRatio(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.springDampingRatio),
						   __func__);
}

void kvSphericalJoint_SetTargetRotation(kvJointId jointId, kvQuat rotation)
{
	// The request goes into the recording before it is checked, so the value recorded is the one
	// passed in.
	if (kvRecording* rec = kvGetJointRecorder(jointId))
	{
		kvRecWrite_SphericalJointSetTargetRotation(rec, jointId, rotation);
	}
	kvSphericalJoint* s = kvGetSpherical(jointId, "kvSphericalJoint_SetTargetRotation");
	if (s == nullptr)
	{
		return;
	}
	// All four parts must be finite before any is stored; otherwise the former target stays in
	// force.
	if (kvIsValidFloat(rotation.x) == false || kvIsValidFloat(rotation.y) == false ||
		kvIsValidFloat(rotation.z) == false || kvIsValidFloat(rotation.w) == false)
	{
		kvLog("kvSphericalJoint_SetTargetRotation: the rotation is not finite");
		return;
	}
	s->targetRotation = rotation;
}

kvQuat kvSphericalJoint_GetTargetRotation(kvJointId jointId)
{
	kvSphericalJoint* s = kvGetSpherical(jointId, "kvSphericalJoint_GetTargetRotation");
	// Identity stands in when the id does not lead to a spherical joint, so the caller still gets
	// a proper rotation.
	return s != nullptr ? s->targetRotation : kvQuat_identity;
}

void kvSphericalJoint_EnableMotor(kvJointId jointId, bool enableMotor)
{
	kvEnableJointFeature(jointId, kv_sphericalJoint, KV_JOINT_FIELD(bool, sphericalJoint.enableMotor), enableMotor,
						 KV_JOINT_IMPULSES(sphericalJoint.motorImpulse, sphericalJoint.motorImpulse),
						 kvRecWrite_SphericalJointEnableMotor, __func__);
}

bool kvSphericalJoint_IsMotorEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_sphericalJoint, KV_JOINT_FIELD(bool, sphericalJoint.enableMotor), __func__);
}

void kvSphericalJoint_SetMotorVelocity(kvJointId jointId, kvVec3 velocity)
{
	kvSetJointVec3(jointId, kv_sphericalJoint, KV_JOINT_FIELD(kvVec3, sphericalJoint.motorVelocity), velocity,
				   kvRecWrite_SphericalJointSetMotorVelocity, __func__);
}

kvVec3 kvSphericalJoint_GetMotorVelocity(kvJointId jointId)
{
	return kvGetJointVec3(jointId, kv_sphericalJoint, KV_JOINT_FIELD(kvVec3, sphericalJoint.motorVelocity), __func__);
}

void kvSphericalJoint_SetMaxMotorTorque(kvJointId jointId, float torque)
{
	kvSetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.maxMotorTorque), torque,
					kvRecWrite_SphericalJointSetMaxMotorTorque, __func__);
}

float kvSphericalJoint_GetMaxMotorTorque(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.maxMotorTorque), __func__);
}

kvVec3 kvSphericalJoint_GetMotorTorque(kvJointId jointId)
{
	kvSphericalJoint* s = kvGetSpherical(jointId, "kvSphericalJoint_GetMotorTorque");
	// The motor impulse over the step time, without the spring or limit parts. The world is looked
	// up only after the joint has been found.
	return s != nullptr ? kvMulSV(kvGetWorld(jointId.world0)->inv_h, s->motorImpulse) : kvVec3_zero;
}

void kvSphericalJoint_EnableConeLimit(kvJointId jointId, bool enableLimit)
{
	kvEnableJointFeature(jointId, kv_sphericalJoint, KV_JOINT_FIELD(bool, sphericalJoint.enableConeLimit), enableLimit,
						 KV_JOINT_IMPULSES(sphericalJoint.coneImpulse, sphericalJoint.coneImpulse),
						 kvRecWrite_SphericalJointEnableConeLimit, __func__);
}

bool kvSphericalJoint_IsConeLimitEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_sphericalJoint, KV_JOINT_FIELD(bool, sphericalJoint.enableConeLimit), __func__);
}

void kvSphericalJoint_SetConeLimit(kvJointId jointId, float angle)
{
	kvSetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.coneAngle), angle,
					kvRecWrite_SphericalJointSetConeLimit, __func__);
}

float kvSphericalJoint_GetConeLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.coneAngle), __func__);
}

float kvSphericalJoint_GetConeAngle(kvJointId jointId)
{
	// Returns the swing that the bodies have now, unlike GetConeLimit, which returns the setting.
	// A result of 0 can also mean a bad id or a world in the middle of a step.
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_sphericalJoint, "kvSphericalJoint_GetConeAngle");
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
	kvQuat qA, qB;
	// Built from the body transforms, as the frames cached in the joint date from the last
	// prepare.
	kvSphericalFrameRotations(world, sim, &qA, &qB);
	return kvSphericalSwing(kvInvMulQuat(qA, qB));
}

void kvSphericalJoint_EnableTwistLimit(kvJointId jointId, bool enableLimit)
{
	// Twist has a lower and an upper row, so each impulse slot gets its own field.
	kvEnableJointFeature(jointId, kv_sphericalJoint, KV_JOINT_FIELD(bool, sphericalJoint.enableTwistLimit), enableLimit,
						 KV_JOINT_IMPULSES(sphericalJoint.lowerTwistImpulse, sphericalJoint.upperTwistImpulse),
						 kvRecWrite_SphericalJointEnableTwistLimit, __func__);
}

bool kvSphericalJoint_IsTwistLimitEnabled(kvJointId jointId)
{
	return kvGetJointFlag(jointId, kv_sphericalJoint, KV_JOINT_FIELD(bool, sphericalJoint.enableTwistLimit), __func__);
}

void kvSphericalJoint_SetTwistLimits(kvJointId jointId, float lower, float upper)
{
	if (kvRecording* rec = kvGetJointRecorder(jointId))
	{
		kvRecWrite_SphericalJointSetTwistLimits(rec, jointId, lower, upper);
	}
	kvSphericalJoint* s = kvGetSpherical(jointId, "kvSphericalJoint_SetTwistLimits");
	if (s == nullptr)
	{
		return;
	}
	// Checking the pair as a whole keeps a bad value from leaving one new limit next to an old
	// one.
	if (kvIsValidFloat(lower) == false || kvIsValidFloat(upper) == false)
	{
		kvLog("kvSphericalJoint_SetTwistLimits: a limit is not finite");
		return;
	}
	kvOrderSphericalTwist(s, lower, upper);
}

float kvSphericalJoint_GetLowerTwistLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.lowerTwistAngle), __func__);
}

float kvSphericalJoint_GetUpperTwistLimit(kvJointId jointId)
{
	return kvGetJointFloat(jointId, kv_sphericalJoint, KV_JOINT_FIELD(float, sphericalJoint.upperTwistAngle), __func__);
}

// The measured twist, by the same helper as solve uses, so it can be compared directly with the
// two limits. It is 0 for a bad id or a locked world.
float kvSphericalJoint_GetTwistAngle(kvJointId jointId)
{
	kvJointSim* sim = kvGetJointSimCheckType(jointId, kv_sphericalJoint, "kvSphericalJoint_GetTwistAngle");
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
	kvQuat qA, qB;
	kvSphericalFrameRotations(world, sim, &qA, &qB);
	return kvSphericalTwist(kvInvMulQuat(qA, qB));
}

// A point at the given distance from frame A's origin, tilted by the swing from its z axis towards
// the azimuth measured from its x axis.
static kvVec3 kvSphericalDrawPoint(kvVec3 pA, kvQuat qA, float radius, kvCosSin swing, float azimuth)
{
	kvCosSin cs = kvComputeCosSin(azimuth);
	// The distance is measured along the slanted line, so a larger swing widens the circle and
	// lowers it. At a swing of 30 degrees the circle has half the radius and lies 0.866 of it up
	// the z axis.
	kvVec3 local = { radius * swing.sine * cs.cosine, radius * swing.sine * cs.sine, radius * swing.cosine };
	return kvAdd(pA, kvRotateVector(qA, local));
}

void kvDrawSphericalJoint(const kvDebugDraw* draw, const kvJointSim* sim, kvTransform xfA, kvTransform xfB,
						  float drawSize)
{
	const kvSphericalJoint* joint = &sim->sphericalJoint;
	void* context = draw->context;
	kvVec3 pA = kvTransformPoint(xfA, sim->localFrameA.p);
	kvQuat qA = kvMulQuat(xfA.q, sim->localFrameA.q);
	kvVec3 pB = kvTransformPoint(xfB, sim->localFrameB.p);
	kvQuat qB = kvMulQuat(xfB.q, sim->localFrameB.q);

	float axisLength = 0.1f * drawSize;
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, axisLength, kvRotateVector(qA, kvVec3{ 1.0f, 0.0f, 0.0f })), 0xFF0000,
						 context);
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, axisLength, kvRotateVector(qA, kvVec3{ 0.0f, 1.0f, 0.0f })), 0x008000,
						 context);
	draw->DrawSegmentFcn(pA, kvMulAdd(pA, axisLength, kvRotateVector(qA, kvVec3{ 0.0f, 0.0f, 1.0f })), 0x0000FF,
						 context);
	// Frame B's z axis is drawn twice as long as frame A's axes and from B's own anchor, so its
	// tilt and any drift between the anchors can be seen.
	draw->DrawSegmentFcn(pB, kvMulAdd(pB, 0.2f * drawSize, kvRotateVector(qB, kvVec3{ 0.0f, 0.0f, 1.0f })), 0xFFA500,
						 context);

	float radius = 0.1f * drawSize;
	// A swing of a right angle puts the point in frame A's xy plane.
	kvCosSin flat = { 0.0f, 1.0f };
	if (joint->enableTwistLimit)
	{
		float lower = joint->lowerTwistAngle, upper = joint->upperTwistAngle;
		kvVec3 p1 = kvSphericalDrawPoint(pA, qA, radius, flat, lower);
		draw->DrawSegmentFcn(pA, p1, 0x00FFFF, context);
		for (int i = 1; i <= 16; ++i)
		{
			// Blends from the lower to the upper limit and meets the upper one exactly at the
			// sixteenth step.
			float t = (float)i / 16.0f;
			kvVec3 p2 = kvSphericalDrawPoint(pA, qA, radius, flat, lower * (1.0f - t) + upper * t);
			draw->DrawSegmentFcn(p1, p2, 0x00FFFF, context);
			p1 = p2;
		}
		draw->DrawSegmentFcn(p1, pA, 0x00FFFF, context);

		// The present twist as a spoke over the allowed sector; it is drawn only while the twist
		// limit is on.
		float twist = kvSphericalTwist(kvInvMulQuat(qA, qB));
		draw->DrawSegmentFcn(pA, kvSphericalDrawPoint(pA, qA, radius, flat, twist), 0xFFFF00, context);
	}

	if (joint->enableConeLimit)
	{
		// The cone's generating lines and its rim as a sixteen-sided polygon.
		kvCosSin swing = kvComputeCosSin(joint->coneAngle);
		for (int i = 0; i < 16; ++i)
		{
			// Each step of i is an eighth of pi, so i = 4 lies at a right angle and the end point
			// for i = 15 comes round to 2 pi, which closes the rim.
			kvVec3 p1 = kvSphericalDrawPoint(pA, qA, radius, swing, (float)(2 * i) * 0.0625f * KV_PI);
			kvVec3 p2 = kvSphericalDrawPoint(pA, qA, radius, swing, (float)(2 * (i + 1)) * 0.0625f * KV_PI);
			draw->DrawSegmentFcn(pA, p1, 0x00FFFF, context);
			draw->DrawSegmentFcn(p1, p2, 0x00FFFF, context);
		}
	}
}
