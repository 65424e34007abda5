// Cylinders as an exact shape: their mass, their queries against the true solid (rays, casts,
// overlaps, the mover), and a probe table of contacts against every kind of shape, resting or
// touching, whose points must lie on the true surface and whose normals must be the true ones.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{

const float kPi = 3.14159265f;
const float kSlop = 0.005f;

float Radians(float degrees)
{
	return degrees * kPi / 180.0f;
}

// Signed distance from a point to the surface of the solid cylinder: negative inside.
float CylinderDistance(const kvCylinder& cylinder, kvTransform transform, kvVec3 point)
{
	kvVec3 c1 = kvTransformPoint(transform, cylinder.center1);
	kvVec3 c2 = kvTransformPoint(transform, cylinder.center2);
	kvVec3 axis = kvNormalize(kvSub(c2, c1));
	float h = 0.5f * kvDistance(c1, c2);
	kvVec3 q = kvSub(point, kvLerp(c1, c2, 0.5f));
	float z = kvDot(q, axis);
	float radial = kvLength(kvMulSub(q, z, axis));
	float dz = std::fabs(z) - h;
	float dr = radial - cylinder.radius;
	if (dz > 0.0f || dr > 0.0f)
	{
		float a = std::max(dz, 0.0f), b = std::max(dr, 0.0f);
		return std::sqrt(a * a + b * b);
	}
	return std::max(dz, dr);
}

float AngleDegrees(kvVec3 a, kvVec3 b)
{
	return std::acos(std::min(1.0f, std::max(-1.0f, kvDot(a, b)))) * 180.0f / kPi;
}

kvQuat AxisAngle(kvVec3 axis, float radians)
{
	return kvMakeQuatFromAxisAngle(kvNormalize(axis), radians);
}

// The cylinder's lowest point along -y when placed by rotation at the origin.
kvVec3 LowestPoint(const kvCylinder& cylinder, kvQuat rotation)
{
	kvVec3 c1 = kvRotateVector(rotation, cylinder.center1);
	kvVec3 c2 = kvRotateVector(rotation, cylinder.center2);
	// A level axis touches along its whole side: its middle stands for it.
	kvVec3 cap = std::fabs(c1.y - c2.y) < 1e-4f ? kvLerp(c1, c2, 0.5f) : (c1.y < c2.y ? c1 : c2);
	kvVec3 axis = kvNormalize(kvSub(c2, c1));
	kvVec3 down = kvMulSub(kvVec3{ 0.0f, -1.0f, 0.0f }, -axis.y, axis);
	float length = kvLength(down);
	return length > 1e-6f ? kvMulAdd(cap, cylinder.radius / length, down) : cap;
}

struct ProbeCheck
{
	int points = 0;
	float worstSurface = 0.0f;
	float worstAngle = 0.0f;
};

// Every contact point of the cylinder shape, carried to the cylinder's side of the gap, against the
// true surface; every normal against the true one (from the other shape towards the cylinder). The
// point is read from the cylinder's own anchor with the gap of the last full update, so a manifold
// the step kept while the bodies hardly moved is read where it was made.
ProbeCheck CheckContacts(kvShapeId cylinderShape, const kvCylinder& cylinder, kvVec3 trueNormal)
{
	ProbeCheck check;
	kvBodyId cylinderBody = kvShape_GetBody(cylinderShape);
	kvTransform transform = kvBody_GetTransform(cylinderBody);
	kvVec3 center = kvBody_GetWorldCenter(cylinderBody);
	kvContactData data[8];
	int count = kvShape_GetContactData(cylinderShape, data, 8);
	for (int c = 0; c < count; ++c)
	{
		bool cylinderIsA = KV_ID_EQUALS(data[c].shapeIdA, cylinderShape);
		// Mesh and height-field contacts keep a slop of skin beyond their separation.
		kvShapeType otherType = kvShape_GetType(cylinderIsA ? data[c].shapeIdB : data[c].shapeIdA);
		float skin = otherType == kvShapeType_mesh || otherType == kvShapeType_heightField ? kSlop : 0.0f;
		for (int m = 0; m < data[c].manifoldCount; ++m)
		{
			const kvManifold* manifold = data[c].manifolds + m;
			kvVec3 towardCylinder = cylinderIsA ? kvNeg(manifold->normal) : manifold->normal;
			check.worstAngle = std::max(check.worstAngle, AngleDegrees(towardCylinder, trueNormal));
			for (int p = 0; p < manifold->pointCount; ++p)
			{
				const kvManifoldPoint* mp = manifold->points + p;
				kvVec3 point = kvAdd(center, cylinderIsA ? mp->anchorA : mp->anchorB);
				kvVec3 onCylinder = kvMulAdd(point, 0.5f * (mp->reserved + skin), towardCylinder);
				float off = std::fabs(CylinderDistance(cylinder, transform, onCylinder));
				check.worstSurface = std::max(check.worstSurface, off);
				check.points += 1;
			}
		}
	}
	return check;
}

