// The same scenes stepped side by side on Kelvo, on Bullet 3 and on Rapier (a Node script in
// bench/rapier, skipped where Node or its package is missing), printed as a markdown table.
//
// Both engines get the same bodies from one scene description: a static slab with its top at
// y = 0, gravity (0, -10, 0), friction 0.6 for every pair, no restitution, density 1, sleeping
// off, 60 Hz. Kelvo steps with four substeps, as Godot drives a space; Bullet takes exactly one
// internal step per call with its default sequential impulse solver. Each Kelvo worker count gets
// a fresh copy of the scene; Bullet runs once per scene, single threaded. The defaults (120
// warm-up steps, in which the drops land, then 60 timed steps) take a few minutes in all.
//
//   bench_vs_bullet [--warmup N] [--steps N] [--scenes a,b,...] [--workers 1,2,4,8] [--no-bullet] [--no-rapier]
//                   [--sleep] [--profile] [--no-quality] [--quality-only]
//
// --sleep lets the bodies of every engine sleep, so the timed steps show what a settled scene costs.
//
// Scenes: pyramid, pile, pyramids, spheres, pit. Step times are wall-clock milliseconds of one
// step after the warm-up steps; the ratio is Bullet's median over Kelvo's, so above 1 means Kelvo
// is faster. The sanity columns show the contact pairs each engine keeps (Kelvo's contacts,
// Bullet's manifolds), how many of them touch, the lowest body centre and, for the pyramid, how
// far the top box drifted from where it started.
//
// A second, short table compares how well both engines hold small scenes (Kelvo on one worker):
// a column of 20 unit boxes (height lost by its top box after 2 s and 10 s, and how far the top
// leaned off the column's axis then), a ball of radius 0.5 rolling at 20 m/s (its largest vertical
// speed), a unit box dropped from 2 m onto a resting box and onto the ground (rebound over impact
// speed) and the base-20 pyramid (its top box's drift after 3 s). --no-quality leaves it out,
// --quality-only prints only it.
#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace
{

// Print Kelvo's own per-phase step profile after each run.
bool gProfile = false;
// Let bodies sleep in every engine (the scenes' drops land in the warm-up steps).
bool gSleep = false;
// Timed steps an engine takes in a row before the next engine's turn.
const int kRunLength = 10;

const float kTimeStep = 1.0f / 60.0f;
const int kSubSteps = 4;
const float kGravity = -10.0f;
const float kFriction = 0.6f;
const float kDensity = 1.0f;

// Scene description shared by both engines

enum ShapeKind
{
	kBox,
	kSphere,
	kCapsule,
	kHull,
};

struct ShapeSpec
{
	ShapeKind kind;
	kvVec3 halfExtents;
	float radius;
	// Half the distance between the capsule's centres, along Y.
	float halfHeight;
};

struct BodySpec
{
	int shape;
	kvVec3 position;
	kvQuat rotation;
};

struct StaticBox
{
	kvVec3 halfExtents;
	kvVec3 position;
};

struct Scene
{
	const char* name;
	std::vector<ShapeSpec> shapes;
	std::vector<BodySpec> bodies;
	std::vector<StaticBox> statics;
	// Rock points, centred on the rock's centroid so both engines turn it about the same point.
	std::vector<kvVec3> hullPoints;
	// Half the pit's inner width; bodies outside it count as lost. Zero for open scenes.
	float pitHalfWidth;
};

// Deterministic values in [0, 1) so the pile and the pit come out the same on every run.
float Hash01(uint32_t n)
{
	n ^= n >> 16;
	n *= 0x7feb352dU;
	n ^= n >> 15;
	n *= 0x846ca68bU;
	n ^= n >> 16;
	return (float)(n >> 8) * (1.0f / 16777216.0f);
}

float HashSigned(uint32_t n)
{
	return 2.0f * Hash01(n) - 1.0f;
}

void AddGround(Scene* scene)
{
	scene->statics.push_back(StaticBox{ kvVec3{ 100.0f, 0.5f, 100.0f }, kvVec3{ 0.0f, -0.5f, 0.0f } });
}

void AddPyramid(Scene* scene, int cubeShape, int base, kvVec3 origin)
{
	for (int layer = 0; layer < base; ++layer)
	{
		int n = base - layer;
		float offset = -0.5f * (float)(n - 1);
		for (int i = 0; i < n; ++i)
		{
			for (int k = 0; k < n; ++k)
			{
				kvVec3 p = { origin.x + offset + (float)i, 0.5f + (float)layer, origin.z + offset + (float)k };
				scene->bodies.push_back(BodySpec{ cubeShape, p, kvQuat_identity });
			}
		}
	}
}

// A grid of columns with a small tilt and offset per body and every other layer shifted by half
// a cell, so it falls into a pile rather than landing as a perfect stack. The tilt and the offset
// stay small enough for neighbours not to overlap at the start: a cell's gap must exceed about
// 0.15 m plus the body's size.
void AddDropGrid(Scene* scene, int count, int columns, float spacing, float bottom, int shapeCycle)
{
	float start = -0.5f * spacing * (float)(columns - 1);
	for (int i = 0; i < count; ++i)
	{
		uint32_t h = 8u * (uint32_t)i;
		int column = i % (columns * columns);
		int layer = i / (columns * columns);
		float shift = (layer % 2) * 0.5f * spacing;
		kvVec3 p = { start + shift + spacing * (float)(column % columns) + 0.03f * HashSigned(h),
					 bottom + spacing * (float)layer,
					 start + shift + spacing * (float)(column / columns) + 0.03f * HashSigned(h + 1) };
		kvVec3 axis = kvNormalize(kvVec3{ HashSigned(h + 2), HashSigned(h + 3), HashSigned(h + 4) + 0.001f });
		kvQuat q = kvMakeQuatFromAxisAngle(axis, 0.1f * HashSigned(h + 5));
		scene->bodies.push_back(BodySpec{ i % shapeCycle, p, q });
	}
}

ShapeSpec Box(float hx, float hy, float hz)
{
	return ShapeSpec{ kBox, kvVec3{ hx, hy, hz }, 0.0f, 0.0f };
}

Scene MakePyramidScene()
{
	Scene scene = {};
	scene.name = "pyramid";
	AddGround(&scene);
	scene.shapes.push_back(Box(0.5f, 0.5f, 0.5f));
	AddPyramid(&scene, 0, 20, kvVec3_zero);
	return scene;
}

Scene MakePileScene()
{
	Scene scene = {};
	scene.name = "pile";
	AddGround(&scene);
	scene.shapes.push_back(Box(0.5f, 0.5f, 0.5f));
	AddDropGrid(&scene, 4000, 20, 1.2f, 1.0f, 1);
	return scene;
}

Scene MakePyramidsScene()
{
	Scene scene = {};
	scene.name = "pyramids";
	AddGround(&scene);
	scene.shapes.push_back(Box(0.5f, 0.5f, 0.5f));
	for (int i = 0; i < 16; ++i)
	{
		AddPyramid(&scene, 0, 10, kvVec3{ -36.0f + 24.0f * (float)(i % 4), 0.0f, -36.0f + 24.0f * (float)(i / 4) });
	}
	return scene;
}

Scene MakeSpheresScene()
{
	Scene scene = {};
	scene.name = "spheres";
	AddGround(&scene);
	scene.shapes.push_back(ShapeSpec{ kSphere, kvVec3_zero, 0.5f, 0.0f });
	AddDropGrid(&scene, 4000, 20, 1.2f, 1.0f, 1);
	return scene;
}

// A rough rock of 14 points: a golden-angle spiral on a sphere with each point pulled in a little.
std::vector<kvVec3> MakeRockPoints()
{
	const int count = 14;
	std::vector<kvVec3> points;
	for (int i = 0; i < count; ++i)
	{
		float y = 1.0f - 2.0f * ((float)i + 0.5f) / (float)count;
		float ring = sqrtf(1.0f - y * y);
		kvCosSin cs = kvComputeCosSin(2.3999632f * (float)i);
		float r = 0.4f * (0.8f + 0.2f * Hash01(1000u + (uint32_t)i));
		points.push_back(kvVec3{ r * ring * cs.cosine, r * y, r * ring * cs.sine });
	}
	return points;
}

Scene MakePitScene()
{
	Scene scene = {};
	scene.name = "pit";
	AddGround(&scene);
	// Four walls 4 m high around a 20 x 20 m floor.
	const float half = 10.0f, thick = 0.25f, height = 2.0f;
	scene.statics.push_back(StaticBox{ kvVec3{ thick, height, half + 2.0f * thick }, kvVec3{ half + thick, height, 0.0f } });
	scene.statics.push_back(StaticBox{ kvVec3{ thick, height, half + 2.0f * thick }, kvVec3{ -half - thick, height, 0.0f } });
	scene.statics.push_back(StaticBox{ kvVec3{ half, height, thick }, kvVec3{ 0.0f, height, half + thick } });
	scene.statics.push_back(StaticBox{ kvVec3{ half, height, thick }, kvVec3{ 0.0f, height, -half - thick } });
	scene.pitHalfWidth = half;

	scene.shapes.push_back(Box(0.4f, 0.2f, 0.3f));
	scene.shapes.push_back(ShapeSpec{ kSphere, kvVec3_zero, 0.35f, 0.0f });
	scene.shapes.push_back(ShapeSpec{ kCapsule, kvVec3_zero, 0.25f, 0.35f });
	scene.shapes.push_back(ShapeSpec{ kHull, kvVec3_zero, 0.0f, 0.0f });

	std::vector<kvVec3> points = MakeRockPoints();
	kvHull* hull = kvCreateHull(points.data(), (int32_t)points.size(), 64);
	kvVec3 centroid = hull != nullptr ? hull->centroid : kvVec3_zero;
	kvDestroyHull(hull);
	for (kvVec3 p : points)
	{
		scene.hullPoints.push_back(kvSub(p, centroid));
	}

	// 14 x 14 columns 1.3 m apart, the shifted layers included, stay 0.3 m inside the walls.
	AddDropGrid(&scene, 2000, 14, 1.3f, 1.0f, 4);
	return scene;
}

Scene MakeScene(const std::string& name)
{
	if (name == "pyramid")
		return MakePyramidScene();
	if (name == "pile")
		return MakePileScene();
	if (name == "pyramids")
		return MakePyramidsScene();
	if (name == "spheres")
		return MakeSpheresScene();
	return MakePitScene();
}

// Run results

struct RunResult
{
	double medianMs;
	double p95Ms;
	int contacts;
	int touching;
	float lowestY;
	int lost;
	// Top box drift for the pyramid; negative when not measured.
	double drift;
	// Bodies awake at the end.
	int awake;
};

void Summarize(std::vector<double>* ms, RunResult* result)
{
	std::sort(ms->begin(), ms->end());
	size_t n = ms->size();
	result->medianMs = n == 0 ? 0.0 : (n % 2 == 1 ? (*ms)[n / 2] : 0.5 * ((*ms)[n / 2 - 1] + (*ms)[n / 2]));
	// Nearest rank.
	size_t rank = (size_t)std::ceil(0.95 * (double)n);
	result->p95Ms = n == 0 ? 0.0 : (*ms)[std::max<size_t>(rank, 1) - 1];
}

bool IsLost(const Scene& scene, kvVec3 p)
{
	if (p.y < -0.5f)
		return true;
	float w = scene.pitHalfWidth;
	return w > 0.0f && (fabsf(p.x) > w || fabsf(p.z) > w);
}

double Distance(kvVec3 a, kvVec3 b)
{
	double dx = (double)a.x - b.x, dy = (double)a.y - b.y, dz = (double)a.z - b.z;
	return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Kelvo

kvBodyId MakeKelvoBody(kvWorldId worldId, kvBodyType type, kvVec3 position, kvQuat rotation)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	def.rotation = rotation;
	def.enableSleep = gSleep;
	return kvCreateBody(worldId, &def);
}

// A run is built and warmed up, then stepped one timed step at a time by the caller, which
// alternates the engines so they see the same machine, then finished for its figures.
struct KelvoRun
{
	const Scene* scene;
	kvWorldId worldId;
	std::vector<kvBodyId> bodies;
	kvVec3 topStart;
	std::vector<double> ms;
	kvProfile sum;
	bool ok;
};

void StartKelvo(KelvoRun* run, const Scene& scene, int workers, int warmup)
{
	run->scene = &scene;
	run->ok = false;
	run->sum = kvProfile{};

	kvWorldDef worldDef = kvDefaultWorldDef();
	worldDef.workerCount = workers;
	worldDef.gravity = kvVec3{ 0.0f, kGravity, 0.0f };
	worldDef.enableSleep = gSleep;
	kvWorldId worldId = kvCreateWorld(&worldDef);

	kvShapeDef shapeDef = kvDefaultShapeDef();
	shapeDef.density = kDensity;
	shapeDef.material.friction = kFriction;
	shapeDef.material.restitution = 0.0f;

	for (const StaticBox& s : scene.statics)
	{
		kvBodyId body = MakeKelvoBody(worldId, kvBodyType_static, s.position, kvQuat_identity);
		kvBoxHull box = kvMakeBoxHull(s.halfExtents.x, s.halfExtents.y, s.halfExtents.z);
		kvCreateHullShape(body, &shapeDef, &box.base);
	}

	// The world copies hulls into its own store, so these may go when the bodies are made.
	std::vector<kvBoxHull> boxes(scene.shapes.size());
	kvHull* rock = nullptr;
	for (size_t i = 0; i < scene.shapes.size(); ++i)
	{
		const ShapeSpec& s = scene.shapes[i];
		if (s.kind == kBox)
			boxes[i] = kvMakeBoxHull(s.halfExtents.x, s.halfExtents.y, s.halfExtents.z);
		else if (s.kind == kHull && rock == nullptr)
			rock = kvCreateHull(scene.hullPoints.data(), (int32_t)scene.hullPoints.size(), 64);
	}
	if (scene.hullPoints.empty() == false && rock == nullptr)
	{
		fprintf(stderr, "kelvo: the rock hull could not be built\n");
		kvDestroyWorld(worldId);
		return;
	}

	std::vector<kvBodyId> bodies;
	bodies.reserve(scene.bodies.size());
	for (const BodySpec& b : scene.bodies)
	{
		const ShapeSpec& s = scene.shapes[(size_t)b.shape];
		kvBodyId body = MakeKelvoBody(worldId, kvBodyType_dynamic, b.position, b.rotation);
		switch (s.kind)
		{
			case kBox:
				kvCreateHullShape(body, &shapeDef, &boxes[(size_t)b.shape].base);
				break;
			case kSphere:
			{
				kvSphere sphere = { kvVec3_zero, s.radius };
				kvCreateSphereShape(body, &shapeDef, &sphere);
				break;
			}
			case kCapsule:
			{
				kvCapsule capsule = { kvVec3{ 0.0f, -s.halfHeight, 0.0f }, kvVec3{ 0.0f, s.halfHeight, 0.0f }, s.radius };
				kvCreateCapsuleShape(body, &shapeDef, &capsule);
				break;
			}
			case kHull:
				kvCreateHullShape(body, &shapeDef, rock);
				break;
		}
		bodies.push_back(body);
	}
	kvDestroyHull(rock);

	run->topStart = kvBody_GetPosition(bodies.back());
	for (int i = 0; i < warmup; ++i)
	{
		kvWorld_Step(worldId, kTimeStep, kSubSteps);
	}
	run->worldId = worldId;
	run->bodies = std::move(bodies);
	run->ok = true;
}

void StepKelvo(KelvoRun* run)
{
	auto t0 = std::chrono::steady_clock::now();
	kvWorld_Step(run->worldId, kTimeStep, kSubSteps);
	auto t1 = std::chrono::steady_clock::now();
	run->ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
	kvProfile p = kvWorld_GetProfile(run->worldId);
	kvProfile& sum = run->sum;
	sum.pairs += p.pairs;
	sum.collide += p.collide;
	sum.prepareConstraints += p.prepareConstraints;
	sum.integrateVelocities += p.integrateVelocities;
	sum.warmStart += p.warmStart;
	sum.solveImpulses += p.solveImpulses;
	sum.integratePositions += p.integratePositions;
	sum.relaxImpulses += p.relaxImpulses;
	sum.applyRestitution += p.applyRestitution;
	sum.storeImpulses += p.storeImpulses;
	sum.finalizeBodies += p.finalizeBodies;
	sum.prepareStages += p.prepareStages;
	sum.refit += p.refit;
	sum.sleepIslands += p.sleepIslands;
	sum.bullets += p.bullets;
	sum.step += p.step;
}

RunResult FinishKelvo(KelvoRun* run)
{
	RunResult result = {};
	const Scene& scene = *run->scene;
	kvWorldId worldId = run->worldId;
	const std::vector<kvBodyId>& bodies = run->bodies;
	kvVec3 topStart = run->topStart;
	const kvProfile& sum = run->sum;
	Summarize(&run->ms, &result);
	if (gProfile)
	{
		float n = (float)run->ms.size();
		float named = sum.pairs + sum.collide + sum.prepareConstraints + sum.integrateVelocities + sum.warmStart +
					  sum.solveImpulses + sum.integratePositions + sum.relaxImpulses + sum.applyRestitution +
					  sum.storeImpulses + sum.finalizeBodies;
		fprintf(stderr,
				"  %s, Kelvo %d, mean ms per step: pairs %.2f, collide %.2f, prepare %.2f, integrate %.2f, warm start %.2f, "
				"solve %.2f, relax %.2f, restitution %.2f, store %.2f, finalize %.2f, other %.2f (stage plan %.2f, refit %.2f, "
				"continuous %.2f, islands %.2f)\n",
				scene.name, kvWorld_GetWorkerCount(worldId), sum.pairs / n, sum.collide / n, sum.prepareConstraints / n,
				(sum.integrateVelocities + sum.integratePositions) / n, sum.warmStart / n, sum.solveImpulses / n,
				sum.relaxImpulses / n, sum.applyRestitution / n, sum.storeImpulses / n, sum.finalizeBodies / n,
				(sum.step - named) / n, sum.prepareStages / n, sum.refit / n, sum.bullets / n, sum.sleepIslands / n);
	}

	result.contacts = kvWorld_GetCounters(worldId).contactCount;
	result.lowestY = KV_FLT_MAX;
	// A contact with another dynamic body is reported by both bodies; count it once.
	std::unordered_set<uint64_t> touching;
	std::vector<kvContactData> data;
	for (kvBodyId body : bodies)
	{
		kvVec3 p = kvBody_GetPosition(body);
		result.lowestY = std::min(result.lowestY, p.y);
		result.lost += IsLost(scene, p) ? 1 : 0;
		result.awake += kvBody_IsAwake(body) ? 1 : 0;
		data.resize((size_t)std::max(kvBody_GetContactCapacity(body), 1));
		int32_t count = kvBody_GetContactData(body, data.data(), (int32_t)data.size());
		for (int32_t c = 0; c < count; ++c)
		{
			int32_t points = 0;
			for (int32_t m = 0; m < data[(size_t)c].manifoldCount; ++m)
			{
				points += data[(size_t)c].manifolds[m].pointCount;
			}
			if (points > 0)
			{
				touching.insert(((uint64_t)data[(size_t)c].contactId.generation << 32) |
								(uint32_t)data[(size_t)c].contactId.index1);
			}
		}
	}
	result.touching = (int)touching.size();
	result.drift = scene.name == std::string("pyramid") ? Distance(kvBody_GetPosition(bodies.back()), topStart) : -1.0;
	kvDestroyWorld(worldId);
	return result;
}

// Bullet

btVector3 ToBt(kvVec3 v)
{
	return btVector3(v.x, v.y, v.z);
}

kvVec3 FromBt(const btVector3& v)
{
	return kvVec3{ (float)v.x(), (float)v.y(), (float)v.z() };
}

struct BulletWorld
{
	btDefaultCollisionConfiguration* configuration;
	btCollisionDispatcher* dispatcher;
	btDbvtBroadphase* broadphase;
	btSequentialImpulseConstraintSolver* solver;
	btDiscreteDynamicsWorld* world;
	std::vector<btCollisionShape*> shapes;
	std::vector<btRigidBody*> statics;
	std::vector<btRigidBody*> bodies;
};

// Bullet multiplies the two bodies' frictions, so each body gets the square root to make every
// pair 0.6, as Kelvo's geometric mean does.
btRigidBody* AddBulletBody(BulletWorld* bw, btCollisionShape* shape, float mass, const btVector3& inertia,
						   kvVec3 position, kvQuat rotation)
{
	btTransform xf(btQuaternion(rotation.x, rotation.y, rotation.z, rotation.w), ToBt(position));
	btDefaultMotionState* motionState = new btDefaultMotionState(xf);
	btRigidBody::btRigidBodyConstructionInfo info(mass, motionState, shape, inertia);
	info.m_friction = std::sqrt(kFriction);
	info.m_restitution = 0.0f;
	btRigidBody* body = new btRigidBody(info);
	if (gSleep == false || mass == 0.0f)
		body->setActivationState(DISABLE_DEACTIVATION);
	bw->world->addRigidBody(body);
	return body;
}

void DestroyBulletWorld(BulletWorld* bw)
{
	for (int i = bw->world->getNumCollisionObjects() - 1; i >= 0; --i)
	{
		btCollisionObject* object = bw->world->getCollisionObjectArray()[i];
		btRigidBody* body = btRigidBody::upcast(object);
		if (body != nullptr)
		{
			delete body->getMotionState();
		}
		bw->world->removeCollisionObject(object);
		delete object;
	}
	for (btCollisionShape* shape : bw->shapes)
	{
		delete shape;
	}
	delete bw->world;
	delete bw->solver;
	delete bw->broadphase;
	delete bw->dispatcher;
	delete bw->configuration;
}

struct BulletRun
{
	const Scene* scene;
	BulletWorld bw;
	kvVec3 topStart;
	std::vector<double> ms;
};

void StartBullet(BulletRun* run, const Scene& scene, int warmup)
{
	run->scene = &scene;
	BulletWorld& bw = run->bw;
	bw = BulletWorld{};
	bw.configuration = new btDefaultCollisionConfiguration();
	bw.dispatcher = new btCollisionDispatcher(bw.configuration);
	bw.broadphase = new btDbvtBroadphase();
	bw.solver = new btSequentialImpulseConstraintSolver();
	bw.world = new btDiscreteDynamicsWorld(bw.dispatcher, bw.broadphase, bw.solver, bw.configuration);
	bw.world->setGravity(btVector3(0.0f, kGravity, 0.0f));

	for (const StaticBox& s : scene.statics)
	{
		btCollisionShape* shape = new btBoxShape(ToBt(s.halfExtents));
		bw.shapes.push_back(shape);
		bw.statics.push_back(AddBulletBody(&bw, shape, 0.0f, btVector3(0, 0, 0), s.position, kvQuat_identity));
	}

	// Mass from density and volume; the rock's mass and principal inertia come from Kelvo's hull so
	// both engines spin it alike (Bullet would use the inertia of its bounding box).
	const float pi = 3.14159265f;
	std::vector<btCollisionShape*> shapes(scene.shapes.size());
	std::vector<float> masses(scene.shapes.size());
	std::vector<btVector3> inertias(scene.shapes.size());
	for (size_t i = 0; i < scene.shapes.size(); ++i)
	{
		const ShapeSpec& s = scene.shapes[i];
		switch (s.kind)
		{
			case kBox:
				shapes[i] = new btBoxShape(ToBt(s.halfExtents));
				masses[i] = kDensity * 8.0f * s.halfExtents.x * s.halfExtents.y * s.halfExtents.z;
				break;
			case kSphere:
				shapes[i] = new btSphereShape(s.radius);
				masses[i] = kDensity * 4.0f / 3.0f * pi * s.radius * s.radius * s.radius;
				break;
			case kCapsule:
				shapes[i] = new btCapsuleShape(s.radius, 2.0f * s.halfHeight);
				masses[i] = kDensity * (pi * s.radius * s.radius * 2.0f * s.halfHeight +
										4.0f / 3.0f * pi * s.radius * s.radius * s.radius);
				break;
			case kHull:
			{
				btConvexHullShape* hull = new btConvexHullShape();
				for (kvVec3 p : scene.hullPoints)
				{
					hull->addPoint(ToBt(p), false);
				}
				hull->recalcLocalAabb();
				shapes[i] = hull;
				break;
			}
		}
		bw.shapes.push_back(shapes[i]);
		if (s.kind == kHull)
		{
			kvHull* rock = kvCreateHull(scene.hullPoints.data(), (int32_t)scene.hullPoints.size(), 64);
			kvMassData md = rock != nullptr ? kvComputeHullMass(rock, kDensity) : kvMassData{};
			kvDestroyHull(rock);
			masses[i] = md.mass;
			inertias[i] = btVector3(md.rotationalInertia.cx.x, md.rotationalInertia.cy.y, md.rotationalInertia.cz.z);
		}
		else
		{
			shapes[i]->calculateLocalInertia(masses[i], inertias[i]);
		}
	}

	for (const BodySpec& b : scene.bodies)
	{
		size_t k = (size_t)b.shape;
		bw.bodies.push_back(AddBulletBody(&bw, shapes[k], masses[k], inertias[k], b.position, b.rotation));
	}

	run->topStart = FromBt(bw.bodies.back()->getWorldTransform().getOrigin());
	for (int i = 0; i < warmup; ++i)
	{
		bw.world->stepSimulation(kTimeStep, 0);
	}
}

void StepBullet(BulletRun* run)
{
	auto t0 = std::chrono::steady_clock::now();
	run->bw.world->stepSimulation(kTimeStep, 0);
	auto t1 = std::chrono::steady_clock::now();
	run->ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
}

RunResult FinishBullet(BulletRun* run)
{
	RunResult result = {};
	const Scene& scene = *run->scene;
	BulletWorld& bw = run->bw;
	kvVec3 topStart = run->topStart;
	Summarize(&run->ms, &result);

	result.contacts = bw.dispatcher->getNumManifolds();
	for (int i = 0; i < result.contacts; ++i)
	{
		result.touching += bw.dispatcher->getManifoldByIndexInternal(i)->getNumContacts() > 0 ? 1 : 0;
	}
	result.lowestY = KV_FLT_MAX;
	for (btRigidBody* body : bw.bodies)
	{
		kvVec3 p = FromBt(body->getWorldTransform().getOrigin());
		result.lowestY = std::min(result.lowestY, p.y);
		result.lost += IsLost(scene, p) ? 1 : 0;
		result.awake += body->isActive() ? 1 : 0;
	}
	kvVec3 topEnd = FromBt(bw.bodies.back()->getWorldTransform().getOrigin());
	result.drift = scene.name == std::string("pyramid") ? Distance(topEnd, topStart) : -1.0;
	DestroyBulletWorld(&bw);
	return result;
}

// Rapier, stepped by a Node script in bench/rapier on the same scene description

#ifndef KELVO_RAPIER_DIR
#define KELVO_RAPIER_DIR "bench/rapier"
#endif

// Writes the scene as the JSON the script reads.
bool WriteRapierScene(const Scene& scene, int warmup, int steps, const char* path)
{
	FILE* f = fopen(path, "w");
	if (f == nullptr)
		return false;
	fprintf(f, "{\"name\":\"%s\",\"dt\":%.9g,\"gravity\":%.9g,\"friction\":%.9g,\"density\":%.9g,\"sleep\":%s,", scene.name,
			kTimeStep, kGravity, kFriction, kDensity, gSleep ? "true" : "false");
	fprintf(f, "\"warmup\":%d,\"steps\":%d,\"pitHalfWidth\":%.9g,\"shapes\":[", warmup, steps, scene.pitHalfWidth);
	for (size_t i = 0; i < scene.shapes.size(); ++i)
	{
		const ShapeSpec& s = scene.shapes[i];
		const char* sep = i == 0 ? "" : ",";
		switch (s.kind)
		{
			case kBox:
				fprintf(f, "%s{\"kind\":\"box\",\"h\":[%.9g,%.9g,%.9g]}", sep, s.halfExtents.x, s.halfExtents.y, s.halfExtents.z);
				break;
			case kSphere:
				fprintf(f, "%s{\"kind\":\"sphere\",\"r\":%.9g}", sep, s.radius);
				break;
			case kCapsule:
				fprintf(f, "%s{\"kind\":\"capsule\",\"r\":%.9g,\"hh\":%.9g}", sep, s.radius, s.halfHeight);
				break;
			case kHull:
				fprintf(f, "%s{\"kind\":\"hull\"}", sep);
				break;
		}
	}
	fprintf(f, "],\"hull\":[");
	for (size_t i = 0; i < scene.hullPoints.size(); ++i)
	{
		kvVec3 p = scene.hullPoints[i];
		fprintf(f, "%s%.9g,%.9g,%.9g", i == 0 ? "" : ",", p.x, p.y, p.z);
	}
	fprintf(f, "],\"statics\":[");
	for (size_t i = 0; i < scene.statics.size(); ++i)
	{
		const StaticBox& b = scene.statics[i];
		fprintf(f, "%s[%.9g,%.9g,%.9g,%.9g,%.9g,%.9g]", i == 0 ? "" : ",", b.halfExtents.x, b.halfExtents.y,
				b.halfExtents.z, b.position.x, b.position.y, b.position.z);
	}
	fprintf(f, "],\"bodies\":[");
	for (size_t i = 0; i < scene.bodies.size(); ++i)
	{
		const BodySpec& b = scene.bodies[i];
		fprintf(f, "%s[%d,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g]", i == 0 ? "" : ",", b.shape, b.position.x, b.position.y,
				b.position.z, b.rotation.x, b.rotation.y, b.rotation.z, b.rotation.w);
	}
	fprintf(f, "]}\n");
	return fclose(f) == 0;
}

// Runs the script on the scene; false (with a line saying why) where Node or the package is
// missing, and the comparison goes on without Rapier.
bool RunRapier(const Scene& scene, int warmup, int steps, RunResult* result)
{
	char path[64];
	snprintf(path, sizeof(path), "/tmp/kelvo_rapier_%d_%s.json", (int)getpid(), scene.name);
	if (WriteRapierScene(scene, warmup, steps, path) == false)
	{
		fprintf(stderr, "rapier: cannot write %s\n", path);
		return false;
	}
	std::string command = std::string("node '") + KELVO_RAPIER_DIR + "/run.mjs' '" + path + "'";
	FILE* pipe = popen(command.c_str(), "r");
	std::vector<double> ms;
	bool figures = false;
	*result = RunResult{};
	if (pipe != nullptr)
	{
		char word[32];
		while (fscanf(pipe, "%31s", word) == 1)
		{
			if (strcmp(word, "figures") == 0)
			{
				figures = fscanf(pipe, "%d %d %f %d %lf %d", &result->contacts, &result->touching, &result->lowestY,
								 &result->lost, &result->drift, &result->awake) == 6;
				break;
			}
			if (strcmp(word, "ms") != 0)
				ms.push_back(atof(word));
		}
		int status = pclose(pipe);
		figures = figures && status == 0;
	}
	remove(path);
	if (figures == false || ms.empty())
	{
		fprintf(stderr, "rapier: skipped (needs node and `npm install` in %s)\n", KELVO_RAPIER_DIR);
		return false;
	}
	Summarize(&ms, result);
	return true;
}

// Quality scenes

struct Quality
{
	double columnLoss2s;
	double columnLean2s;
	double columnLoss10s;
	double columnLean10s;
	double rollingVertical;
	double landOnBox;
	double landOnGround;
	double pyramidDrift;
};

const int kColumnCount = 20;
const float kRollSpeed = 20.0f;
const float kRollRadius = 0.5f;
const float kDropHeight = 2.0f;
const int kPyramidSteps = 180;

double ColumnTopHeight()
{
	return 0.5 + (double)(kColumnCount - 1);
}

double Lean(kvVec3 p)
{
	return std::sqrt((double)p.x * p.x + (double)p.z * p.z);
}

// Largest upward speed after the first step that slowed the fall, over the speed just before it.
struct ReboundMeter
{
	float before = 0.0f;
	float impact = 0.0f;
	float rebound = 0.0f;

	void Add(float vy)
	{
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

	double Ratio() const
	{
		return impact > 0.0f ? (double)rebound / impact : -1.0;
	}
};

kvWorldId MakeKelvoQualityWorld()
{
	kvWorldDef worldDef = kvDefaultWorldDef();
	worldDef.workerCount = 1;
	worldDef.gravity = kvVec3{ 0.0f, kGravity, 0.0f };
	worldDef.enableSleep = false;
	kvWorldId worldId = kvCreateWorld(&worldDef);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	shapeDef.material.friction = kFriction;
	kvBodyId ground = MakeKelvoBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f }, kvQuat_identity);
	kvBoxHull slab = kvMakeBoxHull(100.0f, 0.5f, 100.0f);
	kvCreateHullShape(ground, &shapeDef, &slab.base);
	return worldId;
}

