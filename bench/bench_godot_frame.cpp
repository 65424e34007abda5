// The main job's pit (2,904 bodies in a walled pit) stepped as Godot steps it, through the host:
// every physics frame is Godot's _sync, _flush_queries, _end_sync and _step, and every rigid body
// has the state-sync callback RigidBody3D gives it, reading the direct body state as RigidBody3D
// does (transform, velocities, inverse inertia, sleeping). Beside it, the same bodies and shapes
// in the engine alone, stepped as the server steps its world. Prints, per worker count, the frame,
// the engine's step inside it, the server's share of the frame and where that share goes.
//
//   bench_godot_frame [--warmup N] [--frames N] [--workers 1,4,8] [--no-callbacks] [--library PATH]
//
// Each worker count runs in a process of its own, as the worker count is a project setting read
// once per process. The warm-up frames (default 120: the drop lands in them) are followed by the
// timed frames (default 120), the server and the engine alone taking turns ten frames at a time,
// each turn starting with an untimed frame that brings its data back into the caches, so a
// machine whose speed drifts slows both alike. Times are wall-clock medians over the timed frames;
// the load average at the start is printed in the header line.
//
// Columns, in milliseconds per frame: the whole frame; the engine's step inside it; the server's
// part (the frame less the engine's step: all the rest is counted) and its share of the frame;
// then that part by stage: area overrides of gravity and damping, the bodies' pre-step work,
// marking the bodies the engine moved, the area overlap events, the contact refresh, the flush's
// work around the callbacks' reads (the callables' calls included, through Godot's machinery and
// RigidBody3D's bookkeeping), the callbacks' reads of the direct body state, and the rest (the
// area calls and the host's calls into the server). Then the part of Godot's own work in it, which
// any physics server pays (the callable machinery, measured beforehand on one empty callable per
// body, and what RigidBody3D does in its callbacks besides reading), and the share of the frame
// left without it; the engine alone's step; the bodies awake at the end in each.

#include "godot_pit_scene.h"
#include "kelvo_type_conversions.h"
#include "servers/kelvo_physics_server_3d.h"
#include "spaces/kelvo_space_3d.h"

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <kelvo_host/host.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace godot;

namespace
{

const double kFrame = 1.0 / 60.0;
const int kSubSteps = 4;
// Timed frames one side takes in a row before the other's turn.
const int kRunLength = 10;
// Godot's defaults: the default area's gravity and damping, the sleep rule.
const float kGravity = 9.8f;
const float kDamp = 0.1f;
const float kSleepLinear = 0.1f;
const float kSleepAngular = 0.139626f;
const float kTimeBeforeSleep = 0.5f;

struct Options
{
	int warmup = 120;
	int frames = 120;
	std::vector<int> workers = { 1, 4, 8 };
	bool callbacks = true;
	// Another build of the extension, to compare two builds in turns; it must share this one's
	// layout of the space.
	const char* library = KELVO_EXTENSION_PATH;
};

// Medians in milliseconds per frame; what a child sends its parent.
struct Result
{
	bool ok = false;
	double frame = 0.0;
	double engine = 0.0;
	double server = 0.0;
	double overrides = 0.0;
	double pre_step = 0.0;
	double moves = 0.0;
	double sensors = 0.0;
	double contacts = 0.0;
	double flush = 0.0;
	double reads = 0.0;
	double other = 0.0;
	double godot = 0.0;
	double engine_alone = 0.0;
	int awake = 0;
	int awake_alone = 0;
};

double Median(std::vector<double> p_values)
{
	if (p_values.empty())
	{
		return 0.0;
	}
	std::sort(p_values.begin(), p_values.end());
	const size_t n = p_values.size();
	return n % 2 == 1 ? p_values[n / 2] : 0.5 * (p_values[n / 2 - 1] + p_values[n / 2]);
}

double MillisecondsSince(std::chrono::steady_clock::time_point p_start)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p_start).count();
}

