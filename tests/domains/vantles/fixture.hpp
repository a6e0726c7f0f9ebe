/*
 * Runs the vantle routes against an application harness and offers short calls that act as a given
 * user. The harness is built before the first test of a suite and destroyed after the last, so
 * rows written by one test are still there for the next. Requests and direct SQL both go through
 * h(), which lets a test change the database behind the routes and then check what they answer.
 */
#pragma once
// One harness (fresh database, real services) per test suite; tests keep
// apart by their own users and slugs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "domains/files/grace_period.hpp"
#include "domains/vantles/vantles_routes.hpp"
#include "domains/access/permissions.hpp"
#include "support/app/fixtures.hpp"

namespace davrel::test {

class VantlesTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { vantles::register_routes(g); },
                                            &files::grace_period::check_and_create_grace_period);
  }
  static void TearDownTestSuite() { harness_.reset(); }

  AppHarness& h() override { return *harness_; }

  http::Response create(const TestUser& owner, const std::string& body) {
    return h().call_json("POST", "/api/v1/vantles", body, h().bearer(owner));
  }
  // Creates a vantle and answers its id; fails the test when refused.
  std::string create_vantle(const TestUser& owner, const std::string& slug, const std::string& extra = "") {
    // The extra text is pasted right after the slug, so it must begin with a comma, as in
    // ,"is_public":false.
    auto r = create(owner, R"({"name":"Vantle )" + slug + R"(","slug":")" + slug + "\"" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    // The failure above does not stop the test, so the caller gets an empty id instead of a parse
    // of an error body.
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }

  http::Response get(const std::string& target, const TestUser& u) { return h().call("GET", target, h().bearer(u)); }
  http::Response post(const std::string& target, const TestUser& u) { return h().call("POST", target, h().bearer(u)); }

  http::Response join(const std::string& slug, const TestUser& u) {
    return post("/api/v1/vantles/" + slug + "/join", u);
  }

  std::string scalar(const std::string& sql) { return h().db().scalar(sql); }


 private:
  static inline std::unique_ptr<AppHarness> harness_;
};

}  // namespace davrel::test
