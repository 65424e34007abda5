// Parallel and motor joints as physics: springs at their frequency, the parallel joint aligning z
// axes and leaving spin and translation free, the motor's four rows within their limits, threshold
// events, setters, and bit-identical motion on any worker count.
#include "world_checker.h"

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

using namespace kvtest;

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run many times slower, so the determinism scene covers 90 / 60 = 1.5 simulated
// seconds there instead of 240 / 60 = 4.
const int32_t kDeterminismSteps = 90;
#else
const int32_t kDeterminismSteps = 240;
#endif

const float kStep = 1.0f / 60.0f;

// Joint events are read after a step, so tests that count them call this with steps = 1 and read
// between calls.
void Step(kvWorldId worldId, int32_t steps)
{
	for (int32_t i = 0; i < steps; ++i)
	{
		kvWorld_Step(worldId, kStep, 4);
	}
}

// The axis must have unit length, since it is not normalised here and a longer one would give a
// non-unit quaternion. The angle is in radians: 0.3 about x gives x = sin(0.15), about 0.149.
kvQuat AxisAngle(kvVec3 axis, float angle)
{
	float s = std::sin(0.5f * angle);
	return kvQuat{ s * axis.x, s * axis.y, s * axis.z, std::cos(0.5f * angle) };
}

kvVec3 AxisZ(kvQuat q)
{
	return kvRotateVector(q, kvVec3{ 0.0f, 0.0f, 1.0f });
}

// Returns 0 to pi. The atan2 form needs no unit vectors and stays accurate near zero, where acos
// of a dot product loses the small angles that the tolerances here check.
float AngleBetween(kvVec3 a, kvVec3 b)
{
	return std::atan2(kvLength(kvCross(a, b)), kvDot(a, b));
}

// Mean frequency from the upward zero crossings of a signal sampled once per step.
float Frequency(const std::function<float()>& signal, kvWorldId worldId, int32_t steps)
{
	// Crossing times in seconds since the call, rounded up to a whole step.
	std::vector<float> crossings;
	float previous = signal();
	for (int32_t i = 1; i <= steps; ++i)
	{
		Step(worldId, 1);
		float value = signal();
		// Strictly negative before and non-negative now, so a sample that lands exactly on zero is
		// counted once. A signal that starts at its positive peak first crosses upward after three
		// quarters of a period.
		if (previous < 0.0f && value >= 0.0f)
		{
			crossings.push_back((float)i * kStep);
		}
		previous = value;
	}
	// Fewer than three crossings means fewer than two whole periods. The 0 returned then falls
	// outside the caller's tolerance, so a spring that hardly moves fails the test.
	if (crossings.size() < 3)
	{
		return 0.0f;
	}
	// n crossings enclose n - 1 periods. At 1 Hz over 240 steps they fall near 0.75, 1.75, 2.75
	// and 3.75 s, giving 3 / 3.0 = 1 Hz.
	return (float)(crossings.size() - 1) / (crossings.back() - crossings.front());
}

// Shared scene for the joint tests: no gravity, no sleeping and one static anchor, so a change in
// a ball's velocity can be put down to the joint under test.
class ParallelMotorTest : public KelvoWorldTest
{
protected:
	void SetUp() override
	{
		KelvoWorldTest::SetUp();
		// A sleeping body is no longer advanced, which would freeze slow swings and disturb the
		// measurements.
		kvWorld_EnableSleeping(m_worldId, false);
		kvWorld_SetGravity(m_worldId, kvVec3_zero);
		// The anchor is static at the world origin, so a joint's localFrameA can be read directly
		// as a world-space target.
		m_anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
	}

