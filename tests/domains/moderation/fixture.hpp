#pragma once
// One harness (fresh database, real services) per suite with every
// moderation route module and the vantle routes; tests keep apart by their
// own users, vantles and reports.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "domains/moderation/appeals_routes.hpp"
#include "domains/moderation/audit_routes.hpp"
#include "domains/moderation/automod_routes.hpp"
#include "domains/moderation/reports_routes.hpp"
#include "domains/access/permissions.hpp"
#include "domains/files/grace_period.hpp"
#include "domains/vantles/vantles_routes.hpp"
#include "support/app/fixtures.hpp"

namespace davrel::test {

class ModerationTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) {
      moderation::reports::register_routes(g);
      moderation::appeals::register_routes(g);
      moderation::audit_log::register_routes(g);
      moderation::automod::register_routes(g);
      vantles::register_routes(g);
    }, &files::grace_period::check_and_create_grace_period);
  }
  static void TearDownTestSuite() { harness_.reset(); }

  AppHarness& h() override { return *harness_; }

  static int next() {
    static std::atomic<int> n{0};
    return ++n;
  }
  // A vantle owned by `owner`, who is not a member; answers its id.
  std::string vantle(const TestUser& owner, const std::string& slug) {
    return RouteFixture::vantle(owner, {.slug = slug, .owner_joins = false}).id;
  }

  http::Response get(const std::string& target, const TestUser& u) { return h().call("GET", target, h().bearer(u)); }
  http::Response del(const std::string& target, const TestUser& u) {
    return h().call("DELETE", target, h().bearer(u));
  }
  http::Response send(const std::string& method, const std::string& target, const TestUser& u,
                      const std::string& body) {
    return h().call_json(method, target, body, h().bearer(u));
  }
  http::Response post(const std::string& target, const TestUser& u, const std::string& body) {
    return send("POST", target, u, body);
  }

  // Files a report through the route; answers its id.
  std::string report(const TestUser& by, const std::string& extra = "") {
    auto r = post("/api/v1/reports", by, R"({"category":"spam","description":"d")" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }
  // Records an action through the platform route; answers its id.
  std::string act(const TestUser& admin, const std::string& report_id, const std::string& type = "warn") {
    auto r = post("/api/v1/admin/reports/" + report_id + "/action", admin, R"({"action_type":")" + type + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }

  std::string scalar(const std::string& sql) { return h().db().scalar(sql); }
  void exec(const std::string& sql) { h().db().exec(sql); }

  // Makes every INSERT or UPDATE (`op`) on `table` fail until the guard goes.
  struct FailingWrites {
    ModerationTest& t;
    std::string table;
    FailingWrites(ModerationTest& test, std::string tbl, const std::string& op) : t(test), table(std::move(tbl)) {
      t.exec("CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$; "
             "CREATE TRIGGER refuse_write BEFORE " + op + " ON " + table +
             " FOR EACH ROW EXECUTE FUNCTION refuse_write()");
    }
    ~FailingWrites() { t.exec("DROP TRIGGER refuse_write ON " + table); }
  };

  // A text as a JSON value, to compare with a reply's member.
  static boost::json::value jv(const std::string& s) { return boost::json::value(boost::json::string_view(s)); }

 private:
  static inline std::unique_ptr<AppHarness> harness_;
};

}  // namespace davrel::test