kvBodyId AddKelvoCube(kvWorldId worldId, kvVec3 position)
{
	kvShapeDef shapeDef = kvDefaultShapeDef();
	shapeDef.density = kDensity;
	shapeDef.material.friction = kFriction;
	kvBodyId body = MakeKelvoBody(worldId, kvBodyType_dynamic, position, kvQuat_identity);
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	kvCreateHullShape(body, &shapeDef, &cube.base);
	return body;
}

double KelvoLanding(bool onBox)
{
	kvWorldId worldId = MakeKelvoQualityWorld();
	float base = onBox ? 1.0f : 0.0f;
	if (onBox)
	{
		AddKelvoCube(worldId, kvVec3{ 0.0f, 0.5f, 0.0f });
	}
	kvBodyId box = AddKelvoCube(worldId, kvVec3{ 0.0f, base + 0.5f + kDropHeight, 0.0f });
	ReboundMeter meter;
	for (int i = 0; i < 120; ++i)
	{
		kvWorld_Step(worldId, kTimeStep, kSubSteps);
		meter.Add(kvBody_GetLinearVelocity(box).y);
	}
	kvDestroyWorld(worldId);
	return meter.Ratio();
}

Quality MeasureKelvo()
{
	Quality q = {};
	{
		kvWorldId worldId = MakeKelvoQualityWorld();
		kvBodyId top = kv_nullBodyId;
		for (int i = 0; i < kColumnCount; ++i)
		{
			top = AddKelvoCube(worldId, kvVec3{ 0.0f, 0.5f + (float)i, 0.0f });
		}
		for (int i = 1; i <= 600; ++i)
		{
			kvWorld_Step(worldId, kTimeStep, kSubSteps);
			if (i == 120)
			{
				q.columnLoss2s = ColumnTopHeight() - kvBody_GetPosition(top).y;
				q.columnLean2s = Lean(kvBody_GetPosition(top));
			}
		}
		q.columnLoss10s = ColumnTopHeight() - kvBody_GetPosition(top).y;
		q.columnLean10s = Lean(kvBody_GetPosition(top));
		kvDestroyWorld(worldId);
	}
	{
		kvWorldId worldId = MakeKelvoQualityWorld();
		kvShapeDef shapeDef = kvDefaultShapeDef();
		shapeDef.density = kDensity;
		shapeDef.material.friction = kFriction;
		kvBodyId ball = MakeKelvoBody(worldId, kvBodyType_dynamic, kvVec3{ -40.0f, kRollRadius, 0.0f }, kvQuat_identity);
		kvSphere sphere = { kvVec3_zero, kRollRadius };
		kvCreateSphereShape(ball, &shapeDef, &sphere);
		kvBody_SetLinearVelocity(ball, kvVec3{ kRollSpeed, 0.0f, 0.0f });
		kvBody_SetAngularVelocity(ball, kvVec3{ 0.0f, 0.0f, -kRollSpeed / kRollRadius });
		for (int i = 0; i < 120; ++i)
		{
			kvWorld_Step(worldId, kTimeStep, kSubSteps);
			if (i >= 10)
			{
				q.rollingVertical = std::max(q.rollingVertical, (double)std::fabs(kvBody_GetLinearVelocity(ball).y));
			}
		}
		kvDestroyWorld(worldId);
	}
	q.landOnBox = KelvoLanding(true);
	q.landOnGround = KelvoLanding(false);
	{
		Scene scene = MakePyramidScene();
		KelvoRun run = {};
		StartKelvo(&run, scene, 1, kPyramidSteps);
		if (run.ok)
		{
			q.pyramidDrift = Distance(kvBody_GetPosition(run.bodies.back()), run.topStart);
			kvDestroyWorld(run.worldId);
		}
	}
	return q;
}