	// A ball (the same inertia about every axis) at the origin unless said otherwise.
	kvBodyId Ball(kvVec3 position = kvVec3_zero, kvQuat rotation = kvQuat_identity)
	{
		// MakeBody takes a position but no rotation, so the starting rotation is applied
		// afterwards through kvBody_SetTransform.
		kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, position);
		AddSphere(body, 0.5f);
		kvBody_SetTransform(body, position, rotation);
		return body;
	}

	// The anchor is body A and the ball is body B. As the anchor cannot move, the ball alone
	// responds; tests adjust the returned definition before creating the joint.
	kvParallelJointDef ParallelDef(kvBodyId b)
	{
		kvParallelJointDef def = kvDefaultParallelJointDef();
		def.base.bodyIdA = m_anchor;
		def.base.bodyIdB = b;
		return def;
	}

	kvMotorJointDef MotorDef(kvBodyId b)
	{
		kvMotorJointDef def = kvDefaultMotorJointDef();
		def.base.bodyIdA = m_anchor;
		def.base.bodyIdB = b;
		return def;
	}

	kvBodyId m_anchor = {};
};

} // namespace

// Springs

TEST_F(ParallelMotorTest, SpringsOscillateAtTheirFrequency)
{
	// build creates a displaced ball with its joint at the given frequency. offset must change
	// sign as the ball passes through rest, because Frequency looks for zero crossings.
	struct Case
	{
		const char* name;
		std::function<kvBodyId(float)> build;
		// Signed offset from rest of body B.
		std::function<float(kvBodyId)> offset;
	};
	Case cases[] = {
		{ "parallel swing",
		  [this](float hertz) {
			  kvBodyId b = Ball(kvVec3_zero, AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, 0.3f));
			  kvParallelJointDef def = ParallelDef(b);
			  def.springHertz = hertz;
			  // Without damping the swing keeps its amplitude, so there are crossings to count for
			  // the whole 4 s.
			  def.springDampingRatio = 0.0f;
			  kvCreateParallelJoint(m_worldId, &def);
			  return b;
		  },
		  [](kvBodyId b) { return kvBody_GetRotation(b).x; } },
		{ "motor linear spring",
		  [this](float hertz) {
			  kvBodyId b = Ball(kvVec3{ 0.4f, 0.0f, 0.0f });
			  kvMotorJointDef def = MotorDef(b);
			  def.linearHertz = hertz;
			  // The limit has to be raised: a motor spring with a frequency but no positive limit
			  // applies nothing, as DefaultMotorJointAppliesNothing checks.
			  def.maxSpringForce = FLT_MAX;
			  kvCreateMotorJoint(m_worldId, &def);
			  return b;
		  },
		  [](kvBodyId b) { return kvBody_GetPosition(b).x; } },
		{ "motor angular spring",
		  [this](float hertz) {
			  // The quaternion's y component is sin(angle / 2), which has the sign of the angle in
			  // this range, so it can stand in for the angle when looking for crossings.
			  kvBodyId b = Ball(kvVec3_zero, AxisAngle(kvVec3{ 0.0f, 1.0f, 0.0f }, 0.3f));
			  kvMotorJointDef def = MotorDef(b);
			  def.angularHertz = hertz;
			  def.maxSpringTorque = FLT_MAX;
			  kvCreateMotorJoint(m_worldId, &def);
			  return b;
		  },
		  [](kvBodyId b) { return kvBody_GetRotation(b).y; } },
	};
	for (const Case& c : cases)
	{
		for (float hertz : { 1.0f, 2.5f })
		{
			kvBodyId b = c.build(hertz);
			// 240 steps are 4 s, about four periods at 1 Hz and ten at 2.5 Hz. Rounding crossings
			// to a step costs well under the 5% tolerance.
			float measured = Frequency([&] { return c.offset(b); }, m_worldId, 240);
			EXPECT_NEAR(measured, hertz, 0.05f * hertz) << c.name << " at " << hertz << " Hz";
			// Each build places its ball at or near the origin, so the old one has to go before
			// the next would overlap it.
			kvDestroyBody(b);
		}
	}
}

// Parallel joint

