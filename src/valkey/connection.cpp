/*
 * Turns commands into wire bytes on the caller's side and drives them over one socket from a
 * strand, which guards the queues, timers and flags. A command passes from format through send and
 * submit to enqueue, waits in waiting_, moves to inflight_ when maybe_write batches it, and is
 * completed by read_loop, which pairs replies with the front of inflight_. The run coroutine reads
 * until the connection is lost, fails what was pending, then repeats attempt with growing pauses
 * until one succeeds. One attempt must have succeeded before start hands the socket to run.
 * Destroying the last Handle posts the stop that ends this cycle.
 */
#include "valkey/connection.hpp"

#include <hiredis/hiredis.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>

#include "common/logging.hpp"
#include "common/resolve.hpp"

namespace davrel::valkey {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Stream = asio::generic::stream_protocol;
using ReplyResult = Result<Reply, Error>;

// The waiting coroutine's completion handler, type-erased, together with a
// work-tracking handle on its own executor so that it is resumed there (and
// its executor does not run dry while the command is out).
class Completion {
 public:
  // An empty completion is valid: posting to it does nothing.
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler h) : impl_(std::make_unique<Model<Handler>>(std::move(h))) {}

  // Moving impl_ into a local empties this object first, so the handler can be given a result at
  // most once; a second post finds null and is a no-op.
  void post(ReplyResult r) && {
    auto impl = std::move(impl_);
    if (impl) impl->post(std::move(r));
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void post(ReplyResult r) = 0;
  };
  template <class Handler>
  struct Model final : Concept {
    // The executor is read from h before h is moved from. Members are initialised in declaration
    // order, so work has to stay declared above handler.
    explicit Model(Handler h)
        : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    void post(ReplyResult r) override {
      asio::post(work, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    }
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work;
    Handler handler;
  };
  std::unique_ptr<Concept> impl_;
};
// Awaiting with this token yields the error code as part of a tuple instead of throwing, so I/O
// failures can be turned into Result values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes gathered into one write while commands pile up.
constexpr std::size_t kMaxWriteBatch = 256 * 1024;

// The look-up happens on the first call and the pointer is kept for later ones.
std::shared_ptr<spdlog::logger> logger() {
  static auto logger = logging::get("davrel_server::valkey");
  return logger;
}

Error err(Error::Kind k, std::string msg) { return Error::make(k, std::move(msg)); }

// A command in the protocol's wire form, as hiredis formats it.
struct Packet {
  // hiredis allocates the buffer itself, so it has to go back through its own free function rather
  // than delete.
  struct Free {
    void operator()(char* p) const { redisFreeCommand(p); }
  };
  std::unique_ptr<char, Free> data;
  std::size_t size = 0;
};

// Copies the arguments into one owned buffer, so the views need to live only for this call.
// Lengths are passed explicitly, which lets arguments hold zero bytes. For example {"GET", "k"}
// becomes an array header of 2 followed by the strings with lengths 3 and 1, 20 bytes in all.
Result<Packet, Error> format(std::span<const std::string_view> args) {
  if (args.empty()) return unexpected(err(Error::Kind::type, "empty command"));
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* out = nullptr;
  int n = redisFormatCommandArgv(&out, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || out == nullptr) return unexpected(err(Error::Kind::overloaded, "out of memory formatting a command"));
  return Packet{std::unique_ptr<char, Packet::Free>(out), static_cast<std::size_t>(n)};
}

// Deep-copies the hiredis tree, recursing into arrays, so the result stays valid after the
// original is freed. A type without a case here, nil included, comes out as nil.
Reply convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: return Reply::of_integer(r->integer);
    case REDIS_REPLY_STRING: return Reply::of_string(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS: return Reply::of_status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR: return Reply::of_error(std::string(r->str, r->len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> items;
      items.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) items.push_back(convert(r->element[i]));
      return Reply::of_array(std::move(items));
    }
    default: return Reply::nil();
  }
}

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
using ReaderPtr = std::unique_ptr<redisReader, ReaderFree>;

