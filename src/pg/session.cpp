#include "pg/session.hpp"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "common/logging.hpp"
#include "common/resolve.hpp"
#include "common/secrets.hpp"

namespace davrel::pg {
namespace asio = boost::asio;

namespace {

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// libpq's multi-line texts as one log-friendly line.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return trim(out);
}

bool is_sqlstate_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// A connection failure as libpq describes it in verbose mode: server
// refusals read "FATAL:  53300: message" followed by a LOCATION line. The code
// is taken out of the text and kept apart; the LOCATION line is dropped.
Error connect_error(PGconn* pg) {
  std::string raw = pg ? PQerrorMessage(pg) : "out of memory";
  std::string text, state;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find('\n', pos);
    std::string line = raw.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? raw.size() : eol + 1;
    if (line.rfind("LOCATION:", 0) == 0) continue;
    for (size_t at = line.find(":  "); at != std::string::npos; at = line.find(":  ", at + 1)) {
      size_t code = at + 3;
      if (code + 7 <= line.size() && line.compare(code + 5, 2, ": ") == 0 &&
          std::all_of(line.begin() + code, line.begin() + code + 5, is_sqlstate_char)) {
        if (state.empty()) state = line.substr(code, 5);
        line.erase(code, 7);
        break;
      }
    }
    text += line;
    text += '\n';
  }
  return Error::make(Error::Kind::connection, "db error: " + one_line(text), state);
}

Error result_error(PGconn* pg, const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  Error e;
  if (primary && state) {
    e = Error::make(Error::Kind::server, primary, state);
  } else {
    // Produced by libpq itself (the connection went away mid-statement).
    e = Error::make(Error::Kind::connection, "db error: " + one_line(PQresultErrorMessage(r)));
  }
  if (constraint) e.constraint = constraint;
  if (PQstatus(pg) != CONNECTION_OK && e.kind == Error::Kind::server && e.sqlstate.starts_with("57P")) {
    // The server ended the session (administrator command, shutdown).
    e.kind = Error::Kind::connection;
  }
  return e;
}

// One result of a statement, gathered the same way for a lone statement and
// for one in a pipeline: the last good result is kept, and the first error.
// False for COPY, which leaves the connection in a state it cannot leave.
bool take_result(PGconn* pg, detail::SharedResult r, detail::SharedResult& last, std::optional<Error>& first_error) {
  switch (PQresultStatus(r.get())) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      last = std::move(r);
      return true;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      return false;
    default:
      if (!first_error) first_error = result_error(pg, r.get());
      return true;
  }
}

Error copy_error() { return Error::make(Error::Kind::connection, "db error: COPY is not supported"); }

// A prepared form gone stale: its result shape changed under it ("cached
// plan must not change result type") or it is gone from the server. The
// server refuses such a run before executing anything.
bool is_stale_plan(const Error& e) {
  return e.kind == Error::Kind::server && (e.sqlstate == "0A000" || e.sqlstate == "26000");
}

Error cancelled_error() {
  return Error::make(Error::Kind::connection, "db error: operation cancelled; the connection was closed");
}

// Server notices (for instance "relation already exists, skipping") would go
// to stderr by default; they belong in the log, below the default filter.
void on_notice(void*, const PGresult* r) {
  static auto log = logging::get("davrel_pg::notice");
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  log->debug("{}", msg ? msg : "");
}

// The password of a postgres:// URI; a lone user name is no secret here.
// libpq ends the authority at '/' or '?' only.
std::string password_of(std::string_view url) {
  auto userinfo = secrets::url_userinfo(url, "/?");
  if (!userinfo || userinfo->find(':') == std::string_view::npos) return {};
  return std::string(secrets::userinfo_secret(*userinfo));
}

std::string redact(std::string text, const std::string& secret) {
  return secrets::mask(std::move(text), std::span(&secret, 1), "********");
}

}  // namespace

