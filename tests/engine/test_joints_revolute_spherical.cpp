// Revolute and spherical joints as physics: a long hanging chain keeps its anchors together, angle,
// cone and twist limits hold against motors and gravity, motors reach their speed within their
// torque, springs swing at their frequency, rows switched off stop pushing, threshold events,
// setters and refusals, and jointed scenes give bit-identical motion on any worker count.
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
// Both determinism tests run five worlds through this many steps, and sanitized builds run far
// slower, so they get 1.5 simulated seconds instead of 4. The hashes are compared within one run,
// so the two counts need not give the same motion.
const int32_t kDeterminismSteps = 90;
#else
const int32_t kDeterminismSteps = 240;
#endif

// Sixty steps make one simulated second. The weak motor cases turn step counts into expected
// speeds with this value, and the spring tests turn them into periods.
const float kStep = 1.0f / 60.0f;
const float kPi = 3.14159265f;
// Limit plus this much slop.
const float kAngularSlop = 0.035f;

// The edge is twice halfExtent, so 0.5 gives a cube of side 1. Mass follows from the default shape
// definition, and tests that need it read it back from the body instead of assuming a number.
kvBodyId AddBox(kvWorldId worldId, kvBodyType type, kvVec3 position, float halfExtent)
{
	kvBodyId body = MakeBody(worldId, type, position);
	kvBoxHull box = kvMakeCubeHull(halfExtent);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(body, &def, &box.base);
	return body;
}

// A hinge about the world z axis through pivotInA; frame B sits at the same point on B.
kvRevoluteJointDef HingeDef(kvBodyId a, kvBodyId b, kvVec3 pivotInA, kvVec3 pivotInB)
{
	// Both frame rotations keep their defaults, so for two unturned bodies the joint angle starts
	// at 0. Pivots are in each body's own space; a caller that wants another axis sets
	// localFrameA.q and localFrameB.q afterwards.
	kvRevoluteJointDef def = kvDefaultRevoluteJointDef();
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	def.base.localFrameA.p = pivotInA;
	def.base.localFrameB.p = pivotInB;
	return def;
}

void Step(kvWorldId worldId, int32_t steps)
{
	for (int32_t i = 0; i < steps; ++i)
	{
		kvWorld_Step(worldId, kStep, 4);
	}
}

// The axis must have unit length, or the result is not a unit quaternion. For example, z with
// -pi/2 gives about (0, 0, -0.707, 0.707), which turns +x to -y.
kvQuat AxisAngle(kvVec3 axis, float angle)
{
	float s = std::sin(0.5f * angle);
	return kvQuat{ s * axis.x, s * axis.y, s * axis.z, std::cos(0.5f * angle) };
}

// A cube of side 1 hinged at the middle of its -x face to a static anchor at pivot; the hinge axis is
// the world z axis.
struct Arm
{
	kvBodyId anchor;
	kvBodyId body;
	// Torque of its weight about the hinge while level.
	float weightTorque;
};

// Creates the two bodies but not the joint. The whole definition is overwritten, so a test calls
// this first, then switches on the limit, motor or spring it needs, then creates the joint.
Arm MakeArm(kvWorldId worldId, kvVec3 pivot, kvRevoluteJointDef* def)
{
	Arm arm;
	arm.anchor = MakeBody(worldId, kvBodyType_static, pivot);
	// The centre lies half a metre along +x from the pivot, so joint angle 0 is the level arm and
	// a positive angle lifts it.
	arm.body = AddBox(worldId, kvBodyType_dynamic, kvAdd(pivot, kvVec3{ 0.5f, 0.0f, 0.0f }), 0.5f);
	// Gravity of 10 times the mass times the lever arm of 0.5. This holds only while the arm is
	// level; at angle a the torque shrinks by cos(a).
	arm.weightTorque = 10.0f * kvBody_GetMass(arm.body) * 0.5f;
	*def = HingeDef(arm.anchor, arm.body, kvVec3_zero, kvVec3{ -0.5f, 0.0f, 0.0f });
	return arm;
}

class RevoluteTest : public KelvoWorldTest
{
protected:
	void SetUp() override
	{
		KelvoWorldTest::SetUp();
		// Several tests read motor torque, reactions or events after the bodies have come to rest,
		// so the joints must go on being solved at rest.
		kvWorld_EnableSleeping(m_worldId, false);
	}
};

} // namespace

TEST_F(RevoluteTest, HangingChainOfTwentyKeepsItsAnchorsWithinACentimetre)
{
	// The chain hangs straight down from a static anchor; its tip is flicked sideways, so the whole
	// chain swings and waves for five seconds while every pivot stays together.
	const int32_t links = 20;
	// Each link is 0.5 long, so the twenty of them reach from the anchor at y = 20 down to y = 10.
	const float half = 0.25f;
	// Turns a link's own +x axis to world -y, so its pivots at x = -half and x = +half become its
	// upper and lower ends.
	const kvQuat down = AxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, -0.5f * kPi);
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 20.0f, 0.0f });
	std::vector<kvJointId> joints;
	kvBodyId previous = anchor;
	kvVec3 pivotInPrevious = kvVec3_zero;
	for (int32_t i = 0; i < links; ++i)
	{
		// Link centres lie at odd multiples of half below the anchor: 19.75 for the first, 19.25
		// for the second. The upper end of the first is then exactly at 20, and neighbours share
		// their pivot points from the start.
		kvBodyId link = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 20.0f - (2.0f * (float)i + 1.0f) * half, 0.0f });
		kvBody_SetTransform(link, kvBody_GetPosition(link), down);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvBoxHull box = kvMakeBoxHull(half, 0.125f, 0.125f);
		kvCreateHullShape(link, &shapeDef, &box.base);
		kvRevoluteJointDef def = HingeDef(previous, link, pivotInPrevious, kvVec3{ -half, 0.0f, 0.0f });
		// The anchor is not turned while the links are, so only this joint needs frame A turned to
		// match. Later joints connect two links with the same rotation, and their frames agree
		// already.
		if (i == 0)
		{
			def.base.localFrameA.q = down;
		}
		joints.push_back(kvCreateRevoluteJoint(m_worldId, &def));
		ASSERT_TRUE(kvJoint_IsValid(joints.back())) << "link " << i;
		previous = link;
		pivotInPrevious = kvVec3{ half, 0.0f, 0.0f };
	}
	EXPECT_EQ(kvJoint_GetType(joints[0]), kv_revoluteJoint);
	// After the loop previous is the lowest link, so the flick lands on the free tip.
	kvBody_SetLinearVelocity(previous, kvVec3{ 5.0f, 0.0f, 0.0f });

	float worstLinear = 0.0f, worstAngular = 0.0f, farthest = 0.0f;
	// The gaps are sampled after every one of the 300 steps, so a pivot that opens briefly in
	// mid-swing counts as much as one still open at the end.
	for (int32_t step = 0; step < 300; ++step)
	{
		Step(m_worldId, 1);
		for (kvJointId joint : joints)
		{
			worstLinear = std::fmax(worstLinear, kvJoint_GetLinearSeparation(joint));
			worstAngular = std::fmax(worstAngular, kvJoint_GetAngularSeparation(joint));
		}
		farthest = std::fmax(farthest, std::fabs(kvBody_GetPosition(previous).x));
	}
	EXPECT_LT(worstLinear, 0.01f);
	// The hinge axes stay together too: the chain stays in its plane.
	EXPECT_LT(worstAngular, 0.02f);
	// All bodies start at z = 0 and the flick is along x, so any z here is drift that the hinge
	// axes let through.
	EXPECT_LT(std::fabs(kvBody_GetPosition(previous).z), 0.01f);
	// It really swung.
	EXPECT_GT(farthest, 1.0f);
}

