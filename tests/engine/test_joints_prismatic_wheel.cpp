// Sliders and wheels as physics: prismatic joints hold their line and rotation, stop at their
// translation limits under motors and gravity, drive at their motor speed within the force limit and
// spring at their frequency; wheels spring along their suspension, rest on its limit, spin only about
// their axle under a torque-limited motor and steer to a target within their limits; threshold
// events; the same scenes give bit-identical motion on any worker count.
#include "world_checker.h"

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <cfloat>
#include <cmath>
#include <vector>

using namespace kvtest;

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run the determinism scenes for 90 steps, or 1.5 simulated seconds, in place of
// 240 steps or 4 seconds. Hashes are compared between worlds of one build, so the two lengths
// never have to agree.
const int32_t kDeterminismSteps = 90;
#else
const int32_t kDeterminismSteps = 240;
#endif

// Tolerances and step counts below are worked out from this step length, so 60 steps make one
// second. kGravity is a positive magnitude, negated where a world's gravity is set and used
// directly to compute weights.
const float kStep = 1.0f / 60.0f;
const float kGravity = 10.0f;

// Turns frame x onto world y.
const kvQuat kUp = { 0.0f, 0.0f, 0.70710677f, 0.70710677f };

// The half extent makes a cube of twice that edge, 0.5 by default. The mass comes from the hull
// and the default shape def, so tests read it back with kvBody_GetMass and scale forces by the
// resulting weight instead of assuming a number.
kvBodyId AddBox(kvWorldId worldId, kvBodyType type, kvVec3 position, float halfExtent = 0.25f)
{
	kvBodyId body = MakeBody(worldId, type, position);
	kvBoxHull box = kvMakeCubeHull(halfExtent);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(body, &def, &box.base);
	return body;
}

// Frame A at anchorInA and frame B at B's origin share the axis rotation, so the joint starts with
// no relative rotation when both bodies are unrotated.
kvPrismaticJointDef SliderDef(kvBodyId a, kvBodyId b, kvVec3 anchorInA, kvQuat axis)
{
	kvPrismaticJointDef def = kvDefaultPrismaticJointDef();
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	// The slide runs along frame x of both frames. With A unrotated at the origin, anchorInA is
	// also a world point, and the starting translation is B's offset from it along the axis: B at
	// x 0.5 with the anchor at x 0 starts at 0.5.
	def.base.localFrameA = kvTransform{ anchorInA, axis };
	def.base.localFrameB = kvTransform{ kvVec3_zero, axis };
	return def;
}

void Step(kvWorldId worldId, int32_t steps)
{
	for (int32_t i = 0; i < steps; ++i)
	{
		kvWorld_Step(worldId, kStep, 4);
	}
}

// Size of the rotation from a to b, from 0 to pi. The absolute w picks the shorter way round,
// since q and -q are the same rotation, and atan2 stays accurate near zero, where an arc cosine of
// w would lose the small angles these tests bound. For kUp against identity both arguments are
// about 0.7071, giving pi / 2.
float Angle(kvQuat a, kvQuat b)
{
	kvQuat q = kvInvMulQuat(a, b);
	float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
	return 2.0f * std::atan2(s, std::fabs(q.w));
}

// Upward crossings of a rest value by a sampled offset: the measured frequency in hertz.
float MeasureFrequency(kvWorldId worldId, float (*offset)(kvJointId), kvJointId joint, int32_t steps)
{
	std::vector<float> crossings;
	float previous = offset(joint);
	// The state is sampled once per step, so a crossing time is late by less than one step.
	// Measuring from the first crossing to the last spreads that error over many periods.
	for (int32_t i = 1; i <= steps; ++i)
	{
		Step(worldId, 1);
		float value = offset(joint);
		if (previous < 0.0f && value >= 0.0f)
		{
			crossings.push_back((float)i * kStep);
		}
		previous = value;
	}
	// Fewer than three crossings return 0, which fails the caller's comparison with a positive
	// frequency and also keeps the division below away from an empty vector or a zero span.
	if (crossings.size() < 3)
	{
		return 0.0f;
	}
	// N crossings enclose N - 1 periods. A 1 Hz spring released at a positive offset crosses
	// upward near 0.75, 1.75, 2.75, 3.75 and 4.75 s, so 300 steps give 4 periods over 4 seconds.
	return (float)(crossings.size() - 1) / (crossings.back() - crossings.front());
}

// Fixture for the slider and wheel tests. Sleeping is turned off so a body resting on a limit
// stays in the simulation and its joint forces and events can be read after any step. Tests that
// need free motion set gravity to zero themselves, and the determinism tests build their own
// worlds.
class SliderTest : public KelvoWorldTest
{
protected:
	void SetUp() override
	{
		// The base SetUp has to come first, because the two calls below use the world id it leaves
		// in m_worldId.
		KelvoWorldTest::SetUp();
		kvWorld_EnableSleeping(m_worldId, false);
		kvWorld_SetGravity(m_worldId, kvVec3{ 0.0f, -kGravity, 0.0f });
	}
};

} // namespace

// Prismatic

