/*
 * The suite hooks build and drop one static harness, and the request and SQL helpers reach it
 * through h(). Helpers that take a user send that user's bearer token, while get_public() sends
 * none. Rows stay in the database from one test to the next, so a test that changes the schema
 * must put it back.
 */
#pragma once
// One harness (fresh database, real services) per test suite, carrying the
// three social route modules; tests keep apart by their own users.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "domains/social/dms_routes.hpp"
#include "domains/social/posts_routes.hpp"
#include "domains/social/profile_routes.hpp"
#include "support/app/fixtures.hpp"

namespace davrel::test {

class SocialTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) {
      social::dm::register_routes(g);
      social::posts::register_routes(g);
      social::profile::register_routes(g);
    });
  }
  static void TearDownTestSuite() { harness_.reset(); }

  AppHarness& h() override { return *harness_; }

  http::Response get(const std::string& target, const TestUser& u) { return h().call("GET", target, h().bearer(u)); }
  http::Response get_public(const std::string& target) { return h().call("GET", target); }
  http::Response send(const std::string& method, const std::string& target, const TestUser& u,
                      const std::string& body) {
    return h().call_json(method, target, body, h().bearer(u));
  }

  std::string scalar(const std::string& sql) { return h().db().scalar(sql); }
  void exec(const std::string& sql) { h().db().exec(sql); }

  static std::string field(const std::string& body, std::string_view name) {
    const auto v = boost::json::parse(body);
    const auto& f = v.at(name);
    // Strings come back without quotes and other values as JSON text, so false gives "false" and
    // null gives "null". A missing key throws.
    return f.is_string() ? std::string(f.as_string()) : boost::json::serialize(f);
  }

 private:
  // Static because GoogleTest makes a new fixture object for each test, while the harness must
  // outlive them.
  static inline std::unique_ptr<AppHarness> harness_;
};

}  // namespace davrel::test