// Each arm starts level, is driven against one limit for two seconds, and must neither pass it by
// more than the slop on the way nor leave it at the end.
TEST_F(RevoluteTest, AngleLimitHoldsAgainstMotorAndGravity)
{
	struct LimitCase
	{
		const char* name;
		float motorSpeed;
		float lower;
		float upper;
	} cases[] = {
		{ "motor drives up into the upper limit", 4.0f, -0.5f, 0.6f },
		{ "motor drives down into the lower limit", -4.0f, -0.7f, 0.4f },
		{ "equal limits hold the angle", 4.0f, 0.3f, 0.3f },
	};
	for (const LimitCase& c : cases)
	{
		kvRevoluteJointDef def;
		Arm arm = MakeArm(m_worldId, kvVec3{ 0.0f, 5.0f, 0.0f }, &def);
		def.enableLimit = true;
		def.lowerAngle = c.lower;
		def.upperAngle = c.upper;
		def.enableMotor = true;
		def.motorSpeed = c.motorSpeed;
		// Holding the level arm takes one weightTorque, so a motor lifting it has at least two
		// left to press against the limit.
		def.maxMotorTorque = 3.0f * arm.weightTorque;
		kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
		// The joint is made with the arm level, which the first two ranges contain. Limits of 0.3
		// and 0.3 do not, so the arm is first moved to that angle about the pivot, its centre at
		// about (0.478, 5.148). Otherwise the first steps would count as an error of 0.3.
		if (c.lower == c.upper)
		{
			kvBody_SetTransform(arm.body, kvVec3{ 0.5f * std::cos(c.lower), 5.0f + 0.5f * std::sin(c.lower), 0.0f },
								AxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, c.lower));
		}
		float worst = 0.0f;
		for (int32_t step = 0; step < 120; ++step)
		{
			Step(m_worldId, 1);
			float angle = kvRevoluteJoint_GetAngle(joint);
			// Overshoot past whichever limit is nearer to being broken; inside the range both
			// terms are negative and worst stays as it is. With an upper limit of 0.6, an angle of
			// 0.62 gives 0.02.
			worst = std::fmax(worst, std::fmax(angle - c.upper, c.lower - angle));
		}
		EXPECT_LT(worst, kAngularSlop) << c.name;
		float angle = kvRevoluteJoint_GetAngle(joint);
		// The sign of the motor speed picks the limit to rest on. With equal limits either choice
		// is the same angle.
		float expected = c.motorSpeed > 0.0f ? c.upper : c.lower;
		EXPECT_NEAR(angle, expected, kAngularSlop) << c.name;
		// Resting on the limit, the motor pushes at its full torque.
		EXPECT_NEAR(std::fabs(kvRevoluteJoint_GetMotorTorque(joint)), def.maxMotorTorque, 0.01f * def.maxMotorTorque)
			<< c.name;
		EXPECT_LT(kvJoint_GetLinearSeparation(joint), 0.01f) << c.name;
		// The next case builds its arm at the same pivot, so this one has to go first or the two
		// cubes would overlap.
		kvDestroyBody(arm.body);
		kvDestroyBody(arm.anchor);
	}
}

TEST_F(RevoluteTest, StaticBodyBHoldsItsDynamicBodyA)
{
	// The arm is body A here: the joint angle is the anchor's turn against the arm, so a motor
	// driving it down lifts the arm into the lower limit.
	kvRevoluteJointDef def;
	Arm arm = MakeArm(m_worldId, kvVec3{ 0.0f, 5.0f, 0.0f }, &def);
	// Bodies and pivots are swapped together. Swapping only the ids would put the pivot half a
	// metre off on both sides.
	def.base.bodyIdA = arm.body;
	def.base.bodyIdB = arm.anchor;
	def.base.localFrameA.p = kvVec3{ -0.5f, 0.0f, 0.0f };
	def.base.localFrameB.p = kvVec3_zero;
	def.enableLimit = true;
	def.lowerAngle = -0.5f;
	def.upperAngle = 0.5f;
	def.enableMotor = true;
	def.motorSpeed = -3.0f;
	def.maxMotorTorque = 3.0f * arm.weightTorque;
	kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
	Step(m_worldId, 90);
	EXPECT_NEAR(kvRevoluteJoint_GetAngle(joint), -0.5f, kAngularSlop);
	kvVec3 centre = kvBody_GetPosition(arm.body);
	// At an angle of -0.5 the arm is raised by 0.5 rad, which puts its centre at 5 + 0.5 *
	// sin(0.5), about 5.24. A sagging arm would lie below 5 instead.
	EXPECT_GT(centre.y, 5.0f + 0.2f);
	EXPECT_LT(kvJoint_GetLinearSeparation(joint), 0.01f);
	// Compared exactly: a static body takes no impulse, so being body B must not shift it even by
	// rounding.
	EXPECT_EQ(kvLength(kvSub(kvBody_GetPosition(arm.anchor), kvVec3{ 0.0f, 5.0f, 0.0f })), 0.0f);
}

TEST_F(RevoluteTest, MotorReachesItsSpeedWithinItsTorque)
{
	// Without gravity, and with the wheel pinned at its centre, the motor is the only thing that
	// changes the spin.
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct MotorCase
	{
		const char* name;
		float maxTorque;
		bool reachesSpeed;
	} cases[] = {
		// Torque limits as angular accelerations of the cube.
		{ "strong motor turns at its speed", 20.0f, true },
		{ "weak motor accelerates at its torque limit", 0.5f, false },
		{ "negative torque limit acts as none", -5.0f, false },
	};
	const float speed = 3.0f;
	for (const MotorCase& c : cases)
	{
		kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
		kvBodyId wheel = AddBox(m_worldId, kvBodyType_dynamic, kvVec3_zero, 0.5f);
		kvRevoluteJointDef def = HingeDef(anchor, wheel, kvVec3_zero, kvVec3_zero);
		def.enableMotor = true;
		def.motorSpeed = speed;
		// The entry about z, because the hinge axis is z. Multiplying by it turns the table's
		// accelerations into torques whatever the cube's mass is.
		float inertia = kvBody_GetMassData(wheel).rotationalInertia.cz.z;
		def.maxMotorTorque = c.maxTorque * inertia;
		kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
		// One second. At 20 rad/s^2 the strong motor needs 0.15 s to reach 3 rad/s, while the weak
		// one at 0.5 rad/s^2 ends at 0.5 rad/s, still well short.
		const int32_t steps = 60;
		Step(m_worldId, steps);
		float w = kvBody_GetAngularVelocity(wheel).z;
		float torque = kvRevoluteJoint_GetMotorTorque(joint);
		// The expected effect of a negative limit is that of 0, so the bounds below then demand no
		// torque and no spin.
		float limit = std::fmax(def.maxMotorTorque, 0.0f);
		EXPECT_LE(std::fabs(torque), limit * 1.001f) << c.name;
		if (c.reachesSpeed)
		{
			EXPECT_NEAR(w, speed, 0.01f) << c.name;
		}
		else
		{
			// Angular acceleration of the torque limit over one second about the box's axis.
			float expected = limit * (float)steps * kStep / inertia;
			// The relative part vanishes when the expected speed is 0, so a small absolute
			// tolerance is added for the negative limit.
			EXPECT_NEAR(w, expected, 0.02f * expected + 1e-4f) << c.name;
			EXPECT_LT(w, speed) << c.name;
		}
		kvDestroyBody(wheel);
		kvDestroyBody(anchor);
	}
}

