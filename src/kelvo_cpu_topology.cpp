#include "kelvo_cpu_topology.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

// Linux builds hold at most 8192 processors; a longer range is a corrupt file, not a machine.
static const int64_t kMaxRangeLength = 8192;
// Processor numbers probed for sibling lists; the first missing one ends the probe.
static const int kMaxProcessors = 1024;
// Longest line read from a sysfs file, newline included.
static const int kLineBytes = 256;

int64_t kelvo_count_cpu_list(const char* line)
{
	if (line == nullptr)
	{
		return 0;
	}
	int64_t count = 0;
	const char* cursor = line;
	for (;;)
	{
		char* end = nullptr;
		const long long first = strtoll(cursor, &end, 10);
		if (end == cursor)
		{
			break;
		}
		long long last = first;
		cursor = end;
		bool wellFormed = true;
		if (*cursor == '-')
		{
			const char* second = cursor + 1;
			last = strtoll(second, &end, 10);
			wellFormed = end != second;
			cursor = end;
		}
		// The difference is taken only between numbers already known to be in order and bounded.
		if (wellFormed && first >= 0 && last >= first && last - first < kMaxRangeLength)
		{
			count += (int64_t)(last - first) + 1;
		}
		if (!wellFormed || cursor[0] != ',' || cursor[1] == '\0')
		{
			break;
		}
		cursor += 1;
	}
	return count;
}

// One line of a small sysfs file into `line` (kLineBytes, zeroed first); false when it cannot be read.
static bool ReadLine(const char* path, char* line)
{
	FILE* file = fopen(path, "r");
	if (file == nullptr)
	{
		return false;
	}
	memset(line, 0, kLineBytes);
	const bool read = fgets(line, kLineBytes, file) != nullptr;
	fclose(file);
	return read;
}

int kelvo_detect_core_count(const char* sysfs_root)
{
	const char* root = sysfs_root != nullptr ? sysfs_root : "/sys";
	char path[512];
	char line[kLineBytes];

	// Hybrid processors list their performance cores; threads of efficiency cores only slow a step.
	int written = snprintf(path, sizeof(path), "%s/devices/cpu_core/cpus", root);
	if (written > 0 && written < (int)sizeof(path) && ReadLine(path, line) && line[0] != '\0')
	{
		const int64_t performance = kelvo_count_cpu_list(line);
		if (performance > 0)
		{
			return performance > kMaxProcessors ? kMaxProcessors : (int)performance;
		}
	}

	// Hyper-threads of one core share one sibling list, so distinct lists count physical cores.
	std::set<std::string> siblingLists;
	for (int cpu = 0; cpu < kMaxProcessors; ++cpu)
	{
		written = snprintf(path, sizeof(path), "%s/devices/system/cpu/cpu%d/topology/thread_siblings_list", root, cpu);
		if (written <= 0 || written >= (int)sizeof(path))
		{
			break;
		}
		FILE* file = fopen(path, "r");
		if (file == nullptr)
		{
			break;
		}
		memset(line, 0, sizeof(line));
		if (fgets(line, sizeof(line), file) != nullptr)
		{
			siblingLists.insert(line);
		}
		fclose(file);
	}
	return (int)siblingLists.size();
}