// The engine alone: the pit's bodies and shapes as the server makes them (the same geometry,
// filters, materials, events and mass), with the engine's own damping in place of Godot's.
class EnginePit
{
public:
	explicit EnginePit(int p_workers)
	{
		kvWorldDef def = kvDefaultWorldDef();
		def.workerCount = p_workers;
		def.gravity = kvVec3{ 0.0f, -kGravity, 0.0f };
		world = kvCreateWorld(&def);
		kvWorld_SetSleepTuning(world, kTimeBeforeSleep, kSleepAngular);

		floor = MakeFloorMesh();
		mound = MakeMoundMesh();
		const kvShapeDef shape_def = ShapeDef();
		const kvBodyId ground = MakeStatic(kvVec3_zero);
		AddMesh(ground, floor);
		AddMesh(ground, mound);
		// The world boundary: the engine's half-space, as the server makes it on a static body.
		const kvPlane boundary = { kvVec3{ 0.0f, 1.0f, 0.0f }, -kelvo_pit::kGroundDepth };
		kvCreatePlaneShape(ground, &shape_def, &boundary);
		for (const kelvo_pit::Wall& wall : kelvo_pit::walls())
		{
			const kvBodyId body = MakeStatic(to_kv(wall.at));
			const kvBoxHull box = kvMakeBoxHull(wall.half.x, wall.half.y, wall.half.z);
			kvCreateHullShape(body, &shape_def, &box.base);
		}

		const PackedVector3Array gem_points = kelvo_pit::gem_points();
		std::vector<kvVec3> cloud;
		for (int64_t i = 0; i < gem_points.size(); ++i)
		{
			cloud.push_back(to_kv(gem_points[i]));
		}
		kvHullDef hull_def = kvDefaultHullDef();
		hull_def.points = cloud.data();
		hull_def.count = (int32_t)cloud.size();
		hull_def.maxVertexCount = KV_HULL_MAX_VERTICES;
		hull_def.reduce = true;
		gem = kvCreateHullFromDef(&hull_def);

		for (int n = 0; n < kelvo_pit::kBodyCount; ++n)
		{
			kvBodyDef body_def = kvDefaultBodyDef();
			body_def.type = kvBodyType_dynamic;
			body_def.position = to_kv(kelvo_pit::body_position(n));
			body_def.linearDamping = kDamp;
			body_def.angularDamping = kDamp;
			body_def.sleepThreshold = kSleepLinear;
			const kvBodyId body = kvCreateBody(world, &body_def);
			switch (kelvo_pit::body_kind(n))
			{
				case kelvo_pit::KIND_BOX:
				{
					const float h = kelvo_pit::kBoxHalfExtent;
					const kvBoxHull box = kvMakeBoxHull(h, h, h);
					kvCreateHullShape(body, &shape_def, &box.base);
					break;
				}
				case kelvo_pit::KIND_SPHERE:
				{
					const kvSphere sphere = { kvVec3_zero, kelvo_pit::kSphereRadius };
					kvCreateSphereShape(body, &shape_def, &sphere);
					break;
				}
				case kelvo_pit::KIND_CAPSULE:
				{
					const float s = 0.5f * kelvo_pit::kCapsuleHeight - kelvo_pit::kCapsuleRadius;
					const kvCapsule capsule = { kvVec3{ 0.0f, s, 0.0f }, kvVec3{ 0.0f, -s, 0.0f }, kelvo_pit::kCapsuleRadius };
					kvCreateCapsuleShape(body, &shape_def, &capsule);
					break;
				}
				case kelvo_pit::KIND_CYLINDER:
				{
					const float s = 0.5f * kelvo_pit::kCylinderHeight;
					const kvCylinder cylinder = { kvVec3{ 0.0f, -s, 0.0f }, kvVec3{ 0.0f, s, 0.0f }, kelvo_pit::kCylinderRadius };
					kvCreateCylinderShape(body, &shape_def, &cylinder);
					break;
				}
				default:
					kvCreateHullShape(body, &shape_def, gem);
					break;
			}
			// Godot's mass of 1, the shapes giving its distribution.
			kvMassData mass = kvBody_GetMassData(body);
			const float scale = mass.mass > 0.0f ? 1.0f / mass.mass : 1.0f;
			mass.rotationalInertia.cx = kvMulSV(scale, mass.rotationalInertia.cx);
			mass.rotationalInertia.cy = kvMulSV(scale, mass.rotationalInertia.cy);
			mass.rotationalInertia.cz = kvMulSV(scale, mass.rotationalInertia.cz);
			mass.mass = 1.0f;
			kvBody_SetMassData(body, mass);
		}
	}