// The bob is released 0.4 rad from the target with no damping and no gravity, so it should
// oscillate freely. The frequency is measured from the times at which it passes the target in one
// direction.
TEST_F(RevoluteTest, SpringSwingsAtItsFrequencyAboutItsTarget)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct SpringCase
	{
		const char* name;
		float hertz;
		float target;
	} cases[] = {
		{ "one hertz about zero", 1.0f, 0.0f },
		{ "two hertz about a target", 2.0f, 0.5f },
		// The error is taken the short way round: no extra turn towards a target near pi.
		{ "target across the wrap", 1.5f, 3.0f },
	};
	for (const SpringCase& c : cases)
	{
		kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
		kvBodyId bob = AddBox(m_worldId, kvBodyType_dynamic, kvVec3_zero, 0.3f);
		kvRevoluteJointDef def = HingeDef(anchor, bob, kvVec3_zero, kvVec3_zero);
		def.enableSpring = true;
		def.springHertz = c.hertz;
		def.springDampingRatio = 0.0f;
		def.targetAngle = c.target;
		kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
		// Start 0.4 rad short of the target.
		kvBody_SetTransform(bob, kvVec3_zero, AxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, c.target - 0.4f));

		std::vector<float> crossings;
		float largest = 0.0f;
		// Maps the difference into -pi to pi, so that swinging past pi does not look like a jump.
		// With a target of 3, a reported angle of -3.083 gives -6.083, and adding 2 pi gives the
		// true offset of 0.2.
		auto offsetOf = [&]() {
			float d = kvRevoluteJoint_GetAngle(joint) - c.target;
			return d > kPi ? d - 2.0f * kPi : (d < -kPi ? d + 2.0f * kPi : d);
		};
		float previous = offsetOf();
		for (int32_t i = 1; i <= 240; ++i)
		{
			Step(m_worldId, 1);
			float offset = offsetOf();
			largest = std::fmax(largest, std::fabs(offset));
			// Counts upward passes only, which happen once per period. At 1 Hz, starting from
			// -0.4, they fall near 0.25, 1.25, 2.25 and 3.25 s.
			if (previous < 0.0f && offset >= 0.0f)
			{
				// A crossing is known only to the nearest step of 1/60 s. Averaging from the first
				// to the last spreads that error over several periods.
				crossings.push_back((float)i * kStep);
			}
			previous = offset;
		}
		ASSERT_GE(crossings.size(), 3u) << c.name;
		// N crossings span N - 1 periods, which is why at least three are demanded before
		// dividing.
		float period = (crossings.back() - crossings.front()) / (float)(crossings.size() - 1);
		EXPECT_NEAR(1.0f / period, c.hertz, 0.05f * c.hertz) << c.name;
		// Undamped, it swings no further than it started.
		EXPECT_LT(largest, 0.45f) << c.name;
		kvDestroyBody(bob);
		kvDestroyBody(anchor);
	}
}

// Each case gets the bob turning with one row, switches that row off, and then checks that the
// speed stays constant and no motor torque is reported.
TEST_F(RevoluteTest, RowsSwitchedOffStopPushing)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct OffCase
	{
		const char* name;
		void (*switchOff)(kvJointId);
	} cases[] = {
		{ "spring hertz 0", [](kvJointId id) { kvRevoluteJoint_SetSpringHertz(id, 0.0f); } },
		{ "spring disabled", [](kvJointId id) { kvRevoluteJoint_EnableSpring(id, false); } },
		{ "motor torque 0", [](kvJointId id) { kvRevoluteJoint_SetMaxMotorTorque(id, 0.0f); } },
		{ "motor disabled", [](kvJointId id) { kvRevoluteJoint_EnableMotor(id, false); } },
	};
	for (const OffCase& c : cases)
	{
		kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
		kvBodyId bob = AddBox(m_worldId, kvBodyType_dynamic, kvVec3_zero, 0.3f);
		kvRevoluteJointDef def = HingeDef(anchor, bob, kvVec3_zero, kvVec3_zero);
		def.enableSpring = true;
		def.springHertz = 2.0f;
		def.targetAngle = 1.0f;
		def.enableMotor = true;
		def.motorSpeed = 0.0f;
		def.maxMotorTorque = 0.0f;
		// The first letter of the name decides the setup: names starting with 's' test the spring,
		// others the motor. A renamed or added case has to keep to this.
		bool spring = c.name[0] == 's';
		if (spring == false)
		{
			def.enableSpring = false;
			def.motorSpeed = 2.0f;
			def.maxMotorTorque = 500.0f;
		}
		kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
		// Ten steps are a sixth of a second, less than the quarter second a 2 Hz spring takes to
		// swing to its far side, so the bob is still turning towards the target.
		Step(m_worldId, 10);
		// A bob at rest would satisfy the check below with the row still on, so the test stops
		// here if it is not moving.
		ASSERT_GT(kvBody_GetAngularVelocity(bob).z, 0.1f) << c.name;
		c.switchOff(joint);
		Step(m_worldId, 1);
		// Free now: the speed holds after the step of the change.
		float w = kvBody_GetAngularVelocity(bob).z;
		Step(m_worldId, 20);
		EXPECT_NEAR(kvBody_GetAngularVelocity(bob).z, w, 1e-3f * std::fabs(w)) << c.name;
		EXPECT_EQ(kvRevoluteJoint_GetMotorTorque(joint), 0.0f) << c.name;
		kvDestroyBody(bob);
		kvDestroyBody(anchor);
	}
}

// The motor torque read here is state kept from the last step. Switching on a motor that is
// already on must leave it alone, and a real change from off to on must start it from zero.
TEST_F(RevoluteTest, EnablingAgainKeepsTheMotorWhileOffAndOnClearsIt)
{
	kvRevoluteJointDef def;
	Arm arm = MakeArm(m_worldId, kvVec3{ 0.0f, 5.0f, 0.0f }, &def);
	def.enableMotor = true;
	def.maxMotorTorque = 3.0f * arm.weightTorque;
	kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
	Step(m_worldId, 30);
	// The motor at speed 0 holds the arm level against its weight.
	float torque = kvRevoluteJoint_GetMotorTorque(joint);
	EXPECT_NEAR(torque, arm.weightTorque, 0.02f * arm.weightTorque);
	EXPECT_LT(std::fabs(kvRevoluteJoint_GetAngle(joint)), 0.02f);
	// No step runs between the two reads, so the torque must match exactly.
	kvRevoluteJoint_EnableMotor(joint, true);
	EXPECT_EQ(kvRevoluteJoint_GetMotorTorque(joint), torque);
	// Again no step runs before the check, so the zero has to come from the switch itself and not
	// from a new solve.
	kvRevoluteJoint_EnableMotor(joint, false);
	kvRevoluteJoint_EnableMotor(joint, true);
	EXPECT_EQ(kvRevoluteJoint_GetMotorTorque(joint), 0.0f);
	EXPECT_TRUE(kvRevoluteJoint_IsMotorEnabled(joint));
}

// The anchor is static and the slider's rotation is locked, so the inverse inertias about the
// hinge add up to 0 and the angular rows have nothing to turn. Dividing by that sum would spread
// infinities or NaN into the velocities.
TEST_F(RevoluteTest, HingeBetweenBodiesThatCannotTurnKeepsOnlyItsPointRows)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
	kvBodyId slider = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f }, 0.2f);
	// The last three flags lock rotation about x, y and z; the slider can still move along all
	// three axes.
	kvBody_SetMotionLocks(slider, kvMotionLocks{ false, false, false, true, true, true });
	kvRevoluteJointDef def = HingeDef(anchor, slider, kvVec3{ 1.0f, 0.0f, 0.0f }, kvVec3_zero);
	// Motor and spring are both switched on so that a row wrongly left active would show up in the
	// speed or the reported torque.
	def.enableMotor = true;
	def.motorSpeed = 5.0f;
	def.maxMotorTorque = 100.0f;
	def.enableSpring = true;
	def.springHertz = 3.0f;
	kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
	// The pivot is at the slider's centre, so the point rows alone must stop this push, without
	// help from rotation.
	kvBody_SetLinearVelocity(slider, kvVec3{ 0.0f, 2.0f, 0.0f });
	Step(m_worldId, 30);
	EXPECT_LT(kvJoint_GetLinearSeparation(joint), 0.01f);
	EXPECT_LT(kvLength(kvBody_GetLinearVelocity(slider)), 0.01f);
	EXPECT_EQ(kvLength(kvBody_GetAngularVelocity(slider)), 0.0f);
	EXPECT_EQ(kvRevoluteJoint_GetMotorTorque(joint), 0.0f);
}

