#include "pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "common/logging.hpp"
#include "pg/session.hpp"

namespace davrel::pg {
namespace asio = boost::asio;
using detail::Clock;
using detail::Session;

namespace detail {

struct Handoff;
using HandoffPtr = std::shared_ptr<Handoff>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, HandoffPtr)>;

// An acquirer queued for a connection. Whoever frees one sends it here.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  Channel ch;
};

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(asio::any_io_executor e, ConnectConfig c, PoolOptions o)
      : ex(std::move(e)), cfg(std::move(c)), opts(o), log(logging::get("davrel_pg::pool")) {}

  // Gives back a connection, or with a null session the slot of one that is
  // gone: the first waiter gets it, else a live connection joins the idle set.
  void give_back(std::unique_ptr<Session> s);

  bool expired(const Session& s, Clock::time_point now) const {
    return now - s.created_at >= opts.max_lifetime || now - s.idle_since >= opts.idle_timeout;
  }

  asio::any_io_executor ex;
  ConnectConfig cfg;
  PoolOptions opts;
  std::shared_ptr<spdlog::logger> log;

  mutable std::mutex mu;  // guards the fields below; never held across a suspension
  std::deque<std::unique_ptr<Session>> idle;
  int size = 0;  // connections open or being opened, and slots being handed over
  std::deque<std::shared_ptr<Waiter>> waiters;
  bool reaper_running = false;
};

// A connection (or, when `session` is null, the right to open one) in
// transit to an acquirer. Dropped anywhere on the way, it goes back to the
// pool, so a hand-over that loses a race with a time-out leaks nothing.
struct Handoff {
  Handoff(std::shared_ptr<PoolState> p, std::unique_ptr<Session> s) : pool(std::move(p)), session(std::move(s)) {}
  ~Handoff() {
    if (pool) pool->give_back(std::move(session));
  }
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<Session> session;
};

