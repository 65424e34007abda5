// Joints as physics: welds hold poses and stacks, distance joints keep their length, spring, limits
// and motor; threshold events fire once per step; new joints land in the set, colour and island the
// placement rules give, across sleeping sets too; destruction; refusals; and the same jointed scene
// gives bit-identical motion on any worker count.
#include "world_checker.h"

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

using namespace kvtest;

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run much slower, so they simulate 1.5 seconds (90 / 60) instead of 4 (240 /
// 60).
const int32_t kDeterminismSteps = 90;
#else
const int32_t kDeterminismSteps = 240;
#endif

// Sixty steps make one second; the step counts below are chosen on that basis.
const float kStep = 1.0f / 60.0f;

// Adds a cube of side 2 * halfExtent, so the default is one metre wide and rests on the ground
// with its centre at y = 0.5.
kvBodyId AddBox(kvWorldId worldId, kvBodyType type, kvVec3 position, float halfExtent = 0.5f, bool awake = true)
{
	kvBodyId body = MakeBody(worldId, type, position, awake);
	kvBoxHull box = kvMakeCubeHull(halfExtent);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(body, &def, &box.base);
	return body;
}

// The slab is one metre thick and centred at y = -0.5, which puts its upper face at y = 0.
void AddGround(kvWorldId worldId)
{
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(40.0f, 0.5f, 40.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(ground, &def, &slab.base);
}

// Welds B to A where they stand. anchorInA must be B's origin seen from A, with both bodies turned
// alike, or the weld starts with an error to pull out. For A at (1, 5, 0) and B at (2, 5, 0) it is
// (1, 0, 0).
kvJointId Weld(kvWorldId worldId, kvBodyId a, kvBodyId b, kvVec3 anchorInA)
{
	kvWeldJointDef def = kvDefaultWeldJointDef();
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	// Frame B sits at B's origin; frame A at the anchor where B's origin is now, with B's rotation.
	def.base.localFrameA = kvTransform{ anchorInA, kvQuat_identity };
	return kvCreateWeldJoint(worldId, &def);
}

// Fills in only the bodies and the length. Spring, limits and motor keep their defaults, so each
// test switches on what it needs.
kvDistanceJointDef DistanceDef(kvBodyId a, kvBodyId b, float length)
{
	kvDistanceJointDef def = kvDefaultDistanceJointDef();
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	def.length = length;
	return def;
}

void Step(kvWorldId worldId, int32_t steps)
{
	for (int32_t i = 0; i < steps; ++i)
	{
		kvWorld_Step(worldId, kStep, 4);
	}
}

// Angle in radians of the rotation from a to b. The vector part has length sin(angle / 2) and w is
// its cosine, so a quarter turn gives 2 * atan2(0.707, 0.707) = pi / 2. Taking |w| treats q and -q
// as the same rotation and keeps the result between 0 and pi.
float Angle(kvQuat a, kvQuat b)
{
	kvQuat q = kvInvMulQuat(a, b);
	float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
	return 2.0f * std::atan2(s, std::fabs(q.w));
}

// Joint tests run with sleeping off, so bodies that come to rest go on being simulated. Tests
// about sleeping sets switch it back on.
class JointTest : public KelvoWorldTest
{
protected:
	void SetUp() override
	{
		// The base must run first, since the next call needs the world behind m_worldId.
		KelvoWorldTest::SetUp();
		kvWorld_EnableSleeping(m_worldId, false);
	}
};

} // namespace

// Weld

TEST_F(JointTest, WeldHoldsACantileverChainRigidlyUnderGravity)
{
	// Two boxes stick out sideways from a static anchor with nothing below them and a gap of 0.5
	// between them, so the welds alone hold them up.
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 5.0f, 0.0f });
	kvBodyId first = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 5.0f, 0.0f }, 0.25f);
	kvBodyId second = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 5.0f, 0.0f }, 0.25f);
	kvJointId root = Weld(m_worldId, anchor, first, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvJointId link = Weld(m_worldId, first, second, kvVec3{ 1.0f, 0.0f, 0.0f });
	ASSERT_TRUE(kvJoint_IsValid(root));
	ASSERT_TRUE(kvJoint_IsValid(link));
	EXPECT_EQ(kvJoint_GetType(root), kv_weldJoint);

	Step(m_worldId, 180);

	kvTransform a = kvBody_GetTransform(first);
	kvTransform b = kvBody_GetTransform(second);
	EXPECT_LT(kvLength(kvSub(a.p, kvVec3{ 1.0f, 5.0f, 0.0f })), 0.02f);
	EXPECT_LT(Angle(kvQuat_identity, a.q), 0.02f);
	// The second box stays where the first one's frame puts it.
	kvVec3 expected = kvTransformPoint(a, kvVec3{ 1.0f, 0.0f, 0.0f });
	// Measuring the second box from the first one's actual pose isolates the error of the link
	// from any sag at the root.
	EXPECT_LT(kvLength(kvSub(b.p, expected)), 0.02f);
	EXPECT_LT(Angle(a.q, b.q), 0.02f);
	EXPECT_LT(kvJoint_GetLinearSeparation(link), 0.02f);
	EXPECT_LT(kvJoint_GetAngularSeparation(link), 0.02f);
	EXPECT_LT(kvLength(kvBody_GetLinearVelocity(second)), 0.05f);

	// The root carries both boxes' weight.
	float weight = 10.0f * (kvBody_GetMass(first) + kvBody_GetMass(second));
	kvVec3 force = kvJoint_GetConstraintForce(root);
	// At rest the force must balance gravity, so it equals the weight to within five percent.
	EXPECT_NEAR(kvLength(force), weight, 0.05f * weight);
	// The second box hangs one metre beyond the root weld's frame, so the root must resist turning
	// as well.
	EXPECT_GT(kvLength(kvJoint_GetConstraintTorque(root)), 0.0f);
}

// Giving a weld a linear frequency turns its position constraint into a spring, which may stretch
// under load without that being reported as an error.
TEST_F(JointTest, SoftWeldSwaysAndReportsNoLinearSeparation)
{
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 5.0f, 0.0f });
	kvBodyId box = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 4.0f, 0.0f }, 0.25f);
	kvJointId weld = Weld(m_worldId, anchor, box, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvWeldJoint_SetLinearHertz(weld, 1.0f);
	kvWeldJoint_SetLinearDampingRatio(weld, 0.5f);
	EXPECT_EQ(kvWeldJoint_GetLinearHertz(weld), 1.0f);
	EXPECT_EQ(kvWeldJoint_GetLinearDampingRatio(weld), 0.5f);
	Step(m_worldId, 60);
	// A 1 Hz spring under gravity sags by g / omega^2, about 25 cm.
	float sag = 4.0f - kvBody_GetPosition(box).y;
	// With g = 10 the sag at rest is 10 / (2 * pi)^2 = 0.25. The bound is looser because the box
	// may still be moving after one second.
	EXPECT_GT(sag, 0.1f);
	// Exactly zero, not merely small: the displacement of a soft weld is spring travel and is not
	// reported as separation.
	EXPECT_EQ(kvJoint_GetLinearSeparation(weld), 0.0f);
}