void MakeBulletQualityWorld(BulletWorld* bw)
{
	*bw = BulletWorld{};
	bw->configuration = new btDefaultCollisionConfiguration();
	bw->dispatcher = new btCollisionDispatcher(bw->configuration);
	bw->broadphase = new btDbvtBroadphase();
	bw->solver = new btSequentialImpulseConstraintSolver();
	bw->world = new btDiscreteDynamicsWorld(bw->dispatcher, bw->broadphase, bw->solver, bw->configuration);
	bw->world->setGravity(btVector3(0.0f, kGravity, 0.0f));
	btCollisionShape* slab = new btBoxShape(btVector3(100.0f, 0.5f, 100.0f));
	bw->shapes.push_back(slab);
	AddBulletBody(bw, slab, 0.0f, btVector3(0, 0, 0), kvVec3{ 0.0f, -0.5f, 0.0f }, kvQuat_identity);
}

btRigidBody* AddBulletCube(BulletWorld* bw, kvVec3 position)
{
	if (bw->shapes.size() < 2)
	{
		bw->shapes.push_back(new btBoxShape(btVector3(0.5f, 0.5f, 0.5f)));
	}
	btCollisionShape* cube = bw->shapes[1];
	btVector3 inertia;
	cube->calculateLocalInertia(kDensity, inertia);
	return AddBulletBody(bw, cube, kDensity, inertia, position, kvQuat_identity);
}