	~EnginePit()
	{
		kvDestroyWorld(world);
		kvDestroyHull(gem);
		kvDestroyMesh(floor);
		kvDestroyMesh(mound);
	}

	EnginePit(const EnginePit&) = delete;
	EnginePit& operator=(const EnginePit&) = delete;

	void step() { kvWorld_Step(world, (float)kFrame, kSubSteps); }

	kvWorldId world = kv_nullWorldId;

private:
	// Layer 1 and mask 1, as the server's filter has them; every shape seen by areas and reporting
	// contacts, as the server's shapes do.
	static kvShapeDef ShapeDef()
	{
		kvShapeDef def = kvDefaultShapeDef();
		def.material = kvDefaultSurfaceMaterial();
		def.material.friction = 1.0f;
		def.material.restitution = 0.0f;
		def.density = 1.0f;
		def.filter = kvDefaultFilter();
		def.filter.groupIndex = 0;
		def.filter.categoryBits = (1ull << 32) | 1ull;
		def.filter.maskBits = (1ull << 32) | 1ull;
		def.enableSensorEvents = true;
		def.enableContactEvents = true;
		return def;
	}

	kvBodyId MakeStatic(kvVec3 p_at)
	{
		kvBodyDef def = kvDefaultBodyDef();
		def.type = kvBodyType_static;
		def.position = p_at;
		return kvCreateBody(world, &def);
	}

	void AddMesh(kvBodyId p_body, const kvMesh* p_mesh)
	{
		kvShapeDef def = ShapeDef();
		def.forcePairCreation = true;
		kvCreateMeshShape(p_body, &def, p_mesh, kvVec3{ 1.0f, 1.0f, 1.0f });
	}

	static kvMesh* BuildMesh(const std::vector<kvVec3>& p_vertices, const std::vector<int32_t>& p_indices, bool p_shared)
	{
		kvMeshDef def = {};
		def.vertices = p_vertices.data();
		def.indices = p_indices.data();
		def.vertexCount = (int32_t)p_vertices.size();
		def.triangleCount = (int32_t)(p_indices.size() / 3);
		def.identifyEdges = p_shared;
		return kvCreateMesh(&def, nullptr, 0);
	}

	// The height map's flat grid, centred, one cell per metre, counter-clockwise seen from above.
	static kvMesh* MakeFloorMesh()
	{
		const int n = kelvo_pit::kFloorSamples;
		const float first = -0.5f * (float)(n - 1);
		std::vector<kvVec3> vertices;
		for (int z = 0; z < n; ++z)
		{
			for (int x = 0; x < n; ++x)
			{
				vertices.push_back(kvVec3{ first + (float)x, 0.0f, first + (float)z });
			}
		}
		std::vector<int32_t> indices;
		for (int z = 0; z + 1 < n; ++z)
		{
			for (int x = 0; x + 1 < n; ++x)
			{
				const int32_t a = z * n + x, b = a + 1, c = a + n, d = c + 1;
				for (int32_t i : { a, c, b, b, c, d })
				{
					indices.push_back(i);
				}
			}
		}
		return BuildMesh(vertices, indices, true);
	}

