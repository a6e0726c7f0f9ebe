/*
 * Gives the admin tests a running application, an administrator to call it as, and short helpers
 * for requests and SQL. get and send carry that administrator's bearer; a test that needs another
 * caller goes through h() itself. Rows stay in the database from one test to the next within a
 * suite.
 */
#pragma once
// One harness (fresh database, real services) per test suite with the
// console routes; each test makes its own administrator and users.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "domains/admin/admin_routes.hpp"
#include "support/app/fixtures.hpp"

namespace davrel::test {

class AdminTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { admin::register_routes(g); });
  }
  static void TearDownTestSuite() { harness_.reset(); }

  void SetUp() override { admin_ = user("adm", true); }

  AppHarness& h() override { return *harness_; }
  const TestUser& admin() const { return admin_; }

  http::Response get(const std::string& target) { return h().call("GET", target, h().bearer(admin_)); }
  http::Response send(const std::string& method, const std::string& target, const std::string& body) {
    return h().call_json(method, target, body, h().bearer(admin_));
  }
  http::Response send(const std::string& method, const std::string& target) {
    return h().call(method, target, h().bearer(admin_));
  }

  std::string scalar(const std::string& sql) { return h().db().scalar(sql); }
  void exec(const std::string& sql) { h().db().exec(sql); }

  static boost::json::value parse(const http::Response& r) { return boost::json::parse(r.body); }

 private:
  // One slot for all suites derived from this class; h() is valid only between SetUpTestSuite and
  // TearDownTestSuite.
  static inline std::unique_ptr<AppHarness> harness_;
  TestUser admin_;
};

}  // namespace davrel::test
