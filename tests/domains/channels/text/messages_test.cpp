// Message history paging, and edits and deletions over HTTP with their live
// notices read back from NATS.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "domains/channels/fixture.hpp"
#include "domains/channels/messages_routes.hpp"
#include "domains/channels/text_routes.hpp"
#include "domains/realtime/events/events.hpp"
#include "domains/access/permissions.hpp"

using namespace davrel;
using namespace std::chrono_literals;
namespace perms = access::permissions;
namespace asio = boost::asio;

namespace {
// Drives the message routes of text channels over HTTP and checks them from three sides: the
// response, the stored row and the notice on NATS. A test that expects notices subscribes before
// its first request, on a pattern narrowed to its own vantle and channel, so that other tests'
// traffic stays out. Notices are then taken one at a time, and a short wait that ends empty stands
// for "nothing announced". For that to hold, each notice a test causes must be taken before a
// later check that none came.
struct TextModule {
  static void register_routes(const app::Groups& g) { channels::text_vantles::register_routes(g); }
};

// listen and next block the test thread through h().run, so the test bodies read as plain
// sequential code although the NATS client is asynchronous.
class MessagesTest : public test::ChannelsTest<TextModule> {
 protected:
  std::string messages(const std::string& slug, const std::string& ch) {
    return "/api/v1/vantles/" + slug + "/text-vantles/" + ch + "/messages";
  }
  // Keeps the order of the page, so comparing the result checks the sorting as well. A body that
  // is not an array of messages makes it throw, which is why expect_range tests the status first.
  std::vector<std::string> contents(const http::Response& r) {
    std::vector<std::string> out;
    const auto page = boost::json::parse(r.body);
    for (const auto& m : page.as_array()) out.emplace_back(m.at("content").as_string());
    return out;
  }
  // Failures throw, because the fatal ASSERT macros work only in functions that return void.
  nats::Subscription listen(const std::string& pattern) {
    auto sub = h().run(h().state().nats.subscribe(pattern));
    if (!sub) throw std::runtime_error(sub.error().message);
    // The flush makes sure the server has taken the subscription before the test goes on. Without
    // it a request sent right after could publish first, and its notice would be missed.
    if (auto f = h().run(h().state().nats.flush()); !f) throw std::runtime_error(f.error().message);
    return std::move(*sub);
  }
  // Answers nullopt when no notice came in time. Callers that expect none pass a short limit,
  // since they sit out the whole wait each time they are right.
  std::optional<nats::Message> next(nats::Subscription& sub, std::chrono::milliseconds within = 5s) {
    using namespace asio::experimental::awaitable_operators;
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame, so
    // wait has to live until run has returned.
    auto wait = [&]() -> asio::awaitable<std::optional<nats::Message>> {
      asio::steady_timer t(co_await asio::this_coro::executor, within);
      // The operator finishes with the side that completes first and cancels the other, so no
      // abandoned read is left to swallow the following notice. Index 0 is the subscription, 1 the
      // timer.
      auto r = co_await (sub.next() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
      co_return std::nullopt;
    };
    return h().run(wait());
  }
};

// Matches the lpad of the SQL insert: 7 gives m007. The padding also makes text order equal number
// order, on which sorting the ids by content relies.
std::string numbered(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "m%03d", i);
  return buf;
}
}  // namespace