// Poses are set directly and no step is run, so the separation is judged from the transforms
// alone, with no solver to pull it back.
TEST_F(RevoluteTest, AngularSeparationCountsTheTwistOnlyOutsideTheLimit)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct SeparationCase
	{
		const char* name;
		bool limit;
		kvVec3 axis;
		float angle;
		// Past the limit of 0.2 the whole twist of 0.5 is expected, not just the 0.3 beyond it.
		// The ball joint's separation further down counts only the excess.
		float expected;
	} cases[] = {
		{ "free twist is no separation", false, { 0.0f, 0.0f, 1.0f }, 0.5f, 0.0f },
		{ "twist inside the limit", true, { 0.0f, 0.0f, 1.0f }, 0.1f, 0.0f },
		{ "twist past the limit", true, { 0.0f, 0.0f, 1.0f }, 0.5f, 0.5f },
		{ "bent axis", false, { 1.0f, 0.0f, 0.0f }, 0.3f, 0.3f },
		{ "bent axis with the limit", true, { 0.0f, 1.0f, 0.0f }, 0.3f, 0.3f },
	};
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
	kvBodyId bob = AddBox(m_worldId, kvBodyType_dynamic, kvVec3_zero, 0.3f);
	kvRevoluteJointDef def = HingeDef(anchor, bob, kvVec3_zero, kvVec3_zero);
	// The limits are stored while the limit itself is still off; each case then switches it on or
	// off on the same joint.
	def.lowerAngle = -0.2f;
	def.upperAngle = 0.2f;
	kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
	for (const SeparationCase& c : cases)
	{
		kvRevoluteJoint_EnableLimit(joint, c.limit);
		kvBody_SetTransform(bob, kvVec3_zero, AxisAngle(c.axis, c.angle));
		EXPECT_NEAR(kvJoint_GetAngularSeparation(joint), c.expected, 1e-4f) << c.name;
	}
}

TEST_F(RevoluteTest, TorqueThresholdCountsTheMotorButNotTheSpring)
{
	// Both hold the same arm level; only the motor's torque raises the event.
	kvRevoluteJointDef def;
	Arm motorArm = MakeArm(m_worldId, kvVec3{ 0.0f, 5.0f, 0.0f }, &def);
	def.enableMotor = true;
	def.maxMotorTorque = 10.0f * motorArm.weightTorque;
	// Holding the level arm takes a full weightTorque, twice this threshold, so the motor passes
	// it on every settled step.
	def.base.torqueThreshold = 0.5f * motorArm.weightTorque;
	int tag = 3;
	def.base.userData = &tag;
	kvJointId motor = kvCreateRevoluteJoint(m_worldId, &def);
	// MakeArm resets the definition, so the motor, the threshold and the user data of the first
	// joint do not carry over. The 3 m offset along z keeps the two arms from touching.
	Arm springArm = MakeArm(m_worldId, kvVec3{ 0.0f, 5.0f, 3.0f }, &def);
	def.enableSpring = true;
	def.springHertz = 5.0f;
	def.springDampingRatio = 1.0f;
	def.base.torqueThreshold = 0.5f * springArm.weightTorque;
	kvJointId spring = kvCreateRevoluteJoint(m_worldId, &def);
	// Half a second lets both arms settle before the events are counted.
	Step(m_worldId, 30);
	for (int32_t step = 0; step < 5; ++step)
	{
		Step(m_worldId, 1);
		kvJointEvents events = kvWorld_GetJointEvents(m_worldId);
		// Exactly one event, although the spring carries the same load above the same threshold. A
		// count of two would mean that its torque was included.
		ASSERT_EQ(events.count, 1) << "step " << step;
		EXPECT_EQ(kvStoreJointId(events.jointEvents[0].jointId), kvStoreJointId(motor));
		EXPECT_EQ(events.jointEvents[0].userData, &tag);
	}
	// The spring really holds its arm, a little below level.
	float sag = kvRevoluteJoint_GetAngle(spring);
	EXPECT_LT(sag, 0.0f);
	EXPECT_GT(sag, -0.1f);
	// The motor's reaction: the arm's weight at the pivot and its torque about the hinge.
	float weight = 2.0f * motorArm.weightTorque;
	// The weight is twice weightTorque because the lever arm is 0.5. Both reactions are positive:
	// the joint pushes up along y and turns the arm up about z.
	EXPECT_NEAR(kvJoint_GetConstraintTorque(motor).z, motorArm.weightTorque, 0.02f * motorArm.weightTorque);
	EXPECT_NEAR(kvJoint_GetConstraintForce(motor).y, weight, 0.02f * weight);
}

// Covers what creation adjusts, what the setters adjust, and what both refuse. A refused call logs
// one line and leaves the stored value as it was.
TEST_F(RevoluteTest, CreationAndSettersOrderAndClampTheLimits)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvRevoluteJointDef def = HingeDef(a, b, kvVec3_zero, kvVec3_zero);
	def.lowerAngle = 4.0f;
	def.upperAngle = -4.0f;
	def.targetAngle = 4.0f;
	kvJointId joint = kvCreateRevoluteJoint(m_worldId, &def);
	// The pair 4 and -4 is put in order first and then each end is pulled in to just short of pi.
	// The values are compared exactly.
	EXPECT_EQ(kvRevoluteJoint_GetLowerLimit(joint), -3.1101768f);
	EXPECT_EQ(kvRevoluteJoint_GetUpperLimit(joint), 3.1101768f);
	EXPECT_FLOAT_EQ(kvRevoluteJoint_GetTargetAngle(joint), kPi);
	// Ordered to 1 and 4, then the upper end is clamped; 1 is already in range and is kept
	// exactly.
	kvRevoluteJoint_SetLimits(joint, 4.0f, 1.0f);
	EXPECT_EQ(kvRevoluteJoint_GetLowerLimit(joint), 1.0f);
	EXPECT_EQ(kvRevoluteJoint_GetUpperLimit(joint), 3.1101768f);
	// Unlike creation, which brings a target of 4 back to pi, the setter stores 5 unchanged.
	kvRevoluteJoint_SetTargetAngle(joint, 5.0f);
	EXPECT_EQ(kvRevoluteJoint_GetTargetAngle(joint), 5.0f);

	struct Refusal
	{
		const char* name;
		void (*call)(kvJointId);
	} refusals[] = {
		{ "NaN hertz", [](kvJointId id) { kvRevoluteJoint_SetSpringHertz(id, NAN); } },
		{ "infinite speed", [](kvJointId id) { kvRevoluteJoint_SetMotorSpeed(id, INFINITY); } },
		{ "NaN limit", [](kvJointId id) { kvRevoluteJoint_SetLimits(id, NAN, 1.0f); } },
		{ "NaN target", [](kvJointId id) { kvRevoluteJoint_SetTargetAngle(id, NAN); } },
	};
	for (const Refusal& r : refusals)
	{
		// A new capture for each call, so the count of one line belongs to that call alone.
		LogCapture capture;
		r.call(joint);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << r.name;
	}
	// Hertz and speed still have their defaults, and the limit and target are the ones set above,
	// so none of the refused values got through.
	EXPECT_EQ(kvRevoluteJoint_GetSpringHertz(joint), 0.0f);
	EXPECT_EQ(kvRevoluteJoint_GetMotorSpeed(joint), 0.0f);
	EXPECT_EQ(kvRevoluteJoint_GetLowerLimit(joint), 1.0f);
	EXPECT_EQ(kvRevoluteJoint_GetTargetAngle(joint), 5.0f);

	{
		LogCapture capture;
		kvRevoluteJointDef bad = HingeDef(a, b, kvVec3_zero, kvVec3_zero);
		bad.maxMotorTorque = NAN;
		EXPECT_FALSE(kvJoint_IsValid(kvCreateRevoluteJoint(m_worldId, &bad)));
		EXPECT_EQ(LogCapture::Lines().size(), 1u);
	}
	{
		// A joint of another type is refused by every revolute function.
		LogCapture capture;
		kvWeldJointDef weldDef = kvDefaultWeldJointDef();
		weldDef.base.bodyIdA = a;
		weldDef.base.bodyIdB = b;
		kvJointId weld = kvCreateWeldJoint(m_worldId, &weldDef);
		kvRevoluteJoint_EnableLimit(weld, true);
		EXPECT_EQ(kvRevoluteJoint_GetAngle(weld), 0.0f);
		// One line for each of the two revolute calls. The refused getter returns 0, and creating
		// the weld joint itself logs nothing.
		EXPECT_EQ(LogCapture::Lines().size(), 2u);
	}
}

