// Steps the base-20 box pyramid and a rain of mixed shapes at 60 Hz with four substeps, as Godot
// drives a space, and prints once per simulated second how many bodies are awake and asleep, the
// contacts and the step time, then a summary.
//
//   kelvo_demo [workers] [seconds]

#include "kelvo/hull.h"
#include "kelvo/kelvo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

static kvBodyId MakeBody(kvWorldId worldId, kvBodyType type, kvVec3 position)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = type;
	def.position = position;
	return kvCreateBody(worldId, &def);
}

int main(int argc, char** argv)
{
	int workers = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
	int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
	const int stepsPerSecond = 60;
	const float dt = 1.0f / (float)stepsPerSecond;

	kvWorldDef worldDef = kvDefaultWorldDef();
	worldDef.workerCount = workers;
	worldDef.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
	kvWorldId worldId = kvCreateWorld(&worldDef);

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
	kvBodyId top = bodies.back();
	kvVec3 topStart = kvBody_GetPosition(top);

	// The rain: one shape every few steps during the first five seconds, beside the pyramid.
	kvBoxHull brick = kvMakeBoxHull(0.4f, 0.2f, 0.3f);
	int rainCount = 0;
	double totalMs = 0.0, worstMs = 0.0;
	std::vector<float> stepTimes;
	printf("kelvo demo: %d workers, pyramid of %zu boxes, %d s\n", workers, bodies.size(), seconds);
	printf("%6s %8s %8s %9s %10s %10s\n", "time", "awake", "asleep", "contacts", "step ms", "worst ms");
	for (int second = 1; second <= seconds; ++second)
	{
		double secondWorst = 0.0, secondTotal = 0.0;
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
			stepTimes.push_back(ms);
			secondTotal += ms;
			secondWorst = std::max(secondWorst, (double)ms);
		}
		int awake = 0;
		for (kvBodyId body : bodies)
		{
			awake += kvBody_IsAwake(body) ? 1 : 0;
		}
		kvCounters counters = kvWorld_GetCounters(worldId);
		printf("%5ds %8d %8d %9d %10.3f %10.3f\n", second, awake, (int)bodies.size() - awake, counters.contactCount,
			   secondTotal / stepsPerSecond, secondWorst);
		totalMs += secondTotal;
		worstMs = std::max(worstMs, secondWorst);
	}

	std::sort(stepTimes.begin(), stepTimes.end());
	kvVec3 topEnd = kvBody_GetPosition(top);
	float dx = topEnd.x - topStart.x, dy = topEnd.y - topStart.y, dz = topEnd.z - topStart.z;
	printf("summary: %zu bodies (%d rained), %zu steps, mean %.3f ms, median %.3f ms, p95 %.3f ms, worst %.3f ms\n",
		   bodies.size(), rainCount, stepTimes.size(), totalMs / (double)stepTimes.size(), stepTimes[stepTimes.size() / 2],
		   stepTimes[stepTimes.size() * 95 / 100], worstMs);
	printf("summary: pyramid top moved %.4f m (x %.4f, y %.4f, z %.4f)\n", sqrtf(dx * dx + dy * dy + dz * dz), dx, dy, dz);
	kvDestroyWorld(worldId);
	return 0;
}