TEST_F(SliderTest, PrismaticLimitsHoldTranslationUnderMotorsAndGravity)
{
	// Each case starts at translation 0 and has 120 steps, two seconds, to reach its limit and
	// settle. Falling 1 m at 10 m/s^2 takes about 0.45 s and rising 1 m at 3 m/s about a third of
	// a second, so both leave time to come to rest.
	struct LimitCase
	{
		const char* name;
		kvQuat axis;
		// Motor speed along the axis; 0 leaves the motor off.
		float motorSpeed;
		float forceOverWeight;
		float lower, upper;
		// The limit the body must come to rest on.
		float expected;
	} cases[] = {
		{ "gravity drops the slider onto its lower limit", kUp, 0.0f, 0.0f, -1.0f, 1.0f, -1.0f },
		{ "a motor lifts the slider onto its upper limit", kUp, 3.0f, 4.0f, -1.0f, 1.0f, 1.0f },
		{ "a motor drives a level slider onto its lower limit", kvQuat_identity, -4.0f, 4.0f, -0.5f, 1.5f, -0.5f },
		{ "a fast motor against equal limits holds the slider in place", kvQuat_identity, 8.0f, 10.0f, 0.0f, 0.0f,
		  0.0f },
	};
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const auto& c : cases)
	{
		kvVec3 start = { 0.0f, 5.0f, 0.0f };
		kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, start);
		float weight = kGravity * kvBody_GetMass(slider);
		kvPrismaticJointDef def = SliderDef(ground, slider, start, c.axis);
		// The load hangs off the slide line, so the rotation rows carry a torque as well.
		def.base.localFrameB.p = kvVec3{ 0.3f, 0.2f, -0.1f };
		// Both anchors move by the same offset, so the anchors still coincide at the start and the
		// translation begins at 0 although the joint no longer acts through the body's centre.
		def.base.localFrameA.p = kvAdd(start, def.base.localFrameB.p);
		def.enableLimit = true;
		def.lowerTranslation = c.lower;
		def.upperTranslation = c.upper;
		def.enableMotor = c.motorSpeed != 0.0f;
		def.motorSpeed = c.motorSpeed;
		// A ratio of 4 leaves three weights of net lift on the vertical axis. In the gravity case
		// the motor is off and this is 0.
		def.maxMotorForce = c.forceOverWeight * weight;
		kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);

		float worstOutside = 0.0f, worstOff = 0.0f, worstTurn = 0.0f;
		for (int32_t i = 0; i < 120; ++i)
		{
			Step(m_worldId, 1);
			float t = kvPrismaticJoint_GetTranslation(joint);
			// Both differences are negative while the slider is within its limits, so starting
			// from 0 records violations alone: a translation of 1.002 against an upper limit of 1
			// gives 0.002. Tracking the worst step catches an overshoot that has vanished by the
			// last one.
			worstOutside = std::fmax(worstOutside, std::fmax(c.lower - t, t - c.upper));
			worstOff = std::fmax(worstOff, kvJoint_GetLinearSeparation(joint));
			worstTurn = std::fmax(worstTurn, Angle(kvQuat_identity, kvBody_GetRotation(slider)));
		}
		EXPECT_LT(worstOutside, 0.005f) << c.name;
		EXPECT_LT(worstOff, 0.005f) << c.name;
		EXPECT_LT(worstTurn, 0.01f) << c.name;
		EXPECT_NEAR(kvPrismaticJoint_GetTranslation(joint), c.expected, 0.005f) << c.name;
		EXPECT_NEAR(kvPrismaticJoint_GetSpeed(joint), 0.0f, 0.01f) << c.name;
		// The next case starts a new slider in the same place, so this one has to go first.
		kvDestroyBody(slider);
	}
}

TEST_F(SliderTest, PrismaticSliderCoastsFreelyUntilItReachesItsLimit)
{
	// The limits wait speculatively: a slider within range keeps its speed exactly, then stops
	// at the limit without passing it.
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 2.0f, 0.0f });
	kvPrismaticJointDef def = SliderDef(ground, slider, kvVec3{ 0.0f, 2.0f, 0.0f }, kvQuat_identity);
	def.enableLimit = true;
	def.lowerTranslation = -1.0f;
	def.upperTranslation = 1.0f;
	kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);
	const float speed = 1.5f;
	kvBody_SetLinearVelocity(slider, kvVec3{ speed, 0.0f, 0.0f });

	int32_t freeSteps = 0;
	// At 1.5 m/s the slider covers 0.025 m per step, so it meets the limit at 1 after about 40 of
	// the 90 steps and spends the rest held there.
	for (int32_t i = 0; i < 90; ++i)
	{
		float before = kvPrismaticJoint_GetTranslation(joint);
		Step(m_worldId, 1);
		float after = kvPrismaticJoint_GetTranslation(joint);
		// A step counts as free when its full travel still ends 0.01 short of the limit, that is
		// when it starts below 0.965. Steps nearer than that may already be slowed, so the exact
		// comparisons would not hold for them.
		if (before + speed * kStep < 1.0f - 0.01f)
		{
			EXPECT_FLOAT_EQ(kvBody_GetLinearVelocity(slider).x, speed) << "step " << i;
			// An exact zero shows that the waiting limit applies no impulse at all, not just a
			// small one.
			EXPECT_EQ(kvJoint_GetConstraintForce(joint).x, 0.0f) << "step " << i;
			++freeSteps;
		}
		EXPECT_LT(after, 1.0f + 0.005f) << "step " << i;
	}
	// Guards against a loop whose exact checks never ran. Starts of 0, 0.025 and so on up to 0.95
	// pass the condition, which makes 39 free steps.
	EXPECT_GT(freeSteps, 30);
	EXPECT_NEAR(kvPrismaticJoint_GetTranslation(joint), 1.0f, 0.005f);
	EXPECT_NEAR(kvBody_GetLinearVelocity(slider).x, 0.0f, 0.01f);
}

// The motor has to lift against gravity on a vertical axis. With three weights of force the net
// acceleration is 20 m/s^2, so 1 m/s is reached in about 3 steps. With half a weight the slider
// still falls at 5 m/s^2, about -2.5 m/s after 30 steps, and the motor stays saturated.
TEST_F(SliderTest, PrismaticMotorReachesItsSpeedWithinItsForce)
{
	struct MotorCase
	{
		const char* name;
		float forceOverWeight;
		bool reachesSpeed;
	} cases[] = {
		{ "a strong motor lifts at its speed", 3.0f, true },
		{ "a weak motor gives way at its force limit", 0.5f, false },
	};
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const auto& c : cases)
	{
		kvVec3 start = { 0.0f, 5.0f, 0.0f };
		kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, start);
		float weight = kGravity * kvBody_GetMass(slider);
		kvPrismaticJointDef def = SliderDef(ground, slider, start, kUp);
		def.enableMotor = true;
		def.motorSpeed = 1.0f;
		def.maxMotorForce = c.forceOverWeight * weight;
		kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);
		Step(m_worldId, 30);
		float vy = kvBody_GetLinearVelocity(slider).y;
		float force = kvPrismaticJoint_GetMotorForce(joint);
		// The small factor allows for rounding when the motor sits exactly at its force limit.
		EXPECT_LE(std::fabs(force), def.maxMotorForce * 1.001f) << c.name;
		// The ground is static and the slide axis is world y, so the joint speed must equal the
		// body's vertical velocity.
		EXPECT_NEAR(kvPrismaticJoint_GetSpeed(joint), vy, 1e-4f) << c.name;
		if (c.reachesSpeed)
		{
			EXPECT_NEAR(vy, 1.0f, 0.01f) << c.name;
			// Holding the speed against gravity takes the weight.
			EXPECT_NEAR(force, weight, 0.02f * weight) << c.name;
		}
		else
		{
			EXPECT_LT(vy, -1.0f) << c.name;
			EXPECT_NEAR(force, def.maxMotorForce, 0.01f * def.maxMotorForce) << c.name;
		}
		kvDestroyBody(slider);
	}
}

