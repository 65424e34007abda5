// Explosions push dynamic bodies radially by the area they present, falling off with distance;
// wind drags shapes along the relative air velocity and lifts them across it.
#include "world_checker.h"

#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace kvtest;

namespace
{

const float kPi = 3.1415927f;

// Takes the shape definition from the caller, so a test can set fields such as the explosion scale
// or the filter first.
kvShapeId AddShape(kvBodyId bodyId, const kvShapeDef& def, const kvSphere& sphere)
{
	return kvCreateSphereShape(bodyId, &def, &sphere);
}

// Impulse of a body at rest: its mass times the velocity it picked up.
kvVec3 ImpulseOf(kvBodyId bodyId)
{
	// Impulse is change of momentum, so this holds only if the velocity was zero before the blast.
	// A test that fires several blasts at one body must clear its velocity in between.
	return kvMulSV(kvBody_GetMass(bodyId), kvBody_GetLinearVelocity(bodyId));
}

::testing::AssertionResult Near(kvVec3 a, kvVec3 b, float tolerance)
{
	// The tolerance bounds the length of the difference, not each component. A NaN in either
	// vector makes the comparison false and so ends in the failure below.
	if (kvDistance(a, b) <= tolerance)
	{
		return ::testing::AssertionSuccess();
	}
	return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") is not within " << tolerance
										 << " of (" << b.x << ", " << b.y << ", " << b.z << ")";
}

} // namespace

// The blast changes velocities at once, so these tests read them without stepping the world and
// gravity has no chance to act. The one test that does step switches gravity off first.
class ExplosionTest : public KelvoWorldTest
{
protected:
	// With awake false the ball starts asleep, which lets a test tell whether the blast woke it.
	kvBodyId Ball(kvVec3 position, float radius = 1.0f, bool awake = true)
	{
		kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, position, awake);
		AddSphere(bodyId, radius);
		return bodyId;
	}

	// Starts from the default definition, so the mask keeps every bit unless a test clears some.
	// At the default 10 per unit area, a sphere of radius 1 at full strength receives 10 * pi,
	// about 31.4.
	kvExplosionDef Blast(kvVec3 position, float radius, float falloff, float impulsePerArea = 10.0f)
	{
		kvExplosionDef def = kvDefaultExplosionDef();
		def.position = position;
		def.radius = radius;
		def.falloff = falloff;
		def.impulsePerArea = impulsePerArea;
		return def;
	}
};

TEST_F(ExplosionTest, PushesBodiesRadiallyOutwardByTheirArea)
{
	kvVec3 centre = { 1.0f, 2.0f, 3.0f };
	// Each direction has unit length, so each centre lies exactly 4 from the blast. The surfaces
	// are then 3 away, or 3.5 for the small ball, all within the radius of 5, and distance plays
	// no part in the result.
	kvVec3 directions[] = { { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, 0, -1 }, { 0.6f, 0.0f, 0.8f } };
	kvBodyId balls[5];
	for (int i = 0; i < 5; ++i)
	{
		// The last ball has half the radius and so a quarter of the disc: about 7.85 instead of
		// 31.4. A push that ignored area would fail on it.
		balls[i] = Ball(kvMulAdd(centre, 4.0f, directions[i]), i == 4 ? 0.5f : 1.0f);
	}
	kvExplosionDef def = Blast(centre, 5.0f, 0.0f);
	kvWorld_Explode(m_worldId, &def);

	for (int i = 0; i < 5; ++i)
	{
		float radius = i == 4 ? 0.5f : 1.0f;
		// Full strength: impulse per area times the disc the sphere shows, pointing away.
		kvVec3 expected = kvMulSV(10.0f * kPi * radius * radius, directions[i]);
		EXPECT_TRUE(Near(ImpulseOf(balls[i]), expected, 1e-3f * kvLength(expected))) << "ball " << i;
		// A push through the centre has no lever arm, so no spin may appear.
		EXPECT_LT(kvLength(kvBody_GetAngularVelocity(balls[i])), 1e-4f) << "ball " << i << " pushed through its centre";
	}
}

