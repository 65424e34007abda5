// World and body queries: every world query against a brute-force loop over all shapes on random
// scenes of every shape kind, the two-way filter, the callback contracts, the locked world, and
// the same answers at the world origin and 100,000 units away.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Geometry blocks shared by the scenes; the world copies the hull, the rest stay ours.
struct Geometry
{
	// Held by value, so the destructor has nothing to release for it, unlike the four pointers
	// below.
	kvBoxHull box;
	kvHull* rock = nullptr;
	kvMesh* mesh = nullptr;
	kvHeightField* field = nullptr;
	kvCompound* compound = nullptr;

	// Builds one block for each kind of geometry that a shape refers to. Spheres, capsules,
	// cylinders and planes are made on the spot in BuildScene and need nothing here.
	Geometry()
	{
		box = kvMakeBoxHull(0.6f, 0.3f, 0.9f);
		rock = kvCreateRock(0.8f);
		mesh = kvCreateTorusMesh(12, 8, 1.2f, 0.4f);
		field = kvCreateWave(9, 9, true, kvVec3{ 0.75f, 1.0f, 0.75f }, 0.7f, 0.9f);

		// The compound def only points at the hull, sphere and capsule defs, and the hull def
		// points at this slab, so all of these locals have to stay alive until kvCreateCompound
		// has run.
		kvBoxHull slab = kvMakeBoxHull(0.5f, 0.2f, 0.7f);
		kvCompoundHullDef hull = {};
		hull.hull = &slab.base;
		hull.transform = kvTransform{ kvVec3{ 0.8f, 0.0f, 0.0f }, kvQuat_identity };
		// The children carry 11, 12 and 13 while the shapes of a scene count up from 100, so a hit
		// that resolves to the wrong child, or to the shape instead of a child, shows up as a
		// different material id.
		hull.material.userMaterialId = 11;
		kvCompoundSphereDef sphere = {};
		sphere.sphere = kvSphere{ kvVec3{ -0.8f, 0.3f, 0.0f }, 0.4f };
		sphere.material.userMaterialId = 12;
		kvCompoundCapsuleDef capsule = {};
		capsule.capsule = kvCapsule{ kvVec3{ 0.0f, -0.5f, -0.6f }, kvVec3{ 0.0f, -0.5f, 0.6f }, 0.2f };
		capsule.material.userMaterialId = 13;
		kvCompoundDef def = {};
		def.hulls = &hull;
		def.hullCount = 1;
		def.spheres = &sphere;
		def.sphereCount = 1;
		def.capsules = &capsule;
		def.capsuleCount = 1;
		compound = kvCreateCompound(&def);
	}

	// The tests declare their Geometry before any Scene, so the worlds are destroyed first and no
	// shape is left referring to a mesh, height field or compound that has already gone.
	~Geometry()
	{
		kvDestroyHull(rock);
		kvDestroyMesh(mesh);
		kvDestroyHeightField(field);
		kvDestroyCompound(compound);
	}
};

// Positions are multiples of 1/64, so a scene moved by 100,000 holds exactly the same offsets
// between its bodies and the query origins.
float Quantize(float x)
{
	// For example 1.3 becomes 83 / 64 = 1.296875. Between 65,536 and 131,072 neighbouring floats
	// are 1/128 apart, so such a value can still be added to 100,000 and subtracted again without
	// rounding.
	return std::round(x * 64.0f) / 64.0f;
}

// Owns one world and the ids of its shapes. BuildScene fills it, and the reference loops walk the
// shapes while the query under test runs on worldId.
struct Scene
{
	kvWorldId worldId = kv_nullWorldId;
	// In creation order. The tests name a shape by index1 - 1, its slot in the world's shape
	// array.
	std::vector<kvShapeId> shapes;
	kvVec3 offset = kvVec3_zero;

	// The null check lets a Scene that was never built go out of scope quietly.
	~Scene()
	{
		if (KV_IS_NON_NULL(worldId))
		{
			kvDestroyWorld(worldId);
		}
	}

	// Ids count from one, so index1 = 1 is slot 0. The result points into the world's own array
	// and is not a copy.
	kvShape* Shape(kvShapeId id) const
	{
		return kvGetWorldFromId(worldId)->shapes.data + (id.index1 - 1);
	}

	// The shape's bodyId is used as a slot directly, without the minus one that a public id needs.
	kvTransform Transform(kvShapeId id) const
	{
		kvWorld* world = kvGetWorldFromId(worldId);
		return kvGetBodyTransformQuick(world, world->bodies.data + Shape(id)->bodyId);
	}
};

// Shapes take one of the categories 0x1, 0x2 and 0x4. The masks here accept one of them, two of
// them (0x3, 0x6) or all, so a random pairing can fail in either direction. The three draws from
// this table use % 6, so a new entry also needs those changed.
const uint64_t kFilterBits[] = { 0x1, 0x2, 0x4, ~0ull, 0x3, 0x6 };

// About 140 shapes of every kind on static, kinematic and dynamic bodies in a 14-unit cube.
void BuildScene(Scene* scene, const Geometry& geometry, uint32_t seed, kvVec3 offset)
{
	// The seed fixes every draw, and offset is added only after the draws. Two scenes with the
	// same seed and different offsets therefore hold the same shapes in the same order, which the
	// far-away test relies on.
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> coordinate(-7.0f, 7.0f);
	std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
	std::uniform_int_distribution<int> pick(0, 1 << 20);

	kvWorldDef worldDef = kvDefaultWorldDef();
	scene->worldId = kvCreateWorld(&worldDef);
	scene->offset = offset;

	for (int i = 0; i < 96; ++i)
	{
		kvBodyType type = (kvBodyType)(pick(rng) % 3);
		kvBodyDef bodyDef = kvDefaultBodyDef();
		bodyDef.type = type;
		// Braces evaluate their elements from left to right, so the order of the three draws is
		// fixed. In a plain function call it would not be, and a seed could give different scenes
		// on different compilers.
		kvVec3 p = { Quantize(coordinate(rng)), Quantize(coordinate(rng)), Quantize(coordinate(rng)) };
		bodyDef.position = kvAdd(p, offset);
		// The last component lies between 0.5 and 2.5, so the quaternion can't come near zero
		// length and normalising it is well defined.
		kvQuat q = { unit(rng), unit(rng), unit(rng), unit(rng) + 1.5f };
		bodyDef.rotation = kvNormalizeQuat(q);
		kvBodyId bodyId = kvCreateBody(scene->worldId, &bodyDef);

		// One or two shapes on each of 96 bodies gives between 96 and 192 shapes, 144 on average.
		int shapeCount = 1 + pick(rng) % 2;
		for (int s = 0; s < shapeCount; ++s)
		{
			kvShapeDef shapeDef = kvDefaultShapeDef();
			shapeDef.filter.categoryBits = 1ull << (pick(rng) % 3);
			shapeDef.filter.maskBits = kFilterBits[pick(rng) % 6];
			// Unique within the scene, because every shape made so far adds one. Comparing
			// material ids thus also catches a hit credited to the wrong shape.
			shapeDef.material.userMaterialId = 100 + (uint64_t)scene->shapes.size();
			kvVec3 local = { 0.5f * unit(rng), 0.5f * unit(rng), 0.5f * unit(rng) };
			// Height fields, compounds and planes live on static bodies only.
			int kind = pick(rng) % (type == kvBodyType_static ? 9 : 6);
			kvShapeId id = kv_nullShapeId;
			switch (kind)
			{
				case 0:
				{
					kvSphere sphere = { local, 0.3f + 0.5f * std::abs(unit(rng)) };
					id = kvCreateSphereShape(bodyId, &shapeDef, &sphere);
					break;
				}
				case 1:
				{
					// The half-axis runs both ways from local, so the capsule is centred there and
					// can be up to about 3.5 long between its end centres.
					kvVec3 axis = { unit(rng), unit(rng), unit(rng) };
					kvCapsule capsule = { kvSub(local, axis), kvAdd(local, axis), 0.2f + 0.3f * std::abs(unit(rng)) };
					id = kvCreateCapsuleShape(bodyId, &shapeDef, &capsule);
					break;
				}
				// Hulls ignore local and sit at the body's origin. Two boxes on one body coincide
				// exactly and give a ray the same fraction, so the closest-hit check must accept
				// either of them.
				case 2:
					id = kvCreateHullShape(bodyId, &shapeDef, &geometry.box.base);
					break;
				case 3:
					id = kvCreateHullShape(bodyId, &shapeDef, geometry.rock);
					break;
				case 4:
					// The second shape of a body gets a mesh mirrored in y, which brings negative
					// scale into the scenes.
					id = kvCreateMeshShape(bodyId, &shapeDef, geometry.mesh, kvVec3{ 1.0f, s == 0 ? 1.0f : -1.0f, 1.0f });
					break;
				case 5:
				{
					kvVec3 axis = { 0.8f * unit(rng), 0.8f * unit(rng), 0.8f * unit(rng) };
					kvCylinder cylinder = { kvSub(local, axis), kvAdd(local, axis), 0.2f + 0.4f * std::abs(unit(rng)) };
					id = kvCreateCylinderShape(bodyId, &shapeDef, &cylinder);
					break;
				}
				case 6:
					id = kvCreateHeightFieldShape(bodyId, &shapeDef, geometry.field);
					break;
				case 7:
					id = kvCreateBakedCompoundShape(bodyId, &shapeDef, geometry.compound);
					break;
				default:
				{
					kvPlane plane = { kvVec3{ unit(rng), unit(rng), unit(rng) }, unit(rng) };
					id = kvCreatePlaneShape(bodyId, &shapeDef, &plane);
					break;
				}
			}
			// The seed and kind are printed because they are enough to build the failing shape
			// again.
			EXPECT_TRUE(KV_IS_NON_NULL(id)) << "seed " << seed << " kind " << kind;
			scene->shapes.push_back(id);
		}
	}
}