// Next complete reply buffered in the reader: a reply, none yet, or an error.
Result<std::optional<Reply>, Error> next_reply(redisReader* reader) {
  // REDIS_OK with a null pointer means that the buffered bytes do not yet hold a whole reply; the
  // caller must feed more and ask again. A malformed reply gives the error branch instead.
  void* raw = nullptr;
  if (redisReaderGetReply(reader, &raw) != REDIS_OK)
    return unexpected(err(Error::Kind::protocol, std::string("invalid reply from the server: ") + reader->errstr));
  if (raw == nullptr) return std::optional<Reply>{};
  Reply reply = convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return std::optional<Reply>{std::move(reply)};
}

std::string describe_read_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the server closed the connection";
  return ec.message();
}

// A host containing a colon is taken as an IPv6 literal and bracketed to keep the port readable:
// host ::1 with port 6379 gives [::1]:6379.
std::string endpoint_text(const Url& url) {
  if (url.transport == Url::Transport::unix_socket) return url.socket_path;
  return (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
         std::to_string(url.port);
}

}  // namespace

namespace detail {

// Pending handlers hold a shared_ptr to this object, so it outlives the operations it has started.
// There is no mutex: the queues and flags are touched only on strand_, and new code must keep to
// that.
class Impl : public std::enable_shared_from_this<Impl> {
 public:
  // The socket and timers are built on strand_, so their handlers run there. It must therefore
  // stay the first member declared.
  Impl(asio::any_io_executor ex, Url url, Options options)
      : strand_(asio::make_strand(ex)),
        url_(std::move(url)),
        options_(options),
        socket_(strand_),
        backoff_timer_(strand_),
        expiry_timer_(strand_),
        command_timer_(strand_),
        attempt_timer_(strand_) {}

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // Connects and authenticates; runs on the strand.
  asio::awaitable<Result<void, Error>> attempt();

  // After the first successful attempt: mark connected and keep the
  // connection alive from then on.
  void start() {
    // Call once, after a successful attempt: run begins by marking the connection as up without
    // checking the socket. Commands that reach the strand before run does are queued and flushed
    // by on_connected.
    asio::co_spawn(strand_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
  }

  // The last handle is gone: close and fail whatever still waits.
  void stop() {
    // The last handle may go away on any thread, hence the post. Closing the socket ends a pending
    // read and cancelling the timers wakes a backoff wait; run then sees stopped_ and returns,
    // which releases its reference.
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
      self->backoff_timer_.cancel();
      self->expiry_timer_.cancel();
      self->command_timer_.cancel();
      self->attempt_timer_.cancel();
      self->fail_all(err(Error::Kind::connection, "Valkey connection closed"));
    });
  }

