// Per-shape queries: the dispatch moves queries into the shape's frame and answers back out of it,
// and the closest point of every shape kind against a brute-force search.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace
{
// Checks queries against a single shape (ray cast, shape cast, mover planes, closest point,
// contacts and overlap) by comparing the engine's answer with one worked out another way. Each
// test builds its own world and queries shapes on bodies in it; the world is not stepped, so poses
// stay as created. Expected values come from moving the input into the shape's frame by hand, from
// a search over all triangles or children, or from a gap built into the placement. Random cases
// use fixed seeds, so a failing case can be run again.
class ShapeQueryTest : public KelvoTest
{
};

// Adding 1.5 keeps w between 0.5 and 2.5, so the quaternion's length is at least 0.5 and the
// normalisation cannot divide by something near zero. The braces fix the order of the draws from
// left to right, which keeps a seeded run repeatable.
kvQuat RandomRotation(std::mt19937& rng)
{
	std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
	return kvNormalizeQuat(kvQuat{ unit(rng), unit(rng), unit(rng), unit(rng) + 1.5f });
}

kvVec3 RandomVec(std::mt19937& rng, float scale)
{
	std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
	return kvVec3{ scale * unit(rng), scale * unit(rng), scale * unit(rng) };
}

// Owns one default world for the length of a test. The destructor also runs when an ASSERT leaves
// the test early.
struct World
{
	kvWorldId worldId;
	World()
	{
		kvWorldDef def = kvDefaultWorldDef();
		worldId = kvCreateWorld(&def);
	}
	~World()
	{
		kvDestroyWorld(worldId);
	}
	kvBodyId Body(kvVec3 position, kvQuat rotation)
	{
		kvBodyDef def = kvDefaultBodyDef();
		def.position = position;
		def.rotation = rotation;
		return kvCreateBody(worldId, &def);
	}
	// Reaches the engine's own record of a shape, for the internal calls that take a kvShape
	// pointer. The id's index counts from one, so index 5 is slot 4. The rest of the id is not
	// checked here: pass only the id of a living shape.
	kvShape* Shape(kvShapeId id)
	{
		return kvGetWorldFromId(worldId)->shapes.data + (id.index1 - 1);
	}
};

// Brute force: the nearest of all triangles, or of all convex pieces, each by the distance routine.
float PointDistance(const kvVec3* points, int32_t count, float radius, kvTransform transform, kvVec3 target)
{
	kvDistanceInput input = {};
	input.proxyA = kvShapeProxy{ points, count, radius };
	input.proxyB = kvShapeProxy{ &target, 1, 0.0f };
	// The pose of B as seen from A: the target is given in world space, so the inverse of the
	// shape's transform carries it into the shape's frame.
	input.transform = kvInvertTransform(transform);
	// Takes the radius off the distance, so the result is measured to the rounded surface and not
	// to the core points.
	input.useRadii = true;
	kvSimplexCache cache = {};
	return kvShapeDistance(&input, &cache, nullptr, 0).distance;
}
} // namespace

// Casts one ray through the dispatch, through the hull routine after moving it into the hull's
// frame by hand, and through the public call. All three must agree on hit or miss.
TEST_F(ShapeQueryTest, RayCastThroughAPlacedHullMatchesTheRayMovedByHand)
{
	World world;
	kvBoxHull box = kvMakeBoxHull(1.0f, 0.5f, 2.0f);
	std::mt19937 rng(17);
	int hits = 0;
	for (int i = 0; i < 200; ++i)
	{
		SCOPED_TRACE("seed 17 case " + std::to_string(i));
		kvTransform transform = { RandomVec(rng, 5.0f), RandomRotation(rng) };
		kvBodyId bodyId = world.Body(transform.p, transform.q);
		kvShapeDef def = kvDefaultShapeDef();
		kvShapeId shapeId = kvCreateHullShape(bodyId, &def, &box.base);

		// Aimed near the hull, so that most rays hit and some pass.
		kvVec3 origin = RandomVec(rng, 6.0f);
		kvVec3 aim = kvAdd(transform.p, RandomVec(rng, 1.5f));
		// The translation is twice the way to the aim point, so the ray passes it at fraction 0.5
		// and runs on as far again.
		kvRayCastInput input = { origin, kvMulSV(2.0f, kvSub(aim, origin)), 1.0f };
		kvCastOutput placed = kvRayCastShape(world.Shape(shapeId), &input, transform);
		// The origin is a point and takes the whole inverse transform; the translation is a
		// direction and takes only the inverse rotation. Shifting it by the position as well would
		// change the ray's direction and length.
		kvRayCastInput local = { kvInvTransformPoint(transform, input.origin),
								 kvInvRotateVector(transform.q, input.translation), 1.0f };
		kvCastOutput byHand = kvRayCastHull(&box.base, &local);
		ASSERT_EQ(placed.hit, byHand.hit);
		if (placed.hit)
		{
			hits += 1;
			// A rigid move leaves fractions alone, so no conversion is needed and the value must
			// match exactly; the point and normal do go through a transform and get a tolerance.
			EXPECT_EQ(placed.fraction, byHand.fraction);
			EXPECT_LT(kvDistance(placed.point, kvTransformPoint(transform, byHand.point)), 1e-5f);
			EXPECT_LT(kvDistance(placed.normal, kvRotateVector(transform.q, byHand.normal)), 1e-6f);

			// The public form, placed by the body, reports the point along the ray.
			kvCastOutput output = kvShape_RayCast(shapeId, input.origin, input.translation);
			ASSERT_TRUE(output.hit);
			EXPECT_NEAR(output.fraction, placed.fraction, 1e-5f);
			kvVec3 along = kvMulAdd(input.origin, output.fraction, input.translation);
			EXPECT_LT(kvDistance(output.point, along), 1e-4f);
		}
		else
		{
			EXPECT_FALSE(kvShape_RayCast(shapeId, input.origin, input.translation).hit);
		}
		kvDestroyBody(bodyId);
	}
	EXPECT_GT(hits, 50);
}

