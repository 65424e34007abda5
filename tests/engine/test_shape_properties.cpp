// Shape properties and geometry setters as physics: friction lets a box slide or stops it,
// restitution makes a ball bounce, a filter ends a collision, new geometry changes contacts and
// mass; and the shape-level computations (extent, areas, the material of a hit) per kind.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{
// Log lines caught since the last clear. The callback is a plain function with no context
// argument, so the store is a global. A test that provokes a line has to consume it through
// ExpectOneLine, or TearDown fails the test.
std::vector<std::string> g_lines;

// Copies the text into a std::string, so the caller's buffer need not outlive the call.
void CaptureLine(const char* message)
{
	g_lines.push_back(message);
}

// Sixty of these steps make one second, which is how the step counts in the tests translate into
// time.
const float kDt = 1.0f / 60.0f;
const float kPi = 3.1415927f;

// A flat square of two triangles at y = 0, material bytes as given.
kvMesh* MakeFloorMesh(float half, const uint8_t materials[2])
{
	const kvVec3 vertices[4] = { { -half, 0.0f, -half }, { half, 0.0f, -half }, { half, 0.0f, half }, { -half, 0.0f, half } };
	// Both triangles wind so that (v1 - v0) x (v2 - v0) points to +y: the upper side is the one
	// the balls land on. They share the diagonal from corner 0 to corner 2, which runs through the
	// origin.
	const int32_t indices[6] = { 0, 2, 1, 0, 3, 2 };
	kvMeshDef def = {};
	def.vertices = vertices;
	def.indices = indices;
	// One byte per triangle, in the order of the index triples: materials[0] belongs to 0, 2, 1
	// and materials[1] to 0, 3, 2.
	def.materialIndices = materials;
	def.vertexCount = 4;
	def.triangleCount = 2;
	// The caller owns the mesh and destroys it after the world whose shapes use it.
	return kvCreateMesh(&def, nullptr, 0);
}
} // namespace

// Fixture on top of the base class's world: it adds a unit box, helpers that build one body per
// shape, and a log capture that turns an unexpected line into a failure.
class ShapePropertiesTest : public KelvoWorldTest
{
protected:
	// The capture starts after the base has created the world, from an empty list, so only lines
	// logged from here on count against the test.
	void SetUp() override
	{
		KelvoWorldTest::SetUp();
		m_box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
		g_lines.clear();
		kvSetLogFcn(CaptureLine);
	}

	// Unhooks the callback before anything else, so that lines logged while the base tears down
	// are not captured. Tests that have already destroyed their world still come through here.
	void TearDown() override
	{
		kvSetLogFcn(nullptr);
		EXPECT_TRUE(g_lines.empty()) << "unexpected log line: " << (g_lines.empty() ? "" : g_lines[0]);
		KelvoWorldTest::TearDown();
	}

	// Static floor with its top at y = 0: the body sits at -0.5 and the slab's half height is 0.5.
	// A ball or box of half size 0.5 therefore rests with its centre at y = 0.5.
	kvShapeId Ground()
	{
		kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
		// Kept in a member rather than a local, so the hull's storage lasts as long as the
		// fixture.
		m_slab = kvMakeBoxHull(50.0f, 0.5f, 50.0f);
		kvShapeDef def = kvDefaultShapeDef();
		return kvCreateHullShape(ground, &def, &m_slab.base);
	}

	// Makes a new body for each call and puts one shape on it at unit scale and with no offset.
	// The geometry travels as a void pointer, so the compiler cannot catch a shapeType that does
	// not match it.
	kvShapeId Body(kvBodyType type, kvVec3 position, const kvShapeDef* def, const void* geometry, kvShapeType shapeType)
	{
		kvBodyId body = MakeBody(m_worldId, type, position);
		return kvCreateShape(body, def, geometry, shapeType, false, kvVec3{ 1.0f, 1.0f, 1.0f }, kvTransform_identity);
	}

	// Dynamic sphere centred on its body with the default definition, so the body's position is
	// the sphere's centre.
	kvShapeId Ball(kvVec3 position, float radius = 0.5f)
	{
		kvShapeDef def = kvDefaultShapeDef();
		kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, radius };
		return Body(kvBodyType_dynamic, position, &def, &sphere, kvShapeType_sphere);
	}

	// Advances the fixture's current world; after Recreate that is the new one.
	void Step(int32_t count = 1)
	{
		for (int32_t i = 0; i < count; ++i)
		{
			kvWorld_Step(m_worldId, kDt, 4);
		}
	}

	// Wants exactly one captured line containing the text, so a prefix of the message is enough.
	// On success it empties the list for the next check. The ASSERT leaves only this helper: on a
	// wrong count the test goes on with the lines still stored.
	void ExpectOneLine(const char* text, const std::string& what)
	{
		ASSERT_EQ(g_lines.size(), 1u) << what;
		EXPECT_NE(g_lines[0].find(text), std::string::npos) << what << ": " << g_lines[0];
		g_lines.clear();
	}

	// Gives the next case an empty world. Ids from the old world are dead afterwards, and m_world
	// has to be fetched again together with m_worldId. The new world has default settings, so a
	// gravity set by the test must be set once more.
	void Recreate()
	{
		kvDestroyWorld(m_worldId);
		kvWorldDef def = kvDefaultWorldDef();
		m_worldId = kvCreateWorld(&def);
		m_world = kvGetWorldFromId(m_worldId);
	}

	// Cube of side 1, filled in SetUp and shared by the tests.
	kvBoxHull m_box;
	// Filled by Ground; unset until then.
	kvBoxHull m_slab;
};

// Materials as physics

TEST_F(ShapePropertiesTest, FrictionDecidesHowFarAPushedBoxSlides)
{
	struct Case
	{
		float friction;
		// Bounds on x after one second, the box having started at x = 0. With g near 10 the
		// stopping distance is 4 / (2 * 0.775 * 10) = 0.26 m, inside 0.1 to 0.4; without friction
		// 2 m/s for 1 s gives 2 m, inside 1.9 to 2.1.
		float minDistance;
		float maxDistance;
	};
	// From 2 m/s: no friction keeps the speed, mixed friction sqrt(0.6) stops it within v^2 / (2 mu g).
	const Case cases[] = { { 0.0f, 1.9f, 2.1f }, { 1.0f, 0.1f, 0.4f } };
	for (const Case& c : cases)
	{
		Ground();
		kvShapeDef def = kvDefaultShapeDef();
		kvShapeId box = Body(kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f }, &def, &m_box.base, kvShapeType_hull);
		kvBodyId body = kvShape_GetBody(box);
		// Set on the live shape rather than in the definition, so the setter is what the slide
		// depends on.
		kvShape_SetFriction(box, c.friction);
		EXPECT_EQ(kvShape_GetFriction(box), c.friction);
		EXPECT_EQ(kvShape_GetSurfaceMaterial(box).friction, c.friction) << "the first material is the one written";
		// Lets the contact with the floor form before the push, so friction acts from the start of
		// the slide.
		Step(2);
		kvBody_SetLinearVelocity(body, kvVec3{ 2.0f, 0.0f, 0.0f });
		Step(60);
		float x = kvBody_GetPosition(body).x;
		EXPECT_GT(x, c.minDistance) << "friction " << c.friction;
		EXPECT_LT(x, c.maxDistance) << "friction " << c.friction;
		Recreate();
	}
}

