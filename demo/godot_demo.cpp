// Plays Godot for the Kelvo extension: loads libgodot-kelvo through the host as Godot loads it,
// selects "Kelvo Physics", builds the walled pit of Godot's physics benchmarks through the server's
// calls (a flat height-map floor with a concave mound, box walls, a world boundary beneath) and drops a
// few thousand boxes, spheres, capsules, cylinders and convex polygons into it, then runs Godot's
// physics loop (step, then flush, at 60 Hz). Once per simulated second it prints what a Godot user
// would watch and the frame times, then a summary.
//
//   kelvo_godot_demo [workers] [seconds]
//
// Exit status: 0 when every body stayed in the pit, 1 when one escaped or fell through the floor,
// 2 for bad arguments or a library that would not load.

#include <godot_cpp/classes/physics_server3d_extension.hpp>

#include <kelvo_host/host.hpp>

#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/plane.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

using namespace godot;

static const int kMaxWorkers = 32;
static const int kMaxSeconds = 3600;
static const int kStepsPerSecond = 60;
// The pit: a floor of this half-size, one height-map cell per metre, with walls above the drop.
static const float kPitHalfSize = 12.0f;
static const float kWallHeight = 16.0f;
// Twenty-two by twenty-two columns, six shapes high: 2,904 bodies.
static const int kColumns = 22;
static const int kLayers = 6;

static void PrintUsage(FILE* out)
{
	fprintf(out,
			"usage: kelvo_godot_demo [workers] [seconds]\n"
			"  workers  the project setting physics/kelvo/worker_count, 0 (automatic) to %d (default 4)\n"
			"  seconds  simulated seconds, 1 to %d (default 10)\n"
			"Loads libgodot-kelvo as Godot does, drops %d boxes, spheres, capsules, cylinders and convex\n"
			"polygons into a walled pit through the physics server at %d Hz, prints one line per simulated\n"
			"second with the frame times, then a summary.\n"
			"Exit status: 0 when every body stayed in the pit, 1 when one did not, 2 for bad arguments\n"
			"or a library that would not load.\n",
			kMaxWorkers, kMaxSeconds, kColumns * kColumns * kLayers, kStepsPerSecond);
}

static bool ParseCount(const char* text, long low, long high, int* value)
{
	char* end = nullptr;
	errno = 0;
	long parsed = strtol(text, &end, 10);
	if (end == text || *end != '\0' || errno == ERANGE || parsed < low || parsed > high)
	{
		return false;
	}
	*value = (int)parsed;
	return true;
}

static Transform3D At(float x, float y, float z)
{
	return Transform3D(Basis(), Vector3(x, y, z));
}

// A static body holding one shape at a place.
static RID MakeStatic(PhysicsServer3DExtension* server, const RID& space, const RID& shape, const Vector3& at)
{
	const RID body = server->_body_create();
	server->_body_set_mode(body, PhysicsServer3D::BODY_MODE_STATIC);
	server->_body_add_shape(body, shape, Transform3D(), false);
	server->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM, At(at.x, at.y, at.z));
	server->_body_set_space(body, space);
	return body;
}

// A static box of the given half extents: the walls. Its shape joins `shapes`.
static RID MakeStaticBox(PhysicsServer3DExtension* server, const RID& space, const Vector3& half, const Vector3& at,
		std::vector<RID>& shapes)
{
	const RID shape = server->_box_shape_create();
	shapes.push_back(shape);
	server->_shape_set_data(shape, half);
	return MakeStatic(server, space, shape, at);
}

// The pit's floor: flat height-map ground, one sample per metre, reaching under the walls.
static RID MakeFloor(PhysicsServer3DExtension* server, const RID& space, std::vector<RID>& shapes)
{
	const int samples = 2 * (int)kPitHalfSize + 3;
	PackedFloat32Array heights;
	heights.resize(samples * samples);
	heights.fill(0.0f);
	Dictionary data;
	data["width"] = (int64_t)samples;
	data["depth"] = (int64_t)samples;
	data["heights"] = heights;
	const RID shape = server->_heightmap_shape_create();
	shapes.push_back(shape);
	server->_shape_set_data(shape, data);
	return MakeStatic(server, space, shape, Vector3());
}

