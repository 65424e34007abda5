// Whole scenes as a game drives them (60 Hz, four substeps, gravity -10): balls, capsules and
// cylinders roll across flat floors of every kind, a plane among them, without sinking or hopping,
// landings without restitution do not bounce, a box landing flat on a slope sticks or slides
// without tipping, a box riding a turning platform keeps its radius, and a tall column compresses
// no more than its soft contacts allow under the load.
#include "world_checker.h"

#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <cmath>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{

const float kStep = 1.0f / 60.0f;
const int32_t kSubSteps = 4;
const float kGravity = 10.0f;
const float kSlop = 0.005f;

kvWorldId MakeWorld()
{
	kvWorldDef def = kvDefaultWorldDef();
	def.gravity = kvVec3{ 0.0f, -kGravity, 0.0f };
	return kvCreateWorld(&def);
}

enum FloorKind
{
	kBoxFloor,
	kMeshFloor,
	kFieldFloor,
	kPlaneFloor,
};

const char* FloorName(FloorKind kind)
{
	return kind == kBoxFloor ? "box" : kind == kMeshFloor ? "mesh" : kind == kFieldFloor ? "height field" : "plane";
}

// A flat floor with its top at y = 0 over x in [-30, 30] and z in [-5, 5]; the plane is all of y = 0.
struct Floor
{
	kvMesh* mesh = nullptr;
	kvHeightField* field = nullptr;

	void Make(kvWorldId worldId, FloorKind kind)
	{
		kvShapeDef def = kvDefaultShapeDef();
		if (kind == kBoxFloor)
		{
			kvBodyId body = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
			kvBoxHull slab = kvMakeBoxHull(30.0f, 0.5f, 5.0f);
			kvCreateHullShape(body, &def, &slab.base);
		}
		else if (kind == kPlaneFloor)
		{
			kvBodyId body = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
			kvPlane plane = { kvVec3_axisY, 0.0f };
			kvCreatePlaneShape(body, &def, &plane);
		}
		else if (kind == kMeshFloor)
		{
			mesh = kvCreateGridMesh(60, 10, 1, true, 1.0f);
			ASSERT_NE(mesh, nullptr);
			kvBodyId body = MakeBody(worldId, kvBodyType_static, kvVec3_zero);
			kvCreateMeshShape(body, &def, mesh, kvVec3_one);
		}
		else
		{
			const int32_t countX = 61, countZ = 11;
			std::vector<float> heights((size_t)(countX * countZ), 0.0f);
			kvHeightFieldDef fieldDef = {};
			fieldDef.heights = heights.data();
			fieldDef.countX = countX;
			fieldDef.countZ = countZ;
			fieldDef.scale = kvVec3_one;
			fieldDef.minHeight = -1.0f;
			fieldDef.maxHeight = 1.0f;
			field = kvCreateHeightField(&fieldDef);
			ASSERT_NE(field, nullptr);
			kvBodyId body = MakeBody(worldId, kvBodyType_static, kvVec3{ -30.0f, 0.0f, -5.0f });
			kvCreateHeightFieldShape(body, &def, field);
		}
	}

	~Floor()
	{
		if (mesh != nullptr)
		{
			kvDestroyMesh(mesh);
		}
		if (field != nullptr)
		{
			kvDestroyHeightField(field);
		}
	}
};

kvBodyId AddBox(kvWorldId worldId, kvVec3 position)
{
	kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, position);
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvShapeDef def = kvDefaultShapeDef();
	def.material.friction = 0.6f;
	kvCreateHullShape(body, &def, &cube.base);
	return body;
}

} // namespace

class PhysicsQualityTest : public KelvoTest
{
};

