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
#include <unordered_map>
#include <vector>

#include "common/client_executor.hpp"
#include "common/logging.hpp"
#include "pg/fair_line.hpp"
#include "pg/session.hpp"

namespace davrel::pg {
namespace asio = boost::asio;
using detail::Clock;
using detail::Session;

namespace detail {

struct Handoff;
using HandoffPtr = std::shared_ptr<Handoff>;

// A statement whose caller is queued: whoever frees a live connection runs it
// there, on the thread that connection's socket lives on, and sends the
// outcome back. The connection never moves between threads for it.
struct Job {
  Job(std::string q, Params p, Clock::time_point l) : sql(std::move(q)), params(std::move(p)), limit(l) {}
  std::string sql;
  Params params;
  Clock::time_point limit;  // the caller's deadline for the whole call
};

// What a queued acquirer receives: a connection (or the right to open one),
// or, for a queued statement, its outcome.
struct Delivery {
  HandoffPtr handoff;
  std::optional<Result<Rows, Error>> result;
  bool unsent = false;  // the statement failed before any of it was sent
};
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Delivery)>;

// An acquirer queued for a connection. Whoever frees one sends it here.
struct Waiter {
  Waiter(asio::any_io_executor ex, std::shared_ptr<Job> j) : ch(std::move(ex), 1), job(std::move(j)) {}
  Channel ch;
  std::shared_ptr<Job> job;  // set for a single statement
  Clock::time_point start = Clock::now();
  std::uint64_t client = 0;  // on whose behalf it waits (ClientExecutor); 0: none named
};

using WaitLine = FairLine<Waiter>;
using Use = WaitLine::Use;

// How long a client's use of connections is remembered in the line: it
// fades by half every second, so a client that held connections for
// seconds is behind new ones for a few seconds, never for the whole
// acquire time-out.
constexpr std::chrono::seconds kUseMemory{1};

// At most this many queued statements share one pipeline on a connection.
constexpr std::size_t kMaxPipelined = 8;

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(asio::any_io_executor e, ConnectConfig c, PoolOptions o)
      : ex(std::move(e)),
        cfg(std::move(c)),
        opts(o),
        log(logging::get("davrel_pg::pool")),
        waiters(per_client_share(o), kUseMemory) {}

  // Gives back a connection, or with a null session the slot of one that is
  // gone, held for `use`: the waiter to serve next gets it, else a live
  // connection joins the idle set.
  void give_back(std::unique_ptr<Session> s, Use use);

  static std::size_t per_client_share(const PoolOptions& o) {
    if (o.max_per_client > 0) return static_cast<std::size_t>(std::min(o.max_per_client, o.max_connections));
    return static_cast<std::size_t>(std::max(o.max_connections / 4, 1));
  }

  bool expired(const Session& s, Clock::time_point now) const {
    return now - s.created_at >= opts.max_lifetime || now - s.idle_since >= opts.idle_timeout;
  }

  // The latest a call that starts at `start` is answered: a connection
  // within the acquire time-out (opening one included), then the answer
  // time-out. A retry on another connection fits inside it too.
  Clock::time_point call_deadline(Clock::time_point start) const {
    if (opts.answer_timeout.count() <= 0) return Clock::time_point::max();
    return start + opts.acquire_timeout + opts.answer_timeout;
  }

  asio::any_io_executor ex;
  ConnectConfig cfg;
  PoolOptions opts;
  std::shared_ptr<spdlog::logger> log;

  mutable std::mutex mu;  // guards the fields below; never held across a suspension
  std::deque<std::unique_ptr<Session>> idle;
  int size = 0;  // connections open or being opened, and slots being handed over
  WaitLine waiters;
  bool reaper_running = false;
};

// A connection (or, when `session` is null, the right to open one) in
// transit to an acquirer. Dropped anywhere on the way, it goes back to the
// pool, so a hand-over that loses a race with a time-out leaks nothing.
struct Handoff {
  Handoff(std::shared_ptr<PoolState> p, std::unique_ptr<Session> s, Use u, bool idle = false)
      : pool(std::move(p)), session(std::move(s)), use(u), from_idle(idle) {}
  ~Handoff() {
    if (pool) pool->give_back(std::move(session), use);
  }
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<Session> session;
  Use use;  // the client it is held for, and since when
  // Taken from the idle set (rather than straight from its last user), so
  // its server side may have gone while it waited.
  bool from_idle = false;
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
      st->give_back(nullptr, Use{});
    }
    if (stop) co_return;
  }
}

Error timeout_error() { return Error::make(Error::Kind::pool_timeout, kPoolTimeoutText); }

