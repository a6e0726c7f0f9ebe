#include "domains/accounts/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>
#include <thread>

#include "common/cpus.hpp"
#include "common/crypto.hpp"

namespace davrel::auth::password {
namespace asio = boost::asio;

namespace {

bool is_ident(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Parameter values and salts: the PHC string's value alphabet.
bool is_value(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
           c == '.' || c == '-';
  });
}

bool is_b64(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return crypto::is_base64_char(c, crypto::Base64::standard); });
}

std::optional<uint32_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Bounds on what a stored string may ask of a check, so one row cannot tie
// up a worker with gigabytes or hours. Far above anything this system writes.
constexpr uint32_t kMaxMemoryKib = 1u << 20;  // 1 GiB
constexpr uint32_t kMaxPasses = 64;
constexpr uint32_t kMaxLanes = 64;
constexpr size_t kMaxHashBytes = 1024;

// ---- memory of the hash ----

// Argon2's matrix (19 MiB with this system's parameters) is mapped outside
// the C heap: the heap would keep every freed matrix of every worker
// thread's arena. Mappings are reused while checks follow each other, and
// their pages go back to the system once the queue runs dry.
constexpr size_t kReusedMatrixMax = size_t{64} << 20;
// Kept mappings: one per worker that hashes at once, and some slack.
constexpr size_t kMaxKeptMatrices = 256;

struct Matrix {
  void* base;
  size_t capacity;
  bool in_use;
  bool resident;  // pages may be held
};

struct MatrixPool {
  std::mutex mu;
  std::vector<Matrix> kept;
};

MatrixPool& matrices() {
  static MatrixPool* p = new MatrixPool;  // outlives the worker threads
  return *p;
}