TEST_F(ExplosionTest, ImpulseFallsOffLinearlyBeyondTheRadius)
{
	struct Case
	{
		const char* name;
		float centreDistance;
		float scale;
	};
	// Radius 1, falloff 2, sphere radius 1: the surface lies one less than the centre distance away.
	Case cases[] = {
		{ "surface at the radius", 2.0f, 1.0f },
		{ "inside the radius", 1.5f, 1.0f },
		{ "halfway through the falloff", 3.0f, 0.5f },
		{ "three quarters through", 3.5f, 0.25f },
		{ "beyond the reach", 4.5f, 0.0f },
	};
	// Example: centre distance 3 puts the surface at 2, which is 1 past the radius in a falloff of
	// 2, so 1 - 1/2 = 0.5 remains. At 3.5 it is 1 - 1.5/2 = 0.25. At 4.5 the surface is 3.5 away,
	// past the total reach of 3.
	for (const Case& c : cases)
	{
		kvBodyId ball = Ball(kvVec3{ 0.0f, c.centreDistance, 0.0f });
		kvExplosionDef def = Blast(kvVec3_zero, 1.0f, 2.0f);
		kvWorld_Explode(m_worldId, &def);
		kvVec3 expected = { 0.0f, 10.0f * kPi * c.scale, 0.0f };
		EXPECT_TRUE(Near(ImpulseOf(ball), expected, 1e-3f)) << c.name;
		// Each case needs a ball at rest and alone in the world, so this one goes before the next
		// is made.
		kvDestroyBody(ball);
	}
}

TEST_F(ExplosionTest, PassesOverWhatItMustNotPush)
{
	kvBodyId staticBody = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 2.0f, 0.0f, 0.0f });
	AddSphere(staticBody, 1.0f);
	kvBodyId kinematic = MakeBody(m_worldId, kvBodyType_kinematic, kvVec3{ -2.0f, 0.0f, 0.0f });
	AddSphere(kinematic, 1.0f);
	// The reach is 3 + 1 = 4 and this surface is 8 away. The other bodies here have their surfaces
	// 1 away, so distance cannot be what spares them.
	kvBodyId far = Ball(kvVec3{ 0.0f, 0.0f, 9.0f }, 1.0f, false);

	kvShapeDef shielded = kvDefaultShapeDef();
	shielded.explosionScale = 0.0f;
	kvBodyId shieldedBody = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 2.0f, 0.0f }, false);
	AddShape(shieldedBody, shielded, kvSphere{ kvVec3_zero, 1.0f });

	kvShapeDef masked = kvDefaultShapeDef();
	// This is the one bit that the blast's mask leaves out below.
	masked.filter.categoryBits = 0x4;
	kvBodyId maskedBody = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, -2.0f, 0.0f });
	AddShape(maskedBody, masked, kvSphere{ kvVec3_zero, 1.0f });

	// The control: without a body that does move, the checks would also pass for a blast that did
	// nothing.
	kvBodyId pushed = Ball(kvVec3{ 0.0f, 0.0f, -2.0f });

	kvExplosionDef def = Blast(kvVec3_zero, 3.0f, 1.0f);
	def.maskBits = ~0x4ull;
	kvWorld_Explode(m_worldId, &def);

	struct Case
	{
		const char* name;
		kvBodyId id;
	} untouched[] = { { "static", staticBody }, { "kinematic", kinematic }, { "beyond reach", far },
					  { "explosion scale 0", shieldedBody }, { "masked out", maskedBody } };
	for (const Case& c : untouched)
	{
		// Compared with exact zero, since a body passed over must not have its velocity changed
		// even slightly.
		EXPECT_EQ(kvLength(kvBody_GetLinearVelocity(c.id)), 0.0f) << c.name;
	}
	EXPECT_FALSE(kvBody_IsAwake(far)) << "a body out of reach is not woken";
	EXPECT_FALSE(kvBody_IsAwake(shieldedBody)) << "a shape with explosion scale 0 is not woken";
	EXPECT_LT(kvBody_GetLinearVelocity(pushed).z, 0.0f);
}