TEST_F(ParallelMotorTest, ParallelJointAlignsZAxesAndLeavesSpinAndTranslationFree)
{
	// The default definition: a critically damped 1 Hz spring without a torque limit.
	kvBodyId b = Ball(kvVec3{ 0.0f, 2.0f, 0.0f }, AxisAngle(kvNormalize(kvVec3{ 1.0f, 1.0f, 0.0f }), 0.8f));
	kvParallelJointDef def = ParallelDef(b);
	// Frame A is tilted so that the target is not the world z axis: zA is (sin 0.5, 0, cos 0.5),
	// about (0.479, 0, 0.878).
	def.base.localFrameA.q = AxisAngle(kvVec3{ 0.0f, 1.0f, 0.0f }, 0.5f);
	kvJointId joint = kvCreateParallelJoint(m_worldId, &def);
	ASSERT_TRUE(kvJoint_IsValid(joint));
	EXPECT_EQ(kvJoint_GetType(joint), kv_parallelJoint);
	const kvVec3 velocity = { 1.0f, -0.5f, 0.25f };
	kvBody_SetLinearVelocity(b, velocity);

	// Four periods of the 1 Hz spring, long enough for the critically damped tilt to die away.
	Step(m_worldId, 240);
	kvVec3 zA = AxisZ(def.base.localFrameA.q);
	EXPECT_LT(AngleBetween(zA, AxisZ(kvBody_GetRotation(b))), 0.01f);
	// Linear motion is untouched.
	kvVec3 v = kvBody_GetLinearVelocity(b);
	// Exact comparison is intended: with no gravity and no linear rows in the joint, nothing may
	// touch these values, not even by rounding.
	EXPECT_EQ(v.x, velocity.x);
	EXPECT_EQ(v.y, velocity.y);
	EXPECT_EQ(v.z, velocity.z);

	// Spin about the common z axis keeps its rate and the axes stay aligned.
	kvVec3 spin = kvMulSV(3.0f, zA);
	// The spin is set along zA, the one rotation axis the joint leaves free. A component across it
	// would tilt the ball and be resisted by the spring.
	kvBody_SetAngularVelocity(b, spin);
	Step(m_worldId, 60);
	EXPECT_LT(kvLength(kvSub(kvBody_GetAngularVelocity(b), spin)), 0.01f);
	EXPECT_LT(AngleBetween(zA, AxisZ(kvBody_GetRotation(b))), 0.01f);
	EXPECT_EQ(kvLength(kvJoint_GetConstraintForce(joint)), 0.0f);
}

TEST_F(ParallelMotorTest, ParallelTorqueLimitSlowsTheTurnAndZeroSwitchesItOff)
{
	const float tilt = 0.6f;
	struct Case
	{
		const char* name;
		float maxTorque;
	};
	// The unlimited case must stay first, because it fills unlimitedAngle, which the limited case
	// is compared with.
	Case cases[] = { { "unlimited", FLT_MAX }, { "limited", 2.0f }, { "off", 0.0f }, { "negative", -1.0f } };
	float unlimitedAngle = 0.0f;
	for (const Case& c : cases)
	{
		kvBodyId b = Ball(kvVec3_zero, AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, tilt));
		kvParallelJointDef def = ParallelDef(b);
		def.springHertz = 4.0f;
		def.maxTorque = c.maxTorque;
		kvJointId joint = kvCreateParallelJoint(m_worldId, &def);
		// 12 steps are 0.2 s, 0.8 of a period at 4 Hz. That is short enough for the limited ball
		// to be still visibly behind the unlimited one.
		Step(m_worldId, 12);
		float angle = AngleBetween(kvVec3{ 0.0f, 0.0f, 1.0f }, AxisZ(kvBody_GetRotation(b)));
		float torque = kvLength(kvJoint_GetConstraintTorque(joint));
		if (c.maxTorque > 0.0f)
		{
			EXPECT_LT(angle, tilt) << c.name;
			EXPECT_LE(torque, c.maxTorque) << c.name;
		}
		else
		{
			// Zero and negative limits behave alike: the row is off, so the ball keeps its tilt
			// and the reported torque is exactly zero.
			EXPECT_NEAR(angle, tilt, 1e-5f) << c.name;
			EXPECT_EQ(torque, 0.0f) << c.name;
		}
		if (c.maxTorque == FLT_MAX)
		{
			unlimitedAngle = angle;
		}
		else if (c.maxTorque > 0.0f)
		{
			EXPECT_GT(angle, unlimitedAngle + 0.05f) << c.name;
		}
		kvDestroyBody(b);
	}
}