// Runs the same scene once per worker count and compares a hash of the final body states. An order
// of solving that depended on the threads would change rounding and so the hash.
TEST_F(RevoluteTest, HingedSceneIsBitIdenticalOnAnyWorkerCount)
{
	uint64_t reference = 0;
	// 1 has to stay first, because that run sets the reference for the others.
	for (int32_t workers : { 1, 2, 4, 8, 15 })
	{
		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.workerCount = workers;
		kvWorldId worldId = kvCreateWorld(&worldDef);
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
		kvBoxHull slab = kvMakeBoxHull(40.0f, 0.5f, 40.0f);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvCreateHullShape(ground, &shapeDef, &slab.base);
		kvBodyId anchor = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, 8.0f, 0.0f });
		for (int32_t chain = 0; chain < 6; ++chain)
		{
			float z = 2.0f * (float)chain - 5.0f;
			kvBodyId previous = anchor;
			kvVec3 pivot = kvVec3{ 0.0f, 0.0f, z };
			for (int32_t link = 0; link < 8; ++link)
			{
				// Centres are 0.6 apart and pivots 0.3 from each centre, so the ends meet exactly.
				// The cubes are only 0.4 wide, which leaves room to bend. The chains start level
				// and fall from there.
				kvBodyId body = AddBox(worldId, kvBodyType_dynamic, kvVec3{ 0.6f * (float)link + 0.3f, 8.0f, z }, 0.2f);
				kvRevoluteJointDef def = HingeDef(previous, body, pivot, kvVec3{ -0.3f, 0.0f, 0.0f });
				// Tilted hinges so the chains twist out of their planes into each other and the ground.
				def.base.localFrameA.q = AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, 0.3f * (float)(link % 3));
				// The same tilt on both frames makes every joint start at angle 0, inside its
				// limits.
				def.base.localFrameB.q = def.base.localFrameA.q;
				// The two remainders mix the rows along a chain: link 0 has a limit and the motor,
				// link 1 a spring, link 3 neither, link 4 a limit and a spring. Each combination
				// is thus solved in the same scene.
				def.enableLimit = (link % 2) == 0;
				def.lowerAngle = -0.8f;
				def.upperAngle = 0.8f;
				def.enableSpring = (link % 3) == 1;
				def.springHertz = 2.0f;
				def.springDampingRatio = 0.1f;
				def.enableMotor = link == 0;
				def.motorSpeed = 1.0f;
				def.maxMotorTorque = 20.0f;
				def.base.forceThreshold = 40.0f;
				kvCreateRevoluteJoint(worldId, &def);
				previous = body;
				pivot = kvVec3{ 0.3f, 0.0f, 0.0f };
			}
		}
		int64_t eventCount = 0;
		for (int32_t step = 0; step < kDeterminismSteps; ++step)
		{
			kvWorld_Step(worldId, kStep, 4);
			eventCount += kvWorld_GetJointEvents(worldId).count;
		}
		// The event count is mixed in, so runs with equal final states still differ if one of them
		// raised another number of threshold events.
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

// Spherical joints

namespace
{

// A cube of side 1 on a ball joint at the middle of its -x face, level at first; both frames' z axes
// point along +x, so the cone measures how far the arm droops and the twist its roll about itself.
const kvQuat kAlongX = { 0.0f, 0.70710678f, 0.0f, 0.70710678f };

// Works like MakeArm: both bodies are created, the definition is overwritten and the joint is left
// to the caller. As the two frames agree, cone and twist angle are both 0 while the arm is level.
Arm MakeBallArm(kvWorldId worldId, kvVec3 pivot, kvSphericalJointDef* def)
{
	Arm arm;
	arm.anchor = MakeBody(worldId, kvBodyType_static, pivot);
	arm.body = AddBox(worldId, kvBodyType_dynamic, kvAdd(pivot, kvVec3{ 0.5f, 0.0f, 0.0f }), 0.5f);
	arm.weightTorque = 10.0f * kvBody_GetMass(arm.body) * 0.5f;
	*def = kvDefaultSphericalJointDef();
	def->base.bodyIdA = arm.anchor;
	def->base.bodyIdB = arm.body;
	def->base.localFrameA = kvTransform{ kvVec3_zero, kAlongX };
	def->base.localFrameB = kvTransform{ kvVec3{ -0.5f, 0.0f, 0.0f }, kAlongX };
	return arm;
}

// A cube turning about its centre, pinned there to a static anchor.
kvSphericalJointDef SpinnerDef(kvWorldId worldId, kvBodyId* cube)
{
	// The anchor's id is handed back only inside the definition, as bodyIdA. Callers in a loop
	// destroy the joint and the cube but leave the anchor, which is given no shape here.
	kvBodyId anchor = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
	*cube = AddBox(worldId, kvBodyType_dynamic, kvVec3_zero, 0.5f);
	kvSphericalJointDef def = kvDefaultSphericalJointDef();
	def.base.bodyIdA = anchor;
	def.base.bodyIdB = *cube;
	return def;
}

class SphericalTest : public KelvoWorldTest
{
protected:
	void SetUp() override
	{
		KelvoWorldTest::SetUp();
		kvWorld_EnableSleeping(m_worldId, false);
	}
};

} // namespace

// Five arms run for two seconds each. Every step checks how far the cone and twist go past their
// limits; at the end the arm must rest on the limit it was driven against.
TEST_F(SphericalTest, ConeAndTwistLimitsHoldAgainstMotorAndGravity)
{
	struct LimitCase
	{
		const char* name;
		float cone;
		float lower;
		float upper;
		// Motor target for the arm, in world axes: +x rolls it, -z swings it down.
		kvVec3 motorVelocity;
		// The twist must have turned past this when the twist is free.
		float freeTwist;
	} cases[] = {
		{ "gravity swings the arm into the cone", 0.4f, -0.3f, 0.3f, { 0.0f, 0.0f, 0.0f }, 0.0f },
		{ "motor drives the arm down against the cone", 0.4f, -0.3f, 0.3f, { 0.0f, 0.0f, -4.0f }, 0.0f },
		{ "motor rolls the arm into the upper twist limit", 0.4f, -0.3f, 0.3f, { 4.0f, 0.0f, 0.0f }, 0.0f },
		{ "motor rolls the arm into the lower twist limit", 0.3f, -0.5f, 0.2f, { -4.0f, 0.0f, 0.0f }, 0.0f },
		{ "a cone of 0 holds the axis and leaves the roll free", 0.0f, 0.0f, 0.0f, { 4.0f, 0.0f, 0.0f }, 1.0f },
	};
	for (const LimitCase& c : cases)
	{
		kvSphericalJointDef def;
		Arm arm = MakeBallArm(m_worldId, kvVec3{ 0.0f, 5.0f, 0.0f }, &def);
		def.enableConeLimit = true;
		def.coneAngle = c.cone;
		// freeTwist has two jobs: 0 means that the twist limit is on, and any other value switches
		// it off and is the roll the arm must reach.
		def.enableTwistLimit = c.freeTwist == 0.0f;
		def.lowerTwistAngle = c.lower;
		def.upperTwistAngle = c.upper;
		// A motor with a target velocity of 0 would act as a brake strong enough to hold the arm
		// level. In the gravity case it must be off, or the arm would not reach the cone.
		def.enableMotor = kvLength(c.motorVelocity) > 0.0f;
		def.motorVelocity = c.motorVelocity;
		def.maxMotorTorque = 3.0f * arm.weightTorque;
		kvJointId joint = kvCreateSphericalJoint(m_worldId, &def);
		float worstCone = 0.0f, worstTwist = 0.0f, largestTwist = 0.0f;
		for (int32_t step = 0; step < 120; ++step)
		{
			Step(m_worldId, 1);
			float twist = kvSphericalJoint_GetTwistAngle(joint);
			worstCone = std::fmax(worstCone, kvSphericalJoint_GetConeAngle(joint) - c.cone);
			worstTwist = std::fmax(worstTwist, std::fmax(twist - c.upper, c.lower - twist));
			// The largest twist is kept because the final one says little: 4 rad/s for two seconds
			// is up to 8 rad, more than the reported angle can show without wrapping.
			largestTwist = std::fmax(largestTwist, std::fabs(twist));
		}
		EXPECT_LT(worstCone, kAngularSlop) << c.name;
		EXPECT_LT(kvJoint_GetLinearSeparation(joint), 0.01f) << c.name;
		if (c.freeTwist == 0.0f)
		{
			EXPECT_LT(worstTwist, kAngularSlop) << c.name;
		}
		else
		{
			EXPECT_GT(largestTwist, c.freeTwist) << c.name;
		}
		// The arm came to rest on what it was driven against.
		if (c.motorVelocity.x > 0.0f && c.freeTwist == 0.0f)
		{
			EXPECT_NEAR(kvSphericalJoint_GetTwistAngle(joint), c.upper, kAngularSlop) << c.name;
		}
		// Needs no test of freeTwist, as the one case that rolls backwards has its twist limit on.
		if (c.motorVelocity.x < 0.0f)
		{
			EXPECT_NEAR(kvSphericalJoint_GetTwistAngle(joint), c.lower, kAngularSlop) << c.name;
		}
		// With no roll asked for, gravity alone or the downward motor must leave the arm on the
		// cone. The rolling cases say nothing about where the cone angle ends.
		if (c.motorVelocity.x == 0.0f)
		{
			EXPECT_NEAR(kvSphericalJoint_GetConeAngle(joint), c.cone, kAngularSlop) << c.name;
		}
		kvDestroyBody(arm.body);
		kvDestroyBody(arm.anchor);
	}
}