TEST_F(ExplosionTest, WakesASleepingSetWhole)
{
	kvBodyId a = Ball(kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId b = Ball(kvVec3{ 2.0f, 0.0f, 0.0f });
	// The joint ties the two together, so that they fall asleep as one set.
	AddTestJoint(m_worldId, a, b, false);
	kvWorld_EnableSleeping(m_worldId, true);
	// Nothing holds the bodies up, so under gravity they would keep falling and not come to rest.
	kvWorld_SetGravity(m_worldId, kvVec3_zero);
	// Waits at most 120 steps, two seconds of simulated time, and stops as soon as the first body
	// sleeps. The assertions after it catch a run that timed out.
	for (int i = 0; i < 120 && kvBody_IsAwake(a); ++i)
	{
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	}
	ASSERT_FALSE(kvBody_IsAwake(a));
	ASSERT_FALSE(kvBody_IsAwake(b));

	// The near side of a is at x = -1, exactly 2 from the blast and so just in reach at full
	// strength. The near side of b is at x = 1, 4 away, so b can wake only through a.
	kvExplosionDef def = Blast(kvVec3{ -3.0f, 0.0f, 0.0f }, 2.0f, 0.0f);
	kvWorld_Explode(m_worldId, &def);
	EXPECT_TRUE(kvBody_IsAwake(a));
	EXPECT_TRUE(kvBody_IsAwake(b)) << "the rest of the sleeping set wakes with it";
	EXPECT_GT(kvBody_GetLinearVelocity(a).x, 0.0f);
	EXPECT_EQ(kvLength(kvBody_GetLinearVelocity(b)), 0.0f);
}

TEST_F(ExplosionTest, APointInsideAHullPushesThroughItsCentroid)
{
	// The arguments are half extents: each face is 2 by 2, which gives the area of 4 checked
	// below.
	kvBoxHull box = kvMakeBoxHull(1.0f, 1.0f, 1.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvBodyDef bodyDef = kvDefaultBodyDef();
	bodyDef.type = kvBodyType_dynamic;
	bodyDef.position = kvVec3{ 5.0f, 0.0f, 0.0f };
	// A quarter turn about z: the body's x axis points along world y.
	bodyDef.rotation = kvQuat{ 0.0f, 0.0f, sqrtf(0.5f), sqrtf(0.5f) };
	kvBodyId bodyId = kvCreateBody(m_worldId, &bodyDef);
	kvCreateHullShape(bodyId, &def, &box.base);

	// A point at x = 5.5 lies inside the box, which spans 4 to 6, and pushes from there towards
	// the centroid, along -x. A point on the centroid gives no direction, and the push is then
	// expected along the body's own x axis. The quarter turn makes that world y, so it can't be
	// mistaken for world x.
	struct Case
	{
		const char* name;
		kvVec3 point;
		kvVec3 direction;
	} cases[] = {
		{ "off the centroid", { 5.5f, 0.0f, 0.0f }, { -1.0f, 0.0f, 0.0f } },
		{ "at the centroid", { 5.0f, 0.0f, 0.0f }, { 0.0f, 1.0f, 0.0f } },
	};
	for (const Case& c : cases)
	{
		// Without this reset the second case would add to the velocity left by the first, and the
		// impulse check assumes a start at rest. The position needs no reset because the world is
		// not stepped.
		kvBody_SetLinearVelocity(bodyId, kvVec3_zero);
		kvBody_SetAngularVelocity(bodyId, kvVec3_zero);
		kvExplosionDef blast = Blast(c.point, 0.1f, 0.0f);
		kvWorld_Explode(m_worldId, &blast);
		kvVec3 v = kvBody_GetLinearVelocity(bodyId);
		// Stops the test here if nothing moved, since a zero vector has no direction to normalize.
		ASSERT_GT(kvLength(v), 0.0f) << c.name;
		EXPECT_TRUE(Near(kvNormalize(v), c.direction, 1e-4f)) << c.name;
		// Face-on, the box shows one face of area 4.
		EXPECT_NEAR(kvLength(ImpulseOf(bodyId)), 40.0f, 1e-2f) << c.name;
	}
}

TEST_F(ExplosionTest, DefaultBlastTouchesOnlyWhatHoldsItsPointAndMovesNothing)
{
	kvBodyId holder = Ball(kvVec3_zero, 1.0f, false);
	kvBodyId near = Ball(kvVec3{ 2.5f, 0.0f, 0.0f }, 1.0f, false);
	// Used as it comes, the blast still wakes the ball that contains its point but gives it no
	// velocity. The other ball's surface is 1.5 away and it sleeps on.
	kvExplosionDef def = kvDefaultExplosionDef();
	EXPECT_EQ(def.maskBits, UINT64_MAX);
	kvWorld_Explode(m_worldId, &def);
	EXPECT_TRUE(kvBody_IsAwake(holder));
	EXPECT_EQ(kvLength(kvBody_GetLinearVelocity(holder)), 0.0f);
	EXPECT_FALSE(kvBody_IsAwake(near));
}

TEST_F(ExplosionTest, AMeshOnADynamicBodyIsPassedOver)
{
	kvMesh* mesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.5f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	kvShapeId meshShape = kvCreateMeshShape(bodyId, &def, mesh, kvVec3_one);
	AddSphere(bodyId, 0.5f);
	// The sphere's surface is 1 away, inside the radius of 2, so it gets full strength: 10 * pi *
	// 0.25, about 7.85.
	kvExplosionDef blast = Blast(kvVec3_zero, 2.0f, 0.0f);
	kvWorld_Explode(m_worldId, &blast);
	// Creating a mesh shape on a dynamic body may yield a null id, and the impulse is then not
	// checked.
	if (KV_IS_NON_NULL(meshShape))
	{
		// Only the sphere pushes: one disc of radius 0.5.
		EXPECT_NEAR(kvLength(ImpulseOf(bodyId)), 10.0f * kPi * 0.25f, 1e-3f);
	}
	// The body and its mesh shape go before the mesh that the shape was made from.
	kvDestroyBody(bodyId);
	kvDestroyMesh(mesh);
}

TEST_F(ExplosionTest, BadInputIsRefusedWithOneLine)
{
	// The surface is 1 from the origin, well inside the blast radius of 3, so a blast that was not
	// refused would move this ball.
	kvBodyId ball = Ball(kvVec3{ 0.0f, 2.0f, 0.0f });
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	kvWorldId stale = m_worldId;
	stale.generation += 1;
	// Each case spoils one thing in an otherwise valid call, and the text must appear in the
	// logged line. In the overflow case both 3e38 values are finite, but their sum passes the
	// float maximum of about 3.4e38 and becomes infinite.
	struct Case
	{
		const char* name;
		std::function<void(kvExplosionDef*)> spoil;
		kvWorldId worldId;
		bool nullDef;
		const char* text;
	} cases[] = {
		{ "stale world", [](kvExplosionDef*) {}, stale, false, "worldId" },
		{ "null definition", [](kvExplosionDef*) {}, m_worldId, true, "def is null" },
		{ "NaN position", [&](kvExplosionDef* d) { d->position.y = nan; }, m_worldId, false, "position" },
		{ "infinite impulse", [&](kvExplosionDef* d) { d->impulsePerArea = inf; }, m_worldId, false, "impulsePerArea" },
		{ "negative radius", [](kvExplosionDef* d) { d->radius = -1.0f; }, m_worldId, false, "radius" },
		{ "NaN falloff", [&](kvExplosionDef* d) { d->falloff = nan; }, m_worldId, false, "falloff" },
		{ "overflowing reach", [](kvExplosionDef* d) { d->radius = d->falloff = 3e38f; }, m_worldId, false, "radius" },
	};
	for (const Case& c : cases)
	{
		// Built anew for each case, so one case's bad value does not carry over to the next.
		kvExplosionDef def = Blast(kvVec3_zero, 3.0f, 0.0f);
		c.spoil(&def);
		LogCapture log;
		kvWorld_Explode(c.worldId, c.nullDef ? nullptr : &def);
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << c.name;
		EXPECT_NE(LogCapture::Last().find(c.text), std::string::npos) << c.name << ": " << LogCapture::Last();
		EXPECT_EQ(kvLength(kvBody_GetLinearVelocity(ball)), 0.0f) << c.name;
	}

	// Inside a step's callbacks the world is locked: nothing happens, quietly.
	LogCapture log;
	kvExplosionDef def = Blast(kvVec3_zero, 3.0f, 0.0f);
	// Sets the lock by hand in place of running a step. Unlike bad arguments, a locked world must
	// log nothing.
	m_world->locked = true;
	kvWorld_Explode(m_worldId, &def);
	m_world->locked = false;
	EXPECT_TRUE(LogCapture::Lines().empty());
	EXPECT_EQ(kvLength(kvBody_GetLinearVelocity(ball)), 0.0f);
}

// Wind

class WindTest : public KelvoWorldTest
{
protected:
	void SetUp() override
	{
		// The base set-up comes first because the next lines need its world.
		KelvoWorldTest::SetUp();
		kvWorld_SetGravity(m_worldId, kvVec3_zero);
		// Converts a density per cubic metre to one per cubic length unit. With 100 units to the
		// metre, a cubic metre holds 100^3 of them, so the value is divided by a million.
		m_density = 1.225f / powf(kvGetLengthUnitsPerMeter(), 3.0f);
	}

	// Gives access to the force and torque that wind has built up, which do not show in the
	// velocity until a step.
	kvBodySim* Sim(kvBodyId bodyId)
	{
		return kvGetBodySim(m_world, BodyOf(bodyId));
	}

	// The axis runs between the centres of the end caps, so the whole capsule is longer by twice
	// the radius. It is centred on the body origin.
	kvShapeId Capsule(kvBodyId bodyId, kvVec3 axis, float radius)
	{
		kvShapeDef def = kvDefaultShapeDef();
		kvCapsule capsule = { kvMulSV(-0.5f, axis), kvMulSV(0.5f, axis), radius };
		return kvCreateCapsuleShape(bodyId, &def, &capsule);
	}

	// Dynamic pressure times area.
	float Drag(float speed, float area) const
	{
		return 0.5f * m_density * speed * speed * area;
	}

	float m_density = 0.0f;
};

TEST_F(WindTest, DragsASphereAlongTheWind)
{
	kvBodyId ball = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3_zero);
	kvShapeId shape = AddSphere(ball, 0.5f);
	float full = Drag(10.0f, kPi * 0.25f);
	// Drag grows with the square of speed: a limit of 5 halves the relative speed of 10 and leaves
	// a quarter of the force. A negative limit must give no force at all.
	struct Case
	{
		const char* name;
		float maxSpeed;
		float force;
	} cases[] = {
		{ "free", 1000.0f, full },
		{ "held to half the speed", 5.0f, 0.25f * full },
		{ "negative speed limit", -5.0f, 0.0f },
	};
	for (const Case& c : cases)
	{
		// The force stays in the sim until a step uses it, so it is cleared to let each case
		// measure its own call.
		Sim(ball)->force = kvVec3_zero;
		kvShape_ApplyWind(shape, kvVec3{ 10.0f, 0.0f, 0.0f }, 1.0f, 0.0f, c.maxSpeed, true);
		EXPECT_TRUE(Near(Sim(ball)->force, kvVec3{ c.force, 0.0f, 0.0f }, 1e-5f)) << c.name;
		EXPECT_TRUE(Near(Sim(ball)->torque, kvVec3_zero, 1e-6f)) << c.name;
	}

	// Stepped, the force moves the ball downwind.
	Sim(ball)->force = kvVec3_zero;
	// The wind is applied again before each step because a force lasts for one step only. Ten
	// steps of 1/60 make the 10/60 seconds in the expected speed.
	for (int i = 0; i < 10; ++i)
	{
		kvShape_ApplyWind(shape, kvVec3{ 10.0f, 0.0f, 0.0f }, 1.0f, 0.0f, 1000.0f, true);
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	}
	kvVec3 v = kvBody_GetLinearVelocity(ball);
	// Slow against the wind, so the drag stays near its value at rest: v = F t / m.
	EXPECT_NEAR(v.x, full * (10.0f / 60.0f) / kvBody_GetMass(ball), 0.02f * v.x);
	EXPECT_NEAR(v.y, 0.0f, 1e-6f);
	EXPECT_NEAR(v.z, 0.0f, 1e-6f);
}

TEST_F(WindTest, AMovingSphereInStillAirIsDraggedOnlyWithDrag)
{
	kvBodyId ball = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3_zero);
	kvShapeId shape = AddSphere(ball, 0.5f);
	kvBody_SetLinearVelocity(ball, kvVec3{ 0.0f, 0.0f, 4.0f });
	// Runs first, while the force is still zero: with a drag of 0 the motion alone must add
	// nothing.
	kvShape_ApplyWind(shape, kvVec3_zero, 0.0f, 0.0f, 100.0f, true);
	EXPECT_EQ(kvLength(Sim(ball)->force), 0.0f);
	// In still air the relative wind is the body's velocity reversed, here 4 along -z, so the drag
	// opposes the motion.
	kvShape_ApplyWind(shape, kvVec3_zero, 1.0f, 0.0f, 100.0f, true);
	EXPECT_TRUE(Near(Sim(ball)->force, kvVec3{ 0.0f, 0.0f, -Drag(4.0f, kPi * 0.25f) }, 1e-5f));
}