// A four-sided mound in the middle of the floor, as triangles whose front faces look outward.
static RID MakeMound(PhysicsServer3DExtension* server, const RID& space, std::vector<RID>& shapes)
{
	const Vector3 apex(0, 1.5f, 0);
	const Vector3 corners[4] = { Vector3(3, 0, 3), Vector3(3, 0, -3), Vector3(-3, 0, -3), Vector3(-3, 0, 3) };
	PackedVector3Array faces;
	for (int i = 0; i < 4; ++i)
	{
		const Vector3 a = corners[i];
		const Vector3 b = corners[(i + 1) % 4];
		// Godot's front faces wind clockwise: (v0 - v2) x (v0 - v1) is their outward normal.
		const Vector3 outward = (apex - b).cross(apex - a);
		const bool keep = outward.dot(0.5f * (a + b)) > 0.0f;
		faces.push_back(apex);
		faces.push_back(keep ? a : b);
		faces.push_back(keep ? b : a);
	}
	const RID shape = server->_concave_polygon_shape_create();
	shapes.push_back(shape);
	server->_shape_set_data(shape, faces);
	return MakeStatic(server, space, shape, Vector3());
}

// Ground beyond the pit, a metre under its floor, for whatever gets out.
static RID MakeGround(PhysicsServer3DExtension* server, const RID& space, std::vector<RID>& shapes)
{
	const RID shape = server->_world_boundary_shape_create();
	shapes.push_back(shape);
	server->_shape_set_data(shape, Plane(Vector3(0, 1, 0), -1.0f));
	return MakeStatic(server, space, shape, Vector3());
}

struct Frame
{
	int awake = 0;
	int asleep = 0;
	float lowest = 0.0f;
	float highest = 0.0f;
	int escaped = 0;
};

// What a Godot user sees of the bodies: whether each sleeps, and where it is.
static Frame Look(PhysicsServer3DExtension* server, const std::vector<RID>& bodies)
{
	Frame frame;
	frame.lowest = INFINITY;
	frame.highest = -INFINITY;
	for (const RID& body : bodies)
	{
		const bool sleeping = server->_body_get_state(body, PhysicsServer3D::BODY_STATE_SLEEPING);
		(sleeping ? frame.asleep : frame.awake) += 1;
		const Transform3D transform = server->_body_get_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM);
		const Vector3 p = transform.origin;
		frame.lowest = std::min(frame.lowest, p.y);
		frame.highest = std::max(frame.highest, p.y);
		// Centres sit at least a radius above the floor's top face and inside the walls.
		if (!(p.y > 0.0f) || std::fabs(p.x) > kPitHalfSize || std::fabs(p.z) > kPitHalfSize)
		{
			frame.escaped += 1;
		}
	}
	return frame;
}