TEST_F(SphericalTest, MotorReachesItsVelocityWithinItsTorque)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct MotorCase
	{
		const char* name;
		// Torque limit as an angular acceleration of the cube.
		float maxTorque;
		bool reachesVelocity;
	} cases[] = {
		{ "strong motor turns at its velocity", 30.0f, true },
		{ "weak motor accelerates along the target at its torque limit", 0.6f, false },
		{ "negative torque limit acts as none", -5.0f, false },
	};
	// Its length is 3. At 30 rad/s^2 the strong motor gets there in 0.1 s, while the weak one at
	// 0.6 rad/s^2 has only 0.6 rad/s after the full second.
	const kvVec3 target = { 1.0f, 2.0f, -2.0f };
	for (const MotorCase& c : cases)
	{
		kvBodyId cube;
		kvSphericalJointDef def = SpinnerDef(m_worldId, &cube);
		// The frames' orientation does not matter: the target is in world axes.
		def.base.localFrameA.q = kAlongX;
		// One diagonal entry is enough, since a cube has the same inertia about every axis through
		// its centre, including the slanted target.
		float inertia = kvBody_GetMassData(cube).rotationalInertia.cx.x;
		def.enableMotor = true;
		def.motorVelocity = target;
		def.maxMotorTorque = c.maxTorque * inertia;
		kvJointId joint = kvCreateSphericalJoint(m_worldId, &def);
		const int32_t steps = 60;
		Step(m_worldId, steps);
		kvVec3 w = kvBody_GetAngularVelocity(cube);
		float limit = std::fmax(def.maxMotorTorque, 0.0f);
		EXPECT_LE(kvLength(kvSphericalJoint_GetMotorTorque(joint)), limit * 1.001f) << c.name;
		if (c.reachesVelocity)
		{
			EXPECT_LT(kvLength(kvSub(w, target)), 0.01f) << c.name;
		}
		else
		{
			// The torque is cut along the target's direction, not component by component.
			float expected = limit * (float)steps * kStep / inertia;
			// Cutting each component by itself would give (0.6, 0.6, -0.6) for the weak motor, a
			// length of about 1.04 instead of 0.6.
			EXPECT_NEAR(kvLength(w), expected, 0.02f * expected + 1e-4f) << c.name;
			// The cross product is |w| |target| times the sine of the angle between them, so this
			// allows about 0.01 rad. The added 1e-3 keeps the bound above 0 when the motor has no
			// torque and w is 0; otherwise the strict comparison would fail.
			EXPECT_LT(kvLength(kvCross(w, target)), 0.01f * kvLength(target) * (kvLength(w) + 1e-3f)) << c.name;
		}
		kvDestroyJoint(joint, false);
		kvDestroyBody(cube);
	}
}

TEST_F(SphericalTest, SpringSwingsAtItsFrequencyAboutItsTarget)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	// Normalized because AxisAngle needs a unit axis. Being slanted, it makes the spring act about
	// two axes at once.
	const kvVec3 tilt = kvNormalize(kvVec3{ 1.0f, 1.0f, 0.0f });
	struct SpringCase
	{
		const char* name;
		float hertz;
		kvQuat target;
	} cases[] = {
		{ "one hertz about the identity", 1.0f, kvQuat_identity },
		{ "two hertz about a turned target", 2.0f, AxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.5f) },
		// q and -q are the same rotation: the spring takes the near one.
		{ "the negated identity is the same target", 1.5f, kvQuat{ 0.0f, 0.0f, 0.0f, -1.0f } },
	};
	for (const SpringCase& c : cases)
	{
		kvBodyId cube;
		kvSphericalJointDef def = SpinnerDef(m_worldId, &cube);
		def.enableSpring = true;
		def.springHertz = c.hertz;
		def.springDampingRatio = 0.0f;
		def.targetRotation = c.target;
		kvJointId joint = kvCreateSphericalJoint(m_worldId, &def);
		// For the negated identity the plain identity is used as the rest pose. It is the same
		// rotation, and the cube must swing about it rather than take a full turn.
		kvQuat rest = c.target.w < 0.0f ? kvQuat_identity : c.target;
		// The turn of -0.4 is applied in the target's own frame, so offsetOf gets exactly that
		// turn back when it removes the rest pose.
		kvBody_SetTransform(cube, kvVec3_zero, kvMulQuat(rest, AxisAngle(tilt, -0.4f)));

		// The turn away from the target about the tilt axis, in frame A.
		auto offsetOf = [&]() {
			kvQuat q = kvInvMulQuat(rest, kvBody_GetRotation(cube));
			float s = q.w < 0.0f ? -1.0f : 1.0f;
			// Twice the sine of half the angle, close to the angle itself for small swings: the
			// start of -0.4 reads as about -0.397. The sign s picks the shorter of the two
			// quaternions for one rotation, so the offset does not change sign when q does.
			return 2.0f * s * kvDot(kvVec3{ q.x, q.y, q.z }, tilt);
		};
		std::vector<float> crossings;
		float largest = 0.0f;
		float previous = offsetOf();
		for (int32_t i = 1; i <= 240; ++i)
		{
			Step(m_worldId, 1);
			float offset = offsetOf();
			largest = std::fmax(largest, std::fabs(offset));
			if (previous < 0.0f && offset >= 0.0f)
			{
				crossings.push_back((float)i * kStep);
			}
			previous = offset;
		}
		ASSERT_GE(crossings.size(), 3u) << c.name;
		float period = (crossings.back() - crossings.front()) / (float)(crossings.size() - 1);
		EXPECT_NEAR(1.0f / period, c.hertz, 0.05f * c.hertz) << c.name;
		// The start is 0.4 away. A spring that took the long way round to the negated target would
		// go far beyond this.
		EXPECT_LT(largest, 0.45f) << c.name;
		kvDestroyJoint(joint, false);
		kvDestroyBody(cube);
	}
}

