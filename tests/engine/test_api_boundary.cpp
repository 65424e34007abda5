// The public boundary of worlds, bodies and shapes: hostile definitions, geometry and setter values
// and stale handles are refused with exactly one log line, nothing changes, and the world steps on.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{
// Shared by the whole file because the log hook is a plain function with nowhere to carry a
// fixture pointer. CaptureLine appends and OneLineWith drains, so whoever installs the hook clears
// this first, or lines from an earlier test would be counted.
std::vector<std::string> g_lines;

void CaptureLine(const char* message)
{
	// Stored as a std::string, so the text outlives whatever buffer the message pointer refers to.
	g_lines.push_back(message);
}

// NaN compares false with any bound, so a setter that only asks whether a value is below zero
// would let it through. That is why it gets its own cases beside the negative values.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Infinity passes a plain sign check just as NaN does, and its negative is used too, for gravity.
const float kInf = std::numeric_limits<float>::infinity();

// Passes when exactly one line was logged since the last call and it holds the text.
::testing::AssertionResult OneLineWith(const char* text)
{
	// The swap empties g_lines before anything is judged, on success and on failure alike. One
	// failing case therefore can't spill its lines into the next case or into the check in
	// TearDown.
	std::vector<std::string> lines;
	lines.swap(g_lines);
	// No line means the call failed silently, and two mean that an inner call complained as well
	// as the outer one. Both fail, since a refusal is to be reported once.
	if (lines.size() != 1)
	{
		::testing::AssertionResult result = ::testing::AssertionFailure();
		result << lines.size() << " lines logged, wanted one with \"" << text << "\"";
		// The captured lines go into the failure message because the swap has already taken them
		// out of g_lines, where TearDown could otherwise have shown them.
		for (const std::string& line : lines)
		{
			result << "\n  " << line;
		}
		return result;
	}
	// A substring is enough, so a case may give only the telling part: "maximumLinearSpeed is
	// negative" matches a longer line that starts with the function's name and ends in "or not
	// finite".
	if (lines[0].find(text) == std::string::npos)
	{
		return ::testing::AssertionFailure() << "logged \"" << lines[0] << "\", wanted \"" << text << "\"";
	}
	return ::testing::AssertionSuccess();
}

// A C caller may store any integer in the type; C++ may not convert one outside the enumeration.
void SetRawType(kvBodyDef* def, int32_t type)
{
	// The size copied is that of the int32_t, four bytes, and not that of the field, so the
	// enumeration has to be stored in at least four bytes. Copying bytes avoids a cast to a value
	// the enumeration doesn't have.
	memcpy(&def->type, &type, sizeof(type));
}

bool IsFinite(kvVec3 v)
{
	return kvIsValidVec3(v);
}
} // namespace

// Fixture for tests that expect refusals. It captures the log for the length of a test, and each
// expected line has to be taken out with OneLineWith, because TearDown fails on what is left. A
// call that should succeed is thereby also checked to be silent, without a line of its own in the
// test.
class ApiBoundaryTest : public KelvoWorldTest
{
protected:
	void SetUp() override
	{
		// The base goes first, so that the world exists and its set-up can't add to the captured
		// lines; the hook is installed last.
		KelvoWorldTest::SetUp();
		g_lines.clear();
		kvSetLogFcn(CaptureLine);
	}

	void TearDown() override
	{
		// Catches a line that no OneLineWith collected, such as one logged by a call the test
		// expected to succeed. The conditional keeps g_lines[0] from being read when the list is
		// empty.
		EXPECT_TRUE(g_lines.empty()) << "unexpected log line: " << (g_lines.empty() ? "" : g_lines[0]);
		// Null must give the default printer back.
		kvSetLogFcn(nullptr);
		// Compares the engine's stored handler itself: null has to be replaced by the default
		// printer and not kept, or the next logged line would call through a null pointer.
		EXPECT_EQ(kvLogHandler, kvDefaultLogFcn);
		// The base tears down with the default printer back in place, so what it logs no longer
		// reaches g_lines.
		KelvoWorldTest::TearDown();
	}

	// A body with exactly one sphere of radius 0.5. Two of them touch when their centres are 1.0
	// apart, so the tests place them 0.9 apart for an overlap of 0.1. The shape test also relies
	// on the shape count being 1.
	kvBodyId Ball(kvBodyType type, kvVec3 position)
	{
		kvBodyId bodyId = MakeBody(m_worldId, type, position);
		AddSphere(bodyId, 0.5f);
		return bodyId;
	}

	// The world steps after a refusal, stays consistent and keeps every body finite.
	void ExpectUsable(const char* caseName)
	{
		// The step comes before the checks so that a bad value which did get in has a chance to
		// spread to positions, velocities and boxes, where the loops below can see it. It also
		// changes the world, so callers compare their before and after values first.
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
		EXPECT_EQ(CheckWorld(m_worldId), 0) << caseName;
		// Goes over the world's own array and not over handles kept by the test, so that bodies
		// the test holds no handle for are checked as well.
		for (int32_t i = 0; i < m_world->bodies.count; ++i)
		{
			const kvBody* body = m_world->bodies.data + i;
			// A record with setIndex -1 is taken as an empty slot, so no handle is made for it and
			// its old contents don't count.
			if (body->setIndex == -1)
			{
				continue;
			}
			kvBodyId id = kvMakeBodyId(m_world, i);
			EXPECT_TRUE(IsFinite(kvBody_GetPosition(id)) && IsFinite(kvBody_GetLinearVelocity(id)) &&
						IsFinite(kvBody_GetAngularVelocity(id)))
				<< caseName;
		}
		for (int32_t i = 0; i < m_world->shapes.count; ++i)
		{
			const kvShape* shape = m_world->shapes.data + i;
			// Empty shape slots, with id -1, pass without a look at their box. In a live shape a
			// NaN or infinite box would upset the tree that finds pairs, even if the body itself
			// still looked finite.
			EXPECT_TRUE(shape->id == -1 || kvIsValidAABB(shape->fatAABB)) << caseName << ": the broad-phase got a bad box";
		}
	}
};

// Worlds

TEST_F(ApiBoundaryTest, WorldDefinitionsAreCheckedAtCreation)
{
	// Each case starts from a fresh default definition and spoils it, so the refusal can only come
	// from the named fault. The last member is the text that the single log line has to contain.
	struct Case
	{
		const char* name;
		std::function<void(kvWorldDef&)> spoil;
		const char* line;
	};
	// The limits are tried from both sides: INT32_MIN and -1 below, ten million and INT32_MAX
	// above. Where one text covers "negative or not finite", a negative value and NaN each get a
	// case, because a single comparison seldom catches both.
	const Case cases[] = {
		{ "zero-initialised", [](kvWorldDef& d) { memset(&d, 0, sizeof(d)); }, "worldDef was not made by kvDefaultWorldDef" },
		{ "NaN gravity", [](kvWorldDef& d) { d.gravity.y = kNaN; }, "worldDef.gravity is not finite" },
		{ "infinite contact hertz", [](kvWorldDef& d) { d.contactHertz = kInf; }, "worldDef.contactHertz is not finite" },
		{ "NaN restitution threshold", [](kvWorldDef& d) { d.restitutionThreshold = kNaN; },
		  "worldDef.restitutionThreshold is not finite" },
		{ "NaN push speed", [](kvWorldDef& d) { d.contactPushSpeed = kNaN; }, "worldDef.contactPushSpeed is not finite" },
		{ "negative speed limit", [](kvWorldDef& d) { d.maximumLinearSpeed = -3.0f; },
		  "worldDef.maximumLinearSpeed is negative or not finite" },
		{ "NaN speed limit", [](kvWorldDef& d) { d.maximumLinearSpeed = kNaN; },
		  "worldDef.maximumLinearSpeed is negative or not finite" },
		{ "most negative body capacity", [](kvWorldDef& d) { d.capacities.staticBodyCapacity = INT32_MIN; },
		  "worldDef.capacities.staticBodyCapacity is negative" },
		{ "negative contact capacity", [](kvWorldDef& d) { d.capacities.contactCapacity = -1; },
		  "worldDef.capacities.contactCapacity is negative" },
		{ "ten million bodies", [](kvWorldDef& d) { d.capacities.dynamicBodyCapacity = 10000000; },
		  "worldDef.capacities.dynamicBodyCapacity is too large" },
		{ "bodies that fit apart but not together",
		  [](kvWorldDef& d) {
			  // Each value stays below the ten million that is refused on its own, but together
			  // they make 18,000,000. Only a check on the sum gives the expected text, which names
			  // both fields.
			  d.capacities.staticBodyCapacity = 9000000;
			  d.capacities.dynamicBodyCapacity = 9000000;
		  },
		  "staticBodyCapacity + dynamicBodyCapacity is too large" },
		{ "largest contact capacity", [](kvWorldDef& d) { d.capacities.contactCapacity = INT32_MAX; },
		  "worldDef.capacities.contactCapacity is too large" },
		{ "more shapes than a world holds",
		  [](kvWorldDef& d) {
			  // The same idea for shapes: static and dynamic ones are counted together, here
			  // 6,000,000, and the line speaks of the total and not of one field.
			  d.capacities.staticShapeCapacity = 3000000;
			  d.capacities.dynamicShapeCapacity = 3000000;
		  },
		  "hold more shapes than a world can have" },
	};
	// Baselines for the whole loop. A refused creation must give back its world slot and whatever
	// it allocated, so both the number of worlds and the byte count have to return to these values
	// after each case.
	int32_t worldCount = kvGetWorldCount();
	int32_t bytes = kvGetByteCount();

	// Null stands outside the table because the table's functions need a definition to spoil.
	EXPECT_TRUE(KV_IS_NULL(kvCreateWorld(nullptr)));
	EXPECT_TRUE(OneLineWith("kvCreateWorld: worldDef is null"));
	for (const Case& c : cases)
	{
		// Made anew in each round, so that the damage of one case doesn't carry over and hide the
		// next one's message.
		kvWorldDef def = kvDefaultWorldDef();
		c.spoil(def);
		EXPECT_TRUE(KV_IS_NULL(kvCreateWorld(&def))) << c.name;
		EXPECT_TRUE(OneLineWith(c.line)) << c.name;
		EXPECT_EQ(kvGetWorldCount(), worldCount) << c.name;
		EXPECT_EQ(kvGetByteCount(), bytes) << c.name;
	}

	// Negative tuning values are brought to zero, as their setters do.
	kvWorldDef def = kvDefaultWorldDef();
	// In contrast to the table, this negative value is accepted: the world is created, the
	// threshold reads back as 0, and no line may be logged, which TearDown verifies.
	def.hitEventThreshold = -1.0f;
	// An ordinary capacity, to show that the size checks above don't turn away modest requests.
	def.capacities.dynamicBodyCapacity = 100;
	kvWorldId worldId = kvCreateWorld(&def);
	// ASSERT and not EXPECT, because the calls below need a live world.
	ASSERT_TRUE(kvWorld_IsValid(worldId));
	EXPECT_EQ(kvWorld_GetHitEventThreshold(worldId), 0.0f);
	// This world stands beside the fixture's own, so the test has to destroy it.
	kvDestroyWorld(worldId);
}