// One probe: a world with the other shape, the cylinder placed touching it; a step without time
// makes the contacts and moves nothing.
struct Probe
{
	std::string name;
	std::function<kvShapeId(kvWorldId)> makeOther;
	kvCylinder cylinder;
	kvTransform pose;
	kvVec3 trueNormal;
};

class CylinderTest : public KelvoTest
{
protected:
	kvMesh* m_mesh = nullptr;
	kvHeightField* m_field = nullptr;
	kvCompound* m_compound = nullptr;

	void SetUp() override
	{
		KelvoTest::SetUp();
		m_mesh = kvCreateGridMesh(20, 20, 1, true, 1.0f);
		std::vector<float> heights(21 * 21, 0.0f);
		kvHeightFieldDef fieldDef = {};
		fieldDef.heights = heights.data();
		fieldDef.countX = 21;
		fieldDef.countZ = 21;
		fieldDef.scale = kvVec3_one;
		fieldDef.minHeight = -1.0f;
		fieldDef.maxHeight = 1.0f;
		m_field = kvCreateHeightField(&fieldDef);
		kvBoxHull slab = kvMakeBoxHull(10.0f, 0.5f, 10.0f);
		kvCompoundHullDef child = {};
		child.hull = &slab.base;
		child.transform = kvTransform{ kvVec3{ 0.0f, -0.5f, 0.0f }, kvQuat_identity };
		kvCompoundDef def = {};
		def.hulls = &child;
		def.hullCount = 1;
		m_compound = kvCreateCompound(&def);
	}

	void TearDown() override
	{
		kvDestroyMesh(m_mesh);
		kvDestroyHeightField(m_field);
		kvDestroyCompound(m_compound);
		KelvoTest::TearDown();
	}

	ProbeCheck Run(const Probe& probe)
	{
		kvWorldDef worldDef = kvDefaultWorldDef();
		kvWorldId worldId = kvCreateWorld(&worldDef);
		probe.makeOther(worldId);
		kvBodyDef bodyDef = kvDefaultBodyDef();
		bodyDef.type = kvBodyType_dynamic;
		bodyDef.position = probe.pose.p;
		bodyDef.rotation = probe.pose.q;
		kvBodyId body = kvCreateBody(worldId, &bodyDef);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvShapeId shape = kvCreateCylinderShape(body, &shapeDef, &probe.cylinder);
		kvWorld_Step(worldId, 0.0f, 4);
		ProbeCheck check = CheckContacts(shape, probe.cylinder, probe.trueNormal);
		kvDestroyWorld(worldId);
		return check;
	}
};

kvShapeId StaticShape(kvWorldId worldId, kvVec3 position, kvQuat rotation,
					  const std::function<kvShapeId(kvBodyId, const kvShapeDef*)>& make)
{
	kvBodyDef bodyDef = kvDefaultBodyDef();
	bodyDef.position = position;
	bodyDef.rotation = rotation;
	kvBodyId body = kvCreateBody(worldId, &bodyDef);
	kvShapeDef def = kvDefaultShapeDef();
	return make(body, &def);
}

} // namespace