TEST_F(ShapePropertiesTest, RestitutionDecidesHowHighADroppedBallBouncesBack)
{
	struct Case
	{
		float restitution;
		// Limits for the highest point after the first bounce, measured from the resting height.
		// For 0.9 the ideal rise is 0.81 * 2 = 1.62 m, inside 1.2 to 1.9.
		float minRise;
		float maxRise;
	};
	// Dropped from 2 m above the contact: rises back about restitution^2 of it.
	const Case cases[] = { { 0.0f, 0.0f, 0.05f }, { 0.9f, 1.2f, 1.9f } };
	for (const Case& c : cases)
	{
		Ground();
		// The centre starts at 2.5 and touches down at 0.5, which gives the drop of 2 m.
		kvShapeId ball = Ball(kvVec3{ 0.0f, 2.5f, 0.0f });
		kvBodyId body = kvShape_GetBody(ball);
		kvShape_SetRestitution(ball, c.restitution);
		EXPECT_EQ(kvShape_GetRestitution(ball), c.restitution);
		bool bounced = false;
		float peak = 0.0f;
		// Three seconds are ample: with g near 10 the fall takes about 0.63 s and the rise after
		// it about 0.57 s.
		for (int32_t i = 0; i < 180; ++i)
		{
			Step();
			float vy = kvBody_GetLinearVelocity(body).y;
			// Latches once the ball moves upward close to the floor. Without the latch the
			// starting height itself would be taken for the peak. A ball that does not bounce may
			// never set it, and its peak then stays 0, which the first case accepts.
			bounced = bounced || (vy > 0.0f && kvBody_GetPosition(body).y < 0.7f);
			if (bounced)
			{
				// Subtracts the radius, so a ball lying on the floor counts as a rise of 0.
				peak = kvMaxFloat(peak, kvBody_GetPosition(body).y - 0.5f);
			}
		}
		EXPECT_GE(peak, c.minRise) << "restitution " << c.restitution;
		EXPECT_LE(peak, c.maxRise) << "restitution " << c.restitution;
		Recreate();
	}
}

TEST_F(ShapePropertiesTest, RollingResistanceAndTangentSpeedMoveTheBall)
{
	Ground();
	kvShapeId rolling = Ball(kvVec3{ 0.0f, 0.5f, 0.0f });
	// The reference ball runs 5 m to the side, so the two cannot touch.
	kvShapeId free = Ball(kvVec3{ 0.0f, 0.5f, 5.0f });
	// Reads the current material and changes one field, so the two balls differ in rolling
	// resistance alone.
	kvSurfaceMaterial rough = kvShape_GetSurfaceMaterial(rolling);
	rough.rollingResistance = 0.5f;
	kvShape_SetSurfaceMaterial(rolling, rough);
	EXPECT_EQ(kvShape_GetSurfaceMaterial(rolling).rollingResistance, 0.5f);
	Step(2);
	kvBody_SetLinearVelocity(kvShape_GetBody(rolling), kvVec3{ 2.0f, 0.0f, 0.0f });
	kvBody_SetLinearVelocity(kvShape_GetBody(free), kvVec3{ 2.0f, 0.0f, 0.0f });
	Step(60);
	// Compares the two runs with each other instead of with a computed distance; the 0.3 m margin
	// keeps small solver differences from passing as an effect.
	EXPECT_LT(kvBody_GetPosition(kvShape_GetBody(rolling)).x, kvBody_GetPosition(kvShape_GetBody(free)).x - 0.3f)
		<< "rolling resistance slows a rolling ball";

	// A conveyor: the ground's tangent speed carries a box resting on it.
	Recreate();
	// The ground body is static and stays where it is; only the surface speed in its material can
	// move the box.
	kvShapeId belt = Ground();
	kvSurfaceMaterial moving = kvShape_GetSurfaceMaterial(belt);
	moving.tangentSpeed = kvVec3{ 1.0f, 0.0f, 0.0f };
	kvShape_SetSurfaceMaterial(belt, moving);
	EXPECT_EQ(kvShape_GetSurfaceMaterial(belt).tangentSpeed.x, 1.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvShapeId box = Body(kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f }, &def, &m_box.base, kvShapeType_hull);
	// At 1 m/s the belt carries the box at most about 1.5 m in these 1.5 s. The threshold of 0.5 m
	// leaves room for the time the box needs to pick up speed.
	Step(90);
	// Takes the absolute value, so the test fixes that the box is carried but not in which
	// direction.
	EXPECT_GT(kvAbsFloat(kvBody_GetPosition(kvShape_GetBody(box)).x), 0.5f) << "the box rides the belt";
}

// Filter