kvVec3 BulletPosition(const btRigidBody* body)
{
	return FromBt(body->getWorldTransform().getOrigin());
}

double BulletLanding(bool onBox)
{
	BulletWorld bw;
	MakeBulletQualityWorld(&bw);
	float base = onBox ? 1.0f : 0.0f;
	if (onBox)
	{
		AddBulletCube(&bw, kvVec3{ 0.0f, 0.5f, 0.0f });
	}
	btRigidBody* box = AddBulletCube(&bw, kvVec3{ 0.0f, base + 0.5f + kDropHeight, 0.0f });
	ReboundMeter meter;
	for (int i = 0; i < 120; ++i)
	{
		bw.world->stepSimulation(kTimeStep, 0);
		meter.Add((float)box->getLinearVelocity().y());
	}
	DestroyBulletWorld(&bw);
	return meter.Ratio();
}

Quality MeasureBullet()
{
	Quality q = {};
	{
		BulletWorld bw;
		MakeBulletQualityWorld(&bw);
		btRigidBody* top = nullptr;
		for (int i = 0; i < kColumnCount; ++i)
		{
			top = AddBulletCube(&bw, kvVec3{ 0.0f, 0.5f + (float)i, 0.0f });
		}
		for (int i = 1; i <= 600; ++i)
		{
			bw.world->stepSimulation(kTimeStep, 0);
			if (i == 120)
			{
				q.columnLoss2s = ColumnTopHeight() - BulletPosition(top).y;
				q.columnLean2s = Lean(BulletPosition(top));
			}
		}
		q.columnLoss10s = ColumnTopHeight() - BulletPosition(top).y;
		q.columnLean10s = Lean(BulletPosition(top));
		DestroyBulletWorld(&bw);
	}
	{
		BulletWorld bw;
		MakeBulletQualityWorld(&bw);
		btCollisionShape* shape = new btSphereShape(kRollRadius);
		bw.shapes.push_back(shape);
		float mass = kDensity * 4.0f / 3.0f * 3.14159265f * kRollRadius * kRollRadius * kRollRadius;
		btVector3 inertia;
		shape->calculateLocalInertia(mass, inertia);
		btRigidBody* ball = AddBulletBody(&bw, shape, mass, inertia, kvVec3{ -40.0f, kRollRadius, 0.0f }, kvQuat_identity);
		ball->setLinearVelocity(btVector3(kRollSpeed, 0.0f, 0.0f));
		ball->setAngularVelocity(btVector3(0.0f, 0.0f, -kRollSpeed / kRollRadius));
		for (int i = 0; i < 120; ++i)
		{
			bw.world->stepSimulation(kTimeStep, 0);
			if (i >= 10)
			{
				q.rollingVertical = std::max(q.rollingVertical, (double)std::fabs(ball->getLinearVelocity().y()));
			}
		}
		DestroyBulletWorld(&bw);
	}
	q.landOnBox = BulletLanding(true);
	q.landOnGround = BulletLanding(false);
	{
		Scene scene = MakePyramidScene();
		BulletRun run = {};
		StartBullet(&run, scene, kPyramidSteps);
		q.pyramidDrift = Distance(FromBt(run.bw.bodies.back()->getWorldTransform().getOrigin()), run.topStart);
		DestroyBulletWorld(&run.bw);
	}
	return q;
}