// Ten boxes are welded one on another and the top one is pushed sideways; the column must keep its
// shape and stay up.
TEST_F(JointTest, WeldedColumnStands)
{
	AddGround(m_worldId);
	const int32_t count = 10;
	std::vector<kvBodyId> boxes;
	for (int32_t i = 0; i < count; ++i)
	{
		boxes.push_back(AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f + (float)i, 0.0f }));
		if (i > 0)
		{
			ASSERT_TRUE(kvJoint_IsValid(Weld(m_worldId, boxes[i - 1], boxes[i], kvVec3{ 0.0f, 1.0f, 0.0f })));
		}
	}
	// A sideways push on the top that would scatter a loose column.
	kvBody_SetLinearVelocity(boxes.back(), kvVec3{ 2.0f, 0.0f, 0.0f });
	Step(m_worldId, 180);
	// Each box is compared with the one below it, so a small lean of the whole column is not
	// counted as a failing weld.
	for (int32_t i = 1; i < count; ++i)
	{
		kvTransform below = kvBody_GetTransform(boxes[i - 1]);
		kvTransform above = kvBody_GetTransform(boxes[i]);
		kvVec3 expected = kvTransformPoint(below, kvVec3{ 0.0f, 1.0f, 0.0f });
		EXPECT_LT(kvLength(kvSub(above.p, expected)), 0.02f) << "box " << i;
		EXPECT_LT(Angle(below.q, above.q), 0.02f) << "box " << i;
	}
	kvVec3 top = kvBody_GetPosition(boxes.back());
	// The top box starts at y = 9.5 and must stay above 9, which allows for settling and slight
	// lean but not for a fall.
	EXPECT_GT(top.y, (float)count - 1.0f) << "the column fell";
}

// One body is static and the other has all three rotations locked, so the weld has no rotation to
// correct. It must still hold the position.
TEST_F(JointTest, WeldBetweenBodiesThatCannotTurnKeepsOnlyItsLinearRows)
{
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 5.0f, 0.0f });
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.position = kvVec3{ 1.0f, 5.0f, 0.0f };
	def.motionLocks.angularX = def.motionLocks.angularY = def.motionLocks.angularZ = true;
	kvBodyId box = kvCreateBody(m_worldId, &def);
	kvBoxHull cube = kvMakeCubeHull(0.25f);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvCreateHullShape(box, &shapeDef, &cube.base);
	kvJointId weld = Weld(m_worldId, anchor, box, kvVec3{ 1.0f, 0.0f, 0.0f });
	Step(m_worldId, 60);
	EXPECT_LT(kvLength(kvSub(kvBody_GetPosition(box), kvVec3{ 1.0f, 5.0f, 0.0f })), 0.01f);
	// Exact zero is expected because no angular impulse should be applied at all.
	EXPECT_EQ(kvLength(kvJoint_GetConstraintTorque(weld)), 0.0f);
}

// Distance

TEST_F(JointTest, RigidDistanceJointKeepsItsLengthAsAPendulum)
{
	// The bob starts level with the anchor, two metres to the side, and swings down on a rigid
	// joint.
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 5.0f, 0.0f });
	kvBodyId bob = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 5.0f, 0.0f });
	AddSphere(bob, 0.2f);
	kvDistanceJointDef def = DistanceDef(anchor, bob, 2.0f);
	// Limit and motor do nothing while the spring is off.
	def.enableLimit = true;
	def.maxLength = 2.5f;
	def.enableMotor = true;
	def.motorSpeed = 3.0f;
	def.maxMotorForce = 1000.0f;
	kvJointId joint = kvCreateDistanceJoint(m_worldId, &def);
	ASSERT_TRUE(kvJoint_IsValid(joint));
	float worst = 0.0f;
	for (int32_t i = 0; i < 180; ++i)
	{
		Step(m_worldId, 1);
		// The worst error is taken after each step, since a check at the end alone would miss
		// stretching in mid-swing.
		worst = std::fmax(worst, std::fabs(kvDistanceJoint_GetCurrentLength(joint) - 2.0f));
	}
	EXPECT_LT(worst, 0.01f);
	EXPECT_LT(kvJoint_GetLinearSeparation(joint), 0.01f);
	// It swung down through the bottom.
	EXPECT_GT(kvLength(kvBody_GetLinearVelocity(bob)), 1.0f);
	// A distance joint acts only along the line between its anchors and so applies no torque of
	// its own.
	EXPECT_EQ(kvLength(kvJoint_GetConstraintTorque(joint)), 0.0f);
}

// Without gravity or damping, a bob released 0.5 beyond the rest length should swing about it at
// the spring's frequency, which is measured from the motion.
TEST_F(JointTest, DistanceSpringOscillatesAtItsFrequency)
{
	kvWorld_SetGravity(m_worldId, kvVec3{ 0.0f, 0.0f, 0.0f });
	const float hertz = 2.0f;
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId bob = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 2.5f, 0.0f, 0.0f });
	AddSphere(bob, 0.2f);
	kvDistanceJointDef def = DistanceDef(anchor, bob, 2.0f);
	def.enableSpring = true;
	def.springHertz = hertz;
	def.springDampingRatio = 0.0f;
	kvJointId joint = kvCreateDistanceJoint(m_worldId, &def);

	// Upward crossings of the rest length over four seconds.
	std::vector<float> crossings;
	float previous = kvDistanceJoint_GetCurrentLength(joint) - 2.0f;
	for (int32_t i = 1; i <= 240; ++i)
	{
		Step(m_worldId, 1);
		float offset = kvDistanceJoint_GetCurrentLength(joint) - 2.0f;
		// Testing for below zero and then zero or above counts each upward crossing once, even if
		// an offset lands exactly on zero.
		if (previous < 0.0f && offset >= 0.0f)
		{
			crossings.push_back((float)i * kStep);
		}
		previous = offset;
	}
	ASSERT_GE(crossings.size(), 4u);
	// N crossings span N - 1 periods. At 2 Hz, upward crossings come near 0.375, 0.875 and so on
	// up to 3.875 seconds: eight of them, and 3.5 / 7 = 0.5. Averaging also spreads the rounding
	// of each time to a whole step.
	float period = (crossings.back() - crossings.front()) / (float)(crossings.size() - 1);
	EXPECT_NEAR(1.0f / period, hertz, 0.05f * hertz);
}

// One direction of travel against one limit: the sign of speed selects the direction, and bound is
// the length that must not be passed.
struct LimitCase
{
	const char* name;
	float speed;
	float bound;
};

// A body coasts from the middle of the range toward one limit and must be stopped there without
// gravity or spring force helping.
TEST_F(JointTest, DistanceLimitsHoldAFreeSpringBody)
{
	const LimitCase cases[] = {
		{ "outward against the maximum", 6.0f, 2.0f },
		{ "inward against the minimum", -6.0f, 1.0f },
	};
	kvWorld_SetGravity(m_worldId, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (const LimitCase& c : cases)
	{
		// The z offset of 60 or -60 keeps the cases apart, since the first bob stays in the world
		// when the second one is made.
		kvBodyId bob = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.5f, 10.0f * c.speed });
		AddSphere(bob, 0.1f);
		kvDistanceJointDef def = DistanceDef(anchor, bob, 1.5f);
		// The anchor point is moved by the same z offset, so the joint starts at length 1.5 along
		// y.
		def.base.localFrameA.p = kvVec3{ 0.0f, 0.0f, 10.0f * c.speed };
		// A spring of 0 Hz lets the body move freely between the limits.
		def.enableSpring = true;
		def.enableLimit = true;
		def.minLength = 1.0f;
		def.maxLength = 2.0f;
		kvJointId joint = kvCreateDistanceJoint(m_worldId, &def);
		kvBody_SetLinearVelocity(bob, kvVec3{ 0.0f, c.speed, 0.0f });
		float worst = 0.0f;
		// At 6 m/s the 0.5 to the limit takes about five steps; the rest of the second checks that
		// the limit goes on holding.
		for (int32_t i = 0; i < 60; ++i)
		{
			Step(m_worldId, 1);
			float length = kvDistanceJoint_GetCurrentLength(joint);
			// Overshoot is positive only outside the limit. At length 2.1 against the maximum 2 it
			// is 0.1; at 1.8 it is -0.2 and leaves worst alone.
			worst = std::fmax(worst, c.speed > 0.0f ? length - c.bound : c.bound - length);
		}
		EXPECT_LT(worst, 0.01f) << c.name;
		EXPECT_LT(kvJoint_GetLinearSeparation(joint), 0.01f) << c.name;
		// The joint goes but its bob stays, which is harmless to the next case because that one is
		// built far away in z.
		kvDestroyJoint(joint, false);
	}
}