Result<ConnectConfig, Error> ConnectConfig::from_url(std::string_view url, std::chrono::milliseconds statement_timeout,
                                                    std::chrono::milliseconds answer_timeout) {
  auto invalid = [](std::string why) {
    return unexpected(Error::make(Error::Kind::config, "invalid database URL: " + why));
  };
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    return invalid("expected a URI of the form postgres://user:password@host:port/database");
  }
  std::string text(url);
  if (text.find('\0') != std::string::npos) return invalid("contains a NUL byte");
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (!opts) {
    std::string why = err ? one_line(err) : "out of memory";
    if (err) PQfreemem(err);
    return invalid(redact(why, password_of(url)));
  }
  ConnectConfig cfg;
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "options") == 0) {
      options = o->val;
    } else if (std::strcmp(o->keyword, "client_encoding") != 0) {
      cfg.keys_.emplace_back(o->keyword);
      cfg.values_.emplace_back(o->val);
    }
  }
  PQconninfoFree(opts);
  // The host, address and port libpq would take from its defaults (its
  // environment variables, its built-in port) where the URL names none:
  // read here, once, so that every connection looks up and reaches the
  // same hosts.
  {
    detail::ConnectOptions given;
    for (std::size_t i = 0; i < cfg.keys_.size(); ++i) given.emplace_back(cfg.keys_[i], cfg.values_[i]);
    const std::size_t before = given.size();
    given = detail::with_defaults(std::move(given), detail::libpq_defaults());
    for (std::size_t i = before; i < given.size(); ++i) {
      cfg.keys_.push_back(std::move(given[i].first));
      cfg.values_.push_back(std::move(given[i].second));
    }
  }
  // Session settings travel in the start-up packet, so they cost no round
  // trip; placed after any options of the URI, they win over them.
  if (!options.empty()) options += ' ';
  options += "-c TimeZone=UTC -c DateStyle=ISO,MDY";
  if (statement_timeout.count() > 0) options += " -c statement_timeout=" + std::to_string(statement_timeout.count());
  cfg.answer_timeout_ = answer_timeout;
  cfg.keys_.emplace_back("options");
  cfg.values_.push_back(std::move(options));
  cfg.keys_.emplace_back("client_encoding");
  cfg.values_.emplace_back("UTF8");
  return cfg;
}