// With 120 messages and 50 to a page by default, the pages are 70 to 119, 20 to 69 and the
// remaining 0 to 19. Each request passes the oldest id of the page before it, and the cursor's own
// message is left out.
TEST_F(MessagesTest, PagesWalkBackNewestPageFirstOldestFirstWithin) {
  auto owner = user("hown"), outsider = user("hout");
  const auto slug = unique("hist");
  auto v = vantle(owner, slug);
  auto ch = text_vantle(v), other = text_vantle(v, "other");
  // m000 is the oldest, m119 the newest.
  std::vector<std::string> ids;
  {
    // Sorting by content makes ids[i] the id of message i. The times lie one second apart, from
    // 1000 s before the fixed instant for m000 to 881 s for m119, so no two messages tie.
    auto joined = scalar(
        "WITH ins AS (INSERT INTO messages (text_vantle_id, author_id, content, created_at) "
        "SELECT '" + ch + "', '" + owner.id.to_string() + "', 'm' || lpad(i::text, 3, '0'), "
        "TIMESTAMPTZ '2026-06-01 12:00:00+00' - (1000 - i) * interval '1 second' FROM generate_series(0, 119) i "
        "RETURNING id, content) SELECT string_agg(id::text, ',' ORDER BY content) FROM ins");
    // A UUID prints as 36 characters and a comma follows, hence steps of 37. The last id has no
    // comma: 120 ids make 4,439 characters, and the loop stops at 4,440.
    for (std::size_t at = 0; at < joined.size(); at += 37) ids.push_back(joined.substr(at, 36));
  }
  // Fatal, because the cursors below index ids directly.
  ASSERT_EQ(ids.size(), 120u);
  // from is included and to is not, so equal bounds mean an empty page. The ASSERT leaves only the
  // lambda, before an error body would be parsed as a page; the test itself goes on.
  auto expect_range = [&](const http::Response& r, int from, int to) {
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> want;
    for (int i = from; i < to; ++i) want.push_back(numbered(i));
    EXPECT_EQ(contents(r), want);
  };

  auto page = get(messages(slug, ch), owner);
  expect_range(page, 70, 120);
  page = get(messages(slug, ch) + "?before=" + ids[70], owner);
  expect_range(page, 20, 70);
  page = get(messages(slug, ch) + "?before=" + ids[20], owner);
  expect_range(page, 0, 20);
  // Nothing is older than m000: the end of the history is a 200 with an empty array, not an error.
  expect_range(get(messages(slug, ch) + "?before=" + ids[0], owner), 0, 0);

  // Page sizes.
  struct Size {
    std::string query;
    int from;
  };
  // Limits below 1 count as 1 and those above 100 as 100, so limit=101 starts at 20 just as
  // limit=100 does. The unknown parameter page is ignored and leaves the default of 50.
  for (const auto& s : std::vector<Size>{{"limit=0", 119}, {"limit=-5", 119}, {"limit=3", 117}, {"limit=100", 20},
                                         {"limit=101", 20}, {"page=2", 70}})
    expect_range(get(messages(slug, ch) + "?" + s.query, owner), s.from, 120);
  // Numbers out of range are adjusted, but a malformed, empty or repeated value is refused.
  for (const auto* q : {"limit=x", "limit=1&limit=2", "limit=", "limit", "before=", "before=nope"})
    EXPECT_EQ(get(messages(slug, ch) + "?" + q, owner).status, 400) << q;

  // A cursor is a point in time, whichever text vantle holds it; an unknown
  // one matches nothing.
  auto elsewhere = message(other, owner, "other", 1000 - 60);  // as old as m060, which is not older
  expect_range(get(messages(slug, ch) + "?limit=5&before=" + elsewhere, owner), 55, 60);
  expect_range(get(messages(slug, ch) + "?before=" + Uuid::random_v4().to_string(), owner), 0, 0);
  // The only message in other lies 940 s before the fixed instant and m000 1000 s, so the cursor
  // leaves nothing older to show.
  expect_range(get(messages(slug, other) + "?before=" + ids[0], owner), 0, 0);

  // The record: the author's current name, edited_at always written.
  exec("UPDATE users SET username = 'renamed_" + owner.username + "' WHERE id = '" + owner.id.to_string() + "'");
  auto last = boost::json::parse(get(messages(slug, ch) + "?limit=1", owner).body).as_array().at(0).as_object();
  EXPECT_EQ(last.at("id").as_string(), ids[119]);
  EXPECT_EQ(last.at("text_vantle_id").as_string(), ch);
  EXPECT_EQ(last.at("author_id").as_string(), owner.id.to_string());
  EXPECT_EQ(last.at("author_username").as_string(), "renamed_" + owner.username);
  ASSERT_TRUE(last.contains("edited_at"));
  EXPECT_TRUE(last.at("edited_at").is_null());

  // Who may read: members only, tested before the text vantle.
  auto r = get(messages(slug, Uuid::random_v4().to_string()), outsider);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Not a member of this vantle"));
  EXPECT_EQ(get(messages("no-" + slug, ch), outsider).body, error_body("Vantle not found"));
  auto foreign = text_vantle(vantle(owner, unique("hother")));
  // The owner may read both vantles, so the refusal comes from matching the channel to the vantle
  // in the path.
  EXPECT_EQ(get(messages(slug, foreign), owner).body, error_body("Text vantle not found"));
  expect_range(get(messages(slug, text_vantle(v, "empty")), owner), 0, 0);
}