  asio::awaitable<ReplyResult> submit(Packet packet) {
    // Posting to the strand lets callers on any thread share the queues without a lock. The packet
    // and the handler are moved along, so nothing refers back to the caller's arguments.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(ReplyResult)>(
        [self = shared_from_this()](auto handler, Packet p) {
          asio::post(self->strand_, [self, h = Completion(std::move(handler)), p = std::move(p)]() mutable {
            self->enqueue(std::move(p), std::move(h));
          });
        },
        asio::use_awaitable, std::move(packet));
  }

 private:
  // Both deadlines are fixed when the command is issued, with the same offsets for all commands,
  // so the front of the queue is due first. The reply deadline is not restarted by a wait for the
  // connection: issued at 0 ms with a 5000 ms time-out and written at 3000 ms, a command has 2000
  // ms left for its reply.
  struct Waiting {
    Packet packet;
    Completion done;
    Clock::time_point deadline;        // while disconnected: the wait for the connection
    Clock::time_point reply_deadline;  // while connected: the wait for the reply
  };
  struct Inflight {
    Completion done;
    Clock::time_point reply_deadline;
  };

  asio::awaitable<Result<void, Error>> open_socket(Clock::time_point deadline);
  asio::awaitable<Result<void, Error>> greet();
  asio::awaitable<void> run();
  asio::awaitable<Error> read_loop();
  asio::awaitable<Result<Reply, Error>> read_one();

  void complete(Completion done, ReplyResult result) {
    // Resume the waiting coroutine on its own executor, never inline on the
    // connection's strand.
    std::move(done).post(std::move(result));
  }

  void enqueue(Packet packet, Completion done) {
    // A command can reach the strand after stop has run, for instance when its task outlives the
    // last handle. Nothing would complete it later, so it is answered here.
    if (stopped_) return complete(std::move(done), unexpected(err(Error::Kind::connection, "Valkey connection closed")));
    // Written and unwritten commands count together. With a limit of 100000, the command that
    // finds 100000 pending is refused and is never queued.
    if (waiting_.size() + inflight_.size() >= options_.max_pending)
      return complete(std::move(done),
                      unexpected(err(Error::Kind::overloaded, "too many pending Valkey commands (limit " +
                                                                  std::to_string(options_.max_pending) + ")")));
    const auto now = Clock::now();
    waiting_.push_back(
        Waiting{std::move(packet), std::move(done), now + options_.reconnect_wait, now + options_.command_timeout});
    if (connected_) {
      maybe_write();
      arm_command_timer();
    } else {
      arm_expiry();
    }
  }

  // Writes everything queued in one go; one write at a time.
  void maybe_write() {
    // Callers may invoke this at any time. If a write is still out, its handler calls back here,
    // so commands queued meanwhile are picked up then.
    if (!connected_ || writing_ || waiting_.empty()) return;
    wbuf_.clear();
    // The limit is tested before each append and packets are never split, so a batch can exceed it
    // by part of its last packet; a single 1 MiB command still goes out whole.
    while (!waiting_.empty() && wbuf_.size() < kMaxWriteBatch) {
      Waiting& w = waiting_.front();
      wbuf_.append(w.packet.data.get(), w.packet.size);
      // The entry joins inflight_ before the write starts, in the order of the bytes in wbuf_.
      // Replies are matched by position alone, so the two orders must stay equal.
      inflight_.push_back(Inflight{std::move(w.done), w.reply_deadline});
      waiting_.pop_front();
    }
    // While this flag is set wbuf_ must not change, because the pending write reads from it.
    writing_ = true;
    asio::async_write(socket_, asio::buffer(wbuf_),
                      [self = shared_from_this(), gen = generation_](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        // A write left over from a lost connection may finish after a new one is
                        // up. The generation check keeps its error from closing the new socket,
                        // and it falls through to maybe_write because the new connection's
                        // commands may have been held back by writing_.
                        if (gen == self->generation_ && ec) {
                          // The read side notices the closed socket and
                          // reports the loss with this cause.
                          self->write_error_ = ec.message();
                          boost::system::error_code ignored;
                          self->socket_.close(ignored);
                          return;
                        }
                        self->maybe_write();
                      });
  }

  // While disconnected, fail queued commands whose wait is over.
  void arm_expiry() {
    // At most one wait is outstanding. The front deadline is the earliest, so commands added
    // behind it need no timer of their own; the handler arms again for whatever is left.
    if (connected_ || stopped_ || expiry_armed_ || waiting_.empty()) return;
    expiry_armed_ = true;
    expiry_timer_.expires_at(waiting_.front().deadline);
    expiry_timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->expiry_armed_ = false;
      // The error code is ignored because a cancelled wait also lands here; the state and the
      // clock decide what happens. Once connected, the queued commands fall under the command
      // timer instead.
      if (self->connected_ || self->stopped_) return;
      const auto now = Clock::now();
      while (!self->waiting_.empty() && self->waiting_.front().deadline <= now) {
        Completion done = std::move(self->waiting_.front().done);
        self->waiting_.pop_front();
        self->complete(std::move(done), unexpected(self->not_connected_error()));
      }
      self->arm_expiry();
    });
  }

  // While connected, watch the oldest command's reply deadline (commands
  // share one time-out, so the oldest is due first). A reply overdue means a
  // stalled server: drop the connection; the read side reports the loss.
  void arm_command_timer() {
    if (!connected_ || stopped_ || command_timer_armed_) return;
    // Written commands are older than queued ones, so the front of inflight_ is checked first. The
    // front of waiting_ matters when nothing is in flight but an earlier write still holds the
    // queue back.
    const Clock::time_point* due = !inflight_.empty()  ? &inflight_.front().reply_deadline
                                   : !waiting_.empty() ? &waiting_.front().reply_deadline
                                                       : nullptr;
    if (due == nullptr) return;
    command_timer_armed_ = true;
    command_timer_.expires_at(*due);
    command_timer_.async_wait([self = shared_from_this(), gen = generation_](boost::system::error_code) {
      self->command_timer_armed_ = false;
      if (gen != self->generation_ || !self->connected_ || self->stopped_) return;
      const auto now = Clock::now();
      const bool overdue = (!self->inflight_.empty() && self->inflight_.front().reply_deadline <= now) ||
                           (self->inflight_.empty() && !self->waiting_.empty() &&
                            self->waiting_.front().reply_deadline <= now);
      // The timer is not moved when a reply arrives; it fires at the old deadline and looks again.
      // With a 5000 ms time-out, A sent at 0 and answered at 10, and B sent at 3000, it fires at
      // 5000, finds B due at 8000 and arms for that.
      if (!overdue) return self->arm_command_timer();
      // Set before the close, so that read_loop reports this reason rather than the error which
      // the close itself causes.
      self->abort_reason_ =
          "no reply within " + std::to_string(self->options_.command_timeout.count()) + " ms";
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  Error not_connected_error() const {
    return err(Error::Kind::connection,
               "not connected to Valkey (waited " + std::to_string(options_.reconnect_wait.count()) +
                   " ms for the connection to come back): " + last_error_);
  }

  void fail_all(const Error& e) {
    std::deque<Inflight> inflight;
    std::deque<Waiting> waiting;
    // The queues are emptied before any command is completed, leaving the members ready for new
    // commands.
    inflight.swap(inflight_);
    waiting.swap(waiting_);
    for (auto& i : inflight) complete(std::move(i.done), unexpected(e));
    for (auto& w : waiting) complete(std::move(w.done), unexpected(e));
  }

  // Order matters: maybe_write does nothing until connected_ is set, and the old reasons are
  // cleared so that a later loss is not blamed on them. Commands that waited out the outage are
  // written at once.
  void on_connected() {
    connected_ = true;
    write_error_.clear();
    abort_reason_.clear();
    expiry_timer_.cancel();
    maybe_write();
    arm_command_timer();
  }

  void on_lost(const Error& cause) {
    connected_ = false;
    // Handlers still pending from the lost connection compare their saved value with this one and
    // leave the next connection alone.
    ++generation_;
    command_timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    last_error_ = cause.message;
    logger()->warn("Valkey connection lost: {}; reconnecting", cause.message);
    // Commands not yet written fail too. Only those issued after this point wait for the
    // reconnect.
    fail_all(err(Error::Kind::connection, "connection lost: " + cause.message));
  }

  asio::strand<asio::any_io_executor> strand_;
  Url url_;
  Options options_;
  // The generic protocol lets one socket type serve both TCP and unix sockets.
  Stream::socket socket_;
  asio::steady_timer backoff_timer_;
  asio::steady_timer expiry_timer_;
  asio::steady_timer command_timer_;
  asio::steady_timer attempt_timer_;
  ReaderPtr reader_;
  // Shared by read_one and read_loop, which never overlap: read_one runs only inside attempt, and
  // run awaits attempt and read_loop in turn.
  std::array<char, 16 * 1024> rbuf_{};
  std::string wbuf_;

  std::deque<Waiting> waiting_;     // not yet written
  std::deque<Inflight> inflight_;  // written, reply not yet read (FIFO)
  bool connected_ = false;
  bool writing_ = false;
  // This flag and the next are cleared only by their timer's handler, even after a cancel, so they
  // tell whether a wait is still outstanding.
  bool expiry_armed_ = false;
  bool command_timer_armed_ = false;
  bool stopped_ = false;
  std::uint64_t generation_ = 0;  // bumped on every loss; stale writes check it
  std::string write_error_;
  std::string abort_reason_;  // why the connection was dropped on purpose
  std::string last_error_;
  std::uint64_t attempts_ = 0;  // tells a late attempt deadline from the current one
};

asio::awaitable<Result<void, Error>> Impl::attempt() {
  boost::system::error_code ec;
  // Each attempt starts with a closed socket and a fresh reader; half a reply left from the
  // previous connection would otherwise corrupt the parsing of the new one.
  socket_.close(ec);
  reader_.reset(redisReaderCreate());
  if (!reader_) co_return unexpected(err(Error::Kind::connection, "out of memory creating the reply reader"));

  // A server that takes connections but never answers (stopped, or cut off)
  // must not hold the attempt: past the deadline the socket is closed, which
  // ends whichever step is waiting.
  const std::uint64_t id = ++attempts_;
  bool timed_out = false;
  const auto deadline = Clock::now() + options_.command_timeout;
  attempt_timer_.expires_at(deadline);
  attempt_timer_.async_wait([self = shared_from_this(), id, &timed_out](boost::system::error_code tec) {
    // timed_out lives in the coroutine's frame, so a late handler must not touch it. The counter
    // moves on when the steps end: the first attempt has id 1 and leaves the counter at 2, so a
    // deadline firing after that sees a mismatch and returns.
    if (tec || id != self->attempts_) return;
    timed_out = true;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });

  auto r = co_await open_socket(deadline);
  if (r) r = co_await greet();
  ++attempts_;  // a deadline that fires from now on is stale
  attempt_timer_.cancel();
  // After a deadline close, the failing step reports only a low-level error, so the message is
  // replaced by one that names the time-out.
  if (!r && timed_out) {
    socket_.close(ec);
    co_return unexpected(err(Error::Kind::connection, "cannot connect to " + endpoint_text(url_) +
                                                          ": no answer within " +
                                                          std::to_string(options_.command_timeout.count()) + " ms"));
  }
  co_return r;
}

// Resolves the address and connects the socket. The look-up runs on the
// resolver's own thread and is given up at `deadline` (the attempt's): a
// stalled name server holds neither a thread of ours nor the attempt.
asio::awaitable<Result<void, Error>> Impl::open_socket(Clock::time_point deadline) {
  boost::system::error_code ec;
  const std::string where = endpoint_text(url_);
  bool connected = false;
  if (url_.transport == Url::Transport::tcp) {
    auto results = co_await net::lookup(strand_, url_.host, std::to_string(url_.port), deadline,
                                        net::LookupOptions{.address_configured = true});
    if (!results)
      co_return unexpected(
          err(Error::Kind::connection, "cannot resolve " + url_.host + ": " + results.error().message()));
    // Gives the final message a cause should the address list be empty; otherwise the last failed
    // open or connect overwrites it.
    ec = asio::error::host_not_found;
    for (const auto& entry : *results) {
      Stream::endpoint ep(entry);
      boost::system::error_code ignored;
      // The next address may be of another family, so the socket is closed and reopened with the
      // protocol of that entry.
      socket_.close(ignored);
      socket_.open(ep.protocol(), ec);
      if (ec) continue;
      std::tie(ec) = co_await socket_.async_connect(ep, use_tuple);
      if (!ec) {
        connected = true;
        break;
      }
      // stop has already closed the socket; going on would open it again for the next address.
      if (stopped_) break;
    }
    // Switches off Nagle's delay for small writes. A failure here is not fatal, since the result
    // depends on connected and not on ec.
    if (connected) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  } else {
    // One byte is kept for the terminating zero: where sun_path has 108 bytes, as on Linux, the
    // longest path accepted is 107.
    if (url_.socket_path.size() >= sizeof(sockaddr_un::sun_path))
      co_return unexpected(err(Error::Kind::connection, "unix socket path too long: " + url_.socket_path));
    Stream::endpoint ep(asio::local::stream_protocol::endpoint(url_.socket_path));
    socket_.open(ep.protocol(), ec);
    if (!ec) std::tie(ec) = co_await socket_.async_connect(ep, use_tuple);
    connected = !ec;
  }
  if (!connected) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return unexpected(err(Error::Kind::connection, "cannot connect to " + where + ": " + ec.message()));
  }
  co_return Result<void, Error>{};
}

// AUTH and SELECT go first, before any queued command, and must succeed.
asio::awaitable<Result<void, Error>> Impl::greet() {
  boost::system::error_code ec;
  std::string hello;
  std::vector<std::string_view> names;
  // A user name without a password sends no AUTH at all. With a password alone the one-argument
  // form is used, with both the two-argument form.
  if (url_.password) {
    std::vector<std::string_view> args{"AUTH"};
    if (url_.username) args.push_back(*url_.username);
    args.push_back(*url_.password);
    auto p = format(args);
    if (!p) co_return unexpected(p.error());
    hello.append(p->data.get(), p->size);
    // names records the order in which commands go into hello; the replies are read in that order,
    // and the name is used in the error text. A password and database 3 give AUTH, SELECT and a
    // single write.
    names.push_back("AUTH");
  }
  if (url_.db != 0) {
    const std::string db = std::to_string(url_.db);
    auto p = format(std::array<std::string_view, 2>{"SELECT", db});
    if (!p) co_return unexpected(p.error());
    hello.append(p->data.get(), p->size);
    names.push_back("SELECT");
  }
  if (hello.empty()) co_return Result<void, Error>{};
  auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(hello), use_tuple);
  std::fill(hello.begin(), hello.end(), '\0');  // held the password
  if (wec) {
    socket_.close(ec);
    co_return unexpected(
        err(Error::Kind::connection, "cannot write to " + endpoint_text(url_) + ": " + wec.message()));
  }
  for (auto name : names) {
    auto reply = co_await read_one();
    if (!reply) {
      socket_.close(ec);
      co_return unexpected(reply.error());
    }
    if (reply->is_error()) {
      socket_.close(ec);
      co_return unexpected(err(Error::Kind::server, std::string(name) + " failed: " + reply->str));
    }
  }
  co_return Result<void, Error>{};
}

