/*
 * Starts one application harness before a suite's first test, drops it after the last, and gives
 * the tests helpers that create vantles and send requests as a given user. Requests pass through
 * the registered routes with that user's bearer header, while is_member and scalar read the
 * database directly, so a reply and its stored effect can be checked apart. Tests of a suite share
 * the same tables, so queries should be narrowed to the test's own ids.
 */
#pragma once
// One harness per suite carrying the vantle routes and the role, section,
// invite and ban routes; tests keep apart by their own users and slugs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "domains/roles/bans_routes.hpp"
#include "domains/roles/invites_routes.hpp"
#include "domains/access/permissions.hpp"
#include "domains/files/grace_period.hpp"
#include "domains/roles/roles_routes.hpp"
#include "domains/roles/sections_routes.hpp"
#include "domains/vantles/vantles_routes.hpp"
#include "support/app/fixtures.hpp"

namespace perms = davrel::access::permissions;

namespace davrel::test {

class RolesTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) {
      vantles::register_routes(g);
      roles::register_routes(g);
      sections::register_routes(g);
      invites::register_routes(g);
      bans::register_routes(g);
    }, &files::grace_period::check_and_create_grace_period);
  }
  static void TearDownTestSuite() { harness_.reset(); }

  AppHarness& h() override { return *harness_; }

  static int next() {
    // Atomic, so threads of one test can draw numbers without getting the same one.
    static std::atomic<int> n{0};
    return ++n;
  }

  // A vantle owned (and joined) by `owner`, made through the route.
  Vantle vantle(const TestUser& owner, bool is_public = true) {
    // The counter keeps slugs distinct within the process: the third call under seed 42 gives
    // "v3-42".
    std::string slug = "v" + std::to_string(next()) + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
    auto r = h().call_json("POST", "/api/v1/vantles",
                           R"({"name":"V","slug":")" + slug + R"(","is_public":)" + (is_public ? "true" : "false") + "}",
                           h().bearer(owner));
    EXPECT_EQ(r.status, 201) << r.body;
    // EXPECT_EQ does not stop the function, so this return keeps an error body from being read as
    // a vantle.
    if (r.status != 201) return {};
    return {std::string(boost::json::parse(r.body).at("id").as_string()), slug};
  }
  bool is_member(const Vantle& v, const TestUser& u) {
    return h().db().scalar("SELECT EXISTS(SELECT 1 FROM vantle_members WHERE vantle_id = $1 AND user_id = $2)",
                           {v.id, u.id}) == "t";
  }

  http::Response call(const std::string& method, const std::string& target, const TestUser& u) {
    return h().call(method, target, h().bearer(u));
  }
  http::Response send(const std::string& method, const std::string& target, const TestUser& u,
                      const std::string& body) {
    return h().call_json(method, target, body, h().bearer(u));
  }

  std::string scalar(const std::string& sql) { return h().db().scalar(sql); }


 private:
  // One harness for the base class, not one per derived suite; that works because suites run one
  // after another and each replaces it.
  static inline std::unique_ptr<AppHarness> harness_;
};

}  // namespace davrel::test