TEST_F(ParallelMotorTest, ParallelJointBetweenBodiesThatCannotTurnDoesNothing)
{
	kvBodyId b = Ball(kvVec3_zero, AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, 0.4f));
	kvMotionLocks locks = {};
	// With the ball locked about three axes and the anchor static, neither side can turn, so there
	// is no angular mass to solve with. A division by that zero would show up as NaN and fail the
	// checks below.
	locks.angularX = true;
	locks.angularY = true;
	locks.angularZ = true;
	kvBody_SetMotionLocks(b, locks);
	kvQuat before = kvBody_GetRotation(b);
	kvParallelJointDef def = ParallelDef(b);
	kvJointId joint = kvCreateParallelJoint(m_worldId, &def);
	Step(m_worldId, 30);
	EXPECT_TRUE(kvQuat_IsEqual(kvBody_GetRotation(b), before));
	EXPECT_EQ(kvLength(kvJoint_GetConstraintTorque(joint)), 0.0f);
}

// Motor joint

TEST_F(ParallelMotorTest, DefaultMotorJointAppliesNothing)
{
	kvBodyId b = Ball(kvVec3{ 1.0f, 0.0f, 0.0f }, AxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.7f));
	kvMotorJointDef def = MotorDef(b);
	// Frequencies and target velocities are set and the ball starts away from the target pose, yet
	// no row has a positive limit. Limits, not targets, switch the rows on.
	def.linearHertz = 5.0f;
	def.angularHertz = 5.0f;
	def.linearVelocity = kvVec3{ 3.0f, 0.0f, 0.0f };
	def.angularVelocity = kvVec3{ 0.0f, 3.0f, 0.0f };
	def.maxSpringForce = -4.0f;
	kvJointId joint = kvCreateMotorJoint(m_worldId, &def);
	ASSERT_TRUE(kvJoint_IsValid(joint));
	// A negative limit given at creation is kept; it switches the row off all the same.
	EXPECT_EQ(kvMotorJoint_GetMaxSpringForce(joint), -4.0f);
	// Both velocities are non-zero, so a row that wrongly pulled towards its target or braked the
	// ball would change them.
	const kvVec3 v = { 0.5f, 0.25f, 0.0f }, w = { 0.0f, 0.0f, 1.5f };
	kvBody_SetLinearVelocity(b, v);
	kvBody_SetAngularVelocity(b, w);
	Step(m_worldId, 30);
	EXPECT_TRUE(kvVec3_IsEqual(kvBody_GetLinearVelocity(b), v));
	EXPECT_TRUE(kvVec3_IsEqual(kvBody_GetAngularVelocity(b), w));
	EXPECT_EQ(kvLength(kvJoint_GetConstraintForce(joint)), 0.0f);
	EXPECT_EQ(kvLength(kvJoint_GetConstraintTorque(joint)), 0.0f);
}