namespace detail {

namespace {

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

const std::string* option(const ConnectOptions& opts, std::string_view key) {
  for (const auto& [k, v] : opts)
    if (k == key) return &v;
  return nullptr;
}

void set_option(ConnectOptions& opts, std::string_view key, std::string value) {
  for (auto& [k, v] : opts) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  opts.emplace_back(std::string(key), std::move(value));
}

// An entry libpq connects to without a look-up: empty (its default, a
// local socket), a socket directory, or a numeric address.
bool needs_look_up(const std::string& host) {
  if (host.empty() || host.front() == '/' || host.front() == '@') return false;
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return bool(ec);
}

struct HostList {
  std::vector<std::string> hosts;
  std::vector<std::string> ports;  // none, one for every host, or one per host
};

// The host list when libpq would resolve it: no `hostaddr`, and ports that
// fit the hosts.
std::optional<HostList> host_list(const ConnectOptions& opts) {
  const std::string* host = option(opts, "host");
  const std::string* hostaddr = option(opts, "hostaddr");
  if (!host || (hostaddr && !hostaddr->empty())) return std::nullopt;
  HostList l;
  l.hosts = split_list(*host);
  if (const std::string* port = option(opts, "port"); port && !port->empty()) l.ports = split_list(*port);
  if (l.ports.size() > 1 && l.ports.size() != l.hosts.size()) return std::nullopt;
  return l;
}

}  // namespace

ConnectOptions with_defaults(ConnectOptions opts, const ConnectOptions& defaults) {
  for (const char* key : {"host", "hostaddr", "port"}) {
    if (option(opts, key)) continue;
    if (const std::string* v = option(defaults, key)) opts.emplace_back(key, *v);
  }
  return opts;
}

ConnectOptions libpq_defaults() {
  ConnectOptions out;
  PQconninfoOption* defaults = PQconndefaults();
  if (!defaults) return out;
  for (PQconninfoOption* o = defaults; o->keyword; ++o) {
    if (!o->val) continue;
    for (const char* key : {"host", "hostaddr", "port"})
      if (std::strcmp(o->keyword, key) == 0) out.emplace_back(key, o->val);
  }
  PQconninfoFree(defaults);
  return out;
}

std::vector<std::string> names_to_look_up(const ConnectOptions& opts) {
  std::vector<std::string> names;
  auto l = host_list(opts);
  if (!l) return names;
  for (const auto& h : l->hosts)
    if (needs_look_up(h) && std::find(names.begin(), names.end(), h) == names.end()) names.push_back(h);
  return names;
}

Result<ConnectOptions, Error> with_addresses(ConnectOptions opts, const AddressesOf& addresses) {
  auto l = host_list(opts);
  if (!l || std::none_of(l->hosts.begin(), l->hosts.end(), needs_look_up)) return opts;
  const bool one_port = l->ports.size() == 1;
  std::vector<std::string> hosts, addrs, ports;
  std::optional<Error> first_failure;
  for (size_t i = 0; i < l->hosts.size(); ++i) {
    const std::string& h = l->hosts[i];
    const std::string port = l->ports.empty() ? std::string() : l->ports[one_port ? 0 : i];
    auto add = [&](std::string addr) {
      hosts.push_back(h);
      addrs.push_back(std::move(addr));
      ports.push_back(port);
    };
    if (!needs_look_up(h)) {
      add(std::string());  // libpq connects to it as it is
      continue;
    }
    auto found = addresses(h);
    if (!found || found->empty()) {
      if (!first_failure) {
        first_failure = Error::make(Error::Kind::connection,
                                    "db error: could not translate host name \"" + h + "\" to address: " +
                                        (found ? std::string("no address") : found.error()));
      }
      continue;
    }
    for (auto& a : *found) add(std::move(a));
  }
  if (hosts.empty()) return unexpected(std::move(*first_failure));
  set_option(opts, "host", join_list(hosts));
  set_option(opts, "hostaddr", join_list(addrs));
  if (!l->ports.empty()) set_option(opts, "port", join_list(ports));
  return opts;
}

bool is_transient_connect_error(const Error& e) {
  if (e.kind != Error::Kind::connection) return false;
  if (!e.sqlstate.empty()) return e.sqlstate == "53300" || e.sqlstate == "57P03";
  // No listener yet: refused on TCP, or no socket file for a local socket.
  return e.message.find("Connection refused") != std::string::npos ||
         e.message.find("No such file or directory") != std::string::npos;
}

Session::Session(asio::any_io_executor ex, pg_conn* pg) : pg_(pg), sock_(std::move(ex)) {
  created_at = idle_since = Clock::now();
}

Session::~Session() {
  // The socket belongs to libpq: detach it from the reactor, let libpq close it.
  boost::system::error_code ec;
  if (sock_.is_open()) sock_.release(ec);
  if (pg_) PQfinish(pg_);
}

bool Session::attach_socket(bool fresh) {
  int fd = PQsocket(pg_);
  if (fd < 0) return false;
  if (!fresh && sock_.is_open() && sock_.native_handle() == fd) return true;
  boost::system::error_code ec;
  if (sock_.is_open()) sock_.release(ec);
  if (fresh || fd != family_fd_) {
    // The address family of a socket never changes; asked once per socket.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    family_ = AF_INET;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family_ = ss.ss_family;
    family_fd_ = fd;
  }
  sock_.assign(asio::generic::stream_protocol(family_, family_ == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  return !ec;
}

void Session::rebind(const asio::any_io_executor& ex) {
  if (&asio::query(sock_.get_executor(), asio::execution::context) == &asio::query(ex, asio::execution::context))
    return;
  boost::system::error_code ec;
  if (sock_.is_open()) sock_.release(ec);
  sock_ = asio::generic::stream_protocol::socket(ex);
  attach_socket();  // a missing socket is reported by libpq on the next statement
}

bool Session::alive_while_idle() {
  int fd = PQsocket(pg_);
  if (fd < 0 || PQstatus(pg_) != CONNECTION_OK) return false;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int n = ::poll(&p, 1, 0);
  if (n < 0) return errno == EINTR;  // unknown: let the statement find out
  // Nothing is due from the server between statements; bytes now are the
  // notice of a terminated backend, an end of stream or a reset.
  return n == 0;
}

// Waits until the socket is ready for `what`. The reactor is edge-triggered:
// a wait re-registers the descriptor, so the kernel reports the current state
// and a reply that is already queued is not missed. Past `deadline` the wait
// is abandoned (false).
asio::awaitable<bool> Session::wait(asio::socket_base::wait_type what, Clock::time_point deadline) {
  boost::system::error_code ec;
  try {
    if (deadline == Clock::time_point::max()) {
      co_await sock_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // One timer whose expiry cancels the wait; it runs no code of its own
      // otherwise, and `armed` keeps a late expiry from touching a later wait.
      asio::steady_timer timer(sock_.get_executor(), deadline);
      auto armed = std::make_shared<std::atomic<bool>>(true);
      timer.async_wait([armed, sock = &sock_](boost::system::error_code e) {
        if (!e && armed->exchange(false)) {
          boost::system::error_code ignored;
          sock->cancel(ignored);
        }
      });
      co_await sock_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
      bool expired = !armed->exchange(false);
      timer.cancel();
      if (expired) co_return false;
    }
  } catch (const boost::system::system_error&) {
    co_return false;  // cancelled before the wait began
  }
  if (ec == asio::error::operation_aborted) co_return false;
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
  // Other errors (reset, end of stream) are left for libpq to report.
}

// TLS may hold decrypted bytes that the socket no longer shows.
asio::awaitable<bool> Session::wait_readable(Clock::time_point deadline) {
  if (PQsslInUse(pg_)) {
    if (auto* ssl = static_cast<SSL*>(PQsslStruct(pg_, "OpenSSL")); ssl && SSL_pending(ssl) > 0) co_return true;
  }
  co_return co_await wait(asio::socket_base::wait_read, deadline);
}

namespace {

// The options to connect with, every host name already looked up (off this
// thread, within `deadline`): libpq would otherwise resolve it with a
// blocking call on the thread that starts the connection.
// Why a name that did not resolve in time was passed over.
constexpr std::string_view kLookupTooLong = "the look-up took too long";

asio::awaitable<Result<ConnectOptions, Error>> resolved_options(asio::any_io_executor ex, const ConnectConfig& cfg,
                                                                Clock::time_point deadline) {
  ConnectOptions opts;
  for (size_t i = 0; i < cfg.keys().size(); ++i) opts.emplace_back(cfg.keys()[i], cfg.values()[i]);
  const auto names = names_to_look_up(opts);
  if (names.empty()) co_return opts;
  // All at once; a name still unresolved at half the time left is passed
  // over once another has its addresses, so that the connection keeps time
  // for the hosts that did resolve. A single name gets the whole time.
  const auto start = Clock::now();
  const auto settle = start + (std::max(deadline, start) - start) / 2;
  auto answers = co_await net::lookup_all(ex, names, std::string(), settle, deadline);
  std::unordered_map<std::string, Result<std::vector<std::string>, std::string>> found;
  for (size_t i = 0; i < names.size(); ++i) {
    auto& r = answers[i];
    if (!r) {
      found.emplace(names[i], unexpected(r.error() == asio::error::timed_out ? std::string(kLookupTooLong)
                                                                             : r.error().message()));
      continue;
    }
    std::vector<std::string> addrs;
    for (const auto& ep : *r) {
      auto a = ep.address().to_string();
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
    }
    found.emplace(names[i], std::move(addrs));
  }
  co_return with_addresses(std::move(opts), [&found](const std::string& name) { return found.at(name); });
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Session>, Error>> Session::connect(asio::any_io_executor ex,
                                                                          const ConnectConfig& cfg,
                                                                          Clock::time_point deadline) {
  auto opts = co_await resolved_options(ex, cfg, deadline);
  if (!opts) co_return unexpected(std::move(opts).error());
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : *opts) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* pg = PQconnectStartParams(keys.data(), values.data(), 0);
  std::unique_ptr<Session> s(new Session(ex, pg));
  if (!pg) co_return unexpected(connect_error(nullptr));
  PQsetNoticeReceiver(pg, on_notice, nullptr);
  // Verbose texts carry the SQLSTATE of a refusal during start-up.
  PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
  if (PQstatus(pg) == CONNECTION_BAD) co_return unexpected(connect_error(pg));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return unexpected(connect_error(pg));
    // libpq may move to a new socket between steps (another host or
    // address), which may well get the number of the one it closed: the
    // descriptor is registered anew each time, or the reactor would wait on
    // a registration the kernel dropped with the old socket.
    if (!s->attach_socket(true)) co_return unexpected(connect_error(pg));
    bool ok = st == PGRES_POLLING_READING ? co_await s->wait_readable(deadline)
                                          : co_await s->wait(asio::socket_base::wait_write, deadline);
    if (!ok) co_return unexpected(Error::make(Error::Kind::connection, "db error: connection attempt cancelled"));
    st = PQconnectPoll(pg);
  }
  PQsetErrorVerbosity(pg, PQERRORS_DEFAULT);
  if (PQsetnonblocking(pg, 1) != 0 || !s->attach_socket(true)) co_return unexpected(connect_error(pg));
  s->answer_timeout_ = cfg.answer_timeout();
  s->created_at = s->idle_since = Clock::now();
  co_return s;
}

Error Session::broken(std::string_view what) {
  broken_ = true;
  std::string detail = one_line(PQerrorMessage(pg_));
  return Error::make(Error::Kind::connection,
                     "db error: " + (detail.empty() ? std::string(what) : detail));
}

Clock::time_point Session::answer_deadline(Clock::time_point limit) const {
  return std::min(answer_timeout_.count() > 0 ? Clock::now() + answer_timeout_ : Clock::time_point::max(), limit);
}

std::optional<Error> Session::refuse_if_broken() {
  if (!broken_) return std::nullopt;
  unsent_ = true;
  return Error::make(Error::Kind::connection, "db error: connection closed after an earlier failure");
}

std::optional<Error> Session::overdue(Clock::time_point deadline) {
  if (Clock::now() < deadline) return std::nullopt;
  broken_ = true;
  overdue_ = true;
  return Error::make(Error::Kind::connection, "db error: no answer from the server within " +
                                                  std::to_string(answer_timeout_.count()) +
                                                  " ms; the connection was closed");
}

Error Session::wait_failed(Clock::time_point deadline) {
  broken_ = true;
  return overdue(deadline).value_or(cancelled_error());
}

asio::awaitable<std::optional<Error>> Session::flush(Clock::time_point deadline) {
  for (;;) {
    int f = PQflush(pg_);
    if (f == 0) co_return std::nullopt;
    if (f < 0) co_return broken("could not send data to the server");
    if (!co_await wait(asio::socket_base::wait_write, deadline)) co_return wait_failed(deadline);
    if (!PQconsumeInput(pg_)) co_return broken("could not receive data from the server");
  }
}

asio::awaitable<Result<SharedResult, Error>> Session::finish(Clock::time_point deadline) {
  if (auto e = co_await flush(deadline)) co_return unexpected(std::move(*e));
  SharedResult last;
  std::optional<Error> first_error;
  for (;;) {
    while (PQisBusy(pg_)) {
      if (!co_await wait_readable(deadline)) co_return unexpected(wait_failed(deadline));
      if (!PQconsumeInput(pg_)) co_return unexpected(broken("could not receive data from the server"));
    }
    PGresult* raw = PQgetResult(pg_);
    if (!raw) break;
    if (!take_result(pg_, SharedResult(raw, PQclear), last, first_error)) {
      broken_ = true;
      co_return unexpected(copy_error());
    }
  }
  busy_ = false;
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (first_error) co_return unexpected(std::move(*first_error));
  co_return last;
}

std::string Session::prepared_key(const std::string& sql, const Params& params) {
  std::string key;
  key.reserve(sql.size() + 1 + sizeof(unsigned) * static_cast<std::size_t>(params.size()));
  key.append(sql).push_back('\0');
  key.append(reinterpret_cast<const char*>(params.types()), sizeof(unsigned) * static_cast<std::size_t>(params.size()));
  return key;
}

asio::awaitable<Result<const std::string*, Error>> Session::prepared(const std::string& sql, const Params& params,
                                                                       const std::string& key,
                                                                       Clock::time_point deadline) {
  if (auto it = prepared_.find(key); it != prepared_.end()) co_return &it->second;
  if (prepared_.size() >= kMaxPrepared) co_return nullptr;
  // Names are never reused: a forgotten statement may still exist on the server.
  std::string name = "davrel_" + std::to_string(++prepared_serial_);
  busy_ = true;
  unsent_ = false;
  if (!PQsendPrepare(pg_, name.c_str(), sql.c_str(), params.size(), params.types())) {
    unsent_ = true;
    co_return unexpected(broken("could not send the statement"));
  }
  auto r = co_await finish(deadline);
  if (!r) {
    // Preparing runs nothing: a connection lost meanwhile may be retried
    // elsewhere just as if nothing had been sent -- unless the answer was
    // overdue, which spent the caller's time already.
    if (broken_ && !overdue_) unsent_ = true;
    co_return unexpected(std::move(r).error());
  }
  auto [it, added] = prepared_.emplace(key, std::move(name));
  co_return &it->second;
}

asio::awaitable<Result<Rows, Error>> Session::exec(const std::string& sql, const Params& params,
                                                   Clock::time_point limit) {
  if (auto e = refuse_if_broken()) co_return unexpected(std::move(*e));
  if (!params.invalid().empty()) co_return unexpected(Error::make(Error::Kind::encode, params.invalid()));
  if (sql.find('\0') != std::string::npos) {
    co_return unexpected(Error::make(Error::Kind::encode, "statement text contains a NUL byte"));
  }
  // The same text may be run with other parameter types (a NULL sent
  // untyped, say); each combination is its own prepared statement.
  const std::string key = prepared_key(sql, params);
  const bool was_prepared = prepared_.contains(key);
  const auto deadline = answer_deadline(limit);
  auto r = co_await exec_once(sql, params, key, deadline);
  if (!r && was_prepared && is_stale_plan(r.error())) {
    // Refused before it ran: outside a transaction the statement is
    // prepared again and run once more, within the same deadline.
    prepared_.erase(key);
    if (!in_transaction()) r = co_await exec_once(sql, params, key, deadline);
  }
  co_return r;
}

asio::awaitable<Result<Rows, Error>> Session::exec_once(const std::string& sql, const Params& params,
                                                        const std::string& key, Clock::time_point deadline) {
  auto name = co_await prepared(sql, params, key, deadline);
  if (!name) co_return unexpected(std::move(name).error());
  busy_ = true;
  unsent_ = false;
  const bool sent = *name ? PQsendQueryPrepared(pg_, (*name)->c_str(), params.size(), params.values(),
                                                params.lengths(), params.formats(), 1)
                          : PQsendQueryParams(pg_, sql.c_str(), params.size(), params.types(), params.values(),
                                              params.lengths(), params.formats(), 1);
  if (!sent) {
    // Refused before anything was sent (for instance a dead connection).
    unsent_ = true;
    co_return unexpected(broken("could not send the statement"));
  }
  auto r = co_await finish(deadline);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Rows(std::move(*r));
}

asio::awaitable<void> Session::exec_pipelined(std::vector<Item> items, ItemDone done) {
  const std::size_t n = items.size();
  std::vector<const std::string*> names(n, nullptr);
  std::vector<std::string> keys(n);
  std::vector<bool> answered(n, false);
  auto answer = [&](std::size_t i, Result<Rows, Error> r, bool unsent) {
    answered[i] = true;
    done(i, std::move(r), unsent);
  };
  // Whatever is still unanswered when the connection is lost before it was
  // sent cannot have run.
  auto fail_rest = [&](const Error& e, bool unsent) {
    for (std::size_t i = 0; i < n; ++i)
      if (!answered[i]) answer(i, unexpected(e), unsent);
  };
  auto fail_rest_unsent = [&](const Error& e) { fail_rest(e, true); };
  if (auto e = refuse_if_broken()) co_return fail_rest_unsent(*e);
  // One time-out from now bounds every answer, the preparing included, so
  // that no caller waits on the statements ahead of it for longer.
  const auto started = answer_deadline();
  std::vector<Clock::time_point> deadlines(n);
  for (std::size_t i = 0; i < n; ++i) deadlines[i] = std::min(started, items[i].limit);
  // Statements new to this connection are prepared first, one at a time.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string* sql = items[i].sql;
    const Params* params = items[i].params;
    if (!params->invalid().empty()) {
      answer(i, unexpected(Error::make(Error::Kind::encode, params->invalid())), false);
      continue;
    }
    if (sql->find('\0') != std::string::npos) {
      answer(i, unexpected(Error::make(Error::Kind::encode, "statement text contains a NUL byte")), false);
      continue;
    }
    keys[i] = prepared_key(*sql, *params);
    auto name = co_await prepared(*sql, *params, keys[i], deadlines[i]);
    if (!name) {
      // Lost: nothing of the others was sent, and they may be tried
      // elsewhere -- unless the answer was overdue, which spent their time.
      if (broken_) co_return fail_rest(name.error(), !overdue_);
      answer(i, unexpected(std::move(name).error()), false);
      continue;
    }
    names[i] = *name;
  }
  std::vector<std::size_t> sent;
  sent.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!answered[i]) sent.push_back(i);
  if (sent.empty()) co_return;
  if (!PQenterPipelineMode(pg_)) co_return fail_rest_unsent(broken("could not start a pipeline"));
  busy_ = true;
  unsent_ = false;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    const std::size_t i = sent[k];
    const Params& p = *items[i].params;
    const bool ok = names[i] ? PQsendQueryPrepared(pg_, names[i]->c_str(), p.size(), p.values(), p.lengths(),
                                                   p.formats(), 1)
                             : PQsendQueryParams(pg_, items[i].sql->c_str(), p.size(), p.types(), p.values(),
                                                 p.lengths(), p.formats(), 1);
    if (!ok || !PQpipelineSync(pg_)) {
      // Those queued before may have left already (libpq flushes a full
      // buffer); this one and the rest were refused before being sent.
      auto e = broken("could not send the statement");
      for (std::size_t j = 0; j < sent.size(); ++j) answer(sent[j], unexpected(e), j > k || (j == k && !ok));
      co_return;
    }
  }
  Clock::time_point sent_by = Clock::time_point::min();
  for (std::size_t i : sent) sent_by = std::max(sent_by, deadlines[i]);
  for (;;) {
    int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0 || !co_await wait(asio::socket_base::wait_write, sent_by) || !PQconsumeInput(pg_)) {
      auto e = overdue(sent_by).value_or(broken("could not send data to the server"));
      for (std::size_t i : sent) answer(i, unexpected(e), false);
      co_return;
    }
  }
  std::vector<std::size_t> stale;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    const std::size_t i = sent[k];
    const auto deadline = deadlines[i];
    SharedResult last;
    std::vector<SharedResult> singles;  // rows one by one (see below)
    std::optional<Error> first_error;
    bool lost = false;
    for (;;) {
      while (PQisBusy(pg_)) {
        if (!co_await wait_readable(deadline) || !PQconsumeInput(pg_)) {
          lost = true;
          break;
        }
      }
      if (lost) break;
      PGresult* raw = PQgetResult(pg_);
      if (!raw) {
        // The end of one statement's results; its sync point follows. A
        // connection that went bad meanwhile has nothing more to give.
        if (PQstatus(pg_) != CONNECTION_OK) {
          lost = true;
          break;
        }
        continue;
      }
      SharedResult r(raw, PQclear);
      if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) break;
      // libpq (15) leaves the single-row mode of a streamed statement set on
      // the connection until a statement is sent outside a pipeline, so the
      // first statement of a pipeline after a stream may come row by row.
      if (PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
        singles.push_back(std::move(r));
        continue;
      }
      if (!take_result(pg_, std::move(r), last, first_error)) {
        broken_ = true;
        if (!first_error) first_error = copy_error();
      }
    }
    if (lost) {
      auto e = overdue(deadline).value_or(broken("could not receive data from the server"));
      for (std::size_t j = k; j < sent.size(); ++j) answer(sent[j], unexpected(e), false);
      co_return;
    }
    if (first_error && names[i] && is_stale_plan(*first_error)) {
      // Refused before it ran: it runs again once the pipeline is over.
      stale.push_back(i);
      continue;
    }
    if (first_error)
      answer(i, unexpected(std::move(*first_error)), false);
    else if (!singles.empty())
      answer(i, Rows(std::move(singles)), false);
    else
      answer(i, Rows(std::move(last)), false);
  }
  if (!PQexitPipelineMode(pg_)) broken_ = true;
  busy_ = false;
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  for (std::size_t i : stale) {
    if (broken_) {
      answer(i, unexpected(Error::make(Error::Kind::connection, "db error: connection lost")), true);
      continue;
    }
    prepared_.erase(keys[i]);
    auto r = co_await exec_once(*items[i].sql, *items[i].params, keys[i], deadlines[i]);
    const bool unsent = !r && unsent_;
    answer(i, std::move(r), unsent);
  }
}

