// Test helper: the system names of this process's threads, read from /proc.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Reads one name per thread entry and sorts them, keeping duplicates so callers can count threads;
// the result is empty when the directory can't be opened.
static inline std::vector<std::string> ReadThreadNames()
{
	std::vector<std::string> names;
	DIR* dir = opendir("/proc/self/task");
	if (dir == nullptr)
	{
		return names;
	}
	while (dirent* entry = readdir(dir))
	{
		if (entry->d_name[0] == '.')
		{
			continue;
		}
		std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
		FILE* file = fopen(path.c_str(), "r");
		// A thread may exit between the directory read and this open, so its entry is skipped.
		if (file == nullptr)
		{
			continue;
		}
		char buffer[64] = {};
		if (fgets(buffer, sizeof(buffer), file) != nullptr)
		{
			std::string name = buffer;
			while (!name.empty() && name.back() == '\n')
			{
				name.pop_back();
			}
			names.push_back(name);
		}
		fclose(file);
	}
	closedir(dir);
	std::sort(names.begin(), names.end());
	return names;
}

// The sorted names that start with the given prefix.
static inline std::vector<std::string> ThreadNamesWithPrefix(const std::string& prefix)
{
	std::vector<std::string> matching;
	for (const std::string& name : ReadThreadNames())
	{
		// A name shorter than the prefix compares unequal, so "ab" doesn't match "abc"; an empty
		// prefix matches every name.
		if (name.compare(0, prefix.size(), prefix) == 0)
		{
			matching.push_back(name);
		}
	}
	return matching;
}