TEST_F(ParallelMotorTest, MotorRowsReachTheirTargetOrPushAtTheirLimit)
{
	// One row on at a time; B a unit-mass ball at rest. An ample limit reaches the target within a
	// step; a tight one changes the velocity by limit x dt / mass (or inertia) per step.
	kvBodyId probe = Ball(kvVec3{ 0.0f, 50.0f, 0.0f });
	float mass = kvBody_GetMass(probe);
	// One diagonal entry is enough, because a ball has the same inverse inertia about every axis,
	// whichever way the target points.
	float invInertia = kvBody_GetWorldInverseRotationalInertia(probe).cx.x;
	kvDestroyBody(probe);
	const kvVec3 target = { 0.0f, 2.0f, -1.0f };
	const float targetLength = kvLength(target);

	struct Case
	{
		const char* name;
		bool angular;
		float limit;
	};
	Case cases[] = {
		{ "linear ample", false, 1000.0f },
		{ "linear tight", false, 2.0f },
		{ "angular ample", true, 1000.0f },
		{ "angular tight", true, 0.5f },
	};
	for (const Case& c : cases)
	{
		kvBodyId b = Ball(kvVec3{ 1.0f, 0.0f, 0.0f });
		kvMotorJointDef def = MotorDef(b);
		// Frame A starts on the ball's centre, so there is no offset between the two at the start
		// and the velocity row is seen on its own.
		def.base.localFrameA.p = kvVec3{ 1.0f, 0.0f, 0.0f };
		if (c.angular)
		{
			def.angularVelocity = target;
			def.maxVelocityTorque = c.limit;
		}
		else
		{
			def.linearVelocity = target;
			def.maxVelocityForce = c.limit;
		}
		kvJointId joint = kvCreateMotorJoint(m_worldId, &def);
		Step(m_worldId, 1);
		kvVec3 v = c.angular ? kvBody_GetAngularVelocity(b) : kvBody_GetLinearVelocity(b);
		// Largest velocity change in one step: limit x dt is the impulse, divided by mass or
		// inertia. For the tight linear row that is 2 / 60 = 0.033 over the mass, against a target
		// length of sqrt(5), about 2.236.
		float perStep = c.limit * kStep * (c.angular ? invInertia : 1.0f / mass);
		if (perStep >= targetLength)
		{
			EXPECT_LT(kvLength(kvSub(v, target)), 1e-3f * targetLength) << c.name;
		}
		else
		{
			EXPECT_NEAR(kvLength(v), perStep, 0.01f * perStep) << c.name;
			// A cosine above 0.99 keeps the velocity within about 8 degrees of the target
			// direction, so the limit has to shorten the whole vector and not clip each component.
			EXPECT_GT(kvDot(v, target), 0.99f * kvLength(v) * targetLength) << c.name << ": pushes towards it";
			// Later steps keep pushing until it gets there.
			Step(m_worldId, 2);
			v = c.angular ? kvBody_GetAngularVelocity(b) : kvBody_GetLinearVelocity(b);
			// Three steps have now run in total, so the speed is three times the change per step
			// unless the target was reached first.
			EXPECT_NEAR(kvLength(v), kvMinFloat(3.0f * perStep, targetLength), 0.02f * perStep) << c.name;
		}
		kvVec3 reaction = c.angular ? kvJoint_GetConstraintTorque(joint) : kvJoint_GetConstraintForce(joint);
		// The small factor leaves room for float rounding when the impulse is turned back into a
		// force.
		EXPECT_LE(kvLength(reaction), c.limit * 1.0001f) << c.name;
		kvDestroyBody(b);
	}
}

TEST_F(ParallelMotorTest, MotorSpringsDrivePoseToTheTargetWithinTheirLimits)
{
	// Frame A sits at (2, 1, 0), turned about y; B starts at the origin, turned about x.
	kvBodyId b = Ball(kvVec3_zero, AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f));
	float mass = kvBody_GetMass(b);
	float inertia = 1.0f / kvBody_GetWorldInverseRotationalInertia(b).cx.x;
	// Limits that give 3 m/s^2 and 1 rad/s^2 at most.
	float maxForce = 3.0f * mass, maxTorque = 1.0f * inertia;
	kvMotorJointDef def = MotorDef(b);
	kvTransform frameA = { { 2.0f, 1.0f, 0.0f }, AxisAngle(kvVec3{ 0.0f, 1.0f, 0.0f }, 0.7f) };
	def.base.localFrameA = frameA;
	def.linearHertz = 2.0f;
	def.linearDampingRatio = 1.0f;
	def.angularHertz = 2.0f;
	def.angularDampingRatio = 1.0f;
	def.maxSpringForce = maxForce;
	def.maxSpringTorque = maxTorque;
	// At 95% of the limit, a saturated linear spring passes the threshold. The torque threshold is
	// out of reach, so the events counted below come from the force.
	def.base.forceThreshold = 0.95f * maxForce;
	def.base.torqueThreshold = FLT_MAX;
	kvJointId joint = kvCreateMotorJoint(m_worldId, &def);

	// Far from the target both springs push at their limits; the force raises an event each step.
	for (int32_t i = 0; i < 10; ++i)
	{
		Step(m_worldId, 1);
		EXPECT_LE(kvLength(kvJoint_GetConstraintForce(joint)), maxForce * 1.0001f) << "step " << i;
		EXPECT_LE(kvLength(kvJoint_GetConstraintTorque(joint)), maxTorque * 1.0001f) << "step " << i;
		EXPECT_EQ(kvWorld_GetJointEvents(m_worldId).count, 1) << "step " << i;
	}
	// Saturation gives constant acceleration: 10 / 60 x 3 = 0.5 m/s, and 10 / 60 x 1 = 0.167 rad/s
	// below. A 2 Hz spring stretched by sqrt(5) would ask for about 350 m/s^2, so the limit of 3
	// holds throughout these steps.
	EXPECT_NEAR(kvLength(kvBody_GetLinearVelocity(b)), 10.0f * kStep * 3.0f, 0.01f);
	EXPECT_NEAR(kvLength(kvBody_GetAngularVelocity(b)), 10.0f * kStep * 1.0f, 0.01f);

	Step(m_worldId, 600);
	kvTransform xf = kvBody_GetTransform(b);
	EXPECT_LT(kvLength(kvSub(xf.p, frameA.p)), 0.01f);
	kvQuat q = kvInvMulQuat(frameA.q, xf.q);
	// Angle of the rotation left between B and frame A. fabs is needed because q and -q are the
	// same rotation; without it a negative w would read as nearly a full turn.
	EXPECT_LT(2.0f * std::atan2(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), std::fabs(q.w)), 0.01f);
	// Once settled the spring needs almost no force, so the threshold that fired on each early
	// step is no longer passed.
	EXPECT_EQ(kvWorld_GetJointEvents(m_worldId).count, 0);
}

