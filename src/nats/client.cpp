#include "nats/client.hpp"

#include <nats/nats.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/logging.hpp"
#include "common/secrets.hpp"

namespace davrel::nats {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "davrel_server::nats";
// Outbox of publish(): queued bytes (subject + payload + a fixed share per
// message) before publish() reports overflow.
constexpr std::size_t kOutboxLimit = 16u << 20;
constexpr std::size_t kPerMessageCost = 64;
// A write that makes no progress for this long breaks the connection
// (and nats.c reconnects); without it a stalled server blocks the worker.
constexpr int64_t kWriteDeadlineMs = 5000;
// How long closing waits for nats.c to report the connection closed.
constexpr auto kCloseWait = std::chrono::seconds(10);

std::shared_ptr<spdlog::logger> logger() { return logging::get(kLogTarget); }

// A completion waiting to run: the handler plus a tracked-work executor, so
// the caller's io_context keeps running while the operation is pending.
// complete() posts the handler to its own executor; it never runs inline,
// because completions come from nats.c's and the worker's threads.
template <class T>
class Pending {
 public:
  template <class Handler>
  explicit Pending(Handler&& h)
      : work_(asio::prefer(asio::get_associated_executor(h),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(h)) {}

  auto cancellation_slot() const { return asio::get_associated_cancellation_slot(handler_); }

  void complete(T value) {
    auto ex = std::move(work_);
    asio::post(ex, [h = std::move(handler_), v = std::move(value)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(v));
    });
  }

 private:
  asio::any_io_executor work_;
  asio::any_completion_handler<void(T)> handler_;
};

// The secrets that a server URL may carry (the whole user information,
// then the password or token), so that no error text repeats them.
std::vector<std::string> url_secrets(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    auto userinfo = secrets::url_userinfo(u);
    if (!userinfo) continue;
    out.emplace_back(*userinfo);
    auto secret = secrets::userinfo_secret(*userinfo);
    if (!secret.empty()) out.emplace_back(secret);
  }
  // Longest first, so a whole user:password is masked before its parts.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string mask(std::string text, const std::vector<std::string>& url_secrets) {
  return secrets::mask(std::move(text), url_secrets);
}

// The library's description of the last failure on this thread.
std::string describe(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text == nullptr || *text == '\0' || last != s) return natsStatus_GetText(s);
  // Drop the "(conn.c:2088): " source location in front.
  std::string_view t(text);
  if (auto close = t.find("): "); t.front() == '(' && close != std::string_view::npos) t.remove_prefix(close + 3);
  return std::string(t);
}

Error::Kind kind_of(natsStatus s) {
  switch (s) {
    case NATS_CONNECTION_CLOSED: return Error::Kind::closed;
    case NATS_TIMEOUT: return Error::Kind::timeout;
    case NATS_INVALID_SUBJECT:
    case NATS_INVALID_ARG:
    case NATS_MAX_PAYLOAD: return Error::Kind::invalid;
    default: return Error::Kind::io;
  }
}

std::vector<std::string> split_urls(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Error closed_error() { return Error{Error::Kind::closed, "NATS connection is closed"}; }

bool valid_header(const std::pair<std::string, std::string>& h) {
  const auto& [key, value] = h;
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return value.find_first_of("\r\n") == std::string::npos;
}

// What headers add to a message on the wire ("NATS/1.0\r\n", each
// "key: value\r\n", the closing "\r\n"): the server counts them against its
// payload limit.
std::size_t headers_size(const Headers& headers) {
  if (headers.empty()) return 0;
  std::size_t n = 12;
  for (const auto& [k, v] : headers) n += k.size() + v.size() + 4;
  return n;
}

}  // namespace

bool valid_subject(std::string_view subject, bool wildcards) {
  if (subject.empty() || subject.size() > kMaxSubjectLength) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = subject.find('.', start);
    bool last = dot == std::string_view::npos;
    auto token = subject.substr(start, last ? std::string_view::npos : dot - start);
    if (token.empty()) return false;
    for (unsigned char c : token) {
      if (c <= 0x20 || c == 0x7f) return false;
    }
    if (token == "*" && !wildcards) return false;
    if (token == ">" && (!wildcards || !last)) return false;
    if (last) return true;
    start = dot + 1;
  }
}