// The first request also shows that outer blanks are stored as sent and that unknown JSON fields
// are ignored.
TEST_F(MessagesTest, EditsByTheAuthorOnlyAnnouncedWithTheGatewaysBytes) {
  auto owner = user("eown"), author = user("eaut");
  const auto slug = unique("edit");
  auto v = vantle(owner, slug);
  add_member(v, author);
  auto ch = text_vantle(v), other = text_vantle(v, "other");
  auto mine = message(ch, author, "first");
  auto theirs = message(ch, owner, "theirs");
  // The closing > is the NATS wildcard for one or more further tokens, so edits and deletions of
  // this channel both arrive.
  auto sub = listen("orvo.text.vantle." + v + "." + ch + ".>");

  auto r = send("PATCH", messages(slug, ch) + "/" + mine, author, R"({"content":"  changed  ","extra":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = boost::json::parse(r.body).as_object();
  EXPECT_EQ(body.at("content").as_string(), "  changed  ");
  EXPECT_EQ(body.at("id").as_string(), mine);
  ASSERT_TRUE(body.at("edited_at").is_string());
  EXPECT_EQ(scalar("SELECT content FROM messages WHERE id = '" + mine + "'"), "  changed  ");

  auto notice = next(sub);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->subject, "orvo.text.vantle." + v + "." + ch + ".edit");
  // The time is read back from the response and given to the event builder, whose output must
  // equal the notice byte for byte. Response and notice therefore have to carry the same time,
  // with no precision lost in the text form.
  auto edited_at = parse_rfc3339(std::string(body.at("edited_at").as_string()));
  ASSERT_TRUE(edited_at);
  EXPECT_EQ(notice->data, realtime::event::text_edit(MessageId(*Uuid::parse(mine)), VantleId(*Uuid::parse(v)),
                                                     TextVantleId(*Uuid::parse(ch)), "  changed  ", *edited_at));

  struct Case {
    const test::TestUser* who;
    std::string slug, channel, message, body;
    int status;
    std::string error;
  };
  // 10,000 bytes at most, as posts: 3,334 three-byte characters (10,002
  // bytes) are refused although they are fewer than 10,000 characters.
  std::string euros;
  for (int i = 0; i < 3334; ++i) euros += "\u20ac";
  const std::string too_long = R"({"content":")" + euros + "\"}";
  // 9,999 bytes are 3,333 whole characters, so the cut splits none and the text stays valid UTF-8.
  const std::string at_bound_text = euros.substr(0, 9999) + "x";  // exactly 10,000 bytes
  // The content is tested before the vantle is looked up: blank text sent to an unknown slug gets
  // the 400, not the 404. Owning the vantle gives no right to edit another's message, and even its
  // author cannot reach a message through another channel's path.
  const std::vector<Case> refused = {
      {&author, "no-" + slug, ch, mine, R"({"content":" \t "})", 400, "Message content cannot be empty"},
      {&author, "no-" + slug, ch, mine, too_long, 400, "Message cannot exceed 10000 characters"},
      {&author, slug, ch, mine, R"({"content":")" + std::string(10001, 'x') + "\"}", 400,
       "Message cannot exceed 10000 characters"},
      {&author, "no-" + slug, ch, mine, R"({"content":"x"})", 404, "Vantle not found"},
      {&author, slug, Uuid::random_v4().to_string(), mine, R"({"content":"x"})", 404, "Text vantle not found"},
      {&author, slug, other, mine, R"({"content":"x"})", 404, "Message not found"},
      {&owner, slug, ch, mine, R"({"content":"x"})", 403, "Only the message author can edit"},
      {&author, slug, ch, theirs, R"({"content":"x"})", 403, "Only the message author can edit"},
  };
  for (const auto& c : refused) {
    auto res = send("PATCH", messages(c.slug, c.channel) + "/" + c.message, *c.who, c.body);
    EXPECT_EQ(res.status, c.status) << c.error;
    EXPECT_EQ(res.body, error_body(c.error));
  }
  // JSON of the wrong shape, with the field absent, of another type or not in an object, is a 422;
  // a string whose text is refused is a 400.
  for (const std::string b : {"{}", R"({"content":5})", "[]"})
    EXPECT_EQ(send("PATCH", messages(slug, ch) + "/" + mine, author, b).status, 422) << b;
  // The accepted edit's notice has been taken already, so this one wait covers all the refusals
  // above.
  EXPECT_FALSE(next(sub, 300ms)) << "a refused edit announced nothing";
  EXPECT_EQ(scalar("SELECT content FROM messages WHERE id = '" + mine + "'"), "  changed  ");

  // An author who has left the vantle still edits.
  exec("DELETE FROM vantle_members WHERE user_id = '" + author.id.to_string() + "'");
  EXPECT_EQ(send("PATCH", messages(slug, ch) + "/" + mine, author, R"({"content":"again"})").status, 200);
  auto again = next(sub);
  ASSERT_TRUE(again);
  EXPECT_EQ(boost::json::parse(again->data).at("content").as_string(), "again");

  // At the bound: stored and announced whole.
  EXPECT_EQ(send("PATCH", messages(slug, ch) + "/" + mine, author, R"({"content":")" + at_bound_text + "\"}").status, 200);
  auto at_bound = next(sub);
  ASSERT_TRUE(at_bound);
  // Compared after parsing, so the decoded text counts and not how JSON writes its characters.
  EXPECT_EQ(boost::json::parse(at_bound->data).at("content").as_string(), at_bound_text);
}