TEST_F(ParallelMotorTest, ParallelThresholdEventsFollowTheSwingImpulse)
{
	// A saturated spring reports its torque limit: a threshold below it fires every step, above never.
	struct Case
	{
		const char* name;
		float threshold;
		int32_t events;
	};
	// The limit is 1.0, so thresholds of 0.9 and 1.1 lie on either side of the saturated torque:
	// one event in each of 10 steps, or none.
	for (Case c : { Case{ "below the limit", 0.9f, 10 }, Case{ "above the limit", 1.1f, 0 } })
	{
		kvBodyId b = Ball(kvVec3_zero, AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, 1.0f));
		kvParallelJointDef def = ParallelDef(b);
		def.springHertz = 10.0f;
		def.maxTorque = 1.0f;
		def.base.torqueThreshold = c.threshold;
		kvCreateParallelJoint(m_worldId, &def);
		int32_t events = 0;
		for (int32_t i = 0; i < 10; ++i)
		{
			Step(m_worldId, 1);
			events += kvWorld_GetJointEvents(m_worldId).count;
		}
		EXPECT_EQ(events, c.events) << c.name;
		// A joint left over from the first case would add its events to the second, which expects
		// zero.
		kvDestroyBody(b);
	}
}

// Setters

TEST_F(ParallelMotorTest, SettersStoreTheirValuesAndRefuseNonFiniteOnes)
{
	kvBodyId b = Ball();
	kvParallelJointDef parallelDef = ParallelDef(b);
	kvJointId parallel = kvCreateParallelJoint(m_worldId, &parallelDef);
	kvMotorJointDef motorDef = MotorDef(b);
	kvJointId motor = kvCreateMotorJoint(m_worldId, &motorDef);

	// stored differs from value where a setter clamps. The motor's two spring limits turn -5 into
	// 0, while the other limits keep a negative value as given.
	struct Case
	{
		const char* name;
		std::function<void(float)> set;
		std::function<float()> get;
		float value;
		float stored;
	};
	Case cases[] = {
		{ "parallel hertz", [&](float x) { kvParallelJoint_SetSpringHertz(parallel, x); },
		  [&] { return kvParallelJoint_GetSpringHertz(parallel); }, 3.0f, 3.0f },
		{ "parallel damping", [&](float x) { kvParallelJoint_SetSpringDampingRatio(parallel, x); },
		  [&] { return kvParallelJoint_GetSpringDampingRatio(parallel); }, 0.2f, 0.2f },
		{ "parallel torque", [&](float x) { kvParallelJoint_SetMaxTorque(parallel, x); },
		  [&] { return kvParallelJoint_GetMaxTorque(parallel); }, -2.0f, -2.0f },
		{ "motor velocity force", [&](float x) { kvMotorJoint_SetMaxVelocityForce(motor, x); },
		  [&] { return kvMotorJoint_GetMaxVelocityForce(motor); }, 7.0f, 7.0f },
		{ "motor velocity torque", [&](float x) { kvMotorJoint_SetMaxVelocityTorque(motor, x); },
		  [&] { return kvMotorJoint_GetMaxVelocityTorque(motor); }, -1.0f, -1.0f },
		{ "motor linear hertz", [&](float x) { kvMotorJoint_SetLinearHertz(motor, x); },
		  [&] { return kvMotorJoint_GetLinearHertz(motor); }, 4.0f, 4.0f },
		{ "motor linear damping", [&](float x) { kvMotorJoint_SetLinearDampingRatio(motor, x); },
		  [&] { return kvMotorJoint_GetLinearDampingRatio(motor); }, 0.5f, 0.5f },
		{ "motor angular hertz", [&](float x) { kvMotorJoint_SetAngularHertz(motor, x); },
		  [&] { return kvMotorJoint_GetAngularHertz(motor); }, 6.0f, 6.0f },
		{ "motor angular damping", [&](float x) { kvMotorJoint_SetAngularDampingRatio(motor, x); },
		  [&] { return kvMotorJoint_GetAngularDampingRatio(motor); }, 0.7f, 0.7f },
		{ "motor spring force", [&](float x) { kvMotorJoint_SetMaxSpringForce(motor, x); },
		  [&] { return kvMotorJoint_GetMaxSpringForce(motor); }, -5.0f, 0.0f },
		{ "motor spring torque", [&](float x) { kvMotorJoint_SetMaxSpringTorque(motor, x); },
		  [&] { return kvMotorJoint_GetMaxSpringTorque(motor); }, -5.0f, 0.0f },
	};
	for (const Case& c : cases)
	{
		c.set(c.value);
		EXPECT_EQ(c.get(), c.stored) << c.name;
		// Created after the valid call, so the count covers the NaN call alone. It ends with the
		// iteration, and the next capture counts from zero.
		LogCapture log;
		// A refused value must log one line and leave the earlier value in place.
		c.set(NAN);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << c.name;
		EXPECT_EQ(c.get(), c.stored) << c.name;
	}

	kvMotorJoint_SetLinearVelocity(motor, kvVec3{ 1.0f, 2.0f, 3.0f });
	kvMotorJoint_SetAngularVelocity(motor, kvVec3{ -1.0f, 0.0f, 0.5f });
	{
		LogCapture log;
		// One bad component refuses the whole vector; the checks after this block expect the three
		// earlier components unchanged.
		kvMotorJoint_SetLinearVelocity(motor, kvVec3{ INFINITY, 0.0f, 0.0f });
		kvMotorJoint_SetAngularVelocity(motor, kvVec3{ 0.0f, NAN, 0.0f });
		EXPECT_EQ(LogCapture::Lines().size(), 2u);
		// A getter of the wrong type refuses too.
		kvMotorJoint_GetLinearHertz(parallel);
		EXPECT_EQ(LogCapture::Lines().size(), 3u);
	}
	EXPECT_TRUE(kvVec3_IsEqual(kvMotorJoint_GetLinearVelocity(motor), kvVec3{ 1.0f, 2.0f, 3.0f }));
	EXPECT_TRUE(kvVec3_IsEqual(kvMotorJoint_GetAngularVelocity(motor), kvVec3{ -1.0f, 0.0f, 0.5f }));

	// Creation checks its definition too: a single non-finite field gives an invalid joint id and
	// one log line per attempt.
	LogCapture log;
	kvParallelJointDef badParallel = ParallelDef(b);
	badParallel.springHertz = NAN;
	EXPECT_FALSE(kvJoint_IsValid(kvCreateParallelJoint(m_worldId, &badParallel)));
	kvMotorJointDef badMotor = MotorDef(b);
	badMotor.angularVelocity.z = INFINITY;
	EXPECT_FALSE(kvJoint_IsValid(kvCreateMotorJoint(m_worldId, &badMotor)));
	EXPECT_EQ(LogCapture::Lines().size(), 2u);
}

