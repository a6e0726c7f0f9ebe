// The grace-period check the member routes run, and the module's API
// description.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "domains/files/grace_period.hpp"
#include "domains/vantles/fixture.hpp"
#include "openapi/document.hpp"

using namespace davrel;
using davrel::test::VantlesTest;

// Walks one vantle through fitting, going over, staying over and fitting again, then repeats the
// opening step under concurrency. The steps build on each other: every expected list of periods
// includes what the earlier checks left behind.
TEST_F(VantlesTest, GracePeriodCheck) {
  auto owner = user("grc"), giver = user("grcg");
  auto id = create_vantle(owner, "grc-v");
  const VantleId vid(*Uuid::parse(id));
  ASSERT_EQ(join("grc-v", giver).status, 200);
  // Writes usage and contribution straight to the tables, so exact numbers can be set without
  // uploading anything. Only the giver's contribution is changed; the expected overages hold
  // because the owner adds nothing to the pool.
  auto set = [&](int used, int pool) {
    h().db().exec("UPDATE vantles SET storage_used = " + std::to_string(used) + " WHERE id = '" + id + "'");
    h().db().exec("UPDATE vantle_members SET storage_contributed = " + std::to_string(pool) + " WHERE user_id = '" +
                  giver.id.to_string() + "'");
  };
  // Runs one check to its end and reports its error text. The check answers only success or
  // failure, so its effect has to be read from the table.
  auto check = [&] {
    auto r = h().run(files::grace_period::check_and_create_grace_period(h().state().db, vid));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  };
  // Lists the periods oldest first as overage:resolved, for example 40:false for an open one.
  // string_agg gives null when there are no rows, and coalesce makes that an empty string.
  auto periods = [&] {
    return scalar(
        "SELECT coalesce(string_agg(overage_bytes || ':' || resolved, ',' ORDER BY started_at, resolved DESC), '') "
        "FROM storage_grace_periods WHERE vantle_id = '" +
        id + "'");
  };
  set(0, 0);
  check();
  EXPECT_EQ(periods(), "");  // nothing stored, nothing contributed: fits
  set(100, 60);
  // 100 bytes used against 60 contributed leaves 40 over, which opens a period.
  check();
  EXPECT_EQ(periods(), "40:false");
  set(100, 10);
  // The overage is now 90, yet no second period appears and the first still says 40.
  check();
  EXPECT_EQ(periods(), "40:false");  // an open period keeps its overage
  set(100, 100);
  check();
  EXPECT_EQ(periods(), "40:true");  // equal fits: resolved

  // Many checks at once open exactly one period (round after round, on
  // warm pool connections, so their statements interleave).
  auto concurrent_checks = [&](int n) {
    // The lambda captures nothing and takes its values as parameters. Those are copied into the
    // coroutine frame, while captures would be lost with the temporary lambda once the coroutine
    // suspends.
    return h().run([](pg::Pool db, VantleId v, int n) -> boost::asio::awaitable<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The counters are shared because the detached checks may outlive this coroutine if the wait
      // below gives up. Plain locals would then be written after their end.
      auto ok = std::make_shared<int>(0), finished = std::make_shared<int>(0);
      for (int i = 0; i < n; ++i)
        boost::asio::co_spawn(
            ex,
            [db, v, ok, finished]() -> boost::asio::awaitable<void> {
              auto r = co_await files::grace_period::check_and_create_grace_period(db, v);
              // Successes and completions are counted apart, so a failed check ends the wait
              // promptly and still shows up as a lower result.
              if (r) ++*ok;
              ++*finished;
            },
            boost::asio::detached);
      boost::asio::steady_timer t(ex);
      // Polls every 5 ms, at most 1000 times, so a stuck check costs about five seconds instead of
      // hanging the suite. The answer is then below n and the caller's comparison fails.
      for (int waited = 0; *finished < n && waited < 1000; ++waited) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return *ok;
    }(h().state().db, vid, n));
  };
  // Each round first makes the vantle fit, which closes the period left by the round before, and
  // then puts it 500 bytes over. The eight checks therefore all start with no open period and
  // compete to create one.
  for (int round = 0; round < 10; ++round) {
    set(100, 100);
    check();  // resolves the open one
    set(500, 0);
    // The checks that lose the race must succeed as well; a conflict between them may not surface
    // as an error.
    EXPECT_EQ(concurrent_checks(8), 8);
    EXPECT_EQ(scalar("SELECT count(*) FROM storage_grace_periods WHERE vantle_id = '" + id + "' AND NOT resolved"), "1")
        << "round " << round;
  }
  // The last round leaves exactly one open period, so this query has a single row. Any extra hours
  // or minutes would show in the interval's text.
  EXPECT_EQ(scalar("SELECT expires_at - started_at FROM storage_grace_periods WHERE vantle_id = '" + id +
                   "' AND NOT resolved"),
            "90 days");

  // A vantle that does not exist is an error of the database kind, not a quiet success with
  // nothing to do.
  auto missing = h().run(files::grace_period::check_and_create_grace_period(h().state().db, VantleId(Uuid::random_v4())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Database);
}