// The slider is released at rest at translation 0.5, so the first case begins 0.5 above its target
// and the second 0.25 below it. Damping is zero so the swing neither dies out nor shifts in
// frequency, and the 5 percent tolerance leaves room for step-sized sampling.
TEST_F(SliderTest, PrismaticSpringOscillatesAtItsFrequencyAboutItsTarget)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct SpringCase
	{
		const char* name;
		float hertz;
		float target;
	} cases[] = {
		{ "1 Hz about the origin", 1.0f, 0.0f },
		{ "3 Hz about a shifted target", 3.0f, 0.75f },
	};
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const auto& c : cases)
	{
		kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.5f, 3.0f, 0.0f });
		kvPrismaticJointDef def = SliderDef(ground, slider, kvVec3{ 0.0f, 3.0f, 0.0f }, kvQuat_identity);
		def.enableSpring = true;
		def.springHertz = c.hertz;
		def.springDampingRatio = 0.0f;
		def.targetTranslation = c.target;
		kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);
		// MeasureFrequency takes a plain function pointer, so the lambda cannot capture the case.
		// It reads the target back from the joint instead.
		auto offset = [](kvJointId id)
		{ return kvPrismaticJoint_GetTranslation(id) - kvPrismaticJoint_GetTargetTranslation(id); };
		float measured = MeasureFrequency(m_worldId, offset, joint, 300);
		EXPECT_NEAR(measured, c.hertz, 0.05f * c.hertz) << c.name;
		kvDestroyBody(slider);
	}
}

TEST_F(SliderTest, PrismaticSpringOfZeroHertzLeavesTheSliderFree)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.5f, 3.0f, 0.0f });
	kvPrismaticJointDef def = SliderDef(ground, slider, kvVec3{ 0.0f, 3.0f, 0.0f }, kvQuat_identity);
	// springHertz is left at its default of zero, so the enabled spring must add no force. The
	// slider keeps -1 m/s for half a second and moves from 0.5 to 0.
	def.enableSpring = true;
	kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);
	kvBody_SetLinearVelocity(slider, kvVec3{ -1.0f, 0.0f, 0.0f });
	Step(m_worldId, 30);
	EXPECT_FLOAT_EQ(kvBody_GetLinearVelocity(slider).x, -1.0f);
	EXPECT_NEAR(kvPrismaticJoint_GetTranslation(joint), 0.0f, 0.01f);
}

TEST_F(SliderTest, PrismaticSliderOnABodyThatCannotTurnStillDrivesAndStops)
{
	// With no rotation to solve only the rotation rows rest: the motor drives and the limit stops.
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 4.0f, 0.0f });
	// The last three flags lock rotation about the three axes and leave translation to the joint.
	kvBody_SetMotionLocks(slider, kvMotionLocks{ false, false, false, true, true, true });
	kvPrismaticJointDef def = SliderDef(ground, slider, kvVec3{ 0.0f, 4.0f, 0.0f }, kvQuat_identity);
	def.enableMotor = true;
	def.motorSpeed = 2.0f;
	// Twenty weights give 200 m/s^2 on this level slide, enough to reach 2 m/s within the first
	// step.
	def.maxMotorForce = 20.0f * kGravity * kvBody_GetMass(slider);
	def.enableLimit = true;
	def.lowerTranslation = -1.0f;
	def.upperTranslation = 1.0f;
	kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);
	// After 10 steps the slider has gone about a third of a metre, still clear of the limit at 1,
	// so its speed shows the motor alone. The 50 further steps would carry it to 2 m if the limit
	// did not stop it.
	Step(m_worldId, 10);
	EXPECT_NEAR(kvPrismaticJoint_GetSpeed(joint), 2.0f, 0.01f);
	Step(m_worldId, 50);
	EXPECT_NEAR(kvPrismaticJoint_GetTranslation(joint), 1.0f, 0.005f);
	// Gravity still pulls on the slider, so its unchanged height shows that the line rows keep
	// working without any rotation to solve.
	EXPECT_NEAR(kvBody_GetPosition(slider).y, 4.0f, 0.005f);
	EXPECT_NEAR(kvBody_GetPosition(slider).z, 0.0f, 0.005f);
}

// Separation combines the distance off the line with the distance past a limit as the two sides of
// a right triangle: 0.4 beyond the upper limit and 0.3 off the line give 0.5. No step is run, so
// the values follow from the starting poses, and the bodies need no shape.
TEST_F(SliderTest, PrismaticSeparationMeasuresTheLineAndTheLimits)
{
	struct SeparationCase
	{
		const char* name;
		kvVec3 offset;
		bool limit;
		float expected;
	} cases[] = {
		{ "on the line within the limits", { 0.5f, 0.0f, 0.0f }, true, 0.0f },
		{ "off the line", { 0.5f, 0.3f, 0.0f }, true, 0.3f },
		{ "beyond the upper limit and off the line", { 1.4f, 0.0f, 0.3f }, true, 0.5f },
		{ "below the lower limit", { -1.5f, 0.0f, 0.0f }, true, 0.5f },
		{ "far along the line with the limit off", { 7.0f, 0.0f, 0.0f }, false, 0.0f },
	};
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const auto& c : cases)
	{
		kvBodyId slider = MakeBody(m_worldId, kvBodyType_dynamic, kvAdd(kvVec3{ 0.0f, 2.0f, 0.0f }, c.offset));
		kvPrismaticJointDef def = SliderDef(ground, slider, kvVec3{ 0.0f, 2.0f, 0.0f }, kvQuat_identity);
		def.enableLimit = c.limit;
		def.lowerTranslation = -1.0f;
		def.upperTranslation = 1.0f;
		kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);
		EXPECT_NEAR(kvJoint_GetLinearSeparation(joint), c.expected, 1e-5f) << c.name;
		EXPECT_NEAR(kvPrismaticJoint_GetTranslation(joint), c.offset.x, 1e-5f) << c.name;
		kvDestroyBody(slider);
	}
}