// A rolling round shape's contact point stays at the bottom while the body turns under it: the
// body must neither lose its support in the substeps (it would fall by whole substeps of gravity
// and hop) nor sink into the floor.
TEST_F(PhysicsQualityTest, RoundBodiesRollAcrossFlatFloorsWithoutSinkingOrHopping)
{
	const float radius = 0.5f;
	const char* bodyNames[] = { "sphere", "capsule", "cylinder" };
	for (FloorKind floorKind : { kBoxFloor, kMeshFloor, kFieldFloor, kPlaneFloor })
	{
		for (int bodyKind = 0; bodyKind < 3; ++bodyKind)
		{
			for (float speed : { 5.0f, 20.0f })
			{
				std::string name = std::string(bodyNames[bodyKind]) + " on " + FloorName(floorKind) + " at " +
								   std::to_string((int)speed) + " m/s";
				kvWorldId worldId = MakeWorld();
				Floor floor;
				floor.Make(worldId, floorKind);
				kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ -25.0f, radius, 0.0f });
				kvShapeDef def = kvDefaultShapeDef();
				if (bodyKind == 1)
				{
					// Across the rolling direction.
					kvCapsule shape = { kvVec3{ 0.0f, 0.0f, -0.5f }, kvVec3{ 0.0f, 0.0f, 0.5f }, radius };
					kvCreateCapsuleShape(body, &def, &shape);
				}
				else if (bodyKind == 2)
				{
					// On its side, its axis across the rolling direction.
					kvCylinder shape = { kvVec3{ 0.0f, 0.0f, -0.5f }, kvVec3{ 0.0f, 0.0f, 0.5f }, radius };
					kvCreateCylinderShape(body, &def, &shape);
				}
				else
				{
					kvSphere shape = { kvVec3_zero, radius };
					kvCreateSphereShape(body, &def, &shape);
				}
				kvBody_SetLinearVelocity(body, kvVec3{ speed, 0.0f, 0.0f });
				kvBody_SetAngularVelocity(body, kvVec3{ 0.0f, 0.0f, -speed / radius });

				float largestVertical = 0.0f, lowest = radius;
				for (int32_t step = 0; step < 60; ++step)
				{
					kvWorld_Step(worldId, kStep, kSubSteps);
					// The first steps settle the start onto the floor's skin.
					if (step < 10)
					{
						continue;
					}
					largestVertical = std::max(largestVertical, std::fabs(kvBody_GetLinearVelocity(body).y));
					lowest = std::min(lowest, kvBody_GetPosition(body).y);
				}
				EXPECT_LT(largestVertical, 0.004f) << name;
				EXPECT_GT(lowest, radius - kSlop) << name;
				EXPECT_NEAR(kvBody_GetLinearVelocity(body).x, speed, 0.01f * speed) << name << ": it keeps rolling";
				kvDestroyWorld(worldId);
			}
		}
	}
}

// A unit box dropped onto the ground or onto a resting unit box, restitution 0: what it rebounds
// with stays a small part of its impact speed, however deep the fall let it land.
TEST_F(PhysicsQualityTest, LandingsWithoutRestitutionDoNotBounce)
{
	for (bool onBox : { false, true })
	{
		for (float height : { 0.5f, 1.0f, 2.0f, 4.0f })
		{
			std::string name = std::string(onBox ? "onto a box" : "onto the ground") + " from " + std::to_string(height) + " m";
			kvWorldId worldId = MakeWorld();
			Floor floor;
			floor.Make(worldId, kBoxFloor);
			float base = 0.0f;
			kvBodyId lower = kv_nullBodyId;
			if (onBox)
			{
				lower = AddBox(worldId, kvVec3{ 0.0f, 0.5f, 0.0f });
				base = 1.0f;
			}
			kvBodyId box = AddBox(worldId, kvVec3{ 0.0f, base + 0.5f + height, 0.0f });

			float before = 0.0f, impact = 0.0f, rebound = 0.0f;
			for (int32_t step = 0; step < 120; ++step)
			{
				kvWorld_Step(worldId, kStep, kSubSteps);
				float vy = kvBody_GetLinearVelocity(box).y;
				if (impact == 0.0f && vy > before + 0.01f)
				{
					impact = -before;
				}
				if (impact > 0.0f)
				{
					rebound = std::max(rebound, vy);
				}
				before = vy;
			}
			ASSERT_GT(impact, 0.9f * std::sqrt(2.0f * kGravity * height)) << name;
			EXPECT_LT(rebound, 0.04f * impact) << name;
			float top = base;
			if (onBox)
			{
				top = kvBody_GetPosition(lower).y + 0.5f;
			}
			EXPECT_NEAR(kvBody_GetPosition(box).y - 0.5f, top, kSlop) << name << ": it ends resting on top";
			kvDestroyWorld(worldId);
		}
	}
}