// Used only for the greeting, when inflight_ plays no part. Bytes beyond the reply stay in
// reader_, where the next call or read_loop finds them.
asio::awaitable<Result<Reply, Error>> Impl::read_one() {
  for (;;) {
    auto next = next_reply(reader_.get());
    if (!next) co_return unexpected(next.error());
    if (*next) co_return std::move(**next);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(rbuf_), use_tuple);
    if (ec) co_return unexpected(err(Error::Kind::connection, describe_read_error(ec)));
    if (redisReaderFeed(reader_.get(), rbuf_.data(), n) != REDIS_OK)
      co_return unexpected(err(Error::Kind::protocol, "out of memory buffering a reply"));
  }
}

asio::awaitable<Error> Impl::read_loop() {
  for (;;) {
    // Drains every reply already buffered before reading again, since one read can bring several
    // and the greeting may have left some behind.
    for (;;) {
      auto next = next_reply(reader_.get());
      if (!next) co_return next.error();
      if (!*next) break;
      // With nothing in flight the pairing of replies and commands can no longer be trusted, so
      // the connection is given up.
      if (inflight_.empty()) co_return err(Error::Kind::protocol, "a reply arrived for no command");
      Completion done = std::move(inflight_.front().done);
      inflight_.pop_front();
      Reply& reply = **next;
      if (reply.is_error())
        complete(std::move(done), unexpected(err(Error::Kind::server, std::move(reply.str))));
      else
        complete(std::move(done), std::move(reply));
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(rbuf_), use_tuple);
    if (ec) {
      // A deliberate close comes first, then a failed write, because either one makes this read
      // fail with a less telling error.
      if (!abort_reason_.empty()) co_return err(Error::Kind::connection, abort_reason_);
      if (!write_error_.empty()) co_return err(Error::Kind::connection, write_error_);
      co_return err(Error::Kind::connection, describe_read_error(ec));
    }
    if (redisReaderFeed(reader_.get(), rbuf_.data(), n) != REDIS_OK)
      co_return err(Error::Kind::protocol, "out of memory buffering a reply");
  }
}