	// The mound's triangles, wound the engine's way round.
	static kvMesh* MakeMoundMesh()
	{
		const PackedVector3Array faces = kelvo_pit::mound_faces();
		std::vector<kvVec3> vertices;
		std::vector<int32_t> indices;
		for (int32_t i = 0; i + 2 < (int32_t)faces.size(); i += 3)
		{
			for (int32_t k : { 0, 2, 1 })
			{
				vertices.push_back(to_kv(faces[i + k]));
				indices.push_back((int32_t)vertices.size() - 1);
			}
		}
		return BuildMesh(vertices, indices, false);
	}

	kvHull* gem = nullptr;
	kvMesh* floor = nullptr;
	kvMesh* mound = nullptr;
};

// Godot's own part of a state-sync call up to its callback: the callable machinery, measured on
// one empty callable per body called in turn, as the flush calls its bodies' callables.
double DispatchMilliseconds(kelvo_host::Host& p_host)
{
	std::vector<Callable> empty;
	for (int i = 0; i < kelvo_pit::kBodyCount; ++i)
	{
		empty.push_back(p_host.make_callable([](const Variant**, int) { return Variant(); }, 1));
	}
	std::vector<double> rounds;
	const Variant argument;
	for (int round = 0; round < 9; ++round)
	{
		const auto start = std::chrono::steady_clock::now();
		for (const Callable& callable : empty)
		{
			callable.call(argument);
		}
		rounds.push_back(MillisecondsSince(start) / (double)empty.size());
	}
	return Median(rounds);
}