// Checks that limits given in reverse are stored in order, that non-finite values and wrong or
// stale handles are refused with one log line per call, and that a refused call leaves the stored
// settings as they were. Later checks depend on the limits of -1 and 3 set early on.
TEST_F(SliderTest, PrismaticSettersStoreOrderAndRefuse)
{
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 4.0f, 0.0f });
	kvPrismaticJointDef def = SliderDef(ground, slider, kvVec3{ 0.0f, 4.0f, 0.0f }, kUp);
	def.enableLimit = true;
	def.lowerTranslation = 2.0f;
	def.upperTranslation = -2.0f;
	def.enableMotor = true;
	// An enabled motor with zero target speed acts as a brake, so it carries the slider's weight
	// without moving it.
	def.motorSpeed = 0.0f;
	def.maxMotorForce = 1000.0f;
	kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);
	EXPECT_EQ(kvPrismaticJoint_GetLowerLimit(joint), -2.0f);
	EXPECT_EQ(kvPrismaticJoint_GetUpperLimit(joint), 2.0f);
	kvPrismaticJoint_SetLimits(joint, 3.0f, -1.0f);
	EXPECT_EQ(kvPrismaticJoint_GetLowerLimit(joint), -1.0f);
	EXPECT_EQ(kvPrismaticJoint_GetUpperLimit(joint), 3.0f);

	// The motor holds the slider against gravity; turning it on again keeps what it carries.
	Step(m_worldId, 5);
	float held = kvPrismaticJoint_GetMotorForce(joint);
	EXPECT_GT(held, 0.0f);
	kvPrismaticJoint_EnableMotor(joint, true);
	EXPECT_EQ(kvPrismaticJoint_GetMotorForce(joint), held);
	// Disabling the motor clears its stored force at once, without waiting for a step.
	kvPrismaticJoint_EnableMotor(joint, false);
	EXPECT_EQ(kvPrismaticJoint_GetMotorForce(joint), 0.0f);

	struct Refusal
	{
		const char* name;
		// The entries are captureless lambdas, which convert to this pointer type, so one loop can
		// drive setters with different signatures. The -INFINITY given as an upper limit must be
		// refused outright, not swapped into the lower one.
		void (*call)(kvJointId);
	} refusals[] = {
		{ "SetSpringHertz", [](kvJointId id) { kvPrismaticJoint_SetSpringHertz(id, NAN); } },
		{ "SetSpringDampingRatio", [](kvJointId id) { kvPrismaticJoint_SetSpringDampingRatio(id, INFINITY); } },
		{ "SetTargetTranslation", [](kvJointId id) { kvPrismaticJoint_SetTargetTranslation(id, NAN); } },
		{ "SetLimits lower", [](kvJointId id) { kvPrismaticJoint_SetLimits(id, NAN, 1.0f); } },
		{ "SetLimits upper", [](kvJointId id) { kvPrismaticJoint_SetLimits(id, 0.0f, -INFINITY); } },
		{ "SetMotorSpeed", [](kvJointId id) { kvPrismaticJoint_SetMotorSpeed(id, INFINITY); } },
		{ "SetMaxMotorForce", [](kvJointId id) { kvPrismaticJoint_SetMaxMotorForce(id, NAN); } },
	};
	for (const Refusal& r : refusals)
	{
		// The capture lives for one pass of the loop, so its count covers a single call and each
		// refusal must log exactly one line.
		LogCapture capture;
		r.call(joint);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << r.name;
	}
	EXPECT_EQ(kvPrismaticJoint_GetSpringHertz(joint), 0.0f);
	EXPECT_EQ(kvPrismaticJoint_GetSpringDampingRatio(joint), 0.0f);
	EXPECT_EQ(kvPrismaticJoint_GetTargetTranslation(joint), 0.0f);
	EXPECT_EQ(kvPrismaticJoint_GetLowerLimit(joint), -1.0f);
	EXPECT_EQ(kvPrismaticJoint_GetUpperLimit(joint), 3.0f);
	EXPECT_EQ(kvPrismaticJoint_GetMotorSpeed(joint), 0.0f);
	EXPECT_EQ(kvPrismaticJoint_GetMaxMotorForce(joint), 1000.0f);

	{
		LogCapture capture;
		def.motorSpeed = NAN;
		// The ids are turned into integers so they can be compared. One bad field in the def is
		// enough for creation to return the null id.
		EXPECT_EQ(kvStoreJointId(kvCreatePrismaticJoint(m_worldId, &def)), kvStoreJointId(kv_nullJointId));
		EXPECT_EQ(LogCapture::Lines().size(), 1u);
	}

	// A joint of another type is refused by every prismatic function.
	kvWeldJointDef weldDef = kvDefaultWeldJointDef();
	weldDef.base.bodyIdA = ground;
	weldDef.base.bodyIdB = slider;
	kvJointId weld = kvCreateWeldJoint(m_worldId, &weldDef);
	LogCapture capture;
	kvPrismaticJoint_EnableLimit(weld, false);
	EXPECT_EQ(kvPrismaticJoint_GetTranslation(weld), 0.0f);
	// One line comes from the setter and one from the getter, which also falls back to 0. This
	// capture stays open to the end of the test, so the stale handle calls below raise the same
	// count to 4.
	EXPECT_EQ(LogCapture::Lines().size(), 2u);

	// A stale handle is refused the same way.
	kvDestroyJoint(joint, false);
	kvPrismaticJoint_SetMotorSpeed(joint, 1.0f);
	EXPECT_FALSE(kvPrismaticJoint_IsMotorEnabled(joint));
	EXPECT_EQ(LogCapture::Lines().size(), 4u);
}

