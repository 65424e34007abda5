// Continuous collision as physics: fast bodies and bullets fired at thin walls of every kind are
// stopped where they would have tunnelled, bullets also by dynamic bodies but never by each other,
// filters and callbacks decide as for contacts, swept sensors are reported only when really met,
// and the whole pass is the same on any worker count. Also the shape time of impact per target kind.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <cctype>
#include <cfloat>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{

// With kBallSpeed this gives 300 / 60 = 5 m of travel per step. The tests put their walls at x = 3
// or x = 5, so a ball starting at x = 0 reaches them within the first step and one call to
// kvWorld_Step is enough to see whether it was stopped. Changing either constant moves every
// expected end position below.
const float kDt = 1.0f / 60.0f;
const float kBallRadius = 0.1f;
// 300 m/s covers 5 m per step: far more than the ball's size or any wall's thickness.
const float kBallSpeed = 300.0f;
// Walls built from the slab or the disc have their front face this far ahead of their nominal x: a
// wall at x = 5 begins at 4.975, and a ball of radius 0.1 touches it with its centre at 4.875.
const float kWallHalfThickness = 0.025f;

enum class WallKind
{
	box,
	mesh,
	heightField,
	compound,
	cylinder,
	plane,
};

const char* WallName(WallKind kind)
{
	switch (kind)
	{
		case WallKind::box:
			return "box";
		case WallKind::mesh:
			return "mesh";
		case WallKind::heightField:
			return "height field";
		case WallKind::compound:
			return "compound";
		case WallKind::cylinder:
			return "cylinder";
		case WallKind::plane:
			return "plane";
	}
	// Reached only for a value outside the enumerators, since each of them returns above.
	return "?";
}

// Geometry blocks a shape refers to, freed after the world that used them.
struct WallGeometry
{
	// Held by value, so a box wall needs no allocation. The compound wall refers to the same slab
	// while it is being built, so both kinds have identical outer dimensions.
	kvBoxHull slab = kvMakeBoxHull(kWallHalfThickness, 4.0f, 4.0f);
	kvMesh* mesh = nullptr;
	kvHeightField* heightField = nullptr;
	kvCompound* compound = nullptr;
	// Owns the blocks through raw pointers, so an instance must not be copied: both copies would
	// destroy the same block. The tests call kvDestroyWorld before this object leaves its scope,
	// and that order has to be kept because shapes in the world refer to these blocks.
	~WallGeometry()
	{
		if (mesh != nullptr)
			kvDestroyMesh(mesh);
		if (heightField != nullptr)
			kvDestroyHeightField(heightField);
		if (compound != nullptr)
			kvDestroyCompound(compound);
	}
};

kvWorldId MakeWorld(int32_t workerCount = 1, bool gravity = true)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.workerCount = workerCount;
	// Tests that compare exact speeds, exact end positions or a body left at rest turn gravity
	// off. With it on, one step adds 10 / 60, about 0.17 m/s, downwards.
	def.gravity = gravity ? kvVec3{ 0.0f, -10.0f, 0.0f } : kvVec3_zero;
	return kvCreateWorld(&def);
}

// A static wall across the x axis at x, 8 by 8 m, its front facing -x. Box, compound and cylinder
// (a disc 8 m across) walls are 5 cm thick; mesh and height-field walls are surfaces; a plane wall
// is solid from its face on.
kvShapeId AddWall(kvWorldId worldId, WallKind kind, float x, WallGeometry* geometry, bool sensor = false)
{
	kvShapeDef def = kvDefaultShapeDef();
	def.isSensor = sensor;
	// A sensor overlap is reported only when both sides ask for events, so the visiting balls in
	// the sensor tests set the same flag on their own shape definitions.
	def.enableSensorEvents = sensor;
	// Turns the +y face of a mesh or height field towards -x.
	kvQuat standUp = kvMakeQuatFromAxisAngle(kvVec3{ 0.0f, 0.0f, 1.0f }, 0.5f * 3.14159265f);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	bodyDef.type = kvBodyType_static;
	bodyDef.position = kvVec3{ x, 0.0f, 0.0f };
	switch (kind)
	{
		case WallKind::box:
		{
			kvBodyId body = kvCreateBody(worldId, &bodyDef);
			return kvCreateHullShape(body, &def, &geometry->slab.base);
		}
		case WallKind::mesh:
		{
			geometry->mesh = kvCreateGridMesh(8, 8, 1, true, 1.0f);
			bodyDef.rotation = standUp;
			kvBodyId body = kvCreateBody(worldId, &bodyDef);
			return kvCreateMeshShape(body, &def, geometry->mesh, kvVec3_one);
		}
		case WallKind::heightField:
		{
			// Nine samples a side at a spacing of 1 m make eight cells, hence the 8 m width that
			// the other walls have.
			const int32_t count = 9;
			std::vector<float> heights(count * count, 0.0f);
			kvHeightFieldDef fieldDef = {};
			fieldDef.heights = heights.data();
			fieldDef.countX = count;
			fieldDef.countZ = count;
			fieldDef.scale = kvVec3_one;
			fieldDef.minHeight = -1.0f;
			fieldDef.maxHeight = 1.0f;
			geometry->heightField = kvCreateHeightField(&fieldDef);
			// The field spans [0, 8] in its x and z: its x becomes world y.
			bodyDef.rotation = standUp;
			// The field starts at its corner and not at its middle. Moving the body by -4 in y and
			// z turns the range [0, 8] into [-4, 4], which centres the surface on the x axis like
			// the other walls.
			bodyDef.position = kvVec3{ x, -4.0f, -4.0f };
			kvBodyId body = kvCreateBody(worldId, &bodyDef);
			return kvCreateHeightFieldShape(body, &def, geometry->heightField);
		}
		case WallKind::compound:
		{
			kvCompoundHullDef hull;
			// Clears whatever is not assigned below, so the definition holds no indeterminate
			// values when it is baked.
			memset(&hull, 0, sizeof(hull));
			hull.hull = &geometry->slab.base;
			hull.transform = kvTransform{ kvVec3_zero, kvQuat_identity };
			hull.material = kvDefaultSurfaceMaterial();
			kvCompoundDef compoundDef = {};
			compoundDef.hulls = &hull;
			compoundDef.hullCount = 1;
			geometry->compound = kvCreateCompound(&compoundDef);
			kvBodyId body = kvCreateBody(worldId, &bodyDef);
			return kvCreateBakedCompoundShape(body, &def, geometry->compound);
		}
		case WallKind::cylinder:
		{
			kvBodyId body = kvCreateBody(worldId, &bodyDef);
			// The axis runs along x, so the flat cap faces the ball. Unlike the square walls this
			// one has no corners: a point such as y = 3.3, z = 3.2 is inside the 8 by 8 square but
			// 4.6 m from the axis, and so outside the disc.
			kvCylinder disc = { kvVec3{ -kWallHalfThickness, 0.0f, 0.0f }, kvVec3{ kWallHalfThickness, 0.0f, 0.0f }, 4.0f };
			return kvCreateCylinderShape(body, &def, &disc);
		}
		case WallKind::plane:
		{
			kvBodyId body = kvCreateBody(worldId, &bodyDef);
			// The normal points at the shooter and the offset is zero from the body's position, so
			// everything at greater x than the wall counts as solid, without limits in y and z.
			kvPlane plane = { kvVec3{ -1.0f, 0.0f, 0.0f }, 0.0f };
			return kvCreatePlaneShape(body, &def, &plane);
		}
	}
	// Only a kind without a case above gets here. The null id is what the validity assertions in
	// the tests would catch.
	return kv_nullShapeId;
}