// Written out again rather than calling the engine's test, so that the world queries are held to
// the rule, not to their own code.
bool PassesFilter(const kvShape* shape, kvQueryFilter filter)
{
	// A shape with category 0x2 and mask 0x4 passes a query with category 0x4 and mask 0x2. With
	// query mask 0x1 the first test gives 0x2 & 0x1 = 0, and the shape is skipped even though the
	// other direction agrees.
	return (shape->filter.categoryBits & filter.maskBits) != 0 && (shape->filter.maskBits & filter.categoryBits) != 0;
}

kvQueryFilter RandomFilter(std::mt19937& rng)
{
	// Half of the queries pass every shape.
	kvQueryFilter filter = kvDefaultQueryFilter();
	if (rng() % 2 == 0)
	{
		filter.categoryBits = kFilterBits[rng() % 6];
		filter.maskBits = kFilterBits[rng() % 6];
	}
	return filter;
}

// What a cast callback is told about one shape. The reference loops and the callbacks both fill
// this type, so SameHit can compare them field by field.
struct Hit
{
	kvVec3 point;
	kvVec3 normal;
	float fraction;
	uint64_t material;
	int32_t triangle;
	int32_t child;
};

// The vectors are compared by their bits, so even 0.0 against -0.0 counts as a difference. The
// struct isn't compared in one piece because padding between its members could hold anything.
bool SameHit(const Hit& a, const Hit& b)
{
	return memcmp(&a.point, &b.point, sizeof(kvVec3)) == 0 && memcmp(&a.normal, &b.normal, sizeof(kvVec3)) == 0 &&
		   a.fraction == b.fraction && a.material == b.material && a.triangle == b.triangle && a.child == b.child;
}

// Shape index -> hit; every reported hit is ignored, so nothing is clipped.
struct HitLog
{
	// A second report of the same shape overwrites its entry here but still raises calls, so calls
	// above hits.size() reveals a duplicate.
	std::map<int32_t, Hit> hits;
	int calls = 0;
};

// Returning -1 leaves the length of the cast as it was, so each shape is tested over the full
// translation, just as the reference loop tests it.
float LogAndIgnore(kvShapeId shapeId, kvVec3 point, kvVec3 normal, float fraction, uint64_t material, int32_t triangle,
				   int32_t child, void* context)
{
	HitLog* log = (HitLog*)context;
	log->calls += 1;
	log->hits[shapeId.index1 - 1] = Hit{ point, normal, fraction, material, triangle, child };
	return -1.0f;
}

// Clips to every hit that does not start overlapping.
float ClipToHit(kvShapeId, kvVec3, kvVec3, float fraction, uint64_t, int32_t, int32_t, void* context)
{
	// Fraction 0 means the cast started in contact. The reference loops leave these hits out of
	// nearest too, so clipping to them here would end the cast too early.
	if (fraction == 0.0f)
	{
		return -1.0f;
	}
	// The caller starts best above 1, at 2, so a value that is still 2 afterwards means nothing
	// was hit on the way.
	float* best = (float*)context;
	*best = std::min(*best, fraction);
	return fraction;
}

// Appends without looking for duplicates, so a shape reported twice makes the sorted list longer
// than the expected one and the comparison fails.
bool CollectShape(kvShapeId shapeId, void* context)
{
	((std::vector<int32_t>*)context)->push_back(shapeId.index1 - 1);
	return true;
}

// Shape index to the planes that shape gave, kept in the order they were reported.
typedef std::map<int32_t, std::vector<kvPlaneResult>> PlaneLog;

// Copies the planes, so the log stays valid after the callback returns whatever happens to the
// array it was handed.
bool CollectPlanes(kvShapeId shapeId, const kvPlaneResult* planes, int32_t count, void* context)
{
	(*(PlaneLog*)context)[shapeId.index1 - 1] = std::vector<kvPlaneResult>(planes, planes + count);
	return true;
}

// Turns the answer of a single-shape cast into what the world query should report. That cast ran
// relative to origin, so the point has to be moved back by origin, while normal and fraction are
// the same in either frame. The material index is resolved to the user's id in the same step.
Hit ToHit(const kvShape* shape, const kvCastOutput& output, kvVec3 origin)
{
	return Hit{ kvAdd(output.point, origin), output.normal, output.fraction,
				kvGetShapeHitMaterialId(shape, output.materialIndex), output.triangleIndex, output.childIndex };
}

// Takes a copy and sorts it, because the order in which a query reports shapes is not part of what
// these tests demand.
std::vector<int32_t> Sorted(std::vector<int32_t> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

// Expresses a body's transform relative to the query origin: a body at x = 100,005 and an origin
// at 100,000 give 5. Only the position changes, since moving the frame doesn't turn it.
kvTransform Shifted(kvTransform transform, kvVec3 origin)
{
	transform.p = kvSub(transform.p, origin);
	return transform;
}

// A random query proxy: a point cloud of 1 to 8 points with a radius, relative to its origin.
struct Proxy
{
	// The proxy below points into this array. A copied Proxy would still point at the array of its
	// source, so it is filled in place through a pointer.
	kvVec3 points[8];
	kvShapeProxy proxy;
};

// One point with a radius is a sphere and two are a capsule, so the counts from 1 to 8 run from
// simple round shapes to small rounded clouds. The radius stays below 0.3.
void RandomProxy(Proxy* out, std::mt19937& rng)
{
	std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
	int count = 1 + (int)(rng() % 8);
	for (int i = 0; i < count; ++i)
	{
		out->points[i] = kvVec3{ 0.7f * unit(rng), 0.7f * unit(rng), 0.7f * unit(rng) };
	}
	out->proxy = kvShapeProxy{ out->points, count, 0.3f * std::abs(unit(rng)) };
}

// Rounds before adding the offset, as BuildScene does with bodies. The range is one unit wider
// than that of the bodies on each side, so some queries start outside the crowd.
kvVec3 RandomOrigin(std::mt19937& rng, kvVec3 offset)
{
	std::uniform_real_distribution<float> coordinate(-8.0f, 8.0f);
	kvVec3 p = { Quantize(coordinate(rng)), Quantize(coordinate(rng)), Quantize(coordinate(rng)) };
	return kvAdd(p, offset);
}

// Left unrounded because a translation is a difference: it is the same near the origin and far
// away, and no offset is ever added to it.
kvVec3 RandomTranslation(std::mt19937& rng)
{
	std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
	return kvVec3{ 12.0f * unit(rng), 12.0f * unit(rng), 12.0f * unit(rng) };
}

const uint32_t kSeeds[] = { 1, 2, 3, 4 };
const int kQueriesPerSeed = 600;

class WorldQueryTest : public KelvoTest
{
};

} // namespace

