/*
 * Reads and raises the soft descriptor limit, counts open descriptors and divides a limit between
 * spool files, reserved needs and connections. The functions share no state: the budget is plain
 * arithmetic on the limit and needs its caller passes in.
 */
#include "app/descriptors.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace davrel::app {

namespace {

// Clamps to the largest size_t, so an unlimited or oversized value is not cut down to a small one.
std::size_t as_count(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

DescriptorLimit raise_descriptor_limit() {
  DescriptorLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  out.soft_before = out.soft = as_count(lim.rlim_cur);
  out.hard = as_count(lim.rlim_max);
  if (lim.rlim_cur == lim.rlim_max) return out;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  // Linux refuses more than fs.nr_open even when the hard limit is
  // unlimited; the soft limit then stays where it was.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  out.soft = out.hard;
  return out;
}

// Gives 0 when the limit cannot be read, which descriptor_budget turns into 0 connections.
std::size_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return as_count(lim.rlim_cur);
}

std::optional<std::size_t> open_descriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  // The directory's own descriptor is listed while it is read.
  return n == 0 ? 0 : n - 1;
}

std::size_t spool_files_for(std::size_t limit) { return limit / 4; }

DescriptorBudget descriptor_budget(std::size_t limit, const DescriptorNeeds& needs) {
  DescriptorBudget b;
  b.limit = limit;
  b.spool_files = spool_files_for(limit);
  b.reserved = needs.in_use + needs.database_pool + needs.clients + needs.slack;
  const auto taken = b.reserved + b.spool_files;
  // Comparing first keeps the unsigned subtraction from wrapping. A limit of 1024 with 100
  // reserved leaves 1024 - (100 + 256) = 668; a limit of 100 with 90 reserved has 115 taken and
  // leaves 0.
  b.connections = taken < limit ? limit - taken : 0;
  return b;
}

}  // namespace davrel::app