// Against flat floors of every kind and a sphere, a capsule, a box's edges and corners and another
// cylinder, the cylinder tilted, turned and resting just inside or touching just apart: the points
// lie within 0.2% of the radius of the true surface and the normals within 1.5 degrees.
TEST_F(CylinderTest, ContactsLieOnTheTrueSurfaceAgainstEveryKind)
{
	const float r = 0.5f;
	const float h = 0.4f;
	const kvCylinder upright = { kvVec3{ 0.0f, -h, 0.0f }, kvVec3{ 0.0f, h, 0.0f }, r };
	const kvVec3 up = kvVec3_axisY;
	const float gaps[] = { -0.004f, 0.0f, 0.012f };
	std::vector<Probe> probes;

	// Flat floors with their top at y = 0.
	struct Floor
	{
		const char* name;
		std::function<kvShapeId(kvWorldId)> make;
	};
	std::vector<Floor> floors = {
		{ "box", [](kvWorldId w) {
			 return StaticShape(w, kvVec3{ 0.0f, -0.5f, 0.0f }, kvQuat_identity, [](kvBodyId b, const kvShapeDef* d) {
				 kvBoxHull box = kvMakeBoxHull(10.0f, 0.5f, 10.0f);
				 return kvCreateHullShape(b, d, &box.base);
			 });
		 } },
		{ "mesh", [this](kvWorldId w) {
			 return StaticShape(w, kvVec3_zero, kvQuat_identity,
								[this](kvBodyId b, const kvShapeDef* d) { return kvCreateMeshShape(b, d, m_mesh, kvVec3_one); });
		 } },
		{ "height field", [this](kvWorldId w) {
			 return StaticShape(w, kvVec3{ -10.0f, 0.0f, -10.0f }, kvQuat_identity,
								[this](kvBodyId b, const kvShapeDef* d) { return kvCreateHeightFieldShape(b, d, m_field); });
		 } },
		{ "compound", [this](kvWorldId w) {
			 return StaticShape(w, kvVec3_zero, kvQuat_identity,
								[this](kvBodyId b, const kvShapeDef* d) { return kvCreateBakedCompoundShape(b, d, m_compound); });
		 } },
		{ "plane", [](kvWorldId w) {
			 return StaticShape(w, kvVec3_zero, kvQuat_identity, [](kvBodyId b, const kvShapeDef* d) {
				 kvPlane plane = { kvVec3_axisY, 0.0f };
				 return kvCreatePlaneShape(b, d, &plane);
			 });
		 } },
	};
	const float tilts[] = { 0.0f, 0.3f, 2.0f, 10.0f, 30.0f, 45.0f, 60.0f, 80.0f, 88.0f, 90.0f };
	for (const Floor& floor : floors)
	{
		for (float tilt : tilts)
		{
			for (float spin : { 0.0f, 0.7f })
			{
				for (float gap : gaps)
				{
					kvQuat q = kvMulQuat(AxisAngle(kvVec3{ 1.0f, 0.0f, 0.2f }, Radians(tilt)), AxisAngle(up, spin));
					kvVec3 lowest = LowestPoint(upright, q);
					kvVec3 p = { 0.3f - lowest.x, gap - lowest.y, 0.2f - lowest.z };
					probes.push_back({ std::string(floor.name) + " tilt " + std::to_string(tilt) + " spin " +
										   std::to_string(spin) + " gap " + std::to_string(gap),
									   floor.make, upright, kvTransform{ p, q }, up });
				}
			}
		}
	}

	// A sphere below the cylinder's side, cap and rim: the true normal runs from the sphere's centre
	// to its nearest point of the cylinder.
	const float sphereRadius = 0.3f;
	for (float elevation : { 0.0f, 10.0f, 45.0f, 80.0f, 90.0f })
	{
		for (float gap : gaps)
		{
			// The normal of the cylinder's surface at the contact, in the cylinder's frame (axis y).
			float e = Radians(elevation);
			kvVec3 outward = { std::cos(e), std::sin(e), 0.0f };
			kvVec3 surface = elevation == 0.0f ? kvVec3{ r, 0.1f, 0.0f }
							 : elevation == 90.0f ? kvVec3{ 0.2f, h, 0.0f }
												  : kvVec3{ r, h, 0.0f };
			kvVec3 center = kvMulAdd(surface, sphereRadius + gap, outward);
			// The cylinder turned upside down and placed so the sphere sits below it at the origin.
			kvQuat q = AxisAngle(kvVec3_axisZ, kPi);
			kvVec3 p = kvNeg(kvRotateVector(q, center));
			probes.push_back({ "sphere at elevation " + std::to_string(elevation) + " gap " + std::to_string(gap),
							   [=](kvWorldId w) {
								   return StaticShape(w, kvVec3_zero, kvQuat_identity, [=](kvBodyId b, const kvShapeDef* d) {
									   kvSphere sphere = { kvVec3_zero, sphereRadius };
									   return kvCreateSphereShape(b, d, &sphere);
								   });
							   },
							   upright, kvTransform{ p, q }, kvNeg(kvRotateVector(q, outward)) });
		}
	}

	// A capsule along x with its top at y = 0.2, the cylinder lying along it, across it, standing
	// on it and tilted onto its rim over it.
	const float capsuleRadius = 0.2f;
	auto capsule = [=](kvWorldId w) {
		return StaticShape(w, kvVec3_zero, kvQuat_identity, [=](kvBodyId b, const kvShapeDef* d) {
			kvCapsule c = { kvVec3{ -2.0f, 0.0f, 0.0f }, kvVec3{ 2.0f, 0.0f, 0.0f }, capsuleRadius };
			return kvCreateCapsuleShape(b, d, &c);
		});
	};
	struct Lay
	{
		const char* name;
		kvQuat q;
	};
	const Lay lays[] = {
		{ "along", AxisAngle(kvVec3_axisZ, 0.5f * kPi) },
		{ "across", AxisAngle(kvVec3_axisX, 0.5f * kPi) },
		{ "standing", kvQuat_identity },
		{ "on its rim", AxisAngle(kvVec3_axisX, Radians(25.0f)) },
	};
	for (const Lay& lay : lays)
	{
		for (float gap : gaps)
		{
			kvVec3 lowest = LowestPoint(upright, lay.q);
			kvVec3 p = { -lowest.x, capsuleRadius + gap - lowest.y, -lowest.z };
			probes.push_back({ std::string("capsule, cylinder ") + lay.name + " gap " + std::to_string(gap), capsule,
							   upright, kvTransform{ p, lay.q }, up });
		}
	}

	// Another cylinder standing at the origin with its top cap at y = 0.3, or lying along z with
	// its top line there.
	const kvCylinder base = { kvVec3{ 0.0f, -0.3f, 0.0f }, kvVec3{ 0.0f, 0.3f, 0.0f }, 0.4f };
	auto standingBase = [=](kvWorldId w) {
		return StaticShape(w, kvVec3_zero, kvQuat_identity,
						   [=](kvBodyId b, const kvShapeDef* d) { return kvCreateCylinderShape(b, d, &base); });
	};
	auto lyingBase = [=](kvWorldId w) {
		return StaticShape(w, kvVec3{ 0.0f, -0.1f, 0.0f }, AxisAngle(kvVec3_axisX, 0.5f * kPi),
						   [=](kvBodyId b, const kvShapeDef* d) { return kvCreateCylinderShape(b, d, &base); });
	};
	struct Stack
	{
		const char* name;
		std::function<kvShapeId(kvWorldId)> base;
		kvQuat q;
		kvVec3 over;
	};
	const Stack stacks[] = {
		{ "cap on cap", standingBase, kvQuat_identity, kvVec3{ 0.15f, 0.0f, 0.0f } },
		{ "side on cap", standingBase, AxisAngle(kvVec3_axisZ, 0.5f * kPi), kvVec3{ 0.0f, 0.0f, 0.1f } },
		{ "rim on cap", standingBase, AxisAngle(kvVec3_axisX, Radians(20.0f)), kvVec3{ 0.0f, 0.0f, 0.1f } },
		{ "cap on side", lyingBase, kvQuat_identity, kvVec3{ 0.0f, 0.0f, 0.05f } },
		{ "crossed sides", lyingBase, AxisAngle(kvVec3_axisZ, 0.5f * kPi), kvVec3_zero },
		{ "parallel sides", lyingBase, AxisAngle(kvVec3_axisX, 0.5f * kPi), kvVec3{ 0.0f, 0.0f, 0.05f } },
	};
	for (const Stack& stack : stacks)
	{
		for (float gap : gaps)
		{
			kvVec3 lowest = LowestPoint(upright, stack.q);
			kvVec3 p = { stack.over.x - lowest.x, 0.3f + gap - lowest.y, stack.over.z - lowest.z };
			probes.push_back({ std::string("cylinder, ") + stack.name + " gap " + std::to_string(gap), stack.base, upright,
							   kvTransform{ p, stack.q }, up });
		}
	}

	// A box whose top edge runs along the cylinder lying on it, and a box corner under the cap.
	auto edgeBox = [](kvWorldId w) {
		return StaticShape(w, kvVec3{ 0.0f, -0.5f * std::sqrt(2.0f), 0.0f }, AxisAngle(kvVec3_axisZ, 0.25f * kPi),
						   [](kvBodyId b, const kvShapeDef* d) {
							   kvBoxHull box = kvMakeCubeHull(0.5f);
							   return kvCreateHullShape(b, d, &box.base);
						   });
	};
	auto cornerBox = [](kvWorldId w) {
		kvQuat q = kvComputeQuatBetweenUnitVectors(kvNormalize(kvVec3{ 1.0f, 1.0f, 1.0f }), kvVec3_axisY);
		return StaticShape(w, kvVec3{ 0.0f, -0.5f * std::sqrt(3.0f), 0.0f }, q, [](kvBodyId b, const kvShapeDef* d) {
			kvBoxHull box = kvMakeCubeHull(0.5f);
			return kvCreateHullShape(b, d, &box.base);
		});
	};
	for (float gap : gaps)
	{
		kvQuat along = AxisAngle(kvVec3_axisX, 0.5f * kPi);
		probes.push_back({ "box edge along the side gap " + std::to_string(gap), edgeBox, upright,
						   kvTransform{ kvVec3{ 0.0f, r + gap, 0.0f }, along }, up });
		probes.push_back({ "box corner under the cap gap " + std::to_string(gap), cornerBox, upright,
						   kvTransform{ kvVec3{ 0.1f, h + gap, 0.05f }, kvQuat_identity }, up });
	}

	for (const Probe& probe : probes)
	{
		ProbeCheck check = Run(probe);
		EXPECT_GT(check.points, 0) << probe.name;
		EXPECT_LE(check.worstSurface, 0.002f * r) << probe.name;
		EXPECT_LE(check.worstAngle, 1.5f) << probe.name;
	}
}