// For each random ray, works out the answer shape by shape and then demands it from the world,
// first with a callback that records every hit and then through the closest-hit query.
TEST_F(WorldQueryTest, RayCastsAgreeWithEveryShapeCastOnItsOwn)
{
	Geometry geometry;
	for (uint32_t seed : kSeeds)
	{
		Scene scene;
		BuildScene(&scene, geometry, seed, kvVec3_zero);
		// The multiplier gives the queries a random stream of their own, separate from the one
		// that placed the bodies.
		std::mt19937 rng(seed * 7919u);
		int closestHits = 0;
		// Counted by shape type over all queries of a seed, so the end of the test can show that
		// no kind went untested.
		int kindHits[kvShapeType_count] = {};
		for (int q = 0; q < kQueriesPerSeed; ++q)
		{
			SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q));
			kvVec3 origin = RandomOrigin(rng, scene.offset);
			kvVec3 translation = RandomTranslation(rng);
			kvQueryFilter filter = RandomFilter(rng);

			std::map<int32_t, Hit> expected;
			// Any value above 1 stands for no hit, since a real fraction can't exceed the full
			// translation.
			float nearest = 2.0f;
			for (kvShapeId id : scene.shapes)
			{
				const kvShape* shape = scene.Shape(id);
				if (PassesFilter(shape, filter) == false)
				{
					continue;
				}
				// The ray starts at zero because the shape is shifted to the ray's origin instead.
				// The world queries have to match this bit for bit, so the reference must compute
				// in the same frame.
				kvRayCastInput input = { kvVec3_zero, translation, 1.0f };
				kvCastOutput output = kvRayCastShape(shape, &input, Shifted(scene.Transform(id), origin));
				if (output.hit)
				{
					expected[id.index1 - 1] = ToHit(shape, output, origin);
					kindHits[shape->type] += 1;
					// A ray that starts inside a shape still belongs in expected, because CastRay
					// reports it, but the closest-hit query passes over it.
					if (output.fraction > 0.0f)
					{
						nearest = std::min(nearest, output.fraction);
					}
				}
			}

			HitLog log;
			kvWorld_CastRay(scene.worldId, origin, translation, filter, LogAndIgnore, &log);
			// Asserted before the loop, because with equal sizes and every expected index found
			// there can be no extra shape in the log.
			ASSERT_EQ(log.hits.size(), expected.size());
			EXPECT_EQ(log.calls, (int)expected.size()) << "a shape was reported twice";
			for (const auto& [index, hit] : expected)
			{
				ASSERT_TRUE(log.hits.count(index)) << "shape " << index << " missed";
				EXPECT_TRUE(SameHit(log.hits[index], hit)) << "shape " << index;
			}

			kvRayResult closest = kvWorld_CastRayClosest(scene.worldId, origin, translation, filter);
			EXPECT_EQ(closest.hit, nearest <= 1.0f);
			if (closest.hit)
			{
				closestHits += 1;
				// Compared with == on purpose: the closest-hit query may shorten its ray as it
				// goes, and that must not change even the last bit of the winning fraction.
				EXPECT_EQ(closest.fraction, nearest);
				int32_t index = closest.shapeId.index1 - 1;
				// Looks the reported shape up instead of naming one in advance. When two shapes
				// share the nearest fraction, either is a right answer as long as its own hit
				// matches.
				ASSERT_TRUE(expected.count(index));
				EXPECT_TRUE(SameHit(Hit{ closest.point, closest.normal, closest.fraction, closest.userMaterialId,
										 closest.triangleIndex, closest.childIndex },
									expected[index]));
			}
		}
		// 600 / 8 = 75, so at least 76 of the rays must find a closest hit. Below that, agreement
		// would mostly be agreement on nothing.
		EXPECT_GT(closestHits, kQueriesPerSeed / 8) << "seed " << seed << ": the scene is too sparse to test";
		for (int kind = 0; kind < kvShapeType_count; ++kind)
		{
			EXPECT_GT(kindHits[kind], 3) << "seed " << seed << ": too few rays reach shape kind " << kind;
		}
	}
}

// The same comparison for a moving point cloud. The run that ignores its hits must match bit for
// bit, and a second run checks the nearest hit through a callback that clips.
TEST_F(WorldQueryTest, ShapeCastsAgreeWithEveryShapeCastOnItsOwn)
{
	Geometry geometry;
	for (uint32_t seed : kSeeds)
	{
		Scene scene;
		BuildScene(&scene, geometry, seed, kvVec3_zero);
		std::mt19937 rng(seed * 104729u);
		for (int q = 0; q < kQueriesPerSeed; ++q)
		{
			SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q));
			kvVec3 origin = RandomOrigin(rng, scene.offset);
			kvVec3 translation = RandomTranslation(rng);
			kvQueryFilter filter = RandomFilter(rng);
			Proxy proxy;
			RandomProxy(&proxy, rng);

			std::map<int32_t, Hit> expected;
			float nearest = 2.0f;
			for (kvShapeId id : scene.shapes)
			{
				const kvShape* shape = scene.Shape(id);
				if (PassesFilter(shape, filter) == false)
				{
					continue;
				}
				// The last flag is false here and true in the mover test, matching the two kinds
				// of world query being checked.
				kvShapeCastInput input = { proxy.proxy, translation, 1.0f, false };
				kvCastOutput output = kvShapeCastShape(shape, &input, Shifted(scene.Transform(id), origin));
				if (output.hit)
				{
					expected[id.index1 - 1] = ToHit(shape, output, origin);
					if (output.fraction > 0.0f)
					{
						nearest = std::min(nearest, output.fraction);
					}
				}
			}

			HitLog log;
			kvWorld_CastShape(scene.worldId, origin, &proxy.proxy, translation, filter, LogAndIgnore, &log);
			ASSERT_EQ(log.hits.size(), expected.size());
			for (const auto& [index, hit] : expected)
			{
				ASSERT_TRUE(log.hits.count(index)) << "shape " << index << " missed";
				EXPECT_TRUE(SameHit(log.hits[index], hit)) << "shape " << index;
			}

			float best = 2.0f;
			kvWorld_CastShape(scene.worldId, origin, &proxy.proxy, translation, filter, ClipToHit, &best);
			// When nothing is hit on the way, both values are still 2 and the check passes. The
			// clipped run has a tolerance, unlike the recorded hits above.
			EXPECT_NEAR(best, nearest, 1e-5f);
		}
	}
}

// Runs two overlap queries from one origin: a box, and a random proxy placed at that origin. Each
// is compared with its own list from a single pass over the shapes.
TEST_F(WorldQueryTest, OverlapsAgreeWithEveryShapeTestedOnItsOwn)
{
	Geometry geometry;
	for (uint32_t seed : kSeeds)
	{
		Scene scene;
		BuildScene(&scene, geometry, seed, kvVec3_zero);
		std::mt19937 rng(seed * 15485863u);
		std::uniform_real_distribution<float> size(0.0f, 4.0f);
		for (int q = 0; q < kQueriesPerSeed; ++q)
		{
			SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q));
			kvVec3 origin = RandomOrigin(rng, scene.offset);
			kvQueryFilter filter = RandomFilter(rng);
			// Half sizes from 0 to 4, so boxes range from almost a point to 8 units wide.
			kvVec3 extent = { size(rng), size(rng), size(rng) };
			kvAABB box = { kvSub(origin, extent), kvAdd(origin, extent) };
			Proxy proxy;
			RandomProxy(&proxy, rng);

			std::vector<int32_t> boxExpected;
			std::vector<int32_t> proxyExpected;
			for (kvShapeId id : scene.shapes)
			{
				const kvShape* shape = scene.Shape(id);
				if (PassesFilter(shape, filter) == false)
				{
					continue;
				}
				// The box query is held to the shape's stored fat bounds, not to its exact
				// surface, so a shape may be listed here although the box misses the shape itself.
				// The proxy test below uses the real geometry.
				if (kvAABB_Overlaps(shape->fatAABB, box))
				{
					boxExpected.push_back(id.index1 - 1);
				}
				if (kvOverlapShape(shape, &proxy.proxy, Shifted(scene.Transform(id), origin)))
				{
					proxyExpected.push_back(id.index1 - 1);
				}
			}

			std::vector<int32_t> reported;
			kvWorld_OverlapAABB(scene.worldId, box, filter, CollectShape, &reported);
			EXPECT_EQ(Sorted(reported), Sorted(boxExpected)) << "box";
			// CollectShape only appends, so the box results have to go before the list is used
			// again.
			reported.clear();
			kvWorld_OverlapShape(scene.worldId, origin, &proxy.proxy, filter, CollectShape, &reported);
			EXPECT_EQ(Sorted(reported), Sorted(proxyExpected)) << "proxy";
		}
	}
}

namespace
{
struct MoverFilter
{
	Scene* scene;
	int calls;
};

// Only shapes of even index block the mover.
bool EvenShapesBlock(kvShapeId shapeId, void* context)
{
	((MoverFilter*)context)->calls += 1;
	// Returning false lets the mover pass through the shape. The reference loop applies the same
	// parity test when it works out nearestEven.
	return (shapeId.index1 - 1) % 2 == 0;
}
} // namespace