// The lower limit is 0, so the slider rests on it from the start and the limit carries the full
// weight. A threshold of half that weight is exceeded and one of twice the weight is not.
TEST_F(SliderTest, PrismaticThresholdEventsFollowTheLoadOnTheLimit)
{
	struct ThresholdCase
	{
		const char* name;
		float thresholdOverWeight;
		bool fires;
	} cases[] = {
		{ "a threshold below the weight fires", 0.5f, true },
		{ "a threshold above the weight stays quiet", 2.0f, false },
	};
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const auto& c : cases)
	{
		kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 4.0f, 0.0f });
		float weight = kGravity * kvBody_GetMass(slider);
		kvPrismaticJointDef def = SliderDef(ground, slider, kvVec3{ 0.0f, 4.0f, 0.0f }, kUp);
		def.enableLimit = true;
		def.lowerTranslation = 0.0f;
		def.upperTranslation = 1.0f;
		def.base.forceThreshold = c.thresholdOverWeight * weight;
		kvJointId joint = kvCreatePrismaticJoint(m_worldId, &def);
		Step(m_worldId, 10);
		for (int32_t step = 0; step < 3; ++step)
		{
			// Events are read after every single step because a load that stays above the
			// threshold is reported again for each step, not just when it first crosses.
			Step(m_worldId, 1);
			kvJointEvents events = kvWorld_GetJointEvents(m_worldId);
			// This has to be an assertion that ends the test, since the element read below exists
			// only when the count is 1.
			ASSERT_EQ(events.count, c.fires ? 1 : 0) << c.name;
			if (c.fires)
			{
				EXPECT_EQ(kvStoreJointId(events.jointEvents[0].jointId), kvStoreJointId(joint)) << c.name;
			}
		}
		EXPECT_NEAR(kvLength(kvJoint_GetConstraintForce(joint)), weight, 0.02f * weight) << c.name;
		kvDestroyBody(slider);
	}
}

// Six chains of eight sliders hang from one static body. The same scene is built afresh for each
// worker count, because that count is fixed when the world is created.
TEST_F(SliderTest, SliderSceneIsBitIdenticalOnAnyWorkerCount)
{
	uint64_t reference = 0;
	for (int32_t workers : { 1, 2, 4, 8 })
	{
		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.workerCount = workers;
		kvWorldId worldId = kvCreateWorld(&worldDef);
		kvBodyId anchor = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, 10.0f, 0.0f });
		for (int32_t chain = 0; chain < 6; ++chain)
		{
			float z = 1.5f * (float)chain;
			kvBodyId previous = anchor;
			// The shared anchor body sits at z 0, so the first link of a chain needs the chain's
			// own z here. Later links hang from a body already at that z, which is why this
			// becomes zero after the first.
			kvVec3 anchorInPrevious = { 0.0f, 0.0f, z };
			for (int32_t link = 0; link < 8; ++link)
			{
				kvVec3 position = { 0.7f * (float)(link + 1), 10.0f, z };
				kvBodyId body = AddBox(worldId, kvBodyType_dynamic, position, 0.2f);
				// Axes alternate between vertical and level along a chain, and the features rotate
				// by link: links 0, 3 and 6 have a spring, 1, 4 and 7 a motor, and 2 and 5 limits
				// alone.
				kvQuat axis = (link % 2) == 0 ? kUp : kvQuat_identity;
				kvPrismaticJointDef def = SliderDef(previous, body, kvAdd(anchorInPrevious, kvVec3{ 0.7f, 0.0f, 0.0f }), axis);
				def.enableLimit = true;
				def.lowerTranslation = -0.3f;
				def.upperTranslation = 0.3f;
				def.enableSpring = (link % 3) == 0;
				def.springHertz = 2.0f;
				def.springDampingRatio = 0.1f;
				def.enableMotor = (link % 3) == 1;
				// Speeds run from -1.5 to 1.0 over the chains, and chain 3 gets 0, which makes its
				// motors brakes.
				def.motorSpeed = 0.5f * (float)(chain - 3);
				def.maxMotorForce = 20.0f;
				def.base.forceThreshold = 30.0f;
				kvCreatePrismaticJoint(worldId, &def);
				previous = body;
				anchorInPrevious = kvVec3_zero;
			}
		}
		int64_t eventCount = 0;
		for (int32_t step = 0; step < kDeterminismSteps; ++step)
		{
			kvWorld_Step(worldId, kStep, 4);
			eventCount += kvWorld_GetJointEvents(worldId).count;
		}
		// Folding in the event count makes a run fail when its threshold events differ in number
		// even though the body states match.
		uint64_t hash = HashBodyStates(worldId) ^ (uint64_t)eventCount;
		// One worker must stay first in the list, since its hash is the reference for all later
		// runs.
		if (workers == 1)
		{
			reference = hash;
		}
		EXPECT_EQ(hash, reference) << workers << " workers";
		EXPECT_EQ(CheckWorld(worldId), 0);
		kvDestroyWorld(worldId);
	}
}

// Wheel

namespace
{

kvBodyId AddWheel(kvWorldId worldId, kvVec3 position, float radius = 0.4f)
{
	kvBodyId wheel = MakeBody(worldId, kvBodyType_dynamic, position);
	AddSphere(wheel, radius);
	return wheel;
}

// Suspension along world y (frame x), axle along world z (frame z) on both frames.
kvWheelJointDef WheelDef(kvBodyId chassis, kvBodyId wheel, kvVec3 anchorInChassis)
{
	// kUp is a quarter turn about z, so it carries frame x onto world y and leaves frame z alone.
	// One rotation therefore sets both the suspension direction and the axle.
	kvWheelJointDef def = kvDefaultWheelJointDef();
	def.base.bodyIdA = chassis;
	def.base.bodyIdB = wheel;
	def.base.localFrameA = kvTransform{ anchorInChassis, kUp };
	def.base.localFrameB = kvTransform{ kvVec3_zero, kUp };
	return def;
}

// Height of the wheel above its anchor on a static chassis at the origin.
float WheelTravel(kvBodyId wheel, float anchorY)
{
	return kvBody_GetPosition(wheel).y - anchorY;
}

} // namespace

// The wheel is released 0.3 above its anchor with no gravity. Crossings are counted here as in
// MeasureFrequency, with the loop written out so that the separation from the line can be tracked
// on the same steps.
TEST_F(SliderTest, WheelSuspensionSpringsAlongItsAxisAtItsFrequency)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	const float hertzes[] = { 1.0f, 4.0f };
	kvBodyId chassis = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (float hertz : hertzes)
	{
		kvBodyId wheel = AddWheel(m_worldId, kvVec3{ 0.0f, 2.3f, 0.0f });
		kvWheelJointDef def = WheelDef(chassis, wheel, kvVec3{ 0.0f, 2.0f, 0.0f });
		def.suspensionHertz = hertz;
		def.suspensionDampingRatio = 0.0f;
		kvJointId joint = kvCreateWheelJoint(m_worldId, &def);
		// A sideways push is held by the line, not sprung.
		kvBody_SetLinearVelocity(wheel, kvVec3{ 0.5f, 0.0f, -0.5f });

		std::vector<float> crossings;
		float previous = WheelTravel(wheel, 2.0f), worstOff = 0.0f;
		for (int32_t i = 1; i <= 300; ++i)
		{
			Step(m_worldId, 1);
			float travel = WheelTravel(wheel, 2.0f);
			if (previous < 0.0f && travel >= 0.0f)
			{
				crossings.push_back((float)i * kStep);
			}
			previous = travel;
			worstOff = std::fmax(worstOff, kvJoint_GetLinearSeparation(joint));
		}
		// Ends the test before the next line could read an empty vector or divide by a zero span.
		ASSERT_GE(crossings.size(), 3u) << hertz << " Hz";
		float measured = (float)(crossings.size() - 1) / (crossings.back() - crossings.front());
		EXPECT_NEAR(measured, hertz, 0.05f * hertz) << hertz << " Hz";
		EXPECT_LT(worstOff, 0.005f) << hertz << " Hz";
		kvDestroyBody(wheel);
	}
}