void PrintQuality(bool runBullet)
{
	fprintf(stderr, "quality: kelvo...\n");
	Quality k = MeasureKelvo();
	Quality b = {};
	if (runBullet)
	{
		fprintf(stderr, "quality: bullet...\n");
		b = MeasureBullet();
	}
	auto row = [runBullet](const char* what, double kelvo, double bullet) {
		char other[32] = "-";
		if (runBullet)
			snprintf(other, sizeof(other), "%.4f", bullet);
		printf("| %s | %.4f | %s |\n", what, kelvo, other);
	};
	printf("\n| quality (60 Hz, Kelvo 4 substeps) | Kelvo | Bullet |\n|---|---:|---:|\n");
	row("20-box column: top's height loss after 2 s, m", k.columnLoss2s, b.columnLoss2s);
	row("20-box column: top's lean off the axis after 2 s, m", k.columnLean2s, b.columnLean2s);
	row("20-box column: top's height loss after 10 s, m", k.columnLoss10s, b.columnLoss10s);
	row("20-box column: top's lean off the axis after 10 s, m", k.columnLean10s, b.columnLean10s);
	row("ball rolling at 20 m/s: largest vertical speed, m/s", k.rollingVertical, b.rollingVertical);
	row("box from 2 m onto a resting box: rebound / impact", k.landOnBox, b.landOnBox);
	row("box from 2 m onto the ground: rebound / impact", k.landOnGround, b.landOnGround);
	row("pyramid (base 20): top drift after 3 s, m", k.pyramidDrift, b.pyramidDrift);
	fflush(stdout);
}