// Checks both halves of a character mover: the planes it collects where it stands, and how far it
// can travel, with and without a callback that lets some shapes through.
TEST_F(WorldQueryTest, MoverQueriesAgreeWithEveryShapeTestedOnItsOwn)
{
	Geometry geometry;
	for (uint32_t seed : kSeeds)
	{
		Scene scene;
		BuildScene(&scene, geometry, seed, kvVec3_zero);
		std::mt19937 rng(seed * 32452843u);
		std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
		int blocked = 0;
		for (int q = 0; q < kQueriesPerSeed; ++q)
		{
			SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q));
			kvVec3 origin = RandomOrigin(rng, scene.offset);
			kvVec3 translation = RandomTranslation(rng);
			kvQueryFilter filter = RandomFilter(rng);
			// The half height runs from 0 to 0.8 and the radius from 0.1 to 0.5, so the movers go
			// from nearly a sphere to a tall capsule.
			kvVec3 half = { 0.0f, 0.4f + 0.4f * unit(rng), 0.0f };
			kvCapsule mover = { kvNeg(half), half, 0.3f + 0.2f * unit(rng) };
			// As a proxy, a capsule is its two end centres plus its radius, which lets the general
			// shape cast stand in for the mover cast.
			kvVec3 moverPoints[2] = { mover.center1, mover.center2 };

			PlaneLog expectedPlanes;
			// Starts at 1 and not at 2 as in the cast tests, because CastMover answers 1 when
			// nothing stands in the way.
			float nearest = 1.0f;
			float nearestEven = 1.0f;
			for (kvShapeId id : scene.shapes)
			{
				const kvShape* shape = scene.Shape(id);
				if (PassesFilter(shape, filter) == false)
				{
					continue;
				}
				kvTransform transform = Shifted(scene.Transform(id), origin);
				kvPlaneResult planes[64];
				// A shape that yields no plane gets no entry, since the world query is expected to
				// stay silent about it as well.
				int32_t count = kvCollideMover(planes, 64, shape, &mover, transform);
				if (count > 0)
				{
					expectedPlanes[id.index1 - 1] = std::vector<kvPlaneResult>(planes, planes + count);
				}
				kvShapeCastInput input = { kvShapeProxy{ moverPoints, 2, mover.radius }, translation, 1.0f, true };
				kvCastOutput output = kvShapeCastShape(shape, &input, transform);
				// A shape the mover already touches gives fraction 0 and does not hold it, so only
				// contacts made on the way count.
				if (output.hit && output.fraction > 0.0f)
				{
					nearest = std::min(nearest, output.fraction);
					if ((id.index1 - 1) % 2 == 0)
					{
						nearestEven = std::min(nearestEven, output.fraction);
					}
				}
			}

			PlaneLog planes;
			kvWorld_CollideMover(scene.worldId, origin, &mover, filter, CollectPlanes, &planes);
			ASSERT_EQ(planes.size(), expectedPlanes.size());
			for (const auto& [index, list] : expectedPlanes)
			{
				ASSERT_TRUE(planes.count(index)) << "shape " << index << " missed";
				ASSERT_EQ(planes[index].size(), list.size()) << "shape " << index;
				// A comparison of raw bytes, so the planes of a shape must also arrive in the same
				// order.
				EXPECT_EQ(memcmp(planes[index].data(), list.data(), list.size() * sizeof(kvPlaneResult)), 0)
					<< "shape " << index;
			}

			float fraction = kvWorld_CastMover(scene.worldId, origin, &mover, translation, filter, nullptr, nullptr);
			EXPECT_NEAR(fraction, nearest, 1e-5f);
			blocked += fraction < 1.0f ? 1 : 0;
			MoverFilter even = { &scene, 0 };
			fraction = kvWorld_CastMover(scene.worldId, origin, &mover, translation, filter, EvenShapesBlock, &even);
			EXPECT_NEAR(fraction, nearestEven, 1e-5f);
		}
		// Requires more than 150 of the 600 movers to be stopped, so that the travel check is more
		// than a string of ones.
		EXPECT_GT(blocked, kQueriesPerSeed / 4) << "seed " << seed << ": the scene is too sparse to test";
	}
}

// Builds the same scene twice, at the world origin and far away, and asks both the same questions.
// Whatever is relative to the query must match exactly, and only points in world coordinates may
// differ by rounding.
TEST_F(WorldQueryTest, AnswersAreTheSameAHundredThousandUnitsAway)
{
	Geometry geometry;
	// The signs are mixed, so the two scenes are compared on both the positive and the negative
	// side.
	const kvVec3 far = { 100000.0f, -100000.0f, 100000.0f };
	for (uint32_t seed : kSeeds)
	{
		Scene near;
		Scene away;
		BuildScene(&near, geometry, seed, kvVec3_zero);
		BuildScene(&away, geometry, seed, far);
		std::mt19937 rng(seed * 49979687u);
		int hits = 0;
		for (int q = 0; q < kQueriesPerSeed; ++q)
		{
			SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q));
			kvVec3 origin = RandomOrigin(rng, kvVec3_zero);
			kvVec3 translation = RandomTranslation(rng);
			kvQueryFilter filter = RandomFilter(rng);
			Proxy proxy;
			RandomProxy(&proxy, rng);
			kvCapsule mover = { kvVec3{ 0.0f, -0.4f, 0.0f }, kvVec3{ 0.0f, 0.4f, 0.0f }, 0.3f };
			// The origin is a multiple of 1/64 within 8 units, so this sum is exact and the
			// distances to the far bodies equal those in the near scene.
			kvVec3 farOrigin = kvAdd(origin, far);

			kvRayResult a = kvWorld_CastRayClosest(near.worldId, origin, translation, filter);
			kvRayResult b = kvWorld_CastRayClosest(away.worldId, farOrigin, translation, filter);
			ASSERT_EQ(a.hit, b.hit);
			if (a.hit)
			{
				hits += 1;
				// Indices can be compared across the worlds because both were built from the same
				// draws in the same order.
				EXPECT_EQ(a.shapeId.index1, b.shapeId.index1);
				EXPECT_EQ(a.fraction, b.fraction);
				EXPECT_EQ(memcmp(&a.normal, &b.normal, sizeof(kvVec3)), 0);
				// Only the final move into world coordinates rounds.
				kvVec3 d = kvSub(kvSub(b.point, far), a.point);
				// World points near 100,000 land on steps of 1/128, an error of up to about 0.004
				// on each axis and under 0.007 in length. The limit leaves room above that but
				// would still catch a query done in world coordinates with larger errors.
				EXPECT_LE(kvLength(d), 0.02f);
			}

			HitLog castA;
			HitLog castB;
			kvWorld_CastShape(near.worldId, origin, &proxy.proxy, translation, filter, LogAndIgnore, &castA);
			kvWorld_CastShape(away.worldId, farOrigin, &proxy.proxy, translation, filter, LogAndIgnore, &castB);
			ASSERT_EQ(castA.hits.size(), castB.hits.size());
			for (const auto& [index, hit] : castA.hits)
			{
				ASSERT_TRUE(castB.hits.count(index));
				// Fraction and normal don't depend on where the world is, so they must be equal.
				// The hit points are left out here because they round as in the ray check above.
				EXPECT_EQ(castB.hits[index].fraction, hit.fraction) << "shape " << index;
				EXPECT_EQ(memcmp(&castB.hits[index].normal, &hit.normal, sizeof(kvVec3)), 0) << "shape " << index;
			}

			std::vector<int32_t> overlapA;
			std::vector<int32_t> overlapB;
			kvWorld_OverlapShape(near.worldId, origin, &proxy.proxy, filter, CollectShape, &overlapA);
			kvWorld_OverlapShape(away.worldId, farOrigin, &proxy.proxy, filter, CollectShape, &overlapB);
			EXPECT_EQ(Sorted(overlapA), Sorted(overlapB));

			// Plane points are relative to the origin, so they match bit for bit.
			PlaneLog planesA;
			PlaneLog planesB;
			kvWorld_CollideMover(near.worldId, origin, &mover, filter, CollectPlanes, &planesA);
			kvWorld_CollideMover(away.worldId, farOrigin, &mover, filter, CollectPlanes, &planesB);
			ASSERT_EQ(planesA.size(), planesB.size());
			for (const auto& [index, list] : planesA)
			{
				ASSERT_TRUE(planesB.count(index));
				ASSERT_EQ(planesB[index].size(), list.size());
				EXPECT_EQ(memcmp(planesB[index].data(), list.data(), list.size() * sizeof(kvPlaneResult)), 0);
			}

			EXPECT_EQ(kvWorld_CastMover(near.worldId, origin, &mover, translation, filter, nullptr, nullptr),
					  kvWorld_CastMover(away.worldId, farOrigin, &mover, translation, filter, nullptr, nullptr));
		}
		EXPECT_GT(hits, kQueriesPerSeed / 8);
	}
}

// Callback contracts on a row of spheres along +x: each tree walks its own spheres, static first.

