#pragma once

#include <cstdint>

// Counts the processors a Linux cpu list names ("0-7,16-23\n" names 16). Items that name no
// processor (negative numbers, reversed or implausibly long ranges) count nothing.
int64_t kelvo_count_cpu_list(const char* line);

// The processor count the automatic worker count starts from: the performance cores of a hybrid
// processor, else the physical cores, read from the sysfs tree under `sysfs_root` ("/sys" when null).
// 0 when neither can be read.
int kelvo_detect_core_count(const char* sysfs_root);