// A unit cube landing flat on a 30 degree slope cannot tip for friction up to 1: its base is as
// wide as it is tall, so the normal impulse can always balance the friction's moment within the
// base. With friction 1 (above tan 30) it sticks where it landed; with 0.5 it slides flat at
// g (sin 30 - 0.5 cos 30). The slope is a turned box and a turned mesh of 1 m cells, and the cube
// falls from several heights above it.
TEST_F(PhysicsQualityTest, BoxLandingFlatOnASlopeSticksOrSlidesWithoutTipping)
{
	const double angle = M_PI / 6.0;
	const kvQuat tilt = { 0.0f, 0.0f, (float)std::sin(0.5 * angle), (float)std::cos(0.5 * angle) };
	const kvVec3 normal = kvRotateVector(tilt, kvVec3_axisY);
	const kvVec3 uphill = kvRotateVector(tilt, kvVec3_axisX);
	for (bool onMesh : { false, true })
	{
		for (float friction : { 1.0f, 0.5f })
		{
			for (float height : { 0.0f, 0.1f, 0.5f, 1.0f, 2.0f })
			{
				std::string name = std::string(onMesh ? "mesh" : "box") + " slope, friction " + std::to_string(friction) +
								   ", dropped from " + std::to_string(height) + " m";
				kvWorldId worldId = MakeWorld();
				kvShapeDef def = kvDefaultShapeDef();
				def.material.friction = friction;
				kvBodyDef slopeDef = kvDefaultBodyDef();
				slopeDef.rotation = tilt;
				kvMesh* mesh = nullptr;
				if (onMesh)
				{
					mesh = kvCreateGridMesh(40, 10, 1, true, 1.0f);
					ASSERT_NE(mesh, nullptr);
					kvCreateMeshShape(kvCreateBody(worldId, &slopeDef), &def, mesh, kvVec3_one);
				}
				else
				{
					slopeDef.position = kvMulSV(-0.5f, normal);
					kvBoxHull slab = kvMakeBoxHull(20.0f, 0.5f, 5.0f);
					kvCreateHullShape(kvCreateBody(worldId, &slopeDef), &def, &slab.base);
				}
				kvBodyDef boxDef = kvDefaultBodyDef();
				boxDef.type = kvBodyType_dynamic;
				boxDef.rotation = tilt;
				boxDef.position = kvMulSV(0.5f + height, normal);
				kvBodyId box = kvCreateBody(worldId, &boxDef);
				kvBoxHull cube = kvMakeCubeHull(0.5f);
				kvCreateHullShape(box, &def, &cube.base);

				// Landed: touching, with the fall along the normal stopped.
				int32_t landed = -1;
				kvVec3 landedAt = kvVec3_zero;
				float drift = 0.0f, worstTilt = 0.0f, speedAt1 = 0.0f, speedAt3 = 0.0f;
				for (int32_t step = 0; step < 400 && (landed < 0 || step <= landed + 240); ++step)
				{
					kvWorld_Step(worldId, kStep, kSubSteps);
					kvVec3 p = kvBody_GetPosition(box);
					kvVec3 v = kvBody_GetLinearVelocity(box);
					kvContactData contact;
					if (landed < 0 && kvBody_GetContactData(box, &contact, 1) == 1 && kvDot(v, normal) > -0.2f)
					{
						landed = step;
						landedAt = p;
					}
					if (landed < 0)
					{
						continue;
					}
					kvVec3 up = kvRotateVector(kvBody_GetRotation(box), kvVec3_axisY);
					worstTilt = std::max(worstTilt, (float)(std::acos(std::min(1.0f, kvDot(up, normal))) * 180.0 / M_PI));
					kvVec3 moved = kvSub(p, landedAt);
					drift = std::max(drift, kvLength(kvMulSub(moved, kvDot(moved, normal), normal)));
					speedAt1 = step == landed + 60 ? -kvDot(v, uphill) : speedAt1;
					speedAt3 = step == landed + 180 ? -kvDot(v, uphill) : speedAt3;
				}
				ASSERT_GE(landed, 0) << name;
				if (friction == 1.0f)
				{
					EXPECT_LT(drift, 0.02f) << name << ": it sticks";
					EXPECT_LT(worstTilt, 2.0f) << name << ": it stays on its base";
				}
				else
				{
					EXPECT_LT(worstTilt, 2.0f) << name << ": it slides flat";
					double expected = kGravity * (std::sin(angle) - friction * std::cos(angle));
					EXPECT_NEAR((speedAt3 - speedAt1) / 2.0f, expected, 0.15 * expected) << name;
				}
				kvDestroyWorld(worldId);
				if (mesh != nullptr)
				{
					kvDestroyMesh(mesh);
				}
			}
		}
	}
}