// The refusals share one message that must survive them; each accepted deletion then gets a fresh
// one. The plain member holds MANAGE_TEXT_VANTLES and KICK_MEMBERS, neither of which lets them
// delete another's message.
TEST_F(MessagesTest, DeletionsByAuthorOrModeratorAnnouncedOnce) {
  auto owner = user("down"), author = user("daut"), moderator = user("dmod"), admin = user("dadm"),
       plain = user("dpln");
  const auto slug = unique("del");
  auto v = vantle(owner, slug);
  for (const auto* u : {&author, &moderator, &admin, &plain}) add_member(v, *u);
  grant(v, moderator, perms::MODERATE_MESSAGES);
  grant(v, admin, perms::ADMINISTRATOR);
  grant(v, plain, perms::MANAGE_TEXT_VANTLES | perms::KICK_MEMBERS);
  auto ch = text_vantle(v), other = text_vantle(v, "other");
  auto sub = listen("orvo.text.vantle." + v + "." + ch + ".>");
  auto path = [&](const std::string& m) { return messages(slug, ch) + "/" + m; };
  // Takes one notice off the subscription, so calls must match the accepted deletions one for one
  // and in the same order.
  auto expect_notice = [&](const std::string& m) {
    auto n = next(sub);
    ASSERT_TRUE(n) << "no notice for " << m;
    EXPECT_EQ(n->subject, "orvo.text.vantle." + v + "." + ch + ".delete");
    EXPECT_EQ(n->data, realtime::event::text_delete(MessageId(*Uuid::parse(m)), VantleId(*Uuid::parse(v)),
                                                    TextVantleId(*Uuid::parse(ch))));
    // The comparison above would follow any change made to the builder, so the payload is also
    // spelled out here. Boost.JSON objects keep insertion order, which fixes the order of the keys
    // too.
    EXPECT_EQ(n->data, boost::json::serialize(boost::json::object{
                           {"type", "text_delete"}, {"message_id", m}, {"vantle_id", v}, {"text_vantle_id", ch}}));
  };

  auto target = message(ch, author, "x");
  auto r = del(path(target), plain);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Requires message ownership or MODERATE_MESSAGES permission"));
  // The author may delete this message, but not through the path of another channel.
  EXPECT_EQ(del(messages(slug, other) + "/" + target, author).body, error_body("Message not found"));
  EXPECT_EQ(del(path(Uuid::random_v4().to_string()), owner).body, error_body("Message not found"));
  EXPECT_EQ(del(messages(slug, Uuid::random_v4().to_string()) + "/" + target, owner).body,
            error_body("Text vantle not found"));
  EXPECT_EQ(del(messages("no-" + slug, ch) + "/" + target, owner).body, error_body("Vantle not found"));
  EXPECT_FALSE(next(sub, 300ms)) << "a refused deletion announced nothing";
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = '" + target + "'"), "1");

  // Each message is written by author, so the other three users pass by a permission or by owning
  // the vantle.
  for (const auto* who : {&author, &moderator, &admin, &owner}) {
    auto m = message(ch, author, "bye");
    auto res = del(path(m), *who);
    EXPECT_EQ(res.status, 204) << who->username;
    EXPECT_TRUE(res.body.empty());
    expect_notice(m);
    // The row itself is gone, not merely marked as deleted.
    EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = '" + m + "'"), "0");
  }

  // An author without a membership deletes their own message.
  auto left = message(ch, author, "gone");
  exec("DELETE FROM vantle_members WHERE user_id = '" + author.id.to_string() + "'");
  EXPECT_EQ(del(path(left), author).status, 204);
  expect_notice(left);
}