// Determinism

TEST_F(ParallelMotorTest, ParallelAndMotorSceneIsBitIdenticalOnAnyWorkerCount)
{
	uint64_t reference = 0;
	// One worker must come first, since that run sets the reference hash for the others.
	for (int32_t workers : { 1, 2, 4, 8 })
	{
		// The worker count is part of the world definition, so each count gets its own world,
		// without the fixture's zero gravity and disabled sleeping.
		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.workerCount = workers;
		kvWorldId worldId = kvCreateWorld(&worldDef);
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
		kvBoxHull slab = kvMakeBoxHull(40.0f, 0.5f, 40.0f);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvCreateHullShape(ground, &shapeDef, &slab.base);
		for (int32_t row = 0; row < 6; ++row)
		{
			// Each row is a chain: its first box is joined to the static ground and each later one
			// to the box before it.
			kvBodyId previous = ground;
			for (int32_t i = 0; i < 8; ++i)
			{
				kvVec3 p = { 0.9f * (float)i - 3.0f, 1.0f + 0.3f * (float)(i % 3), 1.5f * (float)row - 4.0f };
				kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, p);
				kvBoxHull box = kvMakeCubeHull(0.3f);
				kvCreateHullShape(body, &shapeDef, &box.base);
				// The spin depends on both i and row, so no two boxes start with the same motion.
				kvBody_SetAngularVelocity(body, kvVec3{ 0.3f * (float)i, 1.0f, -0.2f * (float)row });
				// Joint types alternate like a chessboard, so the 48 joints split into 24 parallel
				// and 24 motor joints, and each chain mixes both.
				if ((i + row) % 2 == 0)
				{
					kvParallelJointDef def = kvDefaultParallelJointDef();
					def.base.bodyIdA = previous;
					def.base.bodyIdB = body;
					def.springHertz = 3.0f;
					def.springDampingRatio = 0.1f;
					def.maxTorque = 20.0f;
					def.base.torqueThreshold = 5.0f;
					kvCreateParallelJoint(worldId, &def);
				}
				else
				{
					kvMotorJointDef def = kvDefaultMotorJointDef();
					def.base.bodyIdA = previous;
					def.base.bodyIdB = body;
					def.base.localFrameA.p = kvVec3{ 0.9f, 0.5f, 0.0f };
					def.linearHertz = 4.0f;
					def.linearDampingRatio = 0.3f;
					def.maxSpringForce = 200.0f;
					def.angularHertz = 2.0f;
					def.angularDampingRatio = 0.5f;
					def.maxSpringTorque = 30.0f;
					def.angularVelocity = kvVec3{ 0.0f, 0.5f, 0.0f };
					def.maxVelocityTorque = 2.0f;
					def.linearVelocity = kvVec3{ 0.1f, 0.0f, 0.0f };
					def.maxVelocityForce = 5.0f;
					// Well under the spring limit of 200, so a working spring can raise events;
					// the parallel joints' threshold of 5 likewise sits under their limit of 20.
					def.base.forceThreshold = 40.0f;
					kvCreateMotorJoint(worldId, &def);
				}
				previous = body;
			}
		}
		int64_t eventCount = 0;
		for (int32_t step = 0; step < kDeterminismSteps; ++step)
		{
			kvWorld_Step(worldId, kStep, 4);
			eventCount += kvWorld_GetJointEvents(worldId).count;
		}
		// Mixing in the event count means that a run with the same body states but a different
		// number of events still fails.
		uint64_t hash = HashBodyStates(worldId) ^ (uint64_t)eventCount;
		if (workers == 1)
		{
			reference = hash;
			// If the scene raised no events, comparing their count between runs would prove
			// nothing.
			EXPECT_GT(eventCount, 0);
		}
		EXPECT_EQ(hash, reference) << workers << " workers";
		EXPECT_EQ(CheckWorld(worldId), 0);
		kvDestroyWorld(worldId);
	}
}