TEST_F(SphericalTest, RowsSwitchedOffStopPushing)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct OffCase
	{
		const char* name;
		bool spring;
		void (*switchOff)(kvJointId);
	} cases[] = {
		{ "spring hertz 0", true, [](kvJointId id) { kvSphericalJoint_SetSpringHertz(id, 0.0f); } },
		{ "spring disabled", true, [](kvJointId id) { kvSphericalJoint_EnableSpring(id, false); } },
		{ "motor torque 0", false, [](kvJointId id) { kvSphericalJoint_SetMaxMotorTorque(id, 0.0f); } },
		{ "motor disabled", false, [](kvJointId id) { kvSphericalJoint_EnableMotor(id, false); } },
	};
	for (const OffCase& c : cases)
	{
		kvBodyId cube;
		kvSphericalJointDef def = SpinnerDef(m_worldId, &cube);
		// The flag switches on exactly one of the two rows. The other one's values are filled in
		// too but have no effect while it is off.
		def.enableSpring = c.spring;
		def.springHertz = 2.0f;
		// The spring target and the motor velocity both turn the cube about +y, so one check of
		// the y speed serves all four cases.
		def.targetRotation = AxisAngle(kvVec3{ 0.0f, 1.0f, 0.0f }, 1.0f);
		def.enableMotor = c.spring == false;
		def.motorVelocity = kvVec3{ 0.0f, 2.0f, 0.0f };
		def.maxMotorTorque = 500.0f;
		kvJointId joint = kvCreateSphericalJoint(m_worldId, &def);
		Step(m_worldId, 10);
		ASSERT_GT(kvBody_GetAngularVelocity(cube).y, 0.1f) << c.name;
		c.switchOff(joint);
		Step(m_worldId, 1);
		kvVec3 w = kvBody_GetAngularVelocity(cube);
		Step(m_worldId, 20);
		// The whole vector is compared. A cube has equal inertia about all its axes, so a free
		// spin keeps its direction as well as its speed.
		EXPECT_LT(kvLength(kvSub(kvBody_GetAngularVelocity(cube), w)), 1e-3f * kvLength(w)) << c.name;
		EXPECT_EQ(kvLength(kvSphericalJoint_GetMotorTorque(joint)), 0.0f) << c.name;
		kvDestroyJoint(joint, false);
		kvDestroyBody(cube);
	}
}

TEST_F(SphericalTest, HalfTurnedFramesWithATwistLimitStayFinite)
{
	// Frame B's z axis starts opposite frame A's, where the twist is not defined.
	kvBodyId cube;
	kvSphericalJointDef def = SpinnerDef(m_worldId, &cube);
	// A half turn about x, which points frame B's z axis along -z of frame A. The swing is then
	// pi, far outside the cone of 0.5, and no single direction leads back.
	def.base.localFrameB.q = kvQuat{ 1.0f, 0.0f, 0.0f, 0.0f };
	def.enableTwistLimit = true;
	def.lowerTwistAngle = -0.1f;
	def.upperTwistAngle = 0.1f;
	def.enableConeLimit = true;
	def.coneAngle = 0.5f;
	kvJointId joint = kvCreateSphericalJoint(m_worldId, &def);
	kvBody_SetAngularVelocity(cube, kvVec3{ 0.0f, 0.0f, 1.0f });
	Step(m_worldId, 30);
	kvTransform xf = kvBody_GetTransform(cube);
	// No particular pose is expected, only finite numbers. A NaN from the undefined twist would
	// spread through the impulses into the pose, the velocity and the reported torque.
	EXPECT_TRUE(kvIsValidVec3(xf.p));
	EXPECT_TRUE(kvIsValidQuat(xf.q));
	EXPECT_TRUE(kvIsValidVec3(kvBody_GetAngularVelocity(cube)));
	EXPECT_TRUE(std::isfinite(kvSphericalJoint_GetTwistAngle(joint)));
	EXPECT_TRUE(kvIsValidVec3(kvJoint_GetConstraintTorque(joint)));
}

// Like the hinge version, this sets poses without stepping, so the result depends on the
// transforms and the switches alone.
TEST_F(SphericalTest, AngularSeparationSumsWhatLiesPastTheLimits)
{
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	struct SeparationCase
	{
		const char* name;
		bool cone;
		bool twist;
		kvQuat rotation;
		// Only the part beyond each enabled limit counts: a swing of 0.5 against the cone of 0.3
		// gives 0.2, and a twist of 0.5 or -0.5 against 0.2 gives 0.3. A value of -1 marks the
		// case whose sum is worked out from the joint's angles.
		float expected;
	} cases[] = {
		{ "no limits", false, false, AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f), 0.0f },
		{ "swing inside the cone", true, true, AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, 0.2f), 0.0f },
		{ "swing past the cone", true, false, AxisAngle(kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f), 0.2f },
		{ "twist past the upper limit", false, true, AxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.5f), 0.3f },
		{ "twist past the lower limit", true, true, AxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, -0.5f), 0.3f },
		{ "both past",
		  true,
		  true,
		  kvMulQuat(AxisAngle(kvVec3{ 0.0f, 1.0f, 0.0f }, 0.5f), AxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.5f)),
		  -1.0f },
	};
	kvBodyId cube;
	kvSphericalJointDef def = SpinnerDef(m_worldId, &cube);
	def.coneAngle = 0.3f;
	def.lowerTwistAngle = -0.2f;
	def.upperTwistAngle = 0.2f;
	kvJointId joint = kvCreateSphericalJoint(m_worldId, &def);
	for (const SeparationCase& c : cases)
	{
		kvSphericalJoint_EnableConeLimit(joint, c.cone);
		kvSphericalJoint_EnableTwistLimit(joint, c.twist);
		kvBody_SetTransform(cube, kvVec3_zero, c.rotation);
		float expected = c.expected;
		if (expected < 0.0f)
		{
			// Each part as the joint's own angles report it.
			expected = (kvSphericalJoint_GetConeAngle(joint) - 0.3f) + (kvSphericalJoint_GetTwistAngle(joint) - 0.2f);
			// Both angles must really be past their limits, or a negative part would enter the sum
			// and make the expected value too small.
			ASSERT_GT(kvSphericalJoint_GetConeAngle(joint), 0.3f) << c.name;
			ASSERT_GT(kvSphericalJoint_GetTwistAngle(joint), 0.2f) << c.name;
		}
		EXPECT_NEAR(kvJoint_GetAngularSeparation(joint), expected, 1e-4f) << c.name;
	}
}

TEST_F(SphericalTest, SpringTorqueCountsTowardsTheThreshold)
{
	// Unlike the hinge's, the ball joint's spring torque is part of its reaction.
	kvSphericalJointDef def;
	Arm arm = MakeBallArm(m_worldId, kvVec3{ 0.0f, 5.0f, 0.0f }, &def);
	def.enableSpring = true;
	def.springHertz = 5.0f;
	def.springDampingRatio = 1.0f;
	// Holding the arm nearly level takes about a full weightTorque, twice this threshold.
	def.base.torqueThreshold = 0.5f * arm.weightTorque;
	kvJointId spring = kvCreateSphericalJoint(m_worldId, &def);
	Arm quiet = MakeBallArm(m_worldId, kvVec3{ 0.0f, 5.0f, 3.0f }, &def);
	def.base.torqueThreshold = 1.5f * quiet.weightTorque;
	kvCreateSphericalJoint(m_worldId, &def);
	Step(m_worldId, 30);
	for (int32_t step = 0; step < 5; ++step)
	{
		Step(m_worldId, 1);
		kvJointEvents events = kvWorld_GetJointEvents(m_worldId);
		ASSERT_EQ(events.count, 1) << "step " << step;
		EXPECT_EQ(kvStoreJointId(events.jointEvents[0].jointId), kvStoreJointId(spring));
	}
	// It holds the arm a little below level with the weight's torque about the horizontal.
	EXPECT_LT(kvSphericalJoint_GetConeAngle(spring), 0.1f);
	kvVec3 torque = kvJoint_GetConstraintTorque(spring);
	// Gravity turns the arm about -z, so the holding torque is about +z.
	EXPECT_NEAR(torque.z, arm.weightTorque, 0.02f * arm.weightTorque);
	kvVec3 force = kvJoint_GetConstraintForce(spring);
	EXPECT_NEAR(force.y, 2.0f * arm.weightTorque, 0.02f * 2.0f * arm.weightTorque);
}

