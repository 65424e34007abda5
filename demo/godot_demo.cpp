// Plays Godot for the Kelvo extension: loads libgodot-kelvo through the host as Godot loads it,
// selects "Kelvo Physics", builds the walled pit of Godot's physics benchmarks through the server's
// calls (a flat height-map floor with a concave mound, box walls, a world boundary beneath) and drops a
// few thousand boxes, spheres, capsules, cylinders and convex polygons into it, each with the
// state-sync callback RigidBody3D gives its body, then runs Godot's physics loop (step, then flush,
// at 60 Hz). Once per simulated second it prints what a Godot user would watch and the frame times,
// then a summary.
//
//   kelvo_godot_demo [workers] [seconds]
//
// Exit status: 0 when every body stayed in the pit, 1 when one escaped or fell through the floor,
// 2 for bad arguments or a library that would not load.

#include "godot_pit_scene.h"

#include <godot_cpp/classes/physics_server3d_extension.hpp>

#include <kelvo_host/host.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace godot;

static const int kMaxWorkers = 32;
static const int kMaxSeconds = 3600;
static const int kStepsPerSecond = 60;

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
			kMaxWorkers, kMaxSeconds, kelvo_pit::kBodyCount, kStepsPerSecond);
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
		if (!(p.y > 0.0f) || std::fabs(p.x) > kelvo_pit::kPitHalfSize || std::fabs(p.z) > kelvo_pit::kPitHalfSize)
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

	// The scene: the walled pit, then columns of every dynamic shape kind above it, each body with
	// the state-sync callback RigidBody3D gives it.
	kelvo_pit::RigidBodies rigid_bodies(host);
	const kelvo_pit::ServerPit pit = kelvo_pit::build_server_pit(server, &rigid_bodies);
	const std::vector<RID>& bodies = pit.bodies;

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

	kelvo_pit::free_server_pit(server, pit);
	host.shutdown();

	if (escapedEver > 0)
	{
		printf("%d bodies left the pit or sank through the floor\n", escapedEver);
		return 1;
	}
	printf("every body stayed in the pit\n");
	return 0;
}