namespace detail {

using MessageResult = Result<Message, Error>;

struct SubState : std::enable_shared_from_this<SubState> {
  SubState(std::string s, SubscribeOptions o) : subject(std::move(s)), limits(o) {
    limits.max_messages = std::max<std::size_t>(limits.max_messages, 1);
  }

  const std::string subject;
  SubscribeOptions limits;
  std::atomic<std::uint64_t> dropped{0};

  std::mutex mu;
  std::deque<Message> queue;
  std::size_t queued_bytes = 0;
  bool overflowing = false;
  bool closed = false;
  Error end;
  std::optional<Pending<MessageResult>> waiter;
  std::uint64_t wait_id = 0;
  natsSubscription* sub = nullptr;  // owned; handed to the worker on close

  Message pop_locked() {
    Message m = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= m.data.size();
    if (queue.empty()) overflowing = false;
    return m;
  }

  template <class Handler>
  void wait(Handler&& h) {
    std::unique_lock lk(mu);
    if (!queue.empty()) {
      Message m = pop_locked();
      lk.unlock();
      Pending<MessageResult>(std::forward<Handler>(h)).complete(std::move(m));
      return;
    }
    if (closed || waiter) {
      Error e = closed ? end
                       : Error{Error::Kind::busy, "another next() is already waiting on this subscription"};
      lk.unlock();
      Pending<MessageResult>(std::forward<Handler>(h)).complete(unexpected(std::move(e)));
      return;
    }
    // The type-erased handler forwards the caller's cancellation through a
    // slot of its own, so the hook goes on that one.
    waiter.emplace(std::forward<Handler>(h));
    auto slot = waiter->cancellation_slot();
    const auto id = ++wait_id;
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_wait(id);
      });
    }
  }

  void cancel_wait(std::uint64_t id) {
    std::unique_lock lk(mu);
    if (!waiter || wait_id != id) return;
    auto w = std::move(*waiter);
    waiter.reset();
    lk.unlock();
    w.complete(unexpected(Error{Error::Kind::cancelled, "waiting for a NATS message was cancelled"}));
  }

  // On a nats.c delivery thread: never blocks beyond this short lock.
  void deliver(Message m) {
    std::unique_lock lk(mu);
    if (closed) return;
    if (waiter) {
      auto w = std::move(*waiter);
      waiter.reset();
      lk.unlock();
      w.complete(std::move(m));
      return;
    }
    if (!queue.empty() && (queue.size() >= limits.max_messages ||
                           queued_bytes + m.data.size() > limits.max_bytes)) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      bool first = !overflowing;
      overflowing = true;
      lk.unlock();
      if (first) {
        logger()->warn("NATS subscription to {} is full; dropping new messages until it drains", subject);
      }
      return;
    }
    queued_bytes += m.data.size();
    queue.push_back(std::move(m));
  }

  // Ends the subscription, wakes a waiter; returns the nats.c subscription
  // to release (once).
  natsSubscription* close(Error why, bool discard) {
    std::unique_lock lk(mu);
    if (!closed) {
      closed = true;
      end = std::move(why);
    }
    if (discard) {
      queue.clear();
      queued_bytes = 0;
    }
    std::optional<Pending<MessageResult>> w;
    w.swap(waiter);
    natsSubscription* s = discard ? std::exchange(sub, nullptr) : nullptr;
    lk.unlock();
    if (w) w->complete(unexpected(end));
    return s;
  }
};

namespace {

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& state = *static_cast<std::shared_ptr<SubState>*>(closure);
  Message m;
  m.subject = natsMsg_GetSubject(msg);
  if (const char* data = natsMsg_GetData(msg)) m.data.assign(data, natsMsg_GetDataLength(msg));
  if (const char* reply = natsMsg_GetReply(msg)) m.reply = reply;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK && keys != nullptr) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      if (natsMsgHeader_Get(msg, keys[i], &value) == NATS_OK && value != nullptr)
        m.headers.emplace_back(keys[i], value);
    }
    free(keys);
  }
  natsMsg_Destroy(msg);
  state->deliver(std::move(m));
}

// Called once, after the last delivery of a subscription that has ended
// (unsubscribed, or its connection closed for good).
void on_complete(void* closure) {
  auto* state = static_cast<std::shared_ptr<SubState>*>(closure);
  (*state)->close(Error{Error::Kind::closed, "NATS subscription ended"}, false);
  delete state;
}

}  // namespace

struct Job {
  virtual ~Job() = default;
  virtual void run(Connection& c) = 0;
};