// Standing cylinders stack on their caps and lying ones rest on their sides on floors of every
// kind: they settle where they were built, level and still, with their resting contacts on the
// true surfaces.
TEST_F(CylinderTest, CylindersStackOnTheirCapsAndRestOnTheirSidesOnEveryFloor)
{
	const float r = 0.4f;
	const float h = 0.25f;
	const kvCylinder standing = { kvVec3{ 0.0f, -h, 0.0f }, kvVec3{ 0.0f, h, 0.0f }, r };
	const kvCylinder lying = { kvVec3{ 0.0f, 0.0f, -0.6f }, kvVec3{ 0.0f, 0.0f, 0.6f }, r };
	const char* names[] = { "box", "mesh", "height field", "plane" };
	for (int floor = 0; floor < 4; ++floor)
	{
		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
		kvWorldId worldId = kvCreateWorld(&worldDef);
		kvShapeDef def = kvDefaultShapeDef();
		// Mesh and height-field floors keep a slop of skin above their surface.
		float skin = floor == 1 || floor == 2 ? kSlop : 0.0f;
		switch (floor)
		{
			case 0:
				StaticShape(worldId, kvVec3{ 0.0f, -0.5f, 0.0f }, kvQuat_identity, [](kvBodyId b, const kvShapeDef* d) {
					kvBoxHull box = kvMakeBoxHull(10.0f, 0.5f, 10.0f);
					return kvCreateHullShape(b, d, &box.base);
				});
				break;
			case 1:
				StaticShape(worldId, kvVec3_zero, kvQuat_identity,
							[this](kvBodyId b, const kvShapeDef* d) { return kvCreateMeshShape(b, d, m_mesh, kvVec3_one); });
				break;
			case 2:
				StaticShape(worldId, kvVec3{ -10.0f, 0.0f, -10.0f }, kvQuat_identity,
							[this](kvBodyId b, const kvShapeDef* d) { return kvCreateHeightFieldShape(b, d, m_field); });
				break;
			default:
				StaticShape(worldId, kvVec3_zero, kvQuat_identity, [](kvBodyId b, const kvShapeDef* d) {
					kvPlane plane = { kvVec3_axisY, 0.0f };
					return kvCreatePlaneShape(b, d, &plane);
				});
				break;
		}
		std::vector<kvBodyId> stack;
		std::vector<kvShapeId> stackShapes;
		for (int i = 0; i < 4; ++i)
		{
			kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 0.3f, skin + h + 2.0f * h * i, 0.2f });
			stack.push_back(body);
			stackShapes.push_back(kvCreateCylinderShape(body, &def, &standing));
		}
		kvBodyId side = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ 3.0f, skin + r, 1.0f });
		kvShapeId sideShape = kvCreateCylinderShape(side, &def, &lying);
		for (int step = 0; step < 150; ++step)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		}

		for (int i = 0; i < 4; ++i)
		{
			kvVec3 p = kvBody_GetPosition(stack[i]);
			EXPECT_NEAR(p.y, skin + h + 2.0f * h * i, (i + 1) * kSlop) << names[floor] << " cylinder " << i;
			EXPECT_NEAR(p.x, 0.3f, 0.01f) << names[floor] << " cylinder " << i;
			EXPECT_NEAR(p.z, 0.2f, 0.01f) << names[floor] << " cylinder " << i;
			kvVec3 axis = kvRotateVector(kvBody_GetRotation(stack[i]), kvVec3_axisY);
			EXPECT_GT(axis.y, std::cos(Radians(0.5f))) << names[floor] << " cylinder " << i << " stands upright";
		}
		kvVec3 p = kvBody_GetPosition(side);
		EXPECT_NEAR(p.y, skin + r, kSlop) << names[floor];
		EXPECT_NEAR(p.x, 3.0f, 0.01f) << names[floor] << ": it does not roll away";
		kvVec3 axis = kvRotateVector(kvBody_GetRotation(side), kvVec3_axisZ);
		EXPECT_GT(axis.z, std::cos(Radians(0.5f))) << names[floor];

		// The resting contacts: on the floor under the lying one and the top of the stack.
		for (kvShapeId shape : { sideShape, stackShapes[3] })
		{
			const kvCylinder& geometry = KV_ID_EQUALS(shape, sideShape) ? lying : standing;
			ProbeCheck check = CheckContacts(shape, geometry, kvVec3_axisY);
			EXPECT_GT(check.points, 0) << names[floor];
			EXPECT_LE(check.worstSurface, 0.002f * r) << names[floor];
			EXPECT_LE(check.worstAngle, 1.5f) << names[floor];
		}
		EXPECT_EQ(kvWorld_GetAwakeBodyCount(worldId), 0) << names[floor] << ": all asleep";
		EXPECT_EQ(CheckWorld(worldId), 0);
		kvDestroyWorld(worldId);
	}
}