asio::awaitable<void> Impl::run() {
  on_connected();
  auto backoff = options_.backoff_min;
  for (;;) {
    Error cause = co_await read_loop();
    if (stopped_) co_return;
    on_lost(cause);
    // Reconnect in the background; commands issued meanwhile wait, bounded
    // by reconnect_wait.
    for (;;) {
      // The pause precedes the attempt. With the defaults, repeated failures give 100, 200, 400,
      // 800, 1600, 3200 and then 5000 ms, as 6400 is capped; a success goes back to 100.
      backoff_timer_.expires_after(backoff);
      co_await backoff_timer_.async_wait(use_tuple);
      if (stopped_) co_return;
      auto r = co_await attempt();
      // stop may have run while the attempt was suspended, so the flag is checked again before the
      // result is used.
      if (stopped_) co_return;
      if (r) {
        backoff = options_.backoff_min;
        logger()->info("Valkey connection re-established");
        on_connected();
        break;
      }
      // Commands that expire during the outage quote this text, so it follows the latest failure.
      last_error_ = r.error().message;
      backoff = std::min(backoff * 2, options_.backoff_max);
      logger()->debug("Valkey reconnect failed: {} (next try in {} ms)", last_error_, backoff.count());
      arm_expiry();
    }
  }
}

// Shared by all copies of one Connection; the last copy to go stops the
// background work.
struct Handle {
  // Users are counted here rather than on Impl, because the running coroutine and its handlers
  // hold Impl themselves and its count would not reach zero on its own.
  explicit Handle(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  // A copy would call stop from its own destructor while other users still held the connection.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { impl->stop(); }
  std::shared_ptr<Impl> impl;
};

}  // namespace detail