// The motor tries to shorten the joint and so lift the bob. With three times the weight available
// it reaches its speed; with half the weight it stays at its limit while the bob falls.
TEST_F(JointTest, DistanceMotorReachesItsSpeedWithinItsForce)
{
	struct MotorCase
	{
		const char* name;
		// Motor force limit as a multiple of the bob's weight, so the outcome does not depend on
		// the sphere's mass.
		float forceOverWeight;
		bool reachesSpeed;
	} cases[] = {
		{ "strong motor lifts at its speed", 3.0f, true },
		{ "weak motor holds at its force limit", 0.5f, false },
	};
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 10.0f, 0.0f });
	for (const MotorCase& c : cases)
	{
		kvBodyId bob = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 6.0f, 0.0f });
		AddSphere(bob, 0.2f);
		float weight = 10.0f * kvBody_GetMass(bob);
		kvDistanceJointDef def = DistanceDef(anchor, bob, 4.0f);
		// The motor acts only while the spring is enabled. The spring's frequency is left at its
		// default of 0, so it adds no force of its own.
		def.enableSpring = true;
		def.enableMotor = true;
		// Shorten at 1 m/s: lift the body.
		def.motorSpeed = -1.0f;
		def.maxMotorForce = c.forceOverWeight * weight;
		kvJointId joint = kvCreateDistanceJoint(m_worldId, &def);
		Step(m_worldId, 30);
		float vy = kvBody_GetLinearVelocity(bob).y;
		float force = kvDistanceJoint_GetMotorForce(joint);
		// The small factor leaves room for rounding when the motor runs at its limit.
		EXPECT_LE(std::fabs(force), def.maxMotorForce * 1.001f) << c.name;
		if (c.reachesSpeed)
		{
			EXPECT_NEAR(vy, 1.0f, 0.01f) << c.name;
		}
		else
		{
			// With half the weight held, the bob falls at about 5 m/s^2 and reaches about -2.5 m/s
			// after half a second, well below this bound.
			EXPECT_LT(vy, -1.0f) << c.name;
			EXPECT_NEAR(std::fabs(force), def.maxMotorForce, 0.01f * def.maxMotorForce) << c.name;
		}
		// Destroying the body must take its joint with it, and it clears the place where the next
		// bob starts.
		kvDestroyBody(bob);
		EXPECT_FALSE(kvJoint_IsValid(joint)) << c.name;
	}
}

// Creation and the setters handle out-of-range lengths differently, so both paths are checked,
// followed by refused calls that must leave the length alone.
TEST_F(JointTest, DistanceSettersClampAndOrder)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvDistanceJointDef def = DistanceDef(a, b, 0.0f);
	def.minLength = 5.0f;
	def.maxLength = 2.0f;
	kvJointId joint = kvCreateDistanceJoint(m_worldId, &def);
	// A length of 0 is raised to the smallest one allowed.
	EXPECT_EQ(kvDistanceJoint_GetLength(joint), KV_LINEAR_SLOP);
	EXPECT_EQ(kvDistanceJoint_GetMinLength(joint), 5.0f);
	// Creation keeps the minimum and raises a smaller maximum to it: (5, 2) becomes (5, 5). The
	// range setter below sorts the pair instead, giving (2, 5).
	EXPECT_EQ(kvDistanceJoint_GetMaxLength(joint), 5.0f);
	kvDistanceJoint_SetLengthRange(joint, 5.0f, 2.0f);
	EXPECT_EQ(kvDistanceJoint_GetMinLength(joint), 2.0f);
	EXPECT_EQ(kvDistanceJoint_GetMaxLength(joint), 5.0f);
	kvDistanceJoint_SetLength(joint, 1e9f);
	// A finite length that is too large is clamped, while the NaN below is refused and keeps this
	// value.
	EXPECT_EQ(kvDistanceJoint_GetLength(joint), KV_HUGE);
	LogCapture capture;
	kvDistanceJoint_SetLength(joint, NAN);
	EXPECT_EQ(kvDistanceJoint_GetLength(joint), KV_HUGE);
	EXPECT_EQ(LogCapture::Lines().size(), 1u);
	// A weld accessor on a distance joint is refused, not misread.
	kvWeldJoint_SetLinearHertz(joint, 3.0f);
	// The capture is still the one opened before the NaN call, so the count includes that line
	// too.
	EXPECT_EQ(LogCapture::Lines().size(), 2u);
	EXPECT_EQ(kvDistanceJoint_GetLength(joint), KV_HUGE);
}

// Thresholds

TEST_F(JointTest, ThresholdEventsFireOncePerStepWhenExceeded)
{
	// Two boxes of the same size are welded on either side of one anchor. Only their thresholds
	// differ, half the weight against ten times the weight, so exactly one joint should report.
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 5.0f, 0.0f });
	kvBodyId heavy = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 5.0f, 0.0f }, 0.25f);
	kvBodyId light = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ -1.0f, 5.0f, 0.0f }, 0.25f);
	float weight = 10.0f * kvBody_GetMass(heavy);
	kvWeldJointDef def = kvDefaultWeldJointDef();
	def.base.bodyIdA = anchor;
	def.base.bodyIdB = heavy;
	def.base.localFrameA.p = kvVec3{ 1.0f, 0.0f, 0.0f };
	def.base.forceThreshold = 0.5f * weight;
	int tag = 7;
	def.base.userData = &tag;
	kvJointId breaking = kvCreateWeldJoint(m_worldId, &def);
	// The definition is reused, so every field that differs is set again, including the user data,
	// which would otherwise still point at tag.
	def.base.bodyIdB = light;
	def.base.localFrameA.p = kvVec3{ -1.0f, 0.0f, 0.0f };
	def.base.forceThreshold = 10.0f * weight;
	def.base.userData = nullptr;
	kvJointId holding = kvCreateWeldJoint(m_worldId, &def);
	EXPECT_EQ(kvJoint_GetForceThreshold(holding), 10.0f * weight);

	for (int32_t step = 0; step < 5; ++step)
	{
		Step(m_worldId, 1);
		kvJointEvents events = kvWorld_GetJointEvents(m_worldId);
		// Exactly one event after every step shows that a loaded joint reports again each time and
		// that old events do not pile up.
		ASSERT_EQ(events.count, 1) << "step " << step;
		EXPECT_EQ(kvStoreJointId(events.jointEvents[0].jointId), kvStoreJointId(breaking));
		EXPECT_EQ(events.jointEvents[0].userData, &tag);
	}
	(void)holding;
}