// A ball fired along +x at 300 m/s, a little off the axis so it meets no mesh edge head on. As a
// cylinder it stands upright, its side leading as far ahead of its centre as the ball's surface.
kvBodyId FireBall(kvWorldId worldId, bool bullet, kvVec3 position = kvVec3{ 0.0f, 0.3f, 0.2f },
				  kvVec3 velocity = kvVec3{ kBallSpeed, 0.0f, 0.0f }, const char* name = nullptr,
				  bool cylinder = false)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.position = position;
	def.linearVelocity = velocity;
	def.isBullet = bullet;
	def.name = name;
	kvBodyId body = kvCreateBody(worldId, &def);
	if (cylinder)
	{
		kvShapeDef shapeDef = kvDefaultShapeDef();
		// Axis along y and radius equal to the ball's: seen along x, the leading side is 0.1 m
		// ahead of the centre, so the position limits written for the ball hold for the cylinder
		// too.
		kvCylinder shape = { kvVec3{ 0.0f, -kBallRadius, 0.0f }, kvVec3{ 0.0f, kBallRadius, 0.0f }, kBallRadius };
		kvCreateCylinderShape(body, &shapeDef, &shape);
	}
	else
	{
		AddSphere(body, kBallRadius);
	}
	return body;
}

kvBodySim* Sim(kvWorldId worldId, kvBodyId bodyId)
{
	// Reaches past the public interface into the world's arrays. The id's index counts from 1, so
	// it is lowered by one to find the body's slot. The pointer is fetched anew on each call and
	// should not be kept across a step.
	kvWorld* world = kvGetWorldFromId(worldId);
	return kvGetBodySim(world, world->bodies.data + (bodyId.index1 - 1));
}

bool HadTimeOfImpact(kvWorldId worldId, kvBodyId bodyId)
{
	// This flag tells a body that was cut short by the continuous pass from one that merely ended
	// up in front of the wall, which its position alone can't show.
	return (Sim(worldId, bodyId)->flags & kvBodyFlag_hadTimeOfImpact) != 0;
}

// A thin box, 5 cm across x.
kvBodyId AddThinBox(kvWorldId worldId, kvBodyType type, float x, bool bullet, const kvBoxHull* box)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = kvVec3{ x, 0.0f, 0.0f };
	def.isBullet = bullet;
	kvBodyId body = kvCreateBody(worldId, &def);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvCreateHullShape(body, &shapeDef, &box->base);
	return body;
}

} // namespace

class ContinuousTest : public KelvoTest
{
};

// Runs four shots against each wall kind. Bit 0 of the shot number picks bullet or fast body, and
// shots 2 and 3 use the cylinder in place of the ball. Each shot gets a fresh world, checked once
// right after the impact step and again after a further second of simulation.
TEST_F(ContinuousTest, FastBallOrCylinderIsStoppedByAThinStaticWallOfEveryKind)
{
	for (WallKind kind : { WallKind::box, WallKind::mesh, WallKind::heightField, WallKind::compound,
						   WallKind::cylinder, WallKind::plane })
	{
		for (int shot = 0; shot < 4; ++shot)
		{
			bool bullet = (shot & 1) != 0;
			bool cylinder = shot >= 2;
			SCOPED_TRACE(std::string(WallName(kind)) + (bullet ? ", bullet" : ", fast body") +
						 (cylinder ? ", cylinder" : ", ball"));
			WallGeometry geometry;
			kvWorldId worldId = MakeWorld();
			const float wallX = 5.0f;
			ASSERT_TRUE(kvShape_IsValid(AddWall(worldId, kind, wallX, &geometry)));
			kvBodyId ball = FireBall(worldId, bullet, kvVec3{ 0.0f, 0.3f, 0.2f }, kvVec3{ kBallSpeed, 0.0f, 0.0f },
									 nullptr, cylinder);

			kvWorld_Step(worldId, kDt, 4);
			// Rewound to the time of impact, in front of the wall, with its velocity untouched.
			kvVec3 p = kvBody_GetPosition(ball);
			// One window serves every wall kind: it spans 4.8 to 4.91, while the centre at contact
			// is 4.875 for a 5 cm thick wall and 4.9 for a surface or a plane.
			EXPECT_LT(p.x, wallX - kBallRadius + 0.01f);
			EXPECT_GT(p.x, wallX - kBallRadius - 0.1f);
			// The sweep changes only where the body is. The contact that takes its speed away is
			// left to the following steps, so a change here would mean that the pass itself
			// altered the motion.
			EXPECT_FLOAT_EQ(kvBody_GetLinearVelocity(ball).x, kBallSpeed);
			EXPECT_TRUE(HadTimeOfImpact(worldId, ball));

			// Keeps the furthest point over all 60 later steps, so a ball that slips through and
			// comes back is still noticed. The end position alone would miss it.
			float maxX = p.x;
			for (int32_t step = 0; step < 60; ++step)
			{
				kvWorld_Step(worldId, kDt, 4);
				maxX = std::fmax(maxX, kvBody_GetPosition(ball).x);
			}
			EXPECT_LT(maxX, wallX) << "the ball's centre passed the wall";
			EXPECT_LT(kvBody_GetPosition(ball).x, wallX - kBallRadius + 0.01f);
			EXPECT_EQ(CheckWorld(worldId), 0);
			kvDestroyWorld(worldId);
		}
	}
}

