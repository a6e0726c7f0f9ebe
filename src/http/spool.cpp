#include "http/spool.hpp"

#include "common/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdlib.h>
#include <unistd.h>

namespace davrel::http {

namespace {

std::int64_t ticks(Spool::Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Spool::File::~File() {
  ::close(fd_);
  spool_->give_back(*tenant_, size_, sent_);
}

Result<std::shared_ptr<Spool>, std::string> Spool::open(SpoolOptions options) {
  auto spool = std::shared_ptr<Spool>(new Spool(std::move(options)));
  const int fd = spool->create_file();
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  const bool ok = write_all(fd, "spool check");
  const int err = errno;
  ::close(fd);
  if (!ok) return unexpected(std::string(std::strerror(err)));
  return spool;
}

int Spool::create_file() const {
  // O_TMPFILE: the file never has a name, so nothing is left behind
  // whatever happens to the process.
  int fd = ::open(options_.dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without it: a named file, unlinked at once.
  std::string path = options_.dir + "/davrel-spool-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

std::shared_ptr<Spool::Tenant> Spool::tenant(std::function<void()> close) {
  auto t = std::make_shared<Tenant>(std::move(close));
  std::lock_guard lock(mutex_);
  std::erase_if(tenants_, [](const auto& w) { return w.expired(); });
  tenants_.push_back(t);
  return t;
}

std::size_t Spool::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void Spool::give_back(Tenant& tenant, std::size_t n, std::size_t sent) {
  tenant.stored_.fetch_sub(n, std::memory_order_relaxed);
  // What was sent of it goes with it, so that stored less sent stays what
  // the tenant has left to send: its own sent bytes, not its size (a file
  // dropped half sent must not take the progress of the tenant's others).
  tenant.sent_.fetch_sub(sent, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  used_ -= std::min(used_, n);
}

std::vector<std::size_t> Spool::choose(const std::vector<Candidate>& candidates, std::size_t need,
                                       const SpoolOptions& options) {
  struct Scored {
    std::size_t index;
    double seconds_left;
    std::size_t stored;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.closing || c.stored == 0 || c.age < options.young || c.rate >= options.protected_rate) continue;
    const double left = c.rate == 0 ? std::numeric_limits<double>::infinity()
                                    : static_cast<double>(c.remaining) / static_cast<double>(c.rate);
    scored.push_back({i, left, c.stored});
  }
  // Values copied before sorting: the live counts change meanwhile.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.seconds_left != b.seconds_left) return a.seconds_left > b.seconds_left;
    if (a.stored != b.stored) return a.stored > b.stored;
    return a.index < b.index;
  });
  std::vector<std::size_t> out;
  std::size_t freed = 0;
  for (const auto& s : scored) {
    if (freed >= need) break;
    out.push_back(s.index);
    freed += s.stored;
  }
  return out;
}

std::size_t Spool::ask_locked(const std::shared_ptr<Tenant>& tenant, std::size_t n, Clock::time_point now) {
  std::size_t all = n;
  bool found = false;
  std::erase_if(asking_, [&](Ask& a) {
    const auto t = a.tenant.lock();
    if (t == tenant) {
      found = true;
      a.n = n;
      a.at = now;
      return n == 0;
    }
    // Gone, being closed, or no longer asking.
    if (!t || t->closing() || now - a.at >= 4 * kRetry) return true;
    all += a.n;
    return false;
  });
  if (!found && n != 0) asking_.push_back(Ask{tenant, n, now});
  return all;
}

Result<std::unique_ptr<Spool::File>, Spool::Refusal> Spool::store(const std::shared_ptr<Tenant>& tenant,
                                                                  std::string_view bytes) {
  return store(tenant, bytes.size(), [bytes](int fd) { return write_all(fd, bytes); });
}

Result<std::unique_ptr<Spool::File>, Spool::Refusal> Spool::store(const std::shared_ptr<Tenant>& tenant,
                                                                  std::size_t n,
                                                                  const std::function<bool(int fd)>& write) {
  const auto now = options_.now();
  std::vector<std::shared_ptr<Tenant>> to_close;
  bool reserved = false;
  {
    std::lock_guard lock(mutex_);
    if (used_ + n <= options_.limit) {
      used_ += n;
      reserved = true;
      ask_locked(tenant, 0, now);
    } else {
      const auto need = used_ + ask_locked(tenant, n, now) - options_.limit;
      std::vector<std::shared_ptr<Tenant>> live;
      std::vector<Candidate> candidates;
      std::size_t pending = 0;  // held by tenants being closed
      for (auto& w : tenants_) {
        auto t = w.lock();
        if (!t || t == tenant) continue;
        const auto stored = t->stored_.load(std::memory_order_relaxed);
        if (t->closing()) {
          pending += stored;
          continue;
        }
        const auto sent = t->sent_.load(std::memory_order_relaxed);
        const auto since = t->since_.load(std::memory_order_relaxed);
        candidates.push_back(Candidate{
            .stored = stored,
            .remaining = stored > sent ? stored - sent : 0,
            .rate = t->rate_.load(std::memory_order_relaxed),
            .age = since == 0 ? Clock::duration::zero() : now - Clock::time_point(Clock::duration(since)),
            .closing = false});
        live.push_back(std::move(t));
      }
      if (pending < need) {
        for (auto i : choose(candidates, need - pending, options_)) {
          live[i]->closing_.store(true, std::memory_order_relaxed);
          to_close.push_back(live[i]);
        }
      }
    }
  }
  if (!to_close.empty()) {
    closed_.fetch_add(to_close.size(), std::memory_order_relaxed);
    logging::get(logging::kServerTarget)
        ->debug("spool full: closing {} connection(s) whose answers would take longest to finish", to_close.size());
    for (auto& t : to_close) t->close_();
  }
  if (!reserved) return unexpected(Refusal::wait);

  // Counted from here on; a file that cannot be written gives its room back.
  tenant->stored_.fetch_add(n, std::memory_order_relaxed);
  std::int64_t unset = 0;
  tenant->since_.compare_exchange_strong(unset, ticks(now), std::memory_order_relaxed);
  const int fd = create_file();
  if (fd < 0 || !write(fd)) {
    logging::get(logging::kServerTarget)->warn("spool: cannot write an answer to {}: {}", options_.dir,
                                               std::strerror(errno));
    if (fd >= 0) ::close(fd);
    give_back(*tenant, n, 0);
    return unexpected(Refusal::failed);
  }
  return std::unique_ptr<File>(new File(shared_from_this(), tenant, fd, n));
}

}  // namespace davrel::http