// The sphere of radius 1 sits at z = 5 and the cast moves 8 along z. The first 128 points start at
// the origin, the other 72 at the sphere's centre. Were those 72 counted, the proxy would overlap
// from the start; equal results for 200 and 128 points show they are left out.
TEST_F(ShapeQueryTest, ShapeCastUsesTheFirst128PointsOfItsProxy)
{
	World world;
	std::mt19937 rng(3);
	kvBodyId bodyId = world.Body(kvVec3{ 0.0f, 0.0f, 5.0f }, RandomRotation(rng));
	kvShapeDef def = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3_zero, 1.0f };
	kvShapeId shapeId = kvCreateSphereShape(bodyId, &def, &sphere);
	const kvShape* shape = world.Shape(shapeId);
	kvTransform transform = kvBody_GetTransform(bodyId);

	// Points 128 and up sit right on the sphere; the first 128 reach it only after a move.
	std::vector<kvVec3> points(200, kvVec3{ 0.0f, 0.0f, 0.0f });
	for (int i = 128; i < 200; ++i)
	{
		points[i] = kvVec3{ 0.0f, 0.0f, 5.0f };
	}
	kvShapeCastInput all = { kvShapeProxy{ points.data(), 200, 0.1f }, kvVec3{ 0.0f, 0.0f, 8.0f }, 1.0f, false };
	kvShapeCastInput first = { kvShapeProxy{ points.data(), 128, 0.1f }, kvVec3{ 0.0f, 0.0f, 8.0f }, 1.0f, false };
	kvCastOutput a = kvShapeCastShape(shape, &all, transform);
	kvCastOutput b = kvShapeCastShape(shape, &first, transform);
	ASSERT_TRUE(a.hit);
	EXPECT_EQ(a.fraction, b.fraction);
	// From the origin to the sphere's surface is 5 - 1 = 4, less the proxy radius 0.1: 3.9 of a
	// travel of 8, a fraction of 0.4875.
	EXPECT_NEAR(a.fraction, (4.0f - 0.1f) / 8.0f, 1e-3f);
}

// Compares the planes the dispatch returns with those the mesh routine gives for the mover carried
// into the mesh's frame, one by one and in the same order.
TEST_F(ShapeQueryTest, MoverPlanesComeBackInTheCallersFrameWithTheirOffsets)
{
	World world;
	kvMesh* mesh = kvCreateGridMesh(8, 8, 1, true, 0.25f);
	ASSERT_NE(mesh, nullptr);
	kvQuat rotation = kvNormalizeQuat(kvQuat{ 0.2f, 0.1f, -0.3f, 1.0f });
	kvTransform transform = { kvVec3{ 3.0f, 1.0f, -2.0f }, rotation };
	kvBodyId bodyId = world.Body(transform.p, transform.q);
	kvShapeDef def = kvDefaultShapeDef();
	kvShapeId shapeId = kvCreateMeshShape(bodyId, &def, mesh, kvVec3_one);
	const kvShape* shape = world.Shape(shapeId);

	// A flat mover lying in the grid touches many triangles.
	kvCapsule mover = { kvTransformPoint(transform, kvVec3{ -0.6f, 0.1f, 0.0f }),
						kvTransformPoint(transform, kvVec3{ 0.6f, 0.1f, 0.0f }), 0.3f };
	kvCapsule local = { kvInvTransformPoint(transform, mover.center1), kvInvTransformPoint(transform, mover.center2),
						mover.radius };
	kvPlaneResult direct[64];
	kvScaledMesh scaled = { mesh, kvVec3_one };
	int32_t directCount = kvCollideMoverAndMesh(direct, 64, &scaled, &local);
	ASSERT_GT(directCount, 4);

	kvPlaneResult planes[64];
	ASSERT_EQ(kvCollideMover(planes, 64, shape, &mover, transform), directCount);
	for (int32_t i = 0; i < directCount; ++i)
	{
		// The normal is turned and the point moved, but the offset passes through untouched. It is
		// thus not a plane offset measured from the caller's origin, which would change with the
		// position.
		EXPECT_EQ(planes[i].plane.offset, direct[i].plane.offset) << "plane " << i;
		EXPECT_LT(kvDistance(planes[i].plane.normal, kvRotateVector(rotation, direct[i].plane.normal)), 1e-6f);
		EXPECT_LT(kvDistance(planes[i].point, kvTransformPoint(transform, direct[i].point)), 1e-5f);
	}
	// The count returned respects the capacity, not the number of planes found: it stops at 1 and
	// at 0.
	EXPECT_EQ(kvCollideMover(planes, 1, shape, &mover, transform), 1);
	EXPECT_EQ(kvCollideMover(planes, 0, shape, &mover, transform), 0);
	kvDestroyBody(bodyId);
	kvDestroyMesh(mesh);
}