TEST_F(ShapePropertiesTest, AFilterChangeWithAProxyResetEndsTheCollision)
{
	struct Case
	{
		const char* name;
		// A mask of 0 accepts no category, so the pair may no longer collide; all bits set is what
		// the first case expects to change nothing.
		uint64_t maskBits;
		bool resetProxy;
		// What holds right after the call, before any step.
		bool keepsContacts;
		// What holds one second later. The middle case shows why the reset matters: the new filter
		// is stored, yet the existing contact goes on carrying the ball.
		bool falls;
	};
	const Case cases[] = {
		{ "unchanged filter with reset", ~0ull, true, true, false },
		{ "changed filter without reset", 0ull, false, true, false },
		{ "changed filter with reset", 0ull, true, false, true },
	};
	for (const Case& c : cases)
	{
		Ground();
		kvShapeId ball = Ball(kvVec3{ 0.0f, 0.5f, 0.0f });
		kvBodyId body = kvShape_GetBody(ball);
		// Keeps the ball simulated for the whole run, so whether it falls depends on the filter
		// alone.
		kvBody_EnableSleep(body, false);
		Step(10);
		// The baseline for the comparison after the filter change; it must be above 0, or a
		// dropped contact could not be noticed.
		int32_t contacts = kvShape_GetContactCapacity(ball);
		ASSERT_GT(contacts, 0) << c.name;

		kvFilter filter = kvShape_GetFilter(ball);
		filter.maskBits = c.maskBits;
		kvShape_SetFilter(ball, filter, c.resetProxy);
		EXPECT_EQ(kvShape_GetFilter(ball).maskBits, c.maskBits) << c.name;
		// Compares two booleans, so one line covers both the kept and the dropped contact.
		EXPECT_EQ(kvShape_GetContactCapacity(ball) == contacts, c.keepsContacts) << c.name;
		EXPECT_EQ(CheckWorld(m_worldId), 0) << c.name;
		Step(60);
		// A free fall of one second covers about 5 m, from 0.5 to roughly -4.5, while a supported
		// ball stays near 0.5. The limit of -1 is the slab's underside.
		EXPECT_EQ(kvBody_GetPosition(body).y < -1.0f, c.falls) << c.name;
		EXPECT_EQ(CheckWorld(m_worldId), 0) << c.name;
		Recreate();
	}
}

// Geometry

TEST_F(ShapePropertiesTest, NewGeometryDropsContactsAndChangesRestingHeightAndMass)
{
	kvBoxHull bigBox = kvMakeBoxHull(0.75f, 0.75f, 0.75f);
	kvSphere bigSphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 1.0f };
	// Lies along x, so it rests on its side at the height of its radius, 0.25, although it reaches
	// 1.25 along x.
	kvCapsule lying = { kvVec3{ -1.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }, 0.25f };
	// Stands on a flat cap, so its half height of 0.4 sets the resting height and not the radius
	// of 0.6.
	kvCylinder standing = { kvVec3{ 0.0f, -0.4f, 0.0f }, kvVec3{ 0.0f, 0.4f, 0.0f }, 0.6f };
	struct Case
	{
		const char* name;
		// The lambdas refer to the geometry above by reference; those locals must outlive the
		// loop.
		std::function<void(kvShapeId)> set;
		kvShapeType type;
		float restingHeight;
	};
	const Case cases[] = {
		{ "sphere", [&](kvShapeId s) { kvShape_SetSphere(s, &bigSphere); }, kvShapeType_sphere, 1.0f },
		{ "capsule", [&](kvShapeId s) { kvShape_SetCapsule(s, &lying); }, kvShapeType_capsule, 0.25f },
		{ "hull", [&](kvShapeId s) { kvShape_SetHull(s, &bigBox.base); }, kvShapeType_hull, 0.75f },
		{ "cylinder", [&](kvShapeId s) { kvShape_SetCylinder(s, &standing); }, kvShapeType_cylinder, 0.4f },
	};
	for (const Case& c : cases)
	{
		Ground();
		kvShapeId ball = Ball(kvVec3{ 0.0f, 0.5f, 0.0f });
		kvBodyId body = kvShape_GetBody(ball);
		kvBody_EnableSleep(body, false);
		Step(10);
		ASSERT_GT(kvShape_GetContactCapacity(ball), 0) << c.name;
		float mass = kvBody_GetMass(body);

		// Swaps the geometry in place without moving the body. The new sphere of radius 1 then
		// sinks 0.5 m into the floor, while the capsule hangs 0.25 m above it, so the settling
		// below starts from both sides.
		c.set(ball);
		EXPECT_EQ(kvShape_GetType(ball), c.type) << c.name;
		EXPECT_EQ(kvShape_GetContactCapacity(ball), 0) << c.name << ": the shape's contacts are dropped";
		EXPECT_EQ(kvBody_GetMass(body), mass) << c.name << ": the mass waits for the caller";
		EXPECT_NE(BodyOf(body)->flags & kvBodyFlag_dirtyMass, 0u) << c.name << ": and is marked stale";
		// Checked before the mass is applied, so the reach may not wait for it. The resting height
		// is a lower bound that fits each row: 1.0 for the sphere, 1.25 against 0.25 for the
		// capsule, 0.75 for the box and 0.6 against 0.4 for the cylinder.
		EXPECT_GE(kvGetBodySim(m_world, BodyOf(body))->maxExtent.x, c.restingHeight) << c.name << ": the reach follows";
		EXPECT_EQ(CheckWorld(m_worldId), 0) << c.name;

		// The explicit second half of a geometry change. The body carries a single shape, so
		// afterwards its mass must equal that shape's own.
		kvBody_ApplyMassFromShapes(body);
		EXPECT_FLOAT_EQ(kvBody_GetMass(body), kvShape_ComputeMassData(ball).mass) << c.name;
		// Time to be pushed out of the floor or to drop onto it, and to come to rest.
		Step(90);
		EXPECT_NEAR(kvBody_GetPosition(body).y, c.restingHeight, 0.03f) << c.name << ": it rests on the new geometry";
		EXPECT_GT(kvShape_GetContactCapacity(ball), 0) << c.name;
		EXPECT_EQ(CheckWorld(m_worldId), 0) << c.name;
		Recreate();
	}
}

TEST_F(ShapePropertiesTest, GeometrySettersKeepTheirKindHullReferencesAndCentroid)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 5.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	kvShapeId shape = kvCreateHullShape(body, &def, &m_box.base);
	// The world's own copy of the hull. The reference counts below are asked for this pointer and
	// not for m_box.
	const kvHull* shared = kvShape_GetHull(shape);
	ASSERT_NE(shared, nullptr);
	EXPECT_EQ(kvGetHullReferenceCount(m_world, shared), 1);

	// A different object in memory with equal content, so a comparison by address would not
	// recognise it.
	kvBoxHull copy = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
	kvShape_SetHull(shape, &copy.base);
	EXPECT_EQ(kvShape_GetHull(shape), shared) << "the same content keeps the same hull";
	EXPECT_EQ(kvGetHullReferenceCount(m_world, shared), 1) << "and takes no extra reference";

	// Both centres coincide, so the segment has zero length.
	kvCapsule stub = { kvVec3{ 1.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f };
	kvShape_SetCapsule(shape, &stub);
	EXPECT_EQ(kvShape_GetType(shape), kvShapeType_capsule) << "a capsule without length stays a capsule here";
	EXPECT_EQ(kvShape_GetCapsule(shape).center1.x, 1.0f);
	// Probes the count from outside: had the shape kept its reference when it became a capsule,
	// this new hull shape would raise the count to 2.
	kvShapeId another = kvCreateHullShape(body, &def, &m_box.base);
	EXPECT_EQ(kvGetHullReferenceCount(m_world, kvShape_GetHull(another)), 1) << "the capsule gave its hull back";
	// Leaves the first shape alone on the body again for the checks that follow.
	kvDestroyShape(another, true);

	kvSphere moved = { kvVec3{ 0.0f, 2.0f, 0.0f }, 0.5f };
	kvShape_SetSphere(shape, &moved);
	EXPECT_EQ(ShapeOf(shape)->localCentroid.y, 2.0f) << "the centroid follows the new sphere";
	EXPECT_EQ(kvShape_GetSphere(shape).center.y, 2.0f);
	// Asking for the wrong kind returns null and also logs, so the line has to be consumed before
	// TearDown.
	EXPECT_EQ(kvShape_GetHull(shape), nullptr);
	ExpectOneLine("kvShape_GetHull: the shape is of another kind", "hull of a sphere");
	EXPECT_EQ(CheckWorld(m_worldId), 0);
	Step(5);
	EXPECT_EQ(CheckWorld(m_worldId), 0);
}