void* map_bytes(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int allocate_matrix(uint8_t** memory, size_t bytes) {
  auto& pool = matrices();
  if (bytes <= kReusedMatrixMax) {
    std::lock_guard lk(pool.mu);
    for (auto& m : pool.kept) {
      if (!m.in_use && m.capacity >= bytes) {
        m.in_use = m.resident = true;
        *memory = static_cast<uint8_t*>(m.base);
        return ARGON2_OK;
      }
    }
  }
  void* p = map_bytes(bytes);
  if (!p) return ARGON2_MEMORY_ALLOCATION_ERROR;
  if (bytes <= kReusedMatrixMax) {
    std::lock_guard lk(pool.mu);
    if (pool.kept.size() < kMaxKeptMatrices) pool.kept.push_back(Matrix{p, bytes, true, true});
  }
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}

void free_matrix(uint8_t* memory, size_t bytes) {
  auto& pool = matrices();
  {
    std::lock_guard lk(pool.mu);
    for (auto& m : pool.kept) {
      if (m.base == memory) {
        m.in_use = false;
        return;
      }
    }
  }
  ::munmap(memory, bytes);  // unusual parameters: mapped for one check alone
}

// Gives the pages of every matrix not in use back to the system (the
// mappings stay, to be reused).
void return_matrix_pages() {
  auto& pool = matrices();
  std::lock_guard lk(pool.mu);
  for (auto& m : pool.kept) {
    if (!m.in_use && m.resident) {
      ::madvise(m.base, m.capacity, MADV_DONTNEED);
      m.resident = false;
    }
  }
}

void use_matrix_callbacks(argon2_context& ctx) {
  ctx.allocate_cbk = allocate_matrix;
  ctx.free_cbk = free_matrix;
}

// ---- the worker pool ----

// Jobs waiting or running, per worker thread, before new ones are refused.
constexpr size_t kQueuePerThread = 64;

class Workers {
 public:
  Workers()
      : threads_(cpus::usable()),
        limit_(threads_ * kQueuePerThread),
        pool_(threads_) {}

  // Reserves a place in the queue; false when it is full.
  bool reserve() {
    if (queued_.fetch_add(1, std::memory_order_relaxed) >= limit_) {
      queued_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  // Returns true when the queue has run dry.
  bool release() { return queued_.fetch_sub(1, std::memory_order_relaxed) == 1; }

  asio::thread_pool& pool() { return pool_; }
  size_t threads() const { return threads_; }
  size_t limit() const { return limit_; }

 private:
  size_t threads_;
  size_t limit_;
  std::atomic<size_t> queued_{0};
  asio::thread_pool pool_;
};

Workers& workers() {
  static Workers w;
  return w;
}

// Hashing threads yield to the I/O threads when both want a core, so the
// rest of the server keeps answering during a burst of logins.
void lower_this_thread_once() {
  thread_local bool done = false;
  if (done) return;
  done = true;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

// Runs `f` on the pool and resumes the awaiting coroutine on its own
// executor with the result; `busy` answers at once when the queue is full.
template <class R, class F>
asio::awaitable<R> offload(F f, R busy) {
  auto& w = workers();
  if (!w.reserve()) co_return busy;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&w, f = std::move(f)](auto handler) mutable {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(w.pool(), [&w, f = std::move(f), handler = std::move(handler), home = std::move(home)]() mutable {
          lower_this_thread_once();
          R r = f();
          if (w.release()) return_matrix_pages();
          asio::post(home, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable);
}

std::optional<argon2_type> variant_of(std::string_view id) {
  if (id == "argon2id") return Argon2_id;
  if (id == "argon2i") return Argon2_i;
  if (id == "argon2d") return Argon2_d;
  return std::nullopt;
}

}  // namespace

std::string b64_encode(std::string_view bytes) { return crypto::base64_encode(bytes, crypto::Base64::standard); }

std::optional<std::string> b64_decode(std::string_view text) {
  return crypto::base64_decode(text, crypto::Base64::standard, /*strict=*/false);
}

std::optional<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(1);
  while (true) {
    auto d = rest.find('$');
    fields.push_back(rest.substr(0, d));
    if (d == std::string_view::npos) break;
    rest.remove_prefix(d + 1);
  }
  size_t i = 0;
  PhcString phc;
  if (!is_ident(fields[i])) return std::nullopt;
  phc.id = fields[i++];
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = decimal(fields[i].substr(2));
    if (!v) return std::nullopt;
    phc.version = *v;
    ++i;
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view list = fields[i++];
    while (true) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
      if (!is_ident(name) || !is_value(value)) return std::nullopt;
      phc.params.emplace_back(std::string(name), std::string(value));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (i < fields.size()) {
    if (!is_value(fields[i])) return std::nullopt;
    phc.salt = std::string(fields[i++]);
  }
  if (i < fields.size()) {
    if (!is_b64(fields[i])) return std::nullopt;
    phc.hash = std::string(fields[i++]);
  }
  if (i != fields.size()) return std::nullopt;
  return phc;
}

Result<std::string, PasswordError> hash_password_now(std::string_view password) {
  unsigned char salt[kSaltBytes];
  // Salts come straight from the operating system's random source.
  if (::getrandom(salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt))
    return unexpected(PasswordError{"cannot read the operating system's random source"});
  unsigned char out[kHashBytes];
  if (password.size() > UINT32_MAX) return unexpected(PasswordError{"the password is too long"});
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = sizeof out;
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = salt;
  ctx.saltlen = sizeof salt;
  ctx.t_cost = kPasses;
  ctx.m_cost = kMemoryKib;
  ctx.lanes = kLanes;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  use_matrix_callbacks(ctx);
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return unexpected(PasswordError{argon2_error_message(rc)});
  std::string phc = "$argon2id$v=19$m=19456,t=2,p=1$";
  phc += b64_encode({reinterpret_cast<const char*>(salt), sizeof salt});
  phc += '$';
  phc += b64_encode({reinterpret_cast<const char*>(out), sizeof out});
  OPENSSL_cleanse(out, sizeof out);
  return phc;
}

namespace {
std::atomic<uint64_t> g_checks{0};
}  // namespace

uint64_t hash_checks_run() { return g_checks.load(std::memory_order_relaxed); }

Result<bool, PasswordError> verify_password_now(std::string_view password, std::string_view stored) {
  auto phc = parse_phc(stored);
  if (!phc) return unexpected(PasswordError{"the stored password hash is not a PHC string"});

  // From here on, anything this check cannot use is a mismatch.
  auto variant = variant_of(phc->id);
  if (!variant) return false;
  uint32_t version = phc->version.value_or(ARGON2_VERSION_10);
  if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;
  uint32_t m = kMemoryKib, t = kPasses, p = kLanes;
  bool seen_m = false, seen_t = false, seen_p = false;
  for (const auto& [name, value] : phc->params) {
    auto v = decimal(value);
    if (!v) return false;
    auto take = [&](bool& seen, uint32_t& slot) {
      if (seen) return false;
      seen = true;
      slot = *v;
      return true;
    };
    bool ok = name == "m" ? take(seen_m, m) : name == "t" ? take(seen_t, t) : name == "p" ? take(seen_p, p) : false;
    if (!ok) return false;
  }
  if (p < 1 || p > kMaxLanes || t < 1 || t > kMaxPasses || m < 8 * p || m > kMaxMemoryKib) return false;
  if (!phc->salt || !phc->hash) return false;
  auto salt = b64_decode(*phc->salt);
  auto expected = b64_decode(*phc->hash);
  if (!salt || !expected || salt->size() < ARGON2_MIN_SALT_LENGTH || expected->size() < ARGON2_MIN_OUTLEN ||
      expected->size() > kMaxHashBytes)
    return false;

  if (password.size() > UINT32_MAX) return false;
  std::string actual(expected->size(), '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(actual.data());
  ctx.outlen = static_cast<uint32_t>(actual.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(salt->data());
  ctx.saltlen = static_cast<uint32_t>(salt->size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = 1;  // the pool provides the parallelism; no threads of libargon2's own
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  use_matrix_callbacks(ctx);
  g_checks.fetch_add(1, std::memory_order_relaxed);
  int rc = argon2_ctx(&ctx, *variant);
  if (rc != ARGON2_OK) return false;
  bool same = CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
  OPENSSL_cleanse(actual.data(), actual.size());
  return same;
}

asio::awaitable<Result<std::string, PasswordError>> hash_password(std::string password) {
  using R = Result<std::string, PasswordError>;
  co_return co_await offload<R>([pw = std::move(password)]() mutable {
    R r = hash_password_now(pw);
    OPENSSL_cleanse(pw.data(), pw.size());
    return r;
  }, R(unexpected(PasswordError{"the password worker queue is full"})));
}

asio::awaitable<Result<bool, PasswordError>> verify_password(std::string password, std::string stored) {
  using R = Result<bool, PasswordError>;
  co_return co_await offload<R>([pw = std::move(password), stored = std::move(stored)]() mutable {
    R r = verify_password_now(pw, stored);
    OPENSSL_cleanse(pw.data(), pw.size());
    return r;
  }, R(unexpected(PasswordError{"the password worker queue is full"})));
}

std::string_view dummy_hash() {
  return "$argon2id$v=19$m=19456,t=2,p=1$7oW3qk8KixDeASmKBrUEeg$RQ2b4K4Gc4w/AOAONiomRtrFKr5Hb+pn3laTYlP4CH0";
}

size_t worker_threads() { return workers().threads(); }
size_t worker_queue_limit() { return workers().limit(); }

}  // namespace davrel::auth::password
