#pragma once
// A signed-in world for route tests: a fresh migrated database, the real
// Valkey and NATS test servers, the application state, and a router with
// the real guards carrying the routes a test registers.
//
//   AppHarness h([](const app::Groups& g) { vantles::register_routes(g); });
//   auto user = h.create_user("ann");
//   auto r = h.call("POST", "/api/v1/vantles", {{"content-type", "application/json"}}, body,
//                   h.bearer(user));
//
// Requests go through the same frame as in the server (cross-origin layer,
// spans, guards, extractors); only the socket is left out.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/ids.hpp"
#include "support/run.hpp"
#include "support/test_db.hpp"

namespace davrel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestUser {
  UserId id;
  std::string username;
  std::string email;
};

// The name of a database holding every migration, made once for all test
// processes of a run (and kept for later runs while the migrations and the
// stand-in script are unchanged); each harness clones it.
std::string migrated_template();

class AppHarness {
 public:
  static constexpr const char* kJwtSecret = "route-test-secret";
  static constexpr const char* kSiteDomain = "davrel.com";
  static constexpr const char* kChatDomain = "davrel.chat";
  static constexpr const char* kAppDomain = "davrel.app";

  // The state carries test_settings(); `prepare` may change the state (its
  // settings, the link fetcher) before the routes are registered.
  explicit AppHarness(std::function<void(const app::Groups&)> register_routes,
                      std::function<void(app::AppState&)> prepare = {});
  // The routes that remove members need the storage check (the files
  // domain's grace-period check); the others may leave it out.
  AppHarness(std::function<void(const app::Groups&)> register_routes, access::StorageCheck check_storage);
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // Runs a coroutine on the harness's I/O thread and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return test::run(io_, std::move(aw));
  }

  // One request through the whole frame.
  http::Response call(std::string method, std::string target, HeaderList headers = {}, std::string body = {});
  // A request built by the caller (for what only the transport sets, such
  // as a body left unread), through the whole frame.
  http::Response send(http::Request req);
  // JSON body with content-type set, plus extra headers.
  http::Response call_json(std::string method, std::string target, std::string body, HeaderList headers = {});
  // The pieces the last answer's stream put after its first bytes; 0 when
  // the answer came whole.
  std::size_t streamed_pieces() const { return streamed_pieces_; }

  // A user row (password hash "x": not for password logins).
  TestUser create_user(const std::string& username, bool platform_admin = false);
  // `authorization: Bearer <access token>` for a user.
  HeaderList bearer(const TestUser& user) const;

  app::AppState& state() { return *state_; }
  const TestDatabase& db() const { return db_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  TestDatabase db_{TestDatabase::Template{migrated_template()}};
  std::optional<app::AppState> state_;
  http::Service service_;
  std::size_t streamed_pieces_ = 0;
};

// The routes one module registers, as the server registers them: behind
// the server's guard groups and tagged with the module's name.
std::vector<web::RouteInfo> module_routes(const app::AppState& state, const std::string& module,
                                          void (*register_routes)(const app::Groups&));

// The settings route tests run with: the test signing secret and domains,
// everything else at its default.
config::Config test_settings();
// The state's settings with `change` applied.
void adjust_settings(app::AppState& state, const std::function<void(config::Config&)>& change);

// DAVREL_TEST_<name>, failing the test when unset.
std::string required_env(const char* name);

}  // namespace davrel::test