namespace
{
struct Row
{
	// Row has no destructor, so the test that builds one has to destroy this world itself.
	kvWorldId worldId;
	// Sphere centre x by shape index.
	std::map<int32_t, float> centers;
};

// Static at x = 4; kinematic at 3 and 6; dynamic at 2 and 5; radius 0.5, so a ray from the
// origin along 10 x hits the sphere at x at fraction (x - 0.5) / 10.
void BuildRow(Row* row)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	row->worldId = kvCreateWorld(&worldDef);
	const struct
	{
		kvBodyType type;
		float x;
	} spheres[] = { { kvBodyType_static, 4.0f }, { kvBodyType_kinematic, 3.0f }, { kvBodyType_kinematic, 6.0f },
					{ kvBodyType_dynamic, 2.0f }, { kvBodyType_dynamic, 5.0f } };
	for (const auto& s : spheres)
	{
		kvBodyDef bodyDef = kvDefaultBodyDef();
		bodyDef.type = s.type;
		bodyDef.position = kvVec3{ s.x, 0.0f, 0.0f };
		kvBodyId bodyId = kvCreateBody(row->worldId, &bodyDef);
		kvShapeDef shapeDef = kvDefaultShapeDef();
		kvSphere sphere = { kvVec3_zero, 0.5f };
		kvShapeId id = kvCreateSphereShape(bodyId, &shapeDef, &sphere);
		// Lets a callback turn the id it is given back into the sphere's x, which is how the
		// scripts name the spheres.
		row->centers[id.index1 - 1] = s.x;
	}
}

struct Script
{
	const char* name;
	// What the callback answers at its n-th call; -2 answers the hit's own fraction.
	std::vector<float> answers;
	// In rising order of x, since the test sorts the recorded centres before comparing them.
	std::vector<float> expectedCenters;
};

struct ScriptRun
{
	const Script* script;
	const Row* row;
	// Kept in the order of the calls. Its size before each push is also the number of the current
	// call, so no separate counter is needed.
	std::vector<float> centers;
};

float RunScript(kvShapeId shapeId, kvVec3, kvVec3, float fraction, uint64_t, int32_t, int32_t, void* context)
{
	ScriptRun* run = (ScriptRun*)context;
	size_t n = run->centers.size();
	run->centers.push_back(run->row->centers.at(shapeId.index1 - 1));
	const std::vector<float>& answers = run->script->answers;
	// The last answer repeats once the list is used up, so a script with a single entry gives that
	// answer at every call.
	float answer = answers[std::min(n, answers.size() - 1)];
	return answer == -2.0f ? fraction : answer;
}

struct OverlapRun
{
	bool answer;
	int calls;
};

bool CountOverlap(kvShapeId, void* context)
{
	OverlapRun* run = (OverlapRun*)context;
	run->calls += 1;
	return run->answer;
}

bool CountPlanes(kvShapeId, const kvPlaneResult*, int32_t, void* context)
{
	OverlapRun* run = (OverlapRun*)context;
	run->calls += 1;
	return run->answer;
}
} // namespace

TEST_F(WorldQueryTest, CastCallbacksStopClipIgnoreOrContinue)
{
	Row row;
	BuildRow(&row);
	// Take "clip then continue". The static sphere at 4 answers 0.5, so the kinematic tree sees 3
	// (at 0.25) but not 6 (at 0.55). That second call answers 1, and the dynamic tree then starts
	// at full length again and sees 2 (at 0.15) and 5 (at 0.45).
	const Script scripts[] = {
		// 0 ends the whole query at the first hit, in the static tree.
		{ "stop", { 0.0f }, { 4.0f } },
		// -1 and 1 see every sphere the ray crosses, in all three trees.
		{ "ignore", { -1.0f }, { 2.0f, 3.0f, 4.0f, 5.0f, 6.0f } },
		{ "continue", { 1.0f }, { 2.0f, 3.0f, 4.0f, 5.0f, 6.0f } },
		// Clipping carries into the next tree: 6 lies beyond the static hit, 5 beyond the kinematic one.
		{ "clip", { -2.0f }, { 2.0f, 3.0f, 4.0f } },
		// A value above the tree's maximum does not clip it but still becomes the next tree's start.
		{ "clip then continue", { 0.5f, 1.0f }, { 2.0f, 3.0f, 4.0f, 5.0f } },
	};
	for (const Script& script : scripts)
	{
		ScriptRun run = { &script, &row, {} };
		kvWorld_CastRay(row.worldId, kvVec3_zero, kvVec3{ 10.0f, 0.0f, 0.0f }, kvDefaultQueryFilter(), RunScript, &run);
		// Sorts a copy, because the check on which tree comes first needs the order of the calls.
		std::vector<float> centers = run.centers;
		std::sort(centers.begin(), centers.end());
		EXPECT_EQ(centers, script.expectedCenters) << script.name;
		if (std::string(script.name) != "ignore" && std::string(script.name) != "continue")
		{
			EXPECT_EQ(run.centers[0], 4.0f) << script.name << ": the static tree comes first";
		}
	}

	// The closest hit skips a sphere the ray starts in.
	kvRayResult inside = kvWorld_CastRayClosest(row.worldId, kvVec3{ 4.0f, 0.0f, 0.0f }, kvVec3{ 10.0f, 0.0f, 0.0f },
												kvDefaultQueryFilter());
	ASSERT_TRUE(inside.hit);
	// The ray starts at the centre of the sphere at 4 and leaves it at 4.5, exactly where the
	// sphere at 5 begins. The position alone can't tell the two apart, so the next line checks
	// which sphere was reported.
	EXPECT_NEAR(inside.point.x, 4.5f, 1e-5f);
	EXPECT_EQ(row.centers.at(inside.shapeId.index1 - 1), 5.0f);

	// The box holds all five spheres; false ends only the tree it was given in.
	kvAABB box = { kvVec3{ 0.0f, -1.0f, -1.0f }, kvVec3{ 7.0f, 1.0f, 1.0f } };
	// The segment runs through all five centres, so mover and proxy touch every sphere.
	kvCapsule mover = { kvVec3{ 1.5f, 0.0f, 0.0f }, kvVec3{ 6.5f, 0.0f, 0.0f }, 0.2f };
	kvVec3 moverPoints[2] = { mover.center1, mover.center2 };
	kvShapeProxy proxy = { moverPoints, 2, 0.2f };
	for (bool answer : { true, false })
	{
		// With true all five spheres are reported. With false each of the three trees stops after
		// its first, giving 1 + 1 + 1 = 3.
		int expected = answer ? 5 : 3;
		OverlapRun run = { answer, 0 };
		kvWorld_OverlapAABB(row.worldId, box, kvDefaultQueryFilter(), CountOverlap, &run);
		EXPECT_EQ(run.calls, expected) << "box, answer " << answer;
		run.calls = 0;
		kvWorld_OverlapShape(row.worldId, kvVec3_zero, &proxy, kvDefaultQueryFilter(), CountOverlap, &run);
		EXPECT_EQ(run.calls, expected) << "proxy, answer " << answer;
		run.calls = 0;
		kvWorld_CollideMover(row.worldId, kvVec3_zero, &mover, kvDefaultQueryFilter(), CountPlanes, &run);
		EXPECT_EQ(run.calls, expected) << "mover, answer " << answer;
	}
	kvDestroyWorld(row.worldId);
}

// One shape with category 0x2 and mask 0x4 is queried with filters that pass both tests, only one
// of them, or neither.
TEST_F(WorldQueryTest, TheQueryFilterMustPassBothWays)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	bodyDef.position = kvVec3{ 5.0f, 0.0f, 0.0f };
	kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	shapeDef.filter.categoryBits = 0x2;
	shapeDef.filter.maskBits = 0x4;
	kvSphere sphere = { kvVec3_zero, 1.0f };
	kvCreateSphereShape(bodyId, &shapeDef, &sphere);

	// The second case fails on the query's mask (0x2 & 0x1 = 0) and the third on the shape's mask
	// (0x4 & 0x1 = 0), so dropping either half of the rule breaks one of them.
	const struct
	{
		uint64_t categoryBits;
		uint64_t maskBits;
		bool hit;
	} cases[] = { { 0x4, 0x2, true }, { 0x4, 0x1, false }, { 0x1, 0x2, false }, { 0x1, 0x1, false },
				  { ~0ull, ~0ull, true } };
	for (const auto& c : cases)
	{
		kvQueryFilter filter = kvDefaultQueryFilter();
		filter.categoryBits = c.categoryBits;
		filter.maskBits = c.maskBits;
		std::string name = "category " + std::to_string(c.categoryBits) + " mask " + std::to_string(c.maskBits);
		EXPECT_EQ(kvWorld_CastRayClosest(worldId, kvVec3_zero, kvVec3{ 10.0f, 0.0f, 0.0f }, filter).hit, c.hit) << name;
		// The same cases go through the body query, which takes the filter as well and has to
		// reach the same verdict.
		EXPECT_EQ(kvBody_CastRay(bodyId, kvVec3_zero, kvVec3{ 10.0f, 0.0f, 0.0f }, 1.0f, filter,
								 kvBody_GetTransform(bodyId))
					  .hit,
				  c.hit)
			<< name;
	}
	kvDestroyWorld(worldId);
}

