// Cost of a parallel-for through the built-in scheduler: an empty one (pure overhead) and a sum.
// Internal headers: the scheduler and parallel-for measured have no public API.
#include "core/parallel_for.h"
#include "core/scheduler.h"
#include "world/world.h"

#include <benchmark/benchmark.h>

#include <vector>

static void* RunAtOnce(kvTaskCallback* task, void* taskContext, void*, const char*)
{
	task(taskContext);
	return nullptr;
}

static void FinishNothing(void*, void*)
{
}

// A world's task members as a world with this many workers sets them up.
struct TaskWorld
{
	explicit TaskWorld(int32_t workerCount)
	{
		world = kvWorld();
		world.workerCount = workerCount;
		if (workerCount > 1)
		{
			scheduler = kvCreateScheduler(workerCount);
			world.enqueueTaskFcn = kvSchedulerEnqueueTask;
			world.finishTaskFcn = kvSchedulerFinishTask;
			world.userTaskContext = scheduler;
		}
		else
		{
			world.enqueueTaskFcn = RunAtOnce;
			world.finishTaskFcn = FinishNothing;
		}
	}
	~TaskWorld()
	{
		if (scheduler != nullptr)
		{
			kvDestroyScheduler(scheduler);
		}
	}
	// What each world step does before its first task.
	void BeginStep()
	{
		world.taskCount = 0;
		if (scheduler != nullptr)
		{
			kvResetScheduler(scheduler);
		}
	}
	kvWorld world;
	kvScheduler* scheduler = nullptr;
};

static void EmptyRange(int32_t, int32_t, uint32_t, void*)
{
}

static void BM_EmptyParallelFor(benchmark::State& state)
{
	TaskWorld tasks((int32_t)state.range(0));
	for (auto _ : state)
	{
		tasks.BeginStep();
		kvParallelFor(&tasks.world, EmptyRange, 1024, 16, nullptr, "empty");
	}
}
BENCHMARK(BM_EmptyParallelFor)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

struct SumContext
{
	const float* values;
	// One line of cache per worker so that partial sums do not share lines.
	struct alignas(64) Partial
	{
		double sum;
	} partial[32];
};

static void SumRange(int32_t startIndex, int32_t endIndex, uint32_t workerIndex, void* context)
{
	SumContext* sum = (SumContext*)context;
	double s = 0.0;
	for (int32_t i = startIndex; i < endIndex; ++i)
	{
		s += sum->values[i];
	}
	sum->partial[workerIndex].sum += s;
}

static void BM_ParallelSum(benchmark::State& state)
{
	const int32_t itemCount = 1 << 20;
	std::vector<float> values((size_t)itemCount);
	for (int32_t i = 0; i < itemCount; ++i)
	{
		values[(size_t)i] = (float)(i % 1000) * 0.001f;
	}

	TaskWorld tasks((int32_t)state.range(0));
	double total = 0.0;
	for (auto _ : state)
	{
		tasks.BeginStep();
		SumContext context = {};
		context.values = values.data();
		kvParallelFor(&tasks.world, SumRange, itemCount, 1024, &context, "sum");
		// Merged in worker order so the total is the same whatever the timing.
		total = 0.0;
		for (const SumContext::Partial& p : context.partial)
		{
			total += p.sum;
		}
		benchmark::DoNotOptimize(total);
	}
	state.SetItemsProcessed(state.iterations() * itemCount);
}
BENCHMARK(BM_ParallelSum)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