namespace {

Session::RowBatch failed_batch(Error e) {
  Session::RowBatch b;
  b.done = true;
  b.error = std::move(e);
  return b;
}

}  // namespace

asio::awaitable<Session::RowBatch> Session::exec_streamed(const std::string& sql, const Params& params,
                                                          BatchBound bound, Clock::time_point limit) {
  if (auto e = refuse_if_broken()) co_return failed_batch(std::move(*e));
  if (!params.invalid().empty()) co_return failed_batch(Error::make(Error::Kind::encode, params.invalid()));
  if (sql.find('\0') != std::string::npos)
    co_return failed_batch(Error::make(Error::Kind::encode, "statement text contains a NUL byte"));
  const std::string key = prepared_key(sql, params);
  const bool was_prepared = prepared_.contains(key);
  const auto deadline = answer_deadline(limit);
  auto b = co_await stream_once(sql, params, key, bound, deadline);
  if (b.error && b.rows.empty() && !broken_ && was_prepared && is_stale_plan(*b.error)) {
    prepared_.erase(key);
    b = co_await stream_once(sql, params, key, bound, deadline);
  }
  co_return b;
}

asio::awaitable<Session::RowBatch> Session::stream_once(const std::string& sql, const Params& params,
                                                        const std::string& key, BatchBound bound,
                                                        Clock::time_point deadline) {
  auto name = co_await prepared(sql, params, key, deadline);
  if (!name) co_return failed_batch(std::move(name).error());
  busy_ = true;
  unsent_ = false;
  const bool sent = *name ? PQsendQueryPrepared(pg_, (*name)->c_str(), params.size(), params.values(), params.lengths(),
                                                params.formats(), 1)
                          : PQsendQueryParams(pg_, sql.c_str(), params.size(), params.types(), params.values(),
                                              params.lengths(), params.formats(), 1);
  if (!sent) {
    unsent_ = true;
    co_return failed_batch(broken("could not send the statement"));
  }
  if (!PQsetSingleRowMode(pg_)) co_return failed_batch(broken("could not read the rows one by one"));
  if (auto e = co_await flush(deadline)) co_return failed_batch(std::move(*e));
  co_return co_await next_rows(bound, deadline);
}

