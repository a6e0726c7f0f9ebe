// Login storm: the account and health routes on the real HTTP server, a
// fresh database and the Valkey and NATS test servers, hammered by 2 × cores
// clients that sign in with a password over and over.
//
// Prints the logins per second beside the ideal rate (cores ÷ the time of
// one Argon2id check, measured here), and the p99 latency of GET /health
// while idle and during the storm. Goals: at least 0.8 of the ideal rate,
// and the p99 under the storm at most twice the idle one.
//
// Needs DAVREL_TEST_DATABASE_URL, DAVREL_TEST_VALKEY_URL and
// DAVREL_TEST_NATS_URL (as for the tests). Settings: STORM_SECONDS (10),
// STORM_PORT (55871), STORM_CLIENTS (2 × cores).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/auth_routes.hpp"
#include "domains/health/health_routes.hpp"
#include "domains/accounts/route_groups.hpp"
#include "domains/accounts/password.hpp"
#include "common/logging.hpp"
#include "db/migrate.hpp"
#include "http/server.hpp"
#include "support/test_db.hpp"
#include "valkey/url.hpp"
#include "web/router.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace davrel;
using clock_type = std::chrono::steady_clock;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "login_storm: %s\n", why.c_str());
  std::exit(1);
}

template <class T>
T wait(asio::any_io_executor ex, asio::awaitable<T> aw) {
  auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  return std::move(*asio::co_spawn(ex, wrapped(std::move(aw)), asio::use_future).get());
}