// The test's own connection holds a row lock while requests run on other threads. Each part opens
// a transaction, starts a request, waits until it is seen blocked and only then commits, so the
// order does not hang on timing.
TEST_F(MessagesTest, RacingChangesAnnouncedInCommitOrderAndALosingDeletionNotAtAll) {
  auto author = user("raut");
  const auto slug = unique("race");
  auto v = vantle(author, slug);
  auto ch = text_vantle(v);
  auto sub = listen("orvo.text.vantle." + v + "." + ch + ".>");
  auto path = [&](const std::string& m) { return messages(slug, ch) + "/" + m; };
  // Whether `n` statements of the server come to wait for a lock behind
  // the test's open transaction, or behind one that waits for it (other
  // tests running meanwhile have lock waits of their own).
  auto lock_waiters = [&](int n) {
    // Gives up after 500 tries 10 ms apart, about 5 s plus the time of the queries.
    for (int i = 0; i < 500; ++i) {
      exec("SELECT pg_stat_clear_snapshot()");  // fresh activity inside the open transaction
      // pg_backend_pid() stands for the holder of the lock, so this query has to run on the
      // connection that opened the transaction. The EXISTS branch counts a waiter one step further
      // back, such as the deletion when it is blocked by the edit and not directly by the test.
      if (scalar("SELECT count(*) FROM pg_stat_activity a WHERE a.wait_event_type = 'Lock' "
                 "AND (pg_backend_pid() = ANY(pg_blocking_pids(a.pid)) OR EXISTS ("
                 "SELECT 1 FROM unnest(pg_blocking_pids(a.pid)) AS b(pid) "
                 "WHERE pg_backend_pid() = ANY(pg_blocking_pids(b.pid))))") == std::to_string(n))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  // The test holds the row; the edit queues first and commits first, the
  // deletion behind it: the edit's notice comes first.
  auto both = message(ch, author, "x");
  // FOR UPDATE holds off other writers of the row until COMMIT but changes nothing, so both
  // requests can still succeed afterwards.
  exec("BEGIN; SELECT 1 FROM messages WHERE id = '" + both + "' FOR UPDATE");
  // std::launch::async starts a thread at once; a deferred call would run only at get() and would
  // never queue for the lock.
  auto edited = std::async(std::launch::async, [&] { return send("PATCH", path(both), author, R"({"content":"y"})"); });
  // The deletion starts only after the edit is seen waiting, which settles their places in the
  // queue.
  bool queued = lock_waiters(1);
  // Declared outside the block because the destructor of a future from std::async waits for its
  // task. Destroyed inside, it would wait for a deletion that itself waits for the COMMIT below.
  std::future<http::Response> deleted;
  if (queued) {
    deleted = std::async(std::launch::async, [&] { return del(path(both), author); });
    queued = lock_waiters(2);
  }
  exec("COMMIT");
  // Asserted only after the COMMIT: returning while the lock is held would leave the futures'
  // destructors waiting for requests that cannot finish.
  ASSERT_TRUE(queued) << "the edit and the deletion never queued for the row";
  EXPECT_EQ(edited.get().status, 200);
  EXPECT_EQ(deleted.get().status, 204);
  // Each handler publishes after its own commit, so the two notices may
  // cross on the bus; what follows the commit order is the version each
  // carries, by which every gateway hands them out (creation 1, edit 2,
  // deletion 3).
  std::map<std::string, std::string> version_of;
  for (int i = 0; i < 2; ++i) {
    auto n = next(sub);
    ASSERT_TRUE(n) << "notice " << i + 1 << " of 2 never came";
    const auto* version = n->header("Davrel-Order-Version");
    ASSERT_TRUE(version) << n->subject;
    // Keyed by subject, so the order of arrival does not matter. Two notices on one subject would
    // fall into one entry and fail the comparison.
    version_of[n->subject] = *version;
  }
  EXPECT_EQ(version_of, (std::map<std::string, std::string>{
                            {"orvo.text.vantle." + v + "." + ch + ".edit", "2"},
                            {"orvo.text.vantle." + v + "." + ch + ".delete", "3"}}));

  // A deletion that finds the message deleted meanwhile by another.
  auto lost = message(ch, author, "x");
  // Until this commits, other sessions still see the row, so the late request finds the message
  // and gets as far as waiting for the lock.
  exec("BEGIN; DELETE FROM messages WHERE id = '" + lost + "'");
  auto late = std::async(std::launch::async, [&] { return del(path(lost), author); });
  const bool waited = lock_waiters(1);
  exec("COMMIT");
  ASSERT_TRUE(waited) << "the deletion never waited for the other";
  auto r = late.get();
  // The losing deletion still answers 204, whereas a message missing from the start is refused as
  // not found. The winning DELETE is plain SQL that announces nothing, so a notice arriving now
  // could come only from the late request.
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(next(sub, 300ms));
}