// A box resting on a platform that turns about a vertical axis turns with it when its friction can
// give the box the push inward a circle asks, omega^2 r (a few m/s^2 here) against mu g = 10: it
// keeps its distance from the axis. The platform is a kinematic slab or mesh, turned by its angular
// velocity (about its centre of mass) or by a target transform each step (about its origin), some
// with the centre of mass off the origin, one with every manifold recomputed each step. It spins up
// over a second, then turns for ten.
TEST_F(PhysicsQualityTest, BoxOnATurningPlatformKeepsItsRadius)
{
	struct Case
	{
		const char* name;
		bool mesh;
		bool byTarget;
		float omega;
		float radius;
		float centerOffset;
		bool recycle;
	};
	const Case cases[] = {
		{ "slab by velocity", false, false, 1.0f, 1.2f, 0.0f, true },
		{ "slab by velocity, slow and wide", false, false, 0.5f, 2.4f, 0.0f, true },
		{ "slab by velocity, fast", false, false, 3.0f, 0.6f, 0.0f, true },
		{ "slab by velocity, centre of mass off the origin", false, false, 1.0f, 1.2f, 0.7f, true },
		{ "slab by target", false, true, 2.0f, 1.2f, 0.0f, true },
		{ "slab by target, centre of mass off the origin", false, true, 3.0f, 0.5f, 0.7f, true },
		{ "slab by target, manifolds recomputed each step", false, true, 2.0f, 1.2f, 0.0f, false },
		{ "mesh by velocity", true, false, 2.0f, 1.2f, 0.0f, true },
		{ "mesh by target, centre of mass off the origin", true, true, 3.0f, 0.5f, 0.7f, true },
	};
	const float ramp = 1.0f;
	const int32_t steps = (int32_t)((ramp + 10.0f) / kStep);
	for (const Case& c : cases)
	{
		kvWorldId worldId = MakeWorld();
		if (c.recycle == false)
		{
			kvWorld_SetContactRecycleDistance(worldId, 0.0f);
		}
		kvShapeDef def = kvDefaultShapeDef();
		def.material.friction = 1.0f;
		const kvVec3 origin = { 0.0f, -0.25f, 0.0f };
		kvBodyId platform = MakeBody(worldId, kvBodyType_kinematic, origin);
		kvMesh* mesh = nullptr;
		if (c.mesh)
		{
			mesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 3.0f, 0.25f, 3.0f }, true);
			ASSERT_NE(mesh, nullptr);
			kvCreateMeshShape(platform, &def, mesh, kvVec3_one);
		}
		else
		{
			kvBoxHull slab = kvMakeBoxHull(3.0f, 0.25f, 3.0f);
			kvCreateHullShape(platform, &def, &slab.base);
		}
		kvMassData mass = kvBody_GetMassData(platform);
		mass.center = kvVec3{ c.centerOffset, 0.0f, 0.0f };
		kvBody_SetMassData(platform, mass);
		// A turn by angular velocity is about the centre of mass, a turn by target about the origin.
		kvVec3 axis = c.byTarget ? origin : kvBody_GetWorldCenter(platform);
		kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ axis.x + c.radius, 0.5f, 0.0f });
		kvBoxHull cube = kvMakeCubeHull(0.5f);
		kvCreateHullShape(box, &def, &cube.base);
		// Settled, and still awake: a sleeping platform would ignore the first small targets.
		for (int32_t step = 0; step < 10; ++step)
		{
			kvWorld_Step(worldId, kStep, kSubSteps);
		}
		const float height = kvBody_GetPosition(box).y;

		float worstRadius = 0.0f, worstHeading = 0.0f, worstHeight = 0.0f;
		for (int32_t step = 1; step <= steps; ++step)
		{
			float t = (float)step * kStep;
			float speed = c.omega * std::min(1.0f, t / ramp);
			if (c.byTarget)
			{
				float angle = t < ramp ? 0.5f * c.omega * t * t / ramp : c.omega * (t - 0.5f * ramp);
				kvBody_SetTargetTransform(platform, kvTransform{ origin, kvMakeQuatFromAxisAngle(kvVec3_axisY, angle) }, kStep, true);
			}
			else
			{
				kvBody_SetAngularVelocity(platform, kvVec3{ 0.0f, speed, 0.0f });
			}
			kvWorld_Step(worldId, kStep, kSubSteps);
			kvVec3 p = kvBody_GetPosition(box);
			float radius = std::sqrt((p.x - axis.x) * (p.x - axis.x) + (p.z - axis.z) * (p.z - axis.z));
			worstRadius = std::max(worstRadius, std::abs(radius - c.radius));
			worstHeight = std::max(worstHeight, std::abs(p.y - height));
			// The box turns with the platform: its heading seen from the platform stays.
			kvQuat relative = kvInvMulQuat(kvBody_GetRotation(platform), kvBody_GetRotation(box));
			worstHeading = std::max(worstHeading, std::abs(2.0f * std::asin(std::min(1.0f, std::abs(relative.y)))));
		}
		EXPECT_LT(worstRadius, 0.003f) << c.name << ": it keeps its radius";
		EXPECT_LT(worstHeading, 0.005f) << c.name << ": it turns with the platform";
		EXPECT_LT(worstHeight, kSlop) << c.name << ": it stays on top";
		kvDestroyWorld(worldId);
		if (mesh != nullptr)
		{
			kvDestroyMesh(mesh);
		}
	}
}