// One turned body carries six shapes of different kinds that overlap freely, since each query
// names its shape. For 200 random targets a reference distance is built for each kind from plain
// geometry, then compared with how far the public closest point lies from the target.
TEST_F(ShapeQueryTest, ClosestPointOfEveryKindAgreesWithABruteForceSearch)
{
	World world;
	kvBoxHull box = kvMakeBoxHull(0.5f, 1.0f, 0.25f);
	kvMesh* mesh = kvCreateTorusMesh(16, 10, 1.5f, 0.5f);
	kvHeightField* field = kvCreateWave(12, 10, false, kvVec3{ 0.5f, 1.0f, 0.5f }, 0.7f, 0.9f);
	kvMesh* childMesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 0.5f, 0.5f, 0.5f }, false);
	kvCompoundHullDef hull = {};
	hull.hull = &box.base;
	hull.transform = kvTransform{ kvVec3{ 1.0f, 0.0f, 0.0f }, kvNormalizeQuat(kvQuat{ 0.0f, 0.3f, 0.0f, 1.0f }) };
	kvCompoundSphereDef sphere = {};
	sphere.sphere = kvSphere{ kvVec3{ -1.0f, 0.5f, 0.0f }, 0.5f };
	kvCompoundMeshDef meshChild = {};
	meshChild.mesh = childMesh;
	meshChild.transform = kvTransform{ kvVec3{ 0.0f, -1.5f, 1.0f }, kvQuat_identity };
	meshChild.scale = kvVec3{ 1.0f, 2.0f, 1.0f };
	kvCompoundDef compoundDef = {};
	compoundDef.hulls = &hull;
	compoundDef.hullCount = 1;
	compoundDef.spheres = &sphere;
	compoundDef.sphereCount = 1;
	compoundDef.meshes = &meshChild;
	compoundDef.meshCount = 1;
	kvCompound* compound = kvCreateCompound(&compoundDef);
	ASSERT_NE(compound, nullptr);

	std::mt19937 rng(29);
	kvTransform transform = { kvVec3{ 2.0f, -1.0f, 3.0f }, RandomRotation(rng) };
	kvBodyId bodyId = world.Body(transform.p, transform.q);
	kvShapeDef def = kvDefaultShapeDef();
	// The negative y scale mirrors the mesh as well as stretching it, which reverses the winding
	// of its triangles.
	kvShapeId meshShape = kvCreateMeshShape(bodyId, &def, mesh, kvVec3{ 1.0f, -1.5f, 1.0f });
	kvShapeId fieldShape = kvCreateHeightFieldShape(bodyId, &def, field);
	kvShapeId compoundShape = kvCreateBakedCompoundShape(bodyId, &def, compound);
	kvCapsule capsule = { kvVec3{ 0.0f, 0.0f, -1.0f }, kvVec3{ 0.0f, 0.0f, 1.0f }, 0.5f };
	kvShapeId capsuleShape = kvCreateCapsuleShape(bodyId, &def, &capsule);
	kvCylinder cylinder = { kvVec3{ 0.5f, -1.0f, 0.0f }, kvVec3{ 0.5f, 1.0f, 0.5f }, 0.75f };
	kvShapeId cylinderShape = kvCreateCylinderShape(bodyId, &def, &cylinder);
	kvPlane plane = { kvNormalize(kvVec3{ 0.2f, 1.0f, -0.3f }), -1.0f };
	kvShapeId planeShape = kvCreatePlaneShape(bodyId, &def, &plane);

	for (int i = 0; i < 200; ++i)
	{
		SCOPED_TRACE("seed 29 case " + std::to_string(i));
		kvVec3 target = kvAdd(transform.p, RandomVec(rng, 6.0f));

		float meshBest = KV_FLT_MAX;
		// Must stay equal to the scale the mesh shape was created with, or the search runs over a
		// different surface.
		kvScaledMesh scaled = { mesh, kvVec3{ 1.0f, -1.5f, 1.0f } };
		for (int32_t t = 0; t < mesh->triangleCount; ++t)
		{
			kvMeshTriangle triangle = kvGetMeshTriangle(&scaled, t);
			meshBest = std::min(meshBest, PointDistance(triangle.vertices, 3, 0.0f, transform, target));
		}
		float fieldBest = KV_FLT_MAX;
		// Two triangles per cell, and one cell fewer than samples in each direction: 12 by 10
		// samples give 2 * 11 * 9 = 198.
		for (int32_t t = 0; t < 2 * (field->countX - 1) * (field->countZ - 1); ++t)
		{
			kvMeshTriangle triangle = kvGetHeightFieldTriangle(field, t);
			fieldBest = std::min(fieldBest, PointDistance(triangle.vertices, 3, 0.0f, transform, target));
		}
		float compoundBest = KV_FLT_MAX;
		// The three children are the hull, the sphere and the mesh set up above; the bound must
		// follow when a child is added.
		for (int32_t c = 0; c < 3; ++c)
		{
			kvCompoundChild child = kvGetCompoundChild(compound, c);
			kvTransform childTransform = kvMulTransforms(transform, child.transform);
			if (child.type == kvShapeType_hull)
			{
				compoundBest = std::min(compoundBest, PointDistance(kvGetHullPoints(child.hull), child.hull->vertexCount,
																	0.0f, childTransform, target));
			}
			else if (child.type == kvShapeType_sphere)
			{
				compoundBest = std::min(compoundBest,
										PointDistance(&child.sphere.center, 1, child.sphere.radius, childTransform, target));
			}
			else
			{
				for (int32_t t = 0; t < child.mesh.mesh->triangleCount; ++t)
				{
					kvMeshTriangle triangle = kvGetMeshTriangle(&child.mesh, t);
					compoundBest = std::min(compoundBest, PointDistance(triangle.vertices, 3, 0.0f, childTransform, target));
				}
			}
		}
		// Passes the two centres as an array of two points, which relies on center2 lying directly
		// after center1 in kvCapsule.
		float capsuleBest = PointDistance(&capsule.center1, 2, capsule.radius, transform, target);
		// The solid cylinder by its axial and radial overshoots; the half-space by the height above it.
		kvVec3 local = kvInvTransformPoint(transform, target);
		kvVec3 axis = kvNormalize(kvSub(cylinder.center2, cylinder.center1));
		kvVec3 q = kvSub(local, kvLerp(cylinder.center1, cylinder.center2, 0.5f));
		float axial = std::max(std::fabs(kvDot(q, axis)) - 0.5f * kvDistance(cylinder.center1, cylinder.center2), 0.0f);
		float radial = std::max(kvLength(kvMulSub(q, kvDot(q, axis), axis)) - cylinder.radius, 0.0f);
		// Beyond both a cap and the side, the nearest point is on the rim, and the overshoots are
		// the legs of a right triangle: 3 and 4 give 5. With one overshoot zero the other is the
		// distance; inside, both are zero.
		float cylinderBest = std::sqrt(axial * axial + radial * radial);
		float planeBest = std::max(kvDot(plane.normal, local) - plane.offset, 0.0f);

		const struct
		{
			const char* name;
			kvShapeId shapeId;
			float expected;
		} cases[] = { { "mesh", meshShape, meshBest },
					  { "height field", fieldShape, fieldBest },
					  { "compound", compoundShape, compoundBest },
					  { "capsule", capsuleShape, capsuleBest },
					  { "cylinder", cylinderShape, cylinderBest },
					  { "plane", planeShape, planeBest } };
		for (const auto& c : cases)
		{
			// Compares distances, not points: two triangles can be equally near, and then either
			// point is a right answer.
			kvVec3 point = kvShape_GetClosestPoint(c.shapeId, target);
			EXPECT_NEAR(kvDistance(point, target), c.expected, 1e-4f) << c.name;
		}
	}

	// The answer lies on the rounded surface.
	kvBodyId ball = world.Body(kvVec3_zero, kvQuat_identity);
	kvSphere unit = { kvVec3_zero, 1.0f };
	kvShapeId ballShape = kvCreateSphereShape(ball, &def, &unit);
	// Seen from (3, 0, 0), the unit ball's nearest point is (1, 0, 0); an answer that left out the
	// radius would be the centre, at x = 0.
	kvVec3 point = kvShape_GetClosestPoint(ballShape, kvVec3{ 3.0f, 0.0f, 0.0f });
	EXPECT_NEAR(point.x, 1.0f, 1e-6f);
	EXPECT_NEAR(point.y, 0.0f, 1e-6f);

	kvDestroyBody(bodyId);
	kvDestroyBody(ball);
	kvDestroyCompound(compound);
	kvDestroyMesh(childMesh);
	kvDestroyHeightField(field);
	kvDestroyMesh(mesh);
}