// The execution context behind an executor: where a session's socket lives.
const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Waits in line until `deadline`; empty on time-out. One timer bounds the
// wait: its expiry wakes the receiver with a time-out message of its own.
// It does not cancel the channel: a cancelled channel refuses the next
// try_send although it has room, so the connection or the outcome sent to
// a waiter picked at that very moment would be lost and it would wait on.
asio::awaitable<std::optional<Delivery>> wait_in_line(std::shared_ptr<PoolState> st, std::shared_ptr<Waiter> w,
                                                      Clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  t.async_wait([w](boost::system::error_code ec) {
    if (!ec) w->ch.try_send(asio::error::timed_out, Delivery{});
  });
  auto [ec, d] = co_await w->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  t.cancel();
  if (!ec) co_return std::move(d);
  {
    std::lock_guard lk(st->mu);
    if (st->waiters.erase(w)) co_return std::nullopt;
  }
  if (w->job) {
    // Picked already: its statement may be running on a connection, so the
    // outcome (or the connection) is on its way and is waited for.
    auto [ec2, d2] = co_await w->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec2) co_return std::move(d2);
    co_return std::nullopt;
  }
  // Already picked to receive one: take it if it has arrived. If it has not,
  // it returns to the pool when the channel goes away.
  std::optional<Delivery> got;
  w->ch.try_receive([&](boost::system::error_code ec, Delivery d) {
    if (!ec) got = std::move(d);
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

// A connection at once (idle, or a free slot to open one), or a place in
// line: exactly one of the two is set.
struct Place {
  HandoffPtr handoff;
  std::shared_ptr<Waiter> waiter;
};

// For a single statement, `sql` and `params` move into `job` when it queues
// (unless they already have), so that whoever frees a connection can run it.
struct QueuedStatement {
  std::string& sql;
  Params& params;
  std::shared_ptr<Job>& job;
  Clock::time_point limit;
};

Place take_or_queue(const std::shared_ptr<PoolState>& st, const asio::any_io_executor& my_ex,
                    const QueuedStatement* stmt) {
  const std::uint64_t client = client_of(my_ex).value_or(0);
  const auto now = Clock::now();
  std::lock_guard lk(st->mu);
  // Only when nobody who may be served waits (they go in their turn) and
  // the client holds less than its share.
  if (!st->idle.empty() || st->size < st->opts.max_connections) {
    if (st->waiters.may_take_now(client, now)) {
      const Use use = st->waiters.take_now(client, now);
      if (!st->idle.empty())
        return {std::make_shared<Handoff>(st, take_idle(*st, context_of(my_ex)), use, true), nullptr};
      ++st->size;
      return {std::make_shared<Handoff>(st, nullptr, use), nullptr};
    }
  }
  std::shared_ptr<Job> job;
  if (stmt) {
    if (!stmt->job) stmt->job = std::make_shared<Job>(std::move(stmt->sql), std::move(stmt->params), stmt->limit);
    job = stmt->job;
  }
  auto w = std::make_shared<Waiter>(my_ex, std::move(job));
  w->client = client;
  st->waiters.push_back(w);
  return {nullptr, std::move(w)};
}

void warn_if_slow(PoolState& st, Clock::time_point start) {
  auto elapsed = Clock::now() - start;
  if (elapsed > st.opts.slow_acquire_threshold) {
    st.log->warn("acquiring a connection took {} ms (more than {} ms)",
                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                 st.opts.slow_acquire_threshold.count());
  }
}

// Turns what was handed over into a connection served by this thread's
// reactor, replacing one that is too old or whose server side has gone.
asio::awaitable<Result<Connection, Error>> take_over(std::shared_ptr<PoolState> st, HandoffPtr h,
                                                     Clock::time_point start, Clock::time_point deadline) {
  auto my_ex = co_await asio::this_coro::executor;
  const auto* my_ctx = context_of(my_ex);
  if (h->session && st->expired(*h->session, Clock::now())) h->session.reset();
  // A connection whose server side has gone is never handed out. Checking
  // costs no round trip: the socket tells (see alive_while_idle). One passed
  // on straight from its last statement has not sat idle.
  if (h->session && h->from_idle && st->opts.test_before_acquire && !h->session->alive_while_idle())
    h->session.reset();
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
  warn_if_slow(*st, start);
  h->pool.reset();  // the connection and its slot pass to the caller
  co_return Connection(st, std::move(h->session), h->use);
}

asio::awaitable<Result<Connection, Error>> acquire_impl(std::shared_ptr<PoolState> st,
                                                       Clock::time_point until = Clock::time_point::max()) {
  const auto start = Clock::now();
  const auto deadline = std::min(start + st->opts.acquire_timeout, until);
  auto place = take_or_queue(st, co_await asio::this_coro::executor, nullptr);
  if (place.waiter) {
    auto d = co_await wait_in_line(st, place.waiter, deadline);
    if (!d || !d->handoff) co_return unexpected(timeout_error());
    place.handoff = std::move(d->handoff);
  }
  co_return co_await take_over(st, std::move(place.handoff), start, deadline);
}

// Runs queued statements on the connection just freed, where its socket
// lives, and sends each outcome to its caller's thread. Several go out
// together in one pipeline: the connection's round trips, not the server's
// work, bound how fast a queue drains.
asio::awaitable<void> run_jobs(std::shared_ptr<PoolState> st, std::unique_ptr<Session> s,
                               std::vector<std::shared_ptr<Waiter>> ws, std::vector<Use> uses) {
  for (const auto& w : ws) warn_if_slow(*st, w->start);
  auto deliver = [&ws](std::size_t i, Result<Rows, Error> r, bool unsent) {
    Delivery d;
    d.unsent = unsent;
    d.result.emplace(std::move(r));
    ws[i]->ch.try_send(boost::system::error_code(), std::move(d));
  };
  if (ws.size() == 1) {
    auto r = co_await s->exec(ws[0]->job->sql, ws[0]->job->params, ws[0]->job->limit);
    const bool unsent = !r && s->failed_unsent();
    deliver(0, std::move(r), unsent);
  } else {
    std::vector<Session::Item> items;
    items.reserve(ws.size());
    for (const auto& w : ws) items.push_back({&w->job->sql, &w->job->params, w->job->limit});
    co_await s->exec_pipelined(std::move(items), deliver);
  }
  // Each statement's client is charged its share of the connection's time.
  const auto now = Clock::now();
  const auto n = static_cast<long>(uses.size());
  {
    std::lock_guard lk(st->mu);
    for (std::size_t i = 1; i < uses.size(); ++i) {
      if (uses[i].counted)
        st->waiters.release(uses[i], now, uses.size());
      else
        st->waiters.charge(uses[i].client, (now - uses[i].since) / n, now);
    }
  }
  uses[0].since = now - (now - uses[0].since) / n;
  st->give_back(std::move(s), uses[0]);  // closed there unless reusable
}

// A statement that failed before any of it reached the server cannot have
// run: it is sent again, once, on another connection, if the call's
// deadline leaves time for it.
asio::awaitable<Result<Rows, Error>> run_on_pool(std::shared_ptr<PoolState> st, std::string sql, Params params) {
  std::shared_ptr<Job> job;  // made only if the statement has to queue
  const auto limit = st->call_deadline(Clock::now());
  for (int attempt = 0;; ++attempt) {
    const auto start = Clock::now();
    const auto deadline = std::min(start + st->opts.acquire_timeout, limit);
    auto retry = [&](bool unsent) { return attempt == 0 && unsent && Clock::now() < limit; };
    auto my_ex = co_await asio::this_coro::executor;
    const QueuedStatement stmt{sql, params, job, limit};
    auto place = take_or_queue(st, my_ex, &stmt);
    if (place.waiter) {
      auto d = co_await wait_in_line(st, place.waiter, deadline);
      if (!d) co_return unexpected(timeout_error());
      if (d->result) {
        if (!*d->result && retry(d->unsent)) continue;
        co_return std::move(*d->result);
      }
      place.handoff = std::move(d->handoff);
    }
    auto c = co_await take_over(st, std::move(place.handoff), start, deadline);
    if (!c) co_return unexpected(std::move(c).error());
    auto r = co_await c->run_ref(job ? job->sql : sql, job ? job->params : params, limit);
    if (!r && retry(c->failed_unsent())) continue;
    co_return r;
  }
}

asio::awaitable<Result<void, Error>> batch_on_pool(std::shared_ptr<PoolState> st, std::string sql) {
  const auto limit = st->call_deadline(Clock::now());
  for (int attempt = 0;; ++attempt) {
    auto c = co_await acquire_impl(st, limit);
    if (!c) co_return unexpected(std::move(c).error());
    auto r = co_await c->exec_batch(sql, limit);
    if (!r && attempt == 0 && c->failed_unsent() && Clock::now() < limit) continue;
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
  auto h = std::make_shared<Handoff>(st, nullptr, Use{});
  auto my_ex = co_await asio::this_coro::executor;
  auto s = co_await Session::connect(my_ex, st->cfg, deadline);
  if (!s) {
    if (Clock::now() >= deadline) co_return unexpected(timeout_error());
    co_return unexpected(std::move(s).error());
  }
  (*s)->home = context_of(my_ex);
  h->pool.reset();
  co_return Connection(st, std::move(*s), Use{});
}

}  // namespace

void PoolState::give_back(std::unique_ptr<Session> s, Use use) {
  std::unique_ptr<Session> closing;
  if (s && !s->reusable()) closing = std::move(s);
  // Its idle time starts now, whether it waits in the idle set or goes on
  // to a waiter at once: a connection in constant use is never "idle".
  const auto now = Clock::now();
  if (s) s->idle_since = now;
  std::shared_ptr<Waiter> w;
  Use w_use;
  std::vector<std::shared_ptr<Waiter>> jobs;
  std::vector<Use> job_uses;
  bool start_reaper = false;
  {
    std::lock_guard lk(mu);
    waiters.release(use, now);
    auto next = waiters.peek(now);
    if (next && next->job && s && !expired(*s, now)) {
      // Queued statements next in line run here together, in order; a
      // client's statements in one pipeline hold one connection of its share.
      std::vector<std::uint64_t> riding;
      while (next && next->job && jobs.size() < kMaxPipelined) {
        const bool rides = std::find(riding.begin(), riding.end(), next->client) != riding.end();
        if (!rides) riding.push_back(next->client);
        job_uses.push_back(waiters.serve(next, now, rides));
        jobs.push_back(std::move(next));
        next = waiters.peek(now, riding);
      }
    } else if (next) {
      w_use = waiters.serve(next, now);
      w = std::move(next);
    } else if (s) {
      idle.push_back(std::move(s));
      if (!reaper_running) reaper_running = start_reaper = true;
    } else {
      --size;
    }
  }
  if (!jobs.empty()) {
    auto ex = s->executor();
    asio::co_spawn(ex, run_jobs(shared_from_this(), std::move(s), std::move(jobs), std::move(job_uses)),
                   asio::detached);
  } else if (w) {
    // Sent outside the lock: if the waiter has just given up, the hand-off
    // finds its way back here when its channel is dropped.
    auto h = std::make_shared<Handoff>(shared_from_this(), std::move(s), w_use);
    w->ch.try_send(boost::system::error_code(), Delivery{std::move(h), std::nullopt, false});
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

Connection::Connection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Session> session,
                       detail::ConnectionUse use)
    : pool_(std::move(pool)), session_(std::move(session)), use_(use) {}

Connection::Connection(Connection&& o) noexcept = default;

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    session_ = std::move(o.session_);
    use_ = o.use_;
  }
  return *this;
}

Connection::~Connection() { give_back(); }

void Connection::give_back() {
  if (pool_) {
    auto p = std::move(pool_);
    p->give_back(std::move(session_), use_);  // closed there unless reusable
  }
  session_.reset();
}

void Connection::discard() { session_.reset(); }

asio::awaitable<Result<Rows, Error>> Connection::run(std::string sql, Params params) const {
  co_return co_await run_ref(sql, params);
}

asio::awaitable<Result<Rows, Error>> Connection::run_ref(const std::string& sql, const Params& params,
                                                         Clock::time_point limit) const {
  if (!session_) co_return unexpected(Error::make(Error::Kind::connection, "db error: connection closed"));
  co_return co_await session_->exec(sql, params, limit);
}

asio::awaitable<Result<void, Error>> Connection::exec_batch(std::string sql) const {
  co_return co_await exec_batch(std::move(sql), Clock::time_point::max());
}

asio::awaitable<Result<void, Error>> Connection::exec_batch(std::string sql, Clock::time_point limit) const {
  if (!session_) co_return unexpected(Error::make(Error::Kind::connection, "db error: connection closed"));
  co_return co_await session_->exec_batch(sql, limit);
}

asio::awaitable<Result<void, Error>> Connection::lift_time_limits() const {
  if (!session_) co_return unexpected(Error::make(Error::Kind::connection, "db error: connection closed"));
  auto r = co_await session_->exec_batch("SET statement_timeout = 0");
  if (r) session_->lift_answer_timeout();
  co_return r;
}

bool Connection::failed_unsent() const { return session_ && session_->failed_unsent(); }

bool Connection::in_transaction() const { return session_ && session_->in_transaction(); }

bool Connection::in_failed_transaction() const { return session_ && session_->in_failed_transaction(); }

// ---- Pool ----

Result<Pool, Error> Pool::create(asio::any_io_executor ex, std::string_view url, PoolOptions opts) {
  auto cfg = ConnectConfig::from_url(url, opts.statement_timeout, opts.answer_timeout);
  if (!cfg) return unexpected(std::move(cfg).error());
  return Pool(std::make_shared<detail::PoolState>(std::move(ex), std::move(*cfg), opts));
}

asio::awaitable<Result<Connection, Error>> Pool::acquire() const { return detail::acquire_impl(s_); }

asio::awaitable<Result<Connection, Error>> Pool::acquire_by(Clock::time_point until) const {
  return detail::acquire_impl(s_, until);
}

Clock::time_point Pool::call_deadline(Clock::time_point start) const { return s_->call_deadline(start); }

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
