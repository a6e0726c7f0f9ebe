#pragma once
// One harness (fresh database, real services) per test suite, with the
// route modules the suite needs; tests keep apart by their own users and
// vantles, which are written straight into the database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/app/harness.hpp"
#include "support/app/route_test.hpp"

namespace davrel::test {

template <class Modules>
class ChannelsTest : public RouteTest {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { Modules::register_routes(g); });
  }
  static void TearDownTestSuite() { harness_.reset(); }

  AppHarness& h() { return *harness_; }
  static AppHarness& harness() { return *harness_; }

  static std::string unique(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + std::to_string(++n);
  }
  TestUser user(const std::string& prefix) { return h().create_user(unique(prefix)); }

  std::string scalar(const std::string& sql) { return h().db().scalar(sql); }
  void exec(const std::string& sql) { h().db().exec(sql); }

  // A vantle owned (and joined) by `owner`; answers its id.
  std::string vantle(const TestUser& owner, const std::string& slug, bool is_public = true) {
    auto id = scalar("INSERT INTO vantles (name, slug, owner_id, is_public) VALUES ('V', '" + slug + "', '" +
                     owner.id.to_string() + "', " + (is_public ? "true" : "false") + ") RETURNING id");
    join(id, owner);
    return id;
  }
  void join(const std::string& vantle_id, const TestUser& u) {
    exec("INSERT INTO vantle_members (vantle_id, user_id) VALUES ('" + vantle_id + "', '" + u.id.to_string() + "')");
  }
  // A role with this mask in the vantle, given to the user.
  void grant(const std::string& vantle_id, const TestUser& u, std::int64_t mask) {
    auto role = scalar("INSERT INTO roles (vantle_id, name, permissions) VALUES ('" + vantle_id + "', 'r', " +
                       std::to_string(mask) + ") RETURNING id");
    exec("INSERT INTO member_roles (vantle_id, user_id, role_id) VALUES ('" + vantle_id + "', '" + u.id.to_string() +
         "', '" + role + "')");
  }
  std::string section(const std::string& vantle_id) {
    return scalar("INSERT INTO sections (vantle_id, name) VALUES ('" + vantle_id + "', 's') RETURNING id");
  }
  std::string text_vantle(const std::string& vantle_id, const std::string& name = "general") {
    return scalar("INSERT INTO text_vantles (vantle_id, name) VALUES ('" + vantle_id + "', '" + name +
                  "') RETURNING id");
  }
  std::string voice_vantle(const std::string& vantle_id, int user_limit = 0) {
    return scalar("INSERT INTO voice_vantles (vantle_id, name, user_limit) VALUES ('" + vantle_id + "', 'room', " +
                  std::to_string(user_limit) + ") RETURNING id");
  }
  // A stored message, `seconds_ago` before a fixed instant (so that equal
  // arguments give equal times); answers its id.
  std::string message(const std::string& text_vantle_id, const TestUser& author, const std::string& content,
                      int seconds_ago = 0) {
    return scalar("INSERT INTO messages (text_vantle_id, author_id, content, created_at) VALUES ('" + text_vantle_id +
                  "', '" + author.id.to_string() + "', '" + content + "', TIMESTAMPTZ '2026-06-01 12:00:00+00' - interval '" +
                  std::to_string(seconds_ago) + " seconds') RETURNING id");
  }

  http::Response get(const std::string& target, const TestUser& u) { return h().call("GET", target, h().bearer(u)); }
  http::Response del(const std::string& target, const TestUser& u) {
    return h().call("DELETE", target, h().bearer(u));
  }
  http::Response send(const std::string& method, const std::string& target, const TestUser& u,
                      const std::string& body) {
    return h().call_json(method, target, body, h().bearer(u));
  }


 private:
  static inline std::unique_ptr<AppHarness> harness_;
};

}  // namespace davrel::test