namespace {

// Closes idle connections past their idle time-out or lifetime; runs while
// the idle set is not empty and the pool is alive.
asio::awaitable<void> reap(std::weak_ptr<PoolState> weak, asio::any_io_executor ex, Clock::duration period) {
  for (;;) {
    asio::steady_timer t(ex, period);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto st = weak.lock();
    if (!st) co_return;
    std::vector<std::unique_ptr<Session>> dead;
    bool stop = false;
    {
      std::lock_guard lk(st->mu);
      auto now = Clock::now();
      for (auto it = st->idle.begin(); it != st->idle.end();) {
        if (st->expired(**it, now)) {
          dead.push_back(std::move(*it));
          it = st->idle.erase(it);
        } else {
          ++it;
        }
      }
      if (st->idle.empty()) {
        st->reaper_running = false;
        stop = true;
      }
    }
    for (auto& s : dead) {
      s.reset();
      st->give_back(nullptr);
    }
    if (stop) co_return;
  }
}

Error timeout_error() { return Error::make(Error::Kind::pool_timeout, kPoolTimeoutText); }

// The execution context behind an executor: where a session's socket lives.
const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Waits in line until `deadline`; null on time-out. One timer bounds the
// wait: its expiry cancels the receive, nothing else runs alongside.
asio::awaitable<HandoffPtr> wait_in_line(std::shared_ptr<PoolState> st, std::shared_ptr<Waiter> w,
                                         Clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  t.async_wait([w](boost::system::error_code ec) {
    if (!ec) w->ch.cancel();
  });
  auto [ec, h] = co_await w->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  t.cancel();
  if (!ec && h) co_return h;
  {
    std::lock_guard lk(st->mu);
    auto it = std::find(st->waiters.begin(), st->waiters.end(), w);
    if (it != st->waiters.end()) {
      st->waiters.erase(it);
      co_return nullptr;
    }
  }
  // Already picked to receive one: take it if it has arrived. If it has not,
  // it returns to the pool when the channel goes away.
  HandoffPtr got;
  w->ch.try_receive([&](boost::system::error_code ec, HandoffPtr h) {
    if (!ec) got = std::move(h);
  });
  co_return got;
}

// Takes an idle connection for an acquirer on `ctx`: preferably one whose
// socket already lives there, else the most recently used.
std::unique_ptr<Session> take_idle(PoolState& st, const asio::execution_context* ctx) {
  for (auto it = st.idle.rbegin(); it != st.idle.rend(); ++it) {
    if ((*it)->home == ctx) {
      auto s = std::move(*it);
      st.idle.erase(std::next(it).base());
      return s;
    }
  }
  auto s = std::move(st.idle.back());
  st.idle.pop_back();
  return s;
}

asio::awaitable<Result<Connection, Error>> acquire_impl(std::shared_ptr<PoolState> st) {
  const auto start = Clock::now();
  const auto deadline = start + st->opts.acquire_timeout;
  auto my_ex = co_await asio::this_coro::executor;
  const auto* my_ctx = context_of(my_ex);
  HandoffPtr h;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(st->mu);
    // Only when nobody is queued ahead: waiters are served in order.
    if (st->waiters.empty() && !st->idle.empty()) {
      h = std::make_shared<Handoff>(st, take_idle(*st, my_ctx));
    } else if (st->waiters.empty() && st->size < st->opts.max_connections) {
      ++st->size;
      h = std::make_shared<Handoff>(st, nullptr);
    } else {
      w = std::make_shared<Waiter>(my_ex);
      st->waiters.push_back(w);
    }
  }
  if (w) {
    h = co_await wait_in_line(st, w, deadline);
    if (!h) co_return unexpected(timeout_error());
  }
  if (h->session && st->expired(*h->session, Clock::now())) h->session.reset();
  // A connection whose server side has gone is never handed out. Checking
  // costs no round trip: the socket tells (see alive_while_idle).
  if (h->session && st->opts.test_before_acquire && !h->session->alive_while_idle()) h->session.reset();
  if (h->session) {
    h->session->rebind(my_ex);
    h->session->home = my_ctx;
  } else {
    auto s = co_await Session::connect(my_ex, st->cfg, deadline);
    if (!s) {
      if (Clock::now() >= deadline) co_return unexpected(timeout_error());
      co_return unexpected(std::move(s).error());
    }
    h->session = std::move(*s);
    h->session->home = my_ctx;
  }
  auto elapsed = Clock::now() - start;
  if (elapsed > st->opts.slow_acquire_threshold) {
    st->log->warn("acquiring a connection took {} ms (more than {} ms)",
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                  st->opts.slow_acquire_threshold.count());
  }
  h->pool.reset();  // the connection and its slot pass to the caller
  co_return Connection(st, std::move(h->session));
}

// A statement that failed before any of it reached the server cannot have
// run: it is sent again, once, on another connection.
asio::awaitable<Result<Rows, Error>> run_on_pool(std::shared_ptr<PoolState> st, std::string sql, Params params) {
  for (int attempt = 0;; ++attempt) {
    auto c = co_await acquire_impl(st);
    if (!c) co_return unexpected(std::move(c).error());
    auto r = co_await c->run_ref(sql, params);
    if (!r && attempt == 0 && c->failed_unsent()) continue;
    co_return r;
  }
}

asio::awaitable<Result<void, Error>> batch_on_pool(std::shared_ptr<PoolState> st, std::string sql) {
  for (int attempt = 0;; ++attempt) {
    auto c = co_await acquire_impl(st);
    if (!c) co_return unexpected(std::move(c).error());
    auto r = co_await c->exec_batch(sql);
    if (!r && attempt == 0 && c->failed_unsent()) continue;
    co_return r;
  }
}

asio::awaitable<Result<Connection, Error>> open_new_impl(std::shared_ptr<PoolState> st,
                                                         Clock::time_point deadline) {
  {
    std::lock_guard lk(st->mu);
    if (st->size >= st->opts.max_connections) co_return unexpected(timeout_error());
    ++st->size;
  }
  auto h = std::make_shared<Handoff>(st, nullptr);
  auto my_ex = co_await asio::this_coro::executor;
  auto s = co_await Session::connect(my_ex, st->cfg, deadline);
  if (!s) {
    if (Clock::now() >= deadline) co_return unexpected(timeout_error());
    co_return unexpected(std::move(s).error());
  }
  (*s)->home = context_of(my_ex);
  h->pool.reset();
  co_return Connection(st, std::move(*s));
}

}  // namespace