namespace {

using detail::Impl;

// The packet arrives already formatted or as an error; either way the outcome shows only when the
// task is awaited. A formatting error takes precedence over an empty handle.
asio::awaitable<ReplyResult> send(std::shared_ptr<Impl> impl, Result<Packet, Error> packet) {
  if (!packet) co_return unexpected(packet.error());
  if (!impl) co_return unexpected(err(Error::Kind::connection, "no Valkey connection"));
  co_return co_await impl->submit(std::move(*packet));
}

// Transport, formatting and server errors pass through untouched; convert sees only successful
// replies and decides whether their shape fits T.
template <class T, class Convert>
asio::awaitable<Result<T, Error>> typed(std::shared_ptr<Impl> impl, Result<Packet, Error> packet, Convert convert) {
  auto r = co_await send(std::move(impl), std::move(packet));
  if (!r) co_return unexpected(std::move(r).error());
  co_return convert(std::move(*r));
}

Error unexpected_reply(std::string_view command, const Reply& r) {
  return err(Error::Kind::type,
             "unexpected " + std::string(type_name(r.type)) + " reply to " + std::string(command));
}

// Lets callers pass braced lists. The list's array lives until the call ends, which is enough
// because the arguments are copied into the packet.
Result<Packet, Error> format(std::initializer_list<std::string_view> args) {
  return format(std::span<const std::string_view>(args.begin(), args.size()));
}

// Nil, the answer for an absent key, becomes an empty optional, distinct from an empty string
// value. The command name is kept as a view, so it must outlive the lambda; the callers pass
// literals.
auto optional_string(std::string_view command) {
  return [command](Reply r) -> Result<std::optional<std::string>, Error> {
    if (r.is_nil()) return std::optional<std::string>{};
    if (r.type == Reply::Type::string) return std::optional<std::string>{std::move(r.str)};
    return unexpected(unexpected_reply(command, r));
  };
}

auto integer(std::string_view command) {
  return [command](Reply r) -> Result<long long, Error> {
    if (r.is_integer()) return r.integer;
    return unexpected(unexpected_reply(command, r));
  };
}

// Both the type and the text must match: a bulk string reading OK is refused, as is a status with
// other text.
auto ok_status(std::string_view command, std::string_view expected) {
  return [command, expected](Reply r) -> Result<void, Error> {
    if (r.type == Reply::Type::status && r.str == expected) return {};
    return unexpected(unexpected_reply(command, r));
  };
}

}  // namespace