// Covers the path where nothing is in the way. The body must keep its full 5 m move, and its sweep
// start and boxes must be brought up to date just as if no sweep had been needed.
TEST_F(ContinuousTest, FastBodyWithoutAHitEndsWhereItMovedWithBareBoxes)
{
	kvWorldId worldId = MakeWorld(1, false);
	kvBodyId ball = FireBall(worldId, false);
	kvWorld_Step(worldId, kDt, 4);

	kvBodySim* sim = Sim(worldId, ball);
	EXPECT_FALSE(HadTimeOfImpact(worldId, ball));
	EXPECT_NEAR(kvBody_GetPosition(ball).x, kBallSpeed * kDt, 1e-3f);
	// The start of the sweep has to catch up with its end. If center0 or rotation0 stayed behind,
	// the next sweep would begin from a place the body had already left.
	EXPECT_TRUE(kvVec3_IsEqual(sim->center0, sim->center));
	EXPECT_TRUE(kvQuat_IsEqual(sim->rotation0, sim->transform.q));
	kvWorld* world = kvGetWorldFromId(worldId);
	const kvShape* shape = world->shapes.data + world->bodies.data[ball.index1 - 1].headShapeId;
	kvAABB bare = kvComputeShapeAABB(shape, sim->transform);
	// Recomputes the box from the final transform and compares it bit for bit, so even a small
	// leftover margin fails. The fat box is checked only for containment, since it is meant to be
	// larger.
	EXPECT_TRUE(memcmp(&bare, &shape->aabb, sizeof(bare)) == 0) << "the box holds the speculative margin";
	EXPECT_TRUE(kvAABB_Contains(shape->fatAABB, shape->aabb));
	EXPECT_EQ(CheckWorld(worldId), 0);
	kvDestroyWorld(worldId);
}

// The world's switch outranks the bullet flag. The wall is at x = 3 and the unhindered move ends
// at x = 5, so a position beyond 4 can't come from a ball that was held up.
TEST_F(ContinuousTest, WithContinuousOffEvenABulletTunnels)
{
	for (bool bullet : { false, true })
	{
		WallGeometry geometry;
		kvWorldId worldId = MakeWorld();
		kvWorld_EnableContinuous(worldId, false);
		AddWall(worldId, WallKind::box, 3.0f, &geometry);
		kvBodyId ball = FireBall(worldId, bullet);
		kvWorld_Step(worldId, kDt, 4);
		EXPECT_GT(kvBody_GetPosition(ball).x, 4.0f) << (bullet ? "bullet" : "fast body");
		kvDestroyWorld(worldId);
	}
}

// Mode 0 is a plain fast body, mode 1 a bullet by definition and mode 2 a bullet marked later.
// Only the last two may be stopped by the dynamic box at x = 3, and the plain body must leave it
// wholly undisturbed.
TEST_F(ContinuousTest, FastBodyPassesAThinDynamicBoxThatStopsABullet)
{
	kvBoxHull thin = kvMakeBoxHull(kWallHalfThickness, 1.0f, 1.0f);
	// The third case marks the bullet after creation: the pass must read the flag the setter writes.
	for (int32_t mode = 0; mode < 3; ++mode)
	{
		const char* names[3] = { "fast body", "bullet", "bullet by setter" };
		SCOPED_TRACE(names[mode]);
		bool bullet = mode != 0;
		kvWorldId worldId = MakeWorld(1, false);
		const float boxX = 3.0f;
		kvBodyId box = AddThinBox(worldId, kvBodyType_dynamic, boxX, false, &thin);
		kvBodyId ball = FireBall(worldId, mode == 1);
		if (mode == 2)
		{
			kvBody_SetBullet(ball, true);
		}
		kvWorld_Step(worldId, kDt, 4);
		if (bullet)
		{
			// A loose limit: contact puts the centre near 2.875 and the front face is at 2.975. It
			// only has to prove that the centre never got into the box.
			EXPECT_LT(kvBody_GetPosition(ball).x, boxX - kWallHalfThickness);
			EXPECT_TRUE(HadTimeOfImpact(worldId, ball));
			// The next step hands the blow to the box.
			kvWorld_Step(worldId, kDt, 4);
			EXPECT_GT(kvBody_GetLinearVelocity(box).x, 1.0f);
			EXPECT_LT(kvBody_GetLinearVelocity(ball).x, 0.1f * kBallSpeed);
		}
		else
		{
			EXPECT_GT(kvBody_GetPosition(ball).x, boxX + 1.0f);
			EXPECT_FALSE(HadTimeOfImpact(worldId, ball));
			// Compared exactly: without gravity and without a contact nothing may give the box
			// even a tiny speed.
			EXPECT_EQ(kvBody_GetLinearVelocity(box).x, 0.0f);
		}
		EXPECT_EQ(CheckWorld(worldId), 0);
		kvDestroyWorld(worldId);
	}
}