// What reading the clock twice adds to a timed stretch, in nanoseconds.
double ClockNanoseconds()
{
	std::vector<double> gaps;
	for (int i = 0; i < 10001; ++i)
	{
		const auto start = std::chrono::steady_clock::now();
		const auto end = std::chrono::steady_clock::now();
		gaps.push_back((double)std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
	}
	return Median(gaps);
}

// One worker count: the server's pit and the engine's, warmed up, then timed in turns.
Result Run(const Options& p_options, int p_workers)
{
	Result result;
	kelvo_host::Options host_options;
	host_options.library_path = p_options.library;
	kelvo_host::Host host(host_options);
	host.set_setting("physics/kelvo/worker_count", (int64_t)p_workers);
	if (!host.start())
	{
		fprintf(stderr, "bench_godot_frame: %s\n", host.load_error().c_str());
		return result;
	}
	PhysicsServer3DExtension* server = host.create_server("Kelvo Physics");
	if (server == nullptr)
	{
		fprintf(stderr, "bench_godot_frame: no \"Kelvo Physics\" server\n");
		return result;
	}
	host.init_server();
	kelvo_pit::RigidBodies rigid_bodies(host);
	const kelvo_pit::ServerPit pit = kelvo_pit::build_server_pit(server, p_options.callbacks ? &rigid_bodies : nullptr);
	// The space's own stage timers, read as the extension's headers lay the server out.
	const KelvoSpace3D* space = static_cast<KelvoPhysicsServer3D*>(server)->space_owner.get_or_null(pit.space);
	EnginePit engine(p_workers);

	for (int i = 0; i < p_options.warmup; ++i)
	{
		host.physics_frame(kFrame);
		engine.step();
	}

	const double clock_ns = ClockNanoseconds();
	const double dispatch = p_options.callbacks ? DispatchMilliseconds(host) : 0.0;
	std::vector<double> frame, engine_step, server_part, overrides, pre_step, moves, sensors, contacts, flush, reads, other,
			godot, alone;
	for (int done = 0; done < p_options.frames; done += kRunLength)
	{
		const int run = std::min(kRunLength, p_options.frames - done);
		host.physics_frame(kFrame);
		for (int i = 0; i < run; ++i)
		{
			const kelvo_pit::RigidBodies::Counts before = rigid_bodies.counts();
			const auto start = std::chrono::steady_clock::now();
			host.physics_frame(kFrame);
			const double ms = MillisecondsSince(start);
			const KelvoSpace3D::StageTimes& t = space->stage_times;
			// The time of this frame's callbacks and of their reads of the direct body state, as its
			// timed ones tell it, less what reading the clock adds to each timed stretch (the reads'
			// inside the callback's).
			const kelvo_pit::RigidBodies::Counts after = rigid_bodies.counts();
			const int64_t calls = after.calls - before.calls;
			const int64_t timed = after.timed_calls - before.timed_calls;
			const double scale = timed > 0 ? 1e-6 * (double)calls / (double)timed : 0.0;
			const double read_ns = (double)(after.timed_read_nanoseconds - before.timed_read_nanoseconds) - (double)timed * clock_ns;
			const double inside_ns = (double)(after.timed_nanoseconds - before.timed_nanoseconds) - 2.0 * (double)timed * clock_ns;
			const double read = std::max(0.0, scale * read_ns);
			const double inside = std::max(read, scale * inside_ns);
			frame.push_back(ms);
			engine_step.push_back(t.engine);
			server_part.push_back(ms - t.engine);
			overrides.push_back(t.overrides);
			pre_step.push_back(t.pre_step);
			moves.push_back(t.moves);
			sensors.push_back(t.sensors);
			contacts.push_back(t.contacts);
			flush.push_back(t.body_calls - read);
			reads.push_back(read);
			godot.push_back((double)calls * dispatch + (inside - read));
			other.push_back(ms - (t.overrides + t.pre_step + t.engine + t.moves + t.sensors + t.contacts + t.body_calls));
		}
		engine.step();
		for (int i = 0; i < run; ++i)
		{
			const auto start = std::chrono::steady_clock::now();
			engine.step();
			alone.push_back(MillisecondsSince(start));
		}
	}

	result.ok = true;
	result.frame = Median(frame);
	result.engine = Median(engine_step);
	result.server = Median(server_part);
	result.overrides = Median(overrides);
	result.pre_step = Median(pre_step);
	result.moves = Median(moves);
	result.sensors = Median(sensors);
	result.contacts = Median(contacts);
	result.flush = Median(flush);
	result.reads = Median(reads);
	result.other = Median(other);
	result.godot = Median(godot);
	result.engine_alone = Median(alone);
	result.awake = (int)server->_get_process_info(PhysicsServer3D::INFO_ACTIVE_OBJECTS);
	result.awake_alone = kvWorld_GetAwakeBodyCount(engine.world);

	kelvo_pit::free_server_pit(server, pit);
	host.shutdown();
	return result;
}

bool ParseCount(const char* p_text, int p_low, int p_high, int* r_value)
{
	char* end = nullptr;
	const long value = strtol(p_text, &end, 10);
	if (end == p_text || *end != '\0' || value < p_low || value > p_high)
	{
		return false;
	}
	*r_value = (int)value;
	return true;
}

bool ParseWorkers(const char* p_text, std::vector<int>* r_workers)
{
	r_workers->clear();
	std::string list(p_text);
	size_t from = 0;
	while (from <= list.size())
	{
		const size_t comma = std::min(list.find(',', from), list.size());
		int count = 0;
		if (!ParseCount(list.substr(from, comma - from).c_str(), 1, 32, &count))
		{
			return false;
		}
		r_workers->push_back(count);
		from = comma + 1;
	}
	return !r_workers->empty();
}

void PrintUsage(FILE* p_out)
{
	fprintf(p_out, "usage: bench_godot_frame [--warmup N] [--frames N] [--workers 1,4,8] [--no-callbacks] [--library PATH]\n"
				   "  --warmup N      untimed frames first (default 120: the drop lands in them)\n"
				   "  --frames N      timed frames (default 120)\n"
				   "  --workers LIST  the worker counts, 1 to 32 each (default 1,4,8)\n"
				   "  --no-callbacks  no state-sync callbacks on the rigid bodies\n"
				   "  --library PATH  another build of the extension (default: this build's)\n");
}

// Runs one worker count in a child process, which hands its result back through a pipe.
bool RunInChild(const Options& p_options, int p_workers, Result* r_result)
{
	int fds[2];
	if (pipe(fds) != 0)
	{
		return false;
	}
	fflush(stdout);
	fflush(stderr);
	const pid_t child = fork();
	if (child < 0)
	{
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	if (child == 0)
	{
		close(fds[0]);
		const Result result = Run(p_options, p_workers);
		const bool sent = write(fds[1], &result, sizeof(result)) == (ssize_t)sizeof(result);
		close(fds[1]);
		_exit(sent && result.ok ? 0 : 1);
	}
	close(fds[1]);
	const bool received = read(fds[0], r_result, sizeof(*r_result)) == (ssize_t)sizeof(*r_result);
	close(fds[0]);
	int status = 0;
	waitpid(child, &status, 0);
	return received && r_result->ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
	Options options;
	for (int i = 1; i < argc; ++i)
	{
		const bool has_value = i + 1 < argc;
		if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
		{
			PrintUsage(stdout);
			return 0;
		}
		else if (strcmp(argv[i], "--warmup") == 0 && has_value && ParseCount(argv[i + 1], 0, 100000, &options.warmup))
		{
			++i;
		}
		else if (strcmp(argv[i], "--frames") == 0 && has_value && ParseCount(argv[i + 1], 1, 100000, &options.frames))
		{
			++i;
		}
		else if (strcmp(argv[i], "--workers") == 0 && has_value && ParseWorkers(argv[i + 1], &options.workers))
		{
			++i;
		}
		else if (strcmp(argv[i], "--library") == 0 && has_value)
		{
			options.library = argv[++i];
		}
		else if (strcmp(argv[i], "--no-callbacks") == 0)
		{
			options.callbacks = false;
		}
		else
		{
			fprintf(stderr, "bench_godot_frame: bad argument '%s'\n", argv[i]);
			PrintUsage(stderr);
			return 2;
		}
	}

	double load[3] = { 0.0, 0.0, 0.0 };
	if (FILE* f = fopen("/proc/loadavg", "r"))
	{
		if (fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
		{
			load[0] = load[1] = load[2] = 0.0;
		}
		fclose(f);
	}
	printf("Godot frame of the main job's pit (%d bodies) through the server, %s; %d warm-up + %d timed frames at 60 Hz; "
		   "load average %.2f %.2f %.2f\n\n",
			kelvo_pit::kBodyCount, options.callbacks ? "a state-sync callback on every rigid body" : "no callbacks",
			options.warmup, options.frames, load[0], load[1], load[2]);
	printf("| workers | frame | engine | server | share | overrides | pre-step | moves | sensors | contacts | flush | reads "
		   "| other | godot | share less godot | engine alone | awake | awake alone |\n");
	printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
	int failed = 0;
	for (int workers : options.workers)
	{
		Result r;
		if (!RunInChild(options, workers, &r))
		{
			fprintf(stderr, "bench_godot_frame: the run with %d workers failed\n", workers);
			failed += 1;
			continue;
		}
		printf("| %d | %.3f | %.3f | %.3f | %.1f%% | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.1f%% | %.3f | %d | %d |\n",
				workers, r.frame, r.engine, r.server, r.frame > 0.0 ? 100.0 * r.server / r.frame : 0.0, r.overrides,
				r.pre_step, r.moves, r.sensors, r.contacts, r.flush, r.reads, r.other, r.godot,
				r.frame > 0.0 ? 100.0 * (r.server - r.godot) / r.frame : 0.0, r.engine_alone, r.awake,
				r.awake_alone);
		fflush(stdout);
	}
	return failed == 0 ? 0 : 1;
}