std::string_view type_name(Reply::Type t) {
  switch (t) {
    case Reply::Type::nil: return "nil";
    case Reply::Type::integer: return "integer";
    case Reply::Type::string: return "string";
    case Reply::Type::status: return "status";
    case Reply::Type::array: return "array";
    case Reply::Type::error: return "error";
  }
  // Reached only by a value outside the enumerators listed above.
  return "unknown";
}

// Null for an empty handle; send turns that into an error.
std::shared_ptr<Impl> Connection::impl() const { return handle_ ? handle_->impl : nullptr; }

Connection::Task<Connection> Connection::connect(Executor ex, Url url, Options options) {
  auto impl = std::make_shared<Impl>(ex, std::move(url), options);
  // attempt touches strand-only state, so it is spawned there while the caller waits on its own
  // executor. The local shared_ptr keeps the object alive meanwhile.
  auto r = co_await asio::co_spawn(impl->strand(), impl->attempt(), asio::use_awaitable);
  if (!r) co_return unexpected(std::move(r).error());
  impl->start();
  // The Handle is created only after success; a failed attempt has no background work to stop.
  co_return Connection(std::make_shared<detail::Handle>(std::move(impl)));
}

Connection::Task<Reply> Connection::command(std::initializer_list<std::string_view> args) const {
  return send(impl(), format(args));
}