TEST_F(ShapePropertiesTest, AGroundTurnedIntoAMeshStillCarriesTheBall)
{
	kvShapeId ground = Ground();
	// Byte 0 in both triangles selects the first material, which is there for a plain ground
	// shape.
	const uint8_t materials[2] = { 0, 0 };
	kvMesh* mesh = MakeFloorMesh(10.0f, materials);
	ASSERT_NE(mesh, nullptr);
	kvShape_SetMesh(ground, mesh, kvVec3{ 1.0f, 1.0f, 1.0f });
	ASSERT_EQ(kvShape_GetType(ground), kvShapeType_mesh);
	// The shape holds the caller's mesh itself and not a copy, which is why the world goes before
	// the mesh at the end.
	EXPECT_EQ(kvShape_GetMesh(ground).mesh, mesh);
	// The slab's top was at y = 0; the mesh lies at the ground body's y = -0.5.
	kvShapeId ball = Ball(kvVec3{ 0.0f, 1.0f, 0.0f });
	Step(90);
	// Mesh height -0.5 plus radius 0.5 gives 0. A leftover slab would hold the ball at 0.5
	// instead, so the height tells the two grounds apart.
	EXPECT_NEAR(kvBody_GetPosition(kvShape_GetBody(ball)).y, 0.0f, 0.03f);
	EXPECT_EQ(CheckWorld(m_worldId), 0);
	kvDestroyWorld(m_worldId);
	kvDestroyMesh(mesh);
}

// Density

TEST_F(ShapePropertiesTest, DensityChangesUpdateTheMassOnlyWhenTheyChangeSomething)
{
	kvShapeId ball = Ball(kvVec3{ 0.0f, 5.0f, 0.0f });
	kvBodyId body = kvShape_GetBody(ball);
	float density = kvShape_GetDensity(ball);
	float mass = kvBody_GetMass(body);

	// A mass set by hand serves as a marker: any recomputation from the shapes would overwrite the
	// 1.0.
	kvBody_SetMassData(body, kvMassData{ 1.0f, kvVec3{ 0.0f, 0.0f, 0.0f }, kvMatrix3{ { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } });
	kvShape_SetDensity(ball, density, true);
	EXPECT_EQ(kvBody_GetMass(body), 1.0f) << "the same density recomputes nothing";

	// Without the update flag the new density is stored, but the body keeps its marker mass and is
	// only marked stale.
	kvShape_SetDensity(ball, 2.0f * density, false);
	EXPECT_EQ(kvBody_GetMass(body), 1.0f);
	EXPECT_NE(BodyOf(body)->flags & kvBodyFlag_dirtyMass, 0u);
	// With the update the mass comes from the shape again. The volume is unchanged, so three times
	// the density gives three times the original mass, and the stale mark is cleared.
	kvShape_SetDensity(ball, 3.0f * density, true);
	EXPECT_FLOAT_EQ(kvBody_GetMass(body), 3.0f * mass);
	EXPECT_EQ(BodyOf(body)->flags & kvBodyFlag_dirtyMass, 0u);
}

// Events, contacts and visitors

TEST_F(ShapePropertiesTest, EventSwitchesSetTheirOwnBitOnly)
{
	kvShapeId ball = Ball(kvVec3{ 0.0f, 0.0f, 0.0f });
	struct Case
	{
		const char* name;
		std::function<void(kvShapeId, bool)> set;
		std::function<bool(kvShapeId)> get;
		// The flag that this pair of functions is expected to change.
		uint8_t bit;
	};
	const Case cases[] = {
		{ "sensor", kvShape_EnableSensorEvents, kvShape_AreSensorEventsEnabled, kvShapeFlag_enableSensorEvents },
		{ "contact", kvShape_EnableContactEvents, kvShape_AreContactEventsEnabled, kvShapeFlag_enableContactEvents },
		{ "hit", kvShape_EnableHitEvents, kvShape_AreHitEventsEnabled, kvShapeFlag_enableHitEvents },
		{ "pre-solve", kvShape_EnablePreSolveEvents, kvShape_ArePreSolveEventsEnabled, kvShapeFlag_enablePreSolveEvents },
	};
	for (const Case& c : cases)
	{
		// Switches on and then off, so both directions are exercised whatever the flag's initial
		// state.
		for (bool value : { true, false })
		{
			// Taken anew before each call, because earlier switches have already altered the
			// flags.
			uint8_t before = ShapeOf(ball)->flags;
			c.set(ball, value);
			EXPECT_EQ(c.get(ball), value) << c.name;
			EXPECT_EQ(ShapeOf(ball)->flags & ~c.bit, before & ~c.bit) << c.name << ": other bits untouched";
		}
	}
}

TEST_F(ShapePropertiesTest, HitEventsNameTheMaterialOfTheTriangleHit)
{
	// The ball drops 1.5 m before contact and arrives at about 5.5 m/s, far above this threshold.
	kvWorld_SetHitEventThreshold(m_worldId, 0.5f);
	// Both triangles carry the same material because the ball comes down on their shared diagonal,
	// where either one may be reported.
	const uint8_t materials[2] = { 2, 2 };
	kvMesh* mesh = MakeFloorMesh(10.0f, materials);
	kvSurfaceMaterial table[3];
	for (int32_t i = 0; i < 3; ++i)
	{
		table[i] = kvDefaultSurfaceMaterial();
		// Ids 100, 101 and 102 follow the table index, so material 2 must show up as 102.
		table[i].userMaterialId = 100 + (uint64_t)i;
	}
	kvShapeDef def = kvDefaultShapeDef();
	def.materials = table;
	def.materialCount = 3;
	def.enableHitEvents = true;
	kvShapeId floor = Body(kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f }, &def, mesh, kvShapeType_mesh);
	ASSERT_EQ(kvShape_GetMeshMaterialCount(floor), 3);
	kvShapeId ball = Ball(kvVec3{ 0.0f, 2.0f, 0.0f });
	kvShape_EnableHitEvents(ball, true);
	kvSurfaceMaterial ballMaterial = kvShape_GetSurfaceMaterial(ball);
	// A value outside the floor's 100 to 102, so the two sides of an event cannot be confused.
	ballMaterial.userMaterialId = 7;
	kvShape_SetSurfaceMaterial(ball, ballMaterial);

	bool hit = false;
	// Looks after each step and stops at the first step with a hit. The fall takes about 0.55 s of
	// the 1.5 s allowed.
	for (int32_t i = 0; i < 90 && hit == false; ++i)
	{
		Step();
		kvContactEvents events = kvWorld_GetContactEvents(m_worldId);
		for (int32_t k = 0; k < events.hitCount; ++k)
		{
			const kvContactHitEvent* e = events.hitEvents + k;
			// Which of the two shapes comes first in an event is not assumed, so the ids are
			// matched to the floor before they are compared.
			bool floorIsA = KV_ID_EQUALS(e->shapeIdA, floor);
			EXPECT_EQ(floorIsA ? e->userMaterialIdA : e->userMaterialIdB, 102u) << "the triangle's material";
			EXPECT_EQ(floorIsA ? e->userMaterialIdB : e->userMaterialIdA, 7u) << "the ball's first material";
			hit = true;
		}
	}
	EXPECT_TRUE(hit) << "the fall gives a hit event";
	kvDestroyWorld(m_worldId);
	kvDestroyMesh(mesh);
}