// A sphere, a capsule, a box and two cylinders, each once as a shape of its own body and once as a
// proxy (a cylinder as itself), placed above the top of every kind of shape (turned with it) at a
// gap or sunk into it: the contact queries give the gap as the separation, the top's normal, and
// nothing beyond the asked range.
TEST_F(ShapeQueryTest, ContactQueriesGiveTheGapAndNormalOfEveryKindPair)
{
	World world;
	kvShapeDef def = kvDefaultShapeDef();
	const kvQuat turn = kvNormalizeQuat(kvQuat{ 0.15f, 0.0f, 0.2f, 1.0f });
	const kvVec3 place = { 3.0f, -2.0f, 1.0f };

	kvBoxHull slab = kvMakeBoxHull(2.0f, 0.5f, 2.0f);
	kvMesh* mesh = kvCreateGridMesh(8, 8, 0, false, 1.0f);
	kvHeightField* field = kvCreateGrid(9, 9, false, kvVec3{ 1.0f, 1.0f, 1.0f });
	ASSERT_NE(mesh, nullptr);
	ASSERT_NE(field, nullptr);
	kvSphere ball = { kvVec3_zero, 1.0f };
	kvCapsule bar = { kvVec3{ -1.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f };
	kvCylinder drum = { kvVec3{ 0.0f, -0.5f, 0.0f }, kvVec3{ 0.0f, 0.5f, 0.0f }, 1.0f };
	kvCylinder roller = { kvVec3{ -1.0f, 0.0f, 0.0f }, kvVec3{ 1.0f, 0.0f, 0.0f }, 0.5f };
	kvPlane level = { kvVec3{ 0.0f, 1.0f, 0.0f }, 0.25f };
	const kvVec3 meshTop = kvAABB_Center(mesh->aabb);
	// The flat grid lies at its quantised zero height.
	const kvVec3 fieldTop = { kvAABB_Center(field->aabb).x, kvGetHeightFieldTriangle(field, 0).vertices[0].y,
		kvAABB_Center(field->aabb).z };

	struct Target
	{
		const char* name;
		kvShapeId shape;
		// The top of the shape in its body's frame; the normal there is the body's up.
		kvVec3 top;
	};
	kvBodyDef staticDef = kvDefaultBodyDef();
	staticDef.position = place;
	staticDef.rotation = turn;
	// Gives each target a static body of its own at the same place. That they overlap one another
	// does not matter: each query names one target and the world is not stepped.
	auto target = [&](const char* name, kvVec3 top, auto create) {
		kvBodyId body = kvCreateBody(world.worldId, &staticDef);
		return Target{ name, create(body), top };
	};
	const Target targets[] = {
		target("sphere", kvVec3{ 0.0f, 1.0f, 0.0f }, [&](kvBodyId b) { return kvCreateSphereShape(b, &def, &ball); }),
		target("capsule", kvVec3{ 0.0f, 0.5f, 0.0f }, [&](kvBodyId b) { return kvCreateCapsuleShape(b, &def, &bar); }),
		target("box", kvVec3{ 0.0f, 0.5f, 0.0f }, [&](kvBodyId b) { return kvCreateHullShape(b, &def, &slab.base); }),
		target("mesh", meshTop,
			   [&](kvBodyId b) { return kvCreateMeshShape(b, &def, mesh, kvVec3{ 1.0f, 1.0f, 1.0f }); }),
		target("height field", fieldTop, [&](kvBodyId b) { return kvCreateHeightFieldShape(b, &def, field); }),
		target("cylinder cap", kvVec3{ 0.0f, 0.5f, 0.0f }, [&](kvBodyId b) { return kvCreateCylinderShape(b, &def, &drum); }),
		target("cylinder side", kvVec3{ 0.0f, 0.5f, 0.0f }, [&](kvBodyId b) { return kvCreateCylinderShape(b, &def, &roller); }),
		target("plane", kvVec3{ 0.0f, 0.25f, 0.0f }, [&](kvBodyId b) { return kvCreatePlaneShape(b, &def, &level); }),
	};

	// The query shapes hang below their origin by `reach` along their own up.
	kvSphere querySphere = { kvVec3_zero, 0.3f };
	kvCapsule queryCapsule = { kvVec3{ 0.0f, 0.4f, 0.0f }, kvVec3{ 0.0f, -0.4f, 0.0f }, 0.25f };
	kvBoxHull queryBox = kvMakeBoxHull(0.3f, 0.2f, 0.4f);
	kvBodyDef kinematicDef = kvDefaultBodyDef();
	kinematicDef.type = kvBodyType_kinematic;
	// Parked far off and all in one spot; the queries pass the pose to test, so the bodies' own
	// positions play no part.
	kinematicDef.position = kvVec3{ 0.0f, 50.0f, 0.0f };
	struct Query
	{
		const char* name;
		kvShapeId shape;
		float reach;
	};
	kvCylinder queryDrum = { kvVec3{ 0.0f, -0.3f, 0.0f }, kvVec3{ 0.0f, 0.3f, 0.0f }, 0.35f };
	kvCylinder queryRoller = { kvVec3{ -0.4f, 0.0f, 0.0f }, kvVec3{ 0.4f, 0.0f, 0.0f }, 0.25f };
	const Query queries[] = {
		{ "sphere", kvCreateSphereShape(kvCreateBody(world.worldId, &kinematicDef), &def, &querySphere), 0.3f },
		{ "capsule", kvCreateCapsuleShape(kvCreateBody(world.worldId, &kinematicDef), &def, &queryCapsule), 0.65f },
		{ "box", kvCreateHullShape(kvCreateBody(world.worldId, &kinematicDef), &def, &queryBox.base), 0.2f },
		{ "standing cylinder", kvCreateCylinderShape(kvCreateBody(world.worldId, &kinematicDef), &def, &queryDrum), 0.3f },
		{ "lying cylinder", kvCreateCylinderShape(kvCreateBody(world.worldId, &kinematicDef), &def, &queryRoller), 0.25f },
	};

	const kvVec3 up = kvRotateVector(turn, kvVec3_axisY);
	for (const Target& t : targets)
	{
		const kvVec3 top = kvTransformPoint(kvTransform{ place, turn }, t.top);
		for (const Query& q : queries)
		{
			for (float gap : { -0.03f, 0.004f, 0.015f })
			{
				SCOPED_TRACE(std::string(q.name) + " on " + t.name + ", gap " + std::to_string(gap));
				// The query's lowest point ends up `gap` above the top: the sphere, with reach 0.3
				// and gap 0.004, has its origin 0.304 along up. Sharing the target's turn keeps
				// flat faces parallel.
				const kvTransform at = { kvMulAdd(top, q.reach + gap, up), turn };
				// The same query as a proxy in world points, or a cylinder in world coordinates.
				kvVec3 points[8];
				kvShapeProxy proxy = { points, 0, 0.0f };
				kvCylinder cylinder = {};
				// The geometry is read back from the shape record, so the proxy form has the same
				// sizes as the shape form.
				const kvShape* record = world.Shape(q.shape);
				if (record->type == kvShapeType_cylinder)
				{
					cylinder = { kvTransformPoint(at, record->cylinder.center1), kvTransformPoint(at, record->cylinder.center2),
								 record->cylinder.radius };
				}
				else if (record->type == kvShapeType_sphere)
				{
					points[0] = kvTransformPoint(at, record->sphere.center);
					proxy = { points, 1, record->sphere.radius };
				}
				else if (record->type == kvShapeType_capsule)
				{
					points[0] = kvTransformPoint(at, record->capsule.center1);
					points[1] = kvTransformPoint(at, record->capsule.center2);
					proxy = { points, 2, record->capsule.radius };
				}
				else
				{
					// The one hull among the queries is a box, so its eight corners fill the array
					// exactly.
					for (int32_t i = 0; i < 8; ++i)
					{
						points[i] = kvTransformPoint(at, kvGetHullPoints(record->hull)[i]);
					}
					proxy = { points, 8, 0.0f };
				}

				for (int form = 0; form < 2; ++form)
				{
					SCOPED_TRACE(form == 0 ? "as a shape" : "as a proxy");
					kvManifold manifolds[8];
					auto collide = [&](float maxSeparation) {
						if (form == 0)
						{
							return kvShape_CollideShape(t.shape, q.shape, at, maxSeparation, top, manifolds, 8);
						}
						return record->type == kvShapeType_cylinder
								   ? kvShape_CollideCylinder(t.shape, &cylinder, 0.0f, maxSeparation, kvVec3_zero, manifolds, 8)
								   : kvShape_CollideProxy(t.shape, &proxy, maxSeparation, kvVec3_zero, manifolds, 8);
					};
					// 0.02 lies above the widest gap, 0.015, so every placement has to yield a
					// contact.
					const int32_t count = collide(0.02f);
					ASSERT_GE(count, 1);
					float deepest = KV_FLT_MAX;
					for (int32_t m = 0; m < count; ++m)
					{
						// Manifold normals point from the query towards the target, against its
						// up. The tolerance allows about 2.6 degrees.
						EXPECT_NEAR(kvDot(manifolds[m].normal, up), -1.0f, 1e-3f);
						for (int32_t p = 0; p < manifolds[m].pointCount; ++p)
						{
							deepest = std::min(deepest, manifolds[m].points[p].separation);
						}
					}
					// The range then shrinks to 2 mm under the gap. For the sunk case it is
					// negative: asking for -0.032 at a depth of -0.03 still has to give nothing.
					EXPECT_NEAR(deepest, gap, 1e-3f);
					// Asked for less than the gap: nothing.
					EXPECT_EQ(collide(gap - 0.002f), 0);
				}
			}
		}
	}
	kvDestroyMesh(mesh);
	kvDestroyHeightField(field);
}

// The engine's four-point face contacts and its per-triangle contacts answer the solver; a query
// asks for the deepest point and the plane a flat stretch of triangles makes.
TEST_F(ShapeQueryTest, ContactQueriesKeepTheDeepestPointAndLookPastEdgesOfFlatTriangles)
{
	World world;
	kvShapeDef def = kvDefaultShapeDef();
	// 30 degrees in radians. The quaternion takes half of it, about z, so slopeUp comes out as
	// (-0.5, 0.866, 0).
	const float angle = 0.5235988f;
	const kvQuat tilt = { 0.0f, 0.0f, sinf(0.5f * angle), cosf(0.5f * angle) };
	const kvVec3 slopeUp = kvRotateVector(tilt, kvVec3_axisY);
	kvBodyDef tiltedDef = kvDefaultBodyDef();
	tiltedDef.rotation = tilt;
	kvBoxHull slab = kvMakeBoxHull(2.0f, 0.5f, 2.0f);
	kvShapeId tilted = kvCreateHullShape(kvCreateBody(world.worldId, &tiltedDef), &def, &slab.base);

	// A slope of 45 degrees: heights falling by one a column, one apart.
	float heights[81];
	for (int32_t j = 0; j < 9; ++j)
	{
		for (int32_t i = 0; i < 9; ++i)
		{
			// Column 0 stands at 4 and column 8 at -4, inside the height range of -5 to 5 given
			// below; all rows are alike.
			heights[j * 9 + i] = 4.0f - (float)i;
		}
	}
	kvHeightFieldDef fieldDef = {};
	fieldDef.heights = heights;
	fieldDef.scale = kvVec3{ 1.0f, 1.0f, 1.0f };
	fieldDef.countX = 9;
	fieldDef.countZ = 9;
	fieldDef.minHeight = -5.0f;
	fieldDef.maxHeight = 5.0f;
	kvHeightField* field = kvCreateHeightField(&fieldDef);
	ASSERT_NE(field, nullptr);
	kvBodyDef groundDef = kvDefaultBodyDef();
	kvShapeId slope = kvCreateHeightFieldShape(kvCreateBody(world.worldId, &groundDef), &def, field);
	// The height drops by one for each unit of x, so the normal leans equally towards +x and +y:
	// (0.707, 0.707, 0).
	const kvVec3 slopeNormal = kvNormalize(kvVec3{ 1.0f, 1.0f, 0.0f });
	// A grid corner of the slope, where six triangles meet.
	const kvMeshTriangle corner = kvGetHeightFieldTriangle(field, 4 * 8 * 2 + 4 * 2);
	// The triangle index, 72, skips four rows of eight cells with two triangles each, then four
	// more cells, to land well inside the field and away from its border.
	const kvVec3 gridPoint = corner.vertices[0];

	kvBodyDef moverDef = kvDefaultBodyDef();
	moverDef.type = kvBodyType_kinematic;
	moverDef.position = kvVec3{ 0.0f, 60.0f, 0.0f };
	kvHull* cylinder = kvCreateCylinder(0.8f, 0.4f, -0.4f, 24);
	kvShapeId drum = kvCreateHullShape(kvCreateBody(world.worldId, &moverDef), &def, cylinder);
	kvBoxHull cube = kvMakeCubeHull(0.4f);
	kvShapeId block = kvCreateHullShape(kvCreateBody(world.worldId, &moverDef), &def, &cube.base);
	const kvCylinder round = { kvVec3{ 0.0f, -0.4f, 0.0f }, kvVec3{ 0.0f, 0.4f, 0.0f }, 0.4f };
	kvShapeId wheel = kvCreateCylinderShape(kvCreateBody(world.worldId, &moverDef), &def, &round);

	struct Case
	{
		const char* name;
		kvShapeId target;
		kvShapeId query;
		// The query's point farthest against the normal, in its own frame.
		kvVec3 low;
		kvVec3 top;
		kvVec3 normal;
	};
	const kvVec3 topOfTilted = kvRotateVector(tilt, kvVec3{ 0.3f, 0.5f, 0.2f });
	// `low` depends on which way the normal leans. The tilted box's normal has a negative x, so
	// the lowest rim point is at x = 0.4; the slope's has a positive x, so it is at x = -0.4.
	const Case cases[] = {
		{ "a drum's rim on a tilted box", tilted, drum, kvVec3{ 0.4f, -0.4f, 0.0f }, topOfTilted, slopeUp },
		{ "a cube's edge on a corner of a slope", slope, block, kvVec3{ -0.4f, -0.4f, 0.0f }, gridPoint, slopeNormal },
		{ "a drum's rim on a corner of a slope", slope, drum, kvVec3{ -0.4f, -0.4f, 0.0f }, gridPoint, slopeNormal },
		{ "a cylinder's rim on a tilted box", tilted, wheel, kvVec3{ 0.4f, -0.4f, 0.0f }, topOfTilted, slopeUp },
		{ "a cylinder's rim on a corner of a slope", slope, wheel, kvVec3{ -0.4f, -0.4f, 0.0f }, gridPoint, slopeNormal },
	};
	for (const Case& c : cases)
	{
		// Subtracting `low` from the origin puts that very point 0.01 under the top. The query is
		// not rotated, so its own frame and the world differ by a shift alone.
		SCOPED_TRACE(c.name);
		// Sunk 1 cm along the normal.
		const kvVec3 at = kvSub(kvMulSub(c.top, 0.01f, c.normal), c.low);
		kvManifold manifolds[8];
		const int32_t count =
			kvShape_CollideShape(c.target, c.query, kvTransform{ at, kvQuat_identity }, 0.001f, at, manifolds, 8);
		ASSERT_GE(count, 1);
		float deepest = KV_FLT_MAX;
		for (int32_t m = 0; m < count; ++m)
		{
			// The tolerance leaves less than one degree, so a normal tipped by a triangle's edge
			// fails here.
			EXPECT_NEAR(kvDot(manifolds[m].normal, c.normal), -1.0f, 1e-4f);
			for (int32_t p = 0; p < manifolds[m].pointCount; ++p)
			{
				deepest = std::min(deepest, manifolds[m].points[p].separation);
			}
		}
		EXPECT_NEAR(deepest, -0.01f, 1e-3f);
	}
	kvDestroyHull(cylinder);
	kvDestroyHeightField(field);
}

// Touching is the same half-millimetre for every kind: a box or a cylinder hovering over a hull, a
// mesh and a height field overlaps each within it and none beyond.
TEST_F(ShapeQueryTest, OverlapCountsTheSameDistanceAsTouchingForEveryKind)
{
	World world;
	kvShapeDef def = kvDefaultShapeDef();
	kvBoxHull slab = kvMakeBoxHull(4.0f, 0.5f, 4.0f);
	kvMesh* mesh = kvCreateGridMesh(8, 8, 0, false, 1.0f);
	kvHeightField* field = kvCreateGrid(9, 9, false, kvVec3{ 1.0f, 1.0f, 1.0f });
	ASSERT_NE(mesh, nullptr);
	ASSERT_NE(field, nullptr);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	struct Case
	{
		const char* name;
		kvShapeId shape;
		kvVec3 top;
	};
	const Case cases[] = {
		{ "hull", kvCreateHullShape(kvCreateBody(world.worldId, &bodyDef), &def, &slab.base), kvVec3{ 0.3f, 0.5f, 0.2f } },
		{ "mesh", kvCreateMeshShape(kvCreateBody(world.worldId, &bodyDef), &def, mesh, kvVec3{ 1.0f, 1.0f, 1.0f }),
		  kvVec3{ kvAABB_Center(mesh->aabb).x + 0.3f, 0.0f, kvAABB_Center(mesh->aabb).z + 0.2f } },
		{ "height field", kvCreateHeightFieldShape(kvCreateBody(world.worldId, &bodyDef), &def, field),
		  kvVec3{ 4.3f, kvGetHeightFieldTriangle(field, 0).vertices[0].y, 4.2f } },
	};
	kvVec3 corners[8];
	for (const Case& c : cases)
	{
		// The two gaps lie 0.2 mm either side of the 0.5 mm limit, so one must overlap and the
		// other must not.
		for (float gap : { 0.0003f, 0.0007f })
		{
			for (int32_t i = 0; i < 8; ++i)
			{
				// The three bits of i choose the side in x, y and z: i = 5 sets bits 0 and 2,
				// giving +0.4 in x, the bottom in y and +0.4 in z.
				corners[i] = kvVec3{ c.top.x + ((i & 1) ? 0.4f : -0.4f), c.top.y + gap + ((i & 2) ? 0.5f : 0.0f),
									 c.top.z + ((i & 4) ? 0.4f : -0.4f) };
			}
			const kvShapeProxy proxy = { corners, 8, 0.0f };
			EXPECT_EQ(kvShape_OverlapProxy(c.shape, kvVec3_zero, &proxy), gap < 0.0005f) << c.name << ", gap " << gap;
			// A cylinder standing and one lying, bare and rounded by a centimetre.
			for (float rounding : { 0.0f, 0.01f })
			{
				// Raises the cylinder by its rounding so that the rounded surface keeps the same
				// gap: at 0.0003 + 0.01 = 0.0103 the bare cylinder is far off, but the rounded one
				// is 0.0003 away.
				const float lift = gap + rounding;
				const kvCylinder standing = { kvVec3{ c.top.x, c.top.y + lift, c.top.z },
											  kvVec3{ c.top.x, c.top.y + lift + 0.6f, c.top.z }, 0.4f };
				// The axis runs one radius, 0.3, above the lift, so the lowest line of the side
				// sits at the height of the standing cylinder's lower cap.
				const kvCylinder lying = { kvVec3{ c.top.x - 0.4f, c.top.y + lift + 0.3f, c.top.z },
										   kvVec3{ c.top.x + 0.4f, c.top.y + lift + 0.3f, c.top.z }, 0.3f };
				EXPECT_EQ(kvShape_OverlapCylinder(c.shape, kvVec3_zero, &standing, rounding), gap < 0.0005f)
					<< c.name << " under a standing cylinder, gap " << gap << ", rounding " << rounding;
				EXPECT_EQ(kvShape_OverlapCylinder(c.shape, kvVec3_zero, &lying, rounding), gap < 0.0005f)
					<< c.name << " under a lying cylinder, gap " << gap << ", rounding " << rounding;
			}
		}
	}
	kvDestroyMesh(mesh);
	kvDestroyHeightField(field);
}
