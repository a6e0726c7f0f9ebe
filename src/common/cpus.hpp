#pragma once
// How many CPUs this process may run on: the CPUs of its affinity mask
// (taskset, a container's cpuset), capped by its cgroup's CPU quota
// (cgroup v2 cpu.max, its own and every ancestor's), rounded up. A process
// pinned to 2 of a machine's 8 cores, or given a quota of 2 CPUs, gets 2.
#include <cstddef>
#include <optional>
#include <string_view>

namespace davrel::cpus {

// At least 1. Reads the calling thread's affinity, and /proc and
// /sys/fs/cgroup (a missing file means no quota).
std::size_t usable();

// The quota of one cpu.max file ("max 100000", "150000 100000") in CPUs,
// rounded up; nullopt when unlimited or unreadable.
std::optional<std::size_t> quota_of(std::string_view cpu_max);

}  // namespace davrel::cpus