// The sag does not depend on mass, because a spring given by its frequency has a stiffness of m *
// omega^2. At the default 1 Hz it is 10 / 39.48, about 0.253, well past the limit at -0.1 used by
// the second case.
TEST_F(SliderTest, WheelSuspensionCarriesItsLoadOnTheSpringOrTheLimit)
{
	struct LoadCase
	{
		const char* name;
		bool limit;
		float expected;
	} cases[] = {
		// A 1 Hz spring sags by g / omega^2.
		{ "the default spring sags under gravity", false, -kGravity / (6.2831855f * 6.2831855f) },
		{ "the lower limit stops the sag", true, -0.1f },
	};
	kvBodyId chassis = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const auto& c : cases)
	{
		kvBodyId wheel = AddWheel(m_worldId, kvVec3{ 0.0f, 3.0f, 0.0f });
		float weight = kGravity * kvBody_GetMass(wheel);
		kvWheelJointDef def = WheelDef(chassis, wheel, kvVec3{ 0.0f, 3.0f, 0.0f });
		def.enableSuspensionLimit = c.limit;
		// Given the wrong way round on purpose.
		def.lowerSuspensionLimit = 0.1f;
		def.upperSuspensionLimit = -0.1f;
		// Half the weight, so the joint must report one event on the last step whether the spring
		// or the limit carries the load.
		def.base.forceThreshold = 0.5f * weight;
		kvJointId joint = kvCreateWheelJoint(m_worldId, &def);
		float worstBelow = 0.0f;
		for (int32_t i = 0; i < 240; ++i)
		{
			Step(m_worldId, 1);
			worstBelow = std::fmax(worstBelow, c.expected - WheelTravel(wheel, 3.0f));
		}
		EXPECT_NEAR(WheelTravel(wheel, 3.0f), c.expected, 0.005f) << c.name;
		// Without the limit the wheel may swing below its resting point before it settles, so the
		// worst depth is checked for the limit case alone.
		if (c.limit)
		{
			EXPECT_LT(worstBelow, 0.005f) << c.name;
		}
		// In the limit case the spring still pushes, with about 40 percent of the weight at a sag
		// of 0.1, and the limit takes the rest. The joint's total force must come to the weight in
		// both cases.
		EXPECT_NEAR(kvLength(kvJoint_GetConstraintForce(joint)), weight, 0.01f * weight) << c.name;
		EXPECT_LT(Angle(kvQuat_identity, kvBody_GetRotation(wheel)), 0.001f) << c.name;
		EXPECT_EQ(kvWorld_GetJointEvents(m_worldId).count, 1) << c.name;
		kvDestroyBody(wheel);
	}
}

// The starting velocity mixes 1 rad/s about the axle with tumbling about x and y. The joint must
// remove the tumbling in every case and leave the axle spin to the motor, or untouched when there
// is none.
TEST_F(SliderTest, WheelSpinsOnlyAboutItsAxleAndItsMotorReachesItsSpeedWithinItsTorque)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct SpinCase
	{
		const char* name;
		bool motor;
		float maxTorque;
	} cases[] = {
		{ "a free wheel keeps its spin", false, 0.0f },
		{ "a strong motor reaches its speed", true, 1000.0f },
		{ "a weak motor turns at its torque limit", true, 2.0f },
	};
	kvBodyId chassis = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const auto& c : cases)
	{
		kvBodyId wheel = AddWheel(m_worldId, kvVec3{ 0.0f, 2.0f, 0.0f });
		kvWheelJointDef def = WheelDef(chassis, wheel, kvVec3{ 0.0f, 2.0f, 0.0f });
		def.enableSpinMotor = c.motor;
		def.spinMotorSpeed = 6.0f;
		def.maxSpinTorque = c.maxTorque;
		kvJointId joint = kvCreateWheelJoint(m_worldId, &def);
		// Spin about the axle and tumble about the other two axes.
		kvBody_SetAngularVelocity(wheel, kvVec3{ 2.0f, -3.0f, 1.0f });
		Step(m_worldId, 30);
		kvVec3 w = kvBody_GetAngularVelocity(wheel);
		EXPECT_NEAR(w.x, 0.0f, 1e-3f) << c.name;
		EXPECT_NEAR(w.y, 0.0f, 1e-3f) << c.name;
		EXPECT_NEAR(kvWheelJoint_GetSpinSpeed(joint), w.z, 1e-5f) << c.name;
		// The axle is the wheel's local z, so this entry is the inertia the spin motor works
		// against.
		float inertia = kvBody_GetLocalRotationalInertia(wheel).cz.z;
		if (c.motor == false)
		{
			EXPECT_NEAR(w.z, 1.0f, 1e-4f) << c.name;
		}
		else if (c.maxTorque > 100.0f)
		{
			EXPECT_NEAR(w.z, 6.0f, 1e-3f) << c.name;
			EXPECT_LE(std::fabs(kvWheelJoint_GetSpinTorque(joint)), c.maxTorque) << c.name;
		}
		else
		{
			// Constant torque for half a second adds torque * time / inertia to the initial 1
			// rad/s, here 1 / inertia. This holds as long as the result stays below the target of
			// 6, so the motor is saturated throughout.
			EXPECT_NEAR(w.z, 1.0f + c.maxTorque * 30.0f * kStep / inertia, 0.01f) << c.name;
			EXPECT_NEAR(kvWheelJoint_GetSpinTorque(joint), c.maxTorque, 0.001f * c.maxTorque) << c.name;
			// With the tumbling gone, the motor's torque is all the joint still applies.
			EXPECT_NEAR(kvLength(kvJoint_GetConstraintTorque(joint)), c.maxTorque, 0.001f * c.maxTorque) << c.name;
		}
		kvDestroyBody(wheel);
	}
}

