// Steps the base-20 box pyramid and a rain of mixed shapes at 60 Hz with four substeps, as Godot
// drives a space, and prints once per simulated second how many bodies are awake and asleep, the
// contacts and the step time, then a summary and whether the pyramid stood.
//
//   kelvo_demo [workers] [seconds]
//
// Exit status: 0 when the pyramid stood, 1 when it did not, 2 for bad arguments.

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The engine's scheduler holds 1 to 32 workers; a world asked for more gets 32.
static const int kMaxWorkers = 32;
// An hour of simulated time is already minutes of wall-clock time.
static const int kMaxSeconds = 3600;

static void PrintUsage(FILE* out)
{
	fprintf(out,
			"usage: kelvo_demo [workers] [seconds]\n"
			"  workers  worker threads stepping the world, 1 to %d (default 4)\n"
			"  seconds  simulated seconds, 1 to %d (default 10)\n"
			"Steps the base-20 box pyramid (2,870 boxes) and a rain of spheres, capsules and hulls at 60 Hz\n"
			"with four substeps, prints one line per simulated second, then whether the pyramid stood.\n"
			"Exit status: 0 when the pyramid stood, 1 when it did not, 2 for bad arguments.\n",
			kMaxWorkers, kMaxSeconds);
}

// A whole decimal number within [low, high], nothing after it.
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