asio::awaitable<Session::RowBatch> Session::next_rows(BatchBound bound, Clock::time_point limit) {
  RowBatch b;
  if (!busy_) {
    b.done = true;
    co_return b;
  }
  const auto deadline = answer_deadline(limit);
  std::size_t bytes = 0;
  std::optional<Error> failed;
  // Whether the socket has been read since libpq last gave a result: rows
  // already received are taken before a batch is handed on.
  bool read = false;
  for (;;) {
    while (!PQisBusy(pg_)) {
      PGresult* raw = PQgetResult(pg_);
      if (!raw) {
        busy_ = false;
        if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
        b.done = true;
        b.error = std::move(failed);
        co_return b;
      }
      read = false;
      SharedResult r(raw, PQclear);
      switch (PQresultStatus(raw)) {
        case PGRES_SINGLE_TUPLE:
          bytes += PQresultMemorySize(raw);  // the row and what libpq holds it in
          b.rows.push_back(std::move(r));
          if (b.rows.size() >= bound.rows || bytes >= bound.bytes) co_return b;
          break;
        case PGRES_TUPLES_OK:  // the end of the rows
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY: break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          b.done = true;
          b.error = copy_error();
          co_return b;
        default:
          // The rows before it stand; the statement's end is read (the
          // connection stays usable) and the error comes with it.
          if (!failed) failed = result_error(pg_, raw);
      }
    }
    if (!read) {
      read = true;  // without waiting: what the kernel holds already
    } else {
      if (!b.rows.empty() && !failed) co_return b;
      if (!co_await wait_readable(deadline)) {
        b.done = true;
        b.error = wait_failed(deadline);
        co_return b;
      }
    }
    if (!PQconsumeInput(pg_)) {
      b.done = true;
      b.error = broken("could not receive data from the server");
      co_return b;
    }
  }
}