TEST_F(ShapePropertiesTest, SensorsReportTheirVisitorsAndNoContacts)
{
	// Without gravity the visitor stays where it is placed, inside the zone.
	kvWorld_SetGravity(m_worldId, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	def.isSensor = true;
	def.enableSensorEvents = true;
	kvSphere zone = { kvVec3{ 0.0f, 0.0f, 0.0f }, 2.0f };
	kvShapeId sensor = Body(kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f }, &def, &zone, kvShapeType_sphere);
	kvShapeId visitor = Ball(kvVec3{ 0.5f, 0.0f, 0.0f });
	// The visitor has sensor events switched on as well as the sensor itself.
	kvShape_EnableSensorEvents(visitor, true);
	// The visitor list is read after a step, with both shapes already in place.
	Step();

	ASSERT_EQ(kvShape_GetSensorCapacity(sensor), 1);
	// Larger than the expected count, so a surplus visitor would show in the returned number
	// instead of being cut off.
	kvShapeId found[4];
	ASSERT_EQ(kvShape_GetSensorData(sensor, found, 4), 1);
	EXPECT_TRUE(KV_ID_EQUALS(found[0], visitor));
	EXPECT_EQ(kvShape_GetSensorData(sensor, found, 0), 0) << "capacity bounds the answer";
	EXPECT_EQ(kvShape_GetSensorCapacity(visitor), 0) << "a shape that is no sensor has no visitors";
	EXPECT_EQ(kvShape_GetSensorData(visitor, found, 4), 0);
	EXPECT_EQ(kvShape_GetContactCapacity(sensor), 0) << "a sensor has no contacts";
}

// Sensors of every kind with their surface at x = 1 see a cylinder or a ball reaching 2 cm over it,
// and not one stopping 2 cm short.
TEST_F(ShapePropertiesTest, CylindersAndPlanesSenseAndAreSensedAtTheirTrueSurface)
{
	kvWorld_SetGravity(m_worldId, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvMesh* mesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	kvBoxHull box = kvMakeCubeHull(1.0f);
	kvSphere ball = { kvVec3_zero, 1.0f };
	// The axis runs along y, so the curved side is what faces +x.
	kvCylinder drum = { kvVec3{ 0.0f, -1.0f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, 1.0f };
	// Normal +x at offset 1, so the plane's surface lies at x = 1 like that of the other sensors.
	kvPlane wall = { kvVec3{ 1.0f, 0.0f, 0.0f }, 1.0f };
	struct Sensor
	{
		const char* name;
		const void* geometry;
		kvShapeType type;
	};
	const Sensor sensors[] = {
		{ "sphere", &ball, kvShapeType_sphere },	 { "box", &box.base, kvShapeType_hull },
		{ "cylinder", &drum, kvShapeType_cylinder }, { "plane", &wall, kvShapeType_plane },
		{ "mesh", mesh, kvShapeType_mesh },
	};
	// Five sensors, two visitors and two distances, each combination in a world of its own.
	for (const Sensor& sensor : sensors)
	{
		for (bool visitorIsCylinder : { true, false })
		{
			for (float reach : { 0.02f, -0.02f })
			{
				std::string name = std::string(sensor.name) + (visitorIsCylinder ? " and a cylinder" : " and a ball") +
								   (reach > 0.0f ? " reaching over" : " stopping short");
				kvShapeDef def = kvDefaultShapeDef();
				def.isSensor = true;
				def.enableSensorEvents = true;
				kvBodyId sensorBody = MakeBody(m_worldId, kvBodyType_static, kvVec3_zero);
				kvShapeId sensorShape = kvCreateShape(sensorBody, &def, sensor.geometry, sensor.type, false, kvVec3_one,
													  kvTransform_identity);
				ASSERT_TRUE(KV_IS_NON_NULL(sensorShape)) << name;
				kvShapeDef visitorDef = kvDefaultShapeDef();
				// Set here for the visitor too; the sensor's own switch is in def.
				visitorDef.enableSensorEvents = true;
				// The visitor's nearest point, on its side, at x = 1 - reach; a corner of the box
				// sensor would lie nearer, so it stands off the box's middle.
				kvBodyId visitorBody = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 1.3f - reach, 0.0f, 0.0f });
				// Upright, so its side of radius 0.3 faces the sensor. For a reach of 0.02 the
				// centre is at 1.28 and the nearest point at 0.98, inside; for -0.02 they are 1.32
				// and 1.02, outside.
				kvCylinder post = { kvVec3{ 0.0f, -0.3f, 0.0f }, kvVec3{ 0.0f, 0.3f, 0.0f }, 0.3f };
				kvSphere pebble = { kvVec3_zero, 0.3f };
				kvShapeId visitor = visitorIsCylinder ? kvCreateCylinderShape(visitorBody, &visitorDef, &post)
													  : kvCreateSphereShape(visitorBody, &visitorDef, &pebble);
				Step();
				kvShapeId found[4];
				int32_t count = kvShape_GetSensorData(sensorShape, found, 4);
				EXPECT_EQ(count, reach > 0.0f ? 1 : 0) << name;
				if (count == 1)
				{
					EXPECT_TRUE(KV_ID_EQUALS(found[0], visitor)) << name;
				}
				Recreate();
				// The new world starts with default gravity, which would pull the next visitor
				// down.
				kvWorld_SetGravity(m_worldId, kvVec3{ 0.0f, 0.0f, 0.0f });
			}
		}
	}
	// The last Recreate has already destroyed the world with the shapes that used the mesh, so it
	// can go while the current world is still alive.
	kvDestroyMesh(mesh);
}