void PoolState::give_back(std::unique_ptr<Session> s) {
  std::unique_ptr<Session> closing;
  if (s && !s->reusable()) closing = std::move(s);
  std::shared_ptr<Waiter> w;
  bool start_reaper = false;
  {
    std::lock_guard lk(mu);
    if (!waiters.empty()) {
      w = std::move(waiters.front());
      waiters.pop_front();
    } else if (s) {
      s->idle_since = Clock::now();
      idle.push_back(std::move(s));
      if (!reaper_running) reaper_running = start_reaper = true;
    } else {
      --size;
    }
  }
  if (w) {
    // Sent outside the lock: if the waiter has just given up, the hand-off
    // finds its way back here when its channel is dropped.
    auto h = std::make_shared<Handoff>(shared_from_this(), std::move(s));
    w->ch.try_send(boost::system::error_code(), std::move(h));
  }
  if (start_reaper) {
    auto period = std::clamp<Clock::duration>(std::min(opts.idle_timeout, opts.max_lifetime) / 4,
                                              std::chrono::milliseconds(10), std::chrono::seconds(30));
    asio::co_spawn(ex, reap(weak_from_this(), ex, period), asio::detached);
  }
  // `closing` ends here, outside the lock.
}

}  // namespace detail

Error no_row_error(size_t rows) {
  if (rows == 0) return Error::make(Error::Kind::no_row, "no rows returned by a query that expected one row");
  return Error::make(Error::Kind::no_row,
                     "query returned " + std::to_string(rows) + " rows where at most one was expected");
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Session> session)
    : pool_(std::move(pool)), session_(std::move(session)) {}

Connection::Connection(Connection&& o) noexcept = default;

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    session_ = std::move(o.session_);
  }
  return *this;
}

Connection::~Connection() { give_back(); }

void Connection::give_back() {
  if (pool_) {
    auto p = std::move(pool_);
    p->give_back(std::move(session_));  // closed there unless reusable
  }
  session_.reset();
}

void Connection::discard() { session_.reset(); }

asio::awaitable<Result<Rows, Error>> Connection::run(std::string sql, Params params) const {
  co_return co_await run_ref(sql, params);
}

asio::awaitable<Result<Rows, Error>> Connection::run_ref(const std::string& sql, const Params& params) const {
  if (!session_) co_return unexpected(Error::make(Error::Kind::connection, "db error: connection closed"));
  co_return co_await session_->exec(sql, params);
}

asio::awaitable<Result<void, Error>> Connection::exec_batch(std::string sql) const {
  if (!session_) co_return unexpected(Error::make(Error::Kind::connection, "db error: connection closed"));
  co_return co_await session_->exec_batch(sql);
}

bool Connection::failed_unsent() const { return session_ && session_->failed_unsent(); }

bool Connection::in_transaction() const { return session_ && session_->in_transaction(); }

bool Connection::in_failed_transaction() const { return session_ && session_->in_failed_transaction(); }

// ---- Pool ----

Result<Pool, Error> Pool::create(asio::any_io_executor ex, std::string_view url, PoolOptions opts) {
  auto cfg = ConnectConfig::from_url(url);
  if (!cfg) return unexpected(std::move(cfg).error());
  return Pool(std::make_shared<detail::PoolState>(std::move(ex), std::move(*cfg), opts));
}

asio::awaitable<Result<Connection, Error>> Pool::acquire() const { return detail::acquire_impl(s_); }

asio::awaitable<Result<Connection, Error>> Pool::open_new(Clock::time_point deadline) const {
  return detail::open_new_impl(s_, deadline);
}

asio::awaitable<Result<Rows, Error>> Pool::run(std::string sql, Params params) const {
  return detail::run_on_pool(s_, std::move(sql), std::move(params));
}

asio::awaitable<Result<void, Error>> Pool::exec_batch(std::string sql) const {
  return detail::batch_on_pool(s_, std::move(sql));
}

PoolStatus Pool::status() const {
  std::lock_guard lk(s_->mu);
  return PoolStatus{s_->size, static_cast<int>(s_->idle.size()), static_cast<int>(s_->waiters.size())};
}

const PoolOptions& Pool::options() const { return s_->opts; }

}  // namespace davrel::pg
