#include "http/spool.hpp"

#include "common/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace davrel::http {

namespace {

std::int64_t ticks(Spool::Clock::time_point t) { return t.time_since_epoch().count(); }

// The disk has no room for a file (or the process may write no larger one).
bool disk_full(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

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

int allocate_file(int fd, std::size_t n) {
  if (n == 0) return 0;
  // The file takes its whole size at once, so a limit on the size of files
  // (RLIMIT_FSIZE) refuses it here too; what the writer wrote is counted by
  // its position.
  int r;
  do {
    r = ::fallocate(fd, 0, 0, static_cast<off_t>(n));
  } while (r != 0 && errno == EINTR);
  if (r != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) return 0;
  return r;
}

bool in_memory_file_system(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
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

std::size_t Spool::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void Spool::give_back(Tenant& tenant, std::size_t n, std::size_t sent, std::size_t files) {
  tenant.stored_.fetch_sub(n, std::memory_order_relaxed);
  // What was sent of it goes with it, so that stored less sent stays what
  // the tenant has left to send: its own sent bytes, not its size (a file
  // dropped half sent must not take the progress of the tenant's others).
  tenant.sent_.fetch_sub(sent, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  used_ -= std::min(used_, n);
  files_ -= std::min(files_, files);
  tenant.files_ -= std::min(tenant.files_, files);
}

std::vector<std::size_t> Spool::choose(const std::vector<Candidate>& candidates, std::size_t need,
                                       const SpoolOptions& options, std::size_t need_files) {
  struct Scored {
    std::size_t index;
    double seconds_left;
    std::size_t stored;
    std::size_t files;
  };
  const double protected_finish = std::chrono::duration<double>(options.protected_finish).count();
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.closing || c.stored == 0 || c.age < options.young) continue;
    const double left = c.rate == 0 ? std::numeric_limits<double>::infinity()
                                    : static_cast<double>(c.remaining) / static_cast<double>(c.rate);
    if (c.rate >= options.protected_rate && left <= protected_finish) continue;
    scored.push_back({i, left, c.stored, c.files});
  }
  // Values copied before sorting: the live counts change meanwhile.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.seconds_left != b.seconds_left) return a.seconds_left > b.seconds_left;
    if (a.stored != b.stored) return a.stored > b.stored;
    return a.index < b.index;
  });
  std::vector<std::size_t> out;
  std::size_t freed = 0, freed_files = 0;
  for (const auto& s : scored) {
    if (freed >= need && freed_files >= need_files) break;
    out.push_back(s.index);
    freed += s.stored;
    freed_files += s.files;
  }
  return out;
}

Spool::Asked Spool::ask_locked(const std::shared_ptr<Tenant>& tenant, std::size_t n, Clock::time_point now) {
  Asked all{n, n == 0 ? 0u : 1u};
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
    if (!t || t->closing() || now - a.at > 4 * retry()) return true;
    all.bytes += a.n;
    ++all.files;
    return false;
  });
  if (!found && n != 0) asking_.push_back(Ask{tenant, n, now});
  return all;
}

std::vector<std::shared_ptr<Spool::Tenant>> Spool::make_room_locked(const std::shared_ptr<Tenant>& tenant,
                                                                    std::size_t n, Clock::time_point now,
                                                                    std::size_t limit) {
  const auto asked = ask_locked(tenant, n, now);
  const auto need = used_ + asked.bytes - std::min(limit, used_ + asked.bytes);
  const auto need_files = files_ + asked.files - std::min(options_.max_files, files_ + asked.files);
  std::vector<std::shared_ptr<Tenant>> live;
  std::vector<Candidate> candidates;
  std::size_t pending = 0, pending_files = 0;  // held by tenants being closed
  for (auto& w : tenants_) {
    auto t = w.lock();
    if (!t || t == tenant) continue;
    const auto stored = t->stored_.load(std::memory_order_relaxed);
    if (t->closing()) {
      pending += stored;
      pending_files += t->files_;
      continue;
    }
    const auto sent = t->sent_.load(std::memory_order_relaxed);
    const auto since = t->since_.load(std::memory_order_relaxed);
    candidates.push_back(
        Candidate{.stored = stored,
                  .remaining = stored > sent ? stored - sent : 0,
                  .rate = t->rate_.load(std::memory_order_relaxed),
                  .age = since == 0 ? Clock::duration::zero() : now - Clock::time_point(Clock::duration(since)),
                  .closing = false,
                  .files = t->files_});
    live.push_back(std::move(t));
  }
  std::vector<std::shared_ptr<Tenant>> to_close;
  if (pending >= need && pending_files >= need_files) return to_close;
  for (auto i :
       choose(candidates, need - std::min(need, pending), options_, need_files - std::min(need_files, pending_files))) {
    live[i]->closing_.store(true, std::memory_order_relaxed);
    to_close.push_back(live[i]);
  }
  return to_close;
}

void Spool::close_tenants(std::vector<std::shared_ptr<Tenant>> to_close, std::string_view why) {
  if (to_close.empty()) return;
  closed_.fetch_add(to_close.size(), std::memory_order_relaxed);
  logging::get(logging::kServerTarget)
      ->debug("spool {}: closing {} connection(s) whose answers would take longest to finish", why, to_close.size());
  for (auto& t : to_close) t->close_();
}