int main(int argc, char** argv)
{
	for (int i = 1; i < argc; ++i)
	{
		if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
		{
			PrintUsage(stdout);
			return 0;
		}
	}
	if (argc > 3)
	{
		fprintf(stderr, "kelvo_godot_demo: at most two arguments, workers and seconds\n");
		fprintf(stderr, "usage: kelvo_godot_demo [workers] [seconds]; kelvo_godot_demo --help says more\n");
		return 2;
	}
	int workers = 4;
	int seconds = 10;
	if (argc > 1 && !ParseCount(argv[1], 0, kMaxWorkers, &workers))
	{
		fprintf(stderr, "kelvo_godot_demo: workers must be a whole number from 0 (automatic) to %d, not '%s'\n",
				kMaxWorkers, argv[1]);
		return 2;
	}
	if (argc > 2 && !ParseCount(argv[2], 1, kMaxSeconds, &seconds))
	{
		fprintf(stderr, "kelvo_godot_demo: seconds must be a whole number from 1 to %d, not '%s'\n", kMaxSeconds, argv[2]);
		return 2;
	}

	// Godot's start-up: project settings first, then the extension, then the selected server.
	kelvo_host::Options options;
	options.library_path = KELVO_EXTENSION_PATH;
	options.echo = true;
	kelvo_host::Host host(options);
	host.set_setting("physics/kelvo/worker_count", (int64_t)workers);
	if (!host.start())
	{
		fprintf(stderr, "kelvo_godot_demo: %s\n", host.load_error().c_str());
		return 2;
	}
	PhysicsServer3DExtension* server = host.create_server("Kelvo Physics");
	if (server == nullptr)
	{
		fprintf(stderr, "kelvo_godot_demo: the extension registered no \"Kelvo Physics\" server\n");
		host.shutdown();
		return 2;
	}
	host.init_server();

	// The scene: the walled pit, then columns of every dynamic shape kind above it.
	const RID space = server->_space_create();
	server->_space_set_active(space, true);
	std::vector<RID> statics;
	std::vector<RID> shapes;
	statics.push_back(MakeFloor(server, space, shapes));
	statics.push_back(MakeMound(server, space, shapes));
	statics.push_back(MakeGround(server, space, shapes));
	const float wallAt = kPitHalfSize + 0.5f;
	const Vector3 alongX(kPitHalfSize + 1.0f, kWallHeight / 2.0f, 0.5f);
	const Vector3 alongZ(0.5f, kWallHeight / 2.0f, kPitHalfSize + 1.0f);
	statics.push_back(MakeStaticBox(server, space, alongX, Vector3(0, kWallHeight / 2.0f, wallAt), shapes));
	statics.push_back(MakeStaticBox(server, space, alongX, Vector3(0, kWallHeight / 2.0f, -wallAt), shapes));
	statics.push_back(MakeStaticBox(server, space, alongZ, Vector3(wallAt, kWallHeight / 2.0f, 0), shapes));
	statics.push_back(MakeStaticBox(server, space, alongZ, Vector3(-wallAt, kWallHeight / 2.0f, 0), shapes));

	const RID box = server->_box_shape_create();
	server->_shape_set_data(box, Vector3(0.35f, 0.35f, 0.35f));
	const RID sphere = server->_sphere_shape_create();
	server->_shape_set_data(sphere, 0.4);
	const RID capsule = server->_capsule_shape_create();
	Dictionary capsuleData;
	capsuleData["radius"] = 0.3;
	capsuleData["height"] = 1.2;
	server->_shape_set_data(capsule, capsuleData);
	const RID cylinder = server->_cylinder_shape_create();
	Dictionary cylinderData;
	cylinderData["radius"] = 0.35;
	cylinderData["height"] = 0.8;
	server->_shape_set_data(cylinder, cylinderData);
	// A gem: an octahedron a little flatter than it is wide.
	const RID convex = server->_convex_polygon_shape_create();
	PackedVector3Array gem;
	for (const Vector3& point : { Vector3(0.45f, 0, 0), Vector3(-0.45f, 0, 0), Vector3(0, 0.35f, 0), Vector3(0, -0.35f, 0),
				 Vector3(0, 0, 0.45f), Vector3(0, 0, -0.45f) })
	{
		gem.push_back(point);
	}
	server->_shape_set_data(convex, gem);
	const RID kinds[] = { box, sphere, capsule, cylinder, convex };
	const int kindCount = (int)std::size(kinds);
	shapes.insert(shapes.end(), std::begin(kinds), std::end(kinds));

	std::vector<RID> bodies;
	const float spacing = 1.0f;
	const float first = -0.5f * spacing * (float)(kColumns - 1);
	for (int layer = 0; layer < kLayers; ++layer)
	{
		for (int i = 0; i < kColumns; ++i)
		{
			for (int k = 0; k < kColumns; ++k)
			{
				const RID body = server->_body_create();
				const int n = (int)bodies.size();
				server->_body_add_shape(body, kinds[n % kindCount], Transform3D(), false);
				// A slight stagger per layer so the columns topple instead of stacking.
				const float x = first + spacing * (float)i + 0.1f * (float)layer;
				const float z = first + spacing * (float)k - 0.1f * (float)layer;
				server->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM, At(x, 3.0f + 1.6f * (float)layer, z));
				server->_body_set_space(body, space);
				bodies.push_back(body);
			}
		}
	}

	printf("kelvo godot demo: \"Kelvo Physics\" through the host, worker_count %d, %zu bodies in a walled pit, %d s at %d Hz\n",
			workers, bodies.size(), seconds, kStepsPerSecond);
	printf("one line per simulated second, as a Godot user would watch it; ms: wall-clock time of the frames\n");
	printf("%6s %7s %7s %9s %8s %9s %10s %8s %9s\n", "time", "awake", "asleep", "objects", "pairs", "islands",
			"lowest y", "mean ms", "worst ms");
	const double dt = 1.0 / (double)kStepsPerSecond;
	double firstFrameMs = 0.0;
	double totalMs = 0.0;
	int escapedEver = 0;
	int allAsleepAt = 0;
	Frame frame;
	for (int second = 1; second <= seconds; ++second)
	{
		double worst = 0.0;
		double sum = 0.0;
		for (int s = 0; s < kStepsPerSecond; ++s)
		{
			const auto start = std::chrono::steady_clock::now();
			host.physics_frame(dt);
			const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
			if (second == 1 && s == 0)
			{
				// The first frame finds every pair; it is reported on its own.
				firstFrameMs = ms;
				continue;
			}
			sum += ms;
			totalMs += ms;
			worst = std::max(worst, ms);
		}
		frame = Look(server, bodies);
		escapedEver = std::max(escapedEver, frame.escaped);
		if (frame.awake == 0 && allAsleepAt == 0)
		{
			allAsleepAt = second;
		}
		const int framesCounted = second == 1 ? kStepsPerSecond - 1 : kStepsPerSecond;
		printf("%4d s %7d %7d %9d %8d %9d %8.2f m %8.2f %9.2f\n", second, frame.awake, frame.asleep,
				server->_get_process_info(PhysicsServer3D::INFO_ACTIVE_OBJECTS),
				server->_get_process_info(PhysicsServer3D::INFO_COLLISION_PAIRS),
				server->_get_process_info(PhysicsServer3D::INFO_ISLAND_COUNT), frame.lowest, sum / framesCounted, worst);
	}

	const int frames = seconds * kStepsPerSecond;
	printf("summary: %d frames, first frame %.2f ms, then %.2f ms a frame on average\n", frames, firstFrameMs,
			frames > 1 ? totalMs / (frames - 1) : 0.0);
	// The bodies have no damping or sleep settings of their own: Godot's defaults decide.
	printf("summary: %d of %zu bodies asleep after %d s on Godot's default damping and sleep settings, highest at %.2f m\n",
			frame.asleep, bodies.size(), seconds, frame.highest);
	if (allAsleepAt > 0)
	{
		printf("summary: every body asleep from second %d on\n", allAsleepAt);
	}
	else
	{
		printf("summary: not every body asleep yet (rolling spheres and capsules settle last)\n");
	}

	for (const RID& body : bodies)
	{
		server->_free_rid(body);
	}
	for (const RID& body : statics)
	{
		server->_free_rid(body);
	}
	for (const RID& shape : shapes)
	{
		server->_free_rid(shape);
	}
	server->_free_rid(space);
	host.shutdown();

	if (escapedEver > 0)
	{
		printf("%d bodies left the pit or sank through the floor\n", escapedEver);
		return 1;
	}
	printf("every body stayed in the pit\n");
	return 0;
}