// Steering turns the wheel about the suspension axis. The spring is critically damped at 3 Hz, so
// 120 steps are ample to settle. The limits are stored in every case but act only where enabled,
// which is why -0.4 can be reached past the lower limit of -0.3.
TEST_F(SliderTest, WheelSteeringTurnsTheAxleToItsTargetWithinItsLimits)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct SteerCase
	{
		const char* name;
		float target;
		bool limit;
		float expected;
	} cases[] = {
		{ "the steering spring turns the axle to its target", 0.5f, false, 0.5f },
		{ "the steering limit stops it short", 0.5f, true, 0.3f },
		{ "turning the other way", -0.4f, false, -0.4f },
	};
	kvBodyId chassis = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const auto& c : cases)
	{
		kvBodyId wheel = AddWheel(m_worldId, kvVec3{ 0.0f, 2.0f, 0.0f });
		kvWheelJointDef def = WheelDef(chassis, wheel, kvVec3{ 0.0f, 2.0f, 0.0f });
		def.enableSteering = true;
		def.steeringHertz = 3.0f;
		def.steeringDampingRatio = 1.0f;
		def.maxSteeringTorque = 1000.0f;
		def.targetSteeringAngle = c.target;
		def.enableSteeringLimit = c.limit;
		def.lowerSteeringLimit = -0.3f;
		def.upperSteeringLimit = 0.3f;
		// The wheel keeps spinning under its motor while it steers.
		def.enableSpinMotor = true;
		def.spinMotorSpeed = 4.0f;
		def.maxSpinTorque = 1000.0f;
		kvJointId joint = kvCreateWheelJoint(m_worldId, &def);
		float worstPast = 0.0f, worstTilt = 0.0f;
		for (int32_t i = 0; i < 120; ++i)
		{
			Step(m_worldId, 1);
			float angle = kvWheelJoint_GetSteeringAngle(joint);
			if (c.limit)
			{
				// The limited case steers toward a positive angle, so the upper side alone can be
				// overrun. For the other cases the value stays 0.
				worstPast = std::fmax(worstPast, angle - 0.3f);
			}
			// The axle stays level: perpendicular to the upright suspension axis.
			kvVec3 axle = kvRotateVector(kvMulQuat(kvBody_GetRotation(wheel), kUp), kvVec3{ 0.0f, 0.0f, 1.0f });
			worstTilt = std::fmax(worstTilt, std::fabs(axle.y));
		}
		EXPECT_NEAR(kvWheelJoint_GetSteeringAngle(joint), c.expected, 0.01f) << c.name;
		EXPECT_LT(worstPast, 0.01f) << c.name;
		EXPECT_LT(worstTilt, 0.005f) << c.name;
		EXPECT_NEAR(kvWheelJoint_GetSpinSpeed(joint), 4.0f, 0.01f) << c.name;
		kvDestroyBody(wheel);
	}
}

// The suspension spring is off and the lower limit is 0, so the limit alone holds the wheel up and
// the joint force shows what that limit has stored.
TEST_F(SliderTest, WheelSettersStoreOrderAndRefuse)
{
	kvBodyId chassis = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId wheel = AddWheel(m_worldId, kvVec3{ 0.0f, 2.0f, 0.0f });
	kvWheelJointDef def = WheelDef(chassis, wheel, kvVec3{ 0.0f, 2.0f, 0.0f });
	def.enableSuspension = false;
	def.enableSuspensionLimit = true;
	def.lowerSuspensionLimit = 0.0f;
	def.upperSuspensionLimit = 0.5f;
	kvJointId joint = kvCreateWheelJoint(m_worldId, &def);
	// The wheel rests on its lower limit; the same limits keep what it carries, new ones drop it.
	Step(m_worldId, 10);
	kvVec3 held = kvJoint_GetConstraintForce(joint);
	EXPECT_GT(kvLength(held), 0.0f);
	kvWheelJoint_SetSuspensionLimits(joint, 0.0f, 0.5f);
	// Setting equal limits must not disturb the stored force, so a caller can repeat the call
	// without a jolt. The changed limits below clear it immediately, before any step, and are also
	// put in order.
	EXPECT_EQ(kvJoint_GetConstraintForce(joint).y, held.y);
	kvWheelJoint_SetSuspensionLimits(joint, 0.6f, -0.2f);
	EXPECT_EQ(kvWheelJoint_GetLowerSuspensionLimit(joint), -0.2f);
	EXPECT_EQ(kvWheelJoint_GetUpperSuspensionLimit(joint), 0.6f);
	EXPECT_EQ(kvJoint_GetConstraintForce(joint).y, 0.0f);
	kvWheelJoint_SetSteeringLimits(joint, 0.4f, -0.1f);
	EXPECT_EQ(kvWheelJoint_GetLowerSteeringLimit(joint), -0.1f);
	EXPECT_EQ(kvWheelJoint_GetUpperSteeringLimit(joint), 0.4f);
	kvWheelJoint_SetMaxSpinTorque(joint, 7.0f);
	EXPECT_EQ(kvWheelJoint_GetMaxSpinTorque(joint), 7.0f);
	kvWheelJoint_SetTargetSteeringAngle(joint, -0.25f);
	EXPECT_EQ(kvWheelJoint_GetTargetSteeringAngle(joint), -0.25f);

	struct Refusal
	{
		const char* name;
		void (*call)(kvJointId);
	} refusals[] = {
		{ "SetSuspensionHertz", [](kvJointId id) { kvWheelJoint_SetSuspensionHertz(id, NAN); } },
		{ "SetSuspensionLimits", [](kvJointId id) { kvWheelJoint_SetSuspensionLimits(id, 0.0f, INFINITY); } },
		{ "SetSteeringLimits", [](kvJointId id) { kvWheelJoint_SetSteeringLimits(id, NAN, 0.0f); } },
		{ "SetMaxSpinTorque", [](kvJointId id) { kvWheelJoint_SetMaxSpinTorque(id, -INFINITY); } },
		{ "SetTargetSteeringAngle", [](kvJointId id) { kvWheelJoint_SetTargetSteeringAngle(id, NAN); } },
	};
	for (const Refusal& r : refusals)
	{
		LogCapture capture;
		r.call(joint);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << r.name;
	}
	// The def never set the suspension frequency, so this is the default of 1, kept after the
	// refused NaN.
	EXPECT_EQ(kvWheelJoint_GetSuspensionHertz(joint), 1.0f);
	EXPECT_EQ(kvWheelJoint_GetUpperSuspensionLimit(joint), 0.6f);
	EXPECT_EQ(kvWheelJoint_GetLowerSteeringLimit(joint), -0.1f);
	EXPECT_EQ(kvWheelJoint_GetMaxSpinTorque(joint), 7.0f);
	EXPECT_EQ(kvWheelJoint_GetTargetSteeringAngle(joint), -0.25f);

	LogCapture capture;
	kvDestroyJoint(joint, false);
	kvWheelJoint_EnableSteering(joint, true);
	EXPECT_FALSE(kvWheelJoint_IsSteeringEnabled(joint));
	// Destroying the joint logs nothing. The two lines come from the setter and the getter called
	// with the stale handle.
	EXPECT_EQ(LogCapture::Lines().size(), 2u);
}