// Mass, centre and inertia of the solid cylinder, its axis along y and turned.
TEST_F(CylinderTest, MassIsThatOfTheSolid)
{
	const float r = 0.5f, length = 2.0f, density = 3.0f;
	kvCylinder upright = { kvVec3{ 1.0f, -1.0f, 0.0f }, kvVec3{ 1.0f, 1.0f, 0.0f }, r };
	kvMassData mass = kvComputeCylinderMass(&upright, density);
	float m = density * kPi * r * r * length;
	EXPECT_NEAR(mass.mass, m, 1e-5f * m);
	EXPECT_NEAR(mass.center.x, 1.0f, 1e-6f);
	EXPECT_NEAR(mass.rotationalInertia.cy.y, 0.5f * m * r * r, 1e-5f * m);
	EXPECT_NEAR(mass.rotationalInertia.cx.x, m * (3.0f * r * r + length * length) / 12.0f, 1e-5f * m);
	EXPECT_NEAR(mass.rotationalInertia.cz.z, mass.rotationalInertia.cx.x, 1e-5f * m);

	// Along x: the axial moment moves to x.
	kvCylinder along = { kvVec3{ -1.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }, r };
	kvMassData turned = kvComputeCylinderMass(&along, density);
	EXPECT_NEAR(turned.rotationalInertia.cx.x, 0.5f * m * r * r, 1e-4f * m);
	EXPECT_NEAR(turned.rotationalInertia.cy.y, m * (3.0f * r * r + length * length) / 12.0f, 1e-4f * m);
	EXPECT_NEAR(turned.rotationalInertia.cx.y, 0.0f, 1e-4f * m);
}

