#pragma once
// One libpq connection in non-blocking mode, driven by the Asio reactor: no
// call here ever blocks a thread on the database. Used through the pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/params.hpp"
#include "pg/row.hpp"

struct pg_conn;

namespace davrel::pg {

// Connection options taken from a postgres:// or postgresql:// URI, plus the
// session settings every connection opens with (UTC, ISO dates, UTF-8, the
// statement time-out). Whatever the URI leaves out falls back to libpq's
// usual environment variables and password file when connecting.
class ConnectConfig {
 public:
  // Fails with Kind::config on anything that is not such a URI, the empty
  // text included. Error texts never repeat the URI's password.
  // `statement_timeout`: the server cancels a statement that runs longer
  // (SQLSTATE 57014); `answer_timeout`: the client gives up on a statement
  // whose answer has not arrived that long after it was sent. Zero: none.
  static Result<ConnectConfig, Error> from_url(std::string_view url,
                                               std::chrono::milliseconds statement_timeout = {},
                                               std::chrono::milliseconds answer_timeout = {});

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& values() const { return values_; }
  std::chrono::milliseconds answer_timeout() const { return answer_timeout_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  std::chrono::milliseconds answer_timeout_{0};
};

namespace detail {

using Clock = std::chrono::steady_clock;

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Opens a connection whose socket is served by `ex`. Host names are
  // looked up first, off the calling thread (with_addresses), within the
  // same deadline. Cancelling the awaiting coroutine abandons it; so does
  // passing `deadline`.
  static boost::asio::awaitable<Result<std::unique_ptr<Session>, Error>> connect(
      boost::asio::any_io_executor ex, const ConnectConfig& cfg,
      Clock::time_point deadline = Clock::time_point::max());

  // One statement with separately sent parameters; results in binary form.
  // The first run of a text on this connection prepares it under a name, so
  // that later runs skip parsing and planning (at most kMaxPrepared texts
  // per connection; past that, texts run unnamed).
  // Every round trip of it -- preparing, running, preparing again a stale
  // form -- shares one deadline: the answer time-out from the start of the
  // call, or `limit` when that comes first (the caller's own deadline).
  boost::asio::awaitable<Result<Rows, Error>> exec(const std::string& sql, const Params& params,
                                                   Clock::time_point limit = Clock::time_point::max());
  static constexpr std::size_t kMaxPrepared = 256;
  // Single statements of different callers, outside any transaction, sent
  // together in one pipeline (each with its own sync point, so one that
  // fails leaves the others alone) and answered in order: `done(i, result,
  // unsent)` is called as the answer to items[i] arrives, before the next
  // is read. `unsent` tells that the item failed before any of it was sent.
  // Every answer is due within the answer time-out from the start of the
  // call (or the item's `limit`, when that comes first), however many
  // statements are ahead of it.
  struct Item {
    const std::string* sql;
    const Params* params;
    Clock::time_point limit = Clock::time_point::max();  // the caller's own deadline
  };
  using ItemDone = std::function<void(std::size_t, Result<Rows, Error>, bool)>;
  boost::asio::awaitable<void> exec_pipelined(std::vector<Item> items, ItemDone done);
  // A statement read in single-row mode: its rows are taken in batches as
  // they arrive, never held whole (libpq keeps one row message at a time).
  // exec_streamed sends it (prepared as exec does; a stale prepared form is
  // prepared again and run once more, no row having come) and gives its
  // first batch; next_rows gives the following ones. A batch holds at
  // least one row, unless the statement is over, and returns as soon as
  // the rows that have arrived are taken, or the bound is reached. Each
  // call has its own deadline (as exec). Until a batch is `done` the
  // connection is in the middle of the statement: dropped then, it is
  // closed rather than reused, unless abandon() ends the statement first.
  struct RowBatch {
    std::vector<SharedResult> rows;  // one row each
    bool done = false;               // the statement is over; the connection is idle again
    std::optional<Error> error;      // it failed, after `rows` (done is set)
  };
  struct BatchBound {
    std::size_t rows;
    std::size_t bytes;  // of the rows' results, as libpq holds them
  };
  boost::asio::awaitable<RowBatch> exec_streamed(const std::string& sql, const Params& params, BatchBound bound,
                                                 Clock::time_point limit = Clock::time_point::max());
  boost::asio::awaitable<RowBatch> next_rows(BatchBound bound, Clock::time_point limit = Clock::time_point::max());
  // Ends a streamed statement whose rows nobody wants any more, so that the
  // connection can be used again: asks the server to cancel it (libpq's
  // cancel request blocks, so it is sent from a short-lived thread of its
  // own) and reads and drops what is still to come. True once the statement
  // is over and the cancel request has been dealt with by the server (a
  // cancel that came late would otherwise end a later statement); false
  // when that has not happened by `deadline`, or the connection broke: it
  // must then be closed. At most kMaxCancelThreads cancels are under way in
  // the process; past that, the rest is only read and dropped.
  boost::asio::awaitable<bool> abandon(Clock::time_point deadline);
  static constexpr int kMaxCancelThreads = 16;

  // Any number of statements without parameters; every result is drained
  // and the first error is the outcome. Bounded as exec is.
  boost::asio::awaitable<Result<void, Error>> exec_batch(const std::string& sql,
                                                         Clock::time_point limit = Clock::time_point::max());