template <class F>
struct FnJob final : Job {
  explicit FnJob(F f) : fn(std::move(f)) {}
  void run(Connection& c) override { fn(c); }
  F fn;
};

struct PublishOp {
  std::string subject;
  std::string data;
  Headers headers;
  std::size_t cost = 0;  // what it counts in the outbox
};
// Waits until the server has taken every publish queued before it.
struct FlushOp {
  Pending<Result<void, Error>> done;
  int64_t ms;
};
struct StopOp {};
using Op = std::variant<PublishOp, std::unique_ptr<Job>, FlushOp, StopOp>;

struct Connection : std::enable_shared_from_this<Connection> {
  natsConnection* nc = nullptr;
  std::vector<std::string> secrets;

  std::atomic<bool> closed{false};
  std::atomic<bool> closing{false};  // our own close, not an outage
  std::atomic<bool> up{false};
  std::atomic<int64_t> max_payload{1 << 20};
  std::atomic<std::uint64_t> failed_publishes{0};
  std::atomic<std::size_t> outbox_bytes{0};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Op> ops;

  std::mutex closed_mu;
  std::condition_variable closed_cv;
  bool closed_reported = false;

  bool publish_failing = false;  // worker thread only

  Error error(natsStatus s) const { return Error{kind_of(s), mask(describe(s), secrets)}; }

  void push(Op op) {
    std::lock_guard lk(mu);
    bool wake = ops.empty();
    ops.push_back(std::move(op));
    if (wake) cv.notify_one();
  }

  template <class F>
  void push_job(F f) {
    push(std::make_unique<FnJob<F>>(std::move(f)));
  }

  Result<void, Error> enqueue_publish(std::string_view subject, std::string_view data, const Headers& headers) {
    const std::size_t cost = subject.size() + data.size() + headers_size(headers) + kPerMessageCost;
    std::lock_guard lk(mu);
    if (outbox_bytes.load(std::memory_order_relaxed) + cost > kOutboxLimit) {
      return unexpected(Error{Error::Kind::overflow, "NATS publish queue is full"});
    }
    outbox_bytes.fetch_add(cost, std::memory_order_relaxed);
    bool wake = ops.empty();
    ops.push_back(PublishOp{std::string(subject), std::string(data), headers, cost});
    if (wake) cv.notify_one();
    return {};
  }