namespace {

std::atomic<int> cancels_running{0};

// Whether a cancel request sent from a thread of its own is over.
struct CancelSent {
  std::atomic<bool> done{false};
};

// Sends a cancel request for the statement `pg` runs from a short-lived
// thread (PQcancel blocks until the server has taken the request). Null
// when none could be sent.
std::shared_ptr<CancelSent> send_cancel(PGconn* pg) {
  if (cancels_running.fetch_add(1) >= Session::kMaxCancelThreads) {
    cancels_running.fetch_sub(1);
    return nullptr;
  }
  PGcancel* cancel = PQgetCancel(pg);
  if (!cancel) {
    cancels_running.fetch_sub(1);
    return nullptr;
  }
  auto sent = std::make_shared<CancelSent>();
  try {
    std::thread([cancel, sent] {
      char why[256];
      PQcancel(cancel, why, sizeof why);
      PQfreeCancel(cancel);
      sent->done.store(true, std::memory_order_release);
      cancels_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    cancels_running.fetch_sub(1);
    return nullptr;
  }
  return sent;
}

}  // namespace

asio::awaitable<bool> Session::abandon(Clock::time_point deadline) {
  if (!busy_) co_return !broken_;
  if (broken_) co_return false;
  // The rest of the rows, read and dropped; the cancel cuts them short.
  auto sent = send_cancel(pg_);
  constexpr BatchBound kDrop{std::numeric_limits<std::size_t>::max(), std::size_t{1} << 20};
  for (;;) {
    auto b = co_await next_rows(kDrop, deadline);
    if (b.done) break;
  }
  if (broken_ || busy_) co_return false;
  if (!sent) co_return true;
  // The server may take the request a moment after the statement ended:
  // the connection waits for it, idle, rather than let it reach the next
  // statement. (One that reaches an idle backend is ignored.)
  asio::steady_timer pause(sock_.get_executor());
  while (!sent->done.load(std::memory_order_acquire)) {
    if (Clock::now() >= deadline) co_return false;
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

asio::awaitable<Result<void, Error>> Session::exec_batch(const std::string& sql, Clock::time_point limit) {
  if (auto e = refuse_if_broken()) co_return unexpected(std::move(*e));
  if (sql.find('\0') != std::string::npos) {
    co_return unexpected(Error::make(Error::Kind::encode, "statement text contains a NUL byte"));
  }
  busy_ = true;
  unsent_ = false;
  if (!PQsendQuery(pg_, sql.c_str())) {
    unsent_ = true;
    co_return unexpected(broken("could not send the statements"));
  }
  auto r = co_await finish(answer_deadline(limit));
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, Error>{};
}

bool Session::reusable() const {
  return !broken_ && !retired_ && !busy_ && pg_ && PQstatus(pg_) == CONNECTION_OK &&
         PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Session::in_transaction() const {
  auto t = PQtransactionStatus(pg_);
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
}

bool Session::in_failed_transaction() const { return PQtransactionStatus(pg_) == PQTRANS_INERROR; }

}  // namespace detail
}  // namespace davrel::pg