// Checks the exclusion with a resting target and with a moving one. The first world differs from
// the bullet case of the previous test in one thing, the bullet flag on the box.
TEST_F(ContinuousTest, BulletsNeverStopEachOther)
{
	kvBoxHull thin = kvMakeBoxHull(kWallHalfThickness, 1.0f, 1.0f);
	{
		// A resting box marked as a bullet is no target, even for a bullet.
		kvWorldId worldId = MakeWorld(1, false);
		AddThinBox(worldId, kvBodyType_dynamic, 3.0f, true, &thin);
		kvBodyId ball = FireBall(worldId, true);
		kvWorld_Step(worldId, kDt, 4);
		EXPECT_GT(kvBody_GetPosition(ball).x, 4.0f);
		EXPECT_FALSE(HadTimeOfImpact(worldId, ball));
		kvDestroyWorld(worldId);
	}
	{
		// Two bullets head on swap places within one step.
		kvWorldId worldId = MakeWorld(2, false);
		kvBodyId a = FireBall(worldId, true, kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ kBallSpeed, 0.0f, 0.0f });
		kvBodyId b = FireBall(worldId, true, kvVec3{ 6.0f, 0.0f, 0.0f }, kvVec3{ -kBallSpeed, 0.0f, 0.0f });
		kvWorld_Step(worldId, kDt, 4);
		// From 0 and 6 the two move 5 m each, to x = 5 and x = 1. Their order along x is reversed
		// only if neither was stopped where they met.
		EXPECT_GT(kvBody_GetPosition(a).x, kvBody_GetPosition(b).x);
		EXPECT_FALSE(HadTimeOfImpact(worldId, a));
		EXPECT_FALSE(HadTimeOfImpact(worldId, b));
		kvDestroyWorld(worldId);
	}
}

// Move events must be written, or corrected, after the rewind. An event that still held the
// unhindered position would show x = 5 while the body itself is in front of the wall at x = 3.
TEST_F(ContinuousTest, MoveEventReportsTheRewoundTransform)
{
	for (bool bullet : { false, true })
	{
		WallGeometry geometry;
		kvWorldId worldId = MakeWorld(2);
		AddWall(worldId, WallKind::box, 3.0f, &geometry);
		kvBodyId ball = FireBall(worldId, bullet);
		kvWorld_Step(worldId, kDt, 4);

		kvTransform transform = kvBody_GetTransform(ball);
		EXPECT_LT(transform.p.x, 3.0f) << "not rewound";
		kvBodyEvents events = kvWorld_GetBodyEvents(worldId);
		int32_t found = 0;
		for (int32_t i = 0; i < events.moveCount; ++i)
		{
			const kvBodyMoveEvent* event = events.moveEvents + i;
			if (event->bodyId.index1 == ball.index1)
			{
				found += 1;
				// Bitwise comparison: the event must carry the very transform the body has, not
				// one recomputed with different rounding.
				EXPECT_TRUE(memcmp(&event->transform, &transform, sizeof(transform)) == 0)
					<< (bullet ? "bullet" : "fast body") << " event x " << event->transform.p.x << ", body x "
					<< transform.p.x;
			}
		}
		// Fails both when the event is absent and when the continuous pass adds a second one for
		// the same body.
		EXPECT_EQ(found, 1);
		kvDestroyWorld(worldId);
	}
}

namespace
{

// Both callbacks refuse whatever pair they are asked about, so a ball that is stopped anyway shows
// that the sweep did not consult them.
bool RefuseFilter(kvShapeId, kvShapeId, void*) { return false; }
bool RefusePreSolve(kvShapeId, kvShapeId, kvVec3, kvVec3, void*) { return false; }

} // namespace

// Every case uses the same scene and changes only the filter settings, with the expected outcome
// in the last column. The two callback columns are separate so that the pre-solve flag can be
// tested with no callback installed, where it must not hold the pair back.
TEST_F(ContinuousTest, FiltersAndCallbacksDecideWhetherAWallStopsAFastBody)
{
	struct Case
	{
		const char* name;
		int32_t group;
		bool excludingMasks;
		bool customFilter;
		bool preSolveFlag;
		bool preSolveCallback;
		bool stopped;
	};
	const Case cases[] = {
		{ "plain", 0, false, false, false, false, true },
		{ "same negative group", -1, false, false, false, false, false },
		{ "same positive group beats excluding masks", 1, true, false, false, false, true },
		{ "excluding masks", 0, true, false, false, false, false },
		{ "custom filter refuses", 0, false, true, false, false, false },
		{ "pre-solve refuses", 0, false, false, true, true, false },
		{ "pre-solve flag without a callback", 0, false, false, true, false, true },
	};
	for (const Case& c : cases)
	{
		for (bool bullet : { false, true })
		{
			SCOPED_TRACE(std::string(c.name) + (bullet ? ", bullet" : ", fast body"));
			kvWorldId worldId = MakeWorld(1, false);
			kvBoxHull slab = kvMakeBoxHull(kWallHalfThickness, 4.0f, 4.0f);
			kvShapeDef def = kvDefaultShapeDef();
			def.filter.groupIndex = c.group;
			def.enableCustomFiltering = c.customFilter;
			def.enablePreSolveEvents = c.preSolveFlag;
			if (c.excludingMasks)
			{
				// The wall has category and mask 2, the ball gets 1 for both. As 1 & 2 is 0 in
				// either direction, the masks alone reject the pair, and only a shared positive
				// group can override that.
				def.filter.categoryBits = 0x2;
				def.filter.maskBits = 0x2;
			}
			kvBodyId wall = MakeBody(worldId, kvBodyType_static, kvVec3{ 3.0f, 0.0f, 0.0f });
			kvCreateHullShape(wall, &def, &slab.base);
			if (c.excludingMasks)
			{
				// The same definition is reused for the ball, so the group and the two flags apply
				// to both shapes. The wall must already exist at this point, because its bits are
				// overwritten here.
				def.filter.categoryBits = 0x1;
				def.filter.maskBits = 0x1;
			}
			kvBodyDef bodyDef = kvDefaultBodyDef();
			bodyDef.type = kvBodyType_dynamic;
			bodyDef.position = kvVec3{ 0.0f, 0.3f, 0.2f };
			bodyDef.linearVelocity = kvVec3{ kBallSpeed, 0.0f, 0.0f };
			bodyDef.isBullet = bullet;
			kvBodyId ball = kvCreateBody(worldId, &bodyDef);
			kvSphere sphere = { kvVec3_zero, kBallRadius };
			kvCreateSphereShape(ball, &def, &sphere);
			if (c.customFilter)
				kvWorld_SetCustomFilterCallback(worldId, RefuseFilter, nullptr);
			if (c.preSolveCallback)
				kvWorld_SetPreSolveCallback(worldId, RefusePreSolve, nullptr);

			kvWorld_Step(worldId, kDt, 4);
			// The two outcomes lie far apart, about 2.875 when stopped and 5 when not, so the
			// wall's own x serves as the dividing line. The flag is then checked to agree with it.
			bool stopped = kvBody_GetPosition(ball).x < 3.0f;
			EXPECT_EQ(stopped, c.stopped);
			EXPECT_EQ(HadTimeOfImpact(worldId, ball), c.stopped);
			kvDestroyWorld(worldId);
		}
	}
}