// Command line

bool ParseIntList(const char* text, std::vector<int>* out)
{
	out->clear();
	std::string s = text;
	size_t start = 0;
	while (true)
	{
		size_t end = s.find(',', start);
		std::string item = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
		char* stop = nullptr;
		long v = strtol(item.c_str(), &stop, 10);
		if (item.empty() || *stop != '\0' || v < 1 || v > 32)
			return false;
		out->push_back((int)v);
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return out->empty() == false;
}

bool ParseCount(const char* text, int* out)
{
	char* stop = nullptr;
	long v = strtol(text, &stop, 10);
	if (*text == '\0' || *stop != '\0' || v < 0 || v > 1000000)
		return false;
	*out = (int)v;
	return true;
}

const char* const kSceneNames[] = { "pyramid", "pile", "pyramids", "spheres", "pit" };

bool ParseScenes(const char* text, std::vector<std::string>* out)
{
	out->clear();
	std::string s = text;
	size_t start = 0;
	while (true)
	{
		size_t end = s.find(',', start);
		std::string item = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
		bool known = false;
		for (const char* name : kSceneNames)
		{
			known = known || item == name;
		}
		if (known == false)
			return false;
		out->push_back(item);
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return true;
}

void PrintUsage()
{
	fprintf(stderr,
			"usage: bench_vs_bullet [--warmup N] [--steps N] [--scenes a,b,...] [--workers 1,2,4,8] [--no-bullet] [--no-rapier]\n"
			"                       [--sleep] [--profile] [--no-quality] [--quality-only]\n"
			"scenes: pyramid, pile, pyramids, spheres, pit (default: all)\n");
}

std::string FormatDrift(double drift)
{
	if (drift < 0.0)
		return "-";
	char text[32];
	snprintf(text, sizeof(text), "%.4f", drift);
	return text;
}

void PrintRow(const char* scene, const char* engine, const RunResult& r, double bulletMedian)
{
	char ratio[32] = "-";
	if (bulletMedian > 0.0 && r.medianMs > 0.0)
		snprintf(ratio, sizeof(ratio), "%.2f", bulletMedian / r.medianMs);
	printf("| %s | %s | %.3f | %.3f | %s | %d | %d | %.3f | %d | %s | %d |\n", scene, engine, r.medianMs, r.p95Ms, ratio,
		   r.contacts, r.touching, r.lowestY, r.lost, FormatDrift(r.drift).c_str(), r.awake);
	fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
	int warmup = 120;
	int steps = 60;
	std::vector<int> workers = { 1, 2, 4, 8 };
	std::vector<std::string> scenes(std::begin(kSceneNames), std::end(kSceneNames));
	bool runBullet = true;
	bool runRapier = true;
	bool quality = true;
	bool speed = true;

	for (int i = 1; i < argc; ++i)
	{
		const char* arg = argv[i];
		const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
		bool ok = true;
		if (strcmp(arg, "--no-bullet") == 0)
		{
			runBullet = false;
		}
		else if (strcmp(arg, "--no-rapier") == 0)
		{
			runRapier = false;
		}
		else if (strcmp(arg, "--sleep") == 0)
		{
			gSleep = true;
		}
		else if (strcmp(arg, "--profile") == 0)
		{
			gProfile = true;
		}
		else if (strcmp(arg, "--no-quality") == 0)
		{
			quality = false;
		}
		else if (strcmp(arg, "--quality-only") == 0)
		{
			speed = false;
		}
		else if (value == nullptr)
		{
			ok = false;
		}
		else
		{
			if (strcmp(arg, "--warmup") == 0)
				ok = ParseCount(value, &warmup);
			else if (strcmp(arg, "--steps") == 0)
				ok = ParseCount(value, &steps) && steps > 0;
			else if (strcmp(arg, "--scenes") == 0)
				ok = ParseScenes(value, &scenes);
			else if (strcmp(arg, "--workers") == 0)
				ok = ParseIntList(value, &workers);
			else
				ok = false;
			i += 1;
		}
		if (ok == false)
		{
			PrintUsage();
			return 2;
		}
	}

	double load[3] = {};
	if (FILE* f = fopen("/proc/loadavg", "r"))
	{
		if (fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
			load[0] = load[1] = load[2] = 0.0;
		fclose(f);
	}
	printf("Kelvo vs Bullet %d.%02d and Rapier: %d warm-up + %d measured steps at 60 Hz (Kelvo 4 substeps), sleeping %s, "
		   "%u hardware threads, load average %.2f %.2f %.2f at start\n\n",
		   btGetVersion() / 100, btGetVersion() % 100, warmup, steps, gSleep ? "on" : "off", std::thread::hardware_concurrency(), load[0],
		   load[1], load[2]);
	if (speed)
	{
		printf("| scene | engine | median ms | p95 ms | Bullet/engine | contacts | touching | lowest y | lost | top drift m | awake |\n");
		printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
		fflush(stdout);
	}

	for (const std::string& name : scenes)
	{
		if (speed == false)
			break;
		Scene scene = MakeScene(name);
		// Every engine is built and warmed up first; then the timed steps go round the engines in
		// runs of a few steps, so a change in the machine's speed reaches all of them alike. Each
		// run starts with one untimed step that brings the engine's data back into the caches.
		BulletRun bullet = {};
		if (runBullet)
		{
			fprintf(stderr, "%s: bullet warm-up...\n", name.c_str());
			StartBullet(&bullet, scene, warmup);
		}
		int32_t startBytes = kvGetByteCount();
		std::vector<KelvoRun> kelvo(workers.size());
		for (size_t k = 0; k < workers.size(); ++k)
		{
			fprintf(stderr, "%s: kelvo %d warm-up...\n", name.c_str(), workers[k]);
			StartKelvo(&kelvo[k], scene, workers[k], warmup);
		}
		fprintf(stderr, "%s: %d timed steps each...\n", name.c_str(), steps);
		for (int done = 0; done < steps; done += kRunLength)
		{
			int count = std::min(kRunLength, steps - done);
			if (runBullet)
			{
				bullet.bw.world->stepSimulation(kTimeStep, 0);
				for (int i = 0; i < count; ++i)
					StepBullet(&bullet);
			}
			for (KelvoRun& run : kelvo)
			{
				if (run.ok == false)
					continue;
				kvWorld_Step(run.worldId, kTimeStep, kSubSteps);
				for (int i = 0; i < count; ++i)
					StepKelvo(&run);
			}
		}
		double bulletMedian = 0.0;
		if (runBullet)
		{
			RunResult r = FinishBullet(&bullet);
			bulletMedian = r.medianMs;
			PrintRow(scene.name, "Bullet", r, 0.0);
		}
		for (size_t k = 0; k < workers.size(); ++k)
		{
			if (kelvo[k].ok == false)
				continue;
			RunResult r = FinishKelvo(&kelvo[k]);
			char engine[32];
			snprintf(engine, sizeof(engine), "Kelvo %d", workers[k]);
			PrintRow(scene.name, engine, r, bulletMedian);
		}
		// Rapier runs in its own process after the others, so it cannot take turns with them.
		RunResult rapier = {};
		if (runRapier)
		{
			fprintf(stderr, "%s: rapier...\n", name.c_str());
			if (RunRapier(scene, warmup, steps, &rapier))
				PrintRow(scene.name, "Rapier", rapier, bulletMedian);
			else
				runRapier = false;
		}
		if (kvGetByteCount() != startBytes)
		{
			fprintf(stderr, "kelvo: %d bytes still held after the worlds were destroyed\n", kvGetByteCount() - startBytes);
		}
	}
	if (quality)
	{
		PrintQuality(runBullet);
	}
	return 0;
}