// Shape computations

TEST_F(ShapePropertiesTest, ExtentsReachTheSurfaceInBothDirectionsOfEveryAxis)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	kvSphere offsetSphere = { kvVec3{ 3.0f, 0.0f, 0.0f }, 1.0f };
	kvSphere originSphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 1.0f };
	kvCapsule capsule = { kvVec3{ -1.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f };
	kvCylinder cylinder = { kvVec3{ -1.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f };
	// Spans 0 to 1 on each axis, since centre and half extents are both 0.5.
	kvMesh* mesh = kvCreateBoxMesh(kvVec3{ 0.5f, 0.5f, 0.5f }, kvVec3{ 0.5f, 0.5f, 0.5f }, false);
	struct Case
	{
		const char* name;
		kvShapeId shape;
		// The point the extents are measured from, in the shape's own frame; it need not lie
		// inside the shape.
		kvVec3 center;
		// In the sphere, capsule and cylinder rows this is the radius wherever the point lies. The
		// mesh rows depend on the point: 0.2 to the nearest face from inside, and 0 from outside.
		float minExtent;
		// The farthest reach along each axis, in either direction. From x = -2 the capsule's far
		// end is at 1 + 0.5, giving 3.5; the cylinder's flat cap adds no radius, so it gives 3.0.
		kvVec3 maxExtent;
	};
	const Case cases[] = {
		{ "sphere about its centre", kvCreateSphereShape(body, &def, &offsetSphere), { 3, 0, 0 }, 1.0f, { 1, 1, 1 } },
		{ "sphere about a point on its +x side", kvCreateSphereShape(body, &def, &originSphere), { 1, 0, 0 }, 1.0f,
		  { 2, 1, 1 } },
		{ "capsule about a point off its middle", kvCreateCapsuleShape(body, &def, &capsule), { 0.5f, 0, 0 }, 0.5f,
		  { 2, 0.5f, 0.5f } },
		{ "capsule about a point beyond its -x end", kvCreateCapsuleShape(body, &def, &capsule), { -2, 0, 0 }, 0.5f,
		  { 3.5f, 0.5f, 0.5f } },
		{ "hull box about its centre", kvCreateHullShape(body, &def, &m_box.base), { 0, 0, 0 }, 0.5f, { 0.5f, 0.5f, 0.5f } },
		{ "cylinder about a point beyond its -x cap", kvCreateCylinderShape(body, &def, &cylinder), { -2, 0, 0 }, 0.5f,
		  { 3.0f, 0.5f, 0.5f } },
		{ "mesh box about a point near a face", kvCreateMeshShape(body, &def, mesh, kvVec3{ 1, 1, 1 }), { 0.5f, 0.5f, 0.2f },
		  0.2f, { 0.5f, 0.5f, 0.8f } },
		{ "mesh box about a point outside", kvCreateMeshShape(body, &def, mesh, kvVec3{ 1, 1, 1 }), { 2, 0.5f, 0.5f }, 0.0f,
		  { 2, 0.5f, 0.5f } },
	};
	// The shapes were created while the table was built and all sit on one body; nothing is
	// stepped, so they do not affect each other.
	for (const Case& c : cases)
	{
		ASSERT_TRUE(kvShape_IsValid(c.shape)) << c.name;
		kvShapeExtent extent = kvComputeShapeExtent(ShapeOf(c.shape), c.center);
		EXPECT_NEAR(extent.minExtent, c.minExtent, 1e-5f) << c.name;
		EXPECT_NEAR(extent.maxExtent.x, c.maxExtent.x, 1e-5f) << c.name;
		EXPECT_NEAR(extent.maxExtent.y, c.maxExtent.y, 1e-5f) << c.name;
		EXPECT_NEAR(extent.maxExtent.z, c.maxExtent.z, 1e-5f) << c.name;
	}
	kvDestroyWorld(m_worldId);
	kvDestroyMesh(mesh);
}

TEST_F(ShapePropertiesTest, SurfaceAndProjectedAreasPerKind)
{
	kvBodyId body = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 2.0f };
	const kvVec3 up = { 0.0f, 1.0f, 0.0f };
	kvCapsule capsule = { kvVec3{ 0.0f, -1.0f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, 0.5f };
	kvCylinder cylinder = { kvVec3{ 0.0f, -1.0f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, 0.5f };
	kvPlane plane = { up, 0.0f };
	kvMesh* mesh = kvCreateBoxMesh(kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 1.0f, 1.0f }, false);
	const kvVec3 side = { 1.0f, 0.0f, 0.0f };
	struct Case
	{
		const char* name;
		kvShapeId shape;
		// For the capsule the two half spheres give 4 * pi * 0.25 = pi and the side 2 * pi * 0.5 *
		// 2 = 2 pi. Mesh and plane report 0.
		float area;
		float projectedUp;
		// Seen from the side the capsule is a rectangle of 1 by 2 plus a disc of radius 0.5, so 2
		// + 0.25 pi. The cylinder lacks the round ends and shows the rectangle alone.
		float projectedSide;
	};
	const Case cases[] = {
		{ "sphere", kvCreateSphereShape(body, &def, &sphere), 16.0f * kPi, 4.0f * kPi, 4.0f * kPi },
		{ "capsule", kvCreateCapsuleShape(body, &def, &capsule), kPi + 2.0f * kPi, 0.25f * kPi, 2.0f + 0.25f * kPi },
		{ "unit box hull", kvCreateHullShape(body, &def, &m_box.base), 6.0f, 1.0f, 1.0f },
		{ "mesh", kvCreateMeshShape(body, &def, mesh, kvVec3{ 1, 1, 1 }), 0.0f, 0.0f, 0.0f },
		// Two caps and the side; seen along the axis a disc, across it a rectangle.
		{ "cylinder", kvCreateCylinderShape(body, &def, &cylinder), 0.5f * kPi + 2.0f * kPi, 0.25f * kPi, 2.0f },
		{ "plane", kvCreatePlaneShape(body, &def, &plane), 0.0f, 0.0f, 0.0f },
	};
	for (const Case& c : cases)
	{
		const kvShape* shape = ShapeOf(c.shape);
		EXPECT_NEAR(kvGetShapeArea(shape), c.area, 1e-4f) << c.name;
		EXPECT_NEAR(kvGetShapeProjectedArea(shape, up), c.projectedUp, 1e-4f) << c.name;
		EXPECT_NEAR(kvGetShapeProjectedArea(shape, side), c.projectedSide, 1e-4f) << c.name;
	}
	kvDestroyWorld(m_worldId);
	kvDestroyMesh(mesh);
}

TEST_F(ShapePropertiesTest, TheMaterialOfAHitIsPickedByChildAndTriangleAndCappedToTheTable)
{
	// Byte 1 is a valid slot, while byte 7 lies past the three-entry table and must be capped to
	// slot 2.
	const uint8_t meshMaterials[2] = { 1, 7 };
	kvMesh* mesh = MakeFloorMesh(1.0f, meshMaterials);
	kvSurfaceMaterial table[3];
	for (int32_t i = 0; i < 3; ++i)
	{
		table[i] = kvDefaultSurfaceMaterial();
		table[i].userMaterialId = 100 + (uint64_t)i;
	}
	kvShapeDef def = kvDefaultShapeDef();
	def.materials = table;
	def.materialCount = 3;
	kvBodyId body = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeId meshShape = kvCreateMeshShape(body, &def, mesh, kvVec3{ 1, 1, 1 });
	kvCapsule capsule = { kvVec3{ 0, 0, 0 }, kvVec3{ 0, 1, 0 }, 0.5f };
	// Gets the same three materials, but a capsule has no triangles to choose by: triangle 5 still
	// yields the first, id 100.
	kvShapeId capsuleShape = kvCreateCapsuleShape(body, &def, &capsule);

	// A compound of a sphere child with material 1 and a mesh child with slots 0, 2 (from its table).
	kvCompoundSphereDef sphereChild = {};
	sphereChild.sphere = kvSphere{ kvVec3{ 5, 0, 0 }, 0.5f };
	sphereChild.material = table[1];
	kvCompoundMeshDef meshChild = {};
	meshChild.mesh = mesh;
	meshChild.transform = kvTransform_identity;
	meshChild.scale = kvVec3{ 1, 1, 1 };
	// Skips table[1], so slot 1 of the child is not slot 1 of the outer table, and mixing up the
	// two tables gives a different id.
	kvSurfaceMaterial childTable[2] = { table[0], table[2] };
	meshChild.materials = childTable;
	meshChild.materialCount = 2;
	kvCompoundDef compoundDef = {};
	compoundDef.spheres = &sphereChild;
	compoundDef.sphereCount = 1;
	compoundDef.meshes = &meshChild;
	compoundDef.meshCount = 1;
	kvCompound* compound = kvCreateCompound(&compoundDef);
	ASSERT_NE(compound, nullptr);
	kvShapeId compoundShape = kvCreateBakedCompoundShape(body, &def, compound);
	// Expected ids for the compound are read from this record, since its material table is the
	// compound's and not the one in def.
	const kvShape* compoundRecord = ShapeOf(compoundShape);
	int32_t meshChildIndex = -1, sphereChildIndex = -1;
	// The order in which the compound stores its children is not assumed; each index is found by
	// its type.
	for (int32_t i = 0; i < 2; ++i)
	{
		(kvGetCompoundChild(compound, i).type == kvShapeType_mesh ? meshChildIndex : sphereChildIndex) = i;
	}

	struct Case
	{
		const char* name;
		kvShapeId shape;
		int32_t child;
		int32_t triangle;
		// An index that selects nothing falls back to the first material, as in the rows with
		// triangle 99, child 7 and child -1.
		uint64_t id;
	};
	const Case cases[] = {
		{ "mesh triangle of material 1", meshShape, 0, 0, 101 },
		{ "mesh byte 7 capped to the last of 3", meshShape, 0, 1, 102 },
		{ "mesh triangle out of range", meshShape, 0, 99, 100 },
		{ "capsule", capsuleShape, 0, 5, 100 },
		{ "compound sphere child", compoundShape, sphereChildIndex, 0,
		  compoundRecord->materials[kvGetCompoundChild(compound, sphereChildIndex).materialIndices[0]].userMaterialId },
		{ "compound mesh child, byte 1 takes slot 1", compoundShape, meshChildIndex, 0,
		  compoundRecord->materials[kvGetCompoundChild(compound, meshChildIndex).materialIndices[1]].userMaterialId },
		{ "compound child out of range", compoundShape, 7, 0, compoundRecord->materials[0].userMaterialId },
		{ "compound negative child", compoundShape, -1, 0, compoundRecord->materials[0].userMaterialId },
	};
	// Looks up each id directly, without a collision, so indices that a real hit would not deliver
	// can be tried too.
	for (const Case& c : cases)
	{
		EXPECT_EQ(kvGetShapeUserMaterialId(ShapeOf(c.shape), c.child, c.triangle), c.id) << c.name;
	}
	// The compound keeps its own table: the sphere child's material is table[1].
	EXPECT_EQ(compoundRecord->materials[kvGetCompoundChild(compound, sphereChildIndex).materialIndices[0]].userMaterialId,
			  101u);

	// Shapes first, then the compound they use, then the mesh the compound was built from.
	kvDestroyWorld(m_worldId);
	kvDestroyCompound(compound);
	kvDestroyMesh(mesh);
}

// Boundary

TEST_F(ShapePropertiesTest, BadValuesIndicesAndGeometryAreRefusedWithOneLineAndChangeNothing)
{
	kvMesh* mesh = kvCreateBoxMesh(kvVec3{ 0, 0, 0 }, kvVec3{ 1, 1, 1 }, false);
	kvShapeId ball = Ball(kvVec3{ 0.0f, 0.0f, 0.0f });
	// Destroyed at once, so its id stays well formed but names no live shape.
	kvShapeId gone = Ball(kvVec3{ 5.0f, 0.0f, 0.0f });
	kvDestroyShape(gone, true);
	const float nan = std::numeric_limits<float>::quiet_NaN();
	kvSurfaceMaterial badMaterial = kvDefaultSurfaceMaterial();
	// A single bad field is enough for the whole material to be refused.
	badMaterial.restitution = -1.0f;
	kvSphere flat = { kvVec3{ 0, 0, 0 }, 0.0f };
	kvCapsule far = { kvVec3{ 0, 0, 0 }, kvVec3{ std::numeric_limits<float>::infinity(), 0, 0 }, 0.5f };
	kvBoxHull endless = kvMakeBoxHull(std::numeric_limits<float>::infinity(), 0.5f, 0.5f);
	struct Case
	{
		const char* name;
		std::function<void()> call;
		// Text the one log line must contain. For the endless hull only the beginning is given, so
		// the exact reason stays open. The last row passes a dead id together with a flat sphere
		// and expects the complaint about the id, so the id is checked first.
		const char* line;
	};
	const Case cases[] = {
		{ "NaN density", [&] { kvShape_SetDensity(ball, nan, true); }, "kvShape_SetDensity: density is negative or not finite" },
		{ "negative friction", [&] { kvShape_SetFriction(ball, -0.1f); }, "kvShape_SetFriction: friction is negative or not finite" },
		{ "NaN restitution", [&] { kvShape_SetRestitution(ball, nan); },
		  "kvShape_SetRestitution: restitution is negative or not finite" },
		{ "bad material", [&] { kvShape_SetSurfaceMaterial(ball, badMaterial); },
		  "kvShape_SetSurfaceMaterial: surfaceMaterial has a negative or non-finite value" },
		{ "material index past the table", [&] { kvShape_SetMeshMaterial(ball, 1, kvDefaultSurfaceMaterial()); },
		  "kvShape_SetMeshMaterial: index 1 is not one of the shape's 1 materials" },
		{ "negative material index", [&] { kvShape_SetMeshMaterial(ball, -1, kvDefaultSurfaceMaterial()); },
		  "kvShape_SetMeshMaterial: index -1 is not one of the shape's 1 materials" },
		{ "bad material by index", [&] { kvShape_SetMeshMaterial(ball, 0, badMaterial); },
		  "kvShape_SetMeshMaterial: surfaceMaterial has a negative or non-finite value" },
		{ "reading past the table", [&] { EXPECT_EQ(kvShape_GetMeshSurfaceMaterial(ball, 3).friction, 0.0f); },
		  "kvShape_GetMeshSurfaceMaterial: index 3 is not one of the shape's 1 materials" },
		{ "null sphere", [&] { kvShape_SetSphere(ball, nullptr); }, "kvShape_SetSphere: the geometry is null" },
		{ "flat sphere", [&] { kvShape_SetSphere(ball, &flat); }, "kvShape_SetSphere: sphere.radius is not positive and finite" },
		{ "endless capsule", [&] { kvShape_SetCapsule(ball, &far); }, "kvShape_SetCapsule: capsule centers are not finite" },
		{ "endless hull", [&] { kvShape_SetHull(ball, &endless.base); }, "kvShape_SetHull: hull" },
		{ "mesh that is no mesh", [&] { kvShape_SetMesh(ball, (const kvMesh*)&m_box, kvVec3{ 1, 1, 1 }); },
		  "kvShape_SetMesh: mesh is not a mesh block" },
		{ "mesh with a NaN scale", [&] { kvShape_SetMesh(ball, mesh, kvVec3{ nan, 1, 1 }); }, "kvShape_SetMesh: scale is not finite" },
		{ "stale filter", [&] { kvShape_SetFilter(gone, kvDefaultFilter(), true); }, "kvShape_SetFilter: shapeId is not a live shape" },
		{ "stale friction", [&] { kvShape_SetFriction(gone, 0.5f); }, "kvShape_SetFriction: shapeId is not a live shape" },
		{ "stale switch", [&] { kvShape_EnableHitEvents(gone, true); }, "kvShape_EnableHitEvents: shapeId is not a live shape" },
		{ "stale geometry", [&] { kvShape_SetSphere(gone, &flat); }, "kvShape_SetSphere: shapeId is not a live shape" },
	};
	for (const Case& c : cases)
	{
		// A full copy of the record, renewed for each case, so a change is blamed on the call that
		// made it. A refused call must leave even unrelated fields as they were.
		const kvShape before = *ShapeOf(ball);
		c.call();
		ExpectOneLine(c.line, c.name);
		EXPECT_EQ(memcmp(&before, ShapeOf(ball), sizeof(kvShape)), 0) << c.name << ": the shape changed";
	}
	// The world still has to step and pass its checks after the whole series of refusals.
	Step();
	EXPECT_EQ(CheckWorld(m_worldId), 0);
	kvDestroyWorld(m_worldId);
	kvDestroyMesh(mesh);
}

TEST_F(ShapePropertiesTest, ACompoundForcesPairsOnlyWhenItsDefinitionAsks)
{
	kvMesh* mesh = kvCreateBoxMesh(kvVec3{ 0, 0, 0 }, kvVec3{ 1, 1, 1 }, false);
	kvCompoundMeshDef meshDef = {};
	meshDef.mesh = mesh;
	meshDef.transform = kvTransform_identity;
	meshDef.scale = kvVec3{ 1, 1, 1 };
	kvCompoundDef compoundDef = {};
	compoundDef.meshes = &meshDef;
	compoundDef.meshCount = 1;
	kvCompound* compound = kvCreateCompound(&compoundDef);
	// Runs both settings on the same compound, so the definition's flag is the only difference.
	for (bool force : { false, true })
	{
		kvBodyId body = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0, 0, 0 });
		kvShapeDef def = kvDefaultShapeDef();
		def.forcePairCreation = force;
		kvShapeId shape = kvCreateBakedCompoundShape(body, &def, compound);
		// Asked right after creation, before any step: the proxy is in the broad phase's buffer
		// exactly when the definition asked for pairs.
		EXPECT_EQ(kvBroadPhase_IsBuffered(&m_world->broadPhase, ShapeOf(shape)->proxyKey), force) << force;
		// Removes the shape, so the second round does not start with the first one still in the
		// world.
		kvDestroyBody(body);
	}
	kvDestroyWorld(m_worldId);
	kvDestroyCompound(compound);
	kvDestroyMesh(mesh);
}