// Random rays against a turned cylinder: a hit lies on the true surface with its outward normal
// and nothing before it along the ray is inside; a miss never passes through the solid.
TEST_F(CylinderTest, RaysMeetTheTrueSurface)
{
	const kvCylinder cylinder = { kvVec3{ -0.3f, -0.8f, 0.1f }, kvVec3{ 0.4f, 0.9f, -0.2f }, 0.6f };
	std::mt19937 rng(17);
	std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
	int hits = 0, capHits = 0;
	for (int i = 0; i < 2000; ++i)
	{
		SCOPED_TRACE("seed 17 ray " + std::to_string(i));
		// From anywhere around towards somewhere near the cylinder, so most rays meet it.
		kvVec3 origin = { 2.5f * unit(rng), 2.5f * unit(rng), 2.5f * unit(rng) };
		kvVec3 aim = { unit(rng), unit(rng), unit(rng) };
		kvRayCastInput input = { origin, kvMulSV(2.0f, kvSub(aim, origin)), 1.0f };
		kvCastOutput output = kvRayCastCylinder(&cylinder, &input);
		bool startsInside = CylinderDistance(cylinder, kvTransform_identity, input.origin) < 0.0f;
		if (startsInside)
		{
			EXPECT_TRUE(output.hit);
			EXPECT_EQ(output.fraction, 0.0f);
			continue;
		}
		float until = output.hit ? output.fraction : 1.0f;
		for (int k = 0; k < 200; ++k)
		{
			float t = until * (float)k / 200.0f;
			ASSERT_GT(CylinderDistance(cylinder, kvTransform_identity, kvMulAdd(input.origin, t, input.translation)), -1e-4f)
				<< "the ray passes through the solid before its hit";
		}
		if (output.hit == false)
		{
			continue;
		}
		hits += 1;
		EXPECT_NEAR(CylinderDistance(cylinder, kvTransform_identity, output.point), 0.0f, 2e-6f);
		// The outward normal: a step out along it leaves the solid, a step in enters it.
		EXPECT_NEAR(kvLength(output.normal), 1.0f, 1e-5f);
		float eps = 1e-3f;
		EXPECT_NEAR(CylinderDistance(cylinder, kvTransform_identity, kvMulAdd(output.point, eps, output.normal)), eps, 1e-4f);
		kvVec3 axis = kvNormalize(kvSub(cylinder.center2, cylinder.center1));
		capHits += std::fabs(kvDot(output.normal, axis)) > 0.999f ? 1 : 0;
	}
	EXPECT_GT(hits, 200);
	EXPECT_GT(capHits, 20);
}