TEST_F(WindTest, CapsulesShowTheirSilhouetteAndLiftWhenTilted)
{
	const float r = 0.25f, length = 2.0f;
	kvVec3 wind = { 8.0f, 0.0f, 0.0f };
	float s = sqrtf(0.5f);
	// End-on, the silhouette is one disc, about 0.196. Side-on, it gains a 0.5 by 2 rectangle,
	// 1.196 in all. At 45 degrees the rectangle shrinks by sqrt(0.5), giving about 0.903. Only the
	// tilted capsule is lopsided to the wind, so only it lifts.
	struct Case
	{
		const char* name;
		kvVec3 axis;
		float area;
		bool lifts;
	} cases[] = {
		{ "along the wind", { length, 0.0f, 0.0f }, kPi * r * r, false },
		{ "across the wind", { 0.0f, length, 0.0f }, 2.0f * r * length + kPi * r * r, false },
		{ "at 45 degrees", { s * length, s * length, 0.0f }, 2.0f * r * length * s + kPi * r * r, true },
	};
	for (const Case& c : cases)
	{
		kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3_zero);
		kvShapeId shape = Capsule(bodyId, c.axis, r);
		kvShape_ApplyWind(shape, wind, 1.0f, 1.0f, 100.0f, true);
		kvVec3 f = Sim(bodyId)->force;
		// Lift acts across the wind, so the x component is drag alone even with a lift of 1.
		EXPECT_NEAR(f.x, Drag(8.0f, c.area), 1e-4f) << c.name;
		if (c.lifts)
		{
			EXPECT_GT(std::fabs(f.y), 0.1f * f.x) << c.name << ": lift across the wind";
		}
		else
		{
			EXPECT_NEAR(f.y, 0.0f, 1e-5f) << c.name;
		}
		EXPECT_NEAR(f.z, 0.0f, 1e-5f) << c.name;
		kvDestroyBody(bodyId);
	}
}