// Gives each setter one bad argument at a time and shows that the world keeps its old settings.
// Setters with several arguments get good values in the other places, so the message has to name
// the right one.
TEST_F(ApiBoundaryTest, WorldSettersRefuseValuesThatAreNotFinite)
{
	struct Case
	{
		const char* name;
		std::function<void(kvWorldId)> call;
		const char* line;
	};
	const Case cases[] = {
		{ "NaN gravity", [](kvWorldId w) { kvWorld_SetGravity(w, kvVec3{ 0.0f, kNaN, 0.0f }); },
		  "kvWorld_SetGravity: gravity is not finite" },
		{ "infinite gravity", [](kvWorldId w) { kvWorld_SetGravity(w, kvVec3{ -kInf, 0.0f, 0.0f }); },
		  "kvWorld_SetGravity: gravity is not finite" },
		{ "NaN restitution threshold", [](kvWorldId w) { kvWorld_SetRestitutionThreshold(w, kNaN); },
		  "kvWorld_SetRestitutionThreshold: value is not finite" },
		{ "infinite hit threshold", [](kvWorldId w) { kvWorld_SetHitEventThreshold(w, kInf); },
		  "kvWorld_SetHitEventThreshold: value is not finite" },
		{ "NaN damping ratio", [](kvWorldId w) { kvWorld_SetContactTuning(w, 20.0f, kNaN, 2.0f); },
		  "kvWorld_SetContactTuning: dampingRatio is not finite" },
		{ "infinite push speed", [](kvWorldId w) { kvWorld_SetContactTuning(w, 20.0f, 5.0f, kInf); },
		  "kvWorld_SetContactTuning: pushSpeed is not finite" },
		{ "NaN recycle distance", [](kvWorldId w) { kvWorld_SetContactRecycleDistance(w, kNaN); },
		  "kvWorld_SetContactRecycleDistance: distance is not finite" },
		{ "infinite time to sleep", [](kvWorldId w) { kvWorld_SetSleepTuning(w, kInf, 0.1f); },
		  "kvWorld_SetSleepTuning: timeToSleep is not finite" },
		{ "NaN angular sleep threshold", [](kvWorldId w) { kvWorld_SetSleepTuning(w, 1.0f, kNaN); },
		  "kvWorld_SetSleepTuning: angularThreshold is not finite" },
		{ "negative speed limit", [](kvWorldId w) { kvWorld_SetMaximumLinearSpeed(w, -3.0f); },
		  "kvWorld_SetMaximumLinearSpeed: maximumLinearSpeed is negative or not finite" },
		{ "NaN speed limit", [](kvWorldId w) { kvWorld_SetMaximumLinearSpeed(w, kNaN); },
		  "kvWorld_SetMaximumLinearSpeed: maximumLinearSpeed is negative or not finite" },
		{ "infinite speed limit", [](kvWorldId w) { kvWorld_SetMaximumLinearSpeed(w, kInf); },
		  "kvWorld_SetMaximumLinearSpeed: maximumLinearSpeed is negative or not finite" },
	};
	// The two balls are 0.9 apart with radii adding up to 1.0. They overlap, so the steps in
	// ExpectUsable have a contact to solve with the very tuning values the setters were asked to
	// spoil.
	Ball(kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	Ball(kvBodyType_dynamic, kvVec3{ 0.0f, 0.9f, 0.0f });
	for (const Case& c : cases)
	{
		// A plain copy of the world struct. Any arrays it points to are still those of the live
		// world, so only simple values can be compared with it. It is taken in each round because
		// the step at the end of the loop moves the world on.
		const kvWorld before = *m_world;
		c.call(m_worldId);
		EXPECT_TRUE(OneLineWith(c.line)) << c.name;
		// Each case compares all of these settings, not just the one it aimed at. That finds a
		// setter which stores its first argument before it rejects the second: SetContactTuning
		// with 20, NaN and 2 must leave contactHertz alone although 20 is a good value.
		EXPECT_TRUE(kvVec3_IsEqual(m_world->gravity, before.gravity)) << c.name;
		EXPECT_EQ(m_world->restitutionThreshold, before.restitutionThreshold) << c.name;
		EXPECT_EQ(m_world->hitEventThreshold, before.hitEventThreshold) << c.name;
		EXPECT_EQ(m_world->contactHertz, before.contactHertz) << c.name;
		EXPECT_EQ(m_world->contactDampingRatio, before.contactDampingRatio) << c.name;
		EXPECT_EQ(m_world->contactPushSpeed, before.contactPushSpeed) << c.name;
		EXPECT_EQ(m_world->contactRecycleDistance, before.contactRecycleDistance) << c.name;
		EXPECT_EQ(m_world->maxLinearSpeed, before.maxLinearSpeed) << c.name;
		EXPECT_EQ(m_world->timeToSleep, before.timeToSleep) << c.name;
		EXPECT_EQ(m_world->angularSleepThreshold, before.angularSleepThreshold) << c.name;
		ExpectUsable(c.name);
	}
}

// Shows the effect in motion and not only in the stored setting: after the refusal, a ball with
// nothing beneath it has to go on falling as usual.
TEST_F(ApiBoundaryTest, ARefusedNegativeSpeedLimitLeavesAFallingBallFalling)
{
	kvBodyId ball = Ball(kvBodyType_dynamic, kvVec3{ 0.0f, 10.0f, 0.0f });
	kvWorld_SetMaximumLinearSpeed(m_worldId, -3.0f);
	EXPECT_TRUE(OneLineWith("maximumLinearSpeed is negative"));
	float lastY = kvBody_GetPosition(ball).y;
	for (int32_t i = 0; i < 30; ++i)
	{
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
		float y = kvBody_GetPosition(ball).y;
		// A strict comparison, so a ball that stands still or rises fails on that very step, and
		// so does one whose position has become NaN. ASSERT stops at the first such step and
		// spares a long list of follow-up failures.
		ASSERT_LT(y, lastY) << "step " << i;
		lastY = y;
	}
	// Thirty steps of 1/60 s make half a second, so a speed beyond 4 downwards means an average
	// acceleration above 8. A ball held to a limit of 3 would not get there.
	EXPECT_LT(kvBody_GetLinearVelocity(ball).y, -4.0f);
}

// Bodies

TEST_F(ApiBoundaryTest, BodyDefinitionsAreCheckedAtCreation)
{
	// Same scheme as for worlds: a good definition, one fault, one expected line.
	struct Case
	{
		const char* name;
		std::function<void(kvBodyDef&)> spoil;
		const char* line;
	};
	// Rotations are tried with no length, with length 2, with NaN and with infinity, since all
	// four have to fail the same unit test. The types -1 and 7 go in through SetRawType and lie on
	// either side of the valid values.
	const Case cases[] = {
		{ "zero-initialised", [](kvBodyDef& d) { memset(&d, 0, sizeof(d)); }, "bodyDef was not made by kvDefaultBodyDef" },
		{ "zero rotation", [](kvBodyDef& d) { d.rotation = kvQuat{ 0.0f, 0.0f, 0.0f, 0.0f }; },
		  "kvCreateBody: bodyDef.rotation is not a unit quaternion" },
		{ "rotation far from unit", [](kvBodyDef& d) { d.rotation = kvQuat{ 0.0f, 0.0f, 0.0f, 2.0f }; },
		  "kvCreateBody: bodyDef.rotation is not a unit quaternion" },
		{ "NaN rotation", [](kvBodyDef& d) { d.rotation.x = kNaN; }, "kvCreateBody: bodyDef.rotation is not a unit quaternion" },
		{ "infinite rotation", [](kvBodyDef& d) { d.rotation.w = kInf; },
		  "kvCreateBody: bodyDef.rotation is not a unit quaternion" },
		{ "type 7", [](kvBodyDef& d) { SetRawType(&d, 7); }, "kvCreateBody: bodyDef.type is not a body type" },
		{ "type -1", [](kvBodyDef& d) { SetRawType(&d, -1); }, "kvCreateBody: bodyDef.type is not a body type" },
		{ "NaN position", [](kvBodyDef& d) { d.position.z = kNaN; }, "kvCreateBody: bodyDef.position is not finite" },
		{ "infinite velocity", [](kvBodyDef& d) { d.linearVelocity.x = kInf; },
		  "kvCreateBody: bodyDef.linearVelocity is not finite" },
		{ "NaN spin", [](kvBodyDef& d) { d.angularVelocity.y = kNaN; },
		  "kvCreateBody: bodyDef.angularVelocity is not finite" },
		{ "negative damping", [](kvBodyDef& d) { d.linearDamping = -1.0f; },
		  "kvCreateBody: bodyDef.linearDamping is negative or not finite" },
		{ "NaN angular damping", [](kvBodyDef& d) { d.angularDamping = kNaN; },
		  "kvCreateBody: bodyDef.angularDamping is negative or not finite" },
		{ "NaN gravity scale", [](kvBodyDef& d) { d.gravityScale = kNaN; },
		  "kvCreateBody: bodyDef.gravityScale is not finite" },
		{ "infinite sleep threshold", [](kvBodyDef& d) { d.sleepThreshold = kInf; },
		  "kvCreateBody: bodyDef.sleepThreshold is not finite" },
	};
	// Gives the world one live body, so that the count compared below isn't zero and the step
	// after each refusal has something to work on.
	Ball(kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	int32_t bodyCount = kvWorld_GetCounters(m_worldId).bodyCount;

	EXPECT_TRUE(KV_IS_NULL(kvCreateBody(m_worldId, nullptr)));
	EXPECT_TRUE(OneLineWith("kvCreateBody: bodyDef is null"));
	for (const Case& c : cases)
	{
		kvBodyDef def = kvDefaultBodyDef();
		// A dynamic body at an ordinary height is valid before the case spoils it. The
		// zero-initialised case wipes these two lines as well.
		def.type = kvBodyType_dynamic;
		def.position = kvVec3{ 0.0f, 2.0f, 0.0f };
		c.spoil(def);
		EXPECT_TRUE(KV_IS_NULL(kvCreateBody(m_worldId, &def))) << c.name;
		EXPECT_TRUE(OneLineWith(c.line)) << c.name;
		// The count must not rise even for a moment that lasts until here: a body made first and
		// rejected later would have to be removed again.
		EXPECT_EQ(kvWorld_GetCounters(m_worldId).bodyCount, bodyCount) << c.name;
		ExpectUsable(c.name);
	}
}

// Covers the accepted side of the rotation check. A small error in length is corrected, while a
// rotation that is already unit must come back unchanged.
TEST_F(ApiBoundaryTest, ARotationWithinRoundingOfUnitIsNormalisedAndAUnitOneKeptAsGiven)
{
	kvBodyDef def = kvDefaultBodyDef();
	// The squared length is 0.36 + 0.8032 * 0.8032, about 1.0051, so the length is off by roughly
	// a quarter of a percent. This has to be accepted, whereas length 2 in the table above is
	// refused.
	def.rotation = kvQuat{ 0.0f, 0.6f, 0.0f, 0.8f * 1.004f };
	kvBodyId tilted = kvCreateBody(m_worldId, &def);
	ASSERT_TRUE(kvBody_IsValid(tilted));
	kvQuat q = kvBody_GetRotation(tilted);
	// The input's squared length missed 1 by about 0.005, so a tolerance of 1e-6 passes only if
	// the rotation was normalised on the way in and not merely let through.
	EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-6f);

	// Normalised beforehand, so it is unit up to float rounding. Normalising it again inside the
	// setter could still change a last bit, and a body whose rotation is read and written back
	// repeatedly would slowly drift.
	kvQuat unit = kvNormalizeQuat(kvQuat{ 0.1f, 0.2f, 0.3f, 0.9f });
	kvBody_SetTransform(tilted, kvVec3{ 1.0f, 2.0f, 3.0f }, unit);
	EXPECT_TRUE(kvQuat_IsEqual(kvBody_GetRotation(tilted), unit)) << "a unit rotation keeps its bits";
}

// Runs each setter and load function with one bad argument and then compares the body's records
// byte for byte, so that a partial write shows up even in fields no getter reports.
TEST_F(ApiBoundaryTest, BodySettersAndLoadsRefuseValuesThatAreNotFinite)
{
	struct Case
	{
		const char* name;
		std::function<void(kvBodyId)> call;
		const char* line;
	};
	// The cases capture these by reference, which works because they live as long as the table.
	// The NaN sits in y and the infinity in x, so a check that looks at only one component misses
	// one of the two.
	const kvVec3 bad = { 0.0f, kNaN, 0.0f };
	const kvVec3 far = { kInf, 0.0f, 0.0f };
	const kvVec3 zero = { 0.0f, 0.0f, 0.0f };
	// Most faults are plainly visible in an argument. The vanishing time step is different: target
	// and step are both finite, but a distance of 1 in 1e-40 needs a speed of 1e40, beyond the
	// float limit of about 3.4e38, so the quotient has to be checked too.
	const Case cases[] = {
		{ "NaN position", [&](kvBodyId b) { kvBody_SetTransform(b, bad, kvQuat_identity); },
		  "kvBody_SetTransform: position is not finite" },
		{ "infinite position", [&](kvBodyId b) { kvBody_SetTransform(b, far, kvQuat_identity); },
		  "kvBody_SetTransform: position is not finite" },
		{ "zero rotation", [&](kvBodyId b) { kvBody_SetTransform(b, zero, kvQuat{ 0.0f, 0.0f, 0.0f, 0.0f }); },
		  "kvBody_SetTransform: rotation is not a unit quaternion" },
		{ "NaN rotation", [&](kvBodyId b) { kvBody_SetTransform(b, zero, kvQuat{ kNaN, 0.0f, 0.0f, 1.0f }); },
		  "kvBody_SetTransform: rotation is not a unit quaternion" },
		{ "NaN target", [&](kvBodyId b) { kvBody_SetTargetTransform(b, kvTransform{ bad, kvQuat_identity }, 0.1f, true); },
		  "kvBody_SetTargetTransform: target is not a finite position and unit rotation" },
		{ "NaN target time step",
		  [&](kvBodyId b) { kvBody_SetTargetTransform(b, kvTransform{ zero, kvQuat_identity }, kNaN, true); },
		  "kvBody_SetTargetTransform: timeStep is not finite" },
		{ "target in a vanishing time step",
		  [&](kvBodyId b) { kvBody_SetTargetTransform(b, kvTransform{ kvVec3{ 1, 1, 0 }, kvQuat_identity }, 1e-40f, true); },
		  "kvBody_SetTargetTransform: the target cannot be reached within a finite speed" },
		{ "NaN velocity", [&](kvBodyId b) { kvBody_SetLinearVelocity(b, bad); },
		  "kvBody_SetLinearVelocity: linearVelocity is not finite" },
		{ "infinite spin", [&](kvBodyId b) { kvBody_SetAngularVelocity(b, far); },
		  "kvBody_SetAngularVelocity: angularVelocity is not finite" },
		{ "NaN velocity scale", [&](kvBodyId b) { kvBody_ScaleVelocities(b, kNaN, zero, 1.0f); },
		  "kvBody_ScaleVelocities: linearVelocity is not finite" },
		{ "infinite velocity delta", [&](kvBodyId b) { kvBody_ScaleVelocities(b, 1.0f, far, 1.0f); },
		  "kvBody_ScaleVelocities: linearVelocity is not finite" },
		{ "infinite spin scale", [&](kvBodyId b) { kvBody_ScaleVelocities(b, 1.0f, zero, kInf); },
		  "kvBody_ScaleVelocities: angularVelocity is not finite" },
		{ "NaN force", [&](kvBodyId b) { kvBody_ApplyForce(b, bad, zero, true); }, "kvBody_ApplyForce: the load is not finite" },
		{ "force at a NaN point", [&](kvBodyId b) { kvBody_ApplyForce(b, kvVec3{ 1.0f, 0.0f, 0.0f }, bad, true); },
		  "kvBody_ApplyForce: the load is not finite" },
		{ "infinite central force", [&](kvBodyId b) { kvBody_ApplyForceToCenter(b, far, true); },
		  "kvBody_ApplyForceToCenter: the load is not finite" },
		{ "NaN torque", [&](kvBodyId b) { kvBody_ApplyTorque(b, bad, true); }, "kvBody_ApplyTorque: the load is not finite" },
		{ "NaN impulse", [&](kvBodyId b) { kvBody_ApplyLinearImpulse(b, bad, zero, true); },
		  "kvBody_ApplyLinearImpulse: the load is not finite" },
		{ "impulse at an infinite point",
		  [&](kvBodyId b) { kvBody_ApplyLinearImpulse(b, kvVec3{ 1.0f, 0.0f, 0.0f }, far, true); },
		  "kvBody_ApplyLinearImpulse: the load is not finite" },
		{ "infinite central impulse", [&](kvBodyId b) { kvBody_ApplyLinearImpulseToCenter(b, far, true); },
		  "kvBody_ApplyLinearImpulseToCenter: the load is not finite" },
		{ "NaN angular impulse", [&](kvBodyId b) { kvBody_ApplyAngularImpulse(b, bad, true); },
		  "kvBody_ApplyAngularImpulse: the load is not finite" },
		{ "NaN mass",
		  [&](kvBodyId b) { kvBody_SetMassData(b, kvMassData{ kNaN, zero, kvMatrix3{ { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } }); },
		  "kvBody_SetMassData: massData is negative or not finite" },
		{ "negative mass",
		  [&](kvBodyId b) { kvBody_SetMassData(b, kvMassData{ -2.0f, zero, kvMatrix3{ { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } }); },
		  "kvBody_SetMassData: massData is negative or not finite" },
		{ "NaN inertia",
		  [&](kvBodyId b) { kvBody_SetMassData(b, kvMassData{ 1.0f, zero, kvMatrix3{ { kNaN, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } }); },
		  "kvBody_SetMassData: massData is negative or not finite" },
		{ "NaN damping", [&](kvBodyId b) { kvBody_SetLinearDamping(b, kNaN); },
		  "kvBody_SetLinearDamping: linearDamping is negative or not finite" },
		{ "negative damping", [&](kvBodyId b) { kvBody_SetLinearDamping(b, -1.0f); },
		  "kvBody_SetLinearDamping: linearDamping is negative or not finite" },
		{ "infinite angular damping", [&](kvBodyId b) { kvBody_SetAngularDamping(b, kInf); },
		  "kvBody_SetAngularDamping: angularDamping is negative or not finite" },
		{ "NaN gravity scale", [&](kvBodyId b) { kvBody_SetGravityScale(b, kNaN); },
		  "kvBody_SetGravityScale: gravityScale is not finite" },
	};
	// The static ball at the origin and the body at 0.95 overlap by 0.05, so the body has a
	// contact while the cases run.
	Ball(kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	// Kept awake, so that every case finds velocities to compare.
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.position = kvVec3{ 0.0f, 0.95f, 0.0f };
	def.enableSleep = false;
	kvBodyId body = kvCreateBody(m_worldId, &def);
	AddSphere(body, 0.5f);
	// Velocities other than zero, because a setter that wrongly cleared or scaled them would go
	// unnoticed on a body at rest.
	kvBody_SetLinearVelocity(body, kvVec3{ 0.5f, 0.0f, 0.0f });
	kvBody_SetAngularVelocity(body, kvVec3{ 0.0f, 1.0f, 0.0f });
	kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	for (const Case& c : cases)
	{
		// Looked up and copied in every round: ExpectUsable steps the world at the end of each
		// case, so a snapshot from an earlier round would no longer match. Copies are needed
		// because a setter works on the records in place.
		const kvBody* record = BodyOf(body);
		const kvBody bodyBefore = *record;
		const kvBodySim simBefore = *kvGetBodySim(m_world, record);
		const kvBodyState stateBefore = *kvGetBodyState(m_world, record);
		// The body has a single sphere, so the box of its first shape is all that the broad-phase
		// knows of it.
		const kvAABB fatBefore = m_world->shapes.data[record->headShapeId].fatAABB;
		// Compared with its own earlier value and not with false, since the last step may have
		// left the proxy buffered. A refused teleport must not add it.
		bool bufferedBefore = kvBroadPhase_IsBuffered(&m_world->broadPhase, m_world->shapes.data[record->headShapeId].proxyKey);
		c.call(body);
		EXPECT_TRUE(OneLineWith(c.line)) << c.name;
		// Fetched again after the call, so the comparison reads the record where it is now and not
		// through a pointer taken before.
		record = BodyOf(body);
		// Comparing bytes needs no list of fields to keep up to date, and it also works where a
		// field holds NaN, which would be unequal to itself in a comparison by value.
		EXPECT_EQ(memcmp(&bodyBefore, record, sizeof(kvBody)), 0) << c.name << ": the body record changed";
		EXPECT_EQ(memcmp(&simBefore, kvGetBodySim(m_world, record), sizeof(kvBodySim)), 0) << c.name << ": the sim changed";
		EXPECT_EQ(memcmp(&stateBefore, kvGetBodyState(m_world, record), sizeof(kvBodyState)), 0)
			<< c.name << ": the velocities changed";
		const kvAABB fatAfter = m_world->shapes.data[record->headShapeId].fatAABB;
		EXPECT_EQ(memcmp(&fatBefore, &fatAfter, sizeof(kvAABB)), 0) << c.name << ": the proxy moved";
		EXPECT_EQ(kvBroadPhase_IsBuffered(&m_world->broadPhase, m_world->shapes.data[record->headShapeId].proxyKey),
				  bufferedBefore)
			<< c.name;
		ExpectUsable(c.name);
	}
}

// Each input is finite here and only their sum is not. The position has to be judged together with
// the extent of the body's shapes, and the refusal must leave both pose and box as they were.
TEST_F(ApiBoundaryTest, ATeleportThatWouldTakeAShapeBeyondTheFloatRangeIsRefused)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_kinematic, kvVec3{ 0.0f, 0.0f, 0.0f });
	AddSphere(body, 1e38f);
	// The handle is put together by hand: index1 counts from one, hence headShapeId + 1, the world
	// comes from the body's handle, and the generation is 1 for the first shape to use its slot.
	kvAABB before = kvShape_GetAABB(kvShapeId{ BodyOf(body)->headShapeId + 1, body.world0, 1 });
	// The sphere would reach x = 3e38 + 1e38 = 4e38, above the float limit of about 3.4e38, so its
	// box would become infinite. The call reports this through its return value as well as the
	// log.
	EXPECT_FALSE(kvBody_SetTransform(body, kvVec3{ 3e38f, 0.0f, 0.0f }, kvQuat_identity));
	EXPECT_TRUE(OneLineWith("kvBody_SetTransform: position takes a shape beyond the float range"));
	EXPECT_EQ(kvBody_GetPosition(body).x, 0.0f);
	kvAABB after = m_world->shapes.data[BodyOf(body)->headShapeId].aabb;
	EXPECT_EQ(memcmp(&before, &after, sizeof(kvAABB)), 0);
	// The same huge sphere can still be moved to 3, which shows that the refusal was about the
	// place it would reach and not about its size.
	EXPECT_TRUE(kvBody_SetTransform(body, kvVec3{ 3.0f, 0.0f, 0.0f }, kvQuat_identity));
	EXPECT_EQ(kvBody_GetPosition(body).x, 3.0f);
}

// Shapes

TEST_F(ApiBoundaryTest, ShapesFromHostileDefinitionsAndGeometryAreRefused)
{
	kvBoxHull box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	// Building the hull from an infinite extent must neither fail nor log, as a line from here
	// would be counted with the first case. The refusal is expected later, from kvCreateHullShape.
	kvBoxHull endlessBox = kvMakeBoxHull(kInf, 0.5f, 0.5f);
	kvMesh* mesh = kvCreateBoxMesh(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	// The first entry is good and the second is bad, so a check that looks only at the start of
	// the table would pass it.
	const kvSurfaceMaterial spoiledMaterials[2] = { kvDefaultSurfaceMaterial(),
													kvSurfaceMaterial{ kNaN, 0.0f, 0.0f, {}, 0, 0 } };
	const kvTransform identity = { kvVec3{ 0.0f, 0.0f, 0.0f }, kvQuat_identity };
	const kvVec3 unit = { 1.0f, 1.0f, 1.0f };

	// Two functions per case let one table cover both kinds of fault: spoilDef damages the
	// definition, create supplies the geometry and picks the function to call. The expected line
	// starts with that function's name.
	struct Case
	{
		const char* name;
		std::function<void(kvShapeDef&)> spoilDef;
		std::function<kvShapeId(kvBodyId, const kvShapeDef*)> create;
		const char* line;
	};
	// Leaves the default definition alone, for cases where only the geometry is at fault.
	auto keep = [](kvShapeDef&) {};
	// Returns the function that will create the shape later. It has to capture by value: radius
	// and center are parameters of this outer lambda and are gone by the time the table is run.
	// The three helpers below work the same way.
	auto sphere = [](float radius, kvVec3 center) {
		return [=](kvBodyId b, const kvShapeDef* d) {
			kvSphere s = { center, radius };
			return kvCreateSphereShape(b, d, &s);
		};
	};
	auto capsule = [](float radius, kvVec3 c1, kvVec3 c2) {
		return [=](kvBodyId b, const kvShapeDef* d) {
			kvCapsule s = { c1, c2, radius };
			return kvCreateCapsuleShape(b, d, &s);
		};
	};
	auto cylinder = [](float radius, kvVec3 c1, kvVec3 c2) {
		return [=](kvBodyId b, const kvShapeDef* d) {
			kvCylinder s = { c1, c2, radius };
			return kvCreateCylinderShape(b, d, &s);
		};
	};
	auto plane = [](kvVec3 normal, float offset) {
		return [=](kvBodyId b, const kvShapeDef* d) {
			kvPlane s = { normal, offset };
			return kvCreatePlaneShape(b, d, &s);
		};
	};
	const kvVec3 o = { 0.0f, 0.0f, 0.0f };
	const kvVec3 x = { 1.0f, 0.0f, 0.0f };
	// Some cases need more than a test of single numbers. The cylinder from -3e38 to 3e38 has
	// finite centres, but its length of 6e38 overflows. The short capsule has equal centres, yet
	// the line must blame its infinite radius.
	const Case cases[] = {
		{ "null definition", keep, [](kvBodyId b, const kvShapeDef*) {
			  // Ignores the definition it is handed and passes null; the sphere is good, so
			  // nothing else can be refused.
			  kvSphere s = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f };
			  return kvCreateSphereShape(b, nullptr, &s);
		  },
		  "kvCreateSphereShape: shapeDef is null" },
		{ "zero-initialised definition", [](kvShapeDef& d) { memset(&d, 0, sizeof(d)); }, sphere(0.5f, o),
		  "kvCreateSphereShape: shapeDef was not made by kvDefaultShapeDef" },
		{ "NaN density", [](kvShapeDef& d) { d.density = kNaN; }, sphere(0.5f, o),
		  "kvCreateSphereShape: shapeDef.density is negative or not finite" },
		{ "negative density", [](kvShapeDef& d) { d.density = -1.0f; }, sphere(0.5f, o),
		  "kvCreateSphereShape: shapeDef.density is negative or not finite" },
		{ "infinite explosion scale", [](kvShapeDef& d) { d.explosionScale = kInf; }, sphere(0.5f, o),
		  "kvCreateSphereShape: shapeDef.explosionScale is not finite" },
		{ "negative friction", [](kvShapeDef& d) { d.material.friction = -0.5f; }, sphere(0.5f, o),
		  "kvCreateSphereShape: shapeDef.material has a negative or non-finite value" },
		{ "NaN tangent speed", [](kvShapeDef& d) { d.material.tangentSpeed.x = kNaN; }, sphere(0.5f, o),
		  "kvCreateSphereShape: shapeDef.material has a negative or non-finite value" },
		{ "NaN entry in the material table",
		  [&](kvShapeDef& d) {
			  // The count has to match the length of the array, as it is all that tells the engine
			  // where the table ends.
			  d.materials = spoiledMaterials;
			  d.materialCount = 2;
		  },
		  sphere(0.5f, o), "kvCreateSphereShape: shapeDef.materials has a negative or non-finite value" },
		{ "sphere of radius 0", keep, sphere(0.0f, o), "kvCreateSphereShape: sphere.radius is not positive and finite" },
		{ "sphere of negative radius", keep, sphere(-1.0f, o), "kvCreateSphereShape: sphere.radius is not positive and finite" },
		{ "sphere of NaN radius", keep, sphere(kNaN, o), "kvCreateSphereShape: sphere.radius is not positive and finite" },
		{ "sphere of infinite radius", keep, sphere(kInf, o),
		  "kvCreateSphereShape: sphere.radius is not positive and finite" },
		{ "sphere at a NaN centre", keep, sphere(0.5f, kvVec3{ kNaN, 0.0f, 0.0f }), "kvCreateSphereShape: sphere.center is not finite" },
		{ "null sphere", keep, [](kvBodyId b, const kvShapeDef* d) { return kvCreateSphereShape(b, d, nullptr); },
		  "kvCreateSphereShape: the geometry is null" },
		{ "capsule of radius 0", keep, capsule(0.0f, o, x), "kvCreateCapsuleShape: capsule.radius is not positive and finite" },
		{ "capsule of negative radius", keep, capsule(-0.5f, o, x),
		  "kvCreateCapsuleShape: capsule.radius is not positive and finite" },
		{ "capsule of NaN radius", keep, capsule(kNaN, o, x), "kvCreateCapsuleShape: capsule.radius is not positive and finite" },
		{ "short capsule of infinite radius", keep, capsule(kInf, o, o),
		  "kvCreateCapsuleShape: capsule.radius is not positive and finite" },
		{ "capsule with an infinite centre", keep, capsule(0.5f, o, kvVec3{ kInf, 0.0f, 0.0f }),
		  "kvCreateCapsuleShape: capsule centers are not finite" },
		{ "null capsule", keep, [](kvBodyId b, const kvShapeDef* d) { return kvCreateCapsuleShape(b, d, nullptr); },
		  "kvCreateCapsuleShape: capsule is null" },
		{ "cylinder of radius 0", keep, cylinder(0.0f, o, x), "kvCreateCylinderShape: cylinder.radius is not positive and finite" },
		{ "cylinder of NaN radius", keep, cylinder(kNaN, o, x),
		  "kvCreateCylinderShape: cylinder.radius is not positive and finite" },
		{ "cylinder with a NaN centre", keep, cylinder(0.5f, kvVec3{ 0.0f, kNaN, 0.0f }, x),
		  "kvCreateCylinderShape: cylinder centers are not finite" },
		{ "cylinder without length", keep, cylinder(0.5f, x, x), "kvCreateCylinderShape: cylinder centers are too close together" },
		{ "cylinder whose length overflows", keep, cylinder(0.5f, kvVec3{ -3e38f, 0.0f, 0.0f }, kvVec3{ 3e38f, 0.0f, 0.0f }),
		  "kvCreateCylinderShape: cylinder centers are too far apart to measure" },
		{ "null cylinder", keep, [](kvBodyId b, const kvShapeDef* d) { return kvCreateCylinderShape(b, d, nullptr); },
		  "kvCreateCylinderShape: the geometry is null" },
		{ "plane without a normal", keep, plane(o, 1.0f), "kvCreatePlaneShape: plane.normal has no direction" },
		{ "plane of NaN offset", keep, plane(x, kNaN), "kvCreatePlaneShape: plane is not finite" },
		{ "plane of infinite normal", keep, plane(kvVec3{ kInf, 0.0f, 0.0f }, 0.0f), "kvCreatePlaneShape: plane is not finite" },
		{ "null plane", keep, [](kvBodyId b, const kvShapeDef* d) { return kvCreatePlaneShape(b, d, nullptr); },
		  "kvCreatePlaneShape: the geometry is null" },
		{ "box hull with an infinite extent", keep,
		  [&](kvBodyId b, const kvShapeDef* d) { return kvCreateHullShape(b, d, &endlessBox.base); },
		  "kvCreateHullShape: hull is not a valid hull block" },
		{ "hull scaled by NaN", keep,
		  [&](kvBodyId b, const kvShapeDef* d) {
			  return kvCreateTransformedHullShape(b, d, &box.base, kvVec3{ 1.0f, kNaN, 1.0f }, identity);
		  },
		  "kvCreateTransformedHullShape: the hull's scale or transform is not finite" },
		{ "hull turned by a zero rotation", keep,
		  [&](kvBodyId b, const kvShapeDef* d) {
			  return kvCreateTransformedHullShape(b, d, &box.base, unit, kvTransform{ o, kvQuat{ 0.0f, 0.0f, 0.0f, 0.0f } });
		  },
		  "kvCreateTransformedHullShape: the hull's scale or transform is not finite" },
		{ "hull scaled beyond the float range", keep,
		  [&](kvBodyId b, const kvShapeDef* d) {
			  // The half extent of 0.5 becomes 1.5e38, which is still a finite float, and so is
			  // the scale itself. A product of two such lengths overflows, however, so the refusal
			  // has to come from building the hull and not from the check of the arguments.
			  return kvCreateTransformedHullShape(b, d, &box.base, kvVec3{ 3e38f, 3e38f, 3e38f }, identity);
		  },
		  "kvCreateTransformedHullShape: the scaled and transformed hull could not be built" },
		{ "mesh scaled by infinity", keep,
		  [&](kvBodyId b, const kvShapeDef* d) { return kvCreateMeshShape(b, d, mesh, kvVec3{ kInf, 1.0f, 1.0f }); },
		  "kvCreateMeshShape: scale is not finite" },
		{ "mesh scaled beyond the float range", keep,
		  [&](kvBodyId b, const kvShapeDef* d) { return kvCreateMeshShape(b, d, mesh, kvVec3{ 3e38f, 3e38f, 3e38f }); },
		  "kvCreateMeshShape: the scaled mesh has a non-finite extent" },
		{ "shape type 9", keep,
		  [&](kvBodyId b, const kvShapeDef* d) {
			  // The geometry is a good sphere, which leaves the type number as the only fault.
			  kvSphere s = { o, 0.5f };
			  return kvCreateShape(b, d, &s, (kvShapeType)9, false, unit, identity);
		  },
		  "kvCreateShape: shapeType is not a shape type" },
		{ "the shape type count", keep,
		  [&](kvBodyId b, const kvShapeDef* d) {
			  // The count is one past the last real type, the value a check with "greater than" in
			  // place of "greater or equal" would let in.
			  kvSphere s = { o, 0.5f };
			  return kvCreateShape(b, d, &s, kvShapeType_count, false, unit, identity);
		  },
		  "kvCreateShape: shapeType is not a shape type" },
	};

	kvBodyId ground = Ball(kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvBodyId body = Ball(kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	// Exact baseline for the dynamic body: a refused shape must not have added its mass, or turned
	// the mass into NaN, before it was rejected.
	float mass = kvBody_GetMass(body);
	// Runs the table on a moving and on a fixed body. The order of checks matters here, because
	// the plane cases must report the plane's own fault on the dynamic body too, and not that a
	// plane needs a static one.
	for (kvBodyId target : { body, ground })
	{
		for (const Case& c : cases)
		{
			kvShapeDef def = kvDefaultShapeDef();
			c.spoilDef(def);
			// Taken per case and not once for the loop, since the step in ExpectUsable may itself
			// change how much memory the world holds.
			int32_t shapeCount = kvWorld_GetCounters(m_worldId).shapeCount;
			int32_t bytes = kvGetByteCount();
			EXPECT_TRUE(KV_IS_NULL(c.create(target, &def))) << c.name;
			EXPECT_TRUE(OneLineWith(c.line)) << c.name;
			EXPECT_EQ(kvWorld_GetCounters(m_worldId).shapeCount, shapeCount) << c.name;
			// The one shape is the sphere that Ball added; the refused one must not be linked to
			// the body.
			EXPECT_EQ(kvBody_GetShapeCount(target), 1) << c.name;
			EXPECT_EQ(kvGetByteCount(), bytes) << c.name;
			EXPECT_EQ(kvBody_GetMass(body), mass) << c.name;
			ExpectUsable(c.name);
		}
	}

	// Finite values that overflow together: a big sphere on a body far out.
	kvBodyId far = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 3e38f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	// At the body's x of 3e38 this sphere would reach 4e38, past the float limit of about 3.4e38.
	// Either value passes on its own, so only a check of the shape at the body's pose finds it.
	kvSphere huge = { kvVec3{ 0.0f, 0.0f, 0.0f }, 1e38f };
	EXPECT_TRUE(KV_IS_NULL(kvCreateSphereShape(far, &def, &huge)));
	EXPECT_TRUE(OneLineWith("kvCreateSphereShape: the shape at the body's pose reaches beyond the float range"));
	EXPECT_TRUE(KV_IS_NULL(kvCreateMeshShape(far, &def, mesh, kvVec3{ 1e38f, 1.0f, 1.0f })));
	EXPECT_TRUE(OneLineWith("kvCreateMeshShape: the shape at the body's pose reaches beyond the float range"));
	ExpectUsable("a body far out");

	// Destroyed here and not left to the fixture, so that the world is gone before the mesh that
	// was handed to it.
	kvDestroyWorld(m_worldId);
	kvDestroyMesh(mesh);
}

// Checks that geometry meant for the ground is refused on both kinds of moving body with a line
// that gives the reason, and then that a static body accepts the same height field and compound.
TEST_F(ApiBoundaryTest, HeightFieldsCompoundsAndPlanesOnMovingBodiesSayWhyTheyAreRefused)
{
	kvHeightField* field = kvCreateGrid(4, 4, false, kvVec3{ 1.0f, 1.0f, 1.0f });
	ASSERT_NE(field, nullptr);
	kvCompoundSphereDef child = { kvSphere{ kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f }, kvDefaultSurfaceMaterial() };
	// Zeroed first, so the child lists that aren't set here have a count of zero.
	kvCompoundDef compoundDef = {};
	compoundDef.spheres = &child;
	compoundDef.sphereCount = 1;
	kvCompound* compound = kvCreateCompound(&compoundDef);
	ASSERT_NE(compound, nullptr);
	kvShapeDef def = kvDefaultShapeDef();

	for (kvBodyType type : { kvBodyType_kinematic, kvBodyType_dynamic })
	{
		kvBodyId body = MakeBody(m_worldId, type, kvVec3{ 0.0f, 3.0f, 0.0f });
		EXPECT_TRUE(KV_IS_NULL(kvCreateHeightFieldShape(body, &def, field)));
		EXPECT_TRUE(OneLineWith("kvCreateHeightFieldShape: a height field needs a static body")) << type;
		EXPECT_TRUE(KV_IS_NULL(kvCreateBakedCompoundShape(body, &def, compound)));
		EXPECT_TRUE(OneLineWith("kvCreateBakedCompoundShape: a compound needs a static body")) << type;
		kvPlane plane = { kvVec3{ 0.0f, 1.0f, 0.0f }, 0.0f };
		EXPECT_TRUE(KV_IS_NULL(kvCreatePlaneShape(body, &def, &plane)));
		EXPECT_TRUE(OneLineWith("kvCreatePlaneShape: a plane needs a static body")) << type;
		// Three refusals in a row must leave the body without any shape.
		EXPECT_EQ(kvBody_GetShapeCount(body), 0);
	}
	// The counterpart: the same height field and compound are accepted here, so the refusals above
	// were due to the body's type and not to the geometry.
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	EXPECT_TRUE(kvShape_IsValid(kvCreateHeightFieldShape(ground, &def, field)));
	EXPECT_TRUE(kvShape_IsValid(kvCreateBakedCompoundShape(ground, &def, compound)));
	ExpectUsable("static ground");

	// The world goes first because its two live shapes were made from these blocks; freeing the
	// blocks earlier could leave the world with dangling pointers.
	kvDestroyWorld(m_worldId);
	kvDestroyCompound(compound);
	kvDestroyHeightField(field);
}

// Builds a good compound, damages one record inside the finished block and offers it to a static
// body. Damage done before kvCreateCompound would test the builder and not the check made when the
// shape is created.
TEST_F(ApiBoundaryTest, CompoundsWithNonFiniteChildrenAreRefused)
{
	kvBoxHull box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	kvCompoundHullDef hullChild = { &box.base, kvTransform{ kvVec3{ 2.0f, 0.0f, 0.0f }, kvQuat_identity },
									kvDefaultSurfaceMaterial() };
	kvCompoundSphereDef sphereChild = { kvSphere{ kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f }, kvDefaultSurfaceMaterial() };
	kvCompoundCapsuleDef capsuleChild = { kvCapsule{ kvVec3{ 0.0f, 1.0f, 0.0f }, kvVec3{ 1.0f, 1.0f, 0.0f }, 0.25f },
										  kvDefaultSurfaceMaterial() };

	// Each case spoils one stored child record of a good compound, as a hostile block would.
	struct Case
	{
		const char* name;
		std::function<void(kvCompound*)> spoil;
		const char* line;
	};
	// The child tables lie in the same block as the compound, at offsets in bytes from its start.
	// Hence the cast to a byte pointer before adding; the caller casts the result to the record
	// type, and with no index added it refers to the first record.
	auto records = [](kvCompound* c, int32_t offset) { return (uint8_t*)c + offset; };
	const Case cases[] = {
		{ "hull child at a NaN position",
		  [&](kvCompound* c) { ((kvCompoundHullRecord*)records(c, c->hullOffset))->transform.p.x = kNaN; },
		  "kvCreateBakedCompoundShape: compound has a hull child that is not finite" },
		{ "hull child with a zero rotation",
		  [&](kvCompound* c) { ((kvCompoundHullRecord*)records(c, c->hullOffset))->transform.q = kvQuat{ 0, 0, 0, 0 }; },
		  "kvCreateBakedCompoundShape: compound has a hull child that is not finite" },
		{ "sphere child of negative radius",
		  [&](kvCompound* c) { ((kvCompoundSphere*)records(c, c->sphereOffset))->sphere.radius = -1.0f; },
		  "kvCreateBakedCompoundShape: compound has a sphere child that is not finite with a positive radius" },
		{ "capsule child at infinity",
		  [&](kvCompound* c) { ((kvCompoundCapsule*)records(c, c->capsuleOffset))->capsule.center2.y = kInf; },
		  "kvCreateBakedCompoundShape: compound has a capsule child that is not finite with a positive radius" },
		{ "material of NaN friction",
		  [&](kvCompound* c) { ((kvSurfaceMaterial*)records(c, c->materialOffset))->friction = kNaN; },
		  "kvCreateBakedCompoundShape: compound has a negative or non-finite material" },
	};
	// One child of each kind, so that every table the cases write to has a first record.
	kvCompoundDef compoundDef = {};
	compoundDef.hulls = &hullChild;
	compoundDef.hullCount = 1;
	compoundDef.spheres = &sphereChild;
	compoundDef.sphereCount = 1;
	compoundDef.capsules = &capsuleChild;
	compoundDef.capsuleCount = 1;
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	for (const Case& c : cases)
	{
		// A new compound for each case, because the damage is written into the block and would
		// otherwise still be there to trigger the wrong message in the next one.
		kvCompound* compound = kvCreateCompound(&compoundDef);
		ASSERT_NE(compound, nullptr);
		c.spoil(compound);
		EXPECT_TRUE(KV_IS_NULL(kvCreateBakedCompoundShape(ground, &def, compound))) << c.name;
		EXPECT_TRUE(OneLineWith(c.line)) << c.name;
		ExpectUsable(c.name);
		// Freed only after the step, so a shape wrongly kept from the refused compound would still
		// have had its data during that step.
		kvDestroyCompound(compound);
	}
	// Control case: the same definition without damage is accepted, so the refusals come from the
	// spoiled records.
	kvCompound* good = kvCreateCompound(&compoundDef);
	kvShapeId shape = kvCreateBakedCompoundShape(ground, &def, good);
	EXPECT_TRUE(kvShape_IsValid(shape));
	kvDestroyWorld(m_worldId);
	kvDestroyCompound(good);
}

// Handles

TEST_F(ApiBoundaryTest, StaleIdsAreRefusedByEveryCallThatChangesSomething)
{
	// Sets up a dead body, a dead shape and a live neighbour. The calls below may report the dead
	// handle but must not reach the neighbour or the freed slots.
	kvBodyId body = Ball(kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeId shape = AddSphere(body, 0.25f);
	kvBodyId other = Ball(kvBodyType_dynamic, kvVec3{ 5.0f, 0.0f, 0.0f });
	// Destroying the body takes its shapes with it, so this one call makes both handles stale.
	kvDestroyBody(body);
	// Definition and sphere are valid, so creating a shape on the dead body can only fail because
	// of the handle.
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f };

	struct Case
	{
		const char* name;
		std::function<void()> call;
		const char* line;
	};
	// Null handles are treated like stale ones and get the same text. The last case passes a null
	// definition as well as a null world: the line must be about the world, so the world is
	// checked before the definition.
	const Case cases[] = {
		{ "destroy body", [&] { kvDestroyBody(body); }, "kvDestroyBody: bodyId is not a live body" },
		{ "teleport", [&] { kvBody_SetTransform(body, kvVec3{ 1, 1, 1 }, kvQuat_identity); },
		  "kvBody_SetTransform: bodyId is not a live body" },
		{ "velocity", [&] { kvBody_SetLinearVelocity(body, kvVec3{ 1, 1, 1 }); },
		  "kvBody_SetLinearVelocity: bodyId is not a live body" },
		{ "velocity scale", [&] { kvBody_ScaleVelocities(body, 0.5f, kvVec3{ 1, 1, 1 }, 0.5f); },
		  "kvBody_ScaleVelocities: bodyId is not a live body" },
		{ "impulse", [&] { kvBody_ApplyLinearImpulseToCenter(body, kvVec3{ 1, 1, 1 }, true); },
		  "kvBody_ApplyLinearImpulseToCenter: bodyId is not a live body" },
		{ "prefetch", [&] { kvBody_Prefetch(body, true); }, "kvBody_Prefetch: bodyId is not a live body" },
		{ "damping", [&] { kvBody_SetLinearDamping(body, 1.0f); }, "kvBody_SetLinearDamping: bodyId is not a live body" },
		{ "shape on a dead body", [&] { kvCreateSphereShape(body, &shapeDef, &sphere); },
		  "kvCreateSphereShape: bodyId is not a live body" },
		{ "destroy shape", [&] { kvDestroyShape(shape, true); }, "kvDestroyShape: shapeId is not a live shape" },
		{ "shape name", [&] { kvShape_SetName(shape, "gone"); }, "kvShape_SetName: shapeId is not a live shape" },
		{ "null body", [&] { kvBody_SetAngularVelocity(kv_nullBodyId, kvVec3{ 1, 0, 0 }); },
		  "kvBody_SetAngularVelocity: bodyId is not a live body" },
		{ "null world", [&] { kvWorld_SetGravity(kv_nullWorldId, kvVec3{ 0, 0, 0 }); },
		  "kvWorld_SetGravity: worldId is not a live world" },
		{ "body in a null world", [&] { kvCreateBody(kv_nullWorldId, nullptr); }, "kvCreateBody: worldId is not a live world" },
	};
	for (const Case& c : cases)
	{
		c.call();
		EXPECT_TRUE(OneLineWith(c.line)) << c.name;
		EXPECT_TRUE(kvBody_IsValid(other)) << c.name;
		// Exact equality holds across the steps because gravity moves the ball only in y, and
		// nothing is near enough to push it sideways.
		EXPECT_EQ(kvBody_GetPosition(other).x, 5.0f) << c.name;
		ExpectUsable(c.name);
	}
}

// Each query gets one bad argument and must return 0 with one line. After the table, the same
// objects are used with good input, where small differences in distance decide between a hit and
// none.
TEST_F(ApiBoundaryTest, ShapeQueriesRefuseStaleShapesAndInputThatIsNotFinite)
{
	kvShapeId target = AddSphere(MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f }), 0.5f);
	// The body stands at y = 5, far from the target, but the query takes its pose as an argument.
	// A hit with the pose at 0.7 therefore shows that the argument is used and not the body's own
	// place.
	kvShapeId query = AddSphere(MakeBody(m_worldId, kvBodyType_kinematic, kvVec3{ 0.0f, 5.0f, 0.0f }), 0.25f);
	kvBodyId gone = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 5.0f, 0.0f, 0.0f });
	kvShapeId stale = AddSphere(gone, 0.25f);
	kvDestroyBody(gone);
	// The centres are 0.7 apart and the radii add up to 0.5 + 0.25 = 0.75, so the spheres overlap
	// by 0.05. The proxy below, a single point with a radius, describes the same sphere.
	const kvTransform near = { kvVec3{ 0.0f, 0.7f, 0.0f }, kvQuat_identity };
	const kvTransform bad = { kvVec3{ kNaN, 0.0f, 0.0f }, kvQuat_identity };
	kvVec3 point = { 0.0f, 0.7f, 0.0f };
	kvShapeProxy proxy = { &point, 1, 0.25f };
	kvVec3 nanPoint = { kNaN, 0.0f, 0.0f };
	kvShapeProxy nanProxy = { &nanPoint, 1, 0.25f };
	// The drum's lower face is at 0.51 and the target's top at 0.5, a gap of 0.01. The calls at
	// the end use 0.015 and 0.005 to land on either side of it.
	const kvCylinder drum = { kvVec3{ 0.0f, 0.51f, 0.0f }, kvVec3{ 0.0f, 0.9f, 0.0f }, 0.25f };
	// Both centres coincide, so the cylinder has no axis; the one after it has an axis but no
	// radius. Each must be refused with its own message.
	const kvCylinder flat = { kvVec3{ 0.0f, 0.6f, 0.0f }, kvVec3{ 0.0f, 0.6f, 0.0f }, 0.25f };
	const kvCylinder thin = { kvVec3{ 0.0f, 0.6f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, 0.0f };
	kvManifold manifolds[2];

	struct Case
	{
		const char* name;
		// The overlap functions are cast to int32_t so that their false fits the same comparison
		// with 0 as the manifold counts.
		std::function<int32_t()> call;
		const char* line;
	};
	const Case cases[] = {
		{ "stale shape", [&] { return kvShape_CollideShape(stale, query, near, 0.01f, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideShape: shapeId is not a live shape" },
		{ "stale query", [&] { return kvShape_CollideShape(target, stale, near, 0.01f, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideShape: queryShapeId is not a live shape" },
		{ "no room", [&] { return kvShape_CollideShape(target, query, near, 0.01f, kvVec3_zero, nullptr, 2); },
		  "kvShape_CollideShape: manifolds is null" },
		{ "negative room", [&] { return kvShape_CollideProxy(target, &proxy, 0.01f, kvVec3_zero, manifolds, -1); },
		  "kvShape_CollideProxy: capacity is negative" },
		{ "origin", [&] { return kvShape_CollideProxy(target, &proxy, 0.01f, kvVec3{ kInf, 0, 0 }, manifolds, 2); },
		  "kvShape_CollideProxy: origin or separation is not finite" },
		{ "separation", [&] { return kvShape_CollideShape(target, query, near, kNaN, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideShape: origin or separation is not finite" },
		{ "transform", [&] { return kvShape_CollideShape(target, query, bad, 0.01f, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideShape: query body transform is not finite" },
		{ "proxy point", [&] { return kvShape_CollideProxy(target, &nanProxy, 0.01f, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideProxy: proxy point or radius is not finite" },
		{ "null proxy", [&] { return kvShape_CollideProxy(target, nullptr, 0.01f, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideProxy: proxy without points" },
		{ "overlap of a stale shape", [&] { return (int32_t)kvShape_OverlapProxy(stale, kvVec3_zero, &proxy); },
		  "kvShape_OverlapProxy: shapeId is not a live shape" },
		{ "overlap far off", [&] { return (int32_t)kvShape_OverlapProxy(target, kvVec3{ kNaN, 0, 0 }, &proxy); },
		  "kvShape_OverlapProxy: origin is not finite" },
		{ "null cylinder", [&] { return kvShape_CollideCylinder(target, nullptr, 0.0f, 0.01f, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideCylinder: cylinder is null" },
		{ "flat cylinder", [&] { return kvShape_CollideCylinder(target, &flat, 0.0f, 0.01f, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideCylinder: cylinder centers are too close together" },
		{ "cylinder rounding", [&] { return kvShape_CollideCylinder(target, &drum, kNaN, 0.01f, kvVec3_zero, manifolds, 2); },
		  "kvShape_CollideCylinder: radius is negative or not finite" },
		{ "cylinder overlap of a stale shape", [&] { return (int32_t)kvShape_OverlapCylinder(stale, kvVec3_zero, &drum, 0.0f); },
		  "kvShape_OverlapCylinder: shapeId is not a live shape" },
		{ "cylinder of no width", [&] { return (int32_t)kvShape_OverlapCylinder(target, kvVec3_zero, &thin, 0.0f); },
		  "kvShape_OverlapCylinder: cylinder.radius is not positive and finite" },
		{ "negative cylinder rounding", [&] { return (int32_t)kvShape_OverlapCylinder(target, kvVec3_zero, &drum, -1.0f); },
		  "kvShape_OverlapCylinder: radius is negative or not finite" },
		{ "cylinder far off", [&] { return (int32_t)kvShape_OverlapCylinder(target, kvVec3{ kNaN, 0, 0 }, &drum, 0.0f); },
		  "kvShape_OverlapCylinder: origin is not finite" },
	};
	for (const Case& c : cases)
	{
		// The call itself runs here, before the log is looked at, and a refusal has to read as
		// "nothing found" to a caller who ignores the log.
		EXPECT_EQ(c.call(), 0) << c.name;
		EXPECT_TRUE(OneLineWith(c.line)) << c.name;
	}
	// No room asked for is no error; the same calls with good input find the overlap.
	EXPECT_EQ(kvShape_CollideShape(target, query, near, 0.01f, kvVec3_zero, manifolds, 0), 0);
	EXPECT_EQ(kvShape_CollideShape(target, query, near, 0.01f, kvVec3_zero, manifolds, 2), 1);
	EXPECT_EQ(kvShape_CollideProxy(target, &proxy, 0.01f, kvVec3_zero, manifolds, 2), 1);
	EXPECT_TRUE(kvShape_OverlapProxy(target, kvVec3_zero, &proxy));
	// The origin is added to the proxy's point: 0.7 + 0.1 = 0.8 is more than 0.75, so the overlap
	// is gone. Were it subtracted, the distance would be 0.6 and the spheres would still overlap.
	EXPECT_FALSE(kvShape_OverlapProxy(target, kvVec3{ 0.0f, 0.1f, 0.0f }, &proxy));
	// A separation of 0.015 covers the gap of 0.01 and gives a manifold, while 0.005 on the next
	// line doesn't.
	EXPECT_EQ(kvShape_CollideCylinder(target, &drum, 0.0f, 0.015f, kvVec3_zero, manifolds, 2), 1);
	EXPECT_EQ(kvShape_CollideCylinder(target, &drum, 0.0f, 0.005f, kvVec3_zero, manifolds, 2), 0);
	// Here the drum's own rounding closes the gap: 0.015 reaches the sphere and 0.005 falls short.
	EXPECT_TRUE(kvShape_OverlapCylinder(target, kvVec3_zero, &drum, 0.015f));
	EXPECT_FALSE(kvShape_OverlapCylinder(target, kvVec3_zero, &drum, 0.005f));
	ExpectUsable("contact queries");
}

// Derives from KelvoTest and makes its own worlds, because the test has to decide when a slot is
// freed and taken again. It installs no log hook until it needs one.
class WorldSlotReuseTest : public KelvoTest
{
};

// Destroys and rebuilds one scene eight times and asks after each round whether any handle from an
// earlier world is still taken as valid.
TEST_F(WorldSlotReuseTest, IdsOfADestroyedWorldNeverResolveInTheNextWorldOfItsSlot)
{
	// Build the same scene in each new world of one slot: every record index and record generation
	// repeats, so only the world field can tell the ids apart.
	struct Scene
	{
		kvWorldId world;
		kvBodyId body;
		kvShapeId shape;
		kvContactId contact;
		kvJointId joint;
	};
	// Has to do the same things in the same order each time, since the test depends on records
	// landing at the same indices with the same generations.
	auto build = []() {
		Scene scene = {};
		kvWorldDef def = kvDefaultWorldDef();
		scene.world = kvCreateWorld(&def);
		kvBodyId a = MakeBody(scene.world, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
		kvBodyId b = MakeBody(scene.world, kvBodyType_dynamic, kvVec3{ 0.9f, 0.0f, 0.0f });
		scene.shape = AddSphere(a, 0.5f);
		AddSphere(b, 0.5f);
		kvWorld_SetGravity(scene.world, kvVec3{ 0.0f, 0.0f, 0.0f });
		// The spheres overlap by 0.1, so one step is enough to create the contact whose handle is
		// read next. Gravity is off, which leaves that contact as the only thing acting on the
		// pair.
		kvWorld_Step(scene.world, 1.0f / 60.0f, 4);
		kvContactData data = {};
		EXPECT_EQ(kvBody_GetContactData(a, &data, 1), 1);
		scene.contact = data.contactId;
		// Added once the contact has been read, so the joint can have no say in whether the
		// contact exists.
		int32_t joint = AddTestJoint(scene.world, a, b, true);
		EXPECT_EQ(kvBody_GetJoints(a, &scene.joint, 1), 1);
		// The handle's index counts from one: a joint stored at index 0 has index1 equal to 1.
		EXPECT_EQ(scene.joint.index1, joint + 1);
		scene.body = a;
		return scene;
	};

	std::vector<Scene> old;
	Scene current = build();
	// All earlier scenes are kept and tested again, not just the latest. A world generation that
	// merely switched between two values would pass against the last round but bring back the
	// handles from two rounds ago.
	for (int32_t round = 0; round < 8; ++round)
	{
		old.push_back(current);
		kvDestroyWorld(current.world);
		current = build();
		// Preconditions for the checks below. If the slot, the body's index or its generation had
		// changed, the old handles would be invalid for that reason and the test would prove
		// nothing about the world field; hence ASSERT.
		ASSERT_EQ(current.world.index1, old[0].world.index1) << "the slot is reused";
		ASSERT_EQ(current.body.index1, old.back().body.index1);
		ASSERT_EQ(current.body.generation, old.back().body.generation);
		for (const Scene& s : old)
		{
			EXPECT_FALSE(kvWorld_IsValid(s.world)) << round;
			EXPECT_FALSE(kvBody_IsValid(s.body)) << round;
			EXPECT_FALSE(kvShape_IsValid(s.shape)) << round;
			EXPECT_FALSE(kvContact_IsValid(s.contact)) << round;
			EXPECT_FALSE(kvJoint_IsValid(s.joint)) << round;
		}
		// The other half of the rule: the new handles have to work, or a check that refuses
		// everything would pass.
		EXPECT_TRUE(kvBody_IsValid(current.body) && kvShape_IsValid(current.shape) &&
					kvContact_IsValid(current.contact) && kvJoint_IsValid(current.joint))
			<< round;
		// The way back from a body or shape handle must give the current world's generation as
		// well as its slot, or the result would name one of the destroyed worlds.
		kvWorldId bodyWorld = kvBody_GetWorld(current.body);
		kvWorldId shapeWorld = kvShape_GetWorld(current.shape);
		EXPECT_TRUE(bodyWorld.index1 == current.world.index1 && bodyWorld.generation == current.world.generation);
		EXPECT_TRUE(shapeWorld.index1 == current.world.index1 && shapeWorld.generation == current.world.generation);
	}

	// An old id moves nothing in the world that holds its slot now.
	g_lines.clear();
	// Installed only now, so that just the teleport below can add lines.
	kvSetLogFcn(CaptureLine);
	kvVec3 before = kvBody_GetPosition(current.body);
	// This handle matches the live body in index and generation, so only the world field keeps the
	// call from moving that body to x = 50.
	kvBody_SetTransform(old.back().body, kvVec3{ 50.0f, 0.0f, 0.0f }, kvQuat_identity);
	EXPECT_TRUE(OneLineWith("kvBody_SetTransform: bodyId is not a live body"));
	kvSetLogFcn(nullptr);
	// Exact equality is right here, as no step runs between the two readings.
	EXPECT_TRUE(kvVec3_IsEqual(kvBody_GetPosition(current.body), before));
	kvDestroyWorld(current.world);
}

// Core hooks

class CoreHookTest : public KelvoTest
{
};

// Covers two process-wide settings, the log hook and the length scale. Both outlive a test, so the
// hook is handed back at the end and the scale must never have changed.
TEST_F(CoreHookTest, ANullLogHookRestoresTheDefaultPrinterAndABadLengthScaleIsRefused)
{
	// A hook is set first so that null has something to replace; clearing a hook that was never
	// set would not show that it is removed.
	kvSetLogFcn(CaptureLine);
	kvSetLogFcn(nullptr);
	EXPECT_EQ(kvLogHandler, kvDefaultLogFcn);
	// Actually logs through the restored handler, so a null pointer left in place would crash here
	// and not in some later test.
	kvLog("a line after the hook was cleared");

	g_lines.clear();
	kvSetLogFcn(CaptureLine);
	// Read and not assumed, so the test doesn't depend on the default scale.
	float units = kvGetLengthUnitsPerMeter();
	for (float bad : { 0.0f, -1.0f, kNaN, kInf })
	{
		// The length scale is a divisor or factor for lengths, so zero, negative and non-finite
		// values are all turned away, each with one line, and the old scale stays exactly as it
		// was.
		kvSetLengthUnitsPerMeter(bad);
		EXPECT_TRUE(OneLineWith("kvSetLengthUnitsPerMeter: lengthUnits is not positive and finite")) << bad;
		EXPECT_EQ(kvGetLengthUnitsPerMeter(), units);
	}
	kvSetLogFcn(nullptr);
}