  // Moves the socket to the reactor of `ex` (a no-op when it is already
  // there), so that replies are handled on the thread that waits for them.
  // Only while no operation is in flight.
  void rebind(const boost::asio::any_io_executor& ex);
  // The executor whose reactor serves the socket.
  boost::asio::any_io_executor executor() { return sock_.get_executor(); }
  // Without blocking and without a round trip: false when the server has
  // closed the connection or sent anything while it sat idle (a terminated
  // backend announces itself that way before it goes).
  bool alive_while_idle();
  // True when the last statement failed before any of it reached the
  // server, so it cannot have run. Never after a statement whose answer
  // was overdue: its time is spent, and trying elsewhere would outlast it.
  bool failed_unsent() const { return unsent_; }
  // From now on no answer time-out applies here, and the connection is
  // closed rather than reused (the caller lifts the server's bound itself).
  void lift_answer_timeout() {
    answer_timeout_ = std::chrono::milliseconds(0);
    retired_ = true;
  }

  // Fit to be handed out again: not broken, not in the middle of a
  // statement, no transaction left open.
  bool reusable() const;
  bool in_transaction() const;
  bool in_failed_transaction() const;

  Clock::time_point created_at;
  Clock::time_point idle_since;
  // The execution context its socket is registered with (pool bookkeeping).
  const void* home = nullptr;

 private:
  Session(boost::asio::any_io_executor ex, pg_conn* pg);

  // Registers libpq's socket with the reactor, unless it is registered
  // already; `fresh`: registers it anew in any case (its number may have
  // been reused by a new socket).
  bool attach_socket(bool fresh = false);
  boost::asio::awaitable<bool> wait(boost::asio::socket_base::wait_type what,
                                    Clock::time_point deadline = Clock::time_point::max());
  boost::asio::awaitable<bool> wait_readable(Clock::time_point deadline = Clock::time_point::max());
  // Sends what libpq holds of the statement; the error when it cannot.
  boost::asio::awaitable<std::optional<Error>> flush(Clock::time_point deadline);
  boost::asio::awaitable<Result<detail::SharedResult, Error>> finish(Clock::time_point deadline);
  boost::asio::awaitable<RowBatch> stream_once(const std::string& sql, const Params& params, const std::string& key,
                                               BatchBound bound, Clock::time_point deadline);
  Error broken(std::string_view what);
  // When the answer to what is sent now is due at the latest: the answer
  // time-out from now, or `limit` when that comes first.
  Clock::time_point answer_deadline(Clock::time_point limit = Clock::time_point::max()) const;
  // A connection that broke (or was left mid-statement by an overdue answer)
  // takes no further statement: the error, counted as unsent.
  std::optional<Error> refuse_if_broken();
  // Past `deadline`, the error of an overdue answer; the connection is left
  // in the middle of a statement and cannot be reused.
  std::optional<Error> overdue(Clock::time_point deadline);
  // A wait that ended without the socket being ready: overdue, or else
  // cancelled. Either way the connection cannot be reused.
  Error wait_failed(Clock::time_point deadline);
  // The name of the prepared form of (sql, parameter types) -- `key`, from
  // prepared_key -- preparing it first when there is room; nullptr when it
  // runs unnamed.
  boost::asio::awaitable<Result<const std::string*, Error>> prepared(const std::string& sql, const Params& params,
                                                                    const std::string& key,
                                                                    Clock::time_point deadline);
  static std::string prepared_key(const std::string& sql, const Params& params);
  boost::asio::awaitable<Result<Rows, Error>> exec_once(const std::string& sql, const Params& params,
                                                        const std::string& key, Clock::time_point deadline);

  pg_conn* pg_;
  boost::asio::generic::stream_protocol::socket sock_;
  bool broken_ = false;
  bool busy_ = false;
  bool unsent_ = false;
  bool overdue_ = false;  // an answer did not come in time; broken_ too
  bool retired_ = false;  // never reused
  std::chrono::milliseconds answer_timeout_{0};
  int family_ = 0;       // address family of the socket below
  int family_fd_ = -1;   // the descriptor family_ was read from
  // Statement text and parameter types -> the name it was prepared under.
  std::unordered_map<std::string, std::string> prepared_;
  std::uint64_t prepared_serial_ = 0;
};

// Connection options as libpq takes them: keyword, value.
using ConnectOptions = std::vector<std::pair<std::string, std::string>>;

// `opts` with the host, host address and port of `defaults` where `opts`
// has none, so that what follows sees the hosts libpq would connect to.
ConnectOptions with_defaults(ConnectOptions opts, const ConnectOptions& defaults);
// libpq's own defaults of those three (PQconndefaults: its environment
// variables PGHOST, PGHOSTADDR and PGPORT, its built-in port), as libpq
// reads them now. ConnectConfig::from_url applies them once.
ConnectOptions libpq_defaults();

// The host names in `opts` that libpq would look up itself when connecting
// (which blocks the thread that starts the connection): the entries of
// `host` that are neither socket directories nor numeric addresses. None
// when `hostaddr` is given (libpq then looks nothing up) or when the number
// of ports fits no host list (libpq refuses that before any look-up).
std::vector<std::string> names_to_look_up(const ConnectOptions& opts);

// `opts` with each of those names given to libpq as its addresses: one host
// entry per address, the name kept in `host` (for TLS verification and the
// error texts) and the address in `hostaddr`, each with the port of its
// name, in the order the hosts and their addresses come -- the order in
// which libpq would have tried them. A name without an address is left out;
// when that leaves no host, the error names the first such name with its
// reason. `addresses(name)` gives the textual addresses, or the reason.
using AddressesOf = std::function<Result<std::vector<std::string>, std::string>(const std::string&)>;
Result<ConnectOptions, Error> with_addresses(ConnectOptions opts, const AddressesOf& addresses);

// True for the refusals that a server gives while it starts up or is full:
// no listener yet, SQLSTATE 53300 (too many connections) or 57P03 (cannot
// connect now). Worth another attempt; anything else is not.
bool is_transient_connect_error(const Error& e);

}  // namespace detail
}  // namespace davrel::pg