TEST_F(WindTest, AHullIsPushedOnlyOnTheFacesTurnedIntoTheWind)
{
	// Three different half extents give faces of area 6, 3 and 2, so picking the wrong face would
	// show up in the force.
	kvBoxHull box = kvMakeBoxHull(0.5f, 1.0f, 1.5f);
	kvShapeDef def = kvDefaultShapeDef();
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3_zero);
	kvShapeId shape = kvCreateHullShape(bodyId, &def, &box.base);
	struct Case
	{
		const char* name;
		kvVec3 wind;
		float area;
	} cases[] = {
		{ "on the x face", { 6.0f, 0.0f, 0.0f }, 2.0f * 3.0f },
		{ "on the -y face", { 0.0f, 6.0f, 0.0f }, 1.0f * 3.0f },
		{ "on the z face", { 0.0f, 0.0f, -6.0f }, 1.0f * 2.0f },
	};
	for (const Case& c : cases)
	{
		Sim(bodyId)->force = kvVec3_zero;
		Sim(bodyId)->torque = kvVec3_zero;
		kvShape_ApplyWind(shape, c.wind, 1.0f, 0.0f, 100.0f, true);
		// Dividing by the wind speed of 6 leaves a unit direction to scale by the drag.
		kvVec3 expected = kvMulSV(Drag(6.0f, c.area) / 6.0f, c.wind);
		EXPECT_TRUE(Near(Sim(bodyId)->force, expected, 1e-4f)) << c.name;
		// The face's pressure is centred: no turn.
		EXPECT_TRUE(Near(Sim(bodyId)->torque, kvVec3_zero, 1e-4f)) << c.name;
	}
}