// Joints that share a dynamic body cannot share a colour, so thirty welds on one box use up the
// colours and the rest land in overflow. Those are solved apart from the coloured ones and must
// raise events as well.
TEST_F(JointTest, JointsInTheOverflowColourRaiseThresholdEventsToo)
{
	kvBodyId anchor = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 5.0f, 0.0f });
	kvBodyId box = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 5.0f, 0.0f }, 0.25f);
	const int32_t count = 30;
	std::vector<kvJointId> joints;
	for (int32_t i = 0; i < count; ++i)
	{
		kvWeldJointDef def = kvDefaultWeldJointDef();
		def.base.bodyIdA = anchor;
		def.base.bodyIdB = box;
		def.base.localFrameA.p = kvVec3{ 1.0f, 0.0f, 0.0f };
		// Any load at all raises the event.
		def.base.forceThreshold = 0.0f;
		joints.push_back(kvCreateWeldJoint(m_worldId, &def));
	}
	int32_t overflow = 0;
	for (kvJointId id : joints)
	{
		// index1 counts from one, so the array slot is index1 - 1.
		overflow += m_world->joints.data[id.index1 - 1].colorIndex == KV_OVERFLOW_INDEX ? 1 : 0;
	}
	ASSERT_GT(overflow, 0) << "the scene must reach the overflow colour";
	Step(m_worldId, 2);
	// All thirty must report, both the coloured joints and the overflow ones. A path that skipped
	// its events would lower the count.
	EXPECT_EQ(kvWorld_GetJointEvents(m_worldId).count, count);
	EXPECT_LT(kvLength(kvSub(kvBody_GetPosition(box), kvVec3{ 1.0f, 5.0f, 0.0f })), 0.01f);
}

// Placement

struct PlacementCase
{
	// One pair of bodies and the place its joint should land. Body B is always created enabled, so
	// only A has a flag for that.
	const char* name;
	kvBodyType typeA;
	bool awakeA;
	bool enabledA;
	kvBodyType typeB;
	bool awakeB;
	// Expected set: 0 static, 1 disabled, 2 awake, -2 the sleeping set of body B.
	int32_t expectedSet;
	// Whether the joint should belong to an island. In the table this holds for pairs with a
	// dynamic body and no disabled one.
	bool linked;
};

// Runs each pairing of body types and states in one world and checks the set, colour and island of
// the new joint. Sleeping is enabled because some cases need a body in a sleeping set.
TEST_F(JointTest, NewJointsArePlacedByTheirBodies)
{
	kvWorld_EnableSleeping(m_worldId, true);
	const PlacementCase cases[] = {
		{ "static with awake dynamic", kvBodyType_static, true, true, kvBodyType_dynamic, true, kv_awakeSet, true },
		{ "static with sleeping dynamic", kvBodyType_static, true, true, kvBodyType_dynamic, false, -2, true },
		{ "kinematic with kinematic", kvBodyType_kinematic, true, true, kvBodyType_kinematic, true, kv_staticSet, false },
		{ "static with kinematic", kvBodyType_static, true, true, kvBodyType_kinematic, true, kv_staticSet, false },
		{ "kinematic with awake dynamic", kvBodyType_kinematic, true, true, kvBodyType_dynamic, true, kv_awakeSet, true },
		{ "disabled with awake dynamic", kvBodyType_dynamic, true, false, kvBodyType_dynamic, true, kv_disabledSet, false },
		{ "awake with sleeping dynamic", kvBodyType_dynamic, true, true, kvBodyType_dynamic, false, kv_awakeSet, true },
	};
	float x = 0.0f;
	for (const PlacementCase& c : cases)
	{
		// Pairs stand five apart, so bodies of different cases do not touch.
		x += 5.0f;
		kvBodyId a = MakeBody(m_worldId, c.typeA, kvVec3{ x, 0.0f, 0.0f }, c.awakeA, c.enabledA);
		kvBodyId b = MakeBody(m_worldId, c.typeB, kvVec3{ x, 2.0f, 0.0f }, c.awakeB);
		AddSphere(a);
		AddSphere(b);
		// Read before the joint is made: joining an awake body moves B into the awake set, and its
		// sleeping set could not be looked up afterwards.
		int32_t sleepSetB = BodyOf(b)->setIndex;
		kvFilterJointDef def = kvDefaultFilterJointDef();
		def.base.bodyIdA = a;
		def.base.bodyIdB = b;
		kvJointId id = kvCreateFilterJoint(m_worldId, &def);
		ASSERT_TRUE(kvJoint_IsValid(id)) << c.name;
		const kvJoint* joint = m_world->joints.data + (id.index1 - 1);
		int32_t expected = c.expectedSet == -2 ? sleepSetB : c.expectedSet;
		EXPECT_EQ(joint->setIndex, expected) << c.name;
		// Colours exist only for joints that are being solved, so a joint has a colour exactly
		// when it is in the awake set.
		EXPECT_EQ(joint->colorIndex != -1, joint->setIndex == kv_awakeSet) << c.name;
		EXPECT_EQ(joint->islandId != -1, c.linked) << c.name;
		if (c.linked)
		{
			EXPECT_EQ(joint->islandId, BodyOf(b)->islandId) << c.name;
		}
		// The simulation data found through the joint must name the same joint, which fails if set
		// or local index went stale when it was placed.
		EXPECT_EQ(kvGetJointSim(m_world, (kvJoint*)joint)->jointId, joint->jointId) << c.name;
		// Only a joint to an awake body wakes a sleeper.
		EXPECT_EQ(kvBody_IsAwake(b), c.awakeB || c.expectedSet == kv_awakeSet) << c.name;
		EXPECT_EQ(CheckWorld(m_worldId), 0) << c.name;
	}
	// Stepping once all cases exist lets the solver run over the whole mixture.
	Step(m_worldId, 3);
}

// Joins two bodies that sleep in different sets. The sets must become one without waking, and the
// joints already stored in them must still be found after the move.
TEST_F(JointTest, JointBetweenTwoSleepingSetsMergesThemAndKeepsOtherJointsWhole)
{
	kvWorld_EnableSleeping(m_worldId, true);
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	std::vector<kvBodyId> sleepers;
	std::vector<kvJointId> older;
	for (int32_t i = 0; i < 4; ++i)
	{
		kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ (float)i, 3.0f, 0.0f }, false);
		AddSphere(body, 0.3f);
		sleepers.push_back(body);
		// Each sleeper's set already holds a joint of its own.
		kvDistanceJointDef def = DistanceDef(ground, body, 3.0f);
		def.base.localFrameA.p = kvVec3{ (float)i, 0.0f, 0.0f };
		older.push_back(kvCreateDistanceJoint(m_worldId, &def));
	}
	// Jointing both to the same static ground has not merged them: each sleeper is still in a set
	// of its own.
	int32_t setA = BodyOf(sleepers[1])->setIndex;
	int32_t setB = BodyOf(sleepers[2])->setIndex;
	ASSERT_GE(setA, kv_firstSleepingSet);
	ASSERT_GE(setB, kv_firstSleepingSet);
	ASSERT_NE(setA, setB);

	kvDistanceJointDef def = DistanceDef(sleepers[1], sleepers[2], 1.0f);
	// A length unlike the 3 of the older joints, so that mixed-up joint data would show in the
	// checks below.
	def.length = 1.25f;
	kvJointId bridge = kvCreateDistanceJoint(m_worldId, &def);
	ASSERT_TRUE(kvJoint_IsValid(bridge));
	EXPECT_EQ(CheckWorld(m_worldId), 0);
	EXPECT_FALSE(kvBody_IsAwake(sleepers[1]));
	EXPECT_EQ(BodyOf(sleepers[1])->setIndex, BodyOf(sleepers[2])->setIndex);
	EXPECT_EQ(kvDistanceJoint_GetLength(bridge), 1.25f);
	for (int32_t i = 0; i < 4; ++i)
	{
		const kvJoint* joint = m_world->joints.data + (older[i].index1 - 1);
		kvJointSim* sim = kvGetJointSim(m_world, (kvJoint*)joint);
		EXPECT_EQ(sim->jointId, joint->jointId) << "joint " << i;
		// The stored body id counts from zero while the handle counts from one. A mismatch would
		// mean the joint is reading another one's data after the merge.
		EXPECT_EQ(sim->bodyIdB, sleepers[i].index1 - 1) << "joint " << i;
		EXPECT_EQ(kvDistanceJoint_GetLength(older[i]), 3.0f) << "joint " << i;
	}
	// After the merge, waking one of the two must wake the other, as sets wake whole.
	kvBody_SetAwake(sleepers[1], true);
	EXPECT_TRUE(kvBody_IsAwake(sleepers[2]));
	Step(m_worldId, 10);
	EXPECT_EQ(CheckWorld(m_worldId), 0);
}