// Eight four-wheeled cars drive on one slab, which puts contacts, suspension, motors and steering
// into the comparison across worker counts.
TEST_F(SliderTest, DrivenCarsAreBitIdenticalOnAnyWorkerCount)
{
	uint64_t reference = 0;
	for (int32_t workers : { 1, 2, 4, 8 })
	{
		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.workerCount = workers;
		kvWorldId worldId = kvCreateWorld(&worldDef);
		kvWorld_SetGravity(worldId, kvVec3{ 0.0f, -kGravity, 0.0f });
		// The slab is 0.5 thick either side of its centre, so its top lies at y 0. The wheel
		// centres start at 1.2 - 0.5 = 0.7 with radius 0.4, so the cars drop 0.3 before they touch
		// down.
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
		kvBoxHull slab = kvMakeBoxHull(60.0f, 0.5f, 60.0f);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvCreateHullShape(ground, &shapeDef, &slab.base);
		for (int32_t car = 0; car < 8; ++car)
		{
			float z = 4.0f * (float)car - 14.0f;
			kvBodyId chassis = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.2f, z });
			kvBoxHull body = kvMakeBoxHull(1.5f, 0.3f, 0.8f);
			kvCreateHullShape(chassis, &shapeDef, &body.base);
			for (int32_t corner = 0; corner < 4; ++corner)
			{
				// Corners 0 and 1 lie at positive x and are the steered pair, and 2 and 3 lie at
				// the back. Even corners take positive z.
				kvVec3 anchor = { corner < 2 ? 1.1f : -1.1f, -0.5f, (corner % 2) == 0 ? 1.0f : -1.0f };
				kvBodyId wheel = AddWheel(worldId, kvAdd(kvVec3{ 0.0f, 1.2f, z }, anchor), 0.4f);
				kvWheelJointDef def = WheelDef(chassis, wheel, anchor);
				def.suspensionHertz = 3.0f;
				def.enableSuspensionLimit = true;
				def.lowerSuspensionLimit = -0.3f;
				def.upperSuspensionLimit = 0.2f;
				def.enableSpinMotor = true;
				// A negative spin about z rolls a wheel toward positive x, so the steered pair
				// leads. Speeds rise from 4 to 11 rad/s over the cars, or about 1.6 to 4.4 m/s at
				// this radius.
				def.spinMotorSpeed = -4.0f - (float)car;
				def.maxSpinTorque = 50.0f;
				def.enableSteering = corner < 2;
				def.maxSteeringTorque = 200.0f;
				def.steeringHertz = 2.0f;
				// Targets run from -0.2 to 0.15 rad with car 4 going straight, all inside the
				// steering limits, so the cars follow different paths.
				def.targetSteeringAngle = 0.05f * (float)(car - 4);
				def.enableSteeringLimit = true;
				def.lowerSteeringLimit = -0.5f;
				def.upperSteeringLimit = 0.5f;
				def.base.forceThreshold = 500.0f;
				kvCreateWheelJoint(worldId, &def);
			}
		}
		int64_t eventCount = 0;
		for (int32_t step = 0; step < kDeterminismSteps; ++step)
		{
			kvWorld_Step(worldId, kStep, 4);
			eventCount += kvWorld_GetJointEvents(worldId).count;
		}
		uint64_t hash = HashBodyStates(worldId) ^ (uint64_t)eventCount;
		if (workers == 1)
		{
			reference = hash;
		}
		EXPECT_EQ(hash, reference) << workers << " workers";
		EXPECT_EQ(CheckWorld(worldId), 0);
		kvDestroyWorld(worldId);
	}
}

// Both bodies are put to sleep by hand, the first through the last argument of MakeBody. No step
// is run, so the two joints on the same pair never act against each other.
TEST_F(SliderTest, SpeedsOfASleepingPairReadZero)
{
	kvBodyId base = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 2.0f, 0.0f }, false);
	AddSphere(base, 0.3f);
	kvBodyId slider = AddWheel(m_worldId, kvVec3{ 1.0f, 2.0f, 0.0f });
	kvBody_SetAwake(slider, false);
	kvPrismaticJointDef prismaticDef = SliderDef(base, slider, kvVec3{ 1.0f, 0.0f, 0.0f }, kvQuat_identity);
	kvJointId prismatic = kvCreatePrismaticJoint(m_worldId, &prismaticDef);
	kvWheelJointDef wheelDef = WheelDef(base, slider, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvJointId wheel = kvCreateWheelJoint(m_worldId, &wheelDef);
	// Creating the joints must not have woken either body, or the zero speeds below would say
	// nothing about sleeping ones.
	ASSERT_FALSE(kvBody_IsAwake(base));
	ASSERT_FALSE(kvBody_IsAwake(slider));
	EXPECT_EQ(kvPrismaticJoint_GetSpeed(prismatic), 0.0f);
	EXPECT_EQ(kvWheelJoint_GetSpinSpeed(wheel), 0.0f);
	// Translation and steering angle are still read from the poses during sleep. The anchor at x 1
	// on the base coincides with the slider's position, so both are zero.
	EXPECT_NEAR(kvPrismaticJoint_GetTranslation(prismatic), 0.0f, 1e-6f);
	EXPECT_NEAR(kvWheelJoint_GetSteeringAngle(wheel), 0.0f, 1e-6f);
}