TEST_F(WindTest, OnlyAwakeOrWokenDynamicConvexShapesFeelIt)
{
	kvVec3 wind = { 10.0f, 0.0f, 0.0f };
	kvBodyId staticBody = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
	kvBodyId kinematic = MakeBody(m_worldId, kvBodyType_kinematic, kvVec3{ 3.0f, 0.0f, 0.0f });
	kvBodyId disabled = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 6.0f, 0.0f, 0.0f }, true, false);
	kvBodyId sleeping = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 9.0f, 0.0f, 0.0f }, false);
	kvMesh* mesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	kvShapeDef def = kvDefaultShapeDef();
	kvShapeId meshShape = kvCreateMeshShape(staticBody, &def, mesh, kvVec3_one);

	// The order matters: index 3 is the sleeping body, whose sphere is used again below.
	kvBodyId bodies[] = { staticBody, kinematic, disabled, sleeping };
	kvShapeId spheres[4];
	for (int i = 0; i < 4; ++i)
	{
		spheres[i] = AddSphere(bodies[i], 0.5f);
		// With waking turned off, the sleeping body must be left alone just like the other three.
		kvShape_ApplyWind(spheres[i], wind, 1.0f, 0.0f, 100.0f, false);
		EXPECT_EQ(kvLength(Sim(bodies[i])->force), 0.0f) << "body " << i;
	}
	kvShape_ApplyWind(meshShape, wind, 1.0f, 0.0f, 100.0f, true);
	EXPECT_EQ(kvLength(Sim(staticBody)->force), 0.0f);
	EXPECT_FALSE(kvBody_IsAwake(sleeping));

	// The same call with waking turned on both wakes the body and applies the force.
	kvShape_ApplyWind(spheres[3], wind, 1.0f, 0.0f, 100.0f, true);
	EXPECT_TRUE(kvBody_IsAwake(sleeping));
	EXPECT_GT(Sim(sleeping)->force.x, 0.0f);
	kvDestroyBody(staticBody);
	kvDestroyMesh(mesh);
}