// Takes two welds through sleeping, disabling, enabling, a change of body type and destruction,
// checking the world's consistency along the way.
TEST_F(JointTest, JointsFollowTheirBodiesAndGoWithThem)
{
	kvWorld_EnableSleeping(m_worldId, true);
	AddGround(m_worldId);
	kvBodyId a = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f });
	kvBodyId b = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.5f, 0.0f });
	kvBodyId c = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 2.5f, 0.0f });
	kvJointId ab = Weld(m_worldId, a, b, kvVec3{ 0.0f, 1.0f, 0.0f });
	kvJointId bc = Weld(m_worldId, b, c, kvVec3{ 0.0f, 1.0f, 0.0f });
	// Asleep together, then disabled, enabled and retyped.
	Step(m_worldId, 120);
	EXPECT_FALSE(kvBody_IsAwake(b));
	EXPECT_GE(m_world->joints.data[ab.index1 - 1].setIndex, kv_firstSleepingSet);
	kvBody_Disable(c);
	// One disabled body is enough to take the joint out of simulation, even though its other body
	// is still enabled.
	EXPECT_EQ(m_world->joints.data[bc.index1 - 1].setIndex, kv_disabledSet);
	EXPECT_EQ(CheckWorld(m_worldId), 0);
	kvBody_Enable(c);
	kvBody_SetType(a, kvBodyType_static);
	EXPECT_EQ(CheckWorld(m_worldId), 0);
	Step(m_worldId, 10);

	kvDestroyJoint(ab, true);
	EXPECT_FALSE(kvJoint_IsValid(ab));
	{
		LogCapture capture;
		kvDestroyJoint(ab, true);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << "a second destroy is refused with one line";
		// A stale handle yields kv_jointTypeCount, which is no real type. This call comes after
		// the line count because it may log a line of its own.
		EXPECT_EQ(kvJoint_GetType(ab), kv_jointTypeCount);
	}
	EXPECT_EQ(kvBody_GetJointCount(b), 1);
	// With ab gone, bc is the last joint on b. Destroying b must remove bc from c's list too, not
	// only from its own.
	kvDestroyBody(b);
	EXPECT_FALSE(kvJoint_IsValid(bc));
	EXPECT_EQ(kvBody_GetJointCount(c), 0);
	EXPECT_EQ(CheckWorld(m_worldId), 0);
	Step(m_worldId, 10);

	// Both slots are free again: a new joint reuses one with the next generation, and the old
	// handles of that slot stay invalid.
	EXPECT_EQ(ab.generation, 1);
	kvJointId again = Weld(m_worldId, a, c, kvVec3{ 0.0f, 2.0f, 0.0f });
	// Either freed slot will do; the order in which they are reused is not part of this check.
	EXPECT_TRUE(again.index1 == ab.index1 || again.index1 == bc.index1);
	EXPECT_EQ(again.generation, 2);
	EXPECT_TRUE(kvJoint_IsValid(again));
	EXPECT_FALSE(kvJoint_IsValid(ab));
	EXPECT_FALSE(kvJoint_IsValid(bc));
}

// The joint is first made with collision allowed, when nothing should change, and then switched to
// forbid it.
TEST_F(JointTest, FilterJointStopsCollisionBetweenItsBodies)
{
	AddGround(m_worldId);
	kvBodyId lower = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f });
	kvBodyId upper = AddBox(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 1.5f, 0.0f });
	Step(m_worldId, 30);
	EXPECT_GT(kvBody_GetPosition(upper).y, 1.4f);
	ASSERT_GT(BodyOf(upper)->contactCount, 0);

	kvFilterJointDef def = kvDefaultFilterJointDef();
	def.base.bodyIdA = lower;
	def.base.bodyIdB = upper;
	def.base.collideConnected = true;
	kvJointId filter = kvCreateFilterJoint(m_worldId, &def);
	EXPECT_TRUE(kvJoint_GetCollideConnected(filter));
	Step(m_worldId, 10);
	EXPECT_GT(kvBody_GetPosition(upper).y, 1.4f);

	// Off: the contact between them goes at once, and the upper box falls into the lower one.
	kvJoint_SetCollideConnected(filter, false);
	// Checked before any step: the existing contact must go as part of the setter, not at the next
	// update.
	EXPECT_EQ(BodyOf(upper)->contactCount, 0);
	EXPECT_EQ(CheckWorld(m_worldId), 0);
	Step(m_worldId, 30);
	// Half a second of free fall covers about 1.25, enough to bring the upper box from 1.5 to well
	// under 1 unless the lower box still holds it.
	EXPECT_LT(kvBody_GetPosition(upper).y, 1.0f);
	EXPECT_EQ(kvLength(kvJoint_GetConstraintForce(filter)), 0.0f);
}

// Refusals

TEST_F(JointTest, DefinitionsThatCannotMakeAJointAreRefused)
{
	// Each case starts from a valid definition and breaks a single thing, so a refusal can only
	// come from that. The destroyed body supplies a stale handle.
	kvBodyId a = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvBodyId gone = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f });
	kvDestroyBody(gone);
	struct Case
	{
		const char* name;
		// The stale id is passed as a parameter because a lambda converted to a function pointer
		// cannot capture it.
		void (*edit)(kvWeldJointDef*, kvBodyId gone);
	} cases[] = {
		{ "same body", [](kvWeldJointDef* d, kvBodyId) { d->base.bodyIdB = d->base.bodyIdA; } },
		{ "stale body", [](kvWeldJointDef* d, kvBodyId g) { d->base.bodyIdB = g; } },
		{ "null body", [](kvWeldJointDef* d, kvBodyId) { d->base.bodyIdA = kv_nullBodyId; } },
		{ "not from the default", [](kvWeldJointDef* d, kvBodyId) { d->base.marker = 0; } },
		{ "non-unit frame", [](kvWeldJointDef* d, kvBodyId) { d->base.localFrameB.q = kvQuat{ 0.0f, 0.0f, 0.0f, 2.0f }; } },
		{ "NaN anchor", [](kvWeldJointDef* d, kvBodyId) { d->base.localFrameA.p.x = NAN; } },
		{ "NaN hertz", [](kvWeldJointDef* d, kvBodyId) { d->linearHertz = NAN; } },
	};
	for (const auto& c : cases)
	{
		kvWeldJointDef def = kvDefaultWeldJointDef();
		def.base.bodyIdA = a;
		def.base.bodyIdB = b;
		c.edit(&def, gone);
		// A new capture for each case starts the count at zero, so exactly one line must come from
		// this call.
		LogCapture capture;
		kvJointId id = kvCreateWeldJoint(m_worldId, &def);
		// A stored id of 0 is the null joint, the result of a refused creation.
		EXPECT_EQ(kvStoreJointId(id), 0u) << c.name;
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << c.name;
	}
	{
		// A world that is not live, or a body of another world.
		kvWorldDef worldDef = kvDefaultWorldDef();
		kvWorldId other = kvCreateWorld(&worldDef);
		// Made before the capture opens, so that only the four refused calls can add lines.
		kvBodyId stranger = MakeBody(other, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
		kvWeldJointDef def = kvDefaultWeldJointDef();
		def.base.bodyIdA = a;
		def.base.bodyIdB = stranger;
		LogCapture capture;
		// The bodies are from different worlds, so neither world may accept the pair. Further down
		// both bodies are from m_worldId, and the other world must still refuse them.
		EXPECT_EQ(kvStoreJointId(kvCreateWeldJoint(m_worldId, &def)), 0u);
		EXPECT_EQ(kvStoreJointId(kvCreateWeldJoint(other, &def)), 0u);
		def.base.bodyIdB = b;
		EXPECT_EQ(kvStoreJointId(kvCreateWeldJoint(kv_nullWorldId, &def)), 0u);
		EXPECT_EQ(kvStoreJointId(kvCreateWeldJoint(other, &def)), 0u);
		EXPECT_EQ(LogCapture::Lines().size(), 4u);
		kvDestroyWorld(other);
	}
	LogCapture capture;
	EXPECT_EQ(kvStoreJointId(kvCreateWeldJoint(m_worldId, nullptr)), 0u);
	EXPECT_EQ(kvStoreJointId(kvCreateDistanceJoint(m_worldId, nullptr)), 0u);
	EXPECT_EQ(kvStoreJointId(kvCreateFilterJoint(m_worldId, nullptr)), 0u);
	EXPECT_EQ(LogCapture::Lines().size(), 3u);
	// Refused creations must leave nothing behind, not even an entry in the body's joint list.
	EXPECT_EQ(kvBody_GetJointCount(b), 0);
}

