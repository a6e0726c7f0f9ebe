/*
 * Takes the smaller of two limits: the CPU count of the affinity mask and the tightest cgroup
 * quota found while climbing from the process's group to the root. A quota that cannot be read or
 * parsed counts as no limit. Both limits are clamped to at least 1 before they are compared.
 */
#include "common/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace davrel::cpus {

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so the end check is what refuses
  // "12x".
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::size_t affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The smallest quota of the process's cgroup v2 and its ancestors.
std::optional<std::size_t> cgroup_quota() {
  std::string path;
  std::istringstream lines(read_all("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::")) path = line.substr(3);
  // The climb below relies on the leading slash: without one, rfind would find nothing and path
  // would never shrink to "/".
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::optional<std::size_t> least;
  for (;;) {
    auto q = quota_of(read_all("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max"));
    if (q) least = least ? std::min(*least, *q) : *q;
    if (path == "/") break;
    auto slash = path.rfind('/');
    // "/a/b" becomes "/a", then "/", whose own cpu.max is read before the loop ends.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return least;
}

}  // namespace

std::optional<std::size_t> quota_of(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = number(cpu_max.substr(0, space));  // "max" is no number: unlimited
  auto period = number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  // Adding period - 1 rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

std::size_t usable() {
  std::size_t n = affinity();
  if (auto q = cgroup_quota()) n = std::min(n, *q);
  return std::max<std::size_t>(1, n);
}

}  // namespace davrel::cpus