// Soft contacts carry a load as a spring of stiffness m omega^2 on the contact's normal mass: each
// interface of a column overlaps by its load over that stiffness, 2 j g / omega^2 with j unit boxes
// above it (two equal boxes share the normal mass m/2) and the ground, twice as stiff and with the
// whole box's mass, by n g / (4 omega^2). At 240 substeps a second the contact frequency is capped at
// 30 Hz. The column must stand upright and compress by no more than that.
TEST_F(PhysicsQualityTest, TallColumnCompressesOnlyAsItsSoftContactsAllow)
{
	const int32_t count = 20;
	kvWorldId worldId = MakeWorld();
	Floor floor;
	floor.Make(worldId, kBoxFloor);
	std::vector<kvBodyId> boxes;
	for (int32_t i = 0; i < count; ++i)
	{
		boxes.push_back(AddBox(worldId, kvVec3{ 0.0f, 0.5f + (float)i, 0.0f }));
	}
	for (int32_t step = 0; step < 300; ++step)
	{
		kvWorld_Step(worldId, kStep, kSubSteps);
	}

	const double omega = 2.0 * M_PI * std::min(30.0, 0.125 * kSubSteps / kStep);
	const double g = kGravity;
	double allowed = count * g / (4.0 * omega * omega);
	float below = 0.0f;
	for (int32_t i = 0; i < count; ++i)
	{
		kvVec3 p = kvBody_GetPosition(boxes[(size_t)i]);
		double overlap = below - (p.y - 0.5f);
		double expected = i == 0 ? allowed : 2.0 * (count - i) * g / (omega * omega);
		EXPECT_LT(overlap, 1.1 * expected + 1e-4) << "interface below box " << i;
		EXPECT_LT(std::sqrt(p.x * p.x + p.z * p.z), 0.005f) << "box " << i << " stays in line";
		if (i > 0)
		{
			allowed += expected;
		}
		below = p.y + 0.5f;
	}
	float loss = 0.5f + (float)(count - 1) - kvBody_GetPosition(boxes.back()).y;
	EXPECT_GT(loss, 0.0f);
	EXPECT_LT(loss, 1.05 * allowed) << "the design allows " << allowed << " m";
	EXPECT_EQ(kvGetWorldFromId(worldId)->solverSets.data[kv_awakeSet].bodySims.count, 0) << "the column sleeps";
	kvDestroyWorld(worldId);
}