// The ball is at x = 0 before the step and at x = 5 after it, clear of the sensor at x = 3 both
// times. An event can therefore come only from the sweep, and the paths beyond the edge show that
// overlapping boxes are not enough to cause one.
TEST_F(ContinuousTest, SweptSensorIsReportedOnlyWhenTheSweepReallyMeetsIt)
{
	struct Case
	{
		WallKind kind;
		// Height of the path: 0 goes through the sensor, 4.12 passes 2 cm beyond its edge, close
		// enough for the boxes to overlap.
		float pathY;
		bool reported;
	};
	const Case cases[] = {
		{ WallKind::box, 0.0f, true },		   { WallKind::box, 4.12f, false },
		{ WallKind::mesh, 0.0f, true },		   { WallKind::mesh, 4.12f, false },
		{ WallKind::heightField, 0.0f, true }, { WallKind::heightField, 4.12f, false },
		{ WallKind::compound, 0.0f, true },	   { WallKind::compound, 4.12f, false },
	};
	for (const Case& c : cases)
	{
		for (bool bullet : { false, true })
		{
			SCOPED_TRACE(std::string(WallName(c.kind)) + " sensor, path y " + std::to_string(c.pathY) +
						 (bullet ? ", bullet" : ", fast body"));
			WallGeometry geometry;
			kvWorldId worldId = MakeWorld(1, false);
			kvShapeId sensor = AddWall(worldId, c.kind, 3.0f, &geometry, true);
			ASSERT_TRUE(kvShape_IsValid(sensor));
			kvBodyDef bodyDef = kvDefaultBodyDef();
			bodyDef.type = kvBodyType_dynamic;
			bodyDef.position = kvVec3{ 0.0f, c.pathY, 0.2f };
			bodyDef.linearVelocity = kvVec3{ kBallSpeed, 0.0f, 0.0f };
			bodyDef.isBullet = bullet;
			kvBodyId ball = kvCreateBody(worldId, &bodyDef);
			kvShapeDef def = kvDefaultShapeDef();
			def.enableSensorEvents = true;
			kvSphere sphere = { kvVec3_zero, kBallRadius };
			kvShapeId ballShape = kvCreateSphereShape(ball, &def, &sphere);

			kvWorld_Step(worldId, kDt, 4);
			EXPECT_GT(kvBody_GetPosition(ball).x, 4.0f) << "a sensor must not stop the ball";
			kvSensorEvents events = kvWorld_GetSensorEvents(worldId);
			// The exact count also rejects a duplicate report of the same sensor within one step.
			EXPECT_EQ(events.beginCount, c.reported ? 1 : 0);
			// The first event may be read only if there is one. A failed expectation does not end
			// the test, so the count is tested again here.
			if (c.reported && events.beginCount == 1)
			{
				EXPECT_EQ(events.beginEvents[0].sensorShapeId.index1, sensor.index1);
				EXPECT_EQ(events.beginEvents[0].visitorShapeId.index1, ballShape.index1);
			}
			kvDestroyWorld(worldId);
		}
	}
}

// The full 5 m path crosses both the wall at x = 3 and the sensor at x = 4, but the ball ends near
// 2.875. Sensors found along the path must be dropped when they lie beyond the point of impact.
TEST_F(ContinuousTest, SensorBehindTheStoppingWallIsNotReported)
{
	for (bool bullet : { false, true })
	{
		WallGeometry wallGeometry;
		WallGeometry sensorGeometry;
		kvWorldId worldId = MakeWorld(1, false);
		AddWall(worldId, WallKind::box, 3.0f, &wallGeometry);
		AddWall(worldId, WallKind::box, 4.0f, &sensorGeometry, true);
		kvBodyDef bodyDef = kvDefaultBodyDef();
		bodyDef.type = kvBodyType_dynamic;
		bodyDef.linearVelocity = kvVec3{ kBallSpeed, 0.0f, 0.0f };
		bodyDef.isBullet = bullet;
		kvBodyId ball = kvCreateBody(worldId, &bodyDef);
		kvShapeDef def = kvDefaultShapeDef();
		def.enableSensorEvents = true;
		kvSphere sphere = { kvVec3_zero, kBallRadius };
		kvCreateSphereShape(ball, &def, &sphere);
		kvWorld_Step(worldId, kDt, 4);
		EXPECT_LT(kvBody_GetPosition(ball).x, 3.0f);
		EXPECT_EQ(kvWorld_GetSensorEvents(worldId).beginCount, 0) << (bullet ? "bullet" : "fast body");
		kvDestroyWorld(worldId);
	}
}

// Ten sensors stand 0.4 m apart from x = 1 to x = 4.6, all crossed by the 5 m move and none
// touched at either end of it. Any count other than 8 means that the limit per body was changed or
// is not applied.
TEST_F(ContinuousTest, AtMostEightSweptSensorsAreReportedPerBodyAndStep)
{
	for (bool bullet : { false, true })
	{
		// Sized once and never grown, so the addresses handed to AddWall stay valid and no owning
		// element is copied or moved.
		std::vector<WallGeometry> geometry(10);
		kvWorldId worldId = MakeWorld(1, false);
		for (int32_t i = 0; i < 10; ++i)
		{
			AddWall(worldId, WallKind::box, 1.0f + 0.4f * (float)i, &geometry[i], true);
		}
		kvBodyDef bodyDef = kvDefaultBodyDef();
		bodyDef.type = kvBodyType_dynamic;
		bodyDef.linearVelocity = kvVec3{ kBallSpeed, 0.0f, 0.0f };
		bodyDef.isBullet = bullet;
		kvBodyId ball = kvCreateBody(worldId, &bodyDef);
		kvShapeDef def = kvDefaultShapeDef();
		def.enableSensorEvents = true;
		kvSphere sphere = { kvVec3_zero, kBallRadius };
		kvCreateSphereShape(ball, &def, &sphere);
		kvWorld_Step(worldId, kDt, 4);
		EXPECT_EQ(kvWorld_GetSensorEvents(worldId).beginCount, 8) << (bullet ? "bullet" : "fast body");
		kvDestroyWorld(worldId);
	}
}