// Determinism

TEST_F(JointTest, JointedSceneIsBitIdenticalOnAnyWorkerCount)
{
	// The result with one worker is the reference, so 1 has to come first in the list. Hashes are
	// compared exactly, with no tolerance, since the same bits are expected however the work is
	// divided.
	uint64_t reference = 0;
	for (int32_t workers : { 1, 2, 4, 8 })
	{
		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.workerCount = workers;
		kvWorldId worldId = kvCreateWorld(&worldDef);
		AddGround(worldId);
		kvBodyId anchor = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, 12.0f, 0.0f });
		for (int32_t chain = 0; chain < 6; ++chain)
		{
			// Six chains lie side by side at z = -5, -3, -1, 1, 3 and 5.
			float z = 2.0f * (float)chain - 5.0f;
			kvBodyId previous = anchor;
			// The first link attaches to the shared anchor body at this chain's z. Later links
			// attach to the previous box's origin, so the offset is reset to zero after the first.
			kvVec3 previousAnchor = kvVec3{ 0.0f, 0.0f, z };
			for (int32_t link = 0; link < 8; ++link)
			{
				kvBodyId body = AddBox(worldId, kvBodyType_dynamic, kvVec3{ 0.6f * (float)(link + 1), 12.0f, z }, 0.2f);
				// Links 2 and 5 are soft-angled welds and the others are distance joints, so both
				// kinds are solved within one chain.
				if (link % 3 == 2)
				{
					kvWeldJointDef def = kvDefaultWeldJointDef();
					def.base.bodyIdA = previous;
					def.base.bodyIdB = body;
					def.base.localFrameA.p = kvVec3{ 0.6f, 0.0f, 0.0f };
					def.angularHertz = 4.0f;
					def.angularDampingRatio = 0.3f;
					kvCreateWeldJoint(worldId, &def);
				}
				else
				{
					kvDistanceJointDef def = DistanceDef(previous, body, 0.6f);
					def.base.localFrameA.p = previousAnchor;
					// Among the distance joints this gives springs to links 0, 4 and 6; links 1, 3
					// and 7 stay rigid, and their limits have no effect.
					def.enableSpring = (link % 2) == 0;
					def.springHertz = 3.0f;
					def.springDampingRatio = 0.2f;
					def.enableLimit = true;
					def.minLength = 0.4f;
					def.maxLength = 0.8f;
					def.base.forceThreshold = 50.0f;
					kvCreateDistanceJoint(worldId, &def);
				}
				previous = body;
				previousAnchor = kvVec3_zero;
			}
		}
		int64_t eventCount = 0;
		for (int32_t step = 0; step < kDeterminismSteps; ++step)
		{
			kvWorld_Step(worldId, kStep, 4);
			eventCount += kvWorld_GetJointEvents(worldId).count;
		}
		// Folding in the event count makes the hash depend on the reported events as well as on
		// the motion.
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

// Stale ids

TEST_F(JointTest, EveryJointFunctionRefusesAStaleIdWithOneLine)
{
	// Calls a range of joint functions with a destroyed handle whose slot is occupied again. That
	// is the hard case: the index is in range and only the generation shows that the handle is
	// old.
	kvBodyId a = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	kvWeldJointDef def = kvDefaultWeldJointDef();
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	kvJointId stale = kvCreateWeldJoint(m_worldId, &def);
	kvDestroyJoint(stale, false);
	// The slot is taken again by a distance joint; the stale handle must not reach it.
	kvDistanceJointDef distanceDef = DistanceDef(a, b, 1.0f);
	kvJointId live = kvCreateDistanceJoint(m_worldId, &distanceDef);
	// The test relies on the slot being reused; without that the calls would only meet an empty
	// slot.
	ASSERT_EQ(live.index1, stale.index1);

	struct Call
	{
		const char* name;
		// A plain function pointer, so each entry can wrap a function with other parameters and
		// supply the extra arguments itself.
		void (*call)(kvJointId);
	} calls[] = {
		{ "GetType", [](kvJointId id) { (void)kvJoint_GetType(id); } },
		{ "GetBodyA", [](kvJointId id) { (void)kvJoint_GetBodyA(id); } },
		{ "GetWorld", [](kvJointId id) { (void)kvJoint_GetWorld(id); } },
		{ "SetLocalFrameA", [](kvJointId id) { kvJoint_SetLocalFrameA(id, kvTransform_identity); } },
		{ "SetCollideConnected", [](kvJointId id) { kvJoint_SetCollideConnected(id, true); } },
		{ "SetUserData", [](kvJointId id) { kvJoint_SetUserData(id, (void*)&id); } },
		{ "WakeBodies", [](kvJointId id) { kvJoint_WakeBodies(id); } },
		{ "SetConstraintTuning", [](kvJointId id) { kvJoint_SetConstraintTuning(id, 1.0f, 1.0f); } },
		{ "SetForceThreshold", [](kvJointId id) { kvJoint_SetForceThreshold(id, 1.0f); } },
		{ "GetConstraintForce", [](kvJointId id) { (void)kvJoint_GetConstraintForce(id); } },
		{ "GetLinearSeparation", [](kvJointId id) { (void)kvJoint_GetLinearSeparation(id); } },
		{ "WeldJoint_SetAngularHertz", [](kvJointId id) { kvWeldJoint_SetAngularHertz(id, 2.0f); } },
		{ "DistanceJoint_SetLength", [](kvJointId id) { kvDistanceJoint_SetLength(id, 3.0f); } },
		{ "DistanceJoint_EnableMotor", [](kvJointId id) { kvDistanceJoint_EnableMotor(id, true); } },
		{ "Destroy", [](kvJointId id) { kvDestroyJoint(id, true); } },
	};
	for (const Call& c : calls)
	{
		// One capture per call, so a function that logged twice or not at all is named in the
		// failure.
		LogCapture capture;
		c.call(stale);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << c.name;
	}
	EXPECT_TRUE(kvJoint_IsValid(live));
	// From here the live joint is compared with its original values. The stale calls passed
	// others, such as length 3 or motor on, so a write that got through would show.
	EXPECT_EQ(kvDistanceJoint_GetLength(live), 1.0f);
	EXPECT_FALSE(kvDistanceJoint_IsMotorEnabled(live));
	EXPECT_FALSE(kvJoint_GetCollideConnected(live));
	EXPECT_EQ(kvJoint_GetUserData(live), nullptr);
	float hertz = 0.0f, ratio = 0.0f;
	kvJoint_GetConstraintTuning(live, &hertz, &ratio);
	// The tuning still holds its defaults of 60 and 2, not the 1 and 1 of the stale call.
	EXPECT_EQ(hertz, 60.0f);
	EXPECT_EQ(ratio, 2.0f);
	// The default threshold is the largest float, which in practice keeps a joint from raising
	// events until one is set.
	EXPECT_EQ(kvJoint_GetForceThreshold(live), FLT_MAX);
	EXPECT_EQ(CheckWorld(m_worldId), 0);
}