TEST_F(WindTest, BadInputIsRefusedWithOneLine)
{
	kvBodyId ball = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3_zero);
	kvShapeId shape = AddSphere(ball, 0.5f);
	const float nan = std::numeric_limits<float>::quiet_NaN();
	kvShapeId stale = shape;
	stale.generation += 1;
	// The lambdas capture by reference and run later in the loop, so the ids and the NaN they use
	// must stay alive until then.
	struct Case
	{
		const char* name;
		std::function<void()> call;
		const char* text;
	} cases[] = {
		{ "stale shape", [&] { kvShape_ApplyWind(stale, kvVec3{ 1, 0, 0 }, 1, 0, 10, true); }, "shapeId" },
		{ "null shape", [&] { kvShape_ApplyWind(kv_nullShapeId, kvVec3{ 1, 0, 0 }, 1, 0, 10, true); }, "shapeId" },
		{ "NaN wind", [&] { kvShape_ApplyWind(shape, kvVec3{ nan, 0, 0 }, 1, 0, 10, true); }, "not finite" },
		{ "NaN drag", [&] { kvShape_ApplyWind(shape, kvVec3{ 1, 0, 0 }, nan, 0, 10, true); }, "not finite" },
		{ "NaN lift", [&] { kvShape_ApplyWind(shape, kvVec3{ 1, 0, 0 }, 1, nan, 10, true); }, "not finite" },
		{ "NaN speed", [&] { kvShape_ApplyWind(shape, kvVec3{ 1, 0, 0 }, 1, 0, nan, true); }, "not finite" },
	};
	for (const Case& c : cases)
	{
		// A new capture starts before each call, so the expected single line belongs to that call.
		LogCapture log;
		c.call();
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << c.name;
		EXPECT_NE(LogCapture::Last().find(c.text), std::string::npos) << c.name << ": " << LogCapture::Last();
		// The force is not cleared between cases, so whatever a refused call let through would
		// show here.
		EXPECT_EQ(kvLength(Sim(ball)->force), 0.0f) << c.name;
	}
}