namespace
{

// prefix, then a number with the given count of decimals, then exactly suffix.
bool MatchesStallLine(const std::string& line, const char* prefix, int32_t decimals, const char* suffix)
{
	size_t at = strlen(prefix);
	// A line shorter than the prefix compares unequal too, so the index is within the line from
	// here on.
	if (line.compare(0, at, prefix) != 0)
		return false;
	size_t digits = 0;
	// The cast matters: isdigit is undefined for negative values, which a plain char may hold. The
	// digits are counted because a line without a number must be refused. The value itself is left
	// open, as timings vary.
	while (at < line.size() && isdigit((unsigned char)line[at]))
	{
		at += 1;
		digits += 1;
	}
	if (digits == 0)
		return false;
	// Exactly this many digits must follow the point. With one decimal "0.3 ms" passes, while
	// "0.25 ms" fails below because the rest then starts with the 5.
	if (decimals > 0)
	{
		if (at >= line.size() || line[at] != '.')
			return false;
		at += 1;
		for (int32_t i = 0; i < decimals; ++i, ++at)
		{
			if (at >= line.size() || !isdigit((unsigned char)line[at]))
				return false;
		}
	}
	return line.compare(at, std::string::npos, suffix) == 0;
}

} // namespace

TEST_F(ContinuousTest, StallMessagesNameTheBodiesAndTheSweep)
{
	LogCapture log;
	// At zero, even the short sweeps of this test count as stalls and write their messages. The
	// setting outlives the worlds, so it is raised to the largest float at the end to keep later
	// tests quiet.
	kvSetStallThreshold(0.0f);
	for (WallKind kind : { WallKind::box, WallKind::mesh })
	{
		WallGeometry geometry;
		kvWorldId worldId = MakeWorld(1, false);
		AddWall(worldId, kind, 3.0f, &geometry);
		FireBall(worldId, false, kvVec3{ 0.0f, 0.3f, 0.2f }, kvVec3{ kBallSpeed, 0.0f, 0.0f }, "ball");
		// Drops anything logged while the scene was being set up, so only lines from this step and
		// the world's destruction are counted.
		LogCapture::Lines().clear();
		kvWorld_Step(worldId, kDt, 4);
		kvDestroyWorld(worldId);

		std::vector<std::string> lines = LogCapture::Lines();
		int32_t candidateLines = 0, bodyLines = 0, triangleLines = 0;
		for (const std::string& line : lines)
		{
			// The wall's body has no name and is expected to appear as NULL, while the ball
			// carries the name passed to FireBall.
			candidateLines += MatchesStallLine(line, "CCD stall: duration ", 1, " ms for ball versus NULL") ? 1 : 0;
			// The expected end is x = 5, the full move of one step, although the wall at x = 3
			// cuts it short: the message describes the sweep as it was tested, not as it ended.
			bodyLines += MatchesStallLine(line, "CCD stall: duration ", 1,
										  " ms and visit count 1 for ball: c1 = (0, 0, 0), c2 = (5, 0, 0)")
							 ? 1
							 : 0;
			if (MatchesStallLine(line, "CCD stall: visited ", 0, " triangles"))
			{
				triangleLines += 1;
				EXPECT_GT(atoi(line.c_str() + strlen("CCD stall: visited ")), 0);
			}
		}
		SCOPED_TRACE(WallName(kind));
		EXPECT_EQ(candidateLines, 1);
		EXPECT_EQ(bodyLines, 1);
		EXPECT_EQ(triangleLines, kind == WallKind::mesh ? 1 : 0);
		// Each line can match one pattern at most, as the texts around the number differ. If the
		// sum equals the total, no other message was written.
		EXPECT_EQ(candidateLines + bodyLines + triangleLines, (int32_t)lines.size()) << "an unexpected line";
	}
	kvSetStallThreshold(FLT_MAX);
}

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented builds run far slower, so they use a smaller scene. Hashes are compared only within
// one run of one build, so the sizes may differ between builds.
const int32_t kShotCount = 24;
const int32_t kSceneSteps = 40;
#else
const int32_t kShotCount = 64;
const int32_t kSceneSteps = 120;
#endif