TEST_F(SphericalTest, CreationAndSettersClampOrderAndRefuse)
{
	kvBodyId cube;
	kvSphericalJointDef def = SpinnerDef(m_worldId, &cube);
	def.coneAngle = 3.0f;
	def.lowerTwistAngle = 4.0f;
	def.upperTwistAngle = -1.0f;
	kvJointId joint = kvCreateSphericalJoint(m_worldId, &def);
	EXPECT_EQ(kvJoint_GetType(joint), kv_sphericalJoint);
	// Creation limits the cone to the range 0 to pi/2: 3 becomes pi/2 here, and -1 becomes 0
	// below.
	EXPECT_FLOAT_EQ(kvSphericalJoint_GetConeLimit(joint), 0.5f * kPi);
	EXPECT_EQ(kvSphericalJoint_GetLowerTwistLimit(joint), -1.0f);
	EXPECT_EQ(kvSphericalJoint_GetUpperTwistLimit(joint), 3.1101768f);
	def.coneAngle = -1.0f;
	EXPECT_EQ(kvSphericalJoint_GetConeLimit(kvCreateSphericalJoint(m_worldId, &def)), 0.0f);
	kvSphericalJoint_SetTwistLimits(joint, 2.0f, -4.0f);
	EXPECT_EQ(kvSphericalJoint_GetLowerTwistLimit(joint), -3.1101768f);
	EXPECT_EQ(kvSphericalJoint_GetUpperTwistLimit(joint), 2.0f);
	kvSphericalJoint_SetConeLimit(joint, 3.0f);
	// The setter takes the same 3 that creation cuts to pi/2 and stores it unchanged.
	EXPECT_EQ(kvSphericalJoint_GetConeLimit(joint), 3.0f);
	// Already of unit length, as 0.36 + 0.64 = 1, so reading it back can be compared exactly.
	kvQuat target = { 0.0f, 0.6f, 0.0f, 0.8f };
	kvSphericalJoint_SetTargetRotation(joint, target);
	kvVec3 velocity = { 1.0f, -2.0f, 3.0f };
	kvSphericalJoint_SetMotorVelocity(joint, velocity);

	struct Refusal
	{
		const char* name;
		void (*call)(kvJointId);
	} refusals[] = {
		{ "NaN target", [](kvJointId id) { kvSphericalJoint_SetTargetRotation(id, kvQuat{ NAN, 0.0f, 0.0f, 1.0f }); } },
		{ "infinite velocity",
		  [](kvJointId id) { kvSphericalJoint_SetMotorVelocity(id, kvVec3{ 0.0f, INFINITY, 0.0f }); } },
		{ "NaN twist", [](kvJointId id) { kvSphericalJoint_SetTwistLimits(id, 0.0f, NAN); } },
		{ "NaN cone", [](kvJointId id) { kvSphericalJoint_SetConeLimit(id, NAN); } },
		{ "NaN torque", [](kvJointId id) { kvSphericalJoint_SetMaxMotorTorque(id, NAN); } },
	};
	for (const Refusal& r : refusals)
	{
		LogCapture capture;
		r.call(joint);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << r.name;
	}
	// These are the values set before the refused calls; the maximum torque was not set at all and
	// still has its default of 0.
	kvQuat stored = kvSphericalJoint_GetTargetRotation(joint);
	EXPECT_EQ(stored.y, target.y);
	EXPECT_EQ(stored.w, target.w);
	EXPECT_EQ(kvSphericalJoint_GetMotorVelocity(joint).y, velocity.y);
	EXPECT_EQ(kvSphericalJoint_GetUpperTwistLimit(joint), 2.0f);
	EXPECT_EQ(kvSphericalJoint_GetConeLimit(joint), 3.0f);
	EXPECT_EQ(kvSphericalJoint_GetMaxMotorTorque(joint), 0.0f);

	{
		LogCapture capture;
		kvSphericalJointDef bad = def;
		bad.targetRotation.x = NAN;
		EXPECT_FALSE(kvJoint_IsValid(kvCreateSphericalJoint(m_worldId, &bad)));
		// Copied afresh so that the second attempt has one bad value only and its refusal can be
		// put down to the velocity. The cone angle of -1 still in def is no reason to refuse, as
		// shown above.
		bad = def;
		bad.motorVelocity.z = -INFINITY;
		EXPECT_FALSE(kvJoint_IsValid(kvCreateSphericalJoint(m_worldId, &bad)));
		EXPECT_EQ(LogCapture::Lines().size(), 2u);
	}
	{
		// A hinge is refused by the ball joint's functions.
		LogCapture capture;
		kvRevoluteJointDef hingeDef = HingeDef(def.base.bodyIdA, cube, kvVec3_zero, kvVec3_zero);
		kvJointId hinge = kvCreateRevoluteJoint(m_worldId, &hingeDef);
		kvSphericalJoint_EnableConeLimit(hinge, true);
		EXPECT_EQ(kvSphericalJoint_GetTwistAngle(hinge), 0.0f);
		// The refused cone switch must not have turned on the hinge's own limit by mistake.
		EXPECT_FALSE(kvRevoluteJoint_IsLimitEnabled(hinge));
		EXPECT_EQ(LogCapture::Lines().size(), 2u);
	}
}

TEST_F(SphericalTest, RagdollSceneIsBitIdenticalOnAnyWorkerCount)
{
	uint64_t reference = 0;
	for (int32_t workers : { 1, 2, 4, 8, 15 })
	{
		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.workerCount = workers;
		kvWorldId worldId = kvCreateWorld(&worldDef);
		kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
		kvBoxHull slab = kvMakeBoxHull(40.0f, 0.5f, 40.0f);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvCreateHullShape(ground, &shapeDef, &slab.base);
		// Limbs of five bodies dropped onto each other: ball joints with cone, twist, spring and motor,
		// and a hinge at every third link.
		for (int32_t limb = 0; limb < 8; ++limb)
		{
			// Four columns 0.7 apart in two layers at heights 2 and 3.5, so the upper limbs fall
			// onto the lower ones and the contacts are part of the comparison.
			float x = 0.7f * (float)(limb % 4) - 1.0f;
			float y = 2.0f + 1.5f * (float)(limb / 4);
			kvBodyId previous = AddBox(worldId, kvBodyType_dynamic, kvVec3{ x, y, -1.0f }, 0.2f);
			for (int32_t link = 1; link < 5; ++link)
			{
				kvBodyId body = AddBox(worldId, kvBodyType_dynamic, kvVec3{ x, y, 0.5f * (float)link - 1.0f }, 0.2f);
				// Bodies of a limb lie 0.5 apart along z, so pivots 0.25 from each centre meet
				// halfway. The frames' default z axis runs along the limb, which makes the cone
				// its bend and the twist its roll.
				kvVec3 pivotA = { 0.0f, 0.0f, 0.25f }, pivotB = { 0.0f, 0.0f, -0.25f };
				// With links 1 to 4 this picks link 3 only, so a limb has three ball joints and
				// one hinge.
				if (link % 3 == 0)
				{
					kvRevoluteJointDef def = HingeDef(previous, body, pivotA, pivotB);
					// The hinge axis is the frame's z axis; this turns it to x, across the limb,
					// so that the joint bends it like a knee.
					def.base.localFrameA.q = kAlongX;
					def.base.localFrameB.q = kAlongX;
					def.enableLimit = true;
					def.lowerAngle = -0.5f;
					def.upperAngle = 1.0f;
					kvCreateRevoluteJoint(worldId, &def);
				}
				else
				{
					kvSphericalJointDef def = kvDefaultSphericalJointDef();
					def.base.bodyIdA = previous;
					def.base.bodyIdB = body;
					def.base.localFrameA.p = pivotA;
					def.base.localFrameB.p = pivotB;
					def.enableConeLimit = true;
					def.coneAngle = 0.6f;
					def.enableTwistLimit = true;
					def.lowerTwistAngle = -0.4f;
					def.upperTwistAngle = 0.4f;
					// The spring goes on the first joint and the motor on the second, while the
					// last ball joint has its limits only.
					def.enableSpring = link == 1;
					def.springHertz = 2.0f;
					def.springDampingRatio = 0.3f;
					def.enableMotor = link == 2;
					def.motorVelocity = kvVec3{ 0.5f, 0.0f, 1.0f };
					def.maxMotorTorque = 5.0f;
					// Makes joint events part of the scene; their total goes into the hash below.
					def.base.torqueThreshold = 3.0f;
					kvCreateSphericalJoint(worldId, &def);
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