  void run() {
    bool stop = false;
    while (!stop) {
      std::deque<Op> batch;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !ops.empty(); });
        batch.swap(ops);
      }
      // One round trip confirms every flush of the batch: each waits for the
      // publishes queued before it, and those all go out first. Flushes
      // asked for while one is under way wait for the next batch, so a
      // burst of confirmed publishes costs a round trip or two, not one
      // each (and the publishes behind them are not held up by each).
      std::vector<FlushOp> flushes;
      for (auto& op : batch) {
        if (auto* p = std::get_if<PublishOp>(&op)) {
          do_publish(*p);
        } else if (auto* j = std::get_if<std::unique_ptr<Job>>(&op)) {
          (*j)->run(*this);
          j->reset();  // release what the job holds while still in order
        } else if (auto* f = std::get_if<FlushOp>(&op)) {
          flushes.push_back(std::move(*f));
        } else {
          stop = true;
        }
      }
      if (!flushes.empty()) do_flush(flushes);
    }
    shutdown();
  }

  void do_flush(std::vector<FlushOp>& flushes) {
    // The shortest time any of them allows.
    int64_t ms = flushes.front().ms;
    for (const auto& f : flushes) ms = std::min(ms, f.ms);
    const natsStatus s = natsConnection_FlushTimeout(nc, ms);
    for (auto& f : flushes) {
      if (s == NATS_OK)
        f.done.complete(Result<void, Error>());
      else
        f.done.complete(unexpected(error(s)));
    }
  }

  natsStatus publish_with_headers(const PublishOp& p) {
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, p.subject.c_str(), nullptr, p.data.data(), static_cast<int>(p.data.size()));
    for (const auto& [k, v] : p.headers)
      if (s == NATS_OK) s = natsMsgHeader_Add(msg, k.c_str(), v.c_str());
    if (s == NATS_OK) s = natsConnection_PublishMsg(nc, msg);
    natsMsg_Destroy(msg);
    return s;
  }

  void do_publish(const PublishOp& p) {
    natsStatus s = p.headers.empty()
                       ? natsConnection_Publish(nc, p.subject.c_str(), p.data.data(), static_cast<int>(p.data.size()))
                       : publish_with_headers(p);
    outbox_bytes.fetch_sub(p.cost, std::memory_order_relaxed);
    if (s == NATS_OK) {
      publish_failing = false;
      return;
    }
    failed_publishes.fetch_add(1, std::memory_order_relaxed);
    if (!publish_failing) {
      publish_failing = true;
      logger()->warn("NATS publish on {} failed: {}", p.subject, error(s).message);
    }
  }

  void do_subscribe(std::shared_ptr<Owner> owner, Pending<Result<Subscription, Error>> done,
                    const std::string& subject, SubscribeOptions opts) {
    auto state = std::make_shared<SubState>(subject, opts);
    auto* closure = new std::shared_ptr<SubState>(state);
    natsSubscription* sub = nullptr;
    natsStatus s = natsConnection_Subscribe(&sub, nc, subject.c_str(), &on_message, closure);
    if (s != NATS_OK) {
      delete closure;
      done.complete(unexpected(error(s)));
      return;
    }
    s = natsSubscription_SetOnCompleteCB(sub, &on_complete, closure);
    if (s != NATS_OK) {
      // Deliveries may still hold `closure`; it is left to them.
      Error e = error(s);
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
      done.complete(unexpected(std::move(e)));
      return;
    }
    {
      std::lock_guard lk(state->mu);
      state->sub = sub;
    }
    done.complete(Subscription(std::move(owner), std::move(state)));
  }

  void shutdown() {
    closing = true;
    natsConnection_Close(nc);
    bool reported;
    {
      std::unique_lock lk(closed_mu);
      reported = closed_cv.wait_for(lk, kCloseWait, [&] { return closed_reported; });
    }
    natsConnection_Destroy(nc);
    nc = nullptr;
    if (!reported) {
      // The closed callback may still come and use this object: keep it.
      new std::shared_ptr<Connection>(shared_from_this());
    }
    nats_ReleaseThreadMemory();
  }

  // nats.c connection callbacks, on the library's own thread.
  static void on_disconnected(natsConnection*, void* closure) {
    auto* self = static_cast<Connection*>(closure);
    self->up = false;
    if (!self->closing && !self->closed) logger()->warn("NATS connection lost; reconnecting");
  }
  static void on_reconnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<Connection*>(closure);
    self->max_payload = natsConnection_GetMaxPayload(nc);
    self->up = true;
    logger()->info("NATS connection re-established");
  }
  static void on_closed(natsConnection*, void* closure) {
    auto* self = static_cast<Connection*>(closure);
    self->up = false;
    self->closed = true;
    std::lock_guard lk(self->closed_mu);
    self->closed_reported = true;
    self->closed_cv.notify_all();  // under the lock: the waiter may free us right after
  }
  static void on_error(natsConnection*, natsSubscription* sub, natsStatus err, void*) {
    const char* subject = sub != nullptr ? natsSubscription_GetSubject(sub) : nullptr;
    logger()->warn("NATS error{}{}: {}", subject ? " on " : "", subject ? subject : "", natsStatus_GetText(err));
  }
};

// What Client and Subscription share: the worker thread. When the last
// handle goes, the worker is told to close the connection and is joined
// (or, should that happen on the worker itself, left to finish alone).
struct Owner {
  std::shared_ptr<Connection> conn;
  std::thread worker;

  explicit Owner(std::shared_ptr<Connection> c) : conn(std::move(c)), worker([c = conn] { c->run(); }) {}
  ~Owner() {
    conn->push(StopOp{});
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
};

}  // namespace detail

// ---- Client ----------------------------------------------------------------