// Checks the description at three levels: completeness, exact pieces of the written JSON, and the
// fields of every operation. No request is sent; the routes are only collected and described.
TEST_F(VantlesTest, DocumentDescribesTheTwelveRoutes) {
  auto routes = test::module_routes(h().state(), "vantles", &vantles::register_routes);
  // The table of operations below has twelve entries as well, so this count makes sure that no
  // route goes unlisted there.
  ASSERT_EQ(routes.size(), 12u);
  auto doc = openapi::build_document(routes);
  // Every gap found is reported as its own failure without stopping, so one run shows them all.
  for (const auto& p : openapi::check_complete(routes, doc)) ADD_FAILURE() << p;
  auto text = doc.serialize();
  // These are compared as written text, which also pins the order of members and of the required
  // lists. The raw strings need the J delimiter because some descriptions end in a parenthesis
  // followed by a quote, which would close a plain raw string. The dash is spelled as its UTF-8
  // bytes, since escapes do not work inside raw strings.
  const std::vector<std::string> fragments = {
      R"J("/api/v1/vantles/discover":{"get":{"tags":["vantles"],"summary":"Discover public vantles (with optional search)","operationId":"discover_vantles","parameters":[{"name":"page","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64"}},{"name":"limit","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64"}},{"name":"search","in":"query","description":"Optional search query )J"
      "\xE2\x80\x94"
      R"J( filters by name or description (ILIKE)","required":false,"schema":{"type":["string","null"]}}],"responses":{"200":{"description":"Public vantles","content":{"application/json":{"schema":{"type":"array","items":{"$ref":"#/components/schemas/VantleResponse"}}}}}}}})J",
      R"J("kick_member","parameters":[{"name":"slug","in":"path","description":"Vantle slug","required":true,"schema":{"type":"string"}},{"name":"user_id","in":"path","description":"User ID to kick","required":true,"schema":{"type":"string","format":"uuid"}}],"responses":{"204":{"description":"Member kicked"},"403":{"description":"Insufficient permissions or cannot kick owner/higher rank"},"404":{"description":"Not found"}},"security":[{"bearer":[]}]})J",
      R"J("MuteRequest":{"type":"object","properties":{"duration_minutes":{"type":["integer","null"],"format":"int64","description":"Duration in minutes (None = indefinite)"}}})J",
      R"J("VantleResponse":{"type":"object","properties":{"banner_url":{"type":["string","null"]},"created_at":{"type":"string","format":"date-time"},"description":{"type":["string","null"]},"icon_url":{"type":["string","null"]},"id":{"type":"string","format":"uuid"},"is_public":{"type":"boolean"},"member_count":{"type":"integer","format":"int64"},"name":{"type":"string"},"owner_id":{"type":"string","format":"uuid"},"slug":{"type":"string"},"storage_used":{"type":"integer","format":"int64"}},"required":["id","name","slug","owner_id","is_public","member_count","storage_used","created_at"]})J",
      R"J("CreateVantleRequest":{"type":"object","properties":{"description":{"type":["string","null"]},"is_public":{"type":["boolean","null"]},"name":{"type":"string"},"slug":{"type":"string"},"vibe":{"type":["string","null"]}},"required":["name","slug"]})J",
      R"J("MemberResponse":{"type":"object","properties":{"avatar_url":{"type":["string","null"]},"display_name":{"type":"string"},"joined_at":{"type":"string","format":"date-time"},"storage_contributed":{"type":"integer","format":"int64"},"user_id":{"type":"string","format":"uuid"},"username":{"type":"string"}},"required":["user_id","username","display_name","joined_at","storage_contributed"]})J",
      R"J("UpdateVantleRequest":{"type":"object","properties":{"description":{"type":["string","null"]},"is_public":{"type":["boolean","null"]},"name":{"type":["string","null"]}}})J",
      R"J("requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/CreateVantleRequest"}}},"required":true},"responses":{"201":{"description":"Vantle created","content":{"application/json":{"schema":{"$ref":"#/components/schemas/VantleResponse"}}}},"400":{"description":"Invalid input"},"409":{"description":"Slug already taken"}},"security":[{"bearer":[]}])J",
  };
  for (const auto& f : fragments) EXPECT_NE(text.find(f), std::string::npos) << f << "\n\nin\n" << text;
  struct Op {
    std::string method, path, id, summary;
  };
  const std::vector<Op> ops = {
      {"POST", "/api/v1/vantles", "create_vantle", "Create a new vantle"},
      {"GET", "/api/v1/vantles", "list_my_vantles", "List the authenticated user's vantles"},
      {"GET", "/api/v1/vantles/discover", "discover_vantles", "Discover public vantles (with optional search)"},
      {"GET", "/api/v1/vantles/{slug}", "get_vantle",
       "Get vantle detail by slug (requires membership for private vantles)"},
      {"PATCH", "/api/v1/vantles/{slug}", "update_vantle", "Update a vantle (requires MANAGE_VANTLE permission)"},
      {"DELETE", "/api/v1/vantles/{slug}", "delete_vantle", "Delete a vantle (owner only)"},
      {"POST", "/api/v1/vantles/{slug}/join", "join_vantle", "Join a vantle"},
      {"POST", "/api/v1/vantles/{slug}/leave", "leave_vantle", "Leave a vantle (owner cannot leave)"},
      {"GET", "/api/v1/vantles/{slug}/members", "list_members", "List members of a vantle"},
      {"POST", "/api/v1/vantles/{slug}/kick/{user_id}", "kick_member", "Kick a member from a vantle"},
      {"POST", "/api/v1/vantles/{slug}/mute/{user_id}", "mute_member", "Mute a member in a vantle"},
      {"POST", "/api/v1/vantles/{slug}/unmute/{user_id}", "unmute_member", "Unmute a member in a vantle"},
  };
  // Operations are looked up by path and method, so the order of the table does not matter here.
  for (const auto& o : ops) {
    const auto* op = doc.find_operation(o.path, o.method);
    // Stops the test when the operation is absent, because the lines below dereference the
    // pointer.
    ASSERT_TRUE(op) << o.method << " " << o.path;
    EXPECT_EQ(op->at("operationId").as_string(), o.id);
    EXPECT_EQ(op->at("summary").as_string(), o.summary) << o.id;
    EXPECT_EQ(op->at("tags"), boost::json::array{"vantles"}) << o.id;
    // The summary is the only prose an operation carries; a description member must be absent, not
    // empty.
    EXPECT_FALSE(op->contains("description")) << o.id;
    // Discovery is the one route described without a security member. Every other one must ask for
    // the bearer scheme, with no scopes.
    if (o.id == "discover_vantles")
      EXPECT_FALSE(op->contains("security"));
    else
      EXPECT_EQ(boost::json::serialize(op->at("security")), R"([{"bearer":[]}])") << o.id;
  }
  // Route order: the signed-in routes, then discovery.
  std::vector<std::string> ids;
  for (const auto& r : routes) ids.push_back(r.method + " " + r.handler);
  // The whole list is compared, so a route that is added, lost, renamed or moved fails here, even
  // if the document still describes every operation correctly.
  EXPECT_EQ(ids, (std::vector<std::string>{"POST create_vantle", "GET list_my_vantles", "GET get_vantle",
                                           "PATCH update_vantle", "DELETE delete_vantle", "POST join_vantle",
                                           "POST leave_vantle", "GET list_members", "POST kick_member",
                                           "POST mute_member", "POST unmute_member", "GET discover_vantles"}));
}