namespace
{
// Global because the callbacks that raise it are passed a null context. Each round sets it back to
// 0 first.
int g_callbackCalls = 0;

bool CountedOverlap(kvShapeId, void*)
{
	g_callbackCalls += 1;
	return true;
}

// Returns the fraction and so clips the cast. The tests only ask whether any call was made, so the
// exact count doesn't matter.
float CountedCast(kvShapeId, kvVec3, kvVec3, float fraction, uint64_t, int32_t, int32_t, void*)
{
	g_callbackCalls += 1;
	return fraction;
}

bool CountedPlanes(kvShapeId, const kvPlaneResult*, int32_t, void*)
{
	g_callbackCalls += 1;
	return true;
}

// Global because a log function receives nothing but the text. It has no lock, so it suits only
// tests that query from one thread.
std::vector<std::string> g_messages;

void CaptureLog(const char* message)
{
	g_messages.push_back(message);
}
} // namespace

// Runs every query on one sphere, first unlocked and then locked, and expects something from the
// first round and nothing from the second.
TEST_F(WorldQueryTest, ALockedWorldAnswersEveryQueryEmpty)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3{ 3.0f, 0.0f, 0.0f }, 1.0f };
	kvCreateSphereShape(bodyId, &shapeDef, &sphere);

	kvQueryFilter filter = kvDefaultQueryFilter();
	kvVec3 point = kvVec3{ 3.0f, 0.0f, 0.0f };
	kvShapeProxy proxy = { &point, 1, 0.5f };
	// The mover reaches x = 3 and so overlaps the sphere, which begins at 2, as CollideMover
	// needs. The travel query starts it 5 units further back: its tip is then at -2, and it is
	// stopped after 4 of 10 units.
	kvCapsule mover = { kvVec3{ 2.0f, 0.0f, 0.0f }, kvVec3{ 2.5f, 0.0f, 0.0f }, 0.5f };
	kvVec3 ray = { 10.0f, 0.0f, 0.0f };
	kvTransform transform = kvBody_GetTransform(bodyId);

	// The unlocked round comes first to show that this setup does produce answers. Without it,
	// empty results under the lock would prove little.
	for (bool locked : { false, true })
	{
		kvGetWorldFromId(worldId)->locked = locked;
		g_callbackCalls = 0;
		kvTreeStats box = kvWorld_OverlapAABB(worldId, kvAABB{ kvVec3_zero, point }, filter, CountedOverlap, nullptr);
		kvTreeStats overlap = kvWorld_OverlapShape(worldId, kvVec3_zero, &proxy, filter, CountedOverlap, nullptr);
		kvTreeStats cast = kvWorld_CastRay(worldId, kvVec3_zero, ray, filter, CountedCast, nullptr);
		kvTreeStats shapeCast = kvWorld_CastShape(worldId, kvVec3_zero, &proxy, ray, filter, CountedCast, nullptr);
		kvWorld_CollideMover(worldId, kvVec3_zero, &mover, filter, CountedPlanes, nullptr);
		kvRayResult closest = kvWorld_CastRayClosest(worldId, kvVec3_zero, ray, filter);
		float travel = kvWorld_CastMover(worldId, kvVec3{ -5.0f, 0.0f, 0.0f }, &mover, ray, filter, nullptr, nullptr);
		// Filled with ones beforehand, so the zero vector expected under the lock must have been
		// written by the call.
		kvVec3 closestPoint = { 1.0f, 1.0f, 1.0f };
		float distance = kvBody_GetClosestPoint(bodyId, kvVec3_zero, &closestPoint);
		kvBodyMoverResult planes[4];
		// In the locked round every term has to be false, so the whole chain is evaluated and each
		// query is checked. Unlocked, one true term is enough.
		bool anything = box.leafVisits > 0 || overlap.leafVisits > 0 || cast.leafVisits > 0 ||
						shapeCast.leafVisits > 0 || closest.hit || travel < 1.0f || distance > 0.0f ||
						kvBody_CastRay(bodyId, kvVec3_zero, ray, 1.0f, filter, transform).hit ||
						kvBody_CastShape(bodyId, kvVec3_zero, &proxy, ray, 1.0f, false, filter, transform).hit ||
						kvBody_OverlapShape(bodyId, kvVec3_zero, &proxy, filter, transform) ||
						kvBody_CollideMover(bodyId, planes, 4, kvVec3_zero, &mover, filter, transform) > 0 ||
						kvBody_ComputeAABB(bodyId).upperBound.x != 0.0f;
		EXPECT_EQ(anything, !locked) << "locked " << locked;
		EXPECT_EQ(g_callbackCalls > 0, !locked) << "locked " << locked;
		if (locked)
		{
			EXPECT_EQ(travel, 1.0f);
			EXPECT_EQ(memcmp(&closestPoint, &kvVec3_zero, sizeof(kvVec3)), 0);
		}
	}
	// The flag was set by hand, so it is cleared by hand before the world goes.
	kvGetWorldFromId(worldId)->locked = false;
	kvDestroyWorld(worldId);
}

// Feeds malformed and oversized proxies to the four queries that take one. None of them may
// produce a hit or a callback, and only the malformed ones may be logged.
TEST_F(WorldQueryTest, ProxiesWithoutPointsAreRefusedAndOnlyTheFirst128PointsCount)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	// Only the points past the first 128 reach it.
	kvSphere sphere = { kvVec3{ 20.0f, 0.0f, 0.0f }, 1.0f };
	kvCreateSphereShape(bodyId, &shapeDef, &sphere);
	kvQueryFilter filter = kvDefaultQueryFilter();
	kvTransform transform = kvBody_GetTransform(bodyId);
	kvVec3 ray = { 1.0f, 0.0f, 0.0f };

	// The first 128 points stay at the origin and the last 72 move to x = 20, the centre of the
	// sphere. If any of the 72 counted, the overlap query would report it.
	std::vector<kvVec3> points(200, kvVec3_zero);
	for (int i = 128; i < 200; ++i)
	{
		points[i] = kvVec3{ 20.0f, 0.0f, 0.0f };
	}
	const struct
	{
		const char* name;
		const kvVec3* points;
		int32_t count;
		// Lines expected from each query, not from the whole case.
		int logLines;
	} cases[] = { { "null", nullptr, 1, 1 }, { "no points", points.data(), 0, 1 }, { "negative", points.data(), -3, 1 },
				  { "200 points", points.data(), 200, 0 } };
	for (const auto& c : cases)
	{
		kvShapeProxy proxy = { c.points, c.count, 0.1f };
		const kvShapeProxy* proxies[] = { &proxy, nullptr };
		for (const kvShapeProxy* p : proxies)
		{
			// A null proxy pointer has no points or count to vary, so it is tried once, alongside
			// the case whose points are null.
			if (p == nullptr && c.points != nullptr)
			{
				continue;
			}
			g_callbackCalls = 0;
			g_messages.clear();
			kvSetLogFcn(CaptureLog);
			kvWorld_OverlapShape(worldId, kvVec3_zero, p, filter, CountedOverlap, nullptr);
			kvWorld_CastShape(worldId, kvVec3_zero, p, ray, filter, CountedCast, nullptr);
			// The cast is expected to miss, so the overlap query after || also runs and adds its
			// log line to the total.
			bool bodyHit = kvBody_CastShape(bodyId, kvVec3_zero, p, ray, 1.0f, false, filter, transform).hit ||
						   kvBody_OverlapShape(bodyId, kvVec3_zero, p, filter, transform);
			// Restored before the checks, so that nothing logged later ends up in g_messages.
			kvSetLogFcn(kvDefaultLogFcn);
			EXPECT_EQ(g_callbackCalls, 0) << c.name;
			EXPECT_FALSE(bodyHit) << c.name;
			// Four queries at one line each make 4 for a refused proxy. Cutting 200 points down to
			// 128 must stay silent.
			EXPECT_EQ((int)g_messages.size(), 4 * c.logLines) << c.name;
		}
	}
	kvDestroyWorld(worldId);
}

TEST_F(WorldQueryTest, TheMoverIsHeldOnlyByShapesItHitsOnTheWay)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	// Walls at x = 0 (faces at +-0.5) and at x = 5 (faces at 4.5 and 5.5).
	kvBoxHull wall = kvMakeOffsetBoxHull(0.5f, 2.0f, 2.0f, kvVec3_zero);
	kvBoxHull far = kvMakeOffsetBoxHull(0.5f, 2.0f, 2.0f, kvVec3{ 5.0f, 0.0f, 0.0f });
	kvCreateHullShape(bodyId, &shapeDef, &wall.base);
	kvCreateHullShape(bodyId, &shapeDef, &far.base);
	kvQueryFilter filter = kvDefaultQueryFilter();

	// A sphere mover resting against the first wall's face.
	kvCapsule mover = { kvVec3_zero, kvVec3_zero, 0.5f };
	kvVec3 start = { 1.0f, 0.0f, 0.0f };
	// Moving along z slides past the touched wall without being held. Moving 6 along x, the front
	// of the sphere goes from 1.5 to the next face at 4.5, which is 3 of 6 units.
	const struct
	{
		const char* name;
		kvVec3 translation;
		float expected;
	} cases[] = { { "away from the touched wall, clear", kvVec3{ 0.0f, 0.0f, 3.0f }, 1.0f },
				  { "away from the touched wall into the next", kvVec3{ 6.0f, 0.0f, 0.0f }, 3.0f / 6.0f } };
	for (const auto& c : cases)
	{
		float fraction = kvWorld_CastMover(worldId, start, &mover, c.translation, filter, nullptr, nullptr);
		EXPECT_NEAR(fraction, c.expected, 0.01f) << c.name;
	}
	// The callback refuses every shape, so the mover goes the whole way through the second wall.
	// The call count shows that it was asked at all.
	OverlapRun none = { false, 0 };
	EXPECT_EQ(kvWorld_CastMover(worldId, start, &mover, kvVec3{ 6.0f, 0.0f, 0.0f }, filter, CountOverlap, &none), 1.0f);
	EXPECT_GT(none.calls, 0);
	kvDestroyWorld(worldId);
}