// Bullets and fast bodies of every moving kind, spinning, fired at static walls of every kind, at
// a row of thin dynamic boxes and at each other, over a ground with a swept sensor.
uint64_t RunBulletScene(int32_t workerCount)
{
	WallGeometry walls[4];
	kvWorldId worldId = MakeWorld(workerCount);
	AddWall(worldId, WallKind::box, 12.0f, walls + 0);
	AddWall(worldId, WallKind::mesh, -12.0f, walls + 1);
	AddWall(worldId, WallKind::compound, 14.0f, walls + 2);
	kvShapeDef groundDef = kvDefaultShapeDef();
	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -5.0f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(30.0f, 0.5f, 30.0f);
	kvCreateHullShape(ground, &groundDef, &slab.base);
	AddWall(worldId, WallKind::box, 6.0f, walls + 3, true);

	kvBoxHull thin = kvMakeBoxHull(kWallHalfThickness, 0.5f, 0.5f);
	for (int32_t i = 0; i < 6; ++i)
	{
		AddThinBox(worldId, kvBodyType_dynamic, 4.0f + 0.5f * (float)i, false, &thin);
	}

	kvBoxHull cube = kvMakeCubeHull(0.1f);
	kvShapeDef def = kvDefaultShapeDef();
	def.enableSensorEvents = true;
	for (int32_t i = 0; i < kShotCount; ++i)
	{
		// Odd shots start at x = -2 and fly towards +x, even ones start at x = 2 and fly towards
		// -x, so the two groups cross in the middle. Everything derives from the index, without
		// random numbers, so each run builds the same scene.
		float side = (i & 1) ? 1.0f : -1.0f;
		kvBodyDef bodyDef = kvDefaultBodyDef();
		bodyDef.type = kvBodyType_dynamic;
		bodyDef.position = kvVec3{ -2.0f * side, -2.0f + 0.1f * (float)(i % 40), -2.0f + 0.3f * (float)(i % 13) };
		// Speeds run from 150 to 180 m/s, which is 2.5 to 3 m per step and many times the size of
		// the bodies.
		bodyDef.linearVelocity = kvVec3{ side * (150.0f + 5.0f * (float)(i % 7)), -3.0f + (float)(i % 5), 0.0f };
		bodyDef.angularVelocity = kvVec3{ 0.0f, 10.0f * (float)(i % 3), 5.0f };
		// Follows the same remainder as the shapes below: spheres are the plain fast bodies,
		// capsules and cubes are the bullets.
		bodyDef.isBullet = (i % 3) != 0;
		kvBodyId body = kvCreateBody(worldId, &bodyDef);
		if (i % 3 == 0)
		{
			kvSphere sphere = { kvVec3_zero, 0.1f };
			kvCreateSphereShape(body, &def, &sphere);
		}
		else if (i % 3 == 1)
		{
			kvCapsule capsule = { kvVec3{ -0.1f, 0.0f, 0.0f }, kvVec3{ 0.1f, 0.0f, 0.0f }, 0.08f };
			kvCreateCapsuleShape(body, &def, &capsule);
		}
		else
		{
			kvCreateHullShape(body, &def, &cube.base);
		}
	}
	for (int32_t step = 0; step < kSceneSteps; ++step)
	{
		kvWorld_Step(worldId, kDt, 4);
	}
	EXPECT_EQ(CheckWorld(worldId), 0) << workerCount << " workers";
	// Must be taken while the world still exists. It reduces the final body states to one number,
	// so runs can be compared without keeping their worlds.
	uint64_t hash = HashBodyStates(worldId);
	kvDestroyWorld(worldId);
	return hash;
}

} // namespace

// The single-worker run is the reference. Equal hashes require that neither the order in which
// workers finish nor the way work is divided leaks into the results. Even a last-bit rounding
// difference would grow over the steps and show up.
TEST_F(ContinuousTest, BulletSceneIsBitIdenticalOnOneToEightWorkers)
{
	uint64_t reference = RunBulletScene(1);
	for (int32_t workers : { 2, 4, 8 })
	{
		EXPECT_EQ(RunBulletScene(workers), reference) << workers << " workers";
	}
}

// Shape time of impact, called directly: a moving ball against one target of each kind.

namespace
{

kvSweep MakeSweep(kvVec3 from, kvVec3 to)
{
	// A straight move without turning. The ball is centred on its body's origin, so the local
	// centre is zero and the given points are the path of its centre.
	return kvSweep{ kvVec3_zero, from, to, kvQuat_identity, kvQuat_identity };
}

kvSweep StillSweep(const kvShape* shape, kvWorld* world)
{
	// Start and end are the same, taken from the body. The rotation has to be included: without it
	// a mesh or height-field wall would lie flat instead of facing the ball.
	kvTransform t = kvGetBodyTransform(world, shape->bodyId);
	return kvSweep{ kvVec3_zero, t.p, t.p, t.q, t.q };
}

} // namespace

