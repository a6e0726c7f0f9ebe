#include "http/spool.hpp"

#include "common/logging.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace davrel::http {

namespace {

std::int64_t ticks(Spool::Clock::time_point t) { return t.time_since_epoch().count(); }
Spool::Clock::time_point from_ticks(std::int64_t t) { return Spool::Clock::time_point(Spool::Clock::duration(t)); }

// a - b, or 0 when b is more.
std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Writes every byte at `at`: 0, or the error.
int write_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const auto k = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(k));
    at += k;
  }
  return 0;
}

// Takes room on disk for `n` bytes at `at` before they are written, so
// that a full disk (or a limit on the size of files) refuses a piece before
// any of it is in the file. Only the new range: asking again for the whole
// file makes the file system walk every block it holds, a cost that grows
// with the file on every piece. 0, or -1 with errno set; a file system
// that cannot take room ahead is not refused (its writes find out).
int allocate_range(int fd, std::size_t at, std::size_t n) {
  int r;
  do {
    r = ::fallocate(fd, 0, static_cast<off_t>(at), static_cast<off_t>(n));
  } while (r != 0 && errno == EINTR);
  if (r != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) return 0;
  return r;
}

}  // namespace

bool in_memory_file_system(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

Spool::File::~File() {
  ::close(fd_);
  spool_->give_back(*tenant_, size_, sent_, 1);
}

Result<std::shared_ptr<Spool>, std::string> Spool::open(SpoolOptions options) {
  auto spool = std::shared_ptr<Spool>(new Spool(std::move(options)));
  const int fd = spool->create_file();
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  const int err = write_at(fd, "spool check", 0);
  ::close(fd);
  if (err != 0) return unexpected(std::string(std::strerror(err)));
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

std::shared_ptr<Spool::Tenant> Spool::tenant(std::function<void()> close, std::uint64_t client, bool proven) {
  auto t = std::make_shared<Tenant>(std::move(close), client, proven);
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
  // Its own sent bytes, not its size, go with it: a file dropped half sent
  // must not take the progress of the tenant's others.
  tenant.sent_.fetch_sub(sent, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  used_ = minus(used_, n);
  files_ = minus(files_, files);
  tenant.files_ = minus(tenant.files_, files);
  if (auto it = clients_.find(tenant.client_); it != clients_.end()) {
    it->second.bytes = minus(it->second.bytes, n);
    it->second.files = minus(it->second.files, files);
    if (it->second.bytes == 0 && it->second.files == 0) clients_.erase(it);
  }
}

std::size_t Spool::client_limit() const {
  const auto share = static_cast<std::size_t>(static_cast<double>(options_.limit) * options_.client_share);
  return std::min(options_.limit, std::max(share, tenant_limit()));
}

std::size_t Spool::client_files() const {
  const auto share = static_cast<std::size_t>(static_cast<double>(options_.max_files) * options_.client_share);
  return std::min(options_.max_files, std::max(share, options_.max_files_per_tenant));
}

Spool::ClientUse Spool::closing_use(std::optional<std::uint64_t> client) const {
  ClientUse use;
  for (const auto& w : tenants_) {
    auto t = w.lock();
    if (!t || !t->closing() || (client && t->client_ != *client)) continue;
    use.bytes += t->stored_.load(std::memory_order_relaxed);
    use.files += t->files_;
  }
  return use;
}

std::vector<std::size_t> Spool::choose(const std::vector<Candidate>& candidates, std::size_t need,
                                       const SpoolOptions& options, std::size_t need_files) {
  struct Scored {
    std::size_t index;
    bool reads;           // took some of its spooled answer, at a known rate
    double seconds_left;  // readers: at their rate
    Clock::duration age;  // the others: how long they have spooled
    std::size_t stored;
    std::size_t files;
  };
  const double protected_finish = std::chrono::duration<double>(options.protected_finish).count();
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // One that would free nothing of what is needed is left alone.
    if (!(need > 0 && c.stored > 0) && !(need_files > 0 && c.files > 0)) continue;
    const bool reads = c.rate != kUnknown && c.took > 0;
    double left = 0;
    if (reads) {
      left = c.rate == 0 ? std::numeric_limits<double>::infinity()
                         : static_cast<double>(c.remaining) / static_cast<double>(c.rate);
      if (c.rate >= options.protected_rate && left <= protected_finish) continue;
    }
    scored.push_back({i, reads, left, c.age, c.stored, c.files});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.reads != b.reads) return !a.reads;
    if (!a.reads && a.age != b.age) return a.age > b.age;
    if (a.reads && a.seconds_left != b.seconds_left) return a.seconds_left > b.seconds_left;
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

void Spool::make_room(const std::shared_ptr<Tenant>& tenant, std::optional<std::uint64_t> client, std::size_t need,
                      std::size_t need_files, Clock::time_point now, std::string_view why,
                      std::vector<std::shared_ptr<Tenant>>& to_close) {
  std::vector<std::shared_ptr<Tenant>> live;
  std::vector<Candidate> candidates;
  for (auto& w : tenants_) {
    auto t = w.lock();
    if (!t || t == tenant || (client && t->client_ != *client)) continue;
    const auto stored = t->stored_.load(std::memory_order_relaxed);
    if (t->closing()) {
      // What it holds comes back once its connection has closed.
      need = minus(need, stored);
      need_files = minus(need_files, t->files_);
      continue;
    }
    candidates.push_back(Candidate{.stored = stored,
                                   .remaining = minus(stored, t->sent_.load(std::memory_order_relaxed)),
                                   .rate = t->rate_.load(std::memory_order_relaxed),
                                   .took = t->took_.load(std::memory_order_relaxed),
                                   .age = now - t->since_,
                                   .files = t->files_});
    live.push_back(std::move(t));
  }
  if (need == 0 && need_files == 0) return;
  const auto chosen = choose(candidates, need, options_, need_files);
  if (chosen.empty()) return;
  for (auto i : chosen) {
    live[i]->closing_.store(true, std::memory_order_relaxed);
    to_close.push_back(live[i]);
  }
  closed_.fetch_add(chosen.size(), std::memory_order_relaxed);
  logging::get(logging::kServerTarget)
      ->debug("spool {}: closing {} connection(s) that take least of their answers", why, chosen.size());
}

void Spool::close_all(const std::vector<std::shared_ptr<Tenant>>& to_close) {
  for (const auto& t : to_close) t->close_();
}

bool Spool::room(const std::shared_ptr<Tenant>& tenant, std::size_t n, std::size_t files, Clock::time_point now,
                 std::string_view why, bool at_once, std::vector<std::shared_ptr<Tenant>>& to_close) {
  // Within `limit` bytes and `limit_files` files, what those closing hold
  // counting as free: the disk holds it a moment longer, until their
  // connections (told at once) have closed.
  const bool may_close = !at_once || tenant->proven_ || (tenant->rate_.load(std::memory_order_relaxed) != kUnknown &&
                                             tenant->took_.load(std::memory_order_relaxed) > 0);
  auto fits = [&](std::optional<std::uint64_t> client, ClientUse held, std::size_t limit, std::size_t limit_files,
                  std::string_view what) {
    if (held.bytes + n <= limit && held.files + files <= limit_files) return true;
    if (may_close)
      make_room(tenant, client, minus(held.bytes + n, limit), minus(held.files + files, limit_files), now, what,
                to_close);
    const auto coming = closing_use(client);
    return held.bytes + n <= limit + coming.bytes && held.files + files <= limit_files + coming.files;
  };
  ClientUse mine;
  if (auto it = clients_.find(tenant->client_); it != clients_.end()) mine = it->second;
  if (!fits(tenant->client_, mine, client_limit(), client_files(), "share of a client full")) return false;
  return fits(std::nullopt, ClientUse{used_, files_}, options_.limit, options_.max_files, why);
}

Result<std::unique_ptr<Spool::File>, Spool::Refusal> Spool::open_growing(const std::shared_ptr<Tenant>& tenant,
                                                                        bool at_once) {
  const auto now = options_.now();
  std::vector<std::shared_ptr<Tenant>> to_close;
  std::unique_lock lock(mutex_);
  if (tenant->files_ >= options_.max_files_per_tenant) return unexpected(Refusal::wait);
  if (!room(tenant, 0, 1, now, "full", at_once, to_close)) {
    lock.unlock();
    close_all(to_close);
    return unexpected(Refusal::wait);
  }
  ++files_;
  ++tenant->files_;
  ++clients_[tenant->client_].files;
  lock.unlock();
  close_all(to_close);
  const int fd = create_file();
  if (fd < 0) {
    const int err = errno;
    give_back(*tenant, 0, 0, 1);
    return unexpected(fail(tenant, 0, 1, now, err));
  }
  return std::unique_ptr<File>(new File(shared_from_this(), tenant, fd));
}

Result<void, Spool::Refusal> Spool::reserve(const std::shared_ptr<Tenant>& tenant, std::size_t in_file,
                                            std::size_t n, bool at_once) {
  const auto now = options_.now();
  std::vector<std::shared_ptr<Tenant>> to_close;
  std::unique_lock lock(mutex_);
  const auto held = tenant->stored_.load(std::memory_order_relaxed);
  if (in_file + n > tenant_limit()) return unexpected(Refusal::too_large);
  if (held + n > tenant_limit()) return unexpected(Refusal::wait);
  if (!room(tenant, n, 0, now, "full", at_once, to_close)) {
    lock.unlock();
    close_all(to_close);
    return unexpected(Refusal::wait);
  }
  used_ += n;
  clients_[tenant->client_].bytes += n;
  if (held <= tenant->sent_.load(std::memory_order_relaxed)) {
    // Nothing left in the spool: a new spell, young and its rate untold.
    tenant->since_ = now;
    tenant->rate_.store(kUnknown, std::memory_order_relaxed);
    tenant->took_.store(0, std::memory_order_relaxed);
    tenant->spell_.fetch_add(1, std::memory_order_relaxed);
  }
  tenant->stored_.fetch_add(n, std::memory_order_relaxed);
  lock.unlock();
  close_all(to_close);
  return {};
}

Result<void, Spool::Refusal> Spool::File::append(std::string_view bytes, bool at_once) {
  const auto n = bytes.size();
  if (n == 0) return {};
  if (auto r = spool_->reserve(tenant_, size_, n, at_once); !r) return r;
  // Room on disk for the piece, then its bytes, at the file's end.
  const int err = allocate_range(fd_, size_, n) == 0 ? write_at(fd_, bytes, static_cast<off_t>(size_)) : errno;
  if (err != 0) {
    spool_->give_back(*tenant_, n, 0, 0);
    return unexpected(spool_->fail(tenant_, n, 0, spool_->options_.now(), err));
  }
  size_ += n;
  return {};
}

Spool::Refusal Spool::fail(const std::shared_ptr<Tenant>& tenant, std::size_t n, std::size_t files,
                           Clock::time_point now, int err) {
  // The disk, the size a file may have or the descriptors ran out.
  const bool full = err == ENOSPC || err == EDQUOT || err == EFBIG || err == EMFILE || err == ENFILE;
  // Answers waiting for room meet a full disk every few milliseconds: that
  // is told once a second.
  auto last = last_warned_.load(std::memory_order_relaxed);
  const bool told_lately = last != 0 && now - from_ticks(last) < std::chrono::seconds(1);
  if (!full || (!told_lately && last_warned_.compare_exchange_strong(last, ticks(now), std::memory_order_relaxed)))
    logging::get(logging::kServerTarget)
        ->warn("spool: cannot write an answer to {}: {}{}", options_.dir, std::strerror(err),
               full ? " (taken as the spool being full at its present size)" : "");
  if (!full) return Refusal::failed;
  // Full before the bound: the spool is full at its present size, and the
  // piece needs all of its own room, which comes back only as the files
  // of those closed for it go.
  std::vector<std::shared_ptr<Tenant>> to_close;
  {
    std::lock_guard lock(mutex_);
    make_room(tenant, std::nullopt, n, files, now, "out of disk", to_close);
  }
  close_all(to_close);
  return Refusal::wait;
}

}  // namespace davrel::http