static kvBodyId MakeBody(kvWorldId worldId, kvBodyType type, kvVec3 position)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	return kvCreateBody(worldId, &def);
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
		fprintf(stderr, "kelvo_demo: at most two arguments, workers and seconds\n");
		fprintf(stderr, "usage: kelvo_demo [workers] [seconds]; kelvo_demo --help says more\n");
		return 2;
	}
	int workers = 4;
	int seconds = 10;
	if (argc > 1 && ParseCount(argv[1], 1, kMaxWorkers, &workers) == false)
	{
		fprintf(stderr, "kelvo_demo: workers must be a whole number from 1 to %d (the engine's limit), not '%s'\n",
				kMaxWorkers, argv[1]);
		fprintf(stderr, "usage: kelvo_demo [workers] [seconds]; kelvo_demo --help says more\n");
		return 2;
	}
	if (argc > 2 && ParseCount(argv[2], 1, kMaxSeconds, &seconds) == false)
	{
		fprintf(stderr, "kelvo_demo: seconds must be a whole number from 1 to %d, not '%s'\n", kMaxSeconds, argv[2]);
		fprintf(stderr, "usage: kelvo_demo [workers] [seconds]; kelvo_demo --help says more\n");
		return 2;
	}
	const int stepsPerSecond = 60;
	const float dt = 1.0f / (float)stepsPerSecond;

	kvWorldDef worldDef = kvDefaultWorldDef();
	worldDef.workerCount = workers;
	worldDef.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
	kvWorldId worldId = kvCreateWorld(&worldDef);
	if (kvWorld_IsValid(worldId) == false)
	{
		fprintf(stderr, "kelvo_demo: the engine refused the world\n");
		return 2;
	}
	if (kvWorld_GetWorkerCount(worldId) != workers)
	{
		fprintf(stderr, "kelvo_demo: asked for %d workers, the engine runs %d\n", workers,
				kvWorld_GetWorkerCount(worldId));
		kvDestroyWorld(worldId);
		return 2;
	}

	kvBodyId ground = MakeBody(worldId, kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(60.0f, 0.5f, 60.0f);
	kvShapeDef shapeDef = kvDefaultShapeDef();
	kvCreateHullShape(ground, &shapeDef, &slab.base);

	std::vector<kvBodyId> bodies;
	const int base = 20;
	kvBoxHull cube = kvMakeCubeHull(0.5f);
	for (int layer = 0; layer < base; ++layer)
	{
		int n = base - layer;
		float offset = -0.5f * (float)(n - 1);
		for (int i = 0; i < n; ++i)
		{
			for (int k = 0; k < n; ++k)
			{
				kvBodyId box = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ offset + i, 0.5f + layer, offset + k });
				kvCreateHullShape(box, &shapeDef, &cube.base);
				bodies.push_back(box);
			}
		}
	}
	const size_t pyramidCount = bodies.size();
	kvBodyId top = bodies.back();
	kvVec3 topStart = kvBody_GetPosition(top);

	// The rain: one shape every few steps during the first five seconds, beside the pyramid.
	kvBoxHull brick = kvMakeBoxHull(0.4f, 0.2f, 0.3f);
	int rainCount = 0;
	// The first step finds every pair of the pyramid and builds its manifolds: a one-off cost kept
	// apart from the steady-state figures.
	float firstStepMs = 0.0f;
	int firstStepContacts = 0;
	std::vector<float> stepTimes;
	printf("kelvo demo: %d worker%s, pyramid of %zu boxes, %d s at %d Hz with 4 substeps\n", workers,
		   workers == 1 ? "" : "s", pyramidCount, seconds, stepsPerSecond);
	printf("one line per simulated second; mean and worst ms: wall-clock time of that second's steps\n"
		   "(the first step, which creates the contacts, is reported on its own at the end)\n");
	printf("%6s %8s %8s %9s %10s %10s\n", "time", "awake", "asleep", "contacts", "mean ms", "worst ms");
	for (int second = 1; second <= seconds; ++second)
	{
		double secondWorst = 0.0, secondTotal = 0.0;
		int secondSteps = 0;
		for (int s = 0; s < stepsPerSecond; ++s)
		{
			int step = (second - 1) * stepsPerSecond + s;
			if (step < 5 * stepsPerSecond && step % 2 == 0)
			{
				float x = 14.0f + (float)(rainCount % 7) * 1.3f;
				float z = -6.0f + (float)((rainCount / 7) % 9) * 1.5f;
				kvBodyId body = MakeBody(worldId, kvBodyType_dynamic, kvVec3{ x, 12.0f, z });
				switch (rainCount % 4)
				{
					case 0:
					{
						kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.4f };
						kvCreateSphereShape(body, &shapeDef, &sphere);
						break;
					}
					case 1:
					{
						kvCapsule capsule = { kvVec3{ -0.3f, 0.0f, 0.0f }, kvVec3{ 0.3f, 0.0f, 0.0f }, 0.25f };
						kvCreateCapsuleShape(body, &shapeDef, &capsule);
						break;
					}
					case 2:
						kvCreateHullShape(body, &shapeDef, &brick.base);
						break;
					default:
						kvCreateHullShape(body, &shapeDef, &cube.base);
						break;
				}
				bodies.push_back(body);
				rainCount += 1;
			}
			kvWorld_Step(worldId, dt, 4);
			float ms = kvWorld_GetProfile(worldId).step;
			if (step == 0)
			{
				firstStepMs = ms;
				firstStepContacts = kvWorld_GetCounters(worldId).contactCount;
				continue;
			}
			stepTimes.push_back(ms);
			secondTotal += ms;
			secondSteps += 1;
			secondWorst = std::max(secondWorst, (double)ms);
		}
		int awake = 0;
		for (kvBodyId body : bodies)
		{
			awake += kvBody_IsAwake(body) ? 1 : 0;
		}
		kvCounters counters = kvWorld_GetCounters(worldId);
		printf("%5ds %8d %8d %9d %10.3f %10.3f\n", second, awake, (int)bodies.size() - awake, counters.contactCount,
			   secondTotal / secondSteps, secondWorst);
	}

	double steadyTotal = 0.0;
	for (float ms : stepTimes)
	{
		steadyTotal += ms;
	}
	std::sort(stepTimes.begin(), stepTimes.end());
	size_t steadyCount = stepTimes.size();
	printf("first step: %.3f ms, creating %d contacts\n", firstStepMs, firstStepContacts);
	printf("steady state: %zu steps, mean %.3f ms, median %.3f ms, p95 %.3f ms, worst %.3f ms\n", steadyCount,
		   steadyTotal / (double)steadyCount, stepTimes[steadyCount / 2], stepTimes[steadyCount * 95 / 100],
		   stepTimes.back());
	printf("bodies: %zu (%zu in the pyramid, %d rained)\n", bodies.size(), pyramidCount, rainCount);

	// The verdict. Below the top box are 20 resting contacts (19 box on box, one on the ground),
	// each allowed to overlap by the linear slop, so settling alone moves it by at most 20 slops
	// (0.1 m, a tenth of a box); a pyramid that slides, bulges or loses a box moves it by far more.
	// The bottom layer rests with its centres half a box above the ground, less one slop at most.
	const float slop = KV_LINEAR_SLOP;
	const float halfBox = 0.5f;
	const float allowance = (float)base * slop;
	kvVec3 topEnd = kvBody_GetPosition(top);
	float dx = topEnd.x - topStart.x, dy = topEnd.y - topStart.y, dz = topEnd.z - topStart.z;
	float drift = sqrtf(dx * dx + dy * dy + dz * dz);
	float lowest = topEnd.y;
	for (size_t i = 0; i < pyramidCount; ++i)
	{
		lowest = std::min(lowest, kvBody_GetPosition(bodies[i]).y);
	}
	bool topHeld = std::isfinite(drift) && drift <= allowance;
	bool baseHeld = std::isfinite(lowest) && lowest >= halfBox - slop;
	bool stood = topHeld && baseHeld;
	const char* verdict = stood ? "stood" : (topHeld ? "sank" : "did not stand");
	printf("the pyramid %s: top box moved %.4f m, %s the %.3f m allowance; lowest box centre %.4f m up, %s %.3f m\n",
		   verdict, drift, topHeld ? "within" : "beyond", allowance, lowest, baseHeld ? "at least" : "below",
		   halfBox - slop);
	printf("  (top box moved x %.4f, y %.4f, z %.4f; %d resting contacts below it may each overlap by the %.0f mm slop)\n",
		   dx, dy, dz, base, 1000.0f * slop);
	kvDestroyWorld(worldId);
	return stood ? 0 : 1;
}