TEST_F(ContinuousTest, ShapeTimeOfImpactOfEachTargetKind)
{
	enum Expect
	{
		hit,
		miss,
		overlap,
	};
	struct Case
	{
		const char* name;
		WallKind kind;
		kvVec3 from;
		kvVec3 to;
		Expect expect;
		// The hit's fraction: where the ball's centre is one radius before the wall.
		float fraction;
	};
	// The wall stands at x = 5; a ball from x = 0 to 10 meets its front face near the middle.
	const float boxHit = (5.0f - kWallHalfThickness - kBallRadius) / 10.0f;
	const float surfaceHit = (5.0f - kBallRadius) / 10.0f;
	// Meshes and height fields count only when met from the front, so shots from behind are
	// misses. Starting inside a box, cylinder or plane gives an overlap, but inside a compound it
	// gives a miss. For "touching, then through" the ball starts 0.07 m from the surface, already
	// less than its radius, and the tolerance accepts 0.001 to 0.007: a hit soon after the start,
	// but not at zero.
	const Case cases[] = {
		{ "box: through", WallKind::box, { 0, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, hit, boxHit },
		{ "box: away", WallKind::box, { 0, 0.3f, 0.2f }, { -10, 0.3f, 0.2f }, miss, 0 },
		{ "box: starts inside", WallKind::box, { 5, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, overlap, 0 },
		{ "compound: through", WallKind::compound, { 0, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, hit, boxHit },
		{ "compound: away", WallKind::compound, { 0, 0.3f, 0.2f }, { -10, 0.3f, 0.2f }, miss, 0 },
		{ "compound: beside", WallKind::compound, { 0, 4.2f, 0.2f }, { 10, 4.2f, 0.2f }, miss, 0 },
		{ "compound: starts inside", WallKind::compound, { 5, 0.3f, 0.2f }, { 5.01f, 0.3f, 0.2f }, miss, 0 },
		{ "mesh: through", WallKind::mesh, { 0, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, hit, surfaceHit },
		{ "mesh: away", WallKind::mesh, { 0, 0.3f, 0.2f }, { -10, 0.3f, 0.2f }, miss, 0 },
		{ "mesh: from behind", WallKind::mesh, { 10, 0.3f, 0.2f }, { 0, 0.3f, 0.2f }, miss, 0 },
		{ "mesh: beside", WallKind::mesh, { 0, 4.2f, 0.2f }, { 10, 4.2f, 0.2f }, miss, 0 },
		{ "mesh: touching, then through", WallKind::mesh, { 4.93f, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, hit, 0.004f },
		{ "mesh: touching, stays", WallKind::mesh, { 4.93f, 0.3f, 0.2f }, { 4.93f, 1.3f, 0.2f }, miss, 0 },
		{ "height field: through", WallKind::heightField, { 0, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, hit, surfaceHit },
		{ "height field: from behind", WallKind::heightField, { 10, 0.3f, 0.2f }, { 0, 0.3f, 0.2f }, miss, 0 },
		{ "cylinder: through", WallKind::cylinder, { 0, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, hit, boxHit },
		{ "cylinder: away", WallKind::cylinder, { 0, 0.3f, 0.2f }, { -10, 0.3f, 0.2f }, miss, 0 },
		{ "cylinder: beside the rim", WallKind::cylinder, { 0, 3.3f, 3.2f }, { 10, 3.3f, 3.2f }, miss, 0 },
		{ "cylinder: starts inside", WallKind::cylinder, { 5, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, overlap, 0 },
		{ "plane: through", WallKind::plane, { 0, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, hit, surfaceHit },
		{ "plane: away", WallKind::plane, { 0, 0.3f, 0.2f }, { -10, 0.3f, 0.2f }, miss, 0 },
		{ "plane: far beside, through", WallKind::plane, { 0, 300.0f, -900.0f }, { 10, 300.0f, -900.0f }, hit,
		  surfaceHit },
		{ "plane: starts behind its face", WallKind::plane, { 6, 0.3f, 0.2f }, { 10, 0.3f, 0.2f }, overlap, 0 },
	};
	// Less than 1 so that a miss can be told apart: it must hand back this very limit. All
	// expected hits lie below it.
	const float maxFraction = 0.8f;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		WallGeometry geometry;
		kvWorldId worldId = MakeWorld();
		kvWorld* world = kvGetWorldFromId(worldId);
		kvShapeId wallId = AddWall(worldId, c.kind, 5.0f, &geometry);
		// Fired only to obtain a ball shape. The world is never stepped, and the path comes from
		// the sweep below, so the body's own position and speed play no part.
		kvBodyId ball = FireBall(worldId, false);
		// These point straight into the world's shape array, so they are taken after both shapes
		// have been created. Adding another shape could move the array.
		const kvShape* wall = world->shapes.data + (wallId.index1 - 1);
		const kvShape* ballShape = world->shapes.data + world->bodies.data[ball.index1 - 1].headShapeId;

		kvSweep sweepA = StillSweep(wall, world);
		kvSweep sweepB = MakeSweep(c.from, c.to);
		kvTOIOutput output = kvShapeTimeOfImpact(wall, ballShape, &sweepA, &sweepB, maxFraction);
		switch (c.expect)
		{
			case hit:
				EXPECT_EQ(output.state, kv_toiStateHit);
				EXPECT_NEAR(output.fraction, c.fraction, 0.003f);
				break;
			case miss:
				EXPECT_EQ(output.state, kv_toiStateSeparated);
				// Exact equality is intended: the limit must come back unchanged, not recomputed.
				EXPECT_EQ(output.fraction, maxFraction);
				break;
			case overlap:
				EXPECT_EQ(output.state, kv_toiStateOverlapped);
				EXPECT_EQ(output.fraction, 0.0f);
				break;
		}
		kvDestroyWorld(worldId);
	}
}

// The ball meets the near quad at (3.1 - 0.1) / 10 = 0.3 and the far one at 0.6. A search that let
// a later triangle replace an earlier hit would give 0.6 for one of the two listings.
TEST_F(ContinuousTest, ShapeTimeOfImpactKeepsTheEarliestTriangleInAnyOrder)
{
	// Two parallel quads facing -x at x = 3.1 and 6.1, listed in both orders.
	const kvVec3 vertices[] = {
		{ 3.1f, -1, -1 }, { 3.1f, 1, -1 }, { 3.1f, 1, 1 }, { 3.1f, -1, 1 },
		{ 6.1f, -1, -1 }, { 6.1f, 1, -1 }, { 6.1f, 1, 1 }, { 6.1f, -1, 1 },
	};
	// Counter-clockwise seen from -x.
	const int32_t near[] = { 0, 2, 1, 0, 3, 2 };
	const int32_t far[] = { 4, 6, 5, 4, 7, 6 };
	for (bool nearFirst : { true, false })
	{
		SCOPED_TRACE(nearFirst ? "near quad first" : "far quad first");
		std::vector<int32_t> indices;
		const int32_t* first = nearFirst ? near : far;
		const int32_t* second = nearFirst ? far : near;
		indices.insert(indices.end(), first, first + 6);
		indices.insert(indices.end(), second, second + 6);
		kvMeshDef meshDef = {};
		meshDef.vertices = vertices;
		meshDef.vertexCount = 8;
		meshDef.indices = indices.data();
		meshDef.triangleCount = 4;
		kvMesh* mesh = kvCreateMesh(&meshDef, nullptr, 0);
		ASSERT_NE(mesh, nullptr);

		kvWorldId worldId = MakeWorld();
		kvWorld* world = kvGetWorldFromId(worldId);
		kvBodyId body = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
		kvShapeDef def = kvDefaultShapeDef();
		kvShapeId meshId = kvCreateMeshShape(body, &def, mesh, kvVec3_one);
		kvBodyId ball = FireBall(worldId, false);
		const kvShape* target = world->shapes.data + (meshId.index1 - 1);
		const kvShape* ballShape = world->shapes.data + world->bodies.data[ball.index1 - 1].headShapeId;
		kvSweep sweepA = StillSweep(target, world);
		kvSweep sweepB = MakeSweep(kvVec3{ 0, 0.3f, 0.2f }, kvVec3{ 10, 0.3f, 0.2f });
		// The limit of 1 leaves both quads within reach, so the nearer one has to win by
		// comparison and not because the other was cut off.
		kvTOIOutput output = kvShapeTimeOfImpact(target, ballShape, &sweepA, &sweepB, 1.0f);
		EXPECT_EQ(output.state, kv_toiStateHit);
		EXPECT_NEAR(output.fraction, 0.3f, 0.003f);
		kvDestroyWorld(worldId);
		// Destroyed after the world, since the mesh shape in it refers to this block.
		kvDestroyMesh(mesh);
	}
}