// Every plain setting of every joint type keeps its own field: all of a type's settings are given
// distinct values at once and each reads back its own; a value that is not finite, or a joint of
// another type, is refused with one line and changes nothing.
TEST_F(JointTest, EveryPlainSettingKeepsItsOwnValueAndRefusesBadCalls)
{
	kvBodyId a = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	// Indexed by joint type, so a table row can find the joint it applies to from its type alone.
	kvJointId joints[kv_jointTypeCount] = {};
	{
		kvParallelJointDef parallel = kvDefaultParallelJointDef();
		kvDistanceJointDef distance = DistanceDef(a, b, 1.0f);
		kvMotorJointDef motor = kvDefaultMotorJointDef();
		kvPrismaticJointDef prismatic = kvDefaultPrismaticJointDef();
		kvRevoluteJointDef revolute = kvDefaultRevoluteJointDef();
		kvSphericalJointDef spherical = kvDefaultSphericalJointDef();
		kvWeldJointDef weld = kvDefaultWeldJointDef();
		kvWheelJointDef wheel = kvDefaultWheelJointDef();
		// Each definition starts with the same base part, so one loop can set the bodies. The
		// distance definition already has them from DistanceDef.
		for (kvJointDef* base : { &parallel.base, &motor.base, &prismatic.base, &revolute.base, &spherical.base,
								  &weld.base, &wheel.base })
		{
			base->bodyIdA = a;
			base->bodyIdB = b;
		}
		joints[kv_parallelJoint] = kvCreateParallelJoint(m_worldId, &parallel);
		joints[kv_distanceJoint] = kvCreateDistanceJoint(m_worldId, &distance);
		joints[kv_motorJoint] = kvCreateMotorJoint(m_worldId, &motor);
		joints[kv_prismaticJoint] = kvCreatePrismaticJoint(m_worldId, &prismatic);
		joints[kv_revoluteJoint] = kvCreateRevoluteJoint(m_worldId, &revolute);
		joints[kv_sphericalJoint] = kvCreateSphericalJoint(m_worldId, &spherical);
		joints[kv_weldJoint] = kvCreateWeldJoint(m_worldId, &weld);
		joints[kv_wheelJoint] = kvCreateWheelJoint(m_worldId, &wheel);
	}
	// Of another type than any plain setting takes.
	kvFilterJointDef filterDef = kvDefaultFilterJointDef();
	filterDef.base.bodyIdA = a;
	filterDef.base.bodyIdB = b;
	// A live and valid joint, so when a setter refuses it the reason must be its type and not its
	// handle.
	const kvJointId other = kvCreateFilterJoint(m_worldId, &filterDef);

	// One setter and getter pair with the joint type it belongs to; the name is for failure
	// messages.
	struct FloatSetting
	{
		const char* name;
		kvJointType type;
		void (*set)(kvJointId, float);
		float (*get)(kvJointId);
	};
// Builds a row from name parts. WeldJoint, kv_weldJoint and LinearHertz give the text
// "WeldJoint_SetLinearHertz", the type, kvWeldJoint_SetLinearHertz and kvWeldJoint_GetLinearHertz.
#define KV_FLOAT_SETTING(Type, type, Name) { #Type "_Set" #Name, type, kv##Type##_Set##Name, kv##Type##_Get##Name }
	const FloatSetting floats[] = {
		KV_FLOAT_SETTING(ParallelJoint, kv_parallelJoint, SpringHertz),
		KV_FLOAT_SETTING(ParallelJoint, kv_parallelJoint, SpringDampingRatio),
		KV_FLOAT_SETTING(ParallelJoint, kv_parallelJoint, MaxTorque),
		KV_FLOAT_SETTING(DistanceJoint, kv_distanceJoint, Length),
		KV_FLOAT_SETTING(DistanceJoint, kv_distanceJoint, SpringHertz),
		KV_FLOAT_SETTING(DistanceJoint, kv_distanceJoint, SpringDampingRatio),
		KV_FLOAT_SETTING(DistanceJoint, kv_distanceJoint, MotorSpeed),
		KV_FLOAT_SETTING(DistanceJoint, kv_distanceJoint, MaxMotorForce),
		KV_FLOAT_SETTING(MotorJoint, kv_motorJoint, MaxVelocityForce),
		KV_FLOAT_SETTING(MotorJoint, kv_motorJoint, MaxVelocityTorque),
		KV_FLOAT_SETTING(MotorJoint, kv_motorJoint, LinearHertz),
		KV_FLOAT_SETTING(MotorJoint, kv_motorJoint, LinearDampingRatio),
		KV_FLOAT_SETTING(MotorJoint, kv_motorJoint, AngularHertz),
		KV_FLOAT_SETTING(MotorJoint, kv_motorJoint, AngularDampingRatio),
		KV_FLOAT_SETTING(MotorJoint, kv_motorJoint, MaxSpringForce),
		KV_FLOAT_SETTING(MotorJoint, kv_motorJoint, MaxSpringTorque),
		KV_FLOAT_SETTING(PrismaticJoint, kv_prismaticJoint, SpringHertz),
		KV_FLOAT_SETTING(PrismaticJoint, kv_prismaticJoint, SpringDampingRatio),
		KV_FLOAT_SETTING(PrismaticJoint, kv_prismaticJoint, TargetTranslation),
		KV_FLOAT_SETTING(PrismaticJoint, kv_prismaticJoint, MotorSpeed),
		KV_FLOAT_SETTING(PrismaticJoint, kv_prismaticJoint, MaxMotorForce),
		KV_FLOAT_SETTING(RevoluteJoint, kv_revoluteJoint, SpringHertz),
		KV_FLOAT_SETTING(RevoluteJoint, kv_revoluteJoint, SpringDampingRatio),
		KV_FLOAT_SETTING(RevoluteJoint, kv_revoluteJoint, TargetAngle),
		KV_FLOAT_SETTING(RevoluteJoint, kv_revoluteJoint, MotorSpeed),
		KV_FLOAT_SETTING(RevoluteJoint, kv_revoluteJoint, MaxMotorTorque),
		KV_FLOAT_SETTING(SphericalJoint, kv_sphericalJoint, SpringHertz),
		KV_FLOAT_SETTING(SphericalJoint, kv_sphericalJoint, SpringDampingRatio),
		KV_FLOAT_SETTING(SphericalJoint, kv_sphericalJoint, ConeLimit),
		KV_FLOAT_SETTING(SphericalJoint, kv_sphericalJoint, MaxMotorTorque),
		KV_FLOAT_SETTING(WeldJoint, kv_weldJoint, LinearHertz),
		KV_FLOAT_SETTING(WeldJoint, kv_weldJoint, LinearDampingRatio),
		KV_FLOAT_SETTING(WeldJoint, kv_weldJoint, AngularHertz),
		KV_FLOAT_SETTING(WeldJoint, kv_weldJoint, AngularDampingRatio),
		KV_FLOAT_SETTING(WheelJoint, kv_wheelJoint, SuspensionHertz),
		KV_FLOAT_SETTING(WheelJoint, kv_wheelJoint, SuspensionDampingRatio),
		KV_FLOAT_SETTING(WheelJoint, kv_wheelJoint, SpinMotorSpeed),
		KV_FLOAT_SETTING(WheelJoint, kv_wheelJoint, MaxSpinTorque),
		KV_FLOAT_SETTING(WheelJoint, kv_wheelJoint, SteeringHertz),
		KV_FLOAT_SETTING(WheelJoint, kv_wheelJoint, SteeringDampingRatio),
		KV_FLOAT_SETTING(WheelJoint, kv_wheelJoint, MaxSteeringTorque),
		KV_FLOAT_SETTING(WheelJoint, kv_wheelJoint, TargetSteeringAngle),
	};
#undef KV_FLOAT_SETTING

	struct FlagSetting
	{
		const char* name;
		kvJointType type;
		void (*set)(kvJointId, bool);
		bool (*get)(kvJointId);
	};
// Switches follow another naming pattern: DistanceJoint and Spring give
// kvDistanceJoint_EnableSpring and kvDistanceJoint_IsSpringEnabled.
#define KV_FLAG_SETTING(Type, type, Name) \
	{ #Type "_Enable" #Name, type, kv##Type##_Enable##Name, kv##Type##_Is##Name##Enabled }
	const FlagSetting flags[] = {
		KV_FLAG_SETTING(DistanceJoint, kv_distanceJoint, Spring),
		KV_FLAG_SETTING(DistanceJoint, kv_distanceJoint, Limit),
		KV_FLAG_SETTING(DistanceJoint, kv_distanceJoint, Motor),
		KV_FLAG_SETTING(PrismaticJoint, kv_prismaticJoint, Spring),
		KV_FLAG_SETTING(PrismaticJoint, kv_prismaticJoint, Limit),
		KV_FLAG_SETTING(PrismaticJoint, kv_prismaticJoint, Motor),
		KV_FLAG_SETTING(RevoluteJoint, kv_revoluteJoint, Spring),
		KV_FLAG_SETTING(RevoluteJoint, kv_revoluteJoint, Limit),
		KV_FLAG_SETTING(RevoluteJoint, kv_revoluteJoint, Motor),
		KV_FLAG_SETTING(SphericalJoint, kv_sphericalJoint, Spring),
		KV_FLAG_SETTING(SphericalJoint, kv_sphericalJoint, Motor),
		KV_FLAG_SETTING(SphericalJoint, kv_sphericalJoint, ConeLimit),
		KV_FLAG_SETTING(SphericalJoint, kv_sphericalJoint, TwistLimit),
		KV_FLAG_SETTING(WheelJoint, kv_wheelJoint, Suspension),
		KV_FLAG_SETTING(WheelJoint, kv_wheelJoint, SuspensionLimit),
		KV_FLAG_SETTING(WheelJoint, kv_wheelJoint, SpinMotor),
		KV_FLAG_SETTING(WheelJoint, kv_wheelJoint, Steering),
		KV_FLAG_SETTING(WheelJoint, kv_wheelJoint, SteeringLimit),
	};
#undef KV_FLAG_SETTING

	// The vector rows are written out by hand, as there are only three.
	struct VectorSetting
	{
		const char* name;
		kvJointType type;
		void (*set)(kvJointId, kvVec3);
		kvVec3 (*get)(kvJointId);
	};
	const VectorSetting vectors[] = {
		{ "MotorJoint_SetLinearVelocity", kv_motorJoint, kvMotorJoint_SetLinearVelocity,
		  kvMotorJoint_GetLinearVelocity },
		{ "MotorJoint_SetAngularVelocity", kv_motorJoint, kvMotorJoint_SetAngularVelocity,
		  kvMotorJoint_GetAngularVelocity },
		{ "SphericalJoint_SetMotorVelocity", kv_sphericalJoint, kvSphericalJoint_SetMotorVelocity,
		  kvSphericalJoint_GetMotorVelocity },
	};

	// Steps of 0.25 are exact in a float, so values can be compared for equality. Each row gets
	// its own: index 3, the distance length, gets 0.5 + 0.75 = 1.25.
	auto floatValue = [](size_t i) { return 0.5f + 0.25f * (float)i; };
	auto vectorValue = [](size_t i) { return kvVec3{ (float)i + 1.0f, -2.0f * (float)i, 0.5f }; };
	// Everything is set before anything is read. Reading straight after each setter would miss a
	// later one that writes into the same field.
	for (size_t i = 0; i < std::size(floats); ++i)
	{
		floats[i].set(joints[floats[i].type], floatValue(i));
	}
	for (size_t i = 0; i < std::size(vectors); ++i)
	{
		vectors[i].set(joints[vectors[i].type], vectorValue(i));
	}
	for (size_t i = 0; i < std::size(floats); ++i)
	{
		EXPECT_EQ(floats[i].get(joints[floats[i].type]), floatValue(i)) << floats[i].name;
	}
	for (size_t i = 0; i < std::size(vectors); ++i)
	{
		kvVec3 v = vectors[i].get(joints[vectors[i].type]);
		kvVec3 expected = vectorValue(i);
		EXPECT_TRUE(v.x == expected.x && v.y == expected.y && v.z == expected.z) << vectors[i].name;
	}
	// Two patterns, so that every switch is seen both ways while its neighbours differ.
	for (size_t pattern = 0; pattern < 2; ++pattern)
	{
		for (size_t i = 0; i < std::size(flags); ++i)
		{
			// Pattern 0 turns on the even rows and pattern 1 the odd ones, so two neighbours
			// sharing a field would disagree with what was set.
			flags[i].set(joints[flags[i].type], (i + pattern) % 2 == 0);
		}
		for (size_t i = 0; i < std::size(flags); ++i)
		{
			EXPECT_EQ(flags[i].get(joints[flags[i].type]), (i + pattern) % 2 == 0) << flags[i].name << " " << pattern;
		}
	}

	for (size_t i = 0; i < std::size(floats); ++i)
	{
		const FloatSetting& s = floats[i];
		LogCapture capture;
		s.set(joints[s.type], NAN);
		s.set(joints[s.type], INFINITY);
		s.set(other, 1.0f);
		// One line each for the NaN, the infinity and the joint of another type. The 1.0 in the
		// last call is a valid number, so only the type can be at fault.
		EXPECT_EQ(LogCapture::Lines().size(), 3u) << s.name;
		EXPECT_EQ(s.get(joints[s.type]), floatValue(i)) << s.name;
	}
	for (size_t i = 0; i < std::size(vectors); ++i)
	{
		const VectorSetting& s = vectors[i];
		LogCapture capture;
		// Only y is not finite, so the check has to look at every component and not just the
		// first.
		s.set(joints[s.type], kvVec3{ 0.0f, NAN, 0.0f });
		s.set(other, kvVec3_zero);
		EXPECT_EQ(LogCapture::Lines().size(), 2u) << s.name;
		// The stored x is at least 1, while both refused vectors have x = 0, so a write that got
		// through would be seen.
		EXPECT_EQ(s.get(joints[s.type]).x, vectorValue(i).x) << s.name;
	}
	for (const FlagSetting& s : flags)
	{
		LogCapture capture;
		bool before = s.get(joints[s.type]);
		// There is no invalid bool to try, so the wrong joint type is the only refusal here.
		// Passing the opposite of the current value makes a stray write visible.
		s.set(other, before == false);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << s.name;
		EXPECT_EQ(s.get(joints[s.type]), before) << s.name;
	}
	EXPECT_EQ(CheckWorld(m_worldId), 0);
}