Result<std::unique_ptr<Spool::File>, Spool::Refusal> Spool::store(const std::shared_ptr<Tenant>& tenant,
                                                                  std::string_view bytes) {
  // Closing others would not make it fit.
  if (bytes.size() > std::min(options_.limit, options_.max_bytes_per_tenant)) return unexpected(Refusal::too_large);
  auto file = open_growing(tenant);
  if (!file) return file;
  if (auto r = (*file)->append(bytes); !r) return unexpected(r.error());
  return file;
}

Result<std::unique_ptr<Spool::File>, Spool::Refusal> Spool::open_growing(const std::shared_ptr<Tenant>& tenant) {
  const auto now = options_.now();
  std::vector<std::shared_ptr<Tenant>> to_close;
  bool counted = false;
  {
    std::lock_guard lock(mutex_);
    if (tenant->files_ >= options_.max_files_per_tenant) return unexpected(Refusal::wait);
    if (files_ < options_.max_files) {
      ++files_;
      ++tenant->files_;
      counted = true;
      ask_locked(tenant, 0, now);
    } else {
      // Room for a file, asked as one of a byte.
      to_close = make_room_locked(tenant, 1, now, options_.limit);
    }
  }
  if (!counted) {
    close_tenants(std::move(to_close), "full");
    return unexpected(Refusal::wait);
  }
  const int fd = create_file();
  if (fd < 0) {
    const int err = errno;
    give_back(*tenant, 0, 0);
    return unexpected(fail(tenant, 0, now, err));
  }
  return std::unique_ptr<File>(new File(shared_from_this(), tenant, fd, 0));
}

Result<void, Spool::Refusal> Spool::reserve_more(const std::shared_ptr<Tenant>& tenant, std::size_t in_file,
                                                 std::size_t n) {
  const auto now = options_.now();
  const auto per_tenant = std::min(options_.limit, options_.max_bytes_per_tenant);
  std::vector<std::shared_ptr<Tenant>> to_close;
  {
    std::lock_guard lock(mutex_);
    const auto held = tenant->stored_.load(std::memory_order_relaxed);
    if (in_file + n > per_tenant) return unexpected(Refusal::too_large);
    if (held + n > per_tenant) return unexpected(Refusal::wait);
    if (used_ + n <= options_.limit) {
      used_ += n;
      ask_locked(tenant, 0, now);
      if (held <= tenant->sent_.load(std::memory_order_relaxed)) {
        // Nothing left in the spool: a new spell (see store).
        tenant->since_.store(ticks(now), std::memory_order_relaxed);
        tenant->rate_.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
        tenant->spell_.fetch_add(1, std::memory_order_relaxed);
      }
      tenant->stored_.fetch_add(n, std::memory_order_relaxed);
      return {};
    }
    // Full: the slowest to finish make room.
    to_close = make_room_locked(tenant, n, now, options_.limit);
  }
  close_tenants(std::move(to_close), "full");
  return unexpected(Refusal::wait);
}

Result<void, Spool::Refusal> Spool::File::append(std::string_view bytes) { return spool_->append(*this, bytes); }

Result<void, Spool::Refusal> Spool::append(File& file, std::string_view bytes) {
  const auto n = bytes.size();
  if (n == 0) return {};
  if (auto r = reserve_more(file.tenant_, file.size_, n); !r) return r;
  // Room on disk for the whole file so far (what is allocated already
  // costs nothing), then the bytes at its end.
  int err = 0;
  if (options_.allocate(file.fd_, file.size_ + n) != 0) {
    err = errno;
  } else {
    auto at = static_cast<off_t>(file.size_);
    for (auto rest = bytes; !rest.empty();) {
      const auto k = ::pwrite(file.fd_, rest.data(), rest.size(), at);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        err = k < 0 ? errno : EIO;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(k));
      at += k;
    }
  }
  if (err != 0) {
    give_back(*file.tenant_, n, 0, 0);
    return unexpected(fail(file.tenant_, n, options_.now(), err));
  }
  file.size_ += n;
  return {};
}

Spool::Refusal Spool::fail(const std::shared_ptr<Tenant>& tenant, std::size_t n, Clock::time_point now, int err) {
  const bool full = disk_full(err) || err == EMFILE || err == ENFILE;
  // Answers waiting for room meet a full disk every few milliseconds: told
  // once a second.
  const auto at = ticks(now);
  auto last = last_warned_.load(std::memory_order_relaxed);
  const auto second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  if (!full ||
      ((last == 0 || at - last >= second) && last_warned_.compare_exchange_strong(last, at, std::memory_order_relaxed)))
    logging::get(logging::kServerTarget)
        ->warn("spool: cannot write an answer to {}: {}{}", options_.dir, std::strerror(err),
               full ? " (taken as the spool being full at its present size)" : "");
  if (!full) return Refusal::failed;
  // The disk (or the descriptors) ran out before the bound: the spool is
  // full at its present size, and room is made as when it is full.
  std::vector<std::shared_ptr<Tenant>> to_close;
  {
    std::lock_guard lock(mutex_);
    to_close = make_room_locked(tenant, n, now, used_);
  }
  close_tenants(std::move(to_close), "out of disk");
  return Refusal::wait;
}

}  // namespace davrel::http