Result<Client, Error> Client::connect(std::string_view url) {
  static std::once_flag pool_once;
  std::call_once(pool_once, [] {
    // The shared delivery pool; each subscription stays on one of its
    // threads, so delivery order per subscription holds.
    nats_Open(-1);
    nats_SetMessageDeliveryPoolSize(2);
  });

  auto urls = split_urls(url);
  auto conn = std::make_shared<detail::Connection>();
  conn->secrets = url_secrets(urls);
  if (urls.empty()) return unexpected(Error{Error::Kind::connect, "NATS URL is empty"});

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(opts, kWriteDeadlineMs);
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  // Without this nats.c hands each publish to its flusher thread, which sleeps
  // a millisecond before writing: a millisecond on every chat message. The
  // outbox worker already batches, so writing at once costs little.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &detail::Connection::on_disconnected, conn.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &detail::Connection::on_reconnected, conn.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &detail::Connection::on_closed, conn.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &detail::Connection::on_error, nullptr);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  Error failure;
  if (s != NATS_OK) failure = Error{Error::Kind::connect, mask(describe(s), conn->secrets)};
  natsOptions_Destroy(opts);  // the connection keeps its own copy
  if (s != NATS_OK) {
    // The calling thread may be one of the caller's; free what nats.c kept for it.
    nats_ReleaseThreadMemory();
    return unexpected(std::move(failure));
  }

  conn->nc = nc;
  conn->max_payload = natsConnection_GetMaxPayload(nc);
  conn->up = true;
  return Client(std::make_shared<detail::Owner>(std::move(conn)));
}

Result<void, Error> Client::publish(std::string_view subject, std::string_view data, const Headers& headers) const {
  auto& c = *owner_->conn;
  if (!valid_subject(subject, false)) {
    return unexpected(Error{Error::Kind::invalid, "invalid NATS subject for publishing"});
  }
  if (!std::all_of(headers.begin(), headers.end(), valid_header)) {
    return unexpected(Error{Error::Kind::invalid, "invalid NATS header for publishing"});
  }
  const auto limit = c.max_payload.load(std::memory_order_relaxed);
  const std::size_t size = data.size() + headers_size(headers);
  if (limit > 0 && static_cast<int64_t>(size) > limit) {
    return unexpected(Error{Error::Kind::invalid, "NATS payload of " + std::to_string(size) +
                                                      " bytes exceeds the server's limit of " +
                                                      std::to_string(limit)});
  }
  if (c.closed.load()) return unexpected(closed_error());
  return c.enqueue_publish(subject, data, headers);
}

asio::awaitable<Result<Subscription, Error>> Client::subscribe(std::string subject, SubscribeOptions opts) const {
  if (!valid_subject(subject, true)) {
    co_return unexpected(Error{Error::Kind::invalid, "invalid NATS subject for subscribing"});
  }
  if (owner_->conn->closed.load()) co_return unexpected(closed_error());
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Subscription, Error>)>(
      [owner = owner_](auto handler, std::string subject, SubscribeOptions opts) {
        auto conn = owner->conn;
        conn->push_job([owner = std::move(owner), done = Pending<Result<Subscription, Error>>(std::move(handler)),
                        subject = std::move(subject), opts](detail::Connection& c) mutable {
          c.do_subscribe(std::move(owner), std::move(done), subject, opts);
        });
      },
      asio::use_awaitable, std::move(subject), opts);
}

asio::awaitable<Result<void, Error>> Client::flush(std::chrono::milliseconds timeout) const {
  const int64_t ms = std::max<int64_t>(timeout.count(), 1);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void, Error>)>(
      [conn = owner_->conn, ms](auto handler) {
        conn->push(detail::FlushOp{Pending<Result<void, Error>>(std::move(handler)), ms});
      },
      asio::use_awaitable);
}

bool Client::connected() const { return owner_->conn->up.load(); }

std::uint64_t Client::failed_publishes() const { return owner_->conn->failed_publishes.load(); }

// ---- Message ---------------------------------------------------------------

const std::string* Message::header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return &v;
  return nullptr;
}

// ---- Subscription ----------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    close();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscription::~Subscription() { close(); }

void Subscription::close() {
  if (!state_) return;
  natsSubscription* sub = state_->close(Error{Error::Kind::closed, "NATS subscription closed"}, true);
  if (sub != nullptr && owner_) {
    owner_->conn->push_job([sub](detail::Connection&) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    });
  }
}

asio::awaitable<Result<Message, Error>> Subscription::next() {
  auto state = state_;
  if (!state) co_return unexpected(Error{Error::Kind::closed, "NATS subscription closed"});
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Message, Error>)>(
      [state](auto handler) { state->wait(std::move(handler)); }, asio::use_awaitable);
}

std::optional<Message> Subscription::try_next() {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  return state_->pop_locked();
}

const std::string& Subscription::subject() const {
  static const std::string empty;
  return state_ ? state_->subject : empty;
}

std::uint64_t Subscription::dropped() const { return state_ ? state_->dropped.load() : 0; }

}  // namespace davrel::nats