Connection::Task<Reply> Connection::command(std::span<const std::string_view> args) const {
  return send(impl(), format(args));
}

Connection::Task<Reply> Connection::command(const std::vector<std::string>& args) const {
  // These views die when the function returns. That works because this is a plain function, not a
  // coroutine: format runs before the task is handed back.
  std::vector<std::string_view> views(args.begin(), args.end());
  return send(impl(), format(std::span<const std::string_view>(views)));
}

Connection::Task<std::optional<std::string>> Connection::get(std::string_view key) const {
  return typed<std::optional<std::string>>(impl(), format({"GET", key}), optional_string("GET"));
}

Connection::Task<std::optional<std::string>> Connection::getdel(std::string_view key) const {
  return typed<std::optional<std::string>>(impl(), format({"GETDEL", key}), optional_string("GETDEL"));
}

Connection::Task<std::optional<std::string>> Connection::getex(std::string_view key, std::int64_t seconds) const {
  // The text needs to live only until format has copied it, which happens before the return.
  const std::string ttl = std::to_string(seconds);
  return typed<std::optional<std::string>>(impl(), format({"GETEX", key, "EX", ttl}), optional_string("GETEX"));
}

Connection::Task<void> Connection::set_ex(std::string_view key, std::string_view value, std::int64_t seconds) const {
  const std::string ttl = std::to_string(seconds);
  return typed<void>(impl(), format({"SET", key, value, "EX", ttl}), ok_status("SET", "OK"));
}

Connection::Task<bool> Connection::expire(std::string_view key, std::int64_t seconds) const {
  const std::string ttl = std::to_string(seconds);
  return typed<bool>(impl(), format({"EXPIRE", key, ttl}), [](Reply r) -> Result<bool, Error> {
    // 1 means that the expiry was set; any other integer counts as false rather than as an error.
    if (r.is_integer()) return r.integer == 1;
    return unexpected(unexpected_reply("EXPIRE", r));
  });
}

Connection::Task<long long> Connection::del(std::string_view key) const {
  return typed<long long>(impl(), format({"DEL", key}), integer("DEL"));
}

Connection::Task<long long> Connection::sadd(std::string_view key, std::string_view member) const {
  return typed<long long>(impl(), format({"SADD", key, member}), integer("SADD"));
}

Connection::Task<long long> Connection::srem(std::string_view key, std::string_view member) const {
  return typed<long long>(impl(), format({"SREM", key, member}), integer("SREM"));
}

Connection::Task<std::vector<std::string>> Connection::smembers(std::string_view key) const {
  return typed<std::vector<std::string>>(
      impl(), format({"SMEMBERS", key}), [](Reply r) -> Result<std::vector<std::string>, Error> {
        if (!r.is_array()) return unexpected(unexpected_reply("SMEMBERS", r));
        std::vector<std::string> out;
        out.reserve(r.elements.size());
        for (auto& e : r.elements) {
          // One element of another type fails the whole call, so a partial list is never returned.
          // An empty array gives an empty vector.
          if (e.type != Reply::Type::string) return unexpected(unexpected_reply("SMEMBERS", e));
          out.push_back(std::move(e.str));
        }
        return out;
      });
}

Connection::Task<void> Connection::ping() const {
  return typed<void>(impl(), format({"PING"}), ok_status("PING", "PONG"));
}

}  // namespace davrel::valkey
