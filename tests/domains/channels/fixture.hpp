#pragma once
// One harness (fresh database, real services) per test suite, with the
// route modules the suite needs; tests keep apart by their own users and
// vantles, which are written straight into the database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/app/fixtures.hpp"

namespace davrel::test {

template <class Modules>
class ChannelsTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { Modules::register_routes(g); });
  }
  static void TearDownTestSuite() { harness_.reset(); }

  AppHarness& h() override { return *harness_; }
  static AppHarness& harness() { return *harness_; }

  std::string scalar(const std::string& sql) { return h().db().scalar(sql); }
  void exec(const std::string& sql) { h().db().exec(sql); }

  // A vantle owned (and joined) by `owner`; answers its id.
  std::string vantle(const TestUser& owner, const std::string& slug, bool is_public = true) {
    return RouteFixture::vantle(owner, {.slug = slug, .is_public = is_public}).id;
  }
  std::string section(const std::string& vantle_id) {
    return h().db().scalar("INSERT INTO sections (vantle_id, name) VALUES ($1, 's') RETURNING id", {vantle_id});
  }
  std::string text_vantle(const std::string& vantle_id, const std::string& name = "general") {
    return h().db().scalar("INSERT INTO text_vantles (vantle_id, name) VALUES ($1, $2) RETURNING id", {vantle_id, name});
  }
  std::string voice_vantle(const std::string& vantle_id, int user_limit = 0) {
    return h().db().scalar("INSERT INTO voice_vantles (vantle_id, name, user_limit) VALUES ($1, 'room', $2) RETURNING id",
                           {vantle_id, user_limit});
  }
  // A stored message, `seconds_ago` before a fixed instant (so that equal
  // arguments give equal times); answers its id.
  std::string message(const std::string& text_vantle_id, const TestUser& author, const std::string& content,
                      int seconds_ago = 0) {
    return h().db().scalar(
        "INSERT INTO messages (text_vantle_id, author_id, content, created_at) "
        "VALUES ($1, $2, $3, TIMESTAMPTZ '2026-06-01 12:00:00+00' - make_interval(secs => $4)) RETURNING id",
        {text_vantle_id, author.id, content, seconds_ago});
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