// Casts, overlaps and mover planes see the true rim and side: a proxy between where a 24-sided
// prism's corners would stand meets the round surface, not a flat one.
TEST_F(CylinderTest, CastsOverlapsAndMoversSeeTheTrueSurface)
{
	const float r = 1.0f;
	const kvCylinder cylinder = { kvVec3{ 0.0f, -1.0f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, r };
	const float slop = kSlop;
	for (float angle : { 0.0f, 7.5f, 22.0f, 45.0f })
	{
		kvVec3 out = { std::cos(Radians(angle)), 0.0f, std::sin(Radians(angle)) };
		// A ball cast in towards the axis stops a slop into the side, as any cast does.
		kvVec3 center = kvVec3_zero;
		kvShapeCastInput cast = {};
		cast.proxy = kvShapeProxy{ &center, 1, 0.25f };
		kvVec3 start = kvMulSV(3.0f, out);
		center = start;
		cast.translation = kvMulSV(-2.0f, out);
		cast.maxFraction = 1.0f;
		kvCastOutput hit = kvShapeCastCylinder(&cylinder, &cast);
		ASSERT_TRUE(hit.hit) << angle;
		float travelled = 2.0f * hit.fraction;
		EXPECT_NEAR(3.0f - travelled, r + 0.25f - slop, 1e-4f) << angle;
		EXPECT_NEAR(kvLength(kvSub(hit.point, kvVec3{ 0.0f, hit.point.y, 0.0f })), r, 1e-4f) << angle;
		EXPECT_NEAR(kvDot(hit.normal, out), 1.0f, 1e-4f) << angle;

		// A point a millimetre outside the side is apart, a millimetre inside overlaps.
		kvVec3 p = kvMulSV(r + 0.001f, out);
		kvShapeProxy point = { &p, 1, 0.0f };
		EXPECT_FALSE(kvOverlapCylinder(&cylinder, kvTransform_identity, &point)) << angle;
		p = kvMulSV(r - 0.001f, out);
		EXPECT_TRUE(kvOverlapCylinder(&cylinder, kvTransform_identity, &point)) << angle;

		// A standing mover 0.1 from the side: pushed straight out by its radius less the gap.
		kvCapsule mover = { kvMulAdd(kvVec3{ 0.0f, -0.5f, 0.0f }, r + 0.4f, out),
							kvMulAdd(kvVec3{ 0.0f, 0.5f, 0.0f }, r + 0.4f, out), 0.5f };
		kvPlaneResult plane;
		ASSERT_TRUE(kvCollideMoverAndCylinder(&plane, &cylinder, &mover)) << angle;
		EXPECT_NEAR(plane.plane.offset, 0.1f, 1e-4f) << angle;
		EXPECT_NEAR(kvDot(plane.plane.normal, out), 1.0f, 1e-5f) << angle;
	}
	// On the rim: a mover beyond the cap's edge, aslant, meets the rim's corner.
	kvVec3 diagonal = kvNormalize(kvVec3{ 1.0f, 1.0f, 0.0f });
	kvVec3 rim = { r, 1.0f, 0.0f };
	kvCapsule mover = { kvMulAdd(rim, 0.3f, diagonal), kvMulAdd(rim, 0.3f, diagonal), 0.4f };
	kvPlaneResult plane;
	ASSERT_TRUE(kvCollideMoverAndCylinder(&plane, &cylinder, &mover));
	EXPECT_NEAR(plane.plane.offset, 0.1f, 1e-4f);
	EXPECT_NEAR(kvDot(plane.plane.normal, diagonal), 1.0f, 1e-4f);
}

// A cylinder placed deep inside another shape is pushed out through the nearer side and comes to
// rest on top, whatever the other shape.
TEST_F(CylinderTest, DeepOverlapsArePushedOut)
{
	const kvCylinder cylinder = { kvVec3{ 0.0f, -0.3f, 0.0f }, kvVec3{ 0.0f, 0.3f, 0.0f }, 0.4f };
	struct Case
	{
		const char* name;
		std::function<void(kvWorldId)> make;
		kvQuat rotation;
	};
	const Case cases[] = {
		{ "box", [](kvWorldId w) {
			 StaticShape(w, kvVec3{ 0.0f, -0.5f, 0.0f }, kvQuat_identity, [](kvBodyId b, const kvShapeDef* d) {
				 kvBoxHull box = kvMakeBoxHull(5.0f, 0.5f, 5.0f);
				 return kvCreateHullShape(b, d, &box.base);
			 });
		 },
		  kvQuat_identity },
		{ "box, lying", [](kvWorldId w) {
			 StaticShape(w, kvVec3{ 0.0f, -0.5f, 0.0f }, kvQuat_identity, [](kvBodyId b, const kvShapeDef* d) {
				 kvBoxHull box = kvMakeBoxHull(5.0f, 0.5f, 5.0f);
				 return kvCreateHullShape(b, d, &box.base);
			 });
		 },
		  AxisAngle(kvVec3_axisX, 0.5f * kPi) },
		{ "cylinder", [](kvWorldId w) {
			 StaticShape(w, kvVec3{ 0.0f, -0.5f, 0.0f }, kvQuat_identity, [](kvBodyId b, const kvShapeDef* d) {
				 kvCylinder disc = { kvVec3{ 0.0f, -0.5f, 0.0f }, kvVec3{ 0.0f, 0.5f, 0.0f }, 3.0f };
				 return kvCreateCylinderShape(b, d, &disc);
			 });
		 },
		  kvQuat_identity },
		{ "plane", [](kvWorldId w) {
			 StaticShape(w, kvVec3_zero, kvQuat_identity, [](kvBodyId b, const kvShapeDef* d) {
				 kvPlane plane = { kvVec3_axisY, 0.0f };
				 return kvCreatePlaneShape(b, d, &plane);
			 });
		 },
		  AxisAngle(kvVec3_axisZ, 0.3f) },
	};
	for (const Case& c : cases)
	{
		kvWorldDef worldDef = kvDefaultWorldDef();
		worldDef.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
		kvWorldId worldId = kvCreateWorld(&worldDef);
		c.make(worldId);
		kvBodyDef bodyDef = kvDefaultBodyDef();
		bodyDef.type = kvBodyType_dynamic;
		// Sunk by 0.25, deeper than any resting contact.
		bodyDef.position = kvVec3{ 0.1f, 0.05f, 0.0f };
		bodyDef.rotation = c.rotation;
		kvBodyId body = kvCreateBody(worldId, &bodyDef);
		kvShapeDef def = kvDefaultShapeDef();
		kvCreateCylinderShape(body, &def, &cylinder);
		for (int step = 0; step < 180; ++step)
		{
			kvWorld_Step(worldId, 1.0f / 60.0f, 4);
		}
		kvVec3 p = kvBody_GetPosition(body);
		kvVec3 axis = kvRotateVector(kvBody_GetRotation(body), kvVec3_axisY);
		// On its cap (0.3 up) or on its side (0.4 up).
		float expected = std::fabs(axis.y) > 0.7f ? 0.3f : 0.4f;
		EXPECT_NEAR(p.y, expected, 2.0f * kSlop) << c.name;
		EXPECT_LT(kvLength(kvBody_GetLinearVelocity(body)), 0.05f) << c.name;
		kvDestroyWorld(worldId);
	}
}