// One keep-alive HTTP/1.1 connection, used from one thread.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  int send(beast::http::verb method, const char* target, const std::string& body = {}) {
    beast::http::request<beast::http::string_body> req{method, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    if (!body.empty()) {
      req.set(beast::http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    beast::http::write(socket_, req);
    beast::http::response<beast::http::string_body> res;
    beast::http::read(socket_, buffer_, res);
    return res.result_int();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// GET /health one after another, 2 ms apart, until `stop`; latencies in ms.
// STORM_PROBE names another target to probe instead (a 404 path, say, to
// leave the database out of the measure).
std::vector<double> probe_health(unsigned short port, const std::atomic<bool>& stop) {
  static const std::string target = env_or("STORM_PROBE", "/health");
  Client c(port);
  std::vector<double> ms;
  while (!stop.load()) {
    auto t0 = clock_type::now();
    int status = c.send(beast::http::verb::get, target.c_str());
    if (status != 200 && status != 404) fail("GET " + target + " failed");
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ms;
}

}  // namespace

int main() {
  http::ignore_sigpipe();
  const char* log_filter = std::getenv("DAVREL_LOG");
  logging::init(log_filter ? log_filter : "error", false);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int seconds = std::atoi(env_or("STORM_SECONDS", "10").c_str());
  const auto port = static_cast<unsigned short>(std::atoi(env_or("STORM_PORT", "55871").c_str()));
  const unsigned clients = static_cast<unsigned>(std::atoi(env_or("STORM_CLIENTS", std::to_string(2 * cores).c_str()).c_str()));

  // The server as the real one runs: an accept thread and one I/O thread per core.
  test::TestDatabase database;
  asio::io_context main_context(1);
  http::IoPool workers(0);
  auto pool = pg::Pool::create(workers.next(), database.url());
  if (!pool) fail("pool: " + pool.error().message);
  if (auto m = wait(workers.next(), db::run_migrations(*pool)); !m) fail("migrations: " + m.error().display());
  auto valkey_url = valkey::parse_url(env_or("DAVREL_TEST_VALKEY_URL", ""));
  if (!valkey_url) fail("DAVREL_TEST_VALKEY_URL: " + valkey_url.error().message);
  auto valkey = wait(workers.next(), valkey::Connection::connect(workers.next(), *valkey_url));
  if (!valkey) fail("valkey: " + valkey.error().message);
  auto nats = nats::Client::connect(env_or("DAVREL_TEST_NATS_URL", ""));
  if (!nats) fail("nats: " + nats.error().message);

  const std::string password = "storm-password-123";
  auto stored = auth::password::hash_password_now(password);
  if (!stored) fail("hash: " + stored.error().message);
  database.exec("INSERT INTO users (email, password_hash, display_name, username) VALUES ('storm@example.com', '" +
                *stored + "', 'Storm', 'storm')");

  // One Argon2id check on one core, the unit of the ideal rate.
  std::vector<double> hash_ms;
  for (int i = 0; i < 15; ++i) {
    auto t0 = clock_type::now();
    auto ok = auth::password::verify_password_now(password, *stored);
    if (!ok || !*ok) fail("verify failed");
    hash_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  const double one_hash_ms = percentile(hash_ms, 0.5);
  const double ideal = cores * 1000.0 / one_hash_ms;

  // What `cores` plain threads checking at once achieve: how far parallel
  // Argon2id scales on this machine (memory bandwidth, shared caches).
  double threads_rate = 0;
  {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    auto t0 = clock_type::now();
    for (unsigned i = 0; i < cores; ++i)
      ts.emplace_back([&] {
        while (!stop.load()) {
          (void)auth::password::verify_password_now(password, *stored);
          ++done;
        }
      });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : ts) t.join();
    threads_rate = static_cast<double>(done.load()) / std::chrono::duration<double>(clock_type::now() - t0).count();
  }

  // What the password workers alone achieve on this machine right now
  // (other load included): checks through the pool, 2 × cores at a time.
  double pool_rate = 0;
  {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    auto t0 = clock_type::now();
    for (unsigned i = 0; i < 2 * cores; ++i)
      asio::co_spawn(
          workers.next(),
          [&]() -> asio::awaitable<void> {
            while (!stop.load()) {
              (void)co_await auth::password::verify_password(password, *stored);
              ++done;
            }
          },
          asio::detached);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    pool_rate = static_cast<double>(done.load()) / std::chrono::duration<double>(clock_type::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  app::AppState state{*pool, std::move(*nats), objectstore::SeaweedClient::create(""), realtime::VoiceState::create(),
                      std::move(*valkey)};
  web::Domains domains{"davrel.com", "davrel.chat", "davrel.app"};
  config::Config settings;
  settings.jwt_secret = config::SecretSource::fixed("login-storm-secret");
  settings.domains = domains;
  state.settings = std::make_shared<const config::Config>(std::move(settings));
  web::Router<app::AppState> router(state);
  auto [docs, groups] = auth::make_guard_groups(router, domains);
  health::register_routes(groups);
  auth::register_routes(groups);
  http::Service service = std::move(router).build(domains);

  http::ServerOptions options;
  options.workers = &workers;
  asio::co_spawn(
      main_context,
      [&]() -> asio::awaitable<void> {
        auto listener = co_await http::bind_listener(main_context.get_executor(), "127.0.0.1:" + std::to_string(port));
        if (!listener) fail("bind: " + listener.error());
        co_await http::serve(std::move(*listener), service, options);
      },
      asio::detached);
  std::thread acceptor([&] { main_context.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Idle: /health alone.
  std::atomic<bool> stop_probe{false};
  std::vector<double> idle;
  std::thread idle_probe([&] { idle = probe_health(port, stop_probe); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop_probe = true;
  idle_probe.join();

  // The storm, with /health probed from its second half-second on.
  const std::string body = R"({"email":"storm@example.com","password":")" + password + R"("})";
  std::atomic<bool> stop_storm{false}, counting{false};
  std::atomic<long> logins{0}, failures{0};
  std::vector<std::thread> storm;
  for (unsigned i = 0; i < clients; ++i)
    storm.emplace_back([&] {
      Client c(port);
      while (!stop_storm.load()) {
        int status = c.send(beast::http::verb::post, "/api/v1/auth/login", body);
        if (!counting.load()) continue;
        if (status == 200) ++logins;
        else ++failures;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up: pool connections
  counting = true;
  auto started = clock_type::now();
  stop_probe = false;
  std::vector<double> busy;
  std::thread busy_probe([&] { busy = probe_health(port, stop_probe); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  counting = false;
  double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
  stop_probe = true;
  busy_probe.join();
  stop_storm = true;
  for (auto& t : storm) t.join();

  const double rate = static_cast<double>(logins.load()) / elapsed;
  const double idle_p99 = percentile(idle, 0.99), busy_p99 = percentile(busy, 0.99);
  std::printf("cores: %u, clients: %u, password workers: %zu, storm: %.1f s\n", cores, clients,
              auth::password::worker_threads(), elapsed);
  std::printf("one Argon2id check: %.2f ms -> ideal %.1f logins/s\n", one_hash_ms, ideal);
  std::printf("%u plain threads checking at once: %.1f checks/s = %.2f of ideal\n", cores, threads_rate,
              threads_rate / ideal);
  std::printf("password workers alone: %.1f checks/s = %.2f of ideal\n", pool_rate, pool_rate / ideal);
  std::printf("logins: %ld ok, %ld failed -> %.1f logins/s = %.2f of ideal (goal >= 0.80)\n", logins.load(),
              failures.load(), rate, rate / ideal);
  std::printf("logins vs the workers alone: %.2f\n", rate / pool_rate);
  const std::string probed = env_or("STORM_PROBE", "/health");
  std::printf("GET %s p50 idle %.2f ms, storm %.2f ms\n", probed.c_str(), percentile(idle, 0.5), percentile(busy, 0.5));
  std::printf("GET %s p99 idle %.2f ms (%zu probes), storm %.2f ms (%zu probes) = %.2f x idle (goal <= 2.00)\n",
              probed.c_str(), idle_p99, idle.size(), busy_p99, busy.size(), busy_p99 / idle_p99);
  std::fflush(stdout);
  std::_Exit(0);  // the accept loop never ends by itself
}