// Body queries

TEST_F(WorldQueryTest, BodyQueriesPlaceTheShapesAtTheGivenTransform)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	bodyDef.type = kvBodyType_dynamic;
	kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	// The two spheres are identical apart from the material ids 7 and 8, so the id tells which of
	// them a hit was taken from.
	shapeDef.material.userMaterialId = 7;
	kvSphere first = { kvVec3_zero, 1.0f };
	kvSphere second = { kvVec3_zero, 1.0f };
	kvShapeId a = kvCreateSphereShape(bodyId, &shapeDef, &first);
	shapeDef.material.userMaterialId = 8;
	kvShapeId b = kvCreateSphereShape(bodyId, &shapeDef, &second);
	kvQueryFilter filter = kvDefaultQueryFilter();

	// The body sits at the origin; the queries place it at x = 100,000 + 5.
	kvTransform placed = { kvVec3{ 100005.0f, 0.0f, 0.0f }, kvQuat_identity };
	kvVec3 origin = { 100000.0f, 0.0f, 0.0f };
	kvVec3 ray = { 10.0f, 0.0f, 0.0f };
	kvBodyCastResult hit = kvBody_CastRay(bodyId, origin, ray, 1.0f, filter, placed);
	ASSERT_TRUE(hit.hit);
	// The sphere's near side is at 100,004, which is 4 of the ray's 10 units.
	EXPECT_EQ(hit.fraction, 0.4f);
	EXPECT_EQ(hit.point.x, 100004.0f);
	// Equal fractions: the later shape of the body's list wins (new shapes go to the head).
	kvShapeId shapes[2];
	ASSERT_EQ(kvBody_GetShapes(bodyId, shapes, 2), 2);
	EXPECT_TRUE(KV_ID_EQUALS(hit.shapeId, shapes[1]));
	EXPECT_EQ(hit.userMaterialId, KV_ID_EQUALS(shapes[1], a) ? 7u : 8u);
	(void)b;
	// Cut to 0.3 of its length, the ray ends 3 units out and falls short of the surface at 4.
	EXPECT_FALSE(kvBody_CastRay(bodyId, origin, ray, 0.3f, filter, placed).hit);

	kvVec3 point = kvVec3_zero;
	kvShapeProxy proxy = { &point, 1, 0.25f };
	kvBodyCastResult cast = kvBody_CastShape(bodyId, origin, &proxy, ray, 1.0f, false, filter, placed);
	ASSERT_TRUE(cast.hit);
	// The centre may travel 5 - 1 - 0.25 = 3.75 of 10 units before the surfaces touch.
	EXPECT_NEAR(cast.fraction, 0.375f, 1e-3f);
	EXPECT_FALSE(kvBody_OverlapShape(bodyId, origin, &proxy, filter, placed));
	EXPECT_TRUE(kvBody_OverlapShape(bodyId, kvVec3{ 100005.5f, 0.0f, 0.0f }, &proxy, filter, placed));

	kvCapsule mover = { kvVec3{ 1.2f, 0.0f, 0.0f }, kvVec3{ 1.2f, 1.0f, 0.0f }, 0.5f };
	kvBodyMoverResult planes[4];
	// One plane from each of the two coinciding spheres. The lower end of the mover is 1.2 from
	// their centre and the radii add up to 1.5, so the depth is 0.3 along +x.
	ASSERT_EQ(kvBody_CollideMover(bodyId, planes, 4, kvVec3{ 100005.0f, 0.0f, 0.0f }, &mover, filter, placed), 2);
	EXPECT_NEAR(planes[0].result.plane.normal.x, 1.0f, 1e-5f);
	EXPECT_NEAR(planes[0].result.plane.offset, 0.3f, 1e-4f);
	// With less room than planes, the count that comes back is what was written, so a caller can't
	// learn from it that more were found.
	EXPECT_EQ(kvBody_CollideMover(bodyId, planes, 1, kvVec3{ 100005.0f, 0.0f, 0.0f }, &mover, filter, placed), 1);
	EXPECT_EQ(kvBody_CollideMover(bodyId, planes, 0, kvVec3{ 100005.0f, 0.0f, 0.0f }, &mover, filter, placed), 0);
	kvDestroyWorld(worldId);
}

TEST_F(WorldQueryTest, BodyClosestPointLiesOnTheSurfaceOfItsConvexShapes)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvBoxHull box = kvMakeBoxHull(1.0f, 1.0f, 1.0f);
	kvMesh* mesh = kvCreateBoxMesh(kvVec3_zero, kvVec3{ 1.0f, 1.0f, 1.0f }, false);

	// The body sits at x = 10 and its shapes reach 1 unit out, so a target at 13 is 2 from the
	// sphere's surface at 11. A target inside the box is its own closest point at distance 0. A
	// mesh doesn't count: the answer is then KV_FLT_MAX and the body's position.
	const struct
	{
		const char* name;
		int kind;
		kvVec3 target;
		float distance;
		kvVec3 point;
	} cases[] = {
		{ "sphere", 0, { 13.0f, 0.0f, 0.0f }, 2.0f, { 11.0f, 0.0f, 0.0f } },
		{ "capsule side", 1, { 10.0f, 0.5f, 3.0f }, 2.0f, { 10.0f, 0.5f, 1.0f } },
		{ "capsule end", 1, { 10.0f, 4.0f, 0.0f }, 2.0f, { 10.0f, 2.0f, 0.0f } },
		{ "box face", 2, { 10.0f, 0.0f, -4.0f }, 3.0f, { 10.0f, 0.0f, -1.0f } },
		{ "inside the box", 2, { 10.5f, 0.5f, 0.0f }, 0.0f, { 10.5f, 0.5f, 0.0f } },
		{ "mesh only", 3, { 13.0f, 0.0f, 0.0f }, KV_FLT_MAX, { 10.0f, 0.0f, 0.0f } },
	};
	for (const auto& c : cases)
	{
		// A new body for every case, so that the query sees a single shape. It is destroyed at the
		// end of the pass.
		kvBodyDef bodyDef = kvDefaultBodyDef();
		bodyDef.position = kvVec3{ 10.0f, 0.0f, 0.0f };
		kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
		kvSphere sphere = { kvVec3_zero, 1.0f };
		kvCapsule capsule = { kvVec3{ 0.0f, -1.0f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, 1.0f };
		switch (c.kind)
		{
			case 0:
				kvCreateSphereShape(bodyId, &shapeDef, &sphere);
				break;
			case 1:
				kvCreateCapsuleShape(bodyId, &shapeDef, &capsule);
				break;
			case 2:
				kvCreateHullShape(bodyId, &shapeDef, &box.base);
				break;
			default:
				kvCreateMeshShape(bodyId, &shapeDef, mesh, kvVec3_one);
				break;
		}
		kvVec3 point;
		float distance = kvBody_GetClosestPoint(bodyId, c.target, &point);
		EXPECT_NEAR(distance, c.distance, 1e-4f) << c.name;
		EXPECT_NEAR(kvDistance(point, c.point), 0.0f, 1e-4f) << c.name;
		kvDestroyBody(bodyId);
	}

	kvBodyDef bodyDef = kvDefaultBodyDef();
	bodyDef.position = kvVec3{ 0.0f, 2.0f, 0.0f };
	kvBodyId empty = kvCreateBody(worldId, &bodyDef);
	// A body without shapes gets bounds shrunk to its position, not an inverted or zero box.
	kvAABB bounds = kvBody_ComputeAABB(empty);
	EXPECT_EQ(memcmp(&bounds.lowerBound, &bodyDef.position, sizeof(kvVec3)), 0);
	EXPECT_EQ(memcmp(&bounds.upperBound, &bodyDef.position, sizeof(kvVec3)), 0);
	kvDestroyWorld(worldId);
	kvDestroyMesh(mesh);
}

TEST_F(WorldQueryTest, BadIdsAndNonFiniteInputAreRefusedWithOneLine)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvSphere sphere = { kvVec3_zero, 1.0f };
	kvShapeId shapeId = kvCreateSphereShape(bodyId, &shapeDef, &sphere);
	kvQueryFilter filter = kvDefaultQueryFilter();
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const kvVec3 bad = { nan, 0.0f, 0.0f };
	kvVec3 ray = { 10.0f, 0.0f, 0.0f };
	kvCapsule badMover = { kvVec3_zero, kvVec3_zero, nan };
	kvBodyId staleBody = bodyId;
	// The same slot with another generation, which is what an id looks like after its object was
	// destroyed and the slot reused.
	staleBody.generation += 1;
	kvShapeId staleShape = shapeId;
	staleShape.generation += 1;
	kvWorldId staleWorld = worldId;
	staleWorld.generation += 1;
	kvBodyMoverResult planes[2];

	const struct
	{
		const char* name;
		// Makes one bad call and returns true if it gave a real answer. Refusal has its own
		// neutral value for each query: no hit, no leaf visits, distance 0, and 0 travel for the
		// mover, where a locked world answers 1.
		std::function<bool()> query;
	} cases[] = {
		{ "stale world", [&] { return kvWorld_CastRayClosest(staleWorld, kvVec3_zero, ray, filter).hit; } },
		{ "ray origin", [&] { return kvWorld_CastRayClosest(worldId, bad, ray, filter).hit; } },
		{ "null cast callback", [&] { return kvWorld_CastRay(worldId, kvVec3_zero, ray, filter, nullptr, nullptr).leafVisits > 0; } },
		{ "box", [&] { return kvWorld_OverlapAABB(worldId, kvAABB{ bad, ray }, filter, CountedOverlap, nullptr).leafVisits > 0; } },
		{ "mover", [&] { return kvWorld_CastMover(worldId, kvVec3_zero, &badMover, ray, filter, nullptr, nullptr) != 0.0f; } },
		{ "null mover", [&] { kvWorld_CollideMover(worldId, kvVec3_zero, nullptr, filter, CountedPlanes, nullptr); return false; } },
		{ "stale body", [&] { return kvBody_CastRay(staleBody, kvVec3_zero, ray, 1.0f, filter, kvTransform_identity).hit; } },
		{ "body fraction", [&] { return kvBody_CastRay(bodyId, kvVec3_zero, ray, nan, filter, kvTransform_identity).hit; } },
		{ "body transform", [&] { return kvBody_CastRay(bodyId, kvVec3_zero, ray, 1.0f, filter, kvTransform{ kvVec3_zero, kvQuat{ 0, 0, 0, 2 } }).hit; } },
		{ "mover capacity", [&] { return kvBody_CollideMover(bodyId, planes, -1, kvVec3_zero, &badMover, filter, kvTransform_identity) != 0; } },
		{ "null point", [&] { return kvBody_GetClosestPoint(bodyId, kvVec3_zero, nullptr) != 0.0f; } },
		{ "stale shape", [&] { return kvShape_RayCast(staleShape, kvVec3_zero, ray).hit; } },
		{ "shape ray", [&] { return kvShape_RayCast(shapeId, kvVec3_zero, bad).hit; } },
		{ "closest target", [&] { kvVec3 p = kvShape_GetClosestPoint(shapeId, bad); return p.x != 0.0f; } },
	};
	for (const auto& c : cases)
	{
		g_messages.clear();
		g_callbackCalls = 0;
		// The capture covers just this one query, so the line count below belongs to it alone.
		kvSetLogFcn(CaptureLog);
		bool answered = c.query();
		kvSetLogFcn(kvDefaultLogFcn);
		EXPECT_FALSE(answered) << c.name;
		EXPECT_EQ(g_callbackCalls, 0) << c.name;
		// Exactly one line: silence would hide the mistake, and a second line would mean the input
		// was reported twice.
		EXPECT_EQ(g_messages.size(), 1u) << c.name;
	}
	kvDestroyWorld(worldId);
}

TEST_F(WorldQueryTest, HitMaterialsBeyondTheShapesTableTakeItsLastEntry)
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvBodyDef bodyDef = kvDefaultBodyDef();
	kvBodyId bodyId = kvCreateBody(worldId, &bodyDef);
	// Triangle material numbers 0 to 3 against a table of two.
	kvMesh* mesh = kvCreateGridMesh(8, 8, 4, true, 1.0f);
	ASSERT_NE(mesh, nullptr);
	const uint8_t* numbers = kvGetMeshMaterials(mesh);
	ASSERT_NE(numbers, nullptr);
	kvSurfaceMaterial materials[2] = { kvDefaultSurfaceMaterial(), kvDefaultSurfaceMaterial() };
	materials[0].userMaterialId = 40;
	materials[1].userMaterialId = 41;
	kvShapeDef shapeDef = kvDefaultShapeDef();
	// The def points at a local array, which has to stay alive until the shape has been created.
	shapeDef.materials = materials;
	shapeDef.materialCount = 2;
	kvCreateMeshShape(bodyId, &shapeDef, mesh, kvVec3_one);

	int beyond = 0;
	kvAABB bounds = kvComputeMeshAABB(mesh, kvVec3_one, kvTransform_identity);
	// Sends a grid of vertical rays through the mesh, half a unit apart and starting inside its
	// bounds, so that triangles of different material numbers are hit.
	for (float x = bounds.lowerBound.x + 0.3f; x < bounds.upperBound.x; x += 0.5f)
	{
		for (float z = bounds.lowerBound.z + 0.2f; z < bounds.upperBound.z; z += 0.5f)
		{
			kvRayResult result =
				kvWorld_CastRayClosest(worldId, kvVec3{ x, 5.0f, z }, kvVec3{ 0.0f, -10.0f, 0.0f }, kvDefaultQueryFilter());
			ASSERT_TRUE(result.hit) << x << ", " << z;
			uint8_t number = numbers[result.triangleIndex];
			beyond += number > 1 ? 1 : 0;
			// Number 0 takes 40 and number 1 takes 41. Numbers 2 and 3 have no entry of their own
			// and fall back to the last one, 41.
			EXPECT_EQ(result.userMaterialId, number == 0 ? 40u : 41u) << "triangle material " << (int)number;
		}
	}
	// Without a hit on number 2 or 3, the fallback this test is about would not have been
	// exercised.
	EXPECT_GT(beyond, 0);
	// The world goes first because its mesh shape still refers to the mesh.
	kvDestroyWorld(worldId);
	kvDestroyMesh(mesh);
}

// Answers 256 queries on one thread, then has eight threads ask them again on the same world, and
// requires identical results.
TEST_F(WorldQueryTest, EightThreadsQueryingAtOnceGetTheAnswersOfOne)
{
	Geometry geometry;
	Scene scene;
	BuildScene(&scene, geometry, 5, kvVec3_zero);
	std::mt19937 rng(5);
	struct Query
	{
		kvVec3 origin;
		kvVec3 translation;
	};
	std::vector<Query> queries(256);
	for (Query& q : queries)
	{
		q.origin = RandomOrigin(rng, kvVec3_zero);
		q.translation = RandomTranslation(rng);
	}
	kvQueryFilter filter = kvDefaultQueryFilter();
	kvCapsule mover = { kvVec3{ 0.0f, -0.4f, 0.0f }, kvVec3{ 0.0f, 0.4f, 0.0f }, 0.3f };
	// Reduces a query to two floats that can be compared exactly. A miss is stored as 2, which no
	// real fraction can equal.
	auto answer = [&](const Query& q) {
		kvRayResult ray = kvWorld_CastRayClosest(scene.worldId, q.origin, q.translation, filter);
		float travel = kvWorld_CastMover(scene.worldId, q.origin, &mover, q.translation, filter, nullptr, nullptr);
		return std::make_pair(ray.hit ? ray.fraction : 2.0f, travel);
	};
	std::vector<std::pair<float, float>> expected;
	for (const Query& q : queries)
	{
		expected.push_back(answer(q));
	}

	// Each thread writes only its own element, so no lock is needed. The elements are read after
	// the joins.
	std::vector<int> mismatches(8, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
	{
		// t is captured by value because the loop changes it while the threads run. The rest is
		// captured by reference and outlives them.
		threads.emplace_back([&, t] {
			for (int round = 0; round < 4; ++round)
			{
				for (size_t i = 0; i < queries.size(); ++i)
				{
					// 7 and 256 share no factor, so one round visits every query exactly once. The
					// shift of 31 per thread starts thread 1 at query 31 and thread 2 at 62, so
					// that different queries run side by side.
					size_t k = (i * 7 + (size_t)t * 31) % queries.size();
					mismatches[t] += answer(queries[k]) != expected[k] ? 1 : 0;
				}
			}
		});
	}
	for (std::thread& thread : threads)
	{
		thread.join();
	}
	for (int t = 0; t < 8; ++t)
	{
		EXPECT_EQ(mismatches[t], 0) << "thread " << t;
	}
}
